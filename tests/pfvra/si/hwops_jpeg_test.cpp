// The JPEG steps of the operation lists on the host: sets the card cannot take, and every set
// while no board is open, decode and code through the JPEG library exactly as the library does
// it alone (checked against the library used directly); bounded compressions; colour matrix
// steps beside card steps; each allocation failing in turn.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si_mem.h"
#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

// ---- The library used directly (the oracle) ----

// Packed samples of a whole stream at a scale, in RGB or in the stream's own colour space, with
// the library's default upsampling unless plain is set (chroma repeated, as the card does).
std::vector<u8> lib_decode(const std::string &stream, int scale, int rgb, int *w, int *h, int *n, int plain = 0)
{
    return jt::decode(stream, scale, rgb, !plain, w, h, n);
}

// The coded data (after the start-of-scan segment, EOI included) of a whole stream.
std::string after_sos(const std::string &s)
{
    size_t p = 2;
    while (p + 4 <= s.size() && (u8)s[p] == 0xff) {
        u8 m = (u8)s[p + 1];
        size_t len = (size_t)(u8)s[p + 2] << 8 | (u8)s[p + 3];
        p += 2 + len;
        if (m == 0xda)
            return s.substr(p);
    }
    return "";
}

// The library's own coding of packed samples with a set's frame, sampling and tables: the coded
// data, and the headers before it in *header.
std::string lib_encode(const jpeg_info *set, const std::vector<u8> &px, int rgb, std::string *header = nullptr)
{
    std::string out = jt::encode_like(set, px, set->width, set->height, rgb), coded = after_sos(out);
    if (header)
        *header = out.substr(0, out.size() - coded.size());
    return coded;
}

// ---- Lists ----

void free_pool(void *data, void *) { lib_free(data); }

// Runs a list over a pool copy of the bytes; add builds its steps.  The kept output, or nothing
// when a step failed (the error stays pending).
struct list_result {
    int ok = 0;
    int hardware = 0;   // the first step ran on the card
    std::vector<u8> out;
};
list_result run_list(const void *src, u32 n, const std::function<int(hwops *)> &add)
{
    list_result r;
    u8 *buf = (u8 *)lib_alloc_or_fail(n ? n : 1);
    if (!buf)
        return r;
    memcpy(buf, src, n);
    hwops *l = hwops_create(buf, 0, 8 * n, free_pool, nullptr);
    if (!l) {
        lib_free(buf);
        return r;
    }
    int ok = add(l);
    r.hardware = l->head && l->head->hardware;
    ok = hwops_run(l, 1, nullptr) && ok;
    u8 *data = nullptr;
    u32 got = 0;
    ok = hwops_take_result(l, &data, &got) && ok;
    if (ok)
        r.out.assign(data, data + got);
    lib_free(data);
    r.ok = ok;
    return r;
}

// 32-bit pixels from packed samples: component c into byte_of[c], the rest from the fill.
std::vector<u8> to_pixels(const std::vector<u8> &packed, int n, const int *byte_of, u32 fill)
{
    size_t count = packed.size() / (size_t)n;
    std::vector<u8> px(4 * count);
    for (size_t i = 0; i < count; i++) {
        for (int b = 0; b < 4; b++)
            px[4 * i + b] = (u8)(fill >> 8 * b);
        for (int c = 0; c < n; c++)
            px[4 * i + byte_of[c]] = packed[i * n + c];
    }
    return px;
}

class jpeg_list_test : public card_test {
protected:
    // The card layer with its JPEG tables; a board opened when board is set.
    void begin(bool board)
    {
        up_ = true;
        start_one(518);
        ASSERT_EQ(ehm_init(), 1);
        if (board) {
            ASSERT_EQ(open(), 1);
            ASSERT_EQ(elm_board_start(), 1);
            board_ = true;
        }
        ASSERT_EQ(sds_jpeg_init(), 1);
    }
    // Takes the machine down (also between the parts of a test).
    void TearDown() override
    {
        if (up_) {
            sds_jpeg_close();
            if (board_)
                elm_board_stop();
            ehm_close();
        }
        up_ = board_ = false;
        card_test::TearDown();
    }
    jpeg_info *parse(const std::string &s, u32 *data_at) { return jt::parse_set(s, data_at); }
    // Starts the machine with or without a board, taking the running one down first when it
    // differs.
    void use_board(bool board)
    {
        if (up_ && board_ == board)
            return;
        TearDown();
        begin(board);
    }

private:
    bool up_ = false, board_ = false;
};

