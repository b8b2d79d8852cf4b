// The clip stack and its sources.  Clipping works on crossing lists, before runs are formed: a
// clip list is a sorted list of x values that alternate between outside and inside, with a
// start flag that says whether the area left of its first x is inside.  Each level of the stack
// holds one such list per sub-scanline: the level below intersected with one clip region on the
// current scanline.  Level 0 has empty lists and the start flag set, so it clips nothing.
//
// A pixel or sub-scanline position x is inside a clip list's interval from a to b when
// a < x <= b, the rule the fill uses, so a clipped fill covers exactly the pixel centres that
// both the fill and every clip region cover.
#include "pfvra/general/lib_pool.h"
#include "pfvra/ssc/ssc_private.h"

#include <algorithm>

// One level: `samples` clip lists (allocated on first use) and the start flag.
struct clip_level {
    ssc_vec<f64> *lists;
    i32 start;
};

struct ssc_clipper {
    i32 samples;
    ssc_vec<clip_level> levels;
    i32 current;
};

#define SOURCE_PATH 0
#define SOURCE_BOX 1

// Box sources remember whether their lists are still untouched, hold the partial sampling of a
// first or last row, or hold the full interval of the middle rows.
#define BOX_UNTOUCHED 0
#define BOX_PARTIAL 1
#define BOX_FULL 2

struct ssc_clip_source {
    i32 kind;
    i32 inverted;
    i32 samples;
    i32 tag;
    ssc_vec<ssc_xing> lists[SSC_MAX_SAMPLES];  // the crossings' x; their values are not read
    ssc_converter *conv;  // path sources
    i32 state;            // box sources
    f64 x0, x1, y0, y1;
    i32 first, last, row;
};

// The sub-scanline lists of a clipper or source: at least 1; 0 after 1305003 for more than a
// converter takes.
static i32 usable_samples(i32 samples)
{
    if (samples > SSC_MAX_SAMPLES)
        return err_fail(SSC_ERR_BAD_ARG);
    return samples < 1 ? 1 : samples;
}

ssc_clipper *ssc_clipper_new(i32 samples)
{
    samples = usable_samples(samples);
    if (!samples)
        return nullptr;
    auto *c = (ssc_clipper *)lib_calloc_or_fail(1, sizeof(ssc_clipper));
    if (!c)
        return nullptr;
    c->samples = samples;
    if (!vec_reserve(c->levels, 15)) {
        lib_free(c);
        return nullptr;
    }
    for (i32 i = 0; i < c->levels.cap; i++)
        c->levels.v[i] = {nullptr, 0};
    c->levels.n = 1;
    c->levels.v[0].start = 1;
    return c;
}

void ssc_clipper_free(ssc_clipper *c)
{
    if (!c)
        return;
    for (i32 i = 0; i < c->levels.n; i++) {
        ssc_vec<f64> *l = c->levels.v[i].lists;
        for (i32 j = 0; l && j < c->samples; j++)
            vec_free(l[j]);
        lib_free(l);
    }
    vec_free(c->levels);
    lib_free(c);
}

i32 ssc_clip_level(const ssc_clipper *c) { return c ? c->current : 0; }

void ssc_clip_pop(ssc_clipper *c)
{
    if (c && c->current > 0)
        c->current--;
}

// The slot above the current level, with its lists; null after 902025.
static clip_level *next_slot(ssc_clipper *c)
{
    i32 want = c->current + 2;
    if (want > c->levels.cap) {
        i32 old = c->levels.cap;
        if (!vec_reserve(c->levels, (i64)old * 2))
            return nullptr;
        for (i32 i = old; i < c->levels.cap; i++)
            c->levels.v[i] = {nullptr, 0};
    }
    c->levels.n = std::max(c->levels.n, want);
    clip_level *s = &c->levels.v[c->current + 1];
    if (!s->lists) {
        s->lists = (ssc_vec<f64> *)lib_calloc_or_fail((u32)c->samples, sizeof(ssc_vec<f64>));
        if (!s->lists)
            return nullptr;
    }
    return s;
}

int ssc_clip_fast_paths = 1;

// The x of a clip list's entry: plain x values, or crossings as a region's source gives them.
static inline f64 x_of(const f64 &x) { return x; }
static inline f64 x_of(const ssc_xing &c) { return c.x; }

