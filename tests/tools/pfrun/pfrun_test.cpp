// The command-line tool end to end: each script of the cases folder runs through pfrun, and its
// standard output and standard error must equal the case's ".out" and ".err" files (no ".err":
// nothing on standard error).  A script whose header holds "#!exit 1" must end with a non-zero
// status, every other with 0.  The scripts run in a scratch folder, so files they write stay
// out of the source tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) { return pf_read_file(p.string()); }

using run_result = pf_run_result;

// Runs pfrun quietly in the scratch folder; paths of the cases folder are shown short.
run_result pfrun(const std::string &args, const fs::path &scratch)
{
    run_result r = pf_run("-q " + args, scratch, scratch);
    std::string cases = pf_source_path("tests/tools/pfrun/cases") + "/";
    for (size_t at; (at = r.err.find(cases)) != std::string::npos;)
        r.err.erase(at, cases.size());
    return r;
}

std::vector<std::string> files_in(const fs::path &dir) { return pf_files_in(dir); }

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

using pfrun_user = pf_user_run_test;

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
        // A case that writes outside the current folder says so: a line "#!unsafe" runs it
        // unconfined.
        std::string unsafe = script.find("\n#!unsafe\n") != std::string::npos ? "--unsafe " : "";
        run_result r = pfrun(unsafe + "'" + base.string() + "'", scratch);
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

// Every job of a run chooses its device as the first did: a job naming none goes to the device
// pfrun names for such jobs (the page printer here; on its own the default machine's copier), and
// a job asking for the class "printer" to the page printer, whatever board an earlier job opened
// and closed; and no job inherits an earlier job's device parameters (its page size).
TEST_F(pfrun_user, jobs_choose_their_device_whatever_ran_before)
{
    const std::string page = "#[document 0 0 40 30\n#[page\ngc(1, 0, 0);\nrect(5, 5, 20, 10);\npage := path();\n"
                             "#]page\n#]document\n";
    write("plain.pf", "#!Plenfold\n" + page);
    write("class.pf", "#!Plenfold\n#[device_class printer\n#]device_class\n" + page);
    write("small.pf", "#!Plenfold\n#[device ppm\nset_dev_param(\"render_filename\", \"small.ppm\");\n#]device\n"
                      "#[document 0 0 20 10\n#[page\n#]page\n#]document\n");
    run_result r = run("-q -d gdi_print plain.pf plain.pf class.pf class.pf small.pf");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(machine() / "printed").size(), 4u);
    EXPECT_EQ(files_in(work()), (std::vector<std::string>{"class.pf", "plain.pf", "small.pf", "small.ppm"}));
    EXPECT_NE(pf_read_file((work() / "small.ppm").string()).find("\n56 28\n"), std::string::npos);  // 20 x 10 mm
}

// Jobs are confined by default: a job writes below the current folder, or below its write roots
// when it names some, and nowhere else, reads below its script's folder, the current folder and
// its read roots; --unsafe lifts it.
TEST_F(pfrun_test, confinement)
{
    fs::path work = scratch / "work", jobs = scratch / "jobs", out = scratch / "out", other = scratch / "other";
    for (const fs::path &d : {work, jobs, out, other})
        fs::create_directories(d);
    std::ofstream(other / "secret.txt") << "secret";
    std::ofstream(jobs / "data.txt") << "data";
    std::ofstream(jobs / "job.pf") << "#!Plenfold\n#[device null\nauto f = fopen(\"here.txt\", \"wb\");\n"
                                      "fprintf(f, \"x\"); close(f);\nclose(fopen(\"" << (jobs / "data.txt").string()
                                   << "\", \"rb\"));\nclose(fopen(\"" << (out / "a.txt").string() << "\", \"wb\"));\n"
                                   << "close(fopen(\"" << (other / "secret.txt").string() << "\", \"rb\"));\n"
                                   << "close(fopen(\"" << (other / "b.txt").string() << "\", \"wb\"));\n#]device\n";
    run_result plain = pfrun("../jobs/job.pf", work);
    EXPECT_NE(plain.status, 0);
    EXPECT_TRUE(fs::exists(work / "here.txt"));
    EXPECT_FALSE(fs::exists(out / "a.txt"));
    EXPECT_NE(plain.err.find("job.pf:6: "), std::string::npos) << plain.err;
    // Named write roots are all the job may write: the current folder is no longer one of them.
    run_result only_out = pfrun("--write-root ../out ../jobs/job.pf", work);
    EXPECT_NE(only_out.err.find("job.pf:3: "), std::string::npos) << only_out.err;
    EXPECT_FALSE(fs::exists(out / "a.txt"));
    run_result rooted = pfrun("--write-root . --write-root ../out ../jobs/job.pf", work);
    EXPECT_TRUE(fs::exists(out / "a.txt"));
    EXPECT_NE(rooted.err.find("job.pf:7: "), std::string::npos) << rooted.err;  // reading outside
    run_result read = pfrun("--write-root . --write-root ../out --read-root ../other ../jobs/job.pf", work);
    EXPECT_NE(read.err.find("job.pf:8: "), std::string::npos) << read.err;  // writing outside
    EXPECT_FALSE(fs::exists(other / "b.txt"));
    EXPECT_EQ(pfrun("--unsafe ../jobs/job.pf", work).status, 0);
    EXPECT_TRUE(fs::exists(other / "b.txt"));
}

