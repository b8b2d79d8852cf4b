// Colour-operation kernels: each run of a scanline is cut into segments along which colour and
// opacity change linearly, each segment's description is written into the painting object, and
// the object's span painter is called once per segment (as many times as a plain run's repeat
// count).  All per-pixel work stays in the back end.
//
// The kernel is chosen once per object from the coverage class of its runs and the paint's
// colour and opacity kinds; the choice is a table of template instances.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "pfvra/bi/bi.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/lr/lr.h"
#include "pfvra/lr/lr_private.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/tile/tile.h"

enum { K_FLAT = 0, K_BLEND = 1, K_TILE = 2, K_EDGE = 3 };

u8 lr_byte(f32 v)
{
    f32 s = 255.0f * v;
    if (!(s > -2e9f && s < 2e9f)) return 0;   // not a number, or far out of range
    return (u8)((i32)std::nearbyint(s) & 0xFF);
}

static u32 colour_bytes(const f32 *v)
{
    return (u32)lr_byte(v[0]) | (u32)lr_byte(v[1]) << 8 | (u32)lr_byte(v[2]) << 16;
}

static u32 opacity_word(f32 v)
{
    return (u32)lr_byte(v) << 24;
}

// Plain runs repeat; coverage runs carry a coverage; glyph rows only place the glyph column.
template <int Class>
using run_t = std::conditional_t<Class == LR_RUNS_COVERAGE, ssc_cov_run, ssc_run>;

template <int Class, int CK, int OK>
static int paint_piece(lr_object *o, i32 x, i32 width, i32 column, i32 times)
{
    o->x = x;
    o->width = width;
    if constexpr (Class >= LR_RUNS_BITMAP) o->glyph_column = column + x;
    if constexpr (CK == K_EDGE) o->start_colour = (u32)(x - o->node->extent.left);
    if constexpr (OK == K_EDGE) o->start_opacity = (u32)(x - o->node->extent.left);
    for (i32 t = 0; t < times; t++)
        if (!o->span(o)) return 0;
    return 1;
}

// Coverage runs of one scanline closer than this many pixels go to the back end as one span with
// a coverage row (LR_COVERAGE_ROWS): an antialiased edge is a run per coverage value, and every
// span is a command of its own.  A gap costs a byte of coverage 0 a pixel, which the card passes
// over eight pixels at a time, against a whole command for each span more; at 1200 dpi a
// scanline through an outline has its two sides 50 to 250 pixels apart, and goes as one command.
enum { COVERAGE_GAP = 256 };

// The row the merged runs' coverage is gathered in (pool memory, kept for the next scanline and
// given back at the renderer's exit).
static u8 *coverage_row;
static i32 coverage_room;

void lr_coverage_rows_free(void)
{
    lib_free(coverage_row);
    coverage_row = nullptr;
    coverage_room = 0;
}

static u8 *coverage_row_of(i32 width)
{
    if (width > coverage_room) {
        u8 *p = (u8 *)lib_alloc_or_fail((u32)width);
        if (!p) return nullptr;
        lib_free(coverage_row);
        coverage_row = p;
        coverage_room = width;
    }
    return coverage_row;
}

// Runs [i, j) of a flat paint as one span over their hull, gaps at coverage 0.
static int paint_merged(lr_object *o, const ssc_cov_run *rs, i32 i, i32 j)
{
    i32 x0 = rs[i].x, width = rs[j - 1].x + rs[j - 1].count - x0;
    u8 *row = coverage_row_of(width);
    if (!row) return 0;
    memset(row, 0, (size_t)width);
    for (i32 k = i; k < j; k++) memset(row + (rs[k].x - x0), lr_byte(rs[k].coverage), (size_t)rs[k].count);
    i32 form = o->opacity_class;
    o->opacity_class = form + 7;
    o->glyph_bits = row;
    o->glyph_column = 0;
    int ok = paint_piece<LR_RUNS_COVERAGE, K_FLAT, K_FLAT>(o, x0, width, 0, 1);
    o->opacity_class = form;
    o->glyph_bits = nullptr;
    return ok;
}

static int joined_spans = 1;

void lr_set_joined_spans(int on) { joined_spans = on; }
int lr_joined_spans(void) { return joined_spans; }

int lr_coverage_spans(lr_object *o, const ssc_cov_run *rs, i32 n)
{
    bool merge = joined_spans && (o->flags & LR_COVERAGE_ROWS);
    for (i32 i = 0, j; i < n; i = j) {
        i32 end = rs[i].x + rs[i].count;
        for (j = i + 1; merge && j < n && rs[j].x >= end && rs[j].x - end <= COVERAGE_GAP; j++)
            end = rs[j].x + rs[j].count;
        if (j - i > 1) {
            if (!paint_merged(o, rs, i, j)) return 0;
            continue;
        }
        o->glyph_row = opacity_word(rs[i].coverage);
        if (!paint_piece<LR_RUNS_COVERAGE, K_FLAT, K_FLAT>(o, rs[i].x, rs[i].count, 0, 1)) return 0;
    }
    return 1;
}

