// The second-generation protocol's state, shared by its modules.  Everything below the three
// handles is guarded by the state mutex, except where a field says otherwise.
#pragma once
#include <atomic>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_paper.h"
#include "pfvra/ipu2/ipu_status.h"
#include "pfvra/os/os.h"

#define IPU2_IDENTITY_LEN 18
#define IPU2_STATUS_LEN 30
#define IPU2_PAPER_LEN 14
#define IPU2_PENDING_LEN 128

struct ipu2_job_params {
    int copies, manual_feed, paper_deck, input_tray, demand;
    char paper_type[16];
    f32 paper_height, paper_width;
    int media, finishing, staple, balance[4], intent;   // balance: c, m, y, k
};

struct ipu2_state_t {
    HANDLE exchange, state, event;
    int address;
    u8 identity[IPU2_IDENTITY_LEN];
    u32 identity_len;
    // Identity fields
    int model, duplex, bypass, trays, sort_bins, staple_limit, deck, sources, sorter, staple_kinds;
    u8 status[IPU2_STATUS_LEN], paper[IPU2_PAPER_LEN];
    int valid;
    int job_kind, page_flag;
    char pending[IPU2_PENDING_LEN];   // empty: none
    int sheets_counted, duplex_count, counter_seen, first_page;
    int planes_per_page, expected_passes;
    int stop_sent;                    // a stop went out for the print run under way (exchange mutex)
    ipu2_job_params job;
    const ipu_paper_table *tables;
    pri_paper chosen;                 // the paper choose_paper picked
    int chosen_code_word;
};

extern ipu2_state_t ipu2;
extern std::atomic<int> ipu2_rwup;    // render-while-printing mode (any thread)
extern std::atomic<int> ipu2_pairing_flag;
// The copier went quiet: the connection's last status request got no reply, or the one under way
// has waited over a second for it (any thread).  A job that gives up on such a copier does not
// wait for it: its stop would not be heard, and the link thread holds the exchange until its own
// wait for a reply runs out (IPU2_EXCHANGE_MS).
int ipu2_copier_quiet(void);
// The exchange mutex for a job that gives up: taken as soon as the copier's exchange under way is
// over; a quiet copier's is waited for about a second at most (then 0, nothing raised).
int ipu2_lock_exchange_giving_up(void);

// Mutexes: 1 when taken; 0 after raising 905005 / 905006.
int ipu2_lock_exchange(void);
int ipu2_lock_state(void);
inline void ipu2_unlock_exchange(void) { os_mutex_release(ipu2.exchange); }
inline void ipu2_unlock_state(void) { os_mutex_release(ipu2.state); }
// Waits for the next stored status (resets the event under the state mutex, then waits until it
// comes or the job is aborted, ipu_wait_event); 1, or 0 after raising.  Called with neither mutex
// held.
int ipu2_wait_change(void);
// The abort check of the job operations: 1 (and 100000 raised) when an abort is requested.
int ipu2_aborted(void);
// The decoded view of the state for the status rules (state mutex held).
ipu2_status_view ipu2_view(void);
int ipu2_busy_locked(void);
int ipu2_in_order_locked(void);
void ipu2_set_pending(const char *text);   // null clears
// One command packet of n values with its 1-byte (or longer) reply; 1 when positive.
int ipu2_command(const u8 *values, u32 n, u8 *reply, u32 cap, u32 *len);
// Card register 0: clear then set bits.
void ipu2_reg0(u32 clear, u32 set);
