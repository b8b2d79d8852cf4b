// Opening a profile (header and tag table) and reading its tags, decoded by type.
//
// Every size the file states is checked against the file before it is used: the tag table must
// lie inside the file, a tag must lie after the table and inside the file and may not partly
// cover another tag (tags that share the same bytes are allowed), and a tag's own counts must fit
// inside the tag.  So a damaged profile is refused with a numbered error after reading at most
// its own bytes.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/icc/icc_private.h"

#define HEADER_BYTES 128
#define PROBE_BYTES 132          // the header and the tag count
#define MAGIC_AT 36
#define GRID_VALUES_MAX (1 << 24)

static u32 be32(const u8 *b) { return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]; }
static u16 be16(const u8 *b) { return (u16)(b[0] << 8 | b[1]); }
static f32 s15(const u8 *b) { return (f32)((f64)(i32)be32(b) / 65536.0); }

int icc_fail_short(const icc_profile *p) { return err_issue_s(ICC_ERR_SHORT, p->name), 0; }

int icc_fail_unusable(const icc_profile *p, u32 sig)
{
    char text[5] = {(char)(sig >> 24), (char)(sig >> 16), (char)(sig >> 8), (char)sig, 0};
    return err_issue_ss(ICC_ERR_TAG_UNUSABLE, p->name, text), 0;
}

static void header_from_bytes(icc_header *h, const u8 *b)
{
    h->size = be32(b);
    h->cmm = be32(b + 4);
    h->version = be32(b + 8);
    h->device_class = be32(b + 12);
    h->colour_space = be32(b + 16);
    h->pcs = be32(b + 20);
    for (int i = 0; i < 6; i++) h->date[i] = be16(b + 24 + 2 * i);
    h->magic = be32(b + 36);
    h->platform = be32(b + 40);
    h->flags = be32(b + 44);
    h->manufacturer = be32(b + 48);
    h->model = be32(b + 52);
    h->attributes[0] = be32(b + 56);
    h->attributes[1] = be32(b + 60);
    h->intent = be32(b + 64);
    for (int i = 0; i < 3; i++) h->illuminant[i] = s15(b + 68 + 4 * i);
    h->creator = be32(b + 80);
}

// The PCS as a table space with its bounds: XYZ spans the header's illuminant.
static int take_pcs(icc_profile *p)
{
    static const csc_bound lab[3] = {{0, 100}, {-128, 127}, {-128, 127}};
    u32 pcs = p->header.pcs;
    if (pcs == icc_sig("Lab ")) {
        p->pcs = CSC_LAB;
        memcpy(p->pcs_bounds, lab, sizeof lab);
    } else if (pcs == icc_sig("XYZ ")) {
        p->pcs = CSC_XYZ;
        for (int i = 0; i < 3; i++) p->pcs_bounds[i] = {0, p->header.illuminant[i]};
    } else if (pcs == icc_sig("RGB ")) {
        p->pcs = CSC_SRGB;
        for (int i = 0; i < 3; i++) p->pcs_bounds[i] = {0, 1};
    } else {
        return err_issue_s(ICC_ERR_PCS, p->name), 0;
    }
    return 1;
}

// Reads len bytes at pos (from the profile's start) into dst; 605223 when they are not all there.
static int read_at(icc_profile *p, u32 pos, void *dst, u32 len)
{
    if ((u64)pos + len > p->length) return icc_fail_short(p);
    if (stream_seek(p->s, p->offset + (i32)pos, 0) != 0) return icc_fail_short(p);
    if (stream_read(dst, 1, len, p->s) != len) return icc_fail_short(p);
    return 1;
}

// Length of the file from the profile's offset on; the offset must lie inside the file.
static int measure(icc_profile *p)
{
    if (p->offset < 0 || stream_seek(p->s, 0, 2) != 0) return icc_fail_short(p);
    i32 end = stream_tell(p->s);
    if (end < p->offset) return icc_fail_short(p);
    p->length = (u32)(end - p->offset);
    return 1;
}

static int read_tag_table(icc_profile *p, const u8 *probe)
{
    p->tag_count = be32(probe + HEADER_BYTES);
    if (p->tag_count > (p->length - PROBE_BYTES) / 12) return icc_fail_short(p);
    if (p->tag_count == 0) return 1;
    u8 *raw = (u8 *)lib_alloc(p->tag_count * 12);
    p->tags = (icc_tag_entry *)lib_alloc(p->tag_count * (u32)sizeof(icc_tag_entry));
    int ok = raw && p->tags ? 1 : (err_no_memory(), 0);
    if (ok) ok = read_at(p, PROBE_BYTES, raw, p->tag_count * 12);
    for (u32 i = 0; ok && i < p->tag_count; i++)
        p->tags[i] = {be32(raw + 12 * i), be32(raw + 12 * i + 4), be32(raw + 12 * i + 8)};
    lib_free(raw);
    return ok;
}

static void profile_free(icc_profile *p)
{
    if (p->owns_stream && p->s) stream_close(p->s);
    lib_free(p->name);
    lib_free(p->tags);
    lib_free(p);
}

