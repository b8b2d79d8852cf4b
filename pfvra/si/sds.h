// Card colour matrices and convolution kernels: counted records around the fixed-point forms the
// card reads from its memory (or from locked host memory it reaches through the page table).
//
// A matrix or kernel whose values the card cannot represent is not made: the maker answers 1 with
// a null record, and the caller runs the work in software.  0 means memory ran out.
#pragma once
#include "pfvra/base/pf_types.h"

#define SDS_ERR_SOFTWARE 301016        // the card cannot run this colour conversion

// Rounds to the nearest integer, halves away from zero.
i64 sds_round(double v);
// A real as a (24-bit integer part, 24-bit fraction x 2^24) pair.
void sds_fixed_24(double v, u32 *integer, u32 *fraction);

// ---- Colour matrices ----
// 64 bytes, 64-aligned: block i (16 bytes) holds m[0][i] .. m[3][i] and then m[i][4], each a
// 24-bit little-endian value with 12 fraction bits, then a zero byte.  Output j = sum over i of
// input byte i x m[j][i] + 255 x m[j][4].
struct sds_matrix {
    i32 refs;
    u32 tag;          // card memory size tag
    u8 *card;         // the 64 bytes
};
int sds_matrix_create(const float m[4][5], sds_matrix **out);
void sds_matrix_release(sds_matrix *m);
inline u32 sds_matrix_address(const sds_matrix *m) { return (u32)(uintptr_t)m->card; }

// ---- Convolution kernels ----
// Card block: word 0 the fixed-point class a << 24; words 1-11 the transform (t0..t3 as
// sds_fixed_24 pairs in words 4-11); then the taps, each round(v x 2^(26 - 2a)) & 0xfffff, the
// first with (taps - 1) << 24 added, the rest in snake order over width groups of height values.
struct sds_kernel {
    i32 refs;
    u32 tag;
    u32 *card;
    u32 words;        // words of the card block
    i32 parameter;    // round(p x 2^(22 - 2a))
    u32 control;      // 0xebef0080 + transform << 26 + (width - 1) << 12 + (height - 1) << 8
    int klass;
};
// width x height coefficients (width groups of height values), at most 16 x 16, with transform
// (t0, t1, t2, t3) each within [-2^23, 2^23].
int sds_kernel_create(const double *coefficients, int width, int height, double parameter, double t0, double t1,
                      double t2, double t3, sds_kernel **out);
// As sds_kernel_create with the identity transform; a single column of up to 256 taps is folded
// into groups (sds_kernel_fold) with the transform (1, 0, g, 0).
int sds_kernel_fits(const double *coefficients, int width, int height, double parameter, sds_kernel **out);
void sds_kernel_release(sds_kernel *k);
// r groups of g taps for a column of taps (at most 256): the first r from ceil(taps / 16) to 16
// with the least padding r x g - taps.
void sds_kernel_fold(int taps, int *r, int *g);
// The fixed-point class of the coefficients and parameter (0-7), or -1 when none holds them.
int sds_kernel_class(const double *coefficients, int n, double parameter);

// ---- Table-driven block ----
// Queues the table-driven block over count pixels from source to destination through the table
// at table (card addresses): the block entry, the port registers 0x64 (source port, flags bit 1)
// and 0xb4 (destination port, flags bit 2), register 0x67 := count, the block's set-up registers
// and its go entry; commits them.  1, or 0 when no entries could be reserved.
struct command_queue;
struct command_entry;
int sds_table_block(command_queue *q, u32 source, u32 destination, u32 count, u32 source_port,
                    u32 destination_port, u32 flags, u32 table, u32 kind);
// The printer's table transfer: the block with kind 0x856c6490 and the destination port
// 0x24083080 + ((7 - depth) << 16) for a depth code 0-7.
int sds_queue_transfer(command_queue *q, u32 source, u32 destination, u32 count, u32 table, u32 depth);

// ---- Colour conversion on the card ----
// A converter compiled at 8 bits becomes a chain of card stages (colour matrices, 1-D tables of
// up to three channels, 3-D tables of up to three inputs and four outputs with 16 nodes per side)
// on 4-byte pixels, cached on the converter (csc_converter::card_tables) until it is freed.
struct csc_converter;
struct csc_compiled_step;
enum { SDS_STAGE_MATRIX = 0, SDS_STAGE_LUT1 = 1, SDS_STAGE_LUT3 = 2 };
// Stage flags: the output first receives a copy of the input; the source goes through the source
// port (register 0x64); the result goes through the destination port (register 0xb4).
enum : u32 { SDS_COPY_FIRST = 1u, SDS_SOURCE_PORT = 2u, SDS_DEST_PORT = 4u };
struct sds_stage {
    int kind;
    u32 source_port, dest_port;
    u32 byte_offset;   // single-output 3-D tables: the output's channel
    u32 flags;
    void *object;      // sds_matrix, or the table record
    void (*release)(void *object);
    int (*emit)(const sds_stage *s, command_queue *q, u32 input, u32 output, u32 count);
};
struct sds_card_tables {
    i32 refs;
    i32 count;
    sds_stage *stages;
    // Largest difference from the host's conversion (sds_csc_faithful), or the first difference
    // found above SDS_CSC_FAITHFUL; -1 unknown.
    i32 spread;
    // The 8-bit chain the stages were built from (owned), kept while the spread is unknown so
    // that sds_csc_faithful measures it without compiling it again; freed once measured.
    csc_compiled_step *chain;
};
// Builds the card tables of a converter for pixels of `channels` (4) bytes once; *hardware = 1
// when the converter has them (an empty chain for an identity), 0 when the card cannot run it or
// no board is open.
// 0 only on failure (compilation, memory).
int sds_csc_setup(csc_converter *c, int channels, int *hardware);
// Whether the card tables of a converter (set up by sds_csc_setup) give its colours as the host
// does: within SDS_CSC_FAITHFUL codes of csc_convert on every probe colour (an even grid over the
// input codes and the dark corner).  A 16-node grid of 8-bit values cannot follow a gamma curve
// at black or the edges of a gamut, as "Lab" to "RGB" needs; callers that have a host path take
// it there.  1 or 0 in *faithful; the answer is kept with the tables.  0 only on failure.
enum { SDS_CSC_FAITHFUL = 1 };
int sds_csc_faithful(csc_converter *c, int *faithful);
// Queues the conversion of count pixels from source to destination (card addresses; the flags
// say whether each lies in card memory) through the converter's card tables.  1 or 0.
int sds_csc_emit(csc_converter *c, command_queue *q, u32 source, int source_in_card, u32 destination,
                 int destination_in_card, u32 count);
int sds_csc_run(sds_card_tables *t, command_queue *q, u32 source, int source_in_card, u32 destination,
                int destination_in_card, u32 count);
// The stage chain of a compiled chain: 1 with *out (null when a stage has a shape the card cannot
// take), 0 when memory ran out.
int sds_csc_chain_build(csc_compiled_step *chain, int channels, sds_card_tables **out);
void sds_tables_release(sds_card_tables *t);
// Port registers of a stage: 0x64 (source port, flags bit 1), 0xb4 (destination port, flags bit
// 2), 0x67 (count of 65536 or more).  Fills entries from e on; answers how many.
u32 sds_port_registers(command_entry *e, const sds_stage *s, u32 count);

// Module start-up and shut-down (card layer start and exit).
int sds_init(void);
void sds_close(void);
