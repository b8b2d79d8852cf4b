// Host memory of a client: blocks of non-paged memory mapped into the caller (alloc_mem,
// free_mem), caller pages locked for DMA (lock, unlock), and the address map through which the
// interrupt routine reaches the owner's blocks.
//
// The memory table and the lock table are open-addressing hash tables keyed by a 32-bit address
// (0 never used, VR_DELETED deleted); a probe sequence from the home slot adds i x step at the
// i-th step, which visits every slot of a power-of-two table because the step is odd.  Both tables
// and the map belong to the client and change only under the client-list semaphore; the map also
// changes only under the interrupt lock of the board the client holds, so the interrupt routine
// never sees a half-moved slot.
//
// Every page a client holds -- the pages of its blocks and its distinct locked pages -- counts
// against the lock budget (lockable pages / boards); a request that would pass it fails with last
// error 2 and leaves nothing allocated or locked.
#include "vrant/vr_int.h"

#include <cstring>

namespace {

uint32_t home(uint32_t a, uint32_t size) { return ((a >> 12) ^ (a >> 15) ^ (a >> 13)) % size; }
uint32_t step(uint32_t a) { return ((a / 4096) * 7) | 1; }
uint32_t next(uint32_t slot, uint32_t i, uint32_t st, uint32_t size) { return (uint32_t)((slot + (uint64_t)i * st) % size); }

// Places s in the first never-used or deleted slot of its probe sequence.
template <class S> int place(S *slots, uint32_t size, const S &s)
{
    uint32_t p = home(s.key, size), st = step(s.key);
    for (uint32_t i = 1; i < size; i++) {
        if (slots[p].key == 0 || slots[p].key == VR_DELETED) {
            slots[p] = s;
            return 1;
        }
        p = next(p, i, st, size);
    }
    return 0;
}

// Moves the live slots into a new array of size slots.
template <class S> int rebuild(vr_table<S> *t, uint32_t size, POOL_TYPE pool)
{
    S *slots = (S *)ExAllocatePool(pool, (SIZE_T)size * sizeof(S));
    if (!slots)
        return 0;
    for (uint32_t i = 0; i < t->size; i++)
        if (t->slot[i].key != 0 && t->slot[i].key != VR_DELETED && !place(slots, size, t->slot[i])) {
            ExFreePool(slots);
            return 0;
        }
    ExFreePool(t->slot);
    t->slot = slots;
    t->size = size;
    return 1;
}

// ---- The map ----
uint32_t map_index(uint32_t a) { return (a >> 12) & 0x3FF; }
uint32_t map_tag(uint32_t a) { return a & 0xFFC00000u; }

// Runs f under the interrupt lock of the board c holds, if any (client-list semaphore held).
template <class F> void map_change(vr_client *c, F &&f)
{
    if (c->board)
        vr_synchronized(c->board, f);
    else
        f();
}

// A block's pages enter the map under both of their addresses: user page -> driver page, and the
// driver page -> itself, so the driver reaches the block by whichever address a caller names.
int map_block(vr_client *c, uint32_t user, uint32_t driver, uint32_t pages)
{
    uint32_t i = 0;
    map_change(c, [&] {
        for (; i < pages; i++) {
            if (!vr_map_add(&c->map, user + 4096 * i, driver + 4096 * i))
                break;
            if (!vr_map_add(&c->map, driver + 4096 * i, driver + 4096 * i)) {
                vr_map_remove(&c->map, user + 4096 * i);
                break;
            }
        }
        for (uint32_t j = 0; i < pages && j < i; j++) {
            vr_map_remove(&c->map, user + 4096 * j);
            vr_map_remove(&c->map, driver + 4096 * j);
        }
    });
    return i == pages;
}

void unmap_block(vr_client *c, uint32_t user, uint32_t driver, uint32_t pages)
{
    map_change(c, [&] {
        for (uint32_t i = 0; i < pages; i++) {
            vr_map_remove(&c->map, user + 4096 * i);
            vr_map_remove(&c->map, driver + 4096 * i);
        }
    });
}

// ---- Blocks ----
void block_free(const vr_mem_slot &m)
{
    MmUnmapLockedPages(vr_ptr(m.user), m.mdl);
    IoFreeMdl(m.mdl);
    ExFreePool(m.pool);
}

// Reserves pages of the budget (client-list semaphore held); 0 when they do not fit.
int budget_take(vr_client *c, uint64_t pages)
{
    if (c->pinned + pages > vr_budget())
        return 0;
    c->pinned += (uint32_t)pages;
    return 1;
}

// The answers of alloc_mem: the block's two addresses and the physical address of each of its n
// pages from the aligned start.
int alloc_answer(vr_request *r, const vr_mem_slot &m, uint32_t a, uint32_t d)
{
    uint32_t n = r->w[0], first = (d - vr_addr32(m.pool)) / 4096;
    uint32_t *phys = (uint32_t *)ExAllocatePool(PagedPool, 4 * (SIZE_T)n);
    if (!phys)
        return vr_fail(r, VRANT_ERR_MEMORY);
    for (uint32_t i = 0; i < n; i++)
        phys[i] = MmGetMdlPfnArray(m.mdl)[first + i] << 12;
    int ok = vr_user_put(r->w[3], a) && (!r->w[4] || vr_user_put(r->w[4], d)) && vr_user_write(r->w[2], phys, 4 * (SIZE_T)n);
    ExFreePool(phys);
    return ok ? 1 : vr_fail(r, VRANT_ERR_ARGUMENT);
}

// ---- Locked pages ----
// One lock less on a page; at none, the page is unlocked and leaves the table.
void page_unlock(vr_client *c, uint32_t page)
{
    vr_lock_slot *s = vr_table_find(&c->locks, page);
    if (!s || --s->count)
        return;
    IoFreeMdl(s->mdl);   // unlocks the page: the card can no longer reach it
    vr_table_delete(&c->locks, s, 0, NonPagedPool);
    c->pinned--;
}

// Locks one page not yet locked by the client; 0 after the last error.
int page_lock(vr_request *r, uint32_t page, uint32_t element)
{
    vr_client *c = r->client;
    if (!budget_take(c, 1))
        return vr_fail(r, VRANT_ERR_MEMORY);
    MDL *mdl = IoAllocateMdl(vr_ptr(page), 4096, FALSE, FALSE, r->irp);
    int code = VRANT_ERR_MEMORY;
    if (mdl && MmProbeAndLockPages(mdl, UserMode, IoWriteAccess) == STATUS_SUCCESS) {
        code = vr_user_put(element, MmGetMdlPfnArray(mdl)[0] << 12) ? VRANT_ERR_NONE : VRANT_ERR_ARGUMENT;
        if (code == VRANT_ERR_NONE && vr_table_insert(&c->locks, vr_lock_slot{page, mdl, 1}, NonPagedPool))
            return 1;
        if (code == VRANT_ERR_NONE)
            code = VRANT_ERR_MEMORY;
    }
    IoFreeMdl(mdl);
    c->pinned--;
    return vr_fail(r, (uint32_t)code);
}

}  // namespace

