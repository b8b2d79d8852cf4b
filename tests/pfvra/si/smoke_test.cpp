/*
 * Times opening one board, then sends ten callback entries through a queue and checks the shared
 * count their routine keeps.
 */
#include "tests/pfvra/si/card_fixture.h"

namespace {

int calls;
int count_done(command_entry *, void *) { return ++calls, 1; }
const si_callback counter = {"count", count_done, nullptr};

TEST_F(card_test, smoke)
{
    start_one(518);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(open(), 1) << err_code();
    auto t1 = std::chrono::steady_clock::now();
    printf("open %.3f s\n", std::chrono::duration<double>(t1 - t0).count());
    command_queue *q = si_queue(1);
    u32 id = si_callback_id(&counter);
    calls = 0;
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(si_queue_callback(q, id, nullptr, i, 0), 1);
    // The position is taken after the tenth entry is queued, so the wait covers all ten before the
    // count is read.
    ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
    EXPECT_EQ(calls, 10);
}

}  // namespace
