// Message texts: the message file is looked for through the system chain and its best line for
// the code found (rules in err_msg.h); the pending error's text is then filled with its arguments.
//
// A file is read as records: line ends and comment lines are passed over, then the code field
// runs to the first blank (across line ends, as the field's rules have it), and the record ends
// with the first line end after it.  Where records begin does not depend on the code looked for,
// so a file can be indexed once: the file in use is held in memory (up to MSG_HOLD_MAX bytes) with
// its records sorted by code, and a lookup reads only the records of the three codes that can
// apply (exact, group default, module default), in file order, through the same record reader
// as the byte-by-byte scan.  The file held is known by its identity record (volume, file index,
// size, creation and last write times to 100 ns): a file that changed, or another file found
// first, is read again.  Every field is bounded (code 7 digits, language and country 29
// characters, text 255 characters), so a file too large to hold is scanned in one pass in fixed
// memory.
#include "pfvra/general/err_msg.h"

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "platform/win32/w32_machine.h"

#include <algorithm>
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

namespace {

// The bytes of a message file: those from cur to end (a file held in memory, or the part read
// before the file turned out too large to hold), then the rest of the stream when s is set.
struct msg_reader {
    const u8 *cur, *end;
    stream *s;
    int getc() { return cur != end ? *cur++ : s ? stream_getc_inline(s) : -1; }
};

// The best line so far: its score (below every score at first, so any applicable line is taken)
// and its text in buf (256 bytes).
struct msg_best {
    int score;
    int len;
    char *buf;
};

}  // namespace

// Reads to the end of the line (or of the file); returns the last character read.  Most lines
// are passed over whole (every code but the wanted module's), so the rest of a line inside the
// memory or the stream's buffer is skipped at once.
static int skip_line(msg_reader &r, int c)
{
    while (!line_end(c)) {
        const u8 *from = r.cur, *to = r.end;
        if (from == to && r.s && r.s->read_buf)
            from = r.s->cur, to = r.s->end;
        if (from != to) {
            const u8 *nl = (const u8 *)memchr(from, '\n', (size_t)(to - from));
            const u8 *next = nl ? nl + 1 : to;
            if (r.cur != r.end)
                r.cur = next;
            else
                r.s->cur = (u8 *)next;
            if (nl)
                return '\n';
        }
        c = r.getc();
    }
    return c;
}

// Reads a field of at most `max` characters that ends at `stop` or a blank (when blanks_end) or
// the end of the line; longer fields are cut.  Returns the character that ended it.
static int read_field(msg_reader &r, int c, char *out, int max, int stop, bool blanks_end)
{
    int n = 0;
    while (!line_end(c) && c != stop && !(blanks_end && blank(c))) {
        if (n < max)
            out[n++] = (char)c;
        c = r.getc();
    }
    while (n > 0 && out[n - 1] == '\r')  // lines may end in CR LF
        n--;
    out[n] = 0;
    return c;
}

