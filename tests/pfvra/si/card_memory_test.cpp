// Card memory: best-fit placement and merging on the card's window, size tags, the soft limit and
// the cascade with its reclaim callbacks, host memory on the newer chip, a model test of random
// allocations and frees (negative sizes, alignments, reclaim under pressure) against a shadow map,
// and several threads allocating and freeing at once, as the engine's status thread and the
// completion routines do beside the render thread.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_xfer.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

class card_memory_test : public card_test {
protected:
    u32 window = 0, size = 0;
    // The card's revision decides whether host memory may serve: above 0x100 (the newer chip).
    void begin(uint32_t memory_mb, u32 revision = 0x200, int type = 518)
    {
        start({card_board{type, memory_mb}});
        ASSERT_EQ(ehm_init(), 1) << err_code();
        ASSERT_EQ(open(), 1) << err_code();
        ASSERT_EQ(elm_board_start(), 1) << err_code();
        window = (u32)(uintptr_t)si_memory_window(&size);
        ASSERT_NE(window, 0u);
        card_revision = revision;
    }
    void TearDown() override
    {
        elm_board_stop();
        ehm_close();
        card_test::TearDown();
    }
    elm_stats stats()
    {
        elm_stats s{};
        EXPECT_EQ(elm_check(&s), 1);
        return s;
    }
};

u32 addr(void *p) { return (u32)(uintptr_t)p; }

TEST_F(card_memory_test, best_fit_carves_and_frees_merge)
{
    begin(16);
    ASSERT_EQ(size, 16u << 20);
    u32 tag;
    void *a = elm_malloc_board(1000, 4, &tag);
    EXPECT_EQ(addr(a), window);
    EXPECT_EQ(tag, 1000u);
    elm_stats s = stats();
    EXPECT_EQ(s.blocks, 1u);
    EXPECT_EQ(s.largest, size - 1000);
    elm_free(a, tag);
    EXPECT_EQ(stats().blocks, 1u);
    // Three neighbours freed first, third, second end as one block.
    u32 t[3];
    void *b[3];
    for (int i = 0; i < 3; i++)
        b[i] = elm_malloc_board(0x100, 1, &t[i]);
    EXPECT_EQ(addr(b[2]), window + 0x200);
    elm_free(b[0], t[0]);
    elm_free(b[2], t[2]);
    EXPECT_EQ(stats().blocks, 2u);
    elm_free(b[1], t[1]);
    EXPECT_EQ(stats().blocks, 1u);
    EXPECT_EQ(stats().used, 0u);
    // From the top of a free block at 0x1010 of 0x400 bytes: the highest 256-aligned start.
    u32 ta, tb, tc, tt;
    void *pa = elm_malloc_board(0x1010, 1, &ta), *pb = elm_malloc_board(0x400, 1, &tb);
    void *pc = elm_malloc_board((i32)(size - 0x1410), 1, &tc);
    ASSERT_NE(pc, nullptr);
    elm_free(pb, tb);
    void *top = elm_malloc_board(-256, 256, &tt);
    EXPECT_EQ(addr(top), window + 0x1300);
    EXPECT_EQ(tt, 256u);
    EXPECT_EQ(stats().blocks, 2u) << "the node keeps the padding below, a new one the rest above";
    // Best fit: among the free blocks the smallest that fits.
    void *small = elm_malloc_board(0x100, 1, &tt);
    EXPECT_EQ(addr(small), window + 0x1010) << "the 0x10 above the top block is too small; the 0x2f0 below fits";
    for (auto [p, g] : {std::pair{pa, ta}, {pc, tc}, {top, 256u}, {small, 0x100u}})
        elm_free(p, g);
    EXPECT_EQ(stats().blocks, 1u);
    EXPECT_EQ(stats().used, 0u);
    // Tags and the status line.
    struct { u32 tag, bytes; } tags[] = {{0x40000001u, 4096}, {0x80000010u, 16}, {0xc0000010u, 0}, {77, 77}};
    for (auto &k : tags)
        EXPECT_EQ(elm_tag_bytes(k.tag), k.bytes) << std::hex << k.tag;
    char line[128];
    EXPECT_EQ(elm_status_text(7, 0, line, sizeof line), 0);
    ASSERT_GT(elm_status_text(8, 0, line, sizeof line), 0);
    EXPECT_STREQ(line, "local-memory: size:16777216 used:0 available:16777216\n");
    EXPECT_EQ(elm_status_text(8, 0, line, 20), 0) << "a line that does not fit is not written";
}

