// Windows files as a chain layer, the library's temporary files and the standard streams.
//
// A Windows file stream keeps two status bits after the stream: end of file reached and error.
// A read after the end answers 0 until a seek clears the bits, as a buffered C file would.
#include "pfvra/mswin32/winfiles.h"

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/sqm/pool.h"
#include "platform/win32/win32.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#define ERR_NO_TEMP 601018
#define ERR_NOT_FOUND 601019
#define ERR_TOO_MANY_FILES 601020
#define ERR_ACCESS_DENIED 601021
#define ERR_TEMP_TOO_MANY 601022
#define ERR_TEMP_ACCESS 601023
#define ERR_IO 604000
#define ERR_BAD_MODE 1301073

enum { AT_END = 1u, IN_ERROR = 2u };

struct w32_stream {
    stream s;
    u32 status;
};

static HANDLE handle_of(stream *s) { return (HANDLE)s->handle; }
static u32 &status_of(stream *s) { return ((w32_stream *)s)->status; }

// Whole items of `size` bytes that fit in one 32-bit transfer.
static u32 clamp_count(u32 size, u32 count)
{
    return (u64)size * count > 0xFFFFFFFFu ? 0xFFFFFFFFu / size : count;
}

static int raise_open_error(const char *name)
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return err_issue_s(ERR_NOT_FOUND, name);
    case ERROR_TOO_MANY_OPEN_FILES: return err_issue_s(ERR_TOO_MANY_FILES, name);
    case ERROR_ACCESS_DENIED: return err_issue_s(ERR_ACCESS_DENIED, name);
    default: return err_cannot_open(name);
    }
}

// "rb", "wb", "ab", each with an optional "+": access and creation rule.  Returns 1, 0 for a bad
// mode (raised), -1 for a text mode that another layer serves.
static int parse_mode(const char *mode, DWORD *access, DWORD *disposition)
{
    switch (mode[0]) {
    case 'a': *access = GENERIC_WRITE; *disposition = OPEN_EXISTING; break;
    case 'r': *access = GENERIC_READ; *disposition = OPEN_EXISTING; break;
    case 'w': *access = GENERIC_WRITE; *disposition = CREATE_ALWAYS; break;
    default: return err_issue_s(ERR_BAD_MODE, mode), 0;
    }
    if (mode[1] != 'b')
        return -1;
    if (mode[2] == '+' && mode[3] == 0)
        *access = GENERIC_READ | GENERIC_WRITE;
    else if (mode[2] != 0)
        return err_issue_s(ERR_BAD_MODE, mode + 2), 0;
    return 1;
}

