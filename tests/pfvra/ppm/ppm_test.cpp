// The "ppm" and "scitex" devices: PPM pages read back through netpbm and ImageMagick, printer
// colour maps of more channels, the colour map parameters; Scitex CT headers, separations and
// chunks, read back through ImageMagick's reader of the format.
#include <filesystem>
#include <random>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ppm/ppm.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/image_test.h"

namespace fs = std::filesystem;

namespace {

// Tests here set parameters first and open the device afterwards, since the maps, tags and numbers
// are expected to show in the freshly opened record or in the error of the open. A test that opens
// several devices clears the parameters in between, so that one case cannot steer the next.
class ppm_devices : public image_test {
protected:
    void SetUp() override
    {
        image_test::SetUp();
        ASSERT_EQ(ppm_device_register(), 1);
        ASSERT_EQ(scitex_device_register(), 1);
        fs::create_directories(machine.host("C:\\out"));
        pri_clear_params();
    }
    // Runs one whole page through a device: open, write, destroy, then read the file back by its
    // host path. It gives an empty string when the device does not open, so a caller's size or
    // content check fails as well.
    std::string page(const char *device, i32 w, i32 h, const std::vector<u32> &px, const char *name)
    {
        device_record *d = open_device(device, w, h, name);
        // EXPECT and a plain return are used because the fatal ASSERT macros only compile in
        // functions returning void.
        EXPECT_NE(d, nullptr) << err_code();
        if (!d)
            return "";
        // A failed write is recorded but does not leave the function, so the device is still
        // destroyed below.
        EXPECT_EQ(write_page(d, px), 1) << err_code();
        d->ops->destroy(d);
        return image_test_read_file(machine.host(name));
    }
    // A colour table of 2 nodes a side from 3 inputs (named space) to `outs` outputs.
    std::string table(const char *input, int outs)
    {
        std::string t = "input-dimensions 3\noutput-dimensions " + std::to_string(outs) +
                        "\nnodes-per-side 2\ninput-space " + input + "\noutput-space x\nendheader\ncc-table\n";
        for (int i = 0; i < 8; i++) {
            for (int o = 0; o < outs; o++) {
                t += o ? ":" : "";
                // The shift binds tighter than the mask, so output o takes bit o % 3 of the node
                // number, as 0 or 255. Node 1 with four outputs gives "255:0:0:255": the fourth
                // output repeats the first. Node 0 is all 0 and node 7 all 255, which makes black
                // and white easy to predict.
                t += std::to_string((i >> (o % 3) & 1) * 255);
            }
            t += "\n";
        }
        return t;
    }
};

// Repeatable noise: the same seed gives the same pixels in every run. The top byte is forced to
// 255, so each pixel is opaque and only the three colour bytes vary.
std::vector<u32> pixels(i32 w, i32 h, u32 seed)
{
    std::mt19937 rng(seed);
    // The cast comes before the multiplication, so the count is computed in size_t and not in 32
    // bits.
    std::vector<u32> px((size_t)w * h);
    for (auto &p : px)
        p = rng() | 0xFF000000u;
    return px;
}

TEST_F(ppm_devices, ppm_pages_read_back_through_netpbm_and_imagemagick)
{
    std::vector<u32> px = pixels(3, 2, 1);
    std::string f = page("ppm", 3, 2, px, "C:\\out\\p.ppm");
    std::string want;
    // A pixel holds red in its low byte, then green, then blue; the file has them in that order
    // and drops the top byte. 0xFF0000FF would become the bytes 255, 0, 0.
    for (u32 p : px)
        want += std::string{(char)(p & 255), (char)(p >> 8 & 255), (char)(p >> 16 & 255)};
    EXPECT_EQ(f, "P6\n#RGB\n3 2\n255\n" + want);
    // The smallest page, and one with an odd width: 97 pixels make rows of 291 bytes, not a
    // multiple of 4, so padding at the end of a row would shift the samples and show up.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{97, 31}}) {
        pri_clear_params();
        std::vector<u32> q = pixels(w, h, (u32)w);
        std::string name = "C:\\out\\p" + std::to_string(w) + ".ppm";
        page("ppm", w, h, q, name.c_str());
        std::string host = machine.host(name.c_str());
        int status;
        std::string netpbm = image_test_ppm(image_test_run("ppmtoppm < '" + host + "'", &status));
        EXPECT_EQ(status, 0);
        std::vector<u8> magick = image_test_reference({host});
        // The sizes are asserted before the loop indexes both buffers. The netpbm samples are
        // three bytes a pixel, the ImageMagick reference four, of which the fourth is not
        // compared.
        ASSERT_EQ(netpbm.size(), (size_t)w * h * 3);
        ASSERT_EQ(magick.size(), (size_t)w * h * 4);
        for (size_t i = 0; i < q.size(); i++)
            for (int c = 0; c < 3; c++) {
                EXPECT_EQ((u8)netpbm[3 * i + c], q[i] >> (8 * c) & 255) << i;
                EXPECT_EQ(magick[4 * i + c], q[i] >> (8 * c) & 255) << i;
            }
    }
}

