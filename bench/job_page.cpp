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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_blob_page.h"
#include "bench/bench_jobs.h"
#include "bench/bench_ratio.h"

namespace fs = std::filesystem;

namespace {

const double px_per_mm = 400 / 25.4, pt_per_mm = 72 / 25.4;
const double page_w_mm = 210, page_h_mm = 297;
const int image_side = 1000, text_lines = 200, line_chars = 280;
const double image_mm = 100, image_turn = M_PI / 6, font_mm = 1.3, line_mm = 1.4;
const char *const serif_file = "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf";

enum page_kind { MIXED, TEXT, EMPTY };
const char *const page_names[] = {"mixed", "text", "empty"};

// ---- the page, written twice ----

// One line of words from a fixed list, about line_chars characters.
std::vector<std::string> make_lines(void)
{
    static const char *const words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing",
                                        "elit", "sed", "do", "eiusmod", "tempor", "incididunt", "ut", "labore",
                                        "et", "dolore", "magna", "aliqua", "Enim", "ad", "minim", "veniam",
                                        "quis", "nostrud", "exercitation", "ullamco", "laboris", "nisi",
                                        "aliquip", "ex", "ea", "commodo", "consequat", "Duis", "aute", "irure",
                                        "in", "reprehenderit", "voluptate", "velit", "esse", "cillum", "fugiat",
                                        "nulla", "pariatur", "Excepteur", "sint", "occaecat", "cupidatat"};
    std::mt19937 rng(58);
    std::vector<std::string> lines;
    for (int i = 0; i < text_lines; i++) {
        std::string l;
        while (l.size() < (size_t)line_chars)
            l += std::string(l.empty() ? "" : " ") + words[rng() % (sizeof words / sizeof *words)];
        lines.push_back(l.substr(0, line_chars));
    }
    return lines;
}

// The image: smooth colour gradients with a little noise, row by row from the top.
std::vector<u8> make_image(void)
{
    std::vector<u8> px((size_t)image_side * image_side * 3);
    std::mt19937 rng(7);
    for (int y = 0; y < image_side; y++)
        for (int x = 0; x < image_side; x++) {
            u8 *p = &px[((size_t)y * image_side + x) * 3];
            int n = (int)(rng() % 17) - 8;
            p[0] = (u8)std::clamp(x * 255 / image_side + n, 0, 255);
            p[1] = (u8)std::clamp(y * 255 / image_side + n, 0, 255);
            p[2] = (u8)std::clamp(128 + (int)(100 * std::sin((x + y) * 0.01)) + n, 0, 255);
        }
    return px;
}

std::string num(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.4f", v);
    return b;
}

// A blob point (pixels, y down) in millimetres (y up), for the script.
std::string mm(double x, double y)
{
    return num(x / px_per_mm) + ", " + num(page_h_mm - y / px_per_mm);
}

// The same point in points, for PostScript.
std::string pt(double x, double y)
{
    return num(x / px_per_mm * pt_per_mm) + " " + num((page_h_mm - y / px_per_mm) * pt_per_mm);
}

std::string plenfold_page(page_kind kind, const std::string &dir, const std::vector<blob> &blobs,
                          const std::vector<std::string> &lines)
{
    std::string s = "#!Plenfold\n#[device tiff\n"
                    "set_dev_param(\"resolution_x\", " + num(px_per_mm) + "); set_dev_param(\"resolution_y\", " +
                    num(px_per_mm) + ");\n"
                    "set_dev_param(\"antialias\", 1); set_dev_param(\"antialias_samples\", 4);\n"
                    "set_dev_param(\"render_filename\", \"" + dir + "/ours.tif\");\n"
                    "#]device\n#[document 0 0 210 297\n#[page\n";
    if (kind == MIXED) {
        s += "gc_stroke_width(0.15);\n";
        for (const blob &b : blobs) {
            s += "gc(" + num(b.rgba[0]) + ", " + num(b.rgba[1]) + ", " + num(b.rgba[2]) + "); go(" + num(b.rgba[3]) +
                 "); m(" + mm(b.pts[0], b.pts[1]) + ");";
            for (size_t i = 2; i + 5 < b.pts.size(); i += 6)
                s += " c(" + mm(b.pts[i], b.pts[i + 1]) + ", " + mm(b.pts[i + 2], b.pts[i + 3]) + ", " +
                     mm(b.pts[i + 4], b.pts[i + 5]) + ");";
            s += " ce(); q = p(); page := d(q);\n"
                 "gs(); gc(0, 0, 0); go(1); gc_draw_style(\"stroked\"); page := d(q); gr();\n";
        }
        s += "sx(); translate(105, 148.5); rotate(" + num(image_turn) + "); translate(-50, -50);\n"
             "page := d(image(\"" + dir + "/image.tif\")); rx();\n";
    }
    if (kind != EMPTY) {
        s += "gc(0, 0, 0); go(1); gc_font(load_font(\"[font]Times New Roman\"), " + num(font_mm) + ");\n";
        for (int i = 0; i < text_lines; i++)
            s += "m(10, " + num(page_h_mm - 8 - i * line_mm) + "); page := d(text(\"" + lines[i] + "\"));\n";
    }
    if (kind == MIXED)
        s.insert(s.find("#[page\n") + 7, "auto q;\n");
    return s + "#]page\n#]document\n";
}

