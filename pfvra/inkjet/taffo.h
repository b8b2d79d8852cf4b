// "taffo": the printer of the card of board type 520, which drives a six-ink inkjet engine (two
// cyan, two magenta, yellow, black) over the card's engine link.
//
// The engine takes commands (escape sequences and "@" words) written one byte per word into its
// command area and started by a command download; raster lines, threshold rows and error-diffusion
// masks reach it as downloads through the transfer ring; it reports its state as "KEY:value;"
// items that the driver collects into status records.  A status poller on the board worker thread
// keeps the engine_status record; the status provider shows it.
//
// Every row the renderer hands over becomes, on the card, two groups of three inks (converted,
// head-shaded and packed into the byte lanes of one raster download per group); the host only
// queues card work.
//
// Ownership: the device record owns its converters, card blocks, halftone set and head-shading
// tables; the status record, its mutex, the provider and the prebuilt status request live from
// board selection to deselection.
#pragma once
#include <atomic>

#include "pfvra/inkjet/ink_tables.h"
#include "pfvra/pri/pri.h"

struct csc_converter;
struct strip_reader;
struct jpeg_info;

#define TAFFO_ERR_BOARD 302007        // the open board is not an inkjet engine board
#define TAFFO_ERR_COLOR_MAP 702003    // output colour map not 3 in and 3 out
#define TAFFO_ERR_SIX_INK 605165      // "CCMMYK.CSC" not 3 in and 6 out
#define TAFFO_ERR_SEND_COMMAND 702000 // a raw command text that is not hexadecimal bytes
#define TAFFO_ERR_FILE_FORMAT 605000  // a command file line that is not hexadecimal bytes
#define TAFFO_ERR_FILE_OPEN 601000    // a file an action names cannot be opened
#define TAFFO_ERR_FILE_CLOSE 602000   // a file an action read does not close
#define TAFFO_ERR_ABORT 100000

enum { TAFFO_INKS = 6, TAFFO_DOTS = 13824, TAFFO_SEGMENT = 1730, TAFFO_LINE_WORDS = 10380 };

// Engine registers (card registers; one byte per word in the memories).
enum : u32 {
    TAFFO_REG_LINK = 0, TAFFO_REG_ACK = 1, TAFFO_REG_STATE = 5, TAFFO_REG_ATTACHED = 6,
    TAFFO_REG_LINES = 0x200000u, TAFFO_REG_COMMAND = 0x20c000u, TAFFO_REG_WORK = 0x300000u,
    TAFFO_REG_WORK_END = 0x340000u,
};
enum : u32 { TAFFO_ENGINE_COMMAND = 0x30000u };

// The engine's commands.
enum {
    TAFFO_CMD_PAGE = 0, TAFFO_CMD_CHANGE_HEAD, TAFFO_CMD_POWER_OFF, TAFFO_CMD_SLEEP, TAFFO_CMD_WAKE_UP,
    TAFFO_CMD_TEST_PRINT, TAFFO_CMD_LF_PRINT, TAFFO_CMD_LF_ADJUST, TAFFO_CMD_LINEFEED, TAFFO_CMD_DISPLAY,
    TAFFO_CMD_REGISTRATION, TAFFO_CMD_ROM_HEADER, TAFFO_CMD_RAW, TAFFO_CMD_EJECT, TAFFO_CMD_STATUS,
    TAFFO_CMD_CLEAN, TAFFO_CMD_MEDIA, TAFFO_CMD_SOURCE, TAFFO_CMD_LEADING, TAFFO_CMD_TRAILING,
    TAFFO_CMD_CLEAN_COLOUR, TAFFO_COMMANDS
};
// Downloads.
enum { TAFFO_DL_RASTER = 0, TAFFO_DL_COMMAND = 1, TAFFO_DL_THRESHOLD = 2, TAFFO_DL_MASK = 3 };

// The engine's state as it reports it: each text holds the value with its closing ';'.
struct engine_status {
    i32 attached;
    char bst[16], aps[256], dbs[64], dws[64], doc[64], dsc[64], rpm[256], pau[32], stk[16], ver[64];
};
static_assert(sizeof(engine_status) == 900, "the status record is 900 bytes");

