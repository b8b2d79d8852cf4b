// "wemb" against the simulated inkjet engine of a type-512 board: the command blocks, the
// error-diffusion RAMs, opening from the parameters, maintenance actions, the status channel (also
// after a board reset), a rendered page arriving as six ink planes (compared with the same page
// rendered into "memory_image" and taken through the six-ink table in the test), engine waits,
// and each allocation failing in turn.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/inkjet/flab.h"
#include "pfvra/inkjet/ink_pass.h"
#include "pfvra/inkjet/taffo.h"
#include "pfvra/inkjet/wemb.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/rip/rip.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"
#include "platform/board/bd_wemb.h"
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
// The status poller's own requests, apart from the commands under test.
bool request(const bytes &c) { return c.size() >= 13 && !memcmp(&c[9], "SSR=", 4); }

// Six inks affine in the device RGB bytes (exact under trilinear interpolation): C, c, M, m, Y, K.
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

std::string six_ink_table()
{
    std::string s = "input-dimensions 3\noutput-dimensions 6\nnodes-per-side 2\nendheader\n"
                    "input-bounds 0:255 0:255 0:255\noutput-bounds 0:255 0:255 0:255 0:255 0:255 0:255\ncc-table\n";
    for (int i = 0; i < 8; i++) {
        int r = (i >> 2 & 1) * 255, g = (i >> 1 & 1) * 255, b = (i & 1) * 255;
        for (int o = 0; o < 6; o++)
            s += (o ? ":" : "") + std::to_string(ink_of(o, r, g, b));
        s += "\n";
    }
    return s;
}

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
        the_machine->write((the_machine->dir() + "/board.ini").c_str(), "[slot0]\ntype=512\nmemory=16\n");
    }
    return *the_machine;
}

