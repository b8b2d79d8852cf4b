// Text objects: on every scanline the characters whose boxes reach it are fetched from the glyph
// cache (a 1-bit bitmap, an 8-bit alpha map, or an outline that is scan converted) and painted
// through one or two shared character objects, whose span-list painters are the glyph-row and
// coverage kernels, with the text object as the colour source.
//
// Glyph rows: a glyph-row painter puts the address of the current row of the plane it paints in
// the painting object's `glyph_bits` and the glyph column of run x 0 is handed to the kernel,
// which sets `glyph_column` per span; the back end's coverage rows read both from there.
//
// Ownership: the character list belongs to the text object; each active character holds its
// glyph-cache entry and its converter or box run source; a second character object belongs to the
// text object and goes with it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pfvra/fh/fh.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/lr/lr.h"
#include "pfvra/lr/lr_private.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sur/sur_private.h"

struct lr_char;
typedef int (*lr_char_painter)(lr_object *text, lr_char *c);

struct lr_char {
    i32 next;                 // next active character, -1 ends the list
    i32 first, end;           // scanlines, less the object's delay
    lr_char_painter paint;
    fh_cache_entry *entry;
    i32 row;                  // glyph row on the current scanline
    i32 column;               // glyph column of device column 0
    const u8 *row_address;    // plane 0's current row, null until first painted
    i32 height;               // rasters: the raster's rows and bytes per row, kept from its header
    u32 stride;
    ssc_run run;              // unclipped rasters: the painted columns
    ssc_box_source *box;      // clipped bitmaps
    ssc_converter *conv;      // outlines
};

struct lr_text {
    i32 next, end;            // next character to activate, index after the last
    i32 active;               // first active character, -1 none
    i32 expiry;               // no active character ends before this scanline
    i32 request;              // 2 bitmap, 3 outline, 4 alpha map
    lr_char *chars;
    lr_object *outline_obj, *raster_obj;
};

static const text_object *text_of(const lr_object *o) { return (const text_object *)o->node->c.p; }

static i32 delay_of(const lr_object *o) { return o->node->render_level; }

static i32 samples(const lr_object *o)
{
    const device_record *dev = lr_device();
    return (o->flags & LR_ANTIALIASED) && dev ? dev->antialias_samples : 0;
}

static i32 draw_style(const lr_object *o, const lr_char *c)
{
    const line_style *ls = (const line_style *)o->node->b;
    return ls ? ls->draw_style : c->entry->fill_rule;
}

void lr_char_release(lr_char *c)
{
    if (c->box) ssc_box_free(c->box);
    if (c->conv) ssc_free(c->conv);
    c->box = nullptr;
    c->conv = nullptr;
    fh_cache_release(c->entry);
    c->entry = nullptr;
    c->row_address = nullptr;
}

int lr_add_text(lr_object *o)
{
    const gob_node *n = o->node;
    const text_object *t = text_of(o);
    lr_text *x = (lr_text *)lib_calloc_or_fail(1, sizeof *x);
    if (!x) return 0;
    x->active = -1;
    x->chars = t->count ? (lr_char *)lib_calloc_or_fail((u32)t->count, sizeof(lr_char)) : nullptr;
    if (t->count && !x->chars) {
        lib_free(x);
        return 0;
    }
    o->data = x;
    i32 first = n->extent.first, end = n->extent.end, delay = delay_of(o);
    i32 k = 0;
    while (k < t->count && t->entries[k].y1 <= first) k++;
    x->next = k;
    for (; k < t->count && t->entries[k].y0 < end; k++) {
        const text_entry &e = t->entries[k];
        lr_char &c = x->chars[k];
        c.first = std::max(first, (i32)std::floor(e.y0)) - delay;
        i32 bottom = (i32)std::ceil(e.y1);
        c.end = (bottom > first ? std::min(end, bottom) : first) - delay;
        c.next = -1;
    }
    x->end = k;
    x->request = FH_CACHE_BITMAP;
    if (lr_antialiased(n)) {
        o->flags |= LR_ANTIALIASED;
        x->request = (n->walk_flags & SUR_WALK_CLIPPED) ? FH_CACHE_SORTED : FH_CACHE_ALPHA;
    }
    const device_record *dev = lr_device();
    return lr_colour_setup(o, (const paint *)n->a, dev ? dev->tone_step : 1.0f / 256);
}

