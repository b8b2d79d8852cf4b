// The pixel engine's worker threads (bd_workers.h).
//
// One job at a time: its fields are written while no worker is inside a job, then published by
// the generation counter.  A worker that sees a new generation announces itself (active), checks
// that the job is still open and takes chunk numbers until none are left; the caller takes
// chunks too, waits until every chunk is done, closes the job and waits until no worker is inside
// before it returns (the job record is then free for the next).  Idle workers spin briefly for
// the next job, since a page's commands come a few microseconds apart, then sleep.
#include "platform/board/bd_workers.h"
#include "platform/board/bd_private.h"

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const int MAX_WORKERS = 3;
const int IDLE_SPIN = 4000;   // pauses a worker waits for the next job before it sleeps

struct pool {
    // The job: written only while no worker is inside one (active == 0, the last one closed).
    void (*fn)(void *, uint32_t, uint32_t) = nullptr;
    void *ctx = nullptr;
    uint32_t n = 0, grain = 0, chunks = 0;
    std::atomic<uint32_t> next{0}, done{0};
    std::atomic<uint64_t> generation{0}, closed{0};
    std::atomic<int> active{0}, sleepers{0}, stop{0};
    std::mutex sleep_lock;
    std::condition_variable wake;
    // Workers: started when first needed, stopped when the count changes and at exit.
    std::mutex threads_lock;
    std::vector<std::thread> threads;
    std::atomic<int> configured{-1};
    // One caller at a time; a second (another board's card thread) runs its job alone.
    std::mutex caller;

    ~pool() { stop_all(); }

    void take_chunks(void)
    {
        for (uint32_t i; (i = next.fetch_add(1)) < chunks;) {
            uint32_t lo = i * grain, hi = i + 1 == chunks ? n : lo + grain;
            fn(ctx, lo, hi);
            done.fetch_add(1, std::memory_order_release);
        }
    }

    void worker(void)
    {
        uint64_t seen = generation.load();
        while (!stop.load()) {
            for (int spin = 0; generation.load(std::memory_order_acquire) == seen && !stop.load(); spin++) {
                if (spin < IDLE_SPIN) {
                    bd_cpu_relax();
                    continue;
                }
                std::unique_lock<std::mutex> g(sleep_lock);
                sleepers.fetch_add(1);
                wake.wait(g, [&] { return generation.load() != seen || stop.load(); });
                sleepers.fetch_sub(1);
            }
            seen = generation.load();
            active.fetch_add(1);
            if (generation.load() == seen && closed.load() != seen)
                take_chunks();
            active.fetch_sub(1);
        }
    }

    void stop_all(void)
    {
        std::lock_guard<std::mutex> t(threads_lock);
        {
            std::lock_guard<std::mutex> g(sleep_lock);
            stop.store(1);
            wake.notify_all();
        }
        for (std::thread &th : threads)
            th.join();
        threads.clear();
        stop.store(0);
    }

    // The environment is read once: a page calls bd_par_for for every command, and most run
    // with no workers at all.
    static int from_environment(void)
    {
        static const int n = getenv("PF_CARD_WORKERS") ? atoi(getenv("PF_CARD_WORKERS")) : 0;
        return n;
    }

    int wanted(void)
    {
        int n = configured.load(std::memory_order_acquire);
        if (n < 0)
            n = from_environment();
        return n < 0 ? 0 : n > MAX_WORKERS ? MAX_WORKERS : n;
    }

    // The workers there are, started now if they were not.
    int ready(void)
    {
        std::lock_guard<std::mutex> t(threads_lock);
        int w = wanted();
        while ((int)threads.size() < w)
            threads.emplace_back([this] { worker(); });
        return (int)threads.size();
    }
};

pool workers;
std::atomic<uint64_t> jobs_split{0};

}  // namespace

uint64_t bd_par_jobs(void) { return jobs_split.load(); }

void bd_par_for(uint32_t n, uint32_t grain, void (*fn)(void *ctx, uint32_t lo, uint32_t hi), void *ctx)
{
    if (grain == 0)
        grain = 1;
    if (n / grain < 2 || workers.wanted() == 0) {
        fn(ctx, 0, n);
        return;
    }
    std::unique_lock<std::mutex> one(workers.caller, std::try_to_lock);
    int w = one.owns_lock() && n / grain >= 2 ? workers.ready() : 0;
    if (w == 0) {
        fn(ctx, 0, n);
        return;
    }
    pool &p = workers;
    jobs_split.fetch_add(1, std::memory_order_relaxed);
    uint32_t chunks = n / grain;
    if (chunks > (uint32_t)(w + 1) * 2)
        chunks = (uint32_t)(w + 1) * 2;
    p.fn = fn, p.ctx = ctx, p.n = n;
    p.chunks = chunks;
    p.grain = (n / chunks + grain - 1) / grain * grain;
    if (p.grain * (chunks - 1) >= n)
        p.chunks = chunks = (n + p.grain - 1) / p.grain;
    p.next.store(0);
    p.done.store(0);
    uint64_t g = p.generation.load() + 1;
    p.generation.store(g, std::memory_order_release);
    if (p.sleepers.load()) {
        std::lock_guard<std::mutex> s(p.sleep_lock);
        p.wake.notify_all();
    }
    p.take_chunks();
    while (p.done.load(std::memory_order_acquire) < chunks)
        bd_cpu_relax();
    p.closed.store(g);
    while (p.active.load())
        bd_cpu_relax();
}

int bd_pixel_workers(void)
{
    std::lock_guard<std::mutex> t(workers.threads_lock);
    return workers.wanted();
}

void bd_set_pixel_workers(int n)
{
    std::lock_guard<std::mutex> one(workers.caller);
    workers.stop_all();
    std::lock_guard<std::mutex> t(workers.threads_lock);
    workers.configured.store(n < 0 ? -1 : n > MAX_WORKERS ? MAX_WORKERS : n, std::memory_order_release);
}
