// Fuzz target: whole jobs (sections, inline data, builtins) through PF_parse on a recording
// device.  Each input runs under a step budget in a fresh interpreter that may open no file, with
// no standard files; every run must end with an answer, leave no device open and free what it
// took.
#include <cstring>

#include "fuzz/script_fuzz.h"

namespace {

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
        script_fuzz_start();
        kvf_confine("", "");  // no file may be opened by a fuzz input
    }
    if (size > 1 << 16)
        return 0;
    script_fuzz_interp_start(50000);
    input in{data, size, 0};
    int r = PF_parse(read_fn, nullptr, &in, 1);
    if (!r && !err_pending())
        __builtin_trap();
    script_fuzz_interp_stop();
    return 0;
}
