// The copier status watcher: the pattern table, and the watcher thread beside a render on the
// virtual clock (status box shown and closed, feeder faults that abort, the two Cancel buttons).
#include <unistd.h>

#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_dialog.h"
#include "platform/win32/w32_message.h"
#include "qscan/qs_watch.h"
#include "qscan_rig.h"

namespace {

constexpr int none = qs_status_pattern_count;

TEST(QscanWatcher, PatternTable) {
  struct row {
    const char *text;
    bool feeder;
    int prev, want;
  } rows[] = {
      {"printer-mode: ready\noperator-detail: no-toner\n", false, none, 9},
      {"operator-detail: door-open no-toner\n", false, none, 8},  // table order wins
      {"operator-detail: no-toner door-open\n", false, none, 8},
      {"wait-detail: document-handler-empty\n", false, none, none},  // feeder only
      {"wait-detail: document-handler-empty\n", true, none, 5},
      {"printer-mode: none\n", false, none, none},  // not on a first poll
      {"printer-mode: none\n", false, 7, 1},
      {"printer-mode: none\n", false, 1, 1},
      {"service-detail: laser-temperature-failure", false, none, 19},
      {"operator-detail: lifter-failure", false, none, 30},  // at the very end
      {"operator-detail: NO-TONER", false, none, none},      // case-sensitive
      {"", false, none, none},
  };
  for (const row &r : rows)
    EXPECT_EQ(status_match(r.text, r.feeder, r.prev), r.want) << r.text;
  EXPECT_EQ(status_match(nullptr, false, none), none);
  EXPECT_TRUE(qs_status_patterns[2].aborts && qs_status_patterns[4].aborts);
}

// Waits (real time, bounded) until the watcher has polled n times in all.
void wait_polls(int n) {
  for (int i = 0; i < 10000 && status_watch_polls() < n; i++)
    usleep(1000);
  ASSERT_GE(status_watch_polls(), n);
}

void wait_aborted(const lib_double &lib) {
  for (int i = 0; i < 10000 && !lib.aborted(); i++)
    usleep(1000);
  ASSERT_TRUE(lib.aborted());
}

// Lets the sleeping watcher poll once more.
void next_poll() {
  int n = status_watch_polls();
  ASSERT_EQ(w32_clock_wait_blocked(1), 1);
  w32_clock_advance(300);
  wait_polls(n + 1);
}

struct watcher_rig : qscan_app {
  watcher_rig() {
    w32_clock_use_virtual(0);
    w32_msgbox_reset();
  }
  ~watcher_rig() { w32_clock_use_real(); }
  TW_UINT16 native() {
    TW_HANDLE h = nullptr;
    TW_UINT16 rc = call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h);
    if (h)
      GlobalFree(h);
    return rc;
  }
};

// The box (a dialog of the watcher's own, captioned with the product name) follows the copier's
// state, is not redrawn while the state stays, closes when the state clears, and a render that
// ends normally is not aborted.
TEST(QscanWatcher, StatusBoxDuringARender) {
  watcher_rig a;
  a.scan(2, 0, "1.00", "1.00");
  a.lib.set_status("printer-mode: ready\noperator-detail: no-toner\n");
  int p0 = status_watch_polls();
  int d0 = qs_status_box_state().draws;
  a.lib.during_render = [&] {
    wait_polls(p0 + 1);
    qs_status_box box = qs_status_box_state();
    EXPECT_TRUE(box.shown);
    EXPECT_STREQ(box.text, "Add toner");
    EXPECT_EQ(box.draws, d0 + 1);
    // The watcher sleeps on the virtual clock: its window can be read meanwhile.
    char text[160] = "";
    GetDlgItemTextA(box.window, 1061, text, sizeof text);
    EXPECT_STREQ(text, "Add toner");
    GetWindowTextA(box.window, text, sizeof text);
    EXPECT_STREQ(text, "Tarbel ZLV Scanner");
    EXPECT_TRUE(IsWindowVisible(box.window));
    next_poll();
    EXPECT_EQ(qs_status_box_state().draws, d0 + 1) << "same state: not redrawn";
    a.lib.set_status("printer-mode: ready\n");
    next_poll();
    EXPECT_FALSE(qs_status_box_state().shown);
    EXPECT_FALSE(IsWindow(box.window));
  };
  EXPECT_EQ(a.native(), TWRC_XFERDONE);
  EXPECT_FALSE(a.lib.aborted()) << "a normal end leaves the library alone";
  EXPECT_TRUE(w32_msgbox_shown().empty());
}

