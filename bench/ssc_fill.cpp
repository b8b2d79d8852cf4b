// Fills one set of paths (stars, circles, random polygons and small glyph-like rings spread over
// an A4 page at 400 dpi, 3307 x 4677 pixels) with our scan converter and with cairo, into an
// 8-bit coverage page each, with and without antialiasing.  Reports paths per second for each
// and, at the end, our rate divided by cairo's.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/path.h"
#include "pfvra/ssc/ssc.h"
#include "bench/bench_ratio.h"
#include "bench/ssc_bench_page.h"

// The same shape list feeds both sides: make_shapes builds it once, make_path turns each shape
// into a library path, and cairo_shape replays the original ops, so the two converters get
// identical float coordinates. A shared fixture holds the shapes, the paths and our page, and is
// built on first use. BM_ours and BM_cairo fill the whole list once per iteration, and main
// compares their rates by benchmark name after both have run.
static const int page_w = 3307, page_h = 4677;

// M and L use the first two values of v, C uses all six; the unused ones are zero.
struct op {
    char kind;  // 'M', 'L', 'C'
    float v[6];
};
typedef std::vector<std::vector<op>> shape;

// The fixed seed repeats the same shapes on each run of a build. All draws share one generator, so
// adding or reordering a draw changes the shapes that follow.
static std::vector<shape> make_shapes(void)
{
    std::mt19937 rng(2024);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    std::vector<shape> out;
    // Four cubic quarter arcs, with control points 0.5523 r from the arc ends (55.2 for r = 100).
    // rev negates the y offsets, which reverses the direction of travel; under the nonzero rule a
    // reversed inner circle cancels the outer winding and leaves a hole.
    auto circle = [&](double cx, double cy, double r, bool rev) {
        double k = 0.5522847498 * r, s = rev ? -1 : 1;
        return std::vector<op>{{'M', {(float)(cx + r), (float)cy}},
                               {'C', {(float)(cx + r), (float)(cy + s * k), (float)(cx + k), (float)(cy + s * r), (float)cx, (float)(cy + s * r)}},
                               {'C', {(float)(cx - k), (float)(cy + s * r), (float)(cx - r), (float)(cy + s * k), (float)(cx - r), (float)cy}},
                               {'C', {(float)(cx - r), (float)(cy - s * k), (float)(cx - k), (float)(cy - s * r), (float)cx, (float)(cy - s * r)}},
                               {'C', {(float)(cx + k), (float)(cy - s * r), (float)(cx + r), (float)(cy - s * k), (float)(cx + r), (float)cy}}};
    };
    for (int i = 0; i < 50; i++) {  // stars
        double cx = uni(0, page_w), cy = uni(0, page_h), r = uni(200, 800);
        // n is 5, 7, 9 or 11 and step 2, 3, 4 or 5. As n = 2 * step + 1 the two share no factor,
        // so one contour visits every vertex: for n = 5 the order is 0, 2, 4, 1, 3.
        int n = 5 + 2 * (i % 4), step = n / 2;
        std::vector<op> c;
        for (int k = 0; k < n; k++) {
            double a = 2 * M_PI * (k * step % n) / n;
            c.push_back({k ? 'L' : 'M', {(float)(cx + r * sin(a)), (float)(cy - r * cos(a))}});
        }
        out.push_back({c});
    }
    for (int i = 0; i < 50; i++)  // discs and rings
        out.push_back(i % 2 ? shape{circle(uni(0, page_w), uni(0, page_h), uni(50, 1000), false)}
                            : shape{circle(1500, 2300, 900, false), circle(1500, 2300, uni(100, 800), true)});
    // Ten to 29 vertices in random order around a centre, so edges can cross each other and run
    // off the page.
    for (int i = 0; i < 100; i++) {  // random polygons
        double cx = uni(0, page_w), cy = uni(0, page_h);
        int n = 10 + i % 20;
        std::vector<op> c;
        for (int k = 0; k < n; k++)
            c.push_back({k ? 'L' : 'M', {(float)(cx + uni(-250, 250)), (float)(cy + uni(-250, 250))}});
        out.push_back({c});
    }
    for (int i = 0; i < 300; i++) {  // small glyph-like rings
        double cx = uni(0, page_w), cy = uni(0, page_h), r = uni(10, 30);
        out.push_back({circle(cx, cy, r, false), circle(cx, cy, r * 0.6, true)});
    }
    return out;
}

static path *make_path(const shape &s)
{
    path_builder *b = path_create();
    for (const auto &c : s) {
        for (const auto &o : c)
            if (o.kind == 'M')
                path_moveto(b, o.v[0], o.v[1]);
            else if (o.kind == 'L')
                path_lineto(b, o.v[0], o.v[1]);
            else
                path_curveto(b, o.v[0], o.v[1], o.v[2], o.v[3], o.v[4], o.v[5]);
        path_end_subpath(b, 0);
    }
    // The finished path is taken out before its builder is freed.
    path *p = path_take(b);
    path_builder_free(b);
    return p;
}

