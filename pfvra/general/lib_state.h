// The one library state per process, zero at load.  Fields are grouped by the module that owns
// them; modules whose state is private to them keep it in their own file-level records instead.
//
// Threads: the library is called from one thread at a time.  Only abort_requested and paused are
// written from other threads (the abort and pause exports) and read by the render loop, the card
// and the copier waits: they are atomics, stored with release and loaded with acquire.
#pragma once
#include <atomic>

#include "pfvra/base/pf_types.h"
#include "pfvra/general/err.h"

struct pool;
struct stream;
struct layer;

typedef int (*rip_progress_fn)(int percent, void *user);

struct lib_state {
    // Start-up
    i32 initialised;
    void *module_handle;
    u32 alloc_granularity;
    char *library_dir;          // pool string or null; computed on first use
    i32 interp_started;
    const char *platform_name;
    f64 platform_number;
    char screen_files[2][32];
    i32 local_encoding;
    i32 local_encoding_kind;
    i32 local_encoding_param;

    // Memory, streams, files
    struct pool *pool;
    stream *std_in;
    stream *std_out;
    stream *std_err;
    layer *general_chain;
    layer *system_chain;

    // Errors
    err_state err;

    // Rendering control
    std::atomic<i32> abort_requested;
    std::atomic<i32> paused;
    rip_progress_fn progress_fn;
    void *progress_user;
    i32 progress_enabled;
    int (*caller_progress)(int percent, const char *page_name);  // the caller's function, or null

    // Start-up bookkeeping: whether PF_init made the pool, and how many start-up steps ran
    i32 made_pool;
    i32 steps_done;
};

extern lib_state rip;

// The folder of the library's own module, without the trailing backslash: computed on first
// use, null when the module's file name holds no folder (or, with the out-of-memory error, when
// the pool fails).  The entry point records the module handle; without one the handle is the
// platform's own for the library.
const char *rip_library_dir(void);
void rip_library_dir_free(void);

// The software's name and version, for the files that record what wrote them.
const char *rip_software_name(void);
f64 rip_software_number(void);

// Flags shared with other threads.
inline int rip_aborted(void) { return rip.abort_requested.load(std::memory_order_acquire); }
inline void rip_set_abort(int v) { rip.abort_requested.store(v, std::memory_order_release); }
inline int rip_paused(void) { return rip.paused.load(std::memory_order_acquire); }
inline void rip_set_paused(int v) { rip.paused.store(v, std::memory_order_release); }
