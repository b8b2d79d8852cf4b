// Text objects: counted lists of positioned glyphs in device pixels.  Layout (advances, kerning,
// tabs, new lines) happens once when a text is made; drawing and rendering read the stored origins
// and boxes.
//
// Glyph records belong to the font layer, which counts them; it installs its retain, release and
// fill-rule calls here.  Without them glyph records are held uncounted (fill rule 1).
//
// Ownership: a text holds one reference on each glyph record of its entries.
#pragma once
#include "pfvra/general/pf_types.h"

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

struct text_glyph_hooks {
    void (*retain)(fh_char *g);
    void (*release)(fh_char *g);
    i32 (*fill_rule)(fh_char *g);   // the draw style of the glyph's typeface (0, 1 or 2)
};
void text_set_glyph_hooks(const text_glyph_hooks *hooks);
i32 text_glyph_fill_rule(fh_char *g);

// Objects (new texts have count 1; null after 902025)
text_object *text_new(i32 count);             // entries zeroed, no glyphs
void text_retain(text_object *t);
void text_release(text_object *t);
text_object *text_concat(const text_object *t, const text_object *u);
text_object *text_copy(const text_object *t);
text_object *text_sub(const text_object *t, i32 first, i32 n);
void text_sort(text_object *t);
// Sets entry i (taking over one reference on the glyph).
void text_set_entry(text_object *t, i32 i, fh_char *glyph, f32 x, f32 y, const f32 box[4]);
