// The board requests: one function per driver request that fills the request block, and the
// synchronisation and packet requests that may wait for the card.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/os/os_private.h"
#include "vrant/vrant_ioctl.h"

namespace {

bool copier_board(int type) { return type == 517 || type == 518 || type == 523; }

// The outcome of a failed wait: time-outs raise 502002 (502001 with the BIOS flag), other
// failures the driver's error; the status tells the reason.
int sync_failed(int timed_out, int *status)
{
    if (timed_out) {
        err_issue_d(os.params.bios21 == 1 ? OS_ERR_SYNC_TIMEOUT_BIOS : OS_ERR_SYNC_TIMEOUT, (i32)os.number);
        *status = OS_SYNC_TIMEOUT;
        return 0;
    }
    int e = os_ioctl_error();
    *status = e == VRANT_ERR_INTERRUPTED ? OS_SYNC_TIMEOUT : e == VRANT_ERR_ABANDONED ? OS_SYNC_BOARD : OS_SYNC_OTHER;
    return 0;
}

// The three waits: the driver blocks inside the request (or pends it, as the older driver does,
// and then answers through the shared status word).
int sync_request(u32 code, u32 target, u32 ms, int *status)
{
    *status = OS_SYNC_DONE;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ev) {
        *status = OS_SYNC_OTHER;
        return err_fail(OS_ERR_EVENT);
    }
    OVERLAPPED ov = {};
    ov.hEvent = ev;
    u32 block[2] = {os.index, target};
    int pending = 0, ok = os_request_overlapped(code, block, sizeof block, &ov, &pending), timed_out = 0;
    if (pending) {
        DWORD w = WaitForSingleObject(ev, ms);
        if (w == WAIT_OBJECT_0) {
            DWORD got;
            ok = GetOverlappedResult(os.driver, &ov, &got, FALSE) && os_shared_read(OS_SHARED_STATUS) == 0;
        } else {
            timed_out = w == WAIT_TIMEOUT;
            CancelIo(os.driver);
            DWORD got;
            GetOverlappedResult(os.driver, &ov, &got, TRUE);
        }
    }
    ResetEvent(ev);
    CloseHandle(ev);
    return ok ? 1 : sync_failed(timed_out, status);
}

}  // namespace

int os_abort_board(void) { return os_board_request(VRANT_ABORT, nullptr, 0); }
int os_check_driver(void) { return os_board_request(VRANT_CHECK_DRIVER, nullptr, 0); }
int os_flush_status(void) { return os_board_request(VRANT_FLUSH_STATUS, nullptr, 0); }

int os_start_transfers(u32 descriptor) { return os_board_request(VRANT_START_XFER, &descriptor, 1); }

// The driver copies the descriptor when it starts, so a borrowed answer slot carries it.
int os_pingpong_start(const u32 *descriptor, u32 position)
{
    os_answer a;
    memcpy(a.words(), descriptor, OS_PINGPONG_WORDS * sizeof(u32));
    u32 w[2] = {a.addr(0), position};
    return os_board_request(VRANT_PING_PONG_TRANSFERS, w, 2);
}

int os_pingpong_clear(void) { return os_board_request(VRANT_CLEAR_PING_PONG_TRANSFERS, nullptr, 0); }
int os_pingpong_clear_counter(void) { return os_board_request(VRANT_CLEAR_PASS_COUNTER, nullptr, 0); }

int os_pingpong_add_passes(u32 *passes)
{
    os_answer a;
    a.words()[0] = *passes;
    u32 w[1] = {a.addr(0)};
    int ok = os_board_request(VRANT_ADD_PING_PONG_PASSES, w, 1);
    *passes = a.words()[0];
    return ok;
}

int os_pingpong_query_counter(u32 *value)
{
    os_answer a;
    u32 w[1] = {a.addr(0)};
    int ok = os_board_request(VRANT_QUERY_PASS_COUNTER, w, 1);
    *value = a.words()[0];
    return ok;
}

