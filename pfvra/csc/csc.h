// Colour management: colour spaces, reference-counted converters built from stages, the render
// colour state and compiled conversion of 8-bit pixel rows.
//
// Invariants:
// - A converter's input values occupy working channels 0..in-1 and, after the last stage, its
//   output values channels 0..out-1 of an eight-float working vector.
// - Stages are shared between lists (converters, the space table's chains); each list that holds
//   a stage counts one reference on it.  A converter is read-only once built, apart from the
//   compiled chain, the colour cache and the card tables that are attached on first use.
// - Every call returns 1 (or a pointer) on success and 0 (or null) after raising a numbered error.
// - The library is used from one thread: nothing here takes a lock.
#pragma once
#include "pfvra/base/pf_types.h"

struct layer;

#define CSC_CHANNELS 8
#define CSC_SPACE_COUNT 21

// Table space numbers.
enum {
    CSC_NONE = 0, CSC_XYZ = 1, CSC_LAB = 2, CSC_PF_LAB = 3, CSC_SRGB = 4, CSC_RGB = 5,
    CSC_RGB_LINEAR = 6, CSC_RGB_709 = 7, CSC_RGB_709_22 = 8, CSC_RGB_709_18 = 9,
    CSC_RGB_709_14 = 10, CSC_RGB_NIF = 11, CSC_YC1C2 = 12, CSC_YCBCR = 13, CSC_CMY = 14,
    CSC_MONO = 15, CSC_MONO_YCBCR = 16, CSC_MONO_YC1C2 = 17, CSC_MONO_NIF = 18, CSC_BGRA = 19,
    CSC_CMYK_IMAGE_SETTER = 20
};

// Stage kinds.
enum { CSC_MATRIX = 0, CSC_FUNC = 1, CSC_LUT = 2, CSC_MVFUNC = 3, CSC_MVLUT = 4, CSC_COPY = 5 };

// Error codes raised here.
#define CSC_ERR_BOUNDS 201024          // bound propagation: too many channels or unset bounds
#define CSC_ERR_CONCAT 202020          // concatenation: channel count or custom meets table
#define CSC_ERR_DEVICE_SPACE 202013    // out of the render space in device mode, no device space
#define CSC_ERR_BAD_RENDER_SPACE 1301082
#define CSC_ERR_RENDER_IMAGE_SETTER 1301200
#define CSC_ERR_INPUT_COUNT 1301215
#define CSC_ERR_OUTPUT_COUNT 1301216
#define CSC_ERR_NO_BUILDER 1301217
#define CSC_ERR_UNMAPPED_NO_DEVICE 1301218  // "unmapped" with neither device space nor converter
#define CSC_ERR_FUNCTION 1302020       // a multi-input function or fill operation refused
#define CSC_ERR_CURVE 1302021          // an input curve function failed
#define CSC_ERR_NESTED_COMPILE 1302022 // a conversion function asked for a compilation itself
#define CSC_ERR_NOT_A_NUMBER 1302030   // a colour so far out of range that it converts to no number

struct csc_bound { f32 min, max; };

// 1-D function: (value, data, release flag) -> result; with the flag set it frees its data.
typedef f32 (*csc_func1)(f32 x, void *data, int release);
// Multi-input function: (data, inputs, outputs, release flag) -> nonzero on success.
typedef int (*csc_funcn)(void *data, const f32 *in, f32 *out, int release);
// Callback converter function: (release flag, data, in0, in1, in2, outputs, 0) -> nonzero.
typedef int (*csc_callback)(int release, void *data, f32 a, f32 b, f32 c, f32 *out, int unused);
// Input curve: (input position, value 0..1) -> fraction of the channel range, negative on failure.
typedef f32 (*csc_curve)(int input, f32 value);

// A conversion stage, shared by the lists that hold it (owner: the lists, by reference count).
struct csc_stage {
    i32 refs;
    i32 kind;
    i32 in_count;
    i32 in_ch[CSC_CHANNELS];
    csc_bound in_bounds[CSC_CHANNELS];   // unset while in_bounds[0].min == FLT_MAX
    i32 out_count;
    i32 out_ch[CSC_CHANNELS];
    csc_bound out_bounds[CSC_CHANNELS];
    i32 precision;                       // bits for the compiled outputs, 0 for no hint
    i32 clamp;
    i32 neutral[CSC_CHANNELS];           // 8-bit neutral code per input, -1 for none
    union {
        struct { i32 offset, wrap; f32 *coef; i32 owned; } mtx;
        struct { csc_func1 fn; void *data; i32 analytic, family, encode; f64 param; } fn;
        struct { i16 *table; i32 count, frac; } lut;
        struct { csc_funcn fn; void *data; } mv;
        struct { i32 nodes; i16 *grid; i32 frac; } mvlut;
    } u;
};

