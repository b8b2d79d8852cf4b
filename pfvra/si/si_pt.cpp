// The DMA page table: a hash table from virtual page to physical page in 16 locked pages, read by
// the card while the library changes it; page locking for DMA with a lock count per page; the
// locked memory the layer takes for itself; and the lock budget with its reclaim list.
//
// Table invariants:
// - At most 8191 of the 8192 slots are used, so every probe ends at a free slot (word 0 = 0).
// - Every entered page is reachable by probing linearly from its home slot: deletion shifts the
//   later members of a probe chain back instead of leaving a hole.
// - The card may read any slot at any time: an entry is written word 1 first, then word 0; an
//   entry moves through the placeholder 0xfffff001 (valid, matching no page); a translation the
//   card may have cached is invalidated before its entry goes and right after it is made writable.
// - The lock budget counts every page held from the driver: the table's entries (locked pages and
//   pages of locked memory), the table's own 16 pages and the alignment padding of locked blocks.
#include <atomic>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/os/os.h"
#include "pfvra/si/cb_list.h"
#include "pfvra/si/si_private.h"
#include "platform/win32/win32.h"

u32 si_pt_extra;

namespace {

const u32 SLOTS = 8192, MAX_ENTRIES = 8191, MAX_LOCKS = 4095, NO_SLOT = ~0u;
const u32 PLACEHOLDER = 0xfffff001u;
const DWORD SPIN_MS = 1000;

u32 *table;            // 2 words per slot, in 16 pages from the driver
u32 table_phys[16];
u32 entries;
cb_list reclaim;
u32 *phys;             // physical-address scratch array (pool)
u32 phys_words;

// Blocks of locked memory with alignment padding (the driver holds n + k - 1 pages for them).
struct padded {
    u32 address, pad;
};
padded *pads;
u32 pad_count, pad_capacity;

u32 kept_count;              // locked blocks kept for reuse (below)
void release_kept(void);

u32 w0(u32 s) { return std::atomic_ref<u32>(table[2 * s]).load(std::memory_order_acquire); }
u32 w1(u32 s) { return std::atomic_ref<u32>(table[2 * s + 1]).load(std::memory_order_relaxed); }
void set_w0(u32 s, u32 v) { std::atomic_ref<u32>(table[2 * s]).store(v, std::memory_order_release); }
void set_w1(u32 s, u32 v) { std::atomic_ref<u32>(table[2 * s + 1]).store(v, std::memory_order_release); }

// Spins on a card word within a bound; a card that never lets go is a board error.
template <class F> int spin(F &&busy)
{
    DWORD start = GetTickCount();
    while (busy()) {
        if (GetTickCount() - start >= SPIN_MS)
            return si_raise_board_error();
        Sleep(0);
    }
    return 1;
}

void invalidate(u32 page)
{
    if (!si_board_open())
        return;
    spin([] { return (si_word(SI_W_PT_CMD) & 0xfu) != 0; });
    si_set_word(SI_W_PT_CTL, page);
    si_set_word(SI_W_PT_CMD, 0xfffff002u);
}

u32 *scratch(u32 n)
{
    if (n <= phys_words)
        return phys;
    u32 *p = (u32 *)lib_realloc(phys, n * 4);
    if (!p)
        return (u32 *)(err_no_memory(), nullptr);
    phys = p;
    phys_words = n;
    return p;
}

// Slot after s, cyclically; and whether h lies in the cyclic range (from, to].
u32 next(u32 s) { return (s + 1) & (SLOTS - 1); }
bool within(u32 h, u32 from, u32 to) { return ((h - from - 1) & (SLOTS - 1)) < ((to - from) & (SLOTS - 1)); }

// Backward-shift deletion: later members of the chain whose home slot does not lie between the
// hole and themselves move into the hole; answers the final hole.
u32 delete_slot(u32 hole)
{
    for (u32 p = next(hole); w0(p) & 1u; p = next(p)) {
        u32 page = w0(p) & 0xfffff000u;
        if (within(pt_home(page), hole, p))
            continue;
        set_w0(hole, PLACEHOLDER);
        set_w1(hole, w1(p));
        set_w0(hole, w0(p));
        if (si_board_open())
            spin([page] {
                u32 st = si_word(SI_W_PT_STAT);
                return (st & 0x40u) && (st & 0xfffff000u) == page;
            });
        hole = p;
    }
    return hole;
}

void remove_entry(u32 slot, u32 page)
{
    invalidate(page);
    u32 hole = delete_slot(slot);
    set_w0(hole, 0);
    set_w1(hole, 0);
    entries--;
}

void fill(u32 slot, u32 page, u32 ppage, int write)
{
    set_w1(slot, (ppage & 0xfffff000u) | 1u);
    set_w0(slot, page | (write ? 0u : 2u) | 1u);
    entries++;
}

// A page gains a lock (answer 1, *slot = NO_SLOT) or is not entered (1 with a free slot).
int ref(u32 page, int write, u32 *slot)
{
    if (pt_lookup(page, slot)) {
        u32 s = *slot;
        *slot = NO_SLOT;
        if (write && (w0(s) & 2u)) {
            set_w0(s, page | 1u);
            invalidate(page);
        }
        if ((w1(s) & 0xfffu) == MAX_LOCKS)
            return err_fail(SI_ERR_PT_LOCKS);
        set_w1(s, w1(s) + 1);
        return 1;
    }
    if (*slot == NO_SLOT)
        return err_fail(SI_ERR_PT_FULL);
    return 1;
}

// One lock less; 1 when the entry went away.
int unref(u32 page)
{
    u32 s;
    if (!pt_lookup(page, &s))
        return 0;
    u32 count = (w1(s) & 0xfffu) - 1;
    if (count) {
        set_w1(s, (w1(s) & 0xfffff000u) | count);
        return 0;
    }
    remove_entry(s, page);
    return 1;
}

int fits(u32 n, u32 pad)
{
    u64 need = (u64)n + pad + entries + si_pt_extra;
    return os_lockable_pages() >= need && n + entries <= MAX_ENTRIES;
}

// Makes room for n more entries (and pad pages of padding): first by waiting for the card, whose
// finished work frees pages through its completion routines, then by asking the reclaim list.
int budget(u32 n, u32 pad)
{
    if (fits(n, pad))
        return 1;
    if (kept_count) {
        release_kept();
        if (fits(n, pad))
            return 1;
    }
    if (si_board_open()) {
        if (!si_queues_idle() && err_pending())
            return 0;
        if (fits(n, pad))
            return 1;
        command_queue *work = si_work_queue(), *main = si_queue(SI_QUEUE_MAIN);
        if (!si_queue_wait(work, si_queue_midpoint(work)))
            return 0;
        if (fits(n, pad))
            return 1;
        if (!si_queue_wait(main, si_queue_midpoint(main)))
            return 0;
        if (fits(n, pad))
            return 1;
        if (!si_wait_all())
            return 0;
        if (fits(n, pad))
            return 1;
    }
    cb_list_run(&reclaim, 0);
    if (fits(n, pad))
        return 1;
    cb_list_run(&reclaim, 0x7fffffff);
    if (fits(n, pad))
        return 1;
    return err_fail(SI_ERR_BUDGET);
}

int note_pad(u32 address, u32 pad)
{
    if (!pad)
        return 1;
    if (pad_count == pad_capacity) {
        u32 cap = pad_capacity ? 2 * pad_capacity : 16;
        padded *p = (padded *)lib_realloc(pads, cap * (u32)sizeof(padded));
        if (!p)
            return err_no_memory(), 0;
        pads = p;
        pad_capacity = cap;
    }
    pads[pad_count++] = padded{address, pad};
    si_pt_extra += pad;
    return 1;
}

// The padding a block was locked with (0: none).
u32 pad_pages(u32 address)
{
    for (u32 i = 0; i < pad_count; i++)
        if (pads[i].address == address)
            return pads[i].pad;
    return 0;
}

void forget_pad(u32 address)
{
    for (u32 i = 0; i < pad_count; i++)
        if (pads[i].address == address) {
            si_pt_extra -= pads[i].pad;
            pads[i] = pads[--pad_count];
            return;
        }
}

// Gives back pages [first, first + n) at the driver (their entries are already gone).
void unlock_run(u32 first, u32 n)
{
    if (n)
        os_unlock_pages(first, n);
}

// Locked blocks given back, kept (their pages locked and in the table) for the next request of
// the same size and alignment: a job frees a page's bands and pool chunks and takes them again on
// the next page, and giving pages back and locking fresh ones costs more (unmapping, address-cache
// flushes, faults) than the page's work with them.  Bounded; given back first when the budget
// runs short, and when the table goes.
struct kept_block {
    void *address;
    u32 pages, align_pages;
};
const u32 KEPT_BLOCKS = 8, KEPT_PAGES = 1024;
kept_block kept[KEPT_BLOCKS];
u32 kept_pages;

void free_block(void *address, u32 pages)
{
    u32 a = (u32)(uintptr_t)address;
    for (u32 i = 0; i < pages; i++)
        pt_remove_page(a + 4096 * i);
    forget_pad(a);
    os_ioctl(address);
}

void release_kept(void)
{
    while (kept_count) {
        kept_count--;
        free_block(kept[kept_count].address, kept[kept_count].pages);
    }
    kept_pages = 0;
}

void *take_kept(u32 pages, u32 align_pages)
{
    for (u32 i = kept_count; i-- > 0;)
        if (kept[i].pages == pages && kept[i].align_pages == align_pages) {
            void *p = kept[i].address;
            kept[i] = kept[--kept_count];
            kept_pages -= pages;
            return p;
        }
    return nullptr;
}

}  // namespace

