// The RGB to CMYK separation that the colour benchmarks compute on every side: CMY from RGB, black
// from the smallest of them with full grey-component replacement.  Our converter samples it as a
// multi-input function; lcms2 runs it through a 17-node device link.
#pragma once
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <algorithm>
#include <vector>

#include "bench/bench_page.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"

inline void bench_separate(double r, double g, double b, double *cmyk)
{
    double c = 1 - r, m = 1 - g, y = 1 - b, k = std::min(c, std::min(m, y));
    cmyk[0] = c - k;
    cmyk[1] = m - k;
    cmyk[2] = y - k;
    cmyk[3] = k;
}

inline int bench_separation(void *, const f32 *in, f32 *out, int release)
{
    if (release) return 1;
    double v[4];
    bench_separate(in[0], in[1], in[2], v);
    for (int i = 0; i < 4; i++) out[i] = (f32)v[i];
    return 1;
}

// Our converter (the library pool made as start-up makes it).
inline csc_converter *bench_separation_converter(void)
{
    if (!rip.pool) msqm_init(&w32_chunk_hooks);
    static const int ch[4] = {0, 1, 2, 3};
    static const csc_bound unit[4] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}};
    csc_converter *c = csc_new(3, 4);
    csc_set_input_space(c, CSC_RGB);
    csc_add_mv_func(c, 3, ch, 4, ch, bench_separation, nullptr, unit, 8, 0);
    csc_build(c);
    return c;
}

// The page's rows through csc_convert into one CMYK row; 0 when a row fails.
inline int bench_convert_page(csc_converter *c, const std::vector<u8> &px, std::vector<u8> &out)
{
    for (int y = 0; y < bench_page_h; y++) {
        const u8 *row = &px[(size_t)y * bench_page_w * 3];
        const u8 *in[3] = {row, row + 1, row + 2};
        u8 *o[4] = {&out[0], &out[1], &out[2], &out[3]};
        if (!csc_convert(c, bench_page_w, in, o, 3, 4)) return 0;
    }
    return 1;
}

inline int bench_lcms_sampler(const cmsUInt16Number in[], cmsUInt16Number out[], void *)
{
    double v[4];
    bench_separate(in[0] / 65535.0, in[1] / 65535.0, in[2] / 65535.0, v);
    for (int i = 0; i < 4; i++) out[i] = (cmsUInt16Number)(v[i] * 65535 + 0.5);
    return 1;
}

inline cmsHTRANSFORM bench_lcms_separation(void)
{
    cmsPipeline *p = cmsPipelineAlloc(nullptr, 3, 4);
    cmsStage *clut = cmsStageAllocCLut16bit(nullptr, 17, 3, 4, nullptr);
    cmsStageSampleCLut16bit(clut, bench_lcms_sampler, nullptr, 0);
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

// The page through our converter, and through lcms2, once per iteration.
inline void bench_separation_ours(benchmark::State &state)
{
    const std::vector<u8> &px = bench_page(state.range(0));
    std::vector<u8> out((size_t)bench_page_w * 4);
    csc_converter *c = bench_separation_converter();
    for (auto _ : state) {
        if (!bench_convert_page(c, px, out)) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * bench_page_w * bench_page_h);
    csc_release(c);
}

inline void bench_separation_lcms2(benchmark::State &state)
{
    const std::vector<u8> &px = bench_page(state.range(0));
    std::vector<u8> out((size_t)bench_page_w * 4);
    cmsHTRANSFORM t = bench_lcms_separation();
    if (!t) {
        state.SkipWithError("no transform");
        return;
    }
    for (auto _ : state) {
        for (int y = 0; y < bench_page_h; y++)
            cmsDoTransform(t, &px[(size_t)y * bench_page_w * 3], out.data(), bench_page_w);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * bench_page_w * bench_page_h);
    cmsDeleteTransform(t);
}

