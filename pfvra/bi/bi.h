// The blend interpolator: the values of a linear colour blend and a linear opacity blend along
// the spans of one object, scanline by scanline.  Each blend is a part with its own line; a span
// is cut into at most three segments per part along which the values change linearly (the ramp
// before the line's start, along it, and past its end), so the back end paints a blend with a
// few span calls per run.
//
// Parts: colour (channels 0-2) and opacity (channel 3).  Modes: 0 absent, 1 degenerate line (one
// value above a scanline boundary, another from it on), 2 constant along each scanline (the whole
// span changes by less than one tone step), 4 varying along the scanline.  The mode word is
// colour mode + 8 x opacity mode; two parts with the same mode on the same line merge into one
// four-channel colour part and the word gains 64 (73, 82, 100).
#pragma once
#include "pfvra/base/pf_types.h"

#define BI_ABSENT 0
#define BI_DEGENERATE 1
#define BI_PER_ROW 2
#define BI_VARYING 4
#define BI_SHARED 64
#define BI_MAX_BREAKPOINTS 6   // five segments, when two varying parts on different lines merge

struct bi_part {
    i32 first;            // first channel
    i32 count;            // channels (0 when absent)
    i32 mode;
    i32 counter;          // degenerate lines: negative above the boundary
    f32 start[4];
    f32 end[4];
    f32 delta[4];
    f64 param;            // line parameter: at the span's middle (mode 2), at pixel 0 (mode 4)
    f64 row_step;         // parameter change per scanline
    f64 pixel_step;       // parameter change per pixel (mode 4)
    f64 pixels_per_unit;  // 1 / pixel_step (mode 4)
};

// Owner: the painting object that made it (lr_colour_setup); freed with lib_free.
struct bi_state {
    i32 mode_word;
    bi_part colour;
    bi_part opacity;
};

// One breakpoint: the values of the part's channels at pixel x.  Segment i runs from breakpoint
// i to breakpoint i + 1, its values changing linearly from the one to the other.
struct bi_breakpoint {
    f32 v[4];
    i32 x;
};

// Set-up.  A part is absent when its start pointer is null; lines are x0, y0, x1, y1 in device
// pixels.  Null when the pool is exhausted (902025 recorded).
bi_state *bi_init(const f32 *colour_start, const f32 *colour_end, const f32 colour_line[4],
                  const f32 *opacity_start, const f32 *opacity_end, const f32 opacity_line[4],
                  i32 span_left, i32 span_right, f32 tolerance, i32 scanline);
void bi_free(bi_state *b);

// The breakpoints of the span [x, x + width) on the current scanline; the number of segments (0
// for an unknown mode word or an empty span).
i32 bi_interp(bi_state *b, bi_breakpoint *out, i32 x, i32 width);

// The next scanline.
void bi_next(bi_state *b);
