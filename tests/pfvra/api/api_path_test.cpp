// Path and matrix exports: a table of good and bad arguments for every call, and the shapes the
// path calls build, read back with PF_edges.
#include <cmath>
#include <functional>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/path.h"
#include "tests/pfvra/api/api_fixture.h"

// Exercises the path and matrix calls in sequence and checks what they return, which error code
// they leave and which geometry they store. The fixture starts each of its tests from an identity
// matrix, so coordinates given to a call are the ones read back until a test changes the matrix.
// The tests work on the library's shared state of current path, current point, matrix stack and
// error code, so the order of calls matters. Shapes are collected by take(), which gets the path
// from PF_path, copies it out through PF_edges and releases the handle. The decomposition test
// stands apart and works on plain numbers without the fixture.
class api_path : public api_memory_device<100, 100> {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the matrix call below needs an open device.
        api_memory_device::SetUp();
        static const double identity[6] = {1, 0, 0, 1, 0, 0};
        ASSERT_EQ(PF_set_matrix(identity), 1);
    }
    // The path built so far as its components' (segments, mark, points).
    struct component {
        // A mark of 0 belongs to a closed component, such as PF_rect makes, and 1 to one left
        // open, such as a move and a line.
        int segments, mark;
        // Holds x, y pairs. Straight or curved, a segment is stored as a cubic that shares its
        // start with the end of the one before, so n segments have 3n + 1 points.
        std::vector<double> points;
    };
    // Asks PF_edges three times, because each answer gives the sizes for the next: the component
    // count, then segments and marks per component, then the points. Outputs not wanted in a round
    // are passed as null.
    std::vector<component> take()
    {
        gob *g = PF_path();
        EXPECT_NE(g, nullptr);
        int count = 0;
        EXPECT_EQ(PF_edges(g, &count, nullptr, nullptr, nullptr), 1);
        std::vector<int> segs(count), marks(count);
        EXPECT_EQ(PF_edges(g, &count, marks.data(), segs.data(), nullptr), 1);
        std::vector<component> out(count);
        std::vector<double *> ptrs(count);
        for (int i = 0; i < count; i++) {
            // No segments give 2 numbers (one point), one segment gives 8 and four give 26.
            out[i] = {segs[i], marks[i], std::vector<double>(2 * (3 * segs[i] + 1))};
            // The pointer stays good because out already has its final size and this vector is not
            // resized after it.
            ptrs[i] = out[i].points.data();
        }
        EXPECT_EQ(PF_edges(g, &count, nullptr, nullptr, ptrs.data()), 1);
        // The points are copies by now, so the result outlives the handle.
        gob_handle_release(g);
        return out;
    }
};

