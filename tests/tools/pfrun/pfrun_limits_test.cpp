// The limits a user puts on a run of pfrun on the default machine, from the user's side: a
// confined job reaches nothing beside its roots, a job that needs less memory than its budget
// finishes (also after a job that left the library holding more), and a quick job under a long
// time limit ends when the job does, not when the limit would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

using pfrun_limits = pf_user_run_test;

// A folder beside a root whose name begins with the root's name ("out" and "outx") is outside
// the root: a confined job may neither write there nor read there, while it writes below its
// write root and reads below its read root.
TEST_F(pfrun_limits, a_folder_beside_a_root_that_shares_its_name_is_outside_it)
{
    for (const char *d : {"out", "outx", "outside", "jobs", "jobsx"})
        fs::create_directories(work() / d);
    write("jobsx/secret.txt", "not for the job\n");
    write("jobs/mine.txt", "the job's own\n");
    static const struct {
        const char *what, *body;
        int ok;
        const char *written;   // the file the job would leave, or null
    } cases[] = {
        {"write below the write root", "auto f = fopen(\"out/kept.txt\", \"wb\");\nfprintf(f, \"x\");\nclose(f);\n", 1,
         "out/kept.txt"},
        {"write into outx", "auto f = fopen(\"outx/escaped.txt\", \"wb\");\nfprintf(f, \"x\");\nclose(f);\n", 0,
         "outx/escaped.txt"},
        {"write into outside", "auto f = fopen(\"outside/escaped.txt\", \"wb\");\nfprintf(f, \"x\");\nclose(f);\n", 0,
         "outside/escaped.txt"},
        {"read below the read root", "auto f = fopen(\"jobs/mine.txt\", \"rb\");\nclose(f);\n", 1, nullptr},
        {"read from jobsx", "auto f = fopen(\"jobsx/secret.txt\", \"rb\");\nclose(f);\n", 0, nullptr},
    };
    for (const auto &c : cases) {
        write("jobs/job.pf", std::string("#!Plenfold\n#[device null\n") + c.body + "#]device\n");
        pf_run_result r = run("-q --read-root jobs --write-root out jobs/job.pf");
        EXPECT_EQ(r.status == 0, c.ok != 0) << c.what << ": " << r.err;
        if (!c.ok) {
            EXPECT_NE(r.err.find("job.pf:3: "), std::string::npos) << c.what << ": " << r.err;
        }
        if (c.written) {
            EXPECT_EQ(fs::exists(work() / c.written), c.ok != 0) << c.what;
        }
    }
}

// A job that needs a few hundred kilobytes finishes under a budget of 8 MB, whatever the library
// already holds when it starts: alone, after itself, and after a job that printed a page on the
// default printer.  One that needs about three times its budget stops at it.
TEST_F(pfrun_limits, a_job_needing_less_than_its_budget_finishes)
{
    write("big.pf", "#!Plenfold\n#[device null\nauto a = [array], i;\nfor (i = 0; i < 200000; i++) push(a, i);\n"
                    "#]device\n");
    pf_run_result big = run("-q --memory 8 big.pf");
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.err.find("big.pf:4: ran out of memory: the job's memory budget is used up"), std::string::npos)
        << big.err;
    EXPECT_EQ(run("-q --memory 32 big.pf").status, 0);
    write("push.pf", "#!Plenfold\n#[device null\nauto a = [array], i;\nfor (i = 0; i < 65000; i++) push(a, i);\n"
                     "printf(\"%d\\n\", i);\n#]device\n");
    write("page.pf", "#!Plenfold\n#[device gdi_print\n#]device\n#[document 0 0 40 30\n#[page\ngc(1, 0, 0);\nrect(5, 5, 20, 10);\n"
                     "page := path();\n#]page\n#]document\n");
    for (const char *jobs : {"push.pf", "push.pf push.pf", "page.pf push.pf"}) {
        pf_run_result r = run(std::string("-q --memory 8 ") + jobs);
        EXPECT_EQ(r.status, 0) << jobs << ": " << r.err;
        EXPECT_EQ(r.err, "") << jobs;
        EXPECT_EQ(r.out, std::string(jobs).find("push.pf push.pf") != std::string::npos ? "65000\n65000\n" : "65000\n")
            << jobs;
    }
}

// A quick job under a long time limit ends as soon as the job does: the limit's watch ends with
// it.  The bound is far above what the job takes and far below the limit.
TEST_F(pfrun_limits, a_quick_job_under_a_long_time_limit_ends_when_the_job_does)
{
    write("quick.pf", "#!Plenfold\n#[device null\nprintf(\"done\\n\");\n#]device\n");
    auto start = std::chrono::steady_clock::now();
    pf_run_result r = run("-q --timeout 20 quick.pf");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "done\n");
    EXPECT_LT(seconds, 10.0) << "the run waited for its time limit";
}
