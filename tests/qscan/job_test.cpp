// The scan job: image geometry, placement of the scanner image on the page, the library calls of
// a render in order, the page counter of the feeder, and failures shown to the user.
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <string>

#include "platform/win32/w32_dialog.h"
#include "qscan/qs_int.h"
#include "qscan/qs_job.h"
#include "qscan_rig.h"

namespace {

// One image size with the header values expected for it. pels is dots per metre with the fraction
// dropped: 150 dpi is 5905.5 dots per metre, so 5905 is expected.
struct geo_case {
  int width, height, depth;
  double dpi;
  int stride, palette;
  DWORD size_image;
  LONG pels;
  const char *space;
};

// Rows are padded to a multiple of four bytes, and the image size is stride times height. 1275
// pixels of 8 bits take 1275 bytes, padded to 1276, and 1276 * 1650 = 2105400; 33 pixels of 1 bit
// need 5 bytes, padded to 8. A 24-bit image has no palette.
TEST(QscanJob, ImageGeometry) {
  const geo_case cases[] = {
      {1275, 1650, 8, 150, 1276, 256, 2105400, 5905, "mono"},
      {93, 72, 24, 72, 280, 0, 280 * 72, 2834, "RGB_709_18"},
      {93, 72, 1, 72, 12, 2, 12 * 72, 2834, "mono"},
      {33, 5, 1, 300, 8, 2, 40, 11811, "mono"},
  };
  for (const geo_case &c : cases) {
    SCOPED_TRACE(c.width);
    // The resolution is passed in dots per millimetre, so the dpi is divided by 25.4 through its
    // reciprocal. The result is left in the shared qs_job.geo, which each pass overwrites.
    scan_image_geometry(c.width, c.height, c.dpi * 0.03937007874015748, c.depth);
    const qs_geometry &g = qs_job.geo;
    EXPECT_EQ(g.stride, c.stride);
    EXPECT_EQ(g.palette_count, c.palette);
    EXPECT_STREQ(g.space, c.space);
    EXPECT_EQ(g.header.biSize, 40u);
    EXPECT_EQ(g.header.biWidth, c.width);
    EXPECT_EQ(g.header.biHeight, c.height);
    EXPECT_EQ(g.header.biBitCount, c.depth);
    EXPECT_EQ(g.header.biSizeImage, c.size_image);
    EXPECT_EQ(g.header.biXPelsPerMeter, c.pels);
    EXPECT_EQ(g.header.biClrUsed, (DWORD)c.palette);
    // A two-entry palette runs from black to white, and the 256-entry one is a grey ramp in which
    // the index equals the level.
    if (c.palette == 2) {
      EXPECT_EQ(g.palette[0].rgbRed, 0);
      EXPECT_EQ(g.palette[1].rgbBlue, 255);
    }
    if (c.palette == 256) {
      EXPECT_EQ(g.palette[77].rgbGreen, 77);
    }
  }
}

// The numbers of every call of a kind, in order.
std::vector<std::vector<double>> numbers(const lib_double &lib, const char *kind) {
  // The trailing space keeps a longer call name that begins with the same word from matching.
  // Parsing stops at the first token that is not a number, so "translate 0.0000 -254.0000" gives
  // {0, -254}.
  std::vector<std::vector<double>> out;
  for (const std::string &s : lib.calls_of(std::string(kind) + " ")) {
    std::istringstream in(s.substr(strlen(kind) + 1));
    std::vector<double> v;
    double x;
    while (in >> x)
      v.push_back(x);
    out.push_back(v);
  }
  return out;
}

// Expected placement for one paper set-up: translates lists the offsets in the order the library
// must receive them, in millimetres, and rotate is in radians. A negative page is the back side of
// a sheet.
struct place_case {
  const char *what;
  int paper, orientation, feeder, duplex, page;
  std::vector<std::vector<double>> translates;
  double rotate;  // 0: none
};

TEST(QscanJob, PlacementOnThePage) {
  // These angles differ from pi/2 and pi from the seventh decimal on. The rotation is compared
  // with EXPECT_DOUBLE_EQ, so exact values of pi put here would make the test fail.
  const double quarter = 1.570796587601493, half = 3.141593175202986;
  const place_case cases[] = {
      {"A4 portrait, platen", 3, 0, 0, 0, 1, {{0, 0}, {-220.9, 297}}, -quarter},
      {"A3 portrait, feeder one-sided", 1, 0, 1, 0, 1, {{0, 0}, {297, 430.9}, {0, 0}}, half},
      {"A4R long edge, front", 4, 0, 1, 1, 1, {{0, 0}, {0, -133.9}, {-43.5, 0}}, 0},
      {"A4R long edge, back side", 4, 0, 1, 1, -1, {{0, 0}, {210, 430.9}, {-43.5, 0}}, half},
      {"Letter landscape, platen", 9, 1, 0, 0, 1, {{0, 0}, {0, -215.0}}, 0},
  };
  for (const place_case &c : cases) {
    SCOPED_TRACE(c.what);
    qscan_app a;
    a.open();
    cap_set_scan_settings(TWPT_RGB, 100, 1, c.feeder);
    qs_settings.paper = c.paper;
    qs_settings.orientation = c.orientation;
    qs_settings.duplex = c.duplex;
    qs_job.page = c.page;
    // scan_render is called directly here rather than through scan_to_memory_dib, so the image
    // geometry has to be set by hand first.
    scan_image_geometry(10, 10, 4, 24);
    ASSERT_EQ(scan_render(0, scan_whole_paper(), qs_lib_scan()), 1);
    auto t = numbers(a.lib, "translate");
    // The counts must match before the loop, which uses one index for both lists.
    ASSERT_EQ(t.size(), c.translates.size());
    for (size_t i = 0; i < t.size(); i++)
      for (int k = 0; k < 2; k++)
        EXPECT_NEAR(t[i][k], c.translates[i][k], 1e-9) << "translate " << i;
    auto r = numbers(a.lib, "rotate");
    if (c.rotate == 0) {
      EXPECT_TRUE(r.empty());
    } else {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_DOUBLE_EQ(r[0][0], c.rotate);
    }
    EXPECT_EQ(a.lib.calls_of("close_device").size(), c.feeder ? 0u : 1u)
        << "the feeder keeps the device open after a page";
  }
}

// The calls from the device parameters to the render, for a grey feeder scan with pure white.
TEST(QscanJob, RenderCallsInOrder) {
  qscan_app a;
  // Colour mode 1 is grey and resolution item 2 is 100 dpi, so an area of 1.00 by 1.00 inch
  // becomes the 100 x 100 memory image expected below. The settings that follow then switch this
  // scan to the two-sided feeder with descreening.
  a.scan(1, 2, "1.00", "1.00");
  cap_set_scan_settings(TWPT_GRAY, 100, 3, 1);
  qs_settings.duplex = 1;
  qs_settings.descreen = 1;
  ASSERT_EQ(scan_to_memory_dib(1), 1);
  std::vector<std::string> calls = a.lib.calls();
  // Calls logged while the source was opened and enabled come earlier, so the comparison starts at
  // the first device parameter of the scan.
  auto from = std::find(calls.begin(), calls.end(), "set_dev_param init_zamo_scanning 1");
  ASSERT_NE(from, calls.end());
  std::vector<std::string> got(from, calls.end());
  // The matrix turns the image upside down within its own height: y becomes 25.4 - y, where 25.4
  // mm is the one inch scanned.
  const std::vector<std::string> want = {
      "set_dev_param init_zamo_scanning 1",
      "set_render_hardware 0 0 1",
      "set_dev_param document_feeder \"duplex_long\"",
      "set_dev_param page_number 1",
      "set_dev_param threshold 192",
      "set_render_color_space mono",
      "device memory_image 0 0 100 100",
      "gc_image_transform_style 0 3 3 0",
      "load_cmap [pf]zudarez2.csc",
      "scan_cmap zlv map",
      "concat_matrix 1 0 0 -1 0 25.4000",
      "translate 0.0000 -254.0000",
  };
  // Both slices below depend on this check: the log must hold at least the twelve calls in want,
  // which also covers the nine taken from its end. Calls between the two slices are not compared.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + (long)want.size()), want);
  auto tail = std::vector<std::string>(got.end() - 9, got.end());
  // Read in rows of five, the matrix swaps the first and third channels and keeps the second and
  // fourth, because a Windows bitmap stores blue first. The list must stay as long as the nine
  // calls cut from the log above.
  const std::vector<std::string> want_tail = {
      "matrix_cmap 0 0 1 0 0 0 1 0 0 0 1 0 0 0 0 0 0 0 1 0 0",
      "convolve_regular_table 5 0.1..1 0 0.2 1 14 0",
      "unsharp_mask 0 0.15 1.5 0 0.05 14 0",
      "set_callback fn",
      "gc_color_flat 1 1 1",
      "page_fill",
      "over filtered page",
      "render over",
      "set_callback none",
  };
  EXPECT_EQ(tail, want_tail);
  EXPECT_EQ(a.lib.calls_of("close_device").size(), 0u);
  // A second page in the same dialog reuses the colour map and leaves the board alone.
  qs_job.page = -1;
  ASSERT_EQ(scan_to_memory_dib(1), 1);
  EXPECT_EQ(a.lib.calls_of("load_cmap").size(), 1u);
  EXPECT_EQ(a.lib.calls_of("set_render_hardware").size(), 1u);
  EXPECT_EQ(a.lib.calls_of("set_dev_param page_number").back(), "set_dev_param page_number -1");
  // The colour map is kept between pages, so it is released when the source is disabled. The
  // library's exit must be the last call in the log.
  ASSERT_EQ(a.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, nullptr), TWRC_SUCCESS);
  EXPECT_EQ(a.lib.cmaps_live, 0);
  EXPECT_EQ(a.lib.calls().back(), "exit");
}

