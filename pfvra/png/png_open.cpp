// The PNG reader: the signature probe, the chunks up to the first image data (header, palette,
// transparency, gamma, chromaticities, physical size), the colour converter, the source's ten
// operations and the list of open sources that lets a second open of the same file share it.
//
// Chunk lengths are checked against the bytes left in the file before anything is allocated, and
// the image the header declares must fit what the file's compressed data can hold, so memory and
// time stay bounded by the file's size.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/images.h"
#include "pfvra/images/raster.h"
#include "pfvra/png/png_private.h"
#include "pfvra/si/card_buffer.h"

static const u8 k_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// Deflate codes at most 258 bytes in 2 bits: no stream expands more than 1032 times.
static const u64 k_max_expansion = 1032;

constexpr u32 chunk_type(const char t[5])
{
    return (u32)(u8)t[0] << 24 | (u32)(u8)t[1] << 16 | (u32)(u8)t[2] << 8 | (u32)(u8)t[3];
}

static u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

static png_source *open_sources;

// ---- chunk reading ----

int png_read_bytes(png_source *s, void *buf, u32 n)
{
    if (stream_read(buf, 1, n, s->file) == n)
        return 1;
    if (!stream_check_error(s->file))
        err_issue_s(PNG_ERR_SHORT, s->name);
    return 0;
}

// The chunk's length and type; a length beyond the bytes left in the file (or beyond 2^31 - 1)
// is a file cut short.
int png_read_chunk_header(png_source *s, u32 *length, u32 *type)
{
    u8 h[8];
    if (!png_read_bytes(s, h, 8))
        return 0;
    *length = be32(h);
    *type = be32(h + 4);
    i32 at = stream_tell(s->file);
    u64 left = at >= 0 && (u32)at <= s->file_size ? s->file_size - (u32)at : 0;
    if (*length > 0x7FFFFFFFu || (u64)*length + 4 > left)
        return err_issue_s(PNG_ERR_SHORT, s->name), 0;
    return 1;
}

// The chunk's data and its CRC, checked over the type and the data.
int png_read_chunk_data(png_source *s, u32 type, u8 *data, u32 length)
{
    u8 t[4] = {(u8)(type >> 24), (u8)(type >> 16), (u8)(type >> 8), (u8)type};
    u8 stored[4];
    if (!png_read_bytes(s, data, length) || !png_read_bytes(s, stored, 4))
        return 0;
    u32 crc = png_crc(png_crc(0xFFFFFFFFu, t, 4), data, length) ^ 0xFFFFFFFFu;
    if (crc != be32(stored))
        return err_issue_s(PNG_ERR_CRC, s->name), 0;
    return 1;
}

static int skip_chunk(png_source *s, u32 length)
{
    if (stream_seek(s->file, (i32)(length + 4), SEEK_CUR) != 0)
        return stream_check_error(s->file) || err_issue_s(PNG_ERR_SHORT, s->name), 0;
    return 1;
}

// A chunk's data in a new pool block of length + 1 bytes (freed by the caller).
static u8 *read_chunk_block(png_source *s, u32 type, u32 length)
{
    u8 *data = (u8 *)lib_alloc_or_fail(length + 1);
    if (data && !png_read_chunk_data(s, type, data, length)) {
        lib_free(data);
        return nullptr;
    }
    return data;
}

// ---- the header and the chunks before the image data ----

