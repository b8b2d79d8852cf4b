// The graphics builtins of scripts (module "kvf-funcs"): the keyword names they share, the one
// registration point of their tables, the wrapper objects through which scripts hold library
// objects, and the script's path under construction.
//
// Life: gfx_builtins_start runs at the interpreter's start, once the section scopes exist; it
// makes the keyword names (gfx_define_constants), defines every table of kvf_graphics_sets into
// the section scopes its entries name and runs each set's start hook.  gfx_builtins_stop, at the
// interpreter's stop, runs the stop hooks in reverse and drops the names.
//
// Ownership: the keyword names are atomic strings held by this module between start and stop,
// so builtins may compare arguments with them by identity.  A wrapper object owns its library
// pointer and gives it to its release function when the collector frees the wrapper.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/qel/qel_types.h"

struct path_builder;

// ---- keyword names

#define KVF_KEYWORDS(X)                                                                          \
    X(A, "a") X(B, "b") X(C, "c") X(D, "d") X(TX, "tx") X(TY, "ty")                              \
    X(HORZ_SET_X, "horz_set_x") X(HORZ_SET_Y, "horz_set_y") X(HORZ_SET_DX, "horz_set_dx")        \
    X(HORZ_SET_DY, "horz_set_dy") X(VERT_SET_X, "vert_set_x") X(VERT_SET_Y, "vert_set_y")        \
    X(VERT_SET_DX, "vert_set_dx") X(VERT_SET_DY, "vert_set_dy")                                  \
    X(WINDING_COUNTING, "winding_counting") X(NONZERO_WINDING, "nonzero_winding")                \
    X(ODD_EVEN, "odd_even") X(STROKED, "stroked") X(OPEN, "open") X(COORDS, "coords")            \
    X(INFINITE, "infinite") X(BOUNDS, "bounds") X(BUTT, "butt") X(PROJECTED, "projected")        \
    X(ROUND, "round") X(MITER, "miter") X(BEVEL, "bevel") X(HORIZONTAL, "horizontal")            \
    X(VERTICAL, "vertical") X(CODE, "code") X(NAME, "name") X(BBOX_LLX, "bbox_llx")              \
    X(BBOX_LLY, "bbox_lly") X(BBOX_DX, "bbox_dx") X(BBOX_DY, "bbox_dy") X(SET_DX, "set_dx")      \
    X(SET_DY, "set_dy") X(NONE, "none") X(NONPREMULTIPLIED, "nonpremultiplied")                  \
    X(PREMULTIPLIED, "premultiplied") X(COLOR, "color") X(OPACITY, "opacity") X(BOTH, "both")    \
    X(BOX, "box") X(TRIANGULAR, "triangular") X(GAUSSIAN, "gaussian")                            \
    X(GAUSSIAN_2, "gaussian_2") X(ALL, "all") X(CSPACE, "cspace")                                \
    X(IMAGE_TRANSFORM_STYLE, "image_transform_style") X(DRAW_STYLE, "draw_style")                \
    X(STROKE_WIDTH, "stroke_width") X(LINE_JOIN_STYLE, "line_join_style")                        \
    X(LINE_CAP_STYLE, "line_cap_style") X(MITER_LIMIT, "miter_limit") X(DASH, "dash")            \
    X(FONT, "font") X(TYPE_DIRECTION, "type_direction") X(FONT_MATRIX, "font_matrix")            \
    X(FONT_DRAW_STYLE, "font_draw_style") X(SET_ANTIALIASING, "set_antialiasing")                \
    X(CHOICE_NUM, "choice_num") X(SAMPLE, "sample") X(INTEGRATE, "integrate")                    \
    X(SAMPLE_INTEGRAL, "sample_integral") X(X, "x") X(Y, "y") X(F, "f")                          \
    X(DATA_TYPE, "data_type") X(DATA_VALUES, "data_values")

#define KVF_KW_ENUM(id, text) KW_##id,
enum kvf_keyword { KVF_KEYWORDS(KVF_KW_ENUM) KW_COUNT };
#undef KVF_KW_ENUM