// A confined run writes its pages nowhere but below the current folder and the write root: not
// where render_filename points outside them.  Roots are existing folders, and none may hide a second one behind ';'.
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
    fs::create_directories(scratch / "work");
    fs::path work = scratch / "work";
    std::ofstream(scratch / "jobs/here.pf") << "#!Plenfold\n#[device png\nset_dev_param(\"render_filename\", \"../away%s.png\");"
                                               "\n#]device\n" << page;
    for (const char *job : {"away", "here"}) {
        run_result r = pfrun(std::string("--write-root ../out ../jobs/") + job + ".pf", work);
        EXPECT_NE(r.status, 0) << job;
        EXPECT_NE(r.err.find("may not open"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(scratch / "away1.png"));
    EXPECT_NE(pfrun("--write-root ../out ../jobs/plain.pf", work).status, 0);  // the current folder is not named
    EXPECT_FALSE(fs::exists(work / "pf1.png"));
    EXPECT_EQ(pfrun("--write-root . --write-root ../out ../jobs/plain.pf", work).status, 0);
    EXPECT_TRUE(fs::exists(work / "pf1.png"));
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

// A job waiting for standard input that never comes (a pipe whose writer stays) still stops at
// --timeout, and the next job runs.
TEST_F(pfrun_test, a_job_reading_standard_input_stops_at_its_time_limit)
{
    std::ofstream(scratch / "read.pf") << "#!Plenfold\n#[device null\nprintf(\"[%s]\\n\", getline(stdin));\n#]device\n";
    std::ofstream(scratch / "quick.pf") << "#!Plenfold\n#[device null\nprintf(\"done\\n\");\n#]device\n";
    ASSERT_EQ(mkfifo((scratch / "in").c_str(), 0600), 0);
    int writer = open((scratch / "in").c_str(), O_RDWR);   // a writer that never writes
    ASSERT_GE(writer, 0);
    auto start = std::chrono::steady_clock::now();
    run_result r = pfrun("--timeout 1 read.pf quick.pf < in", scratch);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(writer);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "read.pf: stopped after its time limit of 1 seconds (--timeout)\n");
    EXPECT_EQ(r.out, "done\n");
    EXPECT_LT(seconds, 30);
}

namespace {

// A one-page job; a device section only when one is named.
std::string one_page(const char *device, const std::string &drawing)
{
    std::string s = "#!Plenfold\n";
    if (device)
        s += std::string("#[device ") + device + "\n#]device\n";
    return s + "#[document 0 0 40 30\n#[page\n" + drawing + "#]page\n#]document\n";
}

const char RED_RECT[] = "gc(1, 0, 0);\nrect(5, 5, 20, 10);\npage := path();\n";

// The output of an independent reader of the file (netpbm's pnmfile), or "" when it refuses it.
std::string pnmfile(const fs::path &p)
{
    int status = -1;
    std::string out = pf_command("pnmfile '" + p.string() + "' 2>/dev/null", &status);
    return status == 0 ? out : "";
}

}  // namespace

// Each file a job wrote is named on standard error (nothing with -q), whether a file device wrote
// it in the working folder or the machine's printer kept the printed page.  A page that fails
// leaves no file of its name: an earlier file of that name stays whole, and no temporary file
// remains.
TEST_F(pfrun_user, files_written_are_named_and_a_failed_page_leaves_none)
{
    write("printed.pf", one_page("gdi_print", RED_RECT));
    run_result r = run("printed.pf");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> printed = files_in(machine() / "printed");
    ASSERT_EQ(printed.size(), 1u);
    fs::path page = machine() / "printed" / printed[0];
    EXPECT_EQ(r.err, "printed.pf: wrote " + page.string() + "\n");
    EXPECT_NE(pnmfile(page).find("PPM raw"), std::string::npos) << page;

    write("file.pf", one_page("ppm", RED_RECT));
    r = run("file.pf");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "file.pf: wrote pf1.ppm\n");
    EXPECT_NE(pnmfile(work() / "pf1.ppm").find("113 by 85"), std::string::npos);
    EXPECT_EQ(run("-q file.pf").err, "");

    // The kernel function fails while the page renders, after the file device began the page.
    write("pf1.ppm", "earlier page");
    write("failing.pf", one_page("ppm", "static k(x, y, d) { fail(\"refused\"); }\n" + std::string(RED_RECT) +
                                            "page := convolve(path(), k, 0, 1);\n"));
    r = run("failing.pf");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "failing.pf:6: A kernel function failed: 6: refused\n");
    EXPECT_EQ(slurp(work() / "pf1.ppm"), "earlier page");
    EXPECT_EQ(files_in(work()), (std::vector<std::string>{"failing.pf", "file.pf", "pf1.ppm", "printed.pf"}));
}

