// Colour conversion on the simulated card through the card tables, against the same converter's
// compiled chain run here (the card's 8-bit precision) and against csc_convert: every table-space
// pair, converters of the shapes the card takes (one-output grids, four outputs, channels in
// another order), and the table-driven block over a 1-D table.
#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/csc/csc_compiled.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"
#include "platform/board/bd_command.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

class sds_csc_test : public card_test {
protected:
    void begin()
    {
        start({card_board{512, 32}});
        ASSERT_EQ(ehm_init(), 1);
        ASSERT_EQ(open(), 1);
        ASSERT_EQ(elm_board_start(), 1);
        ASSERT_EQ(sds_init(), 1);
        q = si_queue(SI_QUEUE_SECONDARY);
    }
    void TearDown() override
    {
        csc_exit();
        sds_close();
        elm_board_stop();
        ehm_close();
        card_test::TearDown();
    }
    // Converts the pixels on the card, card memory to card memory (or in place).
    std::vector<u32> on_card(csc_converter *c, const std::vector<u32> &in, bool in_place = false)
    {
        u32 n = (u32)in.size(), ts, td;
        u32 *src = (u32 *)elm_malloc_board((i32)(4 * n), 4, &ts), *dst = (u32 *)elm_malloc_board((i32)(4 * n), 4, &td);
        EXPECT_TRUE(src && dst);
        if (!src || !dst)
            return {};
        memcpy(src, in.data(), 4 * n);
        memset(dst, 0xee, 4 * n);
        u32 *to = in_place ? src : dst;
        EXPECT_EQ(sds_csc_emit(c, q, (u32)(uintptr_t)src, 1, (u32)(uintptr_t)to, 1, n), 1) << err_code();
        EXPECT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
        std::vector<u32> out(to, to + n);
        elm_free(src, ts);
        elm_free(dst, td);
        return out;
    }
    command_queue *q = nullptr;
};

// The converter's chain compiled at 8 bits, run here on one pixel.
u32 chain8(const csc_compiled_step *chain, const csc_converter *c, u32 p)
{
    i32 v[CSC_CHANNELS] = {0};
    for (int i = 0; i < c->in_count; i++)
        v[i] = csc_from_byte((p >> (8 * i)) & 0xff);
    for (const csc_compiled_step *s = chain; s; s = s->next)
        s->kernel(s, v);
    u32 out = 0;
    for (int j = 0; j < c->out_count; j++)
        out |= (u32)csc_to_byte(v[j]) << (8 * j);
    return out;
}

u32 host_convert(csc_converter *c, u32 p)
{
    u8 in[4], out[4] = {};
    memcpy(in, &p, 4);
    const u8 *ip[4] = {in, in + 1, in + 2, in + 3};
    u8 *op[4] = {out, out + 1, out + 2, out + 3};
    EXPECT_EQ(csc_convert(c, 1, ip, op, 1, 1), 1);
    u32 r;
    memcpy(&r, out, 4);
    return r;
}

int byte_diff(u32 a, u32 b, int channels)
{
    int worst = 0;
    for (int j = 0; j < channels; j++)
        worst = std::max(worst, std::abs((int)((a >> (8 * j)) & 0xff) - (int)((b >> (8 * j)) & 0xff)));
    return worst;
}

// Colours of the "RGB" cube in space a (every table space holds them), random alpha bytes.
std::vector<u32> gamut_pixels(int a, std::mt19937 &rng)
{
    csc_converter *c = csc_space_converter(CSC_RGB, a, 0);
    std::vector<u32> px;
    for (int r = 0; r < 256; r += 51)
        for (int g = 0; g < 256; g += 51)
            for (int b = 0; b < 256; b += 51)
                px.push_back(host_convert(c, (u32)r | (u32)g << 8 | (u32)b << 16) | (rng() & 0xff000000u));
    csc_release(c);
    return px;
}

struct worst {
    int chain = 0, host = 0;
    bool clipped = false;   // the 8-bit chain has grid values that even the signed byte form cuts off
    int steps = 0;
};

int clip_scan(i16 *values, const i32 *, csc_compiled_step *st, void *data)
{
    for (int j = 0; j < st->out_count; j++)
        *(bool *)data |= values[st->u.grid.pos[j]] < -2064 || values[st->u.grid.pos[j]] > 6096;
    return 1;
}

