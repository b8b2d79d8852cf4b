// The pixel steps of raster images: unpack and expand to 4-byte pixels, divide associated colour
// by alpha, colour conversion, JPEG coding of strips.  The software handlers run on the host
// while no board is open; with a board open the strips' codings go through the card's operation
// lists (at the end of this file), which run them on the card with the same results.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <jpeglib.h>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/pix/pix.h"
#include "pfvra/si/hwops.h"

// One sample as 8 bits: 1-bit values become 0 or 255, 2-bit 85v, 4-bit 17v, 12-bit samples their
// top 8 bits, 16-bit samples their first byte.
static u8 sample_at(const u8 *src, u32 bit, i32 bits)
{
    switch (bits) {
    case 8:
        return src[bit >> 3];
    case 1:
        return (src[bit >> 3] >> (7 - (bit & 7)) & 1) ? 255 : 0;
    case 2:
        return (u8)(85 * (src[bit >> 3] >> (6 - (bit & 7)) & 3));
    case 4:
        return (u8)(17 * (src[bit >> 3] >> (4 - (bit & 7)) & 15));
    case 12:
        return (bit & 7) ? (u8)(src[bit >> 3] << 4 | src[(bit >> 3) + 1] >> 4) : src[bit >> 3];
    default:  // 16
        return src[bit >> 3];
    }
}

// Expand: n samples p0.. into bytes 0-3, the missing bytes from the opaque fill (0, 0, 0, 255).
static u32 expand(const u8 *p, i32 n, i32 alpha)
{
    switch (n) {
    case 1:
        return alpha ? (u32)p[0] << 24 : p[0] | 0xFF000000u;
    case 2:
        return alpha ? p[0] | (u32)p[1] << 24 : p[0] | (u32)p[1] << 8 | 0xFF000000u;
    case 3:
        return alpha ? p[0] | (u32)p[1] << 8 | (u32)p[2] << 24 : p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | 0xFF000000u;
    case 4:
        return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
    default:
        return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[n - 1] << 24;
    }
}

// Whole bytes of N samples a pixel: expand() with its choice made once for the row.  Three colour
// samples are read as four bytes, the fourth replaced by the fill, but for the last pixel (whose
// fourth byte may lie past the row).
template <i32 N, i32 A>
static void widen_bytes(const u8 *src, i32 pixels, u32 *out)
{
    i32 i = 0;
    if (N == 3 && !A)
        for (; i < pixels - 1; i++, src += N) {
            u32 v;
            memcpy(&v, src, 4);
            out[i] = (v & 0x00FFFFFFu) | 0xFF000000u;
        }
    for (; i < pixels; i++, src += N)
        out[i] = expand(src, N, A);
}

void rsw_widen(const u8 *src, u32 bit_offset, i32 pixels, i32 samples, i32 bits, i32 alpha, u32 *out)
{
    if (bits == 8 && (bit_offset & 7) == 0 && samples >= 1 && samples <= 4) {
        static void (*const by_layout[8])(const u8 *, i32, u32 *) = {
            widen_bytes<1, 0>, widen_bytes<1, 1>, widen_bytes<2, 0>, widen_bytes<2, 1>,
            widen_bytes<3, 0>, widen_bytes<3, 1>, widen_bytes<4, 0>, widen_bytes<4, 1>};
        by_layout[(samples - 1) * 2 + (alpha != 0)](src + (bit_offset >> 3), pixels, out);
        return;
    }
    u8 p[16];
    u32 bit = bit_offset;
    for (i32 i = 0; i < pixels; i++) {
        for (i32 s = 0; s < samples; s++, bit += (u32)bits)
            p[s] = sample_at(src, bit, bits);
        out[i] = expand(p, samples, alpha);
    }
}

// Each colour byte v of a pixel with alpha a becomes round(v × 255 / a), at most 255; 0 when a
// is 0 (the divide table).
void rsw_unpremultiply(u32 *px, i32 n)
{
    for (i32 i = 0; i < n; i++) {
        u32 v = px[i];
        u32 a = v >> 24;
        const u8 *d = pix_div_table[a];
        px[i] = d[v & 255] | (u32)d[v >> 8 & 255] << 8 | (u32)d[v >> 16 & 255] << 16 | a << 24;
    }
}

