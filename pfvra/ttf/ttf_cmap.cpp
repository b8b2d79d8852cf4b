// The character map: one subtable of "cmap" chosen by a preference list of (format, platform),
// parsed into a plain list of {code, glyph} pairs in the order the font handler hashes them (the
// first entry of a code wins), then recoded to Unicode by its platform and encoding through the
// code-page tables.
//
// Every glyph index read is checked against the glyph count and every read against the subtable;
// a subtable that breaks either makes the font unusable (605035).  Segments and ranges must rise,
// so a map never holds more than 65536 codes per pass however its counts are set.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ros/ros.h"
#include "pfvra/ttf/ttf_private.h"

namespace {

// The list under construction, grown by doubling; becomes the font's code table.
struct code_list {
    fh_code_table *t = nullptr;
    i32 room = 0;

    bool push(u32 code, u32 glyph)
    {
        if (t && t->used == room) {
            i32 grown = room * 2;
            fh_code_table *n = (fh_code_table *)lib_realloc(t, (u32)(sizeof(fh_code_table) + grown * sizeof(fh_code_entry)));
            if (!n)
                return err_no_memory(), false;
            t = n, room = grown;
        }
        t->entries[t->used++] = fh_code_entry{(u16)code, (u16)glyph};
        return true;
    }
};

// One subtable being parsed: its bytes run from `p` to `p + length`.
struct subtable {
    ttf_font *f;
    const u8 *p;
    u32 length;
    code_list *out;

