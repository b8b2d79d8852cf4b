// Card colour matrices and kernels: the fixed-point forms, the values the card cannot hold, kernel
// classes and folding, and matrices run on the simulated card (saturating and wrapping) against
// the matrix product computed here.
#include <cmath>
#include <random>
#include <vector>

#include "pfvra/si/sds.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_private.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

class sds_test : public card_open_test {
protected:
};

i32 get24(const u8 *p) { return (i32)((u32)p[0] << 8 | (u32)p[1] << 16 | (u32)p[2] << 24) >> 8; }

TEST_F(sds_test, matrix_layout_and_range)
{
    begin();
    float m[4][5];
    for (int j = 0; j < 4; j++)
        for (int k = 0; k < 5; k++)
            m[j][k] = (float)(j * 5 + k + 1) / 8 * (k % 2 ? -1 : 1);
    sds_matrix *c;
    ASSERT_EQ(sds_matrix_create(m, &c), 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sds_matrix_address(c) % 64, 0u);
    for (int i = 0; i < 4; i++) {
        const u8 *b = c->card + 16 * i;
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(get24(b + 3 * k), std::lround(m[k][i] * 4096)) << i << k;
        EXPECT_EQ(get24(b + 12), std::lround(m[i][4] * 4096));
        EXPECT_EQ(b[15], 0);
    }
    c->refs++;
    sds_matrix_release(c);
    sds_matrix_release(c);
    u32 used;
    elm_usage(&used, nullptr);
    EXPECT_EQ(used, 0u);
    // 2048 x 4096 is past the 24-bit range: no matrix; 2047.999 still fits; -2048 fits exactly.
    struct { float v; bool made; } cases[] = {{2048.0f, false}, {2047.999f, true}, {-2048.0f, true}, {-2048.5f, false}, {NAN, false}};
    for (auto &k : cases) {
        float z[4][5] = {};
        z[2][1] = k.v;
        ASSERT_EQ(sds_matrix_create(z, &c), 1);
        EXPECT_EQ(c != nullptr, k.made) << k.v;
        sds_matrix_release(c);
    }
    EXPECT_EQ(sds_round(2.5), 3);
    EXPECT_EQ(sds_round(-2.5), -3);
    EXPECT_EQ(sds_round(-2.4), -2);
}

// Matrices of random multiples of 1/64 (exact in the card's form) run over random pixels in card
// memory, saturating and wrapping; the product is computed here in doubles.
TEST_F(sds_test, matrices_run_on_the_card_as_the_product_says)
{
    begin();
    std::mt19937 rng(5);
    const u32 n = 500;
    u32 tag;
    u32 *px = (u32 *)elm_malloc_board(4 * n, 4, &tag);
    ASSERT_NE(px, nullptr);
    command_queue *q = si_queue(SI_QUEUE_SECONDARY);
    for (int wrap : {0, 1})
        for (int trial = 0; trial < 4; trial++) {
            float m[4][5];
            for (auto &row : m)
                for (float &v : row)
                    v = (float)((int)(rng() % 257) - 128) / 64;
            sds_matrix *c;
            ASSERT_EQ(sds_matrix_create(m, &c), 1);
            ASSERT_NE(c, nullptr);
            std::vector<u32> in(n);
            for (u32 &p : in)
                p = rng();
            for (u32 i = 0; i < n; i++)
                px[i] = in[i];
            command_entry *e = si_queue_reserve(q, 1);
            ASSERT_NE(e, nullptr);
            *e = command_entry{{(wrap ? 0x30000000u : 0x30100000u) | n, 0x8def0080u, (u32)(uintptr_t)px,
                                sds_matrix_address(c), 0, (u32)(uintptr_t)px, 0, 0}};
            si_queue_commit(q, 1);
            ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
            for (u32 i = 0; i < n && !HasFailure(); i++) {
                u32 want = 0;
                for (int j = 0; j < 4; j++) {
                    double v = 255.0 * m[j][4];
                    for (int k = 0; k < 4; k++)
                        v += (double)((in[i] >> (8 * k)) & 0xff) * m[j][k];
                    u32 b = wrap ? (u32)((i64)sds_round(v) & 0xff) : v <= 0 ? 0u : v >= 255 ? 255u : (u32)std::floor(v + 0.5);
                    want |= b << (8 * j);
                }
                EXPECT_EQ(px[i], want) << std::hex << in[i] << " wrap " << wrap;
            }
            sds_matrix_release(c);
        }
    elm_free(px, tag);
}

