// Shared by the fuzz targets that run script code: the library pieces an interpreter needs, a
// printer device that records pages without rendering them, and the interpreter started afresh
// for each input under a step budget without the standard files.
#pragma once
#include "pfvra/api/api_private.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/paint.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"

namespace script_fuzz {

inline device_record dev;
inline int rec_page(device_record *, int, const char *) { return 1; }
inline int rec_end(device_record *, int *) { return 1; }
inline int rec_destroy(device_record *) { return 1; }
inline const device_ops ops = {rec_page, nullptr, rec_end, nullptr, nullptr, rec_destroy, nullptr};
// Pages reach the recording device as a begin and an end: the renderer is not what is fuzzed here.
inline int rec_render(qel_obj *, const char *name)
{
    return dev.ops->begin_page(&dev, 0, name) && dev.ops->end_page(&dev, nullptr);
}

inline device_record *rec_open(int, void *, void *)
{
    dev = device_record{};
    dev.ops = &ops;
    return &dev;
}

}  // namespace script_fuzz

// The library once, with the recording device as "testdev".
inline void script_fuzz_start(void)
{
    if (rip.pool)
        return;
    if (msqm_init(&w32_chunk_hooks) != 0 || !fs_chains_init() || !lfile_init() || !pri_registry_init() ||
        !pri_register_device("testdev", "printer", script_fuzz::rec_open, nullptr, nullptr) || !csc_init() ||
        !csc_render_init() || !shared_tables_init())
        __builtin_trap();
    // Pages draw under graphics states of their own colour space; no card is opened for them (the
    // caller keeps it, and there is none).
    api.render_mode = 2;
    kvf_set_page_renderer(script_fuzz::rec_render);
}

// A fresh interpreter for one input: no standard files, at most `steps` steps.
inline void script_fuzz_interp_start(u64 steps)
{
    if (!kvf_interp_start())
        __builtin_trap();
    qel_obj *g = qel_global_statics();
    for (const char *n : {"stdin", "stdout", "stderr"})
        qel_unset_name(g, n);
    qel_set_step_budget(steps);
}

// Ends the input's interpreter; no device may be left open.
inline void script_fuzz_interp_stop(void)
{
    if (pri_current_device())
        __builtin_trap();
    err_clear();
    qel_set_step_budget(0);
    kvf_interp_stop();
}
