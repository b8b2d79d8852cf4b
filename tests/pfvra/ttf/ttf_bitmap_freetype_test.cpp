// Hinted glyph bitmaps as text draws them (the outline hinted for the glyph's metrics, then its
// bitmap with the dropout mode its program chose) against FreeType's monochrome rendering with
// its classic (version 35) interpreter, at 8 to 72 pixels per em.
//
// The two rasterisers follow different rules, so less than half of the bitmaps are the same; the
// test sorts every difference by its cause and keeps the number of identical ones (per face and
// band of sizes) and of identical hinted outlines (per face) from falling:
// - outline: the hinted points differ (the interpreter's and the glyph loader's own decisions,
//   listed in ttf_hint_freetype_test.cpp, mostly a unit of 1/64);
// - curves: the points agree and the bitmaps would too if ours followed the curves closely: we
//   flatten them to 0.08 pixel and more (chords inside a convex arc); or, from 24 pixels per em,
//   they agree with FreeType's own rendering of the outline stepped finely, not with its coarse
//   half-pixel steps there;
// - rules: the rest - which gaps count as stubs (every gap on a raster's first or last line here),
//   which pixel a gap gets (ties go right here, left in FreeType), pixel centres on edges.
// By default every 293rd glyph size is compared; GLYPH_ALL=1 compares every glyph at every size
// (about two minutes in a release build) and GLYPH_VERBOSE=1 draws each difference.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_DRIVER_H
#include FT_MODULE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "pfvra/fh/fh.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/path.h"
#include "pfvra/ssc/ssc.h"
#include "tests/pfvra/ttf/ttf_support.h"

