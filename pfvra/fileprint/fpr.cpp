// What the file printers share: reading the common parameters, the screens, the page file named
// from the pattern, the band's line converted to ink values and halftoned plane by plane, and the
// copies that make the renderer draw a page again.
//
// The pattern comes from the job, so it is never used as a printf format: at most one "%s" is
// replaced by the page text, and any other '%' refuses the pattern at open.  The page text may
// not hold a folder separator (it would move the file elsewhere), and the whole name goes through
// the job's file confinement.
#include "pfvra/fileprint/fpr.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/icc/icc.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/scr/scr.h"
#include "pfvra/si/card_buffer.h"

// For example (0.2, 0.3, 0.4) gives d = 0.6 and k = 0.2, so the colours are 191.25, 159.375 and
// 127.5 and black is 38.25. Nothing is clamped: inputs outside 0..1 can give outputs outside
// 0..255.
void ucr_rgb_to_cmyk(const f32 *rgb, f32 *cmyk)
{
    f32 r = rgb[0], g = rgb[1], b = rgb[2];
    f32 d = 1 - r;
    if (1 - g < d)
        d = 1 - g;
    if (1 - b < d)
        d = 1 - b;
    f32 k = d >= 0.5f ? 2 * (d - 0.5f) : 0;
    // For inputs in 0..1 this is pure black, where 1 - k would be a zero divisor below.
    if (k == 1) {
        cmyk[0] = cmyk[1] = cmyk[2] = 0;
        cmyk[3] = 0.75f * 255;
        return;
    }
    cmyk[0] = (1 - r / (1 - k)) * 255;
    cmyk[1] = (1 - g / (1 - k)) * 255;
    cmyk[2] = (1 - b / (1 - k)) * 255;
    cmyk[3] = 0.75f * k * 255;
}

// The release call has nothing to free, because the function keeps no state between calls.
int fpr_ucr_fn(void *, const f32 *in, f32 *out, int release)
{
    if (!release)
        ucr_rgb_to_cmyk(in, out);
    return 1;
}

// On failure *out keeps its value, so callers can preset a default and ignore the answer, as the
// area corners and the halftone frequency do.
int fpr_number(const char *name, f64 *out)
{
    const char *text = nullptr;
    f64 n = 0;
    if (!pri_get_param(name, &text, &n) || text)
        return 0;
    *out = n;
    return 1;
}

int fpr_is_360(f64 res)
{
    f64 dpi = res * 25.4;
    // Together the two tests take 359.5 up to, but not including, 361 dpi.
    return std::isfinite(dpi) && (floor(dpi + 0.5) == 360 || floor(dpi) == 360);
}

// Width and height of the image area, the wider side across unless the area is 880 mm high or
// more (then it goes as it is); "scale_to_fit" 1 makes the width 890 mm and scales the height
// alike.  No margins.
int fpr_paper_from_area(pri_paper *paper)
{
    f64 a[4] = {0, 0, 0, 0}, fit = 0;
    static const char *const names[4] = {"image_area_min_x", "image_area_min_y", "image_area_max_x",
                                         "image_area_max_y"};
    for (int i = 0; i < 4; i++)
        fpr_number(names[i], &a[i]);
    f64 w = a[2] - a[0], h = a[3] - a[1];
    // An area of 600 x 800 becomes 800 x 600, while 600 x 900 keeps its order because its height
    // has reached 880.
    if (!(w >= h || h >= 880)) {
        f64 t = w;
        w = h;
        h = t;
    }
    if (fpr_number("scale_to_fit", &fit) && fit == 1 && w > 0) {
        // The height is scaled before the width is overwritten, since the ratio needs the old
        // width: 800 x 600 becomes 890 x 667.5.
        h = h * 890 / w;
        w = 890;
    }
    *paper = pri_paper{(f32)w, (f32)h, 0, 0, (f32)w, (f32)h, "A0", 0};
    return 1;
}

// Only a '%' that starts the one "%s" is allowed.
static int pattern_ok(const char *p)
{
    int conversions = 0;
    for (const char *c = strchr(p, '%'); c; c = strchr(c + 1, '%')) {
        if (c[1] != 's' || ++conversions > 1)
            return 0;
        // Steps over the 's' just accepted. A doubled "%%" is refused too, since the character
        // after the first '%' is not 's'.
        c++;
    }
    return 1;
}

