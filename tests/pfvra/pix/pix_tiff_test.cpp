// Undoing horizontal differencing against libtiff: images written by libtiff with the horizontal
// predictor (big-endian, deflate), whose raw strips, inflated, must come back as the written rows.
#include "pfvra/pix/pix.h"
#include "tests/support/pf_test.h"

#include <random>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

// Uses libtiff as the reference for pix_undo_horizontal_diff. Random rows go through libtiff into
// a temporary file, and the strip is then read back raw and inflated with zlib, which leaves the
// samples differenced and in the file's byte order. Undoing each row must give back the original
// bytes.
class PixTiff : public pf_lib_test {};

TEST_F(PixTiff, PredictorRowsOfLibtiffAreRestored)
{
    struct {
        int bits, spp, width;
    } cases[] = {{8, 1, 37}, {8, 3, 29}, {8, 4, 16}, {16, 1, 23}, {16, 3, 11}};
    std::mt19937 rng(5);
    for (auto &c : cases) {
        const int height = 4, row_bytes = c.width * c.spp * c.bits / 8;
        std::vector<u8> want((size_t)row_bytes * height);  // samples most significant byte first
        for (auto &b : want)
            b = (u8)rng();
        char name[] = "/tmp/pix_tiff_XXXXXX";
        // mkstemp fills in the name and creates the file; the descriptor is closed because
        // TIFFOpen opens it by name.
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        TIFF *t = TIFFOpen(name, "wb");  // big-endian file
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        // RGB accounts for three samples, so the fourth has to be declared as an extra one.
        if (c.spp == 4) {
            uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        // All rows go into strip 0, so one raw read fetches the whole image.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
        for (int y = 0; y < height; y++) {
            std::vector<u8> row(want.begin() + (size_t)y * row_bytes, want.begin() + (size_t)(y + 1) * row_bytes);
            if (c.bits == 16)  // libtiff takes host-order samples
                for (size_t i = 0; i < row.size(); i += 2) {
                    uint16_t v = (uint16_t)(row[i] << 8 | row[i + 1]);
                    memcpy(&row[i], &v, 2);
                }
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        }
        // Closing writes out the pending strip and directory, so it must come before the file is
        // reopened.
        TIFFClose(t);
        t = TIFFOpen(name, "r");
        ASSERT_NE(t, nullptr);
        tmsize_t raw_size = TIFFRawStripSize(t, 0);
        std::vector<u8> raw((size_t)raw_size);
        ASSERT_EQ(TIFFReadRawStrip(t, 0, raw.data(), raw_size), raw_size);
        TIFFClose(t);
        unlink(name);
        std::vector<u8> rows(want.size());
        // Passed in as the room available and returned as the inflated size.
        uLongf got = (uLongf)rows.size();
        ASSERT_EQ(uncompress(rows.data(), &got, raw.data(), (uLong)raw.size()), Z_OK);
        ASSERT_EQ(got, rows.size());
        // Without this, a file written without the predictor would not be noticed as such.
        EXPECT_NE(rows, want) << "the strip should hold differences";
        // Differencing starts afresh on each row, so rows are undone one at a time and no sum
        // carries over.
        for (int y = 0; y < height; y++)
            pix_undo_horizontal_diff(rows.data() + (size_t)y * row_bytes, c.bits, c.spp, c.width);
        EXPECT_EQ(rows, want) << c.bits << " bits, " << c.spp << " samples";
    }
}
