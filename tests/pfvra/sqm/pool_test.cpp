// The real pool (whatever the library pool's build mode) on counting chunk hooks over the low
// arena.  The model test is the main oracle: a shadow record of every live block checked against
// what the pool hands out, plus the pool's own walk of its free lists.
#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/sqm/pool_int.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// Chunks out on loan; every release must name a live chunk with its size.
struct chunk_log {
    std::map<void *, u32> live;
    int gets = 0, releases = 0, bad_releases = 0;
    int fail_in = -1;   // >= 0: that many more gets succeed, then every get fails
    u64 cap = 0;        // > 0: a get that would take the live chunks past this many bytes fails
};
chunk_log *log_ = nullptr;

void *counting_get(u32 *size)
{
    if (log_->fail_in == 0)
        return nullptr;
    if (log_->fail_in > 0)
        log_->fail_in--;
    u64 held = 0;
    for (auto &c : log_->live)
        held += c.second;
    if (log_->cap && held + *size > log_->cap)
        return nullptr;
    void *m = w32_alloc_chunk(size);
    if (m) {
        log_->live[m] = *size;
        log_->gets++;
    }
    return m;
}

void counting_release(void *chunk, u32 size)
{
    auto it = log_->live.find(chunk);
    if (it == log_->live.end() || it->second != size) {
        log_->bad_releases++;
        return;
    }
    log_->live.erase(it);
    log_->releases++;
    w32_free_chunk(chunk, size);
}

const pool_hooks counting_hooks = {counting_get, counting_release};

u64 live_bytes(const chunk_log &l)
{
    u64 n = 0;
    for (auto &c : l.live)
        n += c.second;
    return n;
}