// Opens the file, reads the header and the tag table.  A file that is too short for a header, or
// whose header lacks the profile signature, is not a profile: *not_icc is set and no error is
// recorded.  A file that carries the signature but is cut short fails with 605223.
icc_profile *icc_open_profile(layer *fs, const char *name, i32 offset, int *not_icc)
{
    int pending = err_pending();
    stream *s = stream_open(fs, name, "rb");
    if (!s) {
        if (!pending && err_replaceable()) err_issue_s(ICC_ERR_OPEN, name);
        return nullptr;
    }
    icc_profile *p = (icc_profile *)lib_calloc(1, sizeof(icc_profile));
    if (!p || !(p->name = lib_strdup(name))) {
        if (p) lib_free(p);
        stream_close(s);
        return err_no_memory(), nullptr;
    }
    p->refs = 1;
    p->s = s;
    p->owns_stream = 1;
    p->offset = offset;
    u8 probe[PROBE_BYTES] = {0};
    int ok = measure(p) && stream_seek(s, offset, 0) == 0;
    if (!ok && !err_pending()) icc_fail_short(p);
    u32 got = ok ? stream_read(probe, 1, PROBE_BYTES, s) : 0;
    bool signed_ = got >= MAGIC_AT + 4 && be32(probe + MAGIC_AT) == icc_sig("acsp");
    if (ok && !signed_) {
        if (not_icc) *not_icc = 1;
        profile_free(p);
        return nullptr;
    }
    if (ok && got < PROBE_BYTES) ok = icc_fail_short(p);
    if (ok) {
        header_from_bytes(&p->header, probe);
        ok = take_pcs(p) && read_tag_table(p, probe);
    }
    if (!ok) {
        profile_free(p);
        return nullptr;
    }
    return p;
}

void icc_retain_profile(icc_profile *p) { p->refs++; }

void icc_release_profile(icc_profile *p)
{
    if (p && --p->refs <= 0) profile_free(p);
}

const icc_header *icc_profile_header(const icc_profile *p) { return &p->header; }
u32 icc_tag_count(const icc_profile *p) { return p->tag_count; }
u32 icc_tag_signature(const icc_profile *p, u32 index) { return index < p->tag_count ? p->tags[index].sig : 0; }

static const icc_tag_entry *tag_entry(const icc_profile *p, u32 sig)
{
    for (u32 i = 0; i < p->tag_count; i++)
        if (p->tags[i].sig == sig) return &p->tags[i];
    return nullptr;
}

int icc_has_tag(const icc_profile *p, u32 sig) { return tag_entry(p, sig) != nullptr; }

// A tag's bytes must lie after the tag table and inside the file, and may not partly cover
// another tag's bytes.
static int tag_placed(const icc_profile *p, const icc_tag_entry *e)
{
    u64 start = e->offset, end = start + e->size;
    if (e->size < 8 || start < PROBE_BYTES + 12ull * p->tag_count || end > p->length) return 0;
    for (u32 i = 0; i < p->tag_count; i++) {
        const icc_tag_entry &o = p->tags[i];
        u64 os = o.offset, oe = os + o.size;
        bool same = os == start && oe == end;
        if (!same && os < end && start < oe) return 0;
    }
    return 1;
}

void icc_tag_free(icc_tag *t)
{
    if (!t) return;
    lib_free(t->xyz);
    lib_free(t->curve);
    lib_free(t->text);
    lib_free(t->in_tables);
    lib_free(t->clut);
    lib_free(t->out_tables);
    lib_free(t);
}

static void warn_if(icc_warn_fn warn, bool cond, const char *text)
{
    if (warn && cond) warn(text);
}

static int decode_xyz(icc_tag *t, const u8 *b, icc_warn_fn warn)
{
    t->count = (t->size - 8) / 12;
    warn_if(warn, (t->size - 8) % 12 != 0, "Unused bytes at end of XYZ array tag");
    t->xyz = (f32(*)[3])lib_alloc(t->count * 12);
    if (!t->xyz) return err_no_memory(), 0;
    for (u32 i = 0; i < t->count; i++)
        for (int k = 0; k < 3; k++) t->xyz[i][k] = s15(b + 8 + 12 * i + 4 * k);
    return 1;
}

static int decode_curv(icc_tag *t, const u8 *b, icc_warn_fn warn)
{
    u32 count = be32(b + 8), room = (t->size - 12) / 2;
    warn_if(warn, (u64)t->size < 12 + 2ull * count, "Curve tag is not long enough for its entry count - truncated");
    t->count = count < room ? count : room;
    t->curve = (u16 *)lib_alloc(t->count * 2 + 2);
    if (!t->curve) return err_no_memory(), 0;
    for (u32 i = 0; i < t->count; i++) t->curve[i] = be16(b + 12 + 2 * i);
    return 1;
}

static int copy_text(icc_tag *t, const u8 *from, u32 len)
{
    t->text = (char *)lib_alloc(len + 1);
    if (!t->text) return err_no_memory(), 0;
    memcpy(t->text, from, len);
    t->text[len] = 0;
    return 1;
}

