// The row converter's vector rows (AVX2, eight 4-byte pixels at a time; at width 2 also sixteen
// at a time with AVX-512, where the processor has it) against its plain rows and
// the chain: the pair form of a Lab to RGB conversion (a band's way out) and the grids (a device
// link, and a long RGB to Lab conversion sampled into one grid, an image's way in).  Each case
// runs at every width of kernel the switch allows (the plain rows at 0), in place and to rows
// apart, at counts around the vector width and at each 4-byte offset inside a 32-byte vector.
#include <algorithm>
#include <cstring>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/csc/csc_private.h"
#include "tests/support/pf_test.h"

namespace {

class csc_rows_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        csc_wide_kernels = 2;
        csc_exit();
        pf_lib_test::TearDown();
    }
};

// Pixels that reach every value of each channel next to many values of the others: (L, a) and
// (L, b) pairs with the third channel spread, runs of equal pixels, the corners; byte 3 varies.
std::vector<u32> sample_pixels(void)
{
    std::vector<u32> px;
    for (u32 x = 0; x < 256; x++)
        for (u32 y = 0; y < 256; y += 5) {
            px.push_back(x | y << 8 | ((x * 7 + y * 3) & 255) << 16 | (x ^ y) << 24);
            px.push_back(x | ((x * 5 + y) & 255) << 8 | y << 16 | (x + y) << 24);
        }
    for (u32 c : {0u, 0x00FFFFFFu, 0x00808080u, 0x00FF0000u, 0x0000FF00u, 0x000000FFu})
        for (int k = 0; k < 11; k++) px.push_back(c | (u32)k << 24);
    return px;
}

// The chain's bytes of each pixel, byte 3 kept.
std::vector<u32> chain_pixels(const csc_compiled_step *chain, const std::vector<u32> &px)
{
    std::vector<u32> want(px.size());
    for (size_t i = 0; i < px.size(); i++) {
        i32 v[CSC_CHANNELS] = {csc_from_byte(px[i] & 255), csc_from_byte(px[i] >> 8 & 255), csc_from_byte(px[i] >> 16 & 255)};
        for (const csc_compiled_step *s = chain; s; s = s->next) s->kernel(s, v);
        want[i] = csc_to_byte(v[0]) | csc_to_byte(v[1]) << 8 | (u32)csc_to_byte(v[2]) << 16 | (px[i] & 0xFF000000u);
    }
    return want;
}

// A row converter over 4-byte pixels: count pixels from in to out (the same or apart), moving
// nothing; false when it failed.
using rows_fn = bool (*)(void *ctx, i32 count, const u8 *in, u8 *out);

// Every layout case of `rows` at each kernel width against want (the bytes of px): in place and
// apart (out's byte 3 kept), at offsets 0..7 pixels into the buffer, counts 1..40 and the whole
// sample, the pixel after the last untouched.
void check_layouts(rows_fn rows, void *ctx, const std::vector<u32> &px, const std::vector<u32> &want, const char *what)
{
    std::vector<i32> counts;
    for (i32 n = 1; n <= 40; n++) counts.push_back(n);
    counts.push_back((i32)px.size() - 8);
    const u32 GUARD = 0x5AA5C33Cu;
    for (int wide : {2, 1, 0}) {
        csc_wide_kernels = wide;
        for (bool in_place : {true, false})
            for (int at = 0; at < 8; at++)
                for (i32 n : counts) {
                    i32 room = (i32)px.size() - n, first = (at * 131 + n * 17) % room;   // where in the sample
                    std::vector<u32> in(px.size() + 16, GUARD), out(px.size() + 16, GUARD);
                    std::copy(px.begin() + first, px.begin() + first + n, in.begin() + at);
                    for (i32 i = 0; i < n; i++) out[at + i] = 0x00123456u | (u32)(i * 37) << 24;
                    u32 *dst = in_place ? &in[at] : &out[at];
                    ASSERT_TRUE(rows(ctx, n, (const u8 *)&in[at], (u8 *)dst));
                    for (i32 i = 0; i < n; i++) {
                        u32 keep = in_place ? px[first + i] : 0x00123456u | (u32)(i * 37) << 24;
                        u32 expect = (want[first + i] & 0x00FFFFFFu) | (keep & 0xFF000000u);
                        if (dst[i] != expect)
                            FAIL() << what << " kernels " << wide << (in_place ? " in place" : " apart") << " offset " << at
                                   << " count " << n << " pixel " << i << " input " << std::hex << px[first + i] << " gave "
                                   << dst[i] << " not " << expect;
                    }
                    ASSERT_EQ(dst[n], GUARD) << what << " kernels " << wide << " count " << n << ": past the row";
                }
    }
    csc_wide_kernels = 2;
}

bool pair_rows(void *ctx, i32 count, const u8 *in, u8 *out)
{
    u8 *q[3] = {out, out + 1, out + 2};
    csc_pair_form_rows((const csc_pair_form *)ctx, count, in, in + 1, in + 2, 4, q, 4);
    return q[0] == out + 4 * count;
}

