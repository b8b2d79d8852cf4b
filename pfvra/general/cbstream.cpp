// Caller-callback streams.  Writing, seeking and telling answer 0; check_error asks the caller's
// error function and records its text as 200003 (an empty text as 1202012).
#include "pfvra/general/cbstream.h"

#include "pfvra/general/err.h"

#include <climits>
#include <cstdio>

#define ERR_INPUT_FAILED 1202012
#define CB_TAG 0x43424B53u

struct cb_stream {
    stream s;
    cb_read_fn read;
    cb_error_fn error;
};

// The cast holds because the stream is the first member of cb_stream and the record is allocated
// at the full size of cb_stream.
static cb_stream *cb(stream *s) { return (cb_stream *)s; }

static int cb_close(stream *s)
{
    stream_free(s);
    return 0;
}

// The caller's answer is trusted only within 0..count.
static u32 cb_read(void *dst, u32 size, u32 count, stream *s)
{
    // The callback takes int, so an item size above INT_MAX cannot be passed on and reads as
    // nothing.
    if (size == 0 || count == 0 || size > INT_MAX)
        return 0;
    // A larger count is cut and gives a short read: 3000000000 items are asked for as 2147483647.
    int n = cb(s)->read(dst, (int)size, count > INT_MAX ? INT_MAX : (int)count, s->handle);
    // For a count of 10, an answer of 12 becomes 10 and an answer of -1 becomes 0.
    return n <= 0 ? 0 : (u32)n > count ? count : (u32)n;
}

static u32 cb_write(const void *, u32, u32, stream *) { return 0; }
static int cb_seek(stream *, i32, int) { return 0; }
static i32 cb_tell(stream *) { return 0; }

static int cb_check_error(stream *s)
{
    // Without an error function, a failed read looks the same as the end of the input.
    if (!cb(s)->error)
        return 0;
    // Zeroed so that a callback which reports a failure but writes no message leaves an empty
    // text; the room of 255 leaves the last byte for the terminator.
    char text[256] = {};
    if (cb(s)->error(text, 255, s->handle) == 0)
        return 0;
    text[255] = 0;
    if (text[0])
        err_issue_s(ERR_EXTERNAL_TEXT, text);
    else
        err_issue(ERR_INPUT_FAILED);
    // Answers 1 even when an earlier pending error kept this one from being recorded.
    return 1;
}

// Never equal to another record.
static stream_id *cb_info(stream *) { return stream_id_unique(CB_TAG); }

// The entries are matched by position, so their order must follow the members of file_ops.
static const file_ops cb_ops = {
    layer_pass,     cb_close, cb_read,         cb_write, cb_seek,         cb_tell,
    cb_check_error, stream_sync_read_start, stream_sync_write_start, stream_sync_wait,
    stream_sync_poll, cb_info, stream_answer_0, stream_answer_0, stream_answer_0, layer_pass_temp,
};

stream *cb_stream_open(cb_read_fn read, cb_error_fn error, void *user)
{
    stream *s = stream_alloc(&cb_ops, sizeof(cb_stream), user);
    // The callbacks lie in the allocated record, so they can be set only once the allocation has
    // succeeded.
    if (s) {
        cb(s)->read = read;
        cb(s)->error = error;
    }
    return s;
}
