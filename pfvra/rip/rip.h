// The library's start-up and shutdown, its identification, the generic font map and the hooks
// through which the script host starts and stops the interpreter.
//
// Start-up runs one table of steps in a fixed order (rip_init); each step that has a stop
// function is undone by rip_exit in the mirror order.  A start-up that fails part way undoes the
// steps that ran, closes the standard streams and destroys the pool it made, so that a later
// PF_init starts from scratch.
#pragma once
#include "pfvra/general/pf_types.h"
#include "include/pfvra11/pf_start.h"  // the exported start-up, shutdown and identification

struct typeface_list;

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
const char *rip_software_name(void);
f64 rip_software_number(void);

// Copies a path turning each '/' into '\'; one leading '/' becomes "\\", a leading "//" is
// dropped.  out must hold strlen(in) + 2 bytes.
void w32_path_from_slashes(const char *in, char *out);

// The generic font map: 12 generic fonts (Times New Roman, Arial, Courier New in regular, bold,
// italic, bold italic), each a typeface list of candidates searched in order.
#define RIP_GENERIC_FONTS 12
#define RIP_FONT_CANDIDATES 22
const char *rip_font_candidate(i32 index);                   // "[font]..." description
typeface_list *rip_font_map_get(i32 index);                  // one reference added; null outside
int rip_font_map_build(i32 index, typeface_list **out);      // a new list (one reference)
void rip_font_map_free(void);                                // drops the cached lists

// The interpreter's start and stop, filled in by the script host.  Start answers 0 on success.
struct stream;
typedef int (*rip_interp_start_fn)(stream *in, stream *out, stream *err, int flags, void *host_args);
typedef void (*rip_interp_stop_fn)(void);
void rip_set_interp_hooks(rip_interp_start_fn start, rip_interp_stop_fn stop);
int rip_interp_start(stream *in, stream *out, stream *err, int flags, void *host_args);
void rip_interp_stop(void);
