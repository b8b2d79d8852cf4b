// Library start-up and shutdown: PF_init, the step table that rip_init runs in its fixed order,
// rip_exit that undoes the steps in the mirror order, PF_exit, and the identification calls.
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/bmp/bmp.h"
#include "pfvra/copier/cop.h"
#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/eps/eps.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_driver.h"
#include "pfvra/fh/fh_fontmap.h"
#include "pfvra/fh/gfnt.h"
#include "pfvra/fileprint/fpr.h"
#include "pfvra/fileprint/hulm.h"
#include "pfvra/fileprint/snull.h"
#include "pfvra/fpx/fpx.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/gif/gif.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/images/filedev.h"
#include "pfvra/images/images.h"
#include "pfvra/inkjet/flab.h"
#include "pfvra/inkjet/taffo.h"
#include "pfvra/inkjet/wemb.h"
#include "pfvra/jfif/jfif.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/lr/lr.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/mswin32/winfiles.h"
#include "pfvra/os/os.h"
#include "pfvra/pcd/pcd.h"
#include "pfvra/pix/pix.h"
#include "pfvra/png/png.h"
#include "pfvra/ppm/ppm.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip.h"
#include "pfvra/ros/ros.h"
#include "pfvra/scr/scr.h"
#include "pfvra/si/card.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur.h"
#include "pfvra/tiff/tiff.h"
#include "pfvra/tile/tile.h"
#include "pfvra/ttf/ttf.h"
#include "pfvra/twn/twn.h"
#include "platform/win32/w32_memory.h"

static const char platform_name[] = "Win32 API DLL";

// ---- steps ----

static int start_chains(void) { return fs_chains_init(); }

static int start_library_dir(void)
{
    // Only the pool can make this fail: a module name without a folder leaves it unset.
    int pending = err_pending();
    if (!rip_library_dir() && !pending && err_pending())
        return 0;
    return 1;
}

static int start_platform(void)
{
    rip.platform_name = platform_name;
    rip.platform_number = 160.0;
    return 1;
}

static int start_screens(void)
{
    scr_read_default_names();
    return 1;
}

static int start_pixel_tables(void)
{
    pix_tables_init();
    return 1;
}

static int start_memory_files(void)
{
    mfile_init();
    return 1;
}

// The file output devices and the two file printers, in the order they are listed to callers
// (the printers open the class "printer" behind the class "file").
static int start_file_devices(void)
{
    return tiff_device_register() && bmp_device_register() && pcd_device_register() && fpr_register_devices() &&
           jfif_device_register() && fpx_device_register() && png_device_register() && eps_device_register() &&
           scitex_device_register() && ppm_device_register() && null_device_register();
}

// The card layer: the driver connection, the page table with both command queues, the host
// pool, the colour tables and the JPEG table pages.  A machine without the card's driver starts
// without the card; opening a board then fails with the reason.  With a driver, operation lists
// convert colours through the card's tables.
static const hwops_csc_card card_colour_tables = {sds_csc_setup, sds_csc_emit};

// The card layer names its device types as it starts; each family built so far registers its
// device here, the others are passed over.
static int register_card_device_type(const char *name)
{
    if (!strcmp(name, "snull"))
        return snull_register_device();
    if (!strcmp(name, "zlv"))
        return cop_register_device();
    if (!strcmp(name, "hulm"))
        return hulm_register_device();
    if (!strcmp(name, "taffo"))
        return taffo_register_device();
    if (!strcmp(name, "wemb"))
        return wemb_register_device();
    if (!strcmp(name, "flab-file"))
        return flab_register_device();
    return 1;
}

static void stop_card(void)
{
    hwops_set_csc_card(nullptr);
    card_exit();
    si_fpga_forget();
}

static int start_card(void)
{
    card_device_type_register = register_card_device_type;
    if (!card_init_all())
        return stop_card(), 0;
    if (card_available(nullptr))
        hwops_set_csc_card(&card_colour_tables);
    return 1;
}

// The render list's node hooks; the display-list back end's hooks go in with the render loop.
static int start_backend(void)
{
    sur_init();
    return 1;
}

static void stop_backend(void) { gob_set_render_hooks(nullptr); }

// The render loop, with the display-list back end installed as its hooks: every page renders
// through the card's command queues.  The tile counters start with it.
static int start_render_loop(void) { return tile_status_init() && lr_init() && edil_install_ops(); }

static void stop_render_loop(void)
{
    lr_exit();
    tile_status_exit();
}

static int start_colour(void)
{
    if (!csc_init())
        return 0;
    if (!csc_render_init()) {
        csc_exit();
        return 0;
    }
    return 1;
}

static void stop_colour(void)
{
    csc_flush_cache();
    csc_render_exit();
    csc_exit();
}

static int start_image_readers(void)
{
    return fpx_image_register() && gif_image_register() && png_image_register() && tiff_image_register() &&
           pcd_image_register() && bmp_image_register() && jfif_image_register() && tiff_set_handlers();
}

// TrueType goes into the handler table before the native typeface files.
static int start_fonts(void)
{
    if (!fh_driver_register(&ttf_font_driver) || !fh_driver_register(&gfnt_driver) || !fh_init()) {
        fh_driver_unregister(&gfnt_driver);
        fh_driver_unregister(&ttf_font_driver);
        return 0;
    }
    return 1;
}

