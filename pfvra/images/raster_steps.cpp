// The pixel steps of raster images: unpack and expand to 4-byte pixels, divide associated colour
// by alpha, colour conversion, JPEG coding of strips.  The software handlers run on the host
// while no board is open; with a board open the strips' codings go through the card's operation
// lists (at the end of this file), which run them on the card with the same results.
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/pix/pix.h"
#include "pfvra/si/hwops.h"
#include "pfvra/sqm/pool.h"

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

void rsw_widen(const u8 *src, u32 bit_offset, i32 pixels, i32 samples, i32 bits, i32 alpha, u32 *out)
{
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

int rsw_jpeg_encode(jpeg_info *set, jpeg_samples samples, const u32 *px, u8 **data, u32 *size)
{
    j_compress_ptr e = take_encoder(set, samples);
    if (!e)
        return 0;
    i32 comps = set->components, w = set->width;
    u8 *row = (u8 *)lib_alloc_or_fail((u32)(w * comps));
    int ok = row && jpeg_try_start_compress(e, 0);
    for (i32 y = 0; ok && y < set->height; y++) {
        const u8 *src = (const u8 *)(px + (size_t)y * w);
        for (i32 x = 0; x < w; x++)
            memcpy(row + x * comps, src + 4 * x, (size_t)comps);
        ok = jpeg_try_write_scanlines(e, &row, 1) == 1;
    }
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

static int decode_rows(j_decompress_ptr d, jpeg_info *set, jpeg_samples samples, u8 *row, u32 *out)
{
    if (jpeg_try_read_header(d, 1) != JPEG_HEADER_OK)
        return 0;
    jpeg_decoder_set_samples(d, samples);
    d->do_fancy_upsampling = FALSE;
    d->scale_num = 1;
    d->scale_denom = (unsigned)(set->scale_denominator > 0 ? set->scale_denominator : 1);
    if (!jpeg_try_start_decompress(d))
        return 0;
    i32 comps = d->output_components, w = (i32)d->output_width;
    if (w > set->width || comps > 4)
        return err_fail(RASTER_ERR_UNUSABLE);
    // Each decoded row is written whole (0 past the decoded width); rows past the decoded height
    // (a reduced scale) are left as they are.
    for (i32 y = 0; y < set->height && d->output_scanline < d->output_height; y++) {
        if (jpeg_try_read_scanlines(d, &row, 1) != 1)
            return 0;
        u32 *o = out + (size_t)y * set->width;
        widen_row(row, comps, w, o);
        if (w < set->width)
            memset(o + w, 0, (size_t)(set->width - w) * 4);
    }
    return 1;
}

int rsw_jpeg_decode(jpeg_info *set, jpeg_samples samples, const u8 *data, u32 size, u32 *out)
{
    j_decompress_ptr d = take_decoder(set);
    if (!d)
        return 0;
    jpeg_decoder_set_data(d, data, size);
    u8 *row = (u8 *)lib_alloc_or_fail((u32)(set->width * 4));
    int ok = row && decode_rows(d, set, samples, row, out);
    lib_free(row);
    jpeg_decoder_set_data(d, nullptr, 0);
    if (!jpeg_try_abort((j_common_ptr)d) || !ok) {
        jpeg_decoder_release(d);
        return 0;
    }
    park(set, d, jpeg_decoder_release);
    return 1;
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
