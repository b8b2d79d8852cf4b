// The simulated copier: replies byte for byte as the link carries them, the handshake against the
// shared scheme, print runs counted from image data, the feeder, and the injected faults.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/ipu2/ipu2_idscheme.h"
#include "platform/board/bd_copier.h"
#include "platform/board/bd_private.h"
#include "tests/platform/board/board_fixture.h"

namespace {

std::vector<uint8_t> raw(std::initializer_list<int> values)
{
    std::vector<uint8_t> r;
    for (int v : values)
        r.push_back((uint8_t)(v << 1 | 1));
    r.back() &= 0xfe;
    return r;
}

struct reply {
    std::vector<int> values;
    uint32_t flags = 0;
    bool none = false;
};

reply ask(bd_copier *c, std::initializer_list<int> values)
{
    std::vector<uint8_t> r = raw(values);
    bd_copier_receive(c, r.data(), r.size());
    uint8_t out[64];
    size_t n;
    reply rep;
    if (!bd_copier_take_reply(c, out, sizeof out, &n, &rep.flags)) {
        rep.none = true;
        return rep;
    }
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(out[i] & 1, i + 1 < n ? 1 : 0) << "framing bit of byte " << i;
        rep.values.push_back(out[i]);
    }
    return rep;
}

TEST(copier_sim, byte_level_peer_frames_replies_and_marks_line_errors)
{
    bd_copier *c = bd_copier_create(5);
    bd_link_peer *p = bd_copier_peer(c);
    bd_copier_fault(c, 9, BD_CF_GARBLE, 1);
    for (uint8_t b : raw({9, 127}))
        p->byte_sent(p, b);
    std::vector<uint32_t> got;
    for (uint32_t b; p->next_byte(p, &b);)
        got.push_back(b);
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[0] & 0x100u, 0x100u);           // the line error rides on the first byte
    EXPECT_EQ((got[6] & 0xff) >> 1, 4u);           // tray 1 holds A4
    EXPECT_EQ(got[13] & 1u, 0u);
    bd_copier_destroy(c);
}

TEST(copier_sim, probe_addresses_and_handshake_follow_the_scheme)
{
    bd_copier *c = bd_copier_create(5);
    EXPECT_EQ(ask(c, {1, 44, 0, 0, 0, 0, 0}).values[0], 0x60 << 1);   // negative, bit 6: not here
    reply id = ask(c, {1, 45, 0, 0, 0, 0, 0});
    ASSERT_EQ(id.values.size(), 18u);
    reply ch = ask(c, {IPU2_ID_CHALLENGE});
    ASSERT_EQ(ch.values.size(), 4u);
    uint8_t cv[3] = {(uint8_t)(ch.values[1] >> 1), (uint8_t)(ch.values[2] >> 1), (uint8_t)(ch.values[3] >> 1)};
    uint8_t field[6];
    for (int i = 0; i < 6; i++)
        field[i] = (uint8_t)(id.values[(size_t)(11 + i)] >> 1);
    uint32_t v = ipu2_id::reply_value(cv, field, bd_copier_get_board_param(c), IPU2_ID_KEY_DEFAULT);
    EXPECT_LT(v, 1u << 21);
    EXPECT_EQ(ask(c, {IPU2_ID_REPLY, (int)((v + 1) & 127), (int)(v >> 7 & 127), (int)(v >> 14)}).values[0] & 0x80, 0x80);
    EXPECT_FALSE(bd_copier_handshake_passed(c));
    ch = ask(c, {IPU2_ID_CHALLENGE});
    for (int i = 0; i < 3; i++)
        cv[i] = (uint8_t)(ch.values[(size_t)(i + 1)] >> 1);
    v = ipu2_id::reply_value(cv, field, bd_copier_get_board_param(c), IPU2_ID_KEY_DEFAULT);
    EXPECT_EQ(ask(c, {IPU2_ID_REPLY, (int)(v & 127), (int)(v >> 7 & 127), (int)(v >> 14)}).values[0], 0);
    EXPECT_TRUE(bd_copier_handshake_passed(c));
    bd_copier_destroy(c);
}

