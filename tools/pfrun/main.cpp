// pfrun: runs Plenfold script files through the library, every job of each file, confined to the
// folders the user gave it (unless --unsafe).
//
// Around each file's jobs: what the script holds that the library passes over is warned of
// ("file:line: warning: ..."), a file that holds no job is refused, the files its devices wrote
// are named on standard error ("file: wrote NAME", from the devices' own notice), a
// progress line shows on a terminal (the page, the share of it rendered, the time taken, and
// the copier's status while the job waits for it), and SIGINT or SIGTERM ends the job through
// the library's abort and the run after it.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
    "Runs every job of each Plenfold script file (\"-\": the script on standard input).  The scripts'\n"
    "own output goes to standard output; errors go to standard error as \"file:line: message\" and\n"
    "make the exit status non-zero, warnings as \"file:line: warning: message\".  Each file a job's\n"
    "devices wrote is named on standard error as \"file: wrote NAME\".\n"
    "\n"
    "options (a long option also takes its value as --name=VALUE):\n"
    "  -d, --device NAME       device for jobs that choose none (default: the first registered,\n"
    "                          the default printer)\n"
    "  -o, --output FILE       render_filename: where a file device writes its pages (\"%s\" in it\n"
    "                          stands for the page name); \"-\": a one-page job's file goes to\n"
    "                          standard output\n"
    "  -r DPI, -r XDPIxYDPI    resolution_x and resolution_y of file devices, given in dots per inch\n"
    "                          (the parameters themselves are pixels per millimetre)\n"
    "  -p, --param NAME=VALUE  sets a device parameter (a number when VALUE reads as one)\n"
    "  --pages LIST            renders only these pages, separated by commas: a number counts\n"
    "                          pages in order (2 is the second page of a document), FIRST-LAST a\n"
    "                          range of them, any other word selects the pages of that name; a\n"
    "                          job in which an entry matches no page fails\n"
    "  --read-root DIR         jobs may also read below DIR (may be repeated)\n"
    "  --write-root DIR        jobs may also read and write below DIR (may be repeated)\n"
    "  --unsafe                jobs may read and write every file you may\n"
    "  --memory MB             memory each job may take (default: SCRIPT_MEMORY_MB in WIN.INI's\n"
    "                          [Plenfold RIP], else 128)\n"
    "  --timeout SECONDS       stops a job that runs longer (exit status 3)\n"
    "  -q, --quiet             no progress line and no list of the files written\n"
    "  --version               shows the library's name and version\n"
    "  -h, --help              shows this text and the devices\n"
    "  --                      ends the options: every argument after it is a script file\n"
    "\n"
    "Jobs are confined: a job may read below its script's folder, the current folder, the\n"
    "machine's system and fonts folders and the --read-root folders, and write below the current\n"
    "folder, the folder of --output and the --write-root folders; --unsafe lifts this.  On a\n"
    "terminal a progress line shows the page being rendered, how much of it is done and the time\n"
    "taken.  SIGINT or SIGTERM abandons the running job and the rest of the run (exit status 130\n"
    "or 143).\n"
    "\n"
    "The language is described in docs/language.md, the devices with their parameters and where\n"
    "their output goes in docs/devices.md.  Pages printed on a printer of the machine are kept in\n"
    "the machine directory ($PLENFOLD_MACHINE, made by scripts/make-machine.sh) under printed/.\n";

const int EXIT_TIMEOUT = 3;
const int EXIT_USAGE = 2;

struct options {
    const char *device = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> pages;
    std::vector<std::string> read_roots, write_roots;
    const char *output = nullptr;   // -o: render_filename ("-": standard output)
    bool unsafe = false;
    bool quiet = false;
    int memory_mb = 0;
    double timeout = 0;
    std::vector<const char *> files;
};

options O;

[[noreturn]] void usage_error(const std::string &text)
{
    fprintf(stderr, "pfrun: %s\n(pfrun --help lists the options)\n", text.c_str());
    exit(EXIT_USAGE);
}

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

// --pages: "FIRST-LAST" stands for the page numbers from FIRST to LAST.
std::vector<std::string> pages_option(const char *text)
{
    std::vector<std::string> out;
    for (const std::string &p : split_list(text)) {
        unsigned long first, last;
        int used = 0;
        if (sscanf(p.c_str(), "%lu-%lu%n", &first, &last, &used) == 2 && used == (int)p.size() &&
            isdigit((unsigned char)p[0])) {
            if (first < 1 || last < first || last - first >= 100000)
                usage_error("--pages wants a range FIRST-LAST from 1 up, of at most 100000 pages, not " + p);
            for (unsigned long n = first; n <= last; n++)
                out.push_back(std::to_string(n));
        } else {
            out.push_back(p);
        }
    }
    return out;
}

