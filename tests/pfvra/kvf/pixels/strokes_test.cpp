// A table of strokes drawn by scripts - every cap and join, dashes over several sub-paths and
// curves, thin and wide lines - rendered at 4 and 8 pixels per millimetre with
// antialiasing as the device sets it (off at these resolutions) and on, and checked against
// cairo's stroker on the same path.  PF_DUMP=1 prints each row's figures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pfvra/edil/edil.h"
#include "pfvra/lr/lr.h"
#include "platform/board/bd_command.h"
#include "tests/pfvra/kvf/pixels/page_fixture.h"

namespace {

struct segment {
    char op;     // 'M', 'L', 'C'
    f64 v[6];    // millimetres
};

struct subpath {
    std::vector<segment> s;
    bool closed;
};

struct stroke_case {
    const char *name;
    i32 mm;                      // page size
    std::vector<subpath> path;
    f64 width;
    int cap;                     // 0 round, 1 butt, 2 projected
    int join;                    // 0 round, 1 miter, 2 bevel
    f64 limit;
    std::vector<f64> dash;       // empty: solid
    f64 offset;
};

const char *const cap_names[] = {"round", "butt", "projected"};
const char *const join_names[] = {"round", "miter", "bevel"};

std::string number(f64 v)
{
    char b[32];
    snprintf(b, sizeof b, "%.6g", v);
    return b;
}

std::string script_of(const stroke_case &k)
{
    std::string s = "gc(0, 0, 0); gc_draw_style(\"stroked\"); gc_stroke_width(" + number(k.width) +
                    "); gc_line_cap_style(\"" + cap_names[k.cap] + "\"); gc_line_join_style(\"" + join_names[k.join] +
                    "\"); gc_miter_limit(" + number(k.limit) + ");";
    if (!k.dash.empty()) {
        s += " gc_dash(" + number(k.offset);
        for (f64 d : k.dash)
            s += ", " + number(d);
        s += ");";
    }
    for (const subpath &sp : k.path) {
        for (const segment &g : sp.s) {
            int n = g.op == 'C' ? 6 : 2;
            s += std::string(" ") + (g.op == 'M' ? "m(" : g.op == 'L' ? "l(" : "c(");
            for (int i = 0; i < n; i++)
                s += (i ? ", " : "") + number(g.v[i]);
            s += ");";
        }
        s += sp.closed ? " ce();" : " fe();";
    }
    return s + " page = draw(p());";
}

void cairo_stroke_of(cairo_t *cr, const stroke_case &k)
{
    for (const subpath &sp : k.path) {
        for (const segment &g : sp.s) {
            if (g.op == 'M')
                cairo_move_to(cr, g.v[0], g.v[1]);
            else if (g.op == 'L')
                cairo_line_to(cr, g.v[0], g.v[1]);
            else
                cairo_curve_to(cr, g.v[0], g.v[1], g.v[2], g.v[3], g.v[4], g.v[5]);
        }
        if (sp.closed)
            cairo_close_path(cr);
    }
    const cairo_line_cap_t caps[] = {CAIRO_LINE_CAP_ROUND, CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_SQUARE};
    const cairo_line_join_t joins[] = {CAIRO_LINE_JOIN_ROUND, CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_BEVEL};
    cairo_set_line_width(cr, k.width);
    cairo_set_line_cap(cr, caps[k.cap]);
    cairo_set_line_join(cr, joins[k.join]);
    cairo_set_miter_limit(cr, k.limit);
    cairo_set_dash(cr, k.dash.data(), (int)k.dash.size(), k.offset);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_tolerance(cr, 0.01);
    cairo_stroke(cr);
}

subpath line(f64 x0, f64 y0, f64 x1, f64 y1) { return {{{'M', {x0, y0}}, {'L', {x1, y1}}}, false}; }

subpath poly(std::initializer_list<f64> xy, bool closed = false)
{
    subpath p{{}, closed};
    for (auto it = xy.begin(); it != xy.end(); it += 2)
        p.s.push_back({p.s.empty() ? 'M' : 'L', {it[0], it[1]}});
    return p;
}

// A zigzag that ends in a curve: two sharp corners, a wide one and a smooth join into the curve.
subpath zigzag(f64 x, f64 y)
{
    return {{{'M', {x, y + 30}}, {'L', {x + 8, y}}, {'L', {x + 16, y + 30}}, {'L', {x + 26, y + 14}},
             {'C', {x + 32, y + 4, x + 36, y + 34, x + 42, y + 20}}},
            false};
}

// A closed outline of curves (a rounded blob) starting at (x, y).
subpath blob(f64 x, f64 y)
{
    return {{{'M', {x, y}}, {'C', {x + 10, y - 8, x + 24, y + 2, x + 20, y + 12}},
             {'C', {x + 16, y + 22, x + 2, y + 20, x - 2, y + 10}}},
            true};
}

std::vector<stroke_case> stroke_table(void)
{
    subpath curve = {{{'M', {10, 45}}, {'C', {20, 30, 30, 50, 45, 30}}}, false};
    return {
        // The dashed line and curve whose dash ends left a crossing on one scanline, painting a
        // run across the page.
        {"dashed line and curve", 50, {line(5, 25, 45, 40), curve}, 2, 1, 1, 10, {3, 1}, 0},
        {"long dashed line", 100, {line(5, 70, 95, 5)}, 2, 1, 1, 10, {2}, 4},
        {"long dashed line, width 3", 100, {line(5, 70, 95, 5)}, 3, 1, 1, 10, {2}, 4},
        {"round caps, round joins", 50, {zigzag(4, 10)}, 3, 0, 0, 10, {}, 0},
        {"butt caps, miter joins", 50, {zigzag(4, 10)}, 3, 1, 1, 10, {}, 0},
        {"projected caps, bevel joins", 50, {zigzag(4, 10)}, 3, 2, 2, 10, {}, 0},
        {"miter limit bevels the sharp corners", 50, {zigzag(4, 10)}, 3, 1, 1, 1.5, {}, 0},
        // Closed sub-paths start and end in a gap of the pattern: a dash across the closing
        // point is two dashes here, each with its caps, where cairo joins them into one.
        {"dashes over sub-paths and curves", 50, {poly({8, 30, 38, 30, 38, 40, 8, 40}, true), curve, zigzag(4, 2)},
         0.8, 0, 1, 10, {2, 1.5, 0.5, 1.5}, 4.8},
        {"projected dashes round the corners", 50, {zigzag(4, 10)}, 2, 2, 0, 10, {5, 2}, 0},
        {"butt dashes over a closed square", 50, {poly({10, 10, 40, 10, 40, 40, 10, 40}, true)}, 2.5, 1, 1, 10,
         {4, 3}, 5.5},
        {"thin lines", 50, {zigzag(4, 10), blob(10, 34), line(5, 5, 45, 8)}, 0.1, 1, 1, 10, {}, 0},
        {"thin dashes", 50, {zigzag(4, 10), line(5, 45, 45, 38)}, 0.15, 0, 1, 10, {1.5, 0.7}, 0},
        {"wide lines", 50, {zigzag(4, 6), poly({8, 44, 26, 36, 44, 44})}, 6, 0, 1, 10, {}, 0},
        {"wide dashes", 50, {curve, zigzag(4, 4)}, 5, 1, 0, 10, {6, 4}, 3},
    };
}

class strokes : public script_page_test {};

}  // namespace

