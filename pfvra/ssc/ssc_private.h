// Private records of the scan converter, shared by its files.
//
// Invariants: every chain in `pending` or `active` runs down the page (points with
// non-decreasing sub-scanline index); `pending` is sorted by first sub-scanline from `pending_head`
// on; `active` is sorted by x at the last sub-scanline written.  All work arrays grow and are
// reused; nothing in the per-sub-scanline loop allocates except when an array must grow.
#pragma once
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/path_flatten.h"
#include "pfvra/ssc/ssc.h"

#include <cmath>

// Limits that keep hostile paths bounded in time and memory.
#define SSC_MAX_POINTS (1 << 20)     // flattened points of one component
#define SSC_INDEX_LIMIT (1 << 30)    // sub-scanline indices and pixel positions are clamped here
#define SSC_X_LIMIT 1.0e9            // crossings are clamped to +-this
#define SSC_MAX_PLANES 256           // coverage planes of winding counting (deeper counts are cut)
#define SSC_MAX_ARC_STEPS 1024       // steps of a half circle in stroke joins, caps and dots
#define SSC_COORD_LIMIT 1.0e30       // stroke outline points are kept within +-this (finite as f32)
#define SSC_MAX_OUTLINE (1 << 20)    // outline points one stroked component may make
#define SSC_MAX_DASH_ENDS (1 << 18)  // dash boundaries along one stroked component

// A growable array in pool memory.
template <class T> struct ssc_vec {
    T *v;
    i32 n;
    i32 cap;
};

// Grows a to at least `need` elements (need > a.cap); returns 0 when it cannot, raising nothing.
// Out of line, so that the check before it is all the callers carry inline.
template <class T> [[gnu::noinline]] int vec_grow(ssc_vec<T> &a, i64 need)
{
    i64 cap = a.cap ? a.cap : 16;
    while (cap < need)
        cap *= 2;
    if (cap * (i64)sizeof(T) > 0x7fffffff)
        return 0;
    T *nv = (T *)lib_realloc(a.v, (u32)(cap * sizeof(T)));
    if (!nv)
        return 0;
    a.v = nv;
    a.cap = (i32)cap;
    return 1;
}

// Makes room for `need` elements; returns 0 when it cannot, raising nothing.
template <class T> inline int vec_try_reserve(ssc_vec<T> &a, i64 need)
{
    return need <= a.cap || vec_grow(a, need);
}

// Makes room for `need` elements; raises 902025 and returns 0 when it cannot.
template <class T> inline int vec_reserve(ssc_vec<T> &a, i64 need)
{
    if (need <= a.cap || vec_grow(a, need))
        return 1;
    return err_no_memory(), 0;
}

// Appends point (x, y) to a polyline of (x, y) pairs: 1305002 past SSC_MAX_POINTS points, 902025
// when it cannot grow.
inline int ssc_add_point(ssc_vec<f64> &a, f64 x, f64 y)
{
    if (a.n >= 2 * SSC_MAX_POINTS)
        return err_fail(SSC_ERR_TOO_COMPLEX);
    if (!vec_reserve(a, a.n + 2))
        return 0;
    a.v[a.n++] = x;
    a.v[a.n++] = y;
    return 1;
}

template <class T> void vec_free(ssc_vec<T> &a)
{
    lib_free(a.v);
    a = {};
}

struct ssc_xing {
    f64 x;
    i32 value;  // the edge direction, after the fill rule the state of the interval to the right
};

// A crossing tagged with its sub-scanline, for merging the lists of one scanline.
struct ssc_tagged {
    f64 x;
    i32 value;
    i32 list;
};

// One crossing list per sub-scanline.
struct ssc_xset {
    ssc_vec<ssc_xing> list[SSC_MAX_SAMPLES];
};

