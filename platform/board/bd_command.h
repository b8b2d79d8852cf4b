// The card's pixel-engine entries: opcodes, mode bits, routing selectors, coverage codes, the card
// registers the commands read, and the layouts of port words, card matrices and card kernels.
// docs/simulated-card.md (sections 9 and 15) says what each one computes.  The header depends on
// nothing else, so the library's card layer writes its entries with the same names the simulated
// card reads them by.
//
// An entry is eight 32-bit words: 0 command (opcode in bits 31-24, mode bits 23-20, hold bit 19,
// long-count bit 17, count in bits 15-0), 1 routing, 2 source operand, 3 second source operand,
// 4 coverage operand, 5 destination, 6 and 7 the host's (completion routine and its argument).
#pragma once
#include <cstdint>

// Word 0.
constexpr uint32_t BD_CMD_HOLD = 0x80000u;    // hold the queue after this entry
constexpr uint32_t BD_CMD_LONG = 0x20000u;    // the count is in register BD_REG_COUNT
constexpr uint32_t BD_CMD_COUNT = 0xffffu;
constexpr uint32_t BD_CMD_MAX_COUNT = 1u << 24;

// Opcodes (word 0 >> 24).  Composites combine A, the destination row, with B, the source.
enum : uint32_t {
    BD_OP_MATRIX = 0x30, BD_OP_FILTER = 0x40, BD_OP_TRANSFER = 0x90, BD_OP_NULL = 0xa0,
    BD_OP_REG_WRITE = 0xa8, BD_OP_REG_READ = 0xa9, BD_OP_WRAP = 0xb0,
    BD_OP_A_OVER_B = 0xc0, BD_OP_B_OVER_A = 0xc1, BD_OP_A_IN_B = 0xc2, BD_OP_B_IN_A = 0xc3,
    BD_OP_A_OUT_B = 0xc4, BD_OP_B_OUT_A = 0xc5, BD_OP_A_ATOP_B = 0xc6, BD_OP_B_ATOP_A = 0xc7,
    BD_OP_XOR = 0xc8, BD_OP_CLEAR = 0xcc, BD_OP_COPY_COLOUR = 0xcd, BD_OP_COPY_ALPHA = 0xce,
    BD_OP_COPY = 0xcf, BD_OP_PLUS = 0xd0,
};
// Opcode bit 24 + c (c = 0..2): plus counts channel c from its zero point, a filter adds its bias.
constexpr uint32_t bd_channel_bit(int c) { return 1u << (24 + c); }

// Mode bits: their sense depends on the opcode family.
constexpr uint32_t BD_MODE_ROP = 0x100000u;        // 0xc0-0xcf: low nibble = raster operation
constexpr uint32_t BD_MODE_SATURATE = 0x100000u;   // 0xd0, 0x30, 0x40: saturate, not wrap
constexpr uint32_t BD_MODE_PREMUL_A = 0x200000u;   // composites: premultiply A first
constexpr uint32_t BD_MODE_PREMUL_B = 0x400000u;   // composites: premultiply B first
constexpr uint32_t BD_MODE_UNPREMUL = 0x800000u;   // composites: un-premultiply the result
constexpr uint32_t BD_MODE_MAGNITUDE = 0x400000u;  // filters: magnitude of the sum
constexpr uint32_t BD_MODE_ROUND = 0x800000u;      // filters: add one half before truncating
constexpr uint32_t BD_MODE_MASK = 0xf00000u;
constexpr uint32_t BD_FILTER_CONVOLVE = 0x40900000u;
constexpr uint32_t BD_FILTER_MAGNITUDE = 0x40d00000u;
constexpr uint32_t BD_MATRIX_CLAMP = 0x30100000u;
constexpr uint32_t BD_MATRIX_WRAP = 0x30000000u;

