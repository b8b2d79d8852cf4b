// Every card-layer test program runs on its own temporary machine directory.
#include "tests/support/pf_test.h"

namespace {

struct machine_env : ::testing::Environment {
    pf_temp_machine *m = nullptr;
    void SetUp() override { m = new pf_temp_machine(); }
    void TearDown() override
    {
        delete m;
        m = nullptr;
    }
};

::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new machine_env);

}  // namespace
