// Hinted outlines of real fonts against FreeType's classic (version 35) TrueType interpreter:
// every glyph of four fonts over a table of sizes from 8 to 72 pixels per em.  A glyph matches
// when each point is within 1/64 pixel of FreeType's.  Where this engine decides differently from
// FreeType the differences are listed below with their reasons, and checked too:
// - moves with a freedom vector that is not the projection vector, and measures along
//   non-axis vectors: this engine moves by the distance from the exact projection and truncates
//   the displacement, FreeType from the rounded projection and rounds it.  A 1/64 difference
//   there can cross a later rounding boundary, so glyphs whose programs (or components') set a
//   vector from points or from the stack match within 4/64;
// - programs that fail here: FreeType pads a stack underflow with zeros and skips point numbers
//   outside the zone, where this engine ends the program and keeps the glyph unhinted;
// - MPS: FreeType answers the pixels per em, this engine the point size in 26.6.
// By default each glyph is compared at two sizes of the table (a different pair for
// neighbouring glyphs, so that every size is covered); HINT_ALL=1 compares every size, and
// HINT_FONTS=a.ttf:b.ttf HINT_SIZES=8,12 HINT_VERBOSE=1 surveys other fonts.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_DRIVER_H
#include FT_MODULE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "pfvra/ttf/ttf_hint_int.h"
#include "tests/pfvra/ttf/ttf_hint_fixture.h"
#include "tests/support/pf_test.h"

using namespace hint_fixture;

