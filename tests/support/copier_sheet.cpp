#include "tests/support/copier_sheet.h"

#include <tiffio.h>

copier_sheet copier_sheet_read(const std::string &path)
{
    copier_sheet s;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return s;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &s.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &s.height);
    for (int p = 0; p < 4; p++) {
        s.plane[p].resize((size_t)s.width * s.height);
        for (uint32_t y = 0; y < s.height; y++)
            TIFFReadScanline(t, s.plane[p].data() + (size_t)y * s.width, y, (uint16_t)p);
    }
    TIFFClose(t);
    return s;
}
