// Real fonts of the system through the driver, against independent readings of the same files:
// every glyph's unhinted outline against FreeType's, point for point in font units and segment for
// segment after scaling; metrics, kerning, character maps, vertical forms and the description
// against fontTools.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/path.h"
#include "tests/pfvra/ttf/ttf_support.h"

namespace {

const char *const real_fonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSerif-Italic.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationMono-Bold.ttf",
    "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf",
};

// What fontTools reads from one font.
struct oracle {
    std::map<int, std::pair<int, int>> hmtx, vmtx;   // glyph -> (advance, bearing)
    std::map<std::pair<int, int>, int> kern;
    std::map<int, int> cmap;                          // code -> glyph
    std::map<int, int> vert;                          // glyph -> vertical form
    std::map<std::string, std::string> info;
};

const std::map<std::string, oracle> &oracles()
{
    static std::map<std::string, oracle> all;
    if (!all.empty())
        return all;
    std::istringstream in(ttf_oracle_dump(std::vector<std::string>(std::begin(real_fonts), std::end(real_fonts))));
    oracle *o = nullptr;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string kind;
        l >> kind;
        int a = 0, b = 0, c = 0;
        if (kind == "font") {
            std::string path;
            l >> path;
            o = &all[path];
        } else if (kind == "i") {
            std::string k, v;
            l >> k >> v;
            o->info[k] = v;
        } else if (l >> a >> b) {
            l >> c;
            if (kind == "h") o->hmtx[a] = {b, c};
            if (kind == "v") o->vmtx[a] = {b, c};
            if (kind == "k") o->kern[{a, b}] = c;
            if (kind == "c") o->cmap[a] = b;
            if (kind == "s") o->vert[a] = b;
        }
    }
    return all;
}

class ttf_real_test : public pf_fs_test {
protected:
    void SetUp() override
    {
        pf_fs_test::SetUp();
        if (ttf_python().empty())
            GTEST_SKIP() << "no python with fontTools";
    }
};

// ---- Outlines ----

// An outline as plain numbers, one vector reused across glyphs: per contour a start marker and the
// start point, then per segment its kind and end (followed by its two controls for a curve);
// zero-length lines and contours without segments are left out.
enum { START = -1, LINE = 0, CURVE = 1 };
struct outline_numbers {
    std::vector<double> v;
    size_t contour_at = 0;   // where the open contour's marker is
    double x0 = 0, y0 = 0;

    void start(double x, double y)
    {
        end_contour();
        contour_at = v.size();
        v.insert(v.end(), {START, x, y});
        x0 = x, y0 = y;
    }
    void line(double x, double y)
    {
        if (x == x0 && y == y0)
            return;
        v.insert(v.end(), {LINE, x, y});
        x0 = x, y0 = y;
    }
    void curve(const double *p)   // end, control 1, control 2
    {
        v.push_back(CURVE);
        v.insert(v.end(), p, p + 6);
        x0 = p[0], y0 = p[1];
    }
    void end_contour()
    {
        if (v.size() == contour_at + 3 && !v.empty() && v[contour_at] == (double)START)
            v.resize(contour_at);
    }
};

void our_outline(const path *p, outline_numbers *o)
{
    o->v.clear();
    o->contour_at = 0;
    for (i32 k = 0; k < p->count; k++) {
        const path_component *c = p->components[k];
        const f32 *pts = c->points;
        o->start(pts[0], pts[1]);
        i32 at = 1;
        for (i32 s = 0; s < c->kind_count; s++) {
            if (c->kinds[s] == PATH_CURVE) {
                const double q[6] = {pts[2 * at + 4], pts[2 * at + 5], pts[2 * at], pts[2 * at + 1], pts[2 * at + 2],
                                     pts[2 * at + 3]};
                o->curve(q);
                at += 3;
            } else {
                o->line(pts[2 * at], pts[2 * at + 1]);
                at++;
            }
        }
    }
    o->end_contour();
}

// FreeType's outline decomposed and mapped by m (em units to pixels) with the font's units.
struct ft_walk {
    outline_numbers *o;
    double m[4], upem;
    void map(const FT_Vector *v, double *x, double *y) const
    {
        double u = v->x / upem, w = v->y / upem;
        *x = u * m[0] + w * m[2];
        *y = u * m[1] + w * m[3];
    }
};

int ft_move(const FT_Vector *to, void *user)
{
    ft_walk *w = (ft_walk *)user;
    double x, y;
    w->map(to, &x, &y);
    w->o->start(x, y);
    return 0;
}

