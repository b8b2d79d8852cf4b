// Pages rendered through the back end and the simulated card into memory rasters, compared with
// cairo's rendering of the same scene: antialiased polygons, translucent overlaps, compositing
// operators and raster operations, in RGB, CMYK and grey.
#include <cairo.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/gob_filter.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/lr/lr.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur.h"
#include "tests/pfvra/edil/edil_fixture.h"

namespace {

struct shape {
    std::vector<f32> xy;   // polygon
    f32 rgb[3];
    f32 opacity;
    i32 op;                // composite of this shape onto what is below
    f32 stroke = 0;        // width of a stroke with round joins and caps; 0 fills
    bool rect = false;     // a rectangle leaf from the first and third points
};

class edil_test : public edil_card_test {
protected:
    static paint *flat(const f32 c[3], f32 opacity) { return edil_card_test::flat(c[0], c[1], c[2], opacity); }
    static gob_node *leaf(const shape &s, int aa)
    {
        if (s.rect) return gob_node_rect(s.xy[0], s.xy[1], s.xy[4], s.xy[5], flat(s.rgb, s.opacity), 0, aa);
        path_builder *b = path_create();
        path_moveto(b, s.xy[0], s.xy[1]);
        for (size_t i = 2; i + 1 < s.xy.size(); i += 2) path_lineto(b, s.xy[i], s.xy[i + 1]);
        path_end_subpath(b, 0);
        path *pa = path_take(b);
        path_builder_free(b);
        line_style f{};
        f.draw_style = s.stroke > 0 ? GC_STROKED : GC_NONZERO_WINDING;
        f.stroke_width = s.stroke;
        f.miter_limit = 10;
        f.line_matrix[0] = f.line_matrix[3] = 1;
        return gob_node_path(pa, flat(s.rgb, s.opacity), line_style_lookup(f.draw_style, &f), 0, aa);
    }
    // The scene's tree: each shape composited onto the ones before it.
    static gob_node *tree(const std::vector<shape> &scene, int aa)
    {
        gob_node *acc = leaf(scene[0], aa);
        for (size_t i = 1; i < scene.size(); i++) {
            acc = gob_composite(leaf(scene[i], aa), scene[i].op, acc, csc_render_space());
            acc->holds &= ~GOB_HOLD_HANDLE;
        }
        acc->holds |= GOB_HOLD_HANDLE;
        return acc;
    }
    // Renders a held tree into an RGB raster (antialiased) and releases it.
    static std::vector<u8> render_root(gob_node *root, i32 w, i32 h)
    {
        std::vector<u8> out((size_t)w * h * 3, 0);
        edil_raster r{out.data(), w * 3, w, h, EDIL_RGB};
        EXPECT_NE(root, nullptr);
        if (!root) return out;
        EXPECT_EQ(edil_render_memory(root, &r, 4, 0.2f), 1) << err_code();
        gob_release(root);
        return out;
    }
    // The scene's tree without its handle hold, to build on.
    static gob_node *operand(const std::vector<shape> &scene)
    {
        gob_node *t = tree(scene, 1);
        t->holds &= ~GOB_HOLD_HANDLE;
        return gob_use(t);
    }
    template <typename T, size_t N>
    static T *pool_copy(const T (&v)[N])
    {
        T *c = (T *)lib_alloc(sizeof v);
        memcpy(c, v, sizeof v);
        return c;
    }
    std::vector<u8> render(const std::vector<shape> &scene, i32 w, i32 h, i32 format, int aa)
    {
        i32 bpp = format == EDIL_RGB ? 3 : format == EDIL_CMYK ? 4 : 1;
        std::vector<u8> out((size_t)w * h * bpp, 0x5a);
        edil_raster r{out.data(), w * bpp, w, h, format};
        gob_node *root = tree(scene, aa);
        EXPECT_EQ(edil_render_memory(root, &r, aa ? 4 : 0, 0.2f), 1) << err_code();
        gob_release(root);
        return out;
    }
};

cairo_operator_t cairo_op(i32 op)
{
    switch (op) {
    case GOB_OVER: return CAIRO_OPERATOR_OVER;
    case GOB_IN: return CAIRO_OPERATOR_IN;
    case GOB_OUT: return CAIRO_OPERATOR_OUT;
    case GOB_ATOP: return CAIRO_OPERATOR_ATOP;
    case GOB_XOR: return CAIRO_OPERATOR_XOR;
    case GOB_PLUSC: return CAIRO_OPERATOR_ADD;
    case GOB_ROVER: return CAIRO_OPERATOR_DEST_OVER;
    case GOB_RIN: return CAIRO_OPERATOR_DEST_IN;
    case GOB_ROUT: return CAIRO_OPERATOR_DEST_OUT;
    case GOB_RATOP: return CAIRO_OPERATOR_DEST_ATOP;
    }
    return CAIRO_OPERATOR_OVER;
}

typedef std::array<f64, 4> px4;   // channel values 0-255, premultiplied, alpha last

void cairo_outline(cairo_t *cr, const shape &sh)
{
    cairo_move_to(cr, sh.xy[0], sh.xy[1]);
    for (size_t k = 2; k + 1 < sh.xy.size(); k += 2) cairo_line_to(cr, sh.xy[k], sh.xy[k + 1]);
    cairo_close_path(cr);
}

// cairo's rendering of the scene in order (each shape with its operator after the first) on a
// transparent surface with a margin of pad pixels on every side (shapes reach past the page's
// edges), optionally clipped to a shape (or to everything but it): premultiplied channel values,
// channel 0 first.
std::vector<px4> cairo_layer(const std::vector<shape> &scene, i32 w, i32 h, i32 pad, int aa = 1,
                             const shape *clip = nullptr, bool clip_out = false)
{
    w += 2 * pad, h += 2 * pad;
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t *cr = cairo_create(s);
    cairo_translate(cr, pad, pad);
    cairo_set_antialias(cr, aa ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    if (clip) {
        if (clip_out) cairo_rectangle(cr, -pad, -pad, w, h);
        cairo_outline(cr, *clip);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_clip(cr);
        cairo_push_group(cr);
    }
    for (size_t i = 0; i < scene.size(); i++) {
        const shape &sh = scene[i];
        cairo_set_operator(cr, i ? cairo_op(sh.op) : CAIRO_OPERATOR_OVER);
        cairo_set_source_rgba(cr, sh.rgb[0], sh.rgb[1], sh.rgb[2], sh.opacity);
        cairo_outline(cr, sh);
        if (sh.stroke > 0) {
            cairo_set_line_width(cr, sh.stroke);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_stroke(cr);
        } else {
            cairo_fill(cr);
        }
    }
    if (clip) {
        cairo_pop_group_to_source(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_paint(cr);
    }
    cairo_surface_flush(s);
    std::vector<px4> px((size_t)w * h);
    const u8 *data = cairo_image_surface_get_data(s);
    i32 stride = cairo_image_surface_get_stride(s);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            u32 p = *(const u32 *)(data + (size_t)y * stride + 4 * x);
            px[(size_t)y * w + x] = {(f64)((p >> 16) & 255), (f64)((p >> 8) & 255), (f64)(p & 255), (f64)(p >> 24)};
        }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return px;
}

// Premultiplied values over white paper, RGB bytes.
std::vector<u8> over_white(const std::vector<px4> &px)
{
    std::vector<u8> rgb(px.size() * 3);
    for (size_t i = 0; i < px.size(); i++)
        for (int k = 0; k < 3; k++) rgb[3 * i + k] = (u8)std::lround(std::min(255.0, px[i][k] + 255 - px[i][3]));
    return rgb;
}

// cairo's page over white paper.
std::vector<u8> cairo_page(const std::vector<shape> &scene, i32 w, i32 h, int aa)
{
    return over_white(cairo_layer(scene, w, h, 0, aa));
}

struct diff_stats {
    double mean = 0;
    int max = 0;
    double over = 0;   // share of channel values further off than the edge tolerance
};

diff_stats compare(const std::vector<u8> &a, const std::vector<u8> &b, int tolerance)
{
    diff_stats d;
    size_t far = 0;
    for (size_t i = 0; i < a.size(); i++) {
        int e = std::abs((int)a[i] - (int)b[i]);
        d.mean += e;
        d.max = std::max(d.max, e);
        if (e > tolerance) far++;
    }
    d.mean /= (double)a.size();
    d.over = (double)far / (double)a.size();
    return d;
}

// Random blobs: convex-ish polygons of 5-9 points around random centres.
std::vector<shape> blobs(int count, i32 w, i32 h, unsigned seed, f32 opacity_min, f32 stroke = 0)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<f32> u(0, 1);
    std::vector<shape> scene;
    for (int i = 0; i < count; i++) {
        shape s;
        f32 cx = u(rng) * w, cy = u(rng) * h, r = 4 + u(rng) * w / 6;
        int n = 5 + (int)(rng() % 5);
        for (int k = 0; k < n; k++) {
            f32 t = 6.2831853f * (k + 0.3f * u(rng)) / n, rr = r * (0.6f + 0.4f * u(rng));
            s.xy.push_back(cx + rr * std::cos(t));
            s.xy.push_back(cy + rr * std::sin(t));
        }
        for (f32 &c : s.rgb) c = u(rng);
        s.opacity = opacity_min + (1 - opacity_min) * u(rng);
        s.op = GOB_OVER;
        s.stroke = stroke > 0 && i % 2 ? stroke * (0.5f + u(rng)) : 0;
        scene.push_back(s);
    }
    return scene;
}

// The page's blobs, opaque and translucent, antialiased and plain, in RGB: the mean error stays
// within a code and the pixels far off are the rare edge pixels where the samplings differ.
TEST_F(edil_test, blobs_match_cairo)
{
    const i32 w = 160, h = 120;
    struct {
        const char *name;
        f32 opacity_min;
        int aa;
        f32 stroke;
        double mean, over;
    } cases[] = {
        {"opaque plain", 1.0f, 0, 0, 0.6, 0.01},
        {"opaque antialiased", 1.0f, 1, 0, 0.8, 0.01},
        {"translucent antialiased", 0.2f, 1, 0, 0.8, 0.01},
        {"strokes among fills", 0.4f, 1, 4, 1.0, 0.01},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<shape> scene = blobs(40, w, h, 7, c.opacity_min, c.stroke);
        std::vector<u8> got = render(scene, w, h, EDIL_RGB, c.aa);
        std::vector<u8> want = cairo_page(scene, w, h, c.aa);
        diff_stats d = compare(got, want, c.aa ? 40 : 2);
        size_t inked = 0;
        for (u8 v : want) inked += v < 250;
        EXPECT_GT(inked, want.size() / 3);
        EXPECT_LT(d.mean, c.mean);
        if (getenv("EDIL_SHOW")) printf("%s: mean %.3f max %d over %.4f inked %zu\n", c.name, d.mean, d.max, d.over, inked);
        EXPECT_LT(d.over, c.over);
    }
}

}  // namespace