// Intersects clip list a (start flag sa) with b (start flag sb) into out.  d and e are the inside
// states of a and b; the output toggles where "d and e" changes.  On an x shared by both lists
// the one whose toggle cannot change the output goes first, so a shared x gives at most one
// crossing.  When one list runs out, the rest of the other is copied if the first ends inside.
//
// Fast path: two single intervals (a0, a1] and (b0, b1], neither empty nor inverted, the common
// case of nested convex clips: their intersection (max(a0, b0), min(a1, b1)], or nothing when
// that is empty.  The loop gives the same: where the intervals overlap it writes the later start
// and the earlier end; where one ends at or before the other starts (a shared x included, the
// ending list going first) it writes an x only while the other list is inside, which is never.
template <class B>
static inline int intersect(ssc_vec<f64> &out, const f64 *a, i32 an, int sa, const B *b, i32 bn, int sb)
{
    out.n = 0;
    if (!vec_reserve(out, (i64)an + bn))
        return 0;
    f64 *o = out.v;
    if (ssc_clip_fast_paths && an == 2 && bn == 2 && !sa && !sb && a[0] < a[1] && x_of(b[0]) < x_of(b[1])) {
        f64 lo = std::max(a[0], x_of(b[0])), hi = std::min(a[1], x_of(b[1]));
        if (lo < hi) {
            o[0] = lo;
            o[1] = hi;
            out.n = 2;
        }
        return 1;
    }
    i32 i = 0, j = 0, on = 0;
    int d = sa, e = sb;
    while (i < an && j < bn) {
        const f64 bx = x_of(b[j]);
        bool take_a = a[i] < bx || (a[i] == bx && d);
        if (take_a) {
            if (e)
                o[on++] = a[i];
            d = !d, i++;
        } else {
            if (d)
                o[on++] = bx;
            e = !e, j++;
        }
    }
    for (; i < an && e; i++)
        o[on++] = a[i];
    for (; j < bn && d; j++)
        o[on++] = x_of(b[j]);
    out.n = on;
    return 1;
}

int ssc_clip_intersect(ssc_vec<f64> &out, const f64 *a, i32 an, int sa, const f64 *b, i32 bn, int sb)
{
    return intersect(out, a, an, sa, b, bn, sb);
}

// Which of n lists stands for list i of a set of `count`: the same one when the counts agree,
// the middle one for a single list, else the one at the same height of the scanline.
static inline i32 list_for(i32 i, i32 count, i32 n)
{
    if (count == n)
        return i;
    if (count == 1)
        return n / 2;
    return (i32)((i64)i * n / count);
}

int ssc_clip_push(ssc_clipper *c, const ssc_clip_source *src)
{
    clip_level *next = next_slot(c);
    if (!next)
        return 0;
    const clip_level &cur = c->levels.v[c->current];
    for (i32 i = 0; i < c->samples; i++) {
        const ssc_vec<ssc_xing> &b = src->lists[list_for(i, c->samples, src->samples)];
        const f64 *a = cur.lists ? cur.lists[i].v : nullptr;
        i32 an = cur.lists ? cur.lists[i].n : 0;
        if (!intersect(next->lists[i], a, an, cur.start, b.v, b.n, src->inverted))
            return 0;
    }
    next->start = cur.start && src->inverted;
    c->current++;
    return 1;
}

int ssc_clip_crossings(const ssc_clipper *c, i32 count)
{
    if (c->current == 0)
        return 1;
    const clip_level &lv = c->levels.v[c->current];
    ssc_xset &set = ssc_w.sets[ssc_w.cur], &spare = ssc_w.sets[!ssc_w.cur];
    for (i32 j = 0; j < count; j++) {
        const ssc_vec<f64> &clip = lv.lists[list_for(j, count, c->samples)];
        if (!ssc_clip_list(spare.list[j], set.list[j], clip.v, clip.n, lv.start))
            return 0;
    }
    ssc_w.cur = !ssc_w.cur;
    return 1;
}

// ---- sources ------------------------------------------------------------------------------

static ssc_clip_source *source_new(i32 kind, i32 samples, i32 inverted)
{
    samples = usable_samples(samples);
    if (!samples)
        return nullptr;
    auto *s = (ssc_clip_source *)lib_calloc_or_fail(1, sizeof(ssc_clip_source));
    if (!s)
        return nullptr;
    s->kind = kind;
    s->samples = samples;
    s->inverted = inverted != 0;
    return s;
}

