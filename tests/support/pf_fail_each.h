// Each allocation failing in turn: runs `work` with the library pool's n-th allocation failing,
// for n = 1, 2, ... until a run meets no failing allocation (that run must succeed).  A run that
// fails must leave one of `codes` as its error; `after` (when given) checks, after every failing
// run, that nothing was kept.
#pragma once
#include <functional>
#include <initializer_list>

#include <gtest/gtest.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/sqm/pool.h"

inline void pf_each_allocation_failing(const std::function<int()> &work, std::initializer_list<int> codes,
                                       const std::function<void(int)> &after = {})
{
    for (int n = 1;; n++) {
        pool_fail_at(rip.pool, n);
        int ok = work();
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!fired) {
            EXPECT_EQ(ok, 1) << err_code();
            return;
        }
        if (!ok) {
            bool known = false;
            for (int c : codes)
                known = known || err_code() == c;
            EXPECT_TRUE(known) << "allocation " << n << ": " << err_code();
        }
        err_clear();
        if (after)
            after(n);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}