struct csc_node { csc_stage *stage; csc_node *next, *prev; };
struct csc_list { csc_node *first, *last; };

struct csc_compiled_step;
struct csc_converter;
typedef int (*csc_cache_lookup)(csc_converter *c, const u8 *const *in, u8 **out, i32 out_step);
typedef void (*csc_cache_insert)(csc_converter *c, u8 value, i32 j);
typedef void (*csc_cache_free)(csc_converter *c);

// A colour converter (owner: whoever holds a reference; csc_release frees at zero).
struct csc_converter {
    i32 refs;
    i32 built;
    i32 in_count;
    i32 in_space;
    char *in_name;
    csc_bound in_bounds[CSC_CHANNELS];
    f32 black[3], white[3];
    i32 out_count;
    i32 out_space;
    char *out_name;
    csc_bound out_bounds[CSC_CHANNELS];
    i32 callback;
    csc_list stages;
    i32 compiled;
    csc_compiled_step *chain;
    void *cache;
    csc_cache_lookup cache_lookup;
    csc_cache_insert cache_insert;
    csc_cache_free cache_free;
    void *card_tables;
    void (*card_release)(void *tables);
};

// Module set-up
int csc_init(void);
void csc_exit(void);

// Colour space table
int csc_space_by_name(const char *name);
const char *csc_space_name(int n);
int csc_space_valid(int n);
const csc_bound *csc_space_bounds(int n);
const f32 *csc_space_black(int n);
const f32 *csc_space_white(int n);
int csc_space_family(int n);
const f32 *csc_reference_white(void);
int csc_space_prepare(int n);
csc_converter *csc_space_converter(int a, int b, int extra);
// Lab to linear RGB with each channel's range mapped onto 0..255 (the file writers' byte pixels).
csc_converter *csc_lab_to_linear_bytes(void);
void csc_space_cache_free(void);
csc_list *csc_space_chain(int n, int to_xyz);   // the built chain (after csc_space_prepare)

// Converters: creation, references, spaces
csc_converter *csc_new(int in_count, int out_count);
void csc_retain(csc_converter *c);
void csc_release(csc_converter *c);
int csc_set_input_space(csc_converter *c, int space);
int csc_set_input_space_named(csc_converter *c, const char *name, int count, const csc_bound *b);
int csc_set_output_space(csc_converter *c, int space);
int csc_set_output_name(csc_converter *c, const char *name);
int csc_input_space(const csc_converter *c);
int csc_output_space(const csc_converter *c);
const char *csc_output_space_name(const csc_converter *c);
int csc_input_channels(const csc_converter *c);
int csc_output_channels(const csc_converter *c);
const csc_bound *csc_input_bounds(const csc_converter *c);
const csc_bound *csc_output_bounds(const csc_converter *c);

// Appending stages to a converter
int csc_add_matrix(csc_converter *c, int nin, const int *in, int nout, const int *out, int offset,
                   const f32 *coef, const csc_bound *bounds, int precision, int clamp, int wrap);
int csc_add_gamma(csc_converter *c, int n, const int *in, const int *out, f32 gamma, int encode,
                  int precision);
int csc_add_1d_func(csc_converter *c, int n, const int *in, const int *out, csc_func1 fn,
                    void *data, const csc_bound *bounds, int precision, int clamp);
int csc_add_1d_lut16(csc_converter *c, int n, const int *in, const int *out, const i16 *table,
                     int count, int frac, const csc_bound *bounds, int precision);
int csc_add_1d_lut8(csc_converter *c, int n, const int *in, const int *out, const u8 *bytes,
                    int count, const csc_bound *bounds);
int csc_add_mv_func(csc_converter *c, int nin, const int *in, int nout, const int *out,
                    csc_funcn fn, void *data, const csc_bound *bounds, int precision, int clamp);
int csc_add_mv_lut16(csc_converter *c, int nin, const int *in, int nout, const int *out,
                     int nodes, const i16 *grid, int frac, const csc_bound *bounds, int precision,
                     int clamp);
int csc_add_mv_lut8(csc_converter *c, int nin, const int *in, int nout, const int *out, int nodes,
                    const u8 *bytes, const csc_bound *bounds, int clamp);
int csc_add_copy(csc_converter *c, int n, const int *in, const int *out);
int csc_add_range_map(csc_converter *c, int n, const int *ch, const csc_bound *target);
void csc_set_last_stage_bounds(csc_converter *c, const csc_bound *bounds);
int csc_add_input_curves(csc_converter *c, csc_curve curve, const csc_bound *bounds);

// Whole converters
int csc_build(csc_converter *c);
csc_converter *csc_concat(csc_converter *a, csc_converter *b);
// The converter owns data from the call on: fn is called with the release flag when the
// converter goes, or before a null answer when it cannot be made.
csc_converter *csc_new_callback(int channels, int nin, int in_mask, int nout, int out_mask,
                                int grid_hint, csc_callback fn, void *data);
