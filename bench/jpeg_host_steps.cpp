// The JPEG steps of an operation list on the host (no board open: the steps run through the JPEG
// library) against the JPEG library called directly on the same work, in the same run: decoding
// a 1024 x 1024 stream (three components, chroma sampled 2 x 2, quality 85) into 32-bit pixels,
// and coding 32-bit pixels with the same set.  Prints pixels per second and the ratios.  The
// library's decode writes into fresh pages as the step does: on a virtual machine the first touch
// of each page costs as much as decoding it.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "bench/bench_jpeg.h"
#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/si/hwops.h"

static const int W = 1024, H = 1024;

struct fixture {
    std::vector<uint8_t> packed, pixels, stream;
    jpeg_info *decode_set = nullptr, *encode_set = nullptr;
    uint32_t data_at = 0;
    fixture()
    {
        msqm_init(&w32_chunk_hooks);
        packed = bench_jpeg_picture(W, H);
        pixels.resize((size_t)W * H * 4);
        for (size_t i = 0; i < (size_t)W * H; i++) {
            memcpy(&pixels[4 * i], &packed[3 * i], 3);
            pixels[4 * i + 3] = 0xff;
        }
        stream = bench_jpeg_code(packed.data(), W, H, 3, 2, 2);
        decode_set = jpeg_info_parse(nullptr, 0, stream.data(), (uint32_t)stream.size());
        if (decode_set)
            jpeg_decoder_header((jpeg_decompress_struct *)decode_set->coder, &data_at);
        encode_set = jpeg_info_build(W, 85, 0, 0, 0);
        if (encode_set)
            encode_set->height = H;
    }
};

static fixture &fx(void)
{
    static fixture f;
    return f;
}

// One list with one JPEG step over the bytes; the result is taken and freed.
static int run_step(const uint8_t *data, uint32_t n, jpeg_info *set, int decode)
{
    hwops *l = hwops_create(data, 0, 8 * n, nullptr, nullptr);
    if (!l)
        return 0;
    int ok = decode ? hwops_add_jpeg_decode(l, set, 0xff000000u) : hwops_add_jpeg_encode(l, set);
    ok = hwops_run(l, 1, nullptr) && ok;
    u8 *out = nullptr;
    u32 bytes = 0;
    ok = hwops_take_result(l, &out, &bytes) && ok;
    lib_free(out);
    return ok;
}

static void BM_step_decode(benchmark::State &st)
{
    fixture &f = fx();
    for (auto _ : st)
        if (!run_step(f.stream.data() + f.data_at, (uint32_t)(f.stream.size() - f.data_at), f.decode_set, 1))
            st.SkipWithError("the decoding step failed");
    st.SetItemsProcessed((int64_t)st.iterations() * W * H);
}

static void BM_libjpeg_decode(benchmark::State &st)
{
    fixture &f = fx();
    const size_t bytes = (size_t)W * H * 4;
    for (auto _ : st) {
        // A new picture each time in pages never touched before, as the step's output is (the
        // pool takes a picture this large as a chunk of its own from the system and gives it
        // back when it is freed).
        uint8_t *out = (uint8_t *)mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (out == MAP_FAILED) {
            st.SkipWithError("no memory");
            break;
        }
        jpeg_decompress_struct d;
        jpeg_error_mgr e;
        d.err = jpeg_std_error(&e);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, f.stream.data(), (unsigned long)f.stream.size());
        jpeg_read_header(&d, TRUE);
        d.out_color_space = d.jpeg_color_space;
        jpeg_start_decompress(&d);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = &out[(size_t)d.output_scanline * W * 3];
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        munmap(out, bytes);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * W * H);
}

static void BM_step_encode(benchmark::State &st)
{
    fixture &f = fx();
    for (auto _ : st)
        if (!run_step(f.pixels.data(), (uint32_t)f.pixels.size(), f.encode_set, 0))
            st.SkipWithError("the coding step failed");
    st.SetItemsProcessed((int64_t)st.iterations() * W * H);
}

static void BM_libjpeg_encode(benchmark::State &st)
{
    fixture &f = fx();
    for (auto _ : st)
        benchmark::DoNotOptimize(bench_jpeg_code(f.pixels.data(), W, H, 4, 2, 1));
    st.SetItemsProcessed((int64_t)st.iterations() * W * H);
}

BENCHMARK(BM_step_decode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_libjpeg_decode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_step_encode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_libjpeg_encode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nA %d x %d picture per iteration (three components)\n", W, H);
    rep.print_rates("pixels");
    rep.ratio("BM_step_decode/repeats:5", "BM_libjpeg_decode/repeats:5");
    rep.ratio("BM_step_encode/repeats:5", "BM_libjpeg_encode/repeats:5");
    jpeg_info_release(fx().decode_set);
    jpeg_info_release(fx().encode_set);
    return 0;
}
