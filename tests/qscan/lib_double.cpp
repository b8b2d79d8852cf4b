// The recording double of the library calls (see lib_double.h).
#include "lib_double.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/win32/w32_machine.h"
#include "qscan/qs_lib.h"
#include "tests/support/pf_test.h"

// Stands in for the image library behind a table of functions: each call that sets up or draws a
// page leaves a line in the log and gives back a canned or test-chosen answer. The functions share
// one heap object, so it has to be installed before any of them runs. Opening a device resets the
// mirror, channel and abort state, later matrix calls change it, and the render turns it into
// pixels in memory or in a file.
lib_double *the_double;

namespace {

std::map<std::string, std::string> params;  // device parameters as text

// Valid only between install() and remove(); outside that span the pointer is null.
lib_double &D() { return *the_double; }

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Made-up addresses, compared but never dereferenced. Every filter returns the same fake_filtered,
// so an "over" line tells that a filter ran, not which one.
gob *const fake_scan = (gob *)0x5001;
gob *const fake_page = (gob *)0x5002;
gob *const fake_over = (gob *)0x5003;
gob *const fake_filtered = (gob *)0x5004;

// The first code sticks: a later one is dropped until d_clear_error sets the code back to 0.
void raise(int code) {
  std::lock_guard<std::mutex> g(D().lock);
  if (!D().error_code)
    D().error_code = code;
}

int d_init(int r) {
  D().record(fmt("init %d", r));
  if (!D().init_result)
    raise(D().init_error);
  return D().init_result;
}
int d_exit() { return D().record("exit"), 1; }
const char *d_error() {
  static char text[64];
  snprintf(text, sizeof text, "library error %d", D().error_code);
  return text;
}
int d_error_num() { return D().error_code; }
int d_errored() { return D().error_code != 0; }
int d_clear_error() {
  std::lock_guard<std::mutex> g(D().lock);
  D().error_code = 0;
  return 1;
}
int d_set_callback(qs_progress_fn fn) {
  D().record(fn ? "set_callback fn" : "set_callback none");
  D().progress = fn;
  return 1;
}
int d_set_dev_param(const char *name, const char *text, double number) {
  // The log puts text in quotes, so "4" and 4 can be told apart there; the stored value has no
  // quotes, and paint_file can read a number from either form.
  std::string v = text ? std::string("\"") + text + "\"" : fmt("%g", number);
  D().record(fmt("set_dev_param %s %s", name, v.c_str()));
  params[name] = text ? text : fmt("%g", number);
  if (!strcmp(name, "render_filename") && text)
    D().render_filename = text;
  return 1;
}
int d_set_render_color_space(const char *name) {
  return D().record(fmt("set_render_color_space %s", name)), 1;
}
int d_set_render_hardware(int m, int b, int w) {
  return D().record(fmt("set_render_hardware %d %d %d", m, b, w)), 1;
}
int d_device(const char *name, void *arg, double x0, double y0, double x1, double y1) {
  D().record(fmt("device %s %g %g %g %g", name, x0, y0, x1, y1));
  D().device = name;
  // Each opened device starts unmirrored, with channels in order and no abort pending, so nothing
  // carries over from the page before.
  D().flipped = D().swapped = false;
  D().aborting.store(0);
  // Copies the description but not the pixels: its data pointer must still be good when the render
  // writes through it.
  if (!strcmp(name, "memory_image") && arg)
    D().desc = *(memory_image_desc *)arg;
  return 1;
}
int d_close_device() { return D().record("close_device"), 1; }

// The picture on the page: row r, pixel x, channel c, after the mirror and the channel exchange.
int page_sample(int depth, int h, int x, int r, int c) {
  int y = D().flipped ? h - 1 - r : r;
  if (D().swapped && depth == 24)
    c = 2 - c;
  return lib_double::sample(depth, x, y, c);
}

void paint_memory() {
  const memory_image_desc &d = D().desc;
  int depth = d.channels == 3 ? 24 : d.bits;
  for (int r = 0; r < d.height; r++) {
    // Rows are row_bytes apart, which may exceed the pixel bytes; padding is left as it was.
    uint8_t *row = (uint8_t *)d.data + (size_t)r * (size_t)d.row_bytes;
    for (int x = 0; x < d.width; x++) {
      if (depth == 1) {
        // The leftmost pixel is the highest bit: x = 10 falls in byte 1 with mask 0x20. Bits are
        // cleared as well as set, so the buffer need not start at zero.
        uint8_t bit = (uint8_t)(0x80 >> (x & 7));
        if (page_sample(1, d.height, x, r, 0))
          row[x / 8] |= bit;
        else
          row[x / 8] &= (uint8_t)~bit;
      } else {
        for (int c = 0; c < d.channels; c++)
          row[x * d.channels + c] = (uint8_t)page_sample(depth, d.height, x, r, c);
      }
    }
  }
}

// A file device: the page as a PPM, made a BMP by netpbm; other formats get a marker text.
int paint_file(double w_mm, double h_mm) {
  double dpmm = atof(params["resolution_x"].c_str());
  // The small addition keeps a product such as 99.9999995 from being floored to 99 instead of 100.
  int w = (int)std::floor(w_mm * dpmm + 1e-6), h = (int)std::floor(h_mm * dpmm + 1e-6);
  char host[4096];
  if (!w32_path_to_host(D().render_filename.c_str(), host, sizeof host))
    return 0;
  std::string name = host;
  if (D().device != "bmp") {
    FILE *f = fopen(name.c_str(), "w");
    if (!f)
      return 0;
    fprintf(f, "rendered %s %dx%d\n", D().device.c_str(), w, h);
    return fclose(f) == 0;
  }
  std::string ppm = name + ".ppm";
  FILE *f = fopen(ppm.c_str(), "wb");
  if (!f)
    return 0;
  fprintf(f, "P6\n%d %d\n255\n", w, h);
  for (int r = 0; r < h; r++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < 3; c++)
        fputc(page_sample(24, h, x, r, c), f);
  fclose(f);
  std::string cmd = "ppmtobmp -bpp=24 '" + ppm + "' > '" + name + "' 2>/dev/null";
  int rc = system(cmd.c_str());
  remove(ppm.c_str());
  return rc == 0;
}

double area_w, area_h;

// An abort is tested only after the progress calls and during_render, so one requested from either
// of them stops this render. It wins over render_error, and in both cases nothing is painted and
// 100 is not reported.
int d_render(gob *g) {
  D().record(fmt("render %s", g == fake_over ? "over" : "?"));
  if (D().progress) {
    D().progress(0, "");
    D().progress(40, "");
  }
  // The lock must not be held here: the hook may call set_status() or calls(), which take the same
  // non-recursive mutex.
  if (D().during_render)
    D().during_render();
  if (D().aborting.load())
    return raise(100000), 0;
  if (D().render_error)
    return raise(D().render_error), 0;
  int ok = 1;
  if (D().device == "memory_image")
    paint_memory();
  else if (!D().device.empty())
    ok = paint_file(area_w, area_h);
  if (D().progress)
    D().progress(100, "");
  return ok;
}
gob *d_over(gob *a, gob *b) {
  D().record(fmt("over %s %s", a == fake_filtered ? "filtered" : a == fake_scan ? "scan" : "?",
                 b == fake_page ? "page" : "?"));
  return fake_over;
}
gob *d_page_fill() { return D().record("page_fill"), fake_page; }
int d_gc_color_flat(double r, double g, double b) {
  return D().record(fmt("gc_color_flat %g %g %g", r, g, b)), 1;
}
int d_gc_cspace(const char *name) { return D().record(fmt("gc_cspace %s", name)), 1; }
int d_gc_image_transform_style(int a, int b, int c, int f) {
  return D().record(fmt("gc_image_transform_style %d %d %d %d", a, b, c, f)), 1;
}
int d_concat_matrix(double a, double b, double c, double d, double tx, double ty) {
  D().record(fmt("concat_matrix %g %g %g %g %g %.4f", a, b, c, d, tx, ty));
  // Only the sign of d matters, and a second mirror undoes the first.
  if (d < 0)
    D().flipped = !D().flipped;
  return 1;
}
int d_translate(double x, double y) { return D().record(fmt("translate %.4f %.4f", x, y)), 1; }
// Seventeen digits let a test read back the exact double.
int d_rotate(double a) { return D().record(fmt("rotate %.17g", a)), 1; }
cmap *d_load_cmap(const char *path) {
  D().record(fmt("load_cmap %s", path));
  // Each load must be matched by d_dec_ref_cmap for the count to return to 0.
  D().cmaps_live++;
  return (cmap *)0x6001;
}
void d_dec_ref_cmap(cmap *) {
  D().record("dec_ref_cmap");
  D().cmaps_live--;
}
gob *d_scan_cmap(const char *name, cmap *map) {
  D().record(fmt("scan_cmap %s %s", name, map ? "map" : "none"));
  if (D().no_scanner)
    return raise(1301046), nullptr;
  return fake_scan;
}
gob *d_matrix_cmap(gob *, const double m[20], int flag) {
  std::string s = "matrix_cmap";
  for (int i = 0; i < 20; i++)
    s += fmt(" %g", m[i]);
  D().record(s + fmt(" %d", flag));
  // Any matrix counts as a red-blue exchange; the coefficients go into the log but are not
  // examined.
  D().swapped = !D().swapped;
  return fake_filtered;
}
gob *d_convolve(gob *, int n, const double *t, int ss, double radius, double sum, int mask,
                int sw) {
  D().record(fmt("convolve_regular_table %d %g..%g %d %g %g %d %d", n, t[0], t[12], ss, radius,
                 sum, mask, sw));
  return fake_filtered;
}
gob *d_unsharp(gob *, int du, double r, double a, double lo, double hi, int mask, int sw) {
  D().record(fmt("unsharp_mask %d %g %g %g %g %d %d", du, r, a, lo, hi, mask, sw));
  return fake_filtered;
}
int d_scanner_properties(const char *name, char ***list) {
  D().record(fmt("scanner_properties %s", name));
  // A name, its value and a null that ends the list. The caller owns the array and both strings
  // until it passes them to d_free_image_properties.
  char **l = (char **)calloc(3, sizeof(char *));
  l[0] = strdup("document_feeder");
  l[1] = strdup(D().feeder_state.c_str());
  *list = l;
  return 1;
}
int d_free_image_properties(char **list) {
  D().record("free_image_properties");
  for (char **p = list; *p; p++)
    free(*p);
  free(list);
  return 1;
}
const char *d_status(int level) {
  // One copy per thread keeps the returned pointer good while another thread sets a new status; it
  // lasts until this thread asks again.
  static thread_local std::string copy;
  D().status_count.fetch_add(1);
  copy = D().status_text();
  (void)level;
  return copy.c_str();
}
int d_abort_hard() {
  D().record("abort_hard");
  // The flag is cleared by the next device opened, while the count stays, so aborted() remains
  // true.
  D().aborting.store(1);
  D().abort_count.fetch_add(1);
  return 1;
}

// The image area of a file device gives its size in millimetres.
int d_device_sized(const char *name, void *arg, double x0, double y0, double x1, double y1) {
  area_w = x1 - x0;
  area_h = y1 - y0;
  return d_device(name, arg, x0, y0, x1, y1);
}

// Entries are matched by position. Several share a signature, such as d_exit and d_error_num, so
// swapping them would still compile.
const qs_library table = {
    d_init,          d_exit,          d_error,
    d_error_num,     d_errored,       d_clear_error,
    d_set_callback,  d_set_dev_param, d_set_render_color_space,
    d_set_render_hardware,            d_device_sized,
    d_close_device,  d_render,        d_over,
    d_page_fill,     d_gc_color_flat, d_gc_cspace,
    d_gc_image_transform_style,
    d_concat_matrix, d_translate,     d_rotate,
    d_load_cmap,     d_dec_ref_cmap,  d_scan_cmap,
    d_matrix_cmap,   d_convolve,      d_unsharp,
    d_scanner_properties,             d_free_image_properties,
    d_status,        d_abort_hard,
};

}  // namespace

