// The TIFF writer: a table of page layouts and compressions, each file checked by tiffinfo, by
// tiffcmp against a reference the TIFF tools write from the same samples, and by the pixels
// ImageMagick reads back; JPEG files decoded by the TIFF library; the parameters' errors, the
// alignments, tags, the colour cube, YCbCr units, the write ring and failing allocations.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/filedev.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sqm/pool.h"
#include "pfvra/tiff/tiff_writer.h"
#include "tests/pfvra/images/test_buffers.h"
#include "tests/pfvra/tiff/tiff_test_util.h"

namespace {

struct param {
    const char *name;
    const char *text;
    f64 number;
};

// What the device is given: the page's pixels, 4 bytes each, and the parameters.
struct page_spec {
    i32 width, height;                     // at 1 pixel per mm
    std::vector<param> params;
    std::function<u32(i32 x, i32 y)> pixel;
};

u32 pattern(i32 x, i32 y)
{
    u32 r = (u32)(x * 37 + y * 11) & 255, g = (u32)(x * 5 + y * 29 + 60) & 255, b = (u32)((x ^ y) * 13) & 255;
    u32 a = (u32)((x * 7 + y * 3) % 9) * 30 + 15;
    return r | g << 8 | b << 16 | a << 24;
}

// Channels at the cube's corners only (0 or 255), where colour conversion is exact.
u32 corners(i32 x, i32 y)
{
    u32 c = (u32)(x + 3 * y) % 8;
    return (c & 4 ? 255u : 0u) | (c & 2 ? 255u : 0u) << 8 | (c & 1 ? 255u : 0u) << 16 | 255u << 24;
}

class TiffWrite : public tt::tiff_test {
protected:
    void SetUp() override
    {
        tt::tiff_test::SetUp();
        ASSERT_EQ(pri_registry_init(), 1);
        ASSERT_EQ(tiff_device_register(), 1);
        std::filesystem::create_directories(machine.host("C:\\out"));
        tb::reset();
    }
    void TearDown() override
    {
        pri_registry_exit();
        tt::tiff_test::TearDown();
    }
    // The case's parameters first: the first value given for a name is the one that counts.
    void set_params(const page_spec &p)
    {
        pri_clear_params();
        for (auto &q : p.params)
            pri_set_param(q.name, q.text, q.number);
        pri_set_param("image_area_min_x", nullptr, 0);
        pri_set_param("image_area_min_y", nullptr, 0);
        pri_set_param("image_area_max_x", nullptr, p.width);
        pri_set_param("image_area_max_y", nullptr, p.height);
        pri_set_param("resolution_x", nullptr, 1);
        pri_set_param("resolution_y", nullptr, 1);
        pri_set_param("render_filename", "C:\\out\\page%s.tif", 0);
    }
    // Opens the device and writes one page (rows in bands of 3); the file's host path, or "".
    std::string write(const page_spec &p, device_record **keep = nullptr)
    {
        set_params(p);
        return write_page(p, keep);
    }
    // The same with the parameters already set.
    std::string write_page(const page_spec &p, device_record **keep = nullptr)
    {
        device_record *d = pri_open_device("tiff", 1, nullptr);
        if (!d)
            return "";
        int ok = d->ops->begin_page(d, 1, "1");
        for (i32 y = 0; ok && y < d->height; y += 3) {
            i32 n = std::min(3, d->height - y);
            std::vector<u32> px((size_t)n * d->width);
            for (i32 j = 0; j < n; j++)
                for (i32 x = 0; x < d->width; x++)
                    px[(size_t)j * d->width + x] = p.pixel(std::min(x, p.width - 1), std::min(y + j, p.height - 1));
            ok = d->ops->put_band(d, (edil_band_buffer *)tb::make(px));
        }
        int repeat;
        ok = ok && d->ops->end_page(d, &repeat);
        if (keep)
            *keep = d;
        else
            d->ops->destroy(d);
        return ok ? machine.host("C:\\out\\page1.tif") : "";
    }
};

// ---- the model of what a file must hold ----

struct layout {
    const char *photometric;   // device parameter value
    i32 bits;
    const char *alpha;         // "none", "associated", "unassociated"
};

i32 samples_of(const layout &l)
{
    std::string p = l.photometric;
    i32 n = p == "minisblack" || p == "miniswhite" ? 1 : p == "separated" ? 4 : 3;
    return n + (strcmp(l.alpha, "none") != 0);
}

// The written samples of one pixel, before packing.
std::vector<u8> samples(const layout &l, u32 px)
{
    u8 b[4] = {(u8)px, (u8)(px >> 8), (u8)(px >> 16), (u8)(px >> 24)};
    std::string p = l.photometric;
    std::vector<u8> out;
    if (p == "minisblack" || p == "miniswhite")
        out = {b[0]};
    else if (p == "separated")
        out = {b[0], b[1], b[2], b[3]};
    else
        out = {b[0], b[1], b[2]};
    if (!strcmp(l.alpha, "associated"))
        for (auto &v : out)
            v = (u8)((v * b[3] + 127) / 255);
    if (p == "lab")   // a* and b* are stored signed
        out[1] ^= 0x80, out[2] ^= 0x80;
    if (strcmp(l.alpha, "none") != 0)
        out.push_back(b[3]);
    for (auto &v : out) {
        if (l.bits == 1 && out.size() == 1)
            v = v >= 128;
        else
            v = (u8)(v >> (8 - l.bits));
        if (p == "miniswhite")
            v = (u8)(~v & ((1 << l.bits) - 1));
    }
    return out;
}

// The linear-RGB corners to inks of the built-in separation.
u32 inks(u32 px)
{
    int r = px & 255 ? 1 : 0, g = px >> 8 & 255 ? 1 : 0, b = px >> 16 & 255 ? 1 : 0;
    int c = !r, m = !g, y = !b, k = !r && !g && !b;
    if (k)
        c = m = y = 0;
    return (c ? 255u : 0u) | (m ? 255u : 0u) << 8 | (y ? 255u : 0u) << 16 | (k ? 255u : 0u) << 24;
}

// The reference file: the model's samples packed most significant first into contiguous rows,
// written by raw2tiff (8 bits) or through the TIFF library (fewer bits, which raw2tiff lacks).
std::string reference(const std::string &dir, const std::string &name, const layout &l, i32 w, i32 h,
                      const std::function<u32(i32, i32)> &pixel, std::string &script)
{
    i32 n = samples_of(l);
    u32 row_bytes = (u32)(w * n * l.bits + 7) / 8;
    std::string raw((size_t)row_bytes * h, '\0');
    for (i32 y = 0; y < h; y++) {
        u32 bit = 0;
        for (i32 x = 0; x < w; x++)
            for (u8 v : samples(l, pixel(x, y)))
                for (i32 k = l.bits - 1; k >= 0; k--, bit++)
                    if (v >> k & 1)
                        raw[(size_t)y * row_bytes + bit / 8] |= (char)(0x80 >> (bit % 8));
    }
    std::string out = dir + "/" + name + ".tif";
    std::string p = l.photometric;
    const char *photo = p == "separated" ? "cmyk" : p == "lab" ? "cielab" : p.c_str();
    if (l.bits == 8) {
        tt::spit(dir + "/" + name + ".raw", raw);
        script += "raw2tiff -w " + std::to_string(w) + " -l " + std::to_string(h) + " -b " + std::to_string(n) +
                  " -d byte -i pixel -c none -p " + photo + " " + dir + "/" + name + ".raw " + out + "\n";
        return out;
    }
    TIFF *t = TIFFOpen(out.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, (u32)w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, (u32)h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, (u16)l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, (u16)n);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p == "miniswhite" ? PHOTOMETRIC_MINISWHITE : p == "separated" ? PHOTOMETRIC_SEPARATED
                                                                                : p == "rgb" ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    for (i32 y = 0; y < h; y++)
        TIFFWriteScanline(t, &raw[(size_t)y * row_bytes], (u32)y, 0);
    TIFFClose(t);
    return out;
}

// What ImageMagick must read back, as RGBA.
u32 shown(const layout &l, u32 px)
{
    std::vector<u8> s = samples(l, px);
    std::string p = l.photometric;
    auto scale = [&](u8 v) { return (u32)(l.bits == 8 ? v : v * 255 / ((1 << l.bits) - 1)); };
    u32 a = strcmp(l.alpha, "none") ? scale(s.back()) : 255;
    if (p == "minisblack" || p == "miniswhite") {
        u32 g = scale(s[0]);
        if (p == "miniswhite")
            g = 255 - g;
        return g | g << 8 | g << 16 | a << 24;
    }
    if (p == "separated") {
        u32 k = scale(s[3]), rgb[3];
        for (int i = 0; i < 3; i++)
            rgb[i] = 255 - std::min(255u, k + scale(s[i]) * (255 - k) / 255);
        return rgb[0] | rgb[1] << 8 | rgb[2] << 16 | 255u << 24;
    }
    // RGB; associated colour read back divided by alpha.
    u32 c[3];
    for (int i = 0; i < 3; i++) {
        c[i] = scale(s[i]);
        if (!strcmp(l.alpha, "associated") && a)
            c[i] = std::min(255u, (c[i] * 255 + a / 2) / a);
    }
    return c[0] | c[1] << 8 | c[2] << 16 | a << 24;
}

// Compares what ImageMagick read (`out`, RGBA rows) with the model's pixels.
std::string check_with_magick(const std::string &out, i32 w, i32 h, const std::function<u32(i32, i32)> &want, int tol)
{
    if (out.size() != (size_t)w * h * 4)
        return "ImageMagick read " + std::to_string(out.size()) + " bytes";
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            u32 e = want(x, y);
            const u8 *g = (const u8 *)out.data() + ((size_t)y * w + x) * 4;
            int alpha = e >> 24;
            for (int c = 0; c < 4; c++) {
                if (alpha == 0 && c < 3)
                    continue;
                int ev = (int)(e >> (8 * c) & 255);
                int t = tol + (c < 3 && alpha < 255 && alpha ? 255 / alpha : 0);
                if (abs(ev - g[c]) > t)
                    return "pixel " + std::to_string(x) + "," + std::to_string(y) + " byte " + std::to_string(c) +
                           ": read " + std::to_string(g[c]) + ", wanted " + std::to_string(ev);
            }
        }
    return "";
}