static bool valid_depth(int colour_type, int depth)
{
    switch (colour_type) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

static int channels_of(int colour_type)
{
    static const int k[7] = {1, 0, 3, 1, 2, 0, 4};
    return k[colour_type];
}

// Bytes of filtered data the image needs (filter-type bytes included), pass by pass when
// interlaced.
static u64 raw_bytes(const png_source *s)
{
    static const int k_pass[7][4] = {{8, 0, 8, 0}, {8, 4, 8, 0}, {4, 0, 8, 4}, {4, 2, 4, 0},
                                     {2, 0, 4, 2}, {2, 1, 2, 0}, {1, 0, 2, 1}};
    u64 w = (u64)s->description.width, h = (u64)s->description.height;
    if (!s->interlace)
        return h * (png_row_bytes(s->colour_type, s->bit_depth, w) + 1);
    u64 total = 0;
    for (const auto &p : k_pass) {
        u64 pw = w > (u64)p[1] ? (w - p[1] + p[0] - 1) / p[0] : 0;
        u64 ph = h > (u64)p[3] ? (h - p[3] + p[2] - 1) / p[2] : 0;
        if (pw && ph)
            total += ph * (png_row_bytes(s->colour_type, s->bit_depth, pw) + 1);
    }
    return total;
}

static int read_ihdr(png_source *s)
{
    u32 length, type;
    if (!png_read_chunk_header(s, &length, &type))
        return 0;
    if (type != chunk_type("IHDR") || length != 13)
        return err_issue_s(PNG_ERR_HEADER, s->name), 0;
    u8 d[13];
    if (!png_read_chunk_data(s, type, d, 13))
        return 0;
    u32 w = be32(d), h = be32(d + 4);
    s->bit_depth = d[8];
    s->colour_type = d[9];
    s->interlace = d[12];
    if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu || s->colour_type > 6 ||
        !valid_depth(s->colour_type, s->bit_depth) || d[10] != 0 || d[11] != 0 || s->interlace > 1)
        return err_issue_s(PNG_ERR_HEADER, s->name), 0;
    s->channels = channels_of(s->colour_type);
    image_description_init(&s->description, (i32)w, (i32)h);
    // Row buffers of 8 bytes a pixel and output rows of 4 must stay within a pool block, and the
    // data must be able to hold the image.
    if (w > (1u << 28) || raw_bytes(s) > k_max_expansion * s->file_size + 4096)
        return err_issue_s(PNG_ERR_TOO_LARGE, s->name), 0;
    return 1;
}

static int take_palette(png_source *s, u32 length)
{
    u32 entries = 1u << s->bit_depth;
    u32 n = length / 3 < entries ? length / 3 : entries;
    u8 *raw = read_chunk_block(s, chunk_type("PLTE"), length);
    if (!raw)
        return 0;
    lib_free(s->raw_palette);
    s->raw_palette = raw;
    s->palette_count = (i32)n;
    if (!s->palette && !(s->palette = (u8 *)lib_alloc_or_fail(entries * 4)))
        return 0;
    for (u32 i = 0; i < entries; i++) {
        u8 *e = s->palette + 4 * i;
        e[0] = e[1] = e[2] = 0;
        e[3] = 255;
    }
    return 1;
}

static int take_transparency(png_source *s, u32 length)
{
    u8 *d = read_chunk_block(s, chunk_type("tRNS"), length);
    if (!d)
        return 0;
    s->description.flags |= IMAGE_ALPHA;
    u32 need = s->colour_type == 0 ? 2 : 6;
    if (s->colour_type == 3) {
        u32 entries = 1u << s->bit_depth;
        for (u32 i = 0; s->palette && i < entries && i < length; i++)
            s->palette[4 * i + 3] = d[i];
    } else if (length >= need) {
        memcpy(s->key, d, need);
        s->key_present = 1;
        s->description.flags |= IMAGE_BILEVEL;
    }
    lib_free(d);
    return 1;
}

// Pixels per mm from a pHYs chunk: per metre with unit 1, else only the aspect ratio counts.
static void take_physical(png_source *s, const u8 *d)
{
    u32 x = be32(d), y = be32(d + 4);
    if (d[8] == 1) {
        s->description.pixels_per_mm_x = x * 0.001;
        s->description.pixels_per_mm_y = y * 0.001;
    } else {
        s->description.pixels_per_mm_x = IMAGE_DEFAULT_RESOLUTION;
        s->description.pixels_per_mm_y = x ? (f64)y * 72 / x * 0.03937007874015748 : IMAGE_DEFAULT_RESOLUTION;
    }
}

// A small chunk of known length read into d; other lengths are skipped as unknown chunks.
static int small_chunk(png_source *s, u32 type, u32 length, u32 want, u8 *d, int *taken)
{
    *taken = length == want;
    return *taken ? png_read_chunk_data(s, type, d, length) : skip_chunk(s, length);
}