// Runs a converter both ways: the card against the 8-bit chain and against csc_convert; the
// bytes past the converter's outputs come through unchanged.
worst compare(csc_converter *c, const std::vector<u32> &card, const std::vector<u32> &in)
{
    worst w;
    csc_compiled_step *chain = nullptr;
    EXPECT_EQ(csc_compile(c, 8, &chain), 1);
    for (csc_compiled_step *s = chain; s; s = s->next, w.steps++)
        if (s->kind == 0)
            csc_lut_fill_grid(s, clip_scan, &w.clipped);
    u32 keep = c->out_count >= 4 ? 0u : 0xffffffffu << (8 * c->out_count);
    for (size_t i = 0; i < in.size() && i < card.size(); i++) {
        int d = byte_diff(card[i], chain8(chain, c, in[i]), c->out_count);
        w.chain = std::max(w.chain, d);
        w.host = std::max(w.host, byte_diff(card[i], host_convert(c, in[i]), c->out_count));
        if ((card[i] & keep) != (in[i] & keep)) {
            ADD_FAILURE() << "pixel " << i << " lost its other bytes: " << std::hex << in[i] << " -> " << card[i];
            break;
        }
    }
    csc_compiled_free(chain);
    return w;
}

TEST_F(sds_csc_test, every_table_space_pair_converts_on_the_card_as_on_the_host)
{
    begin();
    // A sixth of the pairs (every space as source and as target) by default; all 361 with
    // SDS_ALL_PAIRS=1 (some 20 CPU-seconds under the sanitizers).
    bool all = getenv("SDS_ALL_PAIRS") != nullptr;
    std::mt19937 rng(3);
    int served = 0, pairs = 0, worst_chain = 0, worst_host = 0, exact = 0;
    std::set<std::pair<int, int>> software;
    for (int a = 1; a < 20; a++) {
        std::vector<u32> in = gamut_pixels(a, rng);
        for (int b = 1; b < 20; b++) {
            if (!all && (a * 7 + b) % 6)
                continue;
            csc_converter *c = csc_space_converter(a, b, 0);
            ASSERT_NE(c, nullptr);
            int hw = -1;
            ASSERT_EQ(sds_csc_setup(c, 4, &hw), 1) << err_code();
            pairs++;
            if (!hw) {
                software.insert({a, b});
                csc_release(c);
                continue;
            }
            served++;
            worst w = compare(c, on_card(c, in, (a + b) % 3 == 0), in);
            // One stage and nothing cut off: the card's 8-bit tables against the 8-bit chain.
            // Longer chains pass bytes between stages where the host keeps 12 bits, and grids
            // beyond the signed byte range lose their far values: both pinned as observed.
            if (w.steps <= 1 && !w.clipped)
                EXPECT_LE(w.chain, 3) << csc_space_name(a) << " to " << csc_space_name(b);
            else
                EXPECT_LE(w.chain, 60) << csc_space_name(a) << " to " << csc_space_name(b);
            exact += w.steps <= 1 && !w.clipped;
            worst_chain = std::max(worst_chain, w.chain);
            worst_host = std::max(worst_host, w.host);
            csc_release(c);
        }
    }
    // The card runs every pair; the host's own 12-bit conversion differs from the 8-bit chain by
    // what the compiled precision allows (compare the compiled chain's pinned error).
    EXPECT_EQ(served, pairs);
    EXPECT_TRUE(software.empty());
    EXPECT_LE(worst_host, 90);
    EXPECT_GE(exact * 10, pairs * 2);
    RecordProperty("worst_chain", worst_chain);
    RecordProperty("worst_host", worst_host);
    csc_space_cache_free();
    u32 used;
    elm_usage(&used, nullptr);
    EXPECT_EQ(used, 0u) << "tables freed with their converters";
}

// RGB to CMYK through a grid of four outputs, to one grey output (a single-output grid written
// straight into channel 2) and with the channels in another order, on both chips' layouts.
int separation(void *, const f32 *in, f32 *out, int release)
{
    if (release)
        return 1;
    f32 c = 1 - in[0], m = 1 - in[1], y = 1 - in[2], k = std::min(c, std::min(m, y));
    out[0] = c - k, out[1] = m - k, out[2] = y - k, out[3] = k;
    return 1;
}

