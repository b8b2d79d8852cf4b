// The preview pane: pointer classes over the selection, quarter turns of preview bitmaps, and the
// Preview, Zoom and rotate buttons.
#include <cmath>

#include "platform/win32/w32_dialog.h"
#include "qscan/qs_dlg.h"
#include "qscan/qs_int.h"
#include "qscan_rig.h"

namespace {

TEST(QscanPreview, PointerClasses) {
  const qs_rect pane{10, 10, 330, 330}, sel{100, 100, 200, 150};
  struct row {
    int x, y, want;
  } rows[] = {
      {5, 50, 0},    {50, 50, 1},   {150, 125, 2},  {99, 125, 3},  {197, 125, 4},
      {150, 98, 5},  {150, 151, 6}, {100, 100, 7},  {199, 101, 8}, {101, 149, 9},
      {201, 151, 10}, {203, 125, 1}, {330, 330, 0},
  };
  for (const row &r : rows)
    EXPECT_EQ(qs_hit_class(r.x, r.y, pane, sel, true), r.want) << r.x << "," << r.y;
  EXPECT_EQ(qs_hit_class(150, 125, pane, sel, false), 1) << "no selection: a new one starts";
}

// A packed bitmap of the test pattern (value of pixel x, y counted from the top).
HGLOBAL pattern(int w, int h, int depth) {
  scan_image_geometry(w, h, 4, depth);
  const qs_geometry &g = qs_job.geo;
  size_t head = 40 + 4 * (size_t)g.palette_count;
  HGLOBAL m = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, head + g.header.biSizeImage);
  BYTE *p = (BYTE *)GlobalLock(m);
  memcpy(p, &g.header, 40);
  for (int y = 0; y < h; y++) {
    BYTE *row = p + head + (size_t)g.stride * (h - 1 - y);
    for (int x = 0; x < w; x++) {
      int v = x * 16 + y;
      if (depth == 1) {
        if ((x + 2 * y) % 3 == 0)
          row[x / 8] |= (BYTE)(0x80 >> (x & 7));
      } else if (depth == 8) {
        row[x] = (BYTE)v;
      } else {
        row[3 * x] = (BYTE)v, row[3 * x + 1] = (BYTE)(v + 1), row[3 * x + 2] = (BYTE)(v + 2);
      }
    }
  }
  GlobalUnlock(m);
  return m;
}

std::vector<BYTE> bytes(HGLOBAL m) {
  const BYTE *p = (const BYTE *)GlobalLock(m);
  std::vector<BYTE> v(p, p + GlobalSize(m));
  GlobalUnlock(m);
  return v;
}

// Four quarter turns give the bitmap back byte for byte; one left turn moves the top-right pixel
// to the top-left.
TEST(QscanPreview, QuarterTurns) {
  for (int depth : {1, 8, 24}) {
    SCOPED_TRACE(depth);
    HGLOBAL m = pattern(13, 5, depth);
    HGLOBAL t = qs_dib_turn(m, true);
    ASSERT_NE(t, nullptr);
    const BITMAPINFOHEADER *h = (const BITMAPINFOHEADER *)GlobalLock(t);
    EXPECT_EQ(h->biWidth, 5);
    EXPECT_EQ(h->biHeight, 13);
    if (depth == 8) {
      const BYTE *px = (const BYTE *)h + 40 + 1024;
      int stride = 8;
      EXPECT_EQ(px[(size_t)stride * 12 + 0], 12 * 16) << "top-right of the source at top-left";
      EXPECT_EQ(px[(size_t)stride * 0 + 4], 4) << "bottom-left of the source at bottom-right";
    }
    GlobalUnlock(t);
    HGLOBAL cur = t;
    for (int i = 0; i < 3; i++) {
      HGLOBAL n = qs_dib_turn(cur, true);
      GlobalFree(cur);
      cur = n;
    }
    EXPECT_EQ(bytes(cur), bytes(m));
    HGLOBAL r = qs_dib_turn(m, false), back = qs_dib_turn(r, true);
    EXPECT_EQ(bytes(back), bytes(m)) << "right then left";
    for (HGLOBAL x : {m, cur, r, back})
      GlobalFree(x);
  }
}

