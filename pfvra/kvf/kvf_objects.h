// The host's wrapper objects, through which scripts hold library objects: "image", "path",
// "text", "gob", "tile", "cmap" and "font".  Each holds one library pointer and releases it when
// the collector frees the object.  Also the conversion of any drawable object into a "gob", the
// rendering of a gob on the current device, and the graphics state a page draws under.
//
// Ownership: a constructor takes over the caller's reference on the pointer (and releases it when
// the object cannot be made).  A "gob" object holds one counted drawn handle (gob_handle_*).
#pragma once
#include "pfvra/general/pf_types.h"
#include "pfvra/qel/qel_types.h"

struct gob;
struct path;
struct text_object;
struct image_source;
struct tile_block_table;
struct csc_converter;
struct typeface_list;

#define ERR_KVF_NOT_RENDERABLE 1301154   // a tree flagged as not renderable

enum {
    KVF_W_IMAGE, KVF_W_PATH, KVF_W_TEXT, KVF_W_GOB, KVF_W_TILE, KVF_W_CMAP, KVF_W_FONT, KVF_W_COUNT
};

struct kvf_wrapper : qel_obj {
    void *ptr;
};

extern const qel_type kvf_wrapper_types[KVF_W_COUNT];

// Constructors: a new object with one reference, or null with the message set.
qel_obj *kvf_new_image(image_source *s);
qel_obj *kvf_new_path(path *p);
qel_obj *kvf_new_text(text_object *t);
qel_obj *kvf_new_gob(gob *g);   // a drawn handle
qel_obj *kvf_new_tile(tile_block_table *t);
qel_obj *kvf_new_cmap(csc_converter *c);
qel_obj *kvf_new_font(typeface_list *f);

// The pointer an object of that wrapper kind holds (borrowed), or null for any other object.
void *kvf_wrapped(const qel_obj *o, int kind);
inline gob *kvf_gob_of(const qel_obj *o) { return (gob *)kvf_wrapped(o, KVF_W_GOB); }
inline csc_converter *kvf_cmap_of(const qel_obj *o) { return (csc_converter *)kvf_wrapped(o, KVF_W_CMAP); }

// Registers the drawable types with the interpreter's compositing words; called when the
// interpreter starts.
void kvf_objects_start(void);

// Any "image", "path", "text" or "gob" object as a "gob" (one reference): a "gob" is answered
// itself; the others are drawn with the current graphics state and matrix.  Null with the
// message set ("attempt to convert %s into gob", or the library error's text).
qel_obj *qel_to_gob(qel_obj *o);

// Renders a drawn handle on the current device (not consumed): the page-selection test, the
// render-to-device conversion, the render list and the render loop with the page's name.
// 1 on success, 0 with the library error set.
int kvf_render_gob(gob *g);

// The host's page renderer: the value of "page" (null: nothing) converted and rendered.
int kvf_render_page(qel_obj *page, const char *page_name);

// Antialiasing for a new drawing node: the graphics state asks and the device has samples.
int kvf_antialias(void);

// The graphics state of a page: a fresh graphics-state and matrix stack from the current
// device's default matrix (1, or 0 with the error set); at the page's end the stacks are reset,
// raising 1301060 or 1301059 when saves were left unrestored.
int kvf_page_state_begin(void);
int kvf_page_state_end(void);

// The background of a page (opacity 1) or subpage (opacity 0): a fill of the whole page with
// the white of the graphics state's colour space, as a "gob" (null with the message set).
qel_obj *kvf_page_background(f32 opacity);
// A subpage draws under pushed graphics-state and matrix stacks, state 0 reset to its defaults.
int kvf_subpage_state_push(void);
void kvf_subpage_state_pop(void);

// The page-name set of `only_render` (null: every page).  Held by the builtins until the job
// ends; kvf_only_render_drop is called at every job end.
int kvf_only_render_allows(const char *page_name);
void kvf_only_render_drop(void);
// Where the builtin keeps its set (the set it holds, or null).
qel_obj **kvf_only_render_slot(void);
