// Font discovery over arbitrary files and names: the input is at once a TrueType file or
// collection (whose name tables are matched against a family taken from its first bytes), a
// ".FOT" file to follow, and a font name whose properties are read.  Every call ends, stays in its buffers and leaves
// the pool as it found it.
#include "fuzz/w32_fuzz_machine.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/fh/fh_discover.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);
    if (!rip.pool)
        __builtin_trap();
    fuzz_machine();
    if (!fuzz_machine_file("drive_c/WINDOWS/Fonts/F.FOT", data, size))
        return 0;
    u32 before = pool_total(rip.pool);
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string family = text.substr(0, size < 40 ? size : 40).c_str();
    w32_set_acp(size && data[0] & 1 ? 932 : 1252);
    i32 weight = -1, italic = -1;
    if (font_file_match("C:\\WINDOWS\\Fonts\\F.FOT", family.c_str(), &weight, &italic) &&
        (weight < 100 || weight > 900 || (italic != 0 && italic != 1)))
        __builtin_trap();
    char name[FONT_NAME_LEN] = "F.FOT";
    if (font_file_resolve(name) && strnlen(name, FONT_NAME_LEN) == FONT_NAME_LEN)
        __builtin_trap();
    const char *props[] = {"family", "weight", "italic"};
    for (const char *p : props) {
        char value[8];
        if (font_name_property(text.c_str(), p, value, sizeof value) && strnlen(value, sizeof value) == sizeof value)
            __builtin_trap();
    }
    err_clear();
    if (pool_total(rip.pool) != before)
        __builtin_trap();
    w32_set_acp(0);
    return 0;
}