struct write_case {
    const char *what;
    layout l;
    std::vector<param> params;
    bool use_corners;
    bool magick = true;   // ImageMagick turns Lab into sRGB: those pages are left to tiffcmp
};

TEST_F(TiffWrite, PageLayoutsAndCompressionsPassTheTiffToolsAndImageMagick)
{
    const write_case cases[] = {
        {"RGB, defaults", {"rgb", 8, "none"}, {}, false},
        {"RGB, PackBits strips of 5", {"rgb", 8, "none"}, {{"compression", "packbits", 0}, {"strip_lines", nullptr, 5}}, false},
        // Uncompressed strips of one row go to the file from the row itself (as wide pages' strips do).
        {"RGB, strips of one row", {"rgb", 8, "none"}, {{"strip_lines", nullptr, 1}}, false},
        {"RGBA unassociated (direct), strips of one row", {"rgb", 8, "unassociated"}, {{"output_alpha", "unassociated", 0}, {"strip_lines", nullptr, 1}}, false},
        {"RGBA associated, strips of one row", {"rgb", 8, "associated"}, {{"output_alpha", "associated", 0}, {"strip_lines", nullptr, 1}}, false},
        {"grey 4, strips of one row", {"minisblack", 4, "none"}, {{"photometric", "minisblack", 0}, {"bits_per_sample", nullptr, 4}, {"strip_lines", nullptr, 1}}, false},
        {"CMYK, strips of one row", {"separated", 8, "none"}, {{"photometric", "separated", 0}, {"strip_lines", nullptr, 1}}, true},
        {"RGB tiles", {"rgb", 8, "none"}, {{"organization", "tiled", 0}, {"tile_pixels", nullptr, 16}, {"tile_lines", nullptr, 16}}, false},
        {"RGB tiles, PackBits", {"rgb", 8, "none"}, {{"organization", "tiled", 0}, {"compression", "packbits", 0}, {"tile_pixels", nullptr, 32}}, false},
        {"RGB planes, PackBits", {"rgb", 8, "none"}, {{"planar_config", "separate", 0}, {"compression", "packbits", 0}}, false},
        {"RGB planes in tiles", {"rgb", 8, "none"}, {{"planar_config", "separate", 0}, {"organization", "tiled", 0}, {"tile_pixels", nullptr, 16}, {"tile_lines", nullptr, 16}}, false},
        {"RGBA unassociated (direct)", {"rgb", 8, "unassociated"}, {{"output_alpha", "unassociated", 0}}, false},
        {"RGBA associated, PackBits", {"rgb", 8, "associated"}, {{"output_alpha", "associated", 0}, {"compression", "packbits", 0}}, false},
        {"RGBA associated planes", {"rgb", 8, "associated"}, {{"output_alpha", "associated", 0}, {"planar_config", "separate", 0}}, false},
        {"grey 8", {"minisblack", 8, "none"}, {{"photometric", "minisblack", 0}}, false},
        {"grey 4, PackBits", {"minisblack", 4, "none"}, {{"photometric", "minisblack", 0}, {"bits_per_sample", nullptr, 4}, {"compression", "packbits", 0}}, false},
        {"grey 2 tiles", {"minisblack", 2, "none"}, {{"photometric", "minisblack", 0}, {"bits_per_sample", nullptr, 2}, {"organization", "tiled", 0}}, false},
        {"grey 1, Group 4", {"minisblack", 1, "none"}, {{"photometric", "minisblack", 0}, {"bits_per_sample", nullptr, 1}, {"compression", "fax4", 0}}, false},
        {"white 1, Group 3", {"miniswhite", 1, "none"}, {{"photometric", "miniswhite", 0}, {"bits_per_sample", nullptr, 1}, {"compression", "fax3", 0}}, false},
        {"white 8, PackBits", {"miniswhite", 8, "none"}, {{"photometric", "miniswhite", 0}, {"compression", "packbits", 0}}, false},
        {"grey with alpha", {"minisblack", 8, "unassociated"}, {{"photometric", "minisblack", 0}, {"output_alpha", "unassociated", 0}}, false},
        {"CMYK", {"separated", 8, "none"}, {{"photometric", "separated", 0}}, true},
        {"CMYK planes, tiles, PackBits", {"separated", 8, "none"}, {{"photometric", "separated", 0}, {"planar_config", "separate", 0}, {"organization", "tiled", 0}, {"compression", "packbits", 0}, {"tile_pixels", nullptr, 16}, {"tile_lines", nullptr, 16}}, true},
        {"CMYK 1 bit", {"separated", 1, "none"}, {{"photometric", "separated", 0}, {"bits_per_sample", nullptr, 1}}, true},
        {"Lab, PackBits", {"lab", 8, "none"}, {{"photometric", "lab", 0}, {"compression", "packbits", 0}}, false, false},
    };
    // Every file is written first; the tools then run from one script and ImageMagick once (each
    // process costs more than its work here).
    const i32 W = 45, H = 37;
    const size_t N = sizeof cases / sizeof cases[0];
    std::string dir = machine.dir(), script = "cd " + dir + "\n", files, magick;
    struct made_file { i32 w, h; std::function<u32(i32, i32)> model; };
    std::vector<made_file> made;
    for (size_t i = 0; i < N; i++) {
        const write_case &c = cases[i];
        page_spec p{W, H, c.params, c.use_corners ? corners : pattern};
        std::string file = write(p);
        ASSERT_NE(file, "") << c.what << ": " << (err_pending() ? err_format() : "");
        std::string name = "case" + std::to_string(i);
        std::filesystem::copy_file(file, dir + "/" + name + ".tif", std::filesystem::copy_options::overwrite_existing);
        TIFF *t = TIFFOpen(file.c_str(), "r");
        u32 fw = 0, fh = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &fw);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &fh);
        TIFFClose(t);
        auto model = [l = c.l, pixel = p.pixel, W, H](i32 x, i32 y) {
            u32 px = pixel(std::min(x, W - 1), std::min(y, H - 1));
            return strcmp(l.photometric, "separated") ? px : inks(px);
        };
        made.push_back({(i32)fw, (i32)fh, model});
        std::string ref = reference(dir, "ref" + std::to_string(i), c.l, (i32)fw, (i32)fh, model, script);
        // tiffcmp reads neither tiles nor planes of compressed data out of order: those files are
        // decoded first, then made contiguous strips.
        bool normalise = c.params.end() != std::find_if(c.params.begin(), c.params.end(), [](const param &q) {
            return !strcmp(q.name, "organization") || !strcmp(q.name, "planar_config");
        });
        std::string cmp = name + ".tif";
        if (normalise) {
            script += "tiffcp -c none " + name + ".tif p" + name + ".tif && tiffcp -p contig -s p" + name + ".tif n" + name + ".tif\n";
            cmp = "n" + name + ".tif";
        }
        script += "echo '== " + std::to_string(i) + "'; tiffcmp -t " + ref + " " + cmp + "; echo \"rc=$?\"\n";
        files += " " + name + ".tif";
        if (c.magick)
            magick += " '(' " + name + ".tif -depth 8 -write rgba:" + name + ".rgba +delete ')'";
    }
    script += "echo '== info'; tiffinfo -D" + files + " 2>&1 >/dev/null\n";
    script += tt::magick() + " -respect-parentheses" + magick + " xc: null:\n";
    tt::spit(dir + "/check.sh", script);
    std::string out;
    tt::run("bash " + dir + "/check.sh", &out, true);
    for (size_t i = 0; i < N; i++) {
        std::string mark = "== " + std::to_string(i) + "\n";
        size_t a = out.find(mark), b = out.find("== ", a + mark.size());
        std::string part = a == std::string::npos ? "missing" : out.substr(a + mark.size(), b - a - mark.size());
        // tiffcmp -t still lists the tags that differ; only the data counts here.
        EXPECT_TRUE(part.find("Scanline") == std::string::npos && part.find("rc=0") != std::string::npos)
            << cases[i].what << ": " << part.substr(0, 300);
        std::string rgba = tt::slurp(dir + "/case" + std::to_string(i) + ".rgba");
        if (cases[i].magick) {
            auto want = [&](i32 x, i32 y) { return shown(cases[i].l, made[i].model(x, y)); };
            EXPECT_EQ(check_with_magick(rgba, made[i].w, made[i].h, want, 1), "") << cases[i].what;
        }
    }
    std::string info = out.substr(out.find("== info"));
    EXPECT_TRUE(info.find("rror") == std::string::npos && info.find("arning") == std::string::npos) << info.substr(0, 600);
}

