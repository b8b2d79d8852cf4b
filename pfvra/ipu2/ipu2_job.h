// The second-generation protocol's operations, by module: the connection (ipu2.cpp), the print
// job and page flow (ipu2_job.cpp) and scanning (ipu2_scan.cpp).  Their contracts are the slots of
// copier_protocol_ops.
#pragma once
#include "pfvra/ipu2/ipu_ops.h"

void ipu2_run_session(void);
int ipu2_begin_job(void);
int ipu2_end_job(void);
// The job that ends next failed (its device says so before it ends the job): its end waits for no
// operator to take out the fronts it left in the duplex tray, whose backs will not come.
void ipu2_job_failed(void);
int ipu2_choose_paper(f32 x_res, f32 y_res, i32 *width, i32 *height, i32 *left, i32 *top, f64 *matrix,
                      f32 *paper_size);
int ipu2_begin_page(void);
int ipu2_finish_page(void);
int ipu2_print_page(copier_job *job, int toner_mask, int *pairing, int sheets, int low_resolution, int duplex_side,
                    int reprint_allowed, int *started, int eject, int, int);
int ipu2_abort(void);
int ipu2_resync(void);
int ipu2_scan_page(int mode, int half_resolution, const char *feeder_text, int page_number, int *feeder_state,
                   int short_page);
int ipu2_print_page_alt(copier_job *job, int toner_mask, int pairing, int *passes, int phase, int eject, int, int);
int ipu2_count_query(void);
int ipu2_max_copies(int *flag);
int ipu2_paper_allowed(f32 width, f32 height);

// The colour code of a 4-bit toner mask in the print set-up (-1 for masks the copier cannot print).
int ipu2_colour_code(int toner_mask);
// Builds the 22 values of the print set-up for the job's state (state mutex held).
void ipu2_setup_packet(u8 values[22], int copies, int source, int side_code, int eject, int toner_mask, int pairing);
