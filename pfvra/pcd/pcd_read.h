// Inside the PhotoCD reader: the pack state shared by every source on one file, the sources with
// their kept rows, and the residual row search with its position cache.
#pragma once
#include <string>

#include "pfvra/images/image_source.h"
#include "pfvra/pcd/pcd_private.h"

struct csc_converter;
struct stream;
struct stream_id;

#define PCD_CHUNKS 12
#define PCD_ROW_SLOTS (PCD_CHUNKS + 1)   // the chunk positions, then the sector they count from
#define PCD_CACHE_ROWS 12

// Sectors [first, first + count) of the file, `bytes` of them present.
struct pcd_window {
    u32 first, count, bytes;
    u8 *buf;
};

// The 64Base extension: its area, and per component the code tree, the row index window and the
// files holding the blocks.
struct pcd_extension;

struct pcd_file {
    pcd_file *next;
    i32 source_count;
    i32 level_uses[PCD_LEVELS];
    stream_id *identity;
    stream *file;
    char *name;
    u32 file_size;
    image_description description;   // at the highest level
    i32 highest_level;
    i32 rotation;
    u32 s16, e16;
    u32 rows4[1024];                  // 4Base row sectors (absolute)
    u32 rows16[2048];                 // 16Base row table (from S)
    i16 *decoder[4];                  // 4Base luma, 16Base luma, first chroma, second chroma
    u32 *positions[4];                // per row PCD_ROW_SLOTS words, valid where `known` says
    u8 known[4][2048 / 8];            // a bit per row of each plane: its positions are found
    pcd_window window[4];             // plain levels, 4Base, 16Base luma, 16Base chroma
    pcd_extension *extension;
};

struct pcd_cached_row {
    i32 kind, row;
    u32 used;
    u8 *data;                         // 3072 bytes
};

struct pcd_source : image_source {
    pcd_file *pack;
    csc_converter *converter;
    image_description description;   // at the chosen level
    i32 level;                       // -1 until use_begin
    u32 clock;
    pcd_cached_row cache[PCD_CACHE_ROWS];
    u8 residual[3072];
    u8 lower[2 * 3072];
    u8 work[6144];
    u8 row64[3072];
    u8 luma64[3072];
    u8 *planes;                      // 3 x 6144
};

// Where a residual row's decoding starts: the sector positions count from, the bit position
// (byte offset from that sector x 8 + bit) and the first column decoded there.  `decoded`: the
// row's positions were unknown and the whole row was decoded into the caller's buffer.
struct pcd_row_start {
    u32 sector;
    u32 bit;
    i32 column;
    i32 decoded;
};

// Residual planes: 0 4Base luma, 1 16Base luma, 2 and 3 the 16Base chroma planes.
int pcd_find_row(pcd_file *f, int which, i32 row, i32 first_column, u8 *out, pcd_row_start *start);
i32 pcd_row_values(int which);
int pcd_load_tables(pcd_file *f, int level);
int pcd_choose_level(const pcd_file *f, f64 x, f64 y);
void pcd_matrix(int rotation, i32 w, i32 h, f64 m[6]);
pcd_file *pcd_open_packs(void);
// Looks for the 64Base extension of a 16Base pack; 1 when found (the highest level becomes 64Base
// until the last source using 64Base ends that use).
int pcd_find_extension(pcd_file *f);
void pcd_extension_free(pcd_file *f);
// Adds the 64Base residuals of component k (0 luma, 1 and 2 chroma) of a row to columns
// [first, first + count) of that row (6144 wide for luma, 3072 for chroma).
int pcd_extension_add(pcd_file *f, int k, i32 row, i32 first, i32 count, u8 *out);
// The extension's "info.ic" for a pack's path.
std::string pcd_extension_path(const char *path);
