// Image filter nodes: gradient, convolution and unsharp mask.  A kernel given in user space
// (millimetres) under the current matrix is sampled into device pixels, normalised to a target
// sum and trimmed; trivial kernels become cheaper nodes (none, a constant paint, a colour matrix).
//
// Sizes are checked before anything is allocated: kernel counts and sizes that the nodes keep in
// 8 bits (gradients) or 16 bits (convolutions) must fit, and no kernel may hold more than
// GOB_KERNEL_MAX_CELLS weights (its sampling grid included), so a huge radius or matrix is
// refused with a numbered error instead of truncated or allocated.
//
// Every call returns the node to use (possibly the input itself) or null after an error; the
// failure rule of the compositing calls applies (an unheld input node is freed).
#pragma once
#include "pfvra/gob/gob.h"

#define GOB_KERNEL_MAX_CELLS (1 << 20)

// Kernel forms
#define GOB_KERNEL_INTEGRAL 0  // integral of the kernel over one device cell
#define GOB_KERNEL_POINT 1     // kernel value at a user-space point
#define GOB_KERNEL_GENERAL 2   // table on an irregular grid
#define GOB_KERNEL_REGULAR 3   // table on an even square grid from −radius to +radius

// Channel mask bits
#define GOB_CH_FIRST 8
#define GOB_CH_SECOND 4
#define GOB_CH_THIRD 2
#define GOB_CH_OPACITY 1

typedef f64 (*gob_point_fn)(void *data, f64 x, f64 y);
// The cell as a parallelogram in user space: centre, two half-step vectors, area.
typedef f64 (*gob_integral_fn)(void *data, const f64 centre[2], const f64 half_x[2],
                               const f64 half_y[2], f64 area);

// The working record while a kernel is sampled.
struct kernel_grid {
    f64 *weights;        // width × height, row by row (pool)
    i32 width, height;   // odd
    i32 half_width, half_height;
    f64 inverse_det;
    f64 step_x, step_y;
    f64 scale;
    f64 radius;
    i32 kind;
};

// A convolution request as the entry points fill it.
struct gob_conv_request {
    i32 kind;
    gob_point_fn point;
    gob_integral_fn integral;
    void *data;
    i32 nx, ny;            // table sizes (regular: nx × nx)
    const f64 *xs, *ys;    // general table positions
    const f64 *table;      // ny rows of nx values
    f64 radius;
    int supersample;
    i32 channel_mask;
    i32 colour_switch;
    f64 target_sum;
    const f64 *matrix;     // 2×2 part used
    i32 space;
    f64 centre_add;        // added to the centre weight after normalisation (unsharp mask)
    int unsharp;           // an unsharp mask: no zero points
    f32 *mask;             // 4×5 weight record of a masked convolution; taken over
};

gob_node *gob_gradient(gob_node *n, i32 count, i32 size, const f64 *kernels, f64 scale,
                       i32 channel_mask, i32 colour_switch, const f64 *matrix, i32 space);
gob_node *gob_convolve(gob_node *n, gob_conv_request *r);
gob_node *gob_convolve_func(gob_node *n, gob_point_fn fn, void *data, f64 radius, int supersample,
                            i32 channel_mask, i32 colour_switch, f64 target_sum,
                            const f64 *matrix, i32 space);
gob_node *gob_convolve_integral_func(gob_node *n, gob_integral_fn fn, void *data, f64 radius,
                                     i32 channel_mask, i32 colour_switch, f64 target_sum,
                                     const f64 *matrix, i32 space);
gob_node *gob_convolve_regular_table(gob_node *n, i32 size, const f64 *table, f64 radius,
                                     int supersample, i32 channel_mask, i32 colour_switch,
                                     f64 target_sum, const f64 *matrix, i32 space);
gob_node *gob_convolve_general_table(gob_node *n, i32 nx, i32 ny, const f64 *xs, const f64 *ys,
                                     const f64 *weights, f64 radius, int supersample,
                                     i32 channel_mask, i32 colour_switch, f64 target_sum,
                                     const f64 *matrix, i32 space);
gob_node *gob_unsharp_mask(gob_node *n, f64 radius, f64 amount, f64 low, f64 high,
                           i32 channel_mask, i32 colour_switch, const f64 *matrix, i32 space);
gob_node *gob_constant_paint(f32 opacity, i32 space, int hold);

// Node constructors (each takes over its kernel array or mask record; frees them on failure)
gob_node *gob_node_gradient(gob_node *child, f64 *kernels, i32 count, i32 size, i32 channel_mask,
                            i32 colour_switch, int hold);
gob_node *gob_node_convolution(gob_node *child, f64 *kernel, i32 width, i32 height,
                               i32 channel_mask, i32 colour_switch, const u8 *zero_points,
                               int hold);
gob_node *gob_node_convolution_masked(gob_node *child, f64 *kernel, i32 width, i32 height,
                                      i32 channel_mask, i32 colour_switch, f32 *mask, int hold);

// Sampling, normalisation and trimming (the steps of gob_convolve, for their own tests)
int kernel_grid_init(kernel_grid *g, const gob_conv_request *r);
int kernel_grid_sample(kernel_grid *g, const gob_conv_request *r);
void kernel_normalise(f64 *w, i32 count, i32 centre, f64 target);
void kernel_trim(kernel_grid *g);
