// Graphic objects: the caller's counted `gob` handle and the object tree of `gob_node` records.
//
// Invariants:
// - Nodes are not counted.  Each carries hold bits (GOB_HOLD_*); a node is freed exactly when its
//   last hold goes.  Node-level calls never touch the handle bit: a handle sets it when it takes a
//   tree and clears it (gob_release) when it lets go.
// - A node has at most one parent: gob_use copies a node that already has one.
// - Leaves hold device-space geometry and counted paints and line styles, so a finished tree does
//   not depend on the graphics state.
// - Every walk is iterative: a walker stores the parent in the child's `link` before descending
//   and marks a composite with GOB_WALK_SECOND while its first operand is walked.
// - A node-level call that fails detaches what it attached with gob_unref_tree(child,
//   GOB_HOLD_PARENT), so a child that nobody else holds is freed and one the caller holds stays.
//
// Ownership: a leaf owns one reference on its paint, line style, path or text and owns its image
// context; a colour operation owns its data (matrix record, converter reference, kernels, mask);
// a composite owns nothing but its parent holds on its operands.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/general/box.h"

struct paint;
struct line_style;
struct path;
struct text_object;
struct csc_converter;

// Error codes raised by the tree, the compositing operators and the filters.
#define ERR_GOB_EDGE_BLEND_FILL 1301037   // a whole-plane fill with an edge-blend paint
#define ERR_GOB_RAW_OPERAND 1301038       // raw values composited, or colours to a custom space
#define ERR_GOB_SINGULAR 1301097          // a filter under a singular matrix (a, c, b, d)
#define ERR_GOB_CONV_FUNC_CMYK 1301206
#define ERR_GOB_CONV_REGULAR_CMYK 1301207
#define ERR_GOB_CONV_GENERAL_CMYK 1301208
#define ERR_GOB_CONV_INTEGRAL_CMYK 1301209
#define ERR_GOB_UNSHARP_CMYK 1301210
#define ERR_GOB_GRADIENT_CMYK 1301211
#define ERR_GOB_OPERATOR_CMYK 1301212     // a raster or plus operator in CMYK (operator name)
#define ERR_GOB_MATRIX_CMYK 1301213
#define ERR_GOB_CONVERTER_CMYK 1301214
#define ERR_GOB_FILTER_SIZE 1301240       // a filter size out of range (what, value)
#define ERR_GOB_KERNEL_MEMORY 1301241     // a kernel larger than the kernel memory limit (cells)
#define ERR_GOB_BAD_OPERATOR 1301242      // an operator code outside 0..26 (code)
#define ERR_GOB_NOT_DRAWN 1301243         // a handle that is no drawn tree where one is needed
#define ERR_GOB_BAD_IMAGE 1301245         // an image without pixels or resolution (w, h)
#define ERR_GOB_NO_RENDERER 1301246       // an image drawn before the renderer is started
#define ERR_GOB_NO_SPACE 1301247          // a colour space number without conversions (number)

// Handle kinds
#define GOB_IMAGE 0
#define GOB_PATH 1
#define GOB_TEXT 2
#define GOB_DRAWN 3

// The caller's handle (pool record).  A drawn handle holds its tree with GOB_HOLD_HANDLE.
struct gob {
    u32 kind;
    i32 refcount;
    void *body;
};

// Node classes
#define GOB_LEAF 0
#define GOB_COLOUR_OP 1
#define GOB_COMPOSITE 2
#define GOB_CONTROL 3

// Hold bits
#define GOB_HOLD_HANDLE 1
#define GOB_HOLD_PARENT 2
#define GOB_HOLD_RENDER 4
#define GOB_HOLD_CHAIN 8

// kind_flags
#define GOB_OPAQUE 1
#define GOB_EXTENDS 2       // gives coverage where its child has none: bounds are the region
#define GOB_PLAIN 4         // every sample covered 0 or 1 times
#define GOB_ANTIALIASED 8
#define GOB_RAW 16          // values are no colours yet (a gradient's output)

// walk_flags
#define GOB_WALK_SECOND 8   // the first operand of this composite has been walked
#define GOB_WALK_BACKEND 32 // the back end attached data and wants to hear of the release

// Leaf types
#define GOB_LEAF_PAINT 0
#define GOB_LEAF_PATH 1
#define GOB_LEAF_TEXT 2
#define GOB_LEAF_IMAGE 3
#define GOB_LEAF_EDGE_FILL 4
#define GOB_LEAF_RECT 5

