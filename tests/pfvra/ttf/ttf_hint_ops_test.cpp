// Hand-written programs, one effect each: values and arithmetic, rounding, control flow and
// definitions, the graphics state, point moves along projection and freedom vectors, the twilight
// zone, deltas, and how the font, control value and glyph programs meet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/ttf/ttf_hint_vm.h"
#include "tests/support/pf_test.h"

using namespace hint_vm;

namespace {

class ttf_hint_ops : public pf_lib_test {};

struct value_case {
    const char *name;
    code program;
    std::vector<i32> stack;   // afterwards, top last
};

// Stack, arithmetic, logic, storage, control values and what the engine reports of itself, at
// 10 pixels per em with units per em 1000 (so 100 font units are one pixel, 64 in 26.6).
TEST_F(ttf_hint_ops, value_instructions)
{
    const value_case cases[] = {
        {"MUL -1.0 x 1.0", code().push({-64, 64}).op(MUL), {-64}},
        {"MUL 1.5 x 2.0", code().push({96, 128}).op(MUL), {192}},
        {"MUL rounds halves away from zero", code().push({1, 32}).op(MUL).push({-1, 32}).op(MUL), {1, -1}},
        {"MUL forms the product in 32 bits", code().push({16384, 256}).ops({MUL, DUP, MUL}), {0}},
        {"DIV 1.0 / 2.0", code().push({64, 128}).op(DIV), {32}},
        {"DIV truncates", code().push({-100, 3}).op(DIV), {-2133}},
        {"ADD SUB ABS NEG", code().push({5, 7}).ops({SUB, DUP, ABS, SWAP, NEG}).push({3, 4}).op(ADD), {2, 2, 7}},
        {"FLOOR CEILING", code().push({-1, 1, -65}).ops({CEILING, SWAP, CEILING, ROLL, FLOOR}), {-64, 64, -64}},
        {"MAX MIN", code().push({3, 9, 3, 9}).ops({MAX, ROLL, ROLL, MIN}), {9, 3}},
        {"EVEN and ODD of rounded values", code().push({192}).op(EVEN).push({128}).op(EVEN).push({192}).op(ODD).push({90}).op(ODD), {0, 1, 1, 1}},
        {"comparisons", code().push({1, 2}).op(LT).push({2, 2}).op(LTEQ).push({1, 2}).op(GT).push({2, 1}).op(GTEQ)
                                .push({4, 4}).op(EQ).push({4, 4}).op(NEQ), {1, 1, 0, 1, 1, 0}},
        {"AND OR NOT", code().push({1, 0}).op(AND).push({1, 0}).op(OR).push({0}).op(NOT), {0, 1, 1}},
        {"DUP POP SWAP DEPTH", code().push({1, 2}).ops({DUP, POP, SWAP, DEPTH}), {2, 1, 2}},
        {"CINDEX copies the k-th value", code().push({1, 2, 3, 4, 2}).op(CINDEX), {1, 2, 3, 4, 3}},
        {"MINDEX moves the k-th value", code().push({1, 2, 3, 4, 3}).op(MINDEX), {1, 3, 4, 2}},
        {"ROLL", code().push({1, 2, 3}).op(ROLL), {2, 3, 1}},
        {"CLEAR", code().push({1, 2, 3}).op(CLEAR).push({5}), {5}},
        {"WS RS", code().push({3, 77}).op(WS).push({3}).op(RS), {77}},
        {"RCVT scales 100 units", code().push({0}).op(RCVT), {64}},
        {"WCVTP", code().push({0, 200}).op(WCVTP).push({0}).op(RCVT), {200}},
        {"WCVTF scales font units", code().push({0, 50}).op(WCVTF).push({0}).op(RCVT), {32}},
        {"MPPEM and MPS", code().ops({MPPEM, MPS}), {10, 640}},
        {"GETINFO: version 0, not stretched", code().push({1}).op(GETINFO).push({4}).op(GETINFO), {0, 0}},
        {"GPV GFV after SVTCA y", code().ops({SVTCA_Y, GPV, GFV}), {0, 0x4000, 0, 0x4000}},
        {"SPVFS normalises", code().push({3, 4}).ops({SPVFS, GPV}), {9830, 13107}},
    };
    for (const value_case &c : cases) {
        machine m({100});
        ASSERT_EQ(m.run(c.program), 1) << c.name;
        EXPECT_EQ(m.stop(), TTF_OK) << c.name;
        EXPECT_EQ(m.stack(), c.stack) << c.name;
    }
}

struct round_case {
    u8 mode;          // RTG ... ROFF, or SROUND / S45ROUND with `byte`
    int byte;
    i32 in, out;
};

TEST_F(ttf_hint_ops, rounding_states)
{
    const round_case cases[] = {
        {RTG, 0, 95, 64},        {RTG, 0, 96, 128},       {RTG, 0, -96, -128},     {RTHG, 0, 70, 96},
        {RTHG, 0, 0, 32},        {RTHG, 0, -10, -32},     {RTDG, 0, 40, 32},       {RTDG, 0, 48, 64},
        {RDTG, 0, 127, 64},      {RDTG, 0, -127, -64},    {RUTG, 0, 1, 64},        {RUTG, 0, -1, -64},
        {ROFF, 0, 77, 77},
        {SROUND, 0x48, 95, 64},  {SROUND, 0x48, 96, 128}, // period 1, phase 0, threshold 1/2: as RTG
        {SROUND, 0x18, 0, 16},   {SROUND, 0x18, 40, 48},  // period 1/2 with phase bits 01: phase 1/4
        {SROUND, 0x40, 1, 64},   // threshold 0: period - 1
        {SROUND, 0x68, 10, 32},  // phase 1/2 pixel: 10 -> 32
        {S45ROUND, 0x48, 64, 45},                         // 1.0 on the 45 degree grid: sqrt 2 / 2
    };
    for (const round_case &c : cases) {
        machine m;
        code p;
        if (c.mode == SROUND || c.mode == S45ROUND)
            p.push({c.byte}).op(c.mode);
        else
            p.op(c.mode);
        p.push({c.in}).op(ROUND_G);
        ASSERT_EQ(m.run(p), 1);
        EXPECT_EQ(m.stack(), std::vector<i32>{c.out}) << "mode " << (int)c.mode << " byte " << c.byte << " in " << c.in;
    }
}

// ROUND and NROUND apply the engine compensation by distance kind: black shortens, white
// lengthens, grey leaves the value.
TEST_F(ttf_hint_ops, engine_compensation)
{
    machine m;
    m.request[2] = 0.25f;   // 16 in 26.6
    ASSERT_EQ(m.run(code().push({100}).op(ROUND_B).push({100}).op(ROUND_W).push({100}).op(NROUND_B)
                        .push({100}).op(ROUND_G)),
              1);
    EXPECT_EQ(m.stack(), (std::vector<i32>{64, 128, 84, 128}));
}

TEST_F(ttf_hint_ops, control_flow)
{
    const code plus_one = code().push({1}).op(ADD);
    const value_case cases[] = {
        {"IF true", code().push({1}).op(IF).push({1}).op(ELSE).push({2}).op(EIF), {1}},
        {"IF false takes ELSE", code().push({0}).op(IF).push({1}).op(ELSE).push({2}).op(EIF), {2}},
        {"IF false without ELSE", code().push({0}).op(IF).push({1}).op(EIF).push({3}), {3}},
        {"nested IF is skipped whole", code().push({0}).op(IF).push({1}).op(IF).push({7}).op(EIF).op(ELSE).push({2}).op(EIF), {2}},
        {"push data is not an EIF", code().push({0}).op(IF).push({0x59, 0x1B}).op(ELSE).push({3}).op(EIF), {3}},
        {"JMPR forward", code().push({3}).op(JMPR).push({9}).push({1}), {1}},
        {"JROT true jumps", code().push({3, 1}).op(JROT).push({9}).push({1}), {1}},
        {"JROF true does not", code().push({3, 1}).op(JROF).push({9}).push({1}), {9, 1}},
        {"CALL", code().push({0, 1}).op(CALL), {1}},
        {"LOOPCALL 3 times", code().push({0, 3, 1}).op(LOOPCALL), {3}},
        {"LOOPCALL 0 times", code().push({0, 0, 1}).op(LOOPCALL), {0}},
        {"LOOPCALL negative", code().push({0, -2, 1}).op(LOOPCALL), {0}},
        {"nested calls", code().push({0, 2}).op(CALL), {2}},
        {"instruction definition", code({0x91}), {42}},
    };
    code fpgm = fdef(1, plus_one);
    fpgm.append(fdef(2, code().push({1}).op(CALL).push({1}).op(CALL)));
    fpgm.append(code().push({0x91}).op(IDEF).push({42}).op(ENDF));
    for (const value_case &c : cases) {
        machine m({}, fpgm);
        ASSERT_EQ(m.run(c.program), 1) << c.name;
        EXPECT_EQ(m.stop(), TTF_OK) << c.name;
        EXPECT_EQ(m.stack(), c.stack) << c.name;
    }
}

// A definition made by the control value program is current until the matrix changes; then the
// font program's definition is current again.
TEST_F(ttf_hint_ops, control_value_program_definitions_are_undone_at_the_next_matrix)
{
    code prep = code().op(MPPEM).push({10}).op(EQ).op(IF).append(fdef(1, code().push({2}))).op(EIF);
    machine m({}, fdef(1, code().push({1})), prep);
    const code call = code().push({1}).op(CALL);
    m.ppem = 10;
    ASSERT_EQ(m.run(call), 1);
    EXPECT_EQ(m.stack(), std::vector<i32>{2});
    m.ppem = 12;
    ASSERT_EQ(m.run(call), 1);
    EXPECT_EQ(m.stack(), std::vector<i32>{1});
}

// What one program kind may do, and what its failure costs.
TEST_F(ttf_hint_ops, program_kinds_and_failures)
{
    {   // The font program may only define and push at its top level.
        machine m({}, code().push({1}).op(DUP));
        EXPECT_EQ(m.set_up(), 0);
        EXPECT_FALSE(err_pending());
        EXPECT_EQ(m.f.state, nullptr);
    }
    {   // A glyph program that calls an undefined function leaves the glyph unhinted.
        machine m;
        EXPECT_EQ(m.run(code().push({0}).op(MDAP_R).push({5}).op(CALL), {{1.3, 0}}), 1);
        EXPECT_EQ(m.stop(), TTF_BAD_FUNCTION);
        EXPECT_EQ(m.x(0), 83);
        EXPECT_EQ(m.flags(0), TTF_POINT_ON_CURVE);
    }
    {   // A glyph program may not define functions.
        machine m;
        EXPECT_EQ(m.run(fdef(1, code())), 1);
        EXPECT_EQ(m.stop(), TTF_NOT_ALLOWED);
    }
    {   // A failing control value program keeps glyphs unhinted and is tried again.
        machine m({}, {}, code().op(POP));
        EXPECT_EQ(m.run(code().push({0}).op(MDAP_R), {{1.3, 0}}), 0);
        EXPECT_EQ(m.x(0), 83);
        EXPECT_EQ(m.f.state->matrix[0], 0.0);
        EXPECT_EQ(m.run(code()), 0);
        EXPECT_FALSE(err_pending());
    }
    {   // Control value changes made by a glyph program are dropped afterwards.
        machine m({100});
        ASSERT_EQ(m.run(code().push({0, 999}).op(WCVTP)), 1);
        ASSERT_EQ(m.run(code().push({0}).op(RCVT)), 1);
        EXPECT_EQ(m.stack(), std::vector<i32>{64});
    }
}

// INSTCTRL from the control value program switches glyph programs off (bit 0) or makes them
// start from the default graphics state (bit 1).
TEST_F(ttf_hint_ops, instruction_control)
{
    machine off({}, {}, code().push({1, 1}).op(INSTCTRL));
    ASSERT_EQ(off.run(code().push({0}).op(MDAP_R), {{1.3, 0}}), 1);
    EXPECT_EQ(off.x(0), 83);
    machine reset({}, {}, code().push({0}).op(SMD).push({1, 2}).op(INSTCTRL));
    ASSERT_EQ(reset.run(code().push({1, 0}).ops({SRP0, MDRP | MIN_DIST}), {{0, 0}, {0.1, 0}}), 1);
    EXPECT_EQ(reset.x(1), 64);   // minimum distance back at its default of one pixel
}

// The rendering mode from the scan settings the glyph program leaves: dropout control below a
// threshold size of 9 pixels per em with scan type 1.
TEST_F(ttf_hint_ops, scan_mode)
{
    const code p = code().push({0x0109}).op(SCANCTRL).push({1}).op(SCANTYPE);
    machine m;
    m.ppem = 8;
    ASSERT_EQ(m.run(p), 1);
    EXPECT_EQ(ttf_scan_mode(&m.f), 2);
    m.ppem = 12;
    ASSERT_EQ(m.run(p), 1);
    EXPECT_EQ(ttf_scan_mode(&m.f), 6);
    ASSERT_EQ(m.run(code()), 1);
    EXPECT_EQ(ttf_scan_mode(&m.f), 6);
}

// Direct and indirect moves along the x axis (the glyph program's starting vectors).
TEST_F(ttf_hint_ops, absolute_and_relative_moves)
{
    {   // MDAP rounds and touches; without rounding it only touches.
        machine m;
        ASSERT_EQ(m.run(code().push({1, 0}).ops({MDAP_R, MDAP}), {{1.3, 0.7}, {2.3, 0}}), 1);
        EXPECT_EQ(m.x(0), 64);
        EXPECT_EQ(m.y(0), 45);
        EXPECT_EQ(m.flags(0), TTF_POINT_ON_CURVE | TTF_POINT_TOUCHED_X);
        EXPECT_EQ(m.x(1), 147);
        EXPECT_EQ(m.flags(1), TTF_POINT_ON_CURVE | TTF_POINT_TOUCHED_X);
    }
    {   // MIAP: the control value, unless the outline is further than the cut-in (then rounded).
        machine m({100});
        ASSERT_EQ(m.run(code().push({2, 0, 1, 0, 0, 0}).ops({MIAP_R, MIAP_R, MIAP}), {{0.9, 0}, {3, 0}, {3, 0}}), 1);
        EXPECT_EQ(m.x(0), 64);
        EXPECT_EQ(m.x(1), 192);
        EXPECT_EQ(m.x(2), 64);
    }
    {   // MDRP keeps the initial distance from rp0 (measured on the exact outline), rounded and
        // held at the minimum distance as its bits ask.
        machine m;
        std::vector<point> pts = {{1.4, 0}, {2.6, 0}, {1.7, 0}, {1.7, 0}};
        ASSERT_EQ(m.run(code().push({3, 2, 1, 0}).ops({MDAP_R, MDRP | ROUND, MDRP | ROUND | MIN_DIST, MDRP}), pts), 1);
        EXPECT_EQ(m.x(1), 64 + 64);   // 1.2 pixels rounded
        EXPECT_EQ(m.x(2), 64 + 64);   // 0.3 pixel, held at one pixel
        EXPECT_EQ(m.x(3), 64 + 19);   // 0.3 pixel as it is
    }
    {   // MIRP: the control value unless the outline differs by more than the cut-in; auto flip.
        machine m({150, 20});
        std::vector<point> pts = {{0, 0}, {1.6, 0}, {4, 0}, {-1.6, 0}, {4, 0}};
        ASSERT_EQ(m.run(code().push({4, 0, 3, 0, 2, 0, 1, 0, 0}).ops({SRP0, MIRP | ROUND, MIRP | ROUND, MIRP | ROUND, MIRP}), pts), 1);
        EXPECT_EQ(m.x(1), 128);
        EXPECT_EQ(m.x(2), 256);
        EXPECT_EQ(m.x(3), -128);
        EXPECT_EQ(m.x(4), 96);
    }
    {   // Single width: a distance below the cut-in becomes the single width value.
        machine m({150, 20});
        ASSERT_EQ(m.run(code().push({40}).op(SSW).push({50}).op(SSWCI).push({1, 1, 0}).ops({SRP0, MIRP}), {{0, 0}, {0.5, 0}}), 1);
        EXPECT_EQ(m.x(1), 40);
    }
    {   // MSIRP places at a distance from rp0; ALIGNRP brings points to rp0; ALIGNPTS to the middle.
        machine m;
        std::vector<point> pts = {{1, 0}, {5, 0}, {3.2, 0}, {5.5, 0}, {1, 0}, {2.03, 0}};
        ASSERT_EQ(m.run(code().push({1, 100, 0}).ops({SRP0, MSIRP}).push({3, 2, 2}).ops({SLOOP, ALIGNRP})
                            .push({4, 5}).op(ALIGNPTS), pts),
                  1);
        EXPECT_EQ(m.x(1), 164);
        EXPECT_EQ(m.x(2), 64);
        EXPECT_EQ(m.x(3), 64);
        EXPECT_EQ(m.x(4), 97);
        EXPECT_EQ(m.x(5), 97);
    }
}

// Shifts by a reference point's displacement, and SHPIX along the freedom vector.
TEST_F(ttf_hint_ops, shifts)
{
    std::vector<point> pts = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
    std::vector<int> ends = {1, 3, 4};
    {   // rp2 moved by 32: SHP moves p1, SHC moves contour 1, SHZ the whole zone but rp2.
        machine m;
        ASSERT_EQ(m.run(code().push({0, 32}).op(SHPIX).push({1, 0}).ops({SRP2, SHP_RP2}), pts, ends), 1);
        EXPECT_EQ(m.x(1), 64 + 32);
        EXPECT_EQ(m.flags(1) & TTF_POINT_TOUCHED_X, TTF_POINT_TOUCHED_X);
        machine c;
        ASSERT_EQ(c.run(code().push({0, 32}).op(SHPIX).push({1, 0}).ops({SRP2, SHC_RP2}), pts, ends), 1);
        EXPECT_EQ(c.x(1), 64);
        EXPECT_EQ(c.x(2), 128 + 32);
        EXPECT_EQ(c.x(3), 192 + 32);
        EXPECT_EQ(c.x(4), 256);
        machine z;
        ASSERT_EQ(z.run(code().push({0, 32}).op(SHPIX).push({1, 0}).ops({SRP2, SHZ_RP2}), pts, ends), 1);
        EXPECT_EQ(z.x(0), 32);
        EXPECT_EQ(z.x(4), 256 + 32);
    }
    {   // SHPIX along a 45 degree freedom vector moves both coordinates by d * cos 45.
        machine m;
        ASSERT_EQ(m.run(code().push({0x2D41, 0x2D41}).op(SFVFS).push({0, 64}).op(SHPIX), pts), 1);
        EXPECT_EQ(m.x(0), 45);
        EXPECT_EQ(m.y(0), 45);
    }
}

// IP keeps proportions between rp1 and rp2 (and extrapolates); IUP interpolates untouched
// points between touched neighbours of their contour, or shifts them with a single one.
TEST_F(ttf_hint_ops, interpolation)
{
    {
        machine m;
        std::vector<point> pts = {{0, 0}, {3, 0}, {10, 0}, {12, 0}};
        ASSERT_EQ(m.run(code().push({2, 640}).op(SHPIX).push({3, 1, 2, 0}).ops({SRP1, SRP2, IP, IP}), pts), 1);
        EXPECT_EQ(m.x(1), 384);
        EXPECT_EQ(m.x(3), 1536);
    }
    std::vector<point> square = {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}, {20, 0}, {21, 0}};
    std::vector<int> ends = {4, 6};
    {
        machine m;
        ASSERT_EQ(m.run(code().push({0, 2, 64, 5, 64}).ops({SHPIX, SHPIX, MDAP, IUP_X}), square, ends), 1);
        EXPECT_EQ(m.x(1), 352);   // between: 5 * 704 / 640... of the way
        EXPECT_EQ(m.x(3), 704);   // beyond the right touched point: its shift
        EXPECT_EQ(m.x(4), 0);     // at the left touched point: its shift (none)
        EXPECT_EQ(m.x(6), 21 * 64);   // two-point contour: left alone
        EXPECT_EQ(m.flags(1) & TTF_POINT_TOUCHED_X, 0);
    }
    {
        machine m;
        ASSERT_EQ(m.run(code().push({2, 64}).ops({SHPIX, IUP_X}), square, ends), 1);
        for (int i : {0, 1, 3, 4})
            EXPECT_EQ(m.x(i), (i32)(square[i].x * 64) + 64) << i;
    }
}

