// Property sets: the first section of a property-set stream, read into one record per property
// (sized by its type and clamped to what the section holds) or built in memory and written back
// whole when the set is closed.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/cfb/cfb_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ros/ros.h"

// Keeps a property set as an array of owned raw records, each a 4-byte type followed by its value.
// On a read-only file the set is parsed as it opens: read_set finds the section, parse_section
// cuts it up with record_size, and add_property copies each record. On a writable file the set
// starts empty, the cfb_set_ builders encode records and pass them to cfb_set_property, and
// closing the set has write_set lay them all out. The cfb_value_ readers check a record's type and
// size before decoding it.
static u32 pad4(u64 n) { return (u32)((n + 3) & ~(u64)3); }

// The bytes a record of `type` takes at p with `room` bytes left (room >= 4); counted values are
// clamped to the room, fixed ones that do not fit take 0 (they read as zero).
static u32 record_size(const u8 *p, u32 room)
{
    u32 type = cfb_le32(p), fixed;
    switch (type) {
    case 0: case 1: return 4;
    case 2: case 18: case 3: case 19: case 4: fixed = 8; break;
    case 5: case 7: case 64: fixed = 12; break;
    case 72: fixed = 20; break;
    case 30: case 65: case 71: case 31: case 0x1002: case 0x1012: case 0x1003: case 0x1013: case 0x1004: {
        if (room < 8)
            return 0;
        u64 count = cfb_le32(p + 4);
        // The 2-byte types are tested first because 0x1012 would otherwise fall under the >=
        // 0x1003 test and count as 4-byte elements.
        u64 unit = type == 31 || type == 0x1002 || type == 0x1012 ? 2 : type >= 0x1003 ? 4 : 1;
        u64 most = (room - 8) / unit;
        if (count > most)
            count = most;
        // Type 30 with count 5 takes pad4(13) = 16 bytes. When only 14 bytes are left the value
        // still fits but its padding does not, so the record is 14 bytes long.
        u32 n = pad4(8 + count * unit);
        return n <= room ? n : room;
    }
    default: fixed = 8; break;
    }
    return fixed <= room ? fixed : 0;
}

// Appends a private copy of the record and returns 1, or 0 when memory runs out. It does not look
// for an existing id, so a parsed section with duplicate ids keeps them all.
static int add_property(cfb_property_set *set, u32 id, const u8 *record, u32 size)
{
    if (set->count == set->capacity) {
        i32 cap = set->capacity + 16;
        cfb_property *p = (cfb_property *)lib_realloc(set->props, (u32)cap * sizeof(cfb_property));
        if (!p)
            return err_no_memory(), 0;
        set->props = p;
        set->capacity = cap;
    }
    // The count moves only after this allocation succeeds, so a failure leaves the set as it was,
    // at most with spare capacity.
    u8 *v = (u8 *)lib_alloc_or_fail(size);
    if (!v)
        return 0;
    memcpy(v, record, size);
    set->props[set->count++] = {id, size, v};
    return 1;
}

// The first section: size and count, then identifier/offset pairs and the values.
static int parse_section(cfb_property_set *set, const u8 *sec, u32 size)
{
    u32 count = cfb_le32(sec + 4);
    // The caller guarantees size >= 8, so the subtraction cannot wrap. A 40-byte section has room
    // for 4 pairs, whatever count it claims.
    if (count > (size - 8) / 8)
        count = (size - 8) / 8;
    for (u32 i = 0; i < count; i++) {
        u32 id = cfb_le32(sec + 8 + 8 * i), off = cfb_le32(sec + 12 + 8 * i);
        // The order of the tests matters: size - off is meaningful only once off <= size is known.
        // A pair that points outside the section is skipped and the others still load.
        if (off < 8 || off > size || size - off < 4)
            continue;
        u32 n = record_size(sec + off, size - off);
        static const u8 zero[20] = {};
        if (n == 0) {
            // a fixed value that does not fit reads as zero of its type
            u8 rec[20];
            memcpy(rec, zero, sizeof rec);
            memcpy(rec, sec + off, 4);
            u32 t = cfb_le32(rec);
            // The record gets the full size of its type so that the readers' size checks accept
            // it: a type 5 value with 8 bytes left becomes 12 bytes with a zero value. A counted
            // type cut off before its count becomes 8 bytes with count 0.
            u32 full = t == 5 || t == 7 || t == 64 ? 12 : t == 72 ? 20 : 8;
            if (!add_property(set, id, rec, full))
                return 0;
        } else if (!add_property(set, id, sec + off, n)) {
            return 0;
        }
    }
    return 1;
}