// The object a glyph form paints through: the text object itself for the first form met, a new
// object on the same node for the second.
static lr_object *char_object(lr_object *o, lr_object **slot, lr_object *other, i32 klass)
{
    if (*slot) return *slot;
    lr_object *c = o;
    if (other) {
        c = (lr_object *)lib_calloc_or_fail(1, sizeof(lr_object));
        if (!c) return nullptr;
        c->node = o->node;
        c->render_kind = o->render_kind;
        c->flags = o->flags & (LR_ANTIALIASED | LR_CLEAR_OUTSIDE);
    }
    lr_choose_colour_op(c, (const paint *)o->node->a, klass);
    if (!lr_hooks.prepare_object(c)) {
        if (c != o) lib_free(c);
        return nullptr;
    }
    *slot = c;
    return c;
}

static int clear_all(lr_object *o)
{
    return (o->flags & LR_CLEAR_OUTSIDE) ? lr_clear_outside(o->node->extent.left, o->node->extent.right, 0, nullptr, 0)
                                         : 1;
}

static int clear_gaps(lr_object *o, i32 n, const void *runs, int coverage)
{
    return (o->flags & LR_CLEAR_OUTSIDE) ? lr_clear_outside(o->node->extent.left, o->node->extent.right, n, runs, coverage)
                                         : 1;
}

// ---- Painters ----

static const ssc_bitmap *raster_of(const lr_char *c) { return (const ssc_bitmap *)c->entry->rendering; }

static u32 row_bytes(const lr_char *c)
{
    const ssc_bitmap *b = raster_of(c);
    return c->entry->type == FH_CACHE_ALPHA ? (u32)b->width : (u32)(b->width + 7) / 8;
}

static bool row_inside(const lr_char *c) { return c->row >= 0 && c->row < c->height; }

static void step_row(lr_char *c)
{
    c->row_address = c->row_address ? c->row_address + c->stride
                                    : (const u8 *)(raster_of(c) + 1) + (size_t)c->row * c->stride;
}

// Whether device column x of the current row (plane 0: every covered pixel) has ink.
static bool inked(const lr_char *c, i32 x)
{
    u32 g = (u32)(x + c->column);
    if (c->entry->type == FH_CACHE_ALPHA) return c->row_address[g] != 0;
    return (c->row_address[g >> 3] << (g & 7)) & 0x80;
}

// Clear outside for a raster row: the background goes everywhere in [extent left, extent right)
// but where the row has ink inside the runs, so the counters of letters are cleared as well as
// the columns around the glyph (a coverage of 0 leaves the destination as it was).
static int clear_around_ink(lr_object *o, const lr_char *c, i32 count, const ssc_run *runs)
{
    i32 cursor = o->node->extent.left;
    for (i32 i = 0; i < count; i++) {
        for (i32 x = runs[i].x, end = runs[i].x + runs[i].count; x < end;) {
            if (!inked(c, x)) {
                x++;
                continue;
            }
            if (cursor < x && !lr_clear_outside(cursor, x, 0, nullptr, 0)) return 0;
            while (x < end && inked(c, x)) x++;
            cursor = std::max(cursor, x);
        }
    }
    return cursor < o->node->extent.right ? lr_clear_outside(cursor, o->node->extent.right, 0, nullptr, 0) : 1;
}

static lr_object *raster_painter(lr_object *o)
{
    return ((lr_text *)o->data)->raster_obj;
}

