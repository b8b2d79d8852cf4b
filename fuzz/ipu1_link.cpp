// Copier packets of any content, length and receive flags, taken by the first-generation
// protocol's probe and connection: the probe accepts or refuses the copier, the connection answers
// what arrives until the packets run out, and the status text stays whole.  Input: a run of
// packets, each a length byte, a flags byte and that many bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz/ipu_fuzz_port.h"
#include "pfvra/general/err.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_gen1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ipu_fuzz::max_len = 32;
    ipu_fuzz::board_type_value = 518;
    ipu_fuzz::board_param_value = 6;
    ipu_fuzz::feed(data, size);
    if (!ipu1_start())
        abort();
    if (ipu1_probe() == &ipu1_ops)
        ipu1_ops.run_session();
    ipu_fuzz::check_status_text(ipu1_ops.status_text);
    ipu1_stop();
    err_clear();
    return 0;
}
