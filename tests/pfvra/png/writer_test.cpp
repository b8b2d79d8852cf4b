// The "png" device: pages of many layouts, filters and levels pass pngcheck and read back through
// ImageMagick to the pixels handed over; then the file's chunks, filter bytes, levels, physical
// size and text, several pages, failing writes and failing allocations.
#include <cstring>
#include <filesystem>
#include <functional>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/image_source.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/png/png_test.h"

namespace fs = std::filesystem;

namespace {

class png_writer : public png_test {
protected:
    void SetUp() override
    {
        png_test::SetUp();
        ASSERT_EQ(png_device_register(), 1);
        fs::create_directories(machine.host("C:\\out"));
        pri_clear_params();
    }
    // The chunks of a PNG file after the signature: (type, data).
    static std::vector<std::pair<std::string, std::string>> chunks(const std::string &f)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (size_t at = 8; at + 12 <= f.size();) {
            u32 n = (u8)f[at] << 24 | (u8)f[at + 1] << 16 | (u8)f[at + 2] << 8 | (u8)f[at + 3];
            out.emplace_back(f.substr(at + 4, 4), f.substr(at + 8, n));
            at += 12 + n;
        }
        return out;
    }
    // The image data of a file inflated: the rows with their filter-type bytes.
    static std::string inflated(const std::string &f)
    {
        std::string z;
        for (auto &c : chunks(f))
            if (c.first == "IDAT")
                z += c.second;
        std::string out(1 << 22, '\0');
        uLongf n = out.size();
        EXPECT_EQ(uncompress((Bytef *)out.data(), &n, (const Bytef *)z.data(), z.size()), Z_OK);
        out.resize(n);
        return out;
    }
    std::string written(const char *winpath) { return image_test_read_file(machine.host(winpath)); }
    // Writes one page with the device's current parameters; the file's bytes.
    std::string one_page(i32 w, i32 h, const std::vector<u32> &px, const char *name = "C:\\out\\p.png", f64 res = 1)
    {
        device_record *d = open_device("png", w, h, name, res);
        EXPECT_NE(d, nullptr);
        if (!d)
            return "";
        EXPECT_EQ(write_page(d, px), 1) << err_code();
        d->ops->destroy(d);
        return written(name);
    }
    using bytes = std::vector<u8>;
    // Writes a page with the filter named (RGB when bpp is 3, else RGBA) and calls check(y, the
    // file's row: filter-type byte and filtered bytes, the row's bytes, the bytes of the row above)
    // for each row.
    void each_written_row(i32 w, i32 h, const std::vector<u32> &px, const char *filter, int bpp,
                          const std::function<void(i32, const std::string &, const bytes &, const bytes &)> &check)
    {
        pri_clear_params();
        pri_set_param("filter_subtype", filter, 0);
        if (bpp == 3)
            pri_set_param("output_alpha", "none", 0);
        std::string rows = inflated(one_page(w, h, px));
        size_t n = (size_t)w * bpp;
        ASSERT_EQ(rows.size(), (n + 1) * h) << w;
        bytes up(n, 0), cur(n);
        for (i32 y = 0; y < h; y++) {
            for (i32 x = 0; x < w; x++)
                for (int k = 0; k < bpp; k++)
                    cur[(size_t)x * bpp + k] = (u8)(px[(size_t)y * w + x] >> (8 * k));
            check(y, rows.substr((size_t)y * (n + 1), n + 1), cur, up);
            up = cur;
        }
    }
};