// Descreening brings an unsharp mask of its own even with sharpening off: the row {0, 1} expects
// one convolution and one unsharp mask. Sharpening alone expects just the mask.
TEST(QscanJob, FiltersFollowTheBoxes) {
  struct row {
    int sharpen, descreen;
    size_t convolve, unsharp;
  } rows[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {0, 1, 1, 1}};
  for (const row &r : rows) {
    qscan_app a;
    a.open();
    qs_settings.sharpen = r.sharpen;
    qs_settings.descreen = r.descreen;
    scan_image_geometry(10, 10, 4, 24);
    ASSERT_EQ(scan_render(0, scan_whole_paper(), qs_lib_scan()), 1);
    EXPECT_EQ(a.lib.calls_of("convolve_regular_table").size(), r.convolve);
    EXPECT_EQ(a.lib.calls_of("unsharp_mask").size(), r.unsharp);
    EXPECT_EQ(a.lib.calls_of("matrix_cmap").size(), 0u) << "not flipped: channels stay";
  }
}

// Page counter of the feeder: one-sided 1, 2, 3; two-sided 1, -1, 2, -2; an empty feeder closes
// the device.
TEST(QscanJob, FeederPagesAndTheLoadedQuery) {
  for (int duplex : {0, 2}) {
    qscan_app a;
    a.open();
    cap_set_scan_settings(TWPT_RGB, 100, 1, 1);
    qs_settings.duplex = duplex;
    // The counter holds the page to scan next, and each scan_feeder_loaded call that finds paper
    // moves it on. From 1, a one-sided scan goes to 2, 3, 4; a two-sided one goes to -1 for the
    // back of sheet 1, then 2, then -2.
    qs_job.page = 1;
    std::vector<int> pages;
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(scan_feeder_loaded(), 1);
      pages.push_back(qs_job.page);
    }
    EXPECT_EQ(pages, duplex ? std::vector<int>({-1, 2, -2}) : std::vector<int>({2, 3, 4}));
    EXPECT_TRUE(a.lib.calls_of("close_device").empty());
    // The application's questions do not end a page.
    TW_PENDINGXFERS px{};
    // MSG_GET also looks at the feeder but must leave the counter where it was; otherwise an
    // application that asks twice would skip a side.
    ASSERT_EQ(a.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &px), TWRC_SUCCESS);
    EXPECT_EQ(px.Count, 1);
    EXPECT_EQ(qs_job.page, pages.back());
    a.lib.feeder_state = "empty";
    EXPECT_EQ(scan_feeder_loaded(), 0);
    EXPECT_EQ(a.lib.calls_of("close_device").size(), 1u);
  }
}

