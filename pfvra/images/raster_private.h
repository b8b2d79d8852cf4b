// Inside raster images: the records and the software handlers of their pixel steps.
//
// Reference rules: an image counts its users (owners) and its internal references (its own one,
// plus one per live strip).  A strip counts the image's strip table, the decode request pending
// on it, and (for strips cut from one coded stream) the later strips that share its data.  A
// decode request lives while any of its row buffers is unproduced; producing runs it once for
// all of them.
#pragma once
#include "pfvra/images/raster.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/si/card_buffer.h"

struct hwops;
struct raster_strip;
struct strip_decode_request;

struct row_buffer : card_buffer {
    strip_decode_request *request;   // null once produced (or failed)
    u32 bit_offset;                  // of the segment in the decoded strip, 32 bits a pixel
    u32 bit_length;
    row_buffer *next;                // in the request's list
    i32 failed;                      // the decode failed: every map fails
    i32 inline_data;                 // data lies in the record's own block (not freed apart)
};

struct strip_decode_request {
    raster_strip *strip;             // referenced
    row_buffer *rows;                // unproduced buffers
    csc_converter *converter;        // retained, or null
};

struct raster_strip {
    i32 refcount;
    raster_image *image;             // internal reference
    u8 *data;                        // entropy-coded data (ending with a marker) or a block
    u32 size;
    u32 *restart_offsets;            // groups_per_row + 1 byte offsets, built on first need
    i32 rows;                        // rows coded in this strip
    strip_decode_request *pending;
    raster_strip *first;             // the strip that owns `data`, when shared (referenced)
    i32 predictor;                   // run-length blocks: undo horizontal differencing
    hwops *coding;                   // the compression queued on the card, until its result is taken
};

struct raster_image {
    i32 ok;
    i32 internal_refs;
    i32 users;
    i32 width, height;
    i32 current_row;
    i32 bits, channels, alpha;
    i32 bytes_per_row;
    u32 associated;
    i32 opaque_hint;
    u32 groups_per_row;
    i32 group_bits, last_group_bits;
    raster_strip **strips;           // null for an uncompressed image
    i32 strip_count;
    i32 rows_per_strip;
    jpeg_info *tables;
    jpeg_info *tables_cache[8];
    u32 tables_given;
    i32 run_length_blocks;
    u8 *buffer;                      // uncompressed: the image; else the strip being filled
    i32 slots_count;
    i32 *slots;
    u32 card_jobs;                   // JPEG codings of strips placed on the card
};

// Software handlers of the steps (the card's operation lists replace them).
// Widens `pixels` pixels of `samples` samples of `bits` bits, starting `bit_offset` bits into
// src, into 4-byte pixels: the unpack and expand steps with the opaque fill.
void rsw_widen(const u8 *src, u32 bit_offset, i32 pixels, i32 samples, i32 bits, i32 alpha, u32 *out);
void rsw_unpremultiply(u32 *px, i32 n);
int rsw_convert(csc_converter *c, u32 *px, i32 n);
// JPEG-codes `set->height` rows of set->width pixels, whose samples the caller names: the coded
// bytes after the headers, ending with EOI (pool block).
int rsw_jpeg_encode(jpeg_info *set, jpeg_samples samples, const u32 *px, u8 **data, u32 *size);
// The same with the rows `stride` pixels apart (the pixels are read where they are).
int rsw_jpeg_encode_rows(jpeg_info *set, jpeg_samples samples, const u32 *px, size_t stride, u8 **data, u32 *size);
// Decodes coded bytes behind the set's own header into set->width x set->height pixels of the
// samples the caller asks for.
int rsw_jpeg_decode(jpeg_info *set, jpeg_samples samples, const u8 *data, u32 size, u32 *out);
// The same with rows `stride` pixels apart in out (at least the set's width).
int rsw_jpeg_decode_strided(jpeg_info *set, jpeg_samples samples, const u8 *data, u32 size, u32 *out, u32 stride);
// Tiles of set->width pixels stacked as one frame (tile_rows rows each, the frame's height a
// whole number of them): tile i's rows go set->width * i pixels on from out, `stride` apart, so
// that the tiles land side by side.  *warnings: the coder's warnings (damaged or extra data).
int rsw_jpeg_decode_stacked(jpeg_info *set, jpeg_samples samples, const u8 *data, u32 size, u32 *out, u32 stride,
                            i32 tile_rows, i32 *warnings);

// A stream's rows decoded in order (raster_steps.cpp): the decoder reads the set's header, then
// the data its feed hands out, at the set's scale.  Each row comes as three rows of samples at
// the output width, valid until the next call: the components of a three-component stream, or
// the grey of a one-component stream and two rows of neutral chroma (128).  A stream that ends
// early fails.
struct rsw_jpeg_rows;
int rsw_jpeg_rows_start(jpeg_info *set, jpeg_feed_fn feed, void *user, rsw_jpeg_rows **out);
i32 rsw_jpeg_rows_width(const rsw_jpeg_rows *r);
int rsw_jpeg_rows_next(rsw_jpeg_rows *r, const u8 *rows[3]);
// The same, except that chroma sampled at half the width across (and any height) comes unwidened:
// rows 1 and 2 then hold a sample for every two pixels and *halved is 1 (else 0).
int rsw_jpeg_rows_next_halved(rsw_jpeg_rows *r, const u8 *rows[3], int *halved);
void rsw_jpeg_rows_end(rsw_jpeg_rows *r);

// The codings through the card's operation lists, used while a board is open (the card's JPEG
// codec, or the host steps of the lists where the card cannot take a set).
// Queues the coding of the fill buffer's first `rows` rows (the list takes the buffer): the list,
// whose result is the coded data, is left running in *out.
int rcard_queue_encode(raster_image *img, jpeg_info *set, i32 rows, hwops **out);
// Waits for a queued coding and takes its data (a pool block); the list is gone either way.
int rcard_take_coded(hwops *l, u8 **data, u32 *size);
// Decodes coded bytes of set->width x set->height pixels through a list, waiting for it, and
// delivers count segments: words[i] pixels from pixel at[i] of the decoded pixels into out[i],
// through the converter (null: none).
int rcard_decode(raster_image *img, jpeg_info *set, const u8 *data, u32 size, csc_converter *converter, u32 count,
                 u32 *at, const u32 *words, u32 *const *out);
