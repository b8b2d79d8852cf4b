#include "platform/win32/w32_process.h"

#include "platform/win32/w32_machine.h"
#include "platform/win32/w32_registry.h"
#include "platform/win32/w32_sync_private.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// What a running thread shares with CreateThread and ResumeThread.
struct thread_rec {
    ipc_space *sp;
    int slot;
    LPTHREAD_START_ROUTINE start;
    LPVOID param;
    DWORD code;
    std::mutex lock;
    std::condition_variable resumed;
    bool suspended;
    std::atomic<int> *tid_out;   // CreateThread's, set once before the thread runs anything
};

// The thread table lives as long as the process: detached threads may still be ending while
// the process runs its exit handlers.
std::mutex &recs_lock = *new std::mutex;
std::map<int, thread_rec *> &recs_by_slot = *new std::map<int, thread_rec *>;   // by slot, while they run
std::map<int, uint32_t> kill_codes;           // process slot -> code given to TerminateProcess
std::map<int, pid_t> pids;                    // process slot -> host pid

// Ends the thread's object when the thread ends, however it ends (return or ExitThread).
struct thread_end {
    thread_rec *rec = nullptr;
    ~thread_end()
    {
        if (!rec)
            return;
        // Out of the table before the object is signalled: once a waiter sees the thread end it
        // may close the handle, and a new thread may take the same slot and its table entry.
        {
            std::lock_guard<std::mutex> g(recs_lock);
            auto it = recs_by_slot.find(rec->slot);
            if (it != recs_by_slot.end() && it->second == rec)
                recs_by_slot.erase(it);
        }
        ipc_lock(rec->sp);
        ipc_slot &sl = rec->sp->seg->slots[rec->slot];
        sl.exit_code = rec->code;
        sl.count = 1;
        ipc_unref(rec->sp, rec->slot);   // the thread's own hold on its object
        ipc_broadcast(rec->sp);
        ipc_unlock(rec->sp);
        delete rec;
    }
};
thread_local thread_end ending;

void *thread_main(void *p)
{
    auto *rec = (thread_rec *)p;
    // CreateThread may return as soon as the id is stored: the wake uses only the address.
    std::atomic<int> *tid_out = rec->tid_out;
    rec->tid_out = nullptr;
    tid_out->store(ipc_tid());
    tid_out->notify_one();
    ending.rec = rec;
    {
        std::unique_lock<std::mutex> g(rec->lock);
        rec->resumed.wait(g, [rec] { return !rec->suspended; });
    }
    rec->code = rec->start(rec->param);
    return nullptr;
}

HANDLE new_waitable(w32_kind kind, int extra_refs, int *slot_out, ipc_space **sp_out)
{
    ipc_space *sp = ipc_current();
    if (!sp)
        return nullptr;
    ipc_lock(sp);
    int slot = ipc_alloc(sp, kind == W32_KIND_THREAD ? IPC_THREAD : IPC_PROCESS, nullptr);
    for (int i = 0; slot >= 0 && i < extra_refs; i++)
        ipc_ref(sp, slot);
    ipc_unlock(sp);
    if (slot < 0)
        return nullptr;
    HANDLE h = sync_handle(sp, slot, kind, nullptr);
    if (!h) {
        ipc_lock(sp);
        for (int i = 0; i < extra_refs; i++)
            ipc_unref(sp, slot);
        ipc_unlock(sp);
        return nullptr;
    }
    *slot_out = slot;
    *sp_out = sp;
    return h;
}

void unref_slot(ipc_space *sp, int slot)
{
    ipc_lock(sp);
    ipc_unref(sp, slot);
    ipc_unlock(sp);
}

BOOL exit_code_of(HANDLE h, w32_kind kind, LPDWORD code)
{
    sync_obj *o = sync_get(h, kind);
    if (!o)
        return FALSE;
    if (!code) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ipc_lock(o->sp);
    const ipc_slot &sl = o->sp->seg->slots[o->slot];
    *code = sl.count ? sl.exit_code : STILL_ACTIVE;
    ipc_unlock(o->sp);
    return TRUE;
}

// Waits for the child and publishes its end; holds a reference so the object outlives handles.
void reap(ipc_space *sp, int slot, pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    uint32_t code = WIFEXITED(status) ? (uint32_t)WEXITSTATUS(status) : 128u + (uint32_t)WTERMSIG(status);
    {
        std::lock_guard<std::mutex> g(recs_lock);
        if (auto it = kill_codes.find(slot); it != kill_codes.end()) {
            code = it->second;
            kill_codes.erase(it);
        }
        pids.erase(slot);
    }
    ipc_lock(sp);
    sp->seg->slots[slot].exit_code = code;
    sp->seg->slots[slot].count = 1;
    ipc_unref(sp, slot);
    ipc_collect(sp);   // what the child held goes now, not when another process looks
    ipc_broadcast(sp);
    ipc_unlock(sp);
}

