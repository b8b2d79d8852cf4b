// The port monitor: its function table, the ports (one per card slot), the per-port printer and
// launcher threads, and the spooler's port calls.
//
// Per port: the printer thread opens and closes the job's printer on request (open-printer,
// close-printer and quit events, each answered on the ack event) and starts the status thread;
// the launcher thread keeps the sub-process running while the port is open.  The port list is
// guarded by one critical section.
#include <cstdio>
#include <cstring>
#include <vector>

#include "vrant/vrant_ioctl.h"
#include "vrm/vrm.h"

namespace {

const char ports_key[] = "System\\CurrentControlSet\\Control\\Print\\Ports\\PFA0:";

struct {
    char system_dir[272];
    CRITICAL_SECTION lock;
    int lock_ready;
    vrm_port *ports;
    std::string root;     // the monitor's registry root below HKLM
    MONITOREX table;
} M;

LPWSTR dup_wide(const std::string &s)
{
    std::u16string w = vrm_wide(s);
    auto *out = new WCHAR[w.size() + 1];
    memcpy(out, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return out;
}

std::string port_name(int n)
{
    char name[24];
    snprintf(name, sizeof name, "PFA%d:", n);
    return name;
}

HANDLE auto_event(void) { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }

DWORD ack_wait(vrm_port *p, HANDLE request)
{
    SetEvent(request);
    return WaitForSingleObject(p->ack_event, 5000);
}

void close_printer(vrm_port *p)
{
    if (!p->printer)
        return;
    vrm_clear_printer_status(p);
    ClosePrinter(p->printer);
    p->printer = nullptr;
}

// The printer thread: opens and closes the document's printer and keeps the status thread alive.
DWORD WINAPI printer_thread(LPVOID arg)
{
    auto *p = (vrm_port *)arg;
    for (;;) {
        HANDLE hs[4] = {p->open_event, p->close_event, p->quit_event, p->status_thread};
        DWORD w = WaitForMultipleObjects(p->status_thread ? 4 : 3, hs, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0) {
            close_printer(p);
            HANDLE h = nullptr;
            PRINTER_DEFAULTSW d = {nullptr, nullptr, PRINTER_ACCESS_USE};
            if (OpenPrinterW(p->printer_name, &h, &d))
                p->printer = h;
            if (!p->status_thread)
                p->status_thread = CreateThread(nullptr, 0, vrm_status_thread, p, 0, nullptr);
        } else if (w == WAIT_OBJECT_0 + 1) {
            close_printer(p);
        } else if (w == WAIT_OBJECT_0 + 3) {
            CloseHandle(p->status_thread);
            p->status_thread = nullptr;
        } else {
            close_printer(p);
            SetEvent(p->ack_event);
            return 0;
        }
        SetEvent(p->ack_event);
    }
}

// The launcher thread: starts the sub-process and starts it again whenever it ends by itself,
// throwing away what the spooler still writes of the job it was running.
DWORD WINAPI launcher_thread(LPVOID arg)
{
    auto *p = (vrm_port *)arg;
    vrm_shared_block *b = p->block;
    char path[400], line[420];
    vrm_take(b->ring_lock, INFINITE);
    snprintf(path, sizeof path, "%s\\%s", M.system_dir, "VRMSUBP.EXE");
    snprintf(line, sizeof line, "%s\\%s %d", M.system_dir, "VRMSUBP.EXE", p->number);
    vrm_give(b->ring_lock);
    for (;;) {
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessA(path, line, nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
            vrm_error_box(std::string("Error starting print background process\n") + line + "\nSystem returned:\n" +
                          vrm_system_text(GetLastError()));
            return 0;
        }
        CloseHandle(pi.hThread);
        p->process = pi.hProcess;
        p->starts++;
        DWORD w = WaitForSingleObject(pi.hProcess, INFINITE);
        p->process = nullptr;
        CloseHandle(pi.hProcess);
        if (w != WAIT_OBJECT_0 || vrm_flag(b->terminate))
            return 0;
        if (p->state & VRM_DOC_ACTIVE)
            p->lost_job = 1;   // EndDocPort reports the job failed
        while (!vrm_flag(b->end_of_job) && (p->state & VRM_DOC_ACTIVE) && !vrm_flag(b->terminate)) {
            vrm_ring_empty(b);
            WaitForSingleObject(vrm_handle(b->data_event), 50);
        }
        vrm_take(b->ring_lock, INFINITE);
        vrm_store(b->read_pos, vrm_load(b->write_pos));
        vrm_store(b->count, 0);
        SetEvent(vrm_handle(b->space_event));
        vrm_set_flag(b->end_of_job, 0);
        ResetEvent(vrm_handle(b->data_event));
        vrm_give(b->ring_lock);
    }
}

void free_port(vrm_port *p)
{
    for (HANDLE h : {p->ack_event, p->open_event, p->close_event, p->quit_event, p->stop_event, p->box_mutex})
        if (h)
            CloseHandle(h);
    vrm_block_close(p->block, p->mapping, 1);
    delete[] p->port_name;
    delete[] p->monitor_name;
    delete[] p->description;
    delete p;
}

int start_printer_thread(vrm_port *p)
{
    if (p->printer_thread) {
        if (WaitForSingleObject(p->printer_thread, 0) != WAIT_OBJECT_0)
            return 1;
        CloseHandle(p->printer_thread);
    }
    p->printer_thread = CreateThread(nullptr, 0, printer_thread, p, 0, nullptr);
    return p->printer_thread != nullptr;
}

// Creates port n: its record, shared block, events and printer thread, and its RWUP setting.
int vrm_create_port(int n, int board_type)
{
    auto *p = new vrm_port();
    p->port_name = dup_wide(port_name(n));
    p->monitor_name = dup_wide(vrm_string(126));
    p->description = dup_wide(vrm_string(board_type == 518 ? 175 : board_type == 523 ? 176 : 127));
    p->port_type = PORT_TYPE_WRITE;
    p->number = n;
    if (!(p->block = vrm_block_create(n, &p->mapping))) {
        char text[120];
        snprintf(text, sizeof text, "Error mapping shared memory for port %d - error message follows...", n);
        DWORD e = GetLastError();
        vrm_error_box(text);
        vrm_error_box(vrm_system_text(e));
        free_port(p);
        return 0;
    }
    p->ack_event = auto_event();
    p->open_event = auto_event();
    p->close_event = auto_event();
    p->quit_event = auto_event();
    p->stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    p->box_mutex = CreateMutexA(nullptr, FALSE, "VRM_MBT_ID_MUTEX");
    if (!p->ack_event || !p->open_event || !p->close_event || !p->quit_event || !p->stop_event ||
        !start_printer_thread(p)) {
        free_port(p);
        return 0;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HKEY root = nullptr, sub = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, M.root.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &root, nullptr)) {
        SetEvent(p->quit_event);
        WaitForSingleObject(p->printer_thread, INFINITE);
        CloseHandle(p->printer_thread);
        free_port(p);
        return 0;
    }
    p->block->monitor_key = (uint32_t)(uintptr_t)root;
    if (RegOpenKeyExA(root, port_name(n).c_str(), 0, KEY_READ, &sub) == ERROR_SUCCESS) {
        DWORD v = 0, type = 0, size = sizeof v;
        if (RegQueryValueExA(sub, "RWUP", nullptr, &type, (LPBYTE)&v, &size) == ERROR_SUCCESS && type == REG_DWORD &&
            v <= 1)
            vrm_set_flag(p->block->rwup, (uint8_t)v);
        RegCloseKey(sub);
    }
    p->next = M.ports;
    M.ports = p;
    return 1;
}

// The card slots: {"slot%d", board type << 16} records from the card driver.  The sizing call
// fails by design while it writes the size needed, so the size word is read either way.
struct slot {
    int number, type;
};

// *complete is 0 when a record's name was not "slot%d" (the list stops there).
std::vector<slot> card_slots(int *complete)
{
    std::vector<slot> out;
    *complete = 1;
    HANDLE h = CreateFileA(VRANT_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    auto *mem = (uint32_t *)VirtualAlloc(nullptr, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (mem) {
        uint32_t block[2] = {0, w32_addr32(mem)};
        DWORD got = 0;
        mem[0] = 0;
        DeviceIoControl(h, VRANT_GET_PCI_STAT, block, sizeof block, nullptr, 0, &got, nullptr);
        uint32_t need = mem[0];
        if (need && need <= 65536 - 16 && need % 16 == 0) {
            block[0] = w32_addr32(mem + 4);
            if (DeviceIoControl(h, VRANT_GET_PCI_STAT, block, sizeof block, nullptr, 0, &got, nullptr)) {
                for (uint32_t i = 0; i < need / 16; i++) {
                    char name[13] = {};
                    memcpy(name, (const char *)(mem + 4 + 4 * i), 12);
                    int number = 0;
                    if (sscanf(name, "slot%d", &number) != 1) {
                        *complete = 0;
                        break;
                    }
                    out.push_back({number, (int)(mem[4 + 4 * i + 3] >> 16)});
                }
            }
        }
        VirtualFree(mem, 0, MEM_RELEASE);
    }
    CloseHandle(h);
    return out;
}

int key_exists(const char *path)
{
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return 0;
    RegCloseKey(k);
    return 1;
}

// Ends a port's threads and sub-process (ClosePort's work, also for DeletePort).
void close_port(vrm_port *p)
{
    vrm_shared_block *b = p->block;
    int locked = vrm_take(b->status_lock, 10000);
    ack_wait(p, p->quit_event);
    vrm_set_flag(b->terminate, 1);
    SetEvent(p->stop_event);
    SetEvent(vrm_handle(b->space_event));
    SetEvent(vrm_handle(b->data_event));
    if (locked)
        vrm_give(b->status_lock);
    auto join = [](HANDLE *t, DWORD ms) {
        if (*t && WaitForSingleObject(*t, ms) == WAIT_OBJECT_0) {
            CloseHandle(*t);
            *t = nullptr;
        }
    };
    join(&p->status_thread, 5000);
    vrm_close_operator_box(p, 0);
    join(&p->box_thread, 5000);
    if (p->launcher && WaitForSingleObject(p->launcher, 5000) != WAIT_OBJECT_0 && p->process)
        TerminateProcess(p->process, 1);
    join(&p->launcher, 10000);
    join(&p->printer_thread, 10000);
    SetEvent(vrm_handle(b->space_event));
    SetEvent(vrm_handle(b->data_event));
    p->state &= ~VRM_PORT_OPEN;
}

}  // namespace

void vrm_monitor_root(char *out, size_t size) { snprintf(out, size, "%s", M.root.c_str()); }

void vrm_lock_ports(void) { EnterCriticalSection(&M.lock); }
void vrm_unlock_ports(void) { LeaveCriticalSection(&M.lock); }

vrm_port *vrm_find_port(const WCHAR *name)
{
    for (vrm_port *p = M.ports; p; p = p->next)
        if (name && !lstrcmpiW(p->port_name, name))
            return p;
    return nullptr;
}

MONITOREX *WINAPI InitializePrintMonitor(LPWSTR registry_root)
{
    if (!vrm_module()) {
        MessageBoxA(nullptr, "DLL linked with no entry point", nullptr, MB_OK | MB_TASKMODAL | MB_ICONERROR);
        return nullptr;
    }
    UINT n = GetSystemDirectoryA(M.system_dir, sizeof M.system_dir);
    if (!n || n >= sizeof M.system_dir) {
        vrm_error_box("Error initialising Port Monitor");
        return nullptr;
    }
    if (!M.lock_ready) {
        InitializeCriticalSection(&M.lock);
        M.lock_ready = 1;
    }
    M.root = registry_root ? w32_wide_to_utf8(registry_root) : "";
    if (M.root.empty())
        M.root = "System\\CurrentControlSet\\Control\\Print\\Monitors\\VRM";
    vrm_lock_ports();
    int ok = !key_exists(ports_key) || vrm_create_port(0, 0), complete = 1;
    for (const slot &s : ok ? card_slots(&complete) : std::vector<slot>()) {
        if (vrm_create_port(s.number, s.type))
            continue;
        Sleep(5000);
        if (!vrm_create_port(s.number, s.type)) {
            vrm_error_box("Error initialising Plenfold Port Monitor");
            ok = 0;
            break;
        }
    }
    vrm_unlock_ports();
    if (ok && !complete)
        vrm_error_box("Error initialising Port Monitor");
    if (!ok || !complete) {
        vrm_monitor_shutdown();
        return nullptr;
    }
    MONITOR &t = M.table.Monitor;
    M.table.dwMonitorSize = sizeof(MONITOR);
    t = MONITOR{};
    t.pfnEnumPorts = VRM_enum_ports;
    t.pfnOpenPort = VRM_open_port;
    t.pfnStartDocPort = VRM_start_doc_port;
    t.pfnWritePort = VRM_write_port;
    t.pfnReadPort = VRM_read_port;
    t.pfnEndDocPort = VRM_end_doc_port;
    t.pfnClosePort = VRM_close_port;
    t.pfnAddPort = VRM_add_port;
    t.pfnConfigurePort = VRM_configure_port;
    t.pfnDeletePort = VRM_delete_port;
    t.pfnSetPortTimeOuts = VRM_set_port_timeouts;
    return &M.table;
}

void vrm_monitor_shutdown(void)
{
    if (!M.lock_ready)
        return;
    vrm_lock_ports();
    while (vrm_port *p = M.ports) {
        M.ports = p->next;
        if (p->state & VRM_PORT_OPEN)
            close_port(p);
        else if (p->printer_thread) {
            ack_wait(p, p->quit_event);
            WaitForSingleObject(p->printer_thread, 10000);
            CloseHandle(p->printer_thread);
        }
        // A status thread the printer thread started still reads the port: end it before the
        // port is freed.
        if (p->status_thread) {
            vrm_set_flag(p->block->terminate, 1);
            SetEvent(p->stop_event);
            WaitForSingleObject(p->status_thread, INFINITE);
            CloseHandle(p->status_thread);
            p->status_thread = nullptr;
        }
        free_port(p);
    }
    vrm_unlock_ports();
}

BOOL WINAPI VRM_enum_ports(LPWSTR, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned)
{
    if (level != 1 && level != 2)
        return SetLastError(ERROR_INVALID_LEVEL), FALSE;
    vrm_lock_ports();
    size_t entry = level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W), need = 0, count = 0;
    for (vrm_port *p = M.ports; p; p = p->next, count++) {
        need += entry + ((size_t)lstrlenW(p->port_name) + 1) * 2;
        if (level == 2)
            need += ((size_t)lstrlenW(p->monitor_name) + 1 + (size_t)lstrlenW(p->description) + 1) * 2;
    }
    if (needed)
        *needed = (DWORD)need;
    if (returned)
        *returned = 0;
    if (!buf || size < need) {
        vrm_unlock_ports();
        return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
    }
    size_t end = size, i = 0;
    auto put = [&](LPCWSTR s) {
        size_t bytes = ((size_t)lstrlenW(s) + 1) * 2;
        end -= bytes;
        memcpy(buf + end, s, bytes);
        return (LPWSTR)(buf + end);
    };
    for (vrm_port *p = M.ports; p; p = p->next, i++) {
        if (level == 1) {
            ((PORT_INFO_1W *)buf)[i].pName = put(p->port_name);
        } else {
            PORT_INFO_2W &e = ((PORT_INFO_2W *)buf)[i];
            e.pPortName = put(p->port_name);
            e.pMonitorName = put(p->monitor_name);
            e.pDescription = put(p->description);
            e.fPortType = p->port_type;
            e.Reserved = 0;
        }
    }
    if (returned)
        *returned = (DWORD)count;
    vrm_unlock_ports();
    return TRUE;
}

BOOL WINAPI VRM_open_port(LPWSTR name, HANDLE *out)
{
    vrm_lock_ports();
    vrm_port *p = vrm_find_port(name);
    BOOL ok = p != nullptr;
    if (p && !(p->state & VRM_PORT_OPEN)) {
        vrm_set_flag(p->block->terminate, 0);
        ResetEvent(p->stop_event);
        ok = start_printer_thread(p) &&
             (p->launcher = CreateThread(nullptr, 0, launcher_thread, p, 0, nullptr)) != nullptr;
        if (ok)
            p->state |= VRM_PORT_OPEN;
    }
    if (ok && out)
        *out = (HANDLE)p;
    vrm_unlock_ports();
    return ok;
}

// The job's user and document names and whether it came from another computer.
static void fill_job_names(vrm_port *p)
{
    vrm_shared_block *b = p->block;
    b->user_name[0] = b->document_name[0] = 0;
    vrm_set_flag(b->remote, 0);
    DWORD need = 0;
    if (!p->printer)
        return;
    GetJobW(p->printer, p->job, 1, nullptr, 0, &need);
    std::vector<BYTE> buf(need ? need : 1);
    if (!need || !GetJobW(p->printer, p->job, 1, buf.data(), need, &need))
        return;
    auto *j = (const JOB_INFO_1W *)buf.data();
    auto copy = [](WCHAR *dst, LPCWSTR src) {
        int n = src ? lstrlenW(src) : 0;
        n = n < VRM_NAME_CHARS - 1 ? n : VRM_NAME_CHARS - 1;
        if (n)
            memcpy(dst, src, (size_t)n * 2);
        dst[n] = 0;
    };
    copy(b->user_name, j->pUserName);
    copy(b->document_name, j->pDocument);
    char me[64];
    DWORD len = sizeof me;
    std::string machine = j->pMachineName ? w32_wide_to_utf8(j->pMachineName) : "";
    if (machine.rfind("\\\\", 0) == 0)
        machine = machine.substr(2);
    if (GetComputerNameA(me, &len) && !machine.empty())
        vrm_set_flag(b->remote, lstrcmpiW((LPCWSTR)vrm_wide(machine).c_str(), (LPCWSTR)vrm_wide(me).c_str()) != 0);
}

BOOL WINAPI VRM_start_doc_port(HANDLE port, LPWSTR printer, DWORD job, DWORD, LPBYTE)
{
    auto *p = (vrm_port *)port;
    vrm_lock_ports();
    if ((p->state & VRM_DOC_ACTIVE) || !vrm_take(p->block->status_lock, 1000)) {
        vrm_unlock_ports();
        return SetLastError(ERROR_BUSY), FALSE;
    }
    p->job = job;
    p->job_status_bits = JOB_STATUS_PRINTING;
    p->lost_job = 0;
    p->state |= VRM_DOC_ACTIVE;
    int n = printer ? lstrlenW(printer) : 0;
    n = n < 39 ? n : 39;
    if (n)
        memcpy(p->printer_name, printer, (size_t)n * 2);
    p->printer_name[n] = 0;
    ack_wait(p, p->open_event);
    fill_job_names(p);
    vrm_set_flag(p->block->abort, 0);
    vrm_give(p->block->status_lock);
    vrm_unlock_ports();
    return TRUE;
}

BOOL WINAPI VRM_write_port(HANDLE port, LPBYTE data, DWORD size, LPDWORD written)
{
    DWORD dummy;
    return vrm_ring_write(((vrm_port *)port)->block, data, size, written ? written : &dummy);
}

BOOL WINAPI VRM_read_port(HANDLE port, LPBYTE data, DWORD size, LPDWORD read)
{
    auto *p = (vrm_port *)port;
    DWORD n = 0;
    while (n < VRM_STATUS_CHARS - 1 && p->block->status_text[n])
        n++;
    DWORD copy = n < size ? n : size;
    for (DWORD i = 0; i < copy; i++)
        data[i] = (BYTE)(p->block->status_text[i] < 0x100 ? p->block->status_text[i] : '?');
    if (copy < size)
        data[copy] = 0;
    if (read)
        *read = n + 1 < size ? n + 1 : size;
    return TRUE;
}

// Waits for the sub-process to drain the job, however long it renders and prints, passing on a
// deletion or restart of the job and its paused state.  A sub-process that ended by itself in the
// job (its launcher then drains the ring and starts another) leaves the job in error: it is not
// reported sent to the printer, and the answer is FALSE.
// Reads the job's status from the spooler: a job being deleted or restarted is abandoned (once),
// and the job's paused bit becomes pause bit 0.
static void follow_job_status(vrm_port *p, bool *aborted)
{
    vrm_shared_block *b = p->block;
    std::vector<BYTE> buf(1024);
    DWORD need = 0;
    if (!p->printer || !GetJobW(p->printer, p->job, 1, buf.data(), (DWORD)buf.size(), &need))
        return;
    DWORD st = ((const JOB_INFO_1W *)buf.data())->Status;
    if ((st & (JOB_STATUS_DELETING | JOB_STATUS_RESTART)) && !*aborted) {
        *aborted = true;
        vrm_close_operator_box(p, 0);
        vrm_set_flag(b->abort, 1);
        SetEvent(vrm_handle(b->data_event));
    }
    uint8_t pause = vrm_flag(b->pause);
    vrm_set_flag(b->pause, (uint8_t)((pause & ~1u) | (st & JOB_STATUS_PAUSED ? 1u : 0u)));
}

BOOL WINAPI VRM_end_doc_port(HANDLE port)
{
    auto *p = (vrm_port *)port;
    vrm_shared_block *b = p->block;
    // The job's status is read once before the end of the job is announced: a job deleted while
    // it was still spooling gets its abort flag first, so the sub-process never takes its cut
    // data for a whole job (and shows no error box for it).
    bool aborted = false;
    follow_job_status(p, &aborted);
    vrm_set_flag(b->end_of_job, 1);
    SetEvent(vrm_handle(b->data_event));
    while (vrm_flag(b->end_of_job)) {
        Sleep(50);
        follow_job_status(p, &aborted);
    }
    p->state &= ~VRM_DOC_ACTIVE;
    ResetEvent(vrm_handle(b->data_event));
    // A sub-process that died in the job, or whose render failed (its error box shown), leaves the
    // job in error: not sent to the printer, and EndDocPort says so.
    int lost = p->lost_job.exchange(0);
    int failed = vrm_flag(b->render_failed) || lost;
    vrm_set_flag(b->render_failed, 0);
    if (p->printer) {
        if (failed)
            vrm_set_job_status(p, JOB_STATUS_ERROR, JOB_STATUS_PRINTING);
        else
            SetJobW(p->printer, p->job, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER);
    }
    ack_wait(p, p->close_event);
    if (failed)
        SetLastError(ERROR_PRINT_CANCELLED);
    return failed ? FALSE : TRUE;
}

BOOL WINAPI VRM_close_port(HANDLE port)
{
    close_port((vrm_port *)port);
    return TRUE;
}

BOOL WINAPI VRM_delete_port(LPWSTR, HWND, LPWSTR name)
{
    vrm_lock_ports();
    vrm_port **at = &M.ports;
    while (*at && lstrcmpiW((*at)->port_name, name))
        at = &(*at)->next;
    vrm_port *p = *at;
    if (p) {
        *at = p->next;
        if (p->state & VRM_PORT_OPEN)
            close_port(p);
        if (p->printer_thread) {
            ack_wait(p, p->quit_event);
            WaitForSingleObject(p->printer_thread, 10000);
            CloseHandle(p->printer_thread);
        }
        // A status thread the printer thread started still reads the port: end it before the
        // port is freed.
        if (p->status_thread) {
            vrm_set_flag(p->block->terminate, 1);
            SetEvent(p->stop_event);
            WaitForSingleObject(p->status_thread, INFINITE);
            CloseHandle(p->status_thread);
            p->status_thread = nullptr;
        }
        free_port(p);
    }
    vrm_unlock_ports();
    return p != nullptr;
}

BOOL WINAPI VRM_add_port(LPWSTR, HWND, LPWSTR) { return FALSE; }

BOOL WINAPI VRM_set_port_timeouts(HANDLE, COMMTIMEOUTS *, DWORD) { return TRUE; }
