// Private records of the TrueType hinting interpreter, shared by its files.
//
// Numbers: stack values, storage and control values are i32; coordinates and distances are 26.6
// fixed point (1/64 pixel); vector components are 2.14 (0x4000 = 1.0).  Arithmetic that can
// overflow 32 bits is done in 64 bits or through unsigned wrapping, never as signed overflow.
//
// Invariants of one run of `ttf_interpret` (the execution context `ttf_exec`):
// - `code`/`length` is the program or function body running now; `ip` indexes it.  A function body
//   is the definition's own copy, running from offset 1 (behind its FDEF or IDEF) to its ENDF.
// - `stack[0 .. top)` are the values; `top` never exceeds `stack_size` except for the two spare
//   entries the ENDF of a LOOPCALL frame may use to hand the loop's count back.
// - `frames[0 .. depth)` are the active calls, innermost last.
// - `error` is 0 while the run goes on; the first failure sets it and the loop ends after the
//   current instruction.  Instructions check every point, control value, storage and function
//   index they use, at the moment they use it, and set `error` instead of touching memory.
// - Every executed instruction, every pass of a loop and every point that a whole-zone
//   instruction touches counts against `budget`; backward jumps and loop calls have caps of their
//   own.  A program that exhausts one of them fails like any other, so no program runs unbounded.
#pragma once
#include "pfvra/ttf/ttf_hint.h"

// Why a run stopped (kept in the execution context; never recorded as a library error).
enum ttf_stop {
    TTF_OK = 0,
    TTF_STACK_UNDERFLOW,
    TTF_STACK_OVERFLOW,
    TTF_BAD_POINT,          // point number outside its zone, or a reference point outside it
    TTF_BAD_ZONE,           // SPVTL/SFVTL on a zone pointer other than 0 and 1
    TTF_BAD_CVT,
    TTF_BAD_STORAGE,
    TTF_BAD_FUNCTION,       // out of range or undefined function, full instruction table
    TTF_BAD_OPCODE,         // no instruction and no definition for the opcode
    TTF_NOT_ALLOWED,        // an instruction the program kind may not run
    TTF_DIVIDE_BY_ZERO,
    TTF_BAD_ARGUMENT,       // a value outside what the instruction accepts
    TTF_NO_ENDF,            // definition or function without its ENDF, ENDF without a call
    TTF_NO_EIF,
    TTF_BAD_JUMP,
    TTF_CODE_OVERRUN,       // push data or a definition runs past the end of the code
    TTF_TOO_DEEP,           // call depth cap
    TTF_BUDGET,             // instruction budget spent
    TTF_TOO_MANY_JUMPS,     // backward jump cap
    TTF_TOO_MANY_LOOPS,     // loop call cap
    TTF_NO_MEMORY,
};

// Program kinds.
enum { TTF_FONT_PROGRAM = 0, TTF_CVT_PROGRAM = 1, TTF_GLYPH_PROGRAM = 2 };

// Limits of one program run.  The defaults are far above what real fonts use (their glyph
// programs run some thousands of instructions); tests lower them through ttf_interp_set_limits.
struct ttf_limits {
    i64 budget;             // instructions, loop passes and whole-zone point visits
    i32 backward_jumps;
    i32 loop_calls;         // passes of LOOPCALL
    i32 call_depth;         // nested calls
};
#define TTF_DEFAULT_BUDGET 20000000
#define TTF_DEFAULT_BACKWARD_JUMPS 2000000
#define TTF_DEFAULT_LOOP_CALLS 2000000
#define TTF_DEFAULT_CALL_DEPTH 128

struct ttf_vec {
    i32 x;
    i32 y;
};

// An initial position as the outline gave it, before rounding to 26.6: 26.6 with 16 more bits.
struct ttf_exact {
    i64 x;
    i64 y;
};

// A zone: current and initial positions and one flag word per point (flag bits as
// TTF_POINT_*).  The glyph zone also keeps its points' exact initial positions, from which
// initial distances and proportions are measured, so that rounding each point to 1/64 pixel does
// not move a measured stem across a rounding boundary; the twilight zone has none.  The arrays
// belong to whoever set the zone up (the hinting state for both zones).
struct ttf_zone {
    ttf_vec *cur;
    ttf_vec *org;
    u16 *flags;
    i32 count;
    ttf_exact *exact;               // null for the twilight zone
};

