// Section splitter and section reader.
//
// The reader is a small state machine over the source: it folds CR LF to LF in section text,
// notices marker lines ("#[" or "#]" at a line start) and ends the section there, and notices
// "#data N" header lines so that, after the following "*", exactly N raw bytes pass through with
// no folding and no marker detection.  split_stream reads the marker lines itself and checks
// that the sections nest as the language allows, calling the handlers in order.
#include "pfvra/qel/split.h"
#include "pfvra/general/err_msg.h"

#include <cstdio>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"

namespace {

// ---- reader

int src_getc(section_reader *r) { return r->src.getc(r->src.getc_arg); }
void src_ungetc(section_reader *r, int c)
{
    if (c != -1 && r->src.ungetc)
        r->src.ungetc(c, r->src.ungetc_arg);
}

int fold_cr(section_reader *r, int c)
{
    if (c != '\r')
        return c;
    int n = src_getc(r);
    if (n == '\n')
        return '\n';
    src_ungetc(r, n);
    return '\r';
}

void push(section_reader *r, int c)
{
    if (r->npush < SPLIT_PUSHBACK)
        r->pushback[r->npush++] = (u8)c;
}

// "data " then a non-negative decimal count (leading blanks allowed) and nothing else.  A sign
// or a count beyond 32 bits makes the line ordinary text.
int parse_data_line(const char *line, int len, long *count)
{
    if (len < 6 || memcmp(line, "data ", 5) != 0)
        return 0;
    int i = 5;
    while (i < len && (line[i] == ' ' || line[i] == '\t'))
        i++;
    if (i == len || line[i] < '0' || line[i] > '9')
        return 0;
    long n = 0;
    for (; i < len && line[i] >= '0' && line[i] <= '9'; i++) {
        n = n * 10 + (line[i] - '0');
        if (n > 0x7FFFFFFF)
            return 0;
    }
    if (i != len)
        return 0;
    *count = n;
    return 1;
}

void raw_done(section_reader *r)
{
    r->state = SR_IN_LINE;
    int a = r->cb->data_end(r->user);
    if (a && !r->data_fail)
        r->data_fail = a;
}

// After "#" and a "d" at a line start: examine the rest of the line (at most 100 characters,
// CRs dropped), decide whether it announces raw data, and put it back to be read as text.
int hash_d_line(section_reader *r)
{
    char line[101];
    int len = 0, c = 0;
    while (len < 100 && (c = src_getc(r)) != -1 && c != '\n') {
        if (c != '\r')
            line[len++] = (char)c;
    }
    int has_lf = c == '\n';
    long count;
    int data = has_lf && parse_data_line(line, len, &count);
    if (has_lf)
        push(r, '\n');
    for (int i = len - 1; i >= 0; i--)
        push(r, (u8)line[i]);
    if (data) {
        r->data_left = count;
        r->state = SR_DATA_ANNOUNCED;
    } else {
        r->state = SR_IN_LINE;
    }
    return '#';
}

int at_line_start(section_reader *r)
{
    int c = src_getc(r);
    if (c == -1)
        return -1;
    if (c != '#') {
        c = fold_cr(r, c);
        r->state = c == '\n' ? SR_LINE_START : SR_IN_LINE;
        return c;
    }
    int n = src_getc(r);
    src_ungetc(r, n);
    if (n == '[' || n == ']') {
        r->state = SR_MARKER_PENDING;
        return -1;
    }
    if (n == 'd')
        return hash_d_line(r);
    r->state = SR_IN_LINE;
    return '#';
}

// Where the window's bytes go when it is filled: after room for bytes given back.
u8 *window_fill(section_reader *r) { return r->window_buf + SPLIT_PUSHBACK; }

// Up to room bytes of the source's span that pass unchanged: through the first line feed and
// short of any CR (which goes through fold_cr).  0 when the next byte must be read alone.
long plain_span(section_reader *r, u8 *b, long room)
{
    const u8 *at;
    long k = r->src.span ? r->src.span(r->src.span_arg, &at) : 0;
    if (k <= 0)
        return 0;
    if (k > room)
        k = room;
    if (const u8 *lf = (const u8 *)memchr(at, '\n', (size_t)k))
        k = lf - at + 1;
    if (const u8 *cr = (const u8 *)memchr(at, '\r', (size_t)k))
        k = cr - at;
    memcpy(b, at, (size_t)k);
    r->src.skip(r->src.span_arg, k);
    return k;
}

// Reads the rest of the current text line into the window (at most SPLIT_WINDOW bytes); after
// the line's line feed the state is a line start.  0 at the end of the input.  The bytes come
// in blocks where the source has them, else one at a time.
int fill_line(section_reader *r)
{
    u8 *b = window_fill(r);
    long n = 0;
    while (n < SPLIT_WINDOW) {
        long k = plain_span(r, b + n, SPLIT_WINDOW - n);
        if (k > 0) {
            n += k;
            if (b[n - 1] == '\n')
                break;
            continue;
        }
        int c = src_getc(r);
        if (c == -1)
            break;
        c = fold_cr(r, c);
        b[n++] = (u8)c;
        if (c == '\n')
            break;
    }
    r->window = {r->window_buf, b, b + n};
    if (n && b[n - 1] == '\n')
        r->state = SR_LINE_START;
    return n > 0;
}

int reader_getc(void *arg) { return section_getc((section_reader *)arg); }
void reader_ungetc(int c, void *arg) { section_ungetc((section_reader *)arg, c); }
long reader_read(void *arg, void *buf, long count) { return section_read((section_reader *)arg, buf, count); }

long bytewise_read(void *arg, void *buf, long count)
{
    split_source *s = (split_source *)arg;
    long got = 0;
    int c;
    while (got < count && (c = s->getc(s->getc_arg)) != -1)
        ((u8 *)buf)[got++] = (u8)c;
    return got;
}

// ---- default handlers

int drain(section_reader *r)
{
    while (section_getc(r) != -1) {
    }
    return 0;
}

int def_ok(void *) { return 0; }
int def_between(void *, section_reader *r) { return drain(r); }
int def_body(void *, const char *, section_reader *r) { return drain(r); }
int def_data_begin(void *, long) { return 0; }

// Writes "error: " and the message-file text of the code, its conversions filled from the
// arguments, to the standard error stream.
int def_on_error(void *, int code, int argc, const char *const *args)
{
    char raw[ERR_TEXT_MAX + 1], text[ERR_FORMATTED_MAX + 1];
    char *slots[ERR_MAX_ARGS] = {};
    int n = argc < ERR_MAX_ARGS ? argc : ERR_MAX_ARGS;
    for (int i = 0; i < n; i++)
        slots[i] = (char *)args[i];
    err_lookup_message(code, raw);
    err_fill_text(raw, code, n, slots, text);
    fprintf(stderr, "error: %s\n", text);
    return -1;
}

// ---- splitter

enum split_state {
    ST_TOP, ST_IN_DEVICE, ST_AFTER_DEVICE, ST_IN_DEVICE_CLASS, ST_AFTER_DEVICE_CLASS,
    ST_IN_DOCUMENT, ST_IN_PAGE, ST_IN_SUBPAGE, ST_IN_UNSTRUCTURED, ST_DOCUMENT_RESUME,
};

const char *const state_text[] = {
    "", "#]device", "#[device_class", "#]device_class", "#[document",
    "#[document", "#[page", "#[subpage", "#]unstructured", "#[document",
};

enum marker_name { M_DEVICE_CLASS, M_DEVICE, M_DOCUMENT, M_PAGE, M_SUBPAGE, M_UNSTRUCTURED };
const char *const marker_names[] = {"device_class", "device", "document", "page", "subpage", "unstructured"};

struct marker {
    int open;  // 1 "#[", 0 "#]"
    int name;
    const char *arg;
};

struct splitter {
    section_reader reader;
    split_callbacks cb;
    void *user;
    int flags;
    int state;
    int *stack;
    int depth;
    int cap;
    int at_eof;  // the last line read ended at the end of input
    char line[1024];
};

int error_code_for(int state)
{
    switch (state) {
    case ST_TOP:
        return SPLIT_ERR_TOP;
    case ST_IN_DOCUMENT:
    case ST_IN_PAGE:
    case ST_IN_SUBPAGE:
    case ST_DOCUMENT_RESUME:
        return SPLIT_ERR_DOCUMENT;
    default:
        return SPLIT_ERR_DEVICE;
    }
}

// Calls a job_end or document_end during unwinding; a failing one is tried once more, never
// endlessly.  Each non-zero answer replaces r.
int retry_end(int (*fn)(void *), void *user, int r)
{
    for (int tries = 0; tries < 2; tries++) {
        int a = fn(user);
        if (!a)
            break;
        r = a;
    }
    return r;
}

int unwind(splitter *s, int r)
{
    if (s->state == ST_IN_PAGE || s->state == ST_DOCUMENT_RESUME)
        r = retry_end(s->cb.document_end, s->user, r);
    if (s->state == ST_TOP || s->state == ST_AFTER_DEVICE || s->state == ST_IN_PAGE ||
        s->state == ST_DOCUMENT_RESUME)
        r = retry_end(s->cb.job_end, s->user, r);
    return r;
}

// Raises one splitter error through on_error; answers its non-zero answer, or 0 to read on.
int report(splitter *s, int code, int with_abort, const char *a1, const char *a2)
{
    const char *args[3] = {"", a1, a2};
    int argc = a2 ? 3 : a1 ? 2 : 1;
    if (with_abort && s->state != ST_TOP)
        s->cb.section_abort(s->user);
    return s->cb.on_error(s->user, code, argc, args);
}

// Reads one line through the section reader (the marker a body stopped at included).
// Answers its length, -1 at the end of input with nothing read, -2 when longer than 1023.
int read_line(splitter *s)
{
    section_reader *r = &s->reader;
    int len = 0, c, too_long = 0, any = 0;
    for (;;) {
        c = section_getc(r);
        if (c == -1 && r->state == SR_MARKER_PENDING) {
            r->state = SR_IN_LINE;
            c = '#';
        }
        if (c == -1)
            break;
        any = 1;
        if (c == '\n')
            break;
        if (c == '\r')
            continue;
        if (len >= 1023)
            too_long = 1;
        else
            s->line[len++] = (char)c;
    }
    s->line[len] = 0;
    s->at_eof = c == -1;
    if (too_long)
        return -2;
    return any ? len : -1;
}

int blank(const char *t)
{
    for (; *t; t++)
        if (*t != ' ' && *t != '\t' && *t != '\n')
            return 0;
    return 1;
}

int parse_marker(const char *line, marker *m)
{
    if (line[0] != '#' || (line[1] != '[' && line[1] != ']'))
        return 0;
    m->open = line[1] == '[';
    for (int i = 0; i < 6; i++) {
        size_t n = strlen(marker_names[i]);
        if (strncmp(line + 2, marker_names[i], n) == 0) {
            m->name = i;
            const char *a = line + 2 + n;
            while (*a == ' ' || *a == '\t' || *a == '\n')
                a++;
            m->arg = a;
            return 1;
        }
    }
    return 0;
}

const char *marker_text(const marker *m)
{
    static const char *const open_t[] = {"#[device_class", "#[device", "#[document", "#[page", "#[subpage", "#[unstructured"};
    static const char *const close_t[] = {"#]device_class", "#]device", "#]document", "#]page", "#]subpage", "#]unstructured"};
    return m->open ? open_t[m->name] : close_t[m->name];
}

// Runs a body handler and folds in a data callback's failure.
int body(splitter *s, int (*fn)(void *, const char *, section_reader *), const char *arg)
{
    s->reader.data_fail = 0;
    int r = fn(s->user, arg, &s->reader);
    return r ? r : s->reader.data_fail;
}

int between(splitter *s)
{
    s->reader.data_fail = 0;
    int r = s->cb.between_sections(s->user, &s->reader);
    return r ? r : s->reader.data_fail;
}

int push_state(splitter *s, int st)
{
    if (s->depth >= SPLIT_MAX_NESTING)
        return 0;
    if (s->depth == s->cap) {
        int cap = s->cap ? s->cap * 2 : 4;
        int *n = (int *)lib_realloc(s->stack, (u32)(cap * sizeof(int)));
        if (!n)
            return 0;
        s->stack = n;
        s->cap = cap;
    }
    s->stack[s->depth++] = st;
    return 1;
}

// Outcome of one step: keep going, stop with success, or fail with r.
enum { GO = 0, STOP = 1, FAIL = 2 };
struct step {
    int kind;
    int r;
    int abort_first;  // a table handler failed: section_abort before unwinding
};

step go() { return {GO, 0, 0}; }
step stop_ok() { return {STOP, 0, 0}; }
step fail_with(int r, int abort_first) { return {FAIL, r, abort_first}; }

// Calls handlers in order; the first failure ends the sequence.
#define CALL(expr)                     \
    do {                               \
        int r_ = (expr);               \
        if (r_)                        \
            return fail_with(r_, 1);   \
    } while (0)
#define CALL_NO_ABORT(expr)            \
    do {                               \
        int r_ = (expr);               \
        if (r_)                        \
            return fail_with(r_, 0);   \
    } while (0)

step finish_job(splitter *s, int (*end)(void *))
{
    CALL(end(s->user));
    s->state = ST_TOP;
    if (!s->flags)
        return stop_ok();
    CALL_NO_ABORT(between(s));
    return go();
}

step open_marker(splitter *s, const marker *m)
{
    int st = s->state;
    switch (m->name) {
    case M_DEVICE:
        if (st == ST_TOP) {
            CALL(s->cb.job_begin(s->user));
        } else if (st == ST_AFTER_DEVICE || st == ST_AFTER_DEVICE_CLASS) {
            CALL_NO_ABORT(s->cb.job_end(s->user));
            s->state = ST_TOP;
            CALL(s->cb.job_begin(s->user));
        } else {
            break;
        }
        s->state = ST_IN_DEVICE;
        CALL(body(s, s->cb.device_body, m->arg));
        return go();
    case M_DEVICE_CLASS:
        if (st == ST_TOP)
            CALL(s->cb.job_begin(s->user));
        else if (st != ST_AFTER_DEVICE)
            break;
        s->state = ST_IN_DEVICE_CLASS;
        CALL(body(s, s->cb.device_class_body, m->arg));
        return go();
    case M_DOCUMENT:
    case M_UNSTRUCTURED: {
        if (st == ST_TOP)
            CALL(s->cb.job_begin(s->user));
        else if (st != ST_AFTER_DEVICE && st != ST_AFTER_DEVICE_CLASS)
            break;
        int doc = m->name == M_DOCUMENT;
        s->state = doc ? ST_IN_DOCUMENT : ST_IN_UNSTRUCTURED;
        CALL(body(s, doc ? s->cb.document_body : s->cb.unstructured_body, m->arg));
        return go();
    }
    case M_PAGE:
        if (st != ST_IN_DOCUMENT)
            break;
        s->state = ST_IN_PAGE;
        CALL(body(s, s->cb.page_body, m->arg));
        return go();
    case M_SUBPAGE:
        if (st != ST_IN_PAGE && st != ST_IN_SUBPAGE)
            break;
        if (!push_state(s, st)) {
            int r = report(s, SPLIT_ERR_NESTING, 1, nullptr, nullptr);
            return fail_with(r ? r : -1, 0);
        }
        s->state = ST_IN_SUBPAGE;
        CALL(body(s, s->cb.subpage_body, m->arg));
        return go();
    }
    return {GO, -1, 0};  // misplaced
}

step close_marker(splitter *s, const marker *m)
{
    int st = s->state;
    switch (m->name) {
    case M_DEVICE:
    case M_DEVICE_CLASS: {
        int dev = m->name == M_DEVICE;
        if (st != (dev ? ST_IN_DEVICE : ST_IN_DEVICE_CLASS))
            break;
        CALL(dev ? s->cb.device_end(s->user) : s->cb.device_class_end(s->user));
        s->state = dev ? ST_AFTER_DEVICE : ST_AFTER_DEVICE_CLASS;
        CALL_NO_ABORT(between(s));
        return go();
    }
    case M_DOCUMENT:
        if (st != ST_IN_DOCUMENT)
            break;
        CALL(s->cb.document_end(s->user));
        s->state = ST_TOP;  // the job ends here whatever job_end answers
        CALL_NO_ABORT(s->cb.job_end(s->user));
        if (!s->flags)
            return stop_ok();
        CALL_NO_ABORT(between(s));
        return go();
    case M_UNSTRUCTURED:
        if (st != ST_IN_UNSTRUCTURED)
            break;
        return finish_job(s, s->cb.unstructured_end);
    case M_PAGE:
        if (st != ST_IN_PAGE)
            break;
        CALL(s->cb.page_end(s->user));
        s->state = ST_DOCUMENT_RESUME;
        CALL(body(s, s->cb.document_body, nullptr));
        s->state = ST_IN_DOCUMENT;
        return go();
    case M_SUBPAGE:
        if (st != ST_IN_SUBPAGE)
            break;
        CALL(s->cb.subpage_end(s->user));
        s->state = s->stack[--s->depth];
        CALL(body(s, s->cb.page_body, nullptr));
        return go();
    }
    return {GO, -1, 0};  // misplaced
}

step end_of_input(splitter *s)
{
    if (s->state == ST_TOP)
        return stop_ok();
    if (s->state == ST_AFTER_DEVICE || s->state == ST_AFTER_DEVICE_CLASS) {
        int r = s->cb.job_end(s->user);
        s->state = ST_TOP;
        return r ? fail_with(r, 0) : stop_ok();
    }
    int r = report(s, SPLIT_ERR_EOF, 1, nullptr, nullptr);
    return fail_with(r ? r : -1, 0);  // nothing more can be read, whatever on_error answers
}

step one_line(splitter *s)
{
    int len = read_line(s);
    if (len == -2) {
        int r = report(s, SPLIT_ERR_LINE_LONG, 1, nullptr, nullptr);
        return r ? fail_with(r, 0) : go();
    }
    if (len == -1 || (blank(s->line) && s->at_eof))
        return end_of_input(s);
    if (blank(s->line))
        return go();
    marker m;
    if (!parse_marker(s->line, &m)) {
        int r = report(s, SPLIT_ERR_UNKNOWN, 0, s->line, nullptr);
        return r ? fail_with(r, 0) : go();
    }
    step st = m.open ? open_marker(s, &m) : close_marker(s, &m);
    if (st.kind == GO && st.r == -1) {
        int r = report(s, error_code_for(s->state), 1, state_text[s->state], marker_text(&m));
        return r ? fail_with(r, 0) : go();
    }
    return st;
}

}  // namespace

