// Opening and closing the card, the version notice, the bitmap comparison and the render test.
#include <sys/stat.h>

#include "tests/pfadiag/card_rig.h"

namespace {

struct write_rec {
    uint32_t off, value;
};
void trace(void *ctx, uint32_t off, uint32_t value, int width)
{
    if (width == 4)
        ((std::vector<write_rec> *)ctx)->push_back({off, value});
}

// A bitmap made by netpbm from a PPM of w x h pixels whose bytes are (x + 3y + seed) mod 256.
std::string netpbm_bmp(const std::string &dir, const char *name, int w, int h, int seed, int poke = -1)
{
    std::string ppm = dir + "/" + name + ".ppm", bmp = dir + "/" + name;
    FILE *f = fopen(ppm.c_str(), "wb");
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    for (int i = 0; i < w * h * 3; i++)
        fputc(i == poke ? 0xEE : (i + seed) & 0xff, f);
    fclose(f);
    std::string cmd = "ppmtobmp -bpp 24 " + ppm + " > " + bmp + " 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return std::string("C:\\") + name;
}

}  // namespace

using card_test = card_rig;

// Begin takes the selected board and sets the diagnostic register defaults, in this order.
TEST_F(card_test, begin_sets_register_defaults)
{
    std::vector<write_rec> writes;
    bd_set_trace(board, trace, &writes);
    begin();
    bd_set_trace(board, nullptr, nullptr);
    ASSERT_GE(writes.size(), 7u);
    uint32_t cfg = bd_word(board, 206) & ~0x7fu;
    ASSERT_NE(cfg, 0u);
    std::vector<std::pair<uint32_t, uint32_t>> last, want = {{4 * 54, 0},       {4 * 16, 0x20003102u},
                                                             {4 * 20, cfg},      {0, 0x3F000902u},
                                                             {4 * 32, 0xFF000002u}, {4 * 48, 2},
                                                             {4 * 5, 0x100}};
    for (size_t i = writes.size() - 7; i < writes.size(); i++)
        last.push_back({writes[i].off, writes[i].value});
    EXPECT_EQ(last, want);
    EXPECT_EQ(DIAG_test_hard_teskend(""), 1);
    auto r = check(DIAG_test_hard_teskend, "");
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, "Error in 'Tesk Shutdown'\n");
    diag.detail = 1;
    r = check(DIAG_test_hard_teskend, "");
    EXPECT_EQ(r.second, "Error in 'Tesk Shutdown' (OS_free_board failed. OS still open.)\n");
    // Without initialisation no default is written.
    writes.clear();
    bd_set_trace(board, trace, &writes);
    EXPECT_EQ(DIAG_test_hard_teskbegin_noinit(""), 1);
    bd_set_trace(board, nullptr, nullptr);
    for (const write_rec &w : writes)
        EXPECT_NE(w.value, 0x20003102u);
    EXPECT_NE(panel().find("\nNow testing - Tesk Initialisation (No Init)"), std::string::npos) << panel();
}

// The notice shows when the parameter (decimal, hexadecimal or octal) is the card's word 203.
TEST_F(card_test, superseded_card_notice)
{
    EXPECT_EQ(DIAG_test_hard_superseded("0x02060000\n"), 1);   // no board open: nothing read
    begin();
    for (const char *p : {"0x02060000\n", "33947648", "0201400000", "0x20", "x"})
        EXPECT_EQ(DIAG_test_hard_superseded(p), 1) << p;
    auto shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, "This card is superseded.\nLimited ZLV support.");
    EXPECT_EQ(shown[0].caption, "Information");
    EXPECT_EQ(shown[0].type, (UINT)MB_ICONINFORMATION);
}

