// The builtin calling convention and the builtin tables of the global scope.
//
// A builtin gets its arguments in order (args[0] is the first) and its own record.  It checks
// them with key letters, does its work, and either sets one result (qel_result and the helpers
// below) or fails with an interpreter message; a failing builtin leaves its arguments for the
// evaluator to discard.
//
// Key letters, one per argument:
//   o any object   p a pointer   d a struct   a an array   u an open-or-closed stream file
//   s a string (delivers const char *)   i an int (i32)   f a float (f64)   n an int or float (f64)
//   - skipped      * any further arguments accepted
// An upper-case letter takes a pointer and checks the value it points at.  Destinations are
// pointers of the delivered type (qel_obj ** for o p d a u and their upper-case forms); "-" and
// "*" take none.
#pragma once
#include "pfvra/qel/qel_types.h"

struct stream;

// 0 (ok) when the arguments match; otherwise the count or argument message and fail.
qel_rc qel_typecheck(qel_obj **args, int argc, qel_func *self, const char *letters, ...);
// Stores values through pointer arguments: f a new float (f64), i a new int (i32), s a new
// string (const char *), o and p the object itself; "-" skips one, "*" ends.
qel_rc qel_retcheck(qel_obj **args, int argc, qel_func *self, const char *letters, ...);
// "argument %d of %s() incorrectly supplied as %s" (index counted from 0).
qel_rc qel_argerror(qel_obj **args, int index, qel_func *self);
// "%d arguments given to %s, but it takes %d".
qel_rc qel_argcount(int given, qel_func *self, int takes);
// The same for a builtin that takes one of several counts, every one named ("3, 6 or 10").
qel_rc qel_argcounts(int given, qel_func *self, const char *takes);

// Results: the object replaces the arguments.  with_decref drops the reference the creation gave
// (null: the creation failed, so fail); no_decref leaves the references alone.
qel_rc qel_ret_with_decref(qel_obj *o);
qel_rc qel_ret_no_decref(qel_obj *o);
qel_rc qel_int_ret(i32 v);
qel_rc qel_float_ret(f64 v);
qel_rc qel_str_ret(const char *text, u32 len);

// The library's pending error becomes the interpreter message (its text without the code
// prefix); the error state is cleared.  kvf_no_memory raises the out-of-memory error first.
qel_rc kvf_lib_error(void);
qel_rc kvf_no_memory(void);
// A job that ends on such a failure reports the library's own error: when text is the message
// the last kvf_lib_error made, its code and arguments are raised again and 1 is answered.
// kvf_lib_cause_forget drops what is kept (a new job).
int kvf_lib_cause_raise(const char *text);
void kvf_lib_cause_forget(void);

// "stdin"/"stdout" of the global scope when it is a stream file object ("stdin is not a file"
// or "stdout is not a file" and null otherwise).  The answer is borrowed.
qel_file *qel_need_stdin(void);
qel_file *qel_need_stdout(void);

// The run-time library's text for its current error number.
const char *qel_errno_text(void);

// A new object of the host's own type: a zeroed record of size bytes (at least a qel_obj) with
// one reference, or null with the message set.  The type's free ends with qel_obj_free.
qel_obj *qel_new_host_object(size_t size, const qel_type *type);

// Builtin records for the tables below.
struct qel_builtin_def {
    const char *name;
    qel_native_fn fn;
    const void *word1;
    const void *word2;
};
// Defines every record of a table (ended by a null name) in the global statics.
qel_rc qel_define_builtins(const qel_builtin_def *table);

// Builtins defined in order, each into its own scope (a struct), as qel_define_builtin would
// define them one by one.  key names the table (the same definitions each time it is given):
// its func records and names are made the first time and shared by every later interpreter
// (qel_resident.cpp).
struct qel_builtin_at {
    qel_obj *scope;
    const char *name;
    qel_native_fn fn;
    const void *word1;
    const void *word2;
};
qel_rc qel_define_builtins_at(const void *key, const qel_builtin_at *defs, u32 n);
// The names of a table of texts (key names it) as qel_new_cname would make them one by one, each
// with one reference in out; made the first time and shared by every later interpreter.
qel_rc qel_new_cnames_at(const void *key, const char *const *texts, u32 n, qel_obj **out);
// Removes a name from a struct (raising the scope version).
qel_rc qel_unset_name(qel_obj *s, const char *name);

extern const qel_builtin_def qel_core_builtins[];  // maths, types, aggregates, regexps, control, I/O
extern const qel_builtin_def qel_file_builtins[];  // getchar ... eof, printf, fprintf

// Defines both tables (the interpreter's start).
qel_rc qel_define_core_builtins(void);

// ---- file access

// Decides whether a script may open name with mode ("r..." reads, anything else writes):
// 1 allowed, 0 refused with the library error set.  Null (the default): everything allowed.
typedef int (*qel_file_check_fn)(const char *name, const char *mode);
void qel_set_file_check(qel_file_check_fn fn);
qel_file_check_fn qel_file_check(void);

// Opens name for a script after the file check: a stream file object with one reference, or
// null with the interpreter message set ("could not open \"name\"" or the check's reason).
qel_obj *qel_script_open(const char *name, const char *mode);

// The source file of the innermost running parse, include or section text (borrowed), or null.
qel_obj *qel_current_file(void);
void qel_current_file_push(qel_obj *file);
void qel_current_file_pop(void);

// Scope stack access for the scope and vstack builtins.
qel_obj *qel_scope_stack(void);               // the stack array, outermost first (borrowed)
qel_rc qel_replace_top_scope(qel_obj *scope);  // raises the scope version
