// Card JPEG tables and the card's codec: the decompression page's lookup and tree words, the
// page cache, tables the page cannot hold, and pictures coded on the simulated card checked with
// the JPEG library (streams it wrote decode on the card as it decodes them itself; streams the
// card wrote decode in the library close to the source).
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
#include "platform/board/bd_command.h"
#include "platform/board/bd_pixels.h"
#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

// First-level word j of a decompression page half's DC or AC lookup, and tree-area word k.
u32 first_word(const u8 *page, int half, int ac, int j)
{
    const u8 *e = page + 2048 * half + 32 * (j >> 2);
    u32 nib = (u32)(e[24 + 2 * ((j & 3) >> 1)] | e[25 + 2 * ((j & 3) >> 1)] << 8) >> (4 * (2 * (j & 1) + ac)) & 0xf;
    return nib << 8 | e[(ac ? 20 : 16) + (j & 3)];
}
u32 tree_word(const u8 *page, int k)
{
    const u8 *p = page + 2048 * (k >> 9) + 32 * ((k & 511) >> 3) + 2 * (k & 7);
    return (u32)(p[0] | p[1] << 8);
}

TEST(sds_jpeg_page, lookup_and_tree_words_of_the_standard_luminance_dc_table)
{
    u16 quant[64];
    for (auto &q : quant)
        q = 16;
    // The luminance AC table is not the standard one, so the page carries lookups.
    u8 ac[16 + 2] = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01};
    jpeg_table_entry e{};
    e.direction = 0, e.scale = 1;
    e.quant[0] = quant;
    e.huff[0] = const_cast<u8 *>(jpeg_std_dc_luminance);
    e.huff[1] = ac;
    std::vector<u8> page(BD_JPEG_PAGE);
    ASSERT_EQ(sds_jpeg_page_build(&e, page.data()), 1);
    for (int j = 0; j < 0x40; j++)
        ASSERT_EQ(first_word(page.data(), 0, 0, j), 0xa00u) << j;
    EXPECT_EQ(first_word(page.data(), 0, 0, 0xfe), 0x80au);
    EXPECT_EQ(first_word(page.data(), 0, 0, 0xff), 0x400u);
    EXPECT_EQ(tree_word(page.data(), 0), 0x10fu);
    EXPECT_EQ(tree_word(page.data(), 1), 0x80bu);
    // AC: two 2-bit codes 00 and 01 (symbols 0 and 1); the rest has no code.
    EXPECT_EQ(first_word(page.data(), 0, 1, 0x3f), 0xa00u);
    EXPECT_EQ(first_word(page.data(), 0, 1, 0x40), 0xa01u);
    EXPECT_EQ(first_word(page.data(), 0, 1, 0x80), 0x10fu);
    // Dequantisation factor of zigzag position 0: q x 4096 x 8.
    EXPECT_EQ(page[28] | page[29] << 8 | page[30] << 16, 16 * 4096 * 8);
}

class sds_jpeg_test : public card_open_test {
protected:
    void begin()
    {
        card_open_test::begin();
        ASSERT_EQ(sds_jpeg_init(), 1);
    }
    void TearDown() override
    {
        sds_jpeg_close();
        card_open_test::TearDown();
    }
    // A parsed set of a whole stream and the offset of its entropy-coded data.
    jpeg_info *parse(const std::string &s, u32 *data_at) { return jt::parse_set(s, data_at); }
    void *card_block(u32 n, u32 *tag) { return elm_malloc_board((i32)n, 4, tag); }
    void run(command_queue *q) { ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code(); }
};

struct decode_case {
    int comps;
    int quality, restart, h0, optimize, alpha;
};

