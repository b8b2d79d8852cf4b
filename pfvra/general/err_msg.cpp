// Message texts: the message file is looked for through the system chain and scanned byte by
// byte for the best line (rules in err_msg.h); the pending error's text is then filled with its
// arguments.  Every field is bounded (code 7 digits, language and country 29 characters, text 255
// characters), so any file, however long its lines, is scanned in one pass in fixed memory.
#include "pfvra/general/err_msg.h"

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const message_files[] = {
    "[pf]plenfold.msg",
    "c:/windows/system/plenfold.msg",
    "c:/win95/system/plenfold.msg",
};

static bool blank(int c) { return c == ' ' || c == '\t'; }
static bool line_end(int c) { return c < 0 || c == '\n'; }

// Reads to the end of the line (or of the file); returns the last character read.  Most lines
// are passed over whole (every code but the wanted module's), so the rest of a line inside the
// stream's buffer is skipped at once: a lookup scans the six languages' file for each error.
static int skip_line(stream *s, int c)
{
    while (!line_end(c)) {
        if (s->read_buf && s->cur != s->end) {
            u8 *nl = (u8 *)memchr(s->cur, '\n', (size_t)(s->end - s->cur));
            s->cur = nl ? nl + 1 : s->end;
            if (nl)
                return '\n';
        }
        c = stream_getc(s);
    }
    return c;
}

// Reads a field of at most `max` characters that ends at `stop` or a blank (when blanks_end) or
// the end of the line; longer fields are cut.  Returns the character that ended it.
static int read_field(stream *s, int c, char *out, int max, int stop, bool blanks_end)
{
    int n = 0;
    while (!line_end(c) && c != stop && !(blanks_end && blank(c))) {
        if (n < max)
            out[n++] = (char)c;
        c = stream_getc_inline(s);
    }
    while (n > 0 && out[n - 1] == '\r')  // lines may end in CR LF
        n--;
    out[n] = 0;
    return c;
}

// The text after the country: blanks skipped, up to the end of the line, at most 255 characters.
static int read_text(stream *s, char *buf, int *len)
{
    int c = stream_getc_inline(s);
    while (blank(c))
        c = stream_getc_inline(s);
    c = read_field(s, c, buf, ERR_TEXT_MAX, -2, false);
    *len = (int)strlen(buf);
    return skip_line(s, c);
}

// Score of a line's code against the target, or 0 when the line does not apply.
static int code_score(long line, int target)
{
    if (line / 100000 != target / 100000)
        return 0;
    if (line % 100000 == 0)
        return 3;
    if (line % 1000 == 0 && line / 1000 == target / 1000)
        return 6;
    return line == target ? 9 : 0;
}

// The code field: digits up to the first blank, at most 7; any other character drops what was
// read and the field starts again.  Returns the character that ended it; *value is -1 when the
// field is empty.
static int read_code(stream *s, int c, long *value)
{
    char digits[8];
    int n = 0;
    while (c >= 0 && !blank(c)) {
        if (c >= '0' && c <= '9' && n < 7)
            digits[n++] = (char)c;
        else
            n = 0;
        c = stream_getc_inline(s);
    }
    digits[n] = 0;
    *value = n ? atol(digits) : -1;
    return c;
}

