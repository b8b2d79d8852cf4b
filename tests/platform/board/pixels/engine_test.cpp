// The pixel engine's sources, ports, transfers, passes, colour matrix and filters, executed as
// queue entries; checked against pixman, the library's divide and multiply tables, and the host
// rules of the back end's software paths.  Then the refusals and the retry after a fault.
#include "tests/platform/board/pixels/pixel_rig.h"

#include "pfvra/pix/pix.h"

#include <sys/mman.h>

#include <cmath>
#include <memory>

namespace {

const uint32_t DST = 0x10000, SRC = 0x20000, AUX = 0x30000;

uint32_t pack(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t a) { return c0 | c1 << 8 | c2 << 16 | a << 24; }

// A pixman linear gradient sampled at pixel centres 0 .. n - 1 from colour p to colour q.
row pm_gradient(uint32_t p, uint32_t q, int n)
{
    row out(n, 0);
    pixman_gradient_stop_t stops[2];
    for (int s = 0; s < 2; s++) {
        uint32_t w = s ? q : p;
        stops[s].x = pixman_int_to_fixed(s);
        stops[s].color = {(uint16_t)(byte_of(w, 2) * 257), (uint16_t)(byte_of(w, 1) * 257),
                          (uint16_t)(byte_of(w, 0) * 257), (uint16_t)(byte_of(w, 3) * 257)};
    }
    pixman_point_fixed_t p1 = {pixman_double_to_fixed(0.5), 0}, p2 = {pixman_double_to_fixed(n - 0.5), 0};
    pixman_image_t *g = pixman_image_create_linear_gradient(&p1, &p2, stops, 2);
    pixman_image_set_repeat(g, PIXMAN_REPEAT_PAD);   // the last centre lies on the end point
    pixman_image_t *d = pixman_image_create_bits(PIXMAN_a8r8g8b8, n, 1, out.data(), 4 * n);
    pixman_image_composite32(PIXMAN_OP_SRC, g, nullptr, d, 0, 0, 0, 0, 0, 0, n, 1);
    pixman_image_unref(g);
    pixman_image_unref(d);
    return out;
}

}  // namespace

// Ramps (the shaded fills' three-channel, alpha and four-channel forms) against pixman's linear
// gradient; a one-pixel ramp is its first word.
TEST(PixelSources, RampsMatchPixmanGradients)
{
    pixel_rig r;
    const uint32_t routing = bd_routing(BD_A_NONE, BD_B_RAMP, BD_COV_CONST);
    struct ramp_case {
        uint32_t opcode, from, to, n;
    } const cases[] = {
        {0xcd, pack(10, 200, 255, 0xff), pack(250, 0, 3, 0xff), 97},
        {0xcf, pack(0, 255, 128, 0xff), pack(255, 0, 129, 0xff), 300},
        {0xce, pack(0, 0, 0, 0x10), pack(0, 0, 0, 0xf0), 45},
        {0xcf, pack(1, 2, 3, 0xff), pack(200, 100, 50, 0xff), 2},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(r.exec({command(c.opcode << 24 | c.n, routing, c.from, c.to, 255, r.addr(DST))}, 1), 0u);
        EXPECT_LE(max_byte_diff(r.get_row(DST, c.n), pm_gradient(c.from, c.to, (int)c.n)), 1) << std::hex << c.opcode;
        EXPECT_EQ(*r.px(DST), c.opcode == 0xce ? c.from & 0xff000000u : c.from);
        EXPECT_EQ(*r.px(DST + 4 * (c.n - 1)), c.opcode == 0xce ? c.to & 0xff000000u : c.to) << "ends on the second word";
    }
    ASSERT_EQ(r.exec({command(0xcf000001u, routing, 0x11223344u, 0x99887766u, 255, r.addr(DST))}, 1), 0u);
    EXPECT_EQ(*r.px(DST), 0x11223344u);
}

// A ramp between equal words (how the back end sends a flat colour) is that word at every pixel:
// composited over a row with a coverage row and at full coverage, under operators that read and
// that ignore the line, it gives what a source row of that word gives (words of one byte four
// times among them: white paper, grey, zeros).
TEST(PixelSources, FlatRampIsASourceRowOfItsWord)
{
    pixel_rig r;
    std::mt19937 rng(58);
    const uint32_t n = 300, COVER = 0x40000, FLAT = 0x50000;
    row a = random_row(rng, n);
    std::vector<uint8_t> cov(n);
    for (auto &c : cov)
        c = (uint8_t)(rng() % 3 == 0 ? 0 : rng() % 256);
    memcpy(r.mem + COVER, cov.data(), n);
    for (uint32_t colour : {0x80ff2010u, 0xff000000u, 0u, 0x40302010u, 0xffffffffu, 0x80808080u})
        for (uint32_t w0 : {0xc1400000u, 0xcf400000u, 0xcf000000u, 0xc3600000u})
            for (uint32_t code : {BD_COV_BYTE_ROW, BD_COV_FULL}) {
                r.put_row(FLAT, row(n, colour));
                auto paint = [&](uint32_t source, uint32_t src) {
                    r.put_row(DST, a);
                    EXPECT_EQ(r.exec({command(w0 | n, bd_routing(BD_A_ROW, source, code), src, colour,
                                              r.addr(COVER), r.addr(DST))}),
                              0u);
                    return r.get_row(DST, n);
                };
                EXPECT_EQ(paint(BD_B_RAMP, colour), paint(BD_B_ROW, r.addr(FLAT)))
                    << std::hex << colour << " " << w0 << " " << code;
            }
}

// The un-premultiplying pass changes the pixels that are neither opaque nor 0, each by the divide
// table, and leaves the others, in runs of every length from every alignment.
TEST(PixelPasses, UnpremultiplyPassSkipsOpaqueAndEmptyPixels)
{
    pix_tables_init();
    pixel_rig r;
    std::mt19937 rng(59);
    const uint32_t n = 2000;
    row line(n);
    for (uint32_t i = 0; i < n;) {
        uint32_t len = 1 + rng() % 9, kind = rng() % 3;
        for (uint32_t k = 0; k < len && i < n; k++, i++) {
            uint32_t a = kind == 0 ? 255 : kind == 1 ? 0 : 1 + rng() % 254, v = a << 24;
            for (int c = 0; c < 3 && a; c++)
                v |= (uint32_t)(rng() % (a + 1)) << (8 * c);
            line[i] = kind == 1 ? 0 : v;
        }
    }
    row want = line;
    for (auto &p : want)
        if (p != 0 && p < 0xff000000u)
            for (int k = 0; k < 3; k++)
                p = (p & ~(0xffu << (8 * k))) | (uint32_t)pix_div_table[p >> 24][byte_of(p, k)] << (8 * k);
    for (int fast : {1, 0})
        for (uint32_t start : {0u, 1u, 2u, 3u}) {
            bd_pixel_fast = fast;
            r.put_row(DST, line);
            ASSERT_EQ(r.exec({reg_write(BD_REG_COUNT, n - start),
                              command(0xc4800000u | BD_CMD_LONG, 0x8d8bab80u, 0, 0, 255, r.addr(DST + 4 * start))}),
                      0u);
            row got = r.get_row(DST, n), expect = line;
            std::copy(want.begin() + start, want.end(), expect.begin() + start);
            EXPECT_EQ(got, expect) << "fast " << fast << " from " << start;
        }
    bd_pixel_fast = 1;
}