// The atomic string of each keyword (null outside start and stop), and its text.
extern qel_obj *kvf_keywords[KW_COUNT];
const char *kvf_keyword_text(int k);
// 1 when o is the string of keyword k.
int kvf_is_keyword(const qel_obj *o, int k);
// The index in choices[0..n) of the keyword o is, or -1 (also when o is no string).
int kvf_which_keyword(const qel_obj *o, const int *choices, int n);

// Makes the keyword names; 1, or 0 after the out-of-memory error.
int gfx_define_constants(void);
// Names, tables and start hooks (the interpreter's start); 1, or 0 with the library error set.
int gfx_builtins_start(void);
// Stop hooks in reverse, then the names go (the interpreter's stop).
void gfx_builtins_stop(void);

// ---- builtin tables

// Section scopes an entry is defined in (bits by KVF_SCOPE_*).
enum : u32 {
    KVF_IN_DEVICE = 1u << KVF_SCOPE_DEVICE,
    KVF_IN_CLASS = 1u << KVF_SCOPE_CLASS,
    KVF_IN_DOCUMENT = 1u << KVF_SCOPE_DOCUMENT,
    KVF_IN_PAGE = 1u << KVF_SCOPE_PAGE,
    KVF_IN_UNSTRUCTURED = 1u << KVF_SCOPE_UNSTRUCTURED,
    KVF_IN_DRAWING = KVF_IN_PAGE | KVF_IN_UNSTRUCTURED,  // page, subpage and unstructured
};

// One builtin: its name (a literal), native function, two argument words and scopes.
struct kvf_builtin {
    const char *name;
    qel_native_fn fn;
    const void *word1;
    const void *word2;
    u32 scopes;
};

// A table (ended by a null name) with optional hooks run after every table is defined (start:
// 1, or 0 with the library error set) and at the stop.
struct kvf_builtin_set {
    const kvf_builtin *table;
    int (*start)(void);
    void (*stop)(void);
};

// Every set of graphics builtins, ended by a null table: the one place a new table is added.
extern const kvf_builtin_set kvf_graphics_sets[];

// Defines every table of kvf_graphics_sets into its scopes; 1, or 0 with the library error set.
int kvf_define_graphics_builtins(void);

// Tables of this module
extern const kvf_builtin kvf_path_builtins[];    // paths, shapes, matrices
extern const kvf_builtin kvf_gstate_builtins[];  // gc_* settings and numbered states
extern const kvf_builtin kvf_device_builtins[];  // devices, rendering, compositing, bounds, scanning
extern const kvf_builtin kvf_cmap_builtins[];    // colour maps and ternary raster operations
extern const kvf_builtin kvf_image_builtins[];   // images, inline data, local files, filters
extern const kvf_builtin kvf_text_builtins[];    // fonts, character metrics, encodings and texts
int kvf_cmap_builtins_start(void);
int kvf_text_builtins_start(void);   // the generic font objects
void kvf_cmap_builtins_stop(void);

// ---- error codes

#define ERR_KVF_SINGULAR 1301148        // the current matrix cannot be inverted
#define ERR_KVF_CURVE_FEW 1301149       // curve: fewer than 6 numbers
#define ERR_KVF_CURVE_GROUPS 1301150    // curve: a count that is no multiple of 6
#define ERR_KVF_LINE_FEW 1301151        // line: fewer than 2 numbers
#define ERR_KVF_LINE_ODD 1301152        // line: an odd count
#define ERR_KVF_SKEW_X 1301158          // skew angle at an odd multiple of pi/2 (x)
#define ERR_KVF_SKEW_Y 1301159          // (y)
#define ERR_KVF_DASH_ZERO 1301160       // every dash length 0
#define ERR_KVF_FIELD_MISSING 1301175   // a struct field that must be there (key)
#define ERR_KVF_FIELD_TYPE 1301176      // a struct field that is no number (key, value)
#define ERR_KVF_MATRICES_SAVED 1301059  // a page ended with matrices saved and not restored
#define ERR_KVF_STATES_SAVED 1301060    // a page ended with graphics states saved and not restored

