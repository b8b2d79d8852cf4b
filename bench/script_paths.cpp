// The script form of the 2000-blob page's geometry and paint settings beside Lua 5.4 making the
// same calls into cairo in the same run: per blob a colour, an opacity, a move, one call with all
// its curves, a closing edge and the taken path, as a driver writes them.  Each iteration reads
// the whole page text (ours: a job through PF_parse on a device that only counts pages; Lua:
// load and call), so the figure is the cost of straight-line builtin calls.
#include "bench/bench_ratio.h"

#include <cairo.h>

#include <lua.hpp>

#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_blob_page.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip.h"
#include "pfvra/sqm/pool.h"
#include "platform/win32/w32_machine.h"

namespace {

// The page's calls; lua selects the peer's spelling (no semicolons needed, same calls).
std::string page_calls(bool lua)
{
    std::string t;
    char buf[128];
    for (const blob &b : make_blobs()) {
        snprintf(buf, sizeof buf, "gc(%.4f, %.4f, %.4f); go(%.1f); m(%.2f, %.2f); c(", b.rgba[0], b.rgba[1],
                 b.rgba[2], b.rgba[3], b.pts[0], b.pts[1]);
        t += buf;
        for (size_t i = 2; i < b.pts.size(); i++) {
            snprintf(buf, sizeof buf, i + 1 < b.pts.size() ? "%.2f, " : "%.2f", b.pts[i]);
            t += buf;
        }
        t += lua ? "); ce(); q = p()\n" : "); ce(); q = p();\n";
    }
    return t;
}

// ---- ours

device_record dev;
int dev_page(device_record *, int, const char *) { return 1; }
int dev_band(device_record *, edil_band_buffer *) { return 1; }
int dev_end(device_record *, int *) { return 1; }
int dev_destroy(device_record *) { return 1; }
const device_ops ops = {dev_page, dev_band, dev_end, nullptr, nullptr, dev_destroy, nullptr};
device_record *dev_open(int, void *, void *)
{
    dev = device_record{};
    dev.ops = &ops;
    // A small page at a pixel a millimetre: rendering the page's background costs little.
    dev.width = dev.height = dev.band_rows = 64;
    dev.x_resolution = dev.y_resolution = 1;
    dev.tone_step = 1.0f / 256;
    dev.flatness = 0.25f;
    dev.quality = 50;
    dev.default_matrix[0] = dev.default_matrix[3] = 1;
    return &dev;
}

struct text_input {
    const std::string *text;
    size_t at;
};

int read_text(void *buf, int size, int count, void *user)
{
    text_input *in = (text_input *)user;
    size_t n = std::min((size_t)size * (size_t)count, in->text->size() - in->at);
    if (n)
        memcpy(buf, in->text->data() + in->at, n);
    in->at += n;
    return (int)(n / (size_t)size);
}

// The library runs on a machine of its own (a job's start opens the card, which the machine
// directory describes); the device that only counts pages is registered beside the library's.
struct machine_dir {
    std::string dir;
    bool ready = false;
    machine_dir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pfbench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()) || !w32_machine_create(tmpl.c_str()))
            return;
        dir = tmpl;
        w32_machine_set(dir.c_str());
        ready = PF_init(0) && pri_register_device("benchdev", "printer", dev_open, nullptr, nullptr);
    }
    ~machine_dir()
    {
        PF_exit();
        if (dir.empty())
            return;
        w32_machine_set(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

machine_dir *machine;

void BM_page_ours(benchmark::State &state)
{
    if (!machine || !machine->ready) {
        state.SkipWithError("library start-up failed");
        return;
    }
    std::string job = "#!Plenfold\n#[device benchdev\n#]device\n#[document 0 0 64 64\n#[page\nauto q;\n" + page_calls(false) +
                      "#]page\n#]document\n";
    for (auto _ : state) {
        text_input in{&job, 0};
        if (!PF_parse(read_text, nullptr, &in, 0)) {
            state.SkipWithError(kvf_error_text());
            break;
        }
    }
    state.SetItemsProcessed((int64_t)objects * state.iterations());
}

// ---- Lua calling cairo

cairo_t *cr;

double num(lua_State *L, int i) { return luaL_checknumber(L, i); }

int l_gc(lua_State *L)
{
    cairo_set_source_rgb(cr, num(L, 1), num(L, 2), num(L, 3));
    return 0;
}
int l_go(lua_State *L)
{
    num(L, 1);
    return 0;
}
int l_m(lua_State *L)
{
    cairo_move_to(cr, num(L, 1), num(L, 2));
    return 0;
}
int l_c(lua_State *L)
{
    int n = lua_gettop(L);
    if (n < 6 || n % 6)
        return luaL_error(L, "curve numbers come in groups of 6");
    for (int i = 1; i <= n; i += 6)
        cairo_curve_to(cr, num(L, i), num(L, i + 1), num(L, i + 2), num(L, i + 3), num(L, i + 4), num(L, i + 5));
    return 0;
}
int l_ce(lua_State *)
{
    cairo_close_path(cr);
    return 0;
}
int l_p(lua_State *L)
{
    cairo_path_t *p = cairo_copy_path(cr);
    cairo_new_path(cr);
    cairo_path_t **box = (cairo_path_t **)lua_newuserdata(L, sizeof *box);
    *box = p;
    luaL_setmetatable(L, "path");
    return 1;
}
int l_path_gc(lua_State *L)
{
    cairo_path_destroy(*(cairo_path_t **)luaL_checkudata(L, 1, "path"));
    return 0;
}

void BM_page_lua(benchmark::State &state)
{
    cairo_surface_t *s = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
    cr = cairo_create(s);
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_newmetatable(L, "path");
    lua_pushcfunction(L, l_path_gc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
    const luaL_Reg fns[] = {{"gc", l_gc}, {"go", l_go}, {"m", l_m}, {"c", l_c}, {"ce", l_ce}, {"p", l_p}, {nullptr, nullptr}};
    for (const luaL_Reg *f = fns; f->name; f++)
        lua_register(L, f->name, f->func);
    std::string text = "local q\n" + page_calls(true);
    for (auto _ : state) {
        if (luaL_loadbuffer(L, text.data(), text.size(), "page") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
    }
    lua_close(L);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    state.SetItemsProcessed((int64_t)objects * state.iterations());
}

}  // namespace

// Medians of five runs: the figures are meant for a machine that may be busy with other work.
BENCHMARK(BM_page_ours)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_page_lua)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    bench_initialize(&argc, argv);
    machine_dir m;
    machine = &m;
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nblobs per second\n");
    rep.print_rates("blobs");
    rep.ratio("BM_page_ours/repeats:5", "BM_page_lua/repeats:5");
    return 0;
}
