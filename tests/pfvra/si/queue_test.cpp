// Command queues: the exact words of every entry the layer builds and of the wrap marker, the
// board words each queue operation writes, ring capacities, waits that need no driver, and a
// redirected queue.
#include <algorithm>
#include <thread>
#include <vector>

#include "pfvra/si/si_private.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

using words = std::vector<u32>;

words of(const command_entry &e) { return words(e.w, e.w + 8); }

TEST(command_entry, builders_write_the_specified_words)
{
    command_entry e[3];
    si_entry_reg(&e[0], 0x64, 0x12345678u);
    EXPECT_EQ(of(e[0]), (words{0xa8010000u, 0x80, 0x8f640000u, 0x12345678u, 0, 0, 0, 0}));
    si_entry_null(&e[0], 0x10002000u, 77);
    EXPECT_EQ(of(e[0]), (words{0xa0000000u, 0x80, 0x10002000u, 0, 77, 0, 0, 0}));
    struct { u32 kind, sport, dport; } kinds[] = {
        {SI_XFER_BYTES, 0xe40030c5u, 0xe40030c0u}, {SI_XFER_WORDS, 0xe4003085u, 0xe4003080u},
        {SI_XFER_REPEAT, 0xe4003087u, 0xe4003080u}, {SI_XFER_FILL, 0xe4003083u, 0xe4003080u},
    };
    for (auto &k : kinds) {
        si_entry_transfer(&e[0], k.kind, 0x11110000u, 0x22220000u, 300);
        EXPECT_EQ(of(e[0]), (words{0x9000012cu, k.kind, 0x11110000u, k.sport, k.dport, 0x22220000u, 0, 0}));
    }
    // The 65536-count rule: up to 65535 in the command, beyond that register 0x67 first and 0x20000.
    struct { u32 count, entries, field; } counts[] = {{65535, 1, 0xffff}, {65536, 2, 0x20000}, {1u << 20, 2, 0x20000}};
    for (auto &c : counts) {
        EXPECT_EQ((u32)si_count_entries(c.count), c.entries);
        EXPECT_EQ(si_count_word(c.count), c.field);
        EXPECT_EQ((u32)si_entry_long_count(&e[0], c.count), c.entries - 1);
        if (c.entries == 2) {
            EXPECT_EQ(of(e[0]), (words{0xa8010000u, 0x80, 0x8f670000u, c.count, 0, 0, 0, 0}));
        }
    }
    EXPECT_EQ(si_cmd_codec_start(e, 9), 3);
    EXPECT_EQ(of(e[0]), (words{0xa8010000u, 0x80, 0x8f550000u, 9, 0, 0, 0, 0}));
    EXPECT_EQ(of(e[1]), (words{0xae010000u, 0x80, 0xe1540302u, 0, 0, 0, 0, 0}));
    EXPECT_EQ(of(e[2]), (words{0xb4010000u, 0x80, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(si_cmd_codec_mode(e), 1);
    EXPECT_EQ(of(e[0]), (words{0xa8000000u, 0x80, 0x8f540000u, 0x701, 0, 0, 0, 0}));
}

int done_calls;
int note_done(command_entry *, void *) { return ++done_calls, 1; }
const si_callback noting = {"note", note_done, nullptr};

// Ring capacities follow the pages the driver lets the process lock: whole pages of 128 entries,
// at most 409, less one.
TEST_F(card_test, ring_capacities_follow_the_lockable_pages)
{
    start({{518}}, 2048);
    u32 lockable = os_lockable_pages();
    EXPECT_EQ(lockable, 524288u * 15 / 100);
    EXPECT_EQ(si_queue_size(si_queue(0)), (lockable / 400 + 16) * 128 - 1);
    EXPECT_EQ(si_queue_size(si_queue(1)), 52351u);
}

// Entries go in place, the write sequence goes to word 69 + 5q at commit, the wrap marker takes the
// last reserved position and is counted, and a wait on what the card has done calls no driver.
TEST_F(card_test, queue_operations_write_these_words)
{
    start_one(518);
    ASSERT_EQ(open(), 1);
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    command_entry *ring = si_queue_ring(q);
    u32 cap = si_queue_size(q), quarter = cap / 4, id = si_callback_id(&noting);
    done_calls = 0;
    int object;
    ASSERT_EQ(si_queue_callback(q, id, &object, 5, 0x1000u), 1);
    EXPECT_EQ(of(ring[0]), (words{0xa0000000u, 0x80, 0x1000u, 0, 5, 0, id, 1}));
    EXPECT_EQ(si_queue_position(q), 1u);
    // Fill the ring up to two slots before its end, the last entry a register write.
    u32 written = 1;
    while (written < cap - 2) {
        u32 n = std::min(quarter, cap - 2 - written);
        command_entry *e = si_queue_reserve(q, n);
        ASSERT_NE(e, nullptr) << err_code();
        EXPECT_EQ(e, &ring[written]);
        for (u32 i = 0; i < n; i++)
            si_entry_reg(&e[i], 0x70, written + i);
        si_queue_commit(q, n);
        written += n;
        EXPECT_EQ(bd_word(board(), 74), written);
    }
    ASSERT_EQ(si_queue_wait(q, written), 1) << err_code();
    EXPECT_EQ(done_calls, 1);
    // Four entries do not fit before the last slot: the marker goes where the writer stood.
    command_entry *e = si_queue_reserve(q, 4);
    ASSERT_EQ(e, &ring[0]);
    EXPECT_EQ(of(ring[written]), (words{0xb0010000u, 0, (u32)(uintptr_t)ring, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bd_word(board(), 74), written + 1) << "the marker is published with the reservation";
    for (int i = 0; i < 4; i++)
        si_entry_null(&e[i], 0, 0);
    si_queue_commit(q, 4);
    EXPECT_EQ(si_queue_position(q), written + 5);
    ASSERT_EQ(si_queue_wait(q, written + 5), 1);
    EXPECT_EQ(bd_word(board(), 73), (u32)(uintptr_t)&ring[4]) << "the card followed the marker";
    // More than a quarter at once is refused.
    EXPECT_EQ(si_queue_reserve(q, quarter + 1), nullptr);
    EXPECT_EQ(err_code(), SI_ERR_QUEUE_USE);
    err_clear();
    // A position below the retired sequence touches nothing; the retired position itself writes
    // the target only, and the card being past it, answers without the driver.
    struct trace {
        std::vector<std::pair<u32, u32>> w;
        static void record(void *c, uint32_t off, uint32_t v, int) { ((trace *)c)->w.push_back({off, v}); }
    } t;
    bd_run_free(board(), 0);
    bd_set_trace(board(), trace::record, &t);
    EXPECT_EQ(si_queue_wait(q, written + 4), 1);
    EXPECT_TRUE(t.w.empty());
    EXPECT_EQ(si_queue_wait(q, written + 5), 1);
    bd_set_trace(board(), nullptr, nullptr);
    EXPECT_EQ(t.w, (std::vector<std::pair<u32, u32>>{{4 * 76, written + 5}}));
}

// A redirected queue takes its commands from a buffer: positions come from the card's word, poll
// and drain do nothing, and ending the redirection restarts the ring at the position reached.
TEST_F(card_test, redirected_queue)
{
    start_one(518);
    ASSERT_EQ(open(), 1);
    command_queue *q = si_queue(0);
    u32 id = si_callback_id(&noting);
    done_calls = 0;
    ASSERT_EQ(si_queue_callback(q, id, nullptr, 0, 0), 1);
    command_entry *buffer = (command_entry *)si_alloc_locked(4096, 4096);
    ASSERT_NE(buffer, nullptr);
    for (int i = 0; i < 8; i++)
        si_entry_null(&buffer[i], 0, 0);
    ASSERT_EQ(si_queue_redirect(q, (u32)(uintptr_t)buffer), 1);
    EXPECT_EQ(done_calls, 1);
    EXPECT_EQ(si_work_queue(), si_queue(1));
    si_queue_commit(q, 8);
    EXPECT_EQ(si_queue_position(q), 9u);
    EXPECT_EQ(si_queue_wait(q, 9), 1);
    EXPECT_EQ(si_queue_poll(q), 1);
    EXPECT_EQ(si_queue_drain(q), 1);
    EXPECT_EQ(si_queue_reserve(q, 1), nullptr);
    err_clear();
    ASSERT_EQ(si_queue_redirect(q, 0), 1);
    EXPECT_EQ(si_work_queue(), si_queue(0));
    EXPECT_EQ(si_queue_position(q), 9u);
    ASSERT_EQ(si_queue_callback(q, id, nullptr, 0, 0), 1);
    EXPECT_EQ(si_queue_ring(q)[0].w[0], 0xa0000000u);
    ASSERT_EQ(si_queue_wait(q, 10), 1);
    EXPECT_EQ(done_calls, 2);
    si_free_locked(buffer, 4096);
}

}  // namespace

namespace {

int finished_calls, dropped_calls;
int count_finished(command_entry *, void *) { return ++finished_calls, 1; }
void count_dropped(command_entry *, void *) { ++dropped_calls; }
const si_callback counting = {"count", count_finished, count_dropped};

// The render thread waits on work the card has not started; another thread aborts.  The wait
// ends with the abort's error, the queued entries run their drop functions and never their
// completion routines, and the ring takes new work afterwards.
TEST_F(card_test, abort_from_another_thread_drops_queued_work)
{
    w32_clock_use_virtual(1);
    start_one(518);
    ASSERT_EQ(open(0, false), 1);   // the card stands still: nothing queued is executed
    u32 id = si_callback_id(&counting);
    finished_calls = dropped_calls = 0;
    for (int qn = 0; qn < 2; qn++) {
        command_queue *q = si_queue(qn);
        command_entry *e = si_queue_reserve(q, 12);
        ASSERT_NE(e, nullptr) << err_code();
        for (int i = 0; i < 12; i++) {
            si_entry_null(&e[i], 0, (u32)i);
            si_entry_callback(q, &e[i], id, nullptr);
        }
        si_queue_commit(q, 12);
    }
    command_queue *main_q = si_queue(SI_QUEUE_MAIN);
    u32 end = si_queue_position(main_q);
    int waited = -1, code = 0;
    std::thread render([&] {
        waited = si_queue_wait(main_q, end);
        code = err_code();
    });
    // The abort comes while the render thread waits in the driver (the one wait with a deadline
    // on the virtual clock), not before it gets there.
    ASSERT_EQ(w32_clock_wait_blocked(1), 1);
    ASSERT_EQ(si_abort(), 1) << err_code();
    render.join();
    EXPECT_EQ(waited, 0);
    EXPECT_NE(code, 0);
    err_clear();
    EXPECT_EQ(si_queues_idle(), 1);
    EXPECT_EQ(finished_calls, 0);
    EXPECT_EQ(dropped_calls, 24);
    // New work after the abort is executed and finished as usual.
    bd_run_free(board(), 1);
    for (int qn = 0; qn < 2; qn++) {
        command_queue *q = si_queue(qn);
        ASSERT_EQ(si_queue_callback(q, id, nullptr, 1, 0), 1) << err_code();
        ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
    }
    EXPECT_EQ(finished_calls, 2);
    EXPECT_EQ(dropped_calls, 24);
}

}  // namespace

namespace {

int later_finished, later_dropped;
int later_done(command_entry *, void *) { return ++later_finished, 1; }
void later_drop(command_entry *, void *) { ++later_dropped; }
const si_callback later = {"later", later_done, later_drop};

// Writes n null entries with the counting routine and commits them for later, in batches of
// `batch`.
void write_later(command_queue *q, u32 n, u32 batch = SI_DOORBELL_BATCH)
{
    command_entry *e = si_queue_reserve(q, n);
    ASSERT_NE(e, nullptr) << err_code();
    for (u32 i = 0; i < n; i++) {
        si_entry_null(&e[i], 0, i);
        si_entry_callback(q, &e[i], si_callback_id(&later), nullptr);
    }
    if (batch == SI_DOORBELL_BATCH)
        si_queue_commit_later(q, n);
    else
        si_queue_commit_later_batch(q, n, batch);
}

// Entries committed for later count in the position at once but reach the card's write word only
// with a full batch, a poll that finds a part batch gathered and the card near the end of what it
// knows, a wait, or a plain commit; an abort gives them up without the card ever running them.
TEST_F(card_test, later_commits_reach_the_card_in_batches)
{
    start_one(518);
    ASSERT_EQ(open(0, false), 1);   // the card moves only when stepped
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    const u32 write_word = si_qword(1, 1);
    later_finished = later_dropped = 0;
    write_later(q, 3);
    EXPECT_EQ(si_queue_position(q), 3u);
    EXPECT_EQ(bd_word(board(), write_word), 0u);
    // A full batch rings: the word jumps to everything committed.
    write_later(q, SI_DOORBELL_BATCH - 3);
    EXPECT_EQ(bd_word(board(), write_word), (u32)SI_DOORBELL_BATCH);
    // With the card far from the end of what it knows, a poll leaves later entries untold; once
    // it is near the end, a poll tells it of a part batch, but not of a few entries (an idle card
    // is not woken for each scanline's handful).
    write_later(q, SI_DOORBELL_LOW);
    bd_run_until_idle(board(), SI_DOORBELL_BATCH - SI_DOORBELL_LOW - 1);
    EXPECT_EQ(si_queue_poll(q), 1);
    EXPECT_EQ(bd_word(board(), write_word), (u32)SI_DOORBELL_BATCH);
    bd_run_until_idle(board(), 2);
    EXPECT_EQ(si_queue_poll(q), 1);
    const u32 told = SI_DOORBELL_BATCH + SI_DOORBELL_LOW;
    EXPECT_EQ(bd_word(board(), write_word), told);
    write_later(q, 5);
    bd_run_until_idle(board(), 1000);
    EXPECT_EQ(si_queue_poll(q), 1);
    EXPECT_EQ(bd_word(board(), write_word), told);
    // A wait for a position among untold entries tells the card and completes.
    write_later(q, 2);
    bd_run_free(board(), 1);
    ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
    EXPECT_EQ(later_finished, told + 7);
    // Untold entries at an abort are dropped and never run.
    bd_run_free(board(), 0);
    write_later(q, 4);
    ASSERT_EQ(si_abort(), 1) << err_code();
    bd_run_free(board(), 1);
    EXPECT_EQ(si_queues_idle(), 1);
    EXPECT_EQ(later_dropped, 4);
    EXPECT_EQ(later_finished, told + 7);
    ASSERT_EQ(si_queue_callback(q, si_callback_id(&later), nullptr, 0, 0), 1);
    ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
    EXPECT_EQ(later_finished, told + 8);
}

// Long batches (a page's entries): a poll tells an idle card (nothing left of what it knows) only
// once half a batch has gathered, a working one near its end after SI_DOORBELL_LOW as before; a
// full batch rings at once, a plain later commit brings back the short batch, and a batch beyond
// a quarter of the ring is held to that quarter.
TEST_F(card_test, long_later_batches_wake_an_idle_card_once_half_has_gathered)
{
    start_one(518);
    ASSERT_EQ(open(0, false), 1);   // the card moves only when stepped
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    const u32 write_word = si_qword(1, 1), batch = si_queue_size(q) / 4, half = batch / 2;
    ASSERT_GE(half, 2u * SI_DOORBELL_LOW);
    later_finished = later_dropped = 0;
    auto told = [&] { return bd_word(board(), write_word); };
    // An idle card: a part batch stays untold until half of the long batch has gathered.
    write_later(q, SI_DOORBELL_LOW, batch);
    EXPECT_EQ(si_queue_poll(q), 1);
    EXPECT_EQ(told(), 0u);
    write_later(q, half - SI_DOORBELL_LOW - 1, batch);
    EXPECT_EQ(si_queue_poll(q), 1);
    EXPECT_EQ(told(), 0u);
    write_later(q, 1, batch);
    EXPECT_EQ(si_queue_poll(q), 1);
    EXPECT_EQ(told(), half);
    // A card still working near the end of what it knows hears of SI_DOORBELL_LOW at a poll.
    bd_run_until_idle(board(), (int)half - 10);
    write_later(q, SI_DOORBELL_LOW, batch);
    EXPECT_EQ(si_queue_poll(q), 1);
    EXPECT_EQ(told(), half + SI_DOORBELL_LOW);
    // A full batch rings without a poll.
    bd_run_until_idle(board(), 100000);
    write_later(q, batch - 1, batch);
    EXPECT_EQ(told(), half + SI_DOORBELL_LOW);
    write_later(q, 1, batch);
    u32 all = half + SI_DOORBELL_LOW + batch;
    EXPECT_EQ(told(), all);
    // The last commit's batch counts: a plain one brings back the short batch for an idle card.
    bd_run_until_idle(board(), 100000);
    write_later(q, SI_DOORBELL_LOW - 1, batch);
    write_later(q, 1);
    EXPECT_EQ(si_queue_poll(q), 1);
    EXPECT_EQ(told(), all + SI_DOORBELL_LOW);
    all += SI_DOORBELL_LOW;
    // A batch beyond a quarter of the ring rings at the quarter.
    bd_run_until_idle(board(), 100000);
    write_later(q, batch - 1, 4 * batch);
    EXPECT_EQ(told(), all);
    write_later(q, 1, 4 * batch);
    all += batch;
    EXPECT_EQ(told(), all);
    bd_run_free(board(), 1);
    ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
    EXPECT_EQ(later_finished, (int)all);
    EXPECT_EQ(later_dropped, 0);
}

}  // namespace

namespace {

// Every entry carries its number (word 4); the routine records the numbers in the order retired.
std::vector<u32> retired_numbers;
int note_number(command_entry *e, void *) { return retired_numbers.push_back(e->w[4]), 1; }
const si_callback numbering = {"number", note_number, nullptr};

// Reserves n entries numbered from *next on, each noting its number when retired, and commits them.
void write_numbered(command_queue *q, u32 n, u32 *next)
{
    command_entry *e = si_queue_reserve(q, n);
    ASSERT_NE(e, nullptr) << err_code();
    for (u32 i = 0; i < n; i++) {
        si_entry_null(&e[i], 0, (*next)++);
        si_entry_callback(q, &e[i], si_callback_id(&numbering), nullptr);
    }
    si_queue_commit(q, n);
}

// After a lap, the writer fills the ring up to the reader's slot while the host has not yet
// retired what the card finished: the reservation that would take the last free slot retires first
// (a ring whose writer meets its reader would look empty and be written over), so every entry is
// retired once, in order.
TEST_F(card_test, a_ring_filled_up_to_the_reader_after_a_lap_loses_no_entry)
{
    start_one(518);
    ASSERT_EQ(open(0, false), 1);   // the card moves only when stepped
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    const u32 cap = si_queue_size(q), quarter = cap / 4;
    const int steps = 1 << 22;
    retired_numbers.clear();
    u32 next = 0;
    auto fill = [&](u32 n) {
        for (u32 k; n; n -= k)
            write_numbered(q, k = std::min(quarter, n), &next);
    };
    // The first lap up to two slots before the end, finished and retired: the reader stands there.
    fill(cap - 2);
    bd_run_until_idle(board(), steps);
    ASSERT_EQ(si_queue_poll(q), 1) << err_code();
    ASSERT_EQ(retired_numbers.size(), (size_t)next);
    // The second lap wraps (its marker at the reader's slot) and stops five short of the reader;
    // the card finishes it all, the host does not look.
    fill(cap - 2 - 5);
    bd_run_until_idle(board(), steps);
    // Five entries reach the reader, three more follow.
    write_numbered(q, 5, &next);
    write_numbered(q, 3, &next);
    bd_run_until_idle(board(), steps);
    ASSERT_EQ(si_queue_wait(q, si_queue_position(q)), 1) << err_code();
    std::vector<u32> want(next);
    for (u32 i = 0; i < next; i++)
        want[i] = i;
    EXPECT_EQ(retired_numbers, want);
    EXPECT_EQ(si_queue_done_position(q), si_queue_position(q));
}

// The card's completed position is checked against what was written: one entry beyond it (or
// more) is a wrong answer from the card, and nothing is retired on its word.
TEST_F(card_test, a_card_reporting_entries_never_written_is_a_wrong_answer)
{
    start_one(518);
    ASSERT_EQ(open(0, false), 1);   // the card moves only when stepped
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    const u32 done_word = si_qword(si_queue_number(q), 2);
    struct { u32 ahead; int ok; } cases[] = {{0, 1}, {1, 0}, {2, 0}, {1000, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.ahead);
        retired_numbers.clear();
        u32 next = 0;
        write_numbered(q, 3, &next);
        bd_run_until_idle(board(), 1000);
        u32 written = si_queue_position(q);
        ASSERT_EQ(bd_word(board(), done_word), written);
        bd_set_word(board(), done_word, written + c.ahead);
        EXPECT_EQ(si_queue_poll(q), c.ok);
        if (c.ok) {
            EXPECT_EQ(retired_numbers, (std::vector<u32>{0, 1, 2}));
            continue;
        }
        EXPECT_EQ(err_code(), SI_ERR_CARD_ANSWER);
        err_clear();
        EXPECT_TRUE(retired_numbers.empty());
        // The card's true word again: the entries retire as usual.
        bd_set_word(board(), done_word, written);
        EXPECT_EQ(si_queue_poll(q), 1) << err_code();
        EXPECT_EQ(retired_numbers, (std::vector<u32>{0, 1, 2}));
    }
}

}  // namespace
