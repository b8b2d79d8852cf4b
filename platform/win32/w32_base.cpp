#include "platform/win32/w32_base.h"

#include "platform/win32/w32_registry.h"
#include "platform/win32/w32_sync.h"

#include <cstdlib>

#include <mutex>
#include <vector>

namespace {

struct entry {
    w32_kind kind;
    void *obj;
    const w32_handle_ops *ops;
};

// Handle value = BASE + 4 * index.  Freed slots are reused lowest first, like Windows does.
constexpr uintptr_t BASE = 0x100;
constexpr size_t MAX_HANDLES = 1 << 16;

std::mutex table_lock;
// Never destroyed: handles still open at exit belong to the process to the end, as on Windows,
// and threads ending during exit may still close theirs.
std::vector<entry> &table = *new std::vector<entry>;

thread_local DWORD last_error = ERROR_SUCCESS;

bool slot_of(HANDLE h, size_t *slot)
{
    uintptr_t v = (uintptr_t)h;
    if (v < BASE || (v - BASE) % 4 != 0)
        return false;
    *slot = (v - BASE) / 4;
    return *slot < table.size() && table[*slot].kind != W32_KIND_NONE;
}

std::once_flag inherit_once;

// A process started with inherited handles finds them in its table at the values its parent
// used, before it looks up any handle.
void restore_inherited(void)
{
    std::call_once(inherit_once, [] {
        const char *list = getenv(W32_INHERIT_ENV);
        if (list && *list)
            w32_sync_inherit_restore(list);
        const char *keys = getenv(W32_INHERIT_KEYS_ENV);
        if (keys && *keys)
            w32_registry_inherit_restore(keys);
    });
}

} // namespace

HANDLE w32_handle_new(w32_kind kind, void *obj, const w32_handle_ops *ops)
{
    restore_inherited();
    std::lock_guard<std::mutex> g(table_lock);
    size_t i = 0;
    while (i < table.size() && table[i].kind != W32_KIND_NONE)
        i++;
    if (i == table.size()) {
        if (table.size() >= MAX_HANDLES) {
            last_error = ERROR_TOO_MANY_OPEN_FILES;
            return nullptr;
        }
        table.push_back({});
    }
    table[i] = {kind, obj, ops};
    return (HANDLE)(BASE + 4 * i);
}

int w32_handle_new_at(HANDLE h, w32_kind kind, void *obj, const w32_handle_ops *ops)
{
    uintptr_t v = (uintptr_t)h;
    if (v < BASE || (v - BASE) % 4 != 0 || (v - BASE) / 4 >= MAX_HANDLES)
        return 0;
    std::lock_guard<std::mutex> g(table_lock);
    size_t i = (v - BASE) / 4;
    if (i >= table.size())
        table.resize(i + 1);
    if (table[i].kind != W32_KIND_NONE)
        return 0;
    table[i] = {kind, obj, ops};
    return 1;
}

void *w32_handle_get(HANDLE h, w32_kind kind, w32_kind *kind_out)
{
    restore_inherited();
    std::lock_guard<std::mutex> g(table_lock);
    size_t i;
    if (!slot_of(h, &i) || (kind != W32_KIND_NONE && table[i].kind != kind)) {
        last_error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (kind_out)
        *kind_out = table[i].kind;
    return table[i].obj;
}

void w32_handle_forget(HANDLE h)
{
    std::lock_guard<std::mutex> g(table_lock);
    size_t i;
    if (slot_of(h, &i))
        table[i] = {};
}

int w32_handle_count(w32_kind kind)
{
    std::lock_guard<std::mutex> g(table_lock);
    int n = 0;
    for (const entry &e : table)
        if (e.kind != W32_KIND_NONE && (kind == W32_KIND_NONE || e.kind == kind))
            n++;
    return n;
}

// Closes a handle: the entry goes first, so a second CloseHandle of the same value fails with
// ERROR_INVALID_HANDLE even while the object's close runs.
BOOL WINAPI CloseHandle(HANDLE h)
{
    restore_inherited();
    entry e;
    {
        std::lock_guard<std::mutex> g(table_lock);
        size_t i;
        if (!slot_of(h, &i)) {
            last_error = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        e = table[i];
        table[i] = {};
    }
    return e.ops && e.ops->close ? e.ops->close(e.obj) : TRUE;
}

DWORD WINAPI GetLastError(void) { return last_error; }
void WINAPI SetLastError(DWORD code) { last_error = code; }
