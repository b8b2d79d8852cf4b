// The font handler: the library's one entry to fonts.
//
// A font, as the exported interface, the interpreter and the graphics state see it, is a handle:
// a typeface_list, a counted chain of typefaces searched in order, later ones serving as fallback
// for characters that earlier ones lack.  Each typeface is one open font file (or one font made
// in memory), shared by every handle that names the same file.  Characters are counted records
// (fh_char) looked up along a handle under one font matrix, writing direction and rendering
// request; their renderings are cached (fh_cache_entry).  Patchable typefaces take character
// patches that belong to a script save level and go at the restore of that level.
//
// Ownership: a handle node holds one reference on its next node and on its typeface; releasing
// the last reference of a node releases its typeface, frees the node and goes on with its next
// node.  A typeface lives while nodes or character records hold it; a character record while it
// is referenced or has cache entries.  Everything runs on the caller's thread, unlocked.
//
// The driver contract that font formats implement is in fh_driver.h; the "[font]"/"[eudc]" file
// layer that finds Windows fonts by name is in fh_discover.h.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/gob/gc.h"  // the default graphics states a font carries

struct typeface;
struct fh_char;
struct path;
struct layer;
struct line_style;
struct font_description;

struct typeface_list {
    i32 refcount;
    typeface_list *next;  // the fallback chain, one reference held
    typeface *face;       // one reference held; null once the typeface failed to load
};

// A cached rendering of a character.  The renderer reads type, rendering, fill_rule and mode of
// the entries fh_cache_find hands out; the other fields are the cache's.
#define FH_CACHE_OUTLINE 1   // path (device pixels, pen at the origin)
#define FH_CACHE_BITMAP 2    // ssc_bitmap, 1 bit per pixel
#define FH_CACHE_SORTED 3    // ssc_sorted_entry array ready for scan conversion
#define FH_CACHE_ALPHA 4     // ssc_bitmap, one byte of coverage per pixel
struct fh_cache_entry {
    i32 refcount;            // holders; 0 while on the free list
    i32 type;
    void *rendering;         // owned
    i32 fill_rule;           // the typeface's fill rule when made (0 for outlines)
    i32 mode;                // rendering mode: hinting and dropout control; 5 unhinted or patch glyph
    fh_cache_entry *next;    // the next entry of the same type on the character record
    fh_char *owner;
    fh_cache_entry *lru_prev, *lru_next;
    i32 on_free_list;
    i32 bytes;               // size counted for the entry
    line_style *style;       // the draw style it was made for (one reference), or null
    i32 arg;                 // outlines and sorted paths: the unhinted flag; coverage: samples
};

// Errors of the font handler
#define ERR_FH_NO_TYPEFACE 201005       // no typeface of a handle can be used
#define ERR_FH_NATIVE_PATH 202011       // native driver asked for an outline path
#define ERR_FH_CANNOT_OPEN 601011       // name
#define ERR_FH_BAD_LAZY_FONT 604009     // a lazily opened typeface fails to load (name)
#define ERR_FH_NO_IDENTITY 604022       // the file layer gives no file information (name)
#define ERR_FH_NOT_PATCHABLE 605030     // file name
#define ERR_FH_NO_DRIVER 605139         // no driver recognises the file (name)
#define ERR_FH_TYPEFACE_MEMORY 902010   // no memory for a new typeface (name)
#define ERR_FH_BAD_CODE 1301028         // a character code outside -1..0xFFFF (code)
#define ERR_FH_CACHE_TYPE 1301066       // a glyph cache request of another type than 2, 3, 4
#define ERR_FH_RELEASE_TYPE 1301067     // release of an entry with a bad type
#define ERR_FH_NO_DEFAULT_CODE 1301083  // code -1 and no code maps to the default slot
#define ERR_FH_NOTHING_TO_DELETE 1301084
#define ERR_FH_SINGULAR_GLYPH 1301085   // singular glyph matrix of a patch
#define ERR_FH_NO_RASTERS 1301280       // glyph rasters asked for before the renderer installs them
#define ERR_FH_NO_CHAR 1302015          // no usable typeface for a character

// Start-up and shutdown.  fh_init empties the font state, installs the "[font]"/"[eudc]" layer
// in both file chains and the text-layout calls of the object tree; fh_exit frees everything the
// handler holds, closes every font file and takes both out again.
int fh_init(void);
void fh_exit(void);
// Gives back what fonts hold while idle: every free glyph cache entry, lazily opened typefaces
// without characters or patches (they reload on demand), the shared unit square.
void fh_compact(void);

// Handles
void fh_typeface_list_retain(typeface_list *list);
void fh_typeface_list_release(typeface_list *list);
// Opens the typeface of `name` through `fs` (the general chain: opened and loaded now; the system
// chain: found by name and loaded at first use) in a new node in front of `next` (retained).  On
// failure *out = next (no reference added) and 0.
int fh_load_font(const char *name, layer *fs, typeface_list *next, typeface_list **out);
// The same, and for a name beginning "[font]" also its EUDC companion ("[eudc]" and the rest of
// the name) between the new node and `next`; a companion that cannot be loaded is left out and
// its error cleared.
int fh_load_font_and_eudc(const char *name, layer *fs, typeface_list *next, typeface_list **out);
// A patchable font in memory (no file) in a new node in front of `next`.
int fh_make_font(i32 fill_rule, typeface_list *next, typeface_list **out);