TEST_F(ppm_devices, ppm_colour_maps)
{
    machine.write("C:\\maps\\four.csc", table("RGB", 4));
    machine.write("C:\\maps\\two.csc", table("RGB", 2));
    machine.write("C:\\maps\\lab.csc", table("Lab", 3));
    // The file name itself contains a line feed, for the header check further down.
    machine.write("C:\\maps\\bad\nname.csc", table("RGB", 3));
    // Four printer channels: "P7", the map's name, and four samples a pixel.
    pri_set_param("printer_color_map", "C:\\maps\\four.csc", 0);
    std::string f = page("ppm", 2, 1, {0xFFFFFFFFu, 0xFF000000u}, "C:\\out\\p.ppm");
    std::string head = "P7\n#C:\\maps\\four.csc\n2 1\n255\n";
    ASSERT_EQ(f.size(), head.size() + 8);
    EXPECT_EQ(f.substr(0, head.size()), head);
    // The length is given because the expected bytes include zeros, at which a plain C string
    // would end. White maps to node 7 and black to node 0 of the table, so the four samples are
    // all 255 and then all 0.
    EXPECT_EQ(f.substr(head.size()), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
    // A map name cannot add lines to the header.
    pri_clear_params();
    pri_set_param("printer_color_map", "C:\\maps\\bad\nname.csc", 0);
    f = page("ppm", 1, 1, {0}, "C:\\out\\q.ppm");
    EXPECT_EQ(f.substr(0, 32), "P6\n#C:\\maps\\badname.csc\n1 1\n255\n");
    // The output colour map makes the device's colour space; it must take Lab.
    pri_clear_params();
    pri_set_param("output_color_map", "C:\\maps\\lab.csc", 0);
    device_record *d = open_device("ppm", 1, 1, "C:\\out\\r.ppm");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->render_space, 0);
    EXPECT_NE(d->render_converter, nullptr);
    d->ops->destroy(d);
    // Each map fails for one reason: none.csc was never written, four.csc takes RGB where Lab is
    // needed, and two.csc has only two output channels.
    struct {
        const char *parameter, *name;
        int error;
    } bad[] = {
        {"output_color_map", "C:\\maps\\none.csc", PPM_ERR_OUTPUT_MAP},
        {"output_color_map", "C:\\maps\\four.csc", PPM_ERR_OUTPUT_MAP_INPUT},
        {"printer_color_map", "C:\\maps\\none.csc", PPM_ERR_PRINTER_MAP},
        {"printer_color_map", "C:\\maps\\two.csc", PPM_ERR_PRINTER_CHANNELS},
    };
    for (auto &b : bad) {
        pri_clear_params();
        pri_set_param(b.parameter, b.name, 0);
        EXPECT_EQ(open_device("ppm", 1, 1, "C:\\out\\s.ppm"), nullptr) << b.name;
        EXPECT_EQ(err_code(), b.error) << b.name;
        // Clearing the error keeps a code left by one case from satisfying the check of the next.
        err_clear();
    }
    // A file that cannot be made fails the page with the file layer's reason.
    pri_clear_params();
    // Opening succeeds even though the directory is missing; the failure only appears when the
    // page begins.
    d = open_device("ppm", 1, 1, "C:\\nowhere\\p.ppm");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ops->begin_page(d, 1, "1"), 0);
    EXPECT_NE(err_code(), 0);
    err_clear();
    d->ops->destroy(d);
}

