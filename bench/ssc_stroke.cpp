// Strokes a page of 2000 blobs (closed and open sub-paths of three to six cubic curves, 10 to 80
// pixels across, spread over an A4 page at 400 dpi, 3307 x 4677 pixels) with our stroke converter
// and with cairo's stroker, into an 8-bit coverage page each, with and without antialiasing.
// The pen is the page's scale (400 dpi in millimetres) and the line 0.2 mm wide (about 3 pixels)
// with round joins and butt caps; every fifth blob is dashed.  Reports blobs per second for each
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
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/ssc/ssc.h"
#include "bench/bench_blob_path.h"
#include "bench/bench_ratio.h"
#include "bench/ssc_bench_page.h"

static const int page_w = 3307, page_h = 4677;
static const double scale = 400 / 25.4;  // pixels per millimetre
static const double width_mm = 0.2;
static const float dash_mm[2] = {1.0f, 0.5f};

struct blob {
    std::vector<double> pts;  // start point, then three points per curve
    bool open;
    bool dashed;
};

static std::vector<blob> make_blobs(void)
{
    std::mt19937 rng(2025);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    std::vector<blob> out;
    for (int i = 0; i < 2000; i++) {
        double cx = uni(60, page_w - 60), cy = uni(60, page_h - 60), r = uni(5, 40);
        int n = 3 + i % 4;
        blob b = {{}, i % 3 == 2, i % 5 == 4};
        std::vector<double> px, py;
        for (int k = 0; k < n; k++) {
            double a = 2 * M_PI * k / n, rr = r * uni(0.6, 1.3);
            px.push_back(cx + rr * cos(a));
            py.push_back(cy + rr * sin(a));
        }
        b.pts = {px[0], py[0]};
        for (int k = 0; k < n; k++) {
            int j = (k + 1) % n;
            double t = 0.4 * r;
            double a0 = 2 * M_PI * k / n + M_PI / 2, a1 = 2 * M_PI * j / n + M_PI / 2;
            b.pts.insert(b.pts.end(), {px[k] + t * cos(a0), py[k] + t * sin(a0), px[j] - t * cos(a1), py[j] - t * sin(a1),
                                       px[j], py[j]});
        }
        if (b.open)
            b.pts.resize(b.pts.size() - 6);  // one curve short, left open
        out.push_back(b);
    }
    return out;
}

static path *make_path(const blob &b)
{
    return bench_blob_path(b.pts, b.open);
}

static line_style make_style(bool dashed)
{
    line_style ls = {};
    ls.draw_style = SSC_STROKED;
    ls.stroke_width = (f32)width_mm;
    ls.miter_limit = 10;
    ls.line_join = 0;
    ls.line_cap = 1;
    ls.line_matrix[0] = ls.line_matrix[3] = scale;
    if (dashed) {
        ls.dash_count = 2;
        ls.dash = const_cast<f32 *>(dash_mm);
    }
    return ls;
}

struct fixture {
    std::vector<blob> blobs;
    std::vector<path *> paths;
    std::vector<u8> page;
    line_style solid, dashed;
    fixture()
    {
        msqm_init(&w32_chunk_hooks);
        ssc_init();
        blobs = make_blobs();
        for (const auto &b : blobs)
            paths.push_back(make_path(b));
        page.resize((size_t)page_w * page_h);
        solid = make_style(false);
        dashed = make_style(true);
    }
};

static fixture &fx(void)
{
    static fixture f;
    return f;
}

// Our stroke of one path into the page, every scanline its widened box touches.
static void ours_stroke(path *p, const line_style *ls, int samples, u8 *page)
{
    f64 reach = ssc_stroke_halfwidth(ls);
    path_box b = p->components[0]->box;
    int y0 = std::max(0, (int)std::floor(b.y0 - reach)), y1 = std::min(page_h - 1, (int)std::floor(b.y1 + reach) + 1);
    ssc_sorted_entry *s = ssc_sort_path(p, reach, nullptr);
    ssc_converter *c = ssc_new(s, SSC_STROKED, ls, samples, 0.25, nullptr, y0, nullptr, 1, 0, page_w);
    for (int y = y0; y <= y1; y++) {
        u8 *row = page + (size_t)y * page_w;
        i32 n;
        if (samples > 1) {
            if (ssc_next_coverage(c) <= 0)
                continue;
            const ssc_cov_run *r = ssc_coverage_list(0, &n);
            page_put_coverage(row, page_w, r, n);
        } else {
            const ssc_run *r = ssc_next_runs(c, &n);
            page_put_runs(row, page_w, r, n);
        }
    }
    ssc_free(c);
    ssc_free_path(s);
}

static void cairo_blob(cairo_t *cr, const blob &b)
{
    cairo_identity_matrix(cr);
    cairo_new_path(cr);
    cairo_move_to(cr, b.pts[0], b.pts[1]);
    for (size_t i = 2; i + 5 < b.pts.size(); i += 6)
        cairo_curve_to(cr, b.pts[i], b.pts[i + 1], b.pts[i + 2], b.pts[i + 3], b.pts[i + 4], b.pts[i + 5]);
    if (!b.open)
        cairo_close_path(cr);
    cairo_scale(cr, scale, scale);
    if (b.dashed) {
        const double d[2] = {dash_mm[0], dash_mm[1]};
        cairo_set_dash(cr, d, 2, 0);
    } else {
        cairo_set_dash(cr, nullptr, 0, 0);
    }
    cairo_stroke(cr);
}

static void BM_ours(benchmark::State &st)
{
    fixture &f = fx();
    int samples = (int)st.range(0);
    for (auto _ : st)
        for (size_t i = 0; i < f.paths.size(); i++)
            ours_stroke(f.paths[i], f.blobs[i].dashed ? &f.dashed : &f.solid, samples, f.page.data());
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)f.paths.size());
}

static void BM_cairo(benchmark::State &st)
{
    fixture &f = fx();
    cairo_surface_t *surf = cairo_image_surface_create(CAIRO_FORMAT_A8, page_w, page_h);
    cairo_t *cr = cairo_create(surf);
    cairo_set_antialias(cr, st.range(0) > 1 ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_set_tolerance(cr, 0.25);
    cairo_set_line_width(cr, width_mm);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    for (auto _ : st)
        for (const auto &b : f.blobs)
            cairo_blob(cr, b);
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)f.blobs.size());
}

// Medians of five runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_ours)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_cairo)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    fixture &f = fx();
    printf("\n%zu blobs stroked on an A4 page at 400 dpi (%d x %d)\n", f.paths.size(), page_w, page_h);
    rep.print_rates("blobs");
    rep.ratio("BM_ours/1/repeats:5", "BM_cairo/1/repeats:5");
    rep.ratio("BM_ours/3/repeats:5", "BM_cairo/3/repeats:5");
    return 0;
}