// ---- reader calls

int section_getc(section_reader *r)
{
    qel_window &w = r->window;
    if (r->npush) {
        // A pushed-back line feed puts the reader at a line start again, and any other byte
        // puts it back inside a line, as when the byte was first read.  (The window is empty
        // while bytes are pushed back.)
        int c = r->pushback[--r->npush];
        if (c == '\n' && r->state == SR_IN_LINE)
            r->state = SR_LINE_START;
        else if (c != '\n' && r->state == SR_LINE_START)
            r->state = SR_IN_LINE;
        return c;
    }
    if (w.cur != w.end)
        return *w.cur++;
    if (r->data_fail)
        return -1;
    for (;;) {
        switch (r->state) {
        case SR_LINE_START:
            return at_line_start(r);
        case SR_MARKER_PENDING:
            return -1;  // until split_stream takes the marker line
        case SR_DATA_ANNOUNCED: {
            int c = src_getc(r);
            if (c == '*') {
                r->state = SR_DATA_RAW;
                int a = r->cb->data_begin(r->user, r->data_left);
                if (a)
                    r->data_fail = a;
            }
            return c;
        }
        case SR_DATA_RAW: {
            if (r->data_left <= 0) {
                raw_done(r);
                continue;
            }
            int c = src_getc(r);
            if (c == -1)
                return -1;  // cut inside the block
            r->data_left--;
            return c;
        }
        default:
            return fill_line(r) ? *w.cur++ : -1;
        }
    }
}

