// Records of the TrueType driver and the calls its files share.
//
// A ttf_font is one open TrueType font (or one font of a collection).  Everything it needs is
// read at open into pool memory, converted from the file's byte order (most significant byte
// first) and kept until close: the table directory, the glyph offsets, the metrics, the character
// map, the vertical substitutions and the hinting programs.  Glyph data ("glyf") is read per
// request, kerning on first use.  The font record, its tables and its scratch buffers are the
// font's; the stream is the typeface's (the font handler closes it); `head.codes` is the font
// handler's once the font is loaded.
//
// Invariants after a successful open:
// - units_per_em lies in 16..16384; num_glyphs >= 1.
// - glyph_offsets holds num_glyphs + 1 absolute file offsets, each inside "glyf"; the data of
//   glyph n runs from entry n to entry n + 1, and is empty when the next entry is not larger.
// - advance_widths, left_side_bearings and x_min have num_glyphs entries; the vertical arrays
//   exist (all three) exactly when the font has vertical metrics.
// - Every table range in `tables` lies inside the file.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/fh/fh_driver.h"
#include "pfvra/ttf/ttf.h"
#include "pfvra/ttf/ttf_hint.h"

struct stream;
struct path;

// The tables located at open, in directory order: required tables first.
enum ttf_tag {
    TT_CMAP, TT_GLYF, TT_HEAD, TT_HHEA, TT_HMTX, TT_LOCA, TT_MAXP, TT_NAME, TT_POST,
    TT_OS2, TT_CVT, TT_FPGM, TT_HDMX, TT_KERN, TT_LTSH, TT_MORT, TT_PREP, TT_VDMX, TT_PCLT,
    TT_VHEA, TT_VMTX, TT_GSUB,
    TT_TABLE_COUNT
};
#define TT_REQUIRED_TABLES 9
extern const char ttf_tags[TT_TABLE_COUNT][5];

struct ttf_table {
    u32 offset;
    u32 length;   // 0 with offset 0: the font lacks the table
};

// Substitutions for vertical writing: `count` pairs sorted by glyph.
struct ttf_subst_pair {
    u16 glyph;
    u16 substitute;
};
struct ttf_substitutes {
    i32 count;
    u16 min, max;
    ttf_subst_pair pairs[];
};

// A kerning subtable as read from the file, its 16-bit words in host order.
struct ttf_kern_table {
    u32 words;     // the subtable's length in 16-bit words (header included)
    u16 data[];
};

// Windows of glyph data read from "glyf": glyphs that lie in one are answered from it.  Window 0
// serves the glyphs asked for, window 1 the components of composites, so that a composite whose
// components lie elsewhere does not make the next glyph in the file read its data again.  A
// window of 32 KB holds the letters of a Latin font (the characters of a line come in no order):
// with 4 KB a page of text in eight sizes made a seek and a read for most glyphs it loaded.
#define TTF_WINDOW_SIZE 32768u
struct ttf_window {
    u8 *data;
    u32 offset, length, capacity;
};

struct ttf_font {
    fh_font head;          // codes, ops, fill rule 1, default slot 0, units per em, symbol font
    stream *file;
    char *name;            // owned copy; every error carries it
    i32 tricky;            // glyphs come out right only through their instructions
    u32 file_length;
    u32 base;              // offset of this font's directory (collections)
    u32 glyf_end;          // end of the glyph data inside the file
    // From "maxp"
    u16 num_glyphs;
    u16 max_points, max_contours, max_composite_points, max_component_depth;
    u16 max_twilight_points, max_storage, max_function_defs, max_instruction_defs;
    u32 stack_size;
    // "head" and "hhea"
    u16 units_per_em;
    u16 mac_style;
    i16 ascender, descender, line_gap;
    ttf_table tables[TT_TABLE_COUNT];
    u32 *glyph_offsets;    // num_glyphs + 1; a glyph handle is the address of an entry
    i16 *advance_widths;
    i16 *left_side_bearings;
    i16 *x_min;            // from each glyph's header as it is read
    i16 *advance_heights;  // vertical metrics, or null
    i16 *top_side_bearings;
    i16 *y_max;
    ttf_kern_table *kern_horizontal;
    ttf_kern_table *kern_vertical;
    i32 kern_loaded;
    ttf_substitutes *vertical_substitutes;
    // The hinting programs and control values (the interpreter reads them through `hint`)
    i16 *cvt;
    u8 *fpgm;
    u8 *prep;
    ttf_hint_font hint;
    // Scratch: the glyph data windows and the point list, grown as needed
    ttf_window windows[2];
    ttf_point_list *points;
    i32 points_capacity;
    u8 *flags;             // the flags of the simple glyph being read
    i32 flags_capacity;
};

