// The error recorder: one pending error per process, a code module*100000 + n with up to ten
// string arguments.  A failing routine raises through one of these calls and returns its failure
// value; callers above only pass the failure on.  The first error stays until err_clear.
//
// Every raiser returns its code, so a failing path reads `return err_issue(CODE), 0;` or uses
// err_fail, which raises and yields 0.
#pragma once
#include "pfvra/base/pf_types.h"

#define ERR_MAX_ARGS 10

// Codes used across modules.
#define ERR_ABORT 100000
#define ERR_PROGRESS_REFUSED 100001
#define ERR_EXTERNAL_TEXT 200003
#define ERR_NO_MEMORY 902025
#define ERR_BUDGET 902026      // the job's memory budget is used up
#define ERR_CANNOT_OPEN 601000
#define ERR_REFUSED 605196     // a file the job's confinement refuses (name, mode)

struct err_state {
    i32 code;                  // pending error, 0 when none
    i32 arg_count;             // 0..10
    char *args[ERR_MAX_ARGS];  // pool copies; slots past arg_count are null
    char lang[30];             // message language, default "en"
    char country[30];          // message country, default "US"
};

// Recording
int err_issue_args(int code, int count, ...);
int err_issue_vs(int code, int count, const char *const *strings);
int err_issue(int code);
int err_no_memory(void);
int err_abort(void);
int err_cannot_open(const char *name);
int err_issue_s(int code, const char *a);
int err_issue_ss(int code, const char *a, const char *b);
int err_issue_sss(int code, const char *a, const char *b, const char *c);
int err_issue_d(int code, i32 a);
int err_issue_dd(int code, i32 a, i32 b);
int err_issue_ddd(int code, i32 a, i32 b, i32 c);
int err_issue_sd(int code, const char *s, i32 a);
int err_issue_sdd(int code, const char *s, i32 a, i32 b);
int err_issue_sddd(int code, const char *s, i32 a, i32 b, i32 c);
int err_issue_sdddd(int code, const char *s, i32 a, i32 b, i32 c, i32 d);
int err_issue_ssdd(int code, const char *s, const char *t, i32 a, i32 b);
int err_issue_x(int code, i32 a);
int err_issue_sxd(int code, const char *s, i32 a, i32 b);
int err_issue_sxx(int code, const char *s, i32 a, i32 b);
int err_issue_sf(int code, const char *s, float a);
int err_issue_sff(int code, const char *s, float a, float b);
int err_issue_sfff(int code, const char *s, float a, float b, float c);
int err_issue_sffff(int code, const char *s, float a, float b, float c, float d);
int err_issue_ff(int code, float a, float b);
int err_issue_ffff(int code, float a, float b, float c, float d);
int err_issue_g(int code, double a);
int err_issue_gg(int code, double a, double b);
int err_issue_sg(int code, const char *s, double a);
int err_issue_sgg(int code, const char *s, double a, double b);

// Raises code and yields 0, for one-line failure returns: `return err_fail(1201003);`
inline int err_fail(int code) { return err_issue(code), 0; }

// State
int err_pending(void);
int err_clear(void);
// For a caller that reports a failed open its own way: 1 after clearing the pending error, so it
// may raise its own; 0, the error kept, when that error must stand: out of memory, the job's
// memory budget, or a file the job's confinement refuses (every refused file reads the same).
int err_replaceable(void);
// The pool is going away: frees the argument copies it holds and forgets them; the code stays.
void err_drop_args(void);
int err_code(void);
// Makes the calling thread record its errors in s (zeroed by the caller; the message language is
// copied from the job's state) instead of the job's state; null goes back to the job's.  The
// caller clears s before it goes away.
void err_use_thread_state(err_state *s);

// Message texts (message file lookup and formatting)
int err_lookup_message(int code, char *buf);  // buf of 256 bytes; returns the text's length
const char *err_format(void);                 // pending error's text, or null