int grey(void *, const f32 *in, f32 *out, int release)
{
    if (!release)
        out[0] = 0.3f * in[0] * in[0] + 0.59f * in[1] + 0.11f * std::sqrt(in[2]);
    return 1;
}

csc_converter *shaped(int kind)
{
    static const int ch[4] = {0, 1, 2, 3}, swapped[3] = {2, 0, 1}, to2[1] = {2};
    static const csc_bound unit[4] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}};
    csc_converter *c = csc_new(3, kind == 0 ? 4 : 3);
    csc_set_input_space(c, CSC_RGB);
    if (kind == 0)
        csc_add_mv_func(c, 3, ch, 4, ch, separation, nullptr, unit, 16, 0);
    else if (kind == 1)
        csc_add_mv_func(c, 3, ch, 1, to2, grey, nullptr, unit, 16, 0);
    else
        csc_add_mv_func(c, 3, swapped, 3, ch, separation, nullptr, unit, 16, 0);
    EXPECT_EQ(csc_build(c), 1);
    return c;
}

TEST_F(sds_csc_test, grids_of_each_shape)
{
    begin();
    std::mt19937 rng(11);
    std::vector<u32> in(3000);
    for (u32 &p : in)
        p = rng();
    for (int kind = 0; kind < 3; kind++) {
        csc_converter *c = shaped(kind);
        int hw;
        ASSERT_EQ(sds_csc_setup(c, 4, &hw), 1);
        ASSERT_EQ(hw, 1) << kind;
        std::vector<u32> card = on_card(c, in);
        worst w;
        if (kind == 1) {
            // One output into channel 2: the others come through.
            csc_compiled_step *chain = nullptr;
            ASSERT_EQ(csc_compile(c, 8, &chain), 1);
            for (size_t i = 0; i < in.size(); i++) {
                i32 v[CSC_CHANNELS] = {};
                for (int j = 0; j < 3; j++)
                    v[j] = csc_from_byte((in[i] >> (8 * j)) & 0xff);
                for (const csc_compiled_step *s = chain; s; s = s->next)
                    s->kernel(s, v);
                int want = csc_to_byte(v[2]);
                w.chain = std::max(w.chain, std::abs((int)((card[i] >> 16) & 0xff) - want));
                ASSERT_EQ(card[i] & 0xff00ffffu, in[i] & 0xff00ffffu) << i;
            }
            csc_compiled_free(chain);
        } else {
            w = compare(c, card, in);
        }
        // Inputs off channels 0-2 make the host interpolate its grid trilinearly, where the card
        // always goes by tetrahedra.
        EXPECT_LE(w.chain, kind == 2 ? 6 : 2) << "shape " << kind;
        EXPECT_LE(w.host, kind == 2 ? 6 : 3) << "shape " << kind;
        csc_release(c);
    }
}

// Tables follow the open board's revision: none are built, and none cached, before a board opens.
// The card's tables count as faithful only where they give a converter's colours as the host's
// conversion does: those of "Lab" to "RGB", a 16-node grid of bytes against the "RGB" curve at
// black and the gamut's edges, do not; "RGB" to "CMY" and a separation grid do, and on the card
// they stay within 2 codes of the host over the cube's colours.
TEST_F(sds_csc_test, faithful_tables_give_the_hosts_colours)
{
    begin();
    std::mt19937 rng(5);
    struct {
        const char *what;
        csc_converter *c;
        int source, faithful;
    } cases[] = {
        {"Lab to RGB", csc_space_converter(CSC_LAB, CSC_RGB, 0), CSC_LAB, 0},
        {"Lab to sRGB", csc_space_converter(CSC_LAB, CSC_SRGB, 0), CSC_LAB, 0},
        {"RGB to CMY", csc_space_converter(CSC_RGB, CSC_CMY, 0), CSC_RGB, 1},
        {"separation", shaped(0), CSC_RGB, 1},
    };
    for (auto &t : cases) {
        int hw = 0, faithful = -1;
        ASSERT_EQ(sds_csc_setup(t.c, 4, &hw), 1) << t.what;
        ASSERT_EQ(hw, 1) << t.what;
        ASSERT_EQ(sds_csc_faithful(t.c, &faithful), 1) << t.what;
        EXPECT_EQ(faithful, t.faithful) << t.what;
        std::vector<u32> in = gamut_pixels(t.source, rng);
        worst w = compare(t.c, on_card(t.c, in), in);
        if (faithful)
            EXPECT_LE(w.host, 2) << t.what;
        else
            EXPECT_GT(w.host, 2) << t.what;
        csc_release(t.c);
    }
}

