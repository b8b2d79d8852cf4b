// Glyph rasters: bitmaps of outlines from a real TrueType font (read with FreeType) equal
// FreeType's monochrome rasters with dropout control off; with dropout control on, every
// inside interval on a row or column centre line keeps a pixel; alpha maps agree with FreeType's
// exact-area rasters; and the defining cases of dropout modes, stubs, planes and adjustment.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/paint.h"
#include "pfvra/ssc/ssc.h"
#include "tests/support/pf_test.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>

#include "tests/pfvra/ssc/ssc_testpaths.h"

class SscGlyph : public ssc_test {};

namespace {

const char *font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char *serif_file = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

bool bit(const ssc_bitmap *b, int plane, int x, int y)
{
    const u8 *rows = ssc_bitmap_rows(const_cast<ssc_bitmap *>(b));
    int rb = (b->width + 7) / 8;
    return rows[(size_t)plane * rb * b->height + (size_t)y * rb + x / 8] & (0x80 >> (x % 8));
}

// A glyph's outline (hinted for monochrome) as FreeType loads it, and as a path in device pixels
// (y down).
struct ft_glyph {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    t_shape shape;

    // One FreeType library and one face per font file for the whole program.
    static FT_Face face_of(const char *file, FT_Library *lib)
    {
        static FT_Library shared = nullptr;
        static std::vector<std::pair<std::string, FT_Face>> faces;
        if (!shared) {
            EXPECT_EQ(FT_Init_FreeType(&shared), 0);
        }
        *lib = shared;
        for (const auto &f : faces)
            if (f.first == file)
                return f.second;
        FT_Face face = nullptr;
        EXPECT_EQ(FT_New_Face(shared, file, 0, &face), 0) << file;
        faces.push_back({file, face});
        return face;
    }

