// An A4 page at 400 dpi (3307 x 4677, about 15.5 million pixels) of 8-bit RGB separated into
// CMYK through loaded profiles: an sRGB display profile into a table-based CMYK printer profile
// (16-bit tables, 17 nodes), the same profile bytes for our loader and compiled converter and for
// lcms2 in the same run.  Two pages: photograph-like (smooth gradients with a little noise, so
// the colour cache often hits) and random pixels.  The counter MP/s is megapixels per second; the
// last lines give our speed over lcms2's.
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "pfvra/api/w32_chunk.h"
#include "bench/bench_page.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/icc/icc.h"
#include "tests/support/icc_fixtures.cpp"

namespace {

const int W = bench_page_w, H = bench_page_h;
double g_rate[2][2];   // [ours, lcms2][random, photo]: best megapixels per second

const std::string &rgb_profile(void)
{
    static std::string p = icc_free_profile("sRGB.icc");
    return p;
}

const std::string &cmyk_profile(void)
{
    static std::string p = icc_fixture_cmyk_lut16();
    return p;
}

csc_converter *load(const std::string &bytes, u32 flags)
{
    char name[32];
    const void *block = bytes.data();
    int len = (int)bytes.size();
    if (!mfile_register(name, 1, &block, &len)) return nullptr;
    int result, not_icc;
    return icc_load_profile(rip.general_chain, name, 0, flags, &result, &not_icc, nullptr);
}

csc_converter *our_converter(void)
{
    if (!rip.pool) {
        msqm_init(&w32_chunk_hooks);
        fs_chains_init();
        mfile_init();
    }
    csc_converter *rgb = load(rgb_profile(), ICC_REVERSE), *cmyk = load(cmyk_profile(), 0);
    csc_converter *c = rgb && cmyk ? csc_concat(rgb, cmyk) : nullptr;
    csc_release(rgb);
    csc_release(cmyk);
    return c;
}

void note(benchmark::State &state, int who, double seconds)
{
    double rate = (double)W * H / 1e6 / seconds;
    double &best = g_rate[who][state.range(0)];
    best = std::max(best, rate);
    state.counters["MP/s"] = benchmark::Counter((double)W * H / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void bm_ours(benchmark::State &state)
{
    const std::vector<u8> &px = bench_page(state.range(0));
    std::vector<u8> out((size_t)W * 4);
    csc_converter *c = our_converter();
    if (!c) {
        state.SkipWithError("profiles do not load (is icc-profiles-free installed?)");
        return;
    }
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int y = 0; y < H; y++) {
            const u8 *row = &px[(size_t)y * W * 3];
            const u8 *in[3] = {row, row + 1, row + 2};
            u8 *o[4] = {&out[0], &out[1], &out[2], &out[3]};
            if (!csc_convert(c, W, in, o, 3, 4)) state.SkipWithError("conversion failed");
        }
        benchmark::DoNotOptimize(out.data());
        note(state, 0, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    csc_release(c);
}

void bm_lcms2(benchmark::State &state)
{
    const std::vector<u8> &px = bench_page(state.range(0));
    std::vector<u8> out((size_t)W * 4);
    cmsHPROFILE rgb = cmsOpenProfileFromMem(rgb_profile().data(), (cmsUInt32Number)rgb_profile().size());
    cmsHPROFILE cmyk = cmsOpenProfileFromMem(cmyk_profile().data(), (cmsUInt32Number)cmyk_profile().size());
    cmsHTRANSFORM t = rgb && cmyk ? cmsCreateTransform(rgb, TYPE_RGB_8, cmyk, TYPE_CMYK_8, INTENT_PERCEPTUAL, 0) : nullptr;
    if (rgb) cmsCloseProfile(rgb);
    if (cmyk) cmsCloseProfile(cmyk);
    if (!t) {
        state.SkipWithError("no transform");
        return;
    }
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int y = 0; y < H; y++) cmsDoTransform(t, &px[(size_t)y * W * 3], out.data(), W);
        benchmark::DoNotOptimize(out.data());
        note(state, 1, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    cmsDeleteTransform(t);
}

} // namespace

// Argument 1: the photograph-like page; 0: random pixels.
BENCHMARK(bm_ours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_lcms2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    static const char *const pages[2] = {"random", "photo-like"};
    for (int p = 1; p >= 0; p--)
        if (g_rate[0][p] > 0 && g_rate[1][p] > 0)
            printf("%s page: ours %.1f MP/s, lcms2 %.1f MP/s, ratio %.2f\n", pages[p], g_rate[0][p], g_rate[1][p],
                   g_rate[0][p] / g_rate[1][p]);
    return 0;
}
