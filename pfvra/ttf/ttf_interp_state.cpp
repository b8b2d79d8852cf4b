// Instructions that set or read the graphics state: vectors, reference points, zone pointers,
// rounding, distances, deltas, scan conversion, and what the engine reports of itself.
#include <cmath>

#include "pfvra/ttf/ttf_hint_int.h"

static const ttf_vec x_axis = {0x4000, 0};
static const ttf_vec y_axis = {0, 0x4000};

// A unit vector in 2.14 along (dx, dy), each component rounded half away from zero; (dx, dy) =
// (0, 0) gives the x axis.
static ttf_vec normalise(i64 dx, i64 dy)
{
    if (dx == 0 && dy == 0)
        return x_axis;
    if (dy == 0)
        return {dx > 0 ? 0x4000 : -0x4000, 0};
    if (dx == 0)
        return {0, dy > 0 ? 0x4000 : -0x4000};
    double len = std::sqrt((double)dx * dx + (double)dy * dy);
    return {(i32)std::round(dx * 16384.0 / len), (i32)std::round(dy * 16384.0 / len)};
}

// SVTCA 00-01: -> (both vectors to the y axis (00) or the x axis (01); dual vector cleared)
void ins_svtca(ttf_exec *x, i32 *a)
{
    ttf_vec v = x->opcode & 1 ? x_axis : y_axis;
    x->gs.projection_vector = v;
    x->gs.freedom_vector = v;
    x->gs.dual_vector = {0, 0};
}

// SPVTCA 02-03: -> (projection vector to the y or x axis; dual vector cleared)
void ins_spvtca(ttf_exec *x, i32 *a)
{
    x->gs.projection_vector = x->opcode & 1 ? x_axis : y_axis;
    x->gs.dual_vector = {0, 0};
}

// SFVTCA 04-05: -> (freedom vector to the y or x axis)
void ins_sfvtca(ttf_exec *x, i32 *a) { x->gs.freedom_vector = x->opcode & 1 ? x_axis : y_axis; }

// The vector from point `first` (zp2) to point `second` (zp1), or its perpendicular rotated a
// quarter turn counter-clockwise when `perpendicular`; 0 for a bad zone or point.
static int line_vector(ttf_exec *x, i32 second, i32 first, int perpendicular, ttf_vec *out)
{
    if ((x->gs.zp1 != 0 && x->gs.zp1 != 1) || (x->gs.zp2 != 0 && x->gs.zp2 != 1))
        return fail(x, TTF_BAD_ZONE);
    if (!point_ok(x, x->zp2, first) || !point_ok(x, x->zp1, second))
        return 0;
    ttf_vec p1 = x->zp1->cur[second];
    ttf_vec p2 = x->zp2->cur[first];
    i64 dx = (i64)p1.x - p2.x;
    i64 dy = (i64)p1.y - p2.y;
    if (dx == 0 && dy == 0)
        *out = x_axis;
    else
        *out = perpendicular ? normalise(-dy, dx) : normalise(dx, dy);
    return 1;
}

// SPVTL 06-07: p1 p2 -> (projection vector along the line from p2 to p1, or perpendicular to it)
void ins_spvtl(ttf_exec *x, i32 *a)
{
    if (line_vector(x, a[0], a[1], x->opcode & 1, &x->gs.projection_vector))
        x->gs.dual_vector = {0, 0};
}

// SFVTL 08-09: p1 p2 -> (freedom vector along the line from p2 to p1, or perpendicular to it)
void ins_sfvtl(ttf_exec *x, i32 *a) { line_vector(x, a[0], a[1], x->opcode & 1, &x->gs.freedom_vector); }

