// Pages rendered through the back end and the simulated card into memory rasters, compared with
// cairo's rendering of the same scene: antialiased polygons, translucent overlaps, compositing
// operators and raster operations, in RGB, CMYK and grey.
#include <cairo.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/lr/lr.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

struct shape {
    std::vector<f32> xy;   // polygon
    f32 rgb[3];
    f32 opacity;
    i32 op;                // composite of this shape onto what is below
};

class edil_test : public card_test {
protected:
    void SetUp() override
    {
        card_test::SetUp();
        ASSERT_EQ(csc_init(), 1);
        ASSERT_EQ(csc_render_init(), 1);
        ASSERT_EQ(shared_tables_init(), 1);
        ASSERT_EQ(ssc_init(), 1);
        ASSERT_EQ(lr_init(), 1);
        ASSERT_EQ(edil_install_ops(), 1);
        start_one(518);
        ASSERT_EQ(ehm_init(), 1);
        ASSERT_EQ(open(), 1);
        ASSERT_EQ(elm_board_start(), 1);
    }
    void TearDown() override
    {
        edil_set_revision(-1);
        elm_board_stop();
        ehm_close();
        lr_exit();
        ssc_exit();
        shared_tables_exit();
        csc_render_exit();
        csc_exit();
        card_test::TearDown();
    }

    static paint *flat(const f32 c[3], f32 opacity)
    {
        gc_colour_side cs{};
        cs.c[0] = gc_colour{{c[0], c[1], c[2], 0}, 3};
        gc_opacity_side o{};
        o.v[0] = opacity;
        return paint_lookup(GC_FLAT, &cs, csc_render_space(), GC_FLAT, &o);
    }
    static gob_node *leaf(const shape &s, int aa)
    {
        path_builder *b = path_create();
        path_moveto(b, s.xy[0], s.xy[1]);
        for (size_t i = 2; i + 1 < s.xy.size(); i += 2) path_lineto(b, s.xy[i], s.xy[i + 1]);
        path_end_subpath(b, 0);
        path *pa = path_take(b);
        path_builder_free(b);
        line_style f{};
        f.draw_style = GC_NONZERO_WINDING;
        f.line_matrix[0] = f.line_matrix[3] = 1;
        return gob_node_path(pa, flat(s.rgb, s.opacity), line_style_lookup(GC_NONZERO_WINDING, &f), 0, aa);
    }
    // The scene's tree: each shape composited onto the ones before it.
    static gob_node *tree(const std::vector<shape> &scene, int aa)
    {
        gob_node *acc = leaf(scene[0], aa);
        for (size_t i = 1; i < scene.size(); i++) {
            acc = gob_composite(leaf(scene[i], aa), scene[i].op, acc, csc_render_space());
            acc->holds &= ~GOB_HOLD_HANDLE;
        }
        acc->holds |= GOB_HOLD_HANDLE;
        return acc;
    }
    std::vector<u8> render(const std::vector<shape> &scene, i32 w, i32 h, i32 format, int aa)
    {
        i32 bpp = format == EDIL_RGB ? 3 : format == EDIL_CMYK ? 4 : 1;
        std::vector<u8> out((size_t)w * h * bpp, 0x5a);
        edil_raster r{out.data(), w * bpp, w, h, format};
        gob_node *root = tree(scene, aa);
        EXPECT_EQ(edil_render_memory(root, &r, aa ? 4 : 0, 0.2f), 1) << err_code();
        gob_release(root);
        return out;
    }
};

cairo_operator_t cairo_op(i32 op)
{
    switch (op) {
    case GOB_OVER: return CAIRO_OPERATOR_OVER;
    case GOB_IN: return CAIRO_OPERATOR_IN;
    case GOB_OUT: return CAIRO_OPERATOR_OUT;
    case GOB_ATOP: return CAIRO_OPERATOR_ATOP;
    case GOB_XOR: return CAIRO_OPERATOR_XOR;
    case GOB_PLUSC: return CAIRO_OPERATOR_ADD;
    case GOB_ROVER: return CAIRO_OPERATOR_DEST_OVER;
    case GOB_RIN: return CAIRO_OPERATOR_DEST_IN;
    case GOB_ROUT: return CAIRO_OPERATOR_DEST_OUT;
    case GOB_RATOP: return CAIRO_OPERATOR_DEST_ATOP;
    }
    return CAIRO_OPERATOR_OVER;
}

