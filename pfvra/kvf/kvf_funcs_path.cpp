// Builtins that build paths from a current point, take paths apart, and change the current
// transformation matrix.
//
// Coordinates arrive in user space and are mapped through the current matrix at once, so the
// builder holds device pixels.  A move only records the current point; the first drawing step
// after it starts the sub-path there (start_subpath).  A failing step leaves the path as it was
// before that step; earlier steps of the same call (the first pairs of a line) stay.
#include <cmath>
#include <initializer_list>

#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/path.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/kvf/kvf_objects.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_strfile.h"

namespace {

qel_rc lib_error(int code, const char *name)
{
    err_issue_s(code, name);
    return kvf_lib_error();
}

// Numbers for the matrix: every one finite, else 1201050 with the builtin's name.
int finite(const char *name, std::initializer_list<f64> v)
{
    for (f64 x : v)
        if (!std::isfinite(x))
            return err_issue_s(ERR_API_NOT_FINITE, name), 0;
    return 1;
}

// A matrix call that found no matrix stack raised nothing: no page is being drawn.
int matrix_done(int ok, const char *name)
{
    if (!ok && !err_pending())
        err_issue_s(ERR_API_NO_DEVICE, name);
    return ok;
}

path_builder *builder(void)
{
    kvf_path_state *ps = kvf_path();
    if (!ps->builder)
        ps->builder = path_create();
    return ps->builder;
}

// Issues the lazy move-to at the current point (which must exist).
int start_subpath(void)
{
    kvf_path_state *ps = kvf_path();
    if (ps->path_open)
        return 1;
    path_builder *b = builder();
    if (!b || !path_moveto(b, (f32)ps->point[0], (f32)ps->point[1]))
        return 0;
    ps->path_open = 1;
    return 1;
}

// Ends the sub-path of the current point with mark (0 closed, 1 open); no current point after.
int end_subpath(u8 mark)
{
    kvf_path_state *ps = kvf_path();
    if (!start_subpath() || !path_end_subpath(ps->builder, mark))
        return 0;
    ps->point_set = ps->path_open = 0;
    return 1;
}

qel_rc path_result(path *p)
{
    if (!p)
        return kvf_lib_fail();
    return qel_ret_with_decref(kvf_new_path(p));
}

// ---- moves, lines and curves

// move (m) and rmove (rm, second word set): n x, n y.
qel_rc bi_move(qel_obj **args, int argc, qel_func *self)
{
    f64 x, y, p[2];
    if (qel_typecheck(args, argc, self, "nn", &x, &y) != qel_rc::ok)
        return qel_rc::fail;
    kvf_path_state *ps = kvf_path();
    int relative = self->word2 != nullptr;
    if (relative && !ps->point_set)
        return lib_error(ERR_API_NO_POINT, self->bname);
    if (!kvf_apply_matrix(&p[0], &p[1], x, y, relative, self->bname))
        return kvf_lib_error();
    if (ps->path_open) {
        if (!path_end_subpath(ps->builder, 1))
            return kvf_lib_fail();
        ps->path_open = 0;
    }
    ps->point[0] = p[0];
    ps->point[1] = p[1];
    ps->point_set = 1;
    return qel_rc::ok;
}

// Checks a list of numbers given in groups: at least and a multiple of `group`, and a current
// point.
qel_rc check_groups(int argc, qel_func *self, int group, int few, int bad_count)
{
    if (argc < group)
        return lib_error(few, self->bname);
    if (argc % group)
        return lib_error(bad_count, self->bname);
    if (!kvf_path()->point_set)
        return lib_error(ERR_API_NO_POINT, self->bname);
    return qel_rc::ok;
}

// Drawing steps given as groups of numbers: pairs for lines, groups of six for curves.
struct segment_kind {
    int group;
    int few, bad_count;  // errors for fewer numbers than one group and for a broken group
};
const segment_kind LINES = {2, ERR_KVF_LINE_FEW, ERR_KVF_LINE_ODD};
const segment_kind CURVES = {6, ERR_KVF_CURVE_FEW, ERR_KVF_CURVE_GROUPS};

// line (l), rline (rl), curve (c) and rcurve (rc): per group a line to its point, or a cubic
// through its two control points to its end point.  In the second forms the points of a group
// are relative to the current point at the start of that group.
qel_rc bi_segments(qel_obj **args, int argc, qel_func *self)
{
    const segment_kind *k = (const segment_kind *)self->word1;
    if (check_groups(argc, self, k->group, k->few, k->bad_count) != qel_rc::ok)
        return qel_rc::fail;
    kvf_path_state *ps = kvf_path();
    int relative = self->word2 != nullptr, points = k->group / 2;
    for (int i = 0; i < argc; i += k->group) {
        f64 v[6], p[6];
        if (kvf_numbers(args, i, k->group, self, v) != qel_rc::ok)
            return qel_rc::fail;
        for (int j = 0; j < points; j++)
            if (!kvf_apply_matrix(&p[2 * j], &p[2 * j + 1], v[2 * j], v[2 * j + 1], relative, self->bname))
                return kvf_lib_error();
        if (!start_subpath())
            return kvf_lib_fail();
        int ok = points == 1 ? path_lineto(ps->builder, (f32)p[0], (f32)p[1])
                             : path_curveto(ps->builder, (f32)p[0], (f32)p[1], (f32)p[2], (f32)p[3], (f32)p[4],
                                            (f32)p[5]);
        if (!ok)
            return kvf_lib_fail();
        ps->point[0] = p[2 * points - 2];
        ps->point[1] = p[2 * points - 1];
    }
    return qel_rc::ok;
}

// arc_acw and arc_cw (second word set): n cx, n cy, n r, n a0, n a1 in radians.  The arc is cut
// into cubic pieces of at most a quarter turn; a current point that differs from the arc's start
// is joined to it by a line.
qel_rc bi_arc(qel_obj **args, int argc, qel_func *self)
{
    f64 cx, cy, r, a0, a1;
    if (qel_typecheck(args, argc, self, "nnnnn", &cx, &cy, &r, &a0, &a1) != qel_rc::ok)
        return qel_rc::fail;
    // The arc stays inside the square around the centre: when its corners map to finite device
    // pixels, so does every point of the arc.
    f64 reach = std::fabs(cx) + std::fabs(cy) + std::fabs(r), corner[2];
    if (!finite(self->bname, {cx, cy, r, a0, a1}) ||
        !kvf_apply_matrix(&corner[0], &corner[1], reach, reach, 0, self->bname) ||
        !kvf_apply_matrix(&corner[0], &corner[1], -reach, reach, 0, self->bname))
        return kvf_lib_error();
    // Clockwise arcs run on negated angles.  An end before the start moves forward by whole
    // turns; one that lands exactly on the start (arc_cw from 0 to 2 pi) is a full turn, not
    // nothing.
    int cw = self->word2 != nullptr;
    f64 sgn = cw ? -1.0 : 1.0, s0 = sgn * a0, s1 = sgn * a1;
    if (s1 < s0) {
        s1 += 2 * M_PI * std::ceil((s0 - s1) / (2 * M_PI));
        if (s1 <= s0)
            s1 += 2 * M_PI;
        a1 = sgn * s1;
    }
    kvf_path_state *ps = kvf_path();
    path_builder *b = builder();
    if (!b || (ps->point_set && !start_subpath()))
        return kvf_lib_fail();
    f64 end[2];
    if (!path_arc(b, mtx_current(), cx, cy, r, a0, a1, cw, end))
        return kvf_lib_fail();
    ps->point[0] = end[0];
    ps->point[1] = end[1];
    ps->point_set = ps->path_open = 1;
    return qel_rc::ok;
}

// rect: n w, n h from the current point, or n x, n y, n w, n h after a move to (x, y).  Relative
// lines (w, 0), (0, h), (-w, 0) and a closed end; no current point afterwards.
qel_rc bi_rect(qel_obj **args, int argc, qel_func *self)
{
    if (argc != 2 && argc != 4)
        return qel_argcount(argc, self, 4);
    f64 v[4];
    if (kvf_numbers(args, 0, argc, self, v) != qel_rc::ok)
        return qel_rc::fail;
    kvf_path_state *ps = kvf_path();
    f64 start[2];
    if (argc == 4) {
        if (!kvf_apply_matrix(&start[0], &start[1], v[0], v[1], 0, self->bname))
            return kvf_lib_error();
    } else {
        if (!ps->point_set)
            return lib_error(ERR_API_NO_POINT, self->bname);
        start[0] = ps->point[0];
        start[1] = ps->point[1];
    }
    f64 w = v[argc - 2], h = v[argc - 1], p[4][2];
    p[0][0] = start[0];
    p[0][1] = start[1];
    const f64 *m = mtx_current();
    const f64 steps[3][2] = {{w, 0}, {0, h}, {-w, 0}};
    for (int i = 0; i < 3; i++) {
        f64 dx, dy;
        mtx_map_vector(m, steps[i][0], steps[i][1], &dx, &dy);
        p[i + 1][0] = p[i][0] + dx;
        p[i + 1][1] = p[i][1] + dy;
        if (!(std::fabs(p[i + 1][0]) <= 1e30 && std::fabs(p[i + 1][1]) <= 1e30))
            return lib_error(ERR_API_NOT_FINITE, self->bname);
    }
    if (argc == 4) {
        if (ps->path_open && !path_end_subpath(ps->builder, 1))
            return kvf_lib_fail();
        ps->path_open = 0;
        ps->point[0] = start[0];
        ps->point[1] = start[1];
        ps->point_set = 1;
    }
    if (!start_subpath())
        return kvf_lib_fail();
    for (int i = 1; i < 4; i++)
        if (!path_lineto(ps->builder, (f32)p[i][0], (f32)p[i][1]))
            return kvf_lib_fail();
    if (!end_subpath(0))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// close_edge (ce) and finish_edge (fe, second word set: the sub-path is left open).
qel_rc bi_end_edge(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    if (kvf_path()->point_set && !end_subpath(self->word2 ? 1 : 0))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// path (p): ends a started sub-path as an open edge and takes the built path.  A current point
// nothing was drawn from (a lone move) adds nothing, so move, move, path gives an empty path.
qel_rc bi_path(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    kvf_path_state *ps = kvf_path();
    if (ps->path_open && !end_subpath(1))
        return kvf_lib_fail();
    ps->point_set = 0;
    path_builder *b = builder();
    return path_result(b ? path_take(b) : nullptr);
}

qel_rc bi_reverse_path(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    path *p = (path *)kvf_unwrap(o, KVF_WRAP_PATH);
    if (!p)
        return qel_argerror(args, 0, self);
    return path_result(path_reverse(p));
}

// One component for edges: {"open": mark, "coords": [x0, y0, then per segment control 1,
// control 2, end]}, lines written as cubics whose controls are their own ends, in user space.
// The closing line the builder added to a component left open is not written.
qel_obj *component_struct(const path_component *c, const f64 inv[6])
{
    qel_obj *s = qel_new_struct();
    qel_obj *coords = s ? qel_new_array() : nullptr;
    if (!coords || mkvar(s, "coords", 'o', coords) != qel_rc::ok || mkvar(s, "open", 'i', (int)c->mark) != qel_rc::ok) {
        qel_unref(coords);
        qel_unref(s);
        return nullptr;
    }
    i32 segments = c->kind_count - (c->mark == 1 && c->closing_line_added && c->kind_count > 0 ? 1 : 0);
    const f32 *pt = c->points;
    auto put = [&](const f32 *q) {
        f64 x, y;
        mtx_map_point(inv, q[0], q[1], &x, &y);
        return kvf_push_float(coords, x) && kvf_push_float(coords, y);
    };
    int ok = c->point_count > 0 && put(pt);
    for (i32 k = 0; ok && k < segments; k++) {
        if (c->kinds[k] == PATH_CURVE) {
            ok = put(pt + 2) && put(pt + 4) && put(pt + 6);
            pt += 6;
        } else {
            ok = put(pt) && put(pt + 2) && put(pt + 2);
            pt += 2;
        }
    }
    qel_unref(coords);
    if (!ok) {
        qel_unref(s);
        err_clear();
        qel_no_memory();
        return nullptr;
    }
    return s;
}

qel_rc bi_edges(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    path *p = (path *)kvf_unwrap(o, KVF_WRAP_PATH);
    if (!p)
        return qel_argerror(args, 0, self);
    f64 inv[6];
    if (!kvf_inverse_matrix(inv))
        return kvf_lib_error();
    qel_obj *result = qel_new_array();
    for (i32 i = 0; result && i < p->count; i++) {
        qel_obj *s = component_struct(p->components[i], inv);
        qel_rc rc = s ? qel_array_push((qel_array *)result, s) : qel_rc::fail;
        qel_unref(s);
        if (rc != qel_rc::ok) {
            qel_unref(result);
            return qel_rc::fail;
        }
    }
    return qel_ret_with_decref(result);
}

// current_point: p px, p py receive the current point in user space.
qel_rc bi_current_point(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *px, *py;
    if (qel_typecheck(args, argc, self, "pp", &px, &py) != qel_rc::ok)
        return qel_rc::fail;
    kvf_path_state *ps = kvf_path();
    if (!ps->point_set)
        return lib_error(ERR_API_NO_POINT, self->bname);
    f64 inv[6], x, y;
    if (!kvf_inverse_matrix(inv))
        return kvf_lib_error();
    mtx_map_point(inv, ps->point[0], ps->point[1], &x, &y);
    return qel_retcheck(args, argc, self, "ff", x, y);
}

// ---- the current matrix

qel_rc bi_concat_matrix(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *d;
    f64 m[6];
    if (qel_typecheck(args, argc, self, "d", &d) != qel_rc::ok)
        return qel_rc::fail;
    if (!kvf_get_matrix(m, d) || !finite(self->bname, {m[0], m[1], m[2], m[3], m[4], m[5]}))
        return kvf_lib_error();
    int ok = self->word2 ? mtx_set_current(m) : mtx_concat(m);
    if (!matrix_done(ok, self->bname))
        return kvf_lib_error();
    return qel_rc::ok;
}

qel_rc bi_current_matrix(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    static const char *const keys[6] = {"a", "b", "c", "d", "tx", "ty"};
    const f64 *m = mtx_current();
    qel_obj *s = qel_new_struct();
    for (int i = 0; s && i < 6; i++)
        if (!kvf_set_float_field(s, keys[i], m[i])) {
            qel_unref(s);
            return kvf_lib_error();
        }
    return qel_ret_with_decref(s);
}

// save_matrix (sx) and restore_matrix (rx, second word set).
qel_rc bi_save_matrix(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    if (!matrix_done(self->word2 ? mtx_restore() : mtx_save(), self->bname))
        return kvf_lib_error();
    return qel_rc::ok;
}

qel_rc bi_rotate(qel_obj **args, int argc, qel_func *self)
{
    f64 a;
    if (qel_typecheck(args, argc, self, "n", &a) != qel_rc::ok)
        return qel_rc::fail;
    if (!finite(self->bname, {a}) || !matrix_done(mtx_rotate(a), self->bname))
        return kvf_lib_error();
    return qel_rc::ok;
}

qel_rc bi_translate(qel_obj **args, int argc, qel_func *self)
{
    f64 x, y;
    if (qel_typecheck(args, argc, self, "nn", &x, &y) != qel_rc::ok)
        return qel_rc::fail;
    if (!finite(self->bname, {x, y}) || !matrix_done(mtx_translate(x, y), self->bname))
        return kvf_lib_error();
    return qel_rc::ok;
}

// One or two finite numbers; alone, the first stands for both or for itself and 0.
qel_rc one_or_two(qel_obj **args, int argc, qel_func *self, int second_is_first, f64 v[2])
{
    if (argc != 1 && argc != 2)
        return qel_argcount(argc, self, 2);
    if (kvf_numbers(args, 0, argc, self, v) != qel_rc::ok)
        return qel_rc::fail;
    if (argc == 1)
        v[1] = second_is_first ? v[0] : 0;
    if (!finite(self->bname, {v[0], v[1]}))
        return kvf_lib_error();
    return qel_rc::ok;
}

qel_rc bi_scale(qel_obj **args, int argc, qel_func *self)
{
    f64 v[2];
    if (one_or_two(args, argc, self, 1, v) != qel_rc::ok)
        return qel_rc::fail;
    if (!matrix_done(mtx_scale(v[0], v[1]), self->bname))
        return kvf_lib_error();
    return qel_rc::ok;
}

qel_rc bi_skew(qel_obj **args, int argc, qel_func *self)
{
    f64 v[2];
    if (one_or_two(args, argc, self, 0, v) != qel_rc::ok)
        return qel_rc::fail;
    if (!kvf_skew_angles_ok(v[0], v[1]) || !matrix_done(mtx_skew(v[0], v[1]), self->bname))
        return kvf_lib_error();
    return qel_rc::ok;
}

const void *const SECOND = (const void *)1;

}  // namespace

// An angle within 1e-10 of an odd multiple of pi/2 has no finite tangent to skew by.
static int skew_angle_ok(f64 a) { return !(std::fabs(std::remainder(a - M_PI / 2, M_PI)) <= 1e-10); }

int kvf_skew_angles_ok(f64 ax, f64 ay)
{
    if (!skew_angle_ok(ax))
        return err_issue(ERR_KVF_SKEW_X), 0;
    if (!skew_angle_ok(ay))
        return err_issue(ERR_KVF_SKEW_Y), 0;
    return 1;
}

const kvf_builtin kvf_path_builtins[] = {
    {"move", bi_move, nullptr, nullptr, KVF_IN_DRAWING},
    {"m", bi_move, nullptr, nullptr, KVF_IN_DRAWING},
    {"rmove", bi_move, nullptr, SECOND, KVF_IN_DRAWING},
    {"rm", bi_move, nullptr, SECOND, KVF_IN_DRAWING},
    {"line", bi_segments, &LINES, nullptr, KVF_IN_DRAWING},
    {"l", bi_segments, &LINES, nullptr, KVF_IN_DRAWING},
    {"rline", bi_segments, &LINES, SECOND, KVF_IN_DRAWING},
    {"rl", bi_segments, &LINES, SECOND, KVF_IN_DRAWING},
    {"curve", bi_segments, &CURVES, nullptr, KVF_IN_DRAWING},
    {"c", bi_segments, &CURVES, nullptr, KVF_IN_DRAWING},
    {"rcurve", bi_segments, &CURVES, SECOND, KVF_IN_DRAWING},
    {"rc", bi_segments, &CURVES, SECOND, KVF_IN_DRAWING},
    {"arc_acw", bi_arc, nullptr, nullptr, KVF_IN_DRAWING},
    {"arc_cw", bi_arc, nullptr, SECOND, KVF_IN_DRAWING},
    {"close_edge", bi_end_edge, nullptr, nullptr, KVF_IN_DRAWING},
    {"ce", bi_end_edge, nullptr, nullptr, KVF_IN_DRAWING},
    {"finish_edge", bi_end_edge, nullptr, SECOND, KVF_IN_DRAWING},
    {"fe", bi_end_edge, nullptr, SECOND, KVF_IN_DRAWING},
    {"path", bi_path, nullptr, nullptr, KVF_IN_DRAWING},
    {"p", bi_path, nullptr, nullptr, KVF_IN_DRAWING},
    {"rect", bi_rect, nullptr, nullptr, KVF_IN_DRAWING},
    {"reverse_path", bi_reverse_path, nullptr, nullptr, KVF_IN_DRAWING},
    {"edges", bi_edges, nullptr, nullptr, KVF_IN_DRAWING},
    {"current_point", bi_current_point, nullptr, nullptr, KVF_IN_DRAWING},
    {"concat_matrix", bi_concat_matrix, nullptr, nullptr, KVF_IN_DRAWING},
    {"set_matrix", bi_concat_matrix, nullptr, SECOND, KVF_IN_UNSTRUCTURED},
    {"current_matrix", bi_current_matrix, nullptr, nullptr, KVF_IN_UNSTRUCTURED},
    {"save_matrix", bi_save_matrix, nullptr, nullptr, KVF_IN_DRAWING},
    {"sx", bi_save_matrix, nullptr, nullptr, KVF_IN_DRAWING},
    {"restore_matrix", bi_save_matrix, nullptr, SECOND, KVF_IN_DRAWING},
    {"rx", bi_save_matrix, nullptr, SECOND, KVF_IN_DRAWING},
    {"rotate", bi_rotate, nullptr, nullptr, KVF_IN_DRAWING},
    {"scale", bi_scale, nullptr, nullptr, KVF_IN_DRAWING},
    {"skew", bi_skew, nullptr, nullptr, KVF_IN_DRAWING},
    {"translate", bi_translate, nullptr, nullptr, KVF_IN_DRAWING},
    {nullptr, nullptr, nullptr, nullptr, 0},
};
