// The compiled chain of a converter, as the card's colour set-up reads it (step kinds, channels,
// grid tables and value positions); made by csc_compile and freed by csc_compiled_free.
#pragma once
#include "pfvra/csc/csc.h"

// A compiled chain works on eight i32 working values.  The steps' own data keep the 12-bit scale
// on which 0..4080 spans a channel's encoding range (an 8-bit code with four fraction bits): grid
// values, matrix offsets, table base offsets.  The working values carry CSC_FRAC further fraction
// bits, so 0..CSC_ONE spans the range: linear light near black, where one 12-bit step is several
// output codes once a gamma curve is applied, keeps its precision from step to step.  Step
// kinds: 0 grid, 1 per-channel table, 2 matrix.  The kernel sits at the same place in every kind.
constexpr int CSC_FRAC = 8;
constexpr i32 CSC_ONE = 4080 << CSC_FRAC;

// Grid kernels weigh the corners of a cell in 1/2^CSC_WEIGHT_BITS of a node: the card's tables
// hold positions in 1/256, too coarse for the software chain, where an input code between two
// nodes would otherwise move by up to half a 12-bit step.  The weights fit in 16 bits and, summing
// to 2^14, keep a weighted sum of 16-bit grid values inside 32 bits.
constexpr int CSC_WEIGHT_BITS = 14;
constexpr i32 CSC_WEIGHT_ONE = 1 << CSC_WEIGHT_BITS;

// An input byte as a working value, and a working value as an output byte (0 below the range,
// 255 above it, else the nearest code).
constexpr i32 csc_from_byte(u32 b) { return (i32)(b << (4 + CSC_FRAC)); }
constexpr u8 csc_to_byte(i32 v)
{
    return (u8)(v < 0 ? 0 : v > CSC_ONE ? 255 : (v + (1 << (3 + CSC_FRAC))) >> (4 + CSC_FRAC));
}

typedef void (*csc_kernel)(const csc_compiled_step *s, i32 *v);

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
            u16 *weight[CSC_CHANNELS];  // the same position in 1/CSC_WEIGHT_ONE, which the kernels
                                        // use (in the card's chains, frac scaled up exactly)
            csc_stage *borrowed;      // always none here: grids are rebuilt on the 12-bit scale
            i16 *grid;
            i32 values;               // values per node
            i32 nodes;                // nodes per side
            i32 pos[CSC_CHANNELS];    // value position of each output inside a node
            i32 oor[CSC_CHANNELS];    // some value of that output lies outside 0..4095
            i32 value_bits;           // values are on the 12-bit scale times 2^value_bits: 0 in
                                      // the card's chains, more where the software chain's fit
            i64 stride[CSC_CHANNELS]; // values between neighbouring nodes along each input
        } grid;
        struct {
            i32 entries[CSC_CHANNELS];
            i16 base[CSC_CHANNELS];
            i32 shift;
            i32 *table[CSC_CHANNELS];   // entries + 1 working values (the last repeated)
            i32 owned[CSC_CHANNELS];
            csc_stage *borrowed;
            // Per channel, a run of fine intervals where the curve bends too sharply for a straight
            // line between entries (a gamma curve at black): the entries from zone_first on, for
            // zone_count entries, are each split into 256 values (zone_count * 256 + 1 in all).
            i32 zone_first[CSC_CHANNELS];
            i32 zone_count[CSC_CHANNELS];
            i32 *zone[CSC_CHANNELS];
        } table;
        struct {
            i32 offset, wrap;
            f32 *coef;                // per live row: one per used input, then the offset
        } mtx;
    } u;
};

// Kernels of matrix steps (kind 2): the general ones round to nearest (halves to even) or floor,
// and wrap or clamp as the step says; the 3 x 3 ones work on channels 0..2 only.
void csc_matrix_kernel_floor(const csc_compiled_step *s, i32 *v);
void csc_matrix_kernel_round(const csc_compiled_step *s, i32 *v);
void csc_matrix3_floor(const csc_compiled_step *s, i32 *v);
void csc_matrix3_round(const csc_compiled_step *s, i32 *v);
void csc_matrix3_offset_floor(const csc_compiled_step *s, i32 *v);
void csc_matrix3_offset_round(const csc_compiled_step *s, i32 *v);

// Kernels of per-channel table steps (kind 1); the 3-channel ones work on channels 0..2.  Each
// interpolates between the two entries around (v + base) / 2^shift; only the in-range one leaves
// its indexes unlimited.
void csc_table_kernel(const csc_compiled_step *s, i32 *v);
void csc_table3_kernel_shift4(const csc_compiled_step *s, i32 *v);
void csc_table3_kernel_shift4_in_range(const csc_compiled_step *s, i32 *v);
void csc_table3_kernel_shift1(const csc_compiled_step *s, i32 *v);
void csc_table3_kernel_shift0(const csc_compiled_step *s, i32 *v);

// Tests: 1 makes table steps find their fine zones by evaluating the curve at every interval's
// middle, skipping none that a power curve's bound shows straight (the reference for the skip).
void csc_set_zone_full_scan(int on);

// Step s over n sets of working values kept channel by channel (set j's channel c in v[c][j]),
// each set given exactly the values the step's kernel gives it.  Sets n up to the next multiple
// of 4 must hold values too (any): matrix steps work on four at a time.
constexpr int CSC_BATCH = 64;
void csc_step_batch(const csc_compiled_step *s, i32 (*v)[CSC_BATCH], int n);
// The same with n a multiple of 8, eight sets at a time with AVX2, for a 3 x 3 matrix step or a
// per-channel table step on channels 0..2 (csc_row.cpp); 0, with v untouched, where the
// processor, the step's kernel or the switch of wide kernels rules it out.  csc_step_batch takes
// it for whole vectors.
int csc_step_lanes(const csc_compiled_step *s, i32 (*v)[CSC_BATCH], int n);

// Tetrahedral interpolation in a 3-input grid step at 8-bit input codes c0..c2: the first NOUT
// values of the node as working values, before any clamping.  The weights sum to CSC_WEIGHT_ONE,
// so a corner sum is the working value times 2^(CSC_WEIGHT_BITS - CSC_FRAC + value_bits).  The
// grid kernels and the row converter's direct path share it.
inline int csc_grid_sum_shift(const csc_compiled_step *s) { return CSC_WEIGHT_BITS - CSC_FRAC + s->u.grid.value_bits; }

template <int NOUT>
inline void csc_tetra(const csc_compiled_step *s, i32 c0, i32 c1, i32 c2, i32 *r)
{
    const i64 *st = s->u.grid.stride;
    i64 base = s->u.grid.node[0][c0] * st[0] + s->u.grid.node[1][c1] * st[1] + s->u.grid.node[2][c2] * st[2];
    i32 f1 = s->u.grid.weight[0][c0], f2 = s->u.grid.weight[1][c1], f3 = s->u.grid.weight[2][c2];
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
    i32 w0 = CSC_WEIGHT_ONE - f1, w1 = f1 - f2, w2 = f2 - f3, w3 = f3;
    const int sh = csc_grid_sum_shift(s);
    for (int o = 0; o < NOUT; o++) r[o] = (w0 * p0[o] + w1 * p1[o] + w2 * p2[o] + w3 * p3[o] + (1 << (sh - 1))) >> sh;
}

// True when k is one of the 3-input tetrahedral grid kernels with nout outputs.
bool csc_is_tetra_kernel(csc_kernel k, int nout);
