// "orvexp": each page and copy becomes a file of inkjet command records (ESC, one or two letters,
// a two-byte length low byte first, the data): set-up records, then per line one raster record
// per plane (yellow, magenta, cyan, black; 1 = ink) each followed by a line-feed record, and a
// page trailer.  360 or 720 dpi on an A4 sheet.
#include <cmath>

#include "pfvra/csc/csc.h"
#include "pfvra/fileprint/fpr.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/si/card_buffer.h"

namespace {

const i32 plane_channel[4] = {2, 1, 0, 3};   // yellow, magenta, cyan, black
const char plane_letter[4] = {'Y', 'M', 'C', 'K'};
const i32 MAX_WIDTH = 2976;

int orvexp_fn(void *, const f32 *in, f32 *out, int release)
{
    if (release)
        return 1;
    f32 r = in[0], g = in[1], b = in[2];
    f32 m = 1 - r;
    if (1 - g < m)
        m = 1 - g;
    if (1 - b < m)
        m = 1 - b;
    f32 k = 0.85f * m;
    if (k == 1) {
        out[0] = out[1] = out[2] = 0;
    } else {
        out[0] = (1 - r / (1 - k)) * 255;
        out[1] = (1 - g / (1 - k)) * 255;
        out[2] = (1 - b / (1 - k)) * 255;
    }
    out[3] = k * 255;
    return 1;
}

int orvexp_begin_page(device_record *dev, int converted, const char *page_text)
{
    fpr_device *d = (fpr_device *)dev;
    if (!fpr_make_conversion(d, converted, "Orvex Printer RGB", orvexp_fn, 12) || !fpr_open_page(d, page_text))
        return 0;
    int ok = fpr_header_written(d, record_printf(d->file,
                                      "\x1b[K%c%c%c%c"
                                      "\x1b(a%c%c%c"
                                      "\x1b(g%c%c%c%c%c"
                                      "\x1b(b%c%c%c"
                                      "\x1b(l%c%c%c%c"
                                      "\x1b(c%c%c%c%c%c"
                                      "\x1b(d%c%c%c%c"
                                      "\x1b(e%c%c%c%c",
                                      2, 0, 0x00, 0x0F, 1, 0, 0x01, 3, 0, 0x6E, d->left_margin, d->right_edge, 1, 0,
                                      0x00, 2, 0, 0x14, 0x10, 3, 0, 0x10, d->print_mode, 0x00, 2, 0, d->dpi >> 8,
                                      d->dpi & 255, 2, 0, (d->top_skip >> 8) & 255, d->top_skip & 255));
    d->line = d->top_skip;
    return ok;
}

int orvexp_put_band(device_record *dev, edil_band_buffer *band)
{
    fpr_device *d = (fpr_device *)dev;
    if (!fpr_convert_band(d, band))
        return 0;
    u32 len = (u32)d->row_bytes + 1;
    for (int p = 0; p < 4; p++) {
        fpr_halftone(d, plane_channel[p], d->line);
        if (!fpr_checked(d, record_printf(d->file, "\x1b(A%c%c%c", (int)(len & 255), (int)(len >> 8), plane_letter[p])) ||
            !fpr_write(d, d->bits, (u32)d->row_bytes) ||
            !fpr_checked(d, record_printf(d->file, "\x1b(e%c%c%c%c", 2, 0, 0, p == 3 ? 1 : 0)))
            return 0;
    }
    if (++d->line % 64 == 0)
        stream_sync(d->file);
    return 1;
}

int orvexp_end_page(device_record *dev, int *repeat)
{
    fpr_device *d = (fpr_device *)dev;
    int ok = d->file && fpr_checked(d, record_printf(d->file, "\x0c\x1b(a%c%c%c\x1b(b%c%c%c\x1b@", 1, 0, 0, 1, 0, 0));
    return fpr_end_page(d, repeat, ok);
}

const device_ops orvexp_ops = {orvexp_begin_page, orvexp_put_band, orvexp_end_page, fpr_query,
                               fpr_abort_page,    fpr_destroy,     nullptr};

// Quality class: up to 33 draft (2), up to 66 normal (0), above fine (1, or 3 at 720 dpi); +16
// unless the paper is plain.
i32 print_mode(f32 quality, i32 dpi, i32 plain)
{
    i32 mode = quality <= 33 ? 2 : quality <= 66 ? 0 : dpi == 720 ? 3 : 1;
    return plain ? mode : mode + 16;
}

// Margins in tenths of an inch from the placed offset, in the single precision of the record's
// resolution; the offset keeps what the left margin does not cover.
void margins(fpr_device *d)
{
    f64 res = (f64)d->rec.x_resolution;
    if (d->rec.width > MAX_WIDTH)
        d->rec.width = MAX_WIDTH;
    i32 left = (i32)(d->x_offset / res * 10 / 25.4);
    if (left < 1)
        left = 1;
    i32 right = 1 + (i32)((d->rec.width + d->x_offset) * 10 / res / 25.4);
    if (right < left + 10)
        right = left + 10;
    d->left_margin = left;
    d->right_edge = right;
    d->x_offset -= (i32)(left * 2.54 * res);
    if (d->x_offset < 0)
        d->x_offset = 0;
    d->top_skip = d->y_offset;
}

device_record *orvexp_open(int flag, void *, void *)
{
    if (flag == 0)
        return nullptr;
    fpr_device *d = (fpr_device *)lib_calloc_or_fail(1, sizeof *d);
    if (!d)
        return nullptr;
    device_record &r = d->rec;
    f64 res = FPR_DEFAULT_RESOLUTION;
    fpr_number("resolution_x", &res);
    f64 dpi = std::isfinite(res) ? floor(res * 25.4 + 0.5) : 0;
    const char *map = nullptr;
    static const pri_paper a4 = {210, 297, 3.4f, 13, 211.7f, 294, "A4", 0};
    int ok = fpr_read_common(d, "orvexp", &orvexp_ops);
    if (ok && dpi != 360 && dpi != 720)
        ok = (err_issue_g(FPR_ERR_INK_RESOLUTION, res), 0);
    d->dpi = (i32)dpi;
    if (ok && pri_get_param("output_color_map", &map, nullptr) && map)
        ok = (r.render_converter = pri_load_color_map(map)) != nullptr;
    else if (ok)
        ok = (r.render_converter = csc_space_converter(CSC_LAB, CSC_RGB_LINEAR, 0)) != nullptr;
    d->placed = [](fpr_device *f) {
        margins(f);
        f->print_mode = print_mode(f->rec.quality, f->dpi, f->plain_paper);
    };
    return fpr_finish_open(d, ok && fpr_read_screens(d), &a4);
}

int orvexp_info(device_visitor_fn, void *) { return 1; }

}  // namespace

int orvexp_register_device(void) { return pri_register_device("orvexp", "printer", orvexp_open, orvexp_info, nullptr); }
