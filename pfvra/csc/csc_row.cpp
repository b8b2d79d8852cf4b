// Converting rows of 8-bit pixels through a converter's compiled chain, with a direct-mapped
// colour cache in front of it.
//
// Each input byte b enters the chain as b * 16; each output value v leaves as (v + 8) >> 4,
// 0 below 0 and 255 above 4080.  The caches key a pixel by its three input bytes:
// key = ((c2 + 256) * 256 + c1) * 256 + c0 (never 0, so 0 marks an empty slot), slot = key mod
// 4111; a miss always takes the slot over.
#include <cstring>

#include "pfvra/csc/csc_private.h"
#include "pfvra/general/err.h"
#include "pfvra/sqm/pool.h"

#define CACHE_SLOTS 4111

struct cache_slot {
    u32 key;
    u8 out[4];
    u32 filled;
};

struct colour_cache {
    cache_slot *current;
    cache_slot slot[CACHE_SLOTS];
    i32 bypass;  // rows still to convert without the cache after a row that mostly missed it
};

// A row whose pixels miss the cache this often is followed by BYPASS_ROWS rows that leave the
// cache alone (pixels of noise gain nothing from it and pay for the look-up); then one row tries
// it again.
#define BYPASS_ROWS 32

static_assert(sizeof(cache_slot) == 12, "cache slots are 12 bytes");

static inline u32 cache_key(u8 c0, u8 c1, u8 c2) { return (((u32)c2 + 256) * 256 + c1) * 256 + c0; }

template <int NOUT>
static int cache_lookup(csc_converter *c, const u8 *const *in, u8 **out, i32 out_step)
{
    colour_cache *cc = (colour_cache *)c->cache;
    u32 key = cache_key(*in[0], *in[1], *in[2]);
    cache_slot *s = &cc->slot[key % CACHE_SLOTS];
    if (s->key == key) {
        for (int j = 0; j < NOUT && j < c->out_count; j++) {
            *out[j] = s->out[j];
            out[j] += out_step;
        }
        return 1;
    }
    s->key = key;
    s->filled = 1;
    cc->current = s;
    return 0;
}

template <int NOUT>
static void cache_insert(csc_converter *c, u8 value, i32 j)
{
    if (j < NOUT) ((colour_cache *)c->cache)->current->out[j] = value;
}

static void cache_free(csc_converter *c)
{
    lib_free(c->cache);
    c->cache = nullptr;
}

static int null_lookup(csc_converter *, const u8 *const *, u8 **, i32) { return 0; }
static void null_insert(csc_converter *, u8, i32) {}
static void null_free(csc_converter *) {}

int csc_choose_cache(csc_converter *c)
{
    if (c->cache_free) c->cache_free(c);
    c->cache = nullptr;
    if (c->in_count == 3 && c->out_count <= 4) {
        c->cache = lib_calloc(1, sizeof(colour_cache));
        if (!c->cache) return err_no_memory(), 0;
        if (c->out_count <= 3) {
            c->cache_lookup = cache_lookup<3>;
            c->cache_insert = cache_insert<3>;
        } else {
            c->cache_lookup = cache_lookup<4>;
            c->cache_insert = cache_insert<4>;
        }
        c->cache_free = cache_free;
        return 1;
    }
    c->cache_lookup = null_lookup;
    c->cache_insert = null_insert;
    c->cache_free = null_free;
    return 1;
}

static inline u8 store(i32 v) { return (u8)(v < 0 ? 0 : v > 4080 ? 255 : (v + 8) >> 4); }

static inline void run_chain(const csc_compiled_step *chain, i16 *v)
{
    for (const csc_compiled_step *s = chain; s; s = s->next) s->kernel(s, v);
}

