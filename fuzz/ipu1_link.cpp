// Copier packets of any content, length and receive flags, taken by the first-generation
// protocol's probe and connection: the probe accepts or refuses the copier, the connection answers
// what arrives until the packets run out, and the status text stays whole.  Input: a run of
// packets, each a length byte, a flags byte and that many bytes.
#include <cstdlib>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_gen1.h"

namespace {

const uint8_t *in;
size_t left;
u32 regs[512];

int send(const u8 *, u32, u32) { return 1; }

int receive(u8 *buf, u32 *len, u32)
{
    if (left < 2)
        return IPU2_RX_TIMEOUT;
    u32 n = in[0] % 32, flags = (u32)in[1] << 1 & 0x1e0u;
    in += 2;
    left -= 2;
    if (n > left)
        n = (u32)left;
    if (n > *len) {
        *len = n;
        in += n;
        left -= n;
        return IPU2_RX_TOO_LONG;
    }
    memcpy(buf, in, n);
    *len = n;
    in += n;
    left -= n;
    return (int)flags;
}

void flush(void) {}
u32 reg_read(u32 r) { return r == 1 ? 1u : r < 512 ? regs[r] : 0u; }
void reg_write(u32 r, u32 v)
{
    if (r < 512)
        regs[r] = v;
}
int sleep_on(u32) { return left >= 2; }
u32 passes(void) { return 0; }
int abort_transfers(void) { return 1; }
int board_type(void) { return 518; }
u32 board_param(void) { return 6; }

const ipu2_port port = {send, receive, flush, reg_read, reg_write, sleep_on, passes, abort_transfers, board_type,
                        board_param};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int ready = 0;
    if (!ready) {
        ipu2_set_port(&port);
        ready = 1;
    }
    in = data;
    left = size;
    if (!ipu1_start())
        abort();
    if (ipu1_probe() == &ipu1_ops)
        ipu1_ops.run_session();
    char text[600];
    int n = ipu1_ops.status_text(0, 0, text, sizeof text);
    if (n < 0 || n >= (int)sizeof text || (int)strlen(text) != n)
        abort();
    ipu1_stop();
    err_clear();
    return 0;
}
