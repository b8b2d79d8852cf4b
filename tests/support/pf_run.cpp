/*
 * Runs pfrun and other shell commands for tests and collects their exit status and output. The
 * fixture builds a scratch folder and exports its machine through the environment, which the
 * commands started later inherit.
 */
#include "tests/support/pf_run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

pf_run_result pf_run(const std::string &args, const fs::path &cwd, const fs::path &logs)
{
    fs::path out = logs / "stdout.txt", err = logs / "stderr.txt";
    // The redirections are opened after the cd, so logs must be an absolute path; args stays
    // unquoted for the shell to split.
    std::string cmd = "cd '" + cwd.string() + "' && ASAN_OPTIONS=detect_leaks=0 timeout 120 '" PF_BINARY_DIR
                      "/tools/pfrun' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    int st = std::system(cmd.c_str());
    // An exit with 3 arrives as wait status 768 and is unpacked to 3.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, pf_read_file(out.string()), pf_read_file(err.string())};
}

std::string pf_command(const std::string &cmd, int *status)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    // *status stays untouched here, so callers preset it.
    if (!f)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f))
        out += buf;
    int st = pclose(f);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::vector<std::string> pf_files_in(const fs::path &dir)
{
    std::vector<std::string> v;
    std::error_code ec;
    // With ec, a missing folder gives an empty range instead of throwing.
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file())
            v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

void pf_user_run_test::SetUp()
{
    // The process id keeps test programs running in parallel apart.
    scratch = fs::temp_directory_path() / ("pf-user-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    fs::create_directories(work());
    std::string cmd = "'" + pf_source_path("scripts/make-machine.sh") + "' '" + machine().string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    setenv("PLENFOLD_MACHINE", machine().c_str(), 1);
}

void pf_user_run_test::TearDown()
{
    unsetenv("PLENFOLD_MACHINE");
    fs::remove_all(scratch);
}

// The temporary stream closes at the statement's end, so the text is on disk before a run.
void pf_user_run_test::write(const char *name, const std::string &text) { std::ofstream(work() / name) << text; }
