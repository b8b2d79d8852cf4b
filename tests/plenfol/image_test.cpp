// Bitmaps, masks and brushes as embedded images: whole spool files for each kind of call, the row
// coder against libtiff's decoder, the checksum against zlib, reuse and band joining, densities of
// handed-through JPEG and PNG data, refused arguments and each allocation failing in turn.
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <regex>

#include "tests/plenfol/drv_fixture.h"

namespace {

const char *const start = "devmode color_space_name=RGB\nenable\nstartdoc\nstartpage\n";
const char *const finish = "sendpage\nenddoc\nexpect 1\n";
// 4 by 2 pixels, 24 bits a pixel, rows padded to 32 bits.
const char *const bitmap24 = "bitmap b 5 4 2 0000FF00FF00FF0000000000FFFFFF00000000FFFFFF7F7F\n";

class Images : public drv_test {
protected:
    std::string run(const std::string &calls)
    {
        spl_sink_clear("Copier");
        return played(start + calls + finish);
    }
};

TEST_F(Images, WholeSpoolFilesOfEachKind)
{
    expect_golden("bitmap_blit.pf", run(std::string(bitmap24) +
                                        "copybits 100 100 104 102 b 0 0\nexpect 1\n"
                                        "blit 200 100 204 102 0xCCCC b 0 0\nexpect 1\n"));
    expect_golden("stretched_bitmap.pf", run(std::string(bitmap24) + "stretch 300 300 308 304 b 0 0 4 2\nexpect 1\n"
                                                                     "stretch 400 300 392 296 b 0 0 4 2\nexpect 1\n"));
    expect_golden("pattern_brush.pf", run("xlate FFFFFF FF0000\nbrush hatch 4\nblit 10 10 50 50 0xF0F0\nexpect 1\n"
                                          "xlate 000000 FFFFFF 00FF00\nbitmap p 3 8 8 0001020001020001\n"
                                          "brush bitmap p\nrect 60 60 90 90 0x0D0D\nexpect 1\n"));
    expect_golden("masked_blit.pf", run(std::string(bitmap24) + "bitmap m 1 4 2 A0000000F0000000\n"
                                                               "blit 200 200 204 202 0xAACC b 0 0 m 0 0\nexpect 1\n"));
}

TEST_F(Images, MaskedBlitsSplitTheSourceByTheMask)
{
    std::string s = run(std::string(bitmap24) + "bitmap m 1 4 2 A0000000F0000000\n"
                                                "blit 200 200 204 202 0xAACC b 0 0 m 0 0\nexpect 1\n"
                                                "brush 0000FF\nblit 300 200 304 202 0x00F0 b 0 0 m 0 0\nexpect 1\n");
    // Foreground copies the source inside the mask, background keeps the page.
    EXPECT_NE(s.find("mask=d(img[1]);\nrx();\nsrc=src in mask;\npage:=src;\n"), std::string::npos) << s;
    // Brush inside, black outside.
    EXPECT_NE(s.find("bsh=bsh in mask;\ngc(0,0,0);\nbg=d(pth);\npage:=bg out mask;\npage:=bsh;\n"), std::string::npos)
        << s;
}

TEST_F(Images, RowCoderDecodesWithLibtiff)
{
    // Rows: the documented example, runs around the two-byte rule, random bytes of few values.
    std::vector<std::vector<uint8_t>> rows = {std::vector<uint8_t>(200, 7), {1, 2, 3, 3, 4, 5, 5, 5}, {9, 9, 1, 9, 9},
                                              {1, 2, 2, 3}, {1}};
    std::mt19937 rng(11);
    for (int k = 0; k < 40; k++) {
        std::vector<uint8_t> r(1 + rng() % 600);
        for (auto &b : r)
            b = (uint8_t)(rng() % (k % 4 + 1));
        rows.push_back(r);
    }
    {
        uint8_t coded[512];
        uint32_t runs = 0;
        long n = pdrv_packbits(rows[0].data(), 200, coded, sizeof coded, &runs);
        ASSERT_EQ(n, 4);
        EXPECT_EQ(coded[0], 0x81);
        EXPECT_EQ(coded[2], 0xB9);
        EXPECT_EQ(runs, 2u);
    }
    char path[] = "/tmp/pfpackbitsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (const auto &row : rows) {
        uint32_t n = (uint32_t)row.size(), room = n + 8 * (n / 126 + 1) + 64;
        std::vector<uint8_t> coded(room);
        long m = pdrv_packbits(row.data(), n, coded.data(), room, nullptr);
        ASSERT_GT(m, 0);
        TIFF *t = TIFFOpen(path, "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, n);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFWriteRawStrip(t, 0, coded.data(), m);
        TIFFClose(t);
        t = TIFFOpen(path, "r");
        ASSERT_TRUE(t);
        std::vector<uint8_t> back(n);
        EXPECT_EQ(TIFFReadEncodedStrip(t, 0, back.data(), n), (tmsize_t)n);
        TIFFClose(t);
        EXPECT_EQ(back, row);
    }
    unlink(path);
    // Too little room is refused, not overrun.
    uint8_t small[3];
    EXPECT_EQ(pdrv_packbits(rows[1].data(), 8, small, sizeof small, nullptr), -1);
}

TEST_F(Images, ChecksumIsTheStandardCrcWithoutItsLastInversion)
{
    uint8_t rows[3][8];
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 8; x++)
            rows[y][x] = (uint8_t)(y * 31 + x * 7);
    // Pixels 1 to 5 of a 4-bit image on rows 0 and 1: bytes 0 to 2 of each row (an odd start
    // takes one more byte).
    uint32_t ours = pdrv_image_checksum(1, 0, 5, 2, &rows[0][0], 4, 8, 0xFFFFFFFFu);
    uLong z = crc32(0, Z_NULL, 0);
    z = crc32(z, rows[0], 3);
    z = crc32(z, rows[1], 3);
    EXPECT_EQ(ours, (uint32_t)~z);
}

