// The "pcd" device and the "photocd" reader: a page written as an image pack reads back at every
// level close to the page averaged down to that level; the plain Base samples match the
// decimation kernels computed here; the code tables, decoders and the sync search on hand-made
// bit streams; the pack's headers; level choice, rotation, shared packs; damaged packs,
// parameters and failing allocations.
#include <cmath>
#include <filesystem>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/images/images.h"
#include "pfvra/pcd/pcd.h"
#include "pfvra/pcd/pcd_read.h"
#include "pfvra/pix/pix.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "tests/support/image_test.h"

namespace fs = std::filesystem;

namespace {

const i32 W = 3072, H = 2048;

// A page of YC1C2 samples with structure at every level.
const std::vector<u32> &page()
{
    static std::vector<u32> px;
    if (px.empty()) {
        px.resize((size_t)W * H);
        std::vector<f64> sx(W), cy(H), sy(H), cxy(W + H);
        for (i32 x = 0; x < W; x++)
            sx[x] = sin(x / 150.0);
        for (i32 y = 0; y < H; y++)
            cy[y] = cos(y / 130.0), sy[y] = sin(y / 200.0);
        for (i32 i = 0; i < W + H; i++)
            cxy[i] = cos(i / 250.0);
        for (i32 y = 0; y < H; y++)
            for (i32 x = 0; x < W; x++) {
                u32 l = (u32)(128.5 + 100 * sx[x] * cy[y]);
                u32 a = (u32)(156.5 + 60 * sy[y]);
                u32 b = (u32)(137.5 + 50 * cxy[x + y]);
                px[(size_t)y * W + x] = l | a << 8 | b << 16 | 0xFF000000u;
            }
    }
    return px;
}

// The page's channel c averaged over f x f blocks: what level (W / f) x (H / f) should show, up
// to the small shift of the decimation kernels (centred on even rows and odd columns).
u8 averaged(i32 c, i32 f, i32 y, i32 x)
{
    const std::vector<u32> &px = page();
    u32 sum = 0;
    for (i32 j = 0; j < f; j++)
        for (i32 i = 0; i < f; i++)
            sum += px[(size_t)(y * f + j) * W + x * f + i] >> (8 * c) & 255;
    return (u8)((sum + f * f / 2) / (f * f));
}

u32 be16(const std::string &b, size_t at) { return (u8)b[at] << 8 | (u8)b[at + 1]; }

class pcd : public image_test {
protected:
    void SetUp() override
    {
        image_test::SetUp();
        ASSERT_EQ(pcd_image_register(), 1);
        ASSERT_EQ(pcd_device_register(), 1);
        fs::create_directories(machine.host("C:\\cd\\photos"));
        pri_clear_params();
        // Rows delivered as the pack's own samples: an unmapped render space over a YC1C2 device.
        render_space("unmapped");
        ASSERT_EQ(csc_set_device_space(CSC_YC1C2, nullptr), 1);
    }
    std::string write(const char *name = "C:\\cd\\photos\\img0001.pcd", f64 area_w = 150, f64 area_h = 100)
    {
        device_record *d = open_device("pcd", (i32)(area_w * 20.48), (i32)(area_h * 20.48), name, 20.48);
        EXPECT_NE(d, nullptr) << err_code();
        if (!d)
            return "";
        EXPECT_EQ(write_page(d, page()), 1) << err_code();
        d->ops->destroy(d);
        return image_test_read_file(machine.host(name));
    }
    // A pack of Base and below from a portrait image area, written once per program.
    const std::string &portrait_pack()
    {
        static std::string bytes;
        if (bytes.empty()) {
            pri_clear_params();
            pri_set_param("resolution_order", nullptr, 0);
            bytes = write("C:\\cd\\photos\\tall.pcd", 100, 150);
        }
        return bytes;
    }
    // The default pack (up to 16Base, table class 3), written once per program.
    const std::string &pack()
    {
        static std::string bytes;
        if (bytes.empty())
            bytes = write();
        return bytes;
    }
    // Rows [from, to) of a source at the level a request of `ppmm` chooses, as YC1C2 bytes.
    static std::vector<u8> level_rows(image_source *src, f64 ppmm, i32 from, i32 to, image_description *d)
    {
        image_description request;
        src->ops->info(src, &request);
        request.pixels_per_mm_x = request.pixels_per_mm_y = ppmm;
        EXPECT_TRUE(src->ops->use_begin(src, &request));
        EXPECT_TRUE(src->ops->prepare(src, d)) << err_code();
        std::vector<u8> out;
        for (i32 y = from; y < to; y++) {
            card_buffer *b = src->ops->get_row(src, y, 0, d->width, 1);
            EXPECT_NE(b, nullptr) << err_code() << " row " << y;
            if (!b)
                return {};
            const u8 *p = (const u8 *)card_buffer_pixels(b);
            out.insert(out.end(), p, p + (size_t)d->width * 4);
            card_buffer_unpixels(b);
            card_buffer_drop(b);
        }
        src->ops->use_end(src);
        return out;
    }
};

TEST_F(pcd, every_level_reads_back_close_to_the_page)
{
    image_source *src = open(pack());
    ASSERT_NE(src, nullptr) << err_code();
    struct level {
        f64 ppmm;
        i32 rows[2];
        f64 mean;    // largest mean difference per channel
        int worst;
    } levels[] = {{1, {0, 128}, 4, 12},       {2, {0, 256}, 2.5, 10},       {5, {0, 512}, 2, 8},
                  {10, {500, 540}, 2, 12},   {20, {0, 24}, 2, 16},         {20, {1990, 2048}, 2, 16}};
    for (auto &l : levels) {
        SCOPED_TRACE(l.ppmm);
        image_description d;
        std::vector<u8> got = level_rows(src, l.ppmm, l.rows[0], l.rows[1], &d);
        ASSERT_EQ(got.size(), (size_t)d.width * (l.rows[1] - l.rows[0]) * 4);
        i32 f = W / d.width;
        for (int c = 0; c < 3; c++) {
            f64 sum = 0;
            int worst = 0;
            for (i32 y = l.rows[0]; y < l.rows[1]; y++)
                for (i32 x = 0; x < d.width; x++) {
                    int diff = abs(got[((size_t)(y - l.rows[0]) * d.width + x) * 4 + c] - averaged(c, f, y, x));
                    sum += diff;
                    worst = std::max(worst, diff);
                }
            EXPECT_LE(sum / ((f64)d.width * (l.rows[1] - l.rows[0])), l.mean) << "channel " << c;
            EXPECT_LE(worst, l.worst) << "channel " << c;
        }
    }
    image_source_release(src);
}

TEST_F(pcd, base_samples_follow_the_decimation_kernels)
{
    const std::string &f = pack();
    const std::vector<u32> &px = page();
    auto y16 = [&](i32 y, i32 x) { return (i32)(px[(size_t)(y < 0 ? 0 : y) * W + x] & 255); };
    // A 4Base luma sample: the 1 10 1 / 10 120 10 / 1 10 1 kernel centred on (2k, 2j + 1).
    auto y4 = [&](i32 k, i32 j) {
        static const int w[3] = {1, 10, 1};
        int sum = 0, div = 0;
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++)
                if (2 * j + c < W) {
                    sum += w[r] * w[c] * y16(2 * k - 1 + r, 2 * j + c);
                    div += w[r] * w[c];
                }
        return (sum + div / 2) / div;
    };
    auto base = [&](i32 k, i32 j) {
        static const int w[3] = {1, 10, 1};
        int sum = 0, div = 0;
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++)
                if (2 * j + c < 1536) {
                    i32 row = 2 * k - 1 + r;
                    sum += w[r] * w[c] * y4(row < 0 ? 0 : row, 2 * j + c);
                    div += w[r] * w[c];
                }
        return (sum + div / 2) / div;
    };
    struct at {
        i32 k, j;
    } samples[] = {{0, 0}, {0, 767}, {1, 5}, {100, 300}, {255, 383}, {511, 767}, {300, 0}};
    for (auto &s : samples) {
        size_t offset = 96u * 2048 + (size_t)(s.k / 2) * 2304 + (size_t)(s.k % 2) * 768 + s.j;
        EXPECT_EQ((u8)f[offset], base(s.k, s.j)) << s.k << "," << s.j;
    }
}