TEST_F(png_writer, every_layout_passes_pngcheck_and_reads_back_to_its_pixels)
{
    struct layout {
        i32 w, h, kind;
        const char *filter;
        f64 level;
        const char *alpha;   // output_alpha
    };
    std::vector<layout> layouts = {
        {1, 1, 0, nullptr, -1, nullptr}, {5, 3, 0, "none", -1, nullptr}, {17, 13, 1, "sub", -1, nullptr},
        {17, 13, 0, "up", 1, "unassociated"}, {16, 9, 1, "average", 9, nullptr}, {33, 7, 0, "paeth", 0, nullptr},
        {40, 30, 1, "adaptive", -1, nullptr}, {1, 50, 0, "adaptive", 3, nullptr}, {300, 2, 2, "paeth", 6, nullptr},
        {257, 70, 0, "adaptive", 9, nullptr}, {4093, 1, 0, "none", 0, nullptr}, {120, 80, 2, "adaptive", 9, nullptr},
        {1, 1, 0, nullptr, -1, "none"}, {17, 13, 0, "sub", -1, "none"}, {33, 9, 0, "paeth", 9, "none"},
        {41, 20, 1, "adaptive", -1, "none"}, {7, 3, 0, "average", 0, "none"}, {6, 4, 0, "up", 2, "none"},
    };
    std::vector<std::string> files;
    std::vector<u8> want;
    for (size_t i = 0; i < layouts.size(); i++) {
        auto &l = layouts[i];
        pri_clear_params();
        if (l.filter)
            pri_set_param("filter_subtype", l.filter, 0);
        if (l.level >= 0)
            pri_set_param("compression_level", nullptr, l.level);
        if (l.alpha)
            pri_set_param("output_alpha", l.alpha, 0);
        std::string name = "C:\\out\\layout" + std::to_string(i) + ".png";
        std::vector<u32> px = image_test_page(l.w, l.h, l.kind, (u32)i + 1);
        one_page(l.w, l.h, px, name.c_str());
        files.push_back(machine.host(name.c_str()));
        if (l.alpha && strcmp(l.alpha, "none") == 0)
            for (u32 &p : px)
                p |= 0xFF000000u;   // RGB files read back opaque
        want.insert(want.end(), (const u8 *)px.data(), (const u8 *)(px.data() + px.size()));
    }
    std::string cmd = "pngcheck -q";
    for (auto &f : files)
        cmd += " '" + f + "'";
    int status;
    std::string out = image_test_run(cmd + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<u8> ref = image_test_reference(files);
    ASSERT_EQ(ref.size(), want.size());
    EXPECT_TRUE(ref == want);
    // The page whose compressed data fills the chunk buffer exactly: one full IDAT, then IEND.
    auto c = chunks(image_test_read_file(files[10]));
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[3].first, "IDAT");
    EXPECT_EQ(c[3].second.size(), 16384u);
    EXPECT_EQ(c[4].first, "IEND");
}

TEST_F(png_writer, a_one_pixel_page_has_the_chunks_in_order)
{
    rip.platform_name = "Linux";
    rip.platform_number = 2.5;
    std::string f = one_page(1, 1, {0x80402010u}, "C:\\out\\p.png", IMAGE_DEFAULT_RESOLUTION);
    rip.platform_name = nullptr;
    ASSERT_EQ(f.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto c = chunks(f);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].first, "IHDR");
    EXPECT_EQ(c[0].second, be32(1) + be32(1) + std::string("\x08\x06\0\0\0", 5));
    EXPECT_EQ(c[1].first, "pHYs");   // 72 dpi is 2834 pixels per metre
    EXPECT_EQ(c[1].second, be32(2834) + be32(2834) + std::string(1, '\1'));
    EXPECT_EQ(c[2].first, "tEXt");
    EXPECT_EQ(c[2].second, std::string("Software\0Plenfold [Linux 2.500000]", 34));
    EXPECT_EQ(c[3].first, "IDAT");
    EXPECT_EQ(c[4].first, "IEND");
    EXPECT_EQ(inflated(f), std::string("\0\x10\x20\x40\x80", 5));
    // A platform name too long for the text leaves the software's name alone.
    std::string long_name(225, 'x');
    rip.platform_name = long_name.c_str();
    f = one_page(1, 1, {0}, "C:\\out\\p.png", IMAGE_DEFAULT_RESOLUTION);
    rip.platform_name = nullptr;
    EXPECT_EQ(chunks(f)[2].second, std::string("Software\0Plenfold", 17));
}

