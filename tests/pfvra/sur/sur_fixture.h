// Render-list tests: trees of leaves (paints, rectangles, polygons), composites and colour
// matrices; a float evaluation of a tree per pixel (premultiplied colour and opacity); and a
// host renderer of a finished render list with layers, backgrounds, clip masks and matrices.
#pragma once
#include <array>
#include <vector>

#include "pfvra/gob/path.h"
#include "pfvra/lr/lr.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sur/sur.h"
#include "tests/pfvra/gob/gob_fixture.h"

typedef std::array<f64, 4> px;   // premultiplied channels 0-2 and opacity

struct sur_image {
    i32 w = 0, h = 0;
    std::vector<px> p;
    sur_image(i32 w_, i32 h_) : w(w_), h(h_), p((size_t)w_ * h_, px{0, 0, 0, 0}) {}
    px &at(i32 x, i32 y) { return p[(size_t)y * w + x]; }
};

// The tree's value at every pixel centre of a w x h page.
sur_image sur_eval_tree(const gob_node *root, i32 w, i32 h);
// The list rendered in order on the host.
sur_image sur_render_list(const gob_node *list, i32 w, i32 h);
// Largest channel difference.
f64 sur_image_diff(const sur_image &a, const sur_image &b, i32 *where);

// The list in order, one line per node ("op:extent" forms) for golden checks.
std::string sur_list_text(const gob_node *list);

class sur_test : public gob_test {
protected:
    device_record dev{};
    void SetUp() override;
    void TearDown() override;
public:
    // Leaves without holds, for composing; the root of a finished tree is held by the caller.
    static gob_node *paint_leaf(paint *p);
    static gob_node *rect_leaf(f32 x0, f32 y0, f32 x1, f32 y1, paint *p);
    static gob_node *poly_leaf(const std::vector<f32> &xy, paint *p, i32 rule = GC_NONZERO_WINDING);
    static paint *blend(const f32 c0[3], const f32 c1[3], f32 x0, f32 y0, f32 x1, f32 y1, f32 opacity = 1);
    static gob_node *comp(gob_node *a, i32 op, gob_node *b);
    static gob_node *matrix(gob_node *n, const f32 m[20], i32 wrap = 0);
    // Gives the root the handle hold (the caller releases it with gob_release).
    static gob_node *hold(gob_node *root);
};