// A failure here leaves the record partly filled; passing ok 0 to fpr_finish_open is what frees
// it. The dpi field is not set here, yet fpr_read_screens needs it.
int fpr_read_common(fpr_device *d, const char *type_name, const device_ops *ops)
{
    device_record &r = d->rec;
    r.type_name = type_name;
    r.ops = ops;
    r.band_rows = 1;
    r.x_resolution = r.y_resolution = 14.173228f;
    r.dot_gain = 0;
    r.tone_step = 0.00390625f;
    r.antialias_samples = 0;
    r.flatness = 1.0f;
    r.quality = pri_get_quality();
    r.render_colour_mode = 1;
    r.render_space = 0;
    r.host_copy = 1;
    const char *text = nullptr;
    if (!pri_get_param("output_filename", &text, nullptr) || !text)
        text = "orvex%s.dat";
    if (!pattern_ok(text))
        return err_issue_s(FPR_ERR_PATTERN, text), 0;
    // The device needs a copy of its own, because fpr_destroy frees the pattern.
    if (!(d->pattern = lib_strdup(text)))
        return err_no_memory(), 0;
    f64 v = 0;
    // Rounds to the nearest whole number, so 2.5 gives 3 copies. A missing, text or out-of-range
    // value gives 1; the upper bound keeps the cast within an i32.
    d->copies_left = fpr_number("num_copies", &v) && v >= 1 && v <= 2147483647.0 ? (i32)floor(v + 0.5) : 1;
    if (d->copies_left < 1)
        d->copies_left = 1;
    // Set when the parameter is present and 0; without it the paper counts as coated.
    d->plain_paper = fpr_number("coated_paper", &v) && v == 0;
    return 1;
}

int fpr_read_screens(fpr_device *d)
{
    const char *name = nullptr;
    scr_file *f = nullptr;
    if (pri_get_param("halftone_screen_set", &name, nullptr) && name) {
        // A screen file named by the job must pass the confinement check before it is read; the
        // default file below is not named by the job and skips it.
        if (!cnf_check(name, "rb"))
            return 0;
        f = scr_read_file(name);
    } else {
        if (!(name = scr_screen_file_name(0)))
            return err_clear(), err_issue(FPR_ERR_NO_SCREEN), 0;
        f = scr_read_file_from(rip.general_chain, name);
    }
    if (!f)
        return 0;
    // The default frequency is half the resolution, 180 at 360 dpi, and stands unless
    // "halftone_freq" holds a number.
    f64 freq = d->dpi * 0.5;
    fpr_number("halftone_freq", &freq);
    d->screen = scr_create(f, freq, d->dpi, 4, nullptr);
    scr_file_release(f);
    return d->screen != nullptr;
}

csc_converter *fpr_load_map(const char *name)
{
    return cnf_check(name, "rb") ? csc_load_file(name) : nullptr;
}

// The paper placed, the buffers made; a failure takes the whole record.
device_record *fpr_finish_open(fpr_device *d, int ok, const pri_paper *paper)
{
    device_record &r = d->rec;
    i32 index = -1;
    ok = ok && pri_place_image(&r.width, &r.height, &d->x_offset, &d->y_offset, r.default_matrix, &index,
                               r.x_resolution, r.y_resolution, 1, paper, nullptr, nullptr);
    // Placement can succeed without picking a paper; the index then still holds its negative start
    // value, and that is turned into an error here.
    if (ok && index < 0)
        ok = pri_place_error();
    // The hook runs before the buffers are made, so a width it changes is the width they are sized
    // for.
    if (ok && d->placed)
        d->placed(d);
    ok = ok && fpr_alloc_buffers(d);
    if (!ok) {
        // Every owned pointer in the record is looked at here, so those not reached before the
        // failure must already be null.
        fpr_destroy(&r);
        return nullptr;
    }
    return &r;
}

int fpr_alloc_buffers(fpr_device *d)
{
    // Rounded up to whole bytes: 13 pixels need 2 bytes for a plane row and 52 for the ink row. If
    // the second allocation fails, the first stays with the device for fpr_destroy.
    d->row_bytes = (d->rec.width + 7) / 8;
    d->row = (u8 *)lib_alloc_or_fail(4 * (u32)d->rec.width);
    d->bits = d->row ? (u8 *)lib_alloc_or_fail((u32)d->row_bytes) : nullptr;
    return d->bits != nullptr;
}

