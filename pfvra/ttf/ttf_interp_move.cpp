// Instructions that measure and move points: the direct and indirect moves, alignment, shifts,
// interpolation, intersection, flips and deltas.
//
// A point moves along the freedom vector until its projection reaches a target (ttf_move_to) or
// by a distance along the projection vector (ttf_move_by); both mark it touched along every axis
// the freedom vector has a component on.  Every point number is checked against its zone when
// the instruction uses it; reference points are checked at use too.
#include <cstdint>
#include <cstring>
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ttf/ttf_hint_int.h"

static inline i32 cur_proj(ttf_exec *x, ttf_zone *z, i32 p) { return ttf_project(x, z->cur[p]); }

// Pops the next loop operand (below the instruction's own values).
static inline int pop_loop(ttf_exec *x, i32 *v)
{
    if (x->new_top <= 0)
        return fail(x, TTF_STACK_UNDERFLOW);
    *v = x->stack[--x->new_top];
    return 1;
}

// Runs `each` once per pass of the loop counter, then resets the counter to 1.
template <class F>
static void loop_points(ttf_exec *x, F each)
{
    i32 n = x->gs.loop;
    x->gs.loop = 1;
    if (!ttf_spend(x, n))
        return;
    for (i32 i = 0; i < n && !x->error; i++) {
        i32 p;
        if (pop_loop(x, &p))
            each(p);
    }
}

// MDAP 2E-2F: point -> (rounded (2F): moved to its rounded projection; else only touched;
// rp0 = rp1 = point)
void ins_mdap(ttf_exec *x, i32 *a)
{
    i32 p = a[0];
    ttf_zone *z = x->zp0;
    if (!point_ok(x, z, p))
        return;
    if (x->opcode & 1)
        ttf_move_to(x, z, p, ttf_round(x, cur_proj(x, z, p)));
    else
        ttf_move_by(x, z, p, 0);
    x->gs.rp0 = x->gs.rp1 = (u16)p;
}

// MIAP 3E-3F: point index -> (moved to the control value; in the twilight zone its initial
// position is set there first; rounded (3F): the initial projection replaces the control value
// when they differ by more than the cut-in (glyph zone), then rounds; rp0 = rp1 = point)
void ins_miap(ttf_exec *x, i32 *a)
{
    i32 p = a[0];
    ttf_zone *z = x->zp0;
    int ok;
    i32 c = ttf_cvt_read(x, a[1], &ok);
    if (!ok || !point_ok(x, z, p))
        return;
    if (x->gs.zp0 == 0) {
        const ttf_vec f = x->gs.freedom_vector;
        z->org[p] = {wrap32(round_half_away((i64)c * f.x, 0x4000)), wrap32(round_half_away((i64)c * f.y, 0x4000))};
    }
    if (x->opcode & 1) {
        if (x->gs.zp0 != 0) {
            i32 o = ttf_project(x, z->org[p]);
            i64 diff = (i64)c - o;
            if ((diff < 0 ? -diff : diff) > x->gs.control_value_cut_in)
                c = o;
        }
        c = ttf_round(x, c);
    }
    ttf_move_to(x, z, p, c);
    x->gs.rp0 = x->gs.rp1 = (u16)p;
}

// The distance of a relative move (MDRP, MIRP) after its single width, compensation, rounding and
// minimum distance steps; `d0` is the measured initial distance whose sign the minimum keeps.
static i32 relative_distance(ttf_exec *x, i32 d, i32 d0)
{
    const ttf_graphics_state &g = x->gs;
    i64 ad = d < 0 ? -(i64)d : d;
    if (ad < g.single_width_cut_in)
        d = d < 0 ? -g.single_width_value : g.single_width_value;
    if (x->opcode & 4)
        d = ttf_round(x, ttf_compensate(d, x->compensation, x->opcode & 3));
    if (x->opcode & 8) {
        ad = d < 0 ? -(i64)d : d;
        if (ad < g.minimum_distance)
            d = d0 < 0 ? -g.minimum_distance : g.minimum_distance;
    }
    return d;
}

