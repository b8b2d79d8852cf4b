// An A4 page at 400 dpi (3307 x 4677, about 15.5 million pixels) converted from RGB to CMYK through
// the card's colour tables on the simulated card (the library's card layer, the driver and the
// board in this process: each band of 64 rows is copied into card memory as 4-byte pixels, one
// conversion is queued, the card thread runs it and the result is copied out), against the
// host's compiled conversion (csc_convert) and against lcms2 doing the same separation through a
// 17-node device link, in the same run.  Rates are pixels per second of real time (the card
// works on its own thread); the ratios are the card path's rate over each peer's.
#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_page.h"
#include "bench/bench_ratio.h"
#include "bench/bench_separation.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/os/os.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "platform/win32/win32.h"

namespace {

const int W = bench_page_w, H = bench_page_h, BAND = 64;

// The card layer on a temporary machine with one board (32 MB of card memory), its card running
// on its own thread.
struct card_machine {
    std::string dir;
    bool ok = false;
    card_machine()
    {
        char tmpl[] = "/tmp/pfbench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        if (!w32_machine_create(dir.c_str())) return;
        w32_machine_set(dir.c_str());
        if (!rip.pool) msqm_init(&w32_chunk_hooks);
        bd_fixture fx{};
        fx.count = 1;
        fx.slot[0] = 0;
        fx.board[0] = bd_config{512, 32u << 20, -1, 0, 0};
        fx.memory_mb = 512;
        ok = nt_machine_start(&fx) && OS_init() && si_init() && ehm_init() && si_open(0, 0);
        if (ok) bd_run_free(nt_board(0), 1);
        ok = ok && elm_board_start() && sds_init();
    }
    ~card_machine()
    {
        if (ok) {
            sds_close();
            si_wait_all();
            elm_board_stop();
            ehm_close();
            si_close();
            si_free_board();
            OS_close();
            bd_run_free(nt_board(0), 0);
            nt_machine_stop();
        }
        w32_machine_set(nullptr);
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

card_machine *machine;   // made by the first card run, taken down at the end of the program

void bm_card(benchmark::State &state)
{
    const std::vector<u8> &px = bench_page(state.range(0));
    if (!machine)
        machine = new card_machine;
    if (!machine->ok) {
        state.SkipWithError("no card");
        return;
    }
    csc_converter *c = bench_separation_converter();
    int hw = 0;
    u32 ts, td, n = (u32)W * BAND;
    u32 *src = (u32 *)elm_malloc_board((i32)(4 * n), 4, &ts), *dst = (u32 *)elm_malloc_board((i32)(4 * n), 4, &td);
    command_queue *q = si_queue(SI_QUEUE_SECONDARY);
    if (!sds_csc_setup(c, 4, &hw) || !hw || !src || !dst) {
        state.SkipWithError("no card tables");
        return;
    }
    std::vector<u32> out(n);
    for (auto _ : state) {
        for (int y = 0; y < H; y += BAND) {
            u32 k = (u32)W * (u32)std::min(BAND, H - y);
            const u8 *p = &px[(size_t)y * W * 3];
            for (u32 i = 0; i < k; i++) src[i] = p[3 * i] | p[3 * i + 1] << 8 | p[3 * i + 2] << 16;
            if (!sds_csc_emit(c, q, (u32)(uintptr_t)src, 1, (u32)(uintptr_t)dst, 1, k) ||
                !si_queue_wait(q, si_queue_position(q)))
                state.SkipWithError("conversion failed");
            memcpy(out.data(), dst, 4 * k);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * W * H);
    elm_free(src, ts);
    elm_free(dst, td);
    csc_release(c);
}

}  // namespace

// Argument 1: the photograph-like page; 0: random pixels.  Medians of three runs.
BENCHMARK(bm_card)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(bench_separation_ours)->Name("bm_host")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(bench_separation_lcms2)->Name("bm_lcms2")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n");
    rep.print_rates("pixels");
    rep.ratio("bm_card/1/repeats:3/real_time", "bm_host/1/repeats:3/real_time");
    rep.ratio("bm_card/0/repeats:3/real_time", "bm_host/0/repeats:3/real_time");
    rep.ratio("bm_card/1/repeats:3/real_time", "bm_lcms2/1/repeats:3/real_time");
    rep.ratio("bm_card/0/repeats:3/real_time", "bm_lcms2/0/repeats:3/real_time");
    fflush(stdout);
    delete machine;
    return 0;
}
