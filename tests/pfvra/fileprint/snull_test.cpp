// "snull": page geometry and antialiasing from the parameters, the row buffer handed out once per
// row and dropped after the last, and whole pages rendered through it.
#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/filedev.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_library.h"

namespace {

// Opens the snull device by name and checks what it makes of its parameters, how its row buffer
// lives and what a failed open leaves behind. The area helper fills the shared parameter table
// that pri_open_device reads, so parameters have to be in place before the open. The record it
// returns is then driven through its ops: next_band_buffer for one row after another, abort_page
// for a page cut short, destroy at the end. One test goes through the PF_ calls instead, and the
// last arms the library's pool to fail.
class snull : public pf_library_test {
protected:
    void area(double x0, double y0, double x1, double y1)
    {
        // Clearing drops everything set before, so a resolution or antialias value has to be set
        // after this call.
        pri_clear_params();
        pri_set_param("image_area_min_x", nullptr, x0);
        pri_set_param("image_area_min_y", nullptr, y0);
        pri_set_param("image_area_max_x", nullptr, x1);
        pri_set_param("image_area_max_y", nullptr, y1);
    }
};

TEST_F(snull, geometry_and_antialiasing_from_the_parameters)
{
    // A size is the area times the resolution with the fraction dropped, but at least 1: 100 x
    // 2.8346 = 283.46 gives 283, and 0.001 gives 1. Of 20 samples asked for, 10 are kept; a single
    // sample counts as no antialiasing, 0; with no count given it is 3.
    struct row {
        double x0, y0, x1, y1, res, aa, samples;   // res, aa, samples: -1 for none
        i32 width, height, expect_samples;
    } rows[] = {
        {0, 0, 0.001, 0.001, -1, -1, -1, 1, 1, 0},
        {0, 0, 100, 50, -1, -1, -1, 283, 141, 0},          // 72 dots per inch
        {10, 20, 30, 25, 4, 1, 20, 80, 20, 10},
        {10, 20, 30, 25, 4, 1, 1, 80, 20, 0},
        {10, 20, 30, 25, 4, 1, -1, 80, 20, 3},
        {10, 20, 30, 25, 4, 0, 5, 80, 20, 0},
    };
    for (const row &r : rows) {
        area(r.x0, r.y0, r.x1, r.y1);
        if (r.res > 0)
            pri_set_param("resolution_x", nullptr, r.res), pri_set_param("resolution_y", nullptr, r.res);
        if (r.aa >= 0)
            pri_set_param("antialias", nullptr, r.aa);
        if (r.samples >= 0)
            pri_set_param("antialias_samples", nullptr, r.samples);
        EXPECT_EQ(pri_open_device("snull", 0, nullptr), nullptr);
        device_record *d = pri_open_device("snull", 1, nullptr);
        ASSERT_NE(d, nullptr) << err_code();
        EXPECT_STREQ(d->type_name, "snull");
        EXPECT_EQ(d->width, r.width);
        EXPECT_EQ(d->height, r.height);
        EXPECT_EQ(d->band_rows, FILEDEV_BAND_ROWS);
        EXPECT_EQ(d->host_copy, 0);   // bands are dropped where they lie
        EXPECT_EQ(d->antialias_samples, r.expect_samples);
        double res = r.res > 0 ? r.res : 2.834645669291339;
        EXPECT_FLOAT_EQ((float)d->default_matrix[0], (float)res);
        EXPECT_FLOAT_EQ((float)d->default_matrix[3], (float)-res);
        EXPECT_FLOAT_EQ((float)d->default_matrix[4], (float)(-r.x0 * res));
        // The y axis is turned over: at 4 pixels a unit the area's top, 25, goes to -100 + 20 x 4
        // + 20 = 0 and its bottom, 20, to 20.
        EXPECT_FLOAT_EQ((float)d->default_matrix[5], (float)(r.y0 * res + r.height));
        EXPECT_EQ(d->ops->device_query(d), 1);
        d->ops->destroy(d);
    }
    // Each image-area parameter is required.
    static const char *const names[] = {"image_area_min_x", "image_area_min_y", "image_area_max_x",
                                        "image_area_max_y"};
    for (int skip = 0; skip < 4; skip++) {
        pri_clear_params();
        for (int i = 0; i < 4; i++)
            if (i != skip)
                pri_set_param(names[i], nullptr, i < 2 ? 0 : 10);
        EXPECT_EQ(pri_open_device("snull", 1, nullptr), nullptr);
        EXPECT_EQ(err_code(), 701001);
        err_clear();
    }
}

TEST_F(snull, one_row_buffer_per_page_until_the_last_row)
{
    ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
    area(0, 0, 3, 5);
    pri_set_param("resolution_x", nullptr, 1);
    pri_set_param("resolution_y", nullptr, 1);
    device_record *d = pri_open_device("snull", 1, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->height, 5);
    for (int page = 0; page < 2; page++) {
        edil_band_state band = {};
        u32 *first = nullptr;
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(d->ops->next_band_buffer(d, &band), &band) << "row " << i;
            ASSERT_NE(band.line, nullptr);
            if (i == 0)
                first = band.line;
            EXPECT_EQ(band.line, first);
            band.line[0] = band.line[2] = 0x12345678u;   // the buffer holds a whole row
        }
        // The call after the last row ends the page, and the next turn starts a new one on the
        // same device.
        EXPECT_EQ(d->ops->next_band_buffer(d, &band), nullptr);
    }
    // A page abandoned part way gives its buffer back.
    edil_band_state band = {};
    ASSERT_NE(d->ops->next_band_buffer(d, &band), nullptr);
    d->ops->abort_page(d);
    ASSERT_EQ(d->ops->next_band_buffer(d, &band), &band);
    d->ops->destroy(d);
    PF_set_render_hardware(0, 0, 0);
}

TEST_F(snull, pages_render_through_it)
{
    ASSERT_EQ(PF_device("snull", nullptr, 0, 0, 40, 30), 1) << PF_error();
    for (int page = 0; page < 2; page++) {
        ASSERT_EQ(PF_gc_color_flat(0.2, 0.4, 0.6), 1);
        ASSERT_EQ(PF_rect(5, 5, 20, 10), 1);
        EXPECT_EQ(PF_render(PF_path()), 1) << PF_error();
    }
    EXPECT_EQ(PF_close_device(), 1);
}

TEST_F(snull, each_allocation_failing_in_turn)
{
    for (i32 n = 1; n < 200; n++) {
        area(0, 0, 10, 10);
        pool_fail_at(rip.pool, n);
        device_record *d = pri_open_device("snull", 1, nullptr);
        // Read before the line below disarms the pool. If the failure did not fire, the open made
        // fewer than n allocations and each has had its turn.
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (d) {
            d->ops->destroy(d);
        } else {
            EXPECT_EQ(err_code(), 902025) << "allocation " << n;
            err_clear();
        }
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1);
        if (!fired)
            break;
    }
}

}  // namespace
