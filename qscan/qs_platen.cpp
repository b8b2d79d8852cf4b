// The scanning-area panel of the main dialog: a miniature of the platen, drawn with its long edge
// across, showing where the paper and the scan area lie on the glass and, by a red triangle, the
// edge of the paper that the copier reads first.  The placement is the one the scan job renders
// with: the paper lies against the corner the copier starts from, turned by the same quarter
// turns, and the feeder's narrower sheets centred on the platen's short edge.
#include <algorithm>
#include <vector>

#include "qscan/qs_dlg.h"
#include "qscan/qs_int.h"
#include "qscan/qs_job.h"

namespace {

constexpr int panel_id = 1021;
constexpr int margin_left = 8, margin = 2;  // the triangle sits in the left margin

qs_miniature shown;

struct colour {
  BYTE r, g, b;
};
constexpr colour face{192, 192, 192}, glass{128, 128, 128}, edge{0, 0, 0}, paper_fill{255, 255, 255},
    area_fill{160, 192, 255}, red{255, 0, 0};

// A 24-bit top-down picture being drawn.
struct canvas {
  int w, h, stride;
  std::vector<BYTE> bits;
  canvas(int width, int height)
      : w(width), h(height), stride((width * 3 + 3) / 4 * 4), bits((size_t)stride * height) {}
  void put(int x, int y, colour c) {
    if (x < 0 || y < 0 || x >= w || y >= h)
      return;
    BYTE *p = &bits[(size_t)y * stride + 3 * (size_t)x];
    p[0] = c.b, p[1] = c.g, p[2] = c.r;
  }
  void fill(int x0, int y0, int x1, int y1, colour c) {
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++)
        put(x, y, c);
  }
  void frame(int x0, int y0, int x1, int y1, colour c) {
    for (int x = x0; x < x1; x++)
      put(x, y0, c), put(x, y1 - 1, c);
    for (int y = y0; y < y1; y++)
      put(x0, y, c), put(x1 - 1, y, c);
  }
};

// A rectangle of the paper (u across, v down, in its orientation) on the platen, for the
// quarter-turn case t of the render, with the paper a x b (a down the page, b across it).
qs_area place(const qs_area &r, int t, long a, long b, long shift) {
  long x0, x1, y0, y1;  // x along the long edge, y along the short one
  switch (t) {
    case 0:
      y0 = r.left, y1 = r.right, x0 = r.top, x1 = r.bottom;
      break;
    case 1:
      x0 = r.left, x1 = r.right, y0 = a - r.bottom, y1 = a - r.top;
      break;
    case 2:
      y0 = b - r.right, y1 = b - r.left, x0 = a - r.bottom, x1 = a - r.top;
      break;
    default:
      x0 = b - r.right, x1 = b - r.left, y0 = r.top, y1 = r.bottom;
      break;
  }
  return qs_area{x0, y0 + shift, x1, y1 + shift};
}

}  // namespace

qs_miniature qs_platen_placement() {
  const qs_paper &p = qs_papers[qs_settings.paper];
  int orientation = qs_settings.orientation & 3;
  bool landscape = (orientation & 1) != 0, feeder = cap_feeder_enabled() != 0;
  long a = landscape ? p.width : p.height, b = landscape ? p.height : p.width;
  // The quarter turns the scan job gives the copier's image, for the front of a sheet.
  int t = p.rotate ? orientation : orientation - 1;
  if (feeder && ((p.rotate && landscape) || (qs_settings.duplex == 0 && (p.rotate || landscape))))
    t -= 2;
  t = ((t % 4) + 4) % 4;
  long shift = feeder ? (qs_platen_width - (t & 1 ? a : b)) / 2 : 0;
  qs_area whole = scan_whole_paper(), area = qs_job.area;
  if (area.right <= area.left || area.bottom <= area.top)
    area = whole;
  return qs_miniature{place(whole, t, a, b, shift), place(area, t, a, b, shift), t};
}

void qs_dialog_draw_platen(HWND d) {
  shown = qs_platen_placement();
  RECT rc{};
  GetClientRect(GetDlgItem(d, panel_id), &rc);
  int w = rc.right, h = rc.bottom;
  if (w <= margin_left + margin || h <= 2 * margin)
    return;
  double s = std::min((w - margin_left - margin) / (double)qs_platen_height,
                      (h - 2 * margin) / (double)qs_platen_width);
  auto px = [&](long x) { return margin_left + (int)(x * s + 0.5); };
  auto py = [&](long y) { return margin + (int)(y * s + 0.5); };
  canvas c(w, h);
  c.fill(0, 0, w, h, face);
  c.fill(px(0), py(0), px(qs_platen_height), py(qs_platen_width), glass);
  c.frame(px(0), py(0), px(qs_platen_height), py(qs_platen_width), edge);
  const qs_area &pa = shown.paper, &ar = shown.area;
  c.fill(px(pa.left), py(pa.top), px(pa.right), py(pa.bottom), paper_fill);
  c.fill(px(ar.left), py(ar.top), px(ar.right), py(ar.bottom), area_fill);
  c.frame(px(pa.left), py(pa.top), px(pa.right), py(pa.bottom), edge);
  // The leading edge lies at the platen's start: a triangle pointing into the copier, halfway
  // along that edge.
  int cy = (py(pa.top) + py(pa.bottom)) / 2;
  for (int x = 1; x < margin_left - 1; x++)
    for (int dy = -(x - 1) * 2 / 3; dy <= (x - 1) * 2 / 3; dy++)
      c.put(x, cy + dy, red);

  BITMAPINFO bi = qs_rgb_rows(w, h);
  HBITMAP picture = CreateDIBitmap(nullptr, &bi.bmiHeader, CBM_INIT, c.bits.data(), &bi, DIB_RGB_COLORS);
  qs_dialog_set_bitmap(d, panel_id, picture);
}

qs_miniature qs_dialog_miniature() { return shown; }

BITMAPINFO qs_rgb_rows(int width, int height) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  return bi;
}
