// Renders the page of 2000 blobs (filled closed outlines of three to six curves, 10 to 80 pixels
// across, on an A4 page at 400 dpi, every third one translucent, each painted over the ones
// before it; antialiased) into an RGB memory raster: ours through the render list, the render
// loop, the back end and the simulated card (running on its own thread); cairo's by filling the
// same outlines into an image surface and writing it over white paper into the same raster.
// Reports pages per second for each and our rate divided by cairo's.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_blob_path.h"
#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/lr/lr.h"
#include "pfvra/os/os.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"
#include "pfvra/ssc/ssc.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "platform/win32/win32.h"

static const int page_w = 3307, page_h = 4677, objects = 2000, samples = 4;

struct blob {
    std::vector<double> pts;   // start point, then three points per curve
    float rgba[4];
};

static std::vector<blob> make_blobs(void)
{
    std::mt19937 rng(22);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    std::vector<blob> out;
    for (int i = 0; i < objects; i++) {
        double cx = uni(60, page_w - 60), cy = uni(60, page_h - 60), r = uni(5, 40);
        int n = 3 + i % 4;
        blob b;
        b.rgba[0] = (float)uni(0, 1), b.rgba[1] = (float)uni(0, 1), b.rgba[2] = (float)uni(0, 1);
        b.rgba[3] = i % 3 == 0 ? 0.5f : 1.0f;
        for (int k = 0; k <= n; k++) {
            double a = 2 * M_PI * k / n, rr = r * uni(0.6, 1.3);
            if (k) {
                double a0 = a - M_PI / n;
                b.pts.insert(b.pts.end(), {cx + rr * cos(a0), cy + rr * sin(a0), cx + rr * cos(a0), cy + rr * sin(a0)});
            }
            b.pts.insert(b.pts.end(), {cx + r * cos(a), cy + r * sin(a)});
        }
        out.push_back(b);
    }
    return out;
}

static gob_node *make_leaf(const blob &b)
{
    path *p = bench_blob_path(b.pts, false);
    gc_colour_side c{};
    c.c[0] = gc_colour{{b.rgba[0], b.rgba[1], b.rgba[2], 0}, 3};
    gc_opacity_side o{};
    o.v[0] = b.rgba[3];
    line_style f{};
    f.draw_style = GC_NONZERO_WINDING;
    f.line_matrix[0] = f.line_matrix[3] = 1;
    return gob_node_path(p, paint_lookup(GC_FLAT, &c, csc_render_space(), GC_FLAT, &o),
                         line_style_lookup(GC_NONZERO_WINDING, &f), 0, 1);
}

struct fixture {
    std::vector<blob> blobs;
    gob_node *tree = nullptr;
    std::vector<u8> raster;
    std::string machine;
    bool ready = false;
    fixture()
    {
        msqm_init(&w32_chunk_hooks);
        std::string tmpl = (std::filesystem::temp_directory_path() / "pfbench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()) || !w32_machine_create(tmpl.c_str())) return;
        machine = tmpl;
        w32_machine_set(machine.c_str());
        bd_fixture fx{};
        fx.slot[0] = 0;
        fx.board[0] = bd_config{518, 32u << 20, -1, 0, 0};
        fx.count = 1;
        fx.memory_mb = 512;
        if (!nt_machine_start(&fx) || !OS_init() || !si_init() || !ehm_init() || !si_open(0, 0)) return;
        bd_run_free(nt_board(0), 1);
        if (!elm_board_start()) return;
        csc_init();
        csc_render_init();
        shared_tables_init();
        ssc_init();
        lr_init();
        edil_install_ops();
        blobs = make_blobs();
        for (const blob &b : blobs) {
            gob_node *prev = tree;
            tree = prev ? gob_composite(make_leaf(b), GOB_OVER, prev, csc_render_space()) : make_leaf(b);
            if (prev) prev->holds &= ~GOB_HOLD_HANDLE;
        }
        tree->holds |= GOB_HOLD_HANDLE;
        raster.resize((size_t)page_w * page_h * 3);
        ready = true;
    }
    ~fixture()
    {
        if (machine.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(machine, ec);
    }
};

static fixture &fx(void)
{
    static fixture f;
    return f;
}

static void BM_ours(benchmark::State &st)
{
    fixture &f = fx();
    if (!f.ready) {
        st.SkipWithError("card set-up failed");
        return;
    }
    edil_raster r{f.raster.data(), page_w * 3, page_w, page_h, EDIL_RGB};
    for (auto _ : st)
        if (!edil_render_memory(f.tree, &r, samples, 0.25f)) {
            st.SkipWithError("render failed");
            break;
        }
    st.SetItemsProcessed((int64_t)st.iterations());
}

static void BM_cairo(benchmark::State &st)
{
    fixture &f = fx();
    for (auto _ : st) {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, page_w, page_h);
        cairo_t *cr = cairo_create(s);
        cairo_set_tolerance(cr, 0.25);
        for (const blob &b : f.blobs) {
            cairo_set_source_rgba(cr, b.rgba[0], b.rgba[1], b.rgba[2], b.rgba[3]);
            cairo_move_to(cr, b.pts[0], b.pts[1]);
            for (size_t i = 2; i + 5 < b.pts.size(); i += 6)
                cairo_curve_to(cr, b.pts[i], b.pts[i + 1], b.pts[i + 2], b.pts[i + 3], b.pts[i + 4], b.pts[i + 5]);
            cairo_close_path(cr);
            cairo_fill(cr);
        }
        cairo_surface_flush(s);
        const u8 *data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < page_h; y++) {
            const u32 *row = (const u32 *)(data + (size_t)y * stride);
            u8 *out = f.raster.data() + (size_t)y * page_w * 3;
            for (int x = 0; x < page_w; x++) {
                u32 p = row[x], a = 255 - (p >> 24);
                out[3 * x] = (u8)std::min<u32>(255, ((p >> 16) & 255) + a);
                out[3 * x + 1] = (u8)std::min<u32>(255, ((p >> 8) & 255) + a);
                out[3 * x + 2] = (u8)std::min<u32>(255, (p & 255) + a);
            }
        }
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}

// Medians of three runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_ours)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_cairo)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%d blobs on an A4 page at 400 dpi (%d x %d), antialiased, into RGB memory\n", objects, page_w, page_h);
    rep.print_rates("pages");
    rep.ratio("BM_ours/repeats:3/real_time", "BM_cairo/repeats:3/real_time");
    return 0;
}