struct error_case {
    const char *what;
    std::vector<param> params;
    i32 code;
};

TEST_F(TiffWrite, PalettePagesAreDitheredToTheCube)
{
    page_spec p{40, 20, {{"photometric", "palette", 0}, {"output_alpha", "unassociated", 0}}, pattern};
    std::string file = write(p);
    ASSERT_NE(file, "");
    std::string rgba;
    ASSERT_EQ(tt::run(tt::magick() + " " + file + " -depth 8 rgba:-", &rgba), 0);
    ASSERT_EQ(rgba.size(), 40u * 20 * 4);
    // Every colour read back is a colour of the cube, less than one of its steps from the page's.
    const f64 step[3] = {255 / 5.0, 255 / 6.0, 255 / 4.0};
    for (i32 y = 0; y < 20; y++)
        for (i32 x = 0; x < 40; x++) {
            u32 px = pattern(x, y);
            const u8 *g = (const u8 *)rgba.data() + ((size_t)y * 40 + x) * 4;
            for (int c = 0; c < 3; c++) {
                f64 level = g[c] / step[c];
                ASSERT_NEAR(level, std::round(level), 0.02) << x << "," << y << " " << c;
                ASSERT_LT(std::fabs(g[c] - (f64)(px >> (8 * c) & 255)), step[c]) << x << "," << y << " " << c;
            }
            ASSERT_EQ(g[3], px >> 24) << x << "," << y;
        }
}

