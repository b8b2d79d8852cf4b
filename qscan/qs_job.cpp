// The scan job through the image library.
//
// A scan renders the copier's scanner image ("zlv") onto one of the library's devices: the
// "memory_image" device over a packed bitmap for native and memory transfers, or a file device
// for file transfers.  The image is placed on the page by the paper, the orientation and the
// feeder's delivery, optionally filtered, and drawn over a white page.  The library is started
// while the main dialog exists; every render runs on the application's thread inside its transfer
// request, with the copier status watcher beside it.
#include "qscan/qs_job.h"

#include <cstdio>
#include <cstring>

#include "pfvra/api/api.h"
#include "platform/win32/w32_resource.h"
#include "platform/win32/w32_system.h"
#include "qscan/qs_int.h"
#include "qscan/qs_lib.h"

qs_paper qs_papers[qs_paper_count] = {
    {33, "", 65535, 297000, 430900, 1}, {34, "", 11, 297000, 420000, 1},
    {35, "", 38, 257000, 364000, 1},    {36, "", 1, 210000, 297000, 0},
    {37, "", 1, 210000, 297000, 1},     {38, "", 2, 182000, 257000, 0},
    {39, "", 2, 182000, 257000, 1},     {40, "", 9, 279400, 430900, 1},
    {41, "", 4, 215900, 355600, 1},     {42, "", 3, 215900, 279400, 0},
    {43, "", 3, 215900, 279400, 1},
};

qs_scan_settings qs_settings;
qs_job_state qs_job;
std::atomic<int> qs_scanning{0};
std::atomic<int> qs_last_abort{-1};

namespace {

constexpr double dpi_to_dpmm = 0.03937007874015748;
constexpr int err_abandoned = 100000;
constexpr int err_no_bitmap = 902000;

qs_pump_fn pump;

const char *const file_devices[8] = {"tiff", nullptr, "bmp", nullptr, "jfif", "flashpix", nullptr,
                                     "png"};

// The message box texts of the library errors that the user can act on.
struct error_text {
  int code;
  UINT string_id;
};
constexpr error_text error_texts[] = {
    {200004, 12}, {200005, 11}, {200006, 8}, {200008, 44},
    {200009, 14}, {200010, 9},  {902000, 45},
};

const qs_paper &paper() {
  int i = qs_settings.paper;
  return qs_papers[i >= 0 && i < qs_paper_count ? i : 3];
}

bool landscape() { return (qs_settings.orientation & 1) != 0; }

void set_feeder_params() {
  static const char *const modes[3] = {"simplex", "duplex_long", "duplex_short"};
  int d = qs_settings.duplex;
  qs_lib->set_dev_param("document_feeder", modes[d >= 0 && d <= 2 ? d : 0], 0);
  qs_lib->set_dev_param("page_number", nullptr, qs_job.page);
}

// The scanner image, through the scanner colour map when pure white is on; the map is loaded once
// and kept while the dialog lives.
gob *scanner_image() {
  if (!qs_settings.pure_white)
    return qs_lib->scan_cmap("zlv", nullptr);
  if (!qs_job.white_map)
    qs_job.white_map = qs_lib->load_cmap("[pf]zudarez2.csc");
  if (!qs_job.white_map)
    return nullptr;
  return qs_lib->scan_cmap("zlv", qs_job.white_map);
}

// Shows why the library failed, then clears the error so that the next page starts clean.
void report_failure(int code) {
  if (code == err_abandoned)
    scan_status_message_box();
  else
    scan_error_box(code);
  qs_lib->clear_error();
}

// A set-up call failed before anything was rendered: the device (if any) is closed and the
// cause shown.
int fail_setup() {
  int code = qs_lib->error_num();
  qs_lib->close_device();
  report_failure(code);
  return 0;
}

}  // namespace

const char *qs_string(UINT id) {
  static HMODULE module = w32_module("qscan");
  const char *s = module ? w32_string_utf8(module, id, 0) : nullptr;
  return s ? s : "";
}

void qs_status_text(const char *text) {
  snprintf(qs_job.status, sizeof qs_job.status, "%s", text);
  if (qs_job.dialog)
    SetDlgItemTextA(qs_job.dialog, 1019, text);
}

void qs_set_pump(qs_pump_fn fn) { pump = fn; }