// Tile rows wrap at their length from offset g; the source port fills bytes from register 0x75
// (a flat colour with an opacity row); the destination port and the output port keep bytes.
TEST(PixelSources, TileRowsAndPortWords)
{
    pixel_rig r;
    std::mt19937 rng(5);
    const uint32_t n = 40, len = 7, g = 5;
    row tile = random_row(rng, len), a = random_row(rng, n);
    r.put_row(SRC, tile);
    r.put_row(DST, a);
    ASSERT_EQ(r.exec({command(0xcf000000u | n, bd_routing(BD_A_NONE, BD_B_TILE, BD_COV_FULL), r.addr(SRC),
                              bd_tile_word(g, 4 * len), 0, r.addr(DST))}),
              0u);
    row want(n);
    for (uint32_t i = 0; i < n; i++)
        want[i] = tile[(g + i) % len];
    EXPECT_EQ(r.get_row(DST, n), want) << "tile row";

    // Flat colour 0x00a0c0e0 with the opacity row's alpha, premultiplied, over the line.
    row opacity = random_words(rng, n), source(n);
    r.put_row(SRC, opacity);
    r.put_row(DST, a);
    for (uint32_t i = 0; i < n; i++)
        source[i] = 0x00a0c0e0u | (opacity[i] & 0xff000000u);
    ASSERT_EQ(r.exec({reg_write(BD_REG_B_FILL, 0x00a0c0e0u), reg_write(BD_REG_B_PORT, 0xe4703085u),
                      command(0xc1400000u | n, bd_routing(BD_A_ROW, BD_B_ROW | BD_B_PORT, BD_COV_CONST), r.addr(SRC), 0, 255,
                              r.addr(DST))}),
              0u);
    want = a;
    pm_composite(PIXMAN_OP_OVER, want, pm_premultiply(source), nullptr);
    EXPECT_EQ(r.get_row(DST, n), want) << "opacity row through the source port";

    // A read with its bytes swizzled (0x1b reverses them), the result keeping byte 1 (output port).
    r.put_row(DST, a);
    ASSERT_EQ(r.exec({reg_write(BD_REG_A_PORT, bd_port(0x1b, 0, 0, BD_PORT_SRC)),
                      reg_write(BD_REG_OUT_PORT, bd_port(BD_SWIZZLE_SAME, 0, 2, BD_PORT_DST)),
                      command(0xc0000000u | n, bd_routing(BD_A_PORT, BD_B_NONE, BD_COV_FULL) | BD_ROUTE_OUT_PORT, 0, 0, 0,
                              r.addr(DST))}),
              0u);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t p = a[i], rev = byte_of(p, 3) | byte_of(p, 2) << 8 | byte_of(p, 1) << 16 | byte_of(p, 0) << 24;
        want[i] = (rev & ~0xff00u) | (p & 0xff00u);
    }
    EXPECT_EQ(r.get_row(DST, n), want) << "A through its port, output keeps byte 1";
}

// A source row whose port fills the alpha byte with 255 (a photo's pixels) is opaque: under B
// over A and copy at full coverage the result is the port's pixels whatever the mode bits.  Every
// case gives the general path's words, and those give the port's pixels; ports that leave alpha
// to the row, fill it below 255 or keep it (from no old pixel: 0), coverage below 255, other
// operators and a source a few pixels ahead of or behind the destination in the same row are
// checked alike.  The
// count crosses the runs and is split among the pixel workers.
TEST(PixelSources, OpaqueSourceThroughItsPortGivesThePortsPixels)
{
    pixel_rig r;
    std::mt19937 rng(83);
    const uint32_t n = 2100, k = 3;   // a holds k pixels before the destination and k after
    const row a = random_row(rng, n + 2 * k), b = random_words(rng, n);
    struct port_case {
        uint32_t port, fill;
        bool opaque;
    } const ports[] = {
        {0xe4803085u, 0xff000000u, true},                         // identity, alpha filled
        {bd_port(0x1b, 8, 0, BD_PORT_SRC), 0xff123456u, true},    // bytes reversed, alpha filled
        {0xe4803085u, 0x80000000u, false},                        // alpha filled below 255
        {0xe4883085u, 0xff000000u, false},                        // alpha filled and kept: 0
        {0xe4003085u, 0u, false},                                 // alpha from the row
    };
    const uint32_t ops[] = {BD_OP_B_OVER_A, BD_OP_COPY, BD_OP_A_OVER_B, BD_OP_B_ATOP_A};
    const uint32_t modes[] = {0, BD_MODE_PREMUL_B, BD_MODE_PREMUL_A | BD_MODE_PREMUL_B | BD_MODE_UNPREMUL};
    enum { APART, SAME, AHEAD, BEHIND };
    for (const port_case &pc : ports)
        for (uint32_t op : ops)
            for (uint32_t mode : modes)
                for (uint32_t cov : {BD_COV_FULL << 8, BD_COV_CONST << 8 | 255, BD_COV_CONST << 8 | 200})
                    for (int place : {APART, SAME, AHEAD, BEHIND}) {
                        SCOPED_TRACE(testing::Message() << std::hex << "port " << pc.port << " op " << op << " mode " << mode
                                                        << " coverage " << cov << " placement " << place);
                        const uint32_t src = place == APART ? SRC : place == SAME ? DST : place == AHEAD ? DST + 4 * k : DST - 4 * k;
                        row got[2];
                        for (int fast : {1, 0}) {
                            bd_pixel_fast = fast;
                            r.put_row(DST - 4 * k, a);
                            r.put_row(SRC, b);
                            ASSERT_EQ(r.exec({reg_write(BD_REG_B_PORT, pc.port), reg_write(BD_REG_B_FILL, pc.fill),
                                              command(op << 24 | mode | n,
                                                      bd_routing(BD_A_ROW, BD_B_ROW | BD_B_PORT, cov >> 8), r.addr(src), 0,
                                                      cov & 0xffu, r.addr(DST))}),
                                      0u);
                            got[fast] = r.get_row(DST, n);
                        }
                        bd_pixel_fast = 1;
                        ASSERT_EQ(got[1], got[0]);
                        if (pc.opaque && (op == BD_OP_B_OVER_A || op == BD_OP_COPY) && (cov & 0xffu) == 255 && place != BEHIND)
                            for (uint32_t i = 0; i < n; i++) {
                                uint32_t in = place == APART ? b[i] : a[place == SAME ? i + k : i + 2 * k];
                                ASSERT_EQ(got[1][i], bd_px_port(pc.port, pc.fill, in, 0)) << "pixel " << std::dec << i;
                            }
                    }
}

