// The second-generation copier controller protocol: the card asks and the copier answers, in
// short packets over the card's copier link.
//
// Packets: each byte carries one 7-bit value in bits 7 to 1; bit 0 is 1 on every byte but the
// last.  Numbers wider than 7 bits go as two values, low 7 bits first.  The first value of a
// command is its code; bit 7 of a reply's first byte set means a negative answer.
//
// The link port is everything the protocol needs of the card: the packet channel, the card
// registers, the ping-pong pass counter, the board worker thread's sleep, the copier transfers'
// abort.  The card binding goes through the card OS layer and the board view; tests bind it to
// the simulated copier.
//
// Threads: run_session polls on the link thread while the job operations run on the rendering
// thread.  An exchange mutex serialises packet exchanges, a state mutex guards the decoded status
// and the job variables (exchange mutex first when both are held), and a manual-reset status
// event is signalled whenever fresh status is stored.
#pragma once
#include "pfvra/ipu2/ipu_ops.h"

// Receive results (the card OS layer's packet flags).
#define IPU2_RX_TIMEOUT 0x01
#define IPU2_RX_LINK 0x0c          // the request failed: the link is unusable
#define IPU2_RX_FAILED 0x13        // time-out, failure or an over-long reply
#define IPU2_RX_TOO_LONG 0x10
#define IPU2_RX_MORE 0x20
#define IPU2_RX_CORRUPT 0x1c0      // line errors recorded for this reply
#define IPU2_TX_FAILED 0x1000      // (exchange) the command could not be sent

#define IPU2_EXCHANGE_MS 10000
#define IPU2_PROBE_REPLY_MS 1000

// Errors of the protocol and the link.
#define IPU2_ERR_STATE_MUTEX_MAKE 905002
#define IPU2_ERR_EXCHANGE_MUTEX_MAKE 905003
#define IPU2_ERR_EXCHANGE_MUTEX 905005
#define IPU2_ERR_STATE_MUTEX 905006
#define IPU2_ERR_EVENT_MAKE 908002
#define IPU2_ERR_ID_TABLE 400003
#define IPU2_ERR_BALANCE 403003
#define IPU2_ERR_STOP 403004
#define IPU2_ERR_CONDITIONS 403005
#define IPU2_ERR_SETUP 403006
#define IPU2_ERR_STAPLE 403007
#define IPU2_ERR_MODE 403008
#define IPU2_ERR_SCANNER_PREP 403009
#define IPU2_ERR_FINISHING 403010
#define IPU2_ERR_SCAN 403011
#define IPU2_ERR_SOURCE_QUERY 403012
#define IPU2_ERR_FEEDER_STATUS 403013
#define IPU2_ERR_SCAN_STOPPED 403020   // a condition the copier shows stopped a scan under way
#define IPU2_ERR_MODEL_BOARD 302008
#define IPU2_ERR_PAPER_SIZE 1301017
#define IPU2_ERR_NO_PAPER 1301021    // the job gave no paper_width or paper_height
#define IPU2_ERR_MANUAL_DUPLEX 1301020
#define IPU2_ERR_SHEETS 1301220
#define IPU2_ERR_FEEDER_JAM 200006
#define IPU2_ERR_FEEDER 200007
#define IPU2_ERR_SCANNER 200009
#define IPU2_ERR_FEEDER_STATE 200010
#define IPU_ERR_ABORT 100000
// Waits until the event (a protocol's status event) is signalled, looking at the job's abort every
// 100 ms: 1 when signalled, 0 with IPU_ERR_ABORT on an abort.  A copier that goes quiet or stops for a person leaves no wait without an end.
int ipu_wait_event(void *event);

struct ipu2_port {
    int (*send)(const u8 *raw, u32 n, u32 ms);        // 1 sent, 0 failed or timed out
    int (*receive)(u8 *buf, u32 *len, u32 ms);         // receive flags (0: a packet); *len in: room
    void (*flush)(void);                                // drop received packets
    u32 (*reg_read)(u32 r);                             // card register r
    void (*reg_write)(u32 r, u32 v);
    int (*sleep)(u32 ms);                               // 1 after ms, 0 when the thread must stop
    u32 (*pass_counter)(void);                          // ping-pong passes done
    int (*abort_transfers)(void);                       // the card's copier transfers
    int (*board_type)(void);
    u32 (*board_param)(void);                           // 7-bit value of the board's configuration
    // Null on the card: a wait for the next status sleeps until the connection posts one.  A port
    // of its own statuses (the fuzz targets) posts the next one here instead and answers 1, or 0
    // when it has none left; the wait then fails as a broken wait does.
    int (*next_status)(void);
};

// The card binding, and the port in use (the card binding unless a test sets another).
extern const ipu2_port ipu2_card_port;
void ipu2_set_port(const ipu2_port *port);
const ipu2_port *ipu2_port_get(void);

// ---- Packets ----
// Raw bytes of n values (each taken modulo 128); answers n.
u32 ipu2_encode(const u8 *values, u32 n, u8 *raw);
// The value at byte i of a reply of len bytes; 0 past its end.
inline u32 ipu2_at(const u8 *raw, u32 len, u32 i) { return i < len ? (u32)raw[i] >> 1 : 0u; }
inline void ipu2_put14(u8 *values, int at, u32 v)
{
    values[at] = (u8)(v & 127u);
    values[at + 1] = (u8)((v >> 7) & 127u);
}
// One exchange: send the command (values), receive its reply into reply (cap bytes; zero-filled
// past the reply's length, so decoders never read stale bytes).  Further queued replies are
// received in turn and the newest kept; an over-long reply is drained.  Answers the receive flags
// without IPU2_RX_MORE, or IPU2_TX_FAILED.
int ipu2_exchange(const u8 *values, u32 n, u8 *reply, u32 cap, u32 *len, u32 ms);
// The common check: no flag, a reply, a positive response byte.
inline int ipu2_positive(int flags, const u8 *reply, u32 len) { return flags == 0 && len > 0 && !(reply[0] & 0x80); }

// ---- The protocol ----
int ipu2_start(void);
void ipu2_stop(void);
const copier_protocol_ops *ipu2_probe(void);
int ipu2_post_status(const u8 *status, u32 status_len, const u8 *paper, u32 paper_len);
extern const copier_protocol_ops ipu2_ops;

// What the stored status says of a scan under way: 0 when nothing stops it (or there is no valid
// status to tell), else the error of the condition that does: IPU2_ERR_FEEDER_JAM the document
// handler jammed or open, IPU2_ERR_SCANNER its alarm, IPU2_ERR_SCAN_STOPPED any other operator or
// service condition.  Nothing is raised but a failed wait for the state mutex.
int ipu2_scan_condition(void);

// The copier printer's render-while-printing mode (a stop goes out when a pass count falls off a
// page boundary).
void ipu2_set_render_while_printing(int on);
// The board's flag word bit 0 (cleared when pairing is asked, set when the copier refuses it).
int ipu2_board_pairing_flag(void);

// ---- Copier ID handshake ----
int ipu2_idcheck_handshake(const u8 *identity, u32 len);
int ipu2_idcheck_set_lut(void);
int ipu2_idcheck_passed(void);
