// Hardware operation lists: creation, planning and placement, the software and hardware passes,
// and the end operations.  The step types' handlers are in hwops_steps.cpp.
#include "pfvra/si/hwops.h"

#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/si_buffer.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_private.h"

// ---- Stream buffers ----

static void release_host(void *data, void *) { lib_free(data); }
// The argument is the pool the block came from, so the block goes back to that pool even if
// ehm_pool() answers differently later.
static void release_pinned(void *data, void *argument) { pool_free((pool *)argument, data); }
// The argument is not a pointer to anything: it carries the allocation's tag as an integer, as
// stream_buffer_new stored it.
static void release_card(void *data, void *argument) { elm_free(data, (u32)(uintptr_t)argument); }

// Makes an empty buffer of bits bits in one of three places: card memory, the pinned host pool
// (lock set and the pool open), or the plain host pool, whose pages are then locked if lock is
// set. Each choice records the release routine that matches its allocator, so stream_buffer_free
// needs no cases. Null on failure, with nothing left allocated.
stream_buffer *stream_buffer_new(u32 bits, int in_card, int lock, int round)
{
    // Rounds down to whole bytes: 20 bits become 16.
    if (round)
        bits &= ~7u;
    u32 bytes = (bits + 7) / 8;
    // Storage is whole 32-bit words and never empty: 33 bits need 5 bytes and get 8, and 0 bits
    // get 4.
    u32 room = bytes ? (bytes + 3) & ~3u : 4;
    stream_buffer *b = (stream_buffer *)lib_calloc_or_fail(1, sizeof *b);
    if (!b)
        return nullptr;
    b->bits = bits;
    if (in_card) {
        b->data = (u8 *)elm_malloc(-(i32)room, 4, &b->tag);
        b->in_card = 1;
        b->release = release_card;
        b->argument = (void *)(uintptr_t)b->tag;
    } else if (lock && ehm_pool()) {
        b->data = (u8 *)pool_alloc(ehm_pool(), room);
        if (!b->data)
            err_no_memory();
        b->pinned = 1;
        b->release = release_pinned;
        b->argument = ehm_pool();
    } else {
        b->data = (u8 *)lib_alloc_or_fail(room);
        b->release = release_host;
    }
    if (!b->data)
        return lib_free(b), nullptr;
    // A pool block skips the page lock and keeps locked at 0, so freeing it does not try to unlock
    // its pages.
    if (b->pinned)
        return b;
    if (lock && !in_card) {
        if (!si_pages_lock(b->data, room, 1)) {
            lib_free(b->data);
            return lib_free(b), nullptr;
        }
        b->locked = 1;
    }
    return b;
}

// Bytes from the first locked byte to the end of the stream. With bits 24 and lock_offset 8 this
// is 3 - 1 = 2. It can be 0, which is why the callers lock and unlock at least one byte.
static u32 lock_length(const stream_buffer *b) { return (b->bits + 7) / 8 - b->lock_offset / 8; }

// Frees the buffer and its storage at once, so the card must be finished with both; use
// free_behind while commands may still refer to them. Null is accepted.
void stream_buffer_free(stream_buffer *b)
{
    if (!b)
        return;
    // The pages must be unlocked while the storage still exists, hence before the release routine
    // runs.
    if (b->locked)
        si_pages_unlock(b->data + b->lock_offset / 8, lock_length(b) ? lock_length(b) : 1);
    if (b->release)
        b->release(b->data, b->argument);
    lib_free(b);
}

// Replaces the storage but keeps the stream_buffer itself, so pointers to it held by a list or a
// queued callback stay valid. The new data must come from the lib allocator, since release_host
// will free it, and the buffer owns it from here on.
void stream_buffer_adopt(stream_buffer *b, u8 *data, u32 bits)
{
    if (b->locked)
        si_pages_unlock(b->data + b->lock_offset / 8, lock_length(b) ? lock_length(b) : 1);
    if (b->release)
        b->release(b->data, b->argument);
    *b = stream_buffer{};
    b->data = data;
    b->bits = bits;
    b->release = release_host;
}