// ---- Tables ----
template <class S> S *vr_table_find(vr_table<S> *t, uint32_t key)
{
    if (!t->slot || key == 0 || key == VR_DELETED)
        return nullptr;
    uint32_t p = home(key, t->size), st = step(key);
    for (uint32_t i = 1; i <= t->size; i++) {
        if (t->slot[p].key == 0)
            return nullptr;
        if (t->slot[p].key == key)
            return &t->slot[p];
        p = next(p, i, st, t->size);
    }
    return nullptr;
}

// Grows to twice the size when more than 80 % of the slots are in use; a table that cannot grow
// still takes the entry while it has room.
template <class S> int vr_table_insert(vr_table<S> *t, const S &s, POOL_TYPE pool)
{
    if (!t->slot) {
        t->slot = (S *)ExAllocatePool(pool, VR_TABLE_START * sizeof(S));
        if (!t->slot)
            return 0;
        t->size = VR_TABLE_START;
        t->count = 0;
    }
    if ((uint64_t)t->count * 100 / t->size > 80 && !rebuild(t, 2 * t->size, pool) && t->count + 1 >= t->size)
        return 0;
    if (!place(t->slot, t->size, s))
        return 0;
    t->count++;
    return 1;
}

// The memory table shrinks to half when under 20 % is in use, never below its first size.
template <class S> void vr_table_delete(vr_table<S> *t, S *slot, int shrink, POOL_TYPE pool)
{
    slot->key = VR_DELETED;
    t->count--;
    if (shrink && (uint64_t)t->count * 100 / t->size < 20 && t->size / 2 >= VR_TABLE_START)
        rebuild(t, t->size / 2, pool);
}

template <class S> void vr_table_free(vr_table<S> *t)
{
    if (t->slot)
        ExFreePool(t->slot);
    *t = vr_table<S>{};
}

