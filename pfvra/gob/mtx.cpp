// Affine matrix arithmetic and the current-matrix stack.  Formulas follow from row vectors:
// [x y 1]·M with M = [[a b 0] [c d 0] [tx ty 1]], so N·M applies N first.
#include "pfvra/gob/mtx.h"

#include <cmath>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/paint.h"

struct matrix_stack {
    matrix_stack *saved;  // the level below, null at the base
    f64 m[6];
};

static matrix_stack *top;
static const f64 identity6[6] = {1, 0, 0, 1, 0, 0};

static const f64 singular_limit = 1e-14;

void mtx_identity(f64 out[6])
{
    for (int i = 0; i < 6; i++)
        out[i] = identity6[i];
}

void mtx_multiply(const f64 n[6], const f64 m[6], f64 out[6])
{
    f64 r[6];
    r[0] = n[0] * m[0] + n[1] * m[2];
    r[1] = n[0] * m[1] + n[1] * m[3];
    r[2] = n[2] * m[0] + n[3] * m[2];
    r[3] = n[2] * m[1] + n[3] * m[3];
    r[4] = n[4] * m[0] + n[5] * m[2] + m[4];
    r[5] = n[4] * m[1] + n[5] * m[3] + m[5];
    for (int i = 0; i < 6; i++)
        out[i] = r[i];
}

void mtx_map_point(const f64 m[6], f64 x, f64 y, f64 *ox, f64 *oy)
{
    *ox = x * m[0] + y * m[2] + m[4];
    *oy = x * m[1] + y * m[3] + m[5];
}

void mtx_map_vector(const f64 m[6], f64 dx, f64 dy, f64 *ox, f64 *oy)
{
    *ox = dx * m[0] + dy * m[2];
    *oy = dx * m[1] + dy * m[3];
}

int mtx_invert(const f64 m[6], f64 out[6])
{
    f64 det = m[0] * m[3] - m[1] * m[2];
    if (!(std::fabs(det) > singular_limit))
        return err_fail(ERR_MTX_SINGULAR);
    f64 r[6] = {m[3] / det, -m[1] / det, -m[2] / det, m[0] / det,
                (m[2] * m[5] - m[3] * m[4]) / det, (m[1] * m[4] - m[0] * m[5]) / det};
    for (int i = 0; i < 6; i++)
        out[i] = r[i];
    return 1;
}

int mtx2_invert(const f64 m[4], f64 out[4])
{
    f64 full[6] = {m[0], m[1], m[2], m[3], 0, 0}, inv[6];
    if (!mtx_invert(full, inv))
        return 0;
    for (int i = 0; i < 4; i++)
        out[i] = inv[i];
    return 1;
}

void mtx2_concat(const f64 n[4], f64 m[4])
{
    f64 a = n[0] * m[0] + n[1] * m[2], b = n[0] * m[1] + n[1] * m[3];
    f64 c = n[2] * m[0] + n[3] * m[2], d = n[2] * m[1] + n[3] * m[3];
    m[0] = a, m[1] = b, m[2] = c, m[3] = d;
}

// Rotation R(θ) = [[cos sin] [−sin cos]] applied before m: m' = R·m.
void mtx2_rotate(f64 m[4], f64 angle)
{
    f64 cs = std::cos(angle), sn = std::sin(angle);
    f64 r[4] = {cs, sn, -sn, cs};
    mtx2_concat(r, m);
}

// Shear S = [[1 tan β] [tan α 1]] applied before m: α shears x by y, β shears y by x.
void mtx2_skew(f64 m[4], f64 alpha, f64 beta)
{
    f64 s[4] = {1, std::tan(beta), std::tan(alpha), 1};
    mtx2_concat(s, m);
}

int mtx_nearly_equal(const f64 m1[4], const f64 m2[4], f64 tolerance)
{
    f64 e = (std::fabs(m1[0]) + std::fabs(m1[1]) + std::fabs(m1[2]) + std::fabs(m1[3])) * tolerance;
    for (int i = 0; i < 4; i++)
        if (std::fabs(m2[i] - m1[i]) > e)
            return 0;
    return 1;
}

