// The graphics state: everything the draw step applies besides the matrix.  Numbered states live
// in the gc_stack of the open device; number 0 is the current state.  A save copies the current
// level's slots (adding a reference to each state), so states are shared between levels and
// copied on the first write: every setter of state 0 makes it private first (gc_make_writable)
// and reports 0, doing nothing, when that copy fails.
//
// Three caches belong to state 0 (its paint, its line style and its to-render converter); they
// are dropped whenever state 0 changes in what they depend on.
//
// Ownership: a state is owned by the stack slots that point to it (refcount).  It owns its dash
// array and holds one reference on its converter, its font and each tile it names.
#pragma once
#include "pfvra/base/pf_types.h"

struct csc_converter;
struct typeface_list;
struct tile_block_table;

#define ERR_GC_RESTORE_AT_BASE 901003
#define ERR_GC_NO_STATE 1301093     // copy from a state number that does not exist
#define ERR_GC_COPY_PART 1301094    // copy: part number outside 1..17
#define ERR_GC_SWAP_PART 1301095    // swap: part number outside 1..17
#define ERR_GC_NO_FONT_DEFAULTS 1302008
#define ERR_GC_RANGE 1301230        // a setting or state number out of range (name, value)

#define GC_MAX_STATES 4096          // numbered states per level

// Colour kinds (colour_kind and opacity_kind)
#define GC_FLAT 0
#define GC_BLEND 1
#define GC_TILE 2
#define GC_EDGE_BLEND 3

// Draw styles
#define GC_ODD_EVEN 0
#define GC_NONZERO_WINDING 1
#define GC_WINDING_COUNTING 2
#define GC_STROKED 3

// One colour value: four channels and their count (3, or 4 for the CMYK space 20).
struct gc_colour {
    f32 v[4];
    i32 channels;
};

// The colour side of a paint, by kind.  Flat: c[0].  Blend: c[0] at (pts[0], pts[1]) to c[1] at
// (pts[2], pts[3]).  Tile: the tile with its origin (pts[0], pts[1]).  Edge blend: inner c[0],
// outer c[1].
struct gc_colour_side {
    gc_colour c[2];
    f32 pts[4];
    tile_block_table *tile;
};

// The opacity side, laid out the same way with single values v[0], v[1].
struct gc_opacity_side {
    f32 v[2];
    f32 pts[4];
    tile_block_table *tile;
};

struct gc_image_style {
    i32 mode;          // 0 counts without interpolation, 1 with, 2 automatic
    u16 x_samples;
    u16 y_samples;
    i32 filter;        // 0..3
};

struct gc_state {
    i32 refcount;      // stack slots, over all levels, that point here
    u32 colour_kind;
    gc_colour_side colour;
    u32 opacity_kind;
    gc_opacity_side opacity;
    i32 colour_space;
    csc_converter *colour_converter;
    gc_image_style image_transform_style;
    u32 draw_style;
    f32 stroke_width;
    f32 miter_limit;
    i32 line_join;     // 0 round, 1 miter, 2 bevel
    i32 line_cap;      // 0 round, 1 butt, 2 projected
    i32 dash_count;
    f32 dash_offset;
    f32 *dash;
    f64 line_matrix[4];
    typeface_list *font;
    f64 font_matrix[4];
    i32 font_draw_style;
    i32 type_direction;
    i32 antialiasing;
    i32 choice_number;
};

// One level of numbered states.
struct gc_stack {
    i32 count;
    gc_stack *saved;   // the level at the last save, null at the base
    gc_state **slots;  // count entries, null for a number never set
};

// The default graphics states a native font may carry: flag bits say which values are set.
#define FH_GC_COLOUR 1
#define FH_GC_OPACITY 2
#define FH_GC_DRAW_STYLE 4
#define FH_GC_STROKE_WIDTH 8
#define FH_GC_LINE_JOIN 16
#define FH_GC_LINE_CAP 32
#define FH_GC_MITER_LIMIT 64
#define FH_GC_DASH 128
#define FH_GC_CHOICE 256
#define FH_GC_ANTIALIAS 512

