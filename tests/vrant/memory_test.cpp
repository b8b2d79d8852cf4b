// Host memory: the hash tables and the address map, alloc_mem and free_mem, locking and
// unlocking pages with their counts, the lock budget, and the card reaching only its owner's pages.
#include "tests/vrant/vr_card.h"
#include "vrant/vr_int.h"

#include <map>
#include <random>

namespace {

TEST(VrantTables, GrowAtEightyPercentAndShrinkBelowTwenty)
{
    for (uint32_t live : {207u, 208u}) {
        vr_table<vr_lock_slot> t{};
        for (uint32_t i = 1; i <= live; i++)
            ASSERT_TRUE(vr_table_insert(&t, vr_lock_slot{i * 4096, nullptr, 1}, NonPagedPool));
        EXPECT_EQ(t.size, 256u);
        ASSERT_TRUE(vr_table_insert(&t, vr_lock_slot{0x7000000u, nullptr, 1}, NonPagedPool));
        EXPECT_EQ(t.size, live == 208 ? 512u : 256u) << live;
        vr_table_free(&t);
    }
    // The memory table halves below 20 % but never below 256 slots; every key stays findable.
    vr_table<vr_mem_slot> m{};
    std::mt19937 rng(5);
    std::map<uint32_t, uint32_t> model;
    while (model.size() < 600) {
        uint32_t key = (rng() | 0x1000u) & 0xFFFFF000u;
        if (!model.count(key) && key != VR_DELETED) {
            model[key] = (uint32_t)model.size();
            ASSERT_TRUE(vr_table_insert(&m, vr_mem_slot{key, nullptr, nullptr, model[key], 1}, PagedPool));
        }
    }
    EXPECT_EQ(m.size, 1024u);
    for (auto it = model.begin(); it != model.end();) {
        vr_mem_slot *s = vr_table_find(&m, it->first);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->user, it->second);
        vr_table_delete(&m, s, 1, PagedPool);
        it = model.erase(it);
        for (auto jt = model.begin(); jt != model.end(); std::advance(jt, 37 < std::distance(jt, model.end()) ? 37 : 1))
            ASSERT_NE(vr_table_find(&m, jt->first), nullptr);
    }
    EXPECT_EQ(m.size, 256u);
    EXPECT_EQ(vr_table_find(&m, 0x1000u), nullptr);
    vr_table_free(&m);
}

// Pages of one slot index in different 4 MB regions chain through several tables; removing one
// moves the chain's last entry of that index up, and every other page stays found.
TEST(VrantTables, AddressMapChains)
{
    vr_map_table *map = nullptr;
    const uint32_t page = 0x5000u;
    for (uint32_t region = 1; region <= 4; region++)
        ASSERT_TRUE(vr_map_add(&map, region << 22 | page, 0x20000000u + region * 4096));
    ASSERT_TRUE(vr_map_add(&map, 1u << 22 | 0x6000u, 0x30000000u));
    EXPECT_EQ(vr_map_lookup(map, 3u << 22 | page | 0x123), (void *)(uintptr_t)(0x20003123u));
    EXPECT_EQ(vr_map_lookup(map, 5u << 22 | page), nullptr);
    vr_map_remove(&map, 2u << 22 | page);
    vr_map_remove(&map, 9u << 22 | page);   // not there: nothing moves
    for (uint32_t region : {1u, 3u, 4u})
        EXPECT_EQ(vr_map_lookup(map, region << 22 | page), (void *)(uintptr_t)(0x20000000u + region * 4096)) << region;
    EXPECT_EQ(vr_map_lookup(map, 2u << 22 | page), nullptr);
    EXPECT_EQ(map->next->slot[5].tag, 4u << 22) << "the last entry moved into the gap";
    EXPECT_EQ(map->next->next->next->slot[5].tag, VR_DELETED);
    vr_map_free(&map);
    EXPECT_EQ(map, nullptr);
}

struct memory : ::testing::Test {
    driver_rig rig{{518}};
    caller owner;
    void SetUp() override { ASSERT_EQ(owner.alloc(1), STATUS_SUCCESS); }
    size_t map_tables() const
    {
        size_t n = 0;
        for (vr_map_table *t = vr.board[0]->owner.load()->map; t; t = t->next)
            n++;
        return n;
    }
};

