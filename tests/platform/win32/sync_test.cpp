// Events, mutexes, semaphores, waits, critical sections and the clock, within one process.
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

// A temporary machine and the real clock again afterwards.
class W32Sync : public ::testing::Test {
protected:
    pf_temp_machine machine;
    void TearDown() override
    {
        w32_clock_use_real();
        w32_sync_recheck_ms(0);
    }
};

TEST_F(W32Sync, EventResetModes)
{
    struct { BOOL manual; DWORD second; } cases[] = {{TRUE, WAIT_OBJECT_0}, {FALSE, WAIT_TIMEOUT}};
    for (auto c : cases) {
        HANDLE e = CreateEventA(nullptr, c.manual, FALSE, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.second) << "manual " << c.manual;
        EXPECT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(e));
    }
}

TEST_F(W32Sync, AutoResetEventReleasesOneWaiterPerSet)
{
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++)
        ts.emplace_back([&] {
            if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0)
                woken++;
        });
    for (int i = 1; i <= 3; i++) {
        SetEvent(e);
        while (woken.load() < i)
            std::this_thread::yield();
        EXPECT_EQ(woken.load(), i);
    }
    for (auto &t : ts)
        t.join();
    CloseHandle(e);
}

TEST_F(W32Sync, NamedObjectsShareStateAndRefuseOtherKinds)
{
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "Global\\PortEvent");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateEventA(nullptr, FALSE, TRUE, "PortEvent");   // exists: state and mode kept
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    HANDLE c = OpenEventA(EVENT_ALL_ACCESS, FALSE, "PortEvent");
    ASSERT_NE(c, nullptr);
    SetEvent(c);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);   // still manual reset

    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "PortEvent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "PortEvent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "portevent"), nullptr);   // names are case-sensitive
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);
    // The last handle gone, the name is free again.
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "PortEvent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    std::string long_name(200, 'x');
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, long_name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// Threads create, open, signal and close one name at the same time, as an event and as a mutex:
// each handle they get is of the kind asked for, a failure says why, and nothing is left after.
TEST_F(W32Sync, NamesCreatedAndClosedConcurrently)
{
    std::atomic<int> wrong{0};
    int handles_before = w32_handle_count(W32_KIND_NONE);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            for (int k = 0; k < 200; k++) {
                HANDLE h = (t + k) % 3 ? CreateEventA(nullptr, TRUE, FALSE, "Busy")
                                       : OpenEventA(EVENT_ALL_ACCESS, FALSE, "Busy");
                if (!h) {
                    // Missing, or held by a mutex of another thread just now.
                    DWORD e = GetLastError();
                    wrong += e != ERROR_FILE_NOT_FOUND && e != ERROR_INVALID_HANDLE;
                    continue;
                }
                wrong += !SetEvent(h);
                wrong += WaitForSingleObject(h, 0) != WAIT_OBJECT_0;
                wrong += !CloseHandle(h);
                HANDLE m = CreateMutexA(nullptr, FALSE, "Busy");   // the name is an event's while it lives
                if (m) {
                    CloseHandle(m);
                } else {
                    wrong += GetLastError() != ERROR_INVALID_HANDLE;
                }
            }
        });
    for (auto &th : ts)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(w32_handle_count(W32_KIND_NONE), handles_before);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Busy"), nullptr);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Busy"), nullptr);
}

TEST_F(W32Sync, MutexIsRecursiveAndOwnedByOneThread)
{
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);   // second level
    std::thread([m] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    }).join();
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    std::thread([m] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(m));
    }).join();
    CloseHandle(m);
}