TEST_F(pcd, plain_rows_take_chroma_from_their_pair_and_the_next)
{
    // Base/16 (192 x 128): pairs of 576 bytes from sector 4, the chroma planes at 384 and 480.
    const std::string &f = pack();
    auto chroma = [&](int plane, i32 pair, i32 k) { return (int)(u8)f[4 * 2048 + pair * 576 + 384 + plane * 96 + k]; };
    image_source *src = open(f);
    ASSERT_NE(src, nullptr);
    image_description d;
    std::vector<u8> rows = level_rows(src, 1, 0, 128, &d);
    ASSERT_EQ(d.width, 192);
    ASSERT_EQ(rows.size(), 192u * 128 * 4);
    for (int plane = 0; plane < 2; plane++)
        for (i32 x : {0, 1, 2, 101, 188}) {
            i32 k = x / 2;
            auto got = [&](i32 y) { return (int)rows[((size_t)y * 192 + x) * 4 + 1 + plane]; };
            // An even row: its own pair; an odd row: halfway to the next pair; the last row: its
            // own pair alone.  Odd columns halfway to the next sample.
            auto at = [&](i32 pair) {
                return x % 2 ? (chroma(plane, pair, k) + chroma(plane, pair, k + 1) + 1) >> 1 : chroma(plane, pair, k);
            };
            int a = chroma(plane, 20, k), b = chroma(plane, 21, k);
            int c = chroma(plane, 20, k + 1), e = chroma(plane, 21, k + 1);
            int both = x % 2 ? (a + b + c + e + 2) >> 2 : (a + b + 1) >> 1;
            EXPECT_EQ(got(40), at(20)) << plane << "," << x;
            EXPECT_EQ(got(41), both) << plane << "," << x;
            EXPECT_EQ(got(127), at(63)) << plane << "," << x;
        }
    image_source_release(src);
}

