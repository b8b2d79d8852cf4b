// Inside the PhotoCD reader and device: the resolution levels, the pack layout, the residual
// code tables with their encoding lookups and decoders, the bit writer, the sync search, and the
// sector headers.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/pcd/pcd.h"

#define PCD_SECTOR 2048
#define PCD_LEVELS 6
#define PCD_LEVEL_BASE 2
#define PCD_LEVEL_4BASE 3
#define PCD_LEVEL_16BASE 4
#define PCD_LEVEL_64BASE 5

// First sectors of the plain levels and of the 4Base tables and data.
#define PCD_SECTOR_BASE16 4
#define PCD_SECTOR_BASE4 23
#define PCD_SECTOR_BASE 96
#define PCD_SECTOR_4BASE_ROWS 387
#define PCD_SECTOR_4BASE_TABLE 388
#define PCD_SECTOR_4BASE_DATA 389

// Header planes of residual rows.
#define PCD_PLANE_LUMA 0
#define PCD_PLANE_C1 4
#define PCD_PLANE_C2 6

struct pcd_level {
    i32 width, height;
    f64 pixels_per_mm;
    const char *name;
};
extern const pcd_level pcd_levels[PCD_LEVELS];
extern const i32 pcd_plain_sector[3];   // first sector of levels 0..2

// A code table: codes of 1 to 16 bits, left-aligned in 16 bits, with their residual values.
struct pcd_code {
    u8 length;    // bits
    u16 code;     // left-aligned
    i8 value;
};
struct pcd_code_table {
    i32 count;
    pcd_code codes[256];
};

// The writer's four tables: classes 0, 1, 2 (46 codes) and 3 (74 codes).
const pcd_code_table *pcd_writer_table(int which);
// The stored form: N - 1, then per code its length - 1, the code (2 bytes) and the value.
u32 pcd_table_store(const pcd_code_table *t, u8 *out);   // 1 + 4N bytes

// Encoding: the code of every residual -128..127 (index residual + 128) and the value it decodes to.
struct pcd_lookup {
    u16 code[256];
    u8 length[256];
    i8 value[256];
};
void pcd_build_lookup(const pcd_code_table *t, pcd_lookup *out);

// Decoding: the code tree flattened into 16-bit words.  An inner node is a word d followed by the
// subtree of bit 0, the subtree of bit 1 beginning d words after the inner node's word; a leaf is
// -1 and its value; a branch no code uses is the leaf -1, 0x7FFF (decoded as the byte -1).
// Built from the stored form (n codes in `length` bytes); null when the table is damaged (codes
// longer than 16 bits, codes that are prefixes of others, bytes missing: *damaged set) or out of
// memory.
i16 *pcd_build_decoder(i32 n, const u8 *table, u32 length, int *damaged);
// Decodes count values from bit `bit` (0..7, most significant first) of p, never reading at or
// beyond end; *position = bytes advanced × 8 + bit reached.  0 when the data ran out.
int pcd_huffman_decode(const u8 *p, const u8 *end, i32 bit, i32 count, u8 *out, const i16 *decoder,
                       u32 *position);

// The sync search: from byte `from` of buf[0..n), the first sync (at least 23 one bits and a zero)
// whose 16-bit header matches `header` (its last bit ignored); the bit position of the row's first
// code, or -1.
i64 pcd_find_sync(const u8 *buf, u32 n, u32 from, u32 header);

// A growing bit buffer, most significant bit first (pool memory).
struct pcd_bits {
    u8 *data;
    u32 length;        // whole bytes
    u32 capacity;
    u32 acc;           // pending bits, right-aligned
    i32 pending;       // 0..7
    i32 failed;
};
int pcd_bits_put(pcd_bits *b, u32 value, i32 bits);
// A residual row: 16 one bits, the byte FE, the header, then each residual's code.
int pcd_encode_row(pcd_bits *b, u32 header, const i16 *residuals, i32 count, const pcd_lookup *lookup);
void pcd_bits_free(pcd_bits *b);
// Bit position (bytes × 8 + pending bits).
inline u64 pcd_bits_position(const pcd_bits *b) { return (u64)b->length * 8 + (u64)b->pending; }
// Pads the pending bits with zeros to a whole byte.
int pcd_bits_flush(pcd_bits *b);

// Sector headers of attribute and row-table sectors: 32 bytes 0xFF, the check and sum bytes, type,
// number and count, each stored as a byte repeated in four, then the payload words.
void pcd_sector_header(u8 *sector, i32 type, i32 number, const u8 *payload, i32 count);
// Enlargement and decimation shared by the reader and the device.
void pcd_enlarge(i32 y, i32 factor, i32 width, i32 height, const u8 *a, const u8 *b, u8 *out);
