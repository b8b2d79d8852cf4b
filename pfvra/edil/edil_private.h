// Private to the back end: the page state, the line stack and the command helpers.
#pragma once
#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/gob/gob.h"
#include "pfvra/lr/lr.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/si.h"
#include "platform/board/bd_command.h"

// ---- Command words ----
// The back end writes its entries with the names the card reads them by (bd_command.h).

// Word 0 of an entry: the opcode and its mode bits (the count is or-ed in per span).
constexpr u32 edil_op(u32 opcode, u32 mode = 0) { return opcode << 24 | mode; }
// The composite opcodes 0xc0-0xcf carry a raster operation's code in their low nibble (with
// BD_MODE_ROP); card revisions from EDIL_ROP_REVISION on run raster operations.
constexpr u32 EDIL_ROP_OPCODES = BD_OP_A_OVER_B;
constexpr i32 EDIL_ROP_REVISION = 0x200;
// A register write: the card register `reg` takes `value` before the next entry runs (the mode
// bits say one register).
inline command_entry edil_reg_entry(u32 reg, u32 value)
{
    return command_entry{{edil_op(BD_OP_REG_WRITE, 0x10000u), BD_ROUTE_SET, bd_reg_word(reg), value, 0, 0, 0, 0}};
}
// Pixel bytes: 0-2 the colour, 3 alpha (EDIL_PIXEL_ALPHA is also opaque alpha); the same bytes as
// the fill and keep masks of port words.
constexpr u32 EDIL_PIXEL_COLOUR = 0x00ffffffu;
constexpr u32 EDIL_PIXEL_ALPHA = 0xff000000u;
constexpr u32 EDIL_COLOUR_BYTES = 7;
constexpr u32 EDIL_ALPHA_BYTE = 8;
// The opcode bits by which plus and filters count channels 0-2 from their zero point.
constexpr u32 EDIL_CHANNEL_BITS = bd_channel_bit(0) | bd_channel_bit(1) | bd_channel_bit(2);
// Port words that pass pixels unchanged: a source row read, the line written; a filter
// descriptor's immediate word and its destination.
constexpr u32 EDIL_PORT_ROW = bd_port(BD_SWIZZLE_SAME, 0, 0, BD_PORT_SRC);
constexpr u32 EDIL_PORT_LINE = bd_port(BD_SWIZZLE_SAME, 0, 0, BD_PORT_DST);
constexpr u32 EDIL_PORT_IMM = bd_port(BD_SWIZZLE_SAME, 0, 0, BD_PORT_IMM);
constexpr u32 EDIL_PORT_IMM_LINE = bd_port(BD_SWIZZLE_SAME, 0, 0, BD_PORT_IMM_DST);
// Routing words at a constant coverage: a row composited into the line; the line with a
// constant (the passes that premultiply or un-premultiply it); a constant alone (a clear).
// Null entries route nothing.
constexpr u32 EDIL_ROUTE_ROWS = bd_routing(BD_A_ROW, BD_B_ROW, BD_COV_CONST);
constexpr u32 EDIL_ROUTE_LINE = bd_routing(BD_A_ROW, BD_B_CONST, BD_COV_CONST);
constexpr u32 EDIL_ROUTE_CONST = bd_routing(BD_A_NONE, BD_B_CONST, BD_COV_CONST);
constexpr u32 EDIL_ROUTE_RAMP = bd_routing(BD_A_NONE, BD_B_RAMP, BD_COV_CONST);
constexpr u32 EDIL_ROUTE_NONE = bd_routing(BD_A_NONE, BD_A_NONE, BD_A_NONE);
// Colour matrices: the line's row in, the row out.
constexpr u32 EDIL_MATRIX_ROUTING = 0x8def0080u;

// One line target (the page's band line, a layer); the records form a stack.
struct edil_line {
    u32 *pixels;
    u32 tag;         // card memory tag, 0 when the record does not own the memory
    i32 width;
    i32 x_origin;
    edil_line *next;
};

// The current target; also handed to a device's next_band_buffer, which fills in `line`.
struct edil_band_state {
    u32 *line;
    i32 lines_done;
    bool device_buffers;
    edil_line *top;
    bool finish_pass;
};

// A finished band on a device without buffers of its own.
struct edil_band_buffer {
    card_buffer head;    // ops, reference count (2: the device and the completion), map count, host copy
    i32 use_count;
    u32 *card;           // card memory of the band, null once freed
    u32 card_tag;
    u32 words;           // width x lines
    i32 width, lines;
    u32 epoch;           // the board the card memory belongs to (elm_board_epoch)
    csc_converter *convert;   // the page's conversion, done on the host copy (one reference), or null
};

// One neighbourhood group: a ring of rows (and a second ring for plain-colour readers) with
// row tables in card memory: entries 0 .. rows - 1 point at the rows, entries rows .. 2 rows - 2
// at rows 0 .. rows - 2 again, so any rows consecutive rows are consecutive entries.
struct edil_group {
    i32 rows, width, current_row, x_origin;
    u32 *ring_a, *ring_b;
    u32 *rows_a, *rows_b;
    u32 tag_ring_a, tag_ring_b, tag_rows_a, tag_rows_b;
};

