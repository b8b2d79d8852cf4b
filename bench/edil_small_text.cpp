// A page of small text (60 lines of 130 characters of DejaVu Sans at 14 pixels per em, 1600 x
// 1240 pixels) into an RGB memory raster: ours laid out once and rendered through the render loop,
// the glyph cache's rasters and the back end on the simulated card, plain (1-bit bitmaps) and
// antialiased (alpha maps, 4 samples); cairo's showing the same glyphs of the same font file at
// the same origins through its FreeType font face (monochrome, and grey antialiasing) into an
// image surface written over white paper into the same raster.  Glyph caches are warm on both
// sides after the first page.  Reports pages per second and our rates divided by cairo's.
#include <benchmark/benchmark.h>
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_edil.h"
#include "bench/bench_cairo.h"
#include "bench/bench_ratio.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/ttf/ttf.h"

static const char *font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
static const int page_w = 1600, page_h = 1240, lines = 60, size = 14;

static std::string line_text(int k)
{
    static const char words[] = "Sphinx of black quartz, judge my vow; the five boxing wizards jump quickly. ";
    std::string s;
    for (int i = 0; s.size() < 130; i++) s += words[(i + 7 * k) % (sizeof words - 1)];
    return s;
}

struct fixture {
    bench_edil_machine machine;
    typeface_list *font = nullptr;
    std::vector<text_object *> texts;   // one per line, entries in x order
    std::vector<std::string> strings;
    std::vector<u8> raster;
    bool ready = false;
    fixture()
    {
        if (!machine.ready) return;
        fs_chains_init();
        lfile_init();
        fh_driver_register(&ttf_font_driver);
        fh_init();
        if (!fh_load_font(font_path, rip.general_chain, nullptr, &font)) return;
        for (int k = 0; k < lines; k++) {
            std::string s = line_text(k);
            std::vector<text_char> cs;
            for (char c : s) cs.push_back({(u8)c, 0});
            f64 ctm[4] = {1, 0, 0, -1}, fm[4] = {size, 0, 0, size}, point[2] = {8, 20.0 + 20 * k};
            text_layout_args a{};
            a.font = font, a.matrix = ctm, a.font_matrix = fm;
            text_object *t = text_layout((i32)cs.size(), cs.data(), &a, point);
            if (!t) return;
            texts.push_back(t);
            strings.push_back(s);
        }
        raster.resize((size_t)page_w * page_h * 3);
        ready = true;
    }
    // The page's tree: every line over the ones before (one reference for the caller).
    gob_node *page(int aa)
    {
        gob_node *acc = nullptr;
        for (text_object *t : texts) {
            text_retain(t);
            gob_node *n = gob_node_text(t, paint_lookup_flat(0, 0, 0, 1), nullptr, 0, aa);
            if (!acc) {
                acc = n;
                continue;
            }
            acc = gob_composite(n, GOB_OVER, acc, csc_render_space());
            acc->holds &= ~GOB_HOLD_HANDLE;
        }
        acc->holds |= GOB_HOLD_HANDLE;
        return acc;
    }
    static paint *paint_lookup_flat(f32 r, f32 g, f32 b, f32 opacity)
    {
        gc_colour_side cs{};
        cs.c[0] = gc_colour{{r, g, b, 0}, 3};
        gc_opacity_side o{};
        o.v[0] = opacity;
        return paint_lookup(GC_FLAT, &cs, csc_render_space(), GC_FLAT, &o);
    }
};

static fixture &fx(void)
{
    static fixture f;
    return f;
}

static void run_ours(benchmark::State &st, int aa)
{
    fixture &f = fx();
    if (!f.ready) {
        st.SkipWithError("set-up failed");
        return;
    }
    gob_node *root = f.page(aa);
    edil_raster r{f.raster.data(), page_w * 3, page_w, page_h, EDIL_RGB};
    for (auto _ : st)
        if (!edil_render_memory(root, &r, aa ? 4 : 0, 0.25f)) {
            st.SkipWithError("render failed");
            break;
        }
    gob_release(root);
    st.SetItemsProcessed((int64_t)st.iterations());
}

static void BM_bitmaps(benchmark::State &st) { run_ours(st, 0); }
static void BM_alpha_maps(benchmark::State &st) { run_ours(st, 1); }

static void run_cairo(benchmark::State &st, int aa)
{
    fixture &f = fx();
    if (!f.ready) {
        st.SkipWithError("set-up failed");
        return;
    }
    FT_Library lib;
    FT_Face face;
    FT_Init_FreeType(&lib);
    FT_New_Face(lib, font_path, 0, &face);
    std::vector<cairo_glyph_t> glyphs;
    for (size_t k = 0; k < f.texts.size(); k++) {
        const text_object *t = f.texts[k];
        std::vector<const text_entry *> es;
        for (i32 i = 0; i < t->count; i++) es.push_back(&t->entries[i]);
        std::stable_sort(es.begin(), es.end(), [](auto a, auto b) { return a->x < b->x; });
        for (size_t i = 0; i < es.size(); i++)
            glyphs.push_back({FT_Get_Char_Index(face, (FT_ULong)(u8)f.strings[k][i]), (double)(i32)es[i]->x,
                              (double)(i32)es[i]->y});
    }
    cairo_font_face_t *ff = cairo_ft_font_face_create_for_ft_face(face, 0);
    cairo_font_options_t *opt = cairo_font_options_create();
    cairo_font_options_set_antialias(opt, aa ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(opt, aa ? CAIRO_HINT_STYLE_NONE : CAIRO_HINT_STYLE_FULL);
    for (auto _ : st) {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, page_w, page_h);
        cairo_t *cr = cairo_create(s);
        cairo_set_font_face(cr, ff);
        cairo_set_font_size(cr, size);
        cairo_set_font_options(cr, opt);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_show_glyphs(cr, glyphs.data(), (int)glyphs.size());
        bench_cairo_over_white(s, f.raster.data(), page_w, page_h);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
    cairo_font_options_destroy(opt);
    cairo_font_face_destroy(ff);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    st.SetItemsProcessed((int64_t)st.iterations());
}

static void BM_cairo_mono(benchmark::State &st) { run_cairo(st, 0); }
static void BM_cairo_grey(benchmark::State &st) { run_cairo(st, 1); }

// Medians of three runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_bitmaps)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_cairo_mono)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_alpha_maps)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_cairo_grey)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%d lines of 130 characters at %d pixels per em on a %d x %d page, into RGB memory\n", lines, size,
           page_w, page_h);
    rep.print_rates("pages");
    rep.ratio("BM_bitmaps/repeats:3/real_time", "BM_cairo_mono/repeats:3/real_time");
    rep.ratio("BM_alpha_maps/repeats:3/real_time", "BM_cairo_grey/repeats:3/real_time");
    return 0;
}
