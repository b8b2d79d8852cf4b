// The shared block's job ring: wrapping, the end of a job, a full ring's time-out on the virtual
// clock, abort and terminate requests seen by a waiting reader, a damaged block, and a threaded
// run of random chunk sizes that must deliver every byte in order.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/pf_test.h"
#include "vrm/vrm.h"

namespace {

// Each test gets a fresh shared block and plays both sides of the ring, through the write and read
// helpers or through vrm_ring_write and vrm_ring_read on threads. Both sides meet only in the
// block: count and the two positions say what the ring holds, the events wake a waiting side, and
// the flags end or interrupt a job. A request is made by setting its flag first and its event
// afterwards. TearDown returns to the real clock, so a test that ends early doesn't leave the
// virtual one to the next.
class Ring : public ::testing::Test {
protected:
    HANDLE mapping = nullptr;
    vrm_shared_block *b = nullptr;

    void SetUp() override
    {
        w32_msgbox_reset();
        b = vrm_block_create(3, &mapping);
        ASSERT_NE(b, nullptr);
    }
    void TearDown() override
    {
        vrm_block_close(b, mapping, 1);
        if (w32_clock_is_virtual())
            w32_clock_use_real();
    }
    DWORD write(const std::string &s)
    {
        DWORD n = 0;
        EXPECT_TRUE(vrm_ring_write(b, (const uint8_t *)s.data(), (DWORD)s.size(), &n));
        return n;
    }
    std::string read(size_t room, vrm_reader *r)
    {
        std::string out(room, '\0');
        // Shrinks the string to the bytes delivered, so the end of the data shows as an empty
        // string.
        out.resize(vrm_ring_read(b, (uint8_t *)out.data(), room, r));
        return out;
    }
};

// The reader's callback takes no context argument, so the count lives outside the test. It is
// atomic because the callback runs on the reader's thread.
std::atomic<int> aborts;
int count_abort(void) { return ++aborts; }

TEST_F(Ring, WrapsAtTheEndAndAWriteEndingAtTheEndLeavesThePositionThere)
{
    vrm_reader r = {};
    std::string a(5000, 'a'), c(1000, 'c'), d(1500, 'd');
    EXPECT_EQ(write(a), 5000u);
    EXPECT_EQ(read(5000, &r), a);
    EXPECT_EQ(write(c), 1000u);
    EXPECT_EQ(b->write_pos, VRM_RING_SIZE) << "a write that ends at the end leaves the position at 6000";
    EXPECT_EQ(WaitForSingleObject(vrm_handle(b->data_event), 0), WAIT_OBJECT_0);
    EXPECT_EQ(write(d), 1500u);
    EXPECT_EQ(b->write_pos, 1500) << "the next write starts at the ring's start";
    EXPECT_EQ(std::string((const char *)b->ring, 3), "ddd");
    // The ring holds 2500 bytes here, 1000 at its end and 1500 from its start. Reading 1600 takes
    // all of c and 600 of d, which leaves 900.
    EXPECT_EQ(read(1600, &r), c + d.substr(0, 600)) << "the read wraps too";
    EXPECT_EQ(b->count, 900);
    EXPECT_EQ(read(9999, &r), d.substr(600));
    EXPECT_EQ(b->count, 0);
    EXPECT_EQ(WaitForSingleObject(vrm_handle(b->data_event), 0), (DWORD)WAIT_TIMEOUT) << "an empty ring clears it";
}

TEST_F(Ring, AFullRingTakesOnlyWhatFitsThenTimesOutWithNothingWritten)
{
    std::string big(7000, 'x');
    EXPECT_EQ(write(big), (DWORD)VRM_RING_SIZE);
    EXPECT_EQ(WaitForSingleObject(vrm_handle(b->space_event), 0), (DWORD)WAIT_TIMEOUT);
    w32_clock_use_virtual(0);
    DWORD n = 99;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        vrm_ring_write(b, (const uint8_t *)"y", 1, &n);
        done = true;
    });
    // The clock may move only once the writer is blocked in its wait. Advanced earlier, the time
    // would pass before the wait began and the 10 s would be counted from a later start.
    ASSERT_EQ(w32_clock_wait_blocked(1), 1);
    w32_clock_advance(9999);
    // Real time, so that a writer released too early has a chance to set done before it is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done) << "still waiting before 10 s";
    w32_clock_advance(1);
    writer.join();
    EXPECT_EQ(n, 0u) << "a time-out succeeds with nothing written, so the spooler retries";
    EXPECT_TRUE(w32_msgbox_shown().empty());
}

