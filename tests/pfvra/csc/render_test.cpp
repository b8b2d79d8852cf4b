// The render colour state: modes, pending settings and the render-to-device converter.
#include <string>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "tests/support/pf_test.h"

namespace {

class csc_render_test : public pf_lib_test {
protected:
    void SetUp() override
    {
        pf_lib_test::SetUp();
        csc_init();
        csc_render_init();
    }
    void TearDown() override
    {
        csc_render_exit();
        csc_exit();
        pf_lib_test::TearDown();
    }
};

TEST_F(csc_render_test, start_up_renders_in_lab)
{
    EXPECT_EQ(csc_render_space(), CSC_LAB);
    csc_converter *c = csc_to_render_converter(CSC_RGB, nullptr), *shared = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    EXPECT_EQ(c, shared);
    csc_release(c);
    csc_release(shared);
    // Neither a space nor a converter: a new 3-in 3-out identity.
    c = csc_to_render_converter(0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(csc_stage_count(c), 0);
    EXPECT_EQ(c->refs, 1);
    csc_release(c);
}

TEST_F(csc_render_test, render_space_names)
{
    struct { const char *name; int ok, code, space; } cases[] = {
        {"Lab", 1, 0, CSC_LAB}, {"lab", 0, CSC_ERR_BAD_RENDER_SPACE, CSC_LAB},
        {"RGB", 1, 0, CSC_RGB}, {"CMYK_image_setter", 0, CSC_ERR_RENDER_IMAGE_SETTER, CSC_RGB},
        {"unmapped", 1, 0, 0},
    };
    for (auto &t : cases) {
        err_clear();
        EXPECT_EQ(csc_set_render_space(t.name, nullptr, nullptr), t.ok) << t.name;
        EXPECT_EQ(err_code(), t.code) << t.name;
        EXPECT_EQ(csc_render_space(), t.space) << t.name;
    }
    err_clear();
}

TEST_F(csc_render_test, device_mode_uses_device_space)
{
    ASSERT_TRUE(csc_set_render_space("device", nullptr, nullptr));
    // Device mode with device space 0: no converter out of the render space.
    csc_set_device_space(0, nullptr);
    EXPECT_EQ(csc_from_render_converter(CSC_RGB, nullptr), nullptr);
    EXPECT_EQ(err_code(), CSC_ERR_DEVICE_SPACE);
    err_clear();
    ASSERT_TRUE(csc_set_render_space("device", nullptr, nullptr));
    csc_set_device_space(CSC_RGB, nullptr);
    EXPECT_EQ(csc_render_space(), CSC_RGB);
    csc_converter *r2d = csc_render_to_device(), *rgb = csc_space_converter(CSC_RGB, CSC_RGB, 0);
    EXPECT_EQ(r2d, rgb);
    csc_release(r2d);
    csc_release(rgb);
    csc_converter *out = (csc_converter *)1;
    int flag = 0;
    ASSERT_TRUE(csc_device_output_converter(&out, &flag, 1));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(flag, 1);
    ASSERT_TRUE(csc_device_output_converter(&out, &flag, 0));
    EXPECT_EQ(flag, 1);
}

TEST_F(csc_render_test, unmapped_keeps_positions_in_ranges)
{
    csc_set_render_space("unmapped", nullptr, nullptr);
    csc_set_device_space(CSC_CMY, nullptr);
    csc_converter *c = csc_to_render_converter(CSC_RGB, nullptr);
    ASSERT_NE(c, nullptr);
    f32 in[3] = {0.2f, 0.4f, 0.6f}, out[8];
    ASSERT_TRUE(csc_convert_colour(c, in, out));
    EXPECT_NEAR(out[0], 0.2f, 1e-6);
    EXPECT_NEAR(out[1], 0.4f, 1e-6);
    EXPECT_NEAR(out[2], 0.6f, 1e-6);
    csc_release(c);
    // From "YCbCr" into an "RGB" device: channel ranges map onto each other linearly.
    csc_set_device_space(CSC_RGB, nullptr);
    c = csc_to_render_converter(CSC_YCBCR, nullptr);
    f32 y[3] = {255, -128, 127};
    ASSERT_TRUE(csc_convert_colour(c, y, out));
    EXPECT_NEAR(out[0], 1, 1e-6);
    EXPECT_NEAR(out[1], 0, 1e-6);
    EXPECT_NEAR(out[2], 1, 1e-6);
    csc_release(c);
    // No device space and no device converter: a numbered error.
    csc_set_device_space(0, nullptr);
    EXPECT_EQ(csc_to_render_converter(CSC_RGB, nullptr), nullptr);
    EXPECT_EQ(err_code(), CSC_ERR_UNMAPPED_NO_DEVICE);
    err_clear();
}

TEST_F(csc_render_test, pending_settings_and_cache)
{
    // Two settings before a query: only the second counts; the first's converters are released.
    csc_converter *p = csc_new(3, 3), *q = csc_new(3, 3);
    csc_set_input_space(p, CSC_RGB);
    csc_set_input_space(q, CSC_RGB);
    csc_retain(p);
    ASSERT_TRUE(csc_set_render_space("Lab", p, nullptr));
    ASSERT_TRUE(csc_set_render_space("RGB", q, nullptr));
    EXPECT_EQ(p->refs, 1);
    csc_release(p);
    EXPECT_EQ(csc_render_space(), CSC_RGB);

    // The cached render-to-device converter survives setting the same name again.
    csc_set_device_space(CSC_CMY, nullptr);
    csc_converter *a = csc_render_to_device();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(csc_set_render_space("RGB", nullptr, nullptr));
    csc_converter *b = csc_render_to_device();
    EXPECT_EQ(a, b);
    csc_release(b);
    // Device output in named mode without want: no converter and flag 0.
    csc_converter *out = (csc_converter *)1;
    int flag = 1;
    ASSERT_TRUE(csc_device_output_converter(&out, &flag, 0));
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(csc_device_output_converter(&out, &flag, 1));
    EXPECT_EQ(flag, 1);
    EXPECT_NE(out, nullptr);
    f32 in[3] = {0.25f, 0.5f, 1}, o[8];
    ASSERT_TRUE(csc_convert_colour(out, in, o));
    EXPECT_NEAR(o[0], 0.75f, 1e-4);
    csc_release(out);
    csc_release(a);
    // A flush drops the cache; the next query builds a new converter that converts the same.
    csc_flush_cache();
    csc_converter *c = csc_render_to_device();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(csc_convert_colour(c, in, o));
    EXPECT_NEAR(o[2], 0, 1e-4);
    csc_release(c);
}

TEST_F(csc_render_test, custom_render_space_through_converters)
{
    // A custom render space "ink" described by a converter from RGB and one back to RGB.
    csc_converter *to = csc_new(3, 3), *from = csc_new(3, 3);
    static const int ch[3] = {0, 1, 2};
    static const f32 half[12] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0};
    static const f32 twice[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    static const csc_bound b[3] = {{0, 1}, {0, 1}, {0, 1}};
    csc_set_input_space(to, CSC_RGB);
    csc_set_output_name(to, "ink");
    csc_add_matrix(to, 3, ch, 3, ch, 1, half, b, 8, 0, 0);
    csc_build(to);
    csc_set_input_space_named(from, "ink", 3, b);
    csc_set_output_space(from, CSC_RGB);
    csc_add_matrix(from, 3, ch, 3, ch, 0, twice, b, 8, 0, 0);
    csc_build(from);
    ASSERT_TRUE(csc_set_render_space(nullptr, to, from));
    csc_set_device_space(CSC_CMY, nullptr);
    EXPECT_EQ(csc_render_space(), 0);
    csc_converter *in = csc_to_render_converter(CSC_RGB, nullptr);
    ASSERT_NE(in, nullptr);
    f32 v[3] = {0.2f, 0.4f, 0.8f}, o[8];
    ASSERT_TRUE(csc_convert_colour(in, v, o));
    EXPECT_NEAR(o[1], 0.2f, 1e-5);
    csc_converter *dev = csc_render_to_device();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(csc_convert_colour(dev, o, o));
    EXPECT_NEAR(o[0], 0.8f, 1e-4);
    EXPECT_NEAR(o[2], 0.2f, 1e-4);
    csc_release(dev);
    csc_release(in);
}

// A custom render space set without its converters, or a device mode whose device has neither a
// table space nor a converter, fails the queries with a numbered error, not a silent none.
TEST_F(csc_render_test, missing_converters_give_a_numbered_error)
{
    ASSERT_TRUE(csc_set_render_space(nullptr, nullptr, nullptr));
    EXPECT_EQ(csc_to_render_converter(CSC_RGB, nullptr), nullptr);
    EXPECT_EQ(err_code(), CSC_ERR_NO_BUILDER);
    err_clear();
    EXPECT_EQ(csc_from_render_converter(CSC_RGB, nullptr), nullptr);
    EXPECT_EQ(err_code(), CSC_ERR_NO_BUILDER);
    err_clear();
    ASSERT_TRUE(csc_set_render_space("device", nullptr, nullptr));
    csc_set_device_space(0, nullptr);
    EXPECT_EQ(csc_to_render_converter(CSC_RGB, nullptr), nullptr);
    EXPECT_EQ(err_code(), CSC_ERR_NO_BUILDER);
    err_clear();
}

// A setting made after an earlier one was applied keeps the other setter's converters: a custom
// device keeps its converter when the render space changes, a custom render space its
// converters when a device is opened.
TEST_F(csc_render_test, later_settings_keep_the_other_converters)
{
    static const int ch[3] = {0, 1, 2};
    static const csc_bound b[3] = {{0, 1}, {0, 1}, {0, 1}};
    static const f32 half[9] = {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f};
    static const f32 twice[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    // A device whose space is custom, reached from "RGB".
    csc_converter *dev = csc_new(3, 3);
    csc_set_input_space(dev, CSC_RGB);
    csc_set_output_name(dev, "press");
    csc_add_matrix(dev, 3, ch, 3, ch, 0, half, b, 8, 0, 0);
    ASSERT_TRUE(csc_build(dev));
    csc_set_device_space(0, dev);
    ASSERT_TRUE(csc_set_render_space("RGB", nullptr, nullptr));
    EXPECT_EQ(csc_render_space(), CSC_RGB);
    ASSERT_TRUE(csc_set_render_space("Lab", nullptr, nullptr));
    EXPECT_EQ(csc_render_space(), CSC_LAB);
    csc_converter *r2d = csc_render_to_device();
    ASSERT_NE(r2d, nullptr);
    EXPECT_EQ(csc_output_space_name(r2d), std::string("press"));
    csc_release(r2d);

    // A custom render space, then a device opened with a table space.
    csc_converter *to = csc_new(3, 3), *from = csc_new(3, 3);
    csc_set_input_space(to, CSC_RGB);
    csc_set_output_name(to, "ink");
    csc_add_matrix(to, 3, ch, 3, ch, 0, half, b, 8, 0, 0);
    ASSERT_TRUE(csc_build(to));
    csc_set_input_space_named(from, "ink", 3, b);
    csc_set_output_space(from, CSC_RGB);
    csc_add_matrix(from, 3, ch, 3, ch, 0, twice, b, 8, 0, 0);
    ASSERT_TRUE(csc_build(from));
    ASSERT_TRUE(csc_set_render_space(nullptr, to, from));
    EXPECT_EQ(csc_render_space(), 0);
    csc_set_device_space(CSC_CMY, nullptr);
    csc_converter *in = csc_to_render_converter(CSC_RGB, nullptr);
    ASSERT_NE(in, nullptr);
    f32 v[3] = {0.2f, 0.4f, 0.8f}, o[8];
    ASSERT_TRUE(csc_convert_colour(in, v, o));
    EXPECT_NEAR(o[2], 0.4f, 1e-5);
    csc_release(in);
    r2d = csc_render_to_device();
    ASSERT_NE(r2d, nullptr);
    EXPECT_EQ(csc_output_space(r2d), CSC_CMY);
    csc_release(r2d);
}

// A converter with stages between two table spaces is a conversion of its own: into the render
// space it runs before the conversion from its output space, out of the render space after the
// conversion into its input space, and in device mode likewise.  Only a converter without
// stages stands for its space.
TEST_F(csc_render_test, converters_between_table_spaces_keep_their_stages)
{
    static const int ch[3] = {0, 1, 2};
    static const csc_bound b[3] = {{0, 1}, {0, 1}, {0, 1}};
    static const f32 swap_dim[9] = {0, 0.5f, 0, 0.5f, 0, 0, 0, 0, 0.5f};   // r' = g/2, g' = r/2, b' = b/2
    csc_converter *rgb_map = csc_new(3, 3);
    csc_set_input_space(rgb_map, CSC_RGB);
    csc_set_output_space(rgb_map, CSC_RGB);
    csc_add_matrix(rgb_map, 3, ch, 3, ch, 0, swap_dim, b, 8, 0, 0);
    ASSERT_TRUE(csc_build(rgb_map));
    csc_converter *to_lab = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    csc_converter *rgb_to_lab_map = csc_concat(rgb_map, to_lab);   // RGB -> Lab with the map first
    ASSERT_NE(rgb_to_lab_map, nullptr);
    csc_converter *plain = csc_new(3, 3);   // RGB -> RGB without stages: stands for RGB
    csc_set_input_space(plain, CSC_RGB);
    csc_set_output_space(plain, CSC_RGB);
    ASSERT_TRUE(csc_build(plain));

    const f32 rgb[3] = {0.8f, 0.2f, 0.6f}, mapped[3] = {0.1f, 0.4f, 0.3f};
    auto lab_of = [&](const f32 *v, f32 *out) { ASSERT_TRUE(csc_convert_colour(to_lab, v, out)); };
    f32 want_mapped[8], want_plain[8], got[8];
    lab_of(mapped, want_mapped);
    lab_of(rgb, want_plain);
    struct { const char *name; csc_converter *map; const f32 *want; } into[] = {
        {"RGB to RGB map", rgb_map, want_mapped},
        {"RGB to Lab map", rgb_to_lab_map, want_mapped},
        {"RGB without stages", plain, want_plain},
    };
    for (const char *mode : {"Lab", "device"}) {
        ASSERT_TRUE(csc_set_render_space(mode, nullptr, nullptr));
        csc_set_device_space(CSC_LAB, nullptr);
        for (auto &k : into) {
            csc_converter *c = csc_to_render_converter(0, k.map);
            ASSERT_NE(c, nullptr) << mode << ", " << k.name;
            f32 v[8] = {rgb[0], rgb[1], rgb[2]};
            ASSERT_TRUE(csc_convert_colour(c, v, got));
            for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i], k.want[i], 0.02f) << mode << ", " << k.name << " " << i;
            csc_release(c);
        }
    }
    // Out of the render space (Lab) into the map: Lab -> RGB, then the map's stages.
    ASSERT_TRUE(csc_set_render_space("Lab", nullptr, nullptr));
    csc_converter *out = csc_from_render_converter(0, rgb_map);
    ASSERT_NE(out, nullptr);
    f32 lab[8] = {want_plain[0], want_plain[1], want_plain[2]};
    ASSERT_TRUE(csc_convert_colour(out, lab, got));
    for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i], mapped[i], 0.002f) << i;
    csc_release(out);
    csc_release(plain);
    csc_release(rgb_to_lab_map);
    csc_release(to_lab);
    csc_release(rgb_map);
}

}  // namespace
