// The EPS writer: for a table of pages, each file's structure is read back by a small parser of
// its own (header comments, bounding box, prologue values, the image data's length, lines and
// bytes against the page's pixels packed here), separations and their names, appending, the
// parameters' errors, header text that cannot escape its comment line, failing allocations.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/eps/eps.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/filedev.h"
#include "pfvra/pix/pix.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/images/test_buffers.h"
#include "tests/pfvra/tiff/tiff_test_util.h"
#include "tests/support/pf_fs_test.h"

namespace {

using tt::slurp;

// One device parameter for a test. The fixture's set() passes all three fields to pri_set_param;
// the tables here give a text with number 0, or a null text with the number.
struct param {
    const char *name;
    const char *text;
    f64 number;
};

// A pixel that differs from its neighbours in each colour byte, with the first channel in the low
// byte and 255 in the top one. pattern(1, 0) has bytes 37, 65, 13 and 255, so it is 0xFF0D4125. A
// swapped channel, row or column then shows up in the comparison.
u32 pattern(i32 x, i32 y)
{
    return ((u32)(x * 37 + y * 11) & 255) | ((u32)(x * 5 + y * 29 + 60) & 255) << 8 | ((u32)((x ^ y) * 13) & 255) << 16 | 255u << 24;
}

// Pixels at the cube's corners, so that the CMYK pages' inks are exact.
u32 corners(i32 x, i32 y)
{
    // The three bits of c switch the three colour bytes fully on or off, so eight neighbouring
    // pixels visit all eight corners. At (1, 1) c is 4, which sets the low byte alone.
    u32 c = (u32)(x + 3 * y) % 8;
    return (c & 4 ? 255u : 0u) | (c & 2 ? 255u : 0u) << 8 | (c & 1 ? 255u : 0u) << 16 | 255u << 24;
}

// What one EPS file holds, as read back.
struct eps_file {
    std::string error;                    // empty when the structure is sound
    std::vector<std::string> comments;    // the "%%" lines, in order
    // Left at zeros when no %%BoundingBox line is found.
    int bbox[4] = {};
    int rows = 0, cols = 0, components = 0, bitdepth = 0;
    bool hex = false, colorimage = false;
    std::string data;                     // the image bytes (decoded from hexadecimal)
    size_t data_bytes = 0;                // as stored
    // Counted for hexadecimal data; it stays 0 for binary, so an upper limit on it holds there
    // trivially.
    size_t longest_line = 0;
};

// The integer right after the first occurrence of `key`, or -1 when the key is absent. Keys are
// passed with their trailing space, so that atoi starts on the digits and stops at whatever
// follows them.
int value_after(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

// Parses one EPS file from `at`; `next` receives where the next one starts (appended pages).
eps_file parse(const std::string &t, size_t at, size_t *next)
{
    // Each failed check below sets the error and returns through the comma operator, leaving
    // `*next` untouched. Callers must therefore look at `error` before they use the position.
    eps_file f;
    if (t.compare(at, 24, "%!PS-Adobe-3.0 EPSF-3.0\n") != 0)
        return f.error = "no EPSF header line", f;
    size_t p = at + 24;
    // The header comments are the unbroken run of "%%" lines behind the first line. A "%%" line
    // further down, after the prologue has begun, is not collected.
    while (t.compare(p, 2, "%%") == 0) {
        size_t e = t.find('\n', p);
        f.comments.push_back(t.substr(p, e - p));
        p = e + 1;
    }
    for (auto &c : f.comments)
        if (c.rfind("%%BoundingBox: ", 0) == 0)
            sscanf(c.c_str() + 15, "%d %d %d %d", &f.bbox[0], &f.bbox[1], &f.bbox[2], &f.bbox[3]);
    // "image\n" is also the end of "colorimage\n", so one search finds the last line of either
    // kind of prologue. The 6 added below steps over the word and its newline, to the first byte
    // of image data.
    size_t end_prologue = t.find("image\n", p);
    if (end_prologue == std::string::npos)
        return f.error = "no image operator", f;
    std::string prologue = t.substr(p, end_prologue + 6 - p);
    f.rows = value_after(prologue, "/rows ");
    f.cols = value_after(prologue, "/cols ");
    f.components = value_after(prologue, "/ncomponents ");
    f.bitdepth = value_after(prologue, "/bitdepth ");
    f.hex = prologue.find("readhexstring") != std::string::npos;
    // With several components the operator must be colorimage, taking one interleaved data source
    // (the `false`). Otherwise the plain image tail is required, and its absence is an error.
    f.colorimage = prologue.find("{image-str read-proc} false ncomponents\ncolorimage\n") != std::string::npos;
    std::string expect_tail = f.colorimage ? "" : "{image-str read-proc}\nimage\n";
    if (!f.colorimage && prologue.find(expect_tail) == std::string::npos)
        return f.error = "prologue does not end with the image operator", f;
    size_t data_at = end_prologue + 6;
    // The newline that opens the trailer belongs to the trailer and not to the data. The whole
    // mark is 14 characters long, which puts `*next` on the byte after "end\n".
    size_t trailer = t.find("\ngrestore\nend\n", data_at);
    if (trailer == std::string::npos)
        return f.error = "no trailer", f;
    *next = trailer + 14;
    std::string stored = t.substr(data_at, trailer - data_at);
    f.data_bytes = stored.size();
    if (!f.hex) {
        f.data = stored;
        return f;
    }
    size_t line = 0;
    // A line's length is recorded when its newline is reached. The data is expected to end each
    // row with a newline of its own, ahead of the one that opens the trailer, so the last line is
    // measured too.
    for (size_t i = 0; i < stored.size(); i++) {
        char c = stored[i];
        if (c == '\n') {
            f.longest_line = std::max(f.longest_line, line);
            line = 0;
            continue;
        }
        line++;
        // Digits must be 0-9 or A-F; lower case counts as an error.
        if (!isxdigit((unsigned char)c) || islower((unsigned char)c))
            return f.error = "not a digit in the hexadecimal data", f;
    }
    // The newlines are taken out before the digits are paired, so a byte whose two digits stand on
    // different lines would still decode.
    std::string digits;
    for (char c : stored)
        if (c != '\n')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        f.data += (char)std::stoi(digits.substr(i, 2), nullptr, 16);
    return f;
}

// The page's samples packed here: channels c of each pixel (a list of byte indexes) at `bits`,
// most significant first, rows starting on a byte; 1-bit grey is thresholded at 128.
std::string packed(i32 w, i32 h, const std::vector<int> &channels, int bits, const std::function<u32(i32, i32)> &px)
{
    // Builds the expected bytes independently of the writer. Each row is rounded up to whole bytes
    // and starts zeroed, so padding bits are 0: 37 grey samples of 2 bits are 74 bits, which take
    // 10 bytes.
    std::string out;
    for (i32 y = 0; y < h; y++) {
        std::string row(((size_t)w * channels.size() * bits + 7) / 8, '\0');
        size_t bit = 0;
        for (i32 x = 0; x < w; x++)
            for (int c : channels) {
                u32 v = px(x, y) >> (8 * c) & 255;
                // Fewer bits keep the top of the sample, without rounding: 200 at 4 bits becomes
                // 12.
                v = bits == 1 && channels.size() == 1 ? v >= 128 : v >> (8 - bits);
                // `bit` runs through the whole row, across samples and channels. A 4-bit sample of
                // 12 that starts at bit 4 sets bits 4 and 5, giving 0x0C in the first byte.
                for (int k = bits - 1; k >= 0; k--, bit++)
                    if (v >> k & 1)
                        row[bit / 8] |= (char)(0x80 >> (bit % 8));
            }
        out += row;
    }
    return out;
}

// Fixture that starts the colour and device layers around each test. A test calls set() and opens
// a device, or lets one_page() do both, sends pixels through page(), destroys the device and
// parses the file with read_one().
class Eps : public pf_fs_test {
protected:
    // The registry has to exist before the EPS device can register in it. The output directory is
    // made here because the tests write their pages into C:\out.
    void SetUp() override
    {
        pf_fs_test::SetUp();
        pix_tables_init();
        csc_init();
        csc_render_init();
        ASSERT_EQ(pri_registry_init(), 1);
        ASSERT_EQ(eps_device_register(), 1);
        std::filesystem::create_directories(machine.host("C:\\out"));
        tb::reset();
    }
    // Shuts down in the reverse order of SetUp, with the base fixture last.
    void TearDown() override
    {
        pri_registry_exit();
        csc_render_exit();
        csc_exit();
        pf_fs_test::TearDown();
    }
    void set(const std::vector<param> &params, f64 w_mm, f64 h_mm, f64 res = 1)
    {
        // Clearing first keeps one case's parameters out of the next. The case's own go in ahead
        // of the fixture's values, and cases that repeat one of those names, such as
        // render_filename or resolution_x, expect their own value to hold, so keep this order.
        pri_clear_params();
        for (auto &q : params)
            pri_set_param(q.name, q.text, q.number);
        pri_set_param("image_area_min_x", nullptr, 0);
        pri_set_param("image_area_min_y", nullptr, 0);
        pri_set_param("image_area_max_x", nullptr, w_mm);
        pri_set_param("image_area_max_y", nullptr, h_mm);
        // Resolution is in pixels per millimetre. At the default of 1 a page of 37 x 9 mm is 37 x
        // 9 pixels, which the expected sizes rely on.
        pri_set_param("resolution_x", nullptr, res);
        pri_set_param("resolution_y", nullptr, res);
        pri_set_param("render_filename", "C:\\out\\pf%s.%X", 0);
    }
    // Opens the device with `params` on a w x h mm page and writes one page; false when any
    // step failed.
    bool one_page(const std::vector<param> &params, f64 w_mm, f64 h_mm, const char *label,
                  const std::function<u32(i32, i32)> &px, f64 res = 1)
    {
        set(params, w_mm, h_mm, res);
        device_record *d = pri_open_device("eps", 1, nullptr);
        bool ok = d && page(d, label, px);
        // Runs after a failed page as well, and before the caller reads the file.
        if (d)
            d->ops->destroy(d);
        return ok;
    }
    // The one EPS page a file holds, parsed; bytes after its trailer are an error too.
    eps_file read_one(const std::string &name, std::string *text = nullptr)
    {
        std::string t = slurp(machine.host(name.c_str()));
        size_t next = 0;
        eps_file f = parse(t, 0, &next);
        // A file of several appended pages would fail here; such files are walked with parse()
        // directly.
        if (f.error.empty() && next != t.size())
            f.error = "bytes after the trailer";
        if (text)
            *text = t;
        return f;
    }
    // One page of the device's size; false when any step failed.
    bool page(device_record *d, const char *label, const std::function<u32(i32, i32)> &px)
    {
        // The label takes the place of "%s" in the file name: label "7" with the pattern pf%s.%X
        // gives pf7.eps.
        bool ok = d->ops->begin_page(d, 1, label);
        // Sends the page from the top as one buffer for each row and stops at the first call that
        // fails. Nothing here releases a buffer after put_band.
        for (i32 y = 0; ok && y < d->height; y++) {
            std::vector<u32> row((size_t)d->width);
            for (i32 x = 0; x < d->width; x++)
                row[(size_t)x] = px(x, y);
            ok = d->ops->put_band(d, (edil_band_buffer *)tb::make(row));
        }
        // Starts at a non-zero value so that the check for 0 proves end_page wrote to it.
        int repeat = 5;
        return ok && d->ops->end_page(d, &repeat) && repeat == 0;
    }
};

TEST_F(Eps, DefaultPageOfOneHundredByFiftyMillimetres)
{
    set({}, 100, 50, 72 / 25.4);
    // Clears what set() stored and gives the area alone, so the name pattern and the resolution
    // come from the device's own defaults. The size shows the default to be 72 pixels an inch: 100
    // mm is 283.46 pixels, cut to 283, and 50 mm is 141.73, cut to 141.
    pri_clear_params();
    pri_set_param("image_area_min_x", nullptr, 0);
    pri_set_param("image_area_min_y", nullptr, 0);
    pri_set_param("image_area_max_x", nullptr, 100);
    pri_set_param("image_area_max_y", nullptr, 50);
    device_record *d = pri_open_device("eps", 1, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(((file_device *)d)->pattern, "pf%s.%X");
    EXPECT_EQ(d->width, 283);
    EXPECT_EQ(d->height, 141);
    d->ops->destroy(d);
    ASSERT_TRUE(one_page({}, 100, 50, "7", pattern, 72 / 25.4));
    eps_file f = read_one("C:\\out\\pf7.eps");
    ASSERT_EQ(f.error, "");
    // The box rounds up where the pixel size rounds down: 283.46 x 141.73 points become 284 x 142.
    EXPECT_EQ(std::vector<int>(f.bbox, f.bbox + 4), (std::vector<int>{0, 0, 284, 142}));
    EXPECT_EQ(f.rows, 141);
    EXPECT_EQ(f.cols, 283);
    EXPECT_EQ(f.components, 3);
    EXPECT_EQ(f.bitdepth, 8);
    EXPECT_TRUE(f.hex);
    EXPECT_TRUE(f.colorimage);
    // RGB output carries no process colours; the creator line names the platform.
    for (auto &c : f.comments)
        EXPECT_EQ(c.find("DocumentProcessColors"), std::string::npos);
    // back() also requires that no comment line follows the creator when no title is set.
    EXPECT_EQ(f.comments.back(), "%%Creator: Plenfold [, 0.000000]");
    EXPECT_EQ(f.data, packed(283, 141, {0, 1, 2}, 8, pattern));
}

// One row of the table. `files` and `channels` run in parallel: file i must hold the pixel bytes
// listed in channels[i], so a separated page lists one channel for each file and a composite page
// lists them all for its single file.
struct page_case {
    const char *what;
    std::vector<param> params;
    std::vector<const char *> files;     // output names, "%X" replaced
    std::vector<std::vector<int>> channels;  // bytes of the pixel in each file
    int bits;
    // Whether the %%DocumentProcessColors line is expected; it belongs to composite CMYK and not
    // to the separations.
    bool process_colours;
};

TEST_F(Eps, TableOfPagesHaveSoundStructure)
{
    const param binary = {"data_encoding", "binary", 0}, sep = {"separated", nullptr, 1};
    const page_case cases[] = {
        {"grey 8", {{"color_space", "gray", 0}}, {"eps"}, {{0}}, 8, false},
        {"grey 4 binary", {{"color_space", "gray", 0}, {"bits_per_sample", nullptr, 4}, binary}, {"eps"}, {{0}}, 4, false},
        {"grey 2", {{"color_space", "gray", 0}, {"bits_per_sample", nullptr, 2}}, {"eps"}, {{0}}, 2, false},
        {"grey 1 (threshold 128)", {{"color_space", "gray", 0}, {"bits_per_sample", nullptr, 1}}, {"eps"}, {{0}}, 1, false},
        {"RGB binary", {binary}, {"eps"}, {{0, 1, 2}}, 8, false},
        {"RGB 4 bits", {{"bits_per_sample", nullptr, 4}}, {"eps"}, {{0, 1, 2}}, 4, false},
        {"RGB separations", {sep}, {"R", "G", "B"}, {{0}, {1}, {2}}, 8, false},
        {"CMYK", {{"color_space", "cmyk", 0}}, {"eps"}, {{0, 1, 2, 3}}, 8, true},
        {"CMYK separations, binary", {{"color_space", "cmyk", 0}, sep, binary}, {"C", "M", "Y", "K"}, {{0}, {1}, {2}, {3}}, 8, false},
    };
    // The CMYK samples expected for a pixel of corners(). Black alone prints where all three
    // colours are off; elsewhere each ink is the complement of its colour. Red gives C 0, M 255, Y
    // 255, K 0, and black gives K 255 with the other inks 0.
    auto inks = [](i32 x, i32 y) {
        u32 px = corners(x, y);
        int r = px & 255 ? 1 : 0, g = px >> 8 & 255 ? 1 : 0, b = px >> 16 & 255 ? 1 : 0;
        int k = !r && !g && !b;
        return (!r && !k ? 255u : 0u) | (!g && !k ? 255u : 0u) << 8 | (!b && !k ? 255u : 0u) << 16 | (k ? 255u : 0u) << 24;
    };
    for (auto &c : cases) {
        // Composite CMYK is known by its process colours and the separated kind by its four files,
        // since neither test covers both.
        bool cmyk = c.files.size() == 4 || c.process_colours;
        set(c.params, 37, 9);
        device_record *d = pri_open_device("eps", 1, nullptr);
        ASSERT_NE(d, nullptr) << c.what << ": " << (err_pending() ? err_format() : "");
        ASSERT_TRUE(page(d, "3", cmyk ? std::function<u32(i32, i32)>(corners) : pattern)) << c.what;
        d->ops->destroy(d);
        for (size_t i = 0; i < c.files.size(); i++) {
            std::string name = std::string("C:\\out\\pf3.") + c.files[i];
            eps_file f = read_one(name);
            ASSERT_EQ(f.error, "") << c.what << " " << name;
            EXPECT_EQ(f.components, (int)c.channels[i].size()) << c.what;
            EXPECT_EQ(f.colorimage, c.channels[i].size() > 1) << c.what;
            EXPECT_EQ(f.bitdepth, c.bits) << c.what;
            bool listed = false;
            for (auto &line : f.comments)
                listed |= line == "%%DocumentProcessColors: Cyan Magenta Yellow Black";
            EXPECT_EQ(listed, c.process_colours) << c.what;
            u32 row_bytes = (u32)(37 * c.channels[i].size() * c.bits + 7) / 8;
            // In hexadecimal each row starts a new line, and each line of up to 80 digits ends in
            // a newline. For 8-bit RGB a row is 111 bytes, so 222 digits and 3 newlines, and the 9
            // rows come to 2025 bytes.
            size_t stored = f.hex ? 9 * (2 * row_bytes + (2 * row_bytes + 79) / 80) : 9 * row_bytes;
            EXPECT_EQ(f.data_bytes, stored) << c.what;
            EXPECT_LE(f.longest_line, 80u) << c.what;
            // CMYK pages were fed corners() but are compared with inks(), the converted samples;
            // the others must come back as they went in.
            EXPECT_EQ(f.data, packed(37, 9, c.channels[i], c.bits, cmyk ? std::function<u32(i32, i32)>(inks) : pattern))
                << c.what << " " << name;
        }
    }
}

TEST_F(Eps, HexadecimalRowsAndBuffers)
{
    // 100 pixels of RGB: 300 bytes a row, 14 rows a buffer, 608 characters a row in lines of 80.
    ASSERT_TRUE(one_page({}, 100, 30, "1", pattern));
    std::string t;
    eps_file f = read_one("C:\\out\\pf1.eps", &t);
    ASSERT_EQ(f.error, "");
    // 600 digits and 8 newlines make the 608. Thirty rows fill two buffers of 14 and leave 2 rows
    // over, so the part-filled last buffer is covered too.
    EXPECT_EQ(f.data_bytes, 30u * 608);
    size_t first = t.find("image\n") + 6;
    for (int line = 0; line < 8; line++) {
        size_t e = t.find('\n', first);
        // Seven full lines hold 560 of the first row's 600 digits, and the eighth holds the other
        // 40.
        EXPECT_EQ(e - first, line < 7 ? 80u : 40u) << line;
        first = e + 1;
    }
    EXPECT_EQ(f.data, packed(100, 30, {0, 1, 2}, 8, pattern));
}

TEST_F(Eps, NamesBoundingBoxesAndAppending)
{
    // A separations pattern without "%X" gets ".%X" behind it.
    set({{"separated", nullptr, 1}, {"color_space", "gray", 0}, {"render_filename", "C:\\out\\sep%s", 0}}, 10, 5);
    device_record *d = pri_open_device("eps", 1, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(((file_device *)d)->pattern, "C:\\out\\sep%s.%X");
    ASSERT_TRUE(page(d, "4", pattern));
    d->ops->destroy(d);
    // Grey has no separate inks, so even with `separated` set the extension is eps.
    EXPECT_TRUE(std::filesystem::exists(machine.host("C:\\out\\sep4.eps")));
    // An area whose max_x equals its min_x is still one point wide.
    ASSERT_TRUE(one_page({}, 0, 5, "5", pattern));
    eps_file f = read_one("C:\\out\\pf5.eps");
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.bbox[2] - f.bbox[0], 1);
    // append_output adds each page's EPS to the file of the same name, which the first makes.
    set({{"append_output", nullptr, 1}, {"render_filename", "C:\\out\\all.%X", 0}}, 8, 4);
    d = pri_open_device("eps", 1, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(page(d, "1", pattern));
    // The pattern has no "%s", so both labels lead to the same file name.
    ASSERT_TRUE(page(d, "2", pattern));
    d->ops->destroy(d);
    std::string t = slurp(machine.host("C:\\out\\all.eps"));
    size_t at = 0;
    for (int i = 0; i < 2; i++) {
        // `at` is passed by value as well as by address, so parse() can read the old start and
        // store the next one in the same variable.
        eps_file g = parse(t, at, &at);
        EXPECT_EQ(g.error, "") << i;
    }
    EXPECT_EQ(at, t.size());
}

TEST_F(Eps, HeaderTextsStayOnTheirCommentLines)
{
    // The line breaks are dropped and the text around them joined, so "%%EOF" and "erasepage"
    // remain inside the title's line. The box is 8 x 4 mm in points, 22.68 x 11.34, rounded up to
    // 23 x 12.
    ASSERT_TRUE(one_page({{"title", "My page\n%%EOF\nerasepage", 0}, {"creator", "Tool\r\n1", 0}}, 8, 4, "1", pattern));
    eps_file f = read_one("C:\\out\\pf1.eps");
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.comments, (std::vector<std::string>{"%%BoundingBox: 0 0 23 12", "%%Creator: Tool1",
                                                     "%%Title: My page%%EOFerasepage"}));
}

TEST_F(Eps, HalftonedPages)
{
    std::ifstream in(pf_source_path("data/trad.ss"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Puts the real halftone file on the test machine, where the "[pf]" name below is expected to
    // find it.
    machine.write("C:\\WINDOWS\\SYSTEM32\\trad.ss", ss.str());
    set({{"halftone_cells", "[pf]trad.ss", 0}, {"bits_per_sample", nullptr, 1}, {"halftone_freq", nullptr, 0.125},
         {"halftone_reduction_factor", nullptr, 2}, {"color_space", "cmyk", 0}},
        40, 20);
    device_record *d = pri_open_device("eps", 1, nullptr);
    ASSERT_NE(d, nullptr) << (err_pending() ? err_format() : "");
    // With a reduction factor of 2 the device takes pages at half size, 20 pixels for the 40 mm
    // width, while the file still has the full 40 x 20.
    EXPECT_EQ(d->width, 20);
    ASSERT_TRUE(page(d, "1", [](i32, i32) { return 0xFF000000u; }));
    d->ops->destroy(d);
    eps_file f = read_one("C:\\out\\pf1.eps");
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.cols, 40);
    EXPECT_EQ(f.rows, 20);
    EXPECT_EQ(f.bitdepth, 1);
    EXPECT_EQ(f.data.size(), 20u * 20);   // 40 pixels of 4 one-bit samples a row
}

TEST_F(Eps, BadParametersRefuseTheOpen)
{
    // No test file is written at C:\none.ss, so the codes expected below require these checks to
    // come before the cells are loaded. `one` supplies the 1-bit depth that halftoning needs,
    // letting the later checks be reached.
    const param cells = {"halftone_cells", "C:\\none.ss", 0}, one = {"bits_per_sample", nullptr, 1};
    struct { const char *what; std::vector<param> params; i32 code; } cases[] = {
        {"bits 3", {{"bits_per_sample", nullptr, 3}}, EPS_ERR_BITS},
        {"colour space", {{"color_space", "lab", 0}}, EPS_ERR_COLOUR_SPACE},
        {"encoding", {{"data_encoding", "ascii85", 0}}, EPS_ERR_ENCODING},
        {"colour tag", {{"output_color_tag", "nothing", 0}}, EPS_ERR_COLOR_TAG},
        {"halftone at 8 bits", {cells}, EPS_ERR_BITS_HALFTONE},
        {"halftone, unequal resolutions", {cells, one, {"resolution_x", nullptr, 2}}, EPS_ERR_HALFTONE_RES},
        {"frequency", {cells, one, {"halftone_freq", nullptr, -1}}, EPS_ERR_FREQUENCY},
        {"reduction", {cells, one, {"halftone_reduction_factor", nullptr, 0}}, EPS_ERR_REDUCTION},
        {"reduction above the width", {cells, one, {"halftone_reduction_factor", nullptr, 50}}, EPS_ERR_REDUCTION},
        {"grey from a map of 3 outputs", {{"color_space", "gray", 0}, {"output_color_map", "C:\\maps\\rgb.csc", 0}}, EPS_ERR_MAP_CHANNELS},
    };
    // The table's values are left alone; its count of 3 outputs, against the single channel of
    // grey, is what the last case needs.
    machine.write("C:\\maps\\rgb.csc", tt::colour_table(3, [](int, int, int, int *) {}));
    for (auto &c : cases) {
        // Without this a code left by the previous case could pass for this one's.
        err_clear();
        set(c.params, 20, 10);
        device_record *d = pri_open_device("eps", 1, nullptr);
        EXPECT_EQ(d, nullptr) << c.what;
        EXPECT_EQ(err_code(), c.code) << c.what;
        if (d)
            d->ops->destroy(d);
    }
    err_clear();
    // With no parameters at all there is no image area, which the open must refuse.
    pri_clear_params();
    EXPECT_EQ(pri_open_device("eps", 1, nullptr), nullptr);
    EXPECT_EQ(err_code(), FILEDEV_ERR_AREA);
    err_clear();
}

// A separation file gives the CMYK samples itself; an output map becomes the device converter.
TEST_F(Eps, ColourTableFilesConvertTheOutput)
{
    // The constant 51 for black tells the file's conversion from the built-in one, which gives 0
    // or 255 for these pixels.
    machine.write("C:\\maps\\inks.csc", tt::colour_table(4, [](int r, int g, int b, int *v) {
        v[0] = 255 - 255 * r, v[1] = 255 - 255 * g, v[2] = 255 - 255 * b, v[3] = 51;
    }));
    machine.write("C:\\maps\\rgb.csc", tt::colour_table(3, [](int, int, int, int *) {}));
    set({{"color_space", "cmyk", 0}, {"cmyk_from_linear_map", "C:\\maps\\inks.csc", 0}}, 9, 4);
    device_record *d = pri_open_device("eps", 1, nullptr);
    ASSERT_NE(d, nullptr) << err_code();
    ASSERT_TRUE(page(d, "1", corners)) << err_code();
    d->ops->destroy(d);
    eps_file f = read_one("C:\\out\\pf1.eps");
    ASSERT_EQ(f.error, "");
    // The expected samples follow the table's formula directly, since corners() uses just 0 and
    // 255 and needs no interpolation between entries.
    auto inks_of_file = [](i32 x, i32 y) {
        u32 px = corners(x, y);
        return (255 - (px & 255)) | (255 - (px >> 8 & 255)) << 8 | (255 - (px >> 16 & 255)) << 16 | 51u << 24;
    };
    EXPECT_EQ(f.data, packed(9, 4, {0, 1, 2, 3}, 8, inks_of_file));
    // A separation file of 3 outputs fails the first page.
    err_clear();
    set({{"color_space", "cmyk", 0}, {"cmyk_from_linear_map", "C:\\maps\\rgb.csc", 0}}, 9, 4);
    d = pri_open_device("eps", 1, nullptr);
    // The open succeeds here: the wrong number of outputs is reported when the page is written,
    // and the device must still be destroyed.
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(page(d, "2", corners));
    EXPECT_EQ(err_code(), EPS_ERR_MAP_CHANNELS);
    d->ops->destroy(d);
    // An RGB output map: the device space is 0 and the map its converter.
    err_clear();
    set({{"output_color_map", "C:\\maps\\rgb.csc", 0}}, 9, 4);
    d = pri_open_device("eps", 1, nullptr);
    ASSERT_NE(d, nullptr) << err_code();
    EXPECT_EQ(d->render_space, 0);
    ASSERT_NE(d->render_converter, nullptr);
    EXPECT_EQ(d->render_converter->out_count, 3);
    d->ops->destroy(d);
    err_clear();
}

// Repeats the same separated CMYK page with the first allocation failing, then the second and so
// on, until a run gets through with no error pending. Each run before that must leave an error
// set, and no test buffer may be live at the end.
TEST_F(Eps, EachAllocationFailingInTurn)
{
    for (int n = 1;; n++) {
        set({{"color_space", "cmyk", 0}, {"separated", nullptr, 1}}, 30, 10);
        // Armed after set(), so that storing the parameters does not use up the count.
        pool_fail_at(rip.pool, n);
        device_record *d = pri_open_device("eps", 1, nullptr);
        bool ok = d && page(d, "1", pattern);
        if (d)
            d->ops->destroy(d);
        // Disarmed after the device is destroyed, so the clean-up path also runs with the failure
        // armed.
        pool_fail_at(rip.pool, 0);
        if (ok && !err_pending())
            break;
        EXPECT_TRUE(err_pending()) << n;
        err_clear();
        // Ends the test if the loop never reaches a run without a failure.
        ASSERT_LT(n, 2000);
    }
    EXPECT_EQ(tb::live, 0);
}

}  // namespace
