// The pixel engine's operators, coverage forms and mode bits, executed as queue entries and
// checked against pixman (within one code per byte), and the fast kernels against the general
// per-pixel path (bit for bit).  Random cases are numbered: the case number seeds the rows.
#include "tests/platform/board/pixels/pixel_rig.h"

#include "pfvra/pix/pix.h"

namespace {

struct op_case {
    uint32_t opcode, mode;
    pixman_op_t pm;
    int bounded;   // pixman's mask form is the card's coverage form
    const char *name;
};

const op_case ops[] = {
    {0xc0, 0, PIXMAN_OP_OVER_REVERSE, 1, "A over B"}, {0xc1, 0, PIXMAN_OP_OVER, 1, "B over A"},
    {0xc2, 0, PIXMAN_OP_IN_REVERSE, 1, "A in B"},     {0xc3, 0, PIXMAN_OP_IN, 1, "B in A"},
    {0xc4, 0, PIXMAN_OP_OUT_REVERSE, 1, "A out B"},   {0xc5, 0, PIXMAN_OP_OUT, 1, "B out A"},
    {0xc6, 0, PIXMAN_OP_ATOP_REVERSE, 1, "A atop B"}, {0xc7, 0, PIXMAN_OP_ATOP, 1, "B atop A"},
    {0xc8, 0, PIXMAN_OP_XOR, 1, "xor"},               {0xcc, 0, PIXMAN_OP_CLEAR, 0, "clear"},
    {0xcf, 0, PIXMAN_OP_SRC, 0, "copy"},              {0xcd, 0, PIXMAN_OP_SRC, 0, "colour copy"},
    {0xce, 0, PIXMAN_OP_SRC, 0, "alpha copy"},        {0xd0, BD_MODE_SATURATE, PIXMAN_OP_ADD, 1, "plusc"},
};

struct coverage_case {
    uint32_t code, n, offset;
};

const coverage_case coverages[] = {
    {BD_COV_FULL, 67, 0}, {BD_COV_CONST, 67, 0}, {BD_COV_BYTES, 3, 0},
    {BD_COV_BYTE_ROW, 67, 0}, {BD_COV_BITS, 29, 3}, {BD_COV_BIT_ROW, 67, 5},
};

// The coverage of each pixel and the card_entry's coverage word (inline forms) or row (card memory).
struct coverage {
    std::vector<uint8_t> per_pixel;
    uint32_t word = 0;
    std::vector<uint8_t> bytes;
};

void set_bit(std::vector<uint8_t> &bytes, uint32_t j) { bytes[j / 8] |= (uint8_t)(0x80u >> (j % 8)); }

coverage make_coverage(std::mt19937 &rng, const coverage_case &cc)
{
    coverage c;
    c.per_pixel.assign(cc.n, 255);
    uint32_t constant = rng() % 256;
    c.bytes.assign(cc.n + 8, 0);
    for (uint32_t i = 0; i < cc.n; i++) {
        uint32_t v = rng() % 256;
        switch (cc.code) {
        case BD_COV_CONST: c.per_pixel[i] = (uint8_t)constant; break;
        case BD_COV_BYTES: case BD_COV_BYTE_ROW: c.per_pixel[i] = (uint8_t)v; c.bytes[i] = (uint8_t)v; break;
        case BD_COV_BITS: case BD_COV_BIT_ROW:
            c.per_pixel[i] = v & 1 ? 255 : 0;
            if (v & 1)
                set_bit(c.bytes, cc.offset + i);
            break;
        }
    }
    if (cc.code == BD_COV_CONST)
        c.word = constant | 0xabcdef00u;   // only the low byte counts
    if (cc.code == BD_COV_BYTES || cc.code == BD_COV_BITS)
        memcpy(&c.word, c.bytes.data(), 4);
    return c;
}

// T = op(A, B) by pixman, whole coverage.
row pm_operator(const op_case &o, const row &a, const row &b)
{
    row t = a;
    if (o.opcode == 0xcd) {
        pm_composite(PIXMAN_OP_SRC, t, b, nullptr, PIXMAN_x8r8g8b8);
    } else if (o.opcode == 0xce) {
        std::vector<uint32_t> alpha((b.size() + 3) / 4 + 1);
        pixman_image_t *s = pixman_image_create_bits(PIXMAN_a8r8g8b8, (int)b.size(), 1, (uint32_t *)b.data(), 4 * (int)b.size());
        pixman_image_t *k = pixman_image_create_bits(PIXMAN_a8, (int)b.size(), 1, alpha.data(), 4 * (int)alpha.size());
        pixman_image_t *d = pixman_image_create_bits(PIXMAN_a8r8g8b8, (int)b.size(), 1, t.data(), 4 * (int)t.size());
        pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, k, 0, 0, 0, 0, 0, 0, (int)b.size(), 1);
        pixman_image_composite32(PIXMAN_OP_SRC, k, nullptr, d, 0, 0, 0, 0, 0, 0, (int)b.size(), 1);
        pixman_image_unref(s);
        pixman_image_unref(k);
        pixman_image_unref(d);
    } else {
        pm_composite(o.pm, t, b, nullptr);
    }
    return t;
}

