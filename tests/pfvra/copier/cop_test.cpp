// "zlv", the copier printer: opening from its parameters against a fake copier protocol, the toner
// conversions, the stored planes of rendered pages (decoded independently with the JPEG library
// and compared with the same page rendered into "memory_image"), the block check, raw planes and
// the render file, abort mid-page, link errors, copier failures while printing, the order in which
// stored pages go to the copier, and each allocation failing in turn.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/copier/cop_private.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_gen1.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/os/os.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"
#include "platform/board/bd_copier.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/support/fake_copier.h"
#include "tests/support/pf_library.h"

namespace {

const f64 RES = 15.748031;   // 400 dots per inch, in dots per mm

// The planes of one stored frame as 8-bit images (width x height), decoded with the JPEG library
// block by block from the frame's own tables.
std::string block_stream(i32 stride, i32 lines, f64 quality, const u8 *coded, u32 n)
{
    jpeg_info *set = jpeg_info_build(stride, (f32)quality, 0, 1, 0);
    if (!set)
        return "";
    set->components = set->scan_components = 1;
    set->height = lines;
    jpeg_quality_table(set->quant[0], (f32)quality);
    u8 *hdr;
    u32 hn;
    if (!jpeg_info_write_header(set, &hdr, &hn))
        return jpeg_info_release(set), "";
    std::string t;
    auto seg = [&t](int marker, const std::string &body) {
        t += '\xff', t += (char)marker, t += (char)((body.size() + 2) >> 8), t += (char)(body.size() + 2);
        t += body;
    };
    static const int zz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                               12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                               35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                               58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    std::string q(1, '\0');
    for (int k = 0; k < 64; k++)
        q += (char)set->quant[0][zz[k]];
    seg(0xdb, q);
    seg(0xc4, std::string(1, '\0') + std::string((const char *)set->dc_huff[0], jpeg_huff_table_size(set->dc_huff[0])));
    seg(0xc4, std::string(1, '\x10') + std::string((const char *)set->ac_huff[0], jpeg_huff_table_size(set->ac_huff[0])));
    std::string out((const char *)hdr, 2);
    out += t;
    out.append((const char *)hdr + 2, hn - 2);
    // The block closes with fill bytes and a restart marker: the stream ends there instead.
    out.append((const char *)coded, n - 1);
    out += '\xd9';
    lib_free(hdr);
    jpeg_info_release(set);
    return out;
}

std::vector<u8> decode_plane(const cop_printer *d, const cop_plane &p, f64 quality)
{
    i32 w = d->rec.width, h = d->rec.height;
    std::vector<u8> img((size_t)w * h, 0);
    u32 at = 0;
    for (i32 b = 0; b * 8 < h; b++) {
        i32 lines = h - 8 * b < 8 ? h - 8 * b : 8;
        std::string s = block_stream(d->stride, lines, quality, p.data + at, (u32)p.blocks[b]);
        int dw = 0, dh = 0;
        std::vector<unsigned char> px = jt::decode_raw(s, &dw, &dh);
        if (dw != d->stride || dh != lines)
            return {};
        for (i32 y = 0; y < lines; y++)
            memcpy(&img[(size_t)(8 * b + y) * w], &px[(size_t)y * dw + d->left], (size_t)w);
        at += (u32)p.blocks[b];
    }
    return at == p.size ? img : std::vector<u8>{};
}

// What the copier was asked to print: print_page's arguments and, in simplex, a copy of the frame
// it printed (the device gives a frame back once the copier has printed it).
struct printed {
    int mask, sheets, side, eject;
    std::vector<u8> data[COP_PLANES];
    std::vector<i32> blocks[COP_PLANES];
    f64 quality = 0;
    cop_plane plane(int p) const
    {
        return cop_plane{data[p].empty() ? nullptr : (u8 *)data[p].data(), (u32)data[p].size(),
                         (i32 *)blocks[p].data()};
    }
};
std::vector<printed> prints;
cop_printer *printing;   // the device whose frames print_page copies

int capture_print(const std::vector<double> &a)
{
    printed p{(int)a[0], (int)a[2], (int)a[4], (int)a[6], {}, {}, 0};
    if (!printing && pri_current_device() && !strcmp(pri_current_device()->type_name, "zlv"))
        printing = (cop_printer *)pri_current_device();
    if (printing && !printing->duplex) {
        const cop_frame &fr = printing->frame[printing->retire];
        p.quality = fr.quality;
        for (int k = 0; k < COP_PLANES; k++)
            if (fr.plane[k].data) {
                p.data[k].assign(fr.plane[k].data, fr.plane[k].data + fr.plane[k].size);
                if (fr.plane[k].blocks)
                    p.blocks[k].assign(fr.plane[k].blocks, fr.plane[k].blocks + printing->blocks);
            }
    }
    prints.push_back(p);
    return 1;
}

class cop : public pf_library_test {
protected:
    fake_copier &f = fake_copier::get();
    i32 width = 40, height = 20, left = 3, top = 2;
    bool quiet = false;   // page() failing is expected
    void SetUp() override
    {
        pf_library_test::SetUp();
        f.reset();
        f.answer(21, 0);   // paper too large for two pages at a time (no pairing) unless a test says so
        // The fake's runs show nothing of their start: the device does not wait for one (the test
        // of that wait says otherwise).
        f.started = 0;
        // The session lasts until the link is stopped, as a connected copier's does.
        f.on(0, [](const std::vector<double> &) {
            while (card_thread_sleep(5)) {
            }
            return 0;
        });
        f.on(6, capture_print);
        prints.clear();
        printing = nullptr;
        ipu_link_set_probes([] { return fake_copier::get().table(); }, [] { return fake_copier::get().table(); });
        paper(width, height, left, top);
        ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
    }
    void TearDown() override
    {
        PF_close_device();
        if (cp) {
            bd_link_attach(nt_board(0), nullptr);
            bd_copier_destroy(cp);
            cp = nullptr;
        }
        card_close();
        PF_set_render_hardware(0, 0, 0);
        ipu_link_set_probes(ipu2_probe, ipu1_probe);   // the defaults
        pri_clear_params();
        f.reset();
        pf_library_test::TearDown();
    }
    // The printable area the copier chooses: w x h pixels at (l, t) on a sheet 4 pixels wider and
    // 3 higher than the area and its margins.
    void paper(i32 w, i32 h, i32 l, i32 t)
    {
        fake_copier::paper_out &p = f.paper;
        p.width = w, p.height = h, p.left = l, p.top = t;
        f64 m[6] = {RES, 0, 0, -RES, 0, (f64)h};
        memcpy(p.matrix, m, sizeof m);
        p.size[0] = (f32)((w + l + 4) / RES);
        p.size[1] = (f32)((h + t + 3) / RES);
    }
    // The simulated copier on the board's link: it keeps every plane the card's programs send.
    bd_copier *cp = nullptr;
    void attach_copier(const cop_printer *d)
    {
        if (!cp) {
            cp = bd_copier_create(5);
            bd_copier_attach(cp, nt_board(0));
        }
        bd_copier_set_plane_bytes(cp, (u32)((d->top + d->rec.height + d->bottom) * d->stride));
    }
    // The printable area of plane k as the copier received it; empty when the plane is missing or
    // a margin is not blank (coded planes: the top and bottom margins; the side margins of their
    // lines are coded with them, so the codec's ringing reaches into them).
    std::vector<u8> received(const cop_printer *d, int k)
    {
        bool sides = !d->compressed;
        i32 rows = d->top + d->rec.height + d->bottom, w = d->rec.width, h = d->rec.height;
        std::vector<u8> all((size_t)rows * d->stride), img((size_t)w * h);
        if (bd_copier_plane(cp, k, all.data(), all.size()) != all.size())
            return {};
        for (i32 y = 0; y < rows; y++)
            for (i32 x = 0; x < d->stride; x++) {
                u8 v = all[(size_t)y * d->stride + x];
                if (y >= d->top && y < d->top + h && x >= d->left && x < d->left + w)
                    img[(size_t)(y - d->top) * w + x - d->left] = v;
                else if (v && (sides || y < d->top || y >= d->top + h))
                    return {};
            }
        return img;
    }
    // A duplex device (the copier offers duplex) of 17-line pages opened with one more parameter,
    // and a page of bands stored as its first front (it waits for its back); null on failure.
    cop_printer *front_stored(const char *name, const char *text, double value);
    // Coded frame fr kept in *kept; each plane decodes (at quality q) near the bands' toner bytes.
    void expect_bands(const cop_printer *d, const cop_frame *fr, printed *kept, f64 q);
    // The back stored after front_stored: the pair prints, front first, and the front's planes
    // reach the copier as the kept frame decodes at quality q.
    void expect_pair_printed(cop_printer *d, const printed &kept, f64 q);
    cop_printer *open_zlv(int flag = 1)
    {
        printing = (cop_printer *)pri_open_device("zlv", flag, nullptr);
        return printing;
    }
    // Feeds one page straight into the device: pixel (x, y) of the rendered page is px(x, y),
    // 4-byte pixels as the renderer leaves them (the render space's bytes, opacity last).
    template <class F>
    int page(cop_printer *d, const char *options, F px, int *repeat, int stop_after = -1)
    {
        device_record *r = &d->rec;
        if (!r->ops->begin_page(r, 1, options))
            return quiet || (ADD_FAILURE() << "begin_page " << err_code(), 0), 0;
        edil_band_state band = {};
        if (!r->ops->next_band_buffer(r, &band))
            return 0;
        for (i32 y = 0; y < r->height; y++) {
            if (y == stop_after)
                return -1;
            // The renderer draws through the card queue after the conversion of the line before;
            // a host write waits for it instead.
            si_wait_all();
            for (i32 x = 0; x < r->width; x++)
                band.line[x] = px(x, y);
            edil_band_state *next = r->ops->next_band_buffer(r, &band);
            if (!next && (y + 1 < r->height || err_pending()))
                return quiet || (ADD_FAILURE() << "line " << y << " " << err_code(), 0), 0;
        }
        return r->ops->end_page(r, repeat);
    }
};

u32 rgb(u32 r, u32 g, u32 b) { return 0xff000000u | b << 16 | g << 8 | r; }

// A blue band on the left; on the right white above line 9 and orange below.
u32 bands(i32 x, i32 y) { return x < 20 ? rgb(30, 140, 220) : y < 9 ? rgb(255, 255, 255) : rgb(200, 60, 10); }

cop_printer *cop::front_stored(const char *name, const char *text, double value)
{
    height = 17;
    paper(width, height, left, top);
    f.on(24, [](const std::vector<double> &a) { return a[0] == IPU_CAP_DUPLEX ? 1 : 0; });
    pri_clear_params();
    pri_set_param(name, text, value);
    pri_set_param("duplex", "long", 0);
    cop_printer *d = open_zlv();
    EXPECT_NE(d, nullptr) << err_code();
    if (!d)
        return nullptr;
    attach_copier(d);
    int repeat = 0;
    EXPECT_EQ(page(d, "", bands, &repeat), 1) << err_code();
    EXPECT_EQ(d->stored, 1);
    return d->stored == 1 ? d : nullptr;
}


// The expected toner byte of plane p for an RGB pixel of the render space (linear RGB bytes).
int toner(int p, u32 px, int black_only = 0)
{
    f32 in[3] = {(px & 255) / 255.0f, (px >> 8 & 255) / 255.0f, (px >> 16 & 255) / 255.0f}, out[4];
    if (black_only)
        cop_rgb_to_black(in, out);
    else
        cop_rgb_to_cmyk(in, out);
    return (int)std::lround(out[cop_plane_channel[p]]);
}

void cop::expect_bands(const cop_printer *d, const cop_frame *fr, printed *kept, f64 q)
{
    for (int p = 0; p < COP_PLANES; p++) {
        SCOPED_TRACE(p);
        const cop_plane &pl = fr->plane[p];
        ASSERT_NE(pl.blocks, nullptr);
        kept->data[p].assign(pl.data, pl.data + pl.size);
        kept->blocks[p].assign(pl.blocks, pl.blocks + d->blocks);
        std::vector<u8> img = decode_plane(d, kept->plane(p), q);
        ASSERT_EQ(img.size(), (size_t)width * height);
        double sum = 0;
        for (i32 i = 0; i < width * height; i++)
            sum += std::abs(img[i] - toner(p, bands(i % width, i / width)));
        EXPECT_LT(sum / (width * height), 5.0);
    }
}

void cop::expect_pair_printed(cop_printer *d, const printed &kept, f64 q)
{
    int at = bd_copier_planes(cp), repeat = 0;
    ASSERT_EQ(page(d, "", bands, &repeat), 1) << err_code();
    ASSERT_EQ(bd_copier_planes(cp), at + 8);
    int raw = !d->compressed;
    d->compressed = 1;   // the received planes' side margins are coded with them (see received)
    for (int p = 0; p < COP_PLANES; p++) {
        std::vector<u8> got = received(d, at + p), want = decode_plane(d, kept.plane(p), q);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_LE(std::abs(got[i] - want[i]), 2) << "plane " << p << " pixel " << i;
    }
    d->compressed = !raw;
}

TEST(cop_rules, toner_conversions)
{
    struct {
        f32 r, g, b;
        f32 c, m, y, k;
    } cube[] = {
        {0, 0, 0, 127.5f, 127.5f, 127.5f, 255}, {1, 1, 1, 0, 0, 0, 0},   {1, 0, 0, 0, 255, 255, 0},
        {0, 1, 1, 255, 0, 0, 0},                {0.5f, 0.5f, 0.5f, 111.5625f, 111.5625f, 111.5625f, 31.875f},
        {2, 2, 2, -111.5625f, -111.5625f, -111.5625f, -31.875f},   // clamped at 1.5, then extrapolated
    };
    for (auto &c : cube) {
        f32 in[3] = {c.r, c.g, c.b}, out[4];
        cop_rgb_to_cmyk(in, out);
        EXPECT_NEAR(out[0], c.c, 1e-3) << c.r << " " << c.g << " " << c.b;
        EXPECT_NEAR(out[1], c.m, 1e-3);
        EXPECT_NEAR(out[2], c.y, 1e-3);
        EXPECT_NEAR(out[3], c.k, 1e-3);
    }
    struct {
        f32 v, k;
    } grey[] = {{1, 0}, {0, 255}, {0.5f, (f32)((1 - std::pow(0.5, 1.4)) * 255)}};
    for (auto &g : grey) {
        f32 in[3] = {g.v, g.v, g.v}, out[4];
        cop_rgb_to_black(in, out);
        EXPECT_NEAR(out[3], g.k, 1e-3);
        EXPECT_EQ(out[0] + out[1] + out[2], 0);
    }
}

TEST(cop_rules, ring_and_duplex_batch)
{
    struct {
        int copies, duplex, rwup, mask, limit, pairing;
        int ring, batch;
    } rows[] = {
        {1, 0, 0, 15, 0, 0, 4, 1},   {1, 1, 0, 15, 50, 1, 4, 2},  {2, 1, 0, 15, 50, 1, 4, 1},
        {3, 1, 0, 15, 2, 0, 4, 1},   {1, 1, 1, 15, 50, 1, 10, 3}, {2, 1, 1, 8, 50, 1, 12, 5},
        {4, 1, 1, 15, 50, 1, 10, 4}, {1, 1, 1, 15, 1, 0, 10, 1},  {1, 1, 1, 15, 0, 0, 10, 1},
        {5, 0, 1, 15, 0, 0, 10, 1},
    };
    for (auto &r : rows) {
        cop_settings s = {r.copies, r.duplex, r.rwup, r.mask, r.limit, r.pairing, 0, 0};
        cop_ring_and_batch(&s);
        EXPECT_EQ(s.ring, r.ring) << r.copies << " " << r.rwup << " " << r.mask << " " << r.limit;
        EXPECT_EQ(s.batch, r.batch) << r.copies << " " << r.rwup << " " << r.mask << " " << r.limit;
    }
    for (int i = -13; i < 14; i++) {
        int k = cop_ring_index(5, i, 12);
        EXPECT_TRUE(k >= 0 && k < 12 && (k - 5 - i) % 12 == 0) << i;
    }
}

TEST(cop_rules, framestore_status_line)
{
    char text[200];
    cop_status_set(0, 0, 0);
    EXPECT_EQ(cop_framestore_status(0, 0, text, sizeof text), 0);
    cop_status_set(1000, -1, 75);
    int n = cop_framestore_status(0, 0, text, sizeof text);
    EXPECT_EQ(n, (int)strlen(text));
    EXPECT_STREQ(text, "framestore: compression:jpeg uncompressed:1000\n");
    cop_status_set(1000, 0, 75);
    cop_framestore_status(0, 0, text, sizeof text);
    EXPECT_STREQ(text, "framestore: compression:none uncompressed:1000\n");
    cop_status_set(1000, 300, 75);
    cop_framestore_status(0, 0, text, sizeof text);
    EXPECT_STREQ(text, "framestore: compression:jpeg uncompressed:1000 compressed:300 ratio:3.3:1 quality:75.0\n");
    EXPECT_EQ(cop_framestore_status(0, 0, text, 99), 0);
    cop_status_set(0, 0, 0);
}

TEST(cop_rules, block_check)
{
    // Three slots of 16 bytes.
    const i32 slot = 16;
    struct row {
        std::vector<std::vector<int>> blocks;   // each block's bytes (-1 size: nothing reported)
        std::vector<i32> sizes;
        int result;
        std::vector<int> packed;                // expected output, or the grown budget in [0]
    } rows[] = {
        // FF D9 at a 4-byte boundary becomes a restart marker.
        {{{1, 2, 0xff, 0xd9}, {3, 4, 5, 6, 7, 8, 0xff, 0xd9}}, {4, 8}, 1, {1, 2, 0xff, 0xd0, 3, 4, 5, 6, 7, 8, 0xff, 0xd0}},
        // Otherwise fill bytes go before the marker; an end marker with 4 bytes after it too.
        {{{1, 0xff, 0xd9}, {9, 0xff, 0xd9, 0, 0, 0, 0}}, {3, 7}, 1, {1, 0xff, 0xff, 0xd0, 9, 0xff, 0xff, 0xd0}},
        // A block without its end marker: the page is unsound.
        {{{1, 2, 3, 4}, {0xff, 0xd9}}, {4, 2}, 0, {16}},
        // A block that overflowed its slot grows the budget to what it needs.
        {{{1, 0xff, 0xd9}, {}}, {3, 30}, 0, {36}},
        {{{1, 0xff, 0xd9}, {}}, {3, -1}, 0, {36}},
    };
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; k++) {
        row &r = rows[k];
        std::vector<u8> slots(slot * r.blocks.size(), 0xee), out(slot * r.blocks.size(), 0);
        for (size_t b = 0; b < r.blocks.size(); b++)
            for (size_t i = 0; i < r.blocks[b].size(); i++)
                slots[b * slot + i] = (u8)r.blocks[b][i];
        std::vector<i32> sizes = r.sizes;
        i32 budget = slot;
        u32 packed = 0;
        int got = cop_fix_blocks(slots.data(), sizes.data(), (i32)sizes.size(), &budget, out.data(), &packed);
        EXPECT_EQ(got, r.result) << "row " << k;
        if (r.result) {
            EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + packed), r.packed) << "row " << k;
            EXPECT_EQ(budget, slot);
        } else {
            EXPECT_EQ(budget, r.packed[0]) << "row " << k;
        }
    }
}

