// Object-tree tests: the library pool, colour management (render space Lab) and the shared-paint
// tables, with leaves over distinct flat paints and a writer of tree shapes.
#pragma once
#include <string>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/gob/gc_fixture.h"
#include "tests/support/pf_test.h"

class gob_test : public pf_lib_test {
protected:
    i32 live_at_start = 0;
    void SetUp() override
    {
        pf_lib_test::SetUp();
        ASSERT_EQ(csc_init(), 1);
        ASSERT_EQ(csc_render_init(), 1);
        ASSERT_EQ(shared_tables_init(), 1);
        live_at_start = gob_live_nodes();
    }
    void TearDown() override
    {
        // The live-count audit of every test: what a test made, it has freed.
        EXPECT_EQ(gob_live_nodes(), live_at_start);
        shared_tables_exit();
        csc_render_exit();
        csc_exit();
        pf_lib_test::TearDown();
    }
public:
    // A flat paint with one reference for the caller.
    static paint *flat(f32 r, f32 g, f32 b, f32 opacity = 1.0f)
    {
        gc_colour_side c{};
        c.c[0] = gc_colour{{r, g, b, 0}, 3};
        gc_opacity_side o{};
        o.v[0] = opacity;
        return paint_lookup(GC_FLAT, &c, csc_render_space(), GC_FLAT, &o);
    }
protected:
    static gob_node *rect(f32 x0, f32 y0, f32 x1, f32 y1, paint *p = nullptr)
    {
        return gob_node_rect(x0, y0, x1, y1, p ? p : flat(0.5f, 0.5f, 0.5f), GOB_HOLD_HANDLE, 0);
    }
};

// The shape of a tree: leaves by name (names[] by leaf paint, else "L"), colour operations as
// "cm(..)", "cv(..)", "grad(..)", "conv(..)", "mconv(..)", composites by operator name over their
// working operands.
inline std::string gob_shape(const gob_node *n, const paint *const *paints = nullptr,
                             const char *const *names = nullptr, int count = 0)
{
    if (!n) return "null";
    if (n->node_class == GOB_LEAF) {
        for (int i = 0; i < count; i++)
            if (n->a == paints[i]) return names[i];
        return "L";
    }
    if (n->node_class == GOB_COLOUR_OP) {
        const char *ops[] = {"cm", "cv", "grad", "conv", "mconv"};
        return std::string(ops[n->type]) + "(" + gob_shape((const gob_node *)n->b, paints, names, count) + ")";
    }
    if (n->node_class == GOB_COMPOSITE)
        return std::string(composite_operator_name(n->operation)) + "(" +
               gob_shape((const gob_node *)n->c.p, paints, names, count) + "," +
               gob_shape((const gob_node *)n->d.p, paints, names, count) + ")";
    return "ctl";
}

// Runs make() (not under failure) then run(inputs) with the n-th allocation failing, for n = 1,
// 2, ... until a run completes without the failure firing.  A failed run must report an error,
// return null and leave the live nodes and the pool's bytes as they were before make(); a run
// that returns a result must have no error pending.
template <class Make, class Run, class Drop>
inline void each_allocation_failing(i32 live_at_start, Make make, Run run, Drop drop, const char *what)
{
    // One full run first: the colour layer and the paint tables keep caches.
    drop(run(make()));
    err_clear();
    u32 bytes = pool_total(rip.pool);
    for (int n = 1; n < 2000; n++) {
        auto in = make();
        pool_fail_at(rip.pool, n);
        auto r = run(in);
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (r) {
            EXPECT_EQ(err_code(), 0) << what << ": success with an error pending, allocation " << n;
            drop(r);
            err_clear();
            EXPECT_EQ(gob_live_nodes(), live_at_start) << what << " " << n;
            if (!fired) return;
            continue;
        }
        EXPECT_TRUE(fired) << what << ": failed without a failing allocation, " << n;
        EXPECT_EQ(err_code(), ERR_NO_MEMORY) << what << " " << n;
        err_clear();
        ASSERT_EQ(gob_live_nodes(), live_at_start) << what << ": allocation " << n;
        ASSERT_EQ(pool_total(rip.pool), bytes) << what << ": bytes left after allocation " << n;
    }
    ADD_FAILURE() << what << " never completed";
}
