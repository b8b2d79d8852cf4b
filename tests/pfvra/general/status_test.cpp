/*
 * Checks the status report, which joins the texts of the registered providers for a given level,
 * using small providers that count their calls. The fixture empties the provider list and installs
 * a clock that the tests move by hand, so a call count tells whether st_report built a new text or
 * handed out the last one. Further tests fill the report and the provider list, follow the library
 * pool's own provider through msqm_init and msqm_exit, and keep one thread reporting while another
 * registers and removes providers.
 */
#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "tests/support/pf_test.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The clock, counters and shared value are atomic because some tests build reports on other
// threads, which call the clock and the providers there.
std::atomic<i64> fake_now{1000};
i64 fake_clock(void) { return fake_now.load(); }

std::atomic<int> calls_a{0}, calls_b{0};
std::atomic<int> shared_value{0};

int provider_a(int level, i64 now, char *out, int room)
{
    calls_a++;
    return snprintf(out, (size_t)room, "alpha: level:%d now:%ld\n", level, (long)now);
}

int provider_b(int level, i64, char *out, int room)
{
    // The call is counted before the level check, so a test can see that the provider was asked
    // even when it adds no text.
    calls_b++;
    if (level < 5)
        return 0;
    return snprintf(out, (size_t)room, "beta: value:%d\n", shared_value.load());
}

// Writes 1000 characters.
int provider_big(int, i64, char *out, int room)
{
    if (room < 1001)
        return 0;
    memset(out, 'x', 999);
    out[999] = '\n';
    out[1000] = 0;
    return 1000;
}

// Claims more than it wrote.
int provider_liar(int, i64, char *out, int room)
{
    strcpy(out, "liar:\n");
    return 500;
}

class status_test : public pf_lib_test {
protected:
    void SetUp() override
    {
        pf_lib_test::SetUp();
        // The tests compare st_count() and whole report texts, so the list must be empty whatever
        // the base SetUp has registered.
        st_reset();
        st_set_clock(fake_clock);
        fake_now = 1000;
        calls_a = calls_b = 0;
        shared_value = 0;
    }
    void TearDown() override
    {
        st_reset();
        st_set_clock(nullptr);
        pf_lib_test::TearDown();
    }
};

TEST_F(status_test, ReportJoinsProvidersInOrder)
{
    ASSERT_TRUE(st_register(provider_b));
    ASSERT_TRUE(st_register(provider_a));
    shared_value = 7;
    EXPECT_STREQ(st_report(5), "beta: value:7\nalpha: level:5 now:1000\n");
    fake_now = 1001;
    // At level 1 provider_b returns 0, and the report joins on without a gap or an empty line.
    EXPECT_STREQ(st_report(1), "alpha: level:1 now:1001\n");
}

TEST_F(status_test, SixtyFifthRegistrationFails)
{
    for (int i = 0; i < ST_MAX_PROVIDERS; i++)
        ASSERT_TRUE(st_register(provider_a));
    EXPECT_FALSE(st_register(provider_b));
    EXPECT_EQ(err_code(), 904003);
    EXPECT_EQ(st_count(), ST_MAX_PROVIDERS);
}

TEST_F(status_test, UnregisterRemovesTheFirstOccurrenceOnly)
{
    st_register(provider_a);
    st_register(provider_b);
    st_register(provider_a);
    ASSERT_TRUE(st_unregister(provider_a));
    // From a, b, a the first a goes, leaving b, a. Removing the last one instead would put the
    // alpha line first.
    EXPECT_STREQ(st_report(5), "beta: value:0\nalpha: level:5 now:1000\n");
    EXPECT_TRUE(st_unregister(provider_a));
    EXPECT_FALSE(st_unregister(provider_a));
    EXPECT_EQ(err_code(), 901005);
    EXPECT_EQ(st_count(), 1);
}

TEST_F(status_test, ReportIsReusedWithinASecondAtOneLevel)
{
    st_register(provider_a);
    const char *first = st_report(3);
    // A copy of the characters is kept beside the pointer, so the test sees both that the same
    // buffer comes back and that its contents did not change.
    std::string text = first;
    EXPECT_EQ(st_report(3), first);
    EXPECT_EQ(text, st_report(3));
    EXPECT_EQ(calls_a.load(), 1);
    st_report(4);   // another level rebuilds
    EXPECT_EQ(calls_a.load(), 2);
    fake_now = 1001;   // a later second rebuilds
    st_report(4);
    EXPECT_EQ(calls_a.load(), 3);
    st_register(provider_b);   // a new provider rebuilds at once
    // Level and second are the same as in the previous report, so only the registration can cause
    // this rebuild. provider_b is asked but silent at level 4, hence the unchanged text and
    // calls_b of 1.
    EXPECT_STREQ(st_report(4), "alpha: level:4 now:1001\n");
    EXPECT_EQ(calls_a.load(), 4);
    EXPECT_EQ(calls_b.load(), 1);
}