// SDPVTL 86-87: p1 p2 -> (dual vector from the initial, projection vector from the current
// positions of the line from p2 to p1 in the glyph zone, or perpendicular to it)
void ins_sdpvtl(ttf_exec *x, i32 *a)
{
    ttf_zone *z = &x->zones[1];
    if (!point_ok(x, z, a[0]) || !point_ok(x, z, a[1]))
        return;
    int perp = x->opcode & 1;
    ttf_vec v[2];
    const ttf_vec *arrays[2] = {z->org, z->cur};
    for (int i = 0; i < 2; i++) {
        i64 dx = (i64)arrays[i][a[0]].x - arrays[i][a[1]].x;
        i64 dy = (i64)arrays[i][a[0]].y - arrays[i][a[1]].y;
        v[i] = dx == 0 && dy == 0 ? x_axis : perp ? normalise(-dy, dx) : normalise(dx, dy);
    }
    x->gs.dual_vector = v[0];
    x->gs.projection_vector = v[1];
}

// SPVFS 0A: x y -> (projection vector from the stack, normalised; dual vector cleared)
void ins_spvfs(ttf_exec *x, i32 *a)
{
    x->gs.projection_vector = normalise((i16)a[0], (i16)a[1]);
    x->gs.dual_vector = {0, 0};
}

// SFVFS 0B: x y -> (freedom vector from the stack, normalised)
void ins_sfvfs(ttf_exec *x, i32 *a) { x->gs.freedom_vector = normalise((i16)a[0], (i16)a[1]); }

// GPV 0C: -> x y of the projection vector;  GFV 0D: -> x y of the freedom vector
void ins_gpv(ttf_exec *x, i32 *a)
{
    a[0] = x->gs.projection_vector.x;
    a[1] = x->gs.projection_vector.y;
}
void ins_gfv(ttf_exec *x, i32 *a)
{
    a[0] = x->gs.freedom_vector.x;
    a[1] = x->gs.freedom_vector.y;
}

// SFVTPV 0E: -> (freedom vector := projection vector)
void ins_sfvtpv(ttf_exec *x, i32 *a) { x->gs.freedom_vector = x->gs.projection_vector; }

// SRP0 10, SRP1 11, SRP2 12: point -> (reference point; checked where it is used)
void ins_srp0(ttf_exec *x, i32 *a) { x->gs.rp0 = (u16)a[0]; }
void ins_srp1(ttf_exec *x, i32 *a) { x->gs.rp1 = (u16)a[0]; }
void ins_srp2(ttf_exec *x, i32 *a) { x->gs.rp2 = (u16)a[0]; }

// SZP0 13, SZP1 14, SZP2 15: zone -> (0 twilight zone, anything else the glyph zone)
void ins_szp0(ttf_exec *x, i32 *a)
{
    x->gs.zp0 = a[0];
    x->zp0 = zone_of(x, a[0]);
}
void ins_szp1(ttf_exec *x, i32 *a)
{
    x->gs.zp1 = a[0];
    x->zp1 = zone_of(x, a[0]);
}
void ins_szp2(ttf_exec *x, i32 *a)
{
    x->gs.zp2 = a[0];
    x->zp2 = zone_of(x, a[0]);
}

// SZPS 16: zone -> (all three zone pointers)
void ins_szps(ttf_exec *x, i32 *a)
{
    x->gs.zp0 = x->gs.zp1 = x->gs.zp2 = a[0];
    x->zp0 = x->zp1 = x->zp2 = zone_of(x, a[0]);
}

// SLOOP 17: n -> (the next loop instruction runs n times; negative fails)
void ins_sloop(ttf_exec *x, i32 *a)
{
    if (a[0] < 0)
        return (void)fail(x, TTF_BAD_ARGUMENT);
    x->gs.loop = a[0];
}

// RTHG 19, RTG 18, RTDG 3D, RDTG 7D, RUTG 7C, ROFF 7A: -> (round state)
static void set_round(ttf_exec *x, u8 state)
{
    x->gs.round_kind = 0;
    x->gs.round_state = state;
}
void ins_rthg(ttf_exec *x, i32 *a) { set_round(x, 0); }
void ins_rtg(ttf_exec *x, i32 *a) { set_round(x, 1); }
void ins_rtdg(ttf_exec *x, i32 *a) { set_round(x, 2); }
void ins_rdtg(ttf_exec *x, i32 *a) { set_round(x, 3); }
void ins_rutg(ttf_exec *x, i32 *a) { set_round(x, 4); }
void ins_roff(ttf_exec *x, i32 *a) { set_round(x, 5); }