// Locks a host buffer for the card to read (and write when write is set); card memory needs none.
static int stream_lock(stream_buffer *b, int write)
{
    // These buffers need no new lock; answering 1 without touching the flags makes repeated calls
    // harmless to the lock state.
    if (b->in_card || b->locked || b->pinned)
        return 1;
    u32 n = lock_length(b);
    if (!si_pages_lock(b->data + b->lock_offset / 8, n ? n : 1, write))
        return 0;
    b->locked = 1;
    return 1;
}

// ---- Completion routines ----

static int free_stream_done(command_entry *, void *object)
{
    stream_buffer_free((stream_buffer *)object);
    return 1;
}
// Frees just as the completion routine does, so the buffer is released whichever of the two
// handlers is called.
static void free_stream_drop(command_entry *, void *object) { stream_buffer_free((stream_buffer *)object); }
static const si_callback free_stream_cb = {"free stream buffer", free_stream_done, free_stream_drop};

static int unlock_stream_done(command_entry *, void *object)
{
    stream_buffer *b = (stream_buffer *)object;
    // The flag is tested and then cleared, so a stream_buffer_free that follows does not unlock
    // the same pages again.
    if (b->locked)
        si_pages_unlock(b->data + b->lock_offset / 8, lock_length(b) ? lock_length(b) : 1);
    b->locked = 0;
    return 1;
}
static void unlock_stream_drop(command_entry *e, void *object) { unlock_stream_done(e, object); }
static const si_callback unlock_stream_cb = {"unlock stream buffer", unlock_stream_done, unlock_stream_drop};

u32 hwops_cb_free_stream(void) { return si_callback_id(&free_stream_cb); }
u32 hwops_cb_unlock_stream(void) { return si_callback_id(&unlock_stream_cb); }

int hwops_behind(command_queue *q, u32 cb, void *object)
{
    return si_queue_callback_or_run(q, cb, object, 0, 0);
}

// ---- The type table ----

extern const hwops_type hwops_builtin_types[HWOPS_TYPES];   // hwops_steps.cpp
static hwops_type types[HWOPS_TYPES];
static int types_ready;

static void types_init(void)
{
    if (types_ready)
        return;
    // A slot is filled only if it has none of its three main handlers.
    for (u32 t = 0; t < HWOPS_TYPES; t++)
        if (!types[t].plan && !types[t].emit && !types[t].software)
            types[t] = hwops_builtin_types[t];
    types_ready = 1;
}

// Replaces a type's handlers for every list, as the table is shared, and returns the old entry so
// the caller can put it back. The builtin table is loaded first; otherwise the returned entry
// could be empty. Type numbers wrap at HWOPS_TYPES.
hwops_type hwops_set_type(u32 type, const hwops_type *t)
{
    types_init();
    hwops_type old = types[type % HWOPS_TYPES];
    types[type % HWOPS_TYPES] = *t;
    return old;
}

const hwops_type *hwops_get_type(u32 type)
{
    types_init();
    return &types[type % HWOPS_TYPES];
}

// ---- Lists and steps ----

int hwops_fail(hwops *l)
{
    l->status = 0;
    return 0;
}

// Adds a zeroed step at the tail and returns it for the caller to fill in. Null when the list has
// already failed or memory runs out, and the latter fails the list too, so a chain of appends can
// be checked once through status.
hwops_step *hwops_append(hwops *l, u32 type, int hardware, int in_place, int sink)
{
    if (!l->status)
        return nullptr;
    hwops_step *s = (hwops_step *)lib_calloc_or_fail(1, sizeof *s);
    if (!s)
        return hwops_fail(l), nullptr;
    s->list = l;
    s->type = type;
    s->hardware = (u8)hardware;
    s->in_place = (u8)in_place;
    s->sink = (u8)sink;
    if (l->tail)
        l->tail->next = s;
    else
        l->head = s;
    l->tail = s;
    return s;
}

