// A tile on the device stack: opened above the current device with stacks of its own, closed
// with the device's stacks back, whether its page was rendered or not.
#include "pfvra/tile/tile_private.h"

#include "pfvra/general/err.h"
#include "pfvra/gob/mtx.h"

tile_device *tile_open(f64 width, f64 height)
{
    tile_device *td = tile_create(pri_current_device(), mtx_current(), width, height);
    if (!td) return nullptr;
    if (!gc_stacks_stash(&td->saved, td->head.default_matrix)) {
        tile_destroy(&td->head);
        return nullptr;
    }
    td->stashed = 1;
    pri_push_device(&td->head);
    return td;
}

tile_device *tile_top(void)
{
    device_record *dev = pri_current_device();
    return tile_is_tile(dev) && dev->next ? (tile_device *)dev : nullptr;
}

tile_block_table *tile_close(int rendered)
{
    tile_device *td = tile_top();
    if (!td) return nullptr;
    pri_pop_device();
    tile_block_table *t = nullptr;
    if (rendered) t = tile_take_table(td);
    else tile_drop_rows(&td->head);
    tile_destroy(&td->head);
    return t;
}
