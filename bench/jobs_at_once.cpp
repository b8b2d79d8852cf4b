// Jobs at once on one machine, against Ghostscript doing the same: four pfrun processes started
// together on one machine directory (so on its one board), each rendering a mixed A4 page at 400
// dpi to an uncompressed RGB TIFF file, against four gs processes started together on the same
// page written in PostScript (tiff24nc, alpha bits 4); and one job alone on each side.  The
// figure is the wall time from the first start to the last end.  Every row runs twice: on the
// machine as it is, and with a burner on every processor (a process per processor, at the
// benchmark's own priority, that only spins), so that a hand-over between our threads that
// needs a processor at once shows as a ratio that moves under load.
//
// The page: the 2000 curved shapes of the render benchmarks (bench_blob_page.h), filled and
// outlined; a 1000 x 1000 RGB image of gradients turned 30 degrees over 100 mm; 200 lines of
// the machine's "Times New Roman" (the same TrueType file given to gs through a font map).
//
// Output: the medians per row, then "ratio" lines for scripts/bench.sh (above 1: ours faster):
// four jobs and one job, quiet and burning; and how much of four jobs' time overlapped (the sum
// of four jobs alone against four at once).
#include <benchmark/benchmark.h>
#include <signal.h>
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
#include <string>
#include <vector>

#include "bench/bench_blob_page.h"
#include "bench/bench_jobs.h"
#include "bench/bench_page_writer.h"
#include "bench/bench_ratio.h"

namespace fs = std::filesystem;