TEST_F(cop, opening_follows_the_parameters)
{
    struct row {
        const char *name;
        const char *text;
        f64 number;
        int rwup_cap;
        f32 x_res;
        int copies, mask, compressed, ring;
    } rows[] = {
        {nullptr, nullptr, 0, 0, (f32)RES, 1, 15, 1, 4},
        {"render_resolution_x", nullptr, 11.8, 0, 7.874016f, 1, 15, 1, 4},
        {"render_resolution_x", nullptr, 11.811023622047244, 0, (f32)RES, 1, 15, 1, 4},
        {"num_copies", nullptr, 3.7, 0, (f32)RES, 3, 15, 1, 4},
        {"num_copies", nullptr, 500, 0, (f32)RES, 99, 15, 1, 4},   // the copier allows 99
        {"toner_mask", nullptr, 8, 1, (f32)RES, 1, 8, 1, 12},
        {"toner_mask", nullptr, 12, 1, (f32)RES, 1, 15, 1, 10},    // the copier's code for 12
        {"compression", "none", 0, 0, (f32)RES, 1, 15, 0, 4},
        {"compression", nullptr, 0, 0, (f32)RES, 1, 15, 0, 4},
        {"compression", "jpeg", 0, 0, (f32)RES, 1, 15, 1, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name ? r.name : "defaults");
        pri_clear_params();
        if (r.name)
            pri_set_param(r.name, r.text, r.number);
        f.answer(24, r.rwup_cap);   // capability: render while printing
        f.answer(17, 99);           // max_copies, and it limits
        f.copies_flag = 1;
        cop_printer *d = open_zlv();
        ASSERT_NE(d, nullptr) << err_code();
        EXPECT_STREQ(d->rec.type_name, "zlv");
        EXPECT_EQ(d->rec.band_rows, 1);
        EXPECT_FLOAT_EQ(d->rec.x_resolution, r.x_res);
        EXPECT_FLOAT_EQ(d->rec.y_resolution, (f32)RES);
        EXPECT_EQ(d->copies, r.copies);
        EXPECT_EQ(d->toner_mask, r.mask);
        EXPECT_EQ(d->compressed, r.compressed);
        EXPECT_EQ(d->ring, r.ring);
        EXPECT_EQ(d->rec.width, width);
        if (r.x_res == (f32)RES) {
            EXPECT_EQ(d->stride, left + width + 4);
        }
        EXPECT_EQ(d->bottom, 3);
        EXPECT_EQ(d->blocks, 3);
        EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1);
    }
    // A page wider than 297 mm prints without rendering while printing.
    pri_clear_params();
    f.answer(24, 1);
    paper(4700, 16, 0, 0);
    cop_printer *d = open_zlv();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->rwup, 0);
    d->rec.ops->destroy(&d->rec);
    // Opening for a device section begins the job but chooses no paper.
    f.reset();
    f.on(0, [](const std::vector<double> &) {
        while (card_thread_sleep(5)) {
        }
        return 0;
    });
    d = open_zlv(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(f.count(1), 1);
    EXPECT_EQ(f.count(3), 0);
    d->rec.ops->destroy(&d->rec);
    EXPECT_EQ(f.count(2), 1);
    // "cmyk_pass_thru" is refused when opening for output; the job ends again.
    pri_set_param("cmyk_pass_thru", nullptr, 1);
    EXPECT_EQ(open_zlv(), nullptr);
    EXPECT_EQ(err_code(), COP_ERR_PASS_THRU);
    err_clear();
    EXPECT_EQ(f.count(1), 2);
    EXPECT_EQ(f.count(2), 2);
    // A refused job fails the open.
    pri_clear_params();
    f.script(1, {0});
    EXPECT_EQ(open_zlv(), nullptr);
    err_clear();
}

