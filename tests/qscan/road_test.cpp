// The scan road whole, as a user takes it.  A TWAIN application (the stand-in below) loads the
// source manager, opens the data source through it and enables it with its dialog; the user works
// the dialog with the mouse and the keyboard, the input reaching it through the application's
// message loop; the data source runs the real library on a machine made from the shipped files,
// whose copier board has the simulated copier on its link; the copier's scanner scans its chart;
// and the application takes the page by native, memory and file transfer and holds it against
// the chart.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "platform/board/bd_copier.h"
#include "pfvra/api/api.h"
#include "pfvra/csc/csc.h"
#include "platform/nt/nt.h"
#include "platform/twain/tw_dsm.h"
#include "platform/twain/tw_manager.h"
#include "platform/win32/w32_message.h"
#include "platform/win32/w32_registry.h"
#include "qscan/qs_job.h"
#include "qscan/qs_lib.h"
#include "qscan/qs_watch.h"
#include "qscan/qscan.h"
#include "tests/support/pf_test.h"
#include "vrant/vrant.h"

namespace fs = std::filesystem;

namespace {

// A TWAIN application: its identity, its window and message loop, and the source manager it
// loads by name.  It does what applications do: open the manager with its window, open the source
// by name, enable it with its user interface, and hand every message of its loop to the source
// first; what the source leaves it, it dispatches itself.
struct twain_app {
  HMODULE library = nullptr;
  DSMENTRYPROC dsm = nullptr;
  HWND window = nullptr;
  TW_IDENTITY app{};
  TW_IDENTITY src{};

  void open() {
    tw_manager_clear();
    tw_manager_set_installed(1);
    TW_IDENTITY qscan{};
    ASSERT_EQ(DS_Entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &qscan), TWRC_SUCCESS);
    tw_manager_add_source(qscan, DS_Entry);
    library = tw_manager_load("TWAIN_32.DLL");
    ASSERT_NE(library, nullptr);
    dsm = (DSMENTRYPROC)tw_manager_proc(library, "DSM_Entry");
    ASSERT_NE(dsm, nullptr);
    window = CreateWindowExA(0, "static", "Road", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    app.Version.MajorNum = 1;
    app.ProtocolMajor = 1;
    app.ProtocolMinor = 9;
    app.SupportedGroups = DG_CONTROL | DG_IMAGE;
    snprintf(app.ProductName, sizeof app.ProductName, "Road");
    ASSERT_EQ(dsm(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window), TWRC_SUCCESS);
    snprintf(src.ProductName, sizeof src.ProductName, "Tarbel ZLV Scanner");
    ASSERT_EQ(dsm(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &src), TWRC_SUCCESS);
  }
  void close() {
    if (!dsm)
      return;
    if (qs_state() > 4)
      call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, nullptr);
    if (qs_state() > 3) {
      EXPECT_EQ(dsm(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &src), TWRC_SUCCESS);
    }
    EXPECT_EQ(dsm(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window), TWRC_SUCCESS);
    DestroyWindow(window);
    tw_manager_free(library);
    tw_manager_clear();
    tw_manager_set_installed(0);
    dsm = nullptr;
  }
  TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void *data) {
    return dsm(&app, &src, dg, dat, msg, data);
  }
  void enable() {
    TW_USERINTERFACE ui{1, 0, window};
    ASSERT_EQ(call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  }
  // The message loop until the source speaks: its message (MSG_XFERREADY, MSG_CLOSEDSREQ), or 0
  // when the queue ran out.  Counts the messages the source took.
  int taken = 0;
  TW_UINT16 loop() {
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      TW_EVENT ev{&m, MSG_NULL};
      TW_UINT16 rc = call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &ev);
      if (rc == TWRC_DSEVENT && ev.TWMessage != MSG_NULL)
        return ev.TWMessage;
      if (rc == TWRC_DSEVENT) {
        taken++;
        continue;
      }
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    return 0;
  }
  TW_UINT16 end_transfer() {
    TW_PENDINGXFERS px{};
    EXPECT_EQ(call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &px), TWRC_SUCCESS);
    return px.Count;
  }
};