// A byte given back goes in front of the window while there is room there (the window is read
// first, and keeps the state of what follows it), else on the pushback, which only an empty
// window may have: readers of the window do not look at it.  Beyond both rooms a byte is lost,
// as beyond the pushback alone.
void section_ungetc(section_reader *r, int c)
{
    qel_window &w = r->window;
    if (c == -1)
        return;
    if (!r->npush && w.cur > w.start)
        *--w.cur = (u8)c;
    else if (w.cur == w.end)
        push(r, c);
}

qel_window *section_window(section_reader *r) { return &r->window; }

// Fills an empty window: with the bytes pushed back when there are any (they come first), else
// with the next byte, and the rest of its line when it starts one.
int section_refill(section_reader *r)
{
    qel_window &w = r->window;
    if (w.cur != w.end)
        return 1;
    u8 *b = window_fill(r);
    w = {r->window_buf, b, b};
    if (r->npush) {
        long n = 0;
        while (r->npush)
            b[n++] = (u8)section_getc(r);
        w.end = b + n;
        return 1;
    }
    int c = section_getc(r);
    if (c == -1)
        return 0;
    if (w.cur > b)
        w.cur--;  // taken from a line just read ahead
    else
        b[0] = (u8)c, w.end = b + 1;
    return 1;
}

