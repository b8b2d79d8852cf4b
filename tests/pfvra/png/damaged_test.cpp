// Damaged PNG files are refused with their numbered errors, never read past their data: files cut
// at every byte, single bits flipped in every chunk the reader checks, headers and chunks that
// break the format's rules; and every allocation failing in turn.
#include <set>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/images.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/png/png_test.h"

namespace {

class png_damaged : public png_test {
protected:
    // Opens the file and reads every row, in row mode and as a whole image; 1 when both succeed
    // and agree, 0 with an error pending otherwise.
    int read_named(const std::string &name, std::vector<u8> *px = nullptr)
    {
        std::vector<u8> a, b;
        for (bool random : {false, true}) {
            image_source *src = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, 0);
            if (!src)
                return 0;
            (random ? b : a) = rows(src, random);
            image_source_release(src);
            if ((random ? b : a).empty())
                return 0;
        }
        if (px)
            *px = a;
        return a == b;
    }
    int read_both(const std::string &bytes, std::vector<u8> *px = nullptr) { return read_named(file_of(bytes), px); }
};

TEST_F(png_damaged, a_file_cut_anywhere_fails_cleanly)
{
    const std::set<int> allowed = {PNG_ERR_SHORT, PNG_ERR_NOT_IDAT, PNG_ERR_INFLATE, IMAGE_ERR_NO_READER};
    for (const char *name : {"palette2_alpha_i_7x5", "rgb8_parts", "greykey_n"}) {
        std::string whole = image_test_read_file(fixtures() + "/" + name + ".png");
        std::vector<u8> full;
        ASSERT_EQ(read_both(whole, &full), 1) << name;
        for (size_t n = 0; n < whole.size(); n++) {
            std::vector<u8> px;
            if (read_both(whole.substr(0, n), &px)) {
                // Only the chunks after the image data may be missing.
                EXPECT_EQ(px, full) << name << " cut at " << n;
                continue;
            }
            EXPECT_EQ(allowed.count(err_code()), 1u) << name << " cut at " << n << ": " << err_code();
            err_clear();
        }
    }
}

TEST_F(png_damaged, a_flipped_bit_in_a_chunk_read_gives_a_crc_error)
{
    std::string whole = image_test_read_file(fixtures() + "/palette4_alpha_n_17x13.png");
    // Every chunk before IEND is read with its CRC: flip one bit in each byte of its data and
    // CRC.
    size_t at = 8;
    int flips = 0;
    while (at + 12 <= whole.size()) {
        u32 length = (u8)whole[at] << 24 | (u8)whole[at + 1] << 16 | (u8)whole[at + 2] << 8 | (u8)whole[at + 3];
        std::string type = whole.substr(at + 4, 4);
        if (type == "IEND")
            break;
        for (size_t i = at + 8; i < at + 12 + length; i++) {
            std::string bad = whole;
            bad[i] ^= (char)(1 << (i % 8));
            EXPECT_EQ(read_both(bad), 0) << type << " byte " << i - at - 8;
            EXPECT_EQ(err_code(), PNG_ERR_CRC) << type << " byte " << i - at - 8;
            err_clear();
            flips++;
        }
        at += 12 + length;
    }
    EXPECT_GT(flips, 100);
}

