// The "bmp" file device: each page becomes a Windows bitmap with a 40-byte info header at 1, 4, 8
// or 24 bits per pixel, uncompressed or run-length encoded (8 and 4 bits).  Rows are stored
// bottom first, so the device's matrix counts rows upwards and the bands arrive in file order.
// 1-bit pages are thresholded or halftoned through a screen, 4-bit pages dithered to the 16-colour
// palette, 8-bit pages take the grey palette (monochrome render spaces) or are dithered to the
// 210-entry colour cube.
//
// Run-length files get their headers at the end of the page, when the data's size is known.
// Every write is checked.
#include <cmath>
#include <cstring>

#include "pfvra/bmp/bmp.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/filedev.h"
#include "pfvra/pix/pix.h"
#include "pfvra/scr/scr.h"

struct bmp_device : file_device {
    i32 bits;
    i32 compression;           // 0 none, 1 run-length 8-bit, 2 run-length 4-bit
    i32 rle;                   // "rle" asked for (used at 4 and 8 bits)
    u32 threshold;             // 1 bit without a screen
    scr_set *screen;           // 1 bit with halftone_cells
    i32 grey;                  // 8 bits: grey palette
    u32 palette_entries;
    u32 data_size;             // pixel data bytes written
    u32 stride;
    u8 *row;                   // one stored row (stride bytes)
    u8 *out;                   // run-length output of one row
};

