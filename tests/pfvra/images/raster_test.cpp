// Raster images: every sample layout read back against a reference loop written here, strip
// coding and restart-interval windows, coded streams checked against the JPEG library decoding
// the same stream, slots and deferred decoding, run-length blocks, and failures.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/pix/pix.h"
#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/support/pf_test.h"

namespace {

class Raster : public pf_lib_test {
protected:
    void SetUp() override
    {
        pf_lib_test::SetUp();
        pix_tables_init();
        raster_image_set_budget(1000);  // small images already strip-coded
    }
    void TearDown() override
    {
        raster_image_set_budget(RASTER_DEFAULT_BUDGET);
        pf_lib_test::TearDown();
    }
};

// Reference: sample j of a row, read bit by bit, most significant first, scaled to 8 bits.
u8 ref_sample(const std::vector<u8> &row, i32 j, i32 bits)
{
    u32 v = 0;
    for (i32 b = 0; b < bits; b++) {
        u32 bit = (u32)(j * bits + b);
        v = v << 1 | (row[bit / 8] >> (7 - bit % 8) & 1);
    }
    switch (bits) {
    case 1: return v ? 255 : 0;
    case 2: return (u8)(v * 85);
    case 4: return (u8)(v * 17);
    case 12: return (u8)(v >> 4);
    case 16: return (u8)(v >> 8);
    default: return (u8)v;
    }
}

// Reference: the 4-byte pixel for samples p of n with or without alpha (missing bytes opaque).
u32 ref_pixel(const u8 *p, i32 n, i32 alpha)
{
    u8 b[4] = {0, 0, 0, 255};
    if (n >= 4) {
        b[0] = p[0], b[1] = p[1], b[2] = p[2], b[3] = p[n - 1];
    } else {
        for (i32 i = 0; i < n - alpha; i++)
            b[i] = p[i];
        if (alpha)
            b[3] = p[n - 1];
    }
    return b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

std::vector<u32> take(card_buffer *b)
{
    std::vector<u32> out;
    u32 *px = card_buffer_pixels(b);
    if (px)
        out.assign(px, px + b->size / 4);
    card_buffer_unpixels(b);
    card_buffer_drop(b);
    return out;
}

std::vector<u32> segment(raster_image *img, i32 row, i32 first, i32 count, csc_converter *c = nullptr)
{
    card_buffer *b = raster_image_strip(img, row, first, count, 1, c);
    return b ? take(b) : std::vector<u32>{};
}

// Fills an image row by row from `rows`; returns the rows handed out.
int fill(raster_image *img, const std::vector<std::vector<u8>> &rows)
{
    int n = 0;
    for (;;) {
        u8 *at;
        if (!raster_image_next_line(img, &at))
            return -1;
        if (!at)
            return n;
        memcpy(at, rows[n].data(), rows[n].size());
        n++;
    }
}

std::vector<std::vector<u8>> random_rows(i32 h, i32 bytes, unsigned seed)
{
    std::mt19937 r(seed);
    std::vector<std::vector<u8>> rows(h, std::vector<u8>(bytes));
    for (auto &row : rows)
        for (auto &v : row)
            v = (u8)r();
    return rows;
}

// Every layout a raster image holds uncompressed reads back as the reference loop widens it.
TEST_F(Raster, EveryLayoutReadsBackAsTheReferenceWidensIt)
{
    raster_image_set_budget(50000);
    const i32 bit_depths[] = {1, 2, 4, 8, 12, 16};
    const struct {
        i32 channels, alpha;
    } layouts[] = {{0, 1}, {1, 0}, {1, 1}, {2, 0}, {3, 0}, {3, 1}, {4, 0}, {4, 1}, {5, 0}};
    std::mt19937 r(11);
    for (i32 bits : bit_depths)
        for (auto &l : layouts) {
            i32 w = 37, h = 5, n = l.channels + l.alpha;
            raster_image *img = raster_image_new(w, h, bits, l.channels, l.alpha, 0, 0, 1, 75, nullptr, 0);
            ASSERT_NE(img, nullptr);
            ASSERT_EQ(raster_image_is_compressed(img), 0);
            i32 bpr = raster_image_row_bytes(img);
            ASSERT_EQ(bpr, (w * n * bits + 7) / 8);
            auto rows = random_rows(h, bpr, (unsigned)(bits * 10 + n));
            ASSERT_EQ(fill(img, rows), h);
            for (int k = 0; k < 6; k++) {
                i32 y = (i32)(r() % h), first = (i32)(r() % w), count = 1 + (i32)(r() % (w - first));
                auto got = segment(img, y, first, count);
                ASSERT_EQ((i32)got.size(), count);
                for (i32 x = 0; x < count; x++) {
                    u8 p[8];
                    for (i32 s = 0; s < n; s++)
                        p[s] = ref_sample(rows[y], (first + x) * n + s, bits);
                    ASSERT_EQ(got[x], ref_pixel(p, n, l.alpha)) << bits << " bits, " << n << " samples, x " << x;
                }
            }
            raster_image_release(img);
        }
}

TEST_F(Raster, ImagesAboveTheBudgetAreStripCoded)
{
    raster_image_set_budget(50000);
    raster_image *small = raster_image_new(100, 100, 8, 3, 0, 0, 0, 1, 75, nullptr, 0);  // 30000 bytes
    raster_image *large = raster_image_new(200, 100, 8, 3, 0, 0, 0, 1, 75, nullptr, 0);  // 60000 bytes
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    i32 rows, cols;
    EXPECT_EQ(raster_image_strip_rows(small, &rows, &cols), 0);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(raster_image_strip_rows(large, &rows, &cols), 1);
    EXPECT_EQ(rows, 8);
    EXPECT_EQ(cols, 1);
    raster_image_release(small);
    raster_image_release(large);
}

// A smooth picture survives strip coding closely; the set turns to decoding at the end of the
// fill; the last, shorter strip reads back like the others.
TEST_F(Raster, StripCodedImagesReadBackCloseToTheirRows)
{
    // Colour, colour with alpha, and coverage alone (colour bytes 0).
    const i32 layouts[][2] = {{3, 0}, {3, 1}, {0, 1}};
    for (auto &l : layouts) {
        i32 channels = l[0], alpha = l[1];
        i32 w = 300, h = 21, n = channels + alpha;
        raster_image *img = raster_image_new(w, h, 8, channels, alpha, 0, 0, 0, 95, nullptr, 0);
        ASSERT_NE(img, nullptr);
        ASSERT_EQ(raster_image_is_compressed(img), 1);
        std::vector<std::vector<u8>> rows(h, std::vector<u8>((size_t)w * n));
        for (i32 y = 0; y < h; y++)
            for (i32 x = 0; x < w; x++)
                for (i32 s = 0; s < n; s++)
                    rows[y][x * n + s] = (u8)(x * (s + 1) / 3 + y * 4 + 20);
        ASSERT_EQ(fill(img, rows), h);
        EXPECT_EQ(img->tables->direction, 0);
        int worst = 0;
        for (i32 y = 0; y < h; y++) {
            auto got = segment(img, y, 0, w);
            ASSERT_EQ((i32)got.size(), w) << y;
            for (i32 x = 0; x < w; x++)
                for (i32 s = 0; s < 4; s++) {
                    int want = s < 3 ? (channels ? rows[y][x * n + s] : 0) : alpha ? rows[y][x * n + n - 1] : 255;
                    worst = std::max(worst, std::abs(want - (int)(got[x] >> (8 * s) & 255)));
                }
        }
        EXPECT_LE(worst, 6) << channels << " " << alpha;
        raster_image_release(img);
    }
}

// Segments inside some restart intervals decode only those intervals, to exactly the pixels the
// whole row gives.
TEST_F(Raster, WindowsOfRestartIntervalsEqualTheWholeRow)
{
    i32 w = 300, h = 16;  // intervals of 64 pixels: 4 whole and one of 44
    raster_image *img = raster_image_new(w, h, 8, 3, 0, 0, 0, 0, 80, nullptr, 0);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->groups_per_row, 5u);
    ASSERT_EQ(img->last_group_bits, 44 * 32);
    ASSERT_EQ(fill(img, random_rows(h, w * 3, 5)), h);
    struct {
        i32 row, first, count;
    } cases[] = {{3, 70, 30}, {9, 64, 64}, {15, 120, 150}, {0, 290, 10}, {7, 0, 1}, {12, 255, 2}};
    for (auto &c : cases) {
        auto window = segment(img, c.row, c.first, c.count);
        auto whole = segment(img, c.row, 0, w);
        ASSERT_EQ((i32)window.size(), c.count);
        ASSERT_EQ((i32)whole.size(), w);
        EXPECT_TRUE(std::equal(window.begin(), window.end(), whole.begin() + c.first)) << c.first;
    }
    // Two segments of one strip asked together come from one decode of their span.
    card_buffer *a = raster_image_strip(img, 1, 10, 20, 1, nullptr);
    card_buffer *b = raster_image_strip(img, 6, 200, 50, 1, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    auto pa = take(a);
    EXPECT_NE(b->data, nullptr);  // produced with a
    auto pb = take(b);
    auto r1 = segment(img, 1, 0, w), r6 = segment(img, 6, 0, w);
    EXPECT_TRUE(std::equal(pa.begin(), pa.end(), r1.begin() + 10));
    EXPECT_TRUE(std::equal(pb.begin(), pb.end(), r6.begin() + 200));
    raster_image_release(img);
}

// A stream coded as one image with restart markers is cut into strips at its markers and reads
// back as the JPEG library decodes the whole stream.
TEST_F(Raster, CodedStreamsAreCutAtTheirMarkers)
{
    i32 w = 128, h = 24;
    jpeg_info *set = jpeg_info_build(w, 85, 0, 1, 0);  // 1x1 sampling
    ASSERT_NE(set, nullptr);
    set->restart_interval = 8;
    set->height = h;
    auto px = jt::picture(w, h, 3);
    jpeg_compress_struct *e = jpeg_info_encoder(set, jpeg_info_samples(set));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(jpeg_try_start_compress(e, 1), 1);
    for (i32 y = 0; y < h; y++) {
        u8 *row = &px[(size_t)y * w * 3];
        ASSERT_EQ(jpeg_try_write_scanlines(e, &row, 1), 1);
    }
    ASSERT_EQ(jpeg_try_finish_compress(e), 1);
    u8 *coded;
    u32 n, hn;
    ASSERT_EQ(jpeg_encoder_take_output(e, &coded, &n), 1);
    std::string header((const char *)jpeg_encoder_header(e, &hn), 0);
    header.assign((const char *)jpeg_encoder_header(e, &hn), hn);
    std::string whole = header + std::string((const char *)coded, n);
    jpeg_encoder_release(e);
    auto want = jt::decode_raw(whole);
    ASSERT_EQ(want.size(), px.size());

    jpeg_info *strips = jpeg_info_copy_flip(set);
    strips->height = 8;
    raster_image *img = raster_image_new(w, h, 8, 3, 0, 0, 0, 0, 75, strips, 0);
    ASSERT_NE(img, nullptr);
    u8 *copy = (u8 *)lib_alloc(n);
    memcpy(copy, coded, n);
    ASSERT_EQ(raster_image_add_jpeg_stream(img, copy, n, 3), 1);
    for (i32 y = 0; y < h; y++) {
        auto got = segment(img, y, y % 3 ? 70 : 0, y % 3 ? 40 : w);
        i32 x0 = y % 3 ? 70 : 0;
        ASSERT_FALSE(got.empty()) << y;
        for (size_t x = 0; x < got.size(); x++) {
            const u8 *p = &want[((size_t)y * w + x0 + x) * 3];
            ASSERT_EQ(got[x], p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | 0xFF000000u) << y << " " << x;
        }
    }
    raster_image_release(img);
    // A stream that ends before its markers leaves the image unusable for that stream.
    img = raster_image_new(w, h, 8, 3, 0, 0, 0, 0, 75, strips, 0);
    copy = (u8 *)lib_alloc(n / 2);
    memcpy(copy, coded, n / 2);
    EXPECT_EQ(raster_image_add_jpeg_stream(img, copy, n / 2, 3), 0);
    EXPECT_EQ(err_code(), RASTER_ERR_UNUSABLE);
    err_clear();
    raster_image_release(img);
    jpeg_info_release(strips);
    jpeg_info_release(set);
    lib_free(coded);
}

// A strip decodes to the pixels the JPEG library gives for the same bytes, whole and damaged:
// short streams (the rest read as end markers), a cut end marker, flipped bytes in the coded
// data, with one and with six blocks an MCU; a stream the library refuses fails.  The strip is
// decoded from a copy followed by end markers, so that the coder keeps to its fast path up to the
// end: the damaged streams are where that path and the careful one could part.
TEST_F(Raster, DecodedStripsAreTheLibrarysPixelsWholeAndDamaged)
{
    struct damage {
        const char *name;
        i32 keep_back;    // bytes cut off the end
        i32 flip_at;      // a byte of the coded data flipped, counted from its start (-1: none)
    };
    const damage damages[] = {{"whole", 0, -1},        {"end marker cut", 2, -1}, {"last 300 bytes cut", 300, -1},
                              {"half cut", -2, -1},    {"flipped early", 0, 40},  {"flipped late", 0, -3},
                              {"flipped and cut", 700, 500}};
    for (int sampled = 0; sampled < 2; sampled++) {
        const i32 w = 200, h = 48;
        jt::options o;
        o.h0 = o.v0 = sampled ? 2 : 1;
        std::string whole = jt::encode(jt::picture(w, h, 3, 7 + sampled), w, h, o);
        ASSERT_FALSE(whole.empty());
        for (const damage &d : damages) {
            SCOPED_TRACE(testing::Message() << d.name << (sampled ? ", 2x2 sampling" : ", 1x1 sampling"));
            u32 at = 0;
            jpeg_info *set = jt::parse_set(whole, &at);
            ASSERT_NE(set, nullptr);
            set->coder_release(set->coder);   // the parse's decoder has read the header: a fresh one
            set->coder = nullptr, set->coder_release = nullptr;
            std::string coded = whole.substr(at);
            if (d.flip_at != -1)
                coded[d.flip_at >= 0 ? (size_t)d.flip_at : coded.size() / 3 * 2] ^= 0x5A;
            size_t keep = d.keep_back == -2 ? coded.size() / 2 : coded.size() - (size_t)d.keep_back;
            coded.resize(keep);
            std::vector<u8> want = jt::decode(whole.substr(0, at) + coded, 1, 1, 0);
            std::vector<u32> got((size_t)w * h, 0x12345678u);
            int ok = rsw_jpeg_decode(set, JPEG_SAMPLES_RGB, (const u8 *)coded.data(), (u32)coded.size(),
                                     got.data());
            if (want.empty()) {
                EXPECT_EQ(ok, 0);
                err_clear();
            } else {
                ASSERT_EQ(ok, 1) << err_code() << " " << (err_format() ? err_format() : "");
                ASSERT_EQ(want.size(), got.size() * 3);
                for (size_t i = 0; i < got.size(); i++) {
                    const u8 *p = &want[3 * i];
                    ASSERT_EQ(got[i], p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | 0xFF000000u) << i;
                }
            }
            jpeg_info_release(set);
        }
    }
}

// With two slots holding strips 3 and 10, a request for strip 4 runs strip 3's decode now and
// takes its slot; flush runs the decode of a single slot.
TEST_F(Raster, SlotsRunTheNearestStripsDecodeWhenFull)
{
    i32 w = 200, h = 100;
    raster_image *img = raster_image_new(w, h, 8, 3, 0, 0, 0, 2, 75, nullptr, 0);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(fill(img, random_rows(h, w * 3, 2)), h);
    card_buffer *s3 = raster_image_strip(img, 3 * 8 + 1, 0, 10, 1, nullptr);
    card_buffer *s10 = raster_image_strip(img, 10 * 8, 0, 10, 1, nullptr);
    EXPECT_EQ(s3->data, nullptr);
    EXPECT_EQ(s10->data, nullptr);
    card_buffer *s4 = raster_image_strip(img, 4 * 8 + 7, 5, 10, 1, nullptr);
    EXPECT_NE(s3->data, nullptr);
    EXPECT_EQ(s10->data, nullptr);
    EXPECT_EQ(img->slots[0], 4);
    EXPECT_EQ(img->slots[1], 10);
    for (card_buffer *b : {s3, s4, s10})
        EXPECT_EQ(take(b).size(), 10u);
    raster_image_release(img);

    img = raster_image_new(w, h, 8, 3, 0, 0, 0, 1, 75, nullptr, 0);
    ASSERT_EQ(fill(img, random_rows(h, w * 3, 2)), h);
    card_buffer *b = raster_image_strip(img, 50, 0, w, 1, nullptr);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(raster_image_flush(img), 1);
    EXPECT_NE(b->data, nullptr);
    // The buffer outlives its image and still holds its pixels.
    raster_image_release(img);
    EXPECT_EQ(take(b).size(), (size_t)w);
}

// Associated colour is divided by alpha before coding; a converter runs over the segments.
TEST_F(Raster, AssociatedAlphaAndConverters)
{
    i32 w = 200, h = 40;
    raster_image *img = raster_image_new(w, h, 8, 3, 1, 1, 0, 0, 100, nullptr, 0);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(raster_image_is_compressed(img), 1);
    std::vector<std::vector<u8>> rows(h, std::vector<u8>((size_t)w * 4));
    for (auto &row : rows)
        for (i32 x = 0; x < w; x++)
            row[x * 4] = 100, row[x * 4 + 1] = 50, row[x * 4 + 2] = 25, row[x * 4 + 3] = 128;
    ASSERT_EQ(fill(img, rows), h);
    auto got = segment(img, 20, 10, 5);
    ASSERT_EQ(got.size(), 5u);
    const int want[4] = {199, 100, 50, 128};
    for (u32 v : got)
        for (int s = 0; s < 4; s++)
            EXPECT_NEAR((int)(v >> (8 * s) & 255), want[s], 2) << s;
    raster_image_release(img);
    // Run-length blocks of associated colour read back divided too (exactly: nothing is coded).
    img = raster_image_new(w, 8, 8, 3, 1, 1, 0, 0, 100, nullptr, 0);
    ASSERT_NE(img, nullptr);
    std::vector<u8> block;
    for (int y = 0; y < 8; y++)
        for (i32 x = 0; x < w; x += 32) {
            i32 n = std::min(32, w - x);
            block.push_back((u8)(4 * n - 1));
            for (int k = 0; k < n; k++)
                block.insert(block.end(), {100, 50, 25, 128});
        }
    ASSERT_EQ(raster_image_add_block(img, block.data(), (u32)block.size(), 0), 1);
    got = segment(img, 5, 190, 10);
    ASSERT_EQ(got.size(), 10u);
    for (u32 v : got)
        EXPECT_EQ(v, 199u | 100u << 8 | 50u << 16 | 128u << 24);
    raster_image_release(img);

    img = raster_image_new(4, 2, 8, 3, 0, 0, 0, 0, 75, nullptr, 0);
    std::vector<std::vector<u8>> grey(2, std::vector<u8>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120});
    ASSERT_EQ(fill(img, grey), 2);
    csc_converter *to_cmy = csc_space_converter(5, 14, 0);
    ASSERT_NE(to_cmy, nullptr);
    auto cmy = segment(img, 1, 1, 2, to_cmy);
    ASSERT_EQ(cmy.size(), 2u);
    EXPECT_NEAR((int)(cmy[0] & 255), 255 - 40, 1);
    EXPECT_NEAR((int)(cmy[1] >> 16 & 255), 255 - 90, 1);
    csc_release(to_cmy);
    raster_image_release(img);
}

TEST_F(Raster, RunLengthBlocks)
{
    i32 w = 200, h = 12;  // 600-byte rows
    raster_image_set_budget(1000);
    raster_image *img = raster_image_new(w, h, 8, 3, 0, 0, 0, 0, 75, nullptr, 0);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(raster_image_is_compressed(img), 1);
    // Each row: 129 copies of 7 (control 128), then 471 literal bytes in copies of at most 128;
    // the block ends with a control byte that has no byte to repeat.
    std::vector<u8> block;
    std::vector<u8> row_want;
    for (int y = 0; y < 8; y++) {
        block.push_back(128), block.push_back(7);
        std::vector<u8> lit(471);
        for (size_t i = 0; i < lit.size(); i++)
            lit[i] = (u8)(i * 3 + y);
        for (size_t at = 0; at < lit.size(); at += 128) {
            size_t n = std::min<size_t>(128, lit.size() - at);
            block.push_back((u8)(n - 1));
            block.insert(block.end(), lit.begin() + at, lit.begin() + at + n);
        }
        if (y == 0) {
            row_want.assign(129, 7);
            row_want.insert(row_want.end(), lit.begin(), lit.end());
        }
    }
    block.push_back(200);  // a control byte at the very end
    ASSERT_EQ(raster_image_add_block(img, block.data(), (u32)block.size(), 0), 1);
    auto got = segment(img, 0, 0, w);
    ASSERT_EQ(got.size(), (size_t)w);
    for (i32 x = 0; x < w; x++)
        ASSERT_EQ(got[x], row_want[x * 3] | (u32)row_want[x * 3 + 1] << 8 | (u32)row_want[x * 3 + 2] << 16 | 0xFF000000u) << x;
    // With the predictor each row is the running sum of its differences, per sample: all ones
    // give pixel x the value x + 1 in every channel.
    std::vector<u8> diffs;
    for (int y = 0; y < 8; y++)
        for (int at = 0; at < 600; at += 128) {
            int n = std::min(128, 600 - at);
            diffs.push_back((u8)(n - 1));
            diffs.insert(diffs.end(), (size_t)n, 1);
        }
    ASSERT_EQ(raster_image_add_block(img, diffs.data(), (u32)diffs.size(), 1), 1);
    got = segment(img, 10, 0, w);
    ASSERT_EQ(got.size(), (size_t)w);
    for (i32 x = 0; x < w; x++)
        ASSERT_EQ(got[x], (u32)(x + 1) * 0x010101u | 0xFF000000u) << x;
    // The image is full; a run that passes its row is refused when the strip is read.
    EXPECT_EQ(raster_image_add_block(img, diffs.data(), (u32)diffs.size(), 0), 0);
    EXPECT_EQ(err_code(), RASTER_ERR_UNUSABLE);
    err_clear();
    raster_image_release(img);
    img = raster_image_new(w, h, 8, 3, 0, 0, 0, 0, 75, nullptr, 0);
    const u8 overrun[] = {0x81, 9, 0x81, 9, 0x81, 9, 0x81, 9, 0x81, 9};  // 5 x 128 > 600
    ASSERT_EQ(raster_image_add_block(img, overrun, sizeof overrun, 0), 1);
    EXPECT_TRUE(segment(img, 0, 0, 4).empty());
    EXPECT_EQ(err_code(), RASTER_ERR_RUN_LENGTH);
    err_clear();
    raster_image_release(img);
}

TEST_F(Raster, FailuresAreNumberedAndStick)
{
    raster_image *img = raster_image_new(10, 4, 8, 3, 0, 0, 0, 0, 75, nullptr, 0);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(raster_image_strip(img, 0, 0, 5, 1, nullptr), nullptr);  // not filled yet
    EXPECT_EQ(err_code(), RASTER_ERR_OUTSIDE);
    err_clear();
    ASSERT_EQ(fill(img, random_rows(4, 30, 1)), 4);
    u8 *again;
    EXPECT_EQ(raster_image_next_line(img, &again), 1);
    EXPECT_EQ(again, nullptr);
    struct {
        i32 row, first, count;
    } outside[] = {{4, 0, 1}, {-1, 0, 1}, {0, 9, 2}, {0, -1, 2}, {0, 0, 0}};
    for (auto &o : outside) {
        EXPECT_EQ(raster_image_strip(img, o.row, o.first, o.count, 1, nullptr), nullptr);
        EXPECT_EQ(err_code(), RASTER_ERR_OUTSIDE);
        err_clear();
    }
    raster_image_release(img);
    struct {
        i32 w, h, bits, channels, alpha;
    } shapes[] = {{0, 1, 8, 3, 0}, {1, 0, 8, 3, 0}, {4, 4, 3, 3, 0}, {4, 4, 8, 0, 0}, {4, 4, 8, 8, 1},
                  {1 << 30, 4, 16, 4, 0}};
    for (auto &s : shapes) {
        EXPECT_EQ(raster_image_new(s.w, s.h, s.bits, s.channels, s.alpha, 0, 0, 0, 75, nullptr, 0), nullptr);
        EXPECT_EQ(err_code(), RASTER_ERR_SHAPE);
        err_clear();
    }
    // Too wide to code in strips (frame sizes are 16-bit): refused, never wrapped, and said of the
    // image with its own size (not of a JPEG frame of one strip's height).
    EXPECT_EQ(raster_image_new(70000, 8, 8, 1, 0, 0, 0, 0, 75, nullptr, 0), nullptr);
    EXPECT_EQ(err_code(), RASTER_ERR_TOO_WIDE);
    ASSERT_EQ(rip.err.arg_count, 3);
    EXPECT_STREQ(rip.err.args[0], "70000");
    EXPECT_STREQ(rip.err.args[1], "8");
    err_clear();
    card_buffer *p = pixel_strip_new(0, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p->data % 8, 0u);
    EXPECT_EQ(p->size, 20u);
    EXPECT_EQ(p->ops->map(p), nullptr);
    EXPECT_EQ(err_code(), PIXEL_STRIP_ERR_MAP);
    err_clear();
    card_buffer_drop(p);
}

// Every allocation of making, filling and reading a strip-coded image fails in turn.
TEST_F(Raster, EachAllocationFailingInTurn)
{
    auto rows = random_rows(20, 600, 9);
    for (int n = 1; n < 400; n++) {
        pool_fail_at(rip.pool, n);
        raster_image *img = raster_image_new(200, 20, 8, 3, 0, 0, 0, 1, 75, nullptr, 0);
        int filled = img ? fill(img, rows) : -1;
        std::vector<u32> got = filled == 20 ? segment(img, 17, 30, 100) : std::vector<u32>{};
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        raster_image_release(img);
        if (!fired) {
            EXPECT_EQ(got.size(), 100u);
            break;
        }
        EXPECT_TRUE(got.empty()) << n;
        EXPECT_EQ(err_code(), ERR_NO_MEMORY) << n;
        err_clear();
    }
}

}  // namespace
