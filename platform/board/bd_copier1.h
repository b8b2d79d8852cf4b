// The simulated copier in first-generation mode (docs/copier-link.md, "First generation"): the
// copier talks first.  Once the card raises its link (card register 0 bit 1), the copier says
// hello; after the card's hello reply it sends its status packet again and again, one each time
// the card looks for a packet, and the card answers every packet.  Commands ride on the card's
// answers to status packets (extended acknowledgements); the copier answers print and scan starts
// with a packet of its own and reports the sheets of a finished or stopped run.
//
// Packet level: the card's packets in (bd_copier1_receive), the copier's packets out
// (bd_copier1_take), card registers 0 and 1 between them.  Byte level: attached to a board's link
// (bd_copier1_attach) the copier sends a packet (or the packets it has queued, one after the
// other) and then waits for the card's answer before it sends again, and prints the image data
// the card sends.  Status bytes are raw bytes as on the
// wire (value in bits 7 to 1; the copier sets bit 0 on all but the last byte when it sends).  All
// calls are thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/board/board.h"

struct bd_copier1;

#define BD_C1_STATUS_LEN 19

// Misbehaviour for the next packets the copier sends.
enum {
    BD_C1_NO_HELLO = 1,     // it starts with its status, without a hello
    BD_C1_UNKNOWN = 2,      // count packets of an unknown kind (first value 120)
    BD_C1_LINE_ERROR = 3,   // the next count packets arrive with a line error (flag 0x40)
    BD_C1_SILENT = 4,       // it sends nothing at all (the card's receives time out)
    BD_C1_STOP_PENDING = 5, // it asks for a stop (raw 161) count times before its next status
};

// An idle copier in order, link up, with A4 (code 4) in the upper tray and A3 (code 3) in the
// lower tray, a manual feed of 210 x 297 mm when selected.
bd_copier1 *bd_copier1_create(void);
void bd_copier1_destroy(bd_copier1 *c);

// ---- Packet level ----
void bd_copier1_receive(bd_copier1 *c, const uint8_t *raw, size_t n);
// The next packet the copier sends: 1 with its raw bytes (at most cap copied, *n its length) and
// *flags its line-error flags, OR 0x20 when more wait; 0 when it sends nothing now.
int bd_copier1_take(bd_copier1 *c, uint8_t *out, size_t cap, size_t *n, uint32_t *flags);
void bd_copier1_flush(bd_copier1 *c);
// Card register 0 (bit 1 rising starts the link: the copier says hello), register 1 (bit 0: link
// up); other registers are kept.
void bd_copier1_reg_write(bd_copier1 *c, uint32_t r, uint32_t v);
uint32_t bd_copier1_reg_read(bd_copier1 *c, uint32_t r);

// ---- On a board ----
// The copier on board b's link with its image input: its link control register is the card's,
// and a print run takes its copies from the image data (plane by plane, each a page of the size
// the card gives with its page mode; the sheet's planes those of the run's colour code) and ends
// with the last of them, instead of after a number of status packets.  bd_link_attach(b, nullptr)
// detaches it.
void bd_copier1_attach(bd_copier1 *c, bd_board *b);
// From now on every sheet is also written into dir as bd_copier_output names them (a job starts
// when the copier mode turns on, its sheets all fronts).
void bd_copier1_output(bd_copier1 *c, const char *dir, const char *prefix);
int bd_copier1_sheets(bd_copier1 *c);      // sheets printed by all runs (attached copier)
// Sheet i printed (attached copier): a hash of its bytes and each plane's sum of bytes; answers the
// planes it has (0 past the end).
int bd_copier1_sheet(bd_copier1 *c, int i, uint64_t *hash, double *sums, int cap);

// ---- State ----
// Raw status byte i (1 .. 18): set (on 1) or clear the mask bits; read it.
void bd_copier1_set(bd_copier1 *c, int byte, uint8_t mask, int on);
uint8_t bd_copier1_get(bd_copier1 *c, int byte);
// Paper codes (values) of the upper and lower source; 31 in the upper source is the manual feed.
void bd_copier1_papers(bd_copier1 *c, int upper, int lower);
void bd_copier1_manual_size(bd_copier1 *c, int width_mm, int height_mm);
void bd_copier1_fault(bd_copier1 *c, int kind, int count);
// A print run ends after this many status packets (default 3); the sheets it reports are its copies.
void bd_copier1_run_length(bd_copier1 *c, int status_packets);
// Refuse the next print start (answer with value 0 instead of an accepting packet).
void bd_copier1_refuse_print(bd_copier1 *c, int on);

// ---- What happened ----
// The card's packets as values: how many (of all kinds), and the i-th one (length; 0 past the end).
int bd_copier1_count(bd_copier1 *c);
int bd_copier1_nth(bd_copier1 *c, int i, int *values, int cap);
// The raw first byte of the card's i-th packet (-1 past the end).
int bd_copier1_nth_raw(bd_copier1 *c, int i);
int bd_copier1_mode(bd_copier1 *c);        // the copier mode set last (-1: none)
int bd_copier1_printing(bd_copier1 *c);    // a print run is under way
int bd_copier1_prints(bd_copier1 *c);      // print starts accepted
int bd_copier1_scans(bd_copier1 *c);       // scan starts accepted
int bd_copier1_stops(bd_copier1 *c);       // stop requests received
int bd_copier1_connected(bd_copier1 *c);   // the card answered the hello
