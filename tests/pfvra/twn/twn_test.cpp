// The scanner client against the test source: known images in every sample layout read back
// through the image source, the transfer size, units, properties, each failing step, the choice
// among several sources, long names, the next page of a feeder and each allocation failing.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/images/images.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/twn/twn_private.h"
#include "platform/twain/tw_manager.h"
#include "tests/pfvra/twn/twn_test_source.h"
#include "tests/support/image_test.h"
#include "tests/support/pf_fail_each.h"

namespace {

class twn_test : public image_test {
protected:
    twn_test_image images[3];

    void SetUp() override
    {
        image_test::SetUp();
        tw_manager_clear();
        tw_manager_set_installed(1);
        twain_start();
        w32_message_clear();
    }
    void TearDown() override
    {
        twain_free_sources();
        tw_manager_set_installed(0);
        tw_manager_clear();
        w32_message_clear();
        image_test::TearDown();
    }
    void install(int n = 1)
    {
        for (int i = 0; i < n; i++)
            twn_test_install(i, images[i]);
    }
    image_source *scan(const char *name = "Test Scanner", csc_converter *map = nullptr, int space = 0)
    {
        if (!twain_register_sources())
            return nullptr;
        return image_handler_open(IMAGE_KIND_SCANNER, name, nullptr, map, space);
    }
    // Every pixel, as one reader asking rows in any order (random) or one going down once.
    static int read_all(image_source *s, std::vector<uint32_t> &px, bool random)
    {
        image_description d, got;
        s->ops->info(s, &d);
        d.flags = random ? IMAGE_RANDOM : 0;
        if (!s->ops->use_begin(s, &d) || !s->ops->prepare(s, &got))
            return 0;
        px.assign((size_t)d.width * d.height, 0);
        int ok = 1;
        for (int y = 0; y < d.height && ok; y++) {
            card_buffer *b = s->ops->get_row(s, y, 0, d.width, 1);
            uint32_t *p = b ? card_buffer_pixels(b) : nullptr;
            ok = p != nullptr;
            if (p)
                memcpy(&px[(size_t)y * d.width], p, (size_t)d.width * 4);
            if (b)
                card_buffer_unpixels(b), card_buffer_drop(b);
        }
        s->ops->rows_done(s);
        s->ops->use_end(s);
        return ok;
    }
    // The pixel the library makes of the test image's pixel i: render space RGB for colour,
    // Lab for grey (both without conversion).
    static uint32_t expected(const twn_test_image &im, size_t i)
    {
        int bits = im.bits == 24 ? 8 : im.bits;
        const uint8_t *v = &im.samples8[i * im.samples];
        if (im.samples == 1)
            return twn_test_expected(v[0], bits) | 0xFF808000u;
        return twn_test_expected(v[0], bits) | (uint32_t)twn_test_expected(v[1], bits) << 8 |
               (uint32_t)twn_test_expected(v[2], bits) << 16 | 0xFF000000u;
    }
    void closed_everything()
    {
        EXPECT_EQ(tw_manager_open_sources(), 0);
        EXPECT_EQ(tw_manager_is_open(), 0);
    }
    // An open that failed with its number and left nothing open.
    void refused(image_source *s, int code)
    {
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err_code(), code);
        err_clear();
        closed_everything();
    }
};

struct layout_case {
    int samples, bits;
    bool planar;
    int rows_per_block, width, height;
};

TEST_F(twn_test, known_images_read_back_in_every_layout_and_access)
{
    const layout_case cases[] = {
        {3, 8, false, 4, 13, 11},  {3, 16, false, 5, 9, 7},  {1, 24, false, 3, 10, 8},
        {1, 1, false, 3, 13, 9},   {1, 2, false, 2, 11, 5},  {1, 4, false, 4, 7, 9},
        {1, 12, false, 3, 13, 7},  {3, 8, true, 4, 13, 11},  {3, 16, true, 2, 5, 6},
        {1, 8, true, 5, 6, 12},    {3, 4, false, 100, 17, 3},
    };
    for (const layout_case &c : cases)
        for (bool random : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.samples << "x" << c.bits << (c.planar ? " planar" : "")
                                              << (random ? " random" : " in order"));
            render_space(c.samples == 1 ? "Lab" : "RGB");
            tw_manager_clear();
            images[0] = twn_test_image{};
            twn_test_image &im = images[0];
            im.samples = c.samples, im.bits = c.bits, im.planar = c.planar;
            im.rows_per_block = c.rows_per_block, im.width = c.width, im.height = c.height;
            install();
            image_source *s = scan();
            ASSERT_NE(s, nullptr) << err_code();
            std::vector<uint32_t> px;
            ASSERT_EQ(read_all(s, px, random), 1) << err_code();
            auto *ts = (twain_source *)s;
            // A single reader going down a chunky image reads the source's blocks directly.
            EXPECT_EQ(ts->raster == nullptr, !random && !c.planar);
            for (size_t i = 0; i < px.size(); i++)
                ASSERT_EQ(px[i], expected(im, i)) << "pixel " << i;
            EXPECT_EQ(twn_test_seen_by(0).show_ui, 1);
            EXPECT_EQ(twn_test_seen_by(0).pixel_types, 3);
            image_source_release(s);
            closed_everything();
            EXPECT_EQ(err_code(), 0);
            twain_free_sources();
            image_handlers_stop();
            image_handlers_start();
        }
}

