// Standalone driver for the fuzz targets when libFuzzer is not linked.  It replays every file
// named on the command line (folders are walked) and then runs a bounded number of inputs made by
// mutating those files or drawing random bytes, so a smoke run is reproducible from its seed.
//   fuzz_x [-runs=N] [-seed=S] [-max_len=L] [file-or-folder ...]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static void load_inputs(const std::string &path, std::vector<std::vector<uint8_t>> &out)
{
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        std::vector<fs::path> names;
        for (const auto &e : fs::recursive_directory_iterator(path, ec))
            if (e.is_regular_file())
                names.push_back(e.path());
        std::sort(names.begin(), names.end());
        for (const auto &n : names)
            load_inputs(n.string(), out);
        return;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return;
    out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

static std::vector<uint8_t> mutate(const std::vector<uint8_t> &in, std::mt19937 &rng, size_t max_len)
{
    std::vector<uint8_t> v = in;
    int edits = 1 + (int)(rng() % 8);
    for (int i = 0; i < edits; i++) {
        switch (rng() % 4) {
        case 0: // flip a byte
            if (!v.empty())
                v[rng() % v.size()] = (uint8_t)rng();
            break;
        case 1: // insert a byte
            if (v.size() < max_len)
                v.insert(v.begin() + (v.empty() ? 0 : rng() % (v.size() + 1)), (uint8_t)rng());
            break;
        case 2: // erase a byte
            if (!v.empty())
                v.erase(v.begin() + rng() % v.size());
            break;
        case 3: // duplicate a slice
            if (!v.empty() && v.size() < max_len) {
                size_t a = rng() % v.size(), n = 1 + rng() % std::min<size_t>(64, v.size() - a);
                std::vector<uint8_t> s(v.begin() + a, v.begin() + a + n);
                v.insert(v.begin() + rng() % (v.size() + 1), s.begin(), s.end());
            }
            break;
        }
    }
    if (v.size() > max_len)
        v.resize(max_len);
    return v;
}

int main(int argc, char **argv)
{
    long runs = 1000;
    unsigned seed = 1;
    size_t max_len = 4096;
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; i++) {
        if (!strncmp(argv[i], "-runs=", 6))
            runs = atol(argv[i] + 6);
        else if (!strncmp(argv[i], "-seed=", 6))
            seed = (unsigned)atol(argv[i] + 6);
        else if (!strncmp(argv[i], "-max_len=", 9))
            max_len = (size_t)atol(argv[i] + 9);
        else if (argv[i][0] != '-')
            load_inputs(argv[i], corpus);
    }
    for (const auto &c : corpus)
        LLVMFuzzerTestOneInput(c.data(), c.size());
    std::mt19937 rng(seed);
    for (long r = 0; r < runs; r++) {
        std::vector<uint8_t> v;
        if (!corpus.empty() && rng() % 4 != 0) {
            v = mutate(corpus[rng() % corpus.size()], rng, max_len);
        } else {
            v.resize(rng() % (max_len + 1));
            for (auto &b : v)
                b = (uint8_t)rng();
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    printf("fuzz: %zu corpus inputs, %ld generated inputs, seed %u: done\n", corpus.size(), runs, seed);
    return 0;
}
