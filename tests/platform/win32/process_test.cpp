// Threads, and processes that share named objects with this one.  The child processes are this
// test program again, running one of the W32Child cases chosen by an environment variable.
#include "platform/win32/w32_ipc.h"
#include "platform/win32/win32.h"
#include "tests/platform/win32/child.h"
#include "tests/support/pf_test.h"
#include "tests/support/pf_thread_fail.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

DWORD WINAPI return_arg(LPVOID p) { return (DWORD)(uintptr_t)p; }
DWORD WINAPI exit_early(LPVOID) { ExitThread(42); }
unsigned WINAPI crt_body(void *p) { return *(unsigned *)p + 1; }

class W32Process : public ::testing::Test {
protected:
    pf_temp_machine machine;
};

TEST_F(W32Process, ThreadHandlesGiveExitCodes)
{
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, return_arg, (LPVOID)7, CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);   // stays signalled

    HANDLE u = CreateThread(nullptr, 0, exit_early, nullptr, 0, nullptr);
    unsigned arg = 9, crt_id = 0;
    auto v = (HANDLE)_beginthreadex(nullptr, 0, crt_body, &arg, 0, &crt_id);
    HANDLE both[2] = {u, v};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(u, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(GetExitCodeThread(v, &code));
    EXPECT_EQ(code, 10u);
    for (HANDLE h : {t, u, v})
        CloseHandle(h);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// With no thread to be had a thread's start fails with ERROR_NOT_ENOUGH_MEMORY, and so does a
// program's (the program is stopped again at once: nothing would wait for it); both start again
// once threads can be had.
TEST_F(W32Process, StartsFailCleanlyWithoutThreads)
{
    pf_thread_starts_failing = 1;
    EXPECT_EQ(CreateThread(nullptr, 0, return_arg, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    pf_thread_starts_failing = 1;
    char cmd[] = "sh -c \"sleep 30\"";
    PROCESS_INFORMATION pi = {};
    EXPECT_FALSE(CreateProcessA("/bin/sh", cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(pf_thread_starts_failing, 0);
    EXPECT_EQ(w32_handle_count(W32_KIND_PROCESS), 0);
    EXPECT_EQ(w32_handle_count(W32_KIND_THREAD), 0);

    HANDLE t = CreateThread(nullptr, 0, return_arg, (LPVOID)7, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    char quick[] = "sh -c \"exit 0\"";
    ASSERT_TRUE(CreateProcessA("/bin/sh", quick, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST(W32CommandLine, SplitsByWindowsRules)
{
    struct { const char *line; std::vector<std::string> args; } cases[] = {
        {"C:\\WINDOWS\\SYSTEM32\\VRMSUBP.EXE 2", {"C:\\WINDOWS\\SYSTEM32\\VRMSUBP.EXE", "2"}},
        {"  \"C:\\Program Files\\a.exe\"   x\ty ", {"C:\\Program Files\\a.exe", "x", "y"}},
        {"a \"b c\"d e", {"a", "b cd", "e"}},
        {"a \\\"b \\\\\"c d\"", {"a", "\"b", "\\c d"}},
        {"a\\\\b \"\"", {"a\\\\b", ""}},
        {"", {}},
    };
    for (auto &c : cases) {
        std::string args[8];
        int n = w32_split_command_line(c.line, args, 8);
        EXPECT_EQ(std::vector<std::string>(args, args + n), c.args) << c.line;
    }
}

TEST_F(W32Process, ExitCodesAndMissingPrograms)
{
    char cmd[] = "sh -c \"exit 3\"";
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessA("/bin/sh", cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));   // already ended
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    char missing[] = "C:\\WINDOWS\\SYSTEM32\\NOSUCH.EXE 1";
    EXPECT_FALSE(CreateProcessA(nullptr, missing, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(w32_handle_count(W32_KIND_PROCESS), 0);

    // A bare name on a command line is found in the system folder, ".exe" added.
    std::string tool = machine.write("C:\\WINDOWS\\SYSTEM32\\Tool.exe", "#!/bin/sh\nexit 5\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    for (const char *line : {"tool x", "TOOL.EXE x"}) {
        std::string cmdline = line;
        ASSERT_TRUE(CreateProcessA(nullptr, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi))
            << line;
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, 5u) << line;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    char unknown[] = "notatool";
    EXPECT_FALSE(CreateProcessA(nullptr, unknown, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The parent and a child share a named block, an event and a mutex; the child is killed while it
// holds the mutex, and the parent then gets it abandoned.
TEST_F(W32Process, TwoProcessesShareNamedObjectsAndAbandonment)
{
    HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8348, "PFA1SharedMemory");
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "PFA1Ready");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "VRM_MBT_ID_MUTEX");
    ASSERT_TRUE(block && ready && mutex);
    auto *view = (char *)MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    strcpy(view, "from parent");
    PROCESS_INFORMATION pi = start_child("W32Child", "HoldMutexUntilKilled", FALSE);
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
    EXPECT_STREQ(view + 100, "child saw: from parent");
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 77));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 77u);
    EXPECT_EQ(WaitForSingleObject(mutex, 20000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    UnmapViewOfFile(view);
    for (HANDLE h : {block, ready, mutex, pi.hProcess, pi.hThread})
        CloseHandle(h);
}

TEST(W32Child, HoldMutexUntilKilled)
{
    if (!is_child_role("HoldMutexUntilKilled"))
        GTEST_SKIP() << "runs as a child process only";
    HANDLE block = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "PFA1SharedMemory");
    HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, "PFA1Ready");
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "VRM_MBT_ID_MUTEX");
    ASSERT_TRUE(block && ready && mutex);
    auto *view = (char *)MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    std::string seen = view;
    snprintf(view + 100, 100, "child saw: %s", seen.c_str());
    ASSERT_EQ(WaitForSingleObject(mutex, 5000), WAIT_OBJECT_0);
    SetEvent(ready);
    Sleep(60000);   // killed long before
}

// Two processes count in one shared block under one named mutex, and hand a turn back and forth
// through two auto-reset events: no increment is lost and no turn is taken twice.
void count_under_mutex(char *block, HANDLE mutex, HANDLE mine, HANDLE theirs, int rounds)
{
    auto *counter = (volatile long *)block;
    auto *turns = (volatile long *)(block + 64);
    for (int i = 0; i < rounds; i++) {
        ASSERT_EQ(WaitForSingleObject(mutex, 20000), WAIT_OBJECT_0);
        long v = *counter;
        *counter = v + 1;
        ASSERT_TRUE(ReleaseMutex(mutex));
    }
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(WaitForSingleObject(mine, 20000), WAIT_OBJECT_0);
        *turns = *turns + 1;
        SetEvent(theirs);
    }
}

TEST_F(W32Process, TwoProcessesContendForOneMutex)
{
    HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "CountBlock");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "CountMutex");
    HANDLE parent_turn = CreateEventA(nullptr, FALSE, TRUE, "ParentTurn");
    HANDLE child_turn = CreateEventA(nullptr, FALSE, FALSE, "ChildTurn");
    ASSERT_TRUE(block && mutex && parent_turn && child_turn);
    auto *view = (char *)MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    PROCESS_INFORMATION pi = start_child("W32Child", "CountUnderMutex", FALSE);
    count_under_mutex(view, mutex, parent_turn, child_turn, 300);
    EXPECT_EQ(finish_child(pi), 0u);
    EXPECT_EQ(*(long *)view, 600);
    EXPECT_EQ(*(long *)(view + 64), 100);
    UnmapViewOfFile(view);
    for (HANDLE h : {block, mutex, parent_turn, child_turn})
        CloseHandle(h);
}

TEST(W32Child, CountUnderMutex)
{
    if (!is_child_role("CountUnderMutex"))
        GTEST_SKIP() << "runs as a child process only";
    HANDLE block = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "CountBlock");
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "CountMutex");
    HANDLE parent_turn = OpenEventA(EVENT_ALL_ACCESS, FALSE, "ParentTurn");
    HANDLE child_turn = OpenEventA(EVENT_ALL_ACCESS, FALSE, "ChildTurn");
    ASSERT_TRUE(block && mutex && parent_turn && child_turn);
    auto *view = (char *)MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    count_under_mutex(view, mutex, child_turn, parent_turn, 300);
}

// An unnamed event created inheritable reaches the child under the same handle value.
TEST_F(W32Process, InheritedHandleReachesTheChild)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE done = CreateEventA(&sa, TRUE, FALSE, nullptr);
    HANDLE private_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char value[64], other[64];
    snprintf(value, sizeof value, "PF_W32_TEST_HANDLE=%lu", (unsigned long)(uintptr_t)done);
    snprintf(other, sizeof other, "PF_W32_TEST_OTHER=%lu", (unsigned long)(uintptr_t)private_event);
    PROCESS_INFORMATION pi = start_child("W32Child", "SetInheritedEvent", TRUE, {value, other});
    EXPECT_EQ(WaitForSingleObject(done, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(finish_child(pi), 0u);
    EXPECT_EQ(WaitForSingleObject(private_event, 0), WAIT_TIMEOUT);
    for (HANDLE h : {done, private_event})
        CloseHandle(h);
}

TEST(W32Child, SetInheritedEvent)
{
    if (!is_child_role("SetInheritedEvent"))
        GTEST_SKIP() << "runs as a child process only";
    auto h = (HANDLE)(uintptr_t)strtoul(getenv("PF_W32_TEST_HANDLE"), nullptr, 10);
    auto other = (HANDLE)(uintptr_t)strtoul(getenv("PF_W32_TEST_OTHER"), nullptr, 10);
    EXPECT_FALSE(SetEvent(other));   // not inheritable: no such handle here
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(SetEvent(h));
}

// A registry key opened inheritable works in the child under the same handle value (the port
// monitor hands its registry root to its sub-process as a number); one that is not, does not.
TEST_F(W32Process, InheritedKeyHandleReachesTheChild)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HKEY root, plain;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\Monitors\\Plenfold, Port %", 0, nullptr, 0,
                              KEY_ALL_ACCESS, &sa, &root, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Other", &plain), ERROR_SUCCESS);
    char value[64], other[64];
    snprintf(value, sizeof value, "PF_W32_TEST_HANDLE=%lu", (unsigned long)(uintptr_t)root);
    snprintf(other, sizeof other, "PF_W32_TEST_OTHER=%lu", (unsigned long)(uintptr_t)plain);
    PROCESS_INFORMATION pi = start_child("W32Child", "CountThroughInheritedKey", TRUE, {value, other});
    EXPECT_EQ(finish_child(pi), 0u);
    HKEY counters;
    ASSERT_EQ(RegOpenKeyExA(root, "Counters", 0, KEY_READ, &counters), ERROR_SUCCESS);
    DWORD n = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(counters, "Plenfold", nullptr, nullptr, (BYTE *)&n, &size), ERROR_SUCCESS);
    EXPECT_EQ(n, 1u);
    RegCloseKey(counters);
    RegCloseKey(plain);
    RegCloseKey(root);
}

