// "sorvel": each page and copy becomes a file of halftoned four-plane raster rows (black, cyan,
// magenta, yellow; 1 = ink) between the page-control commands that enter and leave raster mode
// and advance the page, at 360 dpi.  The wide-format printer of board 514 receives the same
// stream through the card.
#include <cmath>

#include "pfvra/csc/csc.h"
#include "pfvra/fileprint/fpr.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/si/card_buffer.h"

namespace {

// Pages arrive as bands: each is converted to ink values, halftoned plane by plane into the
// device's bit row and written behind a length command. The open builds the record, begin_page
// sets up the conversion and the file before any band can be written, and end_page closes the
// raster. The shared line counter ties the halftone pattern to the row.
const i32 plane_channel[4] = {3, 0, 1, 2};   // black, cyan, magenta, yellow

int sorvel_begin_page(device_record *dev, int converted, const char *page_text)
{
    fpr_device *d = (fpr_device *)dev;
    if (!fpr_make_conversion(d, converted, nullptr, fpr_ucr_fn, 12) || !fpr_open_page(d, page_text))
        return 0;
    // %-1B and %1A are command bytes, though standard printf would read them as conversions; only
    // the %d fields take arguments.
    return fpr_header_written(d, pcl_printf(d->file, "\x1b%-1B\x1b%1A\x1b*r-4U\x1b*t360R\x1b*p%dX\x1b*p%dY\x1b*b0M",
                                            d->x_offset, d->y_offset));
}

int sorvel_put_band(device_record *dev, edil_band_buffer *band)
{
    fpr_device *d = (fpr_device *)dev;
    if (!fpr_convert_band(d, band))
        return 0;
    // All four planes use the same line number, so the counter moves only after the last. Planes 0
    // to 2 end their command in V, and yellow, p == 3, ends in W.
    for (int p = 0; p < 4; p++) {
        fpr_halftone(d, plane_channel[p], d->line);
        if (!fpr_checked(d, pcl_printf(d->file, p == 3 ? "\x1b*b%dW" : "\x1b*b%dV", d->row_bytes)) ||
            !fpr_write(d, d->bits, (u32)d->row_bytes))
            return 0;
    }
    d->line++;
    return 1;
}

int sorvel_end_page(device_record *dev, int *repeat)
{
    fpr_device *d = (fpr_device *)dev;
    // Without an open file ok is 0, yet fpr_end_page still runs and receives the failure.
    int ok = d->file && fpr_checked(d, pcl_printf(d->file, "\x1b*rC\x1b%0BPG;"));
    return fpr_end_page(d, repeat, ok);
}

const device_ops sorvel_ops = {sorvel_begin_page, sorvel_put_band, sorvel_end_page, fpr_query,
                               fpr_abort_page,    fpr_destroy,     nullptr};

device_record *sorvel_open(int flag, void *, void *)
{
    if (flag == 0)
        return nullptr;
    fpr_device *d = (fpr_device *)lib_calloc_or_fail(1, sizeof *d);
    if (!d)
        return nullptr;
    device_record &r = d->rec;
    d->dpi = 360;
    f64 res = FPR_DEFAULT_RESOLUTION;
    fpr_number("resolution_x", &res);
    const char *map = nullptr;
    pri_paper paper;
    int ok = fpr_read_common(d, "sorvel", &sorvel_ops);
    // The value is in dots per mm: 360 / 25.4 is about 14.173.
    if (ok && !fpr_is_360(res))
        ok = (err_issue_sg(FPR_ERR_RESOLUTION, "resolution_x", res), 0);
    // A named map that fails to load fails the open; the default converter is not tried instead.
    if (ok && pri_get_param("output_color_map", &map, nullptr) && map)
        ok = (r.render_converter = fpr_load_map(map)) != nullptr;
    else if (ok)
        ok = (r.render_converter = csc_lab_to_linear_bytes()) != nullptr;
    // The paper is filled only if every earlier step succeeded, so it means nothing when ok is 0.
    ok = ok && fpr_read_screens(d) && fpr_paper_from_area(&paper);
    return fpr_finish_open(d, ok, &paper);
}

int sorvel_info(device_visitor_fn, void *) { return 1; }

}  // namespace

int sorvel_register_device(void) { return pri_register_device("sorvel", "printer", sorvel_open, sorvel_info, nullptr); }
