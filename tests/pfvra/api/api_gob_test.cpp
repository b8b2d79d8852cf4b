// Exports on graphic-object handles, images and colour maps: the calls with good and bad
// arguments and their codes, the reference rules, images read from a PNG that cairo wrote and
// from the caller's memory rendered back exactly, property lists and colour-map callbacks.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "tests/pfvra/api/api_fixture.h"

namespace {

const int W = 8, H = 8;

class api_gob : public api_memory_device<W, H> {
protected:
    void SetUp() override
    {
        api_memory_device<W, H>::SetUp();
        ASSERT_EQ(PF_set_render_color_space("RGB"), 1);   // pages in the device's own space
    }
    gob *rect(double x, double y, double w, double h)
    {
        return PF_rect(x, y, w, h) ? PF_path() : nullptr;
    }
    // The code a call left (0 when none), cleared for the next call.
    static int code()
    {
        int c = PF_errored() ? PF_error_num() : 0;
        err_clear();
        return c;
    }
};

TEST_F(api_gob, reference_rules)
{
    gob *d = PF_draw(rect(1, 1, 2, 2));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, (u32)GOB_DRAWN);
    i32 count = d->refcount;
    EXPECT_EQ(PF_draw(d), d);   // a drawn handle passes through with its count
    EXPECT_EQ(d->refcount, count);
    // A missing operand releases the other.
    PF_inc_ref_gob(d);
    EXPECT_EQ(PF_over(d, nullptr), nullptr);
    EXPECT_EQ(d->refcount, count);
    EXPECT_EQ(PF_over(nullptr, PF_inc_ref_gob(d)), nullptr);
    EXPECT_EQ(d->refcount, count);
    PF_dec_ref_gob(d);
    PF_dec_ref_gob(nullptr);
}

