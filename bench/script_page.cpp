// The page of 2000 blobs written as a Plenfold script: each blob sets its colour and opacity,
// builds its closed outline of curves and is drawn over the page so far.  Ours runs the whole
// job (reading the script, building the tree, rendering it antialiased into an RGB memory image
// through the library's devices); cairo fills the same outlines into an image surface and writes
// it over white paper into the same raster.  Reports pages per second for each and our rate
// divided by cairo's.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_blob_page.h"
#include "bench/bench_ratio.h"
#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/rip/rip.h"
#include "platform/win32/w32_machine.h"

namespace {

const double px_per_mm = 400 / 25.4;

// Millimetres of a pixel position; user y runs up from the page's bottom edge.
std::string mm(double x, double y)
{
    char b[64];
    snprintf(b, sizeof b, "%.4f, %.4f", x / px_per_mm, (page_h - y) / px_per_mm);
    return b;
}

std::string blob_script(const std::vector<blob> &blobs)
{
    std::string s = "#!Plenfold\n#[document 0 0 " + std::to_string(page_w / px_per_mm) + " " +
                    std::to_string(page_h / px_per_mm) + "\n#[page\n";
    char b[128];
    for (const blob &bl : blobs) {
        snprintf(b, sizeof b, "gc(%.4f, %.4f, %.4f); go(%.2f);\n", bl.rgba[0], bl.rgba[1], bl.rgba[2], bl.rgba[3]);
        s += b;
        s += "m(" + mm(bl.pts[0], bl.pts[1]) + ");";
        for (size_t i = 2; i + 5 < bl.pts.size(); i += 6)
            s += " c(" + mm(bl.pts[i], bl.pts[i + 1]) + ", " + mm(bl.pts[i + 2], bl.pts[i + 3]) + ", " +
                 mm(bl.pts[i + 4], bl.pts[i + 5]) + ");";
        s += " ce(); page := d(p());\n";
    }
    return s + "#]page\n#]document\n";
}

struct fixture {
    std::vector<blob> blobs;
    std::vector<u8> raster;
    std::string machine, script;
    bool ready = false;
    fixture()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pfbench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()) || !w32_machine_create(tmpl.c_str()))
            return;
        machine = tmpl;
        w32_machine_set(machine.c_str());
        if (!PF_init(0))
            return;
        blobs = make_blobs();
        script = machine + "/blobs.pf";
        std::ofstream(script) << blob_script(blobs);
        raster.resize((size_t)page_w * page_h * 3);
        ready = true;
    }
    ~fixture()
    {
        if (ready)
            PF_exit();
        if (machine.empty())
            return;
        w32_machine_set(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(machine, ec);
    }
};

// Made on first use and ended by main before it returns: the library stops while the main
// thread still runs, not from a static destructor after the thread's own objects are gone.
std::unique_ptr<fixture> the_fixture;

fixture &fx(void)
{
    if (!the_fixture)
        the_fixture = std::make_unique<fixture>();
    return *the_fixture;
}

// One page of the job in the given render colour space.
void run_pages(benchmark::State &st, const char *render_space)
{
    fixture &f = fx();
    if (!f.ready) {
        st.SkipWithError("library start-up failed");
        return;
    }
    memory_image_desc d{page_w, page_h, px_per_mm, px_per_mm, 3, 8, page_w * 3, 0, "RGB", f.raster.data()};
    for (auto _ : st) {
        int ok = PF_set_render_color_space(render_space) &&
                 PF_device("memory_image", &d, 0, 0, page_w / px_per_mm, page_h / px_per_mm) &&
                 PF_parse_file(f.script.c_str(), 0);
        PF_close_device();
        if (!ok) {
            int line = 0;
            const char *why = PF_script_error(&line);
            st.SkipWithError(why && *why ? why : "the script failed");
            err_clear();
            break;
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}

// The page renders in the raster's own space, as the other blob-page benchmarks do.
void BM_ours(benchmark::State &st) { run_pages(st, "RGB"); }

// The page in the render space a job starts with, "Lab": composed there and converted into the
// raster's RGB as it is finished.
void BM_default_space(benchmark::State &st) { run_pages(st, "Lab"); }

void BM_cairo(benchmark::State &st)
{
    fixture &f = fx();
    for (auto _ : st)
        cairo_blob_page(f.blobs, f.raster.data());
    st.SetItemsProcessed((int64_t)st.iterations());
}

}  // namespace

// Medians of three runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_ours)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_default_space)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_cairo)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%d blobs on an A4 page at 400 dpi (%d x %d), as a script, antialiased, into RGB memory\n", objects,
           page_w, page_h);
    rep.print_rates("pages");
    rep.ratio("BM_ours/repeats:3/real_time", "BM_cairo/repeats:3/real_time");
    rep.ratio("BM_default_space/repeats:3/real_time", "BM_cairo/repeats:3/real_time");
    the_fixture.reset();
    return 0;
}
