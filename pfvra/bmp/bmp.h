// BMP files: the "bmp" image reader (Windows and OS/2 device-independent bitmaps, with the first
// bitmap of an OS/2 bitmap array) and the "bmp" file output device.
//
// The reader builds one file state per open file (headers, colour table, channel masks, the row
// index) and serves rows through sources whose row buffers are produced lazily: a buffer's pixels
// are decoded when it is first mapped, in windows of about 30000 bytes of file data that serve
// every pending row inside them.  Colours go through the source's converter into the render
// space; a colour profile embedded in a version 5 header, or linked by a plain file name beside
// the bitmap, becomes the file's converter.
//
// Ownership: a file state owns its stream and converter and lives while a source uses it; a
// source lives while its count and its pending row buffers hold it.
#pragma once
#include "pfvra/base/pf_types.h"

// Errors of the reader (the file name first)
#define BMP_ERR_NO_INFO 604019        // the stream has no file information record
#define BMP_ERR_SHORT 605001          // the file ends inside the colour table, the data or a window
#define BMP_ERR_BITS 605236           // bits per pixel the header kind does not take
#define BMP_ERR_COLOUR_SPACE 605237   // a colour space type a version 4 or 5 header does not take
#define BMP_ERR_COMPRESSION 605270    // a compression that cannot be read with these bits (name, compression, bits)
#define BMP_ERR_SIZE 605271           // a width or height that cannot be used (name, width, height)
#define BMP_ERR_LINK 605272           // a linked profile name that is not a plain file name (name, link)
#define BMP_ERR_COLOUR_MAP 1301033    // a colour map not of 3 inputs (name, count, 3)

// Errors of the writer
#define BMP_ERR_BITS_PARAMETER 702016 // bits_per_pixel not 1, 4, 8 or 24 ("bits_per_pixel", value)
#define BMP_ERR_COMPRESSION_PARAMETER 702017   // compression neither "none" nor "rle"
#define BMP_ERR_COLOUR_TAG 702028   // output_color_tag names no colour space ("output_color_tag", text)
#define BMP_ERR_PAGE_TOO_LARGE 701012 // a page whose file would outgrow the format's size fields

int bmp_image_register(void);
int bmp_device_register(void);
