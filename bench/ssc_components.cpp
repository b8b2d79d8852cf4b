// Many small overlapping components that all start on the same scanline: n quadrilaterals
// scattered along a strip three rows high, filled with the nonzero rule, with our scan converter
// and with cairo.  Reports crossings per second for each n and our rate against cairo's at the
// largest n; a scan converter whose cost is linear in the crossings keeps its rate as n grows.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <random>
#include <vector>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/path.h"
#include "pfvra/ssc/ssc.h"
#include "bench/bench_ratio.h"
#include "bench/ssc_bench_page.h"

static const int strip_w = 4096, strip_h = 3;

struct quad {
    float x[4], y[4];
};

static std::vector<quad> make_quads(int n)
{
    std::mt19937 rng(77);
    auto uni = [&](double a, double b) { return (float)std::uniform_real_distribution<double>(a, b)(rng); };
    std::vector<quad> q((size_t)n);
    for (auto &e : q) {
        float x = uni(0, strip_w - 200), w = uni(20, 200);
        e = {{x, x + w, x + w + uni(-10, 10), x + uni(-10, 10)}, {uni(0, 0.4f), uni(0, 0.4f), uni(2.6f, 3), uni(2.6f, 3)}};
    }
    return q;
}

static path *make_path(const std::vector<quad> &qs)
{
    path_builder *b = path_create();
    for (const auto &q : qs) {
        path_moveto(b, q.x[0], q.y[0]);
        for (int i = 1; i < 4; i++)
            path_lineto(b, q.x[i], q.y[i]);
        path_end_subpath(b, 0);
    }
    path *p = path_take(b);
    path_builder_free(b);
    return p;
}

static void init_once(void)
{
    static bool done = false;
    if (!done) {
        msqm_init(&w32_chunk_hooks);
        ssc_init();
        done = true;
    }
}

static void BM_ours(benchmark::State &st)
{
    init_once();
    int n = (int)st.range(0), samples = (int)st.range(1);
    path *p = make_path(make_quads(n));
    std::vector<u8> page((size_t)strip_w * strip_h);
    path_box clip = {0, 0, (float)strip_w, (float)strip_h};
    for (auto _ : st) {
        ssc_sorted_entry *s = ssc_sort_path(p, 0, &clip);
        ssc_converter *c = ssc_new(s, SSC_NONZERO, nullptr, samples, 0.25, nullptr, 0, nullptr, 1, 0, strip_w);
        for (int y = 0; y < strip_h; y++) {
            u8 *row = page.data() + (size_t)y * strip_w;
            i32 m;
            if (samples > 1) {
                if (ssc_next_coverage(c) > 0) {
                    const ssc_cov_run *r = ssc_coverage_list(0, &m);
                    page_put_coverage(row, strip_w, r, m);
                }
            } else {
                const ssc_run *r = ssc_next_level_runs(c, &m);
                page_put_runs(row, strip_w, r, m);
            }
        }
        ssc_free(c);
        ssc_free_path(s);
    }
    path_release(p);
    // Two edges of every quadrilateral cross every sub-scanline of the strip.
    st.SetItemsProcessed((int64_t)st.iterations() * n * 2 * strip_h * samples);
}

static void BM_cairo(benchmark::State &st)
{
    int n = (int)st.range(0);
    std::vector<quad> qs = make_quads(n);
    cairo_surface_t *surf = cairo_image_surface_create(CAIRO_FORMAT_A8, strip_w, strip_h);
    cairo_t *cr = cairo_create(surf);
    cairo_set_antialias(cr, st.range(1) > 1 ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    for (auto _ : st) {
        cairo_new_path(cr);
        for (const auto &q : qs) {
            cairo_move_to(cr, q.x[0], q.y[0]);
            for (int i = 1; i < 4; i++)
                cairo_line_to(cr, q.x[i], q.y[i]);
            cairo_close_path(cr);
        }
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    st.SetItemsProcessed((int64_t)st.iterations() * n * 2 * strip_h * (int)st.range(1));
}

BENCHMARK(BM_ours)->ArgsProduct({{5000, 20000}, {1, 3}})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_cairo)->ArgsProduct({{20000}, {1, 3}})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n");
    rep.print_rates("crossings");
    // Linear time keeps the rate: 1.0 here means 20,000 components cost four times 5,000.
    rep.ratio("BM_ours/20000/1/repeats:5", "BM_ours/5000/1/repeats:5");
    rep.ratio("BM_ours/20000/3/repeats:5", "BM_ours/5000/3/repeats:5");
    rep.ratio("BM_ours/20000/1/repeats:5", "BM_cairo/20000/1/repeats:5");
    rep.ratio("BM_ours/20000/3/repeats:5", "BM_cairo/20000/3/repeats:5");
    return 0;
}