TEST_F(twn_test, transfer_buffer_follows_the_source_within_the_limit)
{
    struct {
        TW_UINT32 preferred, minimum, maximum;
        int width;
        TW_UINT32 buffer;
        int code;
    } cases[] = {
        {TWON_DONTCARE32, TWON_DONTCARE32, TWON_DONTCARE32, 13, 32768, 0},
        {1000, 100, 5000, 13, 1000, 0},
        {100000, TWON_DONTCARE32, TWON_DONTCARE32, 13, 32768, 0},
        {TWON_DONTCARE32, 65536, TWON_DONTCARE32, 13, 0, TWN_ERR_BUFFER_LIMIT},
        // A row longer than the limit: one row a block when the source allows it.
        {TWON_DONTCARE32, TWON_DONTCARE32, TWON_DONTCARE32, 6000, 36000, 0},
        {TWON_DONTCARE32, TWON_DONTCARE32, 32768, 6000, 0, TWN_ERR_BUFFER_LIMIT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.preferred);
        tw_manager_clear();
        images[0] = twn_test_image{};
        images[0].preferred = c.preferred, images[0].minimum = c.minimum, images[0].maximum = c.maximum;
        images[0].width = c.width, images[0].height = 3, images[0].bits = 16;
        install();
        image_source *s = scan();
        if (c.code) {
            refused(s, c.code);
            continue;
        }
        ASSERT_NE(s, nullptr) << err_code();
        std::vector<uint32_t> px;
        EXPECT_EQ(read_all(s, px, true), 1);
        EXPECT_EQ(twn_test_seen_by(0).buffer, c.buffer);
        image_source_release(s);
    }
}

TEST_F(twn_test, units_give_resolution_origin_and_properties)
{
    struct {
        int units;
        double res;
        double ppmm;
        double origin_mm;
        int code;
    } cases[] = {
        {TWUN_INCHES, 300, 300 * 0.03937007874015748, 50.8, 0},
        {TWUN_CENTIMETERS, 100, 10, 20, 0},
        {TWUN_PIXELS, 0, 72 * 0.03937007874015748, 2 / (72 * 0.03937007874015748), 0},
        {TWUN_INCHES, 0, 0, 0, TWN_ERR_INCH_RESOLUTION},
        {TWUN_CENTIMETERS, -1, 0, 0, TWN_ERR_CM_RESOLUTION},
        {3, 300, 0, 0, TWN_ERR_UNITS},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.units);
        tw_manager_clear();
        images[0] = twn_test_image{};
        images[0].units = c.units, images[0].x_res = images[0].y_res = c.res;
        images[0].frame_left = 2;
        install();
        image_source *s = scan();
        if (c.code) {
            refused(s, c.code);
            continue;
        }
        ASSERT_NE(s, nullptr);
        image_description d;
        s->ops->info(s, &d);
        EXPECT_NEAR(d.pixels_per_mm_x, c.ppmm, 1e-9);
        EXPECT_STREQ(d.type_name, "twain");
        struct seen {
            std::vector<std::string> names;
            double origin = -1;
            int stop_after;
        } v{{}, -1, 100};
        auto visit = [](void *user, const char *name, const char *text, f64 value) -> int {
            seen *w = (seen *)user;
            w->names.push_back(std::string(name) + "=" + (text ? text : std::to_string((int)value)));
            if (!strcmp(name, "origin_x_mm"))
                w->origin = value;
            return (int)w->names.size() < w->stop_after;
        };
        EXPECT_EQ(s->ops->properties(s, visit, &v), 1);
        EXPECT_NEAR(v.origin, c.origin_mm, 1e-6);
        ASSERT_EQ(v.names.size(), 10u);
        EXPECT_EQ(v.names[0], "manufacturer=Test Works");
        EXPECT_EQ(v.names[2], "product_name=Test Scanner");
        EXPECT_EQ(v.names[7], "planar=no");
        EXPECT_EQ(v.names[8], "pixel_type=rgb");
        // The visitor stops the listing.
        seen stop{{}, -1, 3};
        EXPECT_EQ(s->ops->properties(s, visit, &stop), 0);
        EXPECT_EQ(stop.names.size(), 3u);
        image_source_release(s);
        closed_everything();
    }
}