TEST_F(png_writer, filters_and_levels_as_the_parameters_ask)
{
    // Every row's filter-type byte for a named filter; other names write None.
    struct {
        const char *name;
        char want;
    } named[] = {{"none", 0}, {"sub", 1}, {"up", 2}, {"average", 3}, {"paeth", 4}, {"Paeth", 0}, {"bogus", 0}};
    std::vector<u32> px = image_test_page(6, 5, 0);
    for (auto &n : named) {
        pri_clear_params();
        pri_set_param("filter_subtype", n.name, 0);
        std::string rows = inflated(one_page(6, 5, px));
        ASSERT_EQ(rows.size(), 5u * 25);
        for (int y = 0; y < 5; y++)
            EXPECT_EQ(rows[(size_t)y * 25], n.want) << n.name << " row " << y;
    }
    // Adaptive: a first row of equal non-zero pixels costs least with Sub; an all-zero row ties
    // at 0 and keeps None; a row equal to the one above goes to Up.
    pri_clear_params();
    pri_set_param("filter_subtype", "adaptive", 0);
    std::vector<u32> rows3 = {0x11223344u, 0x11223344u, 0x11223344u, 0, 0, 0, 0x05060708u, 0x90A0B0C0u, 0x01020304u,
                              0x05060708u, 0x90A0B0C0u, 0x01020304u};
    std::string r = inflated(one_page(3, 4, rows3));
    EXPECT_EQ(std::string({r[0], r[13], r[39]}), std::string("\1\0\2", 3));
    // Levels: the zlib header's level field (0 fastest, 2 default, 3 best).
    struct {
        f64 level;
        int field;
    } levels[] = {{12, 2}, {-3, 2}, {9.7, 3}, {0, 0}, {6, 2}, {1, 0}, {4, 1}};
    for (auto &l : levels) {
        pri_clear_params();
        pri_set_param("compression_level", nullptr, l.level);
        auto c = chunks(one_page(6, 5, px));
        EXPECT_EQ((u8)c[3].second[1] >> 6, l.field) << l.level;
    }
}

// The adaptive filter's choice on every row agrees with the cost written out plainly (the sum of
// |byte - prediction| per filter, the first cheapest winning), for RGBA and RGB, on rows of
// several kinds (noise, gradients, repeats of the row above, near-ties) and on rows longer
// than the writer's 65536-byte summing blocks.
TEST_F(png_writer, adaptive_choice_matches_the_plain_cost_on_every_row)
{
    auto paeth = [](int a, int b, int c) {
        int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    };
    auto reference = [&](const std::vector<u8> &x, const std::vector<u8> &up, int bpp) {
        u64 cost[5] = {0, 0, 0, 0, 0};
        for (size_t i = 0; i < x.size(); i++) {
            int v = x[i], a = i >= (size_t)bpp ? x[i - bpp] : 0, b = up[i], c = i >= (size_t)bpp ? up[i - bpp] : 0;
            int pred[5] = {0, a, b, (a + b) >> 1, paeth(a, b, c)};
            for (int t = 0; t < 5; t++)
                cost[t] += (u64)abs(v - pred[t]);
        }
        int best = 0;
        for (int t = 1; t < 5; t++)
            if (cost[t] < cost[best])
                best = t;
        return best;
    };
    for (int bpp : {4, 3}) {
        for (i32 w : {7, 17000}) {
            const i32 h = 8;
            std::vector<u32> px((size_t)w * h);
            u32 s = 777u + (u32)w;
            for (i32 y = 0; y < h; y++) {
                for (i32 x = 0; x < w; x++) {
                    s = s * 1664525u + 1013904223u;
                    u32 noise = s >> 8, v;
                    switch (y) {
                    case 0: v = noise; break;                                       // noise
                    case 1: v = (u32)(x * 3) * 0x010101u | (noise & 0x03000000u); break;   // gradient
                    case 2: v = px[(size_t)w + x]; break;                           // the row above
                    case 3: v = (u32)(x & 1) * 0x00FF00FFu; break;                  // stripes
                    case 4: v = (u32)(y * 40 + (noise & 3)) * 0x01010101u; break;   // flat, a little noise
                    default: v = px[(size_t)(y - 1) * w + x] + (noise & 0x01010101u); break;
                    }
                    px[(size_t)y * w + x] = v;
                }
            }
            each_written_row(w, h, px, "adaptive", bpp,
                             [&](i32 y, const std::string &row, const bytes &cur, const bytes &up) {
                EXPECT_EQ((int)row[0], reference(cur, up, bpp)) << "bpp " << bpp << " width " << w << " row " << y;
            });
        }
    }
}

