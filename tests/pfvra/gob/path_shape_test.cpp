// Arcs, rectangles and curve flattening, checked against the circle and a dense evaluation of
// each cubic curve computed here.
#include <cmath>
#include <vector>

#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/path.h"
#include "tests/support/pf_test.h"

namespace {

// These tests drive a path_builder, take the finished path and compare its stored float points
// with geometry worked out in double precision. Arcs are measured against the true circle and
// flattened curves against a dense sampling, both through bez. The fixture owns one builder and
// one path; finish ends the sub-path, takes the path into p and returns its last component. Tests
// that loop therefore reset the builder and release the old path before calling finish again.
const double identity[6] = {1, 0, 0, 1, 0, 0};

class Shape : public pf_lib_test {
protected:
    path_builder *b = nullptr;
    path *p = nullptr;
    void SetUp() override
    {
        pf_lib_test::SetUp();
        b = path_create();
    }
    // p is still null when a test took no path, so path_release has to accept null here.
    void TearDown() override
    {
        path_release(p);
        path_builder_free(b);
        pf_lib_test::TearDown();
    }
    // Overwrites p without releasing it, so a caller that loops must release the previous path
    // first. The returned component belongs to p and is valid only as long as p is.
    const path_component *finish(u8 mark = 1)
    {
        path_end_subpath(b, mark);
        p = path_take(b);
        return p->components[p->count - 1];
    }
};

double bez(double t, double a, double b, double c, double d)
{
    double u = 1 - t;
    return u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d;
}

int count_kind(const path_component *c, int kind)
{
    int n = 0;
    for (int i = 0; i < c->kind_count; i++)
        n += c->kinds[i] == kind;
    return n;
}

// Largest distance from the circle of every curve piece of the component, sampled densely.
double radial_error(const path_component *c, double cx, double cy, double r)
{
    // pi is the index of the current piece's start point, which is also the end of the piece
    // before. A curve therefore advances by three points and a line by one: after a leading line,
    // the curve reads points 1 to 4. Lines are stepped over but not measured.
    double worst = 0;
    int pi = 0;
    for (int k = 0; k < c->kind_count; k++) {
        const float *q = c->points + 2 * pi;
        if (c->kinds[k] == PATH_CURVE) {
            for (int s = 0; s <= 200; s++) {
                double t = s / 200.0;
                double x = bez(t, q[0], q[2], q[4], q[6]), y = bez(t, q[1], q[3], q[5], q[7]);
                worst = std::max(worst, std::fabs(std::hypot(x - cx, y - cy) - r));
            }
            pi += 3;
        } else {
            pi += 1;
        }
    }
    return worst;
}

TEST_F(Shape, ArcPiecesFollowTheCircle)
{
    // The expected count is one curve per started quarter turn in the given direction. Clockwise
    // from 0 to π/2 is the long way round, 3π/2, hence 3. Counter-clockwise from π to 0.25 runs on
    // to 0.25 + 2π, a sweep of about 3.39 or 2.16 quarters, hence 3. A sweep of 5π is not cut down
    // to one turn and gives 10.
    struct {
        double start, end;
        int clockwise, curves;
    } cases[] = {
        {0, M_PI / 2, 0, 1}, {0, 3 * M_PI / 2, 0, 3}, {0, M_PI / 2, 1, 3}, {M_PI, 0.25, 0, 3},
        {0.3, 0.3 + 5 * M_PI, 0, 10}, {1, 0.2, 1, 1},
    };
    for (const auto &c : cases) {
        path_builder_reset(b);
        double end[2];
        ASSERT_EQ(path_arc(b, identity, 50, 40, 20, c.start, c.end, c.clockwise, end), 1);
        path_release(p);
        const path_component *comp = finish();
        EXPECT_EQ(count_kind(comp, PATH_CURVE), c.curves) << c.start << " " << c.end;
        // A cubic drawn for a quarter circle strays by about 2.7e-4 of the radius, so this bound
        // leaves little room for pieces longer than a quarter.
        EXPECT_LT(radial_error(comp, 50, 40, 20), 3e-4 * 20);
        EXPECT_NEAR(comp->points[0], 50 + 20 * std::cos(c.start), 1e-4);
        EXPECT_NEAR(comp->points[1], 40 + 20 * std::sin(c.start), 1e-4);
        // The reported end is a double and is held to 1e-9; the stored points are floats and get
        // 1e-4.
        EXPECT_NEAR(end[0], 50 + 20 * std::cos(c.end), 1e-9);
        EXPECT_NEAR(end[1], 40 + 20 * std::sin(c.end), 1e-9);
    }
}

TEST_F(Shape, QuarterArcControlDistance)
{
    ASSERT_EQ(path_arc(b, identity, 0, 0, 1, 0, M_PI / 2, 0, nullptr), 1);
    const path_component *c = finish();
    // The control distance for a sweep θ is 4/3·tan(θ/4), here with θ = π/2. The inner points are
    // then (1, k) and (k, 1).
    double k = 4.0 / 3.0 * std::tan(M_PI / 8);  // 0.5523
    EXPECT_NEAR(c->points[2], 1, 1e-6);
    EXPECT_NEAR(c->points[3], k, 1e-6);
    EXPECT_NEAR(c->points[4], k, 1e-6);
    EXPECT_NEAR(c->points[5], 1, 1e-6);
}

TEST_F(Shape, ArcJoinsAnOpenSubpathWithALineAndMapsThroughTheMatrix)
{
    const double m[6] = {2, 0, 0, -3, 10, 100};
    // The arc starts elsewhere, so a joining line is needed. The points are then the moveto, the
    // arc's start, two controls and the arc's end, which puts the start at floats 2 and 3 and the
    // end at 8 and 9.
    path_moveto(b, 0, 0);
    ASSERT_EQ(path_arc(b, m, 5, 5, 1, 0, M_PI / 2, 0, nullptr), 1);
    const path_component *c = finish();
    ASSERT_GE(c->kind_count, 2);
    EXPECT_EQ(c->kinds[0], PATH_LINE);
    EXPECT_EQ(c->kinds[1], PATH_CURVE);
    EXPECT_FLOAT_EQ(c->points[2], 2 * 6 + 10);   // the arc's start (6, 5) mapped
    EXPECT_FLOAT_EQ(c->points[3], -3 * 5 + 100);
    EXPECT_FLOAT_EQ(c->points[8], 2 * 5 + 10);   // its end (5, 6) mapped
    EXPECT_FLOAT_EQ(c->points[9], -3 * 6 + 100);
}

TEST_F(Shape, UnboundedArcsAreRefused)
{
    // The first case is finite but would need over 6e11 quarter pieces, so a check for NaN and
    // infinity alone would not refuse it.
    struct {
        double r, start, end;
    } bad[] = {{1, 0, 1e12}, {1, 0, NAN}, {INFINITY, 0, 1}, {1, -INFINITY, 0}};
    for (const auto &c : bad) {
        EXPECT_EQ(path_arc(b, identity, 0, 0, c.r, c.start, c.end, 0, nullptr), 0);
        EXPECT_EQ(err_code(), ERR_PATH_BAD_ARC);
        // A refused arc must not leave a sub-path started.
        EXPECT_FALSE(path_builder_open(b));
        err_clear();
    }
}

// Far from zero a quarter turn is below the angles' precision (1e17 is a multiple of 16): the
// arc still ends, in one piece per started quarter of its span.
TEST_F(Shape, ArcsFarFromZeroAngleStillEnd)
{
    struct {
        double start, end;
        int clockwise;
    } cases[] = {{1e17, 1e17 + 100, 0}, {-1e17, -1e17 - 64, 1}, {4e15, 4e15 + 7, 0}};
    for (const auto &c : cases) {
        path_builder_reset(b);
        ASSERT_EQ(path_arc(b, identity, 0, 0, 1, c.start, c.end, c.clockwise, nullptr), 1);
        path_release(p);
        const path_component *comp = finish();
        // The span comes from the rounded doubles: 1e17 + 100 is stored as 1e17 + 96, so the limit
        // is ceil(96 / (π/2)) + 1 = 63 pieces.
        double span = std::fabs(c.end - c.start);
        EXPECT_LE(comp->kind_count, (int)std::ceil(span / (M_PI / 2)) + 1) << c.start;
    }
}

TEST_F(Shape, RectangleIsOneClosedComponent)
{
    const double m[6] = {0, 1, -1, 0, 30, 0};  // a quarter turn
    path_moveto(b, 1, 1);
    path_lineto(b, 2, 2);
    ASSERT_EQ(path_rect(b, m, 2, 3, 10, 4), 1);
    EXPECT_FALSE(path_builder_open(b));
    p = path_take(b);
    ASSERT_EQ(p->count, 2);
    EXPECT_EQ(p->components[0]->mark, 1);  // the open sub-path, ended
    const path_component *c = p->components[1];
    // Four lines need five points, the last one returning to the first corner.
    EXPECT_EQ(c->point_count, 5);
    EXPECT_EQ(count_kind(c, PATH_LINE), 4);
    EXPECT_EQ(c->mark, 0);
    EXPECT_EQ(c->closing_line_added, 1);
    // (x, y) -> (−y + 30, x): the rectangle 2..12 × 3..7 lands on 23..27 × 2..12.
    EXPECT_EQ(c->box.x0, 23);
    EXPECT_EQ(c->box.x1, 27);
    EXPECT_EQ(c->box.y0, 2);
    EXPECT_EQ(c->box.y1, 12);
}

// Distance from (x, y) to the segment a-b.
double seg_dist(double x, double y, const float *a, const float *b)
{
    double dx = b[0] - a[0], dy = b[1] - a[1], len2 = dx * dx + dy * dy;
    // A segment of zero length would divide by zero, so t = 0 measures to a instead.
    double t = len2 > 0 ? ((x - a[0]) * dx + (y - a[1]) * dy) / len2 : 0;
    // Clamping measures to the nearer end when the foot falls outside: for (0, 0) to (10, 0), the
    // point (13, 4) has t = 1.3, cut to 1, and distance 5.
    t = std::max(0.0, std::min(1.0, t));
    return std::hypot(x - (a[0] + t * dx), y - (a[1] + t * dy));
}

TEST_F(Shape, FlatteningStaysWithinTheTolerance)
{
    const float curves[][8] = {
        {0, 0, 0, 100, 100, 100, 100, 0},
        {0, 0, 300, 40, -200, 40, 100, 0},   // an S with a loop-like swing
        {10, 10, 10.1f, 10.2f, 10.2f, 10.1f, 10.3f, 10.3f},  // shorter than the tolerance
        {0, 0, 1000, 0, 0, 1000, 1000, 1000},
        {5, 5, 5, 5, 5, 5, 5, 5},
    };
    const float tolerances[] = {0.25f, 0.5f, 2.0f};
    for (const auto &q : curves)
        for (float f : tolerances) {
            path_builder_reset(b);
            path_moveto(b, q[0], q[1]);
            path_curveto(b, q[2], q[3], q[4], q[5], q[6], q[7]);
            path_release(p);
            const path_component *c = finish(0);
            int n = 0;
            // n receives the number of points, so poly holds 2·n floats. The array is the caller's
            // to free with lib_free.
            float *poly = path_flatten_component(c, f, &n);
            ASSERT_NE(poly, nullptr);
            // Even the curve whose four points coincide must yield a start and an end.
            ASSERT_GE(n, 2);
            EXPECT_EQ(poly[0], q[0]);
            EXPECT_EQ(poly[2 * n - 2], c->points[2 * c->point_count - 2]);
            double worst = 0;
            for (int s = 0; s <= 2000; s++) {
                double t = s / 2000.0;
                double x = bez(t, q[0], q[2], q[4], q[6]), y = bez(t, q[1], q[3], q[5], q[7]);
                // Each sample takes its nearest segment anywhere on the polyline, so the test does
                // not depend on how the curve was divided.
                double best = 1e300;
                for (int i = 0; i + 1 < n; i++)
                    best = std::min(best, seg_dist(x, y, poly + 2 * i, poly + 2 * i + 2));
                worst = std::max(worst, best);
            }
            // The slack covers rounding: a tolerance of 0.25 allows 0.25035.
            EXPECT_LE(worst, f * 1.001 + 1e-4) << "tolerance " << f;
            lib_free(poly);
        }
}

TEST_F(Shape, FlatteningOfNonFiniteCurvesIsBounded)
{
    // Comparisons with NaN are false, so a flatness test alone might never be met. Such a curve
    // must give a count of 1, and −1 when the last argument is 0.
    const float q[8] = {0, 0, NAN, 1, 2, INFINITY, 3, 3};
    float out[64];
    EXPECT_EQ(path_flatten_curve(q, 0.5f, out, 64), 1);
    EXPECT_EQ(path_flatten_curve(q, 0.5f, out, 0), -1);
}

} // namespace