u32 pt_home(u32 p) { return ((((p & 0x07FFC000u) ^ (p >> 5)) >> 8) ^ (p & 0x0007F000u)) >> 6; }

int pt_create(void)
{
    release_kept();   // entries of a table made before
    cb_list_free(&reclaim);
    table = (u32 *)os_alloc_mem(16, 1, table_phys, nullptr);
    if (!table)
        return 0;
    memset(table, 0, SLOTS * 8);
    entries = 0;
    si_pt_extra = 16;
    return 1;
}

void pt_destroy(void)
{
    release_kept();
    if (table)
        os_ioctl(table);
    table = nullptr;
    entries = 0;
    si_pt_extra = 0;
    cb_list_free(&reclaim);
    lib_free(phys);
    phys = nullptr;
    phys_words = 0;
    lib_free(pads);
    pads = nullptr;
    pad_count = pad_capacity = 0;
}

// The card learns the table's 16 pages and loads them one by one.
int pt_load(void)
{
    for (u32 i = 0; i < 16; i++)
        os_view_write32(0x8000 + 4 * i, table_phys[i]);
    si_set_word(SI_W_PT_CTL, 0xfffff000u);
    for (u32 i = 0; i < 16; i++) {
        si_set_word(SI_W_PT_CMD, 16 * i + 8);
        if (!spin([] { return (si_word(SI_W_PT_CMD) & 8u) != 0; }))
            return 0;
    }
    return 1;
}

