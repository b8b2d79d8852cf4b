// Pages that scripts composite, recolour and combine with ternary raster operations, rendered
// into a memory image and compared with cairo's rendering of the same drawing.  Rectangles lie
// on whole pixels (2 pixels per millimetre), so both renderings are exact but for rounding:
// every sample may differ by at most 2.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/pfvra/kvf/render/render_fixture.h"

namespace {

struct rect_mm {
    double x, y, w, h;
    double rgb[3];
    double opacity;
};

const rect_mm A = {5, 5, 25, 25, {0.8, 0.2, 0.0}, 0.75};
const rect_mm B = {15, 15, 25, 25, {0.0, 0.4, 1.0}, 0.5};

class kvf_pixels_test : public render_script_test {
protected:
    // The white page under cairo's drawing: the surface's premultiplied pixels over white.
    void expected_from(cairo_surface_t *s, std::vector<unsigned char> &out)
    {
        cairo_surface_flush(s);
        const unsigned char *data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        out.assign((size_t)W * H * 3, 0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint32_t p;
                memcpy(&p, data + (size_t)y * stride + 4 * x, 4);
                unsigned a = 255 - (p >> 24);
                for (int c = 0; c < 3; c++)
                    out[((size_t)y * W + x) * 3 + c] = (unsigned char)std::min(255u, ((p >> (16 - 8 * c)) & 255) + a);
            }
    }
    // Adds a rectangle (y up from the page's bottom) to cairo's path.
    static void cairo_rect_mm(cairo_t *cr, const rect_mm &r)
    {
        cairo_rectangle(cr, r.x * 2, H - (r.y + r.h) * 2, r.w * 2, r.h * 2);
    }
    // Every sample within 2 of the expectation; reports the first few that are not.
    void compare(const std::vector<unsigned char> &want, const std::string &what)
    {
        int bad = 0;
        for (int y = 0; y < H && bad < 3; y++)
            for (int x = 0; x < W && bad < 3; x++)
                for (int c = 0; c < 3; c++) {
                    int got = pixels[((size_t)y * W + x) * 3 + c], exp = want[((size_t)y * W + x) * 3 + c];
                    if (std::abs(got - exp) > 2) {
                        ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") channel " << c << " is " << got
                                      << ", cairo " << exp;
                        bad++;
                        break;
                    }
                }
    }
};

const struct {
    const char *name;
    cairo_operator_t op;
} porter_duff[] = {
    {"over", CAIRO_OPERATOR_OVER},      {"in", CAIRO_OPERATOR_IN},
    {"out", CAIRO_OPERATOR_OUT},        {"atop", CAIRO_OPERATOR_ATOP},
    {"xor", CAIRO_OPERATOR_XOR},        {"rover", CAIRO_OPERATOR_DEST_OVER},
    {"rin", CAIRO_OPERATOR_DEST_IN},    {"rout", CAIRO_OPERATOR_DEST_OUT},
    {"ratop", CAIRO_OPERATOR_DEST_ATOP}, {"plusc", CAIRO_OPERATOR_ADD},
};

// Bitwise functions of the pen (a) and the destination (b) in the order of the sixteen
// two-operand raster operators.
unsigned r2(int k, unsigned a, unsigned b)
{
    unsigned v;
    switch (k) {
    case 0: v = 0; break;             // black
    case 1: v = ~(a | b); break;      // notmergepen
    case 2: v = ~a & b; break;        // masknotpen
    case 3: v = ~a; break;            // notcopypen
    case 4: v = a & ~b; break;        // maskpennot
    case 5: v = ~b; break;            // not
    case 6: v = a ^ b; break;         // xorpen
    case 7: v = ~(a & b); break;      // notmaskpen
    case 8: v = a & b; break;         // maskpen
    case 9: v = ~(a ^ b); break;      // notxorpen
    case 10: v = b; break;            // nop
    case 11: v = ~a | b; break;       // mergenotpen
    case 12: v = a; break;            // copypen
    case 13: v = a | ~b; break;       // mergepennot
    case 14: v = a | b; break;        // mergepen
    default: v = 255; break;          // white
    }
    return v & 255;
}

const char *const r2_names[16] = {"r2_black",      "r2_notmergepen", "r2_masknotpen",  "r2_notcopypen",
                                  "r2_maskpennot", "r2_not",         "r2_xorpen",      "r2_notmaskpen",
                                  "r2_maskpen",    "r2_notxorpen",   "r2_nop",         "r2_mergenotpen",
                                  "r2_copypen",    "r2_mergepennot", "r2_mergepen",    "r2_white"};

}  // namespace