// The library takes the roots as one list separated by ';', so a root holding one would become
// two (and "root;/" would open everything): such a root is refused.
void add_root(std::vector<std::string> *list, const char *dir)
{
    if (strchr(dir, ';'))
        usage_error(std::string("a root may not contain ';': ") + dir);
    list->push_back(dir);
}

// A whole number of megabytes for --memory, from 1 to 1536.
int memory_option(const char *text)
{
    char *end;
    long mb = strtol(text, &end, 10);
    if (*end || end == text || mb < 1 || mb > 1536)
        usage_error(std::string("--memory wants megabytes from 1 to 1536, not ") + text);
    return (int)mb;
}

double timeout_option(const char *text)
{
    char *end;
    double s = strtod(text, &end);
    if (*end || end == text || !(s > 0) || s > 1e6)
        usage_error(std::string("--timeout wants seconds above 0, not ") + text);
    return s;
}

// -r: dots per inch, one value or XxY, turned into the pixels per millimetre of resolution_x and
// resolution_y.
void resolution_option(const char *text)
{
    double x, y;
    int used = 0;
    if (sscanf(text, "%lfx%lf%n", &x, &y, &used) != 2 || used != (int)strlen(text)) {
        used = 0;
        if (sscanf(text, "%lf%n", &x, &used) != 1 || used != (int)strlen(text))
            x = -1;
        y = x;
    }
    if (!(x > 0 && y > 0 && x <= 1e6 && y <= 1e6))
        usage_error(std::string("-r wants dots per inch (300, or 300x600), not ") + text);
    char v[2][32];
    snprintf(v[0], sizeof v[0], "%.17g", x / 25.4);
    snprintf(v[1], sizeof v[1], "%.17g", y / 25.4);
    O.params.push_back({"resolution_x", v[0]});
    O.params.push_back({"resolution_y", v[1]});
}

void param_option(const char *kv)
{
    const char *eq = strchr(kv, '=');
    if (!eq || eq == kv)
        usage_error(std::string("--param wants NAME=VALUE, not ") + kv);
    O.params.push_back({std::string(kv, (size_t)(eq - kv)), eq + 1});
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
        bool number = !p.second.empty() && !*end && p.first != "render_filename";  // (-o 1 names a file)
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

// A message as it may go to a terminal: bytes of a binary file that a message quotes (control
// characters, broken UTF-8) are shown as \xNN, and a very long quote is cut.
std::string shown_text(const char *text)
{
    std::string out;
    const unsigned char *p = (const unsigned char *)text;
    while (*p && out.size() < 400) {
        int n = *p < 0x80 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3 : (*p & 0xF8) == 0xF0 ? 4 : 0;
        bool whole = n > 0;
        for (int i = 1; whole && i < n; i++)
            whole = (p[i] & 0xC0) == 0x80;
        if (!whole || (n == 1 && ((*p < 0x20 && *p != '\t') || *p == 0x7F))) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", *p);
            out += hex;
            p++;
            continue;
        }
        out.append((const char *)p, (size_t)n);
        p += n;
    }
    if (*p)
        out += "...";
    return out;
}