TEST_F(pcd, code_tables_lookups_and_decoders)
{
    // Class 1 (huff_table 1): ranges start halfway between neighbouring values.
    pcd_lookup l;
    pcd_build_lookup(pcd_writer_table(0), &l);
    struct {
        int residual, value;
    } cases[] = {{7, 8}, {-7, -6}, {-100, -48}, {0, 0}, {127, 45}, {-128, -48}, {9, 10}};
    for (auto &c : cases)
        EXPECT_EQ(l.value[c.residual + 128], c.value) << c.residual;
    // Every table codes random residual rows that decode to the lookup's values.
    for (int t = 0; t < 4; t++) {
        SCOPED_TRACE(t);
        const pcd_code_table *table = pcd_writer_table(t);
        EXPECT_EQ(table->count, t == 3 ? 74 : 46);
        u8 stored[1 + 4 * 256];
        u32 n = pcd_table_store(table, stored);
        int damaged;
        i16 *dec = pcd_build_decoder(table->count, stored, n, &damaged);
        ASSERT_NE(dec, nullptr);
        pcd_lookup look;
        pcd_build_lookup(table, &look);
        pcd_bits bits{};
        std::vector<i16> res(1536);
        u32 seed = 7;
        for (auto &r : res)
            r = (i16)(((seed = seed * 1103515245 + 12345) >> 16) % 256) - 128;
        ASSERT_TRUE(pcd_bits_put(&bits, 5, 3));   // not byte-aligned
        ASSERT_TRUE(pcd_encode_row(&bits, 4u << 13 | 77u << 1, res.data(), 1536, &look));
        ASSERT_TRUE(pcd_bits_flush(&bits));
        i64 at = pcd_find_sync(bits.data, bits.length, 0, 4u << 13 | 77u << 1);
        ASSERT_EQ(at, 3 + 24 + 16);
        std::vector<u8> out(1536);
        u32 used;
        ASSERT_TRUE(pcd_huffman_decode(bits.data + at / 8, bits.data + bits.length, (i32)(at % 8), 1536, out.data(),
                                       dec, &used));
        for (int i = 0; i < 1536; i++)
            ASSERT_EQ((i8)out[i], look.value[res[i] + 128]) << i;
        // Cut short, decoding stops at the end of the bytes.
        EXPECT_FALSE(pcd_huffman_decode(bits.data + at / 8, bits.data + bits.length / 2, (i32)(at % 8), 1536,
                                        out.data(), dec, &used));
        pcd_bits_free(&bits);
        lib_free(dec);
    }
    // A table whose codes leave a branch free: a stream entering it decodes as -1.
    const u8 two[] = {1, 0, 0x00, 0x00, 5, 1, 0x80, 0x00, 9};   // "0" -> 5, "10" -> 9, "11" free
    int damaged;
    i16 *dec = pcd_build_decoder(2, two, sizeof two, &damaged);
    ASSERT_NE(dec, nullptr);
    const u8 data[] = {0x2C};   // 0 0 10 11 00
    u8 out[5];
    u32 used;
    ASSERT_TRUE(pcd_huffman_decode(data, data + 1, 0, 5, out, dec, &used));
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{5, 5, 9, 255, 5}));
    EXPECT_EQ(used, 7u);
    lib_free(dec);
    // Damaged tables are refused: codes above 16 bits, a code that is a prefix of another.
    const u8 long_code[] = {0, 16, 0, 0, 1};
    const u8 prefix[] = {1, 0, 0x00, 0x00, 1, 1, 0x00, 0x00, 2};
    EXPECT_EQ(pcd_build_decoder(1, long_code, sizeof long_code, &damaged), nullptr);
    EXPECT_EQ(damaged, 1);
    EXPECT_EQ(pcd_build_decoder(2, prefix, sizeof prefix, &damaged), nullptr);
    EXPECT_EQ(damaged, 1);
}