TEST_F(TiffWrite, BadParametersRefuseTheOpen)
{
    machine.write("C:\\WINDOWS\\SYSTEM32\\trad.ss", tt::slurp(pf_source_path("data/trad.ss")));
    machine.write("C:\\maps\\cmyk.csc", tt::colour_table(4, [](int, int, int, int *) {}));
    machine.write("C:\\maps\\rgb.csc", tt::colour_table(3, [](int, int, int, int *) {}));
    const param ycbcr = {"photometric", "ycbcr", 0}, jpeg = {"compression", "jpeg", 0};
    const param cells = {"halftone_cells", "[pf]trad.ss", 0}, one_bit = {"bits_per_sample", nullptr, 1};
    const error_case cases[] = {
        {"lzw", {{"compression", "lzw", 0}}, TIFFW_ERR_VALUE},
        {"organization", {{"organization", "tiles", 0}}, TIFFW_ERR_VALUE},
        {"photometric", {{"photometric", "cmyk", 0}}, TIFFW_ERR_VALUE},
        {"alpha", {{"output_alpha", "yes", 0}}, TIFFW_ERR_VALUE},
        {"planar", {{"planar_config", "Separate", 0}}, TIFFW_ERR_VALUE},
        {"bits 3", {{"bits_per_sample", nullptr, 3}}, TIFFW_ERR_BITS},
        {"colour tag", {{"output_color_tag", "nothing", 0}}, TIFFW_ERR_COLOR_TAG},
        {"no colour map file", {{"output_color_map", "C:\\maps\\none.csc", 0}}, 601002},
        {"colour map of 4 outputs", {{"output_color_map", "C:\\maps\\cmyk.csc", 0}}, TIFFW_ERR_MAP_CHANNELS},
        {"grey from a map of 3 outputs", {{"photometric", "minisblack", 0}, {"output_color_map", "C:\\maps\\rgb.csc", 0}}, TIFFW_ERR_MAP_CHANNELS},
        {"subsampling 3", {ycbcr, {"h_subsampling", nullptr, 3}}, TIFFW_ERR_SUBSAMPLING},
        {"vertical above horizontal", {ycbcr, {"h_subsampling", nullptr, 2}, {"v_subsampling", nullptr, 4}}, TIFFW_ERR_SUB_ORDER},
        {"YCbCr at 4 bits", {ycbcr, {"bits_per_sample", nullptr, 4}}, TIFFW_ERR_BITS_COLOUR},
        {"Lab at 1 bit", {{"photometric", "lab", 0}, one_bit}, TIFFW_ERR_BITS_COLOUR},
        {"palette at 4 bits", {{"photometric", "palette", 0}, {"bits_per_sample", nullptr, 4}}, TIFFW_ERR_BITS_PALETTE},
        {"JPEG at 4 bits", {jpeg, {"bits_per_sample", nullptr, 4}}, TIFFW_ERR_BITS_JPEG},
        {"JPEG in planes", {jpeg, {"planar_config", "separate", 0}}, TIFFW_ERR_PLANAR_JPEG},
        {"JPEG palette", {jpeg, {"photometric", "palette", 0}}, TIFFW_ERR_PHOTOMETRIC_JPEG},
        {"JPEG CMYK", {jpeg, {"photometric", "separated", 0}}, TIFFW_ERR_PHOTOMETRIC_JPEG},
        {"quantisation table", {jpeg, {"jpeg_luma_q", "1 2 3", 0}}, TIFFW_ERR_QUANT},
        {"Huffman table", {jpeg, {"jpeg_luma_hac", "0 0 1", 0}}, TIFFW_ERR_HUFFMAN},
        {"Huffman symbol above 255", {jpeg, {"jpeg_luma_hdc", "1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 300", 0}}, TIFFW_ERR_HUFFMAN},
        {"halftone at 8 bits", {cells}, TIFFW_ERR_BITS_HALFTONE},
        {"halftone, unequal resolutions", {cells, one_bit, {"resolution_x", nullptr, 2}}, TIFFW_ERR_HALFTONE_RES},
        {"halftone frequency 0", {cells, one_bit, {"halftone_freq", nullptr, 0}}, TIFFW_ERR_FREQUENCY},
        {"reduction 0", {cells, one_bit, {"halftone_reduction_factor", nullptr, 0}}, TIFFW_ERR_REDUCTION},
        {"reduction of the block width", {cells, one_bit, {"halftone_reduction_factor", nullptr, 64}}, TIFFW_ERR_REDUCTION},
        {"no screen file", {{"halftone_cells", "C:\\none.ss", 0}, one_bit}, 601013},
    };
    for (auto &c : cases) {
        err_clear();
        set_params(page_spec{40, 30, c.params, pattern});
        device_record *d = pri_open_device("tiff", 1, nullptr);
        EXPECT_EQ(d, nullptr) << c.what;
        EXPECT_EQ(err_code(), c.code) << c.what;
        if (d)
            d->ops->destroy(d);
    }
    // The text of the first one names the parameter and the value.
    err_clear();
    set_params(page_spec{40, 30, {{"compression", "lzw", 0}}, pattern});
    EXPECT_EQ(pri_open_device("tiff", 1, nullptr), nullptr);
    EXPECT_NE(std::string(err_format()).find("lzw"), std::string::npos) << err_format();
    err_clear();
    // No image area at all.
    pri_clear_params();
    EXPECT_EQ(pri_open_device("tiff", 1, nullptr), nullptr);
    EXPECT_EQ(err_code(), FILEDEV_ERR_AREA);
    err_clear();
    // Flag 0 gives a bare record.
    device_record *bare = pri_open_device("tiff", 0, nullptr);
    ASSERT_NE(bare, nullptr);
    bare->ops->destroy(bare);
}