// Returns 0 on any failure, often without raising an error; cfb_open_property_set decides what to
// report.
static int read_set(cfb_property_set *set)
{
    cfb_stream *s = set->stream;
    u8 pair[20];
    if (cfb_read(pair, 1, 20, s) != 20 || memcmp(pair, set->fmtid, 16) != 0)
        return 0;
    u32 at = cfb_le32(pair + 16);
    // Section offsets count from the start of a 28-byte stream header that cfb_seek positions
    // leave out, hence + 28 here and - 28 at the seek. The lowest valid offset is 48: that header,
    // the 16-byte FMTID and the 4-byte offset itself.
    u32 total = cfb_stream_size(s) + 28;
    if (at < 28 + 20 || at >= total || total - at < 8)
        return 0;
    cfb_seek(s, (i32)(at - 28), 0);
    u8 head[8];
    if (cfb_read(head, 1, 8, s) != 8)
        return 0;
    u32 size = cfb_le32(head);
    if (size > total - at)
        size = total - at;   // a section that ends early is taken as far as it goes
    // The 8 bytes of head are copied in regardless, so the buffer must hold them; at size 8
    // parse_section finds no pairs.
    if (size < 8)
        size = 8;
    u8 *sec = (u8 *)lib_alloc_or_fail(size);
    if (!sec)
        return 0;
    memcpy(sec, head, 8);
    int ok = size == 8 || cfb_read(sec + 8, 1, size - 8, s) == size - 8;
    ok = ok && parse_section(set, sec, size);
    lib_free(sec);
    return ok;
}

cfb_property_set *cfb_open_property_set(cfb_storage *parent, const char *name, const u8 fmtid[16])
{
    cfb_file *f = parent->file;
    cfb_property_set *set = (cfb_property_set *)lib_calloc_or_fail(1, sizeof(cfb_property_set));
    if (!set)
        return nullptr;
    memcpy(set->fmtid, fmtid, 16);
    snprintf(set->name, sizeof set->name, "%s", name);
    // Conforming files may carry any class id in the set's stream header: the section's format
    // identifier is what names the set.
    static const u8 any[16] = {};
    set->stream = cfb_open_stream(parent, name, f->writable ? fmtid : any);
    if (!set->stream) {
        lib_free(set);
        return nullptr;
    }
    // A writable set is never read. It is marked changed from the start, so closing it writes a
    // section even if no property was set.
    if (f->writable) {
        set->changed = 1;
        return set;
    }
    if (!read_set(set)) {
        int no_memory = err_code() == ERR_NO_MEMORY;
        if (!err_pending() || no_memory || err_code() == CFB_ERR_CORRUPT)
            err_issue_s(CFB_ERR_PROPERTY_SET, name);
        f->error = 0;
        // With changed at 0 the close only releases the half-read set and does not try to write
        // it.
        set->changed = 0;
        cfb_close_property_set(set);
        return nullptr;
    }
    return set;
}

// Returns the first record with this id, or null with *size untouched. The set keeps ownership:
// the pointer dies when the same id is set again or the set is closed.
const u8 *cfb_find_property(cfb_property_set *set, u32 id, u32 *size)
{
    for (i32 i = 0; i < set->count; i++)
        if (set->props[i].id == id) {
            if (size)
                *size = set->props[i].size;
            return set->props[i].value;
        }
    return nullptr;
}

int cfb_set_property(cfb_property_set *set, u32 id, const u8 *record, u32 size)
{
    for (i32 i = 0; i < set->count; i++)
        if (set->props[i].id == id) {
            // The new copy is made before the old value is freed, so running out of memory keeps
            // the old value, and record may even point into it.
            u8 *v = (u8 *)lib_alloc_or_fail(size);
            if (!v)
                return -1;
            memcpy(v, record, size);
            lib_free(set->props[i].value);
            set->props[i].value = v;
            set->props[i].size = size;
            set->changed = 1;
            return 0;
        }
    set->changed = 1;
    return add_property(set, id, record, size) ? 0 : -1;
}

