// The TrueType hinting interpreter as the glyph loader sees it: the part of a font record that the
// interpreter reads, the point list it hints in place, and the four calls the loader makes.
//
// Ownership: the glyph loader (ttf_font, in the TrueType driver) embeds one ttf_hint_font and fills
// it at open before calling ttf_hint_setup: the maxp limits, units per em, and the raw "cvt ",
// "fpgm" and "prep" tables, read whole into pool memory and converted to host order (the control
// values) or kept as bytes (the programs).  Those tables stay the driver's: the interpreter reads
// them and never frees them.  Everything the interpreter builds (value and call stacks, storage,
// function and instruction definitions, scaled control values, cached matrix, graphics state left
// by the control value program, pixels per em, twilight zone, the scan type and scan control left
// by the last glyph program) lives behind `state`, made by ttf_hint_setup and freed by
// ttf_hint_free; its layout is the interpreter's own.
//
// Point list layout (one per glyph load, pool memory, owned by the loader): `count` points of the
// glyph (for a composite, of every component loaded so far), then always room for two phantom
// points at points[count] and points[count + 1].  A composite's list has room for
// max_composite_points + 2 points.  Coordinates are device pixels (already divided by units per
// em and transformed by the hinting matrix), y upwards.  Before a hinting call the loader has set
// flag bit 0 (on the curve) on each point, bit 1 on the last point of each contour of the hinted
// range, and cleared bits 2 and 3; the phantom points carry flags 0 and belong to no contour.
// Phantom 1 is at (xMin - lsb, 0) and phantom 2 at (xMin - lsb + advance width, 0), scaled.
#pragma once
#include "pfvra/base/pf_types.h"

struct ttf_hint_state;

// Flags of a point.
#define TTF_POINT_ON_CURVE 0x0001u
#define TTF_POINT_CONTOUR_END 0x0002u
#define TTF_POINT_TOUCHED_X 0x0004u
#define TTF_POINT_TOUCHED_Y 0x0008u

struct ttf_point {
    f64 x;
    f64 y;
    u16 flags;
};

struct ttf_point_list {
    i32 glyph;          // glyph index of the top-level glyph
    i32 contours;       // contours of the points loaded so far
    i32 count;          // points loaded so far, phantom points not counted
    i32 capacity;       // room in `points`, phantom points included
    ttf_point points[];
};

// The interpreter's view of a font record.  Filled by the driver at open; `state` is the
// interpreter's.  A table the font lacks has a null pointer and length 0.
struct ttf_hint_font {
    const char *name;           // the font's name, for error arguments
    u16 units_per_em;           // from "head", never 0 when set up
    // From "maxp" (version 1.0 layout), unsigned 16-bit each.
    u16 max_points;
    u16 max_contours;
    u16 max_composite_points;   // raised to max_points when smaller
    u16 max_component_depth;
    u16 max_twilight_points;
    u16 max_storage;
    u16 max_function_defs;
    u16 max_instruction_defs;
    u32 stack_size;             // maxStackElements + 1
    // Raw control values ("cvt "): FWords in host order, cvt_count = table length / 2.
    const i16 *cvt;
    u32 cvt_count;
    // The font program ("fpgm") and the control value program ("prep"), as stored in the file.
    const u8 *fpgm;
    u32 fpgm_length;
    const u8 *prep;
    u32 prep_length;
    ttf_hint_state *state;      // made by ttf_hint_setup, freed by ttf_hint_free; null before
};

// Set-up at open, after the fields above are filled: builds the interpreter's state and runs the
// font program.  1, or 0 with the state freed (out of memory records 902025; a font program that
// fails to run records nothing, and the driver reports the font as unusable).
int ttf_hint_setup(ttf_hint_font *font);

// Frees the interpreter's state (nothing of the driver's tables); `state` becomes null.  Safe on a
// font whose set-up failed or never ran.
void ttf_hint_free(ttf_hint_font *font);

// Hints points[first .. list->count + 2) of the list in place (the points of one glyph or
// component followed by the two phantom points) at the hinting matrix `m`: an axis-aligned matrix
// with whole numbers of at most 400 pixels per em in m[0] and m[3] and m[1] = m[2] = 0.  Runs the
// control value program first when `m` differs from the one it last ran at.  `code`/`length` are
// the glyph's instructions (length may be 0).  `request` is the renderer's request: [1] the
// device resolution in dots per millimetre, [2] the engine compensation in pixels.
// On success of the glyph program the glyph's points (not the phantoms) get their hinted x, y and
// flags; on its failure they stay as loaded.  Either way the answer is 1.  The answer is 0 only
// when the control value program failed, the points unchanged: the loader keeps the glyph unhinted.
int ttf_hint_glyph(ttf_hint_font *font, ttf_point_list *list, i32 first, const f64 m[4], const u8 *code,
                   u32 length, const f32 request[3]);

// The rendering mode 1 to 6 from the scan type and scan control the last glyph program left
// (1 to 4: dropout control of scan type 0, 1, 4, 5; 6: no dropout control).
int ttf_scan_mode(const ttf_hint_font *font);
