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

// The clipart record, or null with the error set; nothing stays allocated after a failure.
clipart *clipart_load(const char *path, clipart_locate_fn locate);
void clipart_free(clipart *c);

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
PF_API void PF_free_clipart(clipart *clip);
