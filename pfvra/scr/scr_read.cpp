// The screen file reader: a text header of lines describing screens and their separations, then
// a form feed and the raw threshold bytes (which are read only when a set is built).
//
// Grammar, one line each (after the first, lines beginning with "#" are comments):
//   header    = "##ss" [ "globaltransform " transform ] "screens " count screen{count}
//               "endheader..." FF
//   screen    = "screen rel " index " " count
//             | "screen def " real " " count [ "screentransform " transform ] sep{count}
//   sep       = "sep rel " index " " transform
//             | "sep def " count " " count " " index " " ("x"|"y") real [ " c" ]
//   transform = ( digits | "r" | "m" )+
#include "pfvra/general/err.h"
#include "pfvra/general/gen_str.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/scr/scr.h"

#include <cmath>
#include <cstring>

#define LINE_MAX_STORED 1023
#define HEADER_LIMIT 65536        // a header longer than this is refused
#define CELL_SIDE_LIMIT 4096
#define PERIOD_LIMIT 65536.0

static const scr_transform identity = {1, 0, 0, 1, 0, 0};

// The reader's state: the buffer, the byte and line counters, the current line.
struct reader {
    const u8 *data;
    u32 len, pos;
    i32 bytes, lines;
    char line[LINE_MAX_STORED + 1];
    const char *at;  // parse position in line
};

// Reads one line (to its line feed, which is counted but not stored); 0 at the end of the data.
static int read_line(reader &r)
{
    if (r.pos >= r.len)
        return 0;
    u32 n = 0;
    while (r.pos < r.len) {
        u8 ch = r.data[r.pos++];
        r.bytes++;
        if (ch == '\n') {
            r.line[n] = 0;
            r.lines++;
            return 1;
        }
        if (n < LINE_MAX_STORED)
            r.line[n++] = (char)(ch ? ch : 1);  // a NUL byte never ends the stored text early
    }
    r.lines++;
    return 0;  // no line feed before the end: the header is cut short
}

// Next line that is not a comment.
static int next_line(reader &r)
{
    do
        if (!read_line(r))
            return 0;
    while (r.line[0] == '#');
    r.at = r.line;
    return 1;
}

static bool match(reader &r, const char *lit)
{
    size_t n = strlen(lit);
    if (strncmp(r.at, lit, n))
        return false;
    r.at += n;
    return true;
}

// Whole number: leading blanks and a sign accepted, negative values and overflow refused.
static bool parse_index(reader &r, i32 *out)
{
    while (*r.at == ' ' || *r.at == '\t')
        r.at++;
    bool neg = false;
    if (*r.at == '+' || *r.at == '-')
        neg = *r.at++ == '-';
    if (*r.at < '0' || *r.at > '9')
        return false;
    i64 v = 0;
    while (*r.at >= '0' && *r.at <= '9') {
        v = v * 10 + (*r.at++ - '0');
        if (v > 0x7fffffff)
            return false;
    }
    if (neg && v != 0)
        return false;
    *out = (i32)v;
    return true;
}

static bool parse_count(reader &r, i32 *out) { return parse_index(r, out) && *out > 0; }

// A real by the library's decimal converter (the number syntax of every text the library reads);
// blanks it took after the number are given back for the field that follows.
static bool parse_real(reader &r, f64 *out)
{
    char *end;
    *out = gen_strtod(r.at, &end);
    if (end == r.at || !std::isfinite(*out))
        return false;
    while (end > r.at && end[-1] == ' ')
        end--;
    r.at = end;
    return true;
}

// A run of steps: n (translate by n along x), "r" (quarter turn), "m" (mirror); left to right.
static bool parse_transform(reader &r, scr_transform *t)
{
    static const scr_transform turn = {0, -1, 1, 0, 0, 0}, mirror = {-1, 0, 0, 1, 0, 0};
    *t = identity;
    int steps = 0;
    for (;; steps++) {
        scr_transform step;
        if (*r.at == 'r')
            step = turn, r.at++;
        else if (*r.at == 'm')
            step = mirror, r.at++;
        else if (*r.at >= '0' && *r.at <= '9') {
            i32 n = 0;
            while (*r.at >= '0' && *r.at <= '9') {
                n = n * 10 + (*r.at++ - '0');
                if (n > CELL_SIDE_LIMIT * CELL_SIDE_LIMIT)
                    return false;
            }
            step = {1, 0, 0, 1, n, 0};
        } else
            break;
        scr_transform_then(t, t, &step);
        // Translations matter only modulo the cell; keeping them small keeps the sums in range.
        t->tx %= CELL_SIDE_LIMIT * CELL_SIDE_LIMIT, t->ty %= CELL_SIDE_LIMIT * CELL_SIDE_LIMIT;
    }
    return steps > 0;
}