int hwops_has_processing(const hwops *l)
{
    for (const hwops_step *s = l->head; s; s = s->next)
        if (s->type != HWOPS_STORE)
            return 1;
    return 0;
}

void hwops_step_release(hwops_step *s)
{
    const hwops_type *t = hwops_get_type(s->type);
    if (t->release)
        t->release(s);
    lib_free(s);
}

// Unlinks s (found after prev, or at the head when prev is null) and releases it.
static void unlink_step(hwops *l, hwops_step *prev, hwops_step *s)
{
    if (prev)
        prev->next = s->next;
    else
        l->head = s->next;
    // When the only step goes, prev is null and so tail becomes null with head; hwops_append
    // relies on that to start the list again.
    if (l->tail == s)
        l->tail = prev;
    hwops_step_release(s);
}

void hwops_remove_head(hwops *l)
{
    if (l->head)
        unlink_step(l, nullptr, l->head);
}

static hwops *list_new(void)
{
    hwops *l = (hwops *)lib_calloc_or_fail(1, sizeof *l);
    if (!l)
        return nullptr;
    l->refs = 1;
    l->status = 1;
    // Nothing is queued yet, so a wait on a fresh list returns at once.
    l->idle = 1;
    l->queue = si_work_queue();
    return l;
}

// Starts a list whose input is the caller's data, without copying it. The buffer is marked
// caller_owned, which keeps the passes from writing into it, and the release routine runs when the
// buffer is freed. If creation fails the release routine is not called, so the caller still holds
// the data.
hwops *hwops_create(const void *data, u32 bit_offset, u32 bit_length, void (*release)(void *, void *),
                    void *argument)
{
    hwops *l = list_new();
    stream_buffer *b = l ? (stream_buffer *)lib_calloc_or_fail(1, sizeof *b) : nullptr;
    if (!b)
        return lib_free(l), nullptr;
    b->caller_owned = 1;
    b->data = (u8 *)data;
    // The stream's length counts from data, not from the offset. For offset 12 and length 10 the
    // end is bit 22, rounded up to 24, and lock_offset is 8, so only bytes 1 and 2 get locked.
    b->bits = (u32)(((u64)bit_offset + bit_length + 7) / 8 * 8);
    b->lock_offset = bit_offset / 8 * 8;
    b->release = release;
    b->argument = argument;
    l->cur = b;
    l->bits = bit_length;
    l->offset = bit_offset;
    return l;
}

// The source of a list over a card buffer: released through the buffer's unmap or map count.
static void release_buffer_source(void *, void *argument)
{
    hwops *l = (hwops *)argument;
    card_buffer *cb = l->source;
    // Cleared before anything is released, so a second call finds null and does nothing.
    l->source = nullptr;
    if (!cb)
        return;
    if (l->source_card) {
        if (cb->ops->unmap)
            cb->ops->unmap(cb);
    } else {
        card_buffer_unpixels(cb);
    }
    card_buffer_drop(cb);
}

// Starts a list over a card buffer, by card address when it has one and by host pixels otherwise.
// The mapping taken here and the added reference are both given back by release_buffer_source. On
// failure the mapping is undone here, since hwops_create does not call the release routine then.
hwops *hwops_create_on_buffer(card_buffer *cb, u32 bit_offset, u32 bit_length)
{
    u32 address = 0;
    u8 *data = nullptr;
    int card = cb->ops->card_address && cb->ops->card_address(cb, 0, &address);
    if (card && !address && cb->ops->unmap)
        cb->ops->unmap(cb);   // pinned, but the data lives only on the host
    card = card && address;
    if (card) {
        // For card streams data holds a card address in pointer form; the processor must not read
        // through it.
        data = (u8 *)(uintptr_t)address;
    } else if (!(data = (u8 *)card_buffer_pixels(cb))) {
        return nullptr;
    }
    hwops *l = hwops_create(data, bit_offset, bit_length, release_buffer_source, nullptr);
    if (!l) {
        if (card && cb->ops->unmap)
            cb->ops->unmap(cb);
        else if (!card)
            card_buffer_unpixels(cb);
        return nullptr;
    }
    // The release routine needs the list, which did not exist when hwops_create was called. The
    // list must therefore outlive this buffer.
    l->cur->argument = l;
    l->cur->in_card = (u8)card;
    l->source = cb;
    l->source_card = card;
    cb->refcount++;
    if (card && !card_buffer_is_plain(cb))
        l->queue = si_queue(SI_QUEUE_MAIN);
    return l;
}

