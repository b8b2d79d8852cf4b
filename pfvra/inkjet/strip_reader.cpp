// The reading side of the strip file: waits for the writer's signals (or reads a finished file
// without waiting), checks the header, and answers the strips one by one.
//
// The file comes from another process and is read while it grows: the reader seeks to its own
// position before every read (so no buffered end-of-file is taken for the real end), and checks
// every size against the header's geometry and against what the file holds before it allocates.
#include "pfvra/inkjet/flab.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/pri/pri.h"
#include "platform/win32/w32_base.h"
#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_sync.h"

#define WAIT_SLICE_MS 5000
#define MOST_ROWS (1 << 24)
#define TIMED_OUT 258   // the system error of a wait that ran out of time
#define WAIT_ABORTED 0xfffffffeu   // the library was asked to abort while waiting

struct strip_reader {
    char *source;
    char *sem_name, *header_name, *finished_name;
    HANDLE header_event, finished_event, semaphore;
    stream *file;
    u8 header[FLAB_HEADER_BYTES];
    i32 no_wait;
    i32 width, height, rows, strips, read;
    i32 position;        // where the next strip length lies
    f64 wait_limit_ms;
};

namespace {

char *param_copy(const char *name, int *present)
{
    const char *text = nullptr;
    *present = pri_get_param(name, &text, nullptr) && text;
    if (!*present)
        return nullptr;
    char *copy = lib_strdup(text);
    if (!copy)
        err_no_memory();
    return copy;
}

// Waits for one of n objects in slices, checking the abort flag between slices; gives up after
// the reader's limit.  WAIT_OBJECT_0 + i, WAIT_FAILED (system error kept) or WAIT_TIMEOUT.
DWORD wait_for(strip_reader *r, DWORD n, const HANDLE *objects)
{
    uint64_t start = w32_clock_now();
    for (;;) {
        f64 left = r->wait_limit_ms - (f64)(w32_clock_now() - start);
        if (left <= 0)
            return SetLastError(TIMED_OUT), WAIT_TIMEOUT;
        DWORD got = WaitForMultipleObjects(n, objects, FALSE, left < WAIT_SLICE_MS ? (DWORD)left : WAIT_SLICE_MS);
        if (got != WAIT_TIMEOUT)
            return got;
        if (rip_aborted())
            return WAIT_ABORTED;
    }
}

int wait_failed(int code, DWORD got)
{
    if (got == WAIT_ABORTED)
        return err_abort(), 0;
    return err_issue_d(code, got == WAIT_TIMEOUT ? TIMED_OUT : (i32)GetLastError()), 0;
}

// Reads n bytes at offset; answers the bytes read.
u32 read_at(strip_reader *r, i32 offset, void *out, u32 n)
{
    if (stream_seek(r->file, offset, SEEK_SET) != 0)
        return 0;
    return stream_read(out, 1, n, r->file);
}

i32 file_size(strip_reader *r)
{
    if (stream_seek(r->file, 0, SEEK_END) != 0)
        return -1;
    return stream_tell(r->file);
}

i32 header_int(const strip_reader *r, int offset)
{
    i32 v;
    memcpy(&v, r->header + offset, 4);
    return v;
}

f64 header_double(const strip_reader *r, int offset)
{
    f64 v;
    memcpy(&v, r->header + offset, 8);
    return v;
}

int bad_header(const strip_reader *r, const char *field) { return err_issue_ss(ERR_FLAB_HEADER_BAD, r->source, field), 0; }

// Every field within what a strip file of this system can hold.
int check_header(strip_reader *r)
{
    i32 status = header_int(r, 0);
    if (status == 1)
        return err_issue_s(ERR_FLAB_ABORTED, r->source), 0;
    if (status != 0)
        return bad_header(r, "status");
    r->width = header_int(r, 4);
    r->height = header_int(r, 8);
    r->rows = header_int(r, 32);
    if (r->width < 1 || r->width > JPEG_INFO_MAX_SIZE)
        return bad_header(r, "width");
    if (r->height < 1 || r->height > MOST_ROWS)
        return bad_header(r, "height");
    if (r->rows < 1 || r->rows > JPEG_INFO_MAX_SIZE)
        return bad_header(r, "rows per strip");
    f64 xr = header_double(r, 16), yr = header_double(r, 24);
    if (!(xr > 0) || !(yr > 0) || !std::isfinite(xr) || !std::isfinite(yr))
        return bad_header(r, "resolution");
    i32 space = header_int(r, 36);
    if (space < 1 || space >= CSC_SPACE_COUNT || !csc_space_valid(space))
        return bad_header(r, "colour space");
    i32 lcc = header_int(r, 40), quality = header_int(r, 44);
    if (lcc != 0 && lcc != 1)
        return bad_header(r, "colour transform");
    if (quality < 0 || quality > 100)
        return bad_header(r, "quality");
    r->strips = (i32)(((i64)r->height + r->rows - 1) / r->rows);
    return 1;
}

// The largest coding of a strip: baseline JPEG of the strip's raw samples stays below twice its
// bytes, plus markers.
u32 most_coded(const strip_reader *r)
{
    u64 raw = (u64)r->width * (u64)(r->rows < r->height ? r->rows : r->height) * 4;
    u64 most = raw * 2 + 4096;
    return most > 0x7fffffffu ? 0x7fffffffu : (u32)most;
}

// The finished event arrived: every strip is in the file, unless the writer abandoned the page.
int writer_finished(strip_reader *r)
{
    fputs("(wf)\n", stdout);
    fflush(stdout);
    i32 status;
    if (read_at(r, 0, &status, 4) != 4)
        return err_clear(), err_issue_s(ERR_FLAB_STATUS_READ, r->source), 0;
    if (status != 0)
        return err_issue_s(ERR_FLAB_ABORTED, r->source), 0;
    r->no_wait = 1;
    return 1;
}

}  // namespace