TEST(copier_sim, permutations_are_bijections_for_every_pair)
{
    uint8_t field[6] = {1, 2, 3, 4, 5, 6}, lut[256];
    int distinct_first = 0, previous = -1;
    for (int a = 0; a < 128; a++)
        for (int b = 0; b < 128; b++) {
            ipu2_id::permutation((uint8_t)a, (uint8_t)b, field, 0x35, IPU2_ID_KEY_DEFAULT, lut);
            bool seen[256] = {};
            for (int i = 0; i < 256; i++)
                seen[lut[i]] = true;
            for (int i = 0; i < 256; i++)
                ASSERT_TRUE(seen[i]) << a << " " << b;
            distinct_first += lut[0] != previous;
            previous = lut[0];
        }
    EXPECT_GT(distinct_first, 8000);   // the pair really selects the permutation
}

TEST(copier_sim, print_run_counts_planes_and_reports_sheets)
{
    bd_copier *c = bd_copier_create(5);
    bd_copier_set_plane_bytes(c, 4);
    // Two copies of a two-plane page (colour code 6 is toner mask 3).
    std::initializer_list<int> setup = {80, 2, 0, 1, 41, 2, 82, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0};
    EXPECT_EQ(ask(c, setup).values, (std::vector<int>{0x01, 0x00}));
    EXPECT_TRUE(bd_copier_printing(c));
    EXPECT_EQ(ask(c, setup).values[0] & 0x80, 0x80);   // busy: refused
    uint8_t data[16];
    for (int i = 0; i < 16; i++)
        data[i] = (uint8_t)(i * 13);
    bd_copier_video(c, data, 16);
    EXPECT_FALSE(bd_copier_printing(c));
    EXPECT_EQ(bd_copier_sheets(c), 2);
    reply s = ask(c, {8, 45, 0, 0, 0, 0, 0});
    EXPECT_EQ(s.values[15], 0x81);
    EXPECT_EQ(s.values[16] >> 1, 2);
    uint8_t printed[16];
    ASSERT_EQ(bd_copier_printed(c, printed, 16), 16u);
    EXPECT_EQ(0, memcmp(printed, data, 16));
    // A run started before the report was polled away does not show the last run's end.
    EXPECT_EQ(ask(c, setup).values[0] & 0x80, 0);
    s = ask(c, {8, 45, 0, 0, 0, 0, 0});
    EXPECT_EQ(s.values[15] & 0x80, 0);
    EXPECT_EQ(s.values[16] >> 1, 0);
    EXPECT_EQ(s.values[1] & 0x20, 0);
    bd_copier_destroy(c);
}

