// Exported calls of paths and matrices.  Points in user millimetres go through the current
// matrix into device pixels at once and into the open device's path builder.  A move is lazy:
// the point enters the builder only when something is drawn from it.
//
// Every number is checked first: a non-finite argument, or one whose image in device pixels is
// not finite, is refused with 1201050 and changes nothing.
#include <cmath>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/path.h"

// Device pixels beyond this are refused: the builder keeps single-precision points.
static const f64 device_limit = 1e30;

// Maps a user point through the current matrix into out. It leaves the current point and the
// builder alone, so callers run it before they change any state.
static int map_point(const char *call, f64 x, f64 y, f64 out[2])
{
    mtx_map_point(mtx_current(), x, y, &out[0], &out[1]);
    // Written as a negated <= so that a NaN, for which every comparison is false, is refused along
    // with values past the limit.
    if (!(std::fabs(out[0]) <= device_limit && std::fabs(out[1]) <= device_limit))
        return err_issue_s(ERR_API_NOT_FINITE, call), 0;
    return 1;
}

// The mapped vector is added to api.cp, which is already in device pixels; with a matrix that
// doubles lengths, (5, 0) from (100, 200) gives (110, 200). api.cp itself does not move, and
// callers must have checked api.cp_set.
static int map_relative(const char *call, f64 dx, f64 dy, f64 out[2])
{
    f64 vx, vy;
    mtx_map_vector(mtx_current(), dx, dy, &vx, &vy);
    out[0] = api.cp[0] + vx;
    out[1] = api.cp[1] + vy;
    if (!(std::fabs(out[0]) <= device_limit && std::fabs(out[1]) <= device_limit))
        return err_issue_s(ERR_API_NOT_FINITE, call), 0;
    return 1;
}

// A builder call that fails may have issued its own error, which is kept; only a silent failure is
// reported as lack of memory. The result is 0 so callers can return it directly.
static int no_memory_unless_pending(void)
{
    if (!err_pending())
        err_no_memory();
    return 0;
}

// Puts the remembered current point into the builder as the start of a sub-path.
static int start_subpath(void)
{
    if (api.cp_started)
        return 1;
    // Only the builder's copy is narrowed to single precision. api.cp stays double, so a chain of
    // relative calls does not add up that rounding.
    if (!path_moveto(api.builder, (f32)api.cp[0], (f32)api.cp[1]))
        return no_memory_unless_pending();
    api.cp_started = 1;
    return 1;
}

static int move_to(const f64 p[2])
{
    // Only a point that was drawn from has a sub-path to end. Otherwise the old point is simply
    // overwritten: moves to (0, 0) and (5, 5) followed by a line put only (5, 5) in as a start.
    if (api.cp_started) {
        if (!path_end_subpath(api.builder, 1))
            return no_memory_unless_pending();
        api.cp_started = 0;
    }
    // The new point is stored after the old sub-path has ended, so a failure above leaves the
    // current point as it was.
    api.cp_set = 1;
    api.cp[0] = p[0];
    api.cp[1] = p[1];
    return 1;
}

PF_API int PF_move(double x, double y)
{
    f64 p[2];
    if (!api_need_device("PF_move") || !api_finite("PF_move", {x, y}) || !map_point("PF_move", x, y, p))
        return 0;
    return move_to(p);
}

PF_API int PF_rmove(double dx, double dy)
{
    f64 p[2];
    if (!api_need_device("PF_rmove") || !api_finite("PF_rmove", {dx, dy}))
        return 0;
    // An offset has no meaning without a current point, and map_relative does not test for one.
    if (!api.cp_set)
        return err_issue(ERR_API_NO_POINT), 0;
    if (!map_relative("PF_rmove", dx, dy, p))
        return 0;
    return move_to(p);
}

static int line_to(const f64 p[2])
{
    if (!start_subpath())
        return 0;
    if (!path_lineto(api.builder, (f32)p[0], (f32)p[1]))
        return no_memory_unless_pending();
    // The current point advances only once the builder has accepted the line, so it stays at the
    // end of the last good segment after a failure.
    api.cp[0] = p[0];
    api.cp[1] = p[1];
    return 1;
}

