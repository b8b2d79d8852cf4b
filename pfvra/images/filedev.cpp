// The file-device frame: common parameters, page geometry and default matrix, page-numbered file
// names, the page file, and bands split into rows for the format's writer.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "pfvra/csc/csc.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/filedev.h"
#include "pfvra/images/image_source.h"
#include "pfvra/si/card_buffer.h"

static f64 number_or(const char *name, f64 fallback)
{
    f64 v;
    return pri_get_param(name, nullptr, &v) ? v : fallback;
}

// Pixels along one side: floor(extent × resolution + 0.01), 1 when that is 0.  A reversed or
// non-finite area is refused (the format fields below would take a negative or wrapped size),
// and so is a side beyond FILEDEV_MAX_SIDE.
static int side_pixels(f64 min, f64 max, f64 res, i32 *out, f64 *raw)
{
    f64 v = floor((max - min) * res + 0.01);
    *raw = v;
    if (!std::isfinite(min) || !std::isfinite(max) || !(v >= 0))
        return err_fail(FILEDEV_ERR_AREA);
    *out = v == 0 ? 1 : v <= FILEDEV_MAX_SIDE ? (i32)v : 0;
    return 1;
}

int filedev_read_frame(file_device *dev, int with_pattern)
{
    const file_writer *w = dev->writer;
    if (with_pattern && w->default_pattern) {
        const char *text = nullptr;
        if (!pri_get_param("render_filename", &text, nullptr))
            text = w->default_pattern;
        if (!(dev->pattern = lib_strdup(text)))
            return err_no_memory(), 0;
    }
    const f64 resolution = w->default_resolution > 0 ? w->default_resolution : IMAGE_DEFAULT_RESOLUTION;
    dev->resolution_x = number_or("resolution_x", resolution);
    dev->resolution_y = number_or("resolution_y", resolution);
    if (!(dev->resolution_x > 0) || !(dev->resolution_y > 0) || !std::isfinite(dev->resolution_x) ||
        !std::isfinite(dev->resolution_y))
        return err_issue_sgg(FILEDEV_ERR_RESOLUTION, "resolution_x, resolution_y", dev->resolution_x,
                             dev->resolution_y),
               0;
    static const char *const names[4] = {"image_area_min_x", "image_area_min_y", "image_area_max_x",
                                         "image_area_max_y"};
    for (int i = 0; i < 4; i++)
        if (!pri_get_param(names[i], nullptr, &dev->area[i]))
            return err_fail(FILEDEV_ERR_AREA);
    i32 width, height;
    f64 raw_w, raw_h;
    if (!side_pixels(dev->area[0], dev->area[2], dev->resolution_x, &width, &raw_w) ||
        !side_pixels(dev->area[1], dev->area[3], dev->resolution_y, &height, &raw_h))
        return 0;
    if (!width || !height)
        return err_issue_gg(FILEDEV_ERR_TOO_LARGE, raw_w, raw_h), 0;
    device_record *r = &dev->rec;
    r->type_name = w->name;
    r->width = width;
    r->height = height;
    r->band_rows = FILEDEV_BAND_ROWS;
    r->host_copy = w->row != nullptr;
    r->bands_at_once = r->host_copy;   // put_band hands each row to the writer, which copies it
    r->x_resolution = (f32)dev->resolution_x;
    r->y_resolution = (f32)dev->resolution_y;
    r->dot_gain = 0;
    r->tone_step = 1.0f / 256;
    r->quality = pri_get_quality();
    r->antialias_samples = pri_get_antialias(r->x_resolution, r->y_resolution, r->quality, 0);
    r->flatness = pri_get_flatness_tolerance(r->x_resolution, r->y_resolution, r->quality,
                                             r->antialias_samples);
    // Millimetres of the page to device pixels, rows counted down from the top of the area.
    f64 *m = r->default_matrix;
    m[0] = dev->resolution_x;
    m[1] = m[2] = 0;
    m[3] = -dev->resolution_y;
    m[4] = -dev->area[0] * dev->resolution_x;
    m[5] = dev->area[1] * dev->resolution_y + height;
    r->render_colour_mode = 0;
    r->render_space = w->colour_space;
    r->render_converter = nullptr;
    return 1;
}

// ---- device operations ----

static int temporary(const file_device *dev) { return dev->write_name && dev->write_name != dev->file_name; }

// Closes the page's file and forgets its names; a page that is not kept loses its temporary file.
static void close_page(file_device *dev)
{
    if (dev->file)
        stream_close(dev->file);
    dev->file = nullptr;
    if (temporary(dev)) {
        cnf_place_discard(&dev->place);
        lib_free(dev->write_name);
    }
    dev->write_name = nullptr;
    lib_free(dev->file_name);
    dev->file_name = nullptr;
}

