// What the inkjet printers' tests share: a file's bytes, and one-bit chart planes written by the
// TIFF library.
#pragma once
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "pfvra/base/pf_types.h"

inline std::string ink_slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Plane k of w x h dots: row y, byte i is 17k + 5y + 3i (the bits past w included).
inline void ink_write_plane(const std::string &path, u32 w, u32 h, int k, u16 photometric = 0, u16 planar = 1)
{
    TIFF *t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr) << path;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<u8> row((w + 7) / 8);
    for (u32 y = 0; y < h; y++) {
        for (size_t i = 0; i < row.size(); i++)
            row[i] = (u8)(17 * k + 5 * y + 3 * i);
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
}
