// The TIFF file layer: the TIFF library reads and writes through the library's streams by the
// procedures below, reports its errors through the library's error recorder, and writers issue
// their writes through a ring that defers collecting the results.
//
// Stream positions are 32-bit: a seek beyond 2 GiB fails, which the TIFF library reports as an
// error of the step that needed it.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/tiff/tiff_private.h"

// ---- errors ----

static void report_v(const char *module, const char *fmt, va_list ap)
{
    char text[1024];
    size_t n = 0;
    if (module && *module)
        n = (size_t)snprintf(text, sizeof text, "%s: ", module);
    if (n >= sizeof text)
        n = sizeof text - 1;
    vsnprintf(text + n, sizeof text - n, fmt, ap);
    err_issue_s(TIFF_ERR_LIBRARY, text);
}

void tiff_report(const char *module, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report_v(module, fmt, ap);
    va_end(ap);
}

static void error_handler(const char *module, const char *fmt, va_list ap) { report_v(module, fmt, ap); }
static void warning_handler(const char *, const char *, va_list) {}

static int error_handler_r(TIFF *, void *, const char *module, const char *fmt, va_list ap)
{
    report_v(module, fmt, ap);
    return 1;
}

static int warning_handler_r(TIFF *, void *, const char *, const char *, va_list) { return 1; }

int tiff_set_handlers(void)
{
    TIFFSetErrorHandler(error_handler);
    TIFFSetWarningHandler(warning_handler);
    return 1;
}

// ---- procedures over streams ----

// A file the TIFF library reads (or writes, as tiff_file_open's "w" does): its reads are served
// from a read-ahead buffer, and a seek only moves where the next read starts, so a file of many
// small strips (a row each) costs a system call per buffer, not a seek and a read per strip.
// Reads of half the buffer or more go straight to the caller's memory; a write goes to the
// stream where the library stands and drops the read-ahead.
constexpr u32 TIFF_READ_AHEAD = 64 * 1024;

struct tiff_in {
    stream *s;
    int owning;
    i64 pos;       // where the TIFF library reads next
    i64 at;        // where the stream stands (-1 not known)
    i64 buf_at;    // the file offset of buf[0]
    u32 buf_len;
    u8 *buf;       // TIFF_READ_AHEAD bytes, from the first small read on
};

static tiff_in *in_of(thandle_t h) { return (tiff_in *)h; }

static int in_seek(tiff_in *r, i64 to)
{
    if (r->at == to)
        return 1;
    if (stream_seek(r->s, (i32)to, SEEK_SET) != 0) {
        r->at = -1;
        return 0;
    }
    r->at = to;
    return 1;
}

// `want` bytes from the stream at the reader's position into dst: the bytes read.
static u32 in_stream_read(tiff_in *r, u8 *dst, u32 want)
{
    if (!in_seek(r, r->pos))
        return 0;
    u32 n = stream_read(dst, 1, want, r->s);
    r->at = n == want ? r->at + n : -1;
    return n;
}

static tmsize_t proc_read(thandle_t h, void *buf, tmsize_t size)
{
    tiff_in *r = in_of(h);
    if (size <= 0)
        return 0;
    u32 want = size > 0x7FFFFFFF ? 0x7FFFFFFF : (u32)size, done = 0;
    u8 *dst = (u8 *)buf;
    while (done < want) {
        if (r->pos >= r->buf_at && r->pos < r->buf_at + r->buf_len) {
            u32 from = (u32)(r->pos - r->buf_at), take = std::min(want - done, r->buf_len - from);
            memcpy(dst + done, r->buf + from, take);
            done += take;
            r->pos += take;
            continue;
        }
        if (want - done >= TIFF_READ_AHEAD / 2 || (!r->buf && !(r->buf = (u8 *)lib_alloc(TIFF_READ_AHEAD)))) {
            u32 n = in_stream_read(r, dst + done, want - done);
            done += n;
            r->pos += n;
            break;
        }
        r->buf_at = r->pos;
        r->buf_len = in_stream_read(r, r->buf, TIFF_READ_AHEAD);
        if (!r->buf_len)
            break;
    }
    return (tmsize_t)done;
}

static tmsize_t proc_write(thandle_t h, void *buf, tmsize_t size)
{
    tiff_in *r = in_of(h);
    if (size <= 0 || size > 0x7FFFFFFF)
        return size == 0 ? 0 : -1;
    r->buf_len = 0;
    if (!in_seek(r, r->pos))
        return -1;
    u32 n = stream_write(buf, 1, (u32)size, r->s);
    r->at = n == (u32)size ? r->at + n : -1;
    r->pos += n;
    return (tmsize_t)n;
}

static toff_t proc_size(thandle_t h)
{
    tiff_in *r = in_of(h);
    r->at = -1;
    if (stream_seek(r->s, 0, SEEK_END) != 0)
        return 0;
    i32 end = stream_tell(r->s);
    r->at = end;
    return end < 0 ? 0 : (toff_t)end;
}

