// The page table and page locking: lock counts and the pages a range touches, read-only entries
// made writable, probe chains that survive deletions (against a set of the entered pages), a full
// table, and the lock budget with its reclaim list.
#include <random>
#include <set>
#include <vector>

#include "pfvra/si/si_private.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

struct host_block {
    u8 *p;
    u32 size;
    explicit host_block(u32 pages) : size(pages * 4096)
    {
        p = (u8 *)VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    }
    ~host_block() { VirtualFree(p, 0, MEM_RELEASE); }
    u32 page(u32 k) const { return (u32)(uintptr_t)p + 4096 * k; }
};

u32 slot_word0(u32 page)
{
    u32 s;
    return pt_lookup(page, &s) ? pt_table()[2 * s] : 0;
}
u32 lock_count(u32 page)
{
    u32 s;
    return pt_lookup(page, &s) ? pt_table()[2 * s + 1] & 0xfffu : 0;
}

TEST_F(card_test, locks_count_per_page_and_ranges_touch_the_pages_they_cover)
{
    start_one(518);
    ASSERT_EQ(open(), 1);
    host_block b(8);
    ASSERT_NE(b.p, nullptr);
    u32 base = pt_entries(), driver = nt_locked_pages();
    struct { u32 offset, length, pages; } ranges[] = {
        {100, 200, 1}, {100, 0, 1}, {0, 0, 0}, {4095, 2, 2}, {0, 4096, 1}, {1, 3 * 4096, 4},
    };
    for (auto &r : ranges) {
        ASSERT_EQ(si_pages_lock(b.p + r.offset, r.length, 1), 1) << err_code();
        EXPECT_EQ(pt_entries() - base, r.pages) << r.offset << "+" << r.length;
        EXPECT_EQ(nt_locked_pages() - driver, r.pages);
        si_pages_unlock(b.p + r.offset, r.length);
        EXPECT_EQ(pt_entries(), base);
        EXPECT_EQ(nt_locked_pages(), driver);
    }
    // Twice locked: one unlock keeps the entry, the second removes it and unlocks at the driver.
    ASSERT_EQ(si_pages_lock(b.p, 4096, 0), 1);
    ASSERT_EQ(si_pages_lock(b.p + 10, 20, 0), 1);
    EXPECT_EQ(lock_count(b.page(0)), 2u);
    EXPECT_EQ(slot_word0(b.page(0)), b.page(0) | 3u) << "read-only";
    // Locking for writing makes the entry writable in place and invalidates the card's copy.
    struct trace {
        std::vector<std::pair<u32, u32>> w;
        static void record(void *c, uint32_t off, uint32_t v, int) { ((trace *)c)->w.push_back({off, v}); }
    } t;
    bd_set_trace(board(), trace::record, &t);
    ASSERT_EQ(si_pages_lock(b.p + 100, 1, 1), 1);
    bd_set_trace(board(), nullptr, nullptr);
    EXPECT_EQ(slot_word0(b.page(0)), b.page(0) | 1u);
    EXPECT_EQ(lock_count(b.page(0)), 3u);
    EXPECT_EQ(t.w, (std::vector<std::pair<u32, u32>>{{4 * 8, b.page(0)}, {4 * 9, 0xfffff002u}}));
    for (int i = 0; i < 2; i++) {
        si_pages_unlock(b.p, 1);
        EXPECT_TRUE(pt_contains(b.page(0)));
        EXPECT_EQ(nt_locked_pages(), driver + 1);
    }
    si_pages_unlock(b.p, 1);
    EXPECT_FALSE(pt_contains(b.page(0)));
    EXPECT_EQ(nt_locked_pages(), driver);
    // A lock that fails half way (the driver refuses pages that are not committed) gives back what
    // it took: the page locked before keeps its one lock, the others are not entered.
    u8 *r = (u8 *)VirtualAlloc(nullptr, 8 * 4096, MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(VirtualAlloc(r, 4 * 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
    ASSERT_EQ(si_pages_lock(r + 4096, 4096, 1), 1);
    EXPECT_EQ(si_pages_lock(r, 8 * 4096, 1), 0);
    err_clear();
    EXPECT_EQ(lock_count((u32)(uintptr_t)r + 4096), 1u);
    EXPECT_EQ(pt_entries(), base + 1);
    EXPECT_EQ(nt_locked_pages(), driver + 1);
    si_pages_unlock(r + 4096, 4096);
    VirtualFree(r, 0, MEM_RELEASE);
    // A range that would reach past 4 GiB is refused before anything is locked.
    EXPECT_EQ(si_pages_lock(b.p, 0xfff00000u, 1), 0);
    EXPECT_EQ(err_code(), OS_ERR_UNREACHABLE);
    err_clear();
    EXPECT_EQ(pt_entries(), base);
}

// Random pages, many sharing home slots, entered and removed in random order: every entered page
// stays reachable from its home slot, nothing else is found, and a full table refuses the next.
TEST_F(card_test, probe_chains_survive_deletions)
{
    start_one(518);   // no board: the table alone
    std::mt19937 rng(7);
    std::set<u32> in;
    u32 base = pt_entries();
    auto random_page = [&] {
        // Pages that differ only in bits the home slot ignores land in long chains.
        u32 p = (rng() & 0x3fffu) << 12;
        return rng() & 1 ? p & 0x0003f000u : p | 0x40000000u;
    };
    for (int op = 0; op < 30000 && !HasFailure(); op++) {
        u32 page = random_page();
        if (in.count(page)) {
            pt_remove_page(page);
            in.erase(page);
        } else if (in.size() + base < 6000) {
            ASSERT_EQ(pt_insert(page, 0x5000000u + (page >> 12) * 4096, 1), 1);
            in.insert(page);
        }
        if (op % 997 == 0) {
            for (u32 p : in)
                ASSERT_TRUE(pt_contains(p)) << std::hex << p;
            EXPECT_EQ(pt_entries(), base + in.size());
        }
        EXPECT_EQ(pt_contains(page), in.count(page) == 1);
    }
    for (u32 p : in)
        pt_remove_page(p);
    in.clear();
    EXPECT_EQ(pt_entries(), base);
    // 8191 entries fill the table: the next page is refused although the budget would allow it.
    for (u32 k = 0; pt_entries() < 8191; k++) {
        ASSERT_EQ(pt_insert(0x20000000u + 4096 * k, 0x100000u, 1), 1);
        in.insert(0x20000000u + 4096 * k);
    }
    EXPECT_EQ(pt_insert(0x7000000u, 0x100000u, 1), 0);
    EXPECT_EQ(err_code(), SI_ERR_PT_FULL);
    err_clear();
    for (u32 p : in)
        pt_remove_page(p);
    EXPECT_EQ(pt_entries(), base);
}

// The lock budget: locking past it asks the reclaim list (gentle, then hard) for pages back; when
// nothing comes back the lock fails with 902023 and leaves the table and the driver as they were.
struct reclaimer {
    std::vector<int> targets;
    const u8 *held = nullptr;
    u32 held_length = 0;
    static void give_back(void *o, int target)
    {
        reclaimer &r = *(reclaimer *)o;
        r.targets.push_back(target);
        if (r.held) {
            si_pages_unlock(r.held, r.held_length);
            r.held = nullptr;
        }
    }
};

// A locked block given back stays locked and in the table for the next request of its size and
// alignment (a job takes its page's bands and chunks again on every page), and gives way as soon
// as the budget needs its pages.
TEST_F(card_test, freed_locked_blocks_are_kept_for_reuse_and_yield_to_the_budget)
{
    start({{518}}, 8);   // a small machine: a few hundred lockable pages
    ASSERT_EQ(open(), 1);
    u32 before = pt_entries();
    u8 *a = (u8 *)si_alloc_locked(5 * 4096, 4096);
    ASSERT_NE(a, nullptr) << err_code();
    a[0] = 1;
    si_free_locked(a, 5 * 4096);
    for (u32 i = 0; i < 5; i++)
        EXPECT_TRUE(pt_contains(((u32)(uintptr_t)a >> 12 << 12) + 4096 * i)) << i;
    EXPECT_EQ(si_alloc_locked(5 * 4096, 4096), a) << "the kept block";
    si_free_locked(a, 5 * 4096);
    u8 *other = (u8 *)si_alloc_locked(3 * 4096, 4096);
    ASSERT_NE(other, nullptr) << err_code();
    EXPECT_NE(other, a) << "a block of another size is not cut from a kept one";
    si_free_locked(other, 3 * 4096);
    // The whole budget, counted without the kept blocks: they are given back to make it fit.
    u32 room = os_lockable_pages() - before - si_pages_extra();
    void *all = si_alloc_locked(room * 4096, 4096);
    ASSERT_NE(all, nullptr) << err_code();
    si_free_locked(all, room * 4096);
}

TEST_F(card_test, locking_past_the_budget_reclaims_then_fails)
{
    start({{518}}, 8);   // a small machine: a few hundred lockable pages
    ASSERT_EQ(open(), 1);
    host_block b(600);
    ASSERT_NE(b.p, nullptr);
    u32 room = os_lockable_pages() - pt_entries() - si_pages_extra();
    ASSERT_GT(room, 100u);
    ASSERT_LT(room, 550u);
    reclaimer r;
    ASSERT_EQ(si_reclaim_add(reclaimer::give_back, &r), 1);
    u32 first = room - 40;
    ASSERT_EQ(si_pages_lock(b.p, first * 4096, 1), 1) << err_code();
    r.held = b.p;
    r.held_length = first * 4096;
    // 80 more pages do not fit: the gentle reclaim gives the first range back.
    ASSERT_EQ(si_pages_lock(b.p + first * 4096, 80 * 4096, 1), 1) << err_code();
    EXPECT_EQ(r.targets, (std::vector<int>{0}));
    EXPECT_FALSE(pt_contains(b.page(0)));
    // Now nothing gives pages back: the lock fails whole.
    u32 entries = pt_entries(), driver = nt_locked_pages();
    r.targets.clear();
    EXPECT_EQ(si_pages_lock(b.p, (room - 40) * 4096, 1), 0);
    EXPECT_EQ(err_code(), SI_ERR_BUDGET);
    err_clear();
    EXPECT_EQ(r.targets, (std::vector<int>{0, 0x7fffffff}));
    EXPECT_EQ(pt_entries(), entries);
    EXPECT_EQ(nt_locked_pages(), driver);
    for (u32 k = 0; k < first; k++)
        EXPECT_FALSE(pt_contains(b.page(k))) << k;
    si_pages_unlock(b.p + first * 4096, 80 * 4096);
    si_reclaim_remove(reclaimer::give_back, &r);
}

}  // namespace