std::string host_program(const std::string &name)
{
    char buf[4096];
    if (!w32_path_to_host(name.c_str(), buf, sizeof buf))
        return name;
    return buf;
}

// The program a command line names.  A name with a folder is taken as given; a bare name is
// looked for as Windows does: in the current folder, then the system and Windows folders, with
// ".exe" added when it has no extension.  Without a match, the name as given (which then fails).
std::string find_program(const std::string &name)
{
    if (name.find_first_of("\\/:") != std::string::npos)
        return host_program(name);
    std::vector<std::string> forms;
    if (name.find('.') == std::string::npos)
        forms.push_back(name + ".exe");
    forms.push_back(name);
    for (const char *dir : {"", W32_SYSTEM_DIR "\\", W32_WINDOWS_DIR "\\"})
        for (const std::string &f : forms) {
            std::string host = host_program(dir + f);
            if (access(host.c_str(), X_OK) == 0)
                return host;
        }
    return host_program(name);
}

} // namespace

int w32_split_command_line(const char *line, std::string *args, int max)
{
    int n = 0;
    const char *p = line;
    while (*p && n < max) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        std::string a;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            if (*p == '\\') {
                size_t k = 0;
                while (p[k] == '\\')
                    k++;
                if (p[k] == '"') {
                    a.append(k / 2, '\\');
                    p += k;
                    if (k % 2) {
                        a += '"';
                        p++;
                    }
                } else {
                    a.append(k, '\\');
                    p += k;
                }
            } else if (*p == '"') {
                quoted = !quoted;
                p++;
            } else {
                a += *p++;
            }
        }
        args[n++] = a;
    }
    return n;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID param,
                           DWORD flags, LPDWORD thread_id)
{
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int slot;
    ipc_space *sp;
    HANDLE h = new_waitable(W32_KIND_THREAD, 1, &slot, &sp);
    if (!h)
        return nullptr;
    auto *rec = new thread_rec();
    rec->sp = sp;
    rec->slot = slot;
    rec->start = start;
    rec->param = param;
    rec->code = 0;
    rec->suspended = (flags & CREATE_SUSPENDED) != 0;
    std::atomic<int> tid{0};
    rec->tid_out = &tid;
    {
        std::lock_guard<std::mutex> g(recs_lock);
        recs_by_slot[slot] = rec;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Sanitizers need far larger stacks than the sizes the callers ask for.
    size_t want = stack_size < (1u << 20) ? (1u << 20) : stack_size;
    pthread_attr_setstacksize(&attr, want);
    pthread_t t;
    int r = pthread_create(&t, &attr, thread_main, rec);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        {
            std::lock_guard<std::mutex> g(recs_lock);
            recs_by_slot.erase(slot);
        }
        delete rec;
        unref_slot(sp, slot);
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The id is the host thread id, published by the thread first thing (waited for asleep: a
    // loop of yields called the kernel 40 to 60 times a job on a busy machine).
    tid.wait(0);
    if (thread_id)
        *thread_id = (DWORD)tid.load();
    return h;
}

namespace {
struct crt_start {
    unsigned(WINAPI *start)(void *);
    void *arg;
};
DWORD WINAPI crt_trampoline(LPVOID p)
{
    crt_start s = *(crt_start *)p;
    delete (crt_start *)p;
    return s.start(s.arg);
}
} // namespace

int w32_thread_start(std::thread *t, std::function<void()> fn)
{
    try {
        std::thread n(std::move(fn));
        if (t)
            *t = std::move(n);
        else
            n.detach();
    } catch (const std::system_error &) {
        return 0;
    }
    return 1;
}

uintptr_t _beginthreadex(void *security, unsigned stack_size, unsigned(WINAPI *start)(void *), void *arg,
                         unsigned initflag, unsigned *thread_id)
{
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto *s = new crt_start{start, arg};
    DWORD id = 0;
    HANDLE h = CreateThread((LPSECURITY_ATTRIBUTES)security, stack_size, crt_trampoline, s, initflag, &id);
    if (!h) {
        delete s;
        return 0;
    }
    if (thread_id)
        *thread_id = id;
    return (uintptr_t)h;
}

void WINAPI ExitThread(DWORD code)
{
    if (ending.rec)
        ending.rec->code = code;
    pthread_exit(nullptr);
}

void _endthreadex(unsigned code) { ExitThread(code); }

DWORD WINAPI ResumeThread(HANDLE thread)
{
    sync_obj *o = sync_get(thread, W32_KIND_THREAD);
    if (!o)
        return (DWORD)-1;
    std::lock_guard<std::mutex> g(recs_lock);
    auto it = recs_by_slot.find(o->slot);
    if (it == recs_by_slot.end())
        return 0;
    thread_rec *rec = it->second;
    std::lock_guard<std::mutex> g2(rec->lock);
    DWORD previous = rec->suspended ? 1 : 0;
    rec->suspended = false;
    rec->resumed.notify_all();
    return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD code) { return exit_code_of(thread, W32_KIND_THREAD, code); }
DWORD WINAPI GetCurrentThreadId(void) { return (DWORD)ipc_tid(); }
DWORD WINAPI GetCurrentProcessId(void) { return (DWORD)getpid(); }

BOOL WINAPI CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_sa,
                           LPSECURITY_ATTRIBUTES thread_sa, BOOL inherit_handles, DWORD flags, LPVOID environment,
                           LPCSTR directory, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION info)
{
    constexpr int MAX_ARGS = 256;
    std::vector<std::string> args(MAX_ARGS);
    int n = command_line ? w32_split_command_line(command_line, args.data(), MAX_ARGS) : 0;
    if (!info || (!application && n == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string program = application ? host_program(application) : find_program(args[0]);
    if (n == 0)
        args[n++] = application;
    if (access(program.c_str(), X_OK) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The child's environment: ours (or the caller's block of "NAME=value\0...\0"), the machine
    // directory in use, and the inherited handles.
    std::vector<std::string> env;
    if (environment) {
        for (const char *e = (const char *)environment; *e; e += strlen(e) + 1)
            env.emplace_back(e);
    } else {
        for (char **e = environ; *e; e++)
            env.emplace_back(*e);
    }
    auto drop = [&env](const char *name) {
        size_t k = strlen(name);
        std::erase_if(env, [&](const std::string &s) { return s.compare(0, k, name) == 0 && s[k] == '='; });
    };
    drop(W32_MACHINE_ENV);
    drop(W32_INHERIT_ENV);
    drop(W32_INHERIT_KEYS_ENV);
    env.push_back(std::string(W32_MACHINE_ENV) + "=" + w32_machine_dir());
    int slot;
    ipc_space *sp;
    HANDLE h = new_waitable(W32_KIND_PROCESS, 1, &slot, &sp);
    if (!h)
        return FALSE;
    std::string inherited = inherit_handles ? w32_sync_inherit_list() : "";
    if (!inherited.empty())
        env.push_back(std::string(W32_INHERIT_ENV) + "=" + inherited);
    std::string keys = inherit_handles ? w32_registry_inherit_list() : "";
    if (!keys.empty())
        env.push_back(std::string(W32_INHERIT_KEYS_ENV) + "=" + keys);
    std::vector<char *> argv, envp;
    for (int i = 0; i < n; i++)
        argv.push_back(args[i].data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    char dir[4096];
    if (directory && w32_path_to_host(directory, dir, sizeof dir))
        posix_spawn_file_actions_addchdir_np(&fa, dir);
    pid_t pid = 0;
    int r = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) {
        unref_slot(sp, slot);
        CloseHandle(h);
        SetLastError(r == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
        return FALSE;
    }
    w32_sync_inherit_give(inherited.c_str(), pid);
    {
        std::lock_guard<std::mutex> g(recs_lock);
        pids[slot] = pid;
    }
    if (!w32_thread_start(nullptr, [sp, slot, pid] { reap(sp, slot, pid); })) {
        // No thread to wait for the child: it is stopped and reaped here, and the start fails.
        kill(pid, SIGKILL);
        reap(sp, slot, pid);
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    info->hProcess = h;
    info->hThread = nullptr;
    ipc_lock(sp);
    ipc_ref(sp, slot);
    ipc_unlock(sp);
    info->hThread = sync_handle(sp, slot, W32_KIND_PROCESS, nullptr);
    info->dwProcessId = (DWORD)pid;
    info->dwThreadId = (DWORD)pid;
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD code) { return exit_code_of(process, W32_KIND_PROCESS, code); }

BOOL WINAPI TerminateProcess(HANDLE process, UINT code)
{
    sync_obj *o = sync_get(process, W32_KIND_PROCESS);
    if (!o)
        return FALSE;
    std::lock_guard<std::mutex> g(recs_lock);
    auto it = pids.find(o->slot);
    if (it == pids.end()) {
        SetLastError(ERROR_ACCESS_DENIED);   // it has already ended
        return FALSE;
    }
    kill_codes[o->slot] = code;
    kill(it->second, SIGKILL);
    return TRUE;
}
