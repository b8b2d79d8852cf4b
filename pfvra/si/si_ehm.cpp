// The host pool "EHM": a pool of the library's allocator whose chunks are locked host pages the
// card can reach.  When no chunk can be had, the pool's notification list is asked to give memory
// back (with the bytes wanted) and the chunk is tried once more.
#include "pfvra/general/err.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"

#include <atomic>

namespace {

pool *ehm;
void *keep;          // a one-byte block held while the pool lives
cb_list notify;       // changed only while no board worker thread runs (board start and stop)
// A thread is running the notification list: a run wanted meanwhile on another thread calls
// nothing, as a nested run does.  The pool fetches chunks without its lock, so the board worker
// thread and the render thread may both be here.
std::atomic<int> notifying;

void *get_chunk(u32 *size)
{
    u32 bytes = (*size + 4095u) & ~4095u;
    if (bytes < *size)
        return nullptr;
    int pending = err_pending();
    void *p = si_alloc_locked(bytes, 4);
    if (!p && notify.count) {
        if (!notifying.exchange(1, std::memory_order_acquire)) {
            cb_list_run(&notify, (int)(bytes > 0x7fffffffu ? 0x7fffffffu : bytes));
            notifying.store(0, std::memory_order_release);
        }
        p = si_alloc_locked(bytes, 4);
        if (p && !pending)
            err_clear();   // the shortage was met
    }
    if (p)
        *size = bytes;
    return p;
}

void release_chunk(void *chunk, u32 size) { si_free_locked(chunk, size); }

const pool_hooks hooks = {get_chunk, release_chunk};

}  // namespace

int ehm_init(void)
{
    ehm_close();
    ehm = pool_create("EHM", &hooks);
    if (!ehm)
        return err_fail(ELM_ERR_HOST_POOL);
    keep = pool_alloc(ehm, 1);
    if (!keep) {
        ehm_close();
        return err_fail(ELM_ERR_HOST_POOL);
    }
    return 1;
}

void ehm_close(void)
{
    cb_list_free(&notify);
    if (ehm) {
        if (keep)
            pool_free(ehm, keep);
        pool_destroy(ehm);
    }
    keep = nullptr;
    ehm = nullptr;
}

pool *ehm_pool(void) { return ehm; }

int ehm_register_callback(cb_fn fn, void *object) { return cb_list_add(&notify, fn, object); }
void ehm_unregister_callback(cb_fn fn, void *object) { cb_list_remove(&notify, fn, object); }