struct host_decode_case {
    const char *what;
    bool board;          // a board is open (the set itself keeps the step on the host)
    int comps, h0, v0, progressive, scale, alpha, transform;
};

// Decoding on the host gives the library's own pixels, byte for byte, at every scale; the bytes
// no component fills come from the fill constant.
TEST_F(jpeg_list_test, host_decoding_gives_the_library_pixels)
{
    const host_decode_case cases[] = {
        {"2x2 sampling", true, 3, 2, 2, 0, 1, 0, 0},
        {"2x2 with transform", true, 3, 2, 2, 0, 1, 0, 1},
        {"progressive", true, 3, 2, 1, 1, 1, 0, 0},
        {"no board", false, 3, 2, 1, 0, 1, 0, 0},
        {"no board grey alpha", false, 1, 1, 1, 0, 1, 1, 0},
        {"no board three alpha", false, 3, 1, 1, 0, 1, 1, 0},
        {"no board cmyk", false, 4, 1, 1, 0, 1, 0, 0},
        {"no board scale 2", false, 3, 2, 1, 0, 2, 0, 1},
        {"no board scale 4", false, 1, 1, 1, 0, 4, 0, 0},
        {"no board scale 8", false, 3, 2, 2, 0, 8, 0, 0},
    };
    const u32 fill = 0xa1b2c3d4u;
    const int w = 100, h = 60;
    for (const host_decode_case &k : cases) {
        SCOPED_TRACE(k.what);
        use_board(k.board);
        jt::options o;
        o.components = k.comps;
        o.in_space = k.comps == 1 ? JCS_GRAYSCALE : k.comps == 4 ? JCS_CMYK : JCS_RGB;
        o.h0 = k.h0, o.v0 = k.v0, o.progressive = k.progressive, o.quality = 80;
        std::string s = jt::encode(jt::picture(w, h, k.comps, 11), w, h, o);
        ASSERT_FALSE(s.empty());
        int lw, lh, ln;
        std::vector<u8> want = lib_decode(s, k.scale, k.transform, &lw, &lh, &ln);
        ASSERT_EQ(ln, k.comps);
        u32 at = 0;
        jpeg_info *set = parse(s, &at);
        ASSERT_NE(set, nullptr) << err_code();
        set->scale_denominator = k.scale;
        set->alpha_component = k.alpha;
        set->card_color_transform = k.transform;
        list_result r = run_list(s.data() + at, (u32)s.size() - at,
                                 [&](hwops *l) { return hwops_add_jpeg_decode(l, set, fill); });
        jpeg_info_release(set);
        ASSERT_TRUE(r.ok) << err_code();
        EXPECT_FALSE(r.hardware);
        ASSERT_EQ(lw, (w + k.scale - 1) / k.scale);
        ASSERT_EQ(lh, (h + k.scale - 1) / k.scale);
        int byte_of[4] = {0, 1, 2, 3};
        if (k.alpha)
            byte_of[k.comps - 1] = 3;
        EXPECT_TRUE(r.out == to_pixels(want, ln, byte_of, fill));
    }
    EXPECT_EQ(sds_jpeg_cache_count(), 0);
}

// A picture of gentle slopes and one soft bump, different in each component.
std::vector<u8> smooth_picture(int w, int h, int comps)
{
    std::vector<u8> px((size_t)w * h * comps);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < comps; c++) {
                double dx = x - w * (0.3 + 0.2 * c), dy = y - h * 0.5;
                double v = 40 + 120.0 * x / w + 40.0 * y / h * (c + 1) / 2 + 50 * std::exp(-(dx * dx + dy * dy) / 200.0);
                px[((size_t)y * w + x) * comps + c] = (u8)std::lround(std::min(255.0, v));
            }
    return px;
}