// An edge chain: a run of segments that all go down the page (after reversal of upward runs);
// segments inside it that sample no sub-scanline are kept and simply never active.  Its points,
// (x, y) pairs with the first on top, follow the record in the same block (ssc_chain_points).
// The record says where the chain stands - its current segment and that segment's last
// sub-scanline; x and the slope are worked out from the points where they are needed, so that a
// crowded page's thousands of chains take little memory.
struct ssc_edge {
    i32 seg;        // current segment (from point seg to point seg + 1)
    i32 last_k;     // last sub-scanline of the current segment
    i32 end_k;      // last sub-scanline of the whole chain
    i32 first_k;    // first sub-scanline of the chain
    i32 seg_count;
    i16 dir;        // +1 drawn down the page, -1 drawn up
    i8 room;        // point class of the block (0-4: room for 4 << room points), -1 for a larger one
};
static_assert(sizeof(ssc_edge) == 24, "an edge record is 24 bytes before its points");

inline const f32 *ssc_chain_points(const ssc_edge *e) { return (const f32 *)(e + 1); }

// A chain waiting to be reached, with its first sub-scanline beside it: ordering the waiting
// chains and finding those a sub-scanline reaches read no chain record.
struct ssc_waiting {
    ssc_edge *e;
    i32 first_k;
};

// An active edge of the general path, kept in an array in x order: what a pass over the edges
// reads on every sub-scanline - x, the current segment's end points as the chain stores them and
// its slope, its last sub-scanline and whether the chain ends there - in 48 bytes, so that
// crowded lists stay in the cache and reorders move little.  The chain's record, kept current, is
// read only when the chain goes on to another segment: a chain that ends is freed without
// reading it.
struct ssc_active_edge {
    f64 x;        // x at the current sub-scanline
    f64 m;        // the segment's slope, for the row fast paths (0 when it has no slope form)
    f32 p[4];     // the current segment: x0, y0, x1, y1
    ssc_edge *e;  // the chain
    i32 last_k;   // last sub-scanline of the current segment
    i8 dir;       // +1 drawn down the page, -1 drawn up
    i8 room;      // the chain block's point class
    i8 ends;      // the chain ends with the current segment
    i8 fast;      // the segment lies within +-2^20 and divides: x = x0 + m (y - y0) is close enough
                  // (-1: not yet worked out, m not set; see active_slope)
};
static_assert(sizeof(ssc_active_edge) == 48, "an active edge is three quarters of a cache line");

// An active edge of one-sample level rows, kept in an array in x order: a level row's passes
// read only these records, one after another, instead of reaching into edge records scattered
// through memory.
struct ssc_level_edge {
    i64 hf, mf;      // x + 0.5 and the slope in 32.32 fixed point; hf >> 32 is the pixel floor(x + 0.5)
    f64 x;           // x for ordering: exact after an anchor, from hf after fixed-point steps (dda 2)
    ssc_edge *e;
    i32 step_until;  // the scanline before which such steps need no other check (below any when not)
    i32 end_k;       // the chain's last scanline
    i32 dir;
    i16 dda;         // 0 exact form each scanline, 1 steps by mf, 2 stepped (x not yet from hf), 3 left
                     // by a pass to step out of line
    i16 room;        // the chain block's point class
};
static_assert(sizeof(ssc_level_edge) == 48, "a level edge is three quarters of a cache line");

// Chains of up to 64 points (most of them) live in blocks of five size classes (4 to 64 points)
// cut from slabs (ssc_walk.cpp): converters make and drop them by the thousand on every page.
#define SSC_CHAIN_CLASSES 5
struct ssc_slab;

typedef int (*ssc_walker)(ssc_converter *c, const path_component *comp);

