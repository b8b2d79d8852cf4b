// The font handler's handles as the graphics state sees them: a typeface_list is a counted chain
// of typefaces searched in order, later nodes serving as fallback.  Only the counting of handles,
// made fonts and the default graphics states a font carries live here for now.
//
// Ownership: a node holds one reference on its next node and on its typeface; releasing the last
// reference of a node releases its typeface, frees the node and goes on with its next node.
#pragma once
#include "pfvra/general/pf_types.h"

struct fh_default_gc;

struct typeface {
    i32 refcount;      // references from typeface_list nodes
    i32 kind;          // 1 patchable (made fonts), 2 native typeface files
    i32 fill_rule;     // 0 odd-even, 1 nonzero winding, 2 winding counting
    i32 default_gc_count;                  // default graphics states the font carries
    const fh_default_gc *const *default_gcs;  // per state number, entries may be null; borrowed
};

struct typeface_list {
    i32 refcount;
    typeface_list *next;  // the fallback chain, one reference held
    typeface *face;       // one reference held; null when the typeface failed to load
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

// Handles
void fh_typeface_list_retain(typeface_list *list);
void fh_typeface_list_release(typeface_list *list);
int fh_make_font(i32 fill_rule, typeface_list *next, typeface_list **out);

// The default graphics states of the first usable typeface: 1 with a count and one record per
// state number (entries may be null), 0 when the font carries none.
int fh_font_default_gcs(typeface_list *list, i32 *count, const fh_default_gc *const **records);
