// Table sets: the standard tables and quality curves, the header a set writes, coding through
// contexts made from sets (checked against the JPEG library decoding whole streams), parsing,
// and the guard that turns every library error into a numbered error.
#include <cmath>
#include <cstring>

#include <jerror.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/support/pf_test.h"

namespace {

class Jpeg : public pf_lib_test {};

// The standard tables equal the JPEG library's defaults (quality 50 keeps K.1 and K.2 as they are).
TEST_F(Jpeg, StandardTablesAreTheLibrarysDefaults)
{
    jt::defaults lib;
    jpeg_compress_struct &c = lib.c;
    jpeg_set_quality(&c, 50, TRUE);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(c.quant_tbl_ptrs[0]->quantval[i], jpeg_std_luminance_quant[i]) << i;
        EXPECT_EQ(c.quant_tbl_ptrs[1]->quantval[i], jpeg_std_chrominance_quant[i]) << i;
    }
    struct {
        JHUFF_TBL *lib;
        const u8 *ours;
    } huff[] = {{c.dc_huff_tbl_ptrs[0], jpeg_std_dc_luminance}, {c.dc_huff_tbl_ptrs[1], jpeg_std_dc_chrominance},
                {c.ac_huff_tbl_ptrs[0], jpeg_std_ac_luminance}, {c.ac_huff_tbl_ptrs[1], jpeg_std_ac_chrominance}};
    for (auto &h : huff) {
        u32 n = jpeg_huff_table_size(h.ours) - 16;
        EXPECT_EQ(0, memcmp(&h.lib->bits[1], h.ours, 16));
        EXPECT_EQ(0, memcmp(h.lib->huffval, h.ours + 16, n));
    }
}

TEST_F(Jpeg, ScaledTablesFollowTheQualityScale)
{
    u16 t[64];
    jpeg_quant_table_scaled(t, 50, 1);
    EXPECT_EQ(0, memcmp(t, jpeg_std_luminance_quant, sizeof t));
    jpeg_quant_table_scaled(t, 50, 0);
    EXPECT_EQ(0, memcmp(t, jpeg_std_chrominance_quant, sizeof t));
    struct {
        f32 q;
        int lum, index, want;
    } cases[] = {
        {100, 1, 0, 1},  {100, 0, 63, 1}, {0.5f, 1, 2, 255}, {-3, 0, 0, 255},  // 100: all 1; below 1: scale 5000
        {75, 1, 7, 30},  {75, 1, 1, 6},   {75, 1, 11, 10},   {75, 1, 13, 29},  // halves round to even
        {25, 1, 0, 32},  {25, 1, 62, 206}, {20, 1, 1, 28},   {20, 1, 53, 255}, {20, 1, 57, 230}, // 5000 / q, capped
        {101, 1, 5, 1},  {99, 0, 0, 1},
    };
    for (auto &c : cases) {
        jpeg_quant_table_scaled(t, c.q, c.lum);
        EXPECT_EQ(t[c.index], c.want) << c.q << " " << c.index;
    }
    // The JPEG library scales in integers (5000 / q truncated) with halves rounded up: one apart
    // from quality 50 on, three below.
    jt::defaults lib;
    jpeg_compress_struct &c = lib.c;
    for (int q = 1; q <= 100; q++) {
        jpeg_set_quality(&c, q, TRUE);
        jpeg_quant_table_scaled(t, (f32)q, 1);
        for (int i = 0; i < 64; i++)
            EXPECT_LE(std::abs((int)t[i] - (int)c.quant_tbl_ptrs[0]->quantval[i]), q >= 50 ? 1 : 3) << q << " " << i;
    }
}

TEST_F(Jpeg, QualityCurveGrowsWithDistanceFromTheDcTerm)
{
    u16 t[64];
    for (f32 q : {75.0f, 90.0f, 100.0f, 1000.0f}) {
        jpeg_quality_table(t, q);
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(t[i], 8) << q << " " << i;
    }
    struct {
        f32 q;
        int r, c, want;
    } cases[] = {{60, 0, 0, 8}, {60, 3, 4, 10}, {60, 7, 7, 12}, {30, 0, 1, 20}, {30, 1, 1, 26},
                 {30, 3, 4, 71}, {30, 7, 7, 134}, {0, 0, 0, 8}, {0, 0, 1, 255}, {0, 7, 7, 255},
                 {-1e30f, 7, 7, 255}};
    for (auto &c : cases) {
        jpeg_quality_table(t, c.q);
        EXPECT_EQ(t[c.r * 8 + c.c], c.want) << c.q << " " << c.r << "," << c.c;
    }
}

TEST_F(Jpeg, HeaderOfASetIsItsFrameAndScan)
{
    jpeg_info *set = jpeg_info_build(16, 75, 0, 0, 1);
    ASSERT_NE(set, nullptr);
    set->restart_interval = 2;
    u8 *h;
    u32 n;
    ASSERT_EQ(jpeg_info_write_header(set, &h, &n), 1);
    const u8 want[] = {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 8, 0, 16, 3, 0, 0x21, 0, 1, 0x11, 1, 2, 0x11, 1,
                       0xFF, 0xDD, 0, 4, 0, 2, 0xFF, 0xDA, 0, 12, 3, 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0};
    ASSERT_EQ(n, sizeof want);
    EXPECT_EQ(0, memcmp(h, want, n));
    lib_free(h);
    set->restart_interval = 0;
    ASSERT_EQ(jpeg_info_write_header(set, &h, &n), 1);
    EXPECT_EQ(n, 35u);
    lib_free(h);
    // Frame sizes are 16-bit fields: a set that does not fit is refused, never wrapped.
    set->height = 65536;
    EXPECT_EQ(jpeg_info_write_header(set, &h, &n), 0);
    EXPECT_EQ(err_code(), JPEG_ERR_SIZE);
    err_clear();
    jpeg_info_release(set);
    EXPECT_EQ(jpeg_info_build(65536, 75, 0, 0, 1), nullptr);
    EXPECT_EQ(err_code(), JPEG_ERR_SIZE);
    err_clear();
    EXPECT_EQ(jpeg_info_build(0, 75, 1, 1, 1), nullptr);
    EXPECT_EQ(err_code(), JPEG_ERR_SIZE);
}

