// The native font driver: opening (header, default graphics states, glyph table, kern offset,
// description), glyph records and their drawing programs, graphics-state blocks, kerning and the
// metrics slots.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>

#include "pfvra/fh/fh_fontmap.h"
#include "pfvra/fh/fh_private.h"
#include "pfvra/fh/gfnt.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/path.h"

extern const font_driver_ops gfnt_ops_table;

// A format error, unless the reading failed for want of memory (that reason stays).
static int fail_at(gfnt_font *f, int code, i32 offset)
{
    if (err_code() != ERR_NO_MEMORY)
        err_issue_sd(code, f->name, offset);
    return 0;
}

static int fail(gfnt_font *f, int code)
{
    if (err_code() != ERR_NO_MEMORY)
        err_issue_s(code, f->name);
    return 0;
}

// ---- graphics-state blocks ----

static void gc_defaults(gfnt_gc *g)
{
    memset(g, 0, sizeof *g);
    g->v.opacity = 1.0f;
    g->v.draw_style = 1;
    g->v.stroke_width = 0.2f;
    g->v.line_join = 1;
    g->v.line_cap = 1;
    g->v.miter_limit = 10.0f;
    g->v.antialiasing = 1;
    g->v.dash = g->dash_store;
    for (i32 &d : g->device)
        d = -1;
}

// A number of the file as a float: values beyond any use are held at +-1e30 (and NaN at 0) so
// that no conversion overflows.
static f32 narrow(f64 v) { return v == v ? (f32)(v < -1e30 ? -1e30 : v > 1e30 ? 1e30 : v) : 0.0f; }

static i32 bit_index(u32 flag)
{
    i32 i = 0;
    while (flag > 1u)
        flag >>= 1, i++;
    return i;
}

// Copies the properties `from` sets into `to`.
static void gc_inherit(gfnt_gc *to, const gfnt_gc *from)
{
    for (u32 flag = 1; flag <= FH_GC_ANTIALIAS; flag <<= 1) {
        if (!(from->v.flags & flag))
            continue;
        to->device[bit_index(flag)] = from->device[bit_index(flag)];
        to->v.flags |= flag;
        switch (flag) {
        case FH_GC_COLOUR:
            to->v.colour_kind = from->v.colour_kind;
            memcpy(to->v.colour, from->v.colour, sizeof to->v.colour);
            memcpy(to->v.colour2, from->v.colour2, sizeof to->v.colour2);
            memcpy(to->v.colour_points, from->v.colour_points, sizeof to->v.colour_points);
            break;
        case FH_GC_OPACITY:
            to->v.opacity_kind = from->v.opacity_kind;
            to->v.opacity = from->v.opacity;
            to->v.opacity2 = from->v.opacity2;
            memcpy(to->v.opacity_points, from->v.opacity_points, sizeof to->v.opacity_points);
            break;
        case FH_GC_DRAW_STYLE: to->v.draw_style = from->v.draw_style; break;
        case FH_GC_STROKE_WIDTH: to->v.stroke_width = from->v.stroke_width; break;
        case FH_GC_LINE_JOIN: to->v.line_join = from->v.line_join; break;
        case FH_GC_LINE_CAP: to->v.line_cap = from->v.line_cap; break;
        case FH_GC_MITER_LIMIT: to->v.miter_limit = from->v.miter_limit; break;
        case FH_GC_DASH:
            to->v.dash_count = from->v.dash_count;
            to->v.dash_offset = from->v.dash_offset;
            memcpy(to->dash_store, from->dash_store, sizeof to->dash_store);
            break;
        case FH_GC_CHOICE: to->v.choice_number = from->v.choice_number; break;
        case FH_GC_ANTIALIAS: to->v.antialiasing = from->v.antialiasing; break;
        }
    }
}

static i32 keyword_value(i32 token, const i32 (*table)[2], i32 n)
{
    for (i32 i = 0; i < n; i++)
        if (table[i][0] == token)
            return table[i][1];
    return -1;
}

// One property line after its keyword: "is" values or "gcnum" M.  1, or 0 when malformed.
static int gc_property(gfnt_reader *r, gfnt_gc *g, u32 flag)
{
    static const i32 styles[][2] = {{GK_OE, 0}, {GK_NZW, 1}, {GK_WC, 2}, {GK_S, 3}};
    static const i32 joins[][2] = {{GK_ROUND, 0}, {GK_MITER, 1}, {GK_BEVEL, 2}};
    static const i32 caps[][2] = {{GK_ROUND, 0}, {GK_BUTT, 1}, {GK_PROJ, 2}};
    i32 t = gfnt_next(r);
    i64 m;
    f64 v[12];
    if (t == GK_GCNUM) {
        if (gfnt_next(r) != GFNT_NUMBER || !gfnt_int(r, &m) || m < 0 || m > 0xFFFF)
            return 0;
        i32 n = gfnt_numbers(r, v, 12);
        if (flag == FH_GC_COLOUR || flag == FH_GC_OPACITY) {
            if (n != 0 && n != 4)
                return 0;
            f32 *pts = flag == FH_GC_COLOUR ? g->v.colour_points : g->v.opacity_points;
            for (i32 i = 0; i < n; i++)
                pts[i] = narrow(v[i]);
            if (flag == FH_GC_COLOUR)
                g->v.colour_kind = n ? GC_BLEND : GC_FLAT;
            else
                g->v.opacity_kind = n ? GC_BLEND : GC_FLAT;
        } else if (n != 0) {
            return 0;
        }
        g->device[bit_index(flag)] = (i32)m;
        g->v.flags |= flag;
        return 1;
    }
    if (t != GK_IS)
        return 0;
    g->device[bit_index(flag)] = -1;
    const i32 (*table)[2] = nullptr;
    i32 table_n = 0, *target = nullptr;
    switch (flag) {
    case FH_GC_COLOUR: {
        i32 n = gfnt_numbers(r, v, 12);
        if (n == 3) {
            g->v.colour_kind = GC_FLAT;
        } else if (n == 6) {
            g->v.colour_kind = GC_EDGE_BLEND;
            for (i32 i = 0; i < 3; i++)
                g->v.colour2[i] = narrow(v[3 + i]);
        } else if (n == 10) {
            g->v.colour_kind = GC_BLEND;
            for (i32 i = 0; i < 3; i++)
                g->v.colour2[i] = narrow(v[5 + i]);
            g->v.colour_points[0] = narrow(v[3]), g->v.colour_points[1] = narrow(v[4]);
            g->v.colour_points[2] = narrow(v[8]), g->v.colour_points[3] = narrow(v[9]);
        } else {
            return 0;
        }
        for (i32 i = 0; i < 3; i++)
            g->v.colour[i] = narrow(v[i]);
        break;
    }
    case FH_GC_OPACITY: {
        i32 n = gfnt_numbers(r, v, 12);
        if (n == 1) {
            g->v.opacity_kind = GC_FLAT;
        } else if (n == 2) {
            g->v.opacity_kind = GC_EDGE_BLEND;
            g->v.opacity2 = narrow(v[1]);
        } else if (n == 6) {
            g->v.opacity_kind = GC_BLEND;
            g->v.opacity_points[0] = narrow(v[1]), g->v.opacity_points[1] = narrow(v[2]);
            g->v.opacity2 = narrow(v[3]);
            g->v.opacity_points[2] = narrow(v[4]), g->v.opacity_points[3] = narrow(v[5]);
        } else {
            return 0;
        }
        g->v.opacity = narrow(v[0]);
        break;
    }
    case FH_GC_DRAW_STYLE: table = styles, table_n = 4, target = &g->v.draw_style; break;
    case FH_GC_LINE_JOIN: table = joins, table_n = 3, target = &g->v.line_join; break;
    case FH_GC_LINE_CAP: table = caps, table_n = 3, target = &g->v.line_cap; break;
    case FH_GC_STROKE_WIDTH:
    case FH_GC_MITER_LIMIT:
        if (gfnt_numbers(r, v, 1) != 1 || !std::isfinite(v[0]) || v[0] < 0)
            return 0;
        (flag == FH_GC_STROKE_WIDTH ? g->v.stroke_width : g->v.miter_limit) = narrow(v[0]);
        break;
    case FH_GC_DASH: {
        i32 n = gfnt_numbers(r, v, 12);
        if (n < 2)
            return 0;
        g->v.dash_offset = narrow(v[0]);
        g->v.dash_count = n - 1;
        for (i32 i = 1; i < n; i++) {
            if (!(v[i] >= 0 && v[i] < GFNT_COORD_LIMIT))
                return 0;
            g->dash_store[i - 1] = narrow(v[i]);
        }
        break;
    }
    case FH_GC_CHOICE:
    case FH_GC_ANTIALIAS:
        if (gfnt_numbers(r, v, 1) != 1 || !(std::fabs(v[0]) < 2147483647.0))
            return 0;
        (flag == FH_GC_CHOICE ? g->v.choice_number : g->v.antialiasing) = (i32)v[0];
        break;
    }
    if (table) {
        i32 k = keyword_value(gfnt_next(r), table, table_n);
        if (k < 0)
            return 0;
        *target = k;
        i32 end = gfnt_next(r);
        if (end != GK_NEWLINE && end != GFNT_EOF)
            return 0;
    }
    g->v.flags |= flag;
    return 1;
}

static u32 property_flag(i32 token)
{
    switch (token) {
    case GK_C: return FH_GC_COLOUR;
    case GK_O: return FH_GC_OPACITY;
    case GK_DS: return FH_GC_DRAW_STYLE;
    case GK_SW: return FH_GC_STROKE_WIDTH;
    case GK_JOIN: return FH_GC_LINE_JOIN;
    case GK_CAP: return FH_GC_LINE_CAP;
    case GK_ML: return FH_GC_MITER_LIMIT;
    case GK_DASH: return FH_GC_DASH;
    case GK_CHOICE_NUM: return FH_GC_CHOICE;
    case GK_AA: return FH_GC_ANTIALIAS;
    default: return 0;
    }
}

static void skip_line(gfnt_reader *r)
{
    i32 t;
    while ((t = gfnt_next(r)) != GK_NEWLINE && t != GFNT_EOF) {
    }
}

static int gc_cache_put(gfnt_font *f, i32 offset, gfnt_gc *g)
{
    if (f->gc_used + 1 > f->gc_cap * 8 / 10) {
        i32 cap = fh_prime_size(f->gc_used + 1 > 11 ? f->gc_used + 1 : 11);
        gfnt_gc **t = (gfnt_gc **)lib_calloc_or_fail((u32)cap, sizeof *t);
        i32 *k = (i32 *)lib_calloc_or_fail((u32)cap, sizeof *k);
        if (!t || !k)
            return lib_free(t), lib_free(k), 0;
        for (i32 i = 0; i < f->gc_cap; i++)
            if (f->gc_table[i]) {
                u32 p = (u32)f->gc_keys[i] * 32771u % (u32)cap;
                while (t[p])
                    p = (p + 1) % (u32)cap;
                t[p] = f->gc_table[i], k[p] = f->gc_keys[i];
            }
        lib_free(f->gc_table), lib_free(f->gc_keys);
        f->gc_table = t, f->gc_keys = k, f->gc_cap = cap;
    }
    u32 p = (u32)offset * 32771u % (u32)f->gc_cap;
    while (f->gc_table[p])
        p = (p + 1) % (u32)f->gc_cap;
    f->gc_table[p] = g, f->gc_keys[p] = offset;
    f->gc_used++;
    return 1;
}

static const gfnt_gc *gc_cache_get(const gfnt_font *f, i32 offset)
{
    if (!f->gc_cap)
        return nullptr;
    for (u32 p = (u32)offset * 32771u % (u32)f->gc_cap, n = 0; f->gc_table[p] && n < (u32)f->gc_cap;
         p = (p + 1) % (u32)f->gc_cap, n++)
        if (f->gc_keys[p] == offset)
            return f->gc_table[p];
    return nullptr;
}