template <class F>
bool until(F f, int ms = 15000)
{
    for (int i = 0; i < ms / 5; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// The engine's capture until it holds n commands besides the poller's status requests (or the
// wait ends); blocks that do not frame fail the test.
bd_wemb_capture capture(bd_board *board, size_t n)
{
    bd_wemb_capture c{};
    until([&] {
        bd_wemb_capture more = bd_wemb_take(board);
        for (bytes &x : more.commands)
            if (!request(x))
                c.commands.push_back(x);
        for (int k = 0; k < 6; k++)
            c.rows[k].insert(c.rows[k].end(), more.rows[k].begin(), more.rows[k].end());
        c.bad_blocks += more.bad_blocks;
        return c.commands.size() >= n;
    });
    EXPECT_EQ(c.bad_blocks, 0);
    return c;
}
std::vector<bytes> commands(bd_board *board, size_t n) { return capture(board, n).commands; }

class wemb : public ::testing::Test {
protected:
    bd_board *board = nullptr;
    void SetUp() override
    {
        machine();
        ASSERT_EQ(PF_init(0), 1) << err_code();
        err_clear();
        machine().write((std::string(rip_library_dir()) + "\\CCMMYK.CSC").c_str(), six_ink_table());
        std::string zeros;
        for (int i = 0; i < 3072; i++)
            zeros += i % 16 == 15 ? "0\n" : "0 ";
        machine().write((std::string(rip_library_dir()) + "\\ram_load").c_str(), zeros);
        ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
        board = nt_board(0);
        ASSERT_NE(board, nullptr);
        ASSERT_TRUE(until([] { return wemb_link_ready() != 0; }));
        bd_wemb_take(board);
    }
    void TearDown() override
    {
        if (board)
            bd_wemb_set_attached(board, 1);
        PF_close_device();
        pri_clear_params();
        PF_set_render_hardware(0, 0, 0);
        EXPECT_EQ(PF_exit(), 1);
        err_clear();
    }
};

// The status poller at a hundredth of its waits (reads every 2 ms, bring-up in 20 ms): the status
// test takes it through bring-up, reads, renegotiation and detachment in well under a second, so
// a stress loop can run it hundreds of times beside a busy machine.
const int POLLER_PACE = 1;
class wemb_quick_poller : public wemb {
protected:
    void SetUp() override
    {
        ink_poller_pace = POLLER_PACE;   // before start-up starts the poller
        wemb::SetUp();
    }
    void TearDown() override
    {
        if (board)   // the engine silent again, as the next run's start expects it
            bd_wemb_set_status(board, "");
        wemb::TearDown();
        ink_poller_pace = 100;
    }
};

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

wemb_device *open_wemb(int flag = 1) { return (wemb_device *)pri_open_device("wemb", flag, nullptr); }

bytes block_of(wemb_device *d, int type, const void *value, u32 extra)
{
    u8 out[400];
    u32 n = wemb_block_bytes(d, type, value, extra, out, sizeof out);
    return bytes(out, out + n);
}

// Framing: LE16 payload length, 0 0, the payload, zeros to a multiple of 4, four trailer bytes.
bytes framed(const bytes &payload, bytes trailer = B({0, 0, 0, 0}))
{
    bytes b = cat(B({(int)(payload.size() & 0xff), (int)(payload.size() >> 8), 0, 0}), payload);
    b.resize((b.size() + 3) & ~(size_t)3, 0);
    return cat(b, trailer);
}

// The board family of type 512 is "wemb"'s: its selection, deselection and the shutdown hook the
// card layer runs at the library's exit.
TEST_F(wemb, board_family_hooks)
{
    card_family *f = card_family_of(512);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->select, &wemb_board_select);
    EXPECT_EQ(f->deselect, &wemb_board_deselect);
    EXPECT_EQ(f->close_all, &wemb_close_all);
}

TEST_F(wemb, command_blocks)
{
    wemb_device d{};
    d.resolution_y = 23.62204724409449, d.x_divisor = 3, d.print_passes = 2, d.fixing = 1;
    d.leading_margin = 40, d.trailing_margin = 3;   // 944 and 70 dots at 600 dpi
    const u8 raw[] = {1, 2, 0xff}, lf = 0xfd;
    const u32 test[2] = {0xab, 12};
    struct row {
        int type;
        const void *value;
        u32 extra;
        bytes want;
        std::function<void(wemb_device &)> set;
    } rows[] = {
        {WEMB_CMD_LEADING, nullptr, 0, framed(B({0x1b, '(', 'i', 4, 0, 0x03, 0xb0, 0, 0x36})), {}},
        {WEMB_CMD_TRAILING, nullptr, 0, framed(B({0x1b, '(', 0x0c, 2, 0, 0, 70})), {}},
        {WEMB_CMD_RASTER, nullptr, 7, framed(B({'?', 'D'}), B({0x00, 0x12, 9, 0})), {}},   // 4608 dots
        {WEMB_CMD_PAGE, nullptr, 0, framed(B({0x1b, '[', 'K', 2, 0, 0, 0x0f})), {}},
        {WEMB_CMD_MEDIA, nullptr, 0, framed(B({0x1b, '(', 'c', 3, 0, 0x30, 5, 1})), {}},
        {WEMB_CMD_MEDIA, nullptr, 0, framed(B({0x1b, '(', 'c', 3, 0, 0x30, 5, 0x83})),
         [](wemb_device &x) { x.print_passes = 8, x.fixing = 0; }},
        {WEMB_CMD_CLEAN, nullptr, 0, framed(S("@Cleaning=2")), {}},
        {WEMB_CMD_CLEAN_COLOUR, "m", 0, framed(S("CleaningColor=m")), {}},
        {WEMB_CMD_EJECT, nullptr, 0, framed(S("@EjectPaperC")), {}},
        {WEMB_CMD_POWER_OFF, nullptr, 0, framed(S("@PowerOff")), {}},
        {WEMB_CMD_CHANGE_HEAD, nullptr, 0, framed(S("@ChangeHead")), {}},
        {WEMB_CMD_STATUS, nullptr, 0,
         framed(cat(B({0x1b, '[', 'K', 48, 0, 0, 0x1e, 0, 46}), S("SSR=BST,APS,DBS,DWS,DOC,DSC,RPM,PAU,STK,VER;"))), {}},
        {WEMB_CMD_STATUS_TEST, test, 0, framed(cat(B({0x1b, '[', 'K', 14, 0, 0, 0x1e, 0, 12}), S("SER=ab,12;"))), {}},
        {WEMB_CMD_RAW, raw, 3, framed(B({1, 2, 0xff})), {}},
        {WEMB_CMD_LF_ADJUST, &lf, 0, framed(cat(S("@LFAdjust="), B({0xfd}))), {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        wemb_device x = d;
        if (r.set)
            r.set(x);
        EXPECT_EQ(block_of(&x, r.type, r.value, r.extra), r.want);
    }
    // The blocks' sizes as the engine expects them.
    EXPECT_EQ(block_of(&d, WEMB_CMD_STATUS, nullptr, 0).size(), 64u);
    EXPECT_EQ(block_of(&d, WEMB_CMD_CLEAN_COLOUR, "K", 0).size(), 24u);
    u8 many[256] = {};
    EXPECT_EQ(block_of(&d, WEMB_CMD_RAW, many, 256).size(), 264u);
    EXPECT_TRUE(block_of(&d, WEMB_CMD_RAW, many, 257).empty());
    EXPECT_TRUE(block_of(&d, WEMB_CMD_RAW, many, 0).empty());
    EXPECT_TRUE(block_of(&d, WEMB_COMMANDS, nullptr, 0).empty());
    // A large status test still fits its block.
    const u32 big[2] = {0xffffffffu, (u32)-2147483647};
    EXPECT_EQ(block_of(&d, WEMB_CMD_STATUS_TEST, big, 0).size() % 4, 0u);

    // Sent: the engine receives them at an odd address, framed.
    ASSERT_EQ(wemb_send_command(&d, WEMB_CMD_EJECT, nullptr, 0), 1);
    ASSERT_EQ(si_wait_all(), 1);
    EXPECT_EQ(commands(board, 1), std::vector<bytes>{S("@EjectPaperC")});
}

// Hand-worked entries of the twelve tables for the weights 31 8 1 6 8 6 1 (sum 61) and remainder
// index 4, as the engine's RAMs hold them after an open.
TEST_F(wemb, error_diffusion_rams)
{
    area(5, 5, 30, 20);
    pri_set_param("halftone_ed_weights", "31 8 1 6 8 6 1 4", 0);
    wemb_device *d = open_wemb();
    ASSERT_NE(d, nullptr) << PF_error();
    struct entry {
        int ram, j, value;
    } want[] = {
        // j = 1: every share rounds to 0, the remainder 1 goes to d4: T11 = 1.
        {26, 1, 1}, {16, 1, 0}, {20, 1, 0},
        // j = 255 (h = 1, negated to 6 bits): d4 = 63: T11 = 15, T9 = 3 << 2.
        {26, 255, 15}, {25, 255, 12}, {19, 255, 0},
        // j = 127: d = 64 16 2 12 16 12 2, the remainder 3 to d4 = 19.
        {20, 127, 4}, {19, 127, 0}, {21, 127, 0}, {16, 127, 2}, {24, 127, 12}, {25, 127, 4}, {26, 127, 3},
        {27, 127, 12}, {29, 127, 2}, {17, 127, 0}, {18, 127, 0},
        // Entry 128 is 0 everywhere.
        {20, 128, 0}, {26, 128, 0},
    };
    for (const entry &e : want)
        EXPECT_EQ(bd_wemb_ram(board, e.ram)[(size_t)e.j], e.value) << e.ram << " " << e.j;
    // Set-up registers: lines = 2 x height + 31; x divisor 3 in bits 1-4.
    u32 lines = (u32)(2 * d->rec.height + 31);
    EXPECT_EQ(bd_wemb_reg(board, 18), lines & 0xffu);
    EXPECT_EQ(bd_wemb_reg(board, 19), lines >> 8);
    EXPECT_EQ(bd_wemb_reg(board, 3) & 0x1eu, 4u);
    EXPECT_EQ(bd_wemb_reg(board, 21), 0u);
    d->rec.ops->destroy(&d->rec);

    // Without weights: the RAM load file, 256 numbers per RAM in loading order.
    std::string file;
    const int order[12] = {16, 24, 17, 25, 18, 26, 19, 27, 20, 28, 21, 29};
    for (int k = 0; k < 12; k++)
        for (int i = 0; i < 256; i++) {
            char t[8];
            snprintf(t, sizeof t, i % 16 == 15 ? "%x\n" : "%x ", (k * 17 + i) & 0xff);
            file += t;
        }
    machine().write((std::string(rip_library_dir()) + "\\ram_load").c_str(), file);
    area(5, 5, 30, 20);
    ASSERT_NE(d = open_wemb(), nullptr) << PF_error();
    for (int k = 0; k < 12; k++)
        for (int i : {0, 77, 255})
            EXPECT_EQ(bd_wemb_ram(board, order[k])[(size_t)i], (k * 17 + i) & 0xff) << k << " " << i;
    d->rec.ops->destroy(&d->rec);

    // Weight faults.
    struct bad {
        const char *weights;
        int code;
    } bads[] = {{"0 0 0 0 0 0 0 3", WEMB_ERR_WEIGHTS_ZERO}, {"128 128 0 0 0 0 0 1", WEMB_ERR_WEIGHTS_ZERO},
                {"1 2 3 4 5 6 7", WEMB_ERR_WEIGHTS}, {"1 2 3 4 5 6 7 9", WEMB_ERR_WEIGHTS}};
    for (const bad &b : bads) {
        area(5, 5, 30, 20);
        pri_set_param("halftone_ed_weights", b.weights, 0);
        EXPECT_EQ(open_wemb(), nullptr) << b.weights;
        EXPECT_EQ(err_code(), b.code) << b.weights;
        err_clear();
    }
    machine().write((std::string(rip_library_dir()) + "\\ram_load").c_str(), "1 2 zz");
    area(5, 5, 30, 20);
    EXPECT_EQ(open_wemb(), nullptr);
    EXPECT_EQ(err_code(), ERR_HT_FILE);
    err_clear();
}

TEST_F(wemb, opening_follows_the_parameters)
{
    struct param {
        const char *name, *text;
        f64 number;
    };
    struct row {
        std::vector<param> params;
        int code;
        std::function<void(const wemb_device &)> check;
    } rows[] = {
        {{}, 0, [](const wemb_device &d) {
             EXPECT_EQ(d.print_passes, 2);
             EXPECT_EQ(d.x_divisor, 3);
             EXPECT_EQ(d.y_replication, 2);
             EXPECT_EQ(d.rec.render_space, 4);
             EXPECT_EQ(d.left_offset, 0);   // an area starting 2 mm in is moved to 5 mm
         }},
        {{{"print_passes", nullptr, 3}}, WEMB_ERR_PARAM, {}},
        {{{"lf_adjust", nullptr, 128}}, WEMB_ERR_PARAM, {}},
        {{{"fixing", "maybe", 0}}, WEMB_ERR_PARAM, {}},
        {{{"halftone_screen", "x", 0}}, WEMB_ERR_SCREEN, {}},
        {{{"status_test", "12", 0}}, WEMB_ERR_PARAM, {}},
        {{{"head_clean", nullptr, 1}, {"head_clean_color", "Q", 0}}, WEMB_ERR_PARAM, {}},
        {{{"print_passes", nullptr, 8}, {"fixing", "off", 0}, {"lf_adjust", nullptr, -3}, {"override_jpeg", "hw!", 0}},
         0, [](const wemb_device &d) {
             EXPECT_EQ(d.print_passes, 8);
             EXPECT_EQ(d.fixing, 0);
             EXPECT_EQ(d.lf_adjust, -3);
             EXPECT_EQ(d.jpeg_override, 2);
         }},
        // Letter landscape: unrotated; the margins follow the paper.
        {{{"paper_width", nullptr, 279.4}, {"paper_height", nullptr, 215.9}, {"image_area_max_x", nullptr, 200},
          {"image_area_max_y", nullptr, 150}},
         0, [](const wemb_device &d) {
             EXPECT_DOUBLE_EQ(d.rec.default_matrix[1], 0);
             EXPECT_EQ(d.rec.width, (i32)(47.24409448818898 * 195 / 3));
             EXPECT_EQ(d.leading_margin, 60);
             EXPECT_EQ(d.right_offset, 74);
         }},
        // A4 portrait: rotated.
        {{{"paper_width", nullptr, 210}, {"paper_height", nullptr, 297}, {"image_area_max_x", nullptr, 100},
          {"image_area_max_y", nullptr, 150}},
         0, [](const wemb_device &d) {
             EXPECT_DOUBLE_EQ(d.rec.default_matrix[0], 0);
             EXPECT_EQ(d.rec.height, (i32)(95 * 23.62204724409449 / 2));
             EXPECT_EQ(d.leading_margin, 105);
             EXPECT_EQ(d.left_offset, 142);
         }},
    };
    for (const row &r : rows) {
        pri_clear_params();
        for (const param &p : r.params)   // first: a parameter set once keeps its value
            pri_set_param(p.name, p.text, p.number);
        area_more(2, 2, 40, 20);
        wemb_device *d = open_wemb();
        if (r.code) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(err_code(), r.code) << (r.params.empty() ? "" : r.params[0].name);
            err_clear();
            continue;
        }
        ASSERT_NE(d, nullptr) << err_code() << " " << PF_error();
        r.check(*d);
        EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1);
    }
    // Only on a board of type 512.
    PF_set_render_hardware(0, 0, 0);
    card_close();
    area(5, 5, 10, 10);
    EXPECT_EQ(open_wemb(), nullptr);
    EXPECT_EQ(err_code(), WEMB_ERR_BOARD);
    err_clear();
}

TEST_F(wemb, maintenance_actions_send_their_commands)
{
    machine().write("C:\\cmd\\two.txt", "1b 40\n0a,ff\n");
    machine().write("C:\\cmd\\bad.txt", "1b 4g\n");
    struct row {
        std::vector<std::pair<const char *, const char *>> params;
        f64 number;
        std::vector<bytes> want;
        int code;
    } rows[] = {
        {{{"PowerOff", nullptr}, {"EjectPaperC", nullptr}}, 1, {S("@EjectPaperC")}, 0},
        {{{"head_clean", nullptr}}, 1, {S("CleaningColor=A"), S("@Cleaning=2")}, 0},
        {{{"head_clean", nullptr}, {"head_clean_color", "M"}, {"change_head_or_ink", nullptr}}, 1,
         {S("CleaningColor=M"), S("@Cleaning=2")}, 0},
        {{{"change_head_or_ink", nullptr}}, 1, {S("@ChangeHead")}, 0},
        {{{"send_command", "1b 28,7f"}}, 1, {B({0x1b, 0x28, 0x7f})}, 0},
        {{{"send_command", "C:\\cmd\\two.txt"}}, 0, {B({0x1b, 0x40, 0x0a, 0xff})}, 0},
        {{{"send_command", "1b 2x"}}, 1, {}, WEMB_ERR_BAD_BYTE},
        {{{"send_command", " , "}}, 1, {}, WEMB_ERR_EMPTY_COMMAND},
        {{{"send_command", "C:\\cmd\\bad.txt"}}, 0, {}, WEMB_ERR_COMMAND_LINE},
        {{{"send_command", "C:\\cmd\\none.txt"}}, 0, {}, WEMB_ERR_COMMAND_FILE},
        {{{"status_test", "1f,300"}}, 1, {cat(B({0x1b, '[', 'K', 15, 0, 0, 0x1e, 0, 13}), S("SER=1f,300;"))}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.params[0].first);
        area(5, 5, 20, 20);
        for (const auto &p : r.params)
            pri_set_param(p.first, p.second, r.number);
        wemb_device *d = open_wemb();
        if (r.code) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(err_code(), r.code);
            err_clear();
        } else {
            ASSERT_NE(d, nullptr) << err_code() << " " << PF_error();
            d->rec.ops->destroy(&d->rec);
        }
        EXPECT_EQ(commands(board, r.want.size()), r.want);
    }
}

