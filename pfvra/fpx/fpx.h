// FlashPix images: the ".fpx-format" reader (tried first among the image readers) and the
// ".fpx-format"/"flashpix" file devices.
//
// A FlashPix file is a compound file holding one image object: property sets that describe it,
// and a pyramid of resolutions, each cut into 64 x 64 tiles (uncompressed, single-colour or JPEG)
// with a tile table.  The writer builds the pyramid and a thumbnail while the page's rows arrive
// and keeps at most one piece of rows and one tile row of coded pieces per level; the reader
// chooses the coarsest resolution fine enough for its consumer and decodes one tile row at a time.
#pragma once
#include "pfvra/base/pf_types.h"

// Errors of the reader (the file name first)
#define FPX_ERR_NO_INFO 604024          // the stream has no file information record
#define FPX_ERR_NOT_IMAGE 604025        // the data object is not an image
#define FPX_ERR_LEVEL_MISSING 605064    // a resolution storage is missing (name, level)
#define FPX_ERR_CONTRAST 605065         // the transform's contrast is unreadable
#define FPX_ERR_ASPECT 605066           // the transform's aspect ratio is unreadable or zero
#define FPX_ERR_REGION 605067           // the rectangle of interest leaves the image (name, 4 corners)
#define FPX_ERR_COMPRESSION 605068      // a tile compression this reader does not take (name, type, level)
#define FPX_ERR_NO_OBJECT 605069        // the visible outputs or their data object are missing
#define FPX_ERR_NO_IMAGE_OBJECT 605070  // the image object's set is missing
#define FPX_ERR_CHANNELS 605075         // a colour with a channel count outside 1..4 (name, level)
#define FPX_ERR_COLOUR_SHORT 605076     // a colour shorter than its channels (name, level)
#define FPX_ERR_COLOUR 605077           // a channel combination this reader does not take (name, level)
#define FPX_ERR_TILES 605078            // a tile header or tile table that cannot be (name, level)
#define FPX_ERR_ORIENTATION 605080      // the spatial orientation is no plane transform
#define FPX_ERR_NO_SHARPEN 605143       // no kernel gives the sharpening asked for (name, value)
#define FPX_ERR_NO_BLUR 605144          // no kernel pair gives the blurring asked for (name, value)
#define FPX_ERR_FILTER 605145           // the filtering value is unreadable
#define FPX_ERR_TWIST 605146            // the colour twist is no affine colour transform (name, 3 values)
#define FPX_ERR_TWIST_COUNT 605147      // the colour twist has not 16 values (name, count)
#define FPX_ERR_TWIST_VALUE 605148      // a colour twist value is unreadable (name, element)
#define FPX_ERR_ORIENT_COUNT 605149     // the spatial orientation has not 16 values (name, count)
#define FPX_ERR_ORIENT_VALUE 605150     // a spatial orientation value is unreadable (name, element)
#define FPX_ERR_REGION_COUNT 605151     // the rectangle of interest has not 4 values (name, count)
#define FPX_ERR_REGION_VALUE 605152     // a rectangle of interest value is unreadable (name, element)
#define FPX_ERR_LEVEL_COLOUR 605155     // a level's colour missing (name, identifier)
#define FPX_ERR_LEVEL_SIZE 605157       // a level's width or height missing or of another type
#define FPX_ERR_TABLES 605161           // JPEG tables missing or of another type (name, identifier)
#define FPX_ERR_NO_DATA 607001          // the tile data stream is missing (name, level)
#define FPX_ERR_NO_HEADER 607015        // the tile header stream is missing (name, level)
#define FPX_ERR_NO_CONTENTS 607016      // the data object storage or its contents are missing
#define FPX_ERR_SHORT_HEADER 609004     // short tile header
#define FPX_ERR_SHORT_TABLE 609005      // short tile table
#define FPX_ERR_SHORT_TILE 609006       // short tile data
#define FPX_ERR_INCOMPLETE 1302007      // the image contents lack width, height or resolutions

// Errors of the writer
#define FPX_ERR_SUMMARY 607002          // summary information cannot be made
#define FPX_ERR_LEVEL_STORAGE 607003    // a resolution storage cannot be made (its name)
#define FPX_ERR_DATA_STREAM 607004
#define FPX_ERR_HEADER_STREAM 607005
#define FPX_ERR_CREATE 607006           // the file cannot be created (its name)
#define FPX_ERR_GLOBAL_INFO 607007
#define FPX_ERR_DATA_OBJECT 607008
#define FPX_ERR_OBJECT_STORAGE 607009
#define FPX_ERR_IMAGE_INFO 607010
#define FPX_ERR_IMAGE_CONTENTS 607011
#define FPX_ERR_TABLE_COUNT 702035      // a JPEG table parameter with too few values (its name)
#define FPX_ERR_TABLE_VALUE 702036      // a JPEG table value not a number 0..255 (name, text)
#define FPX_ERR_COLOUR_SPACE 702037     // output_color_space not one of the four
#define FPX_ERR_SUBSAMPLING 702070      // a subsampling not 1 or 2 (name, value)
#define FPX_ERR_SUBSAMPLING_ORDER 702071  // vertical subsampling above horizontal

#define FPX_MAX_SIDE (1 << 20)          // pixels per side a level may have

int fpx_image_register(void);
int fpx_device_register(void);

// Identifiers of the format (class ids and format identifiers, in file byte order)
extern const u8 fpx_root_class[16];
extern const u8 fpx_global_info_fmtid[16];
extern const u8 fpx_data_object_fmtid[16];
extern const u8 fpx_transform_fmtid[16];
extern const u8 fpx_object_store_class[16];
extern const u8 fpx_image_contents_fmtid[16];
extern const u8 fpx_image_info_fmtid[16];
extern const u8 fpx_resolution_class[16];
extern const u8 fpx_tile_header_class[16];
extern const u8 fpx_tile_data_class[16];
extern const u8 fpx_summary_fmtid[16];
