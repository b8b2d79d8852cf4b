// Shared by the colour fuzz targets: the library pieces a load by name needs, the input as a
// memory file, and a row of pixels through a converter.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"

// Starts the pool, the file chains and the memory files on first use; registers the input as a
// memory file whose name goes to name (32 bytes).  False when it cannot be registered.
inline bool csc_fuzz_input(char *name, const uint8_t *data, size_t size)
{
    if (!rip.pool) {
        msqm_init(&w32_chunk_hooks);
        fs_chains_init();
        mfile_init();
    }
    err_clear();
    const void *block = data;
    int len = (int)(size < (1u << 24) ? size : 1u << 24);
    if (!mfile_register(name, 1, &block, &len))
        return err_clear(), false;
    return true;
}

// Converts 16 pixels through the converter (compiling it on first use).
inline void csc_fuzz_convert_row(csc_converter *c)
{
    u8 in[CSC_CHANNELS][16], out[CSC_CHANNELS][16];
    const u8 *ip[CSC_CHANNELS];
    u8 *op[CSC_CHANNELS];
    for (int ch = 0; ch < CSC_CHANNELS; ch++) {
        for (int i = 0; i < 16; i++) in[ch][i] = (u8)(i * 17 + ch * 40);
        ip[ch] = in[ch];
        op[ch] = out[ch];
    }
    csc_convert(c, 16, ip, op, 1, 1);
}

// Converts 16 colours one at a time in floating point, without compiling: points spread over
// the input bounds, and a few far outside them, which must convert to numbers or be refused.
inline void csc_fuzz_convert_colours(csc_converter *c)
{
    static const f32 far[] = {1e30f, -1e30f, 1e6f, -2.0f};
    for (int i = 0; i < 16; i++) {
        f32 in[CSC_CHANNELS] = {}, out[CSC_CHANNELS];
        for (int ch = 0; ch < c->in_count && ch < CSC_CHANNELS; ch++) {
            const csc_bound b = c->in_bounds[ch];
            in[ch] = i < 12 ? b.min + (b.max - b.min) * (f32)((i * 5 + ch * 3) % 12) / 11.0f : far[(i + ch) % 4];
        }
        if (csc_convert_colour(c, in, out))
            for (int ch = 0; ch < c->out_count && ch < CSC_CHANNELS; ch++)
                if (!(out[ch] == out[ch]))
                    __builtin_trap();  // a conversion that succeeds gives numbers
        err_clear();
    }
}

// Removes the memory file and what the loads left in the shared caches.
inline void csc_fuzz_done(const char *name)
{
    mfile_remove(name);
    csc_space_cache_free();
    err_clear();
}