// IUP over a contour with more touched points than its list holds on the stack (600 of 1200):
// every other point shifted one pixel, the points between follow.
TEST_F(ttf_hint_ops, interpolation_of_a_long_contour)
{
    const int n = 1200;
    machine m;
    m.f.max_points = m.f.max_composite_points = n;
    m.f.stack_size = 700;
    m.pl.make(n + 2);
    std::vector<point> pts;
    for (int i = 0; i < n; i++)
        pts.push_back({i / 8.0, (i % 3) / 8.0});
    code c;
    for (int first = 0; first < n; first += 400) {
        c.op(0x41).op(200);   // NPUSHW 200: points first .. first + 398, every other one
        for (int i = first; i < first + 400; i += 2)
            c.op((u8)(i >> 8)).op((u8)i);
    }
    c.push({n / 2}).op(SLOOP).push({64}).ops({SHPIX, IUP_X});
    ASSERT_EQ(m.run(c, pts, {n - 1}), 1);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(m.x(i), i * 8 + 64) << i;
}

// ISECT: exact for vertical or horizontal lines, the averages for parallel ones, floating point
// (truncated) otherwise; the point is touched in both directions.
TEST_F(ttf_hint_ops, intersection)
{
    struct isect_case {
        std::vector<point> lines;   // a0 a1 b0 b1
        i32 x, y;
    } cases[] = {
        {{{0, 0}, {10, 10}, {0, 10}, {10, 0}}, 320, 320},
        {{{3, 0}, {3, 10}, {0, 4}, {10, 4}}, 192, 256},
        {{{2, 0}, {2, 10}, {4, 1}, {4, 5}}, 192, 256},
        {{{0, 0}, {8, 2}, {0, 1}, {8, 3}}, 256, 96},   // parallel: the averages of the four points
    };
    for (const isect_case &c : cases) {
        machine m;
        std::vector<point> pts = c.lines;
        pts.push_back({7, 7});
        ASSERT_EQ(m.run(code().push({4, 0, 1, 2, 3}).op(ISECT), pts), 1);
        EXPECT_EQ(m.x(4), c.x);
        EXPECT_EQ(m.y(4), c.y);
        EXPECT_EQ(m.flags(4) & (TTF_POINT_TOUCHED_X | TTF_POINT_TOUCHED_Y), TTF_POINT_TOUCHED_X | TTF_POINT_TOUCHED_Y);
    }
}

