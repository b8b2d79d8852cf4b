// String files (a copy of bytes read as a file), stream files (a library stream read and
// written as a file) and mkvar (native values into script variables).
#include "pfvra/qel/qel_strfile.h"

#include <cstdarg>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_priv.h"

namespace {

// State of one string file; owned by the file object, freed by its close.  The read-ahead is the
// rest of the bytes, its cur the position; a seek outside the bytes keeps the position in
// `outside` and leaves the read-ahead empty.
struct strfile {
    qel_window w;
    u8 *bytes;
    u32 size;
    i32 eof;
    i32 is_outside;
    long outside;
};

long sf_pos(const strfile *f) { return f->is_outside ? f->outside : (long)(f->w.cur - f->bytes); }

int sf_getch(void *h)
{
    strfile *f = (strfile *)h;
    if (f->w.cur == f->w.end) {
        f->eof = 1;
        return -1;
    }
    return *f->w.cur++;
}

// Stores the character only where it lands inside the copy: after a seek past the end the
// position may lie beyond it, and stepping back there must not write outside.
int sf_ungetch(int c, void *h)
{
    strfile *f = (strfile *)h;
    if (c == -1)
        return -1;
    if (!f->is_outside && f->w.cur > f->w.start) {
        *--f->w.cur = (u8)c;
        f->eof = 0;
    }
    return c;
}

int sf_putch(int, void *) { return 0; }
int sf_flush(void *) { return 0; }

int sf_close(void *h)
{
    strfile *f = (strfile *)h;
    qel_free(f->bytes);
    lib_free(f);
    return 0;
}

long sf_seek(void *h, long offset, int whence)
{
    strfile *f = (strfile *)h;
    long pos = (whence == 0 ? 0 : whence == 1 ? sf_pos(f) : (long)f->size) + offset;
    f->is_outside = pos < 0 || pos > (long)f->size;
    f->outside = pos;
    f->w.cur = f->is_outside ? f->w.end : f->bytes + pos;
    return pos;
}

int sf_eof(void *h) { return ((strfile *)h)->eof; }

long sf_read(void *buf, long size, long count, void *h)
{
    strfile *f = (strfile *)h;
    if (size <= 0 || count <= 0)
        return 0;
    long want = size * count, got = f->w.end - f->w.cur;
    if (got >= want)
        got = want;
    else
        f->eof = 1;
    memcpy(buf, f->w.cur, (size_t)got);
    f->w.cur += got;
    return got / size;
}

qel_window *sf_window(void *h) { return &((strfile *)h)->w; }

// The read-ahead is every byte there is: once used up, the end.
int sf_refill(void *h)
{
    ((strfile *)h)->eof = 1;
    return 0;
}

// ---- stream files: the stream calls behind the file slots.  Back ends may leave the sync and
// end-of-file slots empty (a caller's callback stream does), so those are checked here; offsets
// and counts beyond the stream's 32-bit arguments are refused rather than cut.

int st_getch(void *h) { return stream_getc((stream *)h); }
int st_ungetch(int c, void *h) { return stream_ungetc(c, (stream *)h); }
int st_putch(int c, void *h) { return stream_putc(c, (stream *)h); }

int st_flush(void *h)
{
    stream *s = (stream *)h;
    return s->ops->sync ? stream_sync(s) : stream_flush(s);
}

int st_close(void *h) { return stream_close((stream *)h); }

long st_seek(void *h, long offset, int whence)
{
    if (offset < INT32_MIN || offset > INT32_MAX)
        return -1;
    return stream_seek((stream *)h, (i32)offset, whence);
}

int st_eof(void *h)
{
    stream *s = (stream *)h;
    return s->ops->eof ? stream_eof(s) : 0;
}

long st_read(void *buf, long size, long count, void *h)
{
    if (size <= 0 || count <= 0 || size > UINT32_MAX || count > UINT32_MAX ||
        (u64)size * (u64)count > UINT32_MAX)
        return 0;
    return (long)stream_read(buf, (u32)size, (u32)count, (stream *)h);
}

}  // namespace

const qel_file_ops qel_stream_file_ops = {st_getch, st_ungetch, st_putch, st_flush,
                                          st_close, st_seek,    st_eof,   st_read};

qel_obj *qel_open_source_file(const char *path, const char *mode)
{
    stream *s = path && mode ? stream_open(rip.general_chain, path, mode) : nullptr;
    if (!s) {
        if (!err_replaceable())
            return kvf_lib_error(), nullptr;
        qel_fail("could not open \"%s\"", path ? path : "");
        return nullptr;
    }
    qel_obj *f = qel_new_file_cname(s, &qel_stream_file_ops, path);
    if (!f)
        stream_close(s);
    return f;
}

const qel_file_ops qel_string_file_ops = {sf_getch, sf_ungetch, sf_putch, sf_flush, sf_close,
                                          sf_seek,  sf_eof,     sf_read,  sf_window, sf_refill};

qel_obj *qel_new_string_file(const void *bytes, u32 length)
{
    strfile *f = qel_inject_failure() ? nullptr : (strfile *)lib_calloc(1, sizeof(strfile));
    if (!f)
        return qel_no_memory(), nullptr;
    f->bytes = (u8 *)qel_alloc(length ? length : 1);
    if (!f->bytes) {
        lib_free(f);
        return nullptr;
    }
    if (length)
        memcpy(f->bytes, bytes, length);
    f->size = length;
    f->w = {f->bytes, f->bytes, f->bytes + length};
    qel_obj *o = qel_new_file(f, &qel_string_file_ops, nullptr);
    if (!o)
        sf_close(f);
    return o;
}

qel_rc mkvar(qel_obj *target, const char *name, char letter, ...)
{
    qel_struct *s = qel_as_struct(target);
    if (!s || !name)
        return qel_fail("NULL object pointer given to mkvar()");
    va_list ap;
    va_start(ap, letter);
    qel_obj *value = nullptr;
    bool fresh_file = false;  // 'u' made a new file rather than finding the stream's own
    switch (letter) {
    case 'f':
        value = qel_new_float(va_arg(ap, double));
        break;
    case 'i':
        value = qel_new_int(va_arg(ap, int));
        break;
    case 'o':
        value = qel_ref(va_arg(ap, qel_obj *));
        if (!value) {
            va_end(ap);
            return qel_fail("NULL object pointer given to mkvar()");
        }
        break;
    case 's': {
        const char *t = va_arg(ap, const char *);
        if (!t) {
            va_end(ap);
            return qel_fail("NULL object pointer given to mkvar()");
        }
        value = qel_new_cname(t);
        break;
    }
    case 'u': {
        stream *st = va_arg(ap, stream *);
        if (!st) {
            va_end(ap);
            return qel_fail("NULL object pointer given to mkvar()");
        }
        qel_file probe{};
        probe.type = &qel_file_type;
        probe.handle = st;
        probe.ops = &qel_stream_file_ops;
        fresh_file = qel_find_atom(&probe) == nullptr;
        value = qel_new_file_cname(st, &qel_stream_file_ops, name);
        break;
    }
    default:
        va_end(ap);
        return qel_fail("illegal type key-letter given to mkvar()");
    }
    va_end(ap);
    if (!value)
        return qel_rc::fail;
    qel_obj *key = qel_new_cname(name);
    qel_rc r = key ? qel_store_own(s, key, value) : qel_rc::fail;
    qel_unref(key);
    // A stream file made here and not stored gives its stream back: marked closed without
    // closing, the collector leaves the stream to the caller.
    if (r != qel_rc::ok && fresh_file)
        value->flags |= QEL_F_TYPE;
    qel_unref(value);
    return r;
}
