// The BMP reader against ImageMagick: Windows and OS/2 bitmaps at every depth, run-length data
// with deltas at 8 and 4 bits, channel masks, top-down rows, bitmap arrays; then colour profiles,
// the description, shared files, indexes past the palette, damaged files and failing allocations.
#include <fstream>
#include <set>

#include "pfvra/bmp/bmp_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/icc/icc.h"
#include "pfvra/images/images.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/bmp/bmp_test.h"

namespace {

using bmp_reader = bmp_test;

struct fixture_line {
    std::string name, space, compare;
    i32 w, h;
};

TEST_F(bmp_reader, every_fixture_reads_to_the_pixels_imagemagick_reads)
{
    std::ifstream f(fixtures() + "/index.txt");
    std::vector<fixture_line> all;
    for (fixture_line x; f >> x.name >> x.w >> x.h >> x.space >> x.compare;)
        all.push_back(x);
    ASSERT_GT(all.size(), 20u);
    std::vector<std::string> files;
    for (auto &x : all)
        files.push_back(fixtures() + "/" + x.name + ".bmp");
    std::vector<u8> ref = image_test_reference(files);
    size_t at = 0;
    for (auto &x : all) {
        SCOPED_TRACE(x.name);
        size_t n = (size_t)x.w * x.h * 4;
        ASSERT_LE(at + n, ref.size());
        render_space(x.space.c_str());
        std::string file = file_of(fixture(x.name.c_str()));
        for (bool random : {false, true}) {
            image_source *src = image_handler_open(IMAGE_KIND_FILE, file.c_str(), nullptr, nullptr, 0);
            ASSERT_NE(src, nullptr) << err_code();
            std::vector<u8> px = top_down(src, random);
            ASSERT_EQ(px.size(), n) << err_code();
            size_t bad = 0;
            int slack = x.compare == "near" ? 1 : 0;
            for (size_t i = 0; i < n; i++)
                if ((x.compare != "colour" || i % 4 != 3) && abs(px[i] - ref[at + i]) > slack && bad++ < 3)
                    ADD_FAILURE() << "byte " << i << ": " << (int)px[i] << " != " << (int)ref[at + i]
                                  << (random ? " (random)" : " (rows)");
            image_source_release(src);
        }
        at += n;
    }
    EXPECT_EQ(at, ref.size());
}

TEST_F(bmp_reader, profiles_of_version_5_headers)
{
    render_space("sRGB");
    image_source *plain = open(fixture("v5_srgb"));
    ASSERT_NE(plain, nullptr);
    std::vector<u8> raw = top_down(plain);
    image_source_release(plain);
    // The file's colours through the profile, as the header's intent (4, perceptual) asks, from
    // the device side of a monitor profile into the render space.
    std::string profile = image_test_read_file(fixtures() + "/linked.icc");
    int result, not_icc;
    csc_converter *c = icc_load_profile(rip.general_chain, file_of(profile).c_str(), 0, 0x412, &result, &not_icc, nullptr);
    csc_converter *to_render = c ? csc_to_render_converter(0, c) : nullptr;
    csc_release(c);
    ASSERT_NE(to_render, nullptr);
    std::vector<u8> want = raw;
    u8 *p = want.data();
    const u8 *in[3] = {p, p + 1, p + 2};
    u8 *out[3] = {p, p + 1, p + 2};
    ASSERT_TRUE(csc_convert(to_render, (i32)want.size() / 4, in, out, 4, 4));
    csc_release(to_render);
    EXPECT_FALSE(want == raw);
    // The embedded profile, and the profile linked by name beside the bitmap.
    machine.write("C:\\img\\linked.icc", profile);
    machine.write("C:\\img\\linked.bmp", fixture("v5_linked"));
    for (const char *name : {"embedded", "linked"}) {
        image_source *src = std::string(name) == "linked"
                                ? image_handler_open(IMAGE_KIND_FILE, "C:\\img\\linked.bmp", nullptr, nullptr, 0)
                                : open(fixture("v5_embedded"));
        ASSERT_NE(src, nullptr) << name << " " << err_code();
        EXPECT_TRUE(top_down(src) == want) << name;
        image_source_release(src);
    }
    // A link is only a plain file name: anything that names another folder is refused.
    std::string linked = fixture("v5_linked");
    size_t at = linked.find("linked.icc");
    ASSERT_NE(at, std::string::npos);
    for (const char *bad : {"../x.icc\0", "C:\\x.icc\0", "sub/a.icc\0"}) {
        std::string b = linked;
        b.replace(at, strlen(bad) + 1, std::string(bad, strlen(bad) + 1));
        EXPECT_EQ(open(b), nullptr) << bad;
        EXPECT_EQ(err_code(), BMP_ERR_LINK) << bad;
        err_clear();
    }
}

TEST_F(bmp_reader, description_and_shared_files)
{
    struct {
        const char *name;
        f64 m3, m5;
        u16 flags;
        f64 ppmm_x;
    } cases[] = {
        {"top_down_24", -6, 6, 15, 2.835},
        {"bits16_555", 5, 0, 15, 2.835},
        {"netpbm_os2_24", 7, 0, 14, IMAGE_DEFAULT_RESOLUTION},
    };
    for (auto &c : cases) {
        image_source *src = open(fixture(c.name));
        ASSERT_NE(src, nullptr) << c.name;
        image_description d;
        ASSERT_TRUE(src->ops->info(src, &d));
        EXPECT_EQ(d.matrix[3], c.m3) << c.name;
        EXPECT_EQ(d.matrix[5], c.m5) << c.name;
        EXPECT_EQ(d.flags, c.flags) << c.name;
        EXPECT_NEAR(d.pixels_per_mm_x, c.ppmm_x, 1e-9) << c.name;
        EXPECT_STREQ(d.type_name, "bmp");
        EXPECT_EQ(d.num_channels, 3);
        image_source_release(src);
    }
    std::string file = file_of(fixture("rle8_deltas"));
    image_source *a = image_handler_open(IMAGE_KIND_FILE, file.c_str(), nullptr, nullptr, 0);
    image_source *b = image_handler_open(IMAGE_KIND_FILE, file.c_str(), nullptr, nullptr, 0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(((bmp_source *)a)->file, ((bmp_source *)b)->file);
    image_source_release(a);
    EXPECT_EQ(top_down(b).size(), 20u * 8 * 4);   // the file state outlives the first source
    image_source_release(b);
}

TEST_F(bmp_reader, indexes_past_the_palette_read_black)
{
    std::string bytes = fixture("short_table_8");   // 20 entries, 11 x 3 pixels
    u32 offset = (u8)bytes[10] | (u8)bytes[11] << 8;
    bytes[offset] = 25;                           // bottom row, first pixel
    bytes[offset + 1] = (char)255;
    image_source *src = open(bytes);
    ASSERT_NE(src, nullptr);
    std::vector<u8> px = rows(src);
    ASSERT_EQ(px.size(), 11u * 3 * 4);
    EXPECT_EQ(std::string(px.begin(), px.begin() + 8), std::string("\0\0\0\xff\0\0\0\xff", 8));
    image_source_release(src);
}

TEST_F(bmp_reader, rows_of_a_window_come_from_one_read_in_any_order)
{
    // Buffers asked for in one direction, mapped in another order: each gets its own row.
    std::string file = file_of(fixture("netpbm_windows_24"));
    image_source *src = image_handler_open(IMAGE_KIND_FILE, file.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(src, nullptr);
    std::vector<u8> want = rows(src);
    std::vector<card_buffer *> got;
    for (i32 y = 6; y >= 0; y--)
        got.push_back(src->ops->get_row(src, y, 2, 10, 2));
    for (i32 i : {3, 0, 6, 1, 5, 2, 4}) {
        i32 y = 6 - i;
        u32 *p = card_buffer_pixels(got[i]);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(memcmp(p, &want[((size_t)y * 19 + 2) * 4], 40), 0) << y;
        card_buffer_unpixels(got[i]);
    }
    for (auto *b : got)
        card_buffer_drop(b);
    // A buffer dropped before it was mapped is never produced; the rest still are.
    card_buffer *a = src->ops->get_row(src, 0, 0, 19, 1), *b = src->ops->get_row(src, 1, 0, 19, 1);
    card_buffer_drop(a);
    ASSERT_NE(card_buffer_pixels(b), nullptr);
    card_buffer_drop(b);
    image_source_release(src);
}

TEST_F(bmp_reader, damaged_files_give_their_errors)
{
    std::string v3 = fixture("netpbm_windows_8"), core = fixture("netpbm_os2_24"), v5 = fixture("magick_v5");
    auto with = [](std::string b, size_t at, std::initializer_list<u8> v) {
        for (u8 x : v)
            b[at++] = (char)x;
        return b;
    };
    struct {
        const char *what;
        std::string bytes;
        int error;
    } cases[] = {
        {"file size field 0", with(v3, 2, {0, 0, 0, 0}), IMAGE_ERR_NO_READER},
        {"file size field 54", with(v3, 2, {54, 0, 0, 0}), IMAGE_ERR_NO_READER},
        {"info header of 50 bytes", with(v3, 14, {50}), IMAGE_ERR_NO_READER},
        {"reserved field set", with(v3, 6, {1}), IMAGE_ERR_NO_READER},
        {"two planes", with(v3, 26, {2}), IMAGE_ERR_NO_READER},
        {"core header at 16 bits", with(core, 24, {16}), IMAGE_ERR_NO_READER},
        {"compression 3 at 8 bits", with(v3, 30, {3}), IMAGE_ERR_NO_READER},
        {"no bits", with(v3, 28, {0}), BMP_ERR_BITS},
        {"compression 4", with(with(v3, 28, {24}), 30, {4}), BMP_ERR_COMPRESSION},
        {"8-bit run-length data at 4 bits", with(with(v3, 28, {4}), 30, {1}), BMP_ERR_COMPRESSION},
        {"calibrated colour space", with(v5, 14 + 56, {0, 0, 0, 0}), BMP_ERR_COLOUR_SPACE},
        {"width 0", with(v3, 18, {0, 0, 0, 0}), BMP_ERR_SIZE},
        {"negative width", with(v3, 18, {0xff, 0xff, 0xff, 0xff}), BMP_ERR_SIZE},
        {"colours used 2^32 - 1", with(v3, 46, {0xff, 0xff, 0xff, 0xff}), BMP_ERR_SHORT},
        {"cut in the colour table", v3.substr(0, 200), BMP_ERR_SHORT},
        {"cut in the rows", v3.substr(0, v3.size() - 30), BMP_ERR_SHORT},
        {"height 2^31 - 1", with(v3, 22, {0xff, 0xff, 0xff, 0x7f}), BMP_ERR_SHORT},
        {"width 2^31 - 1", with(v3, 18, {0xff, 0xff, 0xff, 0x7f}), BMP_ERR_SHORT},
    };
    for (auto &c : cases) {
        image_source *src = open(c.bytes);
        if (src) {
            image_description d;
            src->ops->info(src, &d);
            card_buffer *b = src->ops->get_row(src, d.height - 1, 0, d.width < 64 ? d.width : 64, 1);
            EXPECT_TRUE(b && !card_buffer_pixels(b)) << c.what;
            card_buffer_drop(b);
            image_source_release(src);
        }
        EXPECT_EQ(err_code(), c.error) << c.what;
        err_clear();
    }
    // Masks of no bits read 0; run-length data whose runs pass the row's end or the image's stop
    // at the edge.
    std::string masks = fixture("bits16_565");
    for (size_t i = 54; i < 66; i++)
        masks[i] = 0;
    image_source *src = open(masks);
    ASSERT_NE(src, nullptr) << err_code();
    std::vector<u8> px = rows(src);
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(std::set<u8>(px.begin(), px.end()), (std::set<u8>{0, 255}));
    image_source_release(src);
    std::string rle = fixture("rle8_deltas");
    u32 data = (u8)rle[10] | (u8)rle[11] << 8;
    for (size_t i = data; i + 1 < rle.size(); i += 2)
        rle[i] = (char)200, rle[i + 1] = (char)(i & 15);   // long runs everywhere, no row ends
    rle[rle.size() - 2] = 0, rle[rle.size() - 1] = 1;
    src = open(rle);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(rows(src).size(), 20u * 8 * 4);
    image_source_release(src);
    // Cut anywhere: refused at open, or the rows the data holds come and the others fail.
    for (const char *name : {"rle4_deltas", "netpbm_os2_8", "core_24_array"}) {
        std::string whole = fixture(name);
        for (size_t n = 0; n < whole.size(); n += 1 + n / 50) {
            image_source *s = open(whole.substr(0, n));
            if (s) {
                rows(s);
                rows(s, true);
                image_source_release(s);
            }
            EXPECT_TRUE(!err_pending() || err_code() == BMP_ERR_SHORT || err_code() == IMAGE_ERR_NO_READER)
                << name << " cut at " << n << ": " << err_code();
            err_clear();
        }
    }
}

TEST_F(bmp_reader, every_allocation_failing_in_turn)
{
    render_space("sRGB");
    for (const char *name : {"rle4_deltas", "bits16_565", "v5_embedded"}) {
        std::string file = file_of(fixture(name));
        image_source *src = image_handler_open(IMAGE_KIND_FILE, file.c_str(), nullptr, nullptr, 0);
        ASSERT_NE(src, nullptr);
        std::vector<u8> want = rows(src, true);
        image_source_release(src);
        EXPECT_TRUE(each_allocation_failing(3000, [&] {
            image_source *s = image_handler_open(IMAGE_KIND_FILE, file.c_str(), nullptr, nullptr, 0);
            std::vector<u8> px = s ? rows(s, true) : std::vector<u8>{};
            image_source_release(s);
            EXPECT_TRUE(px.empty() || px == want);
            return !px.empty();
        }));
    }
}

}  // namespace
