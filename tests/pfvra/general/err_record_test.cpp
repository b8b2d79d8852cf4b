#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "tests/support/pf_test.h"

#include <cstring>

class ErrRecord : public pf_lib_test {};

TEST_F(ErrRecord, FirstErrorSticksUntilCleared)
{
    EXPECT_EQ(err_issue_s(601019, "a.txt"), 601019);
    EXPECT_EQ(err_issue_d(1202011, 7), 1202011);  // dropped: one is pending
    EXPECT_EQ(err_code(), 601019);
    ASSERT_EQ(rip.err.arg_count, 1);
    EXPECT_STREQ(rip.err.args[0], "a.txt");
    EXPECT_EQ(err_clear(), 1);
    EXPECT_FALSE(err_pending());
    EXPECT_EQ(err_issue(0), 0);
    EXPECT_FALSE(err_pending());
}

TEST_F(ErrRecord, NumbersAreFormattedPerRaiser)
{
    struct {
        int (*raise)(void);
        const char *want[4];
    } cases[] = {
        {[] { return err_issue_sxd(1, "s", 0xab, -3); }, {"s", "00ab", "-3"}},
        {[] { return err_issue_sf(1, "s", 1.5f); }, {"s", "1.500000"}},
        {[] { return err_issue_gg(1, 0.25, 1e20); }, {"0.25", "1e+20"}},
        {[] { return err_issue_sdddd(1, "s", 1, 2, 3, 4); }, {"s", "1", "2", "3"}},
    };
    for (auto &c : cases) {
        c.raise();
        for (int i = 0; i < 4 && c.want[i]; i++)
            EXPECT_STREQ(rip.err.args[i], c.want[i]);
        err_clear();
    }
}

TEST_F(ErrRecord, AtMostTenArguments)
{
    const char *a[12] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
    err_issue_vs(5, 12, a);
    EXPECT_EQ(rip.err.arg_count, 10);
    EXPECT_STREQ(rip.err.args[9], "9");
    err_clear();
    // No string table: the code is still recorded, its slots stay empty.
    EXPECT_EQ(err_issue_vs(6, 2, nullptr), 6);
    EXPECT_EQ(err_code(), 6);
    EXPECT_EQ(rip.err.args[0], nullptr);
}

// The argument copies live in the library pool.  Destroying the pool must not leave them behind:
// the code stays readable, and clearing it later (with a new pool in place) must not hand the
// old pool's blocks to the new one.
TEST_F(ErrRecord, ArgumentsDoNotOutliveThePool)
{
    pf_parked_pool parked;
    err_issue_ss(610003, "[internal]0000:1", "wb");
    msqm_exit();
    EXPECT_EQ(err_code(), 610003);
    EXPECT_EQ(rip.err.arg_count, 0);
    for (char *a : rip.err.args)
        EXPECT_EQ(a, nullptr);
    pf_test_pool_setup();  // a new pool, then the error is cleared
    EXPECT_FALSE(err_pending());
}
