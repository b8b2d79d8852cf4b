// Interpreter objects: the common header, the type records, the interpreter allocator, the object
// list, the atom table and the mark-and-sweep collector.
//
// Invariants:
// - Every object begins with qel_obj.  Objects made at run time are in the object list; static
//   objects (NULL, the mark, builtin records) carry QEL_STATIC and are never swept.
// - An object with nrefs > 0 is a collection root.  Constructors, qel_copy and qel_fetch answer
//   an object holding one reference for the caller, which drops it with qel_unref when done.
//   Anything that may allocate may also collect, so a caller keeps a reference (or a path from a
//   referenced object) on every object it still needs, including values passed to qel_assign.
// - An atomic object is unique among equal objects and is never modified in a way that changes
//   its hash or equality.  The atom table is never more than half full, so probing ends.
// - Struct and set slots are placed by the serial number of the key (a creation counter), never
//   by address, so iteration orders repeat from run to run.
//
// Results: interpreter calls answer qel_rc (ok = 0, fail = 1), constructors and fetches answer the
// object or null; a failure sets the pending message (qel_message).  They raise no library error.
#pragma once
#include "pfvra/base/pf_types.h"

// Marks the declaration of an interpreter variable that only code linked into the library and its
// own programs reads: such a variable is read straight, without the indirection through the table
// of exported addresses that position-independent code otherwise takes for every global.
#define QEL_INNER __attribute__((visibility("hidden")))

// The interpreter's result type: 0 for success, 1 for failure, deliberately not an int so it
// cannot be mixed up with the library's 1-for-success answers.
enum class qel_rc : int { ok = 0, fail = 1 };

// Type codes: binary operators dispatch on them, so the numbers are fixed.
enum : u8 {
    QEL_T_OTHER = 0,  // func, file, mem, mark, NULL and the host's wrapper types
    QEL_T_PC = 1,
    QEL_T_SRC = 2,
    QEL_T_PARSE = 3,
    QEL_T_OP = 4,
    QEL_T_STRING = 5,
    QEL_T_CATCH = 6,
    QEL_T_FORALL = 7,
    QEL_T_INT = 8,
    QEL_T_FLOAT = 9,
    QEL_T_REGEXP = 10,
    QEL_T_PTR = 11,
    QEL_T_ARRAY = 12,
    QEL_T_STRUCT = 13,
    QEL_T_SET = 14,
};

// Header flags.
enum : u8 {
    QEL_F_MARK = 0x01,
    QEL_F_ATOM = 0x02,
    QEL_F_TYPE = 0x10,    // file: closed; func: builtin
    QEL_F_STATIC = 0x40,  // lives in library data, not in the object list
};

struct qel_type;

// Common header of every object.  nrefs is 32 bits and saturates, so a heavily shared object can
// never wrap to zero and be freed while in use.
struct qel_obj {
    u8 tcode;
    u8 flags;
    u16 spare;
    u32 nrefs;
    const qel_type *type;
    u64 serial;
};

// Behaviour of one type, one static record per type; null slots take the defaults.
struct qel_type {
    u32 (*mark)(qel_obj *o);                            // push children (qel_mark_push); answer bytes
    void (*free)(qel_obj *o);                           // release the record and owned blocks
    u32 (*hash)(const qel_obj *o);                      // agrees with cmp
    int (*cmp)(const qel_obj *a, const qel_obj *b);     // 0 when equal as values
    qel_obj *(*copy)(qel_obj *o);                       // new non-atomic equal object, one ref
    qel_rc (*assign)(qel_obj *o, qel_obj *key, qel_obj *value);
    qel_obj *(*fetch)(qel_obj *o, qel_obj *key);
    const char *name;
};

// Static header initialiser for objects kept in library data.
#define QEL_STATIC_HEADER(tc, fl, ty) {(tc), (u8)((fl) | QEL_F_ATOM | QEL_F_STATIC), 0, 1, (ty), 0}

