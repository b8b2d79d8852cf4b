// Every allocation of loading a profile or a colour table fails in turn: each load either
// succeeds or fails with the out-of-memory error, and nothing is left behind (LeakSanitizer).
#include "pfvra/icc/icc.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/icc_fixtures.h"
#include "tests/pfvra/icc/icc_test.h"

namespace {

class icc_no_memory_test : public icc_test {
protected:
    void TearDown() override
    {
        pool_fail_at(rip.pool, 0);
        icc_test::TearDown();
    }
};

TEST_F(icc_no_memory_test, loads_fail_cleanly_at_every_allocation)
{
    const struct {
        const char *name;
        std::string bytes;
        u32 flags;
    } cases[] = {
        {"printer table", icc_fixture_cmyk_lut16(), ICC_ABSOLUTE},
        {"8-bit table with a matrix", icc_fixture_rgb_xyz_lut8_matrix(), 0},
        {"matrix profile", icc_fixture_srgb(), 0},
        {"abstract", icc_fixture_lab(), 0},
        {"colour table", "input-dimensions 3\noutput-dimensions 3\nnodes-per-side 2\ninput-space RGB\noutput-space x\nendheader\n"
                         "pre-LUT-conversion-out Lab\ncc-table\n0:0:0\n0:0:9\n0:9:0\n0:9:9\n9:0:0\n9:0:9\n9:9:0\n9:9:9\n", 0},
    };
    for (const auto &k : cases) {
        std::string name = file_of(k.bytes);
        bool succeeded = false;
        for (int n = 1; n < 5000 && !succeeded; n++) {
            SCOPED_TRACE(testing::Message() << k.name << ", failing allocation " << n);
            csc_space_cache_free();
            int result;
            pool_fail_at(rip.pool, n);
            csc_converter *c = csc_load(rip.general_chain, name.c_str(), (int)k.flags, &result);
            bool hit = !pool_fail_armed(rip.pool);
            pool_fail_at(rip.pool, 0);
            if (c) {
                succeeded = !hit;
            } else {
                EXPECT_TRUE(hit) << "failed without an allocation failing: " << err_code();
                EXPECT_EQ(err_code(), ERR_NO_MEMORY);
            }
            csc_release(c);
            err_clear();
        }
        EXPECT_TRUE(succeeded) << k.name;
    }
}

} // namespace
