// Rendering a tree into a caller's raster: a device whose bands are copied to the host and
// written into the raster's rows in its pixel format, over paper.
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sur/sur.h"

namespace {

struct memory_device {
    device_record rec;
    edil_raster out;
    i32 row;   // next raster row
};

// One plain pixel (colour bytes 0-2, alpha byte 3) over paper p: c·a + p·(1 − a), rounded.
inline u8 over_paper(u32 c, u32 a, u32 paper)
{
    u32 t = c * a + paper * (255 - a) + 127;
    return (u8)(t / 255);
}

// One pixel of C bytes over paper P: transparent pixels are paper and opaque ones their colour,
// as over_paper gives for alpha 0 and 255, without the sums.
template <int C, u32 P> inline void write_pixel(u8 *out, u32 p)
{
    u32 a = p >> 24;
    u32 c[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};
    if (a == 0) {
        for (int k = 0; k < (C == 1 ? 1 : 3); k++) out[k] = (u8)P;
    } else if (a == 255) {
        for (int k = 0; k < (C == 1 ? 1 : 3); k++) out[k] = (u8)c[k];
    } else {
        for (int k = 0; k < (C == 1 ? 1 : 3); k++) out[k] = over_paper(c[k], a, P);
    }
    if (C == 4) out[3] = 0;
}

// Four opaque pixels' colour bytes packed three to a pixel.
inline void pack_opaque_4(u8 *row, const u32 *q)
{
    u32 w[3] = {(q[0] & 0xffffffu) | q[1] << 24, (q[1] >> 8 & 0xffffu) | q[2] << 16, (q[2] >> 16 & 0xffu) | q[3] << 8};
    memcpy(row, w, 12);
}

// Four pixels over white paper as three bytes each, over_paper without branches: t / 255 as
// (t + 1 + (t >> 8)) >> 8, exact for every t these sums reach, all of which fit 16 bits.
#if defined(__SSE2__)
// Four pixels over white in registers, their colour bytes where they were (byte 3 of each is left
// over from the sums).
inline __m128i over_white_v(__m128i v)
{
    const __m128i zero = _mm_setzero_si128(), ff = _mm_set1_epi16(0xff);
    __m128i half[2] = {_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
    for (__m128i &h : half) {
        __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(h, 0xff), 0xff);
        __m128i t = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(h, a), _mm_mullo_epi16(_mm_xor_si128(a, ff), ff)),
                                  _mm_set1_epi16(127));
        h = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_set1_epi16(1)), _mm_srli_epi16(t, 8)), 8);
    }
    return _mm_packus_epi16(half[0], half[1]);
}
#endif

inline void over_white_4(u8 *row, const u32 *px)
{
    u32 q[4];
#if defined(__SSE2__)
    _mm_storeu_si128((__m128i *)q, over_white_v(_mm_loadu_si128((const __m128i *)px)));
#else
    for (int k = 0; k < 4; k++) {
        u32 a = px[k] >> 24;
        q[k] = 0;
        for (int c = 0; c < 3; c++) {
            u32 t = ((px[k] >> (8 * c)) & 0xff) * a + 255 * (255 - a) + 127;
            q[k] |= ((t + 1 + (t >> 8)) >> 8) << (8 * c);
        }
    }
#endif
    pack_opaque_4(row, q);
}

// Four pixels of three bytes over paper P: all transparent (paper), all opaque (their colour
// bytes packed three to a pixel), or, over white, blended together; else one by one.
template <u32 P> inline void write_4(u8 *row, const u32 *px)
{
    u32 q[4];
    memcpy(q, px, 16);
    u32 all = q[0] & q[1] & q[2] & q[3], any = q[0] | q[1] | q[2] | q[3];
    if ((any >> 24) == 0) {
        memset(row, (int)P, 12);
    } else if ((all >> 24) == 255) {
        pack_opaque_4(row, q);
    } else if constexpr (P == 255) {
        over_white_4(row, q);
    } else {
        for (int k = 0; k < 4; k++) write_pixel<3, P>(row + 3 * k, q[k]);
    }
}

