// The keyword table and the line and word reader of native typeface files.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pfvra/fh/gfnt.h"
#include "pfvra/general/err.h"
#include "pfvra/general/gen_str.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"

static const char *const vocabulary[GK_COUNT] = {
    "\n", "[", "]", "font-info", "language", "language-no", "copyright", "descriptive-name", "equivalences",
    "PostScript-name", "TrueType-name", "Panose1", "Panose2", "family", "subfamily", "unique-name", "version",
    "fixed-pitch", "default-gcs", "ascender", "descender", "left-extent", "right-extent", "nglyphs",
    "glyph-table", "glyph", "gob", "horiz", "vert", "code", "kern", "set", "gc", "is", "gcnum", "c", "o", "ds",
    "oe", "nzw", "wc", "s", "sw", "ml", "join", "miter", "bevel", "round", "cap", "butt", "proj", "dash",
    "choice-num", "aa", "path", "image", "composite", "choice", "char", "transform", "over", "in", "out", "atop",
    "xor", "plusc", "plusw", "edges", "m", "l", "image-data", "pixels", "scanlines", "width", "height", "alpha",
    "none", "non-premult", "sample-bits", "cs", "XYZ", "Lab", "RGB", "RGB_linear", "CMY", "mono", "data",
    "binary", "hex",
};

#define BUCKETS 127
#define EMPTY 1000

struct keyword_bucket {
    i32 token, length;
    const char *text;
};
static keyword_bucket *table;   // one pool block while the library runs
static i32 one_char[256];       // the class of each one-character word, while the table is made

u32 gfnt_keyword_hash(const char *word, i32 length)
{
    u32 h = 0;
    i32 i = 0;
    for (; i < length % 4; i++)
        h = h * 31u + (u32)(i32)(signed char)word[i];
    for (; i < length; i += 4) {
        u32 c0 = (u32)(i32)(signed char)word[i], c1 = (u32)(i32)(signed char)word[i + 1];
        u32 c2 = (u32)(i32)(signed char)word[i + 2], c3 = (u32)(i32)(signed char)word[i + 3];
        h = (((h * 17u + c0) * 19u + c1) * 23u + c2) * 31u + c3;
    }
    return (h * 113u) % BUCKETS;
}

int fh_gfnt_keywords_init(void)
{
    if (table)
        return 1;
    table = (keyword_bucket *)lib_alloc_or_fail(BUCKETS * sizeof(keyword_bucket));
    if (!table)
        return 0;
    for (i32 i = 0; i < BUCKETS; i++)
        table[i] = {EMPTY, 0, nullptr};
    for (i32 t = 0; t < GK_COUNT; t++) {
        i32 length = (i32)strlen(vocabulary[t]);
        u32 b = gfnt_keyword_hash(vocabulary[t], length);
        while (table[b].token != EMPTY)
            b = (b + 1) % BUCKETS;
        table[b] = {t, length, vocabulary[t]};
    }
    for (i32 c = 0; c < 256; c++) {
        char w = (char)c;
        one_char[c] = gfnt_keyword(&w, 1);
    }
    return 1;
}

void fh_gfnt_keywords_free(void)
{
    lib_free(table);
    table = nullptr;
}

// Without the table (a caller outside the library's start-up) the vocabulary is searched.
i32 gfnt_keyword(const char *word, i32 length)
{
    if (!table) {
        for (i32 t = 0; t < GK_COUNT; t++)
            if ((i32)strlen(vocabulary[t]) == length && memcmp(vocabulary[t], word, (size_t)length) == 0)
                return t;
        return GFNT_OTHER;
    }
    for (u32 b = gfnt_keyword_hash(word, length), n = 0; n < BUCKETS && table[b].token != EMPTY;
         b = (b + 1) % BUCKETS, n++)
        if (table[b].length == length && memcmp(table[b].text, word, (size_t)length) == 0)
            return table[b].token;
    return GFNT_OTHER;
}

const char *gfnt_keyword_text(i32 token) { return token >= 0 && token < GK_COUNT ? vocabulary[token] : nullptr; }

// ---- lines ----

