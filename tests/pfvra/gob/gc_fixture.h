// A graphics-state stack over a made standard font, with counted stand-in tiles.
#pragma once
#include "pfvra/csc/csc.h"
#include "pfvra/fh/fh.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gc_private.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_test.h"

// Tiles belong to another module; here a tile is a counter.
struct fake_tile {
    int refs;
};

inline tile_block_table *as_tile(fake_tile *t) { return reinterpret_cast<tile_block_table *>(t); }

inline void fake_tile_retain(tile_block_table *t) { reinterpret_cast<fake_tile *>(t)->refs++; }
inline void fake_tile_release(tile_block_table *t) { reinterpret_cast<fake_tile *>(t)->refs--; }

class gc_test : public pf_lib_test {
protected:
    typeface_list *font = nullptr;
    const double base[6] = {11.811, 0, 0, -11.811, 0, 3507};
    void SetUp() override
    {
        pf_lib_test::SetUp();
        ASSERT_EQ(csc_init(), 1);
        ASSERT_EQ(csc_render_init(), 1);  // render space Lab
        ASSERT_EQ(shared_tables_init(), 1);
        gc_set_tile_hooks(fake_tile_retain, fake_tile_release);
        ASSERT_EQ(fh_init(), 1);
        ASSERT_EQ(fh_make_font(1, nullptr, &font), 1);
        ASSERT_EQ(gc_init(base, font), 1);  // takes over the reference
    }
    void TearDown() override
    {
        int a, b;
        gc_stack_reset(&a, &b);
        fh_exit();
        shared_tables_exit();
        gc_set_tile_hooks(nullptr, nullptr);
        csc_render_exit();
        csc_exit();
        pf_lib_test::TearDown();
    }
    gc_state *s0() { return gc_current(); }
    gc_state *saved0() { return gcg.stack->saved ? gcg.stack->saved->slots[0] : nullptr; }
};

// Runs f with every allocation of the library failing.
template <class F>
auto with_no_memory(F f)
{
    pool *kept = rip.pool;
    rip.pool = nullptr;
    auto r = f();
    rip.pool = kept;
    return r;
}
