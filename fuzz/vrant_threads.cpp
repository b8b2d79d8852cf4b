// Fuzz target: two threads of one caller send request blocks to the card driver on the same
// handle at once, as two threads of one process may: op bit 7 of each record picks the thread,
// and each thread sends its records in order with memory of its own, four times over (so that
// the two runs overlap more than once).  Then the handle closes and the kernel's counters must be
// back where they were.  The records and the machine: fuzz/vrant_fuzz.h.
#include "fuzz/vrant_fuzz.h"

#include <atomic>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vrant_fuzz_start();
    std::vector<vrant_fuzz_record> records = vrant_fuzz_records(data, size);
    {
        vrant_fuzz_caller c;
        vrant_fuzz_memory mem[2];
        std::atomic<int> ready{0};
        auto replay = [&](int which) {
            ready++;
            while (ready.load() < 2)
                std::this_thread::yield();
            for (int pass = 0; pass < 4; pass++)
                for (const vrant_fuzz_record &r : records)
                    if ((r.op >> 7) == which)
                        vrant_fuzz_send(c, mem[which], r);
        };
        std::thread other(replay, 1);
        replay(0);
        other.join();
    }
    vrant_fuzz_check_clean();
    return 0;
}
