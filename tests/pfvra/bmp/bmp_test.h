// Fixture for the BMP tests: the reader and the writer registered, the fixture files made once
// per program, and pixels read top row first whatever order the file stores its rows in.
#pragma once
#include <string>
#include <vector>

#include "pfvra/bmp/bmp.h"
#include "pfvra/images/image_source.h"
#include "tests/support/image_test.h"

class bmp_test : public image_test {
protected:
    void SetUp() override
    {
        image_test::SetUp();
        ASSERT_EQ(bmp_image_register(), 1);
        ASSERT_EQ(bmp_device_register(), 1);
    }
    static const std::string &fixtures() { return image_test_fixtures("bmp"); }
    static std::string fixture(const char *name) { return image_test_read_file(fixtures() + "/" + name + ".bmp"); }
    // Every row of a source, top row first (a bottom-up file's row 0 is its bottom row).
    static std::vector<u8> top_down(image_source *src, bool random = false)
    {
        std::vector<u8> px = rows(src, random);
        image_description d;
        src->ops->info(src, &d);
        if (px.empty() || d.matrix[3] < 0)
            return px;
        std::vector<u8> out(px.size());
        size_t row = (size_t)d.width * 4;
        for (i32 y = 0; y < d.height; y++)
            memcpy(&out[(size_t)y * row], &px[(size_t)(d.height - 1 - y) * row], row);
        return out;
    }
};
