// Sorted paths and the fill walker: components become flattened polylines and then edge chains
// that run down the page.
#include "pfvra/general/lib_pool.h"
#include "pfvra/ssc/ssc_private.h"

#include <algorithm>
#include <cstring>

ssc_work ssc_w;

// Keeps the components whose box, widened by margin, overlaps the clip box, each with its first
// scanline floor(top - margin), sorted by it (ties by position in the path, so runs repeat).
ssc_sorted_entry *ssc_sort_path(const path *p, f64 margin, const path_box *clip)
{
    i32 count = p ? p->count : 0;
    if (count < 0 || count > (1 << 26))  // the sort keys below are sized in 32 bits
        return err_fail(SSC_ERR_BAD_PATH), nullptr;
    auto *out = (ssc_sorted_entry *)lib_calloc_or_fail((u32)count + 1, sizeof(ssc_sorted_entry));
    if (!out)
        return nullptr;
    i32 n = 0;
    for (i32 i = 0; i < count; i++) {
        path_component *c = p->components[i];
        if (!c)
            continue;
        const path_box &b = c->box;
        if (clip && !(b.x0 - margin < clip->x1 && b.x1 + margin > clip->x0 &&
                      b.y0 - margin < clip->y1 && b.y1 + margin > clip->y0))
            continue;
        c->refcount++;
        out[n++] = {c, ssc_clamp_index((f64)b.y0 - margin)};
    }
    // Components already in top-to-bottom order (the usual case) stay as they are.
    bool sorted = true;
    for (i32 i = 1; i < n; i++)
        sorted &= out[i].first_scanline >= out[i - 1].first_scanline;
    if (sorted) {
        out[n] = {nullptr, 0};
        return out;
    }
    // Sort by (first scanline, position in the path) so that equal keys keep the path's order.
    // A path of a few components (most of them) sorts its keys on the stack.
    i64 few[16];
    auto *keys = n <= 16 ? few : (i64 *)lib_alloc((u32)n * sizeof(i64) + 8);
    if (!keys) {
        for (i32 i = 0; i < n; i++)
            path_component_release(out[i].comp);
        lib_free(out);
        return err_no_memory(), nullptr;
    }
    for (i32 i = 0; i < n; i++)
        keys[i] = (i64)out[i].first_scanline * ((i64)1 << 32) + i;
    std::sort(keys, keys + n);
    for (i32 i = 0; i < n; i++) {
        i32 at = (i32)(keys[i] & 0xffffffff);
        keys[i] = (i64)(intptr_t)out[at].comp;
    }
    for (i32 i = 0; i < n; i++) {
        out[i].comp = (path_component *)(intptr_t)keys[i];
        out[i].first_scanline = ssc_clamp_index((f64)out[i].comp->box.y0 - margin);
    }
    if (keys != few)
        lib_free(keys);
    out[n] = {nullptr, 0};
    return out;
}

void ssc_free_path(ssc_sorted_entry *sorted)
{
    if (!sorted)
        return;
    for (ssc_sorted_entry *e = sorted; e->comp; e++)
        path_component_release(e->comp);
    lib_free(sorted);
}

static int poly_add(f64 x, f64 y) { return ssc_add_point(ssc_w.poly, x, y); }

static bool near_point(const f64 *a, const f64 *b)
{
    return std::fabs(a[0] - b[0]) < 1.0 / 64 && std::fabs(a[1] - b[1]) < 1.0 / 64;
}

// Removes steps shorter than 1/64 pixel in both axes.  The last point (which closes the
// sub-path) is kept exactly: the kept points before it that lie close to it are dropped instead.
void ssc_remove_tiny_steps(ssc_vec<f64> &a)
{
    i32 n = a.n / 2;
    if (n < 2)
        return;
    f64 *v = a.v;
    i32 kept = 1;
    for (i32 i = 1; i < n - 1; i++)
        if (!near_point(v + 2 * i, v + 2 * (kept - 1))) {
            v[2 * kept] = v[2 * i], v[2 * kept + 1] = v[2 * i + 1];
            kept++;
        }
    const f64 last[2] = {v[2 * (n - 1)], v[2 * (n - 1) + 1]};
    while (kept > 1 && near_point(v + 2 * (kept - 1), last))
        kept--;
    if (!near_point(v + 2 * (kept - 1), last) || kept == 1) {
        v[2 * kept] = last[0], v[2 * kept + 1] = last[1];
        kept++;
    }
    a.n = 2 * kept;
}