// Routing word of composites: A selector (bits 31-24), B selector (23-16), coverage code (15-8),
// bit 7 set, bit 4 output port, bits 2-0 the bit offset of a 1-bit mask.
enum : uint32_t { BD_A_ROW = 0x8d, BD_A_PORT = 0x9d, BD_A_PORT_ALT = 0x9b, BD_A_NONE = 0x8b };
enum : uint32_t {
    BD_B_NONE = 0x00, BD_B_CONST = 0x8b, BD_B_RAMP = 0xeb, BD_B_ROW = 0x8d, BD_B_TILE = 0x8e,
    BD_B_PORT = 0x10,   // or-ed into the others: read through the source port word
};
enum : uint32_t {
    BD_COV_FULL = 0x00, BD_COV_CONST = 0xab, BD_COV_BYTES = 0xa9, BD_COV_BYTE_ROW = 0xad,
    BD_COV_BITS = 0xa8, BD_COV_BIT_ROW = 0xac,
};
constexpr uint32_t BD_ROUTE_SET = 0x80u;
constexpr uint32_t BD_ROUTE_OUT_PORT = 0x10u;
constexpr uint32_t BD_ROUTE_BIT_OFFSET = 0x07u;
constexpr uint32_t bd_routing(uint32_t a, uint32_t b, uint32_t coverage, uint32_t low = BD_ROUTE_SET)
{
    return a << 24 | b << 16 | coverage << 8 | low;
}
// Tile rows (B selector 0x8e): word 3 from the first pixel's offset g and the row's byte length.
constexpr uint32_t bd_tile_word(uint32_t g, uint32_t bytes) { return g << 18 | (bytes - 1); }

// Routing words of transfers (opcode 0x90).
constexpr uint32_t BD_XFER_BYTES = 0xcd0000c0u;
constexpr uint32_t BD_XFER_WORDS = 0x8d000080u;
constexpr uint32_t BD_XFER_REPEAT = 0x87000080u;
constexpr uint32_t BD_XFER_CONSTANT = 0x8b000080u;
constexpr uint32_t BD_XFER_PIXELS = 0x8d8b8b80u;   // word transfer through port words 3 and 4
constexpr uint32_t BD_XFER_IMMEDIATE = 0u;         // word 2's low bytes (the filter descriptor)

// Card registers (register-write entry: 0xa8010000, 0x80, 0x8f000000 | reg << 16, value).
enum : uint32_t {
    BD_REG_A_PORT = 0x64, BD_REG_A_FILL = 0x65, BD_REG_COUNT = 0x67, BD_REG_B_PORT = 0x74,
    BD_REG_B_FILL = 0x75, BD_REG_ZERO = 0xa7, BD_REG_OUT_PORT = 0xb4, BD_REG_OUT_FILL = 0xb5,
};
constexpr uint32_t bd_reg_word(uint32_t reg) { return 0x8f000000u | reg << 16; }

// Port words: swizzle (bits 31-24: output byte j takes input byte (s >> 2j) & 3), fill (bits
// 23-20: byte j from the fill register), keep (bits 19-16: byte j stays as the destination has
// it) and the mode (bits 15-0).  A source mode of BD_PORT_SRC + 8k reads k-byte input pixels.
constexpr uint32_t BD_SWIZZLE_SAME = 0xe4u;
constexpr uint32_t BD_PORT_SRC = 0x3085u;
constexpr uint32_t BD_PORT_DST = 0x3080u;
constexpr uint32_t BD_PORT_IMM = 0x30c1u;
constexpr uint32_t BD_PORT_IMM_DST = 0x30c0u;
constexpr uint32_t bd_port(uint32_t swizzle, uint32_t fill, uint32_t keep, uint32_t mode)
{
    return swizzle << 24 | fill << 20 | keep << 16 | mode;
}

// Card colour matrix: 20 words, row j (output byte j; row 3 is alpha) at words 5j .. 5j + 4: the
// factors of input bytes 0-3 and an offset in whole channels, each signed 24-bit with 12
// fraction bits.
constexpr int BD_MATRIX_BYTES = 64;   // four 16-byte blocks of packed 24-bit values
constexpr int BD_MATRIX_FRACTION = 12;
constexpr int32_t BD_MATRIX_LIMIT = 1 << 23;   // |value| * 4096 must stay below this

// Card kernel block, as the library's kernel maker writes it: word 0 the fixed-point class a in
// bits 24-26 and the start column in bits 0-23 (signed; the descriptor entry writes it); with
// routing bit 26 the transform in words 1-11 (t0..t3 as 24-bit integer and fraction pairs in words
// 4-11); then groups x taps-per-group taps, each 20-bit signed with 26 - 2a fraction bits, group by
// group in snake order, the first tap's word carrying the tap count - 1 in bits 24-31.
constexpr int BD_KERNEL_TRANSFORM_WORDS = 11;
constexpr int bd_kernel_fraction(int klass) { return 26 - 2 * klass; }
constexpr int BD_KERNEL_MAX_SIDE = 16;
constexpr int BD_KERNEL_MAX_WIDTH = 4096;   // columns a transform may spread the taps over
constexpr uint32_t BD_KERNEL_RECT = 0x04000000u;
constexpr uint32_t bd_kernel_word(uint32_t rows, uint32_t columns, int rectangle, int masked)
{
    return 0xebef0080u | (rectangle ? BD_KERNEL_RECT : 0u) | (rows - 1) << 12 | (columns - 1) << 8 |
           (masked ? BD_ROUTE_OUT_PORT : 0u);
}
// The filter descriptor that precedes a filter command: stores the start column into the kernel.
constexpr uint32_t BD_DESCRIPTOR = 0x90000003u;

