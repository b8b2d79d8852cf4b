// Helpers shared by the interpreter core's own files (not for other modules).
#pragma once
#include <cstring>

#include "pfvra/qel/qel_types.h"

// Identity number of an object for hashing and slot placement: the serial of a heap object or a
// resident one, the address of a static one without a serial.  Never an address for heap
// objects, so orders repeat.
inline u64 qel_obj_id(const qel_obj *o)
{
    if (!o)
        return 0;
    return (o->flags & QEL_F_STATIC) && !o->serial ? (u64)(uintptr_t)o >> 4 : o->serial;
}

// Resident objects: builtin records and their names made once per process (qel_resident.cpp)
// and shared by every interpreter started after.  They carry QEL_F_STATIC and the serial they
// were made with, so they are never swept and are placed in tables as the heap objects they
// stand for would be.
//
// The atom equal to o in the table (o's own flag not consulted), without a reference, or null.
qel_obj *qel_atom_table_find(const qel_obj *o);
// Stores name = value in s itself: its super chain is detached meanwhile, so an existing name in
// a super is not overwritten there.
inline qel_rc qel_store_own(qel_struct *s, qel_obj *name, qel_obj *value)
{
    qel_struct *super = s->super;
    s->super = nullptr;
    qel_rc r = qel_assign(s, name, value);
    s->super = super;
    return r;
}

// Enters the resident atom o (no equal atom is in the table) for this heap's life; it stays
// entered over collections.  1, or 0 when the table cannot grow.
int qel_resident_enter(qel_obj *o);

// Home slot of a hash in the atom table of `size` (prime) slots: the hash modulo the size, so
// every bit of the hash counts.
inline u32 qel_atom_home(u32 h, u32 size) { return h % size; }

// Hash of an int atom.  Eight ints in a row (the same value >> 3) share the hash's upper bits
// and differ in its low three, so their home slots are neighbours: a loop that makes counters,
// sums or indices one after another enters and finds them in the same few cache lines of the
// atom table instead of one line per value anywhere in it.  The groups themselves spread.
inline u32 qel_int_hash(i32 value)
{
    return (((u32)(value >> 3) * 738225311u) & ~7u) | ((u32)value & 7u);
}

// Home slot of a key in a struct's or set's table of n slots: its identity number scrambled,
// then modulo n.  Keys made one after another have serials a small step apart; taken as they
// are, their homes would fill runs of neighbouring slots, and once the serials pass n new homes
// land inside those runs, so that each insertion walks a whole run (quadratic time for a struct
// filled in a loop).
inline u32 qel_slot_home(const qel_obj *k, u32 n)
{
    return (u32)((qel_obj_id(k) * 0x9E3779B97F4A7C15ull) >> 32) % n;
}

// A zeroed record of size bytes with its header filled in, registered in the object list and
// holding one reference; null with the message set when memory runs out.
qel_obj *qel_new_record(size_t size, u8 tcode, const qel_type *type);

// The serial the next record gets (the heap's start sets it to 1).
extern QEL_INNER u64 qel_next_serial;

// Gives a record being used again a new serial, as a new record would get.
inline void qel_renew_object(qel_obj *o) { o->serial = qel_next_serial++; }

// Empties the cache of recent int atoms that qel_find_int_atom consults first.
void qel_int_cache_clear(void);

// That cache, by the low bits of the value; an entry with an atom names a live int atom in the
// table (never a variable's own int, see QEL_F_OWNED).  qel_int_cached answers the atom of value
// from it without a reference, or null (then qel_find_int_atom searches the table).
constexpr u32 QEL_INT_CACHE = 4096;
struct qel_int_cache_entry {
    qel_obj *atom;
    i32 value;
};
extern QEL_INNER qel_int_cache_entry qel_int_cache[QEL_INT_CACHE];
inline qel_obj *qel_int_cached(i32 value)
{
    const qel_int_cache_entry &e = qel_int_cache[(u32)value & (QEL_INT_CACHE - 1)];
    return e.atom && e.value == value ? e.atom : nullptr;
}

// A finished pc the evaluator has dropped from the execution stack, kept for reuse; the list is
// emptied by every collection and at the heap's stop.  A pc lives only on the execution stack,
// so once the evaluator drops it nothing else can reach it; a collection empties the list first,
// so kept pcs are swept like any other dead record.
constexpr u32 QEL_PC_KEEP = 64;
extern QEL_INNER qel_obj *qel_spare_pcs[QEL_PC_KEEP];
extern QEL_INNER u32 qel_spare_pc_count;
inline void qel_pc_release(qel_obj *pc)
{
    if (qel_spare_pc_count < QEL_PC_KEEP && pc->tcode == QEL_T_PC && !pc->nrefs)
        qel_spare_pcs[qel_spare_pc_count++] = pc;
}
void qel_frames_forget(void);
// Lets go of the operators the compiler keeps between collections (each collection starts so).
void qel_held_ops_forget(void);

// Header flag of a struct that anything outside the evaluator's own steps may have been handed
// (as the top scope, on the scope stack, inside a pointer): such a struct is never taken back as
// a call's scope when the call returns.
constexpr u8 QEL_F_SEEN = 0x20;