TEST_F(twn_test, each_failing_step_gives_its_number_and_leaves_nothing_open)
{
    struct {
        twn_fault fault;
        int code;
        bool at_read;   // the failure comes when the rows are read
        void (*change)(twn_test_image &);
    } cases[] = {
        {TWF_OPEN, TWN_ERR_NOT_READY, false, nullptr},
        {TWF_ENABLE, TWN_ERR_NOT_READY, false, nullptr},
        {TWF_CLOSE_REQUEST, TWN_ERR_NOT_READY, false, nullptr},
        {TWF_SILENT, TWN_ERR_NOT_READY, false, nullptr},
        {TWF_XFERMECH, TWN_ERR_NO_MEMORY_XFER, false, nullptr},
        {TWF_INFO, TWN_ERR_IMAGE_INFO, false, nullptr},
        {TWF_NONE, TWN_ERR_IMAGE_SIZE, false, [](twn_test_image &i) { i.width = 0; }},
        {TWF_NONE, TWN_ERR_IMAGE_COMPRESSION, false, [](twn_test_image &i) { i.compression = 2; }},
        {TWF_NONE, TWN_ERR_SAMPLES, false, [](twn_test_image &i) { i.samples = 5; }},
        {TWF_NONE, TWN_ERR_MIXED_BITS, false, [](twn_test_image &i) { i.bits_override[2] = 4; }},
        {TWF_NONE, TWN_ERR_BITS, false, [](twn_test_image &i) { i.bits = 3; }},
        {TWF_TRANSFER, TWN_ERR_NOT_READY, true, nullptr},
        {TWF_CANCEL, TWN_ERR_NOT_READY, true, nullptr},
        {TWF_BLOCK_COMPRESSED, TWN_ERR_COMPRESSED, true, nullptr},
        {TWF_BLOCK_SKIP, TWN_ERR_BLOCK, true, nullptr},
        {TWF_EMPTY, TWN_ERR_BLOCK, true, nullptr},
    };
    for (auto &c : cases)
        for (bool random : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.fault << " " << c.code << (random ? " random" : ""));
            tw_manager_clear();
            images[0] = twn_test_image{};
            images[0].fault = c.fault;
            if (c.change)
                c.change(images[0]);
            install();
            image_source *s = scan();
            if (!c.at_read) {
                EXPECT_EQ(s, nullptr);
                EXPECT_EQ(err_code(), c.code);
            } else {
                ASSERT_NE(s, nullptr) << err_code();
                std::vector<uint32_t> px;
                EXPECT_EQ(read_all(s, px, random), 0);
                EXPECT_EQ(err_code(), c.code);
                image_source_release(s);
            }
            err_clear();
            closed_everything();
            EXPECT_EQ(w32_message_count(), 0u);
        }
}

TEST_F(twn_test, twain_lets_the_user_choose_among_several_sources)
{
    images[0].name = "First";
    images[1].name = "Second";
    images[1].samples = 1;
    install(2);
    tw_manager_select(1);
    image_source *s = scan("twain");
    ASSERT_NE(s, nullptr) << err_code();
    EXPECT_STREQ(s->name, "Second");
    image_source_release(s);
    tw_manager_select(-1);
    EXPECT_EQ(scan("twain"), nullptr);
    EXPECT_EQ(err_code(), TWN_ERR_USER_REFUSED);
    err_clear();
    closed_everything();
    // A name no source has is not this client's.
    EXPECT_EQ(scan("Third"), nullptr);
    EXPECT_EQ(err_code(), IMAGE_ERR_NO_READER);
    err_clear();
}

TEST_F(twn_test, one_source_opens_without_the_selection_and_long_names_are_cut_to_the_record)
{
    images[0].name = std::string(40, 'L');
    install();
    image_source *s = scan("twain");
    ASSERT_NE(s, nullptr) << err_code();
    for (const tw_manager_call &c : tw_manager_calls())
        EXPECT_NE(c.msg, MSG_USERSELECT);
    std::string cut(33, 'L');
    EXPECT_EQ(s->name, cut);
    EXPECT_EQ(twain_scanner_known(cut.c_str()), 1);
    image_source_release(s);
    s = scan(cut.c_str());
    ASSERT_NE(s, nullptr) << err_code();
    image_source_release(s);
    closed_everything();
}

