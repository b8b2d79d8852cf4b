// "flab-file": a file-class device that hands a page to another process while it renders.  Every
// strip of rows is JPEG-coded on the card and appended to a strip file; named events and
// semaphores tell the reader when the header, each strip and the end of the page are there.
// strip_reader is the reading side of the same protocol.
//
// Strip file (little-endian): a 48-byte header
//   0 status (0 while written and when complete, 1 when the writer abandoned the page)
//   4 width, 8 height, 12 zero, 16 x and 24 y resolution (dots per mm, doubles),
//   32 rows per strip, 36 colour space number, 40 colour-transform flag, 44 JPEG quality
// then the strips in page order, each a 4-byte length n (never 0) and n bytes of coded data: the
// entropy-coded scan of rows-per-strip rows (fewer in the last strip) ending with an EOI marker,
// coded with the table set that strip_reader_header answers.
//
// Synchronisation objects, named by device parameters (the same names on both sides):
//   "wdevt" (default "wdevt") manual-reset event, set once the header is in the file;
//   "wfevt" (default "wfevt") manual-reset event, set when the page is complete or abandoned;
//   "sasem" (default "sasem") semaphores (count 0 .. 1000000), each released by 1 after every
//   strip; the writer may name up to 16, separated by ';', one per reader.
// The writer resets both events when it begins a second or later page of one open device, so a
// reader of the new page never sees the previous page's signals.
//
// The reader trusts nothing in the file: the header's sizes are range-checked, and a strip's
// length must fit both the strip's largest coding and what the file holds.  It waits in slices
// of 5 seconds with the abort check, and gives up after "strip_wait_limit" seconds (default 300)
// without a signal, so a writer that died cannot hang it.
#pragma once
#include "pfvra/base/pf_types.h"

struct jpeg_info;
struct strip_reader;

#define FLAB_HEADER_BYTES 48
#define FLAB_MAX_SEMAPHORES 16
#define FLAB_SEMAPHORE_MAX 1000000
#define FLAB_DEFAULT_ROWS 16          // rows per strip

// Errors (the writer's names and numbers ride along as arguments)
#define ERR_FLAB_ABORTED 201003       // the writer abandoned the page (file name)
#define ERR_FLAB_WAIT 201004          // waiting for a strip failed or timed out (system error)
#define ERR_FLAB_HEADER_WAIT 202017   // waiting for the header failed or timed out (system error)
#define ERR_FLAB_READ_OPEN 601007     // the strip file cannot be opened (name, C error)
#define ERR_FLAB_CREATE 601008        // the strip file cannot be created (name, C error)
#define ERR_FLAB_STATUS_READ 604005   // the status word cannot be read again (name)
#define ERR_FLAB_HEADER_READ 604006   // the header is short (name, bytes read)
#define ERR_FLAB_STRIP_WRITE 604007   // a strip cannot be written (name, length, C error)
#define ERR_FLAB_ABORT_WRITE 604008   // the abandoned status cannot be written (name)
#define ERR_FLAB_LENGTH_READ 604036   // a strip length cannot be read (name, C error)
#define ERR_FLAB_LENGTH 604037        // a strip length of 0 or beyond the strip or file (name, length)
#define ERR_FLAB_STRIP_READ 604038    // a strip is short (name, length, bytes read, C error)
#define ERR_FLAB_HEADER_WRITE 604039  // the header cannot be written (name, C error)
#define ERR_FLAB_HEADER_BAD 604042    // a header field out of range (name, field)
#define ERR_FLAB_NO_SOURCE 701002     // the reader has no "source_filename"
#define ERR_FLAB_SEMAPHORES 702095    // "sasem" names more than 16 semaphores
#define ERR_FLAB_SEM_OPEN 907004      // the reader's semaphore (name, system error)
#define ERR_FLAB_SEM_CREATE 907005    // a writer's semaphore (name, system error)
#define ERR_FLAB_SEM_RELEASE 907006   // releasing a semaphore failed (name, system error)
#define ERR_FLAB_EVENT_OPEN 908007    // the reader's events (name, system error)
#define ERR_FLAB_EVENT_CREATE 908008  // the writer's events (name, system error)
#define ERR_FLAB_EVENT_SET 908009     // setting an event failed (name, system error)

// Registers "flab-file" in the class "file" (the card layer at start-up).
int flab_register_device(void);

// The reader.  strip_reader_open reads the device parameters "source_filename" (required),
// "wdevt", "wfevt", "sasem" (without any of these three the reader reads a finished file without
// waiting) and "strip_wait_limit"; null after the error, with nothing left open.
strip_reader *strip_reader_open(void);
// Waits for the header and reads it.  *set receives a new JPEG table set for the strips (the
// caller releases it); the outputs may be null.  1 or 0.
int strip_reader_header(strip_reader *r, i32 *width, i32 *height, f64 *x_resolution, f64 *y_resolution,
                        i32 *colour_space, i32 *lcc, i32 *quality, jpeg_info **set);
// Rows per strip and strips of the page (after the header).
i32 strip_reader_rows(const strip_reader *r);
i32 strip_reader_strips(const strip_reader *r);
// The next strip: 1 with *data in new pool memory (the caller frees it) and *length, or 0.
int strip_reader_next(strip_reader *r, u32 *length, u8 **data);
void strip_reader_close(strip_reader *r);