// In place, bytes 0-3 of each pixel through the converter (an identity converter does nothing);
// the converter reads a whole pixel before it writes it.
int rsw_convert(csc_converter *c, u32 *px, i32 n)
{
    if (!c || csc_is_identity(c) || n <= 0)
        return 1;
    if (csc_input_channels(c) > 4 || csc_output_channels(c) > 4)
        return err_issue_dd(1301215, csc_input_channels(c), csc_output_channels(c)), 0;
    u8 *b = (u8 *)px;
    const u8 *in[4] = {b, b + 1, b + 2, b + 3};
    u8 *out[4] = {b, b + 1, b + 2, b + 3};
    return csc_convert(c, n, in, out, 4, 4);
}

static j_compress_ptr take_encoder(jpeg_info *set, jpeg_samples samples)
{
    if (set->coder && set->coder_release == jpeg_encoder_release) {
        j_compress_ptr e = (j_compress_ptr)set->coder;
        set->coder = nullptr;
        set->coder_release = nullptr;
        jpeg_encoder_set_samples(e, samples);
        return e;
    }
    return jpeg_info_encoder(set, samples);
}

static void park(jpeg_info *set, void *coder, void (*release)(void *))
{
    if (!set->coder) {
        set->coder = coder;
        set->coder_release = release;
    } else {
        release(coder);
    }
}

// A row of 4-byte pixels as the coder's samples: the first comps bytes of each pixel.
// Three samples go out as a 4-byte store each, the next pixel's overwriting the spare byte (the row
// buffer has one byte more than the samples).
static void narrow_row(const u32 *src, i32 comps, i32 w, u8 *row)
{
    const u8 *b = (const u8 *)src;
    switch (comps) {
    case 1:
        for (i32 x = 0; x < w; x++)
            row[x] = b[4 * x];
        break;
    case 3:
        for (i32 x = 0; x < w; x++)
            memcpy(row + 3 * x, b + 4 * x, 4);
        break;
    default:
        for (i32 x = 0; x < w; x++)
            for (i32 c = 0; c < comps; c++)
                row[comps * x + c] = b[4 * x + c];
    }
}

int rsw_jpeg_encode_rows(jpeg_info *set, jpeg_samples samples, const u32 *px, size_t stride, u8 **data, u32 *size)
{
    j_compress_ptr e = take_encoder(set, samples);
    if (!e)
        return 0;
    i32 comps = set->components, w = set->width;
    // Four samples a pixel are the pixels themselves, and so are RGB samples with a spare byte
    // (the coder's own input form for them, converted to YCbCr as RGB is): the coder reads them
    // where they are.
    int direct = comps == 4;
#if defined(JCS_EXTENSIONS)
    int spare = comps == 3 && e->in_color_space == JCS_RGB;
    if (spare)
        e->in_color_space = JCS_EXT_RGBX, e->input_components = 4, direct = 1;
#endif
    u8 *row = direct ? nullptr : (u8 *)lib_alloc_or_fail((u32)(w * comps + 1));
    int ok = (direct || row) && jpeg_try_start_compress(e, 0);
    // Pixels read where they are go to the coder up to 64 rows a call (it takes every row it is
    // given); narrowed rows one at a time through the one row buffer.
    const i32 most = 64;
    JSAMPROW r[most];
    for (i32 y = 0; ok && y < set->height;) {
        i32 ask = direct ? std::min(set->height - y, most) : 1;
        for (i32 k = 0; k < ask; k++) {
            const u32 *src = px + (size_t)(y + k) * stride;
            r[k] = row;
            if (direct)
                r[k] = (JSAMPROW)const_cast<u32 *>(src);
            else
                narrow_row(src, comps, w, row);
        }
        ok = jpeg_try_write_scanlines(e, r, (u32)ask) == ask;
        y += ask;
    }
#if defined(JCS_EXTENSIONS)
    if (spare)
        e->in_color_space = JCS_RGB, e->input_components = 3;
#endif
    ok = ok && jpeg_try_finish_compress(e) && jpeg_encoder_take_output(e, data, size);
    lib_free(row);
    if (!ok) {
        jpeg_try_abort((j_common_ptr)e);
        jpeg_encoder_release(e);
        return 0;
    }
    park(set, e, jpeg_encoder_release);
    return 1;
}