TEST_F(twn_test, a_manager_that_refuses_to_close_keeps_its_window_until_it_closes)
{
    install();
    tw_manager_fail_close(1);
    image_source *s = scan();
    ASSERT_NE(s, nullptr);
    std::vector<uint32_t> px;
    ASSERT_EQ(read_all(s, px, true), 1);
    EXPECT_EQ(tw_manager_is_open(), 1);
    EXPECT_NE(twn.window, nullptr);
    EXPECT_TRUE(IsWindow(twn.window));
    image_source_release(s);
    tw_manager_fail_close(0);
    s = scan();
    ASSERT_NE(s, nullptr) << err_code();
    ASSERT_EQ(read_all(s, px, true), 1);
    image_source_release(s);
    closed_everything();
    EXPECT_EQ(twn.window, nullptr);
}

TEST_F(twn_test, converters_are_shared_by_name_and_samples_or_follow_the_caller)
{
    install();
    image_source *a = scan(), *b = scan();
    ASSERT_TRUE(a && b) << err_code();
    EXPECT_EQ(((twain_source *)a)->converter, ((twain_source *)b)->converter);
    EXPECT_EQ(((twain_source *)a)->converter, twn.shared);
    image_source_release(a);
    image_source_release(b);
    // A space the caller names that has no converter into the render space is refused (the
    // colour module's reason comes first).
    refused(scan("Test Scanner", nullptr, CSC_CMYK_IMAGE_SETTER), 1301217);
    image_source *c = scan("Test Scanner", nullptr, CSC_RGB);
    ASSERT_NE(c, nullptr) << err_code();
    image_source_release(c);
    closed_everything();
}

TEST_F(twn_test, a_source_read_once_in_order_gives_its_image_again_when_asked)
{
    install();
    image_source *s = scan();
    ASSERT_NE(s, nullptr);
    std::vector<uint32_t> px;
    ASSERT_EQ(read_all(s, px, false), 1);
    EXPECT_EQ(((twain_source *)s)->state, TWN_ENDED);
    closed_everything();
    ASSERT_EQ(read_all(s, px, true), 1) << err_code();
    for (size_t i = 0; i < px.size(); i++)
        ASSERT_EQ(px[i], expected(images[0], i));
    image_source_release(s);
    // A source that does not offer the image again.
    s = scan();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(read_all(s, px, false), 1);
    images[0].fault = TWF_SILENT;
    EXPECT_EQ(read_all(s, px, true), 0);
    EXPECT_EQ(err_code(), TWN_ERR_REENABLE);
    err_clear();
    closed_everything();
    image_source_release(s);
}

TEST_F(twn_test, without_a_manager_nothing_is_registered)
{
    tw_manager_set_installed(0);
    install();
    EXPECT_EQ(twain_register_sources(), 1);
    EXPECT_EQ(twain_scanner_known("twain"), 0);
    EXPECT_EQ(twain_scanner_known("Test Scanner"), 0);
}

TEST_F(twn_test, the_next_open_takes_the_previous_page_of_a_feeder_whole)
{
    images[0].feeder = true;
    images[0].pages = 2;
    install();
    image_source *first = scan();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(twn_test_seen_by(0).auto_feed, 0);
    image_source *second = scan();
    ASSERT_NE(second, nullptr) << err_code();
    EXPECT_EQ(twn_test_seen_by(0).feed_page, 1);
    auto *f = (twain_source *)first;
    EXPECT_EQ(f->state, TWN_COMPLETE);
    std::vector<uint32_t> px;
    ASSERT_EQ(read_all(first, px, false), 1);
    for (size_t i = 0; i < px.size(); i++)
        ASSERT_EQ(px[i], expected(images[0], i));
    ASSERT_EQ(read_all(second, px, true), 1) << err_code();
    image_source_release(first);
    image_source_release(second);
    closed_everything();
}

TEST_F(twn_test, each_allocation_failing_in_turn_leaves_nothing_open)
{
    images[0].height = 9;
    install();
    for (bool random : {true, false})
        pf_each_allocation_failing(
            [&] {
                twain_free_sources();
                image_handlers_stop();
                image_handlers_start();
                image_source *s = scan();
                std::vector<uint32_t> px;
                int ok = s && read_all(s, px, random);
                image_source_release(s);
                return ok;
            },
            {902025},
            [&](int) { closed_everything(); });
}

} // namespace
