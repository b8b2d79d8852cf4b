// The driver's memory: a private heap per PDEV (every block on one list, so that destroying the
// heap frees whatever is left) and whole blocks for the PDEV record and stream data.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "plenfol/pdrv.h"

namespace {

// Keeps each heap block behind a header that links it into its heap's list, so freeing by data
// pointer steps back to the header and unlinks it without a search. Heap and global requests share
// one countdown that can make a chosen request fail. Global blocks are on no list and need their
// own pdrv_global_free.
struct block {
    block *prev, *next;
    size_t size;
    alignas(16) unsigned char data[1];
};

std::atomic<int> countdown{0};
std::atomic<long> made{0};

bool may_allocate()
{
    made++;
    int n = countdown.load();
    if (n <= 0)
        return true;
    // After pdrv_fail_at(3) two requests pass and the third fails; the count then stays at 0,
    // which lets later ones through.
    countdown.store(n - 1);
    return n != 1;
}

block *block_of(void *p) { return (block *)((unsigned char *)p - offsetof(block, data)); }

} // namespace

struct pdrv_heap {
    block *blocks;
};

void pdrv_fail_at(int n) { countdown.store(n); }
long pdrv_alloc_count(void) { return made.load(); }

pdrv_heap *pdrv_heap_create(void)
{
    if (!may_allocate())
        return nullptr;
    return (pdrv_heap *)calloc(1, sizeof(pdrv_heap));
}

void pdrv_heap_destroy(pdrv_heap *heap)
{
    if (!heap)
        return;
    for (block *b = heap->blocks; b;) {
        block *next = b->next;
        free(b);
        b = next;
    }
    free(heap);
}

void *pdrv_heap_alloc(pdrv_heap *heap, size_t n)
{
    if (!heap || n > ((size_t)1 << 31) || !may_allocate())
        return nullptr;
    // Zeroed memory leaves prev null for the new head and hands callers cleared fields.
    auto *b = (block *)calloc(1, offsetof(block, data) + n);
    if (!b)
        return nullptr;
    b->size = n;
    b->next = heap->blocks;
    if (heap->blocks)
        heap->blocks->prev = b;
    heap->blocks = b;
    return b->data;
}

void pdrv_heap_free(pdrv_heap *heap, void *p)
{
    if (!heap || !p)
        return;
    block *b = block_of(p);
    if (b->prev)
        b->prev->next = b->next;
    else
        heap->blocks = b->next;
    if (b->next)
        b->next->prev = b->prev;
    free(b);
}

void *pdrv_global_alloc(size_t n)
{
    if (n > ((size_t)1 << 31) || !may_allocate())
        return nullptr;
    // A zero-byte request still yields a pointer, so null means failure.
    return calloc(1, n ? n : 1);
}

void pdrv_global_free(void *p) { free(p); }