TEST_F(W32Sync, MutexOfAnEndedThreadIsAbandonedOnce)
{
    HANDLE m = CreateMutexA(nullptr, FALSE, "Abandon");
    std::thread([m] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
    HANDLE both[2] = {CreateEventA(nullptr, TRUE, TRUE, nullptr), m};
    std::thread([m] { WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 1000), WAIT_ABANDONED_0);
    ReleaseMutex(m);
    CloseHandle(both[0]);
    CloseHandle(m);
}

TEST_F(W32Sync, SemaphoreCountsAndRefusesPastItsMaximum)
{
    EXPECT_EQ(CreateSemaphoreA(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE s = CreateSemaphoreA(nullptr, 1, 2, nullptr);
    ASSERT_NE(s, nullptr);
    LONG prev = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(prev, 1);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    // Released by a thread other than the taker (the way the port monitor uses its locks).
    std::thread([s] { EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr)); }).join();
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    CloseHandle(s);
}

// The port monitor's locks: auto-reset events taken by one thread and released by another.
TEST_F(W32Sync, AutoResetEventWorksAsALockAcrossThreads)
{
    HANDLE lock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE sem = CreateSemaphoreA(nullptr, 0, 1000, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    long counter = 0, guarded = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 100; k++) {
                ASSERT_EQ(WaitForSingleObject(lock, INFINITE), WAIT_OBJECT_0);
                counter++;
                ReleaseSemaphore(sem, 1, nullptr);   // another thread gives the lock back
                ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
                guarded++;
                ReleaseMutex(mutex);
            }
        });
    std::thread releaser([&] {
        for (int k = 0; k < 400; k++) {
            ASSERT_EQ(WaitForSingleObject(sem, INFINITE), WAIT_OBJECT_0);
            SetEvent(lock);
        }
    });
    for (auto &t : ts)
        t.join();
    releaser.join();
    EXPECT_EQ(counter, 400);
    EXPECT_EQ(guarded, 400);
    for (HANDLE h : {lock, sem, mutex})
        CloseHandle(h);
}

TEST_F(W32Sync, WaitAllBlocksUntilEveryObjectIsSignalled)
{
    HANDLE e[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    std::atomic<DWORD> result{0xdead};
    std::thread t([&] { result = WaitForMultipleObjects(2, e, TRUE, INFINITE); });
    SetEvent(e[0]);
    EXPECT_EQ(result.load(), 0xdeadu);
    SetEvent(e[1]);
    t.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 0), WAIT_TIMEOUT);   // both taken
    CloseHandle(e[0]);
    CloseHandle(e[1]);
}

// Threads mixing "all" waits on a mutex and a semaphore with "any" waits on the semaphore alone:
// the mutex never has two holders and the semaphore never gives more than its count.
TEST_F(W32Sync, WaitAllAndWaitAnyUnderContention)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE sem = CreateSemaphoreA(nullptr, 2, 2, nullptr);
    std::atomic<int> in_mutex{0}, in_sem{0}, worst_mutex{0}, worst_sem{0};
    auto note = [](std::atomic<int> &now, std::atomic<int> &worst) {
        int v = ++now;
        int w = worst.load();
        while (v > w && !worst.compare_exchange_weak(w, v)) {
        }
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; t++)
        ts.emplace_back([&, t] {
            HANDLE both[2] = {mutex, sem};
            for (int k = 0; k < 150; k++) {
                bool all = (t + k) % 2 == 0;
                DWORD r = all ? WaitForMultipleObjects(2, both, TRUE, INFINITE) : WaitForSingleObject(sem, INFINITE);
                ASSERT_EQ(r, WAIT_OBJECT_0);
                note(in_sem, worst_sem);
                if (all)
                    note(in_mutex, worst_mutex);
                std::this_thread::yield();
                if (all) {
                    in_mutex--;
                    ASSERT_TRUE(ReleaseMutex(mutex));
                }
                in_sem--;
                ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
            }
        });
    for (auto &th : ts)
        th.join();
    EXPECT_EQ(worst_mutex.load(), 1);
    EXPECT_LE(worst_sem.load(), 2);
    LONG prev = -1;
    EXPECT_FALSE(ReleaseSemaphore(sem, 1, &prev));   // both counts were given back
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    CloseHandle(sem);
}