row pm_expected(const op_case &o, const row &a, const row &b, const std::vector<uint8_t> &cov)
{
    if (!o.bounded)
        return pm_blend(pm_operator(o, a, b), a, cov);
    row t = a;
    pm_composite(o.pm, t, b, &cov);
    return t;
}

const uint32_t DST = 0x10000, COV = 0x30000;

// B lies in host memory across a page boundary, so runs split there and pages are translated.
struct host_source {
    host_block h{2};
    uint32_t off = 4096 - 4 * 25;
    explicit host_source(pixel_rig &r) { r.map(h, 1); }
    void put(const row &b) { memcpy(h.p + off, b.data(), 4 * b.size()); }
    uint32_t addr() const { return h.addr(off); }
};

}  // namespace

TEST(PixelOperators, EveryOperatorAndCoverageFormMatchesPixman)
{
    pixel_rig r;
    host_source src(r);
    int number = 0;
    for (int fast : {1, 2, 0})
        for (int grey : {0, 1})
            for (const op_case &o : ops)
                for (const coverage_case &cc : coverages) {
                    bd_pixel_fast = fast;
                    std::mt19937 rng(++number);
                    SCOPED_TRACE(testing::Message() << "case " << number << ": " << o.name << ", coverage 0x"
                                                    << std::hex << cc.code << std::dec << ", fast " << fast
                                                    << (grey ? ", grey" : ", rgb"));
                    row a = random_row(rng, cc.n, grey), b = random_row(rng, cc.n, grey);
                    coverage c = make_coverage(rng, cc);
                    r.put_row(DST, a);
                    src.put(b);
                    memcpy(r.mem + COV, c.bytes.data(), c.bytes.size());
                    uint32_t w4 = cc.code == BD_COV_BYTE_ROW || cc.code == BD_COV_BIT_ROW ? r.addr(COV) : c.word;
                    uint32_t ev = r.exec({command(o.opcode << 24 | o.mode | cc.n,
                                                  bd_routing(BD_A_ROW, BD_B_ROW, cc.code, 0x80 | cc.offset),
                                                  src.addr(), 0, w4, r.addr(DST))});
                    ASSERT_EQ(ev, 0u);
                    EXPECT_LE(max_byte_diff(r.get_row(DST, cc.n), pm_expected(o, a, b, c.per_pixel)), 1);
                }
    bd_pixel_fast = 1;
}

// Constant coverage at and near its ends, opaque white over opaque black: every result is the
// coverage itself (exact, no rounding to differ on), as pixman gives it.  Coverage 254 is not
// full coverage and 1 is not none.
TEST(PixelOperators, ConstantCoverageNearItsEndsIsExact)
{
    pixel_rig r;
    const uint32_t n = 37, SRC = 0x20000;
    const struct {
        uint32_t opcode;
        pixman_op_t pm;
        const char *name;
    } cases[] = {{0xc1, PIXMAN_OP_OVER, "B over A"}, {0xcf, PIXMAN_OP_SRC, "copy"}};
    const row a(n, 0xff000000u), b(n, 0xffffffffu);
    const uint32_t routing = bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_CONST);
    for (int fast : {1, 2, 0})
        for (const auto &o : cases)
            for (uint32_t k : {0u, 1u, 2u, 127u, 128u, 253u, 254u, 255u}) {
                bd_pixel_fast = fast;
                SCOPED_TRACE(testing::Message() << o.name << ", coverage " << k << ", fast " << fast);
                r.put_row(DST, a);
                r.put_row(SRC, b);
                ASSERT_EQ(r.exec({command(o.opcode << 24 | n, routing, r.addr(SRC), 0, k | 0xabcdef00u, r.addr(DST))}), 0u);
                const std::vector<uint8_t> cov(n, (uint8_t)k);
                row want = a;
                if (o.pm == PIXMAN_OP_SRC)
                    want = pm_blend(pm_operator({o.opcode, 0, o.pm, 0, o.name}, a, b), a, cov);
                else
                    pm_composite(o.pm, want, b, &cov);
                EXPECT_EQ(want[0], 0xff000000u | k * 0x010101u) << "pixman";
                EXPECT_EQ(r.get_row(DST, n), want);
            }
    bd_pixel_fast = 1;
}

