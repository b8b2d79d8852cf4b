// Scanline production: edges enter the active list when the scanline reaches them, are sampled
// at sub-scanline centres, and the crossing lists go through the fill rule and the clip interval
// before they become runs.
#include "pfvra/general/lib_pool.h"
#include "pfvra/ssc/ssc_private.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The pixel whose centre a crossing at x passes: centres at or left of x.
static inline i32 pixel_of(f64 x) { return ssc_floor(x + 0.5); }

static void free_set(ssc_xset &s)
{
    for (auto &l : s.list)
        vec_free(l);
}

int ssc_init(void)
{
    if (ssc_w.ready)
        return 1;
    if (!vec_reserve(ssc_w.poly, 2000) || !vec_reserve(ssc_w.fresh, 60) || !vec_reserve(ssc_w.merge, 60) ||
        !vec_reserve(ssc_w.runs, 64))
        return ssc_exit(), 0;
    ssc_stroke_tables();
    ssc_w.ready = 1;
    return 1;
}

void ssc_exit(void)
{
    ssc_free_spare_chains();
    vec_free(ssc_w.poly);
    vec_free(ssc_w.fresh);
    vec_free(ssc_w.merge);
    free_set(ssc_w.sets[0]);
    free_set(ssc_w.sets[1]);
    vec_free(ssc_w.runs);
    for (i32 i = 0; i < ssc_w.planes.cap; i++)
        vec_free(ssc_w.planes.v[i]);
    for (i32 i = 0; i < ssc_w.plane_runs.cap; i++)
        vec_free(ssc_w.plane_runs.v[i]);
    vec_free(ssc_w.planes);
    vec_free(ssc_w.plane_runs);
    vec_free(ssc_w.tagged[0]);
    vec_free(ssc_w.tagged[1]);
    vec_free(ssc_w.pen);
    vec_free(ssc_w.piece);
    vec_free(ssc_w.side);
    vec_free(ssc_w.xs);
    vec_free(ssc_w.acc);
    vec_free(ssc_w.row_info);
    vec_free(ssc_w.sort_keys);
    vec_free(ssc_w.active_copy);
    vec_free(ssc_w.active_kept);
    vec_free(ssc_w.sort_bucket);
    vec_free(ssc_w.fresh_keys);
    vec_free(ssc_w.pending_kept);
    vec_free(ssc_w.level_copy);
    vec_free(ssc_w.level_kept);
    ssc_w = {};
}

i64 ssc_sort_work(void)
{
    return ssc_w.sort_steps;
}

// A freed converter's edge arrays are kept for the next one, up to this many entries each: a
// fill of tens of thousands of edges would otherwise give its arrays back and have the next fill
// grow them again on fresh pages.
static const i32 ssc_keep_pending = 1 << 18;
static const i32 ssc_keep_active = 1 << 17;

// An empty array, with the room of the kept one when there is one.
template <class T> static ssc_vec<T> take_kept(ssc_vec<T> &kept)
{
    ssc_vec<T> r = kept;
    kept = {};
    return r;
}

// Keeps array l for the next converter when it is not too large and larger than the one kept.
template <class T> static void keep_for_next(ssc_vec<T> &l, ssc_vec<T> &kept, i32 most)
{
    l.n = 0;
    if (l.cap <= most && l.cap > kept.cap)
        std::swap(l, kept);
    vec_free(l);
}

ssc_converter *ssc_new(ssc_sorted_entry *sorted, i32 mode, const line_style *style, i32 samples,
                       f64 flatness, const f64 *offset, i32 first_scanline, ssc_clipper *clipper,
                       i32 x_clip, f64 x_left, f64 x_right)
{
    if (samples == 0)
        samples = 1;
    f64 ox = offset ? offset[0] : 0, oy = offset ? offset[1] : 0;
    if (!sorted || mode < 0 || mode > SSC_STROKED || (mode == SSC_STROKED && !style) || samples < 1 ||
        samples > SSC_MAX_SAMPLES || !(std::fabs(ox) <= SSC_X_LIMIT) || !(std::fabs(oy) <= SSC_X_LIMIT) ||
        first_scanline < -(1 << 26) || first_scanline > (1 << 26) ||
        (x_clip && (std::isnan(x_left) || std::isnan(x_right))))
        return err_fail(SSC_ERR_BAD_ARG), nullptr;
    if (!ssc_init())
        return nullptr;
    // A stroke converter keeps its stroke fields and dash lengths in the same block.
    u32 extra = mode == SSC_STROKED ? ssc_stroke_bytes(style) : 0;
    auto *c = (ssc_converter *)lib_calloc_or_fail(1, (u32)sizeof(ssc_converter) + extra);
    if (!c)
        return nullptr;
    c->mode = mode;
    c->samples = samples;
    c->sample_step = 1.0 / samples;
    c->first_scanline = first_scanline;
    c->first_sample = first_scanline * samples;
    c->row_bias = first_scanline - (i32)std::floor(oy);
    c->offset_x = ox, c->offset_y = oy;
    c->path = sorted;
    c->clipper = clipper;
    c->x_clip = x_clip;
    c->x_left = std::clamp(x_left, -SSC_X_LIMIT, SSC_X_LIMIT);
    c->x_right = std::clamp(x_right, -SSC_X_LIMIT, SSC_X_LIMIT);
    c->px_left = INT32_MIN, c->px_right = INT32_MAX;
    if (x_clip)
        c->px_left = pixel_of(c->x_left), c->px_right = std::max(c->px_left, pixel_of(c->x_right));
    c->x_whole = !x_clip || (c->x_left == std::floor(c->x_left) && c->x_right == std::floor(c->x_right));
    c->flatness = flatness > 1e-3 ? flatness : 1e-3;  // a zero or negative tolerance never ends
    c->walker = ssc_fill_walker;
    if (mode == SSC_STROKED && !ssc_stroke_setup(c, style, (ssc_stroke *)(c + 1))) {
        lib_free(c);
        return nullptr;
    }
    c->pending = take_kept(ssc_w.pending_kept);
    c->active = take_kept(ssc_w.active_kept);
    c->level = take_kept(ssc_w.level_kept);
    return c;
}

// Region converters fill; draw style 3 has no meaning for points that are already an outline.
ssc_converter *ssc_new_region(ssc_sorted_entry *sorted, i32 mode, i32 samples, f64 flatness, i32 first_scanline,
                              ssc_clipper *clipper, i32 x_clip, f64 x_left, f64 x_right)
{
    if (mode == SSC_STROKED)
        mode = SSC_NONZERO;
    ssc_converter *c = ssc_new(sorted, mode, nullptr, samples, flatness, nullptr, first_scanline, clipper, x_clip,
                               x_left, x_right);
    if (c)
        c->walker = ssc_copy_walker;
    return c;
}

void ssc_free(ssc_converter *c)
{
    if (!c)
        return;
    for (i32 i = c->pending_head; i < c->pending.n; i++)
        ssc_free_edge(c->pending.v[i].e);
    for (i32 i = 0; i < c->active.n; i++)
        if (c->active.v[i].e)  // none for an unplaced edge whose chain ended
            ssc_free_block(c->active.v[i].e, c->active.v[i].room);
    for (i32 i = 0; i < c->level.n; i++)
        ssc_free_block(c->level.v[i].e, c->level.v[i].room);
    if (ssc_w.keys_of == c)
        ssc_w.keys_of = nullptr;
    if (ssc_w.order_of == c)
        ssc_w.order_of = nullptr;
    if (ssc_w.unplaced_of == c)
        ssc_w.unplaced_of = nullptr;
    if (ssc_w.counted_of == c)
        ssc_w.counted_of = nullptr;
    keep_for_next(c->pending, ssc_w.pending_kept, ssc_keep_pending);
    keep_for_next(c->active, ssc_w.active_kept, ssc_keep_active);
    keep_for_next(c->level, ssc_w.level_kept, ssc_keep_active);
    lib_free(c);
}

// Merges the component's new chains (sorted here by first sub-scanline) into `pending`.
static int merge_fresh(ssc_converter *c)
{
    ssc_vec<ssc_waiting> &f = ssc_w.fresh, &m = ssc_w.merge, &p = c->pending;
    auto by_k = [](const ssc_waiting &a, const ssc_waiting &b) { return a.first_k < b.first_k; };
    // Equal starts keep the walk order.  Many chains are sorted as keys (start, position) in one
    // array and then moved once.
    if (f.n >= ssc_bucket_min && vec_try_reserve(ssc_w.fresh_keys, f.n)) {
        i64 *key = ssc_w.fresh_keys.v;
        bool sorted = true;
        i32 lo = INT32_MAX, hi = INT32_MIN;
        for (i32 i = 0; i < f.n; i++) {
            i32 k = f.v[i].first_k;
            key[i] = (i64)k * ((i64)1 << 32) + i;
            sorted &= i == 0 || key[i] > key[i - 1];
            lo = std::min(lo, k), hi = std::max(hi, k);
        }
        // Starts within a span no wider than the count (the usual case: the sub-scanlines of a
        // few scanlines) are counted into place, which keeps equal starts in walk order.
        const i64 span = (i64)hi - lo + 1;
        if (!sorted && span <= f.n && vec_try_reserve(m, f.n) && vec_try_reserve(ssc_w.sort_bucket, span + 1)) {
            ssc_w.counted_of = nullptr;  // the counts of a pass's keys, if any, are given up
            i32 *at = ssc_w.sort_bucket.v;
            std::fill(at, at + span + 1, 0);
            for (i32 i = 0; i < f.n; i++)
                at[(key[i] >> 32) - lo + 1]++;
            for (i64 b = 0; b < span; b++)
                at[b + 1] += at[b];
            for (i32 i = 0; i < f.n; i++)
                m.v[at[(key[i] >> 32) - lo]++] = f.v[i];
            if (c->pending_head == p.n) {
                // Nothing waits before them (a strip whose components all start together): they
                // are the pending list as they stand.
                m.n = f.n;
                f.n = 0;
                std::swap(m, p);
                c->pending_head = 0;
                return 1;
            }
            std::memcpy(f.v, m.v, (size_t)(u32)f.n * sizeof *f.v);
        } else if (!sorted && vec_try_reserve(m, f.n)) {
            std::sort(key, key + f.n);
            std::memcpy(m.v, f.v, (size_t)(u32)f.n * sizeof *f.v);
            for (i32 i = 0; i < f.n; i++)
                f.v[i] = m.v[(u32)key[i]];
        } else if (!sorted) {
            std::stable_sort(f.v, f.v + f.n, by_k);
        }
    } else {
        std::stable_sort(f.v, f.v + f.n, by_k);
    }
    i32 rest = p.n - c->pending_head;
    if (!vec_reserve(m, (i64)rest + f.n)) {
        for (i32 i = 0; i < f.n; i++)
            ssc_free_edge(f.v[i].e);
        f.n = 0;
        return 0;
    }
    std::merge(p.v + c->pending_head, p.v + p.n, f.v, f.v + f.n, m.v, by_k);
    m.n = rest + f.n;
    f.n = 0;
    std::swap(m, p);
    c->pending_head = 0;
    return 1;
}

