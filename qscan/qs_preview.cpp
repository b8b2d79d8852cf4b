// The preview pane of the main dialog: its scale, the pointer classes over the selection, and the
// quarter turn of a preview bitmap, which lets the rotate buttons turn the preview without a new
// scan.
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
