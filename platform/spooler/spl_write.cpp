// Print jobs on the spooler stand-in: StartDocPrinterW, WritePrinter and EndDocPrinter, with one
// sink per printer that keeps the written bytes in memory or appends them to a host file.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/spooler/spl_monitor.h"
#include "platform/spooler/spooler.h"
#include "platform/win32/w32_base.h"
#include "platform/win32/w32_locale.h"

namespace {

// One printer's output and the job now running on it. StartDocPrinterW claims the sink by storing
// its handle in job_handle, WritePrinter accepts data from that handle alone, and EndDocPrinter
// releases the sink and passes job_bytes to the port. bytes gathers the output of a memory sink
// across jobs, while job_bytes holds the current job whichever kind of sink it is. The functions
// below reach a sink with lock held; it is not recursive, so nothing called under it may come back
// into these functions.
struct sink {
    std::string path;        // empty: memory
    std::string bytes;
    FILE *file = nullptr;
    HANDLE job_handle = nullptr;  // the handle whose job runs
    DWORD job_id = 0;             // its number in the queue
    std::string job_bytes;        // its bytes, for the port that prints them
    int jobs = 0;
    int writes = 0;
    int fault_call = 0;      // in writes counted from the fault's setting
    int fault_base = 0;
    int fault_bytes = 0;
    int fault_sticky = 0;
};

std::mutex lock;
// Call with lock held. Looking up an unknown printer adds a sink with the defaults above, so a
// test can set up a sink before the first job. The map is never freed and so outlives static
// destructors.
std::map<std::string, sink> &sinks()
{
    static auto *m = new std::map<std::string, sink>;
    return *m;
}

// Lower case makes spellings of a printer's name that differ in case share one sink.
std::string key_of(const char *name)
{
    std::string k = name ? name : "";
    for (char &c : k)
        c = (char)tolower((unsigned char)c);
    return k;
}

BOOL fail(DWORD e)
{
    SetLastError(e);
    return FALSE;
}

} // namespace

DWORD WINAPI StartDocPrinterW(HANDLE h, DWORD level, LPBYTE doc_info)
{
    const char *name = spl_printer_name(h);
    if (!name)
        return 0;
    if (level != 1 || !doc_info)
        return fail(ERROR_INVALID_LEVEL), 0;
    LPWSTR doc_name = ((DOC_INFO_1W *)doc_info)->pDocName;
    std::string document = doc_name ? w32_wide_to_utf8(doc_name) : "";
    std::lock_guard<std::mutex> g(lock);
    sink &s = sinks()[key_of(name)];
    // One job at a time per printer: a second StartDocPrinterW fails even from the same handle
    // until EndDocPrinter.
    if (s.job_handle)
        return fail(ERROR_BUSY), 0;
    if (!s.path.empty()) {
        // The first job since spl_sink_set or spl_sink_clear starts the file afresh; later ones
        // append to it.
        s.file = fopen(s.path.c_str(), s.jobs ? "ab" : "wb");
        if (!s.file)
            return fail(ERROR_ACCESS_DENIED), 0;
    }
    DWORD id = spl_job_add(name, "", document.c_str(), "");
    if (!id) {
        if (s.file)
            fclose(s.file), s.file = nullptr;
        return 0;
    }
    spl_job_set_bits(id, JOB_STATUS_SPOOLING, 0);
    s.job_handle = h;
    s.job_id = id;
    s.job_bytes.clear();
    s.jobs++;
    return id;
}

BOOL WINAPI WritePrinter(HANDLE h, LPVOID data, DWORD count, LPDWORD written)
{
    if (written)
        *written = 0;
    const char *name = spl_printer_name(h);
    if (!name)
        return FALSE;
    if (!data && count)
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(lock);
    sink &s = sinks()[key_of(name)];
    if (s.job_handle != h)
        return fail(ERROR_SPL_NO_STARTDOC);
    // The write counts even when the fault then refuses it. Example: after 5 writes a fault is set
    // with call 2 and bytes 100, so fault_base is 5; the next write gives n = 1 and passes, the
    // one after gives n = 2 and takes at most 100 bytes. A sticky fault also hits n = 3 and
    // onwards.
    int n = ++s.writes - s.fault_base;
    DWORD go = count;
    if (s.fault_call && (n == s.fault_call || (s.fault_sticky && n > s.fault_call))) {
        if (s.fault_bytes < 0)
            return fail(ERROR_WRITE_FAULT);
        if ((DWORD)s.fault_bytes < go)
            go = (DWORD)s.fault_bytes;
    }
    if (s.file) {
        if (fwrite(data, 1, go, s.file) != go)
            return fail(ERROR_WRITE_FAULT);
    } else {
        s.bytes.append((const char *)data, go);
    }
    s.job_bytes.append((const char *)data, go);
    if (written)
        *written = go;
    return TRUE;
}

BOOL WINAPI EndDocPrinter(HANDLE h)
{
    const char *name = spl_printer_name(h);
    if (!name)
        return FALSE;
    std::lock_guard<std::mutex> g(lock);
    sink &s = sinks()[key_of(name)];
    if (s.job_handle != h)
        return fail(ERROR_SPL_NO_STARTDOC);
    // Released before the file is closed, so a failed close does not leave the printer busy.
    s.job_handle = nullptr;
    if (s.file) {
        int bad = fclose(s.file);
        s.file = nullptr;
        if (bad)
            return fail(ERROR_WRITE_FAULT);
    }
    spl_job_set_bits(s.job_id, 0, JOB_STATUS_SPOOLING);
    spl_despool_job(name, s.job_id, std::move(s.job_bytes));
    // A moved-from string has no specified content, so it is emptied explicitly.
    s.job_bytes.clear();
    return TRUE;
}

int spl_sink_set(const char *printer, const char *path)
{
    std::lock_guard<std::mutex> g(lock);
    sink &s = sinks()[key_of(printer)];
    if (s.job_handle)
        return fail(ERROR_BUSY);
    s.path = path ? path : "";
    // Makes the next job truncate the new file instead of appending to it.
    s.jobs = 0;
    return 1;
}

// Returns the full size even when buf is null or too short, so a caller can ask for the size
// first. The copy gets no closing zero, and output sent to a file is not included.
size_t spl_sink_read(const char *printer, void *buf, size_t size)
{
    std::lock_guard<std::mutex> g(lock);
    const sink &s = sinks()[key_of(printer)];
    if (buf)
        memcpy(buf, s.bytes.data(), size < s.bytes.size() ? size : s.bytes.size());
    return s.bytes.size();
}

void spl_sink_clear(const char *printer)
{
    std::lock_guard<std::mutex> g(lock);
    sink &s = sinks()[key_of(printer)];
    s.bytes.clear();
    // writes and fault_base go back to zero together, since the fault test subtracts one from the
    // other. The path and a running job stay.
    s.jobs = s.writes = 0;
    s.fault_call = s.fault_base = s.fault_bytes = s.fault_sticky = 0;
}

void spl_sink_fault(const char *printer, int call, int bytes, int sticky)
{
    std::lock_guard<std::mutex> g(lock);
    sink &s = sinks()[key_of(printer)];
    s.fault_base = s.writes;
    s.fault_call = call;
    s.fault_bytes = bytes;
    s.fault_sticky = sticky;
}

int spl_sink_jobs(const char *printer)
{
    std::lock_guard<std::mutex> g(lock);
    return sinks()[key_of(printer)].jobs;
}

int spl_sink_writes(const char *printer)
{
    std::lock_guard<std::mutex> g(lock);
    return sinks()[key_of(printer)].writes;
}