int ft_line(const FT_Vector *to, void *user)
{
    ft_walk *w = (ft_walk *)user;
    double x, y;
    w->map(to, &x, &y);
    w->o->line(x, y);
    return 0;
}

// A quadratic piece as the cubic with controls two thirds of the way to the quadratic control.
int ft_conic(const FT_Vector *c, const FT_Vector *to, void *user)
{
    ft_walk *w = (ft_walk *)user;
    double qx, qy, x1, y1, x0 = w->o->x0, y0 = w->o->y0;
    w->map(c, &qx, &qy);
    w->map(to, &x1, &y1);
    const double q[6] = {x1, y1, x0 + 2.0 / 3 * (qx - x0), y0 + 2.0 / 3 * (qy - y0), x1 + 2.0 / 3 * (qx - x1),
                         y1 + 2.0 / 3 * (qy - y1)};
    w->o->curve(q);
    return 0;
}

int ft_cubic(const FT_Vector *, const FT_Vector *, const FT_Vector *, void *) { return 1; }

// The outline is doubled first, so that the midpoints FreeType makes between two controls are
// whole numbers and exact.
void ft_outline(FT_Face face, const double m[4], outline_numbers *o)
{
    o->v.clear();
    o->contour_at = 0;
    FT_Matrix twice = {0x20000, 0, 0, 0x20000};
    FT_Outline_Transform(&face->glyph->outline, &twice);
    ft_walk w = {o, {m[0], m[1], m[2], m[3]}, 2.0 * face->units_per_EM};
    FT_Outline_Funcs funcs = {ft_move, ft_line, ft_conic, ft_cubic, 0, 0};
    FT_Outline_Decompose(&face->glyph->outline, &funcs, &w);
    o->end_contour();
}

// The first place where two outlines differ by more than the tolerance, or -1.
long differs(const outline_numbers &a, const outline_numbers &b, double tolerance)
{
    if (a.v.size() != b.v.size())
        return (long)std::min(a.v.size(), b.v.size());
    for (size_t i = 0; i < a.v.size(); i++)
        if (std::fabs(a.v[i] - b.v[i]) > tolerance)
            return (long)i;
    return -1;
}