// Decoding on the card at scales 2, 4 and 8: ceil(width / scale) x ceil(height / scale) pixels,
// each the full-size picture (without the frequencies the scale drops) near the centre of its
// block, close to the library's own scaled decode of a smooth picture (at scale 8 only the DC
// terms remain and both give the same flat blocks).
TEST_F(jpeg_list_test, card_decoding_at_a_scale)
{
    begin(true);
    const u32 fill = 0x80808080u;
    struct { int w, h, comps, h0, scale; double mean; int worst; } cases[] = {
        {100, 60, 3, 2, 2, 1.5, 8}, {100, 60, 1, 1, 4, 1.5, 8}, {37, 21, 3, 1, 8, 0.5, 2}, {45, 57, 3, 2, 8, 0.5, 2},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " scale " << k.scale);
        jt::options o;
        o.components = k.comps;
        o.in_space = k.comps == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
        o.h0 = k.h0, o.v0 = 1, o.quality = 85;
        std::vector<u8> src = smooth_picture(k.w, k.h, k.comps);
        std::string s = jt::encode(src, k.w, k.h, o);
        int lw, lh, ln;
        std::vector<u8> want = lib_decode(s, k.scale, 0, &lw, &lh, &ln, 1);
        u32 at;
        jpeg_info *set = parse(s, &at);
        ASSERT_NE(set, nullptr);
        set->scale_denominator = k.scale;
        list_result r = run_list(s.data() + at, (u32)s.size() - at,
                                 [&](hwops *l) { return hwops_add_jpeg_decode(l, set, fill); });
        jpeg_info_release(set);
        ASSERT_TRUE(r.ok) << err_code();
        EXPECT_TRUE(r.hardware);
        ASSERT_EQ(lw, (k.w + k.scale - 1) / k.scale);
        ASSERT_EQ(lh, (k.h + k.scale - 1) / k.scale);
        ASSERT_EQ(r.out.size(), 4u * lw * lh);
        double sum = 0;
        int worst = 0;
        for (int i = 0; i < lw * lh; i++) {
            for (int c = 0; c < k.comps; c++) {
                int d = std::abs(r.out[4 * i + c] - want[(size_t)i * k.comps + c]);
                sum += d;
                worst = std::max(worst, d);
            }
            for (int c = k.comps; c < 4; c++)
                ASSERT_EQ(r.out[4 * i + c], (u8)(fill >> 8 * c));
        }
        double mean = sum / (lw * lh * k.comps);
        EXPECT_LE(mean, k.mean);
        EXPECT_LE(worst, k.worst);
    }
    EXPECT_EQ(sds_jpeg_cache_count(), 0);
    u32 used = 1;
    EXPECT_EQ(si_wait_all(), 1);
    elm_usage(&used, nullptr);
    EXPECT_EQ(used, 0u) << "the temporary block, the row table or the kernel stayed";
}

// Coding on the host gives the library's own coded data, byte for byte, for sets the card cannot
// take and for every set while no board is open.
TEST_F(jpeg_list_test, host_coding_gives_the_library_bytes)
{
    struct {
        const char *what;
        bool board;
        int comps, v0, alpha, transform, restart;
    } cases[] = {
        {"2x2 sampling", true, 3, 2, 0, 0, 0},        {"2x2 transform", true, 3, 2, 0, 1, 2},
        {"no board", false, 3, 1, 0, 0, 0},           {"no board grey alpha", false, 1, 1, 1, 0, 0},
        {"no board three alpha", false, 3, 1, 1, 0, 1}, {"no board four", false, 4, 1, 0, 0, 0},
    };
    const int w = 53, h = 27;
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        use_board(k.board);
        jpeg_info *set = jpeg_info_build(w, 70, k.comps == 4, k.transform, k.transform);
        ASSERT_NE(set, nullptr);
        set->height = h;
        set->restart_interval = (u16)k.restart;
        if (k.comps == 1)
            set->components = set->scan_components = 1;
        set->component[0].v_samp = k.v0;
        set->alpha_component = k.alpha;
        std::vector<u8> packed = jt::picture(w, h, k.comps, 5);
        int byte_of[4] = {0, 1, 2, 3};
        if (k.alpha)
            byte_of[k.comps - 1] = 3;
        std::vector<u8> px = to_pixels(packed, k.comps, byte_of, 0x5a5a5a5au);
        list_result r = run_list(px.data(), (u32)px.size(), [&](hwops *l) { return hwops_add_jpeg_encode(l, set); });
        ASSERT_TRUE(r.ok) << err_code();
        EXPECT_FALSE(r.hardware);
        std::string want = lib_encode(set, packed, k.transform);
        jpeg_info_release(set);
        ASSERT_GT(want.size(), 2u);
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), want);
    }
}

