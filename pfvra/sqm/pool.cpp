// The pool: best fit over two skip lists threaded through the free blocks (layout and invariants
// in pool_int.h).  Every search starts at the head and runs in O(log n) expected steps; the
// predecessors it collects per level are what unlinking and linking need.
#include "pfvra/sqm/pool_int.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Threads announced beside the library's own (pool_threads_begin): while any are, every public
// call takes the pool's lock.
std::atomic<int> sharing{0};

// Relaxed is enough: the count changes only on the thread that uses the library, before it starts
// the other thread and after it has joined it, and starting and joining order the calls.
inline bool shared() { return sharing.load(std::memory_order_relaxed) > 0; }

typedef u32 preds[POOL_LEVELS];

// Small requests take a larger piece from the skip lists when they miss the front and leave
// the rest waiting there for the next ones, so a run of allocations searches the lists rarely.
// Requests up to POOL_CARVE_MAX are carved: four or more to a piece (a renderer's row buffers of
// a few hundred pixels are made and freed row after row, and miss the front whenever it has just
// been coalesced).
#define POOL_CARVE 4096u
#define POOL_CARVE_MAX (POOL_CARVE / 4)

u32 max_u32(u32 a, u32 b) { return a > b ? a : b; }

// Bytes a free block of level L needs for its header.
u32 header_need(int level) { return max_u32(POOL_MIN_BLOCK, 12 + 8 * (u32)level); }

void add_total(pool *p, i64 delta)
{
    std::atomic_ref<u32> t(p->total);
    if (delta >= 0)
        t.fetch_add((u32)delta, std::memory_order_relaxed);
    else
        t.fetch_sub((u32)-delta, std::memory_order_relaxed);
    pool_note_peak(p);
}

// Block size of a request: rounded up to 4 more than a multiple of 8, plus the size word, at
// least 40; 0 when the request is too large for 32-bit chunk sizes.
u32 block_size_of(u64 n)
{
    u64 bs = (n + 4 + 7) & ~(u64)7;
    if (bs > POOL_MAX_BLOCK)
        return 0;
    return bs < POOL_MIN_BLOCK ? POOL_MIN_BLOCK : (u32)bs;
}

// Predecessors of address a at every level (the last node below a; the head where none is).
void addr_preds(pool *p, u32 a, preds upd)
{
    u32 x = pool_head(p);
    for (int l = POOL_LEVELS - 1; l >= 0; l--) {
        if (l <= p->top_level) {
            u32 n;
            while ((n = addr_next(x, l)) && n < a)
                x = n;
        }
        upd[l] = x;
    }
}

bool size_less(u32 a, u32 size, u32 addr) { return blk_size(a) < size || (blk_size(a) == size && a < addr); }

// Predecessors of the key (size, addr) in the size list.
void size_preds(pool *p, u32 size, u32 addr, preds upd)
{
    u32 x = pool_head(p);
    for (int l = POOL_LEVELS - 1; l >= 0; l--) {
        if (l <= p->top_level) {
            u32 n;
            while ((n = size_next(x, l)) && size_less(n, size, addr))
                x = n;
        }
        upd[l] = x;
    }
}

// Unlinks b from one list (link: addr_next or size_next), given its predecessors there; returns
// its level (-1 if absent).
int unlink_node(pool *p, const preds upd, u32 b, u32 &(*link)(u32, int))
{
    int level = -1;
    for (int l = 0; l <= p->top_level; l++)
        if (link(upd[l], l) == b) {
            link(upd[l], l) = link(b, l);
            level = l;
        }
    return level;
}

int addr_unlink(pool *p, const preds upd, u32 b) { return unlink_node(p, upd, b, addr_next); }

// Unlinks b (keyed by its current size) from the size list; returns its level.
int size_unlink(pool *p, u32 b)
{
    preds upd;
    size_preds(p, blk_size(b), b, upd);
    return unlink_node(p, upd, b, size_next);
}

void size_link(pool *p, u32 b, int level)
{
    preds upd;
    size_preds(p, blk_size(b), b, upd);
    for (int l = 0; l <= level; l++) {
        size_next(b, l) = size_next(upd[l], l);
        size_next(upd[l], l) = b;
    }
}

void lower_top(pool *p)
{
    u32 h = pool_head(p);
    while (p->top_level > 0 && !addr_next(h, p->top_level) && !size_next(h, p->top_level))
        p->top_level--;
}

// 15-bit draws, like the run-time library's generator (xorshift, one state per pool).
u32 draw(pool *p)
{
    u32 x = p->rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p->rng = x;
    return (x >> 9) & 0x7FFF;
}

// Level of a new free block: successive draws below 8191 (probability about 1/4), capped by what
// the block can hold and at one above the current top level.
int new_level(pool *p, u32 size)
{
    int n = 0;
    while (draw(p) < 8191)
        n++;
    int cap = size < 148 ? (int)((size - 12) / 8) : POOL_LEVELS - 1;
    if (n > cap)
        n = cap;
    if (n > p->top_level) {
        n = p->top_level + 1;
        p->top_level = n;
    }
    return n;
}

// ---- the chunk tree
//
// The chunks after the first one, in a search tree by address threaded through their records
// (left and right links), so that the chunk a free block begins is found without walking the
// chunk list.  The tree is a treap whose priorities come from the addresses (an odd multiplier,
// so no two chunks share one): expected depth O(log n) in the number of chunks, with nothing
// stored for it beyond the links.