TEST_F(pcd, the_sync_search)
{
    // 3 one bits ending a byte, FF FF, then 1111 0 and the header: a sync that is not aligned.
    u32 header = 0u << 13 | 5u << 1;
    std::vector<u8> b = {0x12, 0x07, 0xFF, 0xFF, (u8)(0xF0 | header >> 13), (u8)(header >> 5), (u8)(header << 3), 0};
    EXPECT_EQ(pcd_find_sync(b.data(), (u32)b.size(), 0, header), 4 * 8 + 5 + 16);
    // Two ones are not enough.
    b[1] = 0x03;
    EXPECT_EQ(pcd_find_sync(b.data(), (u32)b.size(), 0, header), -1);
    // A header of another plane or row right at the start is passed over.
    std::vector<u8> two = {0xFF, 0xFF, 0xFE, 0x80, 0x0A, 0x55, 0x55, 0xFF, 0xFF, 0xFE, 0x00, 0x0A, 0x99};
    EXPECT_EQ(pcd_find_sync(two.data(), (u32)two.size(), 0, header), 12 * 8);
    EXPECT_EQ(pcd_find_sync(two.data(), (u32)two.size(), 0, 4u << 13 | 5u << 1), 5 * 8);
}

TEST_F(pcd, position_cache_lets_a_row_start_at_its_chunk)
{
    image_source *src = open(pack());
    ASSERT_NE(src, nullptr);
    image_description d;
    ASSERT_FALSE(level_rows(src, 10, 7, 8, &d).empty());   // 4Base row 7 decoded whole
    pcd_file *f = ((pcd_source *)src)->pack;
    std::vector<u8> buf(3072);
    pcd_row_start st;
    ASSERT_TRUE(pcd_find_row(f, 0, 7, 700, buf.data(), &st));
    EXPECT_EQ(st.decoded, 0);
    EXPECT_EQ(st.column, 640);
    ASSERT_TRUE(pcd_find_row(f, 0, 8, 700, buf.data(), &st));
    EXPECT_EQ(st.decoded, 1);   // not known yet: the whole row was decoded
    image_source_release(src);
}

