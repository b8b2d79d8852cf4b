// The card layer's top: start and exit on a machine with boards and without, opening and closing
// boards with their printer families (recording hooks stand in for the output devices), failures
// that release the board, the worker thread, and no driver object, view, interrupt, locked page
// or card memory left behind after many rounds.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/si/card.h"
#include "pfvra/si/hwimg.h"
#include "pfvra/si/si_mem.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

std::vector<std::string> calls;
int fail_scanner, fail_select;
std::atomic<int> sleeps_timed_out, worker_ended;

unsigned worker(void *)
{
    while (card_thread_sleep(1))
        sleeps_timed_out++;
    worker_ended = 1;
    return 0;
}

void set_hooks()
{
    static const char *const names[] = {"wemb", "hulm", "zlv", "taffo"};
    for (const char *n : names)
        card_family_set(n, []() -> int { calls.push_back("select"); return !fail_select && card_thread_start(worker, nullptr); },
                        [] { calls.push_back("deselect"); },
                        []() -> int { calls.push_back("scanner"); return !fail_scanner; });
    for (const char *n : names)
        card_family_set_close(n, [] { calls.push_back("close"); });
}

struct leak_counts {
    int views, interrupts, objects;
    size_t pool;
    unsigned long locked, mdls;
    bool operator==(const leak_counts &o) const
    {
        return views == o.views && interrupts == o.interrupts && objects == o.objects && pool == o.pool &&
               locked == o.locked && mdls == o.mdls;
    }
};
leak_counts counts()
{
    return {nt_physical_views(), nt_interrupts_connected(), nt_object_count(), nt_pool_in_use(), nt_locked_pages(),
            nt_mdls_in_use()};
}

class card_top_test : public pf_lib_test {
protected:
    // A machine of these boards; with none, the machine the driver finds in board.ini (text).
    void machine(std::initializer_list<int> types, const char *ini = nullptr)
    {
        w32_clock_use_virtual(1);
        calls.clear();
        fail_scanner = fail_select = 0;
        set_hooks();
        if (ini) {
            std::ofstream(std::string(w32_machine_dir()) + "/board.ini") << ini;
            ini_ = true;
            return;
        }
        bd_fixture fx{};
        for (int t : types) {
            fx.slot[fx.count] = fx.count;
            fx.board[fx.count] = bd_config{t, 16u << 20, -1, 0, fx.count};
            fx.count++;
        }
        fx.memory_mb = 256;
        ASSERT_EQ(nt_machine_start(&fx), 1);
        running_ = true;
        for (int k = 0; k < nt_board_count(); k++)
            bd_run_free(nt_board(k), 1);
    }
    void TearDown() override
    {
        if (running_) {
            card_exit();
            vrant_unload();
            for (int k = 0; k < nt_board_count(); k++)
                bd_run_free(nt_board(k), 0);
            nt_machine_stop();
            si_fpga_forget();
        }
        if (ini_) {
            card_exit();
            vrant_unload();
            remove((std::string(w32_machine_dir()) + "/board.ini").c_str());
        }
        for (const char *n : {"wemb", "hulm", "zlv", "taffo"}) {
            card_family_set(n, nullptr, nullptr, nullptr);
            card_family_set_close(n, nullptr);
        }
        w32_clock_use_real();
        pf_lib_test::TearDown();
    }
    bool running_ = false, ini_ = false;
};

// Per board type: the family's hooks in order, the scanner for copier boards, nothing for a
// type without a family; closing deselects and leaves no board, thread or card memory.  (The
// driver takes no type-520 board; its family is only looked up.)
TEST_F(card_top_test, families_by_board_type)
{
    EXPECT_STREQ(card_family_of(520)->name, "taffo");
    EXPECT_STREQ(card_family_of(523)->name, "zlv");
    EXPECT_EQ(card_family_of(515), nullptr);
    machine({512, 514, 516, 518, 523});
    ASSERT_EQ(card_init_all(), 1) << err_code();
    EXPECT_TRUE(card_available(nullptr));
    struct { int number; std::vector<std::string> open; } cases[] = {
        {1, {"select"}}, {2, {"select"}}, {3, {}}, {4, {"select", "scanner"}}, {5, {"select", "scanner"}},
    };
    for (auto &c : cases) {
        calls.clear();
        ASSERT_EQ(card_open(c.number, 0), 1) << c.number << " " << err_code();
        EXPECT_EQ(calls, c.open) << c.number;
        EXPECT_EQ(card_board_number(), c.number);
        EXPECT_EQ(card_thread_running(), !c.open.empty());
        EXPECT_GT(card_render_budget(nullptr), 0u);
        calls.clear();
        card_close();
        EXPECT_EQ(calls, c.open.empty() ? std::vector<std::string>{} : std::vector<std::string>{"deselect"});
        EXPECT_EQ(card_board_number(), 0);
        EXPECT_FALSE(card_thread_running());
        EXPECT_EQ(os_board_view(), nullptr);
    }
    card_close();   // nothing open: nothing happens
    EXPECT_TRUE(calls.size() == 1);
}

