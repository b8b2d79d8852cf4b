// The shared block of a port and the job ring in it: creating and mapping the block, the writer
// (WritePort) and the reader (the sub-process's script reader).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vrm/vrm.h"

namespace {

// Creator and sub-process both build the name here, so they meet at the same mapping: port 1 gives
// "PFA1SharedMemory".
std::string block_name(int port)
{
    char name[40];
    snprintf(name, sizeof name, "PFA%dSharedMemory", port);
    return name;
}

HANDLE make_event(BOOL manual, BOOL initial)
{
    // TRUE makes the handle inheritable; the sub-process uses the raw handle values stored in the
    // block, which mean nothing there unless it inherited them.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateEventA(&sa, manual, initial, nullptr);
}

// Windows handles carry only 32 significant bits, so the cut loses nothing in a 64-bit process.
uint32_t handle_word(HANDLE h) { return (uint32_t)(uintptr_t)h; }

// The ring's words as the other process left them: out of range means the block is damaged.
bool ring_sane(vrm_shared_block *b, int32_t *rd, int32_t *count)
{
    *rd = vrm_load(b->read_pos);
    *count = vrm_load(b->count);
    // Position 6000 is valid: a copy that ends exactly at the ring's end stores it unwrapped, and
    // the next copy turns it into 0.
    return *rd >= 0 && *rd <= VRM_RING_SIZE && *count >= 0 && *count <= VRM_RING_SIZE;
}

std::string failure(const char *lead, DWORD error) { return std::string(lead) + vrm_system_text(error); }

}  // namespace

std::string vrm_system_text(DWORD error)
{
    char text[512];
    // System messages may hold inserts such as %1; no arguments are passed, so they must stay
    // unexpanded.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text, nullptr);
    std::string s = n ? std::string(text, n) : "Error " + std::to_string(error);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The status lock starts free: the first document's StartDocPort takes it before any status
// thread exists, so a lock created taken would refuse every first job.
vrm_shared_block *vrm_block_create(int port, HANDLE *mapping)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    *mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, VRM_BLOCK_SIZE, block_name(port).c_str());
    if (!*mapping)
        return nullptr;
    auto *b = (vrm_shared_block *)MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, VRM_BLOCK_SIZE);
    if (!b) {
        // The clean-up calls may change the last error, so it is saved first and put back for the
        // caller.
        DWORD e = GetLastError();
        CloseHandle(*mapping);
        *mapping = nullptr;
        SetLastError(e);
        return nullptr;
    }
    memset((void *)b, 0, VRM_BLOCK_SIZE);
    // The order counts: space, data, ring lock, status lock, stored by index below.
    HANDLE ev[4] = {make_event(TRUE, TRUE), make_event(TRUE, FALSE), make_event(FALSE, TRUE), make_event(FALSE, TRUE)};
    if (!ev[0] || !ev[1] || !ev[2] || !ev[3]) {
        DWORD e = GetLastError();
        for (HANDLE h : ev)
            if (h)
                CloseHandle(h);
        // Owner is 0 because the loop has just closed the events and their words in the block are
        // still zero.
        vrm_block_close(b, *mapping, 0);
        *mapping = nullptr;
        SetLastError(e);
        return nullptr;
    }
    b->space_event = handle_word(ev[0]);
    b->data_event = handle_word(ev[1]);
    b->ring_lock = handle_word(ev[2]);
    b->status_lock = handle_word(ev[3]);
    vrm_set_flag(b->rwup, 1);
    return b;
}

vrm_shared_block *vrm_block_open(int port, HANDLE *mapping)
{
    *mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, block_name(port).c_str());
    if (!*mapping)
        return nullptr;
    auto *b = (vrm_shared_block *)MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, VRM_BLOCK_SIZE);
    if (!b) {
        CloseHandle(*mapping);
        *mapping = nullptr;
    }
    return b;
}

void vrm_block_close(vrm_shared_block *b, HANDLE mapping, int owner)
{
    // The handle values live in the block, so they must be closed before the view is unmapped.
    if (b && owner) {
        for (uint32_t h : {b->space_event, b->data_event, b->ring_lock, b->status_lock})
            if (h)
                CloseHandle(vrm_handle(h));
        if (b->monitor_key)
            RegCloseKey((HKEY)(uintptr_t)b->monitor_key);
    }
    if (b)
        UnmapViewOfFile(b);
    if (mapping)
        CloseHandle(mapping);
}

// A time-out and a failed wait both give 0; in either case the caller does not hold the lock.
int vrm_take(uint32_t lock, DWORD ms) { return WaitForSingleObject(vrm_handle(lock), ms) == WAIT_OBJECT_0; }

void vrm_give(uint32_t lock) { SetEvent(vrm_handle(lock)); }