// A row filtered plainly: the type byte, then each byte less its prediction modulo 256; type 5
// (adaptive) takes the first cheapest of the five by the sum of |byte - prediction| as plain
// integers (None: of the bytes).
static std::string plain_filtered(const std::vector<u8> &x, const std::vector<u8> &up, int bpp, int type)
{
    auto predictions = [&](size_t i, int pred[5]) {
        int a = i >= (size_t)bpp ? x[i - bpp] : 0, b = up[i], c = i >= (size_t)bpp ? up[i - bpp] : 0;
        int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
        pred[0] = 0, pred[1] = a, pred[2] = b, pred[3] = (a + b) / 2;
        pred[4] = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    };
    int pred[5];
    if (type == 5) {
        u64 cost[5] = {0, 0, 0, 0, 0};
        for (size_t i = 0; i < x.size(); i++) {
            predictions(i, pred);
            for (int t = 0; t < 5; t++)
                cost[t] += (u64)abs(x[i] - pred[t]);
        }
        type = 0;
        for (int t = 1; t < 5; t++)
            if (cost[t] < cost[type])
                type = t;
    }
    std::string out(1, (char)type);
    for (size_t i = 0; i < x.size(); i++) {
        predictions(i, pred);
        out += (char)(u8)(x[i] - pred[type]);
    }
    return out;
}

// Every filter, fixed or adaptive, writes exactly the bytes of the plain filter, for RGBA and
// RGB, on widths of a few bytes, around sixteen-byte and 1024-byte multiples and far beyond, and
// on rows of noise, ramps, copies of the row above, extremes of 0 and 255 (where Average's
// rounding and Paeth's distances are widest), near-ties and zeros.
TEST_F(png_writer, every_filter_writes_the_bytes_of_the_plain_filter)
{
    const char *const filters[] = {"none", "sub", "up", "average", "paeth", "adaptive"};
    const i32 widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 16, 21, 85, 86, 256, 257, 1000, 4100};
    const i32 h = 9;
    for (int bpp : {4, 3}) {
        for (i32 w : widths) {
            std::vector<u32> px((size_t)w * h);
            u32 s = 99u + (u32)w;
            for (i32 y = 0; y < h; y++) {
                for (i32 x = 0; x < w; x++) {
                    u32 above = y ? px[(size_t)(y - 1) * w + x] : 0, v = 0;
                    for (int k = 0; k < 4; k++) {
                        s = s * 1664525u + 1013904223u;
                        u32 noise = s >> 24, b, up = (above >> (8 * k)) & 0xFF;
                        switch (y) {
                        case 0: b = noise; break;                                   // noise
                        case 1: b = (u32)(x * 2 + k * 40 + (noise & 3)) & 0xFF; break;   // ramp
                        case 2: b = up; break;                                      // the row above
                        case 3: b = (x + k) & 1 ? 255 : 0; break;                   // extremes
                        case 4: b = 255 - up; break;                                // extremes inverted
                        case 5: b = 128 + (noise & 1); break;                       // flat, near-ties
                        case 6: b = (up + (noise & 1)) & 0xFF; break;               // the row above, nearly
                        case 7: b = noise & 0x81; break;                            // sparse bits
                        default: b = 0; break;                                      // zeros
                        }
                        v |= b << (8 * k);
                    }
                    px[(size_t)y * w + x] = v;
                }
            }
            for (int type = 0; type < 6; type++)
                each_written_row(w, h, px, filters[type], bpp,
                                 [&](i32 y, const std::string &row, const bytes &cur, const bytes &up) {
                    EXPECT_TRUE(row == plain_filtered(cur, up, bpp, type))
                        << filters[type] << " bpp " << bpp << " width " << w << " row " << y;
                });
        }
    }
}

