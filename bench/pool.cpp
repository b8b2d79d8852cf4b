// The pool against the C library's malloc in the same run: a sliding window of live blocks of
// small and medium sizes, and the allocations, frees and resizes recorded from a script run and
// from a render (pool_script.trace, pool_render.trace beside this file: "a slot size", "f slot",
// "r slot size"), replayed whole each iteration; a million small blocks freed in random order;
// and decimal conversion against strtod.
#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/gen_str.h"
#include "pfvra/sqm/pool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// The generator is seeded with a constant, so both allocators get the same sequence. About eight
// in ten sizes fall in 0 to 127 and the rest in 0 to 8191, so requests for zero bytes occur.
std::vector<u32> sizes(size_t n)
{
    std::mt19937 rng(7);
    std::vector<u32> s(n);
    for (auto &v : s)
        v = rng() % 10 < 8 ? rng() % 128 : rng() % 8192;
    return s;
}

// Keeps up to 1024 blocks live in a ring: each step frees the block allocated 1024 steps earlier
// and puts a new one in its slot. Until the ring has filled once the slots hold null, so release
// must accept a null pointer.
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
    // Frees the blocks still in the ring outside the timed loop; for the pool this has to come
    // before BM_pool_window destroys it.
    for (void *v : live)
        release(v);
    // One item is a free and an allocation together.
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

struct event {
    char kind;  // 'a' allocate, 'f' free, 'r' resize
    // size stays 0 for 'f', which has none in the trace.
    u32 slot, size;
};

struct trace {
    std::vector<event> events;
    // One more than the highest slot number seen, so it can size the table of live pointers.
    u32 slots = 0;
};

// Reads a trace once and keeps it for later repetitions. The reference points into a vector that
// grows when another name is loaded, so use it only until the next call with a new name. A file
// that can't be opened yields an empty trace, which replay reports as an error.
const trace &load_trace(const char *name)
{
    static std::vector<std::pair<std::string, trace>> loaded;
    for (auto &kv : loaded)
        if (kv.first == name)
            return kv.second;
    // The traces are found through the source path the compiler recorded: "bench/pool.cpp" gives
    // "bench/" plus the name. With no slash, rfind returns npos, adding 1 wraps to 0, and the bare
    // name is looked up in the working directory.
    std::string path = __FILE__;
    path = path.substr(0, path.rfind('/') + 1) + name;
    trace t;
    std::ifstream in(path);
    event e{};
    while (in >> e.kind >> e.slot) {
        // e is reused from line to line, so the size of the event before must be cleared.
        e.size = 0;
        if (e.kind != 'f')
            in >> e.size;
        t.events.push_back(e);
        if (e.slot + 1 > t.slots)
            t.slots = e.slot + 1;
    }
    loaded.emplace_back(name, std::move(t));
    return loaded.back().second;
}

// Replays the whole trace in each iteration, with live mapping a trace slot to its current block.
// An 'a' overwrites the slot without releasing it, so a trace must free a slot before allocating
// it again.
template <class Alloc, class Resize, class Free>
void replay(benchmark::State &state, const char *name, Alloc alloc, Resize resize, Free release)
{
    const trace &t = load_trace(name);
    if (t.events.empty()) {
        state.SkipWithError("trace missing");
        return;
    }
    std::vector<void *> live(t.slots, nullptr);
    for (auto _ : state) {
        for (const event &e : t.events) {
            void *&b = live[e.slot];
            if (e.kind == 'a') {
                b = alloc(e.size);
                // Touches at most 16 bytes and no more than was asked for: a 5-byte block gets 5.
                memset(b, 0, e.size < 16 ? e.size : 16);   // touched, as its caller would
            } else if (e.kind == 'r') {
                b = resize(b, e.size);
            } else {
                release(b);
                b = nullptr;
            }
        }
        // Releases what the trace left allocated, so the next iteration starts with every slot
        // empty. This is timed but not counted as items, and it passes null for slots already
        // freed.
        for (void *&b : live) {
            release(b);
            b = nullptr;
        }
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * t.events.size()));
}

