// Interpreter heap: allocator with size classes, object list, atom table and collector.
//
// Size classes: class 1 blocks hold QEL_CLASS1 bytes, class 2 blocks QEL_CLASS2 bytes, class 0 is
// anything larger.  The two small classes keep LIFO free lists that object records are recycled
// through; every block taken from the pool carries an 8-byte header holding its class.  The
// allocation counter grows with each request; when it passes the collection limit (the live size
// found by the last collection, at least 2048) a collection runs first.
//
// Freed small blocks, whether object records or owned tables, go on their class's list and are
// handed out again by both qel_obj_alloc and qel_alloc, so a program that keeps creating and
// dropping small values (call frames, argument tables) does not go through the library pool.
// A collection keeps up to FREE_KEEP blocks per list and gives only the rest back, which bounds
// what sits idle on the lists while the usual case reuses blocks across collections.
//
// The mark phase uses an explicit stack, so a chain of a million nested arrays is marked without
// recursion.  Each object is pushed at most once (its mark bit is set on push), so a stack with
// room for every listed object never overflows.
#include "pfvra/qel/qel_obj.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_types.h"
#include "platform/win32/w32_profile.h"

namespace {

constexpr u32 QEL_CLASS1 = 32;
constexpr u32 QEL_CLASS2 = 64;
constexpr u32 BLOCK_HEADER = 16;  // keeps the payload 16-byte aligned
constexpr u32 MIN_LIMIT = 2048;
constexpr u32 COLLECT_FLOOR = 128 * 1024;
constexpr u32 FREE_KEEP = 1024;  // blocks per class list kept over a collection (about 80 KB at most)
constexpr u32 TEXT_BUF_MAX = 1u << 26;
constexpr size_t ALLOC_MAX = 1u << 30;

const u32 atom_sizes[] = {61,       127,      251,      509,       1021,      2039,      4093,
                          8191,     16381,    32749,    65521,     131071,    262139,    524287,
                          1048573,  2097143,  4194301,  8388607,   16777213,  33554393,  67108859,
                          134217689, 268435399, 536870909, 1073741789};
constexpr u32 ATOM_SIZES = (u32)(sizeof atom_sizes / sizeof atom_sizes[0]);

// Remainders by the table sizes without a division (each probe chain starts with one, and a
// division is slower than the rest of a short probe): with m = 2^64 / size rounded up, the
// remainder of a 32-bit h is the high word of (m * h mod 2^64) * size.  Exact for every 32-bit h
// and size.
struct atom_divisor {
    u32 size;
    u64 m;
};
constexpr atom_divisor atom_divisor_of(u32 size) { return {size, ~0ull / size + 1}; }
constexpr u32 atom_mod(u32 h, const atom_divisor &d)
{
    return (u32)(((unsigned __int128)(d.m * h) * d.size) >> 64);
}

struct free_block {
    free_block *next;
};

// An atom table slot: the object and its hash as it was entered, side by side, so a search
// passes over entries of other hashes without reading their objects, and a probe or an
// insertion touches one cache line.  A slot is in use only while its generation is the table's
// (atom_gen): a collection that rebuilds the table starts a new generation, which empties every
// slot at once without writing the table; the objects left in old slots are never read.
struct atom_slot {
    qel_obj *obj;
    u32 hash;
    u32 gen;
};

struct heap_state {
    int ready;
    free_block *free_list[3];  // [1] and [2] used
    u32 free_count[3];         // blocks on each list
    u64 counter;
    u32 limit;
    int collecting;
    u64 bytes_in_use;
    u32 collections;

    qel_obj **list;  // object list
    u32 list_count;
    u32 list_cap;

    atom_slot *atoms;  // atom table
    u32 atom_count;
    u32 atom_size_idx;

    qel_obj **mark_stack;  // kept from one collection to the next, grown when the list outgrows it
    u32 mark_top;
    u32 mark_cap;
    u64 mark_live;         // bytes and atoms marked so far by the collection under way
    u32 mark_atoms;

    qel_obj **residents;  // resident atoms entered in the table (not in the object list)
    u32 resident_count;
    u32 resident_cap;