PF_API int PF_line(double x, double y)
{
    f64 p[2];
    if (!api_need_device("PF_line") || !api_finite("PF_line", {x, y}))
        return 0;
    if (!api.cp_set)
        return err_issue(ERR_API_NO_POINT), 0;
    return map_point("PF_line", x, y, p) && line_to(p);
}

PF_API int PF_rline(double dx, double dy)
{
    f64 p[2];
    if (!api_need_device("PF_rline") || !api_finite("PF_rline", {dx, dy}))
        return 0;
    if (!api.cp_set)
        return err_issue(ERR_API_NO_POINT), 0;
    return map_relative("PF_rline", dx, dy, p) && line_to(p);
}

static int curve_to(const f64 p[6])
{
    if (!start_subpath())
        return 0;
    if (!path_curveto(api.builder, (f32)p[0], (f32)p[1], (f32)p[2], (f32)p[3], (f32)p[4], (f32)p[5]))
        return no_memory_unless_pending();
    // The last pair is the curve's end and becomes the current point; the two control points are
    // not kept.
    api.cp[0] = p[4];
    api.cp[1] = p[5];
    return 1;
}

PF_API int PF_curve(double x1, double y1, double x2, double y2, double x3, double y3)
{
    f64 p[6];
    if (!api_need_device("PF_curve") || !api_finite("PF_curve", {x1, y1, x2, y2, x3, y3}))
        return 0;
    if (!api.cp_set)
        return err_issue(ERR_API_NO_POINT), 0;
    return map_point("PF_curve", x1, y1, p) && map_point("PF_curve", x2, y2, p + 2) &&
           map_point("PF_curve", x3, y3, p + 4) && curve_to(p);
}

PF_API int PF_rcurve(double x1, double y1, double x2, double y2, double x3, double y3)
{
    f64 p[6];
    if (!api_need_device("PF_rcurve") || !api_finite("PF_rcurve", {x1, y1, x2, y2, x3, y3}))
        return 0;
    if (!api.cp_set)
        return err_issue(ERR_API_NO_POINT), 0;
    // All three offsets count from the point where the curve starts, not from each other, as
    // api.cp moves only in curve_to. From (10, 10) under the identity, (1, 0), (2, 0), (3, 0) give
    // x = 11, 12, 13.
    return map_relative("PF_rcurve", x1, y1, p) && map_relative("PF_rcurve", x2, y2, p + 2) &&
           map_relative("PF_rcurve", x3, y3, p + 4) && curve_to(p);
}

PF_API int PF_arc(double cx, double cy, double radius, double start, double end, int clockwise)
{
    if (!api_need_device("PF_arc") || !api_finite("PF_arc", {cx, cy, radius, start, end}))
        return 0;
    // Bounds the whole circle by a square about the origin before the builder is touched: centre
    // (10, -20) and radius 5 give reach 35, tested at (35, 35) and (-35, 35).
    f64 reach = std::fabs(cx) + std::fabs(cy) + std::fabs(radius), corner[2];
    if (!map_point("PF_arc", reach, reach, corner) || !map_point("PF_arc", -reach, reach, corner))
        return 0;
    // An existing current point goes in ahead of the arc; without one, path_arc gets the builder
    // as it stands.
    if (api.cp_set && !start_subpath())
        return 0;
    f64 end_point[2];
    if (!path_arc(api.builder, mtx_current(), cx, cy, radius, start, end, clockwise, end_point))
        return no_memory_unless_pending();
    api.cp[0] = end_point[0];
    api.cp[1] = end_point[1];
    // The arc's end is already in the builder, so a following line continues from it without
    // another start point.
    api.cp_set = api.cp_started = 1;
    return 1;
}

PF_API int PF_rect(double x, double y, double width, double height)
{
    f64 p[2];
    // p is scratch space here: the four corners are mapped only to test their range, and path_rect
    // is given the user values and the matrix.
    if (!api_need_device("PF_rect") || !api_finite("PF_rect", {x, y, width, height}) ||
        !map_point("PF_rect", x, y, p) || !map_point("PF_rect", x + width, y + height, p) ||
        !map_point("PF_rect", x + width, y, p) || !map_point("PF_rect", x, y + height, p))
        return 0;
    if (!path_rect(api.builder, mtx_current(), x, y, width, height))
        return no_memory_unless_pending();
    // No current point remains after a rectangle, so a line or curve needs a new move first.
    api.cp_set = api.cp_started = 0;
    return 1;
}

