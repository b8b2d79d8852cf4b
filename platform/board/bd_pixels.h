// Pixel arithmetic of the card's pixel engine (docs/simulated-card.md section 15): the operators,
// the premultiply passes and the coverage steps on rows of 32-bit premultiplied pixels, and the
// port words.  A command chooses its row kernels once (bd_px_kernels); the general per-pixel path
// (bd_pixel_fast = 0) is the reference the fast kernels are tested against.
#pragma once
#include <cstdint>

// Operators, in opcode order of 0xc0-0xc8, then the copies, raster operations and plus forms.
enum bd_px_op {
    BD_PX_A_OVER_B, BD_PX_B_OVER_A, BD_PX_A_IN_B, BD_PX_B_IN_A, BD_PX_A_OUT_B, BD_PX_B_OUT_A,
    BD_PX_A_ATOP_B, BD_PX_B_ATOP_A, BD_PX_XOR, BD_PX_CLEAR, BD_PX_COPY_COLOUR, BD_PX_COPY_ALPHA,
    BD_PX_COPY, BD_PX_ROP, BD_PX_PLUS_SAT, BD_PX_PLUS_WRAP, BD_PX_OPS
};

// What an operator takes besides its two pixels.  rop_mask[k] is all ones where bit k of the
// raster operation's truth table is set (k = 2 pen + destination); zero[c] is the zero point of
// channel c for the plus forms.
struct bd_px_args {
    int op;
    uint32_t rop_mask[4];
    uint32_t zero[3];
};

// Row kernels work in place on x; no other operand may overlap x.
// x := op(x, b) over n pixels.
typedef void (*bd_px_row)(uint32_t *x, const uint32_t *b, int n, const bd_px_args *g);
// x := op(x, mul(b, cov)): B in the coverage mask, in one pass (operators bd_px_bounded names).
typedef void (*bd_px_masked_row)(uint32_t *x, const uint32_t *b, const uint8_t *cov, int n, const bd_px_args *g);
// The same two with B one word w all along (a flat colour), which no row holds.
typedef void (*bd_px_word_row)(uint32_t *x, uint32_t w, int n, const bd_px_args *g);
typedef void (*bd_px_word_masked_row)(uint32_t *x, uint32_t w, const uint8_t *cov, int n, const bd_px_args *g);

struct bd_px_table {
    bd_px_row op[BD_PX_OPS];          // the plus forms here assume zero points of 0
    bd_px_row plus_zero[2];           // plus counted from zero points: saturating, wrapping
    bd_px_masked_row masked[BD_PX_OPS];   // null where scale and op run as two steps
    void (*premultiply)(uint32_t *x, int n);
    void (*unpremultiply)(uint32_t *x, int n);
    // x := mul(x, cov) per pixel (the source in the coverage mask)
    void (*scale)(uint32_t *x, const uint8_t *cov, int n);
    // x := mul(x, cov) + mul(a, 255 - cov): coverage as a blend towards the destination a
    void (*blend)(uint32_t *x, const uint32_t *a, const uint8_t *cov, int n);
    // unpremultiply in one pass that leaves alone the pixels it would not change (opaque ones and
    // those without colour) rather than rewriting them; null where the caller looks for them first
    void (*unpremultiply_partial)(uint32_t *x, int n);
    // op and masked of the Porter-Duff operators with B one word; null where B is filled into a
    // row for op or masked
    bd_px_word_row word[BD_PX_XOR + 1];
    bd_px_word_masked_row word_masked[BD_PX_XOR + 1];
};

// 1 (the default): fast kernels, the AVX2 build when the processor has it (the JPEG codec's
// inverse transform and the 3-input colour tables too); 2: the baseline build of the fast
// kernels; 0: the general path (and the resampler reads each source pixel on its own).
extern int bd_pixel_fast;

const bd_px_table *bd_px_kernels(void);
bd_px_row bd_px_pick(const bd_px_table *t, const bd_px_args *g);
bd_px_masked_row bd_px_pick_masked(const bd_px_table *t, const bd_px_args *g);   // or null
// Raster operation r (the opcode's low nibble) into the argument masks.
void bd_px_set_rop(bd_px_args *g, uint32_t r);
// Whether coverage scales B (B in the coverage mask: the Porter-Duff operators and plus) instead of
// blending the result towards A (clear, the copies, the raster operations).
int bd_px_bounded(int op);
// The general path, one pixel at a time.
uint32_t bd_px_general(const bd_px_args *g, uint32_t a, uint32_t b);

// One pixel through a port word: swizzle, then the fill bytes from fill, then (keep bits) the
// bytes of old.  Ports of 0 or of the identity with no fill and no keep pass the pixel.
uint32_t bd_px_port(uint32_t port, uint32_t fill, uint32_t in, uint32_t old);
// The same over a row; out may be in or old (each pixel is made from its own in and old pixel).
void bd_px_port_row(uint32_t *out, const uint32_t *in, const uint32_t *old, int n, uint32_t port, uint32_t fill);
int bd_px_port_is_plain(uint32_t port);
