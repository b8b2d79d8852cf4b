// "taffo" against the simulated inkjet engine of a type-520 board: the command bytes, the status
// channel (records the engine sends, malformed and over-long ones included), opening from the
// parameters, maintenance actions, a rendered page arriving as six ink lines (compared with the
// same page rendered into "memory_image" and converted in the test), engine errors and time-outs,
// and each allocation failing in turn.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/inkjet/taffo.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/rip/rip.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"
#include "pfvra/sqm/pool.h"
#include "platform/board/bd_inkjet.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"

#include <tiffio.h>

#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/pfvra/inkjet/ink_test_util.h"
#include "tests/support/pf_fail_each.h"
#include "tests/support/pf_test.h"

namespace {

using bytes = std::vector<u8>;

bytes B(std::initializer_list<int> v) { return bytes(v.begin(), v.end()); }
bytes S(const char *s) { return bytes(s, s + strlen(s)); }
bytes cat(bytes a, const bytes &b) { return a.insert(a.end(), b.begin(), b.end()), a; }

// The six-ink table of the tests: affine in the device RGB bytes, so its trilinear interpolation
// is exact.  Inks C, c, M, m, Y, K.
int ink_of(int k, int r, int g, int b)
{
    switch (k) {
    case 0: return 255 - r;
    case 1: return (255 - r) / 2;
    case 2: return 255 - g;
    case 3: return (255 - g) / 2;
    case 4: return 255 - b;
    default: return (765 - r - g - b) / 3;
    }
}

std::string six_ink_table(int outs = 6)
{
    std::string s = "input-dimensions 3\noutput-dimensions " + std::to_string(outs) +
                    "\nnodes-per-side 2\nendheader\ninput-bounds 0:255 0:255 0:255\noutput-bounds";
    for (int o = 0; o < outs; o++)
        s += " 0:255";
    s += "\ncc-table\n";
    for (int i = 0; i < 8; i++) {
        int r = (i >> 2 & 1) * 255, g = (i >> 1 & 1) * 255, b = (i & 1) * 255;
        for (int o = 0; o < outs; o++)
            s += (o ? ":" : "") + std::to_string(ink_of(o, r, g, b));
        s += "\n";
    }
    return s;
}

// One machine with one type-520 board for the whole program, removed at its end.
pf_temp_machine *the_machine;
struct machine_env : ::testing::Environment {
    void TearDown() override
    {
        delete the_machine;
        the_machine = nullptr;
    }
};
::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new machine_env);

pf_temp_machine &machine()
{
    if (!the_machine) {
        the_machine = new pf_temp_machine();
        the_machine->write((the_machine->dir() + "/board.ini").c_str(), "[slot0]\ntype=520\nmemory=16\n");
    }
    return *the_machine;
}