// x on the segment from p[0], p[1] to p[2], p[3] at sub-scanline centre cy.  The product is formed
// before the division so that a crossing that falls exactly on a pixel centre is computed
// exactly.
static inline f64 segment_x(const f32 *p, f64 cy)
{
    f64 n = (f64)p[2] - p[0], dy = (f64)p[3] - p[1];
    if (!(dy >= 1e-10))
        return p[0] + n / 2;
    return std::clamp(p[0] + n * (cy - p[1]) / dy, -SSC_X_LIMIT, SSC_X_LIMIT);
}

// The slope form of the segment from p[0], p[1] to p[2], p[3]: true, with its slope in m, when the
// segment lies within +-2^20 and divides (then x = x0 + m (y - y0) is close enough).
static inline bool slope_of(const f32 *p, f64 &m)
{
    const f64 dy = (f64)p[3] - p[1];
    if (!(dy >= 1e-10) || !(std::fabs(p[0]) < ssc_fast_limit) || !(std::fabs(p[2]) < ssc_fast_limit)) {
        m = 0;
        return false;
    }
    m = ((f64)p[2] - p[0]) / dy;
    return true;
}

// Moves chain e, whose segment ends at sub-scanline k, on to its next segment that samples
// k + 1; false (the chain freed) when the chain ends.  A chain known to end from its record is
// freed without reading its points.
static inline bool next_segment(ssc_edge *e, i32 k, i32 samples)
{
    if (e->end_k > k) {
        e->seg++;
        if (ssc_setup_segment(e, k + 1, samples))
            return true;
    }
    ssc_free_block(e, e->room);
    return false;
}

// Active edge h of chain h->e, whose segment ends at sub-scanline k, on to the chain's next segment
// that samples k + 1 (set up in the chain's record, its points copied into h); false (the chain
// freed) when the chain ends.
static inline bool active_next_segment(ssc_active_edge *h, i32 k, i32 samples)
{
    ssc_edge *ch = h->e;
    if (h->ends) {
        ssc_free_block(ch, h->room);
        return false;
    }
    if (!next_segment(ch, k, samples))
        return false;
    std::memcpy(h->p, ssc_chain_points(ch) + 2 * ch->seg, sizeof h->p);
    h->fast = -1;
    h->last_k = ch->last_k;
    h->ends = ch->last_k >= ch->end_k;
    return true;
}

// A pass over the active edges asks for the record of a chain that goes on to another segment
// this many edges ahead: a crowded list's chains lie scattered through memory, and the pass
// would otherwise wait for each record it reads.  Always inline: the compiler takes a function
// that only prefetches for one without effect and drops the calls.
static const i32 ssc_ahead = 16;

[[gnu::always_inline]] static inline void prefetch_chain(const ssc_active_edge &h, i32 k)
{
    if (h.last_k <= k && !h.ends) {
        // The record and the points that follow it.
        const char *r = (const char *)h.e;
        __builtin_prefetch(r, 1);
        __builtin_prefetch(r + 64);
    }
}

[[gnu::always_inline]] static inline void prefetch_next_segment(const ssc_active_edge *av, i32 i, i32 an, i32 k)
{
    if (i + ssc_ahead < an)
        prefetch_chain(av[i + ssc_ahead], k);
}

// Whether active edge e has the slope form, worked out (with the slope) the first time a row fast
// path asks: the passes of the general path never read it.
static inline bool active_slope(ssc_active_edge &e)
{
    if (e.fast < 0)
        e.fast = slope_of(e.p, e.m);
    return e.fast;
}

// An active edge for chain e on its current segment, x still to be set (the slope form too).
static inline void active_from_chain(ssc_active_edge &d, ssc_edge *e)
{
    std::memcpy(d.p, ssc_chain_points(e) + 2 * e->seg, sizeof d.p);
    d.fast = -1;
    d.e = e;
    d.last_k = e->last_k;
    d.dir = (i8)e->dir;
    d.room = e->room;
    d.ends = e->last_k >= e->end_k;
}

// One-sample level rows step x + 0.5 in 32.32 fixed point: an addition and a shift per edge and
// scanline instead of a division.  The step is the slope rounded to 2^-33, so after at most 4096
// steps (or any number when the slope is exact in fixed point) x is within 2^-20 of the exact
// form's; a step that lands within dda_window (2^-20) of a pixel centre takes the exact form
// instead, so every centre decision is the exact form's.
static const u32 dda_window = 1u << 12;
static const i32 dda_steps = 4096;

// v rounded to the nearest integer, ties to even, for |v| < 2^62: one conversion instruction
// where the library's nearbyint is a call.
static inline i64 round_i64(f64 v)
{
#if defined(__SSE2__) && defined(__x86_64__)
    return _mm_cvtsd_si64(_mm_set_sd(v));  // the default rounding mode: to nearest, ties to even
#else
    return (i64)std::nearbyint(v);
#endif
}

// x of level edge h on scanline k from the exact form, its pixel, and the fixed-point state that
// steps from there.
static inline void level_anchor(ssc_level_edge &h, i32 k)
{
    const ssc_edge *e = h.e;
    const f32 *p = ssc_chain_points(e) + 2 * e->seg;
    const f64 one = 4294967296.0;
    f64 x = segment_x(p, k + 0.5);
    h.x = x;
    f64 hv = (x + 0.5) * one;
    i64 hf = hv >= 0x1p62 ? (i64)1 << 62 : hv <= -0x1p62 ? -((i64)1 << 62) : round_i64(hv);
    // The rounding may carry x + 0.5 just under a whole number up to it: the position moves
    // by 2^-32 at most so that its whole part is the exact pixel.
    i32 px = pixel_of(x);
    if ((hf >> 32) != px)
        hf = px > (hf >> 32) ? (i64)px << 32 : ((i64)(px + 1) << 32) - 1;
    h.hf = hf;
    h.dda = 0;
    h.mf = 0;
    h.step_until = INT32_MIN;
    f64 slope;
    if (!slope_of(p, slope) || !(std::fabs(slope) < ssc_fast_limit))
        return;
    const f64 m = slope * one;
    const i64 mf = round_i64(m);
    if (e->last_k - k > dda_steps && (f64)mf != m)
        return;
    h.dda = 1;
    h.mf = mf;
    h.step_until = e->last_k;
}

// A level edge for chain e, which sub-scanline k reaches on its current segment.
static inline void level_enter_edge(ssc_level_edge &h, ssc_edge *e, i32 k)
{
    h.e = e;
    h.end_k = e->end_k;
    h.dir = e->dir;
    h.room = e->room;
    level_anchor(h, k);
}

// Brings x up to date from the fixed-point position on the edges stepped by level rows.
static void level_sync_x(ssc_converter *c)
{
    ssc_level_edge *v = c->level.v;
    for (i32 i = 0, n = c->level.n; i < n; i++)
        if (v[i].dda == 2)
            v[i].x = (f64)v[i].hf * (1.0 / 4294967296.0) - 0.5, v[i].dda = 1;
}

// Leaves level rows for another kind of row: the edges go back to the active list, with x
// current and their state from their records (where level rows keep it).
static int level_leave(ssc_converter *c)
{
    if (!c->px_ready)
        return 1;
    ssc_vec<ssc_active_edge> &a = c->active;
    if (!vec_reserve(a, c->level.n))
        return 0;
    level_sync_x(c);
    ssc_w.keys_of = nullptr;
    const ssc_level_edge *v = c->level.v;
    for (i32 i = 0, n = c->level.n; i < n; i++) {
        active_from_chain(a.v[i], v[i].e);
        a.v[i].x = v[i].x;
    }
    a.n = c->level.n;
    c->level.n = 0;
    c->px_ready = 0;
    c->quiet_until = INT32_MIN;
    return 1;
}

// Insertion sort of a[0 .. n) by x(a[i]), stable, until more than `budget` moves are made;
// returns the moves, or -1 when the budget ran out (a is then partly sorted, still stably).
template <class T, class X> static i64 insert_by_x(T *a, i32 n, i64 budget, X x)
{
    i64 moves = 0;
    for (i32 i = 1; i < n; i++) {
        if (!(x(a[i - 1]) > x(a[i])))  // in place already (most edges): nothing is copied
            continue;
        T e = a[i];
        const f64 xe = x(e);
        i32 j = i;
        for (; j > 0 && x(a[j - 1]) > xe; j--)
            a[j] = a[j - 1];
        a[j] = e;
        moves += i - j;
        if (moves > budget) {
            ssc_w.sort_steps += i + moves;
            return -1;
        }
    }
    ssc_w.sort_steps += n + moves;
    return moves;
}

// Sorts keys by x with compares, equal x kept in the order they stand (which is rank order, except
// for the keys of unplaced edges, whose ranks are slots); the fallback of the bucket sort.
static void sort_keys_by_compare(ssc_sort_key *k, i32 n)
{
    std::stable_sort(k, k + n, [](const ssc_sort_key &a, const ssc_sort_key &b) { return a.x < b.x; });
    ssc_w.sort_steps += (i64)n * std::bit_width((u32)n);  // about the compares it makes
}

// The bucket of x among `last` + 1 buckets of width 1 / scale from lo; x outside that range goes
// to the first or the last bucket, so the bucket is a rising function of x wherever lo lies.
static inline i32 bucket_of(f64 x, f64 lo, f64 scale, f64 last)
{
    f64 t = (x - lo) * scale;
    t = t > 0 ? t : 0;
    return (i32)(t < last ? t : last);
}

// Moves the n keys of k into out by bucket (nb buckets from lo, scale apart, their counts in
// count[1 .. nb]) and finishes each bucket: see sort_keys_by_bucket.
static void sort_counted_keys(const ssc_sort_key *k, ssc_sort_key *out, i32 *count, i32 n, i32 nb, f64 lo, f64 scale)
{
    const f64 last = nb - 1;
    count[0] = 0;
    for (i32 b = 0; b < nb; b++)
        count[b + 1] += count[b];
    for (i32 i = 0; i < n; i++)
        out[count[bucket_of(k[i].x, lo, scale, last)]++] = k[i];
    // A key of a later bucket has an x at least that of every key of an earlier one, so one
    // insertion sort over all the keys moves each only within its bucket.  Crowded buckets would
    // make it slow: past a few moves per key the buckets (count[b] is now the end of bucket b) are
    // finished one by one, the crowded ones by compares.
    auto by_x = [](const ssc_sort_key &e) { return e.x; };
    if (insert_by_x(out, n, 4 * (i64)n + 256, by_x) >= 0)
        return;
    for (i32 b = 0, start = 0; b < nb; start = count[b++]) {
        i32 m = count[b] - start;
        if (m > 16)
            sort_keys_by_compare(out + start, m);
        else if (m > 1)
            insert_by_x(out + start, m, INT64_MAX, by_x);
    }
}