TEST_F(pcd, pack_layout_and_headers)
{
    const std::string &f = pack();
    ASSERT_EQ(f.size() % 2048, 0u);
    u32 s = be16(std::string{f[76], f[80]}, 0), e = be16(std::string{f[84], f[88]}, 0);
    EXPECT_EQ(f.size() / 2048, e);
    EXPECT_EQ((u8)f[72], 0 + 4 * 2 + 32 * 2);   // rotation 0, up to 16Base, table class 3
    // Sector headers: check byte and sum recomputed from the stored words.
    for (u32 sector : {0u, 3u, 22u, 95u, 384u, 385u, 386u, s, s + 1, s + 9}) {
        SCOPED_TRACE(sector);
        const u8 *p = (const u8 *)f.data() + (size_t)sector * 2048;
        for (int i = 0; i < 32; i++)
            ASSERT_EQ(p[i], 0xFF);
        u32 type = p[48], number = p[52], count = p[56] << 8 | p[60];
        u32 check = (count >> 8) ^ (count & 255) ^ type ^ number, sum = type + number + (count >> 8) + (count & 255);
        for (u32 i = 0; i < count; i++)
            check ^= p[64 + 4 * i], sum += p[64 + 4 * i];
        EXPECT_EQ(p[32], check & 255);
        EXPECT_EQ((u32)(p[36] << 16 | p[40] << 8 | p[44]), sum & 0xFFFFFF);
        bool attribute = sector == 0 || sector == 3 || sector == 22 || sector == 95 || sector == 384 || sector == s;
        EXPECT_EQ(type, attribute ? 5u : 6u);
    }
    EXPECT_EQ(f.substr(2048, 7), "PCD_IPI");
    EXPECT_EQ(f.substr(2048 + 112, 20), std::string("Tarbel") + std::string(14, '\0'));
    EXPECT_EQ(f.substr(2048 + 165, 8), "Plenfold");
    EXPECT_EQ(be16(f, 387 * 2048 + 512), s - 385);   // the 257th row-table value
    // Resolution order 0: the pack ends after Base and serves nothing higher.
    const std::string &small = portrait_pack();
    EXPECT_EQ(small.size(), 384u * 2048);
    EXPECT_EQ((u8)small[72] >> 2 & 3, 0);
    image_source *src = open(small);
    ASSERT_NE(src, nullptr);
    image_description d;
    EXPECT_FALSE(level_rows(src, 40, 0, 2, &d).empty());
    EXPECT_EQ(d.width, 768);
    image_source_release(src);
}

TEST_F(pcd, level_choice_rotation_and_shared_packs)
{
    std::string name = file_of(pack());
    image_source *a = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(a, nullptr);
    pcd_file *f = ((pcd_source *)a)->pack;
    struct {
        f64 ppmm;
        int level;
    } choices[] = {{3, 2}, {5.12, 2}, {5.2, 3}, {30, 4}, {1.28, 0}, {1.3, 1}};
    for (auto &c : choices)
        EXPECT_EQ(pcd_choose_level(f, c.ppmm, c.ppmm), c.level) << c.ppmm;
    image_description d;
    a->ops->info(a, &d);
    EXPECT_EQ(d.width, 3072);
    EXPECT_STREQ(d.type_name, "PhotoCD");
    EXPECT_EQ(d.color_space, CSC_YC1C2);
    // A second open shares the pack; a four-channel colour map is refused and leaves it working.
    image_source *b = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(((pcd_source *)b)->pack, ((pcd_source *)a)->pack);
    csc_converter *four = csc_new(4, 3);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, four, 0), nullptr);
    EXPECT_EQ(err_code(), PCD_ERR_COLOUR_MAP);
    err_clear();
    csc_release(four);
    image_source_release(b);
    EXPECT_FALSE(level_rows(a, 5, 0, 3, &d).empty());
    image_source_release(a);
    // A portrait image area turns the pack: rotation 1 and its matrix.
    const std::string &portrait = portrait_pack();
    EXPECT_EQ((u8)portrait[72] & 3, 1);
    image_source *t = open(portrait);
    ASSERT_NE(t, nullptr);
    t->ops->info(t, &d);
    EXPECT_EQ(std::vector<f64>(d.matrix, d.matrix + 6), (std::vector<f64>{0, 512, 768, 0, 0, 0}));
    image_source_release(t);
}

