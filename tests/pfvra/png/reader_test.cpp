// The PNG reader against ImageMagick: every colour type and bit depth, plain and interlaced,
// palettes with transparency and colour keys, read as one consumer reads (row mode) and with
// random access (whole image); then the reader's own rules: partial rows, file order in row mode,
// physical size, properties, shared sources, gamma, and the probe.
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/images/images.h"
#include "pfvra/si/card_buffer.h"
#include "tests/pfvra/png/png_test.h"

namespace {

struct fixture {
    std::string name;
    i32 w, h, depth, colour_type;
};

std::vector<fixture> fixture_index(const std::string &dir)
{
    std::vector<fixture> out;
    std::ifstream f(dir + "/index.txt");
    fixture x;
    while (f >> x.name >> x.w >> x.h >> x.depth >> x.colour_type)
        out.push_back(x);
    return out;
}

using png_reader = png_test;

TEST_F(png_reader, every_fixture_reads_to_the_pixels_imagemagick_reads)
{
    std::vector<fixture> all = fixture_index(fixtures());
    ASSERT_GT(all.size(), 80u);
    for (bool sixteen : {false, true}) {
        std::vector<fixture> group;
        std::vector<std::string> files;
        for (auto &f : all)
            if ((f.depth == 16) == sixteen) {
                group.push_back(f);
                files.push_back(fixtures() + "/" + f.name + ".png");
            }
        std::vector<u8> ref = image_test_reference(files, sixteen);
        size_t at = 0;
        for (auto &f : group) {
            SCOPED_TRACE(f.name);
            size_t n = (size_t)f.w * f.h * 4;
            ASSERT_LE(at + n, ref.size());
            // Grey files are taken as lightness: with a grey render space they come out as they
            // are stored; colour files with an RGB render space.
            bool grey = f.colour_type == 0 || f.colour_type == 4;
            render_space(grey ? "mono" : "RGB");
            std::string bytes = image_test_read_file(fixtures() + "/" + f.name + ".png");
            for (bool random : {false, true}) {
                image_source *src = open(bytes);
                ASSERT_NE(src, nullptr) << err_code();
                std::vector<u8> px = rows(src, random);
                ASSERT_EQ(px.size(), n) << err_code();
                size_t bad = 0;
                for (size_t i = 0; i < n; i++) {
                    bool compared = !grey || i % 4 == 0 || i % 4 == 3;
                    if (compared && px[i] != ref[at + i] && bad++ < 3)
                        ADD_FAILURE() << "byte " << i << " (pixel " << i / 4 << "): " << (int)px[i] << " != "
                                      << (int)ref[at + i] << (random ? " (whole image)" : " (rows)");
                }
                image_source_release(src);
            }
            at += n;
        }
        EXPECT_EQ(at, ref.size());
    }
}

// A 2-bit palette image of 4 entries, rows of 9 pixels counting 0, 1, 2, 3, 0, ...
std::string palette2_file(int plte_entries, bool with_text = false)
{
    std::string plte;
    for (int i = 0; i < plte_entries; i++)
        plte += std::string{(char)(10 * i + 1), (char)(10 * i + 2), (char)(10 * i + 3)};
    std::vector<std::string> rows;
    for (int y = 0; y < 3; y++)
        rows.push_back(std::string{(char)0x1B, (char)0x1B, (char)(0x1B & 0xC0)});
    std::string text = with_text ? png_chunk("tEXt", std::string("Title\0Sky", 9)) : "";
    return png_file(9, 3, 2, 3, png_rows(rows), text + png_chunk("PLTE", plte));
}

TEST_F(png_reader, palette_entries_past_the_palette_and_partial_rows)
{
    // Indices 0, 1, 2, 3 of a palette with 2 entries: 2 and 3 lie past it and read opaque black;
    // a palette of 6 entries at 2 bits uses only the first 4.
    struct {
        int entries;
        u32 want[4];
    } cases[] = {
        {2, {0xFF030201, 0xFF0D0C0B, 0xFF000000, 0xFF000000}},
        {6, {0xFF030201, 0xFF0D0C0B, 0xFF171615, 0xFF21201F}},
    };
    for (auto &c : cases) {
        image_source *src = open(palette2_file(c.entries));
        ASSERT_NE(src, nullptr);
        image_description d;
        ASSERT_TRUE(src->ops->use_begin(src, nullptr) && src->ops->prepare(src, &d));
        // Row 0 from column 3 on: columns 3..8 are indices 3, 0, 1, 2, 3, 0.
        card_buffer *b = src->ops->get_row(src, 0, 3, 6, 1);
        ASSERT_NE(b, nullptr);
        u32 *p = card_buffer_pixels(b);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(p[i], c.want[(3 + i) % 4]) << c.entries << " entries, column " << 3 + i;
        card_buffer_unpixels(b);
        card_buffer_drop(b);
        src->ops->use_end(src);
        image_source_release(src);
    }
}

TEST_F(png_reader, row_mode_serves_rows_in_file_order)
{
    std::vector<std::string> rows;
    for (int y = 0; y < 10; y++)
        rows.push_back(std::string(4, (char)(y * 20)));
    render_space("mono");
    image_source *src = open(png_file(4, 10, 8, 0, png_rows(rows)));
    ASSERT_NE(src, nullptr);
    image_description d;
    ASSERT_TRUE(src->ops->use_begin(src, nullptr) && src->ops->prepare(src, &d));
    auto row = [&](i32 y) {
        card_buffer *b = src->ops->get_row(src, y, 0, 4, 1);
        int v = b ? (int)(card_buffer_pixels(b)[1] & 0xFF) : -1;
        card_buffer_drop(b);
        return v;
    };
    EXPECT_EQ(row(7), 140);
    EXPECT_EQ(row(7), 140);   // the same row again
    EXPECT_EQ(row(5), -1);
    EXPECT_EQ(err_code(), PNG_ERR_ROW_BEHIND);
    err_clear();
    EXPECT_EQ(row(9), 180);
    EXPECT_EQ(row(10), -1);   // outside the image
    EXPECT_NE(err_code(), 0);
    err_clear();
    // The last use ends the row state; the next use starts again at the first row.
    src->ops->use_end(src);
    ASSERT_TRUE(src->ops->use_begin(src, nullptr) && src->ops->prepare(src, &d));
    EXPECT_EQ(row(2), 40);
    src->ops->use_end(src);
    image_source_release(src);
}

TEST_F(png_reader, physical_size_flags_and_description)
{
    auto phys = [](u32 x, u32 y, int unit) { return png_chunk("pHYs", be32(x) + be32(y) + std::string(1, (char)unit)); };
    std::string one_row = png_rows({std::string(3, '\0')});
    struct {
        std::string chunks;
        int colour_type;
        f64 ppmm_x, ppmm_y;
        u16 flags;
    } cases[] = {
        {"", 2, IMAGE_DEFAULT_RESOLUTION, IMAGE_DEFAULT_RESOLUTION, IMAGE_FROM_READER},
        {phys(1, 2, 0), 2, IMAGE_DEFAULT_RESOLUTION, 2 * IMAGE_DEFAULT_RESOLUTION, IMAGE_FROM_READER},
        {phys(3780, 3780, 1), 2, 3.78, 3.78, IMAGE_FROM_READER},
        {png_chunk("tRNS", be32(0) + be32(0).substr(0, 2)), 2, IMAGE_DEFAULT_RESOLUTION, IMAGE_DEFAULT_RESOLUTION,
         IMAGE_FROM_READER | IMAGE_ALPHA | IMAGE_BILEVEL},
    };
    for (auto &c : cases) {
        image_source *src = open(png_file(1, 1, 8, c.colour_type, one_row, c.chunks));
        ASSERT_NE(src, nullptr);
        image_description d;
        ASSERT_TRUE(src->ops->info(src, &d));
        EXPECT_NEAR(d.pixels_per_mm_x, c.ppmm_x, 1e-9);
        EXPECT_NEAR(d.pixels_per_mm_y, c.ppmm_y, 1e-9);
        EXPECT_EQ(d.flags, c.flags);
        EXPECT_STREQ(d.type_name, "PNG");
        EXPECT_EQ(d.bits_per_pixel, 24);
        EXPECT_EQ(d.num_channels, 3);
        EXPECT_EQ(d.color_space, CSC_RGB);
        EXPECT_EQ(d.row_order, 1);
        EXPECT_EQ(d.matrix[3], -1);
        image_source_release(src);
    }
}

TEST_F(png_reader, properties_give_text_chunks_then_the_palette)
{
    image_source *src = open(palette2_file(4, true));
    ASSERT_NE(src, nullptr);
    std::vector<std::string> seen = property_list(src);
    EXPECT_EQ(seen, (std::vector<std::string>{"Title=Sky/0", "palette_num_components=(none)/4",
                                              "palette_num_channels=(none)/3"}));
    // A refusing visitor stops the walk; reading rows afterwards still works.
    auto refuse = [](void *, const char *, const char *, f64) { return 0; };
    EXPECT_EQ(src->ops->properties(src, refuse, nullptr), 0);
    EXPECT_EQ(rows(src).size(), 9u * 3 * 4);
    image_source_release(src);
}

TEST_F(png_reader, a_second_open_of_the_same_file_shares_the_source)
{
    std::string name = file_of(palette2_file(4));
    image_source *a = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, 0);
    image_source *b = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, 0);
    image_source *c = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, CSC_SRGB);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_NE(c, a);
    // Two consumers of one source: both read every row.
    EXPECT_EQ(rows(a), rows(b));
    image_source_release(a);
    image_source_release(b);
    image_source_release(c);
}

