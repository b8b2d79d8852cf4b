// Card JPEG tables: capability, the page cache, the page layouts, the tables object, the colour
// matrices and the codec's entries.
#include "pfvra/si/sds_jpeg.h"

#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_buffer.h"
#include "pfvra/si/si_mem.h"
#include "platform/board/bd_command.h"

namespace {

// Zigzag position of natural index n.
constexpr u8 ZIGZAG[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63,
};

// t[k] = 1 / (2 sqrt 2 s_k) with the scaled DCT's factors s_0 = 1, s_k = sqrt 2 cos(k pi / 16).
double dct_t(int k)
{
    // k = 0 needs its own case: the cosine formula would give sqrt 2 there, not 1. So dct_t(0) is
    // about 0.35355, and the product of row and column factors at DC is exactly 1/8.
    double s = k ? std::sqrt(2.0) * std::cos(k * M_PI / 16) : 1.0;
    return 1 / (2 * std::sqrt(2.0) * s);
}

jpeg_table_entry builtin[2];   // [direction]: 0 decompression, 1 compression
// Doubly linked list of the entries built for sets that differ from the built-in ones. An entry
// stays in it only while someone holds a reference; the two built-in entries are never linked
// here.
jpeg_table_entry *cache_head;
int started;
// The quality-75 table filled by sds_jpeg_init. It has two roles that must agree: set_key leaves
// out a table equal to it, and entry_quant puts it back wherever an entry's pointer is null.
u16 builtin_quant[64];

void put16(u8 *p, u32 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
void put32(u8 *p, u32 v) { put16(p, v), put16(p + 2, v >> 16); }

// Canonical codes of a Huffman table (16 counts, symbols): 0 when the counts sum above 256 or
// describe an over-full code (the JPEG library's rule: no code may be all ones).
int huff_codes(const u8 *t, u8 *sym, u16 *code, u8 *len, int *n)
{
    int k = 0;
    // c is the next free code. It counts up within one length and doubles when the length grows,
    // so the output arrays end up sorted by length and by code, which tree_write and lookup_build
    // depend on.
    u32 c = 0;
    for (int l = 1; l <= 16; l++) {
        for (int i = 0; i < t[l - 1]; i++, k++) {
            if (k >= 256)
                return 0;
            sym[k] = t[16 + k], code[k] = (u16)c++, len[k] = (u8)l;
        }
        // c is now one past the last code of length l, so reaching 1 << l means the all-ones code
        // was handed out: two codes of length 1 leave c = 2 and are refused. Lengths without codes
        // need no test, since a c that passed stays below the limit after doubling.
        if (c >= (1u << l) && t[l - 1])
            return 0;
        c <<= 1;
    }
    *n = k;
    return 1;
}

const u8 *std_huff(int i)
{
    // The index is 2 * half + ac, the same order as an entry's huff array and the key's, so a null
    // slot i in either stands for table i here.
    static const u8 *const t[4] = {jpeg_std_dc_luminance, jpeg_std_ac_luminance, jpeg_std_dc_chrominance,
                                   jpeg_std_ac_chrominance};
    return t[i];
}

const u8 *entry_huff(const jpeg_table_entry *e, int i) { return e->huff[i] ? e->huff[i] : std_huff(i); }
const u16 *entry_quant(const jpeg_table_entry *e, int h) { return e->quant[h] ? e->quant[h] : builtin_quant; }

// ---- Compression page ----

int page_compress(const jpeg_table_entry *e, u8 *page)
{
    for (int h = 0; h < 2; h++) {
        const u16 *q = entry_quant(e, h);
        for (int n = 0; n < 64; n++) {
            // A zero divisor has no reciprocal. The 0 travels through sds_jpeg_page_build to
            // sds_jpeg_cache_find, which reports it as a set without an entry, not as an error.
            if (!q[n])
                return 0;
            // The page holds reciprocals in units of 1/4096, with the DCT scaling folded in, so
            // one multiplication both scales and quantises. For n = 0 and q = 16 this is 1/8 / 16
            // * 4096 = 32.
            i64 f = sds_round(dct_t(n & 7) * dct_t(n >> 3) / q[n] * 4096);
            // Each half of the page has 64 entries of 32 bytes in zigzag order, with the factor in
            // the last four bytes. Natural index 8 is zigzag position 2, so its luminance factor
            // lies at byte 32 * 2 + 28 = 92.
            put32(page + 32 * (64 * h + ZIGZAG[n]) + 28, (u32)f);
        }
    }
    for (int i = 0; i < 4; i++) {   // DC lum, AC lum, DC chroma, AC chroma
        u8 sym[256], len[256];
        u16 code[256];
        int n, ac = i & 1, chroma = i >> 1;
        if (!huff_codes(entry_huff(e, i), sym, code, len, &n))
            return 0;
        for (int k = 0; k < n; k++) {
            // For the codes, the page is seen as 128 entries with two neighbouring symbols in
            // each. AC chrominance symbol 0x11 goes to entry 8 as the odd one: its code is at byte
            // 256 + 8 + 4 + 2 = 270 and its length at 256 + 20 + 2 = 278.
            u8 *en = page + 32 * (sym[k] >> 1);
            int odd = sym[k] & 1;
            put16(en + (ac ? 8 : 0) + (chroma ? 4 : 0) + 2 * odd, code[k]);
            u8 *l = en + (ac ? 20 : 16) + 2 * odd;
            // Luminance and chrominance lengths share a byte, low and high nibble, so the value is
            // ORed in and the page must start out zeroed. A length of 16 does not fit a nibble and
            // is stored as 0; a symbol without a code also has length 0, but its code word is 0
            // too.
            l[0] = (u8)(l[0] | (len[k] > 15 ? 0 : len[k]) << (chroma ? 4 : 0));
        }
    }
    return 1;
}

// ---- Decompression page ----

struct tree_writer {
    u16 words[BD_JPEG_TREE_WORDS];
    // Next free word. It grows by two at a time, so pairs start at even offsets, and it runs on
    // across all four tables of a page, which share the one area.
    int used;
    int overflow;
};

// Bit 10 marks a pointer and the low ten bits are the word offset: offset 0x1a2 becomes 0x5a2. A
// leaf carries bit 11 instead, so the two can be told apart by the high nibble.
u16 tree_pointer(int off) { return (u16)(((off >> 8) | 4) << 8 | (off & 0xff)); }

// Writes the subtree of the codes [lo, hi) below the bits already taken (depth): a pair, then the
// bit-0 side, then the bit-1 side.  Answers the child word for the caller's pair.
u16 tree_write(tree_writer &t, const u16 *code, const u8 *len, const u8 *sym, int lo, int hi, int depth)
{
    if (lo >= hi)
        return BD_JPEG_NO_CODE;
    // The code ends exactly here. As no code is a prefix of another, it is the only one in the
    // range, and hi need not be looked at.
    if (len[lo] == depth)
        return (u16)(sym[lo] | 0x800);
    if (t.used + 2 > BD_JPEG_TREE_WORDS) {
        // Only the flag records the failure; the recursion unwinds normally and leaves an
        // incomplete tree, so a caller must test overflow before using the words.
        t.overflow = 1;
        return BD_JPEG_NO_CODE;
    }
    int off = t.used;
    // The pair is claimed before the recursion, so that the subtrees take the words after it and
    // cannot overwrite it.
    t.used += 2;
    // Codes of this subtree are in code order: those with a 0 at bit `depth` come first.
    int mid = lo;
    // The codes left here are all longer than depth, because the shortest comes first and was
    // tested above; the shift therefore never goes negative.
    while (mid < hi && !((code[mid] >> (len[mid] - depth - 1)) & 1))
        mid++;
    // Mind the order inside a pair: the child for bit 0 goes to the odd word, the child for bit 1
    // to the even one.
    t.words[off + 1] = tree_write(t, code, len, sym, lo, mid, depth + 1);
    t.words[off] = tree_write(t, code, len, sym, mid, hi, depth + 1);
    return tree_pointer(off);
}

int lookup_build(const u8 *table, u16 first[256], tree_writer &t)
{
    u8 sym[256], len[256];
    u16 code[256];
    int n;
    if (!huff_codes(table, sym, code, len, &n))
        return 0;
    for (int j = 0; j < 256; j++)
        first[j] = BD_JPEG_NO_CODE;
    for (int k = 0; k < n;) {
        // A short code fills every slot that begins with it. Code 010 of length 3 has shift 5 and
        // takes slots 64 to 95 with 0xb00 + symbol: bit 11 marks a symbol and the three bits below
        // hold the length, where 8 shows as 0.
        if (len[k] <= 8) {
            int shift = 8 - len[k];
            for (int j = 0; j < 1 << shift; j++)
                first[(code[k] << shift) + j] = (u16)(((len[k] | 8) << 8) | sym[k]);
            k++;
            continue;
        }
        // Longer codes are grouped by their first 8 bits; the codes are in order, so a group is
        // contiguous. The 10-bit code 0x3fa has prefix 0xfe, and only its last two bits are
        // resolved in the tree.
        int prefix = code[k] >> (len[k] - 8), end = k;
        while (end < n && len[end] > 8 && code[end] >> (len[end] - 8) == prefix)
            end++;
        // The group's root pair is the tree below its first 8 bits.
        u16 w = tree_write(t, code, len, sym, k, end, 8);
        first[prefix] = w;
        k = end;
    }
    // Tested once at the end, since a group that did not fit merely got a no-code word. The caller
    // then gives up the whole page.
    return !t.overflow;
}

int page_decompress(const jpeg_table_entry *e, u8 *page)
{
    for (int h = 0; h < 2; h++) {
        const u16 *q = entry_quant(e, h);
        // The scaled picture is sampled from a full-size one, so only the low frequencies are
        // kept: scale 2 keeps the lowest 4 x 4 factors, scale 8 just the DC one. This is why the
        // scale is part of the cache key.
        int keep = 8 / e->scale;
        for (int n = 0; n < 64; n++) {
            int r = n >> 3, k = n & 7;
            // The inverse of the compression factor, again in units of 1/4096: for n = 0 and q =
            // 16 it is 16 * 4096 * 8 = 524288.
            i64 f = sds_round(q[n] * 4096.0 / (dct_t(r) * dct_t(k)));
            if (r >= keep || k >= keep)
                f = 0;
            put32(page + 2048 * h + 32 * ZIGZAG[n] + 28, (u32)(f > 0xffffffffll ? 0xffffffffll : f));
        }
    }
    // With the standard codes the Huffman parts of the page stay zero. sds_jpeg_tables_object must
    // then leave BD_CODEC_PAGE_HUFF out of the mode, which it decides from this same flag.
    if (e->standard_huff)
        return 1;
    tree_writer t;
    // The whole tree area is copied to the page, used or not, so the words no table claims must
    // read as no code.
    for (auto &w : t.words)
        w = BD_JPEG_NO_CODE;
    t.used = t.overflow = 0;
    for (int h = 0; h < 2; h++) {
        u16 first[2][256];
        for (int ac = 0; ac < 2; ac++)
            if (!lookup_build(entry_huff(e, 2 * h + ac), first[ac], t))
                return 0;
        // The 256 first-level words do not fit an entry as they are: each entry takes four slots
        // of both tables, the low bytes here and the high nibbles packed below.
        for (int i = 0; i < 64; i++) {
            u8 *en = page + 2048 * h + 32 * i;
            for (int j = 0; j < 4; j++) {
                en[16 + j] = (u8)first[0][4 * i + j];
                en[20 + j] = (u8)first[1][4 * i + j];
            }
            for (int p = 0; p < 2; p++) {
                // Four nibbles make one word, from the low end: DC and AC of the first slot, then
                // DC and AC of the second. For i = 5 and p = 1 these are slots 22 and 23, stored
                // at byte 26 of the entry.
                u32 v = 0;
                for (int j = 0; j < 2; j++)
                    for (int ac = 0; ac < 2; ac++)
                        v |= (u32)(first[ac][4 * i + 2 * p + j] >> 8 & 0xf) << (4 * (2 * j + ac));
                put16(en + 24 + 2 * p, v);
            }
        }
    }
    // The shared tree area: words 0-511 in the luminance half, 512-1023 in the chrominance half.
    for (int k = 0; k < BD_JPEG_TREE_WORDS; k++)
        put16(page + 2048 * (k >> 9) + 32 * ((k & 511) >> 3) + 2 * (k & 7), t.words[k]);
    return 1;
}

// ---- Cache ----

void entry_free_tables(jpeg_table_entry *e)
{
    for (auto &q : e->quant)
        lib_free(q), q = nullptr;
    for (auto &h : e->huff)
        lib_free(h), h = nullptr;
}

int entry_fill_builtin(jpeg_table_entry *e, int direction)
{
    // All table pointers stay null, which makes every lookup fall back to the built-in tables;
    // builtin_quant must therefore be filled before this runs. The single reference belongs to the
    // module.
    memset(e, 0, sizeof *e);
    e->refs = 1;
    e->direction = direction;
    e->scale = 1;
    e->standard_huff = !direction;
    if (!(e->page = (u8 *)si_alloc_locked(BD_JPEG_PAGE, BD_JPEG_PAGE)))
        return 0;
    memset(e->page, 0, BD_JPEG_PAGE);
    return sds_jpeg_page_build(e, e->page) || (err_issue(ERR_NO_MEMORY), 0);
}

// The key of a set: its tables, those equal to the built-in ones left out.
struct key {
    i32 direction, scale, chroma;
    // Borrowed from the jpeg_info and good only during the lookup; an entry that is kept gets its
    // own duplicates. Null means the built-in table, or a second half that is not in use.
    const u16 *quant[2];
    const u8 *huff[4];
};

int chroma_tables(const jpeg_info *s)
{
    // Compares table numbers, not contents: two slots holding equal tables still count as separate
    // chrominance tables, and such a set does not share the built-in entry.
    const jpeg_component &a = s->component[0], &b = s->component[1];
    return s->components > 1 &&
           (a.quant_table != b.quant_table || a.dc_table != b.dc_table || a.ac_table != b.ac_table);
}

int set_key(const jpeg_info *s, key *k)
{
    memset(k, 0, sizeof *k);
    k->direction = s->direction ? 1 : 0;
    // Compression ignores the scale, so it is fixed at 1 to let all compressing sets with the same
    // tables share an entry.
    k->scale = s->direction ? 1 : s->scale_denominator;
    k->chroma = chroma_tables(s);
    // Without separate chrominance tables the second half of the key stays null from the memset,
    // so leftover tables in the set cannot split the cache.
    for (int h = 0; h < 1 + k->chroma; h++) {
        const jpeg_component &c = s->component[h];
        if (c.quant_table < 0 || c.quant_table > 3 || c.dc_table < 0 || c.dc_table > 3 || c.ac_table < 0 ||
            c.ac_table > 3)
            return 0;
        const u16 *q = s->quant[c.quant_table];
        const u8 *dc = s->dc_huff[c.dc_table], *ac = s->ac_huff[c.ac_table];
        if (!q || !dc || !ac)
            return 0;
        k->quant[h] = memcmp(q, builtin_quant, sizeof builtin_quant) ? q : nullptr;
        k->huff[2 * h] = jpeg_huff_table_compare(dc, std_huff(2 * h)) ? dc : nullptr;
        k->huff[2 * h + 1] = jpeg_huff_table_compare(ac, std_huff(2 * h + 1)) ? ac : nullptr;
    }
    return 1;
}

int key_matches(const key &k, const jpeg_table_entry *e)
{
    if (e->direction != k.direction || e->scale != k.scale || e->chroma != k.chroma)
        return 0;
    // Presence is compared first: a null on one side only is a mismatch, and the contents are read
    // only when both exist. 128 is the byte size of 64 u16 values.
    for (int h = 0; h < 2; h++)
        if (!k.quant[h] != !e->quant[h] || (k.quant[h] && memcmp(k.quant[h], e->quant[h], 128)))
            return 0;
    for (int i = 0; i < 4; i++)
        if (!k.huff[i] != !e->huff[i] || (k.huff[i] && jpeg_huff_table_compare(k.huff[i], e->huff[i])))
            return 0;
    return 1;
}

void matrix_release(void *m) { sds_matrix_release((sds_matrix *)m); }
void tables_release(void *t) { sds_jpeg_tables_release((jpeg_card_tables *)t); }

int hook_tables(jpeg_info *set)
{
    jpeg_card_tables *t;
    if (!sds_jpeg_tables(set, &t))
        return 0;
    // Only the local reference goes; the set keeps its own in coder. A set the card does not take
    // gives a null t, which the release accepts, and still counts as success.
    sds_jpeg_tables_release(t);
    return 1;
}

int hook_matrix(jpeg_info *set)
{
    sds_matrix *m;
    if (!sds_jpeg_matrix(set, &m))
        return 0;
    sds_matrix_release(m);
    return 1;
}

const jpeg_card_hooks HOOKS = {hook_tables, hook_matrix};

}  // namespace

int sds_jpeg_page_build(const jpeg_table_entry *entry, u8 *page)
{
    // Both builders rely on this: they write only parts of the page, and page_compress ORs its
    // length nibbles into it.
    memset(page, 0, BD_JPEG_PAGE);
    return entry->direction ? page_compress(entry, page) : page_decompress(entry, page);
}

int sds_jpeg_init(void)
{
    if (started)
        return 1;
    // Must come first, since the built-in pages are computed from this table. The hooks are
    // installed last, so nothing can call in before both pages exist.
    jpeg_quality_table(builtin_quant, 75);
    cache_head = nullptr;
    if (!entry_fill_builtin(&builtin[0], 0) || !entry_fill_builtin(&builtin[1], 1)) {
        for (auto &b : builtin)
            if (b.page)
                si_free_locked(b.page, BD_JPEG_PAGE), b.page = nullptr;
        return 0;
    }
    started = 1;
    jpeg_set_card_hooks(&HOOKS);
    hwops_jpeg_install();
    return 1;
}

void sds_jpeg_close(void)
{
    if (!started)
        return;
    jpeg_set_card_hooks(nullptr);
    for (auto &b : builtin)
        si_free_locked(b.page, BD_JPEG_PAGE), b.page = nullptr;
    started = 0;
}

int sds_jpeg_card_capable(const jpeg_info *s)
{
    int n = s->components;
    // Only baseline frames (0xc0) with 8-bit samples, and with all components in one scan, pass.
    if ((n != 1 && n != 3 && n != 4) || s->scan_components != n || s->sof_marker != 0xc0 || s->precision != 8)
        return 0;
    // size_word packs width - 1 and height - 1 into 16 bits each, so a zero dimension would wrap
    // around.
    if (s->mcu_width >= 0x10000 || s->mcu_height >= 0x10000 || s->width < 1 || s->height < 1)
        return 0;
    for (int i = 0; i < n; i++)
        if (s->scan_order[i] != i || s->component[i].v_samp != 1)
            return 0;
    const jpeg_component *c = s->component;
    if (c[0].h_samp != 1 && (n == 1 || c[0].h_samp != 2))
        return 0;
    auto same_tables = [](const jpeg_component &a, const jpeg_component &b) {
        return a.quant_table == b.quant_table && a.dc_table == b.dc_table && a.ac_table == b.ac_table;
    };
    // The page has just two sets of tables. Components 1 and 2 must therefore share one, and a
    // fourth component must match the first in tables and sampling.
    if (n >= 3 && (c[1].h_samp != 1 || c[2].h_samp != 1 || !same_tables(c[1], c[2])))
        return 0;
    if (n == 4 && (c[3].h_samp != c[0].h_samp || !same_tables(c[3], c[0])))
        return 0;
    return s->direction || s->scale_denominator == 1 || s->scale_denominator == 2 || s->scale_denominator == 4 ||
           s->scale_denominator == 8;
}

int sds_jpeg_cache_find(const jpeg_info *set, jpeg_table_entry **out)
{
    *out = nullptr;
    key k;
    // Success with a null entry means that the card cannot take the set and software should; a
    // return of 0 is kept for failed allocations.
    if (!started || !set_key(set, &k))
        return 1;
    int absent = !k.quant[0] && !k.quant[1];
    for (auto *h : k.huff)
        absent = absent && !h;
    // The built-in pages are made for scale 1 and a single table set. Standard tables at scale 2
    // still need an entry of their own, one whose table pointers are all null.
    if (absent && k.scale == 1 && !k.chroma) {
        *out = &builtin[k.direction];
        (*out)->refs++;
        return 1;
    }
    for (jpeg_table_entry *e = cache_head; e; e = e->next)
        if (key_matches(k, e)) {
            e->refs++;
            *out = e;
            return 1;
        }
    jpeg_table_entry *e = (jpeg_table_entry *)lib_calloc_or_fail(1, sizeof *e);
    if (!e)
        return 0;
    e->refs = 1;
    e->direction = k.direction, e->scale = k.scale, e->chroma = k.chroma;
    e->standard_huff = !k.direction && !k.huff[0] && !k.huff[1] && !k.huff[2] && !k.huff[3];
    int ok = 1;
    for (int h = 0; h < 2 && ok; h++)
        if (k.quant[h])
            ok = (e->quant[h] = jpeg_quant_table_dup(k.quant[h])) != nullptr;
    for (int i = 0; i < 4 && ok; i++)
        if (k.huff[i])
            ok = (e->huff[i] = jpeg_huff_table_dup(k.huff[i])) != nullptr;
    // Built on the stack first, so a set whose tables do not fit never claims a locked page.
    u8 page[BD_JPEG_PAGE];
    int fits = ok && sds_jpeg_page_build(e, page);
    if (ok && fits && !(e->page = (u8 *)si_alloc_locked(BD_JPEG_PAGE, BD_JPEG_PAGE)))
        ok = (err_no_memory(), 0);
    // One exit for two outcomes: ok is 1 when only the tables did not fit and 0 when memory ran
    // out. The entry came zeroed, so duplicates that were never made are null.
    if (!ok || !fits) {
        entry_free_tables(e);
        lib_free(e);
        return ok;
    }
    memcpy(e->page, page, BD_JPEG_PAGE);
    // The new head keeps a null prev, and sds_jpeg_cache_release takes a null prev to mean that
    // cache_head must move.
    e->next = cache_head;
    if (cache_head)
        cache_head->prev = e;
    cache_head = e;
    *out = e;
    return 1;
}

void sds_jpeg_cache_release(jpeg_table_entry *e)
{
    // The count drops for the built-in entries too, matching the increment in sds_jpeg_cache_find;
    // the tests after it only keep them from being unlinked and freed.
    if (!e || --e->refs > 0 || e == &builtin[0] || e == &builtin[1])
        return;
    if (e->prev)
        e->prev->next = e->next;
    else
        cache_head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    si_free_locked(e->page, BD_JPEG_PAGE);
    entry_free_tables(e);
    lib_free(e);
}

int sds_jpeg_cache_count(void)
{
    int n = 0;
    for (jpeg_table_entry *e = cache_head; e; e = e->next)
        n++;
    return n;
}

int sds_jpeg_tables_object(jpeg_info *s, jpeg_card_tables **out)
{
    *out = nullptr;
    jpeg_table_entry *e;
    if (!sds_jpeg_cache_find(s, &e))
        return 0;
    if (!e)
        return 1;
    jpeg_card_tables *t = (jpeg_card_tables *)lib_calloc_or_fail(1, sizeof *t);
    if (!t)
        return sds_jpeg_cache_release(e), 0;
    int dec = !s->direction, n = s->components, h2 = s->component[0].h_samp == 2, alpha = s->alpha_component;
    t->refs = 1;
    // The reference taken by sds_jpeg_cache_find passes to the object, and sds_jpeg_tables_release
    // gives it back with the last reference to t.
    t->entry = e;
    t->page = (u32)(uintptr_t)e->page;
    t->mode = BD_CODEC_BASE;
    if (dec)
        t->mode += BD_CODEC_DECODE + (e->standard_huff ? 0 : BD_CODEC_PAGE_HUFF);
    if (n > 1)
        t->mode += BD_CODEC_MULTI;
    if (n == 4)
        t->mode += BD_CODEC_FOUR;
    if (h2)
        t->mode += BD_CODEC_H2;
    t->kind = dec ? (n == 1 ? 0xc56c0040u : 0xc56c00c0u) : (n == 1 ? 0x456c00c0u : 0xc56c00c0u);
    // A single component is one byte of a four-byte pixel, byte 3 for alpha and byte 0 otherwise.
    // On decompression, fill mode 2 makes sds_jpeg_decode_queue fill the whole target before the
    // codec's entry.
    if (n == 1) {
        t->byte_offset = alpha ? 3 : 0;
        t->fill_mode = dec ? 2 : 0;
    } else if (n == 3) {
        u32 port = alpha ? 0xb4000000u : 0xe4000000u;
        if (dec) {
            t->dst_port = port + (alpha ? 0x400000u : 0x800000u) + BD_PORT_IMM_DST;
            t->fill_mode = 1;
            t->kind += BD_KIND_DEC_PORT;
            t->flags |= SDS_JT_DST_PORT;
        } else {
            t->src_port = port;
            if (alpha) {
                t->kind += BD_KIND_ENC_PORT;
                t->src_port += 0x30c5u;
                t->flags |= SDS_JT_SRC_PORT;
            }
        }
    }
    // Both sides are 0 or 1. The registers are needed only when separate chrominance tables and
    // double-width sampling do not come together. A three-component decode with double width, one
    // table set and standard codes gets 0xc18c909 + 0x41080 = 0xc1cd989 and 0.
    if (e->chroma != h2) {
        t->sampling95 = dec ? (e->standard_huff ? 0xc18c909u : 0xc10c909u) : 0xe12cd2du;
        if (n == 4)
            t->sampling95 += 0x202040u;
        if (h2)
            t->sampling95 += 0x41080u;
        t->sampling97 = e->chroma ? 0x606u : 0u;
        t->flags |= SDS_JT_SAMPLING;
    }
    *out = t;
    return 1;
}

void sds_jpeg_tables_release(jpeg_card_tables *t)
{
    if (!t || --t->refs > 0)
        return;
    sds_jpeg_cache_release(t->entry);
    lib_free(t);
}

// The release function doubles as the type tag: a coder put there by other code has a different
// one and must not be cast to jpeg_card_tables.
int sds_jpeg_hardware(const jpeg_info *set) { return set->coder && set->coder_release == tables_release; }

int sds_jpeg_tables(jpeg_info *s, jpeg_card_tables **out)
{
    *out = nullptr;
    if (s->finalised) {
        if (sds_jpeg_hardware(s)) {
            *out = (jpeg_card_tables *)s->coder;
            (*out)->refs++;
        }
        return 1;
    }
    // Until the set is finalised its tables may still change, so each call drops the old coder and
    // builds a new one.
    if (s->coder && s->coder_release)
        s->coder_release(s->coder);
    s->coder = nullptr, s->coder_release = nullptr;
    // Padded dimensions: for the sets the card takes (one row of blocks per MCU, 8 or 16 wide)
    // the software rule gives the card's.
    jpeg_info_pad_mcu(s);
    if (!sds_jpeg_card_capable(s))
        return 1;
    jpeg_card_tables *t;
    if (!sds_jpeg_tables_object(s, &t))
        return 0;
    if (t) {
        s->coder = t, s->coder_release = tables_release;
        // Two references now exist: the one from creation belongs to the set, this one to the
        // caller, who must release it.
        t->refs++;
        *out = t;
    }
    return 1;
}

int sds_jpeg_matrix(jpeg_info *s, sds_matrix **out)
{
    *out = nullptr;
    // A matrix already marked by has_matrix is handed out as it stands, even before the set is
    // finalised; only an unmarked one is replaced.
    if (s->finalised || s->has_matrix) {
        if (s->has_matrix && s->matrix) {
            *out = (sds_matrix *)s->matrix;
            (*out)->refs++;
        }
        return 1;
    }
    if (s->matrix && s->matrix_release)
        s->matrix_release(s->matrix);
    s->matrix = nullptr, s->matrix_release = nullptr;
    // The matrix lives in card memory: without a board the set's colours convert on the host.
    if (!s->card_color_transform || !si_board_open())
        return 1;
    // JFIF (BT.601) with the chroma offset at half of full scale; the fourth channel passes.
    static const float to_ycc[4][5] = {{0.299f, 0.587f, 0.114f, 0, 0},
                                       {-0.168736f, -0.331264f, 0.5f, 0, 0.5f},
                                       {0.5f, -0.418688f, -0.081312f, 0, 0.5f},
                                       {0, 0, 0, 1, 0}};
    // The chroma offset is multiplied into the last column: -1.402 * 0.5 = -0.701 for red,
    // (0.344136 + 0.714136) * 0.5 = 0.529136 for green and -1.772 * 0.5 = -0.886 for blue.
    static const float to_rgb[4][5] = {{1, 0, 1.402f, 0, -0.701f},
                                       {1, -0.344136f, -0.714136f, 0, 0.529136f},
                                       {1, 1.772f, 0, 0, -0.886f},
                                       {0, 0, 0, 1, 0}};
    sds_matrix *m;
    if (!sds_matrix_create(s->direction ? to_ycc : to_rgb, &m))
        return 0;
    if (m) {
        s->matrix = m, s->matrix_release = matrix_release, s->has_matrix = 1;
        m->refs++;
        *out = m;
    }
    return 1;
}

int hwops_jpeg_prepare(jpeg_info *s)
{
    if (s->finalised)
        return 1;
    jpeg_card_tables *t;
    sds_matrix *m;
    if (!sds_jpeg_tables(s, &t))
        return 0;
    sds_jpeg_tables_release(t);
    if (!sds_jpeg_matrix(s, &m))
        return 0;
    sds_matrix_release(m);
    // Set only after both steps succeeded, so a failed call can be repeated; from here on
    // sds_jpeg_tables just returns what is stored.
    s->finalised = 1;
    return 1;
}

// ---- The codec's entries ----

namespace {

int drop_tables_done(command_entry *, void *object)
{
    sds_jpeg_tables_release((jpeg_card_tables *)object);
    return 1;
}
// Whether the entry runs or is dropped, the reference it carried has to go back, otherwise the
// page would stay locked in the cache.
void drop_tables(command_entry *, void *object) { sds_jpeg_tables_release((jpeg_card_tables *)object); }
const si_callback TABLES_DONE = {"jpeg tables", drop_tables_done, drop_tables};

// The coded byte count the card stored into the register-read entry's word 3 (the full count,
// also when it exceeds the output room in word 4).
int coded_done(command_entry *e, void *object)
{
    *(u32 *)object = e->w[3];
    return 1;
}
void coded_drop(command_entry *, void *object) { *(u32 *)object = 0; }
const si_callback CODED = {"jpeg coded size", coded_done, coded_drop};

// A 640 x 480 picture gives 639 << 16 | 479 = 0x027f01df.
u32 size_word(const jpeg_info *s) { return (u32)(s->width - 1) << 16 | (u32)(s->height - 1); }

int emit_old_start(command_entry *e, const jpeg_card_tables *t)
{
    return card_revision < 0x300 ? si_cmd_codec_start(e, t->page) : 0;
}

int emit_sampling(command_entry *e, const jpeg_card_tables *t)
{
    if (!(t->flags & SDS_JT_SAMPLING))
        return 0;
    si_entry_reg(&e[0], BD_REG_SAMPLING, t->sampling95);
    si_entry_reg(&e[1], BD_REG_CHROMA, t->sampling97);
    return 2;
}

// The codec entry's word 0: the opcode, the direction's fixed bits, the sampling flag, the mode
// and the count.
u32 codec_word(const jpeg_card_tables *t, u32 fixed, u32 count)
{
    return (BD_OP_CODEC << 24) + fixed + (t->flags & SDS_JT_SAMPLING ? BD_CODEC_SAMPLING : 0u) + t->mode +
           si_count_word(count);
}

// Gives a card block back behind the queue's work (or at once after waiting for it).
void free_behind(command_queue *q, void *block, u32 tag)
{
    if (block)
        si_queue_callback_or_run(q, si_cb_free_block(), nullptr, tag, (u32)(uintptr_t)block);
}

// The scaling pass of a decompression at scale sc: every output pixel is one pixel of the
// full-size picture at temp (w x h), picked near the centre of its sc x sc block (the block's
// high frequencies are gone already: the page's factors for them are 0).  A one-tap kernel steps
// sc pixels along a row; a table of row addresses (the last one repeated) names the source row
// of each output row.  Temp, the table and the kernel go back behind the entries.
int queue_scaling(command_queue *q, u32 temp, u32 w, u32 h, u32 sc, u32 output)
{
    u32 ow = (w + sc - 1) / sc, oh = (h + sc - 1) / sc;
    // The pixel nearest the block's centre, as near as the last column allows.
    u32 phase = sc / 2 - 1, last = (w - 1) % sc;
    // One start serves the whole row, so the last column sets the limit. With w = 17 and sc = 8
    // there are three outputs and last is 0: phase 3 would read column 19, while phase 0 reads 0,
    // 8 and 16. The caller must pass sc of at least 2, or sc / 2 - 1 wraps.
    if (phase > last)
        phase = last;
    const double one = 1.0;
    sds_kernel *k = nullptr;
    u32 ttag = 0;
    if (!sds_kernel_create(&one, 1, 1, 0, (double)sc, 0, 0, 0, &k) || !k)
        return 0;
    u32 *table = (u32 *)elm_malloc(-(i32)(4 * (oh + 1)), 4, &ttag);
    if (!table)
        return sds_kernel_release(k), 0;
    // Start (phase + 0.5, -0.5): the one tap reads column phase + i x sc of the table's row.
    u32 v[4];
    sds_fixed_24(phase + 0.5, &v[0], &v[1]);
    sds_fixed_24(-0.5, &v[2], &v[3]);
    // Only the low 24 bits are replaced; the top byte keeps what sds_kernel_create put there.
    k->card[0] = (k->card[0] & 0xff000000u) | (v[0] & 0xffffffu);
    k->card[1] = v[1];
    k->card[2] = v[2] & 0xffffffu;
    k->card[3] = v[3];
    for (u32 r = 0; r <= oh; r++) {
        u32 row = r < oh ? r * sc + sc / 2 - 1 : (oh - 1) * sc + sc / 2 - 1;
        // Rows are clamped one by one, unlike columns: h = 17 and sc = 8 give rows 3, 11 and 16,
        // then 16 again for the repeated word.
        if (row > h - 1)
            row = h - 1;
        table[r] = temp + 4 * row * w - 4;   // the card's row words name pixel -1
    }
    int ok = 1;
    for (u32 r = 0; r < oh && ok;) {
        u32 n = oh - r < 32 ? oh - r : 32;
        command_entry *e = si_queue_reserve(q, n);
        if (!e) {
            // Rows queued in earlier rounds still use the table and the kernel, so the failure
            // leaves the loop and goes through the same release behind the queue.
            ok = 0;
            break;
        }
        for (u32 i = 0; i < n; i++, r++)
            e[i] = command_entry{{0x50100000u + si_count_word(ow), k->control, (u32)(uintptr_t)k->card,
                                  (u32)(uintptr_t)&table[r], 0, output + 4 * r * ow, 0, 0}};
        si_queue_commit(q, n);
    }
    free_behind(q, table, ttag);
    si_queue_callback_or_run(q, si_cb_release_kernel(), k, 0, 0);
    return ok;
}

}  // namespace

int sds_jpeg_decode_queue(command_queue *q, jpeg_info *s, u32 input, u32 bytes, u32 output, u32 fill)
{
    jpeg_card_tables *t;
    if (!sds_jpeg_tables(s, &t))
        return 0;
    u32 sc = s->scale_denominator > 1 ? (u32)s->scale_denominator : 1;
    if (!t || (sc != 1 && sc != 2 && sc != 4 && sc != 8)) {
        sds_jpeg_tables_release(t);
        return 0;
    }
    u32 pixels = (u32)s->width * (u32)s->height, ttag = 0;
    // Scaled: the full-size picture goes to a temporary block first.
    void *temp = nullptr;
    if (sc > 1 && !(temp = elm_malloc(-(i32)(4 * pixels), 4, &ttag)))
        return sds_jpeg_tables_release(t), 0;
    // From here the decode writes to target, which is the output itself when nothing is scaled.
    u32 target = temp ? (u32)(uintptr_t)temp : output;
    command_entry *e = si_queue_reserve(q, 12);
    if (!e) {
        elm_free(temp, ttag);
        return sds_jpeg_tables_release(t), 0;
    }
    int n = 0;
    if (t->fill_mode == 2) {
        n += si_entry_long_count(&e[n], pixels);
        si_entry_transfer(&e[n++], SI_XFER_FILL, fill, target, pixels);
    } else if (t->fill_mode == 1) {
        si_entry_reg(&e[n++], BD_REG_OUT_FILL, fill);
    }
    n += emit_old_start(&e[n], t);
    if (t->flags & SDS_JT_DST_PORT)
        si_entry_reg(&e[n++], BD_REG_OUT_PORT, t->dst_port);
    n += emit_sampling(&e[n], t);
    si_entry_reg(&e[n++], BD_REG_DEC_SIZE, size_word(s));
    n += si_entry_long_count(&e[n], bytes);
    e[n] = command_entry{{codec_word(t, card_revision < 0x300 ? BD_CODEC_OLD : 0u, bytes), t->kind, input, t->page, 0,
                          target + t->byte_offset, 0, 0}};
    // The entry takes over the reference to t, so there is no release on the way out and the page
    // outlives the decode.
    si_entry_callback(q, &e[n++], si_callback_id(&TABLES_DONE), t);
    if (card_revision < 0x300)
        n += si_cmd_codec_mode(&e[n]);
    si_queue_commit(q, (u32)n);
    if (!temp)
        return 1;
    int ok = queue_scaling(q, target, (u32)s->width, (u32)s->height, sc, output);
    // Given back whether or not the scaling was queued: the decode into temp is already committed,
    // so an immediate free would pull the block from under it.
    free_behind(q, temp, ttag);
    return ok;
}

int sds_jpeg_encode_queue(command_queue *q, jpeg_info *s, u32 input, u32 output, u32 out_size, u32 start,
                          u32 *coded)
{
    jpeg_card_tables *t;
    if (!sds_jpeg_tables(s, &t))
        return 0;
    if (!t)
        return 0;
    command_entry *e = si_queue_reserve(q, 14);
    if (!e)
        return sds_jpeg_tables_release(t), 0;
    int n = emit_old_start(e, t);
    if (t->flags & SDS_JT_SRC_PORT)
        si_entry_reg(&e[n++], BD_REG_A_PORT, t->src_port);
    n += emit_sampling(&e[n], t);
    si_entry_reg(&e[n++], BD_REG_RESTART, s->restart_interval);
    si_entry_reg(&e[n++], BD_REG_ENC_SIZE, size_word(s));
    si_entry_reg(&e[n++], BD_REG_OUT_SIZE, out_size);
    // The start register and the BD_CODEC_OUT_START flag below go together: both appear only for a
    // nonzero start.
    if (start)
        si_entry_reg(&e[n++], BD_REG_OUT_START, start);
    // Compression counts samples, pixels times components, where decompression counts the coded
    // input bytes.
    u32 count = (u32)s->width * (u32)s->height * (u32)s->components;
    n += si_entry_long_count(&e[n], count);
    e[n] = command_entry{{codec_word(t, BD_CODEC_ENCODE + (start ? BD_CODEC_OUT_START : 0u), count), t->kind, input + t->byte_offset, t->page, 0, output + start, 0, 0}};
    si_entry_callback(q, &e[n++], si_callback_id(&TABLES_DONE), t);
    command_entry *r = &e[n++];
    *r = command_entry{{card_revision < 0x300 ? 0xa9010000u : 0xa9000000u, 0x80u, 0x9f000000u | BD_REG_CODED << 16,
                        0, out_size, 0, 0, 0}};
    // The entry points at its own word 3, where coded_done picks up the value. The address is that
    // of the slot in the queue, so it can be set only once the entry is in place.
    r->w[3] = (u32)(uintptr_t)&r->w[3];
    // The caller's variable must stay valid until this entry has run or been dropped; a null coded
    // skips the report.
    if (coded)
        si_entry_callback(q, r, si_callback_id(&CODED), coded);
    if (card_revision < 0x300)
        n += si_cmd_codec_mode(&e[n]);
    si_queue_commit(q, (u32)n);
    return 1;
}