// Word transfers through port words: opaque from register 0x65, alpha alone, colour alone, the
// operation lists' expand of 1- to 3-byte pixels, and the immediate form.
TEST(PixelTransfers, PortWordsAndTheImmediateForm)
{
    pixel_rig r;
    std::mt19937 rng(9);
    const uint32_t n = 33;
    row src = random_words(rng, n), old = random_words(rng, n);
    auto transfer = [&](uint32_t sport, uint32_t dport, uint32_t count = 33) {
        r.put_row(DST, old);
        return r.exec({command(0x90000000u | count, BD_XFER_PIXELS, r.addr(SRC), sport, dport, r.addr(DST))});
    };
    r.put_row(SRC, src);
    ASSERT_EQ(r.exec({reg_write(BD_REG_A_FILL, 0xff000000u)}), 0u);
    ASSERT_EQ(transfer(0xe4803085u, 0xe4003080u), 0u);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_EQ(*r.px(DST + 4 * i), src[i] | 0xff000000u) << "opaque image row, pixel " << i;
    ASSERT_EQ(transfer(0xe4003085u, 0xe4073080u), 0u);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_EQ(*r.px(DST + 4 * i), (old[i] & 0xffffffu) | (src[i] & 0xff000000u)) << "alpha alone, pixel " << i;
    ASSERT_EQ(transfer(0xe4003085u, 0xe4083080u), 0u);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_EQ(*r.px(DST + 4 * i), (src[i] & 0xffffffu) | (old[i] & 0xff000000u)) << "colour alone, pixel " << i;

    // Expand: n-byte pixels p0 .. with the fill constant F = 0x44332211 in register 0xb5.
    ASSERT_EQ(r.exec({reg_write(BD_REG_OUT_FILL, 0x44332211u)}), 0u);
    const uint8_t *in = (const uint8_t *)src.data();
    struct expand_case {
        uint32_t bytes, alpha, fill_mask;
        uint32_t (*want)(const uint8_t *p);
    } const expands[] = {
        {1, 0, 0xe, [](const uint8_t *p) { return 0x44332200u | p[0]; }},
        {1, 1, 0x7, [](const uint8_t *p) { return 0x00332211u | (uint32_t)p[0] << 24; }},
        {2, 0, 0xc, [](const uint8_t *p) { return 0x44330000u | p[0] | (uint32_t)p[1] << 8; }},
        {2, 1, 0x6, [](const uint8_t *p) { return 0x00332200u | p[0] | (uint32_t)p[1] << 24; }},
        {3, 0, 0x8, [](const uint8_t *p) { return 0x44000000u | p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16; }},
        {3, 1, 0x4, [](const uint8_t *p) { return 0x00330000u | p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 24; }},
    };
    for (const auto &x : expands) {
        uint32_t sport = 0xe4003085u + ((x.bytes % 4) << 3);
        uint32_t dport = 0x24003080u + (((x.bytes + 3) % 4) << 30) + (x.fill_mask << 20);
        ASSERT_EQ(transfer(sport, dport, 20), 0u);
        for (uint32_t i = 0; i < 20; i++)
            EXPECT_EQ(*r.px(DST + 4 * i), x.want(in + x.bytes * i)) << x.bytes << " bytes, alpha " << x.alpha << ", pixel " << i;
    }

    // Immediate: the low three bytes of word 2, the fourth left alone (the filter descriptor).
    *r.px(AUX) = 0xaabbccddu;
    ASSERT_EQ(r.exec({command(BD_DESCRIPTOR, BD_XFER_IMMEDIATE, 0xfffffff9u, 0xe40030c1u, 0xe40030c0u, r.addr(AUX))}), 0u);
    EXPECT_EQ(*r.px(AUX), 0xaafffff9u);
}

// Rows longer than a run, between places in card memory (apart, in place, overlapping either
// way, off word boundaries), plain and through ports that swizzle, fill and keep: the same words
// as the reference engine's transfer through its buffers.
TEST(PixelTransfers, CardMemoryRowsGiveTheWordsOfTheBufferedTransfer)
{
    pixel_rig r;
    std::mt19937 rng(17);
    const uint32_t n = 2500;
    const row src = random_words(rng, n + 4), old = random_words(rng, n + 4);
    struct place {
        const char *name;
        uint32_t from, to;
    } const places[] = {{"apart", SRC, DST},          {"in place", DST, DST},      {"overlapping ahead", DST, DST + 8},
                        {"overlapping behind", DST + 8, DST}, {"off word boundaries", SRC + 2, DST + 1}};
    struct ports {
        const char *name;
        uint32_t sport, dport;
    } const portss[] = {{"plain", 0xe4003085u, 0xe4003080u},
                        {"swizzle, fill, keep", bd_port(0x1b, 8, 0, BD_PORT_SRC), bd_port(BD_SWIZZLE_SAME, 0, 2, BD_PORT_DST)},
                        {"keep alpha", 0xe4003085u, 0xe4083080u},
                        {"fill alpha, plain destination", 0xe4803085u, 0xe4003080u}};
    ASSERT_EQ(r.exec({reg_write(BD_REG_A_FILL, 0x5a000000u), reg_write(BD_REG_OUT_FILL, 0x00a50000u)}), 0u);
    for (const place &pl : places)
        for (const ports &po : portss) {
            row got[2];
            for (int fast : {1, 0}) {
                bd_pixel_fast = fast;
                r.put_row(SRC, src);
                r.put_row(DST, old);
                EXPECT_EQ(r.exec({command(0x90000000u | n, BD_XFER_PIXELS, r.addr(pl.from), po.sport, po.dport, r.addr(pl.to))}), 0u);
                got[fast] = r.get_row(DST, n + 4);
            }
            bd_pixel_fast = 1;
            EXPECT_EQ(got[1], got[0]) << pl.name << ", " << po.name;
        }
}

// The operation lists' CMYK step on the card: 255 (k + x (1 - k)) rounded, alpha 255; which is
// pixman's OVER of (k, k, k, k) on x.
TEST(PixelCmyk, ConversionMatchesTheSoftwareStep)
{
    pixel_rig r;
    std::mt19937 rng(11);
    const uint32_t n = 300;
    row ink = random_words(rng, n);
    ink[0] = 0, ink[1] = 0xffffffffu, ink[2] = 0xff000000u, ink[3] = 0x00ffffffu;
    r.put_row(SRC, ink);
    ASSERT_EQ(r.exec({command(0x90000000u | n, BD_XFER_WORDS, r.addr(SRC), 0xe4003085u, 0xe4003080u, r.addr(DST)),
                      reg_write(BD_REG_A_PORT, 0xff003085u), reg_write(BD_REG_OUT_FILL, 0xff000000u),
                      reg_write(BD_REG_OUT_PORT, 0xe4803080u),
                      command(0xc0000000u | n, 0x9b8dab90u, r.addr(SRC), 0, 255, r.addr(DST))}),
              0u);
    row got = r.get_row(DST, n), spread(n), pm = ink;
    for (uint32_t i = 0; i < n; i++) {
        double k = byte_of(ink[i], 3) / 255.0;
        for (int c = 0; c < 3; c++) {
            double x = byte_of(ink[i], c) / 255.0;
            EXPECT_EQ(byte_of(got[i], c), (uint32_t)std::lround(255 * (k + x * (1 - k)))) << "pixel " << i << " byte " << c;
        }
        EXPECT_EQ(byte_of(got[i], 3), 255u);
        spread[i] = byte_of(ink[i], 3) * 0x01010101u;
    }
    pm_composite(PIXMAN_OP_OVER, pm, spread, nullptr);
    for (auto &p : pm)
        p |= 0xff000000u;
    EXPECT_EQ(got, pm);
}