// The duplex unit: fronts printed with side code 2 wait in the duplex tray, a run from source 10
// prints their backs (until the tray is empty, even when asked for more), and an eject page from a
// tray takes what is left out.  The counter report tells the sheets out (16-17), the fronts put in
// (18) and the sheets taken (19); the paper status shows the tray empty (byte 13 bit 7).
TEST(copier_sim, duplex_tray_holds_fronts_for_their_backs)
{
    bd_copier *c = bd_copier_create(5);
    bd_copier_set_plane_bytes(c, 4);
    auto setup = [&](int copies, int source, int side, int eject) {
        return ask(c, {80, copies & 127, copies >> 7, source | 1 << 4, 41, 2, 82, 1, side, eject ? 104 : 0,
                       eject ? 7 : 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0})
            .values;
    };
    auto report = [&] {
        reply s = ask(c, {8, 45, 0, 0, 0, 0, 0});
        return std::vector<int>{s.values[15], s.values[16] >> 1, s.values[18] >> 1, s.values[19] >> 1};
    };
    auto tray_empty = [&] { return (ask(c, {9, 127}).values[13] & 0x80) != 0; };
    uint8_t data[12] = {};
    EXPECT_TRUE(tray_empty());
    EXPECT_EQ(setup(2, 1, 2, 0)[0] & 0x80, 0);   // two fronts from tray 1
    bd_copier_video(c, data, 8);
    EXPECT_FALSE(bd_copier_printing(c));
    EXPECT_EQ(report(), (std::vector<int>{0x81, 0, 2, 0}));
    EXPECT_FALSE(tray_empty());
    EXPECT_EQ(setup(1000, 10, 0, 0)[0] & 0x80, 0);   // backs until stopped
    bd_copier_video(c, data, 12);
    EXPECT_FALSE(bd_copier_printing(c)) << "the tray ran empty";
    EXPECT_EQ(report(), (std::vector<int>{0x81, 2, 0, 2}));
    EXPECT_TRUE(tray_empty());
    EXPECT_EQ(bd_copier_sheets(c), 4);
    EXPECT_EQ(bd_copier_planes(c), 4) << "the data after the run is not printed";
    EXPECT_EQ(setup(1, 1, 2, 0)[0] & 0x80, 0);
    bd_copier_video(c, data, 4);
    EXPECT_FALSE(tray_empty());
    EXPECT_EQ(setup(1, 1, 0, 1)[0] & 0x80, 0);   // an eject page from tray 1
    EXPECT_FALSE(bd_copier_printing(c));
    EXPECT_TRUE(tray_empty());
    bd_copier_destroy(c);
}

TEST(copier_sim, faults_apply_to_the_next_replies_of_their_code)
{
    bd_copier *c = bd_copier_create(5);
    bd_copier_fault(c, 9, BD_CF_LOSE, 1);
    bd_copier_fault(c, 8, BD_CF_LONG, 1);
    bd_copier_fault(c, 73, BD_CF_TWICE, 1);
    bd_copier_fault(c, 108, BD_CF_NEGATIVE, 1);
    EXPECT_TRUE(ask(c, {9, 127}).none);
    EXPECT_EQ(ask(c, {9, 127}).values.size(), 14u);
    EXPECT_EQ(ask(c, {8, 45, 0, 0, 0, 0, 0}).values.size(), 40u);
    EXPECT_EQ(ask(c, {73, 13, 0, 0}).flags, 0x20u);
    bd_copier_flush(c);
    EXPECT_EQ(ask(c, {108, 0, 0}).values[0] & 0x80, 0x80);
    EXPECT_EQ(ask(c, {108, 0, 0}).values[0], 0);
    bd_copier_link_up(c, 0);
    EXPECT_TRUE(ask(c, {9, 127}).none);
    EXPECT_EQ(bd_copier_reg_read(c, 1) & 1u, 0u);
    bd_copier_destroy(c);
}

TEST(copier_sim, on_a_board_link_it_answers_packets_and_prints_transferred_planes)
{
    board_rig r;
    bd_set_word(r.b, BD_W_QCTL, 2);
    bd_copier *c = bd_copier_create(5);
    bd_copier_set_plane_bytes(c, 32);
    bd_link_attach(r.b, bd_copier_peer(c));
    bd_set_reg(r.b, BD_R_LINK_EN, 0xcf);
    for (uint8_t byte : raw({9, 127})) {
        bd_set_reg(r.b, BD_R_TX, byte);
        bd_step(r.b);
        bd_set_reg(r.b, BD_R_LINK_STATUS, 0x0c);
    }
    std::vector<uint32_t> got;
    while (bd_step(r.b)) {
        got.push_back(bd_reg(r.b, BD_R_RX));
        bd_set_reg(r.b, BD_R_LINK_STATUS, 2);
    }
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[6] >> 1, 4u);
    EXPECT_EQ(got[13] & 1u, 0u);

    // A one-plane print run fed by the card's transfer engine.
    std::vector<uint8_t> setup = raw({80, 1, 0, 17, 41, 2, 82, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0});
    bd_copier_receive(c, setup.data(), setup.size());
    ASSERT_TRUE(bd_copier_printing(c));
    uint8_t *mem = bd_card_memory(r.b, nullptr);
    for (int i = 0; i < 32; i++)
        mem[0x2000 + i] = (uint8_t)(200 - i);
    bd_set_word(r.b, BD_W_XFER_ADDR, 0x2000);
    bd_set_word(r.b, BD_W_XFER_CTL, 32u | 0x2F000000u);
    bd_step(r.b);
    EXPECT_FALSE(bd_copier_printing(c));
    EXPECT_EQ(bd_copier_sheets(c), 1);
    uint8_t printed[32];
    ASSERT_EQ(bd_copier_printed(c, printed, 32), 32u);
    EXPECT_EQ(0, memcmp(printed, mem + 0x2000, 32));
    bd_link_attach(r.b, nullptr);
    bd_copier_destroy(c);
}

}  // namespace

