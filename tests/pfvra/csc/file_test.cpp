// Colour table files: the format's errors with their line numbers, tables read back node for node,
// a table sampled from lcms2 checked against lcms2, conversions before and after the table, the
// grey axis of Lab tables, line ends, and loading by name (profile first).
#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <string>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/icc/icc.h"
#include "tests/support/icc_fixtures.h"
#include "tests/support/pf_fs_test.h"

namespace {

// Tests write their tables as strings, which read and load turn into named memory files. Each text
// is stored in kept first, so it lives as long as the fixture; csc_exit again runs before the base
// TearDown.
class csc_file_test : public pf_fs_test {
protected:
    // A deque does not move its elements when it grows at the end, so a string already handed to
    // memory_file keeps its address while later ones are added. A vector would not promise that.
    std::deque<std::string> kept;
    void TearDown() override
    {
        csc_exit();
        pf_fs_test::TearDown();
    }
    // Goes straight to the table reader, with no attempt to read a profile, so the error code is
    // the reader's own. The result is null on failure and otherwise belongs to the caller.
    csc_converter *read(const std::string &text)
    {
        kept.push_back(text);
        std::string name = memory_file(kept.back());
        return csc_read_csc_file(rip.general_chain, name.c_str());
    }
    // Takes the general entry, which tries a profile before a table; result receives the status
    // that csc_load reports beside the converter.
    csc_converter *load(const std::string &text, int flags, int *result)
    {
        kept.push_back(text);
        std::string name = memory_file(kept.back());
        return csc_load(rip.general_chain, name.c_str(), flags, result);
    }
};

const char k_head[] = "input-dimensions 3\noutput-dimensions 3\ninput-space RGB\noutput-space Lab\nendheader\n";

// Gives one curve as a single line of 256 numbers. Tests edit this text by searching for forms
// such as " 3.0000 ", so the four decimals and the single blanks between numbers must stay.
std::string ramp(double gamma = 1)
{
    std::string s;
    char buf[32];
    for (int i = 0; i < 256; i++) {
        snprintf(buf, sizeof buf, "%.4f", i == 255 ? 255.0 : 255 * std::pow(i / 255.0, gamma));
        s += buf;
        s += i < 255 ? " " : "\n";
    }
    return s;
}

// A grid of n nodes per side over three inputs from a function of the node's indexes.
template <class F>
std::string grid(int n, int outs, F f)
{
    // The keyword line is part of the returned text, so callers append the result directly after
    // their header or their curves.
    std::string s = "cc-table\n";
    char buf[64];
    for (int i = 0; i < n * n * n; i++) {
        double v[8];
        // The first input varies slowest. With n = 16, i = 291 gives the indexes 1, 2, 3, since
        // 256 + 2 x 16 + 3 = 291.
        f(i / (n * n), i / n % n, i % n, v);
        for (int o = 0; o < outs; o++) {
            snprintf(buf, sizeof buf, "%s%.4f", o ? ":" : "", v[o]);
            s += buf;
        }
        s += "\n";
    }
    return s;
}

TEST_F(csc_file_test, malformed_tables_are_refused_with_their_line)
{
    std::string long_line = "error " + std::string(4100, '1') + "\n";
    std::string dist_bad = ramp();
    // The blank before the 3 keeps the search from stopping at 13.0000. The curve then runs 2, 9,
    // 4, so the order breaks at the 4.
    dist_bad.replace(dist_bad.find(" 3.0000 "), 8, " 9.0000 ");
    std::string dist_tab = ramp();
    dist_tab[dist_tab.find(' ')] = '\t';
    const struct {
        const char *name;
        std::string text;
        int code, line;
    } cases[] = {
        {"no outputs", "output-dimensions 0\n", 605021, 1},
        {"nine outputs", "output-dimensions 9\n", 605021, 1},
        {"four inputs", "output-dimensions 3\ninput-dimensions 4\n", 605021, 2},
        {"one node", "nodes-per-side 1\n", 605022, 1},
        {"blank after a number", "output-dimensions 3 \n", 605028, 1},
        {"error value", "error 1.5x\n", 605028, 1},
        {"endheader with a value", "endheader x\n", 605028, 1},
        {"body keyword in the header", "input-dimensions 3\ncc-table\n", 605028, 2},
        {"header keyword in the body", std::string(k_head) + "error 1\n", 605028, 6},
        {"comment in the body", std::string(k_head) + "# note\n", 605028, 6},
        {"line too long", long_line, 605027, 1},
        {"header without its end", "input-dimensions 3\n", 605027, 2},
        {"last line without a line end", "input-dimensions 3", 605027, 1},
        {"curve out of order", std::string(k_head) + "distribution\n" + dist_bad, 605025, 7},
        {"curve on a second channel out of order", std::string(k_head) + "distribution\n" + ramp() + dist_bad, 605025, 8},
        {"tab between curve numbers", std::string(k_head) + "distribution\n" + dist_tab, 605028, 7},
        {"curve cut short", std::string(k_head) + "distribution\n0 1 2\n", 605028, 7},
        {"curve not starting at 0", std::string(k_head) + "distribution\n1" + ramp().substr(1), 605025, 7},
        {"blank before a colon", "input-dimensions 3\noutput-dimensions 3\ninput-space x\noutput-space Lab\nendheader\ninput-bounds 0 :1 0:1 0:1\n", 605028, 6},
        {"blank after the last pair", "input-dimensions 3\noutput-dimensions 3\ninput-space x\noutput-space Lab\nendheader\ninput-bounds 0:1 0:1 0:1 \n", 605028, 6},
        {"conversion into no table space", std::string(k_head) + "pre-LUT-conversion-out Luv\n", 605028, 6},
        {"table before its sizes", "input-dimensions 3\noutput-dimensions 3\nendheader\ncc-table\n", 605028, 4},
        {"grid too large", "input-dimensions 3\noutput-dimensions 8\nnodes-per-side 256\nendheader\ncc-table\n", 605022, 5},
        {"node with a wrong separator", "input-dimensions 3\noutput-dimensions 3\nnodes-per-side 2\nendheader\ncc-table\n1:2:3\n1;2;3\n", 605028, 7},
        {"nodes missing at the end", "input-dimensions 3\noutput-dimensions 3\nnodes-per-side 2\nendheader\ncc-table\n1:2:3\n", 605028, 7},
        {"node with too few numbers", "input-dimensions 3\noutput-dimensions 3\nnodes-per-side 2\nendheader\ncc-table\n1:2\n", 605028, 6},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        csc_converter *c = read(k.text);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(err_code(), k.code);
        // Stops the test if the arguments are absent, since the next line reads the second one,
        // which holds the line number.
        ASSERT_GE(rip.err.arg_count, 2);
        EXPECT_EQ(std::string(rip.err.args[1]), std::to_string(k.line));
        // On the expected path c is null; the call is there so that a table accepted by mistake is
        // not left behind for the next case.
        csc_release(c);
        err_clear();
    }
}

TEST_F(csc_file_test, inconsistent_tables_are_refused)
{
    // Each line here can be read by itself, but the parts contradict each other, so only the code
    // is checked and no line number. Without a table the channels pass straight through, so 3
    // inputs cannot give 4 outputs. An empty line ends the file's content, so a cc-table after it
    // does not count and the same 605026 results.
    const struct {
        const char *name;
        std::string text;
        int code;
    } cases[] = {
        {"no table and unequal sizes", "input-dimensions 3\noutput-dimensions 4\nendheader\n", 605026},
        {"table after an empty line", "input-dimensions 3\noutput-dimensions 4\nnodes-per-side 2\nendheader\n\ncc-table\n", 605026},
        {"pre conversion without its output", std::string(k_head) + "pre-LUT-conversion-in RGB\n", 605206},
        {"post conversion without its input", std::string(k_head) + "post-LUT-conversion-out Lab\n", 605208},
        {"pre conversion from another space", std::string(k_head) + "pre-LUT-conversion-in sRGB\npre-LUT-conversion-out Lab\n", 605205},
        {"post conversion into another space", std::string(k_head) + "post-LUT-conversion-in RGB\npost-LUT-conversion-out sRGB\n", 605207},
        {"conversion from a space without chains", "input-dimensions 3\noutput-dimensions 3\ninput-space CMYK_image_setter\noutput-space Lab\nendheader\npre-LUT-conversion-out Lab\n", 1301217},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        csc_converter *c = read(k.text);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(err_code(), k.code);
        csc_release(c);
        err_clear();
    }
}

TEST_F(csc_file_test, grid_nodes_are_read_in_order)
{
    // Node (i0, i1, i2) of a 2 x 2 x 2 grid holds 10 i0 + 20 i1 + 40 i2 and its mirror: each
    // corner of the input cube maps exactly onto its node.  Lines may end in CR, LF or CR LF.
    std::string body = "input-dimensions 3\noutput-dimensions 2\nnodes-per-side 2\ninput-space scanner\r\noutput-space raw\r\nendheader\r\n"
                       "output-bounds 0:255 0:255\ncc-table\n";
    for (int i = 0; i < 8; i++) {
        int v = 10 * (i >> 2) + 20 * (i >> 1 & 1) + 40 * (i & 1);
        // Blanks and tabs around the colon are allowed between the numbers of a node. Even nodes
        // end in CR LF and odd ones in CR, and the last has no line end at all, which a grid
        // accepts although a header line does not.
        body += std::to_string(v) + " :\t" + std::to_string(255 - v) + (i == 7 ? "" : i % 2 ? "\r" : "\r\n");
    }
    csc_converter *c = read(body);
    ASSERT_NE(c, nullptr) << err_code();
    // Two inputs and two outputs need no table because the counts agree. The space name is a free
    // one, so the file gives its input bounds itself.
    csc_converter *two = read("input-dimensions 2\noutput-dimensions 2\ninput-space pair\nendheader\ninput-bounds 0:1 0:1\n");
    EXPECT_NE(two, nullptr) << err_code();
    csc_release(two);
    EXPECT_EQ(csc_input_channels(c), 3);
    EXPECT_EQ(csc_output_channels(c), 2);
    EXPECT_STREQ(csc_output_space_name(c), "raw");
    for (int i = 0; i < 8; i++) {
        // Bit 2 of i is the first input and bit 0 the third, the same order as in the file. Node 5
        // is the corner (1, 0, 1) and holds 10 + 40 = 50 and 205.
        f32 in[8] = {(f32)(i >> 2), (f32)(i >> 1 & 1), (f32)(i & 1)}, out[8];
        ASSERT_TRUE(csc_convert_colour(c, in, out));
        int v = 10 * (i >> 2) + 20 * (i >> 1 & 1) + 40 * (i & 1);
        // The values come back as 0..255 and not as 0..1 because the file sets its output bounds
        // to 0:255.
        EXPECT_NEAR(out[0], v, 1e-4);
        EXPECT_NEAR(out[1], 255 - v, 1e-4);
    }
    csc_release(c);
}

TEST_F(csc_file_test, table_sampled_from_lcms2_agrees_with_it)
{
    // A Lab to CMYK table of 16 nodes per side sampled from lcms2's transform into the test
    // printer profile, then read back and compared with lcms2 between the nodes.
    std::string profile = icc_fixture_cmyk_lut16();
    cmsHPROFILE lab = cmsCreateLab2Profile(nullptr);
    cmsHPROFILE prt = cmsOpenProfileFromMem(profile.data(), (cmsUInt32Number)profile.size());
    // NOOPTIMIZE asks lcms2 not to replace the profile's pipeline with a simplified one, so that
    // the samples follow the profile's own tables.
    cmsHTRANSFORM t = cmsCreateTransform(lab, TYPE_Lab_DBL, prt, TYPE_CMYK_DBL, INTENT_PERCEPTUAL, cmsFLAGS_NOOPTIMIZE);
    ASSERT_NE(t, nullptr);
    const int n = 16;
    std::string text = "# sampled from the test printer\ninput-dimensions 3\noutput-dimensions 4\nnodes-per-side 16\n"
                       "input-space Lab\noutput-space CMYK\nendheader\noutput-bounds 0:1 0:1 0:1 0:1\n";
    text += grid(n, 4, [&](int i0, int i1, int i2, double *v) {
        // The 16 nodes span L 0..100 and a, b -128..127, the latter in steps of 255 / 15 = 17.
        // These must be the ranges the reader gives to Lab, or each sample would land on the wrong
        // colour.
        double in[3] = {i0 * 100.0 / 15, -128 + i1 * 255.0 / 15, -128 + i2 * 255.0 / 15}, out[4];
        cmsDoTransform(t, in, out, 1);
        // lcms2 gives ink as 0..100 while the file's numbers run 0..255, so 40 percent is written
        // as 102.
        for (int o = 0; o < 4; o++) v[o] = out[o] / 100 * 255;
    });
    csc_converter *c = read(text);
    ASSERT_NE(c, nullptr) << err_code();
    double worst = 0, worst_compiled = 0;
    for (int L = 5; L <= 95; L += 9)
        for (int a = -100; a <= 100; a += 23)
            for (int b = -100; b <= 100; b += 23) {
                double in[3] = {(double)L, (double)a, (double)b}, want[4];
                cmsDoTransform(t, in, want, 1);
                f32 fin[8] = {(f32)L, (f32)a, (f32)b}, got[8];
                ASSERT_TRUE(csc_convert_colour(c, fin, got));
                // The same colour as 8-bit codes: L is scaled by 2.55 and rounded, while a and b
                // are whole numbers and only shift by 128.
                u8 code[3] = {(u8)std::lround(L * 2.55), (u8)(a + 128), (u8)(b + 128)}, out[4];
                // csc_convert takes one pointer per channel, so the three input bytes and the four
                // output bytes are each addressed separately.
                const u8 *ip[3] = {&code[0], &code[1], &code[2]};
                u8 *op[4] = {&out[0], &out[1], &out[2], &out[3]};
                ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
                // Rounding L to a code moves the colour: 14 x 2.55 = 35.7 becomes 36, which stands
                // for about 14.12. lcms2 is asked again at that exact colour, so that the rounding
                // is not counted as a table error.
                double at_code[3] = {code[0] / 2.55, code[1] - 128.0, code[2] - 128.0}, want_code[4];
                cmsDoTransform(t, at_code, want_code, 1);
                for (int o = 0; o < 4; o++) {
                    // Both differences are taken on the 0..255 scale: the converter's 0..1 times
                    // 255 against lcms2's 0..100 times 2.55.
                    worst = std::max(worst, std::fabs(got[o] * 255 - want[o] * 2.55));
                    worst_compiled = std::max(worst_compiled, std::fabs(out[o] - want_code[o] * 2.55));
                }
            }
    // A 16-node grid against lcms2's own 17-node tables: interpolation differences only.
    EXPECT_LE(worst, 5.0);
    EXPECT_LE(worst_compiled, 5.0);
    csc_release(c);
    cmsDeleteTransform(t);
    cmsCloseProfile(lab);
    cmsCloseProfile(prt);
}

TEST_F(csc_file_test, conversions_before_and_after_the_table)
{
    // RGB into Lab before an identity curve, Lab into sRGB after it: the whole is RGB to sRGB.
    std::string text = "input-dimensions 3\noutput-dimensions 3\ninput-space RGB\noutput-space sRGB\nendheader\n"
                       "pre-LUT-conversion-out Lab\npost-LUT-conversion-in Lab\ndistribution\n" +
                       ramp() + ramp() + ramp() + "\nerror this line is after the end\n";
    csc_converter *c = read(text);
    ASSERT_NE(c, nullptr) << err_code();
    // The built-in RGB to sRGB converter is the reference; it has no table, so the tolerance below
    // covers the curves and the way through Lab.
    csc_converter *ref = csc_space_converter(CSC_RGB, CSC_SRGB, 0);
    EXPECT_EQ(csc_input_space(c), CSC_RGB);
    EXPECT_EQ(csc_output_space(c), CSC_SRGB);
    for (f32 r : {0.1f, 0.5f, 0.9f})
        for (f32 g : {0.2f, 0.7f}) {
            f32 in[8] = {r, g, 0.4f}, got[8], want[8];
            ASSERT_TRUE(csc_convert_colour(c, in, got));
            ASSERT_TRUE(csc_convert_colour(ref, in, want));
            for (int o = 0; o < 3; o++) EXPECT_NEAR(got[o], want[o], 2e-3);
        }
    csc_release(ref);
    csc_release(c);
}

TEST_F(csc_file_test, lab_tables_reach_exact_black_and_white_on_the_grey_axis)
{
    // Chroma curves whose entry 127 lies on a node move up one place, so that entry 128 does;
    // the darkest and lightest grey nodes then hold exact black and white.
    std::string chroma;
    char buf[32];
    for (int i = 0; i < 256; i++) {
        // Entry 127 is 136 = 8 x 17, and 16 nodes over 0..255 lie 17 apart, so it falls exactly on
        // node 8. The second half climbs from there to 255 at entry 255.
        double v = i <= 127 ? i * 136.0 / 127 : 136 + (i - 127) * 119.0 / 128;
        snprintf(buf, sizeof buf, "%.6g%s", v, i < 255 ? " " : "\n");
        chroma += buf;
    }
    // All nodes hold 128, so exact 0 or 1 at the output cannot come from the file's own numbers,
    // only from the nodes that the reader has replaced.
    std::string text = "input-dimensions 3\noutput-dimensions 3\nnodes-per-side 16\ninput-space Lab\noutput-space out\nendheader\n"
                       "distribution\n" + ramp() + chroma + chroma +
                       grid(16, 3, [](int, int, int, double *v) { v[0] = v[1] = v[2] = 128; });
    csc_converter *c = read(text);
    ASSERT_NE(c, nullptr) << err_code();
    // The curves are the second stage in the list; a reader that puts another stage before them
    // would break this access.
    const csc_stage *curve = c->stages.first->next->stage;
    EXPECT_EQ(curve->u.lut.table[128], 2176);   // the old entry 127 (136 x 16)
    // Entry 1 keeps its own value, 136 / 127 x 16 = 17.1, stored as 17: the low end of the curve
    // is not moved.
    EXPECT_EQ(curve->u.lut.table[1], (i16)(136.0 / 127 * 16 + 0.5));
    f32 black[8] = {0, 0, 0}, white[8] = {100, 0, 0}, mid[8] = {50, 0, 0}, out[8];
    ASSERT_TRUE(csc_convert_colour(c, black, out));
    for (int o = 0; o < 3; o++) EXPECT_NEAR(out[o], 0, 1e-6);
    ASSERT_TRUE(csc_convert_colour(c, white, out));
    for (int o = 0; o < 3; o++) EXPECT_NEAR(out[o], 1, 1e-6);
    ASSERT_TRUE(csc_convert_colour(c, mid, out));
    // L = 50 falls halfway between the nodes 7 and 8 of 0..15, far from both ends, so the grey
    // there must still be the file's 128.
    EXPECT_NEAR(out[0], 128 / 255.0, 0.01);
    csc_release(c);
}

TEST_F(csc_file_test, loading_tries_a_profile_first)
{
    // A short table (fewer bytes than a profile header) is read as a table; the probe's error
    // does not stay behind.
    int result = -1;
    csc_converter *c = load(k_head, 0, &result);
    ASSERT_NE(c, nullptr) << err_code();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err_code(), 0);
    EXPECT_EQ(csc_stage_count(c), 0);
    csc_release(c);
    // The same text with flag 0x20 must report 1 where it reported 0 before; only the status is
    // checked here.
    c = load(k_head, 0x20, &result);
    EXPECT_EQ(result, 1);
    csc_release(c);
    // A profile is loaded as a profile, and a damaged one is never read as a table.
    c = load(icc_fixture_srgb(), 0, &result);
    ASSERT_NE(c, nullptr);
    // With flags 0 the converter starts on the profile's XYZ side, which also proves that the data
    // was not taken for a table.
    EXPECT_EQ(csc_input_space(c), CSC_XYZ);
    csc_release(c);
    // 200 bytes keep the 128-byte ICC header whole, so the data can still be recognised as a
    // profile, while the part after the header is cut short.
    std::string cut = icc_fixture_srgb().substr(0, 200);
    EXPECT_EQ(load(cut, 0, &result), nullptr);
    EXPECT_EQ(err_code(), 605223);
    err_clear();
    // Files that do not open: the profile reader's code through csc_load, the table reader's own.
    EXPECT_EQ(csc_load_file("no such table.csc"), nullptr);
    EXPECT_EQ(err_code(), 601002);
    err_clear();
    EXPECT_EQ(csc_read_csc_file(rip.general_chain, "no such table.csc"), nullptr);
    EXPECT_EQ(err_code(), 601010);
}

} // namespace