// The rows share one device and run from top to bottom, so a row's outcome can depend on the rows
// above it; inserting or moving one can change later results.
TEST_F(api_path, arguments_of_every_call)
{
    const double bad = NAN, inf = INFINITY;
    double m[6] = {1, 0, 0, 1, 0, 0}, nan_m[6] = {1, 0, bad, 1, 0, 0}, fm[6];
    float fx, fy;
    struct call {
        const char *name;
        std::function<int()> run;
        // The expected return value and the expected error code, where 0 means that none was
        // recorded.
        int result, code;
    };
    // The first seven rows must precede the first successful move, which supplies a current point.
    // Values of 1e300 are finite doubles but exceed the float range of about 3.4e38, and are
    // refused as not finite. In the overflowing scale the first call succeeds and the second would
    // reach 1e400, beyond a double, so the row yields 0 with one factor of 1e200 kept. One save
    // allows one restore, and the next meets the base. The singular scale comes last because
    // reading the current point needs the matrix's inverse.
    const std::vector<call> calls = {
        {"line without point", [] { return PF_line(1, 1); }, 0, ERR_API_NO_POINT},
        {"rline without point", [] { return PF_rline(1, 1); }, 0, ERR_API_NO_POINT},
        {"rmove without point", [] { return PF_rmove(1, 1); }, 0, ERR_API_NO_POINT},
        {"curve without point", [] { return PF_curve(1, 1, 2, 2, 3, 3); }, 0, ERR_API_NO_POINT},
        {"rcurve without point", [] { return PF_rcurve(1, 1, 2, 2, 3, 3); }, 0, ERR_API_NO_POINT},
        {"current point without point", [&] { return PF_current_point(&fx, &fy); }, 0, ERR_API_NO_POINT},
        {"end edge without point", [] { return PF_end_edge(1); }, 0, 0},
        {"move", [] { return PF_move(1, 2); }, 1, 0},
        {"move nan", [&] { return PF_move(bad, 2); }, 0, ERR_API_NOT_FINITE},
        {"move inf", [&] { return PF_move(1, inf); }, 0, ERR_API_NOT_FINITE},
        {"rmove", [] { return PF_rmove(1, 1); }, 1, 0},
        {"rmove nan", [&] { return PF_rmove(1, bad); }, 0, ERR_API_NOT_FINITE},
        {"rmove huge", [] { return PF_rmove(1e300, 0); }, 0, ERR_API_NOT_FINITE},
        {"line", [] { return PF_line(5, 5); }, 1, 0},
        {"line nan", [&] { return PF_line(bad, 5); }, 0, ERR_API_NOT_FINITE},
        {"rline", [] { return PF_rline(1, 0); }, 1, 0},
        {"rline inf", [&] { return PF_rline(inf, 0); }, 0, ERR_API_NOT_FINITE},
        {"curve", [] { return PF_curve(1, 1, 2, 2, 3, 3); }, 1, 0},
        {"curve nan", [&] { return PF_curve(1, 1, 2, bad, 3, 3); }, 0, ERR_API_NOT_FINITE},
        {"rcurve", [] { return PF_rcurve(1, 1, 2, 2, 3, 3); }, 1, 0},
        {"rcurve inf", [&] { return PF_rcurve(1, 1, 2, 2, 3, -inf); }, 0, ERR_API_NOT_FINITE},
        {"arc", [] { return PF_arc(10, 10, 5, 0, 1, 0); }, 1, 0},
        {"arc nan", [&] { return PF_arc(10, 10, bad, 0, 1, 0); }, 0, ERR_API_NOT_FINITE},
        {"arc of a million turns", [] { return PF_arc(10, 10, 5, 0, 2e6 * M_PI, 0); }, 0, ERR_PATH_BAD_ARC},
        {"arc huge", [] { return PF_arc(1e300, 10, 5, 0, 1, 0); }, 0, ERR_API_NOT_FINITE},
        {"current point", [&] { return PF_current_point(&fx, &fy); }, 1, 0},
        {"current point null", [&] { return PF_current_point(nullptr, &fy); }, 0, ERR_API_BAD_ARGUMENT},
        {"end edge bad mark", [] { return PF_end_edge(2); }, 0, ERR_API_BAD_ARGUMENT},
        {"end edge", [] { return PF_end_edge(0); }, 1, 0},
        {"rect", [] { return PF_rect(1, 1, 2, 2); }, 1, 0},
        {"rect nan", [&] { return PF_rect(1, 1, bad, 2); }, 0, ERR_API_NOT_FINITE},
        {"rect huge", [] { return PF_rect(1, 1, 1e300, 2); }, 0, ERR_API_NOT_FINITE},
        {"set matrix", [&] { return PF_set_matrix(m); }, 1, 0},
        {"set matrix nan", [&] { return PF_set_matrix(nan_m); }, 0, ERR_API_NOT_FINITE},
        {"set matrix null", [] { return PF_set_matrix(nullptr); }, 0, ERR_API_BAD_ARGUMENT},
        {"current matrix", [&] { return PF_current_matrix(fm); }, 1, 0},
        {"current matrix null", [] { return PF_current_matrix(nullptr); }, 0, ERR_API_BAD_ARGUMENT},
        {"concat", [] { return PF_concat_matrix(1, 0, 0, 1, 2, 3); }, 1, 0},
        {"concat inf", [&] { return PF_concat_matrix(1, 0, 0, inf, 2, 3); }, 0, ERR_API_NOT_FINITE},
        {"rotate", [] { return PF_rotate(0.5); }, 1, 0},
        {"rotate nan", [&] { return PF_rotate(bad); }, 0, ERR_API_NOT_FINITE},
        {"scale", [] { return PF_scale(2, 3); }, 1, 0},
        {"scale inf", [&] { return PF_scale(inf, 3); }, 0, ERR_API_NOT_FINITE},
        {"scale overflowing", [] { return PF_scale(1e200, 1) && PF_scale(1e200, 1); }, 0, ERR_API_NOT_FINITE},
        {"translate", [] { return PF_translate(2, 3); }, 1, 0},
        {"translate nan", [&] { return PF_translate(2, bad); }, 0, ERR_API_NOT_FINITE},
        {"skew", [] { return PF_skew(0.1, 0.2); }, 1, 0},
        {"skew alpha at 90", [] { return PF_skew(M_PI / 2, 0); }, 0, ERR_API_SKEW_ALPHA},
        {"skew alpha at -270", [] { return PF_skew(-3 * M_PI / 2, 0); }, 0, ERR_API_SKEW_ALPHA},
        {"skew beta at -90", [] { return PF_skew(0, -M_PI / 2); }, 0, ERR_API_SKEW_BETA},
        {"skew nan", [&] { return PF_skew(bad, 0); }, 0, ERR_API_NOT_FINITE},
        {"save", [] { return PF_save_matrix(); }, 1, 0},
        {"restore", [] { return PF_restore_matrix(); }, 1, 0},
        {"restore at base", [] { return PF_restore_matrix(); }, 0, ERR_MTX_RESTORE_AT_BASE},
        {"edges of nothing", [] {
             int n;
             return PF_edges(nullptr, &n, nullptr, nullptr, nullptr);
         }, 0, ERR_API_NOT_PATH},
        {"singular matrix", [] { return PF_scale(0, 1); }, 1, 0},
        {"current point singular", [&] { return PF_move(0, 0), PF_current_point(&fx, &fy); }, 0, ERR_MTX_SINGULAR},
    };
    for (const call &c : calls) {
        // Without this, a code left by a refused row would be taken for that of the next row,
        // which may expect 0.
        err_clear();
        EXPECT_EQ(c.run(), c.result) << c.name;
        EXPECT_EQ(err_code(), c.code) << c.name;
    }
    // The refused matrix changes left the matrix as it was: scaled by 1e200 once, then by 0.
    PF_current_matrix(fm);
    // The scale by 0 turns a finite first entry into 0, whereas an accepted overflow would have
    // left infinity, and infinity times 0 is NaN.
    EXPECT_TRUE(std::isfinite(fm[0]));
    err_clear();
    PF_close_device();
    // With the device closed, even valid arguments are refused.
    EXPECT_EQ(PF_move(1, 1), 0);
    EXPECT_EQ(err_code(), ERR_API_NO_DEVICE);
    EXPECT_EQ(PF_path(), nullptr);
    EXPECT_EQ(PF_save_matrix(), 0);
    err_clear();
}

