// Glyph loading: a glyph's data from "glyf", its header checked against the font's limits, and
// its points (simple glyphs) or its components (composite glyphs) in the font's point list,
// scaled by a matrix and, when asked, hinted by the glyph's instructions.
//
// The point list (ttf_hint.h) is the font's scratch: a load starts it empty; a simple glyph
// appends its points and leaves its two phantom points after them; a composite appends its
// components one by one and places each (transform, offset or point matching) once it is loaded,
// so nested composites compose their placements from the inside out: an inner component's offset
// is turned and scaled by the outer transforms too.  Unhinted composites are assembled at 400
// pixels per em and mapped to the requested matrix at the end, keeping the font's geometry: their
// offsets are not snapped to that grid, and only the glyph asked for (not each component) is moved
// so that its left edge lies at its left side bearing.
//
// Bounds: glyph data is read only inside "glyf"; composites nest at most min(maxp depth + 1,
// TTF_MAX_DEPTH) deep and one load reads at most TTF_MAX_COMPONENTS component records, so a
// font whose composites refer to each other ends in an error, never in a loop.
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ttf/ttf_private.h"

#define TTF_MAX_DEPTH 32
#define TTF_MAX_COMPONENTS 4096
#define ARG_1_AND_2_ARE_WORDS 0x0001
#define ARGS_ARE_XY_VALUES 0x0002
#define ROUND_XY_TO_GRID 0x0004
#define WE_HAVE_A_SCALE 0x0008
#define MORE_COMPONENTS 0x0020
#define WE_HAVE_AN_X_AND_Y_SCALE 0x0040
#define WE_HAVE_A_TWO_BY_TWO 0x0080
#define WE_HAVE_INSTRUCTIONS 0x0100

// ---- Glyph data ----

void ttf_free_scratch(ttf_font *f)
{
    for (ttf_window &w : f->windows) {
        lib_free(w.data);
        w = ttf_window{};
    }
    lib_free(f->points);
    lib_free(f->flags);
    f->points = nullptr;
    f->flags = nullptr;
    f->points_capacity = f->flags_capacity = 0;
}

// The glyph's bytes from a window of "glyf" data, read anew when they lie outside it.  Glyphs
// asked for in order fill the first window a block at a time; components, which lie anywhere,
// take the second window one glyph at a time.
static const u8 *glyph_bytes(ttf_font *f, ttf_window &w, u32 offset, u32 length, u32 block)
{
    if (offset >= w.offset && length <= w.length && offset - w.offset <= w.length - length)
        return w.data + (offset - w.offset);
    u32 want = length > block ? length : block;
    if (want > f->glyf_end - offset)
        want = f->glyf_end - offset;
    if (want > w.capacity) {
        u8 *data = (u8 *)lib_alloc_or_fail(want + 2);   // two bytes to spare: see read_coordinates
        if (!data)
            return nullptr;
        lib_free(w.data);
        w.data = data;
        w.capacity = want;
    }
    w.data[want] = w.data[want + 1] = 0;
    w.length = 0;
    if (ttf_read_at(w.data, f->file, want, offset, f->name) != TTF_READ_OK)
        return ttf_table_error(f, TT_GLYF), nullptr;
    w.offset = offset;
    w.length = want;
    return w.data;
}

const u8 *ttf_read_glyph(ttf_font *f, i32 glyph, ttf_glyph_header *h, u32 *length, int window)
{
    static const u8 empty[10] = {};
    if (glyph < 0 || glyph >= f->num_glyphs)
        return err_issue_s(ERR_TTF_BAD_GLYPH, f->name), nullptr;
    u32 start = f->glyph_offsets[glyph], end = f->glyph_offsets[glyph + 1];
    u32 n = end > start ? end - start : 0;
    const u8 *p = n > 9 ? glyph_bytes(f, f->windows[window], start, n, window ? 0 : TTF_WINDOW_SIZE) : empty;
    if (!p)
        return nullptr;
    *length = n > 9 ? n : 0;
    *h = ttf_glyph_header{ttf_i16(p), ttf_i16(p + 2), ttf_i16(p + 4), ttf_i16(p + 6), ttf_i16(p + 8)};
    f->x_min[glyph] = h->x_min;
    if (f->y_max)
        f->y_max[glyph] = h->y_max;
    if (h->contours <= 0)
        return p;
    u32 c = (u32)h->contours;
    if (c > f->max_contours)
        return err_issue_sd(ERR_TTF_CONTOURS, f->name, glyph), nullptr;
    if (*length < 10 + 2 * c)
        return err_issue_sd(ERR_TTF_GLYPH_SHORT, f->name, glyph), nullptr;
    if (ttf_u16(p + 10 + 2 * (c - 1)) >= f->max_points)
        return err_issue_sd(ERR_TTF_POINTS, f->name, glyph), nullptr;
    return p;
}