// The probes are compared a block at a time, dark corner first, stopping at the first block
// that strays: conversions that follow the grid at black but stray by 2 codes further on
// ("Lab" to "XYZ", to linear "RGB" and to "RGB" 709) are found in the later blocks, and "Lab"
// to "PF Lab", which strays nowhere, is measured over every block.
TEST_F(sds_csc_test, faithfulness_is_probed_past_the_dark_corner)
{
    begin();
    const struct {
        int to, faithful;
    } cases[] = {{CSC_XYZ, 0}, {CSC_RGB_LINEAR, 0}, {CSC_RGB_709, 0}, {CSC_PF_LAB, 1}};
    for (const auto &t : cases) {
        csc_converter *c = csc_space_converter(CSC_LAB, t.to, 0);
        ASSERT_NE(c, nullptr) << t.to;
        int hw = 0, faithful = -1;
        ASSERT_EQ(sds_csc_setup(c, 4, &hw), 1) << t.to;
        ASSERT_EQ(hw, 1) << t.to;
        ASSERT_EQ(sds_csc_faithful(c, &faithful), 1) << t.to;
        EXPECT_EQ(faithful, t.faithful) << t.to;
        csc_release(c);
    }
}

TEST_F(sds_csc_test, no_tables_before_a_board_is_open)
{
    start({card_board{512, 32}});
    ASSERT_EQ(ehm_init(), 1);
    csc_converter *id = csc_new(3, 3);
    csc_set_input_space(id, CSC_RGB);
    csc_set_output_space(id, CSC_RGB);
    ASSERT_EQ(csc_build(id), 1);
    int hw = 1;
    ASSERT_EQ(sds_csc_setup(id, 4, &hw), 1);
    EXPECT_EQ(hw, 0);
    EXPECT_EQ(id->card_tables, nullptr);
    ASSERT_EQ(open(), 1);
    ASSERT_EQ(elm_board_start(), 1);
    ASSERT_EQ(sds_init(), 1);
    ASSERT_EQ(sds_csc_setup(id, 4, &hw), 1);
    EXPECT_EQ(hw, 1);
    csc_release(id);
}

// Identity converters need no stage: the conversion is a plain copy (or nothing in place).  The
// table-driven block runs a 1-D table over every byte; a long count goes through register 0x67.
TEST_F(sds_csc_test, identity_copy_and_the_table_block)
{
    begin();
    csc_converter *id = csc_new(3, 3);
    csc_set_input_space(id, CSC_RGB);
    csc_set_output_space(id, CSC_RGB);
    ASSERT_EQ(csc_build(id), 1);
    int hw;
    ASSERT_EQ(sds_csc_setup(id, 4, &hw), 1);
    ASSERT_EQ(hw, 1);
    EXPECT_EQ(((sds_card_tables *)id->card_tables)->count, 0);
    std::vector<u32> in(100);
    for (u32 i = 0; i < in.size(); i++)
        in[i] = i * 0x01030507u;
    EXPECT_EQ(on_card(id, in), in);
    EXPECT_EQ(on_card(id, in, true), in);
    csc_release(id);

    const u32 n = 70000;
    u32 ts, tt;
    u32 *px = (u32 *)elm_malloc_board((i32)(4 * n), 4, &ts);
    u8 *table = (u8 *)elm_malloc_board(BD_TABLE_CURVE_BYTES, 64, &tt);
    ASSERT_TRUE(px && table);
    for (int e = 0; e < 256; e++)
        for (int j = 0; j < 8; j++)
            table[8 * e + j] = (u8)(j < 4 ? 255 - e + j : 0x5a);
    for (u32 i = 0; i < n; i++)
        px[i] = i * 2654435761u;
    sds_stage s{};
    s.flags = SDS_SOURCE_PORT | SDS_DEST_PORT;
    s.source_port = 0x3085u + (1u << 24 | 2u << 26 | 0u << 28 | 3u << 30);   // inputs from bytes 1, 2, 0, 3
    s.dest_port = 0x3080u + (0u << 24 | 1u << 26 | 2u << 28) + (8u << 16);  // byte 3 kept
    ASSERT_EQ(sds_table_block(q, (u32)(uintptr_t)px, (u32)(uintptr_t)px, n, s.source_port, s.dest_port, s.flags,
                              (u32)(uintptr_t)table, BD_TABLE_KIND_WIDE + BD_KIND_SOURCE_PORT + 0x10),
              1);
    ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
    for (u32 i = 0; i < n; i++) {
        u32 p = i * 2654435761u, b[4] = {(p >> 8) & 0xff, (p >> 16) & 0xff, p & 0xff, p >> 24};
        u32 want = (255 - b[0]) | ((256 - b[1]) & 0xff) << 8 | ((257 - b[2]) & 0xff) << 16 | (p & 0xff000000u);
        ASSERT_EQ(px[i], want) << i;
    }
    elm_free(px, ts);
    elm_free(table, tt);
}