class pool_test : public ::testing::Test {
protected:
    chunk_log log;
    pool *p = nullptr;
    void SetUp() override
    {
        log_ = &log;
        p = pool_create("test", &counting_hooks);
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override
    {
        if (p)
            pool_destroy(p);
        EXPECT_TRUE(log.live.empty());
        EXPECT_EQ(log.bad_releases, 0);
        log_ = nullptr;
    }
    pool_stats stats()
    {
        pool_stats s;
        EXPECT_TRUE(pool_check(p, &s));
        return s;
    }
};

TEST_F(pool_test, FirstChunkIsTheRecordAndOneFreeBlock)
{
    pool_stats s = stats();
    EXPECT_EQ(s.chunks, 1u);
    EXPECT_EQ(s.free_blocks, 1u);
    EXPECT_EQ(pool_total(p), 131072u);
    EXPECT_EQ(log.gets, 1);
    EXPECT_LT((uintptr_t)p, (uintptr_t)W32_ARENA_LIMIT);
    EXPECT_GT(s.free_bytes, 131072u - sizeof(pool) - 16);
}

TEST_F(pool_test, RequestSizesRoundToBlocks)
{
    struct {
        u32 request, block;
    } cases[] = {{0, 40}, {1, 40}, {20, 40}, {36, 40}, {37, 48}, {44, 48}, {45, 56}, {1000, 1008}, {4092, 4096}};
    for (auto c : cases) {
        void *b = pool_alloc(p, c.request);
        ASSERT_NE(b, nullptr) << c.request;
        EXPECT_EQ((uintptr_t)b % 8, 0u) << c.request;
        EXPECT_EQ(pool_block_size(p, b), c.block) << c.request;
        memset(b, 0xAB, c.request);
        pool_free(p, b);
    }
    EXPECT_EQ(stats().free_blocks, 1u);
}

// A freed block of a common size waits to be handed out again as it is; blocks above 1 KB meet
// requests up to an eighth smaller.  Whatever waits still coalesces once the lists are checked.
TEST_F(pool_test, FreedBlocksComeBackToTheNextRequestOfTheirSize)
{
    void *keep = pool_alloc(p, 8);
    void *a = pool_alloc(p, 100);
    pool_free(p, a);
    EXPECT_EQ(pool_alloc(p, 100), a);
    void *big = pool_alloc(p, 3000);
    EXPECT_EQ(pool_block_size(p, big), 3072u);
    pool_free(p, big);
    EXPECT_EQ(pool_alloc(p, 2900), big);
    pool_free(p, big);
    pool_free(p, a);
    pool_free(p, keep);
    EXPECT_EQ(stats().free_blocks, 1u);
}

// Requests just above the small sizes (a renderer's row buffers of 100-250 pixels) that miss
// the front carve one piece from the lists and take their neighbours from its rest, as small
// ones do, instead of searching the lists each: with holes of exactly their size scattered in
// the lists, a run of them still comes from one piece, none from a hole.
TEST_F(pool_test, RequestsAroundTheCarveSizeComeFromOnePiece)
{
    for (u32 request : {500u, 508u, 520u, 600u, 628u, 1000u, 1020u}) {
        SCOPED_TRACE(request);
        std::vector<void *> holes, keep;
        for (int i = 0; i < 24; i++) {
            holes.push_back(pool_alloc(p, request));
            keep.push_back(pool_alloc(p, 8));
        }
        for (void *h : holes)
            pool_free(p, h);
        ASSERT_TRUE(pool_check(p, nullptr));   // the front goes back into the lists
        u32 bs = pool_block_size(p, holes[0]);
        std::vector<u8 *> run;
        for (u32 i = 0; i < 4096 / bs; i++)
            run.push_back((u8 *)pool_alloc(p, request));
        u8 *lo = *std::min_element(run.begin(), run.end()), *hi = *std::max_element(run.begin(), run.end());
        EXPECT_LT(hi - lo, 4096) << "not one piece";
        for (u8 *b : run)
            EXPECT_EQ(std::find(holes.begin(), holes.end(), (void *)b), holes.end()) << "a hole searched out";
        for (u8 *b : run)
            pool_free(p, b);
        for (void *k : keep)
            pool_free(p, k);
    }
    EXPECT_TRUE(pool_check(p, nullptr));
}

// Row buffers of sizes around the carve size made and freed over many rows (110-270 pixels of 4
// bytes, a few dozen live): freed blocks serve the next rows, so once the first rows have run the
// pool takes no more memory; from several threads at once no block overlaps another's and the
// pool stays within its front's limit.
TEST(pool_rows_test, RowBuffersAroundTheCarveSizeAreReusedWithoutGrowth)
{
    pool *p = pool_create("rows", &w32_chunk_hooks);
    ASSERT_NE(p, nullptr);
    auto rows = [&](int number, int count, u32 *warm_total) {
        std::mt19937 rng(number);
        std::vector<std::pair<u8 *, u32>> live;
        int damaged = 0;
        for (int row = 0; row < count; row++) {
            if (warm_total && row == count / 10)
                *warm_total = pool_total(p);
            u32 n = 440 + rng() % 640;
            u8 *b = (u8 *)pool_alloc(p, n);
            ASSERT_NE(b, nullptr);
            memset(b, number, n);
            live.push_back({b, n});
            if (live.size() > 24 || rng() % 3 == 0) {
                size_t k = rng() % live.size();
                auto [q, m] = live[k];
                damaged += q[0] != number || q[m - 1] != number;
                pool_free(p, q);
                live.erase(live.begin() + (long)k);
            }
        }
        for (auto [q, m] : live)
            pool_free(p, q);
        EXPECT_EQ(damaged, 0) << number;
    };
    u32 warm = 0;
    rows(0, 50000, &warm);
    EXPECT_EQ(pool_total(p), warm);
    pool_threads_begin();
    std::thread a(rows, 1, 20000, nullptr), b(rows, 2, 20000, nullptr);
    rows(3, 20000, nullptr);
    a.join();
    b.join();
    pool_threads_end();
    EXPECT_LE(pool_total(p), POOL_FRONT_LIMIT);
    EXPECT_TRUE(pool_check(p, nullptr));
    pool_destroy(p);
}

TEST_F(pool_test, SizeArithmeticNeverWraps)
{
    pool_stats before = stats();
    EXPECT_EQ(pool_alloc(p, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(pool_alloc(p, 0xFFFFFFF9u), nullptr);
    EXPECT_EQ(pool_calloc(p, 0x10000u, 0x10001u), nullptr);
    EXPECT_EQ(pool_alloc_aligned(p, 0xFFFFFFF0u, 64), nullptr);
    EXPECT_EQ(pool_alloc_aligned(p, 100, 48), nullptr);   // not a power of two
    void *b = pool_alloc(p, 16);
    EXPECT_EQ(pool_realloc(p, b, 0xFFFFFFFDu), nullptr);
    pool_free(p, b);
    pool_stats after = stats();
    EXPECT_EQ(after.free_bytes, before.free_bytes);
    EXPECT_EQ(pool_total(p), 131072u);
}

TEST_F(pool_test, CallocZeroesTheProduct)
{
    void *d = pool_alloc(p, 300);
    memset(d, 0xFF, 300);
    pool_free(p, d);
    auto *z = (u8 *)pool_calloc(p, 30, 10);
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(std::all_of(z, z + 300, [](u8 v) { return v == 0; }));
    pool_free(p, z);
}

TEST_F(pool_test, BigBlockGetsItsOwnChunkAndGivesItBack)
{
    u32 before = pool_total(p);
    for (u32 size : {200000u, 3000000u}) {
        void *b = pool_alloc(p, size);
        ASSERT_NE(b, nullptr);
        memset(b, 1, size);
        // size + size word, + chunk record and slack 24, rounded up to 64 KiB units.
        u32 chunk = (size + 8 + 24 + 65535) & ~65535u;
        EXPECT_EQ(pool_total(p), before + chunk);
        int releases = log.releases;
        pool_free(p, b);
        EXPECT_EQ(pool_total(p), before) << size;
        EXPECT_EQ(log.releases, releases + 1) << size;
    }
    // A big block that grows or is aligned into a chunk of its own gives it back too.
    void *g = pool_realloc(p, pool_alloc(p, 1000), 500000);
    ASSERT_NE(g, nullptr);
    pool_free(p, g);
    void *a = pool_alloc_aligned(p, 300000, 4096);
    ASSERT_NE(a, nullptr);
    pool_free(p, a);
    EXPECT_EQ(pool_total(p), before);
    EXPECT_EQ(log.live.size(), 1u);
}

// Many chunks of their own, freed in a shuffled order: each free gives back exactly its block's
// chunk, and the pool's walk (which checks the chunk tree against the chunk list) stays sound at
// every step.  Then again with small blocks living in the chunks' spare room: those chunks stay
// until their last block goes.
TEST_F(pool_test, BigBlocksAmongManyChunksGiveBackTheirOwn)
{
    u32 before = pool_total(p);
    std::mt19937 rng(11);
    for (int round = 0; round < 2; round++) {
        std::vector<std::pair<void *, u32>> big;
        std::vector<void *> small;
        for (int i = 0; i < 60; i++) {
            u32 size = 140000 + (u32)(rng() % 400000);
            void *b = pool_alloc(p, size);
            ASSERT_NE(b, nullptr);
            big.push_back({b, (size + 8 + 24 + 65535) & ~65535u});
        }
        for (int i = 0; round == 1 && i < 600; i++)
            small.push_back(pool_alloc(p, 1 + rng() % 20000));
        std::shuffle(big.begin(), big.end(), rng);
        for (size_t i = 0; i < big.size(); i++) {
            u32 total = pool_total(p);
            int releases = log.releases;
            pool_free(p, big[i].first);
            if (round == 0) {
                EXPECT_EQ(pool_total(p), total - big[i].second) << i;
                EXPECT_EQ(log.releases, releases + 1) << i;
            } else {
                EXPECT_LE(pool_total(p), total) << i;
            }
            if (i % 8 == 0)
                stats();
        }
        std::shuffle(small.begin(), small.end(), rng);
        for (void *s : small)
            pool_free(p, s);
        EXPECT_EQ(stats().chunks, 1u);
        EXPECT_EQ(pool_total(p), before);
    }
}

// A big free block whose leading bytes (the end of the used block below it) look like a chunk
// record is not taken for a chunk: only the pool's own records count.
TEST_F(pool_test, BytesLikeAChunkRecordDoNotMakeAChunk)
{
    u32 before = pool_total(p);
    // 400000 bytes: a block of 400008 at the top of a 458752-byte chunk, 58720 bytes free below.
    u8 *x = (u8 *)pool_alloc(p, 400000);
    ASSERT_NE(x, nullptr);
    u8 *u = (u8 *)pool_alloc(p, 58712);
    ASSERT_EQ(u + 58720, x) << "the lower part of the chunk";
    EXPECT_EQ(pool_total(p), before + 458752u);
    // Words a chunk record starting 20 bytes before x's block would hold: links, then a size
    // whose first block would be exactly x's.
    u32 fake[5] = {0, 0, 400028, 0xDEAD0000u, 0xBEEF0000u};
    memcpy(x - 4 - sizeof fake, fake, sizeof fake);
    int releases = log.releases;
    pool_free(p, x);
    EXPECT_EQ(log.releases, releases);
    EXPECT_EQ(pool_total(p), before + 458752u);
    stats();
    pool_free(p, u);
    EXPECT_EQ(log.releases, releases + 1);
    EXPECT_EQ(pool_total(p), before);
}

// Wholly free chunks of the standard size are kept back for reuse, bounded in number and bytes;
// the rest go at once, and a consistency check gives the kept ones back.
TEST_F(pool_test, KeptChunksAreBounded)
{
    std::vector<void *> big;
    for (int i = 0; i < 12; i++) {
        big.push_back(pool_alloc(p, 100000));   // one a chunk (the first in the pool's own)
        ASSERT_NE(big.back(), nullptr);
    }
    EXPECT_EQ(log.gets, 12);
    for (void *b : big)
        pool_free(p, b);
    u32 kept = (u32)log.live.size() - 1;
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, POOL_SPARE_CHUNKS);
    EXPECT_LE((u64)kept * 131072u, (u64)POOL_SPARE_BYTES);
    EXPECT_EQ(log.releases, 11 - (int)kept);
    EXPECT_EQ(live_bytes(log), pool_total(p));
    // Kept chunks serve the next requests without new ones.
    void *again = pool_alloc(p, 100000);
    void *more = pool_alloc(p, 100000);
    EXPECT_EQ(log.gets, 12);
    pool_free(p, more);
    pool_free(p, again);
    EXPECT_EQ(stats().chunks, 1u);
    EXPECT_EQ(pool_total(p), 131072u);
}

// A pool whose hooks name a large chunk asks for chunks of that size once it holds that many bytes
// (the first chunk's size before), keeps such chunks back when they fall free within the same
// bounds as the small ones, and gives the rest back; a block larger than either still gets a
// chunk of its own size.  The library's own hooks place whole large pages on their boundary.
TEST_F(pool_test, GrownPoolTakesLargeChunks)
{
    pool_destroy(p);
    const u32 large = 1u << 20;
    static const pool_hooks large_hooks = {counting_get, counting_release, 1u << 20};
    p = pool_create("large", &large_hooks);
    ASSERT_NE(p, nullptr);
    std::vector<void *> blocks;
    std::vector<u32> asked;   // the chunk sizes in the order they came
    u32 held_before = 0;
    while (pool_total(p) < 3 * large + 131072u) {
        held_before = pool_total(p);
        int gets = log.gets;
        blocks.push_back(pool_alloc(p, 20000));   // freed straight into the lists
        ASSERT_NE(blocks.back(), nullptr);
        if (log.gets > gets)
            asked.push_back(pool_total(p) - held_before);
    }
    ASSERT_GE(asked.size(), 3u);
    u32 held = 131072u;
    for (size_t i = 0; i < asked.size(); i++) {
        EXPECT_EQ(asked[i], held < large ? 131072u : large) << "chunk " << i << " with " << held << " held";
        held += asked[i];
    }
    void *big = pool_alloc(p, 3u << 20);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(pool_total(p), held + (((3u << 20) + 32 + 65535) & ~65535u));
    EXPECT_TRUE(pool_check(p, nullptr));
    pool_free(p, big);
    EXPECT_EQ(pool_total(p), held);
    for (void *b : blocks)
        pool_free(p, b);
    EXPECT_GE(live_bytes(log), 131072u + large) << "no large chunk kept";
    EXPECT_LE(live_bytes(log), 131072u + POOL_SPARE_BYTES);
    EXPECT_EQ(live_bytes(log), pool_total(p));
    // A kept large chunk serves a request of nearly its size without a new one.
    int gets = log.gets;
    void *again = pool_alloc(p, 900000);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(log.gets, gets);
    pool_free(p, again);
    EXPECT_EQ(stats().chunks, 1u);
    EXPECT_EQ(pool_total(p), 131072u);

    for (u32 size : {2u << 20, 4u << 20, 131072u}) {
        u32 got = size;
        void *m = w32_alloc_chunk(&got);
        ASSERT_NE(m, nullptr) << size;
        EXPECT_EQ(got, size);
        if (size % (2u << 20) == 0) {
            EXPECT_EQ((uintptr_t)m % (2u << 20), 0u) << size;
        }
        // The chunk holds its own bytes of the arena and no more: its reservation starts at it
        // and ends where it does.
        MEMORY_BASIC_INFORMATION held;
        ASSERT_NE(VirtualQuery(m, &held, sizeof held), 0u);
        EXPECT_EQ(held.AllocationBase, m) << size;
        EXPECT_EQ(held.RegionSize, (SIZE_T)size) << size;
        MEMORY_BASIC_INFORMATION after;
        ASSERT_NE(VirtualQuery((u8 *)m + size, &after, sizeof after), 0u);
        EXPECT_NE(after.AllocationBase, m) << size;
        memset(m, 1, size);
        w32_free_chunk(m, got);
        MEMORY_BASIC_INFORMATION info;
        ASSERT_NE(VirtualQuery(m, &info, sizeof info), 0u);
        EXPECT_EQ(info.State, (DWORD)MEM_FREE) << size;
    }
    // Taken from four threads at once (each place found, given back and taken again, which
    // another thread may take in between), the chunks are aligned, whole and apart.
    std::vector<std::vector<u8 *>> taken(4);
    std::vector<std::thread> takers;
    for (auto &mine : taken)
        takers.emplace_back([&mine] {
            for (int i = 0; i < 6; i++) {
                u32 got = 2u << 20;
                mine.push_back((u8 *)w32_alloc_chunk(&got));
            }
        });
    for (auto &t : takers)
        t.join();
    std::vector<u8 *> all;
    for (auto &mine : taken)
        all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_NE(all[i], nullptr);
        EXPECT_EQ((uintptr_t)all[i] % (2u << 20), 0u);
        if (i) {
            EXPECT_GE(all[i], all[i - 1] + (2u << 20));
        }
    }
    for (u8 *m : all)
        w32_free_chunk(m, 2u << 20);
}

// Kept chunks cannot serve a block larger than a chunk, so they must not stand in its way: when
// the pool's limit or the platform (its arena full) would refuse the big block's chunk while
// chunks are kept, the kept ones go back and the big block is served.
TEST_F(pool_test, KeptChunksMakeWayForABigBlock)
{
    u32 first = pool_total(p);
    struct way {
        const char *name;
        bool by_limit;
    } ways[] = {{"pool limit", true}, {"platform refuses", false}};
    for (const way &w : ways) {
        std::vector<void *> small;
        for (int i = 0; i < 5; i++) {
            small.push_back(pool_alloc(p, 100000));
            ASSERT_NE(small.back(), nullptr) << w.name;
        }
        for (void *b : small)
            pool_free(p, b);
        ASSERT_GT(log.live.size(), 1u) << w.name << ": no chunk kept, nothing to show";
        // Room for the first chunk and the big block's own, not for the kept ones beside them.
        u32 big_chunk = 655360, room = first + big_chunk;
        if (w.by_limit)
            pool_set_limit(p, room);
        else
            log.cap = room;
        void *big = pool_alloc(p, 600000);
        EXPECT_NE(big, nullptr) << w.name;
        EXPECT_LE(live_bytes(log), (u64)room) << w.name;
        EXPECT_EQ(live_bytes(log), pool_total(p)) << w.name;
        EXPECT_TRUE(pool_check(p, nullptr)) << w.name;
        if (big)
            pool_free(p, big);
        pool_set_limit(p, 0);
        log.cap = 0;
    }
}

TEST_F(pool_test, ThreeAdjacentBlocksMergeInAnyOrder)
{
    pool_stats fresh = stats();
    int order[3] = {0, 1, 2};
    do {
        void *b[3];
        for (auto &x : b)
            x = pool_alloc(p, 100);
        // Consecutive allocations come from the top of the one free block, downward.
        ASSERT_EQ((u8 *)b[1] + pool_block_size(p, b[1]), (u8 *)b[0]);
        ASSERT_EQ((u8 *)b[2] + pool_block_size(p, b[2]), (u8 *)b[1]);
        for (int i : order) {
            pool_free(p, b[i]);
            ASSERT_TRUE(pool_check(p, nullptr));
        }
        pool_stats s = stats();
        EXPECT_EQ(s.free_blocks, 1u);
        EXPECT_EQ(s.free_bytes, fresh.free_bytes);
    } while (std::next_permutation(order, order + 3));
}

TEST_F(pool_test, ReallocShrinksAndGrowsInPlace)
{
    void *keep = pool_alloc(p, 8);   // below: keeps the free block under `a` apart from the rest
    u8 *a = (u8 *)pool_alloc(p, 400);
    void *below = pool_alloc(p, 8);
    (void)below;
    for (int i = 0; i < 400; i++)
        a[i] = (u8)i;
    u32 size = pool_block_size(p, a);
    EXPECT_EQ(pool_realloc(p, a, 400 - 32), a);     // within 40 bytes: nothing changes
    EXPECT_EQ(pool_block_size(p, a), size);
    EXPECT_EQ(pool_realloc(p, a, 200), a);          // the tail is freed
    EXPECT_EQ(pool_block_size(p, a), 208u);
    EXPECT_TRUE(pool_check(p, nullptr));
    EXPECT_EQ(pool_realloc(p, a, 400), a);          // grows back into the freed tail
    EXPECT_EQ(pool_block_size(p, a), size);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(a[i], (u8)i);
    EXPECT_TRUE(pool_check(p, nullptr));
    pool_free(p, keep);
}

TEST_F(pool_test, ReallocMovesWhenBlockedAndKeepsContents)
{
    u8 *a = (u8 *)pool_alloc(p, 100);   // the top of the chunk: nothing free above it
    void *top = pool_alloc(p, 100);     // right below a, so it cannot grow either
    for (int i = 0; i < 100; i++)
        a[i] = (u8)(i * 7);
    void *b_before = pool_alloc(p, 40);
    u8 *m = (u8 *)pool_realloc(p, top, 5000);
    ASSERT_NE(m, nullptr);
    u8 *r = (u8 *)pool_realloc(p, a, 3000);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(r[i], (u8)(i * 7));
    EXPECT_EQ(pool_realloc(p, r, 0), nullptr);
    void *n = pool_realloc(p, nullptr, 10);
    EXPECT_NE(n, nullptr);
    pool_free(p, n);
    pool_free(p, m);
    pool_free(p, b_before);
    pool_free(p, nullptr);
    EXPECT_EQ(stats().free_blocks, 1u);
}

TEST_F(pool_test, AlignedBlocksTable)
{
    const u32 aligns[] = {1, 8, 16, 64, 256, 4096, 65536};
    const u32 sizes[] = {0, 1, 100, 5000};
    std::vector<void *> out;
    for (u32 a : aligns)
        for (u32 s : sizes) {
            void *b = pool_alloc_aligned(p, s, a);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ((uintptr_t)b % (a < 8 ? 8 : a), 0u) << a << " " << s;
            EXPECT_GE(pool_block_size(p, b), std::max(s + 4, 40u));
            memset(b, 0x5A, s);
            out.push_back(b);
            ASSERT_TRUE(pool_check(p, nullptr));
        }
    for (void *b : out)
        pool_free(p, b);
    pool_stats s = stats();
    EXPECT_EQ(s.chunks, 1u);
    EXPECT_EQ(s.free_blocks, 1u);
}

TEST_F(pool_test, FailedChunkLeavesEverythingAsItWas)
{
    void *a = pool_alloc(p, 1000);
    memset(a, 3, 1000);
    pool_stats before = stats();
    u32 total = pool_total(p);
    log.fail_in = 0;
    EXPECT_EQ(pool_alloc(p, 500000), nullptr);
    EXPECT_EQ(pool_alloc_aligned(p, 500000, 4096), nullptr);
    EXPECT_EQ(pool_realloc(p, a, 500000), nullptr);
    pool_stats after = stats();
    EXPECT_EQ(pool_total(p), total);
    EXPECT_EQ(after.free_bytes, before.free_bytes);
    EXPECT_EQ(after.free_blocks, before.free_blocks);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(((u8 *)a)[i], 3);
    log.fail_in = -1;
    pool_free(p, a);
}

// Under a limit the pool holds no more than the limit, then once the reserve that lets a
// failure be reported; the peak follows the bytes held; a new limit forgets the refusal.
TEST_F(pool_test, LimitBoundsTheBytesHeldAndKeepsAReserve)
{
    u32 start = pool_total(p);
    pool_reset_peak(p);
    pool_set_limit(p, start + (4u << 20));
    std::vector<void *> got;
    while (void *b = pool_alloc(p, 100000))
        got.push_back(b);
    EXPECT_EQ(pool_limit_refused(p), 1);
    EXPECT_LE(pool_total(p), start + (4u << 20));
    EXPECT_GE(got.size(), 30u);
    void *small = pool_alloc(p, 100000);  // from the reserve
    ASSERT_NE(small, nullptr);
    got.push_back(small);
    while (void *b = pool_alloc(p, 100000))
        got.push_back(b);
    EXPECT_LE(pool_total(p), start + (4u << 20) + POOL_LIMIT_RESERVE);
    EXPECT_EQ(pool_peak(p), pool_total(p));
    for (void *b : got)
        pool_free(p, b);
    EXPECT_GE(pool_peak(p), start + (4u << 20));
    pool_set_limit(p, 0);
    EXPECT_EQ(pool_limit_refused(p), 0);
    EXPECT_NE(pool_alloc(p, 8u << 20), nullptr);
    EXPECT_TRUE(pool_check(p, nullptr));
}

TEST_F(pool_test, DestroyReleasesEveryChunkOnce)
{
    for (int i = 0; i < 6; i++)
        ASSERT_NE(pool_alloc(p, 150000), nullptr);
    ASSERT_NE(pool_alloc(p, 1000), nullptr);
    EXPECT_EQ(log.live.size(), 7u);
    EXPECT_EQ(live_bytes(log), pool_total(p));
    pool_destroy(p);
    p = nullptr;
    EXPECT_EQ(log.releases, 7);
    EXPECT_EQ(log.gets, 7);
}

TEST(pool_create_test, RefusesChunksItCannotUse)
{
    static int released;
    released = 0;
    static const pool_hooks none = {[](u32 *) -> void * { return nullptr; }, nullptr};
    EXPECT_EQ(pool_create("x", &none), nullptr);
    // Memory above 4 GiB cannot hold 32-bit links: given back, no pool.
    static std::vector<u8> high(200000);
    static const pool_hooks high_hooks = {[](u32 *s) -> void * { return high.data(); },
                                          [](void *, u32) { released++; }};
    if ((uintptr_t)high.data() > 0xFFFFFFFFu) {
        EXPECT_EQ(pool_create("x", &high_hooks), nullptr);
        EXPECT_EQ(released, 1);
    }
    EXPECT_EQ(pool_create("x", nullptr), nullptr);
}

// Shadow model: every live block with its requested size and fill byte.
struct live_block {
    u32 size;
    u8 fill;
};

void check_contents(void *b, const live_block &lb)
{
    const u8 *q = (const u8 *)b;
    for (u32 i = 0; i < lb.size; i++)
        ASSERT_EQ(q[i], lb.fill) << "block " << b << " byte " << i;
}

u32 random_size(std::mt19937 &rng)
{
    u32 r = rng() % 100;
    if (r < 70)
        return rng() % 200;
    if (r < 97)
        return rng() % 6000;
    return 100000 + rng() % 200000;
}

void run_model(pool *p, const chunk_log &log, u32 seed, int steps)
{
    std::mt19937 rng(seed);
    std::map<uintptr_t, live_block> live;
    auto add = [&](void *b, u32 size, u32 align) {
        ASSERT_NE(b, nullptr);
        uintptr_t a = (uintptr_t)b;
        ASSERT_EQ(a % std::max(8u, align), 0u);
        u32 bs = pool_block_size(p, b);
        ASSERT_GE(bs, std::max(size + 4, 40u));
        ASSERT_EQ(bs % 8, 0u);
        auto next = live.lower_bound(a);
        if (next != live.end()) {
            ASSERT_LE(a + size, next->first) << "overlaps the next block";
        }
        if (next != live.begin()) {
            auto prev = std::prev(next);
            ASSERT_LE(prev->first + prev->second.size, a) << "overlaps the previous block";
        }
        u8 fill = (u8)rng();
        memset(b, fill, size);
        live[a] = {size, fill};
    };
    auto pick = [&]() {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        return it;
    };
    for (int step = 0; step < steps; step++) {
        u32 op = rng() % 10;
        if (live.empty() || op < 4) {
            u32 s = random_size(rng);
            add(pool_alloc(p, s), s, 8);
        } else if (op < 7) {
            auto it = pick();
            check_contents((void *)it->first, it->second);
            pool_free(p, (void *)it->first);
            live.erase(it);
        } else if (op < 9) {
            auto it = pick();
            live_block old = it->second;
            void *b = (void *)it->first;
            live.erase(it);
            u32 s = random_size(rng);
            void *r = pool_realloc(p, b, s);
            if (s == 0) {   // frees
                ASSERT_EQ(r, nullptr);
                continue;
            }
            ASSERT_NE(r, nullptr);
            live_block kept = {std::min(s, old.size), old.fill};
            check_contents(r, kept);
            add(r, s, 8);
        } else {
            u32 align = 16u << (rng() % 9);
            u32 s = rng() % 3000;
            add(pool_alloc_aligned(p, s, align), s, align);
        }
        if (step % 8 == 0) {
            ASSERT_TRUE(pool_check(p, nullptr)) << "seed " << seed << " step " << step;
            ASSERT_EQ(live_bytes(log), pool_total(p));
        }
    }
    for (auto &b : live) {
        check_contents((void *)b.first, b.second);
        pool_free(p, (void *)b.first);
    }
    pool_stats s;
    ASSERT_TRUE(pool_check(p, &s));
    EXPECT_EQ(s.chunks, 1u) << "seed " << seed;
    EXPECT_EQ(s.free_blocks, 1u) << "seed " << seed;
    EXPECT_EQ(pool_total(p), 131072u);
    EXPECT_EQ(log.live.size(), 1u);
}

// Tens of thousands of small blocks over many chunks freed in random order: the front fills
// past its limit again and again and goes back in bulk.  The blocks still in use keep their
// bytes, the lists stay consistent, freed memory serves the next round without new chunks, and
// once everything is free every chunk goes back (or is kept within the bound).
TEST_F(pool_test, ManySmallBlocksFreedInRandomOrder)
{
    std::mt19937 rng(7);
    std::map<uintptr_t, live_block> live;
    auto fill_round = [&](int n) {
        for (int i = 0; i < n; i++) {
            u32 size = rng() % 1000 < 998 ? 1 + rng() % 300 : 17000 + rng() % 40000;
            void *b = pool_alloc(p, size);
            ASSERT_NE(b, nullptr);
            u8 fill = (u8)rng();
            memset(b, fill, size);
            live[(uintptr_t)b] = {size, fill};
        }
    };
    auto free_share = [&](u32 keep_one_in) {  // 0: free all
        std::vector<uintptr_t> order;
        for (auto &b : live)
            if (!keep_one_in || rng() % keep_one_in)
                order.push_back(b.first);
        std::shuffle(order.begin(), order.end(), rng);
        for (uintptr_t a : order) {
            pool_free(p, (void *)a);
            live.erase(a);
        }
    };
    fill_round(60000);
    u32 grown = pool_total(p);
    EXPECT_GT(log.gets, 20);
    free_share(4);  // about three in four
    for (auto &b : live)
        check_contents((void *)b.first, b.second);
    EXPECT_EQ(live_bytes(log), pool_total(p));
    fill_round(40000);
    EXPECT_LE(pool_total(p), grown + grown / 2);  // without reuse about 1.7 times
    EXPECT_TRUE(pool_check(p, nullptr));
    for (auto &b : live)
        check_contents((void *)b.first, b.second);
    free_share(0);
    ASSERT_TRUE(live.empty());
    pool_stats st = stats();
    EXPECT_EQ(st.chunks, 1u);
    EXPECT_EQ(st.free_blocks, 1u);
    EXPECT_EQ(pool_total(p), 131072u);
    EXPECT_EQ(log.live.size(), 1u);
}

// The growth step by the bytes held: chunks of the first chunk's size until the pool holds
// large_from bytes (large_chunk's when 0), large ones from then on, and small ones again where a
// limit would refuse a large one but not a small one.
TEST_F(pool_test, GrowthStepFollowsLargeFrom)
{
    const u32 K = 131072, M = 1u << 20;
    struct growth_case {
        const char *name;
        u32 large_from, limit;
        std::vector<u32> chunks;   // sizes asked for in order, until 2 MB are held or a refusal
    };
    const growth_case cases[] = {
        {"from the large size", 0, 0, {K, K, K, K, K, K, K, M}},
        {"from the first growth", K, 0, {M, M}},
        {"from three small chunks", 3 * K, 0, {K, K, M, M}},
        {"under a limit", K, 6 * K, {K, K, K, K, K}},
    };
    for (const growth_case &c : cases) {
        pool_destroy(p);
        const pool_hooks hooks = {counting_get, counting_release, M, c.large_from};
        p = pool_create("growth", &hooks);
        ASSERT_NE(p, nullptr) << c.name;
        if (c.limit)
            pool_set_limit(p, c.limit);
        std::vector<void *> blocks;
        std::vector<u32> asked;
        while (pool_total(p) < 2 * M) {
            u32 before = pool_total(p);
            void *b = pool_alloc(p, 20000);
            if (!b)
                break;
            blocks.push_back(b);
            if (pool_total(p) > before)
                asked.push_back(pool_total(p) - before);
        }
        EXPECT_EQ(asked, c.chunks) << c.name;
        EXPECT_TRUE(pool_check(p, nullptr)) << c.name;
        for (void *b : blocks)
            pool_free(p, b);
    }
}

// Numbered seeds so that a failing case reruns alone.
class pool_model : public pool_test, public ::testing::WithParamInterface<u32> {};

TEST_P(pool_model, MixedCallsAgainstShadow) { run_model(p, log, GetParam(), 5000); }

// The same on a pool that takes large chunks once it holds 512 KB, so that most of the run lives
// in chunks of both sizes (two seeds: the chunk sizes are what differs).
TEST_F(pool_test, MixedCallsAgainstShadowInLargeChunks)
{
    static const pool_hooks large_hooks = {counting_get, counting_release, 512u << 10};
    for (u32 seed : {1u, 2u}) {
        pool_destroy(p);
        p = pool_create("large", &large_hooks);
        ASSERT_NE(p, nullptr);
        run_model(p, log, seed, 5000);
    }
}

INSTANTIATE_TEST_SUITE_P(seeds, pool_model, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

TEST(pool_malloc_test, MallocPoolServesAndCounts)
{
    pool *m = pool_create_malloc("UFMM");
    ASSERT_NE(m, nullptr);
    u8 *a = (u8 *)pool_alloc(m, 100);
    memset(a, 9, 100);
    a = (u8 *)pool_realloc(m, a, 10000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[99], 9);
    void *al = pool_alloc_aligned(m, 50, 256);
    EXPECT_EQ((uintptr_t)al % 256, 0u);
    EXPECT_GT(pool_total(m), 10000u);
    EXPECT_EQ(pool_calloc(m, 0x10000u, 0x10001u), nullptr);
    pool_free(m, al);
    EXPECT_EQ(pool_realloc(m, a, 0), nullptr);
    EXPECT_EQ(pool_total(m), 0u);
    pool_destroy(m);
}

} // namespace

namespace {

// Containers inside the library run on the library pool.
TEST_F(pf_lib_test, PoolAllocatorBacksStdContainers)
{
    struct alignas(32) wide {
        double v[4];
    };
    std::vector<int, pool_allocator<int>> v;
    for (int i = 0; i < 10000; i++)
        v.push_back(i);
    EXPECT_EQ(v[9999], 9999);
    std::vector<wide, pool_allocator<wide>> w(3);
    EXPECT_EQ((uintptr_t)w.data() % 32, 0u);
    pool_allocator<int> a;
    EXPECT_THROW(a.allocate((size_t)1 << 40), std::bad_alloc);
}

} // namespace

namespace {

// A job of several allocations rerun with each one failing in turn, as callers' tests do.
TEST_F(pool_test, InjectedFailureHitsEachCallInTurn)
{
    auto job = [&](void **out) {
        out[0] = pool_alloc(p, 10);
        out[1] = pool_calloc(p, 3, 4);
        out[2] = pool_alloc_aligned(p, 10, 64);
        out[3] = out[0] ? pool_realloc(p, out[0], 5000) : nullptr;
        if (out[3])
            out[0] = nullptr;
    };
    int n = 1;
    for (;; n++) {
        void *out[4];
        pool_fail_at(p, n);
        job(out);
        int nulls = 0;
        for (void *o : out)
            nulls += o == nullptr;
        bool armed = pool_fail_armed(p);
        for (void *o : out)
            pool_free(p, o);
        if (armed) {
            EXPECT_EQ(nulls, 1);   // out[0] handed over to out[3]
            break;
        }
        EXPECT_GE(nulls, 1) << n;
    }
    EXPECT_EQ(n, 5);
    pool_fail_at(p, 0);
    EXPECT_EQ(stats().free_blocks, 1u);
}

} // namespace

namespace {

// Freeing twice stops debug builds and is ignored otherwise; the lists stay sound either way.
TEST_F(pool_test, DoubleFreeNeverLinksABlockTwice)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void *a = pool_alloc(p, 64);
    void *b = pool_alloc(p, 64);
    void *c = pool_alloc(p, 64);
    pool_free(p, b);
    EXPECT_DEBUG_DEATH(pool_free(p, b), "free already");
    pool_free(p, a);   // merges into b's free block: a now lies inside it
    EXPECT_DEBUG_DEATH(pool_free(p, a), "free already");
    EXPECT_TRUE(pool_check(p, nullptr));
    pool_free(p, c);
    EXPECT_EQ(stats().free_blocks, 1u);
}

} // namespace

