// A JPEG file of an A4 page at 300 dpi (2480 x 3508, written by the "jfif" device with its strip
// directory) read by the "jfif" reader (strip by strip, rows converted to RGB by the colour
// module) against the JPEG library alone decoding the same file to RGB, at full size and at a
// quarter of the resolution (the reader's DCT scale 4 against the library's scale 1/4).  Same
// file, same run, repetitions interleaved; rates are output pixels per second and the ratios ours
// / the library's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/images.h"
#include "pfvra/jfif/jfif.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pix/pix.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"

namespace {

// A4 is 210 x 297 mm. At 300 / 25.4 = 11.811 pixels per mm that gives 2480.3 x 3507.9, rounded to
// whole pixels.
const int W = 2480, H = 3508;

std::string folder()
{
    // Set on the first call and kept, so the page writer and the clean-up in main get the same
    // folder. The process id keeps two runs at once apart.
    static std::string dir;
    if (dir.empty()) {
        dir = (std::filesystem::temp_directory_path() / ("pf_bench_jfif_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
    }
    return dir;
}

struct page_band : card_buffer {};
// Nothing to free, since the pixels belong to the row vector in page_file and the band itself is
// on its stack.
void band_destroy(card_buffer *) {}
u32 *band_map(card_buffer *b) { return b->data; }
const card_buffer_ops band_ops = {band_map, band_destroy, nullptr, nullptr};

// The page file, written once: smooth YCbCr with a little noise.
const std::string &page_file()
{
    static std::string path;
    if (!path.empty())
        return path;
    // The set-up runs ahead of the first device or image call. It sits behind the path test, so
    // once the page is written later calls skip it.
    msqm_init(&w32_chunk_hooks);
    fs_chains_init();
    mfile_init();
    lfile_init();
    pix_tables_init();
    csc_init();
    csc_render_init();
    csc_set_render_space("RGB", nullptr, nullptr);
    pri_registry_init();
    image_handlers_start();
    jfif_image_register();
    jfif_device_register();
    std::vector<u32> row(W);
    pri_clear_params();
    pri_set_param("image_area_min_x", nullptr, 0);
    pri_set_param("image_area_min_y", nullptr, 0);
    // The area is in millimetres, 2480 / 11.811 = 209.97. The added 1e-9 keeps the product with
    // the resolution from landing just under 2480 through rounding.
    pri_set_param("image_area_max_x", nullptr, W / (300 / 25.4) + 1e-9);
    pri_set_param("image_area_max_y", nullptr, H / (300 / 25.4) + 1e-9);
    pri_set_param("resolution_x", nullptr, 300 / 25.4);
    pri_set_param("resolution_y", nullptr, 300 / 25.4);
    // The %s stands for the page name, the "1" given to begin_page, which is why the path returned
    // below ends in page1.jpg.
    std::string pattern = folder() + "/page%s.jpg";
    pri_set_param("render_filename", pattern.c_str(), 0);
    device_record *d = pri_open_device("jfif", 1, nullptr);
    if (!d)
        return path;
    page_band band{};
    band.ops = &band_ops;
    bool ok = d->ops->begin_page(d, 1, "1");
    uint32_t s = 7;
    for (int y = 0; ok && y < H; y++) {
        for (int x = 0; x < W; x++) {
            // Unsigned arithmetic wraps at 32 bits, and the fixed seed gives the same noise in
            // every run. The top two bits make n 0 to 3.
            s = s * 1664525u + 1013904223u;
            u32 n = s >> 30;
            // One component per byte, lowest first. The first reaches 254 + 3 = 257 at the right
            // edge, so % 256 keeps it from carrying into the second, which runs from 128 to 191;
            // the third runs from 100 to 149.
            row[x] = (u32)(x * 255 / W + n) % 256 | (u32)(128 + (y * 64 / H)) << 8 | (u32)(100 + x * 50 / W) << 16;
        }
        // One band serves all rows, so its count is set afresh whatever put_band did with the last
        // reference.
        band.refcount = 1;
        band.data = row.data();
        band.size = W * 4;
        ok = d->ops->put_band(d, (edil_band_buffer *)&band);
    }
    int repeat;
    ok = ok && d->ops->end_page(d, &repeat);
    // Runs on failure too; path is set only afterwards, so a page that failed stays an empty path,
    // which both benchmarks test for.
    d->ops->destroy(d);
    if (ok)
        path = folder() + "/page1.jpg";
    return path;
}

void bm_reader(benchmark::State &state, int scale)
{
    // Fetched before the timed loop, so writing the page is not measured.
    const std::string &path = page_file();
    if (path.empty()) {
        state.SkipWithError("the page was not written");
        return;
    }
    int64_t pixels = 0;
    for (auto _ : state) {
        // Opened and released within each iteration, as the library's side creates and destroys
        // its decoder.
        image_source *src = image_handler_open(IMAGE_KIND_FILE, path.c_str(), nullptr, nullptr, 0);
        if (!src) {
            state.SkipWithError("the reader failed");
            return;
        }
        image_description d;
        src->ops->info(src, &d);
        // Asking for fewer pixels per mm selects the reduced decode: with scale 4, 300 dpi becomes
        // 75.
        d.pixels_per_mm_x /= scale;
        d.pixels_per_mm_y /= scale;
        bool ok = src->ops->use_begin(src, &d) && src->ops->prepare(src, &d);
        for (int y = 0; ok && y < d.height; y++) {
            card_buffer *b = src->ops->get_row(src, y, 0, d.width, 1);
            ok = b && card_buffer_pixels(b);
            benchmark::DoNotOptimize(b->data);
            card_buffer_drop(b);
        }
        src->ops->use_end(src);
        image_source_release(src);
        if (!ok)
            state.SkipWithError("a row failed");
        pixels += (int64_t)d.width * d.height;
    }
    state.SetItemsProcessed(pixels);
}

void bm_libjpeg(benchmark::State &state, int scale)
{
    const std::string &path = page_file();
    if (path.empty()) {
        state.SkipWithError("the page was not written");
        return;
    }
    int64_t pixels = 0;
    // Sized for the full width; the quarter-size run fills only the first 620 x 3 samples.
    std::vector<JSAMPLE> row(W * 3);
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "rb");
        jpeg_decompress_struct d;
        jpeg_error_mgr e;
        d.err = jpeg_std_error(&e);
        jpeg_create_decompress(&d);
        jpeg_stdio_src(&d, f);
        jpeg_read_header(&d, TRUE);
        // Must come after jpeg_read_header, which resets the output settings to defaults, and
        // before jpeg_start_decompress, which fixes them.
        d.out_color_space = JCS_RGB;
        d.scale_num = 1;
        // At 4 the output is 620 x 877, both exact divisions.
        d.scale_denom = (unsigned)scale;
        jpeg_start_decompress(&d);
        JSAMPROW p = row.data();
        // jpeg_read_scanlines advances output_scanline. Each row overwrites the last, and
        // jpeg_finish_decompress needs them all read.
        while (d.output_scanline < d.output_height)
            jpeg_read_scanlines(&d, &p, 1);
        pixels += (int64_t)d.output_width * d.output_height;
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        fclose(f);
    }
    state.SetItemsProcessed(pixels);
}

// The iteration and repetition counts become part of the benchmark's name, so changing them here
// means changing the strings given to rep.ratio in main.
BENCHMARK_CAPTURE(bm_reader, full, 1)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_libjpeg, full, 1)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_reader, quarter, 4)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_libjpeg, quarter, 4)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // Only after the last benchmark, since all of them read the same page file.
    std::filesystem::remove_all(folder());
    printf("\nAn A4 page at 300 dpi (%d x %d) as a JPEG file; medians of 5 runs\n", W, H);
    rep.print_rates("pixels");
    rep.ratio("bm_reader/full/iterations:2/repeats:5", "bm_libjpeg/full/iterations:2/repeats:5");
    rep.ratio("bm_reader/quarter/iterations:2/repeats:5", "bm_libjpeg/quarter/iterations:2/repeats:5");
    return 0;
}