void report(const char *file)
{
    int line = 0;
    const char *t = PF_script_error(&line);
    const char *where = PF_script_error_file();
    std::string text = t && *t ? std::string(t) : error_text();
    if (where && *where)
        file = where;
    text = shown_text(text.c_str());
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

// ---- the files a job wrote, as its devices name them

std::mutex written_lock;
std::vector<std::string> written;

void output_notify(const char *name, void *)
{
    std::lock_guard<std::mutex> g(written_lock);
    if (name)
        written.push_back(name);
}

// The copier board's simulated copier keeps each sheet side it prints as a file in the machine's
// "output" folder, named "copier-<bus>-<device>-<n>-job-<process>.<job>-sheet-<k>-<side>.tif" (n
// the machine's sheet serial, <process> the program whose card printed it); the copier cannot
// tell the library which file it made, so the sheets a job printed are this program's files of
// that folder that are new or changed when the job ends (another program printing at the same
// time names its own), in the order they came out.
using folder_state = std::map<std::string, std::pair<long long, long long>>;  // name: mtime, size

folder_state copier_sheets(void)
{
    folder_state s;
    std::string dir = machine_dir() + "/output";
    std::string mine = "-job-" + std::to_string((long)getpid()) + ".";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string path = dir + "/" + e->d_name;
            struct stat st;
            size_t n = strlen(e->d_name);
            bool part = n > 5 && strcmp(e->d_name + n - 5, ".part") == 0;   // a sheet being written
            bool own = strstr(e->d_name, mine.c_str()) != nullptr;
            if (e->d_name[0] != '.' && !part && own && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                s[path] = {(long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, (long long)st.st_size};
        }
        closedir(d);
    }
    return s;
}

// The machine's sheet serial in a sheet's name ("copier-<bus>-<device>-<n>-...").
unsigned long sheet_serial(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    unsigned long bus, device, n = 0;
    sscanf(path.c_str() + (slash == std::string::npos ? 0 : slash + 1), "copier-%lu-%lu-%lu", &bus, &device, &n);
    return n;
}

void note_copier_sheets(const folder_state &before)
{
    std::vector<std::pair<unsigned long, std::string>> fresh;
    for (const auto &a : copier_sheets()) {
        auto b = before.find(a.first);
        if (b == before.end() || b->second != a.second)
            fresh.emplace_back(sheet_serial(a.first), a.first);
    }
    std::sort(fresh.begin(), fresh.end());
    for (const auto &f : fresh)
        output_notify(f.second.c_str(), nullptr);
}

std::vector<std::string> take_written(void)
{
    std::lock_guard<std::mutex> g(written_lock);
    std::vector<std::string> w;
    w.swap(written);
    return w;
}

// ---- warnings: what a job holds that the library passes over

const char *warning_file = "";

void warning_notify(const char *file, int line, const char *text, void *)
{
    clear_line();
    const char *where = file ? file : warning_file;
    if (line > 0)
        fprintf(stderr, "%s:%d: warning: %s\n", where, line, shown_text(text).c_str());
    else
        fprintf(stderr, "%s: warning: %s\n", where, shown_text(text).c_str());
}

// ---- what is not a script

// A script holds a section marker at the start of a line; without one the library would run an
// empty job and say nothing.  What the file is instead is named when it is one a user would
// likely try.
std::string not_a_script(const std::string &head)
{
    if (head.rfind("%!PS", 0) == 0)
        return ": this is PostScript; pfrun reads Plenfold scripts (docs/language.md)";
    if (head.rfind("%PDF", 0) == 0)
        return ": this is PDF; pfrun reads Plenfold scripts (docs/language.md)";
    return "";
}

// ---- -o -: a page to standard output

// The folder a page for standard output is written in, made on first use and removed at exit.
std::string stdout_folder;

bool copy_to_stdout(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    fflush(stdout);
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        ok = fwrite(buf, 1, n, stdout) == n && ok;
    fclose(f);
    return fflush(stdout) == 0 && ok;
}

// ---- one job

// A script that is no regular file (standard input "-", a pipe, a device) is read whole first,
// as the user named it; standard input is read once, however often "-" is named.
std::string stdin_script;
bool stdin_read = false;
std::string piped_script;

bool read_all(FILE *f, std::string *out)
{
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    return !ferror(f);
}

int read_string(void *buffer, int size, int count, void *user)
{
    auto *at = (std::pair<const std::string *, size_t> *)user;
    size_t want = (size_t)size * (size_t)count, left = at->first->size() - at->second;
    size_t n = want < left ? want : left;
    memcpy(buffer, at->first->data() + at->second, n);
    at->second += n;
    return size ? (int)(n / (size_t)size) : 0;
}

int parse_text(const std::string &text)
{
    std::pair<const std::string *, size_t> at{&text, 0};
    return PF_parse(read_string, nullptr, &at, 1);
}

// Runs every job of one file.  A file that cannot be read is named as the user wrote it (the
// script's own folder is always readable to the job, so only a missing or unreadable file fails
// here).
int parse(const char *f)
{
    if (!strcmp(f, "-")) {
        if (!stdin_read && !read_all(stdin, &stdin_script))
            return PF_error_issue_1s(604000, " (standard input)"), 0;
        stdin_read = true;
        return parse_text(stdin_script);
    }
    struct stat st;
    if (stat(f, &st) != 0)
        return PF_error_issue_1s(errno == ENOENT || errno == ENOTDIR ? 601019 : 601021, f), 0;
    if (S_ISREG(st.st_mode))
        return PF_parse_file(f, 1);
    FILE *s = S_ISDIR(st.st_mode) ? nullptr : fopen(f, "rb");
    piped_script.clear();
    bool ok = s && read_all(s, &piped_script);
    if (s)
        fclose(s);
    return ok ? parse_text(piped_script) : (PF_error_issue_1s(601021, f), 0);
}

// The first bytes of a script file ("" when it cannot be read).
std::string head_of(const char *f)
{
    if (!strcmp(f, "-"))
        return stdin_script.substr(0, 16);
    struct stat st;
    if (stat(f, &st) == 0 && !S_ISREG(st.st_mode))
        return piped_script.substr(0, 16);
    char buf[16];
    FILE *s = fopen(f, "rb");
    if (!s)
        return "";
    size_t n = fread(buf, 1, sizeof buf, s);
    fclose(s);
    return std::string(buf, n);
}

// Runs the jobs of one file, under the time limit when one is set: 0 done, 1 failed,
// EXIT_TIMEOUT stopped for its time.
int run_job(const char *f)
{
    const char *name = strcmp(f, "-") == 0 ? "<stdin>" : f;
    PF_clear_error();
    {
        std::lock_guard<std::mutex> g(T.lock);
        T.file = name;
        T.page.clear();
        T.percent = -1;
        T.job_start = T.page_start = now();
    }
    warning_file = name;
    watchdog w;
    if (O.timeout > 0 && !w.start(O.timeout)) {
        fprintf(stderr, "%s: not run: no thread can be had to keep its time limit\n", name);
        return 1;
    }
    take_written();
    folder_state sheets_before = copier_sheets();
    job_running = true;
    int ok = set_params() && parse(f);
    job_running = false;
    note_copier_sheets(sheets_before);
    bool timed_out = O.timeout > 0 && w.stop();
    clear_line();
    bool no_job = ok && !timed_out && PF_script_jobs() == 0;
    if (timed_out)
        fprintf(stderr, "%s: stopped after its time limit of %g seconds (--timeout)\n", name, O.timeout);
    else if (!ok)
        report(name);
    else if (no_job)
        fprintf(stderr, "%s: no Plenfold job found%s\n", name, not_a_script(head_of(f)).c_str());
    std::vector<std::string> files = take_written();
    for (const std::string &file : files) {
        if (!O.quiet)
            fprintf(stderr, "%s: wrote %s\n", name, file.c_str());
        if (file.find("%d") != std::string::npos)
            fprintf(stderr, "%s: warning: %s: pages are numbered with %%s in render_filename, not %%d\n", name,
                    file.c_str());
    }
    if (O.output && !strcmp(O.output, "-") && ok && !timed_out) {
        if (files.size() != 1) {
            fprintf(stderr, "%s: -o - writes one page to standard output, but the job wrote %zu files\n", name,
                    files.size());
            ok = 0;
        } else if (!copy_to_stdout(files[0])) {
            fprintf(stderr, "%s: the page cannot be copied to standard output\n", name);
            ok = 0;
        }
        for (const std::string &file : files)
            unlink(file.c_str());
    }
    return timed_out ? EXIT_TIMEOUT : ok && !no_job ? 0 : 1;
}

// ---- confinement

std::string folder_of(const char *file)
{
    if (!strcmp(file, "-"))
        return ".";
    const char *slash = strrchr(file, '/');
    return slash ? slash == file ? "/" : std::string(file, (size_t)(slash - file)) : ".";
}

// -d: a device of the machine, or the run is refused before any job blames its first page.
bool device_known(const char *name)
{
    for (int c = 0; c < 4; c++) {
        int count = 64;
        char names[64][32];
        if (PF_device_names(1 << c, &count, names))
            for (int i = 0; i < count; i++)
                if (!strcmp(names[i], name))
                    return true;
    }
    return false;
}

// Jobs read below their scripts' folders, the named read roots and what they may write (the
// library adds its own folder and the fonts folder) and write below the output's folder and the
// named write roots; the current folder is a write root only when none is named, so a user who
// names the folders a job may write keeps it to them.
bool confine(void)
{
    if (O.unsafe)
        return true;
    std::vector<std::string> reads = O.read_roots, writes = O.write_roots;
    if (O.write_roots.empty())
        writes.push_back(".");
    for (const char *f : O.files)
        reads.push_back(folder_of(f));
    if (O.output && strcmp(O.output, "-")) {
        struct stat st;
        std::string folder = folder_of(O.output);
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "pfrun: -o %s: the folder %s does not exist\n", O.output, folder.c_str());
            return false;
        }
        writes.push_back(folder);
    }
    if (!stdout_folder.empty())
        writes.push_back(stdout_folder);
    auto joined = [](const std::vector<std::string> &list) {
        std::string s;
        for (const std::string &d : list) {
            if (d.find(';') != std::string::npos)
                continue;  // (a script's folder with ';' in it: the script itself is still read)
            s += (s.empty() ? "" : ";") + d;
        }
        return s;
    };
    if (PF_confine(joined(reads).c_str(), joined(writes).c_str()))
        return true;
    fprintf(stderr, "pfrun: jobs cannot be confined: %s\n", error_text().c_str());
    return false;
}

