// Memory files: caller blocks registered under a name "[internal]XXXXXXXX:n" and read in order as
// one read-only file.  The blocks stay the caller's; an entry only points at them.
//
// An entry removed while streams read it loses its parts at once (it can no longer be found or
// read: reads record 610001) and is freed when its last stream closes.
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

#include <climits>
#include <cstdio>
#include <cstring>

#define ERR_MFILE_REMOVED 610001
#define ERR_MFILE_UNKNOWN 610002
#define ERR_MFILE_MODE 610003
#define ERR_MFILE_POSITION 610004
#define ERR_MFILE_READ_ONLY 610005
#define ERR_BAD_BLOCK 604010
#define MFILE_TAG 0x4D46494Cu
#define PREFIX "[internal]"
#define PREFIX_LEN 10

struct mfile {
    char name[32];
    u32 part_count;
    const u8 **parts;  // null once removed
    i32 *sizes;
    i32 total;
    i32 opens;
    mfile *prev, *next;
};

struct mstream {
    stream s;
    i32 pos;
    i32 err;
    i32 at_end;
};

// Newest first.  The serial number only grows.
static mfile *head;
static u32 serial;

void mfile_init(void) { head = nullptr; }

void mfile_exit(void)
{
    while (head) {
        mfile *next = head->next;
        lib_free(head);
        head = next;
    }
}

mfile *mfile_find(const char *name)
{
    for (mfile *m = head; m; m = m->next)
        if (m->parts && strcmp(m->name, name) == 0)
            return m;
    return nullptr;
}

static void unlink_free(mfile *m)
{
    (m->prev ? m->prev->next : head) = m->next;
    if (m->next)
        m->next->prev = m->prev;
    lib_free(m);
}

// A block of size 0 is left out; a null block with a size, a negative size or a total beyond
// 2 GiB is refused with 604010 and the block's index.
int mfile_register(char *name_out, int count, const void **blocks, const int *sizes)
{
    if (count < 0 || count > 0x100000 || (count > 0 && (!blocks || !sizes)))
        return err_issue_sd(ERR_BAD_BLOCK, "", count), 0;
    u32 n = (u32)count;
    mfile *m = (mfile *)lib_calloc_or_fail(1, (u32)sizeof(mfile) + n * (u32)(sizeof(u8 *) + sizeof(i32)));
    if (!m)
        return 0;
    m->parts = (const u8 **)(m + 1);
    m->sizes = (i32 *)(m->parts + n);
    i64 total = 0;
    for (u32 i = 0; i < n; i++) {
        if (sizes[i] < 0 || (!blocks[i] && sizes[i] != 0) || total + sizes[i] > INT_MAX) {
            lib_free(m);
            return err_issue_sd(ERR_BAD_BLOCK, "", (i32)i), 0;
        }
        if (sizes[i] == 0)
            continue;
        m->parts[m->part_count] = (const u8 *)blocks[i];
        m->sizes[m->part_count++] = sizes[i];
        total += sizes[i];
    }
    m->total = (i32)total;
    // Any process-unique number will do; multiplying by an odd constant keeps serials distinct.
    serial++;
    snprintf(m->name, sizeof m->name, PREFIX "%08X:%u", serial * 2654435761u, serial);
    if (name_out)
        memcpy(name_out, m->name, sizeof m->name);
    m->next = head;
    if (head)
        head->prev = m;
    head = m;
    return 1;
}

int mfile_remove(const char *name)
{
    mfile *m = name ? mfile_find(name) : nullptr;
    if (!m)
        return err_issue_s(ERR_MFILE_UNKNOWN, name ? name : ""), 0;
    if (m->opens > 0)
        m->parts = nullptr, m->sizes = nullptr;
    else
        unlink_free(m);
    return 1;
}

static mfile *entry_of(stream *s) { return (mfile *)s->handle; }
static mstream *ms(stream *s) { return (mstream *)s; }

// The first recorded error stays.
static void record(stream *s, i32 code)
{
    if (!ms(s)->err)
        ms(s)->err = code;
}

