// The preview pane of the main dialog: its scale, the pointer classes over the selection, and the
// quarter turn of a preview bitmap, which lets the rotate buttons turn the preview without a new
// scan.
#include <cmath>
#include <cstring>

#include "qscan/qs_dlg.h"
#include "qscan/qs_int.h"
#include "qscan/qs_job.h"

namespace {

// Sample i (bits 1, 8 or 24 wide) of a bitmap row.
uint32_t get_px(const BYTE *row, int x, int depth) {
  if (depth == 1)
    return (row[x / 8] >> (7 - (x & 7))) & 1u;
  if (depth == 8)
    return row[x];
  const BYTE *p = row + 3 * x;
  return p[0] | p[1] << 8 | (uint32_t)p[2] << 16;
}

void set_px(BYTE *row, int x, int depth, uint32_t v) {
  if (depth == 1) {
    BYTE bit = (BYTE)(0x80 >> (x & 7));
    row[x / 8] = v ? (BYTE)(row[x / 8] | bit) : (BYTE)(row[x / 8] & ~bit);
  } else if (depth == 8) {
    row[x] = (BYTE)v;
  } else {
    row[3 * x] = (BYTE)v, row[3 * x + 1] = (BYTE)(v >> 8), row[3 * x + 2] = (BYTE)(v >> 16);
  }
}

int stride_of(int width, int depth) {
  int row = depth == 1 ? (width + 7) / 8 : depth == 8 ? width : 3 * width;
  return (row + 3) & ~3;
}

}  // namespace

double qs_pane_scale(long width_um, long height_um) {
  if (width_um <= 0 || height_um <= 0)
    return 0;
  double sx = (double)qs_pane_size / (double)width_um, sy = (double)qs_pane_size / (double)height_um;
  return sx < sy ? sx : sy;
}

int qs_hit_class(int x, int y, const qs_rect &pane, const qs_rect &sel, bool has_selection) {
  auto inside = [](int px, int py, const qs_rect &r, int grow) {
    return px >= r.left - grow && px < r.right + grow && py >= r.top - grow &&
           py < r.bottom + grow;
  };
  if (!inside(x, y, pane, 0))
    return 0;
  if (!has_selection || !inside(x, y, sel, 2))
    return 1;
  if (inside(x, y, sel, -6))
    return 2;
  bool left = x < sel.left + 6 && x - sel.left < sel.right - 1 - x;
  bool right = !left && x >= sel.right - 6;
  bool top = y < sel.top + 6 && y - sel.top < sel.bottom - 1 - y;
  bool bottom = !top && y >= sel.bottom - 6;
  if (top && left)
    return 7;
  if (top && right)
    return 8;
  if (bottom && left)
    return 9;
  if (bottom && right)
    return 10;
  if (left)
    return 3;
  if (right)
    return 4;
  if (top)
    return 5;
  return bottom ? 6 : 2;
}

HGLOBAL qs_dib_turn(HGLOBAL src, bool left) {
  const BYTE *s = src ? (const BYTE *)GlobalLock(src) : nullptr;
  if (!s)
    return nullptr;
  BITMAPINFOHEADER h;
  memcpy(&h, s, sizeof h);
  int w = h.biWidth, ht = h.biHeight < 0 ? -h.biHeight : h.biHeight, depth = h.biBitCount;
  size_t head = 40 + 4 * (size_t)h.biClrUsed;
  int sstride = stride_of(w, depth), dstride = stride_of(ht, depth);
  HGLOBAL dst = nullptr;
  if ((depth == 1 || depth == 8 || depth == 24) && GlobalSize(src) >= head + (size_t)sstride * ht)
    dst = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, head + (size_t)dstride * w);
  BYTE *d = dst ? (BYTE *)GlobalLock(dst) : nullptr;
  if (!d) {
    if (dst)
      GlobalFree(dst);
    GlobalUnlock(src);
    return nullptr;
  }
  memcpy(d, s, head);
  BITMAPINFOHEADER nh = h;
  nh.biWidth = ht;
  nh.biHeight = h.biHeight < 0 ? -w : w;
  nh.biSizeImage = (DWORD)((size_t)dstride * w);
  std::swap(nh.biXPelsPerMeter, nh.biYPelsPerMeter);
  memcpy(d, &nh, sizeof nh);
  // Visual rows: row y from the top is stored row ht-1-y of a bottom-up bitmap.
  bool up = h.biHeight > 0;
  for (int y = 0; y < ht; y++) {
    const BYTE *srow = s + head + (size_t)sstride * (up ? ht - 1 - y : y);
    for (int x = 0; x < w; x++) {
      // A left (anticlockwise) turn sends (x, y) to (y, w-1-x); a right turn to (ht-1-y, x).
      int nx = left ? y : ht - 1 - y, ny = left ? w - 1 - x : x;
      BYTE *drow = d + head + (size_t)dstride * (up ? w - 1 - ny : ny);
      set_px(drow, nx, depth, get_px(srow, x, depth));
    }
  }
  GlobalUnlock(dst);
  GlobalUnlock(src);
  return dst;
}

