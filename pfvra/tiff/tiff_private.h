// Inside the TIFF reader: the shared state of an open file, the image sources on it, row requests,
// and the decoded ("canonical") blocks that every decoding path takes its pixels from.
//
// Invariants:
// - One tiff_file_state per open file identity; it counts one reference per source and is freed
//   with the last.  It owns its stream, the TIFF handle, the whole-image raster, the sequential
//   JPEG run, the block cache and the converters it built.
// - A source counts one reference per holder and one per row request not yet released; a request
//   is in its source's pending list until its block row is decoded or it is released.
// - Every decoding path turns a block (a strip or tile, or one strip's rows for the sequential
//   JPEG path) into a canonical block first: planes side by side, each row starting on a byte,
//   samples of `bits` bits most significant first (16-bit samples in host order), YCbCr units
//   widened to full pixels, JPEG data decoded at the scale divisor.  One routine (tb_pixels)
//   turns canonical samples into the delivered 4-byte pixels, so the block, whole-image and
//   sequential paths give the same pixels for the same file.
// - Delivered pixels: bytes 0..2 colour (palette and CMYK turned into RGB, CIELab a* and b* offset
//   by 128, MinIsWhite inverted), byte 3 alpha (255 without alpha), associated colour divided by
//   alpha; then the source's row converter.
#pragma once
#include <tiffio.h>

#include "pfvra/images/image_source.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/tiff/tiff.h"

struct csc_converter;
struct raster_image;
struct stream;
struct stream_id;
struct tiff_source;
struct tiff_row_request;
struct tiff_jpeg_run;

#define TIFF_MAX_LOGICAL 5        // colour samples (at most 4) and alpha
#define TIFF_WHOLE_IMAGE_BYTES 512000  // blocks this large (4 bytes a pixel) are not read per request
#define TIFF_CACHE_BYTES (32u << 20)   // decoded blocks kept for the current block row

// The layout of a canonical block.
struct tiff_block_layout {
    i32 planes;        // 1 contiguous, else one plane per sample read
    u32 plane_bytes;   // bytes of one plane of the block
    u32 row_bytes;     // bytes of one row of one plane
    i32 bits;          // per sample
    i32 samples;       // per pixel within a plane
    i32 width, rows;   // pixels per row and rows (at the scale divisor)
};

struct tiff_file_state {
    i32 refcount;
    tiff_file_state *next, *prev;   // tiff_file_list
    stream_id *info;                // identity of the stream (pool)
    stream *file;                   // owned
    TIFF *tif;                      // owned; its close leaves the stream open
    char *name;                     // pool copy; every source's name points here
    tiff_source *sources;
    raster_image *raster;           // whole-image decode, once made kept to the end
    tiff_jpeg_run *seq;             // sequential JPEG decoder, or null
    i32 uses, prepared;
    i32 divisor;                    // 1, 2, 4 or 8 (JPEG data only above 1)
    i32 path;                       // 0 blocks, 1 whole image, 2 sequential JPEG
    image_description file_desc;    // as read from the file
    image_description delivered;    // as the current uses receive it

    // Geometry
    i32 tiled;
    i32 width, height;              // pixels
    i32 block_width, block_length;  // tile size, or the strip width and rows per strip
    i32 block_columns, block_rows;
    i32 blocks_per_plane;
    u64 file_size;

    // Samples
    u16 compression, bits, samples, planar;  // samples: per pixel in the file; planar 1 or 2
    u16 photometric;
    i32 channels;                   // colour channels: 1 grey/palette index, 3, or 4 CMYK
    i32 strip_kind;                 // raster images: 0 grey and CMYK, 1 RGB/palette, 2 YCbCr/Lab
    i32 alpha, associated;
    i32 alpha_index;                // file sample index of alpha
    i32 planes_read;                // separate data: planes read; contiguous: 1
    u16 plane_index[TIFF_MAX_LOGICAL];
    i32 logical;                    // colour channels + alpha
    u8 lplane[TIFF_MAX_LOGICAL];    // logical sample k: plane in the canonical block
    u8 lsample[TIFF_MAX_LOGICAL];   //   and sample within the pixel of that plane
    u16 sub_h, sub_v;               // YCbCr subsampling of uncompressed data, else 1 x 1
    f32 ycbcr_coef[3];
    f32 refbw[6];
    i32 has_refbw;
    u8 *colour_map;                 // palette: 256 x (r, g, b, 255), pool
    const u8 *jpeg_tables;          // the TIFF library's copy
    u32 jpeg_tables_length;

