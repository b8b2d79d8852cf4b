// Line reading and number parsing for the inkjet printers' table files (private to them).
//
// A line holds at most INK_LINE_MAX characters before its newline; a carriage return before the
// newline is dropped, so files written on either system read alike.  Longer lines, and lines
// with a zero byte, are refused (605018 with the file name and the line number) rather than split.
#pragma once
#include "pfvra/base/pf_types.h"

struct stream;

#define INK_LINE_MAX 255

struct ink_text {
    stream *s;
    const char *name;            // for the errors
    i32 number;                  // line number of the line held, 1 for the first
    i32 length;                  // characters in line, newline not counted
    int newline;                 // the line ended with a newline (not the end of the file)
    char line[INK_LINE_MAX + 2]; // NUL-terminated; one more for a carriage return
};

void ink_text_start(ink_text *t, stream *s, const char *name);
// 1 with the next line, 0 at the end of the file, -1 after the error.
int ink_text_next(ink_text *t);
// The line is empty, or starts with '#'.
int ink_text_blank_or_comment(const ink_text *t);

// Reads whitespace-separated decimal integers from text into out[0..n): exactly n, each in
// [lo, hi], with only whitespace after the last.  1 or 0 (nothing raised).
int ink_read_ints(const char *text, i32 *out, int n, i32 lo, i32 hi);
// Only whitespace from p on.
int ink_rest_blank(const char *p);

// Device parameters as the inkjet printers read them: set at all (with or without a value), a
// finite number, a text (null when not set or without text).
int ink_param_present(const char *name);
int ink_param_number(const char *name, f64 *v);
const char *ink_param_text(const char *name);
