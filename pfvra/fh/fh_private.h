// Records of the font handler and the calls its files share.
//
// Invariants (the handler's state is global and unlocked, used by one thread):
// - Every typeface is on the global list from creation to fh_typeface_free; `refcount` counts the
//   handle nodes that hold it and `char_count` the character records made from it; it is freed
//   when both are zero.
// - A typeface is loaded when `font` is set.  Typefaces opened through the general chain are
//   loaded at open and stay loaded; those of the system chain ("plain") load at first use and go
//   back to unloaded at compaction when no character or patch needs them.
// - Slot s of a loaded typeface's character table holds the chain of glyph records of that slot,
//   newest first: patches (level >= 0, or -1 for a made font's default character) above at most
//   one file glyph (level -2) at the bottom.  A glyph record is "current" while it is on its
//   chain (`in_chain`); a character record is reused only when its glyph record is the chain's
//   head, and keeps cache entries when it goes only while its glyph record is current.
// - Character records name their slot by number, never by address, so the character table can
//   grow without fixing links.  The patch index names slots as (typeface, slot number) too.
// - The glyph cache's free list holds exactly the entries with refcount 0, oldest first.
// - `patch_count` counts glyph records with level >= 0 still alive (on a chain or held).
#pragma once
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_driver.h"

struct stream;
struct stream_id;

struct fh_glyph_rec;

struct fh_slot {
    fh_glyph_rec *glyphs;   // newest first
    fh_char *chars;         // character records made from this slot
    i32 indexed;            // its place in the patch index + 1; 0 when not there
};

struct typeface {
    i32 refcount;
    i32 char_count;
    typeface *next;         // global list, in order of creation
    typeface *prev;
    fh_font *font;          // the driver font object; null while not loaded
    char *name;             // owned copy of the name it was loaded by
    stream *file;           // open while loaded; null for a made font
    layer *fs;              // the chain the name was opened through; null for a made font
    stream_id *identity;    // general chain only
    const fh_driver *driver;
    i32 slot_capacity;
    fh_slot *slots;         // created on first need
    i32 file_slots;         // glyph count + 1; 0 for a made font
    i32 next_free_slot;
    i32 patch_count;
    i32 kind;               // 1 patchable, 2 native ("Quintrel")
    i32 plain;              // opened through the system chain: lazy loading, unloaded at compaction
    i32 made;               // made in memory
    i32 detached;           // left behind by fh_exit: no longer on the global list
};

// The glyph of a patch: its outline and the four points (horizontal origin, horizontal advance,
// vertical origin, vertical advance) in glyph units, with the outline's box.
struct fh_patch_glyph {
    path *outline;          // one reference
    f32 points[8];
    f32 box[4];
};

#define FH_LEVEL_FILE (-2)
#define FH_LEVEL_DEFAULT (-1)

struct fh_glyph_rec {
    i32 refcount;           // one from the chain while on it, one per character record
    i32 level;              // -2 file glyph, -1 made font's default character, else the save level
    i32 in_chain;
    fh_glyph_rec *older;
    void *glyph;            // fh_glyph (file glyph) or fh_patch_glyph
    typeface *face;
};

struct fh_char {
    i32 refcount;
    i32 entries;            // glyph cache entries attached
    fh_char *next, *prev;   // the slot's list
    f64 matrix[4];
    i32 direction;
    f32 request[3];
    fh_glyph_rec *glyph_rec;  // one reference
    f32 advance[2];
    f32 box[4];
    fh_cache_entry *paths, *spans, *bitmaps, *alphas;  // types 1, 3, 2, 4
    i32 slot;
    typeface *face;
    i32 *raw;               // seven raw metrics once asked for
};

// A slot that carries patches.
struct fh_patch_ref {
    typeface *face;
    i32 slot;
};

struct fh_state {
    typeface *first, *last;          // the global typeface list
    fh_patch_ref *patches;           // the patch index
    i32 patch_used, patch_cap;
    path *unit_square;               // the made fonts' default glyph, one reference held
    // Glyph cache
    fh_cache_entry *lru_first, *lru_last;
    i32 entries, free_entries;
    i64 bytes;
    u32 budget;
    i32 chars, glyph_records;
    i32 started;
    f32 resolution[3];               // the open device's resolutions and dot gain (fh_set_resolution)
};
extern fh_state fhs;

#define FH_MAX_DRIVERS 8

// Typefaces (fh_typeface.cpp)
int fh_typeface_open(const char *name, layer *fs, typeface **out);
int fh_load_typeface(typeface *tf, int quiet);
void fh_typeface_release(typeface *tf);
void fh_typeface_free(typeface *tf);
void fh_typeface_unload(typeface *tf);
int fh_typeface_usable(typeface_list *node);      // loads quietly; clears a node that fails
int fh_make_slots(typeface *tf);                  // the character table, on first need
const fh_driver *const *fh_drivers(i32 *count);

// Glyph records
fh_glyph_rec *fh_glyph_push(typeface *tf, i32 slot, i32 level, void *glyph);
void fh_glyph_release(fh_glyph_rec *g);
void fh_glyph_pop(typeface *tf, i32 slot);        // takes the head off its chain
// A patch glyph of an outline (one reference taken) on top of a slot's chain.
fh_glyph_rec *fh_patch_glyph_new(typeface *tf, i32 slot, path *outline, const f32 points[8], i32 level);

// Code tables (fh_code.cpp)
i32 fh_prime_size(i32 n);
fh_code_table *fh_code_table_new(i32 size);
i32 fh_code_lookup(i32 code, const fh_code_table *t, i32 *pos);
i32 fh_code_of_slot(i32 slot, const fh_code_table *t);
fh_code_table *fh_code_table_rehash(fh_code_table *t, i32 size);
void fh_code_insert(fh_code_table *t, i32 code, i32 slot);
void fh_code_delete_at(fh_code_table *t, i32 pos);
void fh_code_drop_from(typeface *tf, i32 first_slot);

// Characters (fh_char.cpp)
void fh_char_free(fh_char *c);
void fh_char_drop_unreferenced(typeface *tf);

// Patches (fh_patch.cpp)
void fh_patch_index_forget(typeface *tf);
int fh_patch_index_init(void);
void fh_patch_index_exit(void);

// Glyph cache (fh_cache.cpp)
void fh_cache_free_entries(fh_char *c);
int fh_cache_file_outline(fh_char *c, path *outline, i32 mode);
void fh_cache_init(void);
i32 fh_cache_share(void);
void fh_cache_exit(void);
path *fh_patch_outline(const fh_char *c);

// Text-layout calls of the object tree (fh_text.cpp)
void fh_text_hooks_install(int on);

// Made fonts' built-in description
void fh_builtin_description(font_description *out);

// Lookups remember their answers (fh_char.cpp) while nothing that could change one happened: every
// change to a handle node, a typeface's loading, code table, character table or glyph chains, and
// every new or freed character record, moves this count on.  It is never reset, so an answer
// remembered before fh_init or fh_exit never counts again.
extern u64 fh_lookup_epoch;
inline void fh_lookups_changed(void) { fh_lookup_epoch++; }

inline int fh_loaded(const typeface *tf) { return tf && tf->font; }
// The test of a node every lookup makes: loaded typefaces answer without a call.
inline int fh_usable(typeface_list *node) { return node->face && node->face->font ? 1 : fh_typeface_usable(node); }
inline int fh_is_current(const fh_glyph_rec *g) { return g->in_chain; }
