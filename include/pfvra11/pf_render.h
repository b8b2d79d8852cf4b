/* Plenfold library pfvra11: devices and their parameters, rendering, graphic objects, images,
 * colour maps, filters, status and abort, paths, matrices, the graphics state and tiles.
 *
 * User space is in millimetres; a device's default matrix maps it to the device's pixels.  A
 * call that takes a gob handle consumes it unless it says otherwise. */
#ifndef PFVRA11_PF_RENDER_H
#define PFVRA11_PF_RENDER_H

#include "pf_base.h"

PFVRA11_BEGIN

/* Memory images: the caller's pixels, kept by the caller while in use. */
typedef struct memory_image_desc {
    int32_t width, height;            /* pixels (0 counts as 1) */
    double x_resolution, y_resolution; /* pixels per millimetre */
    int32_t channels;                 /* colour samples per pixel */
    int32_t bits;                     /* bits per sample: 1, 2, 4, 8 or 16 */
    int32_t row_bytes;                /* distance between rows */
    int32_t alpha;                    /* 0 none, 1 opacity after the colours, 2 the same premultiplied */
    const char *colour_space;
    void *data;                       /* the top row */
} memory_image_desc;

/* What a caller's raster device tells the library when it opens; preset before the call. */
typedef struct raster_info {
    int32_t height, width;
    float x_resolution, y_resolution;
    float dot_gain;
    float tone_step;
    int32_t antialias_samples;        /* -1: automatic */
    float flatness;                   /* 0: automatic */
    float quality;
    float matrix[6];                  /* user millimetres to device pixels */
    const char *colour_space;
} raster_info;

typedef int (*PF_raster_open_fn)(raster_info *info, void *open_arg, double min_x, double min_y, double max_x,
                                 double max_y);
typedef int (*PF_raster_call_fn)(void);
typedef int (*PF_raster_row_fn)(const void *pixels);
typedef int (*PF_progress_fn)(int percent, const char *page_name);

/* Devices */
PFVRA11_API int PF_device(const char *name, void *open_arg, double min_x, double min_y, double max_x, double max_y);
PFVRA11_API int PF_device_class(const char *class_name, double min_x, double min_y, double max_x, double max_y);
PFVRA11_API int PF_close_device(void);
PFVRA11_API int PF_compact(void);
PFVRA11_API int PF_clear_render_info(void);
/* flags: bit 0 "printer", 1 "file", 2 "screen", 3 "memory". */
PFVRA11_API int PF_device_names(int flags, int *count, char names[][32]);
PFVRA11_API int PF_set_default_dev(const char *name, int class_too);
PFVRA11_API int PF_register_raster_output_device(const char *name, const char *class_name, PF_raster_open_fn open_fn,
                                                 PF_raster_call_fn begin_fn, PF_raster_row_fn row_fn,
                                                 PF_raster_call_fn end_fn, PF_raster_call_fn close_fn);
PFVRA11_API int PF_set_render_hardware(int mode, int board, int wait);
PFVRA11_API int PF_set_render_color_space(const char *name);
/* Device parameters: a text or a number; the first value given for a name before a device opens
 * is the one the device reads. */
PFVRA11_API int PF_set_dev_param(const char *name, const char *text, double number);
PFVRA11_API int PF_get_dev_param(const char *name, char **text, double *number);
/* Called with the name of each file a device has finished writing, as the device named it
 * (null: none). */
typedef void (*PF_output_notify_fn)(const char *name, void *user);
PFVRA11_API void PF_set_output_notify(PF_output_notify_fn fn, void *user);

/* Rendering */
PFVRA11_API int PF_render(gob *g);
PFVRA11_API int PF_only_render(const char *pages);

/* Graphic-object handles: drawing, references, composites, the page paint, bounds */
PFVRA11_API gob *PF_draw(gob *g);
PFVRA11_API gob *PF_inc_ref_gob(gob *g);
PFVRA11_API void PF_dec_ref_gob(gob *g);
PFVRA11_API gob *PF_composite(gob *a, int op, gob *b);
PFVRA11_API gob *PF_over(gob *a, gob *b);
PFVRA11_API gob *PF_in(gob *a, gob *b);
PFVRA11_API gob *PF_out(gob *a, gob *b);
PFVRA11_API gob *PF_atop(gob *a, gob *b);
PFVRA11_API gob *PF_xor(gob *a, gob *b);
PFVRA11_API gob *PF_plusc(gob *a, gob *b);
PFVRA11_API gob *PF_plusw(gob *a, gob *b);
PFVRA11_API gob *PF_composite_ternary(unsigned rop, gob *source, gob *brush, gob *page);
PFVRA11_API gob *PF_page_fill(void);
/* box: largest x, largest y, smallest x, smallest y */
PFVRA11_API int PF_gob_drawing_area(gob *g, double box[4]);
PFVRA11_API int PF_gob_bounding_box(gob *g, int *unbounded, double box[4]);
PFVRA11_API gob *PF_reverse_path(gob *p);
PFVRA11_API gob *PF_concat_gobs(gob *a, gob *b);