static void put16(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

static void put32(u8 *p, u32 v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// ---- parameters ----

static int read_screen(bmp_device *d)
{
    const char *name = nullptr;
    f64 number;
    scr_file *file = nullptr;
    if (pri_get_param("halftone_cells", &name, nullptr) && name) {
        file = scr_read_file(name);
    } else if (pri_get_param("halftone_cells", nullptr, &number)) {
        const char *n = scr_screen_file_name((i32)floor(number + 0.5));
        file = n ? scr_read_file_from(rip.general_chain, n) : nullptr;
    } else {
        f64 t = 128;
        pri_get_param("threshold", nullptr, &t);
        d->threshold = t < 0 ? 0 : t > 255 ? 255 : (u32)t;
        return 1;
    }
    if (!file)
        return 0;
    d->screen = scr_create(file, d->resolution_y / 2, d->resolution_x, 1, nullptr);
    scr_file_release(file);
    return d->screen != nullptr;
}

static int bmp_open(file_device *dev)
{
    bmp_device *d = (bmp_device *)dev;
    f64 bits = 24;
    pri_get_param("bits_per_pixel", nullptr, &bits);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24)
        return err_issue_sg(BMP_ERR_BITS_PARAMETER, "bits_per_pixel", bits), 0;
    d->bits = (i32)bits;
    const char *text = nullptr;
    if (pri_get_param("compression", &text, nullptr) && text && strcmp(text, "none") != 0) {
        if (strcmp(text, "rle") != 0)
            return err_issue_ss(BMP_ERR_COMPRESSION_PARAMETER, "compression", text), 0;
        d->rle = 1;
    }
    d->compression = d->rle && d->bits == 8 ? 1 : d->rle && d->bits == 4 ? 2 : 0;
    device_record &r = d->rec;
    // The file's size fields are 32 bits: the largest data the page can make must fit them
    // (run-length rows take at most two bytes a pixel and four more).
    d->stride = (u32)(((u64)d->bits * (u64)r.width + 31) / 32 * 4);
    u64 most = d->compression ? (u64)r.height * (2 * (u64)r.width + 4) + 2 : (u64)d->stride * (u64)r.height;
    if (most + 54 + 4 * 256 > 0xFFFFFFFFu)
        return err_issue_dd(BMP_ERR_PAGE_TOO_LARGE, r.width, r.height), 0;
    if (d->bits == 1 && !read_screen(d))
        return 0;
    // The pixels are written in RGB (mono at 1 bit), or in the colour space output_color_tag
    // names: a caller that reads the file back as it would a bitmap rendered in the render
    // colour space names that space, and gets the same values.
    r.render_space = d->bits == 1 ? CSC_MONO : CSC_RGB;
    const char *tag = nullptr;
    if (pri_get_param("output_color_tag", &tag, nullptr) && tag) {
        r.render_space = csc_space_by_name(tag);
        if (r.render_space <= 0)
            return err_issue_ss(BMP_ERR_COLOUR_TAG, "output_color_tag", tag), 0;
    }
    // Rows counted upwards from the bottom of the image area: the bands come bottom row first.
    f64 *m = r.default_matrix;
    m[0] = d->resolution_x;
    m[3] = d->resolution_y;
    m[4] = -d->area[0] * d->resolution_x;
    m[5] = -d->area[1] * d->resolution_y;
    return 1;
}

static void bmp_destroy(file_device *dev)
{
    bmp_device *d = (bmp_device *)dev;
    lib_free(d->row);
    lib_free(d->out);
    d->row = d->out = nullptr;
    scr_release(d->screen);
    d->screen = nullptr;
}

// ---- headers and palettes ----

static int write_headers(bmp_device *d)
{
    u8 h[54] = {'B', 'M'};
    u32 offset = 54 + 4 * d->palette_entries;
    put32(h + 2, d->data_size + offset);
    put32(h + 10, offset);
    put32(h + 14, 40);
    put32(h + 18, (u32)d->rec.width);
    put32(h + 22, (u32)d->rec.height);
    put16(h + 26, 1);
    put16(h + 28, (u32)d->bits);
    put32(h + 30, (u32)d->compression);
    put32(h + 34, d->data_size);
    put32(h + 38, (u32)(d->resolution_x * 1000));
    put32(h + 42, (u32)(d->resolution_y * 1000));
    put32(h + 46, d->palette_entries);
    return filedev_write(d, h, 54);
}

// Palette entries as blue, green, red, 0.
static int write_palette(bmp_device *d)
{
    static const u8 k_vga[16][3] = {{0, 0, 0},       {0, 0, 128},   {0, 128, 0},   {0, 128, 128},
                                    {128, 0, 0},     {128, 0, 128}, {128, 128, 0}, {192, 192, 192},
                                    {128, 128, 128}, {0, 0, 255},   {0, 255, 0},   {0, 255, 255},
                                    {255, 0, 0},     {255, 0, 255}, {255, 255, 0}, {255, 255, 255}};
    u8 p[256][4] = {};
    for (u32 i = 0; i < d->palette_entries; i++) {
        u8 *e = p[i];
        if (d->bits == 1) {
            e[0] = e[1] = e[2] = (u8)(i ? 255 : 0);
        } else if (d->bits == 4) {
            memcpy(e, k_vga[i], 3);
        } else if (d->grey) {
            e[0] = e[1] = e[2] = (u8)i;
        } else {
            u32 r = i / 35, g = i / 5 % 7, b = i % 5;
            e[0] = (u8)(b * 255 / 4), e[1] = (u8)(g * 255 / 6), e[2] = (u8)(r * 255 / 5);
        }
    }
    return filedev_write(d, p, 4 * d->palette_entries);
}

static int bmp_begin(file_device *dev, int)
{
    bmp_device *d = (bmp_device *)dev;
    int space = csc_render_space();
    d->grey = space >= CSC_MONO && space <= CSC_MONO_NIF;
    d->palette_entries = d->bits == 1 ? 2 : d->bits == 4 ? 16 : d->bits == 8 ? (d->grey ? 256 : 210) : 0;
    d->data_size = d->compression ? 0 : d->stride * (u32)d->rec.height;
    lib_free(d->row);
    lib_free(d->out);
    d->row = (u8 *)lib_calloc_or_fail(1, d->stride);
    d->out = d->compression ? (u8 *)lib_alloc_or_fail(2 * (u32)d->rec.width + 8) : nullptr;
    if (!d->row || (d->compression && !d->out))
        return 0;
    // Run-length files: the headers' place is kept and they are written at the end.
    return write_headers(d) && write_palette(d);
}

// ---- run-length encoding ----

struct rle_writer {
    u8 *out;
    u32 n;
    void put(u8 a, u8 b) { out[n++] = a, out[n++] = b; }
};

// An encoded run of n pixels from byte `at` (at 4 bits the byte carries two alternating
// indexes): pieces of 255 pixels, 254 at 4 bits so that every piece starts on the high nibble.
static void encoded_run(rle_writer &w, const u8 *row, u32 at, u32 n, bool four)
{
    u32 piece = four ? 254 : 255;
    for (; n >= 256; n -= piece)
        w.put((u8)piece, row[at]);
    if (n)
        w.put((u8)n, row[at]);
}

// An absolute run of n pixels from byte `at`: pieces of 254 pixels, each padded to 16 bits.
static void absolute_run(rle_writer &w, const u8 *row, u32 at, u32 n, bool four)
{
    while (n > 0) {
        u32 k = n > 254 ? 254 : n;
        u32 bytes = four ? (k + 1) / 2 : k;
        w.put(0, (u8)k);
        memcpy(w.out + w.n, row + at, bytes);
        w.n += bytes;
        if (bytes & 1)
            w.out[w.n++] = 0;
        at += bytes;
        n -= k;
    }
}

// One row: runs of equal bytes (3 pixels or more at 8 bits, 6 at 4 bits, or reaching the row's
// end) as encoded runs, the stretches between them as literals (absolute runs, or encoded runs
// for 1 or 2 pixels); then the end-of-row marker.
static u32 encode_row(const u8 *row, u32 width, bool four, u8 *out)
{
    rle_writer w{out, 0};
    u32 unit = four ? 2 : 1;   // pixels a byte
    u32 bytes = four ? (width + 1) / 2 : width;
    // Pixels in bytes [a, e): at 4 bits the last byte of an odd row holds one.
    auto pixels_in = [&](u32 a, u32 e) { return (e - a) * unit - (four && e == bytes && (width & 1) ? 1 : 0); };
    if (width < (four ? 3u : 2u)) {
        encoded_run(w, row, 0, width, four);
    } else {
        u32 b = 0;
        while (b < bytes) {
            u32 e = b + 1;
            while (e < bytes && row[e] == row[b])
                e++;
            u32 run = pixels_in(b, e);
            if (e == bytes || run >= (four ? 6u : 3u)) {
                encoded_run(w, row, b, run, four);
                b = e;
                continue;
            }
            // A literal from b: bytes that differ from the one before, up to the start of the
            // next run of equal bytes.
            u32 l = e;
            while (l < bytes && row[l] != row[l - 1])
                l++;
            if (l < bytes)
                l--;   // row[l] == row[l - 1]: the run starts at l - 1
            if (l <= b)
                l = e;
            u32 pixels = pixels_in(b, l);
            if (pixels <= 2) {
                for (u32 i = b; i < l; i++)
                    encoded_run(w, row, i, pixels_in(i, i + 1), four);
            } else {
                absolute_run(w, row, b, pixels, four);
            }
            b = l;
        }
    }
    w.put(0, 0);
    return w.n;
}

// ---- rows ----

static int write_stored_row(bmp_device *d)
{
    if (!d->compression)
        return filedev_write(d, d->row, d->stride);
    u32 n = encode_row(d->row, (u32)d->rec.width, d->compression == 2, d->out);
    d->data_size += n;
    return filedev_write(d, d->out, n);
}

static int bmp_row(file_device *dev, const u8 *px, i32 row)
{
    bmp_device *d = (bmp_device *)dev;
    i32 w = d->rec.width;
    memset(d->row, 0, d->stride);
    if (d->bits == 24) {
        for (i32 i = 0; i < w; i++)
            d->row[3 * i] = px[4 * i + 2], d->row[3 * i + 1] = px[4 * i + 1], d->row[3 * i + 2] = px[4 * i];
    } else if (d->bits == 1 && d->screen) {
        scr_halftone_line(d->screen, 0, 0, row, w, px, 4, 1, d->row);
    } else if (d->bits == 4) {
        scr_dither_4bit(px, d->row, w, 0, row);
    } else if (d->bits == 8 && !d->grey) {
        scr_dither_palette(d->row, nullptr, w, 0, row, px, 1, 0);
    } else {
        u8 *planes[1] = {d->row};
        pix_convert_params p{};
        p.src = px;
        p.dst = planes;
        p.n = w;
        p.width = w;
        p.samples = 1;
        p.chunky = 1;
        p.bits = d->bits;
        p.threshold = d->threshold;
        pix_convert_row(&p);
    }
    return write_stored_row(d);
}

static int bmp_end(file_device *dev)
{
    bmp_device *d = (bmp_device *)dev;
    int ok = 1;
    if (d->compression) {
        static const u8 k_end[2] = {0, 1};
        d->data_size += 2;
        ok = filedev_write(d, k_end, 2);
        if (ok && stream_seek(d->file, 0, SEEK_SET) != 0) {
            if (!stream_check_error(d->file))
                err_issue_s(FILEDEV_ERR_WRITE, d->file_name);
            ok = 0;
        }
        ok = ok && write_headers(d);
    }
    lib_free(d->row);
    lib_free(d->out);
    d->row = d->out = nullptr;
    return ok;
}

static void bmp_abort(file_device *dev)
{
    bmp_device *d = (bmp_device *)dev;
    lib_free(d->row);
    lib_free(d->out);
    d->row = d->out = nullptr;
}

static const file_writer bmp_writer = {
    "bmp", "pf%s.bmp", 601032, sizeof(bmp_device), CSC_RGB, 0, 1, 0,
    bmp_open, bmp_begin, bmp_row, bmp_end, bmp_abort, bmp_destroy,
};

int bmp_device_register(void) { return filedev_register<bmp_writer>(filedev_info_none); }
