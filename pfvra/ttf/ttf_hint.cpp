// The hinting interpreter's calls from the glyph loader: set-up with the font program, the
// control value program at each new matrix, and the glyph programs on copies of its results.
//
// Lifetimes: everything here belongs to the font's hinting state.  The control value program's
// results (scaled control values, twilight zone, graphics state, its definitions) persist until
// the matrix changes; a glyph program works on copies and leaves nothing behind but the scan
// settings.  All buffers are sized from "maxp" at set-up, so hinting a glyph allocates nothing
// unless a point list is larger than the font said any would be.
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ttf/ttf_hint_int.h"

static void free_defs(ttf_def *defs, i32 n)
{
    for (i32 i = 0; defs && i < n; i++) {
        if (defs[i].cur != defs[i].font)
            lib_free(defs[i].cur);
        lib_free(defs[i].font);
    }
    lib_free(defs);
}

static void free_zone(ttf_zone *z)
{
    lib_free(z->cur);
    lib_free(z->org);
    lib_free(z->flags);
    memset(z, 0, sizeof *z);
}

void ttf_hint_free(ttf_hint_font *font)
{
    ttf_hint_state *st = font->state;
    if (!st)
        return;
    lib_free(st->stack);
    lib_free(st->storage);
    free_defs(st->functions, font->max_function_defs);
    free_defs(st->instructions, font->max_instruction_defs);
    lib_free(st->cvt);
    lib_free(st->cvt_undo);
    free_zone(&st->twilight);
    free_zone(&st->glyph_twilight);
    lib_free(st->gcur);
    lib_free(st->gorg);
    lib_free(st->gflags);
    lib_free(st->gexact);
    lib_free(st->frames);
    lib_free(st);
    font->state = nullptr;
}

static int alloc_zone(ttf_zone *z, i32 n)
{
    z->count = n;
    if (n == 0)
        return 1;
    z->cur = (ttf_vec *)lib_calloc((u32)n, sizeof(ttf_vec));
    z->org = (ttf_vec *)lib_calloc((u32)n, sizeof(ttf_vec));
    z->flags = (u16 *)lib_calloc((u32)n, sizeof(u16));
    return z->cur && z->org && z->flags;
}

// Grows the glyph zone buffers to `n` points.
static int glyph_room(ttf_hint_state *st, i32 n)
{
    if (n <= st->gcapacity)
        return 1;
    ttf_vec *c = (ttf_vec *)lib_realloc(st->gcur, (u32)n * sizeof(ttf_vec));
    if (c)
        st->gcur = c;
    ttf_vec *o = (ttf_vec *)lib_realloc(st->gorg, (u32)n * sizeof(ttf_vec));
    if (o)
        st->gorg = o;
    u16 *f = (u16 *)lib_realloc(st->gflags, (u32)n * sizeof(u16));
    if (f)
        st->gflags = f;
    ttf_exact *e = (ttf_exact *)lib_realloc(st->gexact, (u32)n * sizeof(ttf_exact));
    if (e)
        st->gexact = e;
    if (!c || !o || !f || !e)
        return 0;
    st->gcapacity = n;
    return 1;
}

static int alloc_state(ttf_hint_font *font)
{
    ttf_hint_state *st = (ttf_hint_state *)lib_calloc(1, sizeof *st);
    if (!st)
        return 0;
    font->state = st;
    st->limits = {TTF_DEFAULT_BUDGET, TTF_DEFAULT_BACKWARD_JUMPS, TTF_DEFAULT_LOOP_CALLS, TTF_DEFAULT_CALL_DEPTH};
    st->stack = (i32 *)lib_calloc(font->stack_size + 2, sizeof(i32));
    st->frames = (ttf_frame *)lib_calloc((u32)st->limits.call_depth, sizeof(ttf_frame));
    if (!st->stack || !st->frames)
        return 0;
    if (font->max_storage && !(st->storage = (i32 *)lib_calloc(font->max_storage, sizeof(i32))))
        return 0;
    if (font->max_function_defs &&
        !(st->functions = (ttf_def *)lib_calloc(font->max_function_defs, sizeof(ttf_def))))
        return 0;
    if (font->max_instruction_defs &&
        !(st->instructions = (ttf_def *)lib_calloc(font->max_instruction_defs, sizeof(ttf_def))))
        return 0;
    if (font->cvt_count) {
        st->cvt = (ttf_cvt *)lib_calloc(font->cvt_count, sizeof(ttf_cvt));
        st->cvt_undo = (ttf_cvt_undo *)lib_calloc(font->cvt_count, sizeof(ttf_cvt_undo));
        if (!st->cvt || !st->cvt_undo)
            return 0;
    }
    if (!alloc_zone(&st->twilight, font->max_twilight_points) ||
        !alloc_zone(&st->glyph_twilight, font->max_twilight_points))
        return 0;
    i32 most = font->max_composite_points > font->max_points ? font->max_composite_points : font->max_points;
    return glyph_room(st, most + 2);
}

