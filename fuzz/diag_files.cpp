// The diagnostics program's files: "pfadiag.ini" (the bytes before the first zero) and a test
// script (the bytes after it) are read, and the script's lines counted, without a crash or an
// unbounded read.  Both are written afresh for each input to the same two names in a folder in
// memory (made once), so no input costs a new file on the disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/file_fuzz.h"
#include "pfadiag/pfadiag.h"

namespace {

std::string ini_name, script_name;

int write_file(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    int ok = write(fd, data, size) == (ssize_t)size;
    close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ini_name.empty()) {
        std::filesystem::path dir = fuzz_temp_folder("pfdiag");
        ini_name = (dir / "pfadiag.ini").string();
        script_name = (dir / "test.scr").string();
    }
    const uint8_t *zero = (const uint8_t *)memchr(data, 0, size);
    size_t ini_size = zero ? (size_t)(zero - data) : size;
    const char *ini_path = ini_name.c_str(), *script_path = script_name.c_str();
    if (write_file(ini_name, data, ini_size)) {
        diag_ini ini;
        diag_read_ini(ini_path, &ini);
        for (int k = 0; k < 9; k++)
            if (strlen(ini.name[k]) >= sizeof ini.name[k] || strlen(ini.list[k]) >= sizeof ini.list[k])
                __builtin_trap();
    }
    if (zero && write_file(script_name, zero + 1, size - ini_size - 1)) {
        FILE *f = fopen(script_path, "rb");
        if (f) {
            diag_script_count_steps(f);
            fclose(f);
        }
    }
    return 0;
}
