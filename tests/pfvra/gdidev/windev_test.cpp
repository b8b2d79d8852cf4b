// "win_dev": placement of the page in the window, the bitmap form chosen from the display, pages
// drawn into a window context compared with the same page rendered into "memory_image", the
// dithered forms against the true colour on average, transparency and blending, and the errors.
#include <cmath>
#include <cstring>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/gdidev/windev.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sqm/pool.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_library.h"

namespace {

const i32 W = 64, H = 48;

// Fixture around one window context: a test makes it with window(), passes it on through target(),
// and reads the drawn pixels back with gdi_canvas(). Tests that loop over several contexts delete
// each one themselves.
class windev : public pf_library_test {
protected:
    HDC dc = nullptr;
    // The device writes the chosen window rectangle here, through area_px_out, as left, top,
    // right, bottom. target() is const, so it has to cast that away to hand the array out.
    i32 px[4] = {};
    window_target target() const
    {
        window_target t = {};
        t.dc = dc;
        t.window_width = W;
        t.window_height = H;
        // Asks for the 24-bit form whatever the display offers; tests of the 16, 8 and 4-bit forms
        // must set it back to 0.
        t.always_24bit = 1;
        t.area_px_out = const_cast<i32 *>(px);
        return t;
    }
    void TearDown() override
    {
        // The device draws into dc, so it is closed while dc still exists. dc is null here when
        // the test has already deleted it.
        PF_close_device();
        if (dc)
            DeleteDC(dc);
        pf_library_test::TearDown();
    }
    void window(gdi_window_caps caps = {}) { dc = gdi_window_dc("windev_test", W, H, &caps); }
    // One page: a translucent rectangle over an opaque one, on a transparent page.
    static int draw_page(double opacity = 0.5)
    {
        if (!PF_gc_color_flat(0.9, 0.3, 0.1) || !PF_gc_opacity_flat(1) || !PF_rect(4, 4, 30, 20))
            return 0;
        gob *below = PF_draw(PF_path());
        if (!PF_gc_color_flat(0.1, 0.5, 0.8) || !PF_gc_opacity_flat(opacity) || !PF_rect(20, 12, 36, 30)) {
            // PF_over has not been reached, so this early exit has to drop the reference itself.
            PF_dec_ref_gob(below);
            return 0;
        }
        return PF_render(PF_over(PF_path(), below));
    }
    // The same page through "memory_image": RGB bytes and opacity.
    std::vector<u8> reference(double opacity = 0.5)
    {
        // Four bytes a pixel, with rows W * 4 = 256 bytes apart. Pixel i therefore starts at 4 * i
        // here and at 3 * i in the window canvas.
        std::vector<u8> pixels((size_t)W * H * 4);
        memory_image_desc d = {W, H, 1, 1, 3, 8, W * 4, 1, "RGB", pixels.data()};
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this
        // method returns a vector.
        EXPECT_EQ(PF_device("memory_image", &d, 0, 0, W, H), 1) << PF_error();
        EXPECT_EQ(draw_page(opacity), 1) << PF_error();
        PF_close_device();
        return pixels;
    }
};

// Opens the device through pri_open_device rather than PF_device, so that the record's size and
// matrix can be read directly. Areas in mm count y upwards from the window's bottom, while boxes
// count pixels downwards from its top.
TEST_F(windev, placement_in_the_window)
{
    window();
    // The row {2, 1, 5, 6} at 4 dots per mm: left 2 * 4 = 8, right 5 * 4 = 20, top 48 - 6 * 4 =
    // 24, bottom 48 - 1 * 4 = 44. The offsets -8 and 24 are relative to the area's own top-left
    // corner, so they stay the same when the box moves to the window's corner.
    struct row {
        double area[4];
        i32 in_pixels, place;
        i32 box[4];   // left, top, right, bottom
        double tx, ty;
    } rows[] = {
        // 4 dots per mm, 100 mm square in a 64 x 48 window: limited to the window.
        {{0, 0, 100, 100}, 0, 1, {0, 0, 64, 48}, 0, 48},
        // Reversed pairs are swapped; the area moves to the top-left corner.
        {{5, 6, 2, 1}, 0, 0, {0, 0, 12, 20}, -8, 48 - 24},
        {{2, 1, 5, 6}, 0, 1, {8, 24, 20, 44}, -8, 48 - 24},
        // Left of the window: the 1 x 1 area outside it.
        {{-30, 0, -20, 10}, 0, 1, {64, 48, 65, 49}, 0, 48 - 8},
        // Window pixels.
        {{10, 5, 30, 25}, 1, 1, {10, 5, 30, 25}, -10, 48 - 5},
    };
    for (const row &r : rows) {
        // Drops the previous row's parameters, so that each row is judged on its own area and
        // resolution.
        pri_clear_params();
        const char *names[4] = {"image_area_min_x", "image_area_min_y", "image_area_max_x", "image_area_max_y"};
        for (int i = 0; i < 4; i++)
            pri_set_param(names[i], nullptr, r.area[i]);
        pri_set_param("resolution_x", nullptr, 4);
        pri_set_param("resolution_y", nullptr, 4);
        window_target t = target();
        t.area_in_pixels = r.in_pixels;
        t.place_at_area = r.place;
        device_record *d = pri_open_device("win_dev", 1, &t);
        ASSERT_NE(d, nullptr) << err_code();
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(px[i], r.box[i]) << r.area[0] << " side " << i;
        EXPECT_EQ(d->width, r.box[2] - r.box[0]);
        EXPECT_EQ(d->height, r.box[3] - r.box[1]);
        EXPECT_DOUBLE_EQ(d->default_matrix[4], r.tx);
        EXPECT_DOUBLE_EQ(d->default_matrix[5], r.ty);
        EXPECT_FLOAT_EQ(t.area_mm_out[0], r.box[0] / 4.0f);
        // The area is reported in mm as it was placed, not as asked for. In the reversed row the
        // box top is 0, so the upper edge is 48 / 4 = 12 mm although the requested area ended at
        // 6.
        EXPECT_FLOAT_EQ(t.area_mm_out[3], (48 - r.box[1]) / 4.0f);
        EXPECT_EQ(t.window_height_out, 48);
        EXPECT_EQ(d->ops->device_query(d), 0);
        // The test holds this device itself, so it destroys it before the next row opens another.
        d->ops->destroy(d);
    }
}

// Each row pairs a display with the bits per pixel expected in the drawn bitmap. The last repeats
// the 8-bit display with always_24bit set, which must win over the display's depth.
TEST_F(windev, bitmap_form_from_the_display)
{
    struct row {
        gdi_window_caps caps;
        i32 always_24, bits;
    } rows[] = {
        {{24, 0, 0, 0, 0}, 0, 24},
        {{16, 0, 0, 0, 0}, 0, 16},
        {{8, 0, 1, 0, 0}, 0, 8},
        {{4, 16, 0, 0, 0}, 0, 4},
        {{8, 0, 1, 0, 0}, 1, 24},
    };
    for (const row &r : rows) {
        window(r.caps);
        // Resolution from the display: 64 pixels over 16 mm.
        window_target t = target();
        t.always_24bit = r.always_24;
        // No resolution parameter is set, so 16 x 12 mm at 4 pixels per mm gives exactly the 64 x
        // 48 window.
        ASSERT_EQ(PF_device("win_dev", &t, 0, 0, 16, 12), 1) << PF_error();
        EXPECT_FLOAT_EQ(t.x_resolution_out, 4);
        EXPECT_EQ(t.palette_out != nullptr, r.bits == 8);
        ASSERT_EQ(PF_gc_color_flat(0, 1, 0), 1);
        ASSERT_EQ(PF_rect(0, 0, 16, 12), 1);
        ASSERT_EQ(PF_render(PF_path()), 1) << PF_error();
        const gdi_log *log = gdi_dc_log(dc);
        EXPECT_EQ(log->last_bits, r.bits);
        EXPECT_EQ(log->palette_realizes > 0, r.bits == 8);
        int w, h;
        const BYTE *c = gdi_canvas(dc, &w, &h);
        EXPECT_EQ(c[1], 255);   // full green stays full green in every form
        EXPECT_EQ(c[0], 0);
        PF_close_device();
        DeleteDC(dc);
        // TearDown would delete the context a second time if the pointer were left set.
        dc = nullptr;
    }
}

// 24-bit pages copy the rendered colours: the window shows exactly what "memory_image" holds,
// whether drawn row by row or at the page's end.
TEST_F(windev, pages_match_the_memory_image)
{
    std::vector<u8> ref = reference();
    for (int rows = 0; rows < 2; rows++) {
        window();
        window_target t = target();
        t.draw_rows = rows;
        // One pixel per unit, so the page's coordinates land on the same pixels as in the
        // reference.
        ASSERT_EQ(PF_set_dev_param("resolution_x", nullptr, 1), 1);
        ASSERT_EQ(PF_set_dev_param("resolution_y", nullptr, 1), 1);
        ASSERT_EQ(PF_device("win_dev", &t, 0, 0, W, H), 1) << PF_error();
        ASSERT_EQ(draw_page(), 1) << PF_error();
        // Row mode makes one call for each of the 48 rows; otherwise a single call carries the
        // whole page.
        EXPECT_EQ(gdi_dc_log(dc)->stretch_calls, rows ? H : 1);
        int w, h;
        const BYTE *c = gdi_canvas(dc, &w, &h);
        // Differing bytes are counted and checked once, so a broken page gives one failure and not
        // up to 64 * 48 * 3 = 9216.
        int bad = 0;
        for (size_t i = 0; i < (size_t)W * H; i++)
            for (int k = 0; k < 3; k++)
                bad += c[3 * i + k] != ref[4 * i + k];
        EXPECT_EQ(bad, 0) << "row mode " << rows;
        PF_close_device();
        DeleteDC(dc);
        dc = nullptr;
    }
}

// Through the mask, transparent pixels leave the window as it was (white); with blending the
// translucent rectangle lies half over white.
TEST_F(windev, transparency_and_blending)
{
    std::vector<u8> ref = reference();
    for (int blend = 0; blend < 2; blend++) {
        window();
        window_target t = target();
        t.transparency = 1;
        t.blend = blend;
        t.background = 0xffffff;
        ASSERT_EQ(PF_set_dev_param("resolution_x", nullptr, 1), 1);
        ASSERT_EQ(PF_set_dev_param("resolution_y", nullptr, 1), 1);
        ASSERT_EQ(PF_device("win_dev", &t, 0, 0, W, H), 1) << PF_error();
        ASSERT_EQ(draw_page(), 1) << PF_error();
        int w, h;
        const BYTE *c = gdi_canvas(dc, &w, &h);
        for (size_t i = 0; i < (size_t)W * H; i++) {
            u8 a = ref[4 * i + 3];
            for (int k = 0; k < 3; k++) {
                int v = c[3 * i + k], r = ref[4 * i + k];
                if (a == 0) {
                    ASSERT_EQ(v, 255) << i;
                } else if (a == 255) {
                    ASSERT_EQ(v, r) << i;
                } else if (blend) {
                    // The colour laid over white: r = 26 with a = 128 gives (26 * 128 + 255 * 127)
                    // / 255, about 140. The tolerance leaves room for one level of rounding.
                    ASSERT_NEAR(v, (r * a + 255 * (255 - a)) / 255.0, 1.01) << i;
                } else {
                    ASSERT_TRUE(v == r || v == 255) << i;   // dithered through the mask
                }
            }
        }
        PF_close_device();
        DeleteDC(dc);
        dc = nullptr;
    }
}

// The dithered forms keep a flat colour's average over a dither cell.
TEST_F(windev, dithered_forms_keep_the_average_colour)
{
    struct row {
        gdi_window_caps caps;
        double tolerance;
    } rows[] = {{{16, 0, 0, 0, 0}, 2.5}, {{8, 0, 1, 0, 0}, 4}, {{4, 16, 0, 0, 0}, 40}};
    // On the 0 to 255 scale these are 89.25, 153 and 204. The 4-bit form has at most 16 colours to
    // mix them from, hence its much wider tolerance.
    const double colour[3] = {0.35, 0.6, 0.8};
    for (const row &r : rows) {
        window(r.caps);
        window_target t = target();
        t.always_24bit = 0;
        ASSERT_EQ(PF_set_dev_param("resolution_x", nullptr, 1), 1);
        ASSERT_EQ(PF_set_dev_param("resolution_y", nullptr, 1), 1);
        ASSERT_EQ(PF_device("win_dev", &t, 0, 0, W, H), 1) << PF_error();
        ASSERT_EQ(PF_gc_color_flat(colour[0], colour[1], colour[2]), 1);
        ASSERT_EQ(PF_rect(0, 0, W, H), 1);
        ASSERT_EQ(PF_render(PF_path()), 1) << PF_error();
        int w, h;
        const BYTE *c = gdi_canvas(dc, &w, &h);
        for (int k = 0; k < 3; k++) {
            // A single dithered pixel may be far from the colour, so only the mean of a 32 x 32
            // block, 1024 pixels, is compared.
            double sum = 0;
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 32; x++)
                    sum += c[((size_t)y * W + x) * 3 + k];
            EXPECT_NEAR(sum / 1024, colour[k] * 255, r.tolerance) << r.caps.bits_per_pixel << " channel " << k;
        }
        PF_close_device();
        DeleteDC(dc);
        dc = nullptr;
    }
}

