// The two tables of shared paints and line styles, and the state-0 paint and line-style caches.
//
// Tables are open-addressed with linear probing.  Invariants: every stored entry is reachable
// from its home bucket (hash mod size) without crossing a free bucket; `used` counts stored
// entries, dead ones (count 0) included, and never exceeds `limit` = size × 0.75 after an insert.
// Hashes use values, never addresses, so the layout is the same on every run.
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc_private.h"
#include "pfvra/gob/paint.h"

struct shared_table {
    i32 size_hint;
    void **buckets;
    i32 size;
    i32 used;
    i32 limit;
};

static shared_table paints, line_styles;
static paint *cached_paint;            // one reference held
static line_style *cached_line_style;  // one reference held

static const i32 base_size = 61;

// The largest primes below 2^k for k = 6 .. 30.
static const i32 primes[] = {61, 127, 251, 509, 1021, 2039, 4093, 8191, 16381, 32749,
                             65521, 131071, 262139, 524287, 1048573, 2097143, 4194301,
                             8388593, 16777213, 33554393, 67108859, 134217689, 268435399,
                             536870909, 1073741789};

// ---- hashing and equality ----

static u32 mix(u32 h, u32 v) { return h * 31u + v; }

// Floats hash by value: 0 and −0 compare equal, so they must hash alike.
static u32 fbits(f32 f)
{
    if (f == 0)
        return 0;
    u32 u;
    memcpy(&u, &f, 4);
    return u;
}

static u32 dbits(f64 d) { return fbits((f32)d) ^ (u32)(d == 0 ? 0 : 0x9e3779b9u); }

static u32 hash_colour(u32 h, const gc_colour &c)
{
    return mix(mix(mix(h, fbits(c.v[0])), fbits(c.v[1])), fbits(c.v[2]));
}

// Only what equality compares goes in: a tile colour does not compare the render space.
static u32 hash_paint(const paint *p)
{
    u32 h = mix((u32)p->colour_kind, (u32)p->opacity_kind);
    if (p->colour_kind != GC_TILE) {
        h = hash_colour(mix(h, (u32)p->space), p->colour.c[0]);
        if (p->colour_kind != GC_FLAT)
            h = hash_colour(h, p->colour.c[1]);
    }
    if (p->opacity_kind != GC_TILE) {
        h = mix(h, fbits(p->opacity.v[0]));
        if (p->opacity_kind != GC_FLAT)
            h = mix(h, fbits(p->opacity.v[1]));
    }
    return h;
}

static u32 hash_line_style(const line_style *l)
{
    if (l->draw_style != GC_STROKED)
        return 7u * (u32)l->draw_style;
    u32 h = mix(mix(mix(mix((u32)l->draw_style, fbits(l->stroke_width)), fbits(l->miter_limit)),
                    (u32)l->line_join), (u32)l->line_cap);
    h = mix(h, (u32)l->dash_count);
    for (int i = 0; i < 4; i++)
        h = mix(h, dbits(l->line_matrix[i]));
    for (i32 i = 0; i < l->dash_count; i++)
        h = mix(h, fbits(l->dash[i]));
    return h;
}

static bool same3(const gc_colour &a, const gc_colour &b)
{
    return a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.v[2] == b.v[2];
}

