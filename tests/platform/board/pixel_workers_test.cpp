// The pixel engine's workers: a page of every kind of object (paper, translucent curved shapes
// filled and stroked, an image scaled and turned, text), rendered wide enough that its
// scanline commands are split among workers, comes out byte for byte the same with no worker,
// one and three; the split path is taken.  The job runs as users get it: the default render
// colour space (the card converts each band to the device), the device's antialiasing, a board
// open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "pfvra/pri/pri.h"
#include "platform/board/bd_workers.h"
#include "tests/support/pf_library.h"

namespace {

class pixel_workers : public pf_library_test {
protected:
    void TearDown() override
    {
        bd_set_pixel_workers(-1);
        pf_library_test::TearDown();
    }
};

const int W = 2400, H = 120;          // 80 x 4 mm at 30 pixels per millimetre
const char *const font = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

std::string page_script(void)
{
    std::string s = "#!Plenfold\n#[document 0 0 80 4\n#[page\nauto q, i;\n";
    // An 8 x 6 image of gradients, 40 x 30 mm turned by 0.5 radians.
    s += "auto img = load_image(8, 6, 1, 1, \"none\", 3, 8, \"\", \"RGB\", read_data, read_data_init());\n#hex 144\n";
    for (int y = 0; y < 6; y++) {
        for (int x = 0; x < 8; x++) {
            char b[8];
            snprintf(b, sizeof b, "%02x%02x%02x", x * 32, y * 40, 255 - x * 16);
            s += b;
        }
        s += "\n";
    }
    s += "#end_data\nsx(); translate(20, -10); rotate(0.5); scale(5, 5); page := d(img); rx();\n";
    for (int i = 0; i < 12; i++) {
        double x = 3 + i * 6.5, r = 1.2 + (i % 3) * 0.4;
        s += "gc(" + std::to_string((i * 37 % 100) / 100.0) + ", " + std::to_string((i * 61 % 100) / 100.0) + ", 0.3); go(" +
             (i % 3 ? "1" : "0.5") + "); m(" + std::to_string(x) + ", 2); c(" + std::to_string(x) + ", " +
             std::to_string(2 + r) + ", " + std::to_string(x + r) + ", " + std::to_string(2 + r) + ", " +
             std::to_string(x + r) + ", 2); c(" + std::to_string(x + r) + ", 0.5, " + std::to_string(x) + ", 0.5, " +
             std::to_string(x) + ", 2); ce(); q = p(); page := d(q);\n"
             "gs(); gc(0, 0, 0); go(1); gc_stroke_width(0.1); gc_draw_style(\"stroked\"); page := d(q); gr();\n";
    }
    s += "gc(0.1, 0.1, 0.4); gc_font(load_font(\"" + std::string(font) + "\"), 1.6);\n"
         "m(2, 1.2); page := d(text(\"Workers share the scanlines of a page but never its arithmetic.\"));\n";
    return s + "#]page\n#]document\n";
}

std::vector<unsigned char> render(int workers)
{
    bd_set_pixel_workers(workers);
    std::vector<unsigned char> px((size_t)W * H * 3, 0x5a);
    memory_image_desc d{W, H, 30, 30, 3, 8, W * 3, 0, "RGB", px.data()};
    EXPECT_EQ(PF_device("memory_image", &d, 0, 0, 80, 4), 1) << err_code();
    EXPECT_EQ(pf_parse_text(page_script()), 1) << PF_error_string();
    PF_close_device();
    return px;
}

}  // namespace

TEST_F(pixel_workers, pages_are_the_same_with_any_number_of_workers)
{
    std::vector<unsigned char> alone = render(0);
    uint64_t split_before = bd_par_jobs();
    for (int workers : {1, 3}) {
        std::vector<unsigned char> shared = render(workers);
        ASSERT_EQ(shared.size(), alone.size());
        size_t differing = 0;
        for (size_t i = 0; i < alone.size(); i++)
            differing += shared[i] != alone[i];
        EXPECT_EQ(differing, 0u) << workers << " workers";
    }
    EXPECT_GT(bd_par_jobs(), split_before) << "no command was split";
    size_t inked = 0;
    for (size_t i = 0; i < alone.size(); i += 3)
        inked += alone[i] != alone[3 * (W - 1)] || alone[i + 1] != alone[3 * (W - 1) + 1];
    EXPECT_GT(inked, (size_t)W * H / 10) << "the page is mostly blank";
}