/* Images, scanners and colour maps */
typedef struct image_info {
    double width_mm, height_mm;
    int width_px, height_px;
    char type[16];
} image_info;
typedef struct PF_channel_bounds {
    double min[4], max[4];
} PF_channel_bounds;
/* in and out hold the four components in mask order; release 1 (null arrays) when the map goes. */
typedef void (*PF_cmap_fn)(const float in[4], float out[4], void *user_data, int release);
typedef double (*PF_curve_fn)(int channel, float x);
PFVRA11_API gob *PF_image(const char *name);
PFVRA11_API gob *PF_image_cmap(const char *name, cmap *map);
PFVRA11_API gob *PF_load_image(const memory_image_desc *desc);
PFVRA11_API gob *PF_scan(const char *scanner);
PFVRA11_API gob *PF_scan_cmap(const char *scanner, cmap *map);
PFVRA11_API int PF_image_info(gob *image, image_info *out);
PFVRA11_API int PF_image_file_info(const char *path, image_info *out);
PFVRA11_API int PF_image_properties(gob *image, char ***list);
PFVRA11_API int PF_image_file_properties(const char *path, char ***list);
PFVRA11_API int PF_scanner_properties(const char *scanner, char ***list);
PFVRA11_API int PF_free_image_properties(char **list);
PFVRA11_API int PF_image_file_types(int *count, char names[][32]);
PFVRA11_API int PF_scanner_names(int *count, char names[][32]);
PFVRA11_API cmap *PF_make_cmap(const char *space, PF_cmap_fn fn, void *user_data, int in_mask, int out_mask);
PFVRA11_API cmap *PF_make_general_cmap(const char *in_space, const PF_channel_bounds *in_bounds, const char *out_space,
                                       const PF_channel_bounds *out_bounds, PF_cmap_fn fn, void *user_data,
                                       int in_mask, int out_mask, int reserved, PF_curve_fn curves);
PFVRA11_API cmap *PF_make_analytic_cmap(const char *from, const char *to);
PFVRA11_API cmap *PF_load_cmap(const char *path);
PFVRA11_API cmap *PF_inc_ref_cmap(cmap *map);
PFVRA11_API void PF_dec_ref_cmap(cmap *map);
PFVRA11_API gob *PF_cmap(gob *g, cmap *map, int flag);
PFVRA11_API gob *PF_matrix_cmap(gob *g, const double m[20], int flag);

/* Image filters (the handle is drawn and consumed).  Kernel functions answer 0 to refuse. */
typedef int (*PF_point_fn)(double x, double y, void *user_data, double *value);
typedef int (*PF_integral_fn)(double cx, double cy, double ux, double uy, double vx, double vy, double area,
                              void *user_data, double *value);
PFVRA11_API gob *PF_gradient(gob *g, int n, int k, const double *kernels, double scale, int channel_mask, int option);
PFVRA11_API gob *PF_convolve_func(gob *g, PF_point_fn fn, void *user_data, int supersample, double radius,
                                  double target_sum, int channel_mask, int colour_switch);
PFVRA11_API gob *PF_convolve_integral_func(gob *g, PF_integral_fn fn, void *user_data, double radius,
                                           double target_sum, int channel_mask, int colour_switch);
PFVRA11_API gob *PF_convolve_regular_table(gob *g, int n, const double *table, int supersample, double radius,
                                           double target_sum, int channel_mask, int colour_switch);
PFVRA11_API gob *PF_convolve_general_table(gob *g, int nx, int ny, const double *xs, const double *ys,
                                           const double *weights, int supersample, double radius,
                                           double target_sum, int channel_mask, int colour_switch);
PFVRA11_API gob *PF_unsharp_mask(gob *g, int device_units, double radius, double amount, double low, double high,
                                 int channel_mask, int colour_switch);

/* Status, abort, pause, progress */
PFVRA11_API const char *PF_status(int level);
/* A caller bounds a job's time by calling PF_abort_render from another thread when the time is
 * up: the job ends with 100000 wherever it is (the interpreter, a builtin, the render loop, a
 * wait for a board held by another program, a wait for the card), within a second.  PF_parse
 * clears the request as a job starts, so ask again until the job has returned. */
PFVRA11_API int PF_abort_render(void);
PFVRA11_API int PF_abort_hard(void);
PFVRA11_API int PF_pause(int on);
PFVRA11_API int PF_set_callback(PF_progress_fn fn);

