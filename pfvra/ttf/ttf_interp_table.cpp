// The instruction table: one function per opcode (each defined with its header in the
// ttf_interp_*.cpp files); the stack effects live beside the fetch loop in ttf_interp.cpp.
#include "pfvra/ttf/ttf_hint_int.h"

// ttf_interp_data.cpp
ttf_op_fn ins_npushb, ins_npushw, ins_pushb, ins_pushw, ins_dup, ins_pop, ins_clear, ins_swap, ins_depth,
    ins_cindex, ins_mindex, ins_roll, ins_lt, ins_lteq, ins_gt, ins_gteq, ins_eq, ins_neq, ins_odd, ins_even,
    ins_and, ins_or, ins_not, ins_add, ins_sub, ins_div, ins_mul, ins_abs, ins_neg, ins_floor, ins_ceiling,
    ins_max, ins_min, ins_round, ins_nround, ins_ws, ins_rs, ins_wcvtp, ins_wcvtf, ins_rcvt;
// ttf_interp_flow.cpp
ttf_op_fn ins_if, ins_else, ins_eif, ins_jmpr, ins_jrot, ins_jrof, ins_call, ins_loopcall, ins_endf, ins_fdef,
    ins_idef, ins_defined;
// ttf_interp_state.cpp
ttf_op_fn ins_svtca, ins_spvtca, ins_sfvtca, ins_spvtl, ins_sfvtl, ins_sdpvtl, ins_spvfs, ins_sfvfs, ins_gpv,
    ins_gfv, ins_sfvtpv, ins_srp0, ins_srp1, ins_srp2, ins_szp0, ins_szp1, ins_szp2, ins_szps, ins_sloop,
    ins_rthg, ins_rtg, ins_rtdg, ins_rdtg, ins_rutg, ins_roff, ins_sround, ins_s45round, ins_smd, ins_scvtci,
    ins_sswci, ins_ssw, ins_flipon, ins_flipoff, ins_sdb, ins_sds, ins_ignore1, ins_scanctrl, ins_scantype,
    ins_instctrl, ins_getinfo, ins_mppem, ins_mps;
// ttf_interp_move.cpp
ttf_op_fn ins_mdap, ins_miap, ins_mdrp, ins_mirp, ins_msirp, ins_alignrp, ins_alignpts, ins_shp, ins_shc,
    ins_shz, ins_shpix, ins_ip, ins_iup, ins_isect, ins_utp, ins_flippt, ins_fliprgon, ins_fliprgoff, ins_gc,
    ins_scfs, ins_md, ins_deltap, ins_deltac;

