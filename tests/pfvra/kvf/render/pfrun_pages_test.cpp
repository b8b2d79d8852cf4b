// Script pages through the command-line tool into image files: a "ppm" job whose first page
// composites two translucent page fills (compared with cairo's compositing of the same colours)
// and whose second combines three fills with a ternary raster operation (compared with its
// truth table).
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/pf_library.h"

namespace fs = std::filesystem;

namespace {

// The samples of a binary PPM ("P6", a comment line, size, 255) as width x height x 3 bytes.
std::string ppm_samples(const fs::path &p, int *w, int *h)
{
    std::ifstream f(p, std::ios::binary);
    std::string magic, line;
    f >> magic;
    f.get();
    while (f.peek() == '#')
        std::getline(f, line);
    int maxval = 0;
    f >> *w >> *h >> maxval;
    f.get();
    std::stringstream s;
    s << f.rdbuf();
    return magic == "P6" && maxval == 255 ? s.str() : std::string();
}

// Runs a job of one "ppm" device at 1 pixel per millimetre with an RGB render space (or the
// job's default one), then the given document text, with the command-line tool in a scratch
// folder of its own (name).
fs::path run_ppm_job(const char *name, const std::string &document, bool rgb = true)
{
    const pf_temp_machine &machine = pf_library_test::machine();
    fs::path scratch = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    std::ofstream(scratch / "job.pf") << "#[device ppm\n"
                                         "set_dev_param(\"resolution_x\", 1); set_dev_param(\"resolution_y\", 1);\n"
                                      << (rgb ? "set_render_color_space(\"RGB\");\n" : "") << "#]device\n"
                                      << document;
    std::string cmd = "cd '" + scratch.string() + "' && PLENFOLD_MACHINE='" + machine.dir() +
                      "' ASAN_OPTIONS=detect_leaks=0 '" PF_BINARY_DIR "/tools/pfrun' -q job.pf";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return scratch;
}

}  // namespace

TEST(kvf_pfrun_pages, composites_and_ternary_operations_reach_image_files)
{
    fs::path scratch = run_ppm_job("kvf-pfrun",
                                   "#[document 0 0 20 10\n"
                                   "static fill(r, g, b, o) {\n"
                                   "  auto m; m = copy([array 0,0,0,0,0, 0,0,0,0,0, 0,0,0,0,0, 0,0,0,0,0]);\n"
                                   "  m[4] = r / 255.0; m[9] = g / 255.0; m[14] = b / 255.0; m[19] = o;\n"
                                   "  return cmap(page_fill(), m, 1);\n"
                                   "}\n"
                                   "#[page\n"
                                   "page := co(fill(204, 51, 0, 0.75), \"over\", fill(0, 102, 255, 0.5));\n"
                                   "#]page\n"
                                   "#[page\n"
                                   "page := composite_ternary(\"PSDPSanaxx\", fill(0xCC, 0x33, 0x0F, 1), "
                                   "fill(0xF0, 0x0F, 0x3C, 1), fill(0xAA, 0x55, 0x66, 1));\n"
                                   "#]page\n"
                                   "#]document\n");
    ASSERT_FALSE(HasFailure());

    // Cairo composites the same two colours over white paper.
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, 0, 102 / 255.0, 1, 0.5);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, 204 / 255.0, 51 / 255.0, 0, 0.75);
    cairo_paint(cr);
    cairo_surface_flush(s);
    uint32_t px;
    memcpy(&px, cairo_image_surface_get_data(s), 4);
    cairo_destroy(cr);
    cairo_surface_destroy(s);

    // The operation's truth table on the pattern, source and destination bytes of each channel.
    const int op = 0x16;  // PSDPSanaxx
    auto table = [](unsigned p, unsigned src, unsigned d) {
        unsigned v = 0;
        for (int bit = 0; bit < 8; bit++)
            v |= (unsigned)((op >> (((p >> bit) & 1) << 2 | ((src >> bit) & 1) << 1 | ((d >> bit) & 1))) & 1) << bit;
        return v;
    };
    const unsigned want[2][3] = {{(px >> 16) & 255, (px >> 8) & 255, px & 255},
                                 {table(0xF0, 0xCC, 0xAA), table(0x0F, 0x33, 0x55), table(0x3C, 0x0F, 0x66)}};
    for (int page = 0; page < 2; page++) {
        int w = 0, h = 0;
        std::string samples = ppm_samples(scratch / ("pf" + std::to_string(page + 1) + ".ppm"), &w, &h);
        ASSERT_EQ(w, 20);
        ASSERT_EQ(h, 10);
        ASSERT_EQ(samples.size(), 600u);
        for (size_t i = 0; i < samples.size(); i++)
            ASSERT_LE(std::abs((int)(unsigned char)samples[i] - (int)want[page][i % 3]), 2)
                << "page " << page + 1 << " sample " << i;
    }
    fs::remove_all(scratch);
}