PF_API int PF_end_edge(int mark)
{
    if (!api_need_device("PF_end_edge"))
        return 0;
    if (mark != 0 && mark != 1)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_end_edge"), 0;
    if (!api.cp_set)
        return 0;
    // A point that was only moved to is put in now, so there is a sub-path for the mark to apply
    // to.
    if (!start_subpath())
        return 0;
    if (!path_end_subpath(api.builder, (u8)mark))
        return no_memory_unless_pending();
    api.cp_set = api.cp_started = 0;
    return 1;
}

PF_API gob *PF_path(void)
{
    if (!api_need_device("PF_path"))
        return nullptr;
    // Ends the sub-path still in progress as an open one before the path is taken, including one
    // that is just a moved-to point.
    if (api.cp_set) {
        if (!start_subpath())
            return nullptr;
        if (!path_end_subpath(api.builder, 1))
            return no_memory_unless_pending(), nullptr;
        api.cp_set = api.cp_started = 0;
    }
    path *p = path_take(api.builder);
    if (!p)
        return no_memory_unless_pending(), nullptr;
    return gob_handle_new(GOB_PATH, p);
}

PF_API int PF_current_point(float *x, float *y)
{
    if (!api_need_device("PF_current_point"))
        return 0;
    if (!x || !y)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_current_point"), 0;
    if (!api.cp_set)
        return err_issue(ERR_API_NO_POINT), 0;
    f64 inv[6], ux, uy;
    if (!mtx_invert(mtx_current(), inv))
        return 0;
    // The answer is in the user space of the matrix in force now, not the one used when the point
    // was set: after a move to (10, 0) under the identity and a scale by 2, it reads (5, 0).
    mtx_map_point(inv, api.cp[0], api.cp[1], &ux, &uy);
    *x = (float)ux;
    *y = (float)uy;
    return 1;
}

// Segments of a component as the caller sees them: a closing line the builder added to a
// component left open is not one of them.
static i32 visible_segments(const path_component *c)
{
    return c->kind_count - (c->mark == 1 && c->closing_line_added && c->kind_count > 0 ? 1 : 0);
}

// The arrays are optional and need one entry per component, so a first call with only count gives
// their size. A points[i] buffer needs 6 x segments + 2 doubles: 3 segments take 20.
PF_API int PF_edges(gob *g, int *count, int *open_marks, int *segments, double **points)
{
    if (!count)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_edges"), 0;
    f64 inv[6];
    if (!mtx_invert(mtx_current(), inv))
        return 0;
    if (!g || g->kind != GOB_PATH)
        return err_issue(ERR_API_NOT_PATH), 0;
    const path *p = (const path *)g->body;
    *count = p->count;
    for (i32 i = 0; i < p->count; i++) {
        const path_component *c = p->components[i];
        i32 n = visible_segments(c);
        if (segments)
            segments[i] = n;
        if (open_marks)
            open_marks[i] = c->mark;
        if (!points)
            continue;
        // When a missing buffer stops the call here, the count and the entries of earlier
        // components have already been written.
        if (!points[i])
            return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_edges"), 0;
        f64 *out = points[i];
        const f32 *pt = c->points;
        auto put = [&](const f32 *q) {
            mtx_map_point(inv, q[0], q[1], &out[0], &out[1]);
            out += 2;
        };
        for (i32 s = 0; s < n; s++) {
            if (c->kinds[s] == PATH_CURVE) {
                // Each segment writes its start and two control points. Its end is left to the
                // next segment or to the final put, so shared points appear once.
                put(pt), put(pt + 2), put(pt + 4);
                pt += 6;
            } else {
                // A line is given in the same form as a curve, with its control points on its
                // start and its end.
                put(pt), put(pt), put(pt + 2);
                pt += 2;
            }
        }
        // Writes the end of the last visible segment, or the lone start point when there are none.
        put(pt);
    }
    return 1;
}

