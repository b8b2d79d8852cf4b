// Shared paints and line styles: the immutable, counted records that tree leaves point to.  Equal
// records are one object, found again through two open-addressing hash tables (61 buckets at
// first, filled to three quarters).  A record whose count falls to 0 is dead but stays in its
// table, where a lookup may revive it, until a rehash frees it (or, for paints naming a tile,
// until paint_cache_purge).
//
// The paint and line style of graphics state 0 are cached here, so drawing a run of objects with
// one state costs one lookup at most.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/gob/gc.h"

#define ERR_PAINT_HALF_TILE 1301036  // a tile must give both colour and opacity

// Colours normalised to 0..1 in the render space (3 channels), points in device pixels.
struct paint {
    i32 refcount;      // 0: dead
    i32 colour_kind;
    i32 opacity_kind;
    i32 space;         // the render colour space the colours were converted into
    gc_colour_side colour;
    gc_opacity_side opacity;
};

struct line_style {
    i32 refcount;
    i32 draw_style;
    f32 stroke_width;
    f32 miter_limit;
    i32 line_join;
    i32 line_cap;
    i32 dash_count;    // 0 unless stroked with a dash
    f32 dash_offset;
    f32 *dash;         // points behind the record
    i32 spare;
    f64 line_matrix[4];
};

// Tables
int shared_tables_init(void);
void shared_tables_exit(void);
paint *paint_lookup(i32 colour_kind, const gc_colour_side *colour, i32 space, i32 opacity_kind,
                    const gc_opacity_side *opacity);
line_style *line_style_lookup(i32 draw_style, const line_style *fields);
void paint_retain(paint *p);
void paint_release(paint *p);
void line_style_retain(line_style *l);
void line_style_release(line_style *l);
void paint_cache_purge(void);

// Table figures: buckets, entries stored (dead included) and live entries.
struct shared_table_stats {
    i32 size;
    i32 used;
    i32 live;
};
shared_table_stats paint_table_stats(void);
shared_table_stats line_style_table_stats(void);

// State 0
paint *gc_make_paint(void);
line_style *gc_make_line_style(void);
line_style *mtx_changed(void);
int gc_colour_to_render(i32 space, csc_converter *converter, gc_colour *colour);
void gc_fold_cmyk(gc_colour *colour);
