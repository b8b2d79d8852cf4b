// Streams: every byte the library reads or writes goes through a stream, a back end's operation
// table (file_ops) plus the back end's handle, with one read buffer or one 4096-byte write buffer.
// A read buffer starts at 4096 bytes and doubles, up to STREAM_READ_MOST, each time it is refilled
// after a full fill was read to its end: a file read straight through (a script with its image
// data) costs few back-end calls, while one read here and there keeps the small buffer.
//
// A stream is opened through a file-system chain: a list of layers, each a file_ops table with a
// link to the next layer.  A layer's open either takes the name or hands it (perhaps rewritten)
// to the next layer.
//
// Ownership: the back end's open allocates the stream record (its own record, which begins with a
// `stream`) from the pool; its close frees it.  The buffers belong to the stream layer.
//
// Buffer invariant: at most one of read_buf and write_buf exists.  With a read buffer, the bytes
// from cur to end are read from the back end but not yet consumed, and the back end's position is
// at end; the data area starts one byte into the block, so one byte can always be pushed back.
// The read buffer stays while it is empty (cur == end), also after a read that went past it
// straight to the back end; a flush gives it up.
// With a write buffer, the bytes from write_buf to cur are waiting to be written and end is the
// buffer's end.
#pragma once
#include "pfvra/base/pf_types.h"

struct stream;
struct layer;

#define STREAM_BUF_SIZE 4096
#define STREAM_READ_MOST 65536u   // the largest read buffer
#define STREAM_LINE_MODE 1u  // mode bit: write the buffer out at every newline

// File identity record: a 32-bit byte count followed by that many bytes.  Pool block, freed by
// the caller with lib_free.
struct stream_id {
    u32 count;
    u8 bytes[];
};

// The sixteen operations of a back end, in their slot order.
struct file_ops {
    stream *(*open)(layer *l, const char *name, const char *mode);
    int (*close)(stream *s);                                          // 0, non-zero on failure
    u32 (*read)(void *dst, u32 size, u32 count, stream *s);           // whole items read
    u32 (*write)(const void *src, u32 size, u32 count, stream *s);    // whole items written
    int (*seek)(stream *s, i32 offset, int whence);                   // 0 or -1
    i32 (*tell)(stream *s);
    int (*check_error)(stream *s);                                    // 1 after raising
    void *(*read_start)(void *dst, u32 size, u32 count, stream *s);
    void *(*write_start)(const void *src, u32 size, u32 count, stream *s);
    u32 (*wait)(stream *s, void *request);
    int (*poll)(stream *s, void *request);
    stream_id *(*info)(stream *s);
    int (*sync)(stream *s);
    int (*eof)(stream *s);
    int (*spare)(stream *s);                                          // answers 0
    stream *(*open_temp)(layer *l);
};

// A chain node; a chain is named by its first node.
struct layer {
    const file_ops *ops;
    layer *next;
};

struct stream {
    const file_ops *ops;
    void *handle;   // the back end's word
    u32 mode;       // STREAM_LINE_MODE
    u8 *read_buf;
    u8 *write_buf;
    u8 *cur;
    u8 *end;
    u32 read_size;  // bytes of the read buffer (block); 0 until the first
};

// Opening and closing
stream *stream_open(layer *chain, const char *name, const char *mode);
stream *stream_open_temp(layer *chain);
int stream_close(stream *s);
int stream_flush(stream *s);

// Reading and writing
u32 stream_read(void *dst, u32 size, u32 count, stream *s);
u32 stream_write(const void *src, u32 size, u32 count, stream *s);
int stream_getc(stream *s);
int stream_ungetc(int ch, stream *s);
int stream_putc(int ch, stream *s);
int stream_printf(stream *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Block reading without a call per byte: stream_span answers how many bytes the read buffer
// holds from the current position on, at *at, filling the buffer first when it is empty; 0 at
// the end and on a read failure (written bytes waiting in the stream go out first, as for a
// read).  stream_skip then takes n of them (at most that count).
u32 stream_span(stream *s, const u8 **at);
inline void stream_skip(stream *s, u32 n) { s->cur += n; }

// Byte-wise fast paths: the buffer test inline, the functions only at a buffer boundary.
inline int stream_getc_inline(stream *s)
{
    return s->read_buf && s->cur != s->end ? *s->cur++ : stream_getc(s);
}
inline int stream_putc_inline(int ch, stream *s)
{
    if (s->write_buf && s->cur != s->end && !(ch == '\n' && (s->mode & STREAM_LINE_MODE)))
        return *s->cur++ = (u8)ch, ch;
    return stream_putc(ch, s);
}

// Overlapped requests (done at once by every back end of this system)
void *stream_read_start(void *dst, u32 size, u32 count, stream *s);
void *stream_write_start(const void *src, u32 size, u32 count, stream *s);
u32 stream_wait(stream *s, void *request);

// Position and state
int stream_seek(stream *s, i32 offset, int whence);
i32 stream_tell(stream *s);
int stream_check_error(stream *s);
int stream_eof(stream *s);
int stream_sync(stream *s);

// Identity
stream_id *stream_info(stream *s);
int stream_info_differs(const stream_id *a, const stream_id *b);
stream_id *stream_id_make(const void *bytes, u32 count);  // null when the pool fails
// The text "%08X %08X" of a back end's tag and a number (null when the pool fails).
stream_id *stream_id_tagged(u32 tag, u32 number);
// A record equal to no other: the tag and a number raised at every call (902025 on failure).
stream_id *stream_id_unique(u32 tag);

// Helpers for back ends
// The shared slots 7 to 10: requests done synchronously through stream_read/stream_write.
void *stream_sync_read_start(void *dst, u32 size, u32 count, stream *s);
void *stream_sync_write_start(const void *src, u32 size, u32 count, stream *s);
u32 stream_sync_wait(stream *s, void *request);
int stream_sync_poll(stream *s, void *request);
int stream_answer_0(stream *s);
// Hands an open on to the next layer; with none, fails with 601016 (name).
stream *layer_pass(layer *l, const char *name, const char *mode);
// Hands open_temp on to the next layer; with none, fails with 601018 ("", "").
stream *layer_pass_temp(layer *l);
// Allocates a zeroed back-end record of `size` bytes whose head is a stream (902025 on failure).
stream *stream_alloc(const file_ops *ops, u32 size, void *handle);
// Frees the record allocated by stream_alloc (back ends' close).
void stream_free(stream *s);
