// Card resampling: bands resampled by the simulated card through a row table against a reference
// resampler written here (same kernel, same positions, weights in doubles), within one code; and
// the render budget's arithmetic.
#include <cmath>
#include <random>
#include <vector>

#include "pfvra/si/hwimg.h"
#include "pfvra/si/si_buffer.h"
#include <cstring>
#include "pfvra/sqm/pool.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_private.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

using hwimg_test = card_open_test;

struct block {
    u32 *p = nullptr;
    u32 tag = 0;
};

// Pixel (r, c) of an image with its edges extended.
u32 edge_pixel(const std::vector<u32> &img, int iw, int ih, i64 r, i64 c)
{
    r = r < 0 ? 0 : r >= ih ? ih - 1 : r;
    c = c < 0 ? 0 : c >= iw ? iw - 1 : c;
    return img[(size_t)r * iw + (size_t)c];
}

// A position as the card holds it: 24.24 fixed point.
i64 fixed(double v)
{
    u32 i, f;
    sds_fixed_24(v, &i, &f);
    return ((i64)(i32)(i << 8) >> 8) * (1 << 24) + f;
}

TEST_F(hwimg_test, bands_match_the_reference_resampler)
{
    begin();
    std::mt19937 rng(109);
    const int iw = 40, ih = 24;
    std::vector<u32> img((size_t)iw * ih);
    for (u32 &p : img)
        p = rng() | 0xff000000u;
    // Rows in card memory with a replicated word before and after; the table covers lines -1 to ih.
    std::vector<block> rows(ih);
    block table, out;
    table.p = (u32 *)elm_malloc_board(4 * (ih + 2), 4, &table.tag);
    out.p = (u32 *)elm_malloc_board(4 * 256, 4, &out.tag);
    ASSERT_NE(table.p, nullptr);
    ASSERT_NE(out.p, nullptr);
    for (int r = 0; r < ih; r++) {
        rows[r].p = (u32 *)elm_malloc_board(4 * (iw + 2), 4, &rows[r].tag);
        ASSERT_NE(rows[r].p, nullptr);
        rows[r].p[0] = img[(size_t)r * iw];
        for (int c = 0; c < iw; c++)
            rows[r].p[c + 1] = img[(size_t)r * iw + c];
        rows[r].p[iw + 1] = img[(size_t)r * iw + iw - 1];
        table.p[r + 1] = (u32)(uintptr_t)rows[r].p;
    }
    table.p[0] = table.p[1];
    table.p[ih + 1] = table.p[ih];
    auto pixel = [&](i64 r, i64 c) { return edge_pixel(img, iw, ih, r, c); };
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    for (int trial = 0; trial < 24 && !HasFailure(); trial++) {
        int kw = 1 + (int)(rng() % 4), kh = 1 + (int)(rng() % 4);
        std::vector<double> c((size_t)(kw * kh));
        double sum = 0;
        for (double &v : c)
            sum += v = 0.1 + (rng() % 1000) / 1000.0;
        for (double &v : c)
            v /= sum;
        double t0 = 0.25 + (rng() % 700) / 400.0, t1 = (rng() % 3) * 0.05;
        double x = 2 + (rng() % 500) / 100.0, y = 2 + (rng() % 1000) / 100.0;
        sds_kernel *k = nullptr;
        ASSERT_EQ(sds_kernel_create(c.data(), kw, kh, 0, t0, t1, 0, 1, &k), 1);
        ASSERT_NE(k, nullptr);
        // As many pixels as stay inside the rows and their edge words.
        i64 fx = fixed(x + 0.5), fy = fixed(y - 0.5), ft0 = fixed(t0), ft1 = fixed(t1);
        u32 n = 0;
        while (n < 256) {
            i64 u = fx + n * ft0, v = fy + n * ft1;
            i64 c0 = (u >> 24) - kw / 2, r0 = (v >> 24) + 1 - kh / 2;
            if (c0 < -1 || c0 + kw > iw + 1 || r0 < -1 || r0 + kh > ih + 1)
                break;
            n++;
        }
        ASSERT_GT(n, 0u) << trial;
        hwimg_band band{k, (u32)(uintptr_t)(table.p + 1), x, y, 0, 1, 0, n, (u32)(uintptr_t)out.p};
        ASSERT_EQ(hwimg_emit(q, &band), 1);
        ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
        for (u32 i = 0; i < n; i++) {
            i64 u = fx + i * ft0, v = fy + i * ft1;
            i64 c0 = (u >> 24) - kw / 2, r0 = (v >> 24) + 1 - kh / 2;
            for (int ch = 0; ch < 4; ch++) {
                double acc = 0;
                for (int g = 0; g < kw; g++)
                    for (int j = 0; j < kh; j++)
                        acc += c[(size_t)(g * kh + j)] * ((pixel(r0 + j, c0 + g) >> (8 * ch)) & 0xff);
                int want = (int)std::floor(acc + 0.5), got = (int)((out.p[i] >> (8 * ch)) & 0xff);
                ASSERT_LE(std::abs(want - got), 1) << "trial " << trial << " pixel " << i << " channel " << ch;
            }
        }
        sds_kernel_release(k);
    }
    // Opaque pixels through the premultiplied form come back unchanged by the passes around it.
    double one = 1;
    sds_kernel *k = nullptr;
    ASSERT_EQ(sds_kernel_create(&one, 1, 1, 0, 1, 0, 0, 1, &k), 1);
    hwimg_band band{k, (u32)(uintptr_t)(table.p + 1), 3, 5, 0, 1, 1, 10, (u32)(uintptr_t)out.p};
    ASSERT_EQ(hwimg_emit(q, &band), 1);
    ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1);
    for (u32 i = 0; i < 10; i++)
        EXPECT_EQ(out.p[i], img[(size_t)5 * iw + 3 + i]) << i;
    sds_kernel_release(k);
    for (block &r : rows)
        elm_free(r.p, r.tag);
    elm_free(table.p, table.tag);
    elm_free(out.p, out.tag);
}