// Operation codes beyond the 27 binary operators
#define GOB_OP_FIRST_OF_LAYER 27
#define GOB_OP_LAYER_BEGIN 28
#define GOB_OP_CLIP_DEFINE 29
#define GOB_OP_CLIP_USE 30
#define GOB_OP_CLIP_END 31
#define GOB_OP_GROUP_BEGIN 32
#define GOB_OP_GROUP_END 33
#define GOB_OP_COLOUR_MATRIX 34
#define GOB_OP_CONVERTER 35
#define GOB_OP_GRADIENT 36
#define GOB_OP_CONVOLUTION 37
#define GOB_OP_MASKED_CONVOLUTION 38
#define GOB_OP_BACKGROUND 39

// Binary operators (composite codes)
enum {
    GOB_OVER = 0, GOB_IN = 1, GOB_OUT = 2, GOB_ATOP = 3, GOB_XOR = 4, GOB_PLUSC = 5,
    GOB_PLUSW = 6, GOB_ROVER = 7, GOB_RIN = 8, GOB_ROUT = 9, GOB_RATOP = 10,
    GOB_R2_BLACK = 11, GOB_R2_NOTMERGEPEN = 12, GOB_R2_MASKNOTPEN = 13, GOB_R2_NOTCOPYPEN = 14,
    GOB_R2_MASKPENNOT = 15, GOB_R2_NOT = 16, GOB_R2_XORPEN = 17, GOB_R2_NOTMASKPEN = 18,
    GOB_R2_MASKPEN = 19, GOB_R2_NOTXORPEN = 20, GOB_R2_NOP = 21, GOB_R2_MERGENOTPEN = 22,
    GOB_R2_COPYPEN = 23, GOB_R2_MERGEPENNOT = 24, GOB_R2_MERGEPEN = 25, GOB_R2_WHITE = 26,
    GOB_OPERATOR_COUNT = 27
};

// The clip list and other data the render-list builder attaches to a node (counted; `free`
// runs at the last release).
struct gob_attachment {
    i32 refcount;
    void (*free)(gob_attachment *a);
};

// An image leaf's transformed-image context belongs to the renderer; the tree only copies and
// frees it through its operations.
struct gob_image_context;
struct gob_image_context_ops {
    gob_image_context *(*copy)(const gob_image_context *c);  // null after an error
    void (*free)(gob_image_context *c);
};
struct gob_image_context {
    const gob_image_context_ops *ops;
};

// One word of a node whose meaning depends on the node's class and type.
union gob_word {
    void *p;
    i32 i;
    u32 u;
    u8 bytes[4];
    struct { u8 n, k; } grad;     // gradient: kernel count and size
    struct { i16 h, w; } conv;    // convolution: kernel height and width
};

// The render list's view of a node, set by the render-list builder: scanlines [first, end) and
// pixels [left, right) in device pixels (32-bit, so pages past 32767 pixels do not wrap), the
// 1-based render order given by bucketing, and the colour bytes of plusc, plusw and convolution
// nodes (their zero points).
struct gob_node;
struct gob_extent {
    i32 first, end;
    i32 left, right, width;
    i32 seq;
    u8 colour[4];
    // Working words of the passes that prepare the tree for the list
    i32 edges;          // the box pass: which sides of the given box the node reaches
    f64 best_cost;      // the operand-order pass: the costliest first operand of a chain
    gob_node *best;     // and the chain member that holds it
};

// A tree node (pool record).  Fields in the order and with the meaning of the node layout:
// a, b, c, d, e, f are read by class and type (see the accessors below).
struct gob_node {
    u32 node_class;
    i32 operation;       // working operation
    u8 holds;
    u8 kind_flags;
    i16 walk_flags;
    gob_node *link;      // parent during a walk
    ::bounds bounds;
    gob_node *chain;     // render-control chain link of a render list
    i32 control_value;
    gob_attachment *attachment;
    i16 render_level;
    gob_extent extent;
    u32 type;            // leaf type, operator as built, colour-operation subtype
    void *a;             // paint; child as built; first operand as built; image context
    void *b;             // line style; working child; second operand as built
    box geom;            // rectangle and image leaves: x0, y0, x1, y1
    gob_word c, d;       // path or text (c) and scan cache (d); colour-op data; working operands
    gob_word e, f;
    void *backend;       // the display-list back end's own word
};

// Hooks of the renderer and the back end (installed at their start-up; null means none).
struct gob_render_hooks {
    void (*object_released)(gob_node *n);     // a node with GOB_WALK_BACKEND is dropped
    void (*free_scan_cache)(void *cache);     // a path leaf's scan-conversion cache
};
void gob_set_render_hooks(const gob_render_hooks *hooks);

// Audit: nodes alive now (made and not yet freed).
i32 gob_live_nodes(void);