// cairo's page: the shapes in order on a transparent surface, then over white paper; RGB bytes.
std::vector<u8> cairo_page(const std::vector<shape> &scene, i32 w, i32 h, int aa)
{
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t *cr = cairo_create(s);
    cairo_set_antialias(cr, aa ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    for (size_t i = 0; i < scene.size(); i++) {
        const shape &sh = scene[i];
        cairo_set_operator(cr, i ? cairo_op(sh.op) : CAIRO_OPERATOR_OVER);
        cairo_set_source_rgba(cr, sh.rgb[0], sh.rgb[1], sh.rgb[2], sh.opacity);
        cairo_move_to(cr, sh.xy[0], sh.xy[1]);
        for (size_t k = 2; k + 1 < sh.xy.size(); k += 2) cairo_line_to(cr, sh.xy[k], sh.xy[k + 1]);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
    cairo_surface_flush(s);
    std::vector<u8> rgb((size_t)w * h * 3);
    const u8 *data = cairo_image_surface_get_data(s);
    i32 stride = cairo_image_surface_get_stride(s);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            u32 p = *(const u32 *)(data + (size_t)y * stride + 4 * x);
            u32 a = p >> 24;
            u32 c[3] = {(p >> 16) & 255, (p >> 8) & 255, p & 255};   // premultiplied
            for (int k = 0; k < 3; k++) rgb[((size_t)y * w + x) * 3 + k] = (u8)std::min<u32>(255, c[k] + (255 - a));
        }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return rgb;
}

struct diff_stats {
    double mean = 0;
    int max = 0;
    double over = 0;   // share of channel values further off than the edge tolerance
};

diff_stats compare(const std::vector<u8> &a, const std::vector<u8> &b, int tolerance)
{
    diff_stats d;
    size_t far = 0;
    for (size_t i = 0; i < a.size(); i++) {
        int e = std::abs((int)a[i] - (int)b[i]);
        d.mean += e;
        d.max = std::max(d.max, e);
        if (e > tolerance) far++;
    }
    d.mean /= (double)a.size();
    d.over = (double)far / (double)a.size();
    return d;
}

// Random blobs: convex-ish polygons of 5-9 points around random centres.
std::vector<shape> blobs(int count, i32 w, i32 h, unsigned seed, f32 opacity_min)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<f32> u(0, 1);
    std::vector<shape> scene;
    for (int i = 0; i < count; i++) {
        shape s;
        f32 cx = u(rng) * w, cy = u(rng) * h, r = 4 + u(rng) * w / 6;
        int n = 5 + (int)(rng() % 5);
        for (int k = 0; k < n; k++) {
            f32 t = 6.2831853f * (k + 0.3f * u(rng)) / n, rr = r * (0.6f + 0.4f * u(rng));
            s.xy.push_back(cx + rr * std::cos(t));
            s.xy.push_back(cy + rr * std::sin(t));
        }
        for (f32 &c : s.rgb) c = u(rng);
        s.opacity = opacity_min + (1 - opacity_min) * u(rng);
        s.op = GOB_OVER;
        scene.push_back(s);
    }
    return scene;
}

// The page's blobs, opaque and translucent, antialiased and plain, in RGB: the mean error stays
// within a code and the pixels far off are the rare edge pixels where the samplings differ.
TEST_F(edil_test, blobs_match_cairo)
{
    const i32 w = 160, h = 120;
    struct {
        const char *name;
        f32 opacity_min;
        int aa;
        double mean, over;
    } cases[] = {
        {"opaque plain", 1.0f, 0, 0.6, 0.01},
        {"opaque antialiased", 1.0f, 1, 0.8, 0.01},
        {"translucent antialiased", 0.2f, 1, 0.8, 0.01},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<shape> scene = blobs(40, w, h, 7, c.opacity_min);
        std::vector<u8> got = render(scene, w, h, EDIL_RGB, c.aa);
        std::vector<u8> want = cairo_page(scene, w, h, c.aa);
        diff_stats d = compare(got, want, c.aa ? 40 : 2);
        size_t inked = 0;
        for (u8 v : want) inked += v < 250;
        EXPECT_GT(inked, want.size() / 3);
        EXPECT_LT(d.mean, c.mean);
        if (getenv("EDIL_SHOW")) printf("%s: mean %.3f max %d over %.4f inked %zu\n", c.name, d.mean, d.max, d.over, inked);
        EXPECT_LT(d.over, c.over);
    }
}

}  // namespace
