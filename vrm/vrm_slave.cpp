// The rendering sub-process of a port (VrmSubP runs VRM_slave_main): it maps the port's shared
// block, starts the library and runs each job that arrives in the ring through PF_parse, while
// its main loop keeps the block's status text fresh and passes abort and pause requests on.
//
// Jobs come from any user of the spooler, so the library runs them confined: they may read only
// below the system folder (the library's own files), the fonts, the temporary and the output
// folders, and write only in the temporary and output folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/rip/rip.h"
#include "vrm/vrm.h"

namespace {

struct error_box {
    std::string text, title;
};

// The sub-process's state (one per process).
struct slave {
    int port;
    HANDLE mapping;
    vrm_shared_block *b;
    std::atomic<DWORD> interval;
    std::atomic<int> box_pending;
    std::atomic<int> aborted;      // an abort request reached the library during the job
    vrm_reader reader;
    vrm_job_state js;
    HANDLE boxes[16];
    DWORD box_ids[16];
    int next_box;
    HANDLE render_thread;
};
slave S;

int abort_render(void)
{
    S.aborted = 1;
    return PF_abort_render();
}

std::string host_path(const char *windows_path)
{
    char host[1024];
    return w32_path_to_host(windows_path, host, sizeof host) ? host : "";
}

// Starts the library for the next job, confined to the machine's folders.
int start_library(void)
{
    if (!PF_init(0))
        return 0;
    char tmp[MAX_PATH] = "", sys[MAX_PATH] = "";
    GetTempPathA(sizeof tmp, tmp);
    GetSystemDirectoryA(sys, sizeof sys);
    std::string machine = w32_machine_dir();
    std::string out = machine + "/output", temp = host_path(tmp), fonts = host_path(W32_WINDOWS_DIR "\\Fonts");
    // The library takes the roots as lists separated by ';': a folder holding one would become
    // two roots, so jobs then run with none of their folders.
    for (const std::string &f : {host_path(sys), fonts, temp, out})
        if (f.find(';') != std::string::npos)
            return PF_confine("", ""), 0;
    std::string read = host_path(sys) + ";" + fonts + ";" + temp + ";" + out;
    std::string write = temp + ";" + out;
    return PF_confine(read.c_str(), write.c_str());
}

void set_status_text(const char *text)
{
    int n = MultiByteToWideChar(CP_ACP, 0, text ? text : "", -1, S.b->status_text, VRM_STATUS_CHARS);
    if (n <= 0)
        n = 1;
    S.b->status_text[n < VRM_STATUS_CHARS ? n - 1 : VRM_STATUS_CHARS - 1] = 0;
}

void fatal_box(UINT id, const char *detail)
{
    vrm_start_failure_box(id);
    if (detail)
        set_status_text(detail);
}

int vrm_read_script(void *buffer, int size, int count, void *)
{
    // The library clears its abort flag when a parse starts: an abort that came for this job
    // before then is asked again at the first read, or the job would run on.
    if (S.aborted)
        PF_abort_render();
    if (!S.reader.failure.empty() || size <= 0 || count <= 0)
        return 0;
    size_t cap = (size_t)size * (size_t)count;
    size_t k = S.js.pending.size() < cap ? S.js.pending.size() : 0;
    auto *buf = (uint8_t *)buffer;
    size_t n = vrm_ring_read(S.b, buf, cap - k, &S.reader);
    if (!n)
        return 0;
    vrm_find_creator(&S.js, buf, n);
    if (!S.js.creator.empty()) {
        vrm_count_creator((HKEY)(uintptr_t)S.b->monitor_key, S.js.creator);
        S.js.creator.clear();
    }
    if (k)
        n = vrm_insert_pending(&S.js, buf, n, cap);
    return (int)n;
}

// The reader's failure text for PF_parse.
int vrm_read_error_text(char *text, int room, void *)
{
    if (S.reader.failure.empty() || room <= 0)
        return 0;
    snprintf(text, (size_t)room, "%s", S.reader.failure.c_str());
    return 1;
}

// A name of the block as the monitor left it, read no further than its field.
std::string bounded_name(const WCHAR *field)
{
    WCHAR copy[VRM_NAME_CHARS + 1] = {};
    memcpy(copy, field, VRM_NAME_CHARS * sizeof(WCHAR));
    return w32_wide_to_utf8(copy);
}

DWORD WINAPI box_thread(LPVOID arg)
{
    auto *box = (error_box *)arg;
    vrm_message_box(box->text.c_str(), box->title.c_str(), 0);
    delete box;
    return 0;
}

// A job that failed for another reason than an abort: its error in a box of its own (up to 16
// boxes at once; the oldest slot is reused).
void show_composition_error(void)
{
    vrm_take(S.b->status_lock, 10000);
    S.box_pending = 1;
    int slot = S.next_box;
    if (S.boxes[slot]) {
        vrm_box_close(S.box_ids[slot]);
        WaitForSingleObject(S.boxes[slot], 10000);
        CloseHandle(S.boxes[slot]);
        S.boxes[slot] = nullptr;
    }
    std::string lib = PF_error();
    if (lib.size() > 1024)
        lib.resize(1024);
    std::string user = bounded_name(S.b->user_name), doc = bounded_name(S.b->document_name);
    vrm_give(S.b->status_lock);
    auto *box = new error_box{vrm_composition_text(user, doc, lib), vrm_box_title(S.port)};
    S.boxes[slot] = CreateThread(nullptr, 0, box_thread, box, 0, &S.box_ids[slot]);
    if (!S.boxes[slot])
        delete box;
    S.next_box = (slot + 1) % 16;
    S.box_pending = 0;
}

// Reads and throws away the rest of the job, up to its end.
void drain_job(void)
{
    uint8_t buf[2048];
    vrm_reader r = {};
    r.on_abort = abort_render;
    while (!vrm_flag(S.b->end_of_job) && !vrm_flag(S.b->terminate))
        while (vrm_ring_read(S.b, buf, sizeof buf, &r) > 0) {
        }
    while (vrm_ring_read(S.b, buf, sizeof buf, &r) > 0) {
    }
}

void run_job(void)
{
    S.reader = vrm_reader{};
    S.reader.on_abort = abort_render;
    S.js = vrm_job_state{};
    S.js.first_chunk = 1;
    char line[64];
    snprintf(line, sizeof line, "set_dev_param(\"rwup\", %d);\r\n", vrm_flag(S.b->rwup) ? 1 : 0);
    S.js.pending = line;
    S.interval = 2000;
    int ok = PF_parse(vrm_read_script, vrm_read_error_text, nullptr, 1);
    if (ok || S.aborted || !PF_errored()) {
        if (vrm_take(S.b->status_lock, 10000)) {
            set_status_text("");
            S.aborted = 0;
            vrm_give(S.b->status_lock);
        }
    } else {
        show_composition_error();
        // The spooler hears of it at EndDocPort, which waits for end_of_job to clear.
        vrm_set_flag(S.b->render_failed, 1);
    }
    drain_job();
    vrm_set_flag(S.b->abort, 0);
    vrm_set_flag(S.b->end_of_job, 0);
}

DWORD WINAPI vrm_render_thread(LPVOID)
{
    for (;;) {
        if (vrm_flag(S.b->terminate))
            return 0;
        if (!vrm_load(S.b->count) && !vrm_flag(S.b->abort) && !vrm_flag(S.b->end_of_job)) {
            S.interval = 10000;
            if (WaitForSingleObject(vrm_handle(S.b->data_event), 10000) == WAIT_FAILED)
                return 0;
            continue;
        }
        run_job();
        PF_close_device();
        PF_exit();
        if (!start_library() || !PF_set_render_hardware(0, S.port, 1))
            return 0;
    }
}

// Sleeps the status interval in short steps, waking early for a close or an abort request.
void idle(void)
{
    uint64_t until = w32_clock_now() + S.interval;
    while (w32_clock_now() < until && !vrm_flag(S.b->terminate) && !vrm_flag(S.b->abort) &&
           WaitForSingleObject(S.render_thread, 0) != WAIT_OBJECT_0)
        Sleep(50);
}

// The main loop: abort and pause requests, the status text; ends when the port closes or the
// render thread has ended.
int main_loop(void)
{
    for (;;) {
        DWORD w = WaitForSingleObject(vrm_handle(S.b->status_lock), 10000);
        if (w == WAIT_FAILED)
            return 0;
        if (w != WAIT_OBJECT_0) {
            if (vrm_flag(S.b->terminate) || WaitForSingleObject(S.render_thread, 0) == WAIT_OBJECT_0)
                return 0;
            continue;
        }
        if (vrm_flag(S.b->abort)) {
            abort_render();
            vrm_set_flag(S.b->abort, 0);
        }
        if (vrm_flag(S.b->terminate) || WaitForSingleObject(S.render_thread, 0) == WAIT_OBJECT_0)
            break;
        uint8_t pause = vrm_flag(S.b->pause);
        if (pause == 1) {
            PF_pause(1);
            vrm_set_flag(S.b->pause, 3);
        } else if (pause == 2) {
            PF_pause(0);
            vrm_set_flag(S.b->pause, 0);
        }
        if (!S.box_pending)
            set_status_text(PF_status(6));
        vrm_give(S.b->status_lock);
        idle();
    }
    vrm_give(S.b->status_lock);
    return 0;
}

int enter_system_dir(void)
{
    char sys[MAX_PATH];
    if (!GetSystemDirectoryA(sys, sizeof sys))
        return 0;
    std::string host = host_path(sys);
    std::error_code ec;
    if (host.empty() || (chdir(host.c_str()) && (!std::filesystem::create_directories(host, ec) || chdir(host.c_str()))))
        return 0;
    return 1;
}

}  // namespace