namespace {

typedef std::set<std::pair<int, int>> pixels;   // inked (x, y), y down from the baseline

class ttf_bitmap_freetype : public pf_fs_test {
protected:
    void SetUp() override
    {
        pf_fs_test::SetUp();
        ASSERT_EQ(ssc_init(), 1);
        static const fh_raster_ops rasters = {ssc_path_to_bitmap, ssc_path_to_alphamap, ssc_stroke_halfwidth};
        fh_set_raster_ops(&rasters);
    }
    void TearDown() override
    {
        fh_set_raster_ops(nullptr);
        ssc_exit();
        pf_fs_test::TearDown();
    }
};

pixels inked(ssc_bitmap *b)
{
    pixels out;
    const u8 *rows = ssc_bitmap_rows(b);
    int rb = (b->width + 7) / 8;
    for (int y = 0; y < b->height; y++)
        for (int x = 0; x < b->width; x++)
            if (rows[(size_t)y * rb + x / 8] & (0x80 >> (x % 8)))
                out.insert({x - b->x_origin, y - b->y_origin});
    lib_free(b);
    return out;
}

// The glyph as text draws it: its metrics' hinted outline (held in *outline, with its mode) and
// the driver's bitmap of it.  False when the driver refuses the glyph.
bool our_bitmap(fh_font *h, int g, int ppem, pixels *out, path **outline, i32 *mode)
{
    const f64 m[4] = {(f64)ppem, 0, 0, -(f64)ppem};
    const f32 request[3] = {0, (f32)(72 / 25.4), 0};   // 72 dpi: the point size is the pixel size
    f32 metrics[6];
    fh_glyph glyph = h->ops->glyph(h, g, 0, 0);
    *outline = nullptr;
    if (!glyph || !h->ops->char_metrics(metrics, outline, mode, h, glyph, m, 1, request) || !*outline)
        return false;
    path_retain(*outline);
    ssc_bitmap *b = h->ops->glyph_bitmap(h, *outline, glyph, m, 1, request, SSC_NONZERO, nullptr, *mode);
    if (!b)
        return false;
    *out = inked(b);
    return true;
}

bool freetype_bitmap(FT_Face face, int g, pixels *out)
{
    out->clear();
    if (FT_Load_Glyph(face, (FT_UInt)g, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_NO_BITMAP | FT_LOAD_NO_AUTOHINT))
        return false;
    const FT_GlyphSlot s = face->glyph;
    const FT_Bitmap &bm = s->bitmap;
    for (unsigned y = 0; y < bm.rows; y++)
        for (unsigned x = 0; x < bm.width; x++)
            if (bm.buffer[(size_t)y * (size_t)std::abs(bm.pitch) + x / 8] & (0x80 >> (x % 8)))
                out->insert({s->bitmap_left + (int)x, (int)y - s->bitmap_top});
    return true;
}

// FreeType's rendering of its glyph slot's outline with curves stepped finely (as it does below
// 24 pixels per em), its dropout settings as they are.
pixels freetype_fine(FT_Library lib, const FT_Outline &src)
{
    FT_BBox box;
    FT_Outline_Get_CBox(&src, &box);
    int x0 = (int)(box.xMin >> 6) - 2, y0 = (int)(box.yMin >> 6) - 2;
    int x1 = (int)((box.xMax + 63) >> 6) + 2, y1 = (int)((box.yMax + 63) >> 6) + 2;
    FT_Bitmap bm = {};
    bm.width = (unsigned)(x1 - x0), bm.rows = (unsigned)(y1 - y0), bm.pitch = (int)(bm.width + 7) / 8;
    bm.pixel_mode = FT_PIXEL_MODE_MONO;
    std::vector<unsigned char> buf((size_t)bm.pitch * bm.rows + 1);
    bm.buffer = buf.data();
    FT_Outline o;
    FT_Outline_New(lib, (FT_UInt)src.n_points, src.n_contours, &o);
    FT_Outline_Copy(&src, &o);
    FT_Outline_Translate(&o, -x0 * 64, -y0 * 64);
    o.flags |= FT_OUTLINE_HIGH_PRECISION;
    FT_Outline_Get_Bitmap(lib, &o, &bm);
    FT_Outline_Done(lib, &o);
    pixels out;
    for (unsigned y = 0; y < bm.rows; y++)
        for (unsigned x = 0; x < bm.width; x++)
            if (buf[(size_t)y * (size_t)bm.pitch + x / 8] & (0x80 >> (x % 8)))
                out.insert({x0 + (int)x, (int)y - y1});
    return out;
}

// Whether the driver's hinted points (left in its point list by the metrics call) are FreeType's,
// to the unit of 1/64 pixel.
bool same_points(const ttf_font *f, const FT_Outline &o)
{
    const ttf_point_list *l = f->points;
    if (!l || l->count != o.n_points)
        return false;
    for (i32 i = 0; i < l->count; i++)
        if (std::lround(l->points[i].x * 64) != o.points[i].x || std::lround(-l->points[i].y * 64) != o.points[i].y)
            return false;
    return true;
}

// Sizes in bands: the share of identical bitmaps differs from small sizes (few pixels, where a
// rule decides many) to large ones (long curves).
const int BANDS = 5;
const int band_top[BANDS] = {12, 18, 28, 44, 72};   // band b holds the sizes up to band_top[b]
int band_of(int ppem)
{
    int b = 0;
    while (ppem > band_top[b])
        b++;
    return b;
}

// What the sample measures, per face: in each band of sizes (8-12, 13-18, 19-28, 29-44, 45-72
// pixels per em) the number of bitmaps identical to FreeType's, and over all sizes the number of
// glyph sizes whose hinted points are FreeType's.  The sample is the same on every run, so these
// are exact: a hinting or rasterising regression of one glyph size fails (raise them when the
// driver comes closer; GLYPH_ALL runs compare every glyph and check nothing of these).
const struct {
    const char *file;
    long identical[BANDS];
    long same_outline;
} fonts[] = {
    {"/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", {27, 39, 60, 60, 73}, 581 - 45},
    {"/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf", {28, 42, 56, 54, 59}, 577 - 45},
    {"/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf", {26, 35, 42, 51, 55}, 537 - 27},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", {73, 97, 122, 135, 203}, 1387 - 114},
};

struct tally {
    long compared = 0, identical = 0, outline = 0, curves = 0, coarse = 0, rules = 0;
};

void draw_difference(const pixels &ours, const pixels &theirs)
{
    int x0 = 1 << 20, x1 = -(1 << 20), y0 = 1 << 20, y1 = -(1 << 20);
    for (const pixels *s : {&ours, &theirs})
        for (auto &p : *s)
            x0 = std::min(x0, p.first), x1 = std::max(x1, p.first), y0 = std::min(y0, p.second), y1 = std::max(y1, p.second);
    for (int y = y0; y <= y1; y++) {
        for (int x = x0; x <= x1; x++) {
            bool a = ours.count({x, y}), b = theirs.count({x, y});
            putchar(a && b ? '#' : a ? 'o' : b ? 'f' : '.');
        }
        putchar('\n');
    }
}

}  // namespace