namespace {

// A pool shared by threads, on hooks that behave like the host pool's: the chunk hooks take a
// lock of their caller's (as the card lock is), which other threads hold while they call the
// pool (as completion routines do), and the get hook frees into the same pool (as reclaim
// callbacks do).  Hooks that ran under the pool's lock would deadlock here or re-enter it.
struct shared_hooks {
    std::recursive_mutex outer;       // the callers' lock (the card lock is one its owner retakes)
    std::vector<void *> parked;       // blocks the get hook frees (guarded by outer)
    pool *p = nullptr;
    int frees_in_get = 0;
};
shared_hooks *shared_ = nullptr;

const pool_hooks locking_hooks = {
    [](u32 *size) -> void * {
        std::lock_guard<std::recursive_mutex> g(shared_->outer);
        if (!shared_->parked.empty()) {
            pool_free(shared_->p, shared_->parked.back());
            shared_->parked.pop_back();
            shared_->frees_in_get++;
        }
        return counting_get(size);
    },
    [](void *chunk, u32 size) {
        std::lock_guard<std::recursive_mutex> g(shared_->outer);
        counting_release(chunk, size);
    },
};

TEST(pool_threads_test, HooksRunOutsideThePoolsLock)
{
    chunk_log log;
    shared_hooks sh;
    log_ = &log;
    shared_ = &sh;
    sh.p = pool_create("shared", &locking_hooks);
    ASSERT_NE(sh.p, nullptr);
    pool_threads_begin();
    auto user = [&](int number, bool under_outer) {
        std::mt19937 rng(number);
        std::vector<std::pair<u8 *, u32>> held;
        int damaged = 0;
        for (int op = 0; op < 12000; op++) {
            std::unique_lock<std::recursive_mutex> g(sh.outer, std::defer_lock);
            if (under_outer)
                g.lock();
            if (held.size() < 16 && rng() % 2) {
                u32 n = rng() % 8 == 0 ? 140000 + rng() % 60000 : 1 + rng() % 3000;
                u8 *b = (u8 *)(rng() % 2 ? pool_alloc(sh.p, n) : pool_alloc_aligned(sh.p, n, 64));
                ASSERT_NE(b, nullptr);
                memset(b, number, n);
                held.push_back({b, n});
            } else if (!held.empty()) {
                auto [b, n] = held.back();
                held.pop_back();
                damaged += b[0] != number || b[n - 1] != number;
                if (!under_outer && rng() % 4 == 0) {
                    std::lock_guard<std::recursive_mutex> pg(sh.outer);
                    sh.parked.push_back(b);   // freed later by some thread's get hook
                } else {
                    pool_free(sh.p, b);
                }
            }
        }
        for (auto [b, n] : held)
            pool_free(sh.p, b);
        EXPECT_EQ(damaged, 0) << number;
    };
    std::thread a(user, 1, false), b(user, 2, true);
    user(3, false);
    a.join();
    b.join();
    pool_threads_end();
    for (void *q : sh.parked)
        pool_free(sh.p, q);
    EXPECT_GT(sh.frees_in_get, 0);
    EXPECT_TRUE(pool_check(sh.p, nullptr));
    pool_destroy(sh.p);
    EXPECT_TRUE(log.live.empty());
    EXPECT_EQ(log.bad_releases, 0);
    EXPECT_EQ(log.gets, log.releases);
    log_ = nullptr;
    shared_ = nullptr;
}

} // namespace