struct reclaim_log {
    std::vector<int> levels;
    static void note(void *o, int level) { ((reclaim_log *)o)->levels.push_back(level); }
};

// Above 84 % use, elm_malloc runs the cascade and on the older chip takes card memory only at its
// last attempt; elm_malloc_board takes it at once.  On the newer chip host memory serves first:
// the pool for small blocks, locked pages from 2048 bytes.  Nothing at all: 902002, tag 0.
TEST_F(card_memory_test, soft_limit_cascade_and_host_memory)
{
    for (int newer = 0; newer < 2; newer++) {
        SCOPED_TRACE(newer);
        begin(4, newer ? 0x200 : 0x100);
        reclaim_log log;
        ASSERT_EQ(elm_reclaim_add(reclaim_log::note, &log), 1);
        u32 big_tag, tag;
        void *big = elm_malloc_board((i32)(size / 100 * 86), 1, &big_tag);
        ASSERT_NE(big, nullptr);
        void *b = elm_malloc_board(100, 1, &tag);
        EXPECT_EQ(tag, 100u);
        EXPECT_TRUE(log.levels.empty());
        elm_free(b, tag);
        b = elm_malloc(100, 8, &tag);
        ASSERT_NE(b, nullptr);
        if (!newer) {
            EXPECT_EQ(tag, 100u) << "card memory at the last attempt";
            EXPECT_EQ(log.levels, (std::vector<int>{0, 1}));
        } else {
            EXPECT_EQ(tag, 100u | ELM_TAG_HOST);
            EXPECT_EQ(log.levels, (std::vector<int>{0}));
            EXPECT_EQ(addr(b) % 8, 0u);
            u32 ltag;
            void *l = elm_malloc_nolimit((i32)size, 4096, &ltag);
            EXPECT_EQ(ltag, size | ELM_TAG_LOCKED);
            EXPECT_EQ(addr(l) % 4096, 0u);
            elm_free(l, ltag);
        }
        elm_free(b, tag);
        log.levels.clear();
        EXPECT_EQ(elm_malloc_board((i32)size, 1, &tag), nullptr);
        EXPECT_EQ(tag, 0u);
        EXPECT_EQ(err_code(), ELM_ERR_FULL);
        EXPECT_EQ(log.levels, (std::vector<int>{0, 1}));
        err_clear();
        elm_free(big, big_tag);
        EXPECT_EQ(stats().used, 0u);
        TearDown();
        SetUp();
    }
}

// Random allocations of card memory (positive and negative sizes, alignments up to 4096) and
// frees in random order, with a reclaim callback that frees blocks by their tags when the card
// runs short (a few at first, all when asked harder): no two live blocks overlap, every card block lies in the window and is aligned,
// the free lists stay consistent, and at the end the window is one free block again.
struct model {
    struct live {
        u32 n, tag;
    };
    std::map<u32, live> blocks;   // by address
    std::mt19937 rng{42};
    int reclaims = 0;
    // Gently a few blocks, then (level 1) every block.
    static void reclaim(void *o, int level)
    {
        model &m = *(model *)o;
        m.reclaims++;
        for (int k = 0; (level || k < 8) && !m.blocks.empty(); k++) {
            auto it = m.blocks.begin();
            std::advance(it, m.rng() % m.blocks.size());
            elm_free((void *)(uintptr_t)it->first, it->second.tag);
            m.blocks.erase(it);
        }
    }
};

