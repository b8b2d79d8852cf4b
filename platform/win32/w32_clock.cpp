#include "platform/win32/w32_clock.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <set>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

// Invariants: the reading never goes back (real readings are real_ms() + real_offset, and the
// offset grows when the clock returns from virtual time that ran ahead); while the clock is virtual,
// wall_base + (now - tick_base) is the calendar time in ms since 1970.
std::mutex lock;
std::condition_variable changed;
bool is_virtual = false;
bool sleep_moves = false;
uint64_t virtual_now = 0;
uint64_t real_offset = 0;
uint64_t tick_base = 0;
int64_t wall_base = 0;
// Deadlines of blocked waits, the change hooks and the "a wait blocked" signal (for
// w32_clock_wait_stalled) are never destroyed: threads of the stand-ins (a timer thread, a
// watchdog) may still wait, or end a wait, while the process exits and runs the destructors of
// statics; destroying a condition variable with a waiter blocks.
std::multiset<uint64_t> &blocked = *new std::multiset<uint64_t>;
std::condition_variable &block_came = *new std::condition_variable;
std::vector<void (*)(void)> &hooks = *new std::vector<void (*)(void)>;

uint64_t real_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t wall_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void run_hooks(void)
{
    std::vector<void (*)(void)> copy;
    {
        std::lock_guard<std::mutex> g(lock);
        copy = hooks;
    }
    changed.notify_all();
    for (auto h : copy)
        h();
}

int64_t calendar_ms(void)
{
    std::lock_guard<std::mutex> g(lock);
    if (!is_virtual)
        return wall_ms();
    return wall_base + (int64_t)(virtual_now - tick_base);
}

void fill(LPSYSTEMTIME st, int64_t ms, bool local)
{
    time_t t = (time_t)(ms / 1000);
    tm parts;
    if (local)
        localtime_r(&t, &parts);
    else
        gmtime_r(&t, &parts);
    st->wYear = (WORD)(parts.tm_year + 1900);
    st->wMonth = (WORD)(parts.tm_mon + 1);
    st->wDayOfWeek = (WORD)parts.tm_wday;
    st->wDay = (WORD)parts.tm_mday;
    st->wHour = (WORD)parts.tm_hour;
    st->wMinute = (WORD)parts.tm_min;
    st->wSecond = (WORD)parts.tm_sec;
    st->wMilliseconds = (WORD)(ms % 1000);
}

} // namespace

uint64_t w32_clock_now(void)
{
    std::lock_guard<std::mutex> g(lock);
    return is_virtual ? virtual_now : real_ms() + real_offset;
}

void w32_clock_use_virtual(int sleep_advances)
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!is_virtual) {
            virtual_now = real_ms() + real_offset;
            tick_base = virtual_now;
            wall_base = wall_ms();
            is_virtual = true;
        }
        sleep_moves = sleep_advances != 0;
    }
    run_hooks();
}

void w32_clock_use_real(void)
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (is_virtual && virtual_now > real_ms() + real_offset)
            real_offset = virtual_now - real_ms();
        is_virtual = false;
    }
    run_hooks();
}

int w32_clock_is_virtual(void)
{
    std::lock_guard<std::mutex> g(lock);
    return is_virtual;
}

void w32_clock_advance(uint64_t ms)
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!is_virtual)
            return;
        virtual_now += ms;
    }
    run_hooks();
}

int w32_clock_advance_to_next(void)
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!is_virtual || blocked.empty())
            return 0;
        if (*blocked.begin() > virtual_now)
            virtual_now = *blocked.begin();
    }
    run_hooks();
    return 1;
}

int w32_clock_blocked(void)
{
    std::lock_guard<std::mutex> g(lock);
    return (int)blocked.size();
}

int w32_clock_wait_blocked(int n)
{
    uint64_t give_up = real_ms() + 10000;
    while (w32_clock_blocked() < n) {
        if (real_ms() > give_up)
            return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 1;
}

int w32_clock_wait_stalled(uint32_t ms)
{
    std::unique_lock<std::mutex> g(lock);
    return block_came.wait_for(g, std::chrono::milliseconds(ms),
                               [] { return is_virtual && !blocked.empty() && *blocked.rbegin() > virtual_now; });
}

void w32_clock_block_begin(uint64_t deadline)
{
    {
        std::lock_guard<std::mutex> g(lock);
        blocked.insert(deadline);
    }
    block_came.notify_all();
}

void w32_clock_block_end(uint64_t deadline)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = blocked.find(deadline);
    if (it != blocked.end())
        blocked.erase(it);
}

void w32_clock_on_change(void (*hook)(void))
{
    std::lock_guard<std::mutex> g(lock);
    for (auto h : hooks)
        if (h == hook)
            return;
    hooks.push_back(hook);
}

// A sleep is a wait on nothing: in real mode the thread sleeps; in virtual mode it blocks until
// the clock passes its deadline (or moves the clock itself when sleeps advance time).
void WINAPI Sleep(DWORD ms)
{
    if (ms == 0) {
        sched_yield();
        return;
    }
    std::unique_lock<std::mutex> g(lock);
    if (!is_virtual) {
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms == INFINITE ? 1ull << 40 : ms));
        return;
    }
    if (sleep_moves && ms != INFINITE) {
        virtual_now += ms;
        g.unlock();
        run_hooks();
        return;
    }
    uint64_t deadline = ms == INFINITE ? UINT64_MAX : virtual_now + ms;
    if (ms != INFINITE) {
        blocked.insert(deadline);
        block_came.notify_all();
    }
    // Re-check the mode too: switching back to real time ends a virtual sleep at its real deadline.
    while (is_virtual && virtual_now < deadline)
        changed.wait(g);
    if (ms != INFINITE) {
        auto it = blocked.find(deadline);
        if (it != blocked.end())
            blocked.erase(it);
    }
    // Back in real time, the rest of the sleep passes on the real clock (which runs on from the
    // virtual reading, so the deadline is on the same scale).  Should the clock turn virtual
    // again meanwhile, the sleep ends early: that switch belongs to a test that restarts time.
    while (!is_virtual && real_ms() + real_offset < deadline) {
        uint64_t left = deadline - (real_ms() + real_offset);
        changed.wait_for(g, std::chrono::milliseconds(left < 1000 ? left : 1000));
    }
}

DWORD WINAPI GetTickCount(void) { return (DWORD)w32_clock_now(); }

void WINAPI GetSystemTime(LPSYSTEMTIME st) { fill(st, calendar_ms(), false); }
void WINAPI GetLocalTime(LPSYSTEMTIME st) { fill(st, calendar_ms(), true); }