// The common case, 3 inputs and NOUT outputs with the 3-input cache, with the cache inlined.  A
// pixel equal to the one before reuses its result without a look-up.  A chain of one tetrahedral
// grid step (a device link, the usual compiled form) is interpolated in place: its input codes
// are the bytes themselves.
template <int NOUT>
static void convert3(csc_converter *c, i32 count, const u8 *const *in, u8 *const *out, i32 is,
                     i32 os)
{
    colour_cache *cc = (colour_cache *)c->cache;
    const u8 *p0 = in[0], *p1 = in[1], *p2 = in[2];
    u8 *q[4] = {nullptr};
    for (int j = 0; j < NOUT; j++) q[j] = out[j];
    bool packed = os == NOUT;
    for (int j = 1; j < NOUT; j++) packed = packed && out[j] == out[0] + j;
    const csc_compiled_step *chain = c->chain;
    const csc_compiled_step *grid =
        chain && !chain->next && chain->kind == 0 && csc_is_tetra_kernel(chain->kernel, NOUT) ? chain : nullptr;
    bool use_cache = cc->bypass == 0;
    if (!use_cache) cc->bypass--;
    i32 misses = 0;
    u32 last = 0;  // no pixel has key 0
    u8 cur[4] = {0, 0, 0, 0};
    for (i32 n = 0; n < count; n++, p0 += is, p1 += is, p2 += is) {
        u32 key = cache_key(*p0, *p1, *p2);
        if (key != last) {
            last = key;
            cache_slot *s = &cc->slot[key % CACHE_SLOTS];
            if (use_cache && s->key == key) {
                memcpy(cur, s->out, NOUT);
            } else {
                if (grid) {
                    i32 r[NOUT];
                    csc_tetra<NOUT>(grid, *p0, *p1, *p2, r);
                    for (int j = 0; j < NOUT; j++) cur[j] = store(r[j]);
                } else {
                    i16 v[CSC_CHANNELS] = {(i16)(*p0 * 16), (i16)(*p1 * 16), (i16)(*p2 * 16), 0, 0, 0, 0, 0};
                    run_chain(chain, v);
                    for (int j = 0; j < NOUT; j++) cur[j] = store(v[j]);
                }
                if (use_cache) {
                    s->key = key;
                    s->filled = 1;
                    memcpy(s->out, cur, NOUT);
                    misses++;
                }
            }
        }
        if (packed) {
            memcpy(q[0], cur, NOUT);
            q[0] += NOUT;
        } else {
            for (int j = 0; j < NOUT; j++) {
                *q[j] = cur[j];
                q[j] += os;
            }
        }
    }
    if (use_cache && count >= 64 && misses > count - count / 4) cc->bypass = BYPASS_ROWS;
}

int csc_convert(csc_converter *c, i32 count, const u8 *const *in, u8 *const *out, i32 in_step,
                i32 out_step)
{
    if (!c->compiled) {
        // The converter counts as compiled only once it has both its chain and a cache, so a
        // failure here leaves it to try again on the next call.
        csc_compiled_step *chain = nullptr;
        if (!csc_compile(c, 12, &chain)) return 0;
        if (!csc_choose_cache(c)) {
            csc_compiled_free(chain);
            return 0;
        }
        c->chain = chain;
        c->compiled = 1;
    }
    if (count <= 0) return 1;
    if (c->cache_lookup == cache_lookup<3> && c->out_count == 3) {
        convert3<3>(c, count, in, out, in_step, out_step);
        return 1;
    }
    if (c->cache_lookup == cache_lookup<4> && c->out_count == 4) {
        convert3<4>(c, count, in, out, in_step, out_step);
        return 1;
    }
    const u8 *ip[CSC_CHANNELS];
    u8 *op[CSC_CHANNELS];
    for (int i = 0; i < c->in_count; i++) ip[i] = in[i];
    for (int j = 0; j < c->out_count; j++) op[j] = out[j];
    for (i32 n = 0; n < count; n++) {
        if (c->cache_lookup(c, ip, op, out_step)) {
            for (int i = 0; i < c->in_count; i++) ip[i] += in_step;
            continue;
        }
        i16 v[CSC_CHANNELS] = {0};
        for (int i = 0; i < c->in_count; i++) {
            v[i] = (i16)(*ip[i] * 16);
            ip[i] += in_step;
        }
        run_chain(c->chain, v);
        for (int j = 0; j < c->out_count; j++) {
            u8 b = store(v[j]);
            *op[j] = b;
            op[j] += out_step;
            c->cache_insert(c, b, j);
        }
    }
    return 1;
}
