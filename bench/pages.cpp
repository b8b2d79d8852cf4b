// Every kind of page a user prints, run whole through pfrun and through Ghostscript in the same
// run: a generator here writes each page as a Plenfold script and as its PostScript twin, and
// each repetition runs the pair back to back (which goes first alternates), so a machine busy
// with other work weighs on both alike.  Both write uncompressed RGB TIFF of A4 pages: pfrun
// through the "tiff" file device antialiased with 4 samples, gs through "tiff24nc" with graphics
// and text alpha bits 4; at 400 dpi unless the page's name says otherwise.  Each run is a child
// process whose wall time, CPU time (user + system) and peak resident memory (getrusage through
// wait4) are kept; their medians are compared at the end as ours / gs (below 1: ours is faster
// or smaller), with the load average before and after.
// Pages:
//   mixed, mixed_600, mixed_1200: 2000 filled and outlined curved shapes (every third one
//          translucent), a 1000 x 1000 image turned 30 degrees, 200 lines of a serif face;
//   job20: a 20-page job, each page 100 of those shapes and 50 lines of text;
//   text4: 60 lines in each of 4 faces (serif, sans, mono, serif bold), in four blocks;
//   sizes: a line in each of 8 sizes (1 to 11.2 mm) of the same 4 faces;
//   images, images_rgb: 400 images of 64 x 64 pixels (each its own, in the script's data) on a
//          20 x 20 grid, rendered in the default render space and in RGB;
//   clips: 60 groups, each a filled rectangle inside 8 nested circular clips;
//   translucent: 2000 shapes filled at half opacity;
//   photo: a 2480 x 3508 photograph (300 dpi, a TIFF file in strips of libtiff's default size)
//          filling the page;
//   copier: the mixed page three times, as a job to the default machine's copier (no device
//          named: "zlv", A4 paper), whose sheets the simulated copier keeps as files, against gs
//          writing the same pages as CMYK TIFF ("tiff32nc").
// Options beyond the library's: PF_BENCH_PAIRS (pairs per page, default 5), PF_BENCH_KEEP=1 keeps
// the folder of pages and outputs.  Run under taskset to pin both programs to the same cores.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_jobs.h"
#include "bench/bench_page_writer.h"
#include "bench/bench_ratio.h"

namespace fs = std::filesystem;

