// Vertical forms: the glyph substitutions for vertical writing, built at open from the "vert"
// feature of "GSUB" or, failing that, from a non-contextual "mort" subtable, kept sorted by glyph
// and searched by halving.
//
// Both tables come from the file: every structure is checked against the table before it is
// read, and a structure that does not fit leaves the font without vertical forms (no error).
// The pairs of one subtable are at most the glyph count.
#include <algorithm>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ttf/ttf_private.h"

namespace {

// Pairs gathered while reading, grown by doubling.
struct pair_list {
    ttf_subst_pair *p = nullptr;
    u32 count = 0, room = 0;
    bool failed = false;   // out of memory (recorded)

    ~pair_list() { lib_free(p); }
    bool push(u32 glyph, u32 substitute)
    {
        if (count == room) {
            u32 grown = room ? room * 2 : 64;
            ttf_subst_pair *n = (ttf_subst_pair *)lib_realloc(p, grown * (u32)sizeof *p);
            if (!n)
                return failed = true, err_no_memory(), false;
            p = n, room = grown;
        }
        p[count++] = ttf_subst_pair{(u16)glyph, (u16)substitute};
        return true;
    }
};

// A table's bytes with checked reads.
struct bytes {
    const u8 *p;
    u32 n;
    bool fits(u32 at, u32 size) const { return at <= n && size <= n - at; }
};

// The glyphs of a coverage table in coverage order, each given to `each(glyph, index)`, which
// answers false to stop.  False when the coverage does not fit or covers more than `limit`.
template <class Each>
bool coverage(const bytes &b, u32 at, u32 limit, Each each)
{
    if (!b.fits(at, 4))
        return false;
    u32 format = ttf_u16(b.p + at), count = ttf_u16(b.p + at + 2);
    if (format == 1) {
        if (count > limit || !b.fits(at + 4, 2 * count))
            return false;
        for (u32 i = 0; i < count; i++)
            if (!each(ttf_u16(b.p + at + 4 + 2 * i), i))
                return false;
        return true;
    }
    if (format != 2 || count == 0 || !b.fits(at + 4, 6 * count))
        return false;
    u32 total = 0;
    for (u32 r = 0; r < count; r++) {
        const u8 *range = b.p + at + 4 + 6 * r;
        u32 start = ttf_u16(range), end = ttf_u16(range + 2), index = ttf_u16(range + 4);
        if (end < start || (total += end - start + 1) > limit)
            return false;
        for (u32 g = start; g <= end; g++)
            if (!each(g, index + (g - start)))
                return false;
    }
    return true;
}

// One single-substitution subtable (format 1: glyph + delta modulo 65536; format 2: a list).
bool single_subst(const bytes &b, u32 at, u32 limit, pair_list *out)
{
    if (!b.fits(at, 6))
        return false;
    u32 format = ttf_u16(b.p + at), cov = at + ttf_u16(b.p + at + 2), third = ttf_u16(b.p + at + 4);
    u32 start = out->count;
    bool ok;
    if (format == 1) {
        ok = coverage(b, cov, limit, [&](u32 g, u32) { return out->push(g, (g + third) & 0xFFFF); });
    } else if (format == 2 && b.fits(at + 6, 2 * third)) {
        ok = coverage(b, cov, limit,
                      [&](u32 g, u32 i) { return i < third && out->push(g, ttf_u16(b.p + at + 6 + 2 * i)); });
    } else {
        ok = false;
    }
    if (!ok)
        out->count = start;   // an unusable subtable adds nothing
    return ok;
}

// The subtables of one lookup: single substitutions, directly or through extension records.
void lookup_pairs(const bytes &b, u32 at, u32 limit, pair_list *out)
{
    if (!b.fits(at, 6))
        return;
    u32 type = ttf_u16(b.p + at), count = ttf_u16(b.p + at + 4);
    if (!b.fits(at + 6, 2 * count))
        return;
    for (u32 i = 0; i < count && !out->failed; i++) {
        u32 sub = at + ttf_u16(b.p + at + 6 + 2 * i);
        if (type == 7 && b.fits(sub, 8) && ttf_u16(b.p + sub) == 1 && ttf_u16(b.p + sub + 2) == 1) {
            u32 ext = ttf_u32(b.p + sub + 4);
            if (ext <= b.n - sub)
                single_subst(b, sub + ext, limit, out);
        } else if (type == 1) {
            single_subst(b, sub, limit, out);
        }
    }
}

// The pairs of every lookup of the first "vert" feature.
void gsub_pairs(const bytes &b, u32 limit, pair_list *out)
{
    if (!b.fits(0, 10) || ttf_u16(b.p) != 1)
        return;
    u32 features = ttf_u16(b.p + 6), lookups = ttf_u16(b.p + 8);
    if (!b.fits(features, 2) || !b.fits(lookups, 2))
        return;
    u32 feature_count = ttf_u16(b.p + features), lookup_count = ttf_u16(b.p + lookups);
    if (!b.fits(features + 2, 6 * feature_count) || !b.fits(lookups + 2, 2 * lookup_count))
        return;
    for (u32 i = 0; i < feature_count; i++) {
        const u8 *rec = b.p + features + 2 + 6 * i;
        if (memcmp(rec, "vert", 4) != 0)
            continue;
        u32 feature = features + ttf_u16(rec + 4);
        if (!b.fits(feature, 4))
            return;
        u32 n = ttf_u16(b.p + feature + 2);
        if (!b.fits(feature + 4, 2 * n))
            return;
        for (u32 k = 0; k < n && !out->failed; k++) {
            u32 index = ttf_u16(b.p + feature + 4 + 2 * k);
            if (index < lookup_count)
                lookup_pairs(b, lookups + ttf_u16(b.p + lookups + 2 + 2 * index), limit, out);
        }
        return;
    }
}

// The first non-contextual subtable of "mort" whose lookup is a sorted list of single entries.
void mort_pairs(const bytes &b, u32 limit, pair_list *out)
{
    if (!b.fits(0, 8))
        return;
    u32 chains = ttf_u32(b.p + 4), at = 8;
    for (u32 c = 0; c < chains; c++) {
        if (!b.fits(at, 12))
            return;
        u32 chain_length = ttf_u32(b.p + at + 4), entries = ttf_u16(b.p + at + 8);
        u32 subtables = ttf_u16(b.p + at + 10), sub = at + 12 + 12 * entries;
        for (u32 s = 0; s < subtables; s++) {
            if (!b.fits(sub, 8))
                return;
            u32 length = ttf_u16(b.p + sub), coverage_bits = ttf_u16(b.p + sub + 2), body = sub + 8;
            if ((coverage_bits & 7) == 4 && b.fits(body, 12) && ttf_u16(b.p + body) == 6) {
                u32 unit = ttf_u16(b.p + body + 2), units = ttf_u16(b.p + body + 4);
                if (unit < 4 || units > limit + 1 || !b.fits(body + 12, unit * units))
                    return;
                for (u32 i = 0; i < units; i++) {
                    const u8 *e = b.p + body + 12 + unit * i;
                    if (!out->push(ttf_u16(e), ttf_u16(e + 2)))
                        return;
                }
                return;
            }
            if (length == 0)
                return;
            sub += (length + 3) & ~3u;
        }
        if (chain_length == 0 || chain_length > b.n - at)
            return;
        at += chain_length;
    }
}

// The sorted table of the pairs gathered: the first pair of a glyph wins; pairs naming a glyph
// the font lacks (such as the end mark of a "mort" list) are left out.
ttf_substitutes *make_table(pair_list *l, u32 glyphs)
{
    std::stable_sort(l->p, l->p + l->count, [](const ttf_subst_pair &a, const ttf_subst_pair &c) {
        return a.glyph < c.glyph;
    });
    u32 n = 0;
    for (u32 i = 0; i < l->count; i++)
        if ((n == 0 || l->p[n - 1].glyph != l->p[i].glyph) && l->p[i].glyph < glyphs && l->p[i].substitute < glyphs)
            l->p[n++] = l->p[i];
    if (n == 0)
        return l->count = 0, nullptr;
    ttf_substitutes *t = (ttf_substitutes *)lib_alloc_or_fail((u32)sizeof(ttf_substitutes) + n * 4);
    if (!t)
        return l->failed = true, nullptr;
    t->count = (i32)n;
    memcpy(t->pairs, l->p, n * 4);
    t->min = l->p[0].glyph;
    t->max = l->p[n - 1].glyph;
    return t;
}

// Reads one table and gathers its pairs; false only when out of memory.
template <class Gather>
bool from_table(ttf_font *f, i32 tag, Gather gather, pair_list *l)
{
    u8 *data = ttf_read_table(f, tag, 0);
    if (!data)
        return false;
    gather(bytes{data, f->tables[tag].length}, f->num_glyphs, l);
    lib_free(data);
    return !l->failed;
}

}  // namespace

int ttf_read_substitutes(ttf_font *f)
{
    for (i32 tag : {TT_GSUB, TT_MORT}) {
        pair_list l;
        if (f->tables[tag].length <= (tag == TT_GSUB ? 11u : 7u))
            continue;
        if (!from_table(f, tag, tag == TT_GSUB ? gsub_pairs : mort_pairs, &l))
            return 0;
        if (l.count && (f->vertical_substitutes = make_table(&l, f->num_glyphs)))
            return 1;
        if (l.failed)
            return 0;
    }
    return 1;
}

i32 ttf_substitute(const ttf_font *f, i32 glyph, int horizontal)
{
    const ttf_substitutes *t = f->vertical_substitutes;
    if (horizontal || !t || glyph < t->min || glyph > t->max)
        return glyph;
    i32 n = t->count, base = 0;
    while (n > 0) {
        i32 half = n / 2, g = t->pairs[base + half].glyph;
        if (glyph < g) {
            n = half;
        } else if (glyph == g) {
            return t->pairs[base + half].substitute;
        } else {
            n -= half + 1;
            base += half + 1;
        }
    }
    return glyph;
}