TEST_F(cop, board_family_and_status)
{
    // The copier board made "zlv" the default printer and runs the link.
    const char **names = pri_device_names("printer");
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "zlv");
    lib_free(names);
    EXPECT_TRUE(card_thread_running());
    EXPECT_TRUE(st_is_registered(cop_framestore_status));
    f.fields = {{"printer-mode", "idle"}};
    std::vector<std::string> seen;
    ASSERT_EQ(pri_enum_device_info("zlv",
                                   [](void *u, const char *key, const char *value, f64) {
                                       ((std::vector<std::string> *)u)->push_back(std::string(key) + "=" + value);
                                       return 1;
                                   },
                                   &seen),
              1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "printer-mode=idle");
    card_close();
    EXPECT_FALSE(st_is_registered(cop_framestore_status));
    EXPECT_FALSE(card_thread_running());
    // Without a copier board the device does not open.
    EXPECT_EQ(open_zlv(), nullptr);
    EXPECT_EQ(err_code(), COP_ERR_NOT_COPIER);
    err_clear();
}

// Pages an earlier job left in the copier are sent empty (eject, black toner) before the job
// prints; a copier that refuses them fails the open and the job ends.
TEST_F(cop, pages_left_in_the_copier_are_flushed_at_open)
{
    pri_clear_params();
    f.script(16, {2, 2, 1, 0});   // count_query: two pages expected, then one, then none
    cop_printer *d = open_zlv();
    ASSERT_NE(d, nullptr) << err_code();
    ASSERT_EQ(prints.size(), 2u);
    for (const printed &p : prints)
        EXPECT_TRUE(p.mask == 8 && p.eject == 1 && p.sheets == 99);
    EXPECT_EQ(f.count(5), 1);   // finish_page
    EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1);
    f.script(16, {1, 1});
    f.on(6, [](const std::vector<double> &) { return err_issue_dd(1301017, 210, 297), 0; });
    EXPECT_EQ(open_zlv(), nullptr);
    EXPECT_EQ(err_code(), 1301017);
    err_clear();
    EXPECT_EQ(f.count(1), f.count(2));   // every job begun was ended
    // A copier whose count never falls gets a bounded number of empty pages, then the open fails.
    f.answer(16, 2);
    f.on(6, capture_print);
    prints.clear();
    EXPECT_EQ(open_zlv(), nullptr);
    EXPECT_EQ(err_code(), COP_ERR_LINK);
    err_clear();
    EXPECT_EQ(prints.size(), 2u + COP_MAX_REPEATS);
    EXPECT_EQ(f.count(1), f.count(2));
}