// The name the page is written under: when a disk file serves the page's name, its temporary
// file made in the folder the door judged (see the header), else the name itself.  0 with the
// door's error or the out-of-memory error.
static int make_write_name(file_device *dev)
{
    char disk[FS_NAME_MAX], disk_part[FS_NAME_MAX];
    if (dev->writer->names_own_files || !fs_disk_name(dev->file_name, disk)) {
        dev->write_name = dev->file_name;
        return 1;
    }
    size_t n = strlen(dev->file_name);
    char *part = (char *)lib_alloc_or_fail((u32)n + 6);
    if (!part)
        return 0;
    memcpy(part, dev->file_name, n);
    memcpy(part + n, ".part", 6);
    if (!fs_disk_name(part, disk_part) || !cnf_place_begin(disk, disk_part, &dev->place)) {
        if (!err_pending())   // the caller's file access took the temporary name
            err_issue_s(ERR_PLACE_NO_FILE, dev->file_name);
        lib_free(part);
        return 0;
    }
    dev->write_name = part;
    return 1;
}

// A complete page's file takes its own name; 1, or 0 with the error (the page's file is gone).
static int put_in_place(file_device *dev)
{
    if (temporary(dev)) {
        int ok = cnf_place_commit(&dev->place, dev->file_name);
        lib_free(dev->write_name);
        dev->write_name = dev->file_name;
        if (!ok)
            return 0;
    }
    if (!dev->writer->names_own_files)
        pri_note_output(dev->file_name);  // (a writer that names its own files notes them)
    return 1;
}

stream *filedev_open_whole(const char *name, filedev_whole *w)
{
    char disk[FS_NAME_MAX], part[FS_NAME_MAX + 5], disk_part[FS_NAME_MAX];
    w->placed = 0;
    if (!fs_disk_name(name, disk) || strlen(name) + 5 >= sizeof part)
        return stream_open(rip.general_chain, name, "wb");
    snprintf(part, sizeof part, "%s.part", name);
    if (!fs_disk_name(part, disk_part) || !cnf_place_begin(disk, disk_part, &w->place))
        return err_pending() || err_issue_s(ERR_PLACE_NO_FILE, name), nullptr;
    w->placed = 1;
    stream *s = stream_open(rip.general_chain, part, "wb");
    if (!s) {
        cnf_place_discard(&w->place);
        w->placed = 0;
    }
    return s;
}

int filedev_close_whole(filedev_whole *w, stream *s, const char *name, int ok)
{
    if (s && stream_close(s) != 0 && ok)
        ok = (err_issue_s(FILEDEV_ERR_WRITE, name), 0);
    if (!w->placed)
        return ok;
    w->placed = 0;
    if (ok)
        return cnf_place_commit(&w->place, name);
    cnf_place_discard(&w->place);
    return 0;
}

// A page file that cannot be made: the error names the page by the name the user gave, not its
// temporary name, and a missing folder is said as such.
static void name_failed_page(const file_device *dev)
{
    int code = err_code();
    if (code == 601019) {  // (a file opened for writing is missing only when its folder is)
        err_clear();
        err_issue_s(FILEDEV_ERR_NO_FOLDER, dev->file_name);
        return;
    }
    if (!code || !temporary(dev))
        return;
    const err_state &e = rip.err;
    const char *args[ERR_MAX_ARGS];
    std::string kept[ERR_MAX_ARGS];
    int n = e.arg_count < ERR_MAX_ARGS ? e.arg_count : ERR_MAX_ARGS;
    for (int i = 0; i < n; i++) {
        kept[i] = e.args[i] ? e.args[i] : "";
        args[i] = kept[i] == dev->write_name ? dev->file_name : kept[i].c_str();
    }
    err_clear();
    err_issue_vs(code, n, args);
}

static int begin_page(device_record *r, int converted, const char *page_label)
{
    file_device *dev = (file_device *)r;
    const file_writer *w = dev->writer;
    close_page(dev);
    dev->row = 0;
    dev->failed = 0;
    if (dev->pattern) {
        if (!(dev->file_name = pri_expand_name(dev->pattern, page_label))) {
            close_page(dev);
            return 0;
        }
        if (!make_write_name(dev) || (!w->own_file && !(dev->file = stream_open(rip.general_chain, dev->write_name, "wb")))) {
            // The door's refusal stands as it is: it reads the same whatever lies outside.
            if (w->create_error && err_code() != ERR_CONFINED && err_code() != ERR_NO_MEMORY)
                err_issue_s(w->create_error, dev->file_name);
            name_failed_page(dev);
            close_page(dev);
            return 0;
        }
    }
    if (w->begin && !w->begin(dev, converted)) {
        close_page(dev);
        return 0;
    }
    return 1;
}

