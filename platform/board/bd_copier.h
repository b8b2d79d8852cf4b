// The simulated copier at the far end of the copier link, speaking the second-generation
// controller protocol (docs/copier-link.md is its description): the card asks, the copier answers
// each command packet with one reply.  It identifies itself at one link address, takes part in
// the ID handshake, reports its status block, paper status, feeder and finishing state, runs print
// jobs (counting the planes of image data it receives and reporting the sheets it finished) and
// scans, and can be told to misbehave: jams, empty trays, lost, garbled, negative, over-long or
// doubled replies, a link that is down.
//
// Two ways in: packet level (bd_copier_receive / bd_copier_take_reply, with the card's registers
// and image data given directly), and byte level as a link peer of a simulated board.
//
// Status bytes are raw bytes as on the wire: a value sits in bits 7 to 1, bit 0 is the packet's
// framing bit (the copier sets it when it sends).  All calls are thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/board/board.h"

struct bd_copier;

// Reply areas (raw bytes; sizes as the copier sends them).
enum { BD_CP_IDENTITY = 0, BD_CP_STATUS = 1, BD_CP_PAPER = 2, BD_CP_FEEDER = 3, BD_CP_FINISHING = 4 };
#define BD_CP_IDENTITY_LEN 18
#define BD_CP_STATUS_LEN 30
#define BD_CP_PAPER_LEN 14
#define BD_CP_FEEDER_LEN 12
#define BD_CP_FINISHING_LEN 6

// Misbehaviour for the next replies to one command code (-1: any code).
enum {
    BD_CF_LOSE = 1,       // no reply at all: the card's receive times out
    BD_CF_GARBLE = 2,     // the reply arrives with a line error (flag 0x80)
    BD_CF_NEGATIVE = 3,   // the reply's response byte says no (bit 7)
    BD_CF_LONG = 4,       // the reply is 40 bytes long
    BD_CF_TWICE = 5,      // two replies: the card sees "more queued" behind the first
    BD_CF_FLICKER = 6,    // the status block's response byte reads 5 and shows a paper jam
};

// A copier of the given model (2, 4, 5, 6, 36) at link address 45, link up, idle, in order, with
// A4 in tray 1 and A3 in tray 2 (plain paper), a duplex unit, stack bypass, two trays, a sorter
// with 10 bins and staples of kinds 1 and 2 up to 50 sheets, a paper deck off, a document feeder.
bd_copier *bd_copier_create(int model);
void bd_copier_destroy(bd_copier *c);
// The copier as a board's link peer (bytes in, reply bytes out).
bd_link_peer *bd_copier_peer(bd_copier *c);
// The copier on a board's link with its image input (bd_link_video): the copier programs' strips
// are the image, and the transfer engine's ping-pong passes only pace the page (their bytes are
// counted, not printed).  bd_link_attach(b, nullptr) detaches both.
void bd_copier_attach(bd_copier *c, bd_board *b);
uint64_t bd_copier_paced_bytes(bd_copier *c);

// ---- Packet level ----
// A command packet from the card (raw bytes, ending with the byte whose bit 0 is clear).
void bd_copier_receive(bd_copier *c, const uint8_t *raw, size_t n);
// The oldest reply waiting for the card: 1 with its raw bytes (at most cap copied, *n its full
// length) and *flags its line-error flags (0x40/0x80/0x100) OR 0x20 when more replies wait; 0
// when none waits.
int bd_copier_take_reply(bd_copier *c, uint8_t *out, size_t cap, size_t *n, uint32_t *flags);
// Drops every waiting reply (the card flushes its receive ring).
void bd_copier_flush(bd_copier *c);
// The card registers the copier side sees: register 0 (link control, print and scan bits),
// register 1 (bit 0: link up), slots 256-511 (the card's byte permutation).
void bd_copier_reg_write(bd_copier *c, uint32_t r, uint32_t v);
uint32_t bd_copier_reg_read(bd_copier *c, uint32_t r);
// Image data for the running print job, as the card sends it (through the permutation the card
// holds); every plane_bytes make one pass, the job's planes make a sheet.
void bd_copier_video(bd_copier *c, const uint8_t *p, size_t n);
void bd_copier_set_plane_bytes(bd_copier *c, uint32_t n);
// What the copier printed: the image data it received, turned back through the permutation it
// agreed with the card (so it equals what the card was given when both agree).
size_t bd_copier_printed(bd_copier *c, uint8_t *out, size_t cap);
// The same cut into planes of plane_bytes each (as the card's programs send them, margins
// included): how many whole planes arrived, and plane i (0 when there is no such plane).  A copier
// that writes its sheets as files (bd_copier_output) keeps only what came since the last sheet it
// finished (or the start of the run): what came before reads as zeros.
int bd_copier_planes(bd_copier *c);
size_t bd_copier_plane(bd_copier *c, int i, uint8_t *out, size_t cap);

