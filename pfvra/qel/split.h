// The section splitter: cuts a Plenfold stream into device, device class, document, page,
// subpage and unstructured sections and hands each section's text to a handler through a
// section reader that ends at the next marker line and passes raw "#data" blocks untouched.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/qel/qel_types.h"

// Character source read by split_stream; also the public face of a section reader.
struct split_source {
    int (*getc)(void *arg);                          // next byte 0..255, or -1 at the end
    void *getc_arg;
    void (*ungetc)(int c, void *arg);                // pushes one byte back
    void *ungetc_arg;
    long (*read)(void *arg, void *buf, long count);  // block read, may be null
    void *read_arg;
    long flags;                                      // carried along unread
    // Text without a call per byte, may be null: span answers how many of the next bytes can be
    // taken as they are, at *at (filling the source's buffer when it is empty), or 0 when the
    // next byte must come through getc (at the end, after a pushback, or where the source turns
    // bytes into others); skip then takes n of them.
    long (*span)(void *arg, const u8 **at);
    void (*skip)(void *arg, long n);
    void *span_arg;
};

struct section_reader;
struct stream;

// Fills src to read the library stream s: bytes, pushback and block reads go through the
// stream's buffer.  The stream stays the caller's.
void split_source_stream(split_source *src, stream *s);

// Handler table.  Every handler answers 0 for success, anything else for failure.  on_error gets
// the code and its text arguments (args[0] is always the empty text, a place for the caller's
// line number).  Body handlers get the marker's argument text (null when a document or page
// continues after a page or subpage) and must read the section's text from the reader.
struct split_callbacks {
    int (*on_error)(void *user, int code, int argc, const char *const *args);
    int (*job_begin)(void *user);
    int (*job_end)(void *user);
    int (*section_abort)(void *user);
    int (*between_sections)(void *user, section_reader *r);
    int (*device_body)(void *user, const char *arg, section_reader *r);
    int (*device_end)(void *user);
    int (*device_class_body)(void *user, const char *arg, section_reader *r);
    int (*device_class_end)(void *user);
    int (*document_body)(void *user, const char *arg, section_reader *r);
    int (*document_end)(void *user);
    int (*page_body)(void *user, const char *arg, section_reader *r);
    int (*page_end)(void *user);
    int (*subpage_body)(void *user, const char *arg, section_reader *r);
    int (*subpage_end)(void *user);
    int (*unstructured_body)(void *user, const char *arg, section_reader *r);
    int (*unstructured_end)(void *user);
    int (*data_begin)(void *user, long count);
    int (*data_end)(void *user);
};

enum section_reader_state { SR_IN_LINE, SR_LINE_START, SR_MARKER_PENDING, SR_DATA_ANNOUNCED, SR_DATA_RAW };

#define SPLIT_PUSHBACK 128
#define SPLIT_WINDOW 512

// A section reader.  Handlers use only `face` (getc/ungetc/read with the reader as argument) or
// the calls below.  At a marker line the reader keeps answering -1 until split_stream takes the
// marker, so a handler that reads past the end cannot swallow the marker.
//
// Ordinary text is read ahead a line at a time (at most SPLIT_WINDOW bytes of it) into the
// window, which readers may take directly (section_window, section_refill); bytes given back go
// in front of it.  The state is that of the source after the window: the window never holds a
// marker line or raw data from the source.
struct section_reader {
    split_source face;
    split_source src;
    int state;
    u8 pushback[SPLIT_PUSHBACK];
    int npush;
    const split_callbacks *cb;
    void *user;
    long data_left;
    int data_fail;  // non-zero answer of a data callback; the section then ends
    qel_window window;
    u8 window_buf[SPLIT_PUSHBACK + SPLIT_WINDOW];  // room to give bytes back, then the read-ahead
};

int section_getc(section_reader *r);
void section_ungetc(section_reader *r, int c);
long section_read(section_reader *r, void *buf, long count);
// The reader's read-ahead, and its refill once used up: 1, or 0 at the end of the section.
qel_window *section_window(section_reader *r);
int section_refill(section_reader *r);

// Splits the stream.  flags non-zero: multi-job mode.  Answers 0 when the whole stream was
// handled, else the non-zero answer of the failing handler or of on_error.
int split_stream(const split_source *source, const split_callbacks *callbacks, void *user, int flags);

// Error codes.
#define SPLIT_ERR_TOP 605122
#define SPLIT_ERR_DEVICE 605124
#define SPLIT_ERR_DOCUMENT 605126
#define SPLIT_ERR_LINE_LONG 605127
#define SPLIT_ERR_UNKNOWN 605128
#define SPLIT_ERR_EOF 605129
#define SPLIT_ERR_NESTING 902022

// Deepest subpage nesting; deeper input gets SPLIT_ERR_NESTING.
#define SPLIT_MAX_NESTING 10000