// Flat colours and a ramp through the device: every plane decodes (block by block, with the JPEG
// library) to the toner bytes of the page's pixels.
TEST_F(cop, stored_planes_decode_to_the_toner_bytes)
{
    height = 17;   // three blocks, the last of one line
    paper(width, height, left, top);
    pri_clear_params();
    pri_set_param("quality", nullptr, 90);
    cop_printer *d = open_zlv();
    ASSERT_NE(d, nullptr) << err_code();
    auto px = [](i32 x, i32 y) { return x < 20 ? rgb(30, 140, 220) : y < 9 ? rgb(255, 255, 255) : rgb(200, 60, 10); };
    int repeat = 1;
    int pages = 0;
    while (repeat && pages++ < 4)
        ASSERT_EQ(page(d, "", px, &repeat), 1) << err_code();
    ASSERT_EQ(repeat, 0);
    // Printed at once, as one run of one sheet.
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].sheets, 1);
    EXPECT_EQ(prints[0].mask, 15);
    EXPECT_EQ(d->stored, 0);
    const printed &fr = prints[0];
    for (int p = 0; p < COP_PLANES; p++) {
        SCOPED_TRACE(p);
        ASSERT_FALSE(fr.data[p].empty());
        std::vector<u8> img = decode_plane(d, fr.plane(p), fr.quality);
        ASSERT_EQ(img.size(), (size_t)width * height);
        double sum = 0;
        int worst = 0;
        for (i32 y = 0; y < height; y++)
            for (i32 x = 0; x < width; x++) {
                int e = std::abs(img[(size_t)y * width + x] - toner(p, px(x, y)));
                sum += e;
                worst = std::max(worst, e);
            }
        if (getenv("COP_DUMP"))
            for (i32 y = 0; y < height; y++) {
                std::string a, b;
                for (i32 x = 0; x < width; x += 3)
                    a += std::to_string(img[(size_t)y * width + x]) + " ", b += std::to_string(toner(p, px(x, y))) + " ";
                printf("%2d got %s\n   want %s\n", y, a.c_str(), b.c_str());
            }
        EXPECT_LT(sum / (width * height), 4.0);
        EXPECT_LT(worst, 48);
    }
    char text[200];
    ASSERT_GT(cop_framestore_status(0, 0, text, sizeof text), 0);
    EXPECT_EQ(std::string(text).rfind("framestore: compression:jpeg uncompressed:2720 compressed:", 0), 0u) << text;
    EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1);
    EXPECT_EQ(f.count(6), 1);
}

