// JPEG files: the "jfif" image reader (JFIF, Exif and plain baseline streams) and the "jfif" file
// output device.
//
// The device writes ordinary JPEG interchange files coded in horizontal strips that each begin
// at a restart boundary, with a private APP0 segment ("PLENFOLD") listing the file offset of
// every strip, and an optional RGB thumbnail in the JFIF segment.  The reader uses that directory,
// or the restart structure it finds in any other file, to decode strip by strip: only the strips a
// consumer asks for, at a reduced DCT scale when the consumer needs less resolution.
//
// Ownership: a reader's file state owns its stream, header and table sets and lives while a
// source uses it; a source owns its decoded strip and its converter.
#pragma once
#include "pfvra/base/pf_types.h"

// Errors of the reader (the file name first)
#define JFIF_ERR_LOSSLESS 605055       // lossless coding (SOF3)
#define JFIF_ERR_DIFFERENTIAL 605056   // differential Huffman coding (SOF5 to SOF7)
#define JFIF_ERR_ARITHMETIC 605057     // arithmetic coding (SOF9 to SOF15)
#define JFIF_ERR_MARKER 605058         // a marker the header may not hold (name, marker)
#define JFIF_ERR_SEGMENT 605059        // a segment that does not start with 0xFF
#define JFIF_ERR_SHORT 605060          // the file ends inside the header
#define JFIF_ERR_UNITS 605062          // a density unit other than 0, 1 or 2
#define JFIF_ERR_COMPONENTS 605063     // a frame of other than 1 or 3 components (name, count)

// Errors of the writer
#define JFIF_ERR_TABLE_SHORT 702035    // a table parameter with too few numbers (name)
#define JFIF_ERR_TABLE_VALUE 702036    // a table parameter with a bad number (name, the rest)
#define JFIF_ERR_SAMPLING 702046       // h_subsampling, v_subsampling not usable
#define JFIF_ERR_THUMBNAIL 702047      // thumbnail_size outside 16..255

int jfif_image_register(void);
int jfif_device_register(void);
