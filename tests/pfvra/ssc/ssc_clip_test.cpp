// The clip stack: clipped fills against an independent point-in-every-path test at each pixel
// centre (and against exact inside lengths per sub-scanline with antialiasing), for nested
// path and box clips under both fill rules, inverted clips and the level rules.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/paint.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/ssc/ssc_private.h"
#include "tests/support/pf_test.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "tests/pfvra/ssc/ssc_testpaths.h"

class SscClip : public ssc_test {};

namespace {

const int W = 64, H = 64, TOP = -3;

// One clip of a nest: a shape under a fill rule (or a box), possibly inverted.
struct t_clip {
    t_shape shape;
    int mode;
    bool inverted;
    bool box;  // shape is one rectangle given as a box source
    double bx[4];
};

// The sources of a nest, advanced a scanline at a time in the render loop's order.
struct nest {
    std::vector<path *> paths;
    std::vector<ssc_sorted_entry *> sorted;
    std::vector<ssc_clip_source *> src;
    ssc_clipper *clipper = nullptr;

    nest(const std::vector<t_clip> &clips, int samples, int clip_samples)
    {
        clipper = ssc_clipper_new(clip_samples);
        for (const auto &c : clips) {
            if (c.box) {
                src.push_back(ssc_clip_box_new(c.bx, clip_samples, TOP, 7, c.inverted));
                continue;
            }
            paths.push_back(t_make_path(c.shape));
            sorted.push_back(ssc_sort_path(paths.back(), 0, nullptr));
            src.push_back(ssc_clip_path_new(sorted.back(), c.mode, nullptr, clip_samples, 0.25, nullptr, TOP, c.inverted));
        }
    }
    ~nest()
    {
        for (auto *s : src)
            ssc_clip_free(s);
        for (auto *s : sorted)
            ssc_free_path(s);
        for (auto *p : paths)
            t_free_path(p);
        ssc_clipper_free(clipper);
    }
    // Pushes every source's region for the next scanline; the caller then pops them.
    void push_row(void)
    {
        for (auto *s : src) {
            ASSERT_EQ(ssc_clip_next(s), 1);
            ASSERT_EQ(ssc_clip_push(clipper, s), 1);
        }
    }
    void pop_row(void)
    {
        for (size_t i = 0; i < src.size(); i++)
            ssc_clip_pop(clipper);
        EXPECT_EQ(ssc_clip_level(clipper), 0);
    }
};

// Levels of a fill clipped by a nest, rows 0..H-1.
t_raster clipped_levels(const t_shape &fill, int mode, const std::vector<t_clip> &clips, int samples, int clip_samples)
{
    t_raster r(W, H);
    nest n(clips, samples, clip_samples);
    path *p = t_make_path(fill);
    ssc_sorted_entry *s = ssc_sort_path(p, 0, nullptr);
    ssc_converter *c = ssc_new(s, mode, nullptr, samples, 0.25, nullptr, TOP, n.clipper, 0, 0, 0);
    EXPECT_NE(c, nullptr);
    for (int y = TOP; y < H && c; y++) {
        n.push_row();
        i32 cnt = 0;
        const ssc_run *runs = ssc_next_level_runs(c, &cnt);
        EXPECT_NE(runs, nullptr);
        for (i32 i = 0; i < cnt && y >= 0; i++)
            for (int x = std::max(0, runs[i].x); x < std::min(W, runs[i].x + runs[i].count); x++)
                r.at(x, y) = runs[i].value;
        n.pop_row();
    }
    ssc_free(c);
    ssc_free_path(s);
    t_free_path(p);
    return r;
}

// Inside test of one clip at a point by the winding oracle on its flattened outline.
struct clip_oracle {
    std::vector<std::vector<double>> polys;
    const t_clip *clip;
    bool inside(double x, double y) const
    {
        bool in;
        if (clip->box)
            in = clip->bx[0] < x && x <= clip->bx[2] && clip->bx[1] < y && y <= clip->bx[3];
        else
            in = t_level(t_winding(polys, x, y), clip->mode == SSC_ODD_EVEN ? SSC_ODD_EVEN : SSC_NONZERO) != 0;
        return clip->inverted ? !in : in;
    }
};

std::vector<clip_oracle> oracles(const std::vector<t_clip> &clips)
{
    std::vector<clip_oracle> out;
    for (const auto &c : clips) {
        clip_oracle o = {{}, &c};
        if (!c.box) {
            path *p = t_make_path(c.shape);
            o.polys = t_outline(p, 0.25);
            t_free_path(p);
        }
        out.push_back(o);
    }
    return out;
}

t_clip path_clip(const t_shape &s, int mode, bool inverted = false) { return {s, mode, inverted, false, {}}; }
t_clip box_clip(double x0, double y0, double x1, double y1, bool inverted = false)
{
    return {{}, 0, inverted, true, {x0, y0, x1, y1}};
}

}  // namespace