/* Paths */
PFVRA11_API int PF_move(double x, double y);
PFVRA11_API int PF_rmove(double dx, double dy);
PFVRA11_API int PF_line(double x, double y);
PFVRA11_API int PF_rline(double dx, double dy);
PFVRA11_API int PF_curve(double x1, double y1, double x2, double y2, double x3, double y3);
PFVRA11_API int PF_rcurve(double x1, double y1, double x2, double y2, double x3, double y3);
PFVRA11_API int PF_arc(double cx, double cy, double radius, double start, double end, int clockwise);
PFVRA11_API int PF_rect(double x, double y, double width, double height);
PFVRA11_API int PF_end_edge(int mark);
PFVRA11_API gob *PF_path(void);
PFVRA11_API int PF_current_point(float *x, float *y);
PFVRA11_API int PF_edges(gob *path, int *count, int *open_marks, int *segments, double **points);

/* Matrices */
PFVRA11_API int PF_set_matrix(const double m[6]);
PFVRA11_API int PF_current_matrix(double m[6]);
PFVRA11_API int PF_concat_matrix(double a, double b, double c, double d, double tx, double ty);
PFVRA11_API int PF_rotate(double angle);
PFVRA11_API int PF_scale(double sx, double sy);
PFVRA11_API int PF_translate(double tx, double ty);
PFVRA11_API int PF_skew(double alpha, double beta);
PFVRA11_API int PF_save_matrix(void);
PFVRA11_API int PF_restore_matrix(void);

/* Graphics state */
PFVRA11_API int PF_gc_color_flat(double r, double g, double b);
PFVRA11_API int PF_gc_color_flat_cmyk(double c, double m, double y, double k);
PFVRA11_API int PF_gc_color_blend(double r1, double g1, double b1, double x1, double y1, double r2, double g2,
                                  double b2, double x2, double y2);
PFVRA11_API int PF_gc_color_blend_cmyk(double c1, double m1, double y1, double k1, double x1, double yy1, double c2,
                                       double m2, double y2, double k2, double x2, double yy2);
PFVRA11_API int PF_gc_color_edge_blend(double r1, double g1, double b1, double r2, double g2, double b2);
PFVRA11_API int PF_gc_color_edge_blend_cmyk(double c1, double m1, double y1, double k1, double c2, double m2,
                                            double y2, double k2);
PFVRA11_API int PF_gc_tile(tile_block_table *tile, double x, double y);
PFVRA11_API int PF_gc_opacity_flat(double o);
PFVRA11_API int PF_gc_opacity_blend(double o1, double x1, double y1, double o2, double x2, double y2);
PFVRA11_API int PF_gc_opacity_edge_blend(double o1, double o2);
PFVRA11_API int PF_gc_cspace(const char *name);
PFVRA11_API int PF_gc_dash(float offset, int count, const float *lengths);
PFVRA11_API int PF_gc_stroke_width(double width);
PFVRA11_API double PF_get_gc_stroke_width(void);
PFVRA11_API int PF_gc_miter_limit(double limit);
PFVRA11_API int PF_gc_line_join_style(int join);
PFVRA11_API int PF_gc_line_cap_style(int cap);
PFVRA11_API int PF_gc_draw_style(int style);
PFVRA11_API int PF_get_gc_draw_style(void);
PFVRA11_API int PF_gc_font(typeface_list *font, double size);
PFVRA11_API int PF_gc_std_font(int n, double size);
PFVRA11_API int PF_gc_font_matrix(double a, double b, double c, double d);
PFVRA11_API int PF_gc_font_concat_matrix(double a, double b, double c, double d);
PFVRA11_API int PF_gc_font_rotate(double angle);
PFVRA11_API int PF_gc_font_scale(double sx, double sy);
PFVRA11_API int PF_gc_font_skew(double alpha, double beta);
PFVRA11_API int PF_current_font_matrix(double m[4]);
PFVRA11_API int PF_gc_font_draw_style(int style);
PFVRA11_API int PF_get_gc_font_draw_style(void);
PFVRA11_API int PF_gc_type_direction(int flag);
PFVRA11_API int PF_gc_choice_num(int n);
PFVRA11_API int PF_gc_set_antialiasing(int on);
PFVRA11_API int PF_gc_load_font_defaults(void);
PFVRA11_API int PF_gc_image_transform_style(int filter, int first, int second, int filtered);
PFVRA11_API int PF_gc_default(void);
PFVRA11_API int PF_gc_default_gcnum(int n);
PFVRA11_API int PF_gc_copy(int part, int to, int from);
PFVRA11_API int PF_gc_swap(int part, int a, int b);
PFVRA11_API int PF_gc_clear(void);
PFVRA11_API int PF_gc_save(void);
PFVRA11_API int PF_gc_restore(void);

/* Tiles.  PF_new_tile starts drawing a tile of width x height user units under the current
 * matrix: the tile becomes the current device, with a graphics state and matrix of its own until
 * PF_render_tile, which renders g (consumed) into it and closes it, answering the tile handle
 * (one reference for the caller) or null. */
PFVRA11_API int PF_new_tile(double width, double height);
PFVRA11_API tile_block_table *PF_render_tile(gob *g);
PFVRA11_API void PF_drop_tile(tile_block_table *tile);

PFVRA11_END

#endif
