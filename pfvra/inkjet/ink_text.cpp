// Line reading and number parsing for the inkjet printers' table files.
#include "pfvra/inkjet/ink_text.h"

#include <cctype>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "pfvra/general/err.h"
#include "pfvra/general/stream.h"
#include "pfvra/inkjet/ink_tables.h"
#include "pfvra/pri/pri.h"

// Turns a stream into numbered, NUL-terminated lines for the table parsers, and reads integers and
// device parameters for them. One ink_text carries the stream, name and current line; start must
// precede the first ink_text_next, and each call overwrites the line before. Line readers raise
// their own errors, whereas the integer reader just answers 0.
void ink_text_start(ink_text *t, stream *s, const char *name)
{
    t->s = s;
    t->name = name;
    t->number = 0;
    t->length = 0;
    t->newline = 0;
    t->line[0] = 0;
}

static int too_long(ink_text *t) { return err_issue_sd(ERR_INK_LINE_LONG, t->name, t->number), -1; }

int ink_text_next(ink_text *t)
{
    t->length = 0;
    t->newline = 0;
    t->line[0] = 0;
    t->number++;
    int c;
    bool zero = false;
    while ((c = stream_getc_inline(t->s)) != EOF && c != '\n') {
        // Stops at 256 stored characters, so the 257-byte buffer is never overrun.
        if (t->length == INK_LINE_MAX + 1)
            return too_long(t);   // a carriage return may still follow the 255th character
        // A zero byte would end the C string early and hide the rest of the line from the parsers.
        zero |= c == 0;
        t->line[t->length++] = (char)c;
    }
    if (c == EOF && !t->s->read_buf)
        return err_no_memory(), -1;   // the stream's buffer could not be made
    if (c == EOF && stream_check_error(t->s))
        return -1;
    if (t->length && t->line[t->length - 1] == '\r')
        t->length--;
    if (t->length > INK_LINE_MAX || zero)
        return too_long(t);
    t->line[t->length] = 0;
    t->newline = c == '\n';
    // A last line without a newline still counts; an empty line answers 1 with length 0.
    return c != EOF || t->length ? 1 : 0;
}

int ink_text_blank_or_comment(const ink_text *t) { return t->length == 0 || t->line[0] == '#'; }

int ink_rest_blank(const char *p)
{
    while (isspace((unsigned char)*p))
        p++;
    return *p == 0;
}

int ink_read_ints(const char *text, i32 *out, int n, i32 lo, i32 hi)
{
    const char *p = text;
    for (int i = 0; i < n; i++) {
        char *end;
        // strtol sets errno on overflow but never clears it, and its clamped result could still
        // lie within lo..hi.
        errno = 0;
        long v = strtol(p, &end, 10);
        if (end == p || errno == ERANGE || v < lo || v > hi)
            return 0;
        out[i] = (i32)v;
        p = end;
    }
    return ink_rest_blank(p);
}

int ink_param_present(const char *name)
{
    const char *t;
    f64 v;
    return pri_get_param(name, &t, &v);
}

int ink_param_number(const char *name, f64 *v) { return pri_get_param(name, nullptr, v) && std::isfinite(*v); }

const char *ink_param_text(const char *name)
{
    const char *t = nullptr;
    return pri_get_param(name, &t, nullptr) ? t : nullptr;
}