// ---- The point list ----

static bool points_room(ttf_font *f, i32 need)
{
    if (need <= f->points_capacity)
        return true;
    i32 grown = need < 64 ? 64 : need;
    ttf_point_list *l = (ttf_point_list *)lib_realloc(f->points, (u32)(sizeof(ttf_point_list) + grown * sizeof(ttf_point)));
    if (!l)
        return err_no_memory(), false;
    f->points = l;
    f->points_capacity = l->capacity = grown;
    return true;
}

// (x, y) in font units, x less `shift`, to pixels: divided by units per em and mapped by m.
static void scale_points(ttf_point *p, i32 n, const f64 m[4], f64 upem, f64 shift)
{
    f64 a = m[0] / upem, b = m[1] / upem, c = m[2] / upem, d = m[3] / upem;
    for (i32 i = 0; i < n; i++) {
        f64 x = p[i].x - shift, y = p[i].y;
        p[i].x = x * a + y * c;
        p[i].y = x * b + y * d;
    }
}

static bool flags_room(ttf_font *f, i32 n)
{
    if (n <= f->flags_capacity)
        return true;
    u8 *b = (u8 *)lib_alloc_or_fail((u32)n);
    if (!b)
        return false;
    lib_free(f->flags);
    f->flags = b;
    f->flags_capacity = n;
    return true;
}

static void map_points(ttf_point *p, i32 n, f64 a, f64 b, f64 c, f64 d)
{
    for (i32 i = 0; i < n; i++) {
        f64 x = p[i].x, y = p[i].y;
        p[i].x = a * x + c * y;
        p[i].y = b * x + d * y;
    }
}

// ---- Loading ----

