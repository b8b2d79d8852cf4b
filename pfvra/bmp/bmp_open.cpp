// The BMP reader: headers (core, 40-byte, version 4 and 5; the first bitmap of an OS/2 array),
// the colour information (palette, channel masks and their scale tables, the colour space type
// and profile), the row index, the file states shared by sources on one file, and the sources.
//
// Every size taken from the file is checked before it is used: widths and heights that do not
// fit, tables longer than the file, masks of any width (0 to 32 bits), run-length data that runs
// past its rows.  The run-length index lists only the rows that hold pixels, so its size follows
// the file's, whatever height the header declares.
#include <cstdio>
#include <cstring>

#include "pfvra/bmp/bmp_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/icc/icc.h"
#include "pfvra/images/images.h"

static bmp_file *open_files;

static u32 le16(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8; }
static u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

constexpr u32 space_type(const char t[5])
{
    return (u32)(u8)t[0] << 24 | (u32)(u8)t[1] << 16 | (u32)(u8)t[2] << 8 | (u32)(u8)t[3];
}

// The headers as read: where they lie and what they say.
struct bmp_headers {
    u32 info_start;            // of the info header in the file
    u32 size;                  // info header size
    u8 info[124];
    u32 file_size_field, data_offset;
    i32 width, height;
    u32 planes, bits, compression, colours_used, space;
};

static int short_file(bmp_file *f)
{
    if (!stream_check_error(f->file))
        err_issue_s(BMP_ERR_SHORT, f->name);
    return 0;
}

static int read_at(bmp_file *f, u64 at, void *buf, u32 n)
{
    if (at > 0x7FFFFFFF || stream_seek(f->file, (i32)at, SEEK_SET) != 0)
        return short_file(f);
    return stream_read(buf, 1, n, f->file) == n || short_file(f);
}

// ---- the headers ----

static bool accepted(const bmp_headers &h)
{
    if (h.planes != 1)
        return false;
    if (h.size == 12)
        return h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 24;
    bool bits = h.bits == 0 || h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 16 || h.bits == 24 || h.bits == 32;
    bool compression = h.compression <= 5 && (h.compression != 3 || h.bits == 16 || h.bits == 32);
    return bits && compression;
}

// 1 when the stream holds a bitmap whose headers are taken (h filled), else 0 (not a bitmap).
static int read_headers(stream *s, bmp_headers *h)
{
    u8 fh[14], size[4];
    if (stream_seek(s, 0, SEEK_SET) != 0 || stream_read(fh, 1, 14, s) != 14)
        return 0;
    h->info_start = 14;
    if (fh[0] == 'B' && fh[1] == 'A') {
        if (stream_read(fh, 1, 14, s) != 14)
            return 0;
        h->info_start = 28;
    }
    if (fh[0] != 'B' || fh[1] != 'M' || le16(fh + 6) != 0 || le16(fh + 8) != 0)
        return 0;
    h->file_size_field = le32(fh + 2);
    h->data_offset = le32(fh + 10);
    if (stream_read(size, 1, 4, s) != 4)
        return 0;
    h->size = le32(size);
    if (h->size != 12 && h->size != 40 && h->size != 108 && h->size != 124)
        return 0;
    memcpy(h->info, size, 4);
    if (stream_read(h->info + 4, 1, h->size - 4, s) != h->size - 4)
        return 0;
    const u8 *i = h->info;
    if (h->size == 12) {
        h->width = (i32)le16(i + 4);
        h->height = (i32)le16(i + 6);
        h->planes = le16(i + 8);
        h->bits = le16(i + 10);
        h->compression = 0;
        h->colours_used = 0;
    } else {
        h->width = (i32)le32(i + 4);
        h->height = (i32)le32(i + 8);
        h->planes = le16(i + 12);
        h->bits = le16(i + 14);
        h->compression = le32(i + 16);
        h->colours_used = le32(i + 32);
    }
    h->space = h->size >= 108 ? le32(i + 56) : 0;
    return accepted(*h) && h->file_size_field > 14 + h->size;
}

// ---- colour ----

// A mask's shift (its trailing zero bits) and width (the run of ones that follows), the top 8
// bits of a longer run.
static void take_mask(bmp_file *f, int c, u32 mask)
{
    f->mask[c] = mask;
    i32 shift = 0, width = 0;
    if (mask) {
        while (!(mask >> shift & 1))
            shift++;
        while (shift + width < 32 && (mask >> (shift + width) & 1))
            width++;
    }
    if (width > 8) {
        shift += width - 8;
        width = 8;
    }
    f->shift[c] = shift;
    f->width[c] = width;
}