// Builds the flattened polyline of one component (offset applied) in ssc_w.poly and closes it
// when the record does not end at its first point.  Malformed records and coordinates that are
// not finite are refused.
// A component is usable when it has points, its kinds fit its points and every coordinate is
// finite; otherwise 1305001 is raised.
int ssc_check_component(const path_component *comp)
{
    i32 np = comp->point_count, nk = comp->kind_count;
    if (np < 1 || nk < 0 || !comp->points || (nk > 0 && !comp->kinds))
        return err_fail(SSC_ERR_BAD_PATH);
    for (i32 i = 0; i < 2 * np; i++)
        if (!std::isfinite(comp->points[i]))
            return err_fail(SSC_ERR_BAD_PATH);
    i64 need = 1;
    for (i32 k = 0; k < nk; k++) {
        if (comp->kinds[k] > PATH_CURVE)
            return err_fail(SSC_ERR_BAD_PATH);
        need += comp->kinds[k] == PATH_CURVE ? 3 : 1;
    }
    if (need > np)
        return err_fail(SSC_ERR_BAD_PATH);
    return 1;
}

int ssc_polyline(const path_component *comp, f64 ox, f64 oy, f64 flatness)
{
    ssc_w.poly.n = 0;
    if (!ssc_check_component(comp))
        return 0;
    i32 nk = comp->kind_count;
    const f32 *pt = comp->points;
    i32 at = 0;  // index of the current point
    for (i32 k = 0; k < nk; k++) {
        i32 need = comp->kinds[k] == PATH_CURVE ? 3 : 1;
        if (need == 1) {
            if (!poly_add(pt[2 * at] + ox, pt[2 * at + 1] + oy))
                return 0;
        } else {
            f64 q[8];
            for (int j = 0; j < 4; j++)
                q[2 * j] = pt[2 * (at + j)] + ox, q[2 * j + 1] = pt[2 * (at + j) + 1] + oy;
            auto add = [](f64 x, f64 y) { return poly_add(x, y); };
            auto flat = [flatness](const f64 *piece) { return path_piece_is_flat(piece, flatness); };
            if (!path_flatten(q, 0, flat, add))
                return 0;
        }
        at += need;
    }
    if (!poly_add(pt[2 * at] + ox, pt[2 * at + 1] + oy))
        return 0;
    if (pt[2 * at] != pt[0] || pt[2 * at + 1] != pt[1])
        if (!poly_add(pt[0] + ox, pt[1] + oy))
            return 0;
    ssc_remove_tiny_steps(ssc_w.poly);
    return 1;
}

// Chain blocks of the size classes are cut from slabs and come back to a free list of their
// class when their chain ends, so making and dropping the thousands of chains of a page costs no
// search of the pool.  The slabs go back to the pool together once no chain is alive.  Under the
// sanitizers' build every block is its own slab, so each one is still checked on its own.
#ifdef PF_POOL_MALLOC
#define SSC_SLAB_BYTES 1
#else
#define SSC_SLAB_BYTES (64 * 1024)
#endif

struct ssc_slab {
    ssc_slab *next;
    u32 used, size;
};

// Blocks of a slab start at its first cache line boundary (slabs are made 64 bytes larger) and
// follow each other closely: a scanline reads the records of the chains it reaches in the order
// they were made, and reads no more of them than it must.
static inline u8 *slab_base(ssc_slab *s)
{
    uintptr_t b = (uintptr_t)(s + 1);
    return (u8 *)((b + 63) & ~(uintptr_t)63);
}

static inline u32 class_bytes(i32 room) { return (u32)(sizeof(ssc_edge) + (size_t)(4 << room) * 2 * sizeof(f32)); }

// When no chain is alive every slab is empty again: up to SSC_SLAB_KEEP bytes of them stay in
// reserve for the next converters (a page makes and drops converters all the time, and memory
// given back to the system costs page faults when it is taken again), the rest go back.  Under
// the sanitizers' build none stay: a block taken again from the reserve would hide a late use of
// the chain it held, and a reserve of one-block slabs made each emptying walk thousands of them.
#ifdef PF_POOL_MALLOC
#define SSC_SLAB_KEEP 0u
#else
#define SSC_SLAB_KEEP (8u << 20)
#endif