u32 &tree_left(u32 c) { return pool_word(c)[CH_LEFT]; }
u32 &tree_right(u32 c) { return pool_word(c)[CH_RIGHT]; }
u32 tree_priority(u32 c) { return c * 0x9E3779B1u; }

void tree_insert(pool *p, u32 c)
{
    u32 *link = &p->chunk_root, prio = tree_priority(c);
    while (*link && tree_priority(*link) > prio)
        link = c < *link ? &tree_left(*link) : &tree_right(*link);
    // The subtree at link splits into the chunks below c and those above it.
    u32 t = *link, *lo = &tree_left(c), *hi = &tree_right(c);
    while (t) {
        if (t < c) {
            *lo = t;
            lo = &tree_right(t);
        } else {
            *hi = t;
            hi = &tree_left(t);
        }
        t = t < c ? *lo : *hi;
    }
    *lo = *hi = 0;
    *link = c;
}

void tree_remove(pool *p, u32 c)
{
    u32 *link = &p->chunk_root;
    while (*link != c) {
        assert(*link && "chunk missing from the chunk tree");
        link = c < *link ? &tree_left(*link) : &tree_right(*link);
    }
    // c's two subtrees join in its place, by priority.
    u32 a = tree_left(c), b = tree_right(c);
    while (a && b) {
        if (tree_priority(a) > tree_priority(b)) {
            *link = a;
            link = &tree_right(a);
            a = *link;
        } else {
            *link = b;
            link = &tree_left(b);
            b = *link;
        }
    }
    *link = a ? a : b;
}

u32 tree_count(u32 t) { return t ? 1 + tree_count(tree_left(t)) + tree_count(tree_right(t)) : 0; }

// True when chunk c is wholly free: its first block, at its full size, is in the lists.
bool chunk_whole(pool *p, u32 c)
{
    u32 f = chunk_first(c);
    if (blk_size(f) != chunk_first_size(c))
        return false;
    preds upd;
    addr_preds(p, f, upd);
    return addr_next(upd[0], 0) == f;
}

// Whether the wholly free chunk c stays in the pool.  Up to POOL_SPARE_CHUNKS chunks of the
// standard sizes (the first chunk's or the large one), of POOL_SPARE_BYTES together at most, are
// kept back (the list forgets those used again since): a program that frees everything and starts again (a job per page, a band
// of image rows) would otherwise hand its chunks back and ask for them again each time, and the
// platform's release and fresh pages cost more than the work (for the card's locked pages, an
// unmapping that stops every thread of the process).  A chunk the limit or the platform refuses
// gives the kept ones back first (add_chunk).  A larger chunk, made for one big block, goes back
// at once with the block.
bool keep_spare(pool *p, u32 c)
{
    u32 n = 0, kept = 0, size = pool_word(c)[CH_SIZE];
    if (size > max_u32(p->chunk_size, p->large_chunk))
        return false;
    // The list as it stands first (a chunk kept before, or room beside the ones listed, used
    // again or not): only a full list is checked chunk by chunk, a search of the lists each.
    u32 listed = 0;
    for (u32 i = 0; i < p->spare_count; i++) {
        if (p->spare[i] == c)
            return true;
        listed += pool_word(p->spare[i])[CH_SIZE];
    }
    if (p->spare_count < POOL_SPARE_CHUNKS && size <= POOL_SPARE_BYTES - listed) {
        p->spare[p->spare_count++] = c;
        return true;
    }
    for (u32 i = 0; i < p->spare_count; i++)
        if (p->spare[i] != c && chunk_whole(p, p->spare[i])) {
            kept += pool_word(p->spare[i])[CH_SIZE];
            p->spare[n++] = p->spare[i];
        }
    p->spare_count = n;
    if (n == POOL_SPARE_CHUNKS || size > POOL_SPARE_BYTES - kept)
        return false;
    p->spare[p->spare_count++] = c;
    return true;
}

// Hands chunk c of size bytes, in no list, to the release hook: at once, or while the call holds
// the lock, once it is done (pool_call), out of the lock.
void chunk_release(pool *p, u32 c, u32 size)
{
    u32 *ch = pool_word(c);
    if (!p->held) {
        p->release_chunk(ch, size);
        return;
    }
    ch[CH_SIZE] = size;
    ch[CH_NEXT] = p->releasing;
    p->releasing = c;
}

// Gives chunk c back: its first block b, wholly free, leaves both lists.
void give_back(pool *p, u32 c, u32 b)
{
    u32 *ch = pool_word(c);
    preds upd;
    addr_preds(p, b, upd);
    addr_unlink(p, upd, b);
    size_unlink(p, b);
    if (ch[CH_PREV])
        pool_word(ch[CH_PREV])[CH_NEXT] = ch[CH_NEXT];
    else
        p->chunks = ch[CH_NEXT];
    if (ch[CH_NEXT])
        pool_word(ch[CH_NEXT])[CH_PREV] = ch[CH_PREV];
    else
        p->chunks_last = ch[CH_PREV];
    tree_remove(p, c);
    add_total(p, -(i64)ch[CH_SIZE]);
    chunk_release(p, c, ch[CH_SIZE]);
}

// Hands the chunks of a list made by chunk_release (linked by CH_NEXT) to the release hook.
void release_list(pool *p, u32 list)
{
    while (list) {
        u32 *ch = pool_word(list);
        list = ch[CH_NEXT];
        p->release_chunk(ch, ch[CH_SIZE]);
    }
}

