// Edge blends rendered through the back end: the region between an outer and an inner outline
// shaded from the first to the second (colour, opacity or both), compared with the exact shading.
#include <algorithm>
#include <cmath>
#include <vector>

#include "pfvra/gob/path.h"
#include "tests/pfvra/edil/edil_fixture.h"

namespace {

class blend_test : public edil_card_test {
protected:
    // A square of side s centred at (cx, cy), corners from the top left, clockwise on the page.
    static void square(path_builder *b, f32 cx, f32 cy, f32 s)
    {
        path_moveto(b, cx - s / 2, cy - s / 2);
        path_lineto(b, cx + s / 2, cy - s / 2);
        path_lineto(b, cx + s / 2, cy + s / 2);
        path_lineto(b, cx - s / 2, cy + s / 2);
        path_end_subpath(b, 0);
    }
    // colour: 1 edge-blended, 2 a ramp from x 10 (first colour) to x 90 (second), 0 flat.
    static gob_node *blend(f32 cx, f32 cy, f32 outer, f32 inner, const f32 from[4], const f32 to[4], int colour,
                           int opacity)
    {
        path_builder *b = path_create();
        if (!b) return nullptr;
        square(b, cx, cy, outer);
        square(b, cx, cy, inner);
        path *pa = path_take(b);
        path_builder_free(b);
        if (!pa || pa->count != 2) {
            if (pa) path_release(pa);
            return nullptr;
        }
        gc_colour_side cs{};
        cs.c[0] = gc_colour{{from[0], from[1], from[2], 0}, 3};
        cs.c[1] = gc_colour{{to[0], to[1], to[2], 0}, 3};
        cs.pts[0] = 10, cs.pts[2] = 90;
        gc_opacity_side o{};
        o.v[0] = from[3], o.v[1] = to[3];
        paint *p = paint_lookup(colour == 1 ? GC_EDGE_BLEND : colour == 2 ? GC_BLEND : GC_FLAT, &cs, csc_render_space(),
                                opacity ? GC_EDGE_BLEND : GC_FLAT, &o);
        if (!p) {
            path_release(pa);
            return nullptr;
        }
        return gob_node_path_fill(pa, p, GOB_HOLD_HANDLE, 0);
    }
};

// The ring's exact shading: the parameter at a point is its distance inward from the outer
// square over the ring's width (the outlines are parallel), colour and opacity linear in it, over
// white paper.
void exact_blend(f64 x, f64 y, f64 cx, f64 cy, f64 outer, f64 inner, const f32 from[4], const f32 to[4], int ramp,
                 f64 rgb[3])
{
    f64 d = std::max(std::fabs(x - cx), std::fabs(y - cy));
    f64 t = std::clamp((outer / 2 - d) / ((outer - inner) / 2), 0.0, 1.0);
    f64 a = from[3] + t * (to[3] - from[3]);
    f64 u = ramp ? std::clamp((x - 10) / 80, 0.0, 1.0) : t;   // the colour's parameter
    for (int k = 0; k < 3; k++) rgb[k] = 255 * ((from[k] + u * (to[k] - from[k])) * a + 1 - a);
}

// Colour alone, opacity alone and both: inside the ring every pixel is within two codes of the
// exact shading at its centre (away from the outlines, where the region's sampling decides); the
// square inside the inner outline and the paper outside stay white.
TEST_F(blend_test, ring_between_two_squares_is_shaded_exactly)
{
    const i32 w = 100, h = 90;
    const f64 cx = 50.3, cy = 44.6, outer = 70, inner = 24;
    struct {
        const char *name;
        f32 from[4], to[4];
        int colour, opacity;
    } cases[] = {
        {"colour", {0.9f, 0.1f, 0.1f, 1}, {0.1f, 0.2f, 0.9f, 1}, 1, 0},
        {"opacity", {0.1f, 0.5f, 0.2f, 1}, {0.1f, 0.5f, 0.2f, 0}, 0, 1},
        {"both", {0.9f, 0.8f, 0.1f, 0.2f}, {0.1f, 0.2f, 0.9f, 1}, 1, 1},
        {"colour, translucent", {0.9f, 0.1f, 0.1f, 0.6f}, {0.1f, 0.2f, 0.9f, 0.6f}, 1, 0},
        {"colour ramp across, opacity", {0.9f, 0.1f, 0.1f, 1}, {0.1f, 0.2f, 0.9f, 0.1f}, 2, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> got = render(blend((f32)cx, (f32)cy, (f32)outer, (f32)inner, c.from, c.to, c.colour, c.opacity), w, h);
        int worst = 0;
        for (i32 y = 0; y < h; y++)
            for (i32 x = 0; x < w; x++) {
                f64 dx = std::fabs(x + 0.5 - cx), dy = std::fabs(y + 0.5 - cy), d = std::max(dx, dy);
                bool ring = d > inner / 2 + 1.5 && d < outer / 2 - 1.5, away = d < inner / 2 - 1.5 || d > outer / 2 + 1.5;
                f64 want[3];
                exact_blend(x + 0.5, y + 0.5, cx, cy, outer, inner, c.from, c.to, c.colour == 2, want);
                for (int k = 0; k < 3; k++) {
                    int g = got[3 * ((size_t)y * w + x) + k];
                    if (ring) worst = std::max(worst, (int)std::ceil(std::fabs(g - want[k])));
                    if (away) {
                        ASSERT_EQ(g, 255) << x << "," << y;
                    }
                }
            }
        EXPECT_LE(worst, 2);
    }
}

// Each library allocation failing in turn: the page fails cleanly until it meets no failure.
TEST_F(blend_test, each_allocation_failing_in_turn)
{
    const f32 from[4] = {0.9f, 0.8f, 0.1f, 0.2f}, to[4] = {0.1f, 0.2f, 0.9f, 1};
    fail_each_in_turn([&] {
        gob_node *n = blend(12.5f, 10.5f, 20, 8, from, to, 1, 1);
        if (!n) return 0;
        int ok = 0;
        render(n, 24, 20, EDIL_RGB, &ok);
        return ok;
    });
}

}  // namespace