TEST_F(png_damaged, broken_rules_give_their_errors)
{
    const std::string sig("\x89PNG\r\n\x1a\n", 8);
    std::string rgb_rows = png_rows({std::string(6, 'x'), std::string(6, 'y')});
    std::string plte = png_chunk("PLTE", std::string(6, 'p'));
    auto with_ihdr = [&](const std::string &ihdr, const std::string &rest) {
        return sig + ihdr + rest + png_chunk("IDAT", png_zip(rgb_rows)) + png_chunk("IEND", "");
    };
    auto chrm = [](u32 wx, u32 wy, u32 rx, u32 ry, u32 gx, u32 gy, u32 bx, u32 by) {
        return png_chunk("cHRM", be32(wx) + be32(wy) + be32(rx) + be32(ry) + be32(gx) + be32(gy) + be32(bx) + be32(by));
    };
    std::string deflated = png_zip(rgb_rows);
    struct {
        const char *what;
        std::string bytes;
        int error;
    } cases[] = {
        {"palette before the header", sig + plte + png_ihdr(2, 2, 8, 2) + png_chunk("IEND", ""), PNG_ERR_HEADER},
        {"header of 12 bytes", sig + png_chunk("IHDR", std::string(12, '\1')), PNG_ERR_HEADER},
        {"width 0", with_ihdr(png_ihdr(0, 2, 8, 2), ""), PNG_ERR_HEADER},
        {"height 2^31", with_ihdr(png_ihdr(2, 0x80000000u, 8, 2), ""), PNG_ERR_HEADER},
        {"colour type 1", with_ihdr(png_ihdr(2, 2, 8, 1), ""), PNG_ERR_HEADER},
        {"colour type 7", with_ihdr(png_ihdr(2, 2, 8, 7), ""), PNG_ERR_HEADER},
        {"RGB at 4 bits", with_ihdr(png_ihdr(2, 2, 4, 2), ""), PNG_ERR_HEADER},
        {"palette at 16 bits", with_ihdr(png_ihdr(2, 2, 16, 3), plte), PNG_ERR_HEADER},
        {"grey at 3 bits", with_ihdr(png_ihdr(2, 2, 3, 0), ""), PNG_ERR_HEADER},
        {"interlace method 2", with_ihdr(png_ihdr(2, 2, 8, 2, 2), ""), PNG_ERR_HEADER},
        {"a huge image of little data", with_ihdr(png_ihdr(100000, 100000, 8, 2), ""), PNG_ERR_TOO_LARGE},
        {"a wide image of little data", with_ihdr(png_ihdr(0x7FFFFFFF, 1, 8, 6), ""), PNG_ERR_TOO_LARGE},
        {"palette image without a palette", with_ihdr(png_ihdr(2, 2, 8, 3), ""), PNG_ERR_NO_PALETTE},
        {"white point at y 0", with_ihdr(png_ihdr(2, 2, 8, 2), chrm(31270, 0, 64000, 33000, 30000, 60000, 15000, 6000)),
         PNG_ERR_CHROMA},
        {"primaries on one line", with_ihdr(png_ihdr(2, 2, 8, 2), chrm(31270, 32900, 10000, 10000, 20000, 20000, 30000, 30000)),
         PNG_ERR_CHROMA},
        {"a chunk longer than the file", with_ihdr(png_ihdr(2, 2, 8, 2), be32(0x7FFFFFF0) + "tEXt" + "abc"), PNG_ERR_SHORT},
        {"a chunk length above 2^31", with_ihdr(png_ihdr(2, 2, 8, 2), be32(0xFFFFFFF0) + "tEXt" + "abc"), PNG_ERR_SHORT},
        {"image data ending a row early", sig + png_ihdr(2, 3, 8, 2) + png_chunk("IDAT", deflated) + png_chunk("IEND", ""),
         PNG_ERR_INFLATE},
        {"image data not deflated", sig + png_ihdr(2, 2, 8, 2) + png_chunk("IDAT", "not deflate data") + png_chunk("IEND", ""),
         PNG_ERR_INFLATE},
        {"image data cut by another chunk", sig + png_ihdr(2, 2, 8, 2) + png_chunk("IDAT", deflated.substr(0, 6)) +
                                                png_chunk("tEXt", "a\0b") + png_chunk("IDAT", deflated.substr(6)) + png_chunk("IEND", ""),
         PNG_ERR_NOT_IDAT},
        {"no image data", sig + png_ihdr(2, 2, 8, 2) + png_chunk("IEND", ""), PNG_ERR_SHORT},
    };
    for (auto &c : cases) {
        EXPECT_EQ(read_both(c.bytes), 0) << c.what;
        EXPECT_EQ(err_code(), c.error) << c.what;
        err_clear();
    }
    // A gamma of 0 is taken as absent.
    EXPECT_EQ(read_both(with_ihdr(png_ihdr(2, 2, 8, 2), png_chunk("gAMA", be32(0)))), 1);
}

TEST_F(png_damaged, a_broken_row_state_keeps_refusing)
{
    std::string rows = png_rows({std::string(6, 'x'), std::string(6, 'y'), std::string(6, 'z')});
    std::string deflated = png_zip(rows);
    std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(2, 3, 8, 2) +
                        png_chunk("IDAT", deflated.substr(0, deflated.size() - 9)) + png_chunk("IEND", "");
    image_source *src = open(bytes);
    ASSERT_NE(src, nullptr);
    image_description d;
    ASSERT_TRUE(src->ops->use_begin(src, nullptr) && src->ops->prepare(src, &d));
    card_buffer *b = src->ops->get_row(src, 2, 0, 2, 1);
    EXPECT_EQ(b, nullptr);
    int first = err_code();
    EXPECT_NE(first, 0);
    err_clear();
    EXPECT_EQ(src->ops->get_row(src, 2, 0, 2, 1), nullptr);
    EXPECT_EQ(err_code(), first);
    err_clear();
    src->ops->use_end(src);
    image_source_release(src);
}

TEST_F(png_damaged, every_allocation_failing_in_turn)
{
    for (const char *name : {"palette2_alpha_i_7x5", "rgbkey16_i", "greyalpha8_n_7x5"}) {
        SCOPED_TRACE(name);
        std::string file = file_of(image_test_read_file(fixtures() + "/" + name + ".png"));
        std::vector<u8> want;
        ASSERT_EQ(read_named(file, &want), 1);
        EXPECT_TRUE(each_allocation_failing(2000, [&] {
            std::vector<u8> px;
            int ok = read_named(file, &px);
            EXPECT_TRUE(!ok || px == want);
            return ok;
        }));
    }
}

}  // namespace