// Projection and freedom vectors: vectors from lines, their perpendiculars, a move along x that
// reaches a target along a diagonal (truncated per coordinate), a move blocked when the vectors
// are nearly perpendicular, and the dual vector taken from initial positions.
TEST_F(ttf_hint_ops, projection_and_freedom_vectors)
{
    std::vector<point> pts = {{0, 0}, {10, 10}, {1, 1}, {3, 0}};
    {
        machine m;
        ASSERT_EQ(m.run(code().push({1, 0}).ops({SPVTL, GPV}).push({1, 0}).ops({SFVTL_PERP, GFV}), pts), 1);
        EXPECT_EQ(m.stack(), (std::vector<i32>{11585, 11585, -11585, 11585}));
    }
    {   // Projection along the diagonal, freedom along x: SCFS to 181 moves x by (181 - 90.5) /
        // cos 45 = 127.98..., truncated to 127, so the point projects to 180 afterwards.
        machine m;
        ASSERT_EQ(m.run(code().push({1, 0}).ops({SPVTL, SFVTCA_X}).push({2, 181}).op(SCFS).push({2}).op(GC), pts), 1);
        EXPECT_EQ(m.x(2), 64 + 127);
        EXPECT_EQ(m.y(2), 64);
        EXPECT_EQ(m.stack(), std::vector<i32>{180});
    }
    {   // Freedom vector perpendicular to the projection vector: nothing moves.
        machine m;
        ASSERT_EQ(m.run(code().ops({SPVTCA_Y, SFVTCA_X}).push({3, 100}).op(SCFS), pts), 1);
        EXPECT_EQ(m.x(3), 192);
        EXPECT_EQ(m.y(3), 0);
    }
    {   // SDPVTL: the dual vector from the initial outline, even after the points moved.
        machine m;
        ASSERT_EQ(m.run(code().push({1, 640}).ops({SHPIX, SVTCA_Y}).push({1, 640}).op(SHPIX)
                            .push({3, 0, 1, 0}).ops({SDPVTL, MD_ORG, GPV}), pts),
                  1);
        // The initial distance from p0 to p3 along the initial 45 degree line is 3 * cos 45; the
        // projection vector follows the moved line (0,0)-(20,20), still at 45 degrees.
        EXPECT_EQ(m.stack(), (std::vector<i32>{136, 11585, 11585}));
    }
}