template vr_mem_slot *vr_table_find(vr_table<vr_mem_slot> *, uint32_t);
template vr_lock_slot *vr_table_find(vr_table<vr_lock_slot> *, uint32_t);
template int vr_table_insert(vr_table<vr_mem_slot> *, const vr_mem_slot &, POOL_TYPE);
template int vr_table_insert(vr_table<vr_lock_slot> *, const vr_lock_slot &, POOL_TYPE);
template void vr_table_delete(vr_table<vr_mem_slot> *, vr_mem_slot *, int, POOL_TYPE);
template void vr_table_delete(vr_table<vr_lock_slot> *, vr_lock_slot *, int, POOL_TYPE);
template void vr_table_free(vr_table<vr_mem_slot> *);
template void vr_table_free(vr_table<vr_lock_slot> *);

// ---- The map ----
int vr_map_add(vr_map_table **map, uint32_t user_page, uint32_t driver_page)
{
    uint32_t i = map_index(user_page);
    vr_map_table **link = map;
    for (vr_map_table *t = *map; t; link = &t->next, t = t->next)
        if (t->slot[i].tag == VR_DELETED) {
            t->slot[i].page = driver_page;
            t->slot[i].tag = map_tag(user_page);
            return 1;
        }
    auto *t = (vr_map_table *)ExAllocatePool(NonPagedPool, sizeof(vr_map_table));
    if (!t)
        return 0;
    t->next = nullptr;
    for (auto &s : t->slot)
        s.tag = VR_DELETED;
    t->slot[i].page = driver_page;
    t->slot[i].tag = map_tag(user_page);
    *link = t;
    return 1;
}

// The slot of the last table down the chain that uses the same index moves into the freed one,
// so the used slots of an index stay at the head of the chain.
void vr_map_remove(vr_map_table **map, uint32_t user_page)
{
    uint32_t i = map_index(user_page), tag = map_tag(user_page);
    vr_map_table *hit = *map;
    while (hit && hit->slot[i].tag != tag) {
        if (hit->slot[i].tag == VR_DELETED)
            return;
        hit = hit->next;
    }
    if (!hit)
        return;
    vr_map_table *last = hit;
    while (last->next && last->next->slot[i].tag != VR_DELETED)
        last = last->next;
    hit->slot[i] = last->slot[i];
    last->slot[i].tag = VR_DELETED;
}

void *vr_map_lookup(vr_map_table *map, uint32_t addr)
{
    uint32_t i = map_index(addr), tag = map_tag(addr);
    for (vr_map_table *t = map; t && t->slot[i].tag != VR_DELETED; t = t->next)
        if (t->slot[i].tag == tag)
            return (uint8_t *)vr_ptr(t->slot[i].page) + (addr & 0xFFF);
    return nullptr;
}

void vr_map_free(vr_map_table **map)
{
    while (vr_map_table *t = *map) {
        *map = t->next;
        ExFreePool(t);
    }
}

void *vr_translate(vr_client *c, uint32_t addr, uint32_t n)
{
    if (!c || n == 0 || (uint64_t)addr + n - 1 > 0xFFFFFFFFu)
        return nullptr;
    uint8_t *first = (uint8_t *)vr_map_lookup(c->map, addr);
    uint8_t *last = (uint8_t *)vr_map_lookup(c->map, addr + n - 1);
    return first && last == first + (n - 1) ? first : nullptr;
}

// ---- Requests ----
int vr_alloc_mem(vr_request *r)
{
    vr_client *c = r->client;
    uint32_t n = r->w[0], k = r->w[1];
    if (!r->w[2] || !r->w[3] || n == 0 || k == 0 || (k & (k - 1)))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    uint64_t pages = (uint64_t)n + k - 1;
    if (!vr_list_lock(1))
        return 0;
    int fits = budget_take(c, pages);
    vr_list_unlock();
    if (!fits)
        return vr_fail(r, VRANT_ERR_MEMORY);
    vr_mem_slot m{};
    m.pages = (uint32_t)pages;
    m.pool = ExAllocatePool(NonPagedPool, 4096 * (SIZE_T)pages);
    m.mdl = m.pool ? IoAllocateMdl(m.pool, 4096 * (ULONG)pages, FALSE, FALSE, r->irp) : nullptr;
    void *user = nullptr;
    if (m.mdl) {
        MmBuildMdlForNonPagedPool(m.mdl);
        user = MmMapLockedPages(m.mdl, UserMode);
    }
    int ok = user != nullptr;
    if (!ok)
        vr_fail(r, VRANT_ERR_MEMORY);
    uint32_t a = 0, d = 0;
    if (ok) {
        m.user = vr_addr32(user);
        uint32_t mask = k * 4096 - 4096;
        a = (m.user + mask) & ~mask;
        d = a - m.user + vr_addr32(m.pool);
        m.key = a;
        ok = alloc_answer(r, m, a, d);
    }
    if (ok && vr_list_lock(1)) {
        ok = map_block(c, m.user, vr_addr32(m.pool), m.pages);
        if (ok && !vr_table_insert(&c->mem, m, PagedPool)) {
            unmap_block(c, m.user, vr_addr32(m.pool), m.pages);
            ok = 0;
        }
        if (!ok)
            vr_fail(r, VRANT_ERR_MEMORY);
        vr_list_unlock();
    } else {
        ok = 0;
    }
    if (ok)
        return 1;
    if (user)
        MmUnmapLockedPages(user, m.mdl);
    IoFreeMdl(m.mdl);
    if (m.pool)
        ExFreePool(m.pool);
    vr_list_lock(0);
    c->pinned -= m.pages;
    vr_list_unlock();
    return 0;
}

