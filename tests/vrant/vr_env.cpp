// Every driver test runs on its own temporary machine (registry, board fixture, lock files); a
// child process started by a test runs on its parent's (CreateProcessA names it in the child's
// environment).
#include "tests/platform/win32/child.h"
#include "tests/support/pf_test.h"

namespace {

struct machine_env : ::testing::Environment {
    pf_temp_machine *m = nullptr;
    void SetUp() override
    {
        if (!getenv(PF_W32_ROLE_ENV))
            m = new pf_temp_machine();
    }
    void TearDown() override
    {
        delete m;
        m = nullptr;
    }
};

::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new machine_env);

}  // namespace