// Sorts the keys by x in buckets of equal width between the least and greatest x, one bucket per
// key: the bucket is a rising function of x, so the buckets come in order, and the keys enter each
// one in rank order, which an insertion sort by x alone keeps for equal x.  A scanline's edges are
// spread over its width, so the buckets hold a few keys each and the sort costs a constant per
// key however many edges the scanline has; crowded buckets are sorted with compares.  Returns 0
// (sorting nothing) when the x values give no usable width.
static int sort_keys_by_bucket(ssc_sort_key *k, ssc_sort_key *out, i32 *count, i32 n)
{
    f64 lo = k[0].x, hi = k[0].x;
    for (i32 i = 1; i < n; i++) {
        lo = std::min(lo, k[i].x);
        hi = std::max(hi, k[i].x);
    }
    f64 width = hi - lo;
    if (!(width > 0) || !(width < 1e300) || lo != lo)
        return 0;
    // Counts of each bucket in count[1 .. n]; each key's bucket is worked out again when it is
    // moved rather than kept, which would cost another pass over memory as large as the keys.
    ssc_w.counted_of = nullptr;
    std::fill(count, count + n + 1, 0);
    const f64 scale = n / width, last = n - 1;
    for (i32 i = 0; i < n; i++) {
        f64 x = k[i].x;
        if (x != x)
            return 0;
        count[bucket_of(x, lo, scale, last) + 1]++;
    }
    sort_counted_keys(k, out, count, n, n, lo, scale);
    return 1;
}

// The x an active edge is ordered by, and the scratch array for reordering each kind.
static inline f64 order_x(const ssc_active_edge &e) { return e.x; }
static inline f64 order_x(const ssc_level_edge &h) { return h.x; }
static inline ssc_vec<ssc_active_edge> &scratch_of(const ssc_active_edge *) { return ssc_w.active_copy; }
static inline ssc_vec<ssc_level_edge> &scratch_of(const ssc_level_edge *) { return ssc_w.level_copy; }

// Room for the key sorts of n edges; 0 when there is none (the callers then sort in place).
template <class T> static int sort_room(i32 n)
{
    return n >= ssc_bucket_min && vec_try_reserve(ssc_w.sort_keys, 2 * (i64)n) &&
           vec_try_reserve(scratch_of((T *)nullptr), n) && vec_try_reserve(ssc_w.sort_bucket, (i64)n + 1);
}

// Puts edges a[from .. from + n) in the order of the sorted keys' ranks.  A whole array is
// gathered into the scratch array, which then takes its place: one pass over the records.
template <class T> static void place_by_keys(ssc_vec<T> &a, i32 from, const ssc_sort_key *sorted, i32 n)
{
    ssc_vec<T> &sc = scratch_of(a.v);
    T *v = a.v + from;
    if (from == 0 && n == a.n) {
        for (i32 i = 0; i < n; i++)
            sc.v[i] = v[sorted[i].rank];
        std::swap(a, sc);
        a.n = n;
        return;
    }
    std::memcpy((void *)sc.v, (const void *)v, (size_t)(u32)n * sizeof *v);
    for (i32 i = 0; i < n; i++)
        v[i] = sc.v[sorted[i].rank];
}

// Sorts the n keys in sort_keys, whose equal x stand in rank order; returns where the sorted
// keys are.
static const ssc_sort_key *sort_keys(i32 n)
{
    ssc_sort_key *sorted = ssc_w.sort_keys.v + n;
    if (!sort_keys_by_bucket(ssc_w.sort_keys.v, sorted, ssc_w.sort_bucket.v, n)) {
        sorted = ssc_w.sort_keys.v;
        sort_keys_by_compare(sorted, n);
    }
    return sorted;
}

// A pass over the n edges of a crowded list counts the keys it writes into buckets, so that the
// sort after it needs no passes of its own to find the range and count the buckets.  The range is
// that of the x the edges have as the pass starts (lo and hi, the first and last in x order): they
// move little on one sub-scanline, and the few that pass its ends go to the end buckets.  Returns
// the bucket counts to fill, or null when the x give no usable width.  The room for n + 1 counts
// was made with the keys (pass_keys).
static i32 *count_plan(f64 lo, f64 hi, i32 n)
{
    ssc_w.counted_of = nullptr;
    const f64 width = hi - lo;
    if (!(width > 0) || !(width < 1e300))
        return nullptr;
    i32 *count = ssc_w.sort_bucket.v;
    std::fill(count, count + n + 1, 0);
    ssc_w.counted_buckets = n;
    ssc_w.counted_lo = lo;
    ssc_w.counted_scale = n / width;
    return count;
}

// Sorts the n keys in sort_keys, from the bucket counts the pass over converter c's edges made
// of them when it did; returns where the sorted keys are.
static const ssc_sort_key *sort_pass_keys(const ssc_converter *c, i32 n)
{
    if (ssc_w.counted_of != c || ssc_w.counted_n != n)
        return sort_keys(n);
    ssc_w.counted_of = nullptr;
    ssc_sort_key *sorted = ssc_w.sort_keys.v + n;
    sort_counted_keys(ssc_w.sort_keys.v, sorted, ssc_w.sort_bucket.v, n, ssc_w.counted_buckets, ssc_w.counted_lo,
                      ssc_w.counted_scale);
    return sorted;
}

// The same, and puts the edges in their order.
template <class T> static void sort_keys_and_place(ssc_vec<T> &a, i32 from, i32 n)
{
    place_by_keys(a, from, sort_keys(n), n);
}

// A converter's edge array of each kind: the active edges of the general path, or those of
// level rows.
static inline ssc_vec<ssc_active_edge> &edges_of(ssc_converter *c, const ssc_active_edge *) { return c->active; }
static inline ssc_vec<ssc_level_edge> &edges_of(ssc_converter *c, const ssc_level_edge *) { return c->level; }

// Leaves putting all of converter c's edges of kind T in the order of the sorted keys to the
// pass over them that comes next, which then reads them in that order and writes them out as it
// goes: a crowded list is copied once per sub-scanline, not twice.
// `count` is the number of sorted keys when the edges stand unplaced (every edge has one otherwise).
template <class T> static void defer_order(ssc_converter *c, const ssc_sort_key *sorted, i32 count = -1)
{
    ssc_w.order_of = c;
    ssc_w.order_keys = sorted;
    ssc_w.order_n = edges_of(c, (T *)nullptr).n;
    ssc_w.order_level = std::is_same_v<T, ssc_level_edge>;
    ssc_w.order_count = count < 0 ? ssc_w.order_n : count;
}

// The order a pass over converter c's an edges of kind T is to read them in, when one was left
// to it; null when they stand in order.
template <class T> static inline const ssc_sort_key *take_order(const ssc_converter *c, i32 an)
{
    if (ssc_w.order_of != c || ssc_w.order_level != std::is_same_v<T, ssc_level_edge> || ssc_w.order_n != an)
        return nullptr;
    ssc_w.order_of = nullptr;
    return ssc_w.order_keys;
}

// Puts the active edges of a (count of them) in the order of the sorted keys, each with the x of
// its key, into the scratch array, which then takes the array's place; slots no key names (edges
// that stood unplaced and ended) are left behind.  The scratch array has room for all of a's
// edges: it was made when the keys were.
static void place_order(ssc_vec<ssc_active_edge> &a, const ssc_sort_key *order, i32 count)
{
    ssc_vec<ssc_active_edge> &sc = ssc_w.active_copy;
    for (i32 i = 0; i < count; i++) {
        sc.v[i] = a.v[order[i].rank];
        sc.v[i].x = order[i].x;
    }
    std::swap(a, sc);
    a.n = count;
}

// Puts converter c's edges in the order left for the pass, or in the order of the keys of edges
// left unplaced, when a pass that was to do it cannot run.
static void settle_order(ssc_converter *c)
{
    if (ssc_w.order_of == c) {
        const i32 count = ssc_w.order_count;
        if (const ssc_sort_key *order = take_order<ssc_active_edge>(c, c->active.n))
            place_order(c->active, order, count);
        else if (const ssc_sort_key *order = take_order<ssc_level_edge>(c, c->level.n))
            place_by_keys(c->level, 0, order, c->level.n);
        ssc_w.order_of = nullptr;
    } else if (ssc_w.unplaced_of == c) {
        place_order(c->active, sort_pass_keys(c, ssc_w.unplaced_n), ssc_w.unplaced_n);
    }
    if (ssc_w.unplaced_of == c)
        ssc_w.unplaced_of = nullptr;
}

// A full sort by x of edges a[from .. from + n); an edge's rank (its position before) orders
// edges of equal x.  The keys are sorted in one contiguous array and the edges put in their
// order after - by the pass that follows when they are all the edges of converter `owner`.
template <class T> static void sort_by_x(ssc_vec<T> &a, i32 from, i32 n, ssc_converter *owner = nullptr)
{
    ssc_w.keys_of = nullptr;
    T *v = a.v + from;
    if (!sort_room<T>(n)) {  // in place needs no memory
        std::stable_sort(v, v + n, [](const T &p, const T &q) { return p.x < q.x; });
        ssc_w.sort_steps += (i64)n * std::bit_width((u32)n);
        return;
    }
    ssc_sort_key *k = ssc_w.sort_keys.v;
    for (i32 i = 0; i < n; i++)
        k[i] = {order_x(v[i]), i};
    if (owner && from == 0 && n == a.n && &a == &edges_of(owner, (T *)nullptr))
        return defer_order<T>(owner, sort_keys(n));
    sort_keys_and_place(a, from, n);
}

// After an insertion sort of a crowded list ran out of its budget: edges that crossed too much
// for it on one sub-scanline mostly do on the next ones too, so the next few crowded sorts skip
// it and its wasted budget - 8 after a first failure, twice as many after each failure that
// follows a skipped run, up to 64, and 8 again once an insertion sort finishes in its budget.
static void insertion_failed(void)
{
    ssc_w.sort_skip_next = std::clamp(2 * ssc_w.sort_skip_next, 8, 64);
    ssc_w.sort_skip = ssc_w.sort_skip_next;
}

// Insertion sort of the first an edges: the order changes little between sub-scanlines.  When
// the edges have crossed so much that it would take more than a few moves per edge, a full sort
// finishes the work (a stable one, as the insertion sort is).  Many edges are sorted as keys in
// one array and then moved once; fewer are sorted in place, which saves copying the keys in and
// out.  The first `keyed` edges already have their keys in sort_keys (written by the pass before).
// Given the converter `owner` of all its active edges (an is then their count), the placing of
// a key sort is left to the pass that follows (defer_order).
template <class T> static void resort(ssc_vec<T> &a, i32 an, i32 keyed = 0, ssc_converter *owner = nullptr)
{
    // Sorted already, waiting for the pass to put them in order.
    if (owner && ssc_w.order_of == owner) {
        if (ssc_w.order_level == std::is_same_v<T, ssc_level_edge> && ssc_w.order_n == an && an == a.n)
            return;
        settle_order(owner);
    }
    ssc_w.keys_of = nullptr;
    T *av = a.v;
    const i64 budget = 4 * (i64)an + 256;
    if (an < 4096 || !sort_room<T>(an)) {
        if (insert_by_x(av, an, budget, [](const T &e) { return order_x(e); }) < 0)
            sort_by_x(a, 0, an);
        return;
    }
    ssc_sort_key *k = ssc_w.sort_keys.v;
    for (i32 i = keyed; i < an; i++)
        k[i] = {order_x(av[i]), i};
    // After failures the insertion sort is skipped for a while (insertion_failed).  Both sorts
    // are stable, so the order is the same either way.
    auto place = [&](const ssc_sort_key *sorted) {
        if (owner && &a == &edges_of(owner, (T *)nullptr) && an == a.n)
            return defer_order<T>(owner, sorted);
        place_by_keys(a, 0, sorted, an);
    };
    // Keys all written by the pass before may come with their bucket counts.
    auto sorted_keys = [&]() { return keyed == an && owner ? sort_pass_keys(owner, an) : sort_keys(an); };
    if (ssc_w.sort_skip > 0) {
        ssc_w.sort_skip--;
        ssc_w.sort_steps += an;
        return place(sorted_keys());
    }
    i64 moves = insert_by_x(k, an, budget, [](const ssc_sort_key &e) { return e.x; });
    if (moves < 0) {  // the insertion sort is stable, so equal x still stand in rank order
        insertion_failed();
        return place(sorted_keys());
    }
    ssc_w.sort_skip_next = 0;
    if (moves > 0)
        place(k);
}