namespace {

// Every compositing operator with cairo's counterpart: a translucent blob stack below, one shape
// composited onto it with the operator (the layers the list makes for it go through the card).
TEST_F(edil_test, compositing_operators_match_cairo)
{
    const i32 w = 96, h = 80;
    const i32 ops[] = {GOB_OVER, GOB_IN, GOB_OUT, GOB_ATOP, GOB_XOR, GOB_PLUSC,
                       GOB_ROVER, GOB_RIN, GOB_ROUT, GOB_RATOP};
    for (i32 op : ops) {
        SCOPED_TRACE(op);
        std::vector<shape> scene = blobs(6, w, h, 11, 0.4f);
        shape top;
        top.xy = {10, 12, 80, 20, 70, 70, 20, 60};
        top.rgb[0] = 0.9f, top.rgb[1] = 0.3f, top.rgb[2] = 0.1f;
        top.opacity = 0.7f;
        top.op = op;
        scene.push_back(top);
        std::vector<u8> got = render(scene, w, h, EDIL_RGB, 1);
        std::vector<u8> want = cairo_page(scene, w, h, 1);
        diff_stats d = compare(got, want, 40);
        // plus keeps its sums on the card in premultiplied bytes: a code more on average
        EXPECT_LT(d.mean, op == GOB_PLUSC ? 1.6 : 1.0);
        EXPECT_LT(d.over, 0.01);
        if (getenv("EDIL_SHOW")) printf("op %d: mean %.3f max %d over %.4f\n", op, d.mean, d.max, d.over);
    }
}

// Formats: the page in CMYK with the inks of the RGB colours (1 - each channel; over blank paper,
// no black) is the RGB page's complement, and grey (channel 0 over white) is its first channel.
TEST_F(edil_test, formats_agree_with_rgb)
{
    const i32 w = 64, h = 48;
    std::vector<shape> scene = blobs(12, w, h, 3, 0.3f);
    std::vector<u8> rgb = render(scene, w, h, EDIL_RGB, 1);
    std::vector<shape> inks = scene;
    for (shape &sh : inks)
        for (f32 &c : sh.rgb) c = 1 - c;
    std::vector<u8> cmyk = render(inks, w, h, EDIL_CMYK, 1);
    std::vector<u8> grey = render(scene, w, h, EDIL_GREY, 1);
    std::vector<u8> want = cairo_page(scene, w, h, 1);
    EXPECT_LE(formats_difference(rgb, cmyk, grey, w, h), 2);
    EXPECT_LT(compare(rgb, want, 40).mean, 1.0);
}

// The RGB raster's rows over white paper (sixteen pixels at a time where alpha lies between 0
// and 255) hold, channel by channel, what the grey raster's pixel-by-pixel rows hold for the
// same channel: translucent antialiased blobs on a page whose width is not a multiple of
// sixteen, the colours turned so that each channel in turn comes first.
TEST_F(edil_test, rgb_rows_over_paper_match_grey)
{
    const i32 w = 77, h = 40;
    std::vector<shape> scene = blobs(14, w, h, 5, 0.2f);
    std::vector<u8> rgb = render(scene, w, h, EDIL_RGB, 1);
    size_t partial = 0;
    for (int k = 0; k < 3; k++) {
        std::vector<shape> turned = scene;
        for (shape &sh : turned)
            for (int c = 0; c < 3; c++) sh.rgb[c] = scene[(size_t)(&sh - turned.data())].rgb[(c + k) % 3];
        std::vector<u8> grey = render(turned, w, h, EDIL_GREY, 1);
        size_t differing = 0;
        for (i32 i = 0; i < w * h; i++) {
            differing += grey[(size_t)i] != rgb[3 * (size_t)i + (size_t)k];
            partial += grey[(size_t)i] != 255 && grey[(size_t)i] != 0;
        }
        EXPECT_EQ(differing, 0u) << "channel " << k;
    }
    EXPECT_GT(partial, (size_t)w * h / 4);
}

// The memory raster device's row writer (sixteen pixels at a time in aligned stores from a 16-byte
// boundary on, four at a time before it and after) writes what
// the pixel-by-pixel path writes, and nothing beyond the row: rows of paper, opaque, partial and
// mixed pixels (runs that change inside a group of sixteen, at its edges, a single odd pixel), of
// every width around the group sizes, starting at every byte offset of a 16-byte boundary, in
// each format.
TEST(edil_memory_rows, fast_paths_write_what_the_general_path_writes)
{
    std::mt19937 rng(58);
    const i32 most = 300;
    auto pattern = [&](int kind, i32 n) {
        std::vector<u32> px((size_t)n);
        for (i32 i = 0; i < n; i++) {
            u32 colour = (u32)rng() & 0xffffffu, a = (u32)rng() & 0xffu;
            switch (kind) {
            case 0: px[(size_t)i] = colour & (rng() % 2 ? 0xffffffu : 0); break;       // paper
            case 1: px[(size_t)i] = colour | 0xff000000u; break;                        // opaque
            case 2: px[(size_t)i] = colour | a << 24; break;                            // partial
            case 3: px[(size_t)i] = (i / 16 + i / 7) % 2 ? colour | 0xff000000u : 0; break;   // runs
            case 4: px[(size_t)i] = i == n / 2 ? colour | 0x80000000u : 0; break;       // one odd pixel
            default: px[(size_t)i] = i == n / 2 ? 0 : colour | 0xff000000u; break;
            }
        }
        return px;
    };
    struct format_case {
        i32 format, bytes;
    } formats[] = {{EDIL_RGB, 3}, {EDIL_CMYK, 4}, {EDIL_GREY, 1}};
    const i32 widths[] = {0, 1, 3, 4, 5, 15, 16, 17, 20, 31, 32, 33, 47, 48, 49, 64, 65, 100, most};
    for (const format_case &f : formats)
        for (int kind = 0; kind < 6; kind++)
            for (i32 w : widths)
                for (i32 offset = 0; offset < 16; offset++) {
                    SCOPED_TRACE(testing::Message() << "format " << f.format << " kind " << kind << " width " << w
                                                    << " offset " << offset);
                    std::vector<u32> px = pattern(kind, w);
                    alignas(16) static u8 fast[16 + 4 * most + 32], general[16 + 4 * most + 32];
                    memset(fast, 0x5a, sizeof fast);
                    memset(general, 0x5a, sizeof general);
                    edil_raster r{fast + offset, f.bytes * w, w, 1, f.format};
                    edil_write_memory_row(&r, 0, px.data(), 0);
                    r.pixels = general + offset;
                    edil_write_memory_row(&r, 0, px.data(), 1);
                    ASSERT_EQ(memcmp(fast, general, sizeof fast), 0);
                }
}

// Rows of text without antialiasing hold only transparent and opaque pixels, side by side within
// a group, transparent ones with any colour bytes; now and then an alpha next to 0 or 255 (1, 127,
// 128, 254) sits among them, where the group has to blend.  The fast paths write what the
// pixel-by-pixel path writes.
TEST(edil_memory_rows, transparent_and_opaque_mixed_write_what_the_general_path_writes)
{
    std::mt19937 rng(59);
    const i32 most = 200;
    const u32 near[] = {1, 127, 128, 254};
    for (int odd_every : {0, 40, 7})
        for (i32 w : {16, 17, 31, 32, 48, 64, 100, most})
            for (i32 offset = 0; offset < 16; offset++) {
                SCOPED_TRACE(testing::Message() << "odd every " << odd_every << " width " << w << " offset " << offset);
                std::vector<u32> px((size_t)w);
                for (u32 &p : px) {
                    u32 colour = (u32)rng() & 0xffffffu;
                    p = rng() % 2 ? colour | 0xff000000u : colour;
                    if (odd_every && rng() % (u32)odd_every == 0) p = colour | near[rng() % 4] << 24;
                }
                alignas(16) static u8 fast[16 + 3 * most + 32], general[16 + 3 * most + 32];
                memset(fast, 0x5a, sizeof fast);
                memset(general, 0x5a, sizeof general);
                edil_raster r{fast + offset, 3 * w, w, 1, EDIL_RGB};
                edil_write_memory_row(&r, 0, px.data(), 0);
                r.pixels = general + offset;
                edil_write_memory_row(&r, 0, px.data(), 1);
                ASSERT_EQ(memcmp(fast, general, sizeof fast), 0);
            }
}

// Raster operations: the card (revision 0x200) and the host combination (revision 0) give the
// same pixels, and both follow the rule per pixel: opaque pens over an opaque page combine their
// colour bits.
TEST_F(edil_test, raster_operations_card_and_host_agree)
{
    const i32 w = 48, h = 32;
    for (i32 op = GOB_R2_BLACK; op <= GOB_R2_WHITE; op++) {
        SCOPED_TRACE(op);
        std::vector<shape> scene;
        shape page{{0, 0, (f32)w, 0, (f32)w, (f32)h, 0, (f32)h}, {0.2f, 0.6f, 1.0f}, 1.0f, GOB_OVER};
        shape pen{{8, 4, 40, 4, 40, 28, 8, 28}, {1.0f, 0.2f, 0.6f}, 1.0f, op};
        scene.push_back(page);
        scene.push_back(pen);
        edil_set_revision(0x200);
        std::vector<u8> card = render(scene, w, h, EDIL_RGB, 0);
        edil_set_revision(0);
        std::vector<u8> host = render(scene, w, h, EDIL_RGB, 0);
        EXPECT_EQ(card, host);
        u8 pg[3] = {51, 153, 255}, pn[3] = {255, 51, 153};
        u32 r = (u32)(op - GOB_R2_BLACK);
        for (int k = 0; k < 3; k++) {
            u8 want = 0;
            for (int bit = 0; bit < 8; bit++) {
                int pb = (pn[k] >> bit) & 1, db = (pg[k] >> bit) & 1;
                want |= (u8)(((r >> (2 * pb + db)) & 1) << bit);
            }
            EXPECT_EQ(card[(16 * w + 20) * 3 + k], want) << k;
            EXPECT_EQ(card[(2 * w + 2) * 3 + k], pg[k]) << k;
        }
    }
}

}  // namespace