const gfnt_gc *gfnt_gc_at(gfnt_font *f, i32 offset, i32 depth)
{
    if (const gfnt_gc *hit = gc_cache_get(f, offset))
        return hit;
    gfnt_reader *r = &f->reader;
    if (depth > 9)
        return fail_at(f, ERR_GFNT_GC_DEPTH, offset), nullptr;
    if (!gfnt_seek(r, offset) || gfnt_next_skip_lines(r) != GK_GC || gfnt_next(r) != GK_NEWLINE ||
        gfnt_next_skip_lines(r) != GK_OPEN || gfnt_next(r) != GK_NEWLINE)
        return r->failed ? nullptr : (fail_at(f, ERR_GFNT_GC, offset), nullptr);
    gfnt_gc *g = (gfnt_gc *)lib_alloc_or_fail(sizeof(gfnt_gc));
    if (!g)
        return nullptr;
    gc_defaults(g);
    for (i32 nested = 0;;) {
        i32 t = gfnt_next_skip_lines(r);
        i32 line = r->line_offset;
        if (t == GFNT_EOF)
            goto bad;
        if (t == GK_OPEN) {
            nested++;
            skip_line(r);
            continue;
        }
        if (t == GK_CLOSE) {
            if (nested-- > 0) {
                skip_line(r);
                continue;
            }
            break;
        }
        if (nested > 0) {
            skip_line(r);
            continue;
        }
        if (t == GK_GC) {
            i64 m;
            if (gfnt_next(r) != GFNT_NUMBER || !gfnt_int(r, &m) || m < 0 || m > 0x7FFFFFFF)
                goto bad;
            i32 after = r->next_offset;
            const gfnt_gc *from = gfnt_gc_at(f, (i32)m, depth + 1);
            if (!from) {
                if (err_code() == ERR_GFNT_GC_DEPTH && depth == 0)
                    err_clear(), fail_at(f, ERR_GFNT_GC_DEPTH, line);
                lib_free(g);
                return nullptr;
            }
            gc_inherit(g, from);
            if (!gfnt_seek(r, after))
                goto bad;
            continue;
        }
        if (u32 flag = property_flag(t)) {
            if (!gc_property(r, g, flag))
                goto bad;
            if (r->pos >= 0)
                skip_line(r);
            continue;
        }
        skip_line(r);   // a word that names no property
    }
    g->v.dash = g->dash_store;
    if (!gc_cache_put(f, offset, g)) {
        lib_free(g);
        return nullptr;
    }
    return g;
bad:
    lib_free(g);
    if (!r->failed)
        fail_at(f, ERR_GFNT_GC, r->line_offset);
    return nullptr;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The decimal digits at p (eight bytes readable there), at most seven: their count, and their
// value in *value.  The eight bytes are tested and converted together: a byte is a digit when
// its high half is 3 and adding 6 keeps it so; the digits, moved to the top of the word behind
// zeros, are summed in pairs, fours and eights.
// The value of the first n (1 to 7) bytes of w, decimal digits: moved to the top of the word
// behind zeros and summed in pairs, fours and eights.
static inline i64 digits_value(u64 w, i32 n)
{
    u64 v = (w & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - n));
    v = (v * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    v = ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
    return (i64)v;
}

static i32 digits8(const char *p, i64 *value)
{
    u64 w;
    memcpy(&w, p, 8);
    const u64 high = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull;
    u64 other = ((w & high) ^ threes) | (((w + 0x0606060606060606ull) & high) ^ threes);
    if (!other)
        return 8;
    i32 n = __builtin_ctzll(other) / 8;
    if (n == 0)
        return 0;
    *value = digits_value(w, n);
    return n;
}

// Plain text read straight from the file's bytes in memory: the common forms of glyph records,
// path nodes and outlines, written with blanks, line breaks, whole decimal numbers and the words
// they expect.  Anything else (comments, joined lines, quotes, other spellings of numbers, the end
// of the file) makes the reading give up, and the word reader reads the same text and judges it;
// so the plain reading gives what the word reader gives or nothing.
struct plain_text {
    const char *p, *line, *end;   // the cursor, the start of its line, the end of the bytes

    plain_text(const gfnt_font *f, i32 offset)
        : p(f->reader.bytes + offset), line(f->reader.bytes + offset), end(f->reader.bytes + f->reader.size) {}
    void blanks()
    {
        while (is_blank(*p))
            p++;
    }
    // Past a line break at the cursor; false when its line was too long for the word reader.
    bool next_line()
    {
        if (p - line > GFNT_LINE_MAX)
            return false;
        line = ++p;
        return true;
    }
    // Blanks and line breaks up to the next word.
    bool to_word()
    {
        for (blanks(); *p == '\n'; blanks())
            if (!next_line())
                return false;
        return true;
    }
    bool word_ends(const char *q) const { return is_blank(*q) || *q == '\n'; }
    // The word at the cursor is `w` (of at most 15 bytes, which the padding after the bytes lets
    // be compared whole): the cursor moves past it.  Its length is known at compile time, so the
    // comparison is a load or two, not a call.
    template <size_t N>
    bool word(const char (&w)[N])
    {
        static_assert(N >= 2 && N <= 16);
        // Eight bytes at a time against the word's bytes gathered into a number, the bytes past
        // the word masked off.
        constexpr size_t n = N - 1, lo = n < 8 ? n : 8;
        u64 a, k = 0;
        memcpy(&a, p, 8);
        for (size_t i = 0; i < lo; i++)
            k |= (u64)(u8)w[i] << (8 * i);
        if ((a & (lo == 8 ? ~0ull : (1ull << (8 * lo)) - 1)) != k)
            return false;
        if constexpr (n > 8) {
            u64 b, k2 = 0;
            memcpy(&b, p + 8, 8);
            for (size_t i = 8; i < n; i++)
                k2 |= (u64)(u8)w[i] << (8 * (i - 8));
            if ((b & ((1ull << (8 * (n - 8))) - 1)) != k2)
                return false;
        }
        if (!word_ends(p + n))
            return false;
        p += n;
        return true;
    }
    // A whole number of at most seven digits: "0", or digits not led by 0 (which the word reader
    // takes for octal), with a minus sign or none.
    bool number(i64 *k)
    {
        i64 minus = *p == '-';   // signs vary at random: applied without a branch
        const char *d = p + minus;
        i32 n = digits8(d, k);
        if (n == 0 || n == 8 || (d[0] == '0' && n > 1) || !word_ends(d + n))
            return false;
        *k = (*k ^ -minus) + minus;
        p = d + n;
        return true;
    }
    // The line at the cursor, which the word reader reads whole, is no longer than a line.
    bool line_fits() const
    {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        return (nl ? nl : end) - line <= GFNT_LINE_MAX;
    }
};

// ---- opening ----

static int hold_upto(gfnt_font *f, i64 upto);

static i32 find_word(gfnt_reader *r, i32 token)
{
    for (;;) {
        i32 t = gfnt_next(r);
        if (t == token || t == GFNT_EOF)
            return t;
    }
}

// Room for one more code in the font's list: first room for a code a glyph (the usual count),
// growing by half beyond.
static fh_code_table *grow_codes(gfnt_font *f)
{
    fh_code_table *t = f->head.codes;
    i32 size = t ? t->size + t->size / 2 + 1 : f->glyphs > 64 ? f->glyphs : 64;
    fh_code_table *n = fh_code_table_new(size);
    if (!n)
        return nullptr;
    if (t) {
        memcpy(n->entries, t->entries, (size_t)t->used * sizeof t->entries[0]);
        n->used = t->used;
        lib_free(t);
    }
    return f->head.codes = n;
}

static inline int add_code(gfnt_font *f, i32 code, i32 slot)
{
    fh_code_table *t = f->head.codes;
    if ((!t || t->used == t->size) && !(t = grow_codes(f)))
        return 0;
    t->entries[t->used++] = {(u16)code, (u16)slot};
    return 1;
}

// Readers of the usual forms of text in 32-byte vectors (AVX2 with BMI2 and POPCNT), used where
// the processor has them.
#define GFNT_WIDE __attribute__((target("avx2,bmi,bmi2,popcnt")))
// Bytes repeated over 32: the bias that moves digits to the bottom of the signed range, the
// bound below which they then stand, the characters classed, and the shift and bound that class
// the characters from '[' to '`'.
struct alignas(32) wide_byte {
    u8 b[32];
};
static constexpr wide_byte wide_repeat(u8 c)
{
    wide_byte w{};
    for (u8 &b : w.b)
        b = c;
    return w;
}
static constexpr wide_byte wide_bias = wide_repeat('0' + 128), wide_below = wide_repeat(256 - 128 + 10),
                           wide_nine = wide_repeat(256 - 128 + 9), wide_space = wide_repeat(' '),
                           wide_dash = wide_repeat('-'), wide_zero = wide_repeat('0'), wide_break = wide_repeat('\n'),
                           wide_low = wide_repeat(0x0F), wide_shift = wide_repeat(0x80 - '['),
                           wide_six = wide_repeat(256 - 128 + 6);
[[gnu::always_inline]] GFNT_WIDE static inline __m256i wide_load(const wide_byte &w)
{
    // Loaded as it stands: the compiler would otherwise build each from a byte, in three steps.
    __m256i v;
    __asm__("vmovdqa %1, %0" : "=x"(v) : "m"(w));
    return v;
}
static const bool gfnt_wide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                                                         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"));

// The first character from p on that a sweep over a glyph record stops at: a line break, ']',
// a quote, a backslash, '#' or the 0 after the file's bytes, and a few characters that no usual
// record holds and that the sweep passes over (the other characters below '-' but the space, and
// those from '[' to '`').  Sixteen bytes are tested at a time, by two ranges; the 16 bytes of
// padding after the 0 keep every load inside the block.
static const char *record_stop(const char *p)
{
    const __m128i below = _mm_set1_epi8('-'), space = _mm_set1_epi8(' '), shift = _mm_set1_epi8((char)(0x80 - '[')),
                  six = _mm_set1_epi8((char)(-128 + 6));
    for (;; p += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)p);
        // Signed: bytes from 0x80 up fall below '-' too.
        __m128i m = _mm_andnot_si128(_mm_cmpeq_epi8(v, space), _mm_cmplt_epi8(v, below));
        m = _mm_or_si128(m, _mm_cmplt_epi8(_mm_add_epi8(v, shift), six));
        if (u32 bits = (u32)_mm_movemask_epi8(m))
            return p + __builtin_ctz(bits);
    }
}

// The places in the 32 bytes v where record_stop stops.
[[gnu::always_inline]] GFNT_WIDE static inline u32 wide_stops(__m256i v, __m256i below, __m256i space, __m256i shift,
                                                              __m256i six)
{
    __m256i m = _mm256_andnot_si256(_mm256_cmpeq_epi8(v, space), _mm256_cmpgt_epi8(below, v));
    m = _mm256_or_si256(m, _mm256_cmpgt_epi8(six, _mm256_add_epi8(v, shift)));
    return (u32)_mm256_movemask_epi8(m);
}

// record_stop thirty-two bytes at a time, as long as they stand before `limit` (the end of the
// padding after the file's bytes), then sixteen at a time.
[[gnu::noinline]] GFNT_WIDE static const char *wide_record_stop(const char *p, const char *limit)
{
    const __m256i below = wide_load(wide_dash), space = wide_load(wide_space), shift = wide_load(wide_shift),
                  six = wide_load(wide_six);
    for (; limit - p >= 32; p += 32)
        if (u32 bits = wide_stops(_mm256_loadu_si256((const __m256i *)(const void *)p), below, space, shift, six))
            return p + __builtin_ctz(bits);
    return record_stop(p);
}

// Usual entries of the glyph table with one code each, read from the cursor (a line's start) on
// while their first 128 bytes stand before `limit` (the end of the padding after the file's
// bytes): each entry's bytes are classed at once into a mask of the places where record_stop
// stops and one of digits.  After the head ("glyph", "[", whose line breaks and "[" are its only
// stops) the next stop ends the code line and the one after it the record line, each found
// without walking the bytes.  Every entry taken is one that usual_glyph_entry takes, with the
// same code and record; the first entry written otherwise is left at the cursor.  The count of
// entries taken (codes added, records set, the cursor past them), or -1 after a failure.
[[gnu::noinline]] GFNT_WIDE static i32 wide_glyph_entries(gfnt_font *f, plain_text &t, i32 glyph)
{
    const __m256i below = wide_load(wide_dash), space = wide_load(wide_space), shift = wide_load(wide_shift),
                  six = wide_load(wide_six), bias = wide_load(wide_bias), digit_below = wide_load(wide_below);
    const char *limit = f->reader.bytes + f->reader.size + 16, *p = t.p;
    u64 head;
    u32 closing, gob;
    memcpy(&head, "glyph\n[\n", 8);
    memcpy(&closing, "\n]\n", 4);
    memcpy(&gob, "gob ", 4);
    i32 taken = 0;
    for (; glyph + taken < f->glyphs && limit - p >= 128; taken++) {
        u64 w;
        memcpy(&w, p, 8);
        if (w != head)
            break;
        __m256i v0 = _mm256_loadu_si256((const __m256i *)(const void *)p);
        __m256i v1 = _mm256_loadu_si256((const __m256i *)(const void *)(p + 32));
        u64 stops = (u64)wide_stops(v0, below, space, shift, six) | (u64)wide_stops(v1, below, space, shift, six) << 32;
        u32 digits = (u32)_mm256_movemask_epi8(_mm256_cmpgt_epi8(digit_below, _mm256_sub_epi8(v0, bias)));
        // The code line: bytes 8 to c, one to seven digits and a line break.
        u64 after_head = stops & ~0xFFull;
        u32 c = after_head ? (u32)__builtin_ctzll(after_head) : 64, n = c - 8;
        if (n - 1 > 6 || p[c] != '\n' || (~digits >> 8 & ((1u << n) - 1)) != 0 || (p[8] == '0' && n > 1))
            break;
        u64 x;
        memcpy(&x, p + 8, 8);
        i64 code = digits_value(x, (i32)n);
        u32 g, tail;
        memcpy(&g, p + c + 1, 4);
        if (code > 0xFFFF || g != gob)
            break;
        // The record line ends at the first stop after the code line's break ("gob " holds none).
        u64 rest = after_head & (after_head - 1);
        u32 e;
        if (rest) {
            e = (u32)__builtin_ctzll(rest);
        } else {
            __m256i v2 = _mm256_loadu_si256((const __m256i *)(const void *)(p + 64));
            __m256i v3 = _mm256_loadu_si256((const __m256i *)(const void *)(p + 96));
            u64 high = (u64)wide_stops(v2, below, space, shift, six) | (u64)wide_stops(v3, below, space, shift, six) << 32;
            e = high ? 64 + (u32)__builtin_ctzll(high) : 128;
        }
        if (e > 124 || (memcpy(&tail, p + e, 4), ((tail ^ closing) & 0xFFFFFFu) != 0))
            break;
        if (!add_code(f, (i32)code, glyph + taken))
            return -1;
        f->records[glyph + taken] = (i32)(p + c + 1 - f->reader.bytes);
        p += e + 3;
    }
    t.p = t.line = p;
    return taken;
}

