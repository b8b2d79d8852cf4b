// Card image resampling: the resampling command sequence for one band of a transformed image, and
// the render budget the renderer plans its card memory with.
#pragma once
#include "pfvra/general/pf_types.h"

struct command_queue;
struct sds_kernel;

// What one band's resampling needs: the kernel (built with the image's 2 x 2 inverse transform),
// the row table (card address of the entry of line 0: the word at table + 4r names pixel -1 of
// line r), the band's start in source coordinates, and the output.
struct hwimg_band {
    sds_kernel *kernel;
    u32 table;
    double x, y;          // source position of the band's first pixel
    int pad_before;       // the table starts with a pad row before the window's first line
    int edge;             // rows carry replicated edge words
    int premultiplied;    // weight premultiplied pixels, then unpremultiply the result
    u32 words;            // output pixels
    u32 destination;      // card address of the output
};

// Queues the start point (four 3-byte immediate writes into the kernel's block), the resampling
// entry and, for premultiplied images, the unpremultiply pass over the result.  1, or 0 when no
// entries could be had (error recorded).
int hwimg_emit(command_queue *q, const hwimg_band *band);

// Bytes of card memory the renderer may plan with: after the queues are idle, 85 % of the free
// card memory, and of that 80 % on chips of revision 0x100 and below.  out (optional) is cleared.
u32 card_render_budget(u32 *out);
// The arithmetic of card_render_budget for free bytes and a revision code.
u32 hwimg_budget_of(u32 free_bytes, u32 revision);