// ---- Planning ----

// A window step directly before a final strip sink moves its start and count into the sink.
static void merge_window(hwops *l)
{
    hwops_step *prev = nullptr, *s = l->head;
    // Stops at the step before the tail. An empty list or a single step has no such step and
    // returns below.
    while (s && s->next && s->next != l->tail)
        prev = s, s = s->next;
    if (!s || !s->next || s->type != HWOPS_WINDOW || l->tail->type != HWOPS_STRIP_SINK)
        return;
    l->tail->arg[4] = s->arg[0];
    l->tail->arg[5] = s->arg[1];
    // Tells the sink that slots 4 and 5 hold a window, as a start of 0 would look the same as
    // none.
    l->tail->arg[6] = 1;
    unlink_step(l, prev, s);
}

static void make_software(hwops_step *s)
{
    s->hardware = 0;
    s->out_card = 0;
}

// Which steps run on the card and where each output lives.
static void place(hwops *l)
{
    // last is the kind of the latest non-sink step, last_hw the latest hardware step, and pending
    // the first sink after a hardware step whose side is not settled until the next non-sink step
    // is seen.
    enum { NONE, SOFT, HARD } last = NONE;
    hwops_step *pending = nullptr, *last_hw = nullptr;
    int prev_card = l->cur && l->cur->in_card;
    for (hwops_step *s = l->head; s; s = s->next) {
        if (s->sink) {
            s->out_card = (u8)prev_card;
            if (s->type != HWOPS_STRIP_SINK) {
                // With no hardware step directly before it, the sink's input is made by software
                // or is the list's source, so it runs in software.
                if (last != HARD)
                    make_software(s);
                else if (!pending)
                    pending = s;
            }
            continue;
        }
        if (s->hardware) {
            s->out_card = 1;
            // Card work follows, so the sinks in between keep their hardware placement.
            pending = nullptr;
            last = HARD;
            last_hw = s;
        } else {
            s->out_card = 0;
            // A software step has to read its input from host memory. For hardware A, sink B,
            // software C: A's output is first placed on the card, then moved to the host here, and
            // B is turned into a software step.
            if (last_hw)
                last_hw->out_card = 0;
            for (hwops_step *p = pending; p && p != s; p = p->next)
                if (p->sink && p->type != HWOPS_STRIP_SINK)
                    make_software(p);
            pending = nullptr;
            last = SOFT;
        }
        prev_card = s->out_card;
    }
    // A kept result must end in host memory, so the end of the list is treated as if a software
    // step followed.
    if (l->keep) {
        if (last_hw)
            last_hw->out_card = 0;
        for (hwops_step *p = pending; p; p = p->next)
            if (p->sink && p->type != HWOPS_STRIP_SINK)
                make_software(p);
    }
}