int rsw_jpeg_encode(jpeg_info *set, jpeg_samples samples, const u32 *px, u8 **data, u32 *size)
{
    return rsw_jpeg_encode_rows(set, samples, px, (size_t)set->width, data, size);
}

static j_decompress_ptr take_decoder(jpeg_info *set)
{
    if (set->coder && set->coder_release == jpeg_decoder_release) {
        j_decompress_ptr d = (j_decompress_ptr)set->coder;
        set->coder = nullptr;
        set->coder_release = nullptr;
        return d;
    }
    return jpeg_info_decoder(set);
}

// A decoded row of comps samples a pixel as 4-byte pixels, as expand() forms them: one loop per
// sample count rather than a choice per pixel.
static void widen_row(const u8 *row, i32 comps, i32 w, u32 *o)
{
    switch (comps) {
    case 1:
        for (i32 x = 0; x < w; x++)
            o[x] = row[x] | 0xFF000000u;
        break;
    case 3:
        // Four bytes read at each pixel, the fourth replaced by the fill (the row buffer holds 4
        // bytes a pixel, so the last read stays inside it).
        for (i32 x = 0; x < w; x++, row += 3) {
            u32 v;
            memcpy(&v, row, 4);
            o[x] = (v & 0x00FFFFFFu) | 0xFF000000u;
        }
        break;
    case 4:
        for (i32 x = 0; x < w; x++, row += 4)
            o[x] = row[0] | (u32)row[1] << 8 | (u32)row[2] << 16 | (u32)row[3] << 24;
        break;
    default:
        for (i32 x = 0; x < w; x++)
            o[x] = expand(row + comps * x, comps, 0);
    }
}

// Where decoded rows go: row y at out + (y / block) * step + (y % block) * stride, so that tiles
// decoded stacked as one frame (block rows each) land side by side.
struct rows_place {
    u32 *out;
    u32 stride;
    i32 block;
    u32 step;
};

static u32 *place_row(const rows_place &p, i32 y)
{
    return p.out + (size_t)(y / p.block) * p.step + (size_t)(y % p.block) * p.stride;
}

static int decode_rows(j_decompress_ptr d, jpeg_info *set, jpeg_samples samples, u8 *row, const rows_place &at)
{
    if (jpeg_try_read_header(d, 1) != JPEG_HEADER_OK)
        return 0;
    jpeg_decoder_set_samples(d, samples);
#if defined(JCS_EXTENSIONS)
    // RGB comes out of the coder as 4-byte pixels with 0xFF in the spare byte, as widen_row
    // makes them.
    if (d->out_color_space == JCS_RGB)
        d->out_color_space = JCS_EXT_RGBX;
#endif
    d->do_fancy_upsampling = FALSE;
    d->scale_num = 1;
    d->scale_denom = (unsigned)(set->scale_denominator > 0 ? set->scale_denominator : 1);
    if (!jpeg_try_start_decompress(d))
        return 0;
    i32 comps = d->output_components, w = (i32)d->output_width;
    if (w > set->width || comps > 4)
        return err_fail(RASTER_ERR_UNUSABLE);
    // Each decoded row is written whole (0 past the decoded width); rows past the decoded height
    // (a reduced scale) are left as they are.  Four samples a pixel are decoded where they go
    // (the coder may store its rows past the cache, so a row read back at once would wait), up
    // to 64 rows in one guarded call: the coder hands out a row or a pass at a time, and a call
    // a row would set up its error return and the row pointers anew each time.
    i32 rows = std::min(set->height, (i32)std::min<JDIMENSION>(d->output_height - d->output_scanline, 0x7FFFFFFF));
    if (comps == 4) {
        const i32 most = 64;
        JSAMPROW r[most];
        for (i32 y = 0; y < rows;) {
            i32 ask = std::min(rows - y, most);
            for (i32 k = 0; k < ask; k++)
                r[k] = (JSAMPROW)place_row(at, y + k);
            if (jpeg_try_read_all_scanlines(d, r, (u32)ask) != ask)
                return 0;
            for (i32 k = 0; w < set->width && k < ask; k++)
                memset((u32 *)r[k] + w, 0, (size_t)(set->width - w) * 4);
            y += ask;
        }
        return 1;
    }
    for (i32 y = 0; y < rows; y++) {
        u32 *o = place_row(at, y);
        JSAMPROW r = row;
        if (jpeg_try_read_scanlines(d, &r, 1) != 1)
            return 0;
        widen_row(row, comps, w, o);
        if (w < set->width)
            memset(o + w, 0, (size_t)(set->width - w) * 4);
    }
    return 1;
}