// Plane 0 of an unclipped raster, its one run.
static int char_raster_plain(lr_object *o, lr_char *c)
{
    int ok = 1;
    if (row_inside(c)) {
        step_row(c);
        lr_object *p = raster_painter(o);
        p->glyph_bits = c->row_address;
        ok = p->span_list(p, o, 1, &c->run, c->column);
    }
    c->row++;
    return ok;
}

// Every plane, the clip's runs (clipped bitmaps) and the background around them.
static int char_raster(lr_object *o, lr_char *c)
{
    i32 count = 1;
    const ssc_run *runs = &c->run;
    if (c->box) {
        runs = (const ssc_run *)ssc_box_next(c->box, &count);
        if (!runs && count) return 0;
    }
    int ok = 1;
    if (!row_inside(c)) {
        ok = clear_all(o);
    } else {
        step_row(c);
        ok = (o->flags & LR_CLEAR_OUTSIDE) ? clear_around_ink(o, c, count, runs) : 1;
        lr_object *p = raster_painter(o);
        const ssc_bitmap *b = raster_of(c);
        size_t plane = (size_t)row_bytes(c) * (size_t)b->height;
        for (i32 k = 0; ok && k < b->planes; k++) {
            p->glyph_bits = c->row_address + k * plane;
            ok = !count || p->span_list(p, o, count, runs, c->column);
        }
    }
    c->row++;
    return ok;
}

static lr_object *outline_painter(lr_object *o) { return ((lr_text *)o->data)->outline_obj; }

static int char_path(lr_object *o, lr_char *c)
{
    i32 count = 0;
    const ssc_run *runs = ssc_next_runs(c->conv, &count);
    if (!runs) return 0;
    if (!clear_gaps(o, count, runs, 0)) return 0;
    lr_object *p = outline_painter(o);
    return !count || p->span_list(p, o, count, runs, 0);
}

static int char_path_aa(lr_object *o, lr_char *c)
{
    i32 planes = ssc_next_coverage(c->conv);
    if (planes < 0) return 0;
    lr_object *p = outline_painter(o);
    if (o->flags & LR_CLEAR_OUTSIDE) {
        i32 count = 0;
        const ssc_cov_run *runs = planes ? ssc_coverage_list(0, &count) : nullptr;
        if (!clear_gaps(o, count, runs, 1)) return 0;
    }
    for (i32 k = 0; k < planes; k++) {
        i32 count = 0;
        const ssc_cov_run *runs = ssc_coverage_list(k, &count);
        if (!runs && count) return 0;
        if (count && !p->span_list(p, o, count, runs, 0)) return 0;
    }
    return 1;
}

static int char_path_single(lr_object *o, lr_char *c)
{
    i32 planes = ssc_next_coverage(c->conv);
    if (planes < 0) return 0;
    if (planes != 1) return 1;
    i32 count = 0;
    const ssc_cov_run *runs = ssc_coverage_list(0, &count);
    lr_object *p = outline_painter(o);
    return !count || p->span_list(p, o, count, runs, 0);
}

// ---- Characters side by side ----

// The rows of characters that do not overlap go to the back end together where it takes
// coverage rows (LR_COVERAGE_ROWS): small text is a span per character and scanline otherwise.
// Alpha maps gather into a row of coverage bytes, bitmaps into a row of bits (the first pixel in
// a byte's top bit, as glyph bitmaps hold them), either indexed from the text object's left edge
// with gaps at coverage 0.  The rows are gathered in paint order (which runs by the characters'
// tops, not along the line); where two rows meet, a pixel may take one row's coverage when the
// other's is 0 (coverage 0 leaves the pixel alone, so order does not matter there); a character
// that covers a pixel already covered first sends what was gathered; long gaps split what is
// sent (send_gathered).
enum { SIDE_GAP = 32 };

struct side_by_side {
    i32 x0, x1;   // the gathered span, empty when x0 == x1
    bool bits;    // a bit row (bitmaps) rather than coverage bytes
    u8 *row;      // coverage from the object's left edge
};

