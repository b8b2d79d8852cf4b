// Card local memory: best fit over the free blocks of the card memory window, kept in two skip
// lists over the same nodes (by address, and by size), and the cascade of waits, reclaim callbacks
// and host memory that an allocation runs through when card memory is short.
//
// Invariants:
// - Free blocks lie inside the window and neither overlap nor touch (a free merges neighbours).
// - Size order: size, then the alignment of the address (lowest set bit; less aligned first),
//   then the address, so best fit takes the least aligned block of a fitting size.
// - used is the sum of the sizes handed out; padding carved off for alignment stays free.
//
// Threads: the render thread allocates and frees, the inkjet engines' status thread allocates its
// command blocks, and completion routines free blocks on whichever thread retires their entries
// (inside the card lock).  One lock, elm_lock, guards all of the state below: the lists, the
// counters, the reclaim list, the epoch.  It is held only around work on that state and never
// while calling out of this file: not across the cascade's waits, the reclaim callbacks, host
// memory, the status registry, nor the library pool (a node is allocated and freed with the lock
// given up).  So the order card lock -> elm_lock is the only one, and a completion routine that
// frees inside the card lock cannot meet a thread that holds elm_lock and wants the card lock.
// Whatever ran while the lock was given up shows as a changed change count: the work that
// depended on the lists starts again.
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/status.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_xfer.h"

