// State and helpers shared by the exported calls' files.
#pragma once
#include <initializer_list>

#include "pfvra/base/pf_types.h"

struct path_builder;
struct typeface_list;
struct gob;

// The open device's state besides its record (cleared when the device closes).
struct api_state {
    path_builder *builder;   // the device's path builder, null while no device is open
    i32 cp_set;              // a current point exists
    i32 cp_started;          // the current point is already in the builder
    f64 cp[2];               // the current point in device pixels
    i32 page_number;
    char page_name[20];
    i32 *pages;              // allowed pages as (first, last) pairs, or null for every page
    i32 page_ranges;
    i32 save_level;
    i32 compact_pending;
    i32 render_mode;         // 0 card with the device, 1 opened by the hardware call, 2 kept open
    i32 board;
    i32 card_wait;
    typeface_list *std_font; // generic font 0 while a device is open
};
extern api_state api;

// 1 when a device is open, else 0 with 1202017 naming the call.
int api_need_device(const char *call);
// Renders a tree of colours on the current device: unless the device takes no conversion, pages
// that selected() refuses are skipped (success) and the tree is wrapped in the render-to-device
// conversion; then the render list and the render loop with the page's label.  1, or 0 with the
// error set.  The tree stays the caller's.
struct gob_node;
int api_render_tree(gob_node *tree, int (*selected)(void), const char *label);
// 1 when every value is finite, else 0 with 1201050 naming the call.
int api_finite(const char *call, std::initializer_list<double> values);

// The draw step: a drawn handle for a path or drawn handle under the current graphics state.
// Consumes g; the result is a new reference, or null after an error.
gob *api_draw_gob(gob *g);
void api_install_draw_hook(void);
int api_skew_check(double alpha, double beta);  // 1201009 / 1201010 at +-90 degrees

// The card's image-setter conversion of one row of a "CMYK_image_setter" image: `pixels` pixels
// of bits-bit samples, four inks and then opacity when has_alpha is set, become 4-byte pixels of
// three subtractive channels ("CMY") and opacity (255 without it); premultiplied inks are divided
// by their opacity first.  A pool block the caller frees, or null after the error.
u8 *img_setter_row_convert(const u8 *bytes, u32 pixels, u32 bits, int has_alpha, int premultiplied);