// ---- the command line

struct option_spec {
    const char *short_name, *long_name;
    bool takes_value;
    void (*set)(const char *value);
};

bool help_wanted = false, version_wanted = false;

const option_spec OPTIONS[] = {
    {"-h", "--help", false, [](const char *) { help_wanted = true; }},
    {nullptr, "--version", false, [](const char *) { version_wanted = true; }},
    {"-d", "--device", true, [](const char *v) { O.device = v; }},
    {"-o", "--output", true, [](const char *v) { O.output = v; }},
    {"-r", nullptr, true, resolution_option},
    {"-p", "--param", true, param_option},
    {nullptr, "--pages", true, [](const char *v) { O.pages = pages_option(v); }},
    {nullptr, "--read-root", true, [](const char *v) { add_root(&O.read_roots, v); }},
    {nullptr, "--write-root", true, [](const char *v) { add_root(&O.write_roots, v); }},
    {nullptr, "--unsafe", false, [](const char *) { O.unsafe = true; }},
    {nullptr, "--memory", true, [](const char *v) { O.memory_mb = memory_option(v); }},
    {nullptr, "--timeout", true, [](const char *v) { O.timeout = timeout_option(v); }},
    {"-q", "--quiet", false, [](const char *) { O.quiet = true; }},
};

// -x VALUE, -xVALUE, --name VALUE and --name=VALUE.
void parse_options(int argc, char **argv)
{
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (options_end || a[0] != '-' || !a[1]) {
            O.files.push_back(a);
            continue;
        }
        if (!strcmp(a, "--")) {
            options_end = true;
            continue;
        }
        const option_spec *found = nullptr;
        const char *value = nullptr;
        for (const option_spec &o : OPTIONS) {
            size_t n = o.long_name ? strlen(o.long_name) : 0;
            if (o.long_name && !strncmp(a, o.long_name, n) && (!a[n] || (a[n] == '=' && o.takes_value))) {
                found = &o;
                value = a[n] ? a + n + 1 : nullptr;
            } else if (o.short_name && !strncmp(a, o.short_name, 2) && (!a[2] || o.takes_value)) {
                found = &o;
                value = a[2] ? a + 2 : nullptr;
            }
            if (found)
                break;
        }
        if (!found)
            usage_error(std::string("unknown option ") + a);
        const char *shown = found->long_name ? found->long_name : found->short_name;
        if (found->takes_value && !value) {
            if (i + 1 >= argc)
                usage_error(std::string(shown) + " needs a value");
            value = argv[++i];
        }
        found->set(value);
    }
    if (O.output) {
        std::string name = O.output;
        if (name == "-") {
            char dir[] = "/tmp/pfrun-XXXXXX";
            if (!mkdtemp(dir)) {
                fprintf(stderr, "pfrun: no folder can be made for the page to standard output\n");
                exit(1);
            }
            stdout_folder = dir;
            name = stdout_folder + "/page%s";
        }
        O.params.insert(O.params.begin(), {"render_filename", name});
    }
}

}  // namespace

