// Fixture for the PNG tests: the reader and the writer registered, the fixture files made once
// per program, and a builder of small PNG files with chosen chunks for the cases the fixtures do
// not reach.
#pragma once
#include <zlib.h>

#include <string>
#include <vector>

#include "pfvra/png/png.h"
#include "tests/support/image_test.h"

class png_test : public image_test {
protected:
    void SetUp() override
    {
        image_test::SetUp();
        ASSERT_EQ(png_image_register(), 1);
    }
    static const std::string &fixtures() { return image_test_fixtures("png"); }
};

inline std::string be32(u32 v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

inline std::string png_chunk(const char *type, const std::string &data)
{
    std::string body = std::string(type, 4) + data;
    return be32((u32)data.size()) + body + be32((u32)crc32(0, (const Bytef *)body.data(), (uInt)body.size()));
}

inline std::string png_zip(const std::string &raw)
{
    uLongf n = compressBound(raw.size());
    std::string out(n, '\0');
    compress2((Bytef *)out.data(), &n, (const Bytef *)raw.data(), raw.size(), 9);
    out.resize(n);
    return out;
}

inline std::string png_ihdr(u32 w, u32 h, int depth, int colour_type, int interlace = 0)
{
    return png_chunk("IHDR", be32(w) + be32(h) + std::string{(char)depth, (char)colour_type, 0, 0, (char)interlace});
}

// A PNG file: the header, the chunks given, the filtered rows deflated into one IDAT, IEND.
inline std::string png_file(u32 w, u32 h, int depth, int colour_type, const std::string &filtered,
                            const std::string &before = "", const std::string &after = "")
{
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(w, h, depth, colour_type) + before +
           png_chunk("IDAT", png_zip(filtered)) + after + png_chunk("IEND", "");
}

// Rows with filter type 0 from the bytes of each row.
inline std::string png_rows(const std::vector<std::string> &rows)
{
    std::string out;
    for (auto &r : rows)
        out += std::string(1, '\0') + r;
    return out;
}