int rsw_jpeg_decode(jpeg_info *set, jpeg_samples samples, const u8 *data, u32 size, u32 *out)
{
    return rsw_jpeg_decode_strided(set, samples, data, size, out, (u32)set->width);
}

// The coder decodes an MCU without looking out for the end of its input only while 512 bytes
// for each block of the MCU (at most 10) are left in the piece it reads; the MCUs of a stream's
// last few kilobytes are decoded the slow way, most of a tile's.  A stream up to 256 KB is
// therefore decoded from a copy followed by EOI markers, which the source serves after the data
// anyway: the coder reads the same bytes and stops at the same marker, all of it the fast way.
static const u32 eoi_tail = 10 * 512, copied_most = 256 * 1024;

constexpr std::array<u8, eoi_tail> make_eoi_markers()
{
    std::array<u8, eoi_tail> t{};
    for (u32 i = 0; i < eoi_tail; i += 2)
        t[i] = 0xFF, t[i + 1] = 0xD9;
    return t;
}
static constexpr std::array<u8, eoi_tail> eoi_markers = make_eoi_markers();

static int decode_placed(jpeg_info *set, jpeg_samples samples, const u8 *data, u32 size, const rows_place &at,
                         i32 *warnings)
{
    j_decompress_ptr d = take_decoder(set);
    if (!d)
        return 0;
    // With a restart interval the coder decodes every MCU the careful way: no copy helps it.
    u32 row_bytes = (u32)(set->width * 4);
    u32 copy = data && size <= copied_most && !set->restart_interval ? size + eoi_tail : 0;
    u8 *row = (u8 *)lib_alloc_or_fail(row_bytes + copy);
    if (row && copy) {
        u8 *c = row + row_bytes;
        memcpy(c, data, size);
        memcpy(c + size, eoi_markers.data(), eoi_tail);
        jpeg_decoder_set_data(d, c, copy);
    } else {
        jpeg_decoder_set_data(d, data, size);
    }
    int ok = row && decode_rows(d, set, samples, row, at);
    if (warnings)
        *warnings = (i32)d->err->num_warnings;
    lib_free(row);
    jpeg_decoder_set_data(d, nullptr, 0);
    if (!jpeg_try_abort((j_common_ptr)d) || !ok) {
        jpeg_decoder_release(d);
        return 0;
    }
    park(set, d, jpeg_decoder_release);
    return 1;
}

int rsw_jpeg_decode_strided(jpeg_info *set, jpeg_samples samples, const u8 *data, u32 size, u32 *out, u32 stride)
{
    return decode_placed(set, samples, data, size, {out, stride, 0x7FFFFFFF, 0}, nullptr);
}

int rsw_jpeg_decode_stacked(jpeg_info *set, jpeg_samples samples, const u8 *data, u32 size, u32 *out, u32 stride,
                            i32 tile_rows, i32 *warnings)
{
    *warnings = 0;
    if (tile_rows < 1)
        return err_fail(RASTER_ERR_UNUSABLE);
    return decode_placed(set, samples, data, size, {out, stride, tile_rows, (u32)set->width}, warnings);
}

// ---- Rows decoded in order ----
//
// A row reader decodes a stream from its first row to its last and hands out each row as up to
// three rows of component samples at the output width.  When every component's sampling is a
// whole fraction of the largest (at the chosen DCT scale), the JPEG library hands out its raw
// component rows, a group at a time, and coarser components are widened here by repeating their
// samples, which is what the library's plain upsampling does: the library then neither
// upsamples nor interleaves.  Otherwise its interleaved rows (plain upsampling) are split.