// A text handed out stays as it was when another thread reports at another level.
TEST_F(status_test, ReportsOfOtherThreadsLeaveAHandedOutTextAlone)
{
    st_register(provider_a);
    const char *mine = st_report(5);
    std::thread([] { st_report(6); }).join();
    char other[ST_REPORT_SIZE];
    std::thread([&] { st_report_copy(7, other, sizeof other); }).join();
    EXPECT_STREQ(mine, "alpha: level:5 now:1000\n");
    EXPECT_STREQ(other, "alpha: level:7 now:1000\n");
}

TEST_F(status_test, FullReportStopsAskingProviders)
{
    for (int i = 0; i < 6; i++)
        st_register(provider_big);
    st_register(provider_a);
    const char *t = st_report(9);
    EXPECT_EQ(strlen(t), 4000u);   // four fit; then 97 bytes of room are left, at most 128
    EXPECT_EQ(calls_a.load(), 0);
    char small[10];
    // The return value is the length of the whole report, not of what was copied; the copy is cut
    // to 9 characters and a terminating 0.
    EXPECT_EQ(st_report_copy(9, small, sizeof small), 4000u);
    EXPECT_STREQ(small, "xxxxxxxxx");
}

TEST_F(status_test, ProviderCountIsTrustedOnlyAsFarAsItsText)
{
    st_register(provider_liar);
    st_register(provider_a);
    // The provider claims 500 characters but its text ends after 6, so the next line must follow
    // at once.
    EXPECT_STREQ(st_report(1), "liar:\nalpha: level:1 now:1000\n");
}

// The pool's line appears above level 7 only, with the pool's total.
TEST_F(status_test, PoolProviderLine)
{
    pf_parked_pool parked;
    msqm_exit();
    ASSERT_EQ(rip.pool, nullptr);
    ASSERT_EQ(msqm_init(&w32_chunk_hooks), 0);
    EXPECT_EQ(msqm_init(&w32_chunk_hooks), 0);   // exists already
    // The second init must not add a second provider either: the report at level 8 holds a single
    // line, and one msqm_exit brings the count back to 0.
    EXPECT_STREQ(st_report(7), "");
    char want[64];
    snprintf(want, sizeof want, "virtual-memory: requested:%u\n", pool_total(rip.pool));
    EXPECT_STREQ(st_report(8), want);
    msqm_exit();
    EXPECT_EQ(rip.pool, nullptr);
    EXPECT_EQ(st_count(), 0);
    EXPECT_FALSE(err_pending());
    pf_test_pool_setup();
}

TEST_F(status_test, PoolIsNotKeptWhenItsProviderCannotRegister)
{
    pf_parked_pool parked;
    msqm_exit();
    // Takes every slot, so the init below finds none for the pool's provider and must undo the
    // pool it made.
    for (int i = 0; i < ST_MAX_PROVIDERS; i++)
        st_register(provider_a);
    EXPECT_EQ(msqm_init(&w32_chunk_hooks), -1);
    EXPECT_EQ(rip.pool, nullptr);
    EXPECT_EQ(err_code(), 904003);
    // Slots are freed before a pool is set up again, since a pool whose provider cannot register
    // is not kept.
    st_reset();
    err_clear();
    pf_test_pool_setup();
}

// A polling thread reports without pause while the working thread registers and removes
// providers and changes what they read.
TEST_F(status_test, ReportsRunWhileProvidersComeAndGo)
{
    st_set_clock(nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reports{0};
    std::thread poller([&] {
        char buf[ST_REPORT_SIZE];
        while (!stop.load()) {
            st_report_copy(6, buf, sizeof buf);
            // Every line is whole: a name, a colon, fields, a line feed.
            for (char *line = buf; *line;) {
                char *nl = strchr(line, '\n');
                if (!nl || !memchr(line, ':', (size_t)(nl - line)))
                    bad++;
                if (!nl)
                    break;
                line = nl + 1;
            }
            reports++;
        }
    });
    for (int i = 0; i < 2000; i++) {
        shared_value = i;
        st_register(provider_b);
        st_register(provider_a);
        // Odd rounds remove b first and even rounds a first, so the poller meets either provider
        // alone in the list. Every round ends with an empty list.
        st_unregister(i % 2 ? provider_b : provider_a);
        st_unregister(i % 2 ? provider_a : provider_b);
    }
    // The loop above may finish before the poller has run at all, so wait for some reports before
    // stopping it.
    while (reports.load() < 10)
        std::this_thread::yield();
    stop = true;
    poller.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(st_count(), 0);
    EXPECT_FALSE(err_pending());
}

} // namespace
