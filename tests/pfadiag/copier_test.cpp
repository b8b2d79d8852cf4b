// Copier tests: their library calls and the errors they report (against a recording double of the
// library), the status watcher's boxes, and the token helpers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/pfadiag/diag_rig.h"
#include "vrant/vrant.h"

namespace {

// The recording double: each call is recorded; a call named in fail answers 0.
struct fake_library {
    std::mutex m;
    std::vector<std::string> calls;
    std::string fail;
    std::string status = "printer-mode: ready\n";
    std::atomic<int> aborted{0};
    int (*callback)(int, const char *) = nullptr;
    int parse_waits_for_abort = 0;
    void note(const std::string &c)
    {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(c);
    }
    int answer(const std::string &c)
    {
        note(c);
        return c.rfind(fail, 0) != 0 || fail.empty();
    }
};
fake_library *fake;

int f_init(int) { return fake->answer("init"); }
int f_exit(void) { return fake->answer("exit"); }
int f_hw(int mode, int board, int wait)
{
    return fake->answer("render_hardware " + std::to_string(mode) + " " + std::to_string(board) + " " +
                        std::to_string(wait));
}
int f_default(const char *name, int c) { return fake->answer(std::string("default_dev ") + name + " " + std::to_string(c)); }
int f_param(const char *name, const char *v) { return fake->answer(std::string("dev_param ") + name + " " + v); }
int f_device(const char *name, void *, double, double, double x1, double y1)
{
    return fake->answer(std::string("device ") + name + " " + std::to_string((int)x1) + "x" + std::to_string((int)y1));
}
int f_close(void) { return fake->answer("close_device"); }
int f_callback(int (*fn)(int, const char *))
{
    fake->callback = fn;
    return fake->answer("set_callback");
}
int f_parse(const char *path, int flags)
{
    int ok = fake->answer(std::string("parse_file ") + path + " " + std::to_string(flags));
    if (fake->parse_waits_for_abort) {
        // Waits in real time: under a virtual clock Sleep returns at once, and a loaded machine
        // could run out a virtual bound before the watcher thread got to its first poll.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fake->aborted.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    for (int p = 0; ok && p <= 100; p += 5)
        if (fake->callback && !fake->callback(p, "page"))
            return 0;
    return ok;
}
const char *f_status(int)
{
    static thread_local std::string copy;
    std::lock_guard<std::mutex> g(fake->m);
    copy = fake->status;
    return copy.c_str();
}
int f_abort(void)
{
    fake->aborted.store(1);
    fake->note("abort_render");
    return 1;
}
const char *f_error(void) { return "the library's error"; }

const diag_library FAKE = {f_init, f_exit, f_hw, f_default, f_param, f_device, f_close,
                           f_callback, f_parse, f_status, f_abort, f_error};

}  // namespace

class copier_test : public diag_rig {
protected:
    void SetUp() override
    {
        diag_rig::SetUp();
        fake = &lib_;
        std::ofstream(host("../board.ini")) << "[slot0]\ntype=518\n";
        diag.running.store(0);
        ASSERT_EQ(diag_window_create(put("pfadiag.ini", "").c_str()), 1);
        diag.running.store(1);
        diag.lib = &FAKE;
    }
    void TearDown() override
    {
        diag_reset();
        if (vrant_loaded())
            vrant_unload();
        remove(host("../board.ini").c_str());
        fake = nullptr;
        diag_rig::TearDown();
    }
    fake_library lib_;
};

TEST_F(copier_test, begin_and_end_call_the_library_in_order)
{
    EXPECT_EQ(DIAG_test_zlv_copierbegin(""), 1);
    EXPECT_EQ(lib_.calls, (std::vector<std::string>{"init", "render_hardware 1 1 0", "default_dev zlv 1"}));
    lib_.calls.clear();
    lib_.fail = "render_hardware";
    diag.detail = 1;
    EXPECT_EQ(DIAG_test_zlv_copierbegin(""), 0);
    EXPECT_EQ(lib_.calls, (std::vector<std::string>{"init", "render_hardware 1 1 0"}));
    EXPECT_EQ(errors(), "Error in 'Copier' (the library's error)\n");
    // End: a device that does not close leaves the library started.
    lib_.calls.clear();
    lib_.fail = "close_device";
    EXPECT_EQ(DIAG_test_zlv_copierend(""), 0);
    EXPECT_EQ(lib_.calls, (std::vector<std::string>{"close_device"}));
    lib_.fail.clear();
    lib_.calls.clear();
    EXPECT_EQ(DIAG_test_zlv_copierend(""), 1);
    EXPECT_EQ(lib_.calls, (std::vector<std::string>{"close_device", "exit"}));
}

// A page: the file checks, then the render with the runner's progress: ten steps of the bar for
// the render and one for the line.
TEST_F(copier_test, print_page)
{
    EXPECT_EQ(DIAG_test_zlv_printpage("\n"), 0);
    EXPECT_EQ(DIAG_test_zlv_printpage(" C:\\nothing.pf\n"), 0);
    EXPECT_EQ(errors(), "Error in 'Copier'\nError in 'Copier'\n");
    diag.detail = 1;
    diag_reports_clear();
    EXPECT_EQ(DIAG_test_zlv_printpage(""), 0);
    EXPECT_EQ(DIAG_test_zlv_printpage("C:\\nothing.pf"), 0);
    EXPECT_EQ(errors(), "Error in 'Copier' (No test image file specified)\nError in 'Copier' (Could not read test image "
                        "file)\n");
    EXPECT_TRUE(lib_.calls.empty());
    std::string page = put("page.pf", "% a page\n");
    EXPECT_EQ(run("zlv_printpage " + page + " extra\n"), 1);
    EXPECT_EQ(diag.progress_range, 11);
    EXPECT_EQ(diag.progress_pos, 11);
    EXPECT_EQ(lib_.calls, (std::vector<std::string>{"set_callback", "parse_file C:\\page.pf 0"}));
    lib_.fail = "parse_file";
    diag_reports_clear();
    EXPECT_EQ(DIAG_test_zlv_printpage(page.c_str()), 0);
    EXPECT_EQ(errors(), "Error in 'Copier' (the library's error)\n");
}

// The copier calls for its operator: Retry shows the box again at the next poll; Cancel aborts
// the render, reports the operator's word and stops the script.
TEST_F(copier_test, watcher_turns_operator_calls_into_boxes)
{
    w32_clock_use_virtual(1);
    lib_.status = "printer-mode: operator-call\nwait-detail: none\noperator-detail: paper-jam tray1\n";
    lib_.parse_waits_for_abort = 1;
    w32_msgbox_script({IDRETRY, IDCANCEL});
    std::string page = put("page.pf", "% a page\n");
    diag.detail = 1;
    EXPECT_EQ(DIAG_test_zlv_printpage(page.c_str()), 0);
    w32_clock_use_real();
    auto shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 2u);
    for (const auto &b : shown) {
        EXPECT_EQ(b.text, "ZLV error detected:\n\n paper-jam");
        EXPECT_EQ(b.caption, "Error");
        EXPECT_EQ(b.type, MB_RETRYCANCEL | MB_ICONERROR | MB_SETFOREGROUND);
    }
    // Virtual sleeps let the watcher reach its boxes before the page has started, so the abort
    // may come before or after the page's call.
    EXPECT_NE(std::find(lib_.calls.begin(), lib_.calls.end(), "abort_render"), lib_.calls.end());
    EXPECT_EQ(diag.running.load(), 0);
    EXPECT_EQ(errors(), "Error in 'Copier' (paper-jam)\n");   // the render's own failure is not reported
}

