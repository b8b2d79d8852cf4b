// The TrueType instruction interpreter: the fetch loop, the table of instructions with their
// stack effects, and the geometry every point instruction shares (projection, moving a point
// along the freedom vector, rounding, control values).
//
// One step: fetch the opcode, spend one unit of the budget, check the stack against the pop/push
// table, run the instruction's function, then test the context's error once.  An instruction
// that needs more values than its table entry (loops, deltas, NPUSHB) checks them itself.
#include <cmath>
#include <cstring>

#include "pfvra/ttf/ttf_hint_int.h"

// Stack effect of every opcode: values popped and pushed, as the table checks them before the
// instruction runs.  Variable effects (CLEAR, MINDEX, NPUSHx, loops, deltas) are handled by the
// instruction; their entries give the fixed part.
struct ttf_op_effect {
    u8 pops;
    u8 pushes;
};

static constexpr ttf_op_effect effect_of(int op)
{
    if (op >= 0xB0 && op <= 0xB7)
        return {0, (u8)(op - 0xAF)};
    if (op >= 0xB8 && op <= 0xBF)
        return {0, (u8)(op - 0xB7)};
    if (op >= 0xC0 && op <= 0xDF)
        return {1, 0};
    if (op >= 0xE0)
        return {2, 0};
    switch (op) {
    case 0x06: case 0x07: case 0x08: case 0x09: case 0x0A: case 0x0B: return {2, 0};
    case 0x0C: case 0x0D: return {0, 2};
    case 0x0F: return {5, 0};
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17:
    case 0x1A: case 0x1C: case 0x1D: case 0x1E: case 0x1F: return {1, 0};
    case 0x20: return {1, 2};
    case 0x21: return {1, 0};
    case 0x23: return {2, 2};
    case 0x24: return {0, 1};
    case 0x25: return {1, 1};
    case 0x26: return {1, 0};
    case 0x27: return {2, 0};
    case 0x29: return {1, 0};
    case 0x2A: return {2, 0};
    case 0x2B: case 0x2C: return {1, 0};
    case 0x2E: case 0x2F: return {1, 0};
    case 0x34: case 0x35: case 0x36: case 0x37: case 0x38: return {1, 0};
    case 0x3A: case 0x3B: return {2, 0};
    case 0x3E: case 0x3F: return {2, 0};
    case 0x42: return {2, 0};
    case 0x43: return {1, 1};
    case 0x44: return {2, 0};
    case 0x45: return {1, 1};
    case 0x46: case 0x47: return {1, 1};
    case 0x48: return {2, 0};
    case 0x49: case 0x4A: return {2, 1};
    case 0x4B: case 0x4C: return {0, 1};
    case 0x4F: return {1, 0};
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: return {2, 1};
    case 0x56: case 0x57: return {1, 1};
    case 0x58: return {1, 0};
    case 0x5A: case 0x5B: return {2, 1};
    case 0x5C: return {1, 1};
    case 0x5D: case 0x5E: case 0x5F: return {1, 0};
    case 0x60: case 0x61: case 0x62: case 0x63: return {2, 1};
    case 0x64: case 0x65: case 0x66: case 0x67: return {1, 1};
    case 0x68: case 0x69: case 0x6A: case 0x6B: case 0x6C: case 0x6D: case 0x6E: case 0x6F: return {1, 1};
    case 0x70: return {2, 0};
    case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77: return {1, 0};
    case 0x78: case 0x79: return {2, 0};
    case 0x7E: case 0x7F: return {1, 0};
    case 0x81: case 0x82: return {2, 0};
    case 0x85: return {1, 0};
    case 0x86: case 0x87: return {2, 0};
    case 0x88: return {1, 1};
    case 0x89: return {1, 0};
    case 0x8A: return {3, 3};
    case 0x8B: case 0x8C: return {2, 1};
    case 0x8D: return {1, 0};
    case 0x8E: return {2, 0};
    default: return {0, 0};
    }
}

struct ttf_effect_table {
    ttf_op_effect e[256];
    constexpr ttf_effect_table() : e()
    {
        for (int i = 0; i < 256; i++)
            e[i] = effect_of(i);
    }
};
static constexpr ttf_effect_table effects;

// The font program may run only definitions and pushes at its top level.
static inline int font_program_allows(u8 op)
{
    return op == 0x2C || op == 0x89 || op == 0x40 || op == 0x41 || (op >= 0xB0 && op <= 0xBF);
}

void ttf_gs_defaults(ttf_graphics_state *gs)
{
    memset(gs, 0, sizeof *gs);
    gs->auto_flip = 1;
    gs->control_value_cut_in = 68;
    gs->delta_base = 9;
    gs->delta_shift = 3;
    gs->freedom_vector = {0x4000, 0};
    gs->projection_vector = {0x4000, 0};
    gs->zp0 = gs->zp1 = gs->zp2 = 1;
    gs->loop = 1;
    gs->minimum_distance = 64;
    gs->round_kind = 0;
    gs->round_state = 1;
}

