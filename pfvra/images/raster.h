// Raster images: the library's in-memory pictures.  A producer fills the rows once, top to
// bottom; any number of consumers then read row segments as 32-bit pixels (four 8-bit channels,
// alpha or a fourth colour in byte 3).  An image within the memory budget is held whole and
// uncompressed; a larger one, and one whose rows arrive JPEG-coded, is held as a column of
// 8-row strips, each JPEG-compressed with restart intervals so that a consumer who needs some
// columns costs only the intervals that cover them.  Decoding is deferred and batched per strip:
// every segment a consumer asks of one strip is decoded together, when one of its buffers is
// first mapped, when the strip's slot is needed, or at rows_done.
//
// The pixel work (unpacking samples, widening to 4 bytes, dividing associated colour by alpha,
// JPEG coding, colour conversion) runs through the software handlers in raster_steps.cpp while no
// board is open.  With a board open each strip's coding is queued on the card's operation lists
// as the fill passes the strip's end and left running there; the strip's first decode takes its
// result, and decodes run through the lists too (the card's JPEG codec where it takes the set).
//
// Ownership: users (raster_image_release) own the image; strips, pending decodes and row buffers
// handed out keep its record alive internally, so a buffer still produces its pixels after the
// last user let go.  Row buffers belong to the consumer (card_buffer_drop).
#pragma once
#include "pfvra/base/pf_types.h"

struct card_buffer;
struct csc_converter;
struct jpeg_info;
struct raster_image;

#define RASTER_ERR_UNUSABLE 1301070   // a strip failed earlier, or a coded stream is short
#define RASTER_ERR_SHAPE 1301071      // sizes, samples or bits a raster image cannot hold
#define RASTER_ERR_OUTSIDE 1301072    // rows asked outside the image or not filled yet
#define RASTER_ERR_RUN_LENGTH 1301180 // a run-length block overruns its row or its data
#define RASTER_ERR_TOO_WIDE 1301530   // too large to hold whole, too wide for coded strips (w, h, budget)
#define PIXEL_STRIP_ERR_MAP 202015    // a pixel strip has no other place to map from

#define RASTER_STRIP_ROWS 8
#define RASTER_DEFAULT_BUDGET (32u << 20)

// Creation and release.  sampling: 0 every channel at full size, 1 2x1 luminance subsampling
// with the colour conversion on the way, 2 the same for data already in YCbCr.  channels 0 with
// alpha is a coverage image: its pixels read as black with the coverage in byte 3.
raster_image *raster_image_new(i32 width, i32 height, i32 bits, i32 channels, i32 alpha,
                               u32 associated, i32 opaque_hint, i32 slots_count, f32 quality,
                               jpeg_info *tables, i32 sampling);
void raster_image_release(raster_image *img);
// Bytes an image may hold uncompressed (the budget); images above it are strip-coded.
void raster_image_set_budget(u32 bytes);

// Geometry for the readers' descriptions: rows and columns per natural block; 1 when strip-coded.
int raster_image_strip_rows(raster_image *img, i32 *rows, i32 *columns);
i32 raster_image_row_bytes(raster_image *img);
int raster_image_is_compressed(raster_image *img);

// Filling: the place for the next row (null once the image is complete), or whole strips.
int raster_image_next_line(raster_image *img, u8 **row);
// Takes `data` (a pool block) in every case: it is freed with the strips cut from it, or at once
// when none could be cut.
int raster_image_add_jpeg_stream(raster_image *img, u8 *data, u32 length, i32 strip_count);
int raster_image_add_block(raster_image *img, const u8 *data, u32 length, int predictor);

// Reading: the get_row and rows_done of a source held in a raster image.
card_buffer *raster_image_strip(raster_image *img, i32 row, i32 first_column, i32 count,
                                i32 direction, csc_converter *converter);
int raster_image_flush(raster_image *img);

// The smallest counted pixel buffer: words 32-bit pixels after a header of header_bytes (at
// least the buffer head), the pixels aligned to 8 bytes.  Its map raises 202015.
card_buffer *pixel_strip_new(u32 header_bytes, u32 words);
