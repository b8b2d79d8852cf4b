// String files, stream files and native definitions of script variables.
#pragma once
#include "pfvra/qel/qel_types.h"

struct stream;

// File operations of string files (getch, ungetch, putch, flush, close, seek, eof, read).
extern const qel_file_ops qel_string_file_ops;

// A file reading a copy of the bytes; one reference for the caller, null when memory runs out.
qel_obj *qel_new_string_file(const void *bytes, u32 length);

// File operations of files opened on library streams; the handle is the stream, which the
// file's close (or its collection while still open) closes.  Their seek answers the stream's
// 0 or -1, not a position.
extern const qel_file_ops qel_stream_file_ops;

// Defines or replaces name in the struct target only.  letter: 'f' a double, 'i' an int,
// 'o' an object, 's' a NUL-terminated text, 'u' a stream (becomes a file object named name that
// owns the stream from then on; on failure the caller keeps it).
qel_rc mkvar(qel_obj *target, const char *name, char letter, ...);