TEST_F(Images, ColourRowsAreWrittenAsDifferences)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    // Pixels 10 20 30 and 11 22 33 (stored blue first).
    const uint8_t bits[8] = {30, 20, 10, 33, 22, 11, 0, 0};
    pdrv_image_req r = {};
    r.src_w = 2, r.src_h = 1, r.w = 2, r.h = 1, r.step_x = 1, r.step_y = 1, r.bits = bits, r.bpp = 24, r.stride = 8;
    r.type = 1, r.largest_scale = 1, r.flags = PDRV_IMG_PACKED, r.format = BMF_24BPP;
    uint32_t at = job->dopi_len;
    ASSERT_EQ(pdrv_write_image_data(job, &r), 0);
    uint8_t coded[16];
    ASSERT_EQ(job->dopi_len - at, 7u);
    pdrv_stream_read(job->dopi, at, coded, 7);
    const uint8_t want[7] = {5, 10, 20, 30, 1, 2, 3};  // one literal run of six bytes
    EXPECT_EQ(memcmp(coded, want, 7), 0);
    ASSERT_TRUE(end_doc(1));
}

TEST_F(Images, SameBitmapTwiceIsSentOnceAndBandsJoin)
{
    std::string s = run(std::string(bitmap24) + "copybits 100 100 104 102 b 0 0\ncopybits 100 300 104 302 b 0 0\n");
    EXPECT_EQ(count(s, "load_image("), 1u);
    EXPECT_EQ(count(s, "=d(img[0])"), 2u);
    EXPECT_EQ(count(s, "sx();\ntranslate("), 2u);   // the second use brings its own placement

    // Ten bands of ten rows of one 100-row bitmap, each under a clip of its band's rows (a clip
    // that holds the whole band would not be written at all).
    std::string calls = "bitmap tall 5 4 100\n";
    for (int k = 0; k < 10; k++)
        calls += "clip rect 100 " + std::to_string(500 + 10 * k) + " 103 " + std::to_string(510 + 10 * k) +
                 "\ncopybits 100 " + std::to_string(500 + 10 * k) + " 104 " + std::to_string(510 + 10 * k) +
                 " tall 0 " + std::to_string(10 * k) + "\nexpect 1\n";
    s = run(calls);
    EXPECT_EQ(count(s, "load_image("), 1u) << s;
    EXPECT_NE(s.find("load_image(4,100,"), std::string::npos);
    EXPECT_EQ(count(s, "=d(img[0])"), 1u);
    EXPECT_NE(s.find("clpx=d(p());\nsx();\ntranslate(100,"), std::string::npos);  // the whole clip again
}