    ft_glyph(const char *file, int ppem, unsigned ch, bool hinted = true)
    {
        face = face_of(file, &lib);
        FT_Set_Pixel_Sizes(face, 0, ppem);
        EXPECT_EQ(FT_Load_Char(face, ch, FT_LOAD_NO_BITMAP | (hinted ? FT_LOAD_TARGET_MONO : FT_LOAD_NO_HINTING)), 0);
        shape.name = std::string(1, (char)ch) + "@" + std::to_string(ppem);
        FT_Outline_Funcs f = {};
        f.move_to = [](const FT_Vector *to, void *u) {
            auto *s = (t_shape *)u;
            s->contours.push_back({{'M', {to->x / 64.0, -to->y / 64.0}}});
            return 0;
        };
        f.line_to = [](const FT_Vector *to, void *u) {
            ((t_shape *)u)->contours.back().push_back({'L', {to->x / 64.0, -to->y / 64.0}});
            return 0;
        };
        // A quadratic as the cubic that traces it exactly.
        f.conic_to = [](const FT_Vector *c, const FT_Vector *to, void *u) {
            auto &con = ((t_shape *)u)->contours.back();
            const t_op &last = con.back();
            double x0 = last.op == 'C' ? last.v[4] : last.v[0], y0 = last.op == 'C' ? last.v[5] : last.v[1];
            double cx = c->x / 64.0, cy = -c->y / 64.0, x3 = to->x / 64.0, y3 = -to->y / 64.0;
            con.push_back({'C', {x0 + 2 * (cx - x0) / 3, y0 + 2 * (cy - y0) / 3, x3 + 2 * (cx - x3) / 3,
                                 y3 + 2 * (cy - y3) / 3, x3, y3}});
            return 0;
        };
        f.cubic_to = [](const FT_Vector *a, const FT_Vector *b, const FT_Vector *to, void *u) {
            ((t_shape *)u)->contours.back().push_back(
                {'C', {a->x / 64.0, -a->y / 64.0, b->x / 64.0, -b->y / 64.0, to->x / 64.0, -to->y / 64.0}});
            return 0;
        };
        FT_Outline_Decompose(&face->glyph->outline, &f, &shape);
    }
    // FreeType's raster of the outline over our bitmap's box: monochrome (dropouts ignored) or
    // exact-area coverage.
    std::vector<u8> render(const ssc_bitmap *b, bool mono)
    {
        FT_Bitmap bm = {};
        bm.width = (unsigned)b->width;
        bm.rows = (unsigned)b->height;
        bm.pitch = mono ? (b->width + 7) / 8 : b->width;
        bm.pixel_mode = mono ? FT_PIXEL_MODE_MONO : FT_PIXEL_MODE_GRAY;
        bm.num_grays = 256;
        std::vector<u8> buf((size_t)bm.pitch * bm.rows + 1);
        bm.buffer = buf.data();
        FT_Outline o;
        FT_Outline_New(lib, face->glyph->outline.n_points, face->glyph->outline.n_contours, &o);
        FT_Outline_Copy(&face->glyph->outline, &o);
        // the bitmap's lower left corner at the origin: x from -x_origin, y up from -(top + height)
        FT_Outline_Translate(&o, (FT_Pos)b->x_origin * 64, (FT_Pos)(-b->y_origin + b->height) * 64);
        // Dropout control off: the outline's flag, and no contour's own scan mode (which the
        // hinting program may have set and which would override the flag).
        o.flags = (o.flags & ~(FT_OUTLINE_SMART_DROPOUTS | FT_OUTLINE_INCLUDE_STUBS)) | FT_OUTLINE_IGNORE_DROPOUTS;
        for (int i = 0; i < o.n_points; i++)
            o.tags[i] &= ~FT_CURVE_TAG_HAS_SCANMODE;
        EXPECT_EQ(FT_Outline_Get_Bitmap(lib, &o, &bm), 0);
        FT_Outline_Done(lib, &o);
        return buf;
    }
};

// Distance from (x, y) to the shape's true outline (each cubic evaluated at 256 points).
double outline_distance(const t_shape &s, double x, double y)
{
    double best = 1e9;
    auto seg = [&](double ax, double ay, double bx, double by) {
        double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
        double t = l2 > 0 ? std::clamp(((x - ax) * dx + (y - ay) * dy) / l2, 0.0, 1.0) : 0;
        best = std::min(best, std::hypot(ax + t * dx - x, ay + t * dy - y));
    };
    for (const auto &c : s.contours) {
        double px = c[0].v[0], py = c[0].v[1];
        for (size_t i = 1; i <= c.size(); i++) {
            const t_op &o = i < c.size() ? c[i] : t_op{'L', {c[0].v[0], c[0].v[1]}};
            if (o.op != 'C') {
                seg(px, py, o.v[0], o.v[1]);
                px = o.v[0], py = o.v[1];
                continue;
            }
            for (int k = 1; k <= 256; k++) {
                double t = k / 256.0, u = 1 - t;
                double qx = u * u * u * px + 3 * u * u * t * o.v[0] + 3 * u * t * t * o.v[2] + t * t * t * o.v[4];
                double qy = u * u * u * py + 3 * u * u * t * o.v[1] + 3 * u * t * t * o.v[3] + t * t * t * o.v[5];
                double tp = (k - 1) / 256.0, up = 1 - tp;
                double rx = up * up * up * px + 3 * up * up * tp * o.v[0] + 3 * up * tp * tp * o.v[2] + tp * tp * tp * o.v[4];
                double ry = up * up * up * py + 3 * up * up * tp * o.v[1] + 3 * up * tp * tp * o.v[3] + tp * tp * tp * o.v[5];
                seg(rx, ry, qx, qy);
            }
            px = o.v[4], py = o.v[5];
        }
    }
    return best;
}

// Glyphs whose edges the hinting puts on the pixel grid, glyphs of slanted lines, and glyphs
// with curves.
const char *square_glyphs = "EFHILTil[]|+=_";
const char *slanted_glyphs = "AKMNVWXZkvwxz147#";
const char *curved_glyphs = "aegmsR@&%8?Jj";

// Pixels where our bitmap and FreeType's monochrome raster differ; every one must lie within
// `near` of the true outline (0 for glyphs of straight lines: none may differ).
int compare_with_freetype(const char *file, int ppem, unsigned ch, int dropout, double near, int *inked)
{
    ft_glyph g(file, ppem, ch);
    path *p = t_make_path(g.shape);
    ssc_bitmap *b = ssc_path_to_bitmap(p, SSC_NONZERO, nullptr, dropout, 0.01, 0);
    EXPECT_NE(b, nullptr);
    int differ = 0;
    std::vector<u8> ft = g.render(b, true);
    int rb = (b->width + 7) / 8;
    for (int y = 0; y < b->height; y++)
        for (int x = 0; x < b->width; x++) {
            bool theirs = ft[(size_t)y * rb + x / 8] & (0x80 >> (x % 8));
            *inked += theirs;
            if (bit(b, 0, x, y) == theirs)
                continue;
            differ++;
            double d = outline_distance(g.shape, x - b->x_origin + 0.5, y - b->y_origin + 0.5);
            EXPECT_LT(d, near) << g.shape.name << " " << file << " pixel " << x << "," << y << " ours " << bit(b, 0, x, y);
        }
    lib_free(b);
    t_free_path(p);
    return differ;
}

}  // namespace

