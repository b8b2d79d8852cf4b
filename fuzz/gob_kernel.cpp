// Builds convolution, gradient and unsharp-mask nodes from arbitrary sizes, radii and matrices.
// Whatever the numbers, a call either builds a node whose kernel fits its fields and the kernel
// memory limit, or fails with a numbered error, and nothing stays alive afterwards.
#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob_filter.h"
#include "pfvra/gob/paint.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

static f64 number(const uint8_t *p)
{
    f64 v;
    memcpy(&v, p, sizeof v);
    return v;
}

static f64 point_fn(void *, f64 x, f64 y) { return 1 / (1 + x * x + y * y); }

static void check_node(const gob_node *n)
{
    if (n->node_class == GOB_COLOUR_OP && n->operation == GOB_OP_CONVOLUTION) {
        if (n->e.conv.w < 1 || n->e.conv.h < 1 || n->e.conv.w % 2 == 0 || n->e.conv.h % 2 == 0) abort();
        if ((i64)n->e.conv.w * n->e.conv.h > GOB_KERNEL_MAX_CELLS) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool) {
        msqm_init(&w32_chunk_hooks);
        csc_init();
        csc_render_init();
        shared_tables_init();
    }
    if (size < 2 + 6 * 8) return 0;
    f64 m[4] = {number(data + 2), number(data + 10), number(data + 18), number(data + 26)};
    f64 radius = number(data + 34), extra = number(data + 42);
    // Most inputs keep the radius and the matrix small, so the time goes into the nodes' logic
    // rather than into sampling kernels near the size limit; a first byte of 252 or more takes
    // them as they come.
    if (data[0] < 252) {
        radius = std::fmod(radius, 6.0);
        for (f64 &v : m)
            v = std::fmod(v, 2.0);
    }
    i32 live = gob_live_nodes();
    gc_colour_side c{};
    c.c[0].channels = 3;
    gc_opacity_side o{};
    o.v[0] = 1;
    gob_node *leaf = gob_node_rect(0, 0, 10, 10, paint_lookup(GC_FLAT, &c, csc_render_space(), GC_FLAT, &o), 1, 0);
    if (!leaf) abort();
    gob_node *n = nullptr;
    switch (data[0] % 3) {
    case 0:
        n = gob_convolve_func(leaf, point_fn, nullptr, radius, data[1] & 1, data[1] >> 4, 0, extra, m, csc_render_space());
        break;
    case 1:
        n = gob_unsharp_mask(leaf, radius, extra, 0.1, 0.3, 15, 0, m, csc_render_space());
        break;
    case 2: {
        i32 count = (i32)(data[1] % 8) - 1, k = (i32)(data[1] >> 3) * 11 - 2;
        n = gob_gradient(leaf, count, k, nullptr, radius, 15, 0, m, csc_render_space());
        break;
    }
    }
    if (n) {
        check_node(n);
        if (n != leaf) gob_release(n);
    } else if (!err_pending()) {
        abort();
    }
    gob_release(leaf);
    if (gob_live_nodes() != live) abort();
    err_clear();
    return 0;
}