// Bounded compressions keep the first bytes of the whole coding; two bytes hold the end marker
// alone.  On the card and on the host.
TEST_F(jpeg_list_test, bounded_coding_cuts_at_its_size)
{
    const int w = 40, h = 16;
    std::vector<u8> packed = jt::picture(w, h, 3, 2);
    int byte_of[4] = {0, 1, 2, 3};
    std::vector<u8> px = to_pixels(packed, 3, byte_of, 0xff000000u);
    for (bool board : {true, false}) {
        SCOPED_TRACE(board ? "card" : "host");
        use_board(board);
        jpeg_info *set = jpeg_info_build(w, 75, 0, 0, 0);
        ASSERT_NE(set, nullptr);
        set->height = h;
        list_result whole = run_list(px.data(), (u32)px.size(), [&](hwops *l) { return hwops_add_jpeg_encode(l, set); });
        ASSERT_TRUE(whole.ok) << err_code();
        EXPECT_EQ(whole.hardware, board);
        ASSERT_GT(whole.out.size(), 40u);
        for (u32 bound : {2u, 3u, 4u, 5u, 33u, (u32)whole.out.size(), (u32)whole.out.size() + 9}) {
            SCOPED_TRACE(bound);
            list_result r = run_list(px.data(), (u32)px.size(),
                                     [&](hwops *l) { return hwops_add_jpeg_encode_bounded(l, set, bound); });
            ASSERT_TRUE(r.ok) << err_code();
            EXPECT_EQ(r.hardware, board);
            ASSERT_EQ(r.out.size(), bound);
            if (bound == 2)
                EXPECT_TRUE(r.out[0] == 0xff && r.out[1] == 0xd9);
            else
                EXPECT_EQ(memcmp(r.out.data(), whole.out.data(), std::min<size_t>(bound, whole.out.size())), 0);
        }
        list_result bad = run_list(px.data(), (u32)px.size(), [&](hwops *l) { return hwops_add_jpeg_encode_bounded(l, set, 1); });
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(err_code(), HWOPS_ERR_ARGUMENT);
        err_clear();
        jpeg_info_release(set);
    }
}