// The usual entry of the glyph table, the cursor at a line's start: "glyph" and "[" each alone on
// its line, lines of one code each, the "gob" line holding no character that could change how
// its words split or where the entry ends (see record_stop), and "]" alone on its line.  1 with
// the codes and the record taken and the cursor at the start of the line after the entry; -1
// when the entry is written otherwise (the cursor where it was); 0 after a failure.
static int usual_glyph_entry(gfnt_font *f, plain_text &t, i32 glyph)
{
    static constexpr char head[9] = "glyph\n[\n";
    const char *p = t.p;
    u64 w, k;
    memcpy(&w, p, 8);
    memcpy(&k, head, 8);
    if (w != k || glyph >= f->glyphs)
        return -1;
    p += 8;
    // One code at least, then codes until the "gob" line.
    i32 codes[16], n = 0;
    memcpy(&k, "gob ", 4);
    for (i64 code;;) {
        i32 digits = digits8(p, &code);
        if (digits == 0 || digits == 8 || (p[0] == '0' && digits > 1) || p[digits] != '\n' || code > 0xFFFF)
            return -1;
        codes[n++] = (i32)code;
        p += digits + 1;
        memcpy(&w, p, 4);
        if ((u32)w == (u32)k)
            break;
        if (n == 16)
            return -1;
    }
    // The line's end, then "]" alone on the next line: three bytes compared at once.
    const char *end = gfnt_wide ? wide_record_stop(p + 4, f->reader.bytes + f->reader.size + 16) : record_stop(p + 4);
    u32 tail, closing;
    memcpy(&tail, end, 4);
    memcpy(&closing, "\n]\n", 4);
    if (((tail ^ closing) & 0xFFFFFFu) != 0 || end - p > GFNT_LINE_MAX)
        return -1;
    for (i32 i = 0; i < n; i++)
        if (!add_code(f, codes[i], glyph))
            return 0;
    f->records[glyph] = (i32)(p - f->reader.bytes);
    t.p = t.line = end + 3;
    return 1;
}

// One entry of the glyph table from the bytes in memory, the cursor at a line's start, when the
// entry is written plainly: "glyph", "[", whole numbers (codes) and "code", the "gob" line, the
// record's words and "]" ending its line.  1 with the codes and the record taken and the cursor
// at the start of the line after the entry; -1 when the word reader is to read it (the cursor
// anywhere); 0 after a failure.
static int plain_glyph_entry(gfnt_font *f, plain_text &t, i32 glyph)
{
    if (int usual = usual_glyph_entry(f, t, glyph); usual >= 0)
        return usual;
    i32 codes[16], n = 0;
    i64 k;
    if (!t.to_word() || !t.word("glyph") || (t.blanks(), *t.p != '\n') || !t.next_line() || !t.to_word() ||
        !t.word("["))
        return -1;
    for (;;) {
        if (!t.to_word())
            return -1;
        if (t.word("gob"))
            break;
        if (t.word("code"))
            continue;
        if (n == 16 || !t.number(&k) || k < 0 || k > 0xFFFF || glyph >= f->glyphs)
            return -1;
        codes[n++] = (i32)k;
    }
    i32 record = (i32)(t.line - f->reader.bytes);
    // The record's words up to the word "]", which ends its line.  Characters that could change
    // how the words split (quotes, joining backslashes, comment marks, the end of the bytes) leave
    // the entry to the word reader; the others are passed over in one sweep.
    for (;;) {
        t.p = record_stop(t.p);
        char c = *t.p;
        if (c == '\n') {
            if (!t.next_line())
                return -1;
        } else if (c == ']') {
            bool alone = (t.p == t.line || is_blank(t.p[-1])) && t.word_ends(t.p + 1);
            t.p++;
            if (alone)
                break;
        } else if (c == '"' || c == '\\' || c == '#' || c == 0) {
            return -1;
        } else {
            t.p++;
        }
    }
    t.blanks();
    if (*t.p != '\n' || !t.next_line())
        return -1;
    for (i32 i = 0; i < n; i++)
        if (!add_code(f, codes[i], glyph))
            return 0;
    if (glyph < f->glyphs)
        f->records[glyph] = record;
    return 1;
}

// The plainly written entries of the glyph table from *glyph on, when the reader stands at a
// line's end: read one after another from the bytes in memory, *glyph advanced past them and
// the reader moved to the line where they stop (left where it is when there are none).  1, or
// 0 after a failure.
static int plain_glyph_entries(gfnt_font *f, i32 *glyph)
{
    gfnt_reader *r = &f->reader;
    for (i32 i = r->pos; i >= 0 && i < r->length; i++)
        if (!is_blank(r->line[i]))
            return 1;
    if (r->next_offset >= r->size)
        return 1;
    plain_text t(f, r->next_offset);
    const char *entry = t.p;
    i32 first = *glyph;
    for (bool again = false;;) {
        if (gfnt_wide) {
            i32 n = wide_glyph_entries(f, t, *glyph);
            if (n < 0)
                return 0;
            if (n > 0)
                *glyph += n, entry = t.p, again = false;
        }
        int rc = plain_glyph_entry(f, t, *glyph);
        if (rc == 0)
            return 0;
        if (rc < 0) {
            // An entry that may go on past the bytes held so far: about as many bytes again as
            // the entries read so far took a glyph are held for the glyphs left, and the entry
            // is read again.
            i32 at = (i32)(entry - f->reader.bytes);
            if (again || !r->short_of_file || at + GFNT_LINE_MAX < r->size)
                break;
            i32 done = *glyph - first, left = f->glyphs - *glyph > 0 ? f->glyphs - *glyph : 1;
            i64 each = done > 0 ? (i64)(at - (r->next_offset)) / done + 1 : 64;
            i64 upto = at + each * left * 17 / 16 + 512;
            if (!hold_upto(f, upto))
                return 0;
            t = plain_text(f, at);
            again = true;
            continue;
        }
        again = false;
        ++*glyph;
        entry = t.p;
    }
    // In the bytes in memory a place is always reached.
    if (*glyph > first)
        gfnt_seek(r, (i32)(entry - f->reader.bytes));
    return 1;
}

// The glyph table from "glyph-table": codes and the offsets of the glyph records.
static int read_glyph_table(gfnt_font *f)
{
    gfnt_reader *r = &f->reader;
    if (find_word(r, GK_GLYPH_TABLE) != GK_GLYPH_TABLE || gfnt_next(r) != GK_NEWLINE ||
        gfnt_next_skip_lines(r) != GK_OPEN || gfnt_next(r) != GK_NEWLINE)
        return r->failed ? 0 : fail_at(f, ERR_GFNT_GLYPH, -1);
    for (i32 glyph = 0;; glyph++) {
        if (f->reader.bytes && !plain_glyph_entries(f, &glyph))
            return 0;
        i32 t = gfnt_next_skip_lines(r);
        if (t == GK_CLOSE)
            return 1;
        if (t != GK_GLYPH || gfnt_next(r) != GK_NEWLINE || gfnt_next_skip_lines(r) != GK_OPEN)
            return r->failed ? 0 : fail_at(f, ERR_GFNT_GLYPH, glyph);
        i32 record = -1;
        while (record < 0) {
            t = gfnt_next_skip_lines(r);
            if (t == GK_GOB) {
                record = r->line_offset;
            } else if (t == GK_CODE) {
            } else if (t == GFNT_NUMBER) {
                i64 code;
                if (!gfnt_int(r, &code) || code < 0 || code > 0xFFFF)
                    return fail_at(f, ERR_GFNT_GLYPH, glyph);
                if (glyph >= f->glyphs)
                    return fail(f, ERR_GFNT_CODE_RANGE);
                if (!add_code(f, (i32)code, glyph))
                    return 0;
            } else {
                return r->failed ? 0 : fail_at(f, ERR_GFNT_GLYPH, glyph);
            }
        }
        if (glyph < f->glyphs)
            f->records[glyph] = record;
        if (find_word(r, GK_CLOSE) != GK_CLOSE)
            return r->failed ? 0 : fail_at(f, ERR_GFNT_GLYPH, glyph);
    }
}

static int read_defaults(gfnt_font *f, i32 *resume)
{
    gfnt_reader *r = &f->reader;
    static f64 offsets[GFNT_LINE_MAX / 2 + 1];   // a line holds no more numbers
    i32 n = gfnt_numbers(r, offsets, GFNT_LINE_MAX / 2 + 1);
    *resume = r->next_offset;
    if (n < 0)
        return fail_at(f, ERR_GFNT_GC, r->line_offset);
    if (n == 0)
        return 1;
    f->defaults = (gfnt_gc **)lib_calloc_or_fail((u32)n, sizeof *f->defaults);
    if (!f->defaults)
        return 0;
    f->default_count = n;
    for (i32 i = 0; i < n; i++) {
        if (!(offsets[i] >= 0 && offsets[i] < 2147483647.0))
            return fail_at(f, ERR_GFNT_GC, r->line_offset);
        if (offsets[i] == 0)
            continue;
        const gfnt_gc *g = gfnt_gc_at(f, (i32)offsets[i], 0);
        if (!g)
            return 0;
        // The copy handed out carries only the values the block gives itself.
        gfnt_gc *own = (gfnt_gc *)lib_alloc_or_fail(sizeof(gfnt_gc));
        if (!own)
            return 0;
        *own = *g;
        own->v.dash = own->dash_store;
        for (i32 b = 0; b < 10; b++)
            if (own->device[b] >= 0)
                own->v.flags &= ~(1u << b);
        f->defaults[i] = own;
    }
    return 1;
}

static void read_description(gfnt_font *f)
{
    gfnt_reader *r = &f->reader;
    font_description &d = f->description;
    memset(&d, 0, sizeof d);
    strcpy(d.type, "Quintrel");
    strcpy(d.format_name, "Quintrel");
    f64 ascender = 0, descender = 0, v[10];
    if (gfnt_seek(r, 0)) {
        for (i32 t; (t = gfnt_next(r)) != GFNT_EOF;) {
            if (t == GK_PANOSE1 && gfnt_numbers(r, v, 10) == 10) {
                for (i32 i = 0; i < 10; i++)
                    d.panose[i] = v[i] >= 0 && v[i] < 256 ? (u8)v[i] : 0;
            } else if (t == GK_ASCENDER && gfnt_numbers(r, v, 2) == 2) {
                ascender = v[1];
            } else if (t == GK_DESCENDER && gfnt_numbers(r, v, 2) == 2) {
                descender = v[1];
                break;
            }
        }
    }
    if (!(std::fabs(ascender) < GFNT_COORD_LIMIT))
        ascender = 0;
    if (!(std::fabs(descender) < GFNT_COORD_LIMIT))
        descender = 0;
    d.ascender = ascender / 8192;
    d.descender = descender / 8192;
    d.ascender_units = (i32)ascender;
    d.descender_units = (i32)descender;
    d.win_ascent = (i32)ascender;
    d.win_descent = -(i32)descender;
    d.line_gap = 348;
    d.units_per_em = 8192;
    d.underline_pos = -892;
    d.underline_width = 400;
    d.strikeout_pos = 2120;
    d.strikeout_width = 408;
}

static void free_font(gfnt_font *f);

static int open_body(gfnt_font *f)
{
    gfnt_reader *r = &f->reader;
    i64 n;
    if (find_word(r, GK_NGLYPHS) != GK_NGLYPHS)
        return r->failed ? 0 : fail_at(f, ERR_GFNT_COUNT, 0);
    if (gfnt_next(r) != GFNT_NUMBER || !gfnt_int(r, &n) || n < 1 || n > GFNT_MAX_GLYPHS)
        return fail_at(f, ERR_GFNT_COUNT, 0);
    f->glyphs = (i32)n;
    f->records = (i32 *)lib_alloc_or_fail((u32)n * sizeof(i32));
    if (!f->records)
        return 0;
    for (i32 i = 0; i < f->glyphs; i++)
        f->records[i] = -1;
    if (find_word(r, GK_DEFAULT_GCS) != GK_DEFAULT_GCS)
        return r->failed ? 0 : fail_at(f, ERR_GFNT_COUNT, f->glyphs);
    i32 resume;
    if (!read_defaults(f, &resume) || !gfnt_seek(r, resume) || !read_glyph_table(f))
        return 0;
    for (i32 t; (t = gfnt_next(r)) != GFNT_EOF && t != GK_OPEN;)
        if (t == GK_KERN) {
            f->kern_offset = r->line_offset;
            break;
        }
    if (r->failed)
        return 0;
    read_description(f);
    return !r->failed;
}