TEST_F(ppm_devices, scitex_header_separations_and_chunks)
{
    // 3 pixels wide: each separation 4 bytes, rows of 16, 1280 rows a chunk.  White is no ink
    // (255 once inverted); black is full black ink and no colour inks; red is magenta and yellow.
    std::vector<u32> px = {0xFFFFFFFFu, 0xFF000000u, 0xFF0000FFu};
    std::string f = page("scitex", 3, 1, px, "C:\\out\\page7.sct");
    ASSERT_EQ(f.size(), 2048u + 16);
    // The header's name field is the file name in capitals without its dot, padded with spaces to
    // 80 characters.
    EXPECT_EQ(f.substr(0, 80), "PAGE7SCT" + std::string(72, ' '));
    // The number after "CT" is the chunk size in bytes: 1280 rows of 16 bytes are 20480.
    EXPECT_EQ(f.substr(80, 14), "CT+00000020480");
    EXPECT_EQ(f.substr(94, 1025 - 94), std::string(1025 - 94, '\0'));
    // Four separations, then a two-byte mask, high byte first, with the four lowest bits set. The
    // explicit length keeps the zero byte in the comparison.
    EXPECT_EQ(f.substr(1025, 3), std::string("\4\0\x0f", 3));
    EXPECT_EQ(f.substr(1028, 14), "+.10000000E+01");   // 1 pixel at 1 pixel per mm
    EXPECT_EQ(f.substr(1042, 14), "+.30000000E+01");
    // Rows come before columns, as the height comes before the width in the two fields above.
    EXPECT_EQ(f.substr(1056, 24), "+00000000001+00000000003");
    EXPECT_EQ(f[1080], '\0');
    // The image starts at byte 2048. A row holds its separations one after another, 4 bytes apart
    // here, the fourth byte being padding that is not checked.
    std::string seps = f.substr(2048);
    EXPECT_EQ(seps.substr(0, 3), std::string("\xff\xff\xff", 3));    // cyan
    EXPECT_EQ(seps.substr(4, 3), std::string("\xff\xff\0", 3));      // magenta
    EXPECT_EQ(seps.substr(8, 3), std::string("\xff\xff\0", 3));      // yellow
    EXPECT_EQ(seps.substr(12, 3), std::string("\xff\0\xff", 3));     // black
    // Pages of several chunks read back through ImageMagick as CMYK: the separations' inks.
    pri_clear_params();
    std::vector<u32> big = pixels(1500, 30, 3);
    f = page("scitex", 1500, 30, big, "C:\\out\\big.sct");
    // 1500 is already even, so there is no padding: four separations of 1500 bytes make rows of
    // 6000.
    ASSERT_EQ(f.size(), 2048u + 30 * 6000);
    int status;
    std::string cmyk = image_test_run("convert '" + machine.host("C:\\out\\big.sct") + "' -depth 8 cmyk:-", &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(cmyk.size(), 1500u * 30 * 4);
    // ImageMagick gives interleaved ink amounts, while the file stores them inverted and
    // separation by separation, hence 255 minus the byte at k * 1500 + x. Every seventh column is
    // enough of a sample. This compares the file with its reading, not with the input pixels.
    for (size_t y = 0; y < 30; y++)
        for (size_t x = 0; x < 1500; x += 7)
            for (size_t k = 0; k < 4; k++)
                ASSERT_EQ((u8)cmyk[(y * 1500 + x) * 4 + k], 255 - (u8)f[2048 + y * 6000 + k * 1500 + x]) << y << " " << x;
    // Parameters.
    struct {
        const char *parameter, *text;
        // "CT" is refused although "ct" is accepted below: the value is matched by case.
        int error;
    } bad[] = {{"organization", "CT", SCITEX_ERR_ORGANIZATION}, {"output_color_tag", "nonsense", SCITEX_ERR_COLOUR_TAG}};
    for (auto &b : bad) {
        pri_clear_params();
        pri_set_param(b.parameter, b.text, 0);
        EXPECT_EQ(open_device("scitex", 1, 1, "C:\\out\\x.sct"), nullptr);
        EXPECT_EQ(err_code(), b.error);
        err_clear();
    }
    pri_clear_params();
    pri_set_param("organization", "ct", 0);
    pri_set_param("output_color_tag", "RGB", 0);
    // A null text marks a numeric parameter. 0.5 is exact in binary, so the float in the record
    // can be compared for equality.
    pri_set_param("dot_gain", nullptr, 0.5);
    device_record *d = open_device("scitex", 1, 1, "C:\\out\\x.sct");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->render_space, 5);
    EXPECT_EQ(d->dot_gain, 0.5f);
    EXPECT_EQ(d->render_colour_mode, 1);
    EXPECT_EQ(d->ops->device_query(d), 1);
    d->ops->destroy(d);
}

TEST_F(ppm_devices, short_writes_and_failing_allocations)
{
    std::vector<u32> px = pixels(700, 40, 9);
    for (const char *device : {"ppm", "scitex"}) {
        pri_clear_params();
        device_record *d = open_device(device, 700, 40, "C:\\out\\w.img");
        ASSERT_NE(d, nullptr);
        // The budgets stop the output at different depths: before the first byte, inside either
        // header, past both headers (the Scitex one is 2048 bytes), and well into the image. The
        // same device is used throughout, so a failed page must leave it fit to begin another.
        for (u32 budget : {0u, 10u, 3000u, 30000u}) {
            limit_writes(budget);
            EXPECT_EQ(write_page(d, px), 0) << device << " " << budget;
            EXPECT_NE(err_code(), 0) << device << " " << budget;
            err_clear();
        }
        // The limit is lifted before the allocation runs, so that only failing allocations can
        // spoil them.
        limit_writes(0xFFFFFFFFu);
        d->ops->destroy(d);
        // The lambda succeeds only if the device opened and the page was written. It destroys the
        // device on both outcomes, so a page that failed halfway does not leave a record behind.
        EXPECT_TRUE(each_allocation_failing(300, [&] {
            device_record *dev = open_device(device, 700, 40, "C:\\out\\w.img");
            int ok = dev && write_page(dev, px);
            if (dev)
                dev->ops->destroy(dev);
            return ok;
        })) << device;
    }
}

}  // namespace
