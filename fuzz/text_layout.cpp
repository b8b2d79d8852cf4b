// Lays out arbitrary text with arbitrary tab stops through a stand-in font of fixed advances.
//   byte 0: split point (stops text length), byte 1: flags (kerning, widths, type direction);
//   then the stops text, then the characters (9 tab, 10 new line).
// Every glyph looked up must end up in the text or be released, and the text must hold exactly
// the characters that are neither tabs nor new lines.
#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/text_object.h"

#include <cstdlib>
#include <string>
#include <vector>

// The stand-in's glyph record (the real one belongs to the font layer).
struct stand_in_glyph {
    int refs;
};
static stand_in_glyph *sg(fh_char *g) { return reinterpret_cast<stand_in_glyph *>(g); }

static int live;

static const text_glyph_hooks font = {
    [](fh_char *g) { sg(g)->refs++; },
    [](fh_char *g) {
        if (--sg(g)->refs == 0) delete sg(g), live--;
    },
    nullptr,
    [](typeface_list *, i32, int, const f64 *, i32, const void *, fh_char **out) {
        *out = reinterpret_cast<fh_char *>(new stand_in_glyph{1});
        live++;
        return 1;
    },
    [](fh_char *, f32 adv[2], f32 box[4]) {
        adv[0] = 7, adv[1] = 0;
        box[0] = 0, box[1] = -5, box[2] = 6, box[3] = 0;
        return 1;
    },
    [](fh_char *, fh_char *, f32 *dx, f32 *dy) { *dx = -1, *dy = 0; },
    [](typeface_list *) { return "[font]@fuzz"; },
    [](typeface_list *) { return 0.5; },
    nullptr,
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool) msqm_init(&w32_chunk_hooks);
    text_set_glyph_hooks(&font);
    if (size < 2) return 0;
    size_t split = 2 + data[0] % (size - 1);
    if (split > size) split = size;
    std::string stops(reinterpret_cast<const char *>(data + 2), split - 2);
    std::vector<text_char> chars;
    size_t glyphs = 0;
    for (size_t i = split; i < size; i++) {
        int c = data[i] % 16 == 0 ? 9 : data[i] % 16 == 1 ? 10 : data[i] * 41;
        chars.push_back(text_char{c, 0});
        glyphs += c != 9 && c != 10;
    }
    const f64 ctm[4] = {2, 0.5, -0.5, 2}, fm[4] = {10, 0, 0, 10};
    const f32 widths[3] = {3, 0, 12};
    text_layout_args a{};
    a.matrix = ctm, a.font_matrix = fm, a.kerning = data[1] & 1, a.type_direction = (data[1] >> 1) & 1;
    a.widths = widths, a.width_count = data[1] & 4 ? 3 : 0;
    a.tab_stops = data[1] & 8 ? stops.c_str() : nullptr;
    f64 point[2] = {0, 0};
    text_object *t = text_layout((i32)chars.size(), chars.data(), &a, point);
    if (t && (size_t)t->count != glyphs) abort();
    text_release(t);
    if (live != 0) abort();
    err_clear();
    return 0;
}