// Gives back the chunk whose first free block is exactly b, if there is one (unless it is kept).
// Such a chunk starts just before b, and its record's size word, beside b, fits b's size: that is
// read first (the bytes before b lie in the pool's memory in any case), and only a fit asks the
// tree whether a chunk really starts there.
void try_return_chunk(pool *p, u32 b)
{
    u32 c = b - POOL_CHUNK_RECORD;
    // While other threads share the pool those bytes may end a block that one of them is
    // writing: the tree is asked first then.
    if (p->held ? !pool_chunk_at(p, c) || chunk_first_size(c) != blk_size(b)
                : chunk_first_size(c) != blk_size(b) || !pool_chunk_at(p, c))
        return;
    if (!keep_spare(p, c))
        give_back(p, c, b);
}

// Puts block b (its size word set, in no list) into the free lists, merging with the free
// blocks that touch it.  A merged block that fills a whole chunk goes back when may_return.
void free_block(pool *p, u32 b, bool may_return)
{
    preds upd;
    addr_preds(p, b, upd);
    u32 prev = upd[0], next = addr_next(prev, 0), r;
    if (next == b || (prev != pool_head(p) && prev + blk_size(prev) > b)) {
        // b lies in a free block: freed twice.  Linking it again would corrupt both lists.
        assert(!"pool block is free already");
        return;
    }
    bool prev_adj = prev != pool_head(p) && prev + blk_size(prev) == b;
    bool next_adj = next && b + blk_size(b) == next;
    if (prev_adj) {
        int level = size_unlink(p, prev);
        u32 s = blk_size(prev) + blk_size(b);
        if (next_adj) {
            size_unlink(p, next);
            addr_unlink(p, upd, next);
            s += blk_size(next);
        }
        blk_size(prev) = s;
        size_link(p, prev, level);
        r = prev;
    } else if (next_adj) {
        // b takes next's place.  b's new header may run over next's, so next is read first.
        int level = size_unlink(p, next);
        u32 links[POOL_LEVELS];
        for (int l = 0; l <= level; l++)
            links[l] = addr_next(next, l);
        u32 s = blk_size(b) + blk_size(next);
        blk_size(b) = s;
        for (int l = 0; l <= level; l++) {
            addr_next(b, l) = links[l];
            addr_next(upd[l], l) = b;   // nothing lies between b and next
        }
        size_link(p, b, level);
        r = b;
    } else {
        int level = new_level(p, blk_size(b));
        for (int l = 0; l <= level; l++) {
            addr_next(b, l) = addr_next(upd[l], l);
            addr_next(upd[l], l) = b;
        }
        size_link(p, b, level);
        r = b;
    }
    if (blk_size(r) >= POOL_CARVE)
        p->carve_dry = 0;
    if (may_return && p->release_chunk && blk_size(r) + 28 >= p->chunk_size)
        try_return_chunk(p, r);
    lower_top(p);
}

// Front lists.  Class c holds waiting blocks of exactly 8c bytes.
void front_push(pool *p, u32 b)
{
    u32 c = blk_size(b) >> 3;
    blk_size(b) |= 1;
    pool_word(b)[1] = p->front_head[c];
    p->front_head[c] = b;
    p->front_map[c >> 6] |= 1ull << (c & 63);
    p->front_summary |= 1ull << (c >> 6);
    p->front_bytes += c << 3;
}

u32 front_pop(pool *p, u32 c)
{
    u32 b = p->front_head[c];
    p->front_head[c] = pool_word(b)[1];
    if (!p->front_head[c]) {
        p->front_map[c >> 6] &= ~(1ull << (c & 63));
        if (!p->front_map[c >> 6])
            p->front_summary &= ~(1ull << (c >> 6));
    }
    blk_size(b) &= ~7u;
    p->front_bytes -= c << 3;
    return b;
}

// The smallest class at or above c with a waiting block; 0 when none.
u32 front_find(const pool *p, u32 c)
{
    u32 w = c >> 6;
    u64 m = p->front_map[w] & (~0ull << (c & 63));
    if (m)
        return (w << 6) + (u32)__builtin_ctzll(m);
    u64 s = p->front_summary & (~0ull << (w + 1));
    if (!s)
        return 0;
    w = (u32)__builtin_ctzll(s);
    return (w << 6) + (u32)__builtin_ctzll(p->front_map[w]);
}

// A block of bs bytes (at most POOL_FRONT_MAX) from the front: the smallest waiting block that
// holds it, split like a best fit (the lower part waits on, the upper part is handed out) when
// the rest can stand as a block of its own.  0 when nothing waiting is large enough.
u32 front_take(pool *p, u32 bs)
{
    u32 c = front_find(p, bs >> 3);
    if (!c)
        return 0;
    u32 b = front_pop(p, c), rest = (c << 3) - bs;
    // What is handed out counts against the bytes freed since the front was coalesced, so that
    // blocks freed and taken again in turn do not have it coalesced over and over.
    u32 out = rest < POOL_MIN_BLOCK ? c << 3 : bs;
    p->front_fresh = p->front_fresh > out ? p->front_fresh - out : 0;
    if (rest < POOL_MIN_BLOCK)
        return b;
    blk_size(b) = rest;
    front_push(p, b);
    blk_size(b + rest) = bs;
    return b + rest;
}

// Block sizes above 1 KB are raised to the next of eight steps per doubling, so that blocks
// freed and asked for again meet in one list instead of leaving ever smaller splinters behind.
// At most an eighth of a block is added this way.
u32 front_round(u32 bs)
{
    if (bs <= 1024)
        return bs;
    u32 step = (1u << (31 - __builtin_clz(bs))) / 8;
    return (bs + step - 1) & ~(step - 1);
}