// The stroke fields of a converter (ssc_stroke.cpp), in the converter's own block.
struct ssc_stroke {
    f64 m[4];            // pen matrix a, b, c, d: (x, y) -> (x a + y c, x b + y d)
    f64 inv[4];          // its inverse
    f64 pen_flatness;    // the device flatness in pen units
    i32 arc_steps;       // K: a half circle is K steps of pi / K
    f64 arc_cos, arc_sin;
    f64 width, half_width;
    f64 reach;           // how far the stroke reaches beyond its path, in device pixels
    f64 miter_cos;       // M = 1 - 2 / limit^2
    f64 straight_limit;  // e: joins with dot^2 e > cross^2 are taken as straight
    i32 join, cap;
    i32 dash_count;      // 0 for a solid line
    f64 dash_start;      // the dash offset within one period of the pattern
    f64 dash_total;      // the sum of the dash lengths
    f64 *dash;           // dash_count lengths, after this record
};

struct ssc_converter {
    i32 mode;
    i32 samples;
    f64 sample_step;
    i32 first_scanline;
    i32 first_sample;
    i32 row_bias;
    f64 offset_x, offset_y;
    ssc_sorted_entry *path;
    i32 cursor;
    i32 scanline_count;
    i32 sample_index;
    ssc_clipper *clipper;
    i32 x_clip;
    f64 x_left, x_right;
    i32 px_left, px_right;        // the pixels the horizontal clip keeps: [px_left, px_right)
    i32 x_whole;                  // the horizontal clip lies on whole pixels (or there is none)
    f64 flatness;
    ssc_walker walker;
    i32 px_ready;                 // every active edge's px is that of its x
    i32 in_order;                 // level rows: the active edges are in x order as they stand
    i32 quiet_until;              // level rows before this scanline count reach no component and
                                  // no waiting edge, with the edges in x order (see ssc_level_row)
    ssc_stroke *stroke;           // stroke converters only (in the converter's block, after it)
    ssc_vec<ssc_waiting> pending;  // sorted by first_k from pending_head on
    i32 pending_head;
    ssc_vec<ssc_active_edge> active;  // x order; empty while level rows keep the edges in `level`
    ssc_vec<ssc_level_edge> level;  // the active edges while px_ready, in x order
};

// A sort key of an active edge: its x and its position before the sort.
struct ssc_sort_key {
    f64 x;
    i32 rank;
};

// Below this many edges a full sort compares in place; from it on it spreads them into buckets.
// Smaller sorts (the edges a scanline starts, a few hundred on a busy page) stay in the cache and
// lose more to copying keys in and out than buckets save.
static const i32 ssc_bucket_min = 4096;