    bool bad() const { return err_issue_s(ERR_TTF_BAD_CMAP, f->name), false; }
    bool inside(u32 at, u32 size) const { return at <= length && size <= length - at; }
    // Adds a pair whose glyph must be one of the font's.
    bool add(u32 code, u32 glyph) const { return glyph < f->num_glyphs ? out->push(code, glyph) : bad(); }
};

bool format0(const subtable &s)
{
    if (s.length < 262)
        return s.bad();
    for (u32 i = 0; i < 256; i++)
        if (!s.add(i, s.p[6 + i]))
            return false;
    return true;
}

// The codes of one sub-header, `high` the high byte (0 for single bytes).
bool format2_codes(const subtable &s, u32 header, u32 high)
{
    const u8 *h = s.p + header;
    u32 first = ttf_u16(h), count = ttf_u16(h + 2), delta = ttf_u16(h + 4), range = ttf_u16(h + 6);
    if (first > 255 || count > 256 - first)
        return s.bad();
    for (u32 j = 0; j < count; j++) {
        u32 at = header + 6 + range + 2 * j;
        if (!s.inside(at, 2))
            return s.bad();
        u32 v = ttf_u16(s.p + at);
        if (!s.add(high << 8 | (first + j), v ? (v + delta) & 0xFFFF : 0))
            return false;
    }
    return true;
}

bool format2(const subtable &s)
{
    if (!s.inside(0, 6 + 512 + 8))
        return s.bad();
    if (!format2_codes(s, 6 + 512, 0))
        return false;
    for (u32 k = 0; k < 256; k++) {
        u32 index = ttf_u16(s.p + 6 + 2 * k) / 8;
        if (index == 0)
            continue;
        u32 header = 6 + 512 + 8 * index;
        if (!s.inside(header, 8))
            return s.bad();
        if (!format2_codes(s, header, k))
            return false;
    }
    return true;
}

bool format4_segment(const subtable &s, u32 seg_count, u32 i)
{
    const u8 *ends = s.p + 14, *starts = ends + 2 * seg_count + 2;
    u32 end = ttf_u16(ends + 2 * i), start = ttf_u16(starts + 2 * i);
    u32 delta_at = 16 + 4 * seg_count + 2 * i, range_at = delta_at + 2 * seg_count;
    u32 delta = ttf_u16(s.p + delta_at), range = ttf_u16(s.p + range_at);
    for (u32 code = start; code <= end && code < 0xFFFF; code++) {
        u32 glyph = (code + delta) & 0xFFFF;
        if (range) {
            u32 at = range_at + range + 2 * (code - start);
            if (!s.inside(at, 2))
                return s.bad();
            u32 v = ttf_u16(s.p + at);
            glyph = v ? (v + delta) & 0xFFFF : 0;
        }
        if (!s.add(code, glyph))
            return false;
    }
    return true;
}

bool format4(const subtable &s)
{
    if (!s.inside(0, 14))
        return s.bad();
    u32 seg_count = ttf_u16(s.p + 6) / 2;
    if (!s.inside(0, 16 + 8 * seg_count))
        return s.bad();
    i64 last_end = -1;
    for (u32 i = 0; i < seg_count; i++) {
        u32 end = ttf_u16(s.p + 14 + 2 * i), start = ttf_u16(s.p + 16 + 2 * seg_count + 2 * i);
        if (start > end)
            continue;
        if ((i64)start <= last_end)
            return s.bad();
        last_end = end;
        if (!format4_segment(s, seg_count, i))
            return false;
    }
    return s.out->push(0xFFFF, 0);
}

bool format6(const subtable &s)
{
    if (!s.inside(0, 10))
        return s.bad();
    u32 first = ttf_u16(s.p + 6), count = ttf_u16(s.p + 8);
    if (s.length < 10 + 2 * count || first + count > 0x10000)
        return s.bad();
    for (u32 i = 0; i < count; i++)
        if (!s.add(first + i, ttf_u16(s.p + 10 + 2 * i)))
            return false;
    return true;
}

// Groups of consecutive codes; only codes of the first 65536 are kept.
bool format12(const subtable &s)
{
    if (!s.inside(0, 16))
        return s.bad();
    u32 groups = ttf_u32(s.p + 12);
    if (groups > (s.length - 16) / 12)
        return s.bad();
    i64 last_end = -1;
    for (u32 g = 0; g < groups; g++) {
        const u8 *r = s.p + 16 + 12 * g;
        u32 start = ttf_u32(r), end = ttf_u32(r + 4), glyph = ttf_u32(r + 8);
        if (start > end || (i64)start <= last_end)
            return s.bad();
        last_end = end;
        for (u32 code = start; code <= end && code <= 0xFFFF; code++)
            if (glyph > 0xFFFF || !s.add(code, glyph + (code - start)))
                return glyph > 0xFFFF ? s.bad() : false;
    }
    return true;
}

struct preference {
    u16 format;
    i32 platform;   // -1: any
};
const preference preferences[] = {{4, 3}, {4, 1}, {4, -1}, {2, 3}, {2, 1}, {2, -1}, {0, 3},  {0, 1},
                                  {0, -1}, {6, 3}, {6, 1}, {6, -1}, {12, 3}, {12, -1}};

// The declared length of a subtable of that format, limited to the table.
u32 subtable_length(const u8 *p, u32 room, u16 format)
{
    u32 length = format == 12 ? (room >= 8 ? ttf_u32(p + 4) : 0) : (room >= 4 ? ttf_u16(p + 2) : 0);
    return length < room ? length : room;
}

bool parse(const subtable &s, u16 format)
{
    switch (format) {
    case 0: return format0(s);
    case 2: return format2(s);
    case 4: return format4(s);
    case 6: return format6(s);
    default: return format12(s);
    }
}

// ---- Recoding to Unicode ----

// One code converted through (family, id); the value, or 0xFFFD when it has none.
u32 convert(u32 code, int family, int id, bool one_byte)
{
    char data[2];
    int length = 1;
    if (one_byte) {
        data[0] = (char)code;
    } else {
        u16 unit = (u16)code;
        memcpy(data, &unit, 2);
        length = 2;
    }
    u16 out[2];
    int count = 2;
    ROS_convert_to_UNICODE(data, 1, length, family, id, &count, out);
    return count == 1 ? out[0] : 0xFFFD;
}

void recode(fh_code_table *t, int family, int id, bool one_byte)
{
    for (i32 i = 0; i < t->used; i++) {
        fh_code_entry &e = t->entries[i];
        u32 u = convert(one_byte ? e.code & 0xFF : e.code, family, id, one_byte);
        e.code = (u16)u;
        if (u == 0xFFFD)
            e.slot = 0;
    }
}

// A symbol font answers to the low bytes of its codes, to its own codes and to what code page
// 1252 makes of those bytes.
bool recode_symbol(code_list *l)
{
    i32 before = l->t->used;
    for (i32 i = 0; i < before; i++) {
        fh_code_entry e = l->t->entries[i];
        if (e.code >= 256) {
            if (!l->push(e.code, e.slot))
                return false;
            l->t->entries[i].code = e.code & 0xFF;
        }
    }
    before = l->t->used;
    for (i32 i = 0; i < before; i++) {
        fh_code_entry e = l->t->entries[i];
        if (e.code >= 256)
            continue;
        u32 u = convert(e.code, ROS_WINDOWS, 1252, true);
        if (u != e.code && !l->push(u, e.slot))
            return false;
    }
    return true;
}

// Whether a full name (name ID 4) of the naming table is exactly `text`: as bytes in Macintosh
// records, as UTF-16 in Unicode and Microsoft records.
bool full_name_is(const u8 *name, u32 length, const char *text)
{
    u32 n = (u32)strlen(text);
    u32 count = ttf_u16(name + 2), storage = ttf_u16(name + 4);
    for (u32 i = 0; i < count && 6 + 12 * (i + 1) <= length; i++) {
        const u8 *r = name + 6 + 12 * i;
        u32 platform = ttf_u16(r), size = ttf_u16(r + 8), at = storage + ttf_u16(r + 10);
        if (ttf_u16(r + 6) != 4 || at > length || size > length - at)
            continue;
        const u8 *s = name + at;
        bool wide = platform == 0 || platform == 3;
        if (size != (wide ? 2 * n : n))
            continue;
        bool same = true;
        for (u32 k = 0; k < n && same; k++)
            same = wide ? s[2 * k] == 0 && s[2 * k + 1] == (u8)text[k] : s[k] == (u8)text[k];
        if (same)
            return true;
    }
    return false;
}

bool recode_map(ttf_font *f, code_list *l, u32 platform, u32 encoding, const u8 *name, u32 name_length)
{
    static const int mac_ids[][2] = {{4, 0}, {5, 6}, {6, 5}, {7, 3}, {21, 12}};
    if (platform == 1 && encoding == 0) {
        int id = full_name_is(name, name_length, "Symbol")          ? 11
                 : full_name_is(name, name_length, "Zapf Dingbats") ? 4
                                                                    : 9;
        recode(l->t, ROS_MAC, id, true);
    } else if (platform == 1 && encoding == 1) {
        recode(l->t, ROS_SJIS16, 8, false);
    } else if (platform == 1) {
        for (const auto &m : mac_ids)
            if ((u32)m[0] == encoding)
                recode(l->t, ROS_MAC, m[1], true);
    } else if (platform == 3 && encoding == 0) {
        f->head.extra = 1;
        return recode_symbol(l);
    } else if (platform == 3 && encoding == 2) {
        recode(l->t, ROS_SJIS16, 19, false);
    } else if (platform == 3 && encoding >= 3 && encoding <= 5) {
        static const int pages[] = {1636, 1650, 1649};
        recode(l->t, ROS_WINDOWS, pages[encoding - 3], false);
    }
    return true;
}

fh_code_table *empty_table(void)
{
    fh_code_table *t = (fh_code_table *)lib_alloc_or_fail(sizeof(fh_code_table));
    if (t)
        t->size = t->used = 0;
    return t;
}

}  // namespace

