// pfrun: runs Plenfold script files through the library, one job per file.
//
// Around each job: the files it wrote are named on standard error ("file: wrote NAME"), a
// progress line shows on a terminal (the page, the share of it rendered, the time taken, and
// the copier's status while the job waits for it), and SIGINT or SIGTERM ends the job through
// the library's abort and the run after it.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip.h"

#ifndef PF_DEFAULT_MACHINE
#define PF_DEFAULT_MACHINE "/tmp/plenfold-machine"
#endif

namespace {

const char USAGE[] =
    "usage: pfrun [options] FILE.pf...\n"
    "Runs each Plenfold script file as a job.  The scripts' own output goes to standard output;\n"
    "errors go to standard error as \"file:line: message\" and make the exit status non-zero.\n"
    "Each file a job writes is named on standard error as \"file: wrote NAME\".\n"
    "\n"
    "options:\n"
    "  -d, --device NAME       device for jobs that choose none (default: the first registered,\n"
    "                          the default printer)\n"
    "  -p, --param NAME=VALUE  sets a device parameter (a number when VALUE reads as one)\n"
    "  --pages LIST            renders only these pages, separated by commas: a number counts\n"
    "                          pages in order (2 is the second page of a document), any other\n"
    "                          word selects the pages of that name; a job in which an entry\n"
    "                          matches no page fails\n"
    "  --read-root DIR         confines jobs: they may read below DIR (may be repeated)\n"
    "  --write-root DIR        confines jobs: they may read and write below DIR (may be repeated)\n"
    "  --memory MB             memory each job may take (default: SCRIPT_MEMORY_MB in WIN.INI's\n"
    "                          [Plenfold RIP], else 128)\n"
    "  --timeout SECONDS       stops a job that runs longer (exit status 3)\n"
    "  -q, --quiet             no progress line and no list of the files written\n"
    "  -h, --help              shows this text and the devices\n"
    "\n"
    "Without --read-root or --write-root jobs run unconfined.  On a terminal a progress line\n"
    "shows the page being rendered, how much of it is done and the time taken.  SIGINT or SIGTERM\n"
    "abandons the running job and the rest of the run (exit status 130 or 143).\n"
    "\n"
    "The language is described in docs/language.md, the devices with their parameters and where\n"
    "their output goes in docs/devices.md.  Pages printed on a printer of the machine are kept in\n"
    "the machine directory ($PLENFOLD_MACHINE, made by scripts/make-machine.sh) under printed/.\n";

const int EXIT_TIMEOUT = 3;

struct options {
    const char *device = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> pages;
    std::string read_roots, write_roots;
    bool confined = false;
    bool quiet = false;
    int memory_mb = 0;
    double timeout = 0;
    std::vector<const char *> files;
};

options O;

std::vector<std::string> split_list(const char *t)
{
    std::vector<std::string> out;
    std::string s = t;
    size_t at = 0;
    while (at <= s.size()) {
        size_t e = s.find(',', at);
        if (e == std::string::npos)
            e = s.size();
        if (e > at)
            out.push_back(s.substr(at, e - at));
        at = e + 1;
    }
    return out;
}

// The library takes the roots as one list separated by ';', so a root holding one would become
// two (and "root;/" would open everything): such a root is refused.
void add_root(std::string *list, const char *dir)
{
    if (strchr(dir, ';')) {
        fprintf(stderr, "pfrun: a root may not contain ';': %s\n", dir);
        exit(2);
    }
    *list += std::string(list->empty() ? "" : ";") + dir;
    O.confined = true;
}

// A whole number of megabytes for --memory, from 1 to 1536.
int memory_option(const char *text)
{
    char *end;
    long mb = strtol(text, &end, 10);
    if (*end || end == text || mb < 1 || mb > 1536) {
        fprintf(stderr, "pfrun: --memory wants megabytes from 1 to 1536, not %s\n", text);
        exit(2);
    }
    return (int)mb;
}

double timeout_option(const char *text)
{
    char *end;
    double s = strtod(text, &end);
    if (*end || end == text || !(s > 0) || s > 1e6) {
        fprintf(stderr, "pfrun: --timeout wants seconds above 0, not %s\n", text);
        exit(2);
    }
    return s;
}

// --timeout: once a job's time is up, the watchdog asks the library to abandon it, as a caller
// of PF_abort_render would, and asks again every 100 ms until the job has ended (a job clears
// the request when it starts, and a wait inside may begin after the first one).
struct watchdog {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, fired = false;
    std::thread t;

