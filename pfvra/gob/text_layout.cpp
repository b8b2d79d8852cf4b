// Text layout: glyph lookup, advances, kerning, explicit widths, tabs, new lines and vertical
// writing, once, when a text is made.  Origins are whole device pixels: floor(v + 0.5).
//
// Vectors: the glyph matrix G is the font matrix followed by the current matrix's 2×2 part; its
// first axis (G0, G1) is the advance direction for type direction 0, its second (G2, G3) for
// type direction 1, and the line feed is minus the other axis.  A user-space length along a
// device vector v is |v·M⁻¹|.
#include <cctype>
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/gen_str.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"

namespace {

struct vec {
    f64 x, y;
};

vec operator+(vec a, vec b) { return {a.x + b.x, a.y + b.y}; }
vec operator-(vec a, vec b) { return {a.x - b.x, a.y - b.y}; }
vec operator*(f64 s, vec a) { return {s * a.x, s * a.y}; }

enum { GLYPH, TAB, NEW_LINE };

struct item {
    i32 kind;
    fh_char *glyph;
    vec advance;
    vec offset;      // vertical writing: across the line
    f32 box[4];
    vec run;         // tabs: the advance of the run that follows
};

struct tab_stop {
    f64 value;
    int relative;    // '+' or '-'
    char align;      // L, R or C
};

// "[font]" then optional spaces, an optional "family" and "=" (spaces around both), then "@".
bool vertical_font(const char *name)
{
    if (!name || strncmp(name, "[font]", 6) != 0) return false;
    const char *p = name + 6;
    while (*p == ' ') p++;
    if (strncmp(p, "family", 6) == 0) {
        p += 6;
        while (*p == ' ') p++;
    }
    if (*p == '=') {
        p++;
        while (*p == ' ') p++;
    }
    return *p == '@';
}

bool wide(const text_char &c) { return c.glyph_index || (c.code > 255 && (c.code < 0xFF60 || c.code > 0xFFDF)); }

// Stops: [letter] [sign] number [letter], the letter once, before or after the number (L or T
// start the following run at the stop, R or B end it there, C centres it; L when none),
// separated by spaces or commas.
int parse_stops(const char *text, tab_stop **out, i32 *count)
{
    *out = nullptr, *count = 0;
    i32 cap = 0;
    const char *p = text;
    auto align_of = [](char c) -> char {
        c = (char)toupper((unsigned char)c);
        return c == 'L' || c == 'T' ? 'L' : c == 'R' || c == 'B' ? 'R' : c == 'C' ? 'C' : 0;
    };
    for (;;) {
        while (*p == ' ' || *p == ',') p++;
        if (!*p) return 1;
        tab_stop s{0, 0, 0};
        if (isalpha((unsigned char)*p)) {
            if (!(s.align = align_of(*p))) break;
            p++;
        }
        if (*p == '+' || *p == '-') s.relative = *p;
        char *end;
        s.value = gen_strtod(p, &end);  // the library's own reading: no locale, no hex
        if (end == p || !std::isfinite(s.value)) break;
        p = end;
        if (!s.align && isalpha((unsigned char)*p)) {
            if (!(s.align = align_of(*p))) break;
            p++;
        }
        if (!s.align) s.align = 'L';
        if (*count == cap) {
            cap = cap ? 2 * cap : 8;
            tab_stop *bigger = (tab_stop *)lib_realloc(*out, (u32)cap * sizeof(tab_stop));
            if (!bigger) return lib_free(*out), *out = nullptr, err_no_memory(), 0;
            *out = bigger;
        }
        (*out)[(*count)++] = s;
    }
    lib_free(*out);
    *out = nullptr;
    return err_issue_s(ERR_TEXT_TAB_STOP, text), 0;
}

struct layout {
    const text_glyph_hooks *h;
    const text_layout_args *a;
    f64 g[4], turned[4], minv[4];
    vec dir, line_feed;
    bool vertical;
    f64 shift;