long section_read(section_reader *r, void *buf, long count)
{
    if (count <= 0)
        return 0;
    qel_window &w = r->window;
    if (r->state == SR_DATA_RAW && r->npush == 0 && w.cur == w.end && r->data_left > 0 && !r->data_fail) {
        long want = count < r->data_left ? count : r->data_left;
        long got = r->src.read(r->src.read_arg, buf, want);
        if (got <= 0)
            return 0;
        r->data_left -= got;
        if (r->data_left == 0)
            raw_done(r);
        return got;
    }
    long got = 0;
    int c;
    while (got < count) {
        if (!r->npush && w.cur != w.end) {
            long n = w.end - w.cur < count - got ? w.end - w.cur : count - got;
            memcpy((u8 *)buf + got, w.cur, (size_t)n);
            w.cur += n;
            got += n;
        } else if ((c = section_getc(r)) != -1) {
            ((u8 *)buf)[got++] = (u8)c;
        } else {
            break;
        }
    }
    return got;
}

// ---- stream sources

namespace {

int stream_src_getc(void *arg) { return stream_getc_inline((stream *)arg); }
long stream_src_span(void *arg, const u8 **at) { return (long)stream_span((stream *)arg, at); }
void stream_src_skip(void *arg, long n) { stream_skip((stream *)arg, (u32)n); }
void stream_src_ungetc(int c, void *arg) { stream_ungetc(c, (stream *)arg); }
long stream_src_read(void *arg, void *buf, long count)
{
    if (count <= 0)
        return 0;
    u32 n = count > (long)UINT32_MAX ? UINT32_MAX : (u32)count;
    return (long)stream_read(buf, 1, n, (stream *)arg);
}

}  // namespace

