// Recording side of the error state: the first error since the last clear wins, its arguments
// are kept as pool copies of strings.  Numbers are formatted to text before recording.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The library's worker thread records its failures in a state of its own: the job's error state
// belongs to the thread that runs the job, and a worker clearing or raising there would drop or
// replace the job's pending error.
static thread_local err_state *thread_state;

// The rest of the recorder reaches the state through here, so a thread that has set no state of
// its own shares the job's.
static err_state &es() { return thread_state ? *thread_state : rip.err; }

// The pointer itself is kept, so s must stay alive until the thread passes null or another state.
// The code and arguments already in s are left alone.
void err_use_thread_state(err_state *s)
{
    if (s) {
        memcpy(s->lang, rip.err.lang, sizeof s->lang);
        memcpy(s->country, rip.err.country, sizeof s->country);
    }
    thread_state = s;
}

// Returns the code of this call even when it was not recorded: with 601000 pending, raising 902025
// returns 902025 and leaves 601000 in place. Strings are copied, so the caller's buffers may go
// away afterwards.
int err_issue_vs(int code, int count, const char *const *strings)
{
    if (code == 0)
        return 0;
    if (es().code != 0)
        return code;
    // Memory that ran out because the job's budget refused it says so.
    if (code == ERR_NO_MEMORY && msqm_over_budget())
        code = ERR_BUDGET;
    if (count < 0)
        count = 0;
    // Keeps arg_count within the array, since readers use it as the bound when they index args.
    if (count > ERR_MAX_ARGS)
        count = ERR_MAX_ARGS;
    // Set before the strings are copied: should a copy fail and raise an error of its own, the
    // check above turns that away and this code stands.
    es().code = code;
    es().arg_count = count;
    // Runs over all ten slots so that those past count become null. A null string, or one whose
    // copy fails, also leaves a null slot but is still counted.
    for (int i = 0; i < ERR_MAX_ARGS; i++)
        es().args[i] = i < count && strings && strings[i] ? lib_strdup(strings[i]) : nullptr;
    return code;
}

// Each variable argument must be a const char pointer, because va_arg cannot check the type;
// numbers have to be turned into text first. Arguments past the tenth are not read.
int err_issue_args(int code, int count, ...)
{
    const char *a[ERR_MAX_ARGS] = {};
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count && i < ERR_MAX_ARGS; i++)
        a[i] = va_arg(ap, const char *);
    va_end(ap);
    return err_issue_vs(code, count, a);
}

namespace {
// Decimal, hexadecimal and floating texts of numbers, one buffer per argument.
struct num {
    // 64 bytes hold the longest text made here: the largest float under "%f" takes 39 digits, a
    // point, 6 decimals and perhaps a sign, 47 characters in all.
    char t[64];
};
num d(i32 v) { num n; snprintf(n.t, sizeof n.t, "%d", v); return n; }
// Four digits is a minimum, not a limit: 10 gives 000a and -1 gives ffffffff.
num x(i32 v) { num n; snprintf(n.t, sizeof n.t, "%04x", (unsigned)v); return n; }
num f(float v) { num n; snprintf(n.t, sizeof n.t, "%f", (double)v); return n; }
num g(double v) { num n; snprintf(n.t, sizeof n.t, "%g", v); return n; }
} // namespace

int err_issue(int code) { return err_issue_args(code, 0); }