// A page taller than one strip goes to the copier: each plane arrives with blank margins, coded
// planes as the JPEG library decodes the stored blocks (the card decodes strip by strip), raw
// planes byte for byte, and both near the toner bytes of the page.
TEST_F(cop, stored_pages_stream_to_the_copier)
{
    height = 216;   // a strip of 200 lines and one of 16
    paper(width, height, left, top);
    auto px = [](i32 x, i32 y) {
        return x < 20 ? rgb(30, 140, 220) : y < 9 ? rgb(255, 255, 255) : rgb((u32)(y % 256), 255 - (u32)(y % 256), 60);
    };
    for (const char *compression : {"jpeg", "none"}) {
        SCOPED_TRACE(compression);
        pri_clear_params();
        pri_set_param("quality", nullptr, 90);
        pri_set_param("compression", compression, 0);
        prints.clear();
        cop_printer *d = open_zlv();
        ASSERT_NE(d, nullptr) << err_code();
        ASSERT_EQ(d->strip_lines, 200);
        attach_copier(d);
        int before = bd_copier_planes(cp), repeat = 1;
        for (int k = 0; repeat && k < 4; k++)
            ASSERT_EQ(page(d, "", px, &repeat), 1) << err_code();
        ASSERT_EQ(prints.size(), 1u);
        ASSERT_EQ(bd_copier_planes(cp), before + 4);
        u32 passes = 0;   // the copier took a pass for each plane
        ASSERT_EQ(os_pingpong_query_counter(&passes), 1);
        EXPECT_EQ(passes, 4u);
        for (int p = 0; p < COP_PLANES; p++) {
            SCOPED_TRACE(p);
            std::vector<u8> got = received(d, before + p);
            ASSERT_EQ(got.size(), (size_t)width * height) << "margins not blank";
            std::vector<u8> stored = d->compressed ? decode_plane(d, prints[0].plane(p), prints[0].quality)
                                                   : prints[0].data[p];
            ASSERT_EQ(stored.size(), got.size());
            int worst = 0;
            double sum = 0;
            for (i32 i = 0; i < width * height; i++) {
                worst = std::max(worst, std::abs(got[i] - stored[i]));
                sum += std::abs(got[i] - toner(p, px(i % width, i / width)));
            }
            EXPECT_LE(worst, d->compressed ? 2 : 0);
            EXPECT_LT(sum / (width * height), d->compressed ? 4.0 : 2.0);
        }
        EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1);
        EXPECT_EQ(si_work_queue(), si_queue(SI_QUEUE_SECONDARY)) << "the secondary queue has its ring back";
    }
}

// Making room recompresses a stored frame on the card 10 lower (down to 0, then no further): the
// new blocks decode with the JPEG library near the page's toner bytes, and the frame still goes to
// the copier as the JPEG library decodes it.
TEST_F(cop, making_room_recompresses_a_stored_frame)
{
    cop_printer *d = front_stored("quality", nullptr, 80);
    ASSERT_NE(d, nullptr);
    auto px = bands;
    int repeat = 0;
    cop_frame *fr = &d->frame[d->retire];
    std::vector<u32> before;
    for (const cop_plane &pl : fr->plane)
        before.push_back(pl.size);
    // Each allocation failing in turn leaves the frame as it was (a buffer that could not shrink
    // is kept as it is).
    const f64 q = fr->quality;
    printed kept{};
    for (int p = 0; p < COP_PLANES; p++) {
        kept.data[p].assign(fr->plane[p].data, fr->plane[p].data + fr->plane[p].size);
        kept.blocks[p].assign(fr->plane[p].blocks, fr->plane[p].blocks + d->blocks);
    }
    for (i32 n = 1; n < 200; n++) {
        pool_fail_at(rip.pool, n);
        int made = cop_make_room(d, fr);
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1);
        if (!fired)
            break;
        if (made) {
            // The frame back as it was for the next allocation to fail.
            EXPECT_FALSE(err_pending());
            fr->quality = q;
            for (int p = 0; p < COP_PLANES; p++) {
                cop_plane &pl = fr->plane[p];
                lib_free(pl.data), lib_free(pl.blocks);
                pl.size = (u32)kept.data[p].size();
                pl.data = (u8 *)lib_alloc(pl.size);
                pl.blocks = (i32 *)lib_alloc(4 * (u32)d->blocks);
                memcpy(pl.data, kept.data[p].data(), pl.size);
                memcpy(pl.blocks, kept.blocks[p].data(), 4 * (size_t)d->blocks);
            }
            continue;
        }
        EXPECT_EQ(err_code(), 902025) << "allocation " << n;
        err_clear();
        EXPECT_EQ(fr->quality, q);
        for (int p = 0; p < COP_PLANES; p++)
            EXPECT_EQ(fr->plane[p].size, kept.data[p].size()) << "allocation " << n;
    }
    ASSERT_EQ(fr->quality, q - 10);
    for (int p = 0; p < COP_PLANES; p++)
        EXPECT_LE(fr->plane[p].size, before[p]);
    printed again{};
    expect_bands(d, fr, &again, fr->quality);
    expect_pair_printed(d, again, q - 10);
    // From 5 to 0, then nothing more can be done.
    ASSERT_EQ(page(d, "", px, &repeat), 1) << err_code();
    fr = &d->frame[d->retire];
    fr->quality = 5;
    EXPECT_EQ(cop_make_room(d, fr), 1) << err_code();
    EXPECT_EQ(fr->quality, 0);
    EXPECT_EQ(cop_make_room(d, fr), 0);
    EXPECT_FALSE(err_pending());
    EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1) << err_code();
}

// A recompression in which the card codes a block while the host hands it the next gives the
// bytes of one that hands the card a block at a time: every plane, its blocks' sizes and its
// size, at two qualities down.
TEST_F(cop, recompressing_blocks_two_at_a_time_gives_the_bytes_of_one_at_a_time)
{
    cop_printer *d = front_stored("quality", nullptr, 80);
    ASSERT_NE(d, nullptr);
    cop_frame *fr = &d->frame[d->retire];
    const f64 q = fr->quality;
    printed kept{};
    for (int p = 0; p < COP_PLANES; p++) {
        kept.data[p].assign(fr->plane[p].data, fr->plane[p].data + fr->plane[p].size);
        kept.blocks[p].assign(fr->plane[p].blocks, fr->plane[p].blocks + d->blocks);
    }
    printed got[2]{};
    for (int sets = 1; sets <= 2; sets++) {
        SCOPED_TRACE(sets);
        cop_recode_sets = sets;
        fr->quality = q;
        for (int p = 0; p < COP_PLANES; p++) {
            cop_plane &pl = fr->plane[p];
            lib_free(pl.data), lib_free(pl.blocks);
            pl.size = (u32)kept.data[p].size();
            pl.data = (u8 *)lib_alloc(pl.size ? pl.size : 1);
            pl.blocks = (i32 *)lib_alloc(4 * (u32)d->blocks);
            memcpy(pl.data, kept.data[p].data(), pl.size);
            memcpy(pl.blocks, kept.blocks[p].data(), 4 * (size_t)d->blocks);
        }
        for (int k = 0; k < 2; k++)
            ASSERT_EQ(cop_make_room(d, fr), 1) << err_code();
        EXPECT_EQ(fr->quality, q - 20);
        for (int p = 0; p < COP_PLANES; p++) {
            got[sets - 1].data[p].assign(fr->plane[p].data, fr->plane[p].data + fr->plane[p].size);
            got[sets - 1].blocks[p].assign(fr->plane[p].blocks, fr->plane[p].blocks + d->blocks);
        }
    }
    cop_recode_sets = 2;
    for (int p = 0; p < COP_PLANES; p++) {
        EXPECT_NE(got[1].data[p], kept.data[p]) << "plane " << p << " coded again";
        EXPECT_EQ(got[1].data[p], got[0].data[p]) << "plane " << p;
        EXPECT_EQ(got[1].blocks[p], got[0].blocks[p]) << "plane " << p;
    }
    EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1) << err_code();
}

