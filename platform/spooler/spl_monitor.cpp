// The port monitor side of the spooler stand-in: jobs, printer states and the monitor harness.
#include "platform/spooler/spl_monitor.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_locale.h"

namespace {

struct job {
    std::string printer, user, document, machine, status_text;
    DWORD status;
    std::vector<DWORD> controls;
};

struct printer_state {
    DWORD status = 0, attributes = 0;
    std::vector<DWORD> log;
};

// The spooler's running state; every entry point takes the lock.
struct {
    std::mutex lock;
    std::map<DWORD, job> jobs;
    std::map<std::string, printer_state> printers;
    DWORD next_job = 1;
} S;

int fail(DWORD e)
{
    SetLastError(e);
    return 0;
}

std::u16string wide(const std::string &s) { return spl_wide(s); }

// Packs strings from the end of a buffer downwards, as the spooler's records hold them.
struct packer {
    LPBYTE buf;
    DWORD size, end;
    LPWSTR put(const std::string &s)
    {
        std::u16string w = wide(s);
        DWORD bytes = (DWORD)(w.size() + 1) * 2;
        end -= bytes;
        memcpy(buf + end, w.c_str(), bytes);
        return (LPWSTR)(buf + end);
    }
};

DWORD string_bytes(std::initializer_list<const std::string *> list)
{
    DWORD n = 0;
    for (const std::string *s : list)
        n += (DWORD)(wide(*s).size() + 1) * 2;
    return n;
}

job *find_job(HANDLE printer, DWORD id)
{
    const char *name = spl_printer_name(printer);
    if (!name)
        return nullptr;
    auto it = S.jobs.find(id);
    if (it == S.jobs.end() || lstrcmpiW((LPCWSTR)wide(it->second.printer).c_str(), (LPCWSTR)wide(name).c_str()))
        return fail(ERROR_INVALID_PARAMETER), nullptr;
    return &it->second;
}

// Monitors loaded in this process, by registry root (lower case).
struct loaded_monitors {
    std::mutex lock;
    std::map<std::string, spl_monitor *> by_root;
};
loaded_monitors &loaded()
{
    static auto *l = new loaded_monitors;
    return *l;
}

std::string lower(std::string s)
{
    for (auto &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

}  // namespace

BOOL WINAPI GetJobW(HANDLE printer, DWORD id, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed)
{
    std::lock_guard<std::mutex> g(S.lock);
    job *j = find_job(printer, id);
    if (!j)
        return FALSE;
    if (level != 1)
        return fail(ERROR_INVALID_LEVEL);
    static const std::string datatype = "RAW";
    DWORD need = (DWORD)sizeof(JOB_INFO_1W) +
                 string_bytes({&j->printer, &j->machine, &j->user, &j->document, &datatype, &j->status_text});
    need = (need + 7) & ~7u;
    if (needed)
        *needed = need;
    if (!buf || size < need)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    memset(buf, 0, need);
    auto *r = (JOB_INFO_1W *)buf;
    packer p{buf, need, need};
    r->JobId = id;
    r->pPrinterName = p.put(j->printer);
    r->pMachineName = p.put(j->machine);
    r->pUserName = p.put(j->user);
    r->pDocument = p.put(j->document);
    r->pDatatype = p.put(datatype);
    r->pStatus = j->status_text.empty() ? nullptr : p.put(j->status_text);
    r->Status = j->status;
    r->Priority = 1;
    r->Position = 1;
    return TRUE;
}

BOOL WINAPI SetJobW(HANDLE printer, DWORD id, DWORD level, LPBYTE info, DWORD command)
{
    std::lock_guard<std::mutex> g(S.lock);
    job *j = find_job(printer, id);
    if (!j)
        return FALSE;
    if (level == 0) {
        if (command < JOB_CONTROL_PAUSE || command > JOB_CONTROL_SENT_TO_PRINTER)
            return fail(ERROR_INVALID_PARAMETER);
        j->controls.push_back(command);
        return TRUE;
    }
    if (level != 1)
        return fail(ERROR_INVALID_LEVEL);
    if (!info)
        return fail(ERROR_INVALID_PARAMETER);
    auto *r = (const JOB_INFO_1W *)info;
    j->status = r->Status;
    j->status_text = r->pStatus ? w32_wide_to_utf8(r->pStatus) : "";
    return TRUE;
}

BOOL WINAPI GetPrinterW(HANDLE printer, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed)
{
    const char *name = spl_printer_name(printer);
    if (!name)
        return FALSE;
    if (level != 2)
        return fail(ERROR_INVALID_LEVEL);
    std::lock_guard<std::mutex> g(S.lock);
    const printer_state &st = S.printers[name];
    std::string n = name;
    DWORD need = ((DWORD)sizeof(PRINTER_INFO_2W) + string_bytes({&n}) + 7) & ~7u;
    if (needed)
        *needed = need;
    if (!buf || size < need)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    memset(buf, 0, need);
    auto *r = (PRINTER_INFO_2W *)buf;
    packer p{buf, need, need};
    r->pPrinterName = p.put(n);
    r->Attributes = st.attributes;
    r->Status = st.status;
    return TRUE;
}

BOOL WINAPI SetPrinterW(HANDLE printer, DWORD level, LPBYTE info, DWORD command)
{
    const char *name = spl_printer_name(printer);
    if (!name)
        return FALSE;
    if (!info)
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(S.lock);
    printer_state &st = S.printers[name];
    if (level == 0 && command == PRINTER_CONTROL_SET_STATUS) {
        memcpy(&st.status, info, sizeof(DWORD));
    } else if (level == 2) {
        auto *r = (const PRINTER_INFO_2W *)info;
        st.attributes = r->Attributes;
        st.status = r->Status;
    } else {
        return fail(level == 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_LEVEL);
    }
    st.log.push_back(st.status);
    return TRUE;
}

DWORD spl_job_add(const char *printer, const char *user, const char *document, const char *machine)
{
    HANDLE h = nullptr;
    std::u16string w = wide(printer ? printer : "");
    if (!OpenPrinterW((LPWSTR)w.c_str(), &h, nullptr))
        return 0;
    ClosePrinter(h);
    std::lock_guard<std::mutex> g(S.lock);
    DWORD id = S.next_job++;
    S.jobs[id] = job{printer, user ? user : "", document ? document : "", machine ? machine : "", "", 0, {}};
    return id;
}

DWORD spl_job_last(const char *printer)
{
    std::lock_guard<std::mutex> g(S.lock);
    for (auto it = S.jobs.rbegin(); it != S.jobs.rend(); ++it)
        if (!lstrcmpiW((LPCWSTR)wide(it->second.printer).c_str(), (LPCWSTR)wide(printer ? printer : "").c_str()))
            return it->first;
    return 0;
}

int spl_job_set_bits(DWORD id, DWORD set, DWORD clear)
{
    std::lock_guard<std::mutex> g(S.lock);
    auto it = S.jobs.find(id);
    if (it == S.jobs.end())
        return 0;
    it->second.status = (it->second.status & ~clear) | set;
    return 1;
}

DWORD spl_job_status(DWORD id)
{
    std::lock_guard<std::mutex> g(S.lock);
    auto it = S.jobs.find(id);
    return it == S.jobs.end() ? ~0u : it->second.status;
}

std::vector<DWORD> spl_job_controls(DWORD id)
{
    std::lock_guard<std::mutex> g(S.lock);
    auto it = S.jobs.find(id);
    return it == S.jobs.end() ? std::vector<DWORD>() : it->second.controls;
}

void spl_jobs_reset(void)
{
    std::lock_guard<std::mutex> g(S.lock);
    S.jobs.clear();
    S.printers.clear();
    S.next_job = 1;
}

std::vector<DWORD> spl_printer_status_log(const char *printer)
{
    std::lock_guard<std::mutex> g(S.lock);
    return S.printers[printer].log;
}

DWORD spl_printer_attributes(const char *printer)
{
    std::lock_guard<std::mutex> g(S.lock);
    return S.printers[printer].attributes;
}

void spl_printer_set_attributes(const char *printer, DWORD attributes)
{
    std::lock_guard<std::mutex> g(S.lock);
    S.printers[printer].attributes = attributes;
}

int spl_monitor_load(spl_monitor *m, const char *path, spl_monitor_init_fn init, const char *registry_root)
{
    m->library = nullptr;
    m->table = nullptr;
    if (path) {
        if (!(m->library = dlopen(path, RTLD_NOW | RTLD_LOCAL)))
            return fail(ERROR_MOD_NOT_FOUND);
        init = (spl_monitor_init_fn)dlsym(m->library, "InitializePrintMonitor");
        if (!init) {
            dlclose(m->library);
            m->library = nullptr;
            return fail(ERROR_PROC_NOT_FOUND);
        }
    }
    if (!init)
        return fail(ERROR_INVALID_PARAMETER);
    std::u16string root = wide(registry_root ? registry_root : "");
    m->table = init((LPWSTR)root.c_str());
    if (!m->table || m->table->dwMonitorSize != sizeof(MONITOR)) {
        spl_monitor_unload(m);
        return fail(ERROR_INVALID_FUNCTION);
    }
    std::lock_guard<std::mutex> g(loaded().lock);
    loaded().by_root[lower(registry_root ? registry_root : "")] = m;
    return 1;
}

void spl_monitor_unload(spl_monitor *m)
{
    {
        std::lock_guard<std::mutex> g(loaded().lock);
        for (auto it = loaded().by_root.begin(); it != loaded().by_root.end();)
            it = it->second == m ? loaded().by_root.erase(it) : std::next(it);
    }
    if (m->library)
        dlclose(m->library);
    m->library = nullptr;
    m->table = nullptr;
}

std::vector<std::string> spl_monitor_ports(spl_monitor *m)
{
    std::vector<std::string> out;
    DWORD need = 0, n = 0;
    m->table->Monitor.pfnEnumPorts(nullptr, 1, nullptr, 0, &need, &n);
    std::vector<BYTE> buf(need + 8);
    if (!m->table->Monitor.pfnEnumPorts(nullptr, 1, buf.data(), need, &need, &n))
        return out;
    for (DWORD i = 0; i < n; i++)
        out.push_back(w32_wide_to_utf8(((PORT_INFO_1W *)buf.data())[i].pName));
    return out;
}

int spl_loaded_monitor_ports(const std::string &root, std::vector<spl_port_row> *rows)
{
    spl_monitor *m;
    {
        std::lock_guard<std::mutex> g(loaded().lock);
        auto it = loaded().by_root.find(lower(root));
        if (it == loaded().by_root.end() || !it->second->table)
            return 0;
        m = it->second;
    }
    rows->clear();
    DWORD need = 0, n = 0;
    m->table->Monitor.pfnEnumPorts(nullptr, 2, nullptr, 0, &need, &n);
    std::vector<BYTE> buf(need + 8);
    if (!m->table->Monitor.pfnEnumPorts(nullptr, 2, buf.data(), need, &need, &n))
        return 1;
    auto text = [](LPWSTR w) { return w ? w32_wide_to_utf8(w) : std::string(); };
    for (DWORD i = 0; i < n; i++) {
        auto &e = ((PORT_INFO_2W *)buf.data())[i];
        rows->push_back({text(e.pPortName), text(e.pMonitorName), text(e.pDescription)});
    }
    return 1;
}

int spl_monitor_send_job(spl_monitor *m, HANDLE port, const char *printer, DWORD job, const void *data, size_t size,
                         size_t chunk, uint64_t timeout_ms)
{
    const MONITOR &t = m->table->Monitor;
    std::u16string w = wide(printer);
    if (!t.pfnStartDocPort(port, (LPWSTR)w.c_str(), job, 1, nullptr))
        return 0;
    const BYTE *p = (const BYTE *)data;
    size_t done = 0;
    uint64_t idle_since = w32_clock_now();
    int ok = 1;
    while (ok && done < size) {
        DWORD n = (DWORD)std::min(chunk ? chunk : size, size - done), written = 0;
        if (!t.pfnWritePort(port, (LPBYTE)p + done, n, &written))
            ok = 0;
        else if (written)
            done += written, idle_since = w32_clock_now();
        else if (w32_clock_now() - idle_since >= timeout_ms)
            ok = 0;
    }
    return t.pfnEndDocPort(port) && ok;
}