    // Block cache of one block row: decoded canonical blocks per block column
    i32 cache_row;
    u8 **cache;                     // block_columns entries (pool), entries pool or null
    u32 cache_bytes;
    i32 bad_row, bad_column;        // the last block that failed to decode, -1 for none
    i32 bad_strip;                  // the last strip the sequential path failed to start, -1

    // Converters
    csc_converter *custom;          // ReferenceBlackWhite or YCbCr coefficients of the file
    i32 space;                      // colour space number of the delivered pixels
    csc_converter *per_file;        // to the render space, for one use period
};

struct tiff_source {
    image_source base;              // first: the registry's record
    tiff_source *next;              // in the file state's list
    tiff_file_state *fs;            // one reference
    i32 active;
    image_description request;
    i32 block_row;                  // of the pending requests, -1 for none
    tiff_row_request *pending;
    tiff_row_request *spare;        // dropped requests kept for the next ones (at most TRQ_SPARES)
    i32 spares;
    csc_converter *caller_conv;     // the open call's reference, or null
    i32 caller_space;
    csc_converter *row_conv;        // from prepare to use_end
};

// One get_row on the block path: a counted buffer whose pixels are produced when its block row is
// decoded (at the latest when the buffer is first mapped).  The record and room for `capacity`
// pixels are one block; a dropped request waits in its source's spare list for the next one.
struct tiff_row_request : card_buffer {
    tiff_source *src;               // one reference while the request lives
    i32 row, first, count;          // delivered pixels, at the scale
    tiff_row_request *next;         // in the pending list, or the spare list
    i32 pending;
    i32 failed;
    i32 capacity;                   // pixels the block holds after the record
};
#define TRQ_SPARES 8
void trq_free_spares(tiff_source *src);

// tiff_reader.cpp
// Blocks at least this large (4 bytes a pixel, at the scale) are not read per request; tests
// lower it to send small files down the whole-image and sequential paths.
extern u32 tiff_whole_image_bytes;
void tiff_set_whole_image_bytes(u32 bytes);
void tfs_unref(tiff_file_state *fs);
// The registry's open callback: 0 opened, 1 not a TIFF file, 2 failure.
int tiff_open_file(image_source **out, stream *file, const char *name, const char *extra,
                   csc_converter *conv, int space);
int tiff_prepare_state(tiff_source *src);

// tiff_blocks.cpp: canonical blocks and pixels
void tb_layout(const tiff_file_state *fs, tiff_block_layout *l, i32 rows);
u8 *tb_read_block(tiff_file_state *fs, i32 block_row, i32 column, tiff_block_layout *l);
void tb_pixels(const tiff_file_state *fs, const tiff_block_layout *l, const u8 *block, i32 y, i32 x,
               i32 n, u32 *out);
u8 *tb_cached_block(tiff_file_state *fs, i32 block_row, i32 column, tiff_block_layout *l);
void tb_cache_drop(tiff_file_state *fs);
int tb_check_block(tiff_file_state *fs, u32 block, u64 *count);
int tb_plain_rows(const tiff_file_state *fs);
void tb_plain_fixup(const tiff_file_state *fs, u8 *row, i32 samples_in_row);

// tiff_rows.cpp: the block path
card_buffer *trq_get_row(tiff_source *src, i32 row, i32 first, i32 count);
int trq_decode_pending(tiff_source *src);
void trq_drop_pending(tiff_source *src);

// tiff_whole.cpp
int tw_decode_whole(tiff_file_state *fs);

// tiff_jpeg.cpp
tiff_jpeg_run *tj_open(tiff_file_state *fs, i32 block, i32 divisor);
int tj_next_row(tiff_jpeg_run *run, u8 *row);
i32 tj_rows_done(const tiff_jpeg_run *run);
void tj_close(tiff_jpeg_run *run);
int tj_decode_block(tiff_file_state *fs, i32 block, const tiff_block_layout *l, u8 *dst);
int tj_check_tables(tiff_file_state *fs);
card_buffer *tseq_get_row(tiff_source *src, i32 row, i32 first, i32 count);
void tseq_reset(tiff_file_state *fs);

// tiff_props.cpp
int tiff_properties(image_source *src, image_property_fn visit, void *user);

// tiff_io.cpp
int tiff_ring_collect_all(void);
// Where `size` bytes that writer `tif` appends at the file's end next would be gathered, when they
// fit in the gathering block as it stands, else null.  Bytes made there and then written from
// there are not copied; anything else written first may take the room.
u8 *tiff_ring_room(TIFF *tif, u32 size);
