// Inside the compound-file layer: the shared file record and the sector helpers.
#pragma once
#include "pfvra/cfb/cfb.h"

#define CFB_FREE 0xFFFFFFFFu
#define CFB_END 0xFFFFFFFEu
#define CFB_FAT_SECTOR 0xFFFFFFFDu
#define CFB_DIFAT_SECTOR 0xFFFFFFFCu
#define CFB_NONE 0xFFFFFFFFu        // no sibling or child
#define CFB_SECTOR 512u
#define CFB_MINI 64u
#define CFB_CUTOFF 4096u
#define CFB_ENTRY 128u
#define CFB_MAX_SECTORS 0x3FFFFFu  // sectors a file may have (offsets stay within 31 bits)

// Directory entry fields (offsets in the 128-byte entry, file order)
enum {
    DE_NAME = 0, DE_NAME_LEN = 64, DE_TYPE = 66, DE_COLOUR = 67, DE_LEFT = 68, DE_RIGHT = 72,
    DE_CHILD = 76, DE_CLSID = 80, DE_CTIME = 100, DE_MTIME = 108, DE_START = 116, DE_SIZE = 120,
};
enum { DE_STORAGE = 1, DE_STREAM = 2, DE_ROOT = 5 };

struct cfb_chain_cache {
    u32 offset, sector;   // a sector of the chain and its byte offset; offset CFB_FREE: none
};

struct cfb_file {
    stream *s;
    i32 owns;                // the file closes s at the end
    i32 writable;
    i32 handles;
    u16 error;               // 0 none, 1 read-only, 2 buffered, 3 small reopened, 4 move failed, 5 corrupt
    u8 class_id[16];
    u32 first_dir, first_minifat, num_minifat_sectors;
    u32 *fat;                // every entry (num_fat * 128)
    u32 num_fat;
    u32 *fat_sectors;        // where each FAT sector lives (the header list and its extension)
    u32 *difat_sectors;      // where each extension sector lives
    u32 num_difat;
    u32 *minifat;            // every entry (multiple of 128 when writing)
    u32 minifat_count;
    u8 *dir;                 // entries, 128 bytes each, file order
    i32 entries, capacity;
    u32 sectors;             // reading: sectors in the file; writing: sectors used
    u32 mini_used;           // writing: mini sectors used
    u32 file_end;            // writing: bytes the stream holds so far
    u32 at;                  // the stream's position after the last transfer (CFB_FREE: unknown)
    cfb_chain_cache root_cache;  // the mini stream's chain
};

u8 *cfb_entry(cfb_file *f, i32 i);
// Bytes of a chain: regular sectors (mini 0) or mini sectors (mini 1) of the chain starting at
// *start.  Writing extends the chain (a chain start CFB_END gets its first sector).  1/0 (error
// state 5 on corruption, 902025 or the stream's error otherwise).
int cfb_chain_io(cfb_file *f, u32 *start, int mini, u32 offset, u8 *buf, u32 length, int write,
                 cfb_chain_cache *cache);
void cfb_set_error(cfb_file *f, u16 state);
