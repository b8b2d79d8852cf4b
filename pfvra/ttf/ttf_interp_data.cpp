// Instructions on values: pushes, the stack, arithmetic and logic, storage and control values.
// Each function's header gives its name, opcodes and stack effect (top of the stack last); `a`
// points at the first value it pops, and the fetch loop has checked the pops and pushes shown.
#include "pfvra/ttf/ttf_hint_int.h"

// NPUSHB 40: n bytes from the code -> n values (unsigned).
void ins_npushb(ttf_exec *x, i32 *a)
{
    if (x->ip + 1 >= x->length)
        return (void)fail(x, TTF_CODE_OVERRUN);
    i32 n = x->code[x->ip + 1];
    if (x->ip + 2 + n > x->length)
        return (void)fail(x, TTF_CODE_OVERRUN);
    if (x->top + n > x->stack_size)
        return (void)fail(x, TTF_STACK_OVERFLOW);
    const u8 *d = x->code + x->ip + 2;
    for (i32 i = 0; i < n; i++)
        a[i] = d[i];
    x->new_top = x->top + n;
    x->next_ip = x->ip + 2 + n;
}

// NPUSHW 41: n words from the code -> n values (signed).
void ins_npushw(ttf_exec *x, i32 *a)
{
    if (x->ip + 1 >= x->length)
        return (void)fail(x, TTF_CODE_OVERRUN);
    i32 n = x->code[x->ip + 1];
    if (x->ip + 2 + 2 * n > x->length)
        return (void)fail(x, TTF_CODE_OVERRUN);
    if (x->top + n > x->stack_size)
        return (void)fail(x, TTF_STACK_OVERFLOW);
    const u8 *d = x->code + x->ip + 2;
    for (i32 i = 0; i < n; i++)
        a[i] = (i16)(d[2 * i] << 8 | d[2 * i + 1]);
    x->new_top = x->top + n;
    x->next_ip = x->ip + 2 + 2 * n;
}

// PUSHB B0-B7: 1 to 8 bytes from the code -> 1 to 8 values.
void ins_pushb(ttf_exec *x, i32 *a)
{
    u32 n = x->opcode - 0xAF;
    if (x->ip + 1 + n > x->length)
        return (void)fail(x, TTF_CODE_OVERRUN);
    const u8 *d = x->code + x->ip + 1;
    for (u32 i = 0; i < n; i++)
        a[i] = d[i];
    x->next_ip = x->ip + 1 + n;
}

// PUSHW B8-BF: 1 to 8 words from the code -> 1 to 8 values.
void ins_pushw(ttf_exec *x, i32 *a)
{
    u32 n = x->opcode - 0xB7;
    if (x->ip + 1 + 2 * n > x->length)
        return (void)fail(x, TTF_CODE_OVERRUN);
    const u8 *d = x->code + x->ip + 1;
    for (u32 i = 0; i < n; i++)
        a[i] = (i16)(d[2 * i] << 8 | d[2 * i + 1]);
    x->next_ip = x->ip + 1 + 2 * n;
}

// DUP 20: e -> e e
void ins_dup(ttf_exec *x, i32 *a) { a[1] = a[0]; }

// POP 21: e ->
void ins_pop(ttf_exec *x, i32 *a) {}

// CLEAR 22: all ->
void ins_clear(ttf_exec *x, i32 *a) { x->new_top = 0; }

// SWAP 23: e2 e1 -> e1 e2
void ins_swap(ttf_exec *x, i32 *a)
{
    i32 t = a[0];
    a[0] = a[1];
    a[1] = t;
}

// DEPTH 24: -> number of values on the stack
void ins_depth(ttf_exec *x, i32 *a) { a[0] = x->top; }

// CINDEX 25: k -> the k-th value below k (1 = the one just under it)
void ins_cindex(ttf_exec *x, i32 *a)
{
    i32 below = x->top - 1;
    if (a[0] < 1 || a[0] > below)
        return (void)fail(x, TTF_BAD_ARGUMENT);
    a[0] = x->stack[below - a[0]];
}

// MINDEX 26: k -> (the k-th value below k moves to the top)
void ins_mindex(ttf_exec *x, i32 *a)
{
    i32 below = x->top - 1;
    i32 k = a[0];
    if (k < 1 || k > below)
        return (void)fail(x, TTF_BAD_ARGUMENT);
    if (!ttf_spend(x, k / 16))
        return;
    i32 *s = x->stack;
    i32 v = s[below - k];
    for (i32 i = below - k; i < below - 1; i++)
        s[i] = s[i + 1];
    s[below - 1] = v;
}

// ROLL 8A: a b c -> b c a
void ins_roll(ttf_exec *x, i32 *a)
{
    i32 t = a[0];
    a[0] = a[1];
    a[1] = a[2];
    a[2] = t;
}

// LT 50, LTEQ 51, GT 52, GTEQ 53, EQ 54, NEQ 55: e1 e2 -> e1 op e2
void ins_lt(ttf_exec *x, i32 *a) { a[0] = a[0] < a[1]; }
void ins_lteq(ttf_exec *x, i32 *a) { a[0] = a[0] <= a[1]; }
void ins_gt(ttf_exec *x, i32 *a) { a[0] = a[0] > a[1]; }
void ins_gteq(ttf_exec *x, i32 *a) { a[0] = a[0] >= a[1]; }
void ins_eq(ttf_exec *x, i32 *a) { a[0] = a[0] == a[1]; }
void ins_neq(ttf_exec *x, i32 *a) { a[0] = a[0] != a[1]; }

