// Fuzz target: two threads of one caller send request blocks to the card driver on the same
// handle at once, as two threads of one process may: op bit 7 of each record picks the thread,
// and each thread sends its records in order with memory of its own, four times over (so that
// the two runs overlap more than once).  Then the handle closes and the kernel's counters must be
// back where they were.  The records and the machine: fuzz/vrant_fuzz.h.
//
// The second thread is made once and waits between inputs: making a thread for each input cost
// more than the input's requests.
#include "fuzz/vrant_fuzz.h"

#include <atomic>
#include <functional>

namespace {

// The other thread: runs each job it is handed, then says so.
struct other_thread {
    std::atomic<unsigned> given{0}, finished{0};
    std::function<void()> job;
    other_thread()
    {
        std::thread([this] {
            for (unsigned seen = 0;;) {
                given.wait(seen);
                seen = given.load();
                job();
                finished.store(seen);
                finished.notify_one();
            }
        }).detach();
    }
    void start(std::function<void()> j)
    {
        job = std::move(j);
        given.fetch_add(1);
        given.notify_one();
    }
    void join()
    {
        const unsigned want = given.load();
        for (unsigned f = finished.load(); f != want; f = finished.load())
            finished.wait(f);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vrant_fuzz_start();
    static other_thread *other = new other_thread;
    std::vector<vrant_fuzz_record> records = vrant_fuzz_records(data, size);
    {
        vrant_fuzz_caller c;
        vrant_fuzz_memory *mem = vrant_fuzz_fresh_memory();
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
        other->start([&] { replay(1); });
        replay(0);
        other->join();
    }
    vrant_fuzz_check_clean();
    return 0;
}