// Grey steps with gamma 1/2.2, stored as grey, RGB and palette samples: the file's own curve
// and primaries (fixed, or from cHRM) make nearly the colours of the same file read as plain RGB.
TEST_F(png_reader, gamma_and_chromaticities_convert_through_xyz)
{
    std::string grey, rgb, index, plte;
    for (int v = 0; v < 256; v += 15) {
        grey += (char)v;
        rgb += std::string{(char)v, (char)v, (char)v};
        index += (char)(v / 15);
    }
    plte = rgb;
    u32 w = (u32)grey.size();
    const std::string gamma = png_chunk("gAMA", be32(45455));
    const std::string chroma = gamma + png_chunk("cHRM", be32(31270) + be32(32900) + be32(64000) + be32(33000) +
                                                             be32(30000) + be32(60000) + be32(15000) + be32(6000));
    image_source *p = open(png_file(w, 1, 8, 2, png_rows({rgb})));
    ASSERT_NE(p, nullptr) << err_code();
    std::vector<u8> want = rows(p);
    image_source_release(p);
    static const struct {
        const char *name;
        int colour_type;
    } types[] = {{"grey", 0}, {"RGB", 2}, {"palette", 3}};
    for (const auto &t : types)
        for (const std::string *chunks : {&gamma, &chroma}) {
            SCOPED_TRACE(std::string(t.name) + (chunks == &chroma ? " with cHRM" : " with gAMA"));
            const std::string &row = t.colour_type == 0 ? grey : t.colour_type == 2 ? rgb : index;
            std::string before = *chunks + (t.colour_type == 3 ? png_chunk("PLTE", plte) : "");
            image_source *src = open(png_file(w, 1, 8, t.colour_type, png_rows({row}), before));
            ASSERT_NE(src, nullptr) << err_code();
            std::vector<u8> got = rows(src);
            image_source_release(src);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); i++)
                EXPECT_NEAR(got[i], want[i], 3) << "byte " << i;
        }
}