TEST_F(Ring, TheEndOfAJobStopsTheWriterAndEndsTheReader)
{
    vrm_reader r = {};
    EXPECT_EQ(write("abc"), 3u);
    vrm_set_flag(b->end_of_job, 1);
    EXPECT_EQ(write("more"), 0u) << "after the end of the job nothing is taken";
    // Bytes already in the ring are still delivered after the end of the job; only the next read
    // reports the end.
    EXPECT_EQ(read(100, &r), "abc");
    EXPECT_EQ(read(100, &r), "") << "empty ring and end of job: the end of the data at once";
    EXPECT_TRUE(r.failure.empty());
}

TEST_F(Ring, AWaitingReaderServesAbortAndStopsOnTerminate)
{
    aborts = 0;
    vrm_reader r = {};
    r.on_abort = count_abort;
    std::string got = "unset";
    std::thread reader([&] { got = read(100, &r); });
    vrm_set_flag(b->abort, 1);
    SetEvent(vrm_handle(b->data_event));
    // Terminate is raised only after the reader has cleared the abort. With both flags up at once,
    // the reader could stop without calling on_abort, and the count of 1 would not be certain.
    for (int i = 0; i < 5000 && vrm_flag(b->abort); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(vrm_flag(b->abort), 0) << "the reader took the request";
    vrm_set_flag(b->terminate, 1);
    SetEvent(vrm_handle(b->data_event));
    reader.join();
    EXPECT_EQ(got, "");
    EXPECT_EQ(aborts.load(), 1);
    EXPECT_EQ(r.aborted, 1);
}

TEST_F(Ring, ADamagedBlockEndsReadingAndWritingWithoutTouchingMemory)
{
    vrm_reader r = {};
    // One below the valid range of 0 to VRM_RING_SIZE, one above it, and the largest value, with
    // which adding to count would overflow.
    for (int32_t bad : {-1, VRM_RING_SIZE + 1, INT32_MAX}) {
        b->count = bad;
        r.failure.clear();
        EXPECT_EQ(read(100, &r), "") << bad;
        EXPECT_FALSE(r.failure.empty());
        DWORD n = 7;
        EXPECT_FALSE(vrm_ring_write(b, (const uint8_t *)"z", 1, &n));
        EXPECT_EQ(n, 0u);
    }
    // Now the count is plausible and only the read position is out of range, so the position needs
    // a check of its own.
    b->count = 10;
    b->read_pos = -5;
    EXPECT_EQ(read(100, &r), "");
}

// Random writes against random reads on two threads: every byte arrives, in order.
TEST_F(Ring, RandomChunksArriveWholeAndInOrder)
{
    const size_t total = 400000;
    std::vector<uint8_t> sent(total);
    std::mt19937 rng(7);
    for (auto &c : sent)
        c = (uint8_t)rng();
    std::thread writer([&] {
        // Each thread has its own generator, as std::mt19937 may not be shared without a lock. The
        // fixed seeds repeat the same chunk sizes on each run.
        std::mt19937 wr(11);
        size_t done = 0;
        while (done < total) {
            // Sizes run from 1 to 9000, so some exceed the whole ring and are taken only in part.
            // That is why done advances by n and not by want.
            DWORD n = 0, want = (DWORD)std::min<size_t>(1 + wr() % 9000, total - done);
            ASSERT_TRUE(vrm_ring_write(b, sent.data() + done, want, &n));
            done += n;
        }
        vrm_set_flag(b->end_of_job, 1);
        // Wakes a reader that found the ring empty and went to wait before the flag was set.
        SetEvent(vrm_handle(b->data_event));
    });
    std::vector<uint8_t> got;
    std::mt19937 rr(13);
    vrm_reader r = {};
    uint8_t buf[8192];
    for (;;) {
        size_t n = vrm_ring_read(b, buf, 1 + rr() % sizeof buf, &r);
        if (!n)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    EXPECT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_TRUE(got == sent) << got.size();
}

}  // namespace
