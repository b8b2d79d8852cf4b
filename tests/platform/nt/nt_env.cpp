// Every kernel test runs on its own temporary machine, so that the Win32 stand-in's objects
// behind the kernel's events never meet another program's.
#include "tests/support/pf_test.h"

namespace {

::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new pf_machine_env);

}  // namespace
