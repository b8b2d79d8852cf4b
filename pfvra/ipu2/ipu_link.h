// The copier link manager: owns the card's connection to the copier on copier boards.  Its link
// thread (the board worker thread) probes the two controller protocols in turn, publishes the
// operation table of the one that answered and runs its connection until the link drops; print
// and scan jobs take the link through the manager, which makes them wait until a connection
// runs.  It also answers the copier status text as a status provider.
//
// Threads: the link thread, the job thread and any thread asking for status come here.  Every
// field is guarded by the link mutex, which is never held while a protocol operation talks to the
// copier (status_text and status_field take the protocol's state mutex inside it: link mutex
// first).  The current table changes only while no caller holds the link.
#pragma once
#include "pfvra/ipu2/ipu_ops.h"

#define IPU_ERR_PROBE_STATE 905002
#define IPU_ERR_LINK_MUTEX_MAKE 905007
#define IPU_ERR_LINK_MUTEX 905008
#define IPU_ERR_LINK_EVENT_MAKE 908010
#define IPU_ERR_LINK_EVENT_RESET 908011
#define IPU_ERR_LINK_WAIT 908012

int ipu_link_start(void);
void ipu_link_stop(void);
int ipu_link_acquire(void);
void ipu_link_release(void);
int ipu_link_begin_job(void);
// Ends the job and lets the link go: 0 with the error when the copier's end of the job failed.
int ipu_link_end_job(void);
// Ends a job whose printing failed: as ipu_link_end_job, without waiting for the operator to take
// out the sheets the job left in the copier (the job's error is what the user hears).
int ipu_link_end_failed_job(void);
int ipu_link_status_fields(ipu_field_visitor visitor, void *user);
int ipu_scan_page(int mode, int half_resolution, const char *feeder_text, int page_number, int *feeder_state,
                  int short_page);
int ipu_link_set_scan_mode(int mode);
// Whether the copier stopped a scan under way: 0 when nothing stops it, else the error of the
// condition shown (a jammed or open document handler, an open door ...).  Nothing is raised.
// Called while the link is held.
int ipu_scan_condition(void);
// Abandons the card's queued work (si_abort) while the link is held.  The board reset clears the
// copier link's set-up, so the connection running now is over.
int ipu_link_abort_card(void);
// What the link manager does after every board reset of the card layer (it registers for them
// while it runs): the board's copier set-up is made again (ipu_link_set_reconfigure's routine, in
// the scan mode in force) and the link's waiting packet requests are cancelled, so that the
// connection ends at once and the next probe sets the link up again.
int ipu_link_card_reset(void);
int ipu_link_scan_mode(void);
// Render-while-printing's end: on 1 the running protocol stops a print run of the copier once the
// card's pass counter leaves a sheet's boundary (the copier, printing until stopped, started a
// sheet the card will not feed).  The copier printer sets it when the card has sent all of a
// page's sheets and clears it once the run has ended.
void ipu_link_set_render_while_printing(int on);
unsigned ipu_link_thread(void *arg);

// The probes the link thread alternates (second generation first); a probe answers its table or
// null.  The defaults are the protocols' own; tests put fakes in.  A null probe never answers.
typedef const copier_protocol_ops *(*ipu_probe_fn)(void);
void ipu_link_set_probes(ipu_probe_fn second, ipu_probe_fn first);
// The board reconfiguration of ipu_link_set_scan_mode (default si_init_zamo).
void ipu_link_set_reconfigure(int (*fn)(int scanning));