namespace {

const int LEVELS = 17;
const u32 SOFT_LIMIT = 84;   // per cent

// A free block.  Its 2 (level + 1) links follow the record: link 2i + k is the next node at
// level i in list k (0 address, 1 size).
struct elm_node {
    u32 addr, size;
    i32 level;
    u32 pad;   // keeps the links after the record aligned
};
static_assert(sizeof(elm_node) % alignof(elm_node *) == 0);

struct elm_state {
    elm_node *head;          // LEVELS levels, no block
    int top;
    u32 window, size;        // fixed while the board is started
    u32 used;
    u32 lost;                // freed ranges no node could be made for: unusable until the board stops
    cb_list reclaim;         // its running flag: a thread is running the list
    u32 changes;             // counts every change to the lists, the board's start and stop
    u32 rnd;
    int started;
} elm;

// Counts the boards started: card memory handed out under one number means nothing under another.
u32 elm_epoch;

std::mutex elm_lock;
using elm_guard = std::unique_lock<std::mutex>;

elm_node *node_new(int level)
{
    u32 bytes = (u32)(sizeof(elm_node) + sizeof(elm_node *) * 2 * (u32)(level + 1));
    elm_node *n = (elm_node *)lib_calloc(1, bytes);
    if (n)
        n->level = level;
    return n;
}

elm_node *&next(elm_node *n, int i, int k) { return reinterpret_cast<elm_node **>(n + 1)[2 * i + k]; }

u32 low_bit(u32 a) { return a & (0u - a); }

// Whether node a sorts before node b in list k.
bool before(int k, const elm_node *a, const elm_node *b)
{
    if (k == 0)
        return a->addr < b->addr;
    if (a->size != b->size)
        return a->size < b->size;
    if (low_bit(a->addr) != low_bit(b->addr))
        return low_bit(a->addr) < low_bit(b->addr);
    return a->addr < b->addr;
}

void find(int k, const elm_node *key, elm_node **update)
{
    elm_node *x = elm.head;
    for (int i = elm.top; i >= 0; i--) {
        while (next(x, i, k) && before(k, next(x, i, k), key))
            x = next(x, i, k);
        update[i] = x;
    }
}

void link_in(int k, elm_node *n)
{
    elm_node *update[LEVELS];
    find(k, n, update);
    for (int i = 0; i <= n->level; i++) {
        next(n, i, k) = next(update[i], i, k);
        next(update[i], i, k) = n;
    }
}

void unlink(int k, elm_node *n)
{
    elm_node *update[LEVELS];
    find(k, n, update);
    for (int i = 0; i <= n->level; i++)
        if (next(update[i], i, k) == n)
            next(update[i], i, k) = next(n, i, k);
}

void lower_top(void)
{
    while (elm.top > 0 && !next(elm.head, elm.top, 0))
        elm.top--;
}

// 15-bit draws: level 0 three times in four; else the number of draws below 8191.
int random_level(void)
{
    auto draw = [] {
        u32 x = elm.rnd;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        elm.rnd = x;
        return (x >> 8) & 0x7fffu;
    };
    if (draw() > 8190)
        return 0;
    int level = 1;
    while (draw() < 8191 && level < LEVELS - 1)
        level++;
    return level < elm.top + 1 ? level : elm.top + 1;
}

// A node for a new free block, made with the lock given up (the library pool is another module):
// the level is drawn first, under the lock.  Null when the pool has none; *changed when the lists
// changed meanwhile, so that what the caller found in them no longer holds.
elm_node *node_unlocked(elm_guard &g, int *changed)
{
    int level = random_level();
    u32 seen = elm.changes;
    g.unlock();
    elm_node *n = node_new(level);
    g.lock();
    *changed = elm.changes != seen;
    return n;
}

// Links a node made by node_unlocked in as the free block [addr, addr + size).
void link_new(elm_node *n, u32 addr, u32 size)
{
    n->addr = addr;
    n->size = size;
    if (n->level > elm.top)
        elm.top = n->level;
    link_in(0, n);
    link_in(1, n);
}

// Ends a core operation: gives the lock up, then frees the nodes it no longer needs.
void finish_unlocked(elm_guard &g, elm_node *made, elm_node *dropped)
{
    g.unlock();
    lib_free(made);
    lib_free(dropped);
}

// Gives a node a new extent and its new place in the size list.
void reshape(elm_node *n, u32 addr, u32 size)
{
    unlink(1, n);
    n->addr = addr;
    n->size = size;
    link_in(1, n);
}

// Takes a node out of both lists; the caller frees it once the lock is given up.
elm_node *drop_node(elm_node *n)
{
    unlink(0, n);
    unlink(1, n);
    lower_top();
    return n;
}

// Padding before an n-byte block in x aligned to a (from the top when top): 1 and *pad, or 0.
int fits(const elm_node *x, u32 n, u32 a, int top, u32 *pad)
{
    if (x->size < n)
        return 0;
    if (top) {
        u32 start = (x->addr + (x->size - n)) & ~(a - 1);
        if (start < x->addr)
            return 0;
        *pad = start - x->addr;
        return 1;
    }
    u32 p = (a - (x->addr & (a - 1))) & (a - 1);
    if ((u64)n + p > x->size)
        return 0;
    *pad = p;
    return 1;
}

int over_limit(void) { return elm.size && (u64)elm.used * 100 / elm.size > SOFT_LIMIT; }

// The block, or 0 when none fits or the soft limit counts card memory as full (limit set).
u32 core_alloc(u32 n, u32 a, int top, int limit)
{
    elm_guard g(elm_lock);
    elm_node *spare = nullptr, *dropped = nullptr;   // spare: made for a split
    u32 block = 0;
    while (elm.head && n && !(limit && over_limit())) {
        elm_node key{0, n, 0, 0};
        elm_node *update[LEVELS];
        find(1, &key, update);
        elm_node *x = next(update[0], 0, 1);
        u32 p = 0;
        while (x && !fits(x, n, a, top, &p))
            x = next(x, 0, 1);
        if (!x)
            break;
        u32 at = x->addr + p;
        if (x->size == n) {
            dropped = drop_node(x);
        } else if (p == 0) {
            reshape(x, x->addr + n, x->size - n);
        } else if (x->size - p == n) {
            reshape(x, x->addr, p);
        } else {
            int changed = 0;
            if (!spare && !(spare = node_unlocked(g, &changed)))
                break;
            if (changed)
                continue;
            u32 end = x->addr + x->size;
            reshape(x, x->addr, p);
            link_new(spare, at + n, end - (at + n));
            spare = nullptr;
        }
        elm.used += n;
        elm.changes++;
        block = at;
        break;
    }
    finish_unlocked(g, spare, dropped);
    return block;
}

// Frees [x, x + n): merges with the neighbours; a range that is not wholly handed out is left.
void core_free(u32 x, u32 n)
{
    elm_guard g(elm_lock);
    elm_node *spare = nullptr, *dropped = nullptr;   // spare: made for the range
    for (;;) {
        if (!elm.head || !n || x < elm.window || (u64)x + n > (u64)elm.window + elm.size || n > elm.used)
            break;
        elm_node key{x, 0, 0, 0};
        elm_node *update[LEVELS];
        find(0, &key, update);
        elm_node *p = update[0] != elm.head ? update[0] : nullptr;
        elm_node *s = next(update[0], 0, 0);
        if ((p && (u64)p->addr + p->size > x) || (s && (u64)x + n > s->addr))
            break;
        bool joins_p = p && p->addr + p->size == x, joins_s = s && x + n == s->addr;
        if (joins_p && joins_s) {
            u32 grown = p->size + n + s->size;
            dropped = drop_node(s);
            reshape(p, p->addr, grown);
        } else if (joins_p) {
            reshape(p, p->addr, p->size + n);
        } else if (joins_s) {
            reshape(s, x, s->size + n);
        } else {
            int changed = 0;
            if (!spare) {
                spare = node_unlocked(g, &changed);
                if (changed)
                    continue;
            }
            if (spare)
                link_new(spare, x, n);
            else
                elm.lost += n;
            spare = nullptr;
        }
        elm.used -= n;
        elm.changes++;
        break;
    }
    finish_unlocked(g, spare, dropped);
}

// ---- The cascade ----

void *card_block(u32 n, u32 a, int top, int limit, u32 *tag)
{
    u32 block = core_alloc(n, a, top, limit);
    if (!block)
        return nullptr;
    *tag = n;
    return (void *)(uintptr_t)block;
}

void *host_block(u32 n, u32 a, u32 *tag)
{
    if (n >= 2048) {
        if (void *p = si_alloc_locked(n, a)) {
            *tag = n | ELM_TAG_LOCKED;
            return p;
        }
    }
    pool *h = ehm_pool();
    void *p = h ? pool_alloc_aligned(h, n, a < 4 ? 4 : a) : nullptr;
    if (p)
        *tag = n | ELM_TAG_HOST;
    return p;
}

int wait_written(int number)
{
    command_queue *q = si_queue(number);
    return si_queue_wait(q, si_queue_position(q));
}

// Cascade steps: 1 when the step ran (a retry is worth it), 0 when it had nothing to do, -1 when
// a wait failed.
enum step { POLL, WAIT_SECONDARY, WAIT_MAIN, WAIT_TRANSFERS, RECLAIM_0, WAIT_ALL, RECLAIM_1 };

// Runs the reclaim list with the lock given up around each callback, which may free, allocate, or
// add and remove pairs (its own too: the pair moved into its place runs next).  One thread runs
// the list at a time; a run asked for meanwhile, on any thread, calls nothing.  The number of
// pairs at the start.
u32 run_reclaim(int level)
{
    elm_guard g(elm_lock);
    cb_list &l = elm.reclaim;
    u32 n = l.count;
    if (l.running)
        return n;
    l.running = 1;
    for (u32 i = 0; i < l.count;) {
        cb_pair p = l.pairs[i];
        g.unlock();
        p.fn(p.object, level);
        g.lock();
        if (i < l.count && l.pairs[i].fn == p.fn && l.pairs[i].object == p.object)
            i++;
    }
    l.running = 0;
    return n;
}

int run(step s)
{
    int board = si_board_open();
    switch (s) {
    case POLL:
        return board ? (si_queues_idle(), 1) : 0;
    case WAIT_SECONDARY:
        return board ? (wait_written(SI_QUEUE_SECONDARY) ? 1 : -1) : 0;
    case WAIT_MAIN:
        return board ? (wait_written(SI_QUEUE_MAIN) ? 1 : -1) : 0;
    case WAIT_TRANSFERS:
        return board ? (si_wait_sequence(si_transfer_midpoint()) ? 1 : -1) : 0;
    case RECLAIM_0:
        return run_reclaim(0) != 0;
    case WAIT_ALL:
        return board ? (si_wait_all() ? 1 : -1) : 0;
    case RECLAIM_1:
        return run_reclaim(1) != 0;
    }
    return 0;
}

// The attempts of one allocation in order: card memory after each cascade step, host memory
// where the chip can use it.
enum attempt_kind { CARD, HOST, CARD_LAST };
struct attempt {
    int step;    // -1: none before the attempt
    attempt_kind kind;
};

const attempt BOARD_ONLY[] = {
    {-1, CARD}, {POLL, CARD}, {WAIT_SECONDARY, CARD}, {WAIT_MAIN, CARD}, {WAIT_TRANSFERS, CARD},
    {RECLAIM_0, CARD}, {WAIT_SECONDARY, CARD}, {WAIT_MAIN, CARD}, {WAIT_ALL, CARD}, {RECLAIM_1, CARD},
};
const attempt WITH_HOST[] = {
    {-1, CARD}, {POLL, CARD}, {WAIT_SECONDARY, CARD}, {WAIT_MAIN, CARD}, {WAIT_TRANSFERS, CARD},
    {RECLAIM_0, CARD}, {WAIT_SECONDARY, CARD}, {WAIT_MAIN, CARD}, {-1, HOST}, {RECLAIM_1, CARD},
    {-1, HOST}, {WAIT_ALL, CARD}, {-1, HOST}, {-1, CARD_LAST},
};

template <size_t N>
void *allocate(const attempt (&plan)[N], i32 request, u32 alignment, int limit, u32 *tag)
{
    *tag = 0;
    u32 n = request < 0 ? 0u - (u32)request : (u32)request;
    int top = request < 0;
    u32 a = 1;
    while (a < alignment && a < 0x80000000u)
        a <<= 1;
    if (n == 0 || n > ELM_TAG_BYTES)
        return err_fail(ELM_ERR_FULL), nullptr;
    int pending = err_pending();
    int newer = card_revision > 0x100;
    for (const attempt &t : plan) {
        if (t.step >= 0) {
            int r = run((step)t.step);
            if (r < 0)
                break;
            if (r == 0 && (t.step == RECLAIM_0 || t.step == RECLAIM_1))
                continue;
        }
        void *p = nullptr;
        if (t.kind == HOST)
            p = newer ? host_block(n, a, tag) : nullptr;
        else
            p = card_block(n, a, top, limit && t.kind == CARD, tag);
        if (p) {
            if (!pending)
                err_clear();
            return p;
        }
    }
    *tag = 0;
    return err_fail(ELM_ERR_FULL), nullptr;
}

void reclaim_runner(void *, int level) { run_reclaim(level ? 1 : 0); }

// Frees a list's nodes, header first (taken out of the state before, so no lock is needed).
void free_nodes(elm_node *head)
{
    for (elm_node *x = head; x;) {
        elm_node *n = next(x, 0, 0);
        lib_free(x);
        x = n;
    }
}

}  // namespace