// The lock request is not a board request: word 0 is the address.  Physical addresses of the
// pages locked now go to phys (pages the process had locked already keep theirs unwritten).
int os_lock_pages(u32 address, u32 pages, u32 *phys)
{
    EnterCriticalSection(&os.scratch_lock);
    u32 *s = os_scratch(pages);
    int ok = 0;
    if (s) {
        memset(s, 0, 4u * pages);
        vrant_lock_block b = {address, pages, os_addr32(s), 0};
        ok = os_request(VRANT_LOCK, &b, sizeof b);
        if (ok && phys)
            memcpy(phys, s, 4u * pages);
        if (!ok)
            os_ioctl_error();
    }
    LeaveCriticalSection(&os.scratch_lock);
    return ok;
}

void os_unlock_pages(u32 address, u32 pages)
{
    int pending = err_pending();
    u32 block[2] = {address, pages};
    if (!os_request(VRANT_UNLOCK, block, sizeof block)) {
        os_ioctl_error();
        if (!pending)
            err_clear();
    }
}

void *os_alloc_mem(u32 pages, u32 align_pages, u32 *phys, u32 *driver)
{
    EnterCriticalSection(&os.scratch_lock);
    u32 *s = os_scratch(pages);
    void *r = nullptr;
    if (s) {
        os_answer a;
        vrant_alloc_mem_block b = {pages, align_pages, os_addr32(s), a.addr(0), driver ? a.addr(1) : 0};
        if (os_request(VRANT_ALLOC_MEM, &b, sizeof b)) {
            r = w32_ptr32(a.words()[0]);
            if (phys)
                memcpy(phys, s, 4u * pages);
            if (driver)
                *driver = a.words()[1];
        } else {
            os_ioctl_error();
        }
    }
    LeaveCriticalSection(&os.scratch_lock);
    return r;
}

void os_free_at_close(void) { os.frees_at_close = os.driver != INVALID_HANDLE_VALUE; }

void os_ioctl(void *block)
{
    if (os.frees_at_close)
        return;
    int pending = err_pending();
    u32 b[1] = {os_addr32(block)};
    if (!os_request(VRANT_FREE_MEM, b, sizeof b)) {
        os_ioctl_error();
        if (!pending)
            err_clear();
    }
}

int os_sync_queue_a(u32 position, int *status) { return sync_request(VRANT_SYNC_A, position, OS_QUEUE_WAIT_MS, status); }
int os_sync_queue_b(u32 position, int *status) { return sync_request(VRANT_SYNC_B, position, OS_QUEUE_WAIT_MS, status); }
int os_ioctl_wait(u32 count, int *status) { return sync_request(VRANT_SYNC_XFER, count, OS_TRANSFER_WAIT_MS, status); }

int os_printer_status(u8 *buffer, u32 *size)
{
    os_answer a;
    a.words()[0] = *size;
    EnterCriticalSection(&os.scratch_lock);
    u32 *s = os_scratch((*size + 3) / 4);
    int ok = 0;
    if (s) {
        u32 block[3] = {os.index, os_addr32(s), a.addr(0)};
        ok = os_request(VRANT_PRINTER_COLLECT_STAT, block, sizeof block);
        if (ok) {
            u32 n = a.words()[0] < *size ? a.words()[0] : *size;
            memcpy(buffer, s, n);
            *size = n;
        } else if (a.words()[0] > *size) {
            // The record waiting does not fit: the driver said how many bytes it needs, so the
            // caller can ask again with room for it.
            *size = a.words()[0];
        }
    }
    LeaveCriticalSection(&os.scratch_lock);
    return ok;
}

int os_packet_abort_send(void)
{
    u32 b[1] = {os.index};
    return os_request(VRANT_ABORT_SND, b, sizeof b);
}

int os_packet_abort_receive(void)
{
    u32 b[1] = {os.index};
    return os_request(VRANT_ABORT_RCV, b, sizeof b);
}

int os_packet_flush_receive(void)
{
    u32 b[1] = {os.index};
    return os_request(VRANT_FLUSH_RCV, b, sizeof b);
}

int os_abort_waits(void)
{
    u32 b[1] = {os.index};
    return os_request(VRANT_ABORT, b, sizeof b);
}

int os_abort_signal(void)
{
    u32 b[1] = {os.index};
    return os_request(VRANT_ABORT_SIGNAL, b, sizeof b);
}

