// Fuzz target: arbitrary bytes as a clipart file, loaded by the exported call in a fresh
// interpreter under a step budget, then described in two language orders and freed.  The file
// lies in a temporary folder that is the job's only read root (no write root), beside a data file
// and a folder with another, so that its listed files are found directly, by relocation from the
// path it names for itself, or through the locate call (which answers names ending in "b.txt"
// with the other folder's file).  A load that fails says why; a clipart that loads has its box in
// order and its files, the clipart's own first.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/file_fuzz.h"
#include "fuzz/script_fuzz.h"
#include "include/pfvra11/pf_script.h"

namespace fs = std::filesystem;

namespace {

fs::path base;
std::string clip_path, other_path;

void start(void)
{
    script_fuzz_start();
    base = fuzz_temp_folder("pfclip");
    atexit(kvf_unconfine);
    fs::create_directories(base / "clips");
    fs::create_directories(base / "other");
    std::ofstream(base / "clips/data.txt") << "data";
    std::ofstream(base / "other/b.txt") << "other";
    clip_path = (base / "clips/x.clp").string();
    other_path = (base / "other/b.txt").string();
    if (!kvf_confine(base.c_str(), nullptr))
        __builtin_trap();
}

int locate(char *path)
{
    size_t n = strlen(path);
    if (n < 5 || strcmp(path + n - 5, "b.txt") != 0 || other_path.size() > 260)
        return 0;
    strcpy(path, other_path.c_str());
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (base.empty())
        start();
    if (size > 1 << 16)
        return 0;
    {
        std::ofstream f(clip_path, std::ios::binary | std::ios::trunc);
        f.write((const char *)data, (std::streamsize)size);
    }
    script_fuzz_interp_start(50000);
    clipart *c = PF_load_clipart(clip_path.c_str(), locate);
    if (!c && !err_pending())
        __builtin_trap();  // a failure without its reason
    err_clear();
    if (c) {
        static const short languages[][3] = {{'e' | 'n' << 8, 0}, {'j' | 'a' << 8, 'd' | 'e' << 8, 0}};
        for (const short *l : languages) {
            clipart_info *i = PF_clipart_info(c, l);
            if (!i && !err_pending())
                __builtin_trap();
            if (i && (!(i->box[0] < i->box[2]) || !(i->box[1] < i->box[3]) || i->file_count < 1 ||
                      strcmp(i->files[0], clip_path.c_str()) != 0))
                __builtin_trap();
            PF_free_clipart_info(i);
            err_clear();
        }
        PF_free_clipart(c);
    }
    script_fuzz_interp_stop();
    return 0;
}
