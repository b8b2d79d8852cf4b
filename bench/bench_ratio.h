// A console reporter that keeps each benchmark's items per second (bytes per second where it counts
// no items; the median of repeated runs),
// so a benchmark can print its rate against its peer's after the table.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Initialises the library with repetitions interleaved at random (unless the command line says
// otherwise), so that a machine busy with other work slows ours and the peer's runs alike.
inline void bench_initialize(int *argc, char **argv)
{
    static std::vector<char *> args;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.assign(argv, argv + *argc);
    args.insert(args.begin() + 1, interleave);
    args.push_back(nullptr);
    int n = *argc + 1;
    benchmark::Initialize(&n, args.data());
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs)
            if (r.aggregate_name == "median" || r.aggregate_name.empty())
                rate[r.run_name.str()] = r.counters.count("items_per_second")   ? (double)r.counters.at("items_per_second")
                                         : r.counters.count("bytes_per_second") ? (double)r.counters.at("bytes_per_second")
                                                                                 : 0;
        ConsoleReporter::ReportRuns(runs);
    }
    // Every rate in `unit` per second, one a line.
    void print_rates(const char *unit)
    {
        for (const auto &kv : rate)
            printf("%-22s %10.0f %s/s\n", kv.first.c_str(), kv.second, unit);
    }
    // Prints "ratio a / b = r (rate a vs rate b per second)" when both ran; scripts/bench.sh
    // gathers these lines into its table.
    void ratio(const char *a, const char *b)
    {
        if (rate.count(a) && rate.count(b) && rate[b] > 0)
            printf("ratio %s / %s = %.2f (%.6g vs %.6g per second)\n", a, b, rate[a] / rate[b], rate[a], rate[b]);
    }
};