// Each call with an argument it must refuse, and the code it leaves.
TEST_F(api_gob, calls_with_bad_arguments)
{
    const double zero_x[] = {0, 0, 0}, back_x[] = {0, 0.5, 0.25}, ys[] = {0, 0.5, 1}, w9[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const double one[1] = {1};
    struct row {
        const char *what;
        int code;
        gob *(*call)(gob *);
    } rows[] = {
        {"gradient without channels", 1201029, [](gob *g) { return PF_gradient(g, 0, 3, nullptr, 1, 0, 0); }},
        {"gradient count", 1201026, [](gob *g) { static double k[9]; return PF_gradient(g, 0, 3, k, 1, 8, 0); }},
        {"gradient size", 1201027, [](gob *g) { static double k[9]; return PF_gradient(g, 1, 1, k, 1, 8, 0); }},
        {"gradient scale", 1201028, [](gob *g) { return PF_gradient(g, 0, 3, nullptr, 0, 8, 0); }},
        {"regular table size", 1201031, [](gob *g) { return PF_convolve_regular_table(g, 0, nullptr, 0, 1, 1, 8, 0); }},
        {"regular table missing", 1201032, [](gob *g) { return PF_convolve_regular_table(g, 3, nullptr, 0, 1, 1, 8, 0); }},
        {"radius", 1201030, [](gob *g) { static double t[9]; return PF_convolve_regular_table(g, 3, t, 0, 0, 1, 8, 0); }},
        {"no channel", 1201044, [](gob *g) { static double t[9]; return PF_convolve_regular_table(g, 3, t, 0, 1, 1, 16, 0); }},
        {"general table array", 1201033, [](gob *g) { return PF_convolve_general_table(g, 3, 3, nullptr, nullptr, nullptr, 0, 1, 1, 8, 0); }},
        {"unsharp radius", 1201037, [](gob *g) { return PF_unsharp_mask(g, 0, 0, 1, 0, 1, 8, 0); }},
        {"unsharp amount", 1201038, [](gob *g) { return PF_unsharp_mask(g, 0, 1, 0, 0, 1, 8, 0); }},
        {"unsharp channels", 1201044, [](gob *g) { return PF_unsharp_mask(g, 0, 1, 1, 0, 1, 0, 0); }},
        {"reverse a drawn handle", 1201007, [](gob *g) { return PF_reverse_path(PF_draw(g)); }},
        {"concat a drawn handle", 1201043, [](gob *g) { return PF_concat_gobs(PF_draw(g), PF_path()); }},
        {"kernel function refuses", 1202006,
         [](gob *g) { return PF_convolve_func(g, [](double, double, void *, double *) { return 0; }, nullptr, 1, 1, 1, 8, 0); }},
    };
    for (const row &r : rows) {
        err_clear();
        gob *g = rect(1, 1, 3, 3);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(PF_rect(0, 0, 1, 1), 1);   // a current path for the calls that take another
        EXPECT_EQ(r.call(g), nullptr) << r.what;
        EXPECT_EQ(code(), r.code) << r.what;
        PF_dec_ref_gob(PF_path());
    }
    // The general table's positions (with -radius before and +radius after).
    EXPECT_EQ(PF_convolve_general_table(rect(1, 1, 3, 3), 3, 3, zero_x, ys, w9, 0, 1, 1, 8, 0), nullptr);
    EXPECT_EQ(code(), 1201045);
    EXPECT_EQ(PF_convolve_general_table(rect(1, 1, 3, 3), 3, 3, back_x, ys, w9, 0, 1, 1, 8, 0), nullptr);
    EXPECT_EQ(code(), 1201034);
    EXPECT_EQ(PF_convolve_general_table(rect(1, 1, 3, 3), 3, 3, ys, back_x, w9, 0, 1, 1, 8, 0), nullptr);
    EXPECT_EQ(code(), 1201035);
    // A kernel of one 1 at the centre changes nothing: the drawn handle comes back.
    gob *d = PF_draw(rect(1, 1, 3, 3));
    PF_inc_ref_gob(d);
    EXPECT_EQ(PF_convolve_regular_table(d, 1, one, 0, 0.5, 1, 8, 0), d);
    PF_dec_ref_gob(d);
    PF_dec_ref_gob(d);
    // Paint colours must suit the colour space.
    ASSERT_EQ(PF_gc_color_flat_cmyk(0.1, 0.2, 0.3, 0.4), 1);
    EXPECT_EQ(PF_draw(rect(1, 1, 2, 2)), nullptr);
    EXPECT_EQ(code(), 1301202);
    ASSERT_EQ(PF_gc_cspace("CMYK_image_setter"), 1);
    gob *cmyk = PF_draw(rect(1, 1, 2, 2));
    EXPECT_NE(cmyk, nullptr) << PF_error();
    PF_dec_ref_gob(cmyk);
    ASSERT_EQ(PF_gc_color_flat(0.1, 0.2, 0.3), 1);
    EXPECT_EQ(PF_draw(rect(1, 1, 2, 2)), nullptr);
    EXPECT_EQ(code(), 1301201);
    ASSERT_EQ(PF_gc_default(), 1);
}

TEST_F(api_gob, bounds_and_page_paint)
{
    double box[4] = {7, 7, 7, 7};
    int unbounded = 0;
    gob *fill = PF_page_fill();
    ASSERT_NE(fill, nullptr);
    ASSERT_EQ(PF_gob_bounding_box(fill, &unbounded, box), 1);
    EXPECT_EQ(unbounded, 1);
    EXPECT_EQ(box[0], 7);
    // Drawing area of the page fill: the page, largest values first.
    ASSERT_EQ(PF_gob_drawing_area(fill, box), 1);
    EXPECT_DOUBLE_EQ(box[0], W);
    EXPECT_DOUBLE_EQ(box[1], H);
    EXPECT_DOUBLE_EQ(box[2], 0);
    EXPECT_DOUBLE_EQ(box[3], 0);
    PF_dec_ref_gob(fill);
    gob *r = rect(2, 1, 3, 4);
    ASSERT_EQ(PF_gob_bounding_box(r, &unbounded, box), 1);
    EXPECT_EQ(unbounded, 0);
    EXPECT_NEAR(box[0], 5, 1.01);
    EXPECT_NEAR(box[2], 2, 1.01);
    PF_dec_ref_gob(r);
}

// A raster operation takes bits 16 to 23 of its code: 0x00F00021 is the brush alone.
TEST_F(api_gob, ternary_operation_code)
{
    // Each operand is drawn (takes its colour) before the next colour is set.
    ASSERT_EQ(PF_gc_color_flat(1, 0, 0), 1);
    gob *s = PF_draw(rect(0, 0, W, H));
    ASSERT_EQ(PF_gc_color_flat(0, 0, 1), 1);
    gob *p = PF_draw(rect(0, 0, W, H));
    ASSERT_EQ(PF_gc_color_flat(0, 1, 0), 1);
    gob *d = PF_draw(rect(0, 0, W, H));
    ASSERT_EQ(PF_render(PF_composite_ternary(0x12F00021u, s, p, d)), 1) << PF_error();
    const u8 *c = &pixels[(4 * W + 4) * 3];
    EXPECT_EQ(c[0], 0) << (int)c[1] << " " << (int)c[2];
    EXPECT_EQ(c[1], 0);
    EXPECT_EQ(c[2], 255);   // blue: the brush
}

// A PNG written by cairo: its information, properties and pixels as read back through the page.
TEST_F(api_gob, image_from_a_png_file)
{
    std::string path = pf_library_test::machine().dir() + "/cairo.png";
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.8, 0.2, 0.4);
    cairo_rectangle(cr, 2, 1, 4, 5);
    cairo_fill(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(s);
    const u8 *cp = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    image_info info = {};
    ASSERT_EQ(PF_image_file_info(path.c_str(), &info), 1) << PF_error();
    EXPECT_EQ(info.width_px, W);
    EXPECT_EQ(info.height_px, H);
    gob *img = PF_image(path.c_str());
    ASSERT_NE(img, nullptr) << PF_error();
    char **list = nullptr;
    int n = PF_image_properties(img, &list);
    ASSERT_GE(n, 12);
    EXPECT_STREQ(list[0], "color_space_tag");
    EXPECT_STREQ(list[4], "width_pixels");
    EXPECT_STREQ(list[5], "8");
    EXPECT_EQ(list[2 * n], nullptr);
    EXPECT_EQ(PF_free_image_properties(list), 1);
    // Images are drawn at their own size: 72 dots per inch for a file that does not say.
    ASSERT_EQ(PF_scale(72 / 25.4, 72 / 25.4), 1);
    ASSERT_EQ(PF_gc_image_transform_style(0, 1, 1, 0), 1);   // pixels as they are
    ASSERT_EQ(PF_render(img), 1) << PF_error();
    int bad = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            u32 p = *(const u32 *)(cp + y * stride + 4 * x);
            for (int k = 0; k < 3; k++)
                bad += pixels[(y * W + x) * 3 + k] != ((p >> (16 - 8 * k)) & 255);
        }
    EXPECT_EQ(bad, 0);
    cairo_surface_destroy(s);
}

