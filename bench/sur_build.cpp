// Builds and buckets the render list of a page of 2000 blobs (filled closed outlines of three to
// six curves, 10 to 80 pixels across, on an A4 page at 400 dpi, every third one translucent, each
// painted over the ones before it), and, as the peer, records the same 2000 fills on a cairo
// recording surface.  Reports objects per second for each and our rate divided by cairo's.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_blob_path.h"
#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip_state.h"
#include "pfvra/sqm/pool.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur.h"

static const int page_w = 3307, page_h = 4677, objects = 2000;

struct blob {
    std::vector<double> pts;   // start point, then three points per curve
    float rgba[4];
};

static std::vector<blob> make_blobs(void)
{
    std::mt19937 rng(22);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    std::vector<blob> out;
    for (int i = 0; i < objects; i++) {
        double cx = uni(60, page_w - 60), cy = uni(60, page_h - 60), r = uni(5, 40);
        int n = 3 + i % 4;
        blob b;
        b.rgba[0] = (float)uni(0, 1), b.rgba[1] = (float)uni(0, 1), b.rgba[2] = (float)uni(0, 1);
        b.rgba[3] = i % 3 == 0 ? 0.5f : 1.0f;
        for (int k = 0; k <= n; k++) {
            double a = 2 * M_PI * k / n, rr = r * uni(0.6, 1.3);
            if (k) {
                double a0 = a - M_PI / n;
                b.pts.insert(b.pts.end(), {cx + rr * cos(a0), cy + rr * sin(a0), cx + rr * cos(a0), cy + rr * sin(a0)});
            }
            b.pts.insert(b.pts.end(), {cx + r * cos(a), cy + r * sin(a)});
        }
        out.push_back(b);
    }
    return out;
}

static gob_node *make_leaf(const blob &b)
{
    path *p = bench_blob_path(b.pts, false);
    gc_colour_side c{};
    c.c[0] = gc_colour{{b.rgba[0], b.rgba[1], b.rgba[2], 0}, 3};
    gc_opacity_side o{};
    o.v[0] = b.rgba[3];
    line_style f{};
    f.draw_style = GC_NONZERO_WINDING;
    f.line_matrix[0] = f.line_matrix[3] = 1;
    return gob_node_path(p, paint_lookup(GC_FLAT, &c, csc_render_space(), GC_FLAT, &o),
                         line_style_lookup(GC_NONZERO_WINDING, &f), 0, 1);
}

struct fixture {
    std::vector<blob> blobs;
    gob_node *tree = nullptr;
    device_record dev{};
    fixture()
    {
        msqm_init(&w32_chunk_hooks);
        csc_init();
        csc_render_init();
        shared_tables_init();
        ssc_init();
        blobs = make_blobs();
        // Each blob over the ones before it; the root alone keeps the handle hold.
        for (const blob &b : blobs) {
            gob_node *prev = tree;
            tree = prev ? gob_composite(make_leaf(b), GOB_OVER, prev, csc_render_space()) : make_leaf(b);
            if (prev) prev->holds &= ~GOB_HOLD_HANDLE;
        }
        tree->holds |= GOB_HOLD_HANDLE;
        dev.width = page_w;
        dev.height = page_h;
    }
};

static fixture &fx(void)
{
    static fixture f;
    return f;
}

static void BM_ours(benchmark::State &st)
{
    fixture &f = fx();
    for (auto _ : st) {
        gob_node *list = f.tree;
        if (!sur_build_render_list(&list, &f.dev)) {
            st.SkipWithError("build failed");
            break;
        }
        sur_free_buckets();
    }
    st.SetItemsProcessed((int64_t)st.iterations() * objects);
}

static void BM_cairo(benchmark::State &st)
{
    fixture &f = fx();
    cairo_rectangle_t extents = {0, 0, page_w, page_h};
    for (auto _ : st) {
        cairo_surface_t *rec = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
        cairo_t *cr = cairo_create(rec);
        for (const blob &b : f.blobs) {
            cairo_set_source_rgba(cr, b.rgba[0], b.rgba[1], b.rgba[2], b.rgba[3]);
            cairo_move_to(cr, b.pts[0], b.pts[1]);
            for (size_t i = 2; i + 5 < b.pts.size(); i += 6)
                cairo_curve_to(cr, b.pts[i], b.pts[i + 1], b.pts[i + 2], b.pts[i + 3], b.pts[i + 4], b.pts[i + 5]);
            cairo_close_path(cr);
            cairo_fill(cr);
        }
        cairo_destroy(cr);
        cairo_surface_destroy(rec);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * objects);
}

// Medians of five runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_ours)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_cairo)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%d objects on an A4 page at 400 dpi (%d x %d)\n", objects, page_w, page_h);
    rep.print_rates("objects");
    for (const auto &kv : rep.rate)
        if (kv.second > 0) printf("%-22s %10.3f us per object\n", kv.first.c_str(), 1e6 / kv.second);
    rep.ratio("BM_ours/repeats:5", "BM_cairo/repeats:5");
    return 0;
}