u32 front_limit(const pool *p) { return max_u32(POOL_FRONT_LIMIT, p->total / 4); }

// First address at or after a that is 4 more than a multiple of 8.
u32 block_start(u32 a) { return ((a + 3) & ~7u) + 4; }

bool chunk_ok(void *m, u32 size)
{
    uintptr_t a = (uintptr_t)m;
    return a && (a & 7) == 0 && a + size <= 0x100000000ull;
}

// A chunk of at least *got bytes from the get hook, the size provided in *got; null when none
// comes or it cannot serve (then it has gone back).  The call's lock, if it holds it, is given up
// meanwhile: the hook may run callbacks that free into this pool, and the lock must not be held
// where the hook takes locks of its own.  Chunks given up so far go back first, so the hook can
// reuse their memory.
void *fetch_chunk(pool *p, u32 *got)
{
    u32 want = *got, list = p->releasing;
    p->releasing = 0;
    bool held = p->held;
    if (held) {
        p->held = 0;
        p->lock.unlock();
    }
    release_list(p, list);
    void *m = p->get_chunk(got);
    if (m && (*got < want || !chunk_ok(m, *got))) {
        if (p->release_chunk)
            p->release_chunk(m, *got);
        m = nullptr;
    }
    if (held) {
        p->lock.lock();
        p->held = 1;
    }
    return m;
}

// Takes a chunk for a block of bs bytes and frees its first block into the lists.  The chunk is of
// the first chunk's size, or of the large size once the pool holds that much (pool_hooks), or just
// large enough for the block.
bool add_chunk(pool *p, u32 bs)
{
    u32 step = p->chunk_size;
    if (p->large_chunk && pool_total(p) >= p->large_from &&
        (!p->limit || (u64)pool_total(p) + max_u32(bs + 24, p->large_chunk) <= p->limit))
        step = p->large_chunk;
    u32 want = max_u32(bs + 24, step), got = want;
    // Kept chunks are wholly free, so a block that missed the lists cannot use them: they go
    // back before a limit or a failed request would refuse the chunk it needs instead.
    if (p->spare_count && p->limit && (u64)pool_total(p) + want > p->limit)
        pool_release_spares(p);
    if (!pool_room_for(p, want))
        return false;
    void *m = fetch_chunk(p, &got);
    if (!m && p->spare_count) {
        pool_release_spares(p);
        got = want;
        m = fetch_chunk(p, &got);
    }
    if (!m)
        return false;
    u32 c = (u32)(uintptr_t)m, first = chunk_first(c);
    u32 *ch = pool_word(c);
    if (!pool_room_for(p, got)) {
        if (p->release_chunk)
            chunk_release(p, c, got);
        return false;
    }
    assert(block_start(c + POOL_CHUNK_RECORD) == first);
    ch[CH_NEXT] = 0;
    ch[CH_PREV] = p->chunks_last;
    ch[CH_SIZE] = got;
    tree_insert(p, c);
    if (p->chunks_last)
        pool_word(p->chunks_last)[CH_NEXT] = c;
    else
        p->chunks = c;
    p->chunks_last = c;
    add_total(p, got);
    blk_size(first) = chunk_first_size(c);
    free_block(p, first, false);
    return true;
}

// Takes the best fitting free block for bs bytes: the smallest, and the lowest address among
// equal sizes.  A block with room to spare keeps its lower part (and its place in the address
// list) free and hands out its upper part.
u32 take_best_fit(pool *p, u32 bs)
{
    preds upd;
    size_preds(p, bs, 0, upd);
    u32 c = size_next(upd[0], 0);
    if (!c)
        return 0;
    int level = unlink_node(p, upd, c, size_next);
    u32 rest = blk_size(c) - bs, b;
    if (rest >= header_need(level)) {
        blk_size(c) = rest;
        size_link(p, c, level);
        b = c + rest;
        blk_size(b) = bs;
    } else {
        preds au;
        addr_preds(p, c, au);
        addr_unlink(p, au, c);
        b = c;
    }
    lower_top(p);
    return b;
}


// A piece to carve small blocks from.  When none is free but much has been freed into the front
// since it was last coalesced (its blocks scattered between the free ones keep them apart), the
// front is coalesced first: otherwise every small request would search the lists on its own
// until the front filled up again.
// A search that found no piece is remembered (carve_dry) until a free block of a piece's size
// or more enters the lists (free_block, relay_all): a heap of small scattered holes would
// otherwise cost every small request two searches, the piece's that fails and its own.
u32 take_carve(pool *p)
{
    u32 b = p->carve_dry ? 0 : take_best_fit(p, POOL_CARVE);
    if (b || (u64)p->front_fresh * 8 < pool_total(p)) {
        p->carve_dry = !b;
        return b;
    }
    // The blocks coalesced may wait in the front again (pool_front_settle).
    pool_front_settle(p);
    if ((b = front_take(p, POOL_CARVE)))
        return b;
    b = take_best_fit(p, POOL_CARVE);
    p->carve_dry = !b;
    return b;
}

