// The card's scan transfer: lines of the page the copier scans, taken from the attached scanner
// into card-visible memory, whole lines of card register 5 pixels at 4 bytes each.  While no page
// is being scanned the entry waits (the queue is not runnable and nothing is reported); card
// register 4 := 2 starts a new page at line 0.
#include <vector>

#include "platform/board/bd_command.h"
#include "platform/board/bd_private.h"

int bd_scan_waiting_l(bd_board *b, int q)
{
    if (b->scan_wait != q)
        return 0;
    // Ask the scanner again: the first line of the next transfer tells whether a page runs.
    std::vector<uint8_t> probe((size_t)4 * (b->card_regs[BD_REG_SCAN_WIDTH] ? b->card_regs[BD_REG_SCAN_WIDTH] : 1));
    if (b->scan && b->scan->line(b->scan, b->scan_line, b->card_regs[BD_REG_SCAN_WIDTH], 0, 0, probe.data()))
        b->scan_wait = -1;
    return b->scan_wait == q;
}

void bd_scan_arm_l(bd_board *b)
{
    b->scan_line = 0;
    if (b->scan && b->scan->arm)
        b->scan->arm(b->scan);
}

int bd_scan_entry_l(bd_board *b, int q, const uint32_t *e)
{
    uint32_t mode = (e[0] >> 20) & 15u, width = b->card_regs[BD_REG_SCAN_WIDTH];
    uint32_t bytes = e[4], line_bytes = 4 * width;
    if ((mode != BD_SCAN_RGB && mode != BD_SCAN_GREY) || !width || width > 65535 || bytes % line_bytes)
        return BD_BAD_ENTRY;
    // Every line is there before any is written, so a retried entry takes the same lines.
    uint32_t lines = bytes / line_bytes;
    std::vector<uint8_t> all((size_t)bytes);
    for (uint32_t i = 0; i < lines; i++)
        if (!b->scan || !b->scan->line(b->scan, b->scan_line + i, width, mode == BD_SCAN_GREY, (b->card_regs[BD_R_LINK_CTL] & 0x400u) != 0,
                                       &all[(size_t)i * line_bytes])) {
            b->scan_wait = q;
            return BD_SCAN_WAIT;
        }
    int r = bd_dma_write_l(b, e[5], all.data(), bytes);
    if (r == BD_DMA_OK)
        b->scan_line += lines;
    return r;
}

void bd_scan_attach(bd_board *b, bd_scan_source *s)
{
    bd_guard g(b);
    b->scan = s;
    b->scan_wait = -1;
    bd_notify_all(b);
}
