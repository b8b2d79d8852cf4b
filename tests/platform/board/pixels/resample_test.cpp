// The resampling command (opcode 0x50) with its pixels shared among the pixel workers: turned,
// mirrored and straight walks over an image in card memory, one-tap copies and weighted kernels
// of odd and even sizes, walks into the pad rows and the edge words, rows in host memory that
// only the command's own thread may read, and a row the card cannot reach.  Every split (no
// worker, one, three) writes the bytes the general per-pixel path writes; a copy's pixels are
// the nearest source pixels; a fault leaves the destination as it was.
#include "tests/platform/board/pixels/pixel_rig.h"

#include "platform/board/bd_workers.h"

#include <cmath>

namespace {

const uint32_t KERNEL = 0x10000, TABLE = 0x20000, SRC = 0x40000, DST = 0x300000, OTHER = 0x380000;
const int SW = 700, SH = 300, PAD = 64;       // the source image and its pad rows on each side
const uint32_t STRIDE = 4 * (SW + 2);         // pixel -1 and pixel SW are the row's edge words
const uint32_t ROW0 = TABLE + 4 * PAD;        // word 3: the table's entry for row 0

struct walk {
    const char *name;
    int w, h, premultiply;
    uint32_t count;
    double x, y, t0, t1;
    int host_rows;   // rows 100-109 read from host memory
    int onto_rows;   // the destination lies over rows 150 and on, which the walk reads
};

const walk walks[] = {
    {"copy turned", 1, 1, 0, 3001, 5.3, 40.2, 0.386, 0.1035, 0},
    {"copy mirrored", 1, 1, 0, 2999, 650.7, 250.4, -0.21, -0.05, 0},
    {"copy along a row", 1, 1, 0, 2049, 1.5, 17.0, 0.3, 0, 0},
    {"copy into the pad rows", 1, 1, 0, 3500, 2.0, -40.0, 0.19, 0.11, 0},
    {"copy across host rows", 1, 1, 0, 2777, 3.0, 90.0, 0.23, 0.009, 1},
    {"2x2 premultiplied turned", 2, 2, 1, 2501, 600.2, 10.9, -0.2, 0.08, 0},
    {"3x3 turned upwards", 3, 3, 0, 1537, 0.0, 290.0, 0.4, -0.13, 0},
    {"4x1 from the left edge", 4, 1, 0, 4097, -1.0, 120.5, 0.17, 0.001, 0},
    {"2x3 across host rows", 2, 3, 1, 2100, 10.0, 95.0, 0.3, 0.007, 1},
    {"copy onto its own rows", 1, 1, 0, 3001, 5.3, 40.2, 0.386, 0.1035, 0, 1},
    {"3x2 onto its own rows", 3, 2, 0, 2222, 650.0, 149.0, -0.25, 0.01, 0, 1},
};

void fixed24(double v, uint32_t *w)
{
    int64_t f = (int64_t)std::floor(v * (1 << 24));
    w[0] = (uint32_t)(f >> 24) & 0xffffffu;
    w[1] = (uint32_t)f & 0xffffffu;
}

// A board holding the image, its row table and the kernel block of walk k.
struct resample_rig : pixel_rig {
    host_block host{8};
    walk k;
    uint32_t dst;
    explicit resample_rig(const walk &wk) : k(wk), dst(wk.onto_rows ? SRC + STRIDE * 150 : DST)
    {
        std::mt19937 rng(61);
        for (int y = 0; y < SH; y++)
            put_row(SRC + STRIDE * (uint32_t)y, random_row(rng, SW + 2));
        // Pad rows repeat the first and the last row.
        for (int r = -PAD; r < SH + PAD; r++) {
            int y = r < 0 ? 0 : r >= SH ? SH - 1 : r;
            *px(ROW0 + 4 * (uint32_t)r) = addr(SRC + STRIDE * (uint32_t)y);
        }
        if (k.host_rows) {
            map(host, 1);
            for (int y = 100; y < 110; y++) {
                uint32_t off = 3000 * (uint32_t)(y - 100);
                memcpy(host.p + off, px(SRC + STRIDE * (uint32_t)y), STRIDE);
                *px(ROW0 + 4 * (uint32_t)y) = host.addr(off);
            }
        }
        uint32_t *blk = px(KERNEL);
        fixed24(k.x, blk), fixed24(k.y, blk + 2), fixed24(k.t0, blk + 4), fixed24(k.t1, blk + 6);
        fixed24(0, blk + 8), fixed24(0, blk + 10);
        const int cls = 4;   // taps of value x 2^18
        blk[0] |= (uint32_t)cls << 24;
        for (int i = 0; i < k.w * k.h; i++) {
            int32_t t = k.w * k.h == 1 ? 1 << 18 : (int32_t)(rng() % 90000) - 10000;
            blk[12 + i] = (uint32_t)t & 0xfffffu;
        }
        blk[12] |= (uint32_t)(k.w * k.h - 1) << 24;
        if (!k.onto_rows)
            put_row(DST, row(k.count, 0x5a5a5a5au));
    }
    card_entry entry() const { return entry_into(dst); }
    card_entry entry_into(uint32_t dst) const
    {
        uint32_t ctl = 0xefef0080u + ((uint32_t)(k.w - 1) << 12) + ((uint32_t)(k.h - 1) << 8);
        return command(0x50100000u + (k.premultiply ? 0x200000u : 0) + k.count, ctl, addr(KERNEL), addr(ROW0), 0,
                       addr(dst));
    }
    // Runs the walk shifted by a few columns, over card rows only, into another row first, so
    // that no pixel the card computed before is what this walk would give.
    void run_other_walk_first()
    {
        uint32_t *blk = px(KERNEL), keep[2] = {blk[0], blk[1]}, rows[10];
        fixed24(k.x + 37, blk);
        blk[0] |= keep[0] & 0xff000000u;
        for (int y = 100; y < 110; y++) {
            rows[y - 100] = *px(ROW0 + 4 * (uint32_t)y);
            *px(ROW0 + 4 * (uint32_t)y) = addr(SRC + STRIDE * (uint32_t)y);
        }
        ASSERT_EQ(exec({entry_into(OTHER)}), 0u);
        for (int y = 100; y < 110; y++)
            *px(ROW0 + 4 * (uint32_t)y) = rows[y - 100];
        blk[0] = keep[0], blk[1] = keep[1];
    }
};

// The destination after the walk with the given workers (-1: the general per-pixel path).
row resampled(const walk &k, int workers, uint32_t *events)
{
    resample_rig r(k);
    r.run_other_walk_first();
    bd_set_pixel_workers(workers < 0 ? 0 : workers);
    bd_pixel_fast = workers < 0 ? 0 : 1;
    *events = r.exec({r.entry()});
    bd_pixel_fast = 1;
    bd_set_pixel_workers(-1);
    return r.get_row(r.dst, k.count);
}

}  // namespace

