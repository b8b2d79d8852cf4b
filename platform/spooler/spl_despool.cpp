// The spooler stand-in's despooling: jobs printed to a port that a loaded monitor opened go through
// that monitor, one after another, from a spooler thread of the port.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/spooler/spl_monitor.h"
#include "platform/win32/w32_base.h"

namespace {

const DWORD PIECE = 4096;   // bytes a WritePort takes at most

struct spooled_job {
    std::string printer;
    DWORD id;
    std::string bytes;
};

struct open_port {
    spl_monitor *monitor = nullptr;
    HANDLE handle = nullptr;
    std::deque<spooled_job> waiting;
    int sending = 0;      // a job is on its way through the monitor
    int closing = 0;
    std::thread thread;
};

std::mutex lock;
std::condition_variable changed;
std::map<std::string, open_port *> &ports()
{
    static auto *m = new std::map<std::string, open_port *>;
    return *m;
}

bool deleted(DWORD id) { return (spl_job_status(id) & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) != 0; }

// One job through the monitor as the spooler sends it: no further data once the job is deleted.
void send(open_port *p, const spooled_job &j)
{
    const MONITOR &t = p->monitor->table->Monitor;
    std::u16string w = spl_wide(j.printer);
    spl_job_set_bits(j.id, JOB_STATUS_PRINTING, JOB_STATUS_SPOOLING);
    if (!t.pfnStartDocPort(p->handle, (LPWSTR)w.c_str(), j.id, 1, nullptr))
        return;
    for (size_t done = 0; done < j.bytes.size() && !deleted(j.id);) {
        DWORD n = (DWORD)std::min<size_t>(PIECE, j.bytes.size() - done), written = 0;
        if (!t.pfnWritePort(p->handle, (LPBYTE)j.bytes.data() + done, n, &written))
            break;
        done += written;
    }
    int ended = t.pfnEndDocPort(p->handle);
    DWORD done = deleted(j.id) ? JOB_STATUS_DELETED : ended ? JOB_STATUS_PRINTED : 0;
    spl_job_set_bits(j.id, done, JOB_STATUS_PRINTING);
}

void despool(open_port *p)
{
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        changed.wait(g, [p] { return p->closing || !p->waiting.empty(); });
        if (p->waiting.empty())
            return;
        spooled_job j = std::move(p->waiting.front());
        p->waiting.pop_front();
        p->sending = 1;
        g.unlock();
        send(p, j);
        g.lock();
        p->sending = 0;
        changed.notify_all();
    }
}

std::string key_of(const std::string &port)
{
    std::string k = port;
    for (char &c : k)
        c = (char)toupper((unsigned char)c);
    return k;
}

}  // namespace

int spl_port_open(spl_monitor *m, const char *port)
{
    if (!m || !m->table || !port)
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    std::u16string w = spl_wide(port);
    HANDLE h = nullptr;
    if (!m->table->Monitor.pfnOpenPort((LPWSTR)w.c_str(), &h))
        return 0;
    std::lock_guard<std::mutex> g(lock);
    open_port *&p = ports()[key_of(port)];
    if (p)
        return SetLastError(ERROR_BUSY), 0;
    p = new open_port;
    p->monitor = m;
    p->handle = h;
    p->thread = std::thread(despool, p);
    return 1;
}

HANDLE spl_port_handle(const char *port)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = ports().find(key_of(port ? port : ""));
    return it == ports().end() ? nullptr : it->second->handle;
}

int spl_port_wait(const char *port, uint64_t timeout_ms)
{
    uint64_t start = w32_clock_now();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = ports().find(key_of(port ? port : ""));
            if (it == ports().end() || (it->second->waiting.empty() && !it->second->sending))
                return 1;
        }
        if (w32_clock_now() - start >= timeout_ms)
            return 0;
        Sleep(10);
    }
}

void spl_port_close(const char *port)
{
    open_port *p = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = ports().find(key_of(port ? port : ""));
        if (it == ports().end())
            return;
        p = it->second;
        ports().erase(it);
        p->closing = 1;
        changed.notify_all();
    }
    p->thread.join();
    p->monitor->table->Monitor.pfnClosePort(p->handle);
    delete p;
}

int spl_despool_job(const char *printer, DWORD job, std::string bytes)
{
    std::string port = spl_printer_port(printer);
    std::lock_guard<std::mutex> g(lock);
    // A printer's port list may name several ports; the first open one takes the job.
    size_t at = 0;
    while (at <= port.size()) {
        size_t end = port.find(',', at);
        std::string one = port.substr(at, end == std::string::npos ? std::string::npos : end - at);
        auto it = ports().find(key_of(one));
        if (it != ports().end()) {
            it->second->waiting.push_back(spooled_job{printer, job, std::move(bytes)});
            changed.notify_all();
            return 1;
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return 0;
}
