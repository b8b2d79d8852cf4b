// Hostile and broken programs: each stops with its reason, leaves the glyph as it was loaded,
// and finishes in bounded time; endless loops, deep calls and huge counts meet the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "tests/pfvra/ttf/ttf_hint_vm.h"
#include "tests/support/pf_test.h"

using namespace hint_vm;

namespace {

class ttf_hint_hostile : public pf_lib_test {};

// Raw bytes, for programs that a well-formed push cannot express.
code bytes(std::initializer_list<u8> b) { return code(b); }

// NPUSHB with n bytes of data.
code npushb(int n)
{
    code c = bytes({0x40, (u8)n});
    c.b.insert(c.b.end(), (size_t)n, 1);
    return c;
}

struct hostile_case {
    const char *name;
    code program;
    ttf_stop stop;
};

TEST_F(ttf_hint_hostile, broken_glyph_programs_stop_with_their_reason)
{
    const hostile_case cases[] = {
        {"pop from an empty stack", code().op(POP), TTF_STACK_UNDERFLOW},
        {"pushing in a loop until the stack is full", bytes({0xB0, 0x01, 0xB8, 0xFF, 0xFB, 0x1C}), TTF_STACK_OVERFLOW},
        {"NPUSHB of more than the stack holds", npushb(100), TTF_STACK_OVERFLOW},
        {"point beyond the glyph zone", code().push({1000}).op(MDAP), TTF_BAD_POINT},
        {"point beyond the twilight zone", code().push({16, 0}).ops({SZP0, MDAP}), TTF_BAD_POINT},
        {"reference point beyond the zone", code().push({0, 500}).ops({SRP0, MDRP}), TTF_BAD_POINT},
        {"contour beyond the glyph", code().push({9}).op(SHC_RP2), TTF_BAD_POINT},
        {"flip range beyond the zone", code().push({0, 30000}).op(FLIPRGON), TTF_BAD_POINT},
        {"line in zone pointer 2", code().push({2}).op(SZP1).push({0, 1}).op(SPVTL), TTF_BAD_ZONE},
        {"control value beyond the table", code().push({5}).op(RCVT), TTF_BAD_CVT},
        {"negative control value", code().push({-1, 3}).op(WCVTP), TTF_BAD_CVT},
        {"storage beyond the area", code().push({32, 1}).op(WS), TTF_BAD_STORAGE},
        {"undefined function", code().push({3}).op(CALL), TTF_BAD_FUNCTION},
        {"function beyond the table", code().push({-7}).op(CALL), TTF_BAD_FUNCTION},
        {"opcode without a definition", bytes({0x91}), TTF_BAD_OPCODE},
        {"division by zero", code().push({64, 0}).op(DIV), TTF_DIVIDE_BY_ZERO},
        {"IF without EIF", code().push({0}).op(IF).push({1}), TTF_NO_EIF},
        {"ELSE without EIF", code().op(ELSE).push({1}), TTF_NO_EIF},
        {"ENDF outside a function", code().op(ENDF), TTF_NO_ENDF},
        {"jump before the code", code().push({-50}).op(JMPR), TTF_BAD_JUMP},
        {"jump past the code", code().push({50}).op(JMPR), TTF_BAD_JUMP},
        {"NPUSHW past the end", bytes({0x41, 3, 0, 1}), TTF_CODE_OVERRUN},
        {"PUSHW past the end", bytes({0xB9, 0, 1, 2}), TTF_CODE_OVERRUN},
        {"definition in a glyph program", code().push({0x92}).op(IDEF).op(ENDF), TTF_NOT_ALLOWED},
        {"CINDEX below the stack", code().push({1, 5}).op(CINDEX), TTF_BAD_ARGUMENT},
        {"MINDEX below the stack", code().push({1, -2}).op(MINDEX), TTF_BAD_ARGUMENT},
        {"negative loop", code().push({-1}).op(SLOOP), TTF_BAD_ARGUMENT},
        {"delta shift beyond 6", code().push({7}).op(SDS), TTF_BAD_ARGUMENT},
        {"huge loop count", code().push({0, 0, 30000}).ops({SLOOP, SHP_RP2}), TTF_STACK_UNDERFLOW},
        {"huge delta count", code().push({0x1F, 0, 30000}).op(DELTAP1), TTF_STACK_UNDERFLOW},
    };
    for (const hostile_case &c : cases) {
        machine m({100});
        ASSERT_EQ(m.run(c.program, {{1.3, 0}, {2, 0}}, {1}), 1) << c.name;
        EXPECT_EQ(m.stop(), c.stop) << c.name;
        EXPECT_EQ(m.x(0), 83) << c.name;   // as loaded: a failed program changes nothing
        EXPECT_FALSE(err_pending()) << c.name;
    }
}

// Endless loops, recursion and huge loop counts stop at the limits in bounded time, with the
// limits the library runs with.
TEST_F(ttf_hint_hostile, endless_programs_meet_the_limits)
{
    code fpgm = fdef(0, code().push({0}).op(CALL));                                     // recursion
    fpgm.append(fdef(1, code()));                                                       // nothing
    fpgm.append(fdef(2, bytes({0xB8, 0xFF, 0xFD, 0x1C})));                             // loops inside
    const hostile_case cases[] = {
        {"backward jump forever", bytes({0xB8, 0xFF, 0xFD, 0x1C}), TTF_TOO_MANY_JUMPS},
        {"recursion", code().push({0}).op(CALL), TTF_TOO_DEEP},
        {"loop inside a function", code().push({2}).op(CALL), TTF_TOO_MANY_JUMPS},
        {"LOOPCALL of 2^24 passes", code().push({16384, 16384}).op(MUL).push({1}).op(LOOPCALL), TTF_TOO_MANY_LOOPS},
    };
    for (const hostile_case &c : cases) {
        machine m({}, fpgm);
        ASSERT_EQ(m.run(c.program, {{1.3, 0}}), 1) << c.name;
        EXPECT_EQ(m.stop(), c.stop) << c.name;
        EXPECT_EQ(m.x(0), 83) << c.name;
    }
}

// The instruction budget counts loop passes and points visited by whole-zone instructions, so a
// program that keeps under the jump and loop caps with expensive steps still stops.
TEST_F(ttf_hint_hostile, budget_covers_expensive_steps)
{
    machine m({}, fdef(0, code().ops({IUP_X, IUP_Y}).push({1}).op(SHZ_RP2)));
    ASSERT_EQ(m.set_up(), 1);
    ttf_limits limits = {20000, 1000000, 1000000, 64};
    ASSERT_EQ(ttf_interp_set_limits(&m.f, &limits), 1);
    std::vector<point> pts(60, point{1, 1});
    ASSERT_EQ(m.run(code().push({1000, 0}).op(LOOPCALL), pts, {59}), 1);
    EXPECT_EQ(m.stop(), TTF_BUDGET);
    // The same program within the budget runs through.
    ASSERT_EQ(m.run(code().push({10, 0}).op(LOOPCALL), pts, {59}), 1);
    EXPECT_EQ(m.stop(), TTF_OK);
}

// Font programs that cannot be run make the font unusable, with nothing recorded.
TEST_F(ttf_hint_hostile, broken_font_programs_refuse_the_font)
{
    const code programs[] = {
        code().push({1}).op(FDEF).push({2}),                            // no ENDF
        code().push({1}).op(FDEF).push({2}).op(FDEF).op(ENDF).op(ENDF),  // definition inside one
        code().push({99}).op(FDEF).op(ENDF),                            // function beyond the table
        code().push({0x91}).op(IDEF).op(ENDF).push({0x92}).op(IDEF).op(ENDF).push({0x93}).op(IDEF).op(ENDF)
            .push({0x94}).op(IDEF).op(ENDF).push({0x95}).op(IDEF).op(ENDF),   // more than 4 definitions
        bytes({0x40, 9, 1}),                                            // pushes past the end
        code().push({1}).op(CALL),                                      // a call at the top level
    };
    for (const code &p : programs) {
        machine m({}, p);
        EXPECT_EQ(m.set_up(), 0);
        EXPECT_EQ(m.f.state, nullptr);
        EXPECT_FALSE(err_pending());
    }
}

}  // namespace
