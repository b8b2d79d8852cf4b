// Exported calls of devices, rendering, status and abort, of paths and matrices and of the
// graphics state, with the library's own screen devices "memory_image" and the raster devices
// that callers register.
//
// Threads: PF_abort_render, PF_abort_hard, PF_pause and PF_status may be called from any thread
// while a render runs; every other call comes from the thread that uses the library.
#pragma once
#include "pfvra/general/pf_types.h"

struct gob;
struct typeface_list;
struct tile_block_table;

// Error codes of the exports
#define ERR_API_EMPTY_CLASS 1201001       // a device class without devices (class)
#define ERR_API_EMPTY_AREA 1201002        // min >= max in an image area
#define ERR_API_NOT_PATH 1201005          // a handle that is not a path
#define ERR_API_SETTER_CHANNELS 1201008   // a "CMYK_image_setter" memory image of fewer than 4 channels
#define ERR_API_SKEW_ALPHA 1201009        // skew angle alpha at +-90 degrees
#define ERR_API_SKEW_BETA 1201010         // skew angle beta at +-90 degrees
#define ERR_API_NO_IMAGE_NAME 1201011     // an image opened without a name
#define ERR_API_NO_CSPACE 1201014         // not a colour space (name)
#define ERR_API_NO_DESCRIPTOR 1201015     // "memory_image" opened without its descriptor (argument)
#define ERR_API_CMAP_NO_OUTPUT 1201016    // an image's colour map without a named output space
#define ERR_API_CMAP_SPACE 1201021        // make_cmap: not a colour space (name)
#define ERR_API_CMAP_NO_IN 1201022        // general colour map: no input space or bounds
#define ERR_API_CMAP_NO_OUT 1201023       // general colour map: no output space or bounds
#define ERR_API_CMAP_FROM 1201024         // analytic colour map: "from" is not a colour space (name)
#define ERR_API_CMAP_TO 1201025           // analytic colour map: "to" is not a space; scan map not to Lab
#define ERR_API_CMAP_NOT_LAB 1201025
#define ERR_API_RASTER_CSPACE 1201039     // raster device: not a colour space (name)
#define ERR_API_PAGE_CHAR 1201040         // page list: a character other than ',' or '-'
#define ERR_API_PAGE_NUMBER 1201041       // page list: no number, or one below 1 or too large
#define ERR_API_PAGE_RANGE 1201042        // page list: a range that descends
#define ERR_API_NOT_FINITE 1201050        // a number that is not finite (call)
#define ERR_API_BAD_ARGUMENT 1201051      // a null or out-of-range argument (call)
#define ERR_API_RASTER_OPEN 1202001       // a raster device's open function failed
#define ERR_API_NOT_COLOURS 1202005       // a tree whose values are no colours yet
#define ERR_API_NO_POINT 1202009          // no current point
#define ERR_API_NO_TILE 1202011           // a tile finished while none is open
#define ERR_API_RASTER_BEGIN 1202013      // a raster device's begin function failed
#define ERR_API_RASTER_ROW 1202014        // a raster device's row function failed
#define ERR_API_RASTER_END 1202015        // a raster device's end function failed
#define ERR_API_RASTER_CLOSE 1202016      // a raster device's close function failed
#define ERR_API_NO_DEVICE 1202017         // a call that needs an open device (call)
#define ERR_API_CMAP_SETTER 1201003       // a colour map applied in "CMYK_image_setter"
#define ERR_API_FOUR_CHANNELS 1201004     // a 4-channel memory image outside "CMYK_image_setter"
#define ERR_API_NOT_PATH_HANDLE 1201007   // reverse_path: a handle that is not a path
#define ERR_API_GRADIENT_COUNT 1201026    // gradient: kernels given with a count not above 0
#define ERR_API_GRADIENT_SIZE 1201027     // gradient: a kernel size below 2
#define ERR_API_GRADIENT_SCALE 1201028    // gradient: a scale not above 0
#define ERR_API_GRADIENT_CHANNELS 1201029 // gradient: no channel selected
#define ERR_API_CONV_RADIUS 1201030       // convolution: a radius not above 0
#define ERR_API_TABLE_SIZE 1201031        // convolution table: a size not above 0
#define ERR_API_NO_TABLE 1201032          // regular convolution table missing
#define ERR_API_NO_ARRAY 1201033          // general convolution table: an array missing
#define ERR_API_X_ORDER 1201034           // general table: x positions that fall back
#define ERR_API_Y_ORDER 1201035           // general table: y positions that fall back
#define ERR_API_Y_REPEAT 1201036          // general table: a y position three times
#define ERR_API_UNSHARP_RADIUS 1201037    // unsharp mask: a radius not above 0
#define ERR_API_UNSHARP_AMOUNT 1201038    // unsharp mask: an amount not above 0
#define ERR_API_CONCAT_KIND 1201043       // concat: an image or drawn handle
#define ERR_API_CONV_CHANNELS 1201044     // convolution or unsharp mask: no channel selected
#define ERR_API_X_REPEAT 1201045          // general table: an x position three times
#define ERR_API_NOT_IMAGE 1201046         // a handle that is not an image
#define ERR_API_KERNEL_FN 1202006         // a caller's kernel function refused a value
#define ERR_API_NO_CONVERSION 1301217     // no conversion into or out of a colour space (name)
#define ERR_API_PAINT_NOT_CMYK 1301201    // a colour of fewer than 4 channels in "CMYK_image_setter"
#define ERR_API_PAINT_CMYK 1301202        // a 4-channel colour outside "CMYK_image_setter"