// The file's fields through the TIFF library.
struct file_fields {
    u32 w = 0, h = 0, rows = 0, tw = 0, tl = 0;
    u16 sub_h = 0, sub_v = 0, unit = 0;
    f32 xres = 0;
    std::string software;
};

file_fields fields_of(const std::string &path)
{
    file_fields f;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return f;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &f.w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &f.h);
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &f.rows);
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &f.tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &f.tl);
    TIFFGetField(t, TIFFTAG_YCBCRSUBSAMPLING, &f.sub_h, &f.sub_v);
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &f.unit);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &f.xres);
    char *sw = nullptr;
    if (TIFFGetField(t, TIFFTAG_SOFTWARE, &sw))
        f.software = sw;
    TIFFClose(t);
    return f;
}

TEST_F(TiffWrite, DefaultTagsAndColourCube)
{
    rip.platform_name = "Linux";
    rip.platform_number = 1.5;
    page_spec p{20, 10, {}, pattern};
    set_params(p);
    pri_clear_params();
    pri_set_param("image_area_min_x", nullptr, 0);
    pri_set_param("image_area_min_y", nullptr, 0);
    pri_set_param("image_area_max_x", nullptr, 20);
    pri_set_param("image_area_max_y", nullptr, 10);
    pri_set_param("render_filename", "C:\\out\\page%s.tif", 0);
    device_record *d = pri_open_device("tiff", 1, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->render_space, CSC_RGB);
    d->ops->destroy(d);
    p.params = {{"resolution_x", nullptr, IMAGE_DEFAULT_RESOLUTION}, {"resolution_y", nullptr, IMAGE_DEFAULT_RESOLUTION}};
    std::string file = write(p);
    ASSERT_NE(file, "");
    file_fields f = fields_of(file);
    EXPECT_EQ(f.unit, RESUNIT_CENTIMETER);
    EXPECT_NEAR(f.xres, 28.34645669291339, 1e-4);
    EXPECT_EQ(f.software, "Plenfold [Linux, 1.500000]");
    TIFF *t = TIFFOpen(file.c_str(), "r");
    f32 *rbw = nullptr, *white = nullptr, *prim = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_REFERENCEBLACKWHITE, &rbw));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_WHITEPOINT, &white));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_PRIMARYCHROMATICITIES, &prim));
    EXPECT_EQ(std::vector<f32>(rbw, rbw + 6), (std::vector<f32>{0, 255, 0, 255, 0, 255}));
    EXPECT_NEAR(white[0], 0.3127, 1e-6);
    EXPECT_NEAR(prim[3], 0.595, 1e-6);
    u16 compression = 0, planar = 0, bits = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    EXPECT_EQ(compression, COMPRESSION_NONE);
    EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
    EXPECT_EQ(bits, 8);
    TIFFClose(t);
    // The palette's cube: entry 175 full red, 209 white, 210 onwards black.
    p.params = {{"photometric", "palette", 0}, {"software", "mine", 0}};
    file = write(p);
    ASSERT_NE(file, "");
    EXPECT_EQ(fields_of(file).software, "mine");
    t = TIFFOpen(file.c_str(), "r");
    u16 *r, *g, *b;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b));
    EXPECT_EQ(r[175], 65535);
    EXPECT_EQ(g[175], 0);
    EXPECT_EQ(b[175], 0);
    EXPECT_EQ(r[209] & g[209] & b[209], 65535);
    for (int i = 210; i < 256; i++)
        ASSERT_EQ(r[i] | g[i] | b[i], 0) << i;
    TIFFClose(t);
    rip.platform_name = nullptr;
    rip.platform_number = 0;
}

// Colour table files: the separation's file gives the CMYK samples itself; an output map becomes
// the device converter.
TEST_F(TiffWrite, ColourTableFilesConvertTheOutput)
{
    // C, M, Y the inverse of R, G, B and a constant K, which the built-in separation never gives.
    machine.write("C:\\maps\\inks.csc", tt::colour_table(4, [](int r, int g, int b, int *v) {
        v[0] = 255 - 255 * r, v[1] = 255 - 255 * g, v[2] = 255 - 255 * b, v[3] = 51;
    }));
    machine.write("C:\\maps\\rgb.csc", tt::colour_table(3, [](int, int, int, int *) {}));
    machine.write("C:\\maps\\grey.csc", tt::colour_table(1, [](int, int, int, int *) {}));
    const param separated = {"photometric", "separated", 0};
    page_spec p{8, 3, {separated, {"cmyk_from_linear_map", "C:\\maps\\inks.csc", 0}}, corners};
    std::string file = write(p);
    ASSERT_NE(file, "") << err_code();
    TIFF *t = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(t, nullptr);
    u8 row[8 * 4];
    for (i32 y = 0; y < 3; y++) {
        ASSERT_EQ(TIFFReadScanline(t, row, (u32)y, 0), 1);
        for (i32 x = 0; x < 8; x++) {
            u32 px = corners(x, y);
            const u8 want[4] = {(u8)(255 - (px & 255)), (u8)(255 - (px >> 8 & 255)), (u8)(255 - (px >> 16 & 255)), 51};
            ASSERT_EQ(memcmp(&row[x * 4], want, 4), 0) << x << "," << y;
        }
    }
    TIFFClose(t);
    // A separation file of 3 outputs fails the first page.
    err_clear();
    p.params[1] = {"cmyk_from_linear_map", "C:\\maps\\rgb.csc", 0};
    EXPECT_EQ(write(p), "");
    EXPECT_EQ(err_code(), TIFFW_ERR_MAP_CHANNELS);
    ASSERT_EQ(rip.err.arg_count, 5);
    EXPECT_STREQ(rip.err.args[0], "cmyk_from_linear_map");
    EXPECT_STREQ(rip.err.args[2], "3");
    EXPECT_STREQ(rip.err.args[4], "4");
    // Output maps: grey output takes one of 1 output, RGB one of 3; the device space is then 0.
    const struct {
        const char *photometric, *map;
        i32 outputs;
    } maps[] = {{"minisblack", "C:\\maps\\grey.csc", 1}, {"rgb", "C:\\maps\\rgb.csc", 3}};
    for (auto &m : maps) {
        err_clear();
        set_params(page_spec{8, 3, {{"photometric", m.photometric, 0}, {"output_color_map", m.map, 0}}, corners});
        device_record *d = pri_open_device("tiff", 1, nullptr);
        ASSERT_NE(d, nullptr) << m.photometric << " " << err_code();
        EXPECT_EQ(d->render_space, 0);
        ASSERT_NE(d->render_converter, nullptr);
        EXPECT_EQ(d->render_converter->out_count, m.outputs);
        d->ops->destroy(d);
    }
}

