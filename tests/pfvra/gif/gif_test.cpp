// The GIF reader against ImageMagick: plain and interlaced images, small and full colour tables,
// tables that fill with and without clear codes, transparency, several images with local tables;
// then the reader's own rules: data that ends early, row segments in file order, image numbers,
// properties, shared sources, damaged files and failing allocations.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gif/gif.h"
#include "pfvra/images/images.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/image_test.h"

namespace {

// Fixture that registers the GIF reader on top of the common image set-up. fixture() gives the
// bytes of a sample file, while open_image() takes a path, so bytes pass through file_of() first.
class gif_reader : public image_test {
protected:
    void SetUp() override
    {
        image_test::SetUp();
        ASSERT_EQ(gif_image_register(), 1);
    }
    static const std::string &fixtures() { return image_test_fixtures("gif"); }
    std::string fixture(const char *name) { return image_test_read_file(fixtures() + "/" + name + ".gif"); }
    image_source *open_image(const std::string &file, int number)
    {
        // The image number travels as text in the handler's extra argument and counts from 1.
        std::string extra = std::to_string(number);
        return image_handler_open(IMAGE_KIND_FILE, file.c_str(), extra.c_str(), nullptr, 0);
    }
};

// One entry of index.txt: file name without its ending, image number, width and height.
struct frame {
    std::string file;
    int number, w, h;
};

TEST_F(gif_reader, every_image_reads_to_the_pixels_imagemagick_reads)
{
    std::ifstream f(fixtures() + "/index.txt");
    std::vector<frame> frames;
    for (frame x; f >> x.file >> x.number >> x.w >> x.h;)
        frames.push_back(x);
    ASSERT_GT(frames.size(), 20u);
    std::vector<std::string> files;
    // Only neighbouring repeats are dropped, so the index must keep the images of one file
    // together. A file with three images is then named once, and the reference holds its three
    // images in a row.
    for (auto &x : frames)
        if (files.empty() || files.back() != fixtures() + "/" + x.file + ".gif")
            files.push_back(fixtures() + "/" + x.file + ".gif");
    std::vector<u8> ref = image_test_reference(files);
    // Offset of the current image in the reference, which holds all images end to end at 4 bytes
    // per pixel.
    size_t at = 0;
    for (auto &x : frames) {
        SCOPED_TRACE(x.file + " image " + std::to_string(x.number));
        size_t n = (size_t)x.w * x.h * 4;
        ASSERT_LE(at + n, ref.size());
        std::string file = file_of(fixture(x.file.c_str()));
        // Both ways of reading must give the same pixels: false reads row by row, true takes the
        // whole image.
        for (bool random : {false, true}) {
            image_source *src = open_image(file, x.number);
            ASSERT_NE(src, nullptr) << err_code();
            std::vector<u8> px = rows(src, random);
            ASSERT_EQ(px.size(), n) << err_code();
            EXPECT_TRUE(std::equal(px.begin(), px.end(), ref.begin() + (long)at)) << (random ? "whole image" : "rows");
            image_source_release(src);
        }
        at += n;
    }
    // Ending exactly at the end shows that the index and the reference cover the same images.
    EXPECT_EQ(at, ref.size());
}

// Pixels of an image read through a source in row mode or whole.
TEST_F(gif_reader, data_that_ends_early_fills_from_earlier_passes)
{
    std::string whole_file = file_of(fixture("literal_whole")), cut_file = file_of(fixture("literal_cut"));
    image_source *whole = open_image(whole_file, 1);
    ASSERT_NE(whole, nullptr);
    std::vector<u8> full = rows(whole, false);
    image_source_release(whole);
    ASSERT_EQ(full.size(), 10u * 50 * 4);
    // The cut data holds 264 pixels: 26 rows and 4 pixels in file order.  Passes 1 to 3 have 7, 6
    // and 12 rows, so the data ends at column 4 of the first row of pass 4 (image row 1), whose
    // rest comes from row 0; every later row 2k + 1 of pass 4 comes from row 2k.
    const int w = 10, h = 50, cut = 264;
    // Image rows in the order the file stores them: 0, 8 to 48, then 4, 12 to 44, then 2, 6 to 46,
    // then 1, 3 to 49, which is 7 + 6 + 12 + 25 = 50 rows.
    std::vector<int> order;
    for (int start : {0, 4, 2, 1})
        for (int y = start; y < h; y += start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2)
            order.push_back(y);
    std::vector<u8> want(full.size());
    // Gives the row of an earlier pass, or for rows 8, 16 and so on the previous one of pass 1,
    // that stands in for a missing row: 12 takes from 8, 6 from 4, 3 from 2. Row 0 has none, so
    // the cut must lie behind it.
    auto earlier = [](int y) { return y % 8 == 0 ? y - 8 : y % 8 == 4 ? y - 4 : y % 4 == 2 ? y - 2 : y - 1; };
    // Rows are filled in file order so that the row copied from is already complete. At r = 26 the
    // image row is 3: its first 4 pixels come from the full image, the other 6 from row 2.
    for (int r = 0; r < h; r++) {
        int y = order[r];
        for (int x = 0; x < w; x++) {
            u8 *p = &want[((size_t)y * w + x) * 4];
            if (r * w + x < cut)
                memcpy(p, &full[((size_t)y * w + x) * 4], 4);
            else
                memcpy(p, &want[((size_t)earlier(y) * w + x) * 4], 4);
        }
    }
    for (bool random : {false, true}) {
        image_source *src = open_image(cut_file, 1);
        ASSERT_NE(src, nullptr);
        EXPECT_TRUE(rows(src, random) == want) << random;
        // Data that ends early is not an error; the reader fills the rest without recording one.
        EXPECT_EQ(err_code(), 0);
        image_source_release(src);
    }
    // A plain (not interlaced) image cut short: the rest is index 0.
    std::string plain = fixture("plain");
    image_source *src = open(plain.substr(0, plain.size() - 100));
    ASSERT_NE(src, nullptr);
    std::vector<u8> px = rows(src);
    ASSERT_EQ(px.size(), 17u * 13 * 4);
    // The length is given because the first byte is 0, which would otherwise end the string at
    // once.
    EXPECT_EQ(std::string(px.end() - 4, px.end()), std::string("\x00\x28\xFF\xFF", 4));   // palette entry 0
    image_source_release(src);
}

TEST_F(gif_reader, rows_in_file_order_and_image_numbers)
{
    std::string file = file_of(fixture("three_images"));
    image_source *a = open_image(file, 1), *b = open_image(file, 1), *c = open_image(file, 3);
    ASSERT_TRUE(a && c);
    // The same file and number share one source, so b adds a reference to a. Another number in the
    // same file is a separate source.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_NE(a, c);
    image_description d;
    ASSERT_TRUE(c->ops->info(c, &d));
    EXPECT_EQ(d.width, 11);
    EXPECT_EQ(d.height, 4);
    EXPECT_EQ(d.flags, IMAGE_FROM_READER);
    EXPECT_EQ(d.row_order, 0);
    EXPECT_STREQ(d.type_name, "GIF");
    // Rows may be asked for only between use_begin with prepare and use_end.
    ASSERT_TRUE(c->ops->use_begin(c, nullptr) && c->ops->prepare(c, &d));
    // Five pixels of row 2 from column 3 on. Decoding has then passed column 0 of that row, so the
    // next request goes backwards and is refused.
    card_buffer *r2 = c->ops->get_row(c, 2, 3, 5, 1);
    ASSERT_NE(r2, nullptr);
    card_buffer_drop(r2);
    EXPECT_EQ(c->ops->get_row(c, 2, 0, 1, 1), nullptr);   // before pixels already decoded
    EXPECT_EQ(err_code(), GIF_ERR_ROW_ORDER);
    err_clear();
    // The refusal does not spoil the use: a later row can still be read.
    card_buffer *r3 = c->ops->get_row(c, 3, 0, 11, 1);
    EXPECT_NE(r3, nullptr);
    card_buffer_drop(r3);
    c->ops->use_end(c);
    // Image 2 is transparent and interlaced.
    image_source *t = open_image(file, 2);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->ops->info(t, &d));
    EXPECT_EQ(d.flags, IMAGE_FROM_READER | IMAGE_ALPHA | IMAGE_BILEVEL);
    // a and b are one pointer, released twice to match its count of 2.
    for (auto *s : {a, b, c, t})
        image_source_release(s);
    EXPECT_EQ(open_image(file, 4), nullptr);
    EXPECT_EQ(err_code(), GIF_ERR_NO_IMAGE);
    err_clear();
    // A plain text block counts as an image: asking for it is an error.
    EXPECT_EQ(open_image(file_of(fixture("comments")), 2), nullptr);
    EXPECT_EQ(err_code(), GIF_ERR_PLAIN_TEXT);
    err_clear();
}

