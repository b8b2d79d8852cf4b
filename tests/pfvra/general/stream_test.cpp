#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "tests/support/pf_test.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// A back end over a std::string that records every call, so the tests see exactly what the
// stream layer hands down.  `short_writes` makes the next writes store nothing.
struct fake_file {
    std::string data;
    long pos = 0;
    int writes = 0;
    std::vector<u32> reads;   // bytes asked for by each read call
    std::vector<std::string> written;
    int short_writes = 0;
    bool fail_seek = false;
    bool closed = false;
};

struct fake_stream {
    stream s;
    fake_file *f;
};

static fake_file *ff(stream *s) { return ((fake_stream *)s)->f; }

static u32 fake_read(void *dst, u32 size, u32 count, stream *s)
{
    fake_file *f = ff(s);
    f->reads.push_back(size * count);
    long left = (long)f->data.size() - f->pos;
    u32 items = left <= 0 ? 0 : (u32)std::min<long>(count, left / size);
    memcpy(dst, f->data.data() + f->pos, (size_t)items * size);
    f->pos += (long)items * size;
    return items;
}

static u32 fake_write(const void *src, u32 size, u32 count, stream *s)
{
    fake_file *f = ff(s);
    f->writes++;
    if (f->short_writes > 0) {
        f->short_writes--;
        return 0;
    }
    std::string b((const char *)src, (size_t)size * count);
    f->written.push_back(b);
    if ((size_t)f->pos > f->data.size())
        f->data.resize(f->pos);
    f->data.replace(f->pos, b.size(), b);
    f->pos += (long)b.size();
    return count;
}

static int fake_seek(stream *s, i32 off, int whence)
{
    fake_file *f = ff(s);
    long to = whence == 0 ? off : whence == 1 ? f->pos + off : (long)f->data.size() + off;
    if (f->fail_seek || to < 0)
        return -1;
    f->pos = to;
    return 0;
}

static i32 fake_tell(stream *s) { return (i32)ff(s)->pos; }
static int fake_close(stream *s)
{
    ff(s)->closed = true;
    stream_free(s);
    return 0;
}
static int fake_zero(stream *) { return 0; }

static const file_ops fake_ops = {
    nullptr, fake_close, fake_read, fake_write, fake_seek, fake_tell, fake_zero,
    stream_sync_read_start, stream_sync_write_start, stream_sync_wait, stream_sync_poll,
    nullptr, fake_zero, fake_zero, fake_zero, nullptr,
};

class Streams : public pf_lib_test {
protected:
    fake_file file;
    stream *open(const std::string &contents = "", u32 mode = 0)
    {
        file = fake_file();
        file.data = contents;
        stream *s = stream_alloc(&fake_ops, sizeof(fake_stream), nullptr);
        ((fake_stream *)s)->f = &file;
        s->mode = mode;
        return s;
    }
};

TEST_F(Streams, GetcThenReadThenTellAgree)
{
    stream *s = open("0123456789");
    EXPECT_EQ(stream_ungetc('x', s), -1);  // nothing read yet
    EXPECT_EQ(stream_getc(s), '0');
    char buf[8];
    EXPECT_EQ(stream_read(buf, 1, 3, s), 3u);
    EXPECT_EQ(std::string(buf, 3), "123");
    EXPECT_EQ(stream_tell(s), 4);
    EXPECT_EQ(stream_getc(s), '4');
    EXPECT_EQ(stream_ungetc('Z', s), 'Z');
    EXPECT_EQ(stream_getc(s), 'Z');
    EXPECT_EQ(stream_getc(s), '5');
    EXPECT_EQ(stream_read(buf, 0, 3, s), 0u);
    EXPECT_EQ(stream_read(buf, 3, 0, s), 0u);
    // Items: 4 bytes left are one whole item of 3 (the short rest is consumed, as a C read does).
    EXPECT_EQ(stream_read(buf, 3, 2, s), 1u);
    EXPECT_EQ(std::string(buf, 3), "678");
    EXPECT_EQ(stream_close(s), 0);
}