int VRM_slave_main(int argc, char **argv)
{
    S.port = 0;
    S.mapping = nullptr;
    S.b = nullptr;
    S.interval = 10000;
    S.box_pending = 0;
    S.aborted = 0;
    S.next_box = 0;
    S.render_thread = nullptr;
    memset(S.boxes, 0, sizeof S.boxes);
    memset(S.box_ids, 0, sizeof S.box_ids);
    int port = 0;
    if (!enter_system_dir() || argc < 2 || sscanf(argv[1], " %d", &port) != 1)
        return 0;
    S.port = port;
    if (!(S.b = vrm_block_open(port, &S.mapping)))
        return 0;
    int ok = 1;
    if (!start_library()) {
        fatal_box(122, PF_error());
        ok = 0;
    } else if (!PF_set_render_hardware(0, port, 1)) {
        std::string e = PF_error();
        fatal_box(123, e.c_str());
        vrm_error_box(e);
        ok = 0;
    }
    if (ok)
        S.render_thread = CreateThread(nullptr, 0, vrm_render_thread, nullptr, 0, nullptr);
    if (ok && S.render_thread) {
        main_loop();
        SetEvent(vrm_handle(S.b->data_event));
        WaitForSingleObject(S.render_thread, INFINITE);
        CloseHandle(S.render_thread);
    }
    for (int i = 0; i < 16; i++)
        if (S.boxes[i]) {
            vrm_box_close(S.box_ids[i]);
            WaitForSingleObject(S.boxes[i], 10000);
            CloseHandle(S.boxes[i]);
        }
    PF_close_device();
    PF_exit();
    vrm_block_close(S.b, S.mapping, 0);
    S.b = nullptr;
    return 0;
}