qs_area qs_area_turn(const qs_area &a, long paper_w, long paper_h, bool left) {
  if (left)
    return qs_area{a.top, paper_w - a.right, a.bottom, paper_w - a.left};
  return qs_area{paper_h - a.bottom, a.left, paper_h - a.top, a.right};
}

namespace {

struct drag_state {
  int cls;          // 0: no drag
  qs_area start;    // the area when the button went down
  long px, py;      // the press point in micrometres
};
drag_state drag;

// The pane's view, its scale and a pane position in micrometres (held inside the paper).
double view_scale() {
  const qs_area &v = qs_job.view;
  return qs_pane_scale(v.right - v.left, v.bottom - v.top);
}

void to_um(int x, int y, long *ux, long *uy) {
  double s = view_scale();
  qs_area paper = scan_whole_paper();
  long vx = std::lround(x / s) + qs_job.view.left, vy = std::lround(y / s) + qs_job.view.top;
  *ux = vx < 0 ? 0 : vx > paper.right ? paper.right : vx;
  *uy = vy < 0 ? 0 : vy > paper.bottom ? paper.bottom : vy;
}

// One axis of the area: ordered, at least min long, inside 0..limit; an edge that would leave
// the paper grows the other way.
void fit_axis(long *lo, long *hi, long limit, bool grow_low) {
  if (*lo > *hi)
    std::swap(*lo, *hi);
  const long min = 25400;
  if (*hi - *lo < min) {
    if (grow_low)
      *lo = *hi - min;
    else
      *hi = *lo + min;
  }
  if (*hi > limit)
    *lo -= *hi - limit, *hi = limit;
  if (*lo < 0)
    *hi += -*lo, *lo = 0;
  if (*hi > limit)
    *hi = limit;
}

}  // namespace

void qs_pane_press(int x, int y) {
  drag.cls = 0;
  if (qs_scanning.load() || cap_feeder_enabled())
    return;
  double s = view_scale();
  const qs_area &v = qs_job.view, &a = qs_job.area;
  qs_rect pane{0, 0, (int)((v.right - v.left) * s), (int)((v.bottom - v.top) * s)};
  qs_rect sel{(int)((a.left - v.left) * s), (int)((a.top - v.top) * s),
              (int)((a.right - v.left) * s), (int)((a.bottom - v.top) * s)};
  qs_area whole = scan_whole_paper();
  bool selected = a.right > a.left && a.bottom > a.top &&
                  (a.left != whole.left || a.top != whole.top || a.right != whole.right ||
                   a.bottom != whole.bottom);
  drag.cls = qs_hit_class(x, y, pane, sel, selected);
  to_um(x, y, &drag.px, &drag.py);
  drag.start = a;
  if (drag.cls == 1)
    drag.start = qs_area{drag.px, drag.py, drag.px, drag.py};
}

void qs_pane_move(int x, int y) {
  if (drag.cls == 0)
    return;
  long ux, uy;
  to_um(x, y, &ux, &uy);
  qs_area paper = scan_whole_paper(), a = drag.start;
  bool grow_left = false, grow_up = false;
  switch (drag.cls) {
    case 1:  // a new selection from the press point
      a.right = ux, a.bottom = uy;
      grow_left = ux < drag.px, grow_up = uy < drag.py;
      break;
    case 2: {  // the whole selection moves, held inside the paper
      long dx = ux - drag.px, dy = uy - drag.py;
      dx = a.left + dx < 0 ? -a.left : a.right + dx > paper.right ? paper.right - a.right : dx;
      dy = a.top + dy < 0 ? -a.top : a.bottom + dy > paper.bottom ? paper.bottom - a.bottom : dy;
      a = qs_area{a.left + dx, a.top + dy, a.right + dx, a.bottom + dy};
      break;
    }
    default: {
      int c = drag.cls;
      if (c == 3 || c == 7 || c == 9)
        a.left = ux, grow_left = true;
      if (c == 4 || c == 8 || c == 10)
        a.right = ux;
      if (c == 5 || c == 7 || c == 8)
        a.top = uy, grow_up = true;
      if (c == 6 || c == 9 || c == 10)
        a.bottom = uy;
      break;
    }
  }
  fit_axis(&a.left, &a.right, paper.right, grow_left);
  fit_axis(&a.top, &a.bottom, paper.bottom, grow_up);
  qs_job.area = a;
}

void qs_pane_release() {
  if (drag.cls == 0)
    return;
  drag.cls = 0;
  qs_dialog_show_sizes();
  qs_dialog_enable_controls();
}
