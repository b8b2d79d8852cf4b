#include "platform/win32/w32_ipc.h"

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_machine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <atomic>
#include <climits>
#include <linux/futex.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t MAGIC = 0x50465733; // "PFW3"
constexpr uint32_t VERSION = 3;

std::mutex spaces_lock;
// Attached tables, kept mapped for the life of the process; never destroyed, because threads that
// end during exit still release their mutexes in them.
std::vector<ipc_space *> &spaces = *new std::vector<ipc_space *>;

void read_boot_id(char *out, size_t n)
{
    memset(out, 0, n);
    FILE *f = fopen("/proc/sys/kernel/random/boot_id", "re");
    if (!f)
        return;
    if (!fgets(out, (int)n, f))
        out[0] = 0;
    fclose(f);
}

// Start time (field 22 of /proc/PID/stat) and state of a process or task; 0 when it is gone.
uint64_t stat_start(const char *path, char *state)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    char *p = strrchr(buf, ')');
    if (!p)
        return 0;
    unsigned long long start = 0;
    char st = 0;
    if (sscanf(p + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
               &st, &start) != 2)
        return 0;
    if (state)
        *state = st;
    return start;
}

bool proc_alive(const ipc_proc &p)
{
    char path[64], st = 0;
    snprintf(path, sizeof path, "/proc/%d/stat", p.pid);
    uint64_t start = stat_start(path, &st);
    return start != 0 && start == p.start && st != 'Z' && st != 'X';
}

void futex_wake_all(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// Wakes every waiter of every process on the table.  Called with the table lock held, so a waiter
// that read a counter under the lock either sees the new value or is already asleep on it.
void wake_seg(ipc_seg *s)
{
    std::atomic_ref<uint32_t>(s->wake_seq).fetch_add(1, std::memory_order_release);
    futex_wake_all(&s->wake_seq);
    for (ipc_slot &sl : s->slots)
        if (sl.sleepers) {
            std::atomic_ref<uint32_t>(sl.wake_seq).fetch_add(1, std::memory_order_release);
            futex_wake_all(&sl.wake_seq);
        }
}

void init_seg(ipc_seg *s)
{
    memset((void *)s, 0, sizeof *s);
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&s->lock, &ma);
    pthread_mutexattr_destroy(&ma);
    for (ipc_slot &sl : s->slots)
        sl.owner_proc = -1;
    read_boot_id(s->boot, sizeof s->boot);
    s->version = VERSION;
    s->magic = MAGIC;
}

// Mapping files left by a table that is being remade belong to nobody.
void remove_map_files(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, "map-", 4) == 0)
            unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
}

void free_slot(ipc_space *sp, int i)
{
    ipc_slot &sl = sp->seg->slots[i];
    if (sl.kind == IPC_MAPPING)
        unlink(ipc_map_path(sp, i).c_str());
    uint32_t serial = sl.serial;
    memset(&sl, 0, sizeof sl);
    sl.owner_proc = -1;
    sl.serial = serial + 1;
}

void drop_user_bit(ipc_space *sp, int i, int p)
{
    ipc_slot &sl = sp->seg->slots[i];
    sl.users &= ~(1ull << p);
    if (sl.users == 0)
        free_slot(sp, i);
}

// Clears the entries of processes that died: their references go, their mutexes are abandoned.
void collect_dead(ipc_space *sp)
{
    ipc_seg *s = sp->seg;
    for (int p = 0; p < IPC_PROCS; p++) {
        if (p == sp->me || s->procs[p].pid == 0 || proc_alive(s->procs[p]))
            continue;
        for (int i = 0; i < IPC_SLOTS; i++) {
            ipc_slot &sl = s->slots[i];
            if (sl.kind == IPC_MUTEX && sl.owner_proc == p) {
                sl.owner_proc = -1;
                sl.count = 0;
                sl.abandoned = 1;
            }
            if (sl.kind != IPC_FREE && (sl.users & (1ull << p)))
                drop_user_bit(sp, i, p);
        }
        s->procs[p] = {};
    }
    // A process that died inside the lock between making a slot and taking its reference left a
    // slot nobody holds: free it, or it would be lost for good.
    for (int i = 0; i < IPC_SLOTS; i++)
        if (s->slots[i].kind != IPC_FREE && s->slots[i].users == 0)
            free_slot(sp, i);
    wake_seg(s);
}

void lock_seg(ipc_seg *s, ipc_space *sp)
{
    int r = pthread_mutex_lock(&s->lock);
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(&s->lock);
        if (sp)
            collect_dead(sp);
    }
}