    // False when the system gives no thread to watch with.
    bool start(double seconds)
    {
        try {
            t = std::thread([this, seconds] { watch(seconds); });
        } catch (const std::system_error &) {
            return false;
        }
        return true;
    }
    void watch(double seconds)
    {
        std::unique_lock<std::mutex> g(m);
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        if (cv.wait_until(g, until, [this] { return done; }))
            return;
        fired = true;
        while (!cv.wait_for(g, std::chrono::milliseconds(100), [this] { return done; }))
            PF_abort_render();
    }
    // True when the job was stopped for its time.
    bool stop(void)
    {
        {
            std::lock_guard<std::mutex> g(m);
            done = true;
        }
        cv.notify_all();
        t.join();
        return fired;
    }
};

int set_params(void)
{
    for (auto &p : O.params) {
        char *end;
        double v = strtod(p.second.c_str(), &end);
        bool number = !p.second.empty() && !*end;
        if (!PF_set_dev_param(p.first.c_str(), number ? nullptr : p.second.c_str(), number ? v : 0))
            return 0;
    }
    return 1;
}

// ---- the machine directory

std::string machine_dir(void)
{
    const char *env = getenv("PLENFOLD_MACHINE");
    std::string dir = env && *env ? env : PF_DEFAULT_MACHINE;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// The library finds its messages, printers and fonts in the machine directory; without one
// every job would fail with texts that cannot be looked up.
bool machine_ready(void)
{
    std::string dir = machine_dir();
    struct stat st;
    if (stat((dir + "/drive_c/WINDOWS/SYSTEM32/plenfold.msg").c_str(), &st) == 0)
        return true;
    bool exists = stat(dir.c_str(), &st) == 0;
    fprintf(stderr,
            "pfrun: %s %s: the library needs a machine directory (its message file, printers and fonts).\n"
            "Make one with: scripts/make-machine.sh %s\n"
            "or name another with the environment variable PLENFOLD_MACHINE.\n",
            exists ? "the machine directory has no message file:" : "no machine directory at", dir.c_str(),
            dir.c_str());
    return false;
}

// ---- messages

// The pending error's text with its arguments filled in; a code whose text cannot be looked up
// (no memory left to read the message file) is named by its number.
std::string error_text(void)
{
    int code = PF_error_num();
    const char *t = PF_error();
    std::string s = t ? t : "";
    if (code == 902025 && (s.empty() || s.find("(Error message file") != std::string::npos))
        return "out of memory (error 902025)";
    if (s.empty())
        return code ? "error " + std::to_string(code) : "failed";
    return s;
}

void report(const char *file)
{
    int line = 0;
    const char *t = PF_script_error(&line);
    const char *where = PF_script_error_file();
    std::string text = t && *t ? std::string(t) : error_text();
    if (where && *where)
        file = where;
    if (line > 0)
        fprintf(stderr, "%s:%d: %s\n", file, line, text.c_str());
    else
        fprintf(stderr, "%s: %s\n", file, text.c_str());
}

// ---- --help: the devices by class

void list_devices(void)
{
    static const char *const classes[4] = {"printer", "file", "screen", "memory"};
    if (!PF_init(0)) {
        fprintf(stdout, "\n(the devices are listed once the library can start: %s)\n", error_text().c_str());
        return;
    }
    fputs("\ndevices (the first is the default):\n", stdout);
    for (int c = 0; c < 4; c++) {
        int count = 64;
        char names[64][32];
        if (!PF_device_names(1 << c, &count, names) || !count)
            continue;
        fprintf(stdout, "  %-8s", classes[c]);
        for (int i = 0; i < count; i++)
            fprintf(stdout, " %s", names[i]);
        fputc('\n', stdout);
    }
    PF_exit();
}

// ---- the terminal line: page progress and the copier's status

struct terminal {
    std::mutex lock;
    bool on = false;          // standard error is a terminal and -q is not given
    bool shown = false;       // a line is on the screen
    std::string last;         // ... and its text
    const char *file = "";
    std::string page;
    int percent = -1;
    double page_start = 0;
    double job_start = 0;
};

terminal T;

double now(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string elapsed(double seconds)
{
    long s = (long)seconds;
    char buf[32];
    if (s >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// Rewrites the progress line when its text changes (the caller holds the lock).
void show(const std::string &text)
{
    std::string t = text.size() > 150 ? text.substr(0, 150) : text;
    if (T.shown && t == T.last)
        return;
    fprintf(stderr, "\r\033[K%s", t.c_str());
    fflush(stderr);
    T.shown = true;
    T.last = t;
}

// Ends the progress line so that other output starts on a line of its own.
void clear_line(void)
{
    std::lock_guard<std::mutex> g(T.lock);
    if (T.shown)
        fputs("\r\033[K", stderr);
    T.shown = false;
}

void page_notify(const char *name, void *)
{
    std::lock_guard<std::mutex> g(T.lock);
    T.page = name ? name : "";
    T.percent = -1;
    T.page_start = now();
    if (T.on)
        show(std::string(T.file) + ": page " + T.page);
}

// The render loop reports each whole percentage of the page's scanlines.
int progress(int percent, const char *)
{
    std::lock_guard<std::mutex> g(T.lock);
    if (T.on && percent != T.percent) {
        T.percent = percent;
        show(std::string(T.file) + ": page " + T.page + ": " + std::to_string(percent) + "% " +
             elapsed(now() - T.page_start));
    }
    return 1;
}

// The status lines the copier's link and printer publish ("printer-mode: ...", ...), joined; empty
// while the copier is idle or absent ("printer-mode: none" and nothing else), so only a job that
// deals with the copier shows them.
std::string copier_status(void)
{
    const char *all = PF_status(1);
    std::string out;
    for (const char *p = all ? all : ""; *p;) {
        const char *e = strchr(p, '\n');
        std::string line(p, e ? (size_t)(e - p) : strlen(p));
        p = e ? e + 1 : p + line.size();
        if (line.rfind("printer-mode:", 0) == 0 || line.rfind("wait-detail:", 0) == 0 ||
            line.rfind("operator-detail:", 0) == 0 || line.rfind("service-detail:", 0) == 0)
            out += (out.empty() ? "" : "; ") + line;
    }
    if (out == "printer-mode: none")
        return "";
    // What the copier waits for, in the words the port monitor shows.
    if (out.find("operator-detail: connect-printer") != std::string::npos)
        out = "Check the copier connection (" + out + ")";
    return out;
}

// ---- the watcher: signals and the copier's status while a job runs

std::atomic<int> stop_signal{0};
std::atomic<bool> job_running{false};
std::atomic<bool> watcher_done{false};
std::mutex watcher_lock;
std::condition_variable watcher_wake;   // told when watcher_done is set, so the run ends at once

// Blocks SIGINT and SIGTERM in every thread (the library's threads inherit the mask); the
// watcher takes them with sigwait and aborts the job from its own thread.
void block_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, set, nullptr);
}

void watch_signals(sigset_t set)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (watcher_done.load())
            return;
        if (stop_signal.exchange(sig)) {
            // A second signal: the job did not end at the first; leave at once.
            clear_line();
            fprintf(stderr, "pfrun: stopped by signal %d\n", sig);
            _exit(128 + sig);
        }
        clear_line();
        fprintf(stderr, "pfrun: %s: abandoning the job\n", sig == SIGINT ? "interrupted" : "terminated");
        PF_abort_render();
    }
}

// While a job waits (no page progress for two seconds), the copier's status is shown: on the
// terminal's line, or else as a line of its own each time a condition that asks for a person
// (an operator's or a service call) appears or changes.
void watch_status(void)
{
    std::string said;   // the status last written as a line
    for (;;) {
        {
            std::unique_lock<std::mutex> g(watcher_lock);
            if (watcher_wake.wait_for(g, std::chrono::milliseconds(250), [] { return watcher_done.load(); }))
                return;
        }
        if (!job_running.load()) {
            said.clear();
            continue;
        }
        std::string status = copier_status();
        std::lock_guard<std::mutex> g(T.lock);
        double idle = now() - (T.page_start > T.job_start ? T.page_start : T.job_start);
        if (status.empty() || idle <= 2 || (T.percent >= 0 && T.percent < 100))
            continue;
        if (T.on)
            show(std::string(T.file) + ": waiting for the copier " + elapsed(idle) + ": " + status);
        else if (status != said && (status.find("operator-detail:") != std::string::npos ||
                                    status.find("service-detail:") != std::string::npos))
            fprintf(stderr, "%s: waiting for the copier: %s\n", T.file, status.c_str());
        said = status;
    }
}

// ---- the files a job wrote

std::vector<std::string> written;

void output_notify(const char *name, void *)
{
    if (name)
        written.push_back(name);
}

// The machine's printers and windows keep what they show as files in these folders; the copier
// board's copier writes each sheet it prints into "output".
const char *const MACHINE_OUTPUT[] = {"printed", "windows", "output"};

using folder_state = std::map<std::string, std::pair<long long, long long>>;  // name: mtime, size

folder_state machine_output(void)
{
    folder_state s;
    std::string base = machine_dir();
    for (const char *folder : MACHINE_OUTPUT) {
        std::string dir = base + "/" + folder;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string path = dir + "/" + e->d_name;
                struct stat st;
                if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    s[path] = {(long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, (long long)st.st_size};
            }
            closedir(d);
        }
    }
    return s;
}

