// Thread starts that fail, as on a system out of memory: a deferred call or a timer stays queued
// until a thread can be had, a board that cannot run leaves no machine, and nothing ends the
// process.  Each case runs in a fresh process, where the kernel has started no thread yet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/nt/nt.h"
#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_machine.h"
#include "tests/support/pf_thread_fail.h"

namespace {

std::atomic<int> runs;
void count(KDPC *, void *, void *, void *) { runs++; }

// The child ends here: its temporary machine goes with it, and no exit handler runs (the test
// environment's teardown and the leak check belong to the parent).
[[noreturn]] void finish(int code)
{
    std::filesystem::remove_all(w32_machine_dir());
    _exit(code);
}

void check(bool ok, int code)
{
    if (!ok)
        finish(code);
}

// An interrupt's DPC queued while no thread can be had runs once one can.
void deferred_call_case(void)
{
    KDPC d;
    KeInitializeDpc(&d, count, nullptr);
    pf_thread_starts_failing = 1000;
    check(KeInsertQueueDpc(&d, nullptr, nullptr), 1);
    check(!KeInsertQueueDpc(&d, nullptr, nullptr), 2);  // still queued
    check(runs == 0, 3);
    pf_thread_starts_failing = 0;
    check(nt_dpc_flush() && runs == 1, 4);
    finish(0);
}

// A timer set while no thread can be had fires once the next timer brings its thread.
void timer_case(void)
{
    w32_clock_use_virtual(0);
    KTIMER first, second;
    KDPC d;
    KeInitializeTimer(&first);
    KeInitializeTimer(&second);
    KeInitializeDpc(&d, count, nullptr);
    LARGE_INTEGER soon, late;
    soon.QuadPart = -10 * 10000;
    late.QuadPart = -5000 * 10000;
    pf_thread_starts_failing = 1000;
    KeSetTimer(&first, soon, &d);
    pf_thread_starts_failing = 0;
    KeSetTimer(&second, late, nullptr);
    w32_clock_advance(20);
    for (int i = 0; i < 5000 && runs == 0; i++) {
        nt_dpc_flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    check(runs == 1 && KeReadStateTimer(&first), 1);
    finish(0);
}

// The machine's boards run free on threads of their own: without them there is no machine.
void machine_case(void)
{
    pf_thread_starts_failing = 1000;
    check(nt_machine_start(nullptr) == 0 && nt_board_count() == 0, 1);
    pf_thread_starts_failing = 0;
    check(nt_machine_start(nullptr) == 1 && nt_board_count() > 0, 2);
    nt_machine_stop();
    finish(0);
}

}  // namespace

TEST(NtThreadStartDeathTest, DeferredCallsAndTimersWaitForTheirThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(deferred_call_case(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(timer_case(), ::testing::ExitedWithCode(0), "");
}

TEST(NtThreadStartDeathTest, ABoardThatCannotRunLeavesNoMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(machine_case(), ::testing::ExitedWithCode(0), "");
}
