// The diagnostics program's files: "pfadiag.ini" (the bytes before the first zero) and a test
// script (the bytes after it) are read, and the script's lines counted, without a crash or an
// unbounded read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pfadiag/pfadiag.h"

namespace {

int write_temp(char *path, const uint8_t *data, size_t size)
{
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    int ok = write(fd, data, size) == (ssize_t)size;
    close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *zero = (const uint8_t *)memchr(data, 0, size);
    size_t ini_size = zero ? (size_t)(zero - data) : size;
    char ini_path[] = "/tmp/diag_ini_XXXXXX", script_path[] = "/tmp/diag_script_XXXXXX";
    if (write_temp(ini_path, data, ini_size)) {
        diag_ini ini;
        diag_read_ini(ini_path, &ini);
        for (int k = 0; k < 9; k++)
            if (strlen(ini.name[k]) >= sizeof ini.name[k] || strlen(ini.list[k]) >= sizeof ini.list[k])
                __builtin_trap();
    }
    unlink(ini_path);
    if (zero && write_temp(script_path, zero + 1, size - ini_size - 1)) {
        FILE *f = fopen(script_path, "rb");
        if (f) {
            diag_script_count_steps(f);
            fclose(f);
        }
    }
    unlink(script_path);
    return 0;
}
