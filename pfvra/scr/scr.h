// Halftone screens: screen files (".ss"), screen sets chosen by resolution and frequency,
// thresholding of scanlines, the default screen file names, and two ordered dithers on a fixed
// 32 x 32 matrix.
//
// Ownership: a scr_file is reference-counted and owns its name, screens and separations (no
// threshold bytes); a scr_set is reference-counted and owns one transformed threshold cell per
// channel.  Both come from the library pool.
#pragma once
#include "pfvra/base/pf_types.h"

struct layer;

// Errors
#define SCR_ERR_OPEN 601013       // the screen file cannot be opened (name)
#define SCR_ERR_THRESHOLDS 604012 // the threshold bytes of a cell cannot be read (name)
#define SCR_ERR_CHECK 605084      // the header parses but breaks a rule (name)
#define SCR_ERR_SYNTAX 605085     // syntax error in the header (name, lines read)
#define SCR_ERR_INDEX 1301040     // default screen file index out of range (index)
#define SCR_ERR_REQUEST 1305010   // resolution, frequency or channel count out of range

// Cell coordinate map: x' = a x + b y + tx, y' = c x + d y + ty.
struct scr_transform {
    i32 a, b, c, d, tx, ty;
};

struct scr_sep {
    scr_sep *rel;           // null for a defined cell, else the separation this one transforms
    scr_transform transform;
    i32 w, h;               // cell size
    i32 offset;             // of the cell's bytes from the file's data offset
    i32 axis;               // 1 "x", 0 "y"
    f64 shift;              // brick shift of the tiling, 0..dimension along the axis
    i32 c_flag;
    u8 *thresholds;         // null in a parsed file; the cell's w x h bytes in a set
};

struct scr_screen {
    scr_screen *rel;        // null for a defined screen
    i32 rel_factor;
    i32 sep_count;
    f64 period;             // device pixels per screen line (defined screens)
    scr_transform transform;
    scr_sep *seps;          // defined screens only
    f64 full_period;        // scr_screen_period, kept when the file is checked
};

struct scr_file {
    i32 refcount;
    char *name;             // reopened through the default file system for the thresholds
    i32 data_offset;
    i32 screen_count;
    scr_transform global;
    scr_screen *screens;
};

struct scr_set {
    i32 refcount;
    i32 channel_count;
    i32 replication;
    scr_sep *seps;          // one per channel, thresholds owned
};

// Reading screen files
scr_file *scr_parse_header(const u8 *data, u32 len, const char *name);
scr_file *scr_read_file_from(layer *chain, const char *name);
scr_file *scr_read_file(const char *name);  // through the default file system ("[pf]" names too)
void scr_file_release(scr_file *f);
f64 scr_screen_period(const scr_screen *s);

// Screen sets and halftoning
scr_set *scr_create(scr_file *f, f64 frequency, f64 resolution, i32 channels, f64 *achieved);
const scr_screen *scr_choose_screen(const scr_file *f, f64 frequency, f64 resolution, i32 *pass);
void scr_release(scr_set *s);
void scr_halftone_line(const scr_set *s, i32 channel, i32 x0, i32 y, i32 n, const u8 *src, i32 step,
                       i32 rep, u8 *out);
int scr_transform_cell(u8 *cell, i32 *w, i32 *h, const scr_transform *t);
void scr_transform_then(scr_transform *result, const scr_transform *first, const scr_transform *then);

// Default screen files
void scr_set_screen_files(const char *const *names, i32 count);
void scr_read_default_names(void);  // from WIN.INI, for the library's start-up
const char *scr_screen_file_name(i32 index);

// Ordered dithers
extern const u8 scr_dither_matrix[32][32];
void scr_dither_palette(u8 *out, u8 *out4, i32 n, i32 x0, i32 y, const u8 *src, i32 out_step, i32 out4_step);
void scr_dither_4bit(const u8 *src, u8 *out, i32 n, i32 x0, i32 y);
