// One machine for the whole program: the card driver, once loaded, stays with the machine
// directory it was loaded on, so every test here shares that directory (and sets up the boards,
// keys and printers it needs itself).
#include "tests/support/pf_test.h"

static ::testing::Environment *const machine = ::testing::AddGlobalTestEnvironment(new pf_machine_env);