// Queries of a handle as one font: the first node whose typeface is loaded or loads now.
typeface_list *fh_first_usable(typeface_list *list);
int fh_font_description(typeface_list *list, font_description *out);
int fh_font_fill_rule(typeface_list *list, i32 *out);
i32 fh_font_kind(typeface_list *list);                 // 1 patchable, 2 native; 0 without typeface
int fh_font_symbol(typeface_list *list);               // 1 for a symbol font (header word 6)
const char *fh_font_name(typeface_list *list);         // the name the first typeface was loaded by
// The default graphics states of the first native typeface of the list: a count and one record
// per state number (entries may be null); a count of 0 and no records when it carries none.
int fh_font_default_gcs(typeface_list *list, i32 *count, const fh_default_gc *const **records);
// The code that the first node's typeface maps to a slot; 0xFFFD when there is none.
i32 fh_char_code_map(typeface_list *list, i32 slot);

// Characters.  `m` is the font matrix (device pixels per glyph unit, an em being 1), `direction`
// 0 for horizontal writing, `request` the renderer's three floats (compared exactly; null counts
// as zeros).  The caller owns one reference on the record it gets.
int fh_char_ref(typeface_list *list, i32 code, int by_index, const f64 m[4], i32 direction,
                const f32 request[3], fh_char **out);
// The font state's glyph resolution: the pixels per millimetre across and down and the dot gain
// (pixels) of the device opened for rendering, handed over whenever one is opened; zeros after
// fh_init.  Text layout looks characters up with it when its caller passes no request of its own.
void fh_set_resolution(f32 x_resolution, f32 y_resolution, f32 dot_gain);
const f32 *fh_resolution(void);
void fh_char_retain(fh_char *c);
void fh_char_release(fh_char *c);
int fh_char_metrics(fh_char *c, f32 advance[2], f32 box[4]);  // either may be null
int fh_raw_char_metrics(fh_char *c, i32 out[7]);
int fh_kerning_adjustment(fh_char *left, fh_char *right, f32 *dx, f32 *dy);
int fh_next_char(typeface_list *list, i32 code, i32 *out);
int fh_char_fill_rule(fh_char *c, i32 *out);
int fh_char_is_native(fh_char *c);

// Character patches.  `points` are the horizontal origin, horizontal advance, vertical origin and
// vertical advance (x, y each) in glyph units; `matrix` (six f64) maps glyph units to the
// outline's units.  The outline stays the caller's (the patch takes its own reference).
int fh_add_char(typeface_list *list, i32 code, i32 level, path *outline, const f32 points[8],
                const f64 matrix[6]);
int fh_delete_char(typeface_list *list, i32 code, i32 level);
// Takes back every patch made at `level` or above; level 0 ends the job's patches entirely.
void fh_patches_restore(i32 level);

// Glyph cache.  fh_cache_find hands out a held entry of type 2, 3 or 4 made for a draw style
// (borrowed: a new entry takes its own reference; a style of the typeface's own fill counts as
// none) and an argument; for type 3 *flatness receives the curve tolerance to scan it with.
int fh_cache_find(fh_char *c, i32 type, line_style *style, i32 arg, fh_cache_entry **out, f64 *flatness);
void fh_cache_release(fh_cache_entry *e);
// A new copy of the character's outline moved by (x, y), from its cached outline.
int fh_char_path(fh_char *c, f32 x, f32 y, int unhinted, path **out);
// Drops free entries, oldest first, while 200000 / (free entries) stays below `limit`.
void fh_cache_trim(i32 limit);
// Free entries also go, oldest first, whenever the bytes of all entries pass the budget (held
// entries stay).  The default is FH_CACHE_BUDGET.
#define FH_CACHE_BUDGET (8u << 20)
void fh_cache_set_budget(u32 bytes);
f64 fh_flatness(const f64 m[4]);

// The scan-conversion entries that make rasters of patch glyphs, installed by the renderer.
// Without them bitmaps and coverage maps of patch glyphs fail with 1301280, and so does a sorted
// path for a stroke (whose reach is unknown).
struct ssc_bitmap;
struct fh_raster_ops {
    ssc_bitmap *(*to_bitmap)(const path *p, i32 draw_style, const line_style *style, i32 dropout,
                             f64 flatness, f64 adjust);
    ssc_bitmap *(*to_alphamap)(const path *p, i32 draw_style, const line_style *style, i32 samples,
                               f64 flatness);
    f64 (*stroke_halfwidth)(const line_style *style);
};
void fh_set_raster_ops(const fh_raster_ops *ops);   // null: none
const fh_raster_ops *fh_get_raster_ops(void);      // the entries installed (null fields: none)

// Figures for tests and diagnostics.
struct fh_figures {
    i32 typefaces;        // on the global list
    i32 loaded;           // of them with an open driver font object (made fonts not counted)
    i32 chars;            // character records alive
    i32 glyph_records;    // glyph records alive
    i32 patch_slots;      // slots in the patch index
    i32 entries;          // glyph cache entries
    i32 free_entries;
    i64 bytes;
};
void fh_get_figures(fh_figures *out);