// A page as the application received it: 8-bit RGB rows, top row first.
struct page {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// A machine made from the shipped files (the system folder with the library's tables, the
// registry, the copier board with its copier), the US English user's first run of the data
// source.
struct road : ::testing::Test {
  pf_temp_machine machine;
  twain_app a;
  bd_copier *sim = nullptr;   // the copier on the machine's board
  void SetUp() override {
    fs::copy(pf_source_path("data/machine"), machine.dir(),
             fs::copy_options::recursive | fs::copy_options::skip_existing);
    // A machine of 256 MB, whatever the host has free: the memory a page may take before a
    // memory transfer goes through a file comes from it.
    machine.write((machine.dir() + "/board.ini").c_str(),
                  "[machine]\nmemory_mb=256\n" + pf_read_file(pf_source_path("data/machine/board.ini")));
    w32_set_user_language(W32_LANG_EN);
    qs_reset_for_load();
    qs_set_library(nullptr);
    w32_message_clear();
    w32_msgbox_reset();
    vrant_unload();   // a driver an earlier test left loaded holds that test's machine's boards
    a.open();
  }
  void TearDown() override {
    a.close();
    qs_reset_for_load();
    tw_dsm_install(nullptr);
    vrant_unload();   // the next test's machine starts with copiers of its own
  }
  HWND dialog() { return qs_job.dialog; }
  HWND item(int id) { return GetDlgItem(qs_job.dialog, id); }
  // Enables the source with its dialog (which starts the library); the board the library
  // opened has the machine's copier on it.
  void start() {
    a.enable();
    ASSERT_TRUE(qs_job.library_started);
    sim = nt_board_copier(0);
    ASSERT_NE(sim, nullptr);
  }
};

// Where a sheet lay on the platen: the chart pixel (400 dpi) of a point x inches across and y
// inches down from the sheet's top-left corner is column = cx x + cy y + c0, line = lx x + ly y +
// l0.  A Letter sheet (the first run's paper) lies upright with its top edge along the start of
// the scanner's lines and its right edge at the first line, so its 8.5 inches run back from line
// 3400; a LetterR sheet lies with its top-left corner at the start of the first line.
struct sheet {
  double cx, cy, c0, lx, ly, l0;
};
constexpr sheet letter_sheet = {0, 400, 0, -400, 0, 8.5 * 400};
constexpr sheet letter_r_sheet = {400, 0, 0, 0, 400, 0};

// The chart pixel under the middle of pixel (i, j) of a page of dpi dots an inch taken from the
// sheet's top-left corner.  At 200 dpi and below the copier scans every other pixel of a line.
uint32_t chart_under(int i, int j, int dpi, const sheet &s) {
  double x = (i + 0.5) / dpi, y = (j + 0.5) / dpi;
  int column = (int)(s.cx * x + s.cy * y + s.c0), line = (int)(s.lx * x + s.ly * y + s.l0);
  if (dpi <= 200)
    column &= ~1;
  return bd_copier_chart((uint32_t)std::max(column, 0), (uint32_t)std::max(line, 0));
}

// The curves of a colour table as the shipped tables hold them (one "distribution" row of 256
// values per channel): the first channel's curve; empty when the file has none.
std::vector<double> table_curve(const std::string &path) {
  std::string text = pf_read_file(path);
  size_t at = text.find("distribution\n");
  std::vector<double> curve;
  if (at == std::string::npos)
    return curve;
  const char *p = text.c_str() + at + 13;
  for (int i = 0; i < 256; i++) {
    char *end;
    curve.push_back(strtod(p, &end));
    p = end;
  }
  return curve;
}

int grey_of(uint32_t c) {
  return (77 * (int)(c & 255) + 150 * (int)(c >> 8 & 255) + 29 * (int)(c >> 16 & 255) + 128) >> 8;
}

struct difference {
  int worst = 0;
  double mean = 0;
};

// The colour space a page's values are in, for taking them back: the bitmaps of native and memory
// transfers hold the render space's values ("mono" for grey, "RGB_709_18" for colour); a file
// holds its device's ("RGB", and "mono" for a grey TIFF).
struct written {
  int space;
  bool colour;
};

// Pixels against the chart where the sheet lay: each taken back into "mono" (grey) or "RGB"
// (colour) from the space it is written in and compared with the chart's grey or colours, through
// the curve of the table the scan was read through.
struct chart_meter {
  int dpi;
  sheet at;
  written w;
  const std::vector<double> &curve;
  int into = w.colour ? CSC_RGB : CSC_MONO;
  csc_converter *back = w.space != into ? csc_space_converter(w.space, into, 0) : nullptr;
  const csc_bound *in = csc_space_bounds(w.space), *out = csc_space_bounds(into);
  int worst = 0;
  double sum = 0;
  size_t n = 0;
  ~chart_meter() {
    if (back)
      csc_release(back);
  }
  // Pixel (i, j) of the page: its red, green and blue (grey: the same three).
  void add(const unsigned char *px, int i, int j) {
    float v[3], u[3];
    for (int k = 0; k < 3; k++)
      v[k] = in[k].min + px[k] / 255.0f * (in[k].max - in[k].min);
    if (!back || !csc_convert_colour(back, v, u))
      memcpy(u, v, sizeof u);
    uint32_t c = chart_under(i, j, dpi, at);
    for (int k = 0; k < (w.colour ? 3 : 1); k++) {
      double got = (u[k] - out[k].min) / (out[k].max - out[k].min) * 255;
      double want = curve[w.colour ? c >> (8 * k) & 255 : (uint32_t)grey_of(c)];
      int e = (int)std::lround(std::fabs(std::min(255.0, std::max(0.0, got)) - want));
      worst = std::max(worst, e);
      sum += e;
      n++;
    }
  }
  difference result() const { return difference{worst, n ? sum / (double)n : 999}; }
};

// A page against the chart where the sheet lay.
difference against_chart(const page &p, int dpi, const sheet &at, written w,
                         const std::vector<double> &curve) {
  chart_meter m{dpi, at, w, curve};
  for (int j = 0; j < p.height; j++)
    for (int i = 0; i < p.width; i++)
      m.add(&p.rgb[((size_t)j * p.width + i) * 3], i, j);
  return m.result();
}

// The user picks the paper (its place in the list), a colour mode (1 grey, 2 colour) and a
// resolution (its place in the list), types a one-inch square and presses Scan; the loop brings
// the transfer.
void ask(road &r, int paper, int mode, int res_index) {
  if (SendMessageA(r.item(1004), CB_GETCURSEL, 0, 0) != paper)
    w32_input_choose(r.item(1004), paper);
  w32_input_choose(r.item(1006), mode);
  w32_input_choose(r.item(1003), res_index);
  w32_input_text(r.item(1014), "1.00");
  w32_input_text(r.item(1015), "1.00");
  w32_input_click(r.item(1054));
  EXPECT_EQ(r.a.loop(), MSG_XFERREADY);
  EXPECT_EQ(qs_state(), 6);
}

// A native transfer: the packed bitmap the application receives, read as a BMP file.
page native(road &r, int depth) {
  page p;
  TW_HANDLE h = nullptr;
  EXPECT_EQ(r.a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_XFERDONE);
  if (!h)
    return p;
  BITMAPINFOHEADER head;
  memcpy(&head, GlobalLock(h), sizeof head);
  GlobalUnlock(h);
  EXPECT_EQ(head.biBitCount, depth);
  std::string path = write_bmp(h);
  GlobalFree(h);
  EXPECT_TRUE(read_bmp(path, &p.width, &p.height, &p.rgb));
  unlink(path.c_str());
  return p;
}

// A memory transfer in strips of the source's preferred size, rows top first, after the image
// information: each row as it comes (grey one byte a pixel, colour red, green, blue) to row_of,
// with its place from the top.  Returns the page's width and height.
std::pair<int, int> memory_rows(road &r, int depth,
                                const std::function<void(const unsigned char *, int)> &row_of) {
  TW_IMAGEINFO info{};
  EXPECT_EQ(r.a.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  EXPECT_EQ(info.BitsPerPixel, depth);
  TW_SETUPMEMXFER setup{};
  EXPECT_EQ(r.a.call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  std::vector<unsigned char> buffer(setup.Preferred);
  int height = 0;
  for (int strips = 0; strips < 100000; strips++) {
    TW_IMAGEMEMXFER x;
    memset(&x, 0xFF, sizeof x);
    x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, (TW_UINT32)buffer.size(), buffer.data()};
    TW_UINT16 rc = r.a.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
    bool strip = (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) &&
                 (size_t)x.Rows * x.BytesPerRow <= buffer.size();
    EXPECT_TRUE(strip) << rc << ": a strip within the buffer";
    if (!strip)
      break;
    EXPECT_EQ((int)x.YOffset, height);
    for (TW_UINT32 row = 0; row < x.Rows; row++, height++)
      row_of(&buffer[row * x.BytesPerRow], height);
    if (rc != TWRC_SUCCESS)
      break;
  }
  EXPECT_EQ(height, info.ImageLength);
  return {(int)info.ImageWidth, height};
}

// A memory transfer kept whole as 8-bit RGB.
page memory(road &r, int depth) {
  page p;
  int width = qs_job.geo.width;
  std::tie(p.width, p.height) = memory_rows(r, depth, [&](const unsigned char *row, int) {
    for (int i = 0; i < width; i++)
      for (int k = 0; k < 3; k++)
        p.rgb.push_back(row[depth == 8 ? i : 3 * i + k]);
  });
  return p;
}

// A file transfer into a file of the machine's temporary folder, in the format given (TWFF_BMP or
// TWFF_TIFF), read back through netpbm.
page file(road &r, int format) {
  static int files;
  page p;
  char name[64];
  snprintf(name, sizeof name, "C:\\TEMP\\road%d.%s", ++files, format == TWFF_BMP ? "bmp" : "tif");
  TW_SETUPFILEXFER setup{};
  snprintf(setup.FileName, sizeof setup.FileName, "%s", name);
  setup.Format = (TW_UINT16)format;
  EXPECT_EQ(r.a.call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(r.a.call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
  std::string host = r.machine.host(name);
  EXPECT_TRUE(read_image(format == TWFF_BMP ? "bmptopnm" : "tifftopnm", host, &p.width, &p.height,
                         &p.rgb));
  unlink(host.c_str());
  return p;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Every transfer of a grey and a colour page at the first run's resolution (100 dpi, which the
// copier scans at half width) and at 300 dpi (scanned at 400 and shrunk), one after another in
// one session of the dialog, with the first run's settings (pure white on): first on the first
// run's paper (Letter, upright on the platen), then on LetterR (whose top lies at the first line,
// so the copier scans a short stretch).  Each page is the chart where the sheet lay: grey within a
// few levels of its grey (the card codes the scan as JPEG), colour taken back into "RGB" within 3
// levels on average.
TEST_F(road, EveryTransferOfGreyAndColourPagesHoldsTheChart) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<double> white = table_curve(machine.host("C:\\WINDOWS\\SYSTEM32\\zudarez2.csc"));
  ASSERT_EQ(white.size(), 256u);
  enum { NATIVE, MEMORY, MEMORY_BY_FILE, FILE_BMP, FILE_TIFF };
  const int letter = 9, letter_r = 10;
  struct scan_case {
    const char *what;
    int paper, transfer, mode, res_index, dpi;
    written w;
  } cases[] = {
      {"native grey 100 Letter", letter, NATIVE, 1, 2, 100, {CSC_MONO, false}},
      {"native colour 100 Letter", letter, NATIVE, 2, 2, 100, {CSC_RGB_709_18, true}},
      {"native grey 300", letter_r, NATIVE, 1, 5, 300, {CSC_MONO, false}},
      {"native colour 300", letter_r, NATIVE, 2, 5, 300, {CSC_RGB_709_18, true}},
      {"memory grey 100", letter_r, MEMORY, 1, 2, 100, {CSC_MONO, false}},
      {"memory grey 100 by a file", letter_r, MEMORY_BY_FILE, 1, 2, 100, {CSC_MONO, false}},
      {"memory colour 100", letter_r, MEMORY, 2, 2, 100, {CSC_RGB_709_18, true}},
      {"memory grey 300 by a file", letter_r, MEMORY_BY_FILE, 1, 5, 300, {CSC_MONO, false}},
      {"memory colour 300 by a file", letter_r, MEMORY_BY_FILE, 2, 5, 300, {CSC_RGB_709_18, true}},
      {"file grey 100 BMP", letter_r, FILE_BMP, 1, 2, 100, {CSC_RGB, false}},
      {"file colour 100 TIFF", letter_r, FILE_TIFF, 2, 2, 100, {CSC_RGB, true}},
      {"file grey 300 TIFF", letter_r, FILE_TIFF, 1, 5, 300, {CSC_MONO, false}},
      {"file colour 300 BMP", letter_r, FILE_BMP, 2, 5, 300, {CSC_RGB, true}},
  };
  std::vector<unsigned char> memory_grey_100;
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.what);
    auto t = std::chrono::steady_clock::now();
    ask(*this, c.paper, c.mode, c.res_index);
    int depth = c.mode == 1 ? 8 : 24;
    // A page at or above the memory threshold goes through a temporary bitmap file: this one does.
    if (c.transfer == MEMORY_BY_FILE)
      qs_job.memory_threshold = qs_job.geo.header.biSizeImage;
    page p = c.transfer == NATIVE ? native(*this, depth)
             : c.transfer == MEMORY || c.transfer == MEMORY_BY_FILE
                 ? memory(*this, depth)
                 : file(*this, c.transfer == FILE_BMP ? TWFF_BMP : TWFF_TIFF);
    EXPECT_EQ(qs_state(), 7);
    EXPECT_EQ(a.end_transfer(), 0);
    EXPECT_EQ(qs_state(), 6);
    EXPECT_NEAR(p.width, c.dpi, 1);
    EXPECT_NEAR(p.height, c.dpi, 1);
    if (p.rgb.empty())
      continue;
    // The same page by either path of a memory transfer: the same pixels.
    if (c.transfer == MEMORY && c.mode == 1 && c.dpi == 100)
      memory_grey_100 = p.rgb;
    if (c.transfer == MEMORY_BY_FILE && c.mode == 1 && c.dpi == 100) {
      int worst = p.rgb.size() == memory_grey_100.size() ? 0 : 255;
      for (size_t k = 0; worst < 255 && k < p.rgb.size(); k++)
        worst = std::max(worst, std::abs(p.rgb[k] - memory_grey_100[k]));
      printf("by a file against in memory: worst %d\n", worst);
      EXPECT_LE(worst, 1) << "the same page through a file";
    }
    difference d = against_chart(p, c.dpi, c.paper == letter ? letter_sheet : letter_r_sheet, c.w, white);
    printf("%-26s worst %3d mean %5.2f  %.1f s\n", c.what, d.worst, d.mean, seconds_since(t));
    RecordProperty(c.what, std::to_string(d.mean));
    EXPECT_LE(d.worst, c.w.colour ? 20 : 8);
    EXPECT_LT(d.mean, c.w.colour ? 3.0 : 1.0);
  }
  // The last Scan took the threshold from the machine's 256 MB (three quarters free): half the
  // free memory, scaled by the free share, whatever the host has.
  EXPECT_EQ(qs_job.memory_threshold, (size_t)72 << 20);
  EXPECT_EQ(bd_copier_scans(sim), 13);
  EXPECT_TRUE(w32_msgbox_shown().empty());
  printf("transfers: %.1f s\n", seconds_since(t0));
}

// The process's resident memory in kB: what is resident now, or its high-water mark since the
// last reset_peak().
long resident_kb(const char *field = "VmRSS:") {
  std::string status = pf_read_file("/proc/self/status");
  size_t at = status.find(field);
  return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
}
void reset_peak() { FILE *f = fopen("/proc/self/clear_refs", "w"); if (f) fputs("5", f), fclose(f); }

// A memory transfer of a whole page, every step-th pixel of every step-th row held against the
// chart as its strip comes, and the strip dropped: the application keeps no page of its own, so
// what the process takes on the way is the source's.  Returns the page's width and height.
std::pair<int, int> memory_against(road &r, int depth, chart_meter &m, int step) {
  int width = qs_job.geo.width;
  return memory_rows(r, depth, [&](const unsigned char *row, int y) {
    for (int i = 0; y % step == 0 && i < width; i += step) {
      const unsigned char *px = row + (depth == 8 ? i : 3 * i);
      unsigned char rgb[3] = {px[0], px[depth == 8 ? 0 : 1], px[depth == 8 ? 0 : 2]};
      m.add(rgb, i, y);
    }
  });
}

// An A4 original scanned whole at the dialog's settings but for the paper (A4, upright: like
// Letter, its top edge along the start of the lines and its right edge at the first line), by
// memory transfer: grey at 600 dpi and colour at 100 dpi (the copier scans the whole sheet at 400
// dpi for either, about half a minute in the test build, so colour at 600 dpi is left to the
// small pages above).  Each page is the paper's size in whole pixels (4960 x 7015 at 600 dpi,
// 826 x 1169 at 100) and holds the chart where the sheet lay.  Both pages are under the memory
// threshold and are made in memory, the application taking them in strips of the source's
// preferred size; the resident memory's high-water mark on the way is printed.
TEST_F(road, AnA4OriginalInGreyAt600AndColourAt100Dpi) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<double> white = table_curve(machine.host("C:\\WINDOWS\\SYSTEM32\\zudarez2.csc"));
  ASSERT_EQ(white.size(), 256u);
  const int a4 = 3;
  constexpr sheet a4_sheet = {0, 400, 0, -400, 0, 210 / 25.4 * 400};
  struct scan_case {
    const char *what;
    int mode, res_index, dpi, width, height;
    bool in_memory;
    written w;
  } cases[] = {
      {"colour 100", 2, 2, 100, 826, 1169, true, {CSC_RGB_709_18, true}},
      {"grey 600", 1, 7, 600, 4960, 7015, true, {CSC_MONO, false}},
  };
  w32_input_choose(item(1004), a4);
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.what);
    auto t = std::chrono::steady_clock::now();
    w32_input_choose(item(1006), c.mode);
    w32_input_choose(item(1003), c.res_index);
    long before = resident_kb();
    reset_peak();
    w32_input_click(item(1054));
    ASSERT_EQ(a.loop(), MSG_XFERREADY);
    size_t page_bytes = qs_job.geo.header.biSizeImage;
    EXPECT_EQ(page_bytes < qs_job.memory_threshold, c.in_memory);
    chart_meter m{c.dpi, a4_sheet, c.w, white};
    std::pair<int, int> size = memory_against(*this, c.mode == 1 ? 8 : 24, m, c.dpi / 100 * 4);
    long grew = resident_kb("VmHWM:") - before;
    EXPECT_EQ(a.end_transfer(), 0);
    EXPECT_EQ(size.first, c.width);
    EXPECT_EQ(size.second, c.height);
    difference d = m.result();
    printf("A4 %-10s %d x %d  worst %3d mean %5.2f  page %zu kB, resident grew %ld kB  %.1f s\n",
           c.what, size.first, size.second, d.worst, d.mean, page_bytes >> 10, grew, seconds_since(t));
    // A whole page has more of the chart's steepest colours than the small squares above: its
    // worst colour difference after the card's JPEG coding is a little larger.
    EXPECT_LE(d.worst, c.w.colour ? 32 : 8);
    EXPECT_LT(d.mean, c.w.colour ? 3.0 : 1.0);
  }
  EXPECT_EQ(bd_copier_scans(sim), 2);
  EXPECT_TRUE(w32_msgbox_shown().empty());
  printf("A4 scans: %.1f s\n", seconds_since(t0));
}

