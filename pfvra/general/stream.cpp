// Buffered streams over the back ends' operation tables.  See stream.h for the buffer invariant.
#include "pfvra/general/stream.h"

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#define ERR_NO_LAYER 601016
#define ERR_NO_TEMP 601018

// Items of `size` bytes that fit in one u32 byte count.
static u32 clamp_count(u32 size, u32 count)
{
    return size && (u64)size * count > 0xFFFFFFFFu ? 0xFFFFFFFFu / size : count;
}

static void drop_buffers(stream *s)
{
    lib_free(s->read_buf);
    lib_free(s->write_buf);
    s->read_buf = s->write_buf = s->cur = s->end = nullptr;
}

// Writes out the bytes waiting in the write buffer; 0, or -1 on a short write (data kept).
static int write_out(stream *s)
{
    u32 n = (u32)(s->cur - s->write_buf);
    if (n && s->ops->write(s->write_buf, 1, n, s) != n)
        return -1;
    s->cur = s->write_buf;
    return 0;
}

int stream_flush(stream *s)
{
    if (s->read_buf) {
        i32 unread = (i32)(s->end - s->cur);
        if (unread && s->ops->seek(s, -unread, 1) != 0)
            return -1;
        // Bytes read ahead and given back: the stream is not read straight through.
        if (unread)
            s->read_size = 0;
        drop_buffers(s);
    } else if (s->write_buf) {
        if (write_out(s) != 0)
            return -1;
        drop_buffers(s);
    }
    return 0;
}

stream *stream_open(layer *chain, const char *name, const char *mode)
{
    if (!chain || !name || !mode)
        return err_issue_s(ERR_NO_LAYER, name ? name : ""), nullptr;
    stream *s = chain->ops->open(chain, name, mode);
    if (s)
        s->read_buf = s->write_buf = s->cur = s->end = nullptr;
    return s;
}

stream *stream_open_temp(layer *chain)
{
    if (!chain)
        return err_issue_ss(ERR_NO_TEMP, "", ""), nullptr;
    stream *s = chain->ops->open_temp(chain);
    if (s)
        s->read_buf = s->write_buf = s->cur = s->end = nullptr;
    return s;
}

int stream_close(stream *s)
{
    if (!s)
        return -1;
    // Unread input is given back where the back end can seek (a standard handle outlives the
    // stream); failing that, it is dropped.  Only a write buffer that did not reach the back end
    // makes the close fail.
    bool writing = s->write_buf != nullptr;
    int flushed = stream_flush(s);
    drop_buffers(s);
    if (!writing)
        flushed = 0;
    return s->ops->close(s) != 0 ? -1 : flushed;
}

// Fills the empty read buffer with the back end's next bytes; the count, 0 at the end or when no
// buffer can be had (read_buf then null).  A buffer whose last fill was full and has been read
// to its end is replaced by one twice its size (up to STREAM_READ_MOST); if that cannot be had,
// the old one serves on.
static u32 refill(stream *s)
{
    u32 size = s->read_size ? s->read_size : STREAM_BUF_SIZE;
    if (s->read_buf && s->end == s->read_buf + size && size < STREAM_READ_MOST) {
        if (u8 *larger = (u8 *)lib_alloc(2 * size)) {
            lib_free(s->read_buf);
            s->read_buf = larger;
            size *= 2;
        }
    }
    if (!s->read_buf && !(s->read_buf = (u8 *)lib_alloc(size)))
        return 0;
    s->read_size = size;
    s->cur = s->end = s->read_buf + 1;
    u32 n = s->ops->read(s->cur, 1, size - 1, s);
    s->end = s->cur + n;
    return n;
}

// What the buffer holds, then the rest: a rest of a buffer's size or more goes from the back end
// straight to dst, a smaller one through the buffer refilled.
u32 stream_read(void *dst, u32 size, u32 count, stream *s)
{
    if (s->write_buf && stream_flush(s) != 0)
        return 0;
    count = clamp_count(size, count);
    if (!s->read_buf)
        return s->ops->read(dst, size, count, s);
    u32 n = size * count;
    if (n == 0)
        return 0;
    u32 avail = (u32)(s->end - s->cur);
    u32 take = avail < n ? avail : n;
    memcpy(dst, s->cur, take);
    s->cur += take;
    if (take < n && n - take >= s->read_size - 1) {
        take += s->ops->read((u8 *)dst + take, 1, n - take, s);
    } else if (take < n) {
        u32 got = refill(s), k = got < n - take ? got : n - take;
        memcpy((u8 *)dst + take, s->cur, k);
        s->cur += k;
        take += k;
    }
    return take / size;
}

u32 stream_write(const void *src, u32 size, u32 count, stream *s)
{
    if (stream_flush(s) != 0)
        return 0;
    return s->ops->write(src, size, clamp_count(size, count), s);
}

int stream_getc(stream *s)
{
    if (s->write_buf && stream_flush(s) != 0)
        return -1;
    if (s->cur == s->end && refill(s) == 0)
        return -1;
    return *s->cur++;
}

u32 stream_span(stream *s, const u8 **at)
{
    if (!s->read_buf || s->cur == s->end) {
        // A byte read (after any written bytes went out) fills the buffer; it stays there, so
        // stepping back over it leaves the position where it was.
        if (stream_getc(s) == -1)
            return 0;
        s->cur--;
    }
    *at = s->cur;
    return (u32)(s->end - s->cur);
}