// Streams of the JPEG library, decoded on the card: every sample within one code of the
// library's own decode (raw components, no fancy upsampling); the bytes the picture does not
// cover come from the fill constant.
TEST_F(sds_jpeg_test, library_streams_decode_on_the_card_as_in_the_library)
{
    begin();
    const decode_case cases[] = {
        {3, 75, 0, 2, 0, 0}, {3, 90, 0, 1, 0, 0}, {3, 30, 3, 2, 1, 0}, {1, 85, 0, 1, 0, 0},
        {1, 60, 5, 1, 1, 1}, {3, 98, 0, 2, 1, 1}, {3, 5, 0, 1, 0, 0},
    };
    const int w = 37, h = 21;
    const u32 fill = 0x5a6b7c8du;
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    for (const decode_case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.comps << " q" << k.quality << " h" << k.h0 << " opt" << k.optimize
                                        << " alpha" << k.alpha);
        jt::options o;
        o.components = k.comps;
        o.in_space = k.comps == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
        o.quality = k.quality, o.restart = (unsigned)k.restart, o.h0 = k.h0, o.v0 = 1, o.optimize = k.optimize;
        std::vector<unsigned char> src = jt::picture(w, h, k.comps, (unsigned)k.quality);
        std::string s = jt::encode(src, w, h, o);
        std::vector<unsigned char> want = jt::decode_raw(s);
        ASSERT_EQ(want.size(), (size_t)w * h * k.comps);
        u32 at = 0;
        jpeg_info *set = parse(s, &at);
        ASSERT_NE(set, nullptr) << err_code();
        set->alpha_component = k.alpha;
        ASSERT_EQ(hwops_jpeg_prepare(set), 1) << err_code();
        ASSERT_TRUE(sds_jpeg_hardware(set));
        u32 tin, tout, n = (u32)s.size() - at;
        u8 *in = (u8 *)card_block(n, &tin);
        u32 *out = (u32 *)card_block(4 * w * h + 64, &tout);
        ASSERT_TRUE(in && out);
        memcpy(in, s.data() + at, n);
        memset(out, 0xee, 4 * w * h + 64);
        ASSERT_EQ(sds_jpeg_decode_queue(q, set, (u32)(uintptr_t)in, n, (u32)(uintptr_t)out, fill), 1) << err_code();
        run(q);
        // The byte each component lands in, and the bytes the fill constant gives.
        int byte_of[3] = {0, 1, k.alpha ? 3 : 2};
        if (k.comps == 1)
            byte_of[0] = k.alpha ? 3 : 0;
        int worst = 0;
        for (int i = 0; i < w * h; i++) {
            u32 covered = 0;
            for (int c = 0; c < k.comps; c++) {
                int got = (int)(out[i] >> (8 * byte_of[c]) & 0xff), d = got - want[(size_t)i * k.comps + c];
                worst = std::max(worst, std::abs(d));
                covered |= 0xffu << (8 * byte_of[c]);
            }
            ASSERT_EQ(out[i] & ~covered, fill & ~covered) << i;
        }
        EXPECT_LE(worst, 1);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(out[w * h + i], 0xeeeeeeeeu) << "written past the picture";
        elm_free(in, tin);
        elm_free(out, tout);
        jpeg_info_release(set);
    }
    EXPECT_EQ(sds_jpeg_cache_count(), 0);
}

// The card's decode transforms a block eight columns at a time where the processor allows and
// four at a time in the baseline build (bd_pixel_fast 2): the same bytes either way, for blocks
// with every coefficient and blocks with only the first (a flat picture's), under 2 x 1 and 1 x 1
// sampling, with restart markers, at several qualities.
TEST_F(sds_jpeg_test, vector_and_baseline_transforms_decode_the_same_bytes)
{
    begin();
    const decode_case cases[] = {{3, 85, 0, 2, 0, 0}, {3, 100, 4, 1, 1, 0}, {1, 40, 0, 1, 0, 0}, {3, 10, 2, 2, 0, 0}};
    const int w = 203, h = 61;
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    for (const decode_case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.comps << " q" << k.quality << " h" << k.h0 << " restart" << k.restart);
        jt::options o;
        o.components = k.comps;
        o.in_space = k.comps == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
        o.quality = k.quality, o.restart = (unsigned)k.restart, o.h0 = k.h0, o.v0 = 1, o.optimize = k.optimize;
        std::vector<unsigned char> src = jt::picture(w, h, k.comps, (unsigned)k.quality);
        for (int y = 0; y < 16; y++)   // a flat band: blocks of a first coefficient alone
            memset(&src[(size_t)y * w * k.comps], 0x70 + 9 * y, (size_t)w * k.comps);
        std::string s = jt::encode(src, w, h, o);
        u32 at = 0;
        jpeg_info *set = parse(s, &at);
        ASSERT_NE(set, nullptr) << err_code();
        ASSERT_EQ(hwops_jpeg_prepare(set), 1) << err_code();
        ASSERT_TRUE(sds_jpeg_hardware(set));
        u32 tin, n = (u32)s.size() - at;
        u8 *in = (u8 *)card_block(n, &tin);
        ASSERT_TRUE(in);
        memcpy(in, s.data() + at, n);
        std::vector<u32> got[2];
        for (int fast = 1; fast <= 2; fast++) {
            bd_pixel_fast = fast;
            u32 tout;
            u32 *out = (u32 *)card_block(4 * w * h, &tout);
            ASSERT_TRUE(out);
            ASSERT_EQ(sds_jpeg_decode_queue(q, set, (u32)(uintptr_t)in, n, (u32)(uintptr_t)out, 0), 1) << err_code();
            run(q);
            got[fast - 1].assign(out, out + w * h);
            elm_free(out, tout);
        }
        bd_pixel_fast = 1;
        EXPECT_EQ(got[0], got[1]);
        elm_free(in, tin);
        jpeg_info_release(set);
    }
}

