// Fuzz target: request blocks sent to the card driver's dispatch routine.  Each input opens two
// callers (fake processes), sends its records from them in turn (op bit 7 picks the caller),
// closes them, and checks that the kernel's counters are back where they were.  The records and
// the machine: fuzz/vrant_fuzz.h.
#include "fuzz/vrant_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vrant_fuzz_start();
    {
        vrant_fuzz_caller who[2];
        vrant_fuzz_memory *mem = vrant_fuzz_fresh_memory();
        for (const vrant_fuzz_record &r : vrant_fuzz_records(data, size))
            vrant_fuzz_send(who[r.op >> 7], mem[r.op >> 7], r);
    }
    vrant_fuzz_check_clean();
    return 0;
}