strip_reader *strip_reader_open(void)
{
    strip_reader *r = (strip_reader *)lib_calloc_or_fail(1, sizeof *r);
    if (!r)
        return nullptr;
    int has_source, has_header, has_finished, has_sem;
    r->source = param_copy("source_filename", &has_source);
    r->header_name = param_copy("wdevt", &has_header);
    r->finished_name = param_copy("wfevt", &has_finished);
    r->sem_name = param_copy("sasem", &has_sem);
    f64 limit = 300;
    pri_get_param("strip_wait_limit", nullptr, &limit);
    r->wait_limit_ms = limit > 0 && std::isfinite(limit) ? limit * 1000 : 0;
    int ok = !err_pending();
    if (ok && !has_source)
        ok = (err_issue_s(ERR_FLAB_NO_SOURCE, "source_filename"), 0);
    r->no_wait = !has_header || !has_finished || !has_sem;
    // A reader may start before the writer: it makes the objects the writer will then open
    // (events non-signalled, the semaphore at 0).
    if (ok && !r->no_wait) {
        if (!(r->header_event = CreateEventA(nullptr, TRUE, FALSE, r->header_name)))
            ok = (err_issue_sd(ERR_FLAB_EVENT_OPEN, r->header_name, (i32)GetLastError()), 0);
        else if (!(r->finished_event = CreateEventA(nullptr, TRUE, FALSE, r->finished_name)))
            ok = (err_issue_sd(ERR_FLAB_EVENT_OPEN, r->finished_name, (i32)GetLastError()), 0);
        else if (!(r->semaphore = CreateSemaphoreA(nullptr, 0, FLAB_SEMAPHORE_MAX, r->sem_name)))
            ok = (err_issue_sd(ERR_FLAB_SEM_OPEN, r->sem_name, (i32)GetLastError()), 0);
    }
    if (!ok) {
        strip_reader_close(r);
        return nullptr;
    }
    return r;
}