// Splits the 2×2 part into rotation·shear·scale: scale_x along the first row, the sign of the
// determinant carried by scale_y (turned into an extra half turn), the angle in [0, 2π).
void mtx_decompose(const f64 m[4], f64 *sx, f64 *sy, f64 *shear, f64 *angle)
{
    f64 a = m[0], b = m[1], c = m[2], d = m[3];
    f64 det = a * d - b * c;
    if (std::fabs(det) >= singular_limit) {
        *sx = std::sqrt(a * a + b * b);
        *sy = det / *sx;
        *shear = (a * c + b * d) / det;
        *angle = std::atan2(b, a);
        if (*sy < 0) {
            *sx = -*sx, *sy = -*sy;
            *angle += M_PI;
        }
    } else if (std::fabs(a) >= singular_limit || std::fabs(b) >= singular_limit) {
        if (std::fabs(c) >= singular_limit || std::fabs(d) >= singular_limit) {
            *sx = *sy = *shear = *angle = 0;
            return;
        }
        *sx = std::sqrt(a * a + b * b), *sy = 0, *shear = 0;
        *angle = std::atan2(b, a);
    } else {
        *sx = 0, *sy = std::sqrt(c * c + d * d), *shear = 0;
        *angle = std::atan2(-c, d);
    }
    if (*angle >= 2 * M_PI)
        *angle -= 2 * M_PI;
    else if (*angle < 0)
        *angle += 2 * M_PI;
}

f64 gen_hypot(f64 a, f64 b) { return std::sqrt(a * a + b * b); }

// ---- the stack ----

static void free_levels(matrix_stack *s)
{
    while (s) {
        matrix_stack *below = s->saved;
        lib_free(s);
        s = below;
    }
}

int mtx_stack_init(const f64 base[6])
{
    matrix_stack *s = (matrix_stack *)lib_alloc_or_fail(sizeof *s);
    if (!s)
        return 0;
    s->saved = nullptr;
    for (int i = 0; i < 6; i++)
        s->m[i] = base[i];
    free_levels(top);
    top = s;
    mtx_changed();
    return 1;
}

void mtx_stack_free(void)
{
    free_levels(top);
    top = nullptr;
}

int mtx_stack_at_base(void) { return !top || !top->saved; }

const f64 *mtx_current(void) { return top ? top->m : identity6; }

// Every change goes through here so that the paint caches hear of it.  Without a stack (no
// device open) the change has nowhere to go and is refused quietly, as the exports check first.
static int changed(void)
{
    mtx_changed();
    return 1;
}

int mtx_set_current(const f64 m[6])
{
    if (!top)
        return 0;
    for (int i = 0; i < 6; i++)
        top->m[i] = m[i];
    return changed();
}

int mtx_concat(const f64 n[6])
{
    if (!top)
        return 0;
    mtx_multiply(n, top->m, top->m);
    return changed();
}

int mtx_scale(f64 sx, f64 sy)
{
    if (!top)
        return 0;
    top->m[0] *= sx, top->m[1] *= sx;
    top->m[2] *= sy, top->m[3] *= sy;
    return changed();
}

int mtx_translate(f64 x, f64 y)
{
    if (!top)
        return 0;
    f64 *m = top->m;
    m[4] += x * m[0] + y * m[2];
    m[5] += x * m[1] + y * m[3];
    return changed();
}

int mtx_rotate(f64 angle)
{
    if (!top)
        return 0;
    mtx2_rotate(top->m, angle);
    return changed();
}

int mtx_skew(f64 alpha, f64 beta)
{
    if (!top)
        return 0;
    mtx2_skew(top->m, alpha, beta);
    return changed();
}

int mtx_save(void)
{
    if (!top)
        return 0;
    matrix_stack *s = (matrix_stack *)lib_alloc_or_fail(sizeof *s);
    if (!s)
        return 0;
    *s = *top;
    s->saved = top;
    top = s;
    return 1;
}

int mtx_restore(void)
{
    if (!top || !top->saved)
        return err_fail(ERR_MTX_RESTORE_AT_BASE);
    matrix_stack *below = top->saved;
    lib_free(top);
    top = below;
    return changed();
}

matrix_stack *mtx_stack_detach(void)
{
    matrix_stack *s = top;
    top = nullptr;
    return s;
}

void mtx_stack_attach(matrix_stack *s)
{
    free_levels(top);
    top = s;
    mtx_changed();
}
