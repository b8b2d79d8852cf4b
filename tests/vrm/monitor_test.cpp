// The port monitor inside the spooler: ports from the card slots, EnumPorts' records, documents
// on a port, the end of a job and its deletion, the status thread with its operator boxes, and
// the settings pages.  Here the test itself reads the ring where the sub-process would.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "tests/vrm/vrm_rig.h"
#include "vrm/vrm_pages.h"

namespace {

class Monitor : public vrm_rig {};

std::vector<std::string> port_names(spl_monitor *m) { return spl_monitor_ports(m); }

TEST_F(Monitor, PortsComeFromTheCardSlotsAndWindowsPortZero)
{
    load("[machine]\nmemory_mb=256\n", false);
    EXPECT_TRUE(port_names(&mon).empty()) << "no card, no port 0";
    vrm_monitor_shutdown();
    vrant_unload();
    load("[slot0]\ntype=518\n[slot2]\ntype=523\n", true);
    std::vector<std::string> names = port_names(&mon);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names.back(), "PFA0:") << "newest first; port 0 was made first";

    DWORD need = 0, n = 0;
    EXPECT_FALSE(t().pfnEnumPorts(nullptr, 3, nullptr, 0, &need, &n));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_LEVEL);
    EXPECT_FALSE(t().pfnEnumPorts(nullptr, 2, nullptr, 0, &need, &n));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buf(need);
    EXPECT_FALSE(t().pfnEnumPorts(nullptr, 2, buf.data(), need - 1, &need, &n));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER) << "one byte short";
    ASSERT_TRUE(t().pfnEnumPorts(nullptr, 2, buf.data(), need, &need, &n));
    ASSERT_EQ(n, 3u);
    auto *e = (PORT_INFO_2W *)buf.data();
    std::map<std::string, std::string> desc;
    for (DWORD i = 0; i < n; i++) {
        desc[w32_wide_to_utf8(e[i].pPortName)] = w32_wide_to_utf8(e[i].pDescription);
        EXPECT_EQ(w32_wide_to_utf8(e[i].pMonitorName), "Brevander Port Monitor");
        EXPECT_EQ(e[i].fPortType, PORT_TYPE_WRITE);
    }
    EXPECT_EQ(desc["PFA0:"], "Brevander Port");
    EXPECT_EQ(desc[names[1]], "Brevander-K5 Port");
    EXPECT_EQ(desc[names[0]], "Brevander-K9 Port");
    const BYTE *last = (const BYTE *)e[0].pPortName + 2 * (lstrlenW(e[0].pPortName) + 1);
    EXPECT_EQ(last, buf.data() + need) << "strings are packed from the buffer's end";

    // Deleting the middle port leaves the others.
    std::u16string middle = vrm_wide(names[1]);
    EXPECT_TRUE(t().pfnDeletePort(nullptr, nullptr, (LPWSTR)middle.c_str()));
    EXPECT_FALSE(t().pfnDeletePort(nullptr, nullptr, (LPWSTR)middle.c_str()));
    EXPECT_EQ(port_names(&mon), (std::vector<std::string>{names[0], names[2]}));
    EXPECT_FALSE(t().pfnAddPort(nullptr, nullptr, nullptr));
    EXPECT_TRUE(t().pfnSetPortTimeOuts(nullptr, nullptr, 0));
}