// --pages: a number counts pages in order, any other word selects pages by name, and an entry that
// matches no page of the job fails it.
TEST_F(pfrun_user, pages_count_in_order_and_an_entry_that_matches_nothing_fails)
{
    write("three.pf", "#!Plenfold\n#[device ppm\nset_dev_param(\"render_filename\", \"p%s.ppm\");\n#]device\n"
                      "#[document 0 0 20 20\n#[page\n#]page\n#[page cover\n#]page\n#[page\n#]page\n#]document\n");
    static const struct {
        const char *pages;
        int status;
        std::vector<std::string> files;
        const char *err;
    } cases[] = {
        {"2", 0, {"pcover.ppm"}, ""},
        {"cover,3", 0, {"p3.ppm", "pcover.ppm"}, ""},
        {"1,3", 0, {"p1.ppm", "p3.ppm"}, ""},
        {"9", 1, {}, "three.pf: No page matches 9 among the pages to render\n"},
        {"2,nope", 1, {"pcover.ppm"}, "three.pf: No page matches nope among the pages to render\n"},
    };
    for (const auto &c : cases) {
        for (const std::string &f : files_in(work()))
            if (f != "three.pf")
                fs::remove(work() / f);
        run_result r = run(std::string("-q --pages ") + c.pages + " three.pf");
        EXPECT_EQ(r.status, c.status) << c.pages;
        std::vector<std::string> want = c.files;
        want.push_back("three.pf");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(files_in(work()), want) << c.pages;
        EXPECT_EQ(r.err, c.err) << c.pages;
    }
}