namespace {

struct loader {
    ttf_font *f;
    const f32 *request;
    i32 depth;        // composites entered and not yet left
    i32 components;   // component records read so far
    int hint_failed;  // a control value program failed: the load is not hinted
};

struct component {
    u16 flags;
    u16 glyph;
    i32 arg1, arg2;
    f64 a, b, c, d;   // x' = a·x + c·y, y' = b·x + d·y
    bool transformed;
};

int load(loader *ld, i32 glyph, const f64 m[4], int hint);

// The form of a coordinate from its short and same bits (x: 0x02, 0x10; y: 0x04, 0x20): 0 a word,
// 1 a byte subtracted, 2 nothing, 3 a byte added; and the bytes each takes.
inline u32 coordinate_kind(u8 flag, int axis) { return (flag >> (1 + axis) & 1) | (flag >> (3 + axis) & 2); }
const u8 coordinate_size[4] = {2, 1, 0, 1};
const i32 coordinate_word[4] = {1, 0, 0, 0}, coordinate_byte[4] = {0, -1, 0, 1};

// One axis of a glyph's coordinates into every point's x (or y), from the byte at `at`; answers
// where the next axis starts.  Chosen without a branch: reading two bytes where fewer are taken
// is safe, as the data has two bytes to spare.
u32 read_axis(const u8 *p, u32 at, const u8 *flags, i32 n, int axis, ttf_point *pts, f64 ttf_point::*coordinate)
{
    i32 v = 0;
    for (i32 i = 0; i < n; i++) {
        u32 k = coordinate_kind(flags[i], axis);
        i32 word = (i16)(p[at] << 8 | p[at + 1]), byte = p[at];
        v += word * coordinate_word[k] + byte * coordinate_byte[k];
        at += coordinate_size[k];
        pts[i].*coordinate = v;
    }
    return at;
}

// Flags (into `flags`), then x and y coordinates, each relative to the previous point (into the
// points, in font units).  The bytes the coordinates take must all be there before any is read.
bool read_coordinates(const u8 *p, u32 length, u32 at, u8 *flags, ttf_point *pts, i32 n)
{
    for (i32 i = 0; i < n;) {
        if (at >= length)
            return false;
        u8 flag = p[at++];
        u32 repeat = 0;
        if (flag & 8) {
            if (at >= length)
                return false;
            repeat = p[at++];
        }
        if ((u32)(n - i) < repeat + 1)
            return false;
        memset(flags + i, flag, repeat + 1);
        i += (i32)repeat + 1;
    }
    u32 need = 0;
    for (i32 i = 0; i < n; i++)
        need += coordinate_size[coordinate_kind(flags[i], 0)] + coordinate_size[coordinate_kind(flags[i], 1)];
    if (n > 0 && (at > length || length - at < need))
        return false;
    at = read_axis(p, at, flags, n, 0, pts, &ttf_point::x);
    read_axis(p, at, flags, n, 1, pts, &ttf_point::y);
    for (i32 i = 0; i < n; i++)
        pts[i].flags = flags[i] & TTF_POINT_ON_CURVE;
    return true;
}

int load_simple(loader *ld, i32 glyph, const ttf_glyph_header &h, const u8 *p, u32 length, const f64 m[4], int hint)
{
    ttf_font *f = ld->f;
    i32 c = h.contours > 0 ? h.contours : 0, n = 0;
    u32 at = 10 + 2 * (u32)c, code_length = 0;
    for (i32 k = 0; k < c; k++) {
        i32 end = ttf_u16(p + 10 + 2 * k);
        if (end < n)
            return err_issue_sd(ERR_TTF_CONTOUR_ORDER, f->name, glyph), 0;
        n = end + 1;
    }
    if (c > 0) {
        if (length < at + 2 || length - at - 2 < ttf_u16(p + at))
            return err_issue_s(ERR_TTF_GLYPH_DATA, f->name), 0;
        code_length = ttf_u16(p + at);
        at += 2 + code_length;
    }
    i32 first = f->points ? f->points->count : 0;
    if (ld->depth > 0 && first + n > f->max_composite_points)
        return err_issue_s(ERR_TTF_COMPOSITE_POINTS, f->name), 0;
    if (!points_room(f, first + n + 2))
        return 0;
    if (!flags_room(f, n))
        return 0;
    ttf_point_list *list = f->points;
    ttf_point *pts = list->points + first;
    if (!read_coordinates(p, length, at, f->flags, pts, n))
        return err_issue_s(ERR_TTF_GLYPH_DATA, f->name), 0;
    f64 shift = (f64)h.x_min - f->left_side_bearings[glyph];
    pts[n] = ttf_point{shift, 0, 0};
    pts[n + 1] = ttf_point{shift + f->advance_widths[glyph], 0, 0};
    scale_points(pts, n, m, f->units_per_em, !hint && ld->depth == 0 ? shift : 0);
    scale_points(pts + n, 2, m, f->units_per_em, 0);
    for (i32 k = 0; k < c; k++)
        pts[ttf_u16(p + 10 + 2 * k)].flags |= TTF_POINT_CONTOUR_END;
    list->count = first + n;
    list->contours += c;
    if (!hint)
        return 1;
    if (!ttf_hint_glyph(&f->hint, list, first, m, p + 12 + 2 * (u32)c, code_length, ld->request))
        ld->hint_failed = 1;
    if (shift != 0) {
        f64 d = floor(shift * m[0] / f->units_per_em + 0.5);
        for (i32 i = 0; i < n; i++)
            pts[i].x -= d;
    }
    return 1;
}

// The component records of a composite (into `out` when given: room for `room` records) and
// where its instructions start.  Without `out` it counts the records, so that a composite takes
// memory for the records it has, not for its length.
bool read_components(const u8 *p, u32 length, component *out, i32 *count, i32 room, u32 *code_at)
{
    u32 at = 10;
    i32 n = 0;
    for (bool more = true; more; n++) {
        if (n == room || length < at + 4)
            return false;
        component counted, &k = out ? out[n] : counted;
        k.flags = ttf_u16(p + at);
        k.glyph = ttf_u16(p + at + 2);
        at += 4;
        bool words = k.flags & ARG_1_AND_2_ARE_WORDS, xy = k.flags & ARGS_ARE_XY_VALUES;
        u32 size = words ? 4 : 2;
        u32 extra = k.flags & WE_HAVE_A_TWO_BY_TWO ? 8 : k.flags & WE_HAVE_AN_X_AND_Y_SCALE ? 4
                    : k.flags & WE_HAVE_A_SCALE                                          ? 2
                                                                                         : 0;
        if (length - at < size + extra)
            return false;
        // Offsets are signed; point numbers of point matching are not.
        k.arg1 = words ? (xy ? ttf_i16(p + at) : ttf_u16(p + at)) : (xy ? (i8)p[at] : p[at]);
        k.arg2 = words ? (xy ? ttf_i16(p + at + 2) : ttf_u16(p + at + 2)) : (xy ? (i8)p[at + 1] : p[at + 1]);
        at += size;
        const u8 *t = p + at;
        k.a = k.d = 1, k.b = k.c = 0;
        k.transformed = extra != 0;
        if (extra == 2)
            k.a = k.d = ttf_i16(t) / 16384.0;
        if (extra == 4)
            k.a = ttf_i16(t) / 16384.0, k.d = ttf_i16(t + 2) / 16384.0;
        if (extra == 8) {
            k.a = ttf_i16(t) / 16384.0, k.b = ttf_i16(t + 2) / 16384.0;
            k.c = ttf_i16(t + 4) / 16384.0, k.d = ttf_i16(t + 6) / 16384.0;
        }
        at += extra;
        more = k.flags & MORE_COMPONENTS;
    }
    *count = n;
    *code_at = at;
    return true;
}

// Places a loaded component (points first..end of the list): its transform (applied in font
// units when the component was not hinted: conjugated by the diagonal assembly matrix), then
// its offset or the shift that makes its matched point meet the parent's.  Offsets snap to whole
// pixels only in a composite being hinted: unhinted outlines keep the font's geometry.
void place(ttf_font *f, const component &k, const f64 am[4], int composite_hinted, int hinted, i32 parent_first,
           i32 first)
{
    ttf_point *pts = f->points->points;
    i32 end = f->points->count;
    if (k.transformed) {
        f64 b = k.b, c = k.c;
        if (!hinted && am[0] != 0 && am[3] != 0)
            b = k.b * am[3] / am[0], c = k.c * am[0] / am[3];
        map_points(pts + first, end - first, k.a, b, c, k.d);
    }
    f64 dx = 0, dy = 0;
    if (k.flags & ARGS_ARE_XY_VALUES) {
        f64 x = (f64)k.arg1 / f->units_per_em, y = (f64)k.arg2 / f->units_per_em;
        dx = x * am[0] + y * am[2];
        dy = x * am[1] + y * am[3];
        if ((k.flags & ROUND_XY_TO_GRID) && composite_hinted)
            dx = round(dx), dy = round(dy);
    } else {
        i32 parent = parent_first + k.arg1, own = first + k.arg2;
        if (parent < first && own < end) {
            dx = pts[parent].x - pts[own].x;
            dy = pts[parent].y - pts[own].y;
        }
    }
    if (dx != 0 || dy != 0)
        for (i32 i = first; i < end; i++)
            pts[i].x += dx, pts[i].y += dy;
}

int load_composite(loader *ld, i32 glyph, const ttf_glyph_header &h, const u8 *p, u32 length, const f64 m[4],
                   int hint)
{
    ttf_font *f = ld->f;
    if (ld->depth > f->max_component_depth || ld->depth >= TTF_MAX_DEPTH)
        return err_issue_s(ERR_TTF_NESTING, f->name), 0;
    i32 count = 0;
    u32 code_at = 0, code_length = 0;
    if (!read_components(p, length, nullptr, &count, TTF_MAX_COMPONENTS + 1, &code_at))
        return err_issue_s(ERR_TTF_COMPONENT, f->name), 0;
    component local[16];
    component *ks = count <= 16 ? local : (component *)lib_alloc_or_fail((u32)count * (u32)sizeof(component));
    u8 *code = nullptr;
    int ok = ks != nullptr;
    if (ok)
        read_components(p, length, ks, &count, count, &code_at);
    if (ok && (ld->components += count) > TTF_MAX_COMPONENTS)
        ok = (err_issue_s(ERR_TTF_NESTING, f->name), 0);
    if (ok && hint && (ks[count - 1].flags & WE_HAVE_INSTRUCTIONS) && length - code_at >= 2 &&
        length - code_at - 2 >= ttf_u16(p + code_at)) {
        code_length = ttf_u16(p + code_at);
        ok = (code = (u8 *)lib_alloc_or_fail(code_length)) != nullptr;
        if (ok)
            memcpy(code, p + code_at + 2, code_length);   // the data window moves as components load
    }
    const f64 assembly[4] = {400, 0, 0, 400};
    const f64 *am = hint ? m : assembly;
    i32 first = f->points ? f->points->count : 0;
    ld->depth++;
    for (i32 i = 0; ok && i < count; i++) {
        const component &k = ks[i];
        if (k.glyph >= f->num_glyphs) {
            ok = (err_issue_sd(ERR_TTF_BAD_SLOT, f->name, k.glyph), 0);
            break;
        }
        int own_hint = hint && fabs(k.a * k.d - k.c * k.b) == 1.0;
        i32 at = f->points ? f->points->count : 0;
        ok = load(ld, k.glyph, am, own_hint);
        if (ok)
            place(f, k, am, hint, own_hint, first, at);
    }
    ld->depth--;
    if (ok && !f->points)
        ok = points_room(f, 2);
    if (ok && code) {
        ttf_point_list *l = f->points;
        l->points[l->count] = ttf_point{0, 0, 0};
        l->points[l->count + 1] = ttf_point{f->advance_widths[glyph] * m[0] / f->units_per_em, 0, 0};
        if (!ttf_hint_glyph(&f->hint, l, first, m, code, code_length, ld->request))
            ld->hint_failed = 1;
    }
    if (ok && !hint && (m[0] != 400 || m[1] != 0 || m[2] != 0 || m[3] != 400)) {
        ttf_point *pts = f->points->points + first;
        map_points(pts, f->points->count - first, m[0] * 0.0025, m[1] * 0.0025, m[2] * 0.0025, m[3] * 0.0025);
    }
    if (ok && !hint && ld->depth == 0 && h.x_min != f->left_side_bearings[glyph]) {
        // The glyph asked for has its left edge at its left side bearing, as a simple one does.
        f64 shift = ((f64)h.x_min - f->left_side_bearings[glyph]) / f->units_per_em;
        for (i32 i = first; i < f->points->count; i++) {
            f->points->points[i].x -= shift * m[0];
            f->points->points[i].y -= shift * m[1];
        }
    }
    lib_free(code);
    if (ks != local)
        lib_free(ks);
    return ok;
}

int load(loader *ld, i32 glyph, const f64 m[4], int hint)
{
    ttf_glyph_header h;
    u32 length;
    const u8 *p = ttf_read_glyph(ld->f, glyph, &h, &length, ld->depth > 0);
    if (!p)
        return 0;
    if (h.contours >= 0)
        return load_simple(ld, glyph, h, p, length, m, hint);
    return load_composite(ld, glyph, h, p, length, m, hint);
}

}  // namespace

int ttf_load_glyph(ttf_font *f, i32 glyph, const f64 m[4], int hint, const f32 request[3], int *hinted)
{
    if (!points_room(f, 2))
        return 0;
    f->points->glyph = glyph;
    f->points->contours = 0;
    f->points->count = 0;
    loader ld = {f, request, 0, 0, 0};
    int ok = load(&ld, glyph, m, hint);
    *hinted = ok && hint && !ld.hint_failed;
    return ok;
}