// The front converter is only consulted for its output space or bounds; it stays the caller's to
// release.
csc_converter *fpr_ink_converter(csc_converter *front, const char *input_name, fpr_ink_fn fn, int grid)
{
    static const int ch[3] = {0, 1, 2}, out[4] = {0, 1, 2, 3};
    static const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    static const csc_bound ink[4] = {{0, 255}, {0, 255}, {0, 255}, {0, 255}};
    csc_converter *c = csc_new(3, 4);
    int ok = c != nullptr;
    if (ok && front && !csc_output_space(front))   // the render converter's own bytes
        ok = csc_set_input_space_named(c, input_name ? input_name : "Printer RGB", 3, csc_output_bounds(front));
    else if (ok)
        ok = csc_set_input_space(c, front ? csc_output_space(front) : CSC_RGB_LINEAR);
    ok = ok && csc_add_range_map(c, 3, ch, unit) && csc_add_mv_func(c, 3, ch, 4, out, fn, nullptr, ink, grid, 1) &&
         csc_build(c);
    if (ok)
        return c;
    csc_release(c);
    return nullptr;
}

int fpr_make_conversion(fpr_device *d, int converted, const char *input_name, fpr_ink_fn fn, int grid)
{
    // The converter is built once and kept for later pages, so the arguments of later calls have
    // no effect.
    if (d->device_conv)
        return 1;
    csc_converter *front = converted ? nullptr : csc_render_to_device();
    if (!converted && !front)
        return 0;
    csc_converter *c = fpr_ink_converter(front, input_name, fn, grid);
    if (!c) {
        csc_release(front);
        return 0;
    }
    if (front) {
        // Both parts are released whether or not the join worked, which leaves the joined
        // converter as the single one to own.
        csc_converter *both = csc_concat(front, c);
        csc_release(front);
        csc_release(c);
        if (!both)
            return 0;
        c = both;
    }
    d->device_conv = c;
    return 1;
}

// Clearing both pointers lets this be called again without harm, as fpr_open_page, fpr_end_page
// and fpr_destroy do. The result of the close is dropped, so fpr_end_page closes the file itself
// to catch a late write error.
void fpr_close_file(fpr_device *d)
{
    if (d->file)
        stream_close(d->file);
    d->file = nullptr;
    lib_free(d->file_name);
    d->file_name = nullptr;
}

int fpr_open_page(fpr_device *d, const char *page_text)
{
    fpr_close_file(d);
    const char *text = page_text ? page_text : "";
    if (strchr(text, '/') || strchr(text, '\\'))
        return err_issue_ss(FPR_ERR_PAGE_TEXT, d->pattern, text), 0;
    // The two characters of "%s" are counted as well, so the test is slightly strict:
    // "orvex%s.dat" with "12" counts as 13 although the name has 11 characters.
    if (strlen(d->pattern) + strlen(text) >= FPR_NAME_LIMIT)
        return err_issue_s(FPR_ERR_NAME_LONG, d->pattern), 0;
    if (!(d->file_name = pri_expand_name(d->pattern, text)))
        return 0;
    if (!cnf_check(d->file_name, "wb")) {
        fpr_close_file(d);
        return 0;
    }
    if (!(d->file = stream_open(rip.general_chain, d->file_name, "wb"))) {
        // A more specific reason already recorded is kept; otherwise the error names the pattern.
        if (err_replaceable())
            err_issue_s(ERR_CANNOT_OPEN, d->pattern);
        fpr_close_file(d);
        return 0;
    }
    d->line = 0;
    return 1;
}

int fpr_checked(fpr_device *d, int ok)
{
    // An error already pending is the first cause and is not overwritten.
    if (!ok && !err_pending())
        err_issue_s(FPR_ERR_WRITE, d->file_name ? d->file_name : d->pattern);
    return ok;
}

int fpr_header_written(fpr_device *d, int ok)
{
    // The flush brings out a write failure at the start of the page rather than after its bands.
    // The error is recorded before the close, which frees the file name it quotes.
    ok = fpr_checked(d, ok && stream_flush(d->file) == 0);
    if (!ok)
        fpr_close_file(d);
    return ok;
}

