// Fuzz target: whole jobs (sections, inline data, builtins) through PF_parse on a recording
// device.  Each input runs under a step budget in a fresh interpreter that may open no file, with
// no standard files; every run must end with an answer, leave no device open and free what it
// took.
#include <cstring>

#include "pfvra/api/api_private.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/fschain.h"
#include "pfvra/gob/paint.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/rip/rip_state.h"
#include "pfvra/sqm/pool.h"

namespace {

device_record dev;
int rec_page(device_record *, int, const char *) { return 1; }
int rec_end(device_record *, int *) { return 1; }
int rec_destroy(device_record *) { return 1; }
const device_ops ops = {rec_page, nullptr, rec_end, nullptr, nullptr, rec_destroy, nullptr};
// Pages reach the recording device as a begin and an end: the renderer is not what is fuzzed here.
int rec_render(qel_obj *, const char *name)
{
    return dev.ops->begin_page(&dev, 0, name) && dev.ops->end_page(&dev, nullptr);
}

device_record *rec_open(int, void *, void *)
{
    dev = device_record{};
    dev.ops = &ops;
    return &dev;
}

struct input {
    const uint8_t *data;
    size_t size, at;
};

int read_fn(void *buf, int size, int count, void *user)
{
    input *in = (input *)user;
    size_t n = (size_t)size * (size_t)count;
    if (n > in->size - in->at)
        n = in->size - in->at;
    if (n)
        memcpy(buf, in->data + in->at, n);
    in->at += n;
    return (int)(n / (size_t)size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool) {
        if (msqm_init(&w32_chunk_hooks) != 0 || !fs_chains_init() || !lfile_init() || !pri_registry_init() ||
            !pri_register_device("testdev", "printer", rec_open, nullptr, nullptr) || !csc_init() ||
            !csc_render_init() || !shared_tables_init())
            __builtin_trap();
        // Pages draw under graphics states of their own colour space; no card is opened for
        // them (the caller keeps it, and there is none).
        api.render_mode = 2;
        kvf_set_page_renderer(rec_render);
        kvf_confine("", "");  // no file may be opened by a fuzz input
    }
    if (size > 1 << 16)
        return 0;
    if (!kvf_interp_start())
        __builtin_trap();
    qel_obj *g = qel_global_statics();
    for (const char *n : {"stdin", "stdout", "stderr"})
        qel_unset_name(g, n);
    qel_set_step_budget(50000);
    input in{data, size, 0};
    int r = PF_parse(read_fn, nullptr, &in, 1);
    if (!r && !err_pending())
        __builtin_trap();
    if (pri_current_device())
        __builtin_trap();
    err_clear();
    qel_set_step_budget(0);
    kvf_interp_stop();
    return 0;
}
