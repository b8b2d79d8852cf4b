// The "jfif" reader's card mode: rows handed out as lazily filled buffers and decoded a window of
// restart intervals at a time through operation lists on the simulated card.  The same file is
// read in host mode (before the board is open) and in card mode; both are checked against the
// JPEG library's own decode.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/images.h"
#include "pfvra/jfif/jfif.h"
#include "pfvra/pix/pix.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/sds_jpeg.h"
#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

class jfif_card : public card_test {
protected:
    // The card driver is set up once per machine: one machine serves the whole suite (the other
    // tests of this program make their own, so it is made current again for each test).
    static pf_temp_machine *machine;
    std::vector<std::string> names;
    std::vector<std::string> kept;

    static void SetUpTestSuite() { machine = new pf_temp_machine(); }
    static void TearDownTestSuite()
    {
        delete machine;
        machine = nullptr;
    }
    void SetUp() override
    {
        w32_machine_set(machine->dir().c_str());
        card_test::SetUp();
        fs_chains_init();
        mfile_init();
        pix_tables_init();
        ASSERT_EQ(csc_render_init(), 1);
        ASSERT_EQ(csc_set_render_space("RGB", nullptr, nullptr), 1);
        ASSERT_EQ(image_handlers_start(), 1);
        ASSERT_EQ(jfif_image_register(), 1);
        start_one(518);
    }
    void TearDown() override
    {
        for (const std::string &n : names)
            mfile_remove(n.c_str());
        image_handlers_stop();
        csc_render_exit();
        csc_exit();
        if (opened) {
            sds_jpeg_close();
            elm_board_stop();
            ehm_close();
        }
        mfile_exit();
        fs_chains_exit();
        card_test::TearDown();
    }
    bool opened = false;
    void open_board()
    {
        ASSERT_EQ(ehm_init(), 1);
        ASSERT_EQ(open(), 1);
        ASSERT_EQ(elm_board_start(), 1);
        ASSERT_EQ(sds_jpeg_init(), 1);
        opened = true;
    }
    // The bytes as a memory file of their own; the source opened on it.
    image_source *source(const std::string &bytes)
    {
        kept.push_back(bytes);
        char name[32];
        const void *block = kept.back().data();
        int len = (int)kept.back().size();
        EXPECT_EQ(mfile_register(name, 1, &block, &len), 1);
        names.push_back(name);
        return image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0);
    }
    // The source prepared for a resolution 1/scale of the file's.
    static image_description begin(image_source *src, int scale)
    {
        image_description d{}, got{};
        src->ops->info(src, &d);
        d.pixels_per_mm_x /= scale;
        d.pixels_per_mm_y /= scale;
        EXPECT_EQ(src->ops->use_begin(src, &d), 1);
        EXPECT_EQ(src->ops->prepare(src, &got), 1);
        return got;
    }
    // RGB bytes of a row segment.
    static std::vector<u8> rgb(card_buffer *b, i32 count)
    {
        std::vector<u8> out;
        const u8 *p = b ? (const u8 *)card_buffer_pixels(b) : nullptr;
        EXPECT_NE(p, nullptr) << err_code();
        if (!p)
            return out;
        for (i32 i = 0; i < count; i++)
            out.insert(out.end(), p + 4 * i, p + 4 * i + 3);
        card_buffer_unpixels(b);
        return out;
    }
    // Every row, whole, asked for strip by strip before any is used, then used last first.
    static std::vector<u8> all_rows(image_source *src, const image_description &d)
    {
        std::vector<card_buffer *> bufs;
        for (i32 y = 0; y < d.height; y++)
            bufs.push_back(src->ops->get_row(src, y, 0, d.width, 1));
        std::vector<std::vector<u8>> rows(d.height);
        for (i32 y = d.height; y-- > 0;) {
            rows[y] = rgb(bufs[y], d.width);
            card_buffer_drop(bufs[y]);
        }
        std::vector<u8> out;
        for (auto &r : rows)
            out.insert(out.end(), r.begin(), r.end());
        return out;
    }
    static f64 mean_difference(const std::vector<u8> &a, const std::vector<u8> &b, int *worst)
    {
        f64 sum = 0;
        *worst = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); i++) {
            int e = std::abs((int)a[i] - (int)b[i]);
            sum += e;
            *worst = std::max(*worst, e);
        }
        return a.size() == b.size() && !a.empty() ? sum / (f64)a.size() : 1e9;
    }
};