// The band's rows go to the writer in order; the band is dropped whatever happens.  A band holds
// size / (width × 4) whole rows; one that holds none, or more than the page has left, is refused.
static int put_band(device_record *r, edil_band_buffer *band)
{
    file_device *dev = (file_device *)r;
    card_buffer *b = (card_buffer *)band;
    u32 row_bytes = (u32)r->width * 4;
    u32 rows = b->size / row_bytes;
    int ok = 1;
    if (rows == 0 || rows > (u32)(r->height - dev->row))
        ok = (err_issue_ddd(FILEDEV_ERR_BAND, (i32)b->size, r->width, r->height - dev->row), 0);
    const u8 *px = ok ? (const u8 *)card_buffer_pixels(b) : nullptr;
    if (ok && px) {
        for (u32 i = 0; i < rows && ok; i++, dev->row++)
            ok = !dev->writer->row || dev->writer->row(dev, px + i * row_bytes, dev->row);
        card_buffer_unpixels(b);
        if (temporary(dev))
            cnf_place_write_behind(&dev->place);
    } else {
        ok = 0;
    }
    card_buffer_drop(b);
    if (!ok)
        dev->failed = 1;
    return ok;
}

static void abort_page(device_record *r)
{
    file_device *dev = (file_device *)r;
    if (dev->writer->abort)
        dev->writer->abort(dev);
    close_page(dev);
}

static int end_page(device_record *r, int *repeat)
{
    file_device *dev = (file_device *)r;
    if (repeat)
        *repeat = 0;
    // A page that lost a band or a write, or that the rows did not fill, is no whole page (the
    // renderer may end a page whose band failed on the card's side): the writer abandons it.
    if (dev->failed || (dev->writer->row && dev->row != r->height)) {
        if (!err_pending())
            err_issue_s(FILEDEV_ERR_WRITE, dev->file_name ? dev->file_name : "");
        abort_page(r);
        return 0;
    }
    int ok = !dev->writer->end || dev->writer->end(dev);
    if (dev->file) {
        if (ok && stream_flush(dev->file) != 0)
            ok = (stream_check_error(dev->file) || err_issue_s(FILEDEV_ERR_WRITE, dev->file_name), 0);
        if (stream_close(dev->file) != 0 && ok)
            ok = (err_issue_s(FILEDEV_ERR_WRITE, dev->file_name), 0);
        dev->file = nullptr;
    }
    if (ok && dev->failed)   // a write of the trailer
        ok = (err_pending() || err_issue_s(FILEDEV_ERR_WRITE, dev->file_name ? dev->file_name : ""), 0);
    if (ok && dev->file_name)
        ok = put_in_place(dev);
    close_page(dev);
    return ok;
}

static int device_query(device_record *r) { return ((file_device *)r)->writer->query; }


static int destroy(device_record *r)
{
    file_device *dev = (file_device *)r;
    close_page(dev);
    if (dev->writer->destroy)
        dev->writer->destroy(dev);
    if (r->render_converter)
        csc_release(r->render_converter);
    r->render_converter = nullptr;
    lib_free(dev->pattern);
    dev->pattern = nullptr;
    if (!dev->is_static)
        lib_free(dev);
    return 1;
}

static const device_ops ops_with_query = {begin_page, put_band, end_page, device_query,
                                          abort_page, destroy, nullptr};
static const device_ops ops_without_query = {begin_page, put_band, end_page, nullptr,
                                             abort_page, destroy, nullptr};

device_record *filedev_open(const file_writer *w, int flag)
{
    if (flag == 0 && !w->bare_record)
        return nullptr;
    u32 size = w->record_size < sizeof(file_device) ? (u32)sizeof(file_device) : w->record_size;
    file_device *dev = (file_device *)lib_calloc_or_fail(1, size);
    if (!dev)
        return nullptr;
    dev->writer = w;
    dev->rec.type_name = w->name;
    dev->rec.ops = w->query ? &ops_with_query : &ops_without_query;
    dev->rec.render_space = w->colour_space;
    if (flag == 0)
        return &dev->rec;
    if (!filedev_read_frame(dev, 1) || (w->open && !w->open(dev))) {
        destroy(&dev->rec);
        return nullptr;
    }
    return &dev->rec;
}

int filedev_register_device(const file_writer *w, device_open_fn open, device_info_fn info)
{
    return pri_register_device(w->name, "file", open, info, nullptr);
}

int filedev_info_none(device_visitor_fn, void *) { return 1; }

int filedev_write(file_device *dev, const void *data, u32 n)
{
    if (stream_write(data, 1, n, dev->file) == n)
        return 1;
    dev->failed = 1;
    if (!stream_check_error(dev->file))
        err_issue_s(FILEDEV_ERR_WRITE, dev->file_name ? dev->file_name : "");
    return 0;
}