TEST_F(card_memory_test, model_of_random_allocations)
{
    for (int newer = 0; newer < 2; newer++) {
        SCOPED_TRACE(newer);
        begin(4, newer ? 0x200 : 0x100);
        u32 driver = nt_locked_pages(), pool_bytes = pool_total(ehm_pool());
        model m;
        ASSERT_EQ(elm_reclaim_add(model::reclaim, &m), 1);
        for (int op = 0; op < 6000 && !HasFailure(); op++) {
            if (m.blocks.empty() || m.rng() % 100 < 60) {
                u32 n = 1 + (m.rng() % 4 ? m.rng() % 4096 : m.rng() % 200000);
                u32 a = 1u << (m.rng() % 13);
                i32 req = m.rng() % 3 ? (i32)n : -(i32)n;
                u32 tag;
                void *p = m.rng() % 2 ? elm_malloc(req, a, &tag) : elm_malloc_board(req, a, &tag);
                ASSERT_NE(p, nullptr) << err_code() << " op " << op;
                u32 at = addr(p);
                EXPECT_EQ(elm_tag_bytes(tag) >= n, true);
                EXPECT_EQ(at % a, 0u) << "op " << op;
                if ((tag & ELM_TAG_NONE) == ELM_TAG_CARD) {
                    EXPECT_EQ(tag, n);
                    EXPECT_GE(at, window);
                    EXPECT_LE((u64)at + n, (u64)window + size);
                } else {
                    EXPECT_EQ(newer, 1) << "host memory only on the newer chip";
                }
                auto next = m.blocks.lower_bound(at);
                if (next != m.blocks.end()) {
                    EXPECT_LE((u64)at + elm_tag_bytes(tag), next->first) << "op " << op;
                }
                if (next != m.blocks.begin()) {
                    auto prev = std::prev(next);
                    EXPECT_LE((u64)prev->first + elm_tag_bytes(prev->second.tag), at) << "op " << op;
                }
                m.blocks[at] = {n, tag};
            } else {
                auto it = m.blocks.begin();
                std::advance(it, m.rng() % m.blocks.size());
                elm_free((void *)(uintptr_t)it->first, it->second.tag);
                m.blocks.erase(it);
            }
            if (op % 64 == 0) {
                u64 card = 0;
                for (auto &b : m.blocks)
                    if ((b.second.tag & ELM_TAG_NONE) == ELM_TAG_CARD)
                        card += b.second.n;
                EXPECT_EQ(stats().used, card);
            }
        }
        EXPECT_GT(m.reclaims, 0) << "the card ran short at times";
        for (auto &b : m.blocks)
            elm_free((void *)(uintptr_t)b.first, b.second.tag);
        m.blocks.clear();
        elm_stats s = stats();
        EXPECT_EQ(s.blocks, 1u);
        EXPECT_EQ(s.used, 0u);
        EXPECT_EQ(nt_locked_pages(), driver);
        EXPECT_LE(pool_total(ehm_pool()), pool_bytes + 0x100000u);
        TearDown();
        SetUp();
    }
}

}  // namespace

namespace {

// Each allocation of the free lists failing in turn: starting fails with out of memory, a split
// fails with 902002, a free that needs a node loses only its own range, and the lists stay sound.
TEST_F(card_memory_test, each_allocation_failing_in_turn)
{
    begin(4);
    elm_board_stop();
    auto workload = [&]() -> int {
        if (!elm_board_start()) {
            EXPECT_EQ(err_code(), 902025);
            return 0;
        }
        std::vector<std::pair<void *, u32>> held;
        int ok = 1;
        for (int i = 0; i < 6; i++) {
            u32 tag;
            void *p = elm_malloc_board(i % 2 ? -1000 : 3000, 4096, &tag);
            if (!p) {
                EXPECT_EQ(err_code(), ELM_ERR_FULL);
                ok = 0;
                continue;
            }
            held.push_back({p, tag});
        }
        for (size_t i = 0; i < held.size(); i += 2)
            elm_free(held[i].first, held[i].second);
        for (size_t i = 1; i < held.size(); i += 2)
            elm_free(held[i].first, held[i].second);
        elm_stats s = stats();
        EXPECT_EQ(s.used, 0u);
        elm_board_stop();
        return ok;
    };
    fail_each_in_turn(workload);
    ASSERT_EQ(elm_board_start(), 1);
}

}  // namespace