TEST_F(SscClip, NestedClipsEqualPointInEveryPathAtPixelCentres)
{
    // Fills of table and random shapes under both fill rules, clipped by nests of one to three
    // path and box clips (one of them inverted in some nests), against the point-in-path oracle.
    auto shapes = t_shape_table();
    std::vector<std::vector<t_clip>> nests = {
        {path_clip(shapes[6], SSC_ODD_EVEN)},
        {path_clip(shapes[15], SSC_NONZERO), path_clip(shapes[7], SSC_ODD_EVEN)},
        {path_clip(shapes[14], SSC_NONZERO), path_clip(shapes[10], SSC_WINDING_COUNT), box_clip(5.5, 2.25, 50.5, 61)},
        {box_clip(3, 2.5, 40.5, 60), path_clip(shapes[16], SSC_NONZERO, true)},
        {path_clip(t_random_shape(5), SSC_NONZERO), path_clip(t_random_shape(6), SSC_ODD_EVEN, true),
         path_clip(shapes[8], SSC_ODD_EVEN)},
    };
    for (unsigned seed = 1; seed <= 3; seed++)
        nests.push_back({path_clip(t_random_shape(100 + seed), seed % 2 ? SSC_ODD_EVEN : SSC_NONZERO, seed % 3 == 0),
                         path_clip(t_random_shape(200 + seed), seed % 2 ? SSC_NONZERO : SSC_ODD_EVEN)});
    std::vector<t_shape> fills = {shapes[6], shapes[15], shapes[16], t_random_shape(7)};
    std::vector<std::vector<int>> winding;  // of each fill at each pixel centre
    for (const auto &f : fills) {
        path *p = t_make_path(f);
        auto polys = t_outline(p, 0.25);
        t_free_path(p);
        winding.emplace_back();
        for (int i = 0; i < W * H; i++)
            winding.back().push_back(t_winding(polys, i % W + 0.5, i / W + 0.5));
    }
    for (size_t ni = 0; ni < nests.size(); ni++) {
        auto orc = oracles(nests[ni]);
        std::vector<bool> in_clips(W * H, true);
        for (int i = 0; i < W * H; i++)
            for (const auto &o : orc)
                in_clips[i] = in_clips[i] && o.inside(i % W + 0.5, i / W + 0.5);
        for (size_t fi = 0; fi < fills.size(); fi++)
            for (int mode : {SSC_ODD_EVEN, SSC_NONZERO}) {
                t_raster got = clipped_levels(fills[fi], mode, nests[ni], 1, 1);
                int bad = 0;
                for (int i = 0; i < W * H; i++) {
                    bool want = t_level(winding[fi][i], mode) != 0 && in_clips[i];
                    if ((got.v[i] != 0) != want && bad++ < 3)
                        ADD_FAILURE() << "nest " << ni << " fill " << fills[fi].name << " mode " << mode << " pixel "
                                      << i % W << "," << i / W << " got " << got.v[i];
                }
            }
    }
}

