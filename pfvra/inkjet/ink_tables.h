// Tables the inkjet engine printers download with each page: head-shading tables that correct
// every print-head line, and the halftone set (threshold matrices, error-diffusion masks and each
// ink's raster entries).  Both come from text files named by device parameters, so every number
// is range-checked, lines are at most 255 characters, and a file that fails leaves no partly
// filled table behind: the loaders build into a new block and hand it over only when the whole
// file read well.
//
// Ownership: a head-shading block belongs to the caller of the loader (free it with the matching
// free call); a halftone set likewise.  The parse calls fill the caller's block and may leave it
// partly written on failure.
//
// Ink order everywhere: 0 "CYAN+", 1 "CYAN-", 2 "MAGENTA+", 3 "MAGENTA-", 4 "YELLOW", 5 "BLACK".
#pragma once
#include "pfvra/base/pf_types.h"

struct stream;

#define INK_COUNT 6

#define ERR_HT_FILE 605000           // halftone set file: bad or incomplete (file name, line)
#define ERR_HS_VALID_TABLES 605009   // head shading: bad "#[VALID_TABLES" line
#define ERR_HS_TABLE_LINE 605010     // head shading: bad table line; halftone: weights adding to 0
#define ERR_HS_INK 605011            // head shading: unknown ink name
#define ERR_HS_TABLE_NUMBER 605012   // head shading: table number out of range
#define ERR_HS_EMPTY 605013          // head shading: empty file (wemb: ends inside a table)
#define ERR_HS_DATA 605014           // head shading: bad or missing data line
#define ERR_HS_WEMB_EMPTY 605015     // head shading of wemb: empty file
#define ERR_HS_MAGIC 605016          // head shading: the first line is not "#!CHSLUT"
#define ERR_INK_LINE_LONG 605018     // either file: a line over 255 characters or with a zero byte
#define ERR_HT_OPEN 601000           // halftone set file cannot be opened
#define ERR_HS_OPEN 601005           // head-shading file cannot be opened
#define ERR_HT_CLOSE 602000
#define ERR_HS_CLOSE 602001

// ---- Head-shading tables of "taffo" ----
// One block of TAFFO_SHADING_BYTES from the host pool "EHM", which the card reads directly:
// byte 0 the number of valid tables n (1-255), bytes 1-3 zero, then group 0 (inks 0-2) and group 1
// (inks 3-5), each 256 tables of 256 little-endian 32-bit entries; byte lane l of entry v is the
// output for input v of the group's ink l, lane 3 is 0.
#define TAFFO_SHADING_BYTES 0x80004
#define TAFFO_SHADING_TABLES 256
#define TAFFO_SHADING_DEFAULT_COUNT 252
#define TAFFO_SHADING_GROUP_BYTES 0x40000

// The default block (identity tables, n 252) from "EHM", then the file when name is not null.
// Null after the error (902025 when the pool fails; the file's error otherwise).
u8 *taffo_load_head_shading(const char *file_name);
void taffo_shading_free(u8 *block);
void taffo_shading_defaults(u8 *block);
// Reads a "#!CHSLUT" file from s into block (name for the errors); 1 or 0.
int taffo_shading_parse(u8 *block, stream *s, const char *name);
// The table of engine line L in a group (0 or 1): table L modulo n.
i32 taffo_shading_index(const u8 *block, i32 line);
const u32 *taffo_shading_table(const u8 *block, int group, i32 line);

// ---- Head-shading tables of "wemb" ----
// Per ink 252 tables of 256 bytes (entry v the output for input v), one EHM block; n 1-252.
#define WEMB_SHADING_TABLES 252
#define WEMB_SHADING_BYTES (INK_COUNT * WEMB_SHADING_TABLES * 256)

struct wemb_shading {
    i32 valid;    // n, the number of tables lines cycle through
    u8 *tables;   // EHM block of WEMB_SHADING_BYTES: ink i, table t at 256 * (252 i + t)
};

int wemb_load_head_shading(const char *file_name, wemb_shading *out);  // as the taffo loader
void wemb_shading_free(wemb_shading *s);
void wemb_shading_defaults(wemb_shading *s);
int wemb_shading_parse(wemb_shading *s, stream *in, const char *name);
const u8 *wemb_shading_table(const wemb_shading *s, int ink, i32 line);

// ---- Halftone set of "taffo" ----
#define TAFFO_MATRICES 64
#define TAFFO_MATRIX_SIDE 64
#define TAFFO_MATRIX_BYTES (TAFFO_MATRIX_SIDE * TAFFO_MATRIX_SIDE)
#define TAFFO_MASKS 64
#define TAFFO_MASK_BYTES 1792   // seven tables of 256 bytes
#define TAFFO_ENTRIES 64
#define TAFFO_FORWARD 0
#define TAFFO_REVERSE 1

struct taffo_raster_entry {
    i32 direction;   // TAFFO_FORWARD ("F") or TAFFO_REVERSE ("R")
    u8 mask;         // ED mask number
};

struct taffo_ink_rasters {
    u8 matrix;       // threshold matrix number
    u8 count;        // raster entries in use, 1-64
    taffo_raster_entry entry[TAFFO_ENTRIES];
};

// Pool memory.  A matrix or mask exists when its bit is set (the default set and each number the
// file gives); the counts are the highest existing number + 1.  Matrix rows the file does not
// give hold 128, the default set's threshold.
struct taffo_halftone_set {
    u16 matrix_count;
    u16 mask_count;
    u64 matrix_exists;
    u64 mask_exists;
    u8 matrix[TAFFO_MATRICES][TAFFO_MATRIX_BYTES];   // row-major, 64 x 64
    u8 mask[TAFFO_MASKS][TAFFO_MASK_BYTES];
    taffo_ink_rasters ink[INK_COUNT];
};

// The default set (matrix 0 of 128s, mask 0 from the weights 31 8 1 6 8 6 1 with remainder index
// 4, every ink on matrix 0 with one entry {forward, mask 0}), then the file when name is not null.
// eddy: reduce mask entries to 6 bits.  Null after the error.
taffo_halftone_set *taffo_init_halftone(const char *file_name, int eddy);
void taffo_halftone_free(taffo_halftone_set *set);
int taffo_halftone_defaults(taffo_halftone_set *set, int eddy);
// Reads a halftone set file from s into set; 1 or 0 (605000 with name and line for most faults).
int taffo_halftone_parse(taffo_halftone_set *set, stream *s, const char *name, int eddy);
// Mask from weights w0..w6 and a remainder index r (0-6): entry e (-128..127) of table k holds
// d_k = 2 e w_k / S, with the rounding loss of the seven added to d_r.  605010 with name when the
// weights add up to 0.
int taffo_make_ed_mask(u8 *mask, const i32 weights[7], i32 remainder, int eddy, const char *name);

// ---- What a line uses (line counter L of the page) ----
i32 taffo_matrix_row(i32 line);   // the threshold row sent: L modulo 64
const taffo_raster_entry *taffo_raster_entry_of(const taffo_halftone_set *set, int ink, i32 line);
// Removes from *ink_mask (bit i: ink i) every ink none of whose entries for lines L .. L+lines-1
// has the given direction; 1 when an ink remains.
int taffo_select_kind(const taffo_halftone_set *set, i32 line, i32 direction, u32 *ink_mask, i32 lines);