static u8 *side_row;   // pool memory kept for the next scanline, given back at the renderer's exit
static i32 side_room;

void lr_text_rows_free(void)
{
    lib_free(side_row);
    side_row = nullptr;
    side_room = 0;
}

static bool side_by_side_ok(lr_object *o, const lr_char *c)
{
    lr_object *p = raster_painter(o);
    return c->paint == char_raster_plain && p && (p->flags & LR_COVERAGE_ROWS) && lr_joined_spans();
}

// Up to 32 bits of a bit row from bit i on, in the top bits of the answer; the row's bytes are
// read no further than the byte holding bit i + n - 1.
static u32 bits_at(const u8 *row, i32 i, i32 n)
{
    const u8 *p = row + (i >> 3);
    i32 shift = i & 7, bytes = (shift + n + 7) >> 3;
    u64 w = 0;
    for (i32 k = 0; k < bytes; k++) w |= (u64)p[k] << (56 - 8 * k);
    return (u32)((w << shift) >> 32) & (n == 32 ? ~0u : ~(~0u >> n));
}

// Ors n <= 32 bits (top bits of v) into a bit row from bit i on.
static void or_bits(u8 *row, i32 i, i32 n, u32 v)
{
    u8 *p = row + (i >> 3);
    i32 shift = i & 7, bytes = (shift + n + 7) >> 3;
    u64 w = (u64)v << 32 >> shift;
    for (i32 k = 0; k < bytes; k++) p[k] |= (u8)(w >> (56 - 8 * k));
}

// Clears bits [i, end) of a bit row.
static void clear_bits(u8 *row, i32 i, i32 end)
{
    for (; i < end && (i & 7); i++) row[i >> 3] &= (u8)~(0x80u >> (i & 7));
    if (i + 8 <= end) {
        memset(row + (i >> 3), 0, (size_t)((end - i) >> 3));
        i += (end - i) & ~7;
    }
    for (; i < end; i++) row[i >> 3] &= (u8)~(0x80u >> (i & 7));
}

// The gathered row is read eight pixels at a time: unit k holds pixels [8k, 8k + 8) from the
// object's left edge (a byte of bits, the first pixel in the top bit, or a word of coverage
// bytes, the first pixel in the lowest byte), those outside the gathered span [lo, hi) masked
// off (the row keeps older coverage there).
static u64 unit_at(const side_by_side *g, i32 k, i32 lo, i32 hi)
{
    i32 from = std::max(0, lo - 8 * k), to = std::min(8, hi - 8 * k);
    if (g->bits) return (u64)(g->row[k] & (0xffu >> from) & (0xff00u >> to));
    u64 w;
    memcpy(&w, g->row + 8 * k, 8);
    if (from > 0) w &= ~0ull << (8 * from);
    if (to < 8) w &= ~(~0ull << (8 * to));
    return w;
}

// The first and the last covered pixel of a non-zero unit, 0-7.
static i32 first_in(const side_by_side *g, u64 u) { return g->bits ? __builtin_clz((u32)u) - 24 : __builtin_ctzll(u) / 8; }
static i32 last_in(const side_by_side *g, u64 u) { return g->bits ? 7 - __builtin_ctzll(u) : (63 - __builtin_clzll(u)) / 8; }

// The top bit of each byte of w that is not 0.
static u64 nonzero_bytes(u64 w)
{
    const u64 low7 = 0x7f7f7f7f7f7f7f7full;
    return (((w & low7) + low7) | w) & ~low7;
}

// Which of the eight units from k on hold coverage, bit j for unit k + j (all read whole: the
// caller keeps them inside the gathered span).
static u32 inked_units(const side_by_side *g, i32 k)
{
    u64 w;
    if (g->bits) {
        memcpy(&w, g->row + k, 8);
        return (u32)(((nonzero_bytes(w) >> 7) * 0x0102040810204080ull) >> 56);
    }
    u32 m = 0;
    for (i32 j = 0; j < 8; j++) {
        memcpy(&w, g->row + 8 * (k + j), 8);
        m |= (u32)(w != 0) << j;
    }
    return m;
}

