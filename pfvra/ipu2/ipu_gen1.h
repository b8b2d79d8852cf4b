// The first-generation copier controller protocol, for older copiers.  It fills the same operation
// table and uses the same packet coding and link port as the second generation, but the roles are
// turned round: the copier sends its status unasked, over and over, and the card answers every
// packet.  Commands from the card ride on its answers to the copier's status packets.
//
// Card packets (values): hello reply 32, 60, 102, 0, 0; acknowledgement 32, b, 64, 1, 0, 124, 120
// (b carries the copier mode bits); plain acknowledgement one byte raw 0; error answer one byte
// raw 0x80 (0x90 for an over-long packet) plus 0x04 / 0x02 / 0x08 for line errors 0x40 / 0x80 /
// 0x100; extended acknowledgement: the acknowledgement with value 16 added to its second value
// and the continuation bit on its last byte, followed by request values (stop 64; print start 72,
// then 80, copies, source, colour, 1, pairing x 8; scan start 96, 1, 31; copier mode 73, then in
// turn the status bits with raw 0x80, m, m + 32).
//
// Copier packets (raw first byte): hello 3, status 17 (at most 19 bytes kept), counter report 129
// (value 1: sheets counted), stop request pending 161 (also the accepting answer to a print start:
// it is told apart by who receives it, the connection or the command waiting for its answer, which
// holds the exchange mutex meanwhile).
//
// Threads and locks as in the second generation: an exchange mutex around packet exchanges, a
// state mutex around the decoded status and job variables (exchange first), a manual-reset status
// event signalled at every stored status.
#pragma once
#include "pfvra/ipu2/ipu_ops.h"

#define IPU1_STATUS_LEN 19
#define IPU1_RECEIVE_ROOM 20
#define IPU1_PROBE_HELLO_MS 1000
#define IPU1_WAIT_MS 10000
#define IPU1_UNKNOWN_LIMIT 10

// Errors of the first generation (the second generation's codes where the two agree).
#define IPU1_ERR_MODE_SEND 403001     // the copier mode could not be sent
#define IPU1_ERR_MODE_ANSWER 403002   // the copier's packets did not let the copier mode through
#define IPU1_ERR_RECEIVE 402006       // a packet from the copier could not be received

int ipu1_start(void);
void ipu1_stop(void);
const copier_protocol_ops *ipu1_probe(void);
// Stores a status packet (at most 19 bytes kept, the rest read as 0) and signals the status event;
// state mutex held.
int ipu1_post_status(const u8 *status, u32 len);
extern const copier_protocol_ops ipu1_ops;
// Render-while-printing mode: a stop is asked once per job while a print runs.
void ipu1_set_render_while_printing(int on);
