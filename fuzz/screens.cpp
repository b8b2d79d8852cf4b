// Fuzz target: arbitrary bytes as a screen file.  The header is parsed and checked; when it
// passes, sets are built for a few requests and a scanline is halftoned in every channel.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/rip/rip_state.h"
#include "pfvra/scr/scr.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/sqm/pool.h"

struct one_file {
    const uint8_t *data;
    size_t size;
};

static int read_range(void *user, const char *, u32 offset, u8 *buf, u32 n, u32 *got)
{
    auto *f = (one_file *)user;
    *got = offset >= f->size ? 0 : (u32)std::min<size_t>(n, f->size - offset);
    if (*got)
        memcpy(buf, f->data + offset, *got);
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);
    err_clear();
    one_file file = {data, size};
    scr_io io = {read_range, &file};
    scr_file *f = scr_read_file_from(&io, "fuzz.ss");
    if (!f)
        return err_clear(), 0;
    static const double requests[][2] = {{600, 100}, {2400, 20}, {300, 300}, {1200, 7}};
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
    return 0;
}