// The shared work record.
struct ssc_work {
    i32 ready;
    ssc_vec<f64> poly;          // flattened polyline of one component (x, y pairs)
    ssc_vec<ssc_waiting> fresh;  // chains of the components being reached
    ssc_vec<ssc_waiting> merge;  // merge buffer
    ssc_xset sets[2];           // current and spare crossing sets
    i32 cur;
    ssc_vec<ssc_run> runs;
    ssc_vec<ssc_vec<ssc_xing>> planes;      // per plane {x, running count}
    ssc_vec<ssc_vec<ssc_cov_run>> plane_runs;
    i32 plane_count;                        // planes of the scanline just produced
    ssc_vec<ssc_tagged> tagged[2];          // the sub-scanline lists merging into one plane
    ssc_vec<f64> pen;    // stroke walker: the component's polyline in pen space
    ssc_vec<f64> piece;  // one dash of it
    ssc_vec<f64> side;   // the minus side of an outline, in device space, reversed when emitted
    i64 outline_points;  // outline points made for the component being reached
    bool outlines_reached;  // every outline of that component is within the converter's reach
    ssc_slab *slabs;                            // the slabs they are cut from, newest first
    ssc_slab *reserve;                          // empty slabs kept for the next chains
    i64 live_chains;                            // class blocks in use; at 0 the slabs go back
    ssc_vec<f64> xs;        // row fast paths: the active edges' x on each sub-scanline of the row
    ssc_vec<f64> acc;       // coverage row: area and cover-change cells of one group of edges
    ssc_vec<i32> row_info;  // coverage row: each edge's fill-rule sign and first and last pixel
    ssc_vec<ssc_sort_key> sort_keys;  // full sorts of the active edges: keys, then by bucket
    const ssc_converter *keys_of;     // whose active edges sort_keys[0 .. keys_n) describe, if any's
    i32 keys_n;
    const ssc_converter *order_of;    // whose active edges wait for the next pass to put them in the
    const ssc_sort_key *order_keys;   // order of these sorted keys (order_count of them), if any's
    i32 order_n;                      // the edge array's count when the order was left
    bool order_level;                 // and whether they are the level edges
    i32 order_count;                  // how many keys that order holds (fewer than the edges when
                                      // the edges stand unplaced)
    // A converter whose active edges the pass over one sub-scanline left where they stood, between
    // two sub-scanlines of a scanline: each edge keeps its slot in the array, an edge whose chain
    // ended keeps a slot with no chain, and the edges' order and x are only in the keys the pass
    // wrote (unplaced_n of them in sort_keys, their ranks the slots) or, once sorted, in the order
    // left for the next pass.  The array's records are then neither in order nor current in x.
    const ssc_converter *unplaced_of;
    i32 unplaced_n;
    // A pass that writes the keys of a crowded list also counts them into buckets for the sort that
    // follows: the first counted_n keys of sort_keys, which the pass over converter counted_of's
    // edges wrote, fall into the counted_buckets buckets of sort_bucket[1 ..], of width
    // 1 / counted_scale from counted_lo.  Anything else that uses sort_bucket, or writes keys,
    // clears counted_of.
    const ssc_converter *counted_of;
    i32 counted_n;
    i32 counted_buckets;
    f64 counted_lo, counted_scale;
    ssc_vec<ssc_active_edge> active_copy;  // active edges being reordered or merged
    ssc_vec<ssc_active_edge> active_kept;  // a freed converter's active array, for the next one
    ssc_vec<i32> sort_bucket;         // the buckets' counts, then their starts
    i64 sort_steps;                   // keys placed and moves made ordering active edges
    i32 sort_skip;                    // crowded re-sorts left that go straight to buckets
    i32 sort_skip_next;               // how many the next failed insertion sort skips (0: none failed)
    ssc_vec<ssc_waiting> pending_kept;  // a freed converter's pending list, for the next one
    ssc_vec<i64> fresh_keys;          // many new chains sorted by first sub-scanline: keys
    ssc_vec<ssc_level_edge> level_copy;  // level edges being reordered or merged
    ssc_vec<ssc_level_edge> level_kept;  // a freed converter's level array, for the next one
    // Free blocks of each class: a stack of pointers, so that freeing a chain writes nothing into
    // its block (a pass that ends thousands of chains would miss the cache on each).
    ssc_vec<ssc_edge *> free_blocks[SSC_CHAIN_CLASSES];
    i32 blocks_cut[SSC_CHAIN_CLASSES];  // blocks of each class cut from the slabs since they emptied
};

extern ssc_work ssc_w;

// Walker and flattening (ssc_walk.cpp)
int ssc_fill_walker(ssc_converter *c, const path_component *comp);
int ssc_copy_walker(ssc_converter *c, const path_component *comp);
int ssc_polyline(const path_component *comp, f64 ox, f64 oy, f64 flatness);
int ssc_check_component(const path_component *comp);
void ssc_remove_tiny_steps(ssc_vec<f64> &a);
int ssc_cut_chains(i32 samples);  // ssc_w.poly into chains appended to ssc_w.fresh
void ssc_free_edge(ssc_edge *e);  // to the free blocks of its class, or the pool
void ssc_free_block(ssc_edge *e, i32 room);  // the same, with the block's class known
void ssc_free_spare_chains(void);

// Strokes (ssc_stroke.cpp)
void ssc_stroke_tables(void);
u32 ssc_stroke_bytes(const line_style *style);
int ssc_stroke_setup(ssc_converter *c, const line_style *style, ssc_stroke *s);
int ssc_stroke_walker(ssc_converter *c, const path_component *comp);