// GC, SCFS and MD on current and initial positions.
TEST_F(ttf_hint_ops, measuring)
{
    machine m;
    std::vector<point> pts = {{1, 2}, {4, 6}};
    ASSERT_EQ(m.run(code().push({1, 64}).op(SHPIX).push({1}).op(GC).push({1}).op(GC_ORG)
                        .push({1, 0}).op(MD).push({1, 0}).op(MD_ORG),
                    pts),
              1);
    EXPECT_EQ(m.stack(), (std::vector<i32>{320, 256, 256, 192}));
}

// The twilight zone: MIAP sets a twilight point's initial position from the control value, and
// glyph points can then be placed from it.
TEST_F(ttf_hint_ops, twilight_zone)
{
    machine m({100});
    ASSERT_EQ(m.run(code().push({0}).op(SZP0).push({0, 0}).op(MIAP).push({1}).op(SZP0)
                        .push({0}).op(SZP0).push({0}).op(SRP0).push({1}).op(SZP1).push({0, 32}).op(MSIRP)
                        .push({0}).op(SZP2).push({0}).op(GC_ORG),
                    {{3, 0}}),
              1);
    EXPECT_EQ(m.x(0), 64 + 32);
    EXPECT_EQ(m.stack(), std::vector<i32>{64});
    // The next glyph starts from the twilight zone as the control value program left it.
    ASSERT_EQ(m.run(code().push({0}).op(SZP2).push({0}).op(GC)), 1);
    EXPECT_EQ(m.stack(), std::vector<i32>{0});
}

