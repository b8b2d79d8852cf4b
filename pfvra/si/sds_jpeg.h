// Card JPEG tables: the card's baseline codec reads the quantisation and Huffman tables of a JPEG
// table set from a 4 KB table page in locked host memory.  Pages are cached by their tables and
// shared by every set with equal tables; a counted tables object describes the codec's set-up for
// one prepared set (mode and kind words, ports, fill mode, sampling registers).
//
// A set the card cannot take (its shape, or tables from a file that the page cannot hold: an
// over-full Huffman code, more tree words than the page has, a quantisation value of 0) gets no
// tables object: its coding runs in software.  Only running out of memory fails (902025).
//
// Not thread-safe: the render thread prepares sets and queues their coding.
#pragma once
#include "pfvra/base/pf_types.h"

struct jpeg_info;
struct command_queue;
struct sds_matrix;

// One cached page.  Tables equal to the built-in entry's are absent (null) and come from it.
struct jpeg_table_entry {
    jpeg_table_entry *prev, *next;
    i32 refs;
    i32 direction;        // 1 compression, 0 decompression
    i32 scale;            // decompression scale 1, 2, 4, 8 (1 for compression)
    i32 chroma;           // components 1 and 2 have tables of their own
    i32 standard_huff;    // decompression: every Huffman table is the standard one
    u16 *quant[2];        // luminance, chrominance (natural order)
    u8 *huff[4];          // DC and AC luminance, DC and AC chrominance (16 counts, symbols)
    u8 *page;             // 4096 bytes, locked
};

enum : u32 { SDS_JT_SRC_PORT = 1, SDS_JT_DST_PORT = 2, SDS_JT_SAMPLING = 4 };

struct jpeg_card_tables {
    i32 refs;
    u32 page;             // card address of the table page
    jpeg_table_entry *entry;
    u32 flags;            // SDS_JT_*: registers the codec's entries must write
    u32 mode, kind;
    i32 fill_mode;        // decompression: 2 fill the output first, 1 fill through the port
    u32 src_port, dst_port;
    u32 byte_offset;
    u32 sampling95, sampling97;
};

// Module start and end: the two built-in entries and their pages; the table hooks of the JPEG
// sets.  sds_jpeg_close frees the built-in entries (every tables object must be gone by then).
int sds_jpeg_init(void);
void sds_jpeg_close(void);

int sds_jpeg_card_capable(const jpeg_info *set);
// The entry for a set's tables: *out is null when the card cannot hold them.  0 after 902025.
int sds_jpeg_cache_find(const jpeg_info *set, jpeg_table_entry **out);
void sds_jpeg_cache_release(jpeg_table_entry *entry);
// Entries in the cache list besides the built-in two (for tests).
int sds_jpeg_cache_count(void);
// Builds the page of an entry into page (4096 bytes); 0 when the tables do not fit the page.
int sds_jpeg_page_build(const jpeg_table_entry *entry, u8 *page);

// The tables object of a set (a new reference), null when the set runs in software.  The first
// call prepares the set: padded dimensions, the card capability, the cached object.
int sds_jpeg_tables(jpeg_info *set, jpeg_card_tables **out);
int sds_jpeg_tables_object(jpeg_info *set, jpeg_card_tables **out);
void sds_jpeg_tables_release(jpeg_card_tables *t);
// The set's colour matrix (a new reference), null without the colour transform.
int sds_jpeg_matrix(jpeg_info *set, sds_matrix **out);
// Whether the set's coding runs on the card (a tables object is cached on it).
int sds_jpeg_hardware(const jpeg_info *set);
int hwops_jpeg_prepare(jpeg_info *set);

// The codec's entries on a queue, committed.  Decode: bytes of entropy-coded data at input (card
// address) to width x height 32-bit pixels at output; fill is the fill constant.  Encode: the
// set's width x height 32-bit pixels at input to the coded data at output + start, at most
// out_size - start bytes; *coded (when coded is not null) receives the coded byte count once the
// card has finished.
// At a scale above 1 the picture is decoded whole into a temporary card block and every output
// pixel (ceil(width / scale) x ceil(height / scale) of them) is picked from it near the centre of
// its block.  Both 1, or 0 when the set has no card tables, card memory or entries ran out.
int sds_jpeg_decode_queue(command_queue *q, jpeg_info *set, u32 input, u32 bytes, u32 output, u32 fill);
int sds_jpeg_encode_queue(command_queue *q, jpeg_info *set, u32 input, u32 output, u32 out_size, u32 start,
                          u32 *coded);
