// The confinement door (contract in confine.h).
#include "pfvra/mswin32/confine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "platform/win32/w32_machine.h"
#include "platform/win32/win32.h"

// The flusher of a page file being written.  The writer asks for a flush as the file grows; the
// thread brings the file's written bytes to the disk while the page goes on being made, so the
// commit's own flush (which must reach the disk before the rename) finds little left: on a disk
// whose flush costs by the bytes, most of a big page's flush overlaps its rendering.  Asks made
// while a flush runs fold into one flush after it.  A failed flush is kept: the
// descriptor reports a write error once, and the commit must still see it.  The thread ends, and
// is joined, before the place's descriptor closes.  Before its first flush it drops the cached
// pages of the file the page will replace (and closes that): otherwise the commit's rename, or
// the close after it, would drop them (about 3.5 ms for a 46 MB page) at the end of the job.
struct cnf_flusher {
    std::mutex lock;
    std::condition_variable wake;
    int fd = -1;
    int replaced = -1;    // the place's replaced file, read-only, or -1
    bool asked = false;   // a flush waits to start
    bool stop = false;
    bool failed = false;  // a flush answered an error
    std::thread thread;
};

namespace {

// Roots of one kind: their real host paths, and the real paths of the folders they were named
// through (see add_ways).
struct root_list {
    std::vector<std::string> real, ways;
    void clear() { real.clear(), ways.clear(); }
};

struct roots_state {
    int on;
    root_list read, write, own;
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

// The folders a root was named through ("/data" for "/data/out"), kept by their real paths: a
// walk to the root by its own name passes them even where the root's real path does not (when
// "/data/out" is a link to "/mnt/x/out").
void add_ways(const std::string &host, root_list *out)
{
    char cwd[PATH_MAX];
    std::string path = host[0] == '/' ? host : getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + host : "";
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string real = real_folder(at ? path.substr(0, at) : "/");
        if (!real.empty())
            out->ways.push_back(real);
    }
}

// Adds a folder named in Windows or host form to out: 0 when it is no folder.
int add_root(const char *name, root_list *out)
{
    std::string real = real_windows_folder(name);
    char host[4096];
    if (real.empty() || !w32_path_to_host(name, host, sizeof host))
        return 0;
    out->real.push_back(real);
    add_ways(host, out);
    return 1;
}

// Adds the folders of a ';' list to out, each mapped to the host as file names are (so host and
// Windows forms both serve); 0 with ERR_CONFINE_ROOT at the first that is no folder.
int add_roots(const char *list, root_list *out)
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
        if (!add_root(one.c_str(), out))
            return err_issue_s(ERR_CONFINE_ROOT, one.c_str()), 0;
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
    if (n && n < sizeof windows)
        add_root((std::string(windows) + "\\Fonts").c_str(), &R.own);
    if (library_dir())
        add_root(library_dir(), &R.own);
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

// host split into its folder and last part; 0 when the last part names no file.
int split_host(const std::string &host, std::string *dir, std::string *base)
{
    size_t slash = host.rfind('/');
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
    *base = slash == std::string::npos ? host : host.substr(slash + 1);
    return !base->empty() && *base != "." && *base != ".." && base->size() < sizeof(cnf_place{}.base) - 1;
}

// ---- folders walked part by part
//
// The folder of a file opened by name is reached by walking its name one part at a time from "/"
// (or from the current folder, or from a given folder), each part opened with O_NOFOLLOW, so the
// kernel never follows a link on the way.  A link met is read and its target walked in its place
// (at most WALK_LINKS links, as the kernel allows), "." and ".." are taken as the folders they are.
// While roots are set, every folder the walk stands in is judged by what its descriptor is: a
// root (a write root for a file to write, any readable root for one to read), a folder below
// one, or a folder on the way to one ("/", "/tmp", ... above a root, and the folders a root was
// named through).  The walk ends at the first other folder, before anything in it is looked at:
// - a link inside a write root to a folder inside it serves, one leading elsewhere is refused;
// - a name that passes through a folder outside the roots ("w/../o/x/..") is refused there,
//   whatever that folder holds, and the refusal reads as that of any other name;
// - an accomplice swapping links meanwhile changes only which judged folder the walk reaches.

constexpr int WALK_LINKS = 40;
constexpr int WALK_PARTS = 4096;   // parts walked in all, links' targets included

// True when `path` is a root of the list, lies below one or on the way to one (an ancestor of
// one, or a folder it was named through).
bool in_or_on_the_way(const std::string &path, const root_list &l)
{
    if (below(path, l.real))
        return true;
    for (const std::string &way : l.ways)
        if (path == way)
            return true;
    for (const std::string &r : l.real)
        if (path == "/" || (r.compare(0, path.size(), path) == 0 && (r.size() == path.size() || r[path.size()] == '/')))
            return true;
    return false;
}

// Whether a walk to a file to write (or with `read`, to read) may stand in the folder dfd
// (always, unconfined).
bool may_stand_in(int dfd, bool read)
{
    if (!R.on)
        return true;
    std::string real = fd_path(dfd);
    if (real.empty())
        return false;
    return in_or_on_the_way(real, R.write) || (read && (in_or_on_the_way(real, R.read) || in_or_on_the_way(real, R.own)));
}

// The parts of a name pushed in front of those still to walk (so the first part is walked next).
void push_parts(const std::string &name, std::vector<std::string> *todo)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at <= name.size();) {
        size_t end = name.find('/', at);
        if (end == std::string::npos)
            end = name.size();
        std::string one = name.substr(at, end - at);
        if (!one.empty() && one != ".")
            parts.push_back(one);
        at = end + 1;
    }
    todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