int err_scan_messages(stream *s, int code, const char *lang, const char *country, char *buf)
{
    int best = -5, len = 0;  // below every score, so any applicable line is taken
    buf[0] = 0;
    for (;;) {
        int c = stream_getc_inline(s);
        while (c == '\n' || c == '\r')
            c = stream_getc_inline(s);
        if (c < 0)
            break;
        if (c == '#') {
            if (skip_line(s, c) < 0)
                break;
            continue;
        }
        long line_code;
        c = read_code(s, c, &line_code);
        if (c < 0)
            break;
        int score = line_code < 0 ? 0 : code_score(line_code, code);
        if (score == 0) {
            if (skip_line(s, c) < 0)
                break;
            continue;
        }
        while (blank(c))
            c = stream_getc_inline(s);
        char lg[30], ct[30];
        c = read_field(s, c, lg, 29, '-', false);
        if (c != '-') {  // no "-" before the end of the line: the line is dropped
            if (c < 0)
                break;
            continue;
        }
        c = read_field(s, stream_getc_inline(s), ct, 29, -2, true);
        if (strcmp(lg, lang) == 0)
            score += strcmp(ct, country) == 0 ? 4 : 2;
        else if (strcmp(lg, "en") == 0)
            score -= strcmp(ct, "US") == 0 ? 6 : 3;
        else
            score -= 7;  // a third language only when English has nothing of the same kind
        if (score > best) {
            best = score;
            if (blank(c)) {
                c = read_text(s, buf, &len);
            } else {
                buf[0] = 0;
                len = 0;
            }
            if (score == 13)
                break;
        } else {
            c = skip_line(s, c);
        }
        if (c < 0)
            break;
    }
    return len;
}

const char *err_lang(void) { return rip.err.lang[0] ? rip.err.lang : "en"; }
const char *err_country(void) { return rip.err.country[0] ? rip.err.country : "US"; }

int err_set_lang(const char *lang, const char *country)
{
    if (!lang) {
        strcpy(rip.err.lang, "en");
        strcpy(rip.err.country, "US");
        return 1;
    }
    if (!country)
        return 0;
    snprintf(rip.err.lang, sizeof rip.err.lang, "%s", lang);
    snprintf(rip.err.country, sizeof rip.err.country, "%s", country);
    return 1;
}

// Looks through the message files in order; the first that opens is scanned.  Opening may raise
// "not found" errors: they are dropped unless an error was pending before (which they cannot
// replace anyway).
int err_lookup_message(int code, char *buf)
{
    buf[0] = 0;
    if (!rip.system_chain)
        return 0;
    bool had = err_pending();
    stream *s = nullptr;
    for (const char *name : message_files)
        if ((s = stream_open(rip.system_chain, name, "rb")))
            break;
    int n = 0;
    if (s) {
        n = err_scan_messages(s, code, err_lang(), err_country(), buf);
        stream_close(s);
    }
    if (!had)
        err_clear();
    return n;
}

namespace {
// Appends to a buffer of ERR_FORMATTED_MAX characters, cutting what does not fit.
struct text_out {
    char *p;
    int n;
    void add(const char *s, size_t k)
    {
        size_t room = (size_t)(ERR_FORMATTED_MAX - n);
        k = k < room ? k : room;
        memcpy(p + n, s, k);
        n += (int)k;
        p[n] = 0;
    }
    void add(const char *s) { add(s, strlen(s)); }
};
} // namespace

int err_fill_text(const char *text, int code, int arg_count, char *const *args, char *out)
{
    text_out o{out, 0};
    out[0] = 0;
    if (!text[0]) {
        char head[80];
        snprintf(head, sizeof head, "Error %d: (Error message file missing/corrupt)", code);
        o.add(head);
        for (int i = 0; i < ERR_MAX_ARGS && i < arg_count && args[i]; i++) {
            o.add(i == 0 ? ", Args: " : ", ");
            o.add(args[i]);
        }
        return o.n;
    }
    int used = 0;
    for (const char *p = text; *p; p++) {
        if (p[0] == '%' && p[1] && strchr("cdefgiopsux", p[1]) && used < ERR_MAX_ARGS) {
            const char *a = used < arg_count && args[used] ? args[used] : "(null)";
            used++;
            o.add(a);
            p++;
        } else {
            o.add(p, 1);
        }
    }
    return o.n;
}

const char *err_format(void)
{
    static char out[ERR_FORMATTED_MAX + 1];
    if (!err_pending())
        return nullptr;
    char text[ERR_TEXT_MAX + 1];
    err_lookup_message(rip.err.code, text);
    err_fill_text(text, rip.err.code, rip.err.arg_count, rip.err.args, out);
    return out;
}
