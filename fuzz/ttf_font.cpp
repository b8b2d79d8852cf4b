// Fuzz target: arbitrary bytes as a TrueType font or collection.  When the driver opens it, every
// slot runs over its glyphs (at most 64) under an upright, a turned and a vertical matrix, hinted
// and not, with kerning of neighbouring glyphs; then the font closes.  Every call ends, and the
// pool is as it was afterwards.
#include "fuzz/csc_fuzz.h"
#include "pfvra/fh/fh.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/path.h"
#include "pfvra/ttf/ttf.h"

static void exercise(fh_font *h)
{
    const f64 matrices[][4] = {{12, 0, 0, 12}, {20, 7, -7, 20}, {0, 30, -30, 0}};
    const f32 request[3] = {0, 11.8f, 0.25f};
    font_description d;
    h->ops->info(h, &d);
    i32 n = 0;
    h->ops->glyph_count(h, &n);
    for (i32 slot = 0; slot < n && slot < 64; slot++) {
        fh_glyph g = h->ops->glyph(h, slot, 0, 1);
        if (!g)
            continue;
        for (const auto &m : matrices) {
            for (int horizontal = 0; horizontal < 2; horizontal++) {
                f32 out[6];
                path *outline = nullptr;
                i32 mode;
                h->ops->char_metrics(out, &outline, &mode, h, g, m, horizontal, request);
                path_release(outline);
                path_release(h->ops->glyph_path(h, g, m, horizontal, request, horizontal));
                lib_free(h->ops->raw_metrics(h, g, horizontal));
                f32 dx, dy;
                h->ops->kern(&dx, &dy, h, slot, slot + 1, m, horizontal);
                err_clear();
            }
        }
        h->ops->release_glyph(h, g);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char name[32];
    if (!csc_fuzz_input(name, data, size))
        return 0;
    u32 before = pool_total(rip.pool);
    stream *s = stream_open(rip.general_chain, name, "rb");
    if (s) {
        fh_font *font = nullptr;
        const char *font_name = size && data[0] & 1 ? "[font]family=Alpha Regular" : "fuzz.ttf";
        if (ttf_open(&font, s, rip.general_chain, font_name) == FH_OPEN_OK) {
            exercise(font);
            lib_free(font->codes);
            font->ops->close(font);
        }
        stream_close(s);
    }
    err_clear();
    if (pool_total(rip.pool) != before)
        __builtin_trap();
    mfile_remove(name);
    return 0;
}