// Colours are three channels in colour space 2.  By kind: flat uses `colour`; a blend runs from
// `colour` at (colour_points[0], [1]) to `colour2` at (colour_points[2], [3]); an edge blend goes
// from `colour` inside to `colour2` outside.  Opacity is laid out the same way.
struct fh_default_gc {
    u32 flags;
    u32 colour_kind;
    f32 colour[4];
    u32 opacity_kind;
    f32 opacity;
    i32 draw_style;
    f32 stroke_width;
    i32 line_join;
    i32 line_cap;
    f32 miter_limit;
    i32 dash_count;
    f32 dash_offset;
    const f32 *dash;
    i32 choice_number;
    i32 antialiasing;
    f32 colour2[4];
    f32 colour_points[4];
    f32 opacity2;
    f32 opacity_points[4];
};

// Fonts are counted by the font handler, which installs its calls here when it starts: retain,
// release, and the default graphics states a font carries (1 with the count and records, 0
// when it carries none).  Without them fonts are held uncounted and carry no default states.
struct gc_font_hooks {
    void (*retain)(typeface_list *font);
    void (*release)(typeface_list *font);
    int (*default_states)(typeface_list *font, i32 *count, const fh_default_gc *const **records);
};
void gc_set_font_hooks(const gc_font_hooks *hooks);
void gc_font_retain(typeface_list *font);
void gc_font_release(typeface_list *font);
int gc_font_default_states(typeface_list *font, i32 *count, const fh_default_gc *const **records);

// Tiles are counted by the tile module; it installs its retain and release here.  Without them
// tiles are held uncounted.
void gc_set_tile_hooks(void (*retain)(tile_block_table *), void (*release)(tile_block_table *));
void gc_tile_retain(tile_block_table *t);
void gc_tile_release(tile_block_table *t);

// Life of the stack
int gc_init(const f64 default_matrix[6], typeface_list *standard_font);
void gc_stack_reset(int *at_base, int *matrix_at_base);
void gc_stack_clear(void);
int gc_stack_push(void);
int gc_stack_pop(void);
gc_state **gc_stack_slot(i32 n);
int gc_stack_set(i32 n, gc_state *s);
int gc_stack_grow(i32 n);
i32 gc_stack_count(void);
int gc_stack_depth(void);         // saves above the base level
gc_state *gc_current(void);       // state 0, or null without a stack
void gc_release(gc_state *s);
int gc_make_writable(void);
int gc_copy_on_write(gc_state **slot);
int gc_set_default(i32 n);

// A tile draws under stacks of its own: the device's graphics-state and matrix stacks are put
// aside and both start afresh from the tile's default matrix and the defaults; unstashing frees
// the tile's stacks and brings the device's back.
struct matrix_stack;
struct gc_stash {
    gc_stack *stack;
    matrix_stack *matrices;
    typeface_list *standard_font;
    gc_colour default_colour;
};
int gc_stacks_stash(gc_stash *saved, const f64 default_matrix[6]);
void gc_stacks_unstash(gc_stash *saved);

// Setters of state 0
int gc_set_colour(u32 kind, const gc_colour_side *values);
int gc_set_opacity(u32 kind, const gc_opacity_side *values);
int gc_set_cspace(i32 space, csc_converter *converter);
int gc_set_image_transform_style(i32 mode, u16 x_samples, u16 y_samples, i32 filter);
int gc_set_draw_style(u32 style);
int gc_set_stroke_width(f32 width);
int gc_set_miter_limit(f32 limit);
int gc_set_line_join_style(i32 join);
int gc_set_line_cap_style(i32 cap);
int gc_set_dash(i32 count, f32 offset, f32 *array);
int gc_set_font(typeface_list *font);
int gc_set_type_direction(i32 v);
int gc_set_font_draw_style(i32 v);
int gc_apply_antialiasing(i32 v);
int gc_set_choice_num(i32 v);
int gc_set_font_matrix(f64 a, f64 b, f64 c, f64 d);
int gc_scale_font_matrix(f64 sx, f64 sy);
int gc_rotate_font_matrix(f64 angle);
int gc_skew_font_matrix(f64 alpha, f64 beta);
int gc_font_concat(f64 a, f64 b, f64 c, f64 d);

// Numbered states
int gc_copy_parts(i32 part, i32 to, i32 from);
int gc_swap_parts(i32 part, i32 a, i32 b);
int gc_reset_font_defaults(void);

// State-0 caches (the paint and line style are kept by the paint module)
void gc_drop_paint_cache(void);
void gc_drop_line_style_cache(void);
void gc_drop_converter_cache(void);
csc_converter *gc_to_render_converter(i32 space, csc_converter *converter);  // borrowed
