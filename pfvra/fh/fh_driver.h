// The font driver contract: what a font file format (TrueType, the native typeface files, or a
// driver written in a test) implements so that the font handler can open its files, map character
// codes to glyph slots, measure, kern and draw glyphs.
//
// A driver has one open function, registered in the handler table (fh_driver_register), and one
// table of twelve operations (font_driver_ops) that its font objects point to.
//
// Driver font object: every driver's font object begins with an fh_font, the six header words
// that the handler reads.  The driver delivers its character map in `codes` as a plain list of
// {code, slot} pairs (any order; empty entries are {0xFFFF, 0xFFFF}; `size` entries of which
// `used` are in use).  At load the handler replaces that list by its own hashed table and from
// then on owns `codes`: the driver's close must neither free nor read it.
//
// Glyph handles: operation 3 (`glyph`) makes a driver glyph handle for a slot; the handler keeps
// it in its glyph records and gives it back through operation 4 (`release_glyph`) exactly once,
// always while the font object is still open.
//
// Memory: every block a driver returns (raw metrics, paths, rasters, sorted paths) comes from the
// library pool and is owned by the caller from then on.  Raster results (ssc_bitmap) are one pool
// block: five i32 {width, height, planes, x origin, y origin} followed by the rows, freed with
// lib_free.  Failures record their reason in the error state and return 0 or null.
#pragma once
#include "pfvra/base/pf_types.h"

struct stream;
struct layer;
struct path;
struct line_style;
struct ssc_bitmap;
struct ssc_sorted_entry;
struct fh_default_gc;

// One entry of a code table: a character code (0..0xFFFF) and its glyph slot.
struct fh_code_entry {
    u16 code;
    u16 slot;
};
#define FH_CODE_EMPTY 0xFFFFu

// A code table in one pool block: `size` entries, `used` of them in use.
struct fh_code_table {
    i32 size;
    i32 used;
    fh_code_entry entries[];
};

struct font_driver_ops;

// The six header words of every driver font object.
struct fh_font {
    fh_code_table *codes;          // the character map; the handler's after load
    const font_driver_ops *ops;    // null for a font made in memory
    i32 fill_rule;                 // 0 odd-even, 1 nonzero winding, 2 winding counting
    i32 default_slot;              // the slot of the default character
    i32 units_per_em;
    i32 extra;                     // not read by the handler (TrueType: 1 for a symbol font)
};

// The 144-byte description of a typeface, laid out as callers read it by position.
struct font_description {
    char type[32];          // format tag, zero-padded: "TrueType", "Quintrel", "Plenfold"
    u8 panose[10];
    u8 pad0[6];
    f64 ascender;           // per em
    f64 descender;          // per em, negative below the baseline
    char format_name[32];   // the tag again
    i32 ascender_units;
    i32 descender_units;
    i32 win_ascent;
    i32 win_descent;
    i32 line_gap;
    i32 units_per_em;
    f64 italic_angle;       // degrees
    i32 underline_pos;
    i32 underline_width;
    i32 strikeout_pos;
    i32 strikeout_width;
};
static_assert(sizeof(font_description) == 144, "font_description is 144 bytes");
static_assert(offsetof(font_description, ascender) == 48 && offsetof(font_description, format_name) == 64 &&
                  offsetof(font_description, italic_angle) == 120 && offsetof(font_description, strikeout_width) == 140,
              "font_description layout");

typedef void *fh_glyph;   // a driver glyph handle

// The twelve operations, in slot order.  `horizontal` is 1 for horizontal writing; `m` maps
// glyph units (1 = one em) to device pixels: x' = m[0]·x + m[2]·y, y' = m[1]·x + m[3]·y; `request`
// is the renderer's rendering request (the device's resolutions and dot gain), passed unchanged.
struct font_driver_ops {
    // 0: fills the description; 1, or 0 on failure.
    int (*info)(fh_font *font, font_description *out);
    // 1: pair kerning of two slots in device pixels; (0, 0) when the font has none.
    int (*kern)(f32 *dx, f32 *dy, fh_font *font, i32 left_slot, i32 right_slot, const f64 m[4],
                int horizontal);
    // 2: frees the font object and all its tables (but not `codes` after load, nor the stream).
    void (*close)(fh_font *font);
    // 3: a glyph handle for a slot (by_index: `slot` is a glyph index the caller asked for).
    fh_glyph (*glyph)(fh_font *font, i32 slot, i32 code, int by_index);
    // 4: gives a glyph handle back.
    void (*release_glyph)(fh_font *font, fh_glyph glyph);
    // 5: advance (x, y) and box (x0, y0, x1, y1) in device pixels relative to the pen position;
    // may also hand out the device-space outline it made (one reference) and its rendering mode.
    int (*char_metrics)(f32 out[6], path **out_path, i32 *out_mode, fh_font *font, fh_glyph glyph,
                        const f64 m[4], int horizontal, const f32 request[3]);
    // 6: a new pool block of seven i32: advance width, advance height, top side bearing, x min,
    // x max, y min, y max (font units).
    i32 *(*raw_metrics)(fh_font *font, fh_glyph glyph, int horizontal);
    // 7: the outline in device pixels with the pen position at (0, 0).
    path *(*glyph_path)(fh_font *font, fh_glyph glyph, const f64 m[4], int horizontal,
                        const f32 request[3], int unhinted);
    // 8: a 1-bit raster; `reuse` is a hinted outline made before (one reference given to the call,
    // which releases it) or null; `mode` the outline's rendering mode.
    ssc_bitmap *(*glyph_bitmap)(fh_font *font, path *reuse, fh_glyph glyph, const f64 m[4], int horizontal,
                                const f32 request[3], i32 fill_kind, const line_style *style, i32 mode);
    // 9: a sorted scan-conversion path, and the rendering mode it was made with.
    ssc_sorted_entry *(*glyph_sorted_path)(i32 *out_mode, fh_font *font, path *reuse, fh_glyph glyph,
                                           const f64 m[4], int horizontal, const f32 request[3],
                                           const line_style *style, int unhinted);
    // 10: an 8-bit coverage raster (`arg`: the antialiasing samples).
    ssc_bitmap *(*glyph_alpha)(fh_font *font, fh_glyph glyph, const f64 m[4], int horizontal, i32 arg,
                               i32 fill_kind, const line_style *style);
    // 11: the number of glyph slots in the low 16 bits of *out.
    int (*glyph_count)(fh_font *font, i32 *out);
};

// Answers of a driver's open function.
#define FH_OPEN_OK 0          // recognised and opened; *out set
#define FH_OPEN_NOT_MINE 1    // not this format: the next driver is tried
#define FH_OPEN_BROKEN 2      // this format, but unreadable (error recorded): no other driver tries

// One entry of the handler table.  open reads the file through `file` (positioned anywhere: it
// seeks itself); `fs` and `name` say where the file was found.  default_gcs, for drivers whose
// fonts carry default graphics states, hands them out (count and per-state records, which stay
// the font's); null otherwise.
struct fh_driver {
    const char *name;
    int (*open)(fh_font **out, stream *file, layer *fs, const char *name);
    int (*default_gcs)(fh_font *font, i32 *count, const fh_default_gc *const **records);
};

// The handler table: drivers are tried in registration order (TrueType first, then the native
// typeface files).  Registering a driver a second time changes nothing; at most 8 drivers.
int fh_driver_register(const fh_driver *driver);
void fh_driver_unregister(const fh_driver *driver);
