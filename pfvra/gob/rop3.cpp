// Ternary raster operations run as postfix programs over handles.  Each program uses D exactly
// once; S and P may be used several times (one extra reference per extra use) or not at all
// (the caller's reference is dropped), so the caller's three references are always used up and
// every intermediate result is owned by the composite that takes it.
#include "pfvra/gob/rop3.h"

#include "pfvra/gob/gob.h"

struct rop3_entry {
    const char *name;
    const char *program;
};

static const rop3_entry rop3_table[256] = {
#include "pfvra/gob/rop3_table.inc"
};

i32 rop3_index(u32 word) { return (i32)((word >> 16) & 0xFF); }

const char *rop3_name(i32 index) { return index >= 0 && index < 256 ? rop3_table[index].name : ""; }

const char *rop3_program(i32 index)
{
    return index >= 0 && index < 256 ? rop3_table[index].program : "";
}

i32 rop3_letter_code(char letter)
{
    switch (letter) {
    case 'O': return GOB_OVER;
    case 'N': return GOB_R2_NOTMERGEPEN;
    case 'a': return GOB_R2_MASKPENNOT;
    case 'n': return GOB_R2_NOT;
    case 'x': return GOB_R2_XORPEN;
    case 'M': return GOB_R2_NOTMASKPEN;
    case 'm': return GOB_R2_MASKPEN;
    case 'X': return GOB_R2_NOTXORPEN;
    case 'e': return GOB_R2_MERGEPENNOT;
    case 'o': return GOB_R2_MERGEPEN;
    }
    return -1;
}

static gob *&operand(char c, gob *&s, gob *&p, gob *&d) { return c == 'S' ? s : c == 'P' ? p : d; }

// Gives each operand one reference per use: extra ones are added, unused ones dropped.
static void share_operands(const char *program, gob *s, gob *p, gob *d)
{
    const char letters[3] = {'S', 'P', 'D'};
    gob *handles[3] = {s, p, d};
    for (int i = 0; i < 3; i++) {
        int uses = 0;
        for (const char *c = program; *c; c++) uses += *c == letters[i];
        if (uses == 0) gob_handle_release(handles[i]);
        for (int k = 1; k < uses; k++) gob_handle_retain(handles[i]);
    }
}

gob *rop3_apply(u32 word, gob *s, gob *p, gob *d, const rop3_ops *ops)
{
    i32 index = rop3_index(word);
    const char *program = rop3_table[index].program;
    if (!*program) {
        gob_handle_release(s), gob_handle_release(p), gob_handle_release(d);
        return ops->constant(index == 255, ops->data);
    }
    share_operands(program, s, p, d);
    gob *stack[8];  // the deepest program keeps five operands waiting
    int sp = 0;
    for (const char *c = program; *c; c++) {
        i32 code = rop3_letter_code(*c);
        if (code < 0) {
            stack[sp++] = operand(*c, s, p, d);
            continue;
        }
        gob *b = stack[--sp], *a = stack[--sp];
        stack[sp++] = ops->composite(a, code, b, ops->data);
    }
    return stack[0];
}

struct space_ops {
    i32 space;
    gob *(*page_fill)(int white);
};

gob *rop3_apply_in_space(u32 word, gob *s, gob *p, gob *d, i32 space, gob *(*page_fill)(int white))
{
    space_ops data{space, page_fill};
    rop3_ops ops;
    ops.data = &data;
    ops.composite = [](gob *a, i32 code, gob *b, void *x) {
        return gob_handle_composite(a, code, b, ((space_ops *)x)->space);
    };
    ops.constant = [](int white, void *x) { return ((space_ops *)x)->page_fill(white); };
    return rop3_apply(word, s, p, d, &ops);
}