static int read_header(png_source *s)
{
    if (!read_ihdr(s))
        return 0;
    for (;;) {
        u32 length, type;
        int taken;
        u8 d[32];
        if (!png_read_chunk_header(s, &length, &type))
            return 0;
        if (type == chunk_type("IDAT")) {
            s->idat_pos = stream_tell(s->file) - 8;
            return 1;
        }
        if (type == chunk_type("PLTE") && s->colour_type == 3) {
            if (!take_palette(s, length))
                return 0;
        } else if (type == chunk_type("tRNS") && s->colour_type != 4 && s->colour_type != 6) {
            if (!take_transparency(s, length))
                return 0;
        } else if (type == chunk_type("gAMA")) {
            if (!small_chunk(s, type, length, 4, d, &taken))
                return 0;
            // A gamma of 0 would divide by zero: such a chunk is taken as absent.
            if (taken && be32(d) != 0)
                s->gamma = be32(d), s->gamma_present = 1;
        } else if (type == chunk_type("cHRM")) {
            if (!small_chunk(s, type, length, 32, d, &taken))
                return 0;
            for (int i = 0; taken && i < 8; i++)
                s->chroma[i] = be32(d + 4 * i);
            s->chroma_present |= taken;
        } else if (type == chunk_type("pHYs")) {
            if (!small_chunk(s, type, length, 9, d, &taken))
                return 0;
            if (taken)
                take_physical(s, d);
        } else if (!skip_chunk(s, length)) {
            return 0;
        }
    }
}

// ---- colour ----

