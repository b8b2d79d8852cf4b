// The "scitex" file device: a 2048-byte header, then each row as four separations (cyan, magenta,
// yellow, black), each padded to an even number of bytes, every byte inverted (0 is full ink).
// Rows gather in chunks of about 20480 bytes; a full chunk is written with an overlapped write
// while the next one fills, never more than one write outstanding.
//
// The device converts into CMYK itself: the renderer hands it linear RGB scaled to 0..255 (its
// built-in device converter from Lab) or the space of the output colour map or tag, and a
// linear-RGB-to-CMYK converter (a colour table, or the built-in trilinear one) does the rest.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/icc/icc.h"
#include "pfvra/images/filedev.h"
#include "pfvra/ppm/ppm.h"

static const u32 k_chunk = 20480;
static const u32 k_header = 2048;

struct scitex_device : file_device {
    char *cmyk_map;            // cmyk_from_linear_map, or null for the built-in converter
    csc_converter *band;       // the page's bands to CMYK
    u32 row_length;            // 4 separations of the width rounded up to even
    u32 rows_per_chunk;
    u32 rows;                  // in the filling chunk
    u8 *chunk[2];              // the filling one first
    void *pending;             // the overlapped write of the other, or null
    u32 pending_length;
    u8 *cmyk;                  // one row of 4-byte CMYK pixels
};

// ---- converters ----

// Linear RGB (each 0..1) to CMYK (each 0..255): trilinear interpolation in the cube whose corners
// hold black, the primaries and secondaries as full inks.
static int cube(void *, const f32 *in, f32 *out, int release)
{
    static const f32 k_corner[8][4] = {{0, 0, 0, 1}, {1, 1, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 0},
                                       {0, 1, 1, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}};
    if (release)
        return 1;
    f32 t[3];
    for (int c = 0; c < 3; c++)
        t[c] = in[c] < 0 ? 0 : in[c] > 1 ? 1 : in[c];
    for (int k = 0; k < 4; k++) {
        f32 v = 0;
        for (int i = 0; i < 8; i++) {
            f32 wr = i & 4 ? t[0] : 1 - t[0], wg = i & 2 ? t[1] : 1 - t[1], wb = i & 1 ? t[2] : 1 - t[2];
            v += wr * wg * wb * k_corner[i][k];
        }
        out[k] = 255 * v;
    }
    return 1;
}

static csc_converter *builtin_cmyk(void)
{
    static const int in[3] = {0, 1, 2}, out[4] = {0, 1, 2, 3};
    static const csc_bound ink[4] = {{0, 255}, {0, 255}, {0, 255}, {0, 255}};
    csc_converter *c = csc_new(3, 4);
    if (c && csc_set_input_space(c, CSC_RGB_LINEAR) && csc_set_output_name(c, "CMYK") &&
        csc_add_mv_func(c, 3, in, 4, out, cube, nullptr, ink, 8, 1) && csc_build(c))
        return c;
    csc_release(c);
    return nullptr;
}

// The device's samples made values of q's input space again, where they are the bytes of a
// custom space (the built-in device converter ends in linear RGB scaled to 0..255): a range map
// from the device's output bounds onto the bounds of q's space, as the renderer's bands are
// read when it has converted them itself.  *bridge stays null when the two meet as they are.
// 1, or 0 after an error.
static int device_to_cmyk_input(csc_converter *to_device, csc_converter *q, csc_converter **bridge)
{
    static const int ch[3] = {0, 1, 2};
    *bridge = nullptr;
    int space = csc_input_space(q);
    if (csc_output_space(to_device) != 0 || space == 0 || csc_output_channels(to_device) != 3 ||
        csc_input_channels(q) != 3)
        return 1;
    csc_converter *c = csc_new(3, 3);
    if (c && csc_set_input_space_named(c, "device", 3, csc_output_bounds(to_device)) &&
        csc_add_range_map(c, 3, ch, csc_space_bounds(space)) && csc_set_output_space(c, space) && csc_build(c)) {
        *bridge = c;
        return 1;
    }
    csc_release(c);
    return 0;
}

