// Stress loops kept short enough for every CI run: the diagnostics program run headless again and
// again, several copier jobs in a row and two programs printing on the copier at once, and the
// inkjet engines' status tests beside a CPU burner.  Each run ends with its result and exit
// status; none crashes, hangs or loses what another prints.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

struct ended {
    int status;   // exit status, or 128 + the signal that ended the program
    std::string out;
};

// A shell command in folder `in`, its output and how it ended; killed after `limit` seconds.
ended command(const fs::path &in, const std::string &env, const std::string &cmd, int limit, const fs::path &out)
{
    std::string line = "cd '" + in.string() + "' && " + env + " timeout -s KILL " + std::to_string(limit) + " " + cmd +
                       " >'" + out.string() + "' 2>&1";
    int st = std::system(line.c_str());
    int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return {status, pf_read_file(out.string())};
}

// Busy threads, one a processor but one (at least one), while it lives: the machine loaded as a
// busy CI runner is, with a processor left for the tests that run beside this one.
struct burner {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    burner()
    {
        unsigned n = std::thread::hardware_concurrency();
        for (unsigned i = 0; i < (n > 2 ? n - 1 : 1); i++)
            threads.emplace_back([this] {
                volatile unsigned long x = 0;
                while (!stop.load(std::memory_order_relaxed))
                    x = x + 1;
            });
    }
    ~burner()
    {
        stop = true;
        for (std::thread &t : threads)
            t.join();
    }
};

class stress : public pf_user_run_test {};

}  // namespace

// pfadiag's copier test on a machine without a copier, and its card test, 100 headless runs, four
// at a time: every run prints its results panel and ends with its status (0 with "Test OK.", 1
// with the script's failure), none with a signal (the card's link thread once read a board gone at
// the program's exit).
TEST_F(stress, a_hundred_headless_diagnostics_runs)
{
    std::ofstream(machine() / "board.ini") << "[slot0]\ntype=518\ncopier=0\n";
    std::ofstream(machine() / "drive_c" / "cop.txt") << "zlv_copierbegin\nzlv_copierend\n";
    std::ofstream(machine() / "drive_c" / "card.txt") << "hard_teskbegin\nhard_teskend\n";
    write("pfadiag.ini", "[button]\nstop_name=Stop\nbutton1_name=Copier\nbutton1_list=C:\\cop.txt\n"
                         "button2_name=Card\nbutton2_list=C:\\card.txt\n");
    const int RUNS = 100, AT_ONCE = 4;
    std::vector<ended> runs(RUNS);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < AT_ONCE; w++)
        workers.emplace_back([&] {
            for (int i; (i = next++) < RUNS;)
                runs[(size_t)i] = command(work(), "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1",
                                          "'" PF_BINARY_DIR "/pfadiag/pfadiag' --run " + std::to_string(1 + i % 2), 60,
                                          scratch / ("diag-" + std::to_string(i) + ".txt"));
        });
    for (std::thread &t : workers)
        t.join();
    for (int i = 0; i < RUNS; i++) {
        const ended &r = runs[(size_t)i];
        EXPECT_TRUE(r.status == 0 || r.status == 1) << "run " << i << ": status " << r.status << "\n" << r.out;
        EXPECT_EQ(r.status == 0, r.out.find("Test OK.") != std::string::npos) << "run " << i << "\n" << r.out;
    }
}

namespace {

// The sheets a pfrun run named as its own ("FILE: wrote PATH").
std::vector<std::string> wrote(const std::string &out)
{
    std::vector<std::string> v;
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);)
        if (size_t at = line.find(": wrote "); at != std::string::npos)
            v.push_back(fs::path(line.substr(at + 8)).filename().string());
    return v;
}

}  // namespace