TEST_F(SscGlyph, BitmapsWithoutDropoutControlEqualFreeTypesMonochromeRasters)
{
    // Glyphs whose edges lie on the pixel grid are equal pixel for pixel.  FreeType places edge
    // crossings to 1/64 pixel and flattens curves its own way, so elsewhere a pixel centre within
    // 1/32 pixel of a slanted line, or 1/16 of a curve, may fall on different sides; nowhere
    // else may the rasters differ, and such pixels stay under 1% of the ink.
    int inked = 0, differ = 0;
    for (const char *file : {font_file, serif_file})
        for (int ppem : {9, 13, 20, 31}) {
            for (const char *c = square_glyphs; *c; c++)
                EXPECT_EQ(compare_with_freetype(file, ppem, (unsigned char)*c, SSC_DROPOUT_NONE, 0, &inked), 0)
                    << *c << "@" << ppem << " " << file;
            for (const char *c = slanted_glyphs; *c; c++)
                differ += compare_with_freetype(file, ppem, (unsigned char)*c, SSC_DROPOUT_NONE, 1.0 / 32, &inked);
            for (const char *c = curved_glyphs; *c; c++)
                differ += compare_with_freetype(file, ppem, (unsigned char)*c, SSC_DROPOUT_NONE, 1.0 / 16, &inked);
        }
    EXPECT_GT(inked, 20000);
    EXPECT_LT(differ, inked / 100);
}

namespace {

// Transposes a shape (x and y exchanged), so column centre lines become row centre lines.
t_shape transpose(const t_shape &s)
{
    t_shape t = s;
    for (auto &c : t.contours)
        for (auto &o : c)
            for (int i = 0; i < 6; i += 2)
                std::swap(o.v[i], o.v[i + 1]);
    return t;
}

// Inside intervals on the centre lines of one scan direction that have no set pixel among the
// pixels from the one before the interval's boundary to the one after it; intervals narrower
// than `thinnest` are not counted.  The outline is the library's own flattening, so the oracle
// sees the same polygon.
int lost_intervals(const t_shape &s, const ssc_bitmap *b, bool columns, double flatness, double thinnest)
{
    t_shape t = columns ? transpose(s) : s;
    path *p = t_make_path(t);
    auto polys = t_outline(p, flatness);
    t_free_path(p);
    int lines = columns ? b->width : b->height, along = columns ? b->height : b->width;
    int line0 = columns ? -b->x_origin : -b->y_origin, along0 = columns ? -b->y_origin : -b->x_origin;
    int lost = 0;
    for (int l = 0; l < lines; l++)
        for (const auto &iv : t_line_intervals(polys, line0 + l + 0.5, SSC_NONZERO)) {
            if (iv.b - iv.a < thinnest)
                continue;
            int from = (int)std::floor(iv.a - 0.5) - along0, to = (int)std::floor(iv.b + 0.5) - along0;
            bool found = false;
            for (int k = std::max(from, 0); k <= std::min(to, along - 1) && !found; k++)
                found = columns ? bit(b, 0, l, k) : bit(b, 0, k, l);
            lost += !found;
        }
    return lost;
}

}  // namespace