// a composited with b by each Porter-Duff operator and the clamped sum, over the white page.
TEST_F(kvf_pixels_test, porter_duff_operators_match_cairo)
{
    define_rect("a", A.x, A.y, A.w, A.h, A.rgb, A.opacity);
    define_rect("b", B.x, B.y, B.w, B.h, B.rgb, B.opacity);
    for (const auto &o : porter_duff) {
        outcome r = page(std::string("page := co(a, \"") + o.name + "\", b);");
        ASSERT_EQ(r.ok, 1) << o.name << ": " << r.message;
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
        cairo_t *cr = cairo_create(s);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_source_rgba(cr, B.rgb[0], B.rgb[1], B.rgb[2], B.opacity);
        cairo_rect_mm(cr, B);
        cairo_fill(cr);
        cairo_set_operator(cr, o.op);
        cairo_set_source_rgba(cr, A.rgb[0], A.rgb[1], A.rgb[2], A.opacity);
        // Unbounded operators act on the whole surface; a's rectangle is drawn as a clip-free
        // fill of its own pixels with nothing elsewhere.
        cairo_push_group(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_rect_mm(cr, A);
        cairo_fill(cr);
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
        std::vector<unsigned char> want;
        expected_from(s, want);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        compare(want, o.name);
    }
}

// The sixteen raster operators on opaque rectangles: where both cover, the bitwise function of
// the colours; where one covers, its own colour; elsewhere the white page.
TEST_F(kvf_pixels_test, raster_operators_combine_colours_bitwise)
{
    const rect_mm a = {5, 5, 25, 25, {0xF0 / 255.0, 0x3C / 255.0, 0x55 / 255.0}, 1};
    const rect_mm b = {15, 15, 25, 25, {0xCC / 255.0, 0x0F / 255.0, 0xA5 / 255.0}, 1};
    define_rect("a", a.x, a.y, a.w, a.h, a.rgb);
    define_rect("b", b.x, b.y, b.w, b.h, b.rgb);
    for (int k = 0; k < 16; k++) {
        outcome r = run(std::string("#[device memory_image\nset_render_color_space(\"RGB\");\n#]device\n") +
                        "#[document 0 0 50 50\n#[page\npage := co(a, \"" + r2_names[k] + "\", b);\n#]page\n#]document\n");
        ASSERT_EQ(r.ok, 1) << r2_names[k] << ": " << r.message;
        // Cairo gives the coverage of each operand; the colour arithmetic is the operator's own.
        std::vector<unsigned char> want((size_t)W * H * 3, 255);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                double ux = (x + 0.5) / 2, uy = (H - y - 0.5) / 2;
                bool in_a = ux > a.x && ux < a.x + a.w && uy > a.y && uy < a.y + a.h;
                bool in_b = ux > b.x && ux < b.x + b.w && uy > b.y && uy < b.y + b.h;
                for (int c = 0; c < 3; c++) {
                    unsigned va = (unsigned)(a.rgb[c] * 255 + 0.5), vb = (unsigned)(b.rgb[c] * 255 + 0.5);
                    unsigned v = in_a && in_b ? r2(k, va, vb) : in_a ? va : in_b ? vb : 255;
                    want[((size_t)y * W + x) * 3 + c] = (unsigned char)v;
                }
            }
        compare(want, r2_names[k]);
    }
}

// Every ternary raster operation on three whole-page fills whose red samples are the pattern
// 0xF0, the source 0xCC and the destination 0xAA: the red of the result is the operation's own
// number.  Each operation shows in its own cell of a 16 x 16 grid.
TEST_F(kvf_pixels_test, ternary_operations_follow_their_truth_tables)
{
    ASSERT_EQ(kvf_interp_start(), 1);
    qel_obj *cells = qel_new_array();
    for (int k = 0; k < 256; k++) {
        qel_obj *g = rect_gob((k % 16) * 3 + 1, (k / 16) * 3 + 1, 3, 3);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(qel_push_new((qel_array *)cells, g), qel_rc::ok);
    }
    define("cells", cells);
    qel_unref(cells);
    outcome r = run(
        "#[device memory_image\nset_render_color_space(\"RGB\");\n#]device\n"
        "#[document 0 0 50 50\n#[page\n"
        "static fill(r, g, b) {\n"
        "  auto m; m = copy([array 0,0,0,0,0, 0,0,0,0,0, 0,0,0,0,0, 0,0,0,1,0]);\n"
        "  m[4] = r / 255.0; m[9] = g / 255.0; m[14] = b / 255.0; return cmap(page_fill(), m, 1);\n"
        "}\n"
        "auto k, s = fill(0xCC, 0x33, 0x0F), p = fill(0xF0, 0x0F, 0x3C), d = fill(0xAA, 0x55, 0x66);\n"
        "for (k = 0; k < 256; k++) page := co(composite_ternary(k, s, p, d), \"in\", cells[k]);\n"
        "#]page\n#]document\n");
    ASSERT_EQ(r.ok, 1) << r.message;
    for (int k = 0; k < 256; k++) {
        int x = ((k % 16) * 3 + 1) * 2 + 3, y = H - (((k / 16) * 3 + 1) * 2 + 3);
        unsigned px = at(x, y);
        // The other channels: pattern, source and destination bytes run through the same table.
        auto table = [k](unsigned p, unsigned s, unsigned d) {
            unsigned v = 0;
            for (int bit = 0; bit < 8; bit++) {
                int idx = ((p >> bit) & 1) << 2 | ((s >> bit) & 1) << 1 | ((d >> bit) & 1);
                v |= (unsigned)((k >> idx) & 1) << bit;
            }
            return v;
        };
        unsigned want = (unsigned)k << 16 | table(0x0F, 0x33, 0x55) << 8 | table(0x3C, 0x0F, 0x66);
        for (int c = 0; c < 3; c++) {
            int got = (int)(px >> (16 - 8 * c)) & 255, exp = (int)(want >> (16 - 8 * c)) & 255;
            EXPECT_LE(std::abs(got - exp), 2) << "operation " << k << " channel " << c;
        }
    }
}