// Orders the active edges by x after `fresh` new ones were appended: a few are sorted in with
// the rest; many are sorted on their own and merged in (old ones first on equal x), so a
// scanline that many edges reach at once costs n log n, not n^2.
template <class T> static int order_active(ssc_vec<T> &a, i32 fresh, i32 keyed = 0, ssc_converter *owner = nullptr)
{
    i32 old = a.n - fresh;
    if (fresh <= 8 && a.n < ssc_bucket_min) {
        // A short list (a small outline's few edges, the usual case): the insertion sort of
        // resort, without its call.
        ssc_w.keys_of = nullptr;
        if (insert_by_x(a.v, a.n, 4 * (i64)a.n + 256, [](const T &e) { return order_x(e); }) < 0)
            sort_by_x(a, 0, a.n);
        return 1;
    }
    if (fresh <= 8) {
        resort(a, a.n, keyed, owner);
        return 1;
    }
    resort(a, old, keyed);
    if (old == 0) {  // every edge is new: nothing to merge
        sort_by_x(a, 0, fresh, owner);
        return 1;
    }
    ssc_vec<T> &m = scratch_of(a.v);
    if (sort_room<T>(fresh) && vec_try_reserve(m, a.n)) {
        // Many new edges: their keys are sorted and the edges merged in straight from where
        // they stand, old ones first on equal x, without moving them into order first.
        ssc_w.keys_of = nullptr;
        ssc_sort_key *k = ssc_w.sort_keys.v;
        const T *nv = a.v + old;
        for (i32 i = 0; i < fresh; i++)
            k[i] = {order_x(nv[i]), i};
        const ssc_sort_key *sorted = sort_keys(fresh);
        T *out = m.v;
        i32 i = 0, j = 0;
        // The new edges are read in x order from where the walk left them: scattered reads,
        // asked for ahead.
        while (i < old && j < fresh) {
            if (j + ssc_ahead < fresh)
                __builtin_prefetch(nv + sorted[j + ssc_ahead].rank);
            *out++ = sorted[j].x < order_x(a.v[i]) ? nv[sorted[j++].rank] : a.v[i++];
        }
        while (i < old)
            *out++ = a.v[i++];
        while (j < fresh)
            *out++ = nv[sorted[j++].rank];
        i32 n = a.n;
        std::swap(a, m);
        a.n = n;
        return 1;
    }
    sort_by_x(a, old, fresh);
    if (!vec_reserve(m, a.n))
        return 0;
    auto by_x = [](const T &p, const T &q) { return order_x(p) < order_x(q); };
    std::merge(a.v, a.v + old, a.v + old, a.v + a.n, m.v, by_x);
    i32 n = a.n;
    std::swap(a, m);
    a.n = n;
    return 1;
}

// How many of converter c's first n active edges have their keys in sort_keys, as the pass over
// them left them.
static inline i32 keys_left(const ssc_converter *c, i32 n)
{
    return ssc_w.keys_of == c ? std::min(n, ssc_w.keys_n) : 0;
}

// Where a pass over n active edges that keeps their order writes each kept edge's key for the
// next sort (a crowded list only): the sort then reads no edge record.
static inline ssc_sort_key *pass_keys(i32 n)
{
    ssc_w.keys_of = nullptr;
    ssc_w.counted_of = nullptr;
    return n >= ssc_bucket_min && sort_room<ssc_active_edge>(n) ? ssc_w.sort_keys.v : nullptr;
}

static inline void pass_keys_done(const ssc_converter *c, const ssc_sort_key *keys, i32 n)
{
    if (keys)
        ssc_w.keys_of = c, ssc_w.keys_n = n;
}

// Asks for the record of the waiting chain this many entries ahead of the one being entered: the
// chains a sub-scanline reaches lie scattered through the slabs, and on a crowded strip the
// slabs were written long enough before that they have left the nearer caches.
[[gnu::always_inline]] static inline void prefetch_waiting(const ssc_converter *c, i32 at, i32 reach)
{
    if (at + ssc_ahead < reach) {
        const char *r = (const char *)c->pending.v[at + ssc_ahead].e;
        __builtin_prefetch(r);
        __builtin_prefetch(r + sizeof(ssc_edge) + 4 * sizeof(f32) - 1);  // its first segment
    }
}

// The end of the pending edges that sub-scanline k reaches, with room for them in `a`.
template <class T> static i32 pending_reach(ssc_converter *c, ssc_vec<T> &a, i32 k)
{
    ssc_vec<ssc_waiting> &p = c->pending;
    i32 reach = c->pending_head;
    while (reach < p.n && p.v[reach].first_k <= k)
        reach++;
    if (reach > c->pending_head && !vec_reserve(a, (i64)a.n + (reach - c->pending_head)))
        return -1;
    return reach;
}

// Moves the pending edges that sub-scanline k (centre cy) reaches into the active list, with
// their x there, and orders the list by x; a crowded list's reordering may be left to the pass
// that follows (take_order).
static int enter_pending(ssc_converter *c, i32 k, f64 cy)
{
    ssc_vec<ssc_active_edge> &a = c->active;
    i32 old = a.n, reach = pending_reach(c, a, k);
    if (reach < 0)
        return 0;
    if (reach > c->pending_head)
        settle_order(c);  // the new edges are ordered against the old ones in place
    while (c->pending_head < reach) {
        prefetch_waiting(c, c->pending_head, reach);
        ssc_edge *e = c->pending.v[c->pending_head++].e;
        // A chain is set up for its first sub-scanline when it is made.
        if (e->last_k < k && !ssc_setup_segment(e, k, c->samples)) {
            ssc_free_edge(e);
            continue;
        }
        ssc_active_edge &d = a.v[a.n++];
        active_from_chain(d, e);
        d.x = segment_x(d.p, cy);
    }
    return order_active(a, a.n - old, keys_left(c, old), c);
}

// enter_pending for a sub-scanline that reaches no waiting edge on a short list (most of them):
// the insertion sort of order_active, without the call.
static inline int enter_pending_or_order(ssc_converter *c, i32 k, f64 cy)
{
    ssc_vec<ssc_active_edge> &a = c->active;
    const ssc_vec<ssc_waiting> &p = c->pending;
    if (a.n >= ssc_bucket_min || (c->pending_head < p.n && p.v[c->pending_head].first_k <= k))
        return enter_pending(c, k, cy);
    ssc_w.keys_of = nullptr;
    if (insert_by_x(a.v, a.n, 4 * (i64)a.n + 256, [](const ssc_active_edge &e) { return e.x; }) < 0)
        sort_by_x(a, 0, a.n);
    return 1;
}

// The same for level rows (one sample): the edges enter the level array.
static int level_enter(ssc_converter *c, i32 k)
{
    ssc_vec<ssc_level_edge> &a = c->level;
    i32 old = a.n, reach = pending_reach(c, a, k);
    if (reach < 0)
        return 0;
    if (reach > c->pending_head)
        settle_order(c);  // the new edges are ordered against the old ones in place
    while (c->pending_head < reach) {
        prefetch_waiting(c, c->pending_head, reach);
        ssc_edge *e = c->pending.v[c->pending_head++].e;
        if (e->last_k < k && !ssc_setup_segment(e, k, 1)) {
            ssc_free_edge(e);
            continue;
        }
        level_enter_edge(a.v[a.n++], e, k);
    }
    return order_active(a, a.n - old, 0, c);
}

// The crossing of the i-th edge of a sub-scanline (in x order) at x, drawn in direction dir, under
// fill rule Rule (as in ssc_fill_rule; -1 the bare direction): appended to out[on] when the rule
// makes one there.  sum is the winding number left of the edge, and right of it after.
template <i32 Rule>
[[gnu::always_inline]] static inline void put_crossing(ssc_xing *out, i32 &on, f64 x, i32 i, i32 dir, i32 &sum)
{
    const i32 before = sum;
    sum += dir;
    if (Rule < 0)
        out[on].x = x, out[on++].value = dir;
    else if (Rule == SSC_ODD_EVEN)
        out[on].x = x, out[on++].value = !(i & 1);
    else if (Rule == SSC_WINDING_COUNT)
        out[on].x = x, out[on++].value = sum < 0 ? -sum : sum;
    else if ((before == 0) != (sum == 0))
        out[on].x = x, out[on++].value = sum != 0;
}

// Writes the crossings of sub-scanline k into l, under fill rule `rule` (the draw style, or -1 for
// the bare edge directions), then advances the active edges to k + 1.  The active edges come in
// with their x at k (the pass before worked it out while it advanced them); edges that the
// sub-scanline reaches get theirs here.  The pass is made for each kind of rule (Rule: -1 bare
// directions, odd-even, winding count, else the nonzero rule of fills and strokes), so that the
// loop over the edges tests no rule.
//
// With an order (Ordered) the edges are read in that order, each with the x of its key, and the
// kept ones written to `to` - or, InPlace, left where they stand, unplaced, their order and new x
// only in the keys (whose ranks are then their slots), and an edge whose chain ends keeps its slot
// with no chain; a crowded list is then not copied at all.  Without an order the kept edges are
// kept in place.  Counted, given `counts`, each key written is counted into its bucket (see
// count_plan).  Returns the number kept; *written is the crossing count.
template <i32 Rule, bool Ordered, bool InPlace = false, bool Counted = true>
static inline i32 sample_pass(ssc_converter *c, i32 k, f64 next_cy, ssc_active_edge *av, i32 an,
                              const ssc_sort_key *order, ssc_active_edge *to, ssc_xing *out, ssc_sort_key *keys,
                              i32 *written, i32 *counts)
{
    const f64 blo = Counted ? ssc_w.counted_lo : 0, bscale = Counted ? ssc_w.counted_scale : 0;
    const f64 blast = Counted ? ssc_w.counted_buckets - 1 : 0;
    static_assert(Ordered || !InPlace, "edges left in place are read in the order of their keys");
    i32 kept = 0, on = 0, sum = 0;
    for (i32 i = 0; i < an; i++) {
        ssc_active_edge *e;
        f64 x;
        if constexpr (Ordered) {
            e = av + order[i].rank;
            x = order[i].x;
            if (i + ssc_ahead < an)
                prefetch_chain(av[order[i + ssc_ahead].rank], k);
        } else {
            e = av + i;
            x = e->x;
            prefetch_next_segment(av, i, an, k);
        }
        put_crossing<Rule>(out, on, x, i, e->dir, sum);
        if (e->last_k <= k && !active_next_segment(e, k, c->samples)) {
            if constexpr (InPlace)
                e->e = nullptr;
            continue;
        }
        const f64 nx = segment_x(e->p, next_cy);
        if constexpr (InPlace) {
            keys[kept++] = {nx, order[i].rank};
            if (Counted && counts)
                counts[bucket_of(nx, blo, bscale, blast) + 1]++;
            continue;
        }
        if (keys)
            keys[kept] = {nx, kept};
        if (Counted && counts)
            counts[bucket_of(nx, blo, bscale, blast) + 1]++;
        if constexpr (Ordered) {
            to[kept] = *e;
            to[kept].x = nx;
        } else {
            e->x = nx;
            if (kept != i)
                av[kept] = *e;
        }
        kept++;
    }
    *written = on;
    return kept;
}