// Many threads hand turns to each other through auto-reset events (waited on alone and together
// with an object that is never set), manual-reset events that each side resets, a semaphore that
// several consumers drain and a mutex they contend for, all at once, while a bystander waits on
// an event of its own.  Waiters look again only after a minute unless woken, so a lost wake-up
// shows as a wait that times out.
TEST_F(W32Sync, NoWakeUpIsLostAmongManyWaitersAndObjects)
{
    w32_sync_recheck_ms(60000);
    enum kind { AUTO_ALONE, AUTO_WITH_IDLE, MANUAL_RESET };
    const int rounds = 300, pairs_per_kind = 3, timeout = 20000;
    HANDLE idle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE bystander_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> bystander{0xdead};
    std::thread by([&] { bystander = WaitForSingleObject(bystander_event, INFINITE); });
    // wait_on: the event alone, or the event and the idle one (any).
    auto wait_on = [&](HANDLE e, kind k) {
        HANDLE both[2] = {idle, e};
        return k == AUTO_WITH_IDLE ? WaitForMultipleObjects(2, both, FALSE, timeout) - 1
                                   : WaitForSingleObject(e, timeout);
    };
    std::vector<std::thread> ts;
    std::vector<HANDLE> events;
    for (kind k : {AUTO_ALONE, AUTO_WITH_IDLE, MANUAL_RESET})
        for (int p = 0; p < pairs_per_kind; p++) {
            BOOL manual = k == MANUAL_RESET;
            HANDLE a = CreateEventA(nullptr, manual, FALSE, nullptr), b = CreateEventA(nullptr, manual, FALSE, nullptr);
            events.push_back(a);
            events.push_back(b);
            ts.emplace_back([=] {   // serves first: sets b, waits for a
                for (int i = 0; i < rounds; i++) {
                    ASSERT_TRUE(SetEvent(b));
                    ASSERT_EQ(wait_on(a, k), WAIT_OBJECT_0) << "kind " << k << " round " << i;
                    if (manual) {
                        ASSERT_TRUE(ResetEvent(a));
                    }
                }
            });
            ts.emplace_back([=] {   // answers: waits for b, sets a
                for (int i = 0; i < rounds; i++) {
                    ASSERT_EQ(wait_on(b, k), WAIT_OBJECT_0) << "kind " << k << " round " << i;
                    if (manual) {
                        ASSERT_TRUE(ResetEvent(b));
                    }
                    ASSERT_TRUE(SetEvent(a));
                }
            });
        }
    HANDLE sem = CreateSemaphoreA(nullptr, 0, 1000, nullptr), mutex = CreateMutexA(nullptr, FALSE, nullptr);
    std::atomic<int> taken{0}, in_mutex{0}, twice{0};
    const int consumers = 4, per_consumer = 200;
    for (int c = 0; c < consumers; c++)
        ts.emplace_back([&] {
            for (int i = 0; i < per_consumer; i++) {
                ASSERT_EQ(WaitForSingleObject(sem, timeout), WAIT_OBJECT_0);
                taken++;
                ASSERT_EQ(WaitForSingleObject(mutex, timeout), WAIT_OBJECT_0);
                if (in_mutex++)
                    twice++;
                std::this_thread::yield();
                in_mutex--;
                ASSERT_TRUE(ReleaseMutex(mutex));
            }
        });
    for (int i = 0; i < consumers * per_consumer; i++) {
        ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
        if (i % 16 == 0)
            std::this_thread::yield();
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(taken.load(), consumers * per_consumer);
    EXPECT_EQ(twice.load(), 0);
    EXPECT_EQ(bystander.load(), 0xdeadu);   // nothing of the others satisfied it
    ASSERT_TRUE(SetEvent(bystander_event));
    by.join();
    EXPECT_EQ(bystander.load(), WAIT_OBJECT_0);
    for (HANDLE h : events)
        CloseHandle(h);
    for (HANDLE h : {idle, bystander_event, sem, mutex})
        CloseHandle(h);
    w32_sync_recheck_ms(0);
}

TEST_F(W32Sync, WaitForMultipleAnyAndAll)
{
    HANDLE e[3];
    for (HANDLE &h : e)
        h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetEvent(e[2]);
    SetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);   // lowest index first
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
    SetEvent(e[0]);
    SetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_TIMEOUT);
    // "All" took nothing: both are still set.
    EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);
    SetEvent(e[0]);
    SetEvent(e[2]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);

    struct { DWORD n; bool dup; bool bad; } errors[] = {{0, false, false}, {2, true, false}, {2, false, true}};
    for (auto c : errors) {
        HANDLE hs[2] = {e[0], c.dup ? e[0] : c.bad ? (HANDLE)0x7ffc : e[1]};
        EXPECT_EQ(WaitForMultipleObjects(c.n, hs, TRUE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.bad ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    }
    for (HANDLE h : e)
        CloseHandle(h);
}

TEST_F(W32Sync, VirtualClockEndsA30SecondWaitAtOnce)
{
    w32_clock_use_virtual(0);
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD start = GetTickCount();
    std::atomic<DWORD> result{0xdead};
    std::thread t([&] { result = WaitForSingleObject(e, 30000); });
    ASSERT_TRUE(w32_clock_wait_blocked(1));
    w32_clock_advance(29999);
    EXPECT_EQ(result.load(), 0xdeadu);   // not yet: one millisecond to go
    EXPECT_TRUE(w32_clock_advance_to_next());
    t.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    EXPECT_EQ(GetTickCount() - start, 30000u);

    // Signalled before its deadline, a wait returns the object and the clock stays.
    std::thread t2([&] { result = WaitForSingleObject(e, 30000); });
    ASSERT_TRUE(w32_clock_wait_blocked(1));
    SetEvent(e);
    t2.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(GetTickCount() - start, 30000u);
    CloseHandle(e);
}

// A watchdog waiting for a stalled wait is woken by the wait that blocks, not before it, and not
// by one the clock has already passed.
TEST_F(W32Sync, WaitingForAStalledWait)
{
    w32_clock_use_virtual(0);
    EXPECT_EQ(w32_clock_wait_stalled(20), 0);
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{0xdead};
    std::thread t([&] { result = WaitForSingleObject(e, 5000); });
    ASSERT_EQ(w32_clock_wait_stalled(10000), 1);
    EXPECT_EQ(result.load(), 0xdeadu);
    EXPECT_TRUE(w32_clock_advance_to_next());
    t.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    EXPECT_EQ(w32_clock_wait_stalled(20), 0);
    std::thread sleeper([] { Sleep(700); });
    ASSERT_EQ(w32_clock_wait_stalled(10000), 1);
    EXPECT_TRUE(w32_clock_advance_to_next());
    sleeper.join();

    // Concurrent: a watchdog that ends every stalled wait lets a thread run through many.
    std::atomic<bool> stop{false};
    std::thread dog([&] {
        while (!stop)
            if (w32_clock_wait_stalled(50))
                w32_clock_advance_to_next();
    });
    DWORD start = GetTickCount();
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_TIMEOUT);
    EXPECT_EQ(GetTickCount() - start, 200000u);
    stop = true;
    dog.join();
    w32_clock_use_real();
    EXPECT_EQ(w32_clock_wait_stalled(20), 0);
    CloseHandle(e);
}

