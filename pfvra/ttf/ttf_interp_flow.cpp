// Instructions of control flow: conditions, jumps, function and instruction definitions, calls.
//
// Definitions are pool copies of the code from the FDEF or IDEF through its ENDF; a call runs the
// copy from offset 1, so a function never reads the program that defined it.  A LOOPCALL that
// has passes left returns to itself: its ENDF puts the function number and the remaining count
// back on the stack and the LOOPCALL runs again, which counts every pass against the loop cap.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ttf/ttf_hint_int.h"

// The opcodes this engine runs itself; an instruction definition cannot replace them.
static int opcode_supported(u8 op)
{
    return !(op == 0x28 || op == 0x7B || op == 0x83 || op == 0x84 || (op >= 0x8F && op <= 0xAF));
}

// Skips from the instruction after `x->ip` over a conditional block: stops behind the matching
// EIF, or behind the matching ELSE when `stop_at_else` (else an ELSE at this level fails).
// Nested IF/EIF pairs count; push data is stepped over; inside a function the ENDF ends the search.
static void skip_block(ttf_exec *x, int stop_at_else)
{
    u32 at = x->ip + 1;
    i32 nest = 0;
    i64 steps = 0;
    while (at < x->length) {
        u8 op = x->code[at];
        steps++;
        if (op == 0x58) {
            nest++;
        } else if (op == 0x59) {
            if (nest == 0) {
                x->next_ip = at + 1;
                ttf_spend(x, steps / 4);
                return;
            }
            nest--;
        } else if (op == 0x1B && nest == 0) {
            if (!stop_at_else)
                return (void)fail(x, TTF_NO_EIF);
            x->next_ip = at + 1;
            ttf_spend(x, steps / 4);
            return;
        } else if (op == 0x2D && x->depth > 0) {
            break;
        }
        if (!ttf_skip_push(x, &at))
            return;
    }
    fail(x, TTF_NO_EIF);
}

// IF 58: condition -> (false: continue behind the matching ELSE or EIF)
void ins_if(ttf_exec *x, i32 *a)
{
    if (!a[0])
        skip_block(x, 1);
}

// ELSE 1B: -> (reached from a true IF branch: continue behind the matching EIF)
void ins_else(ttf_exec *x, i32 *a) { skip_block(x, 0); }

// EIF 59: ->
void ins_eif(ttf_exec *x, i32 *a) {}

// Continues at `ip + offset`.  Inside a function the target must lie in its body (up to its
// ENDF); at the top level anywhere in the code or at its very end.
static void jump(ttf_exec *x, i32 offset)
{
    i64 target = (i64)x->ip + offset;
    i64 lo = x->depth > 0 ? 1 : 0;
    i64 hi = x->depth > 0 ? (i64)x->length - 1 : (i64)x->length;
    if (target < lo || target > hi)
        return (void)fail(x, TTF_BAD_JUMP);
    if (offset <= 0 && --x->backward_jumps < 0)
        return (void)fail(x, TTF_TOO_MANY_JUMPS);
    x->next_ip = (u32)target;
}

// JMPR 1C: offset ->
void ins_jmpr(ttf_exec *x, i32 *a) { jump(x, a[0]); }

// JROT 78: offset condition -> (jumps when the condition is true)
void ins_jrot(ttf_exec *x, i32 *a)
{
    if (a[1])
        jump(x, a[0]);
}

// JROF 79: offset condition -> (jumps when the condition is false)
void ins_jrof(ttf_exec *x, i32 *a)
{
    if (!a[1])
        jump(x, a[0]);
}

// Enters a definition's code as a call returning to `ret_ip`.
static void enter(ttf_exec *x, const u8 *code, u32 length, u32 ret_ip, i32 kind, i32 function, i32 count)
{
    if (x->depth >= x->max_depth)
        return (void)fail(x, TTF_TOO_DEEP);
    x->frames[x->depth++] = {x->code, x->length, ret_ip, kind, function, count};
    x->code = code;
    x->length = length;
    x->next_ip = 1;
}

static const ttf_def *function_def(ttf_exec *x, i32 n)
{
    if (n < 0 || n >= x->font->max_function_defs || !x->st->functions[n].cur)
        return fail(x, TTF_BAD_FUNCTION), nullptr;
    return &x->st->functions[n];
}

// CALL 2B: function ->
void ins_call(ttf_exec *x, i32 *a)
{
    const ttf_def *d = function_def(x, a[0]);
    if (d)
        enter(x, d->cur, d->cur_length, x->next_ip, 0, 0, 0);
}

