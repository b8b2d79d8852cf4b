// PhotoCD residual coding: the resolution levels, the device's code tables and their encoding
// lookups, the decoder trees built from stored tables, bounded decoding, the sync search, the bit
// buffer, and the sector headers.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/pcd/pcd_private.h"
#include "pfvra/pix/pix.h"

// Sizes and densities double from one level to the next. Width over density is 150 mm at every
// level and height over density 100 mm (768 / 5.12 = 150, 512 / 5.12 = 100), so all levels
// describe one frame.
const pcd_level pcd_levels[PCD_LEVELS] = {
    {192, 128, 1.28, "Base/16"},   {384, 256, 2.56, "Base/4"},    {768, 512, 5.12, "Base"},
    {1536, 1024, 10.24, "4Base"},  {3072, 2048, 20.48, "16Base"}, {6144, 4096, 40.96, "64Base"},
};
const i32 pcd_plain_sector[3] = {PCD_SECTOR_BASE16, PCD_SECTOR_BASE4, PCD_SECTOR_BASE};

// ---- the device's tables ----

struct value_length {
    i16 value;
    u8 length;
};

static void add(value_length *v, i32 *n, i32 value, i32 length) { v[(*n)++] = value_length{(i16)value, (u8)length}; }

// Appends the 15 centre values that tables 0, 1 and 2 share, after the n already there, and
// returns the new count. Their lengths use 254/256 of the code space, which leaves room for 32
// codes of 12 bits.
static i32 small_codes(value_length *v, i32 n)
{
    static const i8 values[] = {-8, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 8};
    static const u8 lengths[] = {8, 7, 6, 5, 4, 3, 3, 2, 3, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 15; i++)
        add(v, &n, values[i], lengths[i]);
    return n;
}

