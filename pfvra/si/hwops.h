// Hardware operation lists: a pipeline over one stream of pixel data (a source buffer, a chain of
// steps, a result).  Running a list plans which steps are worth doing, places each on the card or
// the host, then runs the leading host steps at once and emits the leading card steps as command
// entries, alternating until no step is left.
//
// Invariants:
// - Status 0 is sticky: builders then add nothing, the passes stop, and the end operations
//   (hwops_take_result, hwops_complete, hwops_finish) still free everything.
// - A buffer the card may still read or write is released only behind the card's work: through a
//   completion entry of the list's queue, or after waiting for that queue.
// - Every step type has a row in the type table: planning, emit, software and release handlers.
//   Types 9 and 10 (card JPEG) are filled in by the JPEG module with hwops_set_type.
//
// Owners: a list belongs to its holders (reference count); steps and stream buffers belong to the
// list; a caller-owned source buffer is never written and is released through its callback.
#pragma once
#include "pfvra/base/pf_types.h"

struct command_queue;
struct card_buffer;
struct csc_converter;
struct jpeg_info;

#define HWOPS_ERR_NO_MEMORY 902025
#define HWOPS_ERR_STEP 301017          // a step of this type cannot run where it stands
#define HWOPS_ERR_ARGUMENT 301018      // a builder was given arguments its step cannot use
#define HWOPS_ERR_JPEG_READ 606001     // JPEG data the host decoder cannot read
#define HWOPS_ERR_JPEG_COMPONENTS 1301029  // a host JPEG step given more than 4 components

// ---- Stream buffers ----
// One intermediate stream in host memory (pool, locked for the card when asked) or card memory.
struct stream_buffer {
    u8 free_after;       // free the buffer once the step that reads it is done
    u8 caller_owned;     // the caller's memory: never written
    u8 in_card;          // card memory (elm block)
    u8 locked;           // host pages locked for the card
    u8 pinned;           // host memory the card reaches without locking (the host pool "EHM")
    u8 *data;
    u32 bits;            // size in bits
    u32 lock_offset;     // start bit offset of the locked range
    u32 tag;             // card memory size tag
    void (*release)(void *data, void *argument);   // gives the data back; null: nothing
    void *argument;
};
// A buffer of bits bits: host memory from the pool (locked for the card when lock is set; the size
// rounded down to whole bytes when round is set), or card memory.  Null after 902025 or a card
// memory error.
stream_buffer *stream_buffer_new(u32 bits, int in_card, int lock, int round);
void stream_buffer_free(stream_buffer *b);
// The buffer gives its memory back and takes over data, a pool block of bits bits, in its place.
void stream_buffer_adopt(stream_buffer *b, u8 *data, u32 bits);
// Bytes of a buffer (bits rounded up).
inline u32 stream_buffer_bytes(const stream_buffer *b) { return (b->bits + 7) / 8; }
// Whether n bytes at p lie below 4 GiB, where the card's 32-bit addresses reach.
inline int hwops_reachable(const void *p, u64 n) { return (u64)(uintptr_t)p + n <= 0x100000000ull; }

// ---- Steps ----
enum : u32 {
    HWOPS_UNPACK = 0, HWOPS_EXPAND = 2, HWOPS_INTERLEAVE = 3, HWOPS_UNPREMULTIPLY = 4, HWOPS_FIELDS = 5,
    HWOPS_STORE = 6, HWOPS_CSC = 8, HWOPS_JPEG_DECODE = 9, HWOPS_JPEG_ENCODE = 10, HWOPS_INVERT = 11,
    HWOPS_STRIP_SINK = 12, HWOPS_SWIZZLE = 13, HWOPS_WINDOW = 14, HWOPS_CMYK = 15, HWOPS_TYPES = 16,
};

struct hwops;
struct hwops_step {
    hwops_step *next;
    hwops *list;         // the list the step belongs to
    u32 type;            // 0-15
    u32 arg[7];          // per type
    void *object;        // what the step holds: run table, converter, matrix, card buffer, JPEG record
    u8 hardware;         // runs on the card
    u8 in_place;         // may write its output over its input
    u8 sink;             // consumes the stream without making a new one
    u8 out_card;         // its output lies in card memory
    u8 size_check;       // card JPEG compression: the compressed size is read back and checked
    u32 out_bits;        // output size, set by planning
};

struct hwops {
    i32 refs;            // starts at 1
    int status;          // 1 good; 0 failed, for good
    int keep;            // the caller takes the output in host memory
    stream_buffer *cur;  // the current stream
    u32 bits, offset;    // its bit length and the bit offset in it
    stream_buffer *jpeg_source;   // kept source of a card JPEG compression, for a second attempt
    u32 jpeg_bits, jpeg_offset;
    command_queue *queue;
    u32 done_seq;        // queue position after the last emitted entry
    int idle;            // no emitted work outstanding
    hwops_step *head, *tail;
    card_buffer *source; // a card-buffer source (a reference held until the source is released)
    int source_card;     // that source is used through its card address (unmap on release)
};

// Handlers of a step type.  plan sets the step's output size and writes a cost (a handler that
// writes none leaves the running value); emit writes the entries that make the card do the step;
// software does it on the host.  in is the stream, out the output buffer (null for a sink), bits
// and offset the stream's bit length and bit offset in in.  All answer 1, or 0 (error recorded).
typedef int (*hwops_plan_fn)(hwops_step *s, u32 *cost, int previous_in_card, u32 bits);
typedef int (*hwops_emit_fn)(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits,
                             u32 offset);
