// Pages drawn by scripts with the path, matrix and graphics-state builtins, rendered with PF_render
// into a "memory_image" through the display-list back end on the simulated card, and compared
// with cairo's rendering of the same drawing: fills under both rules, strokes with every line
// setting, shapes under matrices, and clips.
#include <cairo.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/edil/edil.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/path.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "platform/board/bd_command.h"
#include "tests/support/pf_library.h"

namespace {

constexpr i32 W = 200, H = 200;  // 50 mm square pages at 4 pixels per millimetre
constexpr f64 SCALE = 4;

// The page: plain RGB bytes, y upwards from the bottom row.
std::vector<u8> page_pixels((size_t)W * H * 3);

class script_pixels : public pf_library_test {
protected:
    void SetUp() override
    {
        pf_library_test::SetUp();
        static memory_image_desc d;
        d = {W, H, SCALE, SCALE, 3, 8, W * 3, 0, "RGB", page_pixels.data()};
        ASSERT_EQ(PF_set_dev_param("antialias", nullptr, 1), 1);
        ASSERT_EQ(PF_set_dev_param("antialias_samples", nullptr, 4), 1);
        ASSERT_EQ(PF_set_render_color_space("RGB"), 1);
        ASSERT_EQ(PF_device("memory_image", &d, 0, 0, W / SCALE, H / SCALE), 1) << err_code();
        ASSERT_EQ(kvf_interp_start(), 1);
    }
    void TearDown() override
    {
        PF_close_device();
        pf_library_test::TearDown();
    }
    // Runs the page's script over white paper; "" on success, else the failure's message.
    static std::string run_page(const std::string &body)
    {
        std::string text = "#!Plenfold\n#[document 0 0 50 50\n#[page\n"
                           "auto paper; gs(); gc(1, 1, 1); rect(0, 0, 50, 50); paper = draw(p()); gr();\n" +
                           body + "\npage = page over paper;\n#]page\n#]document\n";
        std::fill(page_pixels.begin(), page_pixels.end(), 0x5a);
        if (pf_parse_text(text))
            return "";
        return kvf_error_text();
    }
};

// cairo's drawing on white paper, in millimetres (scaled to the page's pixels), RGB bytes.
std::vector<u8> cairo_page(const std::function<void(cairo_t *)> &draw)
{
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_matrix_t m;
    cairo_matrix_init(&m, SCALE, 0, 0, -SCALE, 0, H);
    cairo_set_matrix(cr, &m);
    draw(cr);
    cairo_surface_flush(s);
    std::vector<u8> rgb((size_t)W * H * 3);
    const u8 *data = cairo_image_surface_get_data(s);
    i32 stride = cairo_image_surface_get_stride(s);
    for (i32 y = 0; y < H; y++)
        for (i32 x = 0; x < W; x++) {
            u32 p = *(const u32 *)(data + (size_t)y * stride + 4 * x);
            for (int k = 0; k < 3; k++)
                rgb[3 * ((size_t)y * W + x) + k] = (u8)(p >> (16 - 8 * k));
        }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return rgb;
}

void rgb(cairo_t *cr, f64 r, f64 g, f64 b) { cairo_set_source_rgb(cr, r, g, b); }

void two_squares(cairo_t *cr)
{
    cairo_move_to(cr, 5, 5), cairo_line_to(cr, 45, 5), cairo_line_to(cr, 45, 45), cairo_line_to(cr, 5, 45);
    cairo_close_path(cr);
    cairo_move_to(cr, 15, 15), cairo_line_to(cr, 35, 15), cairo_line_to(cr, 35, 35), cairo_line_to(cr, 15, 35);
    cairo_close_path(cr);
}

void zigzag(cairo_t *cr)
{
    cairo_move_to(cr, 8, 40), cairo_line_to(cr, 18, 10), cairo_line_to(cr, 28, 40), cairo_line_to(cr, 40, 12);
}

void stroke_style(cairo_t *cr, f64 width, cairo_line_cap_t cap, cairo_line_join_t join)
{
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, cap);
    cairo_set_line_join(cr, join);
}