// Sorts the keys of converter c's unplaced edges and leaves their order to the pass that follows
// (the edges stay where they stand): by insertion while the order changes little, else by buckets,
// as resort sorts keys.
static void order_unplaced(ssc_converter *c)
{
    const i32 n = ssc_w.unplaced_n;
    ssc_sort_key *k = ssc_w.sort_keys.v;
    const ssc_sort_key *sorted = k;
    if (ssc_w.sort_skip > 0) {
        ssc_w.sort_skip--;
        ssc_w.sort_steps += n;
        sorted = sort_pass_keys(c, n);
    } else if (insert_by_x(k, n, 4 * (i64)n + 256, [](const ssc_sort_key &e) { return e.x; }) < 0) {
        insertion_failed();
        sorted = sort_pass_keys(c, n);
    } else {
        ssc_w.sort_skip_next = 0;
    }
    defer_order<ssc_active_edge>(c, sorted, n);
}

// may_leave: the pass may leave a crowded list's edges unplaced (a sub-scanline of the same
// scanline follows).
template <i32 Rule> static int sample_row_rule(ssc_converter *c, i32 k, ssc_vec<ssc_xing> &l, bool may_leave)
{
    ssc_vec<ssc_active_edge> &a = c->active;
    // One sample: the centres without a division (k + 0.5 is what the division gives).
    const f64 cy = c->samples == 1 ? k + 0.5 : (k + 0.5) / c->samples;
    const f64 next_cy = c->samples == 1 ? k + 1.5 : (k + 1.5) / c->samples;
    if (ssc_w.unplaced_of == c) {
        // Edges left unplaced by the pass before: sorted as keys, or placed for new edges to join.
        const ssc_vec<ssc_waiting> &p = c->pending;
        if (c->pending_head < p.n && p.v[c->pending_head].first_k <= k) {
            settle_order(c);
            if (!enter_pending(c, k, cy))
                return 0;
        } else {
            order_unplaced(c);
        }
    } else if (!enter_pending_or_order(c, k, cy)) {
        return 0;
    }
    i32 an = a.n;
    l.n = 0;
    if (!vec_reserve(l, an))
        return 0;
    const ssc_sort_key *order = take_order<ssc_active_edge>(c, an);
    const i32 count = order ? ssc_w.order_count : an;
    ssc_sort_key *keys = pass_keys(an);
    i32 kept, on;
    // Edges that the next sub-scanline reaches would have the unplaced ones placed before they
    // join them: this pass places them itself then.
    const ssc_vec<ssc_waiting> &p = c->pending;
    may_leave = may_leave && !(c->pending_head < p.n && p.v[c->pending_head].first_k <= k + 1);
    // The keys of a crowded list are counted into buckets for the sort after the pass.
    i32 *counts = nullptr;
    if (keys && count > 0)
        counts = order ? count_plan(order[0].x, order[count - 1].x, count) : count_plan(a.v[0].x, a.v[an - 1].x, an);
    if (order && keys && may_leave) {
        kept = sample_pass<Rule, true, true>(c, k, next_cy, a.v, count, order, nullptr, l.v, keys, &on, counts);
        ssc_w.unplaced_of = c;
        ssc_w.unplaced_n = kept;
        if (counts)
            ssc_w.counted_of = c, ssc_w.counted_n = kept;
        l.n = on;
        return 1;
    }
    if (order) {
        // Room for them was made when the keys were sorted.
        ssc_vec<ssc_active_edge> &to = ssc_w.active_copy;
        kept = sample_pass<Rule, true>(c, k, next_cy, a.v, count, order, to.v, l.v, keys, &on, counts);
        std::swap(a, to);
        ssc_w.unplaced_of = nullptr;
    } else {
        // Short lists (most of them) write no keys: their pass has no counting in it.
        kept = counts ? sample_pass<Rule, false>(c, k, next_cy, a.v, an, nullptr, nullptr, l.v, keys, &on, counts)
                      : sample_pass<Rule, false, false, false>(c, k, next_cy, a.v, an, nullptr, nullptr, l.v, keys,
                                                              &on, nullptr);
    }
    if (counts)
        ssc_w.counted_of = c, ssc_w.counted_n = kept;
    pass_keys_done(c, keys, kept);
    l.n = on;
    a.n = kept;
    return 1;
}

static int sample_row(ssc_converter *c, i32 k, ssc_vec<ssc_xing> &l, i32 rule, bool may_leave)
{
    if (rule < 0)
        return sample_row_rule<-1>(c, k, l, may_leave);
    if (rule == SSC_ODD_EVEN)
        return sample_row_rule<SSC_ODD_EVEN>(c, k, l, may_leave);
    if (rule == SSC_WINDING_COUNT)
        return sample_row_rule<SSC_WINDING_COUNT>(c, k, l, may_leave);
    return sample_row_rule<SSC_NONZERO>(c, k, l, may_leave);
}

// Turns edge directions into interval states: 1 inside, 0 outside, or the winding count.
void ssc_fill_rule(ssc_vec<ssc_xing> &l, i32 mode)
{
    if (mode == SSC_ODD_EVEN) {
        for (i32 i = 0; i < l.n; i++)
            l.v[i].value = !(i & 1);
        return;
    }
    i32 sum = 0;
    if (mode == SSC_WINDING_COUNT) {
        for (i32 i = 0; i < l.n; i++) {
            sum += l.v[i].value;
            l.v[i].value = sum < 0 ? -sum : sum;
        }
        return;
    }
    // Nonzero: only the crossings where the winding sum leaves or returns to 0 remain.
    i32 out = 0;
    for (i32 i = 0; i < l.n; i++) {
        i32 before = sum;
        sum += l.v[i].value;
        if ((before == 0) != (sum == 0))
            l.v[out++] = {l.v[i].x, sum != 0};
    }
    l.n = out;
}

// Clips a list of interval states against an alternating clip list (start flag a: inside to the
// left of its first x).  A boundary strictly inside a covered interval becomes a crossing.
int ssc_clip_list(ssc_vec<ssc_xing> &out, const ssc_vec<ssc_xing> &in, const f64 *clip, i32 cn, int a)
{
    out.n = 0;
    if (!vec_reserve(out, (i64)in.n + cn))
        return 0;
    ssc_xing *o = out.v;
    const ssc_xing *x = in.v;
    // Fast path: one interval (x0, x1] of state v through one clip interval (c0, c1], neither
    // empty, the common case of a box or convex shape under a convex clip: (max(x0, c0),
    // min(x1, c1)] of state v, or nothing when that is empty.  The loop gives the same: it opens
    // the interval at the later start and closes it at the earlier end, and where one interval
    // ends at or before the other starts it writes nothing.
    if (ssc_clip_fast_paths && in.n == 2 && cn == 2 && !a && x[0].value != 0 && x[1].value == 0 &&
        x[0].x < x[1].x && clip[0] < clip[1]) {
        f64 lo = std::max(x[0].x, clip[0]), hi = std::min(x[1].x, clip[1]);
        if (lo < hi) {
            o[0] = {lo, x[0].value};
            o[1] = {hi, 0};
            out.n = 2;
        }
        return 1;
    }
    int inside = a;
    i32 v = 0, ci = 0, on = 0;
    for (i32 i = 0, n = in.n; i < n;) {
        if (ci < cn && ((v != 0 && clip[ci] < x[i].x) || (v == 0 && clip[ci] <= x[i].x))) {
            if (v != 0)
                o[on++] = {clip[ci], inside ? 0 : v};
            inside = !inside;
            ci++;
            continue;
        }
        // Field by field: a whole-record copy would read back two fresh stores as one load.
        f64 xi = x[i].x;
        i32 vi = x[i].value;
        if (inside)
            o[on].x = xi, o[on].value = vi, on++;
        v = vi;
        i++;
    }
    out.n = on;
    return 1;
}

int ssc_clip_interval_list(ssc_vec<ssc_xing> &out, const ssc_vec<ssc_xing> &in, f64 xl, f64 xr)
{
    if (xr < xl)
        xr = xl;
    const f64 clip[2] = {xl, xr};
    return ssc_clip_list(out, in, clip, 2, 0);
}

// True when every crossing of the set lies within [x_left, x_right], where clipping to the
// interval gives the lists back unchanged.
static bool within_x_clip(const ssc_converter *c, const ssc_xset &set)
{
    if (!(c->x_right > c->x_left))
        return false;
    for (i32 j = 0; j < c->samples; j++) {
        const ssc_vec<ssc_xing> &l = set.list[j];
        if (l.n && (l.v[0].x < c->x_left || l.v[l.n - 1].x > c->x_right))
            return false;
    }
    return true;
}

// Produces the crossing lists of the next scanline in ssc_w.sets[ssc_w.cur]: with SSC_RAW the
// bare edge directions, else the fill rule's states; with SSC_NO_XCLIP the caller applies the
// horizontal clip itself.
// Walks every component the next scanline reaches and merges their chains into the pending list
// at once: one merge per component would cost the length of that list each time, quadratic when
// thousands of components start on the same scanline.
static inline bool component_due(const ssc_converter *c)
{
    return c->path[c->cursor].comp && c->path[c->cursor].first_scanline <= c->row_bias + c->scanline_count;
}

static int reach_components(ssc_converter *c)
{
    i32 reached = 0;
    while (component_due(c)) {
        ssc_w.outline_points = 0;
        i32 before = ssc_w.fresh.n;
        if (!c->walker(c, c->path[c->cursor].comp)) {
            // The chains of the components walked before stay; the failing one's are dropped.
            for (i32 i = before; i < ssc_w.fresh.n; i++)
                ssc_free_edge(ssc_w.fresh.v[i].e);
            ssc_w.fresh.n = before;
            merge_fresh(c);
            return 0;
        }
        c->cursor++;
        reached++;
    }
    return !reached || merge_fresh(c);
}

static int scanline(ssc_converter *c, int flags);

// An order left to a pass that a failure kept from running is settled before the call returns:
// the sort keys it lies in serve the next converter.
int ssc_scanline(ssc_converter *c, int flags)
{
    if (scanline(c, flags))
        return 1;
    settle_order(c);
    return 0;
}

int ssc_row_fast_paths = 1;