// Every error names the file and line it arises at ("file:line: message", or "file: message" for
// the whole file), with its arguments in the text; what used to pass silently fails with its
// error, and an empty script (/dev/null) holds no job.  Jobs run confined, as by default.
TEST_F(pfrun_user, errors_name_their_file_and_line)
{
    fs::create_directories(work() / "folder");
    write("inc.pf", "static a = 1;\nstatic b = a / 0;\n");
    static const struct {
        const char *name;
        const char *text;
        const char *args;
        int status;
        const char *err;
    } cases[] = {
        {nullptr, nullptr, "missing.pf", 1, "missing.pf: File not found: missing.pf\n"},
        {nullptr, nullptr, "folder", 1, "folder: Access denied to file folder\n"},
        {nullptr, nullptr, "/dev/null", 1, "/dev/null: no Plenfold job found\n"},
        {"include_folder.pf", "#[device null\n\ninclude(\"folder\");\n#]device\n", nullptr, 1,
         "include_folder.pf:4: The job may not open folder (mode r): there is no such file within the job's "
         "folders\n"},
        {"include_error.pf", "#[device null\ninclude(\"inc.pf\");\n#]device\n", nullptr, 1,
         "inc.pf:2: division by 0\n"},
        {"initialiser.pf",
         "#[device null\nset_dev_param(\"quality\", 50);\n#]device\n#[document 0 0 10 10\nstatic f(x) {\n"
         "  return x;\n}\nstatic y = f(1);\n\nstatic font = load_font(\"no-such-font.ttf\");\n#]document\n",
         nullptr, 1,
         "initialiser.pf:11: The job may not open no-such-font.ttf (mode rb): there is no such file within the "
         "job's folders\n"},
        {"string.pf", "#[device null\nprintf(\"a\n\");\n#]device\n", nullptr, 1,
         "string.pf:3: newline in ' ' or \"...\"\n"},
        {"nan_kernel.pf",
         "#[document 0 0 10 10\n#[page\nrect(1, 1, 5, 5);\n"
         "page := convolve(path(), [array 0, 0, 0, 0, float(\"nan\"), 0, 0, 0, 0], 1);\n#]page\n#]document\n",
         nullptr, 1, "nan_kernel.pf:5: Convolve: kernel element 4 is not a number\n"},
    };
    for (const auto &c : cases) {
        if (c.name)
            write(c.name, std::string("#!Plenfold\n") + c.text);
        run_result r = run(std::string("-q -d null ") + (c.args ? c.args : c.name));
        const char *what = c.name ? c.name : c.args;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
}

// Without a machine directory the library has no messages, printers or fonts: pfrun says so and
// how to make one, instead of failing every job with an unreadable error.
TEST_F(pfrun_user, no_machine_directory_says_how_to_make_one)
{
    write("job.pf", one_page(nullptr, RED_RECT));
    setenv("PLENFOLD_MACHINE", (scratch / "none").c_str(), 1);
    run_result r = run("job.pf");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no machine directory at " + (scratch / "none").string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("scripts/make-machine.sh"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error "), std::string::npos) << r.err;
}

namespace {

// The text of a file, waiting until it holds `want` (at most 120 seconds: a run that never shows
// it fails the test instead of hanging it).
std::string wait_for_text(const fs::path &p, const std::string &want)
{
    std::string got;
    for (int i = 0; i < 1200; i++) {
        got = slurp(p);
        if (got.find(want) != std::string::npos)
            break;
        usleep(100000);
    }
    return got;
}

}  // namespace

// On a terminal (a pseudo-terminal made by script(1)) the progress line names the page with the
// share of it rendered and the time taken; a job on a copier that never answers (the machine's
// copier board without its copier) shows the copier's status while it waits, and SIGINT abandons
// it through the library's abort.  Without a terminal the condition is said once, in words, and
// --timeout ends the job.
TEST_F(pfrun_user, terminal_shows_progress_and_the_copier_status_and_sigint_abandons_a_waiting_job)
{
    write("page.pf", one_page(nullptr, RED_RECT));
    const std::string pfrun_cmd = "ASAN_OPTIONS=detect_leaks=0 '" PF_BINARY_DIR "/tools/pfrun'";
    std::string cmd = "cd '" + work().string() + "' && script -qfec \"" + pfrun_cmd + " -d ppm page.pf\" '" +
                      (scratch / "progress.txt").string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string shown = slurp(scratch / "progress.txt");
    EXPECT_NE(shown.find("page.pf: page 1: 100% 0:0"), std::string::npos) << shown;
    EXPECT_NE(shown.find("page.pf: wrote pf1.ppm"), std::string::npos) << shown;

    std::ofstream(machine() / "board.ini") << "[slot0]\ntype=518\ncopier=0\n";
    run_result timed = run("--timeout 6 -d zlv page.pf");
    EXPECT_EQ(timed.status, 3) << timed.err;
    EXPECT_EQ(timed.err, "page.pf: waiting for the copier: Check the copier connection (printer-mode: operator; "
                         "operator-detail: connect-printer)\n"
                         "page.pf: stopped after its time limit of 6 seconds (--timeout)\n");

    fs::path log = scratch / "waiting.txt", pid = scratch / "pid", status = scratch / "status";
    std::ofstream(scratch / "wait.sh") << "echo $$ >'" << pid.string() << "'\nexec env " << pfrun_cmd
                                       << " -d zlv page.pf\n";
    cmd = "cd '" + work().string() + "' && (script -qfec \"sh '" + (scratch / "wait.sh").string() + "'\" '" +
          log.string() + "' >/dev/null; echo $? >'" + status.string() + "') &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    shown = wait_for_text(log, "waiting for the copier");
    EXPECT_NE(shown.find("page.pf: waiting for the copier"), std::string::npos) << shown;
    EXPECT_NE(shown.find("printer-mode:"), std::string::npos) << shown;
    pid_t job = (pid_t)std::stoi(wait_for_text(pid, "\n"));
    kill(job, SIGINT);
    std::string ended = wait_for_text(status, "\n");
    if (ended.empty())
        kill(job, SIGKILL);  // a job the signal did not end must not outlive the test
    EXPECT_EQ(ended, "130\n");
    shown = slurp(log);
    EXPECT_NE(shown.find("pfrun: interrupted: abandoning the job"), std::string::npos) << shown;
    EXPECT_NE(shown.find("page.pf:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Operation abandoned"), std::string::npos) << shown;
}