// The gathered span goes as one span per stretch of units without more than SIDE_GAP / 8 empty
// units in a row, each cut to its first and last covered pixel (coverage 0 leaves pixels alone,
// so where the stretches break changes the commands, not the page).
static int send_gathered(lr_object *o, side_by_side *g)
{
    if (g->x0 == g->x1) return 1;
    lr_object *p = raster_painter(o);
    i32 left = o->node->extent.left, lo = g->x0 - left, hi = g->x1 - left;
    i32 k = lo >> 3, last_unit = (hi - 1) >> 3;
    p->glyph_bits = g->row;
    int ok = 1;
    while (ok && k <= last_unit) {
        u64 u = unit_at(g, k, lo, hi);
        if (!u) {
            k++;
            continue;
        }
        i32 first = k, last = k;
        u64 first_u = u, last_u = u;
        for (i32 empty = 0, single_to = k; ++k <= last_unit;) {
            // Eight units at a time (those past the first lie whole inside the span up to the
            // last one) while no run of empty ones, with those before them, reaches the gap
            // that ends a stretch; else one at a time to where it ends.
            // z: the empty units as bits from 4 on, those before them (at most 4) just below.
            static_assert(SIDE_GAP / 8 == 4, "a stretch ends at five empty units in a row");
            if (k >= single_to && 8 * (k + 8) <= hi) {
                const u32 m = inked_units(g, k);
                const u32 z = (~m & 0xffu) << 4 | (0xfu << std::min(empty, 4)) >> 4 << (4 - std::min(empty, 4));
                if (!(z & z >> 1 & z >> 2 & z >> 3 & z >> 4)) {
                    const i32 top = 31 - __builtin_clz(m);   // m has a unit: eight empty ones end it
                    last = k + top, last_u = unit_at(g, last, lo, hi), empty = 7 - top;
                    k += 7;
                    continue;
                }
                single_to = k + 8;
            }
            u64 v = unit_at(g, k, lo, hi);
            if (v) last = k, last_u = v, empty = 0;
            else if (++empty > SIDE_GAP / 8) break;
        }
        i32 x = 8 * first + first_in(g, first_u), end = 8 * last + last_in(g, last_u) + 1;
        ssc_run run{x + left, end - x, 1};
        ok = p->span_list(p, o, 1, &run, -left);
    }
    g->x0 = g->x1 = 0;
    return ok;
}

// Whether the character's coverage over [x, end) can join the gathered span: no pixel covered by
// both.  Bitmap rows are read from bit `column` on.
static bool joins(const side_by_side *g, const u8 *src, i32 column, i32 x, i32 end, i32 left)
{
    i32 from = std::max(x, g->x0), to = std::min(end, g->x1);
    if (!g->bits) {
        i32 i = from;
        for (u64 a, b; i + 8 <= to; i += 8) {
            memcpy(&a, src + (i - x), 8), memcpy(&b, g->row + (i - left), 8);
            if (nonzero_bytes(a) & nonzero_bytes(b)) return false;
        }
        for (; i < to; i++)
            if (src[i - x] && g->row[i - left]) return false;
        return true;
    }
    for (i32 i = from; i < to; i += 32) {
        i32 n = std::min(32, to - i);
        if (bits_at(src, column + (i - x), n) & bits_at(g->row, i - left, n)) return false;
    }
    return true;
}