// ---- The baseline JPEG codec (opcode 0x20; docs/simulated-card.md section 18) ----
// Word 0: opcode in bits 31-28, the mode bits below (bits 27-24 among them), count in bits 15-0 (input bytes for a decode, samples for
// an encode; register 0x67 with BD_CMD_LONG).  Word 1 the kind, 2 input, 3 table page, 5 output.
constexpr uint32_t BD_OP_CODEC = 0x20;
constexpr uint32_t BD_CODEC_DECODE = 0x8000000u;    // decode (else encode)
constexpr uint32_t BD_CODEC_MULTI = 0x4000000u;     // three or four components (else one)
constexpr uint32_t BD_CODEC_FOUR = 0x2000000u;      // four components
constexpr uint32_t BD_CODEC_H2 = 0x1000000u;        // components 0 and 3 sampled 2 x 1
constexpr uint32_t BD_CODEC_BASE = 0x800000u;       // set in every codec mode word
constexpr uint32_t BD_CODEC_PAGE_HUFF = 0x400000u;  // decode: Huffman lookups from the page
constexpr uint32_t BD_CODEC_OUT_START = 0x200000u;  // encode: register 0xbc holds the start byte
constexpr uint32_t BD_CODEC_ENCODE = 0x110000u;     // the encode entry's fixed bits
constexpr uint32_t BD_CODEC_SAMPLING = 0x40000u;    // registers 0x95 and 0x97 choose the tables
constexpr uint32_t BD_CODEC_OLD = 0x10000u;         // decode on the older chip (after a codec start)
// Kind word (word 1).
constexpr uint32_t BD_KIND_DEC_WORDS = 0x80u;       // decode: 32-bit pixels (else one byte each)
constexpr uint32_t BD_KIND_DEC_PORT = 0x10u;        // decode: pixels pass register 0xb4's port
constexpr uint32_t BD_KIND_ENC_WORDS = 0x80000000u; // encode: 32-bit pixels (else one byte each)
constexpr uint32_t BD_KIND_ENC_PORT = 0x10000000u;  // encode: pixels pass register 0x64's port
// Codec registers.
enum : uint32_t {
    BD_REG_RESTART = 0x94, BD_REG_SAMPLING = 0x95, BD_REG_CHROMA = 0x97, BD_REG_ENC_SIZE = 0x69,
    BD_REG_CODED = 0xb7, BD_REG_DEC_SIZE = 0xb9, BD_REG_OUT_START = 0xbc, BD_REG_OUT_SIZE = 0xbd,
};
// Table page: 4096 bytes.  Encode: 128 entries of 32 bytes (codes and lengths of symbols 2i and
// 2i + 1, then the quantisation factor of zigzag position i, luminance 0-63, chrominance 64-127).
// Decode: two halves of 2048 bytes (luminance, chrominance) of 64 entries: tree-area words,
// first-level lookup words, the dequantisation factor of zigzag position i.
constexpr int BD_JPEG_PAGE = 4096;
constexpr int BD_JPEG_TREE_WORDS = 1024;
constexpr uint32_t BD_JPEG_NO_CODE = 0x10f;
constexpr int BD_JPEG_FRACTION = 12;                // factors are fixed point with 12 fraction bits
// Colour tables (opcode 0x10 with the signed-output bits 24-27) and the table-driven block whose
// go entry (0xb4) runs it.  Kind words (word 1): four-byte or one-byte results, plus the source
// port (0x10000000) and the output port (0x10).
constexpr uint32_t BD_OP_TABLE = 0x10, BD_OP_GO = 0xb4;
constexpr uint32_t BD_TABLE_WIDE = 0x800000u;       // word 0: four-byte results
constexpr uint32_t BD_TABLE_BLOCK = 0x10000u;       // word 0: load the table-driven block
constexpr uint32_t BD_TABLE_KIND_WIDE = 0x856c6480u;
constexpr uint32_t BD_TABLE_KIND_BYTE = 0x856c6420u;
constexpr uint32_t BD_KIND_SOURCE_PORT = 0x10000000u;
constexpr uint32_t BD_TABLE_CURVE_BYTES = 2048;     // 256 entries: nodes (or values), fractions
constexpr uint32_t BD_GO_BLOCK = 0x80u;             // word 1 of the block's go entry
// The block's set-up registers and the values the table engine runs with.
constexpr uint32_t BD_REG_BLOCK_0 = 0x90, BD_BLOCK_0 = 0x9000c002u;
constexpr uint32_t BD_REG_BLOCK_1 = 0xb0, BD_BLOCK_1 = 0x1002u;
constexpr uint32_t BD_REG_BLOCK_2 = 0x60, BD_BLOCK_2 = 0x500b002u;