// Places the steps, then asks each type's plan handler for a cost, passing the input size and side
// left by the step before. A cost of 0 means the step has nothing to do and it is unlinked. Each
// remaining step adds its cost plus a fixed 100 to the total. Placement comes first because the
// handlers are told where their input lives.
static int plan(hwops *l, u32 *total)
{
    u32 cost = 0, bits = l->bits;
    *total = 0;
    place(l);
    int prev_card = l->cur && l->cur->in_card;
    hwops_step *prev = nullptr, *s = l->head;
    while (s) {
        const hwops_type *t = hwops_get_type(s->type);
        if (!t->plan)
            return err_issue_d(HWOPS_ERR_STEP, (i32)s->type), hwops_fail(l);
        if (!t->plan(s, &cost, prev_card, bits))
            return hwops_fail(l);
        if (cost) {
            *total += cost + 100;
            bits = s->out_bits;
            prev_card = s->out_card;
            prev = s, s = s->next;
            continue;
        }
        // Dropped: the sinks that follow read what the step before it made.
        for (hwops_step *p = s->next; p && p->sink && p->out_card != prev_card; p = p->next)
            p->out_card = (u8)prev_card;
        // Read before unlink_step frees s. bits, prev_card and prev stay as they are, so the next
        // step is planned on the dropped step's input.
        hwops_step *next = s->next;
        unlink_step(l, prev, s);
        s = next;
    }
    return 1;
}

// ---- Passes ----

static int software_pass(hwops *l)
{
    stream_buffer *cur = l->cur, *spare = nullptr;
    while (l->status && l->head && !l->head->hardware) {
        hwops_step *s = l->head;
        stream_buffer *out = nullptr;
        if (!s->sink) {
            // In-place work needs a buffer the list owns that also holds the output; otherwise the
            // flag is cleared so that the handler knows it has a separate output.
            if (cur->caller_owned || !s->in_place || cur->bits < s->out_bits) {
                s->in_place = 0;
                if (spare && spare->bits >= s->out_bits) {
                    out = spare;
                } else {
                    stream_buffer_free(spare);
                    spare = nullptr;
                    out = stream_buffer_new(s->out_bits, 0, 0, 0);
                    if (!out) {
                        hwops_fail(l);
                        break;
                    }
                }
                if (cur->caller_owned)
                    cur->free_after = 1;
            } else {
                stream_buffer_free(spare);
                spare = nullptr;
                out = cur;
            }
        }
        const hwops_type *t = hwops_get_type(s->type);
        if (!t->software || !t->software(s, cur, out, l->bits, l->offset))
            hwops_fail(l);
        if (!s->sink) {
            // Outputs start at bit 0; only the list's original input can have an offset. Sinks
            // produce no stream and leave both values alone.
            l->offset = 0;
            l->bits = s->out_bits;
            if (out == cur) {
                spare = out == spare ? nullptr : spare;
            } else if (cur->free_after) {
                // The caller's data is never recycled as a spare; it goes back to its owner as
                // soon as the first step has read it.
                stream_buffer_free(cur);
                cur = out;
                if (spare == out)
                    spare = nullptr;
            } else {
                stream_buffer *t2 = cur;
                cur = out;
                spare = t2;
            }
        }
        hwops_remove_head(l);
    }
    if (spare && spare != cur)
        stream_buffer_free(spare);
    l->cur = cur;
    return l->status;
}

// Frees b once the card has passed everything queued so far.
static void free_behind(hwops *l, stream_buffer *b)
{
    if (b)
        hwops_behind(l->queue, hwops_cb_free_stream(), b);   // or at once, after waiting
}

// Whether the card may write a step's output over its input. Both must be on the same side, and
// for host memory the chip must be newer than revision 0x100, as such a command reads and writes
// host memory at once.
static int card_in_place(const hwops *l, const hwops_step *s, const stream_buffer *cur)
{
    return !cur->caller_owned && s->in_place && cur->in_card == s->out_card && cur->bits >= s->out_bits &&
           (cur->in_card || card_revision > 0x100);
}

