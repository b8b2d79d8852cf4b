// The copier protocol operation table: the contract between the copier link manager and the
// copier printer and scanner devices on one side and a copier controller protocol on the other.
// Each protocol generation provides one constant table; its probe returns it when the copier
// answers, and the link manager publishes it as the current table.
//
// Results are 1/0 unless a slot says "answer"; a 0 has raised an error.  Operations that talk to
// the copier honour abort_requested (they raise 100000 and return 0 when it is set).
//
// Threads: run_session runs on the link thread beside every other operation; each operation
// takes the protocol's own exchange and state mutexes (exchange first), never the link mutex.
// The current table is replaced only while no caller holds the link, so a device that holds the
// link reads it without a lock.
#pragma once
#include "pfvra/base/pf_types.h"

struct copier_job;

// Receives one status line: key without colon, value without line feed, then 0, 0.
typedef int (*ipu_field_visitor)(void *user, const char *key, const char *value, int, int);

// The 25 slots, in this order.
struct copier_protocol_ops {
    void (*run_session)(void);                                      // 0 until the connection ends
    int (*begin_job)(void);                                         // 1
    int (*end_job)(void);                                           // 2
    int (*choose_paper)(f32 x_res, f32 y_res, i32 *width, i32 *height, i32 *left, i32 *top, f64 *matrix,
                        f32 *paper_size);                           // 3 paper_size: two floats, mm
    int (*begin_page)(void);                                        // 4
    int (*finish_page)(void);                                       // 5
    int (*print_page)(copier_job *job, int toner_mask, int *pairing, int sheets, int low_resolution,
                      int duplex_side, int reprint_allowed, int *started, int eject, int, int);  // 6
    int (*abort)(void);                                             // 7
    int (*resync)(void);                                            // 8
    int (*scan_page)(int mode, int half_resolution, const char *feeder_text, int page_number, int *feeder_state,
                     int short_page);                               // 9
    int (*ready_for_page)(void);                                    // 10 answer
    int (*job_under_way)(void);                                     // 11 answer
    int (*copier_in_order)(void);                                   // 12 answer
    int (*state_query)(void);                                       // 13 answer
    int (*wait_change)(void);                                       // 14
    int (*print_page_alt)(copier_job *job, int toner_mask, int pairing, int *passes, int phase, int eject, int,
                          int);                                     // 15
    int (*count_query)(void);                                       // 16 answer
    int (*max_copies)(int *flag);                                   // 17 answer
    int (*constant)(void);                                          // 18 answer
    int (*state_value)(void);                                       // 19 answer
    int (*map_code)(int toner_mask);                                // 20 answer
    int (*paper_allowed)(f32 width, f32 height);                    // 21 answer
    int (*status_text)(int level, i64 now, char *out, int room);    // 22 length; a status provider
    int (*status_field)(ipu_field_visitor visitor, void *user);     // 23
    int (*capability)(int question);                                // 24 answer
};

#define IPU_SLOT_COUNT 25

// Capability questions.
#define IPU_CAP_DUPLEX 0
#define IPU_CAP_RENDER_WHILE_PRINTING 1
#define IPU_CAP_NO_PAIRING_FOR_THREE 2
#define IPU_CAP_NO_REPRINT 3
#define IPU_CAP_MODEL_4_OR_6 4
#define IPU_CAP_LINK_ERRORS_TOLERATED 5
#define IPU_CAP_HALF_WIDTH_COLOUR_SCAN 6
#define IPU_CAP_FEEDER_7 7
#define IPU_CAP_FEEDER_8 8
#define IPU_CAP_FEEDER_9 9

// The name of each slot, in slot order (for logs and tests).
extern const char *const ipu_slot_names[IPU_SLOT_COUNT];

// map_code of both generations: a 4-bit toner selection to the copier's code (0 -> 15, 1 to 8
// unchanged, 9 to 15 -> 15).
int ipu_map_code(int toner_mask);

// The current table.  The link manager replaces it (only while no caller holds the link); the
// devices read it while they hold the link.  Null: no protocol connected.
void ipu_set_current_table(const copier_protocol_ops *table);
const copier_protocol_ops *ipu_current_table(void);
