// The copier status watcher's pattern table and the status box, as the tests and the dialogs see
// them.
#pragma once
#include "platform/win32/win32.h"

struct qs_status_pattern {
  const char *text;  // searched for anywhere in the status text, case-sensitive
  UINT string_id;    // the message shown
  bool aborts;       // the render is abandoned at once
  bool feeder_only;  // looked for only when the feeder is enabled
};
constexpr int qs_status_pattern_count = 38;
extern const qs_status_pattern qs_status_patterns[qs_status_pattern_count];

// The first pattern that applies to the status text (38 when none); prev is the previous poll's.
int status_match(const char *text, bool feeder, int prev);

// The status box: whether it is shown, its message, how often a new message was set, and its
// window and Cancel button (null when not shown; they belong to the watcher's thread).
struct qs_status_box {
  bool shown;
  char text[160];
  int draws;
  HWND window, cancel;
};
qs_status_box qs_status_box_state();
// Shows the status box with pattern's message (set again when new_text), made on the calling
// thread, which then owns its window; closes it.  The watcher calls them at each poll.
void qs_status_box_show(int pattern, bool new_text);
void qs_status_box_close();
// The status box's Cancel button: the scanning flag goes off and the watcher abandons the render.
void qs_status_box_cancel();
// The main dialog's Cancel button during a render.
void scan_cancel_pressed();
// Ends the watcher and waits for it however long it takes (the dialog's end).
void status_watch_join();
// Polls made since the process started (tests follow the watcher with it).
int status_watch_polls();
