// Pixel rows: the alpha tables, packing and unpacking of every layout against a bit reader
// written here, fast paths against the general loops, widening, chroma enlargement, undoing
// horizontal differencing against differencing done here, and halftoned rows.
#include "pfvra/pix/pix.h"
#include "pfvra/scr/scr.h"
#include "tests/support/pf_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

// Checks the row routines against results worked out independently in the tests. read_sample and
// write_sample get at packed samples of 1 to 16 bits, so that expected values don't depend on the
// packing code under test. check_conversion turns one parameter set into a random row and compares
// it with the rule in expected_value, while the other tests use fixed values or small random
// sweeps. The global pix_fast_paths selects the path being tested; several tests leave it at 0, so
// TearDown puts it back to 1 for the next one. Generators have fixed seeds, so a failure repeats.
class PixRows : public pf_lib_test {
protected:
    void TearDown() override
    {
        pix_fast_paths = 1;
        pf_lib_test::TearDown();
    }
};

// Sample i of a most-significant-first packed row.
static u32 read_sample(const u8 *row, size_t i, int bits)
{
    if (bits == 8)
        return row[i];
    if (bits == 16)
        return (u32)row[2 * i] << 8 | row[2 * i + 1];
    if (bits == 12) {
        // Two 12-bit samples share three bytes: AB CD EF holds 0xABC for the even index and 0xDEF
        // for the odd one.
        const u8 *p = row + (i / 2) * 3;
        return i & 1 ? (u32)(p[1] & 15) << 8 | p[2] : (u32)p[0] << 4 | p[1] >> 4;
    }
    // Sizes 1, 2 and 4 divide 8, so a sample never crosses a byte. Sample 5 at 2 bits starts at
    // bit 10, which is byte 1 shifted right by 4.
    size_t at = i * bits;
    return (row[at / 8] >> (8 - bits - at % 8)) & ((1u << bits) - 1);
}

// Inverse of read_sample. Samples that share a byte keep their neighbours' bits, but v is not
// masked, so it must already fit in the given number of bits.
static void write_sample(u8 *row, size_t i, int bits, u32 v)
{
    if (bits == 8) {
        row[i] = (u8)v;
    } else if (bits == 16) {
        row[2 * i] = (u8)(v >> 8), row[2 * i + 1] = (u8)v;
    } else if (bits == 12) {
        u8 *p = row + (i / 2) * 3;
        if (i & 1)
            p[1] = (u8)((p[1] & 0xf0) | (v >> 8)), p[2] = (u8)v;
        else
            p[0] = (u8)(v >> 4), p[1] = (u8)((p[1] & 15) | (v & 15) << 4);
    } else {
        size_t at = i * bits;
        int sh = 8 - bits - at % 8;
        row[at / 8] = (u8)((row[at / 8] & ~(((1u << bits) - 1) << sh)) | v << sh);
    }
}

TEST_F(PixRows, AlphaTablesRoundProductsAndQuotients)
{
    pix_tables_init();
    for (int i = 0; i < 256; i++)
        for (int j = 0; j < 256; j++) {
            // The first index is the alpha and the second the value; products must round exactly
            // to nearest.
            ASSERT_EQ(pix_mul_table[i][j], i ? std::lround(i * j / 255.0) : 0) << i << " " << j;
            // Alpha 0 has no quotient, so its whole row must hold 0.
            if (i == 0) {
                ASSERT_EQ(pix_div_table[i][j], 0);
                continue;
            }
            // Values above their alpha saturate: 200 at alpha 128 would give 398, so 255 is
            // wanted. The tolerance of one leaves the table free in how it rounds.
            long want = std::min(255L, std::lround(j * 255.0 / i));
            ASSERT_LE(std::abs(pix_div_table[i][j] - want), 1) << i << " " << j;
        }
    // Full alpha must be an exact identity; the tolerance above would let the quotients be off by
    // one.
    for (int j = 0; j < 256; j++) {
        EXPECT_EQ(pix_mul_table[255][j], j);
        EXPECT_EQ(pix_div_table[255][j], j);
    }
    EXPECT_EQ(pix_div_table[128][200], 255);
}

// One parameter set for pix_convert_row. samples counts the alpha when alpha is set, and whole
// matters only for chunky 8-bit output.
struct conv_case {
    int bits, samples, alpha, chunky, lab, whole, invert;
    u32 threshold;
};