void scan_image_geometry(int width, int height, double dpmm, int depth) {
  qs_geometry &g = qs_job.geo;
  g = qs_geometry{};
  g.width = width;
  g.height = height;
  g.depth = depth;
  int row;
  if (depth == 1) {
    g.samples = 1, g.bits = 1, row = (width + 7) / 8, g.space = "mono", g.palette_count = 2;
    g.palette[0] = RGBQUAD{0, 0, 0, 0};
    g.palette[1] = RGBQUAD{255, 255, 255, 0};
  } else if (depth == 8) {
    g.samples = 1, g.bits = 8, row = width, g.space = "mono", g.palette_count = 256;
    for (int i = 0; i < 256; i++)
      g.palette[i] = RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0};
  } else {
    g.depth = 24, g.samples = 3, g.bits = 8, row = 3 * width, g.space = "RGB_709_18";
  }
  g.stride = (row + 3) & ~3;
  g.x_dpmm = g.y_dpmm = dpmm;
  BITMAPINFOHEADER &h = g.header;
  h.biSize = 40;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = (WORD)g.depth;
  h.biCompression = 0;
  h.biSizeImage = (DWORD)((uint64_t)g.stride * (uint64_t)height);
  h.biXPelsPerMeter = h.biYPelsPerMeter = (LONG)(dpmm * 1000);
  h.biClrUsed = (DWORD)g.palette_count;
  h.biClrImportant = 0;
}

qs_area scan_whole_paper() {
  const qs_paper &p = paper();
  long w = p.width, h = p.height;
  if (landscape())
    std::swap(w, h);
  return qs_area{0, 0, w, h};
}

void scan_command() {
  qs_dialog_commit_edits();
  qs_dialog_read_settings();
  scan_settings_save();
  qs_area &a = qs_job.area;
  if (a.right <= a.left || a.bottom <= a.top)
    a = scan_whole_paper();
  double res = cap_resolution();
  int w = (int)((double)(a.right - a.left) * res / 25400);
  int h = (int)((double)(a.bottom - a.top) * res / 25400);
  scan_image_geometry(w, h, res * dpi_to_dpmm, cap_bit_depth());
  qs_job.page = 1;
  MEMORYSTATUS ms{};
  ms.dwLength = sizeof ms;
  GlobalMemoryStatus(&ms);
  qs_job.memory_threshold = (size_t)((uint64_t)(ms.dwAvailPhys / 1024) *
                                     (100 - ms.dwMemoryLoad) / 200) * 1024;
  qs_status_text(qs_string(7));
  tw_notify_xfer_ready();
}

void scan_free_dib() {
  if (qs_job.dib)
    GlobalFree(qs_job.dib);
  qs_job.dib = nullptr;
}

// Renders an area of the paper into a new packed bitmap of the current geometry; null on
// failure (the cause shown).  A preview always counts as the first page and keeps the library's
// default image transform style.
static HGLOBAL render_dib(int flipped, const qs_area &area, bool preview) {
  const qs_geometry &g = qs_job.geo;
  size_t head = 40 + 4 * (size_t)g.palette_count;
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, head + g.header.biSizeImage);
  BYTE *block = h ? (BYTE *)GlobalLock(h) : nullptr;
  if (!block) {
    if (h)
      GlobalFree(h);
    scan_error_box(err_no_bitmap);
    return nullptr;
  }
  memcpy(block, &g.header, 40);
  memcpy(block + 40, g.palette, 4 * (size_t)g.palette_count);
  memset(block + head, 0xFF, g.header.biSizeImage);
  int page = qs_job.page;
  if (preview)
    qs_job.page = 1;
  qs_lib->clear_error();
  qs_lib->set_dev_param("init_zamo_scanning", nullptr, 1);
  if (qs_job.page == 1)
    qs_lib->set_render_hardware(0, 0, 1);
  if (cap_feeder_enabled())
    set_feeder_params();
  qs_lib->set_dev_param("threshold", nullptr, qs_settings.threshold);
  memory_image_desc d{};
  d.width = g.width;
  d.height = g.height;
  d.x_resolution = g.x_dpmm;
  d.y_resolution = g.y_dpmm;
  d.channels = g.samples;
  d.bits = g.bits;
  d.row_bytes = g.stride;
  d.alpha = 0;
  d.colour_space = g.space;
  d.data = block + head;
  int ok = qs_lib->set_render_color_space(g.space) &&
           qs_lib->device("memory_image", &d, 0, 0, 100, 100);
  if (ok) {
    if (!preview && cap_resolution() <= 200)
      qs_lib->gc_image_transform_style(0, 3, 3, 0);
    ok = scan_render(flipped, area, scanner_image());
  } else {
    fail_setup();
  }
  qs_job.page = page;
  GlobalUnlock(h);
  if (!ok) {
    GlobalFree(h);
    return nullptr;
  }
  return h;
}

int scan_to_memory_dib(int flipped) {
  scan_free_dib();
  qs_job.dib = render_dib(flipped, qs_job.area, false);
  return qs_job.dib != nullptr;
}