pf_temp_machine *jfif_card::machine = nullptr;

// Smooth ramps with a little texture: the two ways of widening subsampled chroma (the card's and
// the library's plain one repeat samples, the library's default smooths them) stay a few codes
// apart on it.
std::vector<u8> smooth_picture(int w, int h, int comps)
{
    std::vector<u8> px((size_t)w * h * comps);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < comps; c++)
                px[((size_t)y * w + x) * comps + c] = (u8)(20 + x * 120 / w + y * 30 / h + 20 * c + ((x * 7 + y * 3 + c) % 5));
    return px;
}

struct card_case {
    const char *what;
    int components, w, h, restart, h0, scale;
};

// Host mode and card mode agree within the card codec's tolerance (at 1/2 the card picks a pixel
// near each block's centre where the library scales the transform; chroma sampled 2 x 2, which
// the card's codec does not take, is decoded by the library on the host with its smoothed
// widening), and both are near the library's RGB decode.
TEST_F(jfif_card, card_mode_agrees_with_host_mode_and_the_library)
{
    const card_case cases[] = {
        {"colour, intervals across the row", 3, 256, 48, 4, 2, 1},
        {"colour sampled 2 x 1", 3, 256, 48, 4, 21, 1},
        {"colour, intervals of two whole rows", 3, 100, 40, 26, 1, 1},
        {"colour, one MCU an interval, width not a multiple of 8", 3, 100, 40, 1, 1, 1},
        {"grey, no restart markers", 1, 90, 30, 0, 1, 1},
        {"colour at half size", 3, 256, 48, 4, 2, 2},
    };
    std::vector<std::vector<u8>> host;
    std::vector<std::string> files;
    for (const card_case &k : cases) {
        jt::options o;
        o.components = k.components;
        o.in_space = k.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        o.restart = (unsigned)k.restart;
        o.h0 = k.h0 > 10 ? k.h0 / 10 : k.h0, o.v0 = k.components == 1 || k.h0 > 10 ? 1 : k.h0;
        o.quality = 90;
        files.push_back(jt::encode(smooth_picture(k.w, k.h, k.components), k.w, k.h, o));
        image_source *src = source(files.back());
        ASSERT_NE(src, nullptr) << k.what << ": " << err_code();
        image_description d = begin(src, k.scale);
        host.push_back(all_rows(src, d));
        image_source_release(src);
    }
    open_board();
    for (size_t i = 0; i < std::size(cases); i++) {
        const card_case &k = cases[i];
        SCOPED_TRACE(k.what);
        image_source *src = source(files[i]);
        ASSERT_NE(src, nullptr) << err_code();
        image_description d = begin(src, k.scale);
        std::vector<u8> card = all_rows(src, d);
        int worst;
        f64 mean = mean_difference(card, host[i], &worst);
        if (k.scale == 1) {
            EXPECT_LE(worst, 8);
            EXPECT_LT(mean, 1);
        } else {
            EXPECT_LT(mean, 4);
        }
        int lw, lh, ln;
        std::vector<u8> lib = jt::decode(files[i], k.scale, 1, 0, &lw, &lh, &ln);
        ASSERT_EQ(lw, d.width);
        ASSERT_EQ(lh, d.height);
        std::vector<u8> lib_rgb;
        for (size_t p = 0; p < lib.size(); p += (size_t)ln)
            for (int c = 0; c < 3; c++)
                lib_rgb.push_back(lib[p + (ln == 1 ? 0 : c)]);
        EXPECT_LT(mean_difference(card, lib_rgb, &worst), k.scale == 1 ? 1.5 : 4);
        EXPECT_LT(mean_difference(host[i], lib_rgb, &worst), k.scale == 1 ? 1.5 : 4);
        image_source_release(src);
    }
}