// Set-up and shut-down of the heap (called by the interpreter's start and stop).
int qel_heap_init(void);   // library convention: 1 on success, 0 after raising 902025
void qel_heap_exit(void);  // frees every object and table
int qel_heap_ready(void);

// Pending message.  The text is owned by the interpreter (copied when set), so it stays valid
// until the next message is set or the message is cleared.
extern QEL_INNER const char *qel_message;
qel_rc qel_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void qel_clear_message(void);
qel_rc qel_no_memory(void);  // "ran out of memory"

// Allocator: size classes with free lists, a counter that triggers collection.
void *qel_alloc(size_t n);
void qel_free(void *block);      // same as qel_obj_free
char *qel_strdup(const char *text);
void *qel_obj_alloc(size_t n);  // object record: free list first, then qel_alloc (no count)
void qel_obj_free(void *block); // back to its class's free list (class 0 to the pool)
int qel_size_class(size_t n);   // 1, 2, or 0 for large blocks

// Object list and collection.
qel_rc qel_register_object(qel_obj *o);  // assigns the serial; fails only when the list can't grow
void qel_collect(void);
void qel_mark_push(qel_obj *o);          // used by mark operations for each child

// References.
inline qel_obj *qel_ref(qel_obj *o)
{
    if (o && o->nrefs != UINT32_MAX)
        o->nrefs++;
    return o;
}
inline void qel_unref(qel_obj *o)
{
    if (o && o->nrefs && o->nrefs != UINT32_MAX)
        o->nrefs--;
}

// Atoms.
qel_obj *qel_atom(qel_obj *o, int lone);
qel_obj *qel_find_atom(const qel_obj *o);
qel_obj *qel_find_int_atom(i32 value);
// A new int atom for a value qel_find_int_atom did not find, with one reference; null with the
// message when memory runs out.
qel_obj *qel_new_int_atom(i32 value);
void qel_unatom(qel_obj *o);
// Grows the atom table at once to the size that n more atoms would grow it to one by one (a
// caller about to make many saves the steps between); 1, or 0 when it cannot grow.
int qel_atom_reserve(u32 n);
inline int qel_is_atom(const qel_obj *o) { return (o->flags & QEL_F_ATOM) != 0; }

// Generic operations through the type record (defaults applied).
u32 qel_hash(const qel_obj *o);
int qel_cmp(const qel_obj *a, const qel_obj *b);
qel_obj *qel_copy(qel_obj *o);
qel_rc qel_assign(qel_obj *o, qel_obj *key, qel_obj *value);
qel_obj *qel_fetch(qel_obj *o, qel_obj *key);
const char *qel_type_name(const qel_obj *o);

// Short printable name for messages (at most 31 characters plus NUL).
char *qel_objname(char buf[32], const qel_obj *o);

// Shared text buffer: at least 81 characters; grows to 2n + 4 bytes for a request of n.
extern char *qel_text_buf;
extern u32 qel_text_buf_size;
qel_rc qel_text_buf_grow(u32 n);

// Static objects and truth values.
extern QEL_INNER qel_obj *qel_null;   // the NULL object
extern QEL_INNER qel_obj *qel_markobj; // the mark object
extern QEL_INNER qel_obj *qel_zero;   // int 0, kept alive for the interpreter's life
extern QEL_INNER qel_obj *qel_one;    // int 1

// The interpreter's objects count against the job's memory budget (msqm_budget_begin): past it
// an allocation fails (after one collection) with qel_budget_message instead of "ran out of
// memory".
extern const char qel_budget_message[];

// Figures for tests and the progress line.
struct qel_heap_stats {
    u32 objects;        // objects in the list
    u32 atoms;          // entries in the atom table
    u32 atom_slots;     // size of the atom table
    u64 bytes_in_use;   // interpreter blocks taken from the pool and not given back
    u32 limit;          // collection limit
    u32 collections;
};
void qel_stats(qel_heap_stats *s);

// Failure injection for tests: the interpreter's allocations fail from number n on (0 = the
// next); -1 turns failing off.  qel_failing says whether failing has started.
void qel_fail_nth_alloc(long n);
int qel_failing(void);
