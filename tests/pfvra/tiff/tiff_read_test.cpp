// The TIFF reader: every fixture (bit depths, photometrics, planes, predictors, tiles and strips,
// JPEG data) read to the pixels ImageMagick reads, along the block path, the whole-image path and
// the sequential JPEG path; refusals, damaged files, the shared file state, properties,
// resolutions, the file's own converters, the JPEG scale and failing allocations.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/images/images.h"
#include "pfvra/sqm/pool.h"
#include "pfvra/tiff/tiff_private.h"
#include "tests/pfvra/tiff/tiff_test_util.h"

namespace {

// The defaults ask for whole rows in sequence, without a wanted resolution, eight rows at a time.
// An empty result from the reading function below means failure.
struct read_opts {
    bool random = false;   // the request asks for rows in any order
    bool split = false;    // each row asked in two pieces
    f64 ppm = 0;           // requested resolution (0: none)
    i32 band = 8;          // rows asked before any is mapped
};

// Every pixel of a source, row by row, asked a band at a time before the band is mapped.
std::vector<u32> read_pixels(image_source *src, const read_opts &o, image_description *out = nullptr)
{
    // Three descriptions take part: what the file offers, what is asked for, and what prepare
    // settles on. The loops use the last one, since a scaled JPEG gives fewer rows and columns
    // than the file has.
    image_description info, req, d;
    src->ops->info(src, &info);
    image_description_init(&req, info.width, info.height);
    req.flags = o.random ? IMAGE_RANDOM : 0;
    req.pixels_per_mm_x = req.pixels_per_mm_y = o.ppm;
    std::vector<u32> px;
    if (!src->ops->use_begin(src, &req) || !src->ops->prepare(src, &d))
        return px;
    if (out)
        *out = d;
    px.assign((size_t)d.width * d.height, 0);
    bool ok = true;
    // Asking for a band of rows before mapping any leaves several requests open at once, so the
    // reader has to keep them apart. A failed band ends the loop.
    for (i32 y0 = 0; ok && y0 < d.height; y0 += o.band) {
        // Each buffer is kept with the index of its first pixel in the result, so the order of
        // mapping doesn't matter.
        std::vector<std::pair<card_buffer *, size_t>> got;
        for (i32 y = y0; y < d.height && y < y0 + o.band; y++) {
            // A width of 37 splits into 12 and 25 pixels. Below three pixels the cut is 0 and the
            // row is asked in one piece.
            i32 cut = o.split ? d.width / 3 : 0;
            if (cut > 0)
                got.push_back({src->ops->get_row(src, y, 0, cut, 1), (size_t)y * d.width});
            got.push_back({src->ops->get_row(src, y, cut, d.width - cut, 1), (size_t)y * d.width + cut});
        }
        // The loop goes on after a failure, so that the buffers already handed out are still given
        // back.
        for (auto &[b, at] : got) {
            u32 *p = b ? card_buffer_pixels(b) : nullptr;
            if (!p)
                ok = false;
            else
                memcpy(&px[at], p, b->size);
            if (b) {
                card_buffer_unpixels(b);
                card_buffer_drop(b);
            }
        }
        // The source hears that the rows are done only after the band's buffers are dropped, and
        // only if they all gave pixels.
        ok = ok && src->ops->rows_done(src);
    }
    // The use is ended after a failed band as well, so the source can be released normally.
    src->ops->use_end(src);
    // Rows read before the failure are thrown away, so a caller can't take a partial image for a
    // good one.
    if (!ok)
        px.clear();
    return px;
}

struct fixture {
    const char *name;
    char kind;    // 'r' RGBA, 'y' RGBA from our YCbCr by the JPEG relation, 'l' CIELab bytes
    int tol;      // largest difference allowed per byte
};

// The names also steer the tests. A "grey" prefix chooses a one-channel converter, a "jpeg" prefix
// without "tiles" adds the sequential path, and "assoc" without "unassoc" widens the tolerance. A
// new fixture must follow this and needs a reference file beside its .tif, .lab for kind 'l' and
// .rgba otherwise.
const fixture fixtures_table[] = {
    {"rgb8", 'r', 0}, {"grey8", 'r', 0}, {"grey1_g4", 'r', 0}, {"grey1_g3", 'r', 0},
    {"grey1_black", 'r', 0}, {"grey2", 'r', 0}, {"grey4_packbits", 'r', 0}, {"grey16_lzw", 'r', 1},
    {"rgb16_zip", 'r', 1}, {"rgb8_lzw_pred", 'r', 0}, {"rgb8_separate", 'r', 0}, {"rgb16_separate", 'r', 1},
    {"rgb8_tiles", 'r', 0}, {"rgb8_tiles_zip", 'r', 0}, {"rgb8_tiles_separate", 'r', 0},
    {"rgba_unassoc", 'r', 0}, {"rgba_assoc", 'r', 1}, {"rgba_assoc_separate", 'r', 1},
    {"rgba_tiles_assoc", 'r', 1}, {"greya", 'r', 0}, {"palette8", 'r', 0}, {"palette4", 'r', 0},
    {"palette1", 'r', 0}, {"cmyk8", 'r', 1}, {"cmyk8_tiles", 'r', 1}, {"cmyk8_separate_tiles", 'r', 1},
    {"lab8", 'l', 1}, {"jpeg_rgb", 'r', 1}, {"jpeg_grey", 'r', 1}, {"jpeg_ycc", 'y', 2},
    {"jpeg_ycc_tiles", 'y', 2}, {"grey4_tiles", 'r', 0},
};

// The JPEG file format's relation from YCbCr to RGB (as the JPEG library applies it).
void ycc_to_rgb(u8 *p)
{
    // All three inputs are read before the loop below writes over them.
    f64 y = p[0], cb = p[1] - 128.0, cr = p[2] - 128.0;
    f64 v[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
    for (int i = 0; i < 3; i++)
        p[i] = (u8)std::lround(std::clamp(v[i], 0.0, 255.0));
}

// The first difference beyond the tolerance, as text; empty when the pixels agree.  Colour under
// a transparent reference pixel is not compared, and associated colour may differ by what one
// step of the stored value becomes after division by alpha.
std::string compare(const fixture &f, const std::vector<u32> &px, const std::string &ref, i32 width)
{
    // A CIELab reference has three bytes per pixel and the others four, while the pixels read have
    // four in either case.
    int step = f.kind == 'l' ? 3 : 4;
    // The sizes must agree before the loop, which indexes the reference by our pixel count.
    if (ref.size() != px.size() * step)
        return "size " + std::to_string(px.size()) + " pixels against " + std::to_string(ref.size()) + " bytes";
    // The name "unassoc" contains "assoc", so it has to be excluded by a second search.
    bool assoc = strstr(f.name, "assoc") && !strstr(f.name, "unassoc");
    for (size_t i = 0; i < px.size(); i++) {
        const u8 *r = (const u8 *)ref.data() + i * step;
        u8 ours[4];
        memcpy(ours, &px[i], 4);
        if (f.kind == 'y')
            ycc_to_rgb(ours);
        int alpha = step == 4 ? r[3] : 255;
        // Dividing by alpha magnifies a rounding step of the stored value. With a base tolerance
        // of 1, alpha 255 allows 2 and alpha 51 allows 1 + 5 = 6. The test for a nonzero alpha
        // also keeps the division from dividing by 0.
        int tol = f.tol + (assoc && alpha ? 255 / alpha : 0);
        for (int c = 0; c < step; c++) {
            // Only the colour bytes are skipped, so the alpha byte must still agree.
            if (alpha == 0 && c < 3)
                continue;
            if (abs(ours[c] - r[c]) > tol)
                return "pixel " + std::to_string(i % width) + "," + std::to_string(i / width) + " byte " +
                       std::to_string(c) + ": " + std::to_string(ours[c]) + " against " + std::to_string(r[c]);
        }
    }
    return "";
}

// The fixture opens sources through the registry and makes small files with the TIFF library
// itself, so the reader under test has no part in writing its input.
class TiffRead : public tt::tiff_test {
protected:
    void TearDown() override
    {
        // The size limit lasts beyond one source and many tests change it to force a path, so it
        // is put back before the next test runs.
        tiff_set_whole_image_bytes(TIFF_WHOLE_IMAGE_BYTES);
        tt::tiff_test::TearDown();
    }
    std::string path(const char *name) { return tt::fixtures() + "/" + name + ".tif"; }
    // A negative argument opens without a converter, 0 with a three-channel identity and another
    // value with a one-channel identity. With an identity the pixels stay in the file's own colour
    // space, which the comparisons rely on.
    image_source *open(const std::string &p, int grey_identity = -1)
    {
        csc_converter *c = grey_identity < 0 ? nullptr : tt::identity(grey_identity ? 1 : 3);
        image_source *s = image_handler_open(IMAGE_KIND_FILE, p.c_str(), nullptr, c, 0);
        // The local reference is given up as soon as the open returns, so a source that converts
        // later has to hold its own.
        csc_release(c);
        return s;
    }
    // A small TIFF file made with the TIFF library: the tags `set` sets, then one strip of bytes.
    std::string made(const char *name, const std::function<void(TIFF *)> &set, const std::string &strip)
    {
        std::string p = machine.dir() + "/" + name;
        TIFF *t = TIFFOpen(p.c_str(), "w");
        EXPECT_NE(t, nullptr);
        set(t);
        // The TIFF library takes the strip through a non-const pointer, so it gets a copy it may
        // write to.
        std::string data = strip;
        EXPECT_GE(TIFFWriteEncodedStrip(t, 0, data.data(), (tmsize_t)data.size()), 0);
        // Closing writes the directory, so the file is complete only from here on.
        TIFFClose(t);
        return p;
    }
    static void basic(TIFF *t, u32 w, u32 h, u16 photometric, u16 bits, u16 samples)
    {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
        // One strip holds the whole image, which fits the single strip written by the caller. A
        // setter that runs afterwards can still override any of these tags.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    }
};

// Sets the inline value of a little-endian file's first-directory entry (a one-value LONG or
// SHORT tag); false when the tag is not there.
bool patch_tag(std::string &b, u16 tag, u32 value)
{
    // The header keeps the directory's offset in bytes 4 to 7. The values are copied without
    // swapping, so the host has to be little-endian like the file.
    u32 ifd;
    memcpy(&ifd, &b[4], 4);
    u16 n;
    memcpy(&n, &b[ifd], 2);
    for (u16 i = 0; i < n; i++) {
        // A two-byte count comes first, then entries of 12 bytes: tag at 0, type at 2, count at 4
        // and value at 8. Entry 1 thus begins 14 bytes into the directory.
        size_t e = ifd + 2 + 12 * (size_t)i;
        u16 t, type;
        memcpy(&t, &b[e], 2);
        memcpy(&type, &b[e + 2], 2);
        if (t != tag)
            continue;
        // A SHORT sits in the first two bytes of the value field, so only those are replaced.
        if (type == TIFF_SHORT) {
            u16 v = (u16)value;
            memcpy(&b[e + 8], &v, 2);
        } else {
            memcpy(&b[e + 8], &value, 4);
        }
        return true;
    }
    return false;
}

bool is_grey(const std::string &name)
{
    // Searching backwards from position 0 is a test for a prefix. The JPEG names need their own
    // comparison because "grey" comes at their end.
    return name.rfind("grey", 0) == 0 || name == "jpeg_grey" || name == "jpeg_big_grey";
}

TEST_F(TiffRead, FixturesGiveThePixelsImageMagickReadsOnEveryPath)
{
    for (const fixture &f : fixtures_table) {
        std::string ext = f.kind == 'l' ? ".lab" : ".rgba";
        std::string ref = tt::slurp(tt::fixtures() + "/" + f.name + ext);
        ASSERT_FALSE(ref.empty()) << f.name;
        // Only JPEG data in strips can take the sequential path, so the third mode is left out for
        // the rest.
        bool single_jpeg_column = strncmp(f.name, "jpeg", 4) == 0 && !strstr(f.name, "tiles");
        // Block path (rows in two pieces), whole-image path, sequential JPEG path.
        for (int mode = 0; mode < 3; mode++) {
            if (mode == 2 && !single_jpeg_column)
                continue;
            // The limit and the access order together choose the path. A huge limit gives the
            // block path; a limit of 0 gives the whole-image path for random access and the
            // sequential path for JPEG strips read in order.
            tiff_set_whole_image_bytes(mode == 0 ? 0xFFFFFFFFu : 0);
            image_source *s = open(path(f.name), is_grey(f.name));
            ASSERT_NE(s, nullptr) << f.name << " " << err_format();
            read_opts o;
            o.split = mode == 0;
            o.random = mode == 1;
            image_description info;
            s->ops->info(s, &info);
            std::vector<u32> px = read_pixels(s, o);
            tiff_file_state *fs = ((tiff_source *)s)->fs;
            // The modes are numbered like the reader's paths, so this proves that the pixels
            // compared below came from the intended one.
            EXPECT_EQ(fs->path, mode) << f.name;
            EXPECT_EQ(compare(f, px, ref, info.width), "") << f.name << " mode " << mode << " " << (err_pending() ? err_format() : "");
            image_source_release(s);
            // An error left over from this round would otherwise be reported by the next.
            err_clear();
        }
    }
}

TEST_F(TiffRead, DescriptionOfTheFile)
{
    image_source *s = open(path("rgba_tiles_assoc"));
    ASSERT_NE(s, nullptr);
    image_description d;
    s->ops->info(s, &d);
    EXPECT_EQ(d.width, 70);
    EXPECT_EQ(d.height, 45);
    // The flags are compared as a whole, so an extra flag fails just as a missing one does.
    EXPECT_EQ(d.flags, IMAGE_ALPHA | IMAGE_RANDOM | IMAGE_FROM_READER | IMAGE_BLOCK_READER | IMAGE_ASSOCIATED);
    EXPECT_EQ(d.color_space, CSC_RGB);
    EXPECT_EQ(d.rows_per_block, 16);
    EXPECT_EQ(d.columns_per_block, 16);
    EXPECT_STREQ(d.type_name, "tiff");
    EXPECT_EQ(d.bits_per_pixel, 32);
    EXPECT_EQ(d.num_channels, 4);
    // The matrix takes the unit square to image rows counted from the top: height 1 gives -45 + 45
    // = 0, the first row, and height 0 gives 45.
    EXPECT_EQ(d.matrix[0], 70);
    EXPECT_EQ(d.matrix[3], -45);
    EXPECT_EQ(d.matrix[5], 45);
    image_source_release(s);
    // Colour spaces by photometric; a strip file's block is one column and its rows per strip.
    struct { const char *name; i32 space, rows; } spaces[] = {
        {"grey1_g4", CSC_MONO, 1}, {"palette8", CSC_RGB, 1}, {"cmyk8", CSC_RGB_LINEAR, 1},
        {"jpeg_ycc", CSC_YCBCR, 16}, {"lab8", CSC_LAB, 1}, {"grey8", CSC_MONO, 5},
    };
    for (auto &t : spaces) {
        s = open(path(t.name));
        ASSERT_NE(s, nullptr) << t.name;
        s->ops->info(s, &d);
        EXPECT_EQ(d.color_space, t.space) << t.name;
        EXPECT_EQ(d.rows_per_block, t.rows) << t.name;
        EXPECT_EQ(d.columns_per_block, 1) << t.name;
        image_source_release(s);
    }
}

TEST_F(TiffRead, ResolutionInPixelsPerMillimetre)
{
    // Inches divide by 25.4, so 300 becomes 11.811, and centimetres divide by 10. Without a unit
    // the values count as multiples of 72 per inch, so 1 gives 2.8346. When one resolution is
    // missing, both fall back to 72 per inch and the 300 given for the other is ignored.
    struct { u16 unit; f32 x, y; f32 want_x, want_y; } cases[] = {
        {RESUNIT_INCH, 300, 300, 11.811024f, 11.811024f},
        {RESUNIT_CENTIMETER, 100, 50, 10, 5},
        {RESUNIT_NONE, 1, 2, 2.8346457f, 5.6692915f},
        {RESUNIT_INCH, 0, 300, 2.8346457f, 2.8346457f},
    };
    for (auto &c : cases) {
        std::string p = made("res.tif", [&](TIFF *t) {
            basic(t, 2, 1, PHOTOMETRIC_MINISBLACK, 8, 1);
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, c.unit);
            // A value of 0 in the table means the tag is not written at all.
            if (c.x > 0)
                TIFFSetField(t, TIFFTAG_XRESOLUTION, c.x);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, c.y);
        }, "ab");
        image_source *s = open(p);
        ASSERT_NE(s, nullptr);
        image_description d;
        s->ops->info(s, &d);
        // The wanted values are floats, so the result is narrowed to the same type before the
        // exact comparison.
        EXPECT_EQ((f32)d.pixels_per_mm_x, c.want_x);
        EXPECT_EQ((f32)d.pixels_per_mm_y, c.want_y);
        image_source_release(s);
    }
}

TEST_F(TiffRead, RefusalsAreNumberedAndLeaveTheStreamToTheRegistry)
{
    // The whole table is built before its first file is opened, so each file needs a name of its
    // own.
    int serial = 0;
    auto with = [&](u16 photometric, u16 bits, u16 samples, std::function<void(TIFF *)> more) {
        std::string name = "bad" + std::to_string(serial++) + ".tif";
        return made(name.c_str(), [&](TIFF *t) {
            basic(t, 4, 2, photometric, bits, samples);
            // The extra setter runs after the basic tags, so it can replace them. The strip gets
            // its size in bits rounded up to bytes: 4 x 2 pixels of five 8-bit samples need 40
            // bytes.
            more(t);
        }, std::string((size_t)(4 * 2 * samples * bits + 7) / 8, '\x11'));
    };
    auto none = [](TIFF *) {};
    // The TIFF library will not write these as JPEG data: the Compression tag is changed after.
    auto jpeg = [](std::string p) {
        // The strip still holds plain bytes, not JPEG data. That does no harm, as these files have
        // to be refused at the open, before any strip is decoded.
        std::string b = tt::slurp(p);
        EXPECT_TRUE(patch_tag(b, TIFFTAG_COMPRESSION, COMPRESSION_JPEG));
        tt::spit(p, b);
        return p;
    };
    // RGB takes the samples 0 to 2 and the unspecified extra takes 3, which puts the alpha at
    // index 4. The array is static so that the lambda can use it without a capture.
    static const u16 extra_unspec_assoc[2] = {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_ASSOCALPHA};
    struct {
        const char *what;
        std::string file;
        i32 code;
    } cases[] = {
        {"photometric 4", with(4, 8, 1, none), TIFF_ERR_PHOTOMETRIC},
        {"photometric 10", with(10, 8, 1, none), TIFF_ERR_PHOTOMETRIC},
        {"ink set 2", with(PHOTOMETRIC_SEPARATED, 8, 4, [](TIFF *t) { TIFFSetField(t, TIFFTAG_INKSET, 2); }), TIFF_ERR_INK_SET},
        {"bits 32", with(PHOTOMETRIC_MINISBLACK, 32, 1, none), TIFF_ERR_BITS},
        {"alpha at index 4", with(PHOTOMETRIC_RGB, 8, 5, [](TIFF *t) {
             TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 2, extra_unspec_assoc);
         }), TIFF_ERR_ALPHA_INDEX},
        {"palette of 16 bits", with(PHOTOMETRIC_PALETTE, 16, 1, [](TIFF *t) {
             // The TIFF library reads one entry for each value a sample can have from each of the
             // three pointers, which is 65536 for 16 bits.
             static std::vector<u16> map(65536);
             TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
         }), TIFF_ERR_PALETTE_BITS},
        {"JPEG with 11 samples", jpeg(with(PHOTOMETRIC_MINISBLACK, 8, 11, [](TIFF *t) {
             // Ten extra samples beside the one grey sample make the eleven.
             static const u16 ex[10] = {};
             TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 10, ex);
         })), TIFF_ERR_JPEG_SAMPLES},
        {"JPEG in separate planes", jpeg(with(PHOTOMETRIC_RGB, 8, 3, [](TIFF *t) {
             TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
         })), TIFF_ERR_JPEG_PLANES},
        {"RGB with one sample", with(PHOTOMETRIC_RGB, 8, 1, none), TIFF_ERR_PHOTOMETRIC},
    };
    for (auto &c : cases) {
        // Clearing first makes sure that the number checked comes from this open.
        err_clear();
        EXPECT_EQ(open(c.file), nullptr) << c.what;
        EXPECT_EQ(err_code(), c.code) << c.what << ": " << (err_pending() ? err_format() : "");
    }
    // The caller's converter must take the file's colour channels.
    err_clear();
    // A converter with four inputs can't take the three colours of an RGB file.
    csc_converter *four = csc_new(4, 3);
    EXPECT_EQ(image_handler_open(IMAGE_KIND_FILE, path("rgb8").c_str(), nullptr, four, 0), nullptr);
    EXPECT_EQ(err_code(), TIFF_ERR_CONVERTER);
    csc_release(four);
    err_clear();
}