void gfnt_reader_init(gfnt_reader *r, stream *file, const char *name)
{
    // The word and join buffers (most of the record) are left as they are: each is written
    // before it is read.
    memset(r, 0, offsetof(gfnt_reader, word));
    r->file = file;
    r->name = name;
    r->pos = -1;
    r->word[0] = 0;
    r->word_length = 0;
    r->quoted = 0;
    r->line = r->join;
    r->room = r->join + sizeof r->join;
    r->join[0] = 0;
}

void gfnt_reader_memory(gfnt_reader *r, const char *bytes, i32 size)
{
    r->bytes = bytes;
    r->size = size;
    r->started = 0;
    r->eof = 0;
    r->failed = 0;
    r->pos = -1;
    r->short_of_file = 0;
}

void gfnt_reader_memory_part(gfnt_reader *r, char *store, i32 capacity, i32 whole)
{
    gfnt_reader_memory(r, store, 0);
    memset(store, 0, 16);
    r->short_of_file = 1;
    r->whole = whole;
    r->capacity = capacity < whole ? capacity : whole;
    r->store = store;
}

int gfnt_reader_hold(gfnt_reader *r, i64 upto)
{
    if (!r->short_of_file || upto <= r->size)
        return 1;
    if (upto > r->capacity && r->capacity < r->whole) {
        // A block for the whole file, the held bytes moved there.
        char *block = (char *)lib_alloc_or_fail((u32)r->whole + 16);
        if (!block)
            return 0;
        memcpy(block, r->store, (size_t)r->size + 16);
        // The current line, when it stands in the held bytes, moves with them.
        uintptr_t old = (uintptr_t)r->store, line = (uintptr_t)r->line;
        if (line >= old && line <= old + (uintptr_t)r->size) {
            r->line = block + (line - old);
            r->room = block + ((uintptr_t)r->room - old);
        }
        lib_free(r->store);
        r->store = block, r->bytes = block, r->capacity = r->whole;
    }
    // Read on from the held bytes' end; what follows the last line break read is read again
    // next time (the zeros after the held bytes stand there).
    for (i32 from = r->size;;) {
        i32 to = upto < r->capacity ? (i32)upto : r->capacity;
        if (stream_seek(r->file, from, SEEK_SET) != 0 ||
            stream_read(r->store + from, 1, (u32)(to - from), r->file) != (u32)(to - from))
            return 0;
        i32 held = to;
        if (to == r->whole) {
            r->short_of_file = 0;
        } else {
            while (held > r->size && r->store[held - 1] != '\n')
                held--;
            if (held == r->size) {
                // No line ends in what was read: read on (into a block for the whole file when
                // this one is full).
                if (to == r->capacity)
                    return gfnt_reader_hold(r, r->whole);
                from = to;
                upto = (i64)to + (to - r->size) + 4096;
                continue;
            }
        }
        memset(r->store + held, 0, 16);
        r->size = held;
        return 1;
    }
}

// The reader set to read its next line from offset, with no line read yet and no failure.
static int restart_at(gfnt_reader *r, i32 offset)
{
    r->next_offset = offset;
    r->started = 0;
    r->eof = 0;
    r->failed = 0;
    r->pos = -1;
    return 1;
}

int gfnt_seek(gfnt_reader *r, i32 offset)
{
    if (r->started && offset == r->line_offset && !r->failed) {
        r->pos = 0;
        r->eof = 0;
        return 1;
    }
    if (offset < 0)
        return 0;
    if (r->bytes) {
        // Past the end, as in a stream: the next read finds the end of the file.  An over-long
        // line elsewhere does not stop reading here.
        return restart_at(r, offset);
    }
    // Programs, outlines and graphics states mostly lie near each other: a place inside the
    // stream's read buffer is reached by moving its cursor (only this reader reads the stream,
    // so next_offset is the file offset of the cursor).
    stream *f = r->file;
    i64 d = (i64)offset - r->next_offset;
    if (!r->failed && f->read_buf && !f->write_buf && d >= -(i64)(f->cur - (f->read_buf + 1)) && d < f->end - f->cur)
        f->cur += d;
    else if (stream_seek(f, offset, SEEK_SET) != 0)
        return 0;
    return restart_at(r, offset);
}

