// Script pages drawing images into a memory image: an image delivered as inline data, a PNG file
// and a TIFF file, each placed, enlarged and turned by the page's matrix, against cairo's drawing
// of the same pixels under the same matrix (nearest sampling); and the filters against a direct
// computation.
#include <cairo.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/images/raster.h"
#include "tests/pfvra/kvf/render/render_fixture.h"







namespace {

constexpr int PW = 6, PH = 4;

// The test picture: RGB bytes, row 0 on top.
std::vector<unsigned char> picture()
{
    std::vector<unsigned char> p((size_t)PW * PH * 3);
    for (int i = 0; i < PW * PH; i++) {
        p[3 * i] = (unsigned char)(37 * i + 11);
        p[3 * i + 1] = (unsigned char)(255 - 23 * i);
        p[3 * i + 2] = (unsigned char)((i * 71) ^ 0x5A);
    }
    return p;
}

// The picture as a cairo surface.
cairo_surface_t *picture_surface(const std::vector<unsigned char> &pic)
{
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, PW, PH);
    unsigned char *d = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < PH; y++)
        for (int x = 0; x < PW; x++) {
            const unsigned char *p = &pic[3 * (y * PW + x)];
            *(uint32_t *)(d + y * stride + 4 * x) = 0xFF000000u | p[0] << 16 | p[1] << 8 | p[2];
        }
    cairo_surface_mark_dirty(s);
    return s;
}

// cairo's drawing of the picture (one pixel per millimetre, row 0 on top) under a matrix from
// millimetres (y up) to device pixels; a rendered object leaves zeros where it draws nothing.
// A pattern of the picture surface placed as the page places it: picture pixel (px, py) sits at
// millimetre (px, PH - py), under m; nearest sampling.
cairo_pattern_t *placed(cairo_surface_t *src, const double m[6], cairo_matrix_t *dev)
{
    *dev = {m[0], m[1], -m[2], -m[3], m[2] * PH + m[4], m[3] * PH + m[5]};
    cairo_matrix_t inv = *dev;
    cairo_matrix_invert(&inv);
    cairo_pattern_t *pat = cairo_pattern_create_for_surface(src);
    cairo_pattern_set_matrix(pat, &inv);
    cairo_pattern_set_filter(pat, CAIRO_FILTER_NEAREST);
    return pat;
}

// An RGB24 surface's pixels as RGB bytes.
std::vector<unsigned char> surface_rgb(cairo_surface_t *s, int w, int h)
{
    cairo_surface_flush(s);
    std::vector<unsigned char> rgb((size_t)w * h * 3);
    const unsigned char *o = cairo_image_surface_get_data(s);
    int os = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t q = *(const uint32_t *)(o + y * os + 4 * x);
            for (int k = 0; k < 3; k++)
                rgb[3 * (y * w + x) + k] = (unsigned char)(q >> (16 - 8 * k));
        }
    return rgb;
}

std::vector<unsigned char> cairo_page(const std::vector<unsigned char> &pic, const double m[6], int w, int h)
{
    cairo_surface_t *src = picture_surface(pic);
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_matrix_t dev;
    cairo_pattern_t *pat = placed(src, m, &dev);
    cairo_set_source(cr, pat);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_save(cr);
    cairo_transform(cr, &dev);
    cairo_new_path(cr);
    cairo_rectangle(cr, 0, 0, PW, PH);
    cairo_restore(cr);
    cairo_fill(cr);
    std::vector<unsigned char> rgb = surface_rgb(s, w, h);
    cairo_pattern_destroy(pat);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    cairo_surface_destroy(src);
    return rgb;
}

std::string hex(const std::vector<unsigned char> &b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
        if (i % 16 == 15)
            s += "\n";
    }
    return s + "\n";
}