int os_fpga_hands_off(int board_type)
{
    if (copier_board(board_type))
        return 0;
    u32 b[1] = {os.index};
    return os_request(VRANT_FPGA_HANDS_OFF, b, sizeof b);
}

int os_fpga_ecp_ready(int board_type)
{
    if (copier_board(board_type))
        return 0;
    u32 b[1] = {os.index};
    return os_request(VRANT_FPGA_ECP_READY, b, sizeof b);
}

// A packet goes out when the driver confirms it within ms; otherwise the send is abandoned in
// the driver, so that nothing of it goes out later.  The bytes travel through an answer slot.
int os_packet_send(const u8 *bytes, u32 length, u32 ms)
{
    if (length > (OS_ANSWER_WORDS - 2) * 4)
        return 0;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ev)
        return 0;
    os_answer a;
    memcpy(&a.words()[2], bytes, length);
    OVERLAPPED ov = {};
    ov.hEvent = ev;
    u32 block[4] = {os.index, a.addr(2), length, a.addr(0)};
    int pending = 0, ok = os_request_overlapped(VRANT_SND_PKT, block, sizeof block, &ov, &pending);
    if (pending) {
        DWORD got;
        if (WaitForSingleObject(ev, ms) == WAIT_OBJECT_0)
            ok = GetOverlappedResult(os.driver, &ov, &got, FALSE) ? 1 : 0;
        else {
            os_packet_abort_send();
            GetOverlappedResult(os.driver, &ov, &got, TRUE);
            ok = 0;
        }
    }
    CloseHandle(ev);
    return ok;
}

namespace {

// One receive request: buffer and words in the answer slot a (words 0-4 the block's answers,
// packet bytes from word 6).  Answers the result code without the "more" bit.
int receive_once(os_answer &a, u32 cap, int wait, OVERLAPPED *ov, int *pending)
{
    u32 *w = a.words();
    w[0] = cap;
    w[1] = w[2] = 0;
    w[3] = (u32)wait;
    u32 block[6] = {os.index, a.addr(6), a.addr(0), a.addr(1), a.addr(2), a.addr(3)};
    return os_request_overlapped(VRANT_RCV_PKT, block, sizeof block, ov, pending);
}

int receive_result(os_answer &a, u8 *buffer, u32 *length, u32 cap)
{
    u32 *w = a.words();
    if (w[0] > cap) {
        *length = w[0];
        return OS_PACKET_TOO_LONG;
    }
    *length = w[0];
    memcpy(buffer, &w[6], w[0]);
    return (int)(w[2] & 0x1c0u);
}

}  // namespace

// Results as the layer's table says: 0 a packet, 1 time-out, 4 no event, 8 refused, 16 too long,
// or the packet's error flags; OR 0x20 when more packets wait.
int os_packet_receive(u8 *buffer, u32 *length, u32 ms)
{
    u32 cap = *length;
    if (cap > (OS_ANSWER_WORDS - 6) * 4)
        cap = (OS_ANSWER_WORDS - 6) * 4;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ev)
        return OS_PACKET_NO_EVENT;
    os_answer a;
    OVERLAPPED ov = {};
    ov.hEvent = ev;
    int pending = 0, r;
    int ok = receive_once(a, cap, 1, &ov, &pending);
    if (!ok && !pending) {
        r = OS_PACKET_REFUSED;
    } else if (!pending) {
        r = receive_result(a, buffer, length, cap);
    } else if (WaitForSingleObject(ev, ms) != WAIT_OBJECT_0) {
        os_packet_abort_receive();
        DWORD got;
        GetOverlappedResult(os.driver, &ov, &got, TRUE);
        r = OS_PACKET_TIMEOUT;
    } else {
        OVERLAPPED again = {};
        int p2 = 0;
        r = receive_once(a, cap, 0, &again, &p2) ? receive_result(a, buffer, length, cap) : OS_PACKET_REFUSED;
    }
    CloseHandle(ev);
    if (r != OS_PACKET_REFUSED && r != OS_PACKET_TIMEOUT && a.words()[1])
        r |= OS_PACKET_MORE;
    return r;
}
