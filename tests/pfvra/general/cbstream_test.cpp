/*
 * Tests streams whose bytes come from caller functions. Each test fills a source, opens a stream
 * on read_fn and error_fn with that source as user data, and then reads or asks for errors. The
 * source must outlive the stream, and changing its fields between calls changes what the callbacks
 * answer.
 */
#include "pfvra/general/cbstream.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "tests/support/pf_test.h"

#include <cstring>
#include <string>

namespace {
// A caller source that hands out at most `chunk` items per call, or misbehaves on request.
struct source {
    std::string data;
    size_t pos = 0;
    int chunk = 3;
    int bogus = 0;  // when non-zero, every read answers this
    int error = 0;
    std::string message;
};

int read_fn(void *buf, int size, int count, void *user)
{
    source *s = (source *)user;
    // Answers the false count without filling the buffer or moving the position.
    if (s->bogus)
        return s->bogus;
    // Counts whole items, not bytes. Ten bytes read as single items with chunk 3 come out as 3, 3,
    // 3, 1 and then 0, which ends the input.
    int n = std::min<int>({count, s->chunk, (int)((s->data.size() - s->pos) / size)});
    memcpy(buf, s->data.data() + s->pos, (size_t)n * size);
    s->pos += (size_t)n * size;
    return n;
}

int error_fn(char *text, int room, void *user)
{
    source *s = (source *)user;
    memcpy(text, s->message.data(), std::min<size_t>(s->message.size(), room + 1));  // may leave no terminator
    return s->error;
}
} // namespace

class CallbackStreams : public pf_lib_test {};

TEST_F(CallbackStreams, ReadThroughTheCallerInPieces)
{
    source src;
    for (int i = 0; i < 10000; i++)
        src.data += (char)('a' + i % 26);
    stream *s = cb_stream_open(read_fn, error_fn, &src);
    ASSERT_NE(s, nullptr);
    std::string got;
    for (int c; (c = stream_getc_inline(s)) >= 0;)
        got += (char)c;
    EXPECT_EQ(got, src.data);
    EXPECT_EQ(stream_check_error(s), 0);
    EXPECT_EQ(stream_write("x", 1, 1, s), 0u);
    stream_id *a = stream_info(s), *b = stream_info(s);
    // Two ids taken from the same callback stream still count as different. Both belong to the
    // caller and are freed below.
    EXPECT_EQ(stream_info_differs(a, b), 1);
    lib_free(a);
    lib_free(b);
    EXPECT_EQ(stream_close(s), 0);
}

TEST_F(CallbackStreams, CallerAnswersAreKeptInRange)
{
    source src;
    src.data = "0123456789";
    stream *s = cb_stream_open(read_fn, error_fn, &src);
    char buf[8];
    for (int bogus : {-5, 1000}) {
        src.bogus = bogus;
        u32 n = stream_read(buf, 1, 4, s);
        // n is unsigned, so an answer of -5 passed straight through would show up as 4294967291
        // and fail here too.
        EXPECT_LE(n, 4u) << bogus;
    }
    stream_close(s);
}

TEST_F(CallbackStreams, InputErrorsBecomeNumberedErrors)
{
    source src;
    stream *s = cb_stream_open(read_fn, error_fn, &src);
    struct {
        int answer;
        std::string message;
        int code;
        const char *arg;
    } cases[] = {
        {0, "ignored", 0, nullptr},
        {1, "spool read failed", 200003, "spool read failed"},
        {1, "", 1202012, nullptr},
        {1, std::string(300, 'm'), 200003, nullptr},  // cut to 255 characters
    };
    for (auto &c : cases) {
        src.error = c.answer;
        // The added zero ends the short messages. In the 300-character case the copy is cut before
        // reaching it, so the stream has to end the text itself.
        src.message = c.message + '\0';
        EXPECT_EQ(stream_check_error(s), c.answer ? 1 : 0);
        EXPECT_EQ(err_code(), c.code);
        if (c.arg) {
            EXPECT_STREQ(rip.err.args[0], c.arg);
        } else if (c.code == 200003) {
            EXPECT_EQ(strlen(rip.err.args[0]), 255u);
        }
        err_clear();
    }
    stream_close(s);
}
