// The pool against the C library's malloc on one mixed workload (a sliding window of live blocks
// of small and medium sizes), and decimal conversion against strtod.
#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/gen_str.h"
#include "pfvra/sqm/pool.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

std::vector<u32> sizes(size_t n)
{
    std::mt19937 rng(7);
    std::vector<u32> s(n);
    for (auto &v : s)
        v = rng() % 10 < 8 ? rng() % 128 : rng() % 8192;
    return s;
}

template <class Alloc, class Free>
void window(benchmark::State &state, Alloc alloc, Free release)
{
    const std::vector<u32> s = sizes(1 << 16);
    std::vector<void *> live(1024, nullptr);
    size_t i = 0;
    for (auto _ : state) {
        void *&slot = live[i % live.size()];
        release(slot);
        slot = alloc(s[i % s.size()]);
        benchmark::DoNotOptimize(slot);
        i++;
    }
    for (void *v : live)
        release(v);
    state.SetItemsProcessed((int64_t)i);
}

void BM_pool_window(benchmark::State &state)
{
    pool *p = pool_create("bench", &w32_chunk_hooks);
    window(state, [p](u32 n) { return pool_alloc(p, n); }, [p](void *b) { pool_free(p, b); });
    pool_destroy(p);
}

void BM_malloc_window(benchmark::State &state)
{
    window(state, [](u32 n) { return malloc(n); }, [](void *b) { free(b); });
}

std::vector<std::string> numbers(void)
{
    std::mt19937_64 rng(11);
    std::vector<std::string> v;
    char t[64];
    for (int i = 0; i < 4096; i++) {
        snprintf(t, sizeof t, "%.*g", (int)(rng() % 15) + 1, (double)(rng() % 1000000007) * 1e-4);
        v.push_back(t);
    }
    return v;
}

f64 c_strtod(const char *t, char **end) { return strtod(t, end); }

template <f64 (*convert)(const char *, char **)>
void BM_convert(benchmark::State &state)
{
    auto v = numbers();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(convert(v[i++ % v.size()].c_str(), nullptr));
    state.SetItemsProcessed((int64_t)i);
}

} // namespace

BENCHMARK(BM_pool_window);
BENCHMARK(BM_malloc_window);
BENCHMARK(BM_convert<gen_strtod>)->Name("gen_strtod");
BENCHMARK(BM_convert<c_strtod>)->Name("strtod");
BENCHMARK_MAIN();