    u64 collect_bytes;  // the counter's bound: the limit, but at least COLLECT_FLOOR
    u32 atom_max;       // the most atoms the table holds: half its slots
    u32 atoms_kept;     // atoms the last collection left
};

heap_state H;
char msgbuf[1024];

// Int atoms recently found or made, by the low bits of their value: most ints a script makes are
// made again soon (counters, sums, indices), and this finds them without a table search.  An
// entry always names a live atom: it is cleared when its int leaves the atom table.
// Each entry keeps the value beside the atom, so a look-up reads no object that is not the answer.
using int_entry = qel_int_cache_entry;
qel_int_cache_entry &int_cache_entry(i32 value) { return qel_int_cache[(u32)value & (QEL_INT_CACHE - 1)]; }
// Whether every entry is empty, so that a clear need not write the table: at the start of the
// process it is (the table is in zero-filled memory), and clearing it then would only make its
// 64 KB resident page by page before the first script runs.
bool int_cache_blank = true;
void int_cache_set(qel_obj *o)
{
    i32 v = ((qel_int *)o)->value;
    int_cache_entry(v) = int_entry{o, v};
    int_cache_blank = false;
}
void int_cache_forget(qel_obj *o)
{
    if (o->tcode == QEL_T_INT) {
        int_entry &e = int_cache_entry(((qel_int *)o)->value);
        if (e.atom == o)
            e.atom = nullptr;
    }
}
long fail_nth = -1;  // allocations to let through before failing starts (tests); -1: never
bool failing;
bool fail_armed;  // a failure is set up or under way: the allocators' shortcuts stand aside

// Lets tests make the interpreter's allocations fail from the Nth on.
bool injected(void)
{
    if (failing)
        return true;
    if (fail_nth < 0)
        return false;
    failing = fail_nth-- == 0;
    return failing;
}

// Allocation between collections: the collection limit, but never less than COLLECT_FLOOR, so a
// program with a small live set does not spend its time marking the same few objects.
u64 collect_at(void) { return H.collect_bytes; }
void set_limit(u32 limit)
{
    H.limit = limit;
    H.collect_bytes = limit > COLLECT_FLOOR ? limit : COLLECT_FLOOR;
}

u32 class_bytes(int cls) { return cls == 1 ? QEL_CLASS1 : QEL_CLASS2; }

void *block_of(void *payload) { return (char *)payload - BLOCK_HEADER; }
int class_of(void *payload) { return *(int *)block_of(payload); }
u32 size_of(void *payload) { return *(u32 *)((char *)block_of(payload) + 4); }

void *pool_take(size_t n, int cls)
{
    u32 bytes = cls ? class_bytes(cls) : (u32)n;
    char *b = (char *)lib_alloc(bytes + BLOCK_HEADER);
    if (!b)
        return nullptr;
    *(int *)b = cls;
    *(u32 *)(b + 4) = bytes;
    H.bytes_in_use += bytes + BLOCK_HEADER;
    return b + BLOCK_HEADER;
}

void pool_give(void *payload)
{
    H.bytes_in_use -= size_of(payload) + BLOCK_HEADER;
    lib_free(block_of(payload));
}

// Blocks on the lists stay counted in bytes_in_use: they are held from the pool.
void *list_pop(int cls)
{
    free_block *b = H.free_list[cls];
    if (b) {
        H.free_list[cls] = b->next;
        H.free_count[cls]--;
    }
    return b;
}

void list_push(void *payload, int cls)
{
    free_block *b = (free_block *)payload;
    b->next = H.free_list[cls];
    H.free_list[cls] = b;
    H.free_count[cls]++;
}

// A small block from its list, else from the pool.  Injected failures apply to both, so the
// allocation-failure tests reach every caller's failure path whatever the lists hold.
void *block_take(size_t n, int cls)
{
    if (injected())
        return nullptr;
    void *p = cls ? list_pop(cls) : nullptr;
    return p ? p : pool_take(n, cls);
}

u32 atom_size(void) { return atom_sizes[H.atom_size_idx]; }
u32 prev_slot(u32 i, u32 size) { return i ? i - 1 : size - 1; }

// The generation of the slots in use; never 0, the generation of a new table's slots and of a
// slot emptied by a removal.
u32 atom_gen = 1;
inline bool slot_used(const atom_slot &s) { return s.gen == atom_gen; }

// Empties every slot of the table: a new generation, or when the count wraps, zeroed slots.
void atom_clear_all(void)
{
    if (++atom_gen == 0) {
        memset(H.atoms, 0, atom_size() * sizeof(atom_slot));
        atom_gen = 1;
    }
}

constexpr u32 ATOM_ENTRY = (u32)sizeof(atom_slot);

// The divisor of the table now in use, and of the next size while the table grows into it.
atom_divisor atom_div = atom_divisor_of(atom_sizes[0]), atom_next_div;

u32 atom_home(u32 h, u32 size)
{
    return atom_mod(h, size == atom_div.size ? atom_div : atom_next_div);
}

// Slot holding o (by identity), or the empty slot where an object equal to o would go; *hit says
// which.  Equal means same hash, same type record and cmp 0.
u32 atom_probe(const atom_slot *tab, u32 size, const qel_obj *o, int by_identity, int *hit)
{
    u32 h = qel_hash(o), i = atom_home(h, size);
    while (slot_used(tab[i])) {
        qel_obj *e = tab[i].obj;
        if (by_identity ? e == o : (tab[i].hash == h && e->type == o->type && qel_cmp(e, o) == 0)) {
            *hit = 1;
            return i;
        }
        i = prev_slot(i, size);
    }
    *hit = 0;
    return i;
}

// Enters o, with hash h, at the first free slot of its chain (o is known not to be there).
void atom_put_hashed(atom_slot *tab, u32 size, qel_obj *o, u32 h)
{
    u32 i = atom_home(h, size);
    while (slot_used(tab[i]))
        i = prev_slot(i, size);
    tab[i] = atom_slot{o, h, atom_gen};
}

void atom_put(atom_slot *tab, u32 size, qel_obj *o) { atom_put_hashed(tab, size, o, qel_hash(o)); }

constexpr u32 GROW_AHEAD = 8;

// Replaces the table by the size of index idx (a larger one), entering every atom again.  Fails
// (table unchanged) when there is no such size or no memory, so the table never fills up.
__attribute__((noinline)) int atom_grow_to(u32 idx)
{
    if (idx >= ATOM_SIZES)
        return 0;
    u32 old_size = atom_size(), new_size = atom_sizes[idx];
    atom_next_div = atom_divisor_of(new_size);
    atom_slot *tab = injected() ? nullptr : (atom_slot *)lib_calloc(new_size, ATOM_ENTRY);
    if (!tab)
        return 0;
    // The entered hashes serve again: no atom is read.
    // The new home slots lie anywhere in the new table: each is asked for a few entries ahead.
    const atom_slot *old = H.atoms;
    for (u32 i = 0; i < old_size; i++) {
        if (i + GROW_AHEAD < old_size && slot_used(old[i + GROW_AHEAD]))
            __builtin_prefetch(&tab[atom_mod(old[i + GROW_AHEAD].hash, atom_next_div)], 1);
        if (slot_used(old[i]))
            atom_put_hashed(tab, new_size, old[i].obj, old[i].hash);
    }
    lib_free(H.atoms);
    H.atoms = tab;
    H.atom_size_idx = idx;
    H.atom_max = new_size / 2;
    atom_div = atom_next_div;
    return 1;
}

int atom_grow(void) { return atom_grow_to(H.atom_size_idx + 1); }

// Makes room for one more atom; the table stays at most half full.
inline int atom_room(void)
{
    if (H.atom_count < H.atom_max)
        return 1;
    return atom_grow();
}

// Table sizes (indices into atom_sizes: 4093 and 8191 slots) that an int constructor keeps by
// collecting instead of growing, when that is likely to free most of the table: a loop that makes
// a new int each pass and drops the last one then enters and finds its ints in a table of 64 or
// 128 KB that stays in the caches, instead of one many times larger that each collection cycle
// fills afresh.
constexpr u32 ATOM_KEEP_FIRST = 6, ATOM_KEEP_LAST = 7;

// atom_room for the int constructors, which may collect anyway (they allocate).  A full table of
// a size kept collects first when more than half its atoms came since the last collection and
// as many bytes were allocated since as half what that collection found alive (so marking costs
// no more than the allocation did, however large the live set), and grows only when the
// collection left it more than a quarter full.
__attribute__((noinline)) int atom_room_collecting(void)
{
    bool kept = H.atom_size_idx >= ATOM_KEEP_FIRST && H.atom_size_idx <= ATOM_KEEP_LAST;
    if (kept && H.ready && !H.collecting && !fail_armed && H.atom_count > H.atoms_kept &&
        H.atom_count - H.atoms_kept > H.atom_count / 2 && H.counter * 2 >= H.limit) {
        qel_collect();
        if (H.atom_count <= H.atom_max / 2)
            return 1;
    }
    return atom_room();
}

// Removes slot i and moves later members of its probe chain (downward, wrapping) into the gap.
void atom_remove_slot(atom_slot *tab, u32 size, u32 i)
{
    tab[i] = atom_slot{};
    u32 gap = i;
    for (u32 k = prev_slot(i, size); slot_used(tab[k]); k = prev_slot(k, size)) {
        // Distances back from the entry's home slot (all indices are below size).
        u32 home = atom_home(tab[k].hash, size);
        u32 d_gap = home + size - gap, d_k = home + size - k;
        d_gap -= d_gap >= size ? size : 0;
        d_k -= d_k >= size ? size : 0;
        if (d_gap < d_k) {
            tab[gap] = tab[k];
            tab[k] = atom_slot{};
            gap = k;
        }
    }
}

// Room for one more entry in a list of count pointers with room for *cap: the room doubles (plus
// more).  1, or 0 when it cannot grow.
int ptr_list_room(qel_obj ***list, u32 count, u32 *cap, u32 more)
{
    if (count < *cap)
        return 1;
    if (*cap > (UINT32_MAX - more) / 2 / sizeof(qel_obj *))
        return 0;
    u32 c = *cap * 2 + more;
    qel_obj **l = injected() ? nullptr : (qel_obj **)lib_realloc(*list, c * (u32)sizeof(qel_obj *));
    if (!l)
        return 0;
    *list = l;
    *cap = c;
    return 1;
}

int list_room(void) { return ptr_list_room(&H.list, H.list_count, &H.list_cap, 1); }

// Gives blocks back to the pool until each list holds at most keep.  The most recently freed
// blocks (the head) are the ones kept.
void free_lists_trim(u32 keep)
{
    for (int c = 1; c <= 2; c++) {
        if (H.free_count[c] <= keep)
            continue;
        free_block **link = &H.free_list[c];
        for (u32 i = 0; i < keep; i++)
            link = &(*link)->next;
        free_block *b = *link;
        *link = nullptr;
        H.free_count[c] = keep;
        while (b) {
            free_block *next = b->next;
            pool_give(b);
            b = next;
        }
    }
}

void free_object(qel_obj *o)
{
    static_assert(sizeof(qel_int) <= QEL_CLASS1, "an int record is a class 1 block");
    if (o->tcode == QEL_T_INT) {  // the most common dead record: straight back on its list
        list_push(o, 1);
        return;
    }
    if (o->type && o->type->free)
        o->type->free(o);
    else
        qel_obj_free(o);
}

u32 mark_one(qel_obj *o)
{
    if (o->type && o->type->mark)
        return o->type->mark(o);
    return 32;
}

// Objects ahead of the one at hand whose lines a pass over the list asks for early: the list
// holds the objects in the order they were made, scattered over the heap once it is large, and
// a pass that waits for each object in turn spends its time on the memory's latency.
constexpr u32 AHEAD = 16;

// Marks everything reachable from the roots; answers the live size, and in *live_atoms how many
// of the marked objects are atoms.  Leaves (strings, ints, floats) are counted as they are
// marked (qel_mark_push), so only records with children go through the stack.
u64 mark_phase(u32 *live_atoms)
{
    H.mark_live = 0;
    H.mark_atoms = 0;
    const u32 n = H.list_count;
    for (u32 i = 0; i < n; i++) {
        if (i + AHEAD < n)
            __builtin_prefetch(H.list[i + AHEAD]);
        qel_obj *o = H.list[i];
        if (!o->nrefs || (o->flags & QEL_F_MARK))
            continue;
        qel_mark_push(o);
        while (H.mark_top) {
            qel_obj *p = H.mark_stack[--H.mark_top];
            H.mark_atoms += (p->flags & QEL_F_ATOM) != 0;
            H.mark_live += mark_one(p);
        }
    }
    *live_atoms = H.mark_atoms;
    return H.mark_live;
}

// Dead atoms leave the table before anything is freed: removing an entry rehashes its chain,
// and the hashes of aggregates read their members, which must still exist.  When most atoms
// died the table is rebuilt from the survivors instead (whose members all live).
//
// Whether to rebuild is decided from the count of marked atoms, without a pass over the list of
// its own: the atoms that were not marked are dead.
void sweep_phase(u32 live_atoms)
{
    // Resident atoms are never marked (they are static) and never die.
    u32 counted = live_atoms + H.resident_count;
    u32 dead_atoms = H.atom_count > counted ? H.atom_count - counted : 0;
    int rebuild = H.atom_count - dead_atoms < dead_atoms;
    if (rebuild) {
        // The table is entered again from the survivors, whose members all live, so each dead
        // object can go as soon as it is passed: one pass over the list.  The table keeps its
        // size and is emptied by a new generation.  Int cache entries name live atoms, which stay
        // atoms; only those of the dead ints go.
        atom_clear_all();
        H.atom_count = 0;
        u32 out = 0;
        const u32 n = H.list_count;
        for (u32 i = 0; i < n; i++) {
            if (i + AHEAD < n)
                __builtin_prefetch(H.list[i + AHEAD]);
            qel_obj *o = H.list[i];
            if (o->flags & QEL_F_MARK) {
                o->flags &= (u8)~QEL_F_MARK;
                if (o->flags & QEL_F_ATOM) {
                    if (!(o->flags & QEL_F_OWNED))  // a variable's own int keeps only its room
                        atom_put(H.atoms, atom_size(), o);  // survivors are fewer than before: room
                    H.atom_count++;
                }
                H.list[out++] = o;
            } else if (o->tcode == QEL_T_INT) {  // the most common dead record
                int_entry &e = int_cache_entry(((qel_int *)o)->value);
                if (e.atom == o)
                    e.atom = nullptr;
                list_push(o, 1);
            } else {
                o->flags &= (u8)~(QEL_F_ATOM | QEL_F_OWNED);
                free_object(o);
            }
        }
        H.list_count = out;
        // Resident atoms are not in the list, and all of them live.
        for (u32 i = 0; i < H.resident_count; i++) {
            atom_put(H.atoms, atom_size(), H.residents[i]);
            H.atom_count++;
        }
        return;
    }
    // One pass over the list: survivors are packed to its front; the dead leave the table and
    // wait on the mark stack (empty now, with room for the whole list) to be freed after the
    // pass, so a later dead atom's hash still reads members that died before it.
    u32 out = 0, dead = 0;
    const u32 n = H.list_count;
    for (u32 i = 0; i < n; i++) {
        if (i + AHEAD < n)
            __builtin_prefetch(H.list[i + AHEAD]);
        qel_obj *o = H.list[i];
        if (o->flags & QEL_F_MARK) {
            o->flags &= (u8)~QEL_F_MARK;
            H.list[out++] = o;
        } else {
            if (o->flags & QEL_F_ATOM)
                qel_unatom(o);
            H.mark_stack[dead++] = o;
        }
    }
    H.list_count = out;
    for (u32 i = 0; i < dead; i++)
        free_object(H.mark_stack[i]);
}

}  // namespace