// The crossing lists of a whole scanline at once, when its sub-scanline passes would only move
// the active edges along their current segments: the list is short (no buckets), no order or
// unplaced edges are left to the passes, no waiting edge enters and no segment ends within the
// row, and the edges stay in x order on every sub-scanline (the passes' insertion sort would move
// nothing).  Each crossing is the x the passes work out, by the same expression on the same
// centres, and the lists, the edges' x for the next row and the sort work counted come out as the
// passes leave them.  1 when the row was produced, 0 when it needs the passes (nothing changed),
// -1 on failure.
template <i32 Rule> static i32 crossing_row_rule(ssc_converter *c, ssc_xset &set)
{
    const i32 s = c->samples, k0 = c->first_sample + c->sample_index, k1 = k0 + s - 1;
    ssc_vec<ssc_active_edge> &a = c->active;
    const ssc_vec<ssc_waiting> &p = c->pending;
    const i32 an = a.n;
    if (an >= ssc_bucket_min || ssc_w.unplaced_of == c || ssc_w.order_of == c ||
        (c->pending_head < p.n && p.v[c->pending_head].first_k <= k1))
        return 0;
    for (i32 i = 0; i < an; i++)
        if (a.v[i].last_k <= k1)
            return 0;
    // x[i * (s + 1) + j]: edge i on sub-scanline k0 + j, j = s the next row's first.
    const i32 stride = s + 1;
    if (!vec_reserve(ssc_w.xs, (i64)an * stride + 1))
        return -1;
    f64 *x = ssc_w.xs.v;
    for (i32 i = 0; i < an; i++) {
        f64 *xi = x + (i64)i * stride;
        xi[0] = a.v[i].x;
        for (i32 j = 0; j < s; j++)
            xi[j + 1] = segment_x(a.v[i].p, (k0 + j + 1.5) / s);
    }
    for (i32 i = 1; i < an; i++)
        for (i32 j = 0; j < s; j++)
            if (x[(i64)(i - 1) * stride + j] > x[(i64)i * stride + j])
                return 0;
    for (i32 j = 0; j < s; j++)
        if (!vec_reserve(set.list[j], an))
            return -1;
    for (i32 j = 0; j < s; j++) {
        ssc_xing *out = set.list[j].v;
        i32 on = 0, sum = 0;
        for (i32 i = 0; i < an; i++) {
            const f64 xj = x[(i64)i * stride + j];
            put_crossing<Rule>(out, on, xj, i, a.v[i].dir, sum);
        }
        set.list[j].n = on;
    }
    for (i32 i = 0; i < an; i++)
        a.v[i].x = x[(i64)i * stride + s];
    ssc_w.keys_of = nullptr;
    ssc_w.counted_of = nullptr;
    ssc_w.sort_steps += (i64)an * s;
    c->sample_index += s;
    return 1;
}

static i32 crossing_row(ssc_converter *c, ssc_xset &set, i32 rule)
{
    if (!ssc_row_fast_paths || c->samples < 2)
        return 0;
    if (rule < 0)
        return crossing_row_rule<-1>(c, set);
    if (rule == SSC_ODD_EVEN)
        return crossing_row_rule<SSC_ODD_EVEN>(c, set);
    if (rule == SSC_WINDING_COUNT)
        return crossing_row_rule<SSC_WINDING_COUNT>(c, set);
    return crossing_row_rule<SSC_NONZERO>(c, set);
}

static int scanline(ssc_converter *c, int flags)
{
    // Most scanlines leave no level rows and reach no component: neither is called for them.
    if ((c->px_ready && !level_leave(c)) || (component_due(c) && !reach_components(c)))
        return 0;
    ssc_xset &set = ssc_w.sets[ssc_w.cur];
    const i32 rule = flags & SSC_RAW ? -1 : c->mode;
    const i32 fast = crossing_row(c, set, rule);
    if (fast < 0)
        return 0;
    for (i32 j = 0; !fast && j < c->samples; j++) {
        if (!sample_row(c, c->first_sample + c->sample_index, set.list[j], rule, j + 1 < c->samples))
            return 0;
        c->sample_index++;
    }
    c->scanline_count++;
    if (c->x_clip && !(flags & (SSC_RAW | SSC_NO_XCLIP)) && !within_x_clip(c, set)) {
        ssc_xset &spare = ssc_w.sets[!ssc_w.cur];
        for (i32 j = 0; j < c->samples; j++)
            if (!ssc_clip_interval_list(spare.list[j], set.list[j], c->x_left, c->x_right))
                return 0;
        ssc_w.cur = !ssc_w.cur;
    }
    if (c->clipper && !(flags & SSC_RAW))
        return ssc_clip_crossings(c->clipper, c->samples);
    return 1;
}

// Runs by the plain centre rule: pixel x is covered when xa < x + 0.5 <= xb.
int ssc_runs_plain(const ssc_xset &set, i32 count)
{
    const ssc_vec<ssc_xing> &l = set.list[count / 2];
    ssc_vec<ssc_run> &r = ssc_w.runs;
    r.n = 0;
    if (!vec_reserve(r, l.n))
        return 0;
    i32 n = 0;
    for (i32 i = 0; i + 1 < l.n; i++) {
        i32 v = l.v[i].value;
        if (v <= 0)
            continue;
        i32 a = pixel_of(l.v[i].x), b = pixel_of(l.v[i + 1].x);
        if (b > a)
            r.v[n++] = {a, b - a, v};
    }
    r.n = n;
    return 1;
}

// Runs that keep thin spans: an inside interval that covers no pixel centre still gives the one
// pixel holding most of it; intervals under 0.1 pixel give nothing and pass their start on to the
// interval that follows them.  Only an inside interval that begins where the sliver ends takes it
// on (a change of level, or shapes that abut): one beyond a stretch of outside would be stretched
// over that outside, a streak across the gap.
int ssc_runs_thin(const ssc_vec<ssc_xing> &l)
{
    ssc_vec<ssc_run> &r = ssc_w.runs;
    r.n = 0;
    // At most a run for each crossing: room made once, runs written in place.
    if (!vec_reserve(r, (i64)l.n + 1))
        return 0;
    ssc_run *out = r.v;
    i32 n = 0;
    bool carry = false;
    f64 carried = 0;
    for (i32 i = 0; i + 1 < l.n; i++) {
        if (l.v[i].value <= 0) {
            carry = carry && l.v[i + 1].x <= l.v[i].x;
            continue;
        }
        f64 xa = carry ? carried : l.v[i].x, xb = l.v[i + 1].x;
        carry = false;
        if (xb - xa < 0.1) {
            carry = true, carried = xa;
            continue;
        }
        i32 lo = pixel_of(xa), hi = pixel_of(xb), v = l.v[i].value;
        ssc_run run = {lo, hi - lo, v};
        if (lo >= hi)
            run = {lo - xa <= xb - lo ? lo : lo - 1, 1, v};
        if (n > 0) {
            ssc_run &prev = out[n - 1];
            if (run.x < prev.x + prev.count) {
                if (prev.count == 1) {
                    if (v >= prev.value) {
                        prev.count = run.count, prev.value = v;
                        continue;
                    }
                    if (run.count == 1)
                        continue;
                    run.x++, run.count--;
                } else if (prev.value >= v) {
                    continue;
                } else {
                    prev.count--;
                }
            }
        }
        out[n++] = run;
    }
    r.n = n;
    return 1;
}

const ssc_run *ssc_next_runs(ssc_converter *c, i32 *n)
{
    *n = 0;
    if (!ssc_scanline(c, 0))
        return nullptr;
    if (!vec_reserve(ssc_w.runs, 1) || !ssc_runs_thin(ssc_w.sets[ssc_w.cur].list[c->samples / 2]))
        return nullptr;
    *n = ssc_w.runs.n;
    return ssc_w.runs.v;
}

// Plain runs are clipped after the fact: since pixel_of is monotone, the runs of a list clipped
// to [x_left, x_right] are the runs of the list cut to the pixels pixel_of(x_left) up to
// pixel_of(x_right) - 1.
static void level_row_pass(ssc_converter *c, const ssc_sort_key *order);

// Level runs of a row that is not quiet (see ssc_level_row): a level row with its set-up, or the
// crossing lists of the general path.
static __attribute__((noinline)) const ssc_run *level_runs_general(ssc_converter *c, i32 *n)
{
    *n = 0;
    i32 fast = ssc_level_row(c);
    if (fast != 0) {
        *n = fast > 0 ? ssc_w.runs.n : 0;
        return fast > 0 ? ssc_w.runs.v : nullptr;
    }
    if (!ssc_scanline(c, SSC_NO_XCLIP))
        return nullptr;
    if (!vec_reserve(ssc_w.runs, 1) || !ssc_runs_plain(ssc_w.sets[ssc_w.cur], c->samples))
        return nullptr;
    if (c->x_clip) {
        i32 lo = c->px_left, hi = c->px_right, kept = 0;
        for (i32 i = 0; i < ssc_w.runs.n; i++) {
            ssc_run r = ssc_w.runs.v[i];
            i32 a = std::max(r.x, lo), b = std::min(r.x + r.count, hi);
            if (a < b)
                ssc_w.runs.v[kept++] = {a, b - a, r.value};
        }
        ssc_w.runs.n = kept;
    }
    *n = ssc_w.runs.n;
    return ssc_w.runs.v;
}

// Most rows of a fill with one sample reach no new edge and keep their edges in order: they go
// straight to the pass over the edges, with nothing else to set up.
const ssc_run *ssc_next_level_runs(ssc_converter *c, i32 *n)
{
    if (c->scanline_count < c->quiet_until && ssc_w.runs.cap > c->level.n &&
        (!c->clipper || ssc_clip_level(c->clipper) == 0)) {
        level_row_pass(c, nullptr);
        if (!c->in_order)
            c->quiet_until = INT32_MIN;
        *n = ssc_w.runs.n;
        return ssc_w.runs.v;
    }
    return level_runs_general(c, n);
}

// The fill rule's effect of each edge of a row in x order: +1 where the inside begins, -1 where
// it ends, 0 for an edge inside the inside (nonzero) - the transitions sample_row writes.
static inline i32 rule_sign(i32 mode, i32 i, i32 dir, i32 &sum)
{
    if (mode == SSC_ODD_EVEN)
        return i & 1 ? -1 : 1;
    i32 before = sum;
    sum += dir;
    return (before == 0) == (sum == 0) ? 0 : sum != 0 ? 1 : -1;
}

// Moves the active edges from the last sub-scanline k of a coverage row to k + 1 (centre
// next_cy), dropping chains that end; x comes from the segment's slope, within 1e-9 of the
// quotient form, which coverage does not notice.
static void advance_row(ssc_converter *c, i32 k, f64 next_cy)
{
    ssc_vec<ssc_active_edge> &a = c->active;
    ssc_sort_key *keys = pass_keys(a.n);
    i32 kept = 0;
    for (i32 i = 0; i < a.n; i++) {
        ssc_active_edge *e = a.v + i;
        prefetch_next_segment(a.v, i, a.n, k);
        if (e->last_k <= k && !active_next_segment(e, k, c->samples))
            continue;
        e->x = active_slope(*e) ? e->p[0] + e->m * (next_cy - e->p[1]) : segment_x(e->p, next_cy);
        if (keys)
            keys[kept] = {e->x, kept};
        if (kept != i)
            a.v[kept] = *e;
        kept++;
    }
    pass_keys_done(c, keys, kept);
    a.n = kept;
}