TEST_F(SscGlyph, DropoutControlKeepsThinStemsAndSerifs)
{
    // Unhinted outlines at 5 to 8 pixels per em have stems and serifs thinner than a pixel.  With
    // dropout modes 1, 3 and 5 every inside interval on every row and column centre line keeps
    // a pixel next to it (mode 5 leaves out spans under 0.1 pixel, as thin runs do); without
    // dropout control many are lost.
    int lost_plain = 0;
    for (const char *file : {font_file, serif_file})
        for (int ppem : {5, 6, 8})
            for (unsigned ch : {'a', 'e', 'm', 'w', 'k', 'H', 'M', 'W', 'R', '8', '&', 'l', 'i', '!', '|', '.'}) {
                ft_glyph g(file, ppem, ch, false);
                path *p = t_make_path(g.shape);
                for (int mode : {SSC_DROPOUT_NONE, SSC_DROPOUT_LEFT, SSC_DROPOUT_NEAR, SSC_DROPOUT_THIN}) {
                    ssc_bitmap *b = ssc_path_to_bitmap(p, SSC_NONZERO, nullptr, mode, 0.08, 0);
                    ASSERT_NE(b, nullptr);
                    double thinnest = mode == SSC_DROPOUT_THIN ? 0.1 : 0;
                    int lost = lost_intervals(g.shape, b, false, 0.08, thinnest) +
                               lost_intervals(g.shape, b, true, 0.08, thinnest);
                    if (mode == SSC_DROPOUT_NONE)
                        lost_plain += lost;
                    else
                        EXPECT_EQ(lost, 0) << g.shape.name << " mode " << mode << " " << file;
                    lib_free(b);
                }
                t_free_path(p);
            }
    EXPECT_GT(lost_plain, 50);
}

namespace {

// Rows (as strings of '#' and '.') of plane `plane` of a bitmap.
std::vector<std::string> picture(const ssc_bitmap *b, int plane = 0)
{
    std::vector<std::string> rows;
    for (int y = 0; y < b->height; y++) {
        std::string r;
        for (int x = 0; x < b->width; x++)
            r += bit(b, plane, x, y) ? '#' : '.';
        rows.push_back(r);
    }
    return rows;
}

ssc_bitmap *bitmap_of(const t_shape &s, int dropout, double adjust = 0, int style = SSC_NONZERO)
{
    path *p = t_make_path(s);
    ssc_bitmap *b = ssc_path_to_bitmap(p, style, nullptr, dropout, 0.08, adjust);
    t_free_path(p);
    return b;
}

}  // namespace

TEST_F(SscGlyph, ThinCrossbarsByDropoutMode)
{
    // Two stems joined by a crossbar 0.3 pixel high that lies between two rows of pixel centres.
    // Without dropout control (and with the plain centre rule both ways) it vanishes; the modes
    // that fill gaps draw it one pixel high: where it lies in the upper half of the boundary's
    // two pixels every mode picks the upper row, which holds it; in the lower half the left
    // (upper) rule still picks the upper row while the nearer and thin rules pick the lower.
    // Without stub exclusion a free bar of the same height is drawn whole; modes 2 and 4 leave
    // out its two ends, which no crossing continues above or below.
    for (double bar : {5.6, 6.1}) {
        t_shape h = {"H", {t_rect(2, 0, 4, 12), t_rect(10, 0, 12, 12), t_rect(3, bar, 11, bar + 0.3)}};
        int upper = 5, holding = bar < 6 ? 5 : 6;
        struct {
            int mode;
            int row;  // -1: no crossbar
        } cases[] = {{0, -1}, {6, -1}, {1, upper}, {2, upper}, {3, holding}, {4, holding}, {5, holding}};
        for (const auto &k : cases) {
            ssc_bitmap *b = bitmap_of(h, k.mode);
            ASSERT_NE(b, nullptr);
            auto pic = picture(b);
            EXPECT_EQ(b->x_origin, -2);
            for (int y = 0; y < 12; y++)
                EXPECT_EQ(pic[y], y == k.row ? "##########" : "##......##") << "bar " << bar << " mode " << k.mode << " row " << y;
            lib_free(b);
        }
    }
    t_shape free_bar = {"bar", {t_rect(2, 5.6, 10, 5.9)}};
    for (int mode : {1, 2, 3, 4}) {
        ssc_bitmap *b = bitmap_of(free_bar, mode);
        auto pic = picture(b);
        EXPECT_EQ(pic[0], mode % 2 ? "########" : ".######.") << mode;
        lib_free(b);
    }
}

