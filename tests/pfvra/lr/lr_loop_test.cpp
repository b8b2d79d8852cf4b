// The render loop against a recording back end: hook order, activation and retirement by
// bucket, pre-roll, progress, repeat, abort from another thread, failures and clean-up, status.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "pfvra/general/status.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/lr/lr_fixture.h"

// Compares whole lines, so "emit 1" does not count "emit 10".
static int count_of(const std::vector<std::string> &log, const std::string &line)
{
    int n = 0;
    for (const std::string &s : log) n += s == line;
    return n;
}

// Rows on which each object painted, by sequence number, from the span lines of the log.
static std::map<int, std::vector<int>> painted_rows(const std::vector<std::string> &log)
{
    std::map<int, std::vector<int>> rows;
    for (const std::string &s : log) {
        int seq, row, x, w;
        // Only a span line yields all four numbers; other lines stop matching in their first word.
        // Rows may be negative.
        if (sscanf(s.c_str(), "span #%d row %d x %d w %d", &seq, &row, &x, &w) == 4)
            rows[seq].push_back(row);
    }
    return rows;
}

// The second node starts at row 1, so it is prepared only once row 0 is out. Both extents end at
// 2, so both finish after row 1, in sequence order and before the background. The span width is
// right minus left, 7 - 3 = 4.
TEST_F(lr_test, hook_order_of_a_small_page)
{
    gob_node *list = lr_test_chain({lr_test_node(GOB_OP_BACKGROUND, 0, 2, 0, 10),
                                    lr_test_node(GOB_OP_LAYER_BEGIN, 1, 2, 3, 7)});
    ASSERT_EQ(render(list, 2, 10, "page 3"), 1);
    std::vector<std::string> want = {
        "start_page 1 page 3", "prepare background", "prepare #1", "span #1 row 0 x 0 w 10", "emit 0",
        "prepare #2", "span #1 row 1 x 0 w 10", "span #2 row 1 x 3 w 4", "emit 1",
        "finish #1", "finish #2", "background finish", "end_page"};
    EXPECT_EQ(backend.log, want);
}

// Each object paints on exactly the scanlines of its extent that lie on the page, in render
// order, once per scanline: objects at the page's edges, taller than the page, empty ones and
// ones that start below the page.
TEST_F(lr_test, objects_paint_exactly_their_scanlines)
{
    struct {
        i32 first, end;
    } cases[] = {{0, 1}, {0, 40}, {39, 40}, {-7, 3}, {38, 1000000}, {5, 5}, {9, 2}, {40, 45},
                 {-100000, 100000}, {12, 13}, {12, 30}};
    std::vector<gob_node *> nodes;
    for (auto &c : cases) nodes.push_back(lr_test_node(GOB_OP_BACKGROUND, c.first, c.end, 0, 4));
    ASSERT_EQ(render(lr_test_chain(nodes), 40), 1);
    std::map<int, std::vector<int>> rows = painted_rows(backend.log);
    for (size_t i = 0; i < std::size(cases); i++) {
        std::vector<int> want;
        // Rows above the page are expected too: {-7, 3} gives -7 to 2, ten rows. {5, 5}, {9, 2}
        // and {40, 45} give none, and for those rows[] makes an empty entry to compare with.
        for (i32 r = std::max(cases[i].first, -100000); r < std::min(cases[i].end, 40); r++) want.push_back(r);
        EXPECT_EQ(rows[(int)i + 1], want) << "case " << i;
    }
    // The lowest start is -100000, so the loop passes through 100040 rows, yet only the 40 on the
    // page are emitted.
    EXPECT_EQ(backend.emitted, 40);
    // Render order within a scanline follows the sequence numbers.
    int last_seq = 0, last_row = -1000000;
    for (const std::string &s : backend.log) {
        int seq, row, x, w;
        if (sscanf(s.c_str(), "span #%d row %d x %d w %d", &seq, &row, &x, &w) != 4) continue;
        if (row == last_row) {
            // Strictly greater, so an object that painted twice in a row on one scanline fails
            // here as well. The starting last_row lies below every row in the cases, so the first
            // span line is compared with nothing.
            EXPECT_GT(seq, last_seq) << s;
        }
        last_row = row, last_seq = seq;
    }
}

