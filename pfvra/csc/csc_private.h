// Private to the colour module: the analytic curves and the compiled-chain records.
#pragma once
#include "pfvra/csc/csc.h"

// Analytic curves of the space table (family: 1 gamma, 2 Lab f, 3 sRGB, 4 709).
f32 csc_curve_gamma_encode(f32 x, void *data, int release);
f32 csc_curve_gamma_decode(f32 x, void *data, int release);
f32 csc_curve_lab_f(f32 x, void *data, int release);
f32 csc_curve_lab_finv(f32 x, void *data, int release);
f32 csc_curve_srgb_encode(f32 x, void *data, int release);
f32 csc_curve_srgb_decode(f32 x, void *data, int release);
f32 csc_curve_709_encode(f32 x, void *data, int release);
f32 csc_curve_709_decode(f32 x, void *data, int release);

#include "pfvra/csc/csc_compiled.h"

// Compilation state (one compilation at a time; the library is single-threaded).
struct csc_compile_state {
    csc_converter *conv;
    i32 target;                 // 12 software, 8 card
    i32 nstages;
    csc_stage **stage;          // nstages stage pointers in order
    csc_bound *nominal;         // (nstages + 1) x 8
    csc_bound *analysed;        // (nstages + 1) x 8
    csc_bound *enc;             // (nstages + 1) x 8
    i32 prec[CSC_CHANNELS];     // channel precision in bits
    i32 enc_at[CSC_CHANNELS];   // boundary at which each channel's working value is encoded
    i32 bounded[CSC_CHANNELS];  // the channel's working value is known to lie in 0..4080
    i32 boundary;               // current boundary
    csc_compiled_step *head, *tail;
};

extern csc_compile_state csc_cc;

const csc_bound &csc_cc_enc(int boundary, int ch);
int csc_cc_emit(csc_compiled_step *s);   // appends to the chain; outputs now encoded here
csc_compiled_step *csc_step_new(int kind);
void csc_step_free(csc_compiled_step *s);

// Matrix and table runs (run kinds 2 and 3).
int csc_matrix_run_start(const csc_stage *s);
int csc_matrix_run_flush(int clamp, int round, int wrap);
int csc_table_run_start(const csc_stage *s, int in_range);
int csc_table_run_extend(const csc_stage *s);
int csc_table_run_flush(int clamp, int round);
void csc_runs_reset(void);
// The stages gathered by the pending table run and the boundary where it started, so that a grid
// can take them over as its leading stages; channels: the run's input channels.
int csc_table_run_stages(const csc_stage **stages, int *count, int *start, int *channels,
                         int *nch);
void csc_table_run_drop(void);

// The planes path of a 3 x 3 matrix step (coef: three rows of 3, or 4 with the offset column;
// limit: a sum may leave +-2^30; half: rows 1 and 2 hold a byte for every two pixels), eight or
// sixteen pixels at a time: the pixels done (the caller converts the rest).
i32 csc_matrix_planes_avx2(const f32 *coef, int offset, int round, int limit, int half, i32 count,
                           const u8 *const in[3], u32 *out, u8 fourth);
i32 csc_matrix_planes_avx512(const f32 *coef, int offset, int round, int limit, int half, i32 count,
                             const u8 *const in[3], u32 *out, u8 fourth);

// Whether rows of `bytes` bytes at in and out are the same or do not overlap, so a row kernel may
// read a group of pixels whole before it writes them.
inline bool csc_rows_apart_or_same(const u8 *in, const u8 *out, size_t bytes)
{
    return in == out || (uintptr_t)out + bytes <= (uintptr_t)in || (uintptr_t)in + bytes <= (uintptr_t)out;
}

// The pair form of a long conversion (csc_pair.cpp): the chain's bytes for rows of 3-input pixels,
// at a fraction of the chain's cost, for chains of its shape; none for others or when memory is
// short.  csc_pair_form_rows moves q[0..2] on past the pixels.
struct csc_pair_form;
csc_pair_form *csc_pair_form_new(const csc_compiled_step *chain);
void csc_pair_form_free(csc_pair_form *f);
// Tests: whether the vector and plain rows give every working value the closing step's byte
// (the first that differs in *bad); 1 where there are no vector rows.
int csc_pair_form_vector_check(const csc_pair_form *f, i64 *bad);
void csc_pair_form_rows(const csc_pair_form *f, i32 count, const u8 *p0, const u8 *p1, const u8 *p2, i32 is,
                        u8 **q, i32 os);
// Tests: the grid a long conversion's chain was sampled into (see csc_row.cpp), or none yet.
const csc_compiled_step *csc_sampled_grid(const csc_converter *c);