struct rsw_jpeg_rows {
    j_decompress_ptr d;
    i32 width, comps;            // output width and components
    i32 raw;
    i32 group_rows, group_at;    // raw: output rows a group of component rows gives; next one
    i32 rep_x[3], rep_y[3];      // raw: output pixels and rows per component sample
    u8 **rowp[3];                // raw: each component's rows of the group
    u8 *wide[3];                 // a widened (raw) or split (interleaved) row per component;
                                 // one component: rows 1 and 2 hold neutral chroma (128)
    u8 *line;                    // interleaved: the decoded row
    u8 *block;                   // everything above, in one allocation
};

// Output samples per component sample across (or down, with the v fields): the ratio of the
// largest sampling to the component's own at the scaled block sizes; 0 when it is not whole.
static i32 repeat_of(i32 largest, i32 own)
{
    return own > 0 && largest % own == 0 ? largest / own : 0;
}

static int rows_plan_raw(rsw_jpeg_rows *r)
{
    j_decompress_ptr d = r->d;
    if (r->comps != d->num_components)
        return 0;
    for (i32 c = 0; c < r->comps; c++) {
        const jpeg_component_info *ci = &d->comp_info[c];
        r->rep_x[c] = repeat_of(d->max_h_samp_factor * d->min_DCT_scaled_size, ci->h_samp_factor * ci->DCT_scaled_size);
        r->rep_y[c] = repeat_of(d->max_v_samp_factor * d->min_DCT_scaled_size, ci->v_samp_factor * ci->DCT_scaled_size);
        if (!r->rep_x[c] || !r->rep_y[c])
            return 0;
    }
    return 1;
}

// Sizes and places the buffers: per component its group of rows (raw) and a full-width row.
static int rows_buffers(rsw_jpeg_rows *r)
{
    j_decompress_ptr d = r->d;
    u64 bytes = 3 * ((u64)r->width + 64), planes[3] = {0, 0, 0};
    if (r->raw) {
        for (i32 c = 0; c < r->comps; c++) {
            const jpeg_component_info *ci = &d->comp_info[c];
            u64 rows = (u64)ci->v_samp_factor * ci->DCT_scaled_size;
            planes[c] = rows * ((u64)ci->width_in_blocks * ci->DCT_scaled_size) + rows * sizeof(u8 *);
            bytes += planes[c] + 16;
        }
    } else {
        bytes += (u64)r->width * (u64)d->output_components + 16;
    }
    if (bytes > 0xFFFFFFF0u)
        return err_no_memory(), 0;
    if (!(r->block = (u8 *)lib_alloc_or_fail((u32)bytes)))
        return 0;
    u8 *at = r->block;
    for (i32 c = 0; c < 3; c++, at += r->width + 64)
        r->wide[c] = at;
    if (r->comps == 1) {
        memset(r->wide[1], 0x80, (size_t)r->width);
        memset(r->wide[2], 0x80, (size_t)r->width);
    }
    if (!r->raw) {
        r->line = at;
        return 1;
    }
    for (i32 c = 0; c < r->comps; c++) {
        const jpeg_component_info *ci = &d->comp_info[c];
        i32 rows = ci->v_samp_factor * ci->DCT_scaled_size;
        u32 stride = ci->width_in_blocks * (u32)ci->DCT_scaled_size;
        u8 **p = (u8 **)(((uintptr_t)at + 15) & ~(uintptr_t)15);
        u8 *data = (u8 *)(p + rows);
        for (i32 y = 0; y < rows; y++)
            p[y] = data + (size_t)y * stride;
        r->rowp[c] = p;
        at += planes[c] + 16;
    }
    r->group_rows = d->max_v_samp_factor * d->min_DCT_scaled_size;
    r->group_at = r->group_rows;
    return 1;
}

static int rows_begin(rsw_jpeg_rows *r, const jpeg_info *set)
{
    j_decompress_ptr d = r->d;
    if (jpeg_try_read_header(d, 1) != JPEG_HEADER_OK)
        return 0;
    jpeg_decoder_set_samples(d, JPEG_SAMPLES_CODED);
    d->do_fancy_upsampling = FALSE;
    d->scale_num = 1;
    d->scale_denom = (unsigned)(set->scale_denominator > 0 ? set->scale_denominator : 1);
    r->comps = d->num_components == 1 ? 1 : 3;
    if (!jpeg_try_calc_output_dimensions(d))
        return 0;
    r->raw = rows_plan_raw(r);
    d->raw_data_out = r->raw ? TRUE : FALSE;
    if (!jpeg_try_start_decompress(d))
        return 0;
    r->width = (i32)d->output_width;
    if (r->width > set->width || (!r->raw && d->output_components != r->comps))
        return err_fail(RASTER_ERR_UNUSABLE);
    return rows_buffers(r);
}