static bool same_points(const f32 *a, const f32 *b, int n)
{
    for (int i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

static bool equal_paints(const paint *a, const paint *b)
{
    if (a->colour_kind != b->colour_kind || a->opacity_kind != b->opacity_kind)
        return false;
    const gc_colour_side &ca = a->colour, &cb = b->colour;
    switch (a->colour_kind) {
    case GC_FLAT:
        if (a->space != b->space || !same3(ca.c[0], cb.c[0])) return false;
        break;
    case GC_BLEND:
        if (a->space != b->space || !same3(ca.c[0], cb.c[0]) || !same3(ca.c[1], cb.c[1]) ||
            !same_points(ca.pts, cb.pts, 4))
            return false;
        break;
    case GC_TILE:
        if (ca.tile != cb.tile || !same_points(ca.pts, cb.pts, 2)) return false;
        break;
    default:
        if (a->space != b->space || !same3(ca.c[0], cb.c[0]) || !same3(ca.c[1], cb.c[1]))
            return false;
    }
    const gc_opacity_side &oa = a->opacity, &ob = b->opacity;
    switch (a->opacity_kind) {
    case GC_FLAT: return oa.v[0] == ob.v[0];
    case GC_BLEND: return oa.v[0] == ob.v[0] && oa.v[1] == ob.v[1] && same_points(oa.pts, ob.pts, 4);
    case GC_TILE: return oa.tile == ob.tile && same_points(oa.pts, ob.pts, 2);
    default: return oa.v[0] == ob.v[0] && oa.v[1] == ob.v[1];
    }
}

static bool equal_line_styles(const line_style *a, const line_style *b)
{
    if (a->draw_style != b->draw_style)
        return false;
    if (a->draw_style != GC_STROKED)
        return true;
    if (a->stroke_width != b->stroke_width || a->miter_limit != b->miter_limit ||
        a->line_join != b->line_join || a->line_cap != b->line_cap ||
        a->dash_count != b->dash_count)
        return false;
    for (int i = 0; i < 4; i++)
        if (a->line_matrix[i] != b->line_matrix[i])
            return false;
    if (a->dash_count == 0)
        return true;
    if (a->dash_offset != b->dash_offset)
        return false;
    for (i32 i = 0; i < a->dash_count; i++)
        if (a->dash[i] != b->dash[i])
            return false;
    return true;
}

// ---- the two kinds of entry, as the generic table code sees them ----

struct entry_kind {
    u32 (*hash)(const void *);
    bool (*equal)(const void *, const void *);
    i32 (*count)(const void *);
    void (*free_dead)(void *);
};

static void release_paint_tiles(paint *p)
{
    if (p->colour_kind == GC_TILE)
        gc_tile_release(p->colour.tile);
    if (p->opacity_kind == GC_TILE)
        gc_tile_release(p->opacity.tile);
}

static const entry_kind paint_kind = {
    [](const void *e) { return hash_paint((const paint *)e); },
    [](const void *a, const void *b) { return equal_paints((const paint *)a, (const paint *)b); },
    [](const void *e) { return ((const paint *)e)->refcount; },
    [](void *e) { release_paint_tiles((paint *)e), lib_free(e); },
};

static const entry_kind line_style_kind = {
    [](const void *e) { return hash_line_style((const line_style *)e); },
    [](const void *a, const void *b) {
        return equal_line_styles((const line_style *)a, (const line_style *)b);
    },
    [](const void *e) { return ((const line_style *)e)->refcount; },
    [](void *e) { lib_free(e); },
};

// ---- generic table operations ----

static int table_init(shared_table *t)
{
    t->buckets = (void **)lib_calloc(base_size, sizeof(void *));
    if (!t->buckets)
        return err_no_memory(), 0;
    t->size_hint = base_size;
    t->size = base_size;
    t->used = 0;
    t->limit = (i32)(base_size * 0.75);
    return 1;
}

static void table_exit(shared_table *t, const entry_kind &k)
{
    for (i32 i = 0; t->buckets && i < t->size; i++)
        if (t->buckets[i])
            k.free_dead(t->buckets[i]);
    lib_free(t->buckets);
    *t = {};
}

static i32 find_slot(const shared_table *t, const entry_kind &k, const void *key, u32 h)
{
    i32 i = (i32)(h % (u32)t->size);
    while (t->buckets[i] && !k.equal(t->buckets[i], key))
        i = (i + 1) % t->size;
    return i;
}

static i32 rehash_size(i32 live, i32 hint)
{
    i64 b = 4 * (i64)live;
    if (b < hint)
        b = hint;
    if (b <= base_size)
        return base_size;
    const i32 n = (i32)(sizeof primes / sizeof primes[0]);
    for (i32 i = 1; i < n; i++)
        if (b <= primes[i])
            return (b - primes[i - 1] < primes[i] - b) ? primes[i - 1] : primes[i];
    return primes[n - 1];
}

// Live entries move to a new bucket array; dead ones are freed.  Nothing changes when the new
// array cannot be had.
static int table_rehash(shared_table *t, const entry_kind &k)
{
    i32 live = 0;
    for (i32 i = 0; i < t->size; i++)
        if (t->buckets[i] && k.count(t->buckets[i]) > 0)
            live++;
    i32 size = rehash_size(live, t->size_hint);
    void **fresh = (void **)lib_calloc((u32)size, sizeof(void *));
    if (!fresh)
        return err_no_memory(), 0;
    for (i32 i = 0; i < t->size; i++) {
        void *e = t->buckets[i];
        if (!e)
            continue;
        if (k.count(e) <= 0) {
            k.free_dead(e);
            continue;
        }
        i32 j = (i32)(k.hash(e) % (u32)size);
        while (fresh[j])
            j = (j + 1) % size;
        fresh[j] = e;
    }
    lib_free(t->buckets);
    t->buckets = fresh;
    t->size = size;
    t->used = live;
    t->limit = (i32)(size * 0.75);
    return 1;
}

// Finds an entry equal to `key` (its count goes up, a dead one revives) or stores the record
// that `make` builds from the key.  Null after out of memory, the table unchanged.
template <class Make>
static void *table_lookup(shared_table *t, const entry_kind &k, const void *key, Make make)
{
    if (!t->buckets && !table_init(t))
        return nullptr;
    u32 h = k.hash(key);
    i32 i = find_slot(t, k, key, h);
    if (t->buckets[i])
        return t->buckets[i];
    void *e = make();
    if (!e)
        return nullptr;
    if (t->used >= t->limit) {
        if (!table_rehash(t, k)) {
            k.free_dead(e);
            return nullptr;
        }
        i = find_slot(t, k, key, h);
    }
    t->buckets[i] = e;
    t->used++;
    return e;
}

static shared_table_stats table_stats(const shared_table *t, const entry_kind &k)
{
    shared_table_stats s = {t->size, t->used, 0};
    for (i32 i = 0; t->buckets && i < t->size; i++)
        if (t->buckets[i] && k.count(t->buckets[i]) > 0)
            s.live++;
    return s;
}

// Linear-probing deletion: after emptying bucket i, later entries of the run move back into the
// hole unless their home bucket lies cyclically in (i, j].
static void table_delete(shared_table *t, const entry_kind &k, i32 i)
{
    t->buckets[i] = nullptr;
    t->used--;
    for (i32 j = (i + 1) % t->size; t->buckets[j]; j = (j + 1) % t->size) {
        i32 h = (i32)(k.hash(t->buckets[j]) % (u32)t->size);
        bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
        if (stays)
            continue;
        t->buckets[i] = t->buckets[j];
        t->buckets[j] = nullptr;
        i = j;
    }
}

// ---- public ----

int shared_tables_init(void)
{
    shared_tables_exit();
    if (!table_init(&paints))
        return 0;
    if (!table_init(&line_styles)) {
        table_exit(&paints, paint_kind);
        return 0;
    }
    return 1;
}

void shared_tables_exit(void)
{
    gc_drop_paint_cache();
    gc_drop_line_style_cache();
    table_exit(&paints, paint_kind);
    table_exit(&line_styles, line_style_kind);
}

paint *paint_lookup(i32 colour_kind, const gc_colour_side *colour, i32 space, i32 opacity_kind,
                    const gc_opacity_side *opacity)
{
    paint key = {};
    key.colour_kind = colour_kind;
    key.opacity_kind = opacity_kind;
    key.space = space;
    key.colour = *colour;
    key.opacity = *opacity;
    paint *p = (paint *)table_lookup(&paints, paint_kind, &key, [&]() -> void * {
        paint *n = (paint *)lib_alloc_or_fail(sizeof *n);
        if (!n)
            return nullptr;
        *n = key;
        n->refcount = 0;
        if (colour_kind == GC_TILE)
            gc_tile_retain(n->colour.tile);
        if (opacity_kind == GC_TILE)
            gc_tile_retain(n->opacity.tile);
        return n;
    });
    if (p)
        p->refcount++;
    return p;
}

line_style *line_style_lookup(i32 draw_style, const line_style *fields)
{
    line_style key = *fields;
    key.draw_style = draw_style;
    if (draw_style != GC_STROKED || key.dash_count <= 0 || !key.dash) {
        key.dash_count = 0;
        key.dash = nullptr;
    }
    line_style *l = (line_style *)table_lookup(&line_styles, line_style_kind, &key, [&]() -> void * {
        u32 size = (u32)sizeof(line_style) + 4u * (u32)key.dash_count;
        line_style *n = (line_style *)lib_alloc_or_fail(size);
        if (!n)
            return nullptr;
        *n = key;
        n->refcount = 0;
        if (key.dash_count) {
            n->dash = (f32 *)(n + 1);
            memcpy(n->dash, key.dash, 4u * (u32)key.dash_count);
        }
        return n;
    });
    if (l)
        l->refcount++;
    return l;
}

void paint_retain(paint *p)
{
    if (p)
        p->refcount++;
}

void paint_release(paint *p)
{
    if (p && p->refcount > 0)
        p->refcount--;
}

void line_style_retain(line_style *l)
{
    if (l)
        l->refcount++;
}

void line_style_release(line_style *l)
{
    if (l && l->refcount > 0)
        l->refcount--;
}

// Dead paints that name a tile are removed now, so the tile's memory goes back; other dead
// paints wait for the next rehash.
void paint_cache_purge(void)
{
    bool again = true;
    while (again && paints.buckets) {
        again = false;
        for (i32 i = 0; i < paints.size; i++) {
            paint *p = (paint *)paints.buckets[i];
            if (p && p->refcount <= 0 && (p->colour_kind == GC_TILE || p->opacity_kind == GC_TILE)) {
                table_delete(&paints, paint_kind, i);
                paint_kind.free_dead(p);
                again = true;
            }
        }
    }
}

shared_table_stats paint_table_stats(void) { return table_stats(&paints, paint_kind); }
shared_table_stats line_style_table_stats(void) { return table_stats(&line_styles, line_style_kind); }

// ---- the state-0 caches ----

void gc_drop_paint_cache(void)
{
    paint_release(cached_paint);
    cached_paint = nullptr;
}

void gc_drop_line_style_cache(void)
{
    line_style_release(cached_line_style);
    cached_line_style = nullptr;
}

paint *gc_cached_paint(void) { return cached_paint; }
void gc_cache_paint(paint *p) { gc_drop_paint_cache(), cached_paint = p; }
void gc_cache_line_style(line_style *l) { gc_drop_line_style_cache(), cached_line_style = l; }
line_style *gc_cached_line_style(void) { return cached_line_style; }

// Blend and tile paints place their points through the matrix, and stroked line styles carry its
// 2×2 part; flat paints and fills do not depend on it.
line_style *mtx_changed(void)
{
    if (cached_paint && (cached_paint->colour_kind == GC_BLEND || cached_paint->colour_kind == GC_TILE ||
                         cached_paint->opacity_kind == GC_BLEND || cached_paint->opacity_kind == GC_TILE))
        gc_drop_paint_cache();
    if (cached_line_style && cached_line_style->draw_style == GC_STROKED)
        gc_drop_line_style_cache();
    return cached_line_style;
}