// A coding set of the card for w x h pictures of comps components (a fourth: CMYK), chroma 2 x 1
// when sub, restart markers every restart MCUs, the last component in the alpha position when
// alpha; null (with a failure) when it cannot be prepared.
jpeg_info *card_coding_set(int w, int h, int comps, int quality, int sub, int restart, int alpha = 0)
{
    jpeg_info *set = jpeg_info_build(w, (f32)quality, comps == 4, !sub, 0);
    if (!set)
        return ADD_FAILURE() << "no set", nullptr;
    set->height = h;
    set->restart_interval = (u16)restart;
    if (comps == 1)
        set->components = set->scan_components = 1;
    set->alpha_component = alpha;
    if (hwops_jpeg_prepare(set) != 1 || !sds_jpeg_hardware(set)) {
        jpeg_info_release(set);
        return ADD_FAILURE() << "not coded on the card", nullptr;
    }
    return set;
}

// Packed samples as the card's 32-bit pixels: component c in byte byte_of[c], the other bytes 0x99.
void card_pixels(u32 *in, const std::vector<unsigned char> &src, int n, int comps, const int *byte_of)
{
    for (int i = 0; i < n; i++) {
        in[i] = 0x99999999u;
        for (int c = 0; c < comps; c++)
            in[i] = (in[i] & ~(0xffu << 8 * byte_of[c])) | (u32)src[(size_t)i * comps + c] << 8 * byte_of[c];
    }
}

// The card's encode transforms a block eight rows at a time where the processor allows, codes a
// block of one value without its transform, and writes its bits 32 at a time; the baseline build
// (bd_pixel_fast 2) transforms every block one row at a time: the same bytes either way, for
// one component (the copier's planes, one byte in four), three with and without 2 x 1 chroma,
// and four, over flat bands (one value per block, and one per row), noise that quantises to
// 0xFF bytes and saturates nothing, and restart markers.
TEST_F(sds_jpeg_test, vector_and_baseline_transforms_code_the_same_bytes)
{
    begin();
    struct { int comps, quality, sub, restart; } cases[] = {{1, 75, 0, 0}, {1, 100, 0, 3}, {3, 90, 1, 0}, {3, 60, 0, 2}, {4, 85, 1, 0}};
    const int w = 203, h = 45;
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.comps << " q" << k.quality << " sub" << k.sub << " restart" << k.restart);
        jpeg_info *set = card_coding_set(w, h, k.comps, k.quality, k.sub, k.restart);
        ASSERT_NE(set, nullptr);
        std::vector<unsigned char> src = jt::picture(w, h, k.comps, 11);
        for (int y = 0; y < 8; y++)   // a band of blocks of one value each
            for (int x = 0; x < w * k.comps; x++)
                src[(size_t)y * w * k.comps + x] = (u8)(0x30 + 40 * (x / (8 * k.comps) % 5));
        for (int y = 8; y < 16; y++)   // a band of one value per row: blocks with AC values
            memset(&src[(size_t)y * w * k.comps], 0x20 + 25 * (y - 8), (size_t)w * k.comps);
        u32 tin, room = 64 * 1024;
        u32 *in = (u32 *)card_block(4 * w * h, &tin);
        ASSERT_TRUE(in);
        const int bytes[4] = {0, 1, 2, 3};
        card_pixels(in, src, w * h, k.comps, bytes);
        std::vector<u8> got[2];
        for (int fast = 1; fast <= 2; fast++) {
            bd_pixel_fast = fast;
            u32 tout, coded = 0;
            u8 *out = (u8 *)card_block(room, &tout);
            ASSERT_TRUE(out);
            ASSERT_EQ(sds_jpeg_encode_queue(q, set, (u32)(uintptr_t)in, (u32)(uintptr_t)out, room, 0, &coded), 1);
            run(q);
            ASSERT_GT(coded, 2u);
            ASSERT_LE(coded, room);
            got[fast - 1].assign(out, out + coded);
            elm_free(out, tout);
        }
        bd_pixel_fast = 1;
        EXPECT_EQ(got[0], got[1]);
        // And the picture comes back from the library near what was coded.
        std::vector<unsigned char> back = jt::decode_raw(jt::stream_of(set, got[0].data(), (u32)got[0].size()));
        ASSERT_EQ(back.size(), src.size());
        double err = 0;
        for (size_t i = 0; i < src.size(); i++)
            err += std::abs((int)back[i] - src[i]);
        EXPECT_LT(err / (double)src.size(), 12.0);
        elm_free(in, tin);
        jpeg_info_release(set);
    }
}

