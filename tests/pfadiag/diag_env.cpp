// The diagnostics tests run on one temporary machine.
#include "tests/support/pf_test.h"

static ::testing::Environment *const machine = ::testing::AddGlobalTestEnvironment(new pf_machine_env);