// The page matrix that maps an image of k pixels per millimetre as m maps one of 1.
std::string matrix_text(const double m[6], double k)
{
    char t[300];
    snprintf(t, sizeof t, "set_matrix([struct a = %.17g, b = %.17g, c = %.17g, d = %.17g, tx = %g, ty = %g]);",
             m[0] * k, m[1] * k, m[2] * k, m[3] * k, m[4], m[5]);
    return t;
}

class image_pixels : public render_script_test {
protected:
    // Values that differ by more than 2 between the page and cairo's (placement and sampling must
    // agree to the pixel).
    int differing(const std::vector<unsigned char> &want)
    {
        int n = 0;
        for (size_t i = 0; i < want.size(); i++)
            n += std::abs((int)pixels[i] - (int)want[i]) > 2;
        return n;
    }
    void write_png(const std::string &path, const std::vector<unsigned char> &pic)
    {
        cairo_surface_t *s = picture_surface(pic);
        ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(s);
    }
    void write_tiff(const std::string &path, const std::vector<unsigned char> &pic)
    {
        TIFF *t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, PW);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, PH);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, PH);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 10.0f);  // one pixel per millimetre
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 10.0f);
        for (int y = 0; y < PH; y++)
            TIFFWriteScanline(t, (void *)&pic[3 * y * PW], y, 0);
        TIFFClose(t);
    }
};

const double PLACEMENTS[][6] = {
    {4, 0, 0, 4, 10, 20},     // enlarged four times
    {3, 0, 0, -3, 50, 80},    // enlarged and upside down
    {0, 5, -5, 0, 60, 10},    // a quarter turn, five times
    {1, 0, 0, 1, 3, 3},       // unit scale
};

TEST_F(image_pixels, inline_png_and_tiff_images_match_cairo)
{
    std::vector<unsigned char> pic = picture();
    write_png((dir / "pic.png").string(), pic);
    write_tiff((dir / "pic.tif").string(), pic);
    // The PNG file says nothing of its resolution, so it reads at 72 pixels per inch.
    const double per_mm[] = {1, 2.834645669291339, 1};
    const std::string sources[] = {
        "auto img = load_image(6, 4, 1, 1, \"none\", 3, 8, \"\", \"RGB\", read_data, read_data_init());\n#hex " +
            std::to_string(pic.size()) + "\n" + hex(pic) + "#end_data\n",
        "auto img = image(\"" + (dir / "pic.png").string() + "\");\n",
        "auto img = image(\"" + (dir / "pic.tif").string() + "\");\n",
    };
    for (int i = 0; i < 3; i++)
        for (const auto &m : PLACEMENTS) {
            const std::string &src = sources[i];
            // Whole source pixels, one sample each: what cairo's nearest sampling draws.
            outcome r = unstructured(src + matrix_text(m, per_mm[i]) +
                                     " gc_image_transform_style(\"box\", 1, 1, 0); render(img);");
            ASSERT_TRUE(r.ok) << r.message << "\n" << src;
            std::vector<unsigned char> want = cairo_page(pic, m, W, H);
            EXPECT_EQ(differing(want), 0) << src.substr(0, 60) << " matrix " << m[0] << " " << m[1] << " " << m[4];
        }
}

}  // namespace