int rsw_jpeg_rows_start(jpeg_info *set, jpeg_feed_fn feed, void *user, rsw_jpeg_rows **out)
{
    *out = nullptr;
    j_decompress_ptr d = jpeg_info_decoder(set);
    if (!d)
        return 0;
    jpeg_decoder_set_feed(d, feed, user);
    rsw_jpeg_rows *r = (rsw_jpeg_rows *)lib_calloc_or_fail(1, sizeof(rsw_jpeg_rows));
    if (!r) {
        jpeg_decoder_release(d);
        return 0;
    }
    r->d = d;
    if (!rows_begin(r, set)) {
        rsw_jpeg_rows_end(r);
        return 0;
    }
    *out = r;
    return 1;
}

i32 rsw_jpeg_rows_width(const rsw_jpeg_rows *r) { return r->width; }

// Widens n output samples from src, each sample repeated rep times.
static void repeat_samples(const u8 *src, i32 rep, i32 n, u8 *out)
{
    i32 x = 0;
#if defined(__SSE2__)
    if (rep == 2)
        for (; x + 32 <= n; x += 32) {
            __m128i v = _mm_loadu_si128((const __m128i *)(src + x / 2));
            _mm_storeu_si128((__m128i *)(out + x), _mm_unpacklo_epi8(v, v));
            _mm_storeu_si128((__m128i *)(out + x + 16), _mm_unpackhi_epi8(v, v));
        }
#endif
    for (; x < n; x++)
        out[x] = src[x / rep];
}

// The next row; with halve set, chroma at half the luma's width comes as it is decoded (*halved
// then 1).
static int rows_next(rsw_jpeg_rows *r, const u8 *rows[3], int halve, int *halved)
{
    j_decompress_ptr d = r->d;
    *halved = 0;
    if (r->raw) {
        if (r->group_at == r->group_rows) {
            if (d->output_scanline >= d->output_height)
                return err_fail(RASTER_ERR_UNUSABLE);
            if (jpeg_try_read_raw_data(d, r->rowp, (u32)r->group_rows) <= 0)
                return err_pending() ? 0 : err_fail(RASTER_ERR_UNUSABLE);
            r->group_at = 0;
        }
        i32 y = r->group_at++;
        rows[1] = r->wide[1], rows[2] = r->wide[2];
        if (halve && r->comps == 3 && r->rep_x[0] == 1 && r->rep_x[1] == 2 && r->rep_x[2] == 2) {
            for (i32 c = 0; c < 3; c++)
                rows[c] = r->rowp[c][y / r->rep_y[c]];
            *halved = 1;
            return 1;
        }
        for (i32 c = 0; c < r->comps; c++) {
            const u8 *src = r->rowp[c][y / r->rep_y[c]];
            if (r->rep_x[c] == 1) {
                rows[c] = src;
            } else {
                repeat_samples(src, r->rep_x[c], r->width, r->wide[c]);
                rows[c] = r->wide[c];
            }
        }
        return 1;
    }
    if (jpeg_try_read_scanlines(d, &r->line, 1) != 1)
        return err_pending() ? 0 : err_fail(RASTER_ERR_UNUSABLE);
    if (r->comps == 1) {
        rows[0] = r->line, rows[1] = r->wide[1], rows[2] = r->wide[2];
        return 1;
    }
    for (i32 x = 0; x < r->width; x++)
        for (i32 c = 0; c < 3; c++)
            r->wide[c][x] = r->line[3 * x + c];
    for (i32 c = 0; c < 3; c++)
        rows[c] = r->wide[c];
    return 1;
}

int rsw_jpeg_rows_next(rsw_jpeg_rows *r, const u8 *rows[3])
{
    int halved;
    return rows_next(r, rows, 0, &halved);
}

int rsw_jpeg_rows_next_halved(rsw_jpeg_rows *r, const u8 *rows[3], int *halved)
{
    return rows_next(r, rows, 1, halved);
}