// ---- matrices ----

static bool matrix_finite(const f64 *m)
{
    // Stricter than finiteness: an entry above device_limit is refused too, and the negated test
    // catches NaN.
    for (int i = 0; i < 6; i++)
        if (!(std::fabs(m[i]) <= device_limit))
            return false;
    return true;
}

// Runs a change of the current matrix; one whose result is not finite is taken back.
template <class F>
static int matrix_change(const char *call, std::initializer_list<double> args, F change)
{
    if (!api_need_device(call) || !api_finite(call, args))
        return 0;
    f64 before[6];
    // A copy of the values is needed, as the change below replaces the current matrix.
    memcpy(before, mtx_current(), sizeof before);
    if (!change())
        return err_pending() ? 0 : (err_issue_s(ERR_API_NO_DEVICE, call), 0);
    // Finite arguments can still build up too large a result: two scales by 1e20 from the identity
    // reach 1e40, and the second is undone.
    if (!matrix_finite(mtx_current())) {
        mtx_set_current(before);
        return err_issue_s(ERR_API_NOT_FINITE, call), 0;
    }
    return 1;
}

PF_API int PF_set_matrix(const double m[6])
{
    // Must come first, because building the argument list below reads all six entries.
    if (!m)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_set_matrix"), 0;
    return matrix_change("PF_set_matrix", {m[0], m[1], m[2], m[3], m[4], m[5]}, [&] { return mtx_set_current(m); });
}

PF_API int PF_current_matrix(double m[6])
{
    if (!m)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_current_matrix"), 0;
    if (!api_need_device("PF_current_matrix"))
        return 0;
    memcpy(m, mtx_current(), 6 * sizeof(double));
    return 1;
}

PF_API int PF_concat_matrix(double a, double b, double c, double d, double tx, double ty)
{
    const f64 n[6] = {a, b, c, d, tx, ty};
    return matrix_change("PF_concat_matrix", {a, b, c, d, tx, ty}, [&] { return mtx_concat(n); });
}

PF_API int PF_rotate(double angle)
{
    return matrix_change("PF_rotate", {angle}, [&] { return mtx_rotate(angle); });
}

PF_API int PF_scale(double sx, double sy)
{
    return matrix_change("PF_scale", {sx, sy}, [&] { return mtx_scale(sx, sy); });
}

// Points already given stay put, since they are held in device pixels. Under the identity, a move
// to (10, 0), a translation by (5, 0) and a line to (10, 0) draw from x = 10 to x = 15.
PF_API int PF_translate(double tx, double ty)
{
    return matrix_change("PF_translate", {tx, ty}, [&] { return mtx_translate(tx, ty); });
}

// An angle whose remainder by pi lies within 1e-10 of pi/2 has no tangent.
static bool at_right_angle(f64 angle) { return std::fabs(std::fabs(std::fmod(angle, M_PI)) - M_PI / 2) <= 1e-10; }

// Angles are in radians and whole multiples of pi drop out, so 3 pi/2 is refused like pi/2, and
// -pi/2 through the absolute value. If both angles are bad, alpha's error is the one issued.
int api_skew_check(double alpha, double beta)
{
    if (at_right_angle(alpha))
        return err_issue(ERR_API_SKEW_ALPHA), 0;
    if (at_right_angle(beta))
        return err_issue(ERR_API_SKEW_BETA), 0;
    return 1;
}

PF_API int PF_skew(double alpha, double beta)
{
    // Device and finiteness are tested ahead of the angles, although matrix_change tests them
    // again: the remainder of an infinite angle is NaN, which would pass the right-angle test.
    if (!api_need_device("PF_skew") || !api_finite("PF_skew", {alpha, beta}) || !api_skew_check(alpha, beta))
        return 0;
    return matrix_change("PF_skew", {alpha, beta}, [&] { return mtx_skew(alpha, beta); });
}

PF_API int PF_save_matrix(void) { return api_need_device("PF_save_matrix") && mtx_save(); }

PF_API int PF_restore_matrix(void) { return api_need_device("PF_restore_matrix") && mtx_restore(); }
