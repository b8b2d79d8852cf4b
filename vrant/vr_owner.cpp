// Clients and board ownership: the client list (one client per open handle), board allocation
// with its mapping of the board window and the shared words into the caller, release at
// free_board and at close, the caller's last error, and the PCI configuration requests.
//
// A board is taken in two steps that both must succeed: its semaphore (callers of this process)
// and its claim on the machine (other processes, nt_board_claim).  It is held from then until its
// release gives both back.  A caller that waits for a busy board waits until it is free or its
// handle goes (cleanup ends the wait).  Its owner is set, and cleared, under its interrupt lock,
// so the interrupt routine sees either a complete owner or none.
//
// A release happens once: the client gives up its board under the client-list semaphore, and only
// the caller that took it from the client goes on.  It clears the owner at once (requests that
// come later fail with last error 3), waits for the requests still using the board, and only
// then frees what those requests reach.
#include "vrant/vr_int.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Guards FsContext against a close that runs while another thread starts a request on the same
// handle (the Win32 layer closes a handle without waiting for requests in flight).
std::mutex entry_lock;

int list_find(FILE_OBJECT *f)
{
    for (uint32_t i = 0; i < vr.client_count; i++)
        if (vr.clients[i]->file == f)
            return (int)i;
    return -1;
}

// Appends to the client list, growing it by 4096 bytes when full.
int list_append(vr_client *c)
{
    if (vr.client_count == vr.client_capacity) {
        uint32_t bytes = (vr.client_capacity * (uint32_t)sizeof(vr_client *) + 4096) & ~4095u;
        auto **grown = (vr_client **)ExAllocatePool(NonPagedPool, bytes);
        if (!grown)
            return 0;
        if (vr.clients) {
            memcpy(grown, vr.clients, vr.client_count * sizeof(vr_client *));
            ExFreePool(vr.clients);
        }
        vr.clients = grown;
        vr.client_capacity = bytes / (uint32_t)sizeof(vr_client *);
    }
    vr.clients[vr.client_count++] = c;
    return 1;
}

// Removing an entry moves the last one into its place.
void list_remove(int i)
{
    vr.clients[i] = vr.clients[--vr.client_count];
}

// ---- Taking a board ----
// The machine-wide claim; a wait for another process to let go is a series of tries, so that the
// end of the caller's handle ends it too.
int claim(vrant_board *b, vr_client *c, int wait)
{
    while (!nt_board_claim(b->phys, 0)) {
        if (!wait || c->closing.load())
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 1;
}

int take(vrant_board *b, vr_client *c, int wait)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    b->waiting_for.fetch_add(1);
    void *objects[2] = {&b->sem, &c->closing_event};
    NTSTATUS s = wait ? KeWaitForMultipleObjects(2, objects, WaitAny, UserRequest, UserMode, TRUE, nullptr, nullptr)
                      : KeWaitForSingleObject(&b->sem, UserRequest, UserMode, TRUE, &zero);
    int taken = s == STATUS_WAIT_0 && claim(b, c, wait);
    b->waiting_for.fetch_sub(1);
    if (s == STATUS_WAIT_0 && !taken)
        KeReleaseSemaphore(&b->sem, 0, 1, FALSE);
    return taken;
}

void give_back(vrant_board *b)
{
    nt_board_unclaim(b->phys);
    KeReleaseSemaphore(&b->sem, 0, 1, FALSE);
}

// Chooses and takes a board: the one numbered in word 0, or the first free one; waiting (word 11)
// for the named board, or for the free board with the fewest waiters.  Null after the last error
// the case calls for (1 no such board, 8 a wait that failed, unchanged after a mere try).
vrant_board *choose(vr_request *r)
{
    int wait = r->w[11] == 1;
    vr_client *c = r->client;
    if (r->w[0]) {
        for (int i = 0; i < vr.boards; i++)
            if (vr.board[i]->number == r->w[0]) {
                if (take(vr.board[i], c, wait))
                    return vr.board[i];
                return wait ? (vr_fail(r, VRANT_ERR_BUSY), nullptr) : nullptr;
            }
        return vr_fail(r, VRANT_ERR_ARGUMENT), nullptr;
    }
    for (int i = 0; i < vr.boards; i++)
        if (!vr.board[i]->owner.load() && take(vr.board[i], c, 0))
            return vr.board[i];
    if (!wait)
        return nullptr;
    vrant_board *least = vr.board[0];
    for (int i = 1; i < vr.boards; i++)
        if (vr.board[i]->waiting_for.load() < least->waiting_for.load())
            least = vr.board[i];
    if (take(least, c, 1))
        return least;
    return vr_fail(r, VRANT_ERR_BUSY), nullptr;
}