// The character's current row joins the gathered span (or starts a new one); its row steps on
// as char_raster_plain steps it.
static int gather(lr_object *o, side_by_side *g, lr_char *c)
{
    int ok = 1;
    if (row_inside(c)) {
        // The run is read before the row steps on: a read right after the store of the row
        // address, from the words beside it, waits for that store to reach memory.
        i32 x = c->run.x, end = x + c->run.count, left = o->node->extent.left, column = x + c->column;
        step_row(c);
        bool bits = c->entry->type != FH_CACHE_ALPHA;
        const u8 *src = bits ? c->row_address : c->row_address + column;
        if (g->x0 != g->x1 && (g->bits != bits || !joins(g, src, column, x, end, left))) ok = send_gathered(o, g);
        if (ok) {
            if (g->x0 == g->x1) g->x0 = g->x1 = x, g->bits = bits;
            if (bits) {
                if (x < g->x0) clear_bits(g->row, x - left, g->x0 - left), g->x0 = x;
                if (end > g->x1) clear_bits(g->row, g->x1 - left, end - left), g->x1 = end;
                for (i32 i = x; i < end; i += 32) {
                    i32 n = std::min(32, end - i);
                    or_bits(g->row, i - left, n, bits_at(src, column + (i - x), n));
                }
            } else {
                if (x < g->x0) memset(g->row + (x - left), 0, (size_t)(g->x0 - x)), g->x0 = x;
                if (end > g->x1) memset(g->row + (g->x1 - left), 0, (size_t)(end - g->x1)), g->x1 = end;
                u8 *dst = g->row + (x - left);
                i32 i = 0;
                for (u64 a, b; i + 8 <= end - x; i += 8) {
                    memcpy(&a, src + i, 8), memcpy(&b, dst + i, 8);
                    u64 m = (nonzero_bytes(a) >> 7) * 0xff;
                    b = (a & m) | (b & ~m);
                    memcpy(dst + i, &b, 8);
                }
                for (; i < end - x; i++)
                    if (src[i]) dst[i] = src[i];
            }
        }
    }
    c->row++;
    return ok;
}

// ---- Activation ----

// 1 paint it, 0 nothing to paint, -1 failure (what was made is released).
static int char_activate(lr_object *o, i32 index, i32 scanline)
{
    lr_text *x = (lr_text *)o->data;
    const gob_node *n = o->node;
    const gob_extent &ex = n->extent;
    const text_entry &e = text_of(o)->entries[index];
    lr_char &c = x->chars[index];
    if (ex.right <= e.x0 || ex.left >= e.x1 || ex.end <= e.y0 || ex.first >= e.y1) return 0;
    i32 request = x->request;
    f64 area = ((f64)e.x1 - e.x0) * ((f64)e.y1 - e.y0);
    if ((request == FH_CACHE_BITMAP && area > 8000) || (request == FH_CACHE_ALPHA && area > 2000))
        request = FH_CACHE_SORTED;
    f64 flatness = 0.25;
    if (!fh_cache_find(e.glyph, request, (line_style *)n->b, samples(o), &c.entry, &flatness)) return -1;
    bool clipped = n->walk_flags & SUR_WALK_CLIPPED;
    i32 row = scanline + delay_of(o);
    if (c.entry->type == FH_CACHE_SORTED) {
        f64 at[2] = {e.x, e.y};
        i32 cut = ex.left > e.x0 || ex.right < e.x1;
        i32 style = draw_style(o, &c);
        c.conv = ssc_new((ssc_sorted_entry *)c.entry->rendering, style, (const line_style *)n->b, samples(o), flatness,
                         at, row, clipped ? lr_clipper() : nullptr, cut, ex.left, ex.right);
        lr_object *p = c.conv ? char_object(o, &x->outline_obj, x->raster_obj, o->flags & LR_ANTIALIASED) : nullptr;
        if (!p) {
            lr_char_release(&c);
            return -1;
        }
        if (!(o->flags & LR_ANTIALIASED)) c.paint = char_path;
        else if ((o->flags & LR_CLEAR_OUTSIDE) || style == GC_WINDING_COUNTING) c.paint = char_path_aa;
        else c.paint = char_path_single;
        return 1;
    }
    const ssc_bitmap *b = raster_of(&c);
    c.height = b->height;
    c.stride = row_bytes(&c);
    i32 left = (i32)std::trunc(e.x) - b->x_origin, top = (i32)std::trunc(e.y) - b->y_origin;
    c.column = -left;
    c.row = row - top;
    i32 x0 = std::max(left, ex.left), x1 = std::min(left + b->width, ex.right);
    i32 y0 = std::max(top, ex.first), y1 = std::min(top + b->height, ex.end);
    if (x0 >= x1 || y0 >= y1) {
        lr_char_release(&c);
        return 0;
    }
    bool bitmap = c.entry->type == FH_CACHE_BITMAP;
    if (bitmap && clipped) {
        f64 box[4] = {(f64)x0, (f64)top, (f64)x1, (f64)top + b->height};
        if (!(c.box = ssc_box_new(box, 0, row, lr_clipper()))) {
            lr_char_release(&c);
            return -1;
        }
    } else {
        c.run = ssc_run{x0, x1 - x0, 1};
    }
    if (!char_object(o, &x->raster_obj, x->outline_obj, bitmap ? LR_RUNS_BITMAP : LR_RUNS_ALPHA)) {
        lr_char_release(&c);
        return -1;
    }
    bool full = (o->flags & LR_CLEAR_OUTSIDE) || draw_style(o, &c) == GC_WINDING_COUNTING;
    c.paint = full || (bitmap && clipped) ? char_raster : char_raster_plain;
    return 1;
}