void rsw_jpeg_rows_end(rsw_jpeg_rows *r)
{
    if (!r)
        return;
    if (r->d) {
        jpeg_try_abort((j_common_ptr)r->d);
        jpeg_decoder_release(r->d);
    }
    lib_free(r->block);
    lib_free(r);
}

// ---- The same codings through the card's operation lists (a board is open) ----

static void free_fill_buffer(void *data, void *) { lib_free(data); }

static int jpeg_on_card(hwops *l)
{
    return l->tail && (l->tail->type == HWOPS_JPEG_ENCODE || l->tail->type == HWOPS_JPEG_DECODE) && l->tail->hardware;
}

int rcard_queue_encode(raster_image *img, jpeg_info *set, i32 rows, hwops **out)
{
    *out = nullptr;
    if (set->height != rows)   // the fill codes every strip with a set of its own rows
        return err_fail(RASTER_ERR_SHAPE);
    u32 bytes = (u32)rows * (u32)img->bytes_per_row;
    hwops *l = hwops_create(img->buffer, 0, 8 * bytes, free_fill_buffer, nullptr);
    if (!l)
        return 0;
    img->buffer = nullptr;   // the list frees it once the card has read it
    u32 samples = (u32)(img->channels + img->alpha), w = (u32)img->width;
    int ok = hwops_add_unpack(l, (u32)img->bits, samples * w) &&
             hwops_add_expand(l, samples, img->alpha, 0xFF000000u, w, 0) &&
             (!(img->alpha && img->associated) || hwops_add_unpremultiply(l));
    ok = ok && hwops_add_jpeg_encode(l, set);
    if (ok && jpeg_on_card(l))
        img->card_jobs++;
    ok = hwops_run(l, 1, nullptr) && ok;
    if (!ok) {
        hwops_finish(l);
        return 0;
    }
    *out = l;
    return 1;
}

int rcard_take_coded(hwops *l, u8 **data, u32 *size)
{
    return hwops_take_result(l, data, size);
}

int rcard_decode(raster_image *img, jpeg_info *set, const u8 *data, u32 size, csc_converter *converter, u32 count,
                 u32 *at, const u32 *words, u32 *const *out)
{
    if (converter && !csc_is_identity(converter) && (csc_input_channels(converter) > 4 || csc_output_channels(converter) > 4))
        return err_issue_dd(1301215, csc_input_channels(converter), csc_output_channels(converter)), 0;
    hwops *l = hwops_create(data, 0, 8 * size, nullptr, nullptr);
    u32 *bits = l ? (u32 *)lib_alloc_or_fail(8 * count) : nullptr;
    if (!bits) {
        if (l)
            hwops_finish(l);
        return 0;
    }
    // The segments' places in the decoded window, as bits; with a converter only the segments
    // are selected and converted, packed (the offsets come back as their places in the output).
    u32 *widths = bits + count;
    for (u32 i = 0; i < count; i++)
        bits[i] = 32 * at[i], widths[i] = 32 * words[i];
    int ok = hwops_add_jpeg_decode(l, set, 0xFF000000u);
    if (ok && jpeg_on_card(l))
        img->card_jobs++;
    // Converters from fewer than three channels convert on the host, segment by segment: the
    // card's conversion of grey pixels does not give the host's results.
    int convert = converter && !csc_is_identity(converter);
    int in_list = convert && csc_input_channels(converter) >= 3;
    if (ok && in_list)
        ok = hwops_add_fields(l, count, bits, widths) && hwops_add_csc(l, converter);
    ok = hwops_run(l, 1, nullptr) && ok;
    u8 *px = nullptr;
    u32 n = 0;
    ok = hwops_take_result(l, &px, &n) && ok;
    for (u32 i = 0; ok && i < count; i++) {
        if ((u64)bits[i] / 8 + 4ull * words[i] > n)
            ok = err_fail(RASTER_ERR_UNUSABLE);
        else
            memcpy(out[i], px + bits[i] / 8, 4 * (size_t)words[i]);
        if (ok && convert && !in_list)
            ok = rsw_convert(converter, out[i], (i32)words[i]);
    }
    lib_free(px);
    lib_free(bits);
    return ok;
}
