// The fault table: a user's page job (pfrun at its defaults, the machine's default printer) on a
// machine made by the set-up's own machine maker, whose board fixture is the table's parameter,
// with one thing refused: the Nth thread start of the process (for every start a job reaches),
// the Nth allocation of the library's memory, the board (held by another program), the copier
// (none on the link) or the copier's own work (it jams, its door opens, its tray runs empty in the
// middle of a page).  Each job ends within its time limit plus a second (and the program's own
// start and end) with its result, a numbered error or its time limit's message, never hangs or
// crashes; and the next job on the machine runs and prints.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

// A page and a job that holds its board, each after the device section the fixture's printer
// takes.
const char *const PAGE = "#[document 0 0 210 297\n#[page\ngc(0.2, 0.3, 0.8);\nrect(20, 237, 170, 40);\n"
                         "page := path();\n#]page\n#]document\n";
const char *const HOLD = "#[document 0 0 210 297\n#[page\nwhile (1) ;\n#]page\n#]document\n";
const int LIMIT = 3;           // each job's --timeout, seconds
const double START_END = 8;    // what the program's start and end may add on a loaded machine

struct outcome {
    int status;
    double seconds;
    std::string err;
};

// The board fixtures the table runs on: the product's copier machine, whose jobs go as the
// printer driver writes them (the printer class, the copier's paper size), and one whose copier
// is not there, whose jobs name the page printer (the copier would wait for its connection).
struct fixture {
    const char *name, *board_ini, *device;
};
const fixture FIXTURES[] = {
    {"copier", "[slot0]\ntype=518\ncopier=5\n",
     "#!Plenfold\n#[device_class printer\nset_dev_param(\"paper_width\", 210);\nset_dev_param(\"paper_height\", 297);\n"
     "#]device_class\n"},
    {"no copier", "[slot0]\ntype=518\ncopier=0\n", "#!Plenfold\n#[device gdi_print\n#]device\n"}};

class faults : public pf_user_run_test, public ::testing::WithParamInterface<fixture> {
protected:
    void SetUp() override
    {
        pf_user_run_test::SetUp();
        std::ofstream(machine() / "board.ini") << GetParam().board_ini;
        std::string device = GetParam().device;
        write("page.pf", device + PAGE);
        write("page2.pf", device + PAGE);
        write("hold.pf", device + HOLD);
    }

    // pfrun with env in front of it, in the working folder, started by wrapper (a command that
    // starts another, or nothing); killed after a minute (a hang).
    outcome pfrun(const std::string &env, const std::string &args, const std::string &wrapper = "")
    {
        fs::path err = scratch / "err.txt";
        std::string cmd = "cd '" + work().string() + "' && " + env +
                          " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 timeout -s KILL 60 " + wrapper + " '"
                          PF_BINARY_DIR "/tools/pfrun' " + args + " >/dev/null 2>'" + err.string() + "'";
        auto t0 = std::chrono::steady_clock::now();
        int st = std::system(cmd.c_str());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, s, pf_read_file(err.string())};
    }

    // The job ended as a job may end: its result, a numbered error ("file:line: text", the
    // library's message) or its time limit's message, within its time.
    void expect_ended(const outcome &o, int jobs, const std::string &what, int limit = LIMIT)
    {
        EXPECT_TRUE(o.status == 0 || o.status == 1 || o.status == 3) << what << ": status " << o.status << "\n" << o.err;
        EXPECT_LE(o.seconds, jobs * (limit + 1) + START_END) << what << "\n" << o.err;
        std::istringstream lines(o.err);
        for (std::string line; std::getline(lines, line);) {
            bool job = line.rfind("page", 0) == 0 && line.find(": ") != std::string::npos;
            bool start = line.rfind("pfrun: the library cannot start: ", 0) == 0 && line.find("(error ") != std::string::npos;
            bool refusal = line.rfind("memory refusal ", 0) == 0;   // the test build's note
            EXPECT_TRUE(job || start || refusal) << what << ": " << line;
        }
    }

    // The board fixture's copier with a condition that stops it (bd_copier_condition's kinds).
    void copier_condition(int kind, int at, int ms)
    {
        std::ofstream(machine() / "board.ini") << "[slot0]\ntype=518\ncopier=5\ncopier_stop=" << kind
                                               << "\ncopier_stop_at=" << at << "\ncopier_stop_ms=" << ms << "\n";
    }

    // pfrun started as a user starts it, interrupted (Ctrl-C) as soon as its standard error holds
    // `line` followed by `word`: *seen is when that came (0: never, the run was stopped after three
    // minutes), the outcome's seconds run from the interrupt to the program's end.
    outcome pfrun_until_seen(const std::string &args, const std::string &line, const std::string &word, double *seen)
    {
        fs::path err = scratch / "err.txt", pid_file = scratch / "run.pid";
        fs::remove(pid_file);
        int st = -1;
        std::thread run([&] {
            std::string cmd = "cd '" + work().string() + "' && ASAN_OPTIONS=detect_leaks=0 timeout -s KILL 240 sh -c 'echo $$ > \"" +
                              pid_file.string() + "\"; exec \"" PF_BINARY_DIR "/tools/pfrun\" " + args + "' >/dev/null 2>'" +
                              err.string() + "'";
            st = std::system(cmd.c_str());
        });
        auto t0 = std::chrono::steady_clock::now();
        auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
        *seen = 0;
        pid_t pid = 0;
        while (since() < 180 && !*seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::string e = pf_read_file(err.string());
            size_t at = e.find(line);
            if (at != std::string::npos && e.find(word, at) != std::string::npos)
                *seen = since();
        }
        std::ifstream(pid_file) >> pid;
        auto t1 = std::chrono::steady_clock::now();
        if (pid > 0)
            kill(pid, SIGINT);
        run.join();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, s, pf_read_file(err.string())};
    }

    size_t sheets()
    {
        size_t n = 0;
        if (fs::exists(machine() / "output"))
            for (auto &e : fs::directory_iterator(machine() / "output"))
                n += e.path().extension() == ".tif";
        return n;
    }

    // The board is free and the machine prints: the next program's job runs in full.
    void expect_next_job_runs(const std::string &what)
    {
        outcome o = pfrun("", "-q page.pf");
        EXPECT_EQ(o.status, 0) << what << ": the next job\n" << o.err;
    }
};

}  // namespace