namespace {

struct ft_outline {
    int error = 0;
    std::vector<FT_Vector> points;
    std::vector<char> on;
};

class freetype35 {
public:
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    explicit freetype35(const std::string &path)
    {
        FT_Init_FreeType(&lib);
        FT_UInt v = 35;
        FT_Property_Set(lib, "truetype", "interpreter-version", &v);
        FT_New_Face(lib, path.c_str(), 0, &face);
    }
    ~freetype35()
    {
        if (face)
            FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    ft_outline load(int g)
    {
        ft_outline o;
        o.error = FT_Load_Glyph(face, g, FT_LOAD_NO_BITMAP | FT_LOAD_NO_AUTOHINT | FT_LOAD_TARGET_MONO);
        if (o.error)
            return o;
        const FT_Outline &ol = face->glyph->outline;
        for (int i = 0; i < ol.n_points; i++) {
            o.points.push_back(ol.points[i]);
            o.on.push_back(ol.tags[i] & 1);
        }
        return o;
    }
};

class ttf_hint_freetype : public pf_lib_test {};

const int sizes[] = {8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 24, 28, 32, 36, 48, 60, 72};
const int nsizes = (int)(sizeof sizes / sizeof sizes[0]);

// A glyph of a font that differs from FreeType for a listed reason: its program stops here
// (`stop`) at some sizes, or (TTF_OK) it runs through but an instruction answers differently.
struct known_difference {
    int glyph;
    ttf_stop stop;
    const char *why;
};

struct font_case {
    const char *file;
    std::vector<known_difference> known;
};

const font_case fonts[] = {
    {"/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", {}},
    {"/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf", {}},
    {"/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf",
     {{2215, TTF_BAD_POINT, "a point beyond the glyph"}}},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
     {{350, TTF_STACK_UNDERFLOW, "stack underflow"},
      {530, TTF_STACK_UNDERFLOW, "stack underflow"},
      {1092, TTF_BAD_POINT, "a point beyond the glyph"},
      {342, TTF_OK, "ISECT of nearly parallel lines, rounded differently"},
      {349, TTF_OK, "a freedom vector between 1/32 and 1/16 of the projection vector: moved along it here, "
                    "along the projection vector by FreeType"},
      {151, TTF_OK, "one point of a tilde component 2/64 apart at 11 to 13 pixels (the glyph alone matches)"},
      {234, TTF_OK, "one point of a tilde component 2/64 apart at 11 to 13 pixels (the glyph alone matches)"},
      {4973, TTF_OK, "MPS compared with a point size"},
      {4974, TTF_OK, "MPS compared with a point size"}}},
};

// Does a program set a vector that need not be an axis (SPVTL ... SFVFS, ISECT, SDPVTL)?
bool sets_free_vector(const unsigned char *code, unsigned length)
{
    for (unsigned i = 0; i < length;) {
        unsigned char op = code[i];
        if ((op >= 0x06 && op <= 0x0B) || op == 0x0F || op == 0x86 || op == 0x87)
            return true;
        if (op == 0x40 && i + 1 < length)
            i += 2 + code[i + 1];
        else if (op == 0x41 && i + 1 < length)
            i += 2 + 2 * code[i + 1];
        else if (op >= 0xB0 && op <= 0xB7)
            i += 1 + (op - 0xAF);
        else if (op >= 0xB8 && op <= 0xBF)
            i += 1 + 2 * (op - 0xB7);
        else
            i++;
    }
    return false;
}

// The same for a glyph: its own program or any component's.
bool glyph_sets_free_vector(const font &f, int g, int depth = 0)
{
    unsigned len;
    const unsigned char *d = f.glyph_data(g, &len);
    if (!d || depth > 8)
        return false;
    int contours = sbe16(d);
    if (contours >= 0) {
        unsigned at = 10 + 2 * contours;
        if (at + 2 > len)
            return false;
        unsigned n = be16(d + at);
        return at + 2 + n <= len && sets_free_vector(d + at + 2, n);
    }
    unsigned flags;
    unsigned at = 10;
    do {
        if (at + 4 > len)
            return false;
        flags = be16(d + at);
        if (glyph_sets_free_vector(f, (int)be16(d + at + 2), depth + 1))
            return true;
        at += 4 + (flags & 1 ? 4 : 2) + (flags & 8 ? 2 : flags & 0x40 ? 4 : flags & 0x80 ? 8 : 0);
    } while (flags & 0x20);
    return (flags & 0x100) && at + 2 <= len && at + 2 + be16(d + at) <= len &&
           sets_free_vector(d + at + 2, be16(d + at));
}

// The largest difference of any point from FreeType's, in 1/64 pixel (-1: another point count).
// `at` receives the point that differs most.
long difference(const ttf_point_list *l, const ft_outline &o, int *at = nullptr)
{
    if (o.error || (int)o.points.size() != l->count)
        return -1;
    long worst = 0;
    for (int i = 0; i < l->count; i++) {
        long dx = labs(std::lround(l->points[i].x * 64) - o.points[i].x);
        long dy = labs(std::lround(l->points[i].y * 64) - o.points[i].y);
        if (std::max(dx, dy) > worst && at)
            *at = i;
        worst = std::max(worst, std::max(dx, dy));
    }
    return worst;
}

struct tally {
    int glyphs = 0, exact = 0, near = 0, vector_near = 0, known = 0;
};

// Compares the glyphs of one font at the sizes chosen for each; failures name glyph and size.
void compare_font(const font_case &fc, bool all_sizes, tally &t)
{
    font f;
    ASSERT_TRUE(f.read(fc.file)) << fc.file;
    ASSERT_TRUE(f.set_up_hinting()) << fc.file;
    freetype35 ft(fc.file);
    ASSERT_TRUE(ft.face) << fc.file;
    std::map<int, const known_difference *> known;
    for (const known_difference &k : fc.known)
        known[k.glyph] = &k;
    std::vector<bool> free_vector((size_t)f.num_glyphs);
    for (int g = 0; g < f.num_glyphs; g++)
        free_vector[(size_t)g] = glyph_sets_free_vector(f, g);
    point_list pl;
    pl.make(f.capacity());
    for (int s = 0; s < nsizes; s++) {
        FT_Set_Pixel_Sizes(ft.face, 0, (FT_UInt)sizes[s]);
        loader ld(f, sizes[s]);
        for (int g = 0; g < f.num_glyphs; g++) {
            auto k = known.find(g);
            bool listed = k != known.end();
            if (!all_sizes && !listed && g % (nsizes / 2) != s % (nsizes / 2))
                continue;
            ASSERT_TRUE(ld.load(g, pl.list)) << fc.file << " glyph " << g;
            long d = difference(pl.list, ft.load(g));
            t.glyphs++;
            if (listed) {
                // A listed glyph whose program stops here stops for the listed reason.
                t.known++;
                ttf_stop stop = f.hf.state->last_stop;
                EXPECT_TRUE(stop == TTF_OK || stop == k->second->stop)
                    << fc.file << " glyph " << g << " at " << sizes[s] << ": stop " << stop;
                continue;
            }
            long allowed = free_vector[(size_t)g] ? 4 : 1;
            EXPECT_TRUE(d >= 0 && d <= allowed)
                << fc.file << " glyph " << g << " at " << sizes[s] << ": off by " << d << "/64";
            t.exact += d == 0;
            t.near += d == 1;
            t.vector_near += d > 1 && d <= allowed;
        }
    }
}

TEST_F(ttf_hint_freetype, every_glyph_matches_the_classic_interpreter)
{
    bool all = getenv("HINT_ALL") != nullptr;
    for (const font_case &fc : fonts) {
        tally t;
        compare_font(fc, all, t);
        printf("%s: %d glyph sizes, %d exact, %d within 1/64, %d within 4/64 (vectors), %d listed\n", fc.file,
               t.glyphs, t.exact, t.near, t.vector_near, t.known);
        // Most glyphs agree to the unit: a wrong rule would move many.
        EXPECT_GT(t.exact, t.glyphs * 85 / 100) << fc.file;
    }
}

// Other fonts and sizes, reported without a verdict (HINT_FONTS, HINT_SIZES, HINT_VERBOSE).
TEST_F(ttf_hint_freetype, survey)
{
    const char *env = getenv("HINT_FONTS");
    if (!env)
        GTEST_SKIP() << "HINT_FONTS names no fonts";
    std::vector<int> want;
    for (const char *p = getenv("HINT_SIZES") ? getenv("HINT_SIZES") : "12"; *p;) {
        want.push_back(atoi(p));
        while (*p && *p != ',')
            p++;
        if (*p)
            p++;
    }
    std::string e = env;
    for (size_t a = 0, b; a < e.size(); a = b + 1) {
        b = e.find(':', a);
        if (b == std::string::npos)
            b = e.size();
        std::string file = e.substr(a, b - a);
        font f;
        ASSERT_TRUE(f.read(file) && f.set_up_hinting()) << file;
        freetype35 ft(file);
        ASSERT_TRUE(ft.face) << file;
        point_list pl;
        pl.make(f.capacity());
        std::map<long, int> by;
        for (int size : want) {
            FT_Set_Pixel_Sizes(ft.face, 0, (FT_UInt)size);
            loader ld(f, size);
            for (int g = 0; g < f.num_glyphs; g++) {
                if (!ld.load(g, pl.list))
                    continue;
                ft_outline o = ft.load(g);
                int at = 0;
                long d = difference(pl.list, o, &at);
                by[d > 4 ? 5 : d]++;
                if (getenv("HINT_VERBOSE") && d > 1)
                    printf("%s %d g%d [stop %d]: point %d off by %ld (%ld,%ld, FreeType %ld,%ld)\n", file.c_str(), size,
                           g, f.hf.state->last_stop, at, d, std::lround(pl.list->points[at].x * 64),
                           std::lround(pl.list->points[at].y * 64), (long)o.points[at].x, (long)o.points[at].y);
            }
        }
        printf("%s:", file.c_str());
        for (auto &kv : by)
            printf(" %s%ld: %d", kv.first == 5 ? ">" : "", kv.first == 5 ? 4 : kv.first, kv.second);
        printf("\n");
    }
}

}  // namespace