// More of the file held (see gfnt_reader_hold), or the reader failed with the reason recorded.
static int hold_more(gfnt_reader *r, i64 upto)
{
    if (gfnt_reader_hold(r, upto))
        return 1;
    if (!err_pending())
        err_issue_sd(ERR_GFNT_SEEK, r->name, r->size);
    r->failed = 1;
    return 0;
}

// The next line from the bytes in memory: in place, or joined into r->join when it ends in a
// backslash; 0 at the end or after an over-long line.
static int memory_line(gfnt_reader *r)
{
    i32 start = r->next_offset, at = start, n = 0;
    // Where the held bytes end before the file does, more is read and the line read again.
    while (r->short_of_file && start >= r->size)
        if (!hold_more(r, (i64)start + r->size + 4096))
            return 0;
    if (start >= r->size) {
        r->eof = 1;
        return 0;
    }
    for (bool joined = false;;) {
        const char *p = r->bytes + at, *nl = (const char *)memchr(p, '\n', (size_t)(r->size - at));
        i32 k = (i32)((nl ? nl : r->bytes + r->size) - p);
        if (!nl && r->short_of_file) {
            // The line (or a line joined to it) goes on past the held bytes.
            if (!hold_more(r, (i64)r->size + r->size + 4096))
                return 0;
            at = start, n = 0, joined = false;
            continue;
        }
        if (k > GFNT_LINE_MAX - n) {
            r->failed = 1;
            return err_issue_sd(ERR_GFNT_LONG_LINE, r->name, start), 0;
        }
        if (!joined && !(nl && k > 0 && p[k - 1] == '\\')) {
            r->line = p, r->room = r->bytes + r->size + 1, r->length = k;
            r->next_offset = at + k + (nl ? 1 : 0);
            return 1;
        }
        memcpy(r->join + n, p, (size_t)k);
        n += k, at += k + (nl ? 1 : 0);
        joined = true;
        if (nl && n > 0 && r->join[n - 1] == '\\') {
            n--;
            continue;
        }
        r->join[n] = 0;
        r->line = r->join, r->room = r->join + sizeof r->join, r->length = n;
        r->next_offset = at;
        return 1;
    }
}

// Reads the next line that is not a comment; 0 at the end of the file or after an error.
static int read_line(gfnt_reader *r)
{
    for (;;) {
        if (r->eof || r->failed)
            return 0;
        if (r->bytes) {
            i32 start = r->next_offset;
            if (!memory_line(r))
                return 0;
            r->line_offset = start;
            r->started = 1;
            r->pos = 0;
            i32 i = 0;
            while (i < r->length && (r->line[i] == ' ' || r->line[i] == '\t'))
                i++;
            if (i < r->length && r->line[i] == '#')
                continue;
            return 1;
        }
        r->line = r->join, r->room = r->join + sizeof r->join;
        char *line = r->join;
        i32 start = r->next_offset, n = 0, consumed = 0;
        stream *f = r->file;
        bool any = false;
        // The line is taken from the stream's buffer a run at a time up to its newline; only at
        // the buffer's end does a byte come through stream_getc, which refills it.
        for (;;) {
            if (f->read_buf && f->cur != f->end) {
                u8 *p = f->cur, *nl = (u8 *)memchr(p, '\n', (size_t)(f->end - p)), *stop = nl ? nl : f->end;
                i32 k = (i32)(stop - p);
                if (k > GFNT_LINE_MAX - n) {
                    r->failed = 1;
                    return err_issue_sd(ERR_GFNT_LONG_LINE, r->name, start), 0;
                }
                memcpy(line + n, p, (size_t)k);
                n += k, consumed += k, any = true;
                f->cur = stop;
                if (!nl)
                    continue;
                f->cur++, consumed++;
                if (n > 0 && line[n - 1] == '\\') {
                    n--;
                    continue;
                }
                break;
            }
            int c = stream_getc(f);
            if (c == EOF) {
                if (any)
                    break;
                // A stream that failed (its reason recorded), or whose buffer could not be made,
                // is no end of file.
                if (!f->read_buf && !err_pending())
                    err_no_memory();
                if (stream_check_error(f) || err_code() == ERR_NO_MEMORY)
                    r->failed = 1;
                r->eof = 1;
                return 0;
            }
            any = true, consumed++;
            if (c == '\n') {
                if (n > 0 && line[n - 1] == '\\') {
                    n--;
                    continue;
                }
                break;
            }
            if (n == GFNT_LINE_MAX) {
                r->failed = 1;
                return err_issue_sd(ERR_GFNT_LONG_LINE, r->name, start), 0;
            }
            line[n++] = (char)c;
        }
        r->next_offset = start + consumed;
        line[n] = 0;
        r->length = n;
        r->line_offset = start;
        r->started = 1;
        r->pos = 0;
        i32 i = 0;
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i < n && line[i] == '#')
            continue;
        return 1;
    }
}