namespace {

const int JOBS = 4;
const double DPI = 400, MM = DPI / 25.4, PT = 72 / 25.4;
const int SIDE = 1000;   // the image's pixels a side
const char *const SERIF = "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf";

std::string f4(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.3f", v);
    return b;
}

// ---- the page, as a Plenfold script and as PostScript; coordinates in millimetres, y up ----

struct page_writer {
    bool ps;
    std::string out;
    // A blob point in pixels (y down) as millimetres or points.
    std::string at(double x, double y) const
    {
        double mx = x / MM, my = 297 - y / MM;
        return ps ? f4(mx * PT) + " " + f4(my * PT) : f4(mx) + ", " + f4(my);
    }
    void draw_blob(const blob &b)
    {
        std::string colour = f4(b.rgba[0]) + (ps ? " " : ", ") + f4(b.rgba[1]) + (ps ? " " : ", ") + f4(b.rgba[2]);
        if (ps) {
            out += at(b.pts[0], b.pts[1]) + " moveto";
            for (size_t i = 2; i + 5 < b.pts.size(); i += 6)
                for (const std::string &part : {at(b.pts[i], b.pts[i + 1]), at(b.pts[i + 2], b.pts[i + 3]),
                                                at(b.pts[i + 4], b.pts[i + 5]), std::string("curveto")})
                    out.append(" ").append(part);
            out += " closepath " + f4(b.rgba[3]) + " " + colour + " blob\n";
            return;
        }
        out += "gc(" + colour + "); go(" + f4(b.rgba[3]) + "); m(" + at(b.pts[0], b.pts[1]) + ");";
        for (size_t i = 2; i + 5 < b.pts.size(); i += 6)
            out += " c(" + at(b.pts[i], b.pts[i + 1]) + ", " + at(b.pts[i + 2], b.pts[i + 3]) + ", " +
                   at(b.pts[i + 4], b.pts[i + 5]) + ");";
        out += " ce(); q = p(); page := d(q); gs(); gc(0, 0, 0); go(1); gc_draw_style(\"stroked\");"
               " page := d(q); gr();\n";
    }
    void image(const std::string &dir)
    {
        if (ps) {
            out += "gsave " + f4(105 * PT) + " " + f4(148.5 * PT) + " translate 30 rotate " + f4(-50 * PT) + " " +
                   f4(-50 * PT) + " translate " + f4(100 * PT) + " dup scale /data (" + dir +
                   "/image.rgb) (r) file def " + std::to_string(SIDE) + " " + std::to_string(SIDE) + " 8 [" +
                   std::to_string(SIDE) + " 0 0 -" + std::to_string(SIDE) + " 0 " + std::to_string(SIDE) +
                   "] data false 3 colorimage grestore\n";
            return;
        }
        out += "sx(); translate(105, 148.5); rotate(" + f4(M_PI / 6) + "); translate(-50, -50); page := d(image(\"" +
               dir + "/image.tif\")); rx();\n";
    }
    void text(int line, const std::string &words)
    {
        double y = 289 - line * 1.4;
        if (ps)
            out += f4(10 * PT) + " " + f4(y * PT) + " moveto (" + words + ") show\n";
        else
            out += "m(10, " + f4(y) + "); page := d(text(\"" + words + "\"));\n";
    }
};

std::string words_of_line(int line)
{
    static const char *const w[] = {"quartz", "judge", "vow", "sphinx", "black", "of", "my", "five", "boxing",
                                    "wizards", "jump", "quickly", "pack", "box", "with", "dozen", "liquor",
                                    "jugs", "how", "vexingly", "daft", "zebras", "waltz", "nymph"};
    std::string s;
    for (int i = 0; s.size() < 270; i++)
        s += std::string(s.empty() ? "" : " ") + w[(line * 7 + i * 5 + i / 3) % (sizeof w / sizeof *w)];
    return s;
}

std::string make_page(bool ps, const std::string &dir, const std::string &output)
{
    page_writer p{ps, ""};
    if (ps)
        p.out = "%!PS\n<< /PageSize [" + f4(210 * PT) + " " + f4(297 * PT) + "] >> setpagedevice " + f4(0.15 * PT) +
                " setlinewidth\n/blob { gsave setrgbcolor .setfillconstantalpha fill grestore"
                " 1 .setfillconstantalpha gsave 0 0 0 setrgbcolor stroke grestore newpath } def\n";
    else
        p.out = "#!Plenfold\n#[device tiff\nset_dev_param(\"resolution_x\", " + f4(MM) +
                "); set_dev_param(\"resolution_y\", " + f4(MM) +
                ");\nset_dev_param(\"antialias\", 1); set_dev_param(\"antialias_samples\", 4);\n"
                "set_dev_param(\"render_filename\", \"" + output + "\");\n#]device\n#[document 0 0 210 297\n#[page\n"
                "auto q;\ngc_stroke_width(0.15);\n";
    for (const blob &b : make_blobs())
        p.draw_blob(b);
    p.image(dir);
    p.out += ps ? "0 0 0 setrgbcolor /LiberationSerif findfont " + f4(1.3 * PT) + " scalefont setfont\n"
                : "gc(0, 0, 0); go(1); gc_font(load_font(\"[font]Times New Roman\"), 1.3);\n";
    for (int i = 0; i < 200; i++)
        p.text(i, words_of_line(i));
    return p.out + (ps ? "showpage\n" : "#]page\n#]document\n");
}

// Smooth gradients with a little noise: raw RGB for gs, the same pixels as TIFF for pfrun.
int write_image(const std::string &dir)
{
    std::vector<u8> px((size_t)SIDE * SIDE * 3);
    uint32_t noise = 7;
    for (int y = 0; y < SIDE; y++)
        for (int x = 0; x < SIDE; x++) {
            noise = noise * 1664525u + 1013904223u;
            int n = (int)(noise >> 28) - 8;
            u8 *q = &px[((size_t)y * SIDE + x) * 3];
            q[0] = (u8)std::clamp(x * 255 / SIDE + n, 0, 255);
            q[1] = (u8)std::clamp(y * 255 / SIDE + n, 0, 255);
            q[2] = (u8)std::clamp(128 + (int)(100 * std::sin((x - y) * 0.013)) + n, 0, 255);
        }
    std::ofstream(dir + "/image.rgb", std::ios::binary).write((const char *)px.data(), (std::streamsize)px.size());
    return pw::write_tiff(dir + "/image.tif", px, SIDE, SIDE, SIDE / 100.0, 64);
}

// One process per processor that spins until stopped.
struct burner {
    std::vector<pid_t> pids;
    void begin(void)
    {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < n; i++) {
            pid_t p = fork();
            if (p == 0) {
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (p > 0)
                pids.push_back(p);
        }
    }
    void end(void)
    {
        for (pid_t p : pids)
            kill(p, SIGKILL);
        for (pid_t p : pids)
            waitpid(p, nullptr, 0);
        pids.clear();
    }
    ~burner() { end(); }
};

struct fixture : bench_job_folder {
    std::map<std::string, std::vector<double>> walls;   // by row name
    burner burn;
    fixture() : bench_job_folder("pfbench-jobs")
    {
        if (!error.empty())
            return;
        if (!write_image(dir)) {
            error = "cannot write the image";
            return;
        }
        std::ofstream(dir + "/Fontmap") << "/LiberationSerif (" << SERIF << ") ;\n";
        std::ofstream(dir + "/page.ps") << make_page(true, dir, "");
        for (int k = 0; k < JOBS; k++)
            std::ofstream(dir + "/page" + std::to_string(k) + ".pf")
                << make_page(false, dir, dir + "/ours" + std::to_string(k) + ".tif");
    }
    ~fixture()
    {
        burn.end();
    }
    std::vector<std::string> argv(bool ours, int k) const
    {
        std::string n = std::to_string(k);
        return ours ? pfrun_argv(dir + "/page" + n + ".pf") : gs_argv(dir + "/page.ps", dir + "/gs" + n + ".tif");
    }
    // Runs n jobs at once; the wall time from the first start to the last end, or -1.
    double run(bool ours, int n)
    {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<pid_t> pids;
        for (int k = 0; k < n; k++)
            pids.push_back(start(argv(ours, k)));
        int ok = 1;
        for (pid_t p : pids) {
            int status = 0;
            ok &= p > 0 && waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1;
    }
};

fixture &fx(void)
{
    static fixture f;
    return f;
}

const char *const LOAD_NAMES[2] = {"quiet", "burning"};

std::string row(bool ours, int jobs, int burning)
{
    return std::string(ours ? "ours" : "gs") + "/" + std::to_string(jobs) + "/" + LOAD_NAMES[burning];
}

void run_row(benchmark::State &st, bool ours)
{
    fixture &f = fx();
    if (!f.error.empty()) {
        st.SkipWithError(f.error.c_str());
        return;
    }
    int jobs = (int)st.range(0), burning = (int)st.range(1);
    if (burning)
        f.burn.begin();
    for (auto _ : st) {
        double wall = f.run(ours, jobs);
        if (wall < 0) {
            st.SkipWithError(("a run failed; see " + f.dir + "/log.txt (PF_BENCH_KEEP=1 keeps it)").c_str());
            break;
        }
        st.SetIterationTime(wall);
        f.walls[row(ours, jobs, burning)].push_back(wall);
    }
    f.burn.end();
}

void BM_pfrun(benchmark::State &st) { run_row(st, true); }
void BM_gs(benchmark::State &st) { run_row(st, false); }

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

// jobs at once (1 or 4) x burner (0 or 1); one round a repetition, interleaved with the peer's.
BENCHMARK(BM_pfrun)->ArgNames({"jobs", "burner"})->ArgsProduct({{1, JOBS}, {0, 1}})->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gs)->ArgNames({"jobs", "burner"})->ArgsProduct({{1, JOBS}, {0, 1}})->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    fixture &f = fx();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    printf("\nMixed A4 pages at 400 dpi to RGB TIFF, pfrun against gs, medians of 5 rounds (load %.1f at the end)\n",
           load[0]);
    for (int burning = 0; burning < 2; burning++) {
        double one[2], four[2];
        for (int ours = 0; ours < 2; ours++) {
            one[ours] = median(f.walls[row(ours, 1, burning)]);
            four[ours] = median(f.walls[row(ours, JOBS, burning)]);
        }
        if (!one[0] || !one[1] || !four[0] || !four[1])
            continue;
        printf("%s: one job pfrun %.3f s, gs %.3f s (ours/gs %.2f); %d at once pfrun %.3f s, gs %.3f s (ours/gs %.2f);"
               " pfrun's %d at once took %.2f of %d alone, gs's %.2f\n",
               LOAD_NAMES[burning], one[1], one[0], one[1] / one[0], JOBS, four[1], four[0], four[1] / four[0], JOBS,
               four[1] / (JOBS * one[1]), JOBS, four[0] / (JOBS * one[0]));
        printf("ratio %s-one-job / gs = %.2f (%.6g vs %.6g per second)\n", LOAD_NAMES[burning], one[0] / one[1],
               1 / one[1], 1 / one[0]);
        printf("ratio %s-%d-jobs / gs = %.2f (%.6g vs %.6g per second)\n", LOAD_NAMES[burning], JOBS,
               four[0] / four[1], JOBS / four[1], JOBS / four[0]);
    }
    return 0;
}
