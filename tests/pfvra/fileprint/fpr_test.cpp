// The file printers: page files read back by small readers of their own command streams and
// compared, plane by plane, with the ink values worked out here and halftoned through the same
// screens; file name patterns; copies; the inkjet records' margins and print modes; failing
// allocations.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fileprint/fpr.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/pri/pri.h"
#include "pfvra/scr/scr.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/images/test_buffers.h"
#include "tests/support/pf_library.h"
#include "tests/support/pf_test.h"

namespace {

// 360 dots per inch over 25.4 mm per inch, in pixels per millimetre. Dividing a pixel count by it
// gives the millimetres the parameters and the drawing calls take.
const f64 RES = 14.173228346456693;

// A file that can't be opened comes back as an empty string, the same as an empty file. The
// readers' callers still notice, because read_pcl then stops with "header".
std::string slurp(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    std::string s;
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// ---- a reader of the raster stream: header, rows of four planes, trailer ----

struct pcl_page {
    // Both readers record a failure as text and hand back what they had parsed so far, so a test
    // must check the error before it looks at the rows or records.
    std::string error;                  // empty when the stream parsed
    int x = -1, y = -1;
    // A flat list: plane k of line y is rows[4 * y + k].
    std::vector<std::vector<u8>> rows;  // black, cyan, magenta, yellow, per line
};

// Holds a reference, so the string must outlive the cursor. A failed take or number leaves the
// position where it was, which lets read_pcl try one literal and then another at the same place.
struct cursor {
    const std::string &s;
    size_t at = 0;
    bool take(const char *lit)
    {
        size_t n = strlen(lit);
        // At the end of the string this compares an empty piece and fails quietly. Beyond the end
        // it would throw, so whoever moves the position by hand must check the bounds first.
        if (s.compare(at, n, lit) != 0)
            return false;
        at += n;
        return true;
    }
    bool number(int *v)
    {
        size_t start = at;
        while (at < s.size() && isdigit((unsigned char)s[at]))
            at++;
        // At least one digit is needed, and a sign is not accepted. On failure *v keeps its old
        // value.
        if (at == start)
            return false;
        *v = std::stoi(s.substr(start, at - start));
        return true;
    }
};

pcl_page read_pcl(const std::string &s)
{
    pcl_page p;
    cursor c{s};
    // The short-circuit chain consumes the header strictly left to right, so the first mismatch
    // stops it and coordinates not yet reached stay at -1.
    if (!c.take("\x1b%-1B\x1b%1A\x1b*r-4U\x1b*t360R\x1b*p") || !c.number(&p.x) || !c.take("X\x1b*p") ||
        !c.number(&p.y) || !c.take("Y\x1b*b0M"))
        return p.error = "header", p;
    for (;;) {
        // The trailer is tried before a row. Both begin with the same two bytes, but take compares
        // the whole literal, so neither can be taken for the other.
        if (c.take("\x1b*rC\x1b%0BPG;"))
            break;
        int n;
        if (!c.take("\x1b*b") || !c.number(&n) || c.at >= s.size())
            return p.error = "row at " + std::to_string(c.at), p;
        char letter = s[c.at++];
        // The row count so far tells which plane comes next: the first three of a line end their
        // command in V, the fourth in W. The length is checked here too, before the bytes are
        // copied.
        if (letter != ((p.rows.size() % 4 == 3) ? 'W' : 'V') || c.at + (size_t)n > s.size())
            return p.error = "row letter at " + std::to_string(c.at), p;
        p.rows.emplace_back(s.begin() + (long)c.at, s.begin() + (long)(c.at + n));
        c.at += (size_t)n;
    }
    // Catches bytes left over after the trailer and a page that stops in the middle of a line's
    // four planes.
    if (c.at != s.size() || p.rows.size() % 4)
        p.error = "trailer";
    return p;
}

// ---- a reader of the inkjet records ----

struct ink_record {
    // The two characters after ESC. The two forms that carry no length are stored under the
    // made-up names "FF" and "@", with no data.
    std::string cmd;
    std::vector<u8> data;
};

// *error is written only on failure, so the caller must pass it in empty.
std::vector<ink_record> read_records(const std::string &s, std::string *error)
{
    std::vector<ink_record> out;
    size_t at = 0;
    while (at < s.size()) {
        // A form feed counts only between records. The same byte inside a record's data is stepped
        // over by the record's length.
        if (s[at] == '\x0c') {
            out.push_back({"FF", {}});
            at++;
            continue;
        }
        if (s[at] != '\x1b' || at + 1 >= s.size())
            return *error = "no ESC at " + std::to_string(at), out;
        if (s[at + 1] == '@') {
            out.push_back({"@", {}});
            at += 2;
            continue;
        }
        // Five bytes are the smallest full record: ESC, two command characters and a two-byte
        // length.
        if (at + 5 > s.size())
            return *error = "short record", out;
        std::string cmd = s.substr(at + 1, 2);
        // The length is stored low byte first: 06 00 means 6 bytes of data. The casts to u8 keep a
        // byte of 0x80 or more from being sign-extended and spoiling the sum.
        size_t len = (u8)s[at + 3] | (size_t)(u8)s[at + 4] << 8;
        if (at + 5 + len > s.size())
            return *error = "record overruns", out;
        out.push_back({cmd, std::vector<u8>(s.begin() + (long)at + 5, s.begin() + (long)(at + 5 + len))});
        at += 5 + len;
    }
    return out;
}

// ---- the oracle: ink values by the formulas, halftoned through the same screen ----

void ucr(f64 r, f64 g, f64 b, f64 *ink, bool inkjet)
{
    // The grey part shared by all three inks. Since k below never exceeds m, each colour is at
    // most 1 - k and no ink value turns negative.
    f64 m = std::min(1 - r, std::min(1 - g, 1 - b));
    // Off the inkjet, black starts only at half grey. For r = g = b = 0.25, m is 0.75 and k is
    // 0.5, so each colour ink is (1 - 0.25 / 0.5) * 255 = 127.5 and black is 0.75 * 0.5 * 255 =
    // 95.625.
    f64 k = inkjet ? 0.85 * m : (m >= 0.5 ? 2 * (m - 0.5) : 0);
    // Pure black off the inkjet would divide by zero below. The inkjet's k stops at 0.85, so its
    // black page keeps all three colour inks at 255 under the black.
    if (k == 1) {
        ink[0] = ink[1] = ink[2] = 0;
    } else {
        ink[0] = (1 - r / (1 - k)) * 255;
        ink[1] = (1 - g / (1 - k)) * 255;
        ink[2] = (1 - b / (1 - k)) * 255;
    }
    ink[3] = (inkjet ? 1 : 0.75) * k * 255;
}

// Channels at the cube's corners only, where the conversion grid is exact.
u32 corners(i32 x, i32 y)
{
    // Steps through the eight corner colours along a line and shifts by three on each new line, so
    // neighbouring lines differ. Pixel (0, 0) is black, (7, 0) is white and (0, 1) has c = 3,
    // which is cyan.
    u32 c = (u32)(x + 3 * y) % 8;
    // Red sits in the lowest byte and alpha, always 255, in the highest. expect_plane unpacks the
    // colours in the same order and ignores the alpha.
    return (c & 4 ? 255u : 0u) | (c & 2 ? 255u : 0u) << 8 | (c & 1 ? 255u : 0u) << 16 | 255u << 24;
}

// The expected bits of one plane (channel 0 cyan ... 3 black) of row y.
std::vector<u8> expect_plane(const scr_set *set, const std::vector<u32> &px, int channel, int y, bool inkjet,
                             int delta = 0)
{
    // All four inks are interleaved per pixel, which is why the halftone call below starts at the
    // channel's offset and steps by 4.
    std::vector<u8> ink(px.size() * 4);
    for (size_t i = 0; i < px.size(); i++) {
        f64 v[4];
        ucr((px[i] & 255) / 255.0, (px[i] >> 8 & 255) / 255.0, (px[i] >> 16 & 255) / 255.0, v, inkjet);
        // delta moves every ink before rounding and clamping, so a caller can ask whether a bit
        // would survive a small change of level.
        for (int k = 0; k < 4; k++)
            ink[4 * i + k] = (u8)std::lround(std::clamp(v[k] + delta, 0.0, 255.0));
    }
    // One bit per pixel, rounded up to whole bytes: 37 pixels take 5.
    std::vector<u8> bits((px.size() + 7) / 8);
    scr_halftone_line(set, channel, 0, y, (i32)px.size(), ink.data() + channel, 4, 1, bits.data());
    return bits;
}

class fpr : public pf_library_test {
protected:
    void SetUp() override
    {
        pf_library_test::SetUp();
        std::filesystem::create_directories(machine().host("C:\\out"));
        // The screen files are copied from the source tree into the test machine's system folder,
        // where both the devices and screen() below look for them.
        for (const char *n : {"stoc.ss", "trad.ss"})
            machine().write((std::string("C:\\WINDOWS\\SYSTEM32\\") + n).c_str(),
                            slurp(pf_source_path((std::string("data/") + n).c_str())));
        tb::reset();
    }
    void TearDown() override
    {
        // No test here releases what tb::make returns, so a zero count means the devices gave back
        // each band they were handed, also on the failing paths.
        EXPECT_EQ(tb::live, 0);
        pf_library_test::TearDown();
    }
    // An image area of w x h device pixels at 360 dpi.
    void area(i32 w, i32 h, double x0 = 0, double y0 = 0)
    {
        // Wipes every parameter, so a test must call area first and set its own parameters
        // afterwards. It also keeps one table row's settings from reaching the next.
        pri_clear_params();
        pri_set_param("image_area_min_x", nullptr, x0);
        pri_set_param("image_area_min_y", nullptr, y0);
        // The spare half pixel keeps the width in pixels from landing just under w through
        // rounding and losing a column.
        pri_set_param("image_area_max_x", nullptr, x0 + (w + 0.5) / RES);
        pri_set_param("image_area_max_y", nullptr, y0 + (h + 0.5) / RES);
    }
    // One page of the corner pattern through the device's operations; the file's bytes.
    std::string page(device_record *d, const char *label, int *repeat, const std::string &file)
    {
        // The order the device needs: begin_page, one band for each line from the top, then
        // end_page. The file is read only after end_page, when it is complete.
        EXPECT_EQ(d->ops->begin_page(d, 1, label), 1) << err_code();
        for (i32 y = 0; y < d->height; y++) {
            std::vector<u32> row((size_t)d->width);
            for (i32 x = 0; x < d->width; x++)
                row[(size_t)x] = corners(x, y);
            EXPECT_EQ(d->ops->put_band(d, (edil_band_buffer *)tb::make(row)), 1) << err_code();
        }
        EXPECT_EQ(d->ops->end_page(d, repeat), 1) << err_code();
        return slurp(machine().host(file.c_str()));
    }
    // The caller owns the set and must release it. The result is null when the screen file can't
    // be read, so callers should check it before use.
    scr_set *screen(i32 dpi)
    {
        scr_file *f = scr_read_file_from(rip.general_chain, scr_screen_file_name(0));
        scr_set *s = f ? scr_create(f, dpi * 0.5, dpi, 4, nullptr) : nullptr;
        scr_file_release(f);
        return s;
    }
};

TEST_F(fpr, raster_rows_are_the_halftoned_inks_of_the_page)
{
    // Widths that end inside a byte, exactly on a byte, and one pixel past it: 1000 pixels fill
    // 125 bytes, and 1001 need 126.
    struct row {
        i32 width, height, row_bytes;
    } rows[] = {{37, 6, 5}, {1000, 2, 125}, {1001, 2, 126}};
    scr_set *set = screen(360);
    ASSERT_NE(set, nullptr);
    for (const row &t : rows) {
        area(t.width, t.height);
        pri_set_param("output_filename", "C:\\out\\sv%s.pcl", 0);
        device_record *d = pri_open_device("sorvel", 1, nullptr);
        ASSERT_NE(d, nullptr) << err_code();
        ASSERT_EQ(d->width, t.width);
        ASSERT_EQ(d->height, t.height);
        int repeat = -1;
        pcl_page p = read_pcl(page(d, "7", &repeat, "C:\\out\\sv7.pcl"));
        EXPECT_EQ(repeat, 0);
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.x, ((fpr_device *)d)->x_offset);
        EXPECT_EQ(p.y, ((fpr_device *)d)->y_offset);
        ASSERT_EQ(p.rows.size(), 4u * (size_t)t.height);
        // Maps the stream's plane order, black first, to the oracle's channel numbers, where black
        // is 3.
        static const int channel[4] = {3, 0, 1, 2};
        for (i32 y = 0; y < t.height; y++) {
            std::vector<u32> px((size_t)t.width);
            for (i32 x = 0; x < t.width; x++)
                px[(size_t)x] = corners(x, y);
            for (int k = 0; k < 4; k++) {
                ASSERT_EQ(p.rows[4 * (size_t)y + (size_t)k].size(), (size_t)t.row_bytes);
                EXPECT_EQ(p.rows[4 * (size_t)y + (size_t)k], expect_plane(set, px, channel[k], y, false))
                    << "width " << t.width << " line " << y << " plane " << k;
            }
        }
        d->ops->destroy(d);
    }
    scr_release(set);
}

// A page drawn through the renderer: its raster rows against the same page rendered into a
// memory image of linear RGB, wherever that image holds a corner colour.
TEST_F(fpr, a_rendered_page_matches_its_memory_image)
{
    const i32 W = 48, H = 6;
    // White paper, then stripes of red, green, blue, black and cyan, 8 pixels each.
    auto draw = [&] {
        static const double colours[5][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}, {0, 1, 1}};
        PF_gc_color_flat(1, 1, 1);
        gob *page = PF_page_fill();
        for (int i = 0; i < 5; i++) {
            PF_gc_color_flat(colours[i][0], colours[i][1], colours[i][2]);
            // Pixels turned into millimetres. Stripe 0 covers pixels 8 to 15 and stripe 4 pixels
            // 40 to 47, so the first eight columns stay paper white.
            PF_rect(8.0 * (i + 1) / RES, 0, 8.0 / RES, H / RES);
            page = PF_over(PF_draw(PF_path()), page);
        }
        EXPECT_EQ(PF_render(page), 1) << PF_error();
    };
    std::vector<u8> rgb((size_t)W * H * 3);
    // The image is written straight into rgb, which must stay alive and unmoved until the device
    // is closed.
    memory_image_desc desc = {W, H, RES, RES, 3, 8, 3 * W, 0, "RGB_linear", rgb.data()};
    ASSERT_EQ(PF_device("memory_image", &desc, 0, 0, W / RES, H / RES), 1) << PF_error();
    draw();
    ASSERT_EQ(PF_close_device(), 1);
    PF_set_dev_param("output_filename", "C:\\out\\drawn%s.pcl", 0);
    ASSERT_EQ(PF_device("sorvel", nullptr, 0, 0, W / RES, H / RES), 1) << PF_error();
    draw();
    ASSERT_EQ(PF_close_device(), 1);
    // The renderer supplies the text for %s, so the file is found by its prefix. If none was
    // written, name stays empty and the parse below fails with "header".
    std::string name;
    for (auto &e : std::filesystem::directory_iterator(machine().host("C:\\out")))
        if (e.path().filename().string().rfind("drawn", 0) == 0)
            name = e.path().string();
    pcl_page p = read_pcl(slurp(name));
    ASSERT_EQ(p.error, "") << name;
    ASSERT_EQ(p.rows.size(), 4u * H);
    scr_set *set = screen(360);
    static const int channel[4] = {3, 0, 1, 2};
    int compared = 0;
    for (i32 y = 0; y < H; y++) {
        std::vector<u32> px(W);
        for (i32 x = 0; x < W; x++) {
            const u8 *c = &rgb[3 * ((size_t)y * W + (size_t)x)];
            // Same packing as corners, without alpha, which expect_plane doesn't read.
            px[(size_t)x] = c[0] | c[1] << 8 | c[2] << 16;
        }
        for (int k = 0; k < 4; k++) {
            // Rendered colours reach the device through other converters than the image's: only
            // pixels whose bit stays the same three levels either side are compared.
            std::vector<u8> lo = expect_plane(set, px, channel[k], y, false, -3),
                            hi = expect_plane(set, px, channel[k], y, false, 3);
            for (i32 x = 0; x < W; x++) {
                const u8 *c = &rgb[3 * ((size_t)y * W + (size_t)x)];
                // The leftmost pixel is the highest bit of its byte.
                int bit = 0x80 >> (x % 8);
                // A remainder of zero means the channel is exactly 0 or 255. Other colours are
                // skipped, as are bits that flip between the two shifted expectations.
                if ((c[0] % 255) || (c[1] % 255) || (c[2] % 255) || ((lo[(size_t)x / 8] ^ hi[(size_t)x / 8]) & bit))
                    continue;
                compared++;
                EXPECT_EQ(p.rows[4 * (size_t)y + (size_t)k][(size_t)x / 8] & bit, lo[(size_t)x / 8] & bit)
                    << "x " << x << " y " << y << " plane " << k;
            }
        }
    }
    // Guards against a run that passes because nearly everything was skipped: of the 4 * 48 * 6 =
    // 1152 plane bits, at least 576 must have been compared.
    EXPECT_GE(compared, 4 * W * H / 2);
    scr_release(set);
}

