// Graphics-state internals shared by the files of the state module and the paint module.
#pragma once
#include "pfvra/gob/gc.h"

struct gc_globals {
    gc_stack *stack;                      // top level, null without an open device
    typeface_list *standard_font;         // one reference, taken over at gc_init
    gc_colour default_colour;             // the render space's black point, fixed at gc_init
    csc_converter *render_converter;      // the to-render converter cache (one reference)
    csc_converter *render_key_converter;  // its key: the state's converter (one reference) ...
    i32 render_key_space;                 // ... and colour space
};

extern gc_globals gcg;

gc_state *gc_duplicate(const gc_state *s);
int gc_state_number_ok(i32 n);
void gc_drop_all_caches(void);
void gc_default_colour_from_render_space(void);
void gc_reset_fields(gc_state *s);

// The checks every setter applies; each raises 1301230 with what is wrong and answers 0.
int gc_in_range(const char *what, f64 v, f64 lo, f64 hi);
int gc_colour_side_ok(u32 kind, const gc_colour_side *v);
int gc_opacity_side_ok(u32 kind, const gc_opacity_side *v);
int gc_dash_ok(i32 count, f32 offset, const f32 *array);
int gc_stroke_width_ok(f64 v);
int gc_miter_limit_ok(f64 v);

// The state-0 caches kept by the paint module (each holds one reference).
struct paint;
struct line_style;
paint *gc_cached_paint(void);
void gc_cache_paint(paint *p);
line_style *gc_cached_line_style(void);
void gc_cache_line_style(line_style *l);
