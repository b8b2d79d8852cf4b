// Fixture for profile tests: the library pool, both file chains and memory files, so profiles are
// loaded from bytes through the file layer as any file would be.
#pragma once
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/icc/icc.h"
#include "tests/support/pf_fs_test.h"

#include <deque>
#include <string>
#include <vector>

class icc_test : public pf_fs_test {
protected:
    std::deque<std::string> kept;   // memory files read these bytes until the test ends
    std::vector<std::string> warnings;
    static icc_test *current;

    void SetUp() override
    {
        pf_fs_test::SetUp();
        current = this;
    }
    void TearDown() override
    {
        csc_exit();
        current = nullptr;
        pf_fs_test::TearDown();
    }
    static void warn(const char *text) { current->warnings.push_back(text); }

    // Registers the bytes as a memory file and returns its name.
    std::string file_of(const std::string &bytes)
    {
        kept.push_back(bytes);
        return memory_file(kept.back());
    }
    // Loads a profile from bytes; the result flag and the not-profile flag come back through
    // the pointers when given.
    csc_converter *load(const std::string &bytes, u32 flags, int *result = nullptr,
                        int *not_icc = nullptr, bool with_warnings = false)
    {
        int r, n = 0;
        std::string name = file_of(bytes);
        csc_converter *c = icc_load_profile(rip.general_chain, name.c_str(), 0, flags, &r, &n,
                                            with_warnings ? warn : nullptr);
        if (result) *result = r;
        if (not_icc) *not_icc = n;
        return c;
    }
};