// The library's exit closes the open board (its family deselected) and then runs every family's
// shutdown hook; an exit without a board runs the hooks alone, a second exit nothing.
TEST_F(card_top_test, exit_runs_the_families_shutdown_hooks)
{
    machine({512});
    EXPECT_EQ(card_family_set_close("nosuch", nullptr), 0);
    ASSERT_EQ(card_init_all(), 1) << err_code();
    ASSERT_EQ(card_open(1, 0), 1) << err_code();
    calls.clear();
    EXPECT_EQ(card_exit(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"deselect", "close", "close", "close", "close"}));
    ASSERT_EQ(card_init_all(), 1) << err_code();
    calls.clear();
    EXPECT_EQ(card_exit(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"close", "close", "close", "close"}));
    calls.clear();
    EXPECT_EQ(card_exit(), 1);
    EXPECT_TRUE(calls.empty());
}

// Opening the open board (by number or any) keeps it; another number closes it first.  Rounds of
// start, open and close in both orders leave nothing behind (the driver stays loaded between them).
TEST_F(card_top_test, repeated_rounds_leave_nothing_behind)
{
    machine({518, 518});
    leak_counts before{};
    for (int round = 0; round < 4; round++) {
        ASSERT_EQ(card_init_all(), 1) << err_code();
        leak_counts started = counts();
        if (round == 0) {   // the driver loads at the first start
            EXPECT_EQ(card_exit(), 1);
            before = counts();
            continue;
        }
        ASSERT_EQ(card_open(0, 0), 1) << err_code();
        int first = card_board_number();
        calls.clear();
        EXPECT_EQ(card_open(0, 0), 1);
        EXPECT_EQ(card_open(first, 0), 1);
        EXPECT_TRUE(calls.empty());
        int other = first == 1 ? 2 : 1;
        ASSERT_EQ(card_open(other, 0), 1);
        EXPECT_EQ(calls, (std::vector<std::string>{"deselect", "select", "scanner"}));
        EXPECT_EQ(card_board_number(), other);
        if (round == 2) {   // exit with the board open
            EXPECT_EQ(card_exit(), 1);
            EXPECT_FALSE(card_thread_running());
            EXPECT_EQ(counts(), before);
            continue;
        }
        card_close();
        card_close();
        EXPECT_EQ(counts(), started);
        u32 used = 1;
        elm_usage(&used, nullptr);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(card_exit(), 1);
        EXPECT_EQ(counts(), before);
    }
}

// Exit with locked blocks still held (in use, and kept for reuse after a free) leaves the driver
// the blocks to free with the handle: no pool, locked page, descriptor or caller view is left,
// and the next start locks and exits alike.
TEST_F(card_top_test, exit_with_locked_blocks_held_leaves_nothing_behind)
{
    machine({518});
    ASSERT_EQ(card_init_all(), 1) << err_code();
    EXPECT_EQ(card_exit(), 1);   // the driver loads at the first start
    leak_counts before = counts();
    ULONG views = nt_user_mappings();
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(card_init_all(), 1) << err_code();
        ASSERT_EQ(card_open(0, 0), 1) << err_code();
        std::vector<std::pair<void *, u32>> blocks;
        for (u32 pages : {1u, 3u, 8u, 34u, 100u, 1u})
            if (void *p = si_alloc_locked(pages * 4096, 4096)) {
                memset(p, 0x3c + round, pages * 4096);
                blocks.push_back({p, pages * 4096});
            }
        ASSERT_EQ(blocks.size(), 6u) << err_code();
        si_free_locked(blocks[0].first, blocks[0].second);   // kept for reuse
        EXPECT_GE(nt_user_mappings(), views + 5);
        EXPECT_EQ(card_exit(), 1) << round;
        EXPECT_EQ(counts(), before) << round;
        EXPECT_EQ(nt_user_mappings(), views) << round;
    }
}

