/* Plenfold library pfvra11: the pending error, memory files and the caller's file access.
 *
 * A failing call keeps one numbered error (code module * 100000 + n) with up to ten string
 * arguments; the first error stays until it is cleared. */
#ifndef PFVRA11_PF_ERROR_H
#define PFVRA11_PF_ERROR_H

#include "pf_base.h"

PFVRA11_BEGIN

/* The text of the pending error with its arguments filled in (at most 511 characters, valid
 * until the next call), or null when none is pending. */
PFVRA11_API const char *PF_error(void);
/* The message-file text of the pending error with its conversions unfilled. */
PFVRA11_API const char *PF_error_string(void);
/* The pending error's code, 0 when none. */
PFVRA11_API int PF_error_num(void);
/* Stores the address of the argument slots in *args; answers the number of arguments. */
PFVRA11_API int PF_error_args(char ***args);
PFVRA11_API int PF_errored(void);
PFVRA11_API int PF_clear_error(void);
/* Language and country of messages ("en", "US" by default). */
PFVRA11_API int PF_set_error_lang(const char *lang, const char *country);
/* Messages in the user's language: the locale in the machine's registry, else PLENFOLD_LANG or
 * LANG (English for any other). */
PFVRA11_API int PF_set_error_lang_of_user(void);
PFVRA11_API int PF_error_set(const char *text);
PFVRA11_API int PF_error_issue(int code);
PFVRA11_API int PF_error_issue_1d(int code, int n);
PFVRA11_API int PF_error_issue_1s(int code, const char *s);
PFVRA11_API int PF_error_issue_1s1d(int code, const char *s, int n);
PFVRA11_API int PF_error_issue_1s1f(int code, const char *s, float f);

/* Memory files and file access.  The access function answers the name to open (the given one,
 * or a rewrite placed in buf, which holds 260 bytes), or null to refuse the file. */
typedef const char *(*PF_access_fn)(const char *name, const char *mode, char *buf);
PFVRA11_API int PF_register_memory_file(char *name_out, int count, const void **blocks, const int *sizes);
PFVRA11_API int PF_remove_memory_file(const char *name);
PFVRA11_API PF_access_fn PF_register_file_access(PF_access_fn fn);

PFVRA11_END

#endif