TEST_F(wemb_quick_poller, status_records_from_the_engine)
{
    auto bst = [] {
        wemb_status_record s;
        return wemb_status(&s) ? std::string(s.bst) : std::string("-");
    };
    char text[2048];
    int n = wemb_status_text(text, sizeof text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(text, (size_t)n),
              "Printer attached: yes\nBST =\nAPS =\nDBS =\nDWS =\nDOC =\nDSC =\nRPM =\nPAU =\nSTK =\nVER =\n");
    bd_wemb_set_status(board, "BST:AB;APS:;VER:1.2;");
    ASSERT_TRUE(until([&] { return bst() == "AB;"; }));
    n = wemb_status_text(text, sizeof text);
    std::string t(text, (size_t)n);
    EXPECT_NE(t.find("BST = AB;\nAPS = ;\nDBS = \n"), std::string::npos);
    EXPECT_NE(t.find("VER = 1.2;\n"), std::string::npos);
    EXPECT_EQ(wemb_status_text(text, n - 1), 0);
    EXPECT_NE(std::string(PF_status(0)).find("BST = AB;"), std::string::npos);
    // A read with a foreign key keeps the status; the poller goes on and takes the next one.
    const bytes foreign = cat(B({0, 16}), S("BST:ZZ;XYZ:12;"));
    bd_wemb_push_status(board, foreign.data(), foreign.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * 250 * POLLER_PACE / 100));   // four reads
    EXPECT_EQ(bst(), "AB;");
    int tries = 0;   // sent again now and then: one read that also holds the foreign record drops it
    ASSERT_TRUE(until([&] {
        if (tries++ % 200 == 0)
            bd_wemb_set_status(board, "BST:OK;");
        return bst() == "OK;";
    }));
    // A board reset (as a page failing part way makes one) switches the port's events off and
    // undoes its negotiation: the poller negotiates again and the engine's next status arrives.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(si_reset_board(), 1) << err_code();
        const std::string next = round ? "BST:R2;" : "BST:R1;";
        bd_wemb_set_status(board, next);
        ASSERT_TRUE(until([&] { return bst() == next.substr(4); })) << round;
    }
    // Detached: shown as such, and the link comes back with the engine.
    bd_wemb_set_attached(board, 0);
    ASSERT_TRUE(until([] { return wemb_engine_attached() == 0; }));
    n = wemb_status_text(text, sizeof text);
    EXPECT_EQ(std::string(text, 21), "Printer attached: no\n");
    bd_wemb_set_attached(board, 1);
    ASSERT_TRUE(until([] { return wemb_link_ready() == 1; }));
    // A status longer than the poller's buffer (512 bytes) is read again with room for it, and the
    // statuses after it still arrive: the driver's answer says how many bytes the record needs.
    std::string long_status = "BST:LONG;APS:" + std::string(200, 'a') + ";RPM:" + std::string(200, 'r') + ";";
    for (const char *key : {"DBS", "DOC", "DSC"})
        long_status += std::string(key) + ":" + std::string(50, 'd') + ";";
    ASSERT_GT(long_status.size(), 512u);
    bd_wemb_set_status(board, long_status);
    ASSERT_TRUE(until([&] { return bst() == "LONG;"; }));
    bd_wemb_set_status(board, "BST:AFTER;");
    ASSERT_TRUE(until([&] { return bst() == "AFTER;"; }));
    // The port's mode read once as neither forward nor reverse (a glitch of the moment) is no
    // fall out of the link's modes: the poller neither discards what the driver holds nor takes
    // the reversed link down to negotiate it again, and the records keep coming.
    static std::atomic<int> glitches{0};
    static int (*real_mode)(void) = wemb_port_mode_read.load();
    wemb_port_mode_read = +[] { return glitches.fetch_sub(1) > 0 ? 4 : real_mode(); };
    glitches = 1;
    bd_wemb_set_status(board, "BST:GLITCH;");
    EXPECT_TRUE(until([&] { return bst() == "GLITCH;"; }, 5000)) << "the record was lost";
    bd_wemb_set_status(board, "BST:CALM;");
    EXPECT_TRUE(until([&] { return bst() == "CALM;"; }, 5000)) << "the poller stopped reading";
    wemb_port_mode_read = real_mode;
}