int ttf_read_cmap(ttf_font *f, const u8 *name, u32 name_length)
{
    u32 length = f->tables[TT_CMAP].length;
    u8 *t = ttf_read_table(f, TT_CMAP, 0);
    if (!t)
        return 0;
    u32 count = length >= 4 ? ttf_u16(t + 2) : 0;
    if (length < 4 || count * 8 + 4 >= length) {
        lib_free(t);
        return err_issue_s(ERR_TTF_BAD_CMAP, f->name), 0;
    }
    code_list l;
    int ok = 1, found = 0;
    for (const preference &pref : preferences) {
        for (u32 i = 0; i < count && ok && !found; i++) {
            const u8 *r = t + 4 + 8 * i;
            u32 platform = ttf_u16(r), encoding = ttf_u16(r + 2), at = ttf_u32(r + 4);
            if (at >= length) {
                ok = (err_issue_s(ERR_TTF_BAD_CMAP, f->name), 0);
                break;
            }
            if ((pref.platform >= 0 && (u32)pref.platform != platform) || length - at < 2 ||
                ttf_u16(t + at) != pref.format)
                continue;
            found = 1;
            l.room = 256;
            l.t = (fh_code_table *)lib_alloc_or_fail((u32)(sizeof(fh_code_table) + l.room * sizeof(fh_code_entry)));
            if (!l.t) {
                ok = 0;
                break;
            }
            l.t->used = 0;
            subtable s = {f, t + at, subtable_length(t + at, length - at, pref.format), &l};
            ok = parse(s, pref.format) && recode_map(f, &l, platform, encoding, name, name_length);
        }
        if (!ok || found)
            break;
    }
    lib_free(t);
    if (ok && !found)
        return (f->head.codes = empty_table()) != nullptr;
    if (!ok) {
        lib_free(l.t);
        return 0;
    }
    l.t->size = l.t->used;
    f->head.codes = l.t;
    return 1;
}