// Expected 8-bit value of output sample c of pixel px under the general rule.
static u32 expected_value(const u8 *px, int c, const conv_case &k)
{
    u32 v;
    // Alpha comes from source byte 3 whatever the sample count, so grey with alpha takes its
    // second sample from px[3], not px[1]. This test goes first so that alpha never gets the Lab
    // offset, which turns 128 into 0 and 0 into 128.
    if (k.alpha && c == k.samples - 1)
        v = px[3];
    else
        v = (k.lab && (c == 1 || c == 2)) ? (px[c] - 128) & 255 : px[c];
    return v;
}

// Converts a random row and checks every written sample (and that nothing past the row changed).
static void check_conversion(const conv_case &k, unsigned seed)
{
    std::mt19937 rng(seed);
    // width is drawn apart from n, so some rows are longer than their source and need padding
    // while others cut it short.
    int n = 1 + rng() % 40, width = 1 + rng() % 50, start = rng() % 5;
    std::vector<u8> src(4 * (start + n));
    for (auto &b : src)
        b = (u8)rng();
    // A single colour sample is packed as chunky even when the flag is clear, with its alpha
    // beside it if there is one.
    bool chunky = k.chunky || k.samples - k.alpha == 1;
    // These 8-bit layouts write four bytes a pixel even when samples is below 4.
    bool whole4 = k.bits == 8 && chunky && (k.whole || k.samples == 4);
    int per_row = chunky ? (whole4 ? 4 : k.samples) : 1, planes = chunky ? 1 : k.samples;
    // Rows round up to whole bytes: 3 pixels of 3 samples at 4 bits are 36 bits, so 5 bytes. The
    // four bytes added to each buffer are there to show overruns.
    size_t row_bytes = ((size_t)width * per_row * k.bits + 7) / 8;
    std::vector<std::vector<u8>> out(4, std::vector<u8>(row_bytes + 4, 0x5A));
    u8 *dst[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
    pix_convert_params p = {src.data(), dst, n, width, k.samples, k.alpha, k.chunky, start, k.bits,
                            k.lab, k.whole, k.invert, k.threshold};
    pix_convert_row(&p);
    // The threshold applies only to plain 1-bit grey. With inversion, alpha or Lab, the top bit of
    // the value decides instead.
    bool thresholded = k.bits == 1 && k.samples == 1 && !k.alpha && !k.invert && !k.lab;
    for (int pl = 0; pl < planes; pl++) {
        for (int i = 0; i < width; i++) {
            // Output pixels past the source repeat its last pixel.
            const u8 *px = &src[4 * (start + std::min(i, n - 1))];
            for (int c = 0; c < per_row; c++) {
                int ch = chunky ? c : pl;
                // In the four-byte layout the last byte is source byte 3 as it stands, and the
                // first three are colours even when alpha is set; only the Lab flag is carried
                // over.
                u32 v = whole4 ? (c == 3 ? px[3] : expected_value(px, c, {8, 3, 0, 1, k.lab}))
                               : expected_value(px, ch, k);
                // Reduction keeps the top bits without rounding: 0xAB becomes 0xA at 4 bits.
                u32 want = thresholded ? px[0] >= (k.threshold & 255) : v >> (8 - k.bits);
                if (k.invert)
                    want ^= (1u << k.bits) - 1;
                ASSERT_EQ(read_sample(dst[pl], (size_t)i * per_row + c, k.bits), want)
                    << "seed " << seed << " bits " << k.bits << " plane " << pl << " pixel " << i << " sample " << c;
            }
        }
        size_t used = (size_t)width * per_row * k.bits;
        // Unused low bits of the last byte are part of the contract: zeros normally, ones when
        // inverted.
        if (used % 8) {
            u8 tail = dst[pl][used / 8] & (0xff >> (used % 8));
            EXPECT_EQ(tail, k.invert ? 0xff >> (used % 8) : 0) << "seed " << seed;
        }
        EXPECT_EQ(dst[pl][row_bytes], 0x5A) << "seed " << seed << " wrote past the row";
    }
}

TEST_F(PixRows, EveryLayoutPacksTheGeneralRule)
{
    // The seed runs on through both passes, so the fast and general paths see different rows, each
    // judged by the rule and not by the other path.
    unsigned seed = 0;
    for (int fast : {1, 0}) {
        pix_fast_paths = fast;
        for (int bits : {1, 2, 4, 8})
            for (int samples = 1; samples <= 4; samples++)
                for (int alpha = 0; alpha <= (samples > 1); alpha++)
                    for (int chunky : {0, 1})
                        for (int lab : {0, 1})
                            for (int invert : {0, 1})
                                for (int whole : {0, (int)(bits == 8)})
                                    check_conversion({bits, samples, alpha, chunky, lab, whole, invert, 100u + seed % 100},
                                                     ++seed);
    }
}

// Rows of a page's width (the fast RGB packing takes sixteen pixels a step): every byte as the
// general loop writes it, with ends that fall at each point of a step and the last pixel repeated
// past the source.
TEST_F(PixRows, LongRgbRowsPackAsTheGeneralLoop)
{
    std::mt19937 rng(58);
    for (int width : {16, 17, 31, 47, 1000, 3307})
        for (int missing : {0, 1, 13}) {
            // At width 16 with 13 missing only 3 source pixels remain, fewer than one fast step.
            int start = 3, n = width - missing;
            std::vector<u8> src(4 * (size_t)(start + n));
            for (auto &b : src)
                b = (u8)rng();
            std::vector<u8> rows[2];
            for (int fast : {1, 0}) {
                pix_fast_paths = fast;
                // The 16 spare bytes take part in the comparison, so an overrun by one path alone
                // shows up.
                rows[fast].assign(3 * (size_t)width + 16, 0x5A);
                u8 *dst[4] = {rows[fast].data(), nullptr, nullptr, nullptr};
                pix_convert_params p = {src.data(), dst, n, width, 3, 0, 1, start, 8, 0, 0, 0, 0};
                pix_convert_row(&p);
            }
            EXPECT_EQ(rows[1], rows[0]) << "width " << width << " missing " << missing;
            // Two equal rows could share a mistake, so the third sample of each pixel is also
            // checked against the source.
            for (int i = 0; i < width; i++)
                ASSERT_EQ(rows[1][3 * (size_t)i + 2], src[4 * (size_t)(start + std::min(i, n - 1)) + 2]) << i;
        }
}

TEST_F(PixRows, ConversionCasesByValue)
{
    u8 src[5 * 4] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    u8 out[32] = {};
    u8 *dst[4] = {out};
    // Three source pixels for a width of five: 7 8 9 is written three times in all.
    pix_convert_params p = {src, dst, 3, 5, 3, 0, 1, 0, 8, 0, 0, 0, 0};
    pix_convert_row(&p);
    const u8 want[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 7, 8, 9, 7, 8, 9};
    EXPECT_EQ(memcmp(out, want, 15), 0);

    // Against threshold 200 only the middle pixel is set. Inverted, the threshold is ignored: 199
    // and 200 have their top bit set and become 0, while 127 becomes 1.
    u8 grey[12] = {199, 0, 0, 0, 200, 0, 0, 0, 127, 0, 0, 0};
    p = {grey, dst, 3, 3, 1, 0, 1, 0, 1, 0, 0, 0, 200};
    pix_convert_row(&p);
    EXPECT_EQ(out[0] >> 5, 0b010);
    p.invert = 1;
    pix_convert_row(&p);
    EXPECT_EQ(out[0] >> 5, 0b001);

    u8 lab[4] = {50, 128, 0, 0};
    p = {lab, dst, 1, 1, 3, 0, 1, 0, 8, 1, 0, 0, 0};
    pix_convert_row(&p);
    EXPECT_EQ(out[0], 50);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 128);

    memset(out, 0x77, sizeof out);
    p = {src, dst, 3, 3, 3, 0, 1, 0, 4, 0, 0, 0, 0};
    pix_convert_row(&p);  // 36 bits
    EXPECT_EQ(out[4] & 15, 0);
    EXPECT_EQ(out[5], 0x77);
    p.invert = 1;
    pix_convert_row(&p);
    EXPECT_EQ(out[4] & 15, 15);

    memset(out, 0x77, sizeof out);
    p = {src, dst, 0, 3, 3, 0, 1, 0, 8, 0, 0, 0, 0};  // no source pixels: nothing written
    pix_convert_row(&p);
    EXPECT_EQ(out[0], 0x77);
}