// A tile drawn by the script and used as the paint of the whole page: a 4 x 2 millimetre tile
// whose left half is red and right half transparent, its origin at x 1.2 (rounded to the pixel
// column 1), repeats across the page over white paper.  A second tile left open ends with the
// page, which still reaches its device.
TEST(kvf_pfrun_pages, a_tile_drawn_by_the_script_repeats_across_the_page)
{
    fs::path scratch = run_ppm_job("kvf-pfrun-tile",
                                   "#[document 0 0 20 10\n"
                                   "#[page\n"
                                   "new_tile(4, 2);\n"
                                   "gc(0.8, 0.2, 0); rect(0, 0, 2, 2);\n"
                                   "auto t = render_tile(draw(p()));\n"
                                   "if (typeof(t) != \"tile\") fail(\"tile\");\n"
                                   "gc(t, 1.2, 0); rect(0, 0, 20, 10);\n"
                                   "page := draw(p());\n"
                                   "new_tile(3, 3); gc(0, 0, 1);\n"
                                   "#]page\n"
                                   "#]document\n");
    ASSERT_FALSE(HasFailure());
    int w = 0, h = 0;
    std::string samples = ppm_samples(scratch / "pf1.ppm", &w, &h);
    ASSERT_EQ(w, 20);
    ASSERT_EQ(h, 10);
    ASSERT_EQ(samples.size(), 600u);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            bool red = (x - 1 + 4) % 4 < 2;
            const unsigned want[3] = {red ? 204u : 255u, red ? 51u : 255u, red ? 0u : 255u};
            for (int k = 0; k < 3; k++)
                ASSERT_LE(std::abs((int)(unsigned char)samples[(size_t)(y * w + x) * 3 + k] - (int)want[k]), 1)
                    << "pixel " << x << ", " << y << " sample " << k;
        }
    fs::remove_all(scratch);
}

// Pages taller than a file device's band reach their files whole and in order: two pages of 75
// rows (two bands of 32 and a last of 11), each row a rectangle of its own colour, the second
// page's colours another pattern than the first's.
TEST(kvf_pfrun_pages, pages_of_several_bands_reach_their_files_row_for_row)
{
    const int W = 6, H = 75;
    auto colour = [](int page, int y, int k) {
        return (unsigned)((k == 0 ? 3 * y + 20 * page : k == 1 ? 255 - 3 * y : (7 * y + 90 * page) % 256) & 255);
    };
    std::string doc = "#[document 0 0 " + std::to_string(W) + " " + std::to_string(H) + "\n";
    for (int page = 0; page < 2; page++) {
        doc += "#[page\n";
        for (int y = 0; y < H; y++) {
            char line[160];
            snprintf(line, sizeof line, "gc(%u / 255.0, %u / 255.0, %u / 255.0); rect(0, %d, %d, 1); page := d(p());\n",
                     colour(page, y, 0), colour(page, y, 1), colour(page, y, 2), H - 1 - y, W);
            doc += line;
        }
        doc += "#]page\n";
    }
    fs::path scratch = run_ppm_job("kvf-pfrun-bands", doc + "#]document\n");
    ASSERT_FALSE(HasFailure());
    for (int page = 0; page < 2; page++) {
        int w = 0, h = 0;
        std::string samples = ppm_samples(scratch / ("pf" + std::to_string(page + 1) + ".ppm"), &w, &h);
        ASSERT_EQ(w, W);
        ASSERT_EQ(h, H);
        ASSERT_EQ(samples.size(), (size_t)W * H * 3);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int k = 0; k < 3; k++)
                    ASSERT_EQ((unsigned)(unsigned char)samples[(size_t)(y * W + x) * 3 + k], colour(page, y, k))
                        << "page " << page + 1 << " row " << y << " pixel " << x << " sample " << k;
    }
    fs::remove_all(scratch);
}

// The operation that keeps the destination composites it over the black page fill in a script
// (at the job's default render space): black where the destination leaves the page bare, the
// destination's own colours where it covers it.
TEST(kvf_pfrun_pages, the_destination_operation_lies_over_black)
{
    fs::path scratch = run_ppm_job("kvf-pfrun-d",
                                   "#[document 0 0 20 10\n"
                                   "static d() { gc(0, 0.4, 1); rect(5, 2, 10, 5); return draw(p()); }\n"
                                   "#[page\npage := d();\n#]page\n"
                                   "#[page\npage := composite_ternary(0xAA, page, page, d());\n#]page\n"
                                   "#]document\n",
                                   false);
    ASSERT_FALSE(HasFailure());
    int w = 0, h = 0;
    std::string plain = ppm_samples(scratch / "pf1.ppm", &w, &h), ternary = ppm_samples(scratch / "pf2.ppm", &w, &h);
    ASSERT_EQ(plain.size(), 600u);
    ASSERT_EQ(ternary.size(), 600u);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            bool inside = x >= 5 && x < 15 && y >= 3 && y < 8;
            for (int k = 0; k < 3; k++) {
                size_t i = (size_t)(y * w + x) * 3 + k;
                int want = inside ? (unsigned char)plain[i] : 0;
                ASSERT_LE(std::abs((int)(unsigned char)ternary[i] - want), 1) << "pixel " << x << ", " << y;
            }
        }
    fs::remove_all(scratch);
}
