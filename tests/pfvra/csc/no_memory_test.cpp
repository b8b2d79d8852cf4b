// Every allocation of building and compiling a converter fails in turn: each call either
// succeeds or answers failure with the out-of-memory error, never success with half a result.
#include "pfvra/csc/csc.h"
#include "pfvra/csc/csc_compiled.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_test.h"

namespace {

// Repeats one build-and-compile job for each space pair while the pool fails its n-th allocation,
// with n rising from 1 until the job succeeds without reaching that allocation. TearDown disarms
// the pool before csc_exit, so no pending failure lands in the clean-up.
class csc_no_memory_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        pool_fail_at(rip.pool, 0);
        csc_exit();
        pf_lib_test::TearDown();
    }
};

TEST_F(csc_no_memory_test, CompileFailsCleanlyAtEveryAllocation)
{
    struct {
        int from, to, precision;
    } pairs[] = {{CSC_SRGB, CSC_LAB, 12}, {CSC_RGB, CSC_LAB, 8}, {CSC_LAB, CSC_SRGB, 12}};
    for (const auto &p : pairs) {
        bool succeeded = false;
        for (int n = 1; n < 2000 && !succeeded; n++) {
            SCOPED_TRACE(testing::Message() << p.from << "->" << p.to << " failing allocation " << n);
            // An empty cache makes each round build its converter afresh; a cached one would skip
            // allocations and change which one n selects.
            csc_space_cache_free();
            pool_fail_at(rip.pool, n);
            csc_converter *c = csc_space_converter(p.from, p.to, 0);
            csc_compiled_step *chain = nullptr;
            int ok = c ? csc_compile(c, p.precision, &chain) : 0;
            // Must be read before the disarming below. Success with hit set does not end the
            // search, as later allocations are still untried.
            bool hit = !pool_fail_armed(rip.pool);
            pool_fail_at(rip.pool, 0);
            if (ok) {
                EXPECT_NE(chain, nullptr);
                succeeded = !hit;
            } else {
                EXPECT_TRUE(hit) << "failed without an allocation failing";
                EXPECT_EQ(err_code(), ERR_NO_MEMORY);
            }
            csc_compiled_free(chain);
            if (c)
                csc_release(c);
            err_clear();
        }
        EXPECT_TRUE(succeeded);
    }
}

} // namespace
