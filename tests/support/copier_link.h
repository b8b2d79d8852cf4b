// The second-generation protocol's link port bound to a simulated copier at packet level, on the
// virtual clock: receives that find no reply advance the clock by their limit and time out, and
// the protocol's sleeps advance it by their length, so waits of seconds cost nothing.
#pragma once
#include <atomic>
#include <string>

#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_status.h"
#include "platform/board/bd_copier.h"

struct copier_link {
    bd_copier *sim = nullptr;
    std::atomic<u32> passes{0};          // the pass counter the protocol reads
    std::atomic<int> aborts{0};          // copier transfer aborts asked
    std::atomic<int> board_type{523};
    std::atomic<u32> timeouts{0};        // receives that timed out
    // Called on the link thread between two polls of the connection (no protocol lock held).
    std::atomic<void (*)(copier_link *)> between_polls{nullptr};
    void *user = nullptr;
};

// Creates the simulated copier (model) and makes it the port in use, on a virtual clock.
copier_link *copier_link_open(int model);
// Puts the card port back and the real clock, and destroys the simulated copier.
void copier_link_close(copier_link *l);
copier_link *copier_link_current(void);
// Image data as the card would send it for a print run: through the permutation in slots 256-511.
void copier_link_video(copier_link *l, const u8 *p, size_t n);

// The copier link's status as the library reports it ("printer-mode: idle\n..."), empty when unknown.
inline std::string copier_status_text(void)
{
    char b[600];
    int n = ipu_status_text(0, 0, b, sizeof b);
    return std::string(b, (size_t)(n > 0 ? n : 0));
}
