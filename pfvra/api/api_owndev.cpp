// The library's own screen devices: "memory_image", which writes each rendered row into a
// caller's memory image, and the raster devices that callers register with five functions.
//
// Both take one row per band.  A band is a counted pixel buffer of 4-byte pixels (three colour
// bytes, opacity last); the device takes over the reference it is handed and drops it.
#include <cmath>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/gdidev/gdiprint.h"
#include "pfvra/gdidev/windev.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"

// Rows of a band, at most the band's rows and what its pixels hold.
static i32 band_rows(const device_record *dev, const card_buffer *b)
{
    // Widened before multiplying; the zero test that follows keeps a width of 0 from dividing by
    // zero. A buffer of 4000 bytes at width 250 holds 4 rows, but band_rows 1 still limits the
    // result to 1.
    u64 row_bytes = (u64)dev->width * 4;
    i32 rows = row_bytes ? (i32)(b->size / row_bytes) : 0;
    return rows < dev->band_rows ? rows : dev->band_rows;
}

// ---- "memory_image" ----

struct memory_device {
    // First member, because the device functions cast the device_record pointer back to
    // memory_device.
    device_record base;
    // Copied with the sizes actually used; the pixels stay the caller's and must last as long as
    // the device.
    memory_image_desc desc;
    i32 row;        // rows written on this page
    i32 threshold;  // 1-bit samples: a byte at or above it gives 1
};

static bool sample_bits_ok(i32 bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16; }

// Writes one row of 4-byte pixels as the descriptor's samples.
static void write_row(const memory_device *m, const u32 *px, u8 *out)
{
    const memory_image_desc &d = m->desc;
    i32 samples = d.channels + (d.alpha ? 1 : 0), bits = d.bits;
    // Collects samples narrower than a byte. It is kept across pixels, so three 1-bit samples a
    // pixel are packed without gaps.
    u32 acc = 0;
    i32 filled = 0;
    for (i32 x = 0; x < m->base.width; x++) {
        u32 p = px[x];
        u32 a = p >> 24;
        for (i32 s = 0; s < samples; s++) {
            // Colour s is byte s of the pixel counted from the low end; the sample after the
            // colours is the opacity.
            u32 v = s < d.channels ? (p >> (8 * s)) & 255 : a;
            // Alpha 2 asks for colours multiplied by opacity: 200 at opacity 128 gives (25600 +
            // 127) / 255 = 100.
            if (s < d.channels && d.alpha == 2)
                v = (v * a + 127) / 255;
            if (bits == 8) {
                *out++ = (u8)v;
                continue;
            }
            if (bits == 16) {
                // Multiplying by 257 reaches both ends of the 16-bit range exactly: 0 stays 0 and
                // 255 becomes 65535.
                u16 w = (u16)(v * 257);
                memcpy(out, &w, 2);
                out += 2;
                continue;
            }
            // One bit is decided by the threshold, 2 and 4 bits are scaled with rounding: 100 at 4
            // bits gives (1500 + 127) / 255 = 6.
            u32 q = bits == 1 ? (v >= (u32)m->threshold ? 1u : 0u) : (v * ((1u << bits) - 1) + 127) / 255;
            acc = acc << bits | q;
            filled += bits;
            // Reached exactly, since 1, 2 and 4 all divide 8. The earliest sample ends up in the
            // highest bits.
            if (filled == 8) {
                *out++ = (u8)acc;
                acc = 0;
                filled = 0;
            }
        }
    }
    // The last samples of a row move to the top of their byte: 101 becomes 10100000. Bytes beyond
    // it in the row distance are left as they were.
    if (filled)
        *out = (u8)(acc << (8 - filled));
}

// Each page starts again at the first row, over the page before it in the same memory.
static int memory_begin(device_record *dev, int, const char *)
{
    ((memory_device *)dev)->row = 0;
    return 1;
}