// Masks of 16- and 32-bit files: from the header or the three words behind a 40-byte header with
// compression 3, else 5-5-5 or 8-8-8.
static int read_masks(bmp_file *f, const bmp_headers &h, u32 *colour_length)
{
    u32 m[3];
    if (h.compression == 3 && h.size >= 108) {
        for (int c = 0; c < 3; c++)
            m[c] = le32(h.info + 40 + 4 * c);
    } else if (h.compression == 3) {
        u8 w[12];
        if (!read_at(f, h.info_start + h.size, w, 12))
            return 0;
        for (int c = 0; c < 3; c++)
            m[c] = le32(w + 4 * c);
        *colour_length = 12;
    } else if (h.bits == 16) {
        m[0] = 0x7C00, m[1] = 0x03E0, m[2] = 0x001F;
    } else {
        m[0] = 0xFF0000, m[1] = 0x00FF00, m[2] = 0x0000FF;
    }
    for (int c = 0; c < 3; c++)
        take_mask(f, c, m[c]);
    return 1;
}

// The palette (3 bytes an entry in core files, 4 otherwise; as many as the colours-used field
// says, 2^bits when it is 0), of which at most 256 entries can be indexed.
static int read_palette(bmp_file *f, const bmp_headers &h, u32 *colour_length)
{
    u32 step = h.size == 12 ? 3 : 4;
    u64 entries = h.size == 12 || h.colours_used == 0 ? 1u << h.bits : h.colours_used;
    u32 n = entries < 256 ? (u32)entries : 256;
    *colour_length = (u32)(entries * step < 0x7FFFFFFF ? entries * step : 0x7FFFFFFF);
    u8 raw[256 * 4];
    if (!read_at(f, h.info_start + h.size, raw, n * step))
        return 0;
    for (u32 i = 0; i < n; i++)
        f->palette[i][0] = raw[i * step + 2], f->palette[i][1] = raw[i * step + 1], f->palette[i][2] = raw[i * step];
    f->palette_count = (i32)n;
    return 1;
}

static int read_colour_information(bmp_file *f, const bmp_headers &h, u32 *colour_length)
{
    *colour_length = 0;
    bool core_bits = h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 24;
    if (!core_bits && !(h.size > 12 && (h.bits == 16 || h.bits == 32)))
        return err_issue_s(BMP_ERR_BITS, f->name), 0;
    if (h.bits <= 8)
        return read_palette(f, h, colour_length);
    if (h.bits == 24) {
        if (h.size > 12)
            *colour_length = h.colours_used < 0x1FFFFFFF ? 4 * h.colours_used : 0x7FFFFFFF;
        return 1;
    }
    return read_masks(f, h, colour_length);
}

// A linked profile is opened only by a plain file name, in the bitmap's own folder.
static char *linked_profile_name(bmp_file *f, const bmp_headers &h)
{
    u32 at = le32(h.info + 112), size = le32(h.info + 116);
    char link[260] = {};
    u32 n = size < sizeof link - 1 ? size : (u32)sizeof link - 1;
    if (!read_at(f, (u64)h.info_start + at, link, n))
        return nullptr;
    link[n] = 0;
    if (!link[0] || strpbrk(link, "/\\:") || strcmp(link, ".") == 0 || strcmp(link, "..") == 0)
        return err_issue_ss(BMP_ERR_LINK, f->name, link), nullptr;
    const char *slash = strrchr(f->name, '\\'), *slash2 = strrchr(f->name, '/');
    if (!slash || (slash2 && slash2 > slash))
        slash = slash2;
    u32 dir = slash ? (u32)(slash - f->name + 1) : 0;
    char *path = (char *)lib_alloc_or_fail(dir + (u32)strlen(link) + 1);
    if (path) {
        memcpy(path, f->name, dir);
        strcpy(path + dir, link);
    }
    return path;
}

// A converter whose output is a table space goes on into the render space; anything else is
// released and gives null.
static csc_converter *to_render(csc_converter *c)
{
    if (!c)
        return nullptr;
    csc_converter *r = csc_output_space(c) > 0 ? csc_to_render_converter(0, c) : nullptr;
    csc_release(c);
    return r;
}

