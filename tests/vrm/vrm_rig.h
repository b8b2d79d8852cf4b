// A machine for port monitor tests: boards in slots, a printer on a port, the monitor loaded
// through the spooler stand-in, and boxes played by the test.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/setupapi/sa_service.h"
#include "tests/support/pf_test.h"
#include "vrant/vrant.h"
#include "vrm/vrm.h"

// The boxes the monitor shows, held open until the test answers them or the monitor closes them.
struct box_player {
    struct box {
        std::string text, title;
        DWORD thread;
        int open;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<box> boxes;
    std::vector<int> answers;   // for the boxes in order; missing: held open until closed
    int auto_ok = 0;

    static box_player *&current()
    {
        static box_player *p;
        return p;
    }
    static int hook(const char *text, const char *title, int, DWORD thread)
    {
        box_player *p = current();
        std::unique_lock<std::mutex> g(p->lock);
        size_t i = p->boxes.size();
        p->boxes.push_back({text, title, thread, 1});
        p->changed.notify_all();
        int answer = IDOK;
        while (!vrm_box_closing(thread)) {
            if (p->auto_ok)
                break;
            if (i < p->answers.size() && p->answers[i]) {
                answer = p->answers[i];
                break;
            }
            p->changed.wait_for(g, std::chrono::milliseconds(5));
        }
        p->boxes[i].open = 0;
        p->changed.notify_all();
        return answer;
    }
    void answer(size_t i, int a)
    {
        std::lock_guard<std::mutex> g(lock);
        if (answers.size() <= i)
            answers.resize(i + 1);
        answers[i] = a;
        changed.notify_all();
    }
    // Waits (real time, at most 20 s) until pred holds under the lock.
    template <class F> bool wait(F pred)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(20), [&] { return pred(); });
    }
    std::vector<box> shown()
    {
        std::lock_guard<std::mutex> g(lock);
        return boxes;
    }
};

// Polls (real time, at most 20 s) until pred holds.
template <class F> bool eventually(F pred)
{
    for (int i = 0; i < 4000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class vrm_rig : public ::testing::Test {
protected:
    spl_monitor mon = {};
    std::string root;     // the monitor's registry root, one per test
    box_player player;

    // Boards "[slotN]\ntype=T" lines; with_pfa0 adds Windows' key of port 0.
    void load(const std::string &boards, bool with_pfa0)
    {
        w32_msgbox_reset();
        box_player::current() = &player;
        vrm_set_box_hook(box_player::hook);
        std::ofstream(std::string(w32_machine_dir()) + "/board.ini") << boards;
        const char *pfa0 = "System\\CurrentControlSet\\Control\\Print\\Ports\\PFA0:";
        if (with_pfa0) {
            HKEY k;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, pfa0, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(k);
        } else {
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, pfa0);
        }
        ASSERT_EQ(spl_install_driver("Copier Driver", "PLENFOL2.DLL", "PFZLV2.DLL", "model.rdx", ""), 1);
        spl_remove_printer("Copier");
        ASSERT_EQ(spl_install_printer("Copier", "Copier Driver", "PFA1:"), 1);
        root = std::string("Software\\Monitors\\") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        sa_delete_tree(HKEY_LOCAL_MACHINE, root.c_str());   // nothing a run before this one stored
        ASSERT_EQ(spl_monitor_load(&mon, nullptr, InitializePrintMonitor, root.c_str()), 1);
    }
    // Sets "ShowStatus" under the monitor's root: ConfigurePort then shows three pages.
    void show_status_pages()
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, root.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        DWORD one = 1;
        RegSetValueExA(key, "ShowStatus", 0, REG_DWORD, (const BYTE *)&one, sizeof one);
        RegCloseKey(key);
    }
    // Starts the monitor again on the same machine, as the spooler would after a restart.
    void reload()
    {
        vrm_monitor_shutdown();
        vrant_unload();
        ASSERT_EQ(spl_monitor_load(&mon, nullptr, InitializePrintMonitor, root.c_str()), 1);
    }
    void TearDown() override
    {
        vrm_monitor_shutdown();
        vrm_set_box_hook(nullptr);
        box_player::current() = nullptr;
        spl_jobs_reset();
        vrant_unload();
    }
    const MONITOR &t() { return mon.table->Monitor; }
    HANDLE open(const char16_t *name)
    {
        HANDLE h = nullptr;
        EXPECT_TRUE(t().pfnOpenPort((LPWSTR)name, &h));
        return h;
    }
    static vrm_port *port(HANDLE h) { return (vrm_port *)h; }
    // A job started on PFA1: and the copier asking for A4 paper in the stack bypass: the status
    // thread shows its box for the operator.  The port, for the caller to close.
    HANDLE paper_call()
    {
        HANDLE h = open(u"PFA1:");
        vrm_shared_block *b = port(h)->block;
        DWORD job = spl_job_add("Copier", "kai", "d", "");
        EXPECT_TRUE(t().pfnStartDocPort(h, (LPWSTR)u"Copier", job, 1, nullptr));
        EXPECT_TRUE(vrm_take(b->status_lock, 10000));
        std::u16string w =
            vrm_wide("printer-mode: operator\noperator-detail: insert-paper:A4:plain:stack-bypass:portrait\n");
        memcpy(b->status_text, w.c_str(), (w.size() + 1) * 2);
        vrm_give(b->status_lock);
        return h;
    }
};
