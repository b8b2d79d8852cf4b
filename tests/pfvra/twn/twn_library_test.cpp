// Scanning through the library's exports: the sources are registered on first use, and a scanned
// image drawn at its own size gives the source's pixels.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "platform/twain/tw_manager.h"
#include "tests/pfvra/api/api_fixture.h"
#include "tests/pfvra/twn/twn_test_source.h"

namespace {

class twn_library : public api_memory_device<13, 11> {
protected:
    twn_test_image image;
    void SetUp() override
    {
        tw_manager_clear();
        tw_manager_set_installed(1);
        image.units = TWUN_CENTIMETERS;
        image.x_res = image.y_res = 10;   // one pixel a millimetre, as the page
        twn_test_install(0, image);
        api_memory_device::SetUp();
    }
    void TearDown() override
    {
        api_memory_device::TearDown();
        tw_manager_set_installed(0);
        tw_manager_clear();
        w32_message_clear();
    }
};

TEST_F(twn_library, a_scan_registers_the_sources_and_draws_the_source_pixels)
{
    // Pixels in the render space RGB reach the RGB page unchanged.
    ASSERT_EQ(PF_set_render_color_space("RGB"), 1);
    gob *img = PF_scan("Test Scanner");
    ASSERT_NE(img, nullptr) << PF_error();
    image_info info = {};
    ASSERT_EQ(PF_image_info(img, &info), 1);
    EXPECT_EQ(info.width_px, 13);
    EXPECT_EQ(info.height_px, 11);
    EXPECT_STREQ(info.type, "twain");
    ASSERT_EQ(PF_gc_image_transform_style(0, 1, 1, 0), 1);
    ASSERT_EQ(PF_render(img), 1) << PF_error();
    for (size_t i = 0; i < 13 * 11 * 3; i++)
        ASSERT_EQ(pixels[i], image.samples8[i]) << i;
    EXPECT_EQ(tw_manager_open_sources(), 0);
    EXPECT_EQ(tw_manager_is_open(), 0);
    int count = 8;
    char names[8][32];
    ASSERT_EQ(PF_scanner_names(&count, names), 1);
    bool source = false, any = false;
    for (int i = 0; i < count; i++)
        source = source || !strcmp(names[i], "Test Scanner"), any = any || !strcmp(names[i], "twain");
    EXPECT_TRUE(source && any);
    char **list = nullptr;
    int n = PF_scanner_properties("twain", &list);
    ASSERT_GE(n, 10) << PF_error();
    std::string product;
    for (int i = 0; i < n; i++)
        if (!strcmp(list[2 * i], "product_name"))
            product = list[2 * i + 1];
    EXPECT_EQ(product, "Test Scanner");
    PF_free_image_properties(list);
    EXPECT_EQ(tw_manager_open_sources(), 0);
}

TEST_F(twn_library, without_a_source_manager_a_scanner_name_is_refused)
{
    tw_manager_set_installed(0);
    EXPECT_EQ(PF_scan("Test Scanner"), nullptr);
    EXPECT_EQ(PF_error_num(), 1301046);
    err_clear();
}

} // namespace
