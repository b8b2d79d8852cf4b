// A small machine for running hand-written hinting programs: a font record made in the test
// (its maxp limits, control values, font and control value programs), a glyph zone of given
// points, an assembler for pushes, and access to what the last run left behind.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "pfvra/ttf/ttf_hint_int.h"
#include "tests/pfvra/ttf/ttf_hint_fixture.h"

namespace hint_vm {

// Opcodes by name.
enum : u8 {
    SVTCA_Y = 0x00, SVTCA_X = 0x01, SPVTCA_Y = 0x02, SPVTCA_X = 0x03, SFVTCA_Y = 0x04, SFVTCA_X = 0x05,
    SPVTL = 0x06, SPVTL_PERP = 0x07, SFVTL = 0x08, SFVTL_PERP = 0x09, SPVFS = 0x0A, SFVFS = 0x0B, GPV = 0x0C,
    GFV = 0x0D, SFVTPV = 0x0E, ISECT = 0x0F, SRP0 = 0x10, SRP1 = 0x11, SRP2 = 0x12, SZP0 = 0x13, SZP1 = 0x14,
    SZP2 = 0x15, SZPS = 0x16, SLOOP = 0x17, RTG = 0x18, RTHG = 0x19, SMD = 0x1A, ELSE = 0x1B, JMPR = 0x1C,
    SCVTCI = 0x1D, SSWCI = 0x1E, SSW = 0x1F, DUP = 0x20, POP = 0x21, CLEAR = 0x22, SWAP = 0x23, DEPTH = 0x24,
    CINDEX = 0x25, MINDEX = 0x26, ALIGNPTS = 0x27, UTP = 0x29, LOOPCALL = 0x2A, CALL = 0x2B, FDEF = 0x2C,
    ENDF = 0x2D, MDAP = 0x2E, MDAP_R = 0x2F, IUP_Y = 0x30, IUP_X = 0x31, SHP_RP2 = 0x32, SHP_RP1 = 0x33,
    SHC_RP2 = 0x34, SHC_RP1 = 0x35, SHZ_RP2 = 0x36, SHZ_RP1 = 0x37, SHPIX = 0x38, IP = 0x39, MSIRP = 0x3A,
    MSIRP_RP0 = 0x3B, ALIGNRP = 0x3C, RTDG = 0x3D, MIAP = 0x3E, MIAP_R = 0x3F, WS = 0x42, RS = 0x43,
    WCVTP = 0x44, RCVT = 0x45, GC = 0x46, GC_ORG = 0x47, SCFS = 0x48, MD = 0x49, MD_ORG = 0x4A, MPPEM = 0x4B,
    MPS = 0x4C, FLIPON = 0x4D, FLIPOFF = 0x4E, DEBUG = 0x4F, LT = 0x50, LTEQ = 0x51, GT = 0x52, GTEQ = 0x53,
    EQ = 0x54, NEQ = 0x55, ODD = 0x56, EVEN = 0x57, IF = 0x58, EIF = 0x59, AND = 0x5A, OR = 0x5B, NOT = 0x5C,
    DELTAP1 = 0x5D, SDB = 0x5E, SDS = 0x5F, ADD = 0x60, SUB = 0x61, DIV = 0x62, MUL = 0x63, ABS = 0x64,
    NEG = 0x65, FLOOR = 0x66, CEILING = 0x67, ROUND_G = 0x68, ROUND_B = 0x69, ROUND_W = 0x6A, NROUND_G = 0x6C,
    NROUND_B = 0x6D, WCVTF = 0x70, DELTAP2 = 0x71, DELTAP3 = 0x72, DELTAC1 = 0x73, DELTAC2 = 0x74,
    DELTAC3 = 0x75, SROUND = 0x76, S45ROUND = 0x77, JROT = 0x78, JROF = 0x79, ROFF = 0x7A, RUTG = 0x7C,
    RDTG = 0x7D, AA = 0x7E, SANGW = 0x7F, FLIPPT = 0x80, FLIPRGON = 0x81, FLIPRGOFF = 0x82, SCANCTRL = 0x85,
    SDPVTL = 0x86, SDPVTL_PERP = 0x87, GETINFO = 0x88, IDEF = 0x89, ROLL = 0x8A, MAX = 0x8B, MIN = 0x8C,
    SCANTYPE = 0x8D, INSTCTRL = 0x8E,
};
// MDRP C0 | bits, MIRP E0 | bits.
enum : u8 { MDRP = 0xC0, MIRP = 0xE0, RP0 = 0x10, MIN_DIST = 0x08, ROUND = 0x04 };

// A program under construction: opcodes and pushes (bytes where they fit, else words).
struct code {
    std::vector<u8> b;
    code() = default;
    code(std::initializer_list<u8> ops) : b(ops) {}
    code &op(u8 o) { return b.push_back(o), *this; }
    code &ops(std::initializer_list<u8> os) { return b.insert(b.end(), os), *this; }
    code &push(std::initializer_list<int> vs)
    {
        std::vector<int> v(vs);
        bool bytes = true;
        for (int x : v)
            bytes = bytes && x >= 0 && x <= 255;
        size_t n = v.size();
        if (n <= 8)
            b.push_back((u8)((bytes ? 0xB0 : 0xB8) + n - 1));
        else
            b.push_back(bytes ? 0x40 : 0x41), b.push_back((u8)n);
        for (int x : v) {
            if (!bytes)
                b.push_back((u8)(x >> 8));
            b.push_back((u8)x);
        }
        return *this;
    }
    code &append(const code &c) { return b.insert(b.end(), c.b.begin(), c.b.end()), *this; }
};

// A function definition: PUSH n FDEF body ENDF.
inline code fdef(int n, const code &body) { return code().push({n}).op(FDEF).append(body).op(ENDF); }

struct point {
    double x, y;
    bool on = true;
};

// The machine: units per em 1000, 16 twilight points, 32 storage cells, 16 functions, 4
// instruction definitions, a stack of 64, and the given control values (font units).
class machine {
public:
    ttf_hint_font f{};
    std::vector<i16> cvt;
    std::vector<u8> fpgm, prep;
    hint_fixture::point_list pl;
    int ppem = 10;
    float request[3] = {0, (float)(72 / 25.4), 0};

