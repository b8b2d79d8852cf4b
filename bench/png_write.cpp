// An A4 page at 400 dpi (3307 x 4677, about 15.5 million pixels) of 8-bit RGB written as a PNG
// file: our "png" device (RGBA as it writes by default, and RGB with output_alpha "none"; each
// with its default filter and with the adaptive per-row filter), and libpng with its default
// settings (its own filter heuristics, zlib's default level) writing the same format on the same
// page in the same run: RGBA rows (alpha 255) beside our RGBA rows, RGB rows beside our RGB rows.
// Pages: photograph-like (smooth gradients with a little noise) and random pixels.  Both sides
// take their rows ready in memory: the page widened once to the renderer's 4-byte pixels, which
// our device takes as bands of one row and libpng takes as its RGBA rows.  Items are bytes of RGB
// page; the last lines give ours over libpng's in speed (medians of three runs) and in file
// size.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_page.h"
#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/png/png.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "platform/win32/w32_machine.h"

namespace fs = std::filesystem;

namespace {

const int W = bench_page_w, H = bench_page_h;
std::map<std::string, u64> g_size;   // file bytes by benchmark name

std::string g_dir;

void start_library(void)
{
    if (rip.pool)
        return;
    msqm_init(&w32_chunk_hooks);
    g_dir = (fs::temp_directory_path() / "pfbench-png").string();
    fs::remove_all(g_dir);
    w32_machine_create(g_dir.c_str());
    w32_machine_set(g_dir.c_str());
    fs_chains_init();
    pri_registry_init();
    png_device_register();
}

u64 file_size(const std::string &p)
{
    std::error_code ec;
    u64 n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// The page widened to the renderer's 4-byte pixels (R, G, B, 255 in memory order), made once.
const std::vector<u32> &wide_page(bool photo)
{
    static std::vector<u32> pages[2];
    std::vector<u32> &w = pages[photo];
    if (w.empty()) {
        const std::vector<u8> &rgb = bench_page(photo);
        w.resize((size_t)W * H);
        for (size_t i = 0; i < w.size(); i++)
            w[i] = rgb[3 * i] | (u32)rgb[3 * i + 1] << 8 | (u32)rgb[3 * i + 2] << 16 | 0xFF000000u;
    }
    return w;
}

// One row band, pointing into the widened page.
struct row_band : card_buffer {};
u32 *band_map(card_buffer *b) { return b->data; }
void band_keep(card_buffer *) {}
const card_buffer_ops k_band_ops = {band_map, band_keep, nullptr, nullptr};

void bm_ours(benchmark::State &state)
{
    start_library();
    bool photo = state.range(0) != 0, adaptive = state.range(1) != 0, rgb = state.range(2) != 0;
    const std::vector<u32> &page = wide_page(photo);
    pri_clear_params();
    pri_set_param("image_area_min_x", nullptr, 0);
    pri_set_param("image_area_min_y", nullptr, 0);
    pri_set_param("image_area_max_x", nullptr, W);
    pri_set_param("image_area_max_y", nullptr, H);
    pri_set_param("resolution_x", nullptr, 1);
    pri_set_param("resolution_y", nullptr, 1);
    pri_set_param("render_filename", "C:\\ours.png", 0);
    if (adaptive)
        pri_set_param("filter_subtype", "adaptive", 0);
    if (rgb)
        pri_set_param("output_alpha", "none", 0);
    device_record *d = pri_open_device("png", 1, nullptr);
    if (!d || d->width != W || d->height != H) {
        state.SkipWithError("the png device does not open");
        return;
    }
    row_band band;
    band.ops = &k_band_ops;
    band.size = W * 4;
    for (auto _ : state) {
        bool ok = d->ops->begin_page(d, 1, "1");
        for (int y = 0; ok && y < H; y++) {
            band.data = const_cast<u32 *>(&page[(size_t)y * W]);   // the device only reads it
            band.refcount = 2;   // the device drops one reference per band
            ok = d->ops->put_band(d, (edil_band_buffer *)&band);
        }
        int repeat = 0;
        ok = ok && d->ops->end_page(d, &repeat);
        if (!ok) {
            state.SkipWithError("the page was not written");
            break;
        }
    }
    g_size["bm_ours/" + std::to_string(photo) + "/" + std::to_string(adaptive) + "/" + std::to_string(rgb) +
           "/iterations:1/repeats:3"] = file_size(g_dir + "/drive_c/ours.png");
    state.SetItemsProcessed((int64_t)state.iterations() * W * H * 3);
    d->ops->destroy(d);
}

void bm_libpng(benchmark::State &state)
{
    bool photo = state.range(0) != 0, rgb = state.range(1) != 0;
    const u8 *page = rgb ? bench_page(photo).data() : (const u8 *)wide_page(photo).data();
    size_t stride = (size_t)W * (rgb ? 3 : 4);
    std::string path = (fs::temp_directory_path() / "pfbench-libpng.png").string();
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "wb");
        png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = p ? png_create_info_struct(p) : nullptr;
        if (!f || !info || setjmp(png_jmpbuf(p))) {
            state.SkipWithError("libpng failed");
            break;
        }
        png_init_io(p, f);
        png_set_IHDR(p, info, W, H, 8, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(p, info);
        for (int y = 0; y < H; y++)
            png_write_row(p, page + (size_t)y * stride);
        png_write_end(p, info);
        png_destroy_write_struct(&p, &info);
        fclose(f);
    }
    g_size["bm_libpng/" + std::to_string(photo) + "/" + std::to_string(rgb) + "/iterations:1/repeats:3"] =
        file_size(path);
    state.SetItemsProcessed((int64_t)state.iterations() * W * H * 3);
    fs::remove(path);
}

}  // namespace

// Arguments: 1 the photograph-like page, 0 random pixels; (ours only) 1 for the adaptive filter;
// 1 for RGB (output_alpha "none"; libpng: RGB rows), 0 for RGBA.
BENCHMARK(bm_ours)
    ->ArgsProduct({{1, 0}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(bm_libpng)->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    for (int photo : {1, 0}) {
        for (const char *ours : {"0/0", "1/0", "0/1", "1/1"}) {   // adaptive / RGB
            std::string name = "bm_ours/" + std::to_string(photo) + "/" + ours + "/iterations:1/repeats:3";
            std::string peer = "bm_libpng/" + std::to_string(photo) + "/" + (ours + 2) + "/iterations:1/repeats:3";
            rep.ratio(name.c_str(), peer.c_str());
            if (g_size.count(name) && g_size[peer])
                printf("size %s / %s = %.3f (%llu / %llu bytes)\n", name.c_str(), peer.c_str(),
                       (double)g_size[name] / (double)g_size[peer], (unsigned long long)g_size[name],
                       (unsigned long long)g_size[peer]);
        }
    }
    if (!g_dir.empty())
        fs::remove_all(g_dir);
    return 0;
}