typedef int (*hwops_software_fn)(hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset);
typedef void (*hwops_release_fn)(hwops_step *s);   // frees what the step holds (not the step)

struct hwops_type {
    hwops_plan_fn plan;
    hwops_emit_fn emit;
    hwops_software_fn software;
    hwops_release_fn release;
};
// Installs the handlers of a type (the JPEG module: types 9 and 10); answers the previous row.
hwops_type hwops_set_type(u32 type, const hwops_type *t);
const hwops_type *hwops_get_type(u32 type);

// Appends a step of type with the given flags; null (the list's status 0) when the list has
// failed or memory runs out.
hwops_step *hwops_append(hwops *l, u32 type, int hardware, int in_place, int sink);
// Whether the list has steps other than stores (type 6).
int hwops_has_processing(const hwops *l);
// Marks the list failed (status 0) and answers 0.
int hwops_fail(hwops *l);
// Unlinks and releases the first step (the JPEG completion calls it once the card is done).
void hwops_remove_head(hwops *l);
void hwops_step_release(hwops_step *s);

// ---- Lists ----
// Over the caller's host buffer: bits from bit offset; release(data, argument) runs when the list
// no longer needs the source.
hwops *hwops_create(const void *data, u32 bit_offset, u32 bit_length, void (*release)(void *, void *),
                    void *argument);
// Over a card buffer (a reference is held until the source is released).
hwops *hwops_create_on_buffer(card_buffer *b, u32 bit_offset, u32 bit_length);
int hwops_run(hwops *l, int keep, u32 *cost);
int hwops_take_result(hwops *l, u8 **data, u32 *bytes);
int hwops_complete(hwops *l);
int hwops_finish(hwops *l);
void hwops_release(hwops *l);
// Runs every step; waits at the end when wait is set or the list failed.
int hwops_complete_all(hwops *l, int wait);
void hwops_wait(hwops *l);

// ---- Builders (one per type; 1, or 0 when the list has failed) ----
int hwops_add_unpack(hwops *l, u32 bits_per_sample, u32 samples_per_row);
int hwops_add_expand(hwops *l, u32 channels, int alpha, u32 fill, u32 pixels_per_row, u32 pad);
int hwops_add_interleave(hwops *l, u32 plane_length, u32 planes, int alpha, u32 fill);
int hwops_add_unpremultiply(hwops *l);
// count fields at offsets (bits in the stream) of widths bits; offsets come back as the fields'
// output bit positions.
int hwops_add_fields(hwops *l, u32 count, u32 *offsets, const u32 *widths);
int hwops_add_store(hwops *l, void *address, u32 byte_offset, u32 byte_length);
int hwops_add_csc(hwops *l, csc_converter *c);
int hwops_add_invert(hwops *l);
int hwops_add_strip_sink(hwops *l, card_buffer *b, u32 stream_byte_offset, u32 word_offset, u32 byte_length);
int hwops_add_swizzle(hwops *l, u32 code);
int hwops_add_window(hwops *l, u32 start, u32 count);
int hwops_add_cmyk(hwops *l, int alpha, int premultiplied);
// Card JPEG (the set is prepared here and referenced by the step).  Decode: the stream holds the
// entropy-coded data; the output is width x height 32-bit pixels, the bytes no component covers
// from fill.  Encode: width x height 32-bit pixels become the coded data (no headers).
int hwops_add_jpeg_decode(hwops *l, jpeg_info *set, u32 fill);
int hwops_add_jpeg_encode(hwops *l, jpeg_info *set);
// A compression into an output of bytes bytes (at least 2) without the size check: what does not
// fit is cut off; with only 2 bytes the output is the end-of-image marker.
int hwops_add_jpeg_encode_bounded(hwops *l, jpeg_info *set, u32 bytes);
// Installs the handlers of the JPEG step types (the JPEG module's start-up).
void hwops_jpeg_install(void);
// The card has finished the compression step at the list's head: the coded size becomes the
// stream's, or the step is coded once more into a buffer of the exact size.
int hwops_jpeg_encode_done(hwops_step *s);

// ---- Colour conversion on the card ----
// The colour-table module's set-up and emit calls, installed at the card layer's start-up (null:
// every conversion runs on the host).  setup answers 1 with *hardware 0 when the card cannot run
// the converter; emit queues the conversion of n pixels between card-visible addresses.
struct hwops_csc_card {
    int (*setup)(csc_converter *c, int channels, int *hardware);
    int (*emit)(csc_converter *c, command_queue *q, u32 source, int source_in_card, u32 destination,
                int destination_in_card, u32 n);
};
void hwops_set_csc_card(const hwops_csc_card *t);

// ---- Completion routines (callback ids; word 7's object is the record named) ----
u32 hwops_cb_free_stream(void);      // frees the stream buffer
u32 hwops_cb_unlock_stream(void);    // unlocks the stream buffer's pages
u32 hwops_cb_unlock_caller(void);    // unlocks word 5 (address) for word 4 bytes
u32 hwops_cb_release_matrix(void);   // releases the matrix in the object, frees the input in word 2's record
// Queues cb(object) behind the queue's work, or runs it now after waiting when no entry can be
// had; 0 when it had to run at once or the wait failed.
int hwops_behind(command_queue *q, u32 cb, void *object);
