// "wemb": the printer of the card of board type 512, which drives the earlier generation of the
// six-ink inkjet engine (two cyan, two magenta, yellow, black).
//
// It speaks the engine's command language and reports the same status items as "taffo", but its
// card halftones with error-diffusion weight tables loaded into the engine's RAMs, commands travel
// as byte-packed blocks through the transfer ring, and rows come from the display-list back end
// through next_band_buffer: each row is converted on the card into two lane buffers (inks 0-2 and
// 3-5), head-shaded through the line's tables and packed into one raster block per ink.
//
// Ownership: the device record owns its converters, card buffers and head-shading tables; the two
// status records live from board selection to deselection (the poller writes the spare one and
// swaps, the provider reads the current one).
#pragma once
#include <atomic>

#include "pfvra/inkjet/ink_tables.h"
#include "pfvra/pri/pri.h"

struct csc_converter;

#define WEMB_ERR_BOARD 302004         // the open board is not of type 512
#define WEMB_ERR_PARAM 702000         // a device parameter out of range (its name)
#define WEMB_ERR_COLOR_MAP 702003     // output colour map not 3 in and 3 out
#define WEMB_ERR_WEIGHTS_ZERO 702007  // error-diffusion weights adding up to 0
#define WEMB_ERR_BAD_BYTE 702008      // a raw command token that is not a hexadecimal byte
#define WEMB_ERR_EMPTY_COMMAND 702009 // a raw command without bytes
#define WEMB_ERR_SCREEN 702010        // a halftone screen on an error-diffusion engine
#define WEMB_ERR_WEIGHTS 702054       // error-diffusion weights: fewer than eight numbers or index > 6
#define WEMB_ERR_RAM_FILE 601004      // the RAM load file cannot be opened
#define WEMB_ERR_COMMAND_FILE 601006  // the raw command file cannot be opened
#define WEMB_ERR_COMMAND_LINE 605029  // a raw command file line that is not hexadecimal bytes
#define WEMB_ERR_ABORT 100000

enum { WEMB_INKS = 6, WEMB_DOTS = 13824, WEMB_BLANK_LINES = 32, WEMB_RAMS = 12 };

// Engine registers (card registers of the board's link window).
enum : u32 {
    WEMB_REG_MODE = 2, WEMB_REG_SETUP = 3, WEMB_REG_NEGOTIATE = 4, WEMB_REG_PORT = 5, WEMB_REG_ATTACHED = 7,
    WEMB_REG_EVENTS = 10, WEMB_REG_PORT_EVENTS = 11, WEMB_REG_EVENT_ENABLE = 12, WEMB_REG_PORT_ENABLE = 13,
    WEMB_REG_RAM = 21, WEMB_REG_RAM_INDEX = 22, WEMB_REG_RAM_VALUE = 23,
};

// The engine's commands (the block payloads).
enum {
    WEMB_CMD_LEADING = 0, WEMB_CMD_TRAILING, WEMB_CMD_RASTER, WEMB_CMD_PAGE, WEMB_CMD_MEDIA, WEMB_CMD_CLEAN,
    WEMB_CMD_CLEAN_COLOUR, WEMB_CMD_EJECT, WEMB_CMD_POWER_OFF, WEMB_CMD_CHANGE_HEAD, WEMB_CMD_STATUS,
    WEMB_CMD_STATUS_TEST, WEMB_CMD_RAW, WEMB_CMD_LF_ADJUST, WEMB_COMMANDS
};

// The engine's state as it reports it: each text holds the value with its closing ';'.
struct wemb_status_record {
    char bst[16], aps[256], dbs[64], dws[64], doc[64], dsc[64], rpm[256], pau[32], stk[16], ver[64];
};
static_assert(sizeof(wemb_status_record) == 896, "the status record is 896 bytes");