void BM_pool_replay(benchmark::State &state, const char *name)
{
    // One pool serves all iterations of a run, so later ones reuse a pool that has already been
    // worked; creating and destroying it is not timed.
    pool *p = pool_create("bench", &w32_chunk_hooks);
    replay(state, name, [p](u32 n) { return pool_alloc(p, n); },
           [p](void *b, u32 n) { return pool_realloc(p, b, n); }, [p](void *b) { pool_free(p, b); });
    pool_destroy(p);
}

void BM_malloc_replay(benchmark::State &state, const char *name)
{
    replay(state, name, [](u32 n) { return malloc(n); }, [](void *b, u32 n) { return realloc(b, n); },
           [](void *b) { free(b); });
}

// A million small blocks (as many short strings, numbers and table entries as a big script
// makes) allocated, then freed in random order, as a collector frees what it finds dead.
template <class Alloc, class Free>
void scatter(benchmark::State &state, Alloc alloc, Free release)
{
    const u32 n = 1000000;
    std::mt19937 rng(5);
    std::vector<u32> size(n), order(n);
    for (u32 i = 0; i < n; i++) {
        // 8 to 63 bytes, so the 8-byte memset below always fits.
        size[i] = 8 + rng() % 56;
        order[i] = i;
    }
    // Shuffled once, before timing: each iteration frees in the same order, and the fixed seed
    // gives both allocators the same one.
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<void *> live(n);
    for (auto _ : state) {
        for (u32 i = 0; i < n; i++) {
            live[i] = alloc(size[i]);
            memset(live[i], 0, 8);   // touched, as its caller would
        }
        for (u32 i : order)
            release(live[i]);
    }
    // Each block counts twice, once for its allocation and once for its free.
    state.SetItemsProcessed((int64_t)(state.iterations() * 2 * n));
}

void BM_pool_scatter(benchmark::State &state)
{
    pool *p = pool_create("bench", &w32_chunk_hooks);
    scatter(state, [p](u32 n) { return pool_alloc(p, n); }, [p](void *b) { pool_free(p, b); });
    pool_destroy(p);
}

void BM_malloc_scatter(benchmark::State &state)
{
    scatter(state, [](u32 n) { return malloc(n); }, [](void *b) { free(b); });
}

// 4096 decimal strings of values from 0 to about 100000, with 1 to 15 significant digits. %g
// switches to an exponent when the digits are too few: 12345.6 at 3 digits becomes "1.23e+04", so
// both notations are converted.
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

// The converter is a template argument, so the call is direct rather than through a run-time
// pointer. Picking the string is timed too, at the same cost for both converters.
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

// Medians of five runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_pool_window)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_malloc_window)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_pool_replay, script, "pool_script.trace")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_malloc_replay, script, "pool_script.trace")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_pool_replay, render, "pool_render.trace")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_malloc_replay, render, "pool_render.trace")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_pool_scatter)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_malloc_scatter)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// Name replaces the templated function's name, and main looks the result up under the new one.
BENCHMARK(BM_convert<gen_strtod>)->Name("gen_strtod")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_convert<c_strtod>)->Name("strtod")->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nallocation calls (window: a free and an allocation) or conversions per second\n");
    rep.print_rates("calls");
    // These strings must match the registered names, including the capture name and the
    // "/repeats:5" suffix that Repetitions(5) adds; change them together with the registrations.
    rep.ratio("BM_pool_window/repeats:5", "BM_malloc_window/repeats:5");
    rep.ratio("BM_pool_replay/script/repeats:5", "BM_malloc_replay/script/repeats:5");
    rep.ratio("BM_pool_replay/render/repeats:5", "BM_malloc_replay/render/repeats:5");
    rep.ratio("BM_pool_scatter/repeats:5", "BM_malloc_scatter/repeats:5");
    rep.ratio("gen_strtod/repeats:5", "strtod/repeats:5");
    return 0;
}
