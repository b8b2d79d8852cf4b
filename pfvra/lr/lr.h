// The render loop: a bucketed render list becomes a page, scanline by scanline, through the eight
// render hooks of the display-list back end; and the colour-operation kernels that turn the runs
// of a scanline into span-painter calls.
//
// Invariants:
// - The render context is one static record.  Its current operation reads idle (0) whenever
//   lr_render is not running, and the active-object list is empty between renders.
// - Active objects are kept in render order (the sequence numbers that bucketing gave); every
//   object that was activated ends in a retirement, on success and on failure alike.
// - The abort flag and the status report cross threads: the flag is read once per scanline, the
//   report reads the context's atomics and may see a scanline from the middle of a render.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur.h"  // the back end's hooks

struct device_record;
struct gob_node;
struct lr_object;
struct paint;
struct bi_state;

#define LR_BACKEND_SLOTS 8   // the back end's private area behind each object, pointer-sized

// Span-list painter: paints n runs of the current scanline of painter with the colour source of
// source; column is the glyph column of run x 0 for glyph rows.  0 when a span painter failed.
typedef int (*lr_span_list_fn)(lr_object *painter, lr_object *source, i32 n, const void *runs,
                               i32 column);

// Object flags
#define LR_ANTIALIASED 1
#define LR_CLEAR_OUTSIDE 2
#define LR_OWNS_INTERP 4
#define LR_OWNS_TILE_READER 8
#define LR_EDGE_COLOUR 32
#define LR_EDGE_OPACITY 64
// Set by the back end: its span painter takes a coverage row (for an object of coverage bytes,
// its opacity class raised by 7, the row at glyph_bits; for bitmaps a bit row there), and
// coverage 0 leaves a pixel as it was, so a scanline's close coverage runs, or the rows of
// characters side by side, of a flat paint may go as one span.
#define LR_COVERAGE_ROWS 128

// Coverage classes of the kernels
#define LR_RUNS_PLAIN 0
#define LR_RUNS_COVERAGE 1
#define LR_RUNS_BITMAP 2
#define LR_RUNS_ALPHA 3

// One render object: a render-list node while its scanlines are rendered.  Owner: the render
// loop, from activation to retirement; the back end's area (LR_BACKEND_SLOTS words) follows it.
struct lr_object {
    lr_object *next;                 // active list, render order
    gob_node *node;
    i32 render_kind;
    lr_span_list_fn span_list;       // colour-operation kernel
    void (*step)(lr_object *o);      // next scanline of the colour source, or null
    int (*span)(lr_object *o);       // back end: paints [x, x + width) of the current scanline
    int (*finish)(lr_object *o);     // back end, at retirement, or null
    i32 x, width;
    i32 colour_class, opacity_class;
    u32 start_colour;                // channel bytes, channel 0 in the low byte; or a row offset
    u32 end_colour;
    void *colour_tile;
    u32 start_opacity;               // opacity byte in bits 24-31; or a row offset
    u32 end_opacity;
    void *opacity_tile;
    i32 glyph_column;
    u32 glyph_row;                   // coverage byte in bits 24-31 for coverage runs
    const u8 *glyph_bits;            // glyph rows: the current row of the 1-bit mask or 8-bit map
    void *source;                    // interpolator or tile reader
    void *tile_row;                  // tile paints: the tile's current row (card_buffer) while
                                     // the kernel paints a scanline, with a reference of its own
    u32 flags;
    void *data;                      // the kind's own data
    void *row;                       // the span's row while painted (an image's pixels, an edge
                                     // blend's line: card_buffer); a character clip's
                                     // glyph-cache entry
    void *backend[LR_BACKEND_SLOTS];
};

// Edge-blend lines: the back end shades an edge blend's triangles into one line of blend pixels
// per scanline (see lr_blend.cpp), and installs these calls with its hooks.  Without them an
// edge blend fails as a leaf the loop cannot paint.
struct eeb_blend;
struct card_buffer;
struct lr_edge_blend_ops {
    eeb_blend *(*make)(i32 left, i32 width, i32 first_row, int colour, int opacity, const u8 start[4],
                       const u8 end[4]);
    void (*release)(eeb_blend *b);
    int (*add_triangle)(eeb_blend *b, const f64 corner[3][3]);
    card_buffer *(*render)(eeb_blend *b);
};

// Start-up and shutdown
void lr_install_hooks(const render_hooks *hooks);   // the back end's template
void lr_install_edge_blends(const lr_edge_blend_ops *ops);
int lr_init(void);
void lr_exit(void);
lr_object *lr_background_object(void);

// Rendering
int lr_render(device_record *dev, int converted, const char *page_label);
int lr_status_report(int level, i64 now, char *out, int room);

// The object life cycle the loop drives (one activation per node of a bucket, a render per
// active object and scanline, retirement at the node's end scanline).
int lr_add_objects(gob_node *first);
int lr_render_objects(void);
int lr_retire_objects(void);
int lr_retire_all(void);
i32 lr_current_scanline(void);
// Paints the background object into the gaps of [left, right) that the runs (ssc_cov_run
// records when coverage is set, else ssc_run) leave uncovered.
int lr_clear_outside(i32 left, i32 right, i32 count, const void *runs, int coverage);
// One span of an image object: the image's pixels of [x, x + width) on the current scanline go
// to the span painter (o->row, pixel offset 0 in start_colour); with clear outside the parts of
// the span the image leaves are painted with the background.
int lr_image_span(lr_object *o, i32 x, i32 width);

// Colour-operation kernels
u8 lr_byte(f32 v);                   // round(255 v), ties to even, low 8 bits
void lr_choose_colour_op(lr_object *o, const paint *p, i32 coverage_class);
int lr_colour_setup(lr_object *o, const paint *p, f32 tone_step);
void lr_colour_release(lr_object *o);
void lr_coverage_rows_free(void);   // the kernels' scratch row, at the renderer's exit
void lr_text_rows_free(void);       // the characters' gathered row, likewise
// Coverage runs of a flat paint, close ones as one span where the back end allows it
// (LR_COVERAGE_ROWS), else a span per run with its coverage byte.
struct ssc_cov_run;
int lr_coverage_spans(lr_object *o, const ssc_cov_run *runs, i32 n);
// Tests: 0 sends every coverage run and character row as a span of its own (default 1: close
// ones go together where the back end allows it).
void lr_set_joined_spans(int on);
int lr_joined_spans(void);