struct wemb_device {
    device_record rec;             // first: the record the renderer reads
    f64 resolution_x, resolution_y;          // engine dots per mm
    f64 render_resolution_x, render_resolution_y;
    i32 x_divisor, y_replication;
    i32 leading_margin, trailing_margin, left_offset, right_offset;   // whole mm
    u8 print_passes;
    i8 lf_adjust;
    i32 fixing, dummy_mode, jpeg_override;
    u8 ed_weights[8];              // w0..w6 and the remainder index, as given
    i32 action;
    char *action_text;
    csc_converter *color_map;      // output colour map, or null
    csc_converter *conv[2];        // inks 0-2, inks 3-5
    wemb_shading shading;          // the loaded tables (EHM)
    u32 *card_shading;             // per group and table 256 entries of 8 bytes (card memory)
    u32 card_shading_tag;
    i32 table_index;               // advances with every engine line
    u32 *row;                      // the render row (width x 4 bytes)
    u32 row_tag;
    u32 *lanes[2], lanes_tag[2];   // converted inks per group
    u32 *shaded[2], shaded_tag[2]; // shaded inks per group
    i32 first_call, rows_done, pages;
    i32 host_decoded;              // the strip-file page was decoded on the host
    i32 host_colours;              // rows are converted on the host (strip-file pages, older cards)
};

// ---- Command blocks and status channel ----
// The block of a command (type, value, extra: the command's variable parts) in card memory:
// its address, *tag and *length (bytes, trailer included); null when card memory is exhausted or
// the type builds nothing.
u8 *wemb_build_block(wemb_device *d, int type, const void *value, u32 extra, u32 *tag, u32 *length);
// The same into bytes the caller gives (room bytes); the block's length, 0 when it does not fit.
u32 wemb_block_bytes(wemb_device *d, int type, const void *value, u32 extra, u8 *out, u32 room);
// Builds a command block and adds it to the transfer ring (freed once sent).
int wemb_send_command(wemb_device *d, int type, const void *value, u32 extra);
// Adds a block built by the caller (card memory, its tag and length) to the transfer ring, ordered
// after the main queue's work so far or not; the ring frees it once sent, or at once on failure.
// *sequence (may be null): the ring's count at which it is done.
int wemb_send_block(u8 *block, u32 tag, u32 length, int ordered, u32 *sequence);
void wemb_link_reset(void);
int wemb_negotiate(void);
int wemb_status_decode(const u8 *bytes, u32 length, wemb_status_record *status);
int wemb_status_text(char *buffer, int capacity);
unsigned wemb_status_poller(void *);
// Reads the port's mode (register 5, bits 0-2); tests put a reader of their own in its place to
// make the port's odd readings happen when they choose.
extern std::atomic<int (*)(void)> wemb_port_mode_read;
int wemb_link_ready(void);
int wemb_engine_attached(void);
// A copy of the current status record and whether one was read.
int wemb_status(wemb_status_record *out);

// ---- Board family and device ----
int wemb_register_device(void);
int wemb_board_select(void);
void wemb_board_deselect(void);
// The family's shutdown hook, run by the card layer at the library's exit after the board was
// closed: the deselection has already released what the family held, so nothing is left to do.
void wemb_close_all(void);
device_record *wemb_open(int mode, void *user_data, void *argument);
// The twelve RAM tables from the weights w0..w6 and remainder index r (order T0..T11).
int wemb_weight_tables(const u8 weights[8], u8 tables[WEMB_RAMS][256]);
int wemb_ed_tables(wemb_device *d, const char *weights_text);
// One line of hexadecimal byte tokens separated by blanks or commas, added to bytes[*count]; 0
// for a bad token or past 256 bytes.
int wemb_hex_line(const char *line, size_t n, u8 *bytes, u32 *count);
// The set-up files, read from an open stream (name for errors).
// The RAM load file: 3072 hexadecimal numbers from 0 to ff, 256 for each RAM in loading order,
// into tables (order T0..T11); 0 with an error for a short or bad file.
int wemb_ram_file_read(stream *s, const char *name, u8 tables[WEMB_RAMS][256]);
// A raw command file: its lines together give the bytes (at most 256, count from 0); 0 with an
// error for a bad line or a failed read.
int wemb_command_file_read(stream *s, const char *name, u8 bytes[256], u32 *count);
int wemb_begin_page(wemb_device *d, int converted);
edil_band_state *wemb_next_band_buffer(wemb_device *d, edil_band_state *band);
int wemb_send_row(wemb_device *d);
int wemb_put_band(wemb_device *d, struct card_buffer *band);
int wemb_end_page(wemb_device *d, int *repeat);
void wemb_abort_page(wemb_device *d);
int wemb_destroy(wemb_device *d);
// Whether strip-file pages are decoded on the host: a card's revision code, the JPEG override
// (0 none, 1 "sw", 2 "hw"), the strips' quality and colour-transform flag.
int wemb_host_decoding(u32 revision, int jpeg_override, int quality, int lcc);