// Sets with the colour transform on the card: a colour matrix step turns the decoded YCbCr into
// RGB (within a few codes of the library's RGB with chroma repeated as the card repeats it), and
// turns RGB into YCbCr before the card codes it.
TEST_F(jpeg_list_test, colour_matrix_steps_beside_card_steps)
{
    begin(true);
    const int w = 48, h = 24;
    std::vector<u8> rgb = jt::picture(w, h, 3, 8);
    jt::options o;
    o.in_space = JCS_RGB, o.h0 = 2, o.v0 = 1, o.quality = 90;
    std::string s = jt::encode(rgb, w, h, o);
    int lw, lh, ln;
    std::vector<u8> want = lib_decode(s, 1, 1, &lw, &lh, &ln, 1);
    u32 at;
    jpeg_info *set = parse(s, &at);
    ASSERT_NE(set, nullptr);
    set->card_color_transform = 1;
    list_result r = run_list(s.data() + at, (u32)s.size() - at,
                             [&](hwops *l) { return hwops_add_jpeg_decode(l, set, 0xff000000u); });
    jpeg_info_release(set);
    ASSERT_TRUE(r.ok) << err_code();
    EXPECT_TRUE(r.hardware);
    ASSERT_EQ(r.out.size(), 4u * w * h);
    int worst = 0;
    for (int i = 0; i < w * h; i++)
        for (int c = 0; c < 3; c++)
            worst = std::max(worst, std::abs(r.out[4 * i + c] - want[3 * i + c]));
    EXPECT_LE(worst, 3);

    set = jpeg_info_build(w, 90, 0, 1, 1);
    ASSERT_NE(set, nullptr);
    set->height = h;
    int byte_of[4] = {0, 1, 2, 3};
    std::vector<u8> px = to_pixels(rgb, 3, byte_of, 0xff000000u);
    r = run_list(px.data(), (u32)px.size(), [&](hwops *l) { return hwops_add_jpeg_encode(l, set); });
    ASSERT_TRUE(r.ok) << err_code();
    EXPECT_TRUE(r.hardware);
    // In the library's stream for the same set, the card's coded data decodes (in RGB) about as
    // close to the source as the library's own.
    std::string header, lib = lib_encode(set, rgb, 1, &header);
    jpeg_info_release(set);
    std::vector<u8> got = lib_decode(header + std::string(r.out.begin(), r.out.end()), 1, 1, &lw, &lh, &ln);
    std::vector<u8> own = lib_decode(header + lib, 1, 1, &lw, &lh, &ln);
    ASSERT_EQ(got.size(), rgb.size());
    ASSERT_EQ(own.size(), rgb.size());
    double err_card = 0, err_lib = 0;
    for (size_t i = 0; i < rgb.size(); i++) {
        err_card += std::abs(got[i] - rgb[i]);
        err_lib += std::abs(own[i] - rgb[i]);
    }
    EXPECT_LE(err_card, err_lib * 1.1) << err_lib / (double)rgb.size();
}

// A coded size no coding of the picture can reach, as the card reports it, fails the list with
// the board error instead of growing the output to it.
TEST_F(jpeg_list_test, coded_size_past_any_coding_fails_the_list)
{
    begin(false);
    jpeg_info *set = jpeg_info_build(16, 75, 0, 0, 0);
    ASSERT_NE(set, nullptr);
    std::vector<u8> px(4 * 16 * 8, 9);
    hwops *l = hwops_create(px.data(), 0, 8 * (u32)px.size(), nullptr, nullptr);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(hwops_add_jpeg_encode(l, set), 1);
    l->head->arg[1] = 2 * 16 * 8 * 3 + 1025;
    EXPECT_EQ(hwops_jpeg_encode_done(l->head), 0);
    EXPECT_EQ(err_code(), SI_ERR_BOARD);
    EXPECT_EQ(l->status, 0);
    err_clear();
    EXPECT_EQ(hwops_finish(l), 0);
    jpeg_info_release(set);
}