// What a user new to pfrun tries first, from Ghostscript habits and the docs: each case writes its
// script (when it has one) into the working folder as s.pf, runs pfrun with its arguments and
// checks the exit status, standard error (with "MACHINE" for the machine directory) and the files
// left in the working folder.  pfrun refuses what it cannot do, warns of what the library passes
// over, names exactly the files the job's devices wrote and speaks the user's language.
TEST_F(pfrun_user, a_newcomer_is_never_misled)
{
    const std::string page = "#[document 0 0 40 30\n#[page\ngc(1, 0, 0);\nrect(5, 5, 20, 10);\npage := path();\n"
                             "#]page\n#]document\n";
    const std::string ppm = "#!Plenfold\n#[device ppm\n#]device\n" + page;
    static const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01", 16);
    const struct {
        const char *env;   // LANG for the run, or null
        std::string args, script;
        int status;
        std::string err;
        std::vector<std::string> files;  // besides s.pf
    } cases[] = {
        // what is not a script
        {nullptr, "s.pf", "", 1, "s.pf: no Plenfold job found\n", {}},
        {nullptr, "s.pf", "%!PS-Adobe-3.0\n/Times-Roman findfont 12 scalefont setfont\nshowpage\n", 1,
         "s.pf: no Plenfold job found: this is PostScript; pfrun reads Plenfold scripts (docs/language.md)\n", {}},
        {nullptr, "s.pf", "%PDF-1.4\n", 1,
         "s.pf: no Plenfold job found: this is PDF; pfrun reads Plenfold scripts (docs/language.md)\n", {}},
        {nullptr, "s.pf", jpeg, 1, "s.pf: no Plenfold job found\n", {}},
        {nullptr, "s.pf", "# Plenfold\n\nRead docs/language.md.\n", 1, "s.pf: no Plenfold job found\n", {}},
        {nullptr, "s.pf", "printf(\"drawn\\n\");\nrect(1, 1, 5, 5);\n", 1, "s.pf: no Plenfold job found\n", {}},
        {nullptr, "no-such.pf", "", 1, "no-such.pf: File not found: no-such.pf\n", {}},
        // typos the library passes over, and argument counts
        {nullptr, "-d ppm s.pf", "#!Plenfold\n#[device pnq\n#]device\n" + page, 0,
         "s.pf:2: warning: #[device pnq: the machine has no such device, so its section is skipped\n"
         "s.pf: wrote pf1.ppm\n", {"pf1.ppm"}},
        {nullptr, "-d ppm s.pf", "#!Plenfold\n #[device null\n" + page, 0,
         "s.pf:2: warning: #[device null: a section marker must begin its line; this one is skipped\n"
         "s.pf: wrote pf1.ppm\n", {"pf1.ppm"}},
        {nullptr, "s.pf", "#!Plenfold\n#[device ppm\nset_dev_param(\"resolutoin_x\", 4);\n#]device\n" + page, 0,
         "s.pf:3: warning: Device parameter resolutoin_x: no device of the job reads it\ns.pf: wrote pf1.ppm\n",
         {"pf1.ppm"}},
        {nullptr, "-p resolutoin_y=4 -d ppm s.pf", "#!Plenfold\n" + page, 0,
         "s.pf: warning: Device parameter resolutoin_y: no device of the job reads it\ns.pf: wrote pf1.ppm\n",
         {"pf1.ppm"}},
        {nullptr, "-d ppm s.pf",
         "#!Plenfold\n#[document 0 0 40 30\n#[page\ngc(1, 0, 0, 0.5, 1);\n#]page\n#]document\n", 1,
         "s.pf:4: 5 arguments given to gc, but it takes 0, 3, 4, 6, 8, 10 or 12\n", {}},
        {nullptr, "-d ppm s.pf", "#!Plenfold\n#[document 0 0 40 30\n#[page\ngc(1, 0, 0, 0.5);\n#]page\n#]document\n",
         0,
         "s.pf:4: warning: gc: the colour space RGB has three channels, so each colour's fourth value is not used (go "
         "sets opacity)\ns.pf: wrote pf1.ppm\n",
         {"pf1.ppm"}},
        // every job of a file, and exactly the files its devices wrote (EPS by its own name)
        {nullptr, "s.pf",
         "#!Plenfold\n#[device ppm\nset_dev_param(\"render_filename\", \"a%s.ppm\");\n#]device\n" + page +
             "#[device eps\n#]device\n" + page,
         0, "s.pf: wrote a1.ppm\ns.pf: wrote pf1.eps\n", {"a1.ppm", "pf1.eps"}},
        // the user's language
        {"de_DE.UTF-8", "-d ppm s.pf", "#!Plenfold\n#[device pnq\n#]device\n" + page, 0,
         "s.pf:2: warning: #[device pnq: Die Maschine hat kein solches Gerät, daher wird sein Abschnitt "
         "übersprungen\ns.pf: wrote pf1.ppm\n", {"pf1.ppm"}},
        // Ghostscript habits
        {nullptr, "-o out.ppm s.pf", ppm, 0, "s.pf: wrote out.ppm\n", {"out.ppm"}},
        {nullptr, "--output=p%s.ppm --device=ppm -r 72 s.pf", "#!Plenfold\n" + page, 0, "s.pf: wrote p1.ppm\n",
         {"p1.ppm"}},
        {nullptr, "-o 'p%d.ppm' s.pf", ppm, 0,
         "s.pf: wrote p%d.ppm\ns.pf: warning: p%d.ppm: pages are numbered with %s in render_filename, not %d\n",
         {"p%d.ppm"}},
        {nullptr, "-d ppm - < s.pf", "#!Plenfold\n" + page, 0, "<stdin>: wrote pf1.ppm\n", {"pf1.ppm"}},
        {nullptr, "-d ppm -- -x.pf", "", 1, "-x.pf: File not found: -x.pf\n", {}},
        {nullptr, "s.pf -d", ppm, 2, "pfrun: --device needs a value\n(pfrun --help lists the options)\n", {}},
        {nullptr, "-sDEVICE=png16m s.pf", ppm, 2,
         "pfrun: unknown option -sDEVICE=png16m\n(pfrun --help lists the options)\n", {}},
        {nullptr, "--pages 2-3 -o 'p%s.ppm' s.pf",
         "#!Plenfold\n#[device ppm\n#]device\n#[document 0 0 20 20\n#[page\n#]page\n#[page\n#]page\n#[page\n#]page\n"
         "#]document\n",
         0, "s.pf: wrote p2.ppm\ns.pf: wrote p3.ppm\n", {"p2.ppm", "p3.ppm"}},
        {nullptr, "-d nosuchdev s.pf", "#!Plenfold\n" + page, 2,
         "pfrun: -d nosuchdev: the machine has no such device (pfrun --help lists them)\n", {}},
        // errors name what the user wrote: the output's folder, not a temporary file
        {nullptr, "-o no/such/p%s.ppm s.pf", ppm, 2, "pfrun: -o no/such/p%s.ppm: the folder no/such does not exist\n",
         {}},
        {nullptr, "--unsafe -o no/such/p%s.ppm s.pf", ppm, 1, "s.pf:9: no/such/p1.ppm: its folder does not exist\n",
         {}},
        {nullptr, "-d null s.pf", "#!Plenfold\n#[device null\nprintf(\"%d\\n\", \"abc\");\n#]device\n", 1,
         "s.pf:3: printf: \"%d\" wants a number, but was given the string \"abc\"\n", {}},
        {nullptr, "-d null s.pf", "#!Plenfold\n#[device null\nprintf(\"%s and %5.1f\\n\", \"x\");\n#]device\n", 1,
         "s.pf:3: printf: \"%5.1f\" has no argument: the format wants more values than the 1 given\n", {}},
        {nullptr, "s.pf", "#!Plenfold\n" + page, 1,
         "s.pf:2: The copier needs the paper size: give the device parameters paper_width and paper_height in mm "
         "(210 and 297 for A4)\n",
         {}},
        {nullptr, "-p paper_width=210 s.pf", "#!Plenfold\n" + page, 1,
         "s.pf:2: The copier needs the paper size: give the device parameters paper_width and paper_height in mm "
         "(210 and 297 for A4)\n",
         {}},
        {nullptr, "-d ppm s.pf", "#[\x01\x1b[2J\n", 1, "s.pf:1: Unknown section marker: #[\\x01\\x1B[2J\n", {}},
        {nullptr, "-r 100000 s.pf", ppm, 1, "s.pf:9: The page is 157480 pixels wide; at most 65535 can be rendered\n",
         {}},
    };
    for (const auto &c : cases) {
        for (const std::string &f : files_in(work()))
            fs::remove(work() / f);
        write("s.pf", c.script);
        if (c.env)
            setenv("LANG", c.env, 1);
        run_result r = run(c.args);
        unsetenv("LANG");
        std::vector<std::string> want = c.files;
        want.push_back("s.pf");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << c.script;
        EXPECT_EQ(r.err, c.err) << c.args << "\n" << c.script;
        EXPECT_EQ(files_in(work()), want) << c.args << "\n" << c.script;
    }
}