TEST_F(Images, SameIdentityWithOtherPixelsIsNotReused)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    const uint8_t a[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, b[12] = {9, 9, 9, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    HSURF s1 = ddi_bitmap_new(BMF_24BPP, 4, 1, a, 12), s2 = ddi_bitmap_new(BMF_24BPP, 4, 1, b, 12);
    SURFOBJ *o1 = ddi_bitmap(s1), *o2 = ddi_bitmap(s2);
    o2->iUniq = o1->iUniq;
    RECTL r1 = {100, 100, 104, 101}, r2 = {100, 200, 104, 201};
    POINTL at = {0, 0};
    EXPECT_TRUE(DrvCopyBits(so, o1, nullptr, nullptr, &r1, &at));
    EXPECT_TRUE(DrvCopyBits(so, o2, nullptr, nullptr, &r2, &at));
    EXPECT_EQ(pdrv_current_page(job)->last_image->index, 1);
    EngDeleteSurface(s1);
    EngDeleteSurface(s2);
    ASSERT_TRUE(end_doc(1));
}

TEST_F(Images, DensityOfHandedThroughData)
{
    auto jfif = [](int units, int x, int y) {
        std::vector<uint8_t> d = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, (uint8_t)units,
                                  (uint8_t)(x >> 8), (uint8_t)x, (uint8_t)(y >> 8), (uint8_t)y, 0, 0};
        return d;
    };
    auto png = [](int unit, uint32_t x, uint32_t y) {
        std::vector<uint8_t> d = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 0, 'I', 'H', 'D', 'R', 0, 0, 0, 0,
                                  0, 0, 0, 9, 'p', 'H', 'Y', 's'};
        for (uint32_t v : {x, y})
            for (int s = 24; s >= 0; s -= 8)
                d.push_back((uint8_t)(v >> s));
        d.push_back((uint8_t)unit);
        d.insert(d.end(), 4, 0);
        return d;
    };
    struct {
        std::vector<uint8_t> data;
        int png;
        float x, y;
    } table[] = {
        {jfif(1, 300, 300), 0, 11.811024f, 11.811024f},
        {jfif(2, 100, 50), 0, 10, 5},
        {jfif(0, 1, 2), 0, 2.8346457f, 5.6692914f},
        {jfif(0, 1, 20), 0, 2.8346457f, 2.8346457f},   // ratio out of range
        {png(1, 11811, 5906), 1, 11.811f, 5.906f},
        {png(0, 2, 1), 1, 2.8346457f, 1.4173228f},
        {{0xFF, 0xD8, 0xFF}, 0, 2.8346457f, 2.8346457f},  // no segment: 72 dpi
    };
    for (auto &c : table) {
        float x, y;
        pdrv_image_density(c.data.data(), (uint32_t)c.data.size(), c.png, &x, &y);
        EXPECT_NEAR(x, c.x, 1e-4) << c.data.size();
        EXPECT_NEAR(y, c.y, 1e-4) << c.data.size();
    }
    // A chunk length running past the data stops the search.
    std::vector<uint8_t> bad = png(1, 1000, 1000);
    bad[8] = 0x7F;
    float x, y;
    pdrv_image_density(bad.data(), (uint32_t)bad.size(), 1, &x, &y);
    EXPECT_NEAR(x, 2.8346457f, 1e-6);
}