TEST_F(fpr, grey_removal_and_inkjet_black)
{
    // Expected inks are written as plain numbers, independent of the oracle above. In the last row
    // the shared grey is only 0.3, below the 0.5 threshold, so no black appears and the inks are
    // simply (1 - colour) * 255.
    struct row {
        f32 r, g, b;
        f32 c, m, y, k;
    } rows[] = {
        {0, 0, 0, 0, 0, 0, 191.25f},          // pure black: black only
        {1, 1, 1, 0, 0, 0, 0},
        {1, 0, 0, 0, 255, 255, 0},
        {0.25f, 0.25f, 0.25f, 127.5f, 127.5f, 127.5f, 0.75f * 0.5f * 255},
        {0.5f, 0.6f, 0.7f, 127.5f, 102, 76.5f, 0},
    };
    for (const row &t : rows) {
        f32 in[3] = {t.r, t.g, t.b}, out[4];
        ucr_rgb_to_cmyk(in, out);
        EXPECT_NEAR(out[0], t.c, 1e-3);
        EXPECT_NEAR(out[1], t.m, 1e-3);
        EXPECT_NEAR(out[2], t.y, 1e-3);
        EXPECT_NEAR(out[3], t.k, 1e-3);
    }
}

TEST_F(fpr, file_name_patterns)
{
    // The part before %s is 7 + 245 = 252 characters. A five-character label makes 257, which is
    // accepted, and a six-character one makes 258, which is refused.
    std::string long_pattern = "C:\\out\\" + std::string(245, 'a') + "%s";
    struct row {
        const char *what;
        std::string pattern;
        const char *label;
        // A bad pattern is refused when the device opens. Faults that depend on the label or the
        // disk show only at begin_page. Zero means that step succeeds.
        int open_error, page_error;
        // Null where the file's existence is not checked.
        const char *file;
    } rows[] = {
        {"good", "C:\\out\\p%s.pcl", "3", 0, 0, "C:\\out\\p3.pcl"},
        {"no field", "C:\\out\\plain.pcl", "3", 0, 0, "C:\\out\\plain.pcl"},
        {"just fits", long_pattern, "12345", 0, 0, nullptr},
        {"too long", long_pattern, "123456", 0, FPR_ERR_NAME_LONG, nullptr},
        {"second field", "C:\\out\\p%s%s.pcl", "3", FPR_ERR_PATTERN, 0, nullptr},
        {"number field", "C:\\out\\p%d.pcl", "3", FPR_ERR_PATTERN, 0, nullptr},
        {"bare percent", "C:\\out\\p%.pcl", "3", FPR_ERR_PATTERN, 0, nullptr},
        {"page text with a folder", "C:\\out\\p%s.pcl", "..\\..\\evil", 0, FPR_ERR_PAGE_TEXT, nullptr},
        {"page text with a slash", "C:\\out\\p%s.pcl", "a/b", 0, FPR_ERR_PAGE_TEXT, nullptr},
        {"missing folder", "C:\\nowhere\\p%s.pcl", "3", 0, ERR_CANNOT_OPEN, nullptr},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(t.what);
        for (const char *type : {"sorvel", "orvexp"}) {
            area(16, 2);
            pri_set_param("output_filename", t.pattern.c_str(), 0);
            device_record *d = pri_open_device(type, 1, nullptr);
            if (t.open_error) {
                EXPECT_EQ(d, nullptr);
                EXPECT_EQ(err_code(), t.open_error);
                err_clear();
                continue;
            }
            ASSERT_NE(d, nullptr) << err_code();
            int ok = d->ops->begin_page(d, 1, t.label);
            EXPECT_EQ(ok, t.page_error ? 0 : 1);
            EXPECT_EQ(err_code(), t.page_error);
            err_clear();
            // No bands are sent, so this also requires that a page without any lines can be ended.
            if (ok) {
                int repeat;
                EXPECT_EQ(d->ops->end_page(d, &repeat), 1);
                if (t.file) {
                    EXPECT_TRUE(std::filesystem::exists(machine().host(t.file)));
                }
            }
            // Runs after a refused begin_page too, so destroy must cope with a device that has no
            // page open.
            d->ops->destroy(d);
        }
    }
}