TEST_F(pcd, no_extension_folder_serves_16base_without_an_error)
{
    machine.write("C:\\cd\\photos\\img0002.pcd", pack());
    image_source *src = image_handler_open(IMAGE_KIND_FILE, "C:\\cd\\photos\\img0002.pcd", nullptr, nullptr, 0);
    ASSERT_NE(src, nullptr);
    image_description d;
    EXPECT_FALSE(level_rows(src, 40, 0, 1, &d).empty());
    EXPECT_EQ(d.width, 3072);
    EXPECT_FALSE(err_pending());
    image_source_release(src);
    EXPECT_EQ(pcd_extension_path("C:\\cd\\photos\\img0002.pcd"), "C:\\cd/ipe/img0002/64base/info.ic");
    EXPECT_EQ(pcd_extension_path("/cd/photo_cd/images/img0001.pcd"), "/cd/photo_cd/ipe/img0001/64base/info.ic");
    EXPECT_EQ(pcd_extension_path("images/a.b.pcd"), "ipe/a/64base/info.ic");
    EXPECT_EQ(pcd_extension_path("a.pcd"), "../ipe/a/64base/info.ic");
}

// A hand-made 64Base extension: luma blocks over an area of 256 x 8 at (128, 64), chroma over
// 128 x 4 at (64, 32), blocks of 128 and 64, one data file named in upper case.
struct extension_maker {
    std::string info, data;
    pcd_lookup look;
    static void put16(std::string &b, u32 v) { b += (char)(v >> 8), b += (char)v; }
    static void put32(std::string &b, u32 v) { put16(b, v >> 16), put16(b, v); }
    // The residual coded for component k at area row y, column x.
    static i32 residual(int k, i32 y, i32 x) { return (y * 7 + x * 3 + k * 11) % 41 - 20; }
    std::string make(const char *file_name)
    {
        const pcd_code_table *t = pcd_writer_table(3);
        pcd_build_lookup(t, &look);
        u8 stored[1 + 4 * 256];
        u32 tn = pcd_table_store(t, stored);
        struct comp {
            i32 w, h, x, y, block;
        } comps[3] = {{256, 8, 128, 64, 128}, {128, 4, 64, 32, 64}, {128, 4, 64, 32, 64}};
        std::string index[3];
        for (int k = 0; k < 3; k++)
            for (i32 y = 0; y < comps[k].h; y++)
                for (i32 b = 0; b < comps[k].w / comps[k].block; b++) {
                    index[k] += (char)0, index[k] += (char)0;
                    put32(index[k], (u32)data.size());
                    data += std::string(6, '\0');
                    pcd_bits bits{};
                    std::vector<i16> res(comps[k].block);
                    for (i32 i = 0; i < comps[k].block; i++)
                        res[i] = (i16)residual(k, y, b * comps[k].block + i);
                    // The codes alone: skip the sync and header pcd_encode_row puts first.
                    pcd_encode_row(&bits, 0, res.data(), comps[k].block, &look);
                    pcd_bits_flush(&bits);
                    data += std::string((const char *)bits.data + 5, bits.length - 5);
                    pcd_bits_free(&bits);
                }
        u32 dir = 60, tables = dir + 2 + 3 * 22, indexes = tables + 3 * tn;
        u32 list = indexes + (u32)(index[0].size() + index[1].size() + index[2].size());
        info = std::string(44, '\0');
        put32(info, dir);
        put32(info, list);
        info += std::string(8, '\0');
        put16(info, 3);
        u32 at = indexes;
        for (int k = 0; k < 3; k++) {
            put16(info, 22);
            info += (char)k, info += (char)1;
            put16(info, comps[k].w), put16(info, comps[k].h), put16(info, comps[k].x), put16(info, comps[k].y);
            put16(info, comps[k].block);
            put32(info, at);
            put32(info, tables + k * tn);
            at += (u32)index[k].size();
        }
        for (int k = 0; k < 3; k++)
            info += std::string((const char *)stored, tn);
        for (int k = 0; k < 3; k++)
            info += index[k];
        put16(info, 1);
        std::string name(file_name);
        info += name + std::string(12 - name.size(), '\0');
        put32(info, (u32)data.size());
        return info;
    }
};