// A pass that prints a pair stages its first page, then its second (rendering while printing):
// making room for the second gives back idle frames' planes, never those of the page it pairs
// with, whose program is built next from them.
TEST_F(cop, making_room_for_a_partner_keeps_its_pair_on_the_card)
{
    cop_printer *d = front_stored("quality", nullptr, 80);
    ASSERT_NE(d, nullptr);
    cop_frame *fr = &d->frame[d->retire];
    ASSERT_EQ(cop_frame_ready(d, fr), 1) << err_code();
    cop_frame partner{};   // the page after, nothing of it stored yet
    partner.quality = fr->quality;
    fr->rw_partner = &partner;
    EXPECT_EQ(cop_make_room(d, &partner), 1) << err_code();
    fr->rw_partner = nullptr;
    for (int p = 0; p < COP_PLANES; p++)
        if (fr->plane[p].data)
            EXPECT_NE(fr->card[p], nullptr) << "plane " << p;
    cop_frame_release_decoder(&partner);
    EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1) << err_code();
}

// A raw frame that the card cannot be given whole (compression "none" on a large page, when
// locked memory runs short) is coded at its quality instead of failing the job: the frame is coded
// from then on, its blocks decode near the page's toner bytes, and it goes to the copier as the
// JPEG library decodes it.
TEST_F(cop, making_room_codes_a_raw_frame)
{
    cop_printer *d = front_stored("compression", "none", 0);
    ASSERT_NE(d, nullptr);
    cop_frame *fr = &d->frame[d->retire];
    ASSERT_EQ(fr->coded, 0);
    const f64 q = fr->quality;
    ASSERT_EQ(cop_make_room(d, fr), 1) << err_code();
    EXPECT_EQ(fr->coded, 1);
    EXPECT_EQ(fr->quality, q) << "coded at its quality first";
    for (const cop_plane &pl : fr->plane)
        EXPECT_LT(pl.size, (u32)(width * height));
    printed coded{};
    expect_bands(d, fr, &coded, q);
    expect_pair_printed(d, coded, q);
    EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1) << err_code();
}

// The same page rendered through "zlv" and into "memory_image" (linear RGB): the stored planes
// hold the toner bytes of the memory image's pixels.
TEST_F(cop, rendered_pages_match_the_memory_image)
{
    pri_clear_params();
    const double pw = width / RES, ph = height / RES;
    // One page: white paper, a blue and an orange rectangle.
    auto draw = [] {
        PF_gc_color_flat(1, 1, 1);
        gob *paper = PF_page_fill();
        PF_gc_color_flat(0.1, 0.5, 0.9);
        PF_rect(0.2, 0.2, 1.2, 0.8);
        gob *blue = PF_draw(PF_path());
        PF_gc_color_flat(0.8, 0.3, 0.1);
        PF_rect(1.0, 0.5, 1.2, 0.6);
        gob *orange = PF_draw(PF_path());
        return PF_render(PF_over(orange, PF_over(blue, paper)));
    };
    std::vector<u8> ref((size_t)width * height * 3);
    memory_image_desc m = {width, height, RES, RES, 3, 8, width * 3, 0, "RGB_linear", ref.data()};
    PF_set_dev_param("antialias", nullptr, 0);
    ASSERT_EQ(PF_device("memory_image", &m, 0, 0, pw, ph), 1) << PF_error();
    ASSERT_EQ(draw(), 1) << PF_error();
    PF_close_device();
    ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
    PF_set_dev_param("antialias", nullptr, 0);
    PF_set_dev_param("compression", "none", 0);
    ASSERT_EQ(PF_device("zlv", nullptr, 0, 0, pw, ph), 1) << PF_error();
    cop_printer *d = (cop_printer *)pri_current_device();
    ASSERT_NE(d, nullptr);
    ASSERT_STREQ(d->rec.type_name, "zlv");
    attach_copier(d);
    ASSERT_EQ(draw(), 1) << PF_error();
    EXPECT_EQ(d->stored, 0);
    ASSERT_EQ(prints.size(), 1u);
    const printed &fr = prints[0];
    for (int p = 0; p < COP_PLANES; p++) {
        SCOPED_TRACE(p);
        ASSERT_EQ(fr.data[p].size(), (size_t)(width * height));
        int worst = 0;
        for (i32 i = 0; i < width * height; i++) {
            const u8 *c = &ref[(size_t)i * 3];
            worst = std::max(worst, std::abs(fr.data[p][i] - toner(p, rgb(c[0], c[1], c[2]))));
        }
        EXPECT_LE(worst, 3);
        // What the copier received is the stored plane.
        EXPECT_EQ(received(d, p), fr.data[p]);
        if (getenv("COP_DUMP"))
            for (i32 y = 0; y < height; y += 2) {
                std::string a, b;
                for (i32 x = 0; x < width; x += 3) {
                    const u8 *c = &ref[(size_t)(y * width + x) * 3];
                    a += std::to_string(fr.data[p][y * width + x]) + " ";
                    b += std::to_string(toner(p, rgb(c[0], c[1], c[2]))) + " ";
                }
                printf("%2d got %s\n   want %s\n", y, a.c_str(), b.c_str());
            }
    }
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
}

// Raw planes and the render file: the file holds the planes in plane order; coded planes each end
// with an end-of-image marker.  "black" pages store the black plane only, and none at all
// without black toner.
TEST_F(cop, raw_planes_render_file_and_black_pages)
{
    std::string dir = machine().host("C:\\out");
    std::filesystem::create_directories(dir);
    const char *pattern = "C:\\out\\zlv_%s.bin";
    auto px = [](i32 x, i32 y) { return rgb((u32)(x * 6), (u32)(y * 12), 90); };
    auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    struct row {
        const char *compression, *options;
        int mask;
        int planes;
    } rows[] = {{"none", "one", 15, 4}, {"none", "black", 15, 1}, {"none", "black", 7, 0}, {"jpeg", "two", 15, 4}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.options);
        pri_clear_params();
        pri_set_param("compression", r.compression, 0);
        pri_set_param("toner_mask", nullptr, r.mask);
        pri_set_param("render_filename", pattern, 0);
        cop_printer *d = open_zlv();
        ASSERT_NE(d, nullptr) << err_code();
        int repeat = 1;
        for (int k = 0; repeat && k < 4; k++)
            ASSERT_EQ(page(d, r.options, px, &repeat), 1) << err_code();
        ASSERT_EQ(prints.size(), 1u);
        const printed pr = prints[0];
        prints.clear();
        EXPECT_EQ(pr.mask, r.mask == 15 && strcmp(r.options, "black") ? 15 : 8);
        std::string want;
        int planes = 0;
        for (int p = 0; p < COP_PLANES; p++) {
            cop_plane pl = pr.plane(p);
            const cop_plane *fp = &pl;
            if (!fp->data)
                continue;
            planes++;
            if (!d->compressed) {
                ASSERT_EQ(fp->size, (u32)(width * height));
                for (i32 i = 0; i < width * height; i++)
                    ASSERT_LE(std::abs(fp->data[i] - toner(p, px(i % width, i / width))), 2) << "pixel " << i;
                want.append((const char *)fp->data, fp->size);
            } else {
                want.append((const char *)fp->data, fp->size - 1);
                want += '\xd9';
            }
        }
        EXPECT_EQ(planes, r.planes);
        if (!strcmp(r.options, "black") && planes) {
            EXPECT_FALSE(pr.data[3].empty());
        }
        EXPECT_EQ(read(dir + "/zlv_" + r.options + ".bin"), want);
        EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1);
    }
}

