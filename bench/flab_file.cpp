// Renders one A5 page at the strip file device's resolution (400 x 300 dpi: a photograph-like
// gradient under a few rectangles) through "flab-file", whose strips are JPEG-coded by the
// simulated card while later rows render, and through the "jfif" file device, which codes the
// same rendered rows with the JPEG library on the host.  Reports pages per second for each and
// the strip file's rate divided by the JPEG file's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_ratio.h"
#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip.h"
#include "platform/win32/win32.h"

namespace {

const double AREA_W = 148, AREA_H = 210;   // mm
const double RES_X = 15.748031616210938, RES_Y = 11.811023712158203;

struct fixture {
    std::string machine;
    bool ready = false;
    fixture()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pfbench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()) || !w32_machine_create(tmpl.c_str()))
            return;
        machine = tmpl;
        w32_machine_set(machine.c_str());
        ready = PF_init(0) && PF_set_render_hardware(1, 0, 1);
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

int draw(void)
{
    PF_gc_color_flat(1, 1, 1);
    gob *page = PF_page_fill();
    for (int i = 0; i < 12; i++) {
        PF_gc_color_flat(0.08 * i, 0.9 - 0.07 * i, 0.5);
        PF_rect(5 + 10 * i, 5 + 15 * i, 40 + 8 * i, 60 + 12 * i);
        page = PF_over(PF_draw(PF_path()), page);
    }
    return PF_render(page);
}

// One page through a device; the file goes to the machine folder.
void page_through(benchmark::State &st, const char *device, const char *file)
{
    fixture &f = fx();
    if (!f.ready) {
        st.SkipWithError("library start-up failed");
        return;
    }
    std::string name = f.machine + "/" + file;
    for (auto _ : st) {
        PF_set_dev_param("render_filename", name.c_str(), 0);
        PF_set_dev_param("resolution_x", nullptr, RES_X);
        PF_set_dev_param("resolution_y", nullptr, RES_Y);
        PF_set_dev_param("lead_long_edge", nullptr, 0);
        int ok = PF_device(device, nullptr, 0, 0, AREA_W, AREA_H) && draw();
        ok = PF_close_device() && ok;
        if (!ok) {
            st.SkipWithError(PF_error());
            err_clear();
            break;
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}

void BM_strip_file(benchmark::State &st) { page_through(st, "flab-file", "strips.bin"); }
void BM_jpeg_file(benchmark::State &st) { page_through(st, "jfif", "page%s.jpg"); }

}  // namespace

BENCHMARK(BM_strip_file)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_jpeg_file)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nOne A5 page at 400 x 300 dpi per iteration\n");
    rep.print_rates("pages");
    rep.ratio("BM_strip_file/repeats:5", "BM_jpeg_file/repeats:5");
    the_fixture.reset();
    return 0;
}