// Graphics state, in the order of the font format's description.
struct ttf_graphics_state {
    i32 auto_flip;
    i32 control_value_cut_in;       // 26.6
    i32 delta_base;
    i32 delta_shift;
    ttf_vec dual_vector;            // (0, 0): not set, the projection vector serves
    ttf_vec freedom_vector;
    ttf_vec projection_vector;
    i32 zp0, zp1, zp2;              // 0: twilight zone, anything else: glyph zone (raw value)
    u16 rp0, rp1, rp2;
    i32 instruct_control;
    i32 loop;
    i32 minimum_distance;           // 26.6
    u8 round_kind;                  // 0 fixed modes, 1 SROUND byte, 2 S45ROUND byte
    u8 round_state;
    i32 scan_type;
    i32 scan_control;
    i32 single_width_cut_in;        // 26.6
    i32 single_width_value;         // 26.6
};

// A scaled control value: valid once scaled or written.  `saved` marks an entry whose value
// before the running glyph program is in the undo list.
struct ttf_cvt {
    i32 value;
    u16 valid;
    u16 saved;
};

// A control value as it was before a glyph program first changed it.
struct ttf_cvt_undo {
    u32 index;
    i32 value;
    u16 valid;
};

// A definition: the font program's and the current one.  Each is a pool copy of the code from
// the FDEF/IDEF through its ENDF, owned by the hinting state; `cur` equals `font` unless the
// control value program replaced it.
struct ttf_def {
    u8 *font;
    u32 font_length;
    u8 *cur;
    u32 cur_length;
    u8 opcode;                      // instruction definitions: the opcode, 0 = free entry
};

// A call frame.  Plain calls return to `ret_ip` in `ret_code`; a LOOPCALL frame also hands its
// function number and remaining count back to the value stack and returns to the LOOPCALL.
struct ttf_frame {
    const u8 *ret_code;
    u32 ret_length;
    u32 ret_ip;
    i32 kind;                       // 0 CALL or definition, 2 LOOPCALL
    i32 function;
    i32 count;
};

// The interpreter's state of one font (behind ttf_hint_font::state), owned by the hinting state
// and freed by ttf_hint_free.
struct ttf_hint_state {
    i32 *stack;                     // stack_size + 2 entries
    i32 *storage;                   // max_storage entries, or null
    ttf_def *functions;             // max_function_defs
    ttf_def *instructions;          // max_instruction_defs
    i32 functions_replaced;         // the control value program changed a definition
    ttf_cvt *cvt;                   // cvt_count scaled values (persistent, as prep left them)
    ttf_cvt_undo *cvt_undo;         // cvt_count entries: what a glyph program changed
    f64 matrix[4];                  // the matrix prep last ran at; zero after a failure
    ttf_graphics_state defaults;    // as the control value program left it
    u16 ppem_x, ppem_y;
    ttf_zone twilight;              // persistent twilight zone
    ttf_zone glyph_twilight;        // working copy for one glyph program
    i32 scan_type;                  // left by the last glyph program
    i32 scan_control;
    // Glyph zone buffers, grown to the largest glyph seen.
    ttf_vec *gcur;
    ttf_vec *gorg;
    u16 *gflags;
    ttf_exact *gexact;
    i32 gcapacity;
    ttf_frame *frames;              // limits.call_depth frames
    ttf_limits limits;
    ttf_stop last_stop;             // why the last program run stopped (tests)
    i32 last_top;                   // values it left on the stack (tests)
};

struct ttf_exec;
typedef void ttf_op_fn(ttf_exec *x, i32 *args);