// Bands walking down an image through the row cache: rows are card buffers, every line needs
// its edge words, the first band reads line 0 through the pad row before it and the last the
// last line through the pad row after it.  Dropping the lines and the cache gives everything back.
TEST_F(hwimg_test, row_cache_bands_walk_the_image)
{
    begin();
    std::mt19937 rng(9);
    const int iw = 24, ih = 12;
    std::vector<u32> img((size_t)iw * ih);
    for (u32 &p : img)
        p = rng() | 0xff000000u;
    std::vector<card_buffer *> rows(ih);
    for (int r = 0; r < ih; r++) {
        rows[r] = card_buffer_new(iw, 1);
        ASSERT_NE(rows[r], nullptr);
        memcpy(card_buffer_own(rows[r])->block, &img[(size_t)r * iw], 4 * iw);
    }
    auto pixel = [&](i64 r, i64 c) { return edge_pixel(img, iw, ih, r, c); };
    const int kw = 2, kh = 3;
    const double w[kw * kh] = {1, 2, 1, 1, 2, 1};
    const double t[4] = {1, 0, 0, 1};
    hwimg_cache *c = nullptr;
    ASSERT_EQ(hwimg_cache_create(w, kw, kh, t, ih, ih - 2, 16, 1, 0, 0, &c), 1);
    ASSERT_NE(c, nullptr);
    for (int r = 0; r < ih; r++) {
        ASSERT_EQ(hwimg_cache_strip(c, r, 0, iw, rows[r]), 1);
        hwimg_note_lines(c, r, 1, 1);
    }
    // From the band whose kernel reaches line -1 to the one that reaches line ih.
    for (int band = -1; band < ih - 1 && !HasFailure(); band++) {
        double x = 0.25, y = band + 0.5;
        u32 n = iw - 1;
        card_buffer *b = hwimg_strip_for_band(c, x, y, y + 2, n);
        ASSERT_NE(b, nullptr) << err_code();
        const u32 *got = card_buffer_pixels(b);
        ASSERT_NE(got, nullptr) << err_code();
        i64 fx = fixed(x + 0.5), fy = fixed(y - 0.5 + 1);
        for (u32 i = 0; i < n; i++) {
            i64 c0 = ((fx + (i64)i * fixed(1)) >> 24) - kw / 2, r0 = (fy >> 24) + 1 - kh / 2 - 1;
            for (int ch = 0; ch < 4; ch++) {
                double acc = 0;
                for (int g = 0; g < kw; g++)
                    for (int j = 0; j < kh; j++)
                        acc += w[g * kh + j] / 8 * ((pixel(r0 + j, c0 + g) >> (8 * ch)) & 0xff);
                int want = (int)std::floor(acc + 0.5), have = (int)((got[i] >> (8 * ch)) & 0xff);
                ASSERT_LE(std::abs(want - have), 1) << "band " << band << " pixel " << i << " channel " << ch;
            }
        }
        card_buffer_unpixels(b);
        card_buffer_drop(b);
    }
    hwimg_drop_lines(c, 0);
    EXPECT_EQ(c->low, 1);
    hwimg_cache_free(c);
    for (card_buffer *r : rows)
        card_buffer_drop(r);
    EXPECT_EQ(si_wait_all(), 1);
    u32 used;
    elm_usage(&used, nullptr);
    EXPECT_EQ(used, 0u);
}