static i32 set_word(gfnt_reader *r, const char *p, i32 n)
{
    // Words are mostly a few characters: those are moved as one block of 16 bytes (the line's
    // room holds that much past any short word).
    static_assert(GFNT_LINE_MAX + 1 >= 16, "room for a block");
    if (n < 16 && p + 16 <= r->room)
        memcpy(r->word, p, 16);
    else
        memcpy(r->word, p, (size_t)n);
    r->word[n] = 0;
    r->word_length = n;
    if (n > 0 && ((p[0] >= '0' && p[0] <= '9') || p[0] == '+' || p[0] == '-' || p[0] == '.'))
        return GFNT_NUMBER;
    return gfnt_keyword(p, n);
}

i32 gfnt_next(gfnt_reader *r)
{
    r->word[0] = 0;
    r->word_length = 0;
    r->quoted = 0;
    if (r->pos < 0 && !read_line(r))
        return GFNT_EOF;
    const char *s = r->line;
    i32 i = r->pos;
    while (i < r->length && (s[i] == ' ' || s[i] == '\t'))
        i++;
    if (i >= r->length) {
        r->pos = -1;
        return GK_NEWLINE;
    }
    if (s[i] == '"') {
        i32 start = ++i;
        while (i < r->length && s[i] != '\t' && !(s[i] == '"' && (i + 1 >= r->length || s[i + 1] == ' ' || s[i + 1] == '\t')))
            i++;
        i32 end = i;
        if (i < r->length && s[i] == '"')
            i++;
        r->pos = i;
        set_word(r, s + start, end - start);
        r->quoted = 1;
        return GFNT_OTHER;   // a quoted word is never a keyword or number
    }
    i32 start = i;
    while (i < r->length && s[i] != ' ' && s[i] != '\t')
        i++;
    r->pos = i;
    return set_word(r, s + start, i - start);
}

i32 gfnt_next_skip_lines(gfnt_reader *r)
{
    i32 t;
    while ((t = gfnt_next(r)) == GK_NEWLINE) {
    }
    return t;
}

// Each character's digit value, 99 for those that are no digit.
struct digit_table {
    u8 v[256];
    constexpr digit_table() : v()
    {
        for (int c = 0; c < 256; c++)
            v[c] = c >= '0' && c <= '9' ? (u8)(c - '0') : c >= 'a' && c <= 'f' ? (u8)(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? (u8)(c - 'A' + 10) : 99;
    }
};
static constexpr digit_table digits;

static inline int digit_value(char c) { return digits.v[(u8)c]; }

// An integer with its base prefix ("0x" hexadecimal, a leading 0 octal, else decimal), read up to
// the first character that does not fit; magnitudes beyond 2^62 are held there.  Words are mostly
// numbers, so this is the reader's hottest call: it does without the C library's locale.
static int parse_int(const char *p, i64 *out)
{
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        p++;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16)
        base = 16, p += 2;
    else if (p[0] == '0')
        base = 8;
    if (digit_value(*p) >= base)
        return 0;
    const u64 cap = (u64)1 << 62;
    u64 v = 0;
    for (int d; (d = digit_value(*p)) < base; p++)
        v = v < cap ? v * (u64)base + (u64)d : cap;
    *out = negative ? -(i64)v : (i64)v;
    return 1;
}