// Moves point p (zp1) to rp0's current projection + d and sets the reference points: rp1 = rp0,
// rp2 = p, and rp0 = p when `set_rp0`.
static void place_from_rp0(ttf_exec *x, i32 p, i32 d, bool set_rp0)
{
    i32 target = wrap32((i64)cur_proj(x, x->zp0, x->gs.rp0) + d);
    ttf_move_to(x, x->zp1, p, target);
    x->gs.rp1 = x->gs.rp0;
    x->gs.rp2 = (u16)p;
    if (set_rp0)
        x->gs.rp0 = (u16)p;
}

// MDRP C0-DF: point -> (keeps the initial distance from rp0: bit 4 sets rp0, bit 3 keeps the
// minimum distance, bit 2 rounds, bits 0-1 the distance kind)
void ins_mdrp(ttf_exec *x, i32 *a)
{
    i32 p = a[0];
    if (!point_ok(x, x->zp1, p) || !point_ok(x, x->zp0, x->gs.rp0))
        return;
    i32 d = ttf_initial_distance(x, x->zp1, p, x->zp0, x->gs.rp0);
    place_from_rp0(x, p, relative_distance(x, d, d), x->opcode & 16);
}

// MIRP E0-FF: point index -> (places the point the control value away from rp0; with bit 2 the
// measured distance wins when it differs by more than the cut-in, then rounds; bits as MDRP)
void ins_mirp(ttf_exec *x, i32 *a)
{
    i32 p = a[0];
    int ok;
    i32 c = ttf_cvt_read(x, a[1], &ok);
    if (!ok || !point_ok(x, x->zp1, p) || !point_ok(x, x->zp0, x->gs.rp0))
        return;
    i32 d = ttf_dual_project(x, vec_sub(x->zp1->org[p], x->zp0->org[x->gs.rp0]));
    if (x->gs.auto_flip && (c < 0) != (d < 0))
        c = wrap32(-(i64)c);
    i32 v = c;
    if (x->opcode & 4) {
        i64 diff = (i64)c - d;
        if ((diff < 0 ? -diff : diff) > x->gs.control_value_cut_in)
            v = d;
    }
    place_from_rp0(x, p, relative_distance(x, v, d), x->opcode & 16);
}

// MSIRP 3A-3B: point distance -> (moved to rp0's projection + distance; rp1 = rp0, rp2 = point,
// 3B also rp0 = point)
void ins_msirp(ttf_exec *x, i32 *a)
{
    i32 p = a[0];
    if (!point_ok(x, x->zp1, p) || !point_ok(x, x->zp0, x->gs.rp0))
        return;
    place_from_rp0(x, p, a[1], x->opcode & 1);
}

// ALIGNRP 3C: point... (loop) -> (each moved to rp0's projection)
void ins_alignrp(ttf_exec *x, i32 *a)
{
    if (!point_ok(x, x->zp0, x->gs.rp0))
        return;
    i32 target = cur_proj(x, x->zp0, x->gs.rp0);
    loop_points(x, [&](i32 p) {
        if (point_ok(x, x->zp1, p))
            ttf_move_to(x, x->zp1, p, target);
    });
}

// ALIGNPTS 27: p1 p2 -> (both moved to the middle of their projections, halves away from zero)
void ins_alignpts(ttf_exec *x, i32 *a)
{
    i32 p1 = a[0], p2 = a[1];
    if (!point_ok(x, x->zp1, p1) || !point_ok(x, x->zp0, p2))
        return;
    i64 s = (i64)cur_proj(x, x->zp1, p1) + cur_proj(x, x->zp0, p2);
    i32 mid = wrap32((s + (s < 0 ? -1 : 1)) / 2);
    ttf_move_to(x, x->zp1, p1, mid);
    ttf_move_to(x, x->zp0, p2, mid);
}

