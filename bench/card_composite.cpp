// Composites the rows of an A4 page at 400 dpi (3307 x 4677 pixels) with OVER through the simulated
// card's command path (one composite entry per row, fetched from a ring in card memory and
// executed by the queue engine) and with pixman's OVER on the same rows, in the same run; then
// the same with an 8-bit coverage row (an antialiased span); then a flat colour (a ramp between
// equal words, as the back end sends a fill's colour; pixman's solid fill) with the coverage row
// and at whole coverage.  Rows come from bands of 64 rows of random premultiplied pixels, source
// and destination alike.  Prints rows per second and, at the end, the card's rate divided by
// pixman's.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "platform/board/bd_command.h"
#include "platform/board/board.h"
#include "bench/bench_ratio.h"

static const uint32_t page_w = 3307, page_h = 4677, band = 64;
static const uint32_t row_bytes = 4 * page_w;

// Card memory layout: the ring of entries, the source band, the destination band, coverage rows.
static const uint32_t RING = 0, SRC = 0x100000, DST = SRC + band * row_bytes, COV = DST + band * row_bytes;
static const uint32_t VIEW = 0x62000000u, CARD = VIEW + BD_CARD_MEMORY;
// The flat colour, premultiplied (a8r8g8b8 in pixman's terms).
static const uint32_t FLAT = 0x80402010u;

// Cases by benchmark argument: the source and the coverage.
struct composite_case {
    bool flat, covered;
};
static const composite_case cases[] = {{false, false}, {false, true}, {true, true}, {true, false}};

struct fixture {
    bd_board *b;
    uint8_t *mem;
    std::vector<uint32_t> src, dst;
    std::vector<uint8_t> cov;
    fixture()
    {
        bd_config c{518, 32u << 20, -1, 0, 0};
        b = bd_create(&c);
        mem = bd_card_memory(b, nullptr);
        bd_set_word(b, BD_W_VIEW, VIEW);
        bd_set_word(b, BD_W_MEM16, 0x2039fb82u);
        bd_set_word(b, BD_W_MEM20, bd_word(b, 206) & ~0x7fu);
        bd_set_word(b, BD_W_QCTL, 0x01010002u);
        std::mt19937 rng(400);
        auto pixel = [&] {
            uint32_t kind = rng() % 4, a = kind == 0 ? 0 : kind == 1 ? 255 : rng() % 256, p = a << 24;
            for (int k = 0; k < 3; k++)
                p |= (a ? rng() % (a + 1) : 0) << (8 * k);
            return p;
        };
        src.resize(band * page_w);
        dst.resize(band * page_w);
        cov.resize(band * page_w);
        for (auto &p : src)
            p = pixel();
        for (auto &p : dst)
            p = pixel();
        for (auto &c : cov)
            c = (uint8_t)(rng() % 256);
        memcpy(mem + SRC, src.data(), 4 * src.size());
        memcpy(mem + DST, dst.data(), 4 * dst.size());
        memcpy(mem + COV, cov.data(), cov.size());
    }
    // One composite entry per page row, each on its band row.
    void write_ring(const composite_case &k)
    {
        uint32_t coverage = k.covered ? BD_COV_BYTE_ROW : BD_COV_FULL;
        uint32_t routing = bd_routing(BD_A_ROW, k.flat ? BD_B_RAMP : BD_B_ROW, coverage);
        for (uint32_t y = 0; y < page_h; y++) {
            uint32_t source = k.flat ? FLAT : CARD + SRC + (y % band) * row_bytes;
            uint32_t e[8] = {BD_OP_B_OVER_A << 24 | page_w, routing, source, k.flat ? FLAT : 0u,
                             coverage == BD_COV_FULL ? 0u : CARD + COV + (y % band) * page_w, CARD + DST + (y % band) * row_bytes,
                             0, 0};
            memcpy(mem + RING + 32 * y, e, 32);
        }
    }
    // Runs the page's entries on queue 0.
    void run_page()
    {
        uint32_t done = bd_word(b, BD_W_Q0 + 2);
        bd_set_word(b, BD_W_Q0, CARD + RING);
        bd_set_word(b, BD_W_Q0 + 1, done + page_h);
        bd_run_until_idle(b, (int)page_h + 1);
    }
};

static fixture &fx(void)
{
    static fixture f;
    return f;
}

static void BM_card(benchmark::State &st)
{
    fixture &f = fx();
    f.write_ring(cases[st.range(0)]);
    for (auto _ : st)
        f.run_page();
    if (bd_word(f.b, BD_W_EVENT))
        st.SkipWithError("the card refused an entry");
    st.SetItemsProcessed((int64_t)st.iterations() * page_h);
}

static void BM_pixman(benchmark::State &st)
{
    fixture &f = fx();
    std::vector<uint32_t> dst = f.dst;
    std::vector<uint32_t> mask((band * page_w + 3) / 4);
    memcpy(mask.data(), f.cov.data(), f.cov.size());
    const composite_case &k = cases[st.range(0)];
    auto channel = [](int shift) { return (uint16_t)(((FLAT >> shift) & 0xffu) * 257u); };
    pixman_color_t flat = {channel(16), channel(8), channel(0), channel(24)};
    pixman_image_t *s = k.flat ? pixman_image_create_solid_fill(&flat)
                               : pixman_image_create_bits(PIXMAN_a8r8g8b8, page_w, band, f.src.data(), row_bytes);
    pixman_image_t *d = pixman_image_create_bits(PIXMAN_a8r8g8b8, page_w, band, dst.data(), row_bytes);
    pixman_image_t *m = k.covered ? pixman_image_create_bits(PIXMAN_a8, page_w, band, mask.data(), page_w) : nullptr;
    for (auto _ : st)
        for (uint32_t y = 0; y < page_h; y++) {
            int r = (int)(y % band);
            pixman_image_composite32(PIXMAN_OP_OVER, s, m, d, 0, r, 0, r, 0, r, page_w, 1);
        }
    pixman_image_unref(s);
    pixman_image_unref(d);
    if (m)
        pixman_image_unref(m);
    st.SetItemsProcessed((int64_t)st.iterations() * page_h);
}

// Argument: the case (0 source rows at whole coverage, 1 with an 8-bit coverage row, 2 a flat
// colour with the coverage row, 3 a flat colour at whole coverage).  Medians of five runs, and
// each pair run one after the other: the figures are meant for a machine that may be busy with
// other work.
BENCHMARK(BM_card)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_pixman)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_card)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_pixman)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_card)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_pixman)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_card)->Arg(3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_pixman)->Arg(3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nOVER of %u-pixel rows, an A4 page at 400 dpi (%u rows) per iteration\n", page_w, page_h);
    for (const auto &kv : rep.rate)
        printf("%-26s %10.0f rows/s\n", kv.first.c_str(), kv.second);
    rep.ratio("BM_card/0/repeats:5", "BM_pixman/0/repeats:5");
    rep.ratio("BM_card/1/repeats:5", "BM_pixman/1/repeats:5");
    rep.ratio("BM_card/2/repeats:5", "BM_pixman/2/repeats:5");
    rep.ratio("BM_card/3/repeats:5", "BM_pixman/3/repeats:5");
    bd_destroy(fx().b);
    return 0;
}