int main(int argc, char **argv)
{
    parse_options(argc, argv);
    if (version_wanted) {
        fprintf(stdout, "pfrun (Plenfold library %s %g)\n", PF_software_name(), PF_software_number());
        return 0;
    }
    if (help_wanted) {
        fputs(USAGE, stdout);
        if (machine_ready())
            list_devices();
        return 0;
    }
    if (O.files.empty()) {
        fputs(USAGE, stderr);
        return EXIT_USAGE;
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
    PF_set_error_lang_of_user();
    if (!confine()) {
        PF_exit();
        return EXIT_USAGE;
    }
    if (O.memory_mb)
        PF_set_memory_budget(O.memory_mb);
    if (O.device && !device_known(O.device)) {
        fprintf(stderr, "pfrun: -d %s: the machine has no such device (pfrun --help lists them)\n", O.device);
        PF_exit();
        return EXIT_USAGE;
    }
    if (!PF_set_script_device(O.device)) {
        fprintf(stderr, "pfrun: -d %s: %s\n", O.device ? O.device : "", error_text().c_str());
        return 1;
    }
    T.on = !O.quiet && isatty(2);
    PF_set_page_notify(page_notify, nullptr);
    PF_set_callback(progress);
    PF_set_output_notify(output_notify, nullptr);
    PF_set_warning_notify(warning_notify, nullptr);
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
    if (!stdout_folder.empty())
        rmdir(stdout_folder.c_str());
    if (int sig = stop_signal.load())
        return 128 + sig;
    return status_code;
}