// ---- the reader's inspection of the job's bytes

size_t vrm_find_creator(vrm_job_state *js, const uint8_t *buf, size_t n)
{
    if (!js->first_chunk)
        return 0;
    js->first_chunk = 0;
    auto starts = [&](size_t at, const char *s) {
        size_t l = strlen(s);
        return at + l <= n && !memcmp(buf + at, s, l);
    };
    size_t at = 0;
    if (starts(0, "#!Plenfold")) {
        js->creator = "Plenfold";
        while (at < n && buf[at] != '\n' && buf[at] != '\r')
            at++;
        while (at < n && (buf[at] == '\n' || buf[at] == '\r'))
            at++;
    }
    if (starts(at, "#!Created by")) {
        size_t s = at + 12;
        while (s < n && (buf[s] == ' ' || buf[s] == '\t'))
            s++;
        size_t e = s;
        while (e < n && buf[e] != '\n' && buf[e] != '\r' && e - s < 79)
            e++;
        js->creator.assign((const char *)buf + s, e - s);
    }
    return at;
}

size_t vrm_insert_pending(vrm_job_state *js, uint8_t *buf, size_t n, size_t cap)
{
    static const char marker[] = "#[device";
    const size_t mlen = sizeof marker - 1;
    if (js->pending.empty())
        return n;
    size_t from = 0;
    if (!js->in_device_line) {
        std::string hay = js->tail + std::string((const char *)buf, n);
        size_t m = hay.find(marker);
        if (m == std::string::npos) {
            js->tail = hay.substr(hay.size() > mlen - 1 ? hay.size() - (mlen - 1) : 0);
            return n;
        }
        js->in_device_line = 1;
        from = m + mlen - js->tail.size();
        js->tail.clear();
    }
    const void *lf = from < n ? memchr(buf + from, '\n', n - from) : nullptr;
    size_t k = js->pending.size();
    if (!lf || n + k > cap)
        return n;
    size_t at = (size_t)((const uint8_t *)lf - buf) + 1;
    memmove(buf + at + k, buf + at, n - at);
    memcpy(buf + at, js->pending.data(), k);
    js->pending.clear();
    return n + k;
}

void vrm_count_creator(HKEY monitor_key, const std::string &creator)
{
    if (!monitor_key || creator.empty())
        return;
    for (unsigned char c : creator)
        if (c < 0x20 || c > 0x7E || c == '\\')
            return;
    HKEY k;
    if (RegCreateKeyExA(monitor_key, "Counters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr))
        return;
    DWORD v = 0, type = 0, size = sizeof v;
    LONG r = RegQueryValueExA(k, creator.c_str(), nullptr, &type, (LPBYTE)&v, &size);
    bool known = r == ERROR_SUCCESS || r == ERROR_MORE_DATA;
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof v)
        v = 0;
    DWORD values = 0;
    if (!known && (RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                                    nullptr, nullptr) != ERROR_SUCCESS ||
                   values >= VRM_MAX_COUNTERS)) {
        RegCloseKey(k);
        return;
    }
    v++;
    RegSetValueExA(k, creator.c_str(), 0, REG_DWORD, (const BYTE *)&v, sizeof v);
    RegCloseKey(k);
}

std::string vrm_error_detail(const std::string &library_text)
{
    if (library_text == "Automatic duplexing from the stack bypass is not permitted\r")
        return vrm_string(160);
    if (library_text == "ZAMO exception during printing. Job aborted\r")
        return vrm_string(174);
    return library_text;
}