// The rings of the link channel (copier boards) or of the status collection (the others); the
// interrupt routine finds them in place, empty, or not at all.
void rings_free(vrant_board *b);
int rings_make(vrant_board *b)
{
    int copier = vr_type_copier(b->type);
    uint8_t *bufs[2] = {(uint8_t *)ExAllocatePool(NonPagedPool, VR_RING_BYTES),
                        copier ? (uint8_t *)ExAllocatePool(NonPagedPool, VR_RING_BYTES) : nullptr};
    if (!bufs[0] || (copier && !bufs[1])) {
        for (uint8_t *p : bufs)
            if (p)
                ExFreePool(p);
        return 0;
    }
    if (copier) {
        KeInitializeEvent(&b->send_event, SynchronizationEvent, TRUE);
        KeInitializeEvent(&b->recv_event, SynchronizationEvent, TRUE);
        b->events_made = 1;
    }
    vr_synchronized(b, [&] {
        if (copier) {
            b->send_ring = vr_ring{bufs[0], 0, 0, 0, 0};
            b->recv_ring = vr_ring{bufs[1], 0, 0, 0, 0};
        } else {
            vr_status_ring_start_l(b, bufs[0]);
        }
    });
    if (copier && (!b->send_event.h || !b->recv_event.h)) {
        rings_free(b);
        return 0;
    }
    return 1;
}

void rings_free(vrant_board *b)
{
    uint8_t *bufs[3];
    vr_synchronized(b, [&] {
        int i = 0;
        for (uint8_t **ring : {&b->send_ring.buf, &b->recv_ring.buf, &b->status.buf}) {
            bufs[i++] = *ring;
            *ring = nullptr;
        }
    });
    for (uint8_t *p : bufs)
        if (p)
            ExFreePool(p);
    if (b->events_made) {
        nt_event_free(&b->send_event);
        nt_event_free(&b->recv_event);
    }
    b->events_made = 0;
}

// The board's whole memory resource at the address the caller asked for (or anywhere when it
// named none), and the shared words page.
int map_into_caller(vr_request *r, vrant_board *b)
{
    uint32_t wished;
    if (!vr_user_get(r->w[7], &wished))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    if (nt_map_physical(b->phys, b->length, vr_ptr(wished), &b->owner_view) != STATUS_SUCCESS)
        return 0;
    b->owner_shared = MmMapLockedPages(b->shared_mdl, UserMode);
    return b->owner_shared != nullptr;
}

void unmap_from_caller(vrant_board *b)
{
    if (b->owner_shared)
        MmUnmapLockedPages(b->owner_shared, b->shared_mdl);
    if (b->owner_view)
        nt_unmap_physical(b->owner_view);
    b->owner_shared = b->owner_view = nullptr;
}

// Answers the allocation block.
int answer(vr_request *r, vrant_board *b)
{
    uint32_t shared = vr_addr32(b->owner_shared);
    const struct {
        uint32_t word, value;
    } out[] = {
        {1, b->number}, {2, b->index}, {3, vr_budget()}, {4, vr_type_printer(b->type) ? 1u : 0u},
        {5, vr_type_diffusion(b->type) ? 1u : 0u}, {6, (uint32_t)vr.bios21}, {7, vr_addr32(b->owner_view)},
        {8, shared + 4 * VR_SH_COMPLETED}, {9, shared + 4 * VR_SH_ISSUED}, {10, shared + 4 * VR_SH_READY},
        {12, shared + 4 * VR_SH_STATUS},
    };
    for (auto &o : out)
        if (!vr_user_put(r->w[o.word], o.value))
            return vr_fail(r, VRANT_ERR_ARGUMENT);
    return 1;
}

