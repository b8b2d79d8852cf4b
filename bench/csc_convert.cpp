// An A4 page at 400 dpi (3307 x 4677, about 15.5 million pixels) of 8-bit RGB converted to CMYK
// row by row: our compiled converter against lcms2 doing the same separation through a 17-node
// device link.  Both run on the same page in the same process; the rates are pixels per second
// and the ratios ours over lcms2's.  Two pages: a photograph-like one (smooth gradients with a
// little noise, so the colour cache hits often) and one of random pixels (the cache rarely hits).
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include "bench/bench_ratio.h"
#include "bench/bench_separation.h"

// Argument 1: the photograph-like page; 0: random pixels.  Medians of five runs.
BENCHMARK(bench_separation_ours)->Name("bm_ours")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(bench_separation_lcms2)->Name("bm_lcms2")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n");
    rep.print_rates("pixels");
    rep.ratio("bm_ours/1/repeats:5", "bm_lcms2/1/repeats:5");
    rep.ratio("bm_ours/0/repeats:5", "bm_lcms2/0/repeats:5");
    return 0;
}
