#include "tests/support/pf_library.h"

#include <algorithm>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/rip/rip.h"
#include "platform/win32/w32_base.h"

pf_temp_machine &pf_library_test::machine()
{
    static pf_temp_machine *m = nullptr;  // kept to the end of the program
    if (!m) {
        m = new pf_temp_machine();
        // The first start-up in a process loads the card's driver and wraps the standard handles
        // for good; one cycle here keeps those out of the tests' handle counts.
        if (PF_init(0))
            PF_exit();
        err_clear();
    }
    return *m;
}

void pf_library_test::SetUp()
{
    machine();
    handles_before = w32_handle_count(W32_KIND_NONE);
    ASSERT_EQ(PF_init(0), 1) << err_code();
    err_clear();
}

void pf_library_test::TearDown()
{
    EXPECT_EQ(PF_exit(), 1);
    EXPECT_EQ(err_code(), 0);
    EXPECT_EQ(w32_handle_count(W32_KIND_NONE), handles_before);
}

int pf_parse_text(const std::string &text)
{
    struct source {
        const std::string &text;
        size_t at;
    } src{text, 0};
    auto read = [](void *buffer, int size, int count, void *user) -> int {
        source *m = (source *)user;
        size_t n = std::min((size_t)size * (size_t)count, m->text.size() - m->at);
        memcpy(buffer, m->text.data() + m->at, n);
        m->at += n;
        return (int)(n / (size_t)size);
    };
    return PF_parse(read, nullptr, &src, 0);
}
