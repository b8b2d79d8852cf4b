// Regular-expression matching speed: the interpreter's matcher beside the C library's POSIX
// matcher (regcomp with REG_EXTENDED, regexec with group spans) on the same patterns and
// subjects in the same run.  Figures are subject bytes per second; patterns are compiled once,
// outside the timed loop.
#include <benchmark/benchmark.h>
#include <regex.h>

#include "bench/bench_ratio.h"

#include <string>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/qel/qel_regex.h"
#include "pfvra/qel/qel_types.h"

namespace {

struct work {
    const char *pattern;
    std::string subject;
};

// The size n counts bytes, not copies: whole copies are added until the length reaches n, so the
// 44-byte sentence with n = 65536 gives 1490 copies, 65560 bytes. An empty s with a nonzero n
// would never end.
std::string repeat(const std::string &s, size_t n)
{
    std::string out;
    while (out.size() < n)
        out += s;
    return out;
}

const work &case_of(int k)
{
    // Built once, on the first call, so later calls return references that stay valid. The index k
    // is not checked: a new row also needs the DenseRange bounds and main's loop extended.
    static const work cases[] = {
        {"needle", repeat("the quick brown fox jumps over the lazy dog ", 65536) + "needle"},
        {"(.*)=(.*)", repeat("k", 5000) + "=" + repeat("v", 5000)},
        {"^(ab)*$", repeat("ab", 10000)},
        {"^(a|b)*$", repeat("aab", 10000)},
        {"a+(b|c)", repeat("a", 3000)},
        {"[0-9]+", "moveto(12.5, 300); lineto(40, 7); stroke;"},
    };
    return cases[k];
}

void ours(benchmark::State &st)
{
    // The benchmark library may call this function several times per row, so start-up runs only
    // while no pool is set.
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);
    const work &w = case_of((int)st.range(0));
    qel_regprog *p = qel_regcomp(w.pattern);
    if (!p) {
        st.SkipWithError("pattern refused");
        return;
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(qel_regexec(p, w.subject.c_str()));
    // Counts the whole subject per pass, even where a match ends early, as "[0-9]+" can at offset
    // 7.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(w.subject.size()));
    st.SetLabel(w.pattern);
    qel_regfree(p);
}

void posix(benchmark::State &st)
{
    const work &w = case_of((int)st.range(0));
    regex_t re;
    if (regcomp(&re, w.pattern, REG_EXTENDED) != 0) {
        st.SkipWithError("pattern refused");
        return;
    }
    regmatch_t m[QEL_NSUBEXP];
    for (auto _ : st)
        benchmark::DoNotOptimize(regexec(&re, w.subject.c_str(), QEL_NSUBEXP, m, 0));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(w.subject.size()));
    st.SetLabel(w.pattern);
    regfree(&re);
}

}  // namespace

// DenseRange includes both ends, giving rows ours/0 to ours/5, the names main rebuilds to pair the
// figures.
BENCHMARK(ours)->DenseRange(0, 5);
BENCHMARK(posix)->DenseRange(0, 5);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    for (int k = 0; k <= 5; k++) {
        std::string a = "ours/" + std::to_string(k), b = "posix/" + std::to_string(k);
        rep.ratio(a.c_str(), b.c_str());
    }
    return 0;
}