TEST_F(fpr, copies_draw_the_page_again_into_a_new_file)
{
    area(16, 2);
    pri_set_param("output_filename", "C:\\out\\cp%s.pcl", 0);
    // A fractional count: 2.6 has to give three passes, with repeat coming back as 1, 1 and then
    // 0.
    pri_set_param("num_copies", nullptr, 2.6);
    device_record *d = pri_open_device("sorvel", 1, nullptr);
    ASSERT_NE(d, nullptr);
    std::string file = machine().host("C:\\out\\cp1.pcl");
    for (int copy = 0; copy < 3; copy++) {
        int repeat = -1;
        // Removing the previous file proves that each pass creates its own, rather than leaving
        // the old one to be read again.
        std::filesystem::remove(file);
        std::string bytes = page(d, "1", &repeat, "C:\\out\\cp1.pcl");
        EXPECT_EQ(read_pcl(bytes).error, "") << copy;
        EXPECT_EQ(repeat, copy < 2 ? 1 : 0) << copy;
    }
    // An abandoned page ends the copies.
    pri_set_param("num_copies", nullptr, 5);
    EXPECT_EQ(d->ops->begin_page(d, 1, "2"), 1);
    d->ops->abort_page(d);
    // Even a page abandoned before its first band must leave a stream with a full header and
    // trailer.
    EXPECT_EQ(read_pcl(slurp(machine().host("C:\\out\\cp2.pcl"))).error, "");
    d->ops->destroy(d);
}