TEST_F(W32Sync, VirtualSleepAndCalendar)
{
    SYSTEMTIME before, after;
    w32_clock_use_virtual(1);
    GetSystemTime(&before);
    DWORD t0 = GetTickCount();
    Sleep(3600 * 1000);   // an hour, moved by the sleeper itself
    EXPECT_EQ(GetTickCount() - t0, 3600u * 1000);
    GetSystemTime(&after);
    EXPECT_EQ((after.wHour + 24 - before.wHour) % 24, 1);
    EXPECT_EQ(after.wMinute, before.wMinute);

    w32_clock_use_virtual(0);
    std::atomic<bool> done{false};
    std::thread t([&] {
        Sleep(500);
        done = true;
    });
    ASSERT_TRUE(w32_clock_wait_blocked(1));
    EXPECT_FALSE(done.load());
    w32_clock_advance(500);
    t.join();
    EXPECT_TRUE(done.load());
    EXPECT_GE(before.wYear, 2024);
    EXPECT_TRUE(before.wMonth >= 1 && before.wMonth <= 12 && before.wDayOfWeek <= 6);
}

// A sleep under way when the clock goes back to real time still lasts until its deadline.
TEST_F(W32Sync, VirtualSleepFinishesInRealTimeAfterTheSwitch)
{
    w32_clock_use_virtual(0);
    DWORD start = GetTickCount();
    std::atomic<DWORD> woke{0};
    std::thread t([&] {
        Sleep(100);
        woke = GetTickCount();
    });
    ASSERT_TRUE(w32_clock_wait_blocked(1));
    w32_clock_use_real();
    t.join();
    EXPECT_GE(woke.load() - start, 100u);
}