TEST_F(Images, RunLengthBitmapsExpandWithinTheirRows)
{
    ASSERT_TRUE(open());
    // RLE8: 3 x 5, a literal of 3 values (padded to even), end of row, delta (1, 1), 2 x 9, a run
    // past the row's end (cut there), a delta past the last row (what follows is dropped).
    const uint8_t rle8[] = {3, 5, 0, 3, 7, 8, 6, 0, 0, 0, 0, 2, 1, 1, 2, 9, 200, 4, 0, 2, 0, 50, 3, 3, 0, 1};
    LONG stride = 0;
    uint8_t *out = pdrv_expand_rle(job, rle8, sizeof rle8, BMF_8RLE, 6, 3, &stride);
    ASSERT_TRUE(out);
    ASSERT_EQ(stride, 6);
    const uint8_t want8[18] = {5, 5, 5, 7, 8, 6, 0, 0, 0, 0, 0, 0, 0, 9, 9, 4, 4, 4};
    EXPECT_EQ(memcmp(out, want8, 18), 0);
    pdrv_heap_free(job->heap, out);
    // A literal longer than the data is refused without reading past it.
    const uint8_t cut[] = {0, 40, 1, 2};
    out = pdrv_expand_rle(job, cut, sizeof cut, BMF_8RLE, 6, 1, &stride);
    ASSERT_TRUE(out);
    EXPECT_EQ(out[0], 0);
    pdrv_heap_free(job->heap, out);
    // RLE4: 5 pixels alternating 1 and 2, then a literal of 3 nibbles 3 4 5 (two bytes, even).
    const uint8_t rle4[] = {5, 0x12, 0, 3, 0x34, 0x50, 0, 1};
    out = pdrv_expand_rle(job, rle4, sizeof rle4, BMF_4RLE, 8, 1, &stride);
    ASSERT_TRUE(out);
    const uint8_t want4[4] = {0x12, 0x12, 0x13, 0x45};
    EXPECT_EQ(memcmp(out, want4, 4), 0);
    pdrv_heap_free(job->heap, out);
}

TEST_F(Images, BrushesRealisedByTheEngine)
{
    // A 16 by 16 one-bit pattern makes an 18 by 18 tile; a pattern of one value is a solid brush.
    std::string s = run("brush hatch 2\nrect 10 10 50 50\nexpect 1\n"
                        "xlate 00FF00\nbitmap one 3 4 4\nbrush bitmap one\nrect 60 60 90 90\nexpect 1\n");
    EXPECT_NE(s.find("load_image(18,18,1,1,\"nonpremultiplied\",0,1,"), std::string::npos) << s;
    EXPECT_NE(s.find("gc(0,1,0);\nbsh=d(p());\npage:=bsh;\n"), std::string::npos) << s;
    EXPECT_EQ(count(s, "new_tile("), 1u);
    // Refused: a hatch style that does not exist.
    std::string why;
    EXPECT_TRUE(play(std::string(start) + "brush hatch 9\nrect 10 10 50 50\nexpect 0\n" + finish, &why)) << why;
}

TEST_F(Images, BadArgumentsAreRefused)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    const uint8_t px[24] = {};
    HSURF b = ddi_bitmap_new(BMF_24BPP, 4, 2, px, sizeof px);
    SURFOBJ *src = ddi_bitmap(b);
    RECTL r = {10, 10, 14, 12}, outside = {2, 0, 6, 2};
    POINTL at = {0, 0}, far = {3, 0};
    BRUSHOBJ brush = {0, nullptr, 0, nullptr};
    SURFOBJ bad = *src;
    bad.iBitmapFormat = 12;
    SURFOBJ short_rows = *src;
    short_rows.lDelta = 4;
    struct {
        const char *what;
        BOOL got;
    } table[] = {
        {"copy without source", DrvCopyBits(so, nullptr, nullptr, nullptr, &r, &at)},
        {"copy past the source", DrvCopyBits(so, src, nullptr, nullptr, &r, &far)},
        {"stretch without source rectangle", DrvStretchBlt(so, src, nullptr, nullptr, nullptr, nullptr, nullptr, &r,
                                                           nullptr, nullptr, 0)},
        {"stretch from outside", DrvStretchBlt(so, src, nullptr, nullptr, nullptr, nullptr, nullptr, &r, &outside,
                                               nullptr, 0)},
        {"unknown format", DrvCopyBits(so, &bad, nullptr, nullptr, &r, &at)},
        {"rows shorter than the width", DrvCopyBits(so, &short_rows, nullptr, nullptr, &r, &at)},
        {"source operation without source", DrvBitBlt(so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr,
                                                      &brush, nullptr, 0xCCCC)},
        {"mask that is not one bit", DrvBitBlt(so, src, src, nullptr, nullptr, &r, &at, &at, &brush, nullptr, 0xAACC)},
        {"brush of another engine", DrvBitBlt(so, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr,
                                              &(brush = {0xFFFFFFFFu, nullptr, 0, nullptr}), nullptr, 0xF0F0)},
        {"realising a solid brush", DrvRealizeBrush(&(brush = {5, nullptr, 0, nullptr}), so, src, nullptr, nullptr, 0)},
    };
    for (auto &c : table) {
        EXPECT_FALSE(c.got) << c.what;
    }
    EngDeleteSurface(b);
    ASSERT_TRUE(end_doc(1));
}

