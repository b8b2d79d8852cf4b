// Library objects in scripts: wrapper constructors for images, gobs, tiles and colour maps, the
// conversion of any drawable object into a "gob", the rendering of a gob on the current device,
// and the graphics state a page draws under.
//
// Ownership: a constructor takes over the caller's reference on the pointer (and releases it when
// the object cannot be made).  A "gob" object holds one counted drawn handle (gob_handle_*).
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/qel/qel_types.h"

struct gob;
struct path;
struct text_object;
struct image_source;
struct tile_block_table;
struct csc_converter;
struct typeface_list;

#define ERR_KVF_NOT_RENDERABLE 1301154   // a tree flagged as not renderable

// Constructors of the wrappers (kvf_funcs.h) with each kind's release: a new object with one
// reference, or null with the message set.  A "gob" holds a drawn handle; a "path" holds a
// `path`, a "text" a `text_object`.
qel_obj *kvf_new_image(image_source *s);
qel_obj *kvf_new_gob(gob *g);
qel_obj *kvf_new_path(path *p);
qel_obj *kvf_new_text(text_object *t);
qel_obj *kvf_new_tile(tile_block_table *t);
qel_obj *kvf_new_cmap(csc_converter *c);

inline gob *kvf_gob_of(const qel_obj *o) { return (gob *)kvf_unwrap(o, KVF_WRAP_GOB); }
inline csc_converter *kvf_cmap_of(const qel_obj *o) { return (csc_converter *)kvf_unwrap(o, KVF_WRAP_CMAP); }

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

// The graphics state of a page (the script host): fresh graphics-state and matrix stacks from
// the current device's default matrix, the generic font and "RGB"; 1, or 0 with the error set.
int kvf_page_state_begin(void);

// The background of a page (opacity 1) or subpage (opacity 0): a fill of the whole page with
// the white of the graphics state's colour space, as a "gob" (null with the message set).
qel_obj *kvf_page_background(f32 opacity);

// The ternary raster operation of a name (the reverse-Polish names, then the fifteen classic
// aliases), or -1.
i32 kvf_rop3_lookup(const char *name);

// The page-name set of `only_render` (null: every page).  Held by the builtins until the job
// ends; kvf_only_render_drop is called at every job end.
int kvf_only_render_allows(const char *page_name);
void kvf_only_render_drop(void);
// Where the builtin keeps its set (the set it holds, or null).
qel_obj **kvf_only_render_slot(void);