// Older chips cannot read and write host memory in one command: the stream goes to card memory.
static stream_buffer *stage_to_card(hwops *l, stream_buffer *cur)
{
    // Whole bytes covering the stream. At offset 19 with 10 bits this is (10 + 3 + 7) / 8 = 2
    // bytes, copied from byte 2, and the offset left is 3.
    u32 bytes = (l->bits + l->offset % 8 + 7) / 8;
    stream_buffer *c = stream_buffer_new(8 * bytes, 1, 0, 0);
    command_entry *e = c ? si_queue_reserve(l->queue, 1) : nullptr;
    if (!e) {
        stream_buffer_free(c);
        return nullptr;
    }
    si_entry_transfer(e, SI_XFER_BYTES, (u32)(uintptr_t)(cur->data + l->offset / 8), (u32)(uintptr_t)c->data, bytes);
    // The host stream is freed by the transfer's own callback, so the caller must use the returned
    // buffer and drop its pointer to cur.
    si_entry_callback(l->queue, e, hwops_cb_free_stream(), cur);
    si_queue_commit(l->queue, 1);
    l->offset %= 8;
    return c;
}

// The largest card output among the hardware steps at the head. Sizing the first buffer for it
// lets later steps reuse it: outputs of 800, 3200 and 1600 bits all fit in one of 3200. 0 when no
// step writes to the card.
static u32 card_output_size(const hwops *l)
{
    u32 a = 0;
    for (const hwops_step *s = l->head; s && s->hardware; s = s->next)
        if (!s->sink && s->out_card && s->out_bits > a)
            a = s->out_bits;
    return a;
}

// A host stream the card cannot address (above 4 GiB) is copied into card-reachable host memory;
// the original goes back to its owner at once.  So is a stream of up to HWOPS_PIN_COPY_MAX bytes
// not yet locked when the host pool is open: its blocks are locked already (and kept across
// strips by the card layer), and copying a strip there costs a fraction of locking the stream's
// pages, which asks the driver to probe and pin every page.
#define HWOPS_PIN_COPY_MAX 2097152u
static stream_buffer *copy_reachable(hwops *l, stream_buffer *cur)
{
    u32 bytes = (l->offset % 8 + l->bits + 7) / 8;
    if (cur->in_card || cur->pinned || cur->locked)
        return cur;
    if (hwops_reachable(cur->data + l->offset / 8, bytes) && !(ehm_pool() && bytes <= HWOPS_PIN_COPY_MAX))
        return cur;
    stream_buffer *n = stream_buffer_new(8 * bytes, 0, 1, 0);
    if (!n)
        return nullptr;
    memcpy(n->data, cur->data + l->offset / 8, bytes);
    l->offset %= 8;
    stream_buffer_free(cur);
    return n;
}