u32 alloc_block(pool *p, u32 bs)
{
    u32 b;
    if (bs <= POOL_FRONT_MAX) {
        bs = front_round(bs);
        if ((b = front_take(p, bs)))
            return b;
        if (bs <= POOL_CARVE_MAX) {
            if ((b = take_carve(p))) {
                u32 rest = blk_size(b) - bs;   // a whole block may be a little larger
                blk_size(b) = rest;
                front_push(p, b);
                blk_size(b + rest) = bs;
                return b + rest;
            }
            // The search for a piece may have coalesced the front into blocks that wait there.
            if ((b = front_take(p, bs)))
                return b;
        }
    }
    if ((b = take_best_fit(p, bs)))
        return b;
    // A new chunk before the front is coalesced into the lists: the front stays within its
    // limit (a free past it gives it all back), and coalescing it at every miss would cost more
    // than the chunk.  Only when no chunk comes is the front given back and searched.
    if (add_chunk(p, bs))
        return take_best_fit(p, bs);
    if (!p->front_bytes)
        return 0;
    pool_front_flush(p);
    return take_best_fit(p, bs);
}

u32 block_of(const void *ptr) { return (u32)(uintptr_t)ptr - 4; }
void *ptr_of(u32 b) { return b ? (void *)(uintptr_t)(b + 4) : nullptr; }

// Grows block b to bs bytes into the free block that follows it; false when that is impossible.
bool grow_in_place(pool *p, u32 b, u32 bs)
{
    u32 old = blk_size(b), growth = bs - old, n = b + old;
    preds upd;
    addr_preds(p, n, upd);
    if (addr_next(upd[0], 0) != n || blk_size(n) < growth)
        return false;
    int level = size_unlink(p, n);
    u32 rest = blk_size(n) - growth;
    if (rest >= header_need(level)) {
        u32 moved = n + growth;
        memmove(pool_word(moved), pool_word(n), 4 + 8 * (size_t)(level + 1));
        blk_size(moved) = rest;
        for (int l = 0; l <= level; l++)
            addr_next(upd[l], l) = moved;
        size_link(p, moved, level);
    } else {
        growth = blk_size(n);
        addr_unlink(p, upd, n);
    }
    blk_size(b) = old + growth;
    lower_top(p);
    return true;
}

// Sorts a list linked through word `link` of its nodes by less (merge sort in rounds of
// doubling runs, in place: it allocates nothing).  Stable.
template <int link, typename Less>
u32 sort_list(u32 list, Less less)
{
    for (u32 run = 1;; run *= 2) {
        u32 head = 0, *tail = &head, merges = 0, a = list;
        while (a) {
            merges++;
            u32 b = a, na = 0, nb = run;
            while (b && na < run) {
                na++;
                b = pool_word(b)[link];
            }
            while (na || (nb && b)) {
                u32 take;
                if (!na || (nb && b && less(b, a))) {
                    take = b;
                    b = pool_word(b)[link];
                    nb--;
                } else {
                    take = a;
                    a = pool_word(a)[link];
                    na--;
                }
                *tail = take;
                tail = &pool_word(take)[link];
            }
            a = b;
        }
        *tail = 0;
        list = head;
        if (merges <= 1)
            return list;
    }
}

bool address_less(u32 a, u32 b) { return a < b; }
bool size_address_less(u32 a, u32 b) { return size_less(a, blk_size(b), b); }

// ---- the front given back in one pass
//
// A large front goes back by walking every chunk's blocks in address order (they tile the
// chunk): a waiting block (size bit 0) or a block the old address list names is free, touching
// free blocks become one, and each free block is linked at once at the end of every level of a
// new address list.  The size list is laid in the same pass as far as it can be without reading
// blocks back: each size class (the front's classes) keeps its own chains at levels 0 and 1 in
// address order, so a block is only written into its class's tails.  Then the classes are joined
// in size order, the level-1 chains (a quarter of the blocks) are walked once for the levels
// above, and blocks above the front's sizes follow, sorted by (size, address).  A block's level
// comes from its address (the same odds as new_level), so nothing has to keep it in between.
// The cost is a sequential pass over the pool instead of a search of both skip lists per freed
// run, which for a million blocks scattered over the heap misses the cache at nearly every step.

// Level of a free block at b of size bytes: level k or above with odds 4^-k, capped by what the
// block can hold.
int relay_level(u32 b, u32 size)
{
    u32 h = (u32)(((u64)b * 0x9E3779B97F4A7C15ull) >> 32);
    int n = h ? __builtin_ctz(h) / 2 : POOL_LEVELS - 1;
    int cap = size < 148 ? (int)((size - 12) / 8) : POOL_LEVELS - 1;
    return n < cap ? n : cap;
}

// Working state: the per-class chains (heads of level 0 in the front's own heads, the rest in
// scratch arrays) and the last block linked at each address level.
struct relay {
    pool *p;
    bool to_front;  // blocks of the front's sizes wait in the front (pool_front_settle)
    u32 *head0, *tail0, *head1, *tail1;
    u32 addr_last[POOL_LEVELS];
    u32 big;    // free blocks above POOL_FRONT_MAX, linked through word 2
    int top;
};

void relay_chain(u32 *head, u32 *tail, u32 c, u32 b, int l)
{
    size_next(b, l) = 0;
    if (head[c])
        size_next(tail[c], l) = b;
    else
        head[c] = b;
    tail[c] = b;
}

void relay_block(relay &r, u32 b, u32 size)
{
    blk_size(b) = size;
    if (r.to_front && size <= POOL_FRONT_MAX) {
        front_push(r.p, b);
        return;
    }
    int n = relay_level(b, size);
    if (n > r.top)
        r.top = n;
    for (int l = 0; l <= n; l++) {
        addr_next(r.addr_last[l], l) = b;
        r.addr_last[l] = b;
    }
    if (size > POOL_FRONT_MAX) {
        size_next(b, 0) = r.big;
        r.big = b;
        return;
    }
    relay_chain(r.head0, r.tail0, size >> 3, b, 0);
    if (n >= 1)
        relay_chain(r.head1, r.tail1, size >> 3, b, 1);
}

