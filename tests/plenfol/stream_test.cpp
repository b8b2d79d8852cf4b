// Script streams in 64 KB chunks and the spool path: buffered writes, long ranges passed in
// 4096-byte pieces, and the abort bit that a failed or short WritePrinter sets.
#include "tests/plenfol/drv_fixture.h"

namespace {

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 7 + seed + i / 97) % 26);
    return s;
}

class Streams : public drv_test {};

TEST_F(Streams, AppendReadAcrossChunksAndReset)
{
    pdrv_heap *heap = pdrv_heap_create();
    EXPECT_EQ(pdrv_stream_create(heap, 0), nullptr);
    pdrv_stream *s = pdrv_stream_create(heap, PDRV_TAG_SCRIPT);
    ASSERT_NE(s, nullptr);
    std::string data = pattern(3 * PDRV_CHUNK_SIZE + 123, 1);
    EXPECT_EQ(pdrv_stream_append(s, data.data(), 0), 0);
    EXPECT_EQ(pdrv_stream_append(s, nullptr, 5), -1);
    for (size_t at = 0; at < data.size(); at += 40000) {
        uint32_t n = (uint32_t)std::min<size_t>(40000, data.size() - at);
        ASSERT_EQ(pdrv_stream_append(s, data.data() + at, n), (long)n);
    }
    EXPECT_EQ(pdrv_stream_find_chunk(s, PDRV_CHUNK_SIZE * 2 + 5)->start, 2 * PDRV_CHUNK_SIZE);
    std::string back(data.size() + 50, '\0');
    // From inside the second chunk to past the end: stops at the end of the written data.
    uint32_t from = PDRV_CHUNK_SIZE + 17;
    EXPECT_EQ(pdrv_stream_read(s, from, back.data(), (uint32_t)back.size()), (long)(data.size() - from));
    EXPECT_EQ(back.substr(0, data.size() - from), data.substr(from));
    EXPECT_EQ(pdrv_stream_read(s, (uint32_t)data.size() + 1, back.data(), 1), -1);
    pdrv_stream_reset(s);
    EXPECT_EQ(s->first, s->last);
    EXPECT_EQ(pdrv_stream_read(s, 0, back.data(), 1), -1);
    EXPECT_EQ(pdrv_stream_append(s, "xy", 2), 2);
    EXPECT_EQ(pdrv_stream_read(s, 0, back.data(), 5), 2);
    pdrv_stream_free(s);
    pdrv_heap_destroy(heap);
}

TEST_F(Streams, LongRangeGoesOutInPiecesAndTheRestWaitsInTheBuffer)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    pdrv_stream *s = pdrv_stream_create(job->heap, PDRV_TAG_SCRIPT);
    std::string data = pattern(PDRV_CHUNK_SIZE + 80000, 2);
    ASSERT_EQ(pdrv_stream_append(s, data.data(), (uint32_t)data.size()), (long)data.size());
    // 70000 bytes from 100 before the chunk boundary: 100, then 4096-byte pieces while more than
    // 1024 bytes remain; 268 wait in the buffer.
    uint32_t from = PDRV_CHUNK_SIZE - 100;
    ASSERT_EQ(pdrv_spool_write(job, s, from, 70000), 70000);
    EXPECT_EQ(spl_sink_writes("Copier"), 1 + 17);
    EXPECT_EQ(job->spool.count, 70000u - 100 - 17 * 4096);
    EXPECT_EQ(spool(), data.substr(from, 70000 - job->spool.count));
    ASSERT_TRUE(pdrv_spool_flush(job));
    EXPECT_EQ(spool(), data.substr(from, 70000));
    // A short range is only buffered; a range past the written data passes what there is.
    EXPECT_EQ(pdrv_spool_write(job, s, 5, 10), 10);
    EXPECT_EQ(job->spool.count, 10u);
    EXPECT_EQ(pdrv_spool_write(job, s, (uint32_t)data.size() - 2000, 8000), 2000);
    pdrv_stream_free(s);
    ASSERT_TRUE(end_doc(1));
}

TEST_F(Streams, BufferedWritesBatchAndFailuresStopAllOutput)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    std::string small = pattern(3000, 3), big = pattern(9000, 4);
    ASSERT_TRUE(pdrv_spool_buffered_write(job, small.data(), 3000));
    EXPECT_EQ(spl_sink_writes("Copier"), 0);
    // Flush of 3000, then two pieces of 4096 straight; 808 remain buffered.
    ASSERT_TRUE(pdrv_spool_buffered_write(job, big.data(), 9000));
    EXPECT_EQ(spl_sink_writes("Copier"), 3);
    EXPECT_EQ(job->spool.count, 808u);
    EXPECT_EQ(spool(), small + big.substr(0, 8192));
    spl_sink_fault("Copier", 1, 100, 0);  // the next write is short
    EXPECT_FALSE(pdrv_spool_flush(job));
    EXPECT_EQ(job->abort, 1);
    EXPECT_EQ(job->spool.count, 0u);
    size_t before = spool().size();
    EXPECT_FALSE(pdrv_spool_buffered_write(job, small.data(), 10));
    EXPECT_EQ(pdrv_spool_printf(job, "x%d", 1), -1);
    EXPECT_EQ(spool().size(), before);
    ASSERT_TRUE(end_doc());
}

} // namespace
