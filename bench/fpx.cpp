// A 2048 x 2048 photograph-like RGB page as FlashPix: the ".fpx-format" device writing it (the
// whole pyramid of 64 x 64 JPEG tiles, 1.33 times the page's tiles, with the compound file) against
// the JPEG library alone making and coding the same pyramid's tiles; and the ".fpx-format" reader
// delivering every row of the full resolution against the JPEG library alone decoding the full
// resolution's tiles.  Both sides code the same JPEG: the device's defaults (RGB coded as YCbCr
// with every component sampled 1 x 1, one quantisation table, the device's quality 75 table, the
// standard Huffman tables); the library's levels below the page are 2 x 2 averages made in its
// timed loop, as the device makes its own.  Same run; rates in megapixels of the page per second,
// ratios ours / the library's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fpx/fpx.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/images.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pix/pix.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"

namespace {

const int W = 2048, H = 2048, T = 64;

std::string folder()
{
    static std::string dir;
    if (dir.empty()) {
        dir = (std::filesystem::temp_directory_path() / ("pf_bench_fpx_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
    }
    return dir;
}

const std::vector<u32> &page()
{
    static std::vector<u32> px;
    if (!px.empty())
        return px;
    px.resize((size_t)W * H);
    uint32_t s = 4321;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            s = s * 1664525u + 1013904223u;
            int n = (int)(s >> 29) - 4;
            u32 r = (u32)std::clamp(x * 255 / W + n, 0, 255), g = (u32)std::clamp(y * 255 / H + n, 0, 255);
            u32 b = (u32)std::clamp((x + y) * 255 / (W + H) - n, 0, 255);
            px[(size_t)y * W + x] = r | g << 8 | b << 16 | 255u << 24;
        }
    return px;
}

void start_library()
{
    if (rip.pool)
        return;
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
    fpx_image_register();
    fpx_device_register();
}

struct page_band : card_buffer {};
void band_destroy(card_buffer *) {}
u32 *band_map(card_buffer *b) { return b->data; }
const card_buffer_ops band_ops = {band_map, band_destroy, nullptr, nullptr};

std::string written_file() { return folder() + "/ours1.fpx"; }

bool write_page()
{
    const std::vector<u32> &px = page();
    pri_clear_params();
    pri_set_param("image_area_min_x", nullptr, 0);
    pri_set_param("image_area_min_y", nullptr, 0);
    pri_set_param("image_area_max_x", nullptr, W / 10.0 + 1e-9);
    pri_set_param("image_area_max_y", nullptr, H / 10.0 + 1e-9);
    pri_set_param("resolution_x", nullptr, 10);
    pri_set_param("resolution_y", nullptr, 10);
    std::string pattern = folder() + "/ours%s.fpx";
    pri_set_param("render_filename", pattern.c_str(), 0);
    device_record *d = pri_open_device(".fpx-format", 1, nullptr);
    if (!d || d->width != W || d->height != H)
        return false;
    page_band band{};
    band.ops = &band_ops;
    bool ok = d->ops->begin_page(d, 1, "1");
    for (int y = 0; ok && y < H; y += 64) {
        band.refcount = 1;
        band.data = const_cast<u32 *>(&px[(size_t)y * W]);
        band.size = (u32)(64 * W * 4);
        ok = d->ops->put_band(d, (edil_band_buffer *)&band);
    }
    int repeat;
    ok = ok && d->ops->end_page(d, &repeat);
    d->ops->destroy(d);
    return ok;
}

void bm_device_write(benchmark::State &state)
{
    start_library();
    page();   // made once, outside the timing
    for (auto _ : state)
        if (!write_page())
            state.SkipWithError("the page failed");
    state.SetItemsProcessed((int64_t)state.iterations() * W * H);
}

// The pyramid's tiles, the full resolution's first: abbreviated JPEG images that share the table
// stream, as the device's tiles do.
std::vector<std::string> &library_tiles() { static std::vector<std::string> t; return t; }
std::string &library_tables() { static std::string t; return t; }

// One compressor for every tile, set up once as the device codes its tiles: RGB in, YCbCr out,
// every component 1 x 1 on table 0, the device's quality 75 table.
struct library_coder {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    unsigned char *buf = nullptr;
    unsigned long size = 0;

    library_coder()
    {
        c.err = jpeg_std_error(&e);
        jpeg_create_compress(&c);
        c.image_width = T, c.image_height = T, c.input_components = 3, c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        u16 q[64];
        jpeg_quality_table(q, 75);
        unsigned int table[64];
        for (int i = 0; i < 64; i++)
            table[i] = q[i];
        jpeg_add_quant_table(&c, 0, table, 100, TRUE);
        for (int i = 0; i < 3; i++) {
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
            c.comp_info[i].quant_tbl_no = c.comp_info[i].dc_tbl_no = c.comp_info[i].ac_tbl_no = 0;
        }
        jpeg_mem_dest(&c, &buf, &size);
        jpeg_write_tables(&c);
        library_tables().assign((const char *)buf, size);
    }
    ~library_coder()
    {
        jpeg_destroy_compress(&c);
        free(buf);
    }
    // One 64 x 64 tile of a level (w pixels a row).
    void tile(const u32 *level, int w, int tx, int ty, std::vector<u8> &rgb)
    {
        for (int y = 0; y < T; y++)
            for (int x = 0; x < T; x++) {
                u32 p = level[(size_t)(ty + y) * w + tx + x];
                u8 *o = &rgb[3 * (y * T + x)];
                o[0] = (u8)p, o[1] = (u8)(p >> 8), o[2] = (u8)(p >> 16);
            }
        jpeg_mem_dest(&c, &buf, &size);
        jpeg_start_compress(&c, FALSE);
        while (c.next_scanline < T) {
            JSAMPROW row = &rgb[c.next_scanline * T * 3];
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        library_tiles().emplace_back((const char *)buf, size);
    }
};

// The next level down: each 2 x 2 block of pixels averaged, two channels at a time in 16-bit
// lanes of a word.
void halve(const std::vector<u32> &from, int w, int h, std::vector<u32> &to)
{
    const u32 m = 0x00FF00FFu;
    to.resize((size_t)(w / 2) * (h / 2));
    for (int y = 0; y < h / 2; y++) {
        const u32 *a = &from[(size_t)(2 * y) * w], *b = a + w;
        u32 *o = &to[(size_t)y * (w / 2)];
        for (int x = 0; x < w / 2; x++) {
            u32 p = a[2 * x], q = a[2 * x + 1], r = b[2 * x], s = b[2 * x + 1];
            u32 lo = ((p & m) + (q & m) + (r & m) + (s & m) + 0x00020002u) >> 2 & m;
            u32 hi = ((p >> 8 & m) + (q >> 8 & m) + (r >> 8 & m) + (s >> 8 & m) + 0x00020002u) >> 2 & m;
            o[x] = lo | hi << 8;
        }
    }
}

void bm_libjpeg_write(benchmark::State &state)
{
    std::vector<u8> rgb(T * T * 3);
    std::vector<u32> level, next;
    page();   // made once, outside the timing
    for (auto _ : state) {
        library_tiles().clear();
        library_coder coder;
        level = page();
        for (int w = W, h = H;; w /= 2, h /= 2) {
            for (int ty = 0; ty < h; ty += T)
                for (int tx = 0; tx < w; tx += T)
                    coder.tile(level.data(), w, tx, ty, rgb);
            if (w <= T && h <= T)
                break;
            halve(level, w, h, next);
            std::swap(level, next);
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * W * H);
}

void bm_reader(benchmark::State &state)
{
    start_library();
    if (!std::filesystem::exists(written_file()) && !write_page()) {
        state.SkipWithError("the page failed");
        return;
    }
    for (auto _ : state) {
        image_source *src = image_handler_open(IMAGE_KIND_FILE, written_file().c_str(), nullptr, nullptr, CSC_RGB);
        image_description d{};
        bool ok = src && src->ops->info(src, &d) && src->ops->use_begin(src, &d) && src->ops->prepare(src, &d);
        for (int y = 0; ok && y < d.height; y++) {
            card_buffer *b = src->ops->get_row(src, y, 0, d.width, 1);
            ok = b && card_buffer_pixels(b);
            benchmark::DoNotOptimize(b);
            card_buffer_drop(b);
        }
        image_source_release(src);
        if (!ok)
            state.SkipWithError("reading failed");
    }
    state.SetItemsProcessed((int64_t)state.iterations() * W * H);
}

void bm_libjpeg_read(benchmark::State &state)
{
    std::vector<u8> out(T * T * 3);
    for (auto _ : state) {
        jpeg_decompress_struct d;
        jpeg_error_mgr e;
        d.err = jpeg_std_error(&e);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, (const unsigned char *)library_tables().data(), (unsigned long)library_tables().size());
        jpeg_read_header(&d, FALSE);
        for (size_t i = 0; i < library_tiles().size() && i < (size_t)(W / T) * (H / T); i++) {
            const std::string &t = library_tiles()[i];
            jpeg_mem_src(&d, (const unsigned char *)t.data(), (unsigned long)t.size());
            jpeg_read_header(&d, TRUE);
            jpeg_start_decompress(&d);
            while (d.output_scanline < d.output_height) {
                JSAMPROW row = &out[d.output_scanline * T * 3];
                jpeg_read_scanlines(&d, &row, 1);
            }
            jpeg_finish_decompress(&d);
        }
        jpeg_destroy_decompress(&d);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * W * H);
}

#define RUNS Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true)
BENCHMARK(bm_libjpeg_write)->RUNS;
BENCHMARK(bm_device_write)->RUNS;
BENCHMARK(bm_libjpeg_read)->RUNS;
BENCHMARK(bm_reader)->RUNS;

}  // namespace

int main(int argc, char **argv)
{
    static char order[] = "--benchmark_enable_random_interleaving=false";
    std::vector<char *> args(argv, argv + argc);
    args.push_back(order);   // the library's tiles are made by the write before they are read
    int n = (int)args.size();
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::error_code ec;
    unsigned long long ours = std::filesystem::file_size(written_file(), ec), theirs = 0;
    for (const std::string &t : library_tiles())
        theirs += t.size();
    std::filesystem::remove_all(folder());
    printf("\nA %d x %d RGB page; medians of 5 runs\n", W, H);
    printf("bytes: our file %llu, the library's %zu tiles %llu and tables %zu\n", ec ? 0ull : ours,
           library_tiles().size(), theirs, library_tables().size());
    for (const auto &kv : rep.rate)
        printf("%-50s %8.1f Mpixel/s\n", kv.first.c_str(), kv.second / 1e6);
    rep.ratio("bm_device_write/iterations:2/repeats:5", "bm_libjpeg_write/iterations:2/repeats:5");
    rep.ratio("bm_reader/iterations:2/repeats:5", "bm_libjpeg_read/iterations:2/repeats:5");
    return 0;
}