TEST_F(windev, errors)
{
    window();
    EXPECT_EQ(PF_device("win_dev", nullptr, 0, 0, 10, 10), 0);
    EXPECT_EQ(PF_error_num(), 1301190);
    // A pending error is not replaced by a later one, so it is cleared before the next case reads
    // its number.
    err_clear();
    window_target t = target();
    // The unknown name is accepted when it is set and refused only when the device opens.
    ASSERT_EQ(PF_set_dev_param("output_color_tag", "no such space", 0), 1);
    EXPECT_EQ(PF_device("win_dev", &t, 0, 0, 10, 10), 0);
    EXPECT_EQ(PF_error_num(), 1301012);
    err_clear();
    pri_clear_params();
    // Only one of the four area sides is given, and opening has to fail on that.
    pri_set_param("image_area_min_x", nullptr, 0);
    EXPECT_EQ(pri_open_device("win_dev", 1, &t), nullptr);
    EXPECT_EQ(err_code(), 701001);
    err_clear();
}

// Runs the same small page again and again, failing allocation 1, then 2, and so on, until a run
// finishes before its chosen allocation is reached. If a run needed 120 allocations, n = 121 would
// be the first not to fire and would end the loop.
TEST_F(windev, each_allocation_failing_in_turn)
{
    gdi_window_caps caps = {8, 0, 1, 0, 0};
    window(caps);
    for (i32 n = 1; n < 500; n++) {
        window_target t = target();
        t.always_24bit = 0;
        t.transparency = 1;
        t.blend = 1;
        PF_set_dev_param("resolution_x", nullptr, 1);
        PF_set_dev_param("resolution_y", nullptr, 1);
        // Armed after the parameters are set, so that counting starts with the opening of the
        // device.
        pool_fail_at(rip.pool, n);
        int ok = PF_device("win_dev", &t, 0, 0, 20, 10) && PF_gc_color_flat(1, 0, 0) && PF_rect(0, 0, 5, 5) &&
                 PF_render(PF_path());
        bool fired = !pool_fail_armed(rip.pool);
        // Disarmed before the clean-up below, which must not meet the failure itself.
        pool_fail_at(rip.pool, 0);
        // A failure that fired may still leave ok set; what is not allowed is a failed call
        // without an error number.
        if (!ok) {
            EXPECT_NE(PF_error_num(), 0) << "allocation " << n;
        }
        PF_close_device();
        err_clear();
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1);
        if (!fired) {
            // With no allocation refused, the page has to succeed; otherwise the sweep would have
            // tested a page that never works.
            EXPECT_EQ(ok, 1);
            break;
        }
    }
}

}  // namespace
