// Jobs through a port into the library.  With the real sub-process (VrmSubP started by the
// monitor): a page matches the command-line tool's rendering of the same job, the creator is
// counted, and a sub-process that dies is started again.  With the sub-process's code on a thread
// of this process: a job that reads outside its folders fails with the library's error in a box,
// the next job still runs, and the three ways of aborting a job reach the library.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "pfvra/general/status.h"
#include "tests/support/hostile_jobs.h"
#include "tests/vrm/vrm_rig.h"
#include "vrm/vrm_pages.h"

namespace fs = std::filesystem;

namespace {

std::string system_dir(void)
{
    char host[1024];
    w32_path_to_host("C:\\WINDOWS\\SYSTEM32", host, sizeof host);
    return host;
}

std::string page_job(const std::string &file_pattern)
{
    return "#!Plenfold\n"
           "#[device ppm\n"
           "set_dev_param(\"resolution_x\", 1); set_dev_param(\"resolution_y\", 1);\n"
           "set_dev_param(\"render_filename\", \"" + file_pattern + "\");\n"
           "set_render_color_space(\"RGB\");\n"
           "#]device\n"
           "#[document 0 0 20 10\n"
           "static fill(r, g, b, o) {\n"
           "  auto m; m = copy([array 0,0,0,0,0, 0,0,0,0,0, 0,0,0,0,0, 0,0,0,0,0]);\n"
           "  m[4] = r / 255.0; m[9] = g / 255.0; m[14] = b / 255.0; m[19] = o;\n"
           "  return cmap(page_fill(), m, 1);\n"
           "}\n"
           "#[page\n"
           "page := co(fill(204, 51, 0, 0.75), \"over\", fill(0, 102, 255, 0.5));\n"
           "#]page\n"
           "#]document\n";
}

std::string file_bytes(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The samples of a binary PPM after its header lines.
std::string ppm_samples(const std::string &bytes)
{
    size_t at = 0;
    for (int lines = 0; lines < 4 && at != std::string::npos; lines++)
        at = bytes.find('\n', at) + 1;
    return at ? bytes.substr(at) : "";
}

class Subprocess : public vrm_rig {
protected:
    // Sends a job through the port as the spooler does; `ends` what the port's EndDocPort should
    // answer (0 for a job whose render fails).
    DWORD send(HANDLE h, const std::string &job, const char *doc = "page.pf", int ends = 1)
    {
        DWORD id = spl_job_add("Copier", "dana", doc, "");
        EXPECT_EQ(spl_monitor_send_job(&mon, h, "Copier", id, job.data(), job.size(), 1500, 60000), ends) << doc;
        return id;
    }
    // One card and the sub-process's program in the system folder (removed again by done()).
    fs::path program = system_dir() + "/VRMSUBP.EXE";
    void with_program()
    {
        load("[slot0]\ntype=518\n", false);
        fs::remove(program);
        fs::create_symlink(PF_BINARY_DIR "/vrm/VrmSubP", program);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);   // the program is ended by being terminated
    }
    void done()
    {
        fs::remove(program);
        unsetenv("ASAN_OPTIONS");
    }
};

TEST_F(Subprocess, AJobThroughThePortRendersAsTheToolDoesAndASubprocessThatDiesIsRestarted)
{
    with_program();
    fs::path out = std::string(w32_machine_dir()) + "/output";
    fs::create_directories(out);
    fs::remove(out / "vrm1.ppm");

    HANDLE h = open(u"PFA1:");
    ASSERT_TRUE(eventually([&] { return port(h)->starts == 1 && port(h)->process; }));
    send(h, page_job((out / "vrm%s.ppm").string()));
    EXPECT_TRUE(w32_msgbox_shown().empty()) << w32_msgbox_shown()[0].text;

    fs::path scratch = fs::temp_directory_path() / ("vrm-ref-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    std::ofstream(scratch / "job.pf") << page_job((scratch / "ref%s.ppm").string());
    std::string cmd = "cd '" + scratch.string() + "' && PLENFOLD_MACHINE='" + w32_machine_dir() +
                      "' '" PF_BINARY_DIR "/tools/pfrun' -q job.pf";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string want = ppm_samples(file_bytes(scratch / "ref1.ppm"));
    EXPECT_EQ(want.size(), 600u);
    EXPECT_EQ(ppm_samples(file_bytes(out / "vrm1.ppm")), want) << "the port's page matches the tool's";
    fs::remove_all(scratch);

    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (root + "\\Counters").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD v = 0, size = sizeof v;
    EXPECT_EQ(RegQueryValueExA(k, "Plenfold", nullptr, nullptr, (LPBYTE)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u) << "the sub-process counted the creator under the monitor's key";
    RegCloseKey(k);

    // The sub-process dies; the launcher starts another, which renders the next job.
    ASSERT_TRUE(TerminateProcess(port(h)->process, 9));
    ASSERT_TRUE(eventually([&] { return port(h)->starts == 2 && port(h)->process; }));
    fs::remove(out / "vrm1.ppm");
    send(h, page_job((out / "vrm%s.ppm").string()));
    EXPECT_EQ(ppm_samples(file_bytes(out / "vrm1.ppm")), want);
    EXPECT_TRUE(t().pfnClosePort(h));
    EXPECT_EQ(port(h)->process, nullptr) << "closing the port ends the sub-process";
    done();
}

// A sub-process that dies while it renders a job: the job is not reported sent to the printer but
// marked in error, EndDocPort answers FALSE, and the port's next sub-process renders the next job.
// A job whose render fails is reported the same way.
TEST_F(Subprocess, ASubprocessThatDiesInAJobOrAFailedRenderMakesItAnError)
{
    with_program();
    HANDLE h = open(u"PFA1:");
    ASSERT_TRUE(eventually([&] { return port(h)->starts == 1 && port(h)->process; }));
    const char endless[] = "#[device null\nwhile (1) ;\n#]device\n";
    DWORD id = spl_job_add("Copier", "dana", "loop.pf", "");
    int sent = -1;
    std::thread spooler([&] { sent = spl_monitor_send_job(&mon, h, "Copier", id, endless, strlen(endless), 4096, 60000); });
    ASSERT_TRUE(eventually([&] { return vrm_flag(port(h)->block->end_of_job) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(TerminateProcess(port(h)->process, 9));
    spooler.join();
    EXPECT_EQ(sent, 0) << "EndDocPort reports the failure";
    EXPECT_NE(spl_job_status(id) & JOB_STATUS_ERROR, 0u);
    EXPECT_EQ(spl_job_controls(id), std::vector<DWORD>{}) << "not sent to the printer";
    ASSERT_TRUE(eventually([&] { return port(h)->starts == 2 && port(h)->process; }));
    fs::path out = std::string(w32_machine_dir()) + "/output";
    fs::create_directories(out);
    fs::remove(out / "next.txt");
    DWORD next = spl_job_add("Copier", "dana", "next.pf", "");
    std::string job = "#[device null\nfprintf(fopen(\"" + (out / "next.txt").string() + "\", \"wb\"), \"ran\");\n#]device\n";
    EXPECT_EQ(spl_monitor_send_job(&mon, h, "Copier", next, job.data(), job.size(), 4096, 60000), 1);
    EXPECT_EQ(file_bytes(out / "next.txt"), "ran");
    EXPECT_EQ(spl_job_status(next) & JOB_STATUS_ERROR, 0u);

    // A job whose render fails in the sub-process (it shows the error box) is failed in the
    // spooler too: EndDocPort answers FALSE and the job is in error, not sent to the printer.
    DWORD bad = send(h, "#[device null\nfopen(\"/etc/hostname\");\n#]device\n", "secret.pf", 0);
    EXPECT_NE(spl_job_status(bad) & JOB_STATUS_ERROR, 0u);
    EXPECT_EQ(spl_job_controls(bad), std::vector<DWORD>{}) << "not sent to the printer";
    EXPECT_TRUE(t().pfnClosePort(h));
    done();
}

// The sub-process's code on a thread of this process (no program to start on this machine).
class InProcess : public Subprocess {
protected:
    std::thread sub;
    HANDLE h = nullptr;

    void start()
    {
        load("[slot0]\ntype=518\n", false);
        fs::remove(system_dir() + "/VRMSUBP.EXE");
        h = open(u"PFA1:");
        ASSERT_TRUE(eventually([] { return !w32_msgbox_shown().empty(); })) << "the launcher gave up";
        sub = std::thread([] {
            char a0[] = "VRMSUBP.EXE", a1[] = " 1";
            char *argv[] = {a0, a1, nullptr};
            VRM_slave_main(2, argv);
        });
    }
    void TearDown() override
    {
        if (h)
            t().pfnClosePort(h);
        if (sub.joinable())
            sub.join();
        vrm_set_sheet_runner(nullptr, nullptr);
        vrm_rig::TearDown();
    }
    std::vector<box_player::box> boxes_since(size_t n)
    {
        std::vector<box_player::box> all = player.shown();
        return std::vector<box_player::box>(all.begin() + (long)std::min(n, all.size()), all.end());
    }
};

TEST_F(InProcess, JobsThatReadOrWriteOutsideTheirFoldersFailAndTheNextRuns)
{
    w32_set_user_language(W32_LANG_EN);
    player.auto_ok = 1;
    start();
    // The failed job is reported to the spooler as failed, not printed.
    DWORD failed = send(h, "#[device null\nfopen(\"/etc/hostname\");\n#]device\n", "secret.pf", 0);
    EXPECT_NE(spl_job_status(failed) & JOB_STATUS_ERROR, 0u);
    EXPECT_EQ(spl_job_controls(failed), std::vector<DWORD>{}) << "not sent to the printer";
    ASSERT_TRUE(player.wait([&] { return player.boxes.size() == 1; }));
    box_player::box b = player.shown()[0];
    EXPECT_EQ(b.title, "Brevander Port Monitor - PFA1:");
    EXPECT_EQ(b.text.rfind("dana\nsecret.pf\n\nAn error has occurred while rendering the printer output.:\n", 0), 0u)
        << b.text;
    EXPECT_NE(b.text.find("may not open /etc/hostname"), std::string::npos) << b.text;

    // A page file named outside the folders is refused like any other file, and nothing appears.
    fs::path away = fs::path(w32_machine_dir()).parent_path() / ("vrm-away-" + std::to_string(getpid()));
    send(h, page_job(away.string() + "%s.ppm"), "away.pf", 0);
    ASSERT_TRUE(player.wait([&] { return player.boxes.size() == 2; }));
    EXPECT_NE(player.shown()[1].text.find("may not open " + away.string()), std::string::npos) << player.shown()[1].text;
    EXPECT_FALSE(fs::exists(away.string() + "1.ppm"));

    fs::path out = std::string(w32_machine_dir()) + "/output";
    fs::create_directories(out);
    fs::remove(out / "next.txt");
    DWORD next = send(h, "#[device null\nfprintf(fopen(\"" + (out / "next.txt").string() + "\", \"wb\"), \"ran\");\n#]device\n");
    EXPECT_EQ(file_bytes(out / "next.txt"), "ran") << "the next job runs, writing where it may";
    EXPECT_EQ(spl_job_status(next) & JOB_STATUS_ERROR, 0u) << "the next job is not failed";
    EXPECT_EQ(spl_job_controls(next), std::vector<DWORD>{JOB_CONTROL_SENT_TO_PRINTER});
    EXPECT_EQ(player.shown().size(), 2u);
}

// The hostile-job table (tests/support/hostile_jobs.h) through the port: each job of the table,
// in each state of the outside folder, fails with the refusal in the monitor's box, leaves
// everything outside the output folder (the system folder, which jobs may only read, included)
// and in it as it was, and its box reads the same whatever lies outside.  Then what the door lets
// through: links and temporary page names within the output folder.
TEST_F(InProcess, HostileJobsTouchNothingOutsideTheirFolders)
{
    w32_set_user_language(W32_LANG_EN);
    player.auto_ok = 1;
    start();
    std::string machine = w32_machine_dir();
    hostile_places p{system_dir(), machine + "/output", machine + "/outside"};
    fs::create_directories(p.write);
    std::vector<hostile_case> cases = hostile_cases(p);
    std::vector<std::string> first(cases.size());
    for (int state = 0; state < HOSTILE_STATES; state++) {
        hostile_prepare(p, (hostile_state)state);
        for (size_t i = 0; i < cases.size(); i++) {
            auto before = hostile_snapshot(p);
            size_t shown = player.shown().size();
            send(h, cases[i].job, "hostile.pf", 0);
            bool failed = player.wait([&] { return player.boxes.size() > shown; });
            std::string text = failed ? player.shown()[shown].text : "";
            hostile_expect_refused(cases[i], failed, text);
            EXPECT_EQ(hostile_snapshot(p), before) << cases[i].what << " in state " << state;
            if (state == 0)
                first[i] = text;
            EXPECT_EQ(text, first[i]) << cases[i].what << ": the refusal tells what lies outside (state " << state << ")";
        }
    }
    hostile_clean(p);

    // Within the output folder: a page named by a link writes the link's target and keeps the
    // link; a temporary page name left by a job that was killed is cleared and the page made whole.
    fs::path out = p.write;
    std::ofstream(out / "page1.ppm.part") << "left by a killed job";
    std::ofstream(out / "target.ppm") << "old";
    fs::create_symlink("target.ppm", out / "link.ppm");
    size_t shown = player.shown().size();
    send(h, page_job((out / "page%s.ppm").string()), "stale.pf");
    send(h, page_job((out / "link.ppm").string()), "link.pf");
    EXPECT_EQ(player.shown().size(), shown) << player.shown().back().text;
    EXPECT_FALSE(fs::exists(out / "page1.ppm.part"));
    EXPECT_EQ(file_bytes(out / "page1.ppm").substr(0, 2), "P6");
    EXPECT_TRUE(fs::is_symlink(out / "link.ppm"));
    EXPECT_EQ(file_bytes(out / "target.ppm").substr(0, 2), "P6");
    for (const char *f : {"page1.ppm", "target.ppm", "link.ppm"})
        fs::remove(out / f);
}

const char endless[] = "#[device null\nwhile (1) ;\n#]device\n";

int operator_status(int, i64, char *out, int room)
{
    return snprintf(out, (size_t)room, "printer-mode: operator\noperator-detail: no-toner\n");
}

int abort_from_status_page(HWND *pages, int, void *)
{
    w32_dialog_click(pages[1], 1006);
    return IDCANCEL;
}

// Each way of aborting ends a job that would never end by itself, without an error box.
TEST_F(InProcess, AbortJobADeletedJobAndCancelReachTheLibrary)
{
    w32_set_user_language(W32_LANG_EN);
    start();
    vrm_shared_block *blk = port(h)->block;
    show_status_pages();

    for (int way = 0; way < 3; way++) {
        size_t boxes = player.shown().size();
        DWORD id = spl_job_add("Copier", "eve", "loop.pf", "");
        std::thread spooler([&] {
            EXPECT_EQ(spl_monitor_send_job(&mon, h, "Copier", id, endless, strlen(endless), 4096, 60000), 1);
        });
        ASSERT_TRUE(eventually([&] { return (port(h)->state & VRM_DOC_ACTIVE) && vrm_flag(blk->end_of_job); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (way == 0) {
            vrm_set_sheet_runner(abort_from_status_page, nullptr);
            EXPECT_TRUE(t().pfnConfigurePort(nullptr, nullptr, (LPWSTR)u"PFA1:"));
        } else if (way == 1) {
            spl_job_set_bits(id, JOB_STATUS_DELETING, 0);
        } else {
            st_register(operator_status);
            ASSERT_TRUE(player.wait([&] { return player.boxes.size() == boxes + 1; }));
            EXPECT_EQ(player.shown().back().text, "Add toner");
            player.answer(boxes, IDCANCEL);
        }
        spooler.join();
        EXPECT_EQ(vrm_flag(blk->end_of_job), 0) << "way " << way;
        for (const box_player::box &b : boxes_since(boxes))
            EXPECT_EQ(b.text.find("An error has occurred"), std::string::npos) << "way " << way << ": " << b.text;
    }
}

}  // namespace
