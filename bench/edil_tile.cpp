// Paints a 2400 x 1800 page with a 64 x 48 tile (two overlapping blobs, one translucent, the rest of
// the tile transparent) through a square turned 20 degrees that covers most of the page,
// antialiased, into an RGB memory raster: ours through the render loop, the back end and the
// simulated card reading the tile's rows where the card rendered them (and with every row copied to
// host memory), cairo's by filling the same square with a repeating nearest-filter pattern of the
// same tile pixels and writing the result over white paper into the same raster.  The tile is drawn
// once, outside the timing.  Reports pages per second for each and our rates divided by cairo's.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench/bench_blob_path.h"
#include "bench/bench_cairo.h"
#include "bench/bench_edil.h"
#include "bench/bench_ratio.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sur/sur.h"
#include "pfvra/tile/tile.h"

static const int page_w = 2400, page_h = 1800, tile_w = 64, tile_h = 48;
static const double turn = 20 * M_PI / 180, origin_x = 13, origin_y = 7;

static line_style *fill_style()
{
    line_style f{};
    f.draw_style = GC_NONZERO_WINDING;
    f.line_matrix[0] = f.line_matrix[3] = 1;
    return line_style_lookup(GC_NONZERO_WINDING, &f);
}

static paint *flat(f32 r, f32 g, f32 b, f32 a)
{
    gc_colour_side c{};
    c.c[0] = gc_colour{{r, g, b, 0}, 3};
    gc_opacity_side o{};
    o.v[0] = a;
    return paint_lookup(GC_FLAT, &c, csc_render_space(), GC_FLAT, &o);
}

// A blob: a closed curve around (cx, cy) of radius r.
static path *blob(double cx, double cy, double r)
{
    std::vector<double> pts(2 + 4 * 6);
    pts[0] = cx + r, pts[1] = cy;
    for (int k = 0; k < 4; k++) {
        double a0 = k * M_PI / 2, a1 = (k + 1) * M_PI / 2, h = r * 0.5523;
        const double curve[6] = {cx + r * cos(a0) - h * sin(a0), cy + r * sin(a0) + h * cos(a0),
                                 cx + r * cos(a1) + h * sin(a1), cy + r * sin(a1) - h * cos(a1),
                                 cx + r * cos(a1), cy + r * sin(a1)};
        for (int i = 0; i < 6; i++) pts[2 + 6 * k + i] = curve[i];
    }
    return bench_blob_path(pts, false);
}

// The page's square in device pixels: corners of a square turned about the page's middle.
static std::vector<double> square()
{
    double c = std::cos(turn), s = std::sin(turn), half = 1100, mx = page_w / 2.0, my = page_h / 2.0;
    std::vector<double> pts(8);
    for (int k = 0; k < 4; k++) {
        double x = (k == 1 || k == 2) ? half : -half, y = k >= 2 ? half : -half;
        pts[2 * k] = mx + c * x - s * y;
        pts[2 * k + 1] = my + s * x + c * y;
    }
    return pts;
}

struct fixture {
    bench_edil_machine machine;
    tile_block_table *tables[2] = {};   // rows where the card rendered them; rows copied to host memory
    std::vector<u32> tile_pixels;   // plain colour and opacity, as the tile keeps them
    std::vector<u8> raster;
    bool ready = false;
    fixture()
    {
        if (!machine.ready || !tile_status_init()) return;
        tile_set_budget(1ll << 40);
        tables[0] = draw_tile();
        tile_set_budget(0);
        tables[1] = draw_tile();
        if (!tables[0] || !tables[1] || !read_pixels(tables[0])) return;
        raster.resize((size_t)page_w * page_h * 3);
        ready = true;
    }
    static tile_block_table *draw_tile()
    {
        static const f64 identity[6] = {1, 0, 0, 1, 0, 0};
        tile_device *t = tile_create(nullptr, identity, tile_w, tile_h);
        if (!t) return nullptr;
        gob_node *a = gob_draw_path(blob(20, 20, 18), flat(0.9f, 0.3f, 0.1f, 1), fill_style(), 1);
        gob_node *b = gob_draw_path(blob(44, 28, 16), flat(0.1f, 0.4f, 0.9f, 0.6f), fill_style(), 1);
        gob_node *tree = a && b ? gob_composite(b, GOB_OVER, a, csc_render_space()) : nullptr;
        if (tree) a->holds &= ~GOB_HOLD_HANDLE, b->holds &= ~GOB_HOLD_HANDLE;
        gob_node *list = tree;
        bool ok = tree && sur_build_render_list(&list, &t->head) && lr_render(&t->head, 1, "tile");
        sur_free_buckets();
        if (tree) gob_release(tree);
        tile_block_table *table = ok ? tile_take_table(t) : nullptr;
        tile_destroy(&t->head);
        return table;
    }
    bool read_pixels(tile_block_table *table)
    {
        for (i32 r = 0; r < tile_h; r++) {
            u32 *px = card_buffer_pixels(table->rows[r]);
            if (!px) return false;
            tile_pixels.insert(tile_pixels.end(), px, px + tile_w);
            card_buffer_unpixels(table->rows[r]);
        }
        return true;
    }
    gob_node *page_leaf(tile_block_table *table)
    {
        gc_colour_side c{};
        c.tile = table;
        c.pts[0] = (f32)origin_x, c.pts[1] = (f32)origin_y;
        gc_opacity_side o{};
        o.tile = table;
        o.pts[0] = (f32)origin_x, o.pts[1] = (f32)origin_y;
        std::vector<double> sq = square();
        path_builder *pb = path_create();
        path_moveto(pb, (f32)sq[0], (f32)sq[1]);
        for (int k = 1; k < 4; k++) path_lineto(pb, (f32)sq[2 * k], (f32)sq[2 * k + 1]);
        path_end_subpath(pb, 0);
        path *p = path_take(pb);
        path_builder_free(pb);
        return gob_draw_path(p, paint_lookup(GC_TILE, &c, csc_render_space(), GC_TILE, &o), fill_style(), 1);
    }
};