// The reference point of a shift (SHP, SHC, SHZ): rp2 in zp1, or rp1 in zp0 for the odd opcode;
// its displacement is the projection of (current - initial).
static int shift_reference(ttf_exec *x, ttf_zone **z, i32 *ref, i32 *d)
{
    *z = x->opcode & 1 ? x->zp0 : x->zp1;
    *ref = x->opcode & 1 ? x->gs.rp1 : x->gs.rp2;
    if (!point_ok(x, *z, *ref))
        return 0;
    *d = ttf_project(x, vec_sub((*z)->cur[*ref], (*z)->org[*ref]));
    return 1;
}

// SHP 32-33: point... (loop) -> (each shifted by the reference point's displacement)
void ins_shp(ttf_exec *x, i32 *a)
{
    ttf_zone *rz;
    i32 ref, d;
    if (!shift_reference(x, &rz, &ref, &d))
        return;
    loop_points(x, [&](i32 p) {
        if (point_ok(x, x->zp2, p))
            ttf_move_by(x, x->zp2, p, d);
    });
}

// SHC 34-35: contour -> (every point of the contour (zp2) but the reference shifted by its
// displacement; contours are counted by their end flags)
void ins_shc(ttf_exec *x, i32 *a)
{
    ttf_zone *rz;
    i32 ref, d;
    if (!shift_reference(x, &rz, &ref, &d))
        return;
    ttf_zone *z = x->zp2;
    i32 c = a[0], start = 0, end = -1;
    for (i32 i = 0, seen = 0; i < z->count && end < 0; i++)
        if (z->flags[i] & TTF_POINT_CONTOUR_END) {
            if (seen++ == c)
                end = i;
            else
                start = i + 1;
        }
    if (c < 0 || end < 0)
        return (void)fail(x, TTF_BAD_POINT);
    if (!ttf_spend(x, (end - start + 1) / 8))
        return;
    for (i32 i = start; i <= end; i++)
        if (i != ref || z != rz)
            ttf_move_by(x, z, i, d);
}

// SHZ 36-37: zone -> (every point of the zone (0 twilight, else glyph) but the reference shifted
// by its displacement)
void ins_shz(ttf_exec *x, i32 *a)
{
    ttf_zone *rz;
    i32 ref, d;
    if (!shift_reference(x, &rz, &ref, &d))
        return;
    ttf_zone *z = zone_of(x, a[0]);
    if (!ttf_spend(x, z->count / 8))
        return;
    for (i32 i = 0; i < z->count; i++)
        if (i != ref || z != rz)
            ttf_move_by(x, z, i, d);
}

// SHPIX 38: point... (loop) distance -> (each moved by the distance along the freedom vector)
void ins_shpix(ttf_exec *x, i32 *a)
{
    i32 d = a[0];
    const ttf_vec f = x->gs.freedom_vector;
    i32 dx = f.y == 0 ? (f.x > 0 ? d : wrap32(-(i64)d)) : f.x == 0 ? 0 : wrap32(round_half_away((i64)d * f.x, 0x4000));
    i32 dy = f.x == 0 ? (f.y > 0 ? d : wrap32(-(i64)d)) : f.y == 0 ? 0 : wrap32(round_half_away((i64)d * f.y, 0x4000));
    loop_points(x, [&](i32 p) {
        if (!point_ok(x, x->zp2, p))
            return;
        ttf_vec &c = x->zp2->cur[p];
        if (f.x) {
            c.x = wrap32((i64)c.x + dx);
            x->zp2->flags[p] |= TTF_POINT_TOUCHED_X;
        }
        if (f.y) {
            c.y = wrap32((i64)c.y + dy);
            x->zp2->flags[p] |= TTF_POINT_TOUCHED_Y;
        }
    });
}