// Preview renders the pane's bitmap; rotating turns it without a new render; Zoom renders the
// selection; with the feeder the pane has no preview buttons.
TEST(QscanPreview, PreviewZoomAndRotate) {
  qscan_app a;
  a.open();
  a.enable(1);
  HWND d = qs_job.dialog;
  w32_dialog_click(d, 4);
  ASSERT_NE(qs_job.preview[0], nullptr);
  EXPECT_EQ(qs_job.preview[1], nullptr);
  auto *h = (const BITMAPINFOHEADER *)GlobalLock(qs_job.preview[0]);
  EXPECT_EQ(h->biWidth, 247);  // Letter fitted into the pane
  EXPECT_EQ(h->biHeight, 320);
  GlobalUnlock(qs_job.preview[0]);
  EXPECT_TRUE(a.lib.calls_of("gc_image_transform_style").empty());
  EXPECT_EQ(a.lib.calls_of("render").size(), 1u);
  w32_dialog_click(d, 1023);
  ASSERT_NE(qs_job.preview[1], nullptr);
  h = (const BITMAPINFOHEADER *)GlobalLock(qs_job.preview[1]);
  EXPECT_EQ(h->biWidth, 320);
  EXPECT_EQ(h->biHeight, 247);
  GlobalUnlock(qs_job.preview[1]);
  EXPECT_EQ(a.lib.calls_of("render").size(), 1u) << "turned, not scanned again";
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 3))) << "no selection to zoom";
  // A selection of 2 x 1 inches in the landscape paper, zoomed.
  w32_dialog_type(d, 1014, "2");
  w32_dialog_type(d, 1015, "1");
  qs_dialog_commit_edits();
  ASSERT_TRUE(IsWindowEnabled(GetDlgItem(d, 3)));
  w32_dialog_click(d, 3);
  h = (const BITMAPINFOHEADER *)GlobalLock(qs_job.preview[1]);
  EXPECT_EQ(h->biWidth, 320);
  EXPECT_EQ(h->biHeight, 160);
  GlobalUnlock(qs_job.preview[1]);
  EXPECT_EQ(qs_job.preview[0], nullptr) << "both cached previews replaced";
  // A failed preview clears the selection and leaves no preview.
  a.lib.render_error = 200010;
  w32_dialog_click(d, 4);
  EXPECT_EQ(qs_job.preview[0], nullptr);
  EXPECT_EQ(qs_job.preview[1], nullptr);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 3)));
}

// Dragging in the pane: a new selection, moving it against the paper's edge, a corner pulled
// past the opposite one, and the inch each way that a selection keeps.
TEST(QscanPreview, MouseSelection) {
  qscan_app a;
  a.open();
  a.enable(1);
  const double um = 279400.0 / 320;  // micrometres per pane pixel for Letter upright
  qs_pane_press(20, 20);
  qs_pane_move(120, 200);
  qs_pane_release();
  qs_area s = qs_job.area;
  EXPECT_EQ(s.left, std::lround(20 * um));
  EXPECT_EQ(s.top, std::lround(20 * um));
  EXPECT_EQ(s.right, std::lround(120 * um));
  EXPECT_EQ(s.bottom, std::lround(200 * um));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(qs_job.dialog, 3))) << "a selection to zoom";
  // Scan takes the selection as it is: the fields, rounded for showing, were not typed in.
  w32_dialog_click(qs_job.dialog, 1054);
  EXPECT_EQ(qs_job.area.left, s.left);
  EXPECT_EQ(qs_job.area.right, s.right);
  EXPECT_EQ(qs_job.area.top, s.top);
  EXPECT_EQ(qs_job.geo.width, (int)((s.right - s.left) * 100.0 / 25400));
  long w = s.right - s.left;
  qs_pane_press(70, 100);  // inside: the selection moves
  qs_pane_move(570, 100);
  qs_pane_release();
  EXPECT_EQ(qs_job.area.right, 215900) << "held at the paper's right edge";
  EXPECT_EQ(qs_job.area.right - qs_job.area.left, w);
  EXPECT_EQ(qs_job.area.top, s.top);
  // The top-left corner pulled almost onto the bottom-right one: an inch each way remains,
  // grown back up and to the left.
  s = qs_job.area;
  int cx = (int)(s.left / um) + 1, cy = (int)(s.top / um) + 1;
  qs_pane_press(cx, cy);
  qs_pane_move((int)(s.right / um) - 2, (int)(s.bottom / um) - 2);
  qs_pane_release();
  EXPECT_EQ(qs_job.area.right, s.right);
  EXPECT_EQ(qs_job.area.bottom, s.bottom);
  EXPECT_EQ(qs_job.area.right - qs_job.area.left, 25400);
  EXPECT_EQ(qs_job.area.bottom - qs_job.area.top, 25400);
  // A click without a drag outside the selection starts an inch-square selection there.
  qs_pane_press(10, 300);
  qs_pane_move(10, 300);
  qs_pane_release();
  EXPECT_EQ(qs_job.area.left, std::lround(10 * um));
  EXPECT_EQ(qs_job.area.bottom, 279400) << "grown upward at the paper's bottom";
  EXPECT_EQ(qs_job.area.bottom - qs_job.area.top, 25400);
  // With the feeder the pane takes no selection.
  s = qs_job.area;
  w32_dialog_click(qs_job.dialog, 1044);
  qs_area whole = qs_job.area;
  qs_pane_press(100, 100);
  qs_pane_move(200, 200);
  EXPECT_EQ(qs_job.area.left, whole.left);
  EXPECT_EQ(qs_job.area.right, whole.right);
}

}  // namespace