static fixture &fx(void)
{
    static fixture f;
    return f;
}

// The tile's rows where the card rendered them (0) or all copied to host memory (1).
static void run_ours(benchmark::State &st, int host_rows)
{
    fixture &f = fx();
    if (!f.ready) {
        st.SkipWithError("card set-up failed");
        return;
    }
    gob_node *leaf = f.page_leaf(f.tables[host_rows]);
    edil_raster r{f.raster.data(), page_w * 3, page_w, page_h, EDIL_RGB};
    for (auto _ : st)
        if (!leaf || !edil_render_memory(leaf, &r, 4, 0.25f)) {
            st.SkipWithError("render failed");
            break;
        }
    if (leaf) gob_release(leaf);
    st.SetItemsProcessed((int64_t)st.iterations());
}

static void BM_card_rows(benchmark::State &st) { run_ours(st, 0); }
static void BM_host_rows(benchmark::State &st) { run_ours(st, 1); }

static void BM_cairo(benchmark::State &st)
{
    fixture &f = fx();
    if (!f.ready) {
        st.SkipWithError("card set-up failed");
        return;
    }
    // The tile as cairo keeps it: premultiplied ARGB.
    std::vector<u32> argb(f.tile_pixels.size());
    for (size_t i = 0; i < argb.size(); i++) {
        u32 p = f.tile_pixels[i], a = p >> 24, v = a << 24;
        for (int k = 0; k < 3; k++) v |= (((p >> (8 * k)) & 255) * a + 127) / 255 << (16 - 8 * k);
        argb[i] = v;
    }
    cairo_surface_t *src = cairo_image_surface_create_for_data((unsigned char *)argb.data(), CAIRO_FORMAT_ARGB32,
                                                               tile_w, tile_h, tile_w * 4);
    std::vector<double> sq = square();
    for (auto _ : st) {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, page_w, page_h);
        cairo_t *cr = cairo_create(s);
        cairo_pattern_t *pat = cairo_pattern_create_for_surface(src);
        cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(pat, CAIRO_FILTER_NEAREST);
        cairo_matrix_t m;
        cairo_matrix_init_translate(&m, -origin_x, -origin_y);
        cairo_pattern_set_matrix(pat, &m);
        cairo_set_source(cr, pat);
        cairo_move_to(cr, sq[0], sq[1]);
        for (int k = 1; k < 4; k++) cairo_line_to(cr, sq[2 * k], sq[2 * k + 1]);
        cairo_close_path(cr);
        cairo_fill(cr);
        bench_cairo_over_white(s, f.raster.data(), page_w, page_h);
        cairo_pattern_destroy(pat);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
    cairo_surface_destroy(src);
    st.SetItemsProcessed((int64_t)st.iterations());
}

// Medians of three runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_card_rows)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_host_rows)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_cairo)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%d x %d tile over a square turned 20 degrees on a %d x %d page, antialiased, into RGB memory\n", tile_w,
           tile_h, page_w, page_h);
    rep.print_rates("pages");
    rep.ratio("BM_card_rows/repeats:3/real_time", "BM_cairo/repeats:3/real_time");
    rep.ratio("BM_host_rows/repeats:3/real_time", "BM_cairo/repeats:3/real_time");
    return 0;
}