// The spare byte in front of the buffered data stands for the byte before the buffer's first.
// When the buffer was read from the start of the file there is no such byte, and a flush would
// seek to position -1, so that push-back is refused.  The buffer's start is the back end's
// position less the bytes buffered; a back end that keeps no position (a callback stream
// answers 0) gives a negative start and keeps the spare byte.
int stream_ungetc(int ch, stream *s)
{
    if (ch == -1 || !s->read_buf || s->cur <= s->read_buf)
        return -1;
    if (s->cur == s->read_buf + 1 && s->ops->tell(s) - (i32)(s->end - s->cur) == 0)
        return -1;
    *--s->cur = (u8)ch;
    return ch & 255;
}

int stream_putc(int ch, stream *s)
{
    if (s->read_buf && stream_flush(s) != 0)
        return -1;
    if (s->cur == s->end) {
        if (s->write_buf) {
            if (write_out(s) != 0)
                return -1;
        } else {
            if (!(s->write_buf = (u8 *)lib_alloc(STREAM_BUF_SIZE)))
                return -1;
            s->end = s->write_buf + STREAM_BUF_SIZE;
        }
        s->cur = s->write_buf;
    }
    *s->cur++ = (u8)ch;
    if (ch == '\n' && (s->mode & STREAM_LINE_MODE) && write_out(s) != 0)
        return -1;
    return ch;
}

// Formats into a 5120-byte work buffer; a longer text is formatted again into a pool block of its
// size, so no text is cut and none overflows.
int stream_printf(stream *s, const char *fmt, ...)
{
    char work[5120];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(work, sizeof work, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    if ((size_t)n < sizeof work)
        return (int)stream_write(work, 1, (u32)n, s);
    char *big = (char *)lib_alloc_or_fail((u32)n + 1);
    if (!big)
        return 0;
    va_start(ap, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    int put = (int)stream_write(big, 1, (u32)n, s);
    lib_free(big);
    return put;
}

void *stream_read_start(void *dst, u32 size, u32 count, stream *s)
{
    return stream_flush(s) != 0 ? nullptr : s->ops->read_start(dst, size, count, s);
}

void *stream_write_start(const void *src, u32 size, u32 count, stream *s)
{
    return stream_flush(s) != 0 ? nullptr : s->ops->write_start(src, size, count, s);
}

u32 stream_wait(stream *s, void *request) { return s->ops->wait(s, request); }

// A seek starts reading again with the small buffer: reading here and there gains nothing from a
// large one.
int stream_seek(stream *s, i32 offset, int whence)
{
    if (stream_flush(s) != 0)
        return -1;
    s->read_size = 0;
    return s->ops->seek(s, offset, whence);
}

i32 stream_tell(stream *s) { return stream_flush(s) != 0 ? -1 : s->ops->tell(s); }
int stream_check_error(stream *s) { return s->ops->check_error(s); }
int stream_eof(stream *s) { return s->ops->eof(s); }
int stream_sync(stream *s) { return stream_flush(s) != 0 ? -1 : s->ops->sync(s); }
stream_id *stream_info(stream *s) { return s->ops->info(s); }

int stream_info_differs(const stream_id *a, const stream_id *b)
{
    if (a->count != b->count)
        return 1;
    return memcmp(a->bytes, b->bytes, a->count) != 0;
}

stream_id *stream_id_make(const void *bytes, u32 count)
{
    stream_id *id = (stream_id *)lib_alloc((u32)sizeof(stream_id) + count);
    if (!id)
        return nullptr;
    id->count = count;
    memcpy(id->bytes, bytes, count);
    return id;
}

stream_id *stream_id_tagged(u32 tag, u32 number)
{
    char text[24];
    int n = snprintf(text, sizeof text, "%08X %08X", tag, number);
    return stream_id_make(text, (u32)n);
}

stream_id *stream_id_unique(u32 tag)
{
    static u32 counter;
    stream_id *id = stream_id_tagged(tag, ++counter);
    if (!id)
        err_no_memory();
    return id;
}

// Synchronous requests: the work is done at once; the request is a pool word with the count.
static void *request_done(u32 items)
{
    u32 *word = (u32 *)lib_alloc(sizeof(u32));
    if (word)
        *word = items;
    return word;
}

void *stream_sync_read_start(void *dst, u32 size, u32 count, stream *s)
{
    i32 pos = stream_tell(s);
    u32 items = stream_read(dst, size, count, s);
    i64 next = (i64)pos + (i64)size * clamp_count(size, count);
    stream_seek(s, next > INT_MAX ? INT_MAX : (i32)next, 0);
    return request_done(items);
}

void *stream_sync_write_start(const void *src, u32 size, u32 count, stream *s)
{
    return request_done(stream_write(src, size, count, s));
}

u32 stream_sync_wait(stream *s, void *request)
{
    if (!request)
        return 0;
    u32 items = *(u32 *)request;
    lib_free(request);
    return items;
}

int stream_sync_poll(stream *s, void *request) { return 1; }
int stream_answer_0(stream *s) { return 0; }

stream *layer_pass(layer *l, const char *name, const char *mode)
{
    if (!l->next)
        return err_issue_s(ERR_NO_LAYER, name), nullptr;
    return l->next->ops->open(l->next, name, mode);
}

stream *layer_pass_temp(layer *l)
{
    if (!l->next)
        return err_issue_ss(ERR_NO_TEMP, "", ""), nullptr;
    return l->next->ops->open_temp(l->next);
}

stream *stream_alloc(const file_ops *ops, u32 size, void *handle)
{
    stream *s = (stream *)lib_calloc(1, size);
    if (!s)
        return err_no_memory(), nullptr;
    s->ops = ops;
    s->handle = handle;
    return s;
}

void stream_free(stream *s) { lib_free(s); }
