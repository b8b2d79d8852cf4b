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

#include "bench/bench_blob_page.h"
#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/pri/pri.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur.h"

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
        tree = make_blob_tree(blobs);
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
        cairo_blobs(cr, f.blobs);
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