const char *qel_message;
char *qel_text_buf;
u32 qel_text_buf_size;
qel_obj *qel_zero;
qel_obj *qel_one;

// ---- messages

qel_rc qel_fail(const char *fmt, ...)
{
    char tmp[sizeof msgbuf];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tmp, sizeof tmp, fmt, ap);  // may take the current message as an argument
    va_end(ap);
    memcpy(msgbuf, tmp, sizeof msgbuf);
    qel_message = msgbuf;
    return qel_rc::fail;
}

void qel_clear_message(void) { qel_message = nullptr; }
const char qel_budget_message[] = "ran out of memory: the job's memory budget is used up";

qel_rc qel_no_memory(void) { return qel_fail(msqm_over_budget() ? qel_budget_message : "ran out of memory"); }

// ---- allocator

int qel_size_class(size_t n) { return n <= QEL_CLASS1 ? 1 : n <= QEL_CLASS2 ? 2 : 0; }

void *qel_alloc(size_t n)
{
    if (n > ALLOC_MAX) {
        qel_no_memory();
        return nullptr;
    }
    int cls = qel_size_class(n);
    H.counter += n;
    if (H.counter > collect_at() && H.ready && !H.collecting)
        qel_collect();
    void *p = block_take(n, cls);
    if (!p && H.counter && H.ready && !H.collecting) {
        qel_collect();
        p = block_take(n, cls);
    }
    if (!p)
        qel_no_memory();
    return p;
}