namespace {

// convolve with a regular 3 x 3 table at one device pixel per millimetre: inside the picture every
// pixel is the table's weighted sum (normalised to 1) of its neighbourhood, computed here directly.
// The table runs from -radius to +radius in x along its rows and in y down its rows, so its first
// row weighs the neighbour below (smaller y), which is the picture's next row.
TEST_F(image_pixels, convolve_matches_a_direct_computation)
{
    const int w = 12, h = 10;
    std::vector<unsigned char> pic((size_t)w * h * 3);
    for (size_t i = 0; i < pic.size(); i++)
        pic[i] = (unsigned char)((i * 97 + i / 3 * 13) % 256);
    const double k[9] = {1, 2, 3, 0, 4, 1, 2, 0, 1};
    // All channels, then the first alone (channel 0 of the set is the picture's red).
    const char *sets[] = {"", ", [set 0]"};
    for (int only_red = 0; only_red < 2; only_red++) {
        std::string script =
            "auto img = load_image(12, 10, 1, 1, \"none\", 3, 8, \"\", \"RGB\", read_data, read_data_init());\n"
            "#hex " + std::to_string(pic.size()) + "\n" + hex(pic) + "#end_data\n"
            "set_matrix([struct a = 1, d = -1, tx = 10, ty = 40]);\n"
            "render(convolve(img, [array 1, 2, 3, 0, 4, 1, 2, 0, 1], 1" + sets[only_red] + "));";
        outcome r = unstructured(script);
        ASSERT_TRUE(r.ok) << r.message;
        // Picture pixel (x, y), row 0 on top, lands on device pixel (10 + x, 30 + y).
        int off = 0, worst = 0;
        for (int y = 1; y < h - 1; y++)
            for (int x = 1; x < w - 1; x++)
                for (int c = 0; c < 3; c++) {
                    double sum = 0;
                    for (int j = 0; j < 3; j++)
                        for (int i = 0; i < 3; i++)
                            sum += k[(2 - j) * 3 + i] * pic[3 * ((y + j - 1) * w + (x + i - 1)) + c];
                    int want = only_red && c > 0 ? pic[3 * (y * w + x) + c] : (int)std::lround(sum / 14);
                    int got = pixels[3 * ((size_t)(30 + y) * W + 10 + x) + c];
                    worst = std::max(worst, std::abs(got - want));
                    off += std::abs(got - want) > 1;
                }
        EXPECT_EQ(off, 0) << "largest difference " << worst << (only_red ? " (red alone)" : "");
    }
}

// Four inks with opacity in "CMYK_image_setter": each colour ink joins black (ink = 1 - (1 - x)
// (1 - k)) and the image is held and drawn as "CMY" with its opacity.
TEST_F(image_pixels, image_setter_inks)
{
    const int w = 6, h = 4;
    std::vector<unsigned char> pic, want;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char ink[5] = {(unsigned char)(40 * x), (unsigned char)(250 - 60 * y), (unsigned char)(7 * x * y),
                                    (unsigned char)(y == 3 ? 255 : 25 * x), 255};
            pic.insert(pic.end(), ink, ink + 5);
            for (int c = 0; c < 3; c++)
                want.push_back((unsigned char)std::lround(255 * (1 - ink[c] / 255.0) * (1 - ink[3] / 255.0)));
        }
    outcome r = unstructured(
        "auto img = load_image(6, 4, 1, 1, \"nonpremultiplied\", 4, 8, \"\", \"CMYK_image_setter\", read_data,"
        " read_data_init());\n#hex " + std::to_string(pic.size()) + "\n" + hex(pic) + "#end_data\n"
        "auto d = image_info(img);\n"
        "if (d.color_space_tag != \"CMY\" || d.num_channels != 4 || d.alpha != \"Unassociated\") fail(d.color_space_tag);\n"
        "set_matrix([struct a = 1, d = -1, tx = 10, ty = 40]);\nrender(img);");
    ASSERT_TRUE(r.ok) << r.message;
    int worst = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                worst = std::max(worst, std::abs(pixels[3 * ((size_t)(36 + y) * W + 10 + x) + c] - want[3 * (y * w + x) + c]));
    EXPECT_LE(worst, 1);
}

// image_info of the TIFF file (ten pixels per centimetre) and of a turned image's description.
TEST_F(image_pixels, image_info_of_files)
{
    std::vector<unsigned char> pic = picture();
    std::string tif = (dir / "pic.tif").string();
    write_tiff(tif, pic);
    outcome r = unstructured("auto d = image_info(\"" + tif + "\");\n"
                             "if (d.width_pixels != 6 || d.height_pixels != 4 || d.num_channels != 3) fail(\"size\");\n"
                             "if (abs(d.width_mm - 6) > 1e-4 || abs(d.height_mm - 4) > 1e-4) fail(\"mm\");\n"
                             "if (abs(d.pixels_per_mm_x - 1) > 1e-4 || d.alpha != \"None\" || d.fully_opaque != 1) fail(\"res\");\n"
                             "if (d.bits_per_pixel != 24 || d.color_space_tag != \"RGB\") fail(d.color_space_tag);\n"
                             "d = image_info(image(\"" + tif + "\"));\n"
                             "if (d.width_pixels != 6) fail(\"opened\");");
    EXPECT_TRUE(r.ok) << r.message;
}

}  // namespace