TEST_F(gif_reader, properties_aspect_and_the_colour_map)
{
    image_source *src = open(fixture("comments"));
    ASSERT_NE(src, nullptr);
    std::vector<std::string> seen = property_list(src);
    // Comments are numbered in file order, and the palette entries carry a number but no text.
    EXPECT_EQ(seen, (std::vector<std::string>{"comment_01=first/0", "comment_02=second/0", "comment_03=third/0",
                                              "palette_num_components=(none)/256", "palette_num_channels=(none)/3"}));
    image_description d;
    ASSERT_TRUE(src->ops->info(src, &d));
    EXPECT_NEAR(d.pixels_per_mm_x, IMAGE_DEFAULT_RESOLUTION, 1e-12);
    // The GIF aspect ratio is (113 + 15) / 64 = 2, so a pixel is twice as wide as high and the
    // vertical resolution is double the horizontal one.
    EXPECT_NEAR(d.pixels_per_mm_y, 2 * IMAGE_DEFAULT_RESOLUTION, 1e-12);   // aspect byte 113
    image_source_release(src);
    // A colour map must take three channels.
    csc_converter *grey = csc_new(1, 3);
    static const int ch[3] = {0, 1, 2};
    static const f32 spread[3] = {1, 1, 1};
    static const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    // Builds a valid converter that takes one grey channel, so its channel count is what the
    // reader objects to.
    ASSERT_TRUE(grey && csc_set_input_space_named(grey, "grey", 1, unit) && csc_set_output_space(grey, CSC_RGB_LINEAR) &&
                csc_add_matrix(grey, 1, ch, 3, ch, 0, spread, unit, 0, 0, 0) && csc_build(grey));
    src = image_handler_open(IMAGE_KIND_FILE, file_of(fixture("plain")).c_str(), nullptr, grey, 0);
    ASSERT_NE(src, nullptr);
    // Opening with the unsuitable map succeeds; the error comes only when rows are read.
    EXPECT_TRUE(rows(src).empty());
    EXPECT_EQ(err_code(), GIF_ERR_COLOUR_MAP);
    err_clear();
    image_source_release(src);
    csc_release(grey);
}