// Pictures coded on the card decode in the JPEG library; compared with the library's own coding
// at the same tables they differ only by the card's rounding of its factors (a noisy picture:
// both lose about as much).
TEST_F(sds_jpeg_test, card_coded_streams_decode_in_the_library)
{
    begin();
    struct { int comps, quality, sub, alpha, restart; } cases[] = {
        {3, 75, 1, 0, 0}, {3, 90, 0, 0, 2}, {3, 40, 1, 1, 0}, {1, 80, 0, 1, 0}, {4, 70, 1, 0, 1},
    };
    const int w = 45, h = 19;
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.comps << " q" << k.quality << " sub" << k.sub << " alpha" << k.alpha);
        jpeg_info *set = card_coding_set(w, h, k.comps, k.quality, k.sub, k.restart, k.alpha);
        ASSERT_NE(set, nullptr);
        std::vector<unsigned char> src = jt::picture(w, h, k.comps, 7);
        // Component c sits in byte c (byte 3 for the last one with the alpha position).
        int byte_of[4] = {0, 1, 2, 3};
        if (k.alpha)
            byte_of[k.comps - 1] = 3;
        u32 tin, tout, room = 64 * 1024;
        u32 *in = (u32 *)card_block(4 * w * h, &tin);
        u8 *out = (u8 *)card_block(room, &tout);
        ASSERT_TRUE(in && out);
        card_pixels(in, src, w * h, k.comps, byte_of);
        u32 coded = 0;
        ASSERT_EQ(sds_jpeg_encode_queue(q, set, (u32)(uintptr_t)in, (u32)(uintptr_t)out, room, 0, &coded), 1);
        run(q);
        ASSERT_GT(coded, 2u);
        ASSERT_LE(coded, room);
        EXPECT_EQ(out[coded - 2], 0xff);
        EXPECT_EQ(out[coded - 1], 0xd9);
        std::vector<unsigned char> got = jt::decode_raw(jt::stream_of(set, out, coded));
        ASSERT_EQ(got.size(), src.size());
        // The library's own coding of the picture with the same tables.
        jt::options o;
        o.components = k.comps;
        o.in_space = k.comps == 1 ? JCS_GRAYSCALE : k.comps == 4 ? JCS_CMYK : JCS_YCbCr;
        o.quality = k.quality, o.h0 = k.sub ? 2 : 1, o.v0 = 1, o.restart = (unsigned)k.restart;
        std::vector<unsigned char> lib = jt::decode_raw(jt::encode(src, w, h, o));
        ASSERT_EQ(lib.size(), src.size());
        double err_card = 0, err_lib = 0;
        int worst = 0;
        for (size_t i = 0; i < src.size(); i++) {
            err_card += std::abs((int)got[i] - src[i]);
            err_lib += std::abs((int)lib[i] - src[i]);
            worst = std::max(worst, std::abs((int)got[i] - lib[i]));
        }
        err_card /= (double)src.size(), err_lib /= (double)src.size();
        EXPECT_LE(err_card, err_lib * 1.1 + 0.5) << err_lib;
        if (k.comps != 4) {   // the library samples a fourth component 1 x 1, the card like the first
            EXPECT_LE(worst, 32);
        }
        // Into too little room (from a start byte): the card writes what fits, the same bytes, and
        // reports the whole length.
        std::vector<u8> first(out, out + coded);
        memset(out, 0x77, room);
        u32 small = coded / 2, again = 0;
        ASSERT_EQ(sds_jpeg_encode_queue(q, set, (u32)(uintptr_t)in, (u32)(uintptr_t)out, small + 5, 5, &again), 1);
        run(q);
        EXPECT_EQ(again, coded);
        EXPECT_EQ(memcmp(out + 5, first.data(), small), 0);
        EXPECT_EQ(out[4], 0x77);
        EXPECT_EQ(out[5 + small], 0x77);
        elm_free(in, tin);
        elm_free(out, tout);
        jpeg_info_release(set);
    }
}

