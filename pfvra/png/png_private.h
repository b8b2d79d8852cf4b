// Inside the PNG reader: the source record and the row decoding shared by its files.
//
// A source is in row mode (rows inflated on demand, strictly forwards, from two row buffers) or
// in whole mode (the image decoded once into `raster`).  Interlaced images, random access and a
// second consumer need whole mode.  `failed` keeps the code of an error that broke the row state;
// every later row request raises it again instead of reading on from a half-read stream.
#pragma once
#include <zlib.h>

#include "pfvra/images/image_source.h"
#include "pfvra/png/png.h"

struct csc_converter;
struct raster_image;
struct stream;
struct stream_id;

struct png_source : image_source {
    png_source *next;              // in the list of open PNG sources
    csc_converter *caller_cmap;    // the caller's colour map (own reference) or null
    i32 caller_space;
    csc_converter *converter;      // file colours to the render space; null for palettes
    stream_id *identity;
    stream *file;                  // owned
    char *file_name;               // owned; the head's name points at it
    image_description description;
    i32 uses;
    i32 whole;
    raster_image *raster;
    i32 idat_pos;                  // stream position of the first IDAT chunk's header
    u32 file_size;                 // bound for chunk lengths
    i32 key_present;
    u8 key[6];
    i32 gamma_present;
    u32 gamma;                     // gamma x 100000
    i32 palette_count;             // PLTE entries in use
    u8 *palette;                   // 2^depth entries of 4 bytes (colour in the render space, alpha)
    u8 *raw_palette;               // the PLTE triplets until they are converted at open
    i32 bit_depth, colour_type, interlace;
    i32 channels;                  // samples per pixel in the file
    i32 chroma_present;
    u32 chroma[8];                 // white x, y, red x, y, green x, y, blue x, y (1/100000)
    z_stream inflater;
    i32 inflating;                 // inflateInit has run and inflateEnd not yet
    i32 inflate_ended;             // the compressed data has ended
    i32 decoded_row;
    u8 *row, *prev_row;            // filter-type byte, then the row's bytes
    u32 row_capacity;              // bytes of each (a full row plus the filter byte)
    u8 *alpha_row;                 // width bytes of colour-key alpha
    u8 *scratch;                   // width bytes of unpacked samples (depths below 8)
    u8 *chunk_data;                // the current IDAT chunk's data
    u32 chunk_capacity;
    i32 failed;                    // error code that broke the row state, 0 when sound
};

// Chunk reading (png_open.cpp)
int png_read_bytes(png_source *s, void *buf, u32 n);
int png_read_chunk_header(png_source *s, u32 *length, u32 *type);
int png_read_chunk_data(png_source *s, u32 type, u8 *data, u32 length);

// Rows (png_rows.cpp)
int png_rows_start(png_source *s);              // row buffers, inflater, stream at the first IDAT
void png_rows_stop(png_source *s);              // frees what png_rows_start made
int png_decode_whole(png_source *s);
card_buffer *png_row_mode_get(png_source *s, i32 row, i32 first, i32 count);