TEST(PixelResample, EverySplitWritesTheGeneralPathsBytes)
{
    for (const walk &k : walks) {
        uint32_t ev = 0;
        row want = resampled(k, -1, &ev);
        ASSERT_EQ(ev, 0u) << k.name;
        for (int workers : {0, 1, 3}) {
            uint64_t split_before = bd_par_jobs();
            row got = resampled(k, workers, &ev);
            EXPECT_EQ(ev, 0u) << k.name << ", " << workers << " workers";
            size_t differing = 0;
            for (size_t i = 0; i < want.size(); i++)
                differing += got[i] != want[i];
            EXPECT_EQ(differing, 0u) << k.name << ", " << workers << " workers";
            if (workers) {
                EXPECT_GT(bd_par_jobs(), split_before) << k.name << ": not split";
            }
        }
        if (k.w * k.h == 1 && !k.onto_rows) {
            // Each pixel of a copy is the source pixel under its point: row floor(v) + 1 (the
            // library starts half a row up), column floor(u).
            resample_rig r(k);
            int64_t x = (int64_t)std::floor(k.x * (1 << 24)), y = (int64_t)std::floor(k.y * (1 << 24));
            int64_t t0 = (int64_t)std::floor(k.t0 * (1 << 24)), t1 = (int64_t)std::floor(k.t1 * (1 << 24));
            size_t wrong = 0;
            for (uint32_t i = 0; i < k.count; i++) {
                int64_t sr = ((y + i * t1) >> 24) + 1, sc = (x + i * t0) >> 24;
                int64_t clamped = sr < 0 ? 0 : sr >= SH ? SH - 1 : sr;
                wrong += want[i] != *r.px(SRC + STRIDE * (uint32_t)clamped + 4 * (uint32_t)(sc + 1));
            }
            EXPECT_EQ(wrong, 0u) << k.name;
        }
    }
}

// A row whose page the card cannot reach: the command stops with a fault and writes nothing,
// however its pixels were shared, and the same whether the row comes early or late in the walk.
TEST(PixelResample, UnreachableRowFaultsAndWritesNothing)
{
    for (int late : {0, 1})
        for (int workers : {0, 1, 3}) {
            walk k = walks[late ? 5 : 0];
            resample_rig r(k);
            r.run_other_walk_first();
            host_block unmapped(1);
            int y = late ? 200 : 41;   // rows the walks reach near their ends or starts
            *r.px(ROW0 + 4 * (uint32_t)y) = unmapped.addr(0);
            bd_set_pixel_workers(workers);
            uint32_t ev = r.exec({r.entry()});
            bd_set_pixel_workers(-1);
            EXPECT_EQ(ev & BD_EV_FAULT, BD_EV_FAULT) << workers << " workers";
            EXPECT_EQ(r.get_row(DST, k.count), row(k.count, 0x5a5a5a5au)) << workers << " workers";
        }
}