TEST_F(fpr, inkjet_records_margins_and_print_modes)
{
    scr_set *set360 = screen(360), *set720 = screen(720);
    ASSERT_TRUE(set360 && set720);
    struct row {
        double quality, resolution, coated;   // -1: not given
        double left;                          // the area's left edge, mm
        // In the last row the left edge is 50 pixels. Exactly 2.54 mm would be 36 pixels, but the
        // single precision product falls just short and truncates to 35, which gives the offset
        // 15.
        i32 mode, dpi, margin, x_offset;      // margin, x_offset: -1 not checked
    } rows[] = {
        {33, -1, -1, 20, 18, 360, -1, -1},
        {33, -1, 0, 20, 2, 360, -1, -1},
        {34, -1, -1, 20, 16, 360, -1, -1},
        {67, 28.346456692913385, -1, 20, 19, 720, -1, -1},
        {67, -1, 0, 50 / RES, 1, 360, 1, 15},   // 50 - trunc(2.54 x 14.173228f) in single precision
    };
    for (const row &t : rows) {
        area(40, 3, t.left, 30);
        pri_set_param("output_filename", "C:\\out\\ink%s.dat", 0);
        pri_set_param("paper_orientation", "portrait", 0);
        pri_set_param("center_image", "off", 0);
        pri_set_param("quality", nullptr, t.quality);
        if (t.resolution > 0)
            pri_set_param("resolution_x", nullptr, t.resolution);
        // Zero is a real setting here, unlike for the resolution, so only a negative value means
        // the parameter is left out.
        if (t.coated >= 0)
            pri_set_param("coated_paper", nullptr, t.coated);
        device_record *d = pri_open_device("orvexp", 1, nullptr);
        ASSERT_NE(d, nullptr) << err_code();
        fpr_device *f = (fpr_device *)d;
        EXPECT_EQ(d->width, 40);
        if (t.margin >= 0) {
            EXPECT_EQ(f->left_margin, t.margin);
            EXPECT_EQ(f->x_offset, t.x_offset);
        }
        int repeat;
        std::string error;
        std::vector<ink_record> r = read_records(page(d, "1", &repeat, "C:\\out\\ink1.dat"), &error);
        ASSERT_EQ(error, "");
        // Eight opening records, then for each of three lines four planes of two records each,
        // then four closing ones: 36 in all.
        ASSERT_EQ(r.size(), 8 + 8 * 3 + 4u);
        const char *head[8] = {"[K", "(a", "(g", "(b", "(l", "(c", "(d", "(e"};
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(r[(size_t)i].cmd, head[i]);
        EXPECT_EQ(r[2].data, (std::vector<u8>{0x6E, (u8)f->left_margin, (u8)f->right_edge}));
        EXPECT_EQ(r[5].data, (std::vector<u8>{0x10, (u8)t.mode, 0}));
        // Values inside the data go high byte first, unlike the record length: 360 is 01 68 and
        // 720 is 02 D0.
        EXPECT_EQ(r[6].data, (std::vector<u8>{(u8)(t.dpi >> 8), (u8)t.dpi}));
        EXPECT_EQ(r[7].data, (std::vector<u8>{(u8)(f->top_skip >> 8), (u8)f->top_skip}));
        EXPECT_GE(f->right_edge, f->left_margin + 10);
        // The inkjet sends yellow, magenta, cyan and black, matching the letters checked below.
        static const int channel[4] = {2, 1, 0, 3};
        for (i32 y = 0; y < 3; y++) {
            std::vector<u32> px((size_t)d->width);
            for (i32 x = 0; x < d->width; x++)
                px[(size_t)x] = corners(x, y);
            for (int k = 0; k < 4; k++) {
                const ink_record &a = r[8 + 8 * (size_t)y + 2 * (size_t)k], &e = r[9 + 8 * (size_t)y + 2 * (size_t)k];
                ASSERT_EQ(a.cmd, "(A");
                ASSERT_EQ(a.data.size(), (size_t)(d->width + 7) / 8 + 1);
                EXPECT_EQ(a.data[0], (u8)"YMCK"[k]);
                // The first data byte is the ink's letter, and the halftone bits start after it.
                std::vector<u8> bits(a.data.begin() + 1, a.data.end());
                // The screen row counts from top_skip, not from the image's first line as in the
                // raster test, so the dot pattern stays fixed to the skipped distance.
                EXPECT_EQ(bits, expect_plane(t.dpi == 720 ? set720 : set360, px, channel[k], f->top_skip + y, true))
                    << "line " << y << " plane " << k;
                EXPECT_EQ(e.cmd, "(e");
                // The second byte is 1 only after black, the last plane of a line.
                EXPECT_EQ(e.data, (std::vector<u8>{0, (u8)(k == 3 ? 1 : 0)}));
            }
        }
        EXPECT_EQ(r[r.size() - 4].cmd, "FF");
        EXPECT_EQ(r[r.size() - 3].cmd, "(a");
        EXPECT_EQ(r[r.size() - 2].cmd, "(b");
        EXPECT_EQ(r[r.size() - 1].cmd, "@");
        d->ops->destroy(d);
    }
    scr_release(set360);
    scr_release(set720);
    // Resolutions that are not 360 dpi (or 720 for the inkjet) are refused.
    for (double res : {14.2, 14.3, 28.35, 28.4}) {
        for (const char *type : {"sorvel", "orvexp"}) {
            area(16, 2);
            pri_set_param("resolution_x", nullptr, res);
            device_record *d = pri_open_device(type, 1, nullptr);
            // strcmp is nonzero for sorvel, so the first choice is sorvel's. For orvexp, 28.35 is
            // 720.09 dpi and passes as 720, while 28.4 is 721.36 and does not.
            bool ok = strcmp(type, "orvexp") ? res == 14.2 : res == 28.35;   // 360.68 dpi rounds to 361
            EXPECT_EQ(d != nullptr, ok) << type << " " << res;
            if (d)
                d->ops->destroy(d);
            else
                EXPECT_EQ(err_code(), strcmp(type, "sorvel") ? FPR_ERR_INK_RESOLUTION : FPR_ERR_RESOLUTION);
            err_clear();
        }
    }
}