TEST_F(Streams, ReadingPastTheBufferGoesToTheBackEnd)
{
    std::string big(10000, 0);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7);
    stream *s = open(big);
    EXPECT_EQ(stream_getc(s), (u8)big[0]);
    std::string got(9999, 0);
    EXPECT_EQ(stream_read(got.data(), 1, 9999, s), 9999u);
    EXPECT_EQ(got, big.substr(1));
    EXPECT_EQ(stream_getc(s), -1);
    stream_close(s);
}

// A file read straight through (a script with its data blocks: lines byte by byte, blocks by
// stream_read) costs few back-end calls once the buffer has grown, and every byte arrives; a
// seek, or bytes given back by a tell, start again with the small buffer.
TEST_F(Streams, ReadingStraightThroughGrowsTheBuffer)
{
    std::string big(1 << 20, 0);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 131 >> 7);
    struct way {
        u32 block;      // stream_read's piece between two runs of getc; 0: getc only
        u32 most_calls; // back-end reads for the whole file
    };
    for (way w : {way{0, 24}, way{4000, 24}, way{12288, 24}, way{70000, 40}}) {
        SCOPED_TRACE(w.block);
        stream *s = open(big);
        std::string got;
        std::string piece(w.block, 0);
        while (got.size() < big.size()) {
            for (int i = 0; i < 150 && got.size() < big.size(); i++)
                got += (char)stream_getc(s);
            u32 n = stream_read(piece.data(), 1, w.block, s);
            got.append(piece, 0, n);
        }
        EXPECT_EQ(got, big);
        EXPECT_EQ(stream_getc(s), -1);
        EXPECT_LE(file.reads.size(), w.most_calls);
        EXPECT_LE(*std::max_element(file.reads.begin(), file.reads.end()), std::max(w.block, STREAM_READ_MOST));
        // A seek; then a tell that gives back the bytes read ahead.
        ASSERT_EQ(stream_seek(s, 1000, 0), 0);
        file.reads.clear();
        EXPECT_EQ(stream_getc(s), (u8)big[1000]);
        for (int i = 0; i < 5000; i++)
            stream_getc(s);
        ASSERT_EQ(stream_tell(s), 6001);
        EXPECT_EQ(stream_getc(s), (u8)big[6001]);
        EXPECT_EQ(file.reads, (std::vector<u32>{STREAM_BUF_SIZE - 1, 2 * STREAM_BUF_SIZE - 1, STREAM_BUF_SIZE - 1}));
        EXPECT_EQ(stream_close(s), 0);
    }
}

TEST_F(Streams, LineModeWritesEachLineInOneCall)
{
    stream *s = open("", STREAM_LINE_MODE);
    for (char c : std::string("ab\ncd"))
        EXPECT_EQ(stream_putc(c, s), c);
    ASSERT_EQ(file.written.size(), 1u);
    EXPECT_EQ(file.written[0], "ab\n");
    EXPECT_EQ(stream_close(s), 0);
    EXPECT_EQ(file.data, "ab\ncd");
    EXPECT_TRUE(file.closed);
}

TEST_F(Streams, ShortWriteKeepsTheDataForLater)
{
    stream *s = open();
    stream_putc('a', s);
    stream_putc('b', s);
    file.short_writes = 1;
    EXPECT_EQ(stream_flush(s), -1);
    EXPECT_EQ(file.data, "");
    EXPECT_EQ(stream_flush(s), 0);  // the bytes were kept
    EXPECT_EQ(file.data, "ab");
    stream_putc('c', s);
    file.short_writes = 1;
    EXPECT_EQ(stream_close(s), -1);  // still closed and freed
    EXPECT_TRUE(file.closed);
}

TEST_F(Streams, FailedSeekBackKeepsTheReadBuffer)
{
    stream *s = open("abcdef");
    EXPECT_EQ(stream_getc(s), 'a');
    file.fail_seek = true;
    EXPECT_EQ(stream_tell(s), -1);
    file.fail_seek = false;
    EXPECT_EQ(stream_getc(s), 'b');  // the buffer is still there
    EXPECT_EQ(stream_tell(s), 2);
    // Closing drops unread input (a pipe cannot seek back): only the close and a write buffer
    // decide the result.
    EXPECT_EQ(stream_getc(s), 'c');
    file.fail_seek = true;
    EXPECT_EQ(stream_close(s), 0);
    EXPECT_TRUE(file.closed);
}

