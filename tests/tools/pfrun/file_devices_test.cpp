// Every file device written by a real job, as the command-line tool and the port monitor run
// one: a board open, the job's default render space, each device's own antialiasing.  The page
// holds white paper, black, three greys and three colours in boxes; each device's file is read
// back by a tool of its format's own (ImageMagick, libtiff's and libpng's checkers, Ghostscript,
// python3's olefile), and every box is compared with the "ppm" device's rendering of the same
// page.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/image_test.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

// Boxes of 8 x 8 mm, placed by their lower left corner on a page of 40 x 20 mm; the paper box
// is left bare.
struct box {
    const char *name;
    double x, y;
    double rgb[3];
    bool neutral;
};
const box BOXES[] = {
    {"black", 1, 11, {0, 0, 0}, true},        {"grey", 11, 11, {0.5, 0.5, 0.5}, true},
    {"dark", 21, 11, {0.2, 0.2, 0.2}, true},  {"light", 31, 11, {0.85, 0.85, 0.85}, true},
    {"red", 1, 1, {0.8, 0.1, 0.1}, false},    {"green", 11, 1, {0.1, 0.7, 0.2}, false},
    {"blue", 21, 1, {0.15, 0.2, 0.8}, false}, {"paper", 31, 1, {1, 1, 1}, true},
};
constexpr int RES = 2, W = 40 * RES, H = 20 * RES;

std::string document(void)
{
    std::ostringstream s;
    s << "#[document 0 0 40 20\n"
         "static box(x, y, r, g, b) { gc(r, g, b); rect(x, y, 8, 8); return draw(p()); }\n"
         "#[page\n";
    for (const box &b : BOXES)
        if (std::string(b.name) != "paper")
            s << "page := box(" << b.x << ", " << b.y << ", " << b.rgb[0] << ", " << b.rgb[1] << ", " << b.rgb[2] << ");\n";
    s << "#]page\n#]document\n";
    return s.str();
}

// An image read back: width, height and `channels` bytes a pixel, and where the page lies in it
// (pixels per millimetre, the page's top left corner).
struct image {
    int w = 0, h = 0, channels = 3;
    std::string px;
    double scale = RES;
    double x0 = 0, y0 = 0;
};

// A binary PPM (P6, maxval 255, comment lines allowed in its header) as an image.
image from_ppm(const std::string &ppm)
{
    image im;
    std::istringstream s(ppm);
    std::string field[4];
    for (std::string &f : field) {
        while (s >> std::ws && s.peek() == '#')
            s.ignore(1 << 20, '\n');
        s >> f;
    }
    s.get();
    if (field[0] != "P6" || field[3] != "255")
        return image{};
    im.w = std::atoi(field[1].c_str());
    im.h = std::atoi(field[2].c_str());
    im.px = ppm.substr((size_t)s.tellg());
    if (im.px.size() != (size_t)im.w * im.h * 3)
        return image{};
    return im;
}