void qel_free(void *block) { qel_obj_free(block); }

char *qel_strdup(const char *text)
{
    size_t n = strlen(text) + 1;
    char *p = (char *)qel_alloc(n);
    if (p)
        memcpy(p, text, n);
    return p;
}

// A reused block counts like a new one: otherwise every collection would leave more blocks on
// the lists to be handed out uncounted, and the heap would grow with each cycle.
void *qel_obj_alloc(size_t n)
{
    int cls = qel_size_class(n);
    if (!cls || !H.free_list[cls])
        return qel_alloc(n);
    H.counter += n;
    if (H.counter > collect_at() && H.ready && !H.collecting)
        qel_collect();
    void *p = list_pop(cls);
    return p ? p : qel_alloc(n);
}

void qel_obj_free(void *block)
{
    if (!block)
        return;
    int cls = class_of(block);
    if ((cls == 1 || cls == 2) && H.ready)  // after heap exit nothing would empty the lists
        list_push(block, cls);
    else
        pool_give(block);
}

// ---- object list and collection

qel_rc qel_register_object(qel_obj *o)
{
    if (!list_room()) {
        free_object(o);
        return qel_no_memory();
    }
    o->serial = qel_next_serial++;
    H.list[H.list_count++] = o;
    return qel_rc::ok;
}