// The passes over every (colour, alpha) pair: un-premultiply by the divide table, premultiply by
// the multiply table, in place and as converting copies; the background clears.
TEST(PixelPasses, PremultiplyPassesAndConvertingCopies)
{
    pix_tables_init();
    pixel_rig r;
    const uint32_t n = 65536, P1 = 0x100000, P2 = 0x180000, OUT = 0x200000;
    row all(n);
    for (uint32_t i = 0; i < n; i++)
        all[i] = (i >> 8) << 24 | (i & 0xff) * 0x010101u;
    auto check = [&](uint32_t off, int unpremultiply) {
        row got = r.get_row(off, n);
        int bad = 0;
        for (uint32_t i = 0; i < n && bad < 5; i++) {
            uint32_t a = i >> 8, c = i & 0xff;
            uint32_t v = unpremultiply ? pix_div_table[a][c] : pix_mul_table[a][c];
            if (got[i] != (a << 24 | v * 0x010101u))
                ADD_FAILURE() << "alpha " << a << " colour " << c << " gives " << std::hex << got[i], bad++;
        }
    };
    for (int fast : {1, 0}) {
        bd_pixel_fast = fast;
        r.put_row(P1, all);
        r.put_row(P2, all);
        ASSERT_EQ(r.exec({reg_write(BD_REG_COUNT, n),
                          command(0xc4800000u | BD_CMD_LONG, 0x8d8bab80u, 0, 0, 255, r.addr(P1)),
                          command(0xc4200000u | BD_CMD_LONG, 0x8d8bab80u, 0, 0, 255, r.addr(P2))}),
                  0u);
        check(P1, 1);
        check(P2, 0);
        r.put_row(P2, all);
        ASSERT_EQ(r.exec({reg_write(BD_REG_COUNT, n), command(0xcf800000u | BD_CMD_LONG, 0x8b8dab80u, r.addr(P2), 0, 255, r.addr(OUT))}), 0u);
        check(OUT, 1);
        ASSERT_EQ(r.exec({reg_write(BD_REG_COUNT, n), command(0xcf400000u | BD_CMD_LONG, 0x8b8dab80u, r.addr(P2), 0, 255, r.addr(OUT))}), 0u);
        check(OUT, 0);
        r.put_row(OUT, row(101, 0x80402010u));
        ASSERT_EQ(r.exec({command(0xcc000000u | 100, 0x8b8bab80u, 0, 0, 255, r.addr(OUT))}), 0u);
        row cleared(101, 0);
        cleared[100] = 0x80402010u;
        EXPECT_EQ(r.get_row(OUT, 101), cleared) << "the background clears its span";
    }
    bd_pixel_fast = 1;
}

namespace {

// The card matrix from a 4 x 5 matrix (row j: output j) in channel units (offsets as fractions
// of a channel): block i holds column i (input i into outputs 0-3), then output i's offset, each
// 24-bit little-endian with 12 fraction bits.  m is replaced by the values the card holds.
std::vector<uint8_t> card_matrix(double m[20])
{
    std::vector<uint8_t> b(64);
    auto put = [&](int at, double &v) {
        int32_t q = (int32_t)std::lround(v * 4096);
        for (int k = 0; k < 3; k++)
            b[at + k] = (uint8_t)(q >> (8 * k));
        v = (double)((int32_t)((uint32_t)q << 8) >> 8) / 4096;
    };
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++)
            put(16 * i + 3 * j, m[5 * j + i]);
        put(16 * i + 12, m[5 * i + 4]);
    }
    return b;
}

// The back end's host rule: Σ p_i e(5j + i) + 255 e(5j + 4), then saturated (rounded half up) or
// wrapped (rounded half away from zero, modulo 256).
uint32_t host_matrix(const double m[20], uint32_t p, int wrap)
{
    uint32_t r = 0;
    for (int j = 0; j < 4; j++) {
        double v = 255 * m[5 * j + 4];
        for (int i = 0; i < 4; i++)
            v += byte_of(p, i) * m[5 * j + i];
        uint32_t b;
        if (wrap)
            b = (uint32_t)((int64_t)std::round(v) & 0xff);
        else
            b = v <= 0 ? 0 : v >= 255 ? 255 : (uint32_t)(v + 0.5);
        r |= b << (8 * j);
    }
    return r;
}

}  // namespace

TEST(PixelMatrix, SaturatingAndWrappingFormsFollowTheHostRule)
{
    pixel_rig r;
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> f(-1.5, 1.5), o(-0.5, 0.5);
    const uint32_t n = 200;
    for (int wrap : {0, 1})
        for (int trial = 0; trial < 3; trial++) {
            double m[20];
            for (int i = 0; i < 20; i++)
                m[i] = i % 5 == 4 ? o(rng) : f(rng);
            std::vector<uint8_t> w = card_matrix(m);
            memcpy(r.mem + AUX, w.data(), 64);
            row p = random_words(rng, n);
            r.put_row(DST, p);
            ASSERT_EQ(r.exec({command((wrap ? BD_MATRIX_WRAP : BD_MATRIX_CLAMP) | n, 0x8def0080u, r.addr(DST), r.addr(AUX), 0,
                                      r.addr(DST))}),
                      0u);
            row want(n);
            for (uint32_t i = 0; i < n; i++)
                want[i] = host_matrix(m, p[i], wrap);
            EXPECT_EQ(r.get_row(DST, n), want) << "trial " << trial << " wrap " << wrap;
        }
    // -1 wraps to 255; the saturating form gives 0.
    double neg[20] = {0, 0, 0, 0, -1.0 / 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0 / 255};
    std::vector<uint8_t> w = card_matrix(neg);
    memcpy(r.mem + AUX, w.data(), 64);
    *r.px(DST) = 0x12345678u;
    ASSERT_EQ(r.exec({command(BD_MATRIX_WRAP | 1, 0x8def0080u, r.addr(DST), r.addr(AUX), 0, r.addr(SRC))}), 0u);
    EXPECT_EQ(*r.px(SRC), 0x010000ffu);
    ASSERT_EQ(r.exec({command(BD_MATRIX_CLAMP | 1, 0x8def0080u, r.addr(DST), r.addr(AUX), 0, r.addr(SRC))}), 0u);
    EXPECT_EQ(*r.px(SRC), 0x01000000u);
}

namespace {

// A neighbourhood ring of rows in card memory with its row table (2 x rows - 1 entries), and
// kernels in the card's format.
struct ring {
    pixel_rig &r;
    uint32_t rows, width;
    std::vector<row> data;
    static const uint32_t RING = 0x40000, TABLE = 0x50000;
    ring(pixel_rig &rig, std::mt19937 &rng, uint32_t rows_, uint32_t width_) : r(rig), rows(rows_), width(width_)
    {
        for (uint32_t i = 0; i < rows; i++) {
            data.push_back(random_row(rng, width));
            r.put_row(row_off(i), data.back());
        }
        for (uint32_t i = 0; i < 2 * rows - 1; i++)
            *r.px(TABLE + 4 * i) = r.addr(row_off(i % rows));
    }
    uint32_t row_off(uint32_t i) const { return RING + 4 * (width + 15) * i; }
    uint32_t table(uint32_t first) const { return r.addr(TABLE + 4 * first); }
};

// A kernel block as the library writes it: the smallest class whose range holds every tap, a
// stale start column (the descriptor must replace it), the identity transform when rect, then the
// taps in snake order over groups of `per`.  The taps become the values the card holds; answers
// the block's address and the class.
uint32_t put_kernel(pixel_rig &r, uint32_t off, std::vector<double> &k, uint32_t per, bool rect, int *klass = nullptr)
{
    int a = 0;
    for (double c : k)
        while (!(c >= -std::ldexp(1.0, 2 * a - 7) && c < std::ldexp(1.0, 2 * a - 7)))
            a++;
    double scale = std::ldexp(1.0, 26 - 2 * a);
    uint32_t *w = r.px(off), at = 1;
    w[0] = (uint32_t)a << 24 | 0xffffffu;
    if (rect) {
        for (int i = 1; i < 12; i++)
            w[i] = i == 4 || i == 10;
        at = 12;
    }
    for (double &c : k)
        c = std::lround(c * scale) / scale;
    for (size_t i = 0; i < k.size(); i++) {
        size_t g = i / per, j = i % per, src = g * per + (g % 2 == 0 ? j : per - 1 - j);
        w[at + i] = (uint32_t)std::lround(k[src] * scale) & 0xfffffu;
    }
    w[at] += (uint32_t)(k.size() - 1) << 24;
    if (klass)
        *klass = a;
    return r.addr(off);
}

// The back end's host sum: Σ coefficient x sample + 0.5 (+ bias), 0 below 1, 255 from 255 on.
uint32_t host_byte(double v) { return v < 1 ? 0 : v >= 255 ? 255 : (uint32_t)v; }

}  // namespace