namespace {

struct pressure {
    std::vector<int> asked;
    void *held = nullptr;
    u32 held_size = 0;
    static void give_back(void *o, int bytes)
    {
        pressure &p = *(pressure *)o;
        p.asked.push_back(bytes);
        if (p.held)
            si_free_locked(p.held, p.held_size);
        p.held = nullptr;
    }
};

// The host pool's chunks are locked pages: when the lock budget has none left, the pool asks its
// callbacks (with the bytes wanted) and tries once more; with nothing given back it fails.
TEST_F(card_memory_test, host_pool_pressure_runs_its_callbacks)
{
    start({{518}}, 8);   // a small machine: a few hundred lockable pages
    ASSERT_EQ(ehm_init(), 1) << err_code();
    ASSERT_EQ(open(), 1);
    pressure p;
    ASSERT_EQ(ehm_register_callback(pressure::give_back, &p), 1);
    u32 room = os_lockable_pages() - pt_entries() - si_pages_extra();
    p.held_size = (room - 10) * 4096;
    p.held = si_alloc_locked(p.held_size, 4096);
    ASSERT_NE(p.held, nullptr) << err_code();
    void *b = pool_alloc(ehm_pool(), 300000);   // more than the first chunk holds
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(err_pending());
    ASSERT_EQ(p.asked.size(), 1u);
    EXPECT_GE(p.asked[0], 300000);
    EXPECT_EQ(p.asked[0] % 4096, 0);
    EXPECT_EQ(pool_alloc(ehm_pool(), 4u * room * 4096), nullptr) << "nothing more to give back";
    EXPECT_GE(p.asked.size(), 2u) << "asked again (the pool may try smaller chunks too)";
    err_clear();
    pool_free(ehm_pool(), b);
    ehm_unregister_callback(pressure::give_back, &p);
}

}  // namespace