// The text after the country: blanks skipped, up to the end of the line, at most 255 characters.
static int read_text(msg_reader &r, char *buf, int *len)
{
    int c = r.getc();
    while (blank(c))
        c = r.getc();
    c = read_field(r, c, buf, ERR_TEXT_MAX, -2, false);
    *len = (int)strlen(buf);
    return skip_line(r, c);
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
static int read_code(msg_reader &r, int c, long *value)
{
    char digits[8];
    int n = 0;
    while (c >= 0 && !blank(c)) {
        if (c >= '0' && c <= '9' && n < 7)
            digits[n++] = (char)c;
        else
            n = 0;
        c = r.getc();
    }
    digits[n] = 0;
    *value = n ? atol(digits) : -1;
    return c;
}

// The next record's code field, after line ends and comment lines.  Returns the blank that ended
// the field, or -1 at the end of the file.
static int next_record(msg_reader &r, long *code)
{
    for (;;) {
        int c = r.getc();
        while (c == '\n' || c == '\r')
            c = r.getc();
        if (c < 0)
            return -1;
        if (c == '#') {
            if (skip_line(r, c) < 0)
                return -1;
            continue;
        }
        return read_code(r, c, code);
    }
}

// The rest of a record whose code scored `score` (above 0), from the blank c that ended the code:
// the language and country weigh the score, and a better line than the best so far gives its
// text.  Returns the last character read (the line end, or -1).
static int score_record(msg_reader &r, int c, int score, const char *lang, const char *country, msg_best *b)
{
    while (blank(c))
        c = r.getc();
    char lg[30], ct[30];
    c = read_field(r, c, lg, 29, '-', false);
    if (c != '-')  // no "-" before the end of the line: the line is dropped
        return c;
    c = read_field(r, r.getc(), ct, 29, -2, true);
    if (strcmp(lg, lang) == 0)
        score += strcmp(ct, country) == 0 ? 4 : 2;
    else if (strcmp(lg, "en") == 0)
        score -= strcmp(ct, "US") == 0 ? 6 : 3;
    else
        score -= 7;  // a third language only when English has nothing of the same kind
    if (score <= b->score)
        return skip_line(r, c);
    b->score = score;
    if (blank(c))
        return read_text(r, b->buf, &b->len);
    b->buf[0] = 0;
    b->len = 0;
    return c;
}

// Scans every record; the first line that scores 13 ends the search.
static int scan(msg_reader &r, int code, const char *lang, const char *country, char *buf)
{
    msg_best b = {-5, 0, buf};
    buf[0] = 0;
    for (;;) {
        long line_code;
        int c = next_record(r, &line_code);
        if (c < 0)
            break;
        int score = line_code < 0 ? 0 : code_score(line_code, code);
        c = score ? score_record(r, c, score, lang, country, &b) : skip_line(r, c);
        if (c < 0 || b.score == 13)
            break;
    }
    return b.len;
}

int err_scan_messages(stream *s, int code, const char *lang, const char *country, char *buf)
{
    msg_reader r = {nullptr, nullptr, s};
    return scan(r, code, lang, country, buf);
}

// ---- a message file held in memory

// A record of the index: its code and the offset of the blank that ended the code field.
struct msg_record {
    i32 code;
    u32 at;
};

// Owner: whoever made it with err_msg_hold (the lookup keeps one for the process).  The text and
// the records are malloc blocks: the file held is the process's, not a job's, so it outlives the
// library pool and counts against no job's memory budget.
struct err_msg_file {
    u8 *text;
    u32 size;
    msg_record *records;  // sorted by code, then by offset
    u32 count;
};

void err_msg_release(err_msg_file *f)
{
    if (!f)
        return;
    free(f->text);
    free(f->records);
    free(f);
}

// Indexes the records that have a code: the same reader as the scan finds where each begins.
static bool index_records(err_msg_file *f)
{
    msg_reader r = {f->text, f->text + f->size, nullptr};
    u32 cap = 0;
    for (;;) {
        long code;
        int c = next_record(r, &code);
        if (c < 0)
            break;
        if (code >= 0) {
            if (f->count == cap) {
                cap = cap ? cap * 2 : 256;
                msg_record *grown = (msg_record *)realloc(f->records, cap * sizeof(msg_record));
                if (!grown)
                    return false;
                f->records = grown;
            }
            f->records[f->count++] = {(i32)code, (u32)(r.cur - 1 - f->text)};
        }
        if (skip_line(r, c) < 0)
            break;
    }
    std::sort(f->records, f->records + f->count, [](const msg_record &a, const msg_record &b) {
        return a.code != b.code ? a.code < b.code : a.at < b.at;
    });
    return true;
}

err_msg_file *err_msg_hold(const u8 *text, u32 size)
{
    err_msg_file *f = (err_msg_file *)calloc(1, sizeof *f);
    if (!f || !(f->text = (u8 *)malloc(size ? size : 1)))
        return err_msg_release(f), nullptr;
    memcpy(f->text, text, size);
    f->size = size;
    if (!index_records(f))
        return err_msg_release(f), nullptr;
    return f;
}

// Only the records of the codes that can score are read, in file order (so ties and the first
// 13 fall as in the scan): the exact code, its group default and its module default.
int err_msg_lookup_held(const err_msg_file *f, int code, const char *lang, const char *country, char *buf)
{
    const i32 keys[3] = {code, code / 1000 * 1000, code / 100000 * 100000};
    const msg_record *next[3], *last[3];
    int n = 0;
    for (int k = 0; k < 3; k++) {
        if (k > 0 && keys[k] == keys[k - 1])
            continue;  // equal keys are neighbours: the key only loses digits
        auto by_code = [](const msg_record &a, const msg_record &b) { return a.code < b.code; };
        auto range = std::equal_range(f->records, f->records + f->count, msg_record{keys[k], 0}, by_code);
        next[n] = range.first;
        last[n++] = range.second;
    }
    msg_best b = {-5, 0, buf};
    buf[0] = 0;
    for (;;) {
        int k = -1;
        for (int i = 0; i < n; i++)
            if (next[i] != last[i] && (k < 0 || next[i]->at < next[k]->at))
                k = i;
        if (k < 0)
            break;
        const msg_record *rec = next[k]++;
        msg_reader r = {f->text + rec->at + 1, f->text + f->size, nullptr};
        score_record(r, f->text[rec->at], code_score(rec->code, code), lang, country, &b);
        if (b.score == 13)
            break;
    }
    return b.len;
}

namespace {

constexpr u32 MSG_HOLD_MAX = 8u << 20;  // larger files are scanned from the stream at each lookup

// The file held for lookups and the identity record of the file it was read from.
struct held_file {
    err_msg_file *file;
    u8 *id;
    u32 id_count;
};
held_file held;

bool held_is(const stream_id *id)
{
    return held.file && id->count == held.id_count && memcmp(id->bytes, held.id, id->count) == 0;
}

// Reads the stream to its end into a malloc block.  Fails when the file is larger than
// MSG_HOLD_MAX, memory runs out or a read fails (a file read only in part is not held); *text then
// holds what was read, to be scanned before the rest.
bool read_whole(stream *s, u8 **text, u32 *size)
{
    u32 cap = 0;
    *text = nullptr;
    *size = 0;
    for (;;) {
        if (*size == cap) {
            if (cap >= MSG_HOLD_MAX)
                return false;
            u32 more = cap ? cap : 64u << 10;
            u8 *grown = (u8 *)realloc(*text, cap + more);
            if (!grown)
                return false;
            *text = grown;
            cap += more;
        }
        u32 got = stream_read(*text + *size, 1, cap - *size, s);
        if (got == 0)
            return !stream_check_error(s);
        *size += got;
    }
}

// Replaces the file held by the open stream's file, known by id.
bool hold(stream *s, const stream_id *id, u8 **text, u32 *size)
{
    if (!read_whole(s, text, size))
        return false;
    err_msg_file *f = err_msg_hold(*text, *size);
    u8 *copy = (u8 *)malloc(id->count ? id->count : 1);
    if (!f || !copy) {
        err_msg_release(f);
        free(copy);
        return false;
    }
    memcpy(copy, id->bytes, id->count);
    err_msg_release(held.file);
    free(held.id);
    held = {f, copy, id->count};
    return true;
}

// The lookup in an open message file: through the file held when it is this file (or can now
// be made so), else by a scan of the stream after what was read of it.
int lookup_in(stream *s, int code, char *buf)
{
    stream_id *id = stream_info(s);
    u8 *text = nullptr;
    u32 size = 0;
    int n;
    if (id && (held_is(id) || hold(s, id, &text, &size))) {
        n = err_msg_lookup_held(held.file, code, err_lang(), err_country(), buf);
    } else {
        msg_reader r = {text, text + size, s};
        n = scan(r, code, err_lang(), err_country(), buf);
    }
    free(text);
    lib_free(id);
    return n;
}

}  // namespace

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

// The last lookup found a message file (a missing one is told apart from a missing line).
static bool message_file_found = true;

// Looks through the message files in order; the first that opens is the one read.  Opening may
// raise "not found" errors: they are dropped unless an error was pending before (which they
// cannot replace anyway).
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
    message_file_found = s != nullptr;
    if (s) {
        n = lookup_in(s, code, buf);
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
        if (!message_file_found) {
            // No message file at all: most likely no machine directory; say how to make one.
            const char *dir = w32_machine_dir();
            o.add(". There is no message file plenfold.msg in the machine directory ");
            o.add(dir && *dir ? dir : "(none)");
            o.add(": make one with scripts/make-machine.sh DIR, or name one with the environment variable "
                  "PLENFOLD_MACHINE.");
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
