// The library on a system that gives no threads: the card's driver cannot start its machine, so
// the library starts without its card, and the board and the jobs that need it get numbered
// errors where the process used to end; once threads can be had, the next start-up finds the
// card.  It runs in a fresh process, where no start-up has loaded the driver yet.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "pfvra/rip/rip.h"
#include "tests/support/pf_library.h"
#include "tests/support/pf_thread_fail.h"

namespace {

const char PAGE_JOB[] = "#!Plenfold\n#[device null\n#]device\n#[document 0 0 20 10\n#[page\n"
                        "page := page_fill();\n#]page\n#]document\n";

// 0 when every step answered as it should; the numbered errors go to standard error.
int start_without_threads(void)
{
    pf_temp_machine machine;
    pf_thread_starts_failing = 1000;
    if (!PF_init(0))
        return 1;
    int board = PF_set_render_hardware(1, 0, 1), board_code = err_code();
    err_clear();
    int ran = pf_parse_text(PAGE_JOB), job_code = err_code();
    err_clear();
    PF_exit();
    pf_thread_starts_failing = 0;
    if (board || ran || !board_code || !job_code)
        return 2;
    fprintf(stderr, "without threads: %d %d\n", board_code, job_code);
    if (!PF_init(0) || !PF_set_render_hardware(1, 0, 1))
        return 3;
    ran = pf_parse_text(PAGE_JOB);
    PF_set_render_hardware(0, 0, 0);
    PF_exit();
    return ran ? 0 : 4;
}

}  // namespace

TEST(RipThreadsDeathTest, WithoutThreadsTheCardFailsWithNumberedErrors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(start_without_threads()), ::testing::ExitedWithCode(0), "without threads: [1-9][0-9]* [1-9][0-9]*\n");
}