// The execution context of one program run.
struct ttf_exec {
    ttf_hint_font *font;
    ttf_hint_state *st;
    i32 kind;                       // TTF_FONT_PROGRAM ...
    const u8 *code;
    u32 length;
    u32 ip;
    u32 next_ip;                    // where the loop continues after this instruction
    u8 opcode;
    ttf_stop error;
    i32 *stack;
    i32 top;
    i32 new_top;                    // top after this instruction (set from the pop/push table)
    i32 stack_size;
    ttf_frame *frames;              // the state's, max_depth of them
    i32 depth;
    ttf_graphics_state gs;
    ttf_zone zones[2];              // 0 twilight, 1 glyph
    ttf_zone *zp0, *zp1, *zp2;
    ttf_cvt *cvt;
    u32 cvt_count;
    ttf_cvt_undo *cvt_undo;         // glyph programs: changes are undone afterwards
    u32 cvt_undone;                 // entries in cvt_undo
    i32 *storage;
    u32 storage_count;
    u16 ppem_x, ppem_y;
    f64 resolution;                 // dots per millimetre
    i32 compensation;               // engine compensation, 26.6
    i64 budget;
    i32 backward_jumps;
    i32 loop_calls;
    i32 max_depth;
};

// The control value program at a new matrix (ttf_hint.cpp): 1, or 0 with the cached matrix zeroed.
int ttf_run_prep(ttf_hint_font *font, const f64 m[4], const f32 request[3]);

// The interpreter (ttf_interp.cpp).
int ttf_interpret(ttf_exec *x, const u8 *code, u32 length);
void ttf_exec_init(ttf_exec *x, ttf_hint_font *font, i32 kind, ttf_graphics_state *gs);
void ttf_gs_defaults(ttf_graphics_state *gs);
int ttf_interp_set_limits(ttf_hint_font *font, const ttf_limits *limits);
struct ttf_op_table {
    ttf_op_fn *f[256];
};
extern const ttf_op_table ttf_ops;   // one function per opcode

// Shared helpers of the instruction files.
inline int fail(ttf_exec *x, ttf_stop why)
{
    if (!x->error)
        x->error = why;
    return 0;
}
inline ttf_zone *zone_of(ttf_exec *x, i32 zp) { return &x->zones[zp ? 1 : 0]; }
inline int point_ok(ttf_exec *x, const ttf_zone *z, i64 p)
{
    return p >= 0 && p < z->count ? 1 : fail(x, TTF_BAD_POINT);
}
inline i32 wrap32(i64 v) { return (i32)(u32)(u64)v; }
// num / den, halves away from zero (den > 0); inline so that constant divisors become shifts.
inline i64 round_half_away(i64 num, i64 den)
{
    return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}
i64 muldiv_round(i64 a, i64 b, i64 c);              // a * b / c without overflow, halves away
i64 muldiv_trunc(i64 a, i64 b, i64 c);              // a * b / c without overflow, truncated
i32 ttf_project(const ttf_exec *x, ttf_vec v);      // along the projection vector
i32 ttf_dual_project(const ttf_exec *x, ttf_vec v); // along the dual vector (or projection)
i64 ttf_exact_dual(const ttf_exec *x, const ttf_zone *z, i32 p);  // exact initial, 2^-16 units
i32 ttf_initial_distance(const ttf_exec *x, const ttf_zone *za, i32 a, const ttf_zone *zb, i32 b);
ttf_vec vec_sub(ttf_vec a, ttf_vec b);
void ttf_move_to(ttf_exec *x, ttf_zone *z, i32 p, i32 target);   // current projection := target
void ttf_move_by(ttf_exec *x, ttf_zone *z, i32 p, i32 distance); // along the freedom vector
i32 ttf_round(const ttf_exec *x, i32 v);                          // by the round state
i32 ttf_compensate(i32 v, i32 compensation, int kind);            // distance kind 0..3
i32 ttf_cvt_read(ttf_exec *x, i64 index, int *ok);
void ttf_cvt_write(ttf_exec *x, u32 index, i32 value);            // index checked by the caller
i32 ttf_ppem(const ttf_exec *x);                                  // along the projection vector
i64 ttf_ppem_exact(const ttf_exec *x);
int ttf_spend(ttf_exec *x, i64 units);
int ttf_skip_push(ttf_exec *x, u32 *at);   // steps over one instruction and its push data
