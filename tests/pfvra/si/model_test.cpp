// Random sequences of reserve, commit (now or later), wait, poll and abort on both queues of a running card,
// against a model of the ring's placement.  Every entry writes its number into a mark array
// in locked memory; its completion routine checks the mark, so a routine that runs for an entry
// the card did not execute is caught, as is one that runs twice, out of order, or never.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "pfvra/si/si_private.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

const u32 MARKS = 16384;   // more than a ring holds, so a mark is never reused before it is checked

struct record {
    int done = 0, dropped = 0;
    int queue = 0;
    bool before_abort = false;
};

struct model_state {
    std::vector<record> rec;
    u32 *marks = nullptr;
    int errors = 0;
    u32 last_done[2] = {0, 0};
    bool seen[2] = {false, false};
};
model_state *st;

int entry_done(command_entry *e, void *object)
{
    u32 id = e->w[2];
    record &r = *(record *)object;
    if (r.done || r.dropped || st->marks[id % MARKS] != id)
        st->errors++;
    if (st->seen[r.queue] && id <= st->last_done[r.queue])
        st->errors++;   // completion routines run in ring order
    st->seen[r.queue] = true;
    st->last_done[r.queue] = id;
    r.done++;
    return 1;
}

void entry_drop(command_entry *, void *object)
{
    record &r = *(record *)object;
    if (r.done || r.dropped)
        st->errors++;
    r.dropped++;
}

const si_callback marking = {"mark", entry_done, entry_drop};

// Where the ring puts a reservation of n entries: from the write index, or from 0 after a wrap
// marker at the write index when they do not fit before the last slot.
struct ring_model {
    u32 cap, write = 0, base = 0;
    u32 place(u32 n, int *marker_at)
    {
        *marker_at = -1;
        if (write + n > cap) {
            *marker_at = (int)write;
            base += write + 1;
            write = 0;
        }
        return write;
    }
    u32 seq() const { return base + write; }
};

// Runs the card in bursts (odd cases), so that rings fill and reservations wait for the card.
struct throttle {
    std::atomic<bool> stop{false};
    std::thread t;
    throttle(bd_board *b, bool on)
    {
        if (on)
            t = std::thread([this, b] {
                while (!stop) {
                    bd_run_free(b, 0);
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                    bd_run_free(b, 1);
                    std::this_thread::sleep_for(std::chrono::microseconds(2000));
                }
            });
    }
    void end()
    {
        stop = true;
        if (t.joinable())
            t.join();
        stop = false;
    }
    ~throttle() { end(); }
};

class queue_model_test : public card_test, public ::testing::WithParamInterface<int> {};

TEST_P(queue_model_test, random_operations_keep_the_ring_and_its_routines_right)
{
    std::mt19937 rng(1000 + GetParam());
    start({{518}}, 8);   // a small machine: rings of 2047 entries
    ASSERT_EQ(open(), 1);
    model_state state;
    st = &state;
    state.rec.reserve(200000);
    state.marks = (u32 *)si_alloc_locked(4 * MARKS, 4096);
    ASSERT_NE(state.marks, nullptr);
    u32 id = si_callback_id(&marking), next = 0, mark_base = (u32)(uintptr_t)state.marks;
    ring_model m[2] = {{si_queue_size(si_queue(0))}, {si_queue_size(si_queue(1))}};
    throttle slow(board(), GetParam() & 1);
    for (int op = 0; op < 250 && !HasFailure(); op++) {
        int qn = (int)(rng() & 1);
        command_queue *q = si_queue(qn);
        u32 quarter = si_queue_size(q) / 4, roll = rng() % 100;
        if (roll < 65) {
            u32 n = 1 + rng() % (roll < 20 ? quarter : 64);
            int marker_at;
            u32 at = m[qn].place(n, &marker_at);
            command_entry *e = si_queue_reserve(q, n);
            ASSERT_NE(e, nullptr) << err_code() << " op " << op;
            ASSERT_EQ(e, si_queue_ring(q) + at) << "op " << op;
            if (marker_at >= 0) {
                const command_entry &w = si_queue_ring(q)[marker_at];
                EXPECT_EQ(w.w[0] & ~0x10000u, 0xb0000000u);
                EXPECT_EQ(w.w[2], (u32)(uintptr_t)si_queue_ring(q));
            }
            for (u32 i = 0; i < n; i++, next++) {
                state.rec.push_back(record{0, 0, qn, false});
                si_entry_transfer(&e[i], SI_XFER_FILL, next, mark_base + 4 * (next % MARKS), 1);
                si_entry_callback(q, &e[i], id, &state.rec.back());
            }
            if (rng() & 1)
                si_queue_commit(q, n);
            else
                si_queue_commit_later(q, n);   // the card hears of it with a batch, poll or wait
            m[qn].write += n;
            EXPECT_EQ(si_queue_position(q), m[qn].seq());
        } else if (roll < 80) {
            u32 done = si_queue_done_position(q), pos = done + rng() % (m[qn].seq() - done + 1);
            EXPECT_EQ(si_queue_wait(q, pos), 1) << err_code() << " op " << op;
        } else if (roll < 90) {
            EXPECT_EQ(si_queue_poll(q), 1);
        } else if (roll < 95) {
            EXPECT_EQ(si_queue_reserve(q, quarter + 1 + rng() % 8), nullptr);
            EXPECT_EQ(err_code(), SI_ERR_QUEUE_USE);
            err_clear();
        } else {
            for (record &r : state.rec)
                if (!r.done && !r.dropped)
                    r.before_abort = true;
            u32 at_abort[2] = {m[0].seq(), m[1].seq()};
            EXPECT_EQ(si_abort(), 1) << err_code();
            for (int k = 0; k < 2; k++)
                EXPECT_EQ(si_queue_wait(si_queue(k), at_abort[k]), 1) << err_code();
            for (record &r : state.rec)
                EXPECT_TRUE(!r.before_abort || r.dropped || r.done) << "given up entries retire at the next poll";
        }
    }
    slow.end();
    bd_run_free(board(), 1);
    EXPECT_EQ(si_wait_all(), 1) << err_code();
    for (size_t i = 0; i < state.rec.size(); i++) {
        const record &r = state.rec[i];
        EXPECT_EQ(r.done + r.dropped, 1) << "entry " << i;
        EXPECT_TRUE(!r.dropped || r.before_abort) << "entry " << i;
    }
    EXPECT_EQ(state.errors, 0);
    si_free_locked(state.marks, 4 * MARKS);
}

INSTANTIATE_TEST_SUITE_P(cases, queue_model_test, ::testing::Range(0, 4));

}  // namespace