// Back-end word of a node (its planning flags).
enum : u32 {
    EDIL_PREMULTIPLY_DEST = 1,      // the composite premultiplies its destination (left plain) first
    EDIL_UNPREMULTIPLY_FIRST = 2,   // un-premultiply the target span before the operation
    EDIL_PREMULTIPLY_AFTER = 4,     // premultiply the target span after it
    EDIL_END_PREMULTIPLY = 4,       // group end: ring B's row premultiplied into ring A
    EDIL_END_UNPREMULTIPLY = 8,     // group end: ring A's row un-premultiplied into ring B
    EDIL_TWO_RINGS = 0x10,          // group begin: a second ring holds the rows as plain colour
    EDIL_ROWS_IN_B = 0x20,          // group begin: rows are drawn into ring B
    EDIL_UNSHARP_PLAIN_END = 0x40,  // unsharp mask: its group ended with alpha 0 or 1 only
};
inline u32 edil_flags(const gob_node *n) { return (u32)(uintptr_t)n->backend; }

// Bands a host_copy device may have queued ahead of the one being drawn: the card composites and
// copies them while the host draws the next; the host waits for the oldest beyond this.
#define EDIL_BANDS_AHEAD 2

// Most bytes of pixels in a band the back end allocates: 32 rows of an A4 page at 400 dpi (3307
// pixels wide).
#define EDIL_BAND_BYTES (32u * 3307u * 4u)

struct edil_page {
    device_record *dev;
    edil_band_state band;
    edil_line *page_line;    // bottom of the stack
    u32 *band_memory;        // card memory of the band being drawn (its tag in page_line), owned
                             // by the page until the band is flushed; null with device buffers
    i32 line_index, lines_per_band;
    i32 width, x_origin;     // of the current target
    i32 revision;            // card revision the page runs with
    edil_group *groups;      // by group number (1-based numbers; entry 0 unused)
    i32 group_count;
    // The page's conversion into the device's space, when the card cannot make it faithfully:
    // the list's last node at page level, a converter (planned), and, once that node is set up for
    // it, its converter (one reference), which converts each band's host copy before the device
    // sees it (edil_page.cpp).
    const gob_node *final_converter;
    csc_converter *band_converter;
    // Host copies of bands queued and not yet handed to the device (host_copy devices), oldest
    // first: the queue position at which each copy is done.
    u32 copy_done_at[EDIL_BANDS_AHEAD + 1];
    i32 copies_queued;
    // Pixels [opaque_at, opaque_at + 4 opaque_n) of card memory are opaque once the entries queued
    // so far have run (both queues then stood at opaque_pos; edil_page.cpp): the alpha passes
    // change no such pixel, so a pass over them is left out.  opaque_n 0: none known.
    u32 opaque_at, opaque_n, opaque_pos[2];
    // The source port's registers (fill and port word) as the main queue's entries leave them,
    // while the card layer's register epoch stays b_regs_epoch; b_regs_known: bit 0 the fill
    // register, bit 1 the port word (edil_page.cpp).
    u32 b_fill, b_port, b_regs_epoch;
    u32 b_regs_known;
};
extern edil_page edil;

// Whether the source port's registers will hold fill and port when the next entry queued runs:
// the spans of a scanline's images then queue their commands without the two register writes.
bool edil_b_regs_hold(u32 fill, u32 port);

// Whether the device takes a band's pixels within put_band and keeps nothing of it after (the
// memory raster device, and devices that say so: file devices that write rows): its bands are
// read where the card left them (edil_memory.cpp).
bool edil_reads_bands_at_once(const device_record *dev);
// Tests: writes one band row of plain pixels into row y of the raster over paper, as the memory
// raster device does (general 0), or pixel by pixel (general 1, the reference).
void edil_write_memory_row(const edil_raster *r, i32 y, const u32 *px, int general);

command_queue *edil_queue(void);
inline u32 edil_addr(const void *p) { return (u32)(uintptr_t)p; }
// Destination address of the current target at device column x.
inline u32 edil_dest(i32 x) { return edil_addr(edil.band.top->pixels + (x - edil.band.top->x_origin)); }

// Queue helpers: each reserves, fills and commits; 0 on a failed reservation.
int edil_emit(const command_entry *entries, u32 n);
// As edil_emit, with a completion routine (callback id; 0 none) on the last entry.
int edil_emit_callback(const command_entry *entries, u32 n, u32 callback, void *object);
int edil_pass_unpremultiply(u32 line, i32 n);
int edil_pass_premultiply(u32 line, i32 n);
int edil_transfer(u32 src, u32 dst, u32 words);
int edil_free_when_done(void *pointer, u32 tag);
// Runs callback->done(object) once the card has passed everything queued so far (at once, after
// waiting, when nothing can be queued; the answer is then 0).
int edil_call_when_done(const si_callback *callback, void *object);
struct sds_matrix;
int edil_release_matrix_when_done(sds_matrix *m);
int edil_wait(void);   // until the card has passed everything queued so far

// Operand chunks (edil_operand.cpp): n bytes (rounded up to whole words) of the card's host pool
// for an operand of the next command, or null with the error; the next committed command stamps
// the chunks it used.  Start and end go with the page (end: abandoned 1 after si_abort).
u8 *edil_operand_alloc(u32 n);
void edil_operands_stamp(void);
int edil_operands_start(void);
int edil_operands_end(int abandoned);

// The stack of targets
void edil_push_line(edil_line *l);
edil_line *edil_pop_line(void);

// Span painters by operation (edil_ops.cpp)
int edil_prepare_object(lr_object *o);
// Neighbourhood groups and filters (edil_filter.cpp)
int edil_group_begin(lr_object *o);
int edil_group_end_setup(lr_object *o);
int edil_convolve_setup(lr_object *o);
int edil_unsharp_setup(lr_object *o);
int edil_gradient_setup(lr_object *o);
int edil_converter_setup(lr_object *o);
void edil_groups_free(void);
int edil_host_colour_ops(void);   // tests asked for the host paths
// Plans the list: whether lines need the finishing pass, the group count, two rings where
// plain-colour readers need them.
int edil_plan(gob_node *list, const device_record *dev);