TEST_F(PixRows, InterleavedPlanesCarryBitIOfEachPlane)
{
    std::mt19937 rng(3);
    for (int fast : {1, 0})
        for (int k = 1; k <= 4; k++)
            for (int pixels : {1, 7, 8, 9, 16, 33}) {
                pix_fast_paths = fast;
                u8 planes[4][8];
                for (auto &pl : planes)
                    for (auto &b : pl)
                        b = (u8)rng();
                const u8 *pp[4] = {planes[0], planes[1], planes[2], planes[3]};
                alignas(8) u8 buf[40];
                // Both an aligned and an odd destination are tried, since a fast path may write
                // whole words.
                for (int misalign : {0, 1}) {
                    u8 *dst = buf + misalign;
                    memset(buf, 0xEE, sizeof buf);
                    pix_interleave_planes(pp, k, dst, pixels);
                    // Bit i of plane q lands at bit i * k + q: with four planes, pixel 9 of plane
                    // 2 goes to bit 38.
                    for (int i = 0; i < pixels; i++)
                        for (int q = 0; q < k; q++)
                            ASSERT_EQ(read_sample(dst, (size_t)i * k + q, 1), (planes[q][i / 8] >> (7 - i % 8)) & 1u)
                                << k << " " << pixels << " " << i;
                    size_t used = (size_t)pixels * k;
                    if (used % 8) {
                        EXPECT_EQ(dst[used / 8] & (0xff >> (used % 8)), 0);
                    }
                    EXPECT_EQ(dst[(used + 7) / 8], 0xEE);
                }
            }
}