const char SQUARES[] = "m(5, 5); l(45, 5, 45, 45, 5, 45); ce(); m(15, 15); l(35, 15, 35, 35, 15, 35); ce();";
const char ZIGZAG[] = "m(8, 40); l(18, 10, 28, 40, 40, 12); fe();";

}  // namespace

TEST_F(script_pixels, drawings_match_cairo)
{
    struct item {
        const char *name;
        std::string script;
        std::function<void(cairo_t *)> cairo;
    };
    std::vector<item> items = {
        {"fill, nonzero", std::string("gc(0.8, 0.1, 0.1); ") + SQUARES + "page = draw(p());",
         [](cairo_t *cr) {
             rgb(cr, 0.8, 0.1, 0.1);
             two_squares(cr);
             cairo_fill(cr);
         }},
        {"fill, odd-even", std::string("gc(0.1, 0.2, 0.9); gc_draw_style(\"odd_even\"); ") + SQUARES + "page = draw(p());",
         [](cairo_t *cr) {
             rgb(cr, 0.1, 0.2, 0.9);
             two_squares(cr);
             cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
             cairo_fill(cr);
         }},
        {"shapes under matrices",
         "gc(0.1, 0.6, 0.2); translate(25, 25); rotate(0.5); scale(1.5, 0.8); rect(-10, -10, 20, 20); "
         "sx(); skew(0.3); arc_acw(0, 18, 6, 0, 2 * pi); ce(); rx(); m(-12, -20); "
         "c(-4, -30, 4, -10, 12, -20); rl(0, 4); arc_cw(0, -16, 12, 0, pi); ce(); page = draw(p());",
         [](cairo_t *cr) {
             rgb(cr, 0.1, 0.6, 0.2);
             cairo_translate(cr, 25, 25), cairo_rotate(cr, 0.5), cairo_scale(cr, 1.5, 0.8);
             cairo_rectangle(cr, -10, -10, 20, 20);
             cairo_save(cr);
             cairo_matrix_t sk = {1, 0, std::tan(0.3), 1, 0, 0};
             cairo_transform(cr, &sk);
             cairo_new_sub_path(cr);
             cairo_arc(cr, 0, 18, 6, 0, 2 * M_PI);
             cairo_close_path(cr);
             cairo_restore(cr);
             cairo_move_to(cr, -12, -20);
             cairo_curve_to(cr, -4, -30, 4, -10, 12, -20);
             cairo_rel_line_to(cr, 0, 4);
             cairo_arc_negative(cr, 0, -16, 12, 0, -M_PI);
             cairo_close_path(cr);
             cairo_fill(cr);
         }},
        {"stroke, butt caps and miter joins",
         std::string("gc(0, 0, 0); gc_draw_style(\"stroked\"); gc_stroke_width(3); gc_line_cap_style(\"butt\");"
                     "gc_line_join_style(\"miter\"); gc_miter_limit(10); ") + ZIGZAG + "page = draw(p());",
         [](cairo_t *cr) {
             rgb(cr, 0, 0, 0);
             zigzag(cr);
             stroke_style(cr, 3, CAIRO_LINE_CAP_BUTT, CAIRO_LINE_JOIN_MITER);
             cairo_set_miter_limit(cr, 10);
             cairo_stroke(cr);
         }},
        {"stroke, round caps and joins",
         std::string("gc(0.5, 0, 0.5); gc_draw_style(\"stroked\"); gc_stroke_width(4); gc_line_cap_style(\"round\");"
                     "gc_line_join_style(\"round\"); ") + ZIGZAG + "page = draw(p());",
         [](cairo_t *cr) {
             rgb(cr, 0.5, 0, 0.5);
             zigzag(cr);
             stroke_style(cr, 4, CAIRO_LINE_CAP_ROUND, CAIRO_LINE_JOIN_ROUND);
             cairo_stroke(cr);
         }},
        {"stroke, projected caps and bevel joins",
         std::string("gc(0, 0.3, 0.6); gc_draw_style(\"stroked\"); gc_stroke_width(3); "
                     "gc_line_cap_style(\"projected\"); gc_line_join_style(\"bevel\"); ") + ZIGZAG + "page = draw(p());",
         [](cairo_t *cr) {
             rgb(cr, 0, 0.3, 0.6);
             zigzag(cr);
             stroke_style(cr, 3, CAIRO_LINE_CAP_SQUARE, CAIRO_LINE_JOIN_BEVEL);
             cairo_stroke(cr);
         }},
        {"stroke, miter limit turns sharp joins to bevels",
         std::string("gc(0, 0, 0); gc_draw_style(\"stroked\"); gc_stroke_width(3); gc_line_cap_style(\"butt\");"
                     "gc_line_join_style(\"miter\"); gc_miter_limit(1.5); ") + ZIGZAG + "page = draw(p());",
         [](cairo_t *cr) {
             rgb(cr, 0, 0, 0);
             zigzag(cr);
             stroke_style(cr, 3, CAIRO_LINE_CAP_BUTT, CAIRO_LINE_JOIN_MITER);
             cairo_set_miter_limit(cr, 1.5);
             cairo_stroke(cr);
         }},
        {"stroke, dashes with an offset",
         "gc(0.7, 0.2, 0); gc_draw_style(\"stroked\"); gc_stroke_width(2); gc_line_cap_style(\"butt\");"
         "gc_dash(1.5, 4, 2, 1, 2); m(5, 10); l(45, 10); fe(); m(5, 25); l(45, 40); fe(); page = draw(p());",
         [](cairo_t *cr) {
             rgb(cr, 0.7, 0.2, 0);
             stroke_style(cr, 2, CAIRO_LINE_CAP_BUTT, CAIRO_LINE_JOIN_ROUND);
             const double d[4] = {4, 2, 1, 2};
             cairo_set_dash(cr, d, 4, 1.5);
             cairo_move_to(cr, 5, 10), cairo_line_to(cr, 45, 10);
             cairo_move_to(cr, 5, 25), cairo_line_to(cr, 45, 40);
             cairo_stroke(cr);
         }},
        {"stroke of a closed shape under a uniform scale",
         "gc(0, 0.5, 0); gc_draw_style(\"stroked\"); gc_stroke_width(1); gc_line_join_style(\"miter\");"
         "translate(25, 25); scale(2); rect(-8, -8, 16, 16); page = draw(p());",
         [](cairo_t *cr) {
             rgb(cr, 0, 0.5, 0);
             cairo_translate(cr, 25, 25), cairo_scale(cr, 2, 2);
             cairo_rectangle(cr, -8, -8, 16, 16);
             stroke_style(cr, 1, CAIRO_LINE_CAP_ROUND, CAIRO_LINE_JOIN_MITER);
             cairo_stroke(cr);
         }},
        {"stroke under a rotated, stretched pen",
         "gc(0.3, 0.3, 0.3); gc_draw_style(\"stroked\"); gc_stroke_width(2); gc_line_join_style(\"round\");"
         "translate(25, 25); rotate(0.4); scale(3, 1); m(-6, -10); l(6, -10, 0, 12); ce(); page = draw(p());",
         [](cairo_t *cr) {
             rgb(cr, 0.3, 0.3, 0.3);
             cairo_translate(cr, 25, 25), cairo_rotate(cr, 0.4), cairo_scale(cr, 3, 1);
             cairo_move_to(cr, -6, -10), cairo_line_to(cr, 6, -10), cairo_line_to(cr, 0, 12);
             cairo_close_path(cr);
             stroke_style(cr, 2, CAIRO_LINE_CAP_BUTT, CAIRO_LINE_JOIN_ROUND);
             cairo_stroke(cr);
         }},
        {"clip: a square in a circle, over a stroke",
         "auto back, square, circle; gc(0, 0, 0); gc_draw_style(\"stroked\"); gc_stroke_width(1); m(2, 2); "
         "l(48, 48); fe(); back = draw(p()); gc_draw_style(\"nonzero_winding\"); gc(0.9, 0.6, 0); "
         "rect(10, 10, 30, 30); square = draw(p()); arc_acw(25, 25, 15, 0, 2 * pi); ce(); "
         "circle = draw(p()); page = (square in circle) over back;",
         [](cairo_t *cr) {
             rgb(cr, 0, 0, 0);
             cairo_set_line_width(cr, 1);
             cairo_move_to(cr, 2, 2), cairo_line_to(cr, 48, 48);
             cairo_stroke(cr);
             cairo_arc(cr, 25, 25, 15, 0, 2 * M_PI);
             cairo_clip(cr);
             rgb(cr, 0.9, 0.6, 0);
             cairo_rectangle(cr, 10, 10, 30, 30);
             cairo_fill(cr);
         }},
        {"clip out: a square out of a circle",
         "auto square, circle; gc(0.2, 0.2, 0.7); rect(10, 10, 30, 30); square = draw(p());"
         "arc_acw(25, 25, 10, 0, 2 * pi); ce(); circle = draw(p()); page = square out circle;",
         [](cairo_t *cr) {
             rgb(cr, 0.2, 0.2, 0.7);
             cairo_rectangle(cr, 10, 10, 30, 30);
             cairo_new_sub_path(cr);
             cairo_arc_negative(cr, 25, 25, 10, 0, -2 * M_PI);
             cairo_fill(cr);
         }},
    };
    for (const item &it : items) {
        ASSERT_EQ(run_page(it.script), "") << it.name;
        ASSERT_EQ(page_pixels[0], 255) << it.name << ": no paper rendered";
        std::vector<u8> want = cairo_page(it.cairo);
        if (getenv("PF_DUMP")) {  // the pages as /tmp/gfx1_*.ppm
            for (int k = 0; k < 2; k++) {
                std::string f = std::string("/tmp/gfx1_") + (k ? "want_" : "got_") + std::to_string(&it - &items[0]) + ".ppm";
                FILE *o = fopen(f.c_str(), "wb");
                fprintf(o, "P6 %d %d 255\n", W, H);
                fwrite((k ? want : page_pixels).data(), 1, want.size(), o);
                fclose(o);
            }
        }
        // Antialiased edges differ by the two renderers' coverage estimates and flat colours by
        // rounding: the mean difference stays below 0.75 of a step and at most 0.1% of the
        // values (thin slivers where curves meet) differ by more than 40; a missing join or cap
        // is several times that.
        size_t far = 0;
        double mean = 0;
        for (size_t i = 0; i < want.size(); i++) {
            int e = std::abs((int)want[i] - (int)page_pixels[i]);
            mean += e;
            far += e > 40;
        }
        mean /= (double)want.size();
        if (getenv("PF_DUMP"))
            fprintf(stderr, "%s: mean %.3f, beyond 40: %.4f\n", it.name, mean, (double)far / (double)want.size());
        EXPECT_LT(mean, 0.75) << it.name;
        EXPECT_LT((double)far / (double)want.size(), 0.001) << it.name;
    }
}