int gfnt_int(const gfnt_reader *r, i64 *out) { return parse_int(r->word, out); }

i32 gfnt_next_int(gfnt_reader *r, i64 *out, int *is_int)
{
    *is_int = 0;
    if (r->pos >= 0) {
        const char *s = r->line;
        i32 i = r->pos, n = r->length;
        while (i < n && (s[i] == ' ' || s[i] == '\t'))
            i++;
        // A number word is read where it stands: the line holds a blank or its end (a 0) after
        // the word, where the integer stops as it does at the end of the word.
        if (i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '-' || s[i] == '+')) {
            i32 start = i;
            // A plain decimal word (the common case) is read in the pass that finds its end.
            bool negative = s[i] == '-';
            i32 d0 = i + (s[i] == '-' || s[i] == '+');
            i = d0;
            const u64 cap = (u64)1 << 62;
            u64 v = 0;
            for (u32 d; i < n && (d = (u32)(u8)s[i] - '0') < 10; i++)
                v = v < cap ? v * 10 + d : cap;
            if (i > d0 && s[d0] != '0' && (i == n || s[i] == ' ' || s[i] == '\t')) {
                *out = negative ? -(i64)v : (i64)v;
                *is_int = 1;
            } else {
                while (i < n && s[i] != ' ' && s[i] != '\t')
                    i++;
                *is_int = parse_int(s + start, out);
            }
            r->pos = i;
            r->quoted = 0;
            set_word(r, s + start, i - start);
            return GFNT_NUMBER;
        }
        // A one-letter word (the outline's "m", "l" and "c") by its own table.
        if (table && i < n && (i + 1 == n || s[i + 1] == ' ' || s[i + 1] == '\t') && s[i] != '"' &&
            !(s[i] >= '0' && s[i] <= '9') && s[i] != '.') {
            r->pos = i + 1;
            r->quoted = 0;
            r->word[0] = s[i];
            r->word[1] = 0;
            r->word_length = 1;
            return one_char[(u8)s[i]];
        }
    }
    i32 t = gfnt_next(r);
    *is_int = t == GFNT_NUMBER && gfnt_int(r, out);
    return t;
}

int gfnt_float(const gfnt_reader *r, f64 *out)
{
    // A whole decimal number of up to 15 digits (metrics and matrices mostly) is exact as it
    // stands; others go to the full reader.
    const char *p = r->word + (r->word[0] == '-' || r->word[0] == '+');
    i64 whole = 0;
    i32 k = 0;
    for (u32 d; k < 16 && (d = (u32)(u8)p[k] - '0') < 10; k++)
        whole = whole * 10 + d;
    if (k > 0 && k < 16 && p[k] == 0) {
        *out = r->word[0] == '-' ? -(f64)whole : (f64)whole;
        return 1;
    }
    char *end;
    f64 v = gen_strtod(r->word, &end);
    if (end == r->word)
        return 0;
    *out = v;
    return 1;
}

i32 gfnt_numbers(gfnt_reader *r, f64 *out, i32 room)
{
    i32 n = 0;
    for (;;) {
        i32 t = gfnt_next(r);
        if (t == GK_NEWLINE || t == GFNT_EOF)
            return n;
        f64 v;
        if (t != GFNT_NUMBER || n == room || !gfnt_float(r, &v))
            return -1;
        out[n++] = v;
    }
}

gfnt_mark gfnt_tell(const gfnt_reader *r)
{
    if (!r->started || r->pos < 0)
        return {r->next_offset, -1};
    return {r->line_offset, r->pos};
}

int gfnt_return(gfnt_reader *r, gfnt_mark m)
{
    if (m.pos >= 0 && r->started && r->pos >= 0 && !r->failed && r->line_offset == m.line_offset) {
        r->pos = m.pos;
        r->eof = 0;
        return 1;
    }
    if (!gfnt_seek(r, m.line_offset))
        return 0;
    if (m.pos < 0)
        return 1;
    if (!read_line(r) || r->line_offset != m.line_offset)
        return 0;
    r->pos = m.pos;
    return 1;
}