static bool at_end(reader &r) { return *r.at == 0; }

// "sep def " w " " h " " offset " " axis shift [" c"]
static bool parse_sep_def(reader &r, scr_sep *s)
{
    if (!parse_count(r, &s->w) || !match(r, " ") || !parse_count(r, &s->h) || !match(r, " ") ||
        !parse_index(r, &s->offset) || !match(r, " "))
        return false;
    if (s->w > CELL_SIDE_LIMIT || s->h > CELL_SIDE_LIMIT || (i64)s->offset + (i64)s->w * s->h > 0x7fffffff)
        return false;
    if (*r.at != 'x' && *r.at != 'y')
        return false;
    s->axis = *r.at++ == 'x';
    f64 shift, dim = s->axis ? s->w : s->h;
    if (!parse_real(r, &shift))
        return false;
    s->shift = shift >= 0 ? std::fmod(shift, dim) : dim - std::fmod(-shift, dim);
    if (!(s->shift >= 0))
        return false;
    if (match(r, " c"))
        s->c_flag = 1;
    return at_end(r);
}

static bool parse_seps(reader &r, scr_screen *sc)
{
    for (i32 i = 0; i < sc->sep_count; i++) {
        scr_sep *s = &sc->seps[i];
        *s = {};
        s->transform = identity;
        if (!next_line(r))
            return false;
        if (match(r, "sep rel ")) {
            i32 k;
            if (!parse_index(r, &k) || k >= sc->sep_count || !match(r, " ") || !parse_transform(r, &s->transform) ||
                !at_end(r))
                return false;
            s->rel = &sc->seps[k];
        } else if (!match(r, "sep def ") || !parse_sep_def(r, s))
            return false;
    }
    return true;
}

// One screen entry; *oom is set when the separation array cannot be allocated.
static bool parse_screen(reader &r, scr_file *f, scr_screen *sc, bool *oom)
{
    if (!next_line(r))
        return false;
    if (match(r, "screen rel ")) {
        i32 k;
        if (!parse_index(r, &k) || k >= f->screen_count || !match(r, " ") || !parse_count(r, &sc->rel_factor) ||
            !at_end(r))
            return false;
        sc->rel = &f->screens[k];
        return true;
    }
    if (!match(r, "screen def ") || !parse_real(r, &sc->period) || !(sc->period >= 1) || !match(r, " ") ||
        !parse_count(r, &sc->sep_count) || !at_end(r) || sc->sep_count > 256)
        return false;
    sc->seps = (scr_sep *)lib_calloc((u32)sc->sep_count, sizeof(scr_sep));
    if (!sc->seps)
        return *oom = true, false;
    // An optional screen transform line comes before the separations.
    reader save = r;
    if (!next_line(r))
        return false;
    if (match(r, "screentransform ")) {
        if (!parse_transform(r, &sc->transform) || !at_end(r))
            return false;
    } else
        r = save;
    return parse_seps(r, sc);
}

static void free_screens(scr_file *f)
{
    if (f->screens)
        for (i32 i = 0; i < f->screen_count; i++)
            lib_free(f->screens[i].seps);
    lib_free(f->screens);
    f->screens = nullptr;
}

void scr_file_release(scr_file *f)
{
    if (!f || --f->refcount > 0)
        return;
    free_screens(f);
    lib_free(f->name);
    lib_free(f);
}

// Period of a screen: a derived screen multiplies the period at the end of its chain by every
// factor on the way.  A chain that returns to itself has no period (NaN).
static f64 period_within(const scr_screen *s, i32 limit)
{
    f64 p = 1;
    for (i32 hops = 0; s->rel; s = s->rel, hops++) {
        if (hops > limit)
            return NAN;
        p *= s->rel_factor;
    }
    return p * s->period;
}

f64 scr_screen_period(const scr_screen *s) { return period_within(s, 1 << 20); }

