// PNG files: the "png" image reader and the "png" file output device, and the routines the two
// share (the chunk CRC, the Paeth predictor, filter distances, row lengths, zlib's allocation on
// the library pool).
//
// The reader opens a file as an image source whose rows are 32-bit pixels in the render colour
// space; rows are decoded on demand from the file, or, for interlaced images, random access and
// several consumers, once into a raster image.  The writer writes each rendered page as an 8-bit
// RGBA file, deflated and filtered row by row.
//
// Ownership: a source owns its stream, its converters (it takes its own reference on a colour map
// the caller passes) and its raster image; the list of open sources only borrows them.
#pragma once
#include "pfvra/base/pf_types.h"

// Errors of the reader (the file name is the first argument of each)
#define PNG_ERR_SHORT 605000          // the file ends inside a chunk
#define PNG_ERR_NOT_IDAT 605081       // image data needed, another chunk found
#define PNG_ERR_INFLATE 605082        // the compressed image data is damaged or ends early
#define PNG_ERR_CRC 605083            // a chunk's CRC does not match its data
#define PNG_ERR_HEADER 605260         // no valid image header first
#define PNG_ERR_NO_PALETTE 605261     // a palette image without a palette
#define PNG_ERR_CHROMA 605262         // chromaticities that cannot be used
#define PNG_ERR_TOO_LARGE 605263      // an image larger than the file's data can hold
#define PNG_ERR_PALETTE_CONVERT 201007
#define PNG_ERR_ROW_BEHIND 202016     // a row asked for behind the last one read (row mode)
// Errors of the writer
#define PNG_ERR_PARAMETER 702025      // a device parameter's text is none of its values (name, text)

// Registration
int png_image_register(void);
int png_device_register(void);

// Shared routines
u32 png_crc(u32 crc, const u8 *bytes, u32 length);   // running value; start 0xFFFFFFFF, store ~
int png_paeth(int left, int up, int upper_left);
int png_filter_bpp(int colour_type, int bit_depth);
u64 png_row_bytes(int colour_type, int bit_depth, u64 n);
void *png_zalloc(void *opaque, unsigned items, unsigned size);
void png_zfree(void *opaque, void *block);