// Fresh state for a new owner; the owner itself is set last, under the interrupt lock.
void state_prepare_l(vrant_board *b)
{
    b->wait_ok = 1;
    b->faults = 0;
    memset(b->snapshot, 0, sizeof b->snapshot);
    vr_transfers_reset_l(b);
    vr_set_shared(b, VR_SH_COMPLETED, 0);
    vr_set_shared(b, VR_SH_ISSUED, 0);
    vr_set_shared(b, VR_SH_READY, 1);
    vr_set_shared(b, VR_SH_STATUS, 0);
    b->timer_armed = 0;
    b->pass_counter = 0;
}

// Interrupts off by the reset, transfers and status collection forgotten.
void board_quiet_l(vrant_board *b)
{
    vr_reset_board(b);
    vr_transfers_reset_l(b);
    b->timer_armed = 0;
}

// The first step of a release, as the client gives up the board (client-list semaphore held):
// the board quiet, waiters woken, the owner cleared, so no request starts on it now.
void release_begin_l(vrant_board *b)
{
    vr_synchronized(b, [b] {
        board_quiet_l(b);
        vr_wake_waiters_l(b, nullptr);
        b->owner.store(nullptr);
        if (b->users)
            KeClearEvent(&b->idle);
    });
}

// The rest, once the requests still using the board have ended (quieting the board once more
// after what they started): the pending packet requests, the rings, the mappings, the claim and
// the semaphore.
void release(vrant_board *b)
{
    KeWaitForSingleObject(&b->idle, Executive, KernelMode, FALSE, nullptr);
    vr_synchronized(b, [b] { board_quiet_l(b); });
    KeRemoveQueueDpc(&b->isr_dpc);
    KeCancelTimer(&b->status_timer);
    vr_link_release(b);
    nt_board_dma_owner(b->phys, nullptr);
    rings_free(b);
    unmap_from_caller(b);
    give_back(b);
}

int alloc(vr_request *r, int reset)
{
    static const int ADDRESS_WORDS[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12};
    for (int w : ADDRESS_WORDS)
        if (!r->w[w])
            return r->fail_status = STATUS_INVALID_PARAMETER, vr_fail(r, VRANT_ERR_ARGUMENT);
    vr_client *c = r->client;
    if (!vr_list_lock(1))
        return 0;
    int holds = c->board != nullptr;
    vr_list_unlock();
    if (holds)
        return vr_fail(r, VRANT_ERR_BUSY);   // a handle holds one board; waiting for it would never end
    vrant_board *b = choose(r);
    if (!b)
        return 0;
    int ok = map_into_caller(r, b);
    if (ok && !rings_make(b))
        ok = vr_fail(r, VRANT_ERR_MEMORY);
    ok = ok && answer(r, b);
    if (ok && vr_list_lock(1)) {
        if (reset)
            vr_reset_board(b);
        if (!c->board && !c->closing.load()) {
            vr_synchronized(b, [b, c] {
                state_prepare_l(b);
                b->owner.store(c);
            });
            c->board = b;
            nt_board_dma_owner(b->phys, c->process);
        } else {
            ok = vr_fail(r, VRANT_ERR_BUSY);   // another thread of the handle took one, or it goes
        }
        vr_list_unlock();
    } else {
        ok = 0;
    }
    if (!ok) {
        rings_free(b);
        unmap_from_caller(b);
        give_back(b);
    }
    return ok;
}

vr_client *client_of(FILE_OBJECT *f) { return f ? (vr_client *)f->FsContext : nullptr; }

}  // namespace

int vr_alloc_board(vr_request *r) { return alloc(r, 1); }
int vr_alloc_board_no_reset(vr_request *r) { return alloc(r, 0); }

// Of two releases at once only one finds the board still its client's; the other fails as any
// caller that does not hold the board.
int vr_free_board(vr_request *r)
{
    if (r->w[0] >= (uint32_t)vr.boards)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    vrant_board *b = vr.board[r->w[0]];
    if (!vr_list_lock(1))
        return 0;
    int mine = r->client->board == b;
    if (mine) {
        r->client->board = nullptr;
        release_begin_l(b);
    }
    vr_list_unlock();
    if (!mine)
        return vr_fail(r, VRANT_ERR_NOT_OWNER);
    release(b);
    return 1;
}

int vr_get_last_err(vr_request *r)
{
    return vr_user_put(r->w[0], r->client->last_error.load()) ? 1 : 0;
}