TEST_F(PixRows, WidenedSamplesRepeatTheByte)
{
    u8 src[8] = {0xAB, 0x01, 0xFF, 0x40, 0x00, 0x80, 0x10, 0x22};
    u8 out[16] = {};
    pix_widen_row(src, out, 2, 4, 1, 0, 12);  // 3 colours and alpha, 8 samples
    // At 12 bits the byte is followed by its own high nibble, so 0xAB gives 0xABA and 0xFF reaches
    // full scale, which a plain shift would miss.
    const u32 want[8] = {0xABA, 0x010, 0xFFF, 0x404, 0x000, 0x808, 0x101, 0x222};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(read_sample(out, i, 12), want[i]) << i;
    pix_widen_row(src, out, 1, 2, 0, 0, 16);
    EXPECT_EQ(read_sample(out, 0, 16), 0xABABu);
    EXPECT_EQ(read_sample(out, 1, 16), 0x0101u);
    memset(out, 0, sizeof out);
    pix_widen_row(src, out, 1, 1, 0, 1, 12);  // an odd count: one sample in 12 bits
    EXPECT_EQ(read_sample(out, 0, 12), 0x000u);
}

TEST_F(PixRows, ChromaEnlargesByInterpolation)
{
    const u8 a[4] = {10, 20, 40, 80}, b[4] = {30, 60, 0, 40};
    u8 out[16];
    pix_resample_row(0, 0, 5, 2, 16, 16, a, b, out);
    // Factor 2 keeps the source samples at even places and puts their mean between them: 15 lies
    // between 10 and 20.
    const u8 want1[5] = {10, 15, 20, 30, 40};
    EXPECT_EQ(memcmp(out, want1, 5), 0);
    pix_resample_row(1, 0, 3, 2, 16, 16, a, b, out);  // two rows
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[1], 30);  // (10 + 30 + 20 + 60 + 2) >> 2
    pix_resample_row(0, 0, 5, 4, 32, 32, a, b, out);
    // Halves round up: 12.5 gives 13 and 17.5 gives 18.
    const u8 want4[5] = {10, 13, 15, 18, 20};
    EXPECT_EQ(memcmp(out, want4, 5), 0);
    pix_resample_row(2, 1, 2, 4, 32, 32, a, b, out);  // psi 2, phi 1 and 2
    // The weights are 2 and 2 down, 3 and 1 across, sixteen in all: (240 + 160 + 8) >> 4 is 25.
    EXPECT_EQ(out[0], (u8)(((2 * 10 + 2 * 30) * 3 + (2 * 20 + 2 * 60) + 8) >> 4));
    // Near the end of the row the last computed value repeats.
    pix_resample_row(0, 4, 4, 2, 7, 8, a + 2, b + 2, out);
    // Column 4 at factor 2 starts at chroma sample 2, hence the source pointers moved on by two.
    EXPECT_EQ(out[0], 40);
    EXPECT_EQ(out[3], 40);
    pix_resample_row(0, 0, 4, 4, 3, 8, a, b, out);  // a row shorter than the factor
    EXPECT_EQ(out[3], 10);
}