namespace {

// A card block whose free is left to a transfer's completion routine, on whichever thread retires
// the transfer (the render thread's waits, another thread's cascade).
struct freed_when_done {
    void *block;
    u32 tag;
};
const si_xfer_callback free_when_done = {
    "test free when done",
    [](u32, void *o) -> int {
        auto *f = (freed_when_done *)o;
        elm_free(f->block, f->tag);
        delete f;
        return 1;
    },
    [](u32, void *o) {
        auto *f = (freed_when_done *)o;
        elm_free(f->block, f->tag);
        delete f;
    },
};

// Blocks the render thread parks for the reclaim callback, which any allocating thread may run.
struct parked {
    std::mutex lock;
    std::vector<std::pair<void *, u32>> blocks;
    std::atomic<int> runs{0};
    static void reclaim(void *o, int level)
    {
        parked &p = *(parked *)o;
        p.runs++;
        std::lock_guard<std::mutex> g(p.lock);
        for (size_t k = 0; (level || k < 4) && !p.blocks.empty(); k++) {
            elm_free(p.blocks.back().first, p.blocks.back().second);
            p.blocks.pop_back();
        }
    }
};

// Three threads allocate card memory (elm_malloc_board, as the engine's status thread does) and
// free it directly or through transfers whose completion routines free it, while the render thread
// allocates with elm_malloc_nolimit and elm_malloc (sizes from the top, host memory on the newer
// chip), parks blocks for its reclaim callback and checks the lists.  The card is small, so the
// cascade runs on every thread: waits that retire the others' transfers and call elm_free inside
// the card lock, reclaim callbacks, the lists' node allocations.  Nothing may overlap, the lists
// stay sound whenever looked at, nothing deadlocks, and at the end the window is whole again.
TEST_F(card_memory_test, threads_allocate_and_free_at_once)
{
    begin(4, 0x200, 512);   // the inkjet engine's board: transfers end with an interrupt
    parked park;
    ASSERT_EQ(elm_reclaim_add(parked::reclaim, &park), 1);
    const u32 xfer = si_xfer_callback_id(&free_when_done);
    std::atomic<int> running{3}, overlaps{0};
    // Every live card block marks its bytes with its owner's number; a block found marked by
    // another owner when taken means two blocks overlapped.
    u8 *window_bytes = (u8 *)(uintptr_t)window;
    auto claim = [&](void *p, u32 tag, u8 owner) {
        if ((tag & ELM_TAG_NONE) != ELM_TAG_CARD)
            return;
        u8 *b = (u8 *)p;
        for (u32 i = 0; i < tag; i += 61)
            if (b[i] != 0)
                overlaps++;
        memset(b, owner, tag);
    };
    auto release = [&](void *p, u32 tag) {
        if ((tag & ELM_TAG_NONE) == ELM_TAG_CARD)
            memset(p, 0, tag);
    };
    memset(window_bytes, 0, size);
    auto worker = [&](int number) {
        err_state own{};
        err_use_thread_state(&own);
        std::mt19937 rng(1000 + number);
        std::vector<std::pair<void *, u32>> held;
        for (int op = 0; op < 1500; op++) {
            if (held.size() < 12 && rng() % 3) {
                i32 n = (i32)(1 + rng() % 98304);
                u32 tag;
                void *p = elm_malloc_board(rng() % 2 ? n : -n, 1u << (rng() % 12), &tag);
                if (!p) {
                    EXPECT_EQ(err_code(), ELM_ERR_FULL);
                    err_clear();
                    continue;
                }
                claim(p, tag, (u8)(number + 1));
                held.push_back({p, tag});
            } else if (!held.empty()) {
                size_t k = rng() % held.size();
                auto [p, tag] = held[k];
                held.erase(held.begin() + (long)k);
                release(p, tag);
                u32 seq;
                if (rng() % 2) {
                    elm_free(p, tag);
                } else if (!si_transfer_add(nullptr, &seq, 0, 0, 0, xfer, new freed_when_done{p, tag})) {
                    ADD_FAILURE() << err_code();
                    err_clear();
                }
            }
        }
        for (auto [p, tag] : held) {
            release(p, tag);
            elm_free(p, tag);
        }
        err_clear();
        err_use_thread_state(nullptr);
        running--;
    };
    std::vector<std::thread> threads;
    pool_threads_begin();   // they use the library's pools beside this thread, as the worker does
    for (int k = 0; k < 3; k++)
        threads.emplace_back(worker, k);
    std::mt19937 rng(7);
    std::vector<std::pair<void *, u32>> held;
    for (int op = 0; running > 0 || op < 200; op++) {
        if (held.size() < 16 && rng() % 3) {
            i32 n = (i32)(1 + rng() % 131072);
            u32 tag;
            void *p = rng() % 2 ? elm_malloc_nolimit(-n, 4, &tag) : elm_malloc(n, 16, &tag);
            if (!p) {
                EXPECT_EQ(err_code(), ELM_ERR_FULL);
                err_clear();
                continue;
            }
            claim(p, tag, 9);
            held.push_back({p, tag});
        } else if (!held.empty()) {
            auto [p, tag] = held.back();
            held.pop_back();
            release(p, tag);
            if (rng() % 4) {
                elm_free(p, tag);
            } else {
                std::lock_guard<std::mutex> g(park.lock);
                park.blocks.push_back({p, tag});
            }
        }
        if (op % 16 == 0) {
            EXPECT_EQ(elm_check(nullptr), 1) << "op " << op;
        }
    }
    for (std::thread &t : threads)
        t.join();
    pool_threads_end();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(pool_check(rip.pool, nullptr), 1);
    EXPECT_EQ(pool_check(ehm_pool(), nullptr), 1);
    ASSERT_EQ(si_wait_all(), 1) << err_code();
    for (auto [p, tag] : held)
        elm_free(p, tag);
    parked::reclaim(&park, 1);
    elm_reclaim_remove(parked::reclaim, &park);
    EXPECT_GT(park.runs.load(), 1) << "the card ran short";
    elm_stats s = stats();
    EXPECT_EQ(s.used, 0u);
    EXPECT_EQ(s.blocks, 1u);
    EXPECT_EQ(s.lost, 0u);
}

}  // namespace