// WritePort: copy what fits, then publish the bytes under the ring lock.  A full ring waits up to
// 10 s for room; a time-out takes nothing and succeeds, so the spooler calls again.
BOOL vrm_ring_write(vrm_shared_block *b, const uint8_t *data, DWORD len, DWORD *written)
{
    SetLastError(ERROR_SUCCESS);
    *written = 0;
    // Once the job's end is flagged nothing is taken, yet the call succeeds with 0 written; the
    // pause slows a caller that retries at once.
    if (vrm_flag(b->end_of_job)) {
        Sleep(10);
        return TRUE;
    }
    // Read without the ring lock: the reader can only lower the count meanwhile, so the room
    // worked out below is at worst too small.
    int32_t count = vrm_load(b->count), wr = vrm_load(b->write_pos);
    if (count < 0 || count > VRM_RING_SIZE || wr < 0 || wr > VRM_RING_SIZE)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (count == VRM_RING_SIZE) {
        DWORD w = WaitForSingleObject(vrm_handle(b->space_event), 10000);
        if (w == WAIT_FAILED) {
            vrm_error_box(failure("VRM_write_port WAIT_FAILED:", GetLastError()));
            return FALSE;
        }
        if (w != WAIT_OBJECT_0)
            return TRUE;
        count = vrm_load(b->count);
    }
    // A partial write is normal: with 5900 bytes waiting and len 500, n is 100 and the caller must
    // offer the other 400 again.
    DWORD n = std::min<DWORD>(len, (DWORD)(VRM_RING_SIZE - count));
    if (wr == VRM_RING_SIZE)
        wr = 0;
    // The copy may wrap: at wr 5900 with n 300, 100 bytes go to the end, 200 to the start, and the
    // write position becomes 200.
    DWORD first = std::min<DWORD>(n, (DWORD)(VRM_RING_SIZE - wr));
    memcpy(b->ring + wr, data, first);
    memcpy(b->ring, data + first, n - first);
    vrm_store(b->write_pos, n - first ? (int32_t)(n - first) : wr + (int32_t)n);
    *written = n;
    WaitForSingleObject(vrm_handle(b->ring_lock), INFINITE);
    // The count is read again under the lock because the reader may have lowered it during the
    // copy. It is raised last, so the reader never counts bytes that are not yet in place.
    count = vrm_load(b->count) + (int32_t)n;
    vrm_store(b->count, count);
    BOOL ok = TRUE;
    if (count == VRM_RING_SIZE)
        ok = ResetEvent(vrm_handle(b->space_event));
    // A count equal to n means the ring was empty before this write, the case in which the reader
    // may be asleep. Without the test of n, an empty write would announce data.
    if (ok && n && count == (int32_t)n)
        ok = SetEvent(vrm_handle(b->data_event));
    if (!ok)
        vrm_error_box(failure("Plenfold Port Monitor error:", GetLastError()));
    vrm_give(b->ring_lock);
    return TRUE;
}

// The reader: an empty ring first serves abort and terminate requests under the status lock,
// ends the job's data when the end-of-job flag is set, and otherwise waits for data.
size_t vrm_ring_read(vrm_shared_block *b, uint8_t *out, size_t room, vrm_reader *r)
{
    int32_t rd, count;
    for (;;) {
        if (!ring_sane(b, &rd, &count)) {
            r->failure = "Plenfold Port Monitor error: the shared block is damaged";
            return 0;
        }
        // Waiting bytes come first: the abort, terminate and end-of-job flags are looked at only
        // once the ring is empty.
        if (count > 0)
            break;
        if (vrm_take(b->status_lock, 10000)) {
            if (vrm_flag(b->abort)) {
                r->aborted = 1;
                if (r->on_abort)
                    r->on_abort();
                vrm_set_flag(b->abort, 0);
            }
            vrm_give(b->status_lock);
        }
        if (vrm_flag(b->terminate))
            return 0;
        // The count is loaded again after the flag, so bytes written just before the job's end was
        // flagged are still delivered.
        if (vrm_flag(b->end_of_job) && vrm_load(b->count) == 0)
            return 0;
        if (vrm_load(b->count) > 0)
            continue;
        // A time-out is no failure; the loop goes round, so the flags are looked at again even if
        // nobody sets the event.
        if (WaitForSingleObject(vrm_handle(b->data_event), 10000) == WAIT_FAILED) {
            r->failure = failure("Plenfold Port Monitor error:", GetLastError());
            return 0;
        }
    }
    // The caller must pass a room above 0, since a result of 0 reads as the end of the data.
    size_t n = std::min<size_t>((size_t)count, room);
    if (rd == VRM_RING_SIZE)
        rd = 0;
    size_t first = std::min<size_t>(n, (size_t)(VRM_RING_SIZE - rd));
    memcpy(out, b->ring + rd, first);
    memcpy(out + first, b->ring, n - first);
    vrm_store(b->read_pos, n - first ? (int32_t)(n - first) : rd + (int32_t)n);
    WaitForSingleObject(vrm_handle(b->ring_lock), INFINITE);
    count = vrm_load(b->count) - (int32_t)n;
    vrm_store(b->count, count);
    if (count == 0 && !ResetEvent(vrm_handle(b->data_event)))
        r->failure = vrm_string(125) + vrm_system_text(GetLastError());
    // The sum is the count before this read: 1000 bytes taken from a full ring leave 5000, and
    // 5000 + 1000 = 6000 shows that the writer may be waiting. A failure here still returns the n
    // bytes, so the caller has to look at r->failure as well as the result.
    if (count + (int32_t)n == VRM_RING_SIZE && !SetEvent(vrm_handle(b->space_event)))
        r->failure = vrm_string(124) + vrm_system_text(GetLastError());
    vrm_give(b->ring_lock);
    return n;
}

void vrm_ring_empty(vrm_shared_block *b)
{
    WaitForSingleObject(vrm_handle(b->ring_lock), INFINITE);
    // Emptying moves the read position up to the writer's and leaves the write position alone,
    // which only the writer may move.
    vrm_store(b->read_pos, vrm_load(b->write_pos));
    vrm_store(b->count, 0);
    SetEvent(vrm_handle(b->space_event));
    vrm_give(b->ring_lock);
}