TEST_F(pcd, the_64base_extension_adds_its_residuals_inside_its_area)
{
    extension_maker m;
    machine.write("C:\\cd\\photos\\img0003.pcd", pack());
    machine.write("C:\\cd\\ipe\\img0003\\64base\\info.ic", m.make("BLOCKS.DAT"));
    machine.write("C:\\cd\\ipe\\img0003\\64base\\blocks.dat", m.data);
    const char *name = "C:\\cd\\photos\\img0003.pcd";
    image_source *a = image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0);
    image_source *b = image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0);
    ASSERT_TRUE(a && b);
    image_description d16, d64;
    std::vector<u8> lower = level_rows(b, 20, 31, 38, &d16);
    std::vector<u8> upper = level_rows(a, 40, 62, 74, &d64);
    EXPECT_FALSE(err_pending()) << err_code();
    ASSERT_EQ(d64.width, 6144);
    ASSERT_EQ(upper.size(), 6144u * 12 * 4);
    for (i32 r = 62; r < 74; r++) {
        std::vector<u8> ya(3072), yb(3072), want(6144);
        for (i32 x = 0; x < 3072; x++) {
            ya[x] = lower[((size_t)(r / 2 - 31) * 3072 + x) * 4];
            yb[x] = lower[((size_t)(r / 2 + 1 - 31) * 3072 + x) * 4];
        }
        pix_resample_row(r, 0, 6144, 2, 6144, 4096, ya.data(), yb.data(), want.data());
        for (i32 x = 0; x < 6144; x++) {
            i32 v = want[x];
            if (r >= 64 && r < 72 && x >= 128 && x < 384)
                v += m.look.value[extension_maker::residual(0, r - 64, x - 128) + 128];
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            ASSERT_EQ(upper[((size_t)(r - 62) * 6144 + x) * 4], v) << r << "," << x;
        }
    }
    image_source_release(a);
    image_source_release(b);
    // A file list naming a file outside the folder makes the extension unusable: 16Base, no error.
    machine.write("C:\\cd\\photos\\img0004.pcd", pack());
    extension_maker bad;
    machine.write("C:\\cd\\ipe\\img0004\\64base\\info.ic", bad.make("../img0001."));
    image_source *c = image_handler_open(IMAGE_KIND_FILE, "C:\\cd\\photos\\img0004.pcd", nullptr, nullptr, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(level_rows(c, 40, 0, 1, &d64).empty());
    EXPECT_EQ(d64.width, 3072);
    EXPECT_FALSE(err_pending());
    image_source_release(c);
}

// A pack kept open by a 16Base source: the extension is let go with its last 64Base use and read
// again by the next, so an extension changed meanwhile is the one used; a source that begins
// again at 64Base keeps it.
TEST_F(pcd, an_extension_is_read_again_after_its_last_use)
{
    const char *name = "C:\\cd\\photos\\img0005.pcd";
    machine.write(name, pack());
    extension_maker good;
    machine.write("C:\\cd\\ipe\\img0005\\64base\\info.ic", good.make("BLOCKS.DAT"));
    machine.write("C:\\cd\\ipe\\img0005\\64base\\blocks.dat", good.data);
    image_source *held = image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0);
    ASSERT_NE(held, nullptr);
    image_description d;
    ASSERT_FALSE(level_rows(held, 20, 0, 1, &d).empty());
    EXPECT_EQ(d.width, 3072);
    struct step {
        const char *info;   // the extension's info.ic before the step (null: as it is)
        i32 width;          // the width a 64Base request gets
        bool twice;         // the source begins a second use at 64Base
    } steps[] = {{nullptr, 6144, true}, {"../img0001.", 3072, false}, {"BLOCKS.DAT", 6144, false}};
    for (const step &st : steps) {
        if (st.info)
            machine.write("C:\\cd\\ipe\\img0005\\64base\\info.ic", extension_maker().make(st.info));
        image_source *a = image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0);
        ASSERT_NE(a, nullptr);
        std::vector<u8> first = level_rows(a, 40, 64, 66, &d);
        EXPECT_EQ(d.width, st.width) << (st.info ? st.info : "first");
        EXPECT_FALSE(err_pending()) << err_code();
        if (st.twice) {
            EXPECT_EQ(level_rows(a, 40, 64, 66, &d), first);
            EXPECT_EQ(d.width, st.width);
        }
        image_source_release(a);
    }
    image_source_release(held);
}

