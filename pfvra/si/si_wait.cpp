// The card layer's waits in the driver: which one is in progress (what it waits for and since
// when), so that an abort from another thread can end it and a status report can name it; and the
// board whose completions stopped coming.
//
// Invariants:
// - One thread waits in the driver at a time: the thread that uses the library (the board worker
//   waits only in packet requests, which end by their own limits).
// - wait_seq is odd while a wait is in progress; each wait moves it on twice, so a waker that sees
//   the same odd value again knows that the same wait is still in progress.
// - The waiter marks its wait before it arms it in the driver; the aborting thread sets the abort
//   flag before it looks for a wait.  The driver wakes only waits already armed, so the waker asks
//   again, every 2 ms and for at most 100 ms, until the wait it saw has ended: an abort that lands
//   between the mark and the arming is not lost.
// - A board is silent after its second wait that ran out its whole limit (a stuck entry is skipped
//   after the first), after one whose stuck entry could not be skipped, or after one the driver
//   answered only at its limit: the card's completions stopped coming, and every later wait on it
//   fails at once with 500000 instead of each taking the full limit, until the board is let go.
#include <atomic>
#include <cstdio>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/os/os.h"
#include "pfvra/si/si_private.h"
#include "platform/win32/win32.h"

namespace {

const int WAKE_TRIES = 50;          // the waker asks every 2 ms for at most 100 ms
const DWORD NAME_AFTER_MS = 1000;   // a wait shows in the status report once it lasts a second
const int SILENT = 2;               // the time-outs after which a board is silent

std::atomic<u32> wait_seq{0};
std::atomic<const char *> wait_what{nullptr};
std::atomic<u32> wait_target{0}, wait_start{0}, wait_limit{0};
std::atomic<int> silent{0};

// "card wait: <what> <target>, <n> s of <limit> s" while a wait has lasted a second or more.
int wait_status(int, i64, char *out, int room)
{
    const char *what = wait_what.load(std::memory_order_acquire);
    u32 waited = GetTickCount() - wait_start.load(std::memory_order_acquire), limit = wait_limit.load();
    if (!what || waited < NAME_AFTER_MS)
        return 0;
    int n = limit ? snprintf(out, (size_t)room, "card wait: %s %u, %u s of %u s\n", what, wait_target.load(),
                             waited / 1000, limit / 1000)
                  : snprintf(out, (size_t)room, "card wait: %s %u, %u s\n", what, wait_target.load(), waited / 1000);
    return n < room ? n : 0;
}

}  // namespace

void si_wait_name(const char *what, u32 target, u32 limit_ms)
{
    wait_target.store(target, std::memory_order_release);
    wait_limit.store(limit_ms, std::memory_order_release);
    wait_start.store(GetTickCount(), std::memory_order_release);
    wait_what.store(what, std::memory_order_release);
}

void si_wait_unname(void) { wait_what.store(nullptr, std::memory_order_release); }

int si_wait_begin(const char *what, u32 target, u32 limit_ms)
{
    if (si_board_is_silent())
        return err_fail(OS_ERR_INTERRUPTED);
    si_wait_name(what, target, limit_ms);
    wait_seq.fetch_add(1, std::memory_order_seq_cst);
    return 1;
}

void si_wait_end(void)
{
    wait_seq.fetch_add(1, std::memory_order_seq_cst);
    si_wait_unname();
}

void si_wake_waits(void)
{
    u32 seq = wait_seq.load(std::memory_order_seq_cst);
    if (!(seq & 1))
        return;
    for (int i = 0; i < WAKE_TRIES && wait_seq.load(std::memory_order_seq_cst) == seq; i++) {
        os_abort_waits();
        Sleep(2);
    }
}

// The wait ended because the job was abandoned: the driver's failure gives way to the abort.
int si_wait_abandoned(int pending)
{
    if (!pending)
        err_clear();
    return err_abort(), 0;
}

void si_board_silent(int on) { silent.store(on ? SILENT : 0); }
int si_board_is_silent(void) { return silent.load() >= SILENT; }
int si_board_time_out(void) { return silent.fetch_add(1) + 1 < SILENT; }

int si_wait_status_start(void) { return st_is_registered(wait_status) || st_register(wait_status); }
void si_wait_status_stop(void)
{
    if (st_is_registered(wait_status))
        st_unregister(wait_status);
}
