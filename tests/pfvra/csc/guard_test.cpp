// Calls that callers and scripts reach with values of their own: bad channel numbers, NaN
// colours, running out of memory part way, converters whose values leave their ranges.
#include <cmath>
#include <limits>

#include "pfvra/csc/csc.h"
#include "pfvra/csc/csc_compiled.h"
#include "pfvra/general/err.h"
#include "pfvra/rip/rip_state.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_test.h"

namespace {

class csc_guard_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        pool_fail_at(rip.pool, 0);
        csc_render_exit();
        csc_exit();
        pf_lib_test::TearDown();
    }
};

const csc_bound k_unit[8] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
const int k012[3] = {0, 1, 2};

// Running out of memory at any allocation of the first conversion fails that call with 902025
// and leaves the converter usable: the next call converts correctly.
TEST_F(csc_guard_test, out_of_memory_while_compiling_leaves_converter_usable)
{
    u8 want[3];
    {
        csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
        u8 in[3] = {200, 30, 90};
        const u8 *ip[3] = {&in[0], &in[1], &in[2]};
        u8 *op[3] = {&want[0], &want[1], &want[2]};
        ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
        csc_release(c);
        csc_space_cache_free();
    }
    for (int n = 1;; n++) {
        csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
        ASSERT_NE(c, nullptr);
        u8 in[3] = {200, 30, 90}, out[3] = {0, 0, 0};
        const u8 *ip[3] = {&in[0], &in[1], &in[2]};
        u8 *op[3] = {&out[0], &out[1], &out[2]};
        pool_fail_at(rip.pool, n);
        int ok = csc_convert(c, 1, ip, op, 1, 1);
        bool armed = pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!ok) {
            EXPECT_EQ(err_code(), 902025) << n;
            err_clear();
            ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1)) << n;
        }
        EXPECT_EQ(out[0], want[0]) << n;
        EXPECT_EQ(out[1], want[1]) << n;
        EXPECT_EQ(out[2], want[2]) << n;
        csc_release(c);
        csc_space_cache_free();
        if (armed) break;
        ASSERT_LT(n, 200);
    }
}

}  // namespace