// LOOPCALL 2A: count function -> (runs the function count times; nothing for count <= 0)
void ins_loopcall(ttf_exec *x, i32 *a)
{
    i32 count = a[0];
    if (count <= 0)
        return;
    if (--x->loop_calls < 0)
        return (void)fail(x, TTF_TOO_MANY_LOOPS);
    const ttf_def *d = function_def(x, a[1]);
    if (!d)
        return;
    if (count == 1)
        enter(x, d->cur, d->cur_length, x->next_ip, 0, 0, 0);
    else
        enter(x, d->cur, d->cur_length, x->ip, 2, a[1], count - 1);
}

// ENDF 2D: -> (returns from the call; a LOOPCALL frame pushes back its count and function)
void ins_endf(ttf_exec *x, i32 *a)
{
    if (x->depth == 0)
        return (void)fail(x, TTF_NO_ENDF);
    const ttf_frame &f = x->frames[--x->depth];
    x->code = f.ret_code;
    x->length = f.ret_length;
    x->next_ip = f.ret_ip;
    if (f.kind == 2) {
        // The two spare stack entries make room even when the function filled the stack.
        x->stack[x->new_top] = f.count;
        x->stack[x->new_top + 1] = f.function;
        x->new_top += 2;
    }
}

// Finds the ENDF of the definition starting at x->ip; 0 when missing or when another definition
// starts inside it.
static int definition_end(ttf_exec *x, u32 *end)
{
    u32 at = x->ip + 1;
    i64 steps = 0;
    while (at < x->length) {
        u8 op = x->code[at];
        steps++;
        if (op == 0x2D) {
            *end = at;
            return ttf_spend(x, steps / 4);
        }
        if (op == 0x2C || op == 0x89)
            return fail(x, TTF_NO_ENDF);
        if (!ttf_skip_push(x, &at))
            return 0;
    }
    return fail(x, TTF_NO_ENDF);
}

// Stores a copy of the definition at x->ip (through `end`) in `d`: the font program sets both the
// font program's and the current definition, the control value program only the current one.
static void define(ttf_exec *x, ttf_def *d, u32 end)
{
    u32 n = end - x->ip + 1;
    u8 *copy = (u8 *)lib_alloc(n);
    if (!copy) {
        err_no_memory();
        return (void)fail(x, TTF_NO_MEMORY);
    }
    memcpy(copy, x->code + x->ip, n);
    if (d->cur && d->cur != d->font)
        lib_free(d->cur);
    if (x->kind == TTF_FONT_PROGRAM) {
        lib_free(d->font);
        d->font = copy;
        d->font_length = n;
    } else {
        x->st->functions_replaced = 1;
    }
    d->cur = copy;
    d->cur_length = n;
    x->next_ip = end + 1;
}

// FDEF 2C: function -> (stores the code through the matching ENDF as that function)
void ins_fdef(ttf_exec *x, i32 *a)
{
    u32 end;
    if (x->kind == TTF_GLYPH_PROGRAM || x->depth > 0)
        return (void)fail(x, TTF_NOT_ALLOWED);
    if (a[0] < 0 || a[0] >= x->font->max_function_defs)
        return (void)fail(x, TTF_BAD_FUNCTION);
    if (definition_end(x, &end))
        define(x, &x->st->functions[a[0]], end);
}

// IDEF 89: opcode -> (stores the code through the matching ENDF as that opcode's instruction)
void ins_idef(ttf_exec *x, i32 *a)
{
    u32 end;
    if (x->kind == TTF_GLYPH_PROGRAM || x->depth > 0)
        return (void)fail(x, TTF_NOT_ALLOWED);
    if (!definition_end(x, &end))
        return;
    u8 op = (u8)a[0];
    if (opcode_supported(op)) {
        x->next_ip = end + 1;   // cannot replace an instruction of the engine: skipped
        return;
    }
    ttf_def *defs = x->st->instructions;
    ttf_def *slot = nullptr;
    for (i32 i = 0; i < x->font->max_instruction_defs && !slot; i++)
        if (defs[i].opcode == op)
            slot = &defs[i];
    for (i32 i = 0; i < x->font->max_instruction_defs && !slot; i++)
        if (defs[i].opcode == 0)
            slot = &defs[i];
    if (!slot)
        return (void)fail(x, TTF_BAD_FUNCTION);
    define(x, slot, end);
    if (!x->error)
        slot->opcode = op;
}

// Opcodes without an instruction of their own: 28, 7B, 83, 84, 8F-AF: -> (runs the opcode's
// instruction definition like a called function)
void ins_defined(ttf_exec *x, i32 *a)
{
    const ttf_def *defs = x->st->instructions;
    for (i32 i = 0; i < x->font->max_instruction_defs; i++)
        if (defs[i].opcode == x->opcode && defs[i].cur)
            return enter(x, defs[i].cur, defs[i].cur_length, x->next_ip, 0, 0, 0);
    fail(x, TTF_BAD_OPCODE);
}
