// Feeds arbitrary bytes to the printer device "gdi_print" as its saved device-mode file: the
// file is checked, its name, orientation, copies and print quality steer the open, and the device
// is opened on the stand-in's printer and destroyed again.  A refusal must come back with its
// numbered error.
#include <cstddef>
#include <cstdint>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/gdidev/gdiprint.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "platform/gdi/gdi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool) {
        msqm_init(&w32_chunk_hooks);
        fs_chains_init();
        mfile_init();
        pri_registry_init();
        gdiprint_register_device();
        // The stand-in's own printer, and the one its machine lists, described alike and small:
        // a file naming the listed one would otherwise open an A4 page at 300 dots per inch and
        // clear it for each input.
        for (const char *name : {"Fuzz", "Plenfold Page Printer"}) {
            gdi_printer p = {};
            p.name = name;
            p.driver = "plain";
            p.technology = "";
            p.dpi_x = p.dpi_y = 25;
            p.phys_width = p.phys_height = 40;
            p.printable_width = p.printable_height = 30;
            p.offset_x = p.offset_y = 5;
            gdi_add_printer(&p);
        }
    }
    char name[32];
    const void *block = data;
    int len = (int)(size < (1u << 20) ? size : 1u << 20);
    err_clear();
    if (!mfile_register(name, 1, &block, &len)) {
        err_clear();
        return 0;
    }
    pri_clear_params();
    pri_set_param("dev_mode_file", name, 0);
    pri_set_param("device_name", "Fuzz", 0);
    const char *area[4] = {"image_area_min_x", "image_area_min_y", "image_area_max_x", "image_area_max_y"};
    for (int i = 0; i < 4; i++)
        pri_set_param(area[i], nullptr, i < 2 ? 0 : 20);
    device_record *d = pri_open_device("gdi_print", 1, nullptr);
    if (!d && !err_pending())
        __builtin_trap();   // a failure without its reason
    if (d)
        d->ops->destroy(d);
    mfile_remove(name);
    err_clear();
    return 0;
}
