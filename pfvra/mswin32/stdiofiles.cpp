// The run-time library's buffered files: the last layer of both chains.  Windows paths are mapped
// to the machine like every other file name.
#include "pfvra/general/err.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/mswin32/winfiles.h"
#include "platform/win32/w32_machine.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/w32_file.h"

#define ERR_NO_TEMP 601018
#define ERR_ACCESS_DENIED 601021
#define ERR_IO 604000
#define STDIO_TAG 0x5354494Fu

static FILE *file_of(stream *s) { return (FILE *)s->handle; }

// Opens a host file as a buffered file, refusing what is no file (a folder, a pipe, a device
// other than the null device) as Windows files do: opened without blocking first, so a pipe
// cannot stall the caller.  Null with errno set (EACCES for what is no file).
static FILE *open_host_file(const char *host, const char *mode)
{
    int flags = mode[0] == 'r' ? O_RDONLY : mode[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY | O_CREAT | O_APPEND;
    if (strchr(mode, '+'))
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    int fd = open(host, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !w32_host_is_file(&st)) {
        close(fd);
        errno = EACCES;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *f = fdopen(fd, mode);
    if (!f)
        close(fd);
    return f;
}

static stream *stdio_open(layer *l, const char *name, const char *mode)
{
    char host[4096];
    stream *s = stream_alloc(&stdio_file_ops, sizeof(stream), nullptr);
    if (!s)
        return nullptr;
    cnf_ticket t;
    if (!cnf_admit(name, mode, mode[0] != 'r', &t)) {
        stream_free(s);
        return nullptr;
    }
    FILE *f = t.fd >= 0 ? open_host_file(t.path, mode)
              : w32_path_to_host(name, host, sizeof host) ? open_host_file(host, mode) : nullptr;
    int e = errno;
    cnf_drop(&t);
    if (!f) {
        stream_free(s);
        if (e == EACCES)
            return err_issue_s(ERR_ACCESS_DENIED, name), nullptr;
        return err_cannot_open(name), nullptr;
    }
    s->handle = f;
    return s;
}

static int stdio_close(stream *s)
{
    int r = fclose(file_of(s));
    stream_free(s);
    return r;
}

static u32 stdio_read(void *dst, u32 size, u32 count, stream *s)
{
    return (u32)fread(dst, size, count, file_of(s));
}

static u32 stdio_write(const void *src, u32 size, u32 count, stream *s)
{
    return (u32)fwrite(src, size, count, file_of(s));
}

static int stdio_seek(stream *s, i32 offset, int whence)
{
    return fseek(file_of(s), offset, whence) == 0 ? 0 : -1;
}

static i32 stdio_tell(stream *s)
{
    long p = ftell(file_of(s));
    return p < 0 || p > INT_MAX ? -1 : (i32)p;
}

static int stdio_check_error(stream *s)
{
    if (!ferror(file_of(s)))
        return 0;
    err_issue_s(ERR_IO, "");
    return 1;
}

static int stdio_eof(stream *s) { return feof(file_of(s)) != 0; }
static int stdio_sync(stream *s) { return fflush(file_of(s)) == 0 ? 0 : -1; }

// Never equal to another record: the identity of a buffered file is not known here.
static stream_id *stdio_info(stream *s) { return stream_id_unique(STDIO_TAG); }

static stream *stdio_open_temp(layer *l)
{
    stream *s = stream_alloc(&stdio_file_ops, sizeof(stream), nullptr);
    if (!s)
        return nullptr;
    FILE *f = tmpfile();
    if (!f) {
        stream_free(s);
        return err_issue_ss(ERR_NO_TEMP, "", ""), nullptr;
    }
    s->handle = f;
    return s;
}

const file_ops stdio_file_ops = {
    stdio_open,        stdio_close,  stdio_read,  stdio_write, stdio_seek, stdio_tell,
    stdio_check_error, stream_sync_read_start, stream_sync_write_start, stream_sync_wait,
    stream_sync_poll,  stdio_info,   stdio_sync,  stdio_eof,   stream_answer_0,
    stdio_open_temp,
};
