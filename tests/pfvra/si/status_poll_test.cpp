// The card layer's status lines while another thread polls PF_status, as the port monitor, the
// scanner source and the diagnostics program do during a job: each report's lines agree with
// themselves and with a board that is held, while the working thread hands card memory out and
// back and gives the board back and takes it again.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pfvra/api/api.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

// Polls PF_status (alternating the level, so that every report is built afresh) until stopped,
// checking the card lines of each report.
struct status_poller {
    std::atomic<int> stop{0}, reports{0}, memory_lines{0}, slot_lines{0};
    std::thread t;
    status_poller()
    {
        t = std::thread([this] {
            for (int n = 0; !stop.load(); n++) {
                const char *text = PF_status(8 + (n & 1));
                int size, used, available, slot;
                if (const char *m = strstr(text, "local-memory:")) {
                    ASSERT_EQ(sscanf(m, "local-memory: size:%d used:%d available:%d", &size, &used, &available), 3);
                    EXPECT_EQ(used + available, size) << m;
                    memory_lines++;
                }
                if (const char *s = strstr(text, "slot number:")) {
                    ASSERT_EQ(sscanf(s, "slot number: %d", &slot), 1);
                    EXPECT_EQ(slot, 1) << "the number of the board held";
                    slot_lines++;
                }
                reports++;
            }
        });
    }
    void finish()
    {
        while (reports.load() < 2)
            std::this_thread::yield();
        stop = 1;
        t.join();
    }
};

TEST_F(card_open_test, status_polled_while_the_card_works)
{
    begin();
    status_poller poller;
    for (int round = 0; round < 300; round++) {
        u32 tags[6];
        void *blocks[6];
        for (int i = 0; i < 6; i++)
            blocks[i] = elm_malloc_board(4096 * (i + 1), 4096, &tags[i]);
        for (int i = 0; i < 6; i++)
            elm_free(blocks[i], tags[i]);
        if (round % 10 == 9) {
            ASSERT_EQ(OS_free_board(), 1) << err_code();
            ASSERT_EQ(OS_alloc_board(0, 0), 1) << err_code();
        }
    }
    poller.finish();
    EXPECT_GT(poller.memory_lines.load(), 0);
    EXPECT_GT(poller.slot_lines.load(), 0);
}

}  // namespace