TEST_F(pcd, damaged_packs_and_parameters)
{
    const std::string &f = pack();
    u32 s = (u8)f[76] << 8 | (u8)f[80];
    // Not a pack, and a pack naming no level.
    std::string b = f.substr(0, 4096);
    b[48] = 6;
    EXPECT_EQ(open(b), nullptr);
    EXPECT_EQ(err_code(), IMAGE_ERR_NO_READER);
    err_clear();
    b = f;
    b[72] = (char)(b[72] | 0x0C);
    EXPECT_EQ(open(b), nullptr);
    EXPECT_EQ(err_code(), PCD_ERR_LEVEL_CODE);
    err_clear();
    struct damage {
        const char *what;
        size_t at;
        std::string bytes;
        size_t cut;
        f64 ppmm;
        i32 row;   // -1: the last
        int error;
    } cases[] = {
        {"4Base table code above 16 bits", 388 * 2048 + 1, "\x20", 0, 10, -1, PCD_ERR_TABLE_4BASE},
        {"16Base tables cut", 0, "", (size_t)(s + 12) * 2048 + 100, 20, -1, PCD_ERR_TABLE_16BASE},
        {"4Base row table cut", 0, "", 387 * 2048 + 10, 10, -1, PCD_ERR_ROWS_4BASE},
        {"4Base rows scrambled", 389 * 2048, std::string(4096, '\x55'), 0, 10, 0, PCD_ERR_RESIDUAL},
        {"16Base rows cut", 0, "", (size_t)(s + 16) * 2048, 20, -1, PCD_ERR_READ},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        b = c.cut ? f.substr(0, c.cut) : f;
        if (!c.bytes.empty())
            b.replace(c.at, c.bytes.size(), c.bytes);
        image_source *src = open(b);
        ASSERT_NE(src, nullptr) << err_code();
        image_description d;
        src->ops->info(src, &d);
        d.pixels_per_mm_x = d.pixels_per_mm_y = c.ppmm;
        src->ops->use_begin(src, &d);
        card_buffer *row = nullptr;
        if (src->ops->prepare(src, &d))
            row = src->ops->get_row(src, c.row < 0 ? d.height - 1 : c.row, 0, d.width, 1);
        EXPECT_EQ(row, nullptr);
        EXPECT_EQ(err_code() == PCD_ERR_READ_SHORT ? PCD_ERR_READ : err_code(), c.error);
        card_buffer_drop(row);
        err_clear();
        image_source_release(src);
    }
    // Device parameters outside their ranges.
    struct {
        const char *name;
        f64 value;
        int error;
    } params[] = {{"huff_table", 4, PCD_ERR_HUFF_TABLE}, {"huff_table", 0, PCD_ERR_HUFF_TABLE},
                  {"resolution_order", 3, PCD_ERR_ORDER}, {"resolution_order", -1, PCD_ERR_ORDER}};
    for (auto &p : params) {
        pri_clear_params();
        pri_set_param(p.name, nullptr, p.value);
        EXPECT_EQ(open_device("pcd", 3072, 2048, "C:\\cd\\x.pcd", 20.48), nullptr) << p.name;
        EXPECT_EQ(err_code(), p.error);
        err_clear();
    }
}

TEST_F(pcd, failing_writes_and_allocations)
{
    std::string name = file_of(pack());
    EXPECT_TRUE(each_allocation_failing(200, [&] {
        image_source *src = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, 0);
        if (!src)
            return 0;
        image_description d;
        src->ops->info(src, &d);
        src->ops->use_begin(src, &d);
        card_buffer *b = src->ops->prepare(src, &d) ? src->ops->get_row(src, 1000, 10, 100, 1) : nullptr;
        int ok = b && card_buffer_pixels(b);
        card_buffer_drop(b);
        image_source_release(src);
        return ok;
    }));
    pri_set_param("resolution_order", nullptr, 0);
    // A short write fails the page with the stream's error.
    limit_writes(300000);
    device_record *d = open_device("pcd", 3072, 2048, "C:\\cd\\photos\\w.pcd", 20.48);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(write_page(d, page()), 0);
    EXPECT_NE(err_code(), 0);
    err_clear();
    d->ops->destroy(d);
    limit_writes(0xFFFFFFFFu);
    EXPECT_TRUE(each_allocation_failing(100, [&] {
        device_record *dev = open_device("pcd", 3072, 2048, "C:\\cd\\photos\\a.pcd", 20.48);
        int ok = dev && write_page(dev, page());
        if (dev)
            dev->ops->destroy(dev);
        return ok;
    }));
}

}  // namespace