class taffo : public ::testing::Test {
protected:
    bd_board *board = nullptr;
    void SetUp() override
    {
        machine();   // the board fixture, before the first start-up loads the driver
        ASSERT_EQ(PF_init(0), 1) << err_code();
        err_clear();
        machine().write((std::string(rip_library_dir()) + "\\CCMMYK.CSC").c_str(), six_ink_table());
        ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
        board = nt_board(0);
        ASSERT_NE(board, nullptr);
        ASSERT_TRUE(until([] { return taffo_engine_attached() != 0; }));
        bd_ink_take(board);
    }
    void TearDown() override
    {
        if (board) {
            bd_ink_set_busy(board, 0);
            bd_ink_set_attached(board, 1);
        }
        PF_close_device();
        pri_clear_params();
        PF_set_render_hardware(0, 0, 0);
        EXPECT_EQ(PF_exit(), 1);
        err_clear();
    }
    // A bound for a hang only: a loaded machine may take many times what a quiet one does.
    template <class F>
    static bool until(F f, int ms = 120000)
    {
        for (int i = 0; i < ms / 5; i++) {
            if (f())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return f();
    }
    static taffo_device plain()
    {
        taffo_device d{};
        d.resolution_x = 47.24409448818898, d.resolution_y = 23.62204724409449;
        d.x_divisor = 3, d.y_replication = 2;
        d.print_passes = 4, d.fixing = 1;
        return d;
    }
};

TEST_F(taffo, command_bytes)
{
    taffo_device d = plain();
    f64 minus3 = -3;
    u8 rom_byte = 0x5a;
    const u8 raw[] = {1, 2, 0xff};
    struct row {
        int type;
        const void *object;
        u32 length, other;
        bytes want;
        std::function<void(taffo_device &)> set;
    } rows[] = {
        {TAFFO_CMD_PAGE, nullptr, 0, 0, B({0x1b, '[', 'K', 2, 0, 0, 0x0f}), {}},
        {TAFFO_CMD_CHANGE_HEAD, nullptr, 0, 0, S("@ChangeHead"), {}},
        {TAFFO_CMD_POWER_OFF, nullptr, 0, 0, S("@PowerOff"), {}},
        {TAFFO_CMD_SLEEP, nullptr, 0, 0, S("@Sleep"), {}},
        {TAFFO_CMD_WAKE_UP, nullptr, 0, 0, S("@WakeUp"), {}},
        {TAFFO_CMD_TEST_PRINT, nullptr, 0, 0, S("@TestPrint"), {}},
        {TAFFO_CMD_LF_PRINT, nullptr, 0, 0, S("@LFPrint"), {}},
        {TAFFO_CMD_LF_ADJUST, &minus3, 0, 0, cat(S("@LFAdjust="), B({0xfd})), {}},
        {TAFFO_CMD_LF_ADJUST, nullptr, 0, 0, cat(S("@LFAdjust="), B({0})), {}},
        {TAFFO_CMD_LINEFEED, "1 -2 127 -127 0 5", 0, 0, B({0x1b, '(', 's', 6, 0, 1, 0xfe, 0, 0x81, 0, 5}), {}},
        {TAFFO_CMD_LINEFEED, "1 2 3", 0, 0, B({0x1b, '(', 's', 6, 0, 0, 0, 0, 0, 0, 0}), {}},
        {TAFFO_CMD_DISPLAY, "Hi", 0, 0, B({0x1b, '(', 'q', 2, 0, 'H', 'i'}), {}},
        {TAFFO_CMD_REGISTRATION, "200 -5", 0, 0, B({0x1b, '(', 'r', 2, 0, 0, 0xfb}), {}},
        {TAFFO_CMD_REGISTRATION, "7", 0, 0, B({0x1b, '(', 'r', 2, 0, 0, 0}), {}},
        {TAFFO_CMD_ROM_HEADER, &rom_byte, 300, 0x12345678, B({0x1b, '(', 'z', 0x31, 1, 0x5a, 0x78, 0x56, 0x34, 0x12}), {}},
        {TAFFO_CMD_RAW, raw, 3, 0, B({1, 2, 0xff}), {}},
        {TAFFO_CMD_EJECT, nullptr, 0, 0, S("@EjectPaperC"), {}},
        {TAFFO_CMD_STATUS, nullptr, 0, 0,
         cat(B({0x1b, '[', 'K', 52, 0, 0, 0x1e, 0, 50}), S("SSR=BST,APS,DBS,DWS,DOC,DSC,RPM,PAU,STK,VER,CPM;")), {}},
        {TAFFO_CMD_CLEAN, nullptr, 0, 0, S("@Cleaning=2"), {}},
        {TAFFO_CMD_MEDIA, nullptr, 0, 0, B({0x1b, '(', 'c', 3, 0, 0x30, 8, 0x83}),
         [](taffo_device &x) { x.media = 8, x.print_passes = 8, x.fixing = 0; }},
        {TAFFO_CMD_MEDIA, nullptr, 0, 0, B({0x1b, '(', 'c', 3, 0, 0x30, 0, 0}),
         [](taffo_device &x) { x.print_passes = 1; }},
        {TAFFO_CMD_SOURCE, nullptr, 0, 0, B({0x1b, '(', 'l', 1, 0, 16}), [](taffo_device &x) { x.paper_source = 16; }},
        {TAFFO_CMD_LEADING, nullptr, 0, 0, B({0x1b, '(', 'i', 4, 0, 0x03, 0xb0, 0, 0x36}),
         [](taffo_device &x) { x.leading_margin = 40; }},   // 40 mm at 600 dpi: 944 dots
        {TAFFO_CMD_TRAILING, nullptr, 0, 0, B({0x1b, '(', 0x0c, 2, 0, 0, 70}), [](taffo_device &x) { x.trailing_margin = 3; }},
        {TAFFO_CMD_CLEAN_COLOUR, "K", 0, 0, cat(S("CleaningColor="), B({'K'})), {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        taffo_device x = d;
        if (r.set)
            r.set(x);
        u32 n = 0;
        ASSERT_EQ(taffo_build_command(&x, r.type, &n, 1, r.object, r.length, r.other), 1);
        EXPECT_EQ(n, r.want.size());
        ASSERT_EQ(taffo_send_command(&x, r.type, 0, r.object, r.length, r.other), 1) << err_code();
        bd_ink_capture c = bd_ink_take(board);
        ASSERT_EQ(c.commands.size(), 1u);
        EXPECT_EQ(c.commands[0], r.want);
        if (r.type == TAFFO_CMD_LF_ADJUST && r.object) {   // bytes go in sign-extended, one a word
            EXPECT_EQ(bd_ink_reg(board, TAFFO_REG_COMMAND + 10), 0xfffffffdu);
        }
    }
    // A raw command holds at most 256 bytes.
    std::vector<u8> big(257, 1);
    EXPECT_EQ(taffo_send_command(&d, TAFFO_CMD_RAW, 0, big.data(), 257, 0), 0);
    EXPECT_EQ(err_code(), TAFFO_ERR_SEND_COMMAND);
    err_clear();
}

// The status poller at a hundredth of its waits (reads every 10 ms): the status test takes it through
// reads, detachment and failed reads in well under a second, so a stress loop can run it a
// thousand times beside a busy machine.
class taffo_quick_poller : public taffo {
protected:
    void SetUp() override
    {
        ink_poller_pace = 1;   // before start-up starts the poller
        taffo::SetUp();
    }
    void TearDown() override
    {
        taffo::TearDown();
        ink_poller_pace = 100;
    }
};

TEST_F(taffo_quick_poller, status_records_from_the_engine)
{
    auto field = [] { return std::string(taffo_status().bst); };
    bd_ink_set_status(board, "BST:AB;APS:;VER:1.2;");
    ASSERT_TRUE(until([&] { return field() == "AB;"; }));
    char text[2048];
    int n = taffo_status_text(text, sizeof text);
    ASSERT_GT(n, 0);
    std::string t(text, (size_t)n);
    EXPECT_EQ(t.substr(0, 22), "Printer attached: yes\n");
    EXPECT_NE(t.find("BST = AB;\nAPS = ;\nDBS = \n"), std::string::npos);
    EXPECT_NE(t.find("VER = 1.2;\n"), std::string::npos);
    EXPECT_EQ(taffo_status_text(text, n - 1), 0);   // too small: nothing
    // The status registry shows it.
    EXPECT_NE(std::string(PF_status(0)).find("BST = AB;"), std::string::npos);

    // Bad records change nothing and the poller goes on: an unknown key, a missing ';' (both sent
    // by the engine), a length below 2 or past the data, a NUL inside a value (the fields are read
    // as text, which would end there).
    const bytes bad[] = {cat(B({0, 10}), S("XYZ:12;A")), cat(B({0, 8}), S("BST:QQ")), B({0, 1, 0}),
                         cat(B({0, 40}), S("BST:Z;")), cat(B({0, 9}), S("BST:Z;BS")),
                         cat(cat(B({0, 10}), S("BST:a")), cat(B({0}), S("b;")))};
    for (const bytes &b : bad) {
        ASSERT_EQ(taffo_parse_status(b.data(), (u32)b.size()), 0);
        if (&b < bad + 2)
            bd_ink_push_status(board, b.data(), b.size());
    }
    bd_ink_set_status(board, "BST:" + std::string(40, 'x') + ";STK:ok;");
    ASSERT_TRUE(until([] { return std::string(taffo_status().stk) == "ok;"; }));
    EXPECT_EQ(field(), std::string(15, 'x'));   // cut to the field
    // A record of length 14: "BST:AB;" then "APS:;".
    bytes ex = cat(B({0, 14}), S("BST:AB;APS:;"));
    ASSERT_EQ(taffo_parse_status(ex.data(), (u32)ex.size()), 1);
    EXPECT_EQ(field(), "AB;");
    EXPECT_STREQ(taffo_status().aps, ";");
    EXPECT_EQ(taffo_parse_status(nullptr, 0), 1);

    // A detached engine shows as such; the poller waits for it to come back.
    bd_ink_set_attached(board, 0);
    ASSERT_TRUE(until([] { return taffo_engine_attached() == 0; }));
    n = taffo_status_text(text, sizeof text);
    EXPECT_EQ(std::string(text, 21), "Printer attached: no\n");
    bd_ink_set_attached(board, 1);
    ASSERT_TRUE(until([] { return taffo_engine_attached() == 1; }));

    // A read that fails twice (a record longer than the poller's buffer, and no memory for the
    // room it needs) is tried again at the next read: the poller survives it, and the record comes.
    const std::string long_status = "BST:LONG;APS:" + std::string(300, 'a') + ";RPM:" + std::string(300, 'r') + ";";
    ASSERT_GT(long_status.size(), 512u);
    pool_fail_at(rip.pool, 1);   // the poller is the library's only allocator meanwhile
    bd_ink_set_status(board, long_status);
    EXPECT_TRUE(until([&] { return field() == "LONG;"; }, 8000)) << "the poller ended at a failed read";
    pool_fail_at(rip.pool, 0);
    bd_ink_set_status(board, "BST:AFTER;");
    ASSERT_TRUE(until([&] { return field() == "AFTER;"; }));
}

}  // namespace

namespace {

const f64 RX = 15.748031496062993, RY = 11.811023622047244;   // the default render resolutions

// One page: white paper, a blue and an orange rectangle (user millimetres).
int draw_page()
{
    PF_gc_color_flat(1, 1, 1);
    gob *paper = PF_page_fill();
    PF_gc_color_flat(0.1, 0.5, 0.9);
    PF_rect(0.3, 0.2, 1.8, 0.6);
    gob *blue = PF_draw(PF_path());
    PF_gc_color_flat(0.8, 0.3, 0.1);
    PF_rect(1.5, 0.4, 2.2, 0.8);
    gob *orange = PF_draw(PF_path());
    return PF_render(PF_over(orange, PF_over(blue, paper)));
}

// The largest difference between the engine's ink values and the six-ink table applied to the
// reference pixels (rows sent twice), over the row; beyond the row every value must be 0.
int worst_ink_error(const bd_ink_capture &c, const std::vector<u8> &ref, i32 width)
{
    int worst = 0;
    for (size_t i = 0; i < c.lines.size(); i++)
        for (int k = 0; k < 6; k++) {
            const std::vector<u8> &ink = c.lines[i].ink[k];
            if (ink.size() != 4608u || *std::max_element(ink.begin() + width, ink.end()) != 0)
                return 999;
            for (i32 x = 0; x < width; x++) {
                const u8 *p = &ref[((i / 2) * (size_t)width + (size_t)x) * 3];
                worst = std::max(worst, std::abs(ink[(size_t)x] - ink_of(k, p[0], p[1], p[2])));
            }
        }
    return worst;
}

// The reference page in the device's RGB.
std::vector<u8> reference_page(i32 width, i32 height)
{
    std::vector<u8> ref((size_t)width * height * 3);
    memory_image_desc m = {width, height, RX, RY, 3, 8, width * 3, 0, "RGB", ref.data()};
    PF_set_dev_param("antialias", nullptr, 0);
    // The page converts into the device's colours on the card's tables, as the engine's own line
    // pipeline converts them: the test follows the inks through the engine, and leaves the card's
    // colour fidelity, coarser than the library's host conversion, out of it.
    edil_set_card_colour_ops(1);
    if (PF_device("memory_image", &m, 0, 0, width / RX, height / RY) != 1 || draw_page() != 1)
        ADD_FAILURE() << PF_error();
    edil_set_card_colour_ops(0);
    PF_close_device();
    return ref;
}

TEST_F(taffo, rendered_page_arrives_as_six_ink_lines)
{
    const i32 width = 40, height = 12;
    const f64 pw = width / RX, ph = height / RY;
    std::vector<u8> ref = reference_page(width, height);
    PF_set_dev_param("antialias", nullptr, 0);
    ASSERT_EQ(PF_device("taffo", nullptr, 0, 0, pw, ph), 1) << PF_error();
    taffo_device *d = (taffo_device *)pri_current_device();
    ASSERT_STREQ(d->rec.type_name, "taffo");
    ASSERT_EQ(d->rec.width, width);
    ASSERT_EQ(d->rec.height, height);
    for (int page = 0; page < 2; page++) {
        SCOPED_TRACE(page);
        ASSERT_EQ(draw_page(), 1) << PF_error();
        bd_ink_capture c = bd_ink_take(board);
        EXPECT_EQ(c.bad_downloads, 0);
        // The page commands: start, source, media, leading margin; trailing margin at the end.
        ASSERT_EQ(c.commands.size(), 5u);
        const int order[] = {0x0f, 'l', 'c', 'i', 0x0c};
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(c.commands[i][i ? 2 : 6], order[i]) << i;
        // Each row twice (600 dpi lines from 300 dpi rows), buffers alternating, one threshold row
        // per line (every ink shares the default matrix), the mask once.
        ASSERT_EQ(c.lines.size(), (size_t)(2 * height));
        EXPECT_EQ(c.thresholds.size(), c.lines.size());
        EXPECT_EQ(c.masks.size(), 1u);
        EXPECT_EQ(c.raster_downloads, 6 * 2 * height);
        for (size_t i = 0; i < c.lines.size(); i++) {
            EXPECT_EQ(c.lines[i].buffer, (int)(i % 2));
            for (int k = 0; k < 6; k++)
                EXPECT_EQ(c.lines[i].threshold[k].size(), k == 0 ? 64u : 0u);   // ink 3 shares the row just loaded
        }
        EXPECT_LE(worst_ink_error(c, ref, width), 2);
    }
    EXPECT_EQ(d->pages, 2);
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
}

// An image area starting near the engine line's end: the row is cut at the line's end, and one
// starting beyond it prints blank.
TEST_F(taffo, rows_are_cut_at_the_engine_line)
{
    const i32 width = 40, height = 2;
    std::vector<u8> ref = reference_page(width, height);
    for (f64 min_x : {296.0, 300.0}) {
        SCOPED_TRACE(min_x);
        PF_set_dev_param("antialias", nullptr, 0);
        ASSERT_EQ(PF_device("taffo", nullptr, min_x, 0, min_x + width / RX, height / RY), 1) << PF_error();
        taffo_device *d = (taffo_device *)pri_current_device();
        i32 x = (i32)(d->left_offset * d->render_resolution_x), keep = std::max(0, std::min(width, 4608 - x));
        EXPECT_EQ(keep, min_x < 300 ? 26 : 0);
        ASSERT_EQ(draw_page(), 1) << PF_error();
        bd_ink_capture c = bd_ink_take(board);
        ASSERT_EQ(c.lines.size(), (size_t)(2 * height));
        for (size_t i = 0; i < c.lines.size(); i++)
            for (int k = 0; k < 6; k++) {
                const std::vector<u8> &ink = c.lines[i].ink[k];
                ASSERT_EQ(ink.size(), 4608u);
                for (i32 j = 0; j < 4608; j++) {
                    const u8 *p = &ref[((i / 2) * width + (size_t)(j - x)) * 3];
                    int want = j >= x && j < x + keep ? ink_of(k, p[0], p[1], p[2]) : 0;
                    ASSERT_LE(std::abs(ink[(size_t)j] - want), 2) << i << " " << k << " " << j;
                }
            }
        EXPECT_EQ(PF_close_device(), 1) << PF_error();
    }
}

// An output colour map (here each channel turned round) serves every page of the device, not only
// the first.
TEST_F(taffo, output_colour_map_serves_every_page)
{
    const i32 width = 24, height = 4;
    std::vector<u8> ref = reference_page(width, height);
    for (u8 &v : ref)
        v = (u8)(255 - v);
    std::string map = "input-dimensions 3\noutput-dimensions 3\nnodes-per-side 2\ninput-space RGB\nendheader\n"
                      "output-bounds 0:255 0:255 0:255\ncc-table\n";
    for (int i = 0; i < 8; i++)
        for (int o = 0; o < 3; o++)
            map += std::to_string(((i >> (2 - o)) & 1) ? 0 : 255) + (o < 2 ? ":" : "\n");
    machine().write("C:\\maps\\turn.csc", map);
    PF_set_dev_param("antialias", nullptr, 0);
    PF_set_dev_param("output_color_map", "C:\\maps\\turn.csc", 0);
    ASSERT_EQ(PF_device("taffo", nullptr, 0, 0, width / RX, height / RY), 1) << PF_error();
    for (int page = 0; page < 2; page++) {
        ASSERT_EQ(draw_page(), 1) << PF_error();
        EXPECT_LE(worst_ink_error(bd_ink_take(board), ref, width), 2) << page;
    }
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
}

// Head-shading tables follow the engine line: with three valid tables of constant outputs for
// "CYAN+" and "BLACK", lines cycle through them (each row twice); the other inks keep the identity.
TEST_F(taffo, shading_tables_follow_the_line_counter)
{
    const i32 width = 16, height = 3;
    std::vector<u8> ref = reference_page(width, height);
    std::string f = "#!CHSLUT\n#[VALID_TABLES 3\n";
    char line[128];
    for (const char *ink : {"CYAN+", "BLACK"})
        for (int t = 0; t < 3; t++) {
            f += std::string(ink) + " " + std::to_string(t) + "\n# a comment among the data\n";
            for (int r = 0; r < 16; r++) {
                snprintf(line, sizeof line, "%3d:", r);
                f += line;
                for (int i = 0; i < 16; i++)
                    f += "  " + std::to_string(10 * (t + 1) + (ink[0] == 'B'));
                f += "\n";
            }
        }
    machine().write("C:\\hs\\three.txt", f);
    PF_set_dev_param("antialias", nullptr, 0);
    PF_set_dev_param("head_shade_tables", "C:\\hs\\three.txt", 0);
    ASSERT_EQ(PF_device("taffo", nullptr, 0, 0, width / RX, height / RY), 1) << PF_error();
    ASSERT_EQ(draw_page(), 1) << PF_error();
    bd_ink_capture c = bd_ink_take(board);
    ASSERT_EQ(c.lines.size(), (size_t)(2 * height));
    for (size_t i = 0; i < c.lines.size(); i++)
        for (int k = 0; k < 6; k++) {
            SCOPED_TRACE(std::to_string(i) + " " + std::to_string(k));
            const std::vector<u8> &ink = c.lines[i].ink[k];
            ASSERT_EQ(ink.size(), 4608u);
            int table = 10 * (int)(i % 3 + 1) + (k == 5);
            for (i32 x = 0; x < 4608; x++) {
                const u8 *p = &ref[((i / 2) * width + (size_t)std::min(x, width - 1)) * 3];
                int want = k == 0 || k == 5 ? table : x < width ? ink_of(k, p[0], p[1], p[2]) : 0;
                ASSERT_LE(std::abs(ink[(size_t)x] - want), 2) << x;
            }
        }
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
}

// Raster entries that print right to left: the row goes to the engine reversed (the card's
// reverse copy) and lands in its place; an ink alternating between directions follows the line
// counter.
TEST_F(taffo, reverse_entries_send_mirrored_rows)
{
    const i32 width = 40, height = 6;
    std::vector<u8> ref = reference_page(width, height);
    machine().write("C:\\ht\\rev.txt", "[Rasters]\nCYAN+\n0\nR0\n\nMAGENTA-\n0\nF0\nR0\n\n[ThresholdMatricies]\n");
    PF_set_dev_param("antialias", nullptr, 0);
    PF_set_dev_param("edc_filename", "C:\\ht\\rev.txt", 0);
    ASSERT_EQ(PF_device("taffo", nullptr, 0, 0, width / RX, height / RY), 1) << PF_error();
    ASSERT_EQ(draw_page(), 1) << PF_error();
    bd_ink_capture c = bd_ink_take(board);
    ASSERT_EQ(c.lines.size(), (size_t)(2 * height));
    for (size_t i = 0; i < c.lines.size(); i++) {
        EXPECT_EQ(c.lines[i].reverse[0], 1);
        EXPECT_EQ(c.lines[i].reverse[3], (int)(i % 2));
        EXPECT_EQ(c.lines[i].reverse[1], 0);
    }
    EXPECT_LE(worst_ink_error(c, ref, width), 2);
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
}

}  // namespace

namespace {

void area_more(f64 x0, f64 y0, f64 x1, f64 y1)
{
    pri_set_param("image_area_min_x", nullptr, x0);
    pri_set_param("image_area_min_y", nullptr, y0);
    pri_set_param("image_area_max_x", nullptr, x1);
    pri_set_param("image_area_max_y", nullptr, y1);
}

void area(f64 x0, f64 y0, f64 x1, f64 y1)
{
    pri_clear_params();
    pri_set_param("image_area_min_x", nullptr, x0);
    pri_set_param("image_area_min_y", nullptr, y0);
    pri_set_param("image_area_max_x", nullptr, x1);
    pri_set_param("image_area_max_y", nullptr, y1);
}

taffo_device *open_taffo(int flag = 1) { return (taffo_device *)pri_open_device("taffo", flag, nullptr); }

TEST_F(taffo, opening_follows_the_parameters)
{
    struct param {
        const char *name, *text;
        f64 number;
    };
    struct row {
        std::vector<param> params;
        std::function<void(const taffo_device &)> check;
    } rows[] = {
        {{}, [](const taffo_device &d) {
             EXPECT_DOUBLE_EQ(d.resolution_x, 47.24409448818898);
             EXPECT_EQ(d.x_divisor, 3);
             EXPECT_EQ(d.y_replication, 2);
             EXPECT_EQ(d.print_passes, 4);
             EXPECT_EQ(d.fixing, 1);
             EXPECT_EQ(d.paper_source + d.media, 0);
             EXPECT_EQ(d.left_offset, 15);
             EXPECT_EQ(d.trailing_margin, 5);
             EXPECT_EQ(d.leading_margin, 0);   // paper height = max y + 5
             EXPECT_EQ(d.rec.width, (i32)(80 * RX + 0.01));
         }},
        {{{"resolution_x", nullptr, 40}, {"render_resolution_x", nullptr, 50}, {"print_passes", nullptr, 3}},
         [](const taffo_device &d) {
             EXPECT_DOUBLE_EQ(d.resolution_x, 47.24409448818898);
             EXPECT_DOUBLE_EQ(d.render_resolution_x, RX);
             EXPECT_EQ(d.print_passes, 4);
         }},
        {{{"resolution_x", nullptr, 23.62204724409449}, {"render_resolution_x", nullptr, 50},
          {"print_passes", nullptr, 8}, {"paper_source", "cut", 0}, {"media_type", "film", 0}, {"fixing", "off", 0}},
         [](const taffo_device &d) {
             EXPECT_DOUBLE_EQ(d.resolution_x, 23.62204724409449);
             EXPECT_DOUBLE_EQ(d.render_resolution_x, RX);   // above the engine's: the default
             EXPECT_EQ(d.x_divisor, 1);
             EXPECT_EQ(d.print_passes, 8);
             EXPECT_EQ(d.paper_source, 8);
             EXPECT_EQ(d.media, 8);
             EXPECT_EQ(d.fixing, 0);
         }},
        // An area 3 mm from the edges: margins 0, not negative.
        {{{"image_area_min_x", nullptr, 3}, {"image_area_min_y", nullptr, 3}, {"paper_width", nullptr, 105},
          {"paper_height", nullptr, 100}},
         [](const taffo_device &d) {
             EXPECT_EQ(d.left_offset, 0);
             EXPECT_EQ(d.trailing_margin, 0);
             EXPECT_EQ(d.leading_margin, 45);
         }},
        // A4 portrait turns the area for placement, A3 portrait does not.
        {{{"image_area_max_x", nullptr, 200}, {"image_area_max_y", nullptr, 287}, {"paper_width", nullptr, 210},
          {"paper_height", nullptr, 297}},
         [](const taffo_device &d) { EXPECT_GT(d.rec.width * RY, d.rec.height * RX); }},
        {{{"image_area_max_x", nullptr, 287}, {"image_area_max_y", nullptr, 410}, {"paper_width", nullptr, 297},
          {"paper_height", nullptr, 420}},
         [](const taffo_device &d) { EXPECT_LT(d.rec.width * RY, d.rec.height * RX); }},
    };
    for (const row &r : rows) {
        pri_clear_params();
        for (const param &p : r.params)   // first: a parameter set once keeps its value
            pri_set_param(p.name, p.text, p.number);
        area_more(20, 10, 100, 50);
        taffo_device *d = open_taffo();
        ASSERT_NE(d, nullptr) << err_code() << " " << PF_error();
        r.check(*d);
        EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1);
    }
    // An output colour map must take three channels to three.
    machine().write("C:\\maps\\four.csc", six_ink_table(4));
    area(0, 0, 10, 10);
    pri_set_param("output_color_map", "C:\\maps\\four.csc", 0);
    EXPECT_EQ(open_taffo(), nullptr);
    EXPECT_EQ(err_code(), TAFFO_ERR_COLOR_MAP);
    err_clear();
    // Only on an engine board.
    PF_set_render_hardware(0, 0, 0);
    card_close();
    area(0, 0, 10, 10);
    EXPECT_EQ(open_taffo(), nullptr);
    EXPECT_EQ(err_code(), TAFFO_ERR_BOARD);
    err_clear();
}

TEST_F(taffo, maintenance_actions_send_their_commands)
{
    machine().write("C:\\cmd\\two.txt", "1b 40\n41,42\n\n");
    machine().write("C:\\cmd\\bad.txt", "1b 4g\n");
    machine().write("C:\\cmd\\rom.txt", "AB\nCD\n");
    struct param {
        const char *name, *text;
        f64 number;
    };
    struct row {
        std::vector<param> params;
        std::vector<bytes> want;
        int error;
    } rows[] = {
        {{{"head_clean", nullptr, 1}, {"head_clean_color", "Q", 0}}, {S("CleaningColor=A"), S("@Cleaning=2")}, 0},
        {{{"head_clean", nullptr, 1}}, {S("CleaningColor=A"), S("@Cleaning=2")}, 0},
        {{{"head_clean", nullptr, 1}, {"head_clean_color", "m", 0}}, {S("CleaningColor=m"), S("@Cleaning=2")}, 0},
        {{{"PowerOff", nullptr, 1}}, {S("@PowerOff")}, 0},
        {{{"LFAdjust", nullptr, -3}}, {cat(S("@LFAdjust="), B({0xfd}))}, 0},
        {{{"LFAdjust", nullptr, 200}}, {cat(S("@LFAdjust="), B({0}))}, 0},
        {{{"head_registration", "200 -5", 0}}, {B({0x1b, '(', 'r', 2, 0, 0, 0xfb})}, 0},
        {{{"linefeed_adjustment", "1 2 3", 0}}, {B({0x1b, '(', 's', 6, 0, 0, 0, 0, 0, 0, 0})}, 0},
        {{{"write_lcd", "Hello", 0}}, {cat(B({0x1b, '(', 'q', 5, 0}), S("Hello"))}, 0},
        {{{"Sleep", nullptr, 1}, {"send_command", "1b,40 41", 0}}, {B({0x1b, 0x40, 0x41})}, 0},
        {{{"send_command", "C:\\cmd\\two.txt", 0}}, {B({0x1b, 0x40}), B({0x41, 0x42})}, 0},
        {{{"send_command", "zz", 0}}, {}, TAFFO_ERR_SEND_COMMAND},
        {{{"send_command", "C:\\cmd\\bad.txt", 0}}, {}, TAFFO_ERR_FILE_FORMAT},
        {{{"ROM_write", "C:\\cmd\\rom.txt 15a 1000", 0}},
         {B({0x1b, '(', 'z', 11, 0, 0x5a, 0, 0x10, 0, 0}), S("AB\n"), S("CD\n")}, 0},
        {{{"ROM_write", "C:\\cmd\\rom.txt", 0}}, {}, TAFFO_ERR_SEND_COMMAND},
        {{{"ROM_write", "C:\\cmd\\none.txt 1 2", 0}}, {}, TAFFO_ERR_FILE_OPEN},
        {{{"ROM_write", "", 0}}, {}, 0},   // an empty argument: no action
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.params[0].name);
        area(0, 0, 10, 10);
        for (const param &p : r.params)
            pri_set_param(p.name, p.text, p.number);
        taffo_device *d = open_taffo();
        if (r.error) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(err_code(), r.error);
            err_clear();
        } else {
            ASSERT_NE(d, nullptr) << err_code() << " " << PF_error();
            d->rec.ops->destroy(&d->rec);
        }
        EXPECT_EQ(bd_ink_take(board).commands, r.want);
    }
    // A bare record runs nothing.
    area(0, 0, 10, 10);
    pri_set_param("PowerOff", nullptr, 1);
    taffo_device *d = open_taffo(0);
    ASSERT_NE(d, nullptr);
    d->rec.ops->destroy(&d->rec);
    EXPECT_TRUE(bd_ink_take(board).commands.empty());
    // A confined job may run no maintenance and read no table file outside its roots.
    for (const char *root : {"C:\\jobs", "C:\\out"})
        std::filesystem::create_directories(machine().host(root));
    ASSERT_EQ(kvf_confine("C:\\jobs", "C:\\out"), 1);
    area(0, 0, 10, 10);
    pri_set_param("PowerOff", nullptr, 1);
    EXPECT_EQ(open_taffo(), nullptr);
    EXPECT_EQ(err_code(), TAFFO_ERR_SEND_COMMAND);
    err_clear();
    area(0, 0, 10, 10);
    pri_set_param("head_shade_tables", "C:\\cmd\\two.txt", 0);
    EXPECT_EQ(open_taffo(), nullptr);
    EXPECT_EQ(err_code(), 605196);
    err_clear();
    kvf_unconfine();
    EXPECT_TRUE(bd_ink_take(board).commands.empty());
}