// A sheet file's planes are packed row by row with PackBits as the file's bytes require: a run
// takes every equal byte up to 128; a literal starts where the next byte differs, ends before two
// equal bytes, at 128 bytes or at the row's end.  Rows of every kind (long runs, runs of two,
// literals past 128, a pair at the row's end, one byte) in planes of odd width, one plane blank;
// libtiff reads the planes back.
TEST(copier_sheet_file, rows_pack_as_the_file_requires)
{
    const uint32_t w = 301, h = 6;
    std::vector<uint8_t> planes[4];
    unsigned seed = 5;
    auto noise = [&] { return (uint8_t)((seed = seed * 1103515245u + 12345u) >> 24 & 3); };
    for (int p = 0; p < 3; p++) {
        planes[p].resize((size_t)w * h);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint8_t &v = planes[p][(size_t)y * w + x];
                switch ((y + (uint32_t)p) % 6) {
                case 0: v = (uint8_t)(x < 200 ? 7 : x); break;                      // a run past 128
                case 1: v = (uint8_t)(x / 2);  break;                               // runs of two
                case 2: v = (uint8_t)(x + 3 * p); break;                            // literals past 128
                case 3: v = noise(); break;                                         // short runs and pairs
                case 4: v = (uint8_t)(x + 2 >= w ? 9 : x % 251); break;             // a pair at the end
                default: v = (uint8_t)(x % 3 ? x % 7 : 200); break;
                }
            }
    }
    const uint8_t *ptrs[4] = {planes[0].data(), planes[1].data(), planes[2].data(), nullptr};
    std::string path = testing::TempDir() + "copier_sheet_rows.tif";
    ASSERT_EQ(bd_copier_write_sheet(path.c_str(), w, h, ptrs), 1);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> blank(w, 0), got(w);
    for (int p = 0; p < 4; p++) {
        SCOPED_TRACE(p);
        std::vector<uint8_t> raw((size_t)TIFFRawStripSize(t, (uint32_t)p));
        ASSERT_EQ(TIFFReadRawStrip(t, (uint32_t)p, raw.data(), (tmsize_t)raw.size()), (tmsize_t)raw.size());
        const uint8_t *q = raw.data(), *end = q + raw.size();
        for (uint32_t y = 0; y < h; y++) {
            const uint8_t *src = p < 3 ? planes[p].data() + (size_t)y * w : blank.data();
            for (uint32_t at = 0; at < w;) {
                ASSERT_LT(q, end);
                int c = (int8_t)*q++;
                uint32_t n = c < 0 ? (uint32_t)(1 - c) : (uint32_t)c + 1, after = at + n;
                ASSERT_NE(c, -128);
                ASSERT_LE(after, w) << "row " << y << ": a packet past the row's end";
                if (c < 0) {
                    ASSERT_LT(q, end);
                    EXPECT_EQ(*q++, src[at]);
                    for (uint32_t k = at; k < after; k++)
                        EXPECT_EQ(src[k], src[at]) << "row " << y << " at " << k;
                    EXPECT_TRUE(n == 128 || after == w || src[after] != src[at]) << "row " << y << ": a run cut short at " << at;
                } else {
                    ASSERT_LE(q + n, end);
                    EXPECT_EQ(memcmp(q, src + at, n), 0) << "row " << y << " at " << at;
                    q += n;
                    for (uint32_t k = at; k + 1 < after + (after < w ? 1 : 0); k++)
                        EXPECT_NE(src[k], src[k + 1]) << "row " << y << ": equal bytes in a literal at " << k;
                    EXPECT_TRUE(n == 128 || after == w || (after + 1 < w && src[after] == src[after + 1]))
                        << "row " << y << ": a literal cut short at " << at;
                }
                at = after;
            }
        }
        EXPECT_EQ(q, end) << "bytes after the last row";
        for (uint32_t y = 0; y < h; y++) {
            ASSERT_EQ(TIFFReadScanline(t, got.data(), y, (uint16_t)p), 1);
            EXPECT_EQ(memcmp(got.data(), p < 3 ? planes[p].data() + (size_t)y * w : blank.data(), w), 0) << "row " << y;
        }
    }
    TIFFClose(t);
    remove(path.c_str());
}