TEST_F(TiffWrite, AlignmentsOfThePage)
{
    // Separated 1-bit contiguous rows fill 16 bits: 10 pixels become 12.
    page_spec p{10, 4, {{"photometric", "separated", 0}, {"bits_per_sample", nullptr, 1}}, corners};
    std::string file = write(p);
    ASSERT_NE(file, "");
    EXPECT_EQ(fields_of(file).w, 12u);
    // Tiles as wide as the image, raised to 16; a last tile row repeats the image's last row.
    p = page_spec{30, 100, {{"organization", "tiled", 0}, {"tile_pixels", nullptr, 0}, {"tile_lines", nullptr, 64}}, pattern};
    file = write(p);
    ASSERT_NE(file, "");
    file_fields f = fields_of(file);
    EXPECT_EQ(f.tw, 32u);
    EXPECT_EQ(f.tl, 64u);
    TIFF *t = TIFFOpen(file.c_str(), "r");
    std::vector<u8> tile(TIFFTileSize(t));
    ASSERT_GT(TIFFReadTile(t, tile.data(), 0, 64, 0, 0), 0);
    for (int y = 100 - 64; y < 64; y++)
        ASSERT_EQ(memcmp(&tile[(size_t)y * 32 * 3], &tile[(size_t)(99 - 64) * 32 * 3], 32 * 3), 0) << y;
    TIFFClose(t);
    // YCbCr without JPEG: 101 x 51 becomes 102 x 52 in 2 x 2 units whose chroma is the mean.
    p = page_spec{101, 51, {{"photometric", "ycbcr", 0}}, pattern};
    file = write(p);
    ASSERT_NE(file, "");
    f = fields_of(file);
    EXPECT_EQ(f.w, 102u);
    EXPECT_EQ(f.h, 52u);
    EXPECT_EQ(f.sub_h, 2);
    EXPECT_EQ(f.sub_v, 2);
    t = TIFFOpen(file.c_str(), "r");
    std::vector<u8> raw(TIFFStripSize(t));
    ASSERT_GT(TIFFReadRawStrip(t, 0, raw.data(), (tmsize_t)raw.size()), 0);
    TIFFClose(t);
    for (int u = 0; u < 51; u++) {
        const u8 *unit = &raw[(size_t)u * 6];
        u32 cb = 0, cr = 0;
        for (int k = 0; k < 4; k++) {
            u32 px = pattern(std::min(2 * u + k % 2, 100), k / 2);
            ASSERT_EQ(unit[k], (u8)px) << u;
            cb += px >> 8 & 255, cr += px >> 16 & 255;
        }
        ASSERT_EQ(unit[4], (cb + 2) / 4) << u;
        ASSERT_EQ(unit[5], (cr + 2) / 4) << u;
    }
    // YCbCr with JPEG: 2 x 1 and strips of 8 rows; 2 x 2 gives strips of 16.
    p = page_spec{40, 30, {{"photometric", "ycbcr", 0}, {"compression", "jpeg", 0}}, pattern};
    f = fields_of(write(p));
    EXPECT_EQ(f.sub_h, 2);
    EXPECT_EQ(f.sub_v, 1);
    EXPECT_EQ(f.rows, 8u);
    p.params.push_back({"v_subsampling", nullptr, 2});
    f = fields_of(write(p));
    EXPECT_EQ(f.sub_v, 2);
    EXPECT_EQ(f.rows, 16u);
}

TEST_F(TiffWrite, AssociatedAlphaIsPremultiplied)
{
    page_spec p{3, 1, {{"output_alpha", "associated", 0}}, [](i32, i32) { return 255u | 128u << 8 | 0u << 16 | 128u << 24; }};
    std::string file = write(p);
    ASSERT_NE(file, "");
    TIFF *t = TIFFOpen(file.c_str(), "r");
    u8 row[12];
    ASSERT_EQ(TIFFReadScanline(t, row, 0, 0), 1);
    TIFFClose(t);
    EXPECT_EQ(std::vector<u8>(row, row + 4), (std::vector<u8>{128, 64, 0, 128}));
}