// The band converter when the renderer leaves the bands in its own space: into the device's
// space, then through q to CMYK.
static csc_converter *render_to_cmyk(csc_converter *q)
{
    csc_converter *to_device = csc_render_to_device(), *bridge = nullptr, *joined = nullptr, *band = nullptr;
    if (to_device && device_to_cmyk_input(to_device, q, &bridge)) {
        if (bridge) {
            joined = csc_concat(to_device, bridge);
        } else {
            joined = to_device;
            csc_retain(joined);
        }
        band = joined ? csc_concat(joined, q) : nullptr;
    }
    csc_release(to_device);
    csc_release(bridge);
    csc_release(joined);
    return band;
}

// ---- parameters ----

static int scitex_open(file_device *dev)
{
    scitex_device *d = (scitex_device *)dev;
    device_record &r = d->rec;
    const char *text = nullptr;
    if (pri_get_param("organization", &text, nullptr) && (!text || strcmp(text, "ct") != 0))
        return err_issue_s(SCITEX_ERR_ORGANIZATION, "organization"), 0;
    f64 gain = 0;
    pri_get_param("dot_gain", nullptr, &gain);
    r.dot_gain = (f32)gain;
    r.render_colour_mode = 1;
    const char *map = nullptr, *tag = nullptr;
    if (pri_get_param("output_color_map", &map, nullptr) && map) {
        int pending = err_pending();
        if (!(r.render_converter = csc_load_file(map))) {
            if (!pending && err_replaceable())
                err_issue_ss(PPM_ERR_OUTPUT_MAP, "output_color_map", map);
            return 0;
        }
        r.render_space = 0;
    } else if (pri_get_param("output_color_tag", &tag, nullptr) && tag) {
        if (!(r.render_space = csc_space_by_name(tag)))
            return err_issue_ss(SCITEX_ERR_COLOUR_TAG, "output_color_tag", tag), 0;
    } else {
        r.render_space = 0;
        if (!(r.render_converter = csc_lab_to_linear_bytes()))
            return 0;
    }
    text = nullptr;
    if (pri_get_param("cmyk_from_linear_map", &text, nullptr) && text && !(d->cmyk_map = lib_strdup(text)))
        return err_no_memory(), 0;
    d->row_length = 4 * (((u32)r.width + 1) & ~1u);
    d->rows_per_chunk = (k_chunk + d->row_length - 1) / d->row_length;
    u32 size = d->rows_per_chunk * d->row_length;
    d->chunk[0] = (u8 *)lib_alloc_or_fail(size);
    d->chunk[1] = (u8 *)lib_alloc_or_fail(size);
    d->cmyk = (u8 *)lib_alloc_or_fail(4 * (u32)r.width);
    return d->chunk[0] && d->chunk[1] && d->cmyk;
}

static void scitex_destroy(file_device *dev)
{
    scitex_device *d = (scitex_device *)dev;
    lib_free(d->chunk[0]);
    lib_free(d->chunk[1]);
    lib_free(d->cmyk);
    lib_free(d->cmyk_map);
    csc_release(d->band);
    d->chunk[0] = d->chunk[1] = d->cmyk = nullptr;
    d->cmyk_map = nullptr;
    d->band = nullptr;
}

// ---- the header ----

// Millimetres as a sign, a point, eight digits, "E", a sign and two exponent digits, the mantissa
// between 0.1 and 1 (297 is +.29700000E+03): the value times 10 printed with one digit before the
// point, the point moved one place left.
static void put_mm(u8 *at, f64 mm)
{
    char t[32];
    snprintf(t, sizeof t, "%+.*E", 7, mm * 10);   // "+2.9700000E+03"
    char *e = strchr(t, 'E');
    char out[15];
    snprintf(out, sizeof out, "%c.%c%.7s%c%c%.2s", t[0], t[1], t + 3, 'E', e[1], e + strlen(e) - 2);
    memcpy(at, out, 14);
}

static void put_count(u8 *at, long v)
{
    char t[16];
    snprintf(t, sizeof t, "%+.*ld", 11, v);
    memcpy(at, t, 12);
}