namespace {

// PackBits as the sheet files' rule says it, a byte at a time: from each position a run of the
// equal bytes there (up to 128) when there are two or more, else a literal up to the first
// position whose byte equals the next one in the row (or 128 bytes, or the row's end).
std::vector<uint8_t> plain_pack(const uint8_t *p, uint32_t n)
{
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < n;) {
        uint32_t run = 1;
        while (run < 128 && i + run < n && p[i + run] == p[i])
            run++;
        if (run >= 2) {
            out.push_back((uint8_t)(1 - (int)run));
            out.push_back(p[i]);
            i += run;
            continue;
        }
        uint32_t lit = 1;
        while (lit < 128 && i + lit < n && !(i + lit + 1 < n && p[i + lit] == p[i + lit + 1]))
            lit++;
        out.push_back((uint8_t)(lit - 1));
        out.insert(out.end(), p + i, p + i + lit);
        i += lit;
    }
    return out;
}

}  // namespace

// The sheet files' row packer against the plain one on rows of every width up to 300 and some
// wide ones (runs and literals across the packer's 64-byte steps, at the row's end, longer than
// 128), drawn from few values (runs and pairs), many (literals) and mixtures, and rows of one
// byte then two equal ones, which pack into the most bytes (the room is exactly what they need).
TEST(copier_sheet_file, rows_pack_as_the_plain_packer_does)
{
    unsigned seed = 11;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    std::vector<uint32_t> widths;
    for (uint32_t w = 1; w <= 300; w++)
        widths.push_back(w);
    for (uint32_t w : {511u, 512u, 513u, 1000u, 3307u})
        widths.push_back(w);
    for (uint32_t w : widths)
        for (int kind = 0; kind < 7; kind++) {
            std::vector<uint8_t> row(w), out(w + w / 2 + 2);
            for (uint32_t x = 0; x < w; x++) {
                uint32_t r = next();
                switch (kind) {
                case 0: row[x] = (uint8_t)(r & 1); break;                                   // short runs and pairs
                case 1: row[x] = (uint8_t)r; break;                                         // mostly literals
                case 2: row[x] = (uint8_t)(x < w / 2 ? 5 : r); break;                       // a long run, then literals
                case 3: row[x] = (uint8_t)(r % 97 == 0 ? r >> 8 : x ? row[x - 1] : 0); break;   // long runs broken rarely
                case 4: row[x] = (uint8_t)(x / (1 + r % 3)); break;                          // runs of one to three
                case 5: row[x] = (uint8_t)(r % 5 ? x : 9); break;                            // literals with pairs of 9
                default: row[x] = (uint8_t)(x / 3 * 2 + (x % 3 != 0)); break;                // a byte, a pair: the most bytes
                }
            }
            std::vector<uint8_t> want = plain_pack(row.data(), w);
            ASSERT_LE(want.size(), out.size()) << "width " << w << ", rows of kind " << kind;
            // Room for exactly the bytes of the worst rows, so that a byte past it is caught.
            std::vector<uint8_t> room(kind == 6 ? want.size() : out.size());
            size_t n = bd_copier_pack_row(row.data(), w, room.data());
            ASSERT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + (ptrdiff_t)n), want)
                << "width " << w << ", rows of kind " << kind;
        }
}