const f64 RX = 15.748031496062993, RY = 11.811023622047244;

// One page: white paper, a blue and an orange rectangle, their corner at (at, at) millimetres.
int draw_page(f64 at = 5)
{
    PF_gc_color_flat(1, 1, 1);
    gob *paper = PF_page_fill();
    PF_gc_color_flat(0.1, 0.5, 0.9);
    PF_rect(at + 0.3, at + 0.2, 1.8, 0.6);
    gob *blue = PF_draw(PF_path());
    PF_gc_color_flat(0.8, 0.3, 0.1);
    PF_rect(at + 1.5, at + 0.4, 2.2, 0.8);
    gob *orange = PF_draw(PF_path());
    return PF_render(PF_over(orange, PF_over(blue, paper)));
}

// The page in the device's colours, rendered into memory at the same size (the printer's image
// area starts 5 mm in).
std::vector<u8> reference_page(i32 width, i32 height)
{
    std::vector<u8> ref((size_t)width * height * 3);
    memory_image_desc m = {width, height, RX, RY, 3, 8, width * 3, 0, "sRGB", ref.data()};
    PF_set_dev_param("antialias", nullptr, 0);
    // The page converts into the device's colours on the card's tables, as the engine's own line
    // pipeline converts them: the test follows the inks through the engine, and leaves the card's
    // colour fidelity, coarser than the library's host conversion, out of it.
    edil_set_card_colour_ops(1);
    if (PF_device("memory_image", &m, 0, 0, width / RX, height / RY) != 1 || draw_page(0) != 1)
        ADD_FAILURE() << PF_error();
    edil_set_card_colour_ops(0);
    PF_close_device();
    return ref;
}