// Taking the path leaves none behind, so each block starts afresh. The block that changes the
// matrix stands last, since the earlier ones expect their coordinates back unchanged.
TEST_F(api_path, shapes)
{
    // A move replaced by another leaves nothing; the line starts at the second move.
    ASSERT_EQ(PF_move(1, 1) && PF_move(2, 3) && PF_line(4, 3), 1);
    auto c = take();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].segments, 1);
    EXPECT_EQ(c[0].mark, 1);
    // A straight line has its two controls on its ends, hence each end appears twice.
    EXPECT_EQ(c[0].points, (std::vector<double>{2, 3, 2, 3, 4, 3, 4, 3}));
    // A rectangle: closed, four segments, 13 points, and no current point after it.
    ASSERT_EQ(PF_rect(1, 2, 3, 4), 1);
    // This refused call must also add nothing to the path, which is taken only afterwards.
    EXPECT_EQ(PF_rline(1, 1), 0);
    EXPECT_EQ(err_code(), ERR_API_NO_POINT);
    err_clear();
    c = take();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].segments, 4);
    EXPECT_EQ(c[0].mark, 0);
    EXPECT_EQ(c[0].points.size(), 26u);
    // Numbers 24 and 25 are the thirteenth point, back at the starting corner (1, 2).
    EXPECT_EQ(c[0].points[24], 1.0);
    EXPECT_EQ(c[0].points[25], 2.0);
    // A lone move becomes a one-point component.
    ASSERT_EQ(PF_move(7, 8), 1);
    c = take();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].segments, 0);
    EXPECT_EQ(c[0].points, (std::vector<double>{7, 8}));
    // Quarter arc: one curve with controls 4/3 tan(pi/8) from its ends.
    ASSERT_EQ(PF_arc(0, 0, 1, 0, M_PI / 2, 0), 1);
    c = take();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].segments, 1);
    // About 0.5523 for a unit circle.
    const double k = 4.0 / 3.0 * std::tan(M_PI / 8);
    // The controls lie along the tangents: straight up from (1, 0) to (1, k), and level with (0,
    // 1) at (k, 1).
    const double want[] = {1, 0, 1, k, k, 1, 0, 1};
    for (int i = 0; i < 8; i++)
        EXPECT_NEAR(c[0].points[i], want[i], 1e-6) << i;
    // A piece spans at most a quarter turn. Going clockwise from 0 to pi/2 takes the long way, 3
    // pi/2, hence 3 pieces; 4 pi keeps both turns and gives 8. From 1 to 0.5 counterclockwise the
    // sweep wraps to 2 pi - 0.5, about 5.78, or 3.7 quarters, which rounds up to 4.
    struct arc_case {
        double start, end;
        int clockwise, segments;
    } arcs[] = {{0, 3 * M_PI / 2, 0, 3}, {0, M_PI / 2, 1, 3}, {0, 4 * M_PI, 0, 8}, {1, 0.5, 0, 4}};
    for (const auto &a : arcs) {
        ASSERT_EQ(PF_arc(0, 0, 10, a.start, a.end, a.clockwise), 1);
        c = take();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].segments, a.segments) << a.start << " " << a.end << " " << a.clockwise;
        // Three points of two numbers make a step of 6. With 3 segments there are 20 numbers, so i
        // takes 0, 6, 12 and 18, the last being the arc's end.
        for (size_t i = 0; i < c[0].points.size(); i += 6)  // every piece starts on the circle
            EXPECT_NEAR(std::hypot(c[0].points[i], c[0].points[i + 1]), 10, 1e-4);
    }
    // An arc from a current point elsewhere draws a line to its start first.
    ASSERT_EQ(PF_move(20, 20) && PF_arc(0, 0, 1, 0, 1, 0), 1);
    float x, y;
    ASSERT_EQ(PF_current_point(&x, &y), 1);
    EXPECT_NEAR(x, std::cos(1.0), 1e-6);
    EXPECT_NEAR(y, std::sin(1.0), 1e-6);
    c = take();
    ASSERT_EQ(c.size(), 1u);
    // The joining line and a single curve, as 1 radian is less than a quarter turn.
    EXPECT_EQ(c[0].segments, 2);
    EXPECT_EQ(c[0].points[0], 20);
    // Index 4 is the x of the line's second control, which coincides with its end (1, 0).
    EXPECT_EQ(c[0].points[4], 1);  // the line's end is the arc's start
    // Points go through the current matrix, and come back through its inverse.
    ASSERT_EQ(PF_scale(2, 4) && PF_translate(1, 1) && PF_move(1, 1) && PF_rline(1, 0), 1);
    ASSERT_EQ(PF_current_point(&x, &y), 1);
    // The relative line ends at user (2, 1), which is device (6, 8); the inverse gives 6 / 2 - 1 =
    // 2 and 8 / 4 - 1 = 1.
    EXPECT_FLOAT_EQ(x, 2);
    EXPECT_FLOAT_EQ(y, 1);
    gob *p = PF_path();
    // The body is read in place, so the handle must be held until the checks are done.
    path *dev = (path *)p->body;
    EXPECT_EQ(dev->components[0]->points[0], 4.0f);  // (1 + 1) * 2
    // Likewise (1 + 1) * 4: the later translation applies to the point before the earlier scale.
    EXPECT_EQ(dev->components[0]->points[1], 8.0f);
    gob_handle_release(p);
}