struct fixture {
    std::vector<shape> shapes;
    std::vector<path *> paths;
    std::vector<u8> page;
    // The library is initialised before any path is made. Paths keep the order of shapes and live
    // until the process ends.
    fixture()
    {
        msqm_init(&w32_chunk_hooks);
        ssc_init();
        shapes = make_shapes();
        for (const auto &s : shapes)
            paths.push_back(make_path(s));
        page.resize((size_t)page_w * page_h);
    }
};

// The benchmarks call this before their timed loops, which keeps the setup out of the figures.
static fixture &fx(void)
{
    static fixture f;
    return f;
}

// Our fill of one path into the page: runs (or coverage runs) of every scanline it touches,
// clipped to the page.
static void ours_fill(path *p, int samples, u8 *page)
{
    path_box clip = {0, 0, (float)page_w, (float)page_h};
    // Needs at least one component. Only y is merged, since x is limited by the clip and the
    // converter's 0 to page_w range.
    path_box b = p->components[0]->box;
    for (i32 i = 1; i < p->count; i++)
        b.y0 = std::fmin(b.y0, p->components[i]->box.y0), b.y1 = std::fmax(b.y1, p->components[i]->box.y1);
    // The last row is one past the floor of the bottom edge: 99.4 gives 100, capped at 4676. A box
    // wholly above or below the page gives y1 < y0 and no rows.
    int y0 = std::max(0, (int)std::floor(b.y0)), y1 = std::min(page_h - 1, (int)std::floor(b.y1) + 1);
    ssc_sorted_entry *s = ssc_sort_path(p, 0, &clip);
    ssc_converter *c = ssc_new(s, SSC_NONZERO, nullptr, samples, 0.25, nullptr, y0, nullptr, 1, 0, page_w);
    for (int y = y0; y <= y1; y++) {
        u8 *row = page + (size_t)y * page_w;
        if (samples > 1) {
            // The converter starts at y0 and is given no row number, so it must be called exactly
            // once per row, empty rows included, to stay in step with y.
            if (ssc_next_coverage(c) <= 0)
                continue;
            i32 n;
            // The list is fetched without naming the converter, so read it before advancing to the
            // next row.
            const ssc_cov_run *r = ssc_coverage_list(0, &n);
            page_put_coverage(row, page_w, r, n);
        } else {
            i32 n;
            const ssc_run *r = ssc_next_level_runs(c, &n);
            page_put_runs(row, page_w, r, n);
        }
    }
    // The converter was built on the sorted entries, so it goes first.
    ssc_free(c);
    ssc_free_path(s);
}

static void cairo_shape(cairo_t *cr, const shape &s)
{
    cairo_new_path(cr);
    for (const auto &c : s) {
        for (const auto &o : c)
            if (o.kind == 'M')
                cairo_move_to(cr, o.v[0], o.v[1]);
            else if (o.kind == 'L')
                cairo_line_to(cr, o.v[0], o.v[1]);
            else
                cairo_curve_to(cr, o.v[0], o.v[1], o.v[2], o.v[3], o.v[4], o.v[5]);
        cairo_close_path(cr);
    }
    // Cairo's default winding rule matches SSC_NONZERO, and cairo_fill also clears the path.
    cairo_fill(cr);
}

static void BM_ours(benchmark::State &st)
{
    fixture &f = fx();
    int samples = (int)st.range(0);
    for (auto _ : st)
        for (path *p : f.paths)
            ours_fill(p, samples, f.page.data());
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)f.paths.size());
}

static void BM_cairo(benchmark::State &st)
{
    fixture &f = fx();
    cairo_surface_t *surf = cairo_image_surface_create(CAIRO_FORMAT_A8, page_w, page_h);
    cairo_t *cr = cairo_create(surf);
    // The argument only switches antialiasing on or off here; it is not a sample count as in
    // BM_ours.
    cairo_set_antialias(cr, st.range(0) > 1 ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    // The same 0.25 that ours_fill passes to ssc_new.
    cairo_set_tolerance(cr, 0.25);
    for (auto _ : st)
        for (const auto &s : f.shapes)
            cairo_shape(cr, s);
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)f.shapes.size());
}

// Medians of five runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_ours)->Arg(1)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// No Arg(10), because it would select the same cairo setting as 3; our 10-sample rate is therefore
// set against cairo's 3 below.
BENCHMARK(BM_cairo)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    fixture &f = fx();
    printf("\n%zu paths on an A4 page at 400 dpi (%d x %d)\n", f.paths.size(), page_w, page_h);
    rep.print_rates("paths");
    // These names are made from the function, Arg and Repetitions, so they must change along with
    // the registrations above.
    rep.ratio("BM_ours/1/repeats:5", "BM_cairo/1/repeats:5");
    rep.ratio("BM_ours/3/repeats:5", "BM_cairo/3/repeats:5");
    rep.ratio("BM_ours/10/repeats:5", "BM_cairo/3/repeats:5");
    return 0;
}