int fpr_convert_band(fpr_device *d, edil_band_buffer *band)
{
    card_buffer *b = (card_buffer *)band;
    if (!d->file)
        return card_buffer_drop(b), err_fail(FPR_ERR_WRITE);
    // A band too small for one line of 4-byte pixels is handled like one whose pixels cannot be
    // reached.
    const u8 *px = b->size >= 4 * (u32)d->rec.width ? (const u8 *)card_buffer_pixels(b) : nullptr;
    int ok = 0;
    if (px) {
        // Three of every four input bytes are read; the output interleaves four inks in the row
        // buffer, the layout fpr_halftone steps through.
        const u8 *in[3] = {px, px + 1, px + 2};
        u8 *out[4] = {d->row, d->row + 1, d->row + 2, d->row + 3};
        ok = csc_convert(d->device_conv, d->rec.width, in, out, 4, 4);
        card_buffer_unpixels(b);
    } else if (!err_pending()) {
        err_no_memory();
    }
    card_buffer_drop(b);
    return ok;
}

// Each call reuses the one bit buffer, so a plane has to be written out before the next is
// halftoned.
void fpr_halftone(fpr_device *d, i32 channel, i32 line)
{
    scr_halftone_line(d->screen, channel, 0, line, d->rec.width, d->row + channel, 4, 1, d->bits);
}

int fpr_write(fpr_device *d, const void *data, u32 n)
{
    if (d->file && stream_write(data, 1, n, d->file) == n)
        return 1;
    if (!err_pending())
        err_issue_s(FPR_ERR_WRITE, d->file_name ? d->file_name : d->pattern);
    return 0;
}

int fpr_end_page(fpr_device *d, int *repeat, int ok)
{
    if (d->file) {
        // Flush and close both run even when the page has already failed, but an error is recorded
        // just for the first failure.
        if (stream_flush(d->file) != 0 && ok)
            ok = (err_issue_s(FPR_ERR_WRITE, d->file_name), 0);
        if (stream_close(d->file) != 0 && ok)
            ok = (err_issue_s(FPR_ERR_WRITE, d->file_name), 0);
        // Cleared so that fpr_close_file below frees the name without closing the stream a second
        // time.
        d->file = nullptr;
        if (ok)
            pri_note_output(d->file_name);
    }
    fpr_close_file(d);
    d->pages++;
    // Taken before the decrement: with 3 copies the successive answers are 1, 1 and 0.
    int more = d->copies_left >= 2;
    d->copies_left--;
    if (repeat)
        *repeat = more;
    return ok;
}

void fpr_abort_page(device_record *dev)
{
    fpr_device *d = (fpr_device *)dev;
    // With one copy left, fpr_end_page asks for no repeat, so an aborted page is not drawn again.
    d->copies_left = 1;
    int repeat;
    dev->ops->end_page(dev, &repeat);
}

int fpr_destroy(device_record *dev)
{
    fpr_device *d = (fpr_device *)dev;
    fpr_close_file(d);
    lib_free(d->pattern);
    lib_free(d->row);
    lib_free(d->bits);
    scr_release(d->screen);
    csc_release(d->device_conv);
    csc_release(dev->render_converter);
    lib_free(d);
    return 1;
}

int fpr_query(device_record *dev) { return ((fpr_device *)dev)->query; }

// Both writers keep their own buffer of one command: formats are the devices' own constants.
static int put_format(stream *s, const char *format, va_list ap, int digits)
{
    char buf[256];
    u32 n = 0;
    for (const char *c = format; *c; c++) {
        // Keeps 16 bytes free for the next item; the longest 32-bit number, "-2147483648", takes
        // 12 with its terminator, so snprintf does not cut it.
        if (n + 16 > sizeof buf) {
            if (stream_write(buf, 1, n, s) != n)
                return 0;
            n = 0;
        }
        if (c[0] == '%' && c[1] == 'c') {
            buf[n++] = (char)va_arg(ap, int);
            c++;
        } else if (digits && c[0] == '%' && c[1] == 'd') {
            n += (u32)snprintf(buf + n, 16, "%d", va_arg(ap, int));
            c++;
        } else {
            // Any other '%' is copied literally, and so is "%d" when it comes through
            // record_printf.
            buf[n++] = *c;
        }
    }
    return stream_write(buf, 1, n, s) == n;
}

int pcl_printf(stream *s, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ok = put_format(s, format, ap, 1);
    va_end(ap);
    return ok;
}

int record_printf(stream *s, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ok = put_format(s, format, ap, 0);
    va_end(ap);
    return ok;
}

// The second printer is registered only if the first succeeded.
int fpr_register_devices(void) { return orvexp_register_device() && sorvel_register_device(); }
