// The copier status text: one small text of "key: value" lines that every user of the system
// reads (the port monitor maps it to printer and job status, the scanner source and the
// diagnostics test it for operator conditions), in this order:
//
//   printer-mode: none|idle|printing|scanning|wait|operator|service
//   wait-detail: warming-up|busy
//   operator-detail: words ...
//   service-detail: words ...
//   paper-sources: entries ...
//   printer-properties: ...            (second generation)
//
// A line whose value is empty is left out.  The protocols build it from their last decoded status
// (the views below, read under the protocol's state mutex), the link manager answers it, or one
// of its two fallback texts, as a provider of the status registry.  The same values go field by
// field to a visitor.
//
// Status bytes are the raw bytes of the copier's reply: bit 0 of every byte is the packet's
// framing bit, values sit in bits 7 to 1.  A reply shorter than the decoders read is taken as if
// padded with zeros.
#pragma once
#include "pfvra/ipu2/ipu_ops.h"
#include "pfvra/ipu2/ipu_paper.h"

#define IPU_JOB_NONE 0
#define IPU_JOB_PRINTING 1
#define IPU_JOB_SCANNING 2

// Smallest buffers that get a text (smaller ones get an empty text and 0).
#define IPU_LINK_TEXT_MIN 100
#define IPU1_TEXT_MIN 300
#define IPU2_TEXT_MIN 500
// Values are built in a buffer of this size: words that would not fit are left out.
#define IPU_VALUE_SIZE 256

// What the second generation's text is built from.
struct ipu2_status_view {
    int valid;                       // a status reply of the current connection is held
    const u8 *status;                // the status block (30 bytes)
    u32 status_len;
    const u8 *paper;                 // the paper status (14 bytes)
    u32 paper_len;
    const u8 *identity;              // the identity reply (18 bytes)
    u32 identity_len;
    int job_kind;                    // IPU_JOB_
    const char *pending;             // a pending operator message, or null
    const ipu_paper_table *tables;   // the job's paper tables (null: set A)
};

// What the first generation's text is built from: its status packet (19 bytes kept).
struct ipu1_status_view {
    int valid;
    const u8 *status;
    u32 status_len;
    int job_kind;
    const char *pending;
};

// The texts; answer the length (0 and an empty text below the minimum size).
int ipu2_status_text(const ipu2_status_view *v, char *out, int room);
int ipu1_status_text(const ipu1_status_view *v, char *out, int room);
// The same values, one visitor call per present line; 1, or 0 when the visitor answers 0.
int ipu2_status_fields(const ipu2_status_view *v, ipu_field_visitor visitor, void *user);
int ipu1_status_fields(const ipu1_status_view *v, ipu_field_visitor visitor, void *user);
// The name of paper source i (0-based) of a copier model with that many trays ("unknown" past the
// names of its row).
const char *ipu2_source_name(int model, int trays, int source);
// The decoded conditions the answers and the text share.
int ipu2_in_order(const ipu2_status_view *v);
int ipu2_busy(const ipu2_status_view *v);
int ipu1_in_order(const ipu1_status_view *v);
int ipu1_busy(const ipu1_status_view *v);

// The link manager's side: whether a connection runs, the message for callers that wait for a
// copier that does not answer ("connect-printer"), and the status provider that answers the
// current table's text or one of the two fallback texts:
//   "printer-mode: none\n" with no connection, and
//   "printer-mode: operator\noperator-detail: <message>\n" while callers wait.
void ipu_link_set_connected(int connected);
void ipu_link_set_waiting(const char *message);   // null clears; the text is copied
int ipu_status_text(int level, i64 now, char *out, int room);
// Registers and removes ipu_status_text with the status registry.
int ipu_status_register(void);
int ipu_status_unregister(void);