TEST(W32Child, CountThroughInheritedKey)
{
    if (!is_child_role("CountThroughInheritedKey"))
        GTEST_SKIP() << "runs as a child process only";
    auto root = (HKEY)(uintptr_t)strtoul(getenv("PF_W32_TEST_HANDLE"), nullptr, 10);
    auto plain = (HKEY)(uintptr_t)strtoul(getenv("PF_W32_TEST_OTHER"), nullptr, 10);
    HKEY k;
    EXPECT_EQ(RegOpenKeyExA(plain, nullptr, 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
    ASSERT_EQ(RegCreateKeyA(root, "Counters", &k), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(k, "Plenfold", 0, REG_DWORD, (const BYTE *)&one, 4), ERROR_SUCCESS);
    RegCloseKey(k);
}

// An inherited object lives while the child does, even after the parent closed its handle, and
// goes when the child ends.
TEST_F(W32Process, InheritedObjectsLiveWithTheChild)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE kept = CreateEventA(&sa, TRUE, FALSE, "InheritedEvent");
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "ChildMayEnd");
    PROCESS_INFORMATION pi = start_child("W32Child", "WaitForGo", TRUE);
    CloseHandle(kept);
    HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, "InheritedEvent");
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    SetEvent(go);
    EXPECT_EQ(finish_child(pi), 0u);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "InheritedEvent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseHandle(go);
}