// The blocks from b to end (one chunk's); *next_free is the next block of the old address list.
void relay_region(relay &r, u32 b, u32 end, u32 *next_free)
{
    u32 run = 0, run_size = 0;
    while (b < end) {
        u32 s = blk_size(b);
        bool is_free = true;
        if (s & 1)
            s &= ~7u;
        else if (b == *next_free)
            *next_free = addr_next(b, 0);  // read before the block is linked anew
        else
            is_free = false;
        if (is_free) {
            if (!run)
                run = b, run_size = 0;
            run_size += s;
        } else if (run) {
            relay_block(r, run, run_size);
            run = 0;
        }
        b += s;
    }
    if (run)
        relay_block(r, run, run_size);
}

// Links b at levels from..its level at the end of the size list (last: the last block per level).
void relay_size_levels(u32 *last, u32 b, int from)
{
    for (int l = from, n = relay_level(b, blk_size(b)); l <= n; l++) {
        size_next(last[l], l) = b;
        last[l] = b;
    }
}

// Lays both lists anew from the chunks' blocks and the front.  The per-class chains' tails and
// level-1 heads take 24 KB of stack (every thread of the system has 1 MB or more); the platform's
// chunk hooks are not asked for scratch memory, as some of them lock pages or call back into
// their owners to find memory.
void relay_all(pool *p, bool to_front)
{
    const u32 classes = POOL_FRONT_CLASSES;
    u32 scratch[3 * POOL_FRONT_CLASSES];
    memset(scratch, 0, sizeof scratch);
    relay r = {};
    r.p = p;
    r.to_front = to_front;
    r.head0 = p->front_head;
    r.tail0 = scratch;
    r.head1 = scratch + classes;
    r.tail1 = scratch + 2 * classes;
    // The front's lists are dropped: its blocks are known by their marked size words.
    memset(p->front_head, 0, sizeof p->front_head);
    memset(p->front_map, 0, sizeof p->front_map);
    p->front_summary = 0;
    p->front_bytes = 0;
    p->front_fresh = 0;
    // Chunks in address order, the pool's own first chunk among them.
    p->chunks = sort_list<CH_NEXT>(p->chunks, address_less);
    p->chunks_last = 0;
    for (u32 c = p->chunks; c; c = pool_word(c)[CH_NEXT]) {
        pool_word(c)[CH_PREV] = p->chunks_last;
        p->chunks_last = c;
    }
    u32 head = pool_head(p), next_free = addr_next(head, 0);
    for (int l = 0; l < POOL_LEVELS; l++)
        r.addr_last[l] = head;
    u32 own = (u32)(uintptr_t)p, own_first = block_start(own + (u32)sizeof(pool));
    u32 own_end = own_first + ((own + p->chunk_size - own_first) & ~7u);
    bool own_done = false;
    for (u32 c = p->chunks;; c = pool_word(c)[CH_NEXT]) {
        if (!own_done && (!c || c > own)) {
            relay_region(r, own_first, own_end, &next_free);
            own_done = true;
        }
        if (!c)
            break;
        relay_region(r, chunk_first(c), chunk_first(c) + chunk_first_size(c), &next_free);
    }
    assert(!next_free && "a free block outside every chunk");
    u32 last[POOL_LEVELS];
    for (int l = 0; l < POOL_LEVELS; l++) {
        addr_next(r.addr_last[l], l) = 0;
        last[l] = head;
    }
    // With to_front the front's heads hold its lists again, and no chain was laid.
    for (u32 c = 0; !to_front && c < classes; c++) {
        if (r.head0[c]) {
            size_next(last[0], 0) = r.head0[c];
            last[0] = r.tail0[c];
            r.head0[c] = 0;
        }
        if (r.head1[c]) {
            size_next(last[1], 1) = r.head1[c];
            for (u32 b = r.head1[c]; b; b = size_next(b, 1))
                relay_size_levels(last, b, 2);
            last[1] = r.tail1[c];
        }
    }
    for (u32 b = sort_list<2>(r.big, size_address_less), next; b; b = next) {
        next = size_next(b, 0);
        relay_size_levels(last, b, 0);
    }
    for (int l = 0; l < POOL_LEVELS; l++)
        size_next(last[l], l) = 0;
    p->top_level = r.top;
    p->carve_dry = 0;
    // Chunks that became wholly free go back (or are kept), as when freed one by one.
    for (u32 c = p->release_chunk ? p->chunks : 0, next; c; c = next) {
        next = pool_word(c)[CH_NEXT];
        if (chunk_whole(p, c) && !keep_spare(p, c))
            give_back(p, c, chunk_first(c));
    }
    lower_top(p);
}

} // namespace

void pool_front_flush(pool *p)
{
    if (!p->front_bytes)
        return;
    u32 total = pool_total(p);
    if (total >= POOL_RELAY_MIN && (u64)p->front_bytes * 8 >= total) {
        relay_all(p, false);
        return;
    }
    p->front_fresh = 0;
    // All waiting blocks in one list, in address order, so that runs of touching blocks go back
    // as one block each: one search of the lists per run instead of one per block.
    u32 list = 0;
    while (p->front_summary) {
        u32 w = (u32)__builtin_ctzll(p->front_summary);
        u32 c = (w << 6) + (u32)__builtin_ctzll(p->front_map[w]);
        while (p->front_head[c]) {
            u32 b = front_pop(p, c);
            pool_word(b)[1] = list;
            list = b;
        }
    }
    list = sort_list<1>(list, address_less);
    while (list) {
        u32 b = list, size = blk_size(b);
        list = pool_word(b)[1];
        while (list && list == b + size) {
            size += blk_size(list);
            list = pool_word(list)[1];
        }
        blk_size(b) = size;
        free_block(p, b, true);
    }
}

