#include "platform/win32/w32_file.h"

#include "platform/win32/w32_machine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int64_t i64;
typedef uint64_t u64;

namespace {

// The object behind a file handle.  Standard handles wrap descriptors 0 to 2 and never close
// them; a file made with FILE_FLAG_DELETE_ON_CLOSE keeps its host name so that closing removes it.
struct w32_file {
    int fd;
    bool is_std;
    bool delete_on_close;
    std::string host_path;
};

std::mutex std_lock;
HANDLE std_handles[3];
w32_device_open_fn device_open;

BOOL file_close(void *obj)
{
    w32_file *f = (w32_file *)obj;
    if (f->is_std) {
        // The entry is gone already: the next GetStdHandle makes a new one.  The object is
        // static and the descriptor belongs to the process.
        std::lock_guard<std::mutex> g(std_lock);
        std_handles[f->fd] = nullptr;
        return TRUE;
    }
    BOOL ok = TRUE;
    if (close(f->fd) != 0) {
        SetLastError(w32_error_from_errno(errno));
        ok = FALSE;
    }
    if (f->delete_on_close)
        unlink(f->host_path.c_str());
    delete f;
    return ok;
}

const w32_handle_ops file_ops = {"file", file_close};

w32_file *file_of(HANDLE h) { return (w32_file *)w32_handle_get(h, W32_KIND_FILE); }

BOOL fail(DWORD e)
{
    SetLastError(e);
    return FALSE;
}

// ENOENT means "path not found" when the folder itself is missing, as Windows distinguishes.
DWORD not_found_kind(const char *host)
{
    std::string dir(host);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        return ERROR_FILE_NOT_FOUND;
    dir.resize(slash == 0 ? 1 : slash);
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                : ERROR_PATH_NOT_FOUND;
}

int open_flags(DWORD access, DWORD disposition, int *flags)
{
    bool rd = access & GENERIC_READ, wr = access & GENERIC_WRITE;
    *flags = (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
    switch (disposition) {
    case CREATE_NEW: *flags |= O_CREAT | O_EXCL; return 1;
    case CREATE_ALWAYS: *flags |= O_CREAT | O_TRUNC; return 1;
    case OPEN_EXISTING: return 1;
    case OPEN_ALWAYS: *flags |= O_CREAT; return 1;
    case TRUNCATE_EXISTING:
        *flags |= O_TRUNC;
        return wr;
    default: return 0;
    }
}

// 100-nanosecond ticks since 1601 of a host time.
FILETIME filetime(i64 sec, i64 nsec)
{
    u64 t = sec <= -11644473600LL ? 0 : (u64)(sec + 11644473600LL) * 10000000u + (u64)nsec / 100u;
    return {(DWORD)t, (DWORD)(t >> 32)};
}

} // namespace

DWORD w32_error_from_errno(int e)
{
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EBADF: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ESPIPE: return ERROR_INVALID_FUNCTION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    default: return ERROR_INVALID_FUNCTION;
    }
}

