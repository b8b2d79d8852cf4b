// Text objects: counted lists of positioned glyphs in device pixels.  Layout (advances, kerning,
// tabs, new lines) happens once when a text is made; drawing and rendering read the stored origins
// and boxes.
//
// Glyph records belong to the font layer, which counts them; it installs its retain, release and
// fill-rule calls here.  Without them glyph records are held uncounted (fill rule 1).
//
// Ownership: a text holds one reference on each glyph record of its entries.
#pragma once
#include "pfvra/base/pf_types.h"

struct fh_char;

struct text_entry {
    fh_char *glyph;
    f32 x, y;                  // origin, whole device pixels
    f32 x0, y0, x1, y1;        // box
};

struct text_object {
    i32 refcount;
    i32 count;
    i32 sorted;                // 1 once sorted by the top of the boxes
    text_entry *entries;
};

// The font layer's calls that texts need; installed by the font layer at start-up.  Without
// them glyph records are held uncounted and nothing can be laid out.
struct typeface_list;
struct path;
struct gob_node;
struct text_glyph_hooks {
    void (*retain)(fh_char *g);
    void (*release)(fh_char *g);
    i32 (*fill_rule)(fh_char *g);   // the draw style of the glyph's typeface (0, 1 or 2)
    // A counted glyph record for a code (or glyph index) under a glyph matrix; 0 after an error.
    int (*lookup)(typeface_list *font, i32 code, int glyph_index, const f64 matrix[4],
                  i32 type_direction, const void *resolution, fh_char **out);
    // Advance (device pixels) and box relative to the origin.
    int (*metrics)(fh_char *g, f32 advance[2], f32 box[4]);
    // Pair kerning in device pixels (0, 0 when none).
    void (*kerning)(fh_char *a, fh_char *b, f32 *dx, f32 *dy);
    const char *(*font_name)(typeface_list *font);
    // Half the sum of the ascender and descender, in glyph-matrix units, for vertical writing.
    f64 (*vertical_shift)(typeface_list *font);
    // The glyph's outline placed at (x, y), one reference for the caller; null after an error.
    path *(*outline)(fh_char *g, f32 x, f32 y, i32 mode);
    // Native glyph programs: whether a glyph is one, and the tree it draws at (x, y).
    int (*is_native)(fh_char *g);
    gob_node *(*draw)(fh_char *g, f32 x, f32 y, int hold, int antialiased);
};
void text_set_glyph_hooks(const text_glyph_hooks *hooks);
const text_glyph_hooks *text_get_glyph_hooks(void);
i32 text_glyph_fill_rule(fh_char *g);
void text_glyph_release(fh_char *g);   // null allowed

#define ERR_TEXT_TAB_STOP 1301096   // a malformed tab stop (the stops text)
#define ERR_TEXT_NO_FONT_LAYER 1301244  // text layout or outlines without the font layer

// One character to lay out: a code and a flag (nonzero: the code is a glyph index).
struct text_char {
    i32 code;
    i32 glyph_index;
};

// Layout input besides the characters.
struct text_layout_args {
    typeface_list *font;
    const f64 *matrix;        // current matrix (2×2 part used)
    const f64 *font_matrix;   // four f64
    i32 type_direction;       // 0 advance along the glyph matrix's first axis, 1 its second
    int kerning;
    const void *resolution;   // the device's glyph resolution record, passed through
    i32 width_count;          // explicit user-space advances for the first width_count chars
    const f32 *widths;
    const char *tab_stops;    // or null
};

// Objects (new texts have count 1; null after 902025)
text_object *text_new(i32 count);             // entries zeroed, no glyphs
void text_retain(text_object *t);
void text_release(text_object *t);
text_object *text_concat(const text_object *t, const text_object *u);
text_object *text_copy(const text_object *t);
text_object *text_sub(const text_object *t, i32 first, i32 n);
void text_sort(text_object *t);
// Lays out n characters from the current point (device space, updated to the end of the text).
text_object *text_layout(i32 n, const text_char *chars, const text_layout_args *a, f64 point[2]);
path *text_to_path(const text_object *t, i32 mode);
// Sets entry i (taking over one reference on the glyph).
void text_set_entry(text_object *t, i32 i, fh_char *glyph, f32 x, f32 y, const f32 box[4]);