// An error code raised by the render and the text the user must see. A code without a message of
// its own, such as 1301077 here, is shown as "library error" and the number.
struct failure_case {
  int code;
  const char *text;
};

// A failed render closes the device, shows why, and the transfer is cancelled.
TEST(QscanJob, FailuresShownToTheUser) {
  const failure_case cases[] = {
      {200004, "Connect the feeder to the copier."},
      {200005, "Place the originals in the feeder."},
      {200006, "Clear the feeder jam.  Place the originals again, and then click Scan."},
      {200008, "Feeder scan cannot be performed. Contact your service representative."},
      {200009, "Feeder error has occurred.  Check the feeder."},
      {200010, "The feeder or the feeder cover is open.  Close the feeder or the cover."},
      {902000, "Insufficient memory. Quit all unnecessary applications."},
      {1301077, "library error 1301077"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.code);
    qscan_app a;
    a.scan(2, 0, "1.00", "1.00");
    // The error is armed after the scan has been set up, so it strikes during the transfer itself.
    // The message box record is cleared as well, so the count below covers this failure alone.
    a.lib.render_error = c.code;
    w32_msgbox_reset();
    TW_HANDLE h = nullptr;
    // A cancelled transfer still moves the source to state 7, as TWAIN prescribes, and the
    // application receives no handle to free.
    EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_CANCEL);
    EXPECT_EQ(qs_state(), 7);
    EXPECT_EQ(h, nullptr);
    auto shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(shown[0].caption, "Tarbel ZLV Scanner");
    EXPECT_EQ(shown[0].type, MB_TOPMOST | MB_ICONWARNING);
    EXPECT_EQ(a.lib.calls_of("close_device").size(), 1u);
    EXPECT_FALSE(a.lib.errored_now()) << "the shown error does not stay pending";
  }
}