// The character work of one scanline.
int lr_text_scanline(lr_object *o)
{
    lr_text *x = (lr_text *)o->data;
    i32 row = lr_current_scanline();
    // The active list is walked for characters that end only on scanlines where one does: a line
    // of small text keeps a hundred or more characters active over the same rows.
    if (x->expiry <= row) {
        x->expiry = INT32_MAX;
        for (i32 *at = &x->active; *at >= 0;) {
            lr_char &c = x->chars[*at];
            if (c.end <= row) {
                lr_char_release(&c);
                *at = c.next;
            } else {
                x->expiry = std::min(x->expiry, c.end);
                at = &c.next;
            }
        }
    }
    for (; x->next < x->end && x->chars[x->next].first <= row; x->next++) {
        int r = char_activate(o, x->next, row);
        if (r < 0) return 0;
        if (r > 0) {
            lr_char &c = x->chars[x->next];
            c.next = x->active;
            x->active = x->next;
            x->expiry = std::min(x->expiry, c.end);
        }
    }
    i32 width = o->node->extent.right - o->node->extent.left;
    if (width > side_room) {
        u8 *r = (u8 *)lib_alloc_or_fail((u32)width + 8);   // whole units of coverage bytes
        if (!r) return 0;
        lib_free(side_row);
        side_row = r, side_room = width;
    }
    side_by_side g{0, 0, false, side_row};
    for (i32 k = x->active; k >= 0; k = x->chars[k].next) {
        lr_char &c = x->chars[k];
        if (side_by_side_ok(o, &c)) {
            if (!gather(o, &g, &c)) return 0;
        } else if (!send_gathered(o, &g) || !c.paint(o, &c)) {
            return 0;
        }
    }
    if (!send_gathered(o, &g)) return 0;
    return x->active < 0 ? clear_all(o) : 1;
}

// Finish of the character objects that are not the text object (at retirement).
int lr_text_finish(lr_object *o)
{
    lr_text *x = (lr_text *)o->data;
    int ok = 1;
    for (lr_object *c : {x ? x->outline_obj : nullptr, x ? x->raster_obj : nullptr})
        if (c && c != o && c->finish && !c->finish(c)) ok = 0;
    return ok;
}

void lr_text_free(lr_object *o)
{
    lr_text *x = (lr_text *)o->data;
    if (!x) return;
    for (i32 k = x->active; k >= 0; k = x->chars[k].next) lr_char_release(&x->chars[k]);
    for (lr_object *c : {x->outline_obj, x->raster_obj})
        if (c && c != o) lib_free(c);
    lib_free(x->chars);
    lib_free(x);
    o->data = nullptr;
}
