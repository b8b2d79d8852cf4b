// The picture back end of the dialog painter: cairo draws what w32_paint lays out, into PNG files.
// Only the drawing tool and the tests include this (cairo never links into a deliverable).
//
// Fonts: the dialog fonts ("MS Shell Dlg", "MS Sans Serif") are drawn with Liberation Sans, the
// metric-compatible face the machine's font settings use for the Windows sans-serif faces; a text
// with Japanese characters with IPAGothic.  Text is greyscale-antialiased without hinting, so a
// picture is the same on every machine with the same fonts.
#pragma once
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/gdi/gdi.h"
#include "platform/win32/w32_paint.h"

namespace dlg_cairo {

inline void colour(cairo_t *cr, uint32_t rgb)
{
    cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0);
}

// A text needs the Japanese face when it holds a character from U+3000 on (three-byte UTF-8 from
// 0xE3 on).
inline bool needs_cjk(const char *t)
{
    for (; *t; t++)
        if ((unsigned char)*t >= 0xE3)
            return true;
    return false;
}

inline void font(cairo_t *cr, const char *text, double px, int bold)
{
    cairo_select_font_face(cr, needs_cjk(text) ? "IPAGothic" : "Liberation Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, px);
    cairo_font_options_t *o = cairo_font_options_create();
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, o);
    cairo_font_options_destroy(o);
}

inline void fill(void *ctx, int x, int y, int w, int h, uint32_t rgb)
{
    auto *cr = (cairo_t *)ctx;
    colour(cr, rgb);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// A one-pixel line through pixel centres.
inline void line(void *ctx, int x0, int y0, int x1, int y1, uint32_t rgb)
{
    auto *cr = (cairo_t *)ctx;
    colour(cr, rgb);
    cairo_set_line_width(cr, 1);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    cairo_move_to(cr, x0 + 0.5, y0 + 0.5);
    cairo_line_to(cr, x1 + 0.5, y1 + 0.5);
    cairo_stroke(cr);
}

inline void ellipse(void *ctx, int x, int y, int w, int h, uint32_t inside, uint32_t outline)
{
    auto *cr = (cairo_t *)ctx;
    cairo_new_path(cr);
    cairo_save(cr);
    cairo_translate(cr, x + w / 2.0 + 0.5, y + h / 2.0 + 0.5);
    cairo_scale(cr, w / 2.0, h / 2.0);
    cairo_arc(cr, 0, 0, 1, 0, 6.283185307179586);
    cairo_restore(cr);
    colour(cr, inside);
    cairo_fill_preserve(cr);
    colour(cr, outline);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

inline int text_width(void *ctx, const char *t, double px, int bold)
{
    auto *cr = (cairo_t *)ctx;
    font(cr, t, px, bold);
    cairo_text_extents_t e;
    cairo_text_extents(cr, t, &e);
    return (int)(e.x_advance + 0.5);
}

inline void text(void *ctx, int x, int y, const char *t, uint32_t rgb, double px, int bold)
{
    auto *cr = (cairo_t *)ctx;
    font(cr, t, px, bold);
    colour(cr, rgb);
    // The baseline a line of the dialog font puts its text on: the ascent of about 0.9 em.
    cairo_move_to(cr, x, y + px * 0.93);
    cairo_show_text(cr, t);
}

// A bitmap or icon of the GDI stand-in (RGB rows, top first) stretched over the rectangle.
inline void image(void *ctx, LONG_PTR handle, int x, int y, int w, int h)
{
    int iw = 0, ih = 0;
    const BYTE *px = gdi_image_pixels((HGDIOBJ)handle, &iw, &ih);
    if (!px || iw <= 0 || ih <= 0 || w <= 0 || h <= 0)
        return;
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, iw, ih);
    unsigned char *d = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int row = 0; row < ih; row++)
        for (int col = 0; col < iw; col++) {
            const BYTE *q = px + 3 * ((size_t)row * iw + col);
            uint32_t v = ((uint32_t)q[0] << 16) | ((uint32_t)q[1] << 8) | q[2];
            memcpy(d + row * stride + 4 * col, &v, 4);
        }
    cairo_surface_mark_dirty(s);
    auto *cr = (cairo_t *)ctx;
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, (double)w / iw, (double)h / ih);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(s);
}

inline void image_size(void *, LONG_PTR handle, int *w, int *h)
{
    *w = *h = 0;
    gdi_image_pixels((HGDIOBJ)handle, w, h);
}

inline w32_paint_ops ops_for(cairo_t *cr) { return {cr, fill, line, ellipse, text_width, text, image, image_size}; }

// A scratch context for measuring before the picture's size is known.
struct measure {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t *cr = cairo_create(s);
    ~measure()
    {
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
};

// The picture of a dialog or a message box (box null: the dialog), a new surface the caller
// destroys.
inline cairo_surface_t *picture(const w32_dialog_view *dialog, const w32_msgbox_record *box)
{
    int w = 0, h = 0;
    if (dialog) {
        w32_paint_dialog_size(*dialog, &w, &h);
    } else {
        measure m;
        w32_paint_box_size(*box, ops_for(m.cr), &w, &h);
    }
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t *cr = cairo_create(s);
    w32_paint_ops ops = ops_for(cr);
    if (dialog)
        w32_paint_dialog(*dialog, ops);
    else
        w32_paint_box(*box, ops);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
}

// Writes a picture as PNG; 1 on success.
inline int write_png(cairo_surface_t *s, const std::string &path)
{
    return cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// How two pictures differ: -1 when their sizes differ (or one cannot be read), else the number of
// pixels whose colour differs by more than tolerance in some channel.
inline long differing_pixels(cairo_surface_t *a, cairo_surface_t *b, int tolerance)
{
    if (cairo_surface_status(a) || cairo_surface_status(b))
        return -1;
    int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b))
        return -1;
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    const unsigned char *pa = cairo_image_surface_get_data(a), *pb = cairo_image_surface_get_data(b);
    int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
    long n = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                if (std::abs(pa[y * sa + 4 * x + c] - pb[y * sb + 4 * x + c]) > tolerance) {
                    n++;
                    break;
                }
    return n;
}

}  // namespace dlg_cairo

namespace dlg_cairo {

// Frees what cairo and fontconfig keep for the life of the process (so a leak check at exit sees
// only the program's own leaks).
inline void release_fonts()
{
    cairo_debug_reset_static_data();
    FcFini();
}

// A picture test's verdict: the picture against the reviewed reference file.  With the variable
// PF_PICTURES naming a folder, the picture is written there too (named like the reference), for a
// person to look at before taking it as the new reference.  Answers a text saying what differs,
// or "" when the picture matches: the same size, and at most `allowed` pixels off by more than a
// quarter of the range (room for a font library's rounding, not for a missing word or a moved
// control).
inline std::string compare_with(cairo_surface_t *s, const std::string &reference, long allowed = 12)
{
    if (const char *dir = std::getenv("PF_PICTURES"))
        write_png(s, std::string(dir) + "/" + reference.substr(reference.find_last_of('/') + 1));
    cairo_surface_t *ref = cairo_image_surface_create_from_png(reference.c_str());
    long n = differing_pixels(s, ref, 64);
    std::string verdict;
    if (n < 0)
        verdict = reference + ": missing, unreadable or of another size (" +
                  std::to_string(cairo_image_surface_get_width(s)) + " x " +
                  std::to_string(cairo_image_surface_get_height(s)) + " drawn)";
    else if (n > allowed)
        verdict = reference + ": " + std::to_string(n) + " pixels differ";
    cairo_surface_destroy(ref);
    return verdict;
}

}  // namespace dlg_cairo