TEST(PixelFilters, ConvolutionMaskBiasAndFoldedRowsMatchTheHostSums)
{
    pixel_rig r;
    std::mt19937 rng(17);
    const uint32_t width = 40, n = 20, span_x = 5, KERNEL = 0x60000;
    ring g(r, rng, 3, width);
    std::uniform_real_distribution<double> u(-0.3, 0.6);
    std::vector<double> k(9);
    for (auto &c : k)
        c = u(rng);
    int klass;
    uint32_t kaddr = put_kernel(r, KERNEL, k, 3, true, &klass);
    int32_t x0 = (int32_t)span_x - 1;
    auto expected = [&](int ch, uint32_t i, double bias) {
        double v = 0.5 + bias;
        for (uint32_t rr = 0; rr < 3; rr++)
            for (uint32_t kk = 0; kk < 3; kk++)
                v += k[3 * rr + kk] * byte_of(g.data[rr][x0 + i + kk], ch);
        return host_byte(v);
    };
    // All channels, no bias.
    ASSERT_EQ(r.exec({command(BD_DESCRIPTOR, 0, (uint32_t)x0, 0xe40030c1u, 0xe40030c0u, kaddr),
                      command(BD_FILTER_CONVOLVE | n, bd_kernel_word(3, 3, 1, 0), kaddr, g.table(0), 0, r.addr(DST))}),
              0u);
    for (uint32_t i = 0; i < n; i++)
        for (int ch = 0; ch < 4; ch++)
            EXPECT_EQ(byte_of(*r.px(DST + 4 * i), ch), expected(ch, i, 0)) << "pixel " << i << " byte " << ch;

    // Channels 0 and 3 selected (mask 9): the centre row is copied first and the mask word keeps
    // bytes 1 and 2; the bias (register 0xa7) applies to colour channel 0 (opcode bit 24).
    uint32_t m = 9, nm = ~m;
    uint32_t mask_word = (((((nm & 1) << 2 | (nm & 2)) << 2 | (nm & 4)) << 2 | (nm & 8)) << 13) | 0xe4003080u;
    double bias = 37.25;   // the bias register has 4 fraction bits fewer than the taps
    uint32_t centre = r.addr(g.row_off(1) + 4 * span_x);
    ASSERT_EQ(r.exec({command(BD_DESCRIPTOR, 0, (uint32_t)x0, 0xe40030c1u, 0xe40030c0u, kaddr),
                      command(0x90000000u | n, BD_XFER_PIXELS, centre, 0xe4003085u, 0xe4003080u, r.addr(DST)),
                      reg_write(BD_REG_OUT_PORT, mask_word), reg_write(BD_REG_ZERO, (uint32_t)(int32_t)std::ldexp(bias, 22 - 2 * klass)),
                      command((BD_FILTER_CONVOLVE | bd_channel_bit(0)) | n, bd_kernel_word(3, 3, 1, 1), kaddr, g.table(0), 0,
                              r.addr(DST))}),
              0u);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t p = *r.px(DST + 4 * i);
        EXPECT_EQ(byte_of(p, 0), expected(0, i, bias)) << "pixel " << i;
        EXPECT_EQ(byte_of(p, 3), expected(3, i, 0)) << "pixel " << i;
        EXPECT_EQ(p & 0xffff00u, g.data[1][span_x + i] & 0xffff00u) << "pixel " << i << " keeps the centre row";
    }

    // A single row of 24 coefficients, folded as 3 x 8 for storage, over the oldest row.
    std::vector<double> long_row(24);
    for (auto &c : long_row)
        c = u(rng) / 4;
    kaddr = put_kernel(r, KERNEL, long_row, 8, false);
    const uint32_t span = 12, n2 = 10;
    int32_t x1 = (int32_t)span - 23 / 2;
    ASSERT_EQ(r.exec({command(BD_DESCRIPTOR, 0, (uint32_t)x1, 0xe40030c1u, 0xe40030c0u, kaddr),
                      command(BD_FILTER_CONVOLVE | n2, bd_kernel_word(3, 8, 0, 0), kaddr, g.table(2), 0, r.addr(DST))}),
              0u);
    for (uint32_t i = 0; i < n2; i++)
        for (int ch = 0; ch < 4; ch++) {
            double v = 0.5;
            for (uint32_t kk = 0; kk < 24; kk++)
                v += long_row[kk] * byte_of(g.data[2][x1 + i + kk], ch);
            EXPECT_EQ(byte_of(*r.px(DST + 4 * i), ch), host_byte(v)) << "folded, pixel " << i;
        }
}

// Gradients: each kernel's response truncated and its magnitude taken into a temporary row, the
// rows then summed by the all-ones kernel through a list of row addresses.
TEST(PixelFilters, GradientMagnitudesAndTheCombiningCommand)
{
    pixel_rig r;
    std::mt19937 rng(19);
    const uint32_t width = 30, n = 16, span_x = 4, T0 = 0x70000, T1 = 0x71000, LIST = 0x72000;
    ring g(r, rng, 3, width);
    std::vector<double> sx = {-1, 0, 1, -2, 0, 2, -1, 0, 1}, sy = {-1, -2, -1, 0, 0, 0, 1, 2, 1};
    std::vector<double> ones = {1, 1};
    uint32_t kx = put_kernel(r, 0x60000, sx, 3, true), ky = put_kernel(r, 0x61000, sy, 3, true);
    uint32_t ks = put_kernel(r, 0x62000, ones, 1, true);
    *r.px(0x62000) &= 0xff000000u;   // the summing kernel is used without a descriptor
    *r.px(LIST) = r.addr(T0), *r.px(LIST + 4) = r.addr(T1);
    int32_t x0 = (int32_t)span_x - 1;
    ASSERT_EQ(r.exec({command(BD_DESCRIPTOR, 0, (uint32_t)x0, 0xe40030c1u, 0xe40030c0u, kx),
                      command(BD_FILTER_MAGNITUDE | n, bd_kernel_word(3, 3, 1, 0), kx, g.table(1), 0, r.addr(T0)),
                      command(BD_DESCRIPTOR, 0, (uint32_t)x0, 0xe40030c1u, 0xe40030c0u, ky),
                      command(BD_FILTER_MAGNITUDE | n, bd_kernel_word(3, 3, 1, 0), ky, g.table(1), 0, r.addr(T1)),
                      command(BD_FILTER_MAGNITUDE | n, bd_kernel_word(2, 1, 1, 0), ks, r.addr(LIST), 0, r.addr(DST))}),
              0u);
    for (uint32_t i = 0; i < n; i++)
        for (int ch = 0; ch < 4; ch++) {
            double total = 0;
            for (const auto *k : {&sx, &sy}) {
                double v = 0;
                for (uint32_t rr = 0; rr < 3; rr++)
                    for (uint32_t kk = 0; kk < 3; kk++)
                        v += (*k)[3 * rr + kk] * byte_of(g.data[(1 + rr) % 3][x0 + i + kk], ch);
                total += std::fabs(std::trunc(v));
            }
            EXPECT_EQ(byte_of(*r.px(DST + 4 * i), ch), host_byte(total + 0.5)) << "pixel " << i << " byte " << ch;
        }
}

