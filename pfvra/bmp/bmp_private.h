// Inside the BMP reader: the file state, the sources and their lazily produced row buffers.
#pragma once
#include "pfvra/bmp/bmp.h"
#include "pfvra/images/image_source.h"
#include "pfvra/si/card_buffer.h"

struct csc_converter;
struct stream;
struct stream_id;

// Rows of run-length data that hold pixels, in row order (rows not listed are background).
struct bmp_rle_row {
    i32 row;
    u32 offset;                // of the row's first pair
    i32 skip;                  // columns passed over by deltas before its first pixel
};

struct bmp_file {
    bmp_file *next;
    i32 refcount;              // sources using it
    stream_id *identity;
    stream *file;              // owned
    char *name;                // owned
    u32 file_size;
    image_description description;
    i32 bits, compression, core;
    i32 palette_count;         // entries read (at most 256)
    u8 palette[256][3];        // red, green, blue; entries past the table black
    u32 mask[3];
    i32 shift[3], width[3];    // a mask's position and width (0..8 bits)
    u32 data_start;
    u64 stride;                // uncompressed rows
    bmp_rle_row *rle;          // run-length rows with pixels
    i32 rle_count;
    u32 data_end;              // end of the pixel data (run-length: where the bitmap ends)
    csc_converter *converter;  // the file's colours to the render space
};

struct bmp_request;

struct bmp_source : image_source {
    bmp_file *file;
    csc_converter *converter;  // direct colour rows; null for palette files
    u8 palette[256][4];        // converted, alpha 255
    u8 background[4];
    bmp_request *first, *last; // pending row requests
    i32 block;                 // current block of rows
};

// A row buffer whose pixels are decoded when it is first mapped.
struct bmp_request : card_buffer {
    bmp_source *source;        // a reference
    i32 row, first, count, direction;
    bmp_request *prev, *next;  // in the source's pending list
    i32 pending;
    i32 failed;                // its production failed: every map fails
};

// bmp_rows.cpp
card_buffer *bmp_get_row(image_source *src, i32 row, i32 first, i32 count, i32 direction);
int bmp_rows_done(image_source *src);
u64 bmp_row_offset(const bmp_file *f, i32 row);   // uncompressed rows
i32 bmp_rle_find(const bmp_file *f, i32 row);     // index into rle, or -1