// Queues commands for the hardware steps at the head, without waiting for them. Buffers alternate
// as in software_pass, but the card may not have read them yet, so they are freed by callbacks
// behind the queued work. The pass ends at a software step, a failure or a step with size_check.
static int hardware_pass(hwops *l)
{
    if (!l->head || !l->head->hardware)
        return 1;
    u32 a = card_output_size(l);
    stream_buffer *cur = copy_reachable(l, l->cur), *out = nullptr;
    if (!cur)
        return hwops_fail(l);
    // Stored before locking, because copy_reachable may have freed the old buffer and a failure
    // must leave the list with the valid one.
    l->cur = cur;
    if (!stream_lock(cur, 0))
        return hwops_fail(l);
    int stopped = 0;
    while (l->status && l->head && l->head->hardware) {
        hwops_step *s = l->head;
        stream_buffer *dst = nullptr;
        if (!s->sink) {
            if (card_in_place(l, s, cur)) {
                dst = cur;
            } else {
                s->in_place = 0;
                if (!out || out->in_card != s->out_card || out->bits < s->out_bits) {
                    // Earlier commands may still use the unsuitable buffer, so it is freed behind
                    // them and not directly.
                    free_behind(l, out);
                    out = s->out_card ? stream_buffer_new(a > s->out_bits ? a : s->out_bits, 1, 0, 0)
                                      : stream_buffer_new(s->out_bits, 0, 1, s->type == HWOPS_JPEG_ENCODE);
                    if (!out) {
                        hwops_fail(l);
                        break;
                    }
                }
                dst = out;
                if (card_revision <= 0x100 && !cur->in_card && !out->in_card) {
                    stream_buffer *c = stage_to_card(l, cur);
                    if (!c) {
                        hwops_fail(l);
                        break;
                    }
                    cur = c;
                    cur->free_after = 1;
                }
            }
        }
        if (s->size_check) {
            // The input and its position are recorded before emit, as l->bits and l->offset are
            // overwritten below. From here the list owns this buffer through jpeg_source and
            // release_steps frees it.
            l->jpeg_source = cur;
            l->jpeg_bits = l->bits;
            l->jpeg_offset = l->offset;
        } else if (!s->sink && (cur->caller_owned || (!s->in_place && (cur->in_card != dst->in_card || a == 0)))) {
            // The input cannot serve as a later output: it is the caller's, lies on the other side
            // from the output, or no card output is planned in this pass.
            cur->free_after = 1;
        }
        const hwops_type *t = hwops_get_type(s->type);
        if (!t->emit || !t->emit(l->queue, s, cur, dst, l->bits, l->offset)) {
            hwops_fail(l);
            break;
        }
        if (!s->sink) {
            l->bits = s->out_bits;
            l->offset = 0;
            if (dst != cur) {
                if (cur->free_after && !s->size_check) {
                    free_behind(l, cur);
                    cur = dst;
                    // dst is now the input. Leaving it in out would let the next step write over
                    // what it reads.
                    out = nullptr;
                } else {
                    stream_buffer *t2 = cur;
                    cur = dst;
                    out = t2;
                }
            }
        }
        if (s->size_check) {
            // The step stays at the head and its input must survive, so the freeing and unlocking
            // after the loop are skipped: out may be that very input.
            stopped = 1;
            break;
        }
        hwops_remove_head(l);
    }
    if (!stopped) {
        free_behind(l, out);
        if (!cur->in_card && cur->locked)
            si_queue_callback_or_run(l->queue, hwops_cb_unlock_stream(), cur, 0, 0);
    }
    l->cur = cur;
    l->idle = 0;
    // Taken after the callbacks above are queued, so that hwops_wait covers them as well as the
    // commands. This also runs after a failure, since some commands may already be queued.
    l->done_seq = si_queue_position(l->queue);
    return l->status;
}

// ---- Running and ending ----

int hwops_run(hwops *l, int keep, u32 *cost_out)
{
    if (!l->status)
        return 0;
    l->keep = keep;
    if (!keep)
        merge_window(l);
    u32 cost;
    if (!plan(l, &cost))
        return 0;
    // Stays set only if a kept list has nothing but sinks, or no steps, after planning. The result
    // would then be the source itself, so it is copied into a buffer of the list's own.
    int copy_out = keep;
    for (hwops_step *s = l->head; s; s = s->next)
        if (!s->sink)
            copy_out = 0;
    // Read now because the passes remove the steps.
    u32 last = l->tail ? l->tail->out_bits : l->bits;
    if (!si_queue_poll(l->queue))
        return hwops_fail(l);
    if (software_pass(l))
        hardware_pass(l);
    if (l->status && !l->head && !keep && l->cur) {
        if (!hwops_behind(l->queue, hwops_cb_free_stream(), l->cur))
            hwops_fail(l);
        l->cur = nullptr;
        l->idle = 0;
        l->done_seq = si_queue_position(l->queue);
    }
    if (l->status && copy_out && l->cur) {
        hwops_wait(l);
        stream_buffer *n = stream_buffer_new(last, 0, 0, 0);
        if (!n)
            return hwops_fail(l);
        memcpy(n->data, l->cur->data + l->offset / 8, last / 8);
        // The copy is charged a quarter unit per byte: 8000 bits are 1000 bytes and add 250.
        cost += last / 32;
        stream_buffer_free(l->cur);
        l->cur = n;
        l->offset = 0;
        l->bits = last;
    }
    // A stream shorter than a byte has no cost per byte: report 0 rather than divide by zero.
    if (cost_out)
        *cost_out = last / 8 ? cost / (last / 8) : 0;
    return l->status;
}