// Leaf composites carry plain colour (0x400000 premultiplies B), a folded pass premultiplies A
// (0x200000), 0x800000 un-premultiplies the result by the divide table; with A not read a copy
// with coverage keeps mul(B, c).
TEST(PixelOperators, ModeBitsPremultiplyAndUnpremultiply)
{
    pix_tables_init();
    pixel_rig r;
    const uint32_t n = 71, SRC = 0x20000;
    for (int fast : {1, 0}) {
        bd_pixel_fast = fast;
        std::mt19937 rng(100 + fast);
        row a = random_row(rng, n), b = random_words(rng, n), straight_a = random_words(rng, n);
        std::vector<uint8_t> cov(n);
        for (auto &c : cov)
            c = (uint8_t)(rng() % 256);
        memcpy(r.mem + COV, cov.data(), n);
        r.put_row(SRC, b);
        auto run = [&](uint32_t w0, uint32_t routing, const row &dst) {
            r.put_row(DST, dst);
            EXPECT_EQ(r.exec({command(w0 | n, routing, r.addr(SRC), 0, r.addr(COV), r.addr(DST))}), 0u);
            return r.get_row(DST, n);
        };
        uint32_t rows = bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_BYTE_ROW);
        row want = a;
        pm_composite(PIXMAN_OP_OVER, want, pm_premultiply(b), &cov);
        EXPECT_LE(max_byte_diff(run(0xc1400000u, rows, a), want), 1) << "leaf over";

        want = pm_premultiply(straight_a);
        pm_composite(PIXMAN_OP_OVER, want, pm_premultiply(b), &cov);
        EXPECT_LE(max_byte_diff(run(0xc1600000u, rows, straight_a), want), 1) << "leaf over, destination premultiplied";

        want = pm_premultiply(straight_a);
        pm_composite(PIXMAN_OP_IN, want, pm_premultiply(b), &cov);
        EXPECT_LE(max_byte_diff(run(0xc3600000u, rows, straight_a), want), 1) << "leaf in";

        want = a;
        pm_composite(PIXMAN_OP_OVER, want, pm_premultiply(b), nullptr);
        for (auto &p : want)
            for (int k = 0; k < 3; k++)
                p = (p & ~(0xffu << (8 * k))) | (uint32_t)pix_div_table[p >> 24][byte_of(p, k)] << (8 * k);
        EXPECT_EQ(run(0xc1c00000u, bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_FULL), a), want) << "over, un-premultiplied";

        want.assign(n, 0);
        pm_composite(PIXMAN_OP_SRC, want, b, &cov);
        EXPECT_LE(max_byte_diff(run(0xcf000000u, bd_routing(BD_A_NONE, BD_B_ROW, BD_COV_BYTE_ROW), a), want), 1)
            << "copy with coverage, destination not read";
    }
    bd_pixel_fast = 1;
}