// The engine never ready, or gone: an abort ends the wait with 100000; without the engine,
// "dunny_mode" still prints.
TEST_F(taffo, engine_errors_and_waits)
{
    taffo_device d = plain();
    auto abort_soon = [] {
        return std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            rip_set_abort(1);
        });
    };
    bd_ink_set_busy(board, 1);
    std::thread t = abort_soon();
    EXPECT_EQ(taffo_send_command(&d, TAFFO_CMD_SLEEP, 0, nullptr, 0, 0), 0);
    t.join();
    EXPECT_EQ(err_code(), TAFFO_ERR_ABORT);
    err_clear();
    rip_set_abort(0);
    bd_ink_set_busy(board, 0);
    bd_ink_take(board);

    bd_ink_set_attached(board, 0);
    ASSERT_TRUE(until([] { return taffo_engine_attached() == 0; }));
    area(0, 0, 4, 2);
    taffo_device *p = open_taffo();
    ASSERT_NE(p, nullptr);
    t = abort_soon();
    EXPECT_EQ(p->rec.ops->begin_page(&p->rec, 0, nullptr), 0);
    t.join();
    EXPECT_EQ(err_code(), TAFFO_ERR_ABORT);
    err_clear();
    rip_set_abort(0);
    p->rec.ops->abort_page(&p->rec);
    EXPECT_EQ(bd_ink_take(board).commands, std::vector<bytes>{B({0x1b, '(', 0x0c, 2, 0, 0, 0})});
    p->rec.ops->destroy(&p->rec);

    // A six-ink table of the wrong shape fails the page.
    std::string table = std::string(rip_library_dir()) + "\\CCMMYK.CSC";
    machine().write(table.c_str(), six_ink_table(4));
    area(0, 0, 4, 2);
    p = open_taffo();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rec.ops->begin_page(&p->rec, 0, nullptr), 0);
    EXPECT_EQ(err_code(), TAFFO_ERR_SIX_INK);
    err_clear();
    p->rec.ops->destroy(&p->rec);
    machine().write(table.c_str(), six_ink_table());

    area(0, 0, 4, 2);
    pri_set_param("dunny_mode", nullptr, 1);
    ASSERT_EQ(PF_device("taffo", nullptr, 0, 0, 4, 2), 1) << PF_error();
    ASSERT_EQ(draw_page(), 1) << PF_error();
    bd_ink_capture c = bd_ink_take(board);
    EXPECT_EQ(c.lines.size(), (size_t)(2 * ((taffo_device *)pri_current_device())->rec.height));
    EXPECT_EQ(bd_ink_reg(board, 0) & 0x8000u, 0x8000u);   // dummy mode told to the engine
    EXPECT_EQ(PF_close_device(), 1);

    // An engine that comes back busy holds the poller in its status request; closing the board
    // still ends it.
    ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
    bd_ink_set_attached(board, 1);
    ASSERT_TRUE(until([] { return taffo_engine_attached() == 1; }));
    bd_ink_set_attached(board, 0);
    ASSERT_TRUE(until([] { return taffo_engine_attached() == 0; }));
    bd_ink_set_busy(board, 1);
    bd_ink_set_attached(board, 1);
    ASSERT_TRUE(until([&] { return !bd_ink_take(board).commands.empty(); }));   // the status request
    card_close();
    EXPECT_FALSE(card_thread_running());
}