// Memory images: the caller's pixels, kept by the caller while in use.
struct memory_image_desc {
    i32 width, height;               // pixels (0 counts as 1)
    f64 x_resolution, y_resolution;  // pixels per millimetre
    i32 channels;                    // colour samples per pixel
    i32 bits;                        // bits per sample: 1, 2, 4, 8 or 16
    i32 row_bytes;                   // distance between rows
    i32 alpha;                       // 0 none, 1 opacity after the colours, 2 the same premultiplied
    const char *colour_space;
    void *data;                      // the top row
};

// What a caller's raster device tells the library when it opens; preset before the call.
struct raster_info {
    i32 height, width;
    f32 x_resolution, y_resolution;
    f32 dot_gain;
    f32 tone_step;
    i32 antialias_samples;            // -1: automatic
    f32 flatness;                     // 0: automatic
    f32 quality;
    f32 matrix[6];                    // user millimetres to device pixels
    const char *colour_space;
};

typedef int (*PF_raster_open_fn)(raster_info *info, void *open_arg, double min_x, double min_y, double max_x,
                                 double max_y);
typedef int (*PF_raster_call_fn)(void);
typedef int (*PF_raster_row_fn)(const void *pixels);
typedef int (*PF_progress_fn)(int percent, const char *page_name);

// Devices
PF_API int PF_device(const char *name, void *open_arg, double min_x, double min_y, double max_x, double max_y);
PF_API int PF_device_class(const char *class_name, double min_x, double min_y, double max_x, double max_y);
PF_API int PF_close_device(void);
PF_API int PF_compact(void);
PF_API int PF_clear_render_info(void);
PF_API int PF_device_names(int flags, int *count, char names[][32]);
PF_API int PF_set_default_dev(const char *name, int class_too);
PF_API int PF_register_raster_output_device(const char *name, const char *class_name, PF_raster_open_fn open_fn,
                                            PF_raster_call_fn begin_fn, PF_raster_row_fn row_fn,
                                            PF_raster_call_fn end_fn, PF_raster_call_fn close_fn);
PF_API int PF_set_render_hardware(int mode, int board, int wait);
PF_API int PF_set_render_color_space(const char *name);

// Rendering
PF_API int PF_render(gob *g);
PF_API int PF_only_render(const char *pages);

// Graphic-object handles: drawing, references, composites, the page paint, bounds
PF_API gob *PF_draw(gob *g);
PF_API gob *PF_inc_ref_gob(gob *g);
PF_API void PF_dec_ref_gob(gob *g);
PF_API gob *PF_composite(gob *a, int op, gob *b);
PF_API gob *PF_over(gob *a, gob *b);
PF_API gob *PF_in(gob *a, gob *b);
PF_API gob *PF_out(gob *a, gob *b);
PF_API gob *PF_atop(gob *a, gob *b);
PF_API gob *PF_xor(gob *a, gob *b);
PF_API gob *PF_plusc(gob *a, gob *b);
PF_API gob *PF_plusw(gob *a, gob *b);
PF_API gob *PF_composite_ternary(unsigned rop, gob *source, gob *brush, gob *page);
PF_API gob *PF_page_fill(void);
PF_API int PF_gob_drawing_area(gob *g, double box[4]);   // largest x, largest y, smallest x, smallest y
PF_API int PF_gob_bounding_box(gob *g, int *unbounded, double box[4]);
PF_API gob *PF_reverse_path(gob *p);
PF_API gob *PF_concat_gobs(gob *a, gob *b);