// The set as it goes into its stream (after the stream header): FMTID, section offset, section.
static int write_set(cfb_property_set *set)
{
    // Summed in 64 bits so that the limit below is tested on the true size and not on a wrapped
    // one.
    u64 size = 8 + 8 * (u64)set->count;
    for (i32 i = 0; i < set->count; i++)
        size += set->props[i].size;
    if (size + 20 > 0x7FFFFFFF)
        return err_issue_s(CFB_ERR_PROPERTY_SET, set->name), 0;
    u32 n = (u32)size + 20;
    u8 *buf = (u8 *)lib_alloc_or_fail(n);
    if (!buf)
        return 0;
    memcpy(buf, set->fmtid, 16);
    cfb_put32(buf + 16, 48);
    u8 *sec = buf + 20;
    cfb_put32(sec, (u32)size);
    cfb_put32(sec + 4, (u32)set->count);
    // Value offsets count from the section start and begin after the pairs. Two records of 8 and
    // 12 bytes give a section of 44 bytes with values at 24 and 32. No padding is added here, so
    // alignment rests on record sizes being multiples of 4, as the builders make them.
    u32 at = 8 + 8 * (u32)set->count;
    for (i32 i = 0; i < set->count; i++) {
        cfb_put32(sec + 8 + 8 * i, set->props[i].id);
        cfb_put32(sec + 12 + 8 * i, at);
        memcpy(sec + at, set->props[i].value, set->props[i].size);
        at += set->props[i].size;
    }
    cfb_seek(set->stream, 0, 0);
    int ok = cfb_write(buf, 1, n, set->stream) == n;
    lib_free(buf);
    return ok || (cfb_check_error(set->stream), 0);
}

// Releases the set whether or not the write succeeds, so the return value is the caller's one
// chance to notice a failed write; a null set counts as success.
int cfb_close_property_set(cfb_property_set *set)
{
    if (!set)
        return 1;
    int ok = !set->changed || !set->stream->file->writable || write_set(set);
    cfb_close_stream(set->stream);
    for (i32 i = 0; i < set->count; i++)
        lib_free(set->props[i].value);
    lib_free(set->props);
    lib_free(set);
    return ok;
}

// ---- record builders ----

int cfb_set_u32(cfb_property_set *set, u32 id, u32 type, u32 v)
{
    u8 r[8];
    cfb_put32(r, type);
    // The 16-bit types keep their upper two bytes zero: type 2 with v = 0xFFFFFFFF is stored as
    // 0x0000FFFF.
    cfb_put32(r + 4, type == 2 || type == 18 ? v & 0xFFFF : v);
    return cfb_set_property(set, id, r, 8);
}

int cfb_set_f32(cfb_property_set *set, u32 id, f32 v)
{
    u32 bits;
    memcpy(&bits, &v, 4);
    return cfb_set_u32(set, id, CFB_VT_R4, bits);
}

int cfb_set_filetime(cfb_property_set *set, u32 id, const cfb_filetime *t)
{
    u8 r[12];
    cfb_put32(r, CFB_VT_FILETIME);
    cfb_put32(r + 4, t->low);
    cfb_put32(r + 8, t->high);
    return cfb_set_property(set, id, r, 12);
}

int cfb_set_clsid(cfb_property_set *set, u32 id, const u8 clsid[16])
{
    u8 r[20];
    cfb_put32(r, CFB_VT_CLSID);
    memcpy(r + 4, clsid, 16);
    return cfb_set_property(set, id, r, 20);
}

// Here count is in elements and nbytes in bytes. The buffer is zeroed so that the padding after
// the value is written as zeros.
static int set_counted(cfb_property_set *set, u32 id, u32 type, u32 count, const void *bytes, u32 nbytes)
{
    u32 size = pad4(8 + (u64)nbytes);
    u8 *r = (u8 *)lib_calloc_or_fail(1, size);
    if (!r)
        return -1;
    cfb_put32(r, type);
    cfb_put32(r + 4, count);
    if (nbytes)
        memcpy(r + 8, bytes, nbytes);
    int rc = cfb_set_property(set, id, r, size);
    lib_free(r);
    return rc;
}