// The delay moves object 2 up by 5 rows: its extent 0 to 9 is painted on rows -5 to 4, still ten
// rows. Object 1 has no delay, so its first row stays 0.
TEST_F(lr_test, a_delay_renders_scanlines_above_the_page_without_emitting_them)
{
    gob_node *list = lr_test_chain({lr_test_node(GOB_OP_BACKGROUND, 0, 10, 0, 4),
                                    lr_test_node(GOB_OP_LAYER_BEGIN, 0, 10, 0, 4, 5)});
    ASSERT_EQ(render(list, 10), 1);
    EXPECT_EQ(backend.emitted, 10);
    std::map<int, std::vector<int>> rows = painted_rows(backend.log);
    ASSERT_EQ(rows[2].size(), 10u);
    EXPECT_EQ(rows[2].front(), -5);   // rendered 5 scanlines ahead of the page
    EXPECT_EQ(rows[2].back(), 4);
    EXPECT_EQ(rows[1].front(), 0);
}

TEST_F(lr_test, a_page_of_height_zero)
{
    // Static because the callback below captures nothing; cleared because a static outlives one
    // run of the test.
    static std::vector<int> reported;
    reported.clear();
    rip.progress_fn = [](int p, void *) { return reported.push_back(p), 1; };
    ASSERT_EQ(render(nullptr, 0), 1);
    std::vector<std::string> want = {"start_page 1 1", "prepare background", "background finish", "end_page"};
    EXPECT_EQ(backend.log, want);
    EXPECT_EQ(reported, std::vector<int>{100});
}

TEST_F(lr_test, progress_is_reported_once_per_percentage_as_scanlines_complete)
{
    static std::vector<std::pair<int, int>> reported;   // (percent, emitted so far)
    static recording_backend *b;
    b = &backend;
    rip.progress_fn = [](int p, void *) { return reported.push_back({p, b->emitted}), 1; };
    for (i32 h : {250, 50, 7}) {
        reported.clear();
        backend.emitted = 0;
        ASSERT_EQ(render(nullptr, h), 1);
        ASSERT_GE(reported.size(), 2u);
        EXPECT_EQ(reported.back(), std::make_pair(100, h));
        for (size_t i = 0; i + 1 < reported.size(); i++) {
            int p = reported[i].first;
            // Integer division rounds the rows down: at height 7 a report of 15 percent must come
            // with 105 / 100 = 1 row out, while 14 percent would have to come with none.
            EXPECT_EQ(reported[i].second, h * p / 100) << "height " << h << " percent " << p;
            if (i) {
                EXPECT_GT(p, reported[i - 1].first);
            }
        }
        if (h == 250) {
            EXPECT_EQ(reported[1], std::make_pair(1, 2));
            EXPECT_EQ(reported[2], std::make_pair(2, 5));
            EXPECT_EQ(reported.size(), 101u);
        }
        if (h == 50) {
            EXPECT_EQ(reported.size(), 51u);   // 0, 2, ..., 98, then 100
            EXPECT_EQ(reported[49].first, 98);
        }
    }
}

TEST_F(lr_test, a_refused_progress_report_fails_the_page_with_clean_up)
{
    // At height 100 the percentage equals the rows emitted, so the report after the tenth row is
    // the first one refused and no eleventh row follows.
    rip.progress_fn = [](int p, void *) { return p < 10 ? 1 : 0; };
    EXPECT_EQ(render(lr_test_chain({lr_test_node(GOB_OP_BACKGROUND, 0, 100, 0, 4)}), 100), 0);
    EXPECT_EQ(err_code(), ERR_PROGRESS_REFUSED);
    EXPECT_EQ(backend.cleanups, 1);
    EXPECT_EQ(backend.emitted, 10);
    err_clear();
}