std::string postscript_page(page_kind kind, const std::string &dir, const std::vector<blob> &blobs,
                            const std::vector<std::string> &lines)
{
    std::string s = "%!PS\n<< /PageSize [" + num(page_w_mm * pt_per_mm) + " " + num(page_h_mm * pt_per_mm) +
                    "] >> setpagedevice\n";
    if (kind == MIXED) {
        s += num(0.15 * pt_per_mm) + " setlinewidth\n"
             "/blob { gsave setrgbcolor fill grestore gsave 0 0 0 setrgbcolor stroke grestore newpath } def\n"
             "/tblob { gsave setrgbcolor .5 .setfillconstantalpha fill grestore 1 .setfillconstantalpha "
             "gsave 0 0 0 setrgbcolor stroke grestore newpath } def\n";
        for (const blob &b : blobs) {
            s += pt(b.pts[0], b.pts[1]) + " moveto";
            for (size_t i = 2; i + 5 < b.pts.size(); i += 6)
                s += " " + pt(b.pts[i], b.pts[i + 1]) + " " + pt(b.pts[i + 2], b.pts[i + 3]) + " " +
                     pt(b.pts[i + 4], b.pts[i + 5]) + " curveto";
            s += " closepath " + num(b.rgba[0]) + " " + num(b.rgba[1]) + " " + num(b.rgba[2]) +
                 (b.rgba[3] < 1 ? " tblob\n" : " blob\n");
        }
        // The image's unit square spans 100 mm, turned about the page's centre.
        s += "gsave " + num(105 * pt_per_mm) + " " + num(148.5 * pt_per_mm) + " translate " +
             num(image_turn * 180 / M_PI) + " rotate " + num(-50 * pt_per_mm) + " " + num(-50 * pt_per_mm) +
             " translate " + num(image_mm * pt_per_mm) + " dup scale\n"
             "/data (" + dir + "/image.rgb) (r) file def\n" +
             std::to_string(image_side) + " " + std::to_string(image_side) + " 8 [" + std::to_string(image_side) +
             " 0 0 -" + std::to_string(image_side) + " 0 " + std::to_string(image_side) +
             "] data false 3 colorimage grestore\n";
    }
    if (kind != EMPTY) {
        s += "0 0 0 setrgbcolor /LiberationSerif findfont " + num(font_mm * pt_per_mm) + " scalefont setfont\n";
        for (int i = 0; i < text_lines; i++)
            s += num(10 * pt_per_mm) + " " + num((page_h_mm - 8 - i * line_mm) * pt_per_mm) + " moveto (" + lines[i] +
                 ") show\n";
    }
    return s + "showpage\n";
}

// ---- the runs ----

struct usage {
    double wall, user, sys;
    long peak_kb;
};

struct fixture : bench_job_folder {
    std::map<std::string, std::vector<usage>> runs;   // by benchmark name
    fixture() : bench_job_folder("pfbench-job")
    {
        if (!error.empty())
            return;
        std::vector<u8> img = make_image();
        std::ofstream(dir + "/image.rgb", std::ios::binary).write((const char *)img.data(), (std::streamsize)img.size());
        if (!bench_write_rgb_tiff(dir + "/image.tif", img, image_side, image_mm)) {
            error = "cannot write the image";
            return;
        }
        std::ofstream(dir + "/Fontmap") << "/LiberationSerif (" << serif_file << ") ;\n";
        std::vector<blob> blobs = make_blobs();
        std::vector<std::string> lines = make_lines();
        for (int k = MIXED; k <= EMPTY; k++) {
            std::ofstream(dir + "/" + page_names[k] + ".pf") << plenfold_page((page_kind)k, dir, blobs, lines);
            std::ofstream(dir + "/" + page_names[k] + ".ps") << postscript_page((page_kind)k, dir, blobs, lines);
        }
    }
    ~fixture()
    {
        std::error_code ec;
        if (!dir.empty() && !getenv("PF_BENCH_KEEP"))
            fs::remove_all(dir, ec);
    }
    // Runs argv with standard output and error into the folder's log; 1 when it exited 0.
    int run(const std::vector<std::string> &argv, usage *u)
    {
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = start(argv);
        if (!pid)
            return 0;
        int status = 0;
        struct rusage ru {};
        if (wait4(pid, &status, 0, &ru) != pid)
            return 0;
        u->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        u->user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6;
        u->sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
        u->peak_kb = ru.ru_maxrss;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
        argv = f.pfrun_argv(f.dir + "/" + page + ".pf");
    else
        argv = f.gs_argv(f.dir + "/" + page + ".ps", f.dir + "/gs.tif");
    for (auto _ : st) {
        usage u{};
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Medians of a page's runs: wall, CPU (user + system), system, user, peak resident megabytes.
struct medians {
    double wall, cpu, sys, user, peak_mb;
};

medians summary(const std::vector<usage> &runs)
{
    std::vector<double> w, c, s, u, m;
    for (const usage &x : runs)
        w.push_back(x.wall), c.push_back(x.user + x.sys), s.push_back(x.sys), u.push_back(x.user),
            m.push_back(x.peak_kb / 1024.0);
    return {median(w), median(c), median(s), median(u), median(m)};
}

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
        medians o = summary(f.runs["ours/" + page]), g = summary(f.runs["gs/" + page]);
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