// SROUND 76, S45ROUND 77: byte -> (period, phase and threshold from the low byte)
void ins_sround(ttf_exec *x, i32 *a)
{
    x->gs.round_kind = 1;
    x->gs.round_state = (u8)a[0];
}
void ins_s45round(ttf_exec *x, i32 *a)
{
    x->gs.round_kind = 2;
    x->gs.round_state = (u8)a[0];
}

// SMD 1A: distance -> (minimum distance, 26.6)
void ins_smd(ttf_exec *x, i32 *a) { x->gs.minimum_distance = a[0]; }

// SCVTCI 1D: value -> (control value cut-in, 26.6)
void ins_scvtci(ttf_exec *x, i32 *a) { x->gs.control_value_cut_in = a[0]; }

// SSWCI 1E: value -> (single width cut-in, 26.6)
void ins_sswci(ttf_exec *x, i32 *a) { x->gs.single_width_cut_in = a[0]; }

// SSW 1F: value -> (single width value, taken as 26.6 without scaling)
void ins_ssw(ttf_exec *x, i32 *a) { x->gs.single_width_value = (i16)a[0]; }

// FLIPON 4D, FLIPOFF 4E: -> (auto flip)
void ins_flipon(ttf_exec *x, i32 *a) { x->gs.auto_flip = 1; }
void ins_flipoff(ttf_exec *x, i32 *a) { x->gs.auto_flip = 0; }

// SDB 5E: n -> (delta base)
void ins_sdb(ttf_exec *x, i32 *a) { x->gs.delta_base = (i16)a[0]; }

// SDS 5F: n -> (delta shift, 0 to 6)
void ins_sds(ttf_exec *x, i32 *a)
{
    if (a[0] < 0 || a[0] > 6)
        return (void)fail(x, TTF_BAD_ARGUMENT);
    x->gs.delta_shift = a[0];
}

// DEBUG 4F, AA 7E, SANGW 7F: value -> (nothing)
void ins_ignore1(ttf_exec *x, i32 *a) {}

// SCANCTRL 85: value -> (scan control, 16 bits)
void ins_scanctrl(ttf_exec *x, i32 *a) { x->gs.scan_control = a[0] & 0xFFFF; }

// SCANTYPE 8D: value -> (scan type)
void ins_scantype(ttf_exec *x, i32 *a) { x->gs.scan_type = a[0]; }

// INSTCTRL 8E: value selector -> (instruct control bits 0 and 1 named by the selector are set
// when the value is non-zero, else cleared)
void ins_instctrl(ttf_exec *x, i32 *a)
{
    i32 sel = a[1] & 3;
    if (a[0])
        x->gs.instruct_control |= sel;
    else
        x->gs.instruct_control &= ~sel;
}

// GETINFO 88: selector -> result (version 0; never rotated; bit 9 when stretched and asked)
void ins_getinfo(ttf_exec *x, i32 *a)
{
    i32 r = 0;
    if ((a[0] & 4) && x->ppem_x != x->ppem_y)
        r |= 0x200;
    a[0] = r;
}

// MPPEM 4B: -> pixels per em along the projection vector
void ins_mppem(ttf_exec *x, i32 *a) { a[0] = ttf_ppem(x); }

// MPS 4C: -> point size (26.6) at the request's resolution; 72 dots per inch without one
void ins_mps(ttf_exec *x, i32 *a)
{
    if (!(x->resolution > 0)) {
        a[0] = x->ppem_y * 64;
        return;
    }
    double v = std::floor(x->ppem_y * 4608.0 / (x->resolution * 25.4) + 0.5);
    a[0] = v > 2147483647.0 ? 2147483647 : (i32)v;
}
