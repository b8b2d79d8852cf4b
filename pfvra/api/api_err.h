// Exported calls of the error state and of memory files and file access.
#pragma once
#include "pfvra/general/pf_types.h"

// Errors
PF_API const char *PF_error(void);
PF_API const char *PF_error_string(void);
PF_API int PF_error_num(void);
PF_API int PF_error_args(char ***args);
PF_API int PF_errored(void);
PF_API int PF_clear_error(void);
PF_API int PF_set_error_lang(const char *lang, const char *country);
PF_API int PF_error_set(const char *text);
PF_API int PF_error_issue(int code);
PF_API int PF_error_issue_1d(int code, int n);
PF_API int PF_error_issue_1s(int code, const char *s);
PF_API int PF_error_issue_1s1d(int code, const char *s, int n);
PF_API int PF_error_issue_1s1f(int code, const char *s, float f);

// Memory files and file access
typedef const char *(*PF_access_fn)(const char *name, const char *mode, char *buf);
PF_API int PF_register_memory_file(char *name_out, int count, const void **blocks, const int *sizes);
PF_API int PF_remove_memory_file(const char *name);
PF_API PF_access_fn PF_register_file_access(PF_access_fn fn);
