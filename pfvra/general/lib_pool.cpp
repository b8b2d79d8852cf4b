// The library pool "UFMM" in lib_state, with its status line.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "platform/win32/win32.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// The caller's budget in bytes (0: none given) and the nesting of jobs.  Plain statics: the
// caller's choice outlives a restart of the library, as the confinement's roots do.  The nesting
// is read by the board worker thread too, when it raises out of memory.
u64 budget_set;
std::atomic<int> budget_depth;

}  // namespace

// "virtual-memory: requested:%lu" above report level 7: the bytes the pool holds from the
// platform.  Registration orders this after the pool's creation and before its destruction.
static int msqm_status(int level, i64 now, char *out, int room)
{
    if (level <= 7 || !rip.pool)
        return 0;
    int n = snprintf(out, (size_t)room, "virtual-memory: requested:%lu\n", (unsigned long)pool_total(rip.pool));
    return n < room ? n : room - 1;
}

#ifdef PF_TEST_HOOKS
// The fault table's memory refusal (test builds only): PF_REFUSE_ALLOC=N refuses the Nth
// allocation of the library pool made at the process's first start, once, as a full machine
// would.  A refusal that no call reached by the library's stop says so on stderr ("memory
// refusal N not reached"), so a test can step N over every point its jobs reach.
static int refusal_armed;

static void refusal_arm(void)
{
    static int done;
    const char *n = getenv("PF_REFUSE_ALLOC");
    if (done++ || !n || atoi(n) <= 0)
        return;
    pool_fail_at(rip.pool, atoi(n));
    refusal_armed = 1;
}

static void refusal_report(void)
{
    if (refusal_armed && pool_fail_armed(rip.pool))
        fprintf(stderr, "memory refusal %s not reached\n", getenv("PF_REFUSE_ALLOC"));
    refusal_armed = 0;
}
#else
static void refusal_arm(void) {}
static void refusal_report(void) {}
#endif

int msqm_init(const pool_hooks *hooks)
{
    if (rip.pool)
        return 0;
#ifdef PF_POOL_MALLOC
    (void)hooks;
    rip.pool = pool_create_malloc("UFMM");
#else
    rip.pool = pool_create("UFMM", hooks);
#endif
    if (!rip.pool)
        return -1;
    if (!st_register(msqm_status)) {
        pool_destroy(rip.pool);
        rip.pool = nullptr;
        return -1;
    }
    refusal_arm();
    return 0;
}

void msqm_exit(void)
{
    if (!rip.pool)
        return;
    // Raising here would leave a pool string in the error state past the pool's end.
    if (st_is_registered(msqm_status))
        st_unregister(msqm_status);
    // A pending error's argument copies are pool blocks: without this they would dangle, and a
    // later clear would hand them to the next pool.
    err_drop_args();
    refusal_report();
    pool_destroy(rip.pool);
    rip.pool = nullptr;
}

void msqm_set_budget(u64 bytes)
{
    u64 most = (u64)MSQM_MAX_BUDGET_MB << 20;
    budget_set = bytes > most ? most : bytes;
}

u64 msqm_budget(void)
{
    if (budget_set)
        return budget_set;
    UINT mb = GetProfileIntA("Plenfold RIP", "SCRIPT_MEMORY_MB", MSQM_DEFAULT_BUDGET_MB);
    return (u64)(mb >= 1 && mb <= MSQM_MAX_BUDGET_MB ? mb : MSQM_DEFAULT_BUDGET_MB) << 20;
}

void msqm_budget_begin(void)
{
    if (budget_depth++ || !rip.pool)
        return;
    u64 limit = (u64)pool_total(rip.pool) + msqm_budget();
    pool_set_limit(rip.pool, limit > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)limit);
}

void msqm_budget_end(void)
{
    if (budget_depth > 0 && --budget_depth == 0 && rip.pool)
        pool_set_limit(rip.pool, 0);
}

int msqm_over_budget(void) { return budget_depth > 0 && pool_limit_refused(rip.pool); }
