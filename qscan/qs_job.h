// The scan job: paper table, scan settings, image geometry, and the renders that turn the
// copier's scanner image into a bitmap or a file through the image library.  Everything here runs
// on the application's thread except the status watcher, which shares only the words marked so.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/gdi/gdi.h"
#include "platform/twain/twain.h"
#include "platform/win32/w32_dialog.h"

struct cmap;

// One paper of the paper table (sizes in micrometres).
struct qs_paper {
  UINT string_id;
  char name[32];
  int twain_size;
  uint32_t width, height;
  int rotate;
};
constexpr int qs_paper_count = 11;
extern qs_paper qs_papers[qs_paper_count];
// The platen: the largest area the copier scans.
constexpr long qs_platen_width = 297000, qs_platen_height = 430900;

// What the dialogs and the settings store keep beside the negotiated capabilities.
struct qs_scan_settings {
  int units;               // 0 inch, 1 mm, 2 pixel
  int paper;               // index into the paper table
  int sharpen, descreen;   // at most one of them on
  int feeder_orientation;  // the orientation used with the feeder
  int duplex;              // 0 one-sided, 1 long edge, 2 short edge
  int threshold;           // 0..255
  int pure_white;
  int orientation;         // 0..3, bit 0 landscape, bit 1 fed from the bottom (not stored)
};
extern qs_scan_settings qs_settings;

// A rectangle in micrometres on the paper.
struct qs_area {
  long left, top, right, bottom;
};

// The image to render: sizes, pixel layout and the packed-bitmap header with its palette.
struct qs_geometry {
  int width, height;           // pixels
  int depth;                   // 1, 8 or 24
  int samples, bits;           // per pixel / per sample
  int stride;                  // bytes per row, a multiple of 4
  int palette_count;           // 2, 256 or 0
  const char *space;           // render colour space
  BITMAPINFOHEADER header;
  RGBQUAD palette[256];
  double x_dpmm, y_dpmm;       // dots per millimetre
};

struct qs_job_state {
  qs_geometry geo;
  qs_area area;                // the scan area (the whole paper without a selection)
  int page;                    // 1, -1, 2, -2 ... (negative: a back side)
  size_t memory_threshold;     // images this large or larger go through a temporary file
  HGLOBAL dib;                 // the bitmap the source still holds, or null
  cmap *white_map;             // the scanner colour map for pure white, loaded on first use
  bool library_started;
  int progress;                // the last percent the library reported
  bool wait_cursor;            // the cursor shown over the dialog
  char status[128];            // the status field's text
  HWND dialog;                 // the main dialog, or null
  qs_area view;                // the part of the paper the preview pane shows
  HGLOBAL preview[2];          // preview bitmaps: portrait and landscape orientation
};
extern qs_job_state qs_job;

// Shared with the status watcher's thread: the scanning flag, and the pattern that aborted the
// last render (-1 none).
extern std::atomic<int> qs_scanning;
extern std::atomic<int> qs_last_abort;

// Fills the geometry for an image of the given size, resolution and bit depth.
void scan_image_geometry(int width, int height, double dpmm, int depth);
// The scan area's paper sizes with the orientation applied.
qs_area scan_whole_paper();
// The scan command: settings to the capabilities, geometry, page counter, memory threshold, and
// the transfer announced.
void scan_command();
// Renders the scan area into a new packed bitmap held by the source; 1 or 0.
int scan_to_memory_dib(int flipped);
// Renders the view into a new preview bitmap for the current orientation (the geometry set for
// the pane beforehand); both cached previews are replaced.  1 or 0.
int scan_preview();
void scan_free_previews();
// Renders the scan area into a file through the library's file device for the format; 1 or 0.
int scan_to_file(int flipped, const char *name, int format);
// Places, filters and renders the scanner image (consumed; null: the library's error) on the
// open device, then closes the device unless the feeder goes on; 1 or 0.
struct gob;
int scan_render(int flipped, const qs_area &area, gob *image);
// The library's progress callback: status text, pending window messages; always continues.
int scan_progress_callback(int percent, const char *page_name);
// The message box over the main dialog for a library error code.
void scan_error_box(int code);
// The end of a page: the page counter advances to the next sheet or side, and the answer is
// whether the document feeder holds more documents (1) or not (0); closes the device when not.
int scan_feeder_loaded();
// Whether the feeder holds documents, asked without ending a page (queries of the application).
int scan_feeder_has_documents();
// Starts the library for the main dialog (1), or shows the error and asks to be closed (0).
int scan_library_start();
// Releases the scanner colour map and stops the library.
void scan_library_stop();
// Frees the bitmap the source still holds.
void scan_free_dib();
// The job's state as when the library is loaded.
void scan_job_reset();

// Text of string id in the user's language (English when missing; "" when none).
const char *qs_string(UINT id);
// Sets the main dialog's status field (no dialog: nothing).
void qs_status_text(const char *text);
// Dispatches the pending window messages of the application's thread, the main dialog's
// accelerators included (during a render Alt+A cancels it); replaceable by the host (null: this).
typedef void (*qs_pump_fn)();
void qs_set_pump(qs_pump_fn fn);
void qs_dialog_dispatch_pending();
// Hooks of the main dialog that the scan job calls (no dialog: nothing).
void qs_dialog_commit_edits();
void qs_dialog_read_settings();
void qs_dialog_enable_controls();
void qs_dialog_show_sizes();
void scan_settings_save();

// The copier status watcher (runs beside every render).
void status_watch_start();
// Clears the scanning flag and waits up to 300 ms for the watcher to end.
void status_watch_stop();
// After a render aborted with the abort code: the message of the pattern that caused it, if any.
void scan_status_message_box();
