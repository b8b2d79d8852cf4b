// Row conversion: packing, widening, inversion, plane interleaving and the alpha tables.
#include "pfvra/pix/pix.h"

#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr pix_byte_table make_mul_table(void)
{
    pix_byte_table t{};
    for (u32 i = 0; i < 256; i++)
        for (u32 j = 0; j < 256; j++)
            t.row[i][j] = (u8)((i * j + 127) / 255);
    return t;
}

constexpr pix_byte_table make_div_table(void)
{
    pix_byte_table t{};
    for (u32 i = 1; i < 256; i++) {
        u32 step = (130560 / i + 1) / 2;  // 255 * 256 / i rounded
        for (u32 j = 0; j < 256; j++) {
            u32 d = (128 + j * step) / 256;
            t.row[i][j] = (u8)(d > 255 ? 255 : d);
        }
    }
    return t;
}

}  // namespace

constinit const pix_byte_table pix_mul_table = make_mul_table();
constinit const pix_byte_table pix_div_table = make_div_table();
int pix_fast_paths = 1;

void pix_tables_init(void) {}

void pix_invert_bytes(u8 *buf, u32 len)
{
    u32 i = 0;
    for (; i < len && ((uintptr_t)(buf + i) & 7); i++)
        buf[i] = (u8)~buf[i];
    for (; i + 8 <= len; i += 8) {
        u64 w;
        memcpy(&w, buf + i, 8);
        w = ~w;
        memcpy(buf + i, &w, 8);
    }
    for (; i < len; i++)
        buf[i] = (u8)~buf[i];
}

// Appends the low `bits` bits of v to a most-significant-first bit stream.
struct bit_writer {
    u8 *out;
    u32 acc;
    i32 n;
    inline void put(u32 v, i32 bits)
    {
        acc = acc << bits | v;
        n += bits;
        while (n >= 8) {
            n -= 8;
            *out++ = (u8)(acc >> n);
        }
        acc &= (1u << n) - 1;
    }
    // The last partial byte, remaining low bits 0.
    inline void flush()
    {
        if (n)
            *out++ = (u8)(acc << (8 - n));
        n = 0, acc = 0;
    }
};

void pix_interleave_planes(const u8 *const *planes, i32 k, u8 *dst, i32 pixels)
{
    bit_writer w = {dst, 0, 0};
    i32 i = 0;
    if (pix_fast_paths && (k == 3 || (k == 4 && ((uintptr_t)dst & 3) == 0))) {
        // Eight pixels, one byte of each plane, at a time.
        for (; i + 8 <= pixels; i += 8) {
            u32 b[4] = {planes[0][i >> 3], planes[1][i >> 3], planes[2][i >> 3], k == 4 ? planes[3][i >> 3] : 0u};
            u32 bits = 0;
            for (int p = 7; p >= 0; p--)
                for (i32 q = 0; q < k; q++)
                    bits = bits << 1 | ((b[q] >> p) & 1);
            for (i32 q = k - 1; q >= 0; q--)
                w.out[k - 1 - q] = (u8)(bits >> (8 * q));
            w.out += k;
        }
    }
    for (; i < pixels; i++)
        for (i32 q = 0; q < k; q++)
            w.put((planes[q][i >> 3] >> (7 - (i & 7))) & 1, 1);
    w.flush();
}

// The 8-bit value of output sample c of a source pixel (Lab offset, alpha as the last sample).
static inline u32 sample_value(const u8 *px, i32 c, const pix_convert_params *p)
{
    if (p->alpha && c == p->samples - 1)
        return px[3];
    u32 v = px[c];
    if (p->lab && (c == 1 || c == 2))
        v = (v - 128) & 255;
    return v;
}