// The step of a level row's edge that is not one fixed-point addition: on to the next segment
// (false when the chain has ended and was freed) and the exact form on the next scanline.  Out
// of line, so the pass over the edges keeps its state in registers.
static __attribute__((noinline)) bool level_step_slow(ssc_level_edge &h, i32 k)
{
    if (k >= h.end_k) {  // the chain ends: its record is not read again
        ssc_free_block(h.e, h.room);
        return false;
    }
    ssc_edge *e = h.e;
    if (e->last_k <= k && !next_segment(e, k, 1))
        return false;
    level_anchor(h, k + 1);
    return true;
}

// Level runs of a scanline with one sample in one pass over the active edges: runs by the centre
// rule straight from the edges' transitions, cut to the pixels of the horizontal clip, as
// ssc_runs_plain and ssc_next_level_runs make them from the crossing list; each edge moves on to
// the next scanline in the same pass, with its pixel worked out once.
//
// Most steps are one fixed-point addition.  A segment that ends, a position near a pixel centre
// or an edge that does not step in fixed point is only marked in the pass (dda 3) and stepped
// after it, so that the pass calls nothing and keeps its state in registers; chains that end
// there leave gaps, closed then.  Strictly increasing fixed-point positions keep the x order (the
// rounding is monotone); equal ones leave the order to a sort on x.
static const i16 dda_marked = 3;

// The steps a pass left: the marked edges step out of line, chains that ended are dropped, and
// the order is checked again over all the edges.  Returns whether they are still in x order.
static __attribute__((noinline)) bool level_finish_marked(ssc_converter *c, i32 k)
{
    ssc_level_edge *av = c->level.v;
    const i32 an = c->level.n;
    i32 ended = 0;
    for (i32 i = 0; i < an; i++)
        if (av[i].dda == dda_marked && !level_step_slow(av[i], k))
            av[i].e = nullptr, ended++;
    i32 n = an;
    if (ended)
        n = (i32)(std::remove_if(av, av + an, [](const ssc_level_edge &h) { return !h.e; }) - av);
    c->level.n = n;
    bool in_order = true;
    for (i32 i = 1; i < n; i++)
        in_order &= av[i].hf > av[i - 1].hf;
    return in_order;
}

// The pass of one level row by fill rule Mode, and the next scanline.  Winding counting gives
// each interval the absolute winding sum; the other rules have one level, opened and closed by
// the edges where the inside begins and ends.
//
// With an order (Ordered) the edges are read in that order and written, stepped, to the scratch
// array, which then takes the place of the level array.
template <i32 Mode, bool Ordered>
static __attribute__((noinline)) void level_row_pass_rule(ssc_converter *c, const ssc_sort_key *order)
{
    const i32 k = c->first_sample + c->sample_index;
    ssc_level_edge *const av = c->level.v;
    const i32 n = c->level.n;
    ssc_level_edge *to = Ordered ? ssc_w.level_copy.v : nullptr;
    ssc_run *o = ssc_w.runs.v, *const o0 = o;
    const i32 lo = c->px_left, hi = c->px_right;
    i32 sum = 0, open = 0, marked = 0;
    bool in_order = true;
    i64 last_hf = INT64_MIN;
    for (i32 i = 0; i < n; i++) {
        ssc_level_edge *e = Ordered ? av + order[i].rank : av + i;
        i64 hf = e->hf;
        const i32 px = (i32)(hf >> 32);
        if (Mode == SSC_WINDING_COUNT) {
            // open is the pixel where the current level began, sum the level.
            const i32 level = sum < 0 ? -sum : sum;
            if (level > 0) {
                const i32 x0 = std::max(open, lo), x1 = std::min(px, hi);
                if (x1 > x0)
                    *o++ = {x0, x1 - x0, level};
            }
            sum += e->dir;
            open = px;
        } else {
            const i32 before = sum;
            sum = Mode == SSC_ODD_EVEN ? sum ^ 1 : sum + e->dir;
            if (before == 0) {
                open = std::max(px, lo);
            } else if (sum == 0) {
                const i32 x1 = std::min(px, hi);
                if (x1 > open)
                    *o++ = {open, x1 - open, 1};
            }
        }
        hf += e->mf;
        if (k < e->step_until && (u32)((u32)hf + dda_window) >= 2 * dda_window) {
            e->hf = hf;
            e->dda = 2;
            in_order &= hf > last_hf;
            last_hf = hf;
        } else {
            e->dda = dda_marked;
            marked++;
        }
        if constexpr (Ordered)
            to[i] = *e;
    }
    if constexpr (Ordered) {
        std::swap(c->level, ssc_w.level_copy);
        c->level.n = n;
    }
    ssc_w.runs.n = (i32)(o - o0);
    c->in_order = marked ? level_finish_marked(c, k) : in_order;
    c->sample_index++;
    c->scanline_count++;
}

template <bool Ordered> static inline void level_row_pass_ordered(ssc_converter *c, const ssc_sort_key *order)
{
    if (c->mode == SSC_WINDING_COUNT)
        level_row_pass_rule<SSC_WINDING_COUNT, Ordered>(c, order);
    else if (c->mode == SSC_ODD_EVEN)
        level_row_pass_rule<SSC_ODD_EVEN, Ordered>(c, order);
    else
        level_row_pass_rule<SSC_NONZERO, Ordered>(c, order);
}

// Strokes fill their outline with the nonzero rule.  With an order, the edges are read in it.
static inline void level_row_pass(ssc_converter *c, const ssc_sort_key *order)
{
    if (order)
        level_row_pass_ordered<true>(c, order);
    else
        level_row_pass_ordered<false>(c, nullptr);
}

static i32 level_row(ssc_converter *c);

i32 ssc_level_row(ssc_converter *c)
{
    i32 r = level_row(c);
    if (r < 0)
        settle_order(c);
    return r;
}

static i32 level_row(ssc_converter *c)
{
    if (c->samples != 1 || (c->clipper && ssc_clip_level(c->clipper) > 0))
        return 0;
    if (c->path[c->cursor].comp && !reach_components(c))
        return -1;
    const i32 k = c->first_sample + c->sample_index;
    if (!c->px_ready) {
        // Level rows keep each edge's state in its record, where it is current.
        settle_order(c);
        ssc_vec<ssc_active_edge> &a = c->active;
        if (!vec_reserve(c->level, a.n))
            return -1;
        for (i32 i = 0; i < a.n; i++)
            level_enter_edge(c->level.v[i], a.v[i].e, k);
        c->level.n = a.n;
        a.n = 0;
        c->px_ready = 1;
        c->in_order = 0;
    }
    // The pass before tells whether the edges are still in x order; then only new edges need
    // sorting in.
    ssc_vec<ssc_waiting> &p = c->pending;
    if (!c->in_order || (c->pending_head < p.n && p.v[c->pending_head].first_k <= k)) {
        level_sync_x(c);
        if (!level_enter(c, k))
            return -1;
    }
    if (!vec_reserve(ssc_w.runs, c->level.n + 1))
        return -1;
    level_row_pass(c, take_order<ssc_level_edge>(c, c->level.n));
    // The rows up to the next component's first scanline and the next waiting edge's first
    // sub-scanline (k = first_sample + scanline count) need only the pass while the edges stay in
    // order.
    i64 quiet = INT32_MAX;
    if (c->path[c->cursor].comp)
        quiet = std::min(quiet, (i64)c->path[c->cursor].first_scanline - c->row_bias);
    if (c->pending_head < p.n)
        quiet = std::min(quiet, (i64)p.v[c->pending_head].first_k - c->first_sample);
    c->quiet_until = c->in_order && c->sample_index == c->scanline_count ? (i32)std::max(quiet, (i64)INT32_MIN) : INT32_MIN;
    return 1;
}

// The sum over a row's sub-scanlines of how much of pixel [q - 1, q) lies right of the edge's x
// there (x padded to an even count with values that give 0).
static inline f64 right_part(const f64 *x, i32 count, f64 q)
{
#if defined(__SSE2__)
    const __m128d e = _mm_set1_pd(q), zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
    __m128d a0 = zero, a1 = zero;
    i32 u = 0;
    for (; u + 4 <= count; u += 4) {
        a0 = _mm_add_pd(a0, _mm_min_pd(_mm_max_pd(_mm_sub_pd(e, _mm_loadu_pd(x + u)), zero), one));
        a1 = _mm_add_pd(a1, _mm_min_pd(_mm_max_pd(_mm_sub_pd(e, _mm_loadu_pd(x + u + 2)), zero), one));
    }
    if (u < count)
        a0 = _mm_add_pd(a0, _mm_min_pd(_mm_max_pd(_mm_sub_pd(e, _mm_loadu_pd(x + u)), zero), one));
    a0 = _mm_add_pd(a0, a1);
    return _mm_cvtsd_f64(a0) + _mm_cvtsd_f64(_mm_unpackhi_pd(a0, a0));
#else
    f64 a = 0;
    for (i32 u = 0; u < count; u++)
        a += std::clamp(q - x[u], 0.0, 1.0);
    return a;
#endif
}

// An edge that stays on one straight segment through a row crosses its sub-scanlines at
// x_j = xb + dx j (j = 0 .. s - 1).  Its right part in pixel [q, q + 1) - the sum over j of how
// much of the pixel lies right of x_j - then comes without visiting the sub-scanlines: the
// crossings left of q give 1 each, those inside the pixel q + 1 - x_j, and both sets are runs
// of consecutive j.  right_count gives how many x_j lie left of t and where that run starts;
// the parts are continuous in x_j, so a crossing on a pixel edge counts the same on either side.
struct ssc_lin {
    f64 xb, dx, inv;  // inv: 1 / dx, 0 for a vertical edge
    i32 s;
};

static inline i32 left_count(const ssc_lin &l, f64 t)
{
    if (l.dx == 0)
        return l.xb < t ? l.s : 0;
    f64 r = (t - l.xb) * l.inv;
    if (l.dx > 0) {  // x_j < t for j < r
        if (!(r > 0))
            return 0;
        if (r >= l.s)
            return l.s;
        i32 c = (i32)r;
        return c + (c < r);
    }
    if (r < 0)  // x_j < t for j > r
        return l.s;
    if (r >= l.s)
        return 0;
    return l.s - 1 - (i32)r;
}

// The right part in pixel q given the counts left of q (c0) and of q + 1 (c1).
static inline f64 lin_right_part(const ssc_lin &l, i32 q, i32 c0, i32 c1)
{
    i32 n = c1 - c0;
    if (!n)
        return c1;
    i32 lo = l.dx > 0 ? c0 : l.s - c1;  // the run of j inside the pixel: lo .. lo + n - 1
    return c1 - (n * (l.xb - q) + l.dx * (0.5 * n * (2 * lo + n - 1)));
}

// The straight form of active edge e through the s sub-scanlines of a row from k0 (centre of the
// first cy0, step apart): false when it has none; else x on the first and last sub-scanline, as
// the coverage row works them out.
static inline bool row_straight(ssc_active_edge &e, i32 s, i32 k0, f64 step, f64 cy0, f64 &xb, f64 &xe)
{
    if (!active_slope(e) || std::min(s, e.last_k - k0 + 1) != s)
        return false;
    const f64 m = e.m, dx = m * step;
    if (!(dx == 0 || std::fabs(dx) >= 1e-6))
        return false;
    xb = e.p[0] + m * (cy0 - e.p[1]);
    xe = xb + dx * (s - 1);
    return true;
}