TEST_F(SscGlyph, HeadersPlanesAndAdjustment)
{
    // An empty path gives a header of zeros.
    path *empty = path_new(0);
    ssc_bitmap *e = ssc_path_to_bitmap(empty, SSC_NONZERO, nullptr, 3, 0.08, 0);
    ssc_bitmap *ea = ssc_path_to_alphamap(empty, SSC_NONZERO, nullptr, 3, 0.08);
    ASSERT_TRUE(e && ea);
    const i32 zero[5] = {};
    EXPECT_EQ(memcmp(e, zero, sizeof zero), 0);
    EXPECT_EQ(memcmp(ea, zero, sizeof zero), 0);
    lib_free(e);
    lib_free(ea);
    path_release(empty);
    // Winding counting with two overlapping contours of one orientation gives two planes: the
    // union and the overlap.
    t_shape two = {"two", {t_rect(0, 0, 6, 2), t_rect(3, 0, 9, 2)}};
    ssc_bitmap *w = bitmap_of(two, 0, 0, SSC_WINDING_COUNT);
    ASSERT_EQ(w->planes, 2);
    EXPECT_EQ(picture(w, 0)[1], "#########");
    EXPECT_EQ(picture(w, 1)[1], "...###...");
    lib_free(w);
    // A pixel centre exactly on a left edge is off without adjustment and on with 0.0078; one
    // on a right edge is on either way.
    t_shape r = {"r", {t_rect(2.5, 0.25, 6.5, 1.75)}};
    ssc_bitmap *plain = bitmap_of(r, 0), *adjusted = bitmap_of(r, 0, 0.0078);
    EXPECT_EQ(plain->x_origin, -2);
    EXPECT_EQ(picture(plain)[0], ".####");
    EXPECT_EQ(picture(adjusted)[0], "#####");
    lib_free(plain);
    lib_free(adjusted);
    // Modes above 6 give an empty bitmap of the box's size.
    ssc_bitmap *big = bitmap_of(r, 9);
    EXPECT_EQ(big->width, 5);
    EXPECT_EQ(big->height, 2);
    EXPECT_EQ(picture(big)[0], ".....");
    lib_free(big);
}

TEST_F(SscGlyph, AlphaMapsAgreeWithFreeTypesExactAreaCoverage)
{
    // Ours samples 16 lines per row and integrates across; FreeType integrates both ways.  A
    // nearly horizontal edge may be off by one sampling step (1/16), a pixel with two such edges
    // by two; on small glyphs almost every pixel holds an edge, so the mean is bounded at 1/64.
    for (int ppem : {9, 20})
        for (unsigned ch : {'a', 'g', 'W', '@'}) {
            ft_glyph g(serif_file, ppem, ch, false);
            path *p = t_make_path(g.shape);
            ssc_bitmap *a = ssc_path_to_alphamap(p, SSC_NONZERO, nullptr, 16, 0.02);
            ASSERT_NE(a, nullptr);
            std::vector<u8> ft = g.render(a, false);
            const u8 *ours = ssc_bitmap_rows(a);
            double worst = 0, sum = 0;
            for (int i = 0; i < a->width * a->height; i++) {
                double d = std::fabs(ours[i] - ft[i]) / 255.0;
                worst = std::max(worst, d);
                sum += d;
            }
            EXPECT_LE(worst, 2.0 / 16 + 1.0 / 255) << g.shape.name;
            EXPECT_LE(sum / (a->width * a->height), 1.0 / 64) << g.shape.name;
            lib_free(a);
            t_free_path(p);
        }
}