// Holds a file of up to GFNT_HELD_MAX bytes in memory, so that lines are read where they stand:
// opening reads its first GFNT_OPEN_HELD bytes (up to their last line's end) into a block of
// GFNT_OPEN_ROOM bytes, and the reader reads more as it goes (into a block for the whole file
// when that one is full, or at the first glyph or kern pair); a larger file, or one whose size
// the stream cannot tell, is read through the stream.  0 when the file cannot be read (the reason
// recorded).
static int hold_file(gfnt_font *f, int had_error)
{
    stream *s = f->file;
    i32 size = stream_seek(s, 0, SEEK_END) == 0 ? stream_tell(s) : -1;
    if (size < 0 || size > GFNT_HELD_MAX) {
        if (!had_error)
            err_clear();
        return 1;
    }
    // A 0 after the held bytes ends their last line; the further zeros let words be read in blocks.
    i32 room = size < GFNT_OPEN_ROOM ? size : GFNT_OPEN_ROOM;
    char *block = (char *)lib_alloc_or_fail((u32)room + 16);
    if (!block)
        return 0;
    gfnt_reader_memory_part(&f->reader, block, room, size);
    if (!gfnt_reader_hold(&f->reader, GFNT_OPEN_HELD)) {
        lib_free(f->reader.store);
        gfnt_reader_init(&f->reader, f->file, f->name);
        return !err_pending() || had_error;   // a stream that failed, or one read as it goes
    }
    return 1;
}

// Holds the file up to `upto` (the whole file when less remains) where only its first lines are
// held; 0 with the reason recorded.
static int hold_upto(gfnt_font *f, i64 upto)
{
    gfnt_reader *r = &f->reader;
    if (r->short_of_file && !gfnt_reader_hold(r, upto)) {
        if (!err_pending())
            err_issue_sd(ERR_GFNT_SEEK, f->name, r->size);
        r->failed = 1;
        return 0;
    }
    return 1;
}

static int hold_rest(gfnt_font *f) { return hold_upto(f, f->reader.whole); }

// Opens the file with the header checked.
static int open_font(fh_font **out, stream *file, const char *name, int had_error)
{
    // Zeros up to the reader, which sets its own fields (its line buffers are most of the
    // record and need none).
    gfnt_font *f = (gfnt_font *)lib_alloc_or_fail(sizeof(gfnt_font));
    if (!f)
        return FH_OPEN_BROKEN;
    memset(f, 0, offsetof(gfnt_font, reader));
    f->head.ops = &gfnt_ops_table;
    f->head.fill_rule = 1;
    f->head.units_per_em = 8192;
    f->file = file;
    if (!(f->name = lib_strdup(name ? name : ""))) {
        lib_free(f);
        return err_no_memory(), FH_OPEN_BROKEN;
    }
    gfnt_reader_init(&f->reader, file, f->name);
    if (!hold_file(f, had_error)) {
        free_font(f);
        return FH_OPEN_BROKEN;
    }
    i64 version = 0;
    gfnt_reader *r = &f->reader;
    bool native = gfnt_seek(r, 0) && gfnt_next(r) != GFNT_EOF && strcmp(r->word, "GFNT") == 0 &&
                  gfnt_next(r) == GFNT_NUMBER && gfnt_int(r, &version) && version == 1;
    bool opened = native && open_body(f);
    if (!native) {
        bool failed = r->failed;
        free_font(f);
        if (failed)
            return FH_OPEN_BROKEN;
        if (!had_error)
            err_clear();
        return FH_OPEN_NOT_MINE;
    }
    if (!opened) {
        if (!err_pending())
            err_no_memory();
        lib_free(f->head.codes);
        free_font(f);
        return FH_OPEN_BROKEN;
    }
    *out = &f->head;
    return FH_OPEN_OK;
}

int fh_gfnt_open(fh_font **out, stream *file, layer *, const char *name)
{
    char head[4];
    int had_error = err_pending();
    if (stream_seek(file, 0, SEEK_SET) != 0 || stream_read(head, 1, 4, file) != 4 || memcmp(head, "GFNT", 4) != 0) {
        if (!had_error)
            err_clear();
        return FH_OPEN_NOT_MINE;
    }
    return open_font(out, file, name, had_error);
}

// ---- glyph records and programs ----

// What a node holds (its children, outline and font), not the node itself.
static void node_clear(gfnt_node *n)
{
    for (i32 i = 0; i < n->count; i++)
        gfnt_tree_free(n->kids[i]);
    lib_free(n->kids);
    if (n->outline)
        path_release(n->outline);
    if (n->font)
        fh_typeface_list_release(n->font);
}

void gfnt_tree_free(gfnt_node *n)
{
    if (!n)
        return;
    node_clear(n);
    lib_free(n);
}

// A glyph handle and the root node of its program, taken in one block (the root is freed with
// the handle).
struct glyph_block {
    gfnt_glyph glyph;
    gfnt_node root;
};
static_assert(offsetof(glyph_block, glyph) == 0, "the handle is the block");

struct program_reader {
    gfnt_font *f;
    i32 nodes;
};

// A matrix as the rest of the line: none, tx ty, tx ty a d, or tx ty a d b c.
static int read_matrix(gfnt_reader *r, f64 m[6])
{
    f64 v[7];
    i32 n = gfnt_numbers(r, v, 7);
    m[0] = 1, m[1] = 0, m[2] = 0, m[3] = 1, m[4] = 0, m[5] = 0;
    if (n < 0 || n == 7 || (n & 1))
        return 0;
    if (n >= 2)
        m[4] = v[0], m[5] = v[1];
    if (n >= 4)
        m[0] = v[2], m[3] = v[3];
    if (n == 6)
        m[1] = v[4], m[2] = v[5];
    for (i32 i = 0; i < 6; i++)
        if (!(std::fabs(m[i]) < (i < 4 ? 64.0 : GFNT_COORD_LIMIT)))
            return -1;
    return 1;
}

static int map_point(const f64 m[6], f64 x, f64 y, f32 *ox, f32 *oy)
{
    f64 X = m[0] * x + m[2] * y + m[4], Y = m[1] * x + m[3] * y + m[5];
    if (!(std::fabs(X) <= GFNT_COORD_LIMIT && std::fabs(Y) <= GFNT_COORD_LIMIT))
        return 0;
    *ox = (f32)X, *oy = (f32)Y;
    return 1;
}

// The commands of an outline as they are read, word by word: a move starts a sub-path (ending the
// one before), lines and curves are relative to the current point, all mapped by the node's matrix
// into the font's builder.
struct outline_state {
    path_builder *b;
    const f64 *m;
    bool identity;   // m changes nothing: points go to the builder as they are
    bool started = false, segments = false;
    u8 mark = 0;
    f64 cx = 0, cy = 0;
    i32 cmd = -1, have = 0;
    f64 v[6];
};

enum { OUTLINE_MORE, OUTLINE_END, OUTLINE_BAD, OUTLINE_OUTSIDE, OUTLINE_FAILED };

static void outline_start(outline_state *o, path_builder *b, const f64 m[6])
{
    o->b = b;
    o->m = m;
    o->identity = m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0;
}

// A point of the outline (inside the bounds) mapped by the node's matrix: 0 when the mapped
// point falls outside them.
[[gnu::always_inline]] static inline int outline_point(const outline_state *o, f64 x, f64 y, f32 *ox, f32 *oy)
{
    if (o->identity) {
        *ox = (f32)x, *oy = (f32)y;
        return 1;
    }
    return map_point(o->m, x, y, ox, oy);
}

// One word of the outline (its class; for a number whether it is an integer and its value).
[[gnu::always_inline]] static inline int outline_word(outline_state *o, i32 t, i64 k, int is_int)
{
    // The sub-path's mark ("c" or "o") stands on the line of its "m"; a "c" on a later line is a
    // curve.
    if (t == GK_NEWLINE) {
        if (o->cmd == -2)
            o->cmd = -3, o->have = 0;
        return OUTLINE_MORE;
    }
    if (t == GFNT_NUMBER) {
        i32 need = o->cmd == GK_L ? 2 : o->cmd == GK_C ? 6 : o->cmd == GK_M ? 2 : 0;
        if (o->have >= need || !is_int)
            return OUTLINE_BAD;
        o->v[o->have++] = (f64)k;
        if (o->have < need)
            return OUTLINE_MORE;
        const f64 *v = o->v;
        if (o->cmd == GK_M) {
            if (std::fabs(v[0]) > GFNT_COORD_LIMIT || std::fabs(v[1]) > GFNT_COORD_LIMIT)
                return OUTLINE_OUTSIDE;
            if (o->started && !path_end_subpath(o->b, o->mark))
                return OUTLINE_FAILED;
            o->cx = v[0], o->cy = v[1];
            f32 x, y;
            if (!outline_point(o, o->cx, o->cy, &x, &y))
                return OUTLINE_OUTSIDE;
            if (!path_moveto(o->b, x, y))
                return OUTLINE_FAILED;
            o->started = true, o->segments = false, o->mark = 0;
            o->cmd = -2;   // an optional "c" or "o" may follow
        } else if (o->cmd == GK_L) {
            o->cx += v[0], o->cy += v[1];
            f32 x, y;
            if (std::fabs(o->cx) > GFNT_COORD_LIMIT || std::fabs(o->cy) > GFNT_COORD_LIMIT ||
                !outline_point(o, o->cx, o->cy, &x, &y))
                return OUTLINE_OUTSIDE;
            if (!path_lineto(o->b, x, y))
                return OUTLINE_FAILED;
            o->segments = true;
            o->have = 0;
        } else {
            f32 q[6];
            for (i32 i = 0; i < 6; i += 2)
                if (std::fabs(o->cx + v[i]) > GFNT_COORD_LIMIT || std::fabs(o->cy + v[i + 1]) > GFNT_COORD_LIMIT ||
                    !outline_point(o, o->cx + v[i], o->cy + v[i + 1], &q[i], &q[i + 1]))
                    return OUTLINE_OUTSIDE;
            o->cx += v[4], o->cy += v[5];
            if (!path_curveto(o->b, q[0], q[1], q[2], q[3], q[4], q[5]))
                return OUTLINE_FAILED;
            o->segments = true;
            o->have = 0;
        }
        return OUTLINE_MORE;
    }
    if (o->have != 0 && o->cmd != -2)
        return OUTLINE_BAD;
    if (o->cmd == -2 && (t == GK_C || t == GK_O) && o->have == 2) {
        o->mark = t == GK_O ? 1 : 0;
        o->cmd = -3, o->have = 0;
        return OUTLINE_MORE;
    }
    o->have = 0;
    if (t == GK_CLOSE)
        return o->started && !o->segments ? OUTLINE_BAD : OUTLINE_END;
    if (t == GK_M) {
        if (o->started && !o->segments)
            return OUTLINE_BAD;
        o->cmd = GK_M;
    } else if ((t == GK_L || t == GK_C) && o->started) {
        o->cmd = t;
    } else {
        return OUTLINE_BAD;
    }
    return OUTLINE_MORE;
}

// The outline as a path after its words: null (no error) when it is empty.
static int outline_take(outline_state *o, path **out)
{
    if (o->started && (!path_end_subpath(o->b, o->mark) || !(*out = path_take(o->b))))
        return 0;
    return 1;
}

// The builder the font's outlines are made in, kept empty between them.
static path_builder *font_builder(gfnt_font *f)
{
    if (!f->builder)
        f->builder = path_create();
    return f->builder;
}

// A plain whole number at s: a minus sign or none, then "0" or up to seven digits not led by 0
// (which the word reader takes for octal): the place after its digits, with its value in *v;
// null for anything else.  Digits are taken one at a time: numbers are short, and the loop that
// finds a word's end converts it on the way.
static inline const char *whole_number(const char *s, i64 *v)
{
    i64 minus = *s == '-';
    s += minus;
    const char *d = s;
    u32 k = (u32)(u8)*s - '0';
    if (k > 9)
        return nullptr;
    // The digits after the first; their count, and a 0 that leads others, are judged once they
    // end (the sum wraps harmlessly past seven digits, which are refused).
    for (u32 digit; (digit = (u32)(u8)*++s - '0') < 10;)
        k = k * 10 + digit;
    if ((u64)(s - d) > 7 || (*d == '0' && s - d > 1))
        return nullptr;
    *v = ((i64)k ^ -minus) + minus;   // signs vary at random: applied without a branch
    return s;
}

