// The FlashPix reader's file and source records, shared by its reading and drawing halves.
#pragma once
#include "pfvra/cfb/cfb.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/image_source.h"
#include "pfvra/jpeg/jpeg_info.h"

struct fpx_file {
    fpx_file *next;
    i32 uses;
    stream_id *identity;
    char *name;
    stream *s;
    cfb_storage *root, *object;
    cfb_property_set *contents, *transform;
    i32 levels, full;
    f32 width_mm, height_mm;
    i32 code;
    image_description description;
};

// A table set parsed from a tile's header, kept for the tiles that start with the same bytes.
struct fpx_table_entry {
    jpeg_info *set;
    u8 *key;                   // the header bytes it was parsed from
    u32 key_length;
    u8 subtype[4];
};

#define FPX_TABLE_CACHE 5

struct fpx_source : image_source {
    fpx_file *file;
    csc_converter *cmap;       // the caller's (a reference), or null
    i32 space;
    csc_converter *converter;  // the file's colours to the render space
    i32 level;                 // -1 before use_begin
    cfb_storage *level_storage;
    cfb_stream *header, *data;
    i32 width, height, tile_w, tile_h, across, down;
    u32 table_offset, entry_size;
    i32 code, channels;
    u8 order[4];               // natural channel i (colours 0-2, opacity 3) is file channel order[i]
    u8 *tables;                // the shared JPEG tables (index 1), or null
    u32 tables_size;
    fpx_table_entry cache[FPX_TABLE_CACHE];   // most recent first
    i32 cached;
    u32 *decoded;              // one tile's pixels from the coder
    jpeg_info *stack_set;      // the frame of stacked tiles last decoded (decode_stack), or null
    jpeg_info *stack_from;     // the tiles' own set it was made from (a reference), or null
    i32 ready;                 // the level's streams and tile geometry are read and sound
    i32 tile_row;              // decoded, or -1
    u32 *rows;                 // tile_h rows of width pixels
    image_description prepared;
    // The sharpening or blurring border, set when a drawing sets filtering up: millimetres (x, y),
    // full-resolution pixels and pixels of the level in use; rows and columns outside the image
    // repeat its edge.
    f64 border_mm[2];
    i32 border_full, border_level;
    i32 raw_rows;              // the drawing's tree converts: rows leave in the file's colours
};

// The colour space of a colour code's pixels in the file.
i32 fpx_file_space(i32 code);
// Raises code with the file name and a property identifier in hexadecimal.
int fpx_raise_id(int code, const char *name, u32 id);
// The level a need of pixels per millimetre chooses (the coarsest that still reaches it).
i32 fpx_choose_level(const fpx_file *f, f64 need_x, f64 need_y);
// The level's width and height from the image contents; 0 when missing.
int fpx_level_size(const fpx_file *f, i32 level, u32 *width, u32 *height);
// make_leaf: the drawing of an image behind a transform (fpx_view.cpp).
int fpx_make_leaf(image_source *src, const f64 matrix[6], const box *where, const void *style, gob_node **out);

// The filter a filtering value v chooses under noise figure x: a sharpening takes the first
// low-pass kernel whose gain g lies in 0..5; a blurring mixes two kernels (o of the second).
// 0 when none fits.
struct filter_choice {
    i32 first, second;     // kernel indexes; second -1 for a sharpening
    f64 o, g;
    i32 taps;              // of the kernel made
};
int fpx_choose_filter(f64 v, f64 x, filter_choice *out);
// The colour twist (16 values by rows) as a 4 x 4 affine matrix on the 8-bit colours of the
// colour code's space.
void fpx_twist_matrix(i32 code, const f64 twist[16], f64 out[16]);