// The file's own name without its folder, letters and digits only, in upper case.
static void put_name(u8 *at, const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    memset(at, ' ', 80);
    for (u32 n = 0; *base && n < 80; base++)
        if ((*base >= '0' && *base <= '9') || (*base >= 'a' && *base <= 'z') || (*base >= 'A' && *base <= 'Z'))
            at[n++] = (u8)(*base >= 'a' && *base <= 'z' ? *base - 32 : *base);
}

static int write_header(scitex_device *d)
{
    u8 h[k_header] = {};
    put_name(h, d->file_name);
    memcpy(h + 80, "CT", 2);
    put_count(h + 82, k_chunk);
    h[1025] = 4;
    h[1026] = 0;
    h[1027] = 15;
    put_mm(h + 1028, d->rec.height / d->resolution_y);
    put_mm(h + 1042, d->rec.width / d->resolution_x);
    put_count(h + 1056, d->rec.height);
    put_count(h + 1068, d->rec.width);
    return filedev_write(d, h, k_header);
}

// ---- chunks ----

// Waits for the outstanding write; a short one is the stream's error.
static int wait_write(scitex_device *d)
{
    if (!d->pending)
        return 1;
    u32 n = stream_wait(d->file, d->pending);
    d->pending = nullptr;
    if (n == d->pending_length)
        return 1;
    if (!stream_check_error(d->file))
        err_issue_s(FILEDEV_ERR_WRITE, d->file_name);
    return 0;
}

// The filling chunk, inverted, goes out with an overlapped write; the other buffer fills next.
static int flush_chunk(scitex_device *d)
{
    if (!wait_write(d))
        return 0;
    u32 length = d->rows * d->row_length;
    u8 *full = d->chunk[0];
    d->chunk[0] = d->chunk[1];
    d->chunk[1] = full;
    d->rows = 0;
    if (length == 0)
        return 1;
    for (u32 i = 0; i < length; i++)
        full[i] = (u8)(255 - full[i]);
    d->pending_length = length;
    // No request back: the stream's error, or no memory for the request's record.
    d->pending = stream_write_start(full, 1, length, d->file);
    if (!d->pending) {
        if (!stream_check_error(d->file))
            err_no_memory();
        return 0;
    }
    return 1;
}

// ---- pages ----

static int scitex_begin(file_device *dev, int converted)
{
    scitex_device *d = (scitex_device *)dev;
    d->rows = 0;
    d->pending = nullptr;
    csc_release(d->band);
    d->band = nullptr;
    csc_converter *q = d->cmyk_map ? csc_load_file(d->cmyk_map) : builtin_cmyk();
    if (!q)
        return 0;
    if (converted) {
        d->band = q;
    } else {
        d->band = render_to_cmyk(q);
        csc_release(q);
        if (!d->band)
            return 0;
    }
    return write_header(d);
}

static int scitex_row(file_device *dev, const u8 *px, i32)
{
    scitex_device *d = (scitex_device *)dev;
    u32 w = (u32)d->rec.width, sep = d->row_length / 4;
    const u8 *in[3] = {px, px + 1, px + 2};
    u8 *c = d->cmyk;
    u8 *out[4] = {c, c + 1, c + 2, c + 3};
    if (!csc_convert(d->band, (i32)w, in, out, 4, 4))
        return 0;
    u8 *row = d->chunk[0] + d->rows * d->row_length;
    for (u32 k = 0; k < 4; k++) {
        u8 *s = row + k * sep;
        for (u32 i = 0; i < w; i++)
            s[i] = c[4 * i + k];
        if (sep > w)
            s[w] = 0;
    }
    return ++d->rows < d->rows_per_chunk || flush_chunk(d);
}

static int scitex_end(file_device *dev)
{
    scitex_device *d = (scitex_device *)dev;
    return flush_chunk(d) && wait_write(d);
}

static void scitex_abort(file_device *dev)
{
    scitex_device *d = (scitex_device *)dev;
    if (d->pending)
        stream_wait(d->file, d->pending);
    d->pending = nullptr;
}

static const file_writer scitex_writer = {
    "scitex", "pf%s.sct", 0, sizeof(scitex_device), 0, 1, 1, 0,
    scitex_open, scitex_begin, scitex_row, scitex_end, scitex_abort, scitex_destroy,
};

int scitex_device_register(void) { return filedev_register<scitex_writer>(filedev_info_none); }
