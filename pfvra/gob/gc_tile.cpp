// The tile counting hooks of the graphics state and the paints.  Tiles belong to the tile module,
// which installs its retain and release here at start-up.
#include "pfvra/gob/gc.h"

static void (*tile_retain_hook)(tile_block_table *);
static void (*tile_release_hook)(tile_block_table *);

void gc_set_tile_hooks(void (*retain)(tile_block_table *), void (*release)(tile_block_table *))
{
    tile_retain_hook = retain;
    tile_release_hook = release;
}

void gc_tile_retain(tile_block_table *t)
{
    if (t && tile_retain_hook)
        tile_retain_hook(t);
}

void gc_tile_release(tile_block_table *t)
{
    if (t && tile_release_hook)
        tile_release_hook(t);
}