// Grid of a 3-D table: 16 nodes per side; bytes by result width and chip (revision code 0x200 or
// above: each node stored four times).
constexpr uint32_t bd_grid_bytes(int wide, int newer) { return (wide ? 16384u : 4096u) << (newer ? 2 : 0); }
// The entry (a 32-bit word for four-byte results, else a byte) of node (i0, i1, i2); on the newer
// chip copy k (0, 2, 4, 6) of the cell whose own node that is.
constexpr uint32_t bd_grid_entry(int wide, int newer, uint32_t i0, uint32_t i1, uint32_t i2, uint32_t k)
{
    i0 &= 15, i1 &= 15, i2 &= 15;
    if (!newer)
        return wide ? (i0 & 1) + 2 * ((i1 & 1) + 2 * ((i0 & 0xe) + (i2 & 1) + 8 * ((i1 & 6) + 4 * ((i2 & 6) + 2 * (i2 & 8) + (i1 & 8)))))
                    : 4 * ((i0 & 1) + (i0 & 8) + 2 * ((i1 & 1) + 2 * ((i2 & 1) + 2 * ((i1 & 0xe) + 8 * (i2 & 0xe))))) + ((i0 >> 1) & 3);
    uint32_t x = i2, y = i1, z = i0;
    return wide ? k + ((y >> 2) & 1) + 8 * ((z & 3) + 4 * ((y & 3) + 4 * ((x & 7) + 2 * ((z & 0xc) + 2 * ((y & 8) + 2 * (x & 8))))))
                : (z & 1) + (y & 4) + 2 * ((y & 1) + 2 * (k + 4 * ((z & 6) + 4 * ((y & 2) + 4 * ((x & 0xf) + 2 * ((z & 8) + 2 * (y & 8)))))));
}

// ---- Copier programs: streaming stored pages to the copier (docs/simulated-card.md section 20) ----
// Transfers (opcode 0x90) that clear a strip buffer or a line's margin: count bytes of zero at
// word 5 (word 2 is 0; ports 0xe40030c3 / 0xe40030c0).
constexpr uint32_t BD_XFER_CLEAR = 0xc30000c0u;
constexpr uint32_t BD_XFER_MARGIN = 0xcb0000c0u;
// Send entries: word 4 bytes from word 2 to the copier's image input.  0x98f20000 sends image
// strips, 0x9cf20000 blank margin pieces; both carry the routing word below.
constexpr uint32_t BD_OP_SEND = 0x98, BD_OP_SEND_BLANK = 0x9c;
constexpr uint32_t BD_SEND_WORD = 0x98f20000u, BD_SEND_BLANK_WORD = 0x9cf20000u;
constexpr uint32_t BD_SEND_ROUTING = 0xc50024c8u;
// Sync entry (0xb4 with bit 22): the copier takes what was sent before the next piece goes.
constexpr uint32_t BD_SYNC_WORD = 0xb4400000u;
// Branch (0xb2, word 1 0x270080): continues at word 2 when word 3 is non-zero.  Wait (0xb2, word 1
// q x 0x50000 + 0x460080): holds a render-while-printing program until its end position (words 3
// and 4); the passes it waits for are not simulated, so it continues.
constexpr uint32_t BD_OP_BRANCH = 0xb2;
constexpr uint32_t BD_BRANCH_WORD = 0xb2000000u, BD_BRANCH_ROUTING = 0x270080u, BD_WAIT_ROUTING = 0x460080u;
// Decode kind bit: one component written as packed bytes, width bytes per line (a strip buffer).
constexpr uint32_t BD_KIND_DEC_PACKED = 0x200u;