void lib_double::record(const std::string &line) {
  std::lock_guard<std::mutex> g(lock);
  log.push_back(line);
}

std::vector<std::string> lib_double::calls() const {
  std::lock_guard<std::mutex> g(lock);
  return log;
}

std::vector<std::string> lib_double::calls_of(const std::string &prefix) const {
  std::vector<std::string> out;
  // Goes through calls() for a copy made under the lock; locking here as well would deadlock.
  for (const std::string &s : calls())
    if (s.compare(0, prefix.size(), prefix) == 0)
      out.push_back(s);
  return out;
}

void lib_double::set_status(const std::string &text) {
  std::lock_guard<std::mutex> g(lock);
  status = text;
}

std::string lib_double::status_text() {
  std::lock_guard<std::mutex> g(lock);
  return status;
}

// One-bit images are blocks 3 wide and 2 high: (3, 0) gives 255, (3, 2) gives 0. At 24 bits, pixel
// (2, 1) has samples 27, 77 and 127; values wrap at 256.
int lib_double::sample(int depth, int x, int y, int c) {
  if (depth == 1)
    return ((x / 3 + y / 2) & 1) ? 255 : 0;
  if (depth == 8)
    return (x * 7 + y * 13) & 255;
  return (x * 7 + y * 13 + c * 50) & 255;
}

lib_double &lib_double::install() {
  // References from an earlier install() end here. The parameters live outside the object and are
  // cleared separately.
  delete the_double;
  the_double = new lib_double();
  params.clear();
  qs_set_library(&table);
  return *the_double;
}

void lib_double::remove() {
  // The table is taken out before the object it uses is deleted.
  qs_set_library(nullptr);
  delete the_double;
  the_double = nullptr;
}

// Every program of this folder runs on its own temporary machine (registry, temporary folder).
static ::testing::Environment *const machine_env =
    ::testing::AddGlobalTestEnvironment(new pf_machine_env);
