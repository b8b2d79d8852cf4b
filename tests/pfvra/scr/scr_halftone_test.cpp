// Halftoning against each device pixel's threshold found directly from its position, and the
// ordered dithers by the properties that define them.
#include "pfvra/scr/scr.h"
#include "tests/support/pf_test.h"
#include "tests/pfvra/scr/scr_testfiles.h"

#include <cmath>
#include <cstring>
#include <random>

// The halftone tests run scr_halftone_line on separations built in memory and compare its packed
// bits with thresholds looked up pixel by pixel, or with solid black and white. The dither tests
// have no such reference; they count matrix values, average the output levels or tally the colour
// codes. No screen file is read here.
class ScrHalftone : public pf_lib_test {};

TEST_F(ScrHalftone, BitsFollowEachPixelsThreshold)
{
    // The fixed seed repeats the same trials on each run, so a reported trial number can be run
    // again.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 400; trial++) {
        scr_sep sep = {};
        sep.w = 1 + rng() % 19;
        sep.h = 1 + rng() % 13;
        sep.axis = rng() % 2;
        double dim = sep.axis ? sep.w : sep.h;
        // About a third of the trials have no shift; the rest get a fractional one, reduced below
        // the cell's dimension.
        sep.shift = rng() % 3 == 0 ? 0 : std::fmod(rng() % 1000 / 37.0, dim);
        std::vector<u8> cell(sep.w * sep.h);
        for (auto &c : cell)
            c = (u8)(rng() % 255);
        sep.thresholds = cell.data();
        scr_set set = {1, 1, 1 + (int)(rng() % 3), &sep};
        int n = 1 + rng() % 90, rep = 1 + (trial % 4 == 0 ? rng() % 3 : 0), step = 1 + rng() % 4;
        int x0 = rng() % 300, y = rng() % 300;
        // The row takes (n * rep + 7) / 8 bytes, and one more byte of 0xEE stands guard behind it.
        // For 10 bits that is 2 bytes of row and the guard at index 2.
        std::vector<u8> src(n * step), out((n * rep + 7) / 8 + 1, 0xEE);
        for (auto &b : src)
            b = (u8)rng();
        scr_halftone_line(&set, 0, x0, y, n, src.data(), step, rep, out.data());
        for (int i = 0; i < n * rep; i++) {
            // Each source pixel covers rep device pixels, but the threshold is looked up per
            // device pixel. With rep 3 and step 4, bit 7 uses source byte 8 and position x0 + 7.
            int want = src[(i / rep) * step] > t_threshold_at(sep, set.replication, x0 + i, y);
            ASSERT_EQ((out[i / 8] >> (7 - i % 8)) & 1, want) << "trial " << trial << " bit " << i;
        }
        // The unused low bits of the last byte must be cleared; for 10 bits the mask is 0xff >> 2,
        // or 0x3f.
        if ((n * rep) % 8) {
            EXPECT_EQ(out[(n * rep) / 8] & (0xff >> ((n * rep) % 8)), 0) << "trial " << trial;
        }
        EXPECT_EQ(out[(n * rep + 7) / 8], 0xEE) << "trial " << trial << " wrote past the row";
    }
}

TEST_F(ScrHalftone, BlackAndWhiteAreSolid)
{
    // The last value, 15 * 17 = 255, is lowered to 254, since a bit is set only when the level is
    // greater than the threshold. So 255 sets every bit, and 0 sets none, even at threshold 0.
    u8 cell[16];
    for (int i = 0; i < 16; i++)
        cell[i] = (u8)(i * 17 > 254 ? 254 : i * 17);
    scr_sep sep = {nullptr, {}, 4, 4, 0, 1, 1.5, 0, cell};
    scr_set set = {1, 1, 2, &sep};
    u8 src0[20] = {}, src255[20], out[10];
    memset(src255, 255, sizeof src255);
    scr_halftone_line(&set, 0, 3, 5, 20, src0, 1, 2, out);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(out[i], 0);
    scr_halftone_line(&set, 0, 3, 5, 20, src255, 1, 2, out);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(out[i], 0xff);
}

TEST_F(ScrHalftone, DitherMatrixHoldsEachValueFourOrFiveTimes)
{
    int count[256] = {}, sum = 0;
    for (auto &row : scr_dither_matrix)
        for (u8 v : row)
            count[v]++, sum += v;
    // This is 1024 * 127: four times 0 to 254 gives 129540, and the four extra values add 508.
    EXPECT_EQ(sum, 130048);
    for (int v = 0; v < 256; v++) {
        int want = v == 255 ? 0 : (v == 32 || v == 95 || v == 159 || v == 222) ? 5 : 4;
        EXPECT_EQ(count[v], want) << v;
    }
    // Counts and sum would also hold for a shuffled matrix, so these entries pin the layout.
    EXPECT_EQ(scr_dither_matrix[0][0], 123);
    EXPECT_EQ(scr_dither_matrix[31][31], 165);
    EXPECT_EQ(scr_dither_matrix[14][21], 0);
}

TEST_F(ScrHalftone, PaletteDitherKeepsTheMeanLevel)
{
    for (int v : {0, 1, 37, 128, 200, 254, 255}) {
        u8 src[32 * 4], out[32], a[32];
        double rs = 0, gs = 0, bs = 0;
        for (int y = 0; y < 32; y++) {
            for (int i = 0; i < 32; i++)
                src[4 * i] = src[4 * i + 1] = src[4 * i + 2] = (u8)v, src[4 * i + 3] = (u8)i;
            scr_dither_palette(out, a, 32, 0, y, src, 1, 1);
            for (int i = 0; i < 32; i++) {
                // A code is 35 * r + 5 * g + b with r up to 5, g up to 6 and b up to 4, so white
                // is 209. Dividing the sums by 1024 pixels and by these top levels gives a mean
                // from 0 to 1.
                int r = out[i] / 35, g = out[i] / 5 % 7, b = out[i] % 5;
                ASSERT_LE(r, 5);
                rs += r, gs += g, bs += b;
                EXPECT_EQ(a[i], i);
            }
        }
        EXPECT_NEAR(rs / 1024 / 5, v / 255.0, 0.01) << v;
        EXPECT_NEAR(gs / 1024 / 6, v / 255.0, 0.01) << v;
        EXPECT_NEAR(bs / 1024 / 4, v / 255.0, 0.01) << v;
    }
}

TEST_F(ScrHalftone, SixteenColourDitherNeverGivesCodeSeven)
{
    int seen[16] = {};
    // Starts at negative rows to check that the pattern's row index copes with them.
    for (int y = -40; y < 40; y++) {
        u8 src[64 * 4], out[32];
        for (int i = 0; i < 64; i++)
            src[4 * i] = src[4 * i + 1] = src[4 * i + 2] = 100, src[4 * i + 3] = 0;
        scr_dither_4bit(src, out, 64, 5, y);
        // Two pixels share a byte, the even one in the high four bits.
        for (int i = 0; i < 64; i++)
            seen[(out[i / 2] >> (i % 2 ? 0 : 4)) & 15]++;
        memset(src, 255, sizeof src);
        scr_dither_4bit(src, out, 64, 5, y);
        for (int i = 0; i < 32; i++)
            ASSERT_EQ(out[i], 0xff);
    }
    EXPECT_EQ(seen[7], 0);
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[8], 0);
    for (int c = 9; c < 16; c++)
        EXPECT_EQ(seen[c], 0) << c;  // grey 100 stays at half intensity
}
