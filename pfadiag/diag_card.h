// The board view as the card tests address it: register word n at byte 4n, link word n at 16 MB
// + 4n, memory word n at 32 MB + 4n, every access through the card OS layer.
#pragma once
#include "pfadiag/pfadiag.h"
#include "pfvra/os/os.h"

#define DIAG_LINK 0x1000000u
#define DIAG_MEMORY 0x2000000u

inline uint32_t diag_reg(uint32_t n) { return os_view_read32(4 * n); }
inline void diag_set_reg(uint32_t n, uint32_t v) { os_view_write32(4 * n, v); }
inline uint32_t diag_link(uint32_t n) { return os_view_read32(DIAG_LINK + 4 * n); }
inline void diag_set_link(uint32_t n, uint32_t v) { os_view_write32(DIAG_LINK + 4 * n, v); }
inline uint32_t diag_mem(uint32_t n) { return os_view_read32(DIAG_MEMORY + 4 * n); }
inline void diag_set_mem(uint32_t n, uint32_t v) { os_view_write32(DIAG_MEMORY + 4 * n, v); }

// 1 when the card-begin test holds a board; else the error "No card open" under the title.
int diag_card_ready(const char *fn, const char *title);