// The lists are made before the lock is taken and put in place under it; registering with the
// status registry and the host pool comes after, with the lock given up.
int elm_board_start(void)
{
    elm_board_stop();
    u32 size = 0;
    u8 *window = si_memory_window(&size);
    size = window ? size : 0;
    elm_node *head = node_new(LEVELS - 1), *all = size ? node_new(0) : nullptr;
    if (!head || (size && !all)) {
        lib_free(head), lib_free(all);
        return err_no_memory(), 0;
    }
    {
        elm_guard g(elm_lock);
        elm.window = window ? (u32)(uintptr_t)window : 0;
        elm.size = size;
        elm.used = elm.lost = 0;
        elm.rnd = 0x2545f491u;
        elm.head = head;
        elm.top = 0;
        if (all)
            link_new(all, elm.window, elm.size);
        elm.changes++;
    }
    if (!st_register(elm_status_text)) {
        elm_board_stop();
        return 0;
    }
    if (ehm_pool() && !ehm_register_callback(reclaim_runner, nullptr)) {
        st_unregister(elm_status_text);
        elm_board_stop();
        return 0;
    }
    elm_guard g(elm_lock);
    elm.started = 1;
    elm_epoch++;
    return 1;
}

u32 elm_board_epoch(void)
{
    elm_guard g(elm_lock);
    return elm_epoch;
}

