// Ternary raster operations: the 256 boolean functions of a source S, a pattern P and a
// destination D, each built as a small tree of two-operand composites (the binary raster
// operators, and "over" D where the function does not involve D).  The operation index is bits
// 16 to 23 of a raster-operation word and is the function's truth table: with P = 0xF0,
// S = 0xCC, D = 0xAA the result of the input bits (p, s, d) is bit 4p + 2s + d of the index.
//
// Ownership: rop3_apply consumes the caller's three handle references in every case.
#pragma once
#include "pfvra/base/pf_types.h"

struct gob;

// How the trees are made: composite consumes both operands (either may be null: then it releases
// the other and yields null); constant makes the whole-plane black (0) or white (1) fill.
struct rop3_ops {
    gob *(*composite)(gob *a, i32 code, gob *b, void *data);
    gob *(*constant)(int white, void *data);
    void *data;
};

i32 rop3_index(u32 word);                // bits 16 to 23
const char *rop3_name(i32 index);        // the reverse-Polish name ("DPSoon"), "" outside 0..255
// The tree as a postfix program: S, P, D push an operand, every other letter is one composite
// (rop3_letter_code); empty for the two constant operations.
const char *rop3_program(i32 index);
i32 rop3_letter_code(char letter);       // -1 for an operand or an unknown letter
gob *rop3_apply(u32 word, gob *s, gob *p, gob *d, const rop3_ops *ops);
// The same with the library's handle composites in the given colour space and the caller's
// page fill for the two constant operations.
gob *rop3_apply_in_space(u32 word, gob *s, gob *p, gob *d, i32 space, gob *(*page_fill)(int white));