TEST(sds_kernel, classes_folding_and_layout)
{
    // Class edges: exactly 0.5 needs class 4 (class 3 holds values below 0.5 only); all below
    // 2^-7 class 0; the parameter raises the class; nothing holds 2^7 or more.
    struct { std::vector<double> c; double p; int klass; } classes[] = {
        {{0.25, 0.5}, 0, 4}, {{0.0078, -0.0078125}, 0, 0}, {{0.0078125}, 0, 1}, {{0.01}, 600, 1},
        {{0.01}, 512, 1}, {{127.9}, 0, 7}, {{128.0}, 0, -1}, {{0.1}, 1e9, -1},
    };
    for (auto &k : classes)
        EXPECT_EQ(sds_kernel_class(k.c.data(), (int)k.c.size(), k.p), k.klass) << k.c[0] << " " << k.p;
    struct { int taps, r, g; } folds[] = {{100, 10, 10}, {17, 2, 9}, {256, 16, 16}, {255, 16, 16}, {31, 2, 16}};
    for (auto &f : folds) {
        int r, g;
        sds_kernel_fold(f.taps, &r, &g);
        EXPECT_EQ(r, f.r) << f.taps;
        EXPECT_EQ(g, f.g) << f.taps;
    }
}

TEST_F(sds_test, kernel_blocks_hold_the_taps_in_snake_order)
{
    begin();
    // Three groups of two values: 6/64 needs class 2 (taps below 1/8, the parameter below 2^13).
    double c[6] = {1.0 / 64, 2.0 / 64, 3.0 / 64, 4.0 / 64, 5.0 / 64, 6.0 / 64};
    sds_kernel *k;
    ASSERT_EQ(sds_kernel_create(c, 3, 2, 1.5, 1, 0, 0, 1, &k), 1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->klass, 2);
    EXPECT_EQ(k->control, 0xebef0080u | 0x4000000u | 2u << 12 | 1u << 8);
    EXPECT_EQ(k->parameter, (i32)(1.5 * (1 << 18)));
    const u32 *w = k->card;
    std::vector<u32> head(w, w + 12), want_head = {2u << 24, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(head, want_head);
    auto q = [](double v) { return (u32)std::lround(v * (1 << 22)) & 0xfffffu; };
    std::vector<u32> taps(w + 12, w + 18);
    EXPECT_EQ(taps, (std::vector<u32>{q(c[0]) + (5u << 24), q(c[1]), q(c[3]), q(c[2]), q(c[4]), q(c[5])}));
    sds_kernel_release(k);
    // Negative taps keep 20 bits; a transform value past 2^23 or a width of 17 gives no kernel.
    double neg[1] = {-1.0 / 64};
    ASSERT_EQ(sds_kernel_fits(neg, 1, 1, 0, &k), 1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->card[12], 0xfffffu & (u32)-(1 << 18));
    sds_kernel_release(k);
    ASSERT_EQ(sds_kernel_create(c, 1, 1, 0, 1, 0, 9e6, 1, &k), 1);
    EXPECT_EQ(k, nullptr);
    std::vector<double> wide(17 * 2, 0.01), column(100, 0.01), tall(257, 0.001);
    ASSERT_EQ(sds_kernel_fits(wide.data(), 17, 2, 0, &k), 1);
    EXPECT_EQ(k, nullptr);
    ASSERT_EQ(sds_kernel_fits(tall.data(), 1, 257, 0, &k), 1);
    EXPECT_EQ(k, nullptr);
    // A column of 100 taps folds into 10 groups of 10 with the transform (1, 0, 10, 0).
    ASSERT_EQ(sds_kernel_fits(column.data(), 1, 100, 0, &k), 1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->control, 0xebef0080u | 0x4000000u | 9u << 12 | 9u << 8);
    EXPECT_EQ(k->card[8], 10u);
    EXPECT_EQ(k->card[10], 0u);
    EXPECT_EQ(k->card[12] >> 24, 99u);
    sds_kernel_release(k);
    u32 used;
    elm_usage(&used, nullptr);
    EXPECT_EQ(used, 0u);
}

// Kernels as the kernel maker writes them, run by the card's filter command: a 3 x 3 kernel with
// a bias on channel 0, and a column of 100 taps folded into 10 groups of 10, against the sums of
// the taps the card holds.
TEST_F(sds_test, kernels_run_on_the_card)
{
    begin();
    std::mt19937 rng(9);
    const u32 width = 160, n = 40;
    u32 tags[6];
    u32 *rows[3], *list = (u32 *)elm_malloc_board(16, 4, &tags[3]), *dst = (u32 *)elm_malloc_board(4 * n, 4, &tags[4]);
    for (int r = 0; r < 3; r++) {
        rows[r] = (u32 *)elm_malloc_board(4 * width, 4, &tags[r]);
        for (u32 i = 0; i < width; i++)
            rows[r][i] = rng();
        list[r] = (u32)(uintptr_t)rows[r];
    }
    command_queue *q = si_queue(SI_QUEUE_SECONDARY);
    std::uniform_real_distribution<double> u(-0.2, 0.5);
    for (int folded : {0, 1}) {
        std::vector<double> c(folded ? 100 : 9);
        for (double &v : c)
            v = u(rng) / (folded ? 10 : 1);
        double bias = folded ? 0 : 10.5;
        sds_kernel *k;
        ASSERT_EQ(folded ? sds_kernel_fits(c.data(), 1, 100, 0, &k) : sds_kernel_fits(c.data(), 3, 3, bias, &k), 1);
        ASSERT_NE(k, nullptr);
        i32 x0 = 7;
        command_entry *e = si_queue_reserve(q, 3);
        ASSERT_NE(e, nullptr);
        u32 ka = (u32)(uintptr_t)k->card;
        e[0] = command_entry{{0x90000003u, 0, (u32)x0, 0xe40030c1u, 0xe40030c0u, ka, 0, 0}};
        si_entry_reg(&e[1], 0xa7, (u32)k->parameter);
        e[2] = command_entry{{(folded ? 0x40900000u : 0x41900000u) | n, k->control, ka, (u32)(uintptr_t)list, 0,
                              (u32)(uintptr_t)dst, 0, 0}};
        si_queue_commit(q, 3);
        ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
        double scale = std::ldexp(1.0, 26 - 2 * k->klass);
        for (u32 i = 0; i < n; i++)
            for (int ch = 0; ch < 4; ch++) {
                double v = 0.5 + (ch == 0 ? bias : 0);
                for (size_t t = 0; t < c.size(); t++) {
                    u32 row = folded ? 0 : (u32)(t / 3), col = folded ? (u32)t : (u32)(t % 3);
                    v += std::round(c[t] * scale) / scale * ((rows[row][x0 + i + col] >> (8 * ch)) & 0xff);
                }
                u32 want = v < 0 ? 0 : v >= 256 ? 255 : (u32)v;
                ASSERT_EQ((dst[i] >> (8 * ch)) & 0xff, want) << "folded " << folded << " pixel " << i << " byte " << ch;
            }
        sds_kernel_release(k);
    }
    for (int r = 0; r < 3; r++)
        elm_free(rows[r], tags[r]);
    elm_free(list, tags[3]);
    elm_free(dst, tags[4]);
}

}  // namespace