TEST_F(lr_test, a_repeated_page_gives_the_same_log_twice)
{
    backend.repeat_passes = 1;
    // The third node's delay makes a pass start at row -2, so the second pass must go back above
    // the page and activate each node again under the same sequence number.
    gob_node *list = lr_test_chain({lr_test_node(GOB_OP_BACKGROUND, 0, 6, 0, 4),
                                    lr_test_node(GOB_OP_LAYER_BEGIN, 2, 4, 1, 3),
                                    lr_test_node(GOB_OP_LAYER_BEGIN, 0, 6, 0, 4, 2)});
    ASSERT_EQ(render(list, 6), 1);
    size_t half = backend.log.size() / 2;
    ASSERT_EQ(backend.log.size(), half * 2);
    std::vector<std::string> first(backend.log.begin(), backend.log.begin() + half);
    std::vector<std::string> second(backend.log.begin() + half, backend.log.end());
    EXPECT_EQ(first, second);
    EXPECT_EQ(count_of(backend.log, "start_page 1 1"), 2);
    EXPECT_EQ(count_of(backend.log, "end_page"), 2);
}

// Another thread sets the abort flag while scanline k is emitted; the render ends after that
// scanline with 100000 and the clean-up has run once.
TEST_F(lr_test, abort_from_another_thread_ends_the_render_at_the_next_scanline)
{
    std::atomic<int> go{0}, done{0};
    std::thread t([&] {
        while (!go.load()) std::this_thread::yield();
        rip_set_abort(1);
        done.store(1);
    });
    // Row 17 is held until the flag is set, so the abort is in place before the hook returns: rows
    // 0 to 17 make the 18 emitted below. The page must be taller than 17 rows, or go is never set
    // and the join never returns.
    backend.on_emit = [&](i32 row) {
        if (row != 17) return;
        go.store(1);
        while (!done.load()) std::this_thread::yield();
    };
    int ok = render(lr_test_chain({lr_test_node(GOB_OP_BACKGROUND, 0, 50, 0, 4)}), 50);
    t.join();
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(err_code(), ERR_ABORT);
    EXPECT_EQ(backend.emitted, 18);
    EXPECT_EQ(backend.cleanups, 1);
    EXPECT_EQ(count_of(backend.log, "finish #1"), 1);
    EXPECT_EQ(count_of(backend.log, "end_page"), 0);
    err_clear();
}

// Which failures clean up: those after start_page succeeded and before end_page was called.
TEST_F(lr_test, failures_and_the_clean_up)
{
    struct {
        const char *what;
        void (*arm)(recording_backend *b);
        int cleanups;
    } cases[] = {
        {"start_page", [](recording_backend *b) { b->fail_start = 1; }, 0},
        {"background", [](recording_backend *b) { b->fail_background = 1; }, 1},
        {"prepare_object", [](recording_backend *b) { b->fail_prepare_seq = 2; }, 1},
        {"emit", [](recording_backend *b) { b->fail_emit_row = 3; }, 1},
        {"finish", [](recording_backend *b) { b->fail_finish_seq = 1; }, 1},
        {"end_page", [](recording_backend *b) { b->fail_end = 1; }, 0},
    };
    for (auto &c : cases) {
        // Assigning a fresh value resets the log, counters and failure settings but keeps the
        // address, so rb stays valid.
        backend = recording_backend{};
        c.arm(&backend);
        // The extents spread the failures over different states: the prepare of #2 fails at row 2
        // with #1 already active, the emit at row 3 with all three active, and the finish of #1
        // after row 7, when #3 has already ended.
        gob_node *list = lr_test_chain({lr_test_node(GOB_OP_BACKGROUND, 0, 8, 0, 4),
                                        lr_test_node(GOB_OP_LAYER_BEGIN, 2, 8, 0, 4),
                                        lr_test_node(GOB_OP_LAYER_BEGIN, 2, 5, 0, 4)});
        EXPECT_EQ(render(list, 8), 0) << c.what;
        EXPECT_EQ(err_code(), ERR_NO_MEMORY) << c.what;
        EXPECT_EQ(backend.cleanups, c.cleanups) << c.what;
        // Every prepared object was finished, a failing finish included.
        int prepared = 0, finished = 0;
        for (const std::string &s : backend.log) {
            // A starts-with test; the # keeps "prepare background" out of the count.
            prepared += s.rfind("prepare #", 0) == 0;
            finished += s.rfind("finish #", 0) == 0;
        }
        // An object whose own prepare failed is not finished: in that case #1 and #2 log a
        // prepare, #3 is never reached, and 2 - 1 = 1 finish is expected.
        EXPECT_EQ(finished, prepared - (strcmp(c.what, "prepare_object") == 0)) << c.what;
        err_clear();
    }
}

