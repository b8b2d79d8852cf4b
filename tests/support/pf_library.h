// A fixture that starts the whole library (PF_init) before each test and stops it (PF_exit)
// after, on one temporary machine per test program.  The library must not have a pool of its
// own making before: the fixture checks that shutdown leaves no pool, error or open handle.
#pragma once
#include <string>

#include "tests/support/pf_test.h"

class pf_library_test : public ::testing::Test {
public:
    // The temporary machine all library tests of the program share.
    static pf_temp_machine &machine();

protected:
    void SetUp() override;
    void TearDown() override;

private:
    int handles_before = 0;
};

// Runs a whole job given as text through PF_parse: 1 when it ran to its end without an error.
int pf_parse_text(const std::string &text);
