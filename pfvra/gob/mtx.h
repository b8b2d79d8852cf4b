// Matrices: affine transforms of six f64 {a, b, c, d, tx, ty} acting on row vectors, so a point
// (x, y) maps to (x·a + y·c + tx, x·b + y·d + ty), and a product N·M applies N first.  A 2×2
// matrix is the first four entries.
//
// The current matrix (user millimetres to device pixels) lives on a save/restore stack of its
// own, made from the device's default matrix when the graphics state is set up (gc_init).  Every
// change of the current matrix but a save tells the shared-paint caches through mtx_changed.
//
// Ownership: the stack records belong to this module; mtx_current points into the top record and
// stays valid until the next save, restore or stack reset.
#pragma once
#include "pfvra/base/pf_types.h"

#define ERR_MTX_RESTORE_AT_BASE 901004
#define ERR_MTX_SINGULAR 1202010

// Products and points (pure)
void mtx_identity(f64 out[6]);
void mtx_multiply(const f64 n[6], const f64 m[6], f64 out[6]);  // out = N·M; out may alias
void mtx_map_point(const f64 m[6], f64 x, f64 y, f64 *ox, f64 *oy);
void mtx_map_vector(const f64 m[6], f64 dx, f64 dy, f64 *ox, f64 *oy);
int mtx_invert(const f64 m[6], f64 out[6]);  // 0 with 1202010 when |det| <= 1e-14
int mtx2_invert(const f64 m[4], f64 out[4]); // 0 with 1202010 when |det| <= 1e-14
void mtx2_concat(const f64 n[4], f64 m[4]);  // m = N·M for the 2×2 parts
void mtx2_rotate(f64 m[4], f64 angle);
void mtx2_skew(f64 m[4], f64 alpha, f64 beta);
int mtx_nearly_equal(const f64 m1[4], const f64 m2[4], f64 tolerance);
void mtx_decompose(const f64 m[4], f64 *scale_x, f64 *scale_y, f64 *shear, f64 *angle);
f64 gen_hypot(f64 a, f64 b);

// The matrix stack
int mtx_stack_init(const f64 base[6]);  // one record holding base; replaces any stack
void mtx_stack_free(void);
int mtx_stack_at_base(void);            // 1 without a stack or with no unmatched save
const f64 *mtx_current(void);           // the identity when there is no stack
int mtx_set_current(const f64 m[6]);
int mtx_concat(const f64 n[6]);         // current = N·current
int mtx_scale(f64 sx, f64 sy);
int mtx_translate(f64 x, f64 y);
int mtx_rotate(f64 angle);
int mtx_skew(f64 alpha, f64 beta);
int mtx_save(void);
int mtx_restore(void);

// Detaching the whole stack (a tile draws under a stack of its own).
struct matrix_stack;
matrix_stack *mtx_stack_detach(void);
void mtx_stack_attach(matrix_stack *s);  // frees the stack attached before