TEST(W32Child, WaitForGo)
{
    if (!is_child_role("WaitForGo"))
        GTEST_SKIP() << "runs as a child process only";
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, "ChildMayEnd");
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(WaitForSingleObject(go, 20000), WAIT_OBJECT_0);
}

// A program started by someone else (not through CreateProcessA) that ends without closing its
// named objects leaves nothing behind: the names are free again and their files are gone.
TEST_F(W32Process, NamedObjectsOfAnUnrelatedProcessGoWhenItEnds)
{
    HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, nullptr);   // this process is in the table first
    ASSERT_NE(mine, nullptr);
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.emplace_back(*e);
    env.push_back(std::string(PF_W32_ROLE_ENV) + "=LeaveNamedObjects");
    env.push_back(std::string(W32_MACHINE_ENV) + "=" + machine.dir());
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = child_self_path(), filter = "--gtest_filter=W32Child.LeaveNamedObjects";
    char *argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "LeftBlock"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "LeftEvent");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);   // a new object, not the ended program's
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    int map_files = 0;
    if (DIR *d = opendir((machine.dir() + "/ipc").c_str())) {
        while (dirent *ent = readdir(d))
            map_files += strncmp(ent->d_name, "map-", 4) == 0;
        closedir(d);
    }
    EXPECT_EQ(map_files, 0);
    CloseHandle(e);
    CloseHandle(mine);
}

