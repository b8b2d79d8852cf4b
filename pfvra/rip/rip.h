// The library's start-up and shutdown and its identification.
//
// Start-up runs one table of steps in a fixed order (rip_init); each step that has a stop
// function is undone by rip_exit in the mirror order.  A start-up that fails part way undoes the
// steps that ran, closes the standard streams and destroys the pool it made, so that a later
// PF_init starts from scratch.
#pragma once
#include "pfvra/base/pf_types.h"
#include "include/pfvra11/pf_start.h"  // the exported start-up, shutdown and identification

#define ERR_RIP_STD_STREAMS 1202002    // the standard streams cannot be made
#define ERR_RIP_SCREEN_KEY 1202003     // the key for the default screen files is too long


// Module start-up and shutdown (called by PF_init and PF_exit only)
int rip_init(void);
void rip_exit(void);

// Start-up steps, by name, in the order they run (for diagnostics and tests).
i32 rip_step_count(void);
const char *rip_step_name(i32 index);
// Test seam: makes the step with this index fail as if it had run out of memory (-1: none).
void rip_fail_step(i32 index);

const char *rip_platform_name(void);
f64 rip_platform_number(void);

// Copies a path turning each '/' into '\'; one leading '/' becomes "\\", a leading "//" is
// dropped.  out must hold strlen(in) + 2 bytes.
void w32_path_from_slashes(const char *in, char *out);