void scan_free_previews() {
  for (HGLOBAL &p : qs_job.preview) {
    if (p)
      GlobalFree(p);
    p = nullptr;
  }
}

int scan_preview() {
  HGLOBAL h = render_dib(1, qs_job.view, true);
  scan_free_previews();
  qs_job.preview[qs_settings.orientation & 1] = h;
  return h != nullptr;
}

int scan_to_file(int flipped, const char *name, int format) {
  const qs_geometry &g = qs_job.geo;
  qs_lib->clear_error();
  qs_lib->set_dev_param("init_zamo_scanning", nullptr, 1);
  qs_lib->set_dev_param("render_filename", name, 0);
  qs_lib->set_dev_param("resolution_x", nullptr, g.x_dpmm);
  qs_lib->set_dev_param("resolution_y", nullptr, g.y_dpmm);
  if (!qs_lib->set_render_color_space(g.space))
    return fail_setup();
  // A flipped file is a memory transfer's temporary bitmap: it keeps the render space's values,
  // as the bitmap a smaller page is rendered into does, so a page's pixels do not depend on the
  // path its size takes.
  if (flipped)
    qs_lib->set_dev_param("output_color_tag", g.space, 0);
  switch (format) {
    case TWFF_BMP:
      qs_lib->set_dev_param("threshold", nullptr, qs_settings.threshold);
      qs_lib->set_dev_param("bits_per_pixel", nullptr, g.samples * g.bits);
      break;
    case TWFF_JFIF:
      qs_lib->set_dev_param("num_components", nullptr, g.samples);
      break;
    case TWFF_FPX:
      qs_lib->set_dev_param("output_color_space", g.samples == 1 ? "monochrome" : "rgb", 0);
      break;
    case TWFF_PNG:
      break;
    default:
      format = TWFF_TIFF;
      qs_lib->set_dev_param("threshold", nullptr, qs_settings.threshold);
      qs_lib->set_dev_param("photometric", g.samples == 1 ? "minisblack" : "rgb", 0);
      qs_lib->set_dev_param("bits_per_sample", nullptr, g.bits);
      break;
  }
  if (qs_job.page == 1)
    qs_lib->set_render_hardware(0, 0, 1);
  if (cap_feeder_enabled())
    set_feeder_params();
  const qs_area &a = qs_job.area;
  if (!qs_lib->device(file_devices[format], nullptr, 0, 0, (a.right - a.left) / 1000.0,
                      (a.bottom - a.top) / 1000.0))
    return fail_setup();
  if (cap_resolution() <= 200)
    qs_lib->gc_image_transform_style(0, 3, 3, 0);
  return scan_render(flipped, a, scanner_image());
}