// -o - writes a one-page job's file to standard output (and leaves no file); a job of more pages
// is refused.  --version names the library.
TEST_F(pfrun_user, output_to_standard_output_and_version)
{
    write("one.pf", one_page("ppm", RED_RECT));
    run_result r = run("-o - one.pf");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("P6\n", 0), 0u);
    EXPECT_EQ(r.out.size(), 113u * 85 * 3 + r.out.find("255\n") + 4);
    EXPECT_EQ(files_in(work()), std::vector<std::string>{"one.pf"});
    write("two.pf", "#!Plenfold\n#[device ppm\n#]device\n#[document 0 0 20 20\n#[page\n#]page\n#[page\n#]page\n"
                    "#]document\n");
    r = run("-q -o - two.pf");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "two.pf: -o - writes one page to standard output, but the job wrote 2 files\n");
    EXPECT_EQ(files_in(work()), (std::vector<std::string>{"one.pf", "two.pf"}));
    r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("pfrun (Plenfold library ", 0), 0u) << r.out;
}

// Three runs at once on one machine, each printing a page on the page printer: each names the
// one page its own job printed, not the others' pages that appeared meanwhile.
TEST_F(pfrun_user, concurrent_runs_name_only_their_own_pages)
{
    write("page.pf", one_page("gdi_print", RED_RECT));
    std::string cmd = "cd '" + work().string() + "' && for i in 1 2 3; do ASAN_OPTIONS=detect_leaks=0 timeout 120 '" PF_BINARY_DIR
                      "/tools/pfrun' page.pf 2>'" + scratch.string() + "'/err$i.txt & done; wait";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::string> named;
    for (int i = 1; i <= 3; i++) {
        std::string err = slurp(scratch / ("err" + std::to_string(i) + ".txt"));
        ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        ASSERT_EQ(err.rfind("page.pf: wrote ", 0), 0u) << err;
        named.push_back(err.substr(15, err.size() - 16));
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(std::unique(named.begin(), named.end()) - named.begin(), 3) << named[0];
    EXPECT_EQ(files_in(machine() / "printed").size(), 3u);
}
