// The one clock of the Win32 stand-in.  Sleep, GetTickCount, GetSystemTime/GetLocalTime and every
// wait time-out read it.
//
// By default it is the real clock (monotonic milliseconds for ticks and time-outs, the host's
// calendar for the date).  A test or a simulator switches the process to virtual time: the clock
// then stands still until someone advances it, so a 30-second wait costs no real time and the
// order of time-outs is reproducible.  Waits register their deadlines here while they block, so a
// test can see that a thread is blocked and advance to the earliest deadline.
#pragma once
#include "platform/win32/w32_types.h"

struct SYSTEMTIME {
    WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
typedef SYSTEMTIME *LPSYSTEMTIME;

// Milliseconds since an arbitrary origin (real or virtual); never goes backwards.
uint64_t w32_clock_now(void);
// Switches to virtual time starting at the current reading (the clock keeps its value).  When
// sleep_advances is 1, Sleep moves virtual time forward by its own duration instead of blocking
// (for single-threaded pollers); waits always block until the clock is advanced past them.
void w32_clock_use_virtual(int sleep_advances);
// Back to the real clock, running on from the virtual reading (blocked waits re-check their
// deadlines).
void w32_clock_use_real(void);
// 1 while the clock is virtual.
int w32_clock_is_virtual(void);
// Moves virtual time forward by ms and wakes every wait whose deadline has passed; ignored in
// real mode.
void w32_clock_advance(uint64_t ms);
// Advances virtual time to the earliest deadline of a blocked wait or sleep; 0 when none blocks.
int w32_clock_advance_to_next(void);
// Number of threads of this process blocked in a wait or sleep with a finite deadline.
int w32_clock_blocked(void);
// Blocks (real time) until at least n threads are blocked in timed waits; 0 after 10 real
// seconds without that (a test's safety net, never a hang).
int w32_clock_wait_blocked(int n);
// Blocks (real time, at most ms) until a thread is blocked in a timed wait or sleep that only
// an advance of the virtual clock can end (its deadline lies ahead); 1 then, 0 when the time
// runs out first.  A watchdog that moves the clock on for blocked waits sleeps here, woken by
// the wait that blocks, instead of polling.
int w32_clock_wait_stalled(uint32_t ms);

// Used by the waits: register a deadline (in clock ms) while blocked, and be woken on advance.
void w32_clock_block_begin(uint64_t deadline);
void w32_clock_block_end(uint64_t deadline);
// Called after every change of the clock (advance or mode switch) so blocked waits re-check.
void w32_clock_on_change(void (*hook)(void));

// Sleeps ms milliseconds of clock time (0 yields the processor).
void WINAPI Sleep(DWORD ms);
// Milliseconds of clock time, wrapping every 49.7 days like Windows'.
DWORD WINAPI GetTickCount(void);
// The date and time in UTC and local time; under virtual time, the date at the switch plus the
// virtual time elapsed since.
void WINAPI GetSystemTime(LPSYSTEMTIME st);
void WINAPI GetLocalTime(LPSYSTEMTIME st);
