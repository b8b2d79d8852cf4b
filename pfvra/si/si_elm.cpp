// Card local memory: best fit over the free blocks of the card memory window, kept in two skip
// lists over the same nodes (by address, and by size), and the cascade of waits, reclaim callbacks
// and host memory that an allocation runs through when card memory is short.
//
// Invariants:
// - Free blocks lie inside the window and neither overlap nor touch (a free merges neighbours).
// - Size order: size, then the alignment of the address (lowest set bit; less aligned first),
//   then the address, so best fit takes the least aligned block of a fitting size.
// - used is the sum of the sizes handed out; padding carved off for alignment stays free.
#include <atomic>
#include <cstdio>
#include <cstddef>
#include <cstring>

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
    u32 window, size;        // fixed while the board is started (and the status line shown)
    std::atomic<u32> used;   // the status line reads it on the polling thread
    u32 lost;                // freed ranges no node could be made for: unusable until the board stops
    cb_list reclaim;
    int freed;               // set by every free (the cascade's node allocation may free)
    u32 rnd;
    int started;
} elm;

// Counts the boards started: card memory handed out under one number means nothing under another.
static u32 elm_epoch;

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

elm_node *node_for(u32 addr, u32 size)
{
    int level = random_level();
    elm_node *n = node_new(level);
    if (!n)
        return nullptr;
    n->addr = addr;
    n->size = size;
    if (level > elm.top)
        elm.top = level;
    return n;
}

// Gives a node a new extent and its new place in the size list.
void reshape(elm_node *n, u32 addr, u32 size)
{
    unlink(1, n);
    n->addr = addr;
    n->size = size;
    link_in(1, n);
}

void drop_node(elm_node *n)
{
    unlink(0, n);
    unlink(1, n);
    lib_free(n);
    lower_top();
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

u32 core_alloc(u32 n, u32 a, int top)
{
    if (!elm.head || !n)
        return 0;
    for (;;) {
        elm_node key{0, n, 0, 0};
        key.addr = 0;
        elm_node *update[LEVELS];
        find(1, &key, update);
        elm_node *x = next(update[0], 0, 1);
        u32 p = 0;
        while (x && !fits(x, n, a, top, &p))
            x = next(x, 0, 1);
        if (!x)
            return 0;
        u32 block = x->addr + p;
        if (x->size == n) {
            drop_node(x);
        } else if (p == 0) {
            reshape(x, x->addr + n, x->size - n);
        } else if (x->size - p == n) {
            reshape(x, x->addr, p);
        } else {
            elm.freed = 0;
            elm_node *rest = node_for(block + n, x->addr + x->size - (block + n));
            if (!rest)
                return 0;
            if (elm.freed) {
                lib_free(rest);
                continue;
            }
            reshape(x, x->addr, p);
            link_in(0, rest);
            link_in(1, rest);
        }
        elm.used += n;
        return block;
    }
}

// Frees [x, x + n): merges with the neighbours; a range that is not wholly handed out is left.
void core_free(u32 x, u32 n)
{
    if (!elm.head || !n || x < elm.window || (u64)x + n > (u64)elm.window + elm.size || n > elm.used)
        return;
    elm.freed = 1;
    elm_node key{x, 0, 0, 0};
    elm_node *update[LEVELS];
    find(0, &key, update);
    elm_node *p = update[0] != elm.head ? update[0] : nullptr;
    elm_node *s = next(update[0], 0, 0);
    if ((p && (u64)p->addr + p->size > x) || (s && (u64)x + n > s->addr))
        return;
    bool joins_p = p && p->addr + p->size == x, joins_s = s && x + n == s->addr;
    if (joins_p && joins_s) {
        u32 grown = p->size + n + s->size;
        drop_node(s);
        reshape(p, p->addr, grown);
    } else if (joins_p) {
        reshape(p, p->addr, p->size + n);
    } else if (joins_s) {
        reshape(s, x, s->size + n);
    } else {
        elm_node *f = node_for(x, n);
        if (f) {
            link_in(0, f);
            link_in(1, f);
        } else {
            elm.lost += n;
        }
    }
    elm.used -= n;
}

// ---- The cascade ----

int over_limit(void) { return elm.size && (u64)elm.used * 100 / elm.size > SOFT_LIMIT; }

void *card_block(u32 n, u32 a, int top, int limit, u32 *tag)
{
    if (limit && over_limit())
        return nullptr;
    u32 block = core_alloc(n, a, top);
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
        return cb_list_run(&elm.reclaim, 0) != 0;
    case WAIT_ALL:
        return board ? (si_wait_all() ? 1 : -1) : 0;
    case RECLAIM_1:
        return cb_list_run(&elm.reclaim, 1) != 0;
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

void reclaim_runner(void *, int level) { cb_list_run(&elm.reclaim, level ? 1 : 0); }

void free_lists(void)
{
    if (!elm.head)
        return;
    for (elm_node *x = next(elm.head, 0, 0); x;) {
        elm_node *n = next(x, 0, 0);
        lib_free(x);
        x = n;
    }
    lib_free(elm.head);
    elm.head = nullptr;
    elm.top = 0;
}

}  // namespace

int elm_board_start(void)
{
    elm_board_stop();
    u32 size = 0;
    u8 *window = si_memory_window(&size);
    elm.window = window ? (u32)(uintptr_t)window : 0;
    elm.size = window ? size : 0;
    elm.used = elm.lost = 0;
    elm.rnd = 0x2545f491u;
    elm.head = node_new(LEVELS - 1);
    if (!elm.head)
        return err_no_memory(), 0;
    if (elm.size) {
        elm_node *all = node_new(0);
        if (!all) {
            free_lists();
            return err_no_memory(), 0;
        }
        all->addr = elm.window;
        all->size = elm.size;
        link_in(0, all);
        link_in(1, all);
    }
    if (!st_register(elm_status_text)) {
        free_lists();
        return 0;
    }
    if (ehm_pool() && !ehm_register_callback(reclaim_runner, nullptr)) {
        st_unregister(elm_status_text);
        free_lists();
        return 0;
    }
    elm.started = 1;
    elm_epoch++;
    return 1;
}

u32 elm_board_epoch(void) { return elm_epoch; }

void elm_board_stop(void)
{
    if (elm.started) {
        st_unregister(elm_status_text);
        ehm_unregister_callback(reclaim_runner, nullptr);
    }
    cb_list_free(&elm.reclaim);
    free_lists();
    elm.window = elm.size = elm.used = elm.lost = 0;
    elm.started = 0;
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

int elm_reclaim_add(cb_fn fn, void *object) { return cb_list_add(&elm.reclaim, fn, object); }
void elm_reclaim_remove(cb_fn fn, void *object) { cb_list_remove(&elm.reclaim, fn, object); }

void elm_usage(u32 *used, u32 *available)
{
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
    u32 used = elm.used.load(std::memory_order_relaxed);
    int k = snprintf(line, sizeof line, "local-memory: size:%d used:%d available:%d\n", (int)elm.size, (int)used,
                     (int)(elm.size - used));
    if (k <= 0 || k >= room)
        return 0;
    memcpy(out, line, (size_t)k + 1);
    return k;
}

int elm_check(elm_stats *stats)
{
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