TEST(W32Child, LeaveNamedObjects)
{
    if (!is_child_role("LeaveNamedObjects"))
        GTEST_SKIP() << "runs as a child process only";
    ASSERT_NE(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "LeftBlock"), nullptr);
    ASSERT_NE(CreateEventA(nullptr, TRUE, TRUE, "LeftEvent"), nullptr);
    // Ends with both handles open, as a program that crashes would.
}

// The list of processes is finite too: entries of processes that ended are reused when it is full.
TEST_F(W32Process, FullProcessListReusesEntriesOfEndedProcesses)
{
    ipc_space *sp = ipc_current();
    ASSERT_NE(sp, nullptr);
    ipc_lock(sp);
    for (ipc_proc &p : sp->seg->procs)
        if (p.pid == 0)
            p = {getpid(), 1};   // a start time no live process has: ended long ago
    int entry = ipc_process_entry(sp, getppid());
    ipc_unlock(sp);
    EXPECT_GE(entry, 0);
}

// A slot that no process holds (its maker died inside the table's lock) is freed by the next look
// for ended processes, and its name with it.
TEST_F(W32Process, SlotHeldByNobodyIsFreed)
{
    ipc_space *sp = ipc_current();
    ASSERT_NE(sp, nullptr);
    ipc_lock(sp);
    int slot = ipc_alloc(sp, IPC_EVENT, "Orphan");
    ASSERT_GE(slot, 0);
    sp->seg->slots[slot].users = 0;   // as if the reference was never taken
    sp->local[slot] = 0;
    ipc_collect(sp);
    EXPECT_EQ(sp->seg->slots[slot].kind, (uint32_t)IPC_FREE);
    ipc_unlock(sp);
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "Orphan");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(e);
}

// The object table is finite: when it is full, creation fails with a numbered error and works again
// once objects are closed.
TEST_F(W32Process, FullObjectTableGivesAnError)
{
    std::vector<HANDLE> hs;
    for (;;) {
        HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!h)
            break;
        hs.push_back(h);
        ASSERT_LT(hs.size(), 100000u);
    }
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_GT(hs.size(), 500u);
    EXPECT_EQ(CreateThread(nullptr, 0, return_arg, nullptr, 0, nullptr), nullptr);
    for (HANDLE h : hs)
        CloseHandle(h);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(h, nullptr);
    CloseHandle(h);
}

} // namespace

namespace {

// A process killed while it waits leaves nothing in the shared table that could block the wake-up
// of the next waiter (a process-shared condition variable would keep the dead waiter counted, and
// every later broadcast would hang).
TEST_F(W32Process, WaiterKilledWhileWaitingDoesNotBlockLaterWakeUps)
{
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "PFWaiterReady");
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, "PFWaiterNever");
    ASSERT_TRUE(ready && never);
    PROCESS_INFORMATION pi = start_child("W32Child", "WaitUntilKilled", FALSE);
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
    usleep(200 * 1000);  // let the child reach its wait
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 9));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    for (int round = 0; round < 3; round++) {
        HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HANDLE waiter = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
            return WaitForSingleObject((HANDLE)p, 20000);
        }, go, 0, nullptr);
        usleep(20 * 1000);
        EXPECT_TRUE(SetEvent(go));
        EXPECT_EQ(WaitForSingleObject(waiter, 20000), WAIT_OBJECT_0);
        DWORD code = 99;
        EXPECT_TRUE(GetExitCodeThread(waiter, &code));
        EXPECT_EQ(code, WAIT_OBJECT_0);
        CloseHandle(waiter);
        CloseHandle(go);
    }
    for (HANDLE h : {ready, never, pi.hProcess, pi.hThread})
        CloseHandle(h);
}

TEST(W32Child, WaitUntilKilled)
{
    if (!is_child_role("WaitUntilKilled"))
        GTEST_SKIP() << "runs as a child process only";
    HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, "PFWaiterReady");
    HANDLE never = OpenEventA(EVENT_ALL_ACCESS, FALSE, "PFWaiterNever");
    ASSERT_TRUE(ready && never);
    SetEvent(ready);
    WaitForSingleObject(never, INFINITE);  // killed while here
}

} // namespace