    f64 user_length(vec v) const
    {
        return std::hypot(v.x * minv[0] + v.y * minv[2], v.x * minv[1] + v.y * minv[3]);
    }
};

int setup(layout &L, const text_layout_args *a)
{
    const f64 *f = a->font_matrix, *m = a->matrix;
    f64 det = m[0] * m[3] - m[1] * m[2];
    if (!(fabs(det) > 1e-14)) return err_issue(ERR_MTX_SINGULAR), 0;
    L.minv[0] = m[3] / det, L.minv[1] = -m[1] / det, L.minv[2] = -m[2] / det, L.minv[3] = m[0] / det;
    L.g[0] = f[0] * m[0] + f[1] * m[2], L.g[1] = f[0] * m[1] + f[1] * m[3];
    L.g[2] = f[2] * m[0] + f[3] * m[2], L.g[3] = f[2] * m[1] + f[3] * m[3];
    // A quarter turn first: (x, y) -> (−y, x).
    L.turned[0] = L.g[2], L.turned[1] = L.g[3], L.turned[2] = -L.g[0], L.turned[3] = -L.g[1];
    vec first{L.g[0], L.g[1]}, second{L.g[2], L.g[3]};
    L.dir = a->type_direction ? second : first;
    L.line_feed = -1.0 * (a->type_direction ? first : second);
    L.vertical = L.h->font_name && vertical_font(L.h->font_name(a->font));
    L.shift = L.vertical && L.h->vertical_shift ? L.h->vertical_shift(a->font) : 0;
    return 1;
}

int look_up(layout &L, const text_char &c, item &it)
{
    if (!c.glyph_index && (c.code == 9 || c.code == 10)) {
        it.kind = c.code == 9 ? TAB : NEW_LINE;
        return 1;
    }
    bool turn = L.vertical && wide(c);
    const f64 *gm = turn ? L.turned : L.g;
    if (!L.h->lookup(L.a->font, c.code, c.glyph_index, gm, L.a->type_direction, L.a->resolution, &it.glyph))
        return 0;
    f32 adv[2] = {0, 0};
    if (!L.h->metrics(it.glyph, adv, it.box)) return 0;
    it.advance = {adv[0], adv[1]};
    if (turn) it.offset = L.shift * vec{gm[0], gm[1]};
    return 1;
}

// An explicit width: the advance (or, without one, the glyph matrix's advance direction) scaled
// to that user-space length.
void apply_width(const layout &L, item &it, f32 width, const text_char &c)
{
    vec base = it.advance;
    if (base.x == 0 && base.y == 0) {
        const f64 *gm = L.vertical && wide(c) ? L.turned : L.g;
        base = L.a->type_direction ? vec{gm[2], gm[3]} : vec{gm[0], gm[1]};
    }
    f64 len = L.user_length(base);
    if (len > 0) it.advance = (width / len) * base;
}

void advances(const layout &L, i32 n, const text_char *chars, item *items)
{
    for (i32 i = 0; i < n; i++) {
        item &it = items[i];
        if (it.kind == NEW_LINE) it.advance = L.line_feed;
        if (it.kind != GLYPH) continue;
        bool explicit_width = i < L.a->width_count && L.a->widths;
        if (explicit_width) apply_width(L, it, L.a->widths[i], chars[i]);
        if (!explicit_width && L.a->kerning && L.h->kerning && i + 1 < n && items[i + 1].kind == GLYPH) {
            f32 dx = 0, dy = 0;
            L.h->kerning(it.glyph, items[i + 1].glyph, &dx, &dy);
            it.advance = it.advance + vec{dx, dy};
        }
    }
    for (i32 i = 0; i < n; i++) {
        if (items[i].kind != TAB) continue;
        for (i32 j = i + 1; j < n && items[j].kind == GLYPH; j++) items[i].run = items[i].run + items[j].advance;
    }
}

f32 round_pixel(f64 v) { return (f32)std::floor(v + 0.5); }

}  // namespace

text_object *text_layout(i32 n, const text_char *chars, const text_layout_args *a, f64 point[2])
{
    layout L{};
    L.h = text_get_glyph_hooks(), L.a = a;
    if (!L.h->lookup || !L.h->metrics) return (text_object *)(err_issue(ERR_TEXT_NO_FONT_LAYER), nullptr);
    if (n < 0) n = 0;
    if ((u64)n * sizeof(item) > 0x7fffffff) return (text_object *)(err_no_memory(), nullptr);
    tab_stop *stops = nullptr;
    i32 stop_count = 0, glyphs = 0;
    text_object *t = nullptr;
    item *items = (item *)lib_calloc_or_fail((u32)(n ? n : 1), sizeof(item));
    if (!items || !setup(L, a) || (a->tab_stops && !parse_stops(a->tab_stops, &stops, &stop_count)))
        goto done;
    for (i32 i = 0; i < n; i++) {
        if (!look_up(L, chars[i], items[i])) goto done;
        glyphs += items[i].kind == GLYPH;
    }
    advances(L, n, chars, items);
    if (!(t = text_new(glyphs))) goto done;
    {
        vec cp{point[0], point[1]}, line_start = cp;
        f64 unit_len = L.user_length(L.dir);
        vec unit = unit_len > 0 ? (1 / unit_len) * L.dir : vec{0, 0};
        i32 next_stop = 0, k = 0;
        f64 previous = 0;
        for (i32 i = 0; i < n; i++) {
            item &it = items[i];
            if (it.kind == NEW_LINE) {
                line_start = line_start + L.line_feed;
                cp = line_start;
                next_stop = 0, previous = 0;
            } else if (it.kind == TAB && stop_count) {
                const tab_stop &s = stops[next_stop < stop_count ? next_stop : stop_count - 1];
                next_stop++;
                f64 at = s.relative ? previous + s.value : s.value;
                previous = at;
                vec stop = line_start + at * unit;
                cp = s.align == 'L' ? stop : s.align == 'R' ? stop - it.run : stop - 0.5 * it.run;
            } else if (it.kind == GLYPH) {
                vec o = cp + it.offset;
                f32 x = round_pixel(o.x), y = round_pixel(o.y);
                const f32 box[4] = {it.box[0] + x, it.box[1] + y, it.box[2] + x, it.box[3] + y};
                text_set_entry(t, k++, it.glyph, x, y, box);
                it.glyph = nullptr;  // the text holds it now
                cp = cp + it.advance;
            }
        }
        t->sorted = glyphs <= 1;
        point[0] = cp.x, point[1] = cp.y;
    }
done:
    for (i32 i = 0; items && i < n; i++) text_glyph_release(items[i].glyph);
    lib_free(items);
    lib_free(stops);
    return t;
}

// All glyph outlines joined into one path.
path *text_to_path(const text_object *t, i32 mode)
{
    const text_glyph_hooks *h = text_get_glyph_hooks();
    if (!h->outline) return (path *)(err_issue(ERR_TEXT_NO_FONT_LAYER), nullptr);
    path *all = path_new(0);
    for (i32 i = 0; all && i < t->count; i++) {
        const text_entry &e = t->entries[i];
        path *one = h->outline(e.glyph, e.x, e.y, mode);
        path *joined = one ? path_concat(all, one) : nullptr;
        path_release(one);
        path_release(all);
        all = joined;
    }
    return all;
}
