// Glyph images: image blocks of a native typeface file opened through the image registry's glyph
// kind, their rows for 1-bit grey and 8-bit colour with alpha, chunks split anywhere, sharing per
// file and offset, malformed blocks, and an "image" node drawn into a memory image.
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_font.h"
#include "pfvra/api/api_private.h"
#include "pfvra/fh/fh_private.h"
#include "pfvra/fh/gfnt.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/images/images.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "tests/pfvra/fh/gfnt_fixture.h"
#include "tests/support/pf_library.h"

namespace {

const char *const font_name = "C:\\FONTS\\IMAGES.GFN";

// A 10 x 3 grey image of 1 bit: row 0 all set, row 1 the two ends, row 2 every other pixel.
void mono_block(gfnt_file &f, const std::string &label, const std::vector<std::string> &data)
{
    f.add("image-data", label).add("pixels 10").add("scanlines 3").add("width 8192 height 2458");
    f.add("alpha none").add("sample-bits 1").add("cs mono").add("data").add("[");
    for (const std::string &d : data)
        f.add(d);
    f.add("]");
}

gfnt_file image_font()
{
    gfnt_file f = gfnt_test_font();
    // One line of hex; the same bytes in chunks split inside a byte, over lines, and binary.
    mono_block(f, "one_line", {"hex 12", "FFC08041AA80"});
    mono_block(f, "split", {"hex 5", "FFC0 ", "hex 9", "8", "041\t\nAA", "binary 1", "\x80"});
    // 2 x 1 RGB with an unassociated alpha first: an opaque red pixel, a half transparent blue.
    f.add("image-data", "rgba").add("pixels 2 scanlines 1 width 4096 height 2048 alpha non-premult sample-bits 8");
    f.add("cs RGB data").add("[").add("hex 18").add("FFFF0000 80 0000FF").add("]");
    f.add("pixels 4 scanlines 4 width 4096 height 4096 alpha none sample-bits 3 data", "bad_bits");
    f.add("pixels 4 scanlines 4 width 4096 height 4096 alpha non-premult sample-bits 8 cs none data", "no_colour");
    f.add("pixels 4 scanlines 4 width 4096 height 4096 alpha none sample-bits 8 cs none data", "nothing_at_all");
    mono_block(f, "short", {"hex 4", "FFC0"});
    mono_block(f, "bad_digit", {"hex 12", "FFC08041AAG0"});
    f.add("pixels 2 scanlines 2 width 4096 height 4096 alpha none sample-bits 1 cs mono", "no_data");
    f.add("data").add("nothing");
    return f;
}

class gfi : public pf_library_test {
protected:
    gfnt_file f = image_font();
    void SetUp() override
    {
        pf_library_test::SetUp();
        machine().write(font_name, f.text());
    }
    image_source *open(const std::string &label)
    {
        return image_handler_open(IMAGE_KIND_GLYPH, font_name, std::to_string(f.offset(label)).c_str(), nullptr, 0);
    }
    // Every row's pixels, or an empty list after an error.
    std::vector<u32> rows(image_source *s)
    {
        image_description d{};
        std::vector<u32> out;
        if (!s->ops->use_begin(s, nullptr) || !s->ops->prepare(s, &d))
            return out;
        for (i32 y = 0; y < d.height; y++) {
            card_buffer *b = s->ops->get_row(s, y, 0, d.width, 1);
            if (!b)
                return {};
            out.insert(out.end(), b->data, b->data + d.width);
            card_buffer_drop(b);
        }
        s->ops->use_end(s);
        return out;
    }
};

TEST_F(gfi, grey_rows_of_one_bit_decode_alike_however_chunked)
{
    image_source *a = open("one_line");
    ASSERT_NE(a, nullptr) << err_code();
    image_description d{};
    ASSERT_EQ(a->ops->info(a, &d), 1);
    EXPECT_EQ(d.width, 10);
    EXPECT_EQ(d.height, 3);
    EXPECT_DOUBLE_EQ(d.pixels_per_mm_x, 10.0);
    EXPECT_DOUBLE_EQ(d.pixels_per_mm_y, 3 * 8192.0 / 2458);
    EXPECT_EQ(d.flags, 5);
    EXPECT_STREQ(d.type_name, "Quintrel");
    EXPECT_EQ(d.color_space, 15);
    std::vector<u32> px = rows(a);
    ASSERT_EQ(px.size(), 30u) << err_code();
    const char *want[] = {"1111111111", "1000000001", "1010101010"};
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 10; x++) {
            u32 p = px[(size_t)y * 10 + x];
            EXPECT_EQ(p >> 24, 255u);
            EXPECT_EQ((p & 0xFF) > 128, want[y][x] == '1') << x << "," << y;
        }
    image_source *b = open("split");
    ASSERT_NE(b, nullptr) << err_code();
    EXPECT_EQ(rows(b), px);
    // Rows in any order, again.
    card_buffer *r2 = a->ops->get_row(a, 2, 3, 4, 1);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(std::vector<u32>(r2->data, r2->data + 4), std::vector<u32>(px.begin() + 23, px.begin() + 27));
    card_buffer_drop(r2);
    image_source_release(a);
    image_source_release(b);
}

