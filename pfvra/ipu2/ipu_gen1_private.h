// The first-generation protocol's state and packet helpers, shared by its modules.  Everything
// below the three handles is guarded by the state mutex unless a field says otherwise.
#pragma once
#include <atomic>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_gen1.h"
#include "pfvra/ipu2/ipu_paper.h"
#include "pfvra/ipu2/ipu_status.h"
#include "pfvra/os/os.h"

// Raw first bytes of the copier's packets.
#define IPU1_HELLO 3
#define IPU1_STATUS 17
#define IPU1_COUNTER 129
#define IPU1_STOP_PENDING 161

struct ipu1_job_params {
    int manual_feed, input_tray, demand;   // input_tray: 1 upper, 2 lower, -1 any
    char paper_type[16];
    f32 paper_width, paper_height;
    int media;
};

struct ipu1_state_t {
    HANDLE exchange, state, event;
    u8 status[IPU1_STATUS_LEN];
    int valid, job_kind, page_flag;
    char pending[128];
    int sheets_counted;
    int stop_pending;    // a stop goes out with the next acknowledgement (exchange mutex)
    int stop_asked;      // a stop was asked in this job
    int mode_bits;       // value bits 0-3 of every acknowledgement's second value
    int planes_per_page, expected_passes, feeder_state;
    ipu1_job_params job;
    int chosen_code, chosen_source;   // paper code and source (1 upper, 2 lower, 0 manual) chosen
};

extern ipu1_state_t ipu1;
extern std::atomic<int> ipu1_rwup;

int ipu1_lock_exchange(void);
int ipu1_lock_state(void);
inline void ipu1_unlock_exchange(void) { os_mutex_release(ipu1.exchange); }
inline void ipu1_unlock_state(void) { os_mutex_release(ipu1.state); }
int ipu1_wait_change(void);
void ipu1_set_pending(const char *text);
ipu1_status_view ipu1_view(void);
// Status value i (bits 7-1 of raw byte i).
inline int ipu1_value(int i) { return i >= 0 && i < IPU1_STATUS_LEN ? ipu1.status[i] >> 1 : 0; }

// ---- Packets (exchange mutex held) ----
// Receives one packet (up to IPU1_RECEIVE_ROOM bytes, the newest when more are queued): the
// receive flags (0: a clean packet; IPU2_RX_MORE kept when another waits), *len its length.
int ipu1_receive(u8 *buf, u32 *len, u32 ms);
int ipu1_send_values(const u8 *values, u32 n);
int ipu1_send_ack(const u8 *request, u32 n);   // n = 0: the plain 7-value acknowledgement
int ipu1_send_plain(void);
void ipu1_send_error(int flags);
// Stores a status packet under the state mutex.
int ipu1_store_status(const u8 *packet, u32 len);
// Waits for the copier's next status packet (answering other packets with the plain
// acknowledgement, at most IPU1_UNKNOWN_LIMIT of them) and stores it; the caller answers it.
// 1, or 0 after raising (402006 for a receive failure, too many other packets).
int ipu1_next_status(void);

// The job operations (ipu_gen1_job.cpp).
int ipu1_begin_job(void);
int ipu1_end_job(void);
int ipu1_choose_paper(f32 x_res, f32 y_res, i32 *width, i32 *height, i32 *left, i32 *top, f64 *matrix,
                      f32 *paper_size);
int ipu1_begin_page(void);
int ipu1_finish_page(void);
int ipu1_print_page(copier_job *job, int toner_mask, int *pairing, int sheets, int low_resolution, int duplex_side,
                    int reprint_allowed, int *started, int eject, int, int);
int ipu1_abort(void);
int ipu1_resync(void);
int ipu1_scan_page(int mode, int half_resolution, const char *feeder_text, int page_number, int *feeder_state,
                   int short_page);