u64 qel_next_serial = 1;

qel_int_cache_entry qel_int_cache[QEL_INT_CACHE];

void qel_int_cache_clear(void)
{
    if (!int_cache_blank)
        memset(qel_int_cache, 0, sizeof qel_int_cache);
    int_cache_blank = true;
}

void qel_mark_push(qel_obj *o)
{
    if (!o || (o->flags & (QEL_F_MARK | QEL_F_STATIC)))
        return;
    o->flags |= QEL_F_MARK;
    // A leaf is counted now, while its line is at hand: from the stack it would be read again
    // only after its siblings (a large struct's keys and values) had pushed it out of the caches.
    if (o->tcode == QEL_T_STRING || o->tcode == QEL_T_INT || o->tcode == QEL_T_FLOAT) {
        H.mark_atoms += (o->flags & QEL_F_ATOM) != 0;
        H.mark_live += mark_one(o);
        return;
    }
    H.mark_stack[H.mark_top++] = o;
}

void qel_collect(void)
{
    if (!H.ready || H.collecting)
        return;
    H.collecting = 1;
    qel_frames_forget();
    qel_held_ops_forget();
    // Name caches may name structs this collection frees; a new version makes them all stale.
    qel_scope_version++;
    free_lists_trim(FREE_KEEP);
    // The mark stack holds the whole list at most; it stays for the next collection and is
    // replaced by a larger one when the list has outgrown it.
    bool refused = injected();
    if (!refused && H.mark_cap < H.list_count + 1) {
        lib_free(H.mark_stack);
        H.mark_cap = 0;
        H.mark_stack = (qel_obj **)lib_alloc((H.list_cap + 1) * (u32)sizeof(qel_obj *));
        if (H.mark_stack)
            H.mark_cap = H.list_cap + 1;
    }
    if (!refused && H.mark_stack) {
        H.mark_top = 0;
        u32 live_atoms;
        u64 live = mark_phase(&live_atoms);
        sweep_phase(live_atoms);
        set_limit(live < MIN_LIMIT ? MIN_LIMIT : live > UINT32_MAX ? UINT32_MAX : (u32)live);
        H.collections++;
        H.atoms_kept = H.atom_count;
    }
    // Without room for the mark stack nothing is freed this time; the counter restarts so the
    // next attempt comes after another round of allocation.
    H.counter = 0;
    H.collecting = 0;
}

// ---- atoms

qel_obj *qel_find_atom(const qel_obj *o)
{
    if (!H.ready)
        return nullptr;
    if (o->flags & QEL_F_ATOM)
        return qel_shared((qel_obj *)o);
    int hit;
    u32 i = atom_probe(H.atoms, atom_size(), o, 0, &hit);
    return hit ? qel_shared(H.atoms[i].obj) : nullptr;
}

