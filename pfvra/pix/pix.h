// Pixel-row routines: the renderer's rows of 4-byte pixels (channel bytes 0, 1, 2 and a fourth
// byte that is alpha or a fourth colour) become the layouts devices and image files need:
// packed samples of 1 to 16 bits, chunky or planar, halftoned bit planes, inverted bits; plus
// TIFF horizontal differencing undone, subsampled chroma enlarged, and the alpha tables.
// All routines work on one row, allocate nothing and cannot fail; callers size the buffers.
#pragma once
#include "pfvra/base/pf_types.h"

struct scr_set;

// Alpha tables: mul[i][j] = i j / 255 rounded; div[i][j] = j 255 / i rounded, at most 255.
// They are made when the library is built and lie in its read-only data: a process shares them
// with every other and maps their pages as it reads them, instead of computing and writing
// 128 KB of fresh memory at start-up.  table[i] is row i, table[i][j] one entry.
struct pix_byte_table {
    u8 row[256][256];
    constexpr const u8 (&operator[](u32 i) const)[256] { return row[i]; }
};
extern const pix_byte_table pix_mul_table;
extern const pix_byte_table pix_div_table;

// Parameters of pix_convert_row, in order.
struct pix_convert_params {
    const u8 *src;      // source pixels (4 bytes each)
    u8 *const *dst;     // up to four rows: one per channel (planar) or the first (chunky)
    i32 n;              // source pixels available from the start pixel
    i32 width;          // output pixels
    i32 samples;        // per output pixel, alpha included
    i32 alpha;          // the last sample is byte 3
    i32 chunky;         // 1 interleaved samples, 0 one plane per channel
    i32 start;          // first source pixel
    i32 bits;           // 1, 2, 4 or 8
    i32 lab;            // channels 1 and 2 stored with 128 subtracted
    i32 whole;          // 8-bit chunky: all four bytes of each pixel
    i32 invert;         // every output sample inverted
    u32 threshold;      // low byte: the threshold of single-channel 1-bit output
};

// Tables
// Nothing to do: the tables above are constant (kept for callers that set up the pixel routines).
void pix_tables_init(void);

// Rows
void pix_invert_bytes(u8 *buf, u32 len);
void pix_interleave_planes(const u8 *const *planes, i32 plane_count, u8 *dst, i32 pixels);
void pix_halftone_row(const scr_set *set, const u8 *src, u8 *const *planes, u8 *interleave, i32 channels,
                      i32 alpha_last, i32 x0, i32 y, i32 start, i32 count, i32 width, i32 rep, i32 invert);
void pix_convert_row(const pix_convert_params *p);
// count pixels of three bytes into 4-byte pixels, bytes 0-2 in order, byte 3 from `base` (whose
// low three bytes are 0).
void pix_expand_3(const u8 *src, u8 *dst, u32 count, u32 base);
void pix_widen_row(const u8 *src, u8 *dst, i32 count, i32 samples, i32 alpha, i32 start, i32 bits);
void pix_resample_row(i32 y, i32 x0, i32 count, i32 factor, i32 width, i32 height, const u8 *a, const u8 *b,
                      u8 *dst);
void pix_undo_horizontal_diff(u8 *row, i32 bits, i32 samples, i32 pixels);

// Fast paths give the same bytes as the general loops; tests turn them off to compare.
extern int pix_fast_paths;