// Inverse of a 3 x 3 matrix (rows) by cofactors; 0 when the matrix is singular or nearly so
// (chromaticities of real primaries give determinants far from 0).
static int invert3(const f64 m[9], f64 r[9])
{
    f64 c[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    f64 det = m[0] * c[0] + m[1] * c[3] + m[2] * c[6];
    if (!(fabs(det) > 1e-9) || !std::isfinite(det))
        return 0;
    for (int i = 0; i < 9; i++)
        r[i] = c[i] / det;
    return 1;
}

// RGB to XYZ: fixed, or from the chromaticities, each primary's column scaled so that the three
// add up to the white point.
static int rgb_to_xyz(const png_source *s, f32 out[9])
{
    static const f32 k_fixed[9] = {0.3935f, 0.3653f, 0.1916f, 0.2124f, 0.7011f, 0.0865f,
                                   0.0187f, 0.1119f, 0.9582f};
    if (!s->chroma_present) {
        memcpy(out, k_fixed, sizeof k_fixed);
        return 1;
    }
    f64 v[8];
    for (int i = 0; i < 8; i++)
        v[i] = s->chroma[i] * 0.00001;
    if (v[1] == 0)
        return err_issue_s(PNG_ERR_CHROMA, s->name), 0;
    f64 m[9], inv[9];
    for (int j = 0; j < 3; j++) {
        f64 x = v[2 + 2 * j], y = v[3 + 2 * j];
        m[j] = x, m[3 + j] = y, m[6 + j] = 1 - x - y;
    }
    f64 w[3] = {v[0] / v[1], 1, (1 - v[0] - v[1]) / v[1]};
    if (!invert3(m, inv))
        return err_issue_s(PNG_ERR_CHROMA, s->name), 0;
    for (int j = 0; j < 3; j++) {
        f64 scale = inv[3 * j] * w[0] + inv[3 * j + 1] * w[1] + inv[3 * j + 2] * w[2];
        for (int i = 0; i < 3; i++)
            out[3 * i + j] = (f32)(m[3 * i + j] * scale);
    }
    return 1;
}

// The file's own colours: the gamma curve, RGB (or grey) to XYZ, then XYZ to Lab and on into
// the render space.  Without a gAMA chunk the gamma is 1/2.2 (45455).
static csc_converter *build_converter(png_source *s)
{
    f32 matrix[9];
    if (!rgb_to_xyz(s, matrix))
        return nullptr;
    static const int ch[3] = {0, 1, 2};
    static const f32 k_spread[3] = {1, 1, 1};
    // Grey files give one channel; RGB files and palettes (whose entries are RGB) three.
    int n = s->colour_type == 0 || s->colour_type == 4 ? 1 : 3;
    csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    csc_converter *c = csc_new(n, 3), *lab = nullptr, *chain = nullptr, *out = nullptr;
    int ok = c && csc_set_output_space(c, CSC_XYZ) && csc_set_input_space_named(c, "numeric", n, unit) &&
             csc_add_gamma(c, n, ch, ch, (f32)(s->gamma * 0.00001), 1, 12) &&
             (n == 3 || csc_add_matrix(c, 1, ch, 3, ch, 0, k_spread, csc_space_bounds(CSC_RGB_LINEAR), 0, 0, 0)) &&
             csc_add_matrix(c, 3, ch, 3, ch, 0, matrix, csc_space_bounds(CSC_XYZ), 0, 0, 0) && csc_build(c) &&
             (lab = csc_space_converter(CSC_XYZ, CSC_LAB, 0)) && (chain = csc_concat(c, lab));
    if (ok)
        out = csc_to_render_converter(0, chain);
    csc_release(c);
    csc_release(lab);
    csc_release(chain);
    return out;
}

static int choose_converter(png_source *s)
{
    if (s->caller_cmap || s->caller_space)
        s->converter = csc_to_render_converter(s->caller_space, s->caller_cmap);
    else if (s->gamma_present || s->chroma_present)
        s->converter = build_converter(s);
    else
        s->converter = csc_to_render_converter(s->colour_type == 0 || s->colour_type == 4 ? CSC_MONO : CSC_RGB, nullptr);
    return s->converter != nullptr;
}

// The PLTE colours through the converter into the table (alpha from tRNS stays); the converter
// is not needed afterwards.
static int convert_palette(png_source *s)
{
    u8 *raw = s->raw_palette;
    u8 *e = s->palette;
    const u8 *in[3] = {raw, raw + 1, raw + 2};
    u8 *out[3] = {e, e + 1, e + 2};
    int ok = csc_input_channels(s->converter) == 3 && csc_output_channels(s->converter) <= 4 &&
             csc_convert(s->converter, s->palette_count, in, out, 3, 4);
    if (!ok) {
        if (err_code() == ERR_NO_MEMORY)
            return 0;
        err_clear();
        return err_issue_s(PNG_ERR_PALETTE_CONVERT, s->name), 0;
    }
    csc_release(s->converter);
    s->converter = nullptr;
    lib_free(s->raw_palette);
    s->raw_palette = nullptr;
    return 1;
}

// ---- the source's operations ----

static void unlink_source(png_source *s)
{
    for (png_source **p = &open_sources; *p; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            return;
        }
}

static void free_source(png_source *s)
{
    png_rows_stop(s);
    csc_release(s->caller_cmap);
    csc_release(s->converter);
    raster_image_release(s->raster);
    if (s->file)
        stream_close(s->file);
    lib_free(s->identity);
    lib_free(s->file_name);
    lib_free(s->palette);
    lib_free(s->raw_palette);
    lib_free(s->alpha_row);
    lib_free(s->scratch);
    lib_free(s);
}

static void png_destroy(image_source *src)
{
    png_source *s = (png_source *)src;
    unlink_source(s);
    free_source(s);
}

static int png_info(image_source *src, image_description *out)
{
    *out = ((png_source *)src)->description;
    return 1;
}

static int png_use_begin(image_source *src, const image_description *request)
{
    png_source *s = (png_source *)src;
    s->uses++;
    if ((request && (request->flags & IMAGE_RANDOM)) || s->uses > 1)
        s->whole = 1;
    return 1;
}

static int png_prepare(image_source *src, image_description *out)
{
    png_source *s = (png_source *)src;
    if (s->whole && !s->raster && !png_decode_whole(s))
        return 0;
    if (!s->whole && !s->row && !png_rows_start(s))
        return 0;
    *out = s->description;
    return 1;
}

static int png_use_end(image_source *src)
{
    png_source *s = (png_source *)src;
    if (s->uses > 0)
        s->uses--;
    if (s->uses == 0 && !s->raster && s->row) {
        png_rows_stop(s);
        if (!s->interlace)
            s->whole = 0;
    }
    return 1;
}

static int png_rows_done(image_source *src)
{
    png_source *s = (png_source *)src;
    return s->raster ? raster_image_flush(s->raster) : 1;
}

static card_buffer *png_get_row(image_source *src, i32 row, i32 first, i32 count, i32 direction)
{
    png_source *s = (png_source *)src;
    if (s->whole) {
        if (!s->raster && !png_decode_whole(s))
            return nullptr;
        return raster_image_strip(s->raster, row, first, count, direction, nullptr);
    }
    return png_row_mode_get(s, row, first, count);
}

// tEXt chunks (keyword, text), then the palette's size, from the chunks after the header; the
// stream's position is kept for the rows being read.
static int png_properties(image_source *src, image_property_fn visit, void *user)
{
    png_source *s = (png_source *)src;
    i32 here = stream_tell(s->file);
    int ok = stream_seek(s->file, 33, SEEK_SET) == 0, visited = 1;
    for (u32 length = 0, type = 0; ok && visited && type != chunk_type("IEND");) {
        ok = png_read_chunk_header(s, &length, &type);
        if (ok && type == chunk_type("tEXt")) {
            u8 *d = read_chunk_block(s, type, length);
            ok = d != nullptr;
            if (ok) {
                d[length] = 0;
                u32 k = (u32)strlen((char *)d);
                visited = visit(user, (const char *)d, k < length ? (const char *)d + k + 1 : "", 0.0);
            }
            lib_free(d);
        } else if (ok) {
            ok = skip_chunk(s, length);
        }
    }
    stream_seek(s->file, here, SEEK_SET);
    if (!ok || !visited)
        return 0;
    if (s->palette_count > 0)
        return visit(user, "palette_num_components", nullptr, s->palette_count) &&
               visit(user, "palette_num_channels", nullptr, 3.0);
    return 1;
}

static const image_source_ops png_ops = {
    png_info, png_use_begin, png_prepare, png_properties, png_use_end,
    png_rows_done, image_clone_count, png_destroy, png_get_row, image_no_leaf,
};

// ---- opening ----

static png_source *find_open(const stream_id *id, csc_converter *cmap, int space)
{
    for (png_source *s = open_sources; s; s = s->next)
        if (!stream_info_differs(s->identity, id) && s->caller_cmap == cmap && (cmap || s->caller_space == space))
            return s;
    return nullptr;
}

static u32 stream_size(stream *f)
{
    i32 here = stream_tell(f);
    if (stream_seek(f, 0, SEEK_END) != 0)
        return 0x7FFFFFFFu;
    i32 end = stream_tell(f);
    stream_seek(f, here, SEEK_SET);
    return end > 0 ? (u32)end : 0;
}

// Everything after the record exists: header, buffers, converter, palette.
static int set_up(png_source *s)
{
    s->file_size = stream_size(s->file);
    if (!read_header(s))
        return 0;
    s->description.row_order = 1;
    s->description.color_space = CSC_RGB;
    s->description.type_name = "PNG";
    s->description.bits_per_pixel = s->bit_depth * s->channels;
    s->description.num_channels = s->channels;
    if (s->colour_type == 4 || s->colour_type == 6)
        s->description.flags |= IMAGE_ALPHA;
    if (s->interlace)
        s->whole = 1;
    if (s->colour_type == 3 && s->palette_count == 0)
        return err_issue_s(PNG_ERR_NO_PALETTE, s->name), 0;
    u32 w = (u32)s->description.width;
    if (s->bit_depth < 8 && !(s->scratch = (u8 *)lib_alloc_or_fail(w)))
        return 0;
    if (s->key_present && !(s->alpha_row = (u8 *)lib_alloc_or_fail(w)))
        return 0;
    if (!choose_converter(s))
        return 0;
    return s->colour_type != 3 || convert_palette(s);
}

int png_image_open(image_source **out, stream *file, const char *name, const char *, csc_converter *cmap,
                   int space)
{
    u8 sig[8];
    if (stream_seek(file, 0, SEEK_SET) != 0)
        return stream_check_error(file), 2;
    int had_error = err_pending();
    if (stream_read(sig, 1, 8, file) != 8 || memcmp(sig, k_signature, 8) != 0) {
        if (!had_error)
            err_clear();
        stream_seek(file, 0, SEEK_SET);
        return 1;
    }
    stream_id *id = stream_info(file);
    if (!id)
        return stream_check_error(file) || err_no_memory(), 2;
    if (png_source *same = find_open(id, cmap, space)) {
        same->refcount++;
        lib_free(id);
        stream_close(file);
        *out = same;
        return 0;
    }
    png_source *s = (png_source *)lib_calloc_or_fail(1, sizeof(png_source));
    if (!s) {
        lib_free(id);
        return 2;
    }
    s->refcount = 1;
    s->ops = &png_ops;
    s->identity = id;
    s->caller_cmap = cmap;
    csc_retain(cmap);
    s->caller_space = space;
    s->gamma = 45455;
    s->decoded_row = -1;
    s->file = file;
    if (!(s->file_name = lib_strdup(name ? name : "")))
        err_no_memory();
    s->name = s->file_name;
    if (!s->file_name || !set_up(s)) {
        s->file = nullptr;   // the registry closes the stream
        free_source(s);
        return 2;
    }
    s->next = open_sources;
    open_sources = s;
    *out = s;
    return 0;
}

int png_image_register(void)
{
    open_sources = nullptr;
    return image_handler_register("png", IMAGE_KIND_FILE, png_image_open);
}