// ODD 56, EVEN 57: e -> bit 6 of round(e) set (ODD) or clear (EVEN)
void ins_odd(ttf_exec *x, i32 *a) { a[0] = (ttf_round(x, a[0]) >> 6) & 1; }
void ins_even(ttf_exec *x, i32 *a) { a[0] = !((ttf_round(x, a[0]) >> 6) & 1); }

// AND 5A, OR 5B: e1 e2 -> e1 op e2 (0 or 1); NOT 5C: e -> !e
void ins_and(ttf_exec *x, i32 *a) { a[0] = a[0] && a[1]; }
void ins_or(ttf_exec *x, i32 *a) { a[0] = a[0] || a[1]; }
void ins_not(ttf_exec *x, i32 *a) { a[0] = !a[0]; }

// ADD 60, SUB 61: n1 n2 -> n1 + n2, n1 - n2 (wrapping at 32 bits)
void ins_add(ttf_exec *x, i32 *a) { a[0] = wrap32((i64)a[0] + a[1]); }
void ins_sub(ttf_exec *x, i32 *a) { a[0] = wrap32((i64)a[0] - a[1]); }

// DIV 62: n1 n2 -> n1 * 64 / n2 (26.6 quotient, truncated)
void ins_div(ttf_exec *x, i32 *a)
{
    if (a[1] == 0)
        return (void)fail(x, TTF_DIVIDE_BY_ZERO);
    a[0] = wrap32((i64)a[0] * 64 / a[1]);
}

// MUL 63: n1 n2 -> n1 * n2 / 64, the product formed in 32 bits, rounded half away from zero
void ins_mul(ttf_exec *x, i32 *a)
{
    i32 product = (i32)((u32)a[0] * (u32)a[1]);
    a[0] = (i32)round_half_away(product, 64);
}

// ABS 64, NEG 65: n -> |n|, -n
void ins_abs(ttf_exec *x, i32 *a) { a[0] = wrap32(a[0] < 0 ? -(i64)a[0] : a[0]); }
void ins_neg(ttf_exec *x, i32 *a) { a[0] = wrap32(-(i64)a[0]); }

// FLOOR 66, CEILING 67: n -> n rounded down or up to a whole pixel
void ins_floor(ttf_exec *x, i32 *a) { a[0] = wrap32((i64)a[0] & ~(i64)63); }
void ins_ceiling(ttf_exec *x, i32 *a) { a[0] = wrap32(((i64)a[0] + 63) & ~(i64)63); }

// MAX 8B, MIN 8C: e1 e2 -> larger, smaller
void ins_max(ttf_exec *x, i32 *a) { a[0] = a[0] > a[1] ? a[0] : a[1]; }
void ins_min(ttf_exec *x, i32 *a) { a[0] = a[0] < a[1] ? a[0] : a[1]; }

// ROUND 68-6B: n -> n compensated for distance kind (opcode & 3), then rounded by the round state
void ins_round(ttf_exec *x, i32 *a)
{
    a[0] = ttf_round(x, ttf_compensate(a[0], x->compensation, x->opcode & 3));
}

// NROUND 6C-6F: n -> n compensated for distance kind (opcode & 3)
void ins_nround(ttf_exec *x, i32 *a) { a[0] = ttf_compensate(a[0], x->compensation, x->opcode & 3); }

// WS 42: location value ->
void ins_ws(ttf_exec *x, i32 *a)
{
    if (a[0] < 0 || (u32)a[0] >= x->storage_count)
        return (void)fail(x, TTF_BAD_STORAGE);
    x->storage[a[0]] = a[1];
}

// RS 43: location -> value
void ins_rs(ttf_exec *x, i32 *a)
{
    if (a[0] < 0 || (u32)a[0] >= x->storage_count)
        return (void)fail(x, TTF_BAD_STORAGE);
    a[0] = x->storage[a[0]];
}

// WCVTP 44: index value(26.6) ->
void ins_wcvtp(ttf_exec *x, i32 *a)
{
    if (a[0] < 0 || (u32)a[0] >= x->cvt_count)
        return (void)fail(x, TTF_BAD_CVT);
    ttf_cvt_write(x, (u32)a[0], a[1]);
}

// WCVTF 70: index value(font units) -> (scaled as a control value is)
void ins_wcvtf(ttf_exec *x, i32 *a)
{
    if (a[0] < 0 || (u32)a[0] >= x->cvt_count)
        return (void)fail(x, TTF_BAD_CVT);
    i64 v = round_half_away(ttf_ppem_exact(x) * a[1] * 64, x->font->units_per_em);
    ttf_cvt_write(x, (u32)a[0], wrap32(v));
}

// RCVT 45: index -> control value (26.6)
void ins_rcvt(ttf_exec *x, i32 *a)
{
    int ok;
    i32 v = ttf_cvt_read(x, a[0], &ok);
    if (ok)
        a[0] = v;
}