// The Nth thread start refused, for every start the two jobs of a run reach (the signal
// watcher, the time limit's watchdogs, the driver's, the board worker, the kernel's deferred
// calls): the first job ends with a numbered error or at its limit, the second job runs after it
// in the same program, and the next program prints.
TEST_P(faults, a_refused_thread)
{
    if (std::string(GetParam().name) != "copier")
        GTEST_SKIP() << "run on the product's machine only, to keep the table short";
    for (int n = 1; n <= 8; n++) {
        std::string what = std::string(GetParam().name) + ", thread start " + std::to_string(n) + " refused";
        outcome o = pfrun("PF_REFUSE_THREAD=" + std::to_string(n) + " LD_PRELOAD='" PF_BINARY_DIR "/tests/pf_refuse.so'",
                          "--timeout " + std::to_string(LIMIT) + " -q page.pf page2.pf");
        expect_ended(o, 2, what);
    }
    expect_next_job_runs(GetParam().name);
}

// The board held by another program: a job waiting for it ends at its time limit, not when the
// other lets go; Ctrl-C ends the wait as soon.
TEST_P(faults, the_board_held_by_another_program)
{
    fs::path pid_file = scratch / "holder.pid";
    std::thread holder([&] {
        std::string cmd = "cd '" + work().string() + "' && ASAN_OPTIONS=detect_leaks=0 sh -c 'echo $$ > \"" +
                          pid_file.string() + "\"; exec \"" PF_BINARY_DIR "/tools/pfrun\" --timeout 50 hold.pf' "
                          ">/dev/null 2>&1";
        std::system(cmd.c_str());
    });
    // Held once the board's lock is taken.
    std::string lock = (machine() / "board-0-0.lock").string();
    bool held = false;
    for (int i = 0; i < 300 && !held; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held = fs::exists(lock) && std::system(("flock -n '" + lock + "' true").c_str()) != 0;
    }
    ASSERT_TRUE(held) << "the holder never took the board";
    outcome o = pfrun("", "--timeout 2 -q page.pf");
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_NE(o.err.find("page.pf: stopped after its time limit of 2 seconds"), std::string::npos) << o.err;
    EXPECT_LE(o.seconds, 2 + 1 + START_END) << "the wait for the board ignored the time limit";
    outcome c = pfrun("", "-q page.pf", "timeout -s INT 2");
    EXPECT_EQ(c.status, 124) << "interrupted while waiting for the board\n" << c.err;
    EXPECT_LE(c.seconds, 2 + 1 + START_END) << "the wait for the board ignored Ctrl-C";
    std::ifstream pid_in(pid_file);
    pid_t pid = 0;
    pid_in >> pid;
    if (pid > 0)
        kill(pid, SIGTERM);
    holder.join();
    expect_next_job_runs("the holder gone");
}

