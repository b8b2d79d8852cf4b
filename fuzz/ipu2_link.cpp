// Copier replies of any content, length and receive flags, taken by the second-generation
// protocol's probe and connection: the probe identifies or refuses the copier, the connection
// stores what it polls until the replies run out, and the status text stays whole.  Input: a run
// of replies, each a length byte, a flags byte and that many bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz/ipu_fuzz_port.h"
#include "pfvra/general/err.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu2_job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ipu_fuzz::feed(data, size);
    if (!ipu2_start())
        abort();
    if (ipu2_probe() == &ipu2_ops)
        ipu2_ops.run_session();
    ipu_fuzz::check_status_text(ipu2_ops.status_text);
    ipu2_stop();
    err_clear();
    return 0;
}