namespace {

// The atom of the type with hash h that same() accepts, or null: a look-up by value, with no
// record made to compare against.
template <class Same>
qel_obj *find_hashed(u32 h, const qel_type *type, Same same)
{
    if (!H.ready)
        return nullptr;
    const atom_slot *tab = H.atoms;
    u32 size = atom_size();
    for (u32 i = atom_home(h, size); slot_used(tab[i]); i = prev_slot(i, size))
        if (tab[i].hash == h && tab[i].obj->type == type && same(tab[i].obj))
            return qel_shared(tab[i].obj);
    return nullptr;
}

}  // namespace

qel_obj *qel_find_string_atom(const char *chars, u32 len, u32 *hash)
{
    u32 h = *hash = qel_string_hash(chars, len);
    return find_hashed(h, &qel_string_type, [&](const qel_obj *o) {
        const qel_string *s = (const qel_string *)o;
        return s->len == len && !memcmp(s->text, chars, len);
    });
}

qel_obj *qel_find_float_atom(f64 value, u32 *hash)
{
    u32 h = *hash = qel_float_hash(value);
    return find_hashed(h, &qel_float_type, [&](const qel_obj *o) {
        f64 v = ((const qel_float *)o)->value;
        return !(v < value || v > value) && (v != v) == (value != value);
    });
}

qel_obj *qel_atom_fresh(qel_obj *o, u32 hash)
{
    if (!H.ready)
        return qel_intern_new(o);
    if (!atom_room()) {
        qel_no_memory();
        qel_unref(o);  // left for the collector
        return nullptr;
    }
    o->flags |= QEL_F_ATOM;
    atom_put_hashed(H.atoms, atom_size(), o, hash);
    H.atom_count++;
    return o;
}

namespace {

// The int atom of value (hash h) in the table, or null with *empty the free slot that ends its
// probe chain.  The table is not growing (the divisor in use is its own).
inline qel_obj *int_probe(i32 value, u32 h, u32 *empty)
{
    const atom_slot *tab = H.atoms;
    const u32 size = atom_div.size, gen = atom_gen;
    u32 i = atom_mod(h, atom_div);
    for (; tab[i].gen == gen; i = i ? i - 1 : size - 1) {
        qel_obj *e = tab[i].obj;
        if (tab[i].hash == h && e->tcode == QEL_T_INT && ((qel_int *)e)->value == value)
            return e;
    }
    *empty = i;
    return nullptr;
}

}  // namespace

qel_obj *qel_find_int_atom(i32 value)
{
    if (!H.ready)
        return nullptr;
    int_entry &cached = int_cache_entry(value);
    if (cached.atom && cached.value == value)
        return qel_shared(cached.atom);
    u32 i;
    qel_obj *e = int_probe(value, qel_int_hash(value), &i);
    if (e)
        cached = int_entry{e, value};
    return e;
}

namespace {

// Enters int o in the atom table at the free slot i of its probe chain (hash h).
void int_atom_enter(qel_obj *o, u32 i, u32 h)
{
    o->flags |= QEL_F_ATOM;
    H.atoms[i] = atom_slot{o, h, atom_gen};
    H.atom_count++;
    int_cache_set(o);
}

}  // namespace

qel_obj *qel_new_int_atom(i32 value)
{
    qel_int *o = (qel_int *)qel_new_record(sizeof(qel_int), QEL_T_INT, &qel_int_type);
    if (!o)
        return nullptr;
    o->value = value;
    if (H.atom_count >= H.atom_max && !atom_room_collecting()) {
        qel_unref(o);  // left for the collector
        qel_no_memory();
        return nullptr;
    }
    // Probed only now: making the record may have collected, and growing may have rehashed.
    u32 h = qel_int_hash(value), i;
    if (qel_obj *e = int_probe(value, h, &i)) {
        o->nrefs = 0;  // an equal atom after all: it takes the reference
        return qel_ref(e);
    }
    int_atom_enter(o, i, h);
    return o;
}

qel_obj *qel_new_step_int(i32 value)
{
    // No look-up for an equal atom (handing the int on finds it).  A variable's own int stays out
    // of the table until it is handed on (qel_int_publish), but its room there is taken now, so
    // that handing it on never needs to grow the table.
    // The common case in full here: room in the table, a recycled block, room in the object list
    // and no collection due (the same counting as qel_obj_alloc), so a loop that makes an int
    // per pass pays only for filling in the record.
    constexpr u32 n = (u32)sizeof(qel_int);
    static_assert(n <= QEL_CLASS1, "an int fills a class 1 block");
    free_block *b = H.free_list[1];
    if (b && H.atom_count < H.atom_max && H.list_count < H.list_cap && H.counter + n <= H.collect_bytes &&
        !fail_armed) {
        H.free_list[1] = b->next;
        H.free_count[1]--;
        H.counter += n;
        qel_int *o = (qel_int *)(void *)b;
        o->tcode = QEL_T_INT;
        o->flags = QEL_F_ATOM | QEL_F_OWNED;
        o->spare = 0;
        o->nrefs = 1;
        o->type = &qel_int_type;
        o->serial = qel_next_serial++;
        o->value = value;
        H.list[H.list_count++] = o;
        H.atom_count++;
        return o;
    }
    if (H.atom_count >= H.atom_max && !atom_room_collecting()) {
        qel_no_memory();
        return nullptr;
    }
    qel_int *o = (qel_int *)qel_new_record(sizeof(qel_int), QEL_T_INT, &qel_int_type);
    if (!o)
        return nullptr;
    o->value = value;
    o->flags |= QEL_F_ATOM | QEL_F_OWNED;
    H.atom_count++;
    return o;
}

