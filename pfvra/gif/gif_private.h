// Inside the GIF reader: the source record (source and file state are one) and its LZW decoder.
#pragma once
#include "pfvra/gif/gif.h"
#include "pfvra/images/image_source.h"

struct csc_converter;
struct raster_image;
struct stream;
struct stream_id;

#define GIF_MAX_CODES 4096

// The LZW decoder of one image: codes least significant bit first across the data sub-blocks,
// strings unwound through the prefix and suffix tables onto a stack.  Every prefix chain falls
// strictly (an entry's prefix is an older code), so the stack never holds more than the table.
struct gif_lzw {
    u8 palette[256][4];       // colours in the render space, alpha last; unused entries black
    u32 bits;                 // bit buffer, next code in the low bits
    i32 bit_count;
    i32 block_left;           // bytes left in the current data sub-block
    i32 min_size, width, clear, end, next, limit;
    u16 prefix[GIF_MAX_CODES];
    u8 suffix[GIF_MAX_CODES];
    u8 stack[GIF_MAX_CODES + 1];
    i32 sp;
    i32 prev, first;
    i32 after_clear;          // decoding begins as after a clear code
    i32 ended;                // the data has ended (or broke): the rest is the fill byte
    i64 ended_at;             // pixel index where it ended
    u8 fill;
    i64 produced;             // pixels decoded so far
};

struct gif_source : image_source {
    gif_source *next;
    stream_id *identity;
    stream *file;              // owned
    char *file_name;           // owned; the head's name points at it
    i32 image_number;
    csc_converter *cmap;       // own reference, or null
    i32 space;
    image_description description;
    i32 uses;
    i32 interlaced;
    i32 transparent, transparent_index;
    i32 whole;                 // decode into the raster image
    raster_image *raster;
    gif_lzw *lzw;
    i32 palette_pos, palette_count;
    i32 data_pos;              // the image's LZW code size byte
    i32 comment_pos;           // the first comment's data, or -1
    f32 quality;               // highest JPEG quality asked for
};

// gif_lzw.cpp
int gif_decoder_start(gif_source *s);
void gif_decoder_free(gif_source *s);
int gif_decode_whole(gif_source *s);
card_buffer *gif_row_segment(gif_source *s, i32 row, i32 first, i32 count);