void pool_front_settle(pool *p)
{
    u32 total = pool_total(p);
    if (total >= POOL_RELAY_MIN && (u64)p->front_fresh * 8 >= total)
        relay_all(p, true);
    else
        pool_front_flush(p);
}

u32 pool_chunk_at(const pool *p, u32 c)
{
    u32 t = p->chunk_root;
    while (t && t != c)
        t = c < t ? tree_left(t) : tree_right(t);
    return t;
}

u32 pool_chunk_tree_count(const pool *p) { return tree_count(p->chunk_root); }

void pool_release_spares(pool *p)
{
    for (u32 i = 0; i < p->spare_count; i++)
        if (chunk_whole(p, p->spare[i]))
            give_back(p, p->spare[i], chunk_first(p->spare[i]));
    p->spare_count = 0;
    lower_top(p);
}

pool *pool_create(const char *name, const pool_hooks *hooks)
{
    if (!hooks || !hooks->get_chunk)
        return nullptr;
    u32 got = POOL_FIRST_CHUNK;
    void *m = hooks->get_chunk(&got);
    if (!m)
        return nullptr;
    u32 first = chunk_ok(m, got) ? block_start((u32)(uintptr_t)m + (u32)sizeof(pool)) : 0;
    if (!first || got < POOL_FIRST_CHUNK) {
        if (hooks->release_chunk)
            hooks->release_chunk(m, got);
        return nullptr;
    }
    pool *p = new (m) pool{};
    strncpy(p->name, name ? name : "", sizeof p->name - 1);
    p->get_chunk = hooks->get_chunk;
    p->release_chunk = hooks->release_chunk;
    p->total = got;
    p->peak = got;
    p->chunk_size = got;
    p->large_chunk = hooks->large_chunk > got ? hooks->large_chunk & ~7u : 0;
    p->large_from = hooks->large_from ? hooks->large_from : p->large_chunk;
    p->rng = 0x2545F491u;
    blk_size(first) = ((u32)(uintptr_t)m + got - first) & ~7u;
    free_block(p, first, false);
    return p;
}

void pool_destroy(pool *p)
{
    if (!p)
        return;
    if (p->malloc_mode) {
        p->~pool();
        free(p);
        return;
    }
    void (*release)(void *, u32) = p->release_chunk;
    u32 first_size = p->chunk_size;
    release_list(p, p->releasing);
    while (u32 c = p->chunks) {
        u32 *ch = pool_word(c);
        p->chunks = ch[CH_NEXT];
        add_total(p, -(i64)ch[CH_SIZE]);
        if (release)
            release(ch, ch[CH_SIZE]);
    }
    if (release)
        release(p, first_size);
}

void pool_threads_begin(void) { sharing.fetch_add(1, std::memory_order_relaxed); }
void pool_threads_end(void) { sharing.fetch_sub(1, std::memory_order_relaxed); }

pool_call::pool_call(pool *p) : p_(p), locked_(shared())
{
    if (locked_) {
        p_->lock.lock();
        p_->held = 1;
    }
}

pool_call::~pool_call()
{
    u32 list = p_->releasing;
    if (list)
        p_->releasing = 0;
    if (locked_) {
        p_->held = 0;
        p_->lock.unlock();
    }
    if (list)
        release_list(p_, list);
}

// Allocation without the injected failure (which counts each public call once).
static void *alloc_any(pool *p, u32 size)
{
    if (p->malloc_mode)
        return pool_malloc_alloc(p, size);
    u32 bs = block_size_of(size);
    return bs ? ptr_of(alloc_block(p, bs)) : nullptr;
}

// True when this call is the one chosen to fail by pool_fail_at.
static bool injected_failure(pool *p)
{
    return p->fail_at > 0 && --p->fail_at == 0;
}

void pool_fail_at(pool *p, i32 n)
{
    pool_call call(p);
    p->fail_at = n > 0 ? n : 0;
}

int pool_fail_armed(pool *p)
{
    pool_call call(p);
    return p->fail_at > 0;
}

[[gnu::always_inline]] static inline void *alloc_call(pool *p, u32 size) { return injected_failure(p) ? nullptr : alloc_any(p, size); }

[[gnu::always_inline]] static inline void free_call(pool *p, void *block)
{
    if (!block)
        return;
    if (p->malloc_mode)
        return pool_malloc_free(p, block);
    u32 b = block_of(block);
    if (blk_size(b) & 1) {
        // Waiting in the front already: freed twice.
        assert(!"pool block is free already");
        return;
    }
    assert((b & 7) == 4 && blk_size(b) >= POOL_MIN_BLOCK && (blk_size(b) & 7) == 0 && "not a pool block");
    if (blk_size(b) <= POOL_FRONT_MAX) {
        p->front_fresh += blk_size(b);
        front_push(p, b);
        if (p->front_fresh > front_limit(p))
            pool_front_settle(p);
        return;
    }
    free_block(p, b, true);
}