namespace {

// The sixteen binary raster operations by their names, pen p and destination d.
uint32_t gdi_rop(int code, uint32_t p, uint32_t d)
{
    switch (code) {
    case 1: return 0;                // black
    case 2: return ~(p | d);         // not merge pen
    case 3: return ~p & d;           // mask not pen
    case 4: return ~p;               // not copy pen
    case 5: return p & ~d;           // mask pen not
    case 6: return ~d;               // not
    case 7: return p ^ d;            // xor pen
    case 8: return ~(p & d);         // not mask pen
    case 9: return p & d;            // mask pen
    case 10: return ~(p ^ d);        // not xor pen
    case 11: return d;               // nop
    case 12: return ~p | d;          // merge not pen
    case 13: return p;               // copy pen
    case 14: return p | ~d;          // merge pen not
    case 15: return p | d;           // merge pen
    default: return 0xffffffffu;     // white
    }
}

uint32_t rop_pixel(int code, uint32_t pen, uint32_t dst)
{
    if (!(pen >> 24))
        return dst;
    if (!(dst >> 24))
        return pen;
    uint32_t alpha = std::max(pen >> 24, dst >> 24);
    return (gdi_rop(code, pen, dst) & 0xffffffu) | alpha << 24;
}

row random_straight(std::mt19937 &rng, size_t n)
{
    row v = random_words(rng, n);
    for (auto &p : v)
        if (rng() % 4 == 0)
            p &= 0xffffffu;
    return v;
}

}  // namespace

TEST(PixelOperators, RasterOperationsFollowTheObjectTreeRule)
{
    pixel_rig r;
    const uint32_t n = 53, SRC = 0x20000;
    int number = 0;
    for (int fast : {1, 2, 0})
        for (int code = 1; code <= 16; code++) {
            bd_pixel_fast = fast;
            std::mt19937 rng(1000 + ++number);
            SCOPED_TRACE(testing::Message() << "case " << number << ", raster operation " << code << ", fast " << fast);
            row a = random_straight(rng, n), b = random_straight(rng, n);
            std::vector<uint8_t> cov(n);
            for (auto &c : cov)
                c = (uint8_t)(rng() % 256);
            memcpy(r.mem + COV, cov.data(), n);
            r.put_row(SRC, b);
            row want(n);
            for (uint32_t i = 0; i < n; i++)
                want[i] = rop_pixel(code, b[i], a[i]);
            uint32_t w0 = (0xbf + (uint32_t)code) << 24 | BD_MODE_ROP | n;
            r.put_row(DST, a);
            ASSERT_EQ(r.exec({command(w0, bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_FULL), r.addr(SRC), 0, 0, r.addr(DST))}), 0u);
            EXPECT_EQ(r.get_row(DST, n), want);
            r.put_row(DST, a);
            ASSERT_EQ(r.exec({command(w0, bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_BYTE_ROW), r.addr(SRC), 0, r.addr(COV), r.addr(DST))}), 0u);
            EXPECT_LE(max_byte_diff(r.get_row(DST, n), pm_blend(want, a, cov)), 1) << "coverage blends";
        }
    bd_pixel_fast = 1;
}

// Plus counted from zero points in register 0xa7 on the channels whose opcode bit is set.
TEST(PixelOperators, PlusAroundItsZeroPoints)
{
    pixel_rig r;
    struct plus_case {
        uint32_t opcode, mode, zero, a, b, want;
    } const cases[] = {
        // opaque about 128: two offsets of -28 give 72; 200 + 200 saturates or wraps; 0 + 0.
        {0xd7, BD_MODE_SATURATE, 0x808080, 0xff6464c8u, 0xff6464c8u, 0xff4848ffu},
        {0xd7, 0, 0x808080, 0xffc8c800u, 0xffc8c800u, 0xff101080u},
        {0xd7, BD_MODE_SATURATE, 0x808080, 0xffc8c800u, 0xffc8c800u, 0xffffff00u},
        // only channels 0 and 2 count from the zero point (opcode 0xd5)
        {0xd5, BD_MODE_SATURATE, 0x808080, 0xff646464u, 0xff646464u, 0xff48c848u},
        // alpha not saturated: the plain premultiplied sum whatever the zero point
        {0xd7, BD_MODE_SATURATE, 0x808080, 0x60403020u, 0x40302010u, 0xa0705030u},
        // alpha saturates by 65: mul(128, 65) = 33 comes off every colour byte
        {0xd7, BD_MODE_SATURATE, 0x808080, 0xc0604020u, 0x80402010u, 0xff7f3f0fu},
        // zero point 0: plusw wraps colour, alpha saturates
        {0xd0, 0, 0, 0xc8c86432u, 0x64649632u, 0xff2cfa64u},
    };
    for (int fast : {1, 0})
        for (const auto &c : cases) {
            bd_pixel_fast = fast;
            SCOPED_TRACE(testing::Message() << std::hex << c.opcode << " " << c.a << " + " << c.b);
            *r.px(DST) = c.a;
            ASSERT_EQ(r.exec({reg_write(BD_REG_ZERO, c.zero),
                              command(c.opcode << 24 | c.mode | 1, bd_routing(BD_A_ROW, BD_B_CONST, BD_COV_FULL), c.b, 0, 0,
                                      r.addr(DST))}),
                      0u);
            EXPECT_EQ(*r.px(DST), c.want);
        }
    bd_pixel_fast = 1;
}