// Without antialiasing (as the device sets it at these resolutions) a pixel is inked exactly
// when its centre lies inside the outline: so cairo covers every inked pixel somewhat and no blank
// pixel wholly.  PF_DUMP also prints the closest calls: the least cairo coverage of an inked pixel
// and the most of a blank one.
TEST_F(strokes, bilevel_strokes_ink_the_pixels_whose_centres_they_cover)
{
    for (const stroke_case &k : stroke_table())
        for (f64 scale : {4.0, 8.0}) {
            page_setup s = {scale, k.mm, -1};
            std::string what = std::string(k.name) + ", " + s.name();
            std::vector<u8> got = render(s, script_of(k));
            ASSERT_FALSE(got.empty()) << what;
            std::vector<f64> cov = cairo_coverage(s, [&](cairo_t *cr) { cairo_stroke_of(cr, k); });
            size_t n = cov.size(), stray = 0, lost = 0, first = n, inked = 0;
            f64 least = 1, most = 0;
            for (size_t i = 0; i < n; i++) {
                bool ink = got[3 * i] < 128;
                inked += ink;
                stray += ink && cov[i] == 0;
                lost += !ink && cov[i] == 1;
                if (((ink && cov[i] == 0) || (!ink && cov[i] == 1)) && first == n)
                    first = i;
                least = ink ? std::min(least, cov[i]) : least;
                most = ink ? most : std::max(most, cov[i]);
            }
            EXPECT_GT(inked, 50u) << what;
            EXPECT_EQ(stray + lost, 0u) << what << ": " << stray << " inked outside, " << lost
                                        << " blank inside, the first at (" << first % s.pixels() << ", "
                                        << first / s.pixels() << ")";
            if (getenv("PF_DUMP"))
                printf("%s: %zu inked; least coverage inked %.3f, most left blank %.3f\n", what.c_str(), inked, least,
                       most);
        }
}