namespace {

// The table-driven block's entries, as the printer's table transfer queues them.
TEST_F(sds_test, table_block_entries)
{
    start_one(518);
    ASSERT_EQ(open(0, false), 1);   // the card stands still: the entries are read back as written
    command_queue *q = si_queue(SI_QUEUE_SECONDARY);
    u32 at = si_queue_position(q);
    ASSERT_EQ(sds_queue_transfer(q, 0x1000u, 0x2000u, 70000, 0x3000u, 2), 1);
    EXPECT_EQ(si_queue_position(q), at + 7);
    using words = std::vector<u32>;
    std::vector<words> want = {
        {0x10010000u, 0x856c6490u, 0x1000u, 0, 0x3000u, 0x2000u, 0, 0},
        {0xa8010000u, 0x80, 0x8fb40000u, 0x24083080u + (5u << 16), 0, 0, 0, 0},
        {0xa8010000u, 0x80, 0x8f670000u, 70000, 0, 0, 0, 0},
        {0xa8010000u, 0x80, 0x8f900000u, 0x9000c002u, 0, 0, 0, 0},
        {0xa8010000u, 0x80, 0x8fb00000u, 0x1002u, 0, 0, 0, 0},
        {0xa8010000u, 0x80, 0x8f600000u, 0x500b002u, 0, 0, 0, 0},
        {0xb4000000u, 0x80, 0, 0, 0, 0, 0, 0},
    };
    const command_entry *ring = si_queue_ring(q) + at;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(words(ring[i].w, ring[i].w + 8), want[i]) << "entry " << i;
    ASSERT_EQ(sds_table_block(q, 1, 2, 3, 0x3085u, 0x3080u, 6u, 4, 0x856c6480u), 1);
    EXPECT_EQ(si_queue_position(q), at + 15);
    EXPECT_EQ(si_queue_ring(q)[at + 8].w[2], 0x8f640000u);
    EXPECT_EQ(si_queue_ring(q)[at + 8].w[3], 0x3085u);
    si_abort();   // the entries name no memory: they are given up
    err_clear();
}

}  // namespace
