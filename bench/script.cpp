// Script evaluation speed beside Lua 5.4 doing the same work in the same run: a loop-heavy
// script (arithmetic, comparisons, array stores in a loop) and a call-heavy one (recursive calls
// with arguments and returns), the Lua forms once with local and once with global variables.
// Each iteration runs the whole script text through lexer, parser, compiler and evaluator (Lua:
// load and call).  The intern rows fill a struct with many short keys ("k0", "k1", ... made by
// sprintf), at 10,000 and at 1,000,000 keys, ours and Lua's: the time per key should grow with
// the count only as far as the tables outgrow the caches.  The text rows run 20,000 short lines
// that each do a little arithmetic and carry a comment, so that reading the text counts.
#include "bench/bench_ratio.h"

#include <lua.hpp>

#include <string>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"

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

// The same loops in Lua: the for statement above is a while loop with its own test and step.
#define LUA_LOOP                                       \
    "while i < 100000 do\n"                            \
    "    s = s + i * 3 % 7\n"                          \
    "    if s > 1000000 then s = s - 1000000 end\n"    \
    "    a[i & 255] = s\n"                             \
    "    i = i + 1\n"                                  \
    "end\n"
const char loop_lua_local[] = "local i, s, a = 0, 0, {}\n" LUA_LOOP;
const char loop_lua_global[] = "i, s, a = 0, 0, {}\n" LUA_LOOP;

const char call_lua_local[] =
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "local r = 0\n"
    "r = fib(20)\n";

const char call_lua_global[] =
    "function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "r = 0\n"
    "r = fib(20)\n";

// A struct filled with n keys made by sprintf; the count comes in as the script's variable n.
const char intern_script[] =
    "static i, s = [struct];\n"
    "for (i = 0; i < n; i++) s[sprintf(\"k%d\", i)] = i;\n";

const double loop_steps = 100000, call_steps = 21891;   // loop rounds; calls of fib(20)

// The text rows' script: a line per step.
const int text_lines = 20000;
std::string lines_of(const char *head, const char *line)
{
    std::string s = head;
    for (int i = 0; i < text_lines; i++)
        s += line;
    return s;
}

void setup(void)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);
    if (!qel_lang_init())
        abort();
}

void run_script(benchmark::State &state, const char *text, double steps, bool builtins = false)
{
    setup();
    if (builtins && qel_define_core_builtins() != qel_rc::ok)
        abort();
    std::string src(text);
    for (auto _ : state) {
        if (qel_run_text(src.data(), (u32)src.size(), "bench") != 0) {
            state.SkipWithError(qel_message ? qel_message : "failed");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)(steps * (double)state.iterations()));
    qel_lang_exit();
    qel_heap_exit();
}

void BM_intern(benchmark::State &state)
{
    std::string src = "static n = " + std::to_string(state.range(0)) + ";\n" + intern_script;
    run_script(state, src.c_str(), (double)state.range(0), true);
}

void run_lua(benchmark::State &state, const char *text, double steps)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    for (auto _ : state) {
        if (luaL_loadstring(L, text) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
    }
    lua_close(L);
    state.SetItemsProcessed((int64_t)(steps * (double)state.iterations()));
}

void BM_intern_lua(benchmark::State &state)
{
    std::string src = "local n, s = " + std::to_string(state.range(0)) +
                      ", {}\nfor i = 0, n - 1 do s[string.format(\"k%d\", i)] = i end\n";
    run_lua(state, src.c_str(), (double)state.range(0));
}

void BM_loop_ours(benchmark::State &state) { run_script(state, loop_script, loop_steps); }
void BM_loop_lua_local(benchmark::State &state) { run_lua(state, loop_lua_local, loop_steps); }
void BM_loop_lua_global(benchmark::State &state) { run_lua(state, loop_lua_global, loop_steps); }
void BM_call_ours(benchmark::State &state) { run_script(state, call_script, call_steps); }
void BM_call_lua_local(benchmark::State &state) { run_lua(state, call_lua_local, call_steps); }
void BM_call_lua_global(benchmark::State &state) { run_lua(state, call_lua_global, call_steps); }
void BM_text_ours(benchmark::State &state)
{
    std::string src = lines_of("static x = 0, y = 2;\n", "x = 12345 + y * 3;    /* the next value of x */\n");
    run_script(state, src.c_str(), text_lines);
}
void BM_text_lua(benchmark::State &state)
{
    std::string src = lines_of("local x, y = 0, 2\n", "x = 12345 + y * 3    -- the next value of x\n");
    run_lua(state, src.c_str(), text_lines);
}

}  // namespace

// Medians of five runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_loop_ours)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_loop_lua_local)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_loop_lua_global)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_call_ours)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_call_lua_local)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_call_lua_global)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_text_ours)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_text_lua)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_intern)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_intern_lua)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nloop rounds, calls, lines or keys per second\n");
    rep.print_rates("steps");
    rep.ratio("BM_loop_ours/repeats:5", "BM_loop_lua_local/repeats:5");
    rep.ratio("BM_loop_ours/repeats:5", "BM_loop_lua_global/repeats:5");
    rep.ratio("BM_call_ours/repeats:5", "BM_call_lua_local/repeats:5");
    rep.ratio("BM_call_ours/repeats:5", "BM_call_lua_global/repeats:5");
    rep.ratio("BM_text_ours/repeats:5", "BM_text_lua/repeats:5");
    // Keys per second at a million against at ten thousand (1 would be the same time per key;
    // the tables then outgrow the caches), ours and Lua's, then ours beside Lua's at a million.
    rep.ratio("BM_intern/1000000/repeats:3", "BM_intern/10000/repeats:3");
    rep.ratio("BM_intern_lua/1000000/repeats:3", "BM_intern_lua/10000/repeats:3");
    rep.ratio("BM_intern/1000000/repeats:3", "BM_intern_lua/1000000/repeats:3");
    return 0;
}
