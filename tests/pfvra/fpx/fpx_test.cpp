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
#include <fstream>

#include "pfvra/cfb/cfb.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fpx/fpx.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/images.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/image_test.h"

namespace fs = std::filesystem;

namespace {

// The page box-averaged down to level k (2 x 2, an odd edge with itself), as 4-byte pixels.
std::vector<u32> reference_level(std::vector<u32> px, i32 w, i32 h, int k, bool premultiplied)
{
    // Every turn halves both sides, rounding up, and feeds its result to the next, so 129 x 100
    // gives 65 x 50 at k = 1 and 33 x 25 at k = 2; k = 0 returns the page as it came.
    for (int l = 0; l < k; l++) {
        i32 nw = (w + 1) / 2, nh = (h + 1) / 2;
        std::vector<u32> out((size_t)nw * nh);
        for (i32 y = 0; y < nh; y++)
            for (i32 x = 0; x < nw; x++) {
                f64 sum[4] = {0, 0, 0, 0}, n = 0;
                for (i32 dy = 0; dy < 2; dy++)
                    for (i32 dx = 0; dx < 2; dx++) {
                        // On an odd side the last output pixel has one source column or row: for w
                        // = 129, x = 64 asks for 128 and 129, and the second is held at 128.
                        i32 sx = std::min(2 * x + dx, w - 1), sy = std::min(2 * y + dy, h - 1);
                        u32 p = px[(size_t)sy * w + sx];
                        // Colours are weighted by their opacity and divided by the mean opacity
                        // afterwards, so a transparent pixel's colour does not leak in. Two opaque
                        // pixels of 200 with two transparent ones of 100 sum to 400, mean 100, and
                        // over an alpha of 0.5 come back as 200.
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
                    // A block with no opacity at all has no colour to recover and gets 0, which
                    // also avoids a division by zero.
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

// Mean and largest absolute error over the compared channels, in 8-bit steps.
struct difference {
    f64 mean = 0;
    int most = 0;
};

// Both sides are walked as far as the shorter one goes, so the caller has to check the size
// itself. Bit c of the mask takes in byte c of a pixel: 7 is the three colours, 8 the alpha alone,
// 9 the first channel with alpha.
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
    // With nothing compared the mean is 255, so an empty read breaks the limit the test sets.
    d.mean = n ? d.mean / n : 255;
    return d;
}

// Registers the FlashPix reader and devices on top of the image fixture and gives its tests one
// output path. A test writes with page, reads back with read_level or rows, and can hand the same
// file to python3 through olefile.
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
        // The device is destroyed on success and failure alike, and before the file is read back,
        // so the bytes are those of a finished file. An empty string stands for failure, and
        // callers test for it before going on.
        int ok = write_page(d, px);
        d->ops->destroy(d);
        return ok ? image_test_read_file(host()) : "";
    }
    // Every row of the level the reader chooses for a request of ppmm pixels per millimetre.
    std::vector<u8> read_level(image_source *src, f64 ppmm_x, f64 ppmm_y, i32 *w, i32 *h)
    {
        // The request starts as the source's own description and only its two resolutions are
        // changed; use_begin takes it and prepare reports the size of the level chosen. A failure
        // gives an empty vector, and w and h stay as they were when it comes before the first row.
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
            // The pixels are given back before the buffer is dropped; their bytes were copied out
            // above.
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
        // The script gets the file's host path as its first argument. Error output is joined to
        // the result, so a Python traceback shows in the failure message.
        std::string out = image_test_run(image_test_python() + " " + script + " " + host() + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out;
        return out;
    }
};

TEST_F(fpx, pages_read_back_at_every_level_of_the_pyramid)
{
    // The sizes fall around the 64-pixel tiles: 129 and 65 run one pixel into another tile, while
    // 64 x 64 fills exactly one and has a single level.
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
        // The low byte is spread over all three colours, 0x40 becoming 0x404040, so that turning
        // the page into grey for the file loses nothing.
        if (std::string(l.space) == "monochrome")
            for (u32 &p : px)
                p = (p & 0xFF000000u) | (p & 255) * 0x010101u;
        // A page whose alpha is not stored is made opaque, so that alpha plays no part in its
        // colours; an opacity page keeps its alpha, the one channel compared.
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
        // Levels are halvings until both sides fit in 64: 129 x 100, 65 x 50 and 33 x 25 make
        // three.
        i32 levels = 1;
        for (i32 w = l.w, h = l.h; w > 64 || h > 64; w = (w + 1) / 2, h = (h + 1) / 2)
            levels++;
        for (int k = 0; k < levels; k++) {
            // The request is put 1 per cent below level k's own resolution, so level k is still
            // fine enough and the next one down, at half of it, is not. For k = 1 it asks for
            // 0.495 of the full resolution.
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
            // Dividing by alpha magnifies the JPEG error, 5 steps at half opacity becoming 10,
            // hence the wider limit for premultiplied pages.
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
    // Level n keeps its properties from 0x02000000 | n << 16 up: the width, the height at + 1 and
    // the channel words at + 2. The thumbnail's rows are padded to 4 bytes: 65 x 3 = 195 goes to
    // 196, times 50 rows is 9800, and 48 bytes of tags and header in front make 9848.
    std::string out = olefile(R"(
import struct, sys, olefile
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
t = s[17]
print(struct.unpack("<iI", t[0:8]), struct.unpack("<IiiHH", t[8:24]), len(t) == 8 + 40 + (65 * 3 + 3) // 4 * 4 * 50)
)");
    // Level numbers count up from the smallest, so Resolution 0002 is the full 129 x 100. The
    // numbers in the channel blob are little-endian: 1, a count of 3, then the words 0x30000,
    // 0x30001 and 0x30002.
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
              // the thumbnail: 65 x 50 from the second level, 24 bits, behind its clipboard tags
              "(-1, 8) (40, 65, 50, 1, 24) True\n");
}

// libjpeg's own decoding of one tile behind the file's table stream.
struct jpeg_error_jump {
    // Has to stay the first member: the error handler gets a pointer to the manager and casts it
    // back to the whole struct to reach the jump buffer.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

std::vector<u8> libjpeg_decode(const std::string &tables, const std::string &tile, int *components)
{
    jpeg_decompress_struct d;
    jpeg_error_jump err;
    d.err = jpeg_std_error(&err.mgr);
    // libjpeg's own error_exit ends the process; jumping out instead turns a bad tile into an
    // empty result that the test can report.
    err.mgr.error_exit = [](j_common_ptr c) { longjmp(((jpeg_error_jump *)c->err)->jump, 1); };
    std::vector<u8> out;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, (const unsigned char *)tables.data(), (unsigned long)tables.size());
    // FALSE accepts a stream that holds tables and no image. The tables stay in the decompressor
    // for the tile read next, so the order of the two reads matters.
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
        // Each value stays below 256, the largest being 129 x 255 / 130 = 253, so no channel
        // spills into the next one's byte.
        for (i32 y = 0; y < 100; y++)
            for (i32 x = 0; x < 130; x++)
                px[(size_t)y * 130 + x] = (u32)(x * 255 / 130) | (u32)(y * 255 / 100) << 8 | (u32)((x + y) * 255 / 230) << 16 | 0xFF000000u;
        ASSERT_FALSE(page(".fpx-format", 130, 100, px).empty()) << err_code();
        std::string dump = machine.host("C:\\out\\dump");
        fs::create_directories(dump);
        // The page halves to 65 x 50 and 33 x 25, so its full resolution is level 2. The shared
        // JPEG tables sit in property 0x03010001, outside the tile streams; they are dumped beside
        // the two streams for the checks below.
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
        // Both streams begin with 28 bytes ahead of their contents. The tile table is a 36-byte
        // head and 16 bytes for each of the 6 tiles.
        ASSERT_GE(header.size(), 28u + 36 + 16 * 6);
        const u8 *h = (const u8 *)header.data() + 28;
        EXPECT_EQ(cfb_le32(h + 12), 6u);   // 3 x 2 tiles
        for (u32 t = 0; t < 6; t++) {
            const u8 *e = h + 36 + 16 * t;
            u32 offset = cfb_le32(e), size = cfb_le32(e + 4);
            // Type 2 is a JPEG tile. The bytes after it hold the sampling, 2 x 1 giving 0x21, then
            // 1 for colours converted by the coder and 1 for the file's table stream; the
            // self-contained tiles made further down have 0 in that last place.
            EXPECT_EQ(cfb_le32(e + 8), 2u);
            EXPECT_EQ(e[13], (u8)(o.h << 4 | o.v));
            EXPECT_EQ(e[14], 1);
            EXPECT_EQ(e[15], 1);
            // Offsets count from the end of the 28 bytes, so these are added both in the bounds
            // check and in the cut.
            ASSERT_LE(28 + offset + size, data.size());
            std::string tile = data.substr(28 + offset, size);
            if (o.restart) {
                // Four 16-row pieces joined by RST0..RST2, ending with EOI; a restart interval of 4.
                std::string dri("\xFF\xDD\x00\x04\x00\x04", 6);
                // With 2 x 2 sampling a coded unit covers 16 x 16 pixels, so a 64-pixel tile has 4
                // units in a row and 4 such rows. An interval of 4 then puts a marker after each
                // row but the last, which makes three.
                EXPECT_NE(tile.find(dri), std::string::npos);
                for (int j = 0; j < 3; j++)
                    EXPECT_NE(tile.find(std::string("\xFF") + (char)(0xD0 + j)), std::string::npos) << j;
            }
            EXPECT_EQ(tile.substr(tile.size() - 2), "\xFF\xD9");
            int comps = 0;
            std::vector<u8> got = libjpeg_decode(tables, tile, &comps);
            // Tiles on the edge are still coded as full 64 x 64 squares. The comparison below
            // stops at the page's edge, which for tile 5 leaves 2 columns and 36 rows.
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
    // q63 is one entry short of the 64 a quantisation table has; q256 has all 64, but its last one
    // does not fit in a byte.
    std::string q63, q256;
    for (int i = 0; i < 63; i++)
        q63 += "16 ";
    q256 = q63 + "256";
    // A v of 2 is refused while h is left at its default, though 2 x 2 is accepted. The Huffman
    // list is 16 counts, adding up to 1 + 5 + 6 = 12 codes, followed by 3 values where 12 are due.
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
        // Cleared so that the next case cannot pass on this one's code.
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
    // The words looked for are 36, 70, 70 and 4, little-endian: head length, width, height and the
    // 2 x 2 tiles of the full level. The smaller level is 35 x 35, so its head does not match.
    size_t at = good.find(head);
    ASSERT_NE(at, std::string::npos);
    size_t entry = at + 36;
    // Offsets from at fall in the 36-byte head: 16 is the tile width and 28 the place where the
    // entries begin. Offsets from entry belong to the first tile: its position at 0, size at 4 and
    // type at 8.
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
        // Each of these files still opens; the damage comes out once rows are read.
        ASSERT_NE(src, nullptr) << d.what;
        std::vector<u8> got = rows(src);
        if (d.code) {
            EXPECT_TRUE(got.empty()) << d.what;
            EXPECT_EQ(err_code(), d.code) << d.what;
        } else if (got.empty()) {
            // With no fixed code either outcome passes, pixels or failure, but an empty result has
            // to come with an error set.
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
    // Both sources are opened by name on one file. Releasing a must not take the file away from b,
    // and the clone has to go on reading after the source it came from is gone.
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
    // The lambda gives 1 for a written file and 0 for a failed one. At 70 x 20 the page needs two
    // tiles and a second level, so the allocations for both are among those that fail.
    EXPECT_EQ(each_allocation_failing(2000, [&] { return page(".fpx-format", 70, 20, px).empty() ? 0 : 1; }), 1);
    std::string file = page(".fpx-format", 70, 20, px);
    ASSERT_FALSE(file.empty());
    std::vector<u8> want;
    {
        image_source *src = open(file, nullptr, CSC_RGB);
        ASSERT_NE(src, nullptr);
        // The expected rows are read before failures start. A later run counts as a success only
        // with exactly these pixels, so a half-read image is not taken for a good one.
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

namespace {

// With PF_WRITE_CORPUS set: the fuzz targets' seed files (fuzz/make_fpx_corpus.sh).
TEST_F(fpx, seed_files)
{
    // Without the variable the test is skipped, so an ordinary run writes no seed files.
    const char *dir = getenv("PF_WRITE_CORPUS");
    if (!dir)
        GTEST_SKIP() << "PF_WRITE_CORPUS not set";
    struct seed {
        const char *space, *alpha;
        i32 w, h;
    };
    for (seed s : {seed{"rgb", nullptr, 70, 20}, seed{"monochrome", "associated", 20, 70}, seed{"yc1c2", nullptr, 9, 9},
                   seed{"opacity", nullptr, 5, 5}}) {
        pri_clear_params();
        pri_set_param("output_color_space", s.space, 0);
        if (s.alpha)
            pri_set_param("output_alpha", s.alpha, 0);
        std::string file = page(".fpx-format", s.w, s.h, image_test_page(s.w, s.h, IMAGE_PAGE_SMOOTH, 1));
        ASSERT_FALSE(file.empty());
        std::string name = std::string(dir) + "/fpx_read/" + s.space + (s.alpha ? "_alpha" : "") + ".fpx";
        std::ofstream(name, std::ios::binary).write(file.data(), (std::streamsize)file.size());
        // The 9 x 9 file, the yc1c2 one, also serves as the seed for the compound-file reader.
        if (s.w == 9) {
            name = std::string(dir) + "/cfb_read/small.cfb";
            std::ofstream(name, std::ios::binary).write(file.data(), (std::streamsize)file.size());
        }
    }
}

}   // namespace

namespace {

// Files made here tile by tile (through the compound-file writer, itself checked by olefile):
// uncompressed, single-colour and self-contained JPEG tiles coded by libjpeg, a transform
// object in front of the image, one declared resolution, display sizes.
struct tile_layout {
    // Type 0 holds raw samples, 1 a single colour and 2 JPEG data. A single-colour tile leaves
    // data empty and puts its channels in sub; a JPEG tile uses sub[1] for the sampling, sub[2]
    // for colours converted by the coder and sub[3] for the table stream, 0 when it brings its own
    // tables.
    u32 type;
    std::string data;
    u8 sub[4];
};

// make writes levels and level as given, so a test can declare two levels and store only number 0.
// Channel words carry the colour space: 0x10000 is grey, 0x20000 to 0x20002 PhotoYCC, 0x30000 to
// 0x30002 NIF RGB and 0x37FFE opacity, with 0x8000 added to colours stored premultiplied.
struct fixture_layout {
    u32 width, height, levels, level;    // the one level stored and its number
    std::vector<u32> words;              // channel words
    std::vector<tile_layout> tiles;        // rows of tiles from the top left
    // 2 is centimetres and 3 millimetres; -1 leaves the property out of the file.
    i32 unit = -1;
    f32 display_height = 0;
    bool transform = false;
    f32 aspect = -1;                     // the transform's aspect ratio, -1 none
    std::vector<std::pair<u32, f32>> scalars;               // further transform values
    std::vector<std::pair<u32, std::vector<f32>>> vectors;
    bool reversed = false;               // tiles stored last first in the data stream
    u32 gap = 0;                         // unused bytes stored before each tile
};

std::string libjpeg_encode(const std::vector<u8> &px, int w, int h, int comps, J_COLOR_SPACE in, J_COLOR_SPACE out)
{
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    // libjpeg allocates buf itself and settles its size when the compression finishes, so both are
    // read only after that, and buf is released here with free.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = comps;
    c.in_color_space = in;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, out);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = (JSAMPROW)&px[(size_t)c.next_scanline * w * comps];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string s((const char *)buf, size);
    free(buf);
    return s;
}

// Builds FlashPix files piece by piece, one stored level each, so that a test decides each tile,
// channel word and transform value itself, and then reads them with the same reader as the
// device's files.
class fpx_fixture : public fpx {
protected:
    // Writes to the fixture's one path, so a second call replaces the first file and callers work
    // on the returned bytes. The checks inside are EXPECT because ASSERT needs a function that
    // returns nothing.
    std::string make(const fixture_layout &f)
    {
        u8 cls[16];
        memcpy(cls, fpx_root_class, 16);
        cfb_storage *root = cfb_open_path(rip.general_chain, path.c_str(), "w", cls);
        EXPECT_NE(root, nullptr);
        // Without a transform the image is object 1. With one, object 1 is the result, made by
        // transform 2 from object 3, and the store takes the image's number: Data Object Store
        // 000003.
        u32 image = f.transform ? 3 : 1;
        cfb_property_set *g = cfb_open_property_set(root, "\005Global Info", fpx_global_info_fmtid);
        u32 one = 1;
        cfb_set_vector_u32(g, 0x00010100, &one, 1);
        cfb_close_property_set(g);
        cfb_property_set *d = cfb_open_property_set(root, "\005Data Object 000001", fpx_data_object_fmtid);
        cfb_set_u32(d, 0x00010100, CFB_VT_UI4, 1);
        cfb_set_u32(d, 0x00010101, CFB_VT_UI4, f.transform ? 2 : 0);
        cfb_close_property_set(d);
        if (f.transform) {
            cfb_property_set *t = cfb_open_property_set(root, "\005Transform 000002", fpx_transform_fmtid);
            cfb_set_vector_u32(t, 0x00010100, &image, 1);
            if (f.aspect >= 0)
                cfb_set_f32(t, 0x10000000, f.aspect);
            for (const auto &v : f.scalars)
                cfb_set_f32(t, v.first, v.second);
            for (const auto &v : f.vectors) {
                // A vector property laid out by hand: type 0x1004 for a vector of 4-byte floats,
                // the count, then the floats as they lie in memory. A region of 4 values takes 8 +
                // 16 = 24 bytes. The count is not checked here, so a test can store too few
                // values.
                std::string r(8 + 4 * v.second.size(), '\0');
                cfb_put32((u8 *)&r[0], 0x1004);
                cfb_put32((u8 *)&r[4], (u32)v.second.size());
                memcpy(&r[8], v.second.data(), 4 * v.second.size());
                cfb_set_property(t, v.first, (const u8 *)r.data(), (u32)r.size());
            }
            cfb_close_property_set(t);
            d = cfb_open_property_set(root, "\005Data Object 000003", fpx_data_object_fmtid);
            cfb_set_u32(d, 0x00010100, CFB_VT_UI4, 0x00020001);
            cfb_close_property_set(d);
        }
        char name[40];
        snprintf(name, sizeof name, "Data Object Store %06u", image);
        memcpy(cls, fpx_object_store_class, 16);
        cfb_storage *store = cfb_open_storage(root, name, cls);
        cfb_property_set *c = cfb_open_property_set(store, "\005Image Contents", fpx_image_contents_fmtid);
        cfb_set_u32(c, 0x01000000, CFB_VT_UI4, f.levels);
        cfb_set_u32(c, 0x01000002, CFB_VT_UI4, f.width);
        cfb_set_u32(c, 0x01000003, CFB_VT_UI4, f.height);
        if (f.unit >= 0)
            cfb_set_u32(c, 0x01000006, CFB_VT_UI4, (u32)f.unit);
        if (f.display_height > 0)
            cfb_set_f32(c, 0x01000004, f.display_height);
        u32 lw = f.width, lh = f.height;
        // With two or more levels declared the full size belongs to number levels - 1 and is
        // halved down to the stored one; with one declared the stored level has the full size
        // whatever its number. Two levels with number 0 stored turn 10 x 10 into 5 x 5.
        for (u32 i = f.levels >= 2 ? f.levels - 1 : f.level; i > f.level; i--)
            lw = (lw + 1) / 2, lh = (lh + 1) / 2;
        u32 m = 0x02000000 | f.level << 16;
        cfb_set_u32(c, m, CFB_VT_UI4, lw);
        cfb_set_u32(c, m + 1, CFB_VT_UI4, lh);
        // Room for five channel words, 8 + 4 x 5 = 28 bytes; a layout with more needs a larger
        // array.
        u8 colour[28];
        cfb_put32(colour, 1);
        cfb_put32(colour + 4, (u32)f.words.size());
        for (size_t i = 0; i < f.words.size(); i++)
            cfb_put32(colour + 8 + 4 * i, f.words[i]);
        cfb_set_bytes(c, m + 2, CFB_VT_BLOB, colour, 8 + 4 * (u32)f.words.size());
        cfb_close_property_set(c);
        snprintf(name, sizeof name, "Resolution %04u", f.level);
        memcpy(cls, fpx_resolution_class, 16);
        cfb_storage *level = cfb_open_storage(store, name, cls);
        cfb_stream *data = cfb_open_stream(level, "Subimage 0000 Data", fpx_tile_data_class);
        cfb_stream *header = cfb_open_stream(level, "Subimage 0000 Header", fpx_tile_header_class);
        std::string table(36 + 16 * f.tiles.size(), '\0');
        // In order: head length, level size, tile count, tile size, channel count, where the
        // entries begin and how long each one is.
        const u32 head[9] = {36, lw, lh, (u32)f.tiles.size(), 64, 64, (u32)f.words.size(), 36, 16};
        for (int i = 0; i < 9; i++)
            cfb_put32((u8 *)&table[4 * i], head[i]);
        u32 at = 0;
        const std::string gap(f.gap, 'g');
        for (size_t k = 0; k < f.tiles.size(); k++) {
            // Entry i stays the tile's place in the image; only the order in which the data is
            // written changes. Of two tiles reversed, tile 1 is written at offset 0 and tile 0
            // behind it.
            size_t i = f.reversed ? f.tiles.size() - 1 - k : k;
            const tile_layout &t = f.tiles[i];
            u8 *e = (u8 *)&table[36 + 16 * i];
            if (f.gap)
                cfb_write(gap.data(), 1, f.gap, data);
            // The offset steps over the filler, so the entry points at the tile itself and not at
            // the gap in front.
            at += f.gap;
            cfb_put32(e, at);
            cfb_put32(e + 4, (u32)t.data.size());
            cfb_put32(e + 8, t.type);
            memcpy(e + 12, t.sub, 4);
            cfb_write(t.data.data(), 1, (u32)t.data.size(), data);
            at += (u32)t.data.size();
        }
        cfb_write(table.data(), 1, (u32)table.size(), header);
        // Streams, level, store and root are closed from the inside out, and the file is read back
        // after the root has closed.
        cfb_close_stream(data);
        cfb_close_stream(header);
        cfb_close_storage(level);
        cfb_close_storage(store);
        EXPECT_EQ(cfb_close_storage(root), 1);
        return image_test_read_file(host());
    }
    static u32 px_at(const std::vector<u8> &rows, i32 w, i32 x, i32 y)
    {
        // Copied rather than cast, since a byte vector promises no alignment for a u32. On a
        // little-endian machine the first byte, red, ends up lowest.
        u32 v;
        memcpy(&v, &rows[4 * ((size_t)y * w + x)], 4);
        return v;
    }
};

// A tile row's stored tiles are read in one piece when they lie together and one by one when
// they are scattered: the same tiles stored in order, last first, and far apart read to the
// same pixels.  A JPEG tile that lies whole across the tile row is decoded in its place there,
// one cut by the image's right edge through a tile of its own: the same JPEG tile in both
// places gives the same pixels.
TEST_F(fpx_fixture, tiles_read_alike_wherever_the_data_stream_keeps_them)
{
    std::vector<u8> rgb(64 * 64 * 3);
    for (int i = 0; i < 64 * 64; i++)
        rgb[3 * i] = (u8)(i % 64 * 4), rgb[3 * i + 1] = (u8)(i / 64 * 4), rgb[3 * i + 2] = (u8)(128 + i % 64 - i / 64);
    const std::string jpeg = libjpeg_encode(rgb, 64, 64, 3, JCS_RGB, JCS_YCbCr);
    std::vector<tile_layout> tiles;
    // Each raw tile has its own blue and its own shift in red, so a tile put in the wrong place
    // shows up in the comparison.
    for (int t = 0; t < 6; t++) {
        std::string raw(64 * 64 * 3, '\0');
        for (int i = 0; i < 64 * 64; i++)
            raw[3 * i] = (char)(i % 64 * 4 + t), raw[3 * i + 1] = (char)(i / 64 * 4), raw[3 * i + 2] = (char)(40 * t);
        tiles.push_back({0, raw, {}});
    }
    tiles[4] = {1, "", {10, 20, 30, 0}};
    // Tiles 0 and 2 are the same JPEG: the first lies whole in the row, the other starts at column
    // 128 of a 150-pixel image and keeps 22 columns.
    tiles[0] = tiles[2] = {2, jpeg, {0, 0x11, 1, 0}};
    std::vector<u8> want;
    // Order 0 stores the tiles as they come, 1 last first, and 2 last first with 40000 bytes
    // before each. The first result is what the other two are held to.
    for (int order = 0; order < 3; order++) {
        fixture_layout f{150, 100, 3, 2, {0x30000, 0x30001, 0x30002}, tiles};
        f.reversed = order > 0;
        f.gap = order == 2 ? 40000 : 0;
        image_source *src = open(make(f), nullptr, CSC_RGB);
        ASSERT_NE(src, nullptr) << err_code();
        std::vector<u8> got = rows(src);
        image_source_release(src);
        ASSERT_EQ(got.size(), 150u * 100 * 4) << order;
        if (order == 0)
            want = got;
        else
            EXPECT_TRUE(got == want) << "order " << order;
    }
    EXPECT_EQ(px_at(want, 150, 130, 70), 0xFFC8180Du);   // tile 5 at (2, 6): 2 x 4 + 5, 6 x 4, 40 x 5
    int differ = 0;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 22; x++)
            differ += px_at(want, 150, x, y) != px_at(want, 150, 128 + x, y);
    EXPECT_EQ(differ, 0);
    EXPECT_NEAR((int)(px_at(want, 150, 10, 20) & 0xFF), 40, 3);   // the JPEG tile's red at (10, 20)
}

// A self-contained JPEG tile decoded alone by libjpeg (plain upsampling, RGB out), as 4-byte
// pixels; damaged data decodes as the library makes of it (zeros where it runs short).
std::vector<u32> libjpeg_tile(const std::string &tile)
{
    jpeg_decompress_struct d;
    jpeg_error_jump err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) { longjmp(((jpeg_error_jump *)c->err)->jump, 1); };
    // Damaged tiles make libjpeg warn; the messages are dropped and decoding goes on.
    err.mgr.emit_message = [](j_common_ptr, int) {};
    std::vector<u8> rgb(64 * 64 * 3);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, (const unsigned char *)tile.data(), (unsigned long)tile.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    // Plain upsampling repeats the chroma samples. The comparison with the reader allows no
    // difference, so this setting has to match the reader's.
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
        // The buffer is sized for a 64 x 64 tile, so no larger one may be passed in.
        u8 *row = &rgb[(size_t)d.output_scanline * 64 * 3];
        jpeg_read_scanlines(&d, &row, 1);
    }
    // Aborting drops the rest of the input, where jpeg_finish_decompress would first read on to
    // the end of the image.
    jpeg_abort_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::vector<u32> px(64 * 64);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = rgb[3 * i] | (u32)rgb[3 * i + 1] << 8 | (u32)rgb[3 * i + 2] << 16 | 0xFF000000u;
    return px;
}

// JPEG tiles of a tile row that share their tables are decoded together as one frame, their data
// joined by restart markers; each must still give the pixels libjpeg gives for it alone.  Runs
// broken by other tables, by tiles of other kinds and by the image's edge; damaged tiles (data cut
// short, bytes to spare before EOI, a marker inside the data), which the joined decoding must
// notice and leave to the tile-by-tile decoding; subsampled and full chroma; PhotoYCC tiles
// against the same tiles decoded one by one.
TEST_F(fpx_fixture, tiles_decoded_together_give_each_tile_s_own_pixels)
{
    // k shifts the colours, wrapping past 255, so neighbouring tiles differ and a mix-up between
    // them is seen.
    auto picture = [](int k) {
        std::vector<u8> rgb(64 * 64 * 3);
        for (int i = 0; i < 64 * 64; i++) {
            int x = i % 64, y = i / 64;
            rgb[3 * i] = (u8)(x * 4 + 17 * k), rgb[3 * i + 1] = (u8)(y * 4 - 9 * k), rgb[3 * i + 2] = (u8)((x ^ y) * 3 + 50 * k);
        }
        return rgb;
    };
    for (int sampling : {0x22, 0x11}) {
        SCOPED_TRACE(sampling);
        auto code = [&](int k, int quality) {
            std::vector<u8> rgb = picture(k);
            jpeg_compress_struct c;
            jpeg_error_mgr e;
            c.err = jpeg_std_error(&e);
            jpeg_create_compress(&c);
            unsigned char *buf = nullptr;
            unsigned long size = 0;
            jpeg_mem_dest(&c, &buf, &size);
            c.image_width = c.image_height = 64;
            c.input_components = 3;
            c.in_color_space = JCS_RGB;
            jpeg_set_defaults(&c);
            jpeg_set_quality(&c, quality, TRUE);
            // Has to come after jpeg_set_defaults, which gives the luma 2 x 2 of its own, and
            // before the compression starts.
            c.comp_info[0].h_samp_factor = sampling >> 4, c.comp_info[0].v_samp_factor = sampling & 15;
            jpeg_start_compress(&c, TRUE);
            while (c.next_scanline < 64) {
                JSAMPROW row = &rgb[c.next_scanline * 64 * 3];
                jpeg_write_scanlines(&c, &row, 1);
            }
            jpeg_finish_compress(&c);
            jpeg_destroy_compress(&c);
            std::string s((const char *)buf, size);
            free(buf);
            return s;
        };
        // Quality decides the quantisation tables, so a, b and c at 90 share theirs and other at
        // 60 does not.
        std::string a = code(0, 90), b = code(1, 90), c = code(2, 90), other = code(3, 60);
        // cut loses 300 bytes off its end and gets EOI back; spare has three stray bytes in front
        // of EOI. Both still end like a complete tile, so their last two bytes do not give the
        // damage away.
        std::string cut = c.substr(0, c.size() - 300) + "\xFF\xD9";
        std::string spare = b.substr(0, b.size() - 2) + "\x12\x34\x56\xFF\xD9";
        size_t mid = a.size() * 3 / 4;
        // A marker put straight after an 0xFF byte would split a two-byte code such as FF 00, so
        // the place moves on past it.
        while ((u8)a[mid - 1] == 0xFF)
            mid++;
        std::string marker = a.substr(0, mid) + "\xFF\xD3" + a.substr(mid);
        // Two tile rows of six columns, the last cut by the edge (364 pixels).
        std::vector<std::string> coded = {a, b, c, other, a, b, b, cut, marker, spare, a, c};
        std::vector<tile_layout> tiles;
        for (const std::string &t : coded)
            tiles.push_back({2, t, {0, (u8)sampling, 1, 0}});
        // 364 halves to 182, 91 and 46, which makes four levels and the full one number 3. In the
        // first tile row a, b and c can run together, other breaks the run, and the last tile
        // shows 364 - 320 = 44 columns; the second row has the three damaged tiles side by side.
        fixture_layout f{364, 128, 4, 3, {0x30000, 0x30001, 0x30002}, tiles};
        image_source *src = open(make(f), nullptr, CSC_RGB);
        ASSERT_NE(src, nullptr) << err_code();
        std::vector<u8> got = rows(src);
        image_source_release(src);
        ASSERT_EQ(got.size(), 364u * 128 * 4) << err_code();
        for (size_t t = 0; t < coded.size(); t++) {
            std::vector<u32> want = libjpeg_tile(coded[t]);
            // Even a damaged tile has to give a whole picture here; an empty one would mean a hard
            // error in libjpeg and nothing to compare with.
            ASSERT_EQ(want.size(), 64u * 64) << t;
            int differ = 0;
            i32 x0 = (i32)(t % 6) * 64, y0 = (i32)(t / 6) * 64;
            for (i32 y = 0; y < 64; y++)
                for (i32 x = 0; x < 64 && x0 + x < 364; x++)
                    differ += px_at(got, 364, x0 + x, y0 + y) != want[(size_t)y * 64 + x];
            EXPECT_EQ(differ, 0) << "tile " << t;
        }
        // PhotoYCC tiles, not converted by the coder: the same tiles stored far apart (read and
        // decoded one by one) give the same rows.
        for (tile_layout &t : tiles)
            t.sub[2] = 0;
        std::vector<u8> alone;
        // The first turn, without a gap, has nothing to be held to and leaves its rows in alone;
        // the second stores the tiles 40000 bytes apart and must match them exactly.
        for (u32 gap : {0u, 40000u}) {
            fixture_layout y{364, 128, 4, 3, {0x20000, 0x20001, 0x20002}, tiles};
            y.gap = gap;
            src = open(make(y), nullptr, CSC_RGB);
            ASSERT_NE(src, nullptr) << err_code();
            std::vector<u8> ycc = rows(src);
            image_source_release(src);
            ASSERT_EQ(ycc.size(), 364u * 128 * 4) << err_code();
            if (gap)
                EXPECT_TRUE(ycc == alone) << "PhotoYCC";
            alone = ycc;
        }
    }
}

TEST_F(fpx_fixture, uncompressed_and_single_colour_tiles)
{
    // NIF RGB, 70 x 10: an uncompressed tile of known pixels beside a single-colour one.
    std::string raw(64 * 64 * 3, '\0');
    for (int i = 0; i < 64 * 64; i++)
        raw[3 * i] = (char)(i % 64 * 4), raw[3 * i + 1] = (char)(i / 64 * 4), raw[3 * i + 2] = 7;
    // 70 pixels need a second tile, of which 6 columns show, and a second level, so the full one
    // is number 1.
    fixture_layout f{70, 10, 2, 1, {0x30000, 0x30001, 0x30002}, {{0, raw, {}}, {1, "", {10, 20, 30, 0}}}};
    image_source *src = open(make(f), nullptr, CSC_RGB);
    ASSERT_NE(src, nullptr) << err_code();
    std::vector<u8> got = rows(src);
    ASSERT_EQ(got.size(), 70u * 10 * 4);
    // x = 5 and y = 3 give red 20, green 12 and blue 7, which are 0x14, 0x0C and 0x07 with red
    // lowest. Column 69 below lies in the second tile, whose 10, 20, 30 are 0x0A, 0x14 and 0x1E.
    EXPECT_EQ(px_at(got, 70, 5, 3), 0xFF070C14u);
    EXPECT_EQ(px_at(got, 70, 69, 9), 0xFF1E140Au);
    image_source_release(src);

    // Monochrome single colour 80: (80, 156, 137, 255) before conversion.
    fixture_layout m{10, 10, 1, 0, {0x10000}, {{1, "", {80, 0, 0, 0}}}};
    src = open(make(m), nullptr, CSC_RGB);
    ASSERT_NE(src, nullptr) << err_code();
    got = rows(src);
    ASSERT_FALSE(got.empty());
    // 80 is 0x50 in the lowest byte; 156 and 137, the values PhotoYCC has for no chroma, are 0x9C
    // and 0x89.
    EXPECT_EQ(px_at(got, 10, 4, 4), 0xFF899C50u);
    image_source_release(src);

    // NIF RGB with opacity stored premultiplied; the uncompressed tile is not inverted.
    std::string pre(64 * 64 * 4, '\0');
    for (int i = 0; i < 64 * 64; i++)
        pre[4 * i] = 64, pre[4 * i + 1] = 32, pre[4 * i + 2] = 0, pre[4 * i + 3] = (char)128;
    // The three colour words carry the 0x8000 for premultiplied; opacity's word stands last, as
    // the alpha byte does in each pixel.
    fixture_layout a{8, 8, 1, 0, {0x38000, 0x38001, 0x38002, 0x37FFE}, {{0, pre, {}}}};
    src = open(make(a), nullptr, CSC_RGB);
    ASSERT_NE(src, nullptr) << err_code();
    got = rows(src);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(px_at(got, 8, 2, 2), 0x80004080u);   // 64 and 32 over 128: 128 and 64
    image_source_release(src);
}

TEST_F(fpx_fixture, self_contained_jpeg_tiles_coded_by_libjpeg)
{
    std::vector<u8> grey(64 * 64), rgb(64 * 64 * 3);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            // At most 63 x 3 + 63 = 252, so the ramp does not wrap and leave an edge that JPEG
            // would blur.
            grey[y * 64 + x] = (u8)(x * 3 + y);
            u8 *p = &rgb[3 * (y * 64 + x)];
            p[0] = (u8)(x * 4), p[1] = (u8)(y * 4), p[2] = (u8)(128 + x - y);
        }
    struct kind {
        std::vector<u32> words;
        std::string tile;
        u8 converted;
        std::vector<u8> *want;
        int comps;
    } kinds[] = {
        {{0x10000}, libjpeg_encode(grey, 64, 64, 1, JCS_GRAYSCALE, JCS_GRAYSCALE), 0, &grey, 1},
        {{0x30000, 0x30001, 0x30002}, libjpeg_encode(rgb, 64, 64, 3, JCS_RGB, JCS_YCbCr), 1, &rgb, 3},
    };
    for (kind &k : kinds) {
        fixture_layout f{64, 64, 1, 0, k.words, {{2, k.tile, {0, 0x11, k.converted, 0}}}};
        image_source *src = open(make(f), nullptr, CSC_RGB);
        ASSERT_NE(src, nullptr) << err_code();
        std::vector<u8> got = rows(src);
        ASSERT_EQ(got.size(), 64u * 64 * 4) << err_code();
        f64 sum = 0;
        // For the grey tile the same sample is expected in all three channels, not the 156 and 137
        // of the single-colour tile above; the RGB tile is compared channel by channel.
        for (int i = 0; i < 64 * 64; i++)
            for (int c = 0; c < 3; c++)
                sum += std::abs((int)got[4 * i + c] - (int)(*k.want)[k.comps * i + (k.comps == 1 ? 0 : c)]);
        EXPECT_LT(sum / (64 * 64 * 3), 2.0) << k.comps;
        image_source_release(src);
    }
}

TEST_F(fpx_fixture, object_graph_declared_resolutions_and_display_size)
{
    // One resolution declared for a 200-pixel-wide image: the full resolution is "Resolution 0002".
    fixture_layout one{200, 50, 1, 2, {0x10000}, {{1, "", {1, 0, 0, 0}}, {1, "", {2, 0, 0, 0}}, {1, "", {3, 0, 0, 0}}, {1, "", {4, 0, 0, 0}}}};
    // At 50 pixels for 100 mm a pixel is 2 mm, so 200 pixels are 400 mm wide. The width halves to
    // 100 and 50, which is why the full level is number 2 although one is declared.
    one.unit = 3;
    one.display_height = 0.5f;   // below 1.1 mm: ignored, the image is 100 mm high
    image_source *src = open(make(one), nullptr, CSC_RGB);
    ASSERT_NE(src, nullptr) << err_code();
    image_description d;
    src->ops->info(src, &d);
    EXPECT_FLOAT_EQ(d.height_mm, 100.0f);
    EXPECT_FLOAT_EQ(d.width_mm, 400.0f);
    std::vector<u8> got = rows(src);
    ASSERT_EQ(got.size(), 200u * 50 * 4) << err_code();
    // Pixel 199 lies in the fourth tile, which starts at column 192 and holds the grey 4.
    EXPECT_EQ(got[4 * 199], 4);
    image_source_release(src);

    // Behind a transform; display height in centimetres.
    fixture_layout t{10, 10, 1, 0, {0x10000}, {{1, "", {9, 0, 0, 0}}}};
    // 5 cm make the result 50 mm high, and the aspect ratio of 2 makes it 100 mm wide, although
    // the image behind it is 10 x 10 pixels.
    t.transform = true;
    t.aspect = 2;
    t.unit = 2;
    t.display_height = 5;
    src = open(make(t), nullptr, CSC_RGB);
    ASSERT_NE(src, nullptr) << err_code();
    src->ops->info(src, &d);
    EXPECT_FLOAT_EQ(d.height_mm, 50.0f);
    EXPECT_FLOAT_EQ(d.width_mm, 100.0f);
    EXPECT_TRUE(d.flags & IMAGE_PHYSICAL);
    image_source_release(src);

    struct bad {
        const char *what;
        fixture_layout layout;
        int code;
    };
    // These layouts are turned away while the file is opened, before a row is asked for. mixed
    // joins a grey word to an opacity word from the RGB space, and five takes up the five places
    // make has room for.
    fixture_layout zero_aspect = t;
    zero_aspect.aspect = 0;
    fixture_layout no_width{0, 10, 1, 0, {0x10000}, {{1, "", {}}}};
    fixture_layout mixed{10, 10, 1, 0, {0x10000, 0x37FFE}, {{1, "", {}}}};
    fixture_layout five{10, 10, 1, 0, {0x30000, 0x30001, 0x30002, 0x37FFE, 0x37FFE}, {{1, "", {}}}};
    fixture_layout missing_level{10, 10, 2, 0, {0x10000}, {{1, "", {}}}};   // declares 2: the full one is 1
    const bad cases[] = {
        {"aspect ratio zero", zero_aspect, FPX_ERR_ASPECT},
        {"no width", no_width, FPX_ERR_INCOMPLETE},
        {"mixed spaces", mixed, FPX_ERR_COLOUR},
        {"five channels", five, FPX_ERR_CHANNELS},
        {"level colour missing", missing_level, FPX_ERR_LEVEL_COLOUR},
    };
    for (const bad &b : cases) {
        EXPECT_EQ(open(make(b.layout), nullptr, CSC_RGB), nullptr) << b.what;
        EXPECT_EQ(err_code(), b.code) << b.what;
        err_clear();
    }
}


// ---- drawing behind a transform ----
//
// The renderer's maker of image contexts is replaced by a recorder of the leaf's matrix, so the
// tree the reader builds can be read back: where the image lands, the clip rectangles, the colour
// matrix, the contrast converter and the filter kernel, each against the value worked out here
// from the transform's own definition.

struct recorded_leaf {
    // Has to stay the first member: the maker hands out its address, and the copy and free
    // functions cast that back to the whole record.
    gob_image_context head;
    f64 m[6];
};

// Each copy is a record of its own on the heap, so copy and original can be freed in either order.
gob_image_context *copy_recorded(const gob_image_context *c)
{
    return &(new recorded_leaf(*(const recorded_leaf *)c))->head;
}
void free_recorded(gob_image_context *c) { delete (recorded_leaf *)c; }
const gob_image_context_ops recorded_ops = {copy_recorded, free_recorded};

// Keeps the matrix and leaves the other arguments alone: no row is read and no hold is taken on
// the source, so the record stays good after the source is released.
gob_image_context *record_leaf(image_source *, const f64 m[6], const void *, const box *)
{
    auto *r = new recorded_leaf{{&recorded_ops}, {}};
    memcpy(r->m, m, sizeof r->m);
    return &r->head;
}

// Property numbers of the transform's values. The first is the one make writes itself for the
// aspect field, so a test sets that field instead of listing the number among the scalars.
#define T_ASPECT 0x10000000u
#define T_REGION 0x10000001u
#define T_FILTER 0x10000002u
#define T_ORIENT 0x10000003u
#define T_TWIST 0x10000004u
#define T_CONTRAST 0x10000005u

// Draws fixtures through gob_draw_image with record_leaf as the maker of image contexts, and gives
// the tests ways to walk the tree that comes back. It also counts live nodes, so a test that
// forgets to release a root fails at its end.
class fpx_view : public fpx_fixture {
protected:
    i32 live = 0;
    void SetUp() override
    {
        fpx_fixture::SetUp();
        gob_set_image_context_maker(record_leaf);
        // Taken before the test draws, so that nodes already alive are not held against it.
        live = gob_live_nodes();
    }
    void TearDown() override
    {
        // A test has to release its roots before it ends. The maker is then reset, so that later
        // tests do not go on recording.
        EXPECT_EQ(gob_live_nodes(), live);
        gob_set_image_context_maker(nullptr);
        fpx_fixture::TearDown();
    }
    // An image of w x h pixels w mm wide behind a transform, one level, colour words, one tile.
    static fixture_layout layout(u32 w, u32 h, std::vector<u32> words, tile_layout tile)
    {
        fixture_layout f{w, h, 1, 0, std::move(words), {std::move(tile)}};
        f.transform = true;
        f.unit = 3;
        // The height in millimetres equals the height in pixels, so a pixel is 1 mm and device
        // positions can be worked out by hand.
        f.display_height = (f32)h;
        return f;
    }
    static const gob_node *child(const gob_node *n) { return (const gob_node *)n->a; }
    // The first node of the operation below (and including) n, following first children.
    static const gob_node *find(const gob_node *n, i32 operation)
    {
        // The walk has to stop at a leaf, which holds the recorder's record where other nodes hold
        // a child. Clips hang on the other side of a node and are not searched.
        for (; n; n = n->node_class == GOB_LEAF ? nullptr : child(n))
            if (n->node_class != GOB_LEAF && n->operation == operation)
                return n;
        return nullptr;
    }
    static const gob_node *leaf_of(const gob_node *n)
    {
        while (n && n->node_class != GOB_LEAF)
            n = child(n);
        return n;
    }
};

const std::string grey_ramp = [] {
    // Pixel (x, y) holds x + 2y, at most 63 + 126 = 189, so nothing wraps and the border test can
    // work out each sample it expects.
    std::string raw(64 * 64, '\0');
    for (int i = 0; i < 64 * 64; i++)
        raw[i] = (char)(i % 64 + 2 * (i / 64));
    return raw;
}();

TEST_F(fpx_view, orientation_region_and_aspect_place_and_clip_the_image)
{
    // 20 x 10 pixels, 20 x 10 mm; the device takes 2 pixels a millimetre, y down, so a normalised
    // point (u, v) of the result lands on the device at 20 (u, v).
    fixture_layout f = layout(20, 10, {0x30000, 0x30001, 0x30002}, {1, "", {10, 20, 30, 0}});
    // A quarter turn: the result's point r shows the image's point (1 - r_y, r_x).
    f.vectors = {{T_ORIENT, {0, -1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}, {T_REGION, {0.2f, 0.1f, 0.5f, 0.63f}}};
    // The region is left, top, width and height in units of the image's height: over 10 rows its
    // bottom is (0.1 + 0.63) x 10 = 7.3, which goes to 7. The aspect of 1.5 makes the result 1.5 x
    // 1, or 30 x 20 device pixels.
    f.aspect = 1.5f;
    image_source *src = open(make(f), nullptr, CSC_RGB);
    ASSERT_NE(src, nullptr) << err_code();
    const f64 M[6] = {2, 0, 0, -2, 0, 20};
    gob_node *root = gob_draw_image(src, M, nullptr, 0);
    ASSERT_NE(root, nullptr) << err_code();

    // The image's corners (mm, y up): its top left (normalised 0, 0) is the result's (0, 1), its
    // top right (2, 0) the result's (0, -1), its bottom left (0, 1) the result's (1, 1).
    const gob_node *leaf = leaf_of(root);
    ASSERT_EQ(leaf->type, (u32)GOB_LEAF_IMAGE);
    const f64 *m = ((const recorded_leaf *)leaf->a)->m;
    // Each device corner is 20 times the result's point: the image's top right, at (0, -1), goes
    // to (0, -20), above the page. That part of the image is cut away by the clips and not by the
    // matrix.
    struct corner {
        f64 x, y, dx, dy;
    } corners[] = {{0, 10, 0, 20}, {20, 10, 0, -20}, {0, 0, 20, 20}, {20, 0, 20, -20}};
    for (const corner &c : corners) {
        EXPECT_NEAR(c.x * m[0] + c.y * m[2] + m[4], c.dx, 1e-9) << c.x << "," << c.y;
        EXPECT_NEAR(c.x * m[1] + c.y * m[3] + m[5], c.dy, 1e-9) << c.x << "," << c.y;
    }
    // Clipped first by the region: in pixels of the 10-high level (2, 1) to (7, 7), so in the
    // device (4, 2) to (14, 14); then by the result's 1.5 x 1: (0, 0) to (30, 20).
    const gob_node *outer = find(root, GOB_IN);
    ASSERT_NE(outer, nullptr);
    // The search starts again below outer, because find looks at the node it is given first and
    // would return outer itself.
    const gob_node *inner = find(child(outer), GOB_IN);
    ASSERT_NE(inner, nullptr);
    const struct {
        const gob_node *clip;
        box want;
    } clips[] = {{(const gob_node *)inner->b, {4, 2, 14, 14}}, {(const gob_node *)outer->b, {0, 0, 30, 20}}};
    for (const auto &c : clips) {
        ASSERT_EQ(c.clip->type, (u32)GOB_LEAF_RECT);
        EXPECT_NEAR(c.clip->geom.x0, c.want.x0, 1e-4);
        EXPECT_NEAR(c.clip->geom.y0, c.want.y0, 1e-4);
        EXPECT_NEAR(c.clip->geom.x1, c.want.x1, 1e-4);
        EXPECT_NEAR(c.clip->geom.y1, c.want.y1, 1e-4);
    }
    // NIF RGB is the render space's own colour: no conversion on top.
    EXPECT_EQ(root, outer);
    // The image hangs directly under the inner clip, as the outer clip is the root itself; a
    // conversion node in either place would fail these two checks.
    EXPECT_EQ(child(inner), leaf);
    card_buffer *b = src->ops->get_row(src, 0, 0, 1, 1);
    ASSERT_NE(b, nullptr);
    u32 px;
    memcpy(&px, card_buffer_pixels(b), 4);
    card_buffer_unpixels(b);
    card_buffer_drop(b);
    EXPECT_EQ(px, 0xFF1E140Au);
    gob_release(root);

    // A turn of 30 degrees makes the region's clip a path.
    f64 c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    // The list is replaced whole, so the region is gone and the clip found below is the result's
    // own 1.5 x 1 rectangle. On the turned device its sides no longer follow the axes, so it comes
    // as an edge-filled shape and not as a rectangle leaf.
    f.vectors = {{T_ORIENT, {(f32)c, (f32)-s, 0, 0, (f32)s, (f32)c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}};
    image_source_release(src);
    src = open(make(f), nullptr, CSC_RGB);
    ASSERT_NE(src, nullptr) << err_code();
    const f64 turned[6] = {2 * c, -2 * s, 2 * s, 2 * c, 3, 4};   // the device itself turned
    root = gob_draw_image(src, turned, nullptr, 0);
    ASSERT_NE(root, nullptr) << err_code();
    EXPECT_EQ(((const gob_node *)find(root, GOB_IN)->b)->type, (u32)GOB_LEAF_EDGE_FILL);
    gob_release(root);
    image_source_release(src);
}

TEST_F(fpx_view, colour_twist_and_contrast)
{
    // PhotoYCC: the twist acts on normalised luminance and chrominance.  Worked out here per
    // colour: 8-bit YCC -> (0.005498 Y, 0.008977 C1 - 1.4, 0.007373 C2 - 1.01) -> T / T[15] ->
    // (181.9 Y, 111.4 C1 + 156, 135.64 C2 + 137).
    const f32 t[16] = {2.4f, 0, 0, 0.2f, 0, 1, 0.4f, 0, 0, 0, 1, 0, 0, 0, 0, 2};
    fixture_layout f = layout(8, 8, {0x20000, 0x20001, 0x20002}, {1, "", {90, 150, 140, 0}});
    f.vectors = {{T_TWIST, std::vector<f32>(t, t + 16)}};
    image_source *src = open(make(f), nullptr, CSC_RGB);
    ASSERT_NE(src, nullptr) << err_code();
    const f64 M[6] = {1, 0, 0, -1, 0, 8};
    gob_node *root = gob_draw_image(src, M, nullptr, 0);
    ASSERT_NE(root, nullptr) << err_code();
    const gob_node *cm = find(root, GOB_OP_COLOUR_MATRIX);
    ASSERT_NE(cm, nullptr);
    // The matrix is rows of five on channels of 0..1, the fifth being a constant, hence the
    // division by 255 and the scaling back. For 90, 150, 140 the first channel is 0.005498 x 90 =
    // 0.4948, then (2.4 x 0.4948 + 0.2) / 2 = 0.6938, times 181.9 = 126.2.
    const f32 *m = (const f32 *)cm->c.p;
    // The last colour asks for about 324 in the first channel, so the matrix is checked as it
    // stands, with no cut at 255.
    const f64 colours[][3] = {{90, 150, 140}, {0, 156, 137}, {182, 100, 200}, {255, 255, 0}};
    for (const auto &v : colours) {
        f64 n[3] = {0.005498 * v[0], 0.008977 * v[1] - 1.4, 0.007373 * v[2] - 1.01}, o[3];
        for (int i = 0; i < 3; i++)
            o[i] = (t[4 * i] * n[0] + t[4 * i + 1] * n[1] + t[4 * i + 2] * n[2] + t[4 * i + 3]) / t[15];
        const f64 want[3] = {181.9 * o[0], 111.4 * o[1] + 156, 135.64 * o[2] + 137};
        for (int i = 0; i < 3; i++) {
            f64 got = 255 * (m[5 * i] * v[0] / 255 + m[5 * i + 1] * v[1] / 255 + m[5 * i + 2] * v[2] / 255 +
                             m[5 * i + 4]);
            EXPECT_NEAR(got, want[i], 0.01) << v[0] << " " << v[1] << " " << v[2] << " channel " << i;
        }
    }
    // Row 3, column 3: alpha is passed on with a factor of 1.
    EXPECT_EQ(m[18], 1.0f);
    gob_release(root);
    image_source_release(src);

    // NIF RGB with a contrast of 1.5: each channel v (0..1) becomes 0.43 (w / 0.43)^1.5 on
    // w = 255 v / 247.1, scaled back.  A contrast within 0.001 of 1 adds nothing.
    for (f32 contrast : {1.5f, 1.0005f}) {
        fixture_layout g = layout(8, 8, {0x30000, 0x30001, 0x30002}, {1, "", {90, 150, 140, 0}});
        g.scalars = {{T_CONTRAST, contrast}};
        src = open(make(g), nullptr, CSC_RGB);
        ASSERT_NE(src, nullptr) << err_code();
        root = gob_draw_image(src, M, nullptr, 0);
        ASSERT_NE(root, nullptr) << err_code();
        const gob_node *curve = find(root, GOB_OP_CONVERTER);
        if (contrast < 1.001f) {
            EXPECT_EQ(curve, nullptr);
        } else if (curve) {
            csc_converter *cv = (csc_converter *)curve->c.p;
            EXPECT_EQ(csc_input_space(cv), CSC_RGB_NIF);
            // The middle value is the curve's fixed point: w is 0.43 there, so it maps to itself.
            // At 0.95 the curve gives about 1.434, and the converter is expected to return that
            // without a cut at 1.
            for (f32 x : {0.0f, 0.1f, 0.43f * 247.1f / 255, 0.7f, 0.95f}) {
                f32 in[4] = {x, x, x, 0}, out[4] = {};
                ASSERT_EQ(csc_convert_colour(cv, in, out), 1);
                f64 w = x * 255.0 / 247.1, want = 0.43 * std::pow(w / 0.43, 1.5) * 247.1 / 255;
                EXPECT_NEAR(out[0], want, 2e-3) << x;
            }
        } else {
            ADD_FAILURE() << "no contrast curve";
        }
        gob_release(root);
        image_source_release(src);
    }
}

// The integral of the kernel k (2n + 1 taps, linear between them, 0 beyond) over [a, b], by
// fine midpoint sums.
f64 kernel_area(const std::vector<f64> &k, f64 a, f64 b)
{
    i32 n = (i32)(k.size() - 1) / 2;
    const int steps = 20000;
    f64 sum = 0, h = (b - a) / steps;
    for (int i = 0; i < steps; i++) {
        // x is the place in the table, with the centre tap at n; outside 0..2n the kernel is 0 and
        // adds nothing. With five taps a pixel from 1.5 to 2.5 collects only from 1.5 to 2.
        f64 x = a + (i + 0.5) * h + n;
        if (x < 0 || x > 2 * n)
            continue;
        // Held at 2n - 1 so that j + 1 is still a tap when x reaches the last one.
        i32 j = std::min((i32)x, 2 * n - 1);
        sum += ((j + 1 - x) * k[j] + (x - j) * k[j + 1]) * h;
    }
    return sum;
}

TEST_F(fpx_view, sharpening_and_blurring_kernels_and_the_border)
{
    // 64 x 64 grey pixels, 64 mm, drawn one device pixel a millimetre: the filter works on the
    // full resolution at the device's own scale.  The noise figure is 7 + 64² · 5.1e-6 + 6.
    fixture_layout f = layout(64, 64, {0x10000}, {0, grey_ramp, {}});
    // x comes to 7 + 0.0209 + 6 = 13.0209 and enters both the sharpening gain and the blurring mix
    // below.
    const f64 x = 7 + 64.0 * 64 * 5.1e-6 + 6, M[6] = {1, 0, 0, -1, 0, 64};
    f.scalars = {{T_FILTER, 10}};
    image_source *src = open(make(f), nullptr, CSC_RGB);
    ASSERT_NE(src, nullptr) << err_code();
    gob_node *root = gob_draw_image(src, M, nullptr, 0);
    ASSERT_NE(root, nullptr) << err_code();
    const gob_node *conv = find(root, GOB_OP_CONVOLUTION);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->c.bytes[0], 8);   // the grey channel only
    // Gain 10^(10/40) - 1 over 1 - sqrt(x / (x + p)) is above 5 for p = 1, 2 and 5; p = 10 is the
    // first kernel within 0..5.
    const std::vector<f64> k = {0.003841, 0.221605, 0.549109, 0.221605, 0.003841};
    // With 10^0.25 - 1 = 0.7783, p = 5 gives 0.7783 / 0.1500 = 5.19, just over the limit, and p =
    // 10 gives 0.7783 / 0.2479 = 3.14.
    f64 g = (std::pow(10.0, 0.25) - 1) / (1 - std::sqrt(x / (x + 10)));
    ASSERT_LT(g, 5);
    i32 w = conv->e.conv.w, h = conv->e.conv.h;
    const f64 *weights = (const f64 *)conv->d.p;
    auto area = [&](i32 i) { return kernel_area(k, i - 0.5, i + 0.5); };
    // The centre is (1 + g) less g times the kernel over the centre pixel; every other weight is
    // -g I(i) I(j) up to one common factor.
    EXPECT_NEAR(weights[h / 2 * w + w / 2], 1 + g - g * area(0) * area(0), 1e-4);
    // The right-hand neighbour gives the common factor for the others, and the sum of 1 ties it
    // down, since a flat area must keep its grey. area(0) is about 0.467, so the centre is near
    // 4.139 - 3.139 x 0.2183 = 3.454.
    f64 sum = 0, unit = weights[h / 2 * w + w / 2 + 1] / (area(1) * area(0));
    for (i32 j = 0; j < h; j++)
        for (i32 i = 0; i < w; i++) {
            sum += weights[j * w + i];
            i32 di = i - w / 2, dj = j - h / 2;
            if (di || dj) {
                EXPECT_NEAR(weights[j * w + i], unit * area(di) * area(dj), 1e-6) << di << "," << dj;
            }
        }
    EXPECT_NEAR(sum, 1, 1e-9);
    // Negative weights around the centre are what sharpens; a positive factor would blur.
    EXPECT_LT(unit, 0);

    // The border: three taps at one pixel a millimetre; rows and columns beyond the image repeat
    // its edge, and the leaf is moved back by 3 mm.
    image_description d{};
    // Drawing with a filter has changed the source: 64 pixels and 3 on either side give 70, while
    // the resolution stays at 1 pixel a millimetre. The leaf's matrix makes up for it, with x
    // starting at -3 and y at 64 + 3 = 67.
    src->ops->info(src, &d);
    EXPECT_EQ(d.width, 70);
    EXPECT_EQ(d.height, 70);
    EXPECT_DOUBLE_EQ(d.pixels_per_mm_x, 1.0);
    const f64 *lm = ((const recorded_leaf *)leaf_of(root)->a)->m;
    EXPECT_DOUBLE_EQ(lm[4], -3);
    EXPECT_DOUBLE_EQ(lm[5], 67);
    image_description request = d, got{};
    ASSERT_EQ(src->ops->use_begin(src, &request), 1);
    ASSERT_EQ(src->ops->prepare(src, &got), 1);
    EXPECT_EQ(got.width, 70);
    // An image coordinate is the cell's less 3, held to 0..63: row 40, column 10 is pixel (7, 37),
    // worth 7 + 74 = 81, and column 69 is held at 63.
    const struct {
        i32 row, column, image_x, image_y;
    } cells[] = {{0, 0, 0, 0}, {2, 5, 2, 0}, {3, 3, 0, 0}, {3, 69, 63, 0}, {40, 10, 7, 37}, {69, 68, 63, 63}};
    for (const auto &c : cells) {
        card_buffer *b = src->ops->get_row(src, c.row, 0, 70, 1);
        ASSERT_NE(b, nullptr) << err_code();
        const u8 *p = (const u8 *)card_buffer_pixels(b);
        EXPECT_EQ(p[4 * c.column], (u8)(c.image_x + 2 * c.image_y)) << c.row << "," << c.column;
        card_buffer_unpixels(b);
        card_buffer_drop(b);
    }
    // Row 70 is one past the last bordered row and gives no buffer; any error it leaves is cleared
    // before the blurring part.
    EXPECT_EQ(src->ops->get_row(src, 70, 0, 1, 1), nullptr);
    err_clear();
    gob_release(root);
    image_source_release(src);

    // Blurring by 10: the pair p1 < p2 < 10 p1 with weight o in 0..1 and the smallest p1 + p2
    // mixes o K(p2) + (1 - o) K(p1); the table is the product of that kernel with itself.
    struct lowpass {
        f64 p;
        // The centre tap, then the next two; the other side mirrors them, so std::abs(i) picks the
        // tap for i from -2 to 2.
        std::vector<f64> half;
    };
    const lowpass kernels[] = {{1, {0.927947, 0.046292, -0.010266}}, {2, {0.86351, 0.084621, -0.016376}},
                               {5, {0.709951, 0.163083, -0.018058}}, {10, {0.549109, 0.221605, 0.003841}},
                               {15, {0.456657, 0.240525, 0.031146}}, {20, {0.399725, 0.245012, 0.055126}},
                               {25, {0.362202, 0.244322, 0.074576}}, {30, {0.336, 0.241897, 0.090102}}};
    // o stays within 1 only if sqrt(p2 + x) is at least sqrt(x) / gain = 3.608 / 0.5623 = 6.417,
    // so p2 must be 28.2 or more, which leaves 30. Then p1 must be above 3, and 5 gives the
    // smallest sum, with o about 0.96.
    f64 gain = std::pow(10.0, -10.0 / 40), best = 1e9;
    std::vector<f64> mixed;
    for (const lowpass &a : kernels)
        for (const lowpass &b : kernels) {
            if (!(a.p < b.p && b.p < 10 * a.p) || a.p + b.p >= best)
                continue;
            f64 o = (gain * std::sqrt(b.p + x) * std::sqrt(a.p + x) / std::sqrt(x) - std::sqrt(b.p + x)) /
                    (std::sqrt(a.p + x) - std::sqrt(b.p + x));
            if (o < 0 || o > 1)
                continue;
            best = a.p + b.p;
            mixed.clear();
            for (int i = -2; i <= 2; i++)
                mixed.push_back(o * b.half[std::abs(i)] + (1 - o) * a.half[std::abs(i)]);
        }
    ASSERT_FALSE(mixed.empty());
    f.scalars = {{T_FILTER, -10}};
    src = open(make(f), nullptr, CSC_RGB);
    ASSERT_NE(src, nullptr) << err_code();
    root = gob_draw_image(src, M, nullptr, 0);
    ASSERT_NE(root, nullptr) << err_code();
    conv = find(root, GOB_OP_CONVOLUTION);
    ASSERT_NE(conv, nullptr);
    w = conv->e.conv.w, h = conv->e.conv.h;
    weights = (const f64 *)conv->d.p;
    ASSERT_EQ(w, 5);
    ASSERT_EQ(h, 5);
    // Index 12 is the centre of the 5 x 5 table. The scale is taken from the weights themselves,
    // so this checks the kernel's shape and not its sum.
    f64 scale = weights[12] / (mixed[2] * mixed[2]);
    for (i32 j = 0; j < 5; j++)
        for (i32 i = 0; i < 5; i++)
            EXPECT_NEAR(weights[j * 5 + i], scale * mixed[i] * mixed[j], 1e-9) << i << "," << j;
    gob_release(root);
    image_source_release(src);
}

TEST_F(fpx_view, bad_transform_values_fail_the_drawing_with_their_reason)
{
    const f32 nan = std::nanf("");
    // The image is 2 x 1 in units of its height, so a region 2.1 wide runs a pixel past it. A
    // filter of 200 asks for a gain near 10^5, far over the limit of 5, and -200 for a factor of
    // 10^-5, which no pair of kernels reaches.
    struct bad {
        const char *what;
        std::vector<std::pair<u32, f32>> scalars;
        std::vector<std::pair<u32, std::vector<f32>>> vectors;
        int code;
    } cases[] = {
        {"region a pixel beyond the image", {}, {{T_REGION, {0, 0, 2.1f, 1}}}, FPX_ERR_REGION},
        {"region above the image", {}, {{T_REGION, {0, -0.1f, 1, 1}}}, FPX_ERR_REGION},
        {"region of three values", {}, {{T_REGION, {0, 0, 1}}}, FPX_ERR_REGION_COUNT},
        {"region as one value", {{T_REGION, 1}}, {}, FPX_ERR_REGION_VALUE},
        {"orientation out of the plane", {}, {{T_ORIENT, {1, 0, 0.5f, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}, FPX_ERR_ORIENTATION},
        {"orientation scaled", {}, {{T_ORIENT, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1.01f}}}, FPX_ERR_ORIENTATION},
        {"orientation singular", {}, {{T_ORIENT, {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}, FPX_ERR_ORIENTATION},
        {"orientation of nine values", {}, {{T_ORIENT, std::vector<f32>(9, 0)}}, FPX_ERR_ORIENT_COUNT},
        {"orientation not a number", {}, {{T_ORIENT, {nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}, FPX_ERR_ORIENT_VALUE},
        {"twist with a projective row", {}, {{T_TWIST, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.01f, 0, 0, 1}}}, FPX_ERR_TWIST},
        {"twist of four values", {}, {{T_TWIST, {1, 0, 0, 0}}}, FPX_ERR_TWIST_COUNT},
        {"twist not a number", {}, {{T_TWIST, {1, 0, 0, 0, 0, nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}, FPX_ERR_TWIST_VALUE},
        {"contrast as a vector", {}, {{T_CONTRAST, {1}}}, FPX_ERR_CONTRAST},
        {"filtering not a number", {{T_FILTER, nan}}, {}, FPX_ERR_FILTER},
        {"sharpening beyond every kernel", {{T_FILTER, 200}}, {}, FPX_ERR_NO_SHARPEN},
        {"blurring beyond every pair", {{T_FILTER, -200}}, {}, FPX_ERR_NO_BLUR},
    };
    const f64 M[6] = {1, 0, 0, -1, 0, 10};
    for (const bad &b : cases) {
        fixture_layout f = layout(20, 10, {0x30000, 0x30001, 0x30002}, {1, "", {10, 20, 30, 0}});
        f.scalars = b.scalars;
        f.vectors = b.vectors;
        image_source *src = open(make(f), nullptr, CSC_RGB);
        // Opening succeeds in each case, because these values are checked when the image is drawn.
        ASSERT_NE(src, nullptr) << b.what << ": " << err_code();
        EXPECT_EQ(gob_draw_image(src, M, nullptr, 0), nullptr) << b.what;
        EXPECT_EQ(err_code(), b.code) << b.what;
        err_clear();
        // The source is still read as it stands.
        EXPECT_EQ(rows(src).size(), 20u * 10 * 4) << b.what;
        image_source_release(src);
    }
}

// Every transform value at once, on a PhotoYCC image.
fixture_layout every_value(void)
{
    // Each value has to be acceptable, or drawing would stop before the later steps. 0.8 and 0.6
    // make a true rotation, since 0.64 + 0.36 = 1, and the region ends at 0.1 + 0.8 = 0.9, inside
    // the image.
    fixture_layout f{64, 64, 1, 0, {0x20000, 0x20001, 0x20002}, {{1, "", {90, 150, 140, 0}}}};
    f.transform = true;
    f.aspect = 0.9f;
    f.scalars = {{T_FILTER, 10}, {T_CONTRAST, 1.2f}};
    f.vectors = {{T_ORIENT, {0.8f, -0.6f, 0, 0, 0.6f, 0.8f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
                 {T_TWIST, {1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1}},
                 {T_REGION, {0.1f, 0.1f, 0.8f, 0.8f}}};
    return f;
}

// With PF_WRITE_CORPUS set: the fuzz target's seed with a transform (fuzz/make_fpx_corpus.sh).
TEST_F(fpx_view, transform_seed_file)
{
    const char *dir = getenv("PF_WRITE_CORPUS");
    if (!dir)
        GTEST_SKIP() << "PF_WRITE_CORPUS not set";
    std::string file = make(every_value());
    std::ofstream(std::string(dir) + "/fpx_read/transform.fpx", std::ios::binary)
        .write(file.data(), (std::streamsize)file.size());
}

TEST_F(fpx_view, each_allocation_failing_in_turn)
{
    // The file is made before failures start, so the allocations that fail are those of opening
    // and drawing.
    std::string name = file_of(make(every_value()));
    const f64 M[6] = {1, 0, 0, -1, 0, 64};
    EXPECT_EQ(each_allocation_failing(4000, [&] {
                  image_source *src = image_handler_open(IMAGE_KIND_FILE, name.c_str(), nullptr, nullptr, CSC_RGB);
                  if (!src)
                      return 0;
                  gob_node *root = gob_draw_image(src, M, nullptr, 0);
                  // Released before the tree is looked at, so the source is given back whether or
                  // not the drawing worked.
                  image_source_release(src);
                  if (!root)
                      return 0;
                  // A tree without the filter or the colour matrix is no success even though
                  // drawing returned one: a failed allocation must not quietly drop a step.
                  int ok = find(root, GOB_OP_CONVOLUTION) && find(root, GOB_OP_COLOUR_MATRIX);
                  gob_release(root);
                  return ok;
              }),
              1);
}

}   // namespace