namespace {

// An image above the memory budget is held in JPEG-coded strips: its pixels come back close to
// what was delivered (smooth content, the device's quality).
TEST_F(image_pixels, images_above_the_budget_come_back_from_coded_strips)
{
    const int w = 24, h = 20;
    std::vector<unsigned char> pic((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = &pic[3 * (y * w + x)];
            p[0] = (unsigned char)(40 + 8 * x), p[1] = (unsigned char)(30 + 9 * y), p[2] = 128;
        }
    raster_image_set_budget(64);
    outcome r = unstructured(
        "auto img = load_image(24, 20, 1, 1, \"none\", 3, 8, \"\", \"RGB\", read_data, read_data_init());\n"
        "#hex " + std::to_string(pic.size()) + "\n" + hex(pic) + "#end_data\n"
        "set_matrix([struct a = 1, d = -1, tx = 10, ty = 40]); render(img);");
    raster_image_set_budget(RASTER_DEFAULT_BUDGET);
    ASSERT_TRUE(r.ok) << r.message;
    // Picture pixel (x, y), row 0 on top, lands on device pixel (10 + x, 20 + y).
    double total = 0;
    int worst = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                int d = std::abs((int)pixels[3 * ((size_t)(20 + y) * W + 10 + x) + c] - (int)pic[3 * (y * w + x) + c]);
                total += d, worst = std::max(worst, d);
            }
    EXPECT_LT(total / (w * h * 3), 3.0);
    EXPECT_LT(worst, 24);
}

}  // namespace

namespace {

// An image of coverage alone (no colour channels) paints the current colour through its
// coverage, here over an opaque black ground: cairo masks the same colour with the same values
// (nearest sampling) for the oracle.
TEST_F(image_pixels, coverage_images_paint_the_current_colour_as_cairo_masks_it)
{
    std::vector<unsigned char> cov((size_t)PW * PH);
    for (int i = 0; i < PW * PH; i++)
        cov[i] = (unsigned char)(i * 53 % 256);
    cov[0] = 0, cov[1] = 255;
    cairo_surface_t *mask = cairo_image_surface_create(CAIRO_FORMAT_A8, PW, PH);
    unsigned char *md = cairo_image_surface_get_data(mask);
    for (int y = 0; y < PH; y++)
        memcpy(md + y * cairo_image_surface_get_stride(mask), &cov[(size_t)y * PW], PW);
    cairo_surface_mark_dirty(mask);
    for (const auto &m : PLACEMENTS) {
        outcome r = unstructured(
            "auto img = load_image(6, 4, 1, 1, \"nonpremultiplied\", 0, 8, \"\", \"RGB\", read_data, "
            "read_data_init());\n#hex " + std::to_string(cov.size()) + "\n" + hex(cov) + "#end_data\n" +
            matrix_text(m, 1) + " gc_image_transform_style(\"box\", 1, 1, 0); gc(0, 0, 0); auto bg = page_fill();"
            " gc(1, 0.6, 0.2); render(d(img) over bg);");
        EXPECT_TRUE(r.ok) << r.message;
        if (!r.ok)
            continue;
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
        cairo_t *cr = cairo_create(s);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        cairo_matrix_t dev;
        cairo_pattern_t *pat = placed(mask, m, &dev);
        cairo_set_source_rgb(cr, 1, 0.6, 0.2);
        cairo_mask(cr, pat);
        std::vector<unsigned char> want = surface_rgb(s, W, H);
        cairo_pattern_destroy(pat);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        EXPECT_EQ(differing(want), 0) << "matrix " << m[0] << " " << m[1] << " " << m[4];
    }
    cairo_surface_destroy(mask);
}

}  // namespace