void w32_set_device_open(w32_device_open_fn fn) { device_open = fn; }

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, void *security, DWORD disposition,
                          DWORD flags, HANDLE template_file)
{
    (void)share;
    (void)security;
    (void)template_file;
    if (!name || !*name)
        return SetLastError(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
    // Device names go to the device routing, never to the host file system.
    if (strncmp(name, "\\\\.\\", 4) == 0) {
        if (device_open)
            return device_open(name, access, share, disposition, flags);
        return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    }
    int oflags;
    if (!open_flags(access, disposition, &oflags))
        return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    char host[4096];
    if (!w32_path_to_host(name, host, sizeof host))
        return SetLastError(ERROR_FILENAME_EXCED_RANGE), INVALID_HANDLE_VALUE;
    struct stat st;
    bool existed = stat(host, &st) == 0;
    // Opened without blocking, so that a FIFO named as a file cannot stall the caller; only regular
    // files are accepted below, and blocking is restored for them.
    int fd = open(host, oflags | O_NONBLOCK, (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666);
    if (fd < 0) {
        DWORD e = errno == ENOENT ? not_found_kind(host) : w32_error_from_errno(errno);
        return SetLastError(e), INVALID_HANDLE_VALUE;
    }
    // Windows refuses to open a folder as a file; pipes, sockets and devices but the null device
    // are no files here either (a read from them could block or never end).
    if (fstat(fd, &st) != 0 || !w32_host_is_file(&st)) {
        close(fd);
        return SetLastError(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    w32_file *f = new w32_file{fd, false, (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0, host};
    HANDLE h = w32_handle_new(W32_KIND_FILE, f, &file_ops);
    if (!h) {
        close(fd);
        if (!existed && (oflags & O_CREAT))
            unlink(host);
        delete f;
        return SetLastError(ERROR_TOO_MANY_OPEN_FILES), INVALID_HANDLE_VALUE;
    }
    bool said_exists = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    SetLastError(said_exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Moves n bytes with the host call io (read or write), retrying after signals.  A read stops at
// the end of the file, and on a pipe or terminal after the first bytes (it answers what it has).
// A write that makes no progress fails with "disk full".
template <class Io>
static BOOL transfer(HANDLE h, char *buf, DWORD n, LPDWORD done, bool reading, Io io)
{
    if (done)
        *done = 0;
    w32_file *f = file_of(h);
    if (!f)
        return FALSE;
    DWORD moved = 0;
    BOOL ok = TRUE;
    while (moved < n) {
        ssize_t r = io(f->fd, buf + moved, n - moved);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (r == 0 && !reading)) {
            ok = fail(r < 0 ? w32_error_from_errno(errno) : ERROR_DISK_FULL);
            break;
        }
        moved += (DWORD)r;
        if (r == 0 || (reading && f->is_std))
            break;
    }
    if (done)
        *done = moved;
    return ok;
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD done, void *overlapped)
{
    return transfer(h, (char *)buf, n, done, true, [](int fd, char *p, size_t k) { return read(fd, p, k); });
}

// The room left on the machine's disk for this process's files (W32_DISK_ROOM_ENV); -1: the host
// disk's own.  Read at the first write.
static std::atomic<i64> disk_room{-2};

static i64 room_left(void)
{
    i64 r = disk_room.load(std::memory_order_acquire);
    if (r == -2) {
        const char *env = getenv(W32_DISK_ROOM_ENV);
        char *end = nullptr;
        long long v = env && *env ? strtoll(env, &end, 10) : -1;
        i64 want = end && !*end && v >= 0 ? (i64)v : -1;
        disk_room.compare_exchange_strong(r, want, std::memory_order_acq_rel);
        r = disk_room.load(std::memory_order_acquire);
    }
    return r;
}

// A write to a file takes room from the disk: what the room does not hold is not written.
static ssize_t write_within_room(int fd, const char *p, size_t k)
{
    i64 room = room_left();
    if (room < 0)
        return write(fd, p, k);
    for (;;) {
        size_t take = (size_t)std::min<i64>(room, (i64)k);
        if (take == 0)
            return 0;   // the disk is full
        if (disk_room.compare_exchange_weak(room, room - (i64)take, std::memory_order_acq_rel)) {
            ssize_t r = write(fd, p, take);
            if (r < (ssize_t)take)
                disk_room.fetch_add((i64)take - (r > 0 ? r : 0), std::memory_order_acq_rel);
            return r;
        }
    }
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD done, void *overlapped)
{
    w32_file *f = file_of(h);
    if (f && !f->is_std)
        return transfer(h, (char *)buf, n, done, false, write_within_room);
    return transfer(h, (char *)buf, n, done, false, [](int fd, char *p, size_t k) { return write(fd, p, k); });
}

DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, PLONG distance_high, DWORD method)
{
    w32_file *f = file_of(h);
    if (!f)
        return INVALID_SET_FILE_POINTER;
    int64_t move = distance_high ? (int64_t)(((uint64_t)(uint32_t)*distance_high << 32) | (uint32_t)distance)
                                 : (int64_t)distance;
    int64_t base = 0;
    if (method == FILE_CURRENT) {
        base = lseek(f->fd, 0, SEEK_CUR);
    } else if (method == FILE_END) {
        struct stat st;
        base = fstat(f->fd, &st) == 0 ? st.st_size : -1;
    } else if (method != FILE_BEGIN) {
        return SetLastError(ERROR_INVALID_PARAMETER), INVALID_SET_FILE_POINTER;
    }
    if (base < 0)
        return SetLastError(w32_error_from_errno(errno)), INVALID_SET_FILE_POINTER;
    int64_t target = base + move;
    if (target < 0 || (!distance_high && target > 0xFFFFFFFELL))
        return SetLastError(target < 0 ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER),
               INVALID_SET_FILE_POINTER;
    if (lseek(f->fd, target, SEEK_SET) < 0)
        return SetLastError(w32_error_from_errno(errno)), INVALID_SET_FILE_POINTER;
    if (distance_high)
        *distance_high = (LONG)(target >> 32);
    SetLastError(ERROR_SUCCESS);
    return (DWORD)target;
}

BOOL WINAPI FlushFileBuffers(HANDLE h)
{
    w32_file *f = file_of(h);
    if (!f)
        return FALSE;
    // Pipes and terminals hold nothing to commit.
    if (fsync(f->fd) != 0 && errno != EINVAL && errno != EROFS)
        return fail(w32_error_from_errno(errno));
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE h, LPDWORD size_high)
{
    w32_file *f = file_of(h);
    struct stat st;
    if (!f)
        return INVALID_FILE_SIZE;
    if (fstat(f->fd, &st) != 0)
        return SetLastError(w32_error_from_errno(errno)), INVALID_FILE_SIZE;
    if (size_high)
        *size_high = (DWORD)((uint64_t)st.st_size >> 32);
    SetLastError(ERROR_SUCCESS);
    return (DWORD)st.st_size;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION *info)
{
    w32_file *f = file_of(h);
    if (!f)
        return FALSE;
    struct statx sx;
    if (statx(f->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return fail(w32_error_from_errno(errno));
    memset(info, 0, sizeof *info);
    DWORD attr = 0;
    if (S_ISDIR(sx.stx_mode))
        attr |= FILE_ATTRIBUTE_DIRECTORY;
    if ((sx.stx_mode & 0222) == 0)
        attr |= FILE_ATTRIBUTE_READONLY;
    info->dwFileAttributes = attr ? attr : FILE_ATTRIBUTE_NORMAL;
    // The host may not know a birth time; zero then stands for "unknown" and stays stable.
    if (sx.stx_mask & STATX_BTIME)
        info->ftCreationTime = filetime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    info->ftLastAccessTime = filetime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    info->ftLastWriteTime = filetime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    uint64_t dev = ((uint64_t)sx.stx_dev_major << 32) | sx.stx_dev_minor;
    info->dwVolumeSerialNumber = (DWORD)(dev ^ (dev >> 32));
    info->nFileSizeHigh = (DWORD)(sx.stx_size >> 32);
    info->nFileSizeLow = (DWORD)sx.stx_size;
    info->nNumberOfLinks = sx.stx_nlink;
    info->nFileIndexHigh = (DWORD)(sx.stx_ino >> 32);
    info->nFileIndexLow = (DWORD)sx.stx_ino;
    return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR name)
{
    char host[4096];
    if (!name || !*name)
        return fail(ERROR_PATH_NOT_FOUND);
    if (!w32_path_to_host(name, host, sizeof host))
        return fail(ERROR_FILENAME_EXCED_RANGE);
    if (unlink(host) != 0)
        return fail(errno == ENOENT ? not_found_kind(host) : w32_error_from_errno(errno));
    return TRUE;
}

int w32_host_is_file(const struct stat *st)
{
    if (S_ISREG(st->st_mode))
        return 1;
    struct stat null_device;
    return S_ISCHR(st->st_mode) && stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
           st->st_rdev == null_device.st_rdev;
}

BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags)
{
    char host_from[4096], host_to[4096];
    if (!from || !*from || !to || !*to)
        return fail(ERROR_PATH_NOT_FOUND);
    if (!w32_path_to_host(from, host_from, sizeof host_from) || !w32_path_to_host(to, host_to, sizeof host_to))
        return fail(ERROR_FILENAME_EXCED_RANGE);
    struct stat st, from_st;
    if (lstat(host_to, &st) == 0) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING))
            return fail(ERROR_ALREADY_EXISTS);
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            return fail(ERROR_ACCESS_DENIED);
        // One file replacing another is swapped with it in one step and the old one then removed
        // under the name the new one had: a rename over an existing file makes ext4 start writing
        // the new file back at once (about half of the rename's cost; a page file of 46 MB took
        // 6 ms of system time to rename over its predecessor, 4 ms this way).  Not for a file
        // onto itself or another link of itself, which the removal would lose, nor where the
        // file system cannot swap (a plain rename then).
        if (S_ISREG(st.st_mode) && lstat(host_from, &from_st) == 0 && S_ISREG(from_st.st_mode) &&
            (from_st.st_dev != st.st_dev || from_st.st_ino != st.st_ino) &&
            renameat2(AT_FDCWD, host_from, AT_FDCWD, host_to, RENAME_EXCHANGE) == 0) {
            unlink(host_from);
            return TRUE;
        }
    }
    if (rename(host_from, host_to) != 0)
        return fail(errno == ENOENT ? not_found_kind(host_from) : w32_error_from_errno(errno));
    return TRUE;
}

DWORD WINAPI GetFileAttributesA(LPCSTR name)
{
    char host[4096];
    struct stat st;
    if (!name || !*name)
        return fail(ERROR_PATH_NOT_FOUND), INVALID_FILE_ATTRIBUTES;
    if (!w32_path_to_host(name, host, sizeof host))
        return fail(ERROR_FILENAME_EXCED_RANGE), INVALID_FILE_ATTRIBUTES;
    if (stat(host, &st) != 0)
        return fail(errno == ENOENT ? not_found_kind(host) : w32_error_from_errno(errno)), INVALID_FILE_ATTRIBUTES;
    DWORD attr = 0;
    if (S_ISDIR(st.st_mode))
        attr |= FILE_ATTRIBUTE_DIRECTORY;
    else if (!S_ISREG(st.st_mode))
        attr |= FILE_ATTRIBUTE_DEVICE;
    if ((st.st_mode & 0222) == 0)
        attr |= FILE_ATTRIBUTE_READONLY;
    SetLastError(ERROR_SUCCESS);
    return attr ? attr : FILE_ATTRIBUTE_NORMAL;
}

// The standard handles are made on first use and stay the same value until closed.
HANDLE WINAPI GetStdHandle(DWORD which)
{
    int fd = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
    if (fd < 0)
        return SetLastError(ERROR_INVALID_HANDLE), INVALID_HANDLE_VALUE;
    std::lock_guard<std::mutex> g(std_lock);
    if (std_handles[fd] && w32_handle_get(std_handles[fd], W32_KIND_FILE))
        return std_handles[fd];
    static w32_file std_files[3] = {{0, true, false, {}}, {1, true, false, {}}, {2, true, false, {}}};
    HANDLE h = w32_handle_new(W32_KIND_FILE, &std_files[fd], &file_ops);
    if (!h)
        return INVALID_HANDLE_VALUE;
    std_handles[fd] = h;
    return h;
}

// Raises the soft descriptor limit to at least count where the hard limit allows it.
UINT WINAPI SetHandleCount(UINT count)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return count;
    if (rl.rlim_cur < count && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= count)) {
        rl.rlim_cur = count;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur < count ? (UINT)rl.rlim_cur : count;
}

// The machine's temporary folder is "C:\TEMP\"; it is made when missing.
DWORD WINAPI GetTempPathA(DWORD size, LPSTR buf)
{
    static const char path[] = "C:\\TEMP\\";
    char host[4096];
    if (w32_path_to_host(path, host, sizeof host))
        mkdir(host, 0755);
    if (size < sizeof path)
        return (DWORD)sizeof path;
    memcpy(buf, path, sizeof path);
    return (DWORD)(sizeof path - 1);
}

// "<path>\<3 letters of prefix><4 hex digits>.TMP".  A non-zero unique number only forms the name;
// zero makes the function find a free number and create the file.
UINT WINAPI GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out)
{
    if (!path || !out)
        return fail(ERROR_INVALID_PARAMETER), 0;
    std::string dir(path);
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/')
        dir += '\\';
    std::string pre = std::string(prefix ? prefix : "").substr(0, 3);
    auto form = [&](UINT n) {
        char num[8];
        snprintf(num, sizeof num, "%04X", n & 0xFFFFu);
        return dir + pre + num + ".TMP";
    };
    if (form(0).size() + 1 > MAX_PATH)
        return fail(ERROR_FILENAME_EXCED_RANGE), 0;
    if (unique != 0) {
        std::string name = form(unique);
        memcpy(out, name.c_str(), name.size() + 1);
        return unique & 0xFFFFu;
    }
    // Shared by every thread that asks for a fresh name; exclusive create settles collisions.
    static std::atomic<UINT> next{(UINT)getpid()};
    for (int tries = 0; tries < 0xFFFF; tries++) {
        UINT n = (next++ & 0xFFFFu);
        if (n == 0)
            continue;
        std::string name = form(n);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            memcpy(out, name.c_str(), name.size() + 1);
            return n;
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            return 0;
    }
    return fail(ERROR_FILE_EXISTS), 0;
}