// Deltas act only at their size: base + (argument >> 4) (+16, +32), step by the delta shift.
TEST_F(ttf_hint_ops, deltas)
{
    struct delta_case {
        int ppem;
        code program;
        i32 x;
    } cases[] = {
        {10, code().push({0x1F, 0, 1}).op(DELTAP1), 64},
        {11, code().push({0x1F, 0, 1}).op(DELTAP1), 0},
        {10, code().push({0x07, 0, 1}).op(DELTAP1), 0},
        {26, code().push({0x17, 0, 1}).op(DELTAP2), -8},
        {42, code().push({0x18, 0, 1}).op(DELTAP3), 8},
        {10, code().push({5}).op(SDB).push({0x5F, 0, 1}).op(DELTAP1), 64},
        {10, code().push({6}).op(SDS).push({0x1F, 0, 1}).op(DELTAP1), 8},
        {10, code().push({0x1E, 0, 0x1F, 0, 2}).op(DELTAP1), 120},
    };
    for (const delta_case &c : cases) {
        machine m;
        m.ppem = c.ppem;
        ASSERT_EQ(m.run(c.program, {{0, 0}}), 1);
        EXPECT_EQ(m.stop(), TTF_OK);
        EXPECT_EQ(m.x(0), c.x) << "ppem " << c.ppem;
    }
    machine m({100});
    ASSERT_EQ(m.run(code().push({0x1F, 0, 1}).op(DELTAC1).push({0}).op(RCVT)), 1);
    EXPECT_EQ(m.stack(), std::vector<i32>{128});
}