namespace {

class file_pages : public pf_library_test {};

void count_transfers(const u32 w[8], void *user)
{
    if ((w[0] >> 24) == BD_OP_TRANSFER)
        ++*(int *)user;
}

// The alpha passes over a line: A out a transparent word, premultiplying or un-premultiplying.
void count_passes(const u32 w[8], void *user)
{
    u32 mode = w[0] & BD_MODE_MASK;
    if ((w[0] >> 24) == BD_OP_A_OUT_B && (w[1] >> 16 & 0xffu) == BD_B_CONST && w[2] == 0 &&
        (mode == BD_MODE_PREMUL_A || mode == BD_MODE_UNPREMUL))
        ++*(int *)user;
}

std::vector<u8> read_file(const std::string &path)
{
    std::vector<u8> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    for (int c; (c = fgetc(f)) != EOF;)
        bytes.push_back((u8)c);
    fclose(f);
    return bytes;
}

// A page of 60 x 40 mm at 8 pixels a millimetre (480 x 320) to the TIFF file out + "1.tif", in
// the render space named (none: the default), with the device settings and page body given.
std::string page_text(const std::string &out, const char *space, const std::string &settings, const std::string &body)
{
    return std::string("#!Plenfold\n#[device tiff\n") +
           "set_dev_param(\"resolution_x\", 8); set_dev_param(\"resolution_y\", 8);\n" + settings +
           "set_dev_param(\"render_filename\", \"" + out + "%s.tif\");\n" +
           (*space ? std::string("set_render_color_space(\"") + space + "\");\n" : "") +
           "#]device\n#[document 0 0 60 40\n#[page\n" + body + "#]page\n#]document\n";
}

// The page run with a test switch off (0) and on (1), counting the captured entries of each run:
// the page files.
void run_switched(const std::string &text, const std::string &out, void (*set)(int), void (*count)(const u32[8], void *),
                  int counts[2], std::vector<u8> pages[2])
{
    for (int on = 0; on < 2; on++) {
        set(on);
        edil_set_capture(count, &counts[on]);
        EXPECT_EQ(pf_parse_text(text), 1) << err_code();
        edil_set_capture(nullptr, nullptr);
        set(1);
        pages[on] = read_file(out + "1.tif");
    }
}

}  // namespace