int scan_render(int flipped, const qs_area &area, gob *image) {
  const qs_geometry &g = qs_job.geo;
  const qs_paper &p = paper();
  const double PW = qs_platen_width, PH = qs_platen_height;
  bool feeder = cap_feeder_enabled() != 0;
  int ok = image != nullptr;
  if (ok) {
    if (flipped)
      qs_lib->concat_matrix(1, 0, 0, -1, 0, g.header.biHeight / g.y_dpmm);
    double W = p.width, H = p.height;
    double A = landscape() ? W : H, B = landscape() ? H : W;
    qs_lib->translate(-area.left / 1000.0, (area.bottom - A) / 1000.0);
    int t = p.rotate ? qs_settings.orientation : qs_settings.orientation - 1;
    if (feeder) {
      if ((p.rotate && landscape()) || (qs_settings.duplex == 0 && (p.rotate || landscape())))
        t -= 2;
      if (qs_job.page < 0 && ((p.rotate && qs_settings.duplex == 1) ||
                              (!p.rotate && qs_settings.duplex == 2)))
        t -= 2;
    }
    t = ((t % 4) + 4) % 4;
    switch (t) {
      case 0:
        qs_lib->translate(0, (A - PH) / 1000);
        break;
      case 1:
        qs_lib->translate(PH / 1000, 0);
        qs_lib->rotate(1.570796587601493);
        break;
      case 2:
        qs_lib->translate(B / 1000, PH / 1000);
        qs_lib->rotate(3.141593175202986);
        break;
      default:
        qs_lib->translate((B - PH) / 1000, A / 1000);
        qs_lib->rotate(-1.570796587601493);
        break;
    }
    // The feeder delivers narrower sheets centred on the platen's width.
    if (feeder)
      qs_lib->translate(((t & 1 ? A : B) - PW) / 2000, 0);
    if (flipped) {
      // The red and blue channels change places in the bitmap's own colour space: in the graphics
      // state's default space ("RGB") they would change places in another space's values, and
      // the colours written would shift.  A grey bitmap's one channel is the same either way.
      static const double swap_rb[20] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                         1, 0, 0, 0, 0, 0, 0, 0, 1, 0};
      if (g.samples == 3)
        qs_lib->gc_cspace(g.space);
      image = qs_lib->matrix_cmap(image, swap_rb, 0);
    }
    if (image && qs_settings.descreen) {
      static const double k[25] = {0.1, 0.2, 0.3, 0.2, 0.1, 0.2, 0.3, 0.7, 0.3, 0.2, 0.3, 0.7, 1.0,
                                   0.7, 0.3, 0.2, 0.3, 0.7, 0.3, 0.2, 0.1, 0.2, 0.3, 0.2, 0.1};
      image = qs_lib->convolve_regular_table(image, 5, k, 0, 0.2, 1.0, 14, 0);
    }
    if (image && (qs_settings.descreen || qs_settings.sharpen))
      image = qs_lib->unsharp_mask(image, 0, 0.15, 1.5, 0.0, 0.05, 14, 0);
    ok = image != nullptr;
  }
  if (ok) {
    qs_scanning.store(1);
    qs_dialog_enable_controls();
    qs_lib->set_callback(scan_progress_callback);
    qs_job.progress = 0;
    qs_job.wait_cursor = true;
    status_watch_start();
    qs_lib->gc_color_flat(1.0, 1.0, 1.0);
    ok = qs_lib->render(qs_lib->over(image, qs_lib->page_fill()));
    qs_lib->set_callback(nullptr);
    qs_status_text("");
    status_watch_stop();
    qs_job.wait_cursor = false;
  }
  bool failed = !ok || qs_lib->errored();
  int code = qs_lib->error_num();
  if (!feeder || failed)
    qs_lib->close_device();
  if (failed)
    report_failure(code);
  qs_dialog_enable_controls();
  return failed ? 0 : 1;
}

int scan_progress_callback(int percent, const char *) {
  qs_job.progress = percent;
  if (percent == 0) {
    qs_status_text(qs_string(7));
    qs_job.wait_cursor = true;
  } else if (percent == 100) {
    qs_status_text(qs_string(24));
    qs_job.wait_cursor = true;
  } else {
    char text[128];
    snprintf(text, sizeof text, qs_string(26), percent);
    qs_status_text(text);
    qs_job.wait_cursor = false;
  }
  (pump ? pump : qs_dialog_dispatch_pending)();
  return 1;
}

void scan_error_box(int code) {
  const char *text = nullptr;
  for (const error_text &e : error_texts)
    if (e.code == code)
      text = qs_string(e.string_id);
  if (!text)
    text = qs_lib->error();
  MessageBoxA(qs_job.dialog, text ? text : "", qs_string(2), MB_TOPMOST | MB_ICONWARNING);
}

int scan_feeder_has_documents() {
  if (!cap_feeder_enabled())
    return 0;
  char **list = nullptr;
  int loaded = 0;
  if (qs_lib->scanner_properties("zlv", &list) > 0 && list)
    for (char **q = list; q[0] && q[1]; q += 2)
      if (strcmp(q[0], "document_feeder") == 0)
        loaded = strcmp(q[1], "loaded") == 0;
  if (list)
    qs_lib->free_image_properties(list);
  else
    qs_lib->clear_error();  // a list that cannot be read counts as "not loaded"
  return loaded;
}

int scan_feeder_loaded() {
  if (!cap_feeder_enabled()) {
    qs_lib->close_device();
    return 0;
  }
  int &n = qs_job.page;
  if (qs_settings.duplex == 0)
    n = n + 1;
  else
    n = n > 0 ? -n : -n + 1;
  int loaded = scan_feeder_has_documents();
  if (!loaded)
    qs_lib->close_device();
  return loaded;
}

int scan_library_start() {
  if (qs_job.library_started)
    return 1;
  if (!qs_lib->init(0)) {
    scan_error_box(qs_lib->error_num());
    tw_notify_close_ds_req();
    return 0;
  }
  qs_job.library_started = true;
  return 1;
}

void scan_library_stop() {
  scan_free_dib();
  scan_free_previews();
  if (!qs_job.library_started)
    return;
  if (qs_job.white_map)
    qs_lib->dec_ref_cmap(qs_job.white_map);
  qs_job.white_map = nullptr;
  qs_lib->exit();
  qs_job.library_started = false;
}

void scan_job_reset() {
  qs_job = qs_job_state{};
  qs_scanning.store(0);
  qs_last_abort.store(-1);
}