// "output_color_map": a table name is read from the library's folder, any other name as a path;
// under confinement a path must lie below the job's roots, while a table name always reads; a missing table fails the open with the
// reader's error.  Without the parameter the render converter is the shared Lab to linear RGB one.
TEST_F(fpr, output_colour_maps)
{
    std::string map = "input-dimensions 3\noutput-dimensions 3\nnodes-per-side 2\ninput-space RGB\nendheader\n"
                      "output-bounds 0:255 0:255 0:255\ncc-table\n";
    // Builds an inverting table of eight corners, with the first input as the highest bit of i.
    // Entry 0 is 255:255:255 and entry 4, pure red, is 0:255:255, which is what the conversion of
    // red below expects.
    for (int i = 0; i < 8; i++)
        for (int o = 0; o < 3; o++)
            map += std::to_string(((i >> (2 - o)) & 1) ? 0 : 255) + (o < 2 ? ":" : "\n");
    machine().write((std::string(rip_library_dir()) + "\\inv.csc").c_str(), map);
    machine().write("C:\\maps\\inv.csc", map);
    std::string jobs = machine().write("C:\\jobs\\inv.csc", map), maps = machine().host("C:\\maps\\inv.csc");
    // The last case shows that the [pf] prefix does not exempt a name that climbs out of the
    // library's folder.
    struct {
        const char *name;
        bool confined;
        int code;  // 0: loaded
    } cases[] = {
        {"[pf]inv.csc", false, 0},         {"C:\\maps\\inv.csc", false, 0},
        {"[pf]none.csc", false, 601002},   {"C:\\maps\\none.icc", false, 601002},
        {"[pf]inv.csc", true, 0},          {jobs.c_str(), true, 0},
        {maps.c_str(), true, 605196},      {"[pf]..\\..\\maps\\inv.csc", true, 605196},
    };
    std::string roots = machine().host("C:\\jobs");
    std::filesystem::create_directories(machine().host("C:\\out"));
    for (auto &t : cases) {
        if (t.confined) {
            ASSERT_EQ(kvf_confine(roots.c_str(), "C:\\out"), 1);
        }
        area(8, 2);
        pri_set_param("output_color_map", t.name, 0);
        device_record *d = pri_open_device("orvexp", 1, nullptr);
        // Lifted right after the open and before any check, because a failing ASSERT leaves the
        // test and would keep the confinement on for later ones.
        kvf_unconfine();
        if (t.code) {
            EXPECT_EQ(d, nullptr) << t.name;
            EXPECT_EQ(err_code(), t.code) << t.name;
            err_clear();
            continue;
        }
        ASSERT_NE(d, nullptr) << t.name << " " << err_code();
        f32 red[3] = {1, 0, 0}, out[8];
        ASSERT_TRUE(csc_convert_colour(d->render_converter, red, out));
        EXPECT_NEAR(out[0], 0, 0.01) << t.name;
        EXPECT_NEAR(out[1], 255, 0.01) << t.name;
        d->ops->destroy(d);
    }
    area(8, 2);
    device_record *d = pri_open_device("orvexp", 1, nullptr);
    ASSERT_NE(d, nullptr);
    csc_converter *shared = csc_space_converter(CSC_LAB, CSC_RGB_LINEAR, 0);
    // Compares pointers, not results: the device must hold the very same converter. The reference
    // taken here is released separately from the device's own.
    EXPECT_EQ(d->render_converter, shared);
    csc_release(shared);
    d->ops->destroy(d);
}