// Leaf constructors (take over the references passed in; on out-of-memory they drop them)
gob_node *gob_node_paint(paint *p, int hold, int antialiased);
gob_node *gob_node_path(path *pa, paint *p, line_style *ls, int hold, int antialiased);
gob_node *gob_node_text(text_object *t, paint *p, line_style *ls, int hold, int antialiased);
gob_node *gob_node_image(gob_image_context *ctx, const box *where, int opaque, int hold,
                         int antialiased);
gob_node *gob_node_path_fill(path *pa, paint *p, int hold, int antialiased);
gob_node *gob_node_rect(f32 x0, f32 y0, f32 x1, f32 y1, paint *p, int hold, int antialiased);

// The renderer's maker of transformed-image contexts (installed at its start-up).
struct image_source;
typedef gob_image_context *(*gob_image_context_maker)(image_source *s, const f64 matrix[6],
                                                      const void *style, const box *where);
void gob_set_image_context_maker(gob_image_context_maker make);

// Draw-step helpers (device space, hold 1)
gob_node *gob_fill_paint(paint *p, int antialiased);
gob_node *gob_draw_image(image_source *s, const f64 matrix[6], const void *style, int antialiased);
// The general image leaf, without asking the source for a node of its own (a reader's make_leaf
// builds on it).  size_mm (width, height as drawn, before any quarter turn) overrides the
// description's size when given.
gob_node *gob_image_leaf(image_source *s, const f64 matrix[6], const void *style, int antialiased,
                         const f64 *size_mm);
gob_node *gob_draw_path(path *pa, paint *p, line_style *ls, int antialiased);
gob_node *gob_draw_text(text_object *t, paint *p, line_style *ls, int antialiased);

// Render-control nodes (hold 8)
gob_node *gob_ctl_layer_begin(void);
gob_node *gob_ctl_clip_end(void);
gob_node *gob_ctl_background(void);
gob_node *gob_ctl_clip_use(i32 clip);
gob_node *gob_ctl_group_begin(i32 group, i32 kernel_height);
gob_node *gob_ctl_group_end(i32 group);
// A layer end stores the operator as given: the caller passes it already exchanged
// (gob_swap_operator), since the layer on top is the source of the composite.
gob_node *gob_ctl_layer_end(i32 code, const u8 zero_points[4]);

// Holding and sharing
void gob_set_flags(gob_node *n, int bits);
gob_node *gob_use(gob_node *n);
gob_node *gob_copy(gob_node *n);   // a path leaf's scan cache moves to the copy
gob_node *gob_node_clone(gob_node *n);

// Release
void gob_release(gob_node *n);
void gob_unref_tree(gob_node *n, int which, int whole);
void gob_drop_render_data(gob_node *n);
void gob_free_node(gob_node *n);

// Bounds of every node of the tree inside the clip box
void gob_bounds(gob_node *n, const box *clip);
f64 gob_stroke_extent(const line_style *ls);

// Compositing operators and colour operations
const char *composite_operator_name(i32 code);
i32 gob_swap_operator(i32 code);
gob_node *gob_composite(gob_node *a, i32 code, gob_node *b, i32 space);
gob_node *gob_node_binary(gob_node *a, i32 code, gob_node *b, const u8 *zero_points, int hold);
int gob_zero_points(i32 space, u8 out[4]);
gob_node *gob_apply_colour_matrix(gob_node *n, const f32 m[20], i32 option, i32 space);
gob_node *gob_node_colour_matrix(gob_node *n, const f32 m[20], i32 option, i32 space, int hold);
gob_node *gob_apply_converter(gob_node *n, csc_converter *c, i32 value);
gob_node *gob_node_converter(gob_node *n, csc_converter *c, i32 value, int hold);
gob_node *gob_to_space(gob_node *n, i32 space, int *how);
gob_node *gob_from_space(gob_node *n, i32 space);

// Handles.  Each call that takes a handle consumes one reference of it, success or not.
// Takes over the body; a drawn body gets the handle bit, so it must be a tree no handle holds yet
// (a call that returns its input node unchanged is answered with gob_handle_retain instead).
// A null body gives null.
gob *gob_handle_new(u32 kind, void *body);
gob *gob_handle_retain(gob *g);                  // null allowed
void gob_handle_release(gob *g);                 // null allowed
// The draw step that turns a path, text or image handle into a drawn one; installed by the
// exported interface.  Without it only drawn handles can be composited.  Not consumed; returns a
// new reference (a drawn handle is returned itself with one more reference).
void gob_set_draw_hook(gob *(*draw)(gob *g));
gob *gob_handle_draw(gob *g);
gob *gob_handle_composite(gob *a, i32 code, gob *b, i32 space);
gob *gob_handle_colour_matrix(gob *g, const f32 m[20], i32 option, i32 space);
gob *gob_handle_converter(gob *g, csc_converter *c, i32 value);   // consumes the converter