TEST_F(Images, EachAllocationFailingInTurn)
{
    std::string script = std::string(start) + bitmap24 +
                         "bitmap m 1 4 2 A0000000F0000000\ncopybits 100 100 104 102 b 0 0\n"
                         "blit 200 200 204 202 0xAACC b 0 0 m 0 0\nstretch 300 300 308 304 b 0 0 4 2\n"
                         "brush hatch 4\nblit 10 10 50 50 0xF0F0\n"
                         "font Serif.TMP 30\nfontfile 00010000\ntext 100 600 20 \"Ab\"\n"
                         "font Glyphs 30 outline\ntext 100 700 20 \"AB\"\n"
                         "sendpage\nenddoc\n";
    std::string full = played(script);
    int failures = 0;
    for (int n = 1; n < 2000; n++) {
        spl_sink_clear("Copier");
        long before = pdrv_alloc_count();
        pdrv_fail_at(n);
        std::string why;
        play(script, &why);  // a PDEV that could not be made leaves the job without a surface
        long made = pdrv_alloc_count() - before;
        pdrv_fail_at(0);
        EXPECT_EQ(ddi_live_objects(), 0) << n;
        if (made < n) {
            EXPECT_EQ(spool(), full);
            break;
        }
        failures++;
    }
    EXPECT_GT(failures, 20);
}

} // namespace