// The words of the line at q, when the line is a one-letter word and `need` plain numbers ("0",
// or up to seven digits not led by 0, after a minus sign or none), with a mark ("c" or "o") after
// them where mark is given: the numbers in v, the mark in *mark, and the line break that ends the
// line; null for any other line.
template <i32 need>
[[gnu::always_inline]] static inline const char *plain_line_numbers(const plain_text *t, const char *q, i64 *v, u8 *mark)
{
    const char *s = q + 1;
    for (i32 i = 0; i < need; i++) {
        if (!is_blank(*s))
            return nullptr;
        while (is_blank(*s))
            s++;
        if (!(s = whole_number(s, &v[i])))
            return nullptr;
    }
    while (is_blank(*s))
        s++;
    if (mark && (*s == 'c' || *s == 'o') && is_blank(s[-1]) && t->word_ends(s + 1)) {
        *mark = *s == 'o';
        for (s++; is_blank(*s);)
            s++;
    }
    return *s == '\n' && s - q <= GFNT_LINE_MAX ? s : nullptr;
}

// A plain whole number (see whole_number) after exactly one space at s: the place after its
// digits, with its value in *v; null for anything else.  The usual spelling of a segment line's
// numbers, read with no loop over blanks.  The digits are taken at fixed places (no cursor moves
// per digit); the count and a leading 0 are judged in one comparison after them: n digits stand
// for a value of at least 10^(n-1) unless n is 1, and eight never stand.
static const u32 least_of_digits[9] = {0, 0, 10, 100, 1000, 10000, 100000, 1000000, 0xFFFFFFFFu};
[[gnu::always_inline]] static inline const char *spaced_number(const char *s, i32 *v)
{
    if (s[0] != ' ')
        return nullptr;
    i32 minus = s[1] == '-';
    const char *d = s + 1 + minus;
    u32 k = (u32)(u8)d[0] - '0';
    if (k > 9)
        return nullptr;
    i32 n = 8;
#pragma GCC unroll 7
    for (i32 i = 1; i < 8; i++) {
        u32 digit = (u32)(u8)d[i] - '0';
        if (digit > 9) {
            n = i;
            break;
        }
        k = k * 10 + digit;
    }
    if (k < least_of_digits[n])
        return nullptr;
    *v = ((i32)k ^ -minus) + minus;   // signs vary at random: applied without a branch
    return d + n;
}

// The line at q in its usual spelling: a one-letter word and `need` plain whole numbers, each
// after one space, and the line break right after the last (no mark): the numbers in v and the
// line break; null for any other spelling, which plain_line_numbers reads.  Such a line is never
// longer than a line may be.
template <i32 need>
[[gnu::always_inline]] static inline const char *usual_line_numbers(const char *q, i32 *v)
{
    const char *s = q + 1;
#pragma GCC unroll 6
    for (i32 i = 0; i < need; i++)
        if (!(s = spaced_number(s, &v[i])))
            return nullptr;
    return *s == '\n' ? s : nullptr;
}

// Eight bytes at a and eight at b in one vector.
[[gnu::always_inline]] GFNT_WIDE static inline __m128i wide_two(const char *a, const char *b)
{
    return _mm_castpd_si128(
        _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64((const __m128i *)(const void *)a)), (const double *)(const void *)b));
}

// The number ending each 64-bit lane of x (at most seven digits after a byte that is none): its
// digits are the bytes after the last byte that is no digit; the lane's first four digit places
// and its last four summed into two 32-bit values.
[[gnu::always_inline]] GFNT_WIDE static inline __m256i wide_halves(__m256i x)
{
    __m256i other = _mm256_cmpgt_epi8(_mm256_sub_epi8(x, wide_load(wide_bias)), wide_load(wide_nine));
    other = _mm256_or_si256(other, _mm256_srli_epi64(other, 8));
    other = _mm256_or_si256(other, _mm256_srli_epi64(other, 16));
    other = _mm256_or_si256(other, _mm256_srli_epi64(other, 32));
    __m256i tens = _mm256_maddubs_epi16(_mm256_andnot_si256(other, _mm256_and_si256(x, wide_load(wide_low))),
                                        _mm256_set1_epi16(0x010A));
    return _mm256_madd_epi16(tens, _mm256_set1_epi32(0x00010064));
}

// A curve line at q in its usual spelling (see usual_line_numbers: "c" and six numbers), read
// whole with 32-byte vectors (AVX2): its bytes are classed into bit masks (digits, spaces, minus
// signs, zeros, the line break), the line's form is checked on the masks at once, and the six
// numbers are converted together: each number's last eight bytes are loaded into a 64-bit lane,
// the bytes before its digits (up to the first other byte from its end) cleared, and the digits
// summed in pairs, fours and eights by multiply-adds; the signs, gathered from the masks, are
// applied last.  Null for a line of any other form or longer than 63 bytes, or one whose 32-byte
// blocks would pass `limit` (the end of the padding after the file's bytes): those lines are read
// (or refused) as before.  The numbers' loads start at most five bytes before the line, which
// follows an outline's head.
[[gnu::noinline]] GFNT_WIDE static const char *wide_curve_numbers(const char *q, const char *limit, i32 *v)
{
    u64 d = 0, s = 0, m = 0, z = 0;
    u32 brk;
    i32 at = 0;
    for (;; at += 32) {
        if (limit - q < at + 32)
            return nullptr;
        __m256i x = _mm256_loadu_si256((const __m256i *)(q + at));
        // A digit's distance from '0', moved to the signed range, is below 10 there.
        u32 dd = (u32)_mm256_movemask_epi8(_mm256_cmpgt_epi8(wide_load(wide_below), _mm256_sub_epi8(x, wide_load(wide_bias))));
        u32 ss = (u32)_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, wide_load(wide_space)));
        u32 mm = (u32)_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, wide_load(wide_dash)));
        u32 zz = (u32)_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, wide_load(wide_zero)));
        brk = (u32)_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, wide_load(wide_break)));
        d |= (u64)dd << at, s |= (u64)ss << at, m |= (u64)mm << at, z |= (u64)zz << at;
        if (brk)
            break;
        if (at == 32)
            return nullptr;
    }
    // The masks hold the bytes after the line too: the checks below are judged up to the line
    // break only, and the first six numbers' ends are those of the line's.
    u32 end = (u32)at + (u32)__builtin_ctz(brk);
    u64 within = _bzhi_u64(~(u64)1, end);
    u64 starts = d & ~(d << 1), ends = d & ~(d >> 1), after_space = s << 1;
    // Eight digits in a row: bit i of r is set when bytes i to i + 7 are digits.
    u64 r = d & (d >> 1);
    r &= r >> 2;
    r &= r >> 4;
    // Every byte after the letter a digit, space or minus sign; a space after the letter; after
    // every space a digit or a minus sign, and every minus sign after a space (so no two spaces,
    // and none before the line break); a digit after every minus sign; at most seven digits, not
    // led by 0 when more than one; exactly six numbers.
    u64 bad = (within & ~(d | s | m)) | (~s & 2) | ((after_space ^ m) & ~d) | ((m << 1) & ~d) | r | (starts & z & (d >> 1));
    if (_bzhi_u64(bad, end + 1) || __builtin_popcountll(s & within) != 6)
        return nullptr;
    // The last eight bytes of each number: numbers 0, 1, 4 and 5 in one vector, 2 and 3 in the
    // other, so that the packing below gives them in order.
    const char *e[6];
    for (i32 i = 0; i < 6; i++) {
        e[i] = q + __builtin_ctzll(ends) - 7;
        ends = _blsr_u64(ends);
    }
    __m256i x0 = _mm256_inserti128_si256(_mm256_castsi128_si256(wide_two(e[0], e[1])), wide_two(e[4], e[5]), 1);
    __m256i x1 = _mm256_castsi128_si256(wide_two(e[2], e[3]));
    // Each number's halves (its first four digits and its last four) as 16-bit values, summed.
    __m256i n = _mm256_madd_epi16(_mm256_packs_epi32(wide_halves(x0), wide_halves(x1)), _mm256_set1_epi32(0x00012710));
    // The signs: the byte before each number's first digit, one bit a number, spread to lanes.
    i32 signs = (i32)_pext_u64(m, starts >> 1);
    const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 0, 0);
    __m256i neg = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(signs), bits), bits);
    n = _mm256_sub_epi32(_mm256_xor_si256(n, neg), neg);
    _mm_storeu_si128((__m128i *)v, _mm256_castsi256_si128(n));
    _mm_storel_epi64((__m128i *)(v + 4), _mm256_extracti128_si256(n, 1));
    return q + end;
}
#undef GFNT_WIDE

// The line at q as plain_line_numbers reads it, for lines not in the usual spelling; kept out of
// line, so that the usual reading has the registers.
template <i32 need>
[[gnu::noinline]] static const char *other_line_numbers(const plain_text *t, const char *q, i32 *v, u8 *mark)
{
    i64 w[need];
    const char *s = plain_line_numbers<need>(t, q, w, mark);
    if (s)
        for (i32 i = 0; i < need; i++)
            v[i] = (i32)w[i];   // at most seven digits
    return s;
}

// Lines of an outline written plainly, taken whole one after another from a line's start: "l" and
// two numbers, "c" and six, or "m" and two with its mark ("c" or "o") or none, each number a plain
// whole one (see plain_text::number).  The current point is kept in integers while they run (the
// numbers and the bounds make the sums exact).  Stops at the first line of another form, leaving
// it (and the state as the word reader would have it there) to the word by word reading; *state
// is set when a line ended the reading (a point outside the bounds, a failed append, or a move
// that leaves an empty sub-path, each judged again by the word reader).
static void plain_lines(plain_text *t, outline_state *o, int *state)
{
    if (o->have != 0 || o->cmd == -2)
        return;
    const char *q = t->p;
    i64 cx = (i64)o->cx, cy = (i64)o->cy;
    const i64 limit = (i64)GFNT_COORD_LIMIT;
    for (;;) {
        char c = q[0];
        i32 need = c == 'c' ? 6 : 2;
        if ((c != 'l' && c != 'c' && c != 'm') || !is_blank(q[1]))
            break;
        i64 v[6];
        u8 mark = 0;
        const char *s = need == 6 ? plain_line_numbers<6>(t, q, v, nullptr)
                                  : plain_line_numbers<2>(t, q, v, c == 'm' ? &mark : nullptr);
        if (!s)
            break;
        int st = OUTLINE_MORE;
        if (c == 'l') {
            if (!o->started)
                break;
            i64 x = cx + v[0], y = cy + v[1];
            f32 X, Y;
            if (std::abs(x) > limit || std::abs(y) > limit || !outline_point(o, (f64)x, (f64)y, &X, &Y))
                st = OUTLINE_OUTSIDE;
            else if (!path_lineto(o->b, X, Y))
                st = OUTLINE_FAILED;
            cx = x, cy = y;
            o->segments = true;
            o->cmd = GK_L;
        } else if (c == 'c') {
            if (!o->started)
                break;
            f32 p[6];
            for (i32 i = 0; i < 6 && st == OUTLINE_MORE; i += 2) {
                i64 x = cx + v[i], y = cy + v[i + 1];
                if (std::abs(x) > limit || std::abs(y) > limit || !outline_point(o, (f64)x, (f64)y, &p[i], &p[i + 1]))
                    st = OUTLINE_OUTSIDE;
            }
            if (st == OUTLINE_MORE && !path_curveto(o->b, p[0], p[1], p[2], p[3], p[4], p[5]))
                st = OUTLINE_FAILED;
            cx += v[4], cy += v[5];
            o->segments = true;
            o->cmd = GK_C;
        } else {
            f32 X, Y;
            if (o->started && !o->segments)
                st = OUTLINE_BAD;
            else if (std::abs(v[0]) > limit || std::abs(v[1]) > limit)
                st = OUTLINE_OUTSIDE;
            else if (o->started && !path_end_subpath(o->b, o->mark))
                st = OUTLINE_FAILED;
            else if (!outline_point(o, (f64)v[0], (f64)v[1], &X, &Y))
                st = OUTLINE_OUTSIDE;
            else if (!path_moveto(o->b, X, Y))
                st = OUTLINE_FAILED;
            cx = v[0], cy = v[1];
            o->started = true, o->segments = false, o->mark = mark;
            o->cmd = -3;
        }
        if (st != OUTLINE_MORE) {
            *state = st;
            break;
        }
        q = s + 1;
    }
    o->cx = (f64)cx, o->cy = (f64)cy;
    t->p = t->line = q;
}

// Room for `more` points and segments in the font's sub-path buffers, and for one more sub-path
// in its list: 1; 0 when the pool fails (the reason recorded); -1 when the outline would pass a
// path's limits (the builder judges it).
static int contour_room(gfnt_font *f, i32 points, i32 more, i32 parts)
{
    if (points + more > f->contour_cap) {
        i32 cap = f->contour_cap ? f->contour_cap * 2 : 256;
        while (cap < points + more)
            cap *= 2;
        if (cap > (1 << 26))
            return -1;
        f32 *p = (f32 *)lib_realloc(f->contour, (u32)cap * 8u);
        if (p)
            f->contour = p;
        u8 *k = p ? (u8 *)lib_realloc(f->contour_kinds, (u32)cap) : nullptr;
        if (!k)
            return err_no_memory(), 0;
        f->contour_kinds = k, f->contour_cap = cap;
    }
    if (parts >= f->parts_cap) {
        if (parts >= 0xFFFF)
            return -1;
        i32 cap = f->parts_cap ? f->parts_cap * 2 : 16;
        path_part_size *sizes = (path_part_size *)lib_realloc(f->part_sizes, (u32)cap * (u32)sizeof *sizes);
        if (sizes)
            f->part_sizes = sizes;
        gfnt_part *l = sizes ? (gfnt_part *)lib_realloc(f->parts, (u32)cap * (u32)sizeof *l) : nullptr;
        if (!l)
            return err_no_memory(), 0;
        f->parts = l, f->parts_cap = cap;
    }
    return 1;
}