// The fast kernels, baseline and AVX2, give the general path's bytes for any words at all, with
// coverage as an antialiased span's (stretches of 255 and of 0 between random bytes), and so do
// the kernels that take a flat B as one word.  The word kernels and the premultiply pass also on
// a destination whose pixels come in groups of eight opaque ones, of zeros, of colourless ones, of
// transparent ones with colour and of any words (a page's lines), which the kernels may pass over
// or fill without arithmetic.
TEST(PixelOperators, FastKernelsEqualTheGeneralPath)
{
    const int n = 301;
    std::mt19937 rng(7);
    row a = random_words(rng, n), b = random_words(rng, n);
    for (int i = 0; i < n; i += 5)
        a[i] &= 0xffffffu, b[i + 1 < n ? i + 1 : i] |= 0xff000000u;
    row grouped(n);
    for (int i = 0; i < n; i++) {
        const uint32_t kinds[5] = {a[i], a[i] | 0xff000000u, 0u, a[i] & 0xff000000u, a[i] & 0xffffffu};
        grouped[i] = kinds[i / 8 % 5];
    }
    std::vector<uint8_t> cov(n);
    for (int i = 0; i < n; i++) {
        const int stretch = i / 37 % 3;
        cov[i] = stretch == 1 ? 255 : stretch == 2 ? 0 : (uint8_t)(rng() % 256);
    }
    bd_pixel_fast = 0;
    const bd_px_table *general = bd_px_kernels();
    for (int fast : {1, 2}) {
        bd_pixel_fast = fast;
        const bd_px_table *t = bd_px_kernels();
        for (int op = 0; op < BD_PX_OPS; op++)
            for (uint32_t z : {0u, 0x4080c0u}) {
                bd_px_args g{};
                g.op = op;
                bd_px_set_rop(&g, (uint32_t)op);
                for (int c = 0; c < 3; c++)
                    g.zero[c] = (z >> (8 * c)) & 0xffu;
                row x = a, y = a;
                bd_px_pick(t, &g)(x.data(), b.data(), n, &g);
                bd_px_pick(general, &g)(y.data(), b.data(), n, &g);
                EXPECT_EQ(x, y) << "operator " << op << " zero points " << std::hex << z << " fast " << fast;
                if (bd_px_masked_row masked = bd_px_pick_masked(t, &g)) {
                    row scaled = b;
                    x = a, y = a;
                    masked(x.data(), b.data(), cov.data(), n, &g);
                    general->scale(scaled.data(), cov.data(), n);
                    bd_px_pick(general, &g)(y.data(), scaled.data(), n, &g);
                    EXPECT_EQ(x, y) << "operator " << op << " in a coverage mask, fast " << fast;
                }
                if (op > BD_PX_XOR)
                    continue;
                for (const row *d : {&a, &grouped})
                    for (uint32_t w : {b[2], b[3] | 0xff000000u, 0u}) {
                        const char *dest = d == &a ? "" : " on grouped pixels";
                        row flat(n, w), scaled(n, w);
                        general->scale(scaled.data(), cov.data(), n);
                        if (bd_px_word_row word = t->word[op]) {
                            x = *d, y = *d;
                            word(x.data(), w, n, &g);
                            bd_px_pick(general, &g)(y.data(), flat.data(), n, &g);
                            EXPECT_EQ(x, y) << "operator " << op << " with a word " << std::hex << w << dest;
                        }
                        if (bd_px_word_masked_row word = t->word_masked[op]) {
                            x = *d, y = *d;
                            word(x.data(), w, cov.data(), n, &g);
                            bd_px_pick(general, &g)(y.data(), scaled.data(), n, &g);
                            EXPECT_EQ(x, y) << "operator " << op << " with a word " << std::hex << w << " in a coverage mask"
                                            << dest;
                        }
                    }
            }
        row x, y;
        for (const row *d : {&a, &grouped}) {
            x = *d, y = *d;
            t->premultiply(x.data(), n), general->premultiply(y.data(), n);
            EXPECT_EQ(x, y) << "premultiply" << (d == &a ? "" : " on grouped pixels");
        }
        x = a, y = a;
        t->unpremultiply(x.data(), n), general->unpremultiply(y.data(), n);
        EXPECT_EQ(x, y) << "unpremultiply";
        x = a, y = a;
        t->scale(x.data(), cov.data(), n), general->scale(y.data(), cov.data(), n);
        EXPECT_EQ(x, y) << "scale";
        x = a, y = a;
        t->blend(x.data(), b.data(), cov.data(), n), general->blend(y.data(), b.data(), cov.data(), n);
        EXPECT_EQ(x, y) << "blend";
    }
    bd_pixel_fast = 1;
}