void elm_board_stop(void)
{
    elm_guard g(elm_lock);
    int started = elm.started;
    elm.started = 0;
    if (started) {
        g.unlock();
        st_unregister(elm_status_text);
        ehm_unregister_callback(reclaim_runner, nullptr);
        g.lock();
    }
    elm_node *head = elm.head;
    cb_pair *pairs = elm.reclaim.pairs;
    elm.reclaim = cb_list{};
    elm.head = nullptr;
    elm.top = 0;
    elm.window = elm.size = elm.used = elm.lost = 0;
    elm.changes++;
    g.unlock();
    free_nodes(head);
    lib_free(pairs);
}

void *elm_malloc_board(i32 n, u32 alignment, u32 *tag) { return allocate(BOARD_ONLY, n, alignment, 0, tag); }
void *elm_malloc_nolimit(i32 n, u32 alignment, u32 *tag) { return allocate(WITH_HOST, n, alignment, 0, tag); }
void *elm_malloc(i32 n, u32 alignment, u32 *tag) { return allocate(WITH_HOST, n, alignment, 1, tag); }

void elm_free(void *address, u32 tag)
{
    if (!address)
        return;
    switch (tag & ELM_TAG_NONE) {
    case ELM_TAG_CARD:
        core_free((u32)(uintptr_t)address, tag);
        break;
    case ELM_TAG_LOCKED:
        si_free_locked(address, tag & ELM_TAG_BYTES);
        break;
    case ELM_TAG_HOST:
        if (ehm_pool())
            pool_free(ehm_pool(), address);
        break;
    default:
        break;
    }
}