static stream *mfile_open(layer *l, const char *name, const char *mode)
{
    mfile *m = strncmp(name, PREFIX, PREFIX_LEN) == 0 ? mfile_find(name) : nullptr;
    if (!m)
        return layer_pass(l, name, mode);
    if (strcmp(mode, "r") != 0 && strcmp(mode, "rb") != 0)
        return err_issue_ss(ERR_MFILE_MODE, name, mode), nullptr;
    stream *s = stream_alloc(&mfile_ops, sizeof(mstream), m);
    if (s)
        m->opens++;
    return s;
}

static int mfile_close(stream *s)
{
    mfile *m = entry_of(s);
    stream_free(s);
    if (--m->opens == 0 && !m->parts)
        unlink_free(m);
    return 0;
}

static u32 mfile_read(void *dst, u32 size, u32 count, stream *s)
{
    mfile *m = entry_of(s);
    mstream *st = ms(s);
    if (!m->parts)
        return record(s, ERR_MFILE_REMOVED), 0;
    if (st->pos < 0)
        return record(s, ERR_MFILE_POSITION), 0;
    u64 want = (u64)size * count;
    if (want == 0 || st->at_end)
        return 0;
    if ((u64)st->pos + want > (u64)m->total) {
        st->at_end = 1;
        if (st->pos >= m->total)
            return 0;
        count = (u32)((m->total - st->pos) / size);
        if (count == 0)
            return 0;
    }
    u32 n = size * count, done = 0, at = 0, i = 0;
    while (at + (u32)m->sizes[i] <= (u32)st->pos)  // the part that holds pos
        at += (u32)m->sizes[i++];
    u32 off = (u32)st->pos - at;
    while (done < n) {
        u32 take = (u32)m->sizes[i] - off;
        if (take > n - done)
            take = n - done;
        memcpy((u8 *)dst + done, m->parts[i] + off, take);
        done += take;
        off = 0;
        i++;
    }
    st->pos += (i32)n;
    return count;
}

static u32 mfile_write(const void *src, u32 size, u32 count, stream *s)
{
    record(s, entry_of(s)->parts ? ERR_MFILE_READ_ONLY : ERR_MFILE_REMOVED);
    return 0;
}

// A position outside the 32-bit range is refused (610004) instead of wrapping.
static int mfile_seek(stream *s, i32 offset, int whence)
{
    mfile *m = entry_of(s);
    mstream *st = ms(s);
    if (!m->parts)
        return record(s, ERR_MFILE_REMOVED), -1;
    i64 to = whence == 0 ? offset : whence == 1 ? (i64)st->pos + offset : whence == 2 ? (i64)m->total + offset : st->pos;
    if (to < INT_MIN || to > INT_MAX)
        return record(s, ERR_MFILE_POSITION), -1;
    st->pos = (i32)to;
    st->at_end = 0;
    return 0;
}

static i32 mfile_tell(stream *s)
{
    if (!entry_of(s)->parts)
        return record(s, ERR_MFILE_REMOVED), -1;
    return ms(s)->pos;
}

static int mfile_check_error(stream *s)
{
    if (!ms(s)->err)
        return 0;
    err_issue_s(ms(s)->err, entry_of(s)->name);
    return 1;
}

static int mfile_eof(stream *s) { return ms(s)->at_end; }

static stream_id *mfile_info(stream *s)
{
    mfile *m = entry_of(s);
    if (!m->parts)
        return err_issue_s(ERR_MFILE_REMOVED, m->name), nullptr;
    char text[48];
    int n = snprintf(text, sizeof text, "%08X %s", MFILE_TAG, m->name + PREFIX_LEN);
    stream_id *id = stream_id_make(text, (u32)n);
    if (!id)
        err_no_memory();
    return id;
}

const file_ops mfile_ops = {
    mfile_open,        mfile_close, mfile_read,      mfile_write, mfile_seek, mfile_tell,
    mfile_check_error, stream_sync_read_start, stream_sync_write_start, stream_sync_wait,
    stream_sync_poll,  mfile_info,  stream_answer_0, mfile_eof,   stream_answer_0,
    layer_pass_temp,
};
