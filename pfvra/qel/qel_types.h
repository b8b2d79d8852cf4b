// The language's value types: records, constructors and type-specific calls.
//
// Ownership: every record is owned by the collector; storage blocks (slot tables, element
// vectors, string bytes) belong to their record and are freed with it.  Constructors answer the
// object with one reference for the caller (null with the message set on failure).
#pragma once
#include "pfvra/qel/qel_obj.h"

struct qel_struct;

// string (tcode 5): always atomic when made by the language.  The name cache remembers where the
// evaluator last found this name: valid only while cache_version equals qel_scope_version and the
// cached slot still holds this very string as its key.
struct qel_string : qel_obj {
    qel_struct *cache_struct;
    u32 cache_slot;
    u32 cache_version;
    u32 len;
    char text[1];  // len bytes then NUL
};

struct qel_slot {
    qel_obj *key;  // null: empty
    qel_obj *value;
};

// struct (tcode 13): open addressing, probing downward from serial(key) mod slots.
// keys_of: a struct whose slots held the same keys at the same places as this one's while the
// scope version was keys_version (a call's scope names the autos it was copied from), or null.
// Keys come and go only with a new scope version, so the two still agree while it holds.
struct qel_struct : qel_obj {
    u32 count;
    u32 nslots;
    qel_struct *super;
    qel_slot *slots;
    const qel_struct *keys_of;
    u32 keys_version;
};

// array (tcode 12)
// xcode: the evaluator's decoded form of the array when it has run as code (null otherwise);
// owned by the array and checked against the items before each use.
struct qel_xcode;
struct qel_array : qel_obj {
    qel_obj **elems;
    u32 len;
    u32 cap;
    qel_xcode *xcode;
};

// set (tcode 14): members placed like struct keys.
struct qel_set : qel_obj {
    u32 count;
    u32 nslots;
    qel_obj **slots;
};

struct qel_int : qel_obj {
    i32 value;
};

struct qel_float : qel_obj {
    f64 value;
};

struct qel_func;
// Native function of a builtin.  The calling convention (argument count, operand stack, the
// record itself) belongs to the evaluator; builtins read what they need from it.
typedef qel_rc (*qel_native_fn)(qel_obj **args, int argc, qel_func *self);

// func (tcode 0): a script function, or a builtin when QEL_F_TYPE is set.
struct qel_func : qel_obj {
    // script function
    qel_obj *code;      // code array
    qel_obj *params;    // parameter-name array
    qel_obj *autos;     // autos struct
    qel_obj *fname;     // name string or null
    // builtin
    const char *bname;
    qel_native_fn fn;
    const void *word1;
    const void *word2;
};

// A file's read-ahead: the bytes from cur to end are read from the file's source but not yet
// consumed.  A reader may take them by advancing cur, as the file's own reading operations do;
// those operations give bytes back by moving cur down (never below start).
struct qel_window {
    u8 *start, *cur, *end;
};

// File operations; handle is the file's own state.  The last two are optional (null): a file
// that reads ahead hands out its read-ahead (always the same record), and refills it once it is
// used up (1, or 0 at the end or after an error), so that the lexer takes its text a block at a
// time instead of a call per byte.
struct qel_file_ops {
    int (*getch)(void *h);
    int (*ungetch)(int c, void *h);
    int (*putch)(int c, void *h);
    int (*flush)(void *h);
    int (*close)(void *h);
    long (*seek)(void *h, long offset, int whence);
    int (*eof)(void *h);
    long (*read)(void *buf, long size, long count, void *h);
    qel_window *(*window)(void *h);
    int (*refill)(void *h);
};

// file (tcode 0): atomic; QEL_F_TYPE set when closed.
struct qel_file : qel_obj {
    void *handle;
    const qel_file_ops *ops;
    qel_obj *fname;     // string or null
    qel_window *window; // the read-ahead (ops->window), null without one; used only while open
    i32 lines_elsewhere; // line ends of a script source read past its parser (inline data)
};

// ptr (tcode 11): atomic.
struct qel_ptr : qel_obj {
    qel_obj *agg;
    qel_obj *key;
};

// mem (tcode 0): a byte, 16-bit or 32-bit buffer; atomic.  release (or null) gets base at free.
struct qel_mem : qel_obj {
    void *base;
    u32 length;   // in elements
    u32 access;   // 1, 2 or 4
    void (*release)(void *base);
};

// regexp (tcode 10): a compiled program (pool block), atomic.
struct qel_regexp : qel_obj {
    struct qel_regprog *prog;
};

struct qel_op;
typedef qel_rc (*qel_op_fn)(qel_op *op);
// op (tcode 4): a code operator, atomic.
struct qel_op : qel_obj {
    qel_op_fn fn;
    i32 kind;
    i32 operand;
};

// Type records (for identity checks and static builtins).
extern const qel_type qel_struct_type, qel_array_type, qel_string_type, qel_set_type,
    qel_int_type, qel_float_type, qel_func_type, qel_file_type, qel_ptr_type, qel_mem_type,
    qel_regexp_type, qel_op_type, qel_null_type, qel_mark_type;

// Scope version: raised whenever a key is added to a struct, so name caches go stale.
extern QEL_INNER u32 qel_scope_version;

