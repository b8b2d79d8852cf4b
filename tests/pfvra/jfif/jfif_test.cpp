// The "jfif" device and reader: pages written in strips decode through ImageMagick to the colours
// they were given; the strip layout and its directory; files ImageMagick writes read back to the
// pixels it decodes; scaled reading; the thumbnail, Exif resolution and comments; damaged
// headers, parameters, and failing allocations.
#include <cmath>
#include <filesystem>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/images/filedev.h"
#include "pfvra/images/images.h"
#include "pfvra/jfif/jfif.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/support/image_test.h"

namespace fs = std::filesystem;

namespace {

// The casts to u8 come before the shift because char may be signed: without them a byte such as
// 0xC8 would be sign-extended and spoil the higher bits. The bytes 0x01 0x2C give 300. The index
// is not checked, so the caller must know that both bytes lie inside the string.
u32 be16(const std::string &b, size_t at) { return (u8)b[at] << 8 | (u8)b[at + 1]; }
u32 be32(const std::string &b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// BT.601 full-range YCbCr of an RGB colour, and back: the formulas of the JFIF convention.
u32 ycc_of(u8 r, u8 g, u8 b)
{
    // Rounds to the nearest code and holds the result to 0..255, which the packing below relies
    // on. Pure blue shows why: y is 29.07, so Cb is 128 + 225.93 / 1.772 = 255.5, which would
    // round to 256 and carry into the Cr byte.
    auto clamp = [](double v) { return (u32)(v < 0 ? 0 : v > 255 ? 255 : lround(v)); };
    double y = 0.299 * r + 0.587 * g + 0.114 * b;
    // Y goes in the lowest byte, Cb in the next, Cr in the third, and the top byte is filled with
    // 0xFF.
    return clamp(y) | clamp(128 + (b - y) / 1.772) << 8 | clamp(128 + (r - y) / 1.402) << 16 | 0xFF000000u;
}

// The segments of a file up to SOS: marker and the offset of its length field.
std::vector<std::pair<int, size_t>> segments(const std::string &f)
{
    std::vector<std::pair<int, size_t>> out;
    // Starts past the two bytes of SOI, which has no length field.
    size_t at = 2;
    // Four bytes must remain, two for the marker and two for its length, so a file cut inside a
    // segment header ends the walk instead of being read past its end.
    while (at + 4 <= f.size() && (u8)f[at] == 0xFF) {
        int m = (u8)f[at + 1];
        out.push_back({m, at + 2});
        // A length field counts its own two bytes but not the marker, so the next marker lies 2 +
        // length further on.
        at += 2 + be16(f, at + 2);
        // SOS is kept in the list, but the walk ends there: what follows it is coded data, not
        // segments with lengths.
        if (m == 0xDA)
            break;
    }
    return out;
}

// A page whose colours change slowly in every channel.
std::vector<u32> gentle_page(i32 w, i32 h)
{
    std::vector<u32> px((size_t)w * h);
    // Red grows with x, green with y and blue with their sum. Each quotient stays below 255, so no
    // channel spills into the next: at w = 64 the last column has 63 * 255 / 64 = 251.
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++)
            px[(size_t)y * w + x] = (u32)(x * 255 / w) | (u32)(y * 255 / h) << 8 |
                                    (u32)((x + y) * 255 / (w + h)) << 16 | 0xFF000000u;
    return px;
}

// Fixture for writing pages with the device and reading them back. A test sets parameters, turns
// RGB into device pixels with device_pixels, gets the file's bytes from one_page, and opens those
// bytes as a source whose rows it compares with a reference. Parameters stay set until they are
// cleared, so they are state shared by all the steps of a test.
class jfif : public image_test {
protected:
    void SetUp() override
    {
        image_test::SetUp();
        ASSERT_EQ(jfif_image_register(), 1);
        ASSERT_EQ(jfif_device_register(), 1);
        // The pages are written under this folder of the simulated machine; host() gives the real
        // path, which ImageMagick and the file reads need.
        fs::create_directories(machine.host("C:\\out"));
        pri_clear_params();
        render_space("RGB");
    }
    // The writer's parameters of a layout: components, sampling of component 0, quality 95.
    static void layout_params(i32 comps, i32 hs, i32 vs)
    {
        // Clearing first keeps a setting of an earlier layout from reaching the next page, as
        // tests call this once per layout in a loop.
        pri_clear_params();
        pri_set_param("num_components", nullptr, comps);
        pri_set_param("h_subsampling", nullptr, hs);
        pri_set_param("v_subsampling", nullptr, vs);
        pri_set_param("quality", nullptr, 95);
    }
    // An RGB page and its YCbCr device pixels.
    static std::vector<u32> device_pixels(const std::vector<u32> &rgb)
    {
        std::vector<u32> out(rgb.size());
        for (size_t i = 0; i < rgb.size(); i++)
            out[i] = ycc_of((u8)rgb[i], (u8)(rgb[i] >> 8), (u8)(rgb[i] >> 16));
        return out;
    }
    // Writes one page through the device and returns the bytes of the finished file, or an empty
    // string if the device does not open. res is in pixels per mm, so 300 / 25.4 means 300 dots
    // per inch. The file stays on disk, where some tests let ImageMagick read it.
    std::string one_page(i32 w, i32 h, const std::vector<u32> &px, const char *name = "C:\\out\\p.jpg", f64 res = 1)
    {
        device_record *d = open_device("jfif", w, h, name, res);
        EXPECT_NE(d, nullptr) << err_code();
        if (!d)
            return "";
        EXPECT_EQ(write_page(d, px), 1) << err_code();
        // The device is destroyed before the file is read back, so that the bytes are those of a
        // finished file.
        d->ops->destroy(d);
        return image_test_read_file(machine.host(name));
    }
    // Every row for a consumer at the given resolution (the description through *d), read top to
    // bottom or, with random, alternately from the top and from the bottom.
    static std::vector<u8> rows_at(image_source *src, f64 ppmm, image_description *d, bool random = false)
    {
        // The request begins as the source's own description, so the resolution is the one thing
        // the consumer changes.
        image_description request;
        src->ops->info(src, &request);
        request.pixels_per_mm_x = request.pixels_per_mm_y = ppmm;
        if (!src->ops->use_begin(src, &request) || !src->ops->prepare(src, d))
            return {};
        std::vector<u8> out((size_t)d->width * d->height * 4);
        for (i32 i = 0; i < d->height; i++) {
            // In the mixed order each row is still asked for exactly once: a height of 5 gives
            // rows 0, 4, 1, 3, 2. The jumps keep the reader from simply going on from the row
            // before.
            i32 y = random ? (i % 2 ? d->height - 1 - i / 2 : i / 2) : i;
            card_buffer *b = src->ops->get_row(src, y, 0, d->width, 1);
            const u8 *p = b ? (const u8 *)card_buffer_pixels(b) : nullptr;
            // A row that fails makes the whole result empty, which the callers notice because they
            // compare the size with the one they expect.
            if (!p)
                return card_buffer_drop(b), std::vector<u8>{};
            // Rows are stored by their number, not by the order of reading, so both orders give
            // the same layout.
            memcpy(&out[(size_t)y * d->width * 4], p, (size_t)d->width * 4);
            card_buffer_unpixels(b);
            card_buffer_drop(b);
        }
        // Ending the use lets a test prepare the same source again at another resolution.
        src->ops->use_end(src);
        return out;
    }
    static void expect_near(const std::vector<u8> &a, const std::vector<u8> &b, int tolerance, const char *what)
    {
        // A fatal assertion leaves just this helper, not the test that called it. It is needed
        // here because the loop below indexes both vectors with one counter.
        ASSERT_EQ(a.size(), b.size()) << what;
        int worst = 0;
        for (size_t i = 0; i < a.size(); i++)
            if (i % 4 != 3)
                worst = std::max(worst, abs(a[i] - b[i]));
        EXPECT_LE(worst, tolerance) << what;
    }
};

TEST_F(jfif, pages_decode_through_imagemagick_to_their_colours)
{
    struct layout {
        i32 w, h, comps, hs, vs;
    } layouts[] = {{64, 40, 3, 2, 1}, {101, 37, 3, 1, 1}, {50, 70, 3, 2, 2}, {33, 9, 1, 1, 1}, {640, 40, 3, 2, 1}};
    for (auto &l : layouts) {
        SCOPED_TRACE(testing::Message() << l.w << "x" << l.h << " " << l.comps << " " << l.hs << "x" << l.vs);
        layout_params(l.comps, l.hs, l.vs);
        std::vector<u32> rgb = gentle_page(l.w, l.h);
        // A one-component file keeps Y alone, so the page must be grey for its colours to survive.
        // Multiplying the low byte by 0x010101 copies it into all three channels: 0x40 becomes
        // 0x404040, whose Y is again 0x40.
        if (l.comps == 1)
            for (auto &p : rgb)
                p = (p & 255) * 0x010101u | 0xFF000000u;
        std::string file = one_page(l.w, l.h, device_pixels(rgb));
        std::vector<u8> magick = image_test_reference({machine.host("C:\\out\\p.jpg")});
        // Copies the words byte by byte; on a little-endian host this gives red, green, blue,
        // 0xFF, the order of the rows compared with it.
        std::vector<u8> want((const u8 *)rgb.data(), (const u8 *)(rgb.data() + rgb.size()));
        expect_near(magick, want, 6, "ImageMagick");
        // Our own reader agrees with ImageMagick closely, read in order and at random.
        for (bool random : {false, true}) {
            image_source *src = open(file);
            ASSERT_NE(src, nullptr) << err_code();
            expect_near(rows(src, random), magick, 6, random ? "ours, random" : "ours");
            image_source_release(src);
        }
    }
}

// Rows come out as the JPEG library itself decodes the file (plain upsampling, no colour
// conversion), converted through the reader's YCbCr converter, to the bit: read in order (one
// decoder going on from strip to strip, fed the file a piece at a time) and at random (a decoder
// started at each strip asked for), at each DCT scale.  Pages with each sampling, grey, strips of
// several restart intervals, and a noisy page whose coded data spans many of the reader's pieces.
TEST_F(jfif, rows_are_the_decoded_pixels_converted_in_any_order_at_any_scale)
{
    struct layout {
        i32 w, h, comps, hs, vs, kind;
    } layouts[] = {{64, 40, 3, 2, 1, IMAGE_PAGE_SMOOTH}, {101, 37, 3, 1, 1, IMAGE_PAGE_SMOOTH},
                   {50, 70, 3, 2, 2, IMAGE_PAGE_DOTS},   {33, 9, 1, 1, 1, IMAGE_PAGE_SMOOTH},
                   {640, 70, 3, 2, 1, IMAGE_PAGE_BANDS}, {900, 300, 3, 2, 1, IMAGE_PAGE_RANDOM}};
    for (auto &l : layouts) {
        SCOPED_TRACE(testing::Message() << l.w << "x" << l.h << " " << l.comps << " " << l.hs << "x" << l.vs);
        layout_params(l.comps, l.hs, l.vs);
        std::string file = one_page(l.w, l.h, device_pixels(image_test_page(l.w, l.h, l.kind, 3)), "C:\\out\\o.jpg", 8);
        if (l.kind == IMAGE_PAGE_RANDOM) {
            // The bound is 262144 bytes. A noisy page that packed much smaller might no longer
            // exercise the feeding of the file in pieces.
            ASSERT_GT(file.size(), 4u << 16);
        }
        csc_converter *conv = csc_to_render_converter(l.comps == 1 ? CSC_MONO_YCBCR : CSC_YCBCR, nullptr);
        image_source *src = open(file);
        ASSERT_TRUE(conv && src);
        image_description d;
        src->ops->info(src, &d);
        for (int scale : {1, 2, 4, 8}) {
            int w, h, n;
            std::vector<u8> samples = jt::decode(file, scale, 0, 0, &w, &h, &n);
            ASSERT_EQ(samples.size(), (size_t)w * h * n);
            std::vector<u32> want((size_t)w * h);
            // Builds words in the layout of the device pixels. A grey file has no chroma samples,
            // so both chroma bytes are set to 0x80, the neutral 128.
            for (size_t i = 0; i < want.size(); i++)
                want[i] = n == 1 ? samples[i] | 0xFF808000u
                                 : samples[3 * i] | samples[3 * i + 1] << 8 | samples[3 * i + 2] << 16 | 0xFF000000u;
            // The conversion runs in place: the input planes and the first three output planes are
            // the same bytes of the same words, and neighbouring pixels lie four bytes apart in
            // both.
            u8 *b = (u8 *)want.data();
            const u8 *ip[3] = {b, b + 1, b + 2};
            u8 *op[4] = {b, b + 1, b + 2, b + 3};
            ASSERT_TRUE(csc_convert(conv, (i32)want.size(), ip, op, 4, 4));
            for (bool random : {false, true}) {
                image_description got_d;
                // One source serves all scales and both orders, so this also shows that an earlier
                // use leaves nothing behind that changes later rows.
                std::vector<u8> got = rows_at(src, d.pixels_per_mm_x / scale, &got_d, random);
                ASSERT_EQ(got_d.width, w);
                ASSERT_EQ(got_d.height, h);
                // The sizes are compared first, since memcmp would otherwise read past the end of
                // an empty result. Unlike expect_near, this compares the fourth byte too and
                // allows no difference.
                EXPECT_TRUE(got.size() == want.size() * 4 && !memcmp(got.data(), want.data(), got.size()))
                    << "scale " << scale << (random ? " at random" : " in order");
            }
        }
        image_source_release(src);
        csc_release(conv);
    }
}

// Parts of rows asked for from any column, odd ones among them (where a chroma sample sampled
// across by two lies half inside), at each scale: the whole rows' pixels at those columns.
TEST_F(jfif, parts_of_rows_are_the_pixels_of_the_whole_rows)
{
    struct layout {
        i32 w, h, comps, hs, vs;
    } layouts[] = {{301, 40, 3, 2, 1}, {300, 33, 3, 2, 2}, {97, 20, 3, 1, 1}, {65, 17, 1, 1, 1}};
    for (auto &l : layouts) {
        SCOPED_TRACE(testing::Message() << l.w << "x" << l.h << " " << l.comps << " " << l.hs << "x" << l.vs);
        layout_params(l.comps, l.hs, l.vs);
        std::string file =
            one_page(l.w, l.h, device_pixels(image_test_page(l.w, l.h, IMAGE_PAGE_RANDOM, 4)), "C:\\out\\c.jpg", 8);
        image_source *src = open(file);
        ASSERT_NE(src, nullptr) << err_code();
        image_description d;
        src->ops->info(src, &d);
        for (int scale : {1, 2, 4}) {
            image_description got;
            std::vector<u8> whole = rows_at(src, d.pixels_per_mm_x / scale, &got);
            ASSERT_EQ(whole.size(), (size_t)got.width * got.height * 4) << "scale " << scale;
            // rows_at has ended its use, so the source must be prepared again. Asking with the
            // description it just returned gives the same scale, and with it rows that can be
            // matched against the whole ones.
            image_description request = got;
            ASSERT_TRUE(src->ops->use_begin(src, &request) && src->ops->prepare(src, &got));
            for (i32 y : {0, got.height / 2, got.height - 1})
                for (i32 first : {1, 2, 3, got.width / 2 | 1, got.width - 1})
                    for (i32 count : {1, 2, 17, got.width - first}) {
                        // Small pictures cannot hold every combination: 65 columns at scale 4 are
                        // 17, and 17 pixels from column 1 would end at 18.
                        if (first + count > got.width)
                            continue;
                        card_buffer *b = src->ops->get_row(src, y, first, count, 1);
                        ASSERT_NE(b, nullptr) << err_code();
                        const u8 *p = (const u8 *)card_buffer_pixels(b);
                        EXPECT_EQ(memcmp(p, &whole[((size_t)y * got.width + first) * 4], (size_t)count * 4), 0)
                            << "scale " << scale << " row " << y << " from " << first << " count " << count;
                        card_buffer_unpixels(b);
                        card_buffer_drop(b);
                    }
            src->ops->use_end(src);
        }
        image_source_release(src);
    }
}

TEST_F(jfif, strips_and_their_directory)
{
    struct geometry {
        i32 w, h, rows_per_strip, intervals;
        bool all_d7;
        i32 read_rows;   // the reader's strips: one row of MCUs when a row holds whole intervals
    } cases[] = {{2000, 20, 8, 1, false, 8}, {640, 70, 32, 16, true, 8}};
    for (auto &g : cases) {
        SCOPED_TRACE(g.w);
        pri_clear_params();
        std::vector<u32> px = device_pixels(image_test_page(g.w, g.h, IMAGE_PAGE_SMOOTH, 5));
        std::string f = one_page(g.w, g.h, px);
        auto segs = segments(f);
        size_t dir = 0, sos_end = 0;
        for (auto &s : segs) {
            // The JFIF header uses the marker 0xE0 as well, so the name has to be compared. It
            // starts after the two length bytes, and its length is given explicitly because it
            // contains a zero byte.
            if (s.first == 0xE0 && f.compare(s.second + 2, 9, std::string("PLENFOLD\0", 9)) == 0)
                dir = s.second;
            if (s.first == 0xDA)
                sos_end = s.second + be16(f, s.second);
        }
        ASSERT_NE(dir, 0u);
        // The length covers itself (2), the name with its zero (9) and the interval count (4), 15
        // bytes in all, then 4 bytes for each strip. Three strips make 27, and (27 - 15) / 4 = 3.
        u32 n = (be16(f, dir) - 15) / 4;
        // Rounded up, because the last strip may be short: 20 rows in strips of 8 are 3 strips,
        // and so are 70 rows in strips of 32.
        EXPECT_EQ(n, (u32)((g.h + g.rows_per_strip - 1) / g.rows_per_strip));
        EXPECT_EQ(be32(f, dir + 11), (u32)g.intervals);
        EXPECT_EQ(be32(f, dir + 15), sos_end);
        // Strip 0 follows the SOS header directly; each later entry points just past a restart
        // marker, so the marker is the two bytes before it.
        for (u32 k = 1; k < n; k++) {
            u32 at = be32(f, dir + 15 + 4 * k);
            ASSERT_EQ((u8)f[at - 2], 0xFF);
            // Restart markers run from 0xD0 to 0xD7 and start over. With one interval a strip,
            // strip k follows marker k - 1. With 16 intervals, 16 * k markers come before strip k,
            // and the last of them has number 16 * k - 1, which is 7 modulo 8.
            EXPECT_EQ((u8)f[at - 1], g.all_d7 ? 0xD7 : 0xD0 + (k - 1) % 8) << "strip " << k;
        }
        EXPECT_EQ(f.substr(f.size() - 2), "\xFF\xD9");
        // Without the directory the offsets are found by scanning; the pixels do not change.
        image_source *src = open(f);
        ASSERT_NE(src, nullptr);
        image_description d;
        src->ops->info(src, &d);
        EXPECT_EQ(d.rows_per_block, g.read_rows);
        std::vector<u8> with = rows(src, true);
        image_source_release(src);
        std::string plain = f;
        // The new name has the same eight characters' length, so nothing else in the file moves;
        // the reader just no longer recognises the directory.
        plain.replace(dir + 2, 8, "NOTOURS!");
        src = open(plain);
        ASSERT_NE(src, nullptr);
        EXPECT_TRUE(rows(src, true) == with);
        image_source_release(src);
        // Two failed reads would both be empty and compare equal, so the rows must be shown to
        // exist.
        ASSERT_FALSE(with.empty());
    }
}

TEST_F(jfif, files_imagemagick_writes_read_to_what_it_decodes)
{
    std::string folder = image_test_folder("jfif_magick");
    struct made {
        const char *name, *options;
    } files[] = {{"plain", "-quality 90"},
                 {"grey", "-colorspace Gray -quality 85"},
                 {"progressive", "-interlace JPEG -quality 80"},
                 {"sub22", "-sampling-factor 2x2 -quality 92"},
                 {"restart", "-define jpeg:restart-interval=3 -quality 90"}};
    for (auto &m : files) {
        SCOPED_TRACE(m.name);
        std::string path = folder + "/" + m.name + ".jpg";
        int status;
        // 93 x 41 is a multiple of neither 8 nor 16, so the last blocks across and down are only
        // partly covered by the picture.
        image_test_run(std::string("convert -size 93x41 gradient:red-blue -swirl 90 ") + m.options + " '" + path +
                           "' 2>&1",
                       &status);
        ASSERT_EQ(status, 0);
        std::vector<u8> magick = image_test_reference({path});
        image_source *src = open(image_test_read_file(path));
        ASSERT_NE(src, nullptr) << err_code();
        for (bool random : {false, true})
            expect_near(rows(src, random), magick, 12, m.name);
        image_source_release(src);
    }
}

TEST_F(jfif, a_consumer_at_a_quarter_resolution_gets_scale_4)
{
    std::vector<u32> rgb = gentle_page(128, 64);
    std::string f = one_page(128, 64, device_pixels(rgb), "C:\\out\\s.jpg", 4);
    image_source *src = open(f);
    ASSERT_NE(src, nullptr);
    image_description d;
    src->ops->info(src, &d);
    // The JFIF header stores whole dots per inch: 4 pixels per mm are 101.6, written as 101, and
    // read back as about 3.976.
    EXPECT_NEAR(d.pixels_per_mm_x, floor(4 * 25.4) / 25.4, 1e-9);
    std::vector<u8> full = rows(src);
    // The resolution is passed by value before the call overwrites d with the prepared
    // description, so using d for both arguments is sound.
    std::vector<u8> quarter = rows_at(src, d.pixels_per_mm_x / 4, &d);
    EXPECT_EQ(d.width, 32);
    EXPECT_EQ(d.height, 16);
    ASSERT_EQ(quarter.size(), 32u * 16 * 4);
    int worst = 0;
    for (i32 y = 0; y < 16; y++)
        for (i32 x = 0; x < 32; x++)
            for (int c = 0; c < 3; c++) {
                // The reference for a reduced pixel is the plain average of the 4 x 4 full-size
                // pixels it covers.
                int sum = 0;
                for (int j = 0; j < 4; j++)
                    for (int i = 0; i < 4; i++)
                        sum += full[((size_t)(4 * y + j) * 128 + 4 * x + i) * 4 + c];
                worst = std::max(worst, abs(quarter[((size_t)y * 32 + x) * 4 + c] - sum / 16));
            }
    EXPECT_LE(worst, 12);
    image_source_release(src);
}

TEST_F(jfif, thumbnail_comment_and_resolutions)
{
    pri_set_param("thumbnail_size", nullptr, 32);
    pri_set_param("image_description", "a test page", 0);
    // Red 0xC0, green 0x60, blue 0x30. With one flat colour each thumbnail pixel has the same
    // expected value, however the thumbnail is sampled.
    std::vector<u32> rgb(256 * 128, 0xFF3060C0u);
    std::string f = one_page(256, 128, device_pixels(rgb), "C:\\out\\t.jpg", 300 / 25.4);
    auto segs = segments(f);
    ASSERT_EQ(segs[0].first, 0xE0);
    // Offsets from the length field: the name follows at 2, the version at 7, the unit at 9, the
    // two densities at 10 and 12, the thumbnail's width and height at 14 and 15, and its RGB bytes
    // from 16.
    size_t j = segs[0].second;
    EXPECT_EQ(be16(f, j + 10), 300u);   // dots per inch
    ASSERT_EQ((u8)f[j + 14], 32);
    ASSERT_EQ((u8)f[j + 15], 16);
    // The segment grows by the thumbnail's pixels: 16 + 3 * 512 = 1552.
    EXPECT_EQ(be16(f, j), 16u + 3 * 32 * 16);
    for (int i = 0; i < 32 * 16; i++)
        for (int c = 0; c < 3; c++)
            ASSERT_NEAR((u8)f[j + 16 + 3 * i + c], (rgb[0] >> (8 * c)) & 255, 2) << i;
    image_source *src = open(f);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(property_list(src), std::vector<std::string>{"image_description=a test page/0"});
    image_description d;
    src->ops->info(src, &d);
    EXPECT_NEAR(d.pixels_per_mm_x, 300 / 25.4, 1e-9);
    image_source_release(src);
    // Exif resolutions replace the JFIF density when IFD0 has all three tags and a unit other
    // than 1; unit 1 leaves 72 dots per inch.
    for (int unit : {2, 1}) {
        // A big-endian TIFF header whose first directory is at offset 8, followed by that
        // directory's count of 3 entries. The explicit length keeps the zero bytes in the string.
        std::string tiff("MM\0\x2A\0\0\0\x08\0\x03", 10);
        auto entry = [&](int tag, int type, u32 count, u32 value) {
            tiff += (char)(tag >> 8), tiff += (char)tag, tiff += '\0', tiff += (char)type;
            for (int s = 24; s >= 0; s -= 8)
                tiff += (char)(count >> s);
            for (int s = 24; s >= 0; s -= 8)
                tiff += (char)(value >> s);
        };
        // 50 is where the rationals start: 8 bytes of header, 2 of count, 3 entries of 12 and 4
        // for the next directory's offset. The second rational is 8 bytes later, at 58.
        entry(282, 5, 1, 50);
        entry(283, 5, 1, 58);
        // A 16-bit value sits in the first half of the four-byte field in big-endian order, hence
        // the shift.
        entry(296, 3, 1, (u32)unit << 16);
        tiff += std::string(4, '\0');
        tiff += std::string("\0\0\x01\x2C\0\0\0\x01\0\0\0\xC8\0\0\0\x01", 16);   // 300/1, 200/1
        std::string app1 = std::string("Exif\0\0", 6) + tiff;
        std::string seg = "\xFF\xE1" + std::string(1, (char)((app1.size() + 2) >> 8)) +
                          std::string(1, (char)(app1.size() + 2)) + app1;
        std::string e = f.substr(0, 2) + seg + f.substr(2);
        src = open(e);
        ASSERT_NE(src, nullptr) << err_code();
        src->ops->info(src, &d);
        EXPECT_NEAR(d.pixels_per_mm_x, unit == 2 ? 300 / 25.4 : IMAGE_DEFAULT_RESOLUTION, 1e-9) << unit;
        EXPECT_NEAR(d.pixels_per_mm_y, unit == 2 ? 200 / 25.4 : IMAGE_DEFAULT_RESOLUTION, 1e-9) << unit;
        image_source_release(src);
    }
}

TEST_F(jfif, the_exif_thumbnail_serves_consumers_that_need_less)
{
    std::string folder = image_test_folder("jfif_exif");
    int status;
    image_test_run("convert -size 240x160 gradient:yellow-navy -swirl 60 -quality 92 '" + folder + "/main.jpg' 2>&1",
                   &status);
    ASSERT_EQ(status, 0);
    image_test_run("convert -size 64x40 gradient:yellow-navy -swirl 60 -quality 92 '" + folder + "/thumb.jpg' 2>&1",
                   &status);
    ASSERT_EQ(status, 0);
    std::string main = image_test_read_file(folder + "/main.jpg"), thumb = image_test_read_file(folder + "/thumb.jpg");
    // Exif: IFD0 with 300 x 300 dots per inch, IFD1 naming the JPEG thumbnail.
    std::string t("MM\0\x2A\0\0\0\x08", 8);
    auto p16 = [&](u32 v) { t += (char)(v >> 8), t += (char)v; };
    auto p32 = [&](u32 v) { p16(v >> 16), p16(v); };
    auto entry = [&](u32 tag, u32 type, u32 count, u32 value) { p16(tag), p16(type), p32(count), p32(value); };
    // Offsets from the TIFF header, worked out before anything is appended: IFD1 at 50, the
    // rationals at 92, the thumbnail at 108. The appends below must keep exactly this order and
    // these sizes, or the entries point at the wrong bytes.
    u32 ifd1 = 8 + 2 + 3 * 12 + 4, rationals = ifd1 + 2 + 3 * 12 + 4, data = rationals + 16;
    p16(3);
    entry(282, 5, 1, rationals);
    entry(283, 5, 1, rationals + 8);
    entry(296, 3, 1, 2u << 16);
    p32(ifd1);
    p16(3);
    entry(259, 3, 1, 6u << 16);
    entry(513, 4, 1, data);
    entry(514, 4, 1, (u32)thumb.size());
    p32(0);
    p32(300), p32(1), p32(300), p32(1);
    t += thumb;
    std::string app1 = std::string("Exif\0\0", 6) + t;
    // The length field has 16 bits and counts itself, so the thumbnail may hold at most 65535 - 2
    // - 6 - 108 = 65419 bytes.
    std::string file = main.substr(0, 2) + "\xFF\xE1" + std::string(1, (char)((app1.size() + 2) >> 8)) +
                       std::string(1, (char)(app1.size() + 2)) + app1 + main.substr(2);
    std::vector<u8> thumb_px = image_test_reference({folder + "/thumb.jpg"});
    image_source *src = open(file);
    ASSERT_NE(src, nullptr) << err_code();
    image_description d;
    src->ops->info(src, &d);
    EXPECT_NEAR(d.pixels_per_mm_x, 300 / 25.4, 1e-9);
    // The thumbnail's crop holds 60/240 of 11.8 pixels per mm: a consumer at 2 gets it, 40 rows at
    // the image's aspect ratio with 2 columns cut on each side.
    std::vector<u8> small = rows_at(src, 2, &d);
    ASSERT_EQ(d.width, 60);
    ASSERT_EQ(d.height, 40);
    ASSERT_EQ(small.size(), 60u * 40 * 4);
    // Column x of the crop is column x + 2 of the thumbnail: 40 rows at 240 : 160 need 60 columns,
    // and the 4 left over of 64 are split between the sides.
    int worst = 0;
    for (i32 y = 0; y < 40; y++)
        for (i32 x = 0; x < 60; x++)
            for (int c = 0; c < 3; c++)
                worst = std::max(worst, abs(small[((size_t)y * 60 + x) * 4 + c] -
                                            thumb_px[((size_t)y * 64 + x + 2) * 4 + c]));
    EXPECT_LE(worst, 12);
    // A consumer that needs more than the thumbnail holds gets the image, at scale 2.
    EXPECT_EQ(rows_at(src, 4, &d).size(), 120u * 80 * 4);
    // The image has about 11.8 pixels per mm; scale 2 still gives 5.9, enough for 4, while scale 4
    // would give 2.95.
    EXPECT_EQ(d.width, 120);
    image_source_release(src);
}

TEST_F(jfif, damaged_headers_and_data)
{
    std::vector<u32> px = device_pixels(image_test_page(48, 40, IMAGE_PAGE_SMOOTH, 2));
    std::string f = one_page(48, 40, px);
    auto segs = segments(f);
    // Both hold the offset of a length field, so one byte before it is the marker's code and two
    // bytes before it is its 0xFF.
    size_t sof = 0, dqt = 0;
    for (auto &s : segs) {
        if (s.first == 0xC0)
            sof = s.second;
        if (s.first == 0xDB)
            dqt = s.second;
    }
    ASSERT_TRUE(sof && dqt);
    struct damage {
        size_t at;
        std::string bytes;
        int error;
    } cases[] = {
        {sof - 1, "\xC3", JFIF_ERR_LOSSLESS},    {sof - 1, "\xC6", JFIF_ERR_DIFFERENTIAL},
        {sof - 1, "\xC9", JFIF_ERR_ARITHMETIC},  {dqt - 1, "\x01", JFIF_ERR_MARKER},
        {dqt - 2, "\x12", JFIF_ERR_SEGMENT},     {segs[0].second + 9, "\x03", JFIF_ERR_UNITS},
    };
    for (auto &c : cases) {
        std::string b = f;
        // The replacement is as long as what it replaces, so each case damages one byte and leaves
        // all offsets as they were.
        b.replace(c.at, c.bytes.size(), c.bytes);
        EXPECT_EQ(open(b), nullptr);
        EXPECT_EQ(err_code(), c.error) << c.at;
        err_clear();
    }
    // Cuts the file two bytes after the frame header's length field, inside the segment.
    EXPECT_EQ(open(f.substr(0, sof + 4)), nullptr);
    EXPECT_EQ(err_code(), JFIF_ERR_SHORT);
    err_clear();
    // Cut or scrambled coded data: rows come or fail with an error, never anything worse.
    size_t data = be32(f, segs[1].second + 15);
    for (size_t cut : {f.size() - 40, f.size() / 2 + 7, data + 3}) {
        std::string b = f.substr(0, cut);
        // The scrambling starts no earlier than the coded data, so the headers stay whole and the
        // source must still open. For the cut at data + 3 it changes a single byte.
        for (size_t i = std::max(cut * 3 / 4, data); i < b.size(); i += 5)
            b[i] = (char)(b[i] * 7 + 1);
        image_source *src = open(b);
        ASSERT_NE(src, nullptr);
        std::vector<u8> got = rows(src, true);
        EXPECT_TRUE(!got.empty() || err_code() != 0);
        err_clear();
        image_source_release(src);
    }
}

TEST_F(jfif, writer_parameters_are_checked)
{
    // Each case sets one bad parameter. 256 would not fit the one-byte thumbnail size in the JFIF
    // header. In the chroma table 0x10 and 010 are valid numbers and 256 is too large for a byte;
    // the list is also too short, yet the value is what gets reported. The last table has its 16
    // counts, then a word that is no number.
    struct bad {
        const char *name, *text;
        f64 number;
        int error;
    } cases[] = {
        {"thumbnail_size", nullptr, 15, JFIF_ERR_THUMBNAIL},
        {"thumbnail_size", nullptr, 256, JFIF_ERR_THUMBNAIL},
        {"h_subsampling", nullptr, 3, JFIF_ERR_SAMPLING},
        {"v_subsampling", nullptr, 4, JFIF_ERR_SAMPLING},   // v above h
        {"jpeg_luma_q", "1 2 3", 0, JFIF_ERR_TABLE_SHORT},
        {"jpeg_chroma_q", "0x10 010 256", 0, JFIF_ERR_TABLE_VALUE},
        {"jpeg_luma_hdc", "0 1 5 1 1 1 1 1 1 0 0 0 0 0 0 0 zero", 0, JFIF_ERR_TABLE_VALUE},
    };
    for (auto &c : cases) {
        pri_clear_params();
        pri_set_param(c.name, c.text, c.number);
        EXPECT_EQ(open_device("jfif", 20, 20, "C:\\out\\x.jpg"), nullptr) << c.name;
        EXPECT_EQ(err_code(), c.error) << c.name;
        err_clear();
    }
    // Tables given as parameters are the ones written: octal, hexadecimal and decimal numbers.
    pri_clear_params();
    std::string q;
    // Gives 64 numbers that run 2, 3, 4, 2, 3, 4 in natural order, each written in its own
    // notation.
    for (int i = 0; i < 64; i++)
        q += i % 3 == 0 ? "0x02 " : i % 3 == 1 ? "03 " : "4 ";
    pri_set_param("jpeg_luma_q", q.c_str(), 0);
    std::string f = one_page(16, 16, std::vector<u32>(256, 0xFF808080u));
    for (auto &s : segments(f))
        if (s.first == 0xDB) {
            // The byte after the length holds the precision in its high half and the table number
            // in its low half; 0 means 8-bit values for table 0. The values follow in zigzag
            // order.
            EXPECT_EQ((u8)f[s.second + 2], 0);
            EXPECT_EQ((u8)f[s.second + 3], 2);   // zigzag 0 is natural 0
            EXPECT_EQ((u8)f[s.second + 4], 3);   // zigzag 1 is natural 1
        }
}

TEST_F(jfif, failing_writes_and_allocations)
{
    std::vector<u32> px = device_pixels(image_test_page(40, 30, IMAGE_PAGE_SMOOTH, 4));
    pri_set_param("thumbnail_size", nullptr, 16);
    pri_set_param("image_description", "text", 0);
    EXPECT_TRUE(each_allocation_failing(400, [&] {
        device_record *dev = open_device("jfif", 40, 30, "C:\\out\\a.jpg");
        int ok = dev && write_page(dev, px);
        if (dev)
            dev->ops->destroy(dev);
        return ok;
    }));
    std::string whole = image_test_read_file(machine.host("C:\\out\\a.jpg"));
    // The budgets below are meant to fall short of a whole page, so the file must be larger than
    // the 1000 among them.
    ASSERT_GT(whole.size(), 1000u);
    std::string f = file_of(whole);
    EXPECT_TRUE(each_allocation_failing(400, [&] {
        image_source *src = image_handler_open(IMAGE_KIND_FILE, f.c_str(), nullptr, nullptr, 0);
        std::vector<u8> got = src ? rows(src, true) : std::vector<u8>{};
        image_source_release(src);
        return !got.empty();
    }));
    // A short write anywhere (the tables, a strip, the head written last) fails the page.
    device_record *d = open_device("jfif", 40, 30, "C:\\out\\w.jpg");
    ASSERT_NE(d, nullptr);
    // The same page and parameters gave the size of whole, so the last budget is short by a single
    // byte. One device takes all four attempts, which means a failed page must not stop the next
    // from being tried.
    for (u32 budget : {0u, 200u, 1000u, (u32)whole.size() - 1}) {
        limit_writes(budget);
        EXPECT_EQ(write_page(d, px), 0) << budget;
        EXPECT_NE(err_code(), 0) << budget;
        err_clear();
    }
    d->ops->destroy(d);
}

}  // namespace