namespace {

// PackBits coding of one row: a run of the first byte when it repeats, then literals of at most
// 128 bytes.
std::vector<unsigned char> packbits(const unsigned char *row, size_t n)
{
    std::vector<unsigned char> out;
    size_t at = 0;
    while (at + 2 < n && row[at + 1] == row[at] && row[at + 2] == row[at]) {
        size_t k = at;
        while (k < n && k - at < 128 && row[k] == row[at])
            k++;
        out.push_back((unsigned char)(257 - (k - at)));
        out.push_back(row[at]);
        at = k;
    }
    while (at < n) {
        size_t k = std::min(n - at, (size_t)128);
        out.push_back((unsigned char)(k - 1));
        out.insert(out.end(), row + at, row + at + k);
        at += k;
    }
    return out;
}

// Rows kept coded ("rh", "rdh", "rdf") in an image above the budget come back exactly as the
// same picture delivered plain into an image held whole: the blocks are not JPEG-coded (the
// same image delivered as "rd" is, and differs).  A run past its row is a numbered error.
TEST_F(image_pixels, rows_kept_coded_give_the_pixels_of_the_decoded_rows)
{
    const int w = 24, h = 20;   // strips of 8, 8 and 4 rows
    std::vector<unsigned char> pic((size_t)w * h * 3);
    for (size_t i = 0; i < pic.size(); i++)
        pic[i] = (unsigned char)(i * 7919 % 251);
    for (int x = 0; x < 12; x++)   // a repeating stretch at the start of row 0
        pic[x] = 9;
    std::string coded, differenced;
    size_t row_10 = 0;   // where row 10 (in the second block) starts in coded
    for (int y = 0; y < h; y++) {
        if (y == 10)
            row_10 = coded.size();
        const unsigned char *row = &pic[(size_t)y * w * 3];
        std::vector<unsigned char> d(row, row + w * 3);
        for (int i = w * 3 - 1; i >= 3; i--)
            d[i] = (unsigned char)(d[i] - d[i - 3]);
        std::vector<unsigned char> a = packbits(row, (size_t)w * 3), b = packbits(d.data(), d.size());
        coded.append(a.begin(), a.end());
        differenced.append(b.begin(), b.end());
    }
    auto draw = [&](const std::string &encoding, const std::string &bytes) {
        std::vector<unsigned char> v(bytes.begin(), bytes.end());
        return unstructured("auto img = load_image(24, 20, 1, 1, \"none\", 3, 8, \"" + encoding +
                            "\", \"RGB\", read_data, read_data_init());\n#hex " + std::to_string(v.size()) + "\n" +
                            hex(v) + "#end_data\nset_matrix([struct a = 1, d = -1, tx = 10, ty = 40]); render(img);");
    };
    outcome r = draw("", std::string(pic.begin(), pic.end()));
    ASSERT_TRUE(r.ok) << r.message;
    std::vector<unsigned char> want = pixels;
    raster_image_set_budget(64);
    const struct {
        const char *encoding;
        const std::string &data;
    } cases[] = {{"rh", coded}, {"rdh", differenced}, {"rdf", differenced}};
    for (auto &c : cases) {
        r = draw(c.encoding, c.data);
        EXPECT_TRUE(r.ok) << c.encoding << ": " << r.message;
        EXPECT_TRUE(pixels == want) << c.encoding;
    }
    r = draw("rd", differenced);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(pixels == want) << "the decoded rows were JPEG-coded";
    // A run that passes its row's end, in the second block.
    std::string bad = coded.substr(0, row_10) + "\x81\x05" + std::string(200, 'x');
    r = draw("rh", bad);
    raster_image_set_budget(RASTER_DEFAULT_BUDGET);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("overruns its row"), std::string::npos) << r.message;
}

}  // namespace