int cfb_set_bytes(cfb_property_set *set, u32 id, u32 type, const void *bytes, u32 count)
{
    return set_counted(set, id, type, count, bytes, count);
}

int cfb_set_wstring(cfb_property_set *set, u32 id, const char *text, u32 max_chars)
{
    u32 len = (u32)strlen(text);
    if (len > max_chars)
        len = max_chars;
    u16 *w = (u16 *)lib_alloc_or_fail(2 * len + 2);
    if (!w)
        return -1;
    int count = (int)len;
    ROS_convert_to_UNICODE(text, (int)len, (int)len, ROS_ASCII, 0, &count, w);
    w[count] = 0;
    u8 *bytes = (u8 *)w;
    // Each unit is read before its own two bytes are overwritten, so the conversion to file byte
    // order can run in place. The terminator is included: "abc" gives count 4, 8 bytes of text and
    // a 16-byte record.
    for (int i = 0; i <= count; i++) {
        u16 c = w[i];
        cfb_put16(bytes + 2 * i, c);
    }
    int rc = set_counted(set, id, CFB_VT_LPWSTR, (u32)count + 1, bytes, 2 * (u32)count + 2);
    lib_free(w);
    return rc;
}

int cfb_set_vector_u32(cfb_property_set *set, u32 id, const u32 *v, u32 count)
{
    // The extra 4 bytes keep the request above zero for an empty vector.
    u8 *bytes = (u8 *)lib_alloc_or_fail(4 * count + 4);
    if (!bytes)
        return -1;
    for (u32 i = 0; i < count; i++)
        cfb_put32(bytes + 4 * i, v[i]);
    int rc = set_counted(set, id, CFB_VT_VECTOR_UI4, count, bytes, 4 * count);
    lib_free(bytes);
    return rc;
}

// ---- record readers ----

int cfb_value_u32(const u8 *r, u32 size, u32 *out)
{
    u32 t = size >= 8 ? cfb_le32(r) : 0;
    if (t == 3 || t == 19)
        return *out = cfb_le32(r + 4), 1;
    if (t == 2 || t == 18)
        return *out = cfb_le16(r + 4), 1;
    return 0;
}

// Floats from their IEEE single-precision bits: exponent 0 reads as 0; infinities and
// not-a-numbers are unreadable.
int cfb_value_f32(const u8 *r, u32 size, f32 *out)
{
    if (size < 8 || cfb_le32(r) != CFB_VT_R4)
        return 0;
    u32 bits = cfb_le32(r + 4);
    u32 e = bits >> 23 & 255;
    if (e == 255)
        return 0;
    if (e == 0)
        return *out = 0, 1;
    memcpy(out, &bits, 4);
    return 1;
}

// Gives a pointer into the record itself, still in file byte order and valid only as long as the
// record. The count is cut to what the record holds, since a clamped record keeps its original
// count field.
static int counted(const u8 *r, u32 size, u32 unit, u32 *count, const u8 **elements)
{
    if (size < 8)
        return 0;
    u32 n = cfb_le32(r + 4);
    if (n > (size - 8) / unit)
        n = (size - 8) / unit;
    *count = n;
    *elements = r + 8;
    return 1;
}

int cfb_value_vector_u32(const u8 *r, u32 size, u32 *count, const u8 **elements)
{
    u32 t = size >= 4 ? cfb_le32(r) : 0;
    return (t == 0x1003 || t == 0x1013) && counted(r, size, 4, count, elements);
}

int cfb_value_vector_f32(const u8 *r, u32 size, u32 *count, const u8 **elements)
{
    return size >= 4 && cfb_le32(r) == 0x1004 && counted(r, size, 4, count, elements);
}

int cfb_value_bytes(const u8 *r, u32 size, u32 *count, const u8 **bytes)
{
    u32 t = size >= 4 ? cfb_le32(r) : 0;
    return (t == 30 || t == 65 || t == 71) && counted(r, size, 1, count, bytes);
}