// Offset and length are checked in 64 bits, so no pair of words wraps past the 256 bytes.
static int pci_range(vr_request *r)
{
    uint64_t off = r->w[1], len = r->w[2];
    return len >= 1 && off + len <= 256 && r->w[3];
}

int vr_get_pci_contents(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    if (!pci_range(r))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    uint8_t cfg[256];
    if (!vr_list_lock(1))
        return 0;
    memcpy(cfg, b->config, 256);
    vr_list_unlock();
    return vr_user_write(r->w[3], cfg + r->w[1], r->w[2]) ? 1 : vr_fail(r, VRANT_ERR_ARGUMENT);
}

// Rewriting the configuration (base addresses, command register) can point the card's bus master
// anywhere, so only an administrator may.  Threads of the owner may ask at once: the saved copy
// changes, and is read, under the client-list semaphore.
int vr_set_pci_contents(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    uint8_t patch[256];
    if (!pci_range(r) || !vr_user_read(patch, r->w[3], r->w[2]))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    if (!nt_caller_is_administrator())
        return vr_fail(r, VRANT_ERR_DENIED);
    if (!vr_list_lock(1))
        return 0;
    uint8_t cfg[256];
    memcpy(cfg, b->config, 256);
    memcpy(cfg + r->w[1], patch, r->w[2]);
    int taken = HalSetBusData(PCIConfiguration, b->bus, b->slot, cfg, 256) == 256;
    if (taken)
        memcpy(b->config, cfg, 256);
    else
        HalSetBusData(PCIConfiguration, b->bus, b->slot, b->config, 256);
    vr_list_unlock();
    return taken ? 1 : vr_fail(r, VRANT_ERR_PCI_WRITE);
}

// ---- Clients ----
NTSTATUS vr_client_create(FILE_OBJECT *f)
{
    if (!f || !vr_list_lock(1))
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS s = STATUS_SUCCESS;
    if (list_find(f) < 0) {
        void *mem = ExAllocatePool(NonPagedPool, sizeof(vr_client));
        vr_client *c = mem ? new (mem) vr_client() : nullptr;
        if (c) {
            c->file = f;
            c->process = f->Process;
            KeInitializeEvent(&c->closing_event, NotificationEvent, FALSE);
        }
        if (!c || !c->closing_event.h || !list_append(c)) {
            if (c) {
                if (c->closing_event.h)
                    nt_event_free(&c->closing_event);
                c->~vr_client();
                ExFreePool(c);
            }
            s = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::lock_guard<std::mutex> g(entry_lock);
            f->FsContext = c;
        }
    }
    vr_list_unlock();
    return s;
}

vr_client *vr_client_enter(FILE_OBJECT *f)
{
    std::lock_guard<std::mutex> g(entry_lock);
    vr_client *c = client_of(f);
    if (c)
        c->inflight.fetch_add(1);
    return c;
}

void vr_client_leave(vr_client *c) { c->inflight.fetch_sub(1); }

// The handle is going: its waits end now (with last error 7, or 8 for a board allocation), so
// close need not wait for them.
void vr_client_cleanup(FILE_OBJECT *f)
{
    vr_client *c = client_of(f);
    if (!c)
        return;
    c->closing.store(1);
    KeSetEvent(&c->closing_event, 0, FALSE);
    for (int i = 0; i < vr.boards; i++) {
        vrant_board *b = vr.board[i];
        vr_synchronized(b, [b, c] { vr_wake_waiters_l(b, c); });
    }
}

// Waits (real time) for the handle's requests in flight to end, then releases its board and its
// memory and forgets it.
void vr_client_close(FILE_OBJECT *f)
{
    vr_client *c;
    {
        std::lock_guard<std::mutex> g(entry_lock);
        c = client_of(f);
        if (f)
            f->FsContext = nullptr;
    }
    if (!c)
        return;
    while (c->inflight.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vr_list_lock(0);
    int i = list_find(f);
    if (i >= 0)
        list_remove(i);
    vrant_board *b = c->board;
    c->board = nullptr;
    if (b)
        release_begin_l(b);
    vr_list_unlock();
    if (b)
        release(b);
    vr_list_lock(0);
    vr_client_memory_free(c);
    vr_list_unlock();
    nt_event_free(&c->closing_event);
    c->~vr_client();
    ExFreePool(c);
}