int elm_reclaim_add(cb_fn fn, void *object)
{
    elm_guard g(elm_lock);
    return cb_list_add(&elm.reclaim, fn, object);
}

void elm_reclaim_remove(cb_fn fn, void *object)
{
    elm_guard g(elm_lock);
    cb_list_remove(&elm.reclaim, fn, object);
}

void elm_usage(u32 *used, u32 *available)
{
    elm_guard g(elm_lock);
    if (used)
        *used = elm.used;
    if (available)
        *available = elm.size - elm.used;
}

u32 elm_tag_bytes(u32 tag)
{
    switch (tag & ELM_TAG_NONE) {
    case ELM_TAG_CARD:
    case ELM_TAG_HOST:
        return tag & ELM_TAG_BYTES;
    case ELM_TAG_LOCKED:
        return ((tag & ELM_TAG_BYTES) + 4095u) & ~4095u;
    default:
        return 0;
    }
}

int elm_status_text(int level, i64, char *out, int room)
{
    if (level < 8)
        return 0;
    char line[96];
    u32 size, used;
    {
        elm_guard g(elm_lock);
        size = elm.size, used = elm.used;
    }
    int k = snprintf(line, sizeof line, "local-memory: size:%d used:%d available:%d\n", (int)size, (int)used,
                     (int)(size - used));
    if (k <= 0 || k >= room)
        return 0;
    memcpy(out, line, (size_t)k + 1);
    return k;
}

int elm_check(elm_stats *stats)
{
    elm_guard g(elm_lock);
    elm_stats s{0, 0, elm.size, elm.used, 0, elm.lost};
    int ok = elm.head != nullptr || elm.size == 0;
    u32 end = 0;
    for (elm_node *x = elm.head ? next(elm.head, 0, 0) : nullptr; x; x = next(x, 0, 0)) {
        if (x->addr < elm.window || (u64)x->addr + x->size > (u64)elm.window + elm.size || !x->size)
            ok = 0;
        if (s.blocks && x->addr <= end)
            ok = 0;   // overlapping or touching the block before
        end = x->addr + x->size;
        s.blocks++;
        s.free_bytes += x->size;
        if (x->size > s.largest)
            s.largest = x->size;
    }
    u32 by_size = 0;
    const elm_node *prev = nullptr;
    for (elm_node *x = elm.head ? next(elm.head, 0, 1) : nullptr; x; x = next(x, 0, 1)) {
        if (prev && !before(1, prev, x))
            ok = 0;
        prev = x;
        by_size++;
    }
    if (by_size != s.blocks || (u64)s.free_bytes + elm.used + elm.lost != elm.size)
        ok = 0;
    if (stats)
        *stats = s;
    return ok;
}
