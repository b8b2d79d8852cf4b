// The job's memory budget: scripts that would take unbounded memory (an array that grows, a line
// read from a file with no line end, millions of shapes, a huge text) stop with 902026, and the memory
// the job took at its peak stays within 1.5 times the budget, by the pool's count and by the
// process's own (every heap block of the process, the library's and everyone else's).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer allocator's interface (its header is not installed with every compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void *, size_t),
                                              void (*on_free)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *p);
size_t __sanitizer_get_current_allocated_bytes(void);
}
#endif

#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_library.h"

namespace {

// The process's peak: with AddressSanitizer, the bytes of live heap blocks, followed through the
// allocator's hooks; without it, the resident set's high-water mark.
struct process_peak {
#if defined(__SANITIZE_ADDRESS__)
    static inline std::atomic<long long> live{0}, peak{0};
    static void on_malloc(const volatile void *, size_t n)
    {
        long long now = live += (long long)n;
        for (long long p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
    }
    static void on_free(const volatile void *ptr) { live -= (long long)__sanitizer_get_allocated_size(ptr); }
    long long start = 0;
    process_peak()
    {
        static bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        (void)hooked;
        live = (long long)__sanitizer_get_current_allocated_bytes();
        peak = live.load();
        start = live;
    }
    long long grown() const { return peak - start; }
#else
    static long long status_kb(const char *key)
    {
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line))
            if (line.compare(0, strlen(key), key) == 0)
                return atoll(line.c_str() + strlen(key)) * 1024;
        return 0;
    }
    long long start = 0;
    process_peak()
    {
        std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again here
        start = status_kb("VmRSS:");
    }
    long long grown() const { return status_kb("VmHWM:") - start; }
#endif
};

struct peaks {
    int ok;
    int code;
    long long pool, process;
};

// Runs a job under a budget of mb megabytes and measures what it took at its peak.
peaks run_measured(const std::string &job, int mb)
{
    EXPECT_EQ(PF_set_memory_budget(mb), 1);
    u32 pool_start = pool_total(rip.pool);
    pool_reset_peak(rip.pool);
    process_peak proc;
    int ok = pf_parse_text(job);
    peaks r{ok, err_code(), (long long)pool_peak(rip.pool) - pool_start, proc.grown()};
    err_clear();
    PF_set_memory_budget(0);
    return r;
}

class budget_test : public pf_library_test {};

}  // namespace

TEST_F(budget_test, jobs_stop_at_their_memory_budget)
{
    const int mb = 16;
    const long long budget = (long long)mb << 20;
    // A line with no end within reach: a sparse file of 256 MB of zero bytes, no line end in it
    // (devices such as /dev/zero are no files a job may open).
    std::string endless = std::string(testing::TempDir()) + "budget_endless_line";
    {
        FILE *f = fopen(endless.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), 256 << 20), 0);
        fclose(f);
    }
    const std::string getline_job = "#[device null\nauto f = fopen(\"" + endless + "\", \"r\");\ngetline(f);\n#]device\n";
    const struct {
        const char *what, *script;
    } cases[] = {
        {"an array that grows", "#[device null\nauto a = [array], i = 0;\nwhile (1) { push(a, i); i++; }\n#]device\n"},
        {"a line that never ends", getline_job.c_str()},
        {"a string that doubles", "#[device null\nauto s = \"0123456789\";\nwhile (1) s = s + s;\n#]device\n"},
        {"two million rectangles", "#[device null\n#]device\n#[document 0 0 210 297\n#[page\nauto i;\n"
                                   "for (i = 0; i < 2000000; i++) rect(i % 200, (i / 200) % 290, 1, 1);\n"
                                   "page := page_fill();\n#]page\n#]document\n"},
        {"five million characters of text", "#[device null\n#]device\n#[document 0 0 210 297\n#[page\n"
                                            "auto s = \"abcdefghij\", i;\nfor (i = 0; i < 19; i++) s = s + s;\n"
                                            "m(10, 10);\npage := text(s);\n#]page\n#]document\n"},
    };
    for (auto &c : cases) {
        peaks p = run_measured(c.script, mb);
        EXPECT_EQ(p.ok, 0) << c.what;
        EXPECT_EQ(p.code, ERR_BUDGET) << c.what;
        EXPECT_LE(p.pool, budget * 3 / 2) << c.what;
        EXPECT_LE(p.process, budget * 3 / 2) << c.what;
        printf("%-36s pool %5.1f MB, process %5.1f MB (budget %d MB)\n", c.what, p.pool / 1048576.0,
               p.process / 1048576.0, mb);
    }
    // The next job has its whole budget again.
    EXPECT_EQ(pf_parse_text("#[device null\nauto s = \"0123456789\", i;\nfor (i = 0; i < 20; i++) s = s + s;\n#]device\n"), 1);
    EXPECT_EQ(PF_set_memory_budget(1537), 0);
    EXPECT_EQ(err_code(), 1202018);
    err_clear();
    remove(endless.c_str());
}

// The budget is what a job may add to what the library holds when it starts: a job needing a few
// megabytes finishes under a budget of 8 MB, also when the library already holds more than the
// budget (what earlier jobs of a run left in its caches, here 12 MB held by the test), and a job
// needing more than its budget still stops at it.
TEST_F(budget_test, a_job_needing_less_than_its_budget_finishes_whatever_the_library_holds)
{
    const std::string push = "#[device null\nauto a = [array], i;\nfor (i = 0; i < 65000; i++) push(a, i);\n#]device\n";
    const std::string grow = "#[device null\nauto a = [array], i = 0;\nwhile (1) { push(a, i); i++; }\n#]device\n";
    for (u32 held_mb : {0u, 12u}) {
        void *held = held_mb ? lib_alloc(held_mb << 20) : nullptr;
        ASSERT_TRUE(held || !held_mb);
        if (held)
            memset(held, 1, held_mb << 20);   // taken for real, as a cache's pages are
        peaks p = run_measured(push, 8);
        EXPECT_EQ(p.ok, 1) << held_mb << " MB held: error " << p.code;
        p = run_measured(grow, 8);
        EXPECT_EQ(p.code, ERR_BUDGET) << held_mb << " MB held";
        lib_free(held);
    }
}