namespace {

const int image_side = 1000, grid = 20, small_side = 64, photo_w = 2480, photo_h = 3508;
const double image_turn = M_PI / 6;

struct page_kind {
    const char *name;
    double dpi;
    const char *space;   // render space, "" for the default
    int pages;
};
const page_kind kinds[] = {
    {"mixed", 400, "", 1},  {"mixed_600", 600, "", 1}, {"mixed_1200", 1200, "", 1}, {"job20", 400, "", 20},
    {"text4", 400, "", 1},  {"sizes", 400, "", 1},     {"images", 400, "", 1},      {"images_rgb", 400, "RGB", 1},
    {"clips", 400, "", 1},  {"translucent", 400, "", 1}, {"photo", 400, "", 1},
    {"copier", 400, "", 3},
};
const int kind_count = sizeof kinds / sizeof *kinds;

// What a page draws, in both languages.
struct page_text {
    std::string pf, ps;
};

page_text mixed_page(const std::string &dir, const std::vector<blob> &blobs)
{
    std::vector<std::string> lines = pw::make_lines(200, 280);
    return {"auto q;\n" + pw::pf_blobs(blobs, 0, blobs.size(), true) + pw::pf_turned_image(dir + "/image.tif", image_turn) +
                pw::pf_text(lines, pw::faces[0], 1.3, 10, pw::page_h_mm - 8, 1.4),
            pw::ps_blob_procs() + pw::ps_blobs(blobs, 0, blobs.size(), true) +
                pw::ps_turned_image(dir + "/image.rgb", image_side, image_turn) +
                pw::ps_text(lines, pw::faces[0], 1.3, 10, pw::page_h_mm - 8, 1.4)};
}

page_text job_page_n(const std::vector<blob> &blobs, int n)
{
    std::vector<std::string> lines = pw::make_lines(50, 200);
    size_t from = (size_t)n * 100;
    return {"auto q;\n" + pw::pf_blobs(blobs, from, from + 100, true) +
                pw::pf_text(lines, pw::faces[n % 4], 1.8, 10, pw::page_h_mm - 10, 2),
            pw::ps_blob_procs() + pw::ps_blobs(blobs, from, from + 100, true) +
                pw::ps_text(lines, pw::faces[n % 4], 1.8, 10, pw::page_h_mm - 10, 2)};
}

// Four blocks of 60 lines, two across and two down, a face each.
page_text text4_page(void)
{
    std::vector<std::string> lines = pw::make_lines(60, 90);
    page_text t;
    for (int k = 0; k < 4; k++) {
        double x = 8 + (k % 2) * 100, top = pw::page_h_mm - 10 - (k / 2) * 140;
        t.pf += pw::pf_text(lines, pw::faces[k], 2, x, top, 2.2);
        t.ps += pw::ps_text(lines, pw::faces[k], 2, x, top, 2.2);
    }
    return t;
}

// For each of 8 sizes, a line in each face; lines as long as fit 190 mm.
page_text sizes_page(void)
{
    const double sizes[] = {1, 1.4, 2, 2.8, 4, 5.6, 8, 11.2};
    std::vector<std::string> all = pw::make_lines(32, 280);
    page_text t;
    double top = pw::page_h_mm - 8;
    for (int s = 0; s < 8; s++)
        for (int k = 0; k < 4; k++) {
            size_t chars = std::min<size_t>(280, (size_t)(190 / (0.5 * sizes[s])));
            std::vector<std::string> one = {all[s * 4 + k].substr(0, chars)};
            top -= sizes[s] * 1.15;
            t.pf += pw::pf_text(one, pw::faces[k], sizes[s], 8, top, 0);
            t.ps += pw::ps_text(one, pw::faces[k], sizes[s], 8, top, 0);
        }
    return t;
}

// 400 images of 64 x 64, each 9 mm square in a cell of 9.5 mm, their pixels inline: the script's
// in a #data block that load_image reads, PostScript's after colorimage from currentfile.
page_text images_page(void)
{
    page_text t;
    const double cell = 9.5, side = 9;
    std::string n = std::to_string(small_side), res = pw::num(small_side / side);
    for (int i = 0; i < grid * grid; i++) {
        std::vector<u8> px = pw::make_image(small_side, small_side, 100 + i);
        std::string data((const char *)px.data(), px.size());
        double x = 10 + (i % grid) * cell, y = pw::page_h_mm - 20 - (i / grid + 1) * cell;
        t.pf += "img = load_image(" + n + ", " + n + ", " + res + ", " + res +
                ", \"none\", 3, 8, \"\", \"RGB\", read_data, read_data_init());\n#data " +
                std::to_string(px.size()) + "\n*" + data + "\n#end_data\nsx(); translate(" + pw::num(x) + ", " +
                pw::num(y) + "); page := img; rx();\n";
        t.ps += "gsave " + pw::num(x * pw::pt_per_mm) + " " + pw::num(y * pw::pt_per_mm) + " translate " +
                pw::num(side * pw::pt_per_mm) + " dup scale " + n + " " + n + " 8 [" + n + " 0 0 -" + n + " 0 " + n +
                "] currentfile false 3 colorimage\n" + data + "\ngrestore\n";
    }
    t.pf = "auto img;\n" + t.pf;
    return t;
}

// 60 groups on a 6 x 10 grid: a rectangle filling the cell, inside 8 circles that all cover
// the cell's middle, each clipping what the ones before left.
page_text clips_page(void)
{
    page_text t;
    std::mt19937 rng(31);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    const double w = 32, h = 27;
    for (int g = 0; g < 60; g++) {
        double x = 9 + (g % 6) * w, y = 12 + (g / 6) * h, cx = x + w / 2, cy = y + h / 2;
        double r = uni(0.2, 1), gr = uni(0.2, 1), b = uni(0.2, 1);
        std::string pf = "gc(" + pw::num(r) + ", " + pw::num(gr) + ", " + pw::num(b) + "); rect(" + pw::num(x) + ", " +
                         pw::num(y) + ", " + pw::num(w - 1) + ", " + pw::num(h - 1) + "); g = d(p());\n";
        std::string ps = "gsave\n";
        for (int k = 0; k < 8; k++) {
            double ox = cx + uni(-5, 5), oy = cy + uni(-4, 4), rad = uni(9, 13);
            pf += "arc_acw(" + pw::num(ox) + ", " + pw::num(oy) + ", " + pw::num(rad) + ", 0, 2 * pi); ce(); "
                  "g = co(g, \"in\", d(p()));\n";
            ps += "newpath " + pw::num(ox * pw::pt_per_mm) + " " + pw::num(oy * pw::pt_per_mm) + " " +
                  pw::num(rad * pw::pt_per_mm) + " 0 360 arc closepath clip\n";
        }
        t.pf += pf + "page := g;\n";
        t.ps += ps + "newpath " + pw::num(r) + " " + pw::num(gr) + " " + pw::num(b) + " setrgbcolor " +
                pw::num(x * pw::pt_per_mm) + " " + pw::num(y * pw::pt_per_mm) + " " + pw::num((w - 1) * pw::pt_per_mm) +
                " " + pw::num((h - 1) * pw::pt_per_mm) + " rectfill grestore\n";
    }
    t.pf = "auto g;\n" + t.pf;
    return t;
}

page_text translucent_page(std::vector<blob> blobs)
{
    for (blob &b : blobs)
        b.rgba[3] = 0.5f;
    return {pw::pf_blobs(blobs, 0, blobs.size(), false), pw::ps_blob_procs() + pw::ps_blobs(blobs, 0, blobs.size(), false)};
}

page_text photo_page(const std::string &dir)
{
    std::string w = std::to_string(photo_w), h = std::to_string(photo_h);
    return {"page := d(image(\"" + dir + "/photo.tif\"));\n",
            "gsave " + pw::num(pw::page_w_mm * pw::pt_per_mm) + " " + pw::num(pw::page_h_mm * pw::pt_per_mm) +
                " scale /data (" + dir + "/photo.rgb) (r) file def " + w + " " + h + " 8 [" + w + " 0 0 -" + h +
                " 0 " + h + "] data false 3 colorimage grestore\n"};
}

// The pages of one kind, each between the languages' page brackets.
page_text pages_of(int k, const std::string &dir, const std::vector<blob> &blobs)
{
    std::string name = kinds[k].name;
    std::vector<page_text> pages;
    if (name.rfind("mixed", 0) == 0 || name == "copier")
        for (int n = 0; n < kinds[k].pages; n++)
            pages.push_back(mixed_page(dir, blobs));
    else if (name == "job20")
        for (int n = 0; n < kinds[k].pages; n++)
            pages.push_back(job_page_n(blobs, n));
    else if (name == "text4")
        pages.push_back(text4_page());
    else if (name == "sizes")
        pages.push_back(sizes_page());
    else if (name.rfind("images", 0) == 0)
        pages.push_back(images_page());
    else if (name == "clips")
        pages.push_back(clips_page());
    else if (name == "translucent")
        pages.push_back(translucent_page(blobs));
    else
        pages.push_back(photo_page(dir));
    page_text job;
    job.pf = name == "copier" ? "#!Plenfold\n#[document 0 0 210 297\n"
                              : pw::pf_head(kinds[k].dpi, dir + "/ours-" + name + "%s.tif", kinds[k].space);
    job.ps = pw::ps_head();
    for (const page_text &p : pages) {
        job.pf += "#[page\n" + p.pf + "#]page\n";
        job.ps += p.ps + "showpage\n";
    }
    job.pf += "#]document\n";
    return job;
}

// ---- the runs ----

struct fixture : bench_job_folder {
    std::map<std::string, std::vector<job_usage>> runs;   // "ours/<page>" or "gs/<page>"
    double load_before = 0;
    fixture() : bench_job_folder("pfbench-pages")
    {
        double load[3] = {0, 0, 0};
        getloadavg(load, 3);
        load_before = load[0];
        if (!error.empty())
            return;
        // Written by a child of its own, so that this process, whose resident size every run
        // starts from, never holds the pages.
        pid_t pid = fork();
        if (pid == 0)
            _exit(write_pages() ? 0 : 1);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            error = "cannot write the pages";
    }
    int write_pages(void)
    {
        if (!write_image("image", image_side, image_side, 7, 10, 64) || !write_image("photo", photo_w, photo_h, 9, 300 / 25.4, 0))
            return 0;
        std::ofstream(dir + "/Fontmap") << pw::fontmap();
        std::vector<blob> blobs = make_blobs();
        for (int k = 0; k < kind_count; k++) {
            page_text job = pages_of(k, dir, blobs);
            std::ofstream(dir + "/" + kinds[k].name + ".pf", std::ios::binary) << job.pf;
            std::ofstream(dir + "/" + kinds[k].name + ".ps", std::ios::binary) << job.ps;
        }
        return 1;
    }
    // The image as a TIFF file for the script and as raw RGB for PostScript.
    int write_image(const std::string &name, int w, int h, unsigned seed, double per_mm, int strip_rows)
    {
        std::vector<u8> px = pw::make_image(w, h, seed);
        std::ofstream(dir + "/" + name + ".rgb", std::ios::binary).write((const char *)px.data(), (std::streamsize)px.size());
        return pw::write_tiff(dir + "/" + name + ".tif", px, w, h, per_mm, strip_rows);
    }
    std::vector<std::string> argv(int k, int ours)
    {
        std::string page = kinds[k].name;
        bool copier = page == "copier";
        if (ours && copier)
            return {pfrun, "-q", "-p", "paper_width=210", "-p", "paper_height=297", "--write-root", dir,
                    dir + "/" + page + ".pf"};
        if (ours)
            return {pfrun, "-q", "--write-root", dir, dir + "/" + page + ".pf"};
        return {gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-dALLOWPSTRANSPARENCY", "--permit-file-read=" + dir + "/",
                "-sFONTMAP=" + dir + "/Fontmap", copier ? "-sDEVICE=tiff32nc" : "-sDEVICE=tiff24nc",
                "-r" + std::to_string((int)kinds[k].dpi),
                "-dGraphicsAlphaBits=4", "-dTextAlphaBits=4", "-sOutputFile=" + dir + "/gs-" + page + "%d.tif",
                dir + "/" + page + ".ps"};
    }
    int run(int k, int ours)
    {
        job_usage u{};
        if (!job_run(argv(k, ours), dir + "/machine", dir + "/log.txt", &u))
            return 0;
        runs[(ours ? "ours/" : "gs/") + std::string(kinds[k].name)].push_back(u);
        // The copier's sheets would pile up in the machine's output folder: each run's go.
        std::error_code ec;
        if (ours && std::string(kinds[k].name) == "copier")
            for (const auto &e : fs::directory_iterator(dir + "/machine/output", ec))
                fs::remove(e.path(), ec);
        return 1;
    }
};

fixture &fx(void)
{
    static fixture f;
    return f;
}

// One pair a repetition: ours and gs back to back, the first of them alternating.
void BM_page(benchmark::State &st, int k)
{
    fixture &f = fx();
    if (!f.error.empty()) {
        st.SkipWithError(f.error.c_str());
        return;
    }
    for (auto _ : st) {
        int ours_first = f.runs["ours/" + std::string(kinds[k].name)].size() % 2 == 0;
        if (!f.run(k, ours_first) || !f.run(k, !ours_first)) {
            st.SkipWithError(("a run failed; see " + f.dir + "/log.txt (PF_BENCH_KEEP=1 keeps it)").c_str());
            break;
        }
        st.SetIterationTime(f.runs["ours/" + std::string(kinds[k].name)].back().wall);
    }
}

void print_table(fixture &f)
{
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    printf("\nA4 pages to uncompressed RGB TIFF (copier: the copier's sheets against CMYK TIFF), antialiased: "
           "pfrun against gs, medians of pairs "
           "(load %.1f before, %.1f after; this program's own %.1f MB floors every peak)\n", f.load_before, load[0],
           job_resident_kb() / 1024.0);
    printf("%-12s %6s %6s %6s %9s %9s %9s %9s %8s %8s\n", "page", "wall", "CPU", "peak", "ours s", "gs s",
           "ours CPU", "gs CPU", "ours MB", "gs MB");
    std::map<std::string, job_medians> ours, gs;
    for (int k = 0; k < kind_count; k++) {
        std::string page = kinds[k].name;
        if (!f.runs.count("ours/" + page) || !f.runs.count("gs/" + page))
            continue;
        job_medians o = job_summary(f.runs["ours/" + page]), g = job_summary(f.runs["gs/" + page]);
        ours[page] = o;
        gs[page] = g;
        printf("%-12s %6.2f %6.2f %6.2f %9.3f %9.3f %9.3f %9.3f %8.1f %8.1f\n", page.c_str(), o.wall / g.wall,
               o.cpu / g.cpu, o.peak_mb / g.peak_mb, o.wall, g.wall, o.cpu, g.cpu, o.peak_mb, g.peak_mb);
    }
    if (ours.count("mixed") && ours.count("mixed_1200"))
        printf("mixed page 400 to 1200 dpi: CPU grows %.2fx for ours, %.2fx for gs\n",
               ours["mixed_1200"].cpu / ours["mixed"].cpu, gs["mixed_1200"].cpu / gs["mixed"].cpu);
    // Rows of scripts/bench.sh's table (above 1: ours faster, or smaller).
    for (const auto &kv : ours) {
        const job_medians &o = kv.second, &g = gs[kv.first];
        printf("ratio %s-wall / gs = %.2f (%.6g vs %.6g per second)\n", kv.first.c_str(), g.wall / o.wall, 1 / o.wall,
               1 / g.wall);
        printf("ratio %s-cpu / gs = %.2f (%.6g vs %.6g per second)\n", kv.first.c_str(), g.cpu / o.cpu, 1 / o.cpu,
               1 / g.cpu);
        printf("memory %s-MB / gs = %.2f (%.6g vs %.6g MB)\n", kv.first.c_str(), g.peak_mb / o.peak_mb, o.peak_mb,
               g.peak_mb);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const char *pairs = getenv("PF_BENCH_PAIRS");
    int reps = pairs && atoi(pairs) > 0 ? atoi(pairs) : 5;
    for (int k = 0; k < kind_count; k++)
        benchmark::RegisterBenchmark((std::string("page/") + kinds[k].name).c_str(), BM_page, k)
            ->Iterations(1)
            ->Repetitions(reps)
            ->ReportAggregatesOnly(true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_table(fx());
    return 0;
}