TEST_F(Streams, PrintfIsNotCutAtItsWorkBuffer)
{
    stream *s = open();
    std::string big(7000, 'q');
    EXPECT_EQ(stream_printf(s, "<%s>%d", big.c_str(), 42), 7004);
    stream_close(s);
    EXPECT_EQ(file.data, "<" + big + ">42");
}

TEST_F(Streams, OverlappedRequestsCompleteAtOnce)
{
    stream *s = open("0123456789");
    char buf[4];
    void *r = stream_read_start(buf, 2, 2, s);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(stream_wait(s, r), 2u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(stream_tell(s), 4);
    r = stream_write_start("xy", 1, 2, s);
    EXPECT_EQ(stream_wait(s, r), 2u);
    EXPECT_EQ(file.data, "0123xy6789");
    stream_close(s);
}

TEST_F(Streams, IdentityRecordsCompareByLengthThenBytes)
{
    stream_id *a = stream_id_make("abc", 3), *b = stream_id_make("abc", 3), *c = stream_id_make("abcd", 4),
              *d = stream_id_make("abd", 3);
    EXPECT_EQ(stream_info_differs(a, b), 0);
    EXPECT_EQ(stream_info_differs(a, c), 1);
    EXPECT_EQ(stream_info_differs(a, d), 1);
    for (stream_id *x : {a, b, c, d})
        lib_free(x);
}

// Random mixes of putc, write, getc, read, seek and tell against a plain string model.
TEST_F(Streams, RandomMixedOperationsMatchAModel)
{
    for (unsigned seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::string model;
        long pos = 0;
        stream *s = open("", rng() % 2 ? STREAM_LINE_MODE : 0);
        // Odd seeds go through the inline fast paths.
        int (*putc_fn)(int, stream *) = seed % 2 ? stream_putc_inline : stream_putc;
        int (*getc_fn)(stream *) = seed % 2 ? stream_getc_inline : stream_getc;
        for (int step = 0; step < 400; step++) {
            switch (rng() % 6) {
            case 0: {  // putc
                int c = (int)(rng() % 16 == 0 ? '\n' : 'a' + rng() % 26);
                ASSERT_EQ(putc_fn(c, s), c);
                if ((size_t)pos >= model.size())
                    model.resize(pos + 1);
                model[pos++] = (char)c;
                break;
            }
            case 1: {  // write
                std::string b(rng() % 9000, 0);
                for (char &c : b)
                    c = (char)rng();
                ASSERT_EQ(stream_write(b.data(), 1, (u32)b.size(), s), (u32)b.size());
                if ((size_t)pos + b.size() > model.size())
                    model.resize(pos + b.size());
                model.replace(pos, b.size(), b);
                pos += (long)b.size();
                break;
            }
            case 2: {  // getc
                int want = (size_t)pos < model.size() ? (u8)model[pos] : -1;
                ASSERT_EQ(getc_fn(s), want);
                if (want >= 0)
                    pos++;
                break;
            }
            case 3: {  // read
                u32 n = rng() % 5000;
                std::string b(n, 0);
                u32 got = stream_read(b.data(), 1, n, s);
                u32 want = (u32)std::max<long>(0, std::min<long>(n, (long)model.size() - pos));
                ASSERT_EQ(got, want);
                ASSERT_EQ(b.substr(0, got), model.substr(pos, got));
                pos += got;
                break;
            }
            case 4: {  // seek within the file
                long to = model.empty() ? 0 : (long)(rng() % model.size());
                ASSERT_EQ(stream_seek(s, (i32)to, 0), 0);
                pos = to;
                break;
            }
            case 5:
                ASSERT_EQ(stream_tell(s), pos);
                break;
            }
        }
        ASSERT_EQ(stream_close(s), 0);
        ASSERT_EQ(file.data, model);
    }
}