namespace {

typedef std::vector<std::pair<double, double>> ivs;

ivs meet(const ivs &a, const ivs &b)
{
    ivs out;
    for (const auto &p : a)
        for (const auto &q : b) {
            double lo = std::max(p.first, q.first), hi = std::min(p.second, q.second);
            if (hi > lo)
                out.push_back({lo, hi});
        }
    return out;
}

ivs complement(const ivs &a)
{
    ivs out;
    double at = -1e9;
    for (const auto &p : a) {
        out.push_back({at, p.first});
        at = p.second;
    }
    out.push_back({at, 1e9});
    return out;
}

ivs line_of(const std::vector<std::vector<double>> &polys, double cy, int mode)
{
    ivs out;
    for (const auto &iv : t_line_intervals(polys, cy, mode))
        out.push_back({iv.a, iv.b});
    return out;
}

// Coverage of plane 0 of a fill clipped by a nest, with `samples` sub-scanlines.
t_raster clipped_coverage(const t_shape &fill, int mode, const std::vector<t_clip> &clips, int samples)
{
    t_raster r(W, H);
    nest n(clips, samples, samples);
    path *p = t_make_path(fill);
    ssc_sorted_entry *s = ssc_sort_path(p, 0, nullptr);
    ssc_converter *c = ssc_new(s, mode, nullptr, samples, 0.25, nullptr, TOP, n.clipper, 0, 0, 0);
    for (int y = TOP; y < H; y++) {
        n.push_row();
        i32 k = ssc_next_coverage(c);
        EXPECT_GE(k, 0);
        i32 cnt = 0;
        const ssc_cov_run *runs = k > 0 ? ssc_coverage_list(0, &cnt) : nullptr;
        for (i32 i = 0; i < cnt && y >= 0; i++)
            for (int x = std::max(0, runs[i].x); x < std::min(W, runs[i].x + runs[i].count); x++)
                r.at(x, y) = runs[i].coverage;
        n.pop_row();
    }
    ssc_free(c);
    ssc_free_path(s);
    t_free_path(p);
    return r;
}

}  // namespace

TEST_F(SscClip, AntialiasedClippedCoverageEqualsExactInsideLengths)
{
    auto shapes = t_shape_table();
    std::vector<std::vector<t_clip>> nests = {
        {path_clip(shapes[14], SSC_NONZERO), box_clip(5.3, 2.6, 50.75, 61.1, true)},
        {path_clip(t_random_shape(11), SSC_ODD_EVEN), path_clip(shapes[6], SSC_NONZERO, true)},
    };
    for (const auto &clips : nests)
        for (const auto &f : {shapes[15], t_random_shape(12)})
            for (int samples : {3, 4}) {
                t_raster got = clipped_coverage(f, SSC_NONZERO, clips, samples);
                path *p = t_make_path(f);
                auto polys = t_outline(p, 0.25);
                t_free_path(p);
                auto orc = oracles(clips);
                t_raster want(W, H);
                for (int y = 0; y < H; y++)
                    for (int i = 0; i < samples; i++) {
                        double cy = y + (i + 0.5) / samples;
                        ivs in = line_of(polys, cy, SSC_NONZERO);
                        for (const auto &o : orc) {
                            ivs c;
                            if (o.clip->box) {
                                if (o.clip->bx[1] < cy && cy <= o.clip->bx[3])
                                    c.push_back({o.clip->bx[0], o.clip->bx[2]});
                            } else {
                                c = line_of(o.polys, cy, o.clip->mode == SSC_ODD_EVEN ? SSC_ODD_EVEN : SSC_NONZERO);
                            }
                            in = meet(in, o.clip->inverted ? complement(c) : c);
                        }
                        for (const auto &iv : in)
                            for (int x = std::max(0, (int)std::floor(iv.first)); x < std::min(W, (int)std::ceil(iv.second)); x++)
                                want.at(x, y) += std::max(0.0, std::min(iv.second, x + 1.0) - std::max(iv.first, (double)x)) / samples;
                    }
                int bad = 0;
                for (size_t i = 0; i < got.v.size(); i++) {
                    bool ok = got.v[i] == 0 ? want.v[i] < 1.0 / 256 + 1e-9 : std::fabs(got.v[i] - want.v[i]) <= 1e-5;
                    if (!ok && bad++ < 3)
                        ADD_FAILURE() << f.name << " samples " << samples << " pixel " << i % W << "," << i / W << " got "
                                      << got.v[i] << " want " << want.v[i];
                }
            }
}

