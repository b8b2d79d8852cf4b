// Conversion to UTF-16: one decoder per family reads one character and advances; the loop in
// ROS_convert_to_UNICODE applies the character limit and the room, and counts.
//
// Invariants: a decoder never reads past `end`; a character whose bytes are cut by the end of the
// input ends the conversion (callers may hand text over in chunks); a character that does not
// fit the room ends it too, so nothing is ever half written.
#include "pfvra/ros/ros_private.h"

#include <cstring>

namespace {

enum { STOP = -1, BAD = 0xFFFD };

struct source {
    const u8 *p;
    const u8 *end;
    int id;
    bool big_endian;  // UTF-16 input: the byte order a 0xFFFE unit switched to
    const ros_table *table;
    const u16 *sjis;  // Shift-JIS input: the flat decoding table of the id
};

// Reads one character at s.p; returns the number of code units put in u (0..2) or STOP.
typedef int decoder(source &s, u16 *u);

int left(const source &s) { return int(s.end - s.p); }

int one(u16 *u, int value)
{
    u[0] = u16(value < 0 ? BAD : value);
    return 1;
}

int lookup(const ros_table *t, unsigned code)
{
    return t ? ros_lookup_to(*t, u16(code)) : -1;
}

// 16-bit unit in host order from possibly unaligned bytes.
unsigned host_unit(const u8 *p)
{
    u16 v;
    memcpy(&v, p, 2);
    return v;
}

// ---------------------------------------------------------------- UTF-16, UTF-8, 7-bit

// Little-endian first; the unit 0xFFFE (a byte-order mark read the wrong way round) switches the
// order and is not output, 0xFFFF is dropped.  A last odd byte is not a unit: it ends the input.
int utf16(source &s, u16 *u)
{
    if (left(s) < 2)
        return STOP;
    unsigned v = s.big_endian ? (s.p[0] << 8 | s.p[1]) : (s.p[1] << 8 | s.p[0]);
    s.p += 2;
    if (v == 0xFFFE) {
        s.big_endian = !s.big_endian;
        return 0;
    }
    if (v == 0xFFFF)
        return 0;
    return one(u, int(v));
}

bool cont(u8 b) { return (b & 0xC0) == 0x80; }

// Well-formed UTF-8 only: every ill-formed sequence becomes one U+FFFD for its longest valid
// prefix (at least one byte), as the Unicode standard recommends; no overlong forms, no encoded
// surrogates.  Four-byte sequences give a surrogate pair.
int utf8(source &s, u16 *u)
{
    if (left(s) < 1)
        return STOP;
    unsigned b = *s.p;
    int need;
    unsigned lo = 0x80, hi = 0xBF, v;
    if (b < 0x80) {
        s.p++;
        return one(u, int(b));
    } else if (b >= 0xC2 && b <= 0xDF) {
        need = 1, v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, v = b & 0x0F;
        lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, v = b & 0x07;
        lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        s.p++;
        return one(u, BAD);
    }
    int i = 1;
    for (; i <= need; i++) {
        if (i >= left(s))
            return STOP;  // cut by the end of the input
        u8 c = s.p[i];
        if (i == 1 ? (c < lo || c > hi) : !cont(c))
            break;
        v = v << 6 | (c & 0x3F);
    }
    s.p += i;
    if (i <= need)
        return one(u, BAD);
    if (v < 0x10000)
        return one(u, int(v));
    v -= 0x10000;
    u[0] = u16(0xD800 | v >> 10);
    u[1] = u16(0xDC00 | (v & 0x3FF));
    return 2;
}

int ascii(source &s, u16 *u)
{
    if (left(s) < 1)
        return STOP;
    unsigned b = *s.p++;
    return one(u, b < 0x80 ? int(b) : BAD);
}

int single(source &s, u16 *u)
{
    if (left(s) < 1)
        return STOP;
    return one(u, lookup(s.table, *s.p++));
}

// ---------------------------------------------------------------- double-byte code pages

// Codes the tables leave out decode to the Private Use Area by the code pages' own arithmetic
// for their user-defined rows.
int pua_936(unsigned lead, unsigned trail)
{
    if (trail < 0xA1 || trail > 0xFE)
        return BAD;
    if (lead >= 0xAA && lead <= 0xAF)
        return 0xE000 + 94 * (lead - 0xAA) + (trail - 0xA1);
    if (lead >= 0xF8 && lead <= 0xFE)
        return 0xE234 + 94 * (lead - 0xF8) + (trail - 0xA1);
    return BAD;
}

int pua_949(unsigned lead, unsigned trail)
{
    if (trail < 0xA1 || trail > 0xFE)
        return BAD;
    if (lead == 0xC9)
        return 0xE000 + (trail - 0xA1);
    return lead == 0xFE ? 0xE05E + int(trail - 0xA1) : BAD;
}

int pua_950(unsigned lead, unsigned trail)
{
    int t;
    if (trail >= 0x40 && trail <= 0x7E)
        t = int(trail) - 0x40;
    else if (trail >= 0xA1 && trail <= 0xFE)
        t = int(trail) - 0x62;
    else
        return BAD;
    if (lead >= 0xFA && lead <= 0xFE)
        return 0xE000 + 157 * int(lead - 0xFA) + t;
    if (lead >= 0x8E && lead <= 0xA0)
        return 0xE311 + 157 * int(lead - 0x8E) + t;
    if (lead >= 0x81 && lead <= 0x8D)
        return 0xEEB8 + 157 * int(lead - 0x81) + t;
    if (lead == 0xC6 && trail >= 0xA1)
        return 0xF6B1 + int(trail - 0xA1);
    if (lead == 0xC7 || lead == 0xC8)
        return 0xF70F + 157 * int(lead - 0xC7) + t;
    return BAD;
}

struct dbcs_page {
    const ros_table *table;
    unsigned first_lead;  // lead bytes first_lead..0xFE
    int (*pua)(unsigned lead, unsigned trail);
};

const dbcs_page *dbcs_of(int id)
{
    static const dbcs_page pages[] = {
        {&ros_tab_cp936, 0x81, pua_936}, {&ros_tab_cp949, 0x81, pua_949},
        {&ros_tab_cp950, 0x81, pua_950}};
    switch (id) {
    case 936: case 1636: return &pages[0];
    case 949: case 1649: return &pages[1];
    case 950: case 1650: return &pages[2];
    }
    return nullptr;
}

int dbcs_char(const dbcs_page &pg, unsigned code)
{
    int v = lookup(pg.table, code);
    if (v >= 0)
        return v;
    return code > 0xFF ? pg.pua(code >> 8, code & 0xFF) : BAD;
}

// Bytes: lead bytes 0x81-0xFE take a trail byte (0x80 and 0xFF are single in all three pages).
int dbcs_bytes(source &s, u16 *u)
{
    const dbcs_page &pg = *dbcs_of(s.id);
    if (left(s) < 1)
        return STOP;
    unsigned b = s.p[0];
    if (b < pg.first_lead || b == 0xFF) {
        s.p++;
        return one(u, dbcs_char(pg, b));
    }
    if (left(s) < 2)
        return STOP;
    unsigned code = b << 8 | s.p[1];
    s.p += 2;
    return one(u, dbcs_char(pg, code));
}

// Host-order 16-bit units, each decoded as the byte pair it holds.
int dbcs_units(source &s, u16 *u)
{
    if (left(s) < 2)
        return STOP;
    unsigned code = host_unit(s.p);
    s.p += 2;
    return one(u, dbcs_char(*dbcs_of(s.id), code));
}

// ---------------------------------------------------------------- Shift-JIS and EUC-JP

bool sjis_lead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

int sjis_char(unsigned code, int id)
{
    int v = ros_sjis_to(u16(code), id);
    if (v >= 0)
        return v;
    unsigned lead = code >> 8, trail = code & 0xFF;
    if (lead >= 0xF0 && lead <= 0xF9 && trail >= 0x40 && trail <= 0xFC && trail != 0x7F)
        return 0xE000 + 188 * int(lead - 0xF0) + int(trail - (trail < 0x80 ? 0x40 : 0x41));
    return BAD;
}

// Through the flat table; what it lacks takes the long way (user-defined rows, U+FFFD).
int sjis_bytes(source &s, u16 *u)
{
    if (left(s) < 1)
        return STOP;
    unsigned b = s.p[0], code = b;
    if (!sjis_lead(b)) {
        s.p++;
    } else {
        if (left(s) < 2)
            return STOP;
        code = b << 8 | s.p[1];
        s.p += 2;
    }
    unsigned v = s.sjis[ros_sjis_slot(code)];
    if (v == ROS_SJIS_NONE)
        return one(u, sjis_char(code, s.id));
    u[0] = u16(v);
    return 1;
}

int sjis_units(source &s, u16 *u)
{
    if (left(s) < 2)
        return STOP;
    unsigned code = host_unit(s.p);
    s.p += 2;
    return one(u, sjis_char(code, s.id));
}

bool euc_byte(unsigned b) { return b >= 0xA1 && b <= 0xFE; }

// The JIS X 0208 code of an EUC pair, recoded by the standard arithmetic as its Shift-JIS pair.
unsigned euc_to_sjis(unsigned b1, unsigned b2)
{
    unsigned j1 = b1 & 0x7F, j2 = b2 & 0x7F;
    unsigned s1 = ((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0);
    unsigned s2 = (j1 & 1) ? j2 + (j2 <= 0x5F ? 0x1F : 0x20) : j2 + 0x7E;
    return s1 << 8 | s2;
}

// EUC-JP through the Windows Shift-JIS tables.  JIS X 0212 (0x8F and two bytes) has no table
// here: it decodes to U+FFFD rather than to the unrelated JIS X 0208 character of the same
// bytes.  A byte that cannot start a character, or a pair with a bad second byte, decodes to
// one U+FFFD for the first byte.
int euc_jp(source &s, u16 *u)
{
    if (left(s) < 1)
        return STOP;
    unsigned b = s.p[0];
    if (b < 0x80) {
        s.p++;
        return one(u, sjis_char(b, 19));
    }
    int need = b == 0x8F ? 3 : (b == 0x8E || euc_byte(b)) ? 2 : 1;
    // Only a sequence that may still be whole when more input comes is a cut one.
    if (left(s) < need && !(need == 3 && left(s) == 2 && !euc_byte(s.p[1])))
        return STOP;
    if (need == 1) {
        s.p++;
        return one(u, BAD);
    }
    unsigned b2 = s.p[1];
    if (b == 0x8E) {
        bool kana = b2 >= 0xA1 && b2 <= 0xDF;
        s.p += kana ? 2 : 1;
        return one(u, kana ? sjis_char(b2, 19) : BAD);
    }
    if (b == 0x8F) {
        bool ok = euc_byte(b2) && euc_byte(s.p[2]);
        s.p += ok ? 3 : 1;
        return one(u, BAD);
    }
    if (!euc_byte(b2)) {
        s.p++;
        return one(u, BAD);
    }
    s.p += 2;
    return one(u, sjis_char(euc_to_sjis(b, b2), 19));
}

// The conversion loop, instantiated per decoder so that the decoder is inlined: applies the
// character limit and the room; returns the number of units produced (or counted).
template <decoder decode>
int run(source &s, int max_chars, int room, u16 *out)
{
    int n = 0;
    for (int chars = 0; chars < max_chars && n < room; chars++) {
        u16 u[2];
        int k = decode(s, u);
        if (k == STOP || k > room - n)
            break;
        for (int i = 0; i < k; i++) {
            if (out)
                out[n] = u[i];
            n++;
        }
    }
    return n;
}

typedef int converter(source &s, int max_chars, int room, u16 *out);

// UTF-8 into a buffer: well-formed one-, two- and three-byte forms go straight to the buffer
// while three input bytes are left; any other lead byte or an ill-formed sequence takes the
// decoder for one character, and the last bytes and counting without a buffer take it throughout.
int run_utf8(source &s, int max_chars, int room, u16 *out)
{
    if (!out)
        return run<utf8>(s, max_chars, room, out);
    int n = 0, chars = 0;
    while (chars < max_chars && n < room) {
        const u8 *p = s.p, *end = s.end;
        for (; chars < max_chars && n < room && end - p >= 3; chars++) {
            unsigned b = p[0];
            if (b < 0x80) {
                out[n++] = u16(b);
                p++;
                continue;
            }
            unsigned c1 = p[1];
            if (b >= 0xE0 && b <= 0xEF) {
                unsigned c2 = p[2], v = (b & 0x0F) << 12 | (c1 & 0x3F) << 6 | (c2 & 0x3F);
                if (!cont(u8(c1)) || !cont(u8(c2)) || v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))
                    break;
                out[n++] = u16(v);
                p += 3;
            } else if (b >= 0xC2 && b <= 0xDF && cont(u8(c1))) {
                out[n++] = u16((b & 0x1F) << 6 | (c1 & 0x3F));
                p += 2;
            } else {
                break;
            }
        }
        s.p = p;
        if (chars >= max_chars || n >= room || end - p < 3)
            break;
        // One character the loop above leaves: four bytes, or ill-formed.
        u16 u[2];
        int k = utf8(s, u);
        if (k == STOP || k > room - n)
            return n;
        for (int i = 0; i < k; i++)
            out[n++] = u[i];
        chars++;
    }
    if (chars >= max_chars || n >= room)
        return n;
    return n + run<utf8>(s, max_chars - chars, room - n, out + n);
}

converter *pick(int family, int id, source &s)
{
    switch (family) {
    case ROS_UTF16: return run<utf16>;
    case ROS_UTF8: return run_utf8;
    case ROS_ASCII: return run<ascii>;
    case ROS_WINDOWS:
        if (id == 936 || id == 949 || id == 950)
            return run<dbcs_bytes>;
        if (id == 1636 || id == 1649 || id == 1650)
            return run<dbcs_units>;
        s.table = ros_single_table(family, id);  // null: every byte is U+FFFD
        return run<single>;
    case ROS_MAC:
        if (id == 8) {
            s.sjis = ros_sjis_to_table(id);
            return run<sjis_bytes>;
        }
        s.table = ros_single_table(family, id);
        return run<single>;
    case ROS_SJIS:
        s.sjis = ros_sjis_to_table(id);
        return run<sjis_bytes>;
    case ROS_SJIS16: return run<sjis_units>;
    case ROS_POSTSCRIPT:
        s.table = ros_single_table(family, id);
        return run<single>;
    case ROS_EUC_JP: return run<euc_jp>;
    }
    return nullptr;
}

}  // namespace

PF_API void ROS_convert_to_UNICODE(const char *data, int max_chars, int data_len, int family,
                                   int id, int *count, uint16_t *out)
{
    source s{};
    s.id = id;
    converter *convert = pick(family, id, s);
    if (!count || !convert)
        return;
    if (!data || data_len < 0)
        data_len = 0;
    s.p = reinterpret_cast<const u8 *>(data);
    s.end = s.p + data_len;
    *count = convert(s, max_chars, *count < 0 ? 0 : *count, out);
}