TEST_F(ttf_bitmap_freetype, hinted_bitmaps_against_the_classic_interpreter)
{
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_UInt version = 35;
    FT_Property_Set(lib, "truetype", "interpreter-version", &version);
    bool all = getenv("GLYPH_ALL") != nullptr, verbose = getenv("GLYPH_VERBOSE") != nullptr;
    for (const auto &font : fonts) {
        ttf_opened t;
        ASSERT_EQ(t.open(ttf_file_bytes(font.file), font.file), 0) << font.file;
        FT_Face face;
        ASSERT_EQ(FT_New_Face(lib, font.file, 0, &face), 0) << font.file;
        tally n;
        long band_compared[BANDS] = {}, band_identical[BANDS] = {};
        for (int ppem = 8; ppem <= 72; ppem++) {
            FT_Set_Pixel_Sizes(face, 0, (FT_UInt)ppem);
            f64 flatness = ppem > 16 ? 0.08 + (ppem - 16) * 0.005 : 0.08;
            for (int g = 0; g < t.font()->num_glyphs; g++) {
                if (!all && (g * 65 + ppem) % 293 != 0)
                    continue;
                pixels ours, theirs;
                path *outline = nullptr;
                i32 mode = 0;
                bool a = our_bitmap(t.head(), g, ppem, &ours, &outline, &mode);
                err_clear();
                if (!a || !freetype_bitmap(face, g, &theirs)) {
                    path_release(outline);
                    continue;
                }
                n.compared++;
                band_compared[band_of(ppem)]++;
                if (ours == theirs) {
                    n.identical++;
                    band_identical[band_of(ppem)]++;
                    path_release(outline);
                    continue;
                }
                const char *kind = "rules";
                if (!same_points(t.font(), face->glyph->outline)) {
                    n.outline++, kind = "outline";
                } else {
                    pixels close = inked(ssc_path_to_bitmap(outline, SSC_NONZERO, nullptr, mode, 1.0 / 512, 0.0078));
                    if (close == theirs)
                        n.curves++, kind = "curves";
                    else if (ppem >= 24 && close == freetype_fine(lib, face->glyph->outline))
                        n.coarse++, kind = "FreeType's coarse curve steps";
                    else
                        n.rules++;
                }
                if (verbose) {
                    printf("%s at %d, glyph %d (flatness %.3f): %s\n", font.file, ppem, g, flatness, kind);
                    draw_difference(ours, theirs);
                }
                path_release(outline);
            }
        }
        printf("%s: %ld glyph sizes, %ld identical (%.2f%%); %ld by the outline, %ld by curves (%ld by FreeType's "
               "coarse steps), %ld by rules\n",
               font.file, n.compared, n.identical, 100.0 * n.identical / n.compared, n.outline, n.curves + n.coarse,
               n.coarse, n.rules);
        EXPECT_GT(n.compared, all ? 100000 : 300) << font.file;
        for (int b = 0; b < BANDS; b++) {
            printf("  up to %d ppem: %ld of %ld identical\n", band_top[b], band_identical[b], band_compared[b]);
            if (!all)
                EXPECT_GE(band_identical[b], font.identical[b]) << font.file << " up to " << band_top[b] << " ppem";
        }
        if (!all)
            EXPECT_GE(n.compared - n.outline, font.same_outline) << font.file << ": glyph sizes hinted as FreeType hints";
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
}

// The glyphs whose bitmaps once differed most from FreeType's: their hinted points are now
// FreeType's, point for point (the bitmaps still differ by the rules above: which pixel an edge
// through its centre gets).
TEST_F(ttf_bitmap_freetype, glyphs_mended_once_keep_freetypes_hinted_points)
{
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_UInt version = 35;
    FT_Property_Set(lib, "truetype", "interpreter-version", &version);
    static const struct {
        const char *file;
        char c;
        int ppem;
    } glyphs[] = {
        {"/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf", 'U', 16},
        {"/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", 'o', 11},
    };
    for (const auto &c : glyphs) {
        ttf_opened t;
        ASSERT_EQ(t.open(ttf_file_bytes(c.file), c.file), 0) << c.file;
        FT_Face face;
        ASSERT_EQ(FT_New_Face(lib, c.file, 0, &face), 0) << c.file;
        FT_Set_Pixel_Sizes(face, 0, (FT_UInt)c.ppem);
        int g = (int)FT_Get_Char_Index(face, (FT_ULong)c.c);
        pixels ours, theirs;
        path *outline = nullptr;
        i32 mode = 0;
        ASSERT_TRUE(our_bitmap(t.head(), g, c.ppem, &ours, &outline, &mode)) << c.file << " " << c.c;
        path_release(outline);
        ASSERT_TRUE(freetype_bitmap(face, g, &theirs));
        EXPECT_TRUE(same_points(t.font(), face->glyph->outline)) << c.file << " '" << c.c << "' at " << c.ppem;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
}
