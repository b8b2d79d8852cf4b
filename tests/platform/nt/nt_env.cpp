// Every kernel test runs on its own temporary machine, so that the Win32 stand-in's objects
// behind the kernel's events never meet another program's.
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