TEST_F(PixRows, HorizontalDifferencingIsUndone)
{
    // A running sum modulo 256: 10, then 15, then 266, which wraps to 10.
    u8 row[3] = {10, 5, 251};
    pix_undo_horizontal_diff(row, 8, 1, 3);
    EXPECT_EQ(row[0], 10);
    EXPECT_EQ(row[1], 15);
    EXPECT_EQ(row[2], 10);
    std::mt19937 rng(11);
    for (int bits : {1, 2, 4, 8, 12, 16})
        for (int spp = 1; spp <= 4; spp++)
            for (int pixels : {1, 2, 5, 17}) {
                size_t n = (size_t)spp * pixels;
                u32 mask = (1u << bits) - 1;
                std::vector<u32> orig(n);
                std::vector<u8> buf((n * bits + 7) / 8 + 2, 0);
                for (auto &v : orig)
                    v = rng() & mask;
                // The first pixel is stored as it is, and later samples as the difference from the
                // same channel one pixel back. At 4 bits, 3 after 9 is stored as 10, and 9 + 10
                // wraps back to 3.
                for (size_t i = 0; i < n; i++)
                    write_sample(buf.data(), i, bits, i < (size_t)spp ? orig[i] : (orig[i] - orig[i - spp]) & mask);
                pix_undo_horizontal_diff(buf.data(), bits, spp, pixels);
                for (size_t i = 0; i < n; i++)
                    ASSERT_EQ(read_sample(buf.data(), i, bits), orig[i]) << bits << " " << spp << " " << i;
            }
    u8 keep[4] = {1, 2, 3, 4};
    pix_undo_horizontal_diff(keep, 5, 1, 4);  // unsupported size: unchanged
    // Summing as bytes would have left 10 here.
    EXPECT_EQ(keep[3], 4);
}

TEST_F(PixRows, HalftonedRowsAreThePlanesOfEachChannel)
{
    u8 cell[4][16];
    scr_sep seps[4] = {};
    for (int k = 0; k < 4; k++) {
        // The k * 50 offset gives each channel a different cell, so using another channel's cell
        // would change the bits.
        for (int i = 0; i < 16; i++)
            cell[k][i] = (u8)((i * 37 + k * 50) % 255);
        seps[k] = {nullptr, {}, 4, 4, 0, 1, (double)k, 0, cell[k]};
    }
    scr_set set = {1, 4, 1, seps};
    std::mt19937 rng(5);
    u8 src[4 * 30];
    for (auto &b : src)
        b = (u8)rng();
    for (int alpha_last : {0, 1})
        for (int invert : {0, 1}) {
            u8 planes[4][16], inter[64];
            u8 *pp[4] = {planes[0], planes[1], planes[2], planes[3]};
            // Filled with a pattern so that bytes expected to be zero must really be cleared by
            // the call.
            memset(planes, 0xCC, sizeof planes);
            pix_halftone_row(&set, src, pp, inter, 4, alpha_last, 3, 7, 2, 20, 40, 2, invert);
            for (int k = 0; k < 4; k++) {
                u8 want[16] = {};
                scr_halftone_line(&set, k, 3, 7, 20, src + 8 + (alpha_last && k == 3 ? 3 : k), 4, 2, want);
                for (int i = 0; i < 10; i++)  // 80 bits of 20 pixels, then cleared up to 80 bits of 40
                    ASSERT_EQ(planes[k][i], want[i]) << k << " " << i;
            }
            for (int i = 0; i < 80; i++)
                for (int k = 0; k < 4; k++) {
                    // Inversion affects only the interleaved row; the separate planes were
                    // compared above with the same bits for both settings.
                    u32 bit = read_sample(planes[k], i, 1);
                    if (invert)
                        bit ^= 1;
                    ASSERT_EQ(read_sample(inter, (size_t)i * 4 + k, 1), bit) << i << " " << k;
                }
        }
}
