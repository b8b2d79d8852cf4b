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
