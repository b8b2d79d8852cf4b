// The glyph cache's hit and miss costs against FreeType's, on the same work: the 95 printable
// ASCII characters of DejaVu Sans as 1-bit bitmaps at 20 pixels per em.
//
//   hit:  ours looks each character up (fh_char_ref) and takes its cached bitmap (fh_cache_find);
//         FreeType's cache maps the character (FTC_CMapCache_Lookup) and takes its cached bitmap
//         (FTC_SBitCache_Lookup).
//   miss: the bitmaps are dropped between iterations (outside the timing); ours asks the cache,
//         whose driver (written here on FreeType, as a stand-in for the TrueType driver) loads
//         and renders the glyph; the peer loads and renders with FreeType directly and copies the
//         bitmap, the same work without any cache.  The ratio is the cache's overhead on a miss.
// Reports characters per second and, at the end, our rate divided by the peer's.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_driver.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/lf/lfile.h"

static const char *font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
static const int ppem = 20;

// ---- A font driver on FreeType (bitmaps and metrics only) ----

struct ft_font {
    fh_font head;
    FT_Face face;
    double size;
};

static FT_Library ft_library;

static void set_size(ft_font *f, double s)
{
    if (f->size != s)
        FT_Set_Char_Size(f->face, 0, (FT_F26Dot6)(s * 64), 72, 72), f->size = s;
}

static int d_info(fh_font *, font_description *d) { return memset(d, 0, sizeof *d), strcpy(d->type, "TrueType"), 1; }
static void d_close(fh_font *f)
{
    FT_Done_Face(((ft_font *)f)->face);
    lib_free(f);
}
static fh_glyph d_glyph(fh_font *, i32 slot, i32, int) { return (fh_glyph)(intptr_t)(slot + 1); }
static void d_release(fh_font *, fh_glyph) {}
static int d_metrics(f32 out[6], path **, i32 *, fh_font *f, fh_glyph g, const f64 m[4], int, const f32 *)
{
    ft_font *ff = (ft_font *)f;
    set_size(ff, m[0]);
    if (FT_Load_Glyph(ff->face, (FT_UInt)((intptr_t)g - 1), FT_LOAD_DEFAULT))
        return 0;
    const FT_Glyph_Metrics &gm = ff->face->glyph->metrics;
    out[0] = gm.horiAdvance / 64.0f, out[1] = 0;
    out[2] = gm.horiBearingX / 64.0f, out[3] = (gm.horiBearingY - gm.height) / 64.0f;
    out[4] = (gm.horiBearingX + gm.width) / 64.0f, out[5] = gm.horiBearingY / 64.0f;
    return 1;
}
// The rendered bitmap copied into a raster block: five i32 header words, then the rows.
static ssc_bitmap *d_bitmap(fh_font *f, path *reuse, fh_glyph g, const f64 m[4], int, const f32 *, i32,
                            const line_style *, i32)
{
    ft_font *ff = (ft_font *)f;
    set_size(ff, m[0]);
    if (FT_Load_Glyph(ff->face, (FT_UInt)((intptr_t)g - 1), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO))
        return nullptr;
    const FT_Bitmap &b = ff->face->glyph->bitmap;
    int row = ((int)b.width + 7) / 8;
    i32 *r = (i32 *)lib_alloc_or_fail((u32)(20 + row * (int)b.rows));
    if (!r)
        return nullptr;
    r[0] = (i32)b.width, r[1] = (i32)b.rows, r[2] = 1;
    r[3] = -ff->face->glyph->bitmap_left, r[4] = ff->face->glyph->bitmap_top;
    // At once when FreeType's rows are packed as ours; else row by row, a few bytes each, without
    // a call per row.
    u8 *out = (u8 *)(r + 5);
    if (b.pitch == row) {
        memcpy(out, b.buffer, (size_t)row * b.rows);
    } else {
        for (unsigned y = 0; y < b.rows; y++, out += row)
            for (int k = 0; k < row; k++) out[k] = b.buffer[(long)y * b.pitch + k];
    }
    return (ssc_bitmap *)r;
}
static int d_count(fh_font *f, i32 *out) { return *out = (i32)((ft_font *)f)->face->num_glyphs, 1; }

static const font_driver_ops ft_ops = {d_info, nullptr, d_close,  d_glyph,  d_release, d_metrics,
                                       nullptr, nullptr, d_bitmap, nullptr, nullptr,   d_count};

static int d_open(fh_font **out, stream *, layer *, const char *name)
{
    ft_font *f = (ft_font *)lib_calloc_or_fail(1, sizeof *f);
    if (!f || FT_New_Face(ft_library, name, 0, &f->face))
        return lib_free(f), FH_OPEN_NOT_MINE;
    std::vector<fh_code_entry> codes;
    FT_UInt gid;
    for (FT_ULong c = FT_Get_First_Char(f->face, &gid); gid; c = FT_Get_Next_Char(f->face, c, &gid))
        if (c < 0xFFFF && gid < 0xFFFF)
            codes.push_back({(u16)c, (u16)gid});
    fh_code_table *t = (fh_code_table *)lib_alloc_or_fail((u32)(sizeof(fh_code_table) + codes.size() * sizeof(fh_code_entry)));
    t->size = t->used = (i32)codes.size();
    memcpy(t->entries, codes.data(), codes.size() * sizeof(fh_code_entry));
    f->head = {t, &ft_ops, 1, 0, (i32)f->face->units_per_EM, 0};
    *out = &f->head;
    return FH_OPEN_OK;
}

