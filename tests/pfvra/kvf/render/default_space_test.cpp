// Pages as a job renders them by default: composed in the render colour space every job starts
// with, "Lab", whose page buffer holds 8-bit Lab codes, and converted into the device's "RGB" as
// they leave, with the board open, through the command-line tool into "ppm" and "tiff" files.
// Their colours are checked against lcms2 working the same spaces (the "RGB" primaries and 2.2
// gamma, the "Lab" white point): a colour, a composite or a whole page must come out within 2
// levels of its round trip through the 8-bit Lab codes on either side of its exact Lab value.
// Raster operations and "over" of opaque operands give exactly what they define.
#include <lcms2.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/pri/pri.h"
#include "tests/support/pf_library.h"

namespace fs = std::filesystem;

namespace {

using rgb = std::array<int, 3>;

struct page {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
    rgb at(int x, int y) const
    {
        const unsigned char *p = &px[((size_t)y * w + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

bool read_ppm(const fs::path &p, page *pg)
{
    std::ifstream f(p, std::ios::binary);
    std::string magic, line;
    f >> magic;
    f.get();
    while (f.peek() == '#') std::getline(f, line);
    int maxval = 0;
    f >> pg->w >> pg->h >> maxval;
    f.get();
    pg->px.resize((size_t)pg->w * pg->h * 3);
    f.read((char *)pg->px.data(), (std::streamsize)pg->px.size());
    return magic == "P6" && maxval == 255 && f.gcount() == (std::streamsize)pg->px.size();
}

bool read_tiff(const fs::path &p, page *pg)
{
    TIFF *t = TIFFOpen(p.c_str(), "r");
    if (!t) return false;
    uint32_t w = 0, h = 0;
    uint16_t spp = 0, bits = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    bool ok = spp >= 3 && bits == 8;
    pg->w = (int)w, pg->h = (int)h;
    pg->px.resize((size_t)w * h * 3);
    std::vector<unsigned char> row(TIFFScanlineSize(t));
    for (uint32_t y = 0; ok && y < h; y++) {
        ok = TIFFReadScanline(t, row.data(), y, 0) >= 0;
        for (uint32_t x = 0; ok && x < w; x++)
            for (int c = 0; c < 3; c++) pg->px[((size_t)y * w + x) * 3 + c] = row[(size_t)x * spp + c];
    }
    TIFFClose(t);
    return ok;
}

// Runs a job of one device ("ppm" or "tiff") at one pixel per millimetre without antialiasing,
// in the render space named (null: the default), through the command-line tool in a scratch
// folder of its own; the pages it wrote.
std::vector<page> run_job(const char *device, const char *space, const std::string &document)
{
    static int jobs;
    const pf_temp_machine &machine = pf_library_test::machine();
    fs::path scratch = fs::temp_directory_path() / ("kvf-default-space-" + std::to_string(getpid()) + "-" + std::to_string(jobs++));
    fs::create_directories(scratch);
    std::string head = std::string("#[device ") + device +
                       "\nset_dev_param(\"resolution_x\", 1); set_dev_param(\"resolution_y\", 1);\n"
                       "set_dev_param(\"antialias\", 0);\n";
    if (space) head += std::string("set_render_color_space(\"") + space + "\");\n";
    std::ofstream(scratch / "job.pf") << head << "#]device\n" << document;
    std::string cmd = "cd '" + scratch.string() + "' && PLENFOLD_MACHINE='" + machine.dir() +
                      "' ASAN_OPTIONS=detect_leaks=0 '" PF_BINARY_DIR "/tools/pfrun' -q job.pf";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << device << " " << (space ? space : "default");
    std::vector<page> pages;
    for (int n = 1;; n++) {
        page pg;
        fs::path file = scratch / ("pf" + std::to_string(n) + (std::string(device) == "ppm" ? ".ppm" : ".tiff"));
        if (!fs::exists(file)) break;
        bool ok = std::string(device) == "ppm" ? read_ppm(file, &pg) : read_tiff(file, &pg);
        EXPECT_TRUE(ok) << file;
        pages.push_back(pg);
    }
    fs::remove_all(scratch);
    return pages;
}

// The library's "RGB" and "Lab" worked by lcms2: its tone curve of gamma 2.2 (the gamma stored
// in single precision), the primaries' matrix and lcms2's Lab formulas over the white point.
class lab_oracle {
public:
    lab_oracle()
    {
        gamma = cmsBuildGamma(nullptr, 2.200000047683716);
        inverse = cmsReverseToneCurve(gamma);
        invert(k, ki);
    }
    ~lab_oracle()
    {
        cmsFreeToneCurve(gamma);
        cmsFreeToneCurve(inverse);
    }
    cmsCIELab lab_of(const rgb &c) const
    {
        double lin[3];
        for (int i = 0; i < 3; i++) lin[i] = cmsEvalToneCurveFloat(gamma, (float)(c[i] / 255.0));
        cmsCIEXYZ xyz = {k[0] * lin[0] + k[1] * lin[1] + k[2] * lin[2], k[3] * lin[0] + k[4] * lin[1] + k[5] * lin[2],
                         k[6] * lin[0] + k[7] * lin[1] + k[8] * lin[2]};
        cmsCIELab lab;
        cmsXYZ2Lab(&white, &lab, &xyz);
        return lab;
    }
    rgb rgb_of(const cmsCIELab &lab) const
    {
        cmsCIEXYZ xyz;
        cmsLab2XYZ(&white, &xyz, &lab);
        double v[3] = {xyz.X, xyz.Y, xyz.Z};
        rgb out;
        for (int i = 0; i < 3; i++) {
            double lin = ki[3 * i] * v[0] + ki[3 * i + 1] * v[1] + ki[3 * i + 2] * v[2];
            double e = lin <= 0 ? 0 : lin >= 1 ? 1 : cmsEvalToneCurveFloat(inverse, (float)lin);
            out[i] = (int)std::lround(e * 255);
        }
        return out;
    }
    // Whether got lies within `levels` of the round trip of c through one of the 8-bit Lab codes
    // (L over 0..100, a and b over -128..127) on either side of c's exact Lab value.
    bool near_round_trip(const rgb &got, const rgb &c, int levels, rgb *nearest = nullptr) const
    {
        cmsCIELab lab = lab_of(c);
        double code[3] = {lab.L / 100 * 255, lab.a + 128, lab.b + 128};
        int best = 1 << 30;
        for (int corner = 0; corner < 8; corner++) {
            double q[3];
            for (int i = 0; i < 3; i++) q[i] = std::min(255.0, std::max(0.0, (corner >> i & 1) ? std::ceil(code[i]) : std::floor(code[i])));
            rgb r = rgb_of(cmsCIELab{q[0] / 255 * 100, q[1] - 128, q[2] - 128});
            int d = 0;
            for (int i = 0; i < 3; i++) d = std::max(d, std::abs(r[i] - got[i]));
            if (d < best) {
                best = d;
                if (nearest) *nearest = r;
            }
        }
        return best <= levels;
    }

private:
    static void invert(const double *m, double *r)
    {
        double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
        r[0] = (m[4] * m[8] - m[5] * m[7]) / det, r[1] = (m[2] * m[7] - m[1] * m[8]) / det, r[2] = (m[1] * m[5] - m[2] * m[4]) / det;
        r[3] = (m[5] * m[6] - m[3] * m[8]) / det, r[4] = (m[0] * m[8] - m[2] * m[6]) / det, r[5] = (m[2] * m[3] - m[0] * m[5]) / det;
        r[6] = (m[3] * m[7] - m[4] * m[6]) / det, r[7] = (m[1] * m[6] - m[0] * m[7]) / det, r[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    }
    cmsToneCurve *gamma, *inverse;
    cmsCIEXYZ white = {0.9504, 1.0, 1.0889};
    const double k[9] = {0.3935, 0.3653, 0.19159999, 0.2124, 0.70109999, 0.086499996, 0.0187, 0.1119, 0.95819998};
    double ki[9];
};

// The job's one page rendered in the default space and in "RGB", of the same size.
void both_spaces(const std::string &doc, page *lab, page *plain)
{
    std::vector<page> a = run_job("ppm", nullptr, doc), b = run_job("ppm", "RGB", doc);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(a[0].w, b[0].w);
    ASSERT_EQ(a[0].h, b[0].h);
    *lab = a[0];
    *plain = b[0];
}

std::string str(const rgb &c)
{
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// A page fill of one opaque colour (bytes).
const char *const FILL =
    "static fill(r, g, b) {\n"
    "  auto m; m = copy([array 0,0,0,0,0, 0,0,0,0,0, 0,0,0,0,0, 0,0,0,0,0]);\n"
    "  m[4] = r / 255.0; m[9] = g / 255.0; m[14] = b / 255.0; m[19] = 1;\n"
    "  return cmap(page_fill(), m, 1);\n"
    "}\n";

// A rectangle of one colour (bytes) drawn over the page.
std::string rect(const rgb &c, int x, int y, int w, int h)
{
    char b[200];
    snprintf(b, sizeof b, "gc(%.17g, %.17g, %.17g); rect(%d, %d, %d, %d); page := d(p());\n", c[0] / 255.0, c[1] / 255.0,
             c[2] / 255.0, x, y, w, h);
    return b;
}

}  // namespace

// The colours of the flat-colour checks: those that first showed the fault, the dark greys, the
// saturated corners and edges of the cube and colours across it.
std::vector<rgb> flat_colours()
{
    std::vector<rgb> colours = {{26, 76, 230}, {230, 51, 26}, {255, 0, 0}, {0, 0, 255}, {26, 230, 51}, {10, 10, 10}};
    for (int v : {1, 2, 3, 5, 13, 15, 20, 40, 128, 170, 250}) colours.push_back({v, v, v});
    for (const rgb &c : std::vector<rgb>{{0, 255, 0}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {0, 0, 8},
                                         {8, 0, 0}, {255, 128, 0}, {0, 64, 255}, {0, 34, 17}, {128, 0, 255}})
        colours.push_back(c);
    for (int r = 0; r < 256; r += 85)
        for (int g = 0; g < 256; g += 85)
            for (int b = 0; b < 256; b += 85) colours.push_back({r, g, b});
    return colours;
}

// Flat colours: the colours that first showed the fault, the dark greys, the saturated corners
// and edges of the cube and colours across it, one 2 x 2 square each, in both files; in "RGB" they
// come out exactly.
TEST(kvf_default_space, flat_colours_keep_their_colours)
{
    std::vector<rgb> colours = flat_colours();
    const int n = (int)colours.size();
    std::string doc = "#[document 0 0 " + std::to_string(2 * n) + " 2\n#[page\n";
    for (int i = 0; i < n; i++) doc += rect(colours[i], 2 * i, 0, 2, 2);
    doc += "#]page\n#]document\n";
    lab_oracle oracle;
    for (const char *device : {"ppm", "tiff"})
        for (const char *space : {(const char *)nullptr, "RGB"}) {
            std::vector<page> pages = run_job(device, space, doc);
            ASSERT_EQ(pages.size(), 1u);
            ASSERT_EQ(pages[0].w, 2 * n);
            for (int i = 0; i < n; i++) {
                rgb got = pages[0].at(2 * i + 1, 1), near{};
                if (space)
                    EXPECT_EQ(got, colours[i]) << device << " " << str(colours[i]);
                else
                    EXPECT_TRUE(oracle.near_round_trip(got, colours[i], 2, &near))
                        << device << " " << str(colours[i]) << " gives " << str(got) << ", round trip " << str(near);
            }
        }
}

// Opaque greys "over" a black page, in one row and again in a row beside a red band: every one
// gives the grey itself, the same pixels as the grey drawn over the white page, which in "Lab" is
// the grey's round trip and in "RGB" the grey.
TEST(kvf_default_space, opaque_greys_over_black_give_the_grey)
{
    std::string doc = std::string("#[document 0 0 256 4\n") + FILL + "#[page\npage = fill(0, 0, 0);\nauto v;\n" +
                      "for (v = 0; v < 256; v++) {\n"
                      "  gc(v / 255.0, v / 255.0, v / 255.0); rect(v, 3, 1, 1); page = co(d(p()), \"over\", page);\n"
                      "  rect(v, 1, 1, 1); page = co(d(p()), \"over\", page);\n"
                      "}\n"
                      "gc(1, 0, 0); rect(0, 0, 256, 1); page = co(d(p()), \"over\", page);\n"
                      "#]page\n#[page\nauto v;\n"
                      "for (v = 0; v < 256; v++) { gc(v / 255.0, v / 255.0, v / 255.0); rect(v, 0, 1, 1); page := d(p()); }\n"
                      "#]page\n#]document\n";
    lab_oracle oracle;
    for (const char *space : {(const char *)nullptr, "RGB"}) {
        std::vector<page> pages = run_job("ppm", space, doc);
        ASSERT_EQ(pages.size(), 2u);
        int changed = 0;
        for (int v = 0; v < 256; v++) {
            rgb alone = pages[0].at(v, 0), beside = pages[0].at(v, 2), flat = pages[1].at(v, 3);
            EXPECT_EQ(alone, flat) << v;
            EXPECT_EQ(beside, flat) << v;
            if (space) {
                EXPECT_EQ(alone, (rgb{v, v, v}));
                EXPECT_EQ(pages[0].at(v, 3), (rgb{255, 0, 0}));
            } else {
                EXPECT_TRUE(oracle.near_round_trip(alone, {v, v, v}, 2)) << v << " gives " << str(alone);
                EXPECT_TRUE(oracle.near_round_trip(pages[0].at(v, 3), {255, 0, 0}, 2)) << str(pages[0].at(v, 3));
            }
            changed += alone != rgb{v, v, v};
        }
        if (!space) RecordProperty("greys_changed_in_lab", changed);
    }
}

// Raster operations act on the operands' own colour values: the sixteen binary ones between two
// colours make the page exactly in either space; the ternary ones with P, S and D the greys 0xF0,
// 0xCC and 0xAA give their own code as the grey in "RGB", and in "Lab" that grey, or its round
// trip where the operation's program composites its result "over" D in the render space.
TEST(kvf_default_space, raster_operations_give_the_bitwise_function)
{
    static const char *const r2[16] = {"r2_black",      "r2_notmergepen", "r2_masknotpen",  "r2_notcopypen",
                                       "r2_maskpennot", "r2_not",         "r2_xorpen",      "r2_notmaskpen",
                                       "r2_maskpen",    "r2_notxorpen",   "r2_nop",         "r2_mergenotpen",
                                       "r2_copypen",    "r2_mergepennot", "r2_mergepen",    "r2_white"};
    const rgb pens[2] = {{0x33, 0xCC, 0x0F}, {0, 0, 0}}, dests[2] = {{0xAA, 0x55, 0xF0}, {0x0F, 0x0F, 0x0F}};
    std::string doc = std::string("#[document 0 0 1 1\n") + FILL;
    for (int pair = 0; pair < 2; pair++)
        for (const char *op : r2)
            doc += "#[page\npage = co(fill(" + str(pens[pair]) + "), \"" + op + "\", fill(" + str(dests[pair]) + "));\n#]page\n";
    for (int code = 0; code < 256; code++)
        doc += "#[page\npage = composite_ternary(" + std::to_string(code) +
               ", fill(0xCC, 0xCC, 0xCC), fill(0xF0, 0xF0, 0xF0), fill(0xAA, 0xAA, 0xAA));\n#]page\n";
    doc += "#]document\n";
    auto r2_of = [](int k, int p, int d) {
        int v = 0;
        for (int bit = 0; bit < 8; bit++) v |= ((k >> ((p >> bit & 1) << 1 | (d >> bit & 1))) & 1) << bit;
        return v;
    };
    lab_oracle oracle;
    for (const char *space : {(const char *)nullptr, "RGB"}) {
        std::vector<page> pages = run_job("ppm", space, doc);
        ASSERT_EQ(pages.size(), 32u + 256u);
        for (int pair = 0; pair < 2; pair++)
            for (int k = 0; k < 16; k++) {
                rgb want;
                for (int c = 0; c < 3; c++) want[c] = r2_of(k, pens[pair][c], dests[pair][c]);
                EXPECT_EQ(pages[16 * pair + k].at(0, 0), want) << r2[k] << " " << str(pens[pair]) << " " << str(dests[pair]);
            }
        int round_trips = 0;
        for (int code = 0; code < 256; code++) {
            rgb got = pages[32 + code].at(0, 0);
            if (got == rgb{code, code, code}) continue;
            EXPECT_TRUE(!space && oracle.near_round_trip(got, {code, code, code}, 1))
                << "ternary 0x" << std::hex << code << std::dec << " gives " << str(got);
            round_trips++;
        }
        if (!space) RecordProperty("ternary_round_trips", round_trips);
    }
}

// Where a composite leaves the page transparent, the file shows what an "RGB" page shows there:
// a transparent pixel converted as if it were a colour gave the image of Lab code 0 (0, 66, 192).
TEST(kvf_default_space, transparent_pixels_stay_transparent)
{
    std::string doc = "#[document 0 0 10 4\n#[page\n"
                      "gc(0.2, 0.6, 0.3); rect(2, 1, 5, 2); page = co(page, \"out\", d(p()));\n"
                      "#]page\n#]document\n";
    page lab, plain;
    ASSERT_NO_FATAL_FAILURE(both_spaces(doc, &lab, &plain));
    EXPECT_EQ(lab.px, plain.px);
    EXPECT_EQ(lab.at(4, 2), plain.at(4, 2));
    EXPECT_EQ(lab.at(0, 0), (rgb{255, 255, 255}));
}

// A whole page of opaque shapes, composites, a stroke and an image, rendered in "RGB" and in the
// default space: every pixel of the default page lies within 2 levels of lcms2's round trip of
// the "RGB" page's pixel through the Lab codes on either side.
TEST(kvf_default_space, pages_match_lcms2_converting_the_rgb_page)
{
    const int pw = 16, ph = 12;
    std::vector<unsigned char> pic;
    for (int y = 0; y < ph; y++)
        for (int x = 0; x < pw; x++) {
            pic.push_back((unsigned char)(x * 255 / (pw - 1)));
            pic.push_back((unsigned char)(y * 255 / (ph - 1)));
            pic.push_back((unsigned char)((x * 7 + y * 29) % 256));
        }
    std::string hex;
    char t[4];
    for (size_t i = 0; i < pic.size(); i++) {
        snprintf(t, sizeof t, "%02x", pic[i]);
        hex += t;
        if (i % 16 == 15) hex += "\n";
    }
    std::string doc = std::string("#[document 0 0 60 40\n") + FILL + "#[page\npage = fill(250, 245, 230);\n" +
                      rect({0, 0, 128}, 2, 2, 20, 12) + rect({200, 30, 40}, 12, 8, 20, 12) + rect({10, 10, 10}, 40, 2, 6, 30) +
                      "gc(0.1, 0.7, 0.2); m(30, 30); c(40, 40, 50, 20, 58, 32); l(50, 38); ce(); page := d(p());\n"
                      "gc(0.9, 0.8, 0.1); gc_stroke_width(2); gc_draw_style(\"stroked\"); m(3, 36); l(36, 24); page := d(p());\n"
                      "gc_draw_style(\"nonzero_winding\");\n"
                      "auto img = load_image(" + std::to_string(pw) + ", " + std::to_string(ph) +
                      ", 1, 1, \"none\", 3, 8, \"\", \"RGB\", read_data, read_data_init());\n#hex " +
                      std::to_string(pic.size()) + "\n" + hex + "\n#end_data\n" +
                      "gc_image_transform_style(\"box\", 1, 1, 0); translate(4, 20); page := img;\n"
                      "#]page\n#]document\n";
    page lab, plain;
    ASSERT_NO_FATAL_FAILURE(both_spaces(doc, &lab, &plain));
    lab_oracle oracle;
    int bad = 0, worst = 0;
    for (int y = 0; y < lab.h; y++)
        for (int x = 0; x < lab.w; x++) {
            rgb got = lab.at(x, y), want = plain.at(x, y), near{};
            if (oracle.near_round_trip(got, want, 2, &near)) continue;
            int d = 0;
            for (int c = 0; c < 3; c++) d = std::max(d, std::abs(got[c] - near[c]));
            worst = std::max(worst, d);
            if (bad++ < 5) ADD_FAILURE() << "(" << x << ", " << y << "): " << str(want) << " gives " << str(got) << ", round trip " << str(near);
        }
    EXPECT_EQ(bad, 0) << "worst " << worst;
}

// The same colours through the exported interface into a memory image, whose bands the device
// takes as host copies, in "Lab" with the board open.
class kvf_default_space_memory : public pf_library_test {};

TEST_F(kvf_default_space_memory, memory_images_keep_their_colours)
{
    std::vector<rgb> colours = flat_colours();
    const int n = (int)colours.size(), w = 2 * n, h = 2;
    std::vector<unsigned char> px((size_t)w * h * 3, 0x5A);
    memory_image_desc d = {w, h, 1, 1, 3, 8, w * 3, 0, "RGB", px.data()};
    ASSERT_EQ(PF_set_render_color_space("Lab"), 1);
    PF_set_dev_param("antialias", nullptr, 0);
    ASSERT_EQ(PF_device("memory_image", &d, 0, 0, w, h), 1) << PF_error();
    PF_gc_color_flat(1, 1, 1);
    gob *page = PF_page_fill();
    for (int i = 0; i < n; i++) {
        PF_gc_color_flat(colours[i][0] / 255.0, colours[i][1] / 255.0, colours[i][2] / 255.0);
        PF_rect(2 * i, 0, 2, 2);
        page = PF_over(PF_draw(PF_path()), page);
    }
    ASSERT_EQ(PF_render(page), 1) << PF_error();
    EXPECT_EQ(PF_close_device(), 1);
    lab_oracle oracle;
    for (int i = 0; i < n; i++) {
        const unsigned char *p = &px[((size_t)1 * w + 2 * i + 1) * 3];
        rgb got = {p[0], p[1], p[2]}, near{};
        EXPECT_TRUE(oracle.near_round_trip(got, colours[i], 2, &near))
            << str(colours[i]) << " gives " << str(got) << ", round trip " << str(near);
    }
    PF_set_render_color_space("RGB");
}