TEST_F(SscClip, LevelRules)
{
    auto shapes = t_shape_table();
    t_shape fill = shapes[14];
    path *p = t_make_path(fill);
    t_raster plain = t_scan_levels(p, SSC_NONZERO, W, H);
    t_free_path(p);
    // Level 0 clips nothing: a converter with a clipper nobody pushes on is the plain fill.
    EXPECT_EQ(clipped_levels(fill, SSC_NONZERO, {}, 1, 1).v, plain.v);
    // Two nested boxes that do not overlap leave nothing.
    t_raster none = clipped_levels(fill, SSC_NONZERO, {box_clip(0, 0, 20, 64), box_clip(30, 0, 64, 64)}, 1, 1);
    EXPECT_EQ(std::count(none.v.begin(), none.v.end(), 0.0), W * H);
    // An inverted clip removes its region: the fill minus a ring.
    t_raster cut = clipped_levels(fill, SSC_NONZERO, {path_clip(shapes[15], SSC_NONZERO, true)}, 1, 1);
    path *ring = t_make_path(shapes[15]);
    auto ring_polys = t_outline(ring, 0.25);
    t_free_path(ring);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            ASSERT_EQ(cut.at(x, y), plain.at(x, y) && !t_winding(ring_polys, x + 0.5, y + 0.5)) << x << "," << y;
}

TEST_F(SscClip, AnObjectWithoutAntialiasingOnAnAntialiasedPageUsesTheMiddleSubScanline)
{
    // With 3 samples the middle sub-scanline is sampled at the pixel centre, so a plain fill
    // clipped on a 3-sample clipper equals the point-in-both test at pixel centres.
    auto shapes = t_shape_table();
    std::vector<t_clip> clips = {path_clip(shapes[7], SSC_ODD_EVEN)};
    t_raster got = clipped_levels(shapes[14], SSC_NONZERO, clips, 1, 3);
    t_raster want = clipped_levels(shapes[14], SSC_NONZERO, clips, 1, 1);
    EXPECT_EQ(got.v, want.v);
    EXPECT_GT(std::count(got.v.begin(), got.v.end(), 1.0), 100);
}

TEST_F(SscClip, BoxSourcesAndBoxClipsAgreeWithPathsOfTheSameBox)
{
    // A box clip equals a path clip of the same rectangle, and a box run source under a clipper
    // equals a path converter of the same rectangle under it, with and without antialiasing.
    const double b[4] = {6.375, 4.75, 51.5, 40.125};  // exact in f32, as path points are
    t_shape rect = {"rect", {t_rect(b[0], b[1], b[2], b[3])}};
    auto shapes = t_shape_table();
    std::vector<t_clip> by_box = {box_clip(b[0], b[1], b[2], b[3])}, by_path = {path_clip(rect, SSC_NONZERO)};
    for (int samples : {1, 3}) {
        EXPECT_EQ(clipped_levels(shapes[15], SSC_ODD_EVEN, by_box, 1, samples).v,
                  clipped_levels(shapes[15], SSC_ODD_EVEN, by_path, 1, samples).v);
        if (samples > 1) {
            EXPECT_EQ(clipped_coverage(shapes[16], SSC_NONZERO, by_box, samples).v,
                      clipped_coverage(shapes[16], SSC_NONZERO, by_path, samples).v);
        }
    }
    // Box run sources under a ring clip against a path converter of the box under the same clip.
    std::vector<t_clip> ring = {path_clip(shapes[15], SSC_NONZERO)};
    for (int samples : {0, 3}) {
        nest n(ring, 1, samples ? samples : 1);
        ssc_box_source *src = ssc_box_new(b, samples, TOP, n.clipper);
        ASSERT_NE(src, nullptr);
        t_raster got(W, H);
        for (int y = TOP; y < H; y++) {
            n.push_row();
            i32 cnt = 0;
            const void *runs = ssc_box_next(src, &cnt);
            ASSERT_NE(runs, nullptr);
            for (i32 i = 0; i < cnt && y >= 0; i++) {
                i32 x0 = samples ? ((const ssc_cov_run *)runs)[i].x : ((const ssc_run *)runs)[i].x;
                i32 k = samples ? ((const ssc_cov_run *)runs)[i].count : ((const ssc_run *)runs)[i].count;
                double v = samples ? ((const ssc_cov_run *)runs)[i].coverage : 1;
                for (int x = std::max(0, x0); x < std::min(W, x0 + k); x++)
                    got.at(x, y) = v;
            }
            n.pop_row();
        }
        ssc_box_free(src);
        t_raster want = samples ? clipped_coverage(rect, SSC_NONZERO, ring, samples)
                                : clipped_levels(rect, SSC_NONZERO, ring, 1, 1);
        for (size_t i = 0; i < got.v.size(); i++)
            ASSERT_NEAR(got.v[i], want.v[i], 1e-6) << "samples " << samples << " pixel " << i % W << "," << i / W;
    }
}