// Sets up a context over the font's state; zones, control values and code are the caller's to
// fill in.  `gs` is copied in and copied back by the caller when it wants the result.
void ttf_exec_init(ttf_exec *x, ttf_hint_font *font, i32 kind, ttf_graphics_state *gs)
{
    ttf_hint_state *st = font->state;
    memset(x, 0, sizeof *x);
    x->font = font;
    x->st = st;
    x->kind = kind;
    x->stack = st->stack;
    x->stack_size = (i32)font->stack_size;
    x->gs = *gs;
    x->storage = st->storage;
    x->storage_count = st->storage ? font->max_storage : 0;
    x->ppem_x = st->ppem_x;
    x->ppem_y = st->ppem_y;
    x->budget = st->limits.budget;
    x->backward_jumps = st->limits.backward_jumps;
    x->loop_calls = st->limits.loop_calls;
    x->max_depth = st->limits.call_depth;
    x->frames = st->frames;
}

// Runs `code` to its end.  1 when it ran through, 0 with x->error set otherwise.
int ttf_interpret(ttf_exec *x, const u8 *code, u32 length)
{
    x->code = code;
    x->length = length;
    x->ip = 0;
    x->zp0 = zone_of(x, x->gs.zp0);
    x->zp1 = zone_of(x, x->gs.zp1);
    x->zp2 = zone_of(x, x->gs.zp2);
    while (!x->error) {
        if (x->ip >= x->length) {
            if (x->depth == 0)
                break;
            fail(x, TTF_NO_ENDF);
            break;
        }
        u8 op = x->code[x->ip];
        if (--x->budget < 0) {
            fail(x, TTF_BUDGET);
            break;
        }
        if (x->kind == TTF_FONT_PROGRAM && x->depth == 0 && !font_program_allows(op)) {
            fail(x, TTF_NOT_ALLOWED);
            break;
        }
        ttf_op_effect e = effects.e[op];
        if (x->top < e.pops) {
            fail(x, TTF_STACK_UNDERFLOW);
            break;
        }
        x->new_top = x->top - e.pops + e.pushes;
        if (x->new_top > x->stack_size) {
            fail(x, TTF_STACK_OVERFLOW);
            break;
        }
        x->opcode = op;
        x->next_ip = x->ip + 1;
#ifdef TTF_HINT_TRACE
        TTF_HINT_TRACE(x, op);
#endif
        ttf_ops.f[op](x, x->stack + x->top - e.pops);
        if (x->error)
            break;
        x->top = x->new_top;
        x->ip = x->next_ip;
    }
    x->st->last_stop = x->error;
    x->st->last_top = x->top;
    return x->error == TTF_OK;
}

// Spends budget units for work beyond one instruction (loop passes, whole-zone visits).
int ttf_spend(ttf_exec *x, i64 units)
{
    x->budget -= units;
    return x->budget >= 0 ? 1 : fail(x, TTF_BUDGET);
}

// Steps `*at` over the instruction there, with its push data.  0 when the data runs past the end.
int ttf_skip_push(ttf_exec *x, u32 *at)
{
    u32 i = *at;
    u8 op = x->code[i];
    u32 n = 1;
    if (op == 0x40 || op == 0x41) {
        if (i + 1 >= x->length)
            return fail(x, TTF_CODE_OVERRUN);
        n = 2 + (u32)x->code[i + 1] * (op == 0x40 ? 1 : 2);
    } else if (op >= 0xB0 && op <= 0xB7) {
        n = 1 + (op - 0xAF);
    } else if (op >= 0xB8 && op <= 0xBF) {
        n = 1 + 2 * (op - 0xB7);
    }
    if (i + n > x->length)
        return fail(x, TTF_CODE_OVERRUN);
    *at = i + n;
    return 1;
}

// Quotients far beyond any coordinate are held at 2^40, so that sums with them stay exact in 64
// bits; the caller wraps the result to 32 bits.
static i64 clamp40(__int128 q)
{
    const i64 lim = (i64)1 << 40;
    return q > lim ? lim : q < -lim ? -lim : (i64)q;
}

// a * b / c in 128 bits; c != 0.
i64 muldiv_round(i64 a, i64 b, i64 c)
{
    const i64 small = (i64)1 << 31;
    if (a < small && a > -small && b < small && b > -small && c > 0) {
        i64 n = a * b;
        return n >= 0 ? (n + c / 2) / c : -((-n + c / 2) / c);
    }
    __int128 n = (__int128)a * b;
    if (c < 0)
        n = -n, c = -c;
    __int128 q = n >= 0 ? (n + c / 2) / c : -((-n + c / 2) / c);
    return clamp40(q);
}