// JPEG pages: every layout decoded by the TIFF library and read back by ImageMagick and by the
// reader, close to what was rendered.
TEST_F(TiffWrite, JpegPagesDecodeElsewhere)
{
    auto smooth = [](i32 x, i32 y) {
        return (u32)(x * 4) | (u32)(y * 5) << 8 | (u32)(128 + x - y) << 16 | (u32)(200 - x) << 24;
    };
    const param jpeg = {"compression", "jpeg", 0}, q = {"quality", nullptr, 95};
    struct { const char *what; std::vector<param> params; bool ycc, grey, alpha; } cases[] = {
        {"RGB strips", {jpeg, q}, false, false, false},
        {"RGB tiles", {jpeg, q, {"organization", "tiled", 0}, {"tile_pixels", nullptr, 16}, {"tile_lines", nullptr, 16}}, false, false, false},
        {"RGBA strips", {jpeg, q, {"output_alpha", "unassociated", 0}}, false, false, true},
        {"grey", {jpeg, q, {"photometric", "minisblack", 0}}, false, true, false},
        {"grey with alpha", {jpeg, q, {"photometric", "minisblack", 0}, {"output_alpha", "unassociated", 0}}, false, true, true},
        {"white", {jpeg, q, {"photometric", "miniswhite", 0}}, false, true, false},
        {"YCbCr 2 x 1", {jpeg, q, {"photometric", "ycbcr", 0}}, true, false, false},
        {"YCbCr 2 x 2 tiles", {jpeg, q, {"photometric", "ycbcr", 0}, {"v_subsampling", nullptr, 2}, {"organization", "tiled", 0}}, true, false, false},
    };
    const i32 W = 45, H = 40;
    for (auto &c : cases) {
        std::string file = write(page_spec{W, H, c.params, smooth});
        ASSERT_NE(file, "") << c.what << ": " << (err_pending() ? err_format() : "");
        if (getenv("TIFF_KEEP"))
            std::filesystem::copy_file(file, std::string(getenv("TIFF_KEEP")) + "/j" + std::to_string(&c - cases) + ".tif",
                                       std::filesystem::copy_options::overwrite_existing);
        std::string said;
        EXPECT_EQ(tt::run("tiffcp -c none " + file + " " + machine.dir() + "/dec.tif", &said, true), 0) << c.what << said;
        EXPECT_EQ(said, "") << c.what;
        std::string rgba;
        ASSERT_EQ(tt::run(tt::magick() + " " + file + " -depth 8 rgba:-", &rgba), 0) << c.what;
        i32 FW = (i32)fields_of(file).w;   // YCbCr widths are a multiple of the subsampling
        ASSERT_EQ(rgba.size(), (size_t)FW * H * 4) << c.what;
        int worst = 0;
        for (i32 y = 0; y < H; y++)
            for (i32 x = 0; x < W; x++) {
                u32 px = smooth(x, y);
                f64 v[4] = {(f64)(px & 255), (f64)(px >> 8 & 255), (f64)(px >> 16 & 255), (f64)(px >> 24)};
                if (c.ycc) {
                    f64 yy = v[0], cb = v[1] - 128, cr = v[2] - 128;
                    v[0] = yy + 1.402 * cr, v[1] = yy - 0.344136 * cb - 0.714136 * cr, v[2] = yy + 1.772 * cb;
                }
                if (c.grey)
                    v[1] = v[2] = v[0];
                if (!c.alpha)
                    v[3] = 255;
                // ImageMagick reads JPEG RGB data with alpha through the TIFF library's RGBA
                // interface, which gives colour multiplied by alpha.
                for (int k = 0; k < 3 && c.alpha && !c.grey; k++)
                    v[k] = v[k] * v[3] / 255;
                for (int k = 0; k < 4; k++) {
                    int e = (int)std::lround(std::clamp(v[k], 0.0, 255.0));
                    worst = std::max(worst, abs(e - (u8)rgba[((size_t)y * FW + x) * 4 + k]));
                }
            }
        EXPECT_LE(worst, 6) << c.what;
        // The reader takes the file back.
        image_source *s = image_handler_open(IMAGE_KIND_FILE, file.c_str(), nullptr, nullptr, 0);
        ASSERT_NE(s, nullptr) << c.what << ": " << (err_pending() ? err_format() : "");
        image_description req, dd;
        image_description_init(&req, W, H);
        s->ops->use_begin(s, &req);
        ASSERT_TRUE(s->ops->prepare(s, &dd));
        card_buffer *b = s->ops->get_row(s, H - 1, 0, W, 1);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(card_buffer_pixels(b), nullptr) << c.what;
        card_buffer_unpixels(b);
        card_buffer_drop(b);
        s->ops->use_end(s);
        image_source_release(s);
    }
}

TEST_F(TiffWrite, HalftonedPagesAtAReducedResolution)
{
    machine.write("C:\\WINDOWS\\SYSTEM32\\trad.ss", tt::slurp(pf_source_path("data/trad.ss")));
    page_spec p{64, 48,
                {{"halftone_cells", "[pf]trad.ss", 0}, {"bits_per_sample", nullptr, 1}, {"photometric", "minisblack", 0},
                 {"halftone_freq", nullptr, 0.125}, {"halftone_reduction_factor", nullptr, 2}},
                [](i32, i32) { return 64u | 64u << 8 | 64u << 16 | 255u << 24; }};
    device_record *d = nullptr;
    std::string file = write(p, &d);
    ASSERT_NE(file, "") << (err_pending() ? err_format() : "");
    EXPECT_EQ(d->width, 32);
    EXPECT_EQ(d->height, 24);
    EXPECT_NEAR(d->x_resolution, 0.5, 1e-6);
    d->ops->destroy(d);
    file_fields f = fields_of(file);
    EXPECT_EQ(f.w, 64u);
    EXPECT_EQ(f.h, 48u);
    // A quarter-grey page comes out as about a quarter of the dots set.
    TIFF *t = TIFFOpen(file.c_str(), "r");
    std::vector<u8> row(TIFFScanlineSize(t));
    int on = 0;
    for (u32 y = 0; y < f.h; y++) {
        ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
        for (u8 v : row)
            on += __builtin_popcount(v);
    }
    TIFFClose(t);
    EXPECT_NEAR(on / (64.0 * 48), 0.25, 0.08);
}

TEST_F(TiffWrite, AbortDuringJpegAndFailingFiles)
{
    page_spec p{40, 30, {{"compression", "jpeg", 0}}, pattern};
    set_params(p);
    device_record *d = pri_open_device("tiff", 1, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->ops->begin_page(d, 1, "1"));
    rip_set_abort(1);
    int ok = 1;
    for (i32 y = 0; ok && y < d->height; y++)
        ok = d->ops->put_band(d, (edil_band_buffer *)tb::make(std::vector<u32>((size_t)d->width, 0xFF808080u)));
    rip_set_abort(0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err_code(), ERR_ABORT);
    err_clear();
    d->ops->abort_page(d);
    EXPECT_EQ(((tiff_device *)d)->tif, nullptr);
    // The next page runs.
    EXPECT_TRUE(d->ops->begin_page(d, 1, "2"));
    d->ops->abort_page(d);
    d->ops->destroy(d);
    EXPECT_EQ(tb::live, 0);
    // A page file that cannot be made.
    p.params = {{"render_filename", "C:\\missing\\folder\\p%s.tif", 0}};
    set_params(p);
    d = pri_open_device("tiff", 1, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->ops->begin_page(d, 1, "1"));
    EXPECT_TRUE(err_pending());   // the file system's reason comes first
    err_clear();
    d->ops->destroy(d);
}

// A layer in front of the general chain whose streams count overlapped writes started and
// collected, to watch the write-behind ring.
// Each write's file offset and length are kept; with ring_fail_after set, the write that would
// take the file past that many bytes fails, as a full disk would.
int ring_started, ring_collected, ring_most;
std::vector<std::pair<i64, i64>> ring_writes;
i64 ring_fail_after = -1;
const file_ops *ring_inner;
file_ops ring_ops;