void list_written(const char *file, const folder_state &before)
{
    for (const auto &w : written)
        fprintf(stderr, "%s: wrote %s\n", file, w.c_str());
    for (const auto &a : machine_output()) {
        auto b = before.find(a.first);
        if (b == before.end() || b->second != a.second)
            fprintf(stderr, "%s: wrote %s\n", file, a.first.c_str());
    }
    written.clear();
}

// ---- one job

// Runs one job, under the time limit when one is set: 0 done, 1 failed, EXIT_TIMEOUT stopped
// for its time.
int run_job(const char *f)
{
    PF_clear_error();
    {
        std::lock_guard<std::mutex> g(T.lock);
        T.file = f;
        T.page.clear();
        T.percent = -1;
        T.job_start = T.page_start = now();
    }
    watchdog w;
    if (O.timeout > 0 && !w.start(O.timeout)) {
        fprintf(stderr, "%s: not run: no thread can be had to keep its time limit\n", f);
        return 1;
    }
    folder_state before = O.quiet ? folder_state{} : machine_output();
    job_running = true;
    int ok = set_params() && PF_parse_file(f, 0);
    job_running = false;
    bool timed_out = O.timeout > 0 && w.stop();
    clear_line();
    if (timed_out)
        fprintf(stderr, "%s: stopped after its time limit of %g seconds (--timeout)\n", f, O.timeout);
    else if (!ok)
        report(f);
    if (!O.quiet)
        list_written(f, before);
    return timed_out ? EXIT_TIMEOUT : ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    bool help = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "pfrun: %s needs a value\n%s", what, USAGE);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            help = true;
        } else if (a == "-d" || a == "--device") {
            O.device = value("--device");
        } else if (a == "-p" || a == "--param") {
            std::string kv = value("--param");
            size_t eq = kv.find('=');
            if (eq == std::string::npos || !eq) {
                fprintf(stderr, "pfrun: --param wants NAME=VALUE, not %s\n", kv.c_str());
                return 2;
            }
            O.params.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
        } else if (a == "--pages") {
            O.pages = split_list(value("--pages"));
        } else if (a == "--read-root") {
            add_root(&O.read_roots, value("--read-root"));
        } else if (a == "--write-root") {
            add_root(&O.write_roots, value("--write-root"));
        } else if (a == "--memory") {
            O.memory_mb = memory_option(value("--memory"));
        } else if (a == "--timeout") {
            O.timeout = timeout_option(value("--timeout"));
        } else if (a == "-q" || a == "--quiet") {
            O.quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "pfrun: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            O.files.push_back(argv[i]);
        }
    }
    if (help) {
        fputs(USAGE, stdout);
        if (machine_ready())
            list_devices();
        return 0;
    }
    if (O.files.empty()) {
        fputs(USAGE, stderr);
        return 2;
    }
    if (!machine_ready())
        return 1;
    // Without a thread to take them, SIGINT and SIGTERM keep their default action.
    sigset_t signals;
    block_signals(&signals);
    try {
        std::thread(watch_signals, signals).detach();
    } catch (const std::system_error &) {
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
    if (!PF_init(0)) {
        fprintf(stderr, "pfrun: the library cannot start: %s\n", error_text().c_str());
        return 1;
    }
    if (O.confined && !PF_confine(O.read_roots.c_str(), O.write_roots.c_str())) {
        fprintf(stderr, "pfrun: jobs cannot be confined: %s\n", error_text().c_str());
        PF_exit();
        return 2;
    }
    if (O.memory_mb)
        PF_set_memory_budget(O.memory_mb);
    if (!PF_set_script_device(O.device)) {
        fprintf(stderr, "pfrun: the library cannot start: %s\n", error_text().c_str());
        return 1;
    }
    T.on = !O.quiet && isatty(2);
    PF_set_page_notify(page_notify, nullptr);
    PF_set_callback(progress);
    if (!O.quiet)
        PF_set_output_notify(output_notify, nullptr);
    // The copier's status goes on the terminal's line, or as lines of their own; -q shows none,
    // and then no thread is started to wake four times a second for nothing.
    std::thread status;
    try {
        if (!O.quiet)
            status = std::thread(watch_status);
    } catch (const std::system_error &) {
        // no copier status on the terminal line
    }
    if (!O.pages.empty()) {
        std::string list;
        for (const std::string &p : O.pages)
            list += (list.empty() ? "" : ",") + p;
        PF_only_render_pages(list.c_str());
    }
    int status_code = 0;
    for (const char *f : O.files) {
        if (stop_signal.load())
            break;
        int r = run_job(f);
        if (r > status_code)
            status_code = r;
    }
    {
        std::lock_guard<std::mutex> g(watcher_lock);
        watcher_done = true;
    }
    watcher_wake.notify_all();
    if (status.joinable())
        status.join();
    fflush(stdout);
    PF_exit();
    if (int sig = stop_signal.load())
        return 128 + sig;
    return status_code;
}