// A file device that writes a band's rows as it is handed the band reads them where the card left
// them, with no copy to the host: the page file is the one that host copies of its bands give,
// in the default render space (the bands are converted where they lie) and in RGB.  The page is
// 480 pixels wide, in 10 bands of 32 rows.
TEST_F(file_pages, tiff_pages_read_from_card_memory_equal_those_of_host_copies)
{
    const std::string out = machine().dir() + "/band_page";
    for (const char *space : {"", "RGB"}) {
        SCOPED_TRACE(*space ? space : "default render space");
        std::string text = page_text(out, space, "",
                                     "gc(0.9, 0.2, 0.1); rect(5, 5, 30, 20); page := d(p());\n"
                                     "gc(0.1, 0.3, 0.8); go(0.5); arc_acw(30, 20, 12, 0, 2 * pi); ce(); page := d(p());\n");
        std::vector<u8> pages[2];
        int transfers[2] = {0, 0};
        run_switched(text, out, edil_set_card_bands, count_transfers, transfers, pages);
        EXPECT_GT(pages[0].size(), (size_t)480 * 320 * 3);
        EXPECT_TRUE(pages[0] == pages[1]);
        EXPECT_EQ(transfers[0] - transfers[1], 10);
    }
}

// The paper makes every pixel it lies under opaque, whether it is copied under a line first or
// composited under what lies on it, shapes composited over opaque pixels leave them opaque, and
// the alpha passes change no opaque pixel: such a page's lines take no pass, and the page is
// the one every planned pass gives.  Translucent shapes alone lie over paper copied first; a
// page with an opaque group gets its paper last, under everything.  In the default render space
// (its conversion plans passes on every line) and in RGB, antialiased as in the page benchmark.
TEST_F(file_pages, passes_over_opaque_paper_are_left_out)
{
    const std::string out = machine().dir() + "/paper_page";
    const std::string blob = "gc(0.1, 0.3, 0.8); go(0.5); arc_acw(20, 12, 6, 0, 2 * pi); ce(); page := d(p());\n";
    const std::string group = "gc(0.2, 0.7, 0.3); rect(30, 4, 20, 12); g = d(p());\n"
                              "arc_acw(40, 10, 5, 0, 2 * pi); ce(); g = co(g, \"in\", d(p())); page := g;\n";
    for (const std::string &body : {blob, blob + group})
        for (const char *space : {"", "RGB"}) {
            SCOPED_TRACE(testing::Message() << (*space ? space : "default render space") << ", " << body);
            std::string text = page_text(out, space,
                                         "set_dev_param(\"antialias\", 1); set_dev_param(\"antialias_samples\", 4);\n",
                                         "auto g;\n" + body);
            std::vector<u8> pages[2];
            int passes[2] = {0, 0};
            run_switched(text, out, edil_set_opaque_lines, count_passes, passes, pages);
            EXPECT_GT(pages[0].size(), (size_t)480 * 320 * 3);
            EXPECT_TRUE(pages[0] == pages[1]);
            EXPECT_GE(passes[0], 320);
            EXPECT_EQ(passes[1], 0);
        }
}