TEST_F(wemb, rendered_page_arrives_as_six_ink_planes)
{
    // A 3 x 1 mm area: 47 x 11 render pixels.
    const i32 width = 47, height = 11;
    std::vector<u8> ref = reference_page(width, height);
    PF_set_dev_param("antialias", nullptr, 0);
    ASSERT_EQ(PF_device("wemb", nullptr, 5, 5, 8, 6), 1) << PF_error();
    wemb_device *d = (wemb_device *)pri_current_device();
    ASSERT_STREQ(d->rec.type_name, "wemb");
    ASSERT_EQ(d->rec.width, width);
    ASSERT_EQ(d->rec.height, height);
    for (int page = 0; page < 2; page++) {
        SCOPED_TRACE(page);
        ASSERT_EQ(draw_page(), 1) << PF_error();
        ASSERT_EQ(si_wait_all(), 1);
        // Commands: page start, media, line feed adjustment, leading margin, then trailing margin.
        bd_wemb_capture c = capture(board, 5);
        ASSERT_EQ(c.commands.size(), 5u);
        EXPECT_EQ(c.commands[0], B({0x1b, '[', 'K', 2, 0, 0, 0x0f}));
        EXPECT_EQ(c.commands[1][2], 'c');
        EXPECT_EQ(c.commands[2], cat(S("@LFAdjust="), B({0})));
        EXPECT_EQ(c.commands[3][2], 'i');
        EXPECT_EQ(c.commands[4][2], 0x0c);
        // Each row twice (600 dpi lines from 300 dpi rows), then 32 blank lines; every line the
        // whole engine line, zero beyond the row.
        int worst = 0;
        for (int k = 0; k < 6; k++) {
            ASSERT_EQ(c.rows[k].size(), (size_t)(2 * height + 32)) << k;
            for (size_t i = 0; i < c.rows[k].size(); i++) {
                const bytes &line = c.rows[k][i];
                ASSERT_EQ(line.size(), 4608u);
                i32 used = i < (size_t)(2 * height) ? width : 0;
                EXPECT_EQ(*std::max_element(line.begin() + used, line.end()), 0) << k << " " << i;
                for (i32 x = 0; x < used; x++) {
                    const u8 *p = &ref[((i / 2) * (size_t)width + (size_t)x) * 3];
                    worst = std::max(worst, std::abs(line[(size_t)x] - ink_of(k, p[0], p[1], p[2])));
                }
            }
        }
        EXPECT_LE(worst, 2);
    }
    EXPECT_EQ(d->pages, 2);
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
}