#if defined(__SSE2__)
// Four pixels' colour bytes packed three to a pixel into bytes 0-11 (12-15 zero): each pair's
// second pixel slid down a byte onto the first's, then the upper pair down two onto the lower.
inline __m128i pack_colour_4(__m128i v)
{
    const __m128i first = _mm_set1_epi64x(0xffffff), second = _mm_set1_epi64x(0xffffff00000000ll);
    const __m128i low_pair = _mm_set_epi64x(0, -1);
    __m128i t = _mm_or_si128(_mm_and_si128(v, first), _mm_srli_epi64(_mm_and_si128(v, second), 8));
    return _mm_or_si128(_mm_and_si128(t, low_pair), _mm_srli_si128(_mm_andnot_si128(low_pair, t), 2));
}
#endif

// Sixteen pixels of three bytes (48 bytes at a 16-byte boundary) as write_4 gives each four of
// them, in three aligned stores: paper at once when all sixteen are transparent, their colour
// bytes packed in registers when all are opaque, else the four groups made in a buffer first.
template <u32 P> inline void write_16(u8 *row, const u32 *px)
{
#if defined(__SSE2__)
    const __m128i *v = (const __m128i *)px;
    __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1), c = _mm_loadu_si128(v + 2), d = _mm_loadu_si128(v + 3);
    __m128i any = _mm_srli_epi32(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), 24);
    __m128i *out = (__m128i *)row;
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xffff) {
        const __m128i paper = _mm_set1_epi8((char)P);
        for (int k = 0; k < 3; k++) _mm_store_si128(out + k, paper);
        return;
    }
    __m128i all = _mm_srli_epi32(_mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d)), 24);
    bool opaque = _mm_movemask_epi8(_mm_cmpeq_epi32(all, _mm_set1_epi32(255))) == 0xffff;
    // Every pixel transparent or opaque (text without antialiasing): each is paper or its colour,
    // picked by its alpha's sign, as over_paper gives for alpha 0 and 255.
    if (!opaque) {
        __m128i sa = _mm_srai_epi32(a, 24), sb = _mm_srai_epi32(b, 24), sc = _mm_srai_epi32(c, 24),
                sd = _mm_srai_epi32(d, 24);
        // An alpha of 0 or 255 is a sign of 0 or -1, whose bytes are the alpha's.
        __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(_mm_srli_epi32(a, 24), _mm_srli_epi32(sa, 24)),
                                                   _mm_cmpeq_epi32(_mm_srli_epi32(b, 24), _mm_srli_epi32(sb, 24))),
                                     _mm_and_si128(_mm_cmpeq_epi32(_mm_srli_epi32(c, 24), _mm_srli_epi32(sc, 24)),
                                                   _mm_cmpeq_epi32(_mm_srli_epi32(d, 24), _mm_srli_epi32(sd, 24))));
        if (_mm_movemask_epi8(same) == 0xffff) {
            const __m128i paper = _mm_set1_epi8((char)P);
            a = _mm_or_si128(_mm_and_si128(sa, a), _mm_andnot_si128(sa, paper));
            b = _mm_or_si128(_mm_and_si128(sb, b), _mm_andnot_si128(sb, paper));
            c = _mm_or_si128(_mm_and_si128(sc, c), _mm_andnot_si128(sc, paper));
            d = _mm_or_si128(_mm_and_si128(sd, d), _mm_andnot_si128(sd, paper));
            opaque = true;
        }
    }
    // Over white every pixel blends in registers (exact for opaque and transparent ones too):
    // small text's groups hold ink, paper and edges side by side.
    if (opaque || P == 255) {
        if (!opaque) a = over_white_v(a), b = over_white_v(b), c = over_white_v(c), d = over_white_v(d);
        a = pack_colour_4(a), b = pack_colour_4(b), c = pack_colour_4(c), d = pack_colour_4(d);
        _mm_store_si128(out, _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_store_si128(out + 1, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_store_si128(out + 2, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
        return;
    }
    alignas(16) u8 bytes[48];
    for (int k = 0; k < 4; k++) write_4<P>(bytes + 12 * k, px + 4 * k);
    for (int k = 0; k < 3; k++) _mm_store_si128(out + k, _mm_load_si128((const __m128i *)bytes + k));
#else
    for (int k = 0; k < 4; k++) write_4<P>(row + 12 * k, px + 4 * k);
#endif
}

int general_rows;   // tests: rows are written pixel by pixel

// One row of C bytes per pixel over paper P.  Three-byte rows go sixteen pixels at a time from a
// 16-byte boundary on (write_16), four at a time before it and after (write_4); the general path
// writes every pixel alone.
template <int C, u32 P> void write_row_as(u8 *row, const u32 *px, i32 width)
{
    i32 x = 0;
    if constexpr (C == 3) {
        if (!general_rows) {
            // Four at a time up to a 16-byte boundary, where 48-byte groups stay aligned.
            for (; x + 4 <= width && ((uintptr_t)row & 15); x += 4, row += 12) write_4<P>(row, px + x);
            if (((uintptr_t)row & 15) == 0)
                for (; x + 16 <= width; x += 16, row += 48) write_16<P>(row, px + x);
            for (; x + 4 <= width; x += 4, row += 12) write_4<P>(row, px + x);
        }
    }
    for (; x < width; x++, row += C) write_pixel<C, P>(row, px[x]);
}

void write_row(const edil_raster &r, i32 y, const u32 *px)
{
    u8 *row = r.pixels + (size_t)y * (size_t)r.stride;
    switch (r.format) {
    case EDIL_RGB: write_row_as<3, 255>(row, px, r.width); break;
    case EDIL_CMYK: write_row_as<4, 0>(row, px, r.width); break;
    default: write_row_as<1, 255>(row, px, r.width); break;
    }
}

int put_band(device_record *dev, edil_band_buffer *band)
{
    memory_device *m = (memory_device *)dev;
    card_buffer *b = &band->head;
    u32 *px = card_buffer_pixels(b);
    if (!px) {
        card_buffer_drop(b);
        return 0;
    }
    for (i32 y = 0; y < band->lines && m->row < m->out.height; y++) write_row(m->out, m->row++, px + (size_t)y * band->width);
    card_buffer_unpixels(b);
    card_buffer_drop(b);
    return 1;
}

int end_page(device_record *, int *repeat)
{
    *repeat = 0;
    return 1;
}

const device_ops memory_ops = {nullptr, put_band, end_page, nullptr, nullptr, nullptr, nullptr};

}  // namespace

void edil_write_memory_row(const edil_raster *r, i32 y, const u32 *px, int general)
{
    general_rows = general;
    write_row(*r, y, px);
    general_rows = 0;
}

bool edil_reads_bands_at_once(const device_record *dev)
{
    return dev && (dev->ops == &memory_ops || dev->bands_at_once);
}

int edil_render_memory(gob_node *root, const edil_raster *out, i32 samples, f32 flatness)
{
    memory_device m{};
    m.out = *out;
    device_record &d = m.rec;
    d.type_name = "memory";
    d.ops = &memory_ops;
    d.width = out->width;
    d.height = out->height;
    d.band_rows = 64;
    d.x_resolution = d.y_resolution = 1;
    d.tone_step = 1.0f / 256;
    d.antialias_samples = samples <= 1 ? 0 : samples > 10 ? 10 : samples;
    d.flatness = flatness;
    d.quality = 100;
    d.host_copy = 1;
    gob_node *list = root;
    if (!sur_build_render_list(&list, &d)) return 0;
    int ok = lr_render(&d, 1, "1");
    sur_free_buckets();
    return ok;
}