// n = 4 pages aligned to 4 pages takes 7 pages; the user address is aligned; its driver address
// and physical pages are the same memory; free_mem gives it all back (the handle's tables stay
// until it closes).
TEST_F(memory, AllocMemAlignmentAddressesAndFree)
{
    mem_block m;
    ASSERT_EQ(alloc_block(owner, 1, 1, &m), STATUS_SUCCESS);
    ASSERT_EQ(owner.call(VRANT_FREE_MEM, {m.user}), STATUS_SUCCESS);
    kernel_counters before;
    size_t pool = nt_pool_in_use();
    size_t tables = map_tables();
    ASSERT_EQ(alloc_block(owner, 4, 4, &m), STATUS_SUCCESS);
    EXPECT_EQ(m.user % 16384, 0u);
    EXPECT_NE(m.user, m.driver) << "the caller maps the block at a second address";
    for (uint32_t i = 0; i < 4; i++) {
        m.p()[4096 * i + 7] = (uint8_t)(i + 1);
        EXPECT_EQ(((uint8_t *)(uintptr_t)m.driver)[4096 * i + 7], i + 1);
        EXPECT_EQ(bd_frame_host(m.phys[i]), (void *)(uintptr_t)(m.driver + 4096 * i));
    }
    EXPECT_EQ(vr_translate(vr.board[0]->owner.load(), m.user + 100, 8), (void *)(uintptr_t)(m.driver + 100));
    EXPECT_EQ(vr_translate(vr.board[0]->owner.load(), m.driver + 100, 8), (void *)(uintptr_t)(m.driver + 100));
    EXPECT_GE(nt_pool_in_use(), pool + 1);
    EXPECT_EQ(owner.call(VRANT_FREE_MEM, {m.user + 4096}), STATUS_UNSUCCESSFUL) << "not a block's address";
    EXPECT_EQ(owner.last_error(), 0u) << "unchanged";
    EXPECT_EQ(owner.call(VRANT_FREE_MEM, {m.user}), STATUS_SUCCESS);
    EXPECT_EQ(vr_translate(vr.board[0]->owner.load(), m.user, 4), nullptr);
    // A page whose map slot another page of the handle already uses (the block's user and driver
    // pages may share one) takes a further map table, and the handle keeps it until it closes.
    before.expect_same("after free_mem", map_tables() - tables);
    struct {
        uint32_t pages, align;
    } bad[] = {{0, 1}, {1, 0}, {1, 3}, {2, 0x80000001u}};
    for (auto &c : bad) {
        EXPECT_EQ(alloc_block(owner, c.pages, c.align, &m), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(owner.last_error(), 1u) << c.pages << " " << c.align;
    }
    for (uint32_t pages : {1u << 20, 0xFFFFFFFFu}) {
        EXPECT_EQ(alloc_block(owner, pages, 2, &m), STATUS_UNSUCCESSFUL) << "past the budget";
        EXPECT_EQ(owner.last_error(), 2u);
    }
    before.expect_same("after the refusals", map_tables() - tables);
}

// Locking a page twice and unlocking it once leaves it locked; the second unlock unlocks it.
TEST_F(memory, LockCountsPerPage)
{
    low_mem buf(3 * 4096), arr;
    uint32_t base = nt_locked_pages();
    ASSERT_EQ(owner.call(VRANT_LOCK, {buf.addr(100), 3, arr.addr(0), 0}), STATUS_SUCCESS);
    EXPECT_EQ(nt_locked_pages(), base + 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(bd_frame_host(arr.word(i)), buf.p + 4096 * i);
    arr.word(1) = 0x77;
    ASSERT_EQ(owner.call(VRANT_LOCK, {buf.addr(4096), 1, arr.addr(4), 0}), STATUS_SUCCESS);
    EXPECT_EQ(arr.word(1), 0x77u) << "a page already locked gets no new address";
    ASSERT_EQ(owner.call(VRANT_UNLOCK, {buf.addr(0), 3}), STATUS_SUCCESS);
    EXPECT_EQ(nt_locked_pages(), base + 1) << "the page locked twice stays locked";
    ASSERT_EQ(owner.call(VRANT_UNLOCK, {buf.addr(4096), 2}), STATUS_SUCCESS) << "pages not locked are skipped";
    EXPECT_EQ(nt_locked_pages(), base);
    EXPECT_EQ(owner.call(VRANT_LOCK, {0, 1, arr.addr(0), 0}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(owner.last_error(), 1u);
    EXPECT_EQ(owner.call(VRANT_UNLOCK, {buf.addr(0), 0}), STATUS_UNSUCCESSFUL);
}

// A lock that fails on a later page (unmapped, read-only, or past the budget) fails with last
// error 2 and leaves nothing of the request locked; close unlocks and frees everything.
TEST(VrantMemory, FailedLocksLeaveNothingAndCloseGivesAllBack)
{
    driver_rig rig(fixture_of({518}, 1));   // 1 MB of memory: 38 lockable pages
    {
        caller first;   // the client list, made at the first open, stays
    }
    kernel_counters before;
    uint8_t *ro = (uint8_t *)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    {
        caller c;
        low_mem buf(64 * 4096), arr(4096);
        VirtualFree(buf.p + 2 * 4096, 4096, MEM_DECOMMIT);
        ASSERT_EQ(c.call(VRANT_LOCK, {buf.addr(4 * 4096), 1, arr.addr(0), 0}), STATUS_SUCCESS);
        struct {
            uint32_t addr, pages;
        } cases[] = {{buf.addr(0), 3}, {w32_addr32(ro), 1}, {buf.addr(3 * 4096), 40}, {buf.addr(3 * 4096), 0x10000u}};
        for (auto &k : cases) {
            EXPECT_EQ(c.call(VRANT_LOCK, {k.addr, k.pages, arr.addr(0), 0}), STATUS_UNSUCCESSFUL) << k.pages;
            EXPECT_EQ(c.last_error(), 2u);
            EXPECT_EQ(nt_locked_pages(), before.locked + 1) << "only the first lock stays";
        }
        ASSERT_EQ(c.call(VRANT_LOCK, {buf.addr(3 * 4096), 38, arr.addr(0), 0}), STATUS_SUCCESS) << "37 new + 1 held = 38";
        mem_block m;
        EXPECT_EQ(alloc_block(c, 1, 1, &m), STATUS_UNSUCCESSFUL) << "blocks count against the same budget";
        EXPECT_EQ(c.last_error(), 2u);
        ASSERT_EQ(c.call(VRANT_UNLOCK, {buf.addr(20 * 4096), 4}), STATUS_SUCCESS);
        EXPECT_EQ(alloc_block(c, 2, 2, &m), STATUS_SUCCESS) << "3 pages now fit";
        ASSERT_EQ(c.alloc(1), STATUS_SUCCESS);
    }
    before.expect_same("after close");
    VirtualFree(ro, 0, MEM_RELEASE);
}

// The card reaches, by DMA, only pool pages and pages its owner locked: a page another caller
// locked is refused (board event bit 1) and keeps its bytes.
TEST_F(memory, CardReachesOnlyItsOwnersPages)
{
    caller other;
    card_rig card(owner, rig.board(0));
    low_mem mine, theirs, arr;
    ASSERT_EQ(owner.call(VRANT_LOCK, {mine.addr(0), 1, arr.addr(0), 0}), STATUS_SUCCESS);
    ASSERT_EQ(other.call(VRANT_LOCK, {theirs.addr(0), 1, arr.addr(4), 0}), STATUS_SUCCESS);
    uint32_t *t = (uint32_t *)card.table.p();
    card_rig::map_page(t, mine.addr(0), arr.word(0));
    card_rig::map_page(t, theirs.addr(0), arr.word(1));
    uint8_t *cm = bd_card_memory(rig.board(0), nullptr);
    memcpy(cm, "card data", 10);
    uint32_t card_addr = owner.view + VRANT_CARD_MEMORY_OFFSET;
    card.card_window(owner.view);
    uint32_t *e = card.entry(0, 0);
    uint32_t copy[8] = {0x9000000Au, 0xcd0000c0u, card_addr, 0, 0, mine.addr(0), 0, 0};
    memcpy(e, copy, 32);
    copy[5] = theirs.addr(0);
    memcpy(card.entry(0, 1), copy, 32);
    card.written[0] = 2;
    bd_set_word(rig.board(0), BD_W_Q0 + 1, 2);
    bd_run_until_idle(rig.board(0), 10);
    EXPECT_STREQ((char *)mine.p, "card data");
    EXPECT_EQ(theirs.p[0], 0);
    EXPECT_EQ(card.completed(0), 1u) << "the second copy stalled";
    EXPECT_TRUE(bd_word(rig.board(0), BD_W_EVENT) & BD_EV_DMA_REFUSED);
}

}  // namespace