// Failures on the host: a set whose quantisation table is missing cannot be read (606001, with
// the library's reason); more than four components (1301029); too few pixels to code.
TEST_F(jpeg_list_test, host_step_failures)
{
    begin(false);
    const int w = 24, h = 16;
    jt::options o;
    o.in_space = JCS_YCbCr, o.h0 = 2, o.v0 = 1;
    std::string s = jt::encode(jt::picture(w, h, 3, 4), w, h, o);
    u32 at;
    jpeg_info *set = parse(s, &at);
    ASSERT_NE(set, nullptr);
    lib_free(set->quant[set->component[1].quant_table]);
    set->quant[set->component[1].quant_table] = nullptr;
    list_result r = run_list(s.data() + at, (u32)s.size() - at, [&](hwops *l) { return hwops_add_jpeg_decode(l, set, 0); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(err_code(), HWOPS_ERR_JPEG_READ);
    EXPECT_NE(std::string(err_format() ? err_format() : "").find("JPEG data"), std::string::npos);
    err_clear();
    jpeg_info_release(set);

    set = parse(s, &at);
    ASSERT_NE(set, nullptr);
    set->components = 5;
    r = run_list(s.data() + at, (u32)s.size() - at, [&](hwops *l) { return hwops_add_jpeg_decode(l, set, 0); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(err_code(), HWOPS_ERR_JPEG_COMPONENTS);
    err_clear();
    jpeg_info_release(set);

    set = jpeg_info_build(w, 75, 1, 0, 0);
    ASSERT_NE(set, nullptr);
    set->height = h;
    std::vector<u8> px(4 * w * h, 7);
    set->components = 5;
    r = run_list(px.data(), (u32)px.size(), [&](hwops *l) { return hwops_add_jpeg_encode(l, set); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(err_code(), HWOPS_ERR_JPEG_COMPONENTS);
    err_clear();
    set->components = 4;
    r = run_list(px.data(), (u32)px.size() - 4, [&](hwops *l) { return hwops_add_jpeg_encode(l, set); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(err_code(), HWOPS_ERR_ARGUMENT);
    err_clear();
    jpeg_info_release(set);
}

// Each allocation failing in turn over the JPEG steps (on the host, on the card at a scale, with
// a colour matrix, bounded): the list fails with an error and everything comes back: the pool,
// the host pool "EHM", card memory and the page cache.
TEST_F(jpeg_list_test, each_allocation_failing_in_turn)
{
    begin(true);
    const int w = 40, h = 16;
    std::vector<u8> packed = jt::picture(w, h, 3, 6);
    int byte_of[4] = {0, 1, 2, 3};
    std::vector<u8> px = to_pixels(packed, 3, byte_of, 0xff000000u);
    jt::options o;
    o.in_space = JCS_YCbCr, o.h0 = 2, o.v0 = 2, o.optimize = 1;
    std::string host_stream = jt::encode(packed, w, h, o);
    o.v0 = 1;
    std::string card_stream = jt::encode(packed, w, h, o);
    // A check gives back the wholly free chunks a pool keeps for reuse, so the totals before and
    // after each run tell a leak from a kept chunk.
    ASSERT_TRUE(pool_check(rip.pool, nullptr));
    ASSERT_TRUE(pool_check(ehm_pool(), nullptr));
    u32 pool_before = pool_total(rip.pool), ehm_before = pool_total(ehm_pool());
    auto workload = [&]() -> int {
        int ok = 1;
        for (int job = 0; job < 6; job++) {
            const std::string &stream = job == 0 ? host_stream : card_stream;
            jpeg_info *set = nullptr;
            u32 at = 0;
            if (job < 2) {
                set = parse(stream, &at);
                if (set)
                    set->scale_denominator = job == 1 ? 4 : 1;
            } else {
                set = jpeg_info_build(w, 80, 0, job == 2, job == 2);
                if (set) {
                    set->height = h;
                    set->component[0].v_samp = job == 3 ? 2 : 1;   // job 3 codes on the host
                }
            }
            if (!set) {
                EXPECT_EQ(err_code(), ERR_NO_MEMORY);
                ok = 0;
                continue;
            }
            list_result r;
            if (job < 2)
                r = run_list(stream.data() + at, (u32)stream.size() - at,
                             [&](hwops *l) { return hwops_add_jpeg_decode(l, set, 0); });
            else
                r = run_list(px.data(), (u32)px.size(), [&](hwops *l) {
                    return job < 4 ? hwops_add_jpeg_encode(l, set) : hwops_add_jpeg_encode_bounded(l, set, job == 4 ? 2 : 50);
                });
            if (!r.ok) {
                EXPECT_TRUE(err_code() == ERR_NO_MEMORY || err_code() == 902002) << job << " " << err_code();
                ok = 0;
            }
            err_clear();
            jpeg_info_release(set);
        }
        EXPECT_EQ(si_wait_all(), 1);
        u32 used = 1;
        elm_usage(&used, nullptr);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(sds_jpeg_cache_count(), 0);
        EXPECT_TRUE(pool_check(rip.pool, nullptr));
        EXPECT_TRUE(pool_check(ehm_pool(), nullptr));
        EXPECT_EQ(pool_total(rip.pool), pool_before);
        EXPECT_EQ(pool_total(ehm_pool()), ehm_before);
        return ok;
    };
    fail_each_in_turn(workload);
}

}  // namespace
