// Running a whole job as a process of its own and measuring it: wall time, CPU time (user and
// system) and peak resident memory of the child, as wait4 reports them.  The whole-job benchmarks
// (job_page, pages) run pfrun and Ghostscript through this, with the machine directory they name.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

struct job_usage {
    double wall, user, sys;
    long peak_kb;
};

// A spawned child starts with this process's peak resident size as its own (the kernel carries
// the address space's high-water mark across exec), so the peak is first brought down to what is
// resident now, which is far below any job's.
inline void job_reset_peak(void)
{
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f) {
        fputs("5", f);
        fclose(f);
    }
}

// This process's resident size in kilobytes, the floor of every child's peak.
inline long job_resident_kb(void)
{
    long kb = 0;
    char line[128];
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

// Starts argv with PLENFOLD_MACHINE set to `machine` and standard output and error appended to
// `log`; the process, or 0 when it could not start.
inline pid_t job_start(const std::vector<std::string> &argv, const std::string &machine, const std::string &log)
{
    std::vector<char *> av;
    for (const std::string &a : argv)
        av.push_back((char *)a.c_str());
    av.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "PLENFOLD_MACHINE=", 17) != 0)
            env_text.push_back(*e);
    env_text.push_back("PLENFOLD_MACHINE=" + machine);
    std::vector<char *> env;
    for (std::string &e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : 0;
}

// Runs argv as job_start does and waits for it; 1 when it exited 0.
inline int job_run(const std::vector<std::string> &argv, const std::string &machine, const std::string &log,
                   job_usage *u)
{
    job_reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = job_start(argv, machine, log);
    if (!pid)
        return 0;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid)
        return 0;
    u->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    u->user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6;
    u->sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
    u->peak_kb = ru.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline double job_median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Medians of a page's runs: wall, CPU (user + system), system, user, peak resident megabytes.
struct job_medians {
    double wall, cpu, sys, user, peak_mb;
};

inline job_medians job_summary(const std::vector<job_usage> &runs)
{
    std::vector<double> w, c, s, u, m;
    for (const job_usage &x : runs) {
        w.push_back(x.wall);
        c.push_back(x.user + x.sys);
        s.push_back(x.sys);
        u.push_back(x.user);
        m.push_back(x.peak_kb / 1024.0);
    }
    return {job_median(w), job_median(c), job_median(s), job_median(u), job_median(m)};
}

// Ghostscript's program, or "" when it is not installed.
inline std::string job_find_gs(void)
{
    for (const char *g : {"/usr/bin/gs", "/usr/local/bin/gs"})
        if (access(g, X_OK) == 0)
            return g;
    return "";
}