TEST_F(gif_reader, damaged_files_give_their_errors)
{
    std::string plain = fixture("plain");
    // Overwrites bytes in place without changing the length, so offsets behind the change stay
    // valid.
    auto with = [&](size_t at, const std::string &bytes) { return plain.substr(0, at) + bytes + plain.substr(at + bytes.size()); };
    // 6 bytes of signature, 7 of screen descriptor and 256 entries of 3 bytes put the descriptor
    // at 781. Its width starts at image + 5, its flags are at image + 9, and the code size follows
    // at image + 10.
    size_t image = 13 + 3 * 256;   // the image descriptor, behind the global table
    ASSERT_EQ(plain[image], '\x2c');
    struct {
        const char *what;
        std::string bytes;
        int error;
    } cases[] = {
        {"unknown block", with(image, "\x99"), GIF_ERR_BLOCK},
        {"no colour table", std::string("GIF89a\4\0\4\0\0\0\0", 13) + std::string("\x2c\0\0\0\0\4\0\4\0\0\2\2\x44\x01\0;", 16),
         GIF_ERR_NO_PALETTE},
        {"code size 9", with(image + 10, "\x09"), GIF_ERR_CODE_SIZE},
        {"no pixels", with(image + 5, std::string("\0\0", 2)), GIF_ERR_SIZE},
        {"cut in the screen descriptor", plain.substr(0, 9), GIF_ERR_SHORT},
        {"cut in the colour table", plain.substr(0, 400), GIF_ERR_SHORT},
        {"huge interlaced image", with(image + 5, std::string("\xff\xff\xff\xff\x40", 5)), GIF_ERR_SIZE},
    };
    for (auto &c : cases) {
        image_source *src = open(c.bytes);
        // Some damage is found on opening and some only when the pixels are read. Either way no
        // rows may come out and the error code must be the one listed.
        if (src) {
            EXPECT_TRUE(rows(src, true).empty()) << c.what;
            image_source_release(src);
        }
        EXPECT_EQ(err_code(), c.error) << c.what;
        err_clear();
    }
    // Cut anywhere: refused with a numbered error before the image, else every row comes.
    for (auto [name, number] : {std::pair{"three_images", "2"}, std::pair{"interlaced_h13", "1"}}) {
        std::string whole = fixture(name);
        // Tries every length up to 64, then widens the step with the length, for example 11 bytes
        // at 640, to keep the number of runs small.
        for (size_t n = 0; n < whole.size(); n += 1 + n / 64) {
            image_source *src = open(whole.substr(0, n), number);
            if (!src) {
                EXPECT_TRUE(err_code() == GIF_ERR_SHORT || err_code() == IMAGE_ERR_NO_READER) << n << ": " << err_code();
            } else {
                EXPECT_FALSE(rows(src).empty()) << n << ": " << err_code();
                // The same source is read a second time, now as a whole image, so a first pass
                // over cut data must leave it usable.
                EXPECT_FALSE(rows(src, true).empty()) << n << ": " << err_code();
                image_source_release(src);
            }
            err_clear();
        }
    }
    // Codes that break the rules end the data without an error.
    std::string bad = plain;
    // Starts at the first data byte, behind the code size and the length of the first block, and
    // spares the file's last byte.
    for (size_t i = image + 11 + 1; i < bad.size() - 1; i += 7)
        bad[i] = (char)0xFF;
    image_source *src = open(bad);
    ASSERT_NE(src, nullptr);
    // All 17 x 13 pixels are still delivered, whatever the codes held.
    EXPECT_EQ(rows(src).size(), 17u * 13 * 4);
    EXPECT_EQ(err_code(), 0);
    image_source_release(src);
}

TEST_F(gif_reader, every_allocation_failing_in_turn)
{
    for (auto [name, number] : {std::pair{"three_images", 2}, std::pair{"literal_cut", 1}}) {
        std::string file = file_of(fixture(name));
        std::vector<u8> want[2];
        // Reference pixels are read before any allocation is made to fail; the flag doubles as the
        // index, 0 for rows and 1 for the whole image.
        for (bool random : {false, true}) {
            image_source *src = open_image(file, number);
            ASSERT_NE(src, nullptr);
            want[random] = rows(src, random);
            image_source_release(src);
        }
        EXPECT_TRUE(each_allocation_failing(500, [&] {
            std::vector<u8> got[2];
            bool ok = true;
            for (bool random : {false, true}) {
                // After a failure the second way is not tried, and the release below then gets a
                // null source.
                image_source *src = ok ? open_image(file, number) : nullptr;
                ok = src && !(got[random] = rows(src, random)).empty();
                image_source_release(src);
            }
            // A failed allocation may make the run fail, but a run that reports success must
            // deliver the full, correct pixels both ways.
            EXPECT_TRUE(!ok || (got[0] == want[0] && got[1] == want[1]));
            return ok;
        }));
    }
}

}  // namespace
