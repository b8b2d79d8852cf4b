// The transformed-image test program runs on its own temporary machine directory.
#include "tests/support/pf_test.h"

namespace {

::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new pf_machine_env);

}  // namespace