// A colour map made of a script function (exchanging red and blue) and a colour matrix
// (inverting the colours; without a switch its results wrap, and a full opacity stays full)
// recolour rectangles drawn as cairo draws them in the mapped colours.
TEST_F(kvf_pixels_test, colour_maps_recolour_as_cairo_draws_the_mapped_colours)
{
    define_rect("a", A.x, A.y, A.w, A.h, A.rgb, 1);
    define_rect("b", B.x, B.y, B.w, B.h, B.rgb, 1);
    outcome r = run(
        "#[device memory_image\nset_render_color_space(\"RGB\");\n#]device\n"
        "#[document 0 0 50 50\n#[page\n"
        "static swap(d, i, o) { o[0] = i[2]; o[1] = i[1]; o[2] = i[0]; }\n"
        "page := cmap(a, make_cmap(\"RGB\", NULL, \"RGB\", NULL, swap, 0), 1);\n"
        "page := cmap(b, [array -1,0,0,0,1, 0,-1,0,0,1, 0,0,-1,0,1, 0,0,0,1,0]);\n"
        "#]page\n#]document\n");
    ASSERT_EQ(r.ok, 1) << r.message;
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    cairo_t *cr = cairo_create(s);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, A.rgb[2], A.rgb[1], A.rgb[0]);
    cairo_rect_mm(cr, A);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1 - B.rgb[0], 1 - B.rgb[1], 1 - B.rgb[2]);
    cairo_rect_mm(cr, B);
    cairo_fill(cr);
    std::vector<unsigned char> want;
    expected_from(s, want);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    compare(want, "colour maps");
}
// Pages 1 to 4 each fill the page with their own colour; only the pages the set still names
// reach the image, so the last of them shows.
TEST_F(kvf_pixels_test, only_render_names_the_pages_and_later_calls_narrow_the_set)
{
    const std::string pages =
        "#[unstructured 0 0 50 50\n"
        "static fill(r, g, b) {\n"
        "  auto m; m = copy([array 0,0,0,0,0, 0,0,0,0,0, 0,0,0,0,0, 0,0,0,1,0]);\n"
        "  m[4] = r; m[9] = g; m[14] = b; return cmap(page_fill(), m, 1);\n"
        "}\n"
        "render(fill(1, 0, 0)); render(fill(0, 1, 0)); render(fill(0, 0, 1)); render(fill(1, 1, 0));\n"
        "#]unstructured\n";
    outcome r = run("#[device_class screen\nonly_render([set \"1\", \"3\"]);\n#]device_class\n" + pages);
    ASSERT_EQ(r.ok, 1) << r.message;
    EXPECT_EQ(at(50, 50), 0x0000FFu);
    ASSERT_EQ(run("#[device_class screen\nonly_render([set \"1\", \"3\"]); only_render([set \"1\", \"4\"]);\n"
                  "#]device_class\n" + pages).ok, 1);
    EXPECT_EQ(at(50, 50), 0xFF0000u);
    ASSERT_EQ(run(pages).ok, 1);  // the set went with its job
    EXPECT_EQ(at(50, 50), 0xFFFF00u);
}

// The operation that leaves the destination lays it over the black page fill, so the page
// around a partial destination turns black; the two constant operations leave the graphics state
// as they found it (a later page fill still takes the current colour, black).
TEST_F(kvf_pixels_test, destination_operation_and_constants)
{
    define_rect("dest", B.x, B.y, B.w, B.h, B.rgb);
    outcome r = page("page := composite_ternary(\"D\", page_fill(), page_fill(), dest);");
    ASSERT_EQ(r.ok, 1) << r.message;
    EXPECT_EQ(at(10, 10), 0x000000u);
    EXPECT_EQ(at(60, 40), 0x0066FFu);
    r = page(
        "auto w = composite_ternary(\"WHITENESS\", dest, dest, dest), b = composite_ternary(0, dest, dest, dest);\n"
        "page := co(w, \"in\", dest);\n"
        "page := co(page_fill(), \"in\", co(b, \"in\", dest));\n");
    ASSERT_EQ(r.ok, 1) << r.message;
    EXPECT_EQ(at(60, 40), 0x000000u);
    EXPECT_EQ(at(10, 10), 0xFFFFFFu);
}
