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
#include "pfvra/base/pf_types.h"
#include "pfvra/qel/qel_types.h"
#include "include/pfvra11/pf_script.h"  // the exported clipart calls and records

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