int pt_lookup(u32 page, u32 *slot)
{
    u32 s = pt_home(page);
    for (u32 n = 0; n < SLOTS; n++, s = next(s)) {
        u32 w = w0(s);
        if (!(w & 1u))
            break;
        if ((w & 0xfffff000u) == page && w != PLACEHOLDER) {
            *slot = s;
            return 1;
        }
    }
    *slot = entries < MAX_ENTRIES ? s : NO_SLOT;
    return 0;
}

int pt_contains(u32 page)
{
    u32 s;
    return table && pt_lookup(page, &s);
}

u32 pt_entries(void) { return entries; }
const u32 *pt_table(void) { return table; }
u32 si_pages_extra(void) { return si_pt_extra; }

int pt_insert(u32 page, u32 ppage, int write)
{
    u32 s;
    if (pt_lookup(page, &s) || s == NO_SLOT)
        return err_fail(SI_ERR_PT_FULL);
    fill(s, page, ppage, write);
    return 1;
}

void pt_remove_page(u32 page)
{
    u32 s;
    if (pt_lookup(page, &s))
        remove_entry(s, page);
}

int si_budget_pages(u32 n, u32 pad)
{
    si_locked g;
    return budget(n, pad);
}

int si_page_budget(u32 n)
{
    si_locked g;
    return budget(n, 0);
}