static void free_slab_list(ssc_slab *s)
{
    while (s) {
        ssc_slab *next = s->next;
        lib_free(s);
        s = next;
    }
}

static void empty_slabs(void)
{
    u64 kept = 0;
    for (ssc_slab *s = ssc_w.reserve; s; s = s->next)
        kept += s->size;
    while (ssc_w.slabs) {
        ssc_slab *s = ssc_w.slabs;
        ssc_w.slabs = s->next;
        if (kept + s->size > SSC_SLAB_KEEP) {
            lib_free(s);
            continue;
        }
        kept += s->size;
        s->used = 0;
        s->next = ssc_w.reserve;
        ssc_w.reserve = s;
    }
    for (i32 k = 0; k < SSC_CHAIN_CLASSES; k++)
        ssc_w.free_blocks[k].n = 0, ssc_w.blocks_cut[k] = 0;
}

void ssc_free_block(ssc_edge *e, i32 room)
{
    if (room < 0) {
        lib_free(e);
        return;
    }
    // The stack has room for every block of its class cut so far (made when it was cut).
    ssc_vec<ssc_edge *> &f = ssc_w.free_blocks[room];
    f.v[f.n++] = e;
    if (--ssc_w.live_chains == 0)
        empty_slabs();
}

void ssc_free_edge(ssc_edge *e)
{
    if (e)
        ssc_free_block(e, e->room);
}

void ssc_free_spare_chains(void)
{
    free_slab_list(ssc_w.slabs);
    free_slab_list(ssc_w.reserve);
    ssc_w.slabs = ssc_w.reserve = nullptr;
    for (i32 k = 0; k < SSC_CHAIN_CLASSES; k++)
        vec_free(ssc_w.free_blocks[k]), ssc_w.blocks_cut[k] = 0;
    ssc_w.live_chains = 0;
}

// A chain block with room for np points: a free one of the smallest class that holds them, a new
// one of that class from the current slab, or for long chains one of the exact size.
static ssc_edge *chain_block(i32 np)
{
    i32 room = 0;
    while (room < SSC_CHAIN_CLASSES && (4 << room) < np)
        room++;
    if (room >= SSC_CHAIN_CLASSES) {
        auto *e = (ssc_edge *)lib_alloc_or_fail((u32)(sizeof(ssc_edge) + (size_t)np * 2 * sizeof(f32)));
        if (e)
            e->room = -1;
        return e;
    }
    ssc_vec<ssc_edge *> &f = ssc_w.free_blocks[room];
    ssc_edge *e = f.n ? f.v[--f.n] : nullptr;
    if (!e) {
        // Room on the free stack for this block when it comes back, so freeing never allocates.
        if (!vec_reserve(f, (i64)ssc_w.blocks_cut[room] + 1))
            return nullptr;
        u32 bytes = class_bytes(room);
        ssc_slab *s = ssc_w.slabs;
        if (!s || s->size - s->used < bytes) {
            u32 size = bytes > SSC_SLAB_BYTES ? bytes : SSC_SLAB_BYTES;
            if (ssc_w.reserve && ssc_w.reserve->size >= bytes) {
                s = ssc_w.reserve;
                ssc_w.reserve = s->next;
            } else {
                s = (ssc_slab *)lib_alloc_or_fail((u32)sizeof(ssc_slab) + size + 64);
                if (!s)
                    return nullptr;
                s->used = 0, s->size = size;
            }
            s->next = ssc_w.slabs;
            ssc_w.slabs = s;
        }
        e = (ssc_edge *)(slab_base(s) + s->used);
        s->used += bytes;
        ssc_w.blocks_cut[room]++;
        e->room = room;
    }
    ssc_w.live_chains++;
    return e;
}