// Also answers 1 when nothing is pending. With 601000 pending the error is dropped, so the
// caller's next raise is recorded instead of being turned away.
int err_replaceable(void)
{
    int c = es().code;
    if (c == ERR_NO_MEMORY || c == ERR_BUDGET || c == ERR_REFUSED)
        return 0;
    err_clear();
    return 1;
}
int err_no_memory(void) { return err_issue(ERR_NO_MEMORY); }
int err_abort(void) { return err_issue(ERR_ABORT); }
int err_cannot_open(const char *name) { return err_issue_args(ERR_CANNOT_OPEN, 1, name); }
int err_issue_s(int c, const char *a) { return err_issue_args(c, 1, a); }
int err_issue_ss(int c, const char *a, const char *b) { return err_issue_args(c, 2, a, b); }
int err_issue_sss(int c, const char *a, const char *b, const char *e) { return err_issue_args(c, 3, a, b, e); }
int err_issue_d(int c, i32 a) { return err_issue_args(c, 1, d(a).t); }
// Each d() call yields its own temporary, which lives until the end of the full expression, so
// both texts stay valid while err_issue_args copies them. Keeping such a pointer for a later
// statement would leave it dangling.
int err_issue_dd(int c, i32 a, i32 b) { return err_issue_args(c, 2, d(a).t, d(b).t); }
int err_issue_ddd(int c, i32 a, i32 b, i32 e) { return err_issue_args(c, 3, d(a).t, d(b).t, d(e).t); }
int err_issue_sd(int c, const char *s, i32 a) { return err_issue_args(c, 2, s, d(a).t); }
int err_issue_sdd(int c, const char *s, i32 a, i32 b) { return err_issue_args(c, 3, s, d(a).t, d(b).t); }
int err_issue_sddd(int c, const char *s, i32 a, i32 b, i32 e)
{
    return err_issue_args(c, 4, s, d(a).t, d(b).t, d(e).t);
}
int err_issue_sdddd(int c, const char *s, i32 a, i32 b, i32 e, i32 h)
{
    return err_issue_args(c, 5, s, d(a).t, d(b).t, d(e).t, d(h).t);
}
int err_issue_ssdd(int c, const char *s, const char *t, i32 a, i32 b)
{
    return err_issue_args(c, 4, s, t, d(a).t, d(b).t);
}
int err_issue_x(int c, i32 a) { return err_issue_args(c, 1, x(a).t); }
int err_issue_sxd(int c, const char *s, i32 a, i32 b) { return err_issue_args(c, 3, s, x(a).t, d(b).t); }
int err_issue_sxx(int c, const char *s, i32 a, i32 b) { return err_issue_args(c, 3, s, x(a).t, x(b).t); }
int err_issue_sf(int c, const char *s, float a) { return err_issue_args(c, 2, s, f(a).t); }
int err_issue_sff(int c, const char *s, float a, float b) { return err_issue_args(c, 3, s, f(a).t, f(b).t); }
int err_issue_sfff(int c, const char *s, float a, float b, float e)
{
    return err_issue_args(c, 4, s, f(a).t, f(b).t, f(e).t);
}
int err_issue_sffff(int c, const char *s, float a, float b, float e, float h)
{
    return err_issue_args(c, 5, s, f(a).t, f(b).t, f(e).t, f(h).t);
}
int err_issue_ff(int c, float a, float b) { return err_issue_args(c, 2, f(a).t, f(b).t); }
int err_issue_ffff(int c, float a, float b, float e, float h)
{
    return err_issue_args(c, 4, f(a).t, f(b).t, f(e).t, f(h).t);
}
int err_issue_g(int c, double a) { return err_issue_args(c, 1, g(a).t); }
int err_issue_gg(int c, double a, double b) { return err_issue_args(c, 2, g(a).t, g(b).t); }
int err_issue_sg(int c, const char *s, double a) { return err_issue_args(c, 2, s, g(a).t); }
int err_issue_sgg(int c, const char *s, double a, double b) { return err_issue_args(c, 3, s, g(a).t, g(b).t); }

// Answers for the calling thread's state only: a worker with its own state does not see the job's
// error, nor the job the worker's.
int err_pending(void) { return es().code != 0; }
int err_code(void) { return es().code; }

// As the code stays, the error is still pending afterwards and further raises are still turned
// away. Nulling the slots lets a second call, or a later err_clear, run without freeing anything
// twice.
void err_drop_args(void)
{
    for (char *&a : es().args) {
        lib_free(a);
        a = nullptr;
    }
    es().arg_count = 0;
}

int err_clear(void)
{
    // Read before err_drop_args sets it to 0. The result is the number of arguments dropped, so 0
    // can also mean that an error without arguments was cleared.
    int n = es().arg_count;
    err_drop_args();
    es().code = 0;
    return n;
}