// Offsets are unsigned to the TIFF library; a relative seek passes a negative number as its two's
// complement.  Anything outside the streams' 32-bit positions fails.
static toff_t proc_seek(thandle_t h, toff_t off, int whence)
{
    tiff_in *r = in_of(h);
    i64 v = (i64)off;
    if (v > 0x7FFFFFFF || v < -0x7FFFFFFF || (whence == SEEK_SET && v < 0))
        return (toff_t)-1;
    i64 to = whence == SEEK_SET ? v : whence == SEEK_CUR ? r->pos + v : whence == SEEK_END ? (i64)proc_size(h) + v : -1;
    if (to < 0 || to > 0x7FFFFFFF)
        return (toff_t)-1;
    r->pos = to;
    return (toff_t)to;
}

static int proc_close(thandle_t h)
{
    tiff_in *r = in_of(h);
    int closed = r->owning ? stream_close(r->s) : 0;
    lib_free(r->buf);
    lib_free(r);
    return closed == 0 ? 0 : -1;
}

static int proc_map(thandle_t, void **, toff_t *) { return 0; }
static void proc_unmap(thandle_t, void *, toff_t) {}

// ---- the write-behind ring ----

#define RING_SLOTS 10

struct ring_slot {
    void *request;
    stream *s;
    u32 size;
};

static struct {
    ring_slot slot[RING_SLOTS];
    i32 next;
    i32 in_flight;
} ring;

// Writes go out in blocks: the TIFF library writes a strip at a time (a few KB to a few hundred),
// and bytes that follow on from the last ones are gathered here.  A full block goes out up to the
// last page boundary of the file it reaches (the bytes past it, less than a page, stay for the
// next block), so that the file system is handed whole pages that no other write touches; the
// rest goes out when the file position moves elsewhere, something is read or the file closes.
// Owner: the ring; given back at close.
#define STAGE_BYTES (128u * 1024u)
#define STAGE_PAGE 4096u

static struct {
    u8 *data;
    u32 used;
    stream *s;
    i64 at;   // file offset of data[0]
} stage;

static void *start_write(stream *s, const void *buf, u32 size);

// Every gathered byte goes out as one write: 1, or 0 with the error recorded.
static int stage_flush(void)
{
    if (!stage.used)
        return 1;
    u32 n = stage.used;
    stage.used = 0;
    return start_write(stage.s, stage.data, n) != nullptr;
}

// A full block goes out as far as the last page boundary in it, what follows moved to its start:
// 1, or 0 with the error recorded (nothing is kept then).
static int stage_flush_pages(void)
{
    u32 n = stage.used - (u32)((stage.at + stage.used) % STAGE_PAGE);
    if (n == 0)
        return stage_flush();
    u32 rest = stage.used - n;
    stage.used = 0;
    if (!start_write(stage.s, stage.data, n))
        return 0;
    memmove(stage.data, stage.data + n, rest);
    stage.used = rest;
    stage.at += n;
    return 1;
}

static void stage_free(void)
{
    lib_free(stage.data);
    stage = {};
}

// Collects the oldest write, or all of them: 0, or -1 when one fell short.
static int ring_collect(int all)
{
    int result = 0;
    while (ring.in_flight > 0) {
        ring_slot *sl = &ring.slot[(ring.next - ring.in_flight + RING_SLOTS) % RING_SLOTS];
        u32 got = stream_wait(sl->s, sl->request);
        if (got != sl->size) {
            if (!stream_check_error(sl->s))
                err_issue_s(604000, "");
            result = -1;
        }
        *sl = ring_slot{};
        ring.in_flight--;
        if (!all)
            break;
    }
    return result;
}

int tiff_ring_collect_all(void)
{
    int flushed = stage_flush();
    return ring_collect(1) != 0 || !flushed ? -1 : 0;
}

// A writer's handle: the stream with the position and the end of what is written, which the
// handle keeps itself so that the TIFF library's seek to the end before each strip costs no
// system call (the stream is already there) and asks no file size.
struct tiff_out {
    stream *s;
    i64 pos, end;
};

static tiff_out *out_of(thandle_t h) { return (tiff_out *)h; }

// Only the writes of one stream are ever in flight: one page is written at a time.  A write
// starts once the oldest of a full ring is collected; null with the error recorded.  The stream
// writes what it is given before it answers, so a block's bytes are free again at once.
static void *start_write(stream *s, const void *buf, u32 size)
{
    if (ring.in_flight == RING_SLOTS && ring_collect(0) != 0)
        return nullptr;
    void *request = stream_write_start(buf, 1, size, s);
    if (!request) {
        if (!stream_check_error(s))
            err_issue_s(604000, "");
        return nullptr;
    }
    ring.slot[ring.next] = ring_slot{request, s, size};
    ring.next = (ring.next + 1) % RING_SLOTS;
    ring.in_flight++;
    return request;
}

