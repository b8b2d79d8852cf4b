// Pair kerning from "kern": on first use the first horizontal and the first vertical subtable are
// copied with their words in host order; pairs are found in sorted lists (format 0) or through
// class tables (format 2), every position checked against the subtable.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ttf/ttf_private.h"

static ttf_kern_table *copy_subtable(const u16 *words, u32 first, u32 count)
{
    ttf_kern_table *t = (ttf_kern_table *)lib_alloc_or_fail((u32)sizeof(ttf_kern_table) + 2 * count);
    if (!t)
        return nullptr;
    t->words = count;
    memcpy(t->data, words + first, 2 * count);
    return t;
}

// Reads the table and keeps the first horizontal (coverage bits 01) and the first vertical (00)
// subtable.
static int load_kerning(ttf_font *f)
{
    u32 length = f->tables[TT_KERN].length;
    u8 *raw = ttf_read_table(f, TT_KERN, 0);
    if (!raw)
        return 0;
    u32 n = length / 2;
    u16 *w = (u16 *)raw;   // converted in place
    for (u32 i = 0; i < n; i++)
        w[i] = ttf_u16(raw + 2 * i);
    u32 tables = n >= 2 ? w[1] : 0, at = 4;
    int ok = 1;
    for (u32 i = 0; i < tables && at + 6 <= length && ok; i++) {
        u32 size = w[at / 2 + 1], bits = w[at / 2 + 2] & 3;
        ttf_kern_table **slot = bits == 1 ? &f->kern_horizontal : bits == 0 ? &f->kern_vertical : nullptr;
        if (slot && !*slot && size >= 6 && size <= length - at)
            ok = (*slot = copy_subtable(w, at / 2, size / 2)) != nullptr;
        at += size;
    }
    lib_free(raw);
    return ok;
}

// Format 0: pairs sorted by (left << 16 | right), found by halving.
static i32 pair_value(const ttf_kern_table *t, u32 left, u32 right)
{
    u32 pairs = t->words >= 4 ? t->data[3] : 0;
    if (2 * t->words < pairs * 6 + 14)
        return 0;
    u32 key = left << 16 | right;
    i32 n = (i32)pairs, base = 0;
    while (n > 0) {
        i32 half = n / 2;
        const u16 *p = t->data + 7 + 3 * (base + half);
        u32 k = (u32)p[0] << 16 | p[1];
        if (key < k) {
            n = half;
        } else if (key == k) {
            return (i16)p[2];
        } else {
            n -= half + 1;
            base += half + 1;
        }
    }
    return 0;
}

// The class value of a glyph in the class table at byte offset `at`, or -1 outside it.
static i32 class_value(const ttf_kern_table *t, u32 at, u32 glyph)
{
    u32 bytes = 2 * t->words;
    if (at % 2 || at + 4 > bytes)
        return -1;
    u32 first = t->data[at / 2], count = t->data[at / 2 + 1];
    if (at + 4 + 2 * count > bytes || glyph < first || glyph - first >= count)
        return -1;
    return t->data[at / 2 + 2 + (glyph - first)];
}

// Format 2: the left and right class values add up to the value's place after the array start.
static i32 class_pair_value(const ttf_kern_table *t, u32 left, u32 right)
{
    if (t->words < 7)
        return 0;
    u32 row_width = t->data[3], array = t->data[6], bytes = 2 * t->words;
    i32 l = class_value(t, t->data[4], left), r = class_value(t, t->data[5], right);
    if (row_width > bytes || array > bytes || l < 0 || r < 0)
        return 0;
    u32 at = array + (((u32)l + (u32)r) & ~1u);
    return at + 2 <= bytes ? (i16)t->data[at / 2] : 0;
}

int ttf_kern(f32 *dx, f32 *dy, fh_font *font, i32 left, i32 right, const f64 m[4], int horizontal)
{
    ttf_font *f = ttf_of(font);
    *dx = *dy = 0;
    if (!f->kern_loaded && f->tables[TT_KERN].length) {
        if (!load_kerning(f))
            return 0;
    }
    f->kern_loaded = 1;
    const ttf_kern_table *t = horizontal ? f->kern_horizontal : f->kern_vertical;
    if (!t || left < 0 || right < 0 || left > 0xFFFF || right > 0xFFFF)
        return 1;
    u32 format = t->data[2] >> 8;
    i32 v = format == 0 ? pair_value(t, (u32)left, (u32)right)
            : format == 2 ? class_pair_value(t, (u32)left, (u32)right)
                          : 0;
    f64 k = (f64)v / f->units_per_em;
    if (horizontal) {
        *dx = (f32)(k * m[0]);
        *dy = (f32)(k * m[1]);
    } else {
        *dx = (f32)(-k * m[2]);
        *dy = (f32)(-k * m[3]);
    }
    return 1;
}