// Opening waits for the link: an abort ends the wait with 100000; "dunny_mode" does not wait.
TEST_F(wemb, engine_waits)
{
    bd_wemb_set_attached(board, 0);
    ASSERT_TRUE(until([] { return wemb_link_ready() == 0; }));
    std::thread t([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rip_set_abort(1);
    });
    area(5, 5, 20, 20);
    EXPECT_EQ(open_wemb(), nullptr);
    t.join();
    EXPECT_EQ(err_code(), WEMB_ERR_ABORT);
    err_clear();
    rip_set_abort(0);

    area(5, 5, 20, 20);
    pri_set_param("dunny_mode", nullptr, 1);
    pri_set_param("disable_error_diffusion", nullptr, 1);
    wemb_device *d = open_wemb();
    ASSERT_NE(d, nullptr) << PF_error();
    EXPECT_EQ(bd_wemb_reg(board, 2) & 0xc0u, 0xc0u);
    d->rec.ops->abort_page(&d->rec);
    d->rec.ops->destroy(&d->rec);
    bd_wemb_set_attached(board, 1);
    ASSERT_TRUE(until([] { return wemb_link_ready() == 1; }));
}

TEST_F(wemb, each_allocation_failing_in_turn)
{
    pf_each_allocation_failing(
        [] {
            area(5, 5, 8, 7);
            pri_set_param("halftone_ed_weights", "31 8 1 6 8 6 1 4", 0);
            wemb_device *d = open_wemb();
            if (!d)
                return 0;
            int repeat = 1, ok = d->rec.ops->begin_page(&d->rec, 0, nullptr);
            edil_band_state band{};
            for (int i = 0; ok && i <= d->rec.height; i++)
                ok = d->rec.ops->next_band_buffer(&d->rec, &band) != nullptr || (i == d->rec.height && !err_pending());
            ok = ok && d->rec.ops->end_page(&d->rec, &repeat);
            d->rec.ops->destroy(&d->rec);
            return ok;
        },
        {902025});
}

// ---- Pages printed without rendering ----

TEST_F(wemb, chart_planes_arrive_line_by_line)
{
    static const char *const SUFFIX[6] = {"C", "C-", "M", "M-", "Y", "K"};
    std::string dir = machine().host("C:\\chart");
    std::filesystem::create_directories(dir);
    // Planes of 20 x 3 dots; plane `odd` gets the size or kind given instead.
    auto planes = [&](const char *base, int odd = -1, u32 w = 20, u32 h = 3, u16 photometric = 0) {
        for (int k = 0; k < 6; k++)
            ink_write_plane(dir + "/" + base + "_" + SUFFIX[k] + ".tif", k == odd ? w : 20, k == odd ? h : 3, k,
                        k == odd ? photometric : 0);
    };
    planes("good");
    area(5, 5, 20, 20);
    pri_set_param("pass_thru_binary_hs_chart", "C:\\chart\\good", 0);
    wemb_device *d = open_wemb();
    ASSERT_NE(d, nullptr) << PF_error();
    d->rec.ops->destroy(&d->rec);
    bd_wemb_capture c = capture(board, 5);
    ASSERT_EQ(c.commands.size(), 5u);   // page start, media, line feed, leading, trailing margin
    EXPECT_EQ(c.commands[0], B({0x1b, '[', 'K', 2, 0, 0, 0x0f}));
    EXPECT_EQ(c.commands[4][2], 0x0c);
    // Three chart lines then 32 blank ones, each a whole engine line of one-bit dots; the bits
    // beyond the 20 dots are cleared.
    for (int k = 0; k < 6; k++) {
        ASSERT_EQ(c.rows[k].size(), 35u) << k;
        for (u32 y = 0; y < 35; y++) {
            ASSERT_EQ(c.rows[k][y].size(), 1728u);
            for (u32 i = 0; i < 1728; i++) {
                int want = y < 3 && i < 3 ? (u8)(17 * k + 5 * y + 3 * i) & (i == 2 ? 0xf0 : 0xff) : 0;
                ASSERT_EQ(c.rows[k][y][i], want) << k << " " << y << " " << i;
            }
        }
    }
    EXPECT_EQ(bd_wemb_reg(board, 18), 2u);   // height - 1
    EXPECT_EQ(bd_wemb_reg(board, 19), 0u);
    EXPECT_EQ(bd_wemb_reg(board, 3) & 0x1eu, 0u);
    EXPECT_EQ(bd_wemb_reg(board, 2) & 0x40u, 0x40u);   // error diffusion off

    // Planes that do not match the first, one the engine cannot take, a missing one.
    planes("narrow", 3, 19);
    planes("short", 5, 20, 2);
    planes("grey", 4, 20, 3, 1);
    struct row {
        const char *base;
        int error;
    } rows[] = {{"C:\\chart\\narrow", 605006}, {"C:\\chart\\short", 605007}, {"C:\\chart\\grey", 605099},
                {"C:\\chart\\none", 601028}};
    for (const row &r : rows) {
        area(5, 5, 20, 20);
        pri_set_param("pass_thru_binary_hs_chart", r.base, 0);
        EXPECT_EQ(open_wemb(), nullptr);
        EXPECT_EQ(err_code(), r.error) << r.base;
        err_clear();
    }
    si_wait_all();
    EXPECT_EQ(bd_wemb_take(board).rows[0].size(), 0u);
}