// Four inks in "CMYK_image_setter": each colour ink joins black (ink = 1 - (1 - x)(1 - k)) and the
// result is drawn as "CMY"; two-byte samples keep their top byte.
TEST_F(api_gob, image_setter_inks_from_memory)
{
    u16 src[H][W * 4];
    u8 want[H][W][3];
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            u8 ink[4] = {(u8)(36 * x), (u8)(255 - 30 * y), (u8)(x * y * 4), (u8)(y == 7 ? 255 : 20 * x)};
            for (int k = 0; k < 4; k++)
                src[y][4 * x + k] = (u16)(ink[k] * 257);
            for (int c = 0; c < 3; c++)
                want[y][x][c] = (u8)std::lround(255 * (1 - ink[c] / 255.0) * (1 - ink[3] / 255.0));
        }
    memory_image_desc d = {W, H, 1, 1, 4, 16, W * 8, 0, "CMYK_image_setter", src};
    gob *img = PF_load_image(&d);
    ASSERT_NE(img, nullptr) << PF_error();
    ASSERT_EQ(PF_gc_image_transform_style(0, 1, 1, 0), 1);
    ASSERT_EQ(PF_render(img), 1) << PF_error();
    int worst = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++)
                worst = std::max(worst, std::abs(pixels[(y * W + x) * 3 + c] - want[y][x][c]));
    EXPECT_LE(worst, 1);
}

TEST_F(api_gob, image_from_memory)
{
    u8 src[H][W * 3];
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            src[y][3 * x] = (u8)(30 * x), src[y][3 * x + 1] = (u8)(30 * y), src[y][3 * x + 2] = 77;
    memory_image_desc d = {W, H, 1, 1, 3, 8, W * 3, 0, "RGB", src};
    gob *img = PF_load_image(&d);
    ASSERT_NE(img, nullptr) << PF_error();
    image_info info = {};
    ASSERT_EQ(PF_image_info(img, &info), 1);
    EXPECT_STREQ(info.type, "memory_image");
    EXPECT_DOUBLE_EQ(info.width_mm, W);
    ASSERT_EQ(PF_gc_image_transform_style(0, 1, 1, 0), 1);
    ASSERT_EQ(PF_render(img), 1) << PF_error();
    EXPECT_EQ(memcmp(pixels.data(), src, sizeof src), 0);
    // Refusals.
    struct row {
        int channels;
        const char *space;
        int code;
    } rows[] = {{4, "RGB", 1201004}, {3, "CMYK_image_setter", 1201008}, {3, "no space", 1201014}};
    for (const row &r : rows) {
        memory_image_desc b = d;
        b.channels = r.channels;
        b.row_bytes = W * 4;
        b.colour_space = r.space;
        EXPECT_EQ(PF_load_image(&b), nullptr) << r.space;
        EXPECT_EQ(code(), r.code) << r.space;
    }
    gob *path = rect(0, 0, 1, 1);
    EXPECT_EQ(PF_image_info(path, &info), 0);
    EXPECT_EQ(code(), 1201046);
    char **list = nullptr;
    EXPECT_EQ(PF_image_properties(path, &list), 0);
    EXPECT_EQ(code(), 1201046);
    PF_dec_ref_gob(path);
    EXPECT_EQ(PF_image(nullptr), nullptr);
    EXPECT_EQ(code(), 1201011);
}

