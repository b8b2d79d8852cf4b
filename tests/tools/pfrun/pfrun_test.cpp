// The command-line tool end to end: each script of the cases folder runs through pfrun, and its
// standard output and standard error must equal the case's ".out" and ".err" files (no ".err":
// nothing on standard error).  A script whose header holds "#!exit 1" must end with a non-zero
// status, every other with 0.  The scripts run in a scratch folder, so files they write stay
// out of the source tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct run_result {
    int status;
    std::string out, err;
};

// Runs pfrun with the arguments in a scratch folder; paths of the cases folder are shown short.
// A run that hangs is stopped after two minutes and fails with the status of timeout(1).
run_result pfrun(const std::string &args, const fs::path &scratch, const fs::path &cwd = {})
{
    fs::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
    std::string cmd = "cd '" + (cwd.empty() ? scratch : cwd).string() + "' && ASAN_OPTIONS=detect_leaks=0 timeout 120 '" PF_BINARY_DIR
                      "/tools/pfrun' -q " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    int st = std::system(cmd.c_str());
    run_result r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
    std::string cases = pf_source_path("tests/tools/pfrun/cases") + "/";
    for (size_t at; (at = r.err.find(cases)) != std::string::npos;)
        r.err.erase(at, cases.size());
    return r;
}

// Files directly in a folder (none when it does not exist).
std::vector<std::string> files_in(const fs::path &dir)
{
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file())
            v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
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

// A run as a new user makes it: the machine made by scripts/make-machine.sh (its printer, fonts
// and board), the scripts in a working folder of their own.
class pfrun_user : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = fs::temp_directory_path() / ("pfrun-user-" + std::to_string(getpid()));
        fs::remove_all(scratch);
        fs::create_directories(work());
        std::string cmd = "'" + pf_source_path("scripts/make-machine.sh") + "' '" + machine().string() + "' >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        setenv("PLENFOLD_MACHINE", machine().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PLENFOLD_MACHINE");
        fs::remove_all(scratch);
    }
    fs::path work() const { return scratch / "work"; }
    fs::path machine() const { return scratch / "machine"; }
    run_result run(const std::string &args) { return pfrun(args, scratch, work()); }
    void write(const char *name, const std::string &text) { std::ofstream(work() / name) << text; }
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

// Every job of a run chooses its device as the first did: a job naming none goes to the default
// printer, and so does a job asking for the class "printer", whatever board an earlier job
// opened and closed.
TEST_F(pfrun_user, jobs_choose_their_device_whatever_ran_before)
{
    const std::string page = "#[document 0 0 40 30\n#[page\ngc(1, 0, 0);\nrect(5, 5, 20, 10);\npage := path();\n"
                             "#]page\n#]document\n";
    write("plain.pf", "#!Plenfold\n" + page);
    write("class.pf", "#!Plenfold\n#[device_class printer\n#]device_class\n" + page);
    run_result r = run("plain.pf plain.pf class.pf class.pf");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(machine() / "printed").size(), 4u);
    EXPECT_EQ(files_in(work()), (std::vector<std::string>{"class.pf", "plain.pf"}));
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