// Images, scanners and colour maps
struct cmap;
struct image_info {
    double width_mm, height_mm;
    int width_px, height_px;
    char type[16];
};
struct PF_channel_bounds {
    double min[4], max[4];
};
// in and out hold the four components in mask order; release 1 (null arrays) when the map goes.
typedef void (*PF_cmap_fn)(const float in[4], float out[4], void *user_data, int release);
typedef double (*PF_curve_fn)(int channel, float x);
PF_API gob *PF_image(const char *name);
PF_API gob *PF_image_cmap(const char *name, cmap *map);
PF_API gob *PF_load_image(const memory_image_desc *desc);
PF_API gob *PF_scan(const char *scanner);
PF_API gob *PF_scan_cmap(const char *scanner, cmap *map);
PF_API int PF_image_info(gob *image, image_info *out);
PF_API int PF_image_file_info(const char *path, image_info *out);
PF_API int PF_image_properties(gob *image, char ***list);
PF_API int PF_image_file_properties(const char *path, char ***list);
PF_API int PF_scanner_properties(const char *scanner, char ***list);
PF_API int PF_free_image_properties(char **list);
PF_API int PF_image_file_types(int *count, char names[][32]);
PF_API int PF_scanner_names(int *count, char names[][32]);
PF_API cmap *PF_make_cmap(const char *space, PF_cmap_fn fn, void *user_data, int in_mask, int out_mask);
PF_API cmap *PF_make_general_cmap(const char *in_space, const PF_channel_bounds *in_bounds, const char *out_space,
                                  const PF_channel_bounds *out_bounds, PF_cmap_fn fn, void *user_data, int in_mask,
                                  int out_mask, int reserved, PF_curve_fn curves);
PF_API cmap *PF_make_analytic_cmap(const char *from, const char *to);
PF_API cmap *PF_load_cmap(const char *path);
PF_API cmap *PF_inc_ref_cmap(cmap *map);
PF_API void PF_dec_ref_cmap(cmap *map);
PF_API gob *PF_cmap(gob *g, cmap *map, int flag);
PF_API gob *PF_matrix_cmap(gob *g, const double m[20], int flag);

// Image filters (the handle is drawn and consumed).  Kernel functions answer 0 to refuse.
typedef int (*PF_point_fn)(double x, double y, void *user_data, double *value);
typedef int (*PF_integral_fn)(double cx, double cy, double ux, double uy, double vx, double vy, double area,
                              void *user_data, double *value);
PF_API gob *PF_gradient(gob *g, int n, int k, const double *kernels, double scale, int channel_mask, int option);
PF_API gob *PF_convolve_func(gob *g, PF_point_fn fn, void *user_data, int supersample, double radius,
                             double target_sum, int channel_mask, int colour_switch);
PF_API gob *PF_convolve_integral_func(gob *g, PF_integral_fn fn, void *user_data, double radius, double target_sum,
                                      int channel_mask, int colour_switch);
PF_API gob *PF_convolve_regular_table(gob *g, int n, const double *table, int supersample, double radius,
                                      double target_sum, int channel_mask, int colour_switch);
PF_API gob *PF_convolve_general_table(gob *g, int nx, int ny, const double *xs, const double *ys,
                                      const double *weights, int supersample, double radius, double target_sum,
                                      int channel_mask, int colour_switch);
PF_API gob *PF_unsharp_mask(gob *g, int device_units, double radius, double amount, double low, double high,
                            int channel_mask, int colour_switch);

// Status, abort, pause, progress
PF_API const char *PF_status(int level);
// A caller bounds a job's time by calling PF_abort_render from another thread when the time is
// up: the interpreter, the render loop and the card's waits end the job with 100000.  PF_parse
// clears the request as a job starts, so ask again until the job has returned.
PF_API int PF_abort_render(void);
PF_API int PF_abort_hard(void);
PF_API int PF_pause(int on);
PF_API int PF_set_callback(PF_progress_fn fn);
int rip_progress(int percent, const char *page_name);

// Paths
PF_API int PF_move(double x, double y);
PF_API int PF_rmove(double dx, double dy);
PF_API int PF_line(double x, double y);
PF_API int PF_rline(double dx, double dy);
PF_API int PF_curve(double x1, double y1, double x2, double y2, double x3, double y3);
PF_API int PF_rcurve(double x1, double y1, double x2, double y2, double x3, double y3);
PF_API int PF_arc(double cx, double cy, double radius, double start, double end, int clockwise);
PF_API int PF_rect(double x, double y, double width, double height);
PF_API int PF_end_edge(int mark);
PF_API gob *PF_path(void);
PF_API int PF_current_point(float *x, float *y);
PF_API int PF_edges(gob *path, int *count, int *open_marks, int *segments, double **points);