// A port whose sub-process cannot start: the monitor says so, and the test reads the ring.
TEST_F(Monitor, DocumentsEndWhenTheReaderHasDrainedThem)
{
    load("[slot0]\ntype=518\n", false);
    ASSERT_EQ(port_names(&mon), (std::vector<std::string>{"PFA1:"}));
    HANDLE h = open(u"PFA1:");
    ASSERT_TRUE(eventually([] { return !w32_msgbox_shown().empty(); }));
    EXPECT_NE(w32_msgbox_shown()[0].text.find("Error starting print background process"), std::string::npos);
    vrm_shared_block *b = port(h)->block;

    DWORD job = spl_job_add("Copier", "anna", "Report.doc", "\\\\ELSEWHERE");
    ASSERT_TRUE(t().pfnStartDocPort(h, (LPWSTR)u"Copier", job, 1, nullptr));
    EXPECT_FALSE(t().pfnStartDocPort(h, (LPWSTR)u"Copier", job, 1, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUSY);
    EXPECT_EQ(w32_wide_to_utf8(b->user_name), "anna");
    EXPECT_EQ(w32_wide_to_utf8(b->document_name), "Report.doc");
    EXPECT_EQ(b->remote, 1);

    std::string sent(15000, 'j'), got;
    std::thread reader([&] {
        vrm_reader r = {};
        uint8_t buf[4096];
        while (size_t n = vrm_ring_read(b, buf, sizeof buf, &r))
            got.append((const char *)buf, n);
        vrm_set_flag(b->end_of_job, 0);
    });
    DWORD done = 0;
    while (done < sent.size()) {
        DWORD n = 0;
        ASSERT_TRUE(t().pfnWritePort(h, (LPBYTE)sent.data() + done, (DWORD)sent.size() - done, &n));
        done += n;
    }
    ASSERT_TRUE(t().pfnEndDocPort(h));
    reader.join();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(spl_job_controls(job), (std::vector<DWORD>{JOB_CONTROL_SENT_TO_PRINTER}));
    EXPECT_FALSE(port(h)->state & VRM_DOC_ACTIVE);
    EXPECT_TRUE(t().pfnClosePort(h));
}

// A job deleted while it was still spooling: its abort is raised before its end.
TEST_F(Monitor, ADeletedJobIsAbortedAndAPausedOneMarked)
{
    load("[slot0]\ntype=518\n", false);
    HANDLE h = open(u"PFA1:");
    vrm_shared_block *b = port(h)->block;
    char me[64];
    DWORD len = sizeof me;
    GetComputerNameA(me, &len);
    DWORD job = spl_job_add("Copier", "bo", "x", me);
    ASSERT_TRUE(t().pfnStartDocPort(h, (LPWSTR)u"Copier", job, 1, nullptr));
    EXPECT_EQ(b->remote, 0) << "a job of this computer";
    spl_job_set_bits(job, JOB_STATUS_PAUSED | JOB_STATUS_DELETING, 0);
    std::thread sub([&] {
        // The sub-process: sees the request, then lets the job end.  A job deleted while it was
        // still spooling is abandoned before its end is announced: a sub-process that saw the
        // end first would take the cut data for the whole job and fail on it with an error box.
        ASSERT_TRUE(eventually([&] { return vrm_flag(b->end_of_job) == 1; }));
        EXPECT_EQ(vrm_flag(b->abort), 1) << "the end of the job came before its abort";
        // The monitor raises the abort, then marks the pause in the same look at the job.
        ASSERT_TRUE(eventually([&] { return vrm_flag(b->abort) == 1 && (vrm_flag(b->pause) & 1) == 1; }));
        vrm_set_flag(b->abort, 0);
        vrm_set_flag(b->end_of_job, 0);
    });
    ASSERT_TRUE(t().pfnEndDocPort(h));
    sub.join();
    EXPECT_TRUE(t().pfnClosePort(h));
}

// A long job (copies, rendering while printing) is waited for as long as its sub-process works on
// it: after twenty minutes of clock time the monitor has neither aborted the job nor given up.
TEST_F(Monitor, ALongJobIsWaitedFor)
{
    load("[slot0]\ntype=518\n", false);
    HANDLE h = open(u"PFA1:");
    ASSERT_TRUE(eventually([] { return !w32_msgbox_shown().empty(); })) << "no sub-process to start";
    vrm_shared_block *b = port(h)->block;
    DWORD job = spl_job_add("Copier", "cy", "long", "");
    ASSERT_TRUE(t().pfnStartDocPort(h, (LPWSTR)u"Copier", job, 1, nullptr));
    w32_clock_use_virtual(0);
    std::atomic<int> ended{0};
    std::thread spooler([&] {
        EXPECT_TRUE(t().pfnEndDocPort(h));
        ended = 1;
    });
    ASSERT_TRUE(eventually([&] { return vrm_flag(b->end_of_job) == 1; }));
    for (int minute = 0; minute < 21 && !ended; minute++) {
        w32_clock_advance(60000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ended, 0) << "the monitor gave up on the job";
    EXPECT_EQ(vrm_flag(b->abort), 0) << "the monitor aborted the job";
    vrm_set_flag(b->end_of_job, 0);   // the sub-process has drained the job
    while (!ended) {
        w32_clock_advance(50);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    spooler.join();
    w32_clock_use_real();
    EXPECT_EQ(spl_job_controls(job), (std::vector<DWORD>{JOB_CONTROL_SENT_TO_PRINTER}));
    EXPECT_TRUE(t().pfnClosePort(h));
}

// The status thread: operator conditions become boxes (one at a time, replaced when the condition
// changes), Cancel aborts the job, and a normal mode closes the box and clears the error.
TEST_F(Monitor, OperatorConditionsShowOneBoxAndCancelAbortsTheJob)
{
    w32_set_user_language(W32_LANG_EN);
    load("[slot0]\ntype=518\n", false);
    HANDLE h = open(u"PFA1:");
    vrm_shared_block *b = port(h)->block;
    spl_printer_set_attributes("Copier", PRINTER_ATTRIBUTE_WORK_OFFLINE);
    DWORD job = spl_job_add("Copier", "cy", "d", "");
    ASSERT_TRUE(t().pfnStartDocPort(h, (LPWSTR)u"Copier", job, 1, nullptr));
    auto status = [&](const char *text) {
        ASSERT_TRUE(vrm_take(b->status_lock, 10000));
        std::u16string w = vrm_wide(text);
        memcpy(b->status_text, w.c_str(), (w.size() + 1) * 2);
        vrm_give(b->status_lock);
    };
    status("printer-mode: operator\noperator-detail: paper-jam door-open\n");
    ASSERT_TRUE(player.wait([&] { return player.boxes.size() == 1; }));
    EXPECT_EQ(player.shown()[0].text, "Clear the paper jam");
    EXPECT_EQ(player.shown()[0].title, "Brevander Port Monitor - PFA1:");
    ASSERT_TRUE(eventually([&] { return spl_job_status(job) & JOB_STATUS_ERROR; }));
    std::vector<DWORD> log = spl_printer_status_log("Copier");
    EXPECT_NE(std::find(log.begin(), log.end(), 0x100002u), log.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(player.shown().size(), 1u) << "the same condition keeps its box";

    status("printer-mode: operator\noperator-detail: no-toner\n");
    ASSERT_TRUE(player.wait([&] { return player.boxes.size() == 2; }));
    EXPECT_EQ(player.shown()[0].open, 0) << "a new condition replaces the box";
    EXPECT_EQ(player.shown()[1].text, "Add toner");
    EXPECT_EQ(vrm_flag(b->abort), 0);
    player.answer(1, IDCANCEL);
    ASSERT_TRUE(eventually([&] { return vrm_flag(b->abort) == 1; })) << "Cancel aborts the job";
    vrm_set_flag(b->abort, 0);

    status("printer-mode: printing\n");
    // The printer may have come online before the first condition, so wait for the whole end
    // of the condition: status, job and attributes (the monitor brings the printer back online
    // last).
    ASSERT_TRUE(eventually([&] {
        log = spl_printer_status_log("Copier");
        return !log.empty() && log.back() == PRINTER_STATUS_PRINTING && !(spl_job_status(job) & JOB_STATUS_ERROR) &&
               spl_printer_attributes("Copier") == 0;
    })) << "the condition's end is taken up, and the printer is back online";

    // A box shown for one job does not abort the job that follows it.
    status("printer-mode: operator\noperator-detail: no-paper\n");
    ASSERT_TRUE(player.wait([&] { return player.boxes.size() == 3; }));
    DWORD next = spl_job_add("Copier", "cy", "e", "");
    port(h)->job = next;
    player.answer(2, IDCANCEL);
    ASSERT_TRUE(player.wait([&] { return player.boxes[2].open == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(vrm_flag(b->abort), 0);
    EXPECT_TRUE(t().pfnClosePort(h));
}

// Two ports in operator conditions: the named mutex lets one box be shown at a time.
TEST_F(Monitor, OneOperatorBoxAtATimeAcrossPorts)
{
    w32_set_user_language(W32_LANG_EN);
    load("[slot0]\ntype=518\n[slot1]\ntype=518\n", false);
    ASSERT_EQ(spl_install_printer("Copier2", "Copier Driver", "PFA2:"), 1);
    HANDLE h[2] = {open(u"PFA1:"), open(u"PFA2:")};
    const char16_t *printers[2] = {u"Copier", u"Copier2"};
    for (int i = 0; i < 2; i++) {
        DWORD job = spl_job_add(i ? "Copier2" : "Copier", "fay", "d", "");
        ASSERT_TRUE(t().pfnStartDocPort(h[i], (LPWSTR)printers[i], job, 1, nullptr));
        vrm_shared_block *b = port(h[i])->block;
        ASSERT_TRUE(vrm_take(b->status_lock, 10000));
        std::u16string w = vrm_wide(i ? "printer-mode: operator\noperator-detail: no-toner\n"
                                      : "printer-mode: operator\noperator-detail: no-paper\n");
        memcpy(b->status_text, w.c_str(), (w.size() + 1) * 2);
        vrm_give(b->status_lock);
    }
    ASSERT_TRUE(player.wait([&] { return player.boxes.size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(player.shown().size(), 1u) << "the other port's box waits";
    std::string first = player.shown()[0].text;
    {
        std::lock_guard<std::mutex> g(player.lock);
        player.auto_ok = 1;   // from now on every box is answered at once
    }
    player.answer(0, IDOK);
    ASSERT_TRUE(player.wait([&] {
        for (const box_player::box &b : player.boxes)
            if (b.text != first)
                return true;
        return false;
    })) << "then the other port's condition is shown";
    for (HANDLE p : h)
        EXPECT_TRUE(t().pfnClosePort(p));
}

TEST_F(Monitor, ConfigurePortAsksWithoutPagesAndStoresTheSetting)
{
    w32_set_user_language(W32_LANG_EN);
    load("[slot0]\ntype=518\n", false);
    EXPECT_FALSE(t().pfnConfigurePort(nullptr, nullptr, (LPWSTR)u"PFA7:"));
    ASSERT_EQ(w32_msgbox_shown().size(), 1u);
    EXPECT_EQ(w32_msgbox_shown()[0].text, "Couldn't find port PFA7:");

    w32_msgbox_script({IDNO});
    ASSERT_TRUE(t().pfnConfigurePort(nullptr, nullptr, (LPWSTR)u"PFA1:"));
    ASSERT_EQ(w32_msgbox_shown().size(), 1u);
    EXPECT_EQ(w32_msgbox_shown()[0].text, "High Performance Server (Enabled)");
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (root + "\\PFA1:").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD v = 9, size = sizeof v;
    EXPECT_EQ(RegQueryValueExA(k, "RWUP", nullptr, nullptr, (LPBYTE)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 0u);
    RegCloseKey(k);

    // The next start of the monitor reads it back.
    reload();
    vrm_lock_ports();
    vrm_port *p = vrm_find_port((const WCHAR *)u"PFA1:");
    vrm_unlock_ports();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->block->rwup, 0);
}

struct sheet_play {
    std::string status_text, versions[2];
    int enabled_abort;
};

int play_three_pages(HWND *pages, int count, void *ctx)
{
    auto *s = (sheet_play *)ctx;
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(pages[0], 1004))) << "the debug-script box is hidden";
    EXPECT_EQ(IsDlgButtonChecked(pages[0], 1005), BST_CHECKED);
    w32_dialog_click(pages[0], 1005);
    w32_dialog_click(pages[0], 1004);
    vrm_sheet_notify(pages[0], VRM_PSN_KILLACTIVE);
    vrm_sheet_notify(pages[1], VRM_PSN_SETACTIVE);
    char text[3000];
    GetDlgItemTextA(pages[1], 1007, text, sizeof text);
    s->status_text = text;
    s->enabled_abort = IsWindowEnabled(GetDlgItem(pages[1], 1006));
    w32_dialog_click(pages[1], 1006);
    SendMessageA(pages[1], VRM_WM_TIMER, 1, 0);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(pages[1], 1006))) << "an abort asked for disables the button";
    GetDlgItemTextA(pages[2], 1008, text, sizeof text);
    s->versions[0] = text;
    GetDlgItemTextA(pages[2], 1009, text, sizeof text);
    s->versions[1] = text;
    return IDOK;
}

TEST_F(Monitor, ThreeSettingsPagesWithShowStatus)
{
    load("[slot0]\ntype=518\n", false);
    show_status_pages();
    char host[1024];
    ASSERT_TRUE(w32_path_to_host("C:\\WINDOWS\\SYSTEM32\\VRM.DLL", host, sizeof host));
    std::ofstream(host) << "module";
    w32_set_file_version(host, 1, 2, 3, 4);
    vrm_lock_ports();
    vrm_port *p = vrm_find_port((const WCHAR *)u"PFA1:");
    vrm_unlock_ports();
    std::u16string st = vrm_wide("printer-mode: idle\npaper-sources: A4\n");
    memcpy(p->block->status_text, st.c_str(), (st.size() + 1) * 2);
    sheet_play play = {};
    vrm_set_sheet_runner(play_three_pages, &play);
    EXPECT_TRUE(t().pfnConfigurePort(nullptr, nullptr, (LPWSTR)u"PFA1:"));
    vrm_set_sheet_runner(nullptr, nullptr);
    EXPECT_EQ(play.status_text, "printer-mode: idle\r\npaper-sources: A4\r\n");
    EXPECT_TRUE(play.enabled_abort);
    EXPECT_EQ(vrm_flag(p->block->abort), 1);
    EXPECT_EQ(vrm_flag(p->block->rwup), 0) << "applied";
    EXPECT_EQ(vrm_flag(p->block->debug_script), 1);
    EXPECT_EQ(play.versions[0], "C:\\WINDOWS\\SYSTEM32\\VRM.DLL - Version 1.2.3.4");
    EXPECT_NE(play.versions[1].find("Version Unavailable"), std::string::npos) << play.versions[1];
}

TEST(VrmBox, TheLayoutFollowsTheTextAndTheLanguage)
{
    vrm_box_layout l = vrm_box_measure("short", "Title", 0, W32_LANG_EN);
    EXPECT_EQ(l.width, 110) << "narrow boxes get the minimum";
    EXPECT_EQ(l.height, 58);
    EXPECT_EQ(l.button_height, 14);
    EXPECT_EQ(l.ok_x, 55 - 17);
    l = vrm_box_measure("one\ntwo and a much longer second line of text", "T", 1, W32_LANG_JA);
    EXPECT_EQ(l.height, 66);
    EXPECT_EQ(l.width, (int)strlen("two and a much longer second line of text") * 4 + 30);
    EXPECT_EQ(l.button_height, 16);
    EXPECT_EQ(l.ok_x, l.width / 2 - 43);
    EXPECT_EQ(l.cancel_x, l.width / 2 + 5);
}

}  // namespace
