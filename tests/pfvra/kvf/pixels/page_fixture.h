// Script pages rendered through the library into a "memory_image" at a chosen resolution, under
// the device's own antialiasing or a set one, in the default render colour space or a named one;
// and cairo's drawing of the same page in millimetres (y up from the page's bottom edge), over
// white paper or as the coverage of one shape.
#pragma once
#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/pri/pri.h"
#include "tests/support/pf_library.h"

struct page_setup {
    f64 scale;                    // pixels per millimetre
    i32 mm;                       // the page is mm x mm
    int aa;                       // -1 as the device sets it, 0 off, 1 on (the device's samples)
    const char *space = nullptr;  // render colour space; null for the library's default
    i32 pixels() const { return (i32)(mm * scale + 0.01); }
    std::string name() const
    {
        return std::to_string((int)scale) + " px/mm, antialiasing " + (aa < 0 ? "as the device sets it" : aa ? "on" : "off") +
               ", " + (space ? space : "default render space");
    }
};

class script_page_test : public pf_library_test {
protected:
    // Renders a page whose script body sets `page` (white paper is put under it); the page's
    // RGB bytes, top row first, or an empty raster after a failure (reported).
    static std::vector<u8> render(const page_setup &s, const std::string &body)
    {
        i32 n = s.pixels();
        std::vector<u8> px((size_t)n * n * 3, 0x5a);
        memory_image_desc d = {n, n, s.scale, s.scale, 3, 8, n * 3, 0, "RGB", px.data()};
        bool ok = (s.aa < 0 || PF_set_dev_param("antialias", nullptr, s.aa) == 1) &&
                  (!s.space || PF_set_render_color_space(s.space) == 1) &&
                  PF_device("memory_image", &d, 0, 0, s.mm, s.mm) == 1 && kvf_interp_start() == 1;
        std::string mm = std::to_string(s.mm);
        std::string text = "#!Plenfold\n#[document 0 0 " + mm + " " + mm +
                           "\n#[page\nauto paper; gs(); gc(1, 1, 1); rect(0, 0, " + mm + ", " + mm +
                           "); paper = draw(p()); gr();\n" + body + "\npage = page over paper;\n#]page\n#]document\n";
        if (ok && !pf_parse_text(text)) {
            ADD_FAILURE() << s.name() << ": " << kvf_error_text();
            ok = false;
        }
        EXPECT_TRUE(ok) << s.name() << ": error " << err_code();
        err_clear();
        PF_close_device();
        err_clear();
        return ok ? px : std::vector<u8>();
    }
};

// cairo's surface of the page's size, its matrix in millimetres with y up.
inline cairo_t *cairo_page_context(const page_setup &s, cairo_format_t format)
{
    i32 n = s.pixels();
    cairo_surface_t *surf = cairo_image_surface_create(format, n, n);
    cairo_t *cr = cairo_create(surf);
    cairo_surface_destroy(surf);
    cairo_matrix_t m;
    cairo_matrix_init(&m, s.scale, 0, 0, -s.scale, 0, n);
    cairo_set_matrix(cr, &m);
    return cr;
}

// The drawing over white paper, RGB bytes, top row first.
inline std::vector<u8> cairo_page(const page_setup &s, const std::function<void(cairo_t *)> &draw)
{
    cairo_t *cr = cairo_page_context(s, CAIRO_FORMAT_RGB24);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    draw(cr);
    cairo_surface_t *surf = cairo_get_target(cr);
    cairo_surface_flush(surf);
    i32 n = s.pixels(), stride = cairo_image_surface_get_stride(surf);
    const u8 *data = cairo_image_surface_get_data(surf);
    std::vector<u8> rgb((size_t)n * n * 3);
    for (i32 y = 0; y < n; y++)
        for (i32 x = 0; x < n; x++) {
            u32 p = *(const u32 *)(data + (size_t)y * stride + 4 * x);
            for (int k = 0; k < 3; k++)
                rgb[3 * ((size_t)y * n + x) + k] = (u8)(p >> (16 - 8 * k));
        }
    cairo_destroy(cr);
    return rgb;
}

// The coverage (0 to 1) that the drawing leaves in an alpha surface, row by row from the top.
inline std::vector<f64> cairo_coverage(const page_setup &s, const std::function<void(cairo_t *)> &draw)
{
    cairo_t *cr = cairo_page_context(s, CAIRO_FORMAT_A8);
    draw(cr);
    cairo_surface_t *surf = cairo_get_target(cr);
    cairo_surface_flush(surf);
    i32 n = s.pixels(), stride = cairo_image_surface_get_stride(surf);
    const u8 *data = cairo_image_surface_get_data(surf);
    std::vector<f64> cov((size_t)n * n);
    for (i32 y = 0; y < n; y++)
        for (i32 x = 0; x < n; x++)
            cov[(size_t)y * n + x] = data[(size_t)y * stride + x] / 255.0;
    cairo_destroy(cr);
    return cov;
}