// Row segments inside one strip, against the same rows decoded whole in card mode: the window is
// the run of restart intervals under the columns asked for.  Segments left of, inside and right
// of one interval, a buffer dropped unused, rows of a second strip asked for before the first
// strip is decoded, and rows used one at a time.
TEST_F(jfif_card, column_windows_serve_each_segment)
{
    const int w = 250, h = 40;
    std::vector<std::string> files;
    std::vector<std::vector<u8>> whole;
    open_board();
    for (int v0 : {1, 2}) {
        jt::options o;
        o.restart = 2;   // 2 MCUs of 16 columns: intervals of 32 columns, 8 across a row
        o.quality = 92;
        o.v0 = v0;
        files.push_back(jt::encode(jt::picture(w, h, 3, 11), w, h, o));
        image_source *src = source(files.back());
        ASSERT_NE(src, nullptr) << err_code();
        whole.push_back(all_rows(src, begin(src, 1)));
        image_source_release(src);
    }
    for (size_t f = 0; f < files.size(); f++) {
        SCOPED_TRACE(f ? "2 x 2" : "2 x 1");
        image_source *src = source(files[f]);
        ASSERT_NE(src, nullptr) << err_code();
        begin(src, 1);
        struct segment {
            i32 row, first, count;
        } segments[] = {{3, 40, 10}, {5, 64, 64}, {7, 0, 1}, {20, 249, 1}, {18, 100, 150}, {2, 31, 2}};
        std::vector<card_buffer *> bufs;
        for (const segment &s : segments)
            bufs.push_back(src->ops->get_row(src, s.row, s.first, s.count, 1));
        card_buffer *unused = src->ops->get_row(src, 9, 10, 5, 1);
        ASSERT_NE(unused, nullptr);
        card_buffer_drop(unused);
        for (size_t i = 0; i < std::size(segments); i++) {
            const segment &s = segments[i];
            std::vector<u8> got = rgb(bufs[i], s.count);
            std::vector<u8> want(whole[f].begin() + 3 * ((size_t)s.row * w + s.first),
                                 whole[f].begin() + 3 * ((size_t)s.row * w + s.first + s.count));
            // The card repeats chroma samples, so a window decodes as the whole row does; the
            // library's smoothing on the host (2 x 2) sees a window's edge as the picture's.
            int worst;
            f64 mean = mean_difference(got, want, &worst);
            if (f == 0)
                EXPECT_EQ(mean, 0) << s.row << " " << s.first;
            else
                EXPECT_LT(mean, 1) << s.row << " " << s.first;
            card_buffer_drop(bufs[i]);
        }
        // Rows used one at a time, as they come: the later rows of a strip are copied out of the
        // window the first one decoded.
        for (i32 y = 0; y < h; y++) {
            card_buffer *b = src->ops->get_row(src, y, 16, 200, 1);
            std::vector<u8> got = rgb(b, 200);
            card_buffer_drop(b);
            std::vector<u8> want(whole[f].begin() + 3 * ((size_t)y * w + 16),
                                 whole[f].begin() + 3 * ((size_t)y * w + 216));
            int worst;
            EXPECT_LT(mean_difference(got, want, &worst), f == 0 ? 1e-9 : 1) << y;
        }
        EXPECT_EQ(src->ops->get_row(src, h, 0, 1, 1), nullptr);
        err_clear();
        image_source_release(src);
    }
}

