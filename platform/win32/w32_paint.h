// Drawing dialogs and message boxes as a person sees them.
//
// The painter lays a dialog out in pixels (its dialog units in its font at 96 dots per inch, see
// w32_dialog_base_units) and draws the frame, the caption bar and every visible control with its
// state, in the classic look: raised buttons, sunken fields, check marks and radio dots, lists
// showing their selection, bars and arrows at their positions, disabled texts grey.  A message box
// is laid out as the system lays one out: icon, text, a row of buttons centred at the bottom.
// What it draws on is a table of drawing calls a picture back end supplies (rectangles, lines,
// ellipses, text in the dialog's font), so the stand-in itself links no drawing library.
#pragma once
#include <cstdint>
#include <string>

#include "platform/win32/w32_dialog.h"

// A back end's drawing calls.  Colours are 0xRRGGBB; coordinates are pixels of the picture, y
// down.  text draws one line with its top at y in a font of px pixels to the em (the dialog's font
// at 96 dots per inch; bold for a caption); text_width measures it.  Texts are UTF-8.
struct w32_paint_ops {
    void *ctx;
    void (*fill)(void *ctx, int x, int y, int w, int h, uint32_t rgb);
    void (*line)(void *ctx, int x0, int y0, int x1, int y1, uint32_t rgb);
    void (*ellipse)(void *ctx, int x, int y, int w, int h, uint32_t fill, uint32_t outline);
    int (*text_width)(void *ctx, const char *text, double px, int bold);
    void (*text)(void *ctx, int x, int y, const char *text, uint32_t rgb, double px, int bold);
    // Draws the bitmap or icon a control holds (its handle) stretched over the rectangle; null:
    // images are left out.
    void (*image)(void *ctx, LONG_PTR handle, int x, int y, int w, int h);
    // The natural size of an image (0 x 0 when the back end cannot tell).
    void (*image_size)(void *ctx, LONG_PTR handle, int *w, int *h);
};

// The picture's size for a dialog (frame and caption bar included), in pixels.
void w32_paint_dialog_size(const w32_dialog_view &v, int *width, int *height);
// Draws a dialog on a surface of that size.
void w32_paint_dialog(const w32_dialog_view &v, const w32_paint_ops &ops);
// The same for a message box (needs ops.text_width to lay itself out).
void w32_paint_box_size(const w32_msgbox_record &box, const w32_paint_ops &ops, int *width, int *height);
void w32_paint_box(const w32_msgbox_record &box, const w32_paint_ops &ops);
// A control's text in UTF-8: valid UTF-8 stays, anything else is read in the machine's code page
// (what the A calls put there).
std::string w32_paint_utf8(const std::string &text);