// A context for a program of `kind` over the font's state, with an empty glyph zone.
static void exec_setup(ttf_exec *x, ttf_hint_font *font, i32 kind, ttf_graphics_state *gs, const f32 *request)
{
    ttf_exec_init(x, font, kind, gs);
    x->zones[0] = font->state->twilight;
    x->zones[1] = {nullptr, nullptr, nullptr, 0, nullptr};
    x->cvt = font->state->cvt;
    x->cvt_count = font->state->cvt ? font->cvt_count : 0;
    if (request) {
        x->resolution = request[1];
        double c = std::floor((double)request[2] * 64 + 0.5);
        x->compensation = c > 1e6 ? 1000000 : c < -1e6 ? -1000000 : (i32)c;
    }
}

int ttf_hint_setup(ttf_hint_font *font)
{
    font->state = nullptr;
    if (!alloc_state(font)) {
        ttf_hint_free(font);
        return err_no_memory(), 0;
    }
    if (font->fpgm_length == 0)
        return 1;
    ttf_graphics_state gs;
    ttf_gs_defaults(&gs);
    ttf_exec x;
    exec_setup(&x, font, TTF_FONT_PROGRAM, &gs, nullptr);
    if (!ttf_interpret(&x, font->fpgm, font->fpgm_length)) {
        ttf_hint_free(font);
        return 0;
    }
    return 1;
}

int ttf_interp_set_limits(ttf_hint_font *font, const ttf_limits *limits)
{
    ttf_hint_state *st = font->state;
    if (!st)
        return 1;
    ttf_frame *f = (ttf_frame *)lib_realloc(st->frames, (u32)limits->call_depth * sizeof(ttf_frame));
    if (!f)
        return err_no_memory(), 0;
    st->frames = f;
    st->limits = *limits;
    return 1;
}

// The definitions made by the last control value program go; the font program's come back.
static void restore_defs(ttf_def *defs, i32 n)
{
    for (i32 i = 0; i < n; i++) {
        ttf_def &d = defs[i];
        if (d.cur == d.font)
            continue;
        lib_free(d.cur);
        d.cur = d.font;
        d.cur_length = d.font_length;
        if (!d.font)
            d.opcode = 0;
    }
}

static u16 ppem_of(f64 v)
{
    f64 r = std::floor(std::fabs(v) + 0.5);
    return r > 65535 ? 65535 : (u16)r;
}

// Runs the control value program at matrix `m` (cached first; zeroed again on failure).
int ttf_run_prep(ttf_hint_font *font, const f64 m[4], const f32 request[3])
{
    ttf_hint_state *st = font->state;
    memcpy(st->matrix, m, sizeof st->matrix);
    for (u32 i = 0; st->cvt && i < font->cvt_count; i++)
        st->cvt[i].valid = 0;
    ttf_zone &tw = st->twilight;
    if (tw.count) {
        memset(tw.cur, 0, (size_t)tw.count * sizeof(ttf_vec));
        memset(tw.org, 0, (size_t)tw.count * sizeof(ttf_vec));
        memset(tw.flags, 0, (size_t)tw.count * sizeof(u16));
    }
    if (st->storage)
        memset(st->storage, 0, font->max_storage * sizeof(i32));
    st->ppem_x = ppem_of(m[0] + m[2]);
    st->ppem_y = ppem_of(m[3] + m[1]);
    ttf_gs_defaults(&st->defaults);
    if (st->functions_replaced) {
        restore_defs(st->functions, font->max_function_defs);
        restore_defs(st->instructions, font->max_instruction_defs);
        st->functions_replaced = 0;
    }
    ttf_exec x;
    exec_setup(&x, font, TTF_CVT_PROGRAM, &st->defaults, request);
    int ok = ttf_interpret(&x, font->prep, font->prep_length);
    st->defaults = x.gs;
    if (!ok)
        memset(st->matrix, 0, sizeof st->matrix);
    return ok;
}

// Copies the persistent twilight zone (its current positions) into the glyph program's zone, as
// its current and its initial positions.
static void copy_twilight(ttf_hint_state *st)
{
    const ttf_zone &t = st->twilight;
    ttf_zone &g = st->glyph_twilight;
    if (!t.count)
        return;
    memcpy(g.cur, t.cur, (size_t)t.count * sizeof(ttf_vec));
    memcpy(g.org, t.cur, (size_t)t.count * sizeof(ttf_vec));
    memcpy(g.flags, t.flags, (size_t)t.count * sizeof(u16));
}

