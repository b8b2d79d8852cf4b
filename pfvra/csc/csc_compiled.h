// The compiled chain of a converter, as the card's colour set-up reads it (step kinds, channels,
// grid tables and value positions); made by csc_compile and freed by csc_compiled_free.
#pragma once
#include "pfvra/csc/csc.h"

// A compiled chain works on eight i16 working values; 0..4080 spans a channel's encoding range
// at that point of the chain (an 8-bit code with four fraction bits).  Step kinds: 0 grid,
// 1 per-channel table, 2 matrix.  The kernel sits at the same place in every kind.

typedef void (*csc_kernel)(const csc_compiled_step *s, i16 *v);

struct csc_compiled_step {
    i32 kind;
    csc_compiled_step *next;
    i32 in_count;
    i32 in_ch[CSC_CHANNELS];
    i32 out_count;
    i32 out_ch[CSC_CHANNELS];
    i32 clamp;
    csc_kernel kernel;
    i32 hook_flag;
    void (*hook)(csc_compiled_step *s);
    union {
        struct {
            u8 *node[CSC_CHANNELS];   // per input: grid node below each 8-bit code
            u8 *frac[CSC_CHANNELS];   // per input: position towards the next node, 1/256
            csc_stage *borrowed;      // always none here: grids are rebuilt on the 12-bit scale
            i16 *grid;
            i32 values;               // values per node
            i32 nodes;                // nodes per side
            i32 pos[CSC_CHANNELS];    // value position of each output inside a node
            i32 oor[CSC_CHANNELS];    // some value of that output lies outside 0..4095
            i64 stride[CSC_CHANNELS]; // values between neighbouring nodes along each input
        } grid;
        struct {
            i32 entries[CSC_CHANNELS];
            i16 base[CSC_CHANNELS];
            i32 shift;
            i16 *table[CSC_CHANNELS];
            i32 owned[CSC_CHANNELS];
            csc_stage *borrowed;
        } table;
        struct {
            i32 offset, wrap;
            f32 *coef;                // per live row: one per used input, then the offset
        } mtx;
    } u;
};

// Kernels of matrix steps (kind 2): the general ones round to nearest (halves to even) or floor,
// and wrap or clamp as the step says; the 3 x 3 ones work on channels 0..2 only.
void csc_matrix_kernel_floor(const csc_compiled_step *s, i16 *v);
void csc_matrix_kernel_round(const csc_compiled_step *s, i16 *v);
void csc_matrix3_floor(const csc_compiled_step *s, i16 *v);
void csc_matrix3_round(const csc_compiled_step *s, i16 *v);
void csc_matrix3_offset_floor(const csc_compiled_step *s, i16 *v);
void csc_matrix3_offset_round(const csc_compiled_step *s, i16 *v);

// Kernels of per-channel table steps (kind 1); the 3-channel ones work on channels 0..2.  Only
// the in-range one leaves its indexes unlimited.
void csc_table_kernel(const csc_compiled_step *s, i16 *v);
void csc_table3_kernel_shift4(const csc_compiled_step *s, i16 *v);
void csc_table3_kernel_shift4_in_range(const csc_compiled_step *s, i16 *v);
void csc_table3_kernel_shift1(const csc_compiled_step *s, i16 *v);
void csc_table3_kernel_shift0(const csc_compiled_step *s, i16 *v);

// Tetrahedral interpolation in a 3-input grid step at 8-bit input codes c0..c2: the first NOUT
// values of the node, before any clamping.  The grid kernels and the row converter's direct path
// share it.
template <int NOUT>
inline void csc_tetra(const csc_compiled_step *s, i32 c0, i32 c1, i32 c2, i32 *r)
{
    const i64 *st = s->u.grid.stride;
    i64 base = s->u.grid.node[0][c0] * st[0] + s->u.grid.node[1][c1] * st[1] + s->u.grid.node[2][c2] * st[2];
    i32 f1 = s->u.grid.frac[0][c0], f2 = s->u.grid.frac[1][c1], f3 = s->u.grid.frac[2][c2];
    // Order the fractions, largest first, and walk from the lower corner along the axes in that
    // order (a sorting network of conditional swaps; ties give equal results either way).
    i64 s1 = st[0], s2 = st[1], s3 = st[2];
    auto order = [](i32 &x, i32 &y, i64 &sx, i64 &sy) {
        bool sw = x < y;
        i32 t = sw ? y : x;
        y = sw ? x : y;
        x = t;
        i64 u = sw ? sy : sx;
        sy = sw ? sx : sy;
        sx = u;
    };
    order(f1, f2, s1, s2);
    order(f2, f3, s2, s3);
    order(f1, f2, s1, s2);
    const i16 *p0 = s->u.grid.grid + base, *p1 = p0 + s1, *p2 = p1 + s2, *p3 = p2 + s3;
    i32 w0 = 256 - f1, w1 = f1 - f2, w2 = f2 - f3, w3 = f3;
    for (int o = 0; o < NOUT; o++) r[o] = (w0 * p0[o] + w1 * p1[o] + w2 * p2[o] + w3 * p3[o] + 128) >> 8;
}

// True when k is one of the 3-input tetrahedral grid kernels with nout outputs.
bool csc_is_tetra_kernel(csc_kernel k, int nout);