void split_source_stream(split_source *src, stream *s)
{
    *src = {stream_src_getc, s, stream_src_ungetc, s, stream_src_read, s, 0, stream_src_span, stream_src_skip, s};
}

int split_stream(const split_source *source, const split_callbacks *callbacks, void *user, int flags)
{
    splitter *s = (splitter *)lib_calloc(1, sizeof(splitter));
    if (!s) {
        const char *args[1] = {""};
        return (callbacks && callbacks->on_error ? callbacks->on_error : def_on_error)(user, SPLIT_ERR_NESTING, 1, args);
    }
    if (callbacks)
        s->cb = *callbacks;
    split_callbacks &cb = s->cb;
    if (!cb.on_error) cb.on_error = def_on_error;
    if (!cb.job_begin) cb.job_begin = def_ok;
    if (!cb.job_end) cb.job_end = def_ok;
    if (!cb.section_abort) cb.section_abort = def_ok;
    if (!cb.between_sections) cb.between_sections = def_between;
    if (!cb.device_body) cb.device_body = def_body;
    if (!cb.device_end) cb.device_end = def_ok;
    if (!cb.device_class_body) cb.device_class_body = def_body;
    if (!cb.device_class_end) cb.device_class_end = def_ok;
    if (!cb.document_body) cb.document_body = def_body;
    if (!cb.document_end) cb.document_end = def_ok;
    if (!cb.page_body) cb.page_body = def_body;
    if (!cb.page_end) cb.page_end = def_ok;
    if (!cb.subpage_body) cb.subpage_body = def_body;
    if (!cb.subpage_end) cb.subpage_end = def_ok;
    if (!cb.unstructured_body) cb.unstructured_body = def_body;
    if (!cb.unstructured_end) cb.unstructured_end = def_ok;
    if (!cb.data_begin) cb.data_begin = def_data_begin;
    if (!cb.data_end) cb.data_end = def_ok;

    section_reader *r = &s->reader;
    r->src = *source;
    if (!r->src.read) {
        r->src.read = bytewise_read;
        r->src.read_arg = &r->src;
    }
    r->face = {reader_getc, r, reader_ungetc, r, reader_read, r, source->flags};
    r->state = SR_LINE_START;
    r->window = {r->window_buf, window_fill(r), window_fill(r)};
    r->cb = &s->cb;
    r->user = user;
    s->user = user;
    s->flags = flags;
    s->state = ST_TOP;

    step st = go();
    int b = between(s);
    if (b)
        st = fail_with(b, 0);
    while (st.kind == GO)
        st = one_line(s);
    int result = 0;
    if (st.kind == FAIL) {
        if (st.abort_first)
            s->cb.section_abort(s->user);
        result = unwind(s, st.r);
    }
    lib_free(s->stack);
    lib_free(s);
    return result;
}