// ---- struct fields, arrays and the current matrix (1 on success, 0 with the library error)

// The value of a struct field (borrowed), or null when s is no struct or has no such field.
qel_obj *kvf_field(qel_obj *s, const char *key);
// An int or float field as a double: absent gives dflt when optional, else 1301175; another
// type is 1301176.  The float form stores a single-precision value.
int kvf_get_number_field(f64 *out, qel_obj *s, const char *key, int optional, f64 dflt);
int kvf_get_float_field(f32 *out, qel_obj *s, const char *key, int optional, f32 dflt);
// Stores a new float under key.
int kvf_set_float_field(qel_obj *s, const char *key, f64 value);
// Stores a new string (text not null) or a new float under name.
int kvf_set_field(qel_obj *s, const char *name, const char *text, f64 number);
// Appends a new float or a new string to an array.
int kvf_push_float(qel_obj *a, f64 value);
int kvf_push_name(qel_obj *a, const char *text);
// "a", "b", "c", "d", "tx", "ty" of a script matrix, each optional (1, 0, 0, 1, 0, 0).
int kvf_get_matrix(f64 m[6], qel_obj *s);
// A point (or with relative an offset added to the current point) mapped through the current
// matrix; a result that is not finite or beyond single precision is 1201050 with call.
int kvf_apply_matrix(f64 *x, f64 *y, f64 ux, f64 uy, int relative, const char *call);
// The inverse of the current matrix; 1301148 when |a d - b c| <= 1e-14.
int kvf_inverse_matrix(f64 out[6]);
// Skew angles: 1301158 (ax) or 1301159 (ay) within 1e-10 of an odd multiple of pi/2.
int kvf_skew_angles_ok(f64 ax, f64 ay);

// ---- builtin helpers

// 1 for an int or a float, its value in *v.
int kvf_number(const qel_obj *o, f64 *v);
// n finite numbers from args[first]; the argument error at the first other argument.
qel_rc kvf_numbers(qel_obj **args, int first, int n, qel_func *self, f64 *out);
// kvf_lib_error for a library call that failed; one that raised nothing ran out of memory.
qel_rc kvf_lib_fail(void);

// ---- wrapper objects

// The seven kinds of library object a script holds; the type names are "image", "path",
// "text", "gob", "tile", "cmap" and "font".
enum kvf_wrap_kind { KVF_WRAP_IMAGE, KVF_WRAP_PATH, KVF_WRAP_TEXT, KVF_WRAP_GOB, KVF_WRAP_TILE,
                     KVF_WRAP_CMAP, KVF_WRAP_FONT, KVF_WRAP_COUNT };

extern const qel_type kvf_wrap_types[KVF_WRAP_COUNT];

// A new wrapper of kind holding ptr, with one reference.  It takes over ptr: release(ptr) runs
// when the wrapper is freed, or at once when the wrapper cannot be made (null, message set).
qel_obj *kvf_wrap(int kind, void *ptr, void (*release)(void *));
// The pointer a wrapper of that kind holds; null when o is no such wrapper.
void *kvf_unwrap(const qel_obj *o, int kind);
// The kind of a wrapper, or -1.
int kvf_wrap_kind_of(const qel_obj *o);

// ---- the script's path under construction

// The builder holds device coordinates; a move only records the current point, and the
// builder's move-to is issued by the first drawing step after it (path_open).
struct kvf_path_state {
    path_builder *builder;  // null until first used
    f64 point[2];           // current point in device pixels
    int point_set;          // a current point exists
    int path_open;          // the builder holds a started sub-path for it
};
kvf_path_state *kvf_path(void);
// Empties the path and forgets the current point (page end).
void kvf_path_clear(void);
// A subpage starts with an empty path of its own and gets the enclosing one back at its end;
// push answers 1, or 0 after the out-of-memory error.
int kvf_path_push(void);
void kvf_path_pop(void);
// Frees every path state (job end and the interpreter's stop).
void kvf_path_free(void);