TEST_F(TiffRead, NotATiffFileAnswersOneAndKeepsAnEarlierError)
{
    std::string p = machine.dir() + "/not.tif";
    tt::spit(p, "GIF89a and more bytes");
    image_source *out = nullptr;
    stream *s = stream_open(rip.general_chain, p.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    // Through the registry: nobody takes it.
    EXPECT_EQ(open(p), nullptr);
    EXPECT_EQ(err_code(), IMAGE_ERR_NO_READER);
    err_clear();
    // An error pending before the probe stays; none is added.
    err_issue(605000);
    // The answer 1 leaves the stream open and with the caller: the second probe uses the same
    // stream, and the test closes it at the end.
    EXPECT_EQ(tiff_open_file(&out, s, p.c_str(), nullptr, nullptr, 0), 1);
    EXPECT_EQ(err_code(), 605000);
    err_clear();
    EXPECT_EQ(tiff_open_file(&out, s, p.c_str(), nullptr, nullptr, 0), 1);
    EXPECT_FALSE(err_pending());
    stream_close(s);
}

TEST_F(TiffRead, DamagedFilesFailWithNumberedErrors)
{
    std::string good = tt::slurp(path("rgb8_lzw_pred"));
    std::string tiles = tt::slurp(path("rgb8_tiles_zip"));
    std::string jpeg = tt::slurp(path("jpeg_ycc"));
    struct { const char *what; std::string bytes; } cases[] = {
        {"cut in half", good.substr(0, good.size() / 2)},
        {"tiles cut short", tiles.substr(0, tiles.size() * 2 / 3)},
        {"JPEG strips cut short", jpeg.substr(0, jpeg.size() - 700)},
        {"header only", good.substr(0, 8)},
        {"garbage after the header", good.substr(0, 8) + std::string(200, '\xEE')},
    };
    // Strip data that is noise.
    std::string noisy = good;
    for (size_t i = 200; i < noisy.size() - 400; i += 7)
        noisy[i] = (char)(noisy[i] * 31 + 17);
    for (auto &c : cases) {
        std::string p = machine.dir() + "/damaged.tif";
        tt::spit(p, c.bytes);
        err_clear();
        image_source *s = open(p);
        // Damage may be found at the open or only while reading, and both are accepted. What
        // counts is that no pixels come back and that an error is pending.
        if (s) {
            read_opts o;
            std::vector<u32> px = read_pixels(s, o);
            EXPECT_TRUE(px.empty()) << c.what;
            image_source_release(s);
        }
        EXPECT_TRUE(err_pending()) << c.what;
        EXPECT_GT(err_code(), 0) << c.what;
    }
    err_clear();
    // Sizes from tags are not trusted: a vast image, strips beyond the end of the file.
    std::string vast = made("vast.tif", [](TIFF *t) { basic(t, 1u << 25, 1, PHOTOMETRIC_MINISBLACK, 8, 1); }, "x");
    EXPECT_EQ(open(vast), nullptr);
    EXPECT_EQ(err_code(), TIFF_ERR_TOO_LARGE);
    err_clear();
    std::string p = made("far.tif", [](TIFF *t) { basic(t, 64, 64, PHOTOMETRIC_MINISBLACK, 8, 1); }, std::string(4096, 'a'));
    std::string bytes = tt::slurp(p);
    // The 64 x 64 image is one strip of 4096 bytes, and its offset now points about 117 million
    // bytes into a file of a few thousand. The open still succeeds, and the error comes with the
    // first read.
    ASSERT_TRUE(patch_tag(bytes, TIFFTAG_STRIPOFFSETS, 0x7000000));
    tt::spit(p, bytes);
    image_source *s = open(p);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(read_pixels(s, read_opts{}).empty());
    EXPECT_EQ(err_code(), TIFF_ERR_BLOCK_PLACE);
    image_source_release(s);
    err_clear();
}

TEST_F(TiffRead, OneFileStateForTheSameFile)
{
    image_source *a = open(path("rgb8_tiles")), *b = open(path("rgb8_tiles"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    tiff_file_state *fs = ((tiff_source *)a)->fs;
    // Two opens of one path share a state, and the clone below adds a third reference to it.
    EXPECT_EQ(((tiff_source *)b)->fs, fs);
    EXPECT_EQ(fs->refcount, 2);
    image_source *c = a->ops->clone(a);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_EQ(fs->refcount, 3);
    image_source_release(a);
    image_source_release(c);
    // Two of the three references are gone by now, one of them that of the source which opened the
    // file first. The remaining source must still read the full image.
    read_opts o;
    std::vector<u32> px = read_pixels(b, o);
    EXPECT_EQ(px.size(), 70u * 45u);
    image_source_release(b);
}

TEST_F(TiffRead, RequestsOfOneBlockRowAreProducedTogether)
{
    image_source *s = open(path("grey8"));   // strips of 5 rows
    ASSERT_NE(s, nullptr);
    image_description req, d;
    image_description_init(&req, 37, 23);
    s->ops->use_begin(s, &req);
    ASSERT_TRUE(s->ops->prepare(s, &d));
    // Rows 0 and 4 lie in the first strip of five and row 5 begins the second. The casts look
    // inside the buffers to see when their data appears.
    tiff_row_request *r0 = (tiff_row_request *)s->ops->get_row(s, 0, 0, 37, 1);
    tiff_row_request *r1 = (tiff_row_request *)s->ops->get_row(s, 4, 3, 10, 1);
    ASSERT_TRUE(r0 && r1);
    // Asking for a row only records the request, so nothing has been decoded yet.
    EXPECT_EQ(r0->data, nullptr);
    EXPECT_EQ(s->refcount, 3);   // each request holds the source
    tiff_row_request *r2 = (tiff_row_request *)s->ops->get_row(s, 5, 0, 37, 1);
    EXPECT_NE(r0->data, nullptr);   // leaving the block row produced the first two
    EXPECT_NE(r1->data, nullptr);
    EXPECT_EQ(r2->data, nullptr);
    EXPECT_NE(card_buffer_pixels(r2), nullptr);   // mapping produces it
    card_buffer_unpixels(r2);
    // The first two requests were filled but never mapped, and dropping them must still return
    // their hold on the source.
    for (auto *r : {r0, r1, r2})
        card_buffer_drop(r);
    EXPECT_EQ(s->refcount, 1);
    s->ops->use_end(s);
    image_source_release(s);
}

TEST_F(TiffRead, JpegScaleFollowsTheResolutionAsked)
{
    // The scale may fall a little short of the resolution asked: 0.6 takes half size and 0.3 a
    // quarter, while 0.7 keeps the full size.
    struct { f64 fraction; i32 divisor; } cases[] = {{1, 1}, {0.7, 1}, {0.6, 2}, {0.4, 2}, {0.3, 4}, {0.15, 8}};
    for (auto &c : cases) {
        tiff_set_whole_image_bytes(0xFFFFFFFFu);
        image_source *s = open(path("jpeg_ycc_tiles"), 0);
        ASSERT_NE(s, nullptr);
        image_description info, d;
        s->ops->info(s, &info);
        read_opts o;
        o.ppm = info.pixels_per_mm_x * c.fraction;
        std::vector<u32> px = read_pixels(s, o, &d);
        EXPECT_EQ(((tiff_source *)s)->fs->divisor, c.divisor) << c.fraction;
        // Sizes are rounded up so that a partial last pixel is kept: at divisor 4 the 70 x 45
        // image becomes 18 x 12, and at 8 it becomes 9 x 6.
        EXPECT_EQ(d.width, (70 + c.divisor - 1) / c.divisor);
        EXPECT_EQ(d.height, (45 + c.divisor - 1) / c.divisor);
        // The resolution drops by the same divisor as the pixel counts, so the image keeps its
        // size on the page.
        EXPECT_NEAR(d.pixels_per_mm_x, info.pixels_per_mm_x / c.divisor, 1e-6);
        EXPECT_EQ(px.size(), (size_t)d.width * d.height);
        image_source_release(s);
    }
}

TEST_F(TiffRead, SequentialJpegStartsTheStripAgainForARowAbove)
{
    // A limit of 0 without random access selects the sequential path, which the check of the path
    // below confirms.
    tiff_set_whole_image_bytes(0);
    image_source *s = open(path("jpeg_big_grey"), 1);
    ASSERT_NE(s, nullptr);
    image_description req, d;
    image_description_init(&req, 400, 400);
    s->ops->use_begin(s, &req);
    ASSERT_TRUE(s->ops->prepare(s, &d));
    EXPECT_EQ(((tiff_source *)s)->fs->path, 2);
    EXPECT_EQ(d.rows_per_block, 1);
    // The last four characters, ".tif", are cut off to find the reference file.
    std::string ref = tt::slurp(path("jpeg_big_grey").substr(0, path("jpeg_big_grey").size() - 4) + ".rgba");
    // Rows 300 and 301 go forward, row 10 lies above them and forces the decoder back to the start
    // of the strip, and row 399 needs a long skip forward again.
    for (i32 row : {300, 301, 10, 399}) {
        card_buffer *b = s->ops->get_row(s, row, 7, 100, 1);
        ASSERT_NE(b, nullptr);
        u32 *p = card_buffer_pixels(b);
        // The grey value is in the lowest byte. The reference has four bytes per pixel, so row 10
        // starts at (10 * 400 + 7) * 4 = 16028.
        for (i32 i = 0; i < 100; i++)
            ASSERT_NEAR(p[i] & 255, (u8)ref[((size_t)row * 400 + 7 + i) * 4], 1) << row << " " << i;
        card_buffer_unpixels(b);
        card_buffer_drop(b);
    }
    s->ops->use_end(s);
    image_source_release(s);
}

TEST_F(TiffRead, UncompressedYCbCrUnitsAreWidened)
{
    // 5 x 3 pixels in 2 x 2 units: three units across, two down; each Y its own, Cb and Cr the unit's.
    std::string units;
    // A unit is four Y bytes followed by one Cb and one Cr, so the six units take 36 bytes. The
    // values differ by unit and position, so a mixed-up sample shows in the result.
    for (int u = 0; u < 6; u++) {
        for (int k = 0; k < 4; k++)
            units += (char)(10 * u + k);
        units += (char)(100 + u);
        units += (char)(200 + u);
    }
    std::string p = made("ycc.tif", [](TIFF *t) {
        basic(t, 5, 3, PHOTOMETRIC_YCBCR, 8, 3);
        TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
        // The strip is raised from three rows to four because it has to hold whole units of two
        // rows. The last row of the file's data is padding.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    }, units);
    image_source *s = open(p, 0);
    ASSERT_NE(s, nullptr);
    std::vector<u32> px = read_pixels(s, read_opts{});
    ASSERT_EQ(px.size(), 15u);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++) {
            // The pixel at x 4, y 2 falls in unit 1 * 3 + 2 = 5 at position 0, so it should be Y
            // 50, Cb 105 and Cr 205 with full alpha.
            int u = (y / 2) * 3 + x / 2, k = (y % 2) * 2 + x % 2;
            u32 want = (u32)(10 * u + k) | (u32)(100 + u) << 8 | (u32)(200 + u) << 16 | 0xFF000000u;
            EXPECT_EQ(px[(size_t)y * 5 + x], want) << x << "," << y;
        }
    image_source_release(s);
}

TEST_F(TiffRead, FilesOwnConverters)
{
    int serial = 0;
    auto rgb = [&](const f32 *rbw) {
        std::string name = "rbw" + std::to_string(serial++) + ".tif";
        return made(name.c_str(), [&](TIFF *t) {
            basic(t, 1, 1, PHOTOMETRIC_RGB, 8, 3);
            if (rbw)
                TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, rbw);
        }, "abc");
    };
    auto ycc = [&](const f32 *coef) {
        std::string name = "coef" + std::to_string(serial++) + ".tif";
        return made(name.c_str(), [&](TIFF *t) {
            basic(t, 1, 1, PHOTOMETRIC_YCBCR, 8, 3);
            TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
            if (coef)
                TIFFSetField(t, TIFFTAG_YCBCRCOEFFICIENTS, coef);
        }, "abc");
    };
    // Each component has a pair of black and white. The plain pairs change nothing and so need no
    // converter.
    static const f32 plain[6] = {0, 255, 0, 255, 0, 255}, other[6] = {16, 235, 16, 240, 16, 240};
    // In the first pair black equals white. Stretching that range would divide by 0, so the tag is
    // ignored.
    static const f32 flat[6] = {7, 7, 0, 255, 0, 255};
    static const f32 c601[3] = {0.299f, 0.587f, 0.114f}, c709[3] = {0.2125f, 0.7154f, 0.0721f};
    // Green is recovered by dividing by its luma coefficient, so a coefficient of 0 can't be used
    // and the file is read as if it had none.
    static const f32 no_green[3] = {0.5f, 0, 0.5f};
    struct { const char *what; std::string file; bool custom; } cases[] = {
        {"RGB without ReferenceBlackWhite", rgb(nullptr), false},
        {"RGB with the plain range", rgb(plain), false},
        {"RGB with another range", rgb(other), true},
        {"RGB with white equal to black", rgb(flat), false},
        {"YCbCr 601", ycc(c601), false},
        {"YCbCr 709", ycc(c709), true},
        {"YCbCr with a green luma of 0", ycc(no_green), false},
    };
    for (auto &c : cases) {
        image_source *s = open(c.file);
        ASSERT_NE(s, nullptr) << c.what;
        tiff_file_state *fs = ((tiff_source *)s)->fs;
        EXPECT_EQ(fs->custom != nullptr, c.custom) << c.what;
        // The state has either a converter of its own or a known colour space, and the space is 0
        // exactly when the converter is there.
        EXPECT_EQ(fs->space == 0, c.custom) << c.what;
        std::vector<u32> px = read_pixels(s, read_opts{});
        EXPECT_EQ(px.size(), 1u) << c.what;
        image_source_release(s);
    }
    // The other range stretches 16..235 onto the whole range: 16 becomes 0.
    image_source *s = open(rgb(other));
    tiff_file_state *fs = ((tiff_source *)s)->fs;
    // The second component runs from 16 to 240, so 235 becomes (235 - 16) / (240 - 16) = 219 / 224
    // and stays below 1.
    f32 in[3] = {16 / 255.f, 235 / 255.f, 128 / 255.f}, out[3];
    ASSERT_TRUE(csc_convert_colour(fs->custom, in, out));
    EXPECT_NEAR(out[0], 0, 1e-5);
    EXPECT_NEAR(out[1], 219.0 / 224, 1e-5);
    image_source_release(s);
}

// The strings are copies, so they can be checked after the walk has ended.
struct prop {
    std::string name, text;
    f64 value;
};

TEST_F(TiffRead, PropertiesInTableOrderWithValueNames)
{
    static const u16 extras[2] = {0, 2};
    std::string p = made("props.tif", [](TIFF *t) {
        basic(t, 1, 1, PHOTOMETRIC_MINISBLACK, 8, 3);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 2, extras);
        TIFFSetField(t, TIFFTAG_ARTIST, "Someone");
        TIFFSetField(t, TIFFTAG_XPOSITION, 1.5f);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, 1, 2);
    }, "abc");
    image_source *s = open(p);
    ASSERT_NE(s, nullptr);
    std::vector<prop> seen;
    // The visit takes its target through the user pointer because it can't capture. A null text is
    // replaced, as a string can't be made from null.
    auto visit = [](void *user, const char *name, const char *text, f64 value) {
        ((std::vector<prop> *)user)->push_back({name, text ? text : "(none)", value});
        return 1;
    };
    ASSERT_TRUE(s->ops->properties(s, visit, &seen));
    std::vector<std::string> names;
    std::map<std::string, prop> by;
    for (auto &q : seen)
        names.push_back(q.name), by[q.name] = q;
    // The order is part of the check. The list has y_position although only the x position is set
    // above, and the page number that was set is not in it.
    EXPECT_EQ(names, (std::vector<std::string>{"bits_per_sample", "compression", "photometric", "artist",
                                               "samples_per_pixel", "rows_per_strip", "planar_config",
                                               "x_position", "y_position", "extra_samples"}));
    EXPECT_EQ(by["compression"].text, "none");
    EXPECT_EQ(by["photometric"].text, "minisblack");
    EXPECT_EQ(by["photometric"].value, 1);
    EXPECT_EQ(by["bits_per_sample"].text, "(none)");
    EXPECT_EQ(by["artist"].text, "Someone");
    EXPECT_EQ(by["x_position"].value, 1.5);
    EXPECT_EQ(by["extra_samples"].text, "unspecified unassocalpha");
    // A visit that answers 0 stops the walk.
    int calls = 0;
    // The counter reaches 1 and the visit answers 1, then it reaches 2 and the visit answers 0.
    // The walk stops after two calls and returns false itself.
    EXPECT_FALSE(s->ops->properties(s, [](void *u, const char *, const char *, f64) { return ++*(int *)u < 2 ? 1 : 0; },
                                    &calls));
    EXPECT_EQ(calls, 2);
    image_source_release(s);
}

TEST_F(TiffRead, FileLayerOpensThroughTheLibrarysFiles)
{
    TIFF *t = tiff_file_open(path("rgb8").c_str(), "r");
    ASSERT_NE(t, nullptr);
    u32 w = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    EXPECT_EQ(w, 37u);
    TIFFClose(t);   // closes the stream too
    std::string out = machine.dir() + "/made.tif";
    t = tiff_file_open(out.c_str(), "w");
    ASSERT_NE(t, nullptr);
    basic(t, 3, 1, PHOTOMETRIC_MINISBLACK, 8, 1);
    u8 row[3] = {1, 2, 3};
    EXPECT_EQ(TIFFWriteScanline(t, row, 0, 0), 1);
    TIFFClose(t);
    std::string said;
    // A separate program reads the file back with its data, so an error in writing can't be hidden
    // by the same error in reading.
    EXPECT_EQ(tt::run("tiffinfo -D " + out, &said, true), 0) << said;
    // Leaving out the first letter finds the word with a capital or a small one.
    EXPECT_EQ(said.find("rror"), std::string::npos) << said;
    // A missing file and a bad mode fail with a numbered error.
    EXPECT_EQ(tiff_file_open("C:\\nowhere\\none.tif", "r"), nullptr);
    EXPECT_TRUE(err_pending());
    err_clear();
    EXPECT_EQ(tiff_file_open(out.c_str(), "q"), nullptr);
    EXPECT_EQ(err_code(), 1301073);
    err_clear();
    // The TIFF library's reports arrive as error 1102000 with the module in front.
    std::string cut = tt::slurp(path("rgb8")).substr(0, 300);
    tt::spit(machine.dir() + "/cut.tif", cut);
    t = tiff_file_open((machine.dir() + "/cut.tif").c_str(), "r");
    // The cut file may fail at the open or only in its strips. The results of the reads are
    // ignored, because only the reported error matters here.
    if (t) {
        std::vector<u8> buf(TIFFStripSize(t));
        for (u32 s = 0; s < TIFFNumberOfStrips(t); s++)
            TIFFReadEncodedStrip(t, s, buf.data(), (tmsize_t)buf.size());
        TIFFClose(t);
    }
    EXPECT_EQ(err_code(), TIFF_ERR_LIBRARY);
    // Position 0 makes this a test that the message starts with the library's prefix and a module
    // name.
    EXPECT_EQ(std::string(err_format()).rfind("TIFF library: TIFF", 0), 0u) << err_format();
    err_clear();
}

// Through the file layer (which reads ahead and seeks only where it must), strips of one row,
// which straddle its buffers, and strips larger than half of them, read in a shuffled order (back
// and forth over the file), give the bytes the TIFF library wrote.
TEST_F(TiffRead, FileLayerReadsStripsInAnyOrder)
{
    const u32 w = 300, h = 220;
    std::vector<u8> data((size_t)w * h * 3);
    // The fixed seed gives the same bytes and the same shuffle in each run with a given library,
    // so a failure can be repeated.
    std::mt19937 rng(7);
    for (u8 &b : data)
        b = (u8)rng();
    // One row per strip gives 220 strips of 900 bytes. With 64 rows there are four strips, three
    // of 57,600 bytes and a last one of 28 rows.
    for (u32 rows : {1u, 64u}) {
        SCOPED_TRACE(rows);
        std::string p = machine.dir() + "/strips" + std::to_string(rows) + ".tif";
        TIFF *t = TIFFOpen(p.c_str(), "w");
        ASSERT_NE(t, nullptr);
        basic(t, w, h, PHOTOMETRIC_RGB, 8, 3);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
        for (u32 y = 0; y < h; y++)
            ASSERT_EQ(TIFFWriteScanline(t, &data[(size_t)y * w * 3], y, 0), 1);
        TIFFClose(t);
        t = tiff_file_open(p.c_str(), "r");
        ASSERT_NE(t, nullptr) << err_format();
        std::vector<u32> order(TIFFNumberOfStrips(t));
        for (u32 k = 0; k < order.size(); k++)
            order[k] = k;
        // The first third stays in order, which is strips 0 to 72 of the 220, so reading ahead is
        // tested before the jumps begin.
        std::shuffle(order.begin() + order.size() / 3, order.end(), rng);   // in order first, then any
        std::vector<u8> got(TIFFStripSize(t));
        for (u32 k : order) {
            tmsize_t n = TIFFReadEncodedStrip(t, k, got.data(), (tmsize_t)got.size());
            // The last strip can be short: strip 3 of 64 rows starts at byte 172,800 of 198,000,
            // so 25,200 bytes are wanted and not a full strip.
            size_t at = (size_t)k * rows * w * 3, want = std::min((size_t)rows * w * 3, data.size() - at);
            ASSERT_EQ(n, (tmsize_t)want) << k;
            ASSERT_EQ(memcmp(got.data(), &data[at], want), 0) << k;
        }
        TIFFClose(t);
    }
}

TEST_F(TiffRead, EachAllocationFailingInTurn)
{
    // The three files cover tiles with alpha, JPEG data and a palette, so that different
    // allocations are reached.
    const char *names[] = {"rgba_tiles_assoc", "jpeg_ycc", "palette4"};
    for (const char *name : names)
        for (int mode = 0; mode < 2; mode++) {
            tiff_set_whole_image_bytes(mode ? 0 : 0xFFFFFFFFu);
            int n = 1;
            for (;; n++) {
                // The nth allocation from here on fails, and n grows by one each round, so the
                // failure moves step by step through opening, reading and releasing.
                pool_fail_at(rip.pool, n);
                image_source *s = open(path(name), -1);
                std::vector<u32> px;
                if (s) {
                    read_opts o;
                    o.random = mode == 1;
                    px = read_pixels(s, o);
                    image_source_release(s);
                }
                // The failing is switched off before the outcome is looked at, so the checks
                // themselves can't run into it.
                pool_fail_at(rip.pool, 0);
                // The first round with pixels and no error ends the loop, as the failure point
                // then lies beyond the last allocation. In an earlier round an error must be
                // pending, so a failure can't pass unnoticed.
                if (s && !px.empty() && !err_pending())
                    break;
                EXPECT_TRUE(err_pending()) << name << " allocation " << n;
                err_clear();
                // The bound ends the test if the reading never succeeds.
                ASSERT_LT(n, 2000);
            }
        }
}

}  // namespace