int csc_convert_colour(csc_converter *c, const f32 *in, f32 *out);
int csc_is_identity(const csc_converter *c);
int csc_used_input_mask(const csc_converter *c);
int csc_live_output_mask(const csc_converter *c);
int csc_black_from_colour(const csc_converter *c);
int csc_black_into_colour(const csc_converter *c);
int csc_stage_count(const csc_converter *c);

// Stage records and lists
csc_stage *csc_stage_new(int kind, int nin, const int *in, int nout, const int *out,
                         const csc_bound *bounds, int precision, int clamp);
csc_stage *csc_stage_matrix_new(int nin, const int *in, int nout, const int *out, int offset,
                                const f32 *coef, int owned, const csc_bound *bounds,
                                int precision, int clamp, int wrap);
csc_stage *csc_stage_func_new(int n, const int *in, const int *out, csc_func1 fn, void *data,
                              const csc_bound *bounds, int precision, int clamp);
csc_stage *csc_stage_lut_new(int n, const int *in, const int *out, int count, int frac,
                             const csc_bound *bounds, int precision);
csc_stage *csc_stage_mvfunc_new(int nin, const int *in, int nout, const int *out, csc_funcn fn,
                                void *data, const csc_bound *bounds, int precision, int clamp);
csc_stage *csc_stage_mvlut_new(int nin, const int *in, int nout, const int *out, int nodes,
                               int frac, const csc_bound *bounds, int precision, int clamp);
csc_stage *csc_stage_copy_new(int n, const int *in, const int *out);
int csc_stage_append(csc_stage *s, csc_list *list);
void csc_stage_release(csc_stage *s);
void csc_stages_free(csc_list *list);
int csc_stage_apply(const csc_stage *s, f32 *v);
f32 csc_stage_channel(const csc_stage *s, int i, f32 x);   // one channel of a per-channel stage
int csc_stages_apply(const f32 *in, f32 *out, const csc_node *first, int count);
int csc_stages_inverse(const csc_stage *a, const csc_stage *b);
int csc_stages_join(const csc_list *a, const csc_list *b, csc_list *result);
int csc_stages_bounds(const csc_node *first, int count, const csc_bound *bounds, int *out_count,
                      csc_bound *out_bounds);
int csc_stage_range_map(int n, const int *ch, const csc_bound *target, const csc_bound *source,
                        csc_list *list);
int csc_stage_fill_grid(csc_stage *s, int (*fill)(const f32 *in, f32 *out, void *data),
                        void *data);
int gen_mtx_invert(f32 *m, int stride, int n, f32 *result, int rstride, int *invertible);

// Compiled conversion of pixel rows
int csc_compile(csc_converter *c, int precision, csc_compiled_step **chain);
void csc_compiled_free(csc_compiled_step *chain);
int csc_lut_fill_grid(csc_compiled_step *step,
                      int (*fill)(i16 *values, const i32 *nodes, csc_compiled_step *s, void *data),
                      void *data);
int csc_convert(csc_converter *c, i32 count, const u8 *const *in, u8 *const *out, i32 in_step,
                i32 out_step);
int csc_choose_cache(csc_converter *c);
// A three-input converter over three rows of bytes (one byte a pixel each) into 4-byte pixels:
// what interleaving the rows into pixels whose byte 3 is `fourth` and converting them in place
// gives.
int csc_convert_planes(csc_converter *c, i32 count, const u8 *const in[3], u32 *out, u8 fourth);
// The same with rows 1 and 2 sampled at half the width (chroma): pixel n takes byte n / 2 of
// them, as if they were widened by repeating each byte first.
int csc_convert_planes_halved(csc_converter *c, i32 count, const u8 *const in[3], u32 *out, u8 fourth);
// The widest row kernels used where the processor has them: 2 (the default) AVX-512, 1 AVX2,
// 0 the baseline kernels only (tests compare them).
extern int csc_wide_kernels;

// Colour table files (".csc").  Tables by name, which may be ICC profiles as well, load through
// csc_load (icc/icc.h).
csc_converter *csc_read_csc_file(layer *fs, const char *name);

// Render colour state
int csc_render_init(void);
void csc_render_exit(void);
int csc_set_render_space(const char *name, csc_converter *to_render, csc_converter *from_render);
int csc_set_device_space(int space, csc_converter *device);
int csc_render_space(void);
csc_converter *csc_to_render_converter(int space, csc_converter *c);
csc_converter *csc_from_render_converter(int space, csc_converter *c);
csc_converter *csc_render_to_device(void);
int csc_device_output_converter(csc_converter **result, int *flag, int want);
void csc_flush_cache(void);
csc_converter *csc_chain_spaces(int src, csc_converter *sc, int dst, csc_converter *dc);
void csc_render_apply_pending(void);