int strip_reader_header(strip_reader *r, i32 *width, i32 *height, f64 *x_resolution, f64 *y_resolution,
                        i32 *colour_space, i32 *lcc, i32 *quality, jpeg_info **set)
{
    if (set)
        *set = nullptr;
    if (!r->no_wait) {
        DWORD got = wait_for(r, 1, &r->header_event);
        if (got != WAIT_OBJECT_0)
            return wait_failed(ERR_FLAB_HEADER_WAIT, got);
    }
    if (!r->file) {
        if (!cnf_check(r->source, "rb"))
            return 0;
        errno = 0;
        if (!(r->file = stream_open(rip.general_chain, r->source, "rb"))) {
            if (err_replaceable())
                err_issue_sd(ERR_FLAB_READ_OPEN, r->source, errno);
            return 0;
        }
    }
    u32 n = read_at(r, 0, r->header, FLAB_HEADER_BYTES);
    if (n != FLAB_HEADER_BYTES)
        return err_clear(), err_issue_sd(ERR_FLAB_HEADER_READ, r->source, (i32)n), 0;
    if (!check_header(r))
        return 0;
    r->position = FLAB_HEADER_BYTES;
    r->read = 0;
    i32 space = header_int(r, 36);
    if (set) {
        jpeg_info *s = jpeg_info_new(r->width, (f32)header_int(r, 44), 0, csc_space_family(space) == 0,
                                     header_int(r, 40));
        if (!s)
            return err_pending() ? 0 : err_no_memory();
        s->height = r->rows;
        *set = s;
    }
    if (width)
        *width = r->width;
    if (height)
        *height = r->height;
    if (x_resolution)
        *x_resolution = header_double(r, 16);
    if (y_resolution)
        *y_resolution = header_double(r, 24);
    if (colour_space)
        *colour_space = space;
    if (lcc)
        *lcc = header_int(r, 40);
    if (quality)
        *quality = header_int(r, 44);
    return 1;
}

i32 strip_reader_rows(const strip_reader *r) { return r->rows; }
i32 strip_reader_strips(const strip_reader *r) { return r->strips; }

int strip_reader_next(strip_reader *r, u32 *length, u8 **data)
{
    *data = nullptr;
    *length = 0;
    if (!r->file)
        return err_issue_s(ERR_FLAB_LENGTH_READ, r->source ? r->source : ""), 0;
    if (r->read >= r->strips)
        return err_issue_sd(ERR_FLAB_LENGTH_READ, r->source, 0), 0;   // the page has no more strips
    if (!r->no_wait) {
        HANDLE objects[2] = {r->finished_event, r->semaphore};
        DWORD got = wait_for(r, 2, objects);
        if (got == WAIT_OBJECT_0) {
            if (!writer_finished(r))
                return 0;
        } else if (got != WAIT_OBJECT_0 + 1) {
            return wait_failed(ERR_FLAB_WAIT, got);
        }
    }
    i32 n = 0;
    errno = 0;
    if (read_at(r, r->position, &n, 4) != 4)
        return err_clear(), err_issue_sd(ERR_FLAB_LENGTH_READ, r->source, errno), 0;
    i32 size = file_size(r);
    if (n <= 0 || (u32)n > most_coded(r) || size < 0 || n > size - r->position - 4)
        return err_issue_sd(ERR_FLAB_LENGTH, r->source, n), 0;
    u8 *strip = (u8 *)lib_alloc_or_fail((u32)n);
    if (!strip)
        return 0;
    errno = 0;
    u32 got = read_at(r, r->position + 4, strip, (u32)n);
    if (got != (u32)n) {
        lib_free(strip);
        return err_clear(), err_issue_sddd(ERR_FLAB_STRIP_READ, r->source, n, (i32)got, errno), 0;
    }
    r->position += 4 + n;
    r->read++;
    *data = strip;
    *length = (u32)n;
    return 1;
}

void strip_reader_close(strip_reader *r)
{
    if (!r)
        return;
    if (r->file)
        stream_close(r->file);
    if (r->header_event)
        CloseHandle(r->header_event);
    if (r->finished_event)
        CloseHandle(r->finished_event);
    if (r->semaphore)
        CloseHandle(r->semaphore);
    lib_free(r->source);
    lib_free(r->sem_name);
    lib_free(r->header_name);
    lib_free(r->finished_name);
    lib_free(r);
}
