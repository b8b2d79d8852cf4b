// The hinting interpreter against FreeType's classic TrueType interpreter on the same work: every
// glyph of Liberation Sans hinted at 12 points and 400 dots per inch (67 pixels per em).
//
//   ours: each glyph's points read from the font in memory and hinted (the test fixture's loader,
//         which builds the point lists the glyph loader hands the interpreter);
//   peer: FreeType loads and hints each glyph (interpreter version 35).
// Both run the control value program once, outside the timing.  Reports glyphs per second and, at
// the end, our rate divided by the peer's.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_DRIVER_H
#include FT_MODULE_H

#include <cstdio>

#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "tests/pfvra/ttf/ttf_hint_fixture.h"

static const char *font_path = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
static const int points = 12, dpi = 400;
static const int ppem = (points * dpi + 36) / 72;

static hint_fixture::font *our_font;
static FT_Library ft_library;
static FT_Face ft_face;

static void BM_hint_ours(benchmark::State &st)
{
    hint_fixture::loader ld(*our_font, ppem);
    hint_fixture::point_list pl;
    pl.make(our_font->capacity());
    long points_seen = 0;
    for (auto _ : st) {
        for (int g = 0; g < our_font->num_glyphs; g++) {
            ld.load(g, pl.list);
            points_seen += pl.list->count;
        }
    }
    benchmark::DoNotOptimize(points_seen);
    st.SetItemsProcessed((int64_t)st.iterations() * our_font->num_glyphs);
}

static void BM_hint_freetype(benchmark::State &st)
{
    long points_seen = 0;
    for (auto _ : st) {
        for (int g = 0; g < (int)ft_face->num_glyphs; g++) {
            FT_Load_Glyph(ft_face, (FT_UInt)g, FT_LOAD_NO_BITMAP | FT_LOAD_NO_AUTOHINT | FT_LOAD_TARGET_MONO);
            points_seen += ft_face->glyph->outline.n_points;
        }
    }
    benchmark::DoNotOptimize(points_seen);
    st.SetItemsProcessed((int64_t)st.iterations() * ft_face->num_glyphs);
}

// Medians of five runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_hint_ours)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_hint_freetype)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);
    our_font = new hint_fixture::font;
    if (!our_font->read(font_path) || !our_font->set_up_hinting()) {
        fprintf(stderr, "cannot read %s\n", font_path);
        return 1;
    }
    FT_Init_FreeType(&ft_library);
    FT_UInt version = 35;
    FT_Property_Set(ft_library, "truetype", "interpreter-version", &version);
    if (FT_New_Face(ft_library, font_path, 0, &ft_face)) {
        fprintf(stderr, "FreeType cannot open %s\n", font_path);
        return 1;
    }
    FT_Set_Char_Size(ft_face, 0, points * 64, dpi, dpi);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%d glyphs of %s at %d points, %d dpi (%d pixels per em)\n", our_font->num_glyphs, font_path, points,
           dpi, ppem);
    for (const auto &kv : rep.rate)
        printf("%-36s %12.0f glyphs/s\n", kv.first.c_str(), kv.second);
    rep.ratio("BM_hint_ours/repeats:5", "BM_hint_freetype/repeats:5");
    delete our_font;
    FT_Done_Face(ft_face);
    FT_Done_FreeType(ft_library);
    return 0;
}