template <int Class, int CK, int OK>
static int span_kernel(lr_object *o, lr_object *src, i32 n, const void *runs, i32 column)
{
    const run_t<Class> *rs = (const run_t<Class> *)runs;
    if constexpr (Class == LR_RUNS_COVERAGE && CK == K_FLAT && OK == K_FLAT)
        if (o->flags & LR_COVERAGE_ROWS) return lr_coverage_spans(o, rs, n);
    for (i32 i = 0; i < n; i++) {
        const run_t<Class> &r = rs[i];
        i32 times = 1;
        if constexpr (Class == LR_RUNS_PLAIN) times = r.value;
        if constexpr (Class == LR_RUNS_COVERAGE) o->glyph_row = opacity_word(r.coverage);
        if constexpr (CK != K_BLEND && OK != K_BLEND) {
            if (!paint_piece<Class, CK, OK>(o, r.x, r.count, column, times)) return 0;
        } else {
            bi_breakpoint bp[BI_MAX_BREAKPOINTS];
            i32 segs = bi_interp((bi_state *)src->source, bp, r.x, r.count);
            if constexpr (CK == K_BLEND) o->end_colour = colour_bytes(bp[0].v);
            if constexpr (OK == K_BLEND) o->end_opacity = opacity_word(bp[0].v[3]);
            for (i32 s = 0; s < segs; s++) {
                if constexpr (CK == K_BLEND) {
                    o->start_colour = o->end_colour;
                    o->end_colour = colour_bytes(bp[s + 1].v);
                }
                if constexpr (OK == K_BLEND) {
                    o->start_opacity = o->end_opacity;
                    o->end_opacity = opacity_word(bp[s + 1].v[3]);
                }
                if (!paint_piece<Class, CK, OK>(o, bp[s].x, bp[s + 1].x - bp[s].x, column, times))
                    return 0;
            }
        }
    }
    return 1;
}

// Tile colour (and with it tile opacity): the reader's current row goes to the painter for the
// whole scanline, held by a reference of its own; each run starts at its tile phase, the offset
// of its first pixel into the row, which the back end reads wrapping at the row's end.
template <int Class>
static int span_tile(lr_object *o, lr_object *src, i32 n, const void *runs, i32 column)
{
    const tile_reader *rd = (const tile_reader *)src->source;
    card_buffer *row = tile_reader_row(rd);
    row->refcount++;
    o->tile_row = row;
    const run_t<Class> *rs = (const run_t<Class> *)runs;
    int ok = 1;
    for (i32 i = 0; i < n && ok; i++) {
        const run_t<Class> &r = rs[i];
        i32 times = 1;
        if constexpr (Class == LR_RUNS_PLAIN) times = r.value;
        if constexpr (Class == LR_RUNS_COVERAGE) o->glyph_row = opacity_word(r.coverage);
        o->start_colour = o->start_opacity = (u32)tile_phase(rd, r.x);
        ok = paint_piece<Class, K_TILE, K_TILE>(o, r.x, r.count, column, times);
    }
    o->tile_row = nullptr;
    card_buffer_drop(row);
    return ok;
}

// Edge-blend paints only come with plain runs; any other pairing is refused the same way.
static int span_no_kernel(lr_object *, lr_object *, i32, const void *, i32)
{
    return err_fail(ERR_LR_NO_KERNEL);
}

// 24 slots: class 0 has flat, blend and edge-blend colour rows of four opacity slots; classes
// 1-3 flat and blend colour rows of two (flat and blend opacity).
static const lr_span_list_fn kernel_table[24] = {
    span_kernel<0, K_FLAT, K_FLAT>, span_kernel<0, K_FLAT, K_BLEND>, nullptr, span_kernel<0, K_FLAT, K_EDGE>,
    span_kernel<0, K_BLEND, K_FLAT>, span_kernel<0, K_BLEND, K_BLEND>, nullptr, span_kernel<0, K_BLEND, K_EDGE>,
    span_kernel<0, K_EDGE, K_FLAT>, span_kernel<0, K_EDGE, K_BLEND>, nullptr, span_kernel<0, K_EDGE, K_EDGE>,
    span_kernel<1, K_FLAT, K_FLAT>, span_kernel<1, K_FLAT, K_BLEND>,
    span_kernel<1, K_BLEND, K_FLAT>, span_kernel<1, K_BLEND, K_BLEND>,
    span_kernel<2, K_FLAT, K_FLAT>, span_kernel<2, K_FLAT, K_BLEND>,
    span_kernel<2, K_BLEND, K_FLAT>, span_kernel<2, K_BLEND, K_BLEND>,
    span_kernel<3, K_FLAT, K_FLAT>, span_kernel<3, K_FLAT, K_BLEND>,
    span_kernel<3, K_BLEND, K_FLAT>, span_kernel<3, K_BLEND, K_BLEND>,
};

