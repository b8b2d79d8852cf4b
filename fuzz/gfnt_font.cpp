// Fuzz target: arbitrary bytes as a native typeface file.  When the driver opens it, every glyph
// (at most 64) is read with its drawing program and measured upright and turned, horizontally
// and vertically, with kerning of neighbouring glyphs and the default graphics states; then the
// font closes and the pool is as it was.  The input is also offered to the glyph-image reader at
// the offsets its last line names, and the rows of what opens are decoded.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/csc_fuzz.h"
#include "pfvra/fh/fh_fontmap.h"
#include "pfvra/fh/gfnt.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/path.h"
#include "pfvra/images/images.h"
#include "pfvra/si/card_buffer.h"

static void exercise(fh_font *h)
{
    const f64 matrices[][4] = {{12, 0, 0, 12}, {20, 7, -7, 20}};
    font_description d;
    h->ops->info(h, &d);
    i32 n = 0, count = 0;
    const fh_default_gc *const *gcs = nullptr;
    gfnt_default_gcs(h, &count, &gcs);
    for (i32 i = 0; i < count; i++)
        if (gcs[i] && gcs[i]->dash_count > 32)
            __builtin_trap();
    h->ops->glyph_count(h, &n);
    for (i32 slot = 0; slot < n && slot < 64; slot++) {
        fh_glyph g = h->ops->glyph(h, slot, 0, 0);
        err_clear();
        if (!g)
            continue;
        for (const auto &m : matrices)
            for (int horizontal = 0; horizontal < 2; horizontal++) {
                f32 out[6];
                path *outline = nullptr;
                i32 mode;
                h->ops->char_metrics(out, &outline, &mode, h, g, m, horizontal, nullptr);
                path_release(outline);
                lib_free(h->ops->raw_metrics(h, g, horizontal));
                f32 dx, dy;
                h->ops->kern(&dx, &dy, h, slot, slot + 1, m, horizontal);
                err_clear();
            }
        h->ops->release_glyph(h, g);
    }
}

// The offsets to try: the numbers of a last line "# a b ..." (a comment to the reader), else the
// start and the middle of the file.
static std::vector<long> image_offsets(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t end = text.find_last_not_of('\n');
    size_t start = end == std::string::npos ? std::string::npos : text.rfind('\n', end);
    std::string last = start == std::string::npos ? std::string() : text.substr(start + 1, end - start);
    std::vector<long> out;
    if (!last.empty() && last[0] == '#') {
        const char *p = last.c_str() + 1;
        for (char *q; out.size() < 4; p = q) {
            long v = strtol(p, &q, 10);
            if (q == p)
                break;
            out.push_back(v);
        }
    }
    if (out.empty())
        out = {0, (long)(size / 2)};
    return out;
}

static void glyph_images(const char *name, const uint8_t *data, size_t size)
{
    for (long at : image_offsets(data, size)) {
        char offset[24];
        snprintf(offset, sizeof offset, "%ld", at);
        image_source *s = image_handler_open(IMAGE_KIND_GLYPH, name, offset, nullptr, 0);
        err_clear();
        if (!s)
            continue;
        image_description d{};
        if (s->ops->use_begin(s, nullptr) && s->ops->prepare(s, &d))
            for (i32 y = 0; y < d.height && y < 16; y++)
                if (card_buffer *b = s->ops->get_row(s, y, 0, d.width, 1))
                    card_buffer_drop(b);
        s->ops->use_end(s);
        image_source_release(s);
        err_clear();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    char name[32];
    if (!csc_fuzz_input(name, data, size))
        return 0;
    if (!started) {
        // The font handler with this driver, for "char" nodes that name fonts.
        started = fh_gfnt_keywords_init() && csc_init() && csc_render_init() && image_handlers_start() &&
                  gfi_image_register() && fh_driver_register(&gfnt_driver) && fh_init();
        if (!started)
            __builtin_trap();
        // What the file layers keep from their first use of a library-folder name.
        typeface_list *warm = nullptr;
        if (fh_load_font("[pf]warm.gfn", rip.general_chain, nullptr, &warm))
            fh_typeface_list_release(warm);
        err_clear();
    }
    u32 before = pool_total(rip.pool);
    stream *s = stream_open(rip.general_chain, name, "rb");
    if (s) {
        fh_font *font = nullptr;
        if (fh_gfnt_open(&font, s, rip.general_chain, name) == FH_OPEN_OK) {
            exercise(font);
            lib_free(font->codes);
            font->ops->close(font);
        }
        stream_close(s);
    }
    rip_font_map_free();   // generic fonts that "char" nodes named
    fh_compact();          // and typefaces the handler keeps for reuse
    err_clear();
    if (pool_total(rip.pool) != before)
        __builtin_trap();
    glyph_images(name, data, size);
    mfile_remove(name);
    err_clear();
    return 0;
}