// On-curve flags and touched flags.
TEST_F(ttf_hint_ops, flags)
{
    machine m;
    std::vector<point> pts = {{0, 0}, {1, 0}, {2, 0, false}, {3, 0}};
    ASSERT_EQ(m.run(code().push({2}).op(FLIPPT).push({0, 1}).op(FLIPRGOFF).push({3, 3}).op(FLIPRGOFF)
                        .push({1, 0}).op(FLIPRGON).push({3}).ops({MDAP, SVTCA_Y}).push({3}).ops({MDAP, SVTCA_X})
                        .push({3}).op(UTP),
                    pts),
              1);
    EXPECT_EQ(m.flags(0), 0);
    EXPECT_EQ(m.flags(1), 0);
    EXPECT_EQ(m.flags(2), TTF_POINT_ON_CURVE);
    EXPECT_EQ(m.flags(3), TTF_POINT_TOUCHED_Y);
}

// Every allocation of set-up and of the font program's definitions failing in turn: the set-up
// fails cleanly with 902025 and frees what it made.
TEST_F(ttf_hint_ops, each_allocation_failing_in_turn)
{
    code fpgm = fdef(1, code().push({1})).append(code().push({0x91}).op(IDEF).push({2}).op(ENDF));
    for (int n = 1;; n++) {
        machine m({100, 200}, fpgm);
        pool_fail_at(rip.pool, n);
        int ok = m.set_up();
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!fired) {
            ASSERT_EQ(ok, 1);
            ASSERT_EQ(m.run(code().push({1}).op(CALL)), 1);
            EXPECT_EQ(m.stack(), std::vector<i32>{1});
            break;
        }
        EXPECT_EQ(ok, 0) << "allocation " << n;
        EXPECT_EQ(err_code(), 902025) << "allocation " << n;
        EXPECT_EQ(m.f.state, nullptr);
        err_clear();
    }
}

}  // namespace