// The rules of a valid file: first period 1, last at least 20, defined screens with at least 4
// separations, separation links that end, periods that grow by at most 25 % or 1 at each step.
static bool check_file(scr_file *f)
{
    f64 prev = 0;
    for (i32 i = 0; i < f->screen_count; i++) {
        scr_screen *s = &f->screens[i];
        f64 p = period_within(s, f->screen_count);
        f->screens[i].full_period = p;
        if (!(p <= PERIOD_LIMIT))
            return false;
        if (!s->rel) {
            if (s->sep_count < 4)
                return false;
            for (i32 k = 0; k < s->sep_count; k++) {
                const scr_sep *e = &s->seps[k];
                for (i32 hops = 0; e->rel; e = e->rel)
                    if (++hops > s->sep_count)
                        return false;
            }
        }
        if (i == 0 && std::fabs(p - 1) > 0.00001)
            return false;
        if (i > 0 && (p < prev || ((p - 0.00001) / (prev + 0.00001) > 1.25 && p - prev - 0.00001 > 1)))
            return false;
        prev = p;
    }
    return prev + 0.00001 >= 20;
}

// Parses the header lines; returns 1, or 0 with *oom set when memory ran out.
static int parse_lines(reader &r, scr_file *f, bool *oom)
{
    if (!read_line(r) || strcmp(r.line, "##ss") != 0 || !next_line(r))
        return 0;
    if (match(r, "globaltransform ")) {
        if (!parse_transform(r, &f->global) || !at_end(r) || !next_line(r))
            return 0;
    }
    i32 n;
    if (!match(r, "screens ") || !parse_count(r, &n) || !at_end(r) || n > HEADER_LIMIT / 16)
        return 0;
    f->screens = (scr_screen *)lib_calloc((u32)n, sizeof(scr_screen));
    if (!f->screens)
        return *oom = true, 0;
    f->screen_count = n;
    for (i32 i = 0; i < n; i++)
        f->screens[i].transform = f->global;
    for (i32 i = 0; i < n; i++)
        if (!parse_screen(r, f, &f->screens[i], oom))
            return 0;
    if (!next_line(r) || strncmp(r.line, "endheader", 9) != 0)
        return 0;
    if (r.pos >= r.len || r.data[r.pos] != 12)
        return 0;
    f->data_offset = r.bytes + 1;
    return 1;
}

scr_file *scr_parse_header(const u8 *data, u32 len, const char *name)
{
    auto *f = (scr_file *)lib_calloc(1, sizeof(scr_file));
    char *copy = lib_strdup(name ? name : "");
    if (!f || !copy)
        return lib_free(f), lib_free(copy), err_no_memory(), nullptr;
    f->refcount = 1;
    f->name = copy;
    f->global = identity;
    static reader r;  // module state: one header is read at a time
    r = {};
    r.data = data, r.len = len;
    bool oom = false;
    int ok = parse_lines(r, f, &oom);
    if (!ok || !check_file(f)) {
        if (oom)
            err_no_memory();
        else if (!ok)
            err_issue_sd(SCR_ERR_SYNTAX, f->name, r.lines);
        else
            err_issue_s(SCR_ERR_CHECK, f->name);
        scr_file_release(f);
        return nullptr;
    }
    return f;
}

// Reads at most HEADER_LIMIT bytes of the file and parses them: a longer header is refused as
// cut short, so a file that never ends (a device, a pipe) cannot hold the reader.  A failed
// open is reported as the screen file's own error unless an earlier error is pending.
scr_file *scr_read_file_from(layer *chain, const char *name)
{
    int pending = err_pending();
    stream *s = stream_open(chain, name, "rb");
    if (!s) {
        if (!pending && err_replaceable())
            err_issue_s(SCR_ERR_OPEN, name);
        return nullptr;
    }
    u8 *buf = (u8 *)lib_alloc(HEADER_LIMIT);
    if (!buf)
        return stream_close(s), err_no_memory(), nullptr;
    u32 got = stream_read(buf, 1, HEADER_LIMIT, s);
    int read_failed = stream_check_error(s);
    int close_failed = stream_close(s) != 0;
    scr_file *f = nullptr;
    if (read_failed || close_failed)
        err_issue_sd(SCR_ERR_SYNTAX, name, 0);
    else
        f = scr_parse_header(buf, got, name);
    lib_free(buf);
    return f;
}

scr_file *scr_read_file(const char *name) { return scr_read_file_from(rip.general_chain, name); }
