// Halftoned rows, chroma enlargement and undoing horizontal differencing.
#include "pfvra/pix/pix.h"
#include "pfvra/scr/scr.h"

#include <cstring>

void pix_halftone_row(const scr_set *set, const u8 *src, u8 *const *planes, u8 *interleave, i32 k,
                      i32 alpha_last, i32 x0, i32 y, i32 start, i32 c, i32 d, i32 e, i32 invert)
{
    const u8 *px = src + 4 * (size_t)start;
    for (i32 i = 0; i < k; i++) {
        i32 byte = alpha_last && i == k - 1 ? 3 : i;
        scr_halftone_line(set, i, x0, y, c, px + byte, 4, e, planes[i]);
        if (c < d) {
            i64 from = ((i64)c * e + 7) / 8, to = ((i64)d * e + 7) / 8;
            memset(planes[i] + from, 0, (size_t)(to - from));
        }
    }
    i64 row_bits = (i64)d * e;
    if (row_bits > 0x7fffffff)  // no real row is this long; the counts below would wrap
        return;
    if (interleave)
        pix_interleave_planes((const u8 *const *)planes, k, interleave, (i32)row_bits);
    if (!invert)
        return;
    if (interleave)
        pix_invert_bytes(interleave, (u32)((k * row_bits + 7) / 8));
    else
        for (i32 i = 0; i < k; i++)
            pix_invert_bytes(planes[i], (u32)((row_bits + 7) / 8));
}

// Output sample x of a row enlarged f times (2 or 4) by linear interpolation between source
// samples k = x / f and k + 1 (relative to a and b, which point at source sample x0 / f).
static u8 enlarged(i32 x, i32 f, i32 psi, bool two, const u8 *a, const u8 *b, i32 base)
{
    i32 k = x / f - base, phi = x % f;
    if (f == 2) {
        if (!two)
            return phi ? (u8)((a[k] + a[k + 1] + 1) >> 1) : a[k];
        if (!phi)
            return (u8)((a[k] + b[k] + 1) >> 1);
        return (u8)((a[k] + b[k] + a[k + 1] + b[k + 1] + 2) >> 2);
    }
    if (!two)
        return (u8)((a[k] * (4 - phi) + a[k + 1] * phi + 2) >> 2);
    auto v = [&](i32 j) { return psi == 1 ? 3 * a[j] + b[j] : psi == 2 ? 2 * a[j] + 2 * b[j] : a[j] + 3 * b[j]; };
    return (u8)((v(k) * (4 - phi) + v(k + 1) * phi + 8) >> 4);
}

// The computed range stops f + 1 samples before the end of the row, so sample k + 1 always
// exists; later positions repeat the last computed value.  A row too short for that (or a start
// beyond it) repeats the first source sample.
void pix_resample_row(i32 y, i32 x0, i32 count, i32 f, i32 W, i32 H, const u8 *a, const u8 *b, u8 *dst)
{
    if (count <= 0 || (f != 2 && f != 4))
        return;
    bool two = y % f != 0 && H - f >= y;
    i32 base = x0 / f, end = x0 + count + f <= W ? x0 + count - 1 : W - f - 1;
    if (end < 0 || end / f < base - 1) {
        memset(dst, a[0], (size_t)count);
        return;
    }
    i32 first = x0 <= end ? x0 : end, i = 0;
    for (i32 x = first; x <= end && i < count; x++)
        if (x >= x0)
            dst[i++] = enlarged(x, f, y % f, two, a, b, base);
    u8 last = enlarged(end, f, y % f, two, a, b, base);
    for (; i < count; i++)
        dst[i] = last;
}

static inline u32 get_bits(const u8 *row, u64 at, i32 bits)
{
    return (row[at >> 3] >> (8 - bits - (at & 7))) & ((1u << bits) - 1);
}

static inline void put_bits(u8 *row, u64 at, i32 bits, u32 v)
{
    i32 sh = 8 - bits - (i32)(at & 7);
    u8 mask = (u8)(((1u << bits) - 1) << sh);
    row[at >> 3] = (u8)((row[at >> 3] & ~mask) | ((v << sh) & mask));
}

static inline u32 get12(const u8 *row, u64 i)
{
    const u8 *p = row + (i >> 1) * 3;
    return i & 1 ? (u32)(p[1] & 15) << 8 | p[2] : (u32)p[0] << 4 | p[1] >> 4;
}

static inline void put12(u8 *row, u64 i, u32 v)
{
    u8 *p = row + (i >> 1) * 3;
    if (i & 1)
        p[1] = (u8)((p[1] & 0xf0) | (v >> 8)), p[2] = (u8)v;
    else
        p[0] = (u8)(v >> 4), p[1] = (u8)((p[1] & 15) | (v & 15) << 4);
}

// Each sample becomes itself plus the restored sample of the same channel one pixel before,
// modulo 2^bits.
void pix_undo_horizontal_diff(u8 *row, i32 bits, i32 spp, i32 pixels)
{
    if (spp < 1 || spp > 4 || pixels < 2)
        return;
    u64 total = (u64)spp * pixels;
    u32 mask = bits >= 32 ? ~0u : (1u << bits) - 1;
    switch (bits) {
    case 8:
        for (u64 i = spp; i < total; i++)
            row[i] = (u8)(row[i] + row[i - spp]);
        return;
    case 16:
        for (u64 i = spp; i < total; i++) {
            u32 v = ((u32)row[2 * i] << 8 | row[2 * i + 1]) + ((u32)row[2 * (i - spp)] << 8 | row[2 * (i - spp) + 1]);
            row[2 * i] = (u8)(v >> 8), row[2 * i + 1] = (u8)v;
        }
        return;
    case 12:
        for (u64 i = spp; i < total; i++)
            put12(row, i, (get12(row, i) + get12(row, i - spp)) & mask);
        return;
    case 1:
    case 2:
    case 4:
        for (u64 i = spp; i < total; i++)
            put_bits(row, i * bits, bits, (get_bits(row, i * bits, bits) + get_bits(row, (i - spp) * bits, bits)) & mask);
        return;
    default:
        return;
    }
}