void hwops_wait(hwops *l)
{
    while (!l->idle) {
        // Set before waiting: if work done during the wait queues more and clears idle again, the
        // loop waits for that too.
        l->idle = 1;
        if (!si_queue_wait(l->queue, l->done_seq))
            hwops_fail(l);
    }
}

static void release_steps(hwops *l)
{
    while (l->head)
        hwops_remove_head(l);
    // Both pointers can name the same buffer, which must be freed once. Clearing them below lets
    // hwops_finish call this before hwops_release, which calls it again.
    if (l->cur && l->cur != l->jpeg_source)
        stream_buffer_free(l->cur);
    stream_buffer_free(l->jpeg_source);
    l->cur = nullptr;
    l->jpeg_source = nullptr;
}

// Runs whatever steps remain. Each turn first waits, because a software step reads what the card
// wrote, and then makes one software and one hardware pass. Without wait, the last commands may
// still be running on return, unless the list failed, in which case it is waited for and emptied.
int hwops_complete_all(hwops *l, int wait)
{
    while (l->status && l->head) {
        hwops_wait(l);
        if (l->status && software_pass(l))
            hardware_pass(l);
    }
    if (l->status && !l->keep && l->cur) {
        free_behind(l, l->cur);
        l->cur = nullptr;
        l->idle = 0;
        l->done_seq = si_queue_position(l->queue);
    }
    if (wait || !l->status) {
        hwops_wait(l);
        if (!l->status)
            release_steps(l);
    }
    return l->status;
}

void hwops_release(hwops *l)
{
    if (!l || --l->refs > 0)
        return;
    // Queued callbacks hold pointers to the list's buffers, and release_buffer_source uses the
    // list itself, so nothing may be freed before they have run.
    hwops_wait(l);
    release_steps(l);
    lib_free(l);
}

// Finishes the list and hands its kept stream to the caller, giving up the caller's reference in
// either case. data stays null after a failure or when the list was not run with keep.
int hwops_take_result(hwops *l, u8 **data, u32 *bytes)
{
    *data = nullptr;
    *bytes = 0;
    int ok = hwops_complete_all(l, 1);
    if (ok && l->keep && l->cur) {
        stream_buffer *c = l->cur;
        if (c->caller_owned || c->in_card || c->locked || c->pinned || l->offset) {
            // The caller frees the result to the pool: hand over a plain pool copy.
            stream_buffer *n = stream_buffer_new(l->bits, 0, 0, 0);
            if (!n) {
                ok = hwops_fail(l);
            } else {
                memcpy(n->data, c->data + l->offset / 8, (l->bits + 7) / 8);
                stream_buffer_free(c);
                l->cur = c = n;
                l->offset = 0;
            }
        }
        if (ok) {
            *data = c->data + l->offset / 8;
            *bytes = l->bits / 8;
            // Frees only the buffer record; the bytes now belong to the caller. Clearing l->cur
            // keeps release_steps from freeing them.
            lib_free(c);
            l->cur = nullptr;
        }
    }
    hwops_release(l);
    return ok;
}

int hwops_complete(hwops *l)
{
    int ok = hwops_complete_all(l, 0);
    hwops_release(l);
    return ok;
}

// Ends a list without running its remaining steps: waits for what is queued, drops the rest and
// gives up the reference. The status is read before hwops_release, which may free the list.
int hwops_finish(hwops *l)
{
    int status = l->status;
    hwops_wait(l);
    int waited = l->status;
    release_steps(l);
    hwops_release(l);
    return status && waited;
}