bool convert_rows(void *ctx, i32 count, const u8 *in, u8 *out)
{
    const u8 *ip[3] = {in, in + 1, in + 2};
    u8 *op[3] = {out, out + 1, out + 2};
    return csc_convert((csc_converter *)ctx, count, ip, op, 4, 4) != 0;
}

// The pair form of Lab to each RGB output gives the chain's bytes, by vector and plain rows
// alike; the vector rows' closing bytes are the closing step's at every working value.
TEST_F(csc_rows_test, pair_form_rows_give_the_chain_bytes)
{
    std::vector<u32> px = sample_pixels();
    for (int space : {CSC_RGB, CSC_SRGB}) {
        csc_converter *c = csc_space_converter(CSC_LAB, space, 0);
        ASSERT_NE(c, nullptr);
        csc_compiled_step *chain = nullptr;
        ASSERT_TRUE(csc_compile(c, 12, &chain));
        csc_pair_form *form = csc_pair_form_new(chain);
        ASSERT_NE(form, nullptr) << "Lab to space " << space << " has no pair form";
        check_layouts(pair_rows, form, px, chain_pixels(chain, px), "pair form");
        i64 bad;
        EXPECT_TRUE(csc_pair_form_vector_check(form, &bad)) << "space " << space << " value " << bad;
        csc_pair_form_free(form);
        csc_compiled_free(chain);
        csc_release(c);
    }
}

// A device link of one grid step (its values at several scales of the 12-bit codes) gives the
// grid kernel's bytes, by vector and plain rows alike.
TEST_F(csc_rows_test, grid_rows_give_the_kernel_bytes)
{
    static const int ch[3] = {0, 1, 2};
    static const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    std::vector<u32> px = sample_pixels();
    for (int nodes : {17, 33, 9}) {
        csc_converter *c = csc_new(3, 3);
        std::vector<u8> g((size_t)nodes * nodes * nodes * 3);
        for (int a = 0; a < nodes; a++)
            for (int b = 0; b < nodes; b++)
                for (int d = 0; d < nodes; d++) {
                    u8 *p = &g[(((size_t)a * nodes + b) * nodes + d) * 3];
                    p[0] = (u8)std::min(255, a * 256 / (nodes - 1));
                    p[1] = (u8)std::min(255, b * d * 3);
                    p[2] = (u8)(255 - std::min(255, (a + d) * 128 / (nodes - 1)));
                }
        ASSERT_TRUE(csc_add_mv_lut8(c, 3, ch, 3, ch, nodes, g.data(), unit, 1));
        ASSERT_TRUE(csc_build(c));
        u32 one = px[0];
        ASSERT_TRUE(convert_rows(c, 1, (const u8 *)&one, (u8 *)&one));   // compiles it
        ASSERT_TRUE(c->chain && !c->chain->next && c->chain->kind == 0) << nodes << " nodes: not one grid step";
        check_layouts(convert_rows, c, px, chain_pixels(c->chain, px), "grid");
        csc_release(c);
    }
}

// A long RGB to Lab conversion, once it has converted enough pixels to be sampled into one grid
// (an image's way into the render space), gives the same bytes by vector and plain rows.
TEST_F(csc_rows_test, sampled_grid_rows_match_the_plain_rows)
{
    csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    ASSERT_NE(c, nullptr);
    std::vector<u32> px = sample_pixels(), row(4096);
    for (int k = 0; k < (1 << 20) / 4096 + 1; k++) {   // past the point where the chain is sampled
        for (size_t i = 0; i < row.size(); i++) row[i] = px[(i * 7 + (size_t)k * 4096) % px.size()];
        ASSERT_TRUE(convert_rows(c, (i32)row.size(), (const u8 *)row.data(), (u8 *)row.data()));
    }
    csc_wide_kernels = 0;
    std::vector<u32> want = px;
    ASSERT_TRUE(convert_rows(c, (i32)want.size(), (const u8 *)want.data(), (u8 *)want.data()));
    check_layouts(convert_rows, c, px, want, "sampled grid");
    csc_release(c);
}