// A picture of noise at quality 100 overflows the blocks' first budget: the page renders again
// with the larger budget and is then stored whole.
TEST_F(cop, overflowing_blocks_render_the_page_again)
{
    pri_clear_params();
    pri_set_param("quality", nullptr, 100);
    cop_printer *d = open_zlv();
    ASSERT_NE(d, nullptr);
    d->budget = 64;   // far too small for a block of noise
    i32 first = d->budget;
    auto px = [](i32 x, i32 y) {
        u32 h = (u32)(x * 7919 + y * 104729) * 2654435761u;
        return rgb(h >> 24, h >> 16 & 255, h >> 8 & 255);
    };
    int repeat = 0, pages = 0;
    do {
        ASSERT_EQ(page(d, "", px, &repeat), 1) << err_code();
        pages++;
    } while (repeat && pages < 4);
    EXPECT_EQ(pages, 2);
    EXPECT_GT(d->budget, first);
    ASSERT_EQ(prints.size(), 1u);
    for (int p = 0; p < COP_PLANES; p++) {
        std::vector<u8> img = decode_plane(d, prints[0].plane(p), 100);
        ASSERT_EQ(img.size(), (size_t)width * height);
        double sum = 0;
        for (i32 i = 0; i < width * height; i++)
            sum += std::abs(img[i] - toner(p, px(i % width, i / width)));
        EXPECT_LT(sum / (width * height), 4.0) << p;
    }
    d->rec.ops->destroy(&d->rec);
}

// Abort mid-page gives everything of the page back, tells the copier and leaves the abort flag as
// it was; the next page stores normally.  Link errors while the copier prints fail the page with
// 301009 and abort the copier's print.
TEST_F(cop, abort_mid_page_and_link_errors)
{
    pri_clear_params();
    cop_printer *d = open_zlv();
    ASSERT_NE(d, nullptr);
    auto px = [](i32, i32) { return rgb(10, 20, 30); };
    int repeat = 0;
    ASSERT_EQ(page(d, "", px, &repeat, 11), -1);
    rip_set_abort(1);
    d->rec.ops->abort_page(&d->rec);
    EXPECT_EQ(rip_aborted(), 1);
    rip_set_abort(0);
    EXPECT_EQ(f.count(7), 1);
    EXPECT_EQ(d->band, nullptr);
    EXPECT_EQ(d->line, nullptr);
    EXPECT_EQ(d->stored, 0);
    char text[200];
    EXPECT_EQ(cop_framestore_status(0, 0, text, sizeof text), 0);
    ASSERT_EQ(page(d, "", px, &repeat), 1);
    EXPECT_EQ(prints.size(), 1u);

    f.answer(11, 1);   // job under way
    bd_raise(nt_board(0), 0x1000008, 0x200);
    quiet = true;
    EXPECT_EQ(page(d, "", px, &repeat), 0);
    quiet = false;
    EXPECT_EQ(err_code(), COP_ERR_LINK);
    err_clear();
    EXPECT_EQ(f.count(7), 2);
    d->rec.ops->abort_page(&d->rec);
    si_reg_write(2, 0xf00);   // acknowledged
    // A copier that tolerates link errors.
    f.on(24, [](const std::vector<double> &a) { return a[0] == IPU_CAP_LINK_ERRORS_TOLERATED ? 1 : 0; });
    f.script(11, {1, 1, 1});   // busy while the page's three blocks arrive, then idle
    f.answer(11, 0);
    bd_raise(nt_board(0), 0x1000008, 0x200);
    EXPECT_EQ(page(d, "", px, &repeat), 1) << err_code();
    EXPECT_EQ(prints.size(), 2u);
    si_reg_write(2, 0xf00);
    d->rec.ops->destroy(&d->rec);
}

// A copier that fails a print (a jam, paper out: the protocol raises its own error) abandons the
// run: the copier's print is aborted, the protocol resynchronised and the stored pages dropped;
// link errors while waiting for the copier give 301009, an abort request 100000.
TEST_F(cop, copier_failures_while_printing)
{
    auto px = [](i32, i32) { return rgb(200, 100, 50); };
    struct row {
        const char *what;
        int code;
    } rows[] = {{"print refused", 1301017}, {"link errors", COP_ERR_LINK}, {"abort", 100000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        f.reset();
        f.on(0, [](const std::vector<double> &) {
            while (card_thread_sleep(5)) {
            }
            return 0;
        });
        pri_clear_params();
        EXPECT_EQ(open_zlv(), nullptr);   // no printable area chosen
        EXPECT_EQ(err_code(), 1301017);
        err_clear();
        paper(width, height, left, top);
        cop_printer *d = open_zlv();
        ASSERT_NE(d, nullptr);
        attach_copier(d);
        int repeat = 0;
        ASSERT_EQ(page(d, "", px, &repeat), 1);
        if (r.code == 1301017) {
            f.on(6, [](const std::vector<double> &) { return err_issue_dd(1301017, 210, 297), 0; });
        } else {
            static int link;
            link = r.code == COP_ERR_LINK;
            f.answer(11, 1);   // the copier stays busy
            f.on(14, [](const std::vector<double> &) {
                if (link)
                    bd_raise(nt_board(0), 0x1000008, 0x100);
                else
                    rip_set_abort(1);
                return 1;
            });
        }
        quiet = true;
        EXPECT_EQ(page(d, "", px, &repeat), 0);
        quiet = false;
        EXPECT_EQ(err_code(), r.code);
        err_clear();
        rip_set_abort(0);
        si_reg_write(2, 0xf00);
        f.answer(11, 0);
        EXPECT_EQ(d->stored, 0);
        // The card finished the program it was given (whole planes reached the copier), the
        // secondary queue has its ring back and the staged planes are gone.
        EXPECT_EQ(d->streaming, nullptr);
        EXPECT_EQ(si_work_queue(), si_queue(SI_QUEUE_SECONDARY));
        EXPECT_EQ(bd_copier_printed(cp, nullptr, 0) % ((d->top + height + d->bottom) * d->stride), 0u);
        EXPECT_EQ(bd_copier_planes(cp) % 4, 0);
        EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1);
        EXPECT_GE(f.count(7), 1);                     // abort
        EXPECT_EQ(f.count(8), 1);                     // resync
        EXPECT_EQ(f.count(1), 2);
        EXPECT_EQ(f.count(2), 2);                     // the job ended all the same
    }
}

