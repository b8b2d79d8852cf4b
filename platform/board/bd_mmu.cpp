// Host frames, the card's page-table walk with its translation cache, and DMA.
//
// The frame map is the machine's "physical memory": the kernel stand-in grants a frame for every
// host page it locks or allocates, and the card can reach nothing else.  Frame numbers are handed
// out from a counter and never reused while granted, so a stale physical address in a page table
// finds no frame instead of someone else's page.  The card copies to and from a frame holding the
// frame lock, so once bd_frame_revoke returns the card is done with the page and will not touch
// it again (lock order: board lock, then frame lock).
#include "platform/board/bd_private.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <unordered_map>

namespace {

std::recursive_mutex frame_lock;
struct frame {
    void *host;
    uint32_t owner;
};
std::unordered_map<uint32_t, frame> frames;    // physical page address -> host page
uint32_t next_frame = 0x100u;                  // frame numbers; page address = frame << 12

// The last frames found, by the low bits of their page: a command's entry, table and data pages
// are found again entry after entry without a look into the map.  Valid while the map has not
// changed since (every grant and revoke moves frames_epoch on); all of it under frame_lock.
struct frame_hit {
    uint32_t page, owner;
    uint64_t epoch;
    void *host;
};
const int FRAME_HITS = 16;
frame_hit frame_hits[FRAME_HITS];
uint64_t frames_epoch = 1;

uint32_t load_word(const void *p)
{
    return __atomic_load_n((const uint32_t *)p, __ATOMIC_ACQUIRE);
}

uint32_t home_slot(uint32_t p)
{
    return ((((p & 0x07FFC000u) ^ (p >> 5)) >> 8) ^ (p & 0x0007F000u)) >> 6;
}

// The host page of a frame the owner may reach, or null (frame_lock held).
void *frame_for(uint32_t phys, uint32_t owner)
{
    uint32_t page = phys & 0xfffff000u;
    frame_hit &h = frame_hits[(page >> 12) % FRAME_HITS];
    if (h.epoch == frames_epoch && h.page == page && h.owner == owner)
        return h.host;
    auto it = frames.find(page);
    if (it == frames.end() || (owner && it->second.owner && it->second.owner != owner))
        return nullptr;
    h = frame_hit{page, owner, frames_epoch, it->second.host};
    return it->second.host;
}

// Reads the page-table entry at slot through the frames of the loaded table pages, under the same
// check as data: BD_DMA_OK, BD_DMA_MISS for a page never loaded, BD_DMA_REFUSED for a frame the
// board may not reach.
int read_entry(bd_board *b, uint32_t slot, uint32_t *w0, uint32_t *w1)
{
    uint32_t phys = b->pt_loaded[slot / 512];
    if (!phys)
        return BD_DMA_MISS;
    uint8_t *page = (uint8_t *)frame_for(phys, b->dma_owner);
    if (!page)
        return BD_DMA_REFUSED;
    const uint8_t *e = page + (slot % 512) * 8;
    *w0 = load_word(e);
    *w1 = load_word(e + 4);
    return BD_DMA_OK;
}

// Translates a virtual page: BD_DMA_OK with the physical page and read-only flag, or a miss.
int translate(bd_board *b, uint32_t vpage, uint32_t *ppage, int *ro)
{
    for (auto &t : b->tlb)
        if (t.valid && t.vpage == vpage) {
            *ppage = t.ppage;
            *ro = t.read_only;
            return BD_DMA_OK;
        }
    uint32_t slot = home_slot(vpage);
    for (int n = 0; n < 8192; n++, slot = (slot + 1) & 8191u) {
        uint32_t w0, w1;
        int r = read_entry(b, slot, &w0, &w1);
        if (r != BD_DMA_OK)
            return r;
        if (w0 == 0)
            return BD_DMA_MISS;
        if (w0 == 0xfffff001u || (w0 & 0xfffff001u) != (vpage | 1u))
            continue;
        bd_tlb_entry &t = b->tlb[b->tlb_next];
        b->tlb_next = (b->tlb_next + 1) % BD_TLB_SIZE;
        t = bd_tlb_entry{vpage, w1 & 0xfffff000u, (int)((w0 >> 1) & 1u), 1};
        *ppage = t.ppage;
        *ro = t.read_only;
        return BD_DMA_OK;
    }
    return BD_DMA_MISS;
}

// The host bytes behind a card-visible address, or a failure (frame_lock held).  Card memory is
// addressed inside the owner's view (word 187 names its base).
int resolve(bd_board *b, uint32_t addr, int write, uint8_t **out, uint32_t *room)
{
    uint32_t base = b->regs[BD_W_VIEW] + BD_CARD_MEMORY;
    uint32_t win = bd_window_size_l(b);
    if (b->regs[BD_W_VIEW] && addr - base < win) {
        uint32_t o = (addr - base) & (b->cfg.memory - 1);
        *out = b->mem + o;
        *room = b->cfg.memory - o;
        if (*room > win - (addr - base))
            *room = win - (addr - base);
        return BD_DMA_OK;
    }
    uint32_t ppage;
    int ro;
    int r = translate(b, addr & 0xfffff000u, &ppage, &ro);
    if (r != BD_DMA_OK)
        return r;
    if (write && ro)
        return BD_DMA_READ_ONLY;
    uint8_t *host = (uint8_t *)frame_for(ppage, b->dma_owner);
    if (!host)
        return BD_DMA_REFUSED;
    *out = host + (addr & 0xfffu);
    *room = 0x1000u - (addr & 0xfffu);
    return BD_DMA_OK;
}

}  // namespace