void *ring_write_start(const void *src, u32 size, u32 count, stream *s)
{
    i64 at = ring_inner->tell(s), n = (i64)size * count;
    if (ring_fail_after >= 0 && at + n > ring_fail_after)
        return nullptr;
    ring_started++;
    ring_most = std::max(ring_most, ring_started - ring_collected);
    ring_writes.push_back({at, n});
    return ring_inner->write_start(src, size, count, s);
}

u32 ring_wait(stream *s, void *request)
{
    ring_collected++;
    return ring_inner->wait(s, request);
}

stream *ring_open(layer *l, const char *name, const char *mode)
{
    stream *s = layer_pass(l, name, mode);
    if (s) {
        ring_inner = s->ops;
        ring_ops = *s->ops;
        ring_ops.write_start = ring_write_start;
        ring_ops.wait = ring_wait;
        s->ops = &ring_ops;
    }
    return s;
}

// The general chain with the counting layer in front while the fixture lives.
struct ring_front {
    file_ops ops{ring_open};
    layer front{&ops, rip.general_chain};
    layer *saved = rip.general_chain;
    ring_front(i64 fail_after = -1)
    {
        rip.general_chain = &front;
        ring_started = ring_collected = ring_most = 0;
        ring_writes.clear();
        ring_fail_after = fail_after;
    }
    ~ring_front() { rip.general_chain = saved, ring_fail_after = -1; }
};

TEST_F(TiffWrite, StripsGoOutInBlocksTenWritesInFlightAtMost)
{
    ring_front front;
    // 1000 rows of 1800 bytes, a strip a row: the strips go out gathered in blocks.
    std::string file = write(page_spec{600, 1000, {{"strip_lines", nullptr, 1}}, pattern});
    ASSERT_NE(file, "");
    EXPECT_GT(ring_started, 10);          // the blocks of strips, the header and the directory
    EXPECT_LT(ring_started, 40);          // not a write a strip
    EXPECT_EQ(ring_most, 10);             // the eleventh write first collected the oldest
    EXPECT_EQ(ring_collected, ring_started);   // the close collected the rest
}

// Strips of every size against the blocks: each write that the next one follows on from ends on a
// page boundary of the file, the blocks are whole (128 KB less at most the bytes past the last
// boundary), and the file holds the page as the TIFF tools read it.
TEST_F(TiffWrite, BlocksEndOnPageBoundariesOfTheFile)
{
    struct {
        i32 width, height, strip_lines;
    } cases[] = {
        {3307, 700, 13},    // strips of 128,973 bytes, as an A4 page at 400 dpi
        {1001, 900, 1},     // 3,003 bytes, less than a page
        {2000, 600, 300},   // 1,800,000 bytes, many blocks
        {5, 7, 1},          // a file smaller than a page
    };
    for (auto &c : cases) {
        std::string got;
        {
            ring_front front;
            got = write(page_spec{c.width, c.height, {{"strip_lines", nullptr, (f64)c.strip_lines}}, pattern});
        }
        ASSERT_NE(got, "") << c.width << " " << err_format();
        std::string bytes = tt::slurp(got);
        i64 total = 0;
        for (size_t i = 0; i < ring_writes.size(); i++) {
            auto [at, n] = ring_writes[i];
            total = std::max(total, at + n);
            if (i + 1 < ring_writes.size() && ring_writes[i + 1].first == at + n) {
                EXPECT_EQ((at + n) % 4096, 0) << c.width << ": write " << i << " at " << at << ", " << n;
                EXPECT_GT(n, 128 * 1024 - 4096) << c.width << ": write " << i << " at " << at;
            }
        }
        EXPECT_EQ(total, (i64)bytes.size()) << c.width;
        EXPECT_LT(ring_writes.size(), (size_t)(bytes.size() / (124 * 1024) + 6)) << c.width;
        std::string said;
        EXPECT_EQ(tt::run("tiffinfo -D '" + got + "' >/dev/null", &said, true), 0) << c.width;
        EXPECT_EQ(said, "") << c.width;
        std::filesystem::remove(got);
    }
}

// A write that fails part way through the page (the disk full at once, inside the fourth block or
// at the last bytes of the strips) fails the page with the file system's error, and no file is
// left, under either name.
TEST_F(TiffWrite, AWriteFailingPartWayFailsThePageAndLeavesNoFile)
{
    for (i64 limit : {(i64)0, (i64)3 * 1024 * 1024 + 5000, (i64)2400 * 2000 * 3 - 3}) {
        {
            ring_front front(limit);
            std::string got = write(page_spec{2400, 2000, {{"strip_lines", nullptr, 13}}, pattern});
            EXPECT_EQ(got, "") << limit;
        }
        EXPECT_TRUE(err_pending()) << limit;
        EXPECT_NE(err_code(), 0) << limit;
        err_clear();
        for (auto &e : std::filesystem::directory_iterator(machine.host("C:\\out")))
            ADD_FAILURE() << limit << ": " << e.path();
    }
    EXPECT_EQ(tb::live, 0);
}

TEST_F(TiffWrite, EachAllocationFailingInTurn)
{
    const std::vector<param> layouts[] = {
        {{"compression", "jpeg", 0}, {"organization", "tiled", 0}, {"tile_pixels", nullptr, 16}},
        {{"photometric", "ycbcr", 0}, {"planar_config", "separate", 0}},
        {{"photometric", "separated", 0}, {"compression", "packbits", 0}},
        {{"photometric", "separated", 0}, {"cmyk_from_linear_map", "C:\\maps\\inks.csc", 0}},
    };
    machine.write("C:\\maps\\inks.csc", tt::colour_table(4, [](int r, int g, int b, int *v) {
        v[0] = 255 * r, v[1] = 255 * g, v[2] = 255 * b, v[3] = 0;
    }));
    for (auto &params : layouts)
        for (int n = 1;; n++) {
            // The parameters are set before the failures start: without its file name the
            // device would write its default name in the current directory.
            set_params(page_spec{20, 12, params, pattern});
            pool_fail_at(rip.pool, n);
            std::string file = write_page(page_spec{20, 12, params, pattern});
            pool_fail_at(rip.pool, 0);
            if (!file.empty() && !err_pending())
                break;
            EXPECT_TRUE(err_pending()) << n;
            ASSERT_LT(n, 3000) << file << " " << err_format();
            err_clear();
        }
    EXPECT_EQ(tb::live, 0);
}

}  // namespace