// Waits (real time, at most a minute) until done answers true.
bool until(const std::function<bool()> &done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    usleep(2000);
  }
  return true;
}

// The document feeder with two one-sided originals, and a user who stops the scans on the way.
// One Scan starts the run.  While the first page renders (the copier has scanned it) the user
// presses Alt+A: the render stops and the transfer answers TWRC_CANCEL without a message; its end
// says the second original waits (-1) and the source counts page 2.  The application asks for it,
// but the copier is warming up: the status box says so while the scan waits, and Cancel in the
// box stops it before the copier scans.  The application gives up the rest (MSG_RESET), and Close
// asks it to close the source.  It heard MSG_XFERREADY once, then MSG_CLOSEDSREQ.
TEST_F(road, TheFeedersRunStoppedOnTheWay) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start());
  bd_copier_documents(sim, 2, 0);
  w32_input_click(item(1044));      // Feeder Scan
  w32_input_choose(item(1004), 5);  // B5, the smallest sheet
  w32_input_choose(item(1006), 1);  // grey
  w32_input_choose(item(1003), 0);  // 72 dpi
  w32_input_click(item(1054));
  std::vector<TW_UINT16> heard = {a.loop()};
  EXPECT_EQ(qs_job.page, 1);

  std::thread user([&] {
    ASSERT_TRUE(until([&] { return bd_copier_scans(sim) == 1; }));
    w32_input_key(dialog(), 'A', 1);
  });
  TW_HANDLE h = nullptr;
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_CANCEL);
  user.join();
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(qs_state(), 7);
  EXPECT_TRUE(w32_msgbox_shown().empty()) << "the user stopped it: no message";
  EXPECT_EQ(a.end_transfer(), 0xFFFF) << "the second original waits";
  EXPECT_EQ(qs_job.page, 2);
  EXPECT_EQ(qs_state(), 6);
  EXPECT_FALSE(IsWindowEnabled(item(1046))) << "Cancel only while a scan runs";
  printf("first page: %.1f s\n", seconds_since(t0));

  auto t1 = std::chrono::steady_clock::now();
  bd_copier_set(sim, BD_CP_STATUS, 2, 0x20, 1);  // warming up
  std::string box_text;
  bool cancel_enabled = false, scan_enabled = true;
  std::thread user2([&] {
    // (Right after the stopped page the link is set up again, which the box may show first.)
    ASSERT_TRUE(until([] { return !strcmp(qs_status_box_state().text, "Waiting for the copier to warm up"); }));
    qs_status_box box = qs_status_box_state();
    box_text = box.text;
    cancel_enabled = IsWindowEnabled(item(1046));
    scan_enabled = IsWindowEnabled(item(1054));
    w32_input_click(box.cancel);
  });
  h = nullptr;
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_CANCEL);
  user2.join();
  EXPECT_EQ(box_text, "Waiting for the copier to warm up");
  EXPECT_TRUE(cancel_enabled && !scan_enabled) << "while the scan runs only Cancel works";
  EXPECT_FALSE(qs_status_box_state().shown);
  EXPECT_EQ(bd_copier_scans(sim), 1) << "stopped before the copier scanned";
  EXPECT_TRUE(w32_msgbox_shown().empty());
  bd_copier_set(sim, BD_CP_STATUS, 2, 0x20, 0);
  TW_PENDINGXFERS px{};
  EXPECT_EQ(a.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &px), TWRC_SUCCESS);
  EXPECT_EQ(px.Count, 0);
  EXPECT_EQ(qs_state(), 5);
  EXPECT_TRUE(IsWindowEnabled(item(1054)));
  printf("status box: %.1f s\n", seconds_since(t1));
  // The copier was asked to prepare the feeder, scan a (short) page and take the next original.
  std::vector<int> scan_commands;
  for (int i = 0, v[16]; bd_copier_nth(sim, i, v, 16); i++)
    if (v[0] == 96)
      scan_commands.push_back(v[7]);
  EXPECT_EQ(scan_commands, (std::vector<int>{65, 32, 65}));

  w32_input_click(item(2));  // Close
  heard.push_back(a.loop());
  EXPECT_EQ(heard, (std::vector<TW_UINT16>{MSG_XFERREADY, MSG_CLOSEDSREQ}));
  ASSERT_EQ(a.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, nullptr), TWRC_SUCCESS);
  EXPECT_FALSE(qs_job.library_started);
  EXPECT_EQ(qs_state(), 4);
}

}  // namespace