TEST_F(png_writer, output_alpha_none_writes_rgb)
{
    pri_set_param("output_alpha", "none", 0);
    auto c = chunks(one_page(2, 1, {0x00030201u, 0x80060504u}));
    EXPECT_EQ(c[0].second[9], 2);   // colour type RGB
    EXPECT_EQ(inflated(one_page(2, 1, {0x00030201u, 0x80060504u})), std::string("\0\1\2\3\4\5\6", 7));
    pri_clear_params();
    pri_set_param("output_alpha", "associated", 0);
    EXPECT_EQ(open_device("png", 2, 1, "C:\\out\\p.png"), nullptr);
    EXPECT_EQ(err_code(), PNG_ERR_PARAMETER);
}

TEST_F(png_writer, pages_in_a_row_make_complete_files)
{
    pri_set_param("filter_subtype", "paeth", 0);
    device_record *d = open_device("png", 9, 4, "C:\\out\\page%s.png");
    ASSERT_NE(d, nullptr);
    std::vector<u32> a = image_test_page(9, 4, 0, 5), b = image_test_page(9, 4, 1, 6);
    ASSERT_EQ(write_page(d, a, "1"), 1);
    ASSERT_EQ(write_page(d, b, "2"), 1);
    d->ops->destroy(d);
    std::vector<std::string> files = {machine.host("C:\\out\\page1.png"), machine.host("C:\\out\\page2.png")};
    std::vector<u8> ref = image_test_reference(files);
    std::vector<u8> want((const u8 *)a.data(), (const u8 *)(a.data() + a.size()));
    want.insert(want.end(), (const u8 *)b.data(), (const u8 *)(b.data() + b.size()));
    EXPECT_TRUE(ref == want);
}

TEST_F(png_writer, a_short_write_fails_the_page)
{
    std::vector<u32> px = image_test_page(200, 60, 0);
    std::string whole = one_page(200, 60, px);
    ASSERT_GT(whole.size(), 40000u);
    pri_clear_params();
    device_record *d = open_device("png", 200, 60, "C:\\out\\short.png");
    ASSERT_NE(d, nullptr);
    for (u32 budget : {0u, 20u, 60u, 5000u, 20000u, (u32)whole.size() - 1}) {
        limit_writes(budget);
        EXPECT_EQ(write_page(d, px), 0) << budget;
        EXPECT_NE(err_code(), 0) << budget;
        err_clear();
    }
    limit_writes(0xFFFFFFFFu);
    EXPECT_EQ(write_page(d, px), 1);
    d->ops->destroy(d);
    EXPECT_TRUE(written("C:\\out\\short.png") == whole) << written("C:\\out\\short.png").size() << " bytes";
}

TEST_F(png_writer, every_allocation_failing_in_turn)
{
    pri_set_param("filter_subtype", "adaptive", 0);
    std::vector<u32> px = image_test_page(30, 8, 0);
    std::string want = one_page(30, 8, px);
    EXPECT_TRUE(each_allocation_failing(500, [&] {
        device_record *d = open_device("png", 30, 8, "C:\\out\\p.png");
        int ok = d && write_page(d, px);
        if (d)
            d->ops->destroy(d);
        EXPECT_TRUE(!ok || written("C:\\out\\p.png") == want);
        return ok;
    }));
}

}  // namespace