// Clipping crossing lists (ssc_clip.cpp): the `count` lists of ssc_w.sets[ssc_w.cur] against the
// clipper's current level (its middle list when count is 1); the result becomes the current set.
int ssc_clip_crossings(const ssc_clipper *clipper, i32 count);
int ssc_clip_list(ssc_vec<ssc_xing> &out, const ssc_vec<ssc_xing> &in, const f64 *clip, i32 cn, int start);
// Clip list a (start flag sa) intersected with b (start flag sb) into out; 0 after 902025.
int ssc_clip_intersect(ssc_vec<f64> &out, const f64 *a, i32 an, int sa, const f64 *b, i32 bn, int sb);
// The clip lists' fast paths give the same lists as the general loop; tests turn them off to
// compare.
extern int ssc_clip_fast_paths;

// Scanline production (ssc_scan.cpp): crossing lists of the next scanline after fill rule and
// clipping, in ssc_w.sets[ssc_w.cur].
#define SSC_RAW 1       // leave the edge directions (no fill rule, no clipping)
#define SSC_NO_XCLIP 2  // the caller applies the horizontal clip
int ssc_scanline(ssc_converter *c, int flags);
// Row fast paths: a whole scanline at once when its edges neither start, end nor cross within
// it.  1 when the row was produced, 0 when it needs the general path (nothing consumed), -1 on
// failure.
i32 ssc_coverage_row(ssc_converter *c);
i32 ssc_level_row(ssc_converter *c);
// The crossing lists of a whole scanline at once (ssc_scanline's row fast path) give the same
// lists as the sub-scanline passes; tests turn it off to compare.
extern int ssc_row_fast_paths;
void ssc_fill_rule(ssc_vec<ssc_xing> &l, i32 mode);
int ssc_clip_interval_list(ssc_vec<ssc_xing> &out, const ssc_vec<ssc_xing> &in, f64 xl, f64 xr);
int ssc_runs_plain(const ssc_xset &set, i32 count);
int ssc_runs_thin(const ssc_vec<ssc_xing> &l);

// Coverage (ssc_aa.cpp)
i32 ssc_coverage_from_set(const ssc_xset &set, i32 samples);
int ssc_plane_reserve(i32 k);
static const f64 ssc_min_coverage = 1.0 / 256;  // partial pixels below this give no run

// floor of a value known to lie within +-2^31 (crossings and indices are clamped well inside);
// cheaper than std::floor, which is a library call on the baseline instruction set.
inline i32 ssc_floor(f64 v)
{
    i32 t = (i32)v;
    return t - (v < t);
}

// Clamped conversions for indices and pixel positions.
inline i32 ssc_clamp_index(f64 v)
{
    if (!(v > -SSC_INDEX_LIMIT))
        return -SSC_INDEX_LIMIT;
    if (v > SSC_INDEX_LIMIT)
        return SSC_INDEX_LIMIT;
    return ssc_floor(v);
}

// Sub-scanline index of a y: the centres (k + 0.5) / s at or below y are those with k < result.
inline i32 ssc_sub_index(f64 y, i32 samples) { return ssc_clamp_index(y * samples + 0.5); }

// Segments whose ends lie within +-2^20 may use the slope form of the crossing.
static const f64 ssc_fast_limit = 1048576.0;

// Moves chain e on to its first segment from its current one on that samples sub-scanline k or
// later; false when none.
inline bool ssc_setup_segment(ssc_edge *e, i32 k, i32 samples)
{
    const f32 *pts = ssc_chain_points(e);
    for (; e->seg < e->seg_count; e->seg++) {
        i32 last = ssc_sub_index(pts[2 * e->seg + 3], samples) - 1;
        if (last < k)
            continue;
        e->last_k = last;
        return true;
    }
    return false;
}