// v pixels as 26.6 with 16 more fraction bits, rounded to the nearest unit (at 2^-22 pixel the
// rule for halves does not matter), held inside what 32-bit 26.6 coordinates can reach.
static inline i64 to_exact(f64 v)
{
    const f64 lim = 2147483647.0 * 65536.0;
    f64 r = v * (64.0 * 65536.0);
    if (!(std::fabs(r) < lim))
        return r > 0 ? (i64)lim : r < 0 ? -(i64)lim : 0;   // also NaN
    return (i64)(r + (r < 0 ? -0.5 : 0.5));
}

int ttf_hint_glyph(ttf_hint_font *font, ttf_point_list *list, i32 first, const f64 m[4], const u8 *code,
                   u32 length, const f32 request[3])
{
    ttf_hint_state *st = font->state;
    if (!st || first < 0 || first > list->count || list->count + 2 > list->capacity)
        return 0;
    st->scan_type = 0;
    st->scan_control = 0;
    if (memcmp(st->matrix, m, sizeof st->matrix) != 0 && !ttf_run_prep(font, m, request))
        return 0;
    ttf_point *pts = list->points;
    i32 phantom = list->count;
    i32 n = phantom + 2 - first;
    if (!glyph_room(st, n))
        return err_no_memory(), 0;
    for (i32 i = 0; i < n; i++) {
        const ttf_point &p = pts[first + i];
        ttf_exact e = {to_exact(p.x), to_exact(p.y)};
        st->gexact[i] = e;
        const ttf_vec v = {(i32)round_half_away(e.x, 65536), (i32)round_half_away(e.y, 65536)};
        st->gorg[i] = v;
        st->gcur[i] = v;
        st->gflags[i] = p.flags;
    }
    // The phantom points start on whole pixels, but keep their scaled initial positions, so that
    // a program can fit the outline between the side bearings by interpolating between them.
    for (i32 i = n - 2; i < n; i++)
        st->gcur[i].x = wrap32(((i64)st->gorg[i].x + 32) & ~(i64)63);
    i32 ic = st->defaults.instruct_control;
    if (ic & 1)
        return 1;
    ttf_graphics_state gs = st->defaults;
    if (ic & 2)
        ttf_gs_defaults(&gs);
    gs.freedom_vector = gs.projection_vector = {0x4000, 0};
    gs.dual_vector = {0, 0};
    gs.zp0 = gs.zp1 = gs.zp2 = 1;
    gs.rp0 = gs.rp1 = gs.rp2 = 0;
    gs.auto_flip = 1;
    gs.round_kind = 0;
    gs.round_state = 1;
    gs.loop = 1;
    copy_twilight(st);
    ttf_exec x;
    exec_setup(&x, font, TTF_GLYPH_PROGRAM, &gs, request);
    x.zones[0] = st->glyph_twilight;
    x.zones[1] = {st->gcur, st->gorg, st->gflags, n, st->gexact};
    x.cvt_undo = st->cvt_undo;
    int ok = ttf_interpret(&x, code, length);
    // The glyph program's control value changes go; the control value program's stay.
    for (u32 i = x.cvt_undone; i-- > 0;) {
        const ttf_cvt_undo &u = st->cvt_undo[i];
        st->cvt[u.index] = {u.value, u.valid, 0};
    }
    pts[phantom + 1].x = std::floor(pts[phantom + 1].x + 0.5078125);
    st->scan_type = x.gs.scan_type;
    st->scan_control = x.gs.scan_control;
    if (!ok)
        return 1;
    for (i32 i = 0; i < n - 2; i++) {
        ttf_point &p = pts[first + i];
        p.x = st->gcur[i].x / 64.0;
        p.y = st->gcur[i].y / 64.0;
        p.flags = st->gflags[i];
    }
    return 1;
}

// The rendering mode from the last glyph program's scan settings: 1 to 4 for dropout control
// with scan type 0, 1, 4, 5; 6 without dropout control.
int ttf_scan_mode(const ttf_hint_font *font)
{
    const ttf_hint_state *st = font->state;
    if (!st)
        return 6;
    i32 s = st->scan_control, t = st->scan_type;
    i32 h = s & 0xFF;
    i32 size = st->ppem_x < st->ppem_y ? st->ppem_x : st->ppem_y;
    if (s == 0 || t == 2 || t == 3 || t == 6 || t == 7)
        return 6;
    bool square = st->ppem_x == st->ppem_y;
    if (((s & 0x2000) && square) || (s & 0x1000) || ((s & 0x0800) && h != 255 && h < size))
        return 6;
    bool on = ((s & 0x0400) && !square) || ((s & 0x0100) && (h == 255 || h >= size));
    if (!on)
        return 6;
    switch (t) {
    case 0: return 1;
    case 1: return 2;
    case 4: return 3;
    case 5: return 4;
    default: return 6;
    }
}
