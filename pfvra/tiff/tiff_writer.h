// Inside the TIFF writer: the device record and the calls shared by its two files (parameters,
// tags and pages in tiff_writer.cpp; rows, packing, blocks and JPEG block rows in tiff_pack.cpp).
//
// Rows: the frame hands over rendered rows of 4-byte pixels (width / r of them, r the halftone
// reduction factor); each is used r times as the next file row.  A gather collects the rows that
// are packed together (the vertical subsampling; 1 otherwise).  Packed rows go straight to the
// TIFF library by scanline, or into one block buffer per block column that is written when its
// block row is full (tiles, JPEG, subsampled YCbCr, separate planes).
#pragma once
#include "pfvra/images/filedev.h"
#include "pfvra/tiff/tiff_private.h"

struct csc_converter;
struct jpeg_info;
struct scr_set;

#define TIFF_MAX_PLANES 5

// Errors of the writer's parameters
#define TIFFW_ERR_VALUE 702025          // a value not in its table (parameter, value)
#define TIFFW_ERR_BITS 702026           // bits per sample not 1, 2, 4 or 8 (name, value)
#define TIFFW_ERR_MAP_CHANNELS 702027   // output_color_map channels (name, in, out, 3, expected)
#define TIFFW_ERR_COLOR_TAG 702028      // output_color_tag names no colour space (name, text)
#define TIFFW_ERR_BITS_COLOUR 702029    // YCbCr, CIELab, ICC Lab need 8 bits (name, bits)
#define TIFFW_ERR_BITS_PALETTE 702030   // palette needs 8 bits (name, bits)
#define TIFFW_ERR_BITS_JPEG 702031      // JPEG needs 8 bits (name, bits)
#define TIFFW_ERR_BITS_HALFTONE 702032  // halftoning writes 1 bit (name, bits)
#define TIFFW_ERR_FREQUENCY 702033      // halftone frequency not above 0 (name, value)
#define TIFFW_ERR_HALFTONE_RES 702034   // halftoning with unequal resolutions (names, x, y)
#define TIFFW_ERR_SUBSAMPLING 702062    // subsampling not 1, 2 or 4 (direction, value)
#define TIFFW_ERR_SUB_ORDER 702064      // vertical above horizontal (name, v, h)
#define TIFFW_ERR_PHOTOMETRIC_JPEG 702066  // JPEG with palette or separated output (name)
#define TIFFW_ERR_REDUCTION 702067      // reduction factor out of range (name, r, block width)
#define TIFFW_ERR_FAX 702068            // fax coding of more than one 1-bit sample (name)
#define TIFFW_ERR_TOO_LARGE 701012      // the file would pass the format's 4 GiB (width, height)
#define TIFFW_ERR_PLANAR_JPEG 1301022   // JPEG with separate planes (name)
#define TIFFW_ERR_QUANT 1302005         // a bad custom quantisation table (text)
#define TIFFW_ERR_HUFFMAN 1302006       // a bad custom Huffman table (text)
#define TIFFW_ERR_CREATE 601028         // the page file cannot be created (name)

struct tiff_device {
    file_device frame;                // first: the frame's record
    u16 compression, photometric;
    f64 resolution_x, resolution_y;   // pixels per mm, as given
    i32 tiled;
    i32 halftone;
    i32 width, height;                // file pixels, after the alignments
    i32 contiguous;
    i32 block_columns, block_rows;
    // plane table
    i32 planes;                       // 1 contiguous, else written samples + alpha
    u32 plane_block_bytes[TIFF_MAX_PLANES];
    u32 plane_row_bytes[TIFF_MAX_PLANES];   // bytes of one unit row of each plane
    u32 block_bytes;                  // all planes of one block
    i32 block_width, block_length;
    i32 alpha, associated;
    i32 bits;
    i32 rendered_channels, written_samples;
    i32 direct, blocked;
    i32 packed_as_rendered;           // gathered rows are written as they are
    i32 row_strips;                   // uncompressed strips of one row: each row written as its strip
    i32 sub_h, sub_v;
    i32 reduction;
    f64 frequency;
    i32 row_counter;                  // file rows written this page
    i32 threshold;
    char *tags[6];                    // document name, description, software, date, artist, host
    u16 *colour_map;                  // palette: red, green, blue, 256 each
    jpeg_info *jpeg;                  // table set of a block row's encoding
    u8 *jpeg_tables;                  // the tables-only stream (JPEGTables)
    u32 jpeg_tables_length;
    u8 *jpeg_header;                  // SOI, SOF, DRI, SOS of the current set
    u32 jpeg_header_length;
    scr_set *screens;
    // gathering and packing
    i32 rows_per_gather, gathered;
    u8 *gather;                       // rows_per_gather rows of width / r 4-byte pixels
    u8 *row_buffer;                   // unblocked packing: one row of every plane
    u8 *bit_rows;                     // halftoning of contiguous data: one bit row per sample
    u8 **blocks;                      // one buffer per block column
    // the page
    TIFF *tif;
    tiff_separation sep;              // separated output: made at the first page, kept
    char *cmyk_map;                   // separated output: the colour table file named, or null
    i32 converted;                    // the page's rows are in the device space
};

// tiff_pack.cpp
int tiffw_buffers(tiff_device *d);
void tiffw_free_buffers(tiff_device *d);
int tiffw_row(file_device *dev, const u8 *pixels, i32 row);
int tiffw_finish(tiff_device *d);
int tiffw_jpeg_prepare(tiff_device *d);