static stream *w32_open(layer *l, const char *name, const char *mode)
{
    DWORD access, disposition;
    int m = parse_mode(mode, &access, &disposition);
    if (m < 0)
        return layer_pass(l, name, mode);
    if (m == 0)
        return nullptr;
    stream *s = stream_alloc(&w32_file_ops, sizeof(w32_stream), nullptr);
    if (!s)
        return nullptr;
    cnf_ticket t;
    if (!cnf_admit(name, mode, disposition != OPEN_EXISTING, &t)) {
        stream_free(s);
        return nullptr;
    }
    HANDLE h = CreateFileA(t.fd >= 0 ? t.path : name, access, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    cnf_drop(&t);
    if (h == INVALID_HANDLE_VALUE) {
        raise_open_error(name);
        stream_free(s);
        return nullptr;
    }
    if (mode[0] == 'a')
        SetFilePointer(h, 0, nullptr, FILE_END);
    s->handle = h;
    return s;
}

static bool is_std_stream(const stream *s) { return s == rip.std_in || s == rip.std_out || s == rip.std_err; }

// A file's bytes are committed to its disk.  A standard stream's handle belongs to the process (a
// terminal, a pipe or whatever file the caller chose): the stream's flush has already handed its
// bytes on, and committing the caller's file would wait for every write the system still holds
// (a page file just written, say), so a sync of one asks nothing more.
static int w32_sync(stream *s) { return is_std_stream(s) || FlushFileBuffers(handle_of(s)) ? 0 : -1; }

// The standard streams are never closed here: their handle belongs to the process.
static int w32_close(stream *s)
{
    int r;
    stream **std[] = {&rip.std_in, &rip.std_out, &rip.std_err};
    stream **mine = nullptr;
    for (stream **p : std)
        if (*p == s)
            mine = p;
    if (mine) {
        *mine = nullptr;   // the stream's close flushed it: nothing is left to hand on
        r = 0;
    } else {
        r = CloseHandle(handle_of(s)) ? 0 : -1;
    }
    stream_free(s);
    return r;
}

// Standard input may be a pipe or a terminal that never gives another byte: its read waits only
// while the job runs, looking at the job's end every POLL_MS.  1 when the read may go ahead.
#define POLL_MS 50
static int input_ready(stream *s)
{
    if (s != rip.std_in)
        return 1;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    for (;;) {
        if (rip_aborted())
            return 0;
        int n = poll(&p, 1, POLL_MS);
        if (n > 0 || (n < 0 && errno != EINTR))
            return 1;
    }
}

static u32 w32_read(void *dst, u32 size, u32 count, stream *s)
{
    if (size == 0 || count == 0 || (status_of(s) & AT_END))
        return 0;
    if (!input_ready(s)) {
        status_of(s) |= IN_ERROR;
        return 0;
    }
    DWORD got = 0;
    count = clamp_count(size, count);
    if (!ReadFile(handle_of(s), dst, size * count, &got, nullptr)) {
        status_of(s) |= IN_ERROR;
        return 0;
    }
    if (got == 0) {
        status_of(s) |= AT_END;
        return 0;
    }
    status_of(s) = 0;
    return got / size;
}

static u32 w32_write(const void *src, u32 size, u32 count, stream *s)
{
    if (size == 0 || count == 0)
        return 0;
    DWORD put = 0;
    count = clamp_count(size, count);
    if (!WriteFile(handle_of(s), src, size * count, &put, nullptr)) {
        status_of(s) |= IN_ERROR;
        return 0;
    }
    status_of(s) = 0;
    return put / size;
}

static int w32_seek(stream *s, i32 offset, int whence)
{
    if (whence < 0 || whence > 2)
        return -1;
    if (SetFilePointer(handle_of(s), offset, nullptr, (DWORD)whence) == INVALID_SET_FILE_POINTER)
        return -1;
    status_of(s) = 0;
    return 0;
}

static i32 w32_tell(stream *s)
{
    DWORD p = SetFilePointer(handle_of(s), 0, nullptr, FILE_CURRENT);
    return p == INVALID_SET_FILE_POINTER || p > 0x7FFFFFFFu ? -1 : (i32)p;
}

static int w32_check_error(stream *s)
{
    if (!(status_of(s) & IN_ERROR))
        return 0;
    err_issue_s(ERR_IO, "");
    return 1;
}

static int w32_eof(stream *s) { return (status_of(s) & AT_END) != 0; }

// The handle's information with the last access time and the link count cleared, so that two
// handles on one file give equal records.
static stream_id *w32_info(stream *s)
{
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(handle_of(s), &fi))
        return err_issue_s(ERR_IO, ""), nullptr;
    fi.ftLastAccessTime = {0, 0};
    fi.nNumberOfLinks = 0;
    stream_id *id = stream_id_make(&fi, sizeof fi);
    if (!id)
        err_no_memory();
    return id;
}

// The process-wide number of the next temporary file name; it only grows.
static UINT temp_number = 1;

static stream *w32_open_temp(layer *l)
{
    char dir[160], name[MAX_PATH];
    stream *s = stream_alloc(&w32_file_ops, sizeof(w32_stream), nullptr);
    if (!s)
        return nullptr;
    DWORD n = GetTempPathA(144, dir);
    HANDLE h = INVALID_HANDLE_VALUE;
    name[0] = 0;
    while (n > 0 && n < 144 && temp_number <= 0xFFFF) {
        if (!GetTempFileNameA(dir, "RIP", temp_number, name))
            break;
        h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS))
            break;
        temp_number++;
    }
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_TOO_MANY_OPEN_FILES)
            err_issue_s(ERR_TEMP_TOO_MANY, name);
        else if (e == ERROR_ACCESS_DENIED)
            err_issue_s(ERR_TEMP_ACCESS, name);
        else
            err_issue_ss(ERR_NO_TEMP, name, "");
        stream_free(s);
        return nullptr;
    }
    s->handle = h;
    return s;
}

const file_ops w32_file_ops = {
    w32_open,       w32_close,          w32_read,        w32_write,        w32_seek,   w32_tell,
    w32_check_error, stream_sync_read_start, stream_sync_write_start, stream_sync_wait,
    stream_sync_poll, w32_info,         w32_sync,        w32_eof,          stream_answer_0,
    w32_open_temp,
};

// Standard streams ------------------------------------------------------------------------------

int w32_std_streams_open(void)
{
    static const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    stream **slot[3] = {&rip.std_in, &rip.std_out, &rip.std_err};
    SetHandleCount(100);
    for (int i = 0; i < 3; i++) {
        if (*slot[i])
            continue;
        stream *s = stream_alloc(&w32_file_ops, sizeof(w32_stream), GetStdHandle(which[i]));
        if (!s)
            return 0;
        s->mode = STREAM_LINE_MODE;
        *slot[i] = s;
    }
    return 1;
}

void w32_std_streams_close(void)
{
    stream *all[3] = {rip.std_in, rip.std_out, rip.std_err};
    for (stream *s : all)
        if (s)
            stream_close(s);  // the close slot syncs, clears the pointer and frees
}
