// PhotoCD image packs: the "photocd" image reader and the "pcd" file output device.
//
// A pack holds one picture at up to six resolution levels: Base/16, Base/4 and Base as plain YCC
// samples (chroma subsampled 2 x 2), 4Base and 16Base as Huffman-coded residuals added to the
// level below after it has been enlarged, and 64Base from separate extension files beside the
// pack.  The reader serves each consumer the smallest level that meets its resolution, in the
// render space; the device renders a page into the 16Base frame and writes the whole pyramid.
//
// Ownership: a pack's state owns its stream, tables, caches and extension files and lives while a
// source uses it; a source owns its working rows and converter.
#pragma once
#include "pfvra/base/pf_types.h"

// Errors of the reader (the file name first)
#define PCD_ERR_READ_SHORT 604015     // sectors read short (name, first, last)
#define PCD_ERR_READ 604016           // sectors that cannot be read (name, first, last)
#define PCD_ERR_BLOCK_SHORT 604017    // a 64Base block read short (name, offset)
#define PCD_ERR_BLOCK 604018          // a 64Base block that cannot be read (name, offset)
#define PCD_ERR_READ_START 604026     // a sector read that cannot start (name, sector)
#define PCD_ERR_BLOCK_START 604027    // a 64Base block read that cannot start (name, file, offset)
#define PCD_ERR_TABLE_4BASE 604028    // the 4Base Huffman table
#define PCD_ERR_TABLE_16BASE 604029   // the 16Base Huffman tables
#define PCD_ERR_ROWS_4BASE 604030     // the 4Base row table
#define PCD_ERR_ROWS_16BASE 604031    // the 16Base row table
#define PCD_ERR_ROW_INDEX 605117      // a 64Base row index read short
#define PCD_ERR_LEVEL_CODE 605123     // the attribute sector names no resolution level (name)
#define PCD_ERR_RESIDUAL 605125       // a residual row not found or not decodable (name, plane, row)
#define PCD_ERR_COLOUR_MAP 1301033    // a colour map not of 3 inputs (name, count, 3)

// Errors of the writer
#define PCD_ERR_HUFF_TABLE 702061     // huff_table not 1, 2 or 3 (name, value)
#define PCD_ERR_ORDER 702065          // resolution_order not 0, 1 or 2 (name, value)

int pcd_image_register(void);
int pcd_device_register(void);