struct taffo_device {
    device_record rec;             // first: the record the renderer reads
    f64 resolution_x, resolution_y;          // engine dots per mm
    f64 render_resolution_x, render_resolution_y;
    i32 x_divisor, y_replication;
    i32 leading_margin, left_offset, trailing_margin;   // whole mm
    f64 paper_width, paper_height;
    i32 action;
    char *action_text;
    u8 print_passes, paper_source, media;
    i32 fixing;
    char *color_map_name, *head_shade_name, *halftone_name;
    // The page's conversion chain.
    csc_converter *color_map;      // output colour map (render colours to device RGB), or null
    csc_converter *conv[2];        // inks 0-2, inks 3-5
    // Card blocks.
    u32 *line[2][2];               // [forward, reverse][group]
    u32 line_tag[2][2];
    u32 *shade[2];
    u32 shade_tag[2];
    u8 *head_shading;              // head-shading tables (card host pool)
    u8 current_mask, current_matrix;   // 255 = none loaded
    i32 double_buffer, line_counter;
    i32 pages;
    taffo_halftone_set *halftone;
    i32 eddy_compatible, dummy_mode;
};

// ---- Command language and status channel ----
// Writes one command at the command area (nothing with measure_only) and reports its length.
// object/length/other: the command's variable parts (see the table in taffo_engine.cpp).
int taffo_build_command(taffo_device *d, int type, u32 *length_out, int measure_only, const void *object,
                        u32 length, u32 other);
// One download block in card memory (*tag, *count), or null when card memory is exhausted.
u8 *taffo_build_download(taffo_device *d, int type, u32 p, u32 q, u32 *tag, u32 *count);
int taffo_send_download(taffo_device *d, int type, u32 p, u32 q, int wait, int prebuilt);
int taffo_send_command(taffo_device *d, int type, int prebuilt, const void *object, u32 length, u32 other);
int taffo_wait_engine_ready(int poller);   // register 1 bit 1 in 100 ms steps; abort: 100000
int taffo_link_mode(u32 mode);
int taffo_negotiate(void);
// Parses status bytes into the record under the status mutex: 1, or 0 for bytes that are not
// status records (the record keeps what earlier items set).
int taffo_parse_status(const u8 *bytes, u32 length);
// The same into any record, without the mutex (1: every record sound).
int taffo_status_decode(const u8 *bytes, u32 length, engine_status *status);
// The status text ("Printer attached: yes\n", "BST = ...\n", ...): its length, or 0 when it does
// not fit into capacity (nothing written).
int taffo_status_text(char *buffer, int capacity);
unsigned taffo_status_poller(void *);
// The waits of both inkjet engines' status pollers ("taffo" and "wemb") as a percentage of their
// own (100, the engines' pace): tests shorten them to take a poller through many rounds quickly.
extern std::atomic<int> ink_poller_pace;
// card_thread_sleep for a poller wait of `ms` at that pace (at least 1 ms when ms is not 0).
int ink_poller_sleep(u32 ms);
// A copy of the status record taken under its mutex (cleared outside selection).
engine_status taffo_status(void);
int taffo_engine_attached(void);

// A raw command's text into its bytes (out holds 256): 1, or 0 for a token that is not
// hexadecimal or more than 256 bytes.
int taffo_hex_command(const char *line, size_t n, u8 *out, u32 *count);

// ---- Board family and device ----
int taffo_register_device(void);
int taffo_board_select(void);
void taffo_board_deselect(void);
device_record *taffo_open(int mode, void *user_data, void *argument);
int taffo_begin_page(taffo_device *d, int converted);
int taffo_put_band(taffo_device *d, struct card_buffer *band);
int taffo_end_page(taffo_device *d, int *repeat);
void taffo_abort_page(taffo_device *d);
int taffo_destroy(taffo_device *d);

// ---- Line pipeline ----
void taffo_init_engine_memory(void);
void taffo_page_registers(taffo_device *d);
int taffo_alloc_line_buffers(taffo_device *d);
void taffo_free_line_buffers(taffo_device *d);
int taffo_colour_chain(taffo_device *d, int converted);
void taffo_release_chain(taffo_device *d);
int taffo_emit_line(taffo_device *d, u32 row, struct card_buffer *band);
int taffo_hs_chart_line(taffo_device *d, u8 *const planes[TAFFO_INKS], i32 width);
