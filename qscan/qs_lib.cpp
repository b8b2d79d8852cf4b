// The library's own calls, as the default table of the data source.
#include "qscan/qs_lib.h"

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip.h"

namespace {

// Binds the data source's library calls to the real functions through a replaceable pointer;
// entries match qs_library's members by position, so swapping two of the same signature, such as
// PF_exit and PF_clear_error, would still compile.
const qs_library real_library = {
    PF_init,
    PF_exit,
    PF_error,
    PF_error_num,
    PF_errored,
    PF_clear_error,
    PF_set_callback,
    PF_set_dev_param,
    PF_set_render_color_space,
    PF_set_render_hardware,
    PF_device,
    PF_close_device,
    PF_render,
    PF_over,
    PF_page_fill,
    PF_gc_color_flat,
    PF_gc_cspace,
    PF_gc_image_transform_style,
    PF_concat_matrix,
    PF_translate,
    PF_rotate,
    PF_load_cmap,
    PF_dec_ref_cmap,
    PF_scan_cmap,
    PF_matrix_cmap,
    PF_convolve_regular_table,
    PF_unsharp_mask,
    PF_scanner_properties,
    PF_free_image_properties,
    PF_status,
    PF_abort_hard,
};

}  // namespace

const qs_library *qs_lib = &real_library;

// Keeps only the pointer, so the caller's table must outlive its use; null never reaches qs_lib,
// which callers dereference unchecked.
void qs_set_library(const qs_library *lib) { qs_lib = lib ? lib : &real_library; }