// A 40 x 20 page written by "flab-file" (two strips, the second of 4 rows) and its pixels as the
// JPEG library alone decodes the strips with the writer's tables.
std::vector<u8> write_strip_file(const std::string &file, i32 width, i32 height, int quality = 90)
{
    machine().write(file.c_str(), "");
    PF_set_dev_param("render_filename", file.c_str(), 0);
    PF_set_dev_param("resolution_x", nullptr, RX);
    PF_set_dev_param("resolution_y", nullptr, RY);
    PF_set_dev_param("quality", nullptr, quality);
    PF_set_dev_param("antialias", nullptr, 0);
    if (PF_device("flab-file", nullptr, 0, 0, width / RX, height / RY) != 1 || draw_page(0) != 1 ||
        PF_close_device() != 1)
        return ADD_FAILURE() << PF_error(), std::vector<u8>();
    std::string bytes = ink_slurp(machine().host(file.c_str()));
    i32 head[12];
    memcpy(head, bytes.data(), 48);
    jpeg_info *set = jpeg_info_new(width, (f32)head[11], 0, csc_space_family(head[9]) == 0, head[10]);
    std::vector<u8> ref;
    for (size_t at = 48; set && at + 4 <= bytes.size();) {
        u32 n;
        memcpy(&n, bytes.data() + at, 4);
        set->height = std::min(16, height - (i32)ref.size() / (3 * width));
        std::vector<unsigned char> px = jt::decode(jt::stream_of(set, (const u8 *)bytes.data() + at + 4, n), 1, 0, 0);
        ref.insert(ref.end(), px.begin(), px.end());
        at += 4 + n;
    }
    jpeg_info_release(set);
    EXPECT_EQ(ref.size(), (size_t)(3 * width * height));
    // Back to the printer's board, its link up again.
    EXPECT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
    EXPECT_TRUE(until([] { return wemb_link_ready() != 0; }));
    return ref;
}

// The largest difference between the engine's lines and the oracle's pixels through the six-ink
// table: every row twice (600 dpi lines from 300 dpi rows), then 32 blank lines.
int strip_page_error(const bd_wemb_capture &c, const std::vector<u8> &ref, i32 width, i32 height)
{
    int worst = 0;
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(c.rows[k].size(), (size_t)(2 * height + 32)) << k;
        for (size_t i = 0; i < c.rows[k].size() && i < (size_t)(2 * height); i++)
            for (i32 x = 0; x < width; x++) {
                const u8 *p = &ref[((i / 2) * (size_t)width + (size_t)x) * 3];
                worst = std::max(worst, std::abs(c.rows[k][i][(size_t)x] - ink_of(k, p[0], p[1], p[2])));
            }
    }
    return worst;
}