// IP 39: point... (loop) -> (each keeps its initial relative place between rp1 (zp0) and
// rp2 (zp1); outside them it is extrapolated; nothing moves when rp1 and rp2 share their
// initial projection)
void ins_ip(ttf_exec *x, i32 *a)
{
    i32 r1 = x->gs.rp1, r2 = x->gs.rp2;
    if (!point_ok(x, x->zp0, r1) || !point_ok(x, x->zp1, r2))
        return;
    bool exact = x->zp0->exact && x->zp1->exact && x->zp2->exact;
    auto initial = [&](ttf_zone *z, i32 p) -> i64 {
        return exact ? ttf_exact_dual(x, z, p) : ttf_dual_project(x, z->org[p]);
    };
    i64 o1 = initial(x->zp0, r1);
    i64 o2 = initial(x->zp1, r2);
    i64 c1 = cur_proj(x, x->zp0, r1);
    i64 c2 = cur_proj(x, x->zp1, r2);
    loop_points(x, [&](i32 p) {
        if (!point_ok(x, x->zp2, p) || o1 == o2)
            return;
        i64 o = initial(x->zp2, p);
        i64 lo = o1 < o2 ? o1 : o2, hi = o1 < o2 ? o2 : o1;
        i64 t;
        if (o == o1)
            t = c1;
        else if (o == o2)
            t = c2;
        else if (o > lo && o < hi)
            t = c1 + muldiv_round(o - o1, c2 - c1, o2 - o1);
        else
            t = c1 + muldiv_trunc(o - o1, c2 - c1, o2 - o1);
        ttf_move_to(x, x->zp2, p, wrap32(t));
    });
}

// One axis of a zone as plain arrays: coordinate k of point i is at [2 * i].
struct iup_axis {
    i32 *cur;
    const i32 *org;
    const i64 *exact;
};

// The ratio of the current to the exact initial distance between the touched points, in 32.32
// (e2 > e1 whenever a point lies between them, since o1 < o2 then).  It is found at the first
// point between them, as ranges often hold none: a division saved.  A ratio that fits 64 bits
// (every one below 2^30 of current distance) multiplies in one 64 x 64 -> 128 bit step per
// point; the product is the same as in full width.
struct iup_ratio {
    __int128 wide;
    i64 narrow;
    int state;   // 0 not found yet, 1 narrow, 2 wide
};

static void find_ratio(iup_ratio &r, i64 c1, i64 c2, i64 e1, i64 e2)
{
    r.wide = 0;
    if (e2 > e1) {
        const i64 small = (i64)1 << 30;
        if (c2 - c1 < small && c2 - c1 > -small)
            r.wide = (i64)((u64)(c2 - c1) << 32) / (e2 - e1);
        else
            r.wide = ((__int128)(c2 - c1) << 32) / (e2 - e1);
    }
    r.state = r.wide <= INT64_MAX && r.wide >= INT64_MIN ? 1 : 2;
    r.narrow = (i64)r.wide;
}

// Interpolates the untouched points from `from` to `to` (cyclic order inside one contour,
// bounds included) between the touched points r1 (before) and r2 (after): a point whose initial
// coordinate lies outside theirs shifts with the nearer one, a point between them keeps its
// proportion of their exact initial distance (to 2^-32, rounded to the nearest 1/64).
static void iup_range(const iup_axis &a, i32 start, i32 end, i32 from, i32 to, i32 r1, i32 r2)
{
    if (a.exact[2 * r1] > a.exact[2 * r2]) {
        i32 t = r1;
        r1 = r2, r2 = t;
    }
    i64 o1 = a.org[2 * r1], o2 = a.org[2 * r2], e1 = a.exact[2 * r1], e2 = a.exact[2 * r2];
    i64 c1 = a.cur[2 * r1], c2 = a.cur[2 * r2];
    i64 d1 = c1 - o1, d2 = c2 - o2;
    iup_ratio ratio{0, 0, 0};
    for (i32 i = from;; i = i == end ? start : i + 1) {
        i64 o = a.org[2 * i];
        if (o <= o1) {
            a.cur[2 * i] = wrap32(o + d1);
        } else if (o >= o2) {
            a.cur[2 * i] = wrap32(o + d2);
        } else {
            if (!ratio.state)
                find_ratio(ratio, c1, c2, e1, e2);
            i64 e = a.exact[2 * i] - e1;
            __int128 p = ratio.state == 1 ? (__int128)e * ratio.narrow : (__int128)e * ratio.wide;
            a.cur[2 * i] = wrap32(c1 + (i64)((p + ((i64)1 << 31)) >> 32));
        }
        if (i == to)
            break;
    }
}