// Values and lengths of table `which` in ascending value order.
static i32 table_values(int which, value_length *v)
{
    i32 n = 0;
    if (which == 0 || which == 1) {
        static const i8 low[2][16] = {{-48, -45, -42, -39, -36, -33, -30, -27, -24, -22, -20, -18, -16, -14, -12, -10},
                                      {-64, -63, -58, -53, -48, -43, -38, -33, -29, -25, -22, -19, -16, -14, -12, -10}};
        for (int i = 0; i < 16; i++)
            add(v, &n, low[which][i], 12);
        n = small_codes(v, n);
        // Mirrors the low values in ascending order but stops before entry 0, so table 0 reaches
        // -48 but only +45. That makes 31 outer codes of 12 bits; a 32nd would fill the code space
        // and use the all-ones code.
        for (int i = 15; i >= 1; i--)
            add(v, &n, -low[which][i], 12);
    } else if (which == 2) {
        add(v, &n, -128, 12);
        for (i32 x = -120; x <= -24; x += 8)
            add(v, &n, x, 12);
        add(v, &n, -18, 12);
        add(v, &n, -12, 12);
        n = small_codes(v, n);
        add(v, &n, 12, 12);
        add(v, &n, 18, 12);
        add(v, &n, 24, 12);
        for (i32 x = 32; x <= 120; x += 8)
            add(v, &n, x, 12);
    } else {
        add(v, &n, -128, 16);
        add(v, &n, -127, 16);
        for (i32 x = -123; x <= -31; x += 4)
            add(v, &n, x, 16);
        static const i8 mid[] = {-27, -23, -19, -16, -13, -10, -7, -5, -3, -2, -1, 0,
                                 1,   2,   3,   5,   7,   10,  13, 16, 19, 23, 27};
        static const u8 len[] = {12, 11, 11, 9, 8, 7, 6, 5, 4, 3, 3, 2, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        for (int i = 0; i < 23; i++)
            add(v, &n, mid[i], len[i]);
        for (i32 x = 31; x <= 127; x += 4)
            add(v, &n, x, 16);
    }
    return n;
}

// Canonical codes: shorter codes first, equal lengths in value order, counting up from zero, so
// the all-ones codes (never needed: no table fills its code space) stay unused.
static void make_table(int which, pcd_code_table *t)
{
    value_length v[80];
    i32 n = table_values(which, v);
    t->count = n;
    u32 code = 0;
    i32 at = 0;
    // In table 0 the value 0 gets 00, then -2, -1, 1 and 2 get 010, 011, 100 and 101, then -3 and
    // 3 get 1100 and 1101. Shifting after each length keeps a longer code from starting with a
    // shorter one.
    for (i32 len = 1; len <= 16; len++) {
        for (i32 i = 0; i < n; i++)
            if (v[i].length == len) {
                t->codes[at++] = pcd_code{(u8)len, (u16)(code << (16 - len)), (i8)v[i].value};
                code++;
            }
        code <<= 1;
    }
}

const pcd_code_table *pcd_writer_table(int which)
{
    static pcd_code_table tables[4];
    static bool made;
    // The tables are built on the first call and live as long as the program, so callers may keep
    // the pointer. A number outside 0..3 is clamped: -1 gives table 0 and 9 gives table 3.
    if (!made) {
        for (int i = 0; i < 4; i++)
            make_table(i, &tables[i]);
        made = true;
    }
    return &tables[which < 0 ? 0 : which > 3 ? 3 : which];
}

u32 pcd_table_store(const pcd_code_table *t, u8 *out)
{
    // Storing N - 1 lets 256 codes fit the count byte. A table of 46 codes stores 45 and takes 185
    // bytes; out must have that room.
    out[0] = (u8)(t->count - 1);
    for (i32 k = 0; k < t->count; k++) {
        u8 *p = out + 1 + 4 * k;
        p[0] = (u8)(t->codes[k].length - 1);
        p[1] = (u8)(t->codes[k].code >> 8);
        p[2] = (u8)t->codes[k].code;
        p[3] = (u8)t->codes[k].value;
    }
    return 1 + 4 * (u32)t->count;
}

// Entry i (ascending values v_i) codes the residuals from t_i = v_i - (v_i - v_(i-1)) / 2 up to
// t_(i+1) - 1, with t_0 = -128.
void pcd_build_lookup(const pcd_code_table *t, pcd_lookup *out)
{
    i32 order[256], n = t->count;
    for (i32 i = 0; i < n; i++)
        order[i] = i;
    for (i32 i = 1; i < n; i++)
        for (i32 j = i; j > 0 && t->codes[order[j]].value < t->codes[order[j - 1]].value; j--) {
            i32 x = order[j];
            order[j] = order[j - 1];
            order[j - 1] = x;
        }
    for (i32 i = 0; i < n; i++) {
        const pcd_code &c = t->codes[order[i]];
        // Each range ends where the next begins, so all 256 slots are filled once. In table 0 the
        // value 45 after 42 starts at 45 - 3 / 2 = 44, so 43 codes as 42 and 44 to 127 as 45; at
        // the low end -128 to -47 code as -48.
        i32 from = i == 0 ? -128 : c.value - (c.value - t->codes[order[i - 1]].value) / 2;
        i32 to = i + 1 < n ? t->codes[order[i + 1]].value - (t->codes[order[i + 1]].value - c.value) / 2 : 128;
        for (i32 r = from; r < to; r++) {
            out->code[r + 128] = c.code;
            out->length[r + 128] = c.length;
            out->value[r + 128] = c.value;
        }
    }
}

// ---- decoders ----

struct tree_node {
    i32 child[2];   // -1: none
    i32 leaf;       // 1: holds a value
    i32 value;
};

static u32 flat_size(const tree_node *t, i32 i)
{
    if (i < 0 || t[i].leaf)
        return 2;
    return 1 + flat_size(t, t[i].child[0]) + flat_size(t, t[i].child[1]);
}

static u32 flatten(const tree_node *t, i32 i, i16 *out, u32 at)
{
    if (i < 0 || t[i].leaf) {
        out[at] = -1;
        out[at + 1] = i < 0 ? (i16)0x7FFF : (i16)(u8)t[i].value;
        return at + 2;
    }
    // The bit-0 subtree lies directly behind its node, so only the distance to the bit-1 subtree
    // is stored. Codes 0 for 5 and 1 for -1 flatten to 3, -1, 5, -1, 255. The distance is at least
    // 3, so it cannot be mistaken for a leaf's -1.
    u32 zero_end = flatten(t, t[i].child[0], out, at + 1);
    out[at] = (i16)(zero_end - at);
    return flatten(t, t[i].child[1], out, zero_end);
}

i16 *pcd_build_decoder(i32 n, const u8 *table, u32 length, int *damaged)
{
    *damaged = 1;
    if (n < 1 || n > 256 || length < 1 + 4u * (u32)n)
        return nullptr;
    tree_node *t = (tree_node *)lib_alloc_or_fail((u32)(n * 16 + 1) * sizeof(tree_node));
    // Running out of memory is not damage: callers report a bad table only when the flag is set.
    if (!t)
        return *damaged = 0, nullptr;
    i32 count = 1;
    t[0] = tree_node{{-1, -1}, 0, 0};
    for (i32 k = 0; k < n; k++) {
        const u8 *p = table + 1 + 4 * k;
        i32 bits = p[0] + 1;
        u32 code = (u32)p[1] << 8 | p[2];
        if (bits > 16) {
            lib_free(t);
            return nullptr;
        }
        i32 at = 0;
        for (i32 b = 0; b < bits; b++) {
            // Passing through a leaf means an earlier code is a prefix of this one.
            if (t[at].leaf) {
                lib_free(t);
                return nullptr;
            }
            int bit = code >> (15 - b) & 1;
            if (t[at].child[bit] < 0) {
                t[count] = tree_node{{-1, -1}, 0, 0};
                t[at].child[bit] = count++;
            }
            at = t[at].child[bit];
        }
        // The code ends on a node already in use: it repeats an earlier code or is a prefix of
        // one.
        if (t[at].leaf || t[at].child[0] >= 0 || t[at].child[1] >= 0) {
            lib_free(t);
            return nullptr;
        }
        t[at].leaf = 1;
        t[at].value = p[3];
    }
    u32 words = t[0].leaf ? 2 : flat_size(t, 0);
    i16 *out = (i16 *)lib_alloc_or_fail(words * 2);
    if (out)
        flatten(t, 0, out, 0);
    lib_free(t);
    *damaged = 0;
    return out;
}

// Walks the flattened tree: a one bit adds the stored distance, a zero bit steps to the next word,
// until a -1 is reached with the value behind it. The end is tested before a bit is read, so a
// last code that finishes exactly at end succeeds. The position counts from the start of byte p,
// start bit included: 10 code bits from bit 3 give 13.
int pcd_huffman_decode(const u8 *p, const u8 *end, i32 bit, i32 count, u8 *out, const i16 *decoder, u32 *position)
{
    const u8 *start = p;
    u32 mask = 0x80u >> bit;
    for (i32 i = 0; i < count; i++) {
        i32 w = 0;
        while (decoder[w] != -1) {
            if (p >= end)
                return *position = (u32)(p - start) * 8, 0;
            w += *p & mask ? decoder[w] : 1;
            mask >>= 1;
            if (!mask) {
                mask = 0x80;
                p++;
            }
        }
        out[i] = (u8)decoder[w + 1];
    }
    i32 reached = 0;
    for (u32 m = 0x80; m != mask; m >>= 1)
        reached++;
    *position = (u32)(p - start) * 8 + (u32)reached;
    return 1;
}

// ---- the sync search ----

static i32 leading_ones(u8 b)
{
    i32 n = 0;
    while (n < 8 && (b & (0x80 >> n)))
        n++;
    return n;
}

static i32 trailing_ones(u8 b)
{
    i32 n = 0;
    while (n < 8 && (b & (1 << n)))
        n++;
    return n;
}

static u32 bits_at(const u8 *buf, u64 bit, i32 n)
{
    u32 v = 0;
    for (i32 i = 0; i < n; i++, bit++)
        v = v << 1 | (buf[bit >> 3] >> (7 - (bit & 7)) & 1);
    return v;
}

i64 pcd_find_sync(const u8 *buf, u32 n, u32 from, u32 header)
{
    for (u32 i = from; i + 2 < n;) {
        // A run of 23 ones holds two whole FF bytes wherever it starts (up to 7 bits, then 16).
        // Requiring a third byte other than FF moves i to the last such pair of a longer run, next
        // to the zero that ends it.
        if (buf[i] != 0xFF || buf[i + 1] != 0xFF || buf[i + 2] == 0xFF) {
            i++;
            continue;
        }
        u8 b = buf[i + 2];
        i32 after = leading_ones(b), before = i > 0 ? trailing_ones(buf[i - 1]) : 0;
        if (before + after < 7) {
            i++;
            continue;
        }
        // The header follows the ending zero: for FF FF FE, after is 7 and the header starts at
        // byte i + 3.
        u64 head = (u64)(i + 2) * 8 + (u64)after + 1;
        if (head + 16 > (u64)n * 8)
            return -1;
        if ((bits_at(buf, head, 16) | 1) == (header | 1))
            return (i64)(head + 16);
        // The third byte is not FF, so no pair can begin at i + 1 or i + 2.
        i += 3;
    }
    return -1;
}

// ---- the bit buffer ----

static int bits_room(pcd_bits *b, u32 more)
{
    if (b->failed)
        return 0;
    if (b->length + more <= b->capacity)
        return 1;
    u32 cap = b->capacity ? b->capacity * 2 : 65536;
    while (cap < b->length + more)
        cap *= 2;
    u8 *d = (u8 *)lib_realloc(b->data, cap);
    if (!d)
        return b->failed = 1, err_no_memory(), 0;
    b->data = d;
    b->capacity = cap;
    return 1;
}

int pcd_bits_put(pcd_bits *b, u32 value, i32 bits)
{
    // Up to 7 pending bits and 32 new ones make at most 4 whole bytes.
    if (!bits_room(b, 4))
        return 0;
    // With 101 pending, six bits of value 3 make 101000011: A1 hex is written and a single 1 stays
    // pending. The mask keeps higher bits of value out of the bits already there.
    u64 acc = (u64)b->acc << bits | (value & (bits < 32 ? (1u << bits) - 1 : 0xFFFFFFFFu));
    i32 n = b->pending + bits;
    while (n >= 8) {
        n -= 8;
        b->data[b->length++] = (u8)(acc >> n);
    }
    b->acc = (u32)(acc & ((1u << n) - 1));
    b->pending = n;
    return 1;
}

int pcd_bits_flush(pcd_bits *b)
{
    return b->pending ? pcd_bits_put(b, 0, 8 - b->pending) : !b->failed;
}

int pcd_encode_row(pcd_bits *b, u32 header, const i16 *residuals, i32 count, const pcd_lookup *lookup)
{
    if (!bits_room(b, (u32)count * 2 + 16))
        return 0;
    // FFFF and FE form the 23 ones and a zero that pcd_find_sync looks for; the search works at
    // any bit offset, so a row need not start on a byte.
    pcd_bits_put(b, 0xFFFF, 16);
    pcd_bits_put(b, 0xFE, 8);
    pcd_bits_put(b, header, 16);
    for (i32 i = 0; i < count; i++) {
        i32 r = residuals[i] < -128 ? -128 : residuals[i] > 127 ? 127 : residuals[i];
        pcd_bits_put(b, (u32)lookup->code[r + 128] >> (16 - lookup->length[r + 128]), lookup->length[r + 128]);
    }
    return !b->failed;
}

void pcd_bits_free(pcd_bits *b)
{
    lib_free(b->data);
    memset(b, 0, sizeof *b);
}

// ---- sector headers ----

static void put4(u8 *p, u32 v) { memset(p, (int)(v & 255), 4); }

void pcd_sector_header(u8 *sector, i32 type, i32 number, const u8 *payload, i32 count)
{
    memset(sector, 0, PCD_SECTOR);
    memset(sector, 0xFF, 32);
    // The check is the exclusive or, and the sum the total, of type, number, both count bytes and
    // the payload. With 4 bytes per payload byte from offset 64, count may be at most 496.
    u32 check = (u32)(count >> 8) ^ (u32)(count & 255) ^ (u32)type ^ (u32)number;
    u32 sum = (u32)type + (u32)number + (u32)(count >> 8) + (u32)(count & 255);
    for (i32 i = 0; i < count; i++) {
        check ^= payload[i];
        sum += payload[i];
        put4(sector + 64 + 4 * i, payload[i]);
    }
    put4(sector + 32, check);
    put4(sector + 36, sum >> 16);
    put4(sector + 40, sum >> 8);
    put4(sector + 44, sum);
    put4(sector + 48, (u32)type);
    put4(sector + 52, (u32)number);
    put4(sector + 56, (u32)count >> 8);
    put4(sector + 60, (u32)count);
}

// Row y of a level made from the level below enlarged `factor` times: rows a and b are the lower
// level's rows y / factor and the next (b may equal a at the bottom).
void pcd_enlarge(i32 y, i32 factor, i32 width, i32 height, const u8 *a, const u8 *b, u8 *out)
{
    pix_resample_row(y, 0, width, factor, width, height, a, b, out);
}
