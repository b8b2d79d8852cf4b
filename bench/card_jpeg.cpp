// Decodes a 1024 x 1024 baseline stream (three components, chroma sampled 2 x 1, the standard
// Huffman tables) on the simulated card's codec (one codec entry, the page built by the card
// JPEG tables) and with the JPEG library (raw components, no smoothing), in the same run.  Prints
// pixels per second and the card's rate divided by the library's.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_jpeg.h"
#include "bench/bench_ratio.h"
#include "pfvra/si/sds_jpeg.h"
#include "platform/board/bd_command.h"
#include "platform/board/board.h"

static const int W = 1024, H = 1024;
static const uint32_t VIEW = 0x62000000u, CARD = VIEW + BD_CARD_MEMORY;
static const uint32_t RING = 0, PAGE = 0x1000, INPUT = 0x100000, OUTPUT = 0x800000;

struct fixture {
    bd_board *b;
    uint8_t *mem;
    std::vector<uint8_t> stream;
    uint32_t data_at = 0;
    fixture()
    {
        // A smooth picture with some texture, coded by the library at quality 85; the page from
        // the stream's quantisation tables (the Huffman tables are the standard ones).
        static uint16_t q[2][64];
        std::vector<uint8_t> px = bench_jpeg_picture(W, H);
        stream = bench_jpeg_code(px.data(), W, H, 3, 2, 1, q);
        for (size_t i = 2; i + 3 < stream.size(); i++)
            if (stream[i] == 0xff && stream[i + 1] == 0xda) {
                data_at = (uint32_t)(i + 2 + (stream[i + 2] << 8 | stream[i + 3]));
                break;
            }
        bd_config cfg{518, 32u << 20, -1, 0, 0};
        b = bd_create(&cfg);
        mem = bd_card_memory(b, nullptr);
        bd_setup_standalone(b, VIEW);
        bd_set_word(b, BD_W_QCTL, 0x00010002u);
        jpeg_table_entry te{};
        te.direction = 0, te.scale = 1, te.chroma = 1, te.standard_huff = 1;
        te.quant[0] = q[0], te.quant[1] = q[1];
        sds_jpeg_page_build(&te, mem + PAGE);
        uint32_t bytes = (uint32_t)(stream.size() - data_at);
        memcpy(mem + INPUT, stream.data() + data_at, bytes);
        uint32_t mode = BD_CODEC_BASE | BD_CODEC_DECODE | BD_CODEC_MULTI | BD_CODEC_H2;
        uint32_t e2[3][8] = {
            {0xa8010000u, 0x80u, bd_reg_word(BD_REG_DEC_SIZE), (uint32_t)(W - 1) << 16 | (H - 1)},
            {0xa8010000u, 0x80u, bd_reg_word(BD_REG_COUNT), bytes},
            {(BD_OP_CODEC << 24) + mode + BD_CMD_LONG, 0xc56c00c0u, CARD + INPUT, CARD + PAGE, 0, CARD + OUTPUT},
        };
        memcpy(mem + RING, e2, sizeof e2);
    }
    void run()
    {
        uint32_t done = bd_word(b, BD_W_Q0 + 2);
        bd_set_word(b, BD_W_Q0, CARD + RING);
        bd_set_word(b, BD_W_Q0 + 1, done + 3);
        bd_run_until_idle(b, 4);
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
    for (auto _ : st)
        f.run();
    if (bd_word(f.b, BD_W_EVENT))
        st.SkipWithError("the card refused the codec entry");
    st.SetItemsProcessed((int64_t)st.iterations() * W * H);
}

static void BM_libjpeg(benchmark::State &st)
{
    fixture &f = fx();
    std::vector<uint8_t> out((size_t)W * H * 3);
    for (auto _ : st) {
        jpeg_decompress_struct d;
        jpeg_error_mgr e;
        d.err = jpeg_std_error(&e);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, f.stream.data(), (unsigned long)f.stream.size());
        jpeg_read_header(&d, TRUE);
        d.out_color_space = JCS_YCbCr;
        d.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&d);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = &out[(size_t)d.output_scanline * W * 3];
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * W * H);
}

BENCHMARK(BM_card)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_libjpeg)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nDecoding a %d x %d baseline stream (2 x 1 chroma) per iteration\n", W, H);
    rep.print_rates("pixels");
    rep.ratio("BM_card/repeats:5", "BM_libjpeg/repeats:5");
    bd_destroy(fx().b);
    return 0;
}