// Interpolates one contour [start, end] whose touched points are `at` (k of them, in order): the
// points between each pair of touched points follow them; with a single touched point the whole
// contour moves with it.
static void iup_contour(const iup_axis &a, const i32 *at, i32 k, i32 start, i32 end)
{
    if (k == 0)
        return;
    if (k == 1) {
        i32 first = at[0];
        i64 delta = (i64)a.cur[2 * first] - a.org[2 * first];
        for (i32 i = start; i <= end; i++)
            if (i != first)
                a.cur[2 * i] = wrap32(a.org[2 * i] + delta);
        return;
    }
    for (i32 j = 0; j < k; j++) {
        i32 ref = at[j], to = at[j + 1 < k ? j + 1 : 0];
        i32 after = ref == end ? start : ref + 1;
        if (after != to)
            iup_range(a, start, end, after, to == start ? end : to - 1, ref, to);
    }
}

// IUP 30-31: -> (untouched glyph-zone points follow the touched ones: 30 in y, 31 in x)
// One pass over the points lists each contour's touched points without a branch per point.
void ins_iup(ttf_exec *x, i32 *a)
{
    if (x->gs.zp2 == 0)
        return;
    ttf_zone *z = &x->zones[1];
    int k = x->opcode & 1 ? 0 : 1;
    u16 touched = x->opcode & 1 ? TTF_POINT_TOUCHED_X : TTF_POINT_TOUCHED_Y;
    if (!ttf_spend(x, z->count / 8) || z->count == 0)
        return;
    static_assert(sizeof(ttf_vec) == 2 * sizeof(i32) && sizeof(ttf_exact) == 2 * sizeof(i64));
    const iup_axis ax = {reinterpret_cast<i32 *>(z->cur) + k, reinterpret_cast<const i32 *>(z->org) + k,
                         reinterpret_cast<const i64 *>(z->exact) + k};
    // Touched points of the contour so far; a longer contour's list goes on in the heap.
    i32 local[512];
    i32 *at = local, cap = 512;
    const u16 *flags = z->flags;
    i32 start = 0, n = 0, count = z->count;
    for (i32 i = 0; i < count; i++) {
        if (n == cap) {
            i32 *more = (i32 *)lib_alloc((u32)(2 * cap) * sizeof(i32));
            if (!more) {
                err_no_memory();
                (void)fail(x, TTF_NO_MEMORY);
                break;
            }
            memcpy(more, at, (size_t)n * sizeof(i32));
            if (at != local)
                lib_free(at);
            at = more, cap *= 2;
        }
        at[n] = i;
        n += (flags[i] & touched) != 0;
        if (!(flags[i] & TTF_POINT_CONTOUR_END))
            continue;
        if (i - start + 1 > 2)
            iup_contour(ax, at, n, start, i);
        start = i + 1, n = 0;
    }
    if (at != local)
        lib_free(at);
}

