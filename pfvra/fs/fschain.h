// File-system chains, path aliases, memory files and the caller's file access.
//
// The two chains of lib_state, in layer order:
//   general_chain: memory files, local files, "[pf]", "[font]"/"[eudc]", caller file access,
//                  Windows files, run-time library files (scripts, images, tables, most reading);
//   system_chain:  "[pf]", "[font]"/"[eudc]", "[tmp]", Windows files, run-time library files
//                  (the message file, font files, output files of devices).
// The "[font]"/"[eudc]" place holds a pass-through layer until font discovery installs its own.
#pragma once
#include "pfvra/general/stream.h"

// Chains
int fs_chains_init(void);                     // links both chains into lib_state; 1
void fs_chains_exit(void);                    // unlinks them
void fs_set_font_layer(const file_ops *ops);  // null: back to the pass-through layer

// Layers of this module
extern const file_ops mfile_ops;         // "[internal]..." memory files
extern const file_ops pf_alias_ops;      // "[pf]" -> library directory (read only)
extern const file_ops tmp_alias_ops;     // "[tmp]" -> temporary folder
extern const file_ops access_layer_ops;  // the caller's file-access function
extern const file_ops pass_layer_ops;    // hands everything on

// Files on disk by name, for writers that make a file whole under a temporary name and put it in
// place when it is complete (cnf_place_begin and the rest).  A name qualifies when the general
// chain would write it as a Windows file: no memory file, local file or alias takes it, and the
// caller's file access allows it.  The answer looks at names only, never at what the disk holds;
// the disk name (after the caller's file access) goes to out.
#define FS_NAME_MAX 260
int fs_disk_name(const char *name, char out[FS_NAME_MAX]);

// Caller file access: returns the name to open (the given one, or a rewrite placed in buf, which
// holds 260 bytes), or null to refuse the file.
typedef const char *(*access_fn)(const char *name, const char *mode, char *buf);
access_fn fs_register_access(access_fn fn);  // returns the previous function

// Memory files
struct mfile;
void mfile_init(void);              // empties the list (start-up)
void mfile_exit(void);              // frees every entry; no stream may still read one
mfile *mfile_find(const char *name);
int mfile_register(char *name_out, int count, const void **blocks, const int *sizes);
int mfile_remove(const char *name);