// Maps one opcode to its handler and is evaluated while the table is built, not once per
// instruction. Opcodes that differ only in flag bits share a handler, which must read x->opcode
// again to tell them apart. Each path returns a function, so no table entry is null and an
// unassigned opcode can still be called through the table.
static constexpr ttf_op_fn *op_of(int op)
{
    // The low three bits hold the number of pushed bytes less one: B0 pushes one and B7 pushes
    // eight.
    if (op >= 0xB0 && op <= 0xB7)
        return ins_pushb;
    if (op >= 0xB8 && op <= 0xBF)
        return ins_pushw;
    // The low five bits are flags, so all 32 opcodes lead to one function; D5, for example,
    // carries flags 15 hex.
    if (op >= 0xC0 && op <= 0xDF)
        return ins_mdrp;
    // There is no upper bound here: the caller must keep op within 0 to 255, as make_table does,
    // or larger values would also land on this handler.
    if (op >= 0xE0)
        return ins_mirp;
    // Only opcodes below B0 get this far. A value listed twice would not compile, so an opcode
    // cannot silently gain two handlers.
    switch (op) {
    // Bit 0 picks the axis inside the handler: 00 sets both vectors to y, 01 to x.
    case 0x00: case 0x01: return ins_svtca;
    case 0x02: case 0x03: return ins_spvtca;
    case 0x04: case 0x05: return ins_sfvtca;
    // Here bit 0 selects the perpendicular instead: 06 follows the line, 07 is turned a quarter
    // from it.
    case 0x06: case 0x07: return ins_spvtl;
    case 0x08: case 0x09: return ins_sfvtl;
    case 0x0A: return ins_spvfs;
    case 0x0B: return ins_sfvfs;
    case 0x0C: return ins_gpv;
    case 0x0D: return ins_gfv;
    case 0x0E: return ins_sfvtpv;
    case 0x0F: return ins_isect;
    case 0x10: return ins_srp0;
    case 0x11: return ins_srp1;
    case 0x12: return ins_srp2;
    case 0x13: return ins_szp0;
    case 0x14: return ins_szp1;
    case 0x15: return ins_szp2;
    case 0x16: return ins_szps;
    case 0x17: return ins_sloop;
    // The opcode order is the reverse of the state order: 18 stores round state 1 and 19 stores
    // round state 0, so neither number can be computed from the other by an offset.
    case 0x18: return ins_rtg;
    case 0x19: return ins_rthg;
    case 0x1A: return ins_smd;
    case 0x1B: return ins_else;
    case 0x1C: return ins_jmpr;
    case 0x1D: return ins_scvtci;
    case 0x1E: return ins_sswci;
    case 0x1F: return ins_ssw;
    case 0x20: return ins_dup;
    case 0x21: return ins_pop;
    case 0x22: return ins_clear;
    case 0x23: return ins_swap;
    case 0x24: return ins_depth;
    case 0x25: return ins_cindex;
    case 0x26: return ins_mindex;
    case 0x27: return ins_alignpts;
    case 0x29: return ins_utp;
    case 0x2A: return ins_loopcall;
    case 0x2B: return ins_call;
    case 0x2C: return ins_fdef;
    case 0x2D: return ins_endf;
    case 0x2E: case 0x2F: return ins_mdap;
    case 0x30: case 0x31: return ins_iup;
    case 0x32: case 0x33: return ins_shp;
    case 0x34: case 0x35: return ins_shc;
    case 0x36: case 0x37: return ins_shz;
    case 0x38: return ins_shpix;
    case 0x39: return ins_ip;
    case 0x3A: case 0x3B: return ins_msirp;
    case 0x3C: return ins_alignrp;
    case 0x3D: return ins_rtdg;
    case 0x3E: case 0x3F: return ins_miap;
    case 0x40: return ins_npushb;
    case 0x41: return ins_npushw;
    case 0x42: return ins_ws;
    case 0x43: return ins_rs;
    case 0x44: return ins_wcvtp;
    case 0x45: return ins_rcvt;
    case 0x46: case 0x47: return ins_gc;
    case 0x48: return ins_scfs;
    case 0x49: case 0x4A: return ins_md;
    case 0x4B: return ins_mppem;
    case 0x4C: return ins_mps;
    case 0x4D: return ins_flipon;
    case 0x4E: return ins_flipoff;
    case 0x4F: return ins_ignore1;
    case 0x50: return ins_lt;
    case 0x51: return ins_lteq;
    case 0x52: return ins_gt;
    case 0x53: return ins_gteq;
    case 0x54: return ins_eq;
    case 0x55: return ins_neq;
    case 0x56: return ins_odd;
    case 0x57: return ins_even;
    case 0x58: return ins_if;
    case 0x59: return ins_eif;
    case 0x5A: return ins_and;
    case 0x5B: return ins_or;
    case 0x5C: return ins_not;
    // The three point deltas are not adjacent (5D, then 71 and 72), so the handler cannot tell
    // them apart by low bits alone.
    case 0x5D: return ins_deltap;
    case 0x5E: return ins_sdb;
    case 0x5F: return ins_sds;
    case 0x60: return ins_add;
    case 0x61: return ins_sub;
    case 0x62: return ins_div;
    case 0x63: return ins_mul;
    case 0x64: return ins_abs;
    case 0x65: return ins_neg;
    case 0x66: return ins_floor;
    case 0x67: return ins_ceiling;
    case 0x68: case 0x69: case 0x6A: case 0x6B: return ins_round;
    case 0x6C: case 0x6D: case 0x6E: case 0x6F: return ins_nround;
    case 0x70: return ins_wcvtf;
    case 0x71: case 0x72: return ins_deltap;
    case 0x73: case 0x74: case 0x75: return ins_deltac;
    case 0x76: return ins_sround;
    case 0x77: return ins_s45round;
    case 0x78: return ins_jrot;
    case 0x79: return ins_jrof;
    case 0x7A: return ins_roff;
    case 0x7C: return ins_rutg;
    case 0x7D: return ins_rdtg;
    // These share the handler of 4F, as each takes one value and changes nothing.
    case 0x7E: case 0x7F: return ins_ignore1;
    case 0x80: return ins_flippt;
    case 0x81: return ins_fliprgon;
    case 0x82: return ins_fliprgoff;
    case 0x85: return ins_scanctrl;
    case 0x86: case 0x87: return ins_sdpvtl;
    case 0x88: return ins_getinfo;
    case 0x89: return ins_idef;
    case 0x8A: return ins_roll;
    case 0x8B: return ins_max;
    case 0x8C: return ins_min;
    case 0x8D: return ins_scantype;
    case 0x8E: return ins_instctrl;
    default: return ins_defined;   // 28, 7B, 83, 84, 8F-AF
    }
}

static constexpr ttf_op_table make_table()
{
    // The empty braces are needed: before C++20 a constexpr function may not hold an uninitialised
    // variable.
    ttf_op_table t{};
    for (int i = 0; i < 256; i++)
        t.f[i] = op_of(i);
    return t;
}

// A constexpr object at namespace scope is local to its file unless an earlier declaration says
// extern, so the header's declaration has to be visible here for other files to link to it.
// ttf_open.cpp has its own static ttf_ops of another type; the two declarations cannot meet in one
// translation unit.
constexpr ttf_op_table ttf_ops = make_table();