// The allocation calls go straight to the work while the pool is not shared; the locked forms
// stay out of line, so the single-threaded path costs one test.
[[gnu::noinline]] static void *alloc_locked(pool *p, u32 size)
{
    pool_call call(p);
    return alloc_call(p, size);
}

[[gnu::noinline]] static void free_locked(pool *p, void *block)
{
    pool_call call(p);
    free_call(p, block);
}

void *pool_alloc(pool *p, u32 size)
{
    if (shared()) [[unlikely]]
        return alloc_locked(p, size);
    return alloc_call(p, size);
}

void pool_free(pool *p, void *block)
{
    if (!block)
        return;
    if (shared()) [[unlikely]]
        return free_locked(p, block);
    free_call(p, block);
}

void *pool_calloc(pool *p, u32 count, u32 size)
{
    u64 n = (u64)count * size;
    if (n > 0xFFFFFFFFu)
        return nullptr;
    void *r = pool_alloc(p, (u32)n);
    if (r)
        memset(r, 0, (size_t)n);
    return r;
}

[[gnu::always_inline]] static inline void *realloc_call(pool *p, void *block, u32 size)
{
    if (!block)
        return alloc_call(p, size);
    if (size == 0) {
        free_call(p, block);
        return nullptr;
    }
    if (injected_failure(p))
        return nullptr;
    if (p->malloc_mode)
        return pool_malloc_realloc(p, block, size);
    u32 b = block_of(block), old = blk_size(b), bs = block_size_of(size);
    if (!bs)
        return nullptr;
    if (bs <= old) {
        if (old - bs >= POOL_MIN_BLOCK) {
            blk_size(b) = bs;
            blk_size(b + bs) = old - bs;
            free_block(p, b + bs, true);
        }
        return block;
    }
    if (grow_in_place(p, b, bs))
        return block;
    void *r = alloc_any(p, size);
    if (!r)
        return nullptr;
    memcpy(r, block, old - 4 < size ? old - 4 : size);
    free_call(p, block);
    return r;
}

[[gnu::noinline]] static void *realloc_locked(pool *p, void *block, u32 size)
{
    pool_call call(p);
    return realloc_call(p, block, size);
}

void *pool_realloc(pool *p, void *block, u32 size)
{
    if (shared()) [[unlikely]]
        return realloc_locked(p, block, size);
    return realloc_call(p, block, size);
}

// Over-allocates by align + 40, then frees the gap below the first aligned address at least 40
// bytes in (so the gap can stand as a free block of its own).  The aligned block keeps at least
// size + 12 bytes of the first one, so small requests are raised to the smallest block's payload:
// a block under 40 bytes could not hold its links once freed.
[[gnu::always_inline]] static inline void *aligned_call(pool *p, u32 size, u32 align)
{
    if (align == 0 || (align & (align - 1)))
        return nullptr;
    if (align <= 8)
        return alloc_call(p, size);
    if (injected_failure(p))
        return nullptr;
    if (p->malloc_mode)
        return pool_malloc_aligned(p, size, align);
    u64 want = (u64)(size < POOL_MIN_BLOCK - 4 ? POOL_MIN_BLOCK - 4 : size) + align + POOL_MIN_BLOCK;
    if (want > POOL_MAX_BLOCK)
        return nullptr;
    void *r = alloc_any(p, (u32)want);
    if (!r || ((uintptr_t)r & (align - 1)) == 0)
        return r;
    u32 ptr = (u32)(uintptr_t)r, b = ptr - 4, whole = blk_size(b);
    u32 q = (ptr + POOL_MIN_BLOCK + align - 1) & ~(align - 1);
    u32 qb = q - 4;
    blk_size(qb) = b + whole - qb;
    blk_size(b) = qb - b;
    free_block(p, b, true);
    return (void *)(uintptr_t)q;
}

[[gnu::noinline]] static void *aligned_locked(pool *p, u32 size, u32 align)
{
    pool_call call(p);
    return aligned_call(p, size, align);
}

void *pool_alloc_aligned(pool *p, u32 size, u32 align)
{
    if (shared()) [[unlikely]]
        return aligned_locked(p, size, align);
    return aligned_call(p, size, align);
}

bool pool_room_for(pool *p, u64 bytes)
{
    if (!p->limit || pool_total(p) + bytes <= p->limit)
        return true;
    if (!p->limit_refused) {
        p->limit_refused = 1;
        p->limit = p->limit > 0xFFFFFFFFu - POOL_LIMIT_RESERVE ? 0xFFFFFFFFu : p->limit + POOL_LIMIT_RESERVE;
    }
    return false;
}

void pool_note_peak(pool *p)
{
    u32 t = pool_total(p);
    if (t > p->peak)
        p->peak = t;
}

void pool_set_limit(pool *p, u32 limit)
{
    pool_call call(p);
    p->limit = limit;
    p->limit_refused = 0;
}

int pool_limit_refused(pool *p)
{
    if (!p)
        return 0;
    pool_call call(p);
    return p->limit_refused;
}

u32 pool_peak(pool *p)
{
    if (!p)
        return 0;
    pool_call call(p);
    return p->peak;
}

void pool_reset_peak(pool *p)
{
    pool_call call(p);
    p->peak = pool_total(p);
}

u32 pool_total(pool *p)
{
    return p ? std::atomic_ref<u32>(p->total).load(std::memory_order_relaxed) : 0;
}

u32 pool_block_size(pool *p, const void *block)
{
    if (p->malloc_mode)
        return pool_malloc_size(block);
    return blk_size(block_of(block));
}