// ---- State ----
// Raw byte access to a reply area: set (on 1) or clear the mask bits of one byte, read a byte.
void bd_copier_set(bd_copier *c, int area, int byte, uint8_t mask, int on);
uint8_t bd_copier_get(bd_copier *c, int area, int byte);
// Length of the identity reply (17 skips the handshake, 18 is the full reply).
void bd_copier_identity_len(bd_copier *c, int n);
// The board parameter the copier expects in the handshake (models other than 4).
void bd_copier_board_param(bd_copier *c, uint32_t param);
uint32_t bd_copier_get_board_param(bd_copier *c);
// The ID scheme's key the copier holds (IPU2_ID_KEY_DEFAULT unless set).
void bd_copier_id_key(bd_copier *c, uint32_t key);
void bd_copier_address(bd_copier *c, int address);
// Conditions: a paper jam (operator condition), an empty paper source (0-based), the link up or
// down (down: register 1 bit 0 clear and no replies), documents in the feeder (two-sided or not).
void bd_copier_jam(bd_copier *c, int on);
void bd_copier_source_empty(bd_copier *c, int source, int on);
void bd_copier_link_up(bd_copier *c, int up);
void bd_copier_documents(bd_copier *c, int count, int duplex);
void bd_copier_fault(bd_copier *c, int code, int kind, int count);
// A condition that stops the copier as a real one stops: it arises once at_bytes bytes of image
// data have come (0: at once) and lasts ms milliseconds (0: until set again).  A paper jam
// (status byte 4 bit 3, "paper-jam"), an open door (byte 4 bit 2, "door-open") or an empty tray 1
// (paper byte 7 bit 7) stops the engine: the sheet under way and the card's strips wait (the
// passes sent are not reported done) until it is cleared, then the run goes on; a run stopped
// while it stands loses the sheet it stood on (it never comes out).  Offline: the link drops
// (register 1 bit 0 clear, no replies).  Silent: the link stays up but nothing is answered.
// Neither prints the image data that comes meanwhile.  Attached copiers take the condition up in
// their next exchange or image data.
enum { BD_CC_JAM = 1, BD_CC_DOOR = 2, BD_CC_TRAY = 3, BD_CC_OFFLINE = 4, BD_CC_SILENT = 5 };
void bd_copier_condition(bd_copier *c, int kind, uint64_t at_bytes, int ms);
// A copier that takes print set-ups asking for pairs without them (reply byte 1 bit 1 clear).
void bd_copier_refuse_pairing(bd_copier *c, int on);
// A copier slow to start: a run it accepts shows neither busy nor printing in its status until
// let go (the run itself goes on).
void bd_copier_hold_start(bd_copier *c, int on);

// ---- What happened ----
// How many command packets of a code arrived (-1: all), and the values of the last one (its
// length answered; 0 when none).
int bd_copier_count(bd_copier *c, int code);
int bd_copier_last(bd_copier *c, int code, int *values, int cap);
// The values of the i-th command packet (any code); 0 past the end.
int bd_copier_nth(bd_copier *c, int i, int *values, int cap);
int bd_copier_sheets(bd_copier *c);          // sheets finished by all jobs
int bd_copier_printing(bd_copier *c);        // a print run is under way
int bd_copier_scans(bd_copier *c);           // pages scanned
uint32_t bd_copier_scan_reg0(bd_copier *c);  // register 0 at the last scan command
int bd_copier_handshake_passed(bd_copier *c);

// ---- The scanner ----
// The chart the copier's scanner sees on its platen, pixel (x, y) at 400 dpi as 0x00BBGGRR: smooth
// ramps of red across, green down and blue along the diagonal.  A page is ready from an accepted
// scan command (6786 lines, 3401 for a short page) until the card arms for the next page; lines
// past its end are white.  At half resolution line pixel x is chart pixel 2x; grey is
// (77 R + 150 G + 29 B + 128) / 256.
uint32_t bd_copier_chart(uint32_t x, uint32_t y);
bd_scan_source *bd_copier_scanner(bd_copier *c);
// The next page scanned stops when the card reads line `line` (a line past the page's end never
// comes): the copier sets `bits` in status byte `byte` (4 to 7; byte 6 bit 1 is a document handler
// jam, bit 2 its cover open; byte 4 bit 2 a door open), stops scanning, and gives no further
// lines of that page.  The condition stays until cleared with bd_copier_set.
void bd_copier_scan_stop(bd_copier *c, uint32_t line, int byte, uint8_t bits);