TEST_F(SscGlyph, StrokedRastersReachAsFarAsTheStroke)
{
    // A stroked glyph raster covers its path's box widened by the stroke's reach, and holds the
    // stroke's pixels and coverage.
    line_style ls = {};
    ls.stroke_width = 3;
    ls.miter_limit = 4;
    ls.line_join = 1;
    ls.line_cap = 2;
    ls.line_matrix[0] = 1.5, ls.line_matrix[3] = 1;
    t_shape z = {"z", {t_poly({10, 10, 30, 12, 14, 26})}, {true}};
    path *p = t_make_path(z);
    ssc_bitmap *b = ssc_path_to_bitmap(p, SSC_STROKED, &ls, 0, 0.08, 0);
    ssc_bitmap *a = ssc_path_to_alphamap(p, SSC_STROKED, &ls, 4, 0.08);
    ASSERT_TRUE(b && a);
    double h = ssc_stroke_halfwidth(&ls);
    EXPECT_EQ(-b->x_origin, (int)std::floor(10 - h));
    EXPECT_EQ(b->width, (int)std::ceil(30 + h) - (int)std::floor(10 - h));
    EXPECT_EQ(a->height, b->height);
    t_raster levels = t_scan_levels(p, SSC_STROKED, 64, 64, 1, &ls);
    t_raster cov = t_scan_coverage(p, SSC_STROKED, 64, 64, 4, 0.08, &ls);
    int ink = 0;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            int bx = x + b->x_origin, by = y + b->y_origin;
            bool inside = bx >= 0 && bx < b->width && by >= 0 && by < b->height;
            ASSERT_EQ(inside && bit(b, 0, bx, by), levels.at(x, y) != 0) << x << "," << y;
            int want = (int)(cov.at(x, y) * 255 + 0.5);
            ASSERT_EQ(inside ? ssc_bitmap_rows(a)[by * a->width + bx] : 0, want) << x << "," << y;
            ink += want > 0;
        }
    EXPECT_GT(ink, 80);
    lib_free(a);
    lib_free(b);
    t_free_path(p);
}

TEST_F(SscGlyph, BadRequestsAreRefused)
{
    t_shape huge = {"huge", {t_rect(0, 0, 1e6, 10)}};
    path *p = t_make_path(huge);
    EXPECT_EQ(ssc_path_to_bitmap(p, SSC_NONZERO, nullptr, 0, 0.08, 0), nullptr);
    EXPECT_EQ(err_code(), SSC_ERR_RASTER_SIZE);
    err_clear();
    EXPECT_EQ(ssc_path_to_alphamap(p, SSC_NONZERO, nullptr, 3, 0.08), nullptr);
    EXPECT_EQ(err_code(), SSC_ERR_RASTER_SIZE);
    err_clear();
    t_free_path(p);
    t_shape small = {"small", {t_rect(0, 0, 4, 4)}};
    p = t_make_path(small);
    EXPECT_EQ(ssc_path_to_bitmap(p, SSC_NONZERO, nullptr, -1, 0.08, 0), nullptr);
    EXPECT_EQ(ssc_path_to_bitmap(p, SSC_NONZERO, nullptr, 0, 0.08, NAN), nullptr);
    EXPECT_EQ(ssc_path_to_bitmap(p, SSC_STROKED, nullptr, 0, 0.08, 0), nullptr);
    EXPECT_EQ(err_code(), SSC_ERR_BAD_ARG);
    err_clear();
    p->components[0]->box.x1 = INFINITY;
    EXPECT_EQ(ssc_path_to_bitmap(p, SSC_NONZERO, nullptr, 0, 0.08, 0), nullptr);
    EXPECT_EQ(err_code(), SSC_ERR_BAD_PATH);
    err_clear();
    t_free_path(p);
}

TEST_F(SscGlyph, EveryFailedAllocationIsReported)
{
    // Each allocation of a dropout bitmap (both scans, gap tables, a transposed path) and of a
    // two-plane alpha map fails in turn: null with out of memory, nothing leaked.
    t_shape s = {"s", {t_rect(1, 1, 9, 9), t_rect(4, 2.6, 12, 2.9), t_rect(5, 5, 7, 12)}};
    path *p = t_make_path(s);
    for (int which = 0; which < 2; which++)
        for (int n = 1; n < 500; n++) {
            ssc_exit();
            ASSERT_EQ(ssc_init(), 1);
            pool_fail_at(rip.pool, n);
            ssc_bitmap *b = which ? ssc_path_to_alphamap(p, SSC_WINDING_COUNT, nullptr, 3, 0.08)
                                  : ssc_path_to_bitmap(p, SSC_WINDING_COUNT, nullptr, 4, 0.08, 0.0078);
            bool fired = !pool_fail_armed(rip.pool);
            pool_fail_at(rip.pool, 0);
            if (!fired) {
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(b->planes, 2);
                lib_free(b);
                break;
            }
            EXPECT_EQ(b, nullptr) << which << " " << n;
            EXPECT_EQ(err_code(), ERR_NO_MEMORY) << which << " " << n;
            err_clear();
            lib_free(b);
        }
    t_free_path(p);
}
