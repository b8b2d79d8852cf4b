// An A4 page at 400 dpi (3307 x 4677, about 15.5 million pixels) of 8-bit RGB separated into
// CMYK through loaded profiles: an sRGB display profile into a table-based CMYK printer profile
// (16-bit tables, 17 nodes), the same profile bytes for our loader and compiled converter and for
// lcms2 in the same run.  Two pages: photograph-like (smooth gradients with a little noise, so
// the colour cache often hits) and random pixels.  A third row is a page band's way out: the
// photograph-like page in Lab (the render space, 4-byte pixels as a band holds them) converted to
// RGB, ours through the Lab to RGB table-space converter the default device uses, lcms2's from its
// Lab profile to the sRGB profile.  The counter MP/s is megapixels per second; the last lines give
// our speed over lcms2's.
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
double g_rate[2][3];   // [ours, lcms2][random, photo, Lab band]: best megapixels per second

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

void lib_start(void)
{
    if (!rip.pool) {
        msqm_init(&w32_chunk_hooks);
        fs_chains_init();
        mfile_init();
    }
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
    lib_start();
    csc_converter *rgb = load(rgb_profile(), ICC_REVERSE), *cmyk = load(cmyk_profile(), 0);
    csc_converter *c = rgb && cmyk ? csc_concat(rgb, cmyk) : nullptr;
    csc_release(rgb);
    csc_release(cmyk);
    return c;
}

// The photograph-like page in Lab as 4-byte pixels (the fourth byte 255), through our RGB to Lab
// converter, as an RGB photograph drawn on the page becomes.
const std::vector<u8> &lab_page(void)
{
    static std::vector<u8> lab;
    if (!lab.empty()) return lab;
    lib_start();
    const std::vector<u8> &rgb = bench_page(1);
    lab.assign((size_t)W * H * 4, 255);
    csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    for (int y = 0; c && y < H; y++) {
        const u8 *row = &rgb[(size_t)y * W * 3];
        u8 *o = &lab[(size_t)y * W * 4];
        const u8 *in[3] = {row, row + 1, row + 2};
        u8 *out[3] = {o, o + 1, o + 2};
        csc_convert(c, W, in, out, 3, 4);
    }
    csc_release(c);
    return lab;
}

void note(benchmark::State &state, int who, double seconds)
{
    double rate = (double)W * H / 1e6 / seconds;
    double &best = g_rate[who][state.range(0)];
    best = std::max(best, rate);
    state.counters["MP/s"] = benchmark::Counter((double)W * H / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The Lab page's rows to 4-byte RGB pixels.
void bm_ours_band(benchmark::State &state)
{
    const std::vector<u8> &lab = lab_page();
    std::vector<u8> out((size_t)W * 4);
    csc_converter *c = csc_space_converter(CSC_LAB, CSC_RGB, 0);
    if (!c) {
        state.SkipWithError("no Lab to RGB converter");
        return;
    }
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int y = 0; y < H; y++) {
            const u8 *row = &lab[(size_t)y * W * 4];
            const u8 *in[3] = {row, row + 1, row + 2};
            u8 *o[3] = {&out[0], &out[1], &out[2]};
            if (!csc_convert(c, W, in, o, 4, 4)) state.SkipWithError("conversion failed");
        }
        benchmark::DoNotOptimize(out.data());
        note(state, 0, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    csc_release(c);
}

void bm_lcms2_band(benchmark::State &state)
{
    const std::vector<u8> &lab = lab_page();
    std::vector<u8> out((size_t)W * 4);
    cmsHPROFILE from = cmsCreateLab4Profile(nullptr);
    cmsHPROFILE to = cmsOpenProfileFromMem(rgb_profile().data(), (cmsUInt32Number)rgb_profile().size());
    const cmsUInt32Number lab4 = COLORSPACE_SH(PT_Lab) | CHANNELS_SH(3) | BYTES_SH(1) | EXTRA_SH(1);
    cmsHTRANSFORM t = from && to ? cmsCreateTransform(from, lab4, to, TYPE_RGBA_8, INTENT_RELATIVE_COLORIMETRIC, 0) : nullptr;
    if (from) cmsCloseProfile(from);
    if (to) cmsCloseProfile(to);
    if (!t) {
        state.SkipWithError("no transform");
        return;
    }
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int y = 0; y < H; y++) cmsDoTransform(t, &lab[(size_t)y * W * 4], out.data(), W);
        benchmark::DoNotOptimize(out.data());
        note(state, 1, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    cmsDeleteTransform(t);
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
// Argument 2: the Lab page's band conversion.
BENCHMARK(bm_ours_band)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_lcms2_band)->Arg(2)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    static const char *const pages[3] = {"random", "photo-like", "lab-band"};
    for (int p : {1, 0, 2})
        if (g_rate[0][p] > 0 && g_rate[1][p] > 0)
            printf("%s page: ours %.1f MP/s, lcms2 %.1f MP/s, ratio %.2f\n", pages[p], g_rate[0][p], g_rate[1][p],
                   g_rate[0][p] / g_rate[1][p]);
    return 0;
}