// Matrices
PF_API int PF_set_matrix(const double m[6]);
PF_API int PF_current_matrix(double m[6]);
PF_API int PF_concat_matrix(double a, double b, double c, double d, double tx, double ty);
PF_API int PF_rotate(double angle);
PF_API int PF_scale(double sx, double sy);
PF_API int PF_translate(double tx, double ty);
PF_API int PF_skew(double alpha, double beta);
PF_API int PF_save_matrix(void);
PF_API int PF_restore_matrix(void);

// Graphics state
PF_API int PF_gc_color_flat(double r, double g, double b);
PF_API int PF_gc_color_flat_cmyk(double c, double m, double y, double k);
PF_API int PF_gc_color_blend(double r1, double g1, double b1, double x1, double y1, double r2, double g2, double b2,
                             double x2, double y2);
PF_API int PF_gc_color_blend_cmyk(double c1, double m1, double y1, double k1, double x1, double yy1, double c2,
                                  double m2, double y2, double k2, double x2, double yy2);
PF_API int PF_gc_color_edge_blend(double r1, double g1, double b1, double r2, double g2, double b2);
PF_API int PF_gc_color_edge_blend_cmyk(double c1, double m1, double y1, double k1, double c2, double m2, double y2,
                                       double k2);
PF_API int PF_gc_tile(tile_block_table *tile, double x, double y);
PF_API int PF_gc_opacity_flat(double o);
PF_API int PF_gc_opacity_blend(double o1, double x1, double y1, double o2, double x2, double y2);
PF_API int PF_gc_opacity_edge_blend(double o1, double o2);
PF_API int PF_gc_cspace(const char *name);
PF_API int PF_gc_dash(float offset, int count, const float *lengths);
PF_API int PF_gc_stroke_width(double width);
PF_API double PF_get_gc_stroke_width(void);
PF_API int PF_gc_miter_limit(double limit);
PF_API int PF_gc_line_join_style(int join);
PF_API int PF_gc_line_cap_style(int cap);
PF_API int PF_gc_draw_style(int style);
PF_API int PF_get_gc_draw_style(void);
PF_API int PF_gc_font(typeface_list *font, double size);
PF_API int PF_gc_std_font(int n, double size);
PF_API int PF_gc_font_matrix(double a, double b, double c, double d);
PF_API int PF_gc_font_concat_matrix(double a, double b, double c, double d);
PF_API int PF_gc_font_rotate(double angle);
PF_API int PF_gc_font_scale(double sx, double sy);
PF_API int PF_gc_font_skew(double alpha, double beta);
PF_API int PF_current_font_matrix(double m[4]);
PF_API int PF_gc_font_draw_style(int style);
PF_API int PF_get_gc_font_draw_style(void);
PF_API int PF_gc_type_direction(int flag);
PF_API int PF_gc_choice_num(int n);
PF_API int PF_gc_set_antialiasing(int on);
PF_API int PF_gc_load_font_defaults(void);
PF_API int PF_gc_image_transform_style(int filter, int first, int second, int filtered);
PF_API int PF_gc_default(void);
PF_API int PF_gc_default_gcnum(int n);
PF_API int PF_gc_copy(int part, int to, int from);
PF_API int PF_gc_swap(int part, int a, int b);
PF_API int PF_gc_clear(void);
PF_API int PF_gc_save(void);
PF_API int PF_gc_restore(void);

// Tiles
// Starts drawing a tile of width x height user units under the current matrix: the tile becomes
// the current device, with a graphics state and matrix of its own until PF_render_tile.  1 or 0.
PF_API int PF_new_tile(double width, double height);
// Renders g (consumed) into the open tile and closes it, the page's device and stacks coming
// back also on failure.  The tile handle (one reference for the caller), or null.
PF_API tile_block_table *PF_render_tile(gob *g);
// Drops one reference of a tile handle (null allowed).
PF_API void PF_drop_tile(tile_block_table *tile);

// Start-up and shutdown of this module (PF_init and PF_exit)
int api_register_own_devices(void);   // "memory_image"
void api_close_all(void);             // closes the open device and frees the module's state
void api_device_reset_state(void);    // clears the path and current point (device open and close)

// Page state that the render loop and devices read
i32 api_page_number(void);
const char *api_page_name(void);