TEST_F(taffo, each_allocation_failing_in_turn)
{
    pf_each_allocation_failing(
        [] {
            area(0, 0, 3, 1);
            pri_set_param("LFPrint", nullptr, 1);
            taffo_device *d = open_taffo();
            if (!d)
                return 0;
            int repeat = 1, ok = d->rec.ops->begin_page(&d->rec, 0, nullptr);
            ok = ok && d->rec.ops->end_page(&d->rec, &repeat);
            d->rec.ops->destroy(&d->rec);
            return ok;
        },
        {902025});
}

}  // namespace

namespace {

// A page written by "flab-file" and printed from the strip file: every row reaches the engine,
// its pixels (the strips decoded by the JPEG library alone) taken through the six-ink table.
TEST_F(taffo, strip_file_page_passes_through)
{
    const i32 width = 40, height = 20;   // two strips, the second of 4 rows
    const f64 pw = width / RX, ph = height / RY;
    std::string file = "C:\\out\\page.strip";
    machine().write(file.c_str(), "");
    PF_set_dev_param("render_filename", file.c_str(), 0);
    PF_set_dev_param("resolution_x", nullptr, RX);
    PF_set_dev_param("resolution_y", nullptr, RY);
    PF_set_dev_param("quality", nullptr, 90);
    PF_set_dev_param("antialias", nullptr, 0);
    ASSERT_EQ(PF_device("flab-file", nullptr, 0, 0, pw, ph), 1) << PF_error();
    ASSERT_EQ(draw_page(), 1) << PF_error();
    ASSERT_EQ(PF_close_device(), 1) << PF_error();

    // The oracle: each strip decoded by the JPEG library with the writer's tables.
    std::string bytes = ink_slurp(machine().host(file.c_str()));
    ASSERT_GT(bytes.size(), 48u);
    i32 head[12];
    memcpy(head, bytes.data(), 48);
    ASSERT_EQ(head[1], width);
    jpeg_info *set = jpeg_info_new(width, (f32)head[11], 0, csc_space_family(head[9]) == 0, head[10]);
    ASSERT_NE(set, nullptr);
    std::vector<u8> ref;
    for (size_t at = 48; at + 4 <= bytes.size();) {
        u32 n;
        memcpy(&n, bytes.data() + at, 4);
        set->height = std::min(16, height - (i32)ref.size() / (3 * width));
        std::vector<unsigned char> px = jt::decode(jt::stream_of(set, (const u8 *)bytes.data() + at + 4, n), 1, 0, 0);
        ASSERT_EQ(px.size(), (size_t)(3 * width * set->height));
        ref.insert(ref.end(), px.begin(), px.end());
        at += 4 + n;
    }
    jpeg_info_release(set);
    ASSERT_EQ(ref.size(), (size_t)(3 * width * height));

    ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
    ASSERT_TRUE(until([] { return taffo_engine_attached() != 0; }));
    bd_ink_take(board);
    area(0, 0, 10, 10);
    pri_set_param("ZOZ_pass_thru", nullptr, 1);
    pri_set_param("source_filename", file.c_str(), 0);
    taffo_device *d = open_taffo();
    ASSERT_NE(d, nullptr) << PF_error();
    EXPECT_EQ(d->rec.width, width);
    bd_ink_capture c = bd_ink_take(board);
    EXPECT_EQ(c.commands.size(), 5u);
    ASSERT_EQ(c.lines.size(), (size_t)(2 * height));
    int worst = 0;
    for (size_t i = 0; i < c.lines.size(); i++)
        for (int k = 0; k < 6; k++) {
            ASSERT_EQ(c.lines[i].ink[k].size(), 4608u);
            for (i32 x = 0; x < width; x++) {
                const u8 *p = &ref[((i / 2) * width + x) * 3];
                worst = std::max(worst, std::abs(c.lines[i].ink[k][x] - ink_of(k, p[0], p[1], p[2])));
            }
        }
    EXPECT_LE(worst, 3);   // the card's inverse transform against the library's
    d->rec.ops->destroy(&d->rec);
}

}  // namespace