// ISECT 0F: point a0 a1 b0 b1 -> (the point (zp1) moves to where line a0-a1 (zp1) meets line
// b0-b1 (zp0); touched in x and y)
void ins_isect(ttf_exec *x, i32 *a)
{
    i32 p = a[0];
    ttf_zone *za = x->zp1, *zb = x->zp0;
    if (!point_ok(x, x->zp1, p) || !point_ok(x, za, a[1]) || !point_ok(x, za, a[2]) ||
        !point_ok(x, zb, a[3]) || !point_ok(x, zb, a[4]))
        return;
    i64 ax0 = za->cur[a[1]].x, ay0 = za->cur[a[1]].y, ax1 = za->cur[a[2]].x, ay1 = za->cur[a[2]].y;
    i64 bx0 = zb->cur[a[3]].x, by0 = zb->cur[a[3]].y, bx1 = zb->cur[a[4]].x, by1 = zb->cur[a[4]].y;
    i64 rx, ry;
    bool av = ax0 == ax1, bv = bx0 == bx1, ah = ay0 == ay1, bh = by0 == by1;
    if (av && bv) {
        rx = (ax0 + bx0) / 2;
        ry = (ay0 + ay1 + by0 + by1) / 4;
    } else if (ah && bh) {
        ry = (ay0 + by0) / 2;
        rx = (ax0 + ax1 + bx0 + bx1) / 4;
    } else if (av) {
        rx = ax0;
        ry = by0 + muldiv_trunc(rx - bx0, by1 - by0, bx1 - bx0);
    } else if (bv) {
        rx = bx0;
        ry = ay0 + muldiv_trunc(rx - ax0, ay1 - ay0, ax1 - ax0);
    } else if (ah) {
        ry = ay0;
        rx = bx0 + muldiv_trunc(ry - by0, bx1 - bx0, by1 - by0);
    } else if (bh) {
        ry = by0;
        rx = ax0 + muldiv_trunc(ry - ay0, ax1 - ax0, ay1 - ay0);
    } else {
        double sa = (double)(ay1 - ay0) / (double)(ax1 - ax0);
        double sb = (double)(by1 - by0) / (double)(bx1 - bx0);
        if (sa - sb < 1.0 / 4096 && sb - sa < 1.0 / 4096) {
            rx = (ax0 + ax1 + bx0 + bx1) / 4;
            ry = (ay0 + ay1 + by0 + by1) / 4;
        } else {
            double fx = (sa * ax0 - sb * bx0 + by0 - ay0) / (sa - sb);
            double fy = ay0 + sa * (fx - ax0);
            rx = fx > 4e9 ? (i64)4e9 : fx < -4e9 ? (i64)-4e9 : (i64)fx;
            ry = fy > 4e9 ? (i64)4e9 : fy < -4e9 ? (i64)-4e9 : (i64)fy;
        }
    }
    x->zp1->cur[p] = {wrap32(rx), wrap32(ry)};
    x->zp1->flags[p] |= TTF_POINT_TOUCHED_X | TTF_POINT_TOUCHED_Y;
}

// UTP 29: point -> (touched flags cleared along the freedom vector's axes)
void ins_utp(ttf_exec *x, i32 *a)
{
    if (!point_ok(x, x->zp0, a[0]))
        return;
    u16 &f = x->zp0->flags[a[0]];
    if (x->gs.freedom_vector.x)
        f &= (u16)~TTF_POINT_TOUCHED_X;
    if (x->gs.freedom_vector.y)
        f &= (u16)~TTF_POINT_TOUCHED_Y;
}

// FLIPPT 80: point... (loop) -> (on-curve flag of each glyph-zone point toggled)
void ins_flippt(ttf_exec *x, i32 *a)
{
    ttf_zone *z = &x->zones[1];
    loop_points(x, [&](i32 p) {
        if (point_ok(x, z, p))
            z->flags[p] ^= TTF_POINT_ON_CURVE;
    });
}

// FLIPRGON 81, FLIPRGOFF 82: low high -> (on-curve flag of glyph-zone points low..high set or
// cleared; nothing when low > high)
static void flip_range(ttf_exec *x, i32 lo, i32 hi, int on)
{
    ttf_zone *z = &x->zones[1];
    if (lo > hi)
        return;
    if (!point_ok(x, z, lo) || !point_ok(x, z, hi) || !ttf_spend(x, (hi - lo) / 8))
        return;
    for (i32 i = lo; i <= hi; i++)
        z->flags[i] = on ? z->flags[i] | TTF_POINT_ON_CURVE : z->flags[i] & (u16)~TTF_POINT_ON_CURVE;
}
void ins_fliprgon(ttf_exec *x, i32 *a) { flip_range(x, a[0], a[1], 1); }
void ins_fliprgoff(ttf_exec *x, i32 *a) { flip_range(x, a[0], a[1], 0); }

