// The copier status watcher.
//
// While a page renders, a second thread reads the library's status text every 300 ms and looks
// for fixed patterns in it, in table order: most show a status box that tells the user what to do
// at the copier; the two feeder faults abort the render at once.  The status box is a modeless
// dialog of the watcher's thread, which takes its messages (the user's clicks) at every poll.  The watcher ends at the first
// poll after the scanning flag goes off; the render's end also wakes it, so it does not sleep out
// its last 300 ms.  Only a cancel (the status box's Cancel) makes the ending watcher abort the
// library: a render that ended normally is left alone, so that a feeder's next page is not
// abandoned before it starts.
#include <cstring>
#include <mutex>

#include "platform/win32/w32_message.h"
#include "platform/win32/w32_process.h"
#include "platform/win32/w32_sync.h"
#include "qscan/qs_int.h"
#include "qscan/qs_job.h"
#include "qscan/qs_lib.h"
#include "qscan/qs_watch.h"

const qs_status_pattern qs_status_patterns[qs_status_pattern_count] = {
    {"connect-printer", 13, false, false},
    {"printer-mode: none", 13, false, false},
    {"document-handler-jam", 8, true, false},
    {"document-handler-open", 9, false, false},
    {"document-handler-alarm", 14, true, false},
    {"document-handler-empty", 11, false, true},
    {"document-handler-error", 12, false, true},
    {"warming-up", 47, false, false},
    {"door-open", 15, false, false},
    {"no-toner", 16, false, false},
    {"waste-toner-full", 17, false, false},
    {"paper-jam", 18, false, false},
    {"no-fixing-oil", 19, false, false},
    {"no-id-registration", 20, false, false},
    {"no-key-counter", 21, false, false},
    {"power-saving", 22, false, false},
    {"no-management-key", 23, false, false},
    {"no-fixing-belt", 46, false, false},
    {"drum-clock-failure", 46, false, false},
    {"laser-temperature-failure", 46, false, false},
    {"laser-scanner-failure", 46, false, false},
    {"BD-failure", 46, false, false},
    {"fixing-unit-failure", 46, false, false},
    {"transfer-drum-failure", 46, false, false},
    {"developer-unit-failure", 46, false, false},
    {"counter-disconnected", 46, false, false},
    {"ATR-abnormality", 46, false, false},
    {"PSYNC-abnormality", 46, false, false},
    {"abnormal-potential-control", 46, false, false},
    {"main-motor-failure", 46, false, false},
    {"lifter-failure", 46, false, false},
    {"transfer-drum-motor-failure", 46, false, false},
    {"reading-scanner-failure", 46, false, false},
    {"communication-failure", 46, false, false},
    {"sorter-error", 46, false, false},
    {"sorter-down", 46, false, false},
    {"projector-error", 46, false, false},
    {"projector-down", 46, false, false},
};

namespace {

std::mutex box_lock;
qs_status_box box;  // what the box shows, for other threads; its window is the watcher's own
HANDLE thread;
HANDLE wake;  // set when the scanning flag goes off
std::atomic<int> cancelled{0};
std::atomic<int> polls{0};

// The status box: a message, an OK button that does nothing and a Cancel button.
constexpr UINT status_dialog = 1011;
constexpr int status_text = 1061;
const w32_dlg_control status_controls[] = {
    {status_text, "STATIC", ""}, {IDOK, "BUTTON", "OK"}, {IDCANCEL, "BUTTON", "Cancel"}};

HMODULE module() { return w32_module("qscan"); }

INT_PTR CALLBACK status_proc(HWND, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG)
    return TRUE;
  if (msg != WM_COMMAND)
    return FALSE;
  if (LOWORD(wp) == IDCANCEL)
    qs_status_box_cancel();
  return TRUE;
}

// On the watcher's thread: the box goes.
void box_close() {
  HWND w;
  {
    std::lock_guard<std::mutex> g(box_lock);
    w = box.window;
    box.shown = false;
    box.window = box.cancel = nullptr;
  }
  if (w)
    DestroyWindow(w);
}