    explicit machine(std::vector<i16> cvt_values = {}, code font_program = {}, code cvt_program = {})
        : cvt(std::move(cvt_values)), fpgm(font_program.b), prep(cvt_program.b)
    {
        f.name = "test";
        f.units_per_em = 1000;
        f.max_points = f.max_composite_points = 64;
        f.max_contours = 8;
        f.max_twilight_points = 16;
        f.max_storage = 32;
        f.max_function_defs = 16;
        f.max_instruction_defs = 4;
        f.stack_size = 64;
        f.cvt = cvt.data();
        f.cvt_count = (u32)cvt.size();
        f.fpgm = fpgm.data();
        f.fpgm_length = (u32)fpgm.size();
        f.prep = prep.data();
        f.prep_length = (u32)prep.size();
        pl.make(f.max_composite_points + 2);
    }
    ~machine() { ttf_hint_free(&f); }
    int set_up() { return ttf_hint_setup(&f); }

    // Loads the points (pixels; one contour ending at each index in `ends`) and the phantom points
    // (0, 0) and (advance, 0), then runs `program` at `ppem`.  Answers ttf_hint_glyph's result.
    int run(const code &program, std::vector<point> pts = {}, std::vector<int> ends = {}, double advance = 10)
    {
        if (!f.state && !set_up())
            return -1;
        ttf_point_list *l = pl.list;
        l->count = (i32)pts.size();
        l->contours = (i32)ends.size();
        for (size_t i = 0; i < pts.size(); i++)
            l->points[i] = {pts[i].x, pts[i].y, (u16)(pts[i].on ? TTF_POINT_ON_CURVE : 0)};
        for (int e : ends)
            l->points[e].flags |= TTF_POINT_CONTOUR_END;
        l->points[pts.size()] = {0, 0, 0};
        l->points[pts.size() + 1] = {advance, 0, 0};
        double m[4] = {(double)ppem, 0, 0, (double)ppem};
        return ttf_hint_glyph(&f, l, 0, m, program.b.data(), (u32)program.b.size(), request);
    }

    ttf_stop stop() const { return f.state->last_stop; }
    std::vector<i32> stack() const { return std::vector<i32>(f.state->stack, f.state->stack + f.state->last_top); }
    // Point i after the run, in 26.6.
    i32 x(int i) const { return (i32)std::lround(pl.list->points[i].x * 64); }
    i32 y(int i) const { return (i32)std::lround(pl.list->points[i].y * 64); }
    u16 flags(int i) const { return pl.list->points[i].flags; }
    i32 storage(int i) const { return f.state->storage[i]; }
};

}  // namespace hint_vm