void wake_all_spaces(void)
{
    std::vector<ipc_space *> copy;
    {
        std::lock_guard<std::mutex> g(spaces_lock);
        copy = spaces;
    }
    for (ipc_space *sp : copy) {
        ipc_lock(sp);
        wake_seg(sp->seg);
        ipc_unlock(sp);
    }
}

// Maps the machine's table, making it when it is missing, of another version or from before a
// restart.  The file lock serialises making and joining; it dies with its holder, so no stale
// state can block a later process.
ipc_space *attach(const std::string &dir)
{
    std::string folder = dir + "/ipc";
    mkdir(dir.c_str(), 0755);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    int fd = open((folder + "/objects").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    flock(fd, LOCK_EX);
    struct stat st;
    fstat(fd, &st);
    bool fresh = (size_t)st.st_size != sizeof(ipc_seg);
    if (fresh && ftruncate(fd, sizeof(ipc_seg)) != 0) {
        flock(fd, LOCK_UN);
        close(fd);
        SetLastError(ERROR_DISK_FULL);
        return nullptr;
    }
    void *m = mmap(nullptr, sizeof(ipc_seg), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        flock(fd, LOCK_UN);
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto *s = (ipc_seg *)m;
    char boot[40];
    read_boot_id(boot, sizeof boot);
    if (fresh || s->magic != MAGIC || s->version != VERSION || memcmp(s->boot, boot, sizeof boot) != 0) {
        remove_map_files(folder);
        init_seg(s);
    }
    auto *sp = new ipc_space();
    sp->seg = s;
    sp->dir = dir;
    sp->me = -1;
    lock_seg(s, sp);
    collect_dead(sp);
    sp->me = ipc_process_entry(sp, getpid());
    pthread_mutex_unlock(&s->lock);
    flock(fd, LOCK_UN);
    close(fd);
    if (sp->me < 0) {
        munmap(m, sizeof(ipc_seg));
        delete sp;
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    return sp;
}

// A machine whose folder cannot hold the table still gets threads, events and the rest, in a
// table of this process alone: named objects then do not reach other processes, which is said
// once on standard error.
ipc_space *attach_private(const std::string &dir)
{
    void *m = mmap(nullptr, sizeof(ipc_seg), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    auto *s = (ipc_seg *)m;
    init_seg(s);
    auto *sp = new ipc_space();
    sp->seg = s;
    sp->dir = dir;
    char st = 0;
    s->procs[0] = {getpid(), stat_start("/proc/self/stat", &st)};
    sp->me = 0;
    fprintf(stderr, "win32: machine folder %s/ipc unusable; named objects stay in this process\n", dir.c_str());
    return sp;
}

} // namespace

ipc_space *ipc_current(void)
{
    std::string dir = w32_machine_dir();
    std::lock_guard<std::mutex> g(spaces_lock);
    for (ipc_space *sp : spaces)
        if (sp->dir == dir)
            return sp;
    ipc_space *sp = attach(dir);
    if (!sp)
        sp = attach_private(dir);
    if (sp) {
        spaces.push_back(sp);
        w32_clock_on_change(wake_all_spaces);
    }
    return sp;
}

void ipc_lock(ipc_space *sp) { lock_seg(sp->seg, sp); }
void ipc_unlock(ipc_space *sp) { pthread_mutex_unlock(&sp->seg->lock); }
void ipc_broadcast(ipc_space *sp) { wake_seg(sp->seg); }

enum { WAKE_SLOT = 1, WAKE_TABLE = 2 };

uint32_t ipc_signal(ipc_space *sp, int slot)
{
    ipc_seg *s = sp->seg;
    ipc_slot &sl = s->slots[slot];
    uint32_t what = 0;
    std::atomic_ref<uint32_t>(sl.wake_seq).fetch_add(1, std::memory_order_release);
    if (sl.sleepers)
        what |= WAKE_SLOT;
    if (s->sleepers) {
        std::atomic_ref<uint32_t>(s->wake_seq).fetch_add(1, std::memory_order_release);
        what |= WAKE_TABLE;
    }
    return what;
}

// A sleeper that read a counter before it was bumped either finds it moved when it goes to sleep
// or is asleep already and woken here; one that reads it later took the lock after the change and
// saw it.  The words stay mapped for the life of the process, so a late wake is harmless.
void ipc_wake(ipc_space *sp, int slot, uint32_t what)
{
    if (what & WAKE_SLOT)
        futex_wake_all(&sp->seg->slots[slot].wake_seq);
    if (what & WAKE_TABLE)
        futex_wake_all(&sp->seg->wake_seq);
}

void ipc_wait(ipc_space *sp, int slot, uint64_t real_ms)
{
    ipc_seg *s = sp->seg;
    uint32_t *word = slot >= 0 ? &s->slots[slot].wake_seq : &s->wake_seq;
    uint32_t *sleepers = slot >= 0 ? &s->slots[slot].sleepers : &s->sleepers;
    uint32_t seen = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
    ++*sleepers;
    pthread_mutex_unlock(&s->lock);
    timespec rel;
    rel.tv_sec = (time_t)(real_ms / 1000);
    rel.tv_nsec = (long)(real_ms % 1000) * 1000000;
    // Returns at once when the counter moved since it was read under the lock.
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &rel, nullptr, 0);
    lock_seg(s, sp);
    if (*sleepers)   // zero when the slot was freed and cleared meanwhile
        --*sleepers;
}

int ipc_find(ipc_space *sp, const char *name)
{
    for (int i = 0; i < IPC_SLOTS; i++) {
        const ipc_slot &sl = sp->seg->slots[i];
        if (sl.kind != IPC_FREE && sl.name[0] && strcmp(sl.name, name) == 0)
            return i;
    }
    return -1;
}

int ipc_alloc(ipc_space *sp, uint32_t kind, const char *name)
{
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < IPC_SLOTS; i++) {
            ipc_slot &sl = sp->seg->slots[i];
            if (sl.kind != IPC_FREE)
                continue;
            uint32_t serial = sl.serial;
            memset(&sl, 0, sizeof sl);
            sl.kind = kind;
            sl.owner_proc = -1;
            sl.serial = serial + 1;
            snprintf(sl.name, sizeof sl.name, "%s", name ? name : "");
            ipc_ref(sp, i);
            return i;
        }
        collect_dead(sp);   // a full table may hold the objects of processes that died
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
}

void ipc_ref(ipc_space *sp, int slot)
{
    sp->local[slot]++;
    sp->seg->slots[slot].users |= 1ull << sp->me;
}

void ipc_unref(ipc_space *sp, int slot)
{
    if (sp->local[slot] == 0)
        return;
    if (--sp->local[slot] == 0)
        drop_user_bit(sp, slot, sp->me);
}

int ipc_owner_dead(ipc_space *sp, int slot)
{
    const ipc_slot &sl = sp->seg->slots[slot];
    if (sl.kind != IPC_MUTEX || sl.owner_proc < 0)
        return 0;
    if (sl.owner_proc >= IPC_PROCS)
        return 1;   // a damaged table: no such process, so no owner
    const ipc_proc &p = sp->seg->procs[sl.owner_proc];
    if (p.pid == 0 || !proc_alive(p))
        return 1;
    char path[96], st = 0;
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", p.pid, sl.owner_tid);
    return stat_start(path, &st) == 0 || st == 'Z' || st == 'X';
}

std::string ipc_map_path(ipc_space *sp, int slot)
{
    char name[64];
    snprintf(name, sizeof name, "/ipc/map-%d-%u", slot, sp->seg->slots[slot].serial);
    return sp->dir + name;
}

void ipc_abandon_thread(int tid)
{
    std::vector<ipc_space *> copy;
    {
        std::lock_guard<std::mutex> g(spaces_lock);
        copy = spaces;
    }
    for (ipc_space *sp : copy) {
        ipc_lock(sp);
        for (ipc_slot &sl : sp->seg->slots)
            if (sl.kind == IPC_MUTEX && sl.owner_proc == sp->me && sl.owner_tid == tid) {
                sl.owner_proc = -1;
                sl.count = 0;
                sl.abandoned = 1;
            }
        ipc_broadcast(sp);
        ipc_unlock(sp);
    }
}

int ipc_process_entry(ipc_space *sp, int pid)
{
    char path[64], st = 0;
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    uint64_t start = stat_start(path, &st);
    for (int pass = 0; pass < 2; pass++) {
        int free_entry = -1;
        for (int p = 0; p < IPC_PROCS; p++) {
            const ipc_proc &e = sp->seg->procs[p];
            if (e.pid == pid && e.start == start)
                return p;
            if (e.pid == 0 && free_entry < 0)
                free_entry = p;
        }
        if (free_entry >= 0) {
            sp->seg->procs[free_entry] = {pid, start};
            return free_entry;
        }
        if (sp->me >= 0)
            collect_dead(sp);   // a full list may hold processes that ended since anyone looked
    }
    return -1;
}

void ipc_give(ipc_space *sp, int slot, int p) { sp->seg->slots[slot].users |= 1ull << p; }

void ipc_collect(ipc_space *sp) { collect_dead(sp); }

int ipc_tid(void) { return (int)gettid(); }