TEST_F(wemb, strip_file_page_passes_through)
{
    const i32 width = 40, height = 20;
    const std::string file = "C:\\out\\page.strip", coarse = "C:\\out\\coarse.strip";
    std::vector<u8> ref = write_strip_file(file, width, height), ref_coarse = write_strip_file(coarse, width, height, 70);
    ASSERT_FALSE(ref.empty());
    ASSERT_FALSE(ref_coarse.empty());
    ASSERT_TRUE(until([] { return wemb_link_ready() != 0; }));
    // Decoded by the card (this card, or an older one told so) or by the host (an older card for
    // fine quality, strips coded with the colour transform, or when told so).
    struct decision {
        u32 revision;
        int jpeg_override, quality, lcc, host;
    } decisions[] = {{0x200, 1, 90, 1, 0}, {0x100, 0, 90, 0, 1}, {0x100, 2, 90, 1, 0}, {0x100, 0, 80, 0, 0},
                     {0x100, 0, 50, 1, 1}, {0x100, 1, 50, 0, 1}};
    for (const decision &x : decisions)
        EXPECT_EQ(wemb_host_decoding(x.revision, x.jpeg_override, x.quality, x.lcc), x.host)
            << x.revision << " " << x.jpeg_override << " " << x.quality << " " << x.lcc;
    // On this card, and as an older card would take them: decoded and converted on the host.
    struct page {
        const char *name;
        u32 revision;
        int host;
    } pages[] = {{file.c_str(), card_revision, 0}, {coarse.c_str(), card_revision, 0}, {file.c_str(), 0x100, 1},
                 {coarse.c_str(), 0x100, 1}};
    for (const page &pg : pages) {
        const char *name = pg.name;
        SCOPED_TRACE(std::string(name) + " " + std::to_string(pg.revision));
        bd_wemb_take(board);
        area(0, 0, 10, 10);
        pri_set_param("ZOZ_pass_thru", nullptr, 1);
        pri_set_param("source_filename", name, 0);
        pri_set_param("override_jpeg", "sw", 0);   // this card decodes all the same
        const u32 own = card_revision;
        card_revision = pg.revision;
        wemb_device *d = open_wemb();
        card_revision = own;
        ASSERT_NE(d, nullptr) << PF_error();
        EXPECT_EQ(d->rec.width, width);
        EXPECT_EQ(d->host_decoded, pg.host);
        d->rec.ops->destroy(&d->rec);
        bd_wemb_capture c = capture(board, 5);
        EXPECT_EQ(c.commands.size(), 5u);
        // The card's inverse transform against the library's.
        EXPECT_LE(strip_page_error(c, name == file ? ref : ref_coarse, width, height), 3);
    }
    EXPECT_EQ(bd_wemb_reg(board, 18), (u32)(2 * height + 31));
    // The host decoder gives each strip's pixels as the card's decoder does.
    pri_clear_params();
    pri_set_param("source_filename", file.c_str(), 0);
    ink_strips s;
    ASSERT_EQ(ink_strips_open(&s), 1) << PF_error();
    for (i32 k = 0; k < s.strips; k++) {
        u8 *data;
        u32 length;
        jpeg_info *set;
        i32 n;
        ASSERT_EQ(ink_strips_next(&s, &data, &length, &set, &n), 1);
        u8 *copy = (u8 *)lib_alloc(length);
        memcpy(copy, data, length);
        ASSERT_EQ(ink_strips_decode_card(&s, set, data, length), 1);
        ASSERT_EQ(si_wait_all(), 1);
        std::vector<u8> card(s.buffer, s.buffer + 4 * (size_t)width * (size_t)n);
        ASSERT_EQ(ink_strips_decode_host(&s, set, copy, length, n), 1);
        int worst = 0;
        for (size_t i = 0; i < card.size(); i++)
            if (i % 4 != 3)
                worst = std::max(worst, std::abs(card[i] - s.buffer[i]));
        EXPECT_LE(worst, 2) << k;
    }
    ink_strips_close(&s);

    // Damaged files: the header's sizes, a strip cut short, no file at all, no file named.
    std::string whole = ink_slurp(machine().host(file.c_str()));
    std::string wide = whole, cut = whole.substr(0, whole.size() - 10);
    i32 too_wide = 13824 / 3 + 1;
    memcpy(&wide[4], &too_wide, 4);
    machine().write("C:\\out\\wide.strip", wide);
    machine().write("C:\\out\\cut.strip", cut);
    struct bad {
        const char *name;
        int code;
    } bads[] = {{"C:\\out\\wide.strip", ERR_FLAB_HEADER_BAD}, {"C:\\out\\cut.strip", ERR_FLAB_LENGTH},
                {"C:\\out\\none.strip", ERR_FLAB_READ_OPEN}, {nullptr, ERR_FLAB_NO_SOURCE}};
    for (const bad &b : bads) {
        area(0, 0, 10, 10);
        pri_set_param("ZOZ_pass_thru", nullptr, 1);
        if (b.name)
            pri_set_param("source_filename", b.name, 0);
        EXPECT_EQ(open_wemb(), nullptr);
        EXPECT_EQ(err_code(), b.code) << (b.name ? b.name : "-");
        err_clear();
    }
    // The page cut short ends as an abandoned page: page start again after its rows.
    si_wait_all();
    bd_wemb_capture c = bd_wemb_take(board);
    std::vector<bytes> mine;
    for (const bytes &x : c.commands)
        if (!request(x))
            mine.push_back(x);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.back(), B({0x1b, '[', 'K', 2, 0, 0, 0x0f}));
}

TEST_F(wemb, pass_through_allocations_failing_in_turn)
{
    const std::string file = "C:\\out\\small.strip";
    ASSERT_FALSE(write_strip_file(file, 24, 6).empty());
    std::string dir = machine().host("C:\\chart");
    std::filesystem::create_directories(dir);
    static const char *const SUFFIX[6] = {"C", "C-", "M", "M-", "Y", "K"};
    for (int k = 0; k < 6; k++)
        ink_write_plane(dir + "/tiny_" + SUFFIX[k] + ".tif", 9, 2, k);
    // The page as an older card takes it (decoded and converted on the host; a page failing part
    // way resets the card, so this runs once), and the card's decode alone.
    const u32 own = card_revision;
    pf_each_allocation_failing(
        [&] {
            area(0, 0, 10, 10);
            pri_set_param("ZOZ_pass_thru", nullptr, 1);
            pri_set_param("source_filename", file.c_str(), 0);
            card_revision = 0x100;
            wemb_device *d = open_wemb();
            card_revision = own;
            return d ? d->rec.ops->destroy(&d->rec) : 0;
        },
        {902025, 902002});
    pf_each_allocation_failing(
        [&] {
            pri_clear_params();
            pri_set_param("source_filename", file.c_str(), 0);
            ink_strips s;
            if (!ink_strips_open(&s))
                return 0;
            u8 *data;
            u32 length;
            jpeg_info *set;
            i32 n;
            int ok = ink_strips_next(&s, &data, &length, &set, &n) && ink_strips_decode_card(&s, set, data, length) &&
                     si_wait_all();
            ink_strips_close(&s);
            return ok;
        },
        {902025, 902002});
    pf_each_allocation_failing(
        [] {
            area(0, 0, 10, 10);
            pri_set_param("pass_thru_binary_hs_chart", "C:\\chart\\tiny", 0);
            wemb_device *d = open_wemb();
            return d ? d->rec.ops->destroy(&d->rec) : 0;
        },
        {902025, 902002});
}

}  // namespace