static const fh_driver ft_driver = {"freetype", d_open, nullptr};

// ---- Fixtures ----

struct ours {
    typeface_list *font = nullptr;
    std::vector<fh_char *> chars;
    ours()
    {
        msqm_init(&w32_chunk_hooks);
        fs_chains_init();
        lfile_init();
        FT_Init_FreeType(&ft_library);
        fh_driver_register(&ft_driver);
        fh_init();
        if (!fh_load_font(font_path, rip.general_chain, nullptr, &font)) {
            fprintf(stderr, "cannot load %s\n", font_path);
            exit(1);
        }
        const f64 m[4] = {ppem, 0, 0, ppem};
        for (int c = 32; c < 127; c++) {
            fh_char *ch = nullptr;
            fh_char_ref(font, c, 0, m, 0, nullptr, &ch);
            chars.push_back(ch);
        }
    }
};
static ours &our_fixture(void)
{
    static ours o;
    return o;
}

static const FTC_FaceID face_id = (FTC_FaceID)font_path;   // any value but null names the face

static FT_Error face_requester(FTC_FaceID, FT_Library lib, FT_Pointer, FT_Face *face)
{
    return FT_New_Face(lib, font_path, 0, face);
}

struct peer {
    FT_Library lib;
    FTC_Manager manager;
    FTC_CMapCache cmaps;
    FTC_SBitCache sbits;
    FT_Face face;
    peer()
    {
        FT_Init_FreeType(&lib);
        FTC_Manager_New(lib, 0, 0, 0, face_requester, nullptr, &manager);
        FTC_CMapCache_New(manager, &cmaps);
        FTC_SBitCache_New(manager, &sbits);
        FT_New_Face(lib, font_path, 0, &face);
        FT_Set_Char_Size(face, 0, ppem * 64, 72, 72);
    }
};
static peer &peer_fixture(void)
{
    static peer p;
    return p;
}

// ---- Benchmarks ----

static void BM_hit_ours(benchmark::State &st)
{
    ours &o = our_fixture();
    const f64 m[4] = {ppem, 0, 0, ppem};
    for (fh_char *c : o.chars) {   // warm
        fh_cache_entry *e;
        fh_cache_find(c, FH_CACHE_BITMAP, nullptr, 0, &e, nullptr);
        fh_cache_release(e);
    }
    for (auto _ : st) {
        for (int code = 32; code < 127; code++) {
            fh_char *c = nullptr;
            fh_cache_entry *e = nullptr;
            fh_char_ref(o.font, code, 0, m, 0, nullptr, &c);
            fh_cache_find(c, FH_CACHE_BITMAP, nullptr, 0, &e, nullptr);
            benchmark::DoNotOptimize(e->rendering);
            fh_cache_release(e);
            fh_char_release(c);
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 95);
}

static void BM_hit_freetype_cache(benchmark::State &st)
{
    peer &p = peer_fixture();
    FTC_ImageTypeRec type = {face_id, ppem, ppem, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO};
    for (auto _ : st) {
        for (int code = 32; code < 127; code++) {
            FT_UInt gid = FTC_CMapCache_Lookup(p.cmaps, face_id, -1, (FT_UInt32)code);
            FTC_SBit sbit = nullptr;
            FTC_SBitCache_Lookup(p.sbits, &type, gid, &sbit, nullptr);
            benchmark::DoNotOptimize(sbit->buffer);
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 95);
}

static void BM_miss_ours(benchmark::State &st)
{
    ours &o = our_fixture();
    for (auto _ : st) {
        st.PauseTiming();
        fh_compact();   // the bitmaps go; the held character records stay
        st.ResumeTiming();
        for (fh_char *c : o.chars) {
            fh_cache_entry *e = nullptr;
            fh_cache_find(c, FH_CACHE_BITMAP, nullptr, 0, &e, nullptr);
            benchmark::DoNotOptimize(e);
            fh_cache_release(e);
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 95);
}

static void BM_miss_freetype(benchmark::State &st)
{
    peer &p = peer_fixture();
    std::vector<void *> copies;
    for (auto _ : st) {
        st.PauseTiming();
        for (void *c : copies)
            free(c);
        copies.clear();
        st.ResumeTiming();
        for (int code = 32; code < 127; code++) {
            FT_Load_Char(p.face, (FT_ULong)code, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO);
            const FT_Bitmap &b = p.face->glyph->bitmap;
            size_t n = (size_t)b.pitch * b.rows;
            void *c = malloc(n + 20);
            memcpy((char *)c + 20, b.buffer, n);
            copies.push_back(c);
        }
    }
    for (void *c : copies)
        free(c);
    st.SetItemsProcessed((int64_t)st.iterations() * 95);
}

// Medians of nine short runs taken in random order among the others: the figures are meant for a
// machine that may be busy with other work, whose load then weighs on ours and the peer's alike
// rather than on whichever ran during a busy spell.
BENCHMARK(BM_hit_ours)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_hit_freetype_cache)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_miss_ours)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_miss_freetype)->Repetitions(9)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    peer_fixture();
    our_fixture();
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n95 characters of %s at %d pixels per em, 1-bit bitmaps\n", font_path, ppem);
    for (const auto &kv : rep.rate)
        printf("%-36s %12.0f characters/s\n", kv.first.c_str(), kv.second);
    rep.ratio("BM_hit_ours/repeats:9", "BM_hit_freetype_cache/repeats:9");
    rep.ratio("BM_miss_ours/repeats:9", "BM_miss_freetype/repeats:9");
    return 0;
}
