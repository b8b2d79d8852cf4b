// Copier replies and statuses of any content taken by the second-generation protocol's scanning:
// the probe identifies the copier, then pages are scanned from the platen or through the
// document feeder (one or two sides, first or later page) while the copier's replies to the
// scanner preparation, the scan commands and the feeder status, and the statuses that the scan
// waits for, all come from the input.  A page scans or fails with its numbered error; the scan
// never waits for a status the input does not give.
// Input: a byte of the scan's settings, then a run of replies (a length byte, a flags byte and
// the bytes, as the link port takes them) in which a status the scan waits for is a length byte
// and that many status bytes, then a length byte and that many paper bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz/ipu_fuzz_port.h"
#include "pfvra/general/err.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu2_job.h"
#include "pfvra/ipu2/ipu2_private.h"

namespace {

int next_status(void)
{
    using namespace ipu_fuzz;
    u8 status[IPU2_STATUS_LEN] = {}, paper[IPU2_PAPER_LEN] = {};
    u32 lens[2] = {0, 0}, caps[2] = {IPU2_STATUS_LEN, IPU2_PAPER_LEN};
    u8 *bufs[2] = {status, paper};
    for (int k = 0; k < 2; k++) {
        if (!left)
            return 0;
        lens[k] = *in % (caps[k] + 1);
        in++, left--;
        lens[k] = lens[k] < left ? lens[k] : (u32)left;
        memcpy(bufs[k], in, lens[k]);
        in += lens[k], left -= lens[k];
    }
    if (!ipu2_lock_state())
        return 0;
    ipu2_post_status(status, lens[0], paper, lens[1]);
    ipu2_unlock_state();
    return 1;
}

ipu2_port scan_port;

const char *const feeders[] = {nullptr, "not_selected", "simplex", "duplex_long", "duplex_short"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ipu_fuzz::feed(data + 1, size - 1);
    if (!scan_port.send) {
        scan_port = ipu_fuzz::port;
        scan_port.next_status = next_status;
    }
    ipu2_set_port(&scan_port);
    if (!ipu2_start())
        abort();
    err_clear();
    if (ipu2_probe() == &ipu2_ops) {
        int settings = data[0];
        const char *feeder = feeders[(settings & 7) % 5];
        int pages[] = {1, 2, -1};
        for (int i = 0; i < 3 && ipu_fuzz::left; i++) {
            int state = -1;
            int ok = ipu2_scan_page(settings >> 3 & 7, settings >> 6 & 1, feeder, pages[i], &state, settings >> 7);
            if (ok ? (!feeder || !strcmp(feeder, "not_selected") ? state != -1 : state != 0 && state != 1)
                   : !err_pending())
                abort();
            err_clear();
            if (!ok || !state)
                break;
        }
        int code = ipu2_scan_condition();
        if (code < 0)
            abort();
    }
    ipu_fuzz::check_status_text(ipu2_ops.status_text);
    ipu2_stop();
    err_clear();
    return 0;
}
