// An A4 page at 400 dpi (3307 x 4677, about 15.5 million pixels) of 8-bit RGB converted to CMYK
// row by row: our compiled converter against lcms2 doing the same separation through a 17-node
// device link.  Both run on the same page in the same process; the rates are pixels per second
// and the ratios ours over lcms2's.  Two pages: a photograph-like one (smooth gradients with a
// little noise, so the colour cache hits often) and one of random pixels (the cache rarely hits).
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pfvra/api/w32_chunk.h"
#include "bench/bench_page.h"
#include "bench/bench_ratio.h"
#include "pfvra/csc/csc.h"
#include "pfvra/rip/rip_state.h"
#include "pfvra/sqm/pool.h"

namespace {

const int W = bench_page_w, H = bench_page_h;

// The separation both sides compute: CMY from RGB, black from the smallest of them with full
// grey-component replacement.
void separate(double r, double g, double b, double *cmyk)
{
    double c = 1 - r, m = 1 - g, y = 1 - b, k = std::min(c, std::min(m, y));
    cmyk[0] = c - k;
    cmyk[1] = m - k;
    cmyk[2] = y - k;
    cmyk[3] = k;
}

int separation(void *, const f32 *in, f32 *out, int release)
{
    if (release) return 1;
    double v[4];
    separate(in[0], in[1], in[2], v);
    for (int i = 0; i < 4; i++) out[i] = (f32)v[i];
    return 1;
}

csc_converter *our_converter(void)
{
    // The library pool as start-up makes it.
    if (!rip.pool) msqm_init(&w32_chunk_hooks);
    static const int ch[4] = {0, 1, 2, 3};
    static const csc_bound unit[4] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}};
    csc_converter *c = csc_new(3, 4);
    csc_set_input_space(c, CSC_RGB);
    csc_add_mv_func(c, 3, ch, 4, ch, separation, nullptr, unit, 8, 0);
    csc_build(c);
    return c;
}

void bm_ours(benchmark::State &state)
{
    const std::vector<u8> &px = bench_page(state.range(0));
    std::vector<u8> out((size_t)W * 4);
    csc_converter *c = our_converter();
    for (auto _ : state) {
        for (int y = 0; y < H; y++) {
            const u8 *row = &px[(size_t)y * W * 3];
            const u8 *in[3] = {row, row + 1, row + 2};
            u8 *o[4] = {&out[0], &out[1], &out[2], &out[3]};
            if (!csc_convert(c, W, in, o, 3, 4)) state.SkipWithError("conversion failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * W * H);
    csc_release(c);
}

int lcms_sampler(const cmsUInt16Number in[], cmsUInt16Number out[], void *)
{
    double v[4];
    separate(in[0] / 65535.0, in[1] / 65535.0, in[2] / 65535.0, v);
    for (int i = 0; i < 4; i++) out[i] = (cmsUInt16Number)(v[i] * 65535 + 0.5);
    return 1;
}

cmsHTRANSFORM lcms_transform(void)
{
    cmsPipeline *p = cmsPipelineAlloc(nullptr, 3, 4);
    cmsStage *clut = cmsStageAllocCLut16bit(nullptr, 17, 3, 4, nullptr);
    cmsStageSampleCLut16bit(clut, lcms_sampler, nullptr, 0);
    cmsPipelineInsertStage(p, cmsAT_END, clut);
    cmsHPROFILE link = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(link, 4.3);
    cmsSetDeviceClass(link, cmsSigLinkClass);
    cmsSetColorSpace(link, cmsSigRgbData);
    cmsSetPCS(link, cmsSigCmykData);
    cmsWriteTag(link, cmsSigAToB0Tag, p);
    cmsPipelineFree(p);
    cmsHTRANSFORM t = cmsCreateTransform(link, TYPE_RGB_8, nullptr, TYPE_CMYK_8, INTENT_PERCEPTUAL, 0);
    cmsCloseProfile(link);
    return t;
}

void bm_lcms2(benchmark::State &state)
{
    const std::vector<u8> &px = bench_page(state.range(0));
    std::vector<u8> out((size_t)W * 4);
    cmsHTRANSFORM t = lcms_transform();
    if (!t) {
        state.SkipWithError("no transform");
        return;
    }
    for (auto _ : state) {
        for (int y = 0; y < H; y++) cmsDoTransform(t, &px[(size_t)y * W * 3], out.data(), W);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * W * H);
    cmsDeleteTransform(t);
}

}  // namespace

// Argument 1: the photograph-like page; 0: random pixels.  Medians of five runs.
BENCHMARK(bm_ours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(bm_lcms2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