// A script that stops part way (here its page fails, as on Cancel) never reaches its end step:
// the program still stops the library when it ends, so no card thread outlives the board's
// views at exit.  Stopping it twice does nothing more.
TEST_F(copier_test, a_script_stopped_part_way_still_stops_the_library_at_the_end)
{
    std::string page = put("page.pf", "% a page\n");
    lib_.fail = "parse_file";
    EXPECT_EQ(run("zlv_copierbegin\nzlv_printpage " + page + "\nzlv_copierend\n"), 0);
    EXPECT_EQ(lib_.calls.back(), "parse_file C:\\page.pf 0");
    lib_.calls.clear();
    diag_window_destroy();
    EXPECT_EQ(lib_.calls, (std::vector<std::string>{"close_device", "exit"})) << "the library was left running";
    lib_.calls.clear();
    diag_window_destroy();
    EXPECT_TRUE(lib_.calls.empty());
}

// Headless (no one to answer), a copier that keeps calling the operator -- no copier answers, say
// -- does not hold the run for ever: the box answers Retry a few times and then Cancel, which
// aborts the print and reports the call.  A watchdog answers Cancel after a minute, and the test
// then fails.
TEST_F(copier_test, a_headless_run_ends_when_the_copier_keeps_calling)
{
    w32_clock_use_virtual(1);
    lib_.status = "printer-mode: operator\noperator-detail: connect-printer\n";
    lib_.parse_waits_for_abort = 1;
    std::string page = put("page.pf", "% a page\n");
    diag.detail = 1;
    std::atomic<bool> done{false}, fired{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 6000 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done)
            fired = true, w32_msgbox_script({IDCANCEL});
    });
    EXPECT_EQ(DIAG_test_zlv_printpage(page.c_str()), 0);
    done = true;
    watchdog.join();
    w32_clock_use_real();
    EXPECT_FALSE(fired) << "the run waited for an answer for ever";
    auto shown = w32_msgbox_shown();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.back().answer, IDCANCEL);
    EXPECT_EQ(shown.front().answer, IDRETRY);
    EXPECT_NE(std::find(lib_.calls.begin(), lib_.calls.end(), "abort_render"), lib_.calls.end());
    EXPECT_EQ(errors(), "Error in 'Copier' (connect-printer)\n");
}

TEST_F(copier_test, status_tokens)
{
    const char *text = "printer-mode: operator-call\noperator-detail:  door-open  x\nend:";
    char word[8];
    EXPECT_TRUE(diag_status_has_token(text, "printer-mode:", "operator"));
    EXPECT_FALSE(diag_status_has_token(text, "printer-mode:", "ready"));
    EXPECT_FALSE(diag_status_has_token(text, "wait-detail:", ""));
    EXPECT_FALSE(diag_status_has_token(text, "end:", ""));   // the key ends the text
    EXPECT_TRUE(diag_status_get_token(text, "operator-detail:", word, sizeof word));
    EXPECT_STREQ(word, "door-op");   // cut to the room given
    EXPECT_FALSE(diag_status_has_token(nullptr, "printer-mode:", "operator"));
}

// The library itself on a machine with one copier board.  Until the library has the copier
// printer, making it the default device fails with the library's own text; either way the end
// test closes what is open and stops the library.
TEST_F(copier_test, begin_and_end_through_the_library)
{
    diag.lib = &diag_real_library;
    diag.detail = 1;
    if (!DIAG_test_zlv_copierbegin("")) {
        EXPECT_EQ(errors(), "Error in 'Copier' (No device named zlv to make the default)\n");
    }
    EXPECT_EQ(DIAG_test_zlv_copierend(""), 1);
}