TEST_F(lr_test, status_lines_at_levels_four_and_five)
{
    char buf[512];
    EXPECT_EQ(lr_status_report(4, 0, buf, sizeof buf), 0);
    ASSERT_GT(lr_status_report(5, 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "rendering: current-op idle\n");
    static std::string during, during4;
    backend.on_emit = [](i32 row) {
        char b[512];
        if (row == 9) {
            lr_status_report(5, 0, b, sizeof b);
            during = b;
            during4 = std::to_string(lr_status_report(4, 0, b, sizeof b));
        }
    };
    // The delay of 10 starts the render at row -10, 50 rows in all. While row 9 is being emitted,
    // rows -10 to 8 are complete: 19 of 50 is the 38.0% expected below.
    gob_node *list = lr_test_chain({lr_test_node(GOB_OP_LAYER_BEGIN, 0, 40, 0, 4, 10)});
    ASSERT_EQ(render(list, 40, 321), 1);
    EXPECT_EQ(during, "rendering: current-op rendering\n"
                      "image-dimensions: scanlines 40 pixels-per-scanline 321 done 38.0%,9\n");
    EXPECT_EQ(during4, "0");
    // Too little room for the second line: only the first is written.
    EXPECT_EQ(lr_status_report(5, 0, buf, 12), 0);
    // The report goes through the status registry.
    EXPECT_TRUE(st_is_registered(lr_status_report));
}

// Each allocation failing in turn: the render fails with 902025, and nothing leaks.
TEST_F(lr_test, each_allocation_failing_in_turn)
{
    pool *p = rip.pool;
    for (i32 n = 1;; n++) {
        backend = recording_backend{};
        // Taken before the list is built, so the nodes too must be released by the time render
        // returns, whether it succeeds or not.
        u32 before = pool_total(p);
        gob_node *list = lr_test_chain({lr_test_node(GOB_OP_BACKGROUND, 0, 8, 0, 4),
                                        lr_test_node(GOB_OP_LAYER_BEGIN, 2, 8, 0, 4, 1),
                                        lr_test_node(GOB_OP_LAYER_BEGIN, 2, 5, 0, 4)});
        // Armed only after the list exists, since lr_test_node writes to its nodes without a
        // check; n thus counts the allocations made by bucketing and rendering.
        pool_fail_at(p, n);
        int ok = render(list, 8);
        bool fired = !pool_fail_armed(p);
        pool_fail_at(p, 0);
        EXPECT_EQ(pool_total(p), before) << n;
        // A failure that never fired means n is beyond the last allocation, so this render must
        // succeed and the loop ends.
        if (!fired) {
            EXPECT_EQ(ok, 1);
            break;
        }
        EXPECT_EQ(ok, 0) << n;
        EXPECT_EQ(err_code(), ERR_NO_MEMORY) << n;
        err_clear();
    }
}
