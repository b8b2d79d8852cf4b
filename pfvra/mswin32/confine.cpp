// The confinement door (contract in confine.h).
#include "pfvra/mswin32/confine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "platform/win32/w32_machine.h"
#include "platform/win32/win32.h"

namespace {

struct roots_state {
    int on;
    std::vector<std::string> read, write, own;  // real host paths
};
roots_state R;

constexpr int MAKE_TRIES = 3;  // a file made and removed by another process between our looks

// The real host path of an existing folder, or empty.
std::string real_folder(const std::string &host)
{
    char real[PATH_MAX];
    struct stat st;
    if (host.empty() || !realpath(host.c_str(), real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
        return "";
    return real;
}

// The real host path of a folder named in Windows or host form, or empty.
std::string real_windows_folder(const char *name)
{
    char host[4096];
    return name && w32_path_to_host(name, host, sizeof host) ? real_folder(host) : "";
}

// Adds the folders of a ';' list to out, each mapped to the host as file names are (so host and
// Windows forms both serve); 0 with ERR_CONFINE_ROOT at the first that is no folder.
int add_roots(const char *list, std::vector<std::string> *out)
{
    std::string all = list ? list : "";
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find(';', at);
        if (end == std::string::npos)
            end = all.size();
        std::string one = all.substr(at, end - at);
        at = end + 1;
        if (one.empty())
            continue;
        std::string real = real_windows_folder(one.c_str());
        if (real.empty())
            return err_issue_s(ERR_CONFINE_ROOT, one.c_str()), 0;
        out->push_back(real);
    }
    return 1;
}

// The library's folder, once the library has its pool (confinement may be set before start-up).
const char *library_dir(void) { return rip.pool ? rip_library_dir() : nullptr; }

// The library's own folder and the fonts folder: read by every job.
void add_own_roots(void)
{
    char windows[MAX_PATH] = "";
    UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    std::string fonts = n && n < sizeof windows ? real_windows_folder((std::string(windows) + "\\Fonts").c_str()) : "";
    std::string library = real_windows_folder(library_dir());
    for (const std::string &r : {library, fonts})
        if (!r.empty())
            R.own.push_back(r);
}

bool below(const std::string &path, const std::vector<std::string> &list)
{
    for (const std::string &r : list) {
        if (r == "/")
            return true;
        if (path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/'))
            return true;
    }
    return false;
}

// What a descriptor refers to, as the kernel names it; empty for a file no longer linked.
std::string fd_path(int fd)
{
    char link[32], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = 0;
    std::string p(target);
    if (p[0] != '/' || (p.size() > 10 && p.compare(p.size() - 10, 10, " (deleted)") == 0))
        return "";
    return p;
}

// Only plain files pass: a folder, a link, a pipe or a device could not be read as a file, and a
// pipe could stall the job on its open.
bool regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool writes(const char *mode) { return !mode || mode[0] != 'r' || strchr(mode, '+'); }

int refuse(const char *name, const char *mode) { return err_issue_ss(ERR_CONFINED, name, mode ? mode : ""), 0; }

void set_ticket(cnf_ticket *t, int fd)
{
    t->fd = fd;
    snprintf(t->path, sizeof t->path, "/proc/self/fd/%d", fd);
}

// A file to read: whatever the name leads to, links followed, must lie below a readable root.
int admit_read(const char *host, cnf_ticket *t)
{
    int fd = open(host, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string real = fd_path(fd);
    if (!regular(fd) || real.empty() || !(below(real, R.read) || below(real, R.write) || below(real, R.own))) {
        close(fd);
        return 0;
    }
    set_ticket(t, fd);
    return 1;
}

// The last part of a file name that lies in the checked folder dfd: an existing plain file (O_PATH,
// so a link is taken as itself and refused), or with `make` a new file made in that folder.
// -1 when there is none; *missing tells that nothing of that name exists.
int open_in_folder(int dfd, const char *base, int make, int *missing)
{
    *missing = 0;
    for (int i = 0; i < MAKE_TRIES; i++) {
        int fd = openat(dfd, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (regular(fd))
                return fd;
            close(fd);
            return -1;
        }
        if (errno != ENOENT)
            return -1;
        if (!make) {
            *missing = 1;
            return -1;
        }
        fd = openat(dfd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// A file to write: its folder, links followed, must lie below a write root; the file itself is
// taken or made in that folder without following a link.  `make` 0 with `missing_ok` answers
// whether a missing file could be made (fd -1 in the ticket).
int admit_write(const char *host, int make, int missing_ok, cnf_ticket *t)
{
    std::string h = host;
    size_t slash = h.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : h.substr(0, slash);
    std::string base = slash == std::string::npos ? h : h.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        return 0;
    int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return 0;
    std::string real = fd_path(dfd);
    int missing = 0, fd = -1;
    if (!real.empty() && below(real, R.write))
        fd = open_in_folder(dfd, base.c_str(), make, &missing);
    close(dfd);
    if (fd >= 0) {
        set_ticket(t, fd);
        return 1;
    }
    return missing && missing_ok;
}

int judge(const char *name, const char *mode, int make, int missing_ok, cnf_ticket *t)
{
    char host[4096];
    if (!name || !w32_path_to_host(name, host, sizeof host))
        return 0;
    return writes(mode) ? admit_write(host, make, missing_ok, t) : admit_read(host, t);
}

}  // namespace

int cnf_set(const char *read_roots, const char *write_roots)
{
    cnf_clear();
    R.on = 1;
    add_own_roots();
    if (add_roots(read_roots, &R.read) && add_roots(write_roots, &R.write))
        return 1;
    R.read.clear();
    R.write.clear();
    return 0;
}

void cnf_clear(void)
{
    R.on = 0;
    R.read.clear();
    R.write.clear();
    R.own.clear();
}

int cnf_on(void) { return R.on; }

int cnf_admit(const char *name, const char *mode, int creates, cnf_ticket *t)
{
    t->fd = -1;
    t->path[0] = 0;
    if (!R.on)
        return 1;
    if (judge(name, mode, creates, 0, t))
        return 1;
    return refuse(name ? name : "", mode);
}

void cnf_drop(cnf_ticket *t)
{
    if (t->fd >= 0)
        close(t->fd);
    t->fd = -1;
}

int cnf_check(const char *name, const char *mode)
{
    if (!R.on)
        return 1;
    std::string n = name ? name : "";
    if (n.compare(0, 4, "[pf]") == 0 && library_dir())
        n = std::string(library_dir()) + "\\" + n.substr(4);
    cnf_ticket t{-1, ""};
    int ok = !n.empty() && n[0] != '[' && judge(n.c_str(), mode, 0, 1, &t);
    cnf_drop(&t);
    return ok ? 1 : refuse(name ? name : "", mode);
}
