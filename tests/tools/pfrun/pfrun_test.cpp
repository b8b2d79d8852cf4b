// The command-line tool end to end: each script of the cases folder runs through pfrun, and its
// standard output and standard error must equal the case's ".out" and ".err" files (no ".err":
// nothing on standard error).  A script whose header holds "#!exit 1" must end with a non-zero
// status, every other with 0.  The scripts run in a scratch folder, so files they write stay
// out of the source tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) { return pf_slurp(p.string()); }

struct run_result {
    int status;
    std::string out, err;
};

// Runs pfrun with the arguments in a scratch folder; paths of the cases folder are shown short.
run_result pfrun(const std::string &args, const fs::path &scratch)
{
    fs::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
    std::string cmd = "cd '" + scratch.string() + "' && ASAN_OPTIONS=detect_leaks=0 '" PF_BINARY_DIR
                      "/tools/pfrun' -q " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    int st = std::system(cmd.c_str());
    run_result r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
    std::string cases = pf_source_path("tests/tools/pfrun/cases") + "/";
    for (size_t at; (at = r.err.find(cases)) != std::string::npos;)
        r.err.erase(at, cases.size());
    return r;
}

class pfrun_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = fs::temp_directory_path() / ("pfrun-test-" + std::to_string(getpid()));
        fs::create_directories(scratch);
        setenv("PLENFOLD_MACHINE", machine.dir().c_str(), 1);
    }
    void TearDown() override { fs::remove_all(scratch); }
    pf_temp_machine machine;
    fs::path scratch;
};

}  // namespace

TEST_F(pfrun_test, cases)
{
    fs::path dir = pf_source_path("tests/tools/pfrun/cases");
    int n = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".pf")
            continue;
        n++;
        fs::path base = e.path();
        std::string script = slurp(base);
        run_result r = pfrun("'" + base.string() + "'", scratch);
        std::string name = base.filename().string();
        EXPECT_EQ(r.status != 0, script.find("#!exit 1\n") != std::string::npos) << name;
        EXPECT_EQ(r.out, slurp(fs::path(base).replace_extension(".out"))) << name;
        fs::path errf = fs::path(base).replace_extension(".err");
        EXPECT_EQ(r.err, fs::exists(errf) ? slurp(errf) : std::string()) << name;
    }
    EXPECT_GT(n, 0);
}

TEST_F(pfrun_test, options)
{
    run_result h = pfrun("--help", scratch);
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("usage: pfrun [options] FILE.pf..."), std::string::npos);
    EXPECT_NE(pfrun("", scratch).status, 0);
    EXPECT_NE(pfrun("--bogus x.pf", scratch).status, 0);
    run_result missing = pfrun("no-such-file.pf", scratch);
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("no-such-file.pf"), std::string::npos);
}

// A confined run may write below its write root and nowhere else.
TEST_F(pfrun_test, confinement)
{
    fs::create_directories(scratch / "out");
    std::ofstream(scratch / "job.pf") << "#!Plenfold\n#[device null\nauto f = fopen(\"out/a.txt\", \"wb\");\n"
                                         "fprintf(f, \"x\"); close(f);\nfopen(\"b.txt\", \"wb\");\n#]device\n";
    run_result r = pfrun("--write-root out --read-root . job.pf", scratch);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(fs::exists(scratch / "out/a.txt"));
    EXPECT_FALSE(fs::exists(scratch / "b.txt"));
    EXPECT_NE(r.err.find("job.pf:5: "), std::string::npos) << r.err;
    EXPECT_EQ(pfrun("job.pf", scratch).status, 0);  // unconfined
    EXPECT_TRUE(fs::exists(scratch / "b.txt"));
}

// A confined run writes its pages nowhere but below the write root: not where render_filename
// points, and not in the current folder by the device's default name when that folder lies
// outside the roots.  Roots are existing folders, and none may hide a second one behind ';'.
TEST_F(pfrun_test, confined_pages_stay_in_the_write_root)
{
    fs::create_directories(scratch / "jobs");
    fs::create_directories(scratch / "out");
    std::string page = "#[document 0 0 20 10\n#[page\npage := page_fill();\n#]page\n#]document\n";
    std::ofstream(scratch / "jobs/away.pf") << "#!Plenfold\n#[device png\nset_dev_param(\"render_filename\", \""
                                            << scratch.string() << "/away%s.png\");\n#]device\n" << page;
    std::ofstream(scratch / "jobs/plain.pf") << "#!Plenfold\n#[device png\n#]device\n" << page;
    std::ofstream(scratch / "jobs/kept.pf") << "#!Plenfold\n#[device png\nset_dev_param(\"render_filename\", \"out/p%s.png\");"
                                               "\n#]device\n" << page;
    for (const char *job : {"away", "plain"}) {
        run_result r = pfrun(std::string("--read-root jobs --write-root out jobs/") + job + ".pf", scratch);
        EXPECT_NE(r.status, 0) << job;
        EXPECT_NE(r.err.find("may not open"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(scratch / "away1.png"));
    EXPECT_FALSE(fs::exists(scratch / "pf1.png"));
    EXPECT_EQ(pfrun("--read-root jobs --write-root out jobs/kept.pf", scratch).status, 0);
    EXPECT_TRUE(fs::exists(scratch / "out/p1.png"));

    run_result split = pfrun("--read-root 'jobs;/' --write-root out jobs/kept.pf", scratch);
    EXPECT_EQ(split.status, 2);
    EXPECT_NE(split.err.find("may not contain ';'"), std::string::npos) << split.err;
    run_result missing = pfrun("--read-root jobs --write-root no-such-folder jobs/kept.pf", scratch);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("no-such-folder"), std::string::npos) << missing.err;
}

// A job that never ends stops at --timeout with its own status and message, through the
// library's abort; one that grows without end stops at --memory.  Bad values are refused.
TEST_F(pfrun_test, time_and_memory_limits)
{
    std::ofstream(scratch / "loop.pf") << "#!Plenfold\n#[device null\nwhile (1) ;\n#]device\n";
    std::ofstream(scratch / "grow.pf") << "#!Plenfold\n#[device null\nauto a = [array], i = 0;\n"
                                          "while (1) { push(a, i); i++; }\n#]device\n";
    std::ofstream(scratch / "quick.pf") << "#!Plenfold\n#[device null\nprintf(\"done\\n\");\n#]device\n";
    run_result loop = pfrun("--timeout 1 loop.pf quick.pf", scratch);
    EXPECT_EQ(loop.status, 3);
    EXPECT_EQ(loop.err, "loop.pf: stopped after its time limit of 1 seconds (--timeout)\n");
    EXPECT_EQ(loop.out, "done\n") << "the next job runs in full";
    run_result grow = pfrun("--memory 8 grow.pf", scratch);
    EXPECT_EQ(grow.status, 1);
    EXPECT_NE(grow.err.find("grow.pf:4: ran out of memory: the job's memory budget is used up"), std::string::npos)
        << grow.err;
    for (const char *bad : {"--memory 0", "--memory 2000", "--memory x", "--timeout 0", "--timeout -1"})
        EXPECT_EQ(pfrun(std::string(bad) + " quick.pf", scratch).status, 2) << bad;
}
