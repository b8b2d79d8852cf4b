// Script evaluation speed: a loop-heavy script (arithmetic, comparisons, array stores in a for
// loop) and a call-heavy one (recursive calls with arguments and returns).  Each iteration runs
// the whole script text through lexer, parser, compiler and evaluator.
#include <benchmark/benchmark.h>

#include <string>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/rip/rip_state.h"
#include "pfvra/sqm/pool.h"

namespace {

const char loop_script[] =
    "static i, s = 0, a = [array];\n"
    "for (i = 0; i < 100000; i++) {\n"
    "    s += i * 3 % 7;\n"
    "    if (s > 1000000) s -= 1000000;\n"
    "    a[i & 255] = s;\n"
    "}\n";

const char call_script[] =
    "static fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
    "static r = 0;\n"
    "r = fib(20);\n";

void setup(void)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);
    if (!qel_lang_init())
        abort();
}

void run_script(benchmark::State &state, const char *text, double steps_per_run)
{
    setup();
    std::string src(text);
    for (auto _ : state) {
        if (qel_run_text(src.data(), (u32)src.size(), "bench") != 0) {
            state.SkipWithError(qel_message ? qel_message : "failed");
            break;
        }
    }
    state.counters["iterations/s"] =
        benchmark::Counter(steps_per_run * (double)state.iterations(), benchmark::Counter::kIsRate);
    qel_lang_exit();
    qel_heap_exit();
}

void BM_loop_heavy(benchmark::State &state) { run_script(state, loop_script, 100000); }
void BM_call_heavy(benchmark::State &state) { run_script(state, call_script, 21891); }  // calls of fib(20)

}  // namespace

BENCHMARK(BM_loop_heavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_call_heavy)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