// On the watcher's thread: the box is shown (made, without an owner, captioned with the product
// name), with a new text when the copier's state changed.
void box_show(const char *text, bool new_text) {
  HWND w;
  {
    std::lock_guard<std::mutex> g(box_lock);
    w = box.window;
  }
  if (!w) {
    static bool added = (w32_dialog_template_add(module(), status_dialog, status_controls,
                                                 sizeof status_controls / sizeof status_controls[0]),
                         true);
    (void)added;
    w = CreateDialogParamA(module(), MAKEINTRESOURCEA(status_dialog), nullptr, status_proc, 0);
    if (w) {
      SetWindowTextA(w, qs_string(2));
      ShowWindow(w, SW_SHOW);
    }
  }
  if (new_text && w)
    SetDlgItemTextA(w, status_text, text);
  std::lock_guard<std::mutex> g(box_lock);
  box.shown = true;
  box.window = w;
  box.cancel = w ? GetDlgItem(w, IDCANCEL) : nullptr;
  if (new_text) {
    snprintf(box.text, sizeof box.text, "%s", text);
    box.draws++;
  }
}

// The watcher's thread takes its pending messages: the status box's through the dialog.
void dispatch_pending() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    HWND w;
    {
      std::lock_guard<std::mutex> g(box_lock);
      w = box.window;
    }
    if (w && IsDialogMessageA(w, &m))
      continue;
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

// The end of the watcher: the box goes, and a cancel stops the library's render at once.
void watch_end() {
  box_close();
  if (cancelled.load())
    qs_lib->abort_hard();
}

DWORD WINAPI watch_thread(void *) {
  if (!qs_scanning.load())
    return 0;
  bool feeder = cap_feeder_enabled() != 0;
  int prev = qs_status_pattern_count;
  for (;;) {
    const char *text = qs_lib->status(6);
    qs_last_abort.store(-1);
    int m = status_match(text, feeder, prev);
    if (m < qs_status_pattern_count && qs_status_patterns[m].aborts) {
      box_close();
      qs_lib->abort_hard();
      qs_last_abort.store(m);
      qs_scanning.store(0);
      polls.fetch_add(1);
      return 0;
    }
    if (m < qs_status_pattern_count) {
      qs_status_box_show(m, m != prev);
      prev = m;
    } else {
      box_close();
      prev = qs_status_pattern_count;
    }
    polls.fetch_add(1);
    dispatch_pending();
    if (!qs_scanning.load())
      break;
    WaitForSingleObject(wake, 300);
    if (!qs_scanning.load())
      break;
  }
  watch_end();
  return 0;
}

// Waits for a watcher that outlived its render's 300 ms (it ends at its next poll).
void join() {
  if (!thread)
    return;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  thread = nullptr;
}

}  // namespace

void qs_status_box_show(int pattern, bool new_text) {
  if (pattern >= 0 && pattern < qs_status_pattern_count)
    box_show(qs_string(qs_status_patterns[pattern].string_id), new_text);
}

void qs_status_box_close() { box_close(); }

int status_match(const char *text, bool feeder, int prev) {
  if (!text)
    return qs_status_pattern_count;
  for (int i = 0; i < qs_status_pattern_count; i++) {
    const qs_status_pattern &p = qs_status_patterns[i];
    if (p.feeder_only && !feeder)
      continue;
    if (i == 1 && prev == qs_status_pattern_count)
      continue;
    if (strstr(text, p.text))
      return i;
  }
  return qs_status_pattern_count;
}

void status_watch_start() {
  join();
  if (!wake)
    wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(wake);
  cancelled.store(0);
  thread = CreateThread(nullptr, 0, watch_thread, nullptr, 0, nullptr);
}

void status_watch_stop() {
  qs_scanning.store(0);
  if (wake)
    SetEvent(wake);
  if (thread && WaitForSingleObject(thread, 300) == WAIT_OBJECT_0) {
    CloseHandle(thread);
    thread = nullptr;
  }
}

void status_watch_join() {
  qs_scanning.store(0);
  if (wake)
    SetEvent(wake);
  join();
}

void scan_status_message_box() {
  int m = qs_last_abort.load();
  if (m < 0 || m >= qs_status_pattern_count)
    return;
  MessageBoxA(qs_job.dialog, qs_string(qs_status_patterns[m].string_id), qs_string(2),
              MB_TOPMOST | MB_ICONWARNING);
}

void qs_status_box_cancel() {
  cancelled.store(1);
  qs_scanning.store(0);
  if (wake)
    SetEvent(wake);
}

void scan_cancel_pressed() {
  status_watch_stop();
  qs_lib->abort_hard();
  qs_status_text(qs_string(25));
  if (qs_job.dialog)
    EnableWindow(GetDlgItem(qs_job.dialog, 1046), FALSE);
}

qs_status_box qs_status_box_state() {
  std::lock_guard<std::mutex> g(box_lock);
  return box;
}

int status_watch_polls() { return polls.load(); }