TEST(api_matrix, decompose)
{
    // Angles are expected from 0 up to 2 pi, so a turn of -pi/2 appears as 3 pi/2. A mirror shows
    // as a negative sx: {1, 0, 0, -1} is -1 in x with a half turn. Of the two singular matrices,
    // {2, 0, 4, 0} gives zeros throughout, while {0, 0, 3, 4} keeps sy = 5, the length of (3, 4),
    // and an angle of about 5.64.
    static const struct {
        f64 m[4];
        f64 sx, sy, shear, angle;
    } cases[] = {
        {{0, -1, 1, 0}, 1, 1, 0, 3 * M_PI / 2},
        {{2, 0, 0, 3}, 2, 3, 0, 0},
        {{-1, 0, 0, -1}, 1, 1, 0, M_PI},
        {{1, 0, 0, -1}, -1, 1, 0, M_PI},
        {{2, 0, 4, 0}, 0, 0, 0, 0},
        {{0, 0, 3, 4}, 0, 5, 0, std::atan2(-3.0, 4.0) + 2 * M_PI},
    };
    for (const auto &c : cases) {
        f64 sx, sy, shear, angle;
        mtx_decompose(c.m, &sx, &sy, &shear, &angle);
        EXPECT_NEAR(sx, c.sx, 1e-12);
        EXPECT_NEAR(sy, c.sy, 1e-12);
        EXPECT_NEAR(shear, c.shear, 1e-12);
        // Compared without reducing by full turns, so an equal direction expressed outside that
        // range would fail.
        EXPECT_NEAR(angle, c.angle, 1e-12);
    }
}
