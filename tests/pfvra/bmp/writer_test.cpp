// The "bmp" device: pages at every depth, plain and run-length encoded, read back through
// ImageMagick and netpbm (and this library's reader) to the pixels they hold; the headers,
// palettes and run-length cases the format fixes; parameters, failing writes and allocations.
#include <filesystem>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/images.h"
#include "pfvra/pri/pri.h"
#include "pfvra/scr/scr.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/bmp/bmp_test.h"

namespace fs = std::filesystem;

namespace {

class bmp_writer : public bmp_test {
protected:
    void SetUp() override
    {
        bmp_test::SetUp();
        fs::create_directories(machine.host("C:\\out"));
        pri_clear_params();
    }
    // Writes one page; the file's bytes (the page's pixels are given top row first).
    std::string one_page(i32 w, i32 h, const std::vector<u32> &px, const char *name = "C:\\out\\p.bmp")
    {
        device_record *d = open_device("bmp", w, h, name);
        EXPECT_NE(d, nullptr) << err_code();
        if (!d)
            return "";
        // The device counts rows upwards: the bands go bottom row first.
        std::vector<u32> bottom_up(px.size());
        for (i32 y = 0; y < h; y++)
            std::copy(px.begin() + (size_t)(h - 1 - y) * w, px.begin() + (size_t)(h - y) * w, bottom_up.begin() + (size_t)y * w);
        EXPECT_EQ(write_page(d, bottom_up), 1) << err_code();
        d->ops->destroy(d);
        return image_test_read_file(machine.host(name));
    }
    std::vector<u8> ours(const std::string &bytes)
    {
        image_source *src = open(bytes);
        EXPECT_NE(src, nullptr) << err_code();
        std::vector<u8> px = src ? top_down(src) : std::vector<u8>{};
        image_source_release(src);
        return px;
    }
    static u32 le32(const std::string &b, size_t at)
    {
        return (u8)b[at] | (u8)b[at + 1] << 8 | (u8)b[at + 2] << 16 | (u32)(u8)b[at + 3] << 24;
    }
};

TEST_F(bmp_writer, every_layout_reads_back_through_imagemagick_and_netpbm)
{
    struct layout {
        i32 w, h, bits;
        const char *compression, *space;
        int kind;
    };
    const layout layouts[] = {
        {5, 3, 24, nullptr, "RGB", IMAGE_PAGE_OPAQUE},
        {33, 9, 24, "rle", "RGB", IMAGE_PAGE_SMOOTH},
        {1, 1, 24, nullptr, "RGB", IMAGE_PAGE_OPAQUE},
        {17, 5, 8, nullptr, "mono", IMAGE_PAGE_SMOOTH},
        {300, 3, 8, "rle", "mono", IMAGE_PAGE_BANDS},
        {7, 4, 8, "rle", "mono", IMAGE_PAGE_OPAQUE},
        {40, 12, 8, nullptr, "RGB", IMAGE_PAGE_SMOOTH},
        {40, 12, 8, "rle", "RGB", IMAGE_PAGE_SMOOTH},
        {600, 4, 8, "rle", "RGB", IMAGE_PAGE_BANDS},
        {21, 6, 4, nullptr, "RGB", IMAGE_PAGE_SMOOTH},
        {21, 6, 4, "rle", "RGB", IMAGE_PAGE_SMOOTH},
        {601, 3, 4, "rle", "RGB", IMAGE_PAGE_BANDS},
        {2, 2, 4, "rle", "RGB", IMAGE_PAGE_OPAQUE},
        {3, 1, 4, "rle", "RGB", IMAGE_PAGE_BANDS},
        {19, 7, 1, nullptr, "mono", IMAGE_PAGE_SMOOTH},
        {64, 3, 1, "rle", "mono", IMAGE_PAGE_OPAQUE},
    };
    for (size_t i = 0; i < sizeof layouts / sizeof layouts[0]; i++) {
        const layout &l = layouts[i];
        SCOPED_TRACE(testing::Message() << "layout " << i << ": " << l.w << "x" << l.h << " at " << l.bits << " bits "
                                        << (l.compression ? l.compression : "") << " " << l.space);
        pri_clear_params();
        render_space(l.space);
        pri_set_param("bits_per_pixel", nullptr, l.bits);
        if (l.compression)
            pri_set_param("compression", l.compression, 0);
        std::vector<u32> px = image_test_page(l.w, l.h, l.kind, (u32)i + 1);
        std::string name = "C:\\out\\layout" + std::to_string(i) + ".bmp";
        std::string file = one_page(l.w, l.h, px, name.c_str());
        std::string host = machine.host(name.c_str());
        std::vector<u8> magick = image_test_reference({host});
        int status;
        std::string pam = image_test_ppm(image_test_run("bmptopnm '" + host + "' 2>/dev/null | ppmtoppm", &status));
        ASSERT_EQ(status, 0);
        ASSERT_EQ(magick.size(), (size_t)l.w * l.h * 4);
        ASSERT_EQ(pam.size(), (size_t)l.w * l.h * 3);
        for (size_t p = 0; p < (size_t)l.w * l.h; p++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ((u8)pam[3 * p + c], magick[4 * p + c]) << "netpbm, pixel " << p;
        // What each pixel must be: exact colours at 24 bits, the first channel as grey at 8 bits
        // in a grey render space, thresholded at 1 bit; the dithered depths as this library's
        // reader reads the same file (the run-length encoding checked by both decoders).
        std::vector<u8> want((const u8 *)px.data(), (const u8 *)(px.data() + px.size()));
        for (size_t p = 0; p < px.size(); p++) {
            u8 *q = &want[4 * p];
            if (l.bits == 8 && std::string(l.space) == "mono")
                q[1] = q[2] = q[0];
            else if (l.bits == 1)
                q[0] = q[1] = q[2] = q[0] >= 128 ? 255 : 0;
        }
        if (l.bits == 4 || (l.bits == 8 && std::string(l.space) == "RGB")) {
            render_space("RGB");
            want = ours(file);
        }
        EXPECT_TRUE(magick == want);
        EXPECT_EQ(le32(file, 30), (u32)(l.compression && (l.bits == 4 || l.bits == 8) ? (l.bits == 8 ? 1 : 2) : 0));
    }
}

TEST_F(bmp_writer, headers_palettes_and_run_length_cases)
{
    // 24 bits, width 5: rows of 15 bytes and one of padding; no palette, compression 0 even with
    // "rle".
    pri_set_param("compression", "rle", 0);
    std::string f = one_page(5, 2, image_test_page(5, 2, IMAGE_PAGE_OPAQUE));
    ASSERT_EQ(f.size(), 54u + 2 * 16);
    EXPECT_EQ(f.substr(0, 2), "BM");
    EXPECT_EQ(le32(f, 2), (u32)f.size());
    EXPECT_EQ(le32(f, 10), 54u);
    EXPECT_EQ(le32(f, 14), 40u);
    EXPECT_EQ(le32(f, 30), 0u);
    EXPECT_EQ(le32(f, 34), 32u);
    EXPECT_EQ(le32(f, 38), 1000u);   // 1 pixel per mm
    EXPECT_EQ(le32(f, 46), 0u);
    // 8 bits: the grey palette in a grey render space, the 210-colour cube otherwise.
    for (auto [space, entries] : {std::pair{"mono", 256u}, std::pair{"RGB", 210u}, std::pair{"mono_YCbCr", 256u}}) {
        pri_clear_params();
        render_space(space);
        pri_set_param("bits_per_pixel", nullptr, 8);
        f = one_page(4, 1, image_test_page(4, 1, IMAGE_PAGE_OPAQUE));
        EXPECT_EQ(le32(f, 46), entries) << space;
        EXPECT_EQ(le32(f, 10), 54 + 4 * entries) << space;
        EXPECT_EQ(f.substr(54 + 4 * 209, 4), entries == 210 ? std::string("\xff\xff\xff\0", 4) : std::string("\xd1\xd1\xd1\0", 4));
    }
    // Run-length rows at 8 bits: 300 equal indexes; 254 that all differ; the data size counted
    // with the end markers.
    pri_clear_params();
    render_space("mono");
    pri_set_param("bits_per_pixel", nullptr, 8);
    pri_set_param("compression", "rle", 0);
    f = one_page(300, 1, std::vector<u32>(300, 0xFF000007u));
    EXPECT_EQ(f.substr(54 + 1024), std::string("\xff\x07\x2d\x07\0\0\0\x01", 8));
    EXPECT_EQ(le32(f, 34), 8u);
    std::vector<u32> distinct(253);
    for (u32 i = 0; i < distinct.size(); i++)
        distinct[i] = i;
    pri_clear_params();
    pri_set_param("bits_per_pixel", nullptr, 8);
    pri_set_param("compression", "rle", 0);
    f = one_page(253, 1, distinct);
    std::string data = f.substr(54 + 1024);
    ASSERT_EQ(data.size(), 2 + 253 + 1 + 2 + 2u);
    EXPECT_EQ(data.substr(0, 3), std::string("\0\xfd\0", 3));
    EXPECT_EQ(data.substr(254), std::string("\xfc\0\0\0\0\x01", 6));
    EXPECT_EQ(le32(f, 34), (u32)data.size());
    EXPECT_EQ(le32(f, 2), (u32)f.size());
}

TEST_F(bmp_writer, parameters_writes_and_allocations)
{
    struct {
        const char *name, *text;
        f64 number;
        int error;
    } bad[] = {
        {"bits_per_pixel", nullptr, 7, BMP_ERR_BITS_PARAMETER},
        {"bits_per_pixel", nullptr, 32, BMP_ERR_BITS_PARAMETER},
        {"compression", "zip", 0, BMP_ERR_COMPRESSION_PARAMETER},
        {"output_color_tag", "RGB_nowhere", 0, BMP_ERR_COLOUR_TAG},
        {"halftone_cells", nullptr, 9, SCR_ERR_INDEX},
    };
    for (auto &b : bad) {
        pri_clear_params();
        if (b.name[0] == 'h')
            pri_set_param("bits_per_pixel", nullptr, 1);
        pri_set_param(b.name, b.text, b.number);
        EXPECT_EQ(open_device("bmp", 4, 4, "C:\\out\\x.bmp"), nullptr) << b.name;
        EXPECT_EQ(err_code(), b.error) << b.name;
        err_clear();
    }
    // A short write fails the page, at any point.
    pri_clear_params();
    render_space("mono");
    pri_set_param("bits_per_pixel", nullptr, 8);
    pri_set_param("compression", "rle", 0);
    std::vector<u32> px = image_test_page(120, 40, IMAGE_PAGE_OPAQUE);
    std::string whole = one_page(120, 40, px, "C:\\out\\w.bmp");
    device_record *d = open_device("bmp", 120, 40, "C:\\out\\w.bmp");
    ASSERT_NE(d, nullptr);
    for (u32 budget : {0u, 30u, 60u, 1500u, (u32)whole.size() - 1}) {
        limit_writes(budget);
        EXPECT_EQ(write_page(d, px), 0) << budget;
        EXPECT_NE(err_code(), 0) << budget;
        err_clear();
    }
    d->ops->destroy(d);
    limit_writes(0xFFFFFFFFu);
    EXPECT_TRUE(each_allocation_failing(200, [&] {
        device_record *dev = open_device("bmp", 120, 40, "C:\\out\\w.bmp");
        int ok = dev && write_page(dev, px);
        if (dev)
            dev->ops->destroy(dev);
        return ok;
    }));
}

}  // namespace