// Building the tables and running them with each allocation failing in turn: the set-up or the
// run answers 0 and nothing stays behind in card memory; once nothing fails both work.
TEST_F(sds_csc_test, each_allocation_failing_in_turn)
{
    begin();
    csc_converter *grid = shaped(0), *curves = csc_space_converter(CSC_SRGB, CSC_XYZ, 0);
    ASSERT_TRUE(grid && curves);
    u32 tag;
    u32 *px = (u32 *)elm_malloc_board(4 * 64, 4, &tag);
    ASSERT_NE(px, nullptr);
    auto workload = [&]() {
        int ok = 1;
        for (csc_converter *c : {grid, curves}) {
            int hw = 0;
            if (!sds_csc_setup(c, 4, &hw) || !hw) {
                ok = 0;
                continue;
            }
            u32 a = (u32)(uintptr_t)px;
            ok &= sds_csc_emit(c, q, a, 1, a, 1, 64) && si_queue_wait(q, si_queue_position(q));
            c->card_release(c->card_tables);
            c->card_tables = nullptr;
        }
        return ok;
    };
    u32 base;
    elm_usage(&base, nullptr);
    ASSERT_EQ(workload(), 1);
    for (int n = 1;; n++) {
        pool_fail_at(rip.pool, n);
        int ok = workload();
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        err_clear();
        u32 used;
        elm_usage(&used, nullptr);
        ASSERT_EQ(used, base) << "allocation " << n;
        if (!fired) {
            EXPECT_EQ(ok, 1);
            break;
        }
    }
    elm_free(px, tag);
    csc_release(grid);
    csc_release(curves);
}

// The four grid layouts place every node and copy at its own entry inside the table.
TEST(sds_grid, layouts_are_one_to_one)
{
    for (int wide : {0, 1})
        for (int newer : {0, 1}) {
            u32 entries = bd_grid_bytes(wide, newer) / (wide ? 4 : 1);
            std::vector<int> seen(entries);
            for (u32 i0 = 0; i0 < 16; i0++)
                for (u32 i1 = 0; i1 < 16; i1++)
                    for (u32 i2 = 0; i2 < 16; i2++)
                        for (u32 k = 0; k < (newer ? 8u : 1u); k += 2) {
                            u32 at = bd_grid_entry(wide, newer, i0, i1, i2, k);
                            ASSERT_LT(at, entries);
                            ASSERT_EQ(seen[at]++, 0) << wide << newer << " " << i0 << i1 << i2 << k;
                        }
        }
    // Hand-worked entries: (i0, i1, i2) = (3, 5, 9).
    EXPECT_EQ(bd_grid_entry(1, 0, 3, 5, 9, 0), 2191u);
    EXPECT_EQ(bd_grid_entry(0, 0, 3, 5, 9, 0), 2205u);
    EXPECT_EQ(bd_grid_entry(1, 1, 3, 5, 9, 4), 8381u);
}

}  // namespace