// A source row on a page the table does not map yet: a translation fault, the destination as it
// was; once mapped and acknowledged the retried entry composites exactly once.
TEST(PixelEngine, FaultLeavesTheDestinationAndTheRetryCompositesOnce)
{
    pixel_rig r;
    std::mt19937 rng(23);
    const uint32_t n = 1500;   // two runs, the source across a page boundary
    host_block h(3);
    row a = random_row(rng, n), b = random_row(rng, n);
    memcpy(h.p + 100, b.data(), 4 * n);
    r.map_page(h.addr(0), h.phys[0], 1);
    r.put_row(DST, a);
    uint32_t done = r.completed(0);
    uint32_t ev = r.exec({command(0xc1000000u | n, bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_FULL), h.addr(100), 0, 0, r.addr(DST))});
    EXPECT_EQ(ev & BD_EV_FAULT, BD_EV_FAULT);
    EXPECT_EQ(r.get_row(DST, n), a) << "nothing written before the fault";
    EXPECT_EQ(r.completed(0), done);
    r.map(h, 1);
    bd_set_word(r.b, BD_W_EVENT, BD_EV_FAULT);
    bd_run_until_idle(r.b, 100);
    EXPECT_EQ(bd_word(r.b, BD_W_EVENT), 0u);
    EXPECT_EQ(r.completed(0), done + 1);
    row want = a;
    pm_composite(PIXMAN_OP_OVER, want, b, nullptr);
    EXPECT_EQ(r.get_row(DST, n), want);
}

// A command split among the workers into card memory never written before: the destination's
// pages are made resident for it, and only they (the card's memory grows by what it writes).
TEST(PixelEngine, SplitCommandsMakeOnlyTheirDestinationResident)
{
    pixel_rig r;
    std::mt19937 rng(29);
    const uint32_t n = 3000, SRC_ROW = 0x100000, FRESH = 0x300000;   // split from 2048; 12000 bytes: three pages
    row b = random_row(rng, n);
    r.put_row(SRC_ROW, b);
    auto resident = [&r](uint32_t off) {
        unsigned char v = 0;
        EXPECT_EQ(mincore(r.mem + off, 4096, &v), 0);
        return v & 1;
    };
    for (uint32_t off = FRESH - 4096; off < FRESH + 5 * 4096; off += 4096)
        ASSERT_EQ(resident(off), 0) << std::hex << off;
    ASSERT_EQ(r.exec({command(0xc1000000u | n, bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_FULL), r.addr(SRC_ROW), 0, 0,
                              r.addr(FRESH))}),
              0u);
    row want(n, 0);
    pm_composite(PIXMAN_OP_OVER, want, b, nullptr);
    EXPECT_EQ(r.get_row(FRESH, n), want);
    for (uint32_t off = FRESH - 4096; off < FRESH + 5 * 4096; off += 4096)
        EXPECT_EQ(resident(off), off >= FRESH && off < FRESH + 4 * n) << std::hex << off;
}

// Host pages the card reaches through its table, two of them: mapped in order (the card's view
// is the host's, contiguous) or crosswise (the card's second page is the host's first), so that
// bytes the card reads across the boundary lie apart in host memory.  A pair stays mapped for the
// whole test (the card keeps translations of pages it has used).
struct host_pair {
    host_block h{2};
    bool crosswise;
    host_pair(pixel_rig &r, bool crosswise, int read_only) : crosswise(crosswise)
    {
        for (uint32_t i = 0; i < 2; i++)
            r.map_page(h.addr(4096 * i), h.phys[crosswise ? 1 - i : i], read_only);
    }
    // Host byte behind the card's view at offset off.
    uint8_t *at(uint32_t off) { return h.p + (crosswise ? (off + 4096) % 8192 : off); }
    void put(uint32_t off, const void *bytes, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            *at(off + (uint32_t)i) = ((const uint8_t *)bytes)[i];
    }
    row get(uint32_t off, size_t n)
    {
        row out(n);
        for (size_t i = 0; i < 4 * n; i++)
            ((uint8_t *)out.data())[i] = *at(off + (uint32_t)i);
        return out;
    }
    uint32_t addr(uint32_t off) const { return h.addr(off); }
};

// A command's operands read and written where they lie: in card memory, in host pages in order
// (used by pointer, the whole command at once) or crosswise (taken page by page), and a source
// row that is the destination itself.  Coverage as bytes and as bits; every placement gives the
// words the command gives with everything in card memory, and those match pixman.  A destination
// on a read-only page is refused with nothing written.
TEST(PixelEngine, OperandsGiveTheSameWordsWhereverTheyLie)
{
    pixel_rig r;
    const uint32_t n = 1500, bit_offset = 5, CARD_SRC = 0x40000, CARD_COV = 0x50000;
    enum { CARD, IN_ORDER, CROSSWISE };
    struct placement {
        const char *name;
        int dst, src, cov;   // where each lies
        bool in_place;       // the source row is the destination itself
    } const placements[] = {
        {"all in card memory", CARD, CARD, CARD, false},
        {"coverage in host pages in order", CARD, CARD, IN_ORDER, false},
        {"coverage across crosswise host pages", CARD, CARD, CROSSWISE, false},
        {"source across crosswise host pages", CARD, CROSSWISE, IN_ORDER, false},
        {"destination in host pages in order", IN_ORDER, CARD, CARD, false},
        {"destination across crosswise host pages", CROSSWISE, IN_ORDER, CARD, false},
        {"source row is the destination, in card memory", CARD, CARD, IN_ORDER, true},
        {"source row is the destination, in host pages", IN_ORDER, CARD, CARD, true},
    };
    std::vector<std::unique_ptr<host_pair>> pairs;
    auto pages = [&](bool crosswise, int read_only) -> host_pair & {
        pairs.push_back(std::make_unique<host_pair>(r, crosswise, read_only));
        return *pairs.back();
    };
    int number = 0;
    for (uint32_t code : {BD_COV_BYTE_ROW, BD_COV_BIT_ROW}) {
        std::mt19937 rng(41 + code);
        row a = random_row(rng, n), b0 = random_row(rng, n);
        std::vector<uint8_t> cov(n), bytes(code == BD_COV_BYTE_ROW ? n : (bit_offset + n + 7) / 8);
        for (auto &c : cov)
            c = code == BD_COV_BIT_ROW ? (rng() % 2 ? 255 : 0) : rng() % 3 ? (uint8_t)rng() : 255;
        for (uint32_t i = 0; i < n; i++)
            if (code == BD_COV_BYTE_ROW)
                bytes[i] = cov[i];
            else if (cov[i])
                bytes[(bit_offset + i) / 8] |= (uint8_t)(0x80u >> ((bit_offset + i) % 8));
        row reference;
        for (const placement &pl : placements) {
            SCOPED_TRACE(testing::Message() << "case " << ++number << ": " << pl.name << ", coverage 0x" << std::hex << code);
            const row &b = pl.in_place ? a : b0;
            // Offsets put each operand across its pages' boundary.
            host_pair &dst_pages = pages(pl.dst == CROSSWISE, 0), &src_pages = pages(pl.src == CROSSWISE, 1),
                      &cov_pages = pages(pl.cov == CROSSWISE, 1);
            const uint32_t dst_off = 4096 - 4 * 700, src_off = 4096 - 4 * 900, cov_off = 4096 - 300;
            uint32_t dst = r.addr(DST), src = r.addr(CARD_SRC), cv = r.addr(CARD_COV);
            if (pl.dst == CARD)
                r.put_row(DST, a);
            else
                dst_pages.put(dst_off, a.data(), 4 * n), dst = dst_pages.addr(dst_off);
            if (pl.in_place)
                src = dst;
            else if (pl.src == CARD)
                r.put_row(CARD_SRC, b);
            else
                src_pages.put(src_off, b.data(), 4 * n), src = src_pages.addr(src_off);
            if (pl.cov == CARD)
                memcpy(r.mem + CARD_COV, bytes.data(), bytes.size());
            else
                cov_pages.put(cov_off, bytes.data(), bytes.size()), cv = cov_pages.addr(cov_off);
            ASSERT_EQ(r.exec({command(0xc1000000u | n, bd_routing(BD_A_ROW, BD_B_ROW, code, 0x80 | bit_offset), src, 0, cv, dst)}), 0u);
            row got = pl.dst == CARD ? r.get_row(DST, n) : dst_pages.get(dst_off, n);
            row want = a;
            pm_composite(PIXMAN_OP_OVER, want, b, &cov);
            EXPECT_LE(max_byte_diff(got, want), 1);
            if (reference.empty())
                reference = got;
            else if (!pl.in_place)
                EXPECT_EQ(got, reference);
        }
        // A destination the table maps read-only: refused before any pixel is written.
        host_pair &ro = pages(false, 1);
        ro.put(100, a.data(), 4 * n);
        EXPECT_NE(r.exec({command(0xc1000000u | n, bd_routing(BD_A_ROW, BD_B_ROW, code, 0x80 | bit_offset), r.addr(CARD_SRC), 0,
                                  r.addr(CARD_COV), ro.addr(100))}),
                  0u);
        EXPECT_EQ(ro.get(100, n), a);
        r.clear_stall();
    }
}