TEST_F(SscClip, StrokedClipRegionIsTheStroke)
{
    // A clip by a stroke leaves the fill where the stroke covers pixel centres.
    auto shapes = t_shape_table();
    line_style ls = {};
    ls.stroke_width = 6;
    ls.miter_limit = 10;
    ls.line_join = 0;
    ls.line_cap = 0;
    ls.line_matrix[0] = ls.line_matrix[3] = 1;
    t_shape star = shapes[6];
    path *sp = t_make_path(star);
    t_raster stroke = t_scan_levels(sp, SSC_STROKED, W, H, 1, &ls);
    ssc_sorted_entry *ss = ssc_sort_path(sp, ssc_stroke_halfwidth(&ls), nullptr);
    ssc_clip_source *src = ssc_clip_path_new(ss, SSC_STROKED, &ls, 1, 0.25, nullptr, TOP, 0);
    ssc_clipper *cl = ssc_clipper_new(1);
    path *fp = t_make_path(shapes[14]);
    t_raster fill = t_scan_levels(fp, SSC_NONZERO, W, H);
    ssc_sorted_entry *fs = ssc_sort_path(fp, 0, nullptr);
    ssc_converter *c = ssc_new(fs, SSC_NONZERO, nullptr, 1, 0.25, nullptr, TOP, cl, 0, 0, 0);
    int covered = 0;
    for (int y = TOP; y < H; y++) {
        ASSERT_EQ(ssc_clip_next(src), 1);
        ASSERT_EQ(ssc_clip_push(cl, src), 1);
        i32 n = 0;
        const ssc_run *r = ssc_next_level_runs(c, &n);
        ASSERT_NE(r, nullptr);
        std::vector<double> row(W);
        for (i32 i = 0; i < n; i++)
            for (int x = std::max(0, r[i].x); x < std::min(W, r[i].x + r[i].count); x++)
                row[x] = 1;
        for (int x = 0; y >= 0 && x < W; x++) {
            ASSERT_EQ(row[x], fill.at(x, y) * stroke.at(x, y)) << x << "," << y;
            covered += row[x] != 0;
        }
        ssc_clip_pop(cl);
    }
    EXPECT_GT(covered, 200);
    ssc_free(c);
    ssc_free_path(fs);
    t_free_path(fp);
    ssc_clipper_free(cl);
    ssc_clip_free(src);
    ssc_free_path(ss);
    t_free_path(sp);
}

TEST_F(SscClip, EveryFailedAllocationLeavesTheLevelAsItWas)
{
    // Each allocation of making a clipper, a source, its scanline and three pushes fails in
    // turn: the failing call reports out of memory, a failed push leaves the level unchanged,
    // and everything is freed.
    auto shapes = t_shape_table();
    path *p = t_make_path(shapes[15]);
    const double box[4] = {2, 2, 40, 40};
    for (int n = 1; n < 400; n++) {
        ssc_exit();
        ASSERT_EQ(ssc_init(), 1);
        pool_fail_at(rip.pool, n);
        ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
        ssc_clipper *cl = sorted ? ssc_clipper_new(3) : nullptr;
        ssc_clip_source *a = cl ? ssc_clip_path_new(sorted, SSC_NONZERO, nullptr, 3, 0.25, nullptr, 20, 0) : nullptr;
        ssc_clip_source *b = a ? ssc_clip_box_new(box, 3, 20, 0, 1) : nullptr;
        int ok = b && ssc_clip_next(a) && ssc_clip_next(b);
        int pushed = 0;
        for (int i = 0; ok && i < 3; i++) {
            int before = ssc_clip_level(cl);
            ok = ssc_clip_push(cl, i % 2 ? b : a);
            EXPECT_EQ(ssc_clip_level(cl), before + ok);
            pushed += ok;
        }
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!ok) {
            EXPECT_EQ(err_code(), ERR_NO_MEMORY) << n;
            err_clear();
        }
        ssc_clip_free(b);
        ssc_clip_free(a);
        ssc_clipper_free(cl);
        ssc_free_path(sorted);
        if (!fired) {
            EXPECT_EQ(pushed, 3);
            break;
        }
    }
    t_free_path(p);
}