// A copier that took a page may show it only some status changes later: the device waits until
// the copier is busy, prints or reports the run's count (an abort ends the wait with 100000),
// and gives up waiting on a copier that never shows the page, the run going on.
TEST_F(cop, a_run_waits_until_the_copier_shows_its_page)
{
    enum { JOB_UNDER_WAY = 11, STATE_QUERY = 13, WAIT_CHANGE = 14, STATE_VALUE = 19 };
    auto px = [](i32, i32) { return rgb(200, 100, 50); };
    struct row {
        const char *what;
        int slot;                 // the answer that shows the page, after two status changes
        int abort;                // an abort request arrives with the first change
        int changes, code;        // status changes waited for, the page's error
    } rows[] = {
        {"busy", JOB_UNDER_WAY, 0, 2, 0},
        {"printing", STATE_QUERY, 0, 2, 0},
        {"run over already", STATE_VALUE, 0, 2, 0},
        {"never shown", -1, 0, COP_STOP_CHANGES, 0},
        {"abort", -1, 1, 1, 100000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        pri_clear_params();
        f.started = 1;
        cop_printer *d = open_zlv();
        ASSERT_NE(d, nullptr);
        static int abort_on_change;
        abort_on_change = r.abort;
        f.on(WAIT_CHANGE, [](const std::vector<double> &) {
            if (abort_on_change)
                rip_set_abort(1);
            return 1;
        });
        // The page shows on the third look after print_page (a run over already: by its count).
        static int shown, looks;
        shown = r.slot, looks = -1;
        f.on(6, [](const std::vector<double> &a) {
            looks = 0;
            return capture_print(a);
        });
        auto look = [](int slot, int yes, int no) {
            return [slot, yes, no](const std::vector<double> &) {
                return shown == slot && looks >= 0 && ++looks >= 3 && (slot == 19 || looks == 3) ? yes : no;
            };
        };
        f.on(JOB_UNDER_WAY, look(JOB_UNDER_WAY, 1, 0));
        f.on(STATE_QUERY, look(STATE_QUERY, 1, 0));
        f.on(STATE_VALUE, look(STATE_VALUE, 1, -1));
        int changes = f.count(WAIT_CHANGE), repeat = 0;
        quiet = r.code != 0;
        EXPECT_EQ(page(d, "", px, &repeat), r.code ? 0 : 1);
        quiet = false;
        EXPECT_EQ(f.count(WAIT_CHANGE) - changes, r.changes);
        EXPECT_EQ(err_code(), r.code);
        err_clear();
        rip_set_abort(0);
        EXPECT_EQ(prints.size(), 1u);
        prints.clear();
        f.on(6, capture_print);
        f.on(WAIT_CHANGE, nullptr);
        f.on(JOB_UNDER_WAY, nullptr);
        f.on(STATE_QUERY, nullptr);
        f.on(STATE_VALUE, nullptr);
        f.started = 0;
        EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1);
    }
}

TEST_F(cop, each_allocation_failing_in_turn)
{
    auto px = [](i32 x, i32) { return x < 9 ? rgb(0, 0, 0) : rgb(250, 10, 100); };
    for (i32 n = 1; n < 400; n++) {
        pri_clear_params();
        pri_set_param("render_filename", "C:\\out\\fail%s.bin", 0);
        std::filesystem::create_directories(machine().host("C:\\out"));
        pool_fail_at(rip.pool, n);
        cop_printer *d = open_zlv();
        int ok = d != nullptr, repeat = 1;
        quiet = true;
        for (int k = 0; ok && repeat && k < 3; k++)
            ok = page(d, "p", px, &repeat) == 1;
        quiet = false;
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (d && !d->rec.ops->destroy(&d->rec))
            ok = 0;
        if (!ok) {
            EXPECT_EQ(err_code(), 902025) << "allocation " << n;
            err_clear();
        }
        EXPECT_EQ(f.count(1), f.count(2)) << "allocation " << n;   // every job begun was ended
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1);
        if (!fired)
            break;
        ASSERT_LT(n, 399);
    }
}

// The order in which stored pages go to the copier: (side, sheets, toner mask, eject) of each
// print run for page sequences in simplex and duplex, with copies and a copier that prints fewer
// copies at once.
TEST_F(cop, page_sequences_to_print_runs)
{
    struct run {
        int side, sheets, mask, eject;
        bool operator==(const run &o) const
        {
            return side == o.side && sheets == o.sheets && mask == o.mask && eject == o.eject;
        }
    };
    struct row {
        const char *what;
        const char *duplex;
        int rwup;                           // the copier renders while printing
        int copies, most, limit;            // num_copies, max_copies' answer, the batch limit
        std::vector<const char *> pages;    // page options
        std::vector<run> runs;
        int told = -1;                      // the sheets the protocol says a run finished
    } rows[] = {
        {"simplex", nullptr, 0, 1, 99, 50, {"", "black", ""}, {{0, 1, 15, 0}, {0, 1, 8, 0}, {0, 1, 15, 0}}},
        {"simplex copies", nullptr, 0, 3, 99, 50, {"", ""}, {{0, 3, 15, 0}, {0, 3, 15, 0}}},
        {"copies limited", nullptr, 0, 5, 2, 50, {""}, {{0, 2, 15, 0}, {0, 2, 15, 0}, {0, 1, 15, 0}}},
        // One copy without pairing: a sheet at a time; the odd last page gets a blank back.
        {"duplex", "long", 0, 1, 99, 50, {"", "", ""}, {{1, 1, 15, 0}, {2, 1, 15, 0}, {1, 1, 15, 0}, {2, 1, 8, 1}}},
        // Rendering while printing: batches of three sheets, fronts newest first, then the backs.
        {"duplex batches", "long", 1, 1, 99, 50, {"black", "", "", "", ""},
         {{1, 1, 15, 0}, {1, 1, 15, 0}, {1, 1, 8, 0}, {2, 1, 15, 0}, {2, 1, 15, 0}, {2, 1, 8, 1}}},
        {"duplex copies", "short", 0, 2, 99, 50, {"", "eject", ""},
         {{1, 2, 15, 0}, {2, 2, 8, 1}, {1, 2, 15, 0}, {2, 2, 8, 1}}},
        // A copier that ends each run after one sheet: the rest of the copies print in more runs.
        {"runs ended early", nullptr, 0, 3, 99, 50, {""}, {{0, 3, 15, 0}, {0, 2, 15, 0}, {0, 1, 15, 0}}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        f.answer(17, r.most);
        f.answer(18, r.limit);
        f.answer(19, r.told);
        static int rwup;
        rwup = r.rwup;
        f.on(24, [](const std::vector<double> &a) {
            return a[0] == IPU_CAP_DUPLEX || (a[0] == IPU_CAP_RENDER_WHILE_PRINTING && rwup) ? 1 : 0;
        });
        pri_clear_params();
        pri_set_param("num_copies", nullptr, r.copies);
        if (r.duplex)
            pri_set_param("duplex", r.duplex, 0);
        prints.clear();
        cop_printer *d = open_zlv();
        ASSERT_NE(d, nullptr) << err_code();
        attach_copier(d);
        int before = bd_copier_planes(cp);
        auto px = [](i32 x, i32) { return rgb((u32)x, 0, 0); };
        int repeat = 0;
        for (const char *o : r.pages)
            ASSERT_EQ(page(d, o, px, &repeat), 1) << err_code();
        ASSERT_EQ(d->rec.ops->destroy(&d->rec), 1) << err_code();
        // Every sheet of a run carries each plane of its frame (a blank back one blank plane).
        int planes = 0;
        for (const run &x : r.runs)
            planes += x.sheets * (x.mask == 8 ? 1 : 4);
        EXPECT_EQ(bd_copier_planes(cp) - before, planes);
        std::vector<run> got;
        for (const printed &p : prints)
            got.push_back(run{p.side, p.sheets, p.mask, p.eject});
        EXPECT_EQ(got.size(), r.runs.size());
        for (size_t i = 0; i < got.size() && i < r.runs.size(); i++)
            EXPECT_TRUE(got[i] == r.runs[i]) << "run " << i << ": side " << got[i].side << " sheets " << got[i].sheets
                                              << " mask " << got[i].mask << " eject " << got[i].eject;
    }
}

}  // namespace
