// "win_dev": a screen device that draws each rendered page into a window's device context with
// StretchDIBits, converting the renderer's pixels to a bitmap form that suits the display
// (24-bit, 16-bit 5-6-5, 8-bit with a 6 x 7 x 5 colour cube, 4-bit with the 16 standard colours)
// with ordered dithering, optionally through a 1-bit transparency mask and blended onto a
// background colour.
//
// The caller of PF_device passes a window_target as the device argument; the device fills its
// out fields at open.  The caller keeps the record, its area_px_out array and the device
// context alive while the device is open; the 8-bit mode's palette belongs to the device and is
// deleted when the device is destroyed.
#pragma once
#include "pfvra/base/pf_types.h"
#include "platform/gdi/gdi.h"

#define ERR_WINDEV_NO_TARGET 1301190    // "win_dev" opened without a window target record
#define ERR_WINDEV_COLOUR_TAG 1301012   // "output_color_tag" names no colour space (name)
#define ERR_WINDEV_PALETTE 1302011      // the display palette cannot be made

struct window_target {
    HDC dc;                    // the window's device context
    i32 window_width;          // pixels
    i32 window_height;
    i32 area_in_pixels;        // 0: the image area is in millimetres from the bottom-left corner
    i32 place_at_area;         // 0: the page goes to the top-left corner; else where the area lies
    i32 always_24bit;          // 0: the bitmap form follows the display
    i32 transparency;          // draw through a transparency mask
    i32 draw_rows;             // 0: keep the page and draw it at its end; else row by row
    i32 blend;                 // with transparency: blend partly transparent pixels on the background
    u32 background;            // red in the low byte, then green, then blue
    f32 x_resolution_out;      // dots per millimetre used
    f32 y_resolution_out;
    i32 window_height_out;
    f32 area_mm_out[4];        // drawn area in mm from the bottom-left: x min, y min, x max, y max
    i32 *area_px_out;          // four: drawn area in window pixels: left, top, right, bottom (or null)
    HPALETTE palette_out;      // the 8-bit mode's palette
};

int windev_register_device(void);