// The box of a sub-path's points (pairs of x and y, at least one), two points at a time.
static path_box contour_box(const f32 *p, i32 points)
{
    __m128 first = _mm_castpd_ps(_mm_load1_pd((const double *)(const void *)p));
    __m128 lo = first, hi = first;
    i32 i = 0;
    for (; i + 2 <= points; i += 2) {
        __m128 v = _mm_loadu_ps(p + 2 * i);
        lo = _mm_min_ps(lo, v), hi = _mm_max_ps(hi, v);
    }
    if (i < points) {
        __m128 v = _mm_castpd_ps(_mm_load1_pd((const double *)(const void *)(p + 2 * i)));
        lo = _mm_min_ps(lo, v), hi = _mm_max_ps(hi, v);
    }
    lo = _mm_min_ps(lo, _mm_movehl_ps(lo, lo)), hi = _mm_max_ps(hi, _mm_movehl_ps(hi, hi));
    f32 l[4], h[4];
    _mm_storeu_ps(l, lo), _mm_storeu_ps(h, hi);
    return {l[0], l[1], h[0], h[1]};
}

// An outline under the identity matrix whose every line is plainly written ("m", "l" and "c"
// lines as plain_line_numbers takes them, then "]"), decoded into the font's buffers one sub-path
// after another and made into one packed path at its end, with the components the builder would
// make: the checks that the word reader makes at each point (the bounds) are made once on each
// sub-path's box.  1 with the outline (null when empty); -1, nothing kept, when any line is written
// otherwise (or a point falls outside the bounds), for the plain and word readings to read and
// judge; 0 when the pool fails.
static int read_fast_outline(gfnt_font *f, i32 offset, const f64 m[6], path **out)
{
    if (!(m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0) || offset >= f->reader.size)
        return -1;
    plain_text t(f, offset);
    // "edges" and "[" each alone on its line: the usual bytes, or as plain text.
    if (memcmp(t.p, "edges\n[\n", 8) == 0)
        t.p = t.line = t.p + 8;
    else if (!t.to_word() || !t.word("edges") || (t.blanks(), *t.p != '\n') || !t.next_line() || !t.to_word() ||
             !t.word("[") || (t.blanks(), *t.p != '\n') || !t.next_line() || t.p != t.line)
        return -1;
    const f32 limit = (f32)GFNT_COORD_LIMIT;
    const char *q = t.p;
    i32 parts = 0;
    i64 cx = 0, cy = 0;
    u8 mark = 0;
    int result = -1;
    // The points and segment kinds are written through cursors into the font's buffers, held in
    // locals (they move only when they grow), so that storing a kind does not make the buffers'
    // places be read again.  The open sub-path starts at `first` and `first_kind`.
    f32 *pt = f->contour, *pt_end = f->contour ? f->contour + 2 * f->contour_cap : nullptr;
    u8 *kd = f->contour_kinds;
    i32 first = 0, first_kind = 0;
    auto points = [&]() { return (i32)(pt - f->contour) / 2; };
    // Room for `more` points (and segment kinds) and one more sub-path: 1, or what contour_room
    // answers.
    auto grow = [&](i32 more) -> int {
        i32 n = points(), segments = (i32)(kd - f->contour_kinds);
        int grown = contour_room(f, n, more, parts);
        if (grown > 0) {
            pt = f->contour + 2 * n, pt_end = f->contour + 2 * f->contour_cap;
            kd = f->contour_kinds + segments;
        }
        return grown;
    };
    // The open sub-path ended as the builder ends one: a line back to its start when its last
    // point is elsewhere; its box, which holds every point, is taken and checked against the
    // bounds.
    auto finish = [&]() __attribute__((always_inline)) -> int {
        const f32 *start = f->contour + 2 * first;
        i32 n = points() - first, segments = (i32)(kd - f->contour_kinds) - first_kind;
        path_box box = contour_box(start, n);
        if (segments == 0 || !(box.x0 >= -limit && box.y0 >= -limit && box.x1 <= limit && box.y1 <= limit))
            return -1;
        if (parts >= f->parts_cap || pt_end - pt < 2) {
            int room = grow(1);
            if (room <= 0)
                return room;
            start = f->contour + 2 * first;
        }
        u8 add_line = start[0] != pt[-2] || start[1] != pt[-1];
        if (add_line) {
            *kd++ = PATH_LINE;
            pt[0] = start[0], pt[1] = start[1];
            pt += 2;
        }
        f->part_sizes[parts] = {n + add_line, segments + add_line};
        f->parts[parts] = {box, mark, add_line};
        parts++;
        first = points(), first_kind = (i32)(kd - f->contour_kinds);
        return 1;
    };
    // Room for three more points (and segment kinds): 1, or what contour_room answers.
    auto room = [&]() -> int { return (uintptr_t)pt_end - (uintptr_t)pt >= 6 * sizeof(f32) ? 1 : grow(3); };
    // Each line: its numbers (the usual spelling first, then any plain one), room for its points,
    // then its points; a segment needs a sub-path started.
    bool started = false;
    for (;;) {
        char c = q[0];
        i32 v[6];
        const char *s;
        if (c == 'c') {
            if (!(s = (gfnt_wide ? wide_curve_numbers(q, t.end + 16, v) : nullptr) ?: usual_line_numbers<6>(q, v)
                          ?: other_line_numbers<6>(&t, q, v, nullptr)) ||
                (result = room()) <= 0 || (result = -1, !started))
                break;
            f32 x1 = (f32)(cx + v[0]), y1 = (f32)(cy + v[1]), x2 = (f32)(cx + v[2]), y2 = (f32)(cy + v[3]);
            cx += v[4], cy += v[5];
            f32 x3 = (f32)cx, y3 = (f32)cy;
            // A curve whose first control is its start and whose second is its end is the
            // builder's straight line.
            if (x1 == pt[-2] && y1 == pt[-1] && x2 == x3 && y2 == y3) {
                *kd++ = PATH_LINE;
                pt[0] = x2, pt[1] = y2;
                pt += 2;
            } else {
                *kd++ = PATH_CURVE;
                pt[0] = x1, pt[1] = y1, pt[2] = x2, pt[3] = y2, pt[4] = x3, pt[5] = y3;
                pt += 6;
            }
        } else if (c == 'l') {
            if (!(s = usual_line_numbers<2>(q, v) ?: other_line_numbers<2>(&t, q, v, nullptr)) ||
                (result = room()) <= 0 || (result = -1, !started))
                break;
            cx += v[0], cy += v[1];
            *kd++ = PATH_LINE;
            pt[0] = (f32)cx, pt[1] = (f32)cy;
            pt += 2;
        } else if (c == 'm') {
            u8 new_mark = 0;
            if (!(s = usual_line_numbers<2>(q, v) ?: other_line_numbers<2>(&t, q, v, &new_mark)) ||
                (result = room()) <= 0 || (result = -1, started && (result = finish()) <= 0))
                break;
            result = -1;
            cx = v[0], cy = v[1];
            pt[0] = (f32)cx, pt[1] = (f32)cy;
            pt += 2;
            mark = new_mark;
            started = true;
        } else if (c == ']') {
            // The closing word, ending its word, on a line no longer than a line.
            if (!t.word_ends(q + 1))
                break;
            t.p = t.line = q;
            if (!t.line_fits() || (started && (result = finish()) <= 0))
                break;
            if (parts > 0) {
                path *p = path_new_packed(parts, f->part_sizes);
                if (!p)
                    return 0;
                path_component *c0 = p->components[0];
                memcpy(c0->points, f->contour, 8u * (u32)points());
                memcpy(c0->kinds, f->contour_kinds, (u32)(kd - f->contour_kinds));
                for (i32 i = 0; i < parts; i++) {
                    path_component *ci = p->components[i];
                    ci->box = f->parts[i].box;
                    ci->mark = f->parts[i].mark;
                    ci->closing_line_added = f->parts[i].closing_line_added;
                }
                *out = p;
            }
            return 1;
        } else {
            break;
        }
        q = s + 1;
    }
    return result;
}

// The outline at `offset` from the bytes in memory: 1 with the outline as the word reader gives
// it; -1 when the word reader is to read it; 0 after a failure (its reason recorded).
static int read_plain_outline(gfnt_font *f, i32 offset, const f64 m[6], path **out)
{
    if (offset >= f->reader.size)
        return -1;
    plain_text t(f, offset);
    // "edges" and "[", each alone on its line after any blank lines.
    if (!t.to_word() || !t.word("edges") || (t.blanks(), *t.p != '\n') || !t.next_line() || !t.to_word() ||
        !t.word("[") || (t.blanks(), *t.p != '\n') || !t.next_line())
        return -1;
    outline_state o;
    path_builder *b = font_builder(f);
    if (!b)
        return 0;
    outline_start(&o, b, m);
    for (int state = OUTLINE_MORE; state == OUTLINE_MORE;) {
        const char *at = t.p;
        if (t.p == t.line)
            plain_lines(&t, &o, &state);
        // A line the plain lines stopped at is read word by word; a state they set is judged
        // below like any other.
        i32 word = -1;
        i64 k = 0;
        if (t.p == at && state == OUTLINE_MORE) {
            t.blanks();
            char c = *t.p;
            if (c == '\n') {
                if (!t.next_line())
                    state = OUTLINE_BAD;
                word = GK_NEWLINE;
            } else if ((c >= '0' && c <= '9') || c == '-') {
                if (!t.number(&k))
                    state = OUTLINE_BAD;
                word = GFNT_NUMBER;
            } else {
                word = c == 'm' ? GK_M : c == 'l' ? GK_L : c == 'c' ? GK_C : c == 'o' ? GK_O : c == ']' ? GK_CLOSE : -1;
                if (word < 0 || !t.word_ends(t.p + 1))
                    state = OUTLINE_BAD;
                t.p++;
            }
        }
        if (state == OUTLINE_MORE && word >= 0)
            state = outline_word(&o, word, k, 1);
        if (state == OUTLINE_END && !t.line_fits())
            state = OUTLINE_BAD;
        if (state == OUTLINE_FAILED || (state == OUTLINE_END && !outline_take(&o, out))) {
            path_builder_reset(o.b);
            return 0;
        }
        if (state != OUTLINE_MORE && state != OUTLINE_END) {
            path_builder_reset(o.b);
            return -1;
        }
    }
    return 1;
}

// A number of the usual glyph record: a plain whole number after one space (see spaced_number)
// within the bounds, other than a minus zero (a float of its own to the word reader): the place
// after it; null for anything else.
[[gnu::always_inline]] static inline const char *record_number(const char *s, i32 *v)
{
    const char *e = spaced_number(s, v);
    return e && !(*v == 0 && e[-2] == '-') && std::abs(*v) <= (i32)GFNT_COORD_LIMIT ? e : nullptr;
}

// Four record numbers, each after one space, into out; the end of the last, or null.
static const char *record_four(const char *s, f32 *out)
{
    for (i32 i = 0; i < 4 && s; i++) {
        i32 v;
        if ((s = record_number(s, &v)))
            out[i] = (f32)v;
    }
    return s;
}

// The usual glyph record: "gob" P, "horiz" and four numbers, "vert" and four numbers on one line,
// single spaces between the words, and "]" alone on the next line.  1 with the values; -1 when
// the record is written otherwise.
static int usual_record(gfnt_font *f, i32 offset, gfnt_glyph *g, i64 *program)
{
    const char *s = f->reader.bytes + offset;
    i32 v;
    if (memcmp(s, "gob", 3) != 0 || !(s = spaced_number(s + 3, &v)) || v < 0 || (v == 0 && s[-2] == '-') ||
        memcmp(s, " horiz", 6) != 0)
        return -1;
    *program = v;
    if (!(s = record_four(s + 6, g->horiz)) || memcmp(s, " vert", 5) != 0 || !(s = record_four(s + 5, g->vert)))
        return -1;
    return s - (f->reader.bytes + offset) < GFNT_LINE_MAX && s[0] == '\n' && s[1] == ']' && s[2] == '\n' ? 1 : -1;
}