namespace {

struct capture {
    std::string text;
    u32 base = 0;
};

// One line per entry: command and routing words, the colour words of constant and ramp sources,
// the coverage word, and the destination as a pixel offset from the page's first line.
void record(const u32 w[8], void *user)
{
    capture *c = (capture *)user;
    char line[160];
    u32 op = w[0] >> 24;
    if (!c->base && op == 0xcc) c->base = w[5];
    bool colours = op >= 0xc0 && ((w[1] >> 16) & 0xff) == 0xeb;
    if (op == 0xa0 || op == 0x90) {
        snprintf(line, sizeof line, "%08x %08x\n", w[0], w[1]);
    } else {
        snprintf(line, sizeof line, "%08x %08x %08x %08x %u @%d\n", w[0], w[1], colours ? w[2] : 0,
                 colours ? w[3] : 0, w[4], (int)(w[5] - c->base) / 4);
    }
    c->text += line;
}

// What the back end queues for a small page: the background, an opaque rectangle and a
// translucent triangle over it (antialiased), the finishing pass per line, the band's completion
// entry and its copy to the host.
TEST_F(edil_test, commands_for_a_small_page)
{
    std::vector<shape> scene = {
        {{1, 0, 4, 0, 4, 2, 1, 2}, {1, 0, 0}, 1.0f, GOB_OVER},
        {{0, 0, 3, 3, 0, 3}, {0, 0, 1}, 0.5f, GOB_OVER},
    };
    capture c;
    edil_set_capture(record, &c);
    std::vector<u8> out = render(scene, 5, 3, EDIL_RGB, 1);
    edil_set_capture(nullptr, nullptr);
    // The first shape paints its layer as a plain copy; the antialiased runs of a line come as
    // one command with a coverage byte per pixel (inline: up to four).
    const char *want =
        "cc000005 8b8bab80 00000000 00000000 255 @0\n"
        "cf400001 8bebab80 ff0000ff ff0000ff 255 @1\n"
        "cf400002 8bebab80 ff0000ff ff0000ff 255 @2\n"
        "c1400001 8debab80 80ff0000 80ff0000 128 @0\n"
        "c4800005 8d8bab80 00000000 00000000 255 @0\n"
        "cc000005 8b8bab80 00000000 00000000 255 @5\n"
        "cf400001 8bebab80 ff0000ff ff0000ff 255 @6\n"
        "cf400002 8bebab80 ff0000ff ff0000ff 255 @7\n"
        "c1400002 8deba980 80ff0000 80ff0000 33023 @5\n"      // coverage 255, 128
        "c4800005 8d8bab80 00000000 00000000 255 @5\n"
        "cc000005 8b8bab80 00000000 00000000 255 @10\n"
        "c1400003 8deba980 80ff0000 80ff0000 8454143 @10\n"   // 255, 255, 128
        "c4800005 8d8bab80 00000000 00000000 255 @10\n"
        "a0000000 8b8b8b80\n"
        "9000000f 8d8b8b80\n";
    EXPECT_EQ(c.text, want);
}

}  // namespace

namespace {

// The plain colour of a cairo pixel (premultiplied ARGB32) through a colour matrix, then over
// white: the oracle of a matrix applied to the page's layer.
std::vector<u8> cairo_page_matrix(const std::vector<shape> &scene, i32 w, i32 h, const f32 m[20])
{
    std::vector<px4> px = cairo_layer(scene, w, h, 0);
    for (px4 &p : px) {
        f64 a = p[3] / 255, in[4] = {0, 0, 0, a};
        if (a > 0)
            for (int k = 0; k < 3; k++) in[k] = p[k] / 255 / a;
        f64 out[4];
        for (int j = 0; j < 4; j++) {
            out[j] = m[5 * j + 4];
            for (int i = 0; i < 4; i++) out[j] += m[5 * j + i] * in[i];
            out[j] = std::clamp(out[j], 0.0, 1.0);
        }
        p = {255 * out[0] * out[3], 255 * out[1] * out[3], 255 * out[2] * out[3], 255 * out[3]};
    }
    return over_white(px);
}

// A colour matrix over a translucent blob page, on the card and with the host's pixel cache: both
// follow the matrix on plain colour, and they agree with each other within a code.
// The antialiased runs of a line that go as one command (gaps at coverage 0) leave the pixels
// between them as they were: translucent rings of the operators that leave what lies outside
// their source (the others clear it) over a translucent backdrop,
// their insides narrower than the distance across which runs are joined, agree exactly with
// the backdrop alone inside the ring and far outside it.
TEST_F(edil_test, joined_coverage_runs_leave_the_gaps_alone)
{
    const i32 W = 40, H = 30;
    shape backdrop{{0, 0, 40, 0, 40, 30, 0, 30}, {0.2f, 0.7f, 0.4f}, 0.6f, GOB_OVER};
    std::vector<u8> alone = render({backdrop}, W, H, EDIL_RGB, 1);
    for (i32 op : {GOB_OVER, GOB_ATOP, GOB_XOR, GOB_PLUSC, GOB_ROVER}) {
        shape ring{{6, 5, 30, 5, 30, 24, 6, 24}, {0.9f, 0.1f, 0.5f}, 0.7f, op, 1.5f};
        std::vector<u8> both = render({backdrop, ring}, W, H, EDIL_RGB, 1);
        size_t differing = 0;
        for (i32 y = 0; y < H; y++)
            for (i32 x = 0; x < W; x++) {
                bool inside = x >= 9 && x < 27 && y >= 8 && y < 21, outside = x >= 34 || y >= 28;
                for (int k = 0; (inside || outside) && k < 3; k++)
                    differing += both[(size_t)(y * W + x) * 3 + k] != alone[(size_t)(y * W + x) * 3 + k];
            }
        EXPECT_EQ(differing, 0u) << "operator " << op;
    }
}

TEST_F(edil_test, colour_matrix_card_and_host)
{
    const i32 w = 80, h = 60;
    std::vector<shape> scene = blobs(10, w, h, 5, 0.3f);
    const f32 m[20] = {0.3f, 0.6f, 0.1f, 0, 0,  0.3f, 0.6f, 0.1f, 0, 0,  0, 0, 0.5f, 0, 0.25f,  0, 0, 0, 0.8f, 0.1f};
    std::vector<u8> want = cairo_page_matrix(scene, w, h, m);
    std::vector<u8> got[2];
    for (int host : {0, 1}) {
        SCOPED_TRACE(host);
        edil_set_host_colour_ops(host);
        got[host] = render_root(gob_node_colour_matrix(operand(scene), m, 0, csc_render_space(), GOB_HOLD_HANDLE), w, h);
        diff_stats d = compare(got[host], want, 40);
        EXPECT_LT(d.mean, 1.5);
        EXPECT_LT(d.over, 0.01);
        if (getenv("EDIL_SHOW")) printf("matrix host %d: mean %.3f max %d over %.4f\n", host, d.mean, d.max, d.over);
    }
    edil_set_host_colour_ops(0);
    EXPECT_LE(compare(got[0], got[1], 1).max, 1);

}

}  // namespace