static int memory_put_band(device_record *dev, edil_band_buffer *band)
{
    memory_device *m = (memory_device *)dev;
    card_buffer *b = (card_buffer *)band;
    u32 *px = card_buffer_pixels(b);
    // The band is owned even when its pixels cannot be reached, so it is dropped on this path as
    // well.
    if (!px) {
        card_buffer_drop(b);
        return 0;
    }
    i32 rows = band_rows(dev, b);
    // m->row carries on from band to band; rows past the page height are ignored, which keeps the
    // writes inside the caller's image.
    for (i32 r = 0; r < rows && m->row < dev->height; r++, m->row++)
        write_row(m, px + (size_t)r * (size_t)dev->width, (u8 *)m->desc.data + (size_t)m->row * (size_t)m->desc.row_bytes);
    card_buffer_unpixels(b);
    card_buffer_drop(b);
    return 1;
}

static int memory_end(device_record *, int *repeat)
{
    *repeat = 0;
    return 1;
}

static void memory_abort(device_record *) {}

static int memory_destroy(device_record *dev)
{
    lib_free(dev);
    return 1;
}

static const device_ops memory_ops = {memory_begin, memory_put_band, memory_end, nullptr, memory_abort,
                                      memory_destroy, nullptr};

// Checks a caller's descriptor: sizes, sample form and that every row fits its row distance.
static int check_descriptor(const memory_image_desc *d, i32 width, i32 height, i32 space)
{
    // Checked first, so that an unknown colour space gets its own error rather than the general
    // one.
    if (space <= 0)
        return err_issue_s(ERR_API_NO_CSPACE, d->colour_space ? d->colour_space : ""), 0;
    // isfinite is needed besides the sign test because infinity is greater than 0. At most four
    // samples are allowed, as a rendered pixel has four bytes to take them from.
    bool ok = width > 0 && height > 0 && d->data && std::isfinite(d->x_resolution) && d->x_resolution > 0 &&
              std::isfinite(d->y_resolution) && d->y_resolution > 0 && sample_bits_ok(d->bits) &&
              d->alpha >= 0 && d->alpha <= 2 && d->channels >= 1 && d->channels + (d->alpha ? 1 : 0) <= 4;
    // Runs only once the sizes are known to be positive, so the unsigned casts cannot turn a
    // negative number into a huge one.
    if (ok) {
        u64 bits = (u64)width * (u64)(d->channels + (d->alpha ? 1 : 0)) * (u64)d->bits;
        ok = d->row_bytes > 0 && (u64)d->row_bytes * 8 >= bits;
    }
    return ok ? 1 : (err_issue_s(ERR_API_BAD_ARGUMENT, "memory_image"), 0);
}

static device_record *memory_open(int, void *, void *argument)
{
    const memory_image_desc *d = (const memory_image_desc *)argument;
    if (!d)
        return err_issue_s(ERR_API_NO_DESCRIPTOR, "open_arg"), nullptr;
    // A size of 0 opens as 1; a negative one is left for check_descriptor to refuse.
    i32 width = d->width ? d->width : 1, height = d->height ? d->height : 1;
    i32 space = csc_space_by_name(d->colour_space);
    if (!check_descriptor(d, width, height, space))
        return nullptr;
    memory_device *m = (memory_device *)lib_calloc_or_fail(1, sizeof *m);
    if (!m)
        return nullptr;
    device_record &r = m->base;
    r.type_name = "memory_image";
    r.ops = &memory_ops;
    r.width = width;
    r.height = height;
    r.band_rows = 1;
    r.x_resolution = (f32)d->x_resolution;
    r.y_resolution = (f32)d->y_resolution;
    // One step of the samples, but not coarser than 8 bits: 1/256 up to 8 bits, 1/65536 for 16.
    r.tone_step = 1.0f / (f32)(1u << (d->bits < 9 ? 8 : d->bits));
    // The order matters: the antialias samples depend on the quality, and the flatness on both.
    r.quality = pri_get_quality();
    r.antialias_samples = pri_get_antialias(r.x_resolution, r.y_resolution, r.quality, 1);
    r.flatness = pri_get_flatness_tolerance(r.x_resolution, r.y_resolution, r.quality, r.antialias_samples);
    // Scales by the resolution and turns y over, as row 0 is the top: with height 100 and
    // y_resolution 10, y 0 lands on 100 and y 10 on 0.
    const f64 matrix[6] = {d->x_resolution, 0, 0, -d->y_resolution, 0, (f64)height};
    memcpy(r.default_matrix, matrix, sizeof matrix);
    r.render_colour_mode = 0;
    r.render_space = space;
    r.host_copy = 1;
    m->desc = *d;
    m->desc.width = width;
    m->desc.height = height;
    f64 threshold = 128;
    const char *text = nullptr;
    // Only a finite number counts; a text or a missing parameter gives 128. The number is held to
    // 0..255 and loses its fraction, so 127.9 becomes 127, and 0 turns each 1-bit sample on.
    if (pri_get_param("threshold", &text, &threshold) && !text && std::isfinite(threshold))
        m->threshold = threshold < 0 ? 0 : threshold > 255 ? 255 : (i32)threshold;
    else
        m->threshold = 128;
    return &r;
}