// A palette file as ImageMagick writes one (with gAMA and cHRM: sRGB's primaries, gamma 1/2.2)
// reads, into an sRGB render space, to the samples ImageMagick reads from it taken through the
// file's gamma onto the sRGB curve.
TEST_F(png_reader, imagemagick_palette_files_with_gamma_read_to_its_colours)
{
    std::string dir = image_test_folder("png-magick-palette"), path = dir + "/eight.png";
    image_test_run("convert -size 4x2 xc:'#c03010' xc:'#2080f0' xc:'#f0e040' +append PNG8:'" + path + "'");
    std::string bytes = image_test_read_file(path);
    ASSERT_NE(bytes.find("gAMA"), std::string::npos);
    ASSERT_NE(bytes.find("PLTE"), std::string::npos);
    render_space("sRGB");
    image_source *src = open(bytes);
    ASSERT_NE(src, nullptr) << err_code();
    std::vector<u8> got = rows(src);
    image_source_release(src);
    std::vector<u8> want = image_test_reference({path});
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        double v = want[i] / 255.0, linear = std::pow(v, 1 / 0.45455);
        double srgb = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
        EXPECT_NEAR(got[i], i % 4 == 3 ? want[i] : srgb * 255, 2) << "byte " << i;
    }
}

TEST_F(png_reader, other_files_are_left_to_the_next_reader_from_their_start)
{
    static std::string seen;
    auto next = [](image_source **, stream *f, const char *, const char *, csc_converter *, int) {
        char b[3] = {};
        stream_read(b, 1, 3, f);
        seen.assign(b, 3);
        return 1;
    };
    ASSERT_EQ(image_handler_register("next", IMAGE_KIND_FILE, next), 1);
    for (std::string bytes : {std::string("GIF89a......"), std::string("\x89PNG\r\n\x1a", 7), std::string("")}) {
        seen.clear();
        EXPECT_EQ(open(bytes), nullptr);
        EXPECT_EQ(seen, bytes.substr(0, 3) + std::string(3 - std::min<size_t>(3, bytes.size()), '\0'));
        EXPECT_EQ(err_code(), IMAGE_ERR_NO_READER);
        err_clear();
    }
}

}  // namespace