// Two clip lists intersected with the fast paths on and off give the same list, for every pair
// of single intervals with ends among five values (overlaps, nesting, touching ends, shared
// starts, empty intervals) under every pair of start flags, and for lists of other lengths.
TEST_F(SscClip, IntersectionFastPathEqualsTheGeneralLoop)
{
    std::vector<std::vector<double>> lists = {{}, {1}, {0, 4}, {1, 3, 4}, {0, 1, 2, 3}, {1, 1, 3, 4}};
    for (int a0 = 0; a0 < 5; a0++)
        for (int a1 = 0; a1 < 5; a1++)
            lists.push_back({(double)a0, (double)a1});
    ssc_vec<f64> fast{}, plain{};
    int fast_cases = 0;
    for (const auto &a : lists)
        for (const auto &b : lists)
            for (int flags = 0; flags < 4; flags++) {
                int sa = flags & 1, sb = flags >> 1;
                ssc_clip_fast_paths = 1;
                ASSERT_EQ(ssc_clip_intersect(fast, a.data(), (i32)a.size(), sa, b.data(), (i32)b.size(), sb), 1);
                ssc_clip_fast_paths = 0;
                ASSERT_EQ(ssc_clip_intersect(plain, a.data(), (i32)a.size(), sa, b.data(), (i32)b.size(), sb), 1);
                ssc_clip_fast_paths = 1;
                std::vector<double> f(fast.v, fast.v + fast.n), g(plain.v, plain.v + plain.n);
                EXPECT_EQ(f, g) << "a " << ::testing::PrintToString(a) << " b " << ::testing::PrintToString(b)
                                << " starts " << sa << sb;
                fast_cases += a.size() == 2 && b.size() == 2 && !flags && a[0] < a[1] && b[0] < b[1];
            }
    EXPECT_EQ(fast_cases, 121);
    vec_free(fast);
    vec_free(plain);
}

// A crossing list clipped by a clip list with the fast paths on and off gives the same list, for
// every single interval of state 1, 2 or -1 and every single clip interval with ends among five
// values, under both start flags, and for lists of other lengths and states.
TEST_F(SscClip, ClippedListFastPathEqualsTheGeneralLoop)
{
    std::vector<std::vector<ssc_xing>> ins = {{}, {{1, 1}}, {{0, 1}, {2, 1}}, {{1, 1}, {3, -1}, {4, 0}},
                                              {{0, 0}, {2, 0}}, {{0, 1}, {1, 0}, {2, 1}, {3, 0}}};
    std::vector<std::vector<double>> clips = {{}, {1}, {1, 3, 4}, {0, 1, 2, 3}};
    for (int e0 = 0; e0 < 5; e0++)
        for (int e1 = 0; e1 < 5; e1++) {
            clips.push_back({(double)e0, (double)e1});
            for (int v : {1, 2, -1})
                ins.push_back({{(double)e0, v}, {(double)e1, 0}});
        }
    ssc_vec<ssc_xing> in{}, fast{}, plain{};
    int fast_cases = 0;
    for (const auto &l : ins)
        for (const auto &c : clips)
            for (int start = 0; start < 2; start++) {
                ASSERT_EQ(vec_reserve(in, (i64)l.size() + 1), 1);
                std::copy(l.begin(), l.end(), in.v);
                in.n = (i32)l.size();
                ssc_clip_fast_paths = 1;
                ASSERT_EQ(ssc_clip_list(fast, in, c.data(), (i32)c.size(), start), 1);
                ssc_clip_fast_paths = 0;
                ASSERT_EQ(ssc_clip_list(plain, in, c.data(), (i32)c.size(), start), 1);
                ssc_clip_fast_paths = 1;
                std::vector<std::pair<double, int>> f, g;
                for (i32 i = 0; i < fast.n; i++)
                    f.push_back({fast.v[i].x, fast.v[i].value});
                for (i32 i = 0; i < plain.n; i++)
                    g.push_back({plain.v[i].x, plain.v[i].value});
                EXPECT_EQ(f, g) << "list " << ::testing::PrintToString(g) << " clip " << ::testing::PrintToString(c)
                                << " start " << start;
                fast_cases += l.size() == 2 && c.size() == 2 && !start && l[0].value && !l[1].value &&
                              l[0].x < l[1].x && c[0] < c[1];
            }
    EXPECT_EQ(fast_cases, 300);
    vec_free(in);
    vec_free(fast);
    vec_free(plain);
}