TEST_F(gfi, colour_with_alpha_and_sharing)
{
    ASSERT_EQ(PF_set_render_color_space("RGB"), 1);   // rows come converted into it
    image_source *s = open("rgba");
    ASSERT_NE(s, nullptr) << err_code();
    std::vector<u32> px = rows(s);
    ASSERT_EQ(px.size(), 2u) << err_code();
    EXPECT_EQ(px[0] >> 24, 255u);
    EXPECT_EQ(px[1] >> 24, 0x80u);
    EXPECT_GT(px[0] & 0xFF, 200u);          // red
    EXPECT_LT((px[0] >> 16) & 0xFF, 60u);
    EXPECT_GT((px[1] >> 16) & 0xFF, 200u);  // blue
    image_source *again = open("rgba");
    EXPECT_EQ(again, s);
    EXPECT_EQ(s->refcount, 2);
    image_source *other = open("one_line");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, s);
    image_source_release(again);
    image_source_release(s);
    EXPECT_EQ(rows(other).size(), 30u);   // the shared file outlives the first source
    image_source_release(other);
}

TEST_F(gfi, malformed_blocks_are_refused)
{
    for (const char *label : {"bad_bits", "ascender", "nothing_at_all"}) {
        EXPECT_EQ(open(label), nullptr) << label;
        EXPECT_EQ(err_code(), ERR_GFNT_IMAGE_BLOCK) << label;
        err_clear();
    }
    for (auto [label, code] : {std::pair<const char *, i32>{"short", ERR_GFNT_ROW}, {"bad_digit", ERR_GFNT_ROW},
                               {"no_data", ERR_GFNT_NO_DATA}}) {
        image_source *s = open(label);
        ASSERT_NE(s, nullptr) << label;
        EXPECT_TRUE(rows(s).empty()) << label;
        EXPECT_EQ(err_code(), code) << label;
        err_clear();
        image_source_release(s);
    }
    image_source *s = open("no_colour");
    ASSERT_NE(s, nullptr) << err_code();
    image_description d{};
    s->ops->info(s, &d);
    EXPECT_EQ(d.flags, 1);
    image_source_release(s);
    // A file that is no native typeface is not the glyph reader's.
    machine().write("C:\\FONTS\\PLAIN.TXT", "just text\n");
    EXPECT_EQ(image_handler_open(IMAGE_KIND_GLYPH, "C:\\FONTS\\PLAIN.TXT", "0", nullptr, 0), nullptr);
    EXPECT_EQ(err_code(), IMAGE_ERR_NO_READER);
    err_clear();
}

// An "image" node draws its block over the glyph units it spans.
TEST_F(gfi, image_nodes_draw_their_pixels)
{
    f.set("prog_f", "image {one_line} 0 0");
    machine().write(font_name, f.text());
    typeface_list *font = PF_load_font(font_name, nullptr);
    ASSERT_NE(font, nullptr) << err_code();
    const i32 W = 64, H = 32;
    std::vector<u8> pixels((size_t)W * H * 4, 0);
    memory_image_desc d = {W, H, 8, 8, 3, 8, W * 4, 1, "RGB", pixels.data()};
    ASSERT_EQ(PF_set_render_color_space("RGB"), 1);
    ASSERT_EQ(PF_device("memory_image", &d, 0, 0, W / 8.0, H / 8.0), 1) << err_code();
    ASSERT_EQ(PF_gc_font(font, 3), 1);   // 24 pixels an em: the image is 24 x 7.2 pixels
    ASSERT_EQ(PF_move(1, 1), 1);
    f64 px = api.cp[0], py = api.cp[1];
    ASSERT_EQ(PF_render(PF_text("F", nullptr, 0, 0, 4)), 1) << err_code();
    // Row 0 of the image (all white) lies at the top, row 2 alternates; the pen is the image's
    // lower left corner.
    auto at = [&](f64 x, f64 y) { return pixels[4 * ((size_t)y * W + (size_t)x)]; };
    auto alpha = [&](f64 x, f64 y) { return pixels[4 * ((size_t)y * W + (size_t)x) + 3]; };
    EXPECT_GT(alpha(px + 12, py - 6), 200);
    EXPECT_GT(at(px + 12, py - 6), 200);             // image row 0: white
    EXPECT_LT(at(px + 3.6, py - 1.2), 60);           // image row 2, pixel 1: black
    EXPECT_GT(at(px + 6, py - 1.2), 120);            // pixel 2: white, smoothed at its sides
    EXPECT_EQ(alpha(px + 30, py - 3), 0);            // beyond the image
    ASSERT_EQ(PF_close_device(), 1);
    PF_close_font(font);
}

}  // namespace
