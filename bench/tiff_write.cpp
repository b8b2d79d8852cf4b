// An A4 page at 400 dpi (3307 x 4677 pixels, 61.9 MB of 8-bit CMYK) written as a TIFF file,
// uncompressed and PackBits: the "tiff" file device (rendered linear-RGB rows separated into CMYK,
// packed and written through the TIFF library and the write-behind ring) against the TIFF library
// alone writing the same CMYK rows with TIFFWriteScanline.  Both write to the same temporary
// folder in the same run, repetitions interleaved; the rates are megabytes of samples per second
// and the ratios ours / the library's.  The device's CMYK pages include separating the rendered
// rows, which the TIFF library alone does not do; the RGBA pages (rendered rows that already are
// the file's form) show the device's own path without it.
// The device refuses LZW (its compression table has none), so LZW is timed for the library alone.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/filedev.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pix/pix.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/tiff/tiff.h"

namespace {

const int W = 3307, H = 4677, BAND = 64;

std::string folder()
{
    static std::string dir;
    if (dir.empty()) {
        dir = (std::filesystem::temp_directory_path() / ("pf_bench_tiff_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
    }
    return dir;
}

// A photograph-like page of linear RGB (smooth gradients, a little noise, some flat areas that
// PackBits can shorten), as the renderer hands it over: 4-byte pixels.
const std::vector<u32> &rendered()
{
    static std::vector<u32> px;
    if (!px.empty())
        return px;
    px.resize((size_t)W * H);
    uint32_t s = 12345;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            s = s * 1664525u + 1013904223u;
            int n = (int)(s >> 29) - 4;
            bool flat = (x / 400 + y / 400) % 3 == 0;
            u32 r = flat ? 250 : (u32)std::clamp(x * 255 / W + n, 0, 255);
            u32 g = flat ? 250 : (u32)std::clamp(y * 255 / H + n, 0, 255);
            u32 b = flat ? 250 : (u32)std::clamp((x + y) * 255 / (W + H) - n, 0, 255);
            px[(size_t)y * W + x] = r | g << 8 | b << 16 | 255u << 24;
        }
    return px;
}

// The same page separated as the device separates it: the CMYK rows the device writes.
const std::vector<u8> &separated()
{
    static std::vector<u8> cmyk;
    if (!cmyk.empty())
        return cmyk;
    cmyk.resize((size_t)W * H * 4);
    tiff_cmyk_row((const u8 *)rendered().data(), cmyk.data(), W * H);
    return cmyk;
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
    pri_registry_init();
    tiff_set_handlers();
    tiff_device_register();
}

// A band over rows of the page; the frame drops it after use, which changes nothing here.
struct page_band : card_buffer {};
void band_destroy(card_buffer *) {}
u32 *band_map(card_buffer *b) { return b->data; }
const card_buffer_ops band_ops = {band_map, band_destroy, nullptr, nullptr};

void bm_device(benchmark::State &state, const char *compression, bool rgba)
{
    start_library();
    const std::vector<u32> &px = rendered();
    pri_clear_params();
    pri_set_param("image_area_min_x", nullptr, 0);
    pri_set_param("image_area_min_y", nullptr, 0);
    pri_set_param("image_area_max_x", nullptr, W / (400 / 25.4) + 1e-9);
    pri_set_param("image_area_max_y", nullptr, H / (400 / 25.4) + 1e-9);
    pri_set_param("resolution_x", nullptr, 400 / 25.4);
    pri_set_param("resolution_y", nullptr, 400 / 25.4);
    if (rgba)
        pri_set_param("output_alpha", "unassociated", 0);
    else
        pri_set_param("photometric", "separated", 0);
    pri_set_param("compression", compression, 0);
    std::string pattern = folder() + "/ours%s.tif";
    pri_set_param("render_filename", pattern.c_str(), 0);
    device_record *d = pri_open_device("tiff", 1, nullptr);
    if (!d || d->width != W || d->height != H) {
        state.SkipWithError("the device did not open at the page's size");
        return;
    }
    page_band band{};
    band.ops = &band_ops;
    for (auto _ : state) {
        bool ok = d->ops->begin_page(d, 1, "1");
        for (int y = 0; ok && y < H; y += BAND) {
            int n = std::min(BAND, H - y);
            band.refcount = 1;
            band.data = const_cast<u32 *>(&px[(size_t)y * W]);
            band.size = (u32)(n * W * 4);
            ok = d->ops->put_band(d, (edil_band_buffer *)&band);
        }
        int repeat;
        if (!ok || !d->ops->end_page(d, &repeat))
            state.SkipWithError("the page failed");
    }
    d->ops->destroy(d);
    state.SetItemsProcessed((int64_t)state.iterations() * W * H * 4);
}

void bm_libtiff(benchmark::State &state, u16 compression, bool rgba)
{
    const u8 *rows = rgba ? (const u8 *)rendered().data() : separated().data();
    std::string path = folder() + "/libtiff.tif";
    for (auto _ : state) {
        TIFF *t = TIFFOpen(path.c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, (u32)W);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, (u32)H);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, rgba ? PHOTOMETRIC_RGB : PHOTOMETRIC_SEPARATED);
        if (rgba) {
            u16 extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1u);   // about 8 KB of samples per strip, as the device
        bool ok = true;
        for (int y = 0; ok && y < H; y++)
            ok = TIFFWriteScanline(t, const_cast<u8 *>(rows + (size_t)y * W * 4), (u32)y, 0) == 1;
        TIFFClose(t);
        if (!ok)
            state.SkipWithError("the TIFF library failed");
    }
    state.SetItemsProcessed((int64_t)state.iterations() * W * H * 4);
}

BENCHMARK_CAPTURE(bm_device, cmyk_none, "none", false)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_libtiff, cmyk_none, COMPRESSION_NONE, false)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_device, cmyk_packbits, "packbits", false)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_libtiff, cmyk_packbits, COMPRESSION_PACKBITS, false)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_libtiff, cmyk_lzw, COMPRESSION_LZW, false)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_device, rgba_none, "none", true)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_libtiff, rgba_none, COMPRESSION_NONE, true)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_device, rgba_packbits, "packbits", true)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(bm_libtiff, rgba_packbits, COMPRESSION_PACKBITS, true)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::filesystem::remove_all(folder());
    printf("\nAn A4 page at 400 dpi (%d x %d), 4 samples a pixel; medians of 5 runs\n", W, H);
    for (const auto &kv : rep.rate)
        printf("%-50s %8.1f MB/s\n", kv.first.c_str(), kv.second / 1e6);
    static const char *const pages[] = {"cmyk_none", "cmyk_packbits", "rgba_none", "rgba_packbits"};
    for (const char *p : pages) {
        std::string ours = std::string("bm_device/") + p + "/iterations:2/repeats:5";
        std::string peer = std::string("bm_libtiff/") + p + "/iterations:2/repeats:5";
        rep.ratio(ours.c_str(), peer.c_str());
    }
    return 0;
}