// Tile colour by coverage class: both glyph-row classes share the mask form.
static const lr_span_list_fn tile_kernels[4] = {span_tile<LR_RUNS_PLAIN>, span_tile<LR_RUNS_COVERAGE>,
                                                span_tile<LR_RUNS_BITMAP>, span_tile<LR_RUNS_ALPHA>};

// Opacity class by opacity kind + 4 x coverage class.
static const i32 opacity_class_table[16] = {0, 1, 2, 3, 5, 6, 7, 0, 9, 10, 11, 0, 12, 13, 14, 0};

// The kernel slot; -1 for a combination the table does not hold.
static i32 kernel_slot(i32 coverage_class, i32 ck, i32 ok)
{
    if (ok < 0 || ok > 3) return -1;
    if (coverage_class == LR_RUNS_PLAIN) {
        i32 row = ck == K_FLAT ? 0 : ck == K_BLEND ? 1 : ck == K_EDGE ? 2 : -1;
        return row < 0 ? -1 : row * 4 + ok;
    }
    if (ck > K_BLEND || ok > K_BLEND) return -1;
    return 12 + (coverage_class - 1) * 4 + ck * 2 + ok;
}

void lr_choose_colour_op(lr_object *o, const paint *p, i32 coverage_class)
{
    i32 ck = p->colour_kind, ok = p->opacity_kind;
    o->colour_class = ck;
    o->opacity_class = opacity_class_table[(ok & 3) + 4 * (coverage_class & 3)];
    if (ck == K_FLAT) o->start_colour = o->end_colour = colour_bytes(p->colour.c[0].v);
    if (ck == K_TILE) o->colour_tile = p->colour.tile;
    if (ok == K_FLAT) o->start_opacity = o->end_opacity = opacity_word(p->opacity.v[0]);
    if (ok == K_TILE) o->opacity_tile = p->opacity.tile;
    i32 slot = kernel_slot(coverage_class, ck, ok);
    if (ck == K_TILE) o->span_list = tile_kernels[coverage_class & 3];
    else o->span_list = slot < 0 || !kernel_table[slot] ? span_no_kernel : kernel_table[slot];
}

static void step_blend(lr_object *o)
{
    bi_next((bi_state *)o->source);
}

static void step_tile(lr_object *o)
{
    tile_reader_step((tile_reader *)o->source);
}

// The tile's column 0 and row 0 lie at the paint's origin, rounded to whole device pixels.
static int tile_setup(lr_object *o, const paint *p)
{
    const f32 *at = p->colour.pts;
    tile_reader *r = tile_reader_create(p->colour.tile, (i32)std::floor(at[0] + 0.5f), (i32)std::floor(at[1] + 0.5f),
                                        o->node->extent.first);
    if (!r) return 0;
    o->source = r;
    o->flags |= LR_OWNS_TILE_READER;
    o->step = step_tile;
    return 1;
}

int lr_colour_setup(lr_object *o, const paint *p, f32 tone_step)
{
    if (p->colour_kind == K_TILE) return tile_setup(o, p);
    const gob_extent &e = o->node->extent;
    bool colour = p->colour_kind == K_BLEND, opacity = p->opacity_kind == K_BLEND;
    if (!colour && !opacity) return 1;
    f32 os = p->opacity.v[0], oe = p->opacity.v[1];
    bi_state *b = bi_init(colour ? p->colour.c[0].v : nullptr, p->colour.c[1].v, p->colour.pts,
                          opacity ? &os : nullptr, &oe, p->opacity.pts, e.left, e.right,
                          tone_step, e.first);
    if (!b) return 0;
    o->source = b;
    o->flags |= LR_OWNS_INTERP;
    o->step = step_blend;
    return 1;
}

void lr_colour_release(lr_object *o)
{
    if (o->flags & LR_OWNS_INTERP) bi_free((bi_state *)o->source);
    if (o->flags & LR_OWNS_TILE_READER) tile_reader_release((tile_reader *)o->source);
    o->flags &= ~(u32)(LR_OWNS_INTERP | LR_OWNS_TILE_READER);
    o->source = nullptr;
}