// Bitmaps from netpbm: rows of 5 pixels carry a byte of padding that is not compared.
TEST_F(card_test, bitmap_comparison)
{
    std::string a = netpbm_bmp(root_, "a.bmp", 5, 3, 1), same = netpbm_bmp(root_, "same.bmp", 5, 3, 1);
    std::string poked = netpbm_bmp(root_, "poked.bmp", 5, 3, 1, 44), wide = netpbm_bmp(root_, "wide.bmp", 6, 3, 1);
    EXPECT_EQ(diag_compare_bmp_files(a.c_str(), same.c_str()), 1);
    EXPECT_EQ(diag_compare_bmp_files(a.c_str(), poked.c_str()), 0);
    EXPECT_EQ(diag_compare_bmp_files(a.c_str(), wide.c_str()), 0);
    EXPECT_EQ(diag_compare_bmp_files(a.c_str(), "C:\\none.bmp"), 0);
    // Different padding bytes, same pixels: equal.  A file cut short: not equal.
    std::string bytes;
    {
        std::ifstream in(host("same.bmp"), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    uint32_t off;
    memcpy(&off, bytes.data() + 10, 4);
    bytes[off + 15] = 0x5A;   // the padding byte of the first row
    EXPECT_EQ(diag_compare_bmp_files(a.c_str(), put("pad.bmp", bytes).c_str()), 1);
    EXPECT_EQ(diag_compare_bmp_files(a.c_str(), put("cut.bmp", bytes.substr(0, bytes.size() - 4)).c_str()), 0);
    EXPECT_EQ(diag_compare_bmp_files(a.c_str(), put("junk.bmp", std::string(60, 'B')).c_str()), 0);
}

namespace {

// The library double of the render test: the device "renders" by copying a prepared bitmap to
// the file named by "render_filename".
std::string render_source, render_target;
std::vector<std::string> render_calls;
int stop_in_render;
int r_ok(int) { return 1; }
int r_exit(void) { return render_calls.push_back("exit"), 1; }
int r_hw(int, int, int) { return 1; }
int r_default(const char *, int) { return 1; }
int r_param(const char *name, const char *v)
{
    if (!strcmp(name, "render_filename"))
        render_target = v;
    return 1;
}
int r_device(const char *name, void *, double, double, double x1, double y1)
{
    render_calls.push_back(std::string(name) + " " + std::to_string(x1) + " " + std::to_string(y1));
    return 1;
}
int r_close(void) { return render_calls.push_back("close"), 1; }
int (*render_progress)(int, const char *);
int r_callback(int (*fn)(int, const char *)) { return render_progress = fn, 1; }
int r_parse(const char *, int)
{
    char host[1024];
    w32_path_to_host(render_target.c_str(), host, sizeof host);
    std::ifstream in(render_source, std::ios::binary);
    std::ofstream(host, std::ios::binary) << in.rdbuf();
    for (int p = 0; p <= 100; p += 25)
        render_progress(p, "page");
    if (stop_in_render) {
        diag.running.store(0);
        return 0;
    }
    return 1;
}
const char *r_status(int) { return ""; }
int r_abort(void) { return 1; }
const char *r_error(void) { return "render error"; }
const diag_library RENDER = {r_ok, r_exit, r_hw, r_default, r_param, r_device, r_close,
                             r_callback, r_parse, r_status, r_abort, r_error};

}  // namespace

// The render lands in a temporary "tesk" file that is compared with the golden master and removed.
TEST_F(card_test, render_comparison)
{
    diag.lib = &RENDER;
    diag.detail = 1;
    std::string golden = netpbm_bmp(root_, "golden.bmp", 7, 2, 9), other = netpbm_bmp(root_, "other.bmp", 7, 2, 9, 3);
    mkdir(host("TEMP").c_str(), 0755);
    render_source = host("golden.bmp");
    render_calls.clear();
    EXPECT_EQ(run("hard_velmrender C:\\page.pf " + golden + "\n"), 1) << errors();
    EXPECT_EQ(diag.progress_range, 12);
    EXPECT_EQ(diag.progress_pos, 12);
    EXPECT_EQ(render_calls, (std::vector<std::string>{"bmp 297.000000 210.000000", "close", "exit"}));
    EXPECT_EQ(render_target.rfind("C:\\TEMP\\tes", 0), 0u) << render_target;
    char h[1024];
    w32_path_to_host(render_target.c_str(), h, sizeof h);
    EXPECT_NE(access(h, F_OK), 0);
    struct row {
        std::string param, source;
        int stop;
        const char *error;
    } rows[] = {
        {"C:\\page.pf " + golden, host("other.bmp"), 0, "Error in 'VELM' (incorrect test image)\n"},
        {"C:\\page.pf " + golden, host("golden.bmp"), 1, ""},
        {"\n", host("golden.bmp"), 0, "Error in 'VELM' (Plenfold and Golden Master files not specified)\n"},
    };
    for (const row &r : rows) {
        render_source = r.source;
        stop_in_render = r.stop;
        render_target.clear();
        diag.running.store(1);
        auto got = check(DIAG_test_hard_velmrender, r.param.c_str());
        EXPECT_EQ(got.first, 0);
        EXPECT_EQ(got.second, r.error);
        if (!render_target.empty()) {
            w32_path_to_host(render_target.c_str(), h, sizeof h);
            EXPECT_NE(access(h, F_OK), 0) << "left " << render_target;
        }
    }
    stop_in_render = 0;
}

// The card tests and the library share the card OS layer: neither takes the card from the other.
TEST_F(card_test, card_tests_and_library_do_not_share_the_card)
{
    diag.lib = &RENDER;
    diag.detail = 1;
    begin();
    auto r = check(DIAG_test_hard_velmrender, "C:\\page.pf C:\\golden.bmp\n");
    EXPECT_EQ(r.second, "Error in 'VELM' (The card is held by the card tests)\n");
    r = check(DIAG_test_zlv_copierbegin, "");
    EXPECT_EQ(r.second, "Error in 'Copier' (The card is held by the card tests)\n");
    EXPECT_EQ(DIAG_test_hard_teskend(""), 1);
    EXPECT_EQ(DIAG_test_zlv_copierbegin(""), 1);
    r = check(DIAG_test_hard_teskbegin, "");
    EXPECT_EQ(r.second, "Error in 'Tesk Initialisation' (OS_alloc_board failed for slot 1.)\n");
    EXPECT_EQ(DIAG_test_zlv_copierend(""), 1);
    EXPECT_EQ(DIAG_test_hard_teskbegin(""), 1);
}