// The copier machine at its defaults: one program prints two jobs in a row while another prints a
// third at once (the board passes between them); every job ends printed, each sheet once, and
// each program names the sheets of its own jobs only, each job's its own.
TEST_F(stress, copier_jobs_in_a_row_and_at_once)
{
    const std::string page = "#!Plenfold\n#[device_class printer\nset_dev_param(\"paper_width\", 210);\n"
                             "set_dev_param(\"paper_height\", 297);\n#]device_class\n#[document 0 0 210 297\n#[page\n"
                             "gc(0.2, 0.3, 0.8);\nrect(20, 237, 170, 40);\npage := path();\n#]page\n#]document\n";
    for (const char *name : {"a1.pf", "a2.pf", "b1.pf"})
        write(name, page);
    const std::string env = "ASAN_OPTIONS=detect_leaks=0";
    const std::string pfrun = "'" PF_BINARY_DIR "/tools/pfrun' --timeout 240 ";
    ended a{}, b{};
    std::thread first([&] { a = command(work(), env, pfrun + "a1.pf a2.pf", 300, scratch / "a.txt"); });
    std::thread second([&] { b = command(work(), env, pfrun + "b1.pf", 300, scratch / "b.txt"); });
    first.join();
    second.join();
    EXPECT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(b.status, 0) << b.out;
    std::vector<std::string> sheets = pf_files_in(machine() / "output");
    EXPECT_EQ(sheets.size(), 3u) << "a sheet lost or printed twice";
    std::vector<std::string> by_a = wrote(a.out), by_b = wrote(b.out);
    ASSERT_EQ(by_a.size(), 2u) << a.out << b.out;
    ASSERT_EQ(by_b.size(), 1u) << a.out << b.out;
    std::vector<std::string> named = {by_a[0], by_a[1], by_b[0]};
    std::sort(named.begin(), named.end());
    std::sort(sheets.begin(), sheets.end());
    EXPECT_EQ(named, sheets) << "a program named a sheet that is not its own, or left one out";
    // Each its job's first sheet's front, a1's and a2's of two jobs of one program.
    auto job = [](const std::string &n) { return n.substr(n.find("-job-"), n.find("-sheet-") - n.find("-job-")); };
    for (const std::string &n : named)
        EXPECT_NE(n.find("-sheet-1-front.tif"), std::string::npos) << n;
    EXPECT_NE(job(by_a[0]), job(by_a[1]));
    EXPECT_NE(job(by_a[0]).substr(0, job(by_a[0]).find('.')), job(by_b[0]).substr(0, job(by_b[0]).find('.')));
}

// The inkjet engines' status tests, shuffled and repeated beside a burner on every processor but
// one: a status record once read by the driver is never lost, and a poller outlives the failures a
// loaded machine brings.  The tests run their pollers at a hundredth of the engines' waits; each
// engine's runs are shared among four programs at once, as a poller spends most of a run waiting.
// Each engine's test runs a thousand times; PF_STRESS_REPEAT=N runs each N times.
TEST_F(stress, inkjet_status_beside_a_burner)
{
    const char *env_repeat = getenv("PF_STRESS_REPEAT");
    const int AT_ONCE = 4;
    const char *engines[2] = {"wemb", "taffo"};
    int repeat[2] = {1000, 1000};
    if (env_repeat && atoi(env_repeat) > 0)
        repeat[0] = repeat[1] = atoi(env_repeat);
    burner load;
    std::vector<ended> r(2 * AT_ONCE);
    std::vector<std::thread> runs;
    for (int i = 0; i < 2 * AT_ONCE; i++)
        runs.emplace_back([&, i] {
            int e = i / AT_ONCE, share = repeat[e] / AT_ONCE + (i % AT_ONCE < repeat[e] % AT_ONCE);
            if (share == 0)
                return;
            r[(size_t)i] = command(work(), "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1",
                                   "'" PF_BINARY_DIR "/tests/test_pfvra_inkjet_" + std::string(engines[e]) +
                                       "' --gtest_filter='*status*' --gtest_shuffle --gtest_brief=1 --gtest_repeat=" +
                                       std::to_string(share),
                                   60 + 2 * share, scratch / ("inkjet-" + std::to_string(i) + ".txt"));
        });
    for (std::thread &t : runs)
        t.join();
    for (int i = 0; i < 2 * AT_ONCE; i++) {
        const ended &x = r[(size_t)i];
        EXPECT_EQ(x.status, 0) << engines[i / AT_ONCE] << "\n" << x.out;
        EXPECT_EQ(x.out.find("FAILED"), std::string::npos) << engines[i / AT_ONCE];
    }
}
