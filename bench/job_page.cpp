// Whole jobs, a script in and a page file out, against Ghostscript rendering the same page from
// PostScript in the same run.  Each run is a process of its own: pfrun on a Plenfold script into
// the "tiff" device (uncompressed RGB), and gs into "tiff24nc"; both at 400 dpi on A4,
// antialiased (our device's "antialias" with 4 samples, gs's graphics and text alpha bits 4).
// Pages:
//   mixed: 2000 filled and stroked curved shapes, a 1000 x 1000 RGB image scaled to 100 mm and
//          turned 30 degrees, 200 lines of a serif face (the machine's "Times New Roman", the same
//          TrueType file given to gs through a font map);
//   text:  the 200 lines alone;
//   empty: nothing drawn.
// Runs of the two programs are interleaved; each reports wall time as its own, and keeps its CPU
// time (user and system) and peak resident memory, whose medians are compared at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_blob_page.h"
#include "bench/bench_jobs.h"
#include "bench/bench_page_writer.h"
#include "bench/bench_ratio.h"

namespace fs = std::filesystem;

namespace {

const int image_side = 1000, text_lines = 200, line_chars = 280;
const double image_turn = M_PI / 6, font_mm = 1.3, line_mm = 1.4;

enum page_kind { MIXED, TEXT, EMPTY };
const char *const page_names[] = {"mixed", "text", "empty"};

// ---- the page, written twice ----

std::string plenfold_page(page_kind kind, const std::string &dir, const std::vector<blob> &blobs,
                          const std::vector<std::string> &lines)
{
    std::string s = pw::pf_head(400, dir + "/ours.tif", "") + "#[page\n";
    if (kind == MIXED)
        s += "auto q;\n" + pw::pf_blobs(blobs, 0, blobs.size(), true) + pw::pf_turned_image(dir + "/image.tif", image_turn);
    if (kind != EMPTY)
        s += pw::pf_text(lines, pw::faces[0], font_mm, 10, pw::page_h_mm - 8, line_mm);
    return s + "#]page\n#]document\n";
}

std::string postscript_page(page_kind kind, const std::string &dir, const std::vector<blob> &blobs,
                            const std::vector<std::string> &lines)
{
    std::string s = pw::ps_head();
    if (kind == MIXED)
        s += pw::ps_blob_procs() + pw::ps_blobs(blobs, 0, blobs.size(), true) +
             pw::ps_turned_image(dir + "/image.rgb", image_side, image_turn);
    if (kind != EMPTY)
        s += pw::ps_text(lines, pw::faces[0], font_mm, 10, pw::page_h_mm - 8, line_mm);
    return s + "showpage\n";
}

// ---- the runs ----

struct fixture : bench_job_folder {
    std::map<std::string, std::vector<job_usage>> runs;   // by benchmark name
    fixture() : bench_job_folder("pfbench-job")
    {
        if (!error.empty())
            return;
        std::vector<u8> img = pw::make_image(image_side, image_side, 7);
        std::ofstream(dir + "/image.rgb", std::ios::binary).write((const char *)img.data(), (std::streamsize)img.size());
        if (!pw::write_tiff(dir + "/image.tif", img, image_side, image_side, 10, 64)) {
            error = "cannot write the image";
            return;
        }
        std::ofstream(dir + "/Fontmap") << pw::fontmap();
        std::vector<blob> blobs = make_blobs();
        std::vector<std::string> lines = pw::make_lines(text_lines, line_chars);
        for (int k = MIXED; k <= EMPTY; k++) {
            std::ofstream(dir + "/" + page_names[k] + ".pf") << plenfold_page((page_kind)k, dir, blobs, lines);
            std::ofstream(dir + "/" + page_names[k] + ".ps") << postscript_page((page_kind)k, dir, blobs, lines);
        }
    }
    // Runs argv on the folder's machine, its output into the folder's log; 1 when it exited 0.
    int run(const std::vector<std::string> &argv, job_usage *u)
    {
        return job_run(argv, machine(), dir + "/log.txt", u);
    }
};

fixture &fx(void)
{
    static fixture f;
    return f;
}

void run_page(benchmark::State &st, int ours)
{
    fixture &f = fx();
    if (!f.error.empty()) {
        st.SkipWithError(f.error.c_str());
        return;
    }
    std::string page = page_names[st.range(0)];
    std::vector<std::string> argv;
    if (ours)
        argv = {f.pfrun, "-q", "--write-root", f.dir, f.dir + "/" + page + ".pf"};
    else
        argv = {f.gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-dALLOWPSTRANSPARENCY", "--permit-file-read=" + f.dir + "/",
                "-sFONTMAP=" + f.dir + "/Fontmap", "-sDEVICE=tiff24nc", "-r400", "-dGraphicsAlphaBits=4",
                "-dTextAlphaBits=4", "-sOutputFile=" + f.dir + "/gs.tif", f.dir + "/" + page + ".ps"};
    for (auto _ : st) {
        job_usage u{};
        if (!f.run(argv, &u)) {
            st.SkipWithError(("the run failed; see " + f.dir + "/log.txt (PF_BENCH_KEEP=1 keeps it)").c_str());
            break;
        }
        st.SetIterationTime(u.wall);
        f.runs[(ours ? "ours/" : "gs/") + page].push_back(u);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}

void BM_pfrun(benchmark::State &st) { run_page(st, 1); }
void BM_gs(benchmark::State &st) { run_page(st, 0); }

}  // namespace

// One process per iteration, five repetitions each, interleaved with the peer's.
BENCHMARK(BM_pfrun)->ArgName("page")->DenseRange(MIXED, EMPTY)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gs)->ArgName("page")->DenseRange(MIXED, EMPTY)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    printf("\nA4 pages at 400 dpi, antialiased, to uncompressed RGB TIFF: pfrun against gs (medians, load %.1f)\n",
           load[0]);
    for (int k = MIXED; k <= EMPTY; k++) {
        std::string page = page_names[k];
        fixture &f = fx();
        if (!f.runs.count("ours/" + page) || !f.runs.count("gs/" + page))
            continue;
        job_medians o = job_summary(f.runs["ours/" + page]), g = job_summary(f.runs["gs/" + page]);
        printf("%-5s page: pfrun %.3f s wall, %.3f s CPU (%.3f user, %.3f system), %.0f MB; "
               "gs %.3f s wall, %.3f s CPU (%.3f user, %.3f system), %.0f MB\n",
               page.c_str(), o.wall, o.cpu, o.user, o.sys, o.peak_mb, g.wall, g.cpu, g.user, g.sys, g.peak_mb);
        printf("%-5s page: ours / gs: wall %.2f, CPU %.2f, peak memory %.2f; our system time %.0f%% of user\n",
               page.c_str(), o.wall / g.wall, o.cpu / g.cpu, o.peak_mb / g.peak_mb, 100 * o.sys / o.user);
        // Rows of scripts/bench.sh's table (above 1: ours faster, or smaller).
        printf("ratio %s-page-wall / gs = %.2f (%.6g vs %.6g per second)\n", page.c_str(), g.wall / o.wall,
               1 / o.wall, 1 / g.wall);
        printf("ratio %s-page-cpu / gs = %.2f (%.6g vs %.6g per second)\n", page.c_str(), g.cpu / o.cpu, 1 / o.cpu,
               1 / g.cpu);
        printf("memory %s-page-MB / gs = %.2f (%.6g vs %.6g MB)\n", page.c_str(), g.peak_mb / o.peak_mb, o.peak_mb,
               g.peak_mb);
    }
    return 0;
}