// The copier link's byte permutation, for every length up to 300 from every offset of four,
// into another buffer and in place, against a look-up a byte at a time.
TEST(copier_link, byte_permutation_maps_every_byte)
{
    unsigned seed = 3;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    uint8_t lut[256];
    for (int i = 0; i < 256; i++)
        lut[i] = (uint8_t)i;
    for (int i = 255; i > 0; i--)
        std::swap(lut[i], lut[next() % (unsigned)(i + 1)]);
    std::vector<uint8_t> in(304), out(304), want(304);
    for (uint32_t n = 0; n <= 300; n++)
        for (uint32_t at = 0; at < 4; at++) {
            for (uint8_t &v : in)
                v = (uint8_t)next();
            for (uint32_t i = 0; i < n; i++)
                want[i] = lut[in[at + i]];
            std::fill(out.begin(), out.end(), 0);
            bd_map_bytes(lut, in.data() + at, out.data() + at, n);
            ASSERT_EQ(memcmp(out.data() + at, want.data(), n), 0) << n << " bytes from " << at;
            EXPECT_EQ(out[at + n], 0) << "a byte past the end written";
            bd_map_bytes(lut, in.data() + at, in.data() + at, n);
            ASSERT_EQ(memcmp(in.data() + at, want.data(), n), 0) << n << " bytes in place from " << at;
        }
}

// A copier that files its sheets lets go of each sheet's bytes and keeps the memory for the next
// sheets: planes of 1.5 MB, each of its own bytes, come back whole sheet after sheet while the
// sheet is under way, and what came before reads as zeros.
TEST(copier_sheet_file, later_sheets_keep_their_bytes_in_memory_let_go_by_earlier_ones)
{
    bd_copier *c = bd_copier_create(5);
    std::string dir = testing::TempDir();
    bd_copier_output(c, dir.c_str(), "reuse-test");
    const uint32_t plane = 3u << 19;
    bd_copier_set_plane_bytes(c, plane);
    // Four copies of a two-plane page (colour code 6).
    std::initializer_list<int> setup = {80, 4, 0, 1, 41, 2, 82, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0};
    ASSERT_EQ(ask(c, setup).values, (std::vector<int>{0x01, 0x00}));
    std::vector<uint8_t> data(plane), got(plane);
    for (int sheet = 0; sheet < 4; sheet++)
        for (int p = 0; p < 2; p++) {
            SCOPED_TRACE(testing::Message() << "sheet " << sheet << ", plane " << p);
            for (uint32_t i = 0; i < plane; i++)
                data[i] = (uint8_t)(i * 7 + (uint32_t)sheet * 31 + (uint32_t)p * 3 + 1 + (i >> 12));
            // A blank stretch, folded, in the middle of the literal bytes.
            std::fill(data.begin() + 4096, data.begin() + 4096 + 1000, 0);
            bd_copier_video(c, data.data(), plane);
            if (p == 0) {
                int i = 2 * sheet;
                ASSERT_EQ(bd_copier_plane(c, i, got.data(), plane), plane);
                EXPECT_EQ(memcmp(got.data(), data.data(), plane), 0);
                if (sheet > 0) {
                    ASSERT_EQ(bd_copier_plane(c, i - 1, got.data(), plane), plane);
                    EXPECT_EQ(std::count(got.begin(), got.end(), 0), (ptrdiff_t)plane) << "the last sheet's bytes kept";
                }
            }
        }
    EXPECT_EQ(bd_copier_sheets(c), 4);
    bd_copier_destroy(c);
}