#if defined(__x86_64__) || defined(__i386__)
// Three samples of each 4-byte pixel, in order: sixteen pixels a step by byte shuffle (SSSE3),
// three 16-byte stores from four loads.  Answers the pixels done (a multiple of 16, at most end).
__attribute__((target("ssse3"))) static i32 pack_3_ssse3(const u8 *src, u8 *out, i32 end)
{
    const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    i32 i = 0;
    for (; i + 16 <= end; i += 16, src += 64, out += 48) {
        __m128i a = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)src), order);
        __m128i b = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(src + 16)), order);
        __m128i c = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(src + 32)), order);
        __m128i d = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(src + 48)), order);
        // a: 12 bytes; b's first 4 complete the first store, its other 8 start the second, and
        // so on.
        _mm_storeu_si128((__m128i *)out, _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128((__m128i *)(out + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128((__m128i *)(out + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
    }
    return i;
}
#endif

#if defined(__x86_64__)
// pack_3_ssse3 with AVX-512 byte permutes, where the processor has them: sixteen pixels a step,
// one 64-byte load, one permute and one 48-byte store.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) static i32 pack_3_vbmi(const u8 *src, u8 *out, i32 end)
{
    alignas(64) u8 order[64] = {};
    for (int j = 0; j < 48; j++) order[j] = (u8)(j / 3 * 4 + j % 3);
    const __m512i index = _mm512_load_si512(order);
    i32 i = 0;
    for (; i + 16 <= end; i += 16, src += 64, out += 48)
        _mm512_mask_storeu_epi8(out, 0xFFFFFFFFFFFFull, _mm512_permutexvar_epi8(index, _mm512_loadu_si512(src)));
    return i;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Four pixels a step from 16 bytes read (12 used), by byte shuffle (SSSE3); the pixels whose
// 16 bytes would pass the row's end are left to the caller.  Answers the pixels done.
__attribute__((target("ssse3"))) static u32 expand_3_ssse3(const u8 *src, u8 *dst, u32 count, u32 base)
{
    const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i fill = _mm_set1_epi32((int)base);
    u32 i = 0;
    for (; i + 6 <= count; i += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *)(src + 3 * (size_t)i));
        _mm_storeu_si128((__m128i *)(dst + 4 * (size_t)i), _mm_or_si128(_mm_shuffle_epi8(v, order), fill));
    }
    return i;
}
#endif

// Three samples into bytes 0-2: each pixel read as four bytes (the next pixel's first replaced
// by the base's byte 3), the last one byte by byte.
void pix_expand_3(const u8 *src, u8 *dst, u32 count, u32 base)
{
    u32 i = 0;
#if defined(__x86_64__) || defined(__i386__)
    static const int ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3)
        i = expand_3_ssse3(src, dst, count, base);
#endif
    for (; i + 1 < count; i++) {
        u32 v;
        memcpy(&v, src + 3 * (size_t)i, 4);
        v = (v & 0x00FFFFFFu) | base;
        memcpy(dst + 4 * (size_t)i, &v, 4);
    }
    for (; i < count; i++) {
        const u8 *p = src + 3 * (size_t)i;
        u32 v = base | p[0] | (u32)p[1] << 8 | (u32)p[2] << 16;
        memcpy(dst + 4 * (size_t)i, &v, 4);
    }
}

static void convert_8bit(const pix_convert_params *p)
{
    const u8 *base = p->src + 4 * (size_t)p->start;
    u32 inv = p->invert ? 255 : 0;
    bool chunky = p->chunky || p->samples - p->alpha == 1;
    if (chunky && (p->whole || p->samples == 4)) {
        u8 *out = p->dst[0];
        for (i32 i = 0; i < p->width; i++, out += 4) {
            const u8 *px = base + 4 * (size_t)(i < p->n ? i : p->n - 1);
            out[0] = (u8)(px[0] ^ inv);
            out[1] = (u8)((p->lab ? (px[1] - 128) : px[1]) ^ inv);
            out[2] = (u8)((p->lab ? (px[2] - 128) : px[2]) ^ inv);
            out[3] = (u8)(px[3] ^ inv);
        }
        return;
    }
    if (chunky) {
        u8 *out = p->dst[0];
        i32 i = 0;
        // Four pixels of four bytes (channel 0 lowest) into three words of three samples each.
        if (pix_fast_paths && p->samples == 3 && !p->alpha && !p->lab && !p->invert) {
            i32 end = p->width < p->n ? p->width : p->n;
#if defined(__x86_64__) || defined(__i386__)
            static const int ssse3 = __builtin_cpu_supports("ssse3");
#if defined(__x86_64__)
            static const int vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
            if (vbmi) {
                i = pack_3_vbmi(base, out, end);
                out += 3 * (size_t)i;
            } else
#endif
            if (ssse3) {
                i = pack_3_ssse3(base, out, end);
                out += 3 * (size_t)i;
            }
#endif
            for (; i + 4 <= end; i += 4, out += 12) {
                u32 q[4], w[3];
                memcpy(q, base + 4 * (size_t)i, 16);
                w[0] = (q[0] & 0xffffffu) | q[1] << 24;
                w[1] = (q[1] >> 8 & 0xffffu) | q[2] << 16;
                w[2] = (q[2] >> 16 & 0xffu) | q[3] << 8;
                memcpy(out, w, 12);
            }
        }
        for (; i < p->width; i++) {
            const u8 *px = base + 4 * (size_t)(i < p->n ? i : p->n - 1);
            for (i32 c = 0; c < p->samples; c++)
                *out++ = (u8)(sample_value(px, c, p) ^ inv);
        }
        return;
    }
    for (i32 i = 0; i < p->width; i++) {
        const u8 *px = base + 4 * (size_t)(i < p->n ? i : p->n - 1);
        for (i32 c = 0; c < p->samples; c++)
            p->dst[c][i] = (u8)(sample_value(px, c, p) ^ inv);
    }
}

// 1, 2 or 4 bits: the top bits of each value, packed; inversion applies to the packed bytes,
// the trailing bits of a partial byte included.
static void convert_packed(const pix_convert_params *p)
{
    const u8 *base = p->src + 4 * (size_t)p->start;
    i32 shift = 8 - p->bits;
    bool chunky = p->chunky || p->samples - p->alpha == 1;
    bool thresholded = p->bits == 1 && p->samples == 1 && !p->alpha && !p->invert && !p->lab;
    u32 thr = p->threshold & 255;
    i32 planes = chunky ? 1 : p->samples;
    for (i32 pl = 0; pl < planes; pl++) {
        bit_writer w = {p->dst[pl], 0, 0};
        i32 i = 0;
        if (thresholded && pix_fast_paths)
            for (i32 end = p->width < p->n ? p->width : p->n; i + 8 <= end; i += 8) {
                u32 b = 0;
                for (int j = 0; j < 8; j++)
                    b = b << 1 | (base[4 * (size_t)(i + j)] >= thr);
                *w.out++ = (u8)b;
            }
        for (; i < p->width; i++) {
            const u8 *px = base + 4 * (size_t)(i < p->n ? i : p->n - 1);
            if (thresholded)
                w.put(px[0] >= thr, 1);
            else if (chunky)
                for (i32 c = 0; c < p->samples; c++)
                    w.put(sample_value(px, c, p) >> shift, p->bits);
            else
                w.put(sample_value(px, pl, p) >> shift, p->bits);
        }
        u8 *end = w.out + (w.n ? 1 : 0);
        w.flush();
        if (p->invert)
            pix_invert_bytes(p->dst[pl], (u32)(end - p->dst[pl]));
    }
}

void pix_convert_row(const pix_convert_params *p)
{
    // Without any source pixel there is nothing to repeat; the row is left as it was.
    if (p->n <= 0 || p->width <= 0 || p->samples < 1 || p->samples > 4)
        return;
    if (p->bits == 8)
        convert_8bit(p);
    else if (p->bits == 1 || p->bits == 2 || p->bits == 4)
        convert_packed(p);
}

void pix_widen_row(const u8 *src, u8 *dst, i32 count, i32 samples, i32 alpha, i32 start, i32 bits)
{
    const u8 *px = src + 4 * (size_t)start;
    i32 colours = samples - (alpha ? 1 : 0);
    if (bits == 16) {
        for (i32 i = 0; i < count; i++, px += 4) {
            for (i32 c = 0; c < colours; c++)
                *dst++ = px[c], *dst++ = px[c];
            if (alpha)
                *dst++ = px[3], *dst++ = px[3];
        }
        return;
    }
    if (bits != 12)
        return;
    bit_writer w = {dst, 0, 0};
    for (i32 i = 0; i < count; i++, px += 4) {
        for (i32 c = 0; c < colours; c++)
            w.put((u32)px[c] * 16 + px[c] / 16, 12);
        if (alpha)
            w.put((u32)px[3] * 16 + px[3] / 16, 12);
    }
    w.flush();
}