static void stop_fonts(void)
{
    fh_exit();
    fh_driver_unregister(&gfnt_driver);
    fh_driver_unregister(&ttf_font_driver);
}

struct rip_step {
    const char *name;
    int (*start)(void);
    void (*stop)(void);
};

static const rip_step steps[] = {
    {"file chains", start_chains, fs_chains_exit},
    {"library folder", start_library_dir, rip_library_dir_free},
    {"platform", start_platform, nullptr},
    {"generic font map", rip_font_map_init, rip_font_map_exit},
    {"halftone screens", start_screens, nullptr},
    {"pixel tables", start_pixel_tables, nullptr},
    {"local files", lfile_init, lfile_exit},
    {"memory files", start_memory_files, mfile_exit},
    {"device registry", pri_registry_init, pri_registry_exit},
    {"file devices", start_file_devices, nullptr},
    {"card", start_card, stop_card},
    {"render back end", start_backend, stop_backend},
    {"scan conversion", ssc_init, ssc_exit},
    {"render loop", start_render_loop, stop_render_loop},
    {"shared paints", shared_tables_init, shared_tables_exit},
    {"image handlers", image_handlers_start, image_handlers_stop},
    {"colour", start_colour, stop_colour},
    {"image readers", start_image_readers, nullptr},
    {"scanner sources", twain_start, twain_free_sources},
    {"glyph images", gfi_image_register, nullptr},
    {"native typeface keywords", fh_gfnt_keywords_init, fh_gfnt_keywords_free},
    {"fonts", start_fonts, stop_fonts},
};
static const i32 step_count = (i32)(sizeof steps / sizeof steps[0]);
static i32 failing_step = -1;

i32 rip_step_count(void) { return step_count; }
const char *rip_step_name(i32 index) { return index >= 0 && index < step_count ? steps[index].name : nullptr; }
void rip_fail_step(i32 index) { failing_step = index; }

int rip_init(void)
{
    rip.steps_done = 0;
    for (i32 i = 0; i < step_count; i++) {
        if (i == failing_step)
            return err_no_memory(), 0;
        if (!steps[i].start()) {
            if (!err_pending())
                err_no_memory();
            // A step that failed part way undoes its own part; its stop is safe to run as well.
            if (steps[i].stop)
                steps[i].stop();
            return 0;
        }
        rip.steps_done = i + 1;
    }
    return 1;
}

// Undoes the steps that ran, last first; the pending error (a failed start-up's) is kept.  The
// interpreter, which the script host starts on first use, stops first.
static void undo_steps(void)
{
    if (rip.interp_started)
        kvf_interp_stop();
    rip.interp_started = 0;
    for (i32 i = rip.steps_done - 1; i >= 0; i--)
        if (steps[i].stop)
            steps[i].stop();
    rip.steps_done = 0;
}

void rip_exit(void)
{
    undo_steps();
    err_clear();
}

// ---- PF_init / PF_exit ----

// Undoes a start-up that failed after the pool was there, so that the next PF_init starts from
// scratch: the steps that ran, the standard streams and the pool when this start-up made it.
// The error's code stays pending for the caller (its arguments go with the pool).
static int init_failed(void)
{
    undo_steps();
    w32_std_streams_close();
    if (rip.made_pool)
        msqm_exit();
    rip.made_pool = 0;
    return 0;
}

PF_API int PF_init(int)
{
    if (rip.initialised)
        return 1;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    rip.alloc_granularity = si.dwAllocationGranularity;
    int had_pool = rip.pool != nullptr;
    if (msqm_init(&w32_library_hooks) != 0)
        return err_no_memory(), 0;
    rip.made_pool = !had_pool;
    if (!w32_std_streams_open()) {
        err_issue(ERR_RIP_STD_STREAMS);
        return init_failed();
    }
    if (!rip_init() || !api_register_own_devices())
        return init_failed();
    int number = 4, family = 0, id = 1252;
    if (!ros_local_encoding((int)GetACP(), &number, &family, &id)) {
        err_clear();
        number = 4, family = 0, id = 1252;
    }
    rip.local_encoding = number;
    rip.local_encoding_kind = family;
    rip.local_encoding_param = id;
    rip.initialised = 1;
    return 1;
}

PF_API int PF_exit(void)
{
    if (!rip.initialised)
        return 0;
    PF_compact();
    api_close_all();
    rip_exit();
    w32_std_streams_close();
    if (rip.made_pool)
        msqm_exit();
    rip.made_pool = 0;
    st_reset();
    cnf_place_settle();   // last: the closes a page's commit left run beside the rest of the exit
    rip.initialised = 0;
    rip.interp_started = 0;
    return 1;
}

// ---- identification ----

const char *rip_platform_name(void) { return platform_name; }
f64 rip_platform_number(void) { return 160.0; }

PF_API const char *PF_platform_name(void) { return rip_platform_name(); }
PF_API double PF_platform_number(void) { return rip_platform_number(); }
PF_API const char *PF_software_name(void) { return rip_software_name(); }
PF_API double PF_software_number(void) { return rip_software_number(); }

void w32_path_from_slashes(const char *in, char *out)
{
    if (in[0] == '/' && in[1] == '/')
        in += 2;
    else if (in[0] == '/')
        *out++ = '\\';
    for (; *in; in++)
        *out++ = *in == '/' ? '\\' : *in;
    *out = 0;
}
