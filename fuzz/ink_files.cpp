// Fuzz target: arbitrary bytes as an inkjet printer's head-shading file (both table forms) and as
// a halftone set file.  Every input must end in a table or a numbered error, never a crash.
#include <cstdint>
#include <vector>

#include "fuzz/file_fuzz.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/inkjet/ink_tables.h"

static int parse_with(const char *name, int (*parse)(void *, stream *, const char *), void *target)
{
    stream *s = stream_open(rip.general_chain, name, "rb");
    if (!s)
        return 0;
    int ok = parse(target, s, name);
    stream_close(s);
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    file_fuzz_start();
    // The default tables are made once and copied in before each parse: making them costs more
    // than a parse (a megabyte of entries), and a parse starts from them as a load does.
    static std::vector<u8> taffo(TAFFO_SHADING_BYTES), wemb(WEMB_SHADING_BYTES);
    static std::vector<u8> taffo_defaults, wemb_defaults;
    static wemb_shading w_defaults;
    if (taffo_defaults.empty()) {
        taffo_shading_defaults(taffo.data());
        taffo_defaults = taffo;
        w_defaults = {0, wemb.data()};
        wemb_shading_defaults(&w_defaults);
        wemb_defaults = wemb;
    }
    static taffo_halftone_set *set = (taffo_halftone_set *)lib_alloc(sizeof *set);
    char name[32];
    if (!image_fuzz_register(data, size, name))
        return 0;
    taffo = taffo_defaults;
    parse_with(name, [](void *t, stream *s, const char *n) { return taffo_shading_parse((u8 *)t, s, n); },
               taffo.data());
    err_clear();
    wemb = wemb_defaults;
    wemb_shading w = {w_defaults.valid, wemb.data()};
    parse_with(name, [](void *t, stream *s, const char *n) { return wemb_shading_parse((wemb_shading *)t, s, n); },
               &w);
    err_clear();
    if (set && taffo_halftone_defaults(set, size & 1)) {
        if (parse_with(name, [](void *t, stream *s, const char *n) {
                return taffo_halftone_parse((taffo_halftone_set *)t, s, n, 0);
            }, set)) {
            // A set that read well answers every selection without reading outside itself.
            for (int ink = 0; ink < INK_COUNT; ink++) {
                u32 mask = 0x3f;
                taffo_select_kind(set, (i32)size, ink & 1, &mask, ink * 3);
                const taffo_raster_entry *e = taffo_raster_entry_of(set, ink, (i32)size);
                if (e->mask >= TAFFO_MASKS || !(set->mask_exists >> e->mask & 1))
                    __builtin_trap();
            }
        }
    }
    mfile_remove(name);
    err_clear();
    return 0;
}