ssc_clip_source *ssc_clip_path_new(ssc_sorted_entry *sorted, i32 draw_style, const line_style *style, i32 samples,
                                   f64 flatness, const f64 *offset, i32 first_scanline, i32 inverted)
{
    // The region of every draw style but odd-even is where the winding number is not 0.
    i32 mode = draw_style == SSC_WINDING_COUNT ? SSC_NONZERO : draw_style;
    ssc_converter *conv = ssc_new(sorted, mode, style, samples, flatness, offset, first_scanline, nullptr, 0, 0, 0);
    if (!conv)
        return nullptr;
    ssc_clip_source *s = source_new(SOURCE_PATH, samples, inverted);
    if (!s) {
        ssc_free(conv);
        return nullptr;
    }
    s->conv = conv;
    return s;
}

ssc_clip_source *ssc_clip_box_new(const f64 box[4], i32 samples, i32 first_scanline, i32 tag, i32 inverted)
{
    for (int i = 0; i < 4; i++)
        if (std::isnan(box[i]))
            return err_fail(SSC_ERR_BAD_ARG), nullptr;
    ssc_clip_source *s = source_new(SOURCE_BOX, samples, inverted);
    if (!s)
        return nullptr;
    s->tag = tag;
    s->x0 = std::clamp(box[0], -SSC_X_LIMIT, SSC_X_LIMIT);
    s->y0 = std::clamp(box[1], -SSC_X_LIMIT, SSC_X_LIMIT);
    s->x1 = std::clamp(box[2], -SSC_X_LIMIT, SSC_X_LIMIT);
    s->y1 = std::clamp(box[3], -SSC_X_LIMIT, SSC_X_LIMIT);
    if (!(s->x1 > s->x0 && s->y1 > s->y0))
        s->x1 = s->x0, s->y1 = s->y0;  // an empty box: no sub-scanline centre lies in (y0, y1]
    s->first = ssc_clamp_index(s->y0);
    s->last = ssc_clamp_index(s->y1);
    s->row = first_scanline;
    return s;
}

void ssc_clip_free(ssc_clip_source *s)
{
    if (!s)
        return;
    for (auto &l : s->lists)
        vec_free(l);
    ssc_free(s->conv);
    lib_free(s);
}

i32 ssc_clip_tag(const ssc_clip_source *s) { return s ? s->tag : 0; }

static int set_pair(ssc_vec<ssc_xing> &l, f64 a, f64 b)
{
    if (!vec_reserve(l, 2))
        return 0;
    l.v[0] = {a, 1};
    l.v[1] = {b, 0};
    l.n = 2;
    return 1;
}

// A box's lists for row r: the interval on the sub-scanlines whose centre lies in (y0, y1] on
// its first and last rows, on every sub-scanline of the rows between (set once and kept), and
// nothing on rows outside.
static int box_next(ssc_clip_source *s)
{
    i32 r = s->row++;
    if (r > s->first && r < s->last) {
        if (s->state == BOX_FULL)
            return 1;
        for (i32 i = 0; i < s->samples; i++)
            if (!set_pair(s->lists[i], s->x0, s->x1))
                return 0;
        s->state = BOX_FULL;
        return 1;
    }
    bool edge = r == s->first || r == s->last;
    if (!edge && s->state == BOX_UNTOUCHED)
        return 1;
    for (i32 i = 0; i < s->samples; i++) {
        f64 cy = r + (i + 0.5) / s->samples;
        s->lists[i].n = 0;
        if (edge && s->y0 < cy && cy <= s->y1 && !set_pair(s->lists[i], s->x0, s->x1))
            return 0;
    }
    s->state = BOX_PARTIAL;
    return 1;
}

// A path's lists: the crossings of its converter after the fill rule (nonzero for every draw
// style but odd-even), which alternate.  They are taken from the shared work lists whole, which
// get the source's lists of the row before to write the next converter's crossings into.
static int path_next(ssc_clip_source *s)
{
    if (!ssc_scanline(s->conv, 0))
        return 0;
    ssc_xset &set = ssc_w.sets[ssc_w.cur];
    for (i32 i = 0; i < s->samples; i++)
        std::swap(s->lists[i], set.list[i]);
    return 1;
}

int ssc_clip_next(ssc_clip_source *s) { return s->kind == SOURCE_BOX ? box_next(s) : path_next(s); }