int api_register_own_devices(void)
{
    api_install_draw_hook();
    return gdiprint_register_device() && pri_find_device("gdi_print", 1) && windev_register_device() &&
           pri_register_device("memory_image", "screen", memory_open, nullptr, nullptr);
}

// ---- caller-registered raster devices ----

struct raster_device {
    // Registered once and handed out again at each open, which is why raster_open fills these
    // fields anew.
    device_record base;
    PF_raster_open_fn open_fn;
    PF_raster_call_fn begin_fn;
    PF_raster_row_fn row_fn;
    PF_raster_call_fn end_fn;
    PF_raster_call_fn close_fn;
};

static int raster_begin(device_record *dev, int, const char *)
{
    return ((raster_device *)dev)->begin_fn() ? 1 : (err_issue(ERR_API_RASTER_BEGIN), 0);
}

static int raster_put_band(device_record *dev, edil_band_buffer *band)
{
    raster_device *rd = (raster_device *)dev;
    card_buffer *b = (card_buffer *)band;
    u32 *px = card_buffer_pixels(b);
    int ok = px != nullptr;
    i32 rows = px ? band_rows(dev, b) : 0;
    // Ends at the first row the caller refuses, yet the pixels and the band are still given back
    // below.
    for (i32 r = 0; ok && r < rows; r++)
        if (!rd->row_fn(px + (size_t)r * (size_t)dev->width)) {
            err_issue(ERR_API_RASTER_ROW);
            ok = 0;
        }
    if (px)
        card_buffer_unpixels(b);
    card_buffer_drop(b);
    return ok;
}

static int raster_end(device_record *dev, int *repeat)
{
    *repeat = 0;
    return ((raster_device *)dev)->end_fn() ? 1 : (err_issue(ERR_API_RASTER_END), 0);
}

// An aborted page also calls the caller's end function, but its answer is ignored.
static void raster_abort(device_record *dev) { ((raster_device *)dev)->end_fn(); }

// The record stays registered for the next open.
static int raster_destroy(device_record *dev)
{
    return ((raster_device *)dev)->close_fn() ? 1 : (err_issue(ERR_API_RASTER_CLOSE), 0);
}

static const device_ops raster_ops = {raster_begin, raster_put_band, raster_end, nullptr, raster_abort,
                                      raster_destroy, nullptr};

static f64 area_param(const char *name)
{
    // A parameter that is missing or not finite counts as 0, so the open function receives a
    // finite number in each case.
    f64 v = 0;
    if (!pri_get_param(name, nullptr, &v) || !std::isfinite(v))
        v = 0;
    return v;
}

