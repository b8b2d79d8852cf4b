// Conversion from UTF-16: one encoder per family writes one character through a sink that
// refuses output beyond the room; the first refusal ends the conversion.
//
// Invariants: nothing is written past the room, and the count is exactly what was written (or,
// with no output buffer, what would have been written), byte-order mark included.
#include "pfvra/ros/ros_private.h"

namespace {

struct sink {
    char *out;  // null: count only
    int room;
    int n;
    bool full;  // a write did not fit: stop

    bool put(const u8 *bytes, int len)
    {
        if (full || len > room - n) {
            full = true;
            return false;
        }
        for (int i = 0; i < len; i++)
            if (out)
                out[n + i] = char(bytes[i]);
        n += len;
        return true;
    }
    bool put1(unsigned b)
    {
        if (full || n >= room)
            return full = true, false;
        if (out)
            out[n] = char(b);
        n++;
        return true;
    }
    bool put2(unsigned hi, unsigned lo)
    {
        if (full || 2 > room - n)
            return full = true, false;
        if (out) {
            out[n] = char(hi);
            out[n + 1] = char(lo);
        }
        n += 2;
        return true;
    }
};

// What a character without counterpart becomes: nothing (900), "U+XXXX" (901), or the
// family's substitution bytes.
struct substitution {
    int mode;
    u8 bytes[2];
    int len;
};

void unmapped(sink &w, unsigned unit, const substitution &sub)
{
    if (sub.mode == ROS_UNMAPPED_DROP)
        return;
    if (sub.mode == ROS_UNMAPPED_HEX) {
        static const char hex[] = "0123456789ABCDEF";
        u8 text[6] = {'U', '+', u8(hex[unit >> 12 & 15]), u8(hex[unit >> 8 & 15]),
                      u8(hex[unit >> 4 & 15]), u8(hex[unit & 15])};
        w.put(text, 6);
        return;
    }
    w.put(sub.bytes, sub.len);
}

struct target {
    int id;
    const ros_table *table;
    const u16 *sjis;  // Shift-JIS output: the flat encoding table of the id
    substitution sub;
};

// Writes the character at src[i] (it may read src[i + 1]); returns the units consumed.
typedef int encoder(sink &w, const target &t, const u16 *src, int i, int count);

int utf16(sink &w, const target &t, const u16 *src, int i, int)
{
    unsigned v = src[i];
    if (t.id == 2 || t.id == 6)
        w.put2(v >> 8, v & 0xFF);
    else
        w.put2(v & 0xFF, v >> 8);
    return 1;
}

// A surrogate pair becomes one four-byte sequence; a lone surrogate has no UTF-8 form and is
// written as U+FFFD, so that what is written is always well-formed UTF-8.
int utf8(sink &w, const target &, const u16 *src, int i, int count)
{
    unsigned v = src[i];
    if (v >= 0xD800 && v <= 0xDBFF && i + 1 < count && src[i + 1] >= 0xDC00 &&
        src[i + 1] <= 0xDFFF) {
        unsigned c = 0x10000 + ((v - 0xD800) << 10) + (src[i + 1] - 0xDC00u);
        u8 b[4] = {u8(0xF0 | c >> 18), u8(0x80 | (c >> 12 & 0x3F)), u8(0x80 | (c >> 6 & 0x3F)),
                   u8(0x80 | (c & 0x3F))};
        w.put(b, 4);
        return 2;
    }
    if (v >= 0xD800 && v <= 0xDFFF)
        v = 0xFFFD;
    if (v < 0x80) {
        w.put1(v);
    } else if (v < 0x800) {
        w.put2(0xC0 | v >> 6, 0x80 | (v & 0x3F));
    } else {
        u8 b[3] = {u8(0xE0 | v >> 12), u8(0x80 | (v >> 6 & 0x3F)), u8(0x80 | (v & 0x3F))};
        w.put(b, 3);
    }
    return 1;
}

int latin1(sink &w, const target &t, const u16 *src, int i, int)
{
    if (src[i] < 256)
        w.put1(src[i]);
    else
        unmapped(w, src[i], t.sub);
    return 1;
}

int single(sink &w, const target &t, const u16 *src, int i, int)
{
    int c = t.table ? ros_lookup_from(*t.table, src[i]) : -1;
    if (c >= 0)
        w.put1(unsigned(c));
    else
        unmapped(w, src[i], t.sub);
    return 1;
}

// 936 keeps GB 2312 row/cell codes (0x2121-0x777E) and writes them with the high bits set.
int dbcs(sink &w, const target &t, const u16 *src, int i, int)
{
    unsigned v = src[i];
    int c = ros_lookup_from(*t.table, u16(v));
    if (c > 0xFF) {
        unsigned code = unsigned(c) + (t.id == 936 ? 0x8080u : 0u);
        w.put2(code >> 8, code & 0xFF);
    } else if (c >= 0) {
        w.put1(unsigned(c));
    } else if (v < 0x80) {
        w.put1(v);
    } else {
        unmapped(w, v, t.sub);
    }
    return 1;
}

// The user-defined characters U+E000-U+E757 that decoding computes are not encoded back: the
// tables do not hold them, so they are unmapped.
int sjis(sink &w, const target &t, const u16 *src, int i, int)
{
    unsigned v = t.sjis[src[i]];
    int c = v == ROS_SJIS_NONE ? -1 : int(v);
    if (c > 0xFF)
        w.put2(unsigned(c) >> 8, unsigned(c) & 0xFF);
    else if (c >= 0)
        w.put1(unsigned(c));
    else
        unmapped(w, src[i], t.sub);
    return 1;
}

// Through the Windows Shift-JIS tables, then the standard Shift-JIS-to-EUC arithmetic.  Bytes
// up to 0x7F are written as they are and only half-width katakana travel as 0x8E and the byte;
// a code with no EUC-JP form (0xA0, the IBM extension rows) is written as the substitution, the
// EUC form of the Shift-JIS one (0x81A1).
int euc_jp(sink &w, const target &, const u16 *src, int i, int)
{
    int c = ros_sjis_from(src[i], 19);
    if (c >= 0 && c <= 0x7F) {
        w.put1(unsigned(c));
        return 1;
    }
    if (c >= 0xA1 && c <= 0xDF) {
        w.put2(0x8E, unsigned(c));
        return 1;
    }
    unsigned s1 = c > 0xFF ? unsigned(c) >> 8 : 0x81, s2 = c > 0xFF ? unsigned(c) & 0xFF : 0xA1;
    unsigned j1 = (s1 - (s1 <= 0x9F ? 0x70 : 0xB0)) * 2, j2;
    if (s2 < 0x9F) {
        j1 -= 1;
        j2 = s2 - (s2 >= 0x80 ? 0x20 : 0x1F);
    } else {
        j2 = s2 - 0x7E;
    }
    if (j1 < 0x21 || j1 > 0x7E || j2 < 0x21 || j2 > 0x7E)
        j1 = 0x22, j2 = 0x23;  // 0x81A1 in EUC-JP
    w.put2(j1 | 0x80, j2 | 0x80);
    return 1;
}

const substitution sub_ctrl_z = {0, {0x1A, 0}, 1};
const substitution sub_question = {0, {'?', 0}, 1};
const substitution sub_n = {0, {'n', 0}, 1};
const substitution sub_81a1 = {0, {0x81, 0xA1}, 2};

// The conversion loop, instantiated per encoder so that the encoder is inlined.
template <encoder encode>
void run(sink &w, const target &t, const u16 *src, int count)
{
    for (int i = 0; i < count && !w.full;)
        i += encode(w, t, src, i, count);
}

typedef void converter(sink &w, const target &t, const u16 *src, int count);

// Shift-JIS into a buffer: the common characters go straight from the flat table to the
// buffer; the rest (and counting without a buffer) take the encoder.
void run_sjis(sink &w, const target &t, const u16 *src, int count)
{
    int i = 0;
    if (w.out) {
        u8 *out = reinterpret_cast<u8 *>(w.out);
        int n = w.n, room = w.room;
        for (; i < count; i++) {
            unsigned c = t.sjis[src[i]];
            if (c < 0x100 && n < room) {
                out[n++] = u8(c);
            } else if (c != ROS_SJIS_NONE && c >= 0x100 && room - n >= 2) {
                out[n] = u8(c >> 8);
                out[n + 1] = u8(c);
                n += 2;
            } else {
                break;
            }
        }
        w.n = n;
    }
    run<sjis>(w, t, src + i, count - i);
}

// UTF-8 into a buffer: units outside the surrogates go straight to the buffer while a whole
// three-byte form still fits; a surrogate takes the encoder for one character, and the last few
// bytes of the room and counting without a buffer take it throughout.
void run_utf8(sink &w, const target &t, const u16 *src, int count)
{
    int i = 0;
    if (w.out) {
        u8 *out = reinterpret_cast<u8 *>(w.out);
        const int last = w.room - 2;  // n below this: three more bytes fit
        for (;;) {
            int n = w.n;
            for (; i < count && n < last; i++) {
                unsigned v = src[i];
                if (v < 0x80) {
                    out[n++] = u8(v);
                } else if (v < 0x800) {
                    out[n] = u8(0xC0 | v >> 6);
                    out[n + 1] = u8(0x80 | (v & 0x3F));
                    n += 2;
                } else if ((v & 0xF800) != 0xD800) {
                    out[n] = u8(0xE0 | v >> 12);
                    out[n + 1] = u8(0x80 | (v >> 6 & 0x3F));
                    out[n + 2] = u8(0x80 | (v & 0x3F));
                    n += 3;
                } else {
                    break;
                }
            }
            w.n = n;
            if (i >= count || n >= last)
                break;
            i += utf8(w, t, src, i, count);  // a surrogate: a pair or U+FFFD
            if (w.full)
                return;
        }
    }
    run<utf8>(w, t, src + i, count - i);
}

converter *pick(int family, int id, target &t)
{
    t.id = id;
    switch (family) {
    case ROS_UTF16: return run<utf16>;
    case ROS_UTF8: return run_utf8;
    case ROS_ASCII: t.sub = sub_ctrl_z; return run<latin1>;
    case ROS_WINDOWS:
        if (id == 936 || id == 949 || id == 950) {
            t.table = id == 936 ? &ros_tab_cp936 : id == 949 ? &ros_tab_cp949 : &ros_tab_cp950;
            // 0x81 0xA1 is a character of its own in 936 and 949 (U+4EED, U+AC7E): those two
            // write "?" instead.
            t.sub = id == 950 ? sub_81a1 : sub_question;
            return run<dbcs>;
        }
        t.table = ros_single_table(family, id);
        t.sub = sub_ctrl_z;
        return run<single>;
    case ROS_MAC:
        if (id == 8) {
            t.sub = sub_81a1;
            t.sjis = ros_sjis_from_table(id);
            return run_sjis;
        }
        t.table = ros_single_table(family, id);
        t.sub = id == 4 ? sub_n : sub_question;
        return run<single>;
    case ROS_SJIS:
        t.sub = sub_81a1;
        t.sjis = ros_sjis_from_table(id);
        return run_sjis;
    case ROS_POSTSCRIPT:
        t.table = ros_single_table(family, id);
        t.sub = id == 17 ? sub_n : sub_question;
        return run<single>;
    case ROS_EUC_JP: return run<euc_jp>;
    }
    return nullptr;  // unknown families and family 6 (no encoder)
}

}  // namespace

PF_API void ROS_convert_from_UNICODE(const uint16_t *src, int count, int family, int id,
                                     int unmapped_mode, int *size, char *out)
{
    target t{};
    converter *convert = pick(family, id, t);
    if (!size || !convert)
        return;
    t.sub.mode = unmapped_mode;
    sink w{out, *size < 0 ? 0 : *size, 0, false};
    if (!src || count < 0)
        count = 0;
    // The byte-order mark of ids 0-3 is written only when it fits, and counted only when written.
    if (family == ROS_UTF16 && id <= 3 && w.room >= 2)
        w.put2(id == 2 ? 0xFE : 0xFF, id == 2 ? 0xFF : 0xFE);
    convert(w, t, src, count);
    *size = w.n;
}