void free_pool(void *data, void *) { lib_free(data); }

// Runs a one-step list over a pool copy of n bytes and answers the kept output.
std::vector<u8> run_list(const void *src, u32 n, const std::function<int(hwops *)> &add)
{
    u8 *buf = (u8 *)lib_alloc(n);
    memcpy(buf, src, n);
    hwops *l = hwops_create(buf, 0, 8 * n, free_pool, nullptr);
    EXPECT_NE(l, nullptr);
    EXPECT_EQ(add(l), 1) << err_code();
    EXPECT_TRUE(l->head && l->head->hardware);
    EXPECT_EQ(hwops_run(l, 1, nullptr), 1) << err_code();
    u8 *data = nullptr;
    u32 got = 0;
    EXPECT_EQ(hwops_take_result(l, &data, &got), 1) << err_code();
    std::vector<u8> out(data, data + got);
    lib_free(data);
    return out;
}

// JPEG steps of an operation list on the card: a library stream decodes within one code of the
// library's own decode; pictures coded by the step decode in the library close to the source,
// also when the coded data outgrows the step's first output estimate (a noisy picture at high
// quality) and the step codes again into a buffer of the exact size.
TEST_F(sds_jpeg_test, jpeg_steps_of_an_operation_list)
{
    begin();
    const int w = 29, h = 17;
    const u32 fill = 0x11223344u;
    for (int comps : {1, 3}) {
        SCOPED_TRACE(comps);
        jt::options o;
        o.components = comps;
        o.in_space = comps == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
        o.quality = 80, o.h0 = comps == 1 ? 1 : 2, o.v0 = 1;
        std::vector<unsigned char> src = jt::picture(w, h, comps, 3);
        std::string s = jt::encode(src, w, h, o);
        std::vector<unsigned char> want = jt::decode_raw(s);
        u32 at = 0;
        jpeg_info *set = parse(s, &at);
        ASSERT_NE(set, nullptr) << err_code();
        std::vector<u8> out = run_list(s.data() + at, (u32)s.size() - at,
                                       [&](hwops *l) { return hwops_add_jpeg_decode(l, set, fill); });
        jpeg_info_release(set);
        ASSERT_EQ(out.size(), 4u * w * h);
        int worst = 0;
        for (int i = 0; i < w * h; i++) {
            for (int c = 0; c < comps; c++)
                worst = std::max(worst, std::abs(out[4 * i + c] - want[(size_t)i * comps + c]));
            for (int c = comps; c < 4; c++)
                ASSERT_EQ(out[4 * i + c], (u8)(fill >> 8 * c)) << i;
        }
        EXPECT_LE(worst, 1);
    }
    struct { int quality; unsigned seed; bool noisy; } cases[] = {{75, 5, false}, {98, 9, true}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.quality);
        jpeg_info *set = jpeg_info_build(w, (f32)k.quality, 0, 0, 0);
        ASSERT_NE(set, nullptr);
        set->height = h;
        std::vector<unsigned char> src = jt::picture(w, h, 3, k.seed);
        if (k.noisy) {
            unsigned r = k.seed;
            for (auto &v : src)
                v = (unsigned char)((r = r * 1103515245u + 12345u) >> 16);
        }
        std::vector<u32> px((size_t)w * h);
        for (int i = 0; i < w * h; i++)
            px[i] = 0xff000000u | src[3 * i] | src[3 * i + 1] << 8 | src[3 * i + 2] << 16;
        std::vector<u8> coded = run_list(px.data(), 4 * w * h, [&](hwops *l) { return hwops_add_jpeg_encode(l, set); });
        ASSERT_GT(coded.size(), 2u);
        EXPECT_EQ(coded[coded.size() - 2], 0xff);
        EXPECT_EQ(coded.back(), 0xd9);
        if (k.noisy) {
            EXPECT_GT(coded.size(), 4u * w * h / 5) << "the case does not outgrow the estimate";
        }
        std::vector<unsigned char> got = jt::decode_raw(jt::stream_of(set, coded.data(), (u32)coded.size()));
        jpeg_info_release(set);
        ASSERT_EQ(got.size(), src.size());
        // The library's own coding at the same quality and sampling loses about as much.
        jt::options o;
        o.quality = k.quality, o.h0 = 2, o.v0 = 1;
        std::vector<unsigned char> lib = jt::decode_raw(jt::encode(src, w, h, o));
        ASSERT_EQ(lib.size(), src.size());
        double err_card = 0, err_lib = 0;
        for (size_t i = 0; i < src.size(); i++) {
            err_card += std::abs((int)got[i] - src[i]);
            err_lib += std::abs((int)lib[i] - src[i]);
        }
        EXPECT_LE(err_card, err_lib * 1.1 + 0.5 * (double)src.size()) << err_lib / (double)src.size();
    }
    EXPECT_EQ(sds_jpeg_cache_count(), 0);
}