// Entries the card cannot execute: board event bit 3, the queue stalls, nothing written.
TEST(PixelEngine, RefusedEntriesWriteNothing)
{
    pixel_rig r;
    const uint32_t rows = bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_FULL);
    struct refusal {
        const char *why;
        card_entry e;
    } const refusals[] = {
        {"opcode 0xc9", command(0xc9000004u, rows, 0, 0, 0, 0)},
        {"A selector", command(0xc1000004u, bd_routing(0x8c, BD_B_ROW, BD_COV_FULL), 0, 0, 0, 0)},
        {"B selector", command(0xc1000004u, bd_routing(BD_A_ROW, 0x8f, BD_COV_FULL), 0, 0, 0, 0)},
        {"coverage code", command(0xc1000004u, bd_routing(BD_A_ROW, BD_B_ROW, 0xaa), 0, 0, 0, 0)},
        {"routing bit 7", command(0xc1000004u, rows & ~0x80u, 0, 0, 0, 0)},
        {"inline bytes", command(0xc1000005u, bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_BYTES), 0, 0, 0, 0)},
        {"inline bits", command(0xc100001eu, bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_BITS, 0x83), 0, 0, 0, 0)},
        {"misaligned", command(0xc1000004u, rows, 0, 0, 0, 2)},
        {"tile offset", command(0xcf000004u, bd_routing(BD_A_NONE, BD_B_TILE, BD_COV_FULL), 0, bd_tile_word(4, 16), 0, 0)},
        {"matrix mode", command(0x30200004u, 0x8def0080u, 0, 0, 0, 0)},
        {"matrix routing", command(0x30100004u, 0x8dee0080u, 0, 0, 0, 0)},
        {"filter mode", command(0x40b00004u, bd_kernel_word(3, 3, 1, 0), 0, 0, 0, 0)},
        {"kernel word", command(0x40900004u, 0xebee1180u, 0, 0, 0, 0)},
        {"table kind", command(0x10800004u, 0x856c6481u, 0, 1, 1, 0)},
        {"one-byte table through the output port", command(0x10000004u, BD_TABLE_KIND_BYTE | 0x10, 0, 1, 1, 0)},
        {"go without a block", command(0xb4000000u, BD_GO_BLOCK, 0, 0, 0, 0)},
        {"immediate count", command(0x90000005u, 0, 1, 0xe40030c1u, 0xe40030c0u, 0)},
        {"source port mode", command(0x90000004u, BD_XFER_PIXELS, 0, 0xe4003087u, 0xe4003080u, 0)},
        {"long count", command(0xc1000000u | BD_CMD_LONG, rows, 0, 0, 0, 0)},
    };
    row before(8, 0x5a5a5a5au);
    for (const auto &x : refusals) {
        card_entry e = x.e;
        for (int w : {2, 5})
            e[w] += r.addr(DST);
        r.put_row(DST, before);
        ASSERT_EQ(r.exec({reg_write(BD_REG_COUNT, BD_CMD_MAX_COUNT + 1), e}) & BD_EV_BAD_COMMAND, BD_EV_BAD_COMMAND) << x.why;
        EXPECT_TRUE(bd_word(r.b, BD_W_QSTAT) & (1u << 18)) << x.why;
        EXPECT_EQ(r.get_row(DST, 8), before) << x.why;
        r.clear_stall();
    }
}

// A colour table's curve of random bytes, eight an entry, the first three of each entry kept
// under 16.
static std::vector<uint8_t> random_table_curve(std::mt19937 &rng)
{
    std::vector<uint8_t> curve(2048);
    for (auto &c : curve)
        c = (uint8_t)rng();
    for (int e = 0; e < 256; e++)
        for (int j = 0; j < 3; j++)
            curve[8 * e + j] &= 15;
    return curve;
}

// A long command of four-byte results without ports, rows in card memory (the kernel then
// reads and writes the rows themselves), apart and in place, on both chips' layouts: the words
// of the reference engine, pixel by pixel.  Runs of one colour among the noise take the
// shortcut for repeated pixels.
TEST(PixelTables, LongRowsInCardMemoryGiveTheReferenceWords)
{
    std::mt19937 rng(31);
    const uint32_t n = 5000, GRID = 0x80000, CURVE = 0x70000;
    row in = random_words(rng, n);
    for (uint32_t i = 1000; i < 1400; i++)
        in[i] = in[999];
    std::vector<uint8_t> curve = random_table_curve(rng);
    for (int revision : {1, -1}) {
        pixel_rig r(revision);
        uint8_t *grid = (uint8_t *)r.px(GRID);
        for (uint32_t i = 0; i < bd_grid_bytes(1, revision < 0); i++)
            grid[i] = (uint8_t)rng();
        memcpy(r.px(CURVE), curve.data(), curve.size());
        for (uint32_t to : {DST, SRC}) {
            row got[2];
            for (int fast : {1, 0}) {
                bd_pixel_fast = fast;
                r.put_row(SRC, in);
                r.put_row(DST, row(n, 0));
                EXPECT_EQ(r.exec({command(0x10000000u | BD_TABLE_WIDE | n, BD_TABLE_KIND_WIDE, r.addr(SRC), r.addr(GRID),
                                          r.addr(CURVE), r.addr(to))}),
                          0u);
                got[fast] = r.get_row(to, n);
            }
            bd_pixel_fast = 1;
            EXPECT_EQ(got[1], got[0]) << "revision " << revision << (to == SRC ? ", in place" : ", apart");
        }
    }
}