qel_obj *qel_int_publish(qel_obj *o)
{
    // An equal atom (in the cache or the table: neither holds a variable's own int) goes out
    // instead, and o stays only its variable's.  One probe finds that atom or o's place.
    i32 value = ((qel_int *)o)->value;
    int_entry &cached = int_cache_entry(value);
    if (cached.atom && cached.value == value)
        return cached.atom;
    // The room was taken when o was made (and is counted): the table cannot be full.
    u32 h = qel_int_hash(value), i;
    if (qel_obj *e = int_probe(value, h, &i)) {
        cached = int_entry{e, value};
        return e;
    }
    o->flags &= (u8)~QEL_F_OWNED;
    H.atoms[i] = atom_slot{o, h, atom_gen};
    cached = int_entry{o, value};
    return o;
}

// With lone set, the caller's references on o move to the result (o itself when it becomes the
// atom).  With lone clear, o is untouched and the result carries one new reference.  On failure
// (null) the caller still holds o.
qel_obj *qel_atom(qel_obj *o, int lone)
{
    if ((o->flags & (QEL_F_ATOM | QEL_F_OWNED)) == QEL_F_ATOM)
        return lone ? o : qel_ref(o);
    qel_obj *found = qel_find_atom(o);
    if (found == o)  // a variable's own int now in the table
        return lone ? o : qel_ref(o);
    if (found) {
        if (!lone)
            return qel_ref(found);
        u64 n = (u64)found->nrefs + o->nrefs;
        found->nrefs = n > UINT32_MAX ? UINT32_MAX : (u32)n;
        o->nrefs = 0;
        return found;
    }
    if (!atom_room()) {
        qel_no_memory();
        return nullptr;
    }
    qel_obj *a = lone ? o : qel_copy(o);  // a collection inside the copy only frees slots
    if (!a)
        return nullptr;
    a->flags |= QEL_F_ATOM;
    atom_put(H.atoms, atom_size(), a);
    H.atom_count++;
    if (a->tcode == QEL_T_INT)
        int_cache_set(a);
    return a;
}

qel_obj *qel_atom_table_find(const qel_obj *o)
{
    if (!H.ready)
        return nullptr;
    int hit;
    u32 i = atom_probe(H.atoms, atom_size(), o, 0, &hit);
    return hit ? H.atoms[i].obj : nullptr;
}

int qel_atom_reserve(u32 n)
{
    if (!H.ready)
        return 0;
    u32 idx = H.atom_size_idx;
    while (idx < ATOM_SIZES && (u64)H.atom_count + n > atom_sizes[idx] / 2)
        idx++;
    return idx == H.atom_size_idx || atom_grow_to(idx);
}

int qel_resident_enter(qel_obj *o)
{
    if (!H.ready || !atom_room() || !ptr_list_room(&H.residents, H.resident_count, &H.resident_cap, 64))
        return 0;
    H.residents[H.resident_count++] = o;
    atom_put(H.atoms, atom_size(), o);
    H.atom_count++;
    return 1;
}

void qel_unatom(qel_obj *o)
{
    if (!(o->flags & QEL_F_ATOM) || (o->flags & QEL_F_STATIC))
        return;
    if (o->flags & QEL_F_OWNED) {  // not in the table: only its room goes
        o->flags &= (u8)~(QEL_F_ATOM | QEL_F_OWNED);
        H.atom_count--;
        return;
    }
    int hit;
    u32 size = atom_size();
    u32 i = atom_probe(H.atoms, size, o, 1, &hit);
    // An atom whose hash drifted (a record changed after it was entered) is not on its probe
    // chain; find it by a scan so that the table never keeps a pointer to a freed object.
    for (u32 k = 0; !hit && k < size; k++)
        if (slot_used(H.atoms[k]) && H.atoms[k].obj == o) {
            i = k;
            hit = 1;
        }
    if (hit) {
        atom_remove_slot(H.atoms, size, i);
        H.atom_count--;
    }
    o->flags &= (u8)~QEL_F_ATOM;
    int_cache_forget(o);
}

// ---- generic operations

u32 qel_hash(const qel_obj *o)
{
    if (o->type && o->type->hash)
        return o->type->hash(o);
    return (u32)qel_obj_id(o) * 107972533u;
}

int qel_cmp(const qel_obj *a, const qel_obj *b)
{
    if (a == b)
        return 0;
    if (a->type != b->type)
        return 1;
    if (a->type && a->type->cmp)
        return a->type->cmp(a, b);
    return 1;
}

qel_obj *qel_copy(qel_obj *o)
{
    if (o->type && o->type->copy)
        return o->type->copy(o);
    return qel_ref(o);
}

qel_rc qel_assign(qel_obj *o, qel_obj *key, qel_obj *value)
{
    if (o->type && o->type->assign)
        return o->type->assign(o, key, value);
    char a[32], b[32], c[32];
    return qel_fail("attempt to set %s keyed by %s to %s", qel_objname(a, o), qel_objname(b, key),
                    qel_objname(c, value));
}

