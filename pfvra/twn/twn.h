// The scanner client: every source that the platform's scanner source manager lists becomes a
// scanner of the image handler registry under its product name, and "twain" lets the user pick
// one.  Opening such a scanner drives the source as an application does: open it, show its user
// interface, agree on memory transfers of at most 32768 bytes, read the image description, then
// hand the image out as an image source, block by block as a single reader asks, or after taking
// the whole image into a raster image.
//
// Ownership: the module keeps the list of source names (freed by twain_free_sources at library
// exit), the converter shared by the sources of one name and sample count, and the one source
// whose image is described but not yet read (the current source).  A source is owned by its
// references (image_source release rule).
#pragma once
#include "pfvra/base/pf_types.h"

struct csc_converter;
struct image_source;
struct stream;

#define TWN_ERR_USER_REFUSED 100002      // the user closed the selection of a source
#define TWN_ERR_NOT_READY 100003         // source not ready, or the transfer failed or was cancelled
#define TWN_ERR_NEXT_PAGE 201033         // taking the previous page of the current source failed
#define TWN_ERR_COMPRESSED 202018        // a transferred block is compressed
#define TWN_ERR_NO_MEMORY_XFER 202019    // the source refuses memory transfers
#define TWN_ERR_BUFFER_LIMIT 902024      // the source's smallest buffer is above the limit
#define TWN_ERR_BITS 1301191             // bits per sample other than 1, 2, 4, 8, 12, 16
#define TWN_ERR_SAMPLES 1301194          // samples per pixel outside 1 to 4
#define TWN_ERR_MIXED_BITS 1301195       // samples of different sizes
#define TWN_ERR_MAP_CHANNELS 1301196     // the colour map does not take 3 channels
#define TWN_ERR_CONVERTER 1302013        // no converter from the scanner's space
#define TWN_ERR_MAP_CONVERTER 1302014    // no converter from the colour map
#define TWN_ERR_IMAGE_INFO 1500001       // the source gives no image information
#define TWN_ERR_IMAGE_SIZE 1500002       // width or length not positive
#define TWN_ERR_IMAGE_COMPRESSION 1500003 // the image would be compressed
#define TWN_ERR_INCH_RESOLUTION 1500004  // a resolution in dots per inch not positive
#define TWN_ERR_CM_RESOLUTION 1500005    // a resolution in dots per centimetre not positive
#define TWN_ERR_UNITS 1500006            // units other than inches, centimetres, pixels
#define TWN_ERR_REENABLE 1500007         // the source gives no image again
#define TWN_ERR_BLOCK 1500008            // a block does not fit the image or the buffer

#define TWN_BUFFER_LIMIT 32768u

// Registers each listed source and "twain" as scanners, once per library start (also when no
// source manager is installed: then nothing is registered).  1, or 0 after an error.
int twain_register_sources(void);
// At library exit: forgets the names and the shared converter.
void twain_free_sources(void);
int twain_start(void);
// Whether a scanner of this name is registered (the registry's names).
int twain_scanner_known(const char *name);
// The registry's open function for scanners (0 opened, 1 not this name, 2 failed).
int twain_open(image_source **out, stream *file, const char *name, const char *extra,
               csc_converter *colour_map, int space);
