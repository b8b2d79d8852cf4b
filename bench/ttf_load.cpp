// Loading and scaling every glyph of a real font, unhinted, against FreeType on the same work.
//
//   ours_points:    the driver's glyph loader: the glyph read and its points scaled into the
//                   font's point list;
//   freetype:       FT_Load_Glyph without hinting at the same size: the scaled outline in the
//                   glyph slot (the same work);
//   ours:           the driver's outline slot: the points, made into a new path of lines and
//                   cubic curves (which is then dropped);
//   freetype_path:  FT_Load_Glyph, and the outline walked into an array of path points, the
//                   closest peer of making a path.
// Both read the font from the same bytes in memory.  Reports glyphs per second and, at the end,
// the two ratios of ours to the peer's.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/path.h"
#include "pfvra/ttf/ttf_private.h"

static const char *font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
static const int ppem = 24;

static std::string font_bytes(void)
{
    std::ifstream in(font_path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ours {
    std::string bytes = font_bytes();
    stream *file = nullptr;
    fh_font *font = nullptr;
    i32 glyphs = 0;
    ours()
    {
        msqm_init(&w32_chunk_hooks);
        fs_chains_init();
        mfile_init();
        char name[32];
        const void *block = bytes.data();
        int size = (int)bytes.size();
        if (!mfile_register(name, 1, &block, &size) || !(file = stream_open(rip.general_chain, name, "rb")) ||
            ttf_open(&font, file, rip.general_chain, font_path) != FH_OPEN_OK) {
            fprintf(stderr, "cannot open %s\n", font_path);
            exit(1);
        }
        font->ops->glyph_count(font, &glyphs);
    }
};
static ours &our_fixture(void)
{
    static ours o;
    return o;
}

struct peer {
    std::string bytes = font_bytes();
    FT_Library lib;
    FT_Face face;
    peer()
    {
        FT_Init_FreeType(&lib);
        if (FT_New_Memory_Face(lib, (const FT_Byte *)bytes.data(), (FT_Long)bytes.size(), 0, &face)) {
            fprintf(stderr, "FreeType cannot open %s\n", font_path);
            exit(1);
        }
        FT_Set_Pixel_Sizes(face, ppem, ppem);
    }
};
static peer &peer_fixture(void)
{
    static peer p;
    return p;
}

static void BM_ours(benchmark::State &st)
{
    ours &o = our_fixture();
    const f64 m[4] = {ppem, 0, 0, ppem};
    const f32 request[3] = {};
    for (auto _ : st) {
        for (i32 g = 0; g < o.glyphs; g++) {
            fh_glyph h = o.font->ops->glyph(o.font, g, 0, 1);
            path *p = o.font->ops->glyph_path(o.font, h, m, 1, request, 1);
            if (!p)
                return st.SkipWithError("a glyph did not load");
            benchmark::DoNotOptimize(p);
            path_release(p);
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * o.glyphs);
}

// The points alone, scaled, as FreeType leaves them in its glyph slot.
static void BM_ours_points(benchmark::State &st)
{
    ours &o = our_fixture();
    ttf_font *f = (ttf_font *)o.font;
    const f64 m[4] = {ppem, 0, 0, ppem};
    for (auto _ : st) {
        for (i32 g = 0; g < o.glyphs; g++) {
            int hinted;
            if (!ttf_load_glyph(f, g, m, 0, nullptr, &hinted))
                return st.SkipWithError("a glyph did not load");
            benchmark::DoNotOptimize(f->points->points[0].x);
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * o.glyphs);
}

static void BM_freetype(benchmark::State &st)
{
    peer &p = peer_fixture();
    for (auto _ : st) {
        for (FT_Long g = 0; g < p.face->num_glyphs; g++) {
            FT_Load_Glyph(p.face, (FT_UInt)g, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
            benchmark::DoNotOptimize(p.face->glyph->outline.points);
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * p.face->num_glyphs);
}

// The outline walked into points: moves and lines one point each, quadratic pieces as cubics.
struct walk {
    std::vector<float> pts;
    float x, y;
};
static int w_move(const FT_Vector *to, void *u)
{
    walk *w = (walk *)u;
    w->x = to->x / 64.0f, w->y = to->y / 64.0f;
    w->pts.insert(w->pts.end(), {w->x, w->y});
    return 0;
}
static int w_line(const FT_Vector *to, void *u) { return w_move(to, u); }
static int w_conic(const FT_Vector *c, const FT_Vector *to, void *u)
{
    walk *w = (walk *)u;
    float qx = c->x / 64.0f, qy = c->y / 64.0f, x1 = to->x / 64.0f, y1 = to->y / 64.0f;
    w->pts.insert(w->pts.end(), {w->x + 2 / 3.0f * (qx - w->x), w->y + 2 / 3.0f * (qy - w->y),
                                 x1 + 2 / 3.0f * (qx - x1), y1 + 2 / 3.0f * (qy - y1), x1, y1});
    w->x = x1, w->y = y1;
    return 0;
}
static int w_cubic(const FT_Vector *, const FT_Vector *, const FT_Vector *to, void *u) { return w_move(to, u); }

static void BM_freetype_path(benchmark::State &st)
{
    peer &p = peer_fixture();
    FT_Outline_Funcs funcs = {w_move, w_line, w_conic, w_cubic, 0, 0};
    walk w;
    for (auto _ : st) {
        for (FT_Long g = 0; g < p.face->num_glyphs; g++) {
            FT_Load_Glyph(p.face, (FT_UInt)g, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
            w.pts.clear();
            FT_Outline_Decompose(&p.face->glyph->outline, &funcs, &w);
            benchmark::DoNotOptimize(w.pts.data());
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * p.face->num_glyphs);
}

// Medians of five runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_ours)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ours_points)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_freetype)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_freetype_path)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    peer_fixture();
    our_fixture();
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nEvery glyph of %s at %d pixels per em, unhinted outlines\n", font_path, ppem);
    for (const auto &kv : rep.rate)
        printf("%-32s %12.0f glyphs/s\n", kv.first.c_str(), kv.second);
    rep.ratio("BM_ours_points/repeats:5", "BM_freetype/repeats:5");
    rep.ratio("BM_ours/repeats:5", "BM_freetype_path/repeats:5");
    return 0;
}