uint32_t bd_frame_grant(void *host_page) { return bd_frame_grant_owned(host_page, 0); }

void bd_set_dma_owner(bd_board *b, uint32_t owner)
{
    bd_guard g(b);
    b->dma_owner = owner;
}

uint32_t bd_frame_grant_owned(void *host_page, uint32_t owner)
{
    std::lock_guard<std::recursive_mutex> g(frame_lock);
    uint32_t f = next_frame++;
    if (next_frame >= 0xfffffu)
        next_frame = 0x100u;
    while (frames.count(f << 12))
        f = next_frame++;
    frames[f << 12] = frame{host_page, owner};
    frames_epoch++;
    return f << 12;
}

void bd_frame_revoke(uint32_t phys)
{
    std::lock_guard<std::recursive_mutex> g(frame_lock);
    frames.erase(phys & 0xfffff000u);
    frames_epoch++;
}

void *bd_frame_host(uint32_t phys)
{
    std::lock_guard<std::recursive_mutex> g(frame_lock);
    return frame_for(phys, 0);
}

uint32_t bd_frames_granted(void)
{
    std::lock_guard<std::recursive_mutex> g(frame_lock);
    return (uint32_t)frames.size();
}

void bd_tlb_flush_l(bd_board *b)
{
    for (auto &t : b->tlb)
        t = bd_tlb_entry{};
    b->tlb_next = 0;
}

// Word 9: 16i + 8 loads table page i; 0xfffff002 drops the page in word 8 from the cache.
void bd_pt_command_l(bd_board *b, uint32_t v)
{
    if (v == 0xfffff002u) {
        for (auto &t : b->tlb)
            if (t.vpage == (b->regs[BD_W_PT_CTL] & 0xfffff000u))
                t.valid = 0;
    } else if ((v & 0xfu) == 8u && v < 256u) {
        b->pt_loaded[v >> 4] = b->pt_pages[v >> 4];
        bd_tlb_flush_l(b);
    }
    b->regs[BD_W_PT_CMD] = v & ~0xfu;
}

// Moves n bytes between host buffer buf and card-visible address addr, page by page.
static int dma_move(bd_board *b, uint32_t addr, uint8_t *buf, uint32_t n, int write)
{
    while (n) {
        uint8_t *p;
        uint32_t room;
        std::lock_guard<std::recursive_mutex> g(frame_lock);
        int r = resolve(b, addr, write, &p, &room);
        if (r != BD_DMA_OK)
            return r;
        uint32_t k = n < room ? n : room;
        if (write)
            memcpy(p, buf, k);
        else
            memcpy(buf, p, k);
        buf += k, addr += k, n -= k;
    }
    return BD_DMA_OK;
}

int bd_dma_read_l(bd_board *b, uint32_t addr, void *dst, uint32_t n) { return dma_move(b, addr, (uint8_t *)dst, n, 0); }

int bd_dma_write_l(bd_board *b, uint32_t addr, const void *src, uint32_t n)
{
    return dma_move(b, addr, (uint8_t *)src, n, 1);
}

// Direct access for the pixel engine, which holds the frame lock across a whole command so that
// no frame it resolved can be revoked under it.
std::recursive_mutex &bd_frame_mutex(void) { return frame_lock; }

int bd_dma_span_l(bd_board *b, uint32_t addr, int write, uint8_t **p, uint32_t *room)
{
    std::lock_guard<std::recursive_mutex> g(frame_lock);
    return resolve(b, addr, write, p, room);
}

void bd_card_resident_l(bd_board *b, uint8_t *p, uint64_t bytes)
{
    if (!bytes)
        return;
    size_t first = (size_t)(p - b->mem) / 4096, last = (size_t)(p + bytes - 1 - b->mem) / 4096;
    if (b->resident.empty())
        b->resident.assign((b->cfg.memory / 4096 + 63) / 64, 0);
    auto done = [b](size_t i) { return (b->resident[i / 64] >> (i % 64)) & 1u; };
    for (size_t i = first; i <= last;) {
        if (done(i)) {
            i++;
            continue;
        }
        size_t j = i;
        for (; j <= last && !done(j); j++)
            b->resident[j / 64] |= 1ull << (j % 64);
        madvise(b->mem + 4096 * i, 4096 * (j - i), MADV_POPULATE_WRITE);
        i = j;
    }
}

uint8_t *bd_card_direct_l(bd_board *b, uint32_t addr, uint64_t bytes)
{
    uint32_t base = b->regs[BD_W_VIEW] + BD_CARD_MEMORY, win = bd_window_size_l(b);
    if (!b->regs[BD_W_VIEW] || addr - base >= win)
        return nullptr;
    uint32_t o = (addr - base) & (b->cfg.memory - 1);
    uint64_t room = b->cfg.memory - o;
    if (room > win - (addr - base))
        room = win - (addr - base);
    return bytes <= room ? b->mem + o : nullptr;
}