// The profile of a version 5 header: embedded in the file, or linked by name.  A file that is no
// profile gives sRGB; a profile that does not load gives the colours as they stand; one whose
// conversion does not end in a table space is tried once more with flags 1, then sRGB.  Running
// out of memory fails the open.
static int load_profile(bmp_file *f, const bmp_headers &h)
{
    u32 intent = le32(h.info + 108);
    u32 flags = intent == 1 ? 0x80 : intent == 2 ? 0x20 : intent == 4 ? 0x10 : intent == 8 ? 0x40 : intent;
    bool embedded = h.space == space_type("MBED");
    char *name = embedded ? nullptr : linked_profile_name(f, h);
    if (!embedded && !name)
        return 0;
    const char *path = embedded ? f->name : name;
    i32 offset = embedded ? (i32)(h.info_start + le32(h.info + 112)) : 0;
    int had_error = err_pending(), result, not_icc = 0;
    auto out_of_memory = [] { return err_code() == ERR_NO_MEMORY; };
    int ok = 1;
    csc_converter *c = icc_load_profile(rip.general_chain, path, offset, flags | 0x402, &result, &not_icc, nullptr);
    if (!c && !not_icc) {
        ok = !out_of_memory();
        if (ok && !had_error)
            err_clear();
        f->converter = ok ? csc_to_render_converter(0, nullptr) : nullptr;
    } else if (c) {
        f->converter = to_render(c);
        if (!f->converter && !(ok = !out_of_memory())) {
        } else if (!f->converter) {
            c = icc_load_profile(rip.general_chain, path, offset, 1, &result, &not_icc, nullptr);
            f->converter = to_render(c);
            ok = f->converter || !out_of_memory();
        }
    }
    if (ok && !f->converter) {
        if (!had_error)
            err_clear();
        f->converter = csc_to_render_converter(CSC_SRGB, nullptr);
    }
    lib_free(name);
    return ok && f->converter != nullptr;
}

static int choose_converter(bmp_file *f, const bmp_headers &h)
{
    if (h.size >= 108) {
        bool plain = h.space == space_type("Win ") || h.space == space_type("sRGB");
        bool profile = h.size == 124 && (h.space == space_type("LINK") || h.space == space_type("MBED"));
        if (!plain && !profile)
            return err_issue_s(BMP_ERR_COLOUR_SPACE, f->name), 0;
        if (profile)
            return load_profile(f, h);
        return (f->converter = csc_to_render_converter(CSC_SRGB, nullptr)) != nullptr;
    }
    return (f->converter = csc_to_render_converter(CSC_RGB, nullptr)) != nullptr;
}

// ---- the row index ----

static int add_rle_row(bmp_file *f, i32 *capacity, i32 row, u32 offset, i32 skip)
{
    if (f->rle_count == *capacity) {
        i32 grown = *capacity ? 2 * *capacity : 64;
        bmp_rle_row *r = (bmp_rle_row *)lib_realloc(f->rle, (u32)grown * (u32)sizeof(bmp_rle_row));
        if (!r)
            return err_no_memory(), 0;
        f->rle = r;
        *capacity = grown;
    }
    f->rle[f->rle_count++] = bmp_rle_row{row, offset, skip};
    return 1;
}

// Walks the run-length pairs from the start of the data, noting each row that holds pixels: where
// its pairs begin and the columns its leading deltas pass over.  A delta that moves down starts
// its row at the column it reaches.
static int index_rle(bmp_file *f)
{
    i32 capacity = 0, row = 0, height = f->description.height;
    i64 skip = 0, column = 0;
    bool pixels = false;
    u32 row_start = f->data_start, at = f->data_start;
    if (stream_seek(f->file, (i32)at, SEEK_SET) != 0)
        return short_file(f);
    auto close_row = [&](u32 next_start, i64 next_column) {
        int ok = !pixels || add_rle_row(f, &capacity, row, row_start, skip < 0x7FFFFFFF ? (i32)skip : 0x7FFFFFFF);
        pixels = false;
        skip = column = next_column;
        row_start = next_start;
        return ok;
    };
    while (row < height) {
        u8 p[2];
        if (stream_read(p, 1, 2, f->file) != 2)
            return short_file(f);
        at += 2;
        if (p[0] > 0) {
            pixels = true;
            column += p[0];
        } else if (p[1] == 0) {
            if (!close_row(at, 0))
                return 0;
            row++;
        } else if (p[1] == 1) {
            if (!close_row(at, 0))
                return 0;
            break;
        } else if (p[1] == 2) {
            u8 d[2];
            if (stream_read(d, 1, 2, f->file) != 2)
                return short_file(f);
            at += 2;
            if (d[1] > 0) {
                if (!close_row(at, column + d[0]))
                    return 0;
                row += d[1];
            } else {
                if (!pixels)
                    skip += d[0];
                column += d[0];
            }
        } else {
            u32 n = ((u32)p[1] * (u32)f->bits + 15) / 16 * 2;
            if (stream_seek(f->file, (i32)n, SEEK_CUR) != 0)
                return short_file(f);
            at += n;
            pixels = true;
            column += p[1];
        }
    }
    f->data_end = at;
    return 1;
}

