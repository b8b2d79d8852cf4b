// FlashPix: pages written by the devices and read back by the reader at every resolution level
// (pixels against box-averaged references, within JPEG's loss); the file's structure read by
// python3's olefile; each tile's JPEG data decoded by libjpeg itself behind the file's table
// stream; parameters, restart pieces, damaged files, and each allocation failing in turn.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <filesystem>

#include "pfvra/cfb/cfb.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fpx/fpx.h"
#include "pfvra/general/err.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/images.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip_state.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/image_test.h"

namespace fs = std::filesystem;

namespace {

// The page box-averaged down to level k (2 x 2, an odd edge with itself), as 4-byte pixels.
std::vector<u32> reference_level(std::vector<u32> px, i32 w, i32 h, int k, bool premultiplied)
{
    for (int l = 0; l < k; l++) {
        i32 nw = (w + 1) / 2, nh = (h + 1) / 2;
        std::vector<u32> out((size_t)nw * nh);
        for (i32 y = 0; y < nh; y++)
            for (i32 x = 0; x < nw; x++) {
                f64 sum[4] = {0, 0, 0, 0}, n = 0;
                for (i32 dy = 0; dy < 2; dy++)
                    for (i32 dx = 0; dx < 2; dx++) {
                        i32 sx = std::min(2 * x + dx, w - 1), sy = std::min(2 * y + dy, h - 1);
                        u32 p = px[(size_t)sy * w + sx];
                        f64 a = premultiplied ? (p >> 24) / 255.0 : 1;
                        for (int c = 0; c < 3; c++)
                            sum[c] += (p >> (8 * c) & 255) * a;
                        sum[3] += p >> 24;
                        n++;
                    }
                u32 o = 0;
                f64 alpha = sum[3] / n / 255.0;
                for (int c = 0; c < 3; c++) {
                    f64 v = sum[c] / n;
                    if (premultiplied)
                        v = alpha > 0 ? v / alpha : 0;
                    o |= (u32)std::min(255.0, std::floor(v + 0.5)) << (8 * c);
                }
                o |= (u32)std::floor(sum[3] / n + 0.5) << 24;
                out[(size_t)y * nw + x] = o;
            }
        px.swap(out);
        w = nw, h = nh;
    }
    return px;
}

struct difference {
    f64 mean = 0;
    int most = 0;
};

difference compare(const std::vector<u8> &got, const std::vector<u32> &want, int channels_mask)
{
    difference d;
    size_t n = 0;
    for (size_t i = 0; i < want.size() && 4 * i + 3 < got.size(); i++)
        for (int c = 0; c < 4; c++)
            if (channels_mask & (1 << c)) {
                int e = std::abs((int)got[4 * i + c] - (int)(want[i] >> (8 * c) & 255));
                d.mean += e;
                d.most = std::max(d.most, e);
                n++;
            }
    d.mean = n ? d.mean / n : 255;
    return d;
}

class fpx : public image_test {
protected:
    std::string path = "C:\\out\\p.fpx";
    void SetUp() override
    {
        image_test::SetUp();
        ASSERT_EQ(fpx_image_register(), 1);
        ASSERT_EQ(fpx_device_register(), 1);
        fs::create_directories(machine.host("C:\\out"));
        pri_clear_params();
    }
    std::string host() { return machine.host(path.c_str()); }
    // One page through the device; the file's bytes, or "" after a failure.
    std::string page(const char *device, i32 w, i32 h, const std::vector<u32> &px)
    {
        device_record *d = open_device(device, w, h, path.c_str());
        if (!d)
            return "";
        int ok = write_page(d, px);
        d->ops->destroy(d);
        return ok ? image_test_read_file(host()) : "";
    }
    // Every row of the level the reader chooses for a request of ppmm pixels per millimetre.
    std::vector<u8> read_level(image_source *src, f64 ppmm_x, f64 ppmm_y, i32 *w, i32 *h)
    {
        image_description request{}, d{};
        src->ops->info(src, &request);
        request.pixels_per_mm_x = ppmm_x;
        request.pixels_per_mm_y = ppmm_y;
        std::vector<u8> out;
        if (!src->ops->use_begin(src, &request) || !src->ops->prepare(src, &d))
            return out;
        *w = d.width, *h = d.height;
        for (i32 y = 0; y < d.height; y++) {
            card_buffer *b = src->ops->get_row(src, y, 0, d.width, 1);
            const u8 *p = b ? (const u8 *)card_buffer_pixels(b) : nullptr;
            if (!p) {
                card_buffer_drop(b);
                return {};
            }
            out.insert(out.end(), p, p + 4 * (size_t)d.width);
            card_buffer_unpixels(b);
            card_buffer_drop(b);
        }
        src->ops->use_end(src);
        return out;
    }
    std::string olefile(const std::string &script_text)
    {
        std::string script = machine.write("C:\\out\\s.py", script_text);
        int st = 0;
        std::string out = image_test_run(image_test_python() + " " + script + " " + host() + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out;
        return out;
    }
};

TEST_F(fpx, pages_read_back_at_every_level_of_the_pyramid)
{
    struct layout {
        const char *space, *alpha;
        i32 w, h;
        int mask;          // channels compared
        bool premultiplied;
    };
    const layout layouts[] = {
        {"rgb", nullptr, 129, 100, 7, false},
        {"yc1c2", nullptr, 70, 65, 7, false},
        {"monochrome", nullptr, 40, 130, 1, false},
        {"rgb", "associated", 100, 70, 15, true},
        {"monochrome", "associated", 65, 20, 9, true},
        {"opacity", nullptr, 66, 66, 8, false},
        {"rgb", nullptr, 64, 64, 7, false},
    };
    for (const layout &l : layouts) {
        SCOPED_TRACE(std::string(l.space) + (l.alpha ? "+alpha" : "") + " " + std::to_string(l.w) + "x" + std::to_string(l.h));
        pri_clear_params();
        pri_set_param("output_color_space", l.space, 0);
        if (l.alpha)
            pri_set_param("output_alpha", l.alpha, 0);
        pri_set_param("device_quality", nullptr, 100);
        std::vector<u32> px = image_test_page(l.w, l.h, IMAGE_PAGE_SMOOTH, 3);
        if (std::string(l.space) == "monochrome")
            for (u32 &p : px)
                p = (p & 0xFF000000u) | (p & 255) * 0x010101u;
        if (!l.alpha && std::string(l.space) != "opacity")
            for (u32 &p : px)
                p |= 0xFF000000u;
        std::string file = page(".fpx-format", l.w, l.h, px);
        ASSERT_FALSE(file.empty()) << err_code();
        image_source *src = open(file, nullptr, CSC_RGB);
        ASSERT_NE(src, nullptr) << err_code();
        image_description info;
        src->ops->info(src, &info);
        EXPECT_EQ(info.width, l.w);
        EXPECT_EQ(info.height, l.h);
        EXPECT_STREQ(info.type_name, "flashpix");
        i32 levels = 1;
        for (i32 w = l.w, h = l.h; w > 64 || h > 64; w = (w + 1) / 2, h = (h + 1) / 2)
            levels++;
        for (int k = 0; k < levels; k++) {
            f64 scale = std::ldexp(1.0, -k);
            i32 w = 0, h = 0;
            std::vector<u8> got = read_level(src, info.pixels_per_mm_x * scale * 0.99, info.pixels_per_mm_y * scale * 0.99, &w, &h);
            i32 ew = l.w, eh = l.h;
            for (int i = 0; i < k; i++)
                ew = (ew + 1) / 2, eh = (eh + 1) / 2;
            ASSERT_EQ(w, ew) << "level " << k << " " << err_code();
            ASSERT_EQ(h, eh) << "level " << k;
            std::vector<u32> want = reference_level(px, l.w, l.h, k, l.premultiplied);
            difference d = compare(got, want, l.mask);
            EXPECT_LT(d.mean, 3.5) << "level " << k;
            EXPECT_LT(d.most, l.premultiplied ? 64 : 40) << "level " << k;
        }
        // Finer than the full resolution reads the full resolution; coarser than the smallest
        // reads the smallest.
        i32 w = 0, h = 0;
        read_level(src, info.pixels_per_mm_x * 3, info.pixels_per_mm_y * 3, &w, &h);
        EXPECT_EQ(w, l.w);
        read_level(src, info.pixels_per_mm_x / 1000, info.pixels_per_mm_y / 1000, &w, &h);
        EXPECT_LE(w, 64);
        EXPECT_LE(h, 64);
        image_source_release(src);
        EXPECT_EQ(err_code(), 0);
    }
}

TEST_F(fpx, the_file_structure_reads_through_olefile)
{
    pri_set_param("title", "A title", 0);
    std::vector<u32> px = image_test_page(129, 100, IMAGE_PAGE_SMOOTH, 1);
    ASSERT_FALSE(page("flashpix", 129, 100, px).empty()) << err_code();
    std::string out = olefile(R"(
import sys, olefile
o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
print(o.root.clsid)
for e in sorted(o.listdir(streams=True, storages=True)):
    print("/".join(e).replace("\x05", "^E").replace("\x01", "^A"))
p = o.getproperties("Data Object Store 000001/\x05Image Contents")
print(p[0x01000000], p[0x01000002], p[0x01000003])
for n in range(3):
    m = 0x02000000 | n << 16
    print(p[m], p[m + 1], p[m + 4], p[m + 2].hex())
s = o.getproperties("\x05SummaryInformation")
print(s[1], s[2], s[18][:6])
print(len(s[17]) > 1000)
)");
    EXPECT_EQ(out,
              "56616700-C154-11CE-8553-00AA00A1F95B\n"
              "^ACompObj\n"
              "^EData Object 000001\n"
              "^EGlobal Info\n"
              "^ESummaryInformation\n"
              "Data Object Store 000001\n"
              "Data Object Store 000001/^ACompObj\n"
              "Data Object Store 000001/^EImage Contents\n"
              "Data Object Store 000001/^EImage Info\n"
              "Data Object Store 000001/^ESummaryInformation\n"
              "Data Object Store 000001/Resolution 0000\n"
              "Data Object Store 000001/Resolution 0000/Subimage 0000 Data\n"
              "Data Object Store 000001/Resolution 0000/Subimage 0000 Header\n"
              "Data Object Store 000001/Resolution 0001\n"
              "Data Object Store 000001/Resolution 0001/Subimage 0000 Data\n"
              "Data Object Store 000001/Resolution 0001/Subimage 0000 Header\n"
              "Data Object Store 000001/Resolution 0002\n"
              "Data Object Store 000001/Resolution 0002/Subimage 0000 Data\n"
              "Data Object Store 000001/Resolution 0002/Subimage 0000 Header\n"
              "3 129 100\n"
              // one channel word a colour: NIF RGB colours 0, 1, 2
              "33 25 2 0100000003000000000003000100030002000300\n"
              "65 50 2 0100000003000000000003000100030002000300\n"
              "129 100 0 0100000003000000000003000100030002000300\n"
              "1252 b'A title' b'Plenfo'\n"
              "True\n");
}

// libjpeg's own decoding of one tile behind the file's table stream.
struct jpeg_error_jump {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

std::vector<u8> libjpeg_decode(const std::string &tables, const std::string &tile, int *components)
{
    jpeg_decompress_struct d;
    jpeg_error_jump err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) { longjmp(((jpeg_error_jump *)c->err)->jump, 1); };
    std::vector<u8> out;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, (const unsigned char *)tables.data(), (unsigned long)tables.size());
    jpeg_read_header(&d, FALSE);
    jpeg_mem_src(&d, (const unsigned char *)tile.data(), (unsigned long)tile.size());
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    *components = d.output_components;
    out.resize((size_t)d.output_width * d.output_height * d.output_components);
    while (d.output_scanline < d.output_height) {
        u8 *row = &out[(size_t)d.output_scanline * d.output_width * d.output_components];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

TEST_F(fpx, tiles_decode_through_libjpeg_itself)
{
    struct option {
        i32 h, v;
        bool restart;
    };
    for (option o : {option{1, 1, false}, option{2, 2, true}, option{2, 1, false}}) {
        SCOPED_TRACE(std::to_string(o.h) + "x" + std::to_string(o.v) + (o.restart ? " restart" : ""));
        pri_clear_params();
        pri_set_param("h_subsampling", nullptr, o.h);
        pri_set_param("v_subsampling", nullptr, o.v);
        if (o.restart)
            pri_set_param("restart_interval", nullptr, 1);
        // 100 rows: the second tile row ends early and repeats its last piece.
        // Gradients in every channel: chroma subsampling costs little.
        std::vector<u32> px(130 * 100);
        for (i32 y = 0; y < 100; y++)
            for (i32 x = 0; x < 130; x++)
                px[(size_t)y * 130 + x] = (u32)(x * 255 / 130) | (u32)(y * 255 / 100) << 8 | (u32)((x + y) * 255 / 230) << 16 | 0xFF000000u;
        ASSERT_FALSE(page(".fpx-format", 130, 100, px).empty()) << err_code();
        std::string dump = machine.host("C:\\out\\dump");
        fs::create_directories(dump);
        olefile(R"(
import sys, olefile
o = olefile.OleFileIO(sys.argv[1])
p = o.getproperties("Data Object Store 000001/\x05Image Contents")
d = ")" + dump + R"("
open(d + "/tables", "wb").write(p[0x03010001])
r = "Data Object Store 000001/Resolution 0002/"
open(d + "/header", "wb").write(o.openstream(r + "Subimage 0000 Header").read())
open(d + "/data", "wb").write(o.openstream(r + "Subimage 0000 Data").read())
)");
        std::string tables = image_test_read_file(dump + "/tables"), header = image_test_read_file(dump + "/header"),
                    data = image_test_read_file(dump + "/data");
        ASSERT_GE(header.size(), 28u + 36 + 16 * 6);
        const u8 *h = (const u8 *)header.data() + 28;
        EXPECT_EQ(cfb_le32(h + 12), 6u);   // 3 x 2 tiles
        for (u32 t = 0; t < 6; t++) {
            const u8 *e = h + 36 + 16 * t;
            u32 offset = cfb_le32(e), size = cfb_le32(e + 4);
            EXPECT_EQ(cfb_le32(e + 8), 2u);
            EXPECT_EQ(e[13], (u8)(o.h << 4 | o.v));
            EXPECT_EQ(e[14], 1);
            EXPECT_EQ(e[15], 1);
            ASSERT_LE(28 + offset + size, data.size());
            std::string tile = data.substr(28 + offset, size);
            if (o.restart) {
                // Four 16-row pieces joined by RST0..RST2, ending with EOI; a restart interval of 4.
                std::string dri("\xFF\xDD\x00\x04\x00\x04", 6);
                EXPECT_NE(tile.find(dri), std::string::npos);
                for (int j = 0; j < 3; j++)
                    EXPECT_NE(tile.find(std::string("\xFF") + (char)(0xD0 + j)), std::string::npos) << j;
            }
            EXPECT_EQ(tile.substr(tile.size() - 2), "\xFF\xD9");
            int comps = 0;
            std::vector<u8> got = libjpeg_decode(tables, tile, &comps);
            ASSERT_EQ(got.size(), 64u * 64 * 3) << t;
            // Compare with the page in that tile.
            double sum = 0;
            int n = 0;
            i32 tx = (i32)(t % 3) * 64, ty = (i32)(t / 3) * 64;
            for (i32 y = 0; y < 64 && ty + y < 100; y++)
                for (i32 x = 0; x < 64 && tx + x < 130; x++)
                    for (int c = 0; c < 3; c++) {
                        u32 p = px[(size_t)(ty + y) * 130 + tx + x];
                        sum += std::abs((int)got[3 * (y * 64 + x) + c] - (int)(p >> (8 * c) & 255));
                        n++;
                    }
            EXPECT_LT(sum / n, 4.0) << "tile " << t;
        }
    }
}

TEST_F(fpx, parameters_are_checked_at_open)
{
    struct bad {
        const char *name, *text;
        f64 number;
        int code;
    };
    std::string q63, q256;
    for (int i = 0; i < 63; i++)
        q63 += "16 ";
    q256 = q63 + "256";
    const bad cases[] = {
        {"output_color_space", "cmyk", 0, FPX_ERR_COLOUR_SPACE},
        {"h_subsampling", nullptr, 3, FPX_ERR_SUBSAMPLING},
        {"v_subsampling", nullptr, 2, FPX_ERR_SUBSAMPLING_ORDER},
        {"jpeg_luma_q", q63.c_str(), 0, FPX_ERR_TABLE_COUNT},
        {"jpeg_chroma_q", q256.c_str(), 0, FPX_ERR_TABLE_VALUE},
        {"jpeg_luma_hdc", "0 1 5 1 1 1 1 1 1 0 0 0 0 0 0 0 0 1 2", 0, FPX_ERR_TABLE_COUNT},
    };
    for (const bad &b : cases) {
        pri_clear_params();
        pri_set_param(b.name, b.text, b.number);
        EXPECT_EQ(open_device(".fpx-format", 10, 10, path.c_str()), nullptr) << b.name;
        EXPECT_EQ(err_code(), b.code) << b.name;
        err_clear();
    }
}

TEST_F(fpx, damaged_files_fail_with_their_reason)
{
    std::vector<u32> px = image_test_page(70, 70, IMAGE_PAGE_SMOOTH, 2);
    std::string good = page(".fpx-format", 70, 70, px);
    ASSERT_FALSE(good.empty());
    // The full resolution's tile table: found by its header words.
    std::string head("\x24\x00\x00\x00\x46\x00\x00\x00\x46\x00\x00\x00\x04\x00\x00\x00", 16);
    size_t at = good.find(head);
    ASSERT_NE(at, std::string::npos);
    size_t entry = at + 36;
    struct damage {
        const char *what;
        size_t offset;
        u32 value;
        int code;
    };
    const damage cases[] = {
        {"tile beyond the data", entry, 0x7FFFFF00, FPX_ERR_SHORT_TILE},
        {"tile size beyond the data", entry + 4, 0x7FFFFF00, FPX_ERR_SHORT_TILE},
        {"unknown compression", entry + 8, 7, FPX_ERR_COMPRESSION},
        {"tile size zero", at + 16, 0, FPX_ERR_TILES},
        {"huge tiles", at + 16, 100000, FPX_ERR_TILES},
        {"table beyond the stream", at + 28, 0x10000, FPX_ERR_SHORT_TABLE},
        {"garbage JPEG", entry, 0, 0},
    };
    for (const damage &d : cases) {
        std::string b = good;
        cfb_put32((u8 *)&b[d.offset], d.value);
        if (!d.code)   // the tile starts inside the stream header's neighbour: decodes to garbage or fails
            cfb_put32((u8 *)&b[entry + 4], 40);
        image_source *src = open(b, nullptr, CSC_RGB);
        ASSERT_NE(src, nullptr) << d.what;
        std::vector<u8> got = rows(src);
        if (d.code) {
            EXPECT_TRUE(got.empty()) << d.what;
            EXPECT_EQ(err_code(), d.code) << d.what;
        } else if (got.empty()) {
            EXPECT_NE(err_code(), 0) << d.what;
        }
        err_clear();
        image_source_release(src);
    }
    // A compound file of another class is left to the other readers, with no error of its own.
    u8 cls[16] = {1, 2, 3};
    cfb_storage *root = cfb_open_path(rip.general_chain, "C:\\out\\other.cfb", "w", cls);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(cfb_close_storage(root), 1);
    EXPECT_EQ(open(image_test_read_file(machine.host("C:\\out\\other.cfb"))), nullptr);
    EXPECT_NE(err_code(), CFB_ERR_ROOT_CLASS);
    err_clear();
}

TEST_F(fpx, two_sources_share_one_file)
{
    std::vector<u32> px = image_test_page(20, 20, IMAGE_PAGE_SMOOTH, 4);
    std::string file = page(".fpx-format", 20, 20, px);
    std::string name = file_of(file);
    image_source *a = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, CSC_RGB);
    image_source *b = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, CSC_RGB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<u8> first = rows(a);
    image_source_release(a);
    EXPECT_EQ(rows(b), first);
    image_source *c = b->ops->clone(b);
    image_source_release(b);
    EXPECT_EQ(rows(c), first);
    image_source_release(c);
}

TEST_F(fpx, each_allocation_failing_in_turn)
{
    std::vector<u32> px = image_test_page(70, 20, IMAGE_PAGE_SMOOTH, 6);
    for (u32 &p : px)
        p |= 0xFF000000u;
    EXPECT_EQ(each_allocation_failing(2000, [&] { return page(".fpx-format", 70, 20, px).empty() ? 0 : 1; }), 1);
    std::string file = page(".fpx-format", 70, 20, px);
    ASSERT_FALSE(file.empty());
    std::vector<u8> want;
    {
        image_source *src = open(file, nullptr, CSC_RGB);
        ASSERT_NE(src, nullptr);
        want = rows(src);
        image_source_release(src);
    }
    std::string name = file_of(file);
    EXPECT_EQ(each_allocation_failing(2000, [&] {
                  image_source *src = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, CSC_RGB);
                  if (!src)
                      return 0;
                  std::vector<u8> got = rows(src);
                  image_source_release(src);
                  return got == want ? 1 : 0;
              }),
              1);
}

}   // namespace
