// Call scripts played through the printer graphics driver, any bytes: paths and fills, brushes
// and blits, bitmaps, text and font files, escapes and pass-through data, clip regions, device
// modes, resets and cancels, in any order.  A script the replayer takes runs to its end or stops
// at a line with a reason; either way the driver leaves no engine object alive, writes nothing
// past what it owns and never hangs.
#include <cstring>
#include <string>

#include "fuzz/prd_model.h"
#include "fuzz/w32_fuzz_machine.h"
#include "platform/ddi/ddi_replay.h"
#include "platform/spooler/spl_monitor.h"
#include "platform/spooler/spooler.h"
#include "plenfol/plenfol.h"

// The machine once: the fuzz model's data file installed as the driver of printer "Copier",
// whose spool bytes stay in memory.
static bool driver_machine(void)
{
    static int ready = -1;
    if (ready >= 0)
        return ready == 1;
    ready = 0;
    fuzz_machine();
    prd_attach();
    w32_set_user_language(W32_LANG_EN);
    if (!w32_module("pfzlv2"))
        return false;
    prd_source *s = prd_source_parse(prd_fuzz_source, sizeof prd_fuzz_source - 1, nullptr, 0);
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    bool built = s && prd_build_data_file(s, &bytes, &size, nullptr, 0);
    prd_source_free(s);
    char host[4096];
    bool ok = built && w32_path_to_host(SPL_DRIVER_DIR "\\fuzz.rdx", host, sizeof host);
    if (ok) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
        FILE *f = fopen(host, "wb");
        ok = f && fwrite(bytes, 1, size, f) == size;
        if (f)
            fclose(f);
    }
    ok = ok && spl_install_driver("Plenfold Copier", "PLENFOL2.DLL", "PFZLV2.DLL", "fuzz.rdx", "PFZLV2.HLP") &&
              spl_install_printer("Copier", "Plenfold Copier", "PFA0:") && spl_sink_set("Copier", nullptr);
    prd_free(bytes);
    ready = ok;
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!driver_machine())
        __builtin_trap();
    if (size > 65536)
        return 0;
    int line = -1;
    char why[200];
    ddi_script *s = ddi_script_parse((const char *)data, size, &line, why, sizeof why);
    if (s) {
        line = -1;
        why[0] = 0;
        if (!ddi_script_run(s, DrvEnableDriver, &line, why, sizeof why) &&
            (line < 1 || !why[0] || !memchr(why, 0, sizeof why)))
            __builtin_trap();
        ddi_script_free(s);
    }
    // Whatever the script left, the run ended it: no engine object outlives the run.
    if (ddi_live_objects() != 0)
        __builtin_trap();
    spl_sink_clear("Copier");
    spl_jobs_reset();
    return 0;
}
