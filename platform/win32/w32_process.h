// Threads and processes of the Win32 stand-in.  Their handles are waitable: a thread's or a
// process's handle becomes signalled when it ends, and its exit code stays readable.
#pragma once
#include "platform/win32/w32_sync.h"

#include <functional>
#include <thread>

typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID param);

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved, lpDesktop, lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow, cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};
typedef STARTUPINFOA *LPSTARTUPINFOA;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;      // the main thread: a second handle on the process (it ends with it)
    DWORD dwProcessId;
    DWORD dwThreadId;
};
typedef PROCESS_INFORMATION *LPPROCESS_INFORMATION;

#define CREATE_SUSPENDED 0x00000004u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NO_WINDOW 0x08000000u
#define STILL_ACTIVE 259u

// Starts start(param) on a new thread; the handle is signalled when it returns (its value is the
// exit code) or calls ExitThread.  stack_size 0 takes the default.  CREATE_SUSPENDED holds the
// thread until ResumeThread.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID param,
                           DWORD flags, LPDWORD thread_id);
// The stand-ins' own threads (DPCs, timers, a free-running card, a child's reaper): fn runs on a
// new thread kept in *t, or detached when t is null.  0, never an exception, when the system
// gives no thread; each caller documents what its stand-in does then.
int w32_thread_start(std::thread *t, std::function<void()> fn);

// The C run-time's form: the same thread, the handle returned as a number (0 on failure).
uintptr_t _beginthreadex(void *security, unsigned stack_size, unsigned(WINAPI *start)(void *), void *arg,
                         unsigned initflag, unsigned *thread_id);
void _endthreadex(unsigned code);
[[noreturn]] void WINAPI ExitThread(DWORD code);
// Lets a thread made with CREATE_SUSPENDED run; the previous suspend count (1, then 0).
DWORD WINAPI ResumeThread(HANDLE thread);
// STILL_ACTIVE while the thread runs.
BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD code);
DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetCurrentProcessId(void);

// Starts a program.  The program is application (a Windows or host path) or, when that is null,
// the first word of command_line (a bare name is looked for in the current, system and Windows
// folders, with ".exe" added when it has no extension); the command line is split into arguments by Windows' rules
// (quotes group, backslashes escape quotes only).  With inherit_handles, handles created
// inheritable reach the child under the same values.  The child runs in directory (or ours) on
// the same machine directory.  No shell is involved.  When no thread can be had to wait for the
// child, the child is stopped again and the call fails with ERROR_NOT_ENOUGH_MEMORY.
BOOL WINAPI CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_sa,
                           LPSECURITY_ATTRIBUTES thread_sa, BOOL inherit_handles, DWORD flags, LPVOID environment,
                           LPCSTR directory, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION info);
// STILL_ACTIVE while the process runs; then its exit status (or the code given to
// TerminateProcess; 128 + signal when a signal ended it otherwise).
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD code);
// Ends the process at once (SIGKILL); its exit code becomes code.
BOOL WINAPI TerminateProcess(HANDLE process, UINT code);

// Splits a command line by Windows' rules into args (at most max); returns the count.
int w32_split_command_line(const char *line, std::string *args, int max);