TEST_F(ttf_real_test, UnhintedOutlinesEqualFreeType)
{
    const f64 m[4] = {23.5, 3.25, -6.0, 21.0};   // scaled, sheared and turned a little
    const f32 request[3] = {0, 11.8f, 0};
    for (const char *file : real_fonts) {
        ttf_opened t;
        ASSERT_EQ(t.open(ttf_file_bytes(file), file), 0) << file << " " << err_code();
        FT_Face face;
        ASSERT_EQ(FT_New_Face(ttf_freetype(), file, 0, &face), 0);
        ttf_font *f = t.font();
        ASSERT_EQ(f->num_glyphs, face->num_glyphs);
        const f64 units[4] = {(f64)f->units_per_em, 0, 0, (f64)f->units_per_em};
        outline_numbers ours, theirs;
        for (int g = 0; g < f->num_glyphs; g++) {
            int hinted;
            ASSERT_EQ(ttf_load_glyph(f, g, units, 0, nullptr, &hinted), 1) << file << " glyph " << g << ": " << err_code();
            ASSERT_EQ(FT_Load_Glyph(face, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
            const FT_Outline &o = face->glyph->outline;
            const ttf_point_list *l = f->points;
            ASSERT_EQ(l->count, o.n_points) << file << " glyph " << g;
            ASSERT_EQ(l->contours, o.n_contours);
            for (int i = 0; i < l->count; i++) {
                bool same = std::fabs(l->points[i].x - o.points[i].x) < 1e-9 &&
                            std::fabs(l->points[i].y - o.points[i].y) < 1e-9 &&
                            (l->points[i].flags & TTF_POINT_ON_CURVE) == (o.tags[i] & 1);
                ASSERT_TRUE(same) << file << " glyph " << g << " point " << i;
            }
            for (int k = 0; k < o.n_contours; k++)
                ASSERT_TRUE(l->points[o.contours[k]].flags & TTF_POINT_CONTOUR_END) << file << " glyph " << g;
            // Paths of every glyph of the first two fonts, of every eighth glyph of the others.
            if (file != real_fonts[0] && file != real_fonts[4] && g % 8)
                continue;
            path *p = f->head.ops->glyph_path(&f->head, &f->glyph_offsets[g], m, 1, request, 1);
            ASSERT_NE(p, nullptr) << err_code();
            our_outline(p, &ours);
            path_release(p);
            ft_outline(face, m, &theirs);
            ASSERT_EQ(differs(ours, theirs, 1e-4), -1) << file << " glyph " << g;
        }
        FT_Done_Face(face);
    }
}

}  // namespace

// ---- Metrics, kerning, character maps, vertical forms, description ----

namespace {

TEST_F(ttf_real_test, MetricsKerningMapsAndFormsEqualFontTools)
{
    const f64 m[4] = {16, 0, 0, 16};
    for (const char *file : real_fonts) {
        const oracle &o = oracles().at(file);
        ttf_opened t;
        ASSERT_EQ(t.open(ttf_file_bytes(file), file), 0) << file << " " << err_code();
        ttf_font *f = t.font();
        fh_font *h = t.head();
        ASSERT_EQ((int)o.hmtx.size(), f->num_glyphs) << file;
        for (int g = 0; g < f->num_glyphs; g++) {
            i32 *raw = h->ops->raw_metrics(h, &f->glyph_offsets[g], 1);
            ASSERT_NE(raw, nullptr) << file << " glyph " << g;
            std::pair<int, int> hm = o.hmtx.at(g);
            bool same = raw[0] == hm.first && raw[3] == hm.second;
            if (!o.vmtx.empty())
                same = same && raw[1] == o.vmtx.at(g).first && raw[2] == o.vmtx.at(g).second;
            else
                same = same && raw[1] == f->units_per_em;
            lib_free(raw);
            ASSERT_TRUE(same) << file << " glyph " << g;
            auto v = o.vert.find(g);
            ASSERT_EQ(ttf_substitute(f, g, 0), v == o.vert.end() ? g : v->second) << file << " glyph " << g;
            ASSERT_EQ(ttf_substitute(f, g, 1), g);
        }
        // Kerning of every pair in the table, and of pairs next to them that are not.
        for (const auto &k : o.kern) {
            f32 dx, dy;
            ASSERT_EQ(h->ops->kern(&dx, &dy, h, k.first.first, k.first.second, m, 1), 1);
            ASSERT_FLOAT_EQ(dx, (f32)(k.second * 16.0 / f->units_per_em)) << file;
            ASSERT_EQ(dy, 0);
            int right = k.first.second + 1;
            if (!o.kern.count({k.first.first, right})) {
                ASSERT_EQ(h->ops->kern(&dx, &dy, h, k.first.first, right, m, 1), 1);
                ASSERT_EQ(dx, 0);
            }
        }
        // The character map as the font handler reads it: the first entry of a code wins.
        std::map<int, int> ours;
        for (i32 i = 0; i < h->codes->used; i++)
            ours.emplace(h->codes->entries[i].code, h->codes->entries[i].slot);
        for (const auto &c : o.cmap)
            ASSERT_EQ(ours.count(c.first) ? ours[c.first] : 0, c.second) << file << " code " << c.first;
        for (const auto &c : ours) {
            if (c.first != 0xFFFF && c.second != 0) {
                ASSERT_EQ(o.cmap.count(c.first), 1u) << file << " code " << c.first;
            }
        }
        // The description.
        font_description d;
        ASSERT_EQ(h->ops->info(h, &d), 1);
        const auto &i = o.info;
        EXPECT_STREQ(d.type, "TrueType");
        EXPECT_EQ(d.units_per_em, std::stoi(i.at("units_per_em")));
        EXPECT_EQ(d.ascender_units, std::stoi(i.at("ascender")));
        EXPECT_EQ(d.descender_units, std::stoi(i.at("descender")));
        EXPECT_DOUBLE_EQ(d.ascender, std::stod(i.at("ascender")) / d.units_per_em);
        EXPECT_EQ(d.line_gap, std::stoi(i.at("line_gap")));
        EXPECT_EQ(d.win_ascent, std::stoi(i.at("win_ascent")));
        EXPECT_EQ(d.win_descent, std::stoi(i.at("win_descent")));
        EXPECT_EQ(d.strikeout_pos, std::stoi(i.at("strikeout_pos")));
        EXPECT_EQ(d.strikeout_width, std::stoi(i.at("strikeout_width")));
        EXPECT_EQ(d.underline_pos, std::stoi(i.at("underline_pos")));
        EXPECT_EQ(d.underline_width, std::stoi(i.at("underline_width")));
        EXPECT_DOUBLE_EQ(d.italic_angle * 65536, std::stod(i.at("italic_angle_x65536")));
        char panose[21];
        for (int k = 0; k < 10; k++)
            snprintf(panose + 2 * k, 3, "%02x", d.panose[k]);
        EXPECT_EQ(panose, i.at("panose")) << file;
    }
}

}  // namespace