TEST_F(fpr, each_allocation_failing_in_turn)
{
    for (const char *type : {"sorvel", "orvexp"}) {
        // Fails the first allocation, then the second and so on, until a run finishes without
        // reaching the failure point. The bound of 2000 only stops an endless loop.
        for (i32 n = 1; n < 2000; n++) {
            area(20, 2);
            pri_set_param("output_filename", "C:\\out\\f%s.dat", 0);
            // Armed after the parameters are set, so the countdown covers the device's work and
            // not the test's preparation.
            pool_fail_at(rip.pool, n);
            device_record *d = pri_open_device(type, 1, nullptr);
            int ok = d != nullptr;
            if (d) {
                ok = d->ops->begin_page(d, 0, "1");
                std::vector<u32> row(20, 0xff000000u);
                for (i32 y = 0; ok && y < d->height; y++)
                    ok = d->ops->put_band(d, (edil_band_buffer *)tb::make(row));
                int repeat;
                if (ok)
                    ok = d->ops->end_page(d, &repeat);
                // Also runs when a page was begun but never ended, so destroy has to clean up from
                // every half-finished state.
                d->ops->destroy(d);
            }
            // Must be read before the next line disarms the failure, or each run would look as if
            // it had fired.
            bool fired = !pool_fail_armed(rip.pool);
            pool_fail_at(rip.pool, 0);
            // A run may survive a failed allocation and still succeed. If it does fail, it must
            // leave an error code behind.
            if (!ok) {
                EXPECT_NE(err_code(), 0) << type << " allocation " << n;
            }
            err_clear();
            ASSERT_EQ(pool_check(rip.pool, nullptr), 1);
            // The failure point lay beyond the last allocation, so this was an undisturbed run and
            // has to succeed.
            if (!fired) {
                EXPECT_EQ(ok, 1);
                break;
            }
        }
    }
}

}  // namespace
