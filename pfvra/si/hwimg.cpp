// Card image resampling: one band is a handful of position writes, the resampling entry and an
// optional unpremultiply pass; and the render budget.
#include "pfvra/si/hwimg.h"

#include "pfvra/si/sds.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_private.h"

int hwimg_emit(command_queue *q, const hwimg_band *b)
{
    u32 n = 4 + (u32)si_count_entries(b->words) + (b->premultiplied ? (u32)si_count_entries(b->words) : 0);
    command_entry *e = si_queue_reserve(q, n);
    if (!e)
        return 0;
    u32 v[4], k = 0, block = (u32)(uintptr_t)b->kernel->card;
    sds_fixed_24(b->x + 0.5, &v[0], &v[1]);
    sds_fixed_24(b->y - 0.5 + (b->pad_before ? 1 : 0), &v[2], &v[3]);
    // Three bytes each, so the class byte at the top of word 0 stays.
    for (u32 i = 0; i < 4; i++)
        e[k++] = command_entry{{0x90000003u, 0, v[i], 0xe40030c1u, 0xe40030c0u, block + 4 * i, 0, 0}};
    k += (u32)si_entry_long_count(&e[k], b->words);
    u32 cmd = 0x50100000u + (b->edge ? 0 : 0x800000u) + (b->premultiplied ? 0x200000u : 0) + si_count_word(b->words);
    e[k++] = command_entry{{cmd, b->kernel->control, block, b->table, 0, b->destination, 0, 0}};
    if (b->premultiplied) {
        k += (u32)si_entry_long_count(&e[k], b->words);
        e[k++] = command_entry{{0xc4800000u + si_count_word(b->words), 0x8d8bab80u, 0, 0, 255, b->destination, 0, 0}};
    }
    si_queue_commit(q, k);
    return 1;
}

u32 hwimg_budget_of(u32 free_bytes, u32 revision)
{
    u64 b = (u64)free_bytes * 85 / 100;
    if (revision <= 0x100)
        b = b * 80 / 100;
    return (u32)b;
}

u32 card_render_budget(u32 *out)
{
    if (out)
        *out = 0;
    si_queues_idle();
    u32 used = 0, available = 0;
    elm_usage(&used, &available);
    return hwimg_budget_of(available, card_revision);
}