// Failures while opening: a board whose FPGA never configures (303002), a copier whose scanner
// registration fails, a family that cannot be selected; the board is free again each time.
TEST_F(card_top_test, failed_opens_release_the_board)
{
    machine({518});
    ASSERT_EQ(card_init_all(), 1);
    bd_faults f;
    bd_faults_default(&f);
    f.never_done = 1;
    bd_set_faults(nt_board(0), &f);
    EXPECT_EQ(card_open(1, 0), 0);
    EXPECT_EQ(err_code(), SI_ERR_FPGA);
    EXPECT_EQ(card_board_number(), 0);
    bd_faults_default(&f);
    bd_set_faults(nt_board(0), &f);
    for (int which = 0; which < 2; which++) {
        err_clear();
        calls.clear();
        (which ? fail_select : fail_scanner) = 1;
        EXPECT_EQ(card_open(1, 0), 0);
        EXPECT_EQ(card_board_number(), 0);
        EXPECT_FALSE(card_thread_running());
        fail_select = fail_scanner = 0;
        EXPECT_EQ(calls.back(), which ? "select" : "deselect");
    }
    ASSERT_EQ(card_open(1, 0), 1) << "the board is free again";
    card_close();
}

// No board in the machine, or only one the driver refuses: the layer starts, says why when it
// could not open the driver, and opens nothing.
TEST_F(card_top_test, a_machine_without_a_usable_board)
{
    for (const char *ini : {"[machine]\nmemory_mb=256\n", "[slot0]\ntype=515\n"}) {
        SCOPED_TRACE(ini);
        machine({}, ini);
        err_clear();
        ASSERT_EQ(card_init_all(), 1);
        EXPECT_EQ(err_code(), 0);
        int why = 0;
        int driver = card_available(&why);
        EXPECT_EQ(why, driver ? 0 : OS_ERR_OPEN);
        EXPECT_EQ(card_open(0, 0), 0);
        EXPECT_EQ(err_code(), driver ? OS_ERR_NO_BOARD : OS_ERR_OPEN);
        EXPECT_EQ(card_render_budget(nullptr), 0u);
        EXPECT_EQ(card_exit(), 1);
        vrant_unload();
    }
}

// The worker's sleep times out while nothing asks it to stop, and ends at once on a stop.
TEST_F(card_top_test, worker_sleep_and_stop)
{
    machine({518});
    w32_clock_use_real();   // the worker's 1 ms sleeps pass by themselves
    ASSERT_EQ(card_init_all(), 1);
    card_thread_stop();   // none running: nothing happens
    sleeps_timed_out = worker_ended = 0;
    ASSERT_EQ(card_thread_start(worker, nullptr), 1);
    while (sleeps_timed_out < 3)
        std::this_thread::yield();
    card_thread_stop();
    EXPECT_EQ(worker_ended, 1);
    EXPECT_FALSE(card_thread_running());
    EXPECT_EQ(card_thread_sleep(1000), 1) << "no stop event: a plain time-out";
}

// What the worker raises and clears stays with the worker: the job's pending error and its
// arguments are neither dropped nor replaced, and the job raising beside the worker does not reach
// the worker's own error.
TEST_F(card_top_test, worker_errors_stay_out_of_the_jobs_error_state)
{
    machine({518});
    ASSERT_EQ(card_init_all(), 1);
    static std::atomic<int> seen, own, cleared;
    seen = own = cleared = -1;
    err_issue_s(CARD_ERR_THREAD, "job");
    ASSERT_EQ(card_thread_start(
                  [](void *) -> unsigned {
                      seen = err_code();   // the job's error is not the worker's
                      err_issue_s(CARD_ERR_STOP_EVENT, "worker");
                      own = err_code();
                      cleared = err_clear();   // its one argument
                      err_issue(CARD_ERR_STOP_EVENT);   // left behind when it ends
                      return 0;
                  },
                  nullptr),
              1);
    card_thread_stop();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(own, CARD_ERR_STOP_EVENT);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(err_code(), CARD_ERR_THREAD);
    ASSERT_EQ(rip.err.arg_count, 1);
    EXPECT_STREQ(rip.err.args[0], "job");
    err_clear();
}