// A glyph record from the bytes in memory: "gob" P, "horiz" and "vert" with four numbers each, in
// any order, up to "]".  1 with the values; -1 when the word reader is to read it.
static int read_plain_record(gfnt_font *f, i32 offset, gfnt_glyph *g, i64 *program)
{
    if (offset >= f->reader.size)
        return -1;
    if (usual_record(f, offset, g, program) > 0)
        return 1;
    *program = -1;
    plain_text t(f, offset);
    for (;;) {
        if (!t.to_word())
            return -1;
        if (t.word("]"))
            return *program >= 0 && t.line_fits() ? 1 : -1;
        if (t.word("gob")) {
            // The program's offset stands on the line of its word.
            t.blanks();
            if (!t.number(program) || *program < 0)
                return -1;
            continue;
        }
        f32 *to = t.word("horiz") ? g->horiz : t.word("vert") ? g->vert : nullptr;
        if (!to)
            return -1;
        for (i32 i = 0; i < 4; i++) {
            i64 v;
            // A minus zero is a float of its own to the word reader: left to it.
            if (!t.to_word() || (t.p[0] == '-' && t.p[1] == '0') || !t.number(&v) ||
                std::fabs((f64)v) > GFNT_COORD_LIMIT)
                return -1;
            to[i] = (f32)v;
        }
    }
}

// A path node with no matrix from the bytes in memory: "path" E G alone on its line.  1 with the
// two offsets; -1 when the word reader is to read the node.
static int read_plain_path_node(gfnt_font *f, i32 offset, i64 *outline, i64 *gc)
{
    if (offset >= f->reader.size)
        return -1;
    // The usual form: single spaces, the line's end right after G (a minus zero is 0 here, as
    // the plain reading below takes it).
    const char *s = f->reader.bytes + offset;
    i32 e, g;
    if (memcmp(s, "path", 4) == 0 && (s = spaced_number(s + 4, &e)) && e >= 0 && (s = spaced_number(s, &g)) &&
        g >= 0 && *s == '\n') {
        *outline = e, *gc = g;
        return 1;
    }
    plain_text t(f, offset);
    if (!t.to_word() || !t.word("path") || (t.blanks(), !t.number(outline)) || *outline < 0 ||
        (t.blanks(), !t.number(gc)) || *gc < 0)
        return -1;
    t.blanks();
    return *t.p == '\n' && t.next_line() ? 1 : -1;
}

// The outline at `offset` under m; *out stays null for an empty outline.
static int read_outline(gfnt_font *f, i32 offset, const f64 m[6], path **out)
{
    gfnt_reader *r = &f->reader;
    *out = nullptr;
    if (f->reader.bytes) {
        int plain = read_fast_outline(f, offset, m, out);
        if (plain >= 0)
            return plain;
        plain = read_plain_outline(f, offset, m, out);
        if (plain >= 0)
            return plain;
    }
    if (!gfnt_seek(r, offset) || gfnt_next_skip_lines(r) != GK_EDGES || gfnt_next(r) != GK_NEWLINE ||
        gfnt_next_skip_lines(r) != GK_OPEN || gfnt_next(r) != GK_NEWLINE)
        return r->failed ? 0 : fail_at(f, ERR_GFNT_OUTLINE, offset);
    outline_state o;
    path_builder *b = font_builder(f);
    if (!b)
        return 0;
    outline_start(&o, b, m);
    int state = OUTLINE_MORE;
    while (state == OUTLINE_MORE) {
        i64 k;
        int is_int;
        i32 t = gfnt_next_int(r, &k, &is_int);
        if (t == GFNT_EOF) {
            // The file ends inside the outline: no outline.
            path_builder_reset(o.b);
            return !r->failed;
        }
        state = outline_word(&o, t, k, is_int);
    }
    int ok = state == OUTLINE_END && outline_take(&o, out);
    path_builder_reset(o.b);
    if (ok || state == OUTLINE_END || state == OUTLINE_FAILED)
        return ok;
    if (state == OUTLINE_OUTSIDE)
        return fail_at(f, ERR_GFNT_BOUNDS, r->line_offset);
    return r->failed ? 0 : fail_at(f, ERR_GFNT_OUTLINE, r->line_offset);
}

static gfnt_node *read_node(program_reader *pr, i32 offset, i32 depth);

static int node_int(gfnt_reader *r, i64 *v)
{
    return gfnt_next(r) == GFNT_NUMBER && gfnt_int(r, v) && *v >= 0 && *v <= 0x7FFFFFFF;
}

// An offset, then a matrix to the end of the line: 1; 0 when malformed; -1 after an error.
static int offset_then_matrix(gfnt_font *f, gfnt_node *n, i64 *offset)
{
    int mok;
    if (!node_int(&f->reader, offset) || (mok = read_matrix(&f->reader, n->m)) == 0)
        return 0;
    if (mok < 0)
        return fail_at(f, ERR_GFNT_BOUNDS, n->offset), -1;
    return 1;
}

static int kids(gfnt_node *n, i32 count)
{
    n->kids = (gfnt_node **)lib_calloc_or_fail((u32)count, sizeof(gfnt_node *));
    if (!n->kids)
        return 0;
    n->count = count;
    return 1;
}

// A "char" node's font: a generic font by number, else a font file by name.
static typeface_list *char_font(gfnt_font *f, const char *word, bool quoted, i32 offset)
{
    typeface_list *font = nullptr;
    char *end;
    long index = quoted ? -1 : strtol(word, &end, 10);
    if (!quoted && *word && *end == 0) {
        font = rip_font_map_get((i32)index);
        if (!font && !err_pending())
            fail_at(f, ERR_GFNT_CHAR_NODE, offset);
    } else if (!fh_load_font(word, rip.general_chain, nullptr, &font)) {
        font = nullptr;
    }
    if (font && fh_font_kind(font) == 2) {
        fh_typeface_list_release(font);
        return fail(f, ERR_GFNT_NATIVE_CHAR), nullptr;
    }
    return font;
}

static gfnt_node *read_node_body(program_reader *pr, gfnt_node *n, i32 depth)
{
    gfnt_font *f = pr->f;
    gfnt_reader *r = &f->reader;
    i64 a, b;
    int code = ERR_GFNT_NODE;
    if (f->reader.bytes) {
        if (read_plain_path_node(f, n->offset, &a, &b) > 0) {
            n->kind = GFNT_NODE_PATH;
            if (!read_outline(f, (i32)a, n->m, &n->outline) || !(n->gc = gfnt_gc_at(f, (i32)b, 0)))
                return nullptr;
            return n;
        }
        gfnt_seek(r, n->offset);
    }
    switch (n->kind = gfnt_next_skip_lines(r)) {
    case GK_PATH: {
        n->kind = GFNT_NODE_PATH;
        code = ERR_GFNT_NODE;
        int ok = node_int(r, &a) ? offset_then_matrix(f, n, &b) : 0;
        if (ok <= 0) {
            if (ok < 0)
                return nullptr;
            break;
        }
        if (!read_outline(f, (i32)a, n->m, &n->outline) || !(n->gc = gfnt_gc_at(f, (i32)b, 0)))
            return nullptr;
        return n;
    }
    case GK_IMAGE: {
        n->kind = GFNT_NODE_IMAGE;
        code = ERR_GFNT_IMAGE_NODE;
        int ok = offset_then_matrix(f, n, &a);
        if (ok <= 0) {
            if (ok < 0)
                return nullptr;
            break;
        }
        n->image_offset = (i32)a;
        return n;
    }
    case GK_TRANSFORM: {
        n->kind = GFNT_NODE_TRANSFORM;
        code = ERR_GFNT_TRANSFORM_NODE;
        int ok = offset_then_matrix(f, n, &a);
        if (ok <= 0) {
            if (ok < 0)
                return nullptr;
            break;
        }
        if (!kids(n, 1) || !(n->kids[0] = read_node(pr, (i32)a, depth + 1)))
            return nullptr;
        return n;
    }
    case GK_COMPOSITE: {
        static const i32 ops[][2] = {{GK_OVER, 0}, {GK_IN, 1}, {GK_OUT, 2}, {GK_ATOP, 10},
                                     {GK_XOR, 4}, {GK_PLUSC, 5}, {GK_PLUSW, 6}};
        static const i32 spaces[][2] = {{GK_XYZ, 1}, {GK_LAB, 2}, {GK_RGB, 5}, {GK_RGB_LINEAR, 6},
                                        {GK_CMY, 14}, {GK_MONO, 15}};
        n->kind = GFNT_NODE_COMPOSITE;
        code = ERR_GFNT_COMPOSITE;
        i32 token = gfnt_next(r);
        n->op = keyword_value(token, ops, 7);
        if (n->op < 0 || !node_int(r, &a) || !node_int(r, &b))
            break;
        i32 t = gfnt_next(r);
        n->space = 0;
        if (t != GK_NEWLINE && t != GFNT_EOF) {
            n->space = keyword_value(t, spaces, 6);
            if (n->space < 0 || ((t = gfnt_next(r)) != GK_NEWLINE && t != GFNT_EOF))
                break;
        }
        if (n->space == 0) {
            if (n->op == 5 || n->op == 6)
                break;
            n->space = 2;
        }
        if (!kids(n, 2) || !(n->kids[0] = read_node(pr, (i32)a, depth + 1)) ||
            !(n->kids[1] = read_node(pr, (i32)b, depth + 1)))
            return nullptr;
        return n;
    }
    case GK_CHOICE: {
        n->kind = GFNT_NODE_CHOICE;
        code = ERR_GFNT_CHOICE_NODE;
        f64 v[65];
        if (!node_int(r, &a))
            break;
        n->state = (i32)a;
        i32 count = gfnt_numbers(r, v, 65);
        if (count < 1 || count > 64)
            break;
        if (!kids(n, count))
            return nullptr;
        for (i32 i = 0; i < count; i++) {
            if (!(v[i] >= 0 && v[i] < 2147483647.0))
                return fail_at(f, code, n->offset), nullptr;
            if (v[i] != 0 && !(n->kids[i] = read_node(pr, (i32)v[i], depth + 1)))
                return nullptr;
        }
        return n;
    }
    case GK_CHAR: {
        n->kind = GFNT_NODE_CHAR;
        code = ERR_GFNT_CHAR_NODE;
        i32 t = gfnt_next(r);
        if (t == GK_NEWLINE || t == GFNT_EOF || r->word_length == 0)
            break;
        bool quoted = r->quoted;
        char fname[GFNT_LINE_MAX + 1];
        memcpy(fname, r->word, (size_t)r->word_length + 1);
        i64 c;
        if (gfnt_next(r) != GFNT_NUMBER || !gfnt_int(r, &c) || c < -1 || c > 0xFFFF)
            break;
        t = gfnt_next(r);
        if (strcmp(r->word, "h") != 0 && strcmp(r->word, "v") != 0)
            break;
        n->vertical = r->word[0] == 'v';
        int ok = offset_then_matrix(f, n, &b);
        if (ok <= 0) {
            if (ok < 0)
                return nullptr;
            break;
        }
        n->code = (i32)c;
        if (!(n->font = char_font(f, fname, quoted, n->offset)) || !(n->gc = gfnt_gc_at(f, (i32)b, 0)))
            return nullptr;
        return n;
    }
    default:
        break;
    }
    return r->failed ? nullptr : (fail_at(f, code, n->offset), nullptr);
}

// The node at `offset` into n (zeroed, its own or a glyph's root): 1; 0 (what n holds freed)
// with the error set.
static int read_node_into(program_reader *pr, gfnt_node *n, i32 offset, i32 depth)
{
    n->offset = offset;
    n->m[0] = n->m[3] = 1;
    if (!read_node_body(pr, n, depth)) {
        node_clear(n);
        return 0;
    }
    return 1;
}

// The checks made before a node is read: 1, or 0 with the error set.
static int node_allowed(program_reader *pr, i32 offset, i32 depth)
{
    gfnt_font *f = pr->f;
    if (depth > GFNT_MAX_DEPTH)
        return fail_at(f, ERR_GFNT_DEPTH, offset);
    if (++pr->nodes > GFNT_MAX_NODES)
        return fail_at(f, ERR_GFNT_TOO_LARGE, offset);
    // Over the bytes in memory the word reader is moved to the node only when it reads it (such
    // a place is always reached).
    if (!f->reader.bytes && !gfnt_seek(&f->reader, offset))
        return fail_at(f, ERR_GFNT_NODE, offset);
    return 1;
}

static gfnt_node *read_node(program_reader *pr, i32 offset, i32 depth)
{
    if (!node_allowed(pr, offset, depth))
        return nullptr;
    gfnt_node *n = (gfnt_node *)lib_calloc_or_fail(1, sizeof(gfnt_node));
    if (!n)
        return nullptr;
    if (!read_node_into(pr, n, offset, depth)) {
        lib_free(n);
        return nullptr;
    }
    return n;
}

// Exactly n numbers, newlines between them ignored.
static int exact_numbers(gfnt_reader *r, f64 *v, i32 n)
{
    for (i32 i = 0; i < n; i++)
        if (gfnt_next_skip_lines(r) != GFNT_NUMBER || !gfnt_float(r, &v[i]))
            return 0;
    return 1;
}

static gfnt_glyph *read_program(gfnt_font *f, gfnt_glyph *g, i32 slot, i64 program);