qel_obj *qel_fetch(qel_obj *o, qel_obj *key)
{
    if (o->type && o->type->fetch)
        return o->type->fetch(o, key);
    char a[32], b[32];
    qel_fail("attempt to read %s keyed by %s", qel_objname(a, o), qel_objname(b, key));
    return nullptr;
}

const char *qel_type_name(const qel_obj *o) { return o->type ? o->type->name : "?"; }

char *qel_objname(char buf[32], const qel_obj *o)
{
    if (!o) {
        snprintf(buf, 32, "nothing");
        return buf;
    }
    switch (o->tcode) {
    case QEL_T_STRING: {
        const qel_string *s = (const qel_string *)o;
        if (s->len <= 10)
            snprintf(buf, 32, "\"%.*s\"", (int)s->len, s->text);
        else
            snprintf(buf, 32, "\"%.10s\"...", s->text);
        return buf;
    }
    case QEL_T_INT:
        snprintf(buf, 32, "%ld", (long)((const qel_int *)o)->value);
        return buf;
    case QEL_T_FLOAT:
        snprintf(buf, 32, "%g", ((const qel_float *)o)->value);
        return buf;
    default:
        break;
    }
    if (o->type == &qel_func_type) {
        const qel_func *f = (const qel_func *)o;
        const char *name = (o->flags & QEL_F_TYPE) ? f->bname
                           : f->fname && f->fname->tcode == QEL_T_STRING
                               ? ((const qel_string *)f->fname)->text
                               : nullptr;
        if (name) {
            snprintf(buf, 32, "%.28s()", name);
            return buf;
        }
    }
    const char *t = qel_type_name(o);
    snprintf(buf, 32, strchr("aeiou", t[0]) && t[0] ? "an %.26s" : "a %.27s", t);
    return buf;
}

// ---- text buffer

qel_rc qel_text_buf_grow(u32 n)
{
    if (n < qel_text_buf_size)  // a request of the full size grows too
        return qel_rc::ok;
    if (n > TEXT_BUF_MAX)
        return qel_no_memory();
    char *b = injected() ? nullptr : (char *)lib_alloc(2 * n + 4);
    if (!b)
        return qel_no_memory();
    if (qel_text_buf)
        memcpy(b, qel_text_buf, qel_text_buf_size);
    lib_free(qel_text_buf);
    qel_text_buf = b;
    qel_text_buf_size = 2 * n + 3;
    return qel_rc::ok;
}

// ---- set-up

int qel_heap_ready(void) { return H.ready; }

int qel_heap_init(void)
{
    if (H.ready)
        return 1;
    H = heap_state{};
    atom_div = atom_divisor_of(atom_sizes[0]);
    atom_gen = 1;
    qel_int_cache_clear();
    set_limit(MIN_LIMIT);
    H.atom_max = atom_sizes[0] / 2;
    qel_next_serial = 1;
    H.list_cap = 61;
    H.list = (qel_obj **)lib_alloc(H.list_cap * (u32)sizeof(qel_obj *));
    H.atoms = (atom_slot *)lib_calloc(atom_sizes[0], ATOM_ENTRY);
    qel_text_buf = nullptr;
    qel_text_buf_size = 0;
    if (!H.list || !H.atoms || qel_text_buf_grow(39) != qel_rc::ok) {  // 2*39+3 = 81
        lib_free(H.list);
        lib_free(H.atoms);
        lib_free(qel_text_buf);
        qel_text_buf = nullptr;
        H = heap_state{};
        atom_div = atom_divisor_of(atom_sizes[0]);
        return err_no_memory(), 0;
    }
    H.ready = 1;
    qel_scope_version = 1;
    qel_zero = qel_new_int(0);
    qel_one = qel_new_int(1);
    if (!qel_zero || !qel_one) {
        qel_heap_exit();
        return err_no_memory(), 0;
    }
    qel_clear_message();
    return 1;
}

void qel_heap_exit(void)
{
    if (!H.ready)
        return;
    H.collecting = 1;  // no collection while tearing down
    qel_frames_forget();
    qel_held_ops_forget();
    qel_node_spares_free();  // the pool may go with the heap
    for (u32 i = 0; i < H.list_count; i++)
        free_object(H.list[i]);
    free_lists_trim(0);
    lib_free(H.list);
    lib_free(H.atoms);
    lib_free(H.mark_stack);
    lib_free(H.residents);
    lib_free(qel_text_buf);
    qel_text_buf = nullptr;
    qel_text_buf_size = 0;
    qel_zero = qel_one = nullptr;
    memset(qel_int_cache, 0, sizeof qel_int_cache);
    H = heap_state{};
    atom_div = atom_divisor_of(atom_sizes[0]);
    qel_clear_message();
}


void qel_fail_nth_alloc(long n)
{
    fail_nth = n;
    failing = false;
    fail_armed = n >= 0;
}
int qel_failing(void) { return failing; }
int qel_inject_failure(void) { return injected(); }

void qel_stats(qel_heap_stats *s)
{
    s->objects = H.list_count;
    s->atoms = H.atom_count;
    s->atom_slots = H.ready ? atom_size() : 0;
    s->bytes_in_use = H.bytes_in_use;
    s->limit = H.limit;
    s->collections = H.collections;
}