static int build_index(bmp_file *f)
{
    i32 h = f->description.height;
    if (f->compression == 1 || f->compression == 2)
        return index_rle(f);
    f->stride = ((u64)f->bits * (u64)f->description.width + 31) / 32 * 4;
    u64 end = f->data_start + f->stride * (u64)h;
    f->data_end = end < 0xFFFFFFFFu ? (u32)end : 0xFFFFFFFFu;
    return 1;
}

u64 bmp_row_offset(const bmp_file *f, i32 row) { return f->data_start + f->stride * (u64)row; }

i32 bmp_rle_find(const bmp_file *f, i32 row)
{
    i32 lo = 0, hi = f->rle_count - 1;
    while (lo <= hi) {
        i32 mid = (lo + hi) / 2;
        if (f->rle[mid].row == row)
            return mid;
        if (f->rle[mid].row < row)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// ---- file states ----

static void file_release(bmp_file *f)
{
    if (!f || --f->refcount > 0)
        return;
    for (bmp_file **p = &open_files; *p; p = &(*p)->next)
        if (*p == f) {
            *p = f->next;
            break;
        }
    if (f->file)
        stream_close(f->file);
    csc_release(f->converter);
    lib_free(f->identity);
    lib_free(f->name);
    lib_free(f->rle);
    lib_free(f);
}

static void describe(bmp_file *f, const bmp_headers &h)
{
    i32 w = h.width, hh = h.height < 0 ? -h.height : h.height;
    image_description &d = f->description;
    image_description_init(&d, w, hh);
    if (h.size > 12) {
        i32 x = (i32)le32(h.info + 24), y = (i32)le32(h.info + 28);
        if (x > 0)
            d.pixels_per_mm_x = x * 0.001;
        if (y > 0)
            d.pixels_per_mm_y = y * 0.001;
    }
    if (h.height > 0) {   // bottom-up: row numbers in file order count upwards
        d.matrix[3] = hh;
        d.matrix[5] = 0;
    }
    d.flags = h.size == 12 ? 14 : 15;
    d.row_order = 0;
    d.color_space = csc_input_space(f->converter);
    d.type_name = "bmp";
    d.bits_per_pixel = (i32)h.bits;
    d.num_channels = 3;
}

// Rows per block: the data divided into windows of about 30000 bytes.
static void block_rows(bmp_file *f)
{
    u32 first = f->compression == 1 || f->compression == 2 ? (f->rle_count ? f->rle[0].offset : f->data_end)
                                                           : f->data_start;
    u32 m = (f->data_end - first) / 30000;
    i32 h = f->description.height;
    f->description.rows_per_block = m > 0 ? (h / (i32)m > 0 ? h / (i32)m : 1) : h;
}

static int set_up(bmp_file *f, const bmp_headers &h)
{
    if (h.width <= 0 || h.height == 0 || h.height == (i32)0x80000000)
        return err_issue_sdd(BMP_ERR_SIZE, f->name, h.width, h.height), 0;
    bool rle = h.compression == 1 || h.compression == 2;
    if (h.compression >= 4 || (h.compression == 1 && h.bits != 8) || (h.compression == 2 && h.bits != 4) ||
        (rle && h.height < 0))
        return err_issue_sdd(BMP_ERR_COMPRESSION, f->name, (i32)h.compression, (i32)h.bits), 0;
    f->bits = (i32)h.bits;
    f->compression = (i32)h.compression;
    f->core = h.size == 12;
    u32 colour_length;
    if (!read_colour_information(f, h, &colour_length) || !choose_converter(f, h))
        return 0;
    describe(f, h);
    u64 start = (u64)h.info_start + h.size + colour_length;
    start = start > h.data_offset ? start : h.data_offset;
    if (start > f->file_size)
        return err_issue_s(BMP_ERR_SHORT, f->name), 0;
    f->data_start = (u32)start;
    if (!build_index(f))
        return 0;
    block_rows(f);
    return 1;
}

static u32 stream_size(stream *s)
{
    if (stream_seek(s, 0, SEEK_END) != 0)
        return 0x7FFFFFFFu;
    i32 end = stream_tell(s);
    return end > 0 ? (u32)end : 0;
}

// ---- sources ----

static void bmp_destroy(image_source *src)
{
    bmp_source *s = (bmp_source *)src;
    csc_release(s->converter);
    file_release(s->file);
    lib_free(s);
}

static int bmp_info(image_source *src, image_description *out)
{
    *out = ((bmp_source *)src)->file->description;
    return 1;
}

static int bmp_use_begin(image_source *, const image_description *) { return 1; }
static int bmp_use_end(image_source *) { return 0; }

static const image_source_ops bmp_ops = {
    bmp_info, bmp_use_begin, bmp_info, image_no_properties, bmp_use_end,
    bmp_rows_done, image_clone_count, bmp_destroy, bmp_get_row, image_no_leaf,
};

// Colours in the render space: the palette converted once, or the converter kept for rows.
static int source_colours(bmp_source *s, csc_converter *cmap, int space)
{
    bmp_file *f = s->file;
    if (cmap && csc_input_channels(cmap) != 3)
        return err_issue_sdd(BMP_ERR_COLOUR_MAP, f->name, csc_input_channels(cmap), 3), 0;
    if (cmap || space)
        s->converter = csc_to_render_converter(space, cmap);
    else if ((s->converter = f->converter))
        csc_retain(s->converter);
    csc_converter *black = csc_to_render_converter(CSC_RGB, nullptr);
    u8 *bg = s->background;
    const u8 *in[3] = {bg, bg + 1, bg + 2};
    u8 *out[3] = {bg, bg + 1, bg + 2};
    int ok = s->converter && black && csc_convert(black, 1, in, out, 4, 4);
    csc_release(black);
    bg[3] = 255;
    if (!ok || f->bits > 8)
        return ok;
    for (int i = 0; i < 256; i++) {
        memcpy(s->palette[i], f->palette[i], 3);
        s->palette[i][3] = 255;
    }
    u8 *p = &s->palette[0][0];
    const u8 *pin[3] = {p, p + 1, p + 2};
    u8 *pout[3] = {p, p + 1, p + 2};
    ok = csc_is_identity(s->converter) || csc_convert(s->converter, 256, pin, pout, 4, 4);
    csc_release(s->converter);
    s->converter = nullptr;
    return ok;
}

static bmp_source *source_new(bmp_file *f, csc_converter *cmap, int space)
{
    bmp_source *s = (bmp_source *)lib_calloc_or_fail(1, sizeof(bmp_source));
    if (!s)
        return nullptr;
    s->refcount = 1;
    s->ops = &bmp_ops;
    s->name = f->name;
    s->file = f;
    s->block = -1;
    f->refcount++;
    if (!source_colours(s, cmap, space)) {
        bmp_destroy(s);
        return nullptr;
    }
    return s;
}

int bmp_image_open(image_source **out, stream *file, const char *name, const char *, csc_converter *cmap, int space)
{
    stream_id *id = stream_info(file);
    if (!id)
        return stream_check_error(file) ? 2 : 1;
    for (bmp_file *f = open_files; f; f = f->next)
        if (!stream_info_differs(f->identity, id)) {
            lib_free(id);
            bmp_source *s = source_new(f, cmap, space);
            if (!s)
                return 2;
            stream_close(file);
            *out = s;
            return 0;
        }
    bmp_headers h{};
    if (!read_headers(file, &h)) {
        lib_free(id);
        stream_seek(file, 0, SEEK_SET);
        return 1;
    }
    bmp_file *f = (bmp_file *)lib_calloc_or_fail(1, sizeof(bmp_file));
    if (!f) {
        lib_free(id);
        return 2;
    }
    f->identity = id;
    f->refcount = 1;   // the opener's, until the source holds it
    f->file = file;
    f->file_size = stream_size(file);
    if (!(f->name = lib_strdup(name ? name : "")))
        err_no_memory();
    bmp_source *s = f->name && set_up(f, h) ? source_new(f, cmap, space) : nullptr;
    if (!s) {
        f->file = nullptr;   // the registry closes the stream
        file_release(f);
        return 2;
    }
    f->next = open_files;
    open_files = f;
    f->refcount--;
    *out = s;
    return 0;
}

int bmp_image_register(void)
{
    open_files = nullptr;
    return image_handler_register("bmp", IMAGE_KIND_FILE, bmp_image_open);
}