TEST_F(Jpeg, BuiltSetsChooseSamplingTablesAndTransform)
{
    struct {
        int alpha, c, f;
        int comps, h0, chroma_tables, transform, mcu_width;
    } cases[] = {{0, 0, 0, 3, 2, 1, 0, 48}, {0, 1, 0, 3, 1, 0, 0, 40}, {0, 1, 1, 3, 2, 1, 1, 48},
                 {1, 0, 1, 4, 2, 1, 0, 48}};
    for (auto &t : cases) {
        jpeg_info *set = jpeg_info_build(33, 80, t.alpha, t.c, t.f);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->components, t.comps);
        EXPECT_EQ(set->component[0].h_samp, t.h0);
        EXPECT_EQ(set->component[t.comps - 1].h_samp, t.alpha ? t.h0 : 1);
        EXPECT_EQ(set->component[1].quant_table, t.chroma_tables);
        EXPECT_EQ(set->quant[1] != nullptr, t.chroma_tables == 1);
        EXPECT_EQ(set->card_color_transform, t.transform);
        EXPECT_EQ(set->mcu_width, t.mcu_width);
        EXPECT_EQ(set->direction, 1);
        jpeg_info_release(set);
    }
}

// Coded bytes of one 8-row image through an encoder made from the set; the header copy too.
std::string encode_with(jpeg_info *set, const std::vector<unsigned char> &px, std::string *header)
{
    jpeg_compress_struct *e = jpeg_info_encoder(set, jpeg_info_samples(set));
    EXPECT_NE(e, nullptr);
    if (!e)
        return "";
    EXPECT_EQ(jpeg_try_start_compress(e, 1), 1);
    int comps = set->components;
    for (int y = 0; y < set->height; y++) {
        u8 *row = (u8 *)&px[(size_t)y * set->width * comps];
        EXPECT_EQ(jpeg_try_write_scanlines(e, &row, 1), 1);
    }
    EXPECT_EQ(jpeg_try_finish_compress(e), 1);
    u8 *data;
    u32 n, hn;
    EXPECT_EQ(jpeg_encoder_take_output(e, &data, &n), 1);
    const u8 *h = jpeg_encoder_header(e, &hn);
    header->assign((const char *)h, hn);
    std::string out((const char *)data, n);
    lib_free(data);
    jpeg_encoder_release(e);
    return out;
}

std::vector<unsigned char> decode_with(jpeg_info *set, const std::string &coded)
{
    jpeg_decompress_struct *d = jpeg_info_decoder(set);
    EXPECT_NE(d, nullptr);
    if (!d)
        return {};
    jpeg_decoder_set_data(d, (const u8 *)coded.data(), (u32)coded.size());
    if (jpeg_try_read_header(d, 1) != 1) {
        jpeg_decoder_release(d);
        return {};
    }
    return jt::read_rows(d);
}

// A set's encoder writes only coded bytes; its decoder, fed those bytes after the set's own
// header, gives exactly what the JPEG library decodes from the whole stream (headers and tables
// that the encoder cut off, then the coded bytes).
TEST_F(Jpeg, ContextsFromASetRoundTripAgainstTheWholeStream)
{
    struct {
        int width, alpha, c, f, restart;
    } cases[] = {{48, 0, 0, 1, 0}, {37, 0, 1, 0, 1}, {64, 1, 0, 1, 2}, {21, 0, 1, 1, 0}};
    for (auto &t : cases) {
        jpeg_info *set = jpeg_info_build(t.width, 90, t.alpha, t.c, t.f);
        ASSERT_NE(set, nullptr);
        set->restart_interval = (u16)t.restart;
        ASSERT_EQ(jpeg_info_finalise(set), 1);
        auto px = jt::picture(t.width, 8, set->components, (unsigned)t.width);
        std::string header;
        std::string coded = encode_with(set, px, &header);
        ASSERT_GT(coded.size(), 2u);
        EXPECT_EQ((u8)coded[coded.size() - 2], 0xFF);
        EXPECT_EQ((u8)coded[coded.size() - 1], 0xD9);
        EXPECT_EQ((u8)header[0], 0xFF);
        EXPECT_EQ((u8)header[1], 0xD8);
        auto want = jt::decode_raw(header + coded);
        ASSERT_EQ(want.size(), px.size());
        jpeg_info *dec = jpeg_info_copy_flip(set);
        ASSERT_NE(dec, nullptr);
        EXPECT_EQ(dec->direction, 0);
        auto got = decode_with(dec, coded);
        EXPECT_EQ(got, want) << t.width;
        if (!set->card_color_transform && set->component[0].h_samp == 1) {  // close to the source
            int worst = 0;
            for (size_t i = 0; i < px.size(); i++)
                worst = std::max(worst, std::abs((int)px[i] - (int)got[i]));
            EXPECT_LT(worst, 48) << t.width;
        }
        jpeg_info_release(dec);
        jpeg_info_release(set);
    }
}

}  // namespace