// 3-D colour tables on both chips' grid layouts: random nodes and curves against tetrahedral
// interpolation computed here, four-byte results with signed outputs and through both ports, and
// one-byte results written into a channel byte.
TEST(PixelTables, BothLayoutsInterpolateByTetrahedra)
{
    std::mt19937 rng(29);
    const uint32_t n = 600, GRID = 0x80000, CURVE = 0x70000;
    std::vector<uint32_t> nodes(4096);
    for (uint32_t &v : nodes)
        v = rng();
    std::vector<uint8_t> curve = random_table_curve(rng);
    row in = random_row(rng, n), old = random_row(rng, n);
    auto node = [&](uint32_t i0, uint32_t i1, uint32_t i2) { return nodes[(i0 & 15) * 256 + (i1 & 15) * 16 + (i2 & 15)]; };
    auto reference = [&](uint32_t p, uint32_t signed_bits, int bytes) {
        uint32_t c[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff}, at[3], f[3];
        for (int j = 0; j < 3; j++)
            at[j] = curve[8 * c[j] + j], f[j] = curve[8 * c[j] + 4 + j];
        int ax[3] = {0, 1, 2};
        std::stable_sort(ax, ax + 3, [&](int x, int y) { return f[x] > f[y]; });
        uint32_t v[4];
        v[0] = node(at[0], at[1], at[2]);
        for (int k = 0; k < 3; k++) {
            at[ax[k]]++;
            v[k + 1] = node(at[0], at[1], at[2]);
        }
        int w[4] = {256 - (int)f[ax[0]], (int)f[ax[0]] - (int)f[ax[1]], (int)f[ax[1]] - (int)f[ax[2]], (int)f[ax[2]]};
        uint32_t out = 0;
        for (int j = 0; j < bytes; j++) {
            int s = 0;
            for (int k = 0; k < 4; k++)
                s += w[k] * (int)byte_of(v[k], j);
            int b = (signed_bits >> j) & 1 ? std::clamp((int)std::floor(s / 128.0) - 128, 0, 255) : (s + 128) >> 8;
            out |= (uint32_t)b << (8 * j);
        }
        return out;
    };
    for (int revision : {1, -1}) {
        pixel_rig r(revision);
        int newer = revision < 0;
        for (int wide : {1, 0}) {
            uint8_t *grid = (uint8_t *)r.px(GRID);
            memset(grid, 0, bd_grid_bytes(wide, newer));
            struct { uint32_t d0, d1, d2, k; } const copies[4] = {{0, 0, 0, 6}, {1, 1, 1, 4}, {1, 1, 0, 2}, {1, 0, 0, 0}};
            for (uint32_t i = 0; i < 4096; i++)
                for (int cp = 0; cp < (newer ? 4 : 1); cp++) {
                    uint32_t i0 = i >> 8, i1 = (i >> 4) & 15, i2 = i & 15;
                    uint32_t at = bd_grid_entry(wide, newer, i0 - copies[cp].d0, i1 - copies[cp].d1, i2 - copies[cp].d2,
                                                newer ? copies[cp].k : 0);
                    if (wide)
                        memcpy(grid + 4 * at, &nodes[i], 4);
                    else
                        grid[at] = (uint8_t)nodes[i];
                }
            memcpy(r.px(CURVE), curve.data(), curve.size());
            r.put_row(SRC, in);
            r.put_row(DST, old);
            if (wide) {
                // Signed outputs 1 and 3; the source read with bytes 0 and 2 swapped; the output
                // port keeps byte 3.
                uint32_t sport = bd_port(0xc6, 0, 0, BD_PORT_SRC), oport = bd_port(0xe4, 0, 8, BD_PORT_DST);
                ASSERT_EQ(r.exec({reg_write(BD_REG_A_PORT, sport), reg_write(BD_REG_OUT_PORT, oport),
                                  command(0x1a000000u | BD_TABLE_WIDE | n, BD_TABLE_KIND_WIDE | BD_KIND_SOURCE_PORT | 0x10,
                                          r.addr(SRC), r.addr(GRID), r.addr(CURVE), r.addr(DST))}),
                          0u)
                    << revision;
                for (uint32_t i = 0; i < n; i++) {
                    uint32_t p = bd_px_port(sport, 0, in[i], 0);
                    ASSERT_EQ(*r.px(DST + 4 * i), (reference(p, 0xa, 4) & 0xffffffu) | (old[i] & 0xff000000u))
                        << "pixel " << i << " revision " << revision;
                }
            } else {
                ASSERT_EQ(r.exec({command(0x11000000u | n, BD_TABLE_KIND_BYTE, r.addr(SRC), r.addr(GRID), r.addr(CURVE),
                                          r.addr(DST) + 1)}),
                          0u)
                    << revision;
                for (uint32_t i = 0; i < n; i++)
                    ASSERT_EQ(*r.px(DST + 4 * i), (old[i] & 0xffff00ffu) | reference(in[i], 1, 1) << 8)
                        << "pixel " << i << " revision " << revision;
            }
            // Unsigned outputs, as colour conversions use them, on the source with runs of one
            // colour among the random pixels (of 5, 8 and 21 pixels, at and off 8-pixel bounds),
            // both with the baseline build and the default.
            row runs = in;
            for (uint32_t at : {16u, 41u, 64u, 72u, 203u})
                for (uint32_t i = at; i < at + (at % 3 ? 5 : at % 2 ? 21 : 8); i++)
                    runs[i] = runs[at - 1];
            r.put_row(SRC, runs);
            for (int fast : {2, 1}) {
                bd_pixel_fast = fast;
                r.put_row(DST, old);
                ASSERT_EQ(r.exec({command(0x10000000u | (wide ? BD_TABLE_WIDE : 0) | n,
                                          wide ? BD_TABLE_KIND_WIDE : BD_TABLE_KIND_BYTE, r.addr(SRC), r.addr(GRID),
                                          r.addr(CURVE), r.addr(DST))}),
                          0u)
                    << revision;
                for (uint32_t i = 0; i < n; i++)
                    ASSERT_EQ(*r.px(DST + 4 * i), wide ? reference(runs[i], 0, 4) : (old[i] & ~0xffu) | reference(runs[i], 0, 1))
                        << "pixel " << i << " revision " << revision << " fast " << fast;
            }
        }
    }
}

// The codec's factors are whatever words the table page holds.  An encode whose factors are all
// 0xffffffff quantises far past what a code can carry: the entry is refused (board event bit 3),
// with no value outside int on the way.
TEST(PixelCodec, FactorsPastAnyCodeRefuseTheEncode)
{
    pixel_rig r;
    const uint32_t PAGE = 0x40000, OUT = 0x50000;
    memset(r.mem + PAGE, 0xff, BD_JPEG_PAGE);
    r.put_row(SRC, row(64, 0xffffffffu));   // 8 x 8 white pixels: the largest DC term
    uint32_t events = r.exec({reg_write(BD_REG_ENC_SIZE, 7u << 16 | 7u), reg_write(BD_REG_OUT_SIZE, 256),
                              command(0x20000000u | BD_CODEC_BASE | BD_CODEC_ENCODE, BD_KIND_ENC_WORDS, r.addr(SRC),
                                      r.addr(PAGE), 0, r.addr(OUT))});
    EXPECT_EQ(events & BD_EV_BAD_COMMAND, BD_EV_BAD_COMMAND);
    r.clear_stall();
}
