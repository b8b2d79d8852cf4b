// Code-page conversion speed: Shift-JIS and UTF-8 to and from UTF-16, each beside the system's
// iconv converting the same text in the same run.  Figures are megabytes of encoded text per
// second (the Shift-JIS or UTF-8 side).
#include "bench/bench_ratio.h"
#include "pfvra/ros/ros.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// About 1 MB of Japanese-looking text: kana, kanji and ASCII words, only characters that code
// page 932 holds.
struct sample {
    std::vector<uint16_t> utf16;
    std::string sjis, utf8;
};

std::string encode(const std::vector<uint16_t> &u, int family, int id)
{
    int n = INT_MAX;
    ROS_convert_from_UNICODE(u.data(), int(u.size()), family, id, 900, &n, nullptr);
    std::string out(size_t(n), '\0');
    ROS_convert_from_UNICODE(u.data(), int(u.size()), family, id, 900, &n, out.data());
    return out;
}

const sample &text()
{
    static sample s = [] {
        sample t;
        uint32_t x = 12345;
        while (t.utf16.size() < 400000) {
            x = x * 1103515245 + 12345;
            unsigned r = (x >> 16) % 100;
            uint16_t c = r < 40 ? uint16_t(0x3041 + (x >> 8) % 83)
                       : r < 75 ? uint16_t(0x4E00 + (x >> 4) % 0x5000)
                       : r < 95 ? uint16_t('a' + (x >> 8) % 26) : uint16_t(' ');
            uint16_t one[] = {c};
            int n = 4;
            char b[4];
            ROS_convert_from_UNICODE(one, 1, 5, 0, 900, &n, b);
            if (n > 0)
                t.utf16.push_back(c);
        }
        t.sjis = encode(t.utf16, 5, 0);
        t.utf8 = encode(t.utf16, 1, 0);
        return t;
    }();
    return s;
}

void ros_decode(benchmark::State &st, const std::string &in, int family)
{
    std::vector<uint16_t> out(in.size() + 1);
    for (auto _ : st) {
        int n = int(out.size());
        ROS_convert_to_UNICODE(in.data(), INT_MAX, int(in.size()), family, 0, &n, out.data());
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
}

void ros_encode(benchmark::State &st, const std::string &encoded, int family)
{
    const std::vector<uint16_t> &in = text().utf16;
    std::string out(encoded.size() + 16, '\0');
    for (auto _ : st) {
        int n = int(out.size());
        ROS_convert_from_UNICODE(in.data(), int(in.size()), family, 0, 0, &n, out.data());
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(encoded.size()));
}

void iconv_run(benchmark::State &st, const char *to, const char *from, const char *in, size_t len,
               size_t out_len, size_t encoded_len)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) {
        st.SkipWithError("iconv_open failed");
        return;
    }
    std::vector<char> out(out_len);
    for (auto _ : st) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char *ip = const_cast<char *>(in), *op = out.data();
        size_t il = len, ol = out.size();
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        benchmark::DoNotOptimize(r);
    }
    iconv_close(cd);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(encoded_len));
}

void BM_sjis_to_utf16_ros(benchmark::State &st) { ros_decode(st, text().sjis, 5); }
void BM_sjis_to_utf16_iconv(benchmark::State &st)
{
    const std::string &s = text().sjis;
    iconv_run(st, "UTF-16LE", "CP932", s.data(), s.size(), s.size() * 2 + 2, s.size());
}
void BM_utf16_to_sjis_ros(benchmark::State &st) { ros_encode(st, text().sjis, 5); }
void BM_utf16_to_sjis_iconv(benchmark::State &st)
{
    const auto &u = text().utf16;
    iconv_run(st, "CP932", "UTF-16LE", reinterpret_cast<const char *>(u.data()), u.size() * 2,
              text().sjis.size() + 16, text().sjis.size());
}
void BM_utf8_to_utf16_ros(benchmark::State &st) { ros_decode(st, text().utf8, 1); }
void BM_utf8_to_utf16_iconv(benchmark::State &st)
{
    const std::string &s = text().utf8;
    iconv_run(st, "UTF-16LE", "UTF-8", s.data(), s.size(), s.size() * 2 + 2, s.size());
}
void BM_utf16_to_utf8_ros(benchmark::State &st) { ros_encode(st, text().utf8, 1); }
void BM_utf16_to_utf8_iconv(benchmark::State &st)
{
    const auto &u = text().utf16;
    iconv_run(st, "UTF-8", "UTF-16LE", reinterpret_cast<const char *>(u.data()), u.size() * 2,
              text().utf8.size() + 16, text().utf8.size());
}

// Medians of five runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_sjis_to_utf16_ros)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_sjis_to_utf16_iconv)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_utf16_to_sjis_ros)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_utf16_to_sjis_iconv)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_utf8_to_utf16_ros)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_utf8_to_utf16_iconv)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_utf16_to_utf8_ros)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_utf16_to_utf8_iconv)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nencoded bytes per second\n");
    rep.print_rates("bytes");
    for (const char *way : {"sjis_to_utf16", "utf16_to_sjis", "utf8_to_utf16", "utf16_to_utf8"}) {
        std::string ours = std::string("BM_") + way + "_ros/repeats:5";
        std::string peer = std::string("BM_") + way + "_iconv/repeats:5";
        rep.ratio(ours.c_str(), peer.c_str());
    }
    return 0;
}