TEST(QscanJob, NoScannerFailsBeforeTheRender) {
  qscan_app a;
  a.scan(2, 0, "1.00", "1.00");
  // The scanner disappears only after the transfer has been announced. The failure comes before
  // any render call, yet the device must still be closed once.
  a.lib.no_scanner = true;
  w32_msgbox_reset();
  TW_HANDLE h = nullptr;
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_CANCEL);
  EXPECT_TRUE(a.lib.calls_of("render").empty());
  EXPECT_EQ(a.lib.calls_of("close_device").size(), 1u);
  ASSERT_EQ(w32_msgbox_shown().size(), 1u);
  EXPECT_EQ(w32_msgbox_shown()[0].text, "library error 1301046");
}

// A library that does not start: the error box, and the application is asked to close the
// source; no page is announced.
TEST(QscanJob, LibraryThatDoesNotStart) {
  qscan_app a;
  // With a working library, enable(0) would announce MSG_XFERREADY; here MSG_CLOSEDSREQ must be
  // the only notification. The dialog exists even without the user interface and is left with Scan
  // (1054) disabled and Close (2) enabled. A library that never started gets no exit call.
  a.lib.init_result = 0;
  a.lib.init_error = 902025;
  w32_msgbox_reset();
  a.open();
  a.enable(0);
  ASSERT_EQ(w32_msgbox_shown().size(), 1u);
  EXPECT_EQ(w32_msgbox_shown()[0].text, "library error 902025");
  const auto &notes = tw_dsm_record();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].msg, MSG_CLOSEDSREQ);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(qs_job.dialog, 1054)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(qs_job.dialog, 2)));
  EXPECT_TRUE(a.lib.calls_of("exit").empty());
}

