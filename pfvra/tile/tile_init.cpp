// Tile accounting: finished tiles alive, bytes of tile rows, the budget past which rows are copied
// to host memory, and the status line.  The counters are atomics because status reports read
// them from polling threads.
#include "pfvra/tile/tile_private.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/status.h"
#include "pfvra/si/si.h"

static std::atomic<i32> tile_count;
static std::atomic<i64> tile_mem_used;
static i64 tile_mem_budget;
static i64 budget_override = -1;

i64 tile_account(i64 delta)
{
    return tile_mem_used.fetch_add(delta, std::memory_order_relaxed) + delta;
}

void tile_count_add(i32 delta)
{
    tile_count.fetch_add(delta, std::memory_order_relaxed);
}

void tile_budget_refresh(void)
{
    u32 size = 0;
    si_memory_window(&size);
    tile_mem_budget = budget_override >= 0 ? budget_override : (i64)(0.7 * size);
}

i64 tile_budget(void)
{
    return tile_mem_budget;
}

void tile_set_budget(i64 bytes)
{
    budget_override = bytes;
}

i32 tile_live_count(void)
{
    return tile_count.load(std::memory_order_relaxed);
}

i64 tile_memory_used(void)
{
    return tile_mem_used.load(std::memory_order_relaxed);
}

int tile_status_line(int level, i64, char *out, int room)
{
    if (level < 10) return 0;
    char line[96];
    int n = snprintf(line, sizeof line, "tile: tiles %ld mem-used %ld\n", (long)tile_live_count(),
                     (long)tile_memory_used());
    if (n <= 0 || n >= room) return 0;
    memcpy(out, line, (size_t)n + 1);
    return n;
}

// Graphics states and paints count the tiles they name through these hooks.
int tile_status_init(void)
{
    tile_count.store(0);
    tile_mem_used.store(0);
    gc_set_tile_hooks(tile_table_retain, tile_blocks_release);
    if (!st_register(tile_status_line)) err_clear();   // a full registry only costs the line
    return 1;
}

void tile_status_exit(void)
{
    if (st_is_registered(tile_status_line)) st_unregister(tile_status_line);
    gc_set_tile_hooks(nullptr, nullptr);
}