gfnt_glyph *gfnt_glyph_read(gfnt_font *f, i32 slot)
{
    gfnt_reader *r = &f->reader;
    if (!hold_rest(f))
        return nullptr;
    // The word reader is moved to the record only when it reads it (a place in the bytes in
    // memory is always reached).
    if (slot < 0 || slot >= f->glyphs || f->records[slot] < 0 || (!f->reader.bytes && !gfnt_seek(r, f->records[slot])))
        return fail_at(f, ERR_GFNT_GLYPH, slot), nullptr;
    // Cleared here, where its size is known, rather than by the pool.
    glyph_block *block = (glyph_block *)lib_alloc_or_fail(sizeof(glyph_block));
    if (!block)
        return nullptr;
    memset(block, 0, sizeof *block);
    gfnt_glyph *g = &block->glyph;
    i64 program = -1;
    if (f->reader.bytes) {
        if (read_plain_record(f, f->records[slot], g, &program) > 0)
            return read_program(f, g, slot, program);
        gfnt_seek(r, f->records[slot]);
    }
    program = -1;
    memset(g, 0, sizeof *g);
    for (;;) {
        i32 t = gfnt_next_skip_lines(r);
        f64 v[4];
        if (t == GK_CLOSE)
            break;
        if (t == GK_GOB && node_int(r, &program))
            continue;
        if ((t == GK_HORIZ || t == GK_VERT) && exact_numbers(r, v, 4)) {
            f32 *to = t == GK_HORIZ ? g->horiz : g->vert;
            bool inside = true;
            for (i32 i = 0; i < 4; i++)
                inside = inside && std::fabs(v[i]) <= GFNT_COORD_LIMIT, to[i] = narrow(v[i]);
            if (inside)
                continue;
        }
        program = -1;
        break;
    }
    return read_program(f, g, slot, program);
}

// The glyph's program after its record; the glyph, or null (freed) with the error set.
static gfnt_glyph *read_program(gfnt_font *f, gfnt_glyph *g, i32 slot, i64 program)
{
    gfnt_reader *r = &f->reader;
    program_reader pr = {f, 0};
    if (program < 0) {
        lib_free(g);
        return r->failed ? nullptr : (fail_at(f, ERR_GFNT_GLYPH, slot), nullptr);
    }
    gfnt_node *root = &((glyph_block *)g)->root;
    if (!node_allowed(&pr, (i32)program, 0) || !read_node_into(&pr, root, (i32)program, 0)) {
        lib_free(g);
        return nullptr;
    }
    g->program = root;
    return g;
}

// ---- kerning ----

static int class_list_add(gfnt_font *f, i32 glyph, i32 cls)
{
    if (!f->classes && !(f->classes = (i32 **)lib_calloc_or_fail((u32)f->glyphs, sizeof(i32 *))))
        return 0;
    i32 *l = f->classes[glyph];
    i32 n = l ? l[0] : 0;
    for (i32 i = 1; i <= n; i++)
        if (l[i] == cls)
            return 1;
    i32 *m = (i32 *)lib_realloc(l, (u32)(n + 2) * sizeof(i32));
    if (!m)
        return err_no_memory(), 0;
    m[0] = n + 1;
    m[n + 1] = cls;
    f->classes[glyph] = m;
    return 1;
}

static void kern_drop(gfnt_font *f)
{
    if (f->classes)
        for (i32 i = 0; i < f->glyphs; i++)
            lib_free(f->classes[i]);
    lib_free(f->classes);
    f->classes = nullptr;
    for (i32 d = 0; d < 2; d++) {
        lib_free(f->pairs[d]);
        f->pairs[d] = nullptr;
        f->pair_used[d] = f->pair_cap[d] = 0;
        f->kern_read[d] = -1;
    }
    f->kern_offset = 0;
}

static int pair_add(gfnt_font *f, i32 d, const f64 v[4])
{
    if (f->pair_used[d] == f->pair_cap[d]) {
        i32 cap = f->pair_cap[d] ? f->pair_cap[d] * 2 : 16;
        i32 *m = (i32 *)lib_realloc(f->pairs[d], (u32)cap * 4 * sizeof(i32));
        if (!m)
            return err_no_memory(), 0;
        f->pairs[d] = m, f->pair_cap[d] = cap;
    }
    i32 *e = f->pairs[d] + 4 * f->pair_used[d]++;
    for (i32 i = 0; i < 4; i++)
        e[i] = (i32)v[i];
    return 1;
}

// Reads the whole kern section once: classes, then pairs of both directions kept in file order
// and sorted by their classes for lookup (the first pair of the file wins).
static int kern_read(gfnt_font *f)
{
    gfnt_reader *r = &f->reader;
    if (!hold_rest(f))
        return 0;
    if (!gfnt_seek(r, f->kern_offset) || gfnt_next_skip_lines(r) != GK_KERN || gfnt_next(r) != GK_NEWLINE ||
        gfnt_next_skip_lines(r) != GK_OPEN || gfnt_next(r) != GK_NEWLINE)
        return r->failed ? 0 : fail(f, ERR_GFNT_KERN);
    bool any_set = false;
    for (;;) {
        i32 t = gfnt_next_skip_lines(r);
        static f64 v[GFNT_LINE_MAX / 2 + 1];   // a line holds no more numbers
        if (t == GK_CLOSE)
            break;
        if (t == GK_SET) {
            i32 n = gfnt_numbers(r, v, GFNT_LINE_MAX / 2 + 1);
            if (n < 1 || !(v[0] >= 0 && v[0] <= 0xFFFF))
                return fail(f, ERR_GFNT_KERN);
            for (i32 i = 1; i < n; i++) {
                i32 slot = v[i] >= 0 && v[i] <= 0xFFFF ? fh_code_lookup((i32)v[i], f->head.codes, nullptr) : -1;
                if (slot >= 0 && slot < f->glyphs && !class_list_add(f, slot, (i32)v[0]))
                    return 0;
            }
            any_set = true;
            continue;
        }
        if (t == GK_HORIZ || t == GK_VERT) {
            if (!any_set)
                return fail(f, ERR_GFNT_KERN_CLASSES);
            if (gfnt_numbers(r, v, 4) != 4 || !(v[0] >= 0 && v[0] <= 0xFFFF && v[1] >= 0 && v[1] <= 0xFFFF) ||
                !(std::fabs(v[2]) <= GFNT_COORD_LIMIT && std::fabs(v[3]) <= GFNT_COORD_LIMIT))
                return fail(f, ERR_GFNT_KERN);
            if (!pair_add(f, t == GK_VERT, v))
                return 0;
            continue;
        }
        return r->failed ? 0 : fail(f, ERR_GFNT_KERN);
    }
    for (i32 d = 0; d < 2; d++) {
        struct pair {
            i32 v[4];
        };
        pair *p = (pair *)f->pairs[d];
        std::stable_sort(p, p + f->pair_used[d], [](const pair &x, const pair &y) {
            return x.v[0] != y.v[0] ? x.v[0] < y.v[0] : x.v[1] < y.v[1];
        });
        f->kern_read[d] = 1;
    }
    return 1;
}

static const i32 *pair_find(const gfnt_font *f, i32 d, i32 c1, i32 c2)
{
    i32 lo = 0, hi = f->pair_used[d];
    while (lo < hi) {
        i32 mid = (lo + hi) / 2;
        const i32 *e = f->pairs[d] + 4 * mid;
        if (e[0] < c1 || (e[0] == c1 && e[1] < c2))
            lo = mid + 1;
        else
            hi = mid;
    }
    const i32 *e = f->pairs[d] + 4 * lo;
    return lo < f->pair_used[d] && e[0] == c1 && e[1] == c2 ? e : nullptr;
}

static int gfnt_kern(f32 *dx, f32 *dy, fh_font *font, i32 left, i32 right, const f64 m[4], int horizontal)
{
    gfnt_font *f = (gfnt_font *)font;
    *dx = *dy = 0;
    i32 d = horizontal ? 0 : 1;
    if (f->kern_offset == 0 || f->kern_read[d] < 0)
        return 1;
    if (f->kern_read[d] == 0 && !kern_read(f)) {
        kern_drop(f);
        return 0;
    }
    if (!f->classes || left < 0 || right < 0 || left >= f->glyphs || right >= f->glyphs)
        return 1;
    const i32 *a = f->classes[left], *b = f->classes[right];
    for (i32 i = 1; a && i <= a[0]; i++)
        for (i32 j = 1; b && j <= b[0]; j++)
            if (const i32 *e = pair_find(f, d, a[i], b[j])) {
                *dx = (f32)((e[2] * m[0] + e[3] * m[2]) / 8192);
                *dy = (f32)((e[2] * m[1] + e[3] * m[3]) / 8192);
                return 1;
            }
    return 1;
}

// ---- the other slots ----

static void free_font(gfnt_font *f)
{
    for (i32 i = 0; i < f->gc_cap; i++)
        lib_free(f->gc_table[i]);
    lib_free(f->gc_table);
    lib_free(f->gc_keys);
    for (i32 i = 0; i < f->default_count; i++)
        lib_free(f->defaults[i]);
    lib_free(f->defaults);
    kern_drop(f);
    lib_free(f->records);
    lib_free(f->name);
    path_builder_free(f->builder);
    lib_free(f->contour);
    lib_free(f->contour_kinds);
    lib_free(f->part_sizes);
    lib_free(f->parts);
    lib_free(f->reader.store);
    lib_free(f);
}

static int gfnt_info(fh_font *font, font_description *out)
{
    *out = ((gfnt_font *)font)->description;
    return 1;
}

static void gfnt_close(fh_font *font) { free_font((gfnt_font *)font); }

static fh_glyph gfnt_glyph_op(fh_font *font, i32 slot, i32, int) { return gfnt_glyph_read((gfnt_font *)font, slot); }

static void gfnt_release_glyph(fh_font *, fh_glyph glyph)
{
    gfnt_glyph *g = (gfnt_glyph *)glyph;
    if (!g)
        return;
    if (g->program)
        node_clear(g->program);
    lib_free(g);
}

static int gfnt_char_metrics(f32 out[6], path **out_path, i32 *out_mode, fh_font *, fh_glyph glyph, const f64 m[4],
                             int horizontal, const f32 *)
{
    const gfnt_glyph *g = (const gfnt_glyph *)glyph;
    const f32 *p = horizontal ? g->horiz : g->vert;
    out[0] = (f32)((p[2] * m[0] + p[3] * m[2]) / 8192);
    out[1] = (f32)((p[2] * m[1] + p[3] * m[3]) / 8192);
    out[2] = out[3] = out[4] = out[5] = 0;
    if (out_path)
        *out_path = nullptr;
    if (out_mode)
        *out_mode = 0;
    return 1;
}

static i32 *gfnt_raw_metrics(fh_font *, fh_glyph glyph, int)
{
    const gfnt_glyph *g = (const gfnt_glyph *)glyph;
    i32 *v = (i32 *)lib_alloc_or_fail(7 * sizeof(i32));
    if (!v)
        return nullptr;
    v[0] = (i32)g->horiz[2];
    v[1] = (i32)-g->vert[3];
    v[2] = 0;
    v[3] = 0;
    v[4] = (i32)g->horiz[2];
    v[5] = (i32)(g->vert[1] + g->vert[3]);
    v[6] = (i32)-g->vert[3];
    return v;
}

static path *gfnt_glyph_path(fh_font *, fh_glyph, const f64 *, int, const f32 *, int)
{
    return err_issue(ERR_FH_NATIVE_PATH), nullptr;
}

static ssc_bitmap *gfnt_glyph_bitmap(fh_font *, path *reuse, fh_glyph, const f64 *, int, const f32 *, i32,
                                     const line_style *, i32)
{
    if (reuse)
        path_release(reuse);
    return err_issue(ERR_FH_NATIVE_PATH), nullptr;
}

static ssc_sorted_entry *gfnt_glyph_sorted(i32 *, fh_font *, path *reuse, fh_glyph, const f64 *, int, const f32 *,
                                           const line_style *, int)
{
    if (reuse)
        path_release(reuse);
    return err_issue(ERR_FH_NATIVE_PATH), nullptr;
}

static ssc_bitmap *gfnt_glyph_alpha(fh_font *, fh_glyph, const f64 *, int, i32, i32, const line_style *)
{
    return err_issue(ERR_FH_NATIVE_PATH), nullptr;
}

static int gfnt_glyph_count(fh_font *font, i32 *out)
{
    *out = ((gfnt_font *)font)->glyphs;
    return 1;
}

int gfnt_default_gcs(fh_font *font, i32 *count, const fh_default_gc *const **records)
{
    gfnt_font *f = (gfnt_font *)font;
    *count = f->default_count;
    // A gfnt_gc begins with its fh_default_gc, so the table reads as one of records.
    static_assert(offsetof(gfnt_gc, v) == 0, "record first");
    *records = (const fh_default_gc *const *)f->defaults;
    return 1;
}

extern const font_driver_ops gfnt_ops_table = {
    gfnt_info,         gfnt_kern,        gfnt_close,        gfnt_glyph_op,      gfnt_release_glyph, gfnt_char_metrics,
    gfnt_raw_metrics,  gfnt_glyph_path,  gfnt_glyph_bitmap, gfnt_glyph_sorted, gfnt_glyph_alpha,   gfnt_glyph_count,
};

const fh_driver gfnt_driver = {"gfnt", fh_gfnt_open, gfnt_default_gcs};