// The progress callback drives the status field: waiting, percent, transferring.
TEST(QscanJob, ProgressInTheStatusField) {
  qscan_app a;
  a.scan(2, 0, "1.00", "1.00");
  std::vector<std::string> seen;
  // The status is copied while the render is running, because the field is empty again once the
  // transfer returns.
  a.lib.during_render = [&] { seen.push_back(qs_job.status); };
  TW_HANDLE h = nullptr;
  ASSERT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_XFERDONE);
  GlobalFree(h);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "Processing 40 %");
  EXPECT_EQ(qs_job.progress, 100);
  EXPECT_STREQ(qs_job.status, "") << "idle again after the render";
}

}  // namespace

// Pressing Scan with a scan area of no width or no height (a selection with nothing in it) scans
// the whole paper; an area of 1 x 2 inches is kept.
TEST(QscanJobArea, AnEmptyAreaScansTheWholePaper) {
  // Areas are in micrometres, 25400 to the inch. The first row has no width, the second no height
  // and the third neither; the last is 1 inch wide, which at 100 dpi gives 100 pixels.
  struct row {
    qs_area area;
    bool whole;
  } rows[] = {{{25400, 25400, 25400, 76200}, true},
              {{25400, 25400, 50800, 25400}, true},
              {{0, 0, 0, 0}, true},
              {{25400, 25400, 50800, 76200}, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.area.left << "," << r.area.top << "," << r.area.right << ","
                                    << r.area.bottom);
    qscan_app a;
    a.open();
    a.enable(1);
    HWND d = qs_job.dialog;
    ASSERT_NE(d, nullptr);
    w32_dialog_select(d, 1003, 2);  // 100 dpi
    // The area is written straight into the job in place of a selection made with the mouse, and
    // pressing Scan then has to keep or replace it.
    qs_job.area = r.area;
    w32_dialog_click(d, 1054);
    ASSERT_EQ(qs_state(), 6);
    // got refers to the job's own area, so it shows what pressing Scan left there.
    const qs_area whole = scan_whole_paper(), want = r.whole ? whole : r.area, &got = qs_job.area;
    EXPECT_EQ(got.left, want.left);
    EXPECT_EQ(got.top, want.top);
    EXPECT_EQ(got.right, want.right);
    EXPECT_EQ(got.bottom, want.bottom);
    EXPECT_EQ(qs_job.geo.header.biWidth, (int)((double)(want.right - want.left) * 100 / 25400));
  }
}

// Scans at 200 dpi and below are smoothed (the image transform style set before the render),
// transferred in memory or to a file; finer ones are not.
TEST(QscanJobArea, SmoothingUpTo200Dpi) {
  // res_index is the position in the dialog's resolution list, dpi the value it must select, and
  // smoothed the number of style calls expected from one scan.
  struct row {
    int res_index, dpi;
    size_t smoothed;
  } rows[] = {{2, 100, 1}, {3, 150, 1}, {4, 200, 1}, {5, 300, 0}, {6, 400, 0}};
  char dir[] = "/tmp/qscan_smoothXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/page.tif";
  for (const row &r : rows) {
    SCOPED_TRACE(r.dpi);
    qscan_app a;
    a.scan(2, r.res_index, "0.50", "0.50");
    ASSERT_EQ(cap_resolution(), r.dpi);
    ASSERT_EQ(scan_to_memory_dib(0), 1);
    EXPECT_EQ(a.lib.calls_of("gc_image_transform_style").size(), r.smoothed) << "in memory";
    ASSERT_EQ(scan_to_file(0, file.c_str(), TWFF_TIFF), 1);
    // The call log still holds the scan to memory, so a smoothed resolution now counts two calls
    // and a finer one still none.
    EXPECT_EQ(a.lib.calls_of("gc_image_transform_style").size(), 2 * r.smoothed) << "to a file";
  }
  // The file goes first, since rmdir removes only an empty directory.
  unlink(file.c_str());
  rmdir(dir);
}