int si_reclaim_add(void (*fn)(void *object, int target), void *object) { return cb_list_add(&reclaim, fn, object); }
void si_reclaim_remove(void (*fn)(void *object, int target), void *object) { cb_list_remove(&reclaim, fn, object); }

void *si_alloc_locked(u32 size, u32 alignment)
{
    si_locked g;
    u32 pages = size ? (u32)(((u64)size + 4095) >> 12) : 1;
    u32 k = 1;
    while (k < ((u64)alignment + 4095) >> 12)
        k *= 2;
    if (void *p = take_kept(pages, k))
        return p;
    if (!budget(pages, k - 1) || !scratch(pages))
        return nullptr;
    u32 *ph = phys;
    u8 *block = (u8 *)os_alloc_mem(pages, k, ph, nullptr);
    if (!block)
        return nullptr;
    u32 a = (u32)(uintptr_t)block;
    for (u32 i = 0; i < pages; i++)
        if (!pt_insert(a + 4096 * i, ph[i], 1)) {
            while (i--)
                pt_remove_page(a + 4096 * i);
            os_ioctl(block);
            return nullptr;
        }
    if (!note_pad(a, k - 1)) {
        for (u32 i = 0; i < pages; i++)
            pt_remove_page(a + 4096 * i);
        os_ioctl(block);
        return nullptr;
    }
    return block;
}

void si_free_locked(void *address, u32 size)
{
    si_locked g;
    u32 pages = size ? (u32)(((u64)size + 4095) >> 12) : 1;
    if (table && kept_count < KEPT_BLOCKS && pages <= KEPT_PAGES - kept_pages) {
        kept[kept_count++] = kept_block{address, pages, pad_pages((u32)(uintptr_t)address) + 1};
        kept_pages += pages;
        return;
    }
    free_block(address, pages);
}

int si_pages_lock(const void *address, u32 length, int write)
{
    si_locked g;
    u32 a = os_addr32(address);
    if (!a && address)
        return 0;
    u32 first = a & ~0xfffu;
    u64 span = (u64)(a - first) + length + 4095;
    if (span >> 32 || (u64)first + (span & ~0xfffull) > 0x100000000ull)
        return err_fail(OS_ERR_UNREACHABLE);
    u32 pages = (u32)(span >> 12), done = 0;
    while (done < pages) {
        u32 cur = first + 4096 * done, slot;
        if (!budget(1, 0) || !ref(cur, write, &slot))
            goto rollback;
        if (slot == NO_SLOT) {
            done++;
            continue;
        }
        u32 j = 1;
        while (done + j < pages && !pt_contains(cur + 4096 * j))
            j++;
        if (!budget(j, 0) || !scratch(j) || !os_lock_pages(cur, j, phys))
            goto rollback;
        for (u32 i = 0; i < j; i++, done++)
            if (!pt_insert(cur + 4096 * i, phys[i], write)) {
                unlock_run(cur + 4096 * i, j - i);
                goto rollback;
            }
    }
    return 1;
rollback:
    while (done--) {
        u32 page = first + 4096 * done;
        if (unref(page))
            unlock_run(page, 1);
    }
    return 0;
}

void si_pages_unlock(const void *address, u32 length)
{
    si_locked g;
    u32 a = (u32)(uintptr_t)address, first = a & ~0xfffu;
    u32 pages = (u32)(((u64)(a - first) + length + 4095) >> 12), run = 0, run_start = 0;
    for (u32 i = 0; i < pages; i++) {
        u32 page = first + 4096 * i;
        if (unref(page)) {
            if (!run)
                run_start = page;
            run++;
        } else {
            unlock_run(run_start, run);
            run = 0;
        }
    }
    unlock_run(run_start, run);
}
