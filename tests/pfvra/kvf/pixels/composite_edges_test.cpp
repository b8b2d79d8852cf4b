// Every compositing operator between two antialiased shapes, translucent and opaque, rendered
// from a script through the card and compared with cairo's rendering: the coverage of an edge
// pixel goes with the shape's opacity, so under every operator an edge fades into what the
// operator leaves outside the shape (cleared under in, out, rin and ratop) and keeps no ring of
// the other operand.
#include <cmath>
#include <cstdio>

#include "tests/pfvra/kvf/pixels/page_fixture.h"

namespace {

struct polygon {
    std::vector<f64> xy;  // millimetres
    f64 rgb[3];
};

// A triangle over a square turned by 0.3 radians: their edges cross one another at slants.
const polygon first = {{8, 10, 42, 16, 20, 42}, {0.9, 0.15, 0.1}};
polygon turned_square()
{
    polygon p = {{}, {0.1, 0.2, 0.95}};
    for (int k = 0; k < 4; k++) {
        f64 t = 0.3 + k * M_PI / 2;
        p.xy.push_back(25 + 13 * std::cos(t));
        p.xy.push_back(25 + 13 * std::sin(t));
    }
    return p;
}

std::string script_shape(const polygon &p, f64 opacity, const char *name)
{
    char head[160];
    snprintf(head, sizeof head, "gc(%g, %g, %g); gc_opacity(%g); m(%g, %g); l(", p.rgb[0], p.rgb[1], p.rgb[2], opacity,
             p.xy[0], p.xy[1]);
    std::string s = head;
    for (size_t k = 2; k < p.xy.size(); k++)
        s += (k > 2 ? ", " : "") + std::to_string(p.xy[k]);
    return s + "); ce(); " + name + " = draw(p());\n";
}

void cairo_shape(cairo_t *cr, const polygon &p, f64 opacity)
{
    cairo_set_source_rgba(cr, p.rgb[0], p.rgb[1], p.rgb[2], opacity);
    cairo_move_to(cr, p.xy[0], p.xy[1]);
    for (size_t k = 2; k + 1 < p.xy.size(); k += 2)
        cairo_line_to(cr, p.xy[k], p.xy[k + 1]);
    cairo_close_path(cr);
    cairo_fill(cr);
}

const struct {
    const char *name;
    cairo_operator_t op;
} operators[] = {
    {"over", CAIRO_OPERATOR_OVER},       {"in", CAIRO_OPERATOR_IN},        {"out", CAIRO_OPERATOR_OUT},
    {"atop", CAIRO_OPERATOR_ATOP},       {"xor", CAIRO_OPERATOR_XOR},      {"plusc", CAIRO_OPERATOR_ADD},
    {"rover", CAIRO_OPERATOR_DEST_OVER}, {"rin", CAIRO_OPERATOR_DEST_IN}, {"rout", CAIRO_OPERATOR_DEST_OUT},
    {"ratop", CAIRO_OPERATOR_DEST_ATOP},
};

class composite_edges : public script_page_test {};

}  // namespace

TEST_F(composite_edges, every_operator_with_antialiased_operands_matches_cairo)
{
    // Edge pixels differ by the two samplings (the device's 3 sub-scanlines against cairo's 15)
    // and flat areas by rounding: in RGB no value is off by more than 64 and the mean stays below
    // 0.75 of a step.  In the default render space (Lab) compositing rounds in Lab, and values
    // stay within 100 of cairo's; a ring of the other operand along an edge is 135 and more off.
    const polygon second = turned_square();
    const struct {
        const char *space;
        f64 a, b;
    } cases[] = {
        {nullptr, 0.6, 0.7}, {nullptr, 1, 1}, {"RGB", 0.6, 0.7}, {"RGB", 1, 1}, {"RGB", 1, 0.7}, {"RGB", 0.6, 1},
    };
    for (const auto &c : cases)
        for (const auto &op : operators) {
            page_setup s = {4, 50, 1, c.space};
            std::string what = s.name() + ", a " + op.name + " b, opacities " + std::to_string(c.a) + " and " +
                               std::to_string(c.b);
            std::vector<u8> got = render(s, "auto a, b;\n" + script_shape(first, c.a, "a") +
                                                script_shape(second, c.b, "b") + "page = co(a, \"" + op.name + "\", b);");
            ASSERT_FALSE(got.empty()) << what;
            std::vector<u8> want = cairo_page(s, [&](cairo_t *cr) {
                cairo_push_group(cr);
                cairo_shape(cr, second, c.b);
                cairo_set_operator(cr, op.op);
                cairo_shape(cr, first, c.a);
                cairo_pop_group_to_source(cr);
                cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
                cairo_paint(cr);
            });
            double mean = 0;
            int worst = 0;
            size_t at = 0;
            for (size_t i = 0; i < want.size(); i++) {
                int e = std::abs((int)want[i] - (int)got[i]);
                mean += e;
                if (e > worst)
                    worst = e, at = i / 3;
            }
            mean /= (double)want.size();
            i32 n = s.pixels();
            EXPECT_LE(worst, c.space ? 64 : 100) << what << ": pixel (" << at % n << ", " << at / n << ")";
            if (c.space) {
                EXPECT_LT(mean, 0.75) << what;
            }
        }
}