// Makes one chain from polyline points a..b (b > a); dir -1 stores them reversed so that the
// chain runs down the page.
static ssc_edge *make_chain(const f64 *v, i32 a, i32 b, i32 dir, i32 samples)
{
    i32 np = b - a + 1;
    ssc_edge *e = chain_block(np);
    if (!e)
        return nullptr;
    f32 *pts = (f32 *)(e + 1);
    if (dir > 0) {
        for (i32 i = 0; i < np; i++)
            pts[2 * i] = (f32)v[2 * (a + i)], pts[2 * i + 1] = (f32)v[2 * (a + i) + 1];
    } else {
        for (i32 i = 0; i < np; i++)
            pts[2 * i] = (f32)v[2 * (b - i)], pts[2 * i + 1] = (f32)v[2 * (b - i) + 1];
    }
    e->seg = 0;
    e->seg_count = np - 1;
    e->dir = (i16)dir;
    e->first_k = ssc_sub_index(pts[1], samples);
    e->end_k = ssc_sub_index(pts[2 * np - 1], samples) - 1;
    // Set up for its first sub-scanline while the record is at hand: its first segment samples
    // it (a chain starts on a segment that samples some sub-scanline).
    e->last_k = e->first_k - 1;
    ssc_setup_segment(e, e->first_k, samples);
    return e;
}

// Cuts the polyline ssc_w.poly into chains, appended to ssc_w.fresh: segments whose ends round to the same sub-scanline sample none
// and are skipped; consecutive sampled segments of one direction (-1 when y0 >= y1) form one
// chain, with any skipped segments between them kept inside it.
int ssc_cut_chains(i32 samples)
{
    const f64 *v = ssc_w.poly.v;
    i32 n = ssc_w.poly.n / 2;
    i32 start = -1, end = -1, dir = 0;
    auto flush = [&]() -> int {
        if (start < 0)
            return 1;
        ssc_edge *e = make_chain(v, start, end, dir, samples);
        if (!e || !vec_reserve(ssc_w.fresh, ssc_w.fresh.n + 1))
            return ssc_free_edge(e), 0;
        ssc_w.fresh.v[ssc_w.fresh.n++] = {e, e->first_k};
        return 1;
    };
    // Each point's sub-scanline index is worked out once and carried to the next segment.
    i32 k1 = n > 0 ? ssc_sub_index(v[1], samples) : 0;
    for (i32 i = 0; i + 1 < n; i++) {
        f64 y0 = v[2 * i + 1], y1 = v[2 * i + 3];
        i32 k0 = k1;
        k1 = ssc_sub_index(y1, samples);
        if (k0 == k1)
            continue;
        i32 d = y0 >= y1 ? -1 : 1;
        if (start >= 0 && d == dir) {
            end = i + 1;
            continue;
        }
        if (!flush())
            return 0;
        start = i, end = i + 1, dir = d;
    }
    return flush();
}

// The walker of fill converters: the component's edge chains go to ssc_w.fresh.
int ssc_fill_walker(ssc_converter *c, const path_component *comp)
{
    if (!ssc_polyline(comp, c->offset_x, c->offset_y, c->flatness))
        return 0;
    return ssc_cut_chains(c->samples);
}

// The walker of region converters: the component's points are already flat and are copied as
// they stand (kinds are not read), closed back to the first point.
int ssc_copy_walker(ssc_converter *c, const path_component *comp)
{
    ssc_w.poly.n = 0;
    if (comp->point_count < 1 || !comp->points)
        return err_fail(SSC_ERR_BAD_PATH);
    const f32 *pt = comp->points;
    i32 n = comp->point_count;
    for (i32 i = 0; i < 2 * n; i++)
        if (!std::isfinite(pt[i]))
            return err_fail(SSC_ERR_BAD_PATH);
    for (i32 i = 0; i < n; i++)
        if (!poly_add(pt[2 * i] + c->offset_x, pt[2 * i + 1] + c->offset_y))
            return 0;
    if ((pt[2 * n - 2] != pt[0] || pt[2 * n - 1] != pt[1]) && !poly_add(pt[0] + c->offset_x, pt[1] + c->offset_y))
        return 0;
    return ssc_cut_chains(c->samples);
}

f32 *ssc_flatten_component(const path_component *comp, f64 flatness, i32 *n)
{
    *n = 0;
    if (!ssc_polyline(comp, 0, 0, path_usable_flatness(flatness)))
        return nullptr;
    i32 np = ssc_w.poly.n / 2;
    auto *out = (f32 *)lib_alloc_or_fail((u32)np * 2 * sizeof(f32));
    if (!out)
        return nullptr;
    for (i32 i = 0; i < 2 * np; i++)
        out[i] = (f32)ssc_w.poly.v[i];
    *n = np;
    return out;
}