// Rows that cover little of their window keep only their fields on the way to the conversion:
// scattered segments of one strip asked for together, then rows of another strip one at a time
// out of its kept window, each against the JPEG library's decode of the file.
TEST_F(jfif_card, scattered_segments_match_the_library)
{
    const int w = 256, h = 24;
    jt::options o;
    o.restart = 2;
    o.quality = 92;
    o.h0 = o.v0 = 1;   // strips of 8 rows, intervals of 16 columns
    std::string file = jt::encode(smooth_picture(w, h, 3), w, h, o);
    int lw, lh, ln;
    std::vector<u8> lib = jt::decode(file, 1, 1, 0, &lw, &lh, &ln);
    ASSERT_EQ(ln, 3);
    open_board();
    image_source *src = source(file);
    ASSERT_NE(src, nullptr) << err_code();
    begin(src, 1);
    struct segment {
        i32 row, first, count;
    } segments[] = {{0, 5, 3}, {0, 100, 20}, {3, 60, 1}, {6, 7, 90}, {5, 110, 4}, {9, 0, 256}, {12, 200, 56},
                    {13, 0, 256}, {17, 33, 1}};
    std::vector<card_buffer *> bufs;
    for (const segment &g : segments)
        bufs.push_back(src->ops->get_row(src, g.row, g.first, g.count, 1));
    std::vector<u8> got, want;
    for (size_t i = 0; i < std::size(segments); i++) {
        const segment &g = segments[i];
        std::vector<u8> px = rgb(bufs[i], g.count);
        got.insert(got.end(), px.begin(), px.end());
        want.insert(want.end(), lib.begin() + 3 * ((size_t)g.row * w + g.first),
                    lib.begin() + 3 * ((size_t)g.row * w + g.first + g.count));
        card_buffer_drop(bufs[i]);
    }
    for (i32 y = 16; y < h; y++) {
        card_buffer *b = src->ops->get_row(src, y, 40 + y, 30, 1);
        std::vector<u8> px = rgb(b, 30);
        card_buffer_drop(b);
        got.insert(got.end(), px.begin(), px.end());
        want.insert(want.end(), lib.begin() + 3 * ((size_t)y * w + 40 + y), lib.begin() + 3 * ((size_t)y * w + 70 + y));
    }
    int worst;
    EXPECT_LT(mean_difference(got, want, &worst), 1.5);
    EXPECT_LE(worst, 8);
    image_source_release(src);
}

// A window whose data the decoder cannot read fails the buffers of its strip, with the reason.
TEST_F(jfif_card, damaged_data_fails_its_buffers)
{
    jt::options o;
    o.restart = 2;
    const int w = 128, h = 32;
    std::string file = jt::encode(jt::picture(w, h, 3, 5), w, h, o);
    file.resize(file.size() * 2 / 3);   // the last strips are cut off
    open_board();
    image_source *src = source(file);
    ASSERT_NE(src, nullptr) << err_code();
    image_description d = begin(src, 1);
    card_buffer *b = src->ops->get_row(src, d.height - 1, 0, d.width, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(card_buffer_pixels(b), nullptr);
    EXPECT_NE(err_code(), 0);
    err_clear();
    card_buffer_drop(b);
    image_source_release(src);
}

// Each allocation failing in turn while rows of two strips are asked for and used: every failure
// is clean (the memory checker and the card's memory say so) and the last run reads the rows.
TEST_F(jfif_card, each_allocation_failing_in_turn)
{
    jt::options o;
    o.restart = 2;
    o.v0 = 1;
    const int w = 96, h = 24;
    std::string file = jt::encode(smooth_picture(w, h, 3), w, h, o);
    open_board();
    kept.push_back(file);
    char name[32];
    const void *block = kept.back().data();
    int len = (int)file.size();
    ASSERT_EQ(mfile_register(name, 1, &block, &len), 1);
    names.push_back(name);
    fail_each_in_turn([&]() -> int {
        image_source *src = image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0);
        if (!src)
            return 0;
        image_description d{};
        int ok = src->ops->use_begin(src, nullptr) && src->ops->prepare(src, &d);
        card_buffer *a = ok ? src->ops->get_row(src, 1, 10, 40, 1) : nullptr;
        card_buffer *b = a ? src->ops->get_row(src, 17, 0, w, 1) : nullptr;
        u32 *pb = b ? card_buffer_pixels(b) : nullptr;
        u32 *pa = pb ? card_buffer_pixels(a) : nullptr;
        ok = pa && pb;
        if (pa)
            card_buffer_unpixels(a);
        if (pb)
            card_buffer_unpixels(b);
        card_buffer_drop(a);
        card_buffer_drop(b);
        image_source_release(src);
        return ok;
    });
    EXPECT_EQ(si_wait_all(), 1);
}

}  // namespace
