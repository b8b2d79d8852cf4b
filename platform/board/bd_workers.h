// The pixel engine's worker threads: the card's hardware works on a command's pixels in parallel,
// and so may the simulation.  A command whose pixels are independent of each other hands its
// range to bd_par_for, which cuts it into chunks that the workers and the calling thread take in
// turn; each pixel is computed as it would be alone, so the result does not depend on how many
// threads there are.
#pragma once
#include <cstdint>

// Runs fn(ctx, lo, hi) over [0, n) in chunks of at least grain items (whole multiples of grain,
// but for the last), on the workers and the caller, and returns once every chunk is done.  With
// no workers, or n below two grains, the caller runs fn(ctx, 0, n) itself.  fn must not take
// the board's or the frame lock: the caller holds them.
void bd_par_for(uint32_t n, uint32_t grain, void (*fn)(void *ctx, uint32_t lo, uint32_t hi), void *ctx);

// Worker threads besides the calling one, at most 3: the count set here, else the environment
// variable PF_CARD_WORKERS, else none.  A page's commands are scanlines of a few thousand pixels
// that the card thread finishes in microseconds; handing halves of them to other threads cost
// more than it saved on the whole-page benchmark (bench/job_page.cpp), even on 8 processors, so
// the card works alone unless asked.  Setting a count stops the old workers and starts the new
// ones when next needed; -1 goes back to the default.
int bd_pixel_workers(void);
void bd_set_pixel_workers(int n);
// Commands split among workers so far (in this process).
uint64_t bd_par_jobs(void);