// A line entering a slot that still holds a row drops the line one ring behind it, so the
// loaded range moves past that line in either walk direction, far from line 0 too.
TEST_F(hwimg_test, a_reused_slot_drops_the_line_it_held)
{
    begin();
    const double w[1] = {1};
    const double t[4] = {1, 0, 0, 1};
    for (int up = 0; up <= 1 && !HasFailure(); up++) {
        hwimg_cache *c = nullptr;
        ASSERT_EQ(hwimg_cache_create(w, 1, 1, t, 400, 6, 8, 0, 0, up, &c), 1);
        ASSERT_NE(c, nullptr);
        card_buffer *row = card_buffer_new(4, 1);
        ASSERT_NE(row, nullptr);
        const int step = up ? -1 : 1, first = up ? 300 : 100;
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(hwimg_cache_strip(c, first + step * i, 0, 4, row), 1);
        ASSERT_EQ(hwimg_cache_strip(c, first + step * 8, 0, 4, row), 1);
        if (up) {
            EXPECT_EQ(c->high, first - 1) << "up";
            EXPECT_EQ(c->low, first - 8) << "up";
        } else {
            EXPECT_EQ(c->low, first + 1) << "down";
            EXPECT_EQ(c->high, first + 8) << "down";
        }
        hwimg_cache_free(c);
        card_buffer_drop(row);
    }
    EXPECT_EQ(si_wait_all(), 1);
}

// The painter choice, and the fast copy's band from a card row and from a host row.
TEST_F(hwimg_test, painter_choice_and_the_plain_row_copy)
{
    begin();
    double one = 1, many[17];
    for (double &v : many)
        v = 1;
    struct {
        int method, kw, kh, edge;
        double sx, sy;
        int painter;
    } cases[] = {
        {3, 1, 1, 0, 1.0, 1.0, HWIMG_PAINT_FAST_COPY}, {3, 1, 1, 0, 1.01, 1.0, HWIMG_PAINT_CARD},
        {3, 1, 1, 1, 1.0, 1.0, HWIMG_PAINT_CARD},      {1, 1, 17, 0, 2.0, 2.0, HWIMG_PAINT_SOFTWARE},
        {2, 1, 1, 0, 1.0, 1.0, HWIMG_PAINT_CARD},
    };
    for (auto &k : cases) {
        hwimg_image img{k.method, k.kw, k.kh, k.kh > 1 ? many : &one, k.edge, 0, 0, {1, 0, 0, 1}, k.sx, k.sy, 100, 50, 4, 8};
        int painter = -1;
        hwimg_cache *c = nullptr;
        ASSERT_EQ(hwimg_choose_painter(&img, &painter, &c), 1);
        EXPECT_EQ(painter, k.painter) << k.method << " " << k.kh << " " << k.sx;
        EXPECT_EQ(c != nullptr, k.painter == HWIMG_PAINT_CARD);
        hwimg_cache_free(c);
    }
    EXPECT_TRUE(hwimg_scale_is_unity(1.004, 100));
    EXPECT_FALSE(hwimg_scale_is_unity(1.006, 100));
    EXPECT_FALSE(hwimg_scale_is_unity(-1.0, 100));
    // A row in card memory and a row with only a host copy give the same band.
    card_buffer *card_row = card_buffer_new(32, 1);
    ASSERT_NE(card_row, nullptr);
    for (u32 i = 0; i < 32; i++)
        ((u32 *)card_buffer_own(card_row)->block)[i] = 0x1000u + i;
    u32 *host = card_buffer_pixels(card_row);   // fetched copy
    ASSERT_NE(host, nullptr);
    struct host_only : card_buffer {};
    static const card_buffer_ops ops = {[](card_buffer *b) { return b->data; }, [](card_buffer *) {}, nullptr, nullptr};
    host_only h{};
    h.ops = &ops;
    h.refcount = 1;
    h.data = (u32 *)pool_alloc(ehm_pool(), 128);
    memcpy(h.data, host, 128);
    for (card_buffer *row : {(card_buffer *)card_row, (card_buffer *)&h}) {
        card_buffer *b = hwimg_copy_row(si_work_queue(), row, 10, 15, 8);
        ASSERT_NE(b, nullptr) << err_code();
        const u32 *got = card_buffer_pixels(b);
        ASSERT_NE(got, nullptr);
        for (u32 i = 0; i < 8; i++)
            EXPECT_EQ(got[i], 0x1000u + 5 + i) << i;
        card_buffer_unpixels(b);
        card_buffer_drop(b);
    }
    EXPECT_EQ(si_wait_all(), 1);
    EXPECT_EQ(h.refcount, 1);
    EXPECT_EQ(h.map_count, 0);
    EXPECT_EQ(card_buffer_own(card_row)->card_uses, 0u);
    pool_free(ehm_pool(), h.data);
    card_buffer_unpixels(card_row);
    card_buffer_drop(card_row);
}

TEST(hwimg_budget, is_85_percent_and_80_of_that_on_older_chips)
{
    EXPECT_EQ(hwimg_budget_of(100u << 20, 0x200), 89128960u);   // 85 MB
    EXPECT_EQ(hwimg_budget_of(100u << 20, 0x100), 71303168u);   // 68 MB
    EXPECT_EQ(hwimg_budget_of(0xffffffffu, 0x200), (u32)(0xffffffffull * 85 / 100));
    EXPECT_EQ(hwimg_budget_of(3, 0x200), 2u);
}

}  // namespace