static int decode_desc(icc_tag *t, const u8 *b, icc_warn_fn warn)
{
    u32 count = be32(b + 8), room = t->size - 12;
    if (count > room) {
        warn_if(warn, true, "Description tag is not long enough for its character count - truncated");
        count = room;
    } else {
        warn_if(warn, count < room, "Unused space at end of description tag ignored");
    }
    warn_if(warn, count > 0 && b[12 + count - 1] != 0, "Description must end in NULL. Last character replaced by NULL");
    if (!copy_text(t, b + 12, count)) return 0;
    if (count > 0) t->text[count - 1] = 0;
    return 1;
}

// Reads n 16-bit (or 8-bit) values starting at byte offset at into a new table.
static u16 *table_of(const u8 *b, u32 at, u64 n, int bits)
{
    u16 *v = (u16 *)lib_alloc((u32)(n * 2 + 2));
    if (!v) return (u16 *)(err_no_memory(), nullptr);
    for (u64 i = 0; i < n; i++) v[i] = bits == 8 ? b[at + i] : be16(b + at + 2 * i);
    return v;
}

// The table tags.  Channel counts, grid size and entry counts are checked before any table is
// read, and the tag must hold every table its counts announce.
static int decode_lut(icc_profile *p, icc_tag *t, const u8 *b, int bits, icc_warn_fn warn)
{
    u32 head = bits == 8 ? 48 : 52;
    if (t->size < head) return icc_fail_short(p);
    t->bits = bits;
    t->in = b[8];
    t->out = b[9];
    t->grid = b[10];
    for (int i = 0; i < 9; i++) t->matrix[i] = s15(b + 12 + 4 * i);
    t->in_entries = bits == 8 ? 256 : be16(b + 48);
    t->out_entries = bits == 8 ? 256 : be16(b + 50);
    if (t->in < 1 || t->in > CSC_CHANNELS || t->out < 1 || t->out > CSC_CHANNELS || t->grid < 2 ||
        t->in_entries < 2 || t->in_entries > 4096 || t->out_entries < 2 || t->out_entries > 4096)
        return icc_fail_unusable(p, t->type);
    u64 clut = t->out;
    for (int i = 0; i < t->in; i++) {
        clut *= (u64)t->grid;
        if (clut > GRID_VALUES_MAX) return icc_fail_unusable(p, t->type);
    }
    u64 values = (u64)t->in * t->in_entries + clut + (u64)t->out * t->out_entries;
    u64 need = head + values * (bits / 8);
    if (t->size < need) return icc_fail_short(p);
    warn_if(warn, t->size != need, bits == 8 ? "8 bit LUT tag length error" : "16 bit LUT tag length error");
    u32 at = head, w = (u32)bits / 8;
    t->in_tables = table_of(b, at, (u64)t->in * t->in_entries, bits);
    at += (u32)t->in * (u32)t->in_entries * w;
    t->clut = t->in_tables ? table_of(b, at, clut, bits) : nullptr;
    at += (u32)clut * w;
    t->out_tables = t->clut ? table_of(b, at, (u64)t->out * t->out_entries, bits) : nullptr;
    return t->out_tables != nullptr;
}

static int decode(icc_profile *p, icc_tag *t, const u8 *b, icc_warn_fn warn)
{
    switch (t->type) {
    case icc_sig("XYZ "): return t->size < 20 ? icc_fail_short(p) : decode_xyz(t, b, warn);
    case icc_sig("curv"): return t->size < 12 ? icc_fail_short(p) : decode_curv(t, b, warn);
    case icc_sig("desc"): return t->size < 12 ? icc_fail_short(p) : decode_desc(t, b, warn);
    case icc_sig("text"): return copy_text(t, b + 8, t->size - 8);
    case icc_sig("mft1"): return decode_lut(p, t, b, 8, warn);
    case icc_sig("mft2"): return decode_lut(p, t, b, 16, warn);
    default: return 1;
    }
}

// Reads and decodes a tag.  An absent tag answers 1 with *tag null; a tag that cannot be read
// answers 0 with the error recorded.
int icc_find_tag(icc_profile *p, u32 sig, icc_tag **tag, icc_warn_fn warn)
{
    *tag = nullptr;
    const icc_tag_entry *e = tag_entry(p, sig);
    if (!e) return 1;
    if (!tag_placed(p, e)) return icc_fail_short(p);
    u8 *raw = (u8 *)lib_alloc(e->size);
    icc_tag *t = (icc_tag *)lib_calloc(1, sizeof(icc_tag));
    int ok = raw && t ? 1 : (err_no_memory(), 0);
    if (ok) ok = read_at(p, e->offset, raw, e->size);
    if (ok) {
        t->type = be32(raw);
        t->size = e->size;
        ok = decode(p, t, raw, warn);
    }
    lib_free(raw);
    if (!ok) {
        icc_tag_free(t);
        return 0;
    }
    *tag = t;
    return 1;
}
