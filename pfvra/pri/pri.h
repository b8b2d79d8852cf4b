// Devices: the registry of device types grouped by class, the device parameter set that the
// caller fills before an open and the device's open reads, the rules that turn parameters into
// quality, flatness and antialiasing, the leading fields of every open device's record with its
// operation table, and the current device.
//
// Ownership: the registry owns its classes and entries (names inline) and each entry's user data
// (freed at pri_registry_exit).  The parameter set owns pool copies of names and texts.  An open
// device owns its record; the current-device pointer only borrows it.
#pragma once
#include "pfvra/base/pf_types.h"
#include "include/pfvra11/pf_render.h"  // the exported parameter and output calls

struct csc_converter;
struct tile_block_table;
struct edil_band_buffer;
struct edil_band_state;
struct device_record;

#define ERR_PRI_DEFAULT_UNKNOWN 202005   // default device: unknown name
#define ERR_PRI_CLASS_UNKNOWN 202006     // device names: unknown class
#define ERR_PRI_INFO_UNKNOWN 202007      // device information: unknown device
#define ERR_PRI_OPEN_UNKNOWN 202008      // open: unknown device
#define ERR_PRI_OPEN_AGAIN 202010        // a device registered again while its record is open
#define ERR_PRI_TWO_CLASSES 1301092      // one device name registered in two classes
#define ERR_PRI_NO_NAME 1301232          // a device or parameter call without a name

// The operation table of an open device, in slot order; slots a device does not need are null.
struct device_ops {
    int (*begin_page)(device_record *dev, int converted, const char *page_label);
    int (*put_band)(device_record *dev, edil_band_buffer *band);
    int (*end_page)(device_record *dev, int *repeat);
    int (*device_query)(device_record *dev);  // 1 by default
    void (*abort_page)(device_record *dev);
    int (*destroy)(device_record *dev);
    edil_band_state *(*next_band_buffer)(device_record *dev, edil_band_state *band);
};

// The leading fields of every open device, in this order; the device appends its own state.
struct device_record {
    device_record *next;          // the device below on the device stack, null for the opened one
    const char *type_name;        // "tile" for tiles
    const device_ops *ops;
    i32 height;                   // rows of the page in device pixels
    i32 width;                    // pixels per row
    i32 band_rows;                // most rows in one band
    f32 x_resolution;             // pixels per millimetre
    f32 y_resolution;
    f32 dot_gain;                 // in device pixels, 0 when not set
    f32 tone_step;                // one output level: 1/2^bits, 1/256 for continuous tone
    i32 antialias_samples;        // 0 off, 2..10
    f32 flatness;                 // curve flatness in device pixels
    f32 quality;                  // 0..100
    f64 default_matrix[6];        // user millimetres to device pixels
    i32 render_colour_mode;       // 0 convert, 1 convert unless the input is Lab, 2 never
    i32 render_space;             // the device's colour space number
    csc_converter *render_converter;  // counted, or null
    i32 host_copy;                // 1: bands are copied to host memory before put_band
    i32 bands_at_once;            // 1 (host_copy devices): put_band reads the band's pixels within
                                  // the call and keeps none of them after; bands are then read
                                  // where the card left them, with no host copy
    tile_block_table *tile_image; // tiles only
};

typedef device_record *(*device_open_fn)(int mode, void *user_data, void *argument);
typedef int (*device_visitor_fn)(void *visitor_data, const char *name, const char *text, f64 number);
typedef int (*device_info_fn)(device_visitor_fn visitor, void *visitor_data);

// Registry
int pri_registry_init(void);
void pri_registry_exit(void);
int pri_register_device(const char *name, const char *class_name, device_open_fn open,
                        device_info_fn info, void *user_data);  // takes user_data, even on failure
int pri_find_device(const char *name, int class_too);
const char **pri_device_names(const char *class_name);  // pool array; free only the array
int pri_device_exists(const char *name);
int pri_device_in_class(const char *name, const char *class_name);
int pri_enum_device_info(const char *name, device_visitor_fn visitor, void *visitor_data);
device_record *pri_open_device(const char *name, int mode, void *argument);
// Marks the order of classes and devices; restoring puts them back in that order (those
// registered since follow in their own order).  A board's printer family makes its printer the
// default while the board is open; the order marked before gives the default back at its close.
void pri_order_mark(void);
void pri_order_restore(void);

// Parameters
int pri_set_param(const char *name, const char *text, f64 number);
int pri_get_param(const char *name, const char **text_out, f64 *number_out);
int pri_clear_params(void);
void pri_params_free(void);         // clears the set and frees its array
i32 pri_param_count(void);
// The names of the set that nothing asked for since they were set, one a call from *at (start at
// 0); null after the last.
const char *pri_unread_param(i32 *at);
void pri_set_params_used(int used);  // a successful open sets it; the next set clears first
int pri_params_used(void);
f32 pri_get_quality(void);
f32 pri_get_flatness_tolerance(f32 x_resolution, f32 y_resolution, f32 quality, i32 samples);
i32 pri_get_antialias(f32 x_resolution, f32 y_resolution, f32 quality, int automatic);
int pri_set_pause(int value);

// Text helpers for devices (new pool strings; null after 902025)
char *pri_expand_name(const char *pattern, const char *text);
char *pri_substitute_keys(const char *text, const char *const *keys, const char *const *values);

// The current device and the stack of records above it (tiles)
device_record *pri_current_device(void);
void pri_set_current_device(device_record *dev);  // the only element of the stack
void pri_push_device(device_record *dev);
device_record *pri_pop_device(void);              // the record that was on top, or null

// The loader of "output_color_map" that the printer devices share: a table name ("[pf]" may
// lead, then letters and digits, ".csc" in any case) is one of the library's colour tables, read
// through the system chain; any other name is a file, read through the general chain.  Names
// other than "[pf]" table names must lie where the job may read.  A new converter, or null with
// the reader's error.
csc_converter *pri_load_color_map(const char *name);

// A device has finished writing the file of that name (a page file, complete and in place).
void pri_note_output(const char *name);