// The Nth allocation of the library's memory refused (the test build's PF_REFUSE_ALLOC), N from
// the library's start past the last allocation two jobs make, in steps growing threefold: each
// job ends with its result or a numbered error ("out of memory"), the library refuses to start
// with its error, and the next program prints.  Run on the page printer's machine, whose two
// jobs make a few thousand allocations in a few seconds.
TEST_P(faults, a_refused_allocation)
{
    if (std::string(GetParam().name) != "no copier")
        GTEST_SKIP() << "run on the page printer's machine only, to keep the table short";
    // The last run refuses nothing and must finish both jobs within their limit: on a loaded
    // machine the limit leaves each job twice what the two take without a refusal, measured
    // now (a refusal that hangs a job still runs far past it).
    outcome plain = pfrun("", "-q page.pf page2.pf");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const int limit = std::min(20, std::max(LIMIT, (int)std::ceil(2 * plain.seconds)));
    bool past_the_last = false;
    for (int n = 1; n < 20000000 && !past_the_last; n *= 3) {
        std::string what = "allocation " + std::to_string(n) + " refused";
        outcome o = pfrun("PF_REFUSE_ALLOC=" + std::to_string(n), "--timeout " + std::to_string(limit) + " -q page.pf page2.pf");
        expect_ended(o, 2, what, limit);
        past_the_last = o.err.find("memory refusal " + std::to_string(n) + " not reached") != std::string::npos;
        if (past_the_last) {
            EXPECT_EQ(o.status, 0) << what << "\n" << o.err;
        }
    }
    EXPECT_TRUE(past_the_last) << "the jobs never got past their allocations";
    expect_next_job_runs(GetParam().name);
}

// The copier stops in the middle of the first page as a copier does: the job waits and says what
// for in the copier's own words (its operator detail), Ctrl-C or its time limit ends the wait
// within a second, the sheet it stopped on never comes out, and a jam cleared while the job waits
// lets the page print.  No copier on the link, or one that goes offline or quiet mid-page: the job
// ends at its time limit.  The copier's job renders for some seconds before the copier takes its
// first strip (longer on a loaded machine): the first row measures how long, and the later rows'
// limits leave that time and a few seconds of waiting.
TEST_P(faults, the_copier_stops)
{
    if (std::string(GetParam().name) != "copier")
        GTEST_SKIP() << "a copier job on the copier machine";
    // A paper jam: Ctrl-C once the job shows it waits for it.
    copier_condition(1, 1, 0);
    size_t before = sheets();
    double render = 0;
    outcome jam = pfrun_until_seen("page.pf", "page.pf: waiting for the copier: printer-mode: operator;", "paper-jam",
                                   &render);
    EXPECT_EQ(jam.status, 130) << "a paper jam\n" << jam.err;
    EXPECT_LE(jam.seconds, 1 + START_END) << "the wait on a paper jam ignored Ctrl-C";
    EXPECT_EQ(sheets(), before) << "the jammed sheet came out";
    ASSERT_GT(render, 0) << "the job never showed the jam\n" << jam.err;
    const int limit = (int)render + 4;
    struct row {
        const char *name, *board;
        const char *word;   // what the job shows while it waits ("": nothing of its own)
    };
    const row rows[] = {
        {"an open door", "copier=5\ncopier_stop=2\ncopier_stop_at=1", "operator-detail: door-open"},
        {"an empty tray", "copier=5\ncopier_stop=3\ncopier_stop_at=1", ""},
        // The copier link: none on it (the job waits for one), or the copier goes offline or stops
        // answering mid-page (the job waits for its status, and sends no stop it cannot hear).
        {"no copier", "copier=0", ""},
        {"the copier goes offline", "copier=5\ncopier_stop=4\ncopier_stop_at=1", ""},
        {"the copier stops answering", "copier=5\ncopier_stop=5\ncopier_stop_at=1", ""}};
    for (const row &r : rows) {
        std::ofstream(machine() / "board.ini") << "[slot0]\ntype=518\n" << r.board << "\n";
        before = sheets();
        // Not quiet: pfrun shows the copier's status while a job waits.
        outcome o = pfrun("", "--timeout " + std::to_string(limit) + " page.pf");
        EXPECT_NE(o.status, 0) << r.name << "\n" << o.err;
        EXPECT_TRUE(o.status == 1 || o.status == 3) << r.name << ": status " << o.status << "\n" << o.err;
        // A loaded machine slows the program's start and end as it slows the render: the
        // allowance grows with the render measured above (a wait that ignores the limit still
        // runs far past it).
        EXPECT_LE(o.seconds, limit + 1 + START_END + render) << r.name << ": the wait ignored the limit";
        EXPECT_NE(o.err.find(r.word), std::string::npos) << r.name << "\n" << o.err;
        EXPECT_EQ(sheets(), before) << r.name << ": a sheet came out";
    }
    // A jam cleared two seconds after it came: the copier goes on and the page prints, in the job
    // that follows the ones above (the board is free).
    copier_condition(1, 1, 2000);
    before = sheets();
    outcome cleared = pfrun("", "--timeout 240 page.pf");
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_NE(cleared.err.find("operator-detail: paper-jam"), std::string::npos) << cleared.err;
    EXPECT_EQ(sheets(), before + 1) << "the page was not printed once the jam was cleared";
}

INSTANTIATE_TEST_SUITE_P(board, faults, ::testing::ValuesIn(FIXTURES),
                         [](const ::testing::TestParamInfo<fixture> &i) {
                             return std::string(i.param.name) == "copier" ? "copier" : "no_copier";
                         });
