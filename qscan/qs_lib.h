// The image library as the data source calls it: one table of the library's exported calls.  The
// table starts out pointing at the library itself; the tests put a recording double in its place.
#pragma once

struct gob;
struct cmap;

typedef int (*qs_progress_fn)(int percent, const char *page_name);

struct qs_library {
  int (*init)(int reserved);
  int (*exit)();
  const char *(*error)();
  int (*error_num)();
  int (*errored)();
  int (*clear_error)();
  int (*set_callback)(qs_progress_fn fn);
  int (*set_dev_param)(const char *name, const char *text, double number);
  int (*set_render_color_space)(const char *name);
  int (*set_render_hardware)(int mode, int board, int wait);
  int (*device)(const char *name, void *arg, double min_x, double min_y, double max_x,
                double max_y);
  int (*close_device)();
  int (*render)(gob *g);
  gob *(*over)(gob *a, gob *b);
  gob *(*page_fill)();
  int (*gc_color_flat)(double r, double g, double b);
  int (*gc_cspace)(const char *name);
  int (*gc_image_transform_style)(int filter, int first, int second, int filtered);
  int (*concat_matrix)(double a, double b, double c, double d, double tx, double ty);
  int (*translate)(double tx, double ty);
  int (*rotate)(double angle);
  cmap *(*load_cmap)(const char *path);
  void (*dec_ref_cmap)(cmap *map);
  gob *(*scan_cmap)(const char *scanner, cmap *map);
  gob *(*matrix_cmap)(gob *g, const double m[20], int flag);
  gob *(*convolve_regular_table)(gob *g, int n, const double *table, int supersample,
                                 double radius, double target_sum, int channel_mask,
                                 int colour_switch);
  gob *(*unsharp_mask)(gob *g, int device_units, double radius, double amount, double low,
                       double high, int channel_mask, int colour_switch);
  int (*scanner_properties)(const char *scanner, char ***list);
  int (*free_image_properties)(char **list);
  const char *(*status)(int level);
  int (*abort_hard)();
};

// The table in use.
extern const qs_library *qs_lib;
// Puts a table in place of the library (null: the library again).
void qs_set_library(const qs_library *lib);
