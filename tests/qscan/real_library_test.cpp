// The data source on the real image library and the simulated copier: the machine's copier board
// has the simulated copier on its link, and its scanner sees the copier's chart.  A grey inch at
// 400 dpi (the copier's own) and at 100 dpi (the library's renderer shrinks the scan, reading its
// rows upwards) comes back as a native bitmap that netpbm reads, and its pixels are the chart's as
// the copier saw it.
#include <unistd.h>

#include <cstdlib>

#include "bmp_files.h"
#include "copier_rig.h"
#include "pfvra/api/api_err.h"
#include "platform/board/bd_copier.h"
#include "platform/nt/nt.h"
#include "platform/win32/w32_dialog.h"
#include "qscan/qs_job.h"
#include "qscan/qs_lib.h"
#include "qscan_rig.h"

namespace {

int grey_of(uint32_t c) { return (77 * (int)(c & 255) + 150 * (int)(c >> 8 & 255) + 29 * (int)(c >> 16 & 255) + 128) >> 8; }

// Scans a grey one-inch area at the dialog's resolution choice (dpi dots an inch) and compares it
// with the chart: each pixel against the chart at the middle of the copier pixels it covers.
void scan_grey_inch(int choice, int dpi) {
  qscan_app a;
  qs_set_library(nullptr);
  attached_copier copier;
  bd_copier *sim = copier.sim;
  a.open();
  qs_settings.pure_white = 0;
  qs_settings.paper = 0;  // the whole platen, unturned: the area's corner is the platen's first pixel
  w32_msgbox_reset();
  a.enable(1);
  ASSERT_TRUE(qs_job.library_started);
  // The library's machine is up: its copier board gets the copier before the card is opened.
  bd_board *board = nt_board(0);
  ASSERT_NE(board, nullptr);
  copier.attach(board);
  HWND d = qs_job.dialog;
  ASSERT_NE(d, nullptr);
  w32_dialog_select(d, 1006, 1);  // grey
  w32_dialog_select(d, 1003, choice);
  w32_dialog_type(d, 1014, "1.00");
  w32_dialog_type(d, 1015, "1.00");
  w32_dialog_click(d, 1054);
  ASSERT_EQ(qs_state(), 6);
  TW_HANDLE h = nullptr;
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_XFERDONE);
  EXPECT_TRUE(w32_msgbox_shown().empty()) << w32_msgbox_shown()[0].text;
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(bd_copier_scans(sim), 1);
  std::string path = write_bmp(h);
  GlobalFree(h);
  int w = 0, hh = 0;
  std::vector<unsigned char> rgb;
  ASSERT_TRUE(read_bmp(path, &w, &hh, &rgb));
  unlink(path.c_str());
  ASSERT_EQ(w, dpi);  // the one-inch area
  ASSERT_EQ(hh, dpi);
  const int k = 400 / dpi;  // copier pixels a scanned pixel
  // The page is coded by the card's JPEG codec as it is scanned and decoded by it again when
  // read: a few levels off on average, a little more at the chart's sharp edges.
  int worst = 0;
  double sum = 0;
  for (int y = 0; y < hh; y++)
    for (int x = 0; x < w; x++) {
      int want = grey_of(bd_copier_chart((uint32_t)(x * k + k / 2), (uint32_t)(y * k + k / 2)));
      int got = rgb[((size_t)y * w + x) * 3];
      worst = std::max(worst, std::abs(got - want));
      sum += std::abs(got - want);
    }
  EXPECT_LE(worst, 12);
  EXPECT_LE(sum / (w * hh), 2.0);
  TW_PENDINGXFERS px{};
  ASSERT_EQ(a.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &px), TWRC_SUCCESS);
  ASSERT_EQ(a.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, nullptr), TWRC_SUCCESS);
  EXPECT_FALSE(qs_job.library_started);
  EXPECT_FALSE(PF_errored());
}

TEST(QscanRealLibrary, GreyPageFromTheCopierScanner) { scan_grey_inch(6, 400); }

TEST(QscanRealLibrary, GreyPageAt100DpiFromTheCopierScanner) { scan_grey_inch(2, 100); }

}  // namespace