// What the caller's open function answered must make a page: a size, finite figures.
static bool raster_info_ok(const raster_info &info)
{
    bool ok = info.width > 0 && info.height > 0 && info.width <= (1 << 24) && info.height <= (1 << 24) &&
              std::isfinite(info.x_resolution) && info.x_resolution > 0 && std::isfinite(info.y_resolution) &&
              info.y_resolution > 0 && std::isfinite(info.dot_gain) && std::isfinite(info.tone_step) &&
              info.tone_step > 0 && std::isfinite(info.flatness) && info.flatness >= 0 && std::isfinite(info.quality);
    for (f32 v : info.matrix)
        ok = ok && std::isfinite(v);
    // -1 leaves the number of samples to raster_open; 0 to 16 is taken as given.
    return ok && info.antialias_samples >= -1 && info.antialias_samples <= 16;
}

static device_record *raster_open(int, void *user_data, void *argument)
{
    raster_device *rd = (raster_device *)user_data;
    f64 min_x = area_param("image_area_min_x"), min_y = area_param("image_area_min_y");
    f64 max_x = area_param("image_area_max_x"), max_y = area_param("image_area_max_y");
    // Defaults set before the call, so the caller fills in only what differs. Size and resolution
    // start at 0, which raster_info_ok refuses, so those must be set.
    raster_info info = {};
    info.tone_step = 1.0f / 256;
    info.antialias_samples = -1;
    info.quality = pri_get_quality();
    info.matrix[0] = info.matrix[3] = 1;
    info.colour_space = "RGB";
    if (!rd->open_fn(&info, argument, min_x, min_y, max_x, max_y))
        return err_issue(ERR_API_RASTER_OPEN), nullptr;
    // From here on the caller's device is open, so each refusal calls close_fn; when open_fn
    // itself refuses, it is not called.
    if (!raster_info_ok(info)) {
        rd->close_fn();
        return err_issue(ERR_API_RASTER_OPEN), nullptr;
    }
    i32 space = csc_space_by_name(info.colour_space);
    if (space <= 0) {
        err_issue_s(ERR_API_RASTER_CSPACE, info.colour_space ? info.colour_space : "");
        rd->close_fn();
        return nullptr;
    }
    device_record &r = rd->base;
    // The record is reused, so a link left from an earlier open must not survive.
    r.next = nullptr;
    r.type_name = "raster";
    r.ops = &raster_ops;
    r.width = info.width;
    r.height = info.height;
    r.band_rows = 1;
    r.x_resolution = info.x_resolution;
    r.y_resolution = info.y_resolution;
    r.dot_gain = info.dot_gain;
    r.tone_step = info.tone_step;
    r.quality = info.quality;
    r.antialias_samples = info.antialias_samples == -1
                              ? pri_get_antialias(r.x_resolution, r.y_resolution, r.quality, info.tone_step <= 1.0f / 16)
                              : info.antialias_samples;
    // 0 asks for a computed flatness, which needs the antialias samples settled just above.
    r.flatness = info.flatness == 0
                     ? pri_get_flatness_tolerance(r.x_resolution, r.y_resolution, r.quality, r.antialias_samples)
                     : info.flatness;
    for (int i = 0; i < 6; i++)
        r.default_matrix[i] = info.matrix[i];
    r.render_colour_mode = 0;
    r.render_space = space;
    r.render_converter = nullptr;
    r.host_copy = 1;
    return &r;
}

PF_API int PF_register_raster_output_device(const char *name, const char *class_name, PF_raster_open_fn open_fn,
                                            PF_raster_call_fn begin_fn, PF_raster_row_fn row_fn,
                                            PF_raster_call_fn end_fn, PF_raster_call_fn close_fn)
{
    // All five functions are required because the device calls them without testing for null.
    if (!name || !class_name || !open_fn || !begin_fn || !row_fn || !end_fn || !close_fn)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_register_raster_output_device"), 0;
    raster_device *rd = (raster_device *)lib_calloc_or_fail(1, sizeof *rd);
    if (!rd)
        return 0;
    rd->open_fn = open_fn;
    rd->begin_fn = begin_fn;
    rd->row_fn = row_fn;
    rd->end_fn = end_fn;
    rd->close_fn = close_fn;
    // rd goes in as the user data that raster_open gets back, so it has to live as long as the
    // registration.
    return pri_register_device(name, class_name, raster_open, nullptr, rd);
}
