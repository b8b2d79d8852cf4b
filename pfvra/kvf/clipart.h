// Clipart files: a text header that describes a reusable drawing (its box, names in several
// languages, the data files it needs, its arguments, an icon), then script code that defines the
// static function "clipart".  Loading reads the header, finds the listed files (moved files are
// found again through the path the clipart was made under), and runs the code once in the
// clipart's own statics, which afterwards see the page builtins.
//
// Paths: file lines are kept as written (forward slashes); "//" and "/server" forms name nothing
// special here, so a clipart can never make the library open a network path.  Every file opened
// obeys the job's confinement.
#pragma once
#include "pfvra/general/pf_types.h"
#include "pfvra/qel/qel_types.h"

struct gob;

#define CLIPART_PATH_MAX 260
#define CLIPART_MAX_ARGS 256  // highest argument number + 1
#define CLIPART_ICON_BYTES 4096

struct clipart_arg_rec {
    i32 type;        // 0 unset, 1 gob, 2 string, 3 number
    char **names;    // pool strings "cc name"
    i32 name_count;
    f64 box[4];
    i32 h_place;     // c 0, l 1, r 2, x 5
    i32 v_place;     // c 0, t 3, b 4, x 5
};

struct clipart {
    f64 box[4];
    char **names;
    i32 name_count;
    char **files;    // located paths, the clipart's own first
    i32 file_count;
    clipart_arg_rec *args;
    i32 arg_count;
    u8 *icon;        // CLIPART_ICON_BYTES or null
    qel_obj *statics;  // held
};

// Given a path that was not found (in a buffer of 264 bytes); may rewrite it in place and answer
// non-zero to have it tried again.
typedef int (*clipart_locate_fn)(char *path);

// One argument of a drawing: kind 0 none, 1 a graphic object, 2 a text, 3 a number.
struct clipart_arg {
    i32 kind;
    union {
        gob *object;
        const char *text;
        f64 number;
    };
};

#define ERR_CLIPART_NO_FUNCTION 1301044    // the clipart defines no "clipart"
#define ERR_CLIPART_NOT_FUNCTION 1301045   // its "clipart" is no function

// The clipart record, or null with the error set; nothing stays allocated after a failure.
clipart *clipart_load(const char *path, clipart_locate_fn locate);
void clipart_free(clipart *c);
// Calls the clipart's function with the arguments under a fresh graphics state and answers what
// it drew as a new drawn handle, or null with the error set.  Image, path and text handles among
// the arguments are taken over by the call (released, success or not); drawn handles stay the
// caller's.
gob *clipart_draw(clipart *c, i32 count, const clipart_arg *args);

// Exported description (all texts and arrays are pool copies owned by the record).
struct clipart_info_arg {
    i32 type;
    char *name;
    f64 box[4];
    i32 h_place, v_place;
};
struct clipart_info {
    f64 box[4];
    char *name;
    i32 file_count;
    char **files;
    i32 arg_count;
    clipart_info_arg *args;
    u8 *icon;
};

PF_API clipart *PF_load_clipart(const char *path, clipart_locate_fn locate);
PF_API clipart_info *PF_clipart_info(clipart *clip, const short *languages);
PF_API void PF_free_clipart_info(clipart_info *info);
PF_API gob *PF_draw_clipart(clipart *clip, int count, const clipart_arg *args);
PF_API void PF_free_clipart(clipart *clip);
