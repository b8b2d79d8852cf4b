// pfrun: runs Plenfold script files through the library, one job per file.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

const char USAGE[] =
    "usage: pfrun [options] FILE.pf...\n"
    "Runs each Plenfold script file as a job.  The scripts' own output goes to standard output;\n"
    "errors go to standard error as \"file:line: message\" and make the exit status non-zero.\n"
    "\n"
    "options:\n"
    "  -d, --device NAME       device for jobs that choose none (default: the first registered)\n"
    "  -p, --param NAME=VALUE  sets a device parameter (a number when VALUE reads as one)\n"
    "  --pages LIST            renders only these pages (names or numbers, separated by commas)\n"
    "  --read-root DIR         confines jobs: they may read below DIR (may be repeated)\n"
    "  --write-root DIR        confines jobs: they may read and write below DIR (may be repeated)\n"
    "  --memory MB             memory each job may take (default: SCRIPT_MEMORY_MB in WIN.INI's\n"
    "                          [Plenfold RIP], else 128)\n"
    "  --timeout SECONDS       stops a job that runs longer (exit status 3)\n"
    "  -q, --quiet             no progress line\n"
    "  -h, --help              shows this text\n"
    "\n"
    "Without --read-root or --write-root jobs run unconfined.  A progress line per page appears on\n"
    "standard error when it is a terminal.\n";

const int EXIT_TIMEOUT = 3;

struct options {
    const char *device = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> pages;
    std::string read_roots, write_roots;
    bool confined = false;
    int memory_mb = 0;
    double timeout = 0;
    bool quiet = false;
    std::vector<const char *> files;
};

options O;
const char *current_file;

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

void page_notify(const char *name, void *)
{
    if (!O.quiet && isatty(2))
        fprintf(stderr, "%s: page %s\n", current_file, name);
}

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

void report(const char *file)
{
    int line = 0;
    const char *t = PF_script_error(&line);
    if (!t || !*t) {
        const char *f = PF_error_string();
        t = f && *f ? f : "failed";
    }
    if (line > 0)
        fprintf(stderr, "%s:%d: %s\n", file, (int)line, t);
    else
        fprintf(stderr, "%s: %s\n", file, t);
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

// Runs one job under the time limit: 0 done, 1 failed, EXIT_TIMEOUT stopped for its time.
int run_job(const char *f)
{
    watchdog w;
    if (O.timeout > 0 && !w.start(O.timeout)) {
        fprintf(stderr, "%s: not run: no thread can be had to keep its time limit\n", f);
        return 1;
    }
    int ok = PF_parse_file(f, 0);
    if (O.timeout > 0 && w.stop()) {
        fprintf(stderr, "%s: stopped after its time limit of %g seconds (--timeout)\n", f, O.timeout);
        return EXIT_TIMEOUT;
    }
    if (!ok)
        report(f);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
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
            fputs(USAGE, stdout);
            return 0;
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
    if (O.files.empty()) {
        fputs(USAGE, stderr);
        return 2;
    }
    if (!PF_init(0)) {
        fprintf(stderr, "pfrun: the library cannot start: %s\n", PF_error_string());
        return 1;
    }
    if (O.confined && !PF_confine(O.read_roots.c_str(), O.write_roots.c_str())) {
        fprintf(stderr, "pfrun: jobs cannot be confined: %s\n", PF_error());
        PF_exit();
        return 2;
    }
    if (O.memory_mb)
        PF_set_memory_budget(O.memory_mb);
    if (!PF_set_script_device(O.device)) {
        fprintf(stderr, "pfrun: the library cannot start: %s\n", PF_error_string());
        return 1;
    }
    PF_set_page_notify(page_notify, nullptr);
    if (!O.pages.empty()) {
        std::string list;
        for (const std::string &p : O.pages)
            list += (list.empty() ? "" : ",") + p;
        PF_only_render_pages(list.c_str());
    }
    int status = 0;
    for (const char *f : O.files) {
        current_file = f;
        PF_clear_error();
        if (!set_params()) {
            report(f);
            status = 1;
            continue;
        }
        int r = run_job(f);
        if (r > status)
            status = r;
    }
    fflush(stdout);
    PF_exit();
    return status;
}
