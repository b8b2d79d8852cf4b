// Named shared memory: a mapping object is a slot of the machine's table and a file below
// "<machine>/ipc" that every view maps shared.  The file goes when the last handle and view of the
// object, in any process, goes.
#include "platform/win32/w32_sync.h"
#include "platform/win32/w32_sync_private.h"

#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct view {
    ipc_space *sp;
    int slot;
    size_t length;   // bytes mapped from the page-aligned start
    void *base;      // page-aligned start of the host mapping
};

std::mutex views_lock;
std::map<const void *, view> views;   // by the address MapViewOfFile returned

struct mapping_init { uint64_t size; };

} // namespace

HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                                 DWORD size_low, LPCSTR name)
{
    uint64_t size = (uint64_t)size_high << 32 | size_low;
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_SUPPORTED);   // only memory blocks are used by the system
        return nullptr;
    }
    if (size == 0 || size > (1ull << 32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    mapping_init a = {size};
    HANDLE h = sync_create(W32_KIND_MAPPING, sa, name, [](ipc_slot *sl, const void *p) {
        sl->size = ((const mapping_init *)p)->size;
    }, &a);
    if (!h)
        return nullptr;
    DWORD err = GetLastError();
    sync_obj *o = sync_get(h, W32_KIND_MAPPING);
    ipc_lock(o->sp);
    std::string path = ipc_map_path(o->sp, o->slot);
    uint64_t have = o->sp->seg->slots[o->slot].size;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The file has the block's size; one removed or cut under a live block (a cleaned machine
    // folder) is made whole again with zeros, so no view can reach past its end.
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 &&
              ((uint64_t)st.st_size >= have || ftruncate(fd, (off_t)have) == 0);
    if (fd >= 0)
        close(fd);
    ipc_unlock(o->sp);
    if (!ok) {
        CloseHandle(h);
        SetLastError(ERROR_DISK_FULL);
        return nullptr;
    }
    SetLastError(err);
    return h;
}

HANDLE WINAPI OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name)
{
    return sync_open(W32_KIND_MAPPING, inherit, name);
}

LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes)
{
    sync_obj *o = sync_get(mapping, W32_KIND_MAPPING);
    if (!o)
        return nullptr;
    uint64_t offset = (uint64_t)offset_high << 32 | offset_low;
    long page = sysconf(_SC_PAGESIZE);
    ipc_lock(o->sp);
    uint64_t size = o->sp->seg->slots[o->slot].size;
    std::string path = ipc_map_path(o->sp, o->slot);
    ipc_unlock(o->sp);
    // Windows demands offsets on the allocation granularity (64 KB); any page multiple works here.
    if (offset % (uint64_t)page != 0 || offset > size || (bytes && bytes > size - offset)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t length = bytes ? bytes : (size_t)(size - offset);
    if (length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // A view past the end of a file that was cut would fault when touched.
    struct stat st;
    if (fstat(fd, &st) != 0 || ((uint64_t)st.st_size < size && ftruncate(fd, (off_t)size) != 0)) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    int prot = (access & (FILE_MAP_WRITE | FILE_MAP_COPY)) ? PROT_READ | PROT_WRITE : PROT_READ;
    int kind = (access & FILE_MAP_COPY) && !(access & FILE_MAP_WRITE) ? MAP_PRIVATE : MAP_SHARED;
    void *m = mmap(nullptr, length, prot, kind, fd, (off_t)offset);
    close(fd);
    if (m == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ipc_lock(o->sp);
    ipc_ref(o->sp, o->slot);   // the view keeps the block alive after the handle closes
    ipc_unlock(o->sp);
    std::lock_guard<std::mutex> g(views_lock);
    views[m] = {o->sp, o->slot, length, m};
    return m;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID address)
{
    view v;
    {
        std::lock_guard<std::mutex> g(views_lock);
        auto it = views.find(address);
        if (it == views.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        v = it->second;
        views.erase(it);
    }
    munmap(v.base, v.length);
    ipc_lock(v.sp);
    ipc_unref(v.sp, v.slot);
    ipc_unlock(v.sp);
    return TRUE;
}
