// Feeds arbitrary bytes to the JPEG table sets: the header is parsed into a set (with a separate
// tables stream when the first control byte asks for one), then every row is decoded through the
// parser's context, and the set is copied, written back as a header and decoded again from that
// header.  Any failure must come back as a numbered error from a guarded call.
//   byte 0: bit 0 tables stream apart, bits 1-2 decoding scale 1/1, 1/2, 1/4, 1/8
//   bytes 1-2: length of the tables stream (little-endian), then the tables and the data
#include <cstring>
#include <vector>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/raster.h"
#include "pfvra/jpeg/jpeg_private.h"
#include "pfvra/si/card_buffer.h"

// Images above this many samples are parsed but not decoded (time, not safety: the decoder's own
// bounds hold either way).
static const u64 max_samples = 1u << 22;

static void decode_all(jpeg_decompress_struct *d, int scale, int read_header)
{
    if (read_header && jpeg_try_read_header(d, 1) != JPEG_HEADER_OK)
        return;
    if ((u64)d->image_width * d->image_height * d->num_components > max_samples)
        return;
    d->scale_num = 1;
    d->scale_denom = (unsigned)scale;
    if (!jpeg_try_start_decompress(d))
        return;
    std::vector<u8> row((size_t)d->output_width * d->output_components);
    while (d->output_scanline < d->output_height) {
        u8 *r = row.data();
        if (jpeg_try_read_scanlines(d, &r, 1) != 1)
            return;
    }
    jpeg_try_finish_decompress(d);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);
    if (!rip.pool)
        __builtin_trap();
    if (size < 3)
        return 0;
    int apart = data[0] & 1, scale = 1 << ((data[0] >> 1) & 3);
    u32 tables_length = data[1] | (u32)data[2] << 8;
    const u8 *body = data + 3;
    u32 body_length = (u32)(size - 3);
    if (!apart || tables_length > body_length)
        tables_length = 0;
    jpeg_info *set = jpeg_info_parse(apart ? body : nullptr, tables_length, body + tables_length,
                                     body_length - tables_length);
    if (!set) {
        if (!err_pending())
            __builtin_trap();  // a failure without its reason
        err_clear();
        return 0;
    }
    // The coded data starts behind the header the parser consumed.
    u32 header_length = 0;
    jpeg_decoder_header((jpeg_decompress_struct *)set->coder, &header_length);
    jpeg_decompress_struct *d = jpeg_info_decoder(set);
    if (d) {
        decode_all(d, scale, 0);
        jpeg_decoder_release(d);
    }
    err_clear();
    // The same coded data behind the header the set writes for itself, with its tables loaded.
    jpeg_info *copy = jpeg_info_copy(set);
    jpeg_decompress_struct *e = copy ? jpeg_info_decoder(copy) : nullptr;
    if (e) {
        u32 data_length = body_length - tables_length;
        u32 skip = header_length < data_length ? header_length : data_length;
        jpeg_decoder_set_data(e, body + tables_length + skip, data_length - skip);
        decode_all(e, scale, 1);
        jpeg_decoder_release(e);
    }
    err_clear();
    // The coded data as the strips of a raster image, cut at its restart markers.  Every row
    // asked for decodes its strip again, so this part takes smaller images than the decoder's.
    if (copy && copy->restart_interval && copy->sof_marker == 192 && copy->components <= 4 &&
        (u64)copy->width * copy->height * copy->components <= max_samples / 16) {
        i32 v = 1;
        for (int i = 0; i < copy->components; i++)
            v = copy->component[i].v_samp > v ? copy->component[i].v_samp : v;
        i32 height = copy->height, width = copy->width;
        copy->height = 8 * v;
        raster_image *img = raster_image_new(width, height, 8, copy->components, 0, 0, 0, 1, 75, copy, 0);
        u32 data_length = body_length - tables_length;
        u32 skip = header_length < data_length ? header_length : data_length;
        u8 *coded = img ? (u8 *)lib_alloc(data_length - skip + 1) : nullptr;
        if (coded) {
            memcpy(coded, body + tables_length + skip, data_length - skip);
            if (raster_image_add_jpeg_stream(img, coded, data_length - skip, (height + 8 * v - 1) / (8 * v)))
                for (i32 y = 0; y < height; y += 3) {
                    card_buffer *b = raster_image_strip(img, y, y % width, width - y % width, 1, nullptr);
                    if (!b)
                        break;
                    card_buffer_pixels(b);
                    card_buffer_drop(b);
                }
            raster_image_flush(img);
        }
        raster_image_release(img);
        err_clear();
    }
    jpeg_info_release(copy);
    jpeg_info_release(set);
    return 0;
}