inline ttf_font *ttf_of(fh_font *f) { return (ttf_font *)f; }
inline i32 ttf_glyph_index(const ttf_font *f, fh_glyph g) { return (i32)((const u32 *)g - f->glyph_offsets); }

// Numbers in the file's byte order.
inline u16 ttf_u16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
inline i16 ttf_i16(const u8 *p) { return (i16)ttf_u16(p); }
inline u32 ttf_u32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Reading (ttf_open.cpp)
#define TTF_READ_OK 0
#define TTF_READ_SHORT 1
#define TTF_READ_NONE 2
int ttf_read_at(void *buffer, stream *file, u32 length, u32 offset, const char *name);
// A whole table in a new pool block (null with 604032 and the tag, or 902025).
u8 *ttf_read_table(ttf_font *f, i32 tag, u32 cap);
int ttf_table_error(ttf_font *f, i32 tag);

// Character map (ttf_cmap.cpp): builds head.codes and the symbol flag from "cmap"; the naming
// table decides the Macintosh symbol recodings.
int ttf_read_cmap(ttf_font *f, const u8 *name, u32 name_length);

// Vertical substitutions (ttf_subst.cpp)
int ttf_read_substitutes(ttf_font *f);
i32 ttf_substitute(const ttf_font *f, i32 glyph, int horizontal);

// Glyphs (ttf_glyph.cpp)
struct ttf_glyph_header {
    i16 contours;
    i16 x_min, y_min, x_max, y_max;
};
// The glyph's data (valid until the next read through the same window) and its header; an empty
// glyph gives a zero header and length 0.  `window` is 0 for a glyph asked for, 1 for a component.
const u8 *ttf_read_glyph(ttf_font *f, i32 glyph, ttf_glyph_header *h, u32 *length, int window = 0);
// Loads a glyph's points at matrix m (hinted at m when `hint` is set; m is then the hinting
// matrix); answers 1 with the list in f->points, 0 with the error recorded.  *hinted receives
// whether the instructions ran.
int ttf_load_glyph(ttf_font *f, i32 glyph, const f64 m[4], int hint, const f32 request[3], int *hinted);
void ttf_free_scratch(ttf_font *f);

// Outlines and the drawing slots (ttf_outline.cpp)
int ttf_hint_matrix(const f64 m[4], f64 out[4], int *swap, int *mirror_x, int *mirror_y, u16 mac_style);
path *ttf_points_to_path(const ttf_point_list *list);
int ttf_char_metrics(f32 out[6], path **out_path, i32 *out_mode, fh_font *font, fh_glyph glyph, const f64 m[4],
                     int horizontal, const f32 request[3]);
i32 *ttf_raw_metrics(fh_font *font, fh_glyph glyph, int horizontal);
path *ttf_glyph_path(fh_font *font, fh_glyph glyph, const f64 m[4], int horizontal, const f32 request[3],
                     int unhinted);
ssc_bitmap *ttf_glyph_bitmap(fh_font *font, path *reuse, fh_glyph glyph, const f64 m[4], int horizontal,
                             const f32 request[3], i32 fill_kind, const line_style *style, i32 mode);
ssc_sorted_entry *ttf_glyph_sorted_path(i32 *out_mode, fh_font *font, path *reuse, fh_glyph glyph, const f64 m[4],
                                        int horizontal, const f32 request[3], const line_style *style,
                                        int unhinted);
ssc_bitmap *ttf_glyph_alpha(fh_font *font, fh_glyph glyph, const f64 m[4], int horizontal, i32 arg, i32 fill_kind,
                            const line_style *style);

// Kerning (ttf_kern.cpp)
int ttf_kern(f32 *dx, f32 *dy, fh_font *font, i32 left, i32 right, const f64 m[4], int horizontal);