// One step of a walk from the folder dfd: the folder `part` names there, or, when `part` is a
// link, the folder its target is walked from (its parts pushed to be walked next; *stayed set
// when that is dfd itself).  -1 with errno set when there is none.
int walk_step(int dfd, const std::string &part, std::vector<std::string> *todo, int *links, bool *stayed)
{
    *stayed = false;
    int next = openat(dfd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0 || (errno != ENOTDIR && errno != ELOOP))
        return next;
    char target[PATH_MAX];
    ssize_t n = readlinkat(dfd, part.c_str(), target, sizeof target - 1);
    if (n <= 0 || ++*links > WALK_LINKS)
        return errno = n <= 0 ? ENOTDIR : ELOOP, -1;
    target[n] = 0;
    push_parts(target, todo);
    *stayed = target[0] != '/';
    return *stayed ? fcntl(dfd, F_DUPFD_CLOEXEC, 0) : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The end of a walk: the folder dfd, judged (below a write root while roots are set, for a
// write; a read judges the file), opened O_RDONLY when `flags` asks and it is readable (so it can
// be synced), else as it is.
int walk_end(int dfd, int flags, bool read)
{
    std::string real = R.on && !read ? fd_path(dfd) : "";
    if (R.on && !read && (real.empty() || !below(real, R.write.real))) {
        close(dfd);
        return errno = EACCES, -1;
    }
    int readable = flags == O_PATH ? -1 : openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0)
        return dfd;
    close(dfd);
    return readable;
}

// A descriptor of the folder `name` walked to from `from` (-1: from "/" for an absolute name, from
// the current folder for another), judged as above for a file to write (with `read`, to read);
// `flags` O_PATH or O_RDONLY.  -1 with errno
// set when the walk ends early.  The current folder is where the caller stands, not a place the
// job chose: the walk starts there unjudged (with the links there), and judges where it goes.
int walk_folder(int from, const std::string &name, int flags, bool read)
{
    if (name.empty())
        return errno = ENOENT, -1;
    std::vector<std::string> todo;   // parts still to walk, the next one last
    push_parts(name, &todo);
    bool relative = name[0] != '/', start = from < 0 && relative;
    int dfd = from >= 0 && relative ? fcntl(from, F_DUPFD_CLOEXEC, 0)
                                    : open(relative ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int links = 0, steps = 0;
    while (dfd >= 0 && !todo.empty()) {
        if ((!start && !may_stand_in(dfd, read)) || ++steps > WALK_PARTS) {
            close(dfd);
            return errno = EACCES, -1;
        }
        std::string part = todo.back();
        todo.pop_back();
        bool stayed;
        int next = walk_step(dfd, part, &todo, &links, &stayed), e = errno;
        start = start && stayed;
        close(dfd);
        errno = e;
        dfd = next;
    }
    return dfd < 0 ? -1 : walk_end(dfd, flags, read);
}

// The folder of a host file name walked to (O_PATH) for a read or a write, with the name's last
// part in *base; -1 when the walk ends early or the last part names no file.
int walk_to_folder(const char *host, bool read, std::string *base)
{
    std::string dir;
    return split_host(host, &dir, base) ? walk_folder(-1, dir, O_PATH, read) : -1;
}

// A file to read: its folder walked to as for a write, but among every readable root; the last
// part opened following a link (so a link to a readable file serves) and what it leads to must
// be a plain file below a readable root.
int admit_read(const char *host, cnf_ticket *t)
{
    std::string base;
    int dfd = walk_to_folder(host, true, &base);
    if (dfd < 0)
        return 0;
    int fd = openat(dfd, base.c_str(), O_PATH | O_CLOEXEC);
    close(dfd);
    if (fd < 0)
        return 0;
    std::string real = fd_path(fd);
    if (!regular(fd) || real.empty() || !(below(real, R.read.real) || below(real, R.write.real) || below(real, R.own.real))) {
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

// A file to write: its folder, walked without the kernel following a link, must lie below a write
// root; the file itself is taken or made in that folder without following a link.  `make` 0 with
// `missing_ok` answers whether a missing file could be made (fd -1 in the ticket).
int admit_write(const char *host, int make, int missing_ok, cnf_ticket *t)
{
    std::string base;
    int dfd = walk_to_folder(host, false, &base);
    if (dfd < 0)
        return 0;
    int missing = 0, fd = open_in_folder(dfd, base.c_str(), make, &missing);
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

// ---- whole files put in place

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder a page goes in, walked to and judged, with the last part of the name in it: a link
// as the last part is followed to its target (its folder walked from the link's own folder).  0
// when the name leads nowhere a page may be written.
int place_folder(const char *host_name, cnf_place *p)
{
    std::string dir, base;
    if (!split_host(host_name, &dir, &base))
        return 0;
    int dfd = walk_folder(-1, dir, O_RDONLY, false);
    for (int links = 0; dfd >= 0; links++) {
        struct stat st;
        if (fstatat(dfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            p->dir = dfd;
            memcpy(p->base, base.c_str(), base.size() + 1);
            snprintf(p->part, sizeof p->part, "%s.part", p->base);
            return 1;
        }
        char target[PATH_MAX];
        ssize_t n = links < CNF_PLACE_LINKS ? readlinkat(dfd, base.c_str(), target, sizeof target - 1) : -1;
        int next = -1;
        if (n > 0) {
            target[n] = 0;
            if (split_host(target, &dir, &base))
                next = walk_folder(dfd, dir, O_RDONLY, false);
        }
        close(dfd);
        dfd = next;
    }
    return 0;
}

// NAME.part made new in the place's folder and locked: a stale one (no job holds its lock) is
// removed first; one that a running job writes is left alone.
int place_part(cnf_place *p)
{
    for (int i = 0; i < MAKE_TRIES; i++) {
        int fd = openat(p->dir, p->part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                p->fd = fd;
                return 1;
            }
            close(fd);
            return 0;
        }
        if (errno != EEXIST)
            return 0;
        int old = openat(p->dir, p->part, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat a, b;
        int stale = old >= 0 && fstat(old, &a) == 0 && S_ISREG(a.st_mode) && flock(old, LOCK_EX | LOCK_NB) == 0 &&
                    fstatat(p->dir, p->part, &b, AT_SYMLINK_NOFOLLOW) == 0 && same_file(a, b);
        if (stale)
            unlinkat(p->dir, p->part, 0);
        if (old >= 0)
            close(old);
        if (!stale)
            return 0;
    }
    return 0;
}

// The places open in this process, found by their key.
std::mutex places_lock;
std::vector<cnf_place *> places;

// An open of `host` for writing that names an open place's NAME.part: the ticket holds that file.
int admit_placed(const char *host, cnf_ticket *t)
{
    std::lock_guard<std::mutex> g(places_lock);
    for (cnf_place *p : places)
        if (strcmp(p->key, host) == 0) {
            int fd = fcntl(p->fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                return 0;
            set_ticket(t, fd);
            return 1;
        }
    return 0;
}

int (*flush_call)(int) = fdatasync;

void flusher_main(cnf_flusher *f)
{
    if (f->replaced >= 0) {   // only a hint: the file's bytes are on the disk or on their way
        posix_fadvise(f->replaced, 0, 0, POSIX_FADV_DONTNEED);
        close(f->replaced);
        f->replaced = -1;
    }
    std::unique_lock<std::mutex> g(f->lock);
    for (;;) {
        f->wake.wait(g, [f] { return f->asked || f->stop; });
        if (f->stop)
            return;
        f->asked = false;
        g.unlock();
        int ok = flush_call(f->fd) == 0;
        g.lock();
        if (!ok)
            f->failed = true;
    }
}

// The place's flusher, made at the first ask: null when no thread can be had.
cnf_flusher *flusher_of(cnf_place *p)
{
    if (p->flusher)
        return p->flusher;
    cnf_flusher *f = new (std::nothrow) cnf_flusher;
    if (!f)
        return nullptr;
    f->fd = p->fd;
    f->replaced = p->replaced;
    try {
        f->thread = std::thread(flusher_main, f);
    } catch (const std::system_error &) {
        delete f;
        return nullptr;
    }
    p->replaced = -1;
    return p->flusher = f;
}

// Ends the place's flusher, waiting for a flush under way: 1, or 0 when a flush failed.
int flusher_end(cnf_place *p)
{
    cnf_flusher *f = p->flusher;
    if (!f)
        return 1;
    {
        std::lock_guard<std::mutex> g(f->lock);
        f->stop = true;
    }
    f->wake.notify_one();
    f->thread.join();
    int ok = !f->failed;
    delete f;
    p->flusher = nullptr;
    return ok;
}

// No open of NAME.part finds the place's descriptor any more.
void unlist_place(cnf_place *p)
{
    std::lock_guard<std::mutex> g(places_lock);
    for (size_t i = 0; i < places.size(); i++)
        if (places[i] == p)
            places.erase(places.begin() + (long)i--);
}

void place_close(cnf_place *p)
{
    flusher_end(p);
    unlist_place(p);
    if (p->fd >= 0)
        close(p->fd);
    if (p->dir >= 0)
        close(p->dir);
    if (p->replaced >= 0)
        close(p->replaced);
    p->fd = p->dir = p->replaced = -1;
}

// The plain file at the place's name, opened read-only for its cached pages to be dropped (see
// cnf_flusher), or -1.
int open_replaced(const cnf_place *p)
{
    int fd = openat(p->dir, p->base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// ---- files let go behind a commit

// The last closes a commit leaves wait on the disk (on a file system that discards freed
// blocks): the page file's close gives back the blocks set aside for its growth (up to 3 ms for
// a 46 MB page on ext4), and the close of the file it replaced frees that one's blocks and drops
// its cached pages (about 11 ms; inside the rename, were nothing else holding the old file).  The
// commit holds the old file by a path descriptor (which opens nothing of it) across the rename,
// and a thread of its own closes both while the job goes on or ends.  One such thread at a time;
// the next let-go and cnf_place_settle wait for it, and so does, at the latest, the destructor of
// a static when the process exits or the library is unloaded (no thread outlives the code it
// runs).
std::mutex behind_lock;
std::thread *behind;

void settle_behind(void)
{
    std::lock_guard<std::mutex> g(behind_lock);
    if (!behind)
        return;
    behind->join();
    delete behind;
    behind = nullptr;
}

struct behind_settler {
    ~behind_settler() { settle_behind(); }
} behind_settled_at_exit;

// Closes two descriptors (either may be -1) on the let-go thread, or here when no thread can be
// had.
void let_go_behind(int a, int b)
{
    settle_behind();
    std::lock_guard<std::mutex> g(behind_lock);
    try {
        behind = new std::thread([a, b] {
            if (a >= 0)
                close(a);
            if (b >= 0)
                close(b);
        });
    } catch (const std::exception &) {   // no memory or no thread
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
}

int place_refuse(const char *name)
{
    return R.on ? refuse(name, "wb") : (err_issue_s(ERR_PLACE_NO_FILE, name), 0);
}

}  // namespace

int cnf_place_begin(const char *name, const char *part_name, cnf_place *p)
{
    p->dir = p->fd = p->replaced = -1;
    p->behind = 0;
    p->flusher = nullptr;
    p->base[0] = p->part[0] = p->key[0] = 0;
    char host[4096];
    if (!name || !w32_path_to_host(name, host, sizeof host))
        return place_refuse(name ? name : "");
    errno = 0;
    if (!place_folder(host, p)) {
        // Unconfined, a folder that is not there is said as such (a confined job's refusal reads
        // the same whatever lies outside).
        if (!R.on && (errno == ENOENT || errno == ENOTDIR))
            return err_issue_s(ERR_PLACE_NO_FOLDER, name), 0;
        return place_refuse(name);
    }
    // Only a plain file, or nothing, may be replaced.
    struct stat st;
    int exists = fstatat(p->dir, p->base, &st, AT_SYMLINK_NOFOLLOW) == 0;
    int no_file = exists && !S_ISREG(st.st_mode);
    errno = 0;
    if (no_file || !place_part(p)) {
        int e = errno;
        place_close(p);
        if (R.on || no_file || e == 0 || e == EEXIST || e == EACCES || e == EPERM || e == EROFS)
            return place_refuse(name);
        return err_cannot_open(name), 0;
    }
    // The key is the part's name mapped now that the file exists, as an open will map it.
    if (!part_name || !w32_path_to_host(part_name, p->key, sizeof p->key)) {
        cnf_place_discard(p);
        return place_refuse(name);
    }
    if (exists && st.st_size >= CNF_WRITE_BEHIND)
        p->replaced = open_replaced(p);
    std::lock_guard<std::mutex> g(places_lock);
    places.push_back(p);
    return 1;
}

int cnf_place_commit(cnf_place *p, const char *name)
{
    // A page file is never empty: an empty one was written under another name (the file layers
    // took the part's name elsewhere), and is no page.
    struct stat st;
    int flushed = flusher_end(p);
    int ok = flushed && p->fd >= 0 && fstat(p->fd, &st) == 0 && st.st_size > 0 && fsync(p->fd) == 0;
    // The file replaced, held (O_PATH opens nothing of it, whatever it is).
    int replaced = ok ? openat(p->dir, p->base, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (!ok || renameat(p->dir, p->part, p->dir, p->base) != 0) {
        if (replaced >= 0)
            close(replaced);   // still linked under the name: nothing to free
        err_issue_s(604000, name);
        cnf_place_discard(p);
        return 0;
    }
    fsync(p->dir);   // the new name too survives a crash (before the let-go's disk work)
    unlist_place(p);
    let_go_behind(p->fd, replaced);
    p->fd = -1;
    place_close(p);
    return 1;
}

void cnf_place_settle(void) { settle_behind(); }

void cnf_place_write_behind(cnf_place *p)
{
    struct stat st;
    if (p->fd < 0 || fstat(p->fd, &st) != 0 || st.st_size - p->behind < CNF_WRITE_BEHIND)
        return;
    off_t at = st.st_size;
    if (cnf_flusher *f = flusher_of(p)) {
        {
            std::lock_guard<std::mutex> g(f->lock);
            f->asked = true;
        }
        f->wake.notify_one();
    } else {
        // Only a hint: a failure shows, if at all, in the commit's own flush.
        sync_file_range(p->fd, p->behind, at - p->behind, SYNC_FILE_RANGE_WRITE);
    }
    p->behind = at;
}

void cnf_set_flush_call(int (*flush)(int fd))
{
    flush_call = flush ? flush : fdatasync;
}

void cnf_place_discard(cnf_place *p)
{
    struct stat a, b;
    if (p->fd >= 0 && p->dir >= 0 && fstat(p->fd, &a) == 0 &&
        fstatat(p->dir, p->part, &b, AT_SYMLINK_NOFOLLOW) == 0 && same_file(a, b))
        unlinkat(p->dir, p->part, 0);
    place_close(p);
}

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
    char host[4096];
    if (name && mode && mode[0] == 'w' && w32_path_to_host(name, host, sizeof host) && admit_placed(host, t))
        return 1;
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
