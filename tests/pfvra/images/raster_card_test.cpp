// Raster images with a board open: strips coded and decoded through the card's operation lists,
// checked against the JPEG library coding and decoding the same picture with the image's own
// tables; the same images with no board (the host codes them with the library).  The card's
// share is counted by the image and the strips' codings stay queued until a row is needed.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/pix/pix.h"
#include "pfvra/si/sds_jpeg.h"
#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

class raster_card : public card_open_test {
protected:
    // The card driver is set up on a machine of the suite's own, made current for each test.
    static pf_temp_machine *machine;
    static void SetUpTestSuite() { machine = new pf_temp_machine(); }
    static void TearDownTestSuite()
    {
        delete machine;
        machine = nullptr;
    }
    bool opened = false;
    void SetUp() override
    {
        w32_machine_set(machine->dir().c_str());
        card_open_test::SetUp();
        pix_tables_init();
        raster_image_set_budget(1000);   // small images already strip-coded
    }
    void open_board()
    {
        begin();
        ASSERT_EQ(sds_jpeg_init(), 1);
        opened = true;
    }
    void TearDown() override
    {
        raster_image_set_budget(RASTER_DEFAULT_BUDGET);
        if (opened)
            sds_jpeg_close();
        card_open_test::TearDown();
    }
};

pf_temp_machine *raster_card::machine;

// The library's own round trip of packed samples (n of 3 or 4) through the frame, sampling,
// tables and restart interval of a set: the pixels it decodes, raw.
std::vector<u8> library_round_trip(const jpeg_info *set, const std::vector<u8> &px, int w, int h)
{
    return jt::decode_raw(jt::encode_like(set, px, w, h, 0));
}

std::vector<u32> take(card_buffer *b, i32 count)
{
    std::vector<u32> out;
    if (!b)
        return out;
    u32 *px = card_buffer_pixels(b);
    if (px)
        out.assign(px, px + count);
    card_buffer_unpixels(b);
    card_buffer_drop(b);
    return out;
}

std::vector<u32> segment(raster_image *img, i32 row, i32 first, i32 count, csc_converter *c = nullptr)
{
    return take(raster_image_strip(img, row, first, count, 1, c), count);
}

struct layout {
    i32 channels, alpha;
};

// Fills an image of the layout with the test picture, reads every row back and answers the
// largest difference from the library's round trip of the same picture (-1 when a step failed).
int worst_against_library(layout l, u32 *card_jobs)
{
    const i32 w = 300, h = 21, n = l.channels + l.alpha;
    raster_image *img = raster_image_new(w, h, 8, l.channels, l.alpha, 0, 0, 0, 90, nullptr, 0);
    if (!img || !raster_image_is_compressed(img))
        return -1;
    // A smooth picture, as a page's images mostly are.
    std::vector<u8> px((size_t)w * h * n);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++)
            for (i32 s = 0; s < n; s++)
                px[((size_t)y * w + x) * n + s] = (u8)(x * (s + 1) / 3 + y * 4 + 20);
    for (i32 y = 0;; y++) {
        u8 *at;
        if (!raster_image_next_line(img, &at))
            return raster_image_release(img), -1;
        if (!at)
            break;
        memcpy(at, &px[(size_t)y * w * n], (size_t)w * n);
    }
    // The library codes the components as the image holds them: colour in 0-2, alpha in 3 (a
    // coverage image codes black colour).
    std::vector<u8> comps((size_t)w * h * 4);
    for (size_t i = 0; i < (size_t)w * h; i++)
        for (int c = 0; c < 4; c++)
            comps[i * 4 + c] = c < 3 ? (c < l.channels ? px[i * n + c] : 0) : (l.alpha ? px[i * n + n - 1] : 255);
    if (!l.alpha)
        for (size_t i = 0; i < (size_t)w * h; i++)
            memmove(&comps[i * 3], &comps[i * 4], 3);
    comps.resize((size_t)w * h * (l.alpha ? 4 : 3));
    std::vector<u8> want = library_round_trip(img->tables, comps, w, h);
    if (want.size() != comps.size())
        return raster_image_release(img), -1;
    int k = l.alpha ? 4 : 3, worst = 0;
    for (i32 y = 0; y < h; y++) {
        std::vector<u32> got = segment(img, y, 0, w);
        if ((i32)got.size() != w)
            return raster_image_release(img), -1;
        for (i32 x = 0; x < w; x++)
            for (int c = 0; c < 4; c++) {
                int lib = c < k ? want[((size_t)y * w + x) * k + c] : 255;
                worst = std::max(worst, std::abs(lib - (int)(got[x] >> 8 * c & 255)));
            }
    }
    *card_jobs = img->card_jobs;
    raster_image_release(img);
    return worst;
}

const layout layouts[] = {{3, 0}, {3, 1}, {0, 1}};