TEST_F(W32Sync, ClockNeverGoesBack)
{
    DWORD before = GetTickCount();
    w32_clock_use_virtual(0);
    w32_clock_advance(3600 * 1000);
    w32_clock_use_real();
    EXPECT_GE(GetTickCount() - before, 3600u * 1000);   // runs on from the virtual reading
}

TEST_F(W32Sync, RealClockTimeOutElapses)
{
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount() - t0, 30u);
    CloseHandle(e);
}

TEST_F(W32Sync, CriticalSectionIsRecursiveAndExclusive)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    int counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 1000; k++) {
                EnterCriticalSection(&cs);
                counter++;
                LeaveCriticalSection(&cs);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 4000);
    DeleteCriticalSection(&cs);
}

// A machine folder that cannot hold the object table still gives working objects in-process.
TEST(W32SyncFallback, UnusableMachineFolderKeepsObjectsInTheProcess)
{
    w32_machine_set("/proc/no-such-machine");
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "Local");
    ASSERT_NE(e, nullptr);
    HANDLE same = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Local");
    ASSERT_NE(same, nullptr);
    SetEvent(same);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseHandle(e);
    CloseHandle(same);
    w32_machine_set(nullptr);
}

TEST_F(W32Sync, MappingViewsShareOneBlock)
{
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "Blk"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8348, "PFA1SharedMemory");
    ASSERT_NE(m, nullptr);
    HANDLE o = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "PFA1SharedMemory");
    ASSERT_NE(o, nullptr);
    auto *a = (char *)MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    auto *b = (char *)MapViewOfFile(o, FILE_MAP_ALL_ACCESS, 0, 0, 8348);
    ASSERT_TRUE(a && b && a != b);
    EXPECT_EQ(a[8347], 0);
    strcpy(a + 8092, "user");
    EXPECT_STREQ(b + 8092, "user");
    EXPECT_EQ(MapViewOfFile(o, FILE_MAP_READ, 0, 4096, 8000), nullptr);   // past the end
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(m);
    CloseHandle(o);
    EXPECT_STREQ(a + 8092, "user");   // views outlive the handles
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
    EXPECT_FALSE(UnmapViewOfFile(b));
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "PFA1SharedMemory"), nullptr);
    EXPECT_EQ(w32_handle_count(W32_KIND_MAPPING), 0);
}

// A block's file removed or cut while the block lives (a machine folder cleaned by hand): views
// made afterwards still cover the whole block, zero-filled, instead of faulting past the file.
TEST_F(W32Sync, MappingFileCutUnderALiveBlock)
{
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * 4096, "CutBlock");
    ASSERT_NE(m, nullptr);
    std::string ipc = machine.dir() + "/ipc";
    auto each_map_file = [&](auto f) {
        if (DIR *d = opendir(ipc.c_str())) {
            while (dirent *e = readdir(d))
                if (strncmp(e->d_name, "map-", 4) == 0)
                    f(ipc + "/" + e->d_name);
            closedir(d);
        }
    };
    each_map_file([](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 10), 0); });
    auto *v = (volatile char *)MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(v, nullptr);
    v[3 * 4096 - 1] = 1;
    EXPECT_EQ(v[2 * 4096], 0);
    UnmapViewOfFile((void *)v);
    each_map_file([](const std::string &p) { unlink(p.c_str()); });
    HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "CutBlock");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    v = (volatile char *)MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(v, nullptr);
    v[3 * 4096 - 1] = 2;   // the block keeps its first size
    UnmapViewOfFile((void *)v);
    CloseHandle(again);
    CloseHandle(m);
}

} // namespace