namespace {

TEST_F(taffo, chart_planes_print_line_by_line)
{
    static const char *const SUFFIX[6] = {"C", "C-", "M", "M-", "Y", "K"};
    std::string dir = machine().host("C:\\chart");
    std::filesystem::create_directories(dir);
    auto planes = [&](const char *base, u32 w, u32 h, int bad = -1, u16 photometric = 0, u16 planar = 1) {
        for (int k = 0; k < 6; k++)
            ink_write_plane(dir + "/" + base + "_" + SUFFIX[k] + ".tif", w, h, k, k == bad ? photometric : 0,
                        k == bad ? planar : 1);
    };
    planes("good", 20, 3);
    area(0, 0, 10, 10);
    pri_set_param("pass_thru_binary_hs_chart", "C:\\chart\\good", 0);
    taffo_device *d = open_taffo();
    ASSERT_NE(d, nullptr) << PF_error();
    d->rec.ops->destroy(&d->rec);
    bd_ink_capture c = bd_ink_take(board);
    EXPECT_EQ(c.commands.size(), 5u);
    ASSERT_EQ(c.lines.size(), 3u);   // one engine line per chart line, buffers alternating
    for (u32 y = 0; y < 3; y++) {
        EXPECT_EQ(c.lines[y].buffer, (int)(y % 2));
        for (int k = 0; k < 6; k++)
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(c.lines[y].ink[k][i], (u8)(17 * k + 5 * y + 3 * i) & (i == 2 ? 0xf0 : 0xff))   // 20 dots
                    << y << " " << k << " " << i;
    }
    // Planes the engine cannot take, and a missing one.
    planes("grey", 20, 3, 4, 1);
    planes("wide", TAFFO_DOTS + 1, 1);
    struct row {
        const char *base;
        int error;
    } rows[] = {{"C:\\chart\\grey", 605099}, {"C:\\chart\\wide", 605164}, {"C:\\chart\\none", 601028}};
    for (const row &r : rows) {
        area(0, 0, 10, 10);
        pri_set_param("pass_thru_binary_hs_chart", r.base, 0);
        EXPECT_EQ(open_taffo(), nullptr);
        EXPECT_EQ(err_code(), r.error) << r.base;
        err_clear();
    }
    EXPECT_TRUE(bd_ink_take(board).lines.empty());
}

}  // namespace
