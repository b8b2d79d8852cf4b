// The counting hooks of the graphics state and the paints.  Tiles belong to the tile module, fonts
// to the font handler: each installs its calls here when it starts.
#include "pfvra/gob/gc.h"

static const gc_font_hooks *font_hooks;

void gc_set_font_hooks(const gc_font_hooks *hooks) { font_hooks = hooks; }

void gc_font_retain(typeface_list *font)
{
    if (font && font_hooks)
        font_hooks->retain(font);
}

void gc_font_release(typeface_list *font)
{
    if (font && font_hooks)
        font_hooks->release(font);
}

int gc_font_default_states(typeface_list *font, i32 *count, const fh_default_gc *const **records)
{
    return font_hooks && font_hooks->default_states(font, count, records);
}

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

