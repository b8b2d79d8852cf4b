// The common image path of the operation lists on strips of 8-bit RGB rows (2480 pixels, an A4
// row at 300 dpi, 64 rows a strip): widen to 4-byte pixels with opaque alpha, the unpremultiply
// pass, and a channel-order conversion (RGB to BGR).  Once as card steps run by the simulated card
// through the command queue, once through the steps' software handlers, in the same run.  Prints
// rows per second and the card path's rate divided by the software handlers'.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/os/os.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"

static const u32 width = 2480, rows = 64, strip = 3 * width * rows;

static u8 *source;

static int card_start(void)
{
    if (!rip.pool && msqm_init(&w32_chunk_hooks) != 0)
        return 0;
    bd_fixture fx{};
    fx.slot[0] = 0;
    fx.board[0] = bd_config{518, 32u << 20, -1, 0, 0};
    fx.count = 1;
    fx.memory_mb = 256;
    if (!nt_machine_start(&fx) || !OS_init() || !si_init() || !ehm_init() || !si_open(0, 0))
        return 0;
    bd_run_free(nt_board(0), 1);
    if (!elm_board_start())
        return 0;
    source = (u8 *)lib_alloc(strip);
    std::mt19937 rng(300);
    for (u32 i = 0; i < strip; i++)
        source[i] = (u8)rng();
    return 1;
}

static void keep_source(void *, void *) {}

// One strip through the list; card = 0 forces every step onto the host.
static int run_strip(int card)
{
    hwops *l = hwops_create(source, 0, 8 * strip, keep_source, nullptr);
    hwops_add_unpack(l, 8, 3 * width);
    hwops_add_expand(l, 3, 0, 0xff000000u, width, 0);
    hwops_add_unpremultiply(l);
    hwops_add_swizzle(l, 0xc6);
    if (!card)
        for (hwops_step *s = l->head; s; s = s->next)
            s->hardware = 0;
    u8 *out;
    u32 n;
    int ok = hwops_run(l, 1, nullptr) && hwops_take_result(l, &out, &n) && n == 4 * width * rows;
    if (ok)
        lib_free(out);
    return ok;
}

static void BM_card(benchmark::State &state)
{
    for (auto _ : state)
        if (!run_strip(1))
            state.SkipWithError("card path failed");
    state.SetItemsProcessed((int64_t)state.iterations() * rows);
}

static void BM_software(benchmark::State &state)
{
    for (auto _ : state)
        if (!run_strip(0))
            state.SkipWithError("software path failed");
    state.SetItemsProcessed((int64_t)state.iterations() * rows);
}

BENCHMARK(BM_card)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_software)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    if (!card_start()) {
        fprintf(stderr, "the simulated card did not start\n");
        return 1;
    }
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nwiden, unpremultiply and reorder of %u-pixel 8-bit RGB rows, %u rows a strip\n", width, rows);
    for (const auto &kv : rep.rate)
        printf("%-28s %10.0f rows/s\n", kv.first.c_str(), kv.second);
    rep.ratio("BM_card/repeats:5", "BM_software/repeats:5");
    return 0;
}