// Antialiased, with the device's 3 sub-scanlines: the mean difference stays below 0.75 of a step,
// and at most 0.1% of the values differ by more than one sub-scanline's worth (85) - an edge along
// a row is off by up to half of one against cairo's 15, and compositing in Lab adds a few steps.
TEST_F(strokes, antialiased_strokes_agree_with_cairo)
{
    for (const stroke_case &k : stroke_table())
        for (f64 scale : {4.0, 8.0}) {
            page_setup s = {scale, k.mm, 1};
            std::string what = std::string(k.name) + ", " + s.name();
            std::vector<u8> got = render(s, script_of(k));
            ASSERT_FALSE(got.empty()) << what;
            std::vector<u8> want = cairo_page(s, [&](cairo_t *cr) { cairo_stroke_of(cr, k); });
            double mean = 0;
            size_t far = 0;
            int worst = 0;
            for (size_t i = 0; i < want.size(); i++) {
                int e = std::abs((int)want[i] - (int)got[i]);
                mean += e;
                far += e > 85;
                worst = std::max(worst, e);
            }
            mean /= (double)want.size();
            EXPECT_LT(mean, 0.75) << what;
            EXPECT_LT((double)far / (double)want.size(), 0.001) << what;
            if (getenv("PF_DUMP"))
                printf("%s: mean %.3f, beyond 85 %.5f, worst %d\n", what.c_str(), mean,
                       (double)far / (double)want.size(), worst);
        }
}

namespace {

i32 byte_row_commands;

// Counts the composites whose coverage comes as a row of bytes (the routing word's coverage code).
void count_byte_rows(const u32 *w, void *)
{
    if (w[0] >> 24 >= 0xc0 && w[0] >> 24 <= 0xd7 && ((w[1] >> 8) & 0xffu) == BD_COV_BYTE_ROW)
        byte_row_commands++;
}

}  // namespace

// Outlines at 1200 dpi (the blobs of a busy page): a scanline through a frame crosses its two
// sides, an antialiased run per coverage value each, with the inside between them up to 230
// pixels wide.  Sent together, each of those scanlines is one card command with a coverage row,
// and the page is the page a command per run gives, to the byte.
TEST_F(strokes, a_scanline_through_an_outline_is_one_command)
{
    page_setup s = {47.24, 14, 1};
    std::string body = "gc(0.1, 0.3, 0.7); go(0.8); gc_draw_style(\"stroked\"); gc_stroke_width(0.15); auto t = draw(p());";
    i32 rows = 0;
    for (int i = 0; i < 5; i++) {
        f64 side = 1.0 + i, at = 0.37 + 2.6 * i;   // the insides from 40 to 230 pixels
        body += " rect(" + number(at) + ", " + number(at) + ", " + number(side) + ", " + number(side) + "); t = draw(p()) over t;";
        rows += (i32)std::ceil((side + 0.15) * s.scale) + 2;
    }
    body += " page = t;";
    std::vector<u8> pixels[2];
    i32 commands[2];
    for (int joined : {1, 0}) {
        lr_set_joined_spans(joined);
        byte_row_commands = 0;
        edil_set_capture(count_byte_rows, nullptr);
        pixels[joined] = render(s, body);
        edil_set_capture(nullptr, nullptr);
        commands[joined] = byte_row_commands;
    }
    lr_set_joined_spans(1);
    ASSERT_FALSE(pixels[1].empty());
    EXPECT_TRUE(pixels[1] == pixels[0]) << "the page sent together differs from the page sent run by run";
    EXPECT_GT(commands[1], rows / 2);
    EXPECT_LE(commands[1], rows) << "scanlines through an outline are split; " << rows << " scanlines";
}
