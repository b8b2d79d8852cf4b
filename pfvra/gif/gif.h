// GIF files: the "gif" image reader.  The wanted image of a file (the open's extra text, 1-based,
// default 1) becomes an image source whose rows are its palette entries in the render colour
// space; the LZW data is decoded row by row in file order as a consumer asks, or, for interlaced
// images, random access and several consumers, once into a raster image.  Data that ends early
// (or breaks the LZW rules) still gives an image: the missing pixels take the fill value (the
// transparent index, else 0), and interlaced rows take the rows of earlier passes.
//
// Ownership: a source owns its stream, its raster image and its decoder, and takes its own
// reference on a colour map the caller passes; the list of open sources only borrows them.
#pragma once
#include "pfvra/base/pf_types.h"

#define GIF_ERR_SHORT 605001          // the file ends inside a structure (name)
#define GIF_ERR_CLEAR 605044          // a clear code not followed by a literal
#define GIF_ERR_END 605045            // the end code before the image is full
#define GIF_ERR_CODE 605046           // a code above the next free code
#define GIF_ERR_EMPTY_BLOCK 605047    // an empty data block where codes go on (name, image)
#define GIF_ERR_NO_IMAGE 605048       // the file ends before the wanted image (name)
#define GIF_ERR_PLAIN_TEXT 605049     // the wanted image is a plain text block (name)
#define GIF_ERR_NO_PALETTE 605050     // no colour table for the image (name, image)
#define GIF_ERR_CODE_SIZE 605051      // LZW code size above 8 (name, size, image)
#define GIF_ERR_COLOUR_MAP 605097     // a colour map not of 3 inputs ("GIF", name, count, 3)
#define GIF_ERR_ROW_ORDER 605141      // pixels asked before ones already decoded (name, row, column, image)
#define GIF_ERR_BLOCK 605142          // an unknown block introducer (name, byte)
#define GIF_ERR_SIZE 605280           // an image of no pixels, or too large to hold whole (name, image, w, h)

int gif_image_register(void);
