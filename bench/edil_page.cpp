// Renders the page of 2000 blobs (filled closed outlines of three to six curves, 10 to 80 pixels
// across, on an A4 page at 400 dpi, every third one translucent, each painted over the ones
// before it; antialiased) into an RGB memory raster: ours through the render list, the render
// loop, the back end and the simulated card (running on its own thread); cairo's by filling the
// same outlines into an image surface and writing it over white paper into the same raster.
// Reports pages per second for each and our rate divided by cairo's.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_blob_page.h"
#include "bench/bench_edil.h"
#include "bench/bench_ratio.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"

static const int samples = 4;   // antialiasing

struct fixture {
    std::vector<blob> blobs;
    gob_node *tree = nullptr;
    std::vector<u8> raster;
    bench_edil_machine machine;
    bool ready = false;
    fixture()
    {
        if (!machine.ready) return;
        blobs = make_blobs();
        tree = make_blob_tree(blobs);
        raster.resize((size_t)page_w * page_h * 3);
        ready = true;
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
    if (!f.ready) {
        st.SkipWithError("card set-up failed");
        return;
    }
    edil_raster r{f.raster.data(), page_w * 3, page_w, page_h, EDIL_RGB};
    for (auto _ : st)
        if (!edil_render_memory(f.tree, &r, samples, 0.25f)) {
            st.SkipWithError("render failed");
            break;
        }
    st.SetItemsProcessed((int64_t)st.iterations());
}

static void BM_cairo(benchmark::State &st)
{
    fixture &f = fx();
    for (auto _ : st)
        cairo_blob_page(f.blobs, f.raster.data());
    st.SetItemsProcessed((int64_t)st.iterations());
}

// Medians of three runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_ours)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_cairo)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%d blobs on an A4 page at 400 dpi (%d x %d), antialiased, into RGB memory\n", objects, page_w, page_h);
    rep.print_rates("pages");
    rep.ratio("BM_ours/repeats:3/real_time", "BM_cairo/repeats:3/real_time");
    return 0;
}