// Sets with equal tables share one page; tables the page cannot hold leave the set in software.
TEST_F(sds_jpeg_test, cache_sharing_and_tables_the_page_cannot_hold)
{
    begin();
    std::vector<unsigned char> px = jt::picture(16, 8, 3);
    jt::options o;
    o.in_space = JCS_YCbCr, o.quality = 50, o.h0 = 2, o.v0 = 1;
    std::string s = jt::encode(px, 16, 8, o);
    u32 at;
    jpeg_info *a = parse(s, &at), *b = parse(s, &at);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(hwops_jpeg_prepare(a), 1);
    ASSERT_EQ(hwops_jpeg_prepare(b), 1);
    EXPECT_TRUE(sds_jpeg_hardware(a) && sds_jpeg_hardware(b));
    EXPECT_EQ(sds_jpeg_cache_count(), 1);
    jpeg_info_release(a);
    EXPECT_EQ(sds_jpeg_cache_count(), 1);
    jpeg_info_release(b);
    EXPECT_EQ(sds_jpeg_cache_count(), 0);

    // A quantisation value of 0, an over-full code, and trees past the page's tree area.
    u8 long_codes[16 + 250] = {};
    long_codes[15] = 250;
    for (int i = 0; i < 250; i++)
        long_codes[16 + i] = (u8)i;
    for (int fault = 0; fault < 3; fault++) {
        jpeg_info *c = parse(s, &at);
        ASSERT_NE(c, nullptr);
        if (fault == 0)
            c->quant[c->component[0].quant_table][9] = 0;
        if (fault == 1) {   // five codes of 2 bits
            static const u8 overfull[16 + 5] = {0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
            lib_free(c->dc_huff[c->component[0].dc_table]);
            c->dc_huff[c->component[0].dc_table] = jpeg_huff_table_dup(overfull);
        }
        if (fault == 2)
            for (int i = 0; i < 3; i++) {
                u8 **t = i == 0 ? &c->ac_huff[c->component[0].ac_table] : i == 1 ? &c->ac_huff[c->component[1].ac_table]
                                                                                  : &c->dc_huff[c->component[0].dc_table];
                lib_free(*t);
                *t = jpeg_huff_table_dup(long_codes);
            }
        c->direction = fault == 0;   // the zero divides in the compression factors
        ASSERT_EQ(hwops_jpeg_prepare(c), 1) << fault;
        EXPECT_FALSE(sds_jpeg_hardware(c)) << fault;
        jpeg_info_release(c);
    }
    EXPECT_EQ(sds_jpeg_cache_count(), 0);
}

}  // namespace

namespace {

// Each allocation of preparing a set (cache entry, table copies, tables object, colour matrix)
// failing in turn: the set stays unprepared after 902025 and nothing is left in the cache.
TEST_F(sds_jpeg_test, each_allocation_failing_in_turn)
{
    begin();
    std::vector<unsigned char> px = jt::picture(16, 8, 3);
    jt::options o;
    o.in_space = JCS_YCbCr, o.quality = 55, o.h0 = 2, o.v0 = 1, o.optimize = 1;
    std::string s = jt::encode(px, 16, 8, o);
    for (int n = 1; n < 100; n++) {
        u32 at;
        jpeg_info *set = parse(s, &at);
        ASSERT_NE(set, nullptr);
        set->card_color_transform = 1;
        err_clear();
        pool_fail_at(rip.pool, n);
        int ok = hwops_jpeg_prepare(set);
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!ok)
            EXPECT_EQ(err_code(), ERR_NO_MEMORY) << n;
        else
            EXPECT_TRUE(sds_jpeg_hardware(set)) << n;
        jpeg_info_release(set);
        EXPECT_EQ(sds_jpeg_cache_count(), 0) << n;
        if (!fired) {
            EXPECT_TRUE(ok);
            break;
        }
    }
}

}  // namespace