// ---- Sheets as files ----
// From now on every sheet side the copier finishes is also written into dir as
// "<prefix>-<n>-job-<process>.<job>-sheet-<k>-<front|back>.tif": n a serial of the machine
// directory (the order sheets came out in, so copiers of several programs never write one name
// twice), <process> the id of the program whose card printed it and <job> the copier job among
// that program's (a job starts with the first print set-up that does not say a page of the job
// was sent), k the sheet within the job (a back carries the number of the front it is printed
// on); bd_copier_write_sheet's TIFF, the page's size from the card's registers 5 and 6 (attached
// copiers only).  A sheet that cannot be written makes the copier refuse the end of the job's
// copier mode (code 73 with 0), so the job ends with the copier's error.
void bd_copier_output(bd_copier *c, const char *dir, const char *prefix);
// A sheet as a TIFF a person can open: four separated planes (cyan, magenta, yellow, black; a null
// plane is blank) of width x height bytes.  Written whole (as PATH.part, committed, renamed, the
// folder committed) through the machine's file calls, so a full disk (W32_DISK_ROOM_ENV) fails
// it as it would a page: 1 when the file was written; 0 with the last error set, and no file of
// the name (nor its .part) left.
int bd_copier_write_sheet(const char *path, uint32_t width, uint32_t height, const uint8_t *const planes[4]);
// The same with the planes' rows from row(ctx, plane, y, scratch): plane p's row y (width bytes,
// in scratch, which has room for them, or elsewhere), or null for a blank row.  The rows are asked
// for in order, plane by plane, and each is packed and may go to the file before the next.
typedef const uint8_t *(*bd_sheet_row_fn)(void *ctx, int plane, uint32_t y, uint8_t *scratch);
int bd_copier_write_sheet_rows(const char *path, uint32_t width, uint32_t height, bd_sheet_row_fn row, void *ctx);
// One row of n bytes packed with PackBits into out (room for n + n / 2 + 2 bytes) as the sheet
// files pack their rows: runs of 2 to 128 equal bytes, literals of at most 128 bytes ending before
// two equal bytes.  The bytes written.
size_t bd_copier_pack_row(const uint8_t *row, uint32_t n, uint8_t *out);
// A sheet side as the card sent it (size bytes: the planes of colour code `colour`, magenta, cyan,
// yellow and black among them in that order, each width x height bytes; what is missing blank)
// written into dir under the name bd_copier_output gives, for sheet `sheet_no` (its back when
// `back`) of copier job `job`.  1 when written; 0 with the last error set.
int bd_copier_file_sheet(const char *dir, const char *prefix, unsigned long job, int sheet_no, int back, int colour,
                         uint32_t width, uint32_t height, const uint8_t *sheet, size_t size);
// The same with the sheet's size bytes from bytes(ctx, at, n, scratch): the n bytes at `at`
// (n at most width; in scratch or elsewhere), so a sheet need not lie in one piece of memory.
typedef const uint8_t *(*bd_sheet_bytes_fn)(void *ctx, uint64_t at, size_t n, uint8_t *scratch);
int bd_copier_file_sheet_from(const char *dir, const char *prefix, unsigned long job, int sheet_no, int back,
                              int colour, uint32_t width, uint32_t height, uint64_t size, bd_sheet_bytes_fn bytes,
                              void *ctx);
// A new copier job's number in this program (1, 2, ...), for the copiers' sheet names.
unsigned long bd_copier_next_job(void);
// Planes of a sheet that a print set-up's colour code asks for (1 to 4).
int bd_copier_colour_planes(int code);

// ---- The copier of a board of the machine's fixture ----
// The copier that cfg names (model cfg->copier, speaking protocol cfg->copier_protocol) on board
// b's link, its board parameter the board type's, A4 fed long edge first in tray 1 and A3 in tray
// 2 (a first-generation copier: in its upper and lower tray), printing into <machine>/output as
// "copier-<bus>-<device>-<n>-job-...-sheet-<k>-<side>.tif" (bd_copier_output); a second-generation copier's scanner feeds the board's scan
// transfers.  Null when cfg names none.
// Released after the board.
struct bd_fixture_copier;
bd_fixture_copier *bd_fixture_copier_attach(bd_board *b, const bd_config *cfg);
void bd_fixture_copier_release(bd_fixture_copier *c);
// Its copier of the second generation (null for none, or a copier of the first generation).
bd_copier *bd_fixture_copier_sim(bd_fixture_copier *c);

