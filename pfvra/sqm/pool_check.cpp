// Consistency walk over the free lists, for tests and for chasing memory faults.  It allocates
// nothing: the two lists are compared level by level through counts and address sums, and each
// level's address list is checked to be a sub-list of the level below.  The front is emptied into
// the lists first.
#include "pfvra/sqm/pool_int.h"

namespace {

struct level_sum {
    u32 count;
    u64 sum;
};

bool good_block(u32 b)
{
    u32 s = blk_size(b);
    return (b & 7) == 4 && s >= POOL_MIN_BLOCK && (s & 7) == 0;
}

// Level 0 of the address list: ascending, well-formed, and no two free blocks touching.
bool check_address_base(pool *p, pool_stats *st, level_sum *sum)
{
    u32 last_end = 0;
    for (u32 b = addr_next(pool_head(p), 0); b; b = addr_next(b, 0)) {
        if (!good_block(b) || b < last_end || (last_end && b == last_end))
            return false;
        last_end = b + blk_size(b);
        sum->count++;
        sum->sum += b;
        st->free_bytes += blk_size(b);
        if (blk_size(b) > st->largest_free)
            st->largest_free = blk_size(b);
    }
    st->free_blocks = sum->count;
    return true;
}

// Level l of the address list: ascending, every node also at level l-1, able to hold its links.
bool check_address_level(pool *p, int l, level_sum *sum)
{
    u32 below = addr_next(pool_head(p), l - 1);
    for (u32 b = addr_next(pool_head(p), l); b; b = addr_next(b, l)) {
        while (below && below < b)
            below = addr_next(below, l - 1);
        if (below != b || blk_size(b) < 12 + 8 * (u32)l)
            return false;
        sum->count++;
        sum->sum += b;
    }
    return true;
}

// Level l of the size list: ascending by (size, address); same members as the address list.
bool check_size_level(pool *p, int l, const level_sum &want)
{
    level_sum got = {0, 0};
    u32 prev = 0;
    for (u32 b = size_next(pool_head(p), l); b; b = size_next(b, l)) {
        if (prev && !(blk_size(prev) < blk_size(b) || (blk_size(prev) == blk_size(b) && prev < b)))
            return false;
        prev = b;
        got.count++;
        got.sum += b;
        if (got.count > want.count)
            return false;
    }
    return got.count == want.count && got.sum == want.sum;
}

} // namespace

int pool_check(pool *p, pool_stats *stats)
{
    pool_call call(p);
    pool_stats st = {};
    st.chunks = 1;
    st.top_level = p->top_level;
    if (p->malloc_mode) {
        if (stats)
            *stats = st;
        return 1;
    }
    // Blocks waiting in the front count as free: they go back first, so the walk sees the
    // coalesced lists; chunks that became whole are returned, the ones kept back included.
    pool_front_flush(p);
    pool_release_spares(p);
    // The chunk tree holds exactly the listed chunks.
    bool found = true;
    for (u32 c = p->chunks; c; c = pool_word(c)[CH_NEXT]) {
        st.chunks++;
        found = found && pool_chunk_at(p, c) == c;
    }
    bool ok = found && pool_chunk_tree_count(p) == st.chunks - 1;
    ok = ok && p->top_level >= 0 && p->top_level < POOL_LEVELS;
    for (int l = 0; ok && l < POOL_LEVELS; l++) {
        level_sum sum = {0, 0};
        ok = l == 0 ? check_address_base(p, &st, &sum) : check_address_level(p, l, &sum);
        ok = ok && check_size_level(p, l, sum);
        if (ok && l > p->top_level)
            ok = sum.count == 0;
    }
    if (stats)
        *stats = st;
    return ok;
}
