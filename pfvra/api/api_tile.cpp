// Tiles through the exported calls: a tile is opened above the current device, drawn by one
// render and closed again, the device and its stacks coming back whatever happened.
#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/tile/tile.h"

static int every_page(void) { return 1; }

PF_API int PF_new_tile(double width, double height)
{
    if (!api_need_device("PF_new_tile") || !api_finite("PF_new_tile", {width, height}))
        return 0;
    return tile_open(width, height) != nullptr;
}

// Renders the drawn tree on the tile without progress reports; a tile counts no page.
static int render_on_tile(gob *drawn)
{
    gob_node *tree = (gob_node *)drawn->body;
    if (tree->kind_flags & GOB_RAW)
        return err_issue(ERR_API_NOT_COLOURS), 0;
    i32 progress = rip.progress_enabled;
    rip.progress_enabled = 0;
    int ok = api_render_tree(tree, every_page, api_page_name());
    rip.progress_enabled = progress;
    return ok;
}

PF_API tile_block_table *PF_render_tile(gob *g)
{
    if (!tile_top()) {
        gob_handle_release(g);
        return (tile_block_table *)(err_issue(ERR_API_NO_TILE), nullptr);
    }
    if (!g) {
        tile_close(0);
        return (tile_block_table *)(err_issue_s(ERR_API_BAD_ARGUMENT, "PF_render_tile"), nullptr);
    }
    gob *drawn = api_draw_gob(g);
    int ok = drawn && render_on_tile(drawn);
    gob_handle_release(drawn);
    return tile_close(ok);
}

// Paints that named the tile and are no longer used let go of it too.
PF_API void PF_drop_tile(tile_block_table *tile)
{
    tile_blocks_release(tile);
    paint_cache_purge();
}
