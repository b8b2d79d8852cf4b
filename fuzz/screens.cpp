// Fuzz target: arbitrary bytes as a screen file.  The header is parsed and checked; when it
// passes, sets are built for a few requests and a scanline is halftoned in every channel.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/scr/scr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool) {
        msqm_init(&w32_chunk_hooks);
        fs_chains_init();
        mfile_init();
    }
    err_clear();
    // The input as a memory file, so that the thresholds are read back through the file system.
    char name[32];
    const void *block = data;
    int len = (int)std::min<size_t>(size, 1 << 24);
    if (!mfile_register(name, 1, &block, &len))
        return err_clear(), 0;
    scr_file *f = scr_read_file(name);
    if (!f)
        return mfile_remove(name), err_clear(), 0;
    static const double requests[][2] = {{600, 100}, {2400, 20}, {300, 300}, {1200, 7}, {300, 1e30}};
    for (const auto &r : requests) {
        double got;
        scr_set *s = scr_create(f, r[1], r[0], 5, &got);
        if (!s) {
            err_clear();
            continue;
        }
        std::vector<u8> src(64, 0x80), out(64 * 3 / 8 + 1);
        for (i32 k = 0; k < s->channel_count; k++)
            scr_halftone_line(s, k, 17, 33, 64, src.data(), 1, 3, out.data());
        scr_release(s);
    }
    scr_file_release(f);
    mfile_remove(name);
    err_clear();
    return 0;
}
