// Draws a photograph-like picture (1200 x 900) turned by 15 degrees and enlarged 2.5 times onto a
// page of 3000 x 2400 pixels into an RGB memory raster: ours through the render loop, the back end
// and the simulated card (nearest pixel by the card's resampling over its row cache and by the host
// painter; interpolated by the software routines), cairo's by painting the same picture through a
// nearest or bilinear pattern into an image surface written over white paper into the same raster.
// Reports pages per second for each and our rates divided by cairo's.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_edil.h"
#include "bench/bench_cairo.h"
#include "bench/bench_ratio.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/raster.h"
#include "pfvra/rot/rot.h"
#include "pfvra/si/card_buffer.h"

static const int pic_w = 1200, pic_h = 900, page_w = 3000, page_h = 2400;
static const double scale = 2.5, turn = 15 * M_PI / 180, left = 700, top = 40;

struct picture {
    image_source head;
    std::vector<u32> px;
};

static int pic_info(image_source *, image_description *d)
{
    image_description_init(d, pic_w, pic_h);
    d->pixels_per_mm_x = d->pixels_per_mm_y = 1;
    return 1;
}

static card_buffer *pic_row(image_source *s, i32 row, i32 first, i32 count, i32)
{
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (b) memcpy(b->data, &((picture *)s)->px[(size_t)row * pic_w + first], 4 * (size_t)count);
    return b;
}

static void pic_destroy(image_source *) {}

static const image_source_ops pic_ops = {pic_info, nullptr, nullptr, image_no_properties, image_nothing, image_nothing,
                                         image_clone_count, pic_destroy, pic_row, image_no_leaf};

struct fixture {
    picture pic{};
    std::vector<u8> raster;
    bench_edil_machine machine;
    bool ready = false;
    fixture()
    {
        if (!machine.ready) return;
        pic.head.ops = &pic_ops;
        pic.head.refcount = 1;
        for (int y = 0; y < pic_h; y++)
            for (int x = 0; x < pic_w; x++) {
                u32 r = (u32)(x * 255 / pic_w), g = (u32)(y * 255 / pic_h), b = (u32)((x ^ y) & 63) + 96;
                pic.px.push_back(r | g << 8 | b << 16 | 0xff000000u);
            }
        raster.resize((size_t)page_w * page_h * 3);
        ready = true;
    }
    // Device placement of source pixel positions: X = A px + C py + E, Y = B px + D py + F.
    static void placement(double m[6])
    {
        double c = std::cos(turn), s = std::sin(turn);
        m[0] = scale * c, m[1] = scale * s, m[2] = -scale * s, m[3] = scale * c, m[4] = left, m[5] = top;
    }
    gob_node *leaf(bool bilinear = false)
    {
        double p[6];
        placement(p);
        // The leaf's matrix takes image millimetres with y up (one pixel a millimetre).
        const f64 mm[6] = {p[0], p[1], -p[2], -p[3], p[2] * pic_h + p[4], p[3] * pic_h + p[5]};
        static const gc_image_style nearest{0, 1, 1, 0}, interpolated{1, 1, 1, 0};
        return gob_draw_image(&pic.head, mm, bilinear ? &interpolated : &nearest, 0);
    }
};

static fixture &fx(void)
{
    static fixture f;
    return f;
}

static void run_ours(benchmark::State &st, int host, bool bilinear = false)
{
    fixture &f = fx();
    if (!f.ready) {
        st.SkipWithError("card set-up failed");
        return;
    }
    rot_set_host_only(host);
    gob_node *leaf = f.leaf(bilinear);
    edil_raster r{f.raster.data(), page_w * 3, page_w, page_h, EDIL_RGB};
    for (auto _ : st)
        if (!leaf || !edil_render_memory(leaf, &r, 0, 0.25f)) {
            st.SkipWithError("render failed");
            break;
        }
    if (leaf) gob_release(leaf);
    rot_set_host_only(0);
    st.SetItemsProcessed((int64_t)st.iterations());
}

static void BM_card(benchmark::State &st) { run_ours(st, 0); }
static void BM_host(benchmark::State &st) { run_ours(st, 1); }
static void BM_bilinear(benchmark::State &st) { run_ours(st, 1, true); }

static void run_cairo(benchmark::State &st, cairo_filter_t filter)
{
    fixture &f = fx();
    cairo_surface_t *src = cairo_image_surface_create_for_data((unsigned char *)f.pic.px.data(), CAIRO_FORMAT_RGB24,
                                                               pic_w, pic_h, pic_w * 4);
    for (auto _ : st) {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, page_w, page_h);
        cairo_t *cr = cairo_create(s);
        cairo_pattern_t *pat = cairo_pattern_create_for_surface(src);
        double p[6];
        fixture::placement(p);
        cairo_matrix_t m{p[0], p[1], p[2], p[3], p[4], p[5]};
        cairo_matrix_invert(&m);
        cairo_pattern_set_matrix(pat, &m);
        cairo_pattern_set_filter(pat, filter);
        cairo_set_source(cr, pat);
        cairo_paint(cr);
        bench_cairo_over_white(s, f.raster.data(), page_w, page_h);
        cairo_pattern_destroy(pat);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
    cairo_surface_destroy(src);
    st.SetItemsProcessed((int64_t)st.iterations());
}

static void BM_cairo(benchmark::State &st) { run_cairo(st, CAIRO_FILTER_NEAREST); }
static void BM_cairo_bilinear(benchmark::State &st) { run_cairo(st, CAIRO_FILTER_BILINEAR); }

// Medians of three runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_card)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_host)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_cairo)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_bilinear)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_cairo_bilinear)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%d x %d picture turned 15 degrees and enlarged 2.5 times on a %d x %d page, nearest pixel, into RGB "
           "memory\n", pic_w, pic_h, page_w, page_h);
    rep.print_rates("pages");
    rep.ratio("BM_card/repeats:3/real_time", "BM_cairo/repeats:3/real_time");
    rep.ratio("BM_host/repeats:3/real_time", "BM_cairo/repeats:3/real_time");
    printf("The same picture interpolated (the software routines) against cairo's bilinear filter\n");
    rep.ratio("BM_bilinear/repeats:3/real_time", "BM_cairo_bilinear/repeats:3/real_time");
    return 0;
}