namespace {

// With the card's memory taken, the band lines and layers come from host memory: the page is the
// same, on the card's newer chips (which reach host memory) at either raster-operation revision.
TEST_F(edil_test, card_memory_exhausted_gives_the_same_page)
{
    ASSERT_GT(card_revision, 0x100u);
    const i32 w = 120, h = 90;
    std::vector<shape> scene = blobs(20, w, h, 9, 0.3f, 3);
    scene[5].op = GOB_IN;
    scene[9].op = GOB_R2_XORPEN;
    for (i32 revision : {0, 0x200}) {
        SCOPED_TRACE(revision);
        edil_set_revision(revision);
        std::vector<u8> roomy = render(scene, w, h, EDIL_RGB, 1);
        auto taken = take_card_memory();
        std::vector<u8> tight = render(scene, w, h, EDIL_RGB, 1);
        give_back(taken);
        EXPECT_EQ(roomy, tight);
    }
}

}  // namespace

namespace {

// The convolution oracle: premultiplied values (ring A) or plain colour (ring B) summed under the
// kernel, then over white.
std::vector<u8> convolved_page(const std::vector<px4> &src, i32 w, i32 h, i32 pad, const f64 *k,
                               i32 kw, i32 kh, bool plain)
{
    auto at = [&](i32 x, i32 y) {
        px4 p = src[(size_t)(y + pad) * (w + 2 * pad) + x + pad];
        if (plain)
            for (int c = 0; c < 3; c++) p[c] = p[3] > 0 ? std::min(255.0, p[c] * 255 / p[3]) : 0;
        return p;
    };
    std::vector<u8> rgb((size_t)w * h * 3);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            px4 s{0, 0, 0, 0};
            for (i32 r = 0; r < kh; r++)
                for (i32 c = 0; c < kw; c++) {
                    px4 p = at(x + c - (kw - 1) / 2, y + r - (kh - 1) / 2);
                    for (int ch = 0; ch < 4; ch++) s[ch] += k[r * kw + c] * p[ch];
                }
            f64 a = std::clamp(s[3], 0.0, 255.0) / 255;
            for (int ch = 0; ch < 3; ch++) {
                f64 v = std::clamp(s[ch], 0.0, 255.0);
                f64 premul = plain ? v * a : std::min(v, 255 * a);
                rgb[((size_t)y * w + x) * 3 + ch] = (u8)std::lround(premul + 255 * (1 - a));
            }
        }
    return rgb;
}

// A blur over the blob page, on premultiplied rows (colour switch) and on plain colour, on the
// card and with the host's sums.
TEST_F(edil_test, convolution_matches_the_sums)
{
    const i32 w = 72, h = 56, kw = 5, kh = 3;
    std::vector<shape> scene = blobs(10, w, h, 13, 0.4f);
    f64 k[kw * kh];
    f64 sum = 0;
    for (i32 r = 0; r < kh; r++)
        for (i32 c = 0; c < kw; c++) sum += k[r * kw + c] = (1 + (r == 1)) * (3 - std::abs(c - 2));
    for (f64 &v : k) v /= sum;
    std::vector<px4> layer = cairo_layer(scene, w, h, 4);
    for (int plain : {0, 1})
        for (int host : {0, 1}) {
        SCOPED_TRACE(plain * 2 + host);
        edil_set_host_colour_ops(host);
        std::vector<u8> want = convolved_page(layer, w, h, 4, k, kw, kh, plain);
        std::vector<u8> got =
            render_root(gob_node_convolution(operand(scene), pool_copy(k), kw, kh, 15, !plain, nullptr, GOB_HOLD_HANDLE), w, h);
        diff_stats d = compare(got, want, 24);
        EXPECT_LT(d.mean, 1.0);
        EXPECT_EQ(d.over, 0.0);
        if (getenv("EDIL_SHOW")) printf("convolution plain %d host %d: mean %.3f max %d over %.4f\n", plain, host, d.mean, d.max, d.over);
    }
}

}  // namespace

namespace {

void count_filters(const u32 w[8], void *user)
{
    if ((w[0] & 0xf8f00000u) == 0x40900000u) ++*(int *)user;
}

// Kernels the card takes in other forms than a small grid: a single row wider than 16 taps
// (folded into groups) and plain colour with zero points, whose bias the card adds.  The card's
// page runs its filter commands and agrees with the host's sums.
TEST_F(edil_test, wide_and_biased_kernels_on_the_card)
{
    const i32 w = 64, h = 40;
    std::vector<shape> scene = blobs(9, w, h, 29, 0.4f);
    f64 wide[21], grid[9] = {1, 2, 1, 2, 3, 2, 1, 2, 1};
    for (i32 i = 0; i < 21; i++) wide[i] = (11 - std::abs(i - 10)) / 121.0;
    for (f64 &v : grid) v /= 20;   // sums to 3/4: a quarter of the zero point is added
    const u8 zero[4] = {60, 60, 60, 0};
    struct {
        const f64 *k;
        i32 kw, kh;
        const u8 *zero;
    } cases[] = {{wide, 21, 1, nullptr}, {grid, 3, 3, zero}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.kw);
        std::vector<u8> page[2];
        for (int host : {0, 1}) {
            int filters = 0;
            edil_set_host_colour_ops(host);
            edil_set_capture(count_filters, &filters);
            f64 *k = (f64 *)lib_alloc(sizeof(f64) * c.kw * c.kh);
            memcpy(k, c.k, sizeof(f64) * c.kw * c.kh);
            page[host] = render_root(gob_node_convolution(operand(scene), k, c.kw, c.kh, 15, 0, c.zero, GOB_HOLD_HANDLE), w, h);
            edil_set_capture(nullptr, nullptr);
            if (host) EXPECT_EQ(filters, 0);
            else EXPECT_GE(filters, h / 2);   // lines with something under the kernel
        }
        EXPECT_LE(compare(page[0], page[1], 2).max, 2);
    }
    edil_set_host_colour_ops(0);
}

}  // namespace

namespace {

// The unsharp mask over the blob page: the blur, the mask alpha a from the colour matrix on
// |page - blur| per channel, and blur x a + page x (1 - a), computed here on cairo's page.
TEST_F(edil_test, unsharp_mask_matches_the_steps)
{
    const i32 w = 64, h = 48, kw = 3, kh = 3, pad = 4;
    std::vector<shape> scene = blobs(8, w, h, 17, 0.5f);
    f64 k[kw * kh] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    for (f64 &v : k) v /= 16;
    const f32 m[20] = {1, 0, 0, 0, 0,  0, 1, 0, 0, 0,  0, 0, 1, 0, 0,  3, 3, 3, 0, 0};
    std::vector<px4> layer = cairo_layer(scene, w, h, pad);
    auto at = [&](i32 x, i32 y) { return layer[(size_t)(y + pad) * (w + 2 * pad) + x + pad]; };
    auto mul = [](f64 a, f64 b) { return std::floor(a * b / 255 + 0.5); };
    std::vector<u8> want((size_t)w * h * 3);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            px4 blur{}, centre = at(x, y);
            for (int ch = 0; ch < 4; ch++) {
                f64 s = 0.5;
                for (i32 r = 0; r < kh; r++)
                    for (i32 c = 0; c < kw; c++) s += k[r * kw + c] * at(x + c - 1, y + r - 1)[ch];
                blur[ch] = std::clamp(std::floor(s), 0.0, 255.0);
            }
            for (int ch = 0; ch < 3; ch++) blur[ch] = std::min(blur[ch], blur[3]);
            f64 a = 0;
            for (int ch = 0; ch < 4; ch++) a += m[15 + ch] * std::fabs(centre[ch] - blur[ch]);
            a = std::clamp(std::floor(a + 0.5), 0.0, 255.0);
            px4 out;
            for (int ch = 0; ch < 4; ch++) out[ch] = std::min(255.0, mul(blur[ch], a) + mul(centre[ch], 255 - a));
            for (int ch = 0; ch < 3; ch++) want[((size_t)y * w + x) * 3 + ch] = (u8)std::lround(std::min(255.0, out[ch] + 255 - out[3]));
        }
    for (int host : {0, 1}) {
        SCOPED_TRACE(host);
        edil_set_host_colour_ops(host);
        std::vector<u8> got = render_root(
            gob_node_convolution_masked(operand(scene), pool_copy(k), kw, kh, 15, 1, pool_copy(m), GOB_HOLD_HANDLE), w, h);
        diff_stats d = compare(got, want, 24);
        EXPECT_LT(d.mean, 1.0);
        EXPECT_LT(d.over, 0.002);
        if (getenv("EDIL_SHOW")) printf("unsharp host %d: mean %.3f max %d over %.4f\n", host, d.mean, d.max, d.over);
    }
    edil_set_host_colour_ops(0);
}

}  // namespace