// A feeder jam aborts the render at once; the scan job then shows the jam's message.
TEST(QscanWatcher, FeederJamAborts) {
  watcher_rig a;
  a.scan(2, 0, "1.00", "1.00");
  a.lib.set_status("printer-mode: ready\nwait-detail: document-handler-jam\n");
  a.lib.during_render = [&] { wait_aborted(a.lib); };
  EXPECT_EQ(a.native(), TWRC_CANCEL);
  EXPECT_EQ(qs_last_abort.load(), 2);
  EXPECT_FALSE(qs_status_box_state().shown);
  auto shown = w32_msgbox_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "Clear the feeder jam.  Place the originals again, and then click Scan.");
  EXPECT_EQ(shown[0].type, MB_TOPMOST | MB_ICONWARNING);
}

// A click on Cancel in the status box (taken by the watcher's thread at its next poll) ends the
// render without a message.  The click comes while the watcher sleeps: one that came before the
// watcher had looked at its messages after the poll would be taken at once.
TEST(QscanWatcher, StatusBoxCancel) {
  watcher_rig a;
  a.scan(2, 0, "1.00", "1.00");
  a.lib.set_status("operator-detail: paper-jam\n");
  int p0 = status_watch_polls();
  a.lib.during_render = [&] {
    wait_polls(p0 + 1);
    EXPECT_STREQ(qs_status_box_state().text, "Clear the paper jam");
    ASSERT_EQ(w32_clock_wait_blocked(1), 1);
    w32_input_click(qs_status_box_state().cancel);
    EXPECT_FALSE(a.lib.aborted());
    next_poll();
    wait_aborted(a.lib);
  };
  EXPECT_EQ(a.native(), TWRC_CANCEL);
  EXPECT_FALSE(qs_status_box_state().shown);
  EXPECT_TRUE(w32_msgbox_shown().empty());
}

// The main dialog during a render: only Cancel works; pressing it abandons the render.
TEST(QscanWatcher, MainDialogCancel) {
  watcher_rig a;
  a.scan(2, 0, "1.00", "1.00");
  HWND d = qs_job.dialog;
  a.lib.during_render = [&] {
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, 1046)));
    for (int id : {1054, 4, 8, 1004, 2})
      EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, id))) << id;
    w32_dialog_click(d, 1046);
    EXPECT_TRUE(a.lib.aborted());
    EXPECT_STREQ(qs_job.status, "Canceling...");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 1046)));
  };
  EXPECT_EQ(a.native(), TWRC_CANCEL);
  EXPECT_TRUE(w32_msgbox_shown().empty());
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, 1054)));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 1046)));
}

// Alt+A is the Cancel button's key.  Outside a render the dialog takes it from the application's
// loop and nothing happens; pressed during a render (whose progress keeps the dialog's messages
// flowing) it abandons the render without a message.  The key table goes with the dialog.
TEST(QscanWatcher, AltAStopsARender) {
  watcher_rig a;
  int tables = w32_accelerators_alive();
  a.scan(2, 0, "1.00", "1.00");
  HWND d = qs_job.dialog;
  EXPECT_EQ(w32_accelerators_alive(), tables + 1);
  w32_message_clear();
  w32_input_key(d, 'A', 1);
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    TW_EVENT ev{&m, 0x55};
    EXPECT_EQ(a.call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &ev), TWRC_DSEVENT);
  }
  EXPECT_FALSE(a.lib.aborted());
  w32_input_key(d, 'A', 1);
  EXPECT_EQ(a.native(), TWRC_CANCEL);
  EXPECT_TRUE(a.lib.aborted());
  EXPECT_EQ(w32_message_count(), 0u) << "the render's progress took the keys";
  EXPECT_TRUE(w32_msgbox_shown().empty());
  ASSERT_EQ(a.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, nullptr), TWRC_SUCCESS);
  EXPECT_EQ(w32_accelerators_alive(), tables);
}

}  // namespace
