// The back end's test machine: one board opened and running free, card memory and the host pool
// "EHM", colour tables, scan conversion, the render loop and the back end's hooks.
#pragma once
#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/lr/lr.h"
#include "pfvra/rot/rot.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/ssc/ssc.h"
#include "tests/pfvra/si/card_fixture.h"

// An RGB24 or ARGB32 cairo surface's colour bytes, RGB order, rows of w pixels.
inline std::vector<u8> cairo_rgb_bytes(cairo_surface_t *s, i32 w, i32 h)
{
    cairo_surface_flush(s);
    std::vector<u8> rgb((size_t)w * h * 3);
    const u8 *d = cairo_image_surface_get_data(s);
    i32 stride = cairo_image_surface_get_stride(s);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            u32 q = *(const u32 *)(d + (size_t)y * stride + 4 * x);
            for (int k = 0; k < 3; k++) rgb[3 * ((size_t)y * w + x) + k] = (u8)(q >> (16 - 8 * k));
        }
    return rgb;
}

// How far a CMYK page of the inverted colours (channels 0-2 as inks over blank paper, the fourth
// ink empty) and a grey page are from an RGB page of w x h pixels: the largest code difference.
inline int formats_difference(const std::vector<u8> &rgb, const std::vector<u8> &cmyk, const std::vector<u8> &grey,
                              i32 w, i32 h)
{
    int worst = 0;
    for (i32 i = 0; i < w * h; i++) {
        for (int k = 0; k < 3; k++) worst = std::max(worst, std::abs((255 - cmyk[4 * i + k]) - rgb[3 * i + k]));
        worst = std::max(worst, (int)cmyk[4 * i + 3]);
        worst = std::max(worst, std::abs((int)grey[i] - rgb[3 * i]));
    }
    return worst;
}

class edil_card_test : public card_test {
protected:
    void SetUp() override
    {
        card_test::SetUp();
        ASSERT_EQ(csc_init(), 1);
        ASSERT_EQ(csc_render_init(), 1);
        ASSERT_EQ(shared_tables_init(), 1);
        ASSERT_EQ(ssc_init(), 1);
        ASSERT_EQ(lr_init(), 1);
        ASSERT_EQ(edil_install_ops(), 1);
        start_one(518);
        ASSERT_EQ(ehm_init(), 1);
        ASSERT_EQ(open(), 1);
        ASSERT_EQ(elm_board_start(), 1);
    }
    void TearDown() override
    {
        rot_set_host_only(0);
        edil_set_revision(-1);
        elm_board_stop();
        ehm_close();
        lr_exit();
        ssc_exit();
        shared_tables_exit();
        csc_render_exit();
        csc_exit();
        card_test::TearDown();
    }
    // Takes every block of the board's card memory (the caller gives them back with give_back).
    static std::vector<std::pair<void *, u32>> take_card_memory()
    {
        std::vector<std::pair<void *, u32>> taken;
        for (i32 size = 1 << 20; size >= 64; size /= 2)
            for (;;) {
                u32 tag;
                void *p = elm_malloc_board(size, 4, &tag);
                if (!p) break;
                taken.push_back({p, tag});
            }
        err_clear();
        return taken;
    }
    static void give_back(const std::vector<std::pair<void *, u32>> &taken)
    {
        for (auto &t : taken) elm_free(t.first, t.second);
    }
    static paint *flat(f32 r, f32 g, f32 b, f32 opacity)
    {
        gc_colour_side cs{};
        cs.c[0] = gc_colour{{r, g, b, 0}, 3};
        gc_opacity_side o{};
        o.v[0] = opacity;
        return paint_lookup(GC_FLAT, &cs, csc_render_space(), GC_FLAT, &o);
    }
    // Renders a held tree (released here) into a raster of the format; 0x5a where nothing wrote.
    // ok (optional) receives the answer instead of the test expecting 1.
    static std::vector<u8> render(gob_node *root, i32 w, i32 h, i32 format = EDIL_RGB, int *ok = nullptr)
    {
        i32 bpp = format == EDIL_RGB ? 3 : format == EDIL_CMYK ? 4 : 1;
        std::vector<u8> out((size_t)w * h * bpp, 0x5a);
        edil_raster r{out.data(), w * bpp, w, h, format};
        int done = root ? edil_render_memory(root, &r, 4, 0.2f) : 0;
        if (ok) *ok = done;
        else EXPECT_EQ(done, 1) << err_code();
        if (root) gob_release(root);
        return out;
    }
};