// Constructors
qel_obj *qel_new_struct(void);
qel_obj *qel_new_array(void);
qel_obj *qel_new_set(void);
qel_obj *qel_new_string(const char *chars, u32 len);
qel_obj *qel_new_cname(const char *text);
qel_obj *qel_cname_noref(const char *text);
qel_obj *qel_new_int(i32 value);
qel_obj *qel_new_float(f64 value);
qel_obj *qel_new_func(void);
qel_obj *qel_new_file(void *handle, const qel_file_ops *ops, qel_obj *name);
qel_obj *qel_new_file_cname(void *handle, const qel_file_ops *ops, const char *name);
qel_obj *qel_new_ptr(qel_obj *agg, qel_obj *key);
qel_obj *qel_new_mem(void *base, u32 length, u32 access, void (*release)(void *));
qel_obj *qel_new_regexp(const char *pattern);
qel_obj *qel_new_op(qel_op_fn fn, i32 kind, i32 operand);

// Arrays
qel_rc qel_array_push_room(qel_array *a, u32 n);
// Room for n more items, exactly n slots when the array has none yet (a short code array then
// takes a small block from its class's list).
qel_rc qel_array_reserve(qel_array *a, u32 n);
qel_rc qel_array_extend(qel_array *a, u32 index);
qel_rc qel_array_push(qel_array *a, qel_obj *value);

// Structs
// Slot of key in s or its supers (*found names the struct), else the empty slot in s (*found = s).
qel_slot *qel_struct_lookup(qel_struct *s, qel_obj *key, qel_struct **found);
qel_rc qel_struct_unassign(qel_struct *s, qel_obj *key);  // fails on an atomic struct
// Iteration in slot order: *pos starts at 0; answers 0 at the end.
int qel_struct_next(const qel_struct *s, u32 *pos, qel_obj **key, qel_obj **value);
int qel_set_next(const qel_set *s, u32 *pos, qel_obj **member);

// Files
qel_rc qel_file_close(qel_file *f);
// Opens path with mode on the library's general file-system chain as a stream file named path
// (one reference), or null with "could not open \"path\"" (the library error is cleared).
qel_obj *qel_open_source_file(const char *path, const char *mode);

// Checked casts (null when the object is not of that type).
inline qel_string *qel_as_string(qel_obj *o) { return o && o->tcode == QEL_T_STRING ? (qel_string *)o : nullptr; }
inline qel_int *qel_as_int(qel_obj *o) { return o && o->tcode == QEL_T_INT ? (qel_int *)o : nullptr; }
inline qel_float *qel_as_float(qel_obj *o) { return o && o->tcode == QEL_T_FLOAT ? (qel_float *)o : nullptr; }
inline qel_array *qel_as_array(qel_obj *o) { return o && o->tcode == QEL_T_ARRAY ? (qel_array *)o : nullptr; }
inline qel_struct *qel_as_struct(qel_obj *o) { return o && o->tcode == QEL_T_STRUCT ? (qel_struct *)o : nullptr; }
inline qel_set *qel_as_set(qel_obj *o) { return o && o->tcode == QEL_T_SET ? (qel_set *)o : nullptr; }
inline qel_file *qel_as_file(qel_obj *o) { return o && o->type == &qel_file_type ? (qel_file *)o : nullptr; }
inline qel_mem *qel_as_mem(qel_obj *o) { return o && o->type == &qel_mem_type ? (qel_mem *)o : nullptr; }
inline qel_func *qel_as_func(qel_obj *o) { return o && o->type == &qel_func_type ? (qel_func *)o : nullptr; }
inline qel_ptr *qel_as_ptr(qel_obj *o) { return o && o->tcode == QEL_T_PTR ? (qel_ptr *)o : nullptr; }

// ---- evaluator records (they live on the execution stack)

// pc (tcode 1): a code array and the position of its next item.  Born with no reference.
struct qel_pc : qel_obj {
    qel_obj *code;
    u32 pos;
    u32 once;  // code that runs this one time (a statement as parsed): not worth decoding
};

// catch (tcode 6): handler code (null for an evaluation's own frame) and the operand- and
// scope-stack depths to restore, 32 bits each so deep stacks restore exactly.  No reference.
struct qel_catch : qel_obj {
    qel_obj *handler;
    u32 operand_depth;
    u32 scope_depth;
};

// src (tcode 2): a source position marker.
struct qel_src : qel_obj {
    i32 line;
    qel_obj *file;  // string or null
};

// forall (tcode 7): loop state over a container.  No reference.
struct qel_forall : qel_obj {
    i32 index;  // starts at -1
    qel_obj *container;
    qel_obj *body;
    qel_obj *value_agg, *value_key;  // value lvalue, or null
    qel_obj *key_agg, *key_key;      // key lvalue, or null
};

extern const qel_type qel_pc_type, qel_catch_type, qel_src_type, qel_forall_type;

qel_obj *qel_new_pc(qel_obj *code, u32 pos);
qel_obj *qel_new_catch(qel_obj *handler, u32 operand_depth, u32 scope_depth);
qel_obj *qel_new_src(i32 line, qel_obj *file);
qel_obj *qel_new_forall(qel_obj *container, qel_obj *body, qel_obj *value_agg, qel_obj *value_key,
                        qel_obj *key_agg, qel_obj *key_key);
