// Pages rendered with PF_render into "memory_image" through the card, compared with cairo's
// rendering of the same path: filled and stroked, opaque and translucent, antialiased, with the
// image's opacity sample kept; and the back end's refusal of leaves it cannot draw yet.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gc.h"
#include "pfvra/pri/pri.h"
#include "tests/support/pf_library.h"

namespace {

const i32 W = 96, H = 72;

// The path in user millimetres (1 px per mm, y up): a curved blob, a triangle and a square hole.
struct path_step {
    char op;   // 'm' move, 'l' line, 'c' curve (three points), 'e' end of an edge
    double v[6];
};
const path_step blob[] = {
    {'m', {10, 12}},
    {'c', {30, -4, 70, 4, 84, 20}},
    {'c', {96, 40, 60, 70, 40, 62}},
    {'l', {12, 50}},
    {'e', {}},
    {'m', {30, 24}},
    {'l', {30, 44}},
    {'l', {50, 44}},
    {'l', {50, 24}},
    {'e', {}},
    {'m', {60, 30}},
    {'l', {90, 66}},
    {'l', {54, 66}},
    {'e', {}},
};

void lib_path()
{
    for (const path_step &s : blob) {
        switch (s.op) {
        case 'm': ASSERT_EQ(PF_move(s.v[0], s.v[1]), 1); break;
        case 'l': ASSERT_EQ(PF_line(s.v[0], s.v[1]), 1); break;
        case 'c': ASSERT_EQ(PF_curve(s.v[0], s.v[1], s.v[2], s.v[3], s.v[4], s.v[5]), 1); break;
        default: ASSERT_EQ(PF_end_edge(0), 1); break;   // closed
        }
    }
}

void cairo_path(cairo_t *cr)
{
    for (const path_step &s : blob) {
        switch (s.op) {
        case 'm': cairo_move_to(cr, s.v[0], s.v[1]); break;
        case 'l': cairo_line_to(cr, s.v[0], s.v[1]); break;
        case 'c': cairo_curve_to(cr, s.v[0], s.v[1], s.v[2], s.v[3], s.v[4], s.v[5]); break;
        default: cairo_close_path(cr); break;
        }
    }
}

struct look {
    const char *name;
    double rgb[3], opacity;
    double stroke;   // 0: nonzero fill
};

// cairo's page: premultiplied ARGB on a transparent surface, user y upwards; returned as plain
// colour bytes and opacity per pixel (RGBA order), the form of a memory image with an opacity sample.
std::vector<u8> cairo_page(const look &lk)
{
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    cairo_t *cr = cairo_create(s);
    cairo_matrix_t m;
    cairo_matrix_init(&m, 1, 0, 0, -1, 0, H);
    cairo_set_matrix(cr, &m);
    cairo_set_source_rgba(cr, lk.rgb[0], lk.rgb[1], lk.rgb[2], lk.opacity);
    cairo_path(cr);
    if (lk.stroke > 0) {
        cairo_set_line_width(cr, lk.stroke);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_stroke(cr);
    } else {
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_fill(cr);
    }
    cairo_surface_flush(s);
    std::vector<u8> out((size_t)W * H * 4);
    const u8 *data = cairo_image_surface_get_data(s);
    i32 stride = cairo_image_surface_get_stride(s);
    for (i32 y = 0; y < H; y++)
        for (i32 x = 0; x < W; x++) {
            u32 p = *(const u32 *)(data + (size_t)y * stride + 4 * x);
            u32 a = p >> 24;
            u8 *o = &out[((size_t)y * W + x) * 4];
            for (int k = 0; k < 3; k++) {
                u32 c = (p >> (16 - 8 * k)) & 255;
                o[k] = a ? (u8)std::min(255u, (c * 255 + a / 2) / a) : 0;
            }
            o[3] = (u8)a;
        }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return out;
}

class api_render : public pf_library_test {
protected:
    std::vector<u8> pixels = std::vector<u8>((size_t)W * H * 4, 0x5a);
    // A memory image of RGB bytes and an opacity sample, antialiased with 4 samples.
    int open_image(int alpha = 1)
    {
        static memory_image_desc d;
        d = {W, H, 1, 1, 3, 8, W * 4, alpha, "RGB", pixels.data()};
        if (!PF_set_dev_param("antialias", nullptr, 1) || !PF_set_dev_param("antialias_samples", nullptr, 4))
            return 0;
        return PF_set_render_color_space("RGB") && PF_device("memory_image", &d, 0, 0, W, H);
    }
    int render(const look &lk)
    {
        if (!PF_gc_color_flat(lk.rgb[0], lk.rgb[1], lk.rgb[2]) || !PF_gc_opacity_flat(lk.opacity) ||
            !PF_gc_set_antialiasing(1))
            return 0;
        if (lk.stroke > 0 && (!PF_gc_draw_style(GC_STROKED) || !PF_gc_stroke_width(lk.stroke) ||
                              !PF_gc_line_join_style(1) || !PF_gc_line_cap_style(1)))
            return 0;
        if (lk.stroke == 0 && !PF_gc_draw_style(GC_NONZERO_WINDING))
            return 0;
        lib_path();
        return PF_render(PF_path());
    }
    void TearDown() override
    {
        PF_close_device();
        pf_library_test::TearDown();
    }
};

// Opacity everywhere within a code on average, edge pixels (where the samplings differ) the only
// ones far off; colour checked where the page is at least half covered (both sides keep
// premultiplied bytes, so near half cover each side's plain colour is up to 2 codes off).
TEST_F(api_render, memory_image_matches_cairo)
{
    const look looks[] = {
        {"opaque fill", {0.9, 0.2, 0.1}, 1.0, 0},
        {"translucent fill", {0.1, 0.5, 0.8}, 0.45, 0},
        {"translucent stroke", {0.3, 0.7, 0.2}, 0.6, 5},
    };
    ASSERT_EQ(open_image(), 1) << err_code();
    for (const look &lk : looks) {
        SCOPED_TRACE(lk.name);
        std::fill(pixels.begin(), pixels.end(), 0x5a);
        ASSERT_EQ(render(lk), 1) << err_code();
        std::vector<u8> want = cairo_page(lk);
        double alpha_error = 0;
        size_t far = 0, inked = 0, colour_off = 0;
        for (size_t i = 0; i < (size_t)W * H; i++) {
            int da = std::abs((int)pixels[4 * i + 3] - (int)want[4 * i + 3]);
            alpha_error += da;
            far += da > 40;
            inked += want[4 * i + 3] > 0;
            if (want[4 * i + 3] >= 128 && pixels[4 * i + 3] >= 128)
                for (int k = 0; k < 3; k++) colour_off += std::abs((int)pixels[4 * i + k] - (int)want[4 * i + k]) > 4;
        }
        alpha_error /= (double)W * H;
        EXPECT_GT(inked, (size_t)W * H / 8);
        EXPECT_LT(alpha_error, 1.0);
        EXPECT_LT(far, (size_t)W * H / 100);
        EXPECT_EQ(colour_off, 0u);
        // Nothing drawn: transparent, colour bytes 0.
        EXPECT_EQ(pixels[0], 0);
        EXPECT_EQ(pixels[3], 0);
    }
}

// Without an opacity sample the image keeps the plain colour: inside the opaque fill the exact
// colour bytes; in the square hole (wound the other way) and outside, 0.
TEST_F(api_render, memory_image_without_opacity)
{
    ASSERT_EQ(open_image(0), 1) << err_code();
    ASSERT_EQ(render({"opaque", {1, 0.5, 0}, 1.0, 0}), 1) << err_code();
    auto at = [&](i32 x, i32 y) { return &pixels[(size_t)(H - 1 - y) * W * 4 + (size_t)x * 3]; };   // user mm
    EXPECT_EQ(at(20, 40)[0], 255);
    EXPECT_EQ(at(20, 40)[1], 128);
    EXPECT_EQ(at(20, 40)[2], 0);
    EXPECT_EQ(at(40, 34)[0], 0);
    EXPECT_EQ(at(40, 34)[1], 0);
    EXPECT_EQ(at(2, 2)[0], 0);
}

// A colour blend along x from (10, *) to (86, *), red to blue: cairo's linear gradient between
// the same points, inside a rectangle that covers whole pixels.
TEST_F(api_render, colour_blend_matches_cairo_gradient)
{
    ASSERT_EQ(open_image(), 1) << err_code();
    ASSERT_EQ(PF_gc_color_blend(1, 0, 0, 10, 0, 0, 0, 1, 86, 0), 1);
    ASSERT_EQ(PF_rect(4, 8, 88, 56), 1);
    ASSERT_EQ(PF_render(PF_path()), 1) << err_code();
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    cairo_t *cr = cairo_create(s);
    cairo_pattern_t *g = cairo_pattern_create_linear(10, 0, 86, 0);
    cairo_pattern_add_color_stop_rgb(g, 0, 1, 0, 0);
    cairo_pattern_add_color_stop_rgb(g, 1, 0, 0, 1);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_surface_flush(s);
    const u8 *data = cairo_image_surface_get_data(s);
    i32 stride = cairo_image_surface_get_stride(s), worst = 0;
    for (i32 y = H - 64; y < H - 8; y++)
        for (i32 x = 4; x < 92; x++) {
            u32 p = *(const u32 *)(data + (size_t)y * stride + 4 * x);
            const u8 *o = &pixels[((size_t)y * W + x) * 4];
            EXPECT_EQ(o[3], 255);
            worst = std::max({worst, std::abs(o[0] - (int)((p >> 16) & 255)), std::abs(o[2] - (int)(p & 255))});
            EXPECT_EQ(o[1], 0);
        }
    EXPECT_LE(worst, 3);
    cairo_pattern_destroy(g);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}

// Leaves the back end cannot paint yet make the page fail with a numbered error rather than paint
// something else in their place.
TEST_F(api_render, leaves_without_a_painter_fail)
{
    ASSERT_EQ(open_image(), 1) << err_code();
    ASSERT_EQ(PF_gc_color_edge_blend(1, 0, 0, 0, 0, 1), 1);
    ASSERT_EQ(PF_rect(4, 8, 40, 40), 1);
    EXPECT_EQ(PF_render(PF_path()), 0);
    EXPECT_EQ(err_code(), 1301293);   // the render objects' "leaf type not painted yet"
    err_clear();
}

}  // namespace