static tmsize_t ring_write(thandle_t h, void *buf, tmsize_t size)
{
    if (size <= 0 || size > 0x7FFFFFFF)
        return size == 0 ? 0 : -1;
    tiff_out *o = out_of(h);
    if (stage.used && (stage.s != o->s || stage.at + stage.used != o->pos) && !stage_flush())
        return 0;
    const u8 *from = (const u8 *)buf;
    u32 left = (u32)size;
    // Bytes made where they are gathered next (tiff_ring_room) are gathered already.
    if (stage.data && from == stage.data + stage.used && left <= STAGE_BYTES - stage.used) {
        if (!stage.used)
            stage.s = o->s, stage.at = o->pos;
        stage.used += left;
        o->pos += size;
        if (o->pos > o->end)
            o->end = o->pos;
        return stage.used == STAGE_BYTES && !stage_flush_pages() ? 0 : size;
    }
    // A block's worth or more with nothing gathered: its whole pages go out from where they lie.
    if (!stage.used && left >= STAGE_BYTES) {
        u32 n = left - (u32)((o->pos + left) % STAGE_PAGE);
        if (!start_write(o->s, from, n))
            return 0;
        from += n, left -= n;
    }
    if (left && !stage.data && !(stage.data = (u8 *)lib_alloc_or_fail(STAGE_BYTES)))
        return 0;
    if (!stage.used)
        stage.s = o->s, stage.at = o->pos + (size - left);
    while (left) {
        u32 n = std::min(left, STAGE_BYTES - stage.used);
        memmove(stage.data + stage.used, from, n);   // (bytes made in the block before it went out)
        stage.used += n, from += n, left -= n;
        if (stage.used == STAGE_BYTES && !stage_flush_pages())
            return 0;
    }
    o->pos += size;
    if (o->pos > o->end)
        o->end = o->pos;
    return size;
}

u8 *tiff_ring_room(TIFF *tif, u32 size)
{
    tiff_out *o = out_of(TIFFClientdata(tif));
    if (!stage.data || size > STAGE_BYTES - stage.used)
        return nullptr;
    if (stage.used && (stage.s != o->s || stage.at + stage.used != o->end))
        return nullptr;
    return stage.data + stage.used;
}

static tmsize_t out_read(thandle_t h, void *buf, tmsize_t size)
{
    tiff_out *o = out_of(h);
    if (!stage_flush())
        return 0;
    tmsize_t n = proc_read(o->s, buf, size);
    o->pos += n;
    return n;
}

static toff_t ring_seek(thandle_t h, toff_t off, int whence)
{
    tiff_out *o = out_of(h);
    i64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? o->pos : o->end;
    i64 target = base + (i64)off;
    if (target < 0 || target > 0x7FFFFFFF)
        return (toff_t)-1;
    if (target != o->pos && (!stage_flush() || stream_seek(o->s, (i32)target, SEEK_SET) != 0)) {
        stream_check_error(o->s);
        return (toff_t)-1;
    }
    o->pos = target;
    return (toff_t)target;
}

static toff_t out_size(thandle_t h) { return (toff_t)out_of(h)->end; }

// The TIFF library ignores this answer: a close that fails records its error for the writer.
static int ring_close(thandle_t h)
{
    int collected = tiff_ring_collect_all();
    stage_free();
    tiff_out *o = out_of(h);
    int closed = stream_close(o->s);
    lib_free(o);
    if (closed != 0) {
        err_issue_s(604000, "");
        return -1;
    }
    return collected != 0 ? -1 : 0;
}

// ---- opening ----

TIFF *tiff_client_open(const char *name, const char *mode, stream *s, int owning, int writer)
{
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    if (!opts)
        return err_no_memory(), nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, TIFF_MAX_LIBRARY_ALLOC);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, error_handler_r, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, warning_handler_r, nullptr);
    TIFF *t = nullptr;
    if (writer) {
        // A new file: written from its start.
        tiff_out *o = (tiff_out *)lib_calloc_or_fail(1, sizeof(tiff_out));
        if (o) {
            o->s = s;
            t = TIFFClientOpenExt(name, mode, (thandle_t)o, out_read, ring_write, ring_seek, ring_close, out_size,
                                  proc_map, proc_unmap, opts);
            if (!t)
                lib_free(o);
        }
    } else {
        tiff_in *r = (tiff_in *)lib_calloc_or_fail(1, sizeof(tiff_in));
        if (r) {
            i32 here = stream_tell(s);
            *r = tiff_in{s, owning, here < 0 ? 0 : here, here, 0, 0, nullptr};
            t = TIFFClientOpenExt(name, mode, (thandle_t)r, proc_read, proc_write, proc_seek, proc_close, proc_size,
                                  proc_map, proc_unmap, opts);
            if (!t)
                lib_free(r->buf), lib_free(r);
        }
    }
    TIFFOpenOptionsFree(opts);
    return t;
}

// "r" reads, "w" creates; the TIFF library's own mode letters after the first are passed on.
TIFF *tiff_file_open(const char *name, const char *mode)
{
    const char *smode = mode && mode[0] == 'r' ? "rb" : mode && mode[0] == 'w' ? "wb" : nullptr;
    if (!smode)
        return err_issue_s(1301073, mode ? mode : ""), nullptr;
    stream *s = stream_open(rip.general_chain, name, smode);
    if (!s) {
        tiff_report("TIFFOpen", "%s: Cannot open", name);
        return nullptr;
    }
    TIFF *t = tiff_client_open(name, mode, s, 1, 0);
    if (!t)
        stream_close(s);
    return t;
}
