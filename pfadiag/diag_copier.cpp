// Copier tests through the library: start it on the selected card with the copier as the default
// device, print a page while a watcher turns the copier's operator calls into retry/cancel boxes,
// and shut it down.
#include "pfadiag/pfadiag.h"
#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip.h"

#include <cstring>
#include <string>

namespace {

int lib_set_dev_param(const char *name, const char *value) { return PF_set_dev_param(name, value, 0.0); }
int lib_set_callback(int (*fn)(int, const char *)) { return PF_set_callback(fn); }

const char *error_text(void)
{
    const char *e = diag.lib->error();
    return e ? e : "";
}

// Polls of the watcher: the first after a second, then four a second.
const uint32_t WATCH_FIRST_MS = 1000, WATCH_POLL_MS = 250;

// Sleeps ms in short slices while the flag stays on, so ending the watch is prompt.
void nap(std::atomic<int> *watching, uint32_t ms)
{
    for (uint32_t slept = 0; slept < ms && watching->load(); slept += 50)
        Sleep(ms - slept < 50 ? ms - slept : 50);
}

}  // namespace

const diag_library diag_real_library = {
    PF_init, PF_exit, PF_set_render_hardware, PF_set_default_dev, lib_set_dev_param, PF_device,
    PF_close_device, lib_set_callback, PF_parse_file, PF_status, PF_abort_render, PF_error,
};

int diag_status_has_token(const char *text, const char *key, const char *word)
{
    char got[128];
    return diag_status_get_token(text, key, got, sizeof got) && strstr(got, word) != nullptr;
}

// The first blank-separated word after the first occurrence of key (cut to the room given).
int diag_status_get_token(const char *text, const char *key, char *out, size_t room)
{
    if (room)
        out[0] = 0;
    const char *p = text ? strstr(text, key) : nullptr;
    if (!p || !p[strlen(key)] || !room)
        return 0;
    p += strlen(key);
    p += strspn(p, " \t");
    size_t n = strcspn(p, " \t\r\n");
    if (n >= room)
        n = room - 1;
    memcpy(out, p, n);
    out[n] = 0;
    return 1;
}

// The watcher: while a page prints, a copier in operator mode shows a box; Cancel aborts the
// render and stops the script, Retry keeps watching.
void diag_status_watch(std::atomic<int> *watching, uint32_t first_ms, uint32_t poll_ms)
{
    nap(watching, first_ms);
    while (watching->load()) {
        const char *st = diag.lib->status(10);
        std::string text = st ? st : "";
        if (diag_status_has_token(text.c_str(), "printer-mode:", "operator")) {
            st = diag.lib->status(10);
            char word[128];
            diag_status_get_token(st ? st : "", "operator-detail:", word, sizeof word);
            std::string box = std::string("ZLV error detected:\n\n ") + word;
            int answer = MessageBoxA(diag.window, box.c_str(), "Error",
                                     MB_RETRYCANCEL | MB_ICONERROR | MB_SETFOREGROUND);
            if (answer == IDCANCEL) {
                diag.lib->abort_render();
                diag_report_error("DIAG_status_thread", "Copier", word);
                watching->store(0);
                diag.running.store(0);
                break;
            }
        }
        nap(watching, poll_ms);
    }
}

int DIAG_test_zlv_copierbegin(const char *)
{
    const char *fn = "DIAG_test_zlv_copierbegin", *title = "Copier";
    diag_report_testing(fn, title, "PF_init");
    int slot = diag_selected_slot();
    if (slot < 0) {
        diag_report_error_detailed(fn, title, "No card available");
        return 0;
    }
    if (diag.card_open) {
        diag_report_error(fn, title, DIAG_CARD_IN_USE);
        return 0;
    }
    int started = diag.lib->init(0);
    diag.lib_started |= started;
    if (!started || !diag.lib->set_render_hardware(1, slot, 0) || !diag.lib->set_default_dev("zlv", 1)) {
        diag_report_error(fn, title, error_text());
        return 0;
    }
    return 1;
}

int DIAG_test_zlv_copierend(const char *)
{
    const char *fn = "DIAG_test_zlv_copierend", *title = "Copier End";
    diag_report_testing(fn, title, "Copier Shut Down");
    if (!diag.lib->close_device()) {
        diag_report_error(fn, title, error_text());
        return 0;
    }
    diag.lib->exit();
    diag.lib_started = 0;
    return 1;
}

int DIAG_test_zlv_printpage(const char *param)
{
    const char *fn = "DIAG_test_zlv_printpage", *title = "Copier";
    const char *p = param + strspn(param, " \t");
    std::string file(p, strcspn(p, " \t\r\n"));
    if (file.empty()) {
        diag_report_error(fn, title, "No test image file specified");
        return 0;
    }
    diag_report_testing(fn, title, file.c_str());
    HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        diag_report_error(fn, title, "Could not read test image file");
        return 0;
    }
    CloseHandle(h);
    if (!diag.lib->set_callback(diag_progress_step)) {
        diag_report_error(fn, title, error_text());
        return 0;
    }
    // The watcher is joined before the test ends, so it never calls the library after the page.
    std::atomic<int> watching{1};
    std::thread watcher(diag_status_watch, &watching, WATCH_FIRST_MS, WATCH_POLL_MS);
    int ok = diag.lib->parse_file(file.c_str(), 0);
    watching.store(0);
    watcher.join();
    if (ok)
        return 1;
    if (diag.running.load())
        diag_report_error(fn, title, error_text());
    return 0;
}