TEST_F(api_gob, names_and_scanners)
{
    int count = 0;
    char names[8][32];
    ASSERT_EQ(PF_image_file_types(&count, names), 1);
    EXPECT_EQ(count, 0);
    count = 8;
    ASSERT_EQ(PF_image_file_types(&count, nullptr), 1);
    EXPECT_GE(count, 4);
    // No scanner is registered: scanning fails with a numbered error and leaves the map alone.
    cmap *lab = PF_make_analytic_cmap("RGB", "Lab");
    ASSERT_NE(lab, nullptr) << PF_error();
    EXPECT_EQ(PF_scan_cmap("copier", lab), nullptr);
    EXPECT_EQ(code(), 1301046);
    cmap *rgb = PF_make_analytic_cmap("Lab", "RGB");
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(PF_scan_cmap("copier", rgb), nullptr);
    EXPECT_EQ(code(), 1201025);
    PF_dec_ref_cmap(lab);
    PF_dec_ref_cmap(rgb);
    char **list = nullptr;
    EXPECT_EQ(PF_scanner_properties("copier", &list), 0);
    EXPECT_EQ(code(), 1301046);
}

struct seen {
    float in[4];
    int calls, releases;
};

TEST_F(api_gob, colour_maps)
{
    EXPECT_EQ(PF_make_analytic_cmap("nothing", "RGB"), nullptr);
    EXPECT_EQ(code(), 1201024);
    EXPECT_EQ(PF_make_analytic_cmap("RGB", "nothing"), nullptr);
    EXPECT_EQ(code(), 1201025);
    EXPECT_EQ(PF_make_cmap("nothing", [](const float *, float *, void *, int) {}, nullptr, 14, 8), nullptr);
    EXPECT_EQ(code(), 1201021);
    EXPECT_EQ(PF_make_general_cmap("nothing", nullptr, "RGB", nullptr, [](const float *, float *, void *, int) {},
                                   nullptr, 14, 14, 0, nullptr),
              nullptr);
    EXPECT_EQ(code(), 1201022);
    // Masks 8+4+2 in and 8 out: the function sees the three channels and a 0; only its first
    // output is used; the last reference calls it once with release.
    static seen s;
    s = {};
    cmap *m = PF_make_cmap(
        "RGB",
        [](const float *in, float *out, void *user, int release) {
            seen *v = (seen *)user;
            if (release) {
                v->releases++;
                return;
            }
            v->calls++;
            memcpy(v->in, in, sizeof v->in);
            out[0] = 1 - in[0];
            out[1] = out[2] = out[3] = 0.5f;
        },
        &s, 8 + 4 + 2, 8);
    ASSERT_NE(m, nullptr) << PF_error();
    ASSERT_EQ(PF_gc_color_flat(0.2, 0.6, 0.9), 1);
    PF_inc_ref_cmap(m);
    ASSERT_EQ(PF_render(PF_cmap(rect(0, 0, W, H), m, 0)), 1) << PF_error();
    EXPECT_NEAR(pixels[0], 204, 3);   // 1 - 0.2
    EXPECT_NEAR(pixels[1], 153, 3);   // kept
    EXPECT_GT(s.calls, 0);
    EXPECT_EQ(s.in[3], 0);
    EXPECT_EQ(s.releases, 0);
    // In the image setter's space the map is refused and neither argument is taken.
    ASSERT_EQ(PF_gc_cspace("CMYK_image_setter"), 1);
    gob *g = rect(0, 0, 1, 1);
    EXPECT_EQ(PF_cmap(g, m, 0), nullptr);
    EXPECT_EQ(code(), 1201003);
    PF_dec_ref_gob(g);
    ASSERT_EQ(PF_gc_default(), 1);
    PF_dec_ref_cmap(m);
    EXPECT_EQ(s.releases, 1);
}

}  // namespace
