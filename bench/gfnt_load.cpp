// Reading glyph outlines out of a native typeface file against FreeType reading the same
// outlines out of the TrueType file they were taken from, and opening either face.
//
//   ours:            the native driver's glyph slot: the glyph record, its drawing program and its
//                    outline (text) read into a path, then the glyph released;
//   freetype_path:   FT_Load_Glyph unscaled and unhinted, the outline walked into an array of
//                    path points (quadratic pieces as cubics): the closest peer of making a path.
//   ours_open:       the native driver opening the file (the header, the default graphics states
//                    and the glyph table read from the file's first lines in memory), closing it
//                    and freeing its character map, as the typeface handler does;
//   freetype_open:   FT_New_Memory_Face and FT_Done_Face on the TrueType file.
// The native file is written at start-up from the first glyphs of the TrueType font (FreeType
// decomposes them; quadratic pieces become cubic curves, coordinates are scaled to 8192 units an
// em), so both read the same shapes.  Both read from memory.  Reports glyphs per second and the
// ratio of ours to the peer's.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/fh/gfnt.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/path.h"
#include "tests/pfvra/fh/gfnt_fixture.h"

static const char *font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
static const int glyph_limit = 400;

static std::string font_bytes(void)
{
    std::ifstream in(font_path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct peer {
    std::string bytes = font_bytes();
    FT_Library lib;
    FT_Face face;
    int glyphs = 0;
    peer()
    {
        FT_Init_FreeType(&lib);
        if (FT_New_Memory_Face(lib, (const FT_Byte *)bytes.data(), (FT_Long)bytes.size(), 0, &face)) {
            fprintf(stderr, "FreeType cannot open %s\n", font_path);
            exit(1);
        }
        glyphs = face->num_glyphs < glyph_limit ? (int)face->num_glyphs : glyph_limit;
    }
};
static peer &peer_fixture(void)
{
    static peer p;
    return p;
}

// ---- the native file made from the TrueType outlines ----

struct writer {
    std::string text;
    double scale;
    long x = 0, y = 0;   // current point, native units
    bool open = false;
    long sx(FT_Pos v) const { return std::lround(v * scale); }
};
static int n_move(const FT_Vector *to, void *u)
{
    writer *w = (writer *)u;
    w->x = w->sx(to->x), w->y = w->sx(to->y);
    w->text += "m " + std::to_string(w->x) + " " + std::to_string(w->y) + "\n";
    return 0;
}
static int n_line(const FT_Vector *to, void *u)
{
    writer *w = (writer *)u;
    long x = w->sx(to->x), y = w->sx(to->y);
    w->text += "l " + std::to_string(x - w->x) + " " + std::to_string(y - w->y) + "\n";
    w->x = x, w->y = y;
    return 0;
}
static void cubic(writer *w, double x1, double y1, double x2, double y2, long x3, long y3)
{
    w->text += "c " + std::to_string(std::lround(x1) - w->x) + " " + std::to_string(std::lround(y1) - w->y) + " " +
               std::to_string(std::lround(x2) - w->x) + " " + std::to_string(std::lround(y2) - w->y) + " " +
               std::to_string(x3 - w->x) + " " + std::to_string(y3 - w->y) + "\n";
    w->x = x3, w->y = y3;
}
static int n_conic(const FT_Vector *c, const FT_Vector *to, void *u)
{
    writer *w = (writer *)u;
    double qx = c->x * w->scale, qy = c->y * w->scale;
    long x3 = w->sx(to->x), y3 = w->sx(to->y);
    cubic(w, w->x + 2 / 3.0 * (qx - w->x), w->y + 2 / 3.0 * (qy - w->y), x3 + 2 / 3.0 * (qx - x3),
          y3 + 2 / 3.0 * (qy - y3), x3, y3);
    return 0;
}
static int n_cubic(const FT_Vector *c1, const FT_Vector *c2, const FT_Vector *to, void *u)
{
    writer *w = (writer *)u;
    cubic(w, c1->x * w->scale, c1->y * w->scale, c2->x * w->scale, c2->y * w->scale, w->sx(to->x), w->sx(to->y));
    return 0;
}

static std::string native_file(peer &p)
{
    gfnt_file f;
    f.add("GFNT 1").add("ascender 0 7000").add("descender 0 -1800");
    f.add("nglyphs " + std::to_string(p.glyphs)).add("default-gcs 0").add("glyph-table").add("[");
    for (int g = 0; g < p.glyphs; g++)
        f.add("glyph").add("[").add(std::to_string(g + 32))
            .add("gob {prog_" + std::to_string(g) + "} horiz 0 0 4000 0 vert 2000 7000 0 -8192")
            .add("]");
    f.add("]").add("gc", "gc").add("[").add("c is 0 0 0").add("]");
    FT_Outline_Funcs funcs = {n_move, n_line, n_conic, n_cubic, 0, 0};
    for (int g = 0; g < p.glyphs; g++) {
        writer w;
        w.scale = 8192.0 / p.face->units_per_EM;
        FT_Load_Glyph(p.face, (FT_UInt)g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
        FT_Outline_Decompose(&p.face->glyph->outline, &funcs, &w);
        std::string n = std::to_string(g);
        f.add("path {edges_" + n + "} {gc}", "prog_" + n).add("edges", "edges_" + n).add("[");
        if (!w.text.empty())
            f.add(w.text.substr(0, w.text.size() - 1));
        f.add("]");
    }
    return f.text();
}

struct ours {
    std::string bytes;
    char name[32];
    stream *file = nullptr;
    fh_font *font = nullptr;
    i32 glyphs = 0;
    ours()
    {
        bytes = native_file(peer_fixture());

        msqm_init(&w32_chunk_hooks);
        fs_chains_init();
        mfile_init();
        fh_gfnt_keywords_init();
        const void *block = bytes.data();
        int size = (int)bytes.size();
        if (!mfile_register(name, 1, &block, &size) || !(file = stream_open(rip.general_chain, name, "rb")) ||
            fh_gfnt_open(&font, file, rip.general_chain, name) != FH_OPEN_OK) {
            fprintf(stderr, "cannot open the native file\n");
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

static void BM_ours(benchmark::State &st)
{
    ours &o = our_fixture();
    for (auto _ : st) {
        for (i32 g = 0; g < o.glyphs; g++) {
            gfnt_glyph *h = (gfnt_glyph *)o.font->ops->glyph(o.font, g, 0, 0);
            if (!h)
                return st.SkipWithError("a glyph did not read");
            benchmark::DoNotOptimize(h->program->outline);
            o.font->ops->release_glyph(o.font, h);
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * o.glyphs);
}

static void BM_ours_open(benchmark::State &st)
{
    ours &o = our_fixture();
    for (auto _ : st) {
        stream *file = stream_open(rip.general_chain, o.name, "rb");
        fh_font *font = nullptr;
        if (!file || fh_gfnt_open(&font, file, rip.general_chain, o.name) != FH_OPEN_OK)
            return st.SkipWithError("the native file did not open");
        // The character map is the typeface handler's after opening: it frees it after close.
        fh_code_table *codes = font->codes;
        font->ops->close(font);
        lib_free(codes);
        stream_close(file);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}

static void BM_freetype_open(benchmark::State &st)
{
    peer &p = peer_fixture();
    for (auto _ : st) {
        FT_Face face;
        if (FT_New_Memory_Face(p.lib, (const FT_Byte *)p.bytes.data(), (FT_Long)p.bytes.size(), 0, &face))
            return st.SkipWithError("FreeType did not open the face");
        FT_Done_Face(face);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}

// FreeType reads a face's character map when a code is looked up, where the native driver
// builds its list of codes at opening: this row also walks the first codes of the map (as many
// as the native file lists) into an array, so that both sides end with the same kind of list.
static void BM_freetype_open_map(benchmark::State &st)
{
    peer &p = peer_fixture();
    std::vector<std::pair<FT_ULong, FT_UInt>> map((size_t)p.glyphs);
    for (auto _ : st) {
        FT_Face face;
        if (FT_New_Memory_Face(p.lib, (const FT_Byte *)p.bytes.data(), (FT_Long)p.bytes.size(), 0, &face))
            return st.SkipWithError("FreeType did not open the face");
        FT_UInt g;
        size_t n = 0;
        for (FT_ULong c = FT_Get_First_Char(face, &g); g != 0 && n < map.size(); c = FT_Get_Next_Char(face, c, &g))
            map[n++] = {c, g};
        benchmark::DoNotOptimize(map.data());
        FT_Done_Face(face);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}

struct walk {
    std::vector<float> pts;
    float x, y;
};
static int w_move(const FT_Vector *to, void *u)
{
    walk *w = (walk *)u;
    w->x = (float)to->x, w->y = (float)to->y;
    w->pts.insert(w->pts.end(), {w->x, w->y});
    return 0;
}
static int w_line(const FT_Vector *to, void *u) { return w_move(to, u); }
static int w_conic(const FT_Vector *c, const FT_Vector *to, void *u)
{
    walk *w = (walk *)u;
    float qx = (float)c->x, qy = (float)c->y, x1 = (float)to->x, y1 = (float)to->y;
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
        for (int g = 0; g < p.glyphs; g++) {
            FT_Load_Glyph(p.face, (FT_UInt)g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
            w.pts.clear();
            FT_Outline_Decompose(&p.face->glyph->outline, &funcs, &w);
            benchmark::DoNotOptimize(w.pts.data());
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * p.glyphs);
}

// Medians of five runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_ours)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_freetype_path)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ours_open)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_freetype_open)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_freetype_open_map)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    peer_fixture();
    our_fixture();
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nThe first %d glyphs of %s as native outlines and as TrueType outlines\n", glyph_limit, font_path);
    rep.print_rates("items (glyphs, or opens in the _open rows)");
    rep.ratio("BM_ours/repeats:5", "BM_freetype_path/repeats:5");
    rep.ratio("BM_ours_open/repeats:5", "BM_freetype_open/repeats:5");
    rep.ratio("BM_ours_open/repeats:5", "BM_freetype_open_map/repeats:5");
    return 0;
}