i64 muldiv_trunc(i64 a, i64 b, i64 c)
{
    return clamp40((__int128)a * b / c);
}

ttf_vec vec_sub(ttf_vec a, ttf_vec b)
{
    return {wrap32((i64)a.x - b.x), wrap32((i64)a.y - b.y)};
}

static inline i32 project_on(ttf_vec v, ttf_vec d)
{
    if (d.y == 0 && d.x == 0x4000)
        return v.x;
    if (d.x == 0 && d.y == 0x4000)
        return v.y;
    return wrap32(round_half_away((i64)v.x * d.x + (i64)v.y * d.y, 0x4000));
}

i32 ttf_project(const ttf_exec *x, ttf_vec v)
{
    return project_on(v, x->gs.projection_vector);
}

i32 ttf_dual_project(const ttf_exec *x, ttf_vec v)
{
    const ttf_vec &d = x->gs.dual_vector;
    return project_on(v, d.x || d.y ? d : x->gs.projection_vector);
}

// The exact initial position of p along the dual vector, in units of 2^-16 of 26.6 (the zone
// must keep exact positions).
i64 ttf_exact_dual(const ttf_exec *x, const ttf_zone *z, i32 p)
{
    const ttf_vec &d = x->gs.dual_vector;
    const ttf_vec v = d.x || d.y ? d : x->gs.projection_vector;
    const ttf_exact &e = z->exact[p];
    if (v.y == 0 && v.x == 0x4000)
        return e.x;
    if (v.x == 0 && v.y == 0x4000)
        return e.y;
    __int128 s = (__int128)e.x * v.x + (__int128)e.y * v.y;
    return (i64)(s >= 0 ? (s + 0x2000) / 0x4000 : -((-s + 0x2000) / 0x4000));
}

// The initial distance from point b (zone zb) to point a (zone za) along the dual vector: from
// the exact positions when both zones keep them, else from the 26.6 initial positions.
i32 ttf_initial_distance(const ttf_exec *x, const ttf_zone *za, i32 a, const ttf_zone *zb, i32 b)
{
    if (za->exact && zb->exact)
        return wrap32(round_half_away(ttf_exact_dual(x, za, a) - ttf_exact_dual(x, zb, b), 65536));
    return ttf_dual_project(x, vec_sub(za->org[a], zb->org[b]));
}

// Moves point p of zone z along the freedom vector by a displacement given along the projection
// vector in units of 2^-14 of 26.6 (so that the displacement from an exact projection keeps its
// fraction):
// - both vectors the same axis: that coordinate changes by the displacement;
// - freedom vector equal to the projection vector: each coordinate changes by its share of the
//   displacement, rounded half away from zero;
// - otherwise the displacement is divided by f.p (2.14, truncated); below 1/32 the point stays.
static void move_scaled(ttf_exec *x, ttf_zone *z, i32 p, i64 disp)
{
    const ttf_vec f = x->gs.freedom_vector;
    const ttf_vec pv = x->gs.projection_vector;
    ttf_vec &c = z->cur[p];
    u16 &fl = z->flags[p];
    if (f.x == 0x4000 && f.y == 0 && pv.x == 0x4000 && pv.y == 0) {
        c.x = wrap32(c.x + round_half_away(disp, 0x4000));
        fl |= TTF_POINT_TOUCHED_X;
        return;
    }
    if (f.x == 0 && f.y == 0x4000 && pv.x == 0 && pv.y == 0x4000) {
        c.y = wrap32(c.y + round_half_away(disp, 0x4000));
        fl |= TTF_POINT_TOUCHED_Y;
        return;
    }
    i64 dx, dy;
    if (f.x == pv.x && f.y == pv.y) {
        dx = round_half_away(disp * f.x, (i64)1 << 28);
        dy = round_half_away(disp * f.y, (i64)1 << 28);
    } else {
        i64 dot = ((i64)f.x * pv.x + (i64)f.y * pv.y) / 0x4000;
        if (dot > -512 && dot < 512)
            return;
        dx = disp * f.x / (dot * 0x4000);
        dy = disp * f.y / (dot * 0x4000);
    }
    if (f.x) {
        c.x = wrap32(c.x + dx);
        fl |= TTF_POINT_TOUCHED_X;
    }
    if (f.y) {
        c.y = wrap32(c.y + dy);
        fl |= TTF_POINT_TOUCHED_Y;
    }
}

