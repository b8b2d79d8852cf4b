// Private to the tile module: the memory accounting shared by the device and the status line.
#pragma once
#include "pfvra/tile/tile.h"

#define TILE_MAX_SIDE 65536.0        // device pixels; the back end takes no wider rows
#define TILE_MAX_AREA 67108864.0     // device pixels (256 MiB of rows): a size from a script
                                     // cannot claim unbounded memory

// Bytes of tile rows in use after adding delta (negative to take away).
i64 tile_account(i64 delta);
// The row budget: 70 % of the card's memory window, read again at the start of each tile page.
void tile_budget_refresh(void);
i64 tile_budget(void);
void tile_count_add(i32 delta);