image through_magick(const std::string &file, const std::string &options = "")
{
    int status = 0;
    std::string out = image_test_run("convert '" + file + "' " + options + " -depth 8 ppm:- 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << "ImageMagick reading " << file;
    return from_ppm(out);
}

// Each way back from a file to pixels of the page.
image read_magick(const fs::path &file, const fs::path &) { return through_magick(file.string()); }

image read_tiff(const fs::path &file, const fs::path &scratch)
{
    int status = 0;
    image_test_run("tiffinfo -D '" + file.string() + "' >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << "tiffinfo";
    std::string rgba = (scratch / "rgba.tif").string();
    image_test_run("tiff2rgba '" + file.string() + "' '" + rgba + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << "tiff2rgba";
    return through_magick(rgba, "-alpha off");
}

image read_png(const fs::path &file, const fs::path &)
{
    int status = 0;
    std::string out = image_test_run("pngcheck -q '" + file.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return through_magick(file.string());
}

// Ghostscript renders the EPS at the page's own resolution, cropped to its bounding box.
image read_eps(const fs::path &file, const fs::path &)
{
    int status = 0;
    std::string out = image_test_run("gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=ppmraw -r" +
                                         std::to_string(RES * 25.4) + " -sOutputFile=- '" + file.string() + "' 2>/dev/null",
                                     &status);
    EXPECT_EQ(status, 0) << "Ghostscript";
    return from_ppm(out);
}

// olefile takes the full-resolution level's tiles out of the FlashPix file (fpx_tiles.py), which
// ImageMagick decodes, and the tiles are laid side by side and cut to the page.
image read_fpx(const fs::path &file, const fs::path &scratch)
{
    int status = 0;
    std::string grid = image_test_run(image_test_python() + " '" + pf_source_path("tests/tools/pfrun/fpx_tiles.py") +
                                          "' '" + file.string() + "' '" + scratch.string() + "'",
                                      &status);
    EXPECT_EQ(status, 0) << "olefile";
    int full_w = 0, full_h = 0, w = 0, h = 0, across = 0, down = 0;
    std::istringstream(grid) >> full_w >> full_h >> w >> h >> across >> down;
    std::string cmd = "convert";
    for (int r = 0; r < down; r++) {
        cmd += " \\(";
        for (int c = 0; c < across; c++)
            cmd += " '" + (scratch / ("tile-" + std::to_string(r) + "-" + std::to_string(c) + ".jpg")).string() + "'";
        cmd += " +append \\)";
    }
    cmd += " -append -crop " + std::to_string(W) + "x" + std::to_string(H) + "+0+0 +repage -depth 8 ppm:-";
    return from_ppm(image_test_run(cmd + " 2>/dev/null", &status));
}

// ImageMagick reads the four separations (the name says the format: its header could pass for
// another one's).
image read_sct(const fs::path &file, const fs::path &)
{
    int status = 0;
    image im;
    im.px = image_test_run("convert 'sct:" + file.string() + "' -depth 8 cmyk:- 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << "ImageMagick reading " << file;
    if (im.px.size() != (size_t)W * H * 4)
        return image{};
    im.w = W, im.h = H, im.channels = 4;
    return im;
}

// The PhotoCD file's Base image (768 x 512) as ImageMagick reads it: the 16Base frame at
// 20.48 pixels per millimetre, a quarter of that in Base, with the page in its middle.
image read_pcd(const fs::path &file, const fs::path &)
{
    image im = through_magick(file.string());
    im.scale = 20.48 / 4;
    im.x0 = (im.w - 40 * im.scale) / 2;
    im.y0 = (im.h - 20 * im.scale) / 2;
    return im;
}

// A box's mean samples over its inside (3 pixels in from each edge).
struct mean {
    double c[4] = {0, 0, 0, 0};
};

mean box_mean(const image &im, const box &b)
{
    mean m;
    int x0 = (int)(im.x0 + b.x * im.scale) + 3, y0 = (int)(im.y0 + (20 - b.y - 8) * im.scale) + 3;
    int side = (int)(8 * im.scale) - 6, n = 0;
    for (int y = y0; y < y0 + side; y++)
        for (int x = x0; x < x0 + side; x++, n++)
            for (int k = 0; k < im.channels; k++)
                m.c[k] += (unsigned char)im.px[((size_t)y * im.w + x) * im.channels + k];
    for (double &v : m.c)
        v /= n;
    return m;
}

// What a file's samples should be, from the "ppm" device's RGB (gamma 2.2 over its linear RGB)
// of the same box; `white` is the file's own paper.
typedef mean (*expectation)(const mean &ppm, const mean &white);

mean same(const mean &ppm, const mean &) { return ppm; }

// The Scitex device's own separations: linear RGB to CMYK by interpolation in the cube whose
// corners hold black, the primaries and the secondaries as full inks.
mean cmyk_of(const mean &ppm, const mean &)
{
    static const double corner[8][4] = {{0, 0, 0, 1}, {1, 1, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 0},
                                        {0, 1, 1, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}};
    double t[3];
    for (int k = 0; k < 3; k++)
        t[k] = std::pow(ppm.c[k] / 255, 2.2);
    mean m;
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 8; i++)
            m.c[k] += 255 * (i & 4 ? t[0] : 1 - t[0]) * (i & 2 ? t[1] : 1 - t[1]) * (i & 1 ? t[2] : 1 - t[2]) *
                      corner[i][k];
    return m;
}

// PhotoYCC's RGB: the BT.709 transfer curve, its white at the file's paper.
mean photo_ycc_of(const mean &ppm, const mean &white)
{
    mean m;
    for (int k = 0; k < 3; k++) {
        double linear = std::pow(ppm.c[k] / 255, 2.2);
        double v = linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099;
        m.c[k] = v * white.c[k];
    }
    return m;
}

struct device_row {
    const char *device, *file;  // file: null for a device that writes none
    image (*read)(const fs::path &file, const fs::path &scratch);
    expectation expect;
    double neutral_tolerance, colour_tolerance;  // largest difference of a box's mean
};

// JPEG coding moves a flat box's mean by a little.  FlashPix pages are sRGB and PhotoCD pages
// PhotoYCC, where the "ppm" device's RGB has primaries of its own (and a gamma of 2.2 against
// sRGB's curve): their greys agree within a few levels, their colours only within a few tens,
// which still tells a right colour from a wrong one (a swapped or unconverted channel is off by
// a hundred and more).
const device_row ROWS[] = {
    {"tiff", "pf1.tiff", read_tiff, same, 1, 1},
    {"bmp", "pf1.bmp", read_magick, same, 1, 1},
    {"png", "pf1.png", read_png, same, 1, 1},
    {"jfif", "pf1.jpg", read_magick, same, 3, 4},
    {"eps", "pf1.eps", read_eps, same, 1, 1},
    {"scitex", "pf1.sct", read_sct, cmyk_of, 3, 5},
    {"flashpix", "pf1.fpx", read_fpx, same, 6, 30},
    {".fpx-format", "pf1.fpx", read_fpx, same, 6, 30},
    {"pcd", "pf1.pcd", read_pcd, photo_ycc_of, 4, 40},
    {"null", nullptr, nullptr, nullptr, 0, 0},
};

void PrintTo(const device_row &r, std::ostream *os) { *os << r.device; }

class file_devices : public ::testing::TestWithParam<device_row> {
protected:
    void SetUp() override
    {
        scratch = fs::temp_directory_path() / ("pfrun-devices-" + std::to_string(getpid()) + "-" +
                                               std::to_string((uintptr_t)this));
        fs::create_directories(scratch);
    }
    void TearDown() override { fs::remove_all(scratch); }
    // Runs the page on the device through the command-line tool in a folder of its own; the
    // folder.
    fs::path run(const char *device)
    {
        fs::path dir = scratch / device;
        fs::create_directories(dir);
        std::ofstream(dir / "job.pf") << "#!Plenfold\n#[device " << device << "\n"
                                      << "set_dev_param(\"resolution_x\", " << RES << "); set_dev_param(\"resolution_y\", "
                                      << RES << ");\n#]device\n"
                                      << document();
        std::string cmd = "cd '" + dir.string() + "' && PLENFOLD_MACHINE='" + machine.dir() +
                          "' ASAN_OPTIONS=detect_leaks=0 '" PF_BINARY_DIR "/tools/pfrun' -q job.pf 2>&1";
        int status = 0;
        std::string out = image_test_run(cmd, &status);
        EXPECT_EQ(status, 0) << device << ": " << out;
        return dir;
    }
    pf_temp_machine machine;
    fs::path scratch;
};

TEST_P(file_devices, each_file_reads_back_to_the_pixels_of_the_ppm_page)
{
    const device_row &row = GetParam();
    image want = from_ppm(image_test_read_file((run("ppm") / "pf1.ppm").string()));
    ASSERT_EQ(want.w, W);
    ASSERT_EQ(want.h, H);
    fs::path dir = run(row.device);
    if (!row.file) {
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1) << "only the job";
        return;
    }
    ASSERT_TRUE(fs::exists(dir / row.file)) << row.file;
    image got = row.read(dir / row.file, dir);
    ASSERT_GT(got.w, 0) << "unreadable";
    ASSERT_GE(got.w, got.x0 + 40 * got.scale);
    ASSERT_GE(got.h, got.y0 + 20 * got.scale);
    mean white = box_mean(got, BOXES[sizeof BOXES / sizeof BOXES[0] - 1]);
    for (const box &b : BOXES) {
        mean g = box_mean(got, b), e = row.expect(box_mean(want, b), white);
        double tolerance = b.neutral ? row.neutral_tolerance : row.colour_tolerance;
        for (int k = 0; k < got.channels; k++)
            EXPECT_NEAR(g.c[k], e.c[k], tolerance) << b.name << " channel " << k;
    }
}
INSTANTIATE_TEST_SUITE_P(devices, file_devices, ::testing::ValuesIn(ROWS),
                         [](const testing::TestParamInfo<device_row> &i) {
                             std::string n = i.param.device;
                             for (char &c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

}  // namespace

// TIFF pages coded for fax, as a job asks for them: one sample of 1 bit, white as 0, which
// libtiff's tiffinfo describes so and ImageMagick reads back as black boxes on white paper.
// A photometric with more samples, more bits or alpha cannot be fax coded: the job fails at
// the device's open with the reason.
class fax_tiff : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("pfrun-fax-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string run(const std::string &params, int *status)
    {
        std::ofstream(dir / "job.pf") << "#!Plenfold\n#[device tiff\nset_dev_param(\"resolution_x\", " << RES
                                      << "); set_dev_param(\"resolution_y\", " << RES << ");\n"
                                      << params << "#]device\n" << document();
        return image_test_run("cd '" + dir.string() + "' && PLENFOLD_MACHINE='" + machine.dir() +
                                  "' ASAN_OPTIONS=detect_leaks=0 '" PF_BINARY_DIR "/tools/pfrun' -q job.pf 2>&1",
                              status);
    }
    pf_temp_machine machine;
    fs::path dir;
};

TEST_F(fax_tiff, pages_are_one_bilevel_sample_that_standard_tools_read)
{
    // The job's own bits per sample, and the default that fax coding gives.
    const struct {
        const char *coding, *bits;
    } jobs[] = {{"fax3", "set_dev_param(\"bits_per_sample\", 1);\n"}, {"fax4", ""}};
    for (const auto &job : jobs) {
        const char *coding = job.coding, *bits = job.bits;
        SCOPED_TRACE(coding);
        fs::remove(dir / "pf1.tiff");
        int status = 0;
        std::string out = run("set_dev_param(\"compression\", \"" + std::string(coding) + "\");\n" + bits, &status);
        ASSERT_EQ(status, 0) << out;
        std::string file = (dir / "pf1.tiff").string();
        std::string info = image_test_run("tiffinfo '" + file + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << info;
        EXPECT_NE(info.find("Samples/Pixel: 1"), std::string::npos) << info;
        EXPECT_NE(info.find("Bits/Sample: 1"), std::string::npos) << info;
        EXPECT_NE(info.find("min-is-white"), std::string::npos) << info;
        EXPECT_NE(info.find(coding == std::string("fax3") ? "CCITT Group 3" : "CCITT Group 4"), std::string::npos)
            << info;
        image got = through_magick(file);
        ASSERT_EQ(got.w, W);
        ASSERT_EQ(got.h, H);
        EXPECT_LT(box_mean(got, BOXES[0]).c[0], 1) << "black";
        EXPECT_GT(box_mean(got, BOXES[sizeof BOXES / sizeof BOXES[0] - 1]).c[0], 254) << "paper";
    }
    for (const char *params : {"set_dev_param(\"photometric\", \"rgb\");\n", "set_dev_param(\"bits_per_sample\", 8);\n",
                               "set_dev_param(\"output_alpha\", \"associated\");\n"}) {
        fs::remove(dir / "pf1.tiff");
        int status = 0;
        std::string out = run(std::string("set_dev_param(\"compression\", \"fax4\");\n") + params, &status);
        EXPECT_NE(status, 0) << params;
        EXPECT_NE(out.find("fax coding writes one sample of 1 bit"), std::string::npos) << params << out;
        EXPECT_FALSE(fs::exists(dir / "pf1.tiff")) << params;
    }
}
