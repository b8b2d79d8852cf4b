// The back end's test machine: one board opened and running free, card memory and the host pool
// "EHM", colour tables, scan conversion, the render loop and the back end's hooks.
#pragma once
#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/lr/lr.h"
#include "pfvra/rot/rot.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/ssc/ssc.h"
#include "tests/pfvra/si/card_fixture.h"

class edil_card_test : public card_test {
protected:
    void SetUp() override
    {
        card_test::SetUp();
        ASSERT_EQ(csc_init(), 1);
        ASSERT_EQ(csc_render_init(), 1);
        ASSERT_EQ(shared_tables_init(), 1);
        ASSERT_EQ(ssc_init(), 1);
        ASSERT_EQ(lr_init(), 1);
        ASSERT_EQ(edil_install_ops(), 1);
        start_one(518);
        ASSERT_EQ(ehm_init(), 1);
        ASSERT_EQ(open(), 1);
        ASSERT_EQ(elm_board_start(), 1);
    }
    void TearDown() override
    {
        rot_set_host_only(0);
        edil_set_revision(-1);
        elm_board_stop();
        ehm_close();
        lr_exit();
        ssc_exit();
        shared_tables_exit();
        csc_render_exit();
        csc_exit();
        card_test::TearDown();
    }
    static paint *flat(f32 r, f32 g, f32 b, f32 opacity)
    {
        gc_colour_side cs{};
        cs.c[0] = gc_colour{{r, g, b, 0}, 3};
        gc_opacity_side o{};
        o.v[0] = opacity;
        return paint_lookup(GC_FLAT, &cs, csc_render_space(), GC_FLAT, &o);
    }
    // Renders a held tree (released here) into a raster of the format; 0x5a where nothing wrote.
    // ok (optional) receives the answer instead of the test expecting 1.
    static std::vector<u8> render(gob_node *root, i32 w, i32 h, i32 format = EDIL_RGB, int *ok = nullptr)
    {
        i32 bpp = format == EDIL_RGB ? 3 : format == EDIL_CMYK ? 4 : 1;
        std::vector<u8> out((size_t)w * h * bpp, 0x5a);
        edil_raster r{out.data(), w * bpp, w, h, format};
        int done = root ? edil_render_memory(root, &r, 4, 0.2f) : 0;
        if (ok) *ok = done;
        else EXPECT_EQ(done, 1) << err_code();
        if (root) gob_release(root);
        return out;
    }
};
