// Scripts run end to end into a memory image: the library started, the render colour space
// "RGB" and "memory_image" opened on the caller's pixels (RGB, 8 bits, 2 pixels per millimetre
// over 50 x 50 mm) before each run, so pages render into `pixels`.
#pragma once
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/kvf/kvf_objects.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_strfile.h"
#include "tests/pfvra/kvf/kvf_fixture.h"

class render_script_test : public kvf_test {
protected:
    static constexpr int W = 100, H = 100;

    struct outcome {
        int ok;
        std::string message;  // the script's failure without its position
    };

    // Runs a whole stream on a fresh white image.
    outcome run(const std::string &text)
    {
        pixels.assign((size_t)W * H * 3, 0xEE);
        memory_image_desc d{};
        d.width = W, d.height = H;
        d.x_resolution = d.y_resolution = 2.0;
        d.channels = 3, d.bits = 8, d.row_bytes = W * 3;
        d.colour_space = "RGB";
        d.data = pixels.data();
        outcome r{0, ""};
        // Pages render in the image's own space, so no conversion stands between them.
        if (!PF_set_render_color_space("RGB") || !PF_device("memory_image", &d, 0, 0, 50, 50))
            return r.message = "device: " + std::to_string(err_code()), err_clear(), r;
        if (before_parse)
            before_parse();
        r.ok = PF_parse_file(write("job.pf", text).c_str(), 0);
        if (!r.ok) {
            r.message = PF_script_error(nullptr);
            if (r.message.empty())
                r.message = "error " + std::to_string(err_code());
        }
        err_clear();
        PF_close_device();
        err_clear();
        return r;
    }
    outcome page(const std::string &code) { return run("#[document 0 0 50 50\n#[page\n" + code + "\n#]page\n#]document\n"); }
    outcome unstructured(const std::string &code) { return run("#[unstructured 0 0 50 50\n" + code + "\n#]unstructured\n"); }
    outcome device_class(const std::string &code) { return run("#[device_class screen\n" + code + "\n#]device_class\n"); }

    // A "gob" of a filled rectangle in millimetres (under the page's matrix) in an RGB colour
    // and opacity, with one reference, or null.
    qel_obj *rect_gob(double x, double y, double w, double h, const double rgb[3] = nullptr, double opacity = 1)
    {
        if (!kvf_interp_start())
            return nullptr;
        std::vector<unsigned char> px(W * H * 3);
        memory_image_desc d{W, H, 2.0, 2.0, 3, 8, W * 3, 0, "RGB", px.data()};
        if (!PF_set_render_color_space("RGB") || !PF_device("memory_image", &d, 0, 0, 50, 50))
            return nullptr;
        static const double black[3] = {0, 0, 0};
        if (!rgb)
            rgb = black;
        gob *drawn = nullptr;
        if (PF_gc_color_flat(rgb[0], rgb[1], rgb[2]) && PF_gc_opacity_flat(opacity) && PF_rect(x, y, w, h)) {
            gob *path = PF_path();
            drawn = path ? gob_handle_draw(path) : nullptr;
            gob_handle_release(path);
        }
        PF_close_device();
        return drawn ? kvf_new_gob(drawn) : nullptr;
    }
    // Defines a global variable (the object's reference stays the caller's).
    void define(const char *name, qel_obj *value)
    {
        ASSERT_NE(value, nullptr) << name;
        ASSERT_EQ(mkvar(qel_global_statics(), name, 'o', value), qel_rc::ok);
    }
    void define_rect(const char *name, double x, double y, double w, double h, const double rgb[3] = nullptr,
                     double opacity = 1)
    {
        qel_obj *g = rect_gob(x, y, w, h, rgb, opacity);
        define(name, g);
        qel_unref(g);
    }

    // The pixel at (x, y) in pixels from the top left, as 0xRRGGBB.
    unsigned at(int x, int y) const
    {
        const unsigned char *p = &pixels[((size_t)y * W + x) * 3];
        return (unsigned)p[0] << 16 | (unsigned)p[1] << 8 | p[2];
    }

    std::vector<unsigned char> pixels;
    std::function<void()> before_parse;  // runs once the device is open
};