// Whether two neighbours of the an edges av read in `order`, both straight through the row,
// change places inside it - then the coverage row gives way to the general path, whatever else
// it finds; checked before the edges are moved into that order.
static bool straight_edges_cross(ssc_active_edge *av, const ssc_sort_key *order, i32 an, i32 s, i32 k0, f64 step,
                                 f64 cy0)
{
    bool prev = false;
    f64 pb = 0, pe = 0;
    for (i32 i = 0; i < an; i++) {
        f64 xb = 0, xe = 0;
        const bool lin = row_straight(av[order[i].rank], s, k0, step, cy0, xb, xe);
        if (lin && prev && (pb > xb || pe > xe))
            return true;
        prev = lin, pb = xb, pe = xe;
    }
    return false;
}

// Appends run {x, count, v} cut to pixels [lo, hi) when anything of it is left.
[[gnu::always_inline]] static inline ssc_cov_run *put_cov_run(ssc_cov_run *o, i32 lo, i32 hi, i32 x, i32 count, f64 v)
{
    i32 e = std::min(x + count, hi);
    x = std::max(x, lo);
    if (e > x)
        *o++ = {x, e - x, (f32)v};
    return o;
}

// Coverage of a scanline whose active edges stay the same, in the same order, on all its
// sub-scanlines (no edge starts, ends or crosses another inside the row), for the one-plane
// rules.  The inside on every sub-scanline then lies between the same edges, and each edge adds
// to the pixels it passes: on sub-scanline j at x, pixel floor(x) gets floor(x) + 1 - x and every
// pixel to its right 1, with the sign of its fill-rule transition, over the sample count.  Edges
// whose pixel ranges overlap are summed together in one group of cells; between groups the
// inside is whole pixels.  The result is the sub-scanline model's coverage, as
// ssc_coverage_from_set gives it, without a crossing list per sub-scanline.
i32 ssc_coverage_row(ssc_converter *c)
{
    if (c->mode == SSC_WINDING_COUNT || ssc_clip_level(c->clipper) > 0)
        return 0;
    if (!reach_components(c) || !level_leave(c))
        return -1;
    const i32 s = c->samples;
    const i32 k0 = c->first_sample + c->sample_index, k1 = k0 + s - 1;
    ssc_vec<ssc_active_edge> &a = c->active;
    ssc_vec<ssc_waiting> &p = c->pending;
    if (c->pending_head < p.n && p.v[c->pending_head].first_k <= k1)
        return 0;
    // A crowded list's new order is left to the general path's pass when the row turns out to
    // need it (below).
    resort(a, a.n, keys_left(c, a.n), c);
    const i32 an = a.n;
    // A chain that ends inside the row ends on its current segment's last sub-scanline or after.
    for (i32 i = 0; i < an; i++)
        if (a.v[i].last_k < k1 && (a.v[i].ends || a.v[i].e->end_k < k1))
            return 0;
    const f64 step = c->sample_step, cy0 = (k0 + 0.5) * step;  // within an ulp: coverage only
    if (ssc_w.order_of == c && ssc_w.order_n == an) {
        if (straight_edges_cross(a.v, ssc_w.order_keys, an, s, k0, step, cy0))
            return 0;
        settle_order(c);
    }
    const i32 stride = (s + 1) & ~1;  // an odd count is padded with a crossing far to the right
    if (!vec_reserve(ssc_w.xs, (i64)an * stride + 1) || !vec_reserve(ssc_w.row_info, 4 * (i64)an + 1))
        return -1;
    // Every edge's crossings: an edge on one straight segment through the whole row keeps xb
    // and dx (x[0], x[1]); any other has x on each sub-scanline, its segments followed along
    // the chain's points without moving the edge.  Its extent and its order against the edge
    // before are taken as the values are made.
    f64 *xs = ssc_w.xs.v;
    i32 *info = ssc_w.row_info.v;  // per edge: fill-rule sign, first and last pixel, straight
    const bool check_x = !c->x_whole;
    for (i32 i = 0; i < an; i++) {
        ssc_active_edge *e = &a.v[i];
        f64 *x = xs + (i64)i * stride;
        const f64 *w = i > 0 ? x - stride : nullptr;
        const bool w_lin = w && info[4 * i - 1];
        i32 last = e->last_k, on_seg = std::min(s, last - k0 + 1);
        f64 mn, mx;
        bool crossed = false;
        const bool fast = active_slope(*e);
        const f64 m = e->m;
        const f64 xb = fast ? e->p[0] + m * (cy0 - e->p[1]) : 0, dx = fast ? m * step : 0;
        if (fast && on_seg == s && (dx == 0 || std::fabs(dx) >= 1e-6)) {
            f64 xe = xb + dx * (s - 1);
            mn = std::min(xb, xe), mx = std::max(xb, xe);
            x[0] = xb, x[1] = dx;
            info[4 * i + 3] = 1;
            // Two straight edges cross inside the row only if they change order between its
            // first and last sub-scanline.
            if (w_lin)
                crossed = w[0] > xb || w[0] + w[1] * (s - 1) > xe;
            else if (w)
                for (i32 j = 0; j < s; j++)
                    crossed |= w[j] > xb + dx * j;
        } else {
            info[4 * i + 3] = 0;
            mn = mx = e->x;
            x[0] = e->x;
            x[stride - 1] = 1e300;
            auto put = [&](i32 j, f64 v) {
                x[j] = v;
                mn = std::min(mn, v), mx = std::max(mx, v);
            };
            if (fast) {
                for (i32 j = 1; j < on_seg; j++)
                    put(j, xb + dx * j);
            } else {
                for (i32 j = 1; j < on_seg; j++)
                    put(j, segment_x(e->p, cy0 + j * step));
            }
            const f32 *q = nullptr;  // the chain's points from the current segment on, when needed
            for (i32 j = std::max(on_seg, 1); j < s; j++) {
                i32 k = k0 + j;
                if (!q)
                    q = ssc_chain_points(e->e) + 2 * e->e->seg;
                while (last < k) {
                    q += 2;
                    last = ssc_sub_index(q[3], s) - 1;
                }
                put(j, segment_x(q, cy0 + j * step));
            }
            if (w)
                for (i32 j = 0; j < s; j++)
                    crossed |= (w_lin ? w[0] + w[1] * j : w[j]) > x[j];
        }
        if (crossed)
            return 0;  // edges cross inside the row
        if (check_x && (mn < c->x_left || mx > c->x_right))
            return 0;
        info[4 * i + 1] = ssc_floor(mn), info[4 * i + 2] = ssc_floor(mx);
        if (info[4 * i + 2] - info[4 * i + 1] > 64)
            return 0;  // a nearly level edge: the crossing lists describe it in fewer runs
    }
    // The signs, and room for the runs and cells: each signed edge gives at most its pixels and
    // one whole run before it.
    i32 sum = 0, any = 0;
    i64 room = 2;
    for (i32 i = 0; i < an; i++) {
        info[4 * i] = rule_sign(c->mode, i, a.v[i].dir, sum), any |= info[4 * i];
        room += info[4 * i] ? info[4 * i + 2] - info[4 * i + 1] + 2 : 0;
    }
    ssc_w.plane_count = 0;
    if (any) {
        if (!ssc_plane_reserve(1) || !vec_reserve(ssc_w.plane_runs.v[0], room) || !vec_reserve(ssc_w.acc, 2 * room))
            return -1;
        ssc_vec<ssc_cov_run> &out = ssc_w.plane_runs.v[0];
        ssc_cov_run *o = out.v;
        // A clip at whole pixels cuts the runs; any other clip holds every crossing (checked
        // above) and changes nothing.
        i32 lo = INT32_MIN, hi = INT32_MAX;
        if (c->x_clip && !check_x)
            lo = (i32)c->x_left, hi = std::max(lo, (i32)c->x_right);
        // The right part of edge t in pixel q, from its crossings or its straight form.
        // The right parts of edge t in each of its pixels, handed to put(q, part).  A straight
        // edge within one pixel has s (q + 1 - mean x) there, the mean being its middle crossing.
        auto parts = [&](i32 t, auto put) {
            const f64 *x = xs + (i64)t * stride;
            const i32 qa = info[4 * t + 1], qb = info[4 * t + 2];
            if (!info[4 * t + 3]) {
                for (i32 q = qa; q <= qb; q++)
                    put(q, right_part(x, stride, q + 1));
            } else if (qa == qb) {
                put(qa, s * (qa + 1 - (x[0] + x[1] * (0.5 * (s - 1)))));
            } else {
                const ssc_lin l = {x[0], x[1], x[1] != 0 ? 1 / x[1] : 0, s};
                i32 c0 = left_count(l, qa);
                for (i32 q = qa; q <= qb; q++) {
                    i32 c1 = left_count(l, q + 1);
                    put(q, lin_right_part(l, q, c0, c1));
                    c0 = c1;
                }
            }
        };
        const f64 d = 1.0 / s;
        i32 inside = 0, run_from = 0;
        for (i32 i = 0; i < an;) {
            if (!info[4 * i]) {
                i++;
                continue;
            }
            i32 gmin = info[4 * i + 1], gmax = info[4 * i + 2], j = i + 1;
            for (; j < an && (!info[4 * j] || info[4 * j + 1] <= gmax); j++)
                if (info[4 * j])
                    gmax = std::max(gmax, info[4 * j + 2]);
            i32 n = gmax - gmin + 1;
            if (inside && gmin > run_from)
                o = put_cov_run(o, lo, hi, run_from, gmin - run_from, 1);
            if (j == i + 1) {
                // One edge alone: its pixels straight from its crossings.
                const f64 w = info[4 * i] * d;
                parts(i, [&](i32 q, f64 r) {
                    f64 v = inside + w * r;
                    if (v >= ssc_min_coverage)
                        o = put_cov_run(o, lo, hi, q, 1, v);
                });
                inside += info[4 * i];
                run_from = gmax + 1;
                i = j;
                continue;
            }
            f64 *area = ssc_w.acc.v, *delta = area + n + 1;
            std::fill(area, area + 2 * n + 2, 0.0);
            i32 net = 0;
            for (i32 t = i; t < j; t++) {
                if (!info[4 * t])
                    continue;
                net += info[4 * t];
                const f64 w = info[4 * t] * d;
                parts(t, [&](i32 q, f64 r) { area[q - gmin] += w * r; });
                delta[info[4 * t + 2] - gmin + 1] += info[4 * t];
            }
            f64 run = inside;
            for (i32 u = 0; u < n; u++) {
                run += delta[u];
                f64 v = run + area[u];
                if (v >= ssc_min_coverage)
                    o = put_cov_run(o, lo, hi, gmin + u, 1, v);
            }
            inside += net;
            run_from = gmax + 1;
            i = j;
        }
        out.n = (i32)(o - out.v);
        ssc_w.plane_count = 1;
    }
    advance_row(c, k1, cy0 + s * step);
    c->sample_index += s;
    c->scanline_count++;
    return 1;
}