// Moves point p so that its current projection becomes `target`.
void ttf_move_to(ttf_exec *x, ttf_zone *z, i32 p, i32 target)
{
    const ttf_vec pv = x->gs.projection_vector;
    const ttf_vec c = z->cur[p];
    i64 exact = (i64)c.x * pv.x + (i64)c.y * pv.y;
    move_scaled(x, z, p, (i64)target * 0x4000 - exact);
}

// Moves point p by `distance` measured along the projection vector.
void ttf_move_by(ttf_exec *x, ttf_zone *z, i32 p, i32 distance)
{
    move_scaled(x, z, p, (i64)distance * 0x4000);
}

// Engine compensation by distance kind: 1 shortens |v|, 2 lengthens it, 0 and 3 leave it.
i32 ttf_compensate(i32 v, i32 compensation, int kind)
{
    if (kind != 1 && kind != 2)
        return v;
    i64 a = v < 0 ? -(i64)v : v;
    a += kind == 1 ? -(i64)compensation : compensation;
    if (a < 0)
        a = 0;
    return wrap32(v < 0 ? -a : a);
}

// SROUND/S45ROUND byte: period (mask + 1), phase and threshold.
static i64 super_round(i64 a, u8 b)
{
    int pbits = b >> 6;
    static const i64 masks[4] = {31, 63, 127, 127};
    i64 mask = masks[pbits];
    i64 phase = ((b >> 4) & 3) * 16;
    int t = b & 15;
    i64 threshold = t == 0 ? (pbits == 3 ? 255 : mask) : (i64)(t - 4) * (4 << pbits);
    i64 r = ((a + threshold - phase) & ~mask) + phase;
    return r < 0 ? phase : r;
}

// Rounds a 26.6 value by the round state: the rule applies to |v| and the sign comes back.
i32 ttf_round(const ttf_exec *x, i32 v)
{
    i64 a = v < 0 ? -(i64)v : v;
    i64 r = a;
    const ttf_graphics_state &g = x->gs;
    if (g.round_kind == 0) {
        switch (g.round_state) {
        case 0: r = (a & ~(i64)63) + 32; break;
        case 1: r = (a + 32) & ~(i64)63; break;
        case 2: r = (a + 16) & ~(i64)31; break;
        case 3: r = a & ~(i64)63; break;
        case 4: r = (a + 63) & ~(i64)63; break;
        default: break;
        }
    } else if (g.round_kind == 1) {
        r = super_round(a, g.round_state);
    } else {
        // In the 45-degree grid: scale by sqrt 2, round there, scale back by sqrt 2 / 2.
        const i64 sqrt2 = 1518500250;       // sqrt 2 * 2^30
        const i64 half_sqrt2 = 759250125;   // sqrt 2 / 2 * 2^30
        i64 s = super_round(round_half_away(a * sqrt2, (i64)1 << 30), g.round_state);
        r = round_half_away(s * half_sqrt2, (i64)1 << 30);
    }
    return wrap32(v < 0 ? -r : r);
}

// Pixels per em along the projection vector, before the cut to 16 bits.
i64 ttf_ppem_exact(const ttf_exec *x)
{
    const ttf_vec pv = x->gs.projection_vector;
    if (pv.y == 0)
        return x->ppem_x;
    if (pv.x == 0)
        return x->ppem_y;
    double ex = (double)x->ppem_x * pv.x / 16384.0;
    double ey = (double)x->ppem_y * pv.y / 16384.0;
    return (i64)std::floor(std::sqrt(ex * ex + ey * ey) + 0.5);
}

i32 ttf_ppem(const ttf_exec *x)
{
    return (i32)(ttf_ppem_exact(x) & 0xFFFF);
}

// Sets control value `index`; in a glyph program its earlier state goes to the undo list first.
void ttf_cvt_write(ttf_exec *x, u32 index, i32 value)
{
    ttf_cvt &c = x->cvt[index];
    if (x->cvt_undo && !c.saved) {
        x->cvt_undo[x->cvt_undone++] = {index, c.value, c.valid};
        c.saved = 1;
    }
    c.value = value;
    c.valid = 1;
}

// Reads control value `index`, scaling it from font units on first use: round(ppem * FUnits * 64
// / units per em), halves away from zero, at the pixels per em along the projection vector.
i32 ttf_cvt_read(ttf_exec *x, i64 index, int *ok)
{
    if (index < 0 || index >= x->cvt_count) {
        *ok = fail(x, TTF_BAD_CVT);
        return 0;
    }
    *ok = 1;
    const ttf_cvt &c = x->cvt[index];
    if (c.valid)
        return c.value;
    const ttf_hint_font *f = x->font;
    i32 v = wrap32(round_half_away(ttf_ppem_exact(x) * f->cvt[index] * 64, f->units_per_em));
    ttf_cvt_write(x, (u32)index, v);
    return v;
}