// With no board the host codes with the library: the pixels are the library's own.  On the card
// every strip is coded and decoded by its codec, within the tolerance of its arithmetic.
TEST_F(raster_card, strips_match_the_library_on_the_host_and_on_the_card)
{
    for (layout l : layouts) {
        u32 jobs = 99;
        EXPECT_LE(worst_against_library(l, &jobs), 1) << l.channels << " " << l.alpha;
        EXPECT_EQ(jobs, 0u);
    }
    open_board();
    for (layout l : layouts) {
        u32 jobs = 0;
        EXPECT_LE(worst_against_library(l, &jobs), 6) << l.channels << " " << l.alpha;
        EXPECT_EQ(jobs, 3u + 21u) << "3 strips coded, 21 rows decoded on the card";
    }
}

// A strip's coding stays queued until its first row is needed; a segment inside one restart
// interval decodes only that interval (a set cut to its width), with the pixels the whole row has.
TEST_F(raster_card, codings_wait_for_the_first_row_and_windows_decode_alone)
{
    open_board();
    const i32 w = 300, h = 16;   // intervals of 64 pixels
    raster_image *img = raster_image_new(w, h, 8, 3, 0, 0, 0, 0, 80, nullptr, 0);
    ASSERT_NE(img, nullptr);
    std::vector<u8> px = jt::picture(w, h, 3, 5);
    for (i32 y = 0;; y++) {
        u8 *at;
        ASSERT_EQ(raster_image_next_line(img, &at), 1) << err_code();
        if (!at)
            break;
        memcpy(at, &px[(size_t)y * w * 3], (size_t)w * 3);
    }
    ASSERT_NE(img->strips[0]->coding, nullptr);
    ASSERT_NE(img->strips[1]->coding, nullptr);
    EXPECT_EQ(img->card_jobs, 2u);
    std::vector<u32> window = segment(img, 9, 70, 30);
    ASSERT_EQ(window.size(), 30u) << err_code();
    EXPECT_EQ(img->strips[1]->coding, nullptr);
    EXPECT_NE(img->strips[0]->coding, nullptr);
    ASSERT_NE(img->tables_cache[0], nullptr);
    EXPECT_EQ(img->tables_cache[0]->width, 64);
    EXPECT_EQ(img->card_jobs, 3u);
    std::vector<u32> whole = segment(img, 9, 0, w);
    ASSERT_EQ((i32)whole.size(), w);
    EXPECT_TRUE(std::equal(window.begin(), window.end(), whole.begin() + 70));
    // Segments of one strip asked with a converter are selected and converted together, to the
    // colours the converter gives the whole row's pixels.
    csc_converter *to_cmy = csc_space_converter(5, 14, 0);
    ASSERT_NE(to_cmy, nullptr);
    card_buffer *a = raster_image_strip(img, 9, 3, 40, 1, to_cmy);
    card_buffer *b = raster_image_strip(img, 14, 200, 90, 1, to_cmy);
    std::vector<u32> ca = take(a, 40), cb = take(b, 90), row14 = segment(img, 14, 0, w);
    ASSERT_EQ(ca.size(), 40u);
    ASSERT_EQ(cb.size(), 90u);
    ASSERT_EQ((i32)row14.size(), w);
    auto near_inverse = [](u32 converted, u32 plain) {
        for (int c = 0; c < 3; c++)
            if (std::abs((int)(converted >> 8 * c & 255) - (255 - (int)(plain >> 8 * c & 255))) > 1)
                return false;
        return true;
    };
    for (i32 x = 0; x < 40; x++)
        EXPECT_TRUE(near_inverse(ca[x], whole[3 + x])) << x;
    for (i32 x = 0; x < 90; x++)
        EXPECT_TRUE(near_inverse(cb[x], row14[200 + x])) << x;
    csc_release(to_cmy);
    raster_image_release(img);
    // An image released with its codings still queued waits for the card and frees them.
    img = raster_image_new(w, h, 8, 3, 0, 0, 0, 0, 80, nullptr, 0);
    ASSERT_NE(img, nullptr);
    u8 *at;
    for (i32 y = 0; y < 9; y++)
        ASSERT_EQ(raster_image_next_line(img, &at), 1);
    ASSERT_NE(img->strips[0]->coding, nullptr);
    raster_image_release(img);
}

}  // namespace

namespace {

// Every allocation of making, filling and reading a strip-coded image on the card fails in turn:
// each failure is reported and leaves nothing behind.
TEST_F(raster_card, each_allocation_failing_in_turn)
{
    open_board();
    const i32 w = 200, h = 20;
    std::vector<u8> px = jt::picture(w, h, 3, 9);
    csc_converter *to_cmy = csc_space_converter(5, 14, 0);
    ASSERT_NE(to_cmy, nullptr);
    fail_each_in_turn([&]() {
        raster_image *img = raster_image_new(w, h, 8, 3, 0, 0, 0, 1, 75, nullptr, 0);
        int ok = img != nullptr;
        for (i32 y = 0; ok; y++) {
            u8 *at;
            ok = raster_image_next_line(img, &at);
            if (!at)
                break;
            memcpy(at, &px[(size_t)y * w * 3], (size_t)w * 3);
        }
        ok = ok && segment(img, 17, 30, 100, to_cmy).size() == 100 && segment(img, 3, 0, w).size() == (size_t)w;
        raster_image_release(img);
        return ok;
    });
    csc_release(to_cmy);
}

}  // namespace