namespace {

// With the board lazy (entries run only while the host waits for them), the card's page and the
// page of the host fallbacks (raster operations, matrix, convolution) come out as the card's page
// with the card running freely: no host read of card results forgets to wait.
void count_transfers(const u32 w[8], void *user)
{
    if ((w[0] >> 24) == BD_OP_TRANSFER) ++*(int *)user;
}

// Bands of the memory raster read where the card left them (bands of eight pages and more) give
// the pages that host copies of the bands give: pages of several bands (more than the card may run ahead of the host), every
// format, antialiased and not, with a raster operation and a layer between the leaves, with band
// memory from the card and, once the card's memory is taken, from the host; a lazy board, which
// runs a band's commands only when the host waits for them.
TEST_F(edil_test, bands_read_from_card_memory_give_the_same_pages)
{
    const i32 w = 201, h = 330;   // bands of 64 rows: 12,864 pixels, and a last one of 10 rows
    std::vector<shape> scene = blobs(40, w, h, 33, 0.3f, 2);
    scene[6].op = GOB_R2_XORPEN;
    scene[11].op = GOB_IN;
    struct page_case {
        const char *name;
        i32 format;
        int aa;
        bool take_memory, lazy;
    } cases[] = {
        {"rgb antialiased", EDIL_RGB, 1, false, false}, {"rgb plain", EDIL_RGB, 0, false, false},
        {"cmyk", EDIL_CMYK, 1, false, false},           {"grey", EDIL_GREY, 1, false, false},
        {"host band memory", EDIL_RGB, 1, true, false}, {"lazy board", EDIL_RGB, 1, false, true},
    };
    for (const page_case &t : cases) {
        SCOPED_TRACE(t.name);
        auto taken = t.take_memory ? take_card_memory() : std::vector<std::pair<void *, u32>>{};
        if (t.lazy) bd_set_lazy(board(), 1);
        int transfers[2] = {0, 0};
        edil_set_card_bands(0);
        edil_set_capture(count_transfers, &transfers[0]);
        std::vector<u8> copied = render(scene, w, h, t.format, t.aa);
        edil_set_card_bands(1);
        edil_set_capture(count_transfers, &transfers[1]);
        std::vector<u8> direct = render(scene, w, h, t.format, t.aa);
        edil_set_capture(nullptr, nullptr);
        if (t.lazy) bd_set_lazy(board(), 0);
        give_back(taken);
        EXPECT_EQ(copied, direct);
        // Five bands of 64 rows are read from card memory; the last one of 10 rows is copied.
        EXPECT_EQ(transfers[0] - transfers[1], 5);
        EXPECT_NE(direct, std::vector<u8>(direct.size(), 0x5a)) << "the raster was written";
    }
}

TEST_F(edil_test, lazy_board_gives_the_same_pages)
{
    const i32 w = 64, h = 48;
    std::vector<shape> scene = blobs(12, w, h, 21, 0.3f, 3);
    scene[4].op = GOB_R2_MASKPEN;
    scene[7].op = GOB_IN;
    const f32 m[20] = {0.3f, 0.6f, 0.1f, 0, 0,  0.3f, 0.6f, 0.1f, 0, 0,  0, 0, 0.5f, 0, 0.25f,  0, 0, 0, 0.8f, 0.1f};
    f64 k[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    for (f64 &v : k) v /= 16;
    auto page = [&](int host) {
        edil_set_host_colour_ops(host);
        edil_set_revision(host ? 0 : 0x200);
        gob_node *c = gob_node_convolution(operand(scene), pool_copy(k), 3, 3, 15, 1, nullptr, 0);
        return render_root(gob_node_colour_matrix(gob_use(c), m, 0, csc_render_space(), GOB_HOLD_HANDLE), w, h);
    };
    std::vector<u8> free_running = page(0);
    bd_set_lazy(board(), 1);
    std::vector<u8> lazy_card = page(0), lazy_host = page(1);
    bd_set_lazy(board(), 0);
    EXPECT_EQ(free_running, lazy_card);
    EXPECT_LE(compare(free_running, lazy_host, 2).max, 2);
    edil_set_host_colour_ops(0);
}

}  // namespace

namespace {

void count_passes(const u32 w[8], void *user)
{
    if ((w[0] & 0xffff0000u) == 0xc4800000u) ++*(int *)user;
}

// Alpha planning: a page covered by an opaque plain fill stays opaque under anything painted over
// it (no finishing pass); without it, a translucent shape makes every line take the pass once.
TEST_F(edil_test, finishing_pass_only_where_alpha_is_partial)
{
    const i32 w = 20, h = 12;
    shape page{{0, 0, (f32)w, 0, (f32)w, (f32)h, 0, (f32)h}, {0.2f, 0.5f, 0.9f}, 1.0f, GOB_OVER, 0, true};
    shape square{{4, 2, 14, 2, 14, 9, 4, 9}, {0.9f, 0.1f, 0.1f}, 1.0f, GOB_OVER};
    struct {
        std::vector<shape> scene;
        int passes;
    } cases[] = {
        {{page, square}, 0},
        {{page, shape{square.xy, {0.9f, 0.1f, 0.1f}, 0.5f, GOB_OVER}}, 0},
        {{shape{square.xy, {0.9f, 0.1f, 0.1f}, 0.5f, GOB_OVER}, square}, h},
    };
    for (auto &c : cases) {
        int passes = 0;
        edil_set_capture(count_passes, &passes);
        std::vector<u8> out = render(c.scene, w, h, EDIL_RGB, 0);
        edil_set_capture(nullptr, nullptr);
        EXPECT_EQ(passes, c.passes);
        EXPECT_LE(compare(out, cairo_page(c.scene, w, h, 0), 1).max, 1);
    }
}

// A pass is left out only over pixels known to be opaque: those of one opaque word at full
// coverage copied, or composited over or under the line, kept so by later entries that write
// elsewhere, composite over or under them (whatever the source and coverage), or only set a card
// register.  A translucent word, a partial coverage, another operator, a port on A or the
// output, a raster operation, pixels beyond the fill, or an entry queued in between by other
// means (a completion routine's) bring the pass back.
TEST_F(edil_test, passes_left_out_only_over_known_opaque_pixels)
{
    const u32 n = 64;
    u32 tag = 0;
    u32 *line = (u32 *)elm_malloc(8 * n, 4, &tag);   // the line and as many pixels after it
    ASSERT_NE(line, nullptr);
    const u32 at = edil_addr(line), paper = 0xff336699u, ink = 0x80402010u;
    static const si_callback nothing = {"test nothing", [](command_entry *, void *) { return 1; },
                                        [](command_entry *, void *) {}};
    auto entry = [&](u32 op, u32 mode, u32 a, u32 word, u32 coverage, u32 dest) {
        return command_entry{{edil_op(op, mode) | n, bd_routing(a, BD_B_CONST, BD_COV_CONST), word, 0, coverage, dest, 0, 0}};
    };
    const command_entry fill = entry(BD_OP_COPY, BD_MODE_PREMUL_B, BD_A_ROW, paper, 255, at);
    command_entry out_port = entry(BD_OP_B_OVER_A, 0, BD_A_ROW, ink, 255, at);
    out_port.w[1] |= BD_ROUTE_OUT_PORT;
    struct {
        const char *what;
        std::vector<command_entry> entries;
        bool left_out;
    } cases[] = {
        {"copy", {fill}, true},
        {"over", {entry(BD_OP_A_OVER_B, BD_MODE_PREMUL_B, BD_A_ROW, paper, 255, at)}, true},
        {"under", {entry(BD_OP_B_OVER_A, BD_MODE_PREMUL_B, BD_A_ROW, paper, 255, at)}, true},
        {"translucent copy", {entry(BD_OP_COPY, BD_MODE_PREMUL_B, BD_A_ROW, 0xfe336699u, 255, at)}, false},
        {"partial coverage", {entry(BD_OP_COPY, BD_MODE_PREMUL_B, BD_A_ROW, paper, 254, at)}, false},
        {"in", {entry(BD_OP_A_IN_B, 0, BD_A_ROW, paper, 255, at)}, false},
        {"ink under", {fill, entry(BD_OP_B_OVER_A, BD_MODE_PREMUL_B, BD_A_ROW, ink, 128, at + 8)}, true},
        {"ink over", {fill, entry(BD_OP_A_OVER_B, 0, BD_A_ROW, ink, 77, at)}, true},
        {"in elsewhere", {fill, entry(BD_OP_A_IN_B, 0, BD_A_ROW, ink, 255, at + 4 * n)}, true},
        {"register", {fill, edil_reg_entry(BD_REG_B_FILL, 0)}, true},
        {"in over part", {fill, entry(BD_OP_B_IN_A, 0, BD_A_ROW, ink, 255, at + 4 * n - 4)}, false},
        {"A not read", {fill, entry(BD_OP_B_OVER_A, 0, BD_A_NONE, ink, 255, at)}, false},
        {"A through its port", {fill, entry(BD_OP_B_OVER_A, 0, BD_A_PORT, ink, 255, at)}, false},
        {"raster operation", {fill, entry(BD_OP_B_OVER_A, BD_MODE_ROP, BD_A_ROW, ink, 255, at)}, false},
        {"output port", {fill, out_port}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int passes = 0;
        edil_set_capture(count_passes, &passes);
        ASSERT_EQ(edil_emit(c.entries.data(), (u32)c.entries.size()), 1);
        EXPECT_EQ(edil_pass_unpremultiply(at, n), 1);
        EXPECT_EQ(edil_pass_unpremultiply(at + 4, n - 2), 1);
        EXPECT_EQ(passes, c.left_out ? 0 : 2);
        if (c.left_out) {
            EXPECT_EQ(edil_pass_unpremultiply(at + 4, n), 1);   // one pixel past the fill
            EXPECT_EQ(passes, 1);
            ASSERT_EQ(edil_emit(c.entries.data(), (u32)c.entries.size()), 1);
            EXPECT_EQ(edil_call_when_done(&nothing, nullptr), 1);
            EXPECT_EQ(edil_pass_unpremultiply(at, n), 1);
            EXPECT_EQ(passes, 2);
        }
        edil_set_capture(nullptr, nullptr);
        EXPECT_EQ(edil_wait(), 1);
    }
    elm_free(line, tag);
}

}  // namespace

namespace {

// Clips: the blob page composited in (or out) an opaque polygon becomes the page under a clip
// (inverted for out); cairo clips the same page with the polygon (or everything but it).
TEST_F(edil_test, clips_match_cairo)
{
    const i32 w = 80, h = 60;
    std::vector<shape> scene = blobs(14, w, h, 23, 0.4f);
    shape mask{{8, 6, 70, 12, 60, 54, 14, 40}, {0, 0, 0}, 1.0f, GOB_OVER};
    for (i32 op : {GOB_IN, GOB_OUT}) {
        SCOPED_TRACE(op);
        gob_node *t = tree(scene, 1);
        t->holds &= ~GOB_HOLD_HANDLE;
        std::vector<u8> got = render_root(gob_composite(t, op, leaf(mask, 1), csc_render_space()), w, h);
        std::vector<u8> want = over_white(cairo_layer(scene, w, h, 0, 1, &mask, op == GOB_OUT));
        diff_stats d = compare(got, want, 40);
        EXPECT_LT(d.mean, 1.0);
        EXPECT_LT(d.over, 0.005);
        if (getenv("EDIL_SHOW")) printf("clip op %d: mean %.3f max %d over %.4f\n", op, d.mean, d.max, d.over);
    }
}

}  // namespace

namespace {

int squares(void *, const f32 *in, f32 *out, int release)
{
    if (!release)
        for (int k = 0; k < 3; k++) out[k] = in[k] * in[k];
    return 1;
}

// A converter that squares each channel (a colour grid) over a translucent blob page, through the
// card's colour tables and with the host's conversion; the oracle converts cairo's plain colour
// with the same converter on the host.
TEST_F(edil_test, colour_converter_card_and_host)
{
    const i32 w = 72, h = 54;
    std::vector<shape> scene = blobs(10, w, h, 31, 0.3f);
    static const int ch[3] = {0, 1, 2};
    static const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    csc_converter *c = csc_new(3, 3);
    ASSERT_NE(c, nullptr);
    csc_set_input_space(c, CSC_RGB);
    csc_set_output_space(c, CSC_RGB);
    ASSERT_EQ(csc_add_mv_func(c, 3, ch, 3, ch, squares, nullptr, unit, 16, 0), 1);
    ASSERT_EQ(csc_build(c), 1);
    // With a pass-through value the converted colour keeps the opacity the span had, multiplied
    // into the converter's own (this converter leaves opacity alone: alpha squared).
    for (i32 value : {0, 1}) {
        std::vector<px4> layer = cairo_layer(scene, w, h, 0);
        for (px4 &p : layer) {
            if (p[3] <= 0) continue;
            u8 plain[4];
            for (int k = 0; k < 3; k++) plain[k] = (u8)std::lround(std::min(255.0, p[k] * 255 / p[3]));
            const u8 *in[3] = {plain, plain + 1, plain + 2};
            u8 *out[3] = {plain, plain + 1, plain + 2};
            ASSERT_EQ(csc_convert(c, 1, in, out, 1, 1), 1);
            if (value) p[3] = p[3] * p[3] / 255;
            for (int k = 0; k < 3; k++) p[k] = plain[k] * p[3] / 255;
        }
        std::vector<u8> want = over_white(layer), got[2];
        for (int host : {0, 1}) {
            SCOPED_TRACE(value * 2 + host);
            edil_set_host_colour_ops(host);
            csc_retain(c);
            got[host] = render_root(gob_node_converter(operand(scene), c, value, GOB_HOLD_HANDLE), w, h);
            if (!host) {
                EXPECT_NE(c->card_tables, nullptr);   // the card's tables ran it
            }
            diff_stats d = compare(got[host], want, 40);
            EXPECT_LT(d.mean, 1.5);
            EXPECT_LT(d.over, 0.01);
            if (getenv("EDIL_SHOW")) printf("converter value %d host %d: mean %.3f max %d over %.4f\n", value, host, d.mean, d.max, d.over);
        }
        edil_set_host_colour_ops(0);
        EXPECT_LE(compare(got[0], got[1], 3).max, 3);
    }
    csc_release(c);
}

}  // namespace

namespace {

// The gradient oracle: per channel the sum over the kernels of |response| (truncated toward zero)
// on premultiplied values (ring A) or plain colour (ring B), clamped; then as the back end leaves
// it (colour no larger than alpha, or plain colour premultiplied) over white.
std::vector<u8> gradient_page(const std::vector<px4> &src, i32 w, i32 h, i32 pad, const f64 *k, i32 count, i32 size,
                              bool plain)
{
    auto at = [&](i32 x, i32 y) {
        px4 p = src[(size_t)(y + pad) * (w + 2 * pad) + x + pad];
        if (plain)
            for (int c = 0; c < 3; c++) p[c] = p[3] > 0 ? std::min(255.0, std::round(p[c] * 255 / p[3])) : 0;
        return p;
    };
    std::vector<u8> rgb((size_t)w * h * 3);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            px4 s{0, 0, 0, 0};
            for (i32 q = 0; q < count; q++) {
                px4 r{0, 0, 0, 0};
                for (i32 j = 0; j < size; j++)
                    for (i32 i = 0; i < size; i++) {
                        px4 p = at(x + i - (size - 1) / 2, y + j - (size - 1) / 2);
                        for (int ch = 0; ch < 4; ch++) r[ch] += k[(q * size + j) * size + i] * p[ch];
                    }
                for (int ch = 0; ch < 4; ch++) s[ch] += std::fabs(std::trunc(r[ch]));
            }
            f64 a = std::min(s[3], 255.0) / 255;
            for (int ch = 0; ch < 3; ch++) {
                f64 v = std::min(s[ch], 255.0);
                f64 premul = plain ? v * a : std::min(v, 255 * a);
                rgb[((size_t)y * w + x) * 3 + ch] = (u8)std::lround(premul + 255 * (1 - a));
            }
        }
    return rgb;
}

void count_gradients(const u32 w[8], void *user)
{
    if ((w[0] & 0xfff00000u) == 0x40d00000u) ++*(int *)user;
}

// Two edge kernels (3 x 3, across and down) over the blob page, on premultiplied rows and on plain
// colour, on the card and with the host's sums: both follow the sums, and agree with each other.
TEST_F(edil_test, gradient_matches_the_sums)
{
    const i32 w = 64, h = 48, size = 3, count = 2;
    std::vector<shape> scene = blobs(9, w, h, 37, 0.4f);
    const f64 k[count * size * size] = {-0.25, 0, 0.25, -0.5, 0, 0.5, -0.25, 0, 0.25,
                                        -0.25, -0.5, -0.25, 0, 0, 0, 0.25, 0.5, 0.25};
    std::vector<px4> layer = cairo_layer(scene, w, h, 4);
    for (int plain : {0, 1}) {
        std::vector<u8> want = gradient_page(layer, w, h, 4, k, count, size, plain), page[2];
        for (int host : {0, 1}) {
            SCOPED_TRACE(plain * 2 + host);
            edil_set_host_colour_ops(host);
            int commands = 0;
            edil_set_capture(count_gradients, &commands);
            page[host] = render_root(gob_node_gradient(operand(scene), pool_copy(k), count, size, 15, !plain, GOB_HOLD_HANDLE), w, h);
            edil_set_capture(nullptr, nullptr);
            if (host) EXPECT_EQ(commands, 0);
            else EXPECT_GE(commands, h);
            diff_stats d = compare(page[host], want, 24);
            EXPECT_LT(d.mean, 1.5);
            EXPECT_LT(d.over, 0.01);
            if (getenv("EDIL_SHOW")) printf("gradient plain %d host %d: mean %.3f max %d over %.4f\n", plain, host, d.mean, d.max, d.over);
        }
        EXPECT_LE(compare(page[0], page[1], 1).max, 1);
    }
    edil_set_host_colour_ops(0);
}

}  // namespace

namespace {

// A device of one band per row that keeps the rows it is handed (pixels as the back end leaves
// them: plain colour, alpha last).
struct row_device {
    device_record rec{};
    std::vector<std::vector<u32>> rows;
};

int keep_band(device_record *dev, edil_band_buffer *band)
{
    row_device *d = (row_device *)dev;
    card_buffer *b = (card_buffer *)band;
    u32 *px = card_buffer_pixels(b);
    if (px) {
        d->rows.emplace_back(px, px + dev->width);
        card_buffer_unpixels(b);
    }
    card_buffer_drop(b);
    return px != nullptr;
}

int end_rows(device_record *, int *repeat)
{
    *repeat = 0;
    return 1;
}

// Coverage masks and rows, the forms text glyphs paint with: a translucent flat paint through a
// 1-bit mask (a bit offset into the glyph row) and through an 8-bit coverage row, in spans short
// enough to travel inside the command and long enough to need an operand chunk.  The hooks are
// driven directly, as the render loop drives them for a glyph object.
TEST_F(edil_test, coverage_masks_and_rows)
{
    const i32 w = 96;
    static const device_ops ops = {nullptr, keep_band, end_rows, nullptr, nullptr, nullptr, nullptr};
    row_device dev;
    dev.rec.ops = &ops;
    dev.rec.width = w;
    dev.rec.height = 2;
    dev.rec.band_rows = 1;
    dev.rec.tone_step = 1.0f / 256;
    dev.rec.host_copy = 1;
    std::mt19937 rng(5);
    u8 *glyph = (u8 *)lib_alloc(256);
    ASSERT_NE(glyph, nullptr);
    for (i32 i = 0; i < 256; i++) glyph[i] = (u8)rng();
    const f32 rgb[3] = {0.2f, 0.6f, 0.9f};
    const u32 opacity = 200;
    gob_node *leaf = gob_node_paint(flat(rgb, opacity / 255.0f), GOB_HOLD_HANDLE, 0);
    ASSERT_NE(leaf, nullptr);
    leaf->operation = GOB_OVER;
    gob_node *list = leaf;
    ASSERT_EQ(lr_hooks.accept_render_list(&list, &dev.rec), 1);
    ASSERT_EQ(lr_hooks.start_page(&dev.rec, 1, "1"), 1) << err_code();
    struct span {
        i32 x, width, column;
    };
    const span bits[] = {{3, 20, 5}, {30, 45, 11}, {80, 16, 600}};   // inline, chunk, inline again
    const span bytes[] = {{0, 3, 2}, {10, 60, 7}, {75, 4, 100}};      // inline, chunk, inline
    std::vector<u8> want_alpha[2] = {std::vector<u8>(w, 0), std::vector<u8>(w, 0)};
    i32 chunks_seen = 0;
    for (int row = 0; row < 2; row++) {
        lr_object o{};
        o.node = leaf;
        o.colour_class = 0;
        o.opacity_class = row == 0 ? 9 : 12;
        o.start_colour = o.end_colour = 0x33u | 0x99u << 8 | 0xe6u << 16;
        o.start_opacity = o.end_opacity = opacity << 24;
        ASSERT_EQ(lr_hooks.prepare_object(&o), 1) << err_code();
        for (const span &sp : row == 0 ? bits : bytes) {
            o.x = sp.x, o.width = sp.width, o.glyph_column = sp.column;
            o.glyph_bits = glyph;
            ASSERT_EQ(o.span(&o), 1) << err_code();
            for (i32 i = 0; i < sp.width; i++) {
                i32 c = sp.column + i;
                u32 cover = row == 0 ? ((glyph[c >> 3] >> (7 - (c & 7))) & 1) * 255u : glyph[c];
                want_alpha[row][(size_t)(sp.x + i)] = (u8)((opacity * cover + 127) / 255);
            }
        }
        chunks_seen = std::max(chunks_seen, edil_operand_chunks());
        ASSERT_EQ(lr_hooks.emit_scanline(), 1) << err_code();
    }
    int repeat = 0;
    ASSERT_EQ(lr_hooks.end_page(&repeat), 1) << err_code();
    EXPECT_GE(chunks_seen, 1);
    EXPECT_EQ(edil_operand_chunks(), 0);
    ASSERT_EQ(dev.rows.size(), 2u);
    for (int row = 0; row < 2; row++)
        for (i32 x = 0; x < w; x++) {
            SCOPED_TRACE(testing::Message() << "row " << row << " x " << x);
            u32 p = dev.rows[row][(size_t)x], a = p >> 24, want = want_alpha[row][(size_t)x];
            EXPECT_LE(std::abs((int)a - (int)want), 1);
            if (a < 64) continue;
            for (int k = 0; k < 3; k++) EXPECT_LE(std::abs((int)((p >> (8 * k)) & 255) - (int)lr_byte(rgb[k])), 2);
        }
    gob_release(leaf);
    lib_free(glyph);
}

}  // namespace

namespace {

// A device that records the bands it is handed: the rows each holds (as the band says, and as its
// size says).
struct band_device {
    device_record rec{};
    std::vector<std::pair<i32, u32>> bands;   // lines, size in bytes
};

int record_band(device_record *dev, edil_band_buffer *band)
{
    band_device *d = (band_device *)dev;
    card_buffer *b = (card_buffer *)band;
    d->bands.emplace_back(band->lines, b->size);
    card_buffer_drop(b);
    return 1;
}

// Every band holds the band height's rows but the last, which holds what the page has left: the
// rows a band says it holds and its size agree, and they add up to the page's height.
TEST_F(edil_test, bands_hold_the_rows_of_the_page)
{
    static const device_ops ops = {nullptr, record_band, end_rows, nullptr, nullptr, nullptr, nullptr};
    const f32 rgb[3] = {0.1f, 0.5f, 0.8f};
    for (i32 band_rows : {1, 7, 64})
        for (i32 height : {1, 6, 7, 8, 64, 65, 130}) {
            SCOPED_TRACE(testing::Message() << "band " << band_rows << " height " << height);
            band_device dev;
            dev.rec.ops = &ops;
            dev.rec.width = 24;
            dev.rec.height = height;
            dev.rec.band_rows = band_rows;
            dev.rec.x_resolution = dev.rec.y_resolution = 1;
            dev.rec.tone_step = 1.0f / 256;
            dev.rec.quality = 100;
            dev.rec.host_copy = 1;
            gob_node *list = gob_node_rect(2, 0, 20, (f32)height, flat(rgb, 1), 0, 0);
            ASSERT_NE(list, nullptr);
            ASSERT_EQ(sur_build_render_list(&list, &dev.rec), 1) << err_code();
            ASSERT_EQ(lr_render(&dev.rec, 1, "1"), 1) << err_code();
            sur_free_buckets();
            i32 total = 0;
            for (size_t i = 0; i < dev.bands.size(); i++) {
                i32 lines = dev.bands[i].first;
                i32 want = std::min(band_rows, height - total);
                EXPECT_EQ(lines, want) << "band " << i;
                EXPECT_EQ(dev.bands[i].second, (u32)lines * 24 * 4) << "band " << i;
                total += lines;
            }
            EXPECT_EQ(total, height);
        }
}

// A page as wide as A4 at 1200 dpi keeps bands of the bytes a 400 dpi page's hold (10 rows of 9921
// pixels, not the device's 32), so its memory does not grow with the resolution.
TEST_F(edil_test, wide_pages_take_bands_of_bounded_bytes)
{
    static const device_ops ops = {nullptr, record_band, end_rows, nullptr, nullptr, nullptr, nullptr};
    const f32 rgb[3] = {0.3f, 0.5f, 0.2f};
    band_device dev;
    dev.rec.ops = &ops;
    dev.rec.width = 9921;
    dev.rec.height = 30;
    dev.rec.band_rows = 32;
    dev.rec.x_resolution = dev.rec.y_resolution = 1;
    dev.rec.tone_step = 1.0f / 256;
    dev.rec.quality = 100;
    dev.rec.host_copy = 1;
    gob_node *list = gob_node_rect(100, 0, 9000, 30, flat(rgb, 1), 0, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(sur_build_render_list(&list, &dev.rec), 1) << err_code();
    ASSERT_EQ(lr_render(&dev.rec, 1, "1"), 1) << err_code();
    sur_free_buckets();
    std::vector<i32> lines;
    for (const auto &b : dev.bands) lines.push_back(b.first);
    EXPECT_EQ(lines, (std::vector<i32>{10, 10, 10}));
}

}  // namespace

namespace {

struct fold_counts {
    int premultiply_passes = 0, folded = 0;
};

void count_folds(const u32 w[8], void *user)
{
    fold_counts *c = (fold_counts *)user;
    if ((w[0] & 0xffff0000u) == 0xc4200000u) c->premultiply_passes++;
    if ((w[0] >> 24) == 0xc1 && (w[0] & 0x200000u)) c->folded++;
}

// Alpha planning: a colour matrix over two translucent rectangles (a layer the matrix cannot fold
// into a paint) un-premultiplies first; the premultiply after it is folded into the next
// composite when that covers the matrix's box (no premultiply pass, the composite premultiplies
// its destination), else queued after the matrix.  Either way the page is the matrix on plain
// colour, then the composite.
TEST_F(edil_test, planning_folds_the_premultiply_into_the_next_composite)
{
    const i32 w = 26, h = 18;
    const f32 m[20] = {0.2f, 0.7f, 0.1f, 0, 0,  0.5f, 0.5f, 0, 0, 0,  0, 0.3f, 0.6f, 0, 0,  0, 0, 0, 1, 0};
    struct rect {
        i32 x0, y0, x1, y1;
        f32 rgb[3], a;
        bool in(i32 x, i32 y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    };
    const rect b1{4, 3, 20, 13, {0.9f, 0.4f, 0.2f}, 0.6f}, b2{10, 6, 22, 15, {0.2f, 0.8f, 0.5f}, 0.5f};
    struct {
        rect top;
        bool folded;
    } cases[] = {{{4, 3, 22, 15, {0.1f, 0.3f, 0.8f}, 0.5f}, true}, {{6, 5, 14, 11, {0.1f, 0.3f, 0.8f}, 0.5f}, false}};
    auto as_shape = [](const rect &r) {
        return shape{{(f32)r.x0, (f32)r.y0, (f32)r.x1, (f32)r.y0, (f32)r.x1, (f32)r.y1, (f32)r.x0, (f32)r.y1},
                     {r.rgb[0], r.rgb[1], r.rgb[2]}, r.a, GOB_OVER, 0, true};
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.folded);
        gob_node *mat = gob_node_colour_matrix(operand({as_shape(b1), as_shape(b2)}), m, 0, csc_render_space(), 0);
        gob_node *root = gob_composite(leaf(as_shape(c.top), 1), GOB_OVER, mat, csc_render_space());
        ASSERT_NE(root, nullptr);
        root->holds |= GOB_HOLD_HANDLE;
        fold_counts counts;
        edil_set_capture(count_folds, &counts);
        std::vector<u8> out((size_t)w * h * 3);
        edil_raster r{out.data(), w * 3, w, h, EDIL_RGB};
        ASSERT_EQ(edil_render_memory(root, &r, 4, 0.2f), 1) << err_code();
        gob_release(root);
        edil_set_capture(nullptr, nullptr);
        EXPECT_EQ(counts.folded > 0, c.folded);
        EXPECT_EQ(counts.premultiply_passes > 0, !c.folded);
        // The rectangles cover whole pixels: every pixel is exact up to byte rounding.
        int worst = 0;
        for (i32 y = 0; y < h; y++)
            for (i32 x = 0; x < w; x++) {
                f64 v[3] = {0, 0, 0}, a = 0;
                for (const rect *q : {&b1, &b2})
                    if (q->in(x, y)) {
                        for (int k = 0; k < 3; k++) v[k] = q->rgb[k] * q->a + v[k] * (1 - q->a);
                        a = q->a + a * (1 - q->a);
                    }
                f64 plain[3], mv[3];
                for (int k = 0; k < 3; k++) plain[k] = a > 0 ? v[k] / a : 0;
                for (int j = 0; j < 3; j++)
                    mv[j] = std::clamp(m[5 * j] * plain[0] + m[5 * j + 1] * plain[1] + m[5 * j + 2] * plain[2], 0.0, 1.0) * a;
                if (c.top.in(x, y)) {
                    for (int k = 0; k < 3; k++) mv[k] = c.top.rgb[k] * c.top.a + mv[k] * (1 - c.top.a);
                    a = c.top.a + a * (1 - c.top.a);
                }
                for (int k = 0; k < 3; k++)
                    worst = std::max(worst, std::abs((int)out[((size_t)y * w + x) * 3 + k] - (int)std::lround(255 * (mv[k] + 1 - a))));
            }
        EXPECT_LE(worst, 3);
    }
}

}  // namespace

namespace {

// Each library allocation failing in turn while a page with layers, a colour matrix and a
// convolution group renders: every failure is reported, and afterwards the page
// renders whole with no card memory left taken.
TEST_F(edil_test, each_allocation_failing_in_turn)
{
    const i32 w = 40, h = 30;
    std::vector<shape> scene = blobs(6, w, h, 41, 0.4f);
    scene[3].op = GOB_IN;
    const f32 m[20] = {0.3f, 0.6f, 0.1f, 0, 0,  0.3f, 0.6f, 0.1f, 0, 0,  0, 0, 0.5f, 0, 0.25f,  0, 0, 0, 0.8f, 0.1f};
    f64 k[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    for (f64 &v : k) v /= 16;
    u32 used_before = 0, available = 0;
    elm_usage(&used_before, &available);
    gob_node *c = gob_node_convolution(operand(scene), pool_copy(k), 3, 3, 15, 0, nullptr, 0);
    gob_node *root = gob_node_colour_matrix(gob_use(c), m, 0, csc_render_space(), GOB_HOLD_HANDLE);
    ASSERT_NE(root, nullptr);
    std::vector<u8> out((size_t)w * h * 3);
    edil_raster r{out.data(), w * 3, w, h, EDIL_RGB};
    int runs = 0;
    fail_each_in_turn([&] { return runs++, edil_render_memory(root, &r, 4, 0.2f); });
    EXPECT_GT(runs, 20);
    gob_release(root);
    u32 used_after = 0;
    elm_usage(&used_after, &available);
    EXPECT_EQ(used_after, used_before);
    EXPECT_EQ(edil_operand_chunks(), 0);
}

}  // namespace

namespace {

// The page's final "Lab" to "RGB" conversion runs on the host band by band; row by row it takes
// the result of the pixel above (or, in the vector rows, on the left) where the pixel is the same
// and converts the others together.  Over a page with rows alike (flat areas and stripes), rows
// partly alike (edges of blobs and of short stripes), flat runs across a row (the first rows of
// stripes and of the background), pixels left transparent and, on a second page with a
// background, rows whose every pixel is converted (each band's first row), and on a third page rows
// that cycle through three colours (each row unlike the one above, like the row three above), it
// gives exactly what converting run by run gives.
TEST_F(edil_test, band_conversion_reusing_rows_matches_runs)
{
    const i32 w = 90, h = 60;
    for (int page : {0, 1, 2}) {
        SCOPED_TRACE(page);
        const bool background = page == 1;
        std::vector<shape> scene = page == 2 ? std::vector<shape>{} : blobs(12, w, h, 47, 0.35f);
        for (i32 y = 0; page == 2 && y < h; y++) {
            const f32 t = (f32)y, v = 0.2f + 0.3f * (f32)(y % 3);
            shape line{{0, t, (f32)w, t, (f32)w, t + 1, 0, t + 1}, {v, 1.0f - v, 0.5f}, 1.0f, GOB_OVER};
            line.rect = true;
            scene.push_back(line);
        }
        if (background) {
            shape ground{{0, 0, (f32)w, 0, (f32)w, (f32)h, 0, (f32)h}, {0.9f, 0.85f, 0.7f}, 1.0f, GOB_OVER};
            ground.rect = true;
            scene.insert(scene.begin(), ground);
        }
        for (i32 k = 0; page < 2 && k < 6; k++) {
            f32 x = 4 + 14 * (f32)k, top = 3 + 5 * (f32)k;
            shape stripe{{x, top, x + 9, top, x + 9, top + 20 + 3 * (f32)k, x, top + 20 + 3 * (f32)k},
                         {0.1f * (f32)k, 0.9f - 0.1f * (f32)k, 0.5f}, k % 2 ? 0.6f : 1.0f, GOB_OVER};
            stripe.rect = true;
            scene.push_back(stripe);
        }
        csc_converter *c = csc_space_converter(CSC_LAB, CSC_RGB, 0);
        ASSERT_NE(c, nullptr);
        // Run by run; row by row with the widest kernels the processor has; row by row plain.
        std::vector<u8> got[3];
        const int wide = csc_wide_kernels;
        for (int way : {0, 1, 2}) {
            edil_set_band_convert_by_runs(way == 0);
            csc_wide_kernels = way == 2 ? 0 : wide;
            csc_retain(c);
            got[way] = render_root(gob_node_converter(operand(scene), c, 0, GOB_HOLD_HANDLE), w, h);
        }
        csc_wide_kernels = wide;
        edil_set_band_convert_by_runs(0);
        csc_release(c);
        EXPECT_EQ(compare(got[1], got[0], 0).max, 0);
        EXPECT_EQ(compare(got[2], got[0], 0).max, 0);
        EXPECT_GT(compare(got[0], std::vector<u8>(got[0].size(), 255), 0).over, 0.2);   // something was drawn
    }
}

}  // namespace