// GC 46-47: point -> projection of the point (zp2): current (46), or initial along the dual
// vector (47)
void ins_gc(ttf_exec *x, i32 *a)
{
    if (!point_ok(x, x->zp2, a[0]))
        return;
    a[0] = x->opcode & 1 ? ttf_dual_project(x, x->zp2->org[a[0]]) : cur_proj(x, x->zp2, a[0]);
}

// SCFS 48: point value -> (the point (zp2) moved so that its projection is the value)
void ins_scfs(ttf_exec *x, i32 *a)
{
    if (point_ok(x, x->zp2, a[0]))
        ttf_move_to(x, x->zp2, a[0], a[1]);
}

// MD 49-4A: p1 p2 -> distance from p2 (zp0) to p1 (zp1): current positions along the projection
// vector (49), initial ones along the dual vector (4A)
void ins_md(ttf_exec *x, i32 *a)
{
    i32 p1 = a[0], p2 = a[1];
    if (!point_ok(x, x->zp1, p1) || !point_ok(x, x->zp0, p2))
        return;
    if (x->opcode & 1)
        a[0] = ttf_project(x, vec_sub(x->zp1->cur[p1], x->zp0->cur[p2]));
    else
        a[0] = ttf_initial_distance(x, x->zp1, p1, x->zp0, p2);
}

// The step of a delta argument at this size, or 0 when it does not act: it acts when delta base
// + (argument >> 4) + `base` equals the pixels per em.
static i32 delta_step(ttf_exec *x, i32 arg, i32 base, i32 ppem)
{
    if ((i64)x->gs.delta_base + (arg >> 4) + base != ppem)
        return 0;
    i32 k = arg & 15;
    i32 mag = k < 8 ? k - 8 : k - 7;
    return mag * (64 >> x->gs.delta_shift);
}

// Pops the count of a delta instruction and checks that its pairs are there.
static int delta_count(ttf_exec *x, i32 n)
{
    if (n < 0 || (i64)n * 2 > x->new_top)
        return fail(x, TTF_STACK_UNDERFLOW);
    return ttf_spend(x, n);
}

// DELTAP1 5D, DELTAP2 71, DELTAP3 72: arg1 p1 ... argn pn n -> (each acting point (zp0) moves by
// its step along the projection vector)
void ins_deltap(ttf_exec *x, i32 *a)
{
    i32 base = x->opcode == 0x5D ? 0 : x->opcode == 0x71 ? 16 : 32;
    if (!delta_count(x, a[0]))
        return;
    i32 ppem = ttf_ppem(x);
    for (i32 i = 0; i < a[0] && !x->error; i++) {
        i32 p = x->stack[--x->new_top];
        i32 arg = x->stack[--x->new_top];
        i32 step = delta_step(x, arg, base, ppem);
        if (step && point_ok(x, x->zp0, p))
            ttf_move_by(x, x->zp0, p, step);
    }
}

// DELTAC1 73, DELTAC2 74, DELTAC3 75: arg1 c1 ... argn cn n -> (each acting control value
// changes by its step)
void ins_deltac(ttf_exec *x, i32 *a)
{
    i32 base = (x->opcode - 0x73) * 16;
    if (!delta_count(x, a[0]))
        return;
    i32 ppem = ttf_ppem(x);
    for (i32 i = 0; i < a[0] && !x->error; i++) {
        i32 c = x->stack[--x->new_top];
        i32 arg = x->stack[--x->new_top];
        i32 step = delta_step(x, arg, base, ppem);
        int ok;
        if (!step)
            continue;
        i32 v = ttf_cvt_read(x, c, &ok);
        if (ok)
            ttf_cvt_write(x, (u32)c, wrap32((i64)v + step));
    }
}