// Header flag of a struct whose keys a name look-up may have relied on: one that a look-up of
// the evaluator walked (a top scope and the supers it passed), and both sides of a keys_of
// (a copy and the struct it was copied from).  Only a key added to such a struct (or to a static
// one) starts a new scope version: the caches of name look-ups (the names' own, the decoded
// instructions', keys_of) hold slots and key sets of these structs alone, so a struct filled
// with data that no look-up has walked grows without making every name be looked up again.
// The flag stays once set.
constexpr u8 QEL_F_NAMED = 0x08;
inline void qel_names_watch(qel_struct *s)
{
    if (!(s->flags & QEL_F_STATIC))
        s->flags |= QEL_F_NAMED;
}

// Header flag of an int that exactly one variable's slot holds and nothing else has been handed:
// made by the evaluator's step of a variable and stored only there.  Such an int is not in the
// atom table (its room there is counted), so the step may change it in place instead of making
// a new atom (qel_int_renumber) without touching the table.  Whatever hands a slot's value on
// (a read of the slot by anything but the evaluator's folded runs, a look-up, an iteration, a
// copy of the struct) takes it through qel_shared, which answers the int's atom: the int itself,
// entered in the table now, or an equal atom made meanwhile (the slot's int then stays its own).
// So everything outside the slot sees only atoms, equal ints being one object as always.
constexpr u8 QEL_F_OWNED = 0x80;
qel_obj *qel_int_publish(qel_obj *o);
inline qel_obj *qel_shared(qel_obj *o)
{
    if (o && (o->flags & QEL_F_OWNED))
        return qel_int_publish(o);
    return o;
}

// qel_struct_lookup for the evaluator's own name look-ups, which hand the value on themselves
// (and then mark it shared) or only read it: a value found stays its variable's own.
qel_slot *qel_struct_find(qel_struct *s, qel_obj *key, qel_struct **found);

// A new int of value for a variable's step, marked QEL_F_OWNED (see there), with one reference.
// Null with the message when memory runs out.
qel_obj *qel_new_step_int(i32 value);

// Makes o (an int marked QEL_F_OWNED and holding no reference) the int of value as a new one
// would be (a new serial), and answers it.  Neither allocates nor collects.  No look-up for an
// equal atom: o is outside the table, and handing it on answers the atom.
inline qel_obj *qel_int_renumber(qel_obj *o, i32 value)
{
    ((qel_int *)o)->value = value;
    qel_renew_object(o);
    return o;
}

// Call scopes kept for reuse: a script function's scope that nothing but the scope stack ever
// held goes to qel_scope_release when the call returns; qel_scope_reuse answers a kept scope
// made equal to a fresh copy of autos (same slots, keys, values, count and super, a new serial,
// one reference), or null when none fits.  The list is emptied like the pcs'.
qel_obj *qel_scope_reuse(qel_obj *autos);
// The kept scopes themselves, the most recently released last (the evaluator's own call path
// takes the last one inline when it fits).
constexpr u32 QEL_SCOPE_KEEP = 64;
extern QEL_INNER qel_struct *qel_spare_scopes[QEL_SCOPE_KEEP];
extern QEL_INNER u32 qel_spare_scope_count;
inline void qel_scope_release(qel_obj *scope)
{
    if (qel_spare_scope_count < QEL_SCOPE_KEEP && scope->tcode == QEL_T_STRUCT && !scope->nrefs &&
        !(scope->flags & (QEL_F_SEEN | QEL_F_ATOM | QEL_F_STATIC)))
        qel_spare_scopes[qel_spare_scope_count++] = (qel_struct *)scope;
}

// Releases the evaluator's decoded form of a code array (kept on the array while it runs as
// code); qel_xcode_stale makes it be decoded again before its next use (an element was replaced).
void qel_xcode_free(qel_array *a);
void qel_xcode_stale(qel_array *a);

// The hashes the string and float types give their values, and the atom holding a value or
// null, looked up without making a record to compare (nothing is entered); *hash gets the hash.
// qel_atom_fresh enters a fresh record (one reference) with that hash when the look-up found
// none: a collection meanwhile only takes atoms away, so none has come since.  It answers the
// record, or null with the message set (the record is then left to the collector).
u32 qel_string_hash(const char *chars, u32 len);
u32 qel_float_hash(f64 value);
qel_obj *qel_find_string_atom(const char *chars, u32 len, u32 *hash);
qel_obj *qel_find_float_atom(f64 value, u32 *hash);
qel_obj *qel_atom_fresh(qel_obj *o, u32 hash);

// Makes a fresh record atomic (its reference moves to the atom).  On failure the record is
// dropped and null answered.
qel_obj *qel_intern_new(qel_obj *o);

// The most elements an array or slots a table may have: bigger requests run out of memory
// instead of taking the machine's memory.
constexpr u32 QEL_MAX_ELEMS = 1u << 24;

// Integer key of a fetch or assign, if the key is an int.
inline int qel_int_key(const qel_obj *key, i32 *v)
{
    if (!key || key->tcode != QEL_T_INT)
        return 0;
    *v = ((const qel_int *)key)->value;
    return 1;
}

// Default messages of the type operations.
qel_rc qel_fail_set(qel_obj *o, qel_obj *key, qel_obj *value);
qel_obj *qel_fail_read(qel_obj *o, qel_obj *key);

// True when a test's injected allocation failure is due (counts one allocation).
int qel_inject_failure(void);
