// Unit conversions and figures of the main dialog.
#pragma once
#include <cstddef>

#include "platform/win32/win32.h"
#include "qscan/qs_job.h"

// Micrometres in a unit (0 inch, 1 mm, 2 pixel at res dots per inch), and back (rounded).
double qs_units_from_um(long um, int units, double res);
long qs_units_to_um(double v, int units, double res);
// A size as the width and height fields show it: "%.2f" inches, "%.1f" mm, "%d" pixels.
void qs_format_units(char *out, size_t size, double v, int units);
// The data size field: kilobytes of an image of width x height pixels at depth bits.
int qs_data_size_kb(int depth, int width, int height);
// Characters refused in the size fields (each a beep).
extern int qs_dialog_beeps;

// The preview pane: a box of qs_pane_size pixels each way that keeps the paper's aspect.
constexpr int qs_pane_size = 320;
struct qs_rect {
  int left, top, right, bottom;
};
// Pane pixels per micrometre for a view of the given size (the smaller axis scale).
double qs_pane_scale(long width_um, long height_um);
// The class of a pointer position over the pane: 0 outside, 1 in the pane away from the
// selection, 2 inside it, 3..6 on its left, right, top, bottom edge, 7..10 on its top-left,
// top-right, bottom-left, bottom-right corner.
int qs_hit_class(int x, int y, const qs_rect &pane, const qs_rect &sel, bool has_selection);
// A new bitmap holding a packed bitmap turned a quarter turn left (anticlockwise) or right;
// null when it cannot be made.
HGLOBAL qs_dib_turn(HGLOBAL src, bool left);
// A rectangle on a paper of paper_w x paper_h turned with the paper a quarter turn.
qs_area qs_area_turn(const qs_area &a, long paper_w, long paper_h, bool left);

// The mouse in the preview pane (pane pixels from its top-left corner): a press picks what the
// drag changes by the pointer's class (a new selection, the whole selection, an edge or a
// corner); each move changes the scan area, held inside the paper and at least an inch each way;
// the release ends the drag.  Ignored while scanning and with the feeder.
void qs_pane_press(int x, int y);
void qs_pane_move(int x, int y);
void qs_pane_release();

// The scanning-area panel: where the paper and the scan area lie on the platen, in micrometres
// with x along the platen's long edge (0 to 430900) from the edge the copier starts reading at
// and y along its short edge (0 to 297000), and which edge of the paper lies at the start (0 its
// top, 1 its left, 2 its bottom, 3 its right edge, as the page reads in its orientation).
struct qs_miniature {
  qs_area paper, area;
  int leading_edge;
};
// The placement for the current paper, orientation, scan area, feeder and binding (a sheet's
// front side).
qs_miniature qs_platen_placement();
// Draws the panel of the main dialog as a picture and remembers what it shows.
void qs_dialog_draw_platen(HWND d);
qs_miniature qs_dialog_miniature();
// Gives a picture control a bitmap made by the program, deleting the one it had (null: none).
void qs_dialog_set_bitmap(HWND d, int id, HBITMAP bitmap);
// The header of 24-bit rows, top row first, of a picture the dialogs draw.
BITMAPINFO qs_rgb_rows(int width, int height);