// The blocks one thread holds in the library pool and the host pool, each filled with its owner's
// byte: a block found changed when it is freed was handed to another thread as well.
struct pool_user {
    u8 owner;
    std::mt19937 rng;
    std::vector<std::pair<u8 *, u32>> lib, host;
    int damaged = 0, failed = 0;

    pool_user(u8 number) : owner(number), rng(number) {}
    // Mostly small blocks, some of the front's larger sizes, now and then one of a chunk's own
    // (the pool fetches a chunk with its lock given up and returns it after the call).
    u32 size()
    {
        u32 k = rng() % 64;
        return k < 52 ? 1 + rng() % 600 : k < 62 ? 1 + rng() % 20000 : 140000 + rng() % 100000;
    }
    void take(std::vector<std::pair<u8 *, u32>> &held, u8 *b, u32 n)
    {
        if (!b) {
            failed++;
            return;
        }
        memset(b, owner, n);
        held.push_back({b, n});
    }
    bool intact(u8 *b, u32 n)
    {
        for (u32 i = 0; i < n; i += 97)
            if (b[i] != owner)
                return false;
        return b[n - 1] == owner;
    }
    void give(std::vector<std::pair<u8 *, u32>> &held, bool host)
    {
        size_t k = rng() % held.size();
        auto [b, n] = held[k];
        held[k] = held.back();
        held.pop_back();
        damaged += !intact(b, n);
        if (host)
            pool_free(ehm_pool(), b);
        else
            lib_free(b);
    }
    void step()
    {
        bool host = rng() % 3 == 0;
        std::vector<std::pair<u8 *, u32>> &held = host ? this->host : lib;
        if (held.size() < 24 && rng() % 2) {
            u32 n = size();
            take(held, (u8 *)(host ? pool_alloc_aligned(ehm_pool(), n, 16) : lib_alloc(n)), n);
        } else if (!held.empty()) {
            give(held, host);
        }
        if (rng() % 16 == 0) {   // a raised error copies its arguments into the library pool
            err_issue_s(CARD_ERR_THREAD, "argument copied into the pool");
            err_clear();
        }
    }
    void finish()
    {
        while (!lib.empty())
            give(lib, false);
        while (!host.empty())
            give(host, true);
    }
};

// The board worker thread allocates and frees in the library pool and the host pool (status
// texts, card memory's list nodes, error arguments, host blocks freed by completion routines)
// while the job's thread does the same: no block is handed out twice, both pools are sound
// afterwards, and the job's thread gets the pools to itself again once the worker has stopped.
TEST_F(card_top_test, worker_and_job_share_the_pools)
{
    machine({518});
    w32_clock_use_real();   // the worker's sleeps pass by themselves
    ASSERT_EQ(card_init_all(), 1);
    ASSERT_NE(ehm_pool(), nullptr);
    static pool_user *worker_user;
    static std::atomic<int> worker_steps;
    pool_user job(1), other(2);
    worker_user = &other;
    worker_steps = 0;
    for (int round = 0; round < 2; round++) {   // the pools lock for each worker, and only then
        ASSERT_EQ(card_thread_start(
                      [](void *) -> unsigned {
                          while (card_thread_sleep(0)) {
                              worker_user->step();
                              worker_steps++;
                          }
                          return 0;
                      },
                      nullptr),
                  1);
        for (int op = 0; op < 6000 || worker_steps < 3000 * (round + 1); op++)
            job.step();
        card_thread_stop();
    }
    other.finish();
    job.finish();
    EXPECT_EQ(job.damaged + other.damaged, 0);
    EXPECT_EQ(job.failed + other.failed, 0);
    EXPECT_EQ(pool_check(rip.pool, nullptr), 1);
    EXPECT_EQ(pool_check(ehm_pool(), nullptr), 1);
    EXPECT_FALSE(err_pending());
}

}  // namespace