namespace {

class ImageCalls : public drv_test {
protected:
    void SetUp() override
    {
        drv_test::SetUp();
        ASSERT_TRUE(open());
        strcpy(job->dm.priv.color_space_name, "RGB");
        ASSERT_TRUE(start_doc());
        ASSERT_TRUE(DrvStartPage(so));
    }
};

// Colour keys: the definitions go out once per document, ahead of its first page.
TEST_F(ImageCalls, TransparentAlphaAndParallelogramBlits)
{
    const uint8_t px[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    HSURF b = ddi_bitmap_new(BMF_24BPP, 4, 2, px, sizeof px);
    SURFOBJ *src = ddi_bitmap(b);
    RECTL d = {10, 10, 18, 14}, s = {0, 0, 4, 2};
    EXPECT_TRUE(DrvTransparentBlt(so, src, nullptr, nullptr, &d, &s, 0x0000FF, 0));
    EXPECT_TRUE(DrvTransparentBlt(so, src, nullptr, nullptr, &d, &s, 0x00FF00, 0));
    BLENDOBJ half = {{AC_SRC_OVER, 0, 128, 0}};
    EXPECT_TRUE(DrvAlphaBlend(so, src, nullptr, nullptr, &d, &s, &half));
    POINTFIX pts[3] = {{100 * 16, 100 * 16}, {140 * 16, 100 * 16}, {100 * 16, 120 * 16}};
    EXPECT_TRUE(DrvPlgBlt(so, src, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, pts, &s, nullptr, 0));
    ASSERT_TRUE(DrvSendPage(so));
    ASSERT_TRUE(DrvStartPage(so));
    EXPECT_TRUE(DrvTransparentBlt(so, src, nullptr, nullptr, &d, &s, 0x0000FF, 0));
    ASSERT_TRUE(DrvSendPage(so));
    ASSERT_TRUE(end_doc());
    EngDeleteSurface(b);
    std::string out = spool();
    EXPECT_EQ(count(out, "static cromakey(arg, inchan, outchan)\n"), 1u);
    EXPECT_LT(out.find("static mapping;\n"), out.find("#[page"));
    EXPECT_NE(out.find("mapping = make_cmap(\"RGB\", NULL, \"RGB\", NULL, cromakey,\n"
                       "        [struct fuzz=0.01, color=[array 0,1,0]],\n"
                       "        NULL, [set 0,1,2,3], 16, distfunc);\n"
                       "rect(10,4244,8,4);\npage:=cmap(src, mapping, 1) in d(p());\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("rect(10,4244,8,4);\ngo(.50196);\npage:=src in d(p());\ngo(1);\n"), std::string::npos);
    // The parallelogram: to its lower left corner, no turn, no shear, 40 by 20 pixels from 4 by 2.
    EXPECT_NE(out.find("translate(100,4138);\nconcat_matrix([struct a=1,b=0,c=0,d=1,tx=0,ty=0]);\n"
                       "concat_matrix([struct a=1,b=0,c=0,d=1,tx=0,ty=0]);\nscale(10,10);\n"),
              std::string::npos)
        << out;
}

// Compressed data handed through: a local file, its own density, and a part of it drawn under a
// rectangle of the target.
TEST_F(ImageCalls, JpegDataPassesThrough)
{
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 1, 1, 44, 1, 44, 0, 0, 0xFF, 0xD9};
    HSURF b = ddi_bitmap_new(BMF_JPEG, 300, 150, jpeg, sizeof jpeg);
    SURFOBJ *src = ddi_bitmap(b);
    RECTL whole = {0, 0, 300, -150}, part = {0, 0, 150, 150}, d = {100, 100, 400, 250};
    BRUSHOBJ none = {0, nullptr, 0, nullptr};
    uint32_t before = job->dops_len;
    EXPECT_TRUE(DrvStretchBltROP(so, src, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &whole, nullptr, 0, &none,
                                 0xCCCC));
    std::string first(job->dops_len - before, '\0');
    pdrv_stream_read(job->dops, before, first.data(), (uint32_t)first.size());
    EXPECT_EQ(first.find("clpx"), std::string::npos) << first;
    before = job->dops_len;
    EXPECT_TRUE(DrvStretchBltROP(so, src, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &part, nullptr, 0, &none,
                                 0xCCCC));
    std::string second(job->dops_len - before, '\0');
    pdrv_stream_read(job->dops, before, second.data(), (uint32_t)second.size());
    EXPECT_EQ(second.find("gc(1,1,1);\nrect(100,4008,300,150);\nclpx=d(p());\n"), 0u) << second;
    EXPECT_NE(second.find("scale(23.622047,11.811023);\n"), std::string::npos) << second;
    EXPECT_NE(second.find("src=src in clpx;\npage:=src;\n"), std::string::npos) << second;
    ASSERT_TRUE(DrvSendPage(so));
    ASSERT_TRUE(end_doc());
    EngDeleteSurface(b);
    std::string out = spool();
    EXPECT_NE(out.find("load_local_file(\"image_0\",read_data,read_data_init());\n#data 22\n*"), std::string::npos);
    EXPECT_NE(out.find("img[0]=image(\"image_0\");\n"), std::string::npos);
    // 300 by 150 pixels at 300 dpi (11.811 per millimetre) drawn onto 300 by 150 device pixels.
    EXPECT_NE(out.find("scale(11.811"), std::string::npos) << out;
}

} // namespace

namespace {

class Mixes : public drv_test {};

// A brush with a one-bit mask and two mixes: the mask splits the shape into the foreground mix
// (inside) and the background one (outside).
TEST_F(Mixes, TwoMixesSplitByTheBrushMask)
{
    spl_sink_clear("Copier");
    std::string s = played(std::string(start) +
                           "xlate 0000FF\nbitmap p 3 8 8\nbitmap m 1 8 8 F0000000F0000000F0000000F0000000\n"
                           "brush bitmap p m\nrect 10 10 50 50 0x010D\nexpect 1\n" + finish);
    EXPECT_NE(s.find("pth=p();\nnew_tile(8,8);\n"), std::string::npos) << s;
    EXPECT_NE(s.find("mask=d(pth);\nbsh=bsh in mask;\ngc(0,0,0);\nbg=d(pth);\npage:=bg out mask;\npage:=bsh;\n"),
              std::string::npos)
        << s;
}

} // namespace