// Un-premultiplying is the general path's for every alpha, with the colour bytes that sit at the
// edges of the divide rule (0, 1, just below, at and above alpha, 255), in every lane of the
// eight-pixel kernels and in the rows' last few pixels; so is the one-pass form that leaves
// opaque and colourless pixels unwritten, on that row and on one where such pixels come in
// groups of eight among the others.
TEST(PixelOperators, UnpremultiplyEqualsTheGeneralPathForEveryAlpha)
{
    row a;
    for (uint32_t alpha = 0; alpha < 256; alpha++)
        for (uint32_t c : {0u, 1u, alpha ? alpha - 1 : 0u, alpha, alpha < 255 ? alpha + 1 : 255u, 254u, 255u, 0x80u})
            a.push_back(alpha << 24 | c << 16 | (255 - c) << 8 | (c * 7 & 0xffu));
    a.resize(a.size() + 5, 0x7f404040u);
    row grouped;
    for (size_t i = 0; i < a.size(); i++)
        grouped.push_back(i / 8 % 3 == 0 ? a[i] : i / 8 % 3 == 1 ? 0xff000000u | a[i] : a[i] & 0xff000000u);
    bd_pixel_fast = 0;
    const bd_px_table *general = bd_px_kernels();
    for (const row *r : {&a, &grouped}) {
        row want = *r;
        general->unpremultiply(want.data(), (int)want.size());
        for (int fast : {1, 2})
            for (int from : {0, 3}) {
                bd_pixel_fast = fast;
                const bd_px_table *t = bd_px_kernels();
                for (auto kernel : {t->unpremultiply, t->unpremultiply_partial}) {
                    if (!kernel) continue;
                    row x = *r;
                    kernel(x.data() + from, (int)x.size() - from);
                    for (size_t i = (size_t)from; i < x.size(); i++)
                        ASSERT_EQ(x[i], want[i]) << "pixel " << std::hex << (*r)[i] << " fast " << fast << " from "
                                                 << from << (kernel == t->unpremultiply ? "" : " one pass");
                }
            }
    }
    bd_pixel_fast = 1;
}

// A row through a port word gives what each pixel through it gives alone: the identity with
// fill and keep bytes, a byte spread to all four, a general swizzle, a byte both filled and kept
// (kept wins), and no old row (kept bytes read 0).
TEST(PixelOperators, PortRowsEqualThePortOfEachPixel)
{
    const uint32_t ports[] = {0xe4803085u, 0xe4083080u, 0xe4073080u, 0xff003085u, 0x1b0030c0u,
                              0x39a53080u, 0xe4113080u, 0x00f03080u, 0xe40030c1u, 0x55503080u};
    std::mt19937 rng(11);
    std::vector<uint32_t> in(77), old(77), got(77);
    for (uint32_t port : ports)
        for (int with_old = 0; with_old < 2; with_old++) {
            for (size_t i = 0; i < in.size(); i++)
                in[i] = (uint32_t)rng(), old[i] = (uint32_t)rng();
            uint32_t fill = (uint32_t)rng();
            bd_px_port_row(got.data(), in.data(), with_old ? old.data() : nullptr, (int)in.size(), port, fill);
            for (size_t i = 0; i < in.size(); i++)
                ASSERT_EQ(got[i], bd_px_port(port, fill, in[i], with_old ? old[i] : 0))
                    << std::hex << "port " << port << " pixel " << std::dec << i << (with_old ? " with" : " without")
                    << " an old row";
        }
}