int vr_free_mem(vr_request *r)
{
    vr_client *c = r->client;
    if (!r->w[0])
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    if (!vr_list_lock(1))
        return 0;
    vr_mem_slot *s = vr_table_find(&c->mem, r->w[0]);
    vr_mem_slot m{};
    if (s) {
        m = *s;
        unmap_block(c, m.user, vr_addr32(m.pool), m.pages);
        vr_table_delete(&c->mem, s, 1, PagedPool);
        c->pinned -= m.pages;
    }
    vr_list_unlock();
    if (!s)
        return 0;
    block_free(m);
    return 1;
}

// Pages already locked by the client only gain a lock; a page that fails gives back the locks
// this request took.
int vr_lock(vr_request *r)
{
    vr_client *c = r->client;
    uint32_t first = r->w[0] & ~0xFFFu, count = r->w[1];
    if (!r->w[0] || !count || !r->w[2] || first == 0 || (uint64_t)first + 4096ull * count > 0x100000000ull)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    if (!vr_list_lock(1))
        return 0;
    uint32_t i = 0;
    for (; i < count; i++) {
        uint32_t page = first + 4096 * i;
        if (vr_lock_slot *s = vr_table_find(&c->locks, page))
            s->count++;
        else if (!page_lock(r, page, r->w[2] + 4 * i))
            break;
    }
    if (i < count)
        while (i--)
            page_unlock(c, first + 4096 * i);
    vr_list_unlock();
    return i == count;
}

int vr_unlock(vr_request *r)
{
    uint32_t first = r->w[0] & ~0xFFFu, count = r->w[1];
    if (!r->w[0] || !count)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    vr_client *c = r->client;
    uint64_t end = first + 4096ull * count;
    vr_list_lock(0);
    if (count <= c->locks.size) {
        for (uint64_t page = first; page < end && page < 0x100000000ull; page += 4096)
            page_unlock(c, (uint32_t)page);
    } else {
        // A range longer than the table: visit the locked pages instead of the range (the lock
        // table never shrinks, so its slots stay where they are while pages leave it).
        for (uint32_t i = 0; i < c->locks.size; i++) {
            uint32_t page = c->locks.slot[i].key;
            if (page && page != VR_DELETED && page >= first && page < end)
                page_unlock(c, page);
        }
    }
    vr_list_unlock();
    return 1;
}

// At close: every block unmapped and freed, every locked page unlocked once, the map freed.
void vr_client_memory_free(vr_client *c)
{
    // The caller's views of the blocks are cleared together, 64 at a time, before each is unmapped.
    void *views[64];
    ULONG n = 0;
    for (uint32_t i = 0; i < c->mem.size; i++)
        if (c->mem.slot[i].key && c->mem.slot[i].key != VR_DELETED) {
            views[n++] = vr_ptr(c->mem.slot[i].user);
            if (n == 64)
                nt_user_views_clear(views, n), n = 0;
        }
    nt_user_views_clear(views, n);
    for (uint32_t i = 0; i < c->mem.size; i++)
        if (c->mem.slot[i].key && c->mem.slot[i].key != VR_DELETED)
            block_free(c->mem.slot[i]);
    for (uint32_t i = 0; i < c->locks.size; i++)
        if (c->locks.slot[i].key && c->locks.slot[i].key != VR_DELETED)
            IoFreeMdl(c->locks.slot[i].mdl);
    vr_table_free(&c->mem);
    vr_table_free(&c->locks);
    vr_map_free(&c->map);
    c->pinned = 0;
}