// A long conversion between table spaces, once sampled into one grid, holds at every node what
// the chain's steps give that node's codes (each value limited to the range, three bits below
// the 12-bit scale), with the sampling's vector lanes and without; and converting the cells'
// centres through the grid strays at most 2 codes from the chain, the grid's condition.
TEST_F(csc_rows_test, sampled_grid_holds_the_chain_at_its_nodes)
{
    static const int pairs[][2] = {{CSC_RGB, CSC_LAB}, {CSC_SRGB, CSC_LAB}, {CSC_RGB, CSC_PF_LAB}, {CSC_XYZ, CSC_LAB},
                                   {CSC_SRGB, CSC_XYZ}, {CSC_LAB, CSC_XYZ}};
    std::vector<u32> px = sample_pixels(), row(4096);
    int grids = 0;
    for (const auto &pair : pairs)
        for (int wide : {2, 0}) {
            csc_wide_kernels = wide;
            csc_converter *c = csc_space_converter(pair[0], pair[1], 0);
            ASSERT_NE(c, nullptr);
            for (int k = 0; k < (1 << 20) / 4096 + 1; k++) {   // past the point where the chain is sampled
                for (size_t i = 0; i < row.size(); i++) row[i] = px[(i * 7 + (size_t)k * 4096) % px.size()];
                ASSERT_TRUE(convert_rows(c, (i32)row.size(), (const u8 *)row.data(), (u8 *)row.data()));
            }
            const csc_compiled_step *g = csc_sampled_grid(c);
            if (g) {
                grids++;
                const int n = 33;
                ASSERT_EQ(g->u.grid.nodes, n);
                auto code = [](int t) { return (u32)std::min(t * 8, 255); };
                for (int a = 0; a < n; a++)
                    for (int b = 0; b < n; b++)
                        for (int d = 0; d < n; d++) {
                            u32 in = code(a) | code(b) << 8 | code(d) << 16;
                            i32 v[CSC_CHANNELS] = {csc_from_byte(code(a)), csc_from_byte(code(b)), csc_from_byte(code(d))};
                            for (const csc_compiled_step *s = c->chain; s; s = s->next) s->kernel(s, v);
                            const i16 *node = g->u.grid.grid + (((size_t)a * n + b) * n + d) * 3;
                            for (int o = 0; o < 3; o++)
                                if (node[o] != (i16)((std::clamp(v[o], 0, CSC_ONE) + 16) >> 5))
                                    FAIL() << "spaces " << pair[0] << " to " << pair[1] << " kernels " << wide << " node "
                                           << std::hex << in << " output " << o << ": " << node[o] << " not "
                                           << ((std::clamp(v[o], 0, CSC_ONE) + 16) >> 5);
                        }
                std::vector<u32> centres;
                for (int a = 0; a < n - 1; a++)
                    for (int b = 0; b < n - 1; b++)
                        for (int d = 0; d < n - 1; d++)
                            centres.push_back(std::min(a * 8 + 4, 252) | std::min(b * 8 + 4, 252) << 8 |
                                              (u32)std::min(d * 8 + 4, 252) << 16);
                std::vector<u32> want = chain_pixels(c->chain, centres), got = centres;
                ASSERT_TRUE(convert_rows(c, (i32)got.size(), (const u8 *)got.data(), (u8 *)got.data()));
                for (size_t i = 0; i < got.size(); i++)
                    for (int o = 0; o < 3; o++)
                        ASSERT_LE(std::abs((int)(got[i] >> 8 * o & 255) - (int)(want[i] >> 8 * o & 255)), 2)
                            << "spaces " << pair[0] << " to " << pair[1] << " centre " << std::hex << centres[i];
            }
            csc_release(c);
            csc_exit();   // the next converter is made and sampled afresh
        }
    csc_wide_kernels = 2;
    EXPECT_GE(grids, 4);
}

}  // namespace

namespace {

// Rows of a long conversion between each pair of table spaces, converted in place before the
// chain is sampled into a grid or given its pair form: rows that miss the cache (the sample's
// mixed colours) go through the chain's lanes where they apply (a first step of per-channel
// curves looked up at each input byte), and every pixel gets the chain's bytes, at each kernel
// width.  Long rows that miss the cache alternate with short ones of every
// length up to two vectors, which then leave it alone too (an image's rows): each row's last
// pixels, short of a vector, the last one included, get the chain's bytes as well.
TEST_F(csc_rows_test, chain_lanes_give_the_chain_bytes)
{
    static const int spaces[] = {CSC_XYZ, CSC_LAB, CSC_PF_LAB, CSC_SRGB, CSC_RGB};
    std::vector<u32> px = sample_pixels();
    int long_chains = 0;
    for (int from : spaces)
        for (int to : spaces) {
            if (from == to) continue;
            for (int wide : {2, 1, 0}) {
                csc_wide_kernels = wide;
                csc_converter *c = csc_space_converter(from, to, 0);
                ASSERT_NE(c, nullptr);
                std::vector<u32> got = px;
                static const i32 rows[] = {257, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 63, 64, 65};
                size_t k = 0;
                for (size_t at = 0; at < got.size(); at += rows[k++ % 16]) {
                    i32 n = (i32)std::min<size_t>(rows[k % 16], got.size() - at);
                    ASSERT_TRUE(convert_rows(c, n, (const u8 *)&got[at], (u8 *)&got[at]));
                }
                std::vector<u32> want = chain_pixels(c->chain, px);
                long_chains += wide == 0 && c->chain && c->chain->next;
                for (size_t i = 0; i < px.size(); i++)
                    if (got[i] != want[i])
                        FAIL() << "space " << from << " to " << to << " kernels " << wide << " pixel " << i << " input "
                               << std::hex << px[i] << " gave " << got[i] << " not " << want[i];
                csc_release(c);
            }
        }
    csc_wide_kernels = 2;
    EXPECT_GE(long_chains, 10);
}

}  // namespace
