// The ".fpx-format" image reader: FlashPix files of one image object (optionally behind one
// transform) in PhotoYCC, NIF RGB or monochrome, each with or without opacity, or opacity alone;
// tiles uncompressed, single-colour or JPEG (with their own tables or the shared ones).
//
// A file state, shared by every source on the same file, holds the compound file, the image's
// contents set and its geometry.  A source chooses the coarsest resolution fine enough for its
// consumer, and decodes one tile row at a time: the rows of that tile row come from memory, the
// next tile row replaces it.  Colours leave in plain (not premultiplied) form through the
// source's converter into the render space.
//
// Everything the file says is checked before it is used: sizes, tile geometry, tile table
// entries against the data stream, the colour description and every JPEG tile's frame.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/cfb/cfb.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fpx/fpx.h"
#include "pfvra/fpx/fpx_reader.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/images.h"
#include "pfvra/images/raster.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/si/card_buffer.h"

static fpx_file *open_files;

// A missing set or entry becomes the reader's own error; running out of memory stays as it is.
static int replace_error(int code, const char *name)
{
    if (err_code() != ERR_NO_MEMORY) {
        err_clear();
        err_issue_s(code, name);
    }
    return 0;
}

int fpx_raise_id(int code, const char *name, u32 id)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", id);
    return err_issue_ss(code, name, text);
}

// ---- property helpers ----

static int get_u32(cfb_property_set *set, u32 id, u32 *out)
{
    u32 size;
    const u8 *r = cfb_find_property(set, id, &size);
    return r && cfb_value_u32(r, size, out);
}

static int get_f32(cfb_property_set *set, u32 id, f32 *out)
{
    u32 size;
    const u8 *r = cfb_find_property(set, id, &size);
    return r && cfb_value_f32(r, size, out);
}

static int first_of_vector(cfb_property_set *set, u32 id, u32 *out)
{
    u32 size, count;
    const u8 *r = cfb_find_property(set, id, &size), *el;
    if (!r || !cfb_value_vector_u32(r, size, &count, &el) || count == 0)
        return 0;
    *out = cfb_le32(el);
    return 1;
}

// The colour of a level: its colour code and the file position of each natural channel.
static int read_colour(const char *name, cfb_property_set *contents, i32 level, i32 *code, i32 *channels, u8 order[4])
{
    u32 size, n;
    const u8 *r = cfb_find_property(contents, 0x02000002 | (u32)level << 16, &size), *b;
    if (!r || !cfb_value_bytes(r, size, &n, &b))
        return fpx_raise_id(FPX_ERR_LEVEL_COLOUR, name, 0x02000002 | (u32)level << 16), 0;
    if (n < 8)
        return err_issue_sd(FPX_ERR_COLOUR_SHORT, name, level), 0;
    u32 count = cfb_le32(b + 4);
    if (count < 1 || count > 4)
        return err_issue_sd(FPX_ERR_CHANNELS, name, level), 0;
    if (n < 8 + 4 * count)
        return err_issue_sd(FPX_ERR_COLOUR_SHORT, name, level), 0;
    u32 space = cfb_le32(b + 8) >> 16, seen = 0;
    memset(order, 255, 4);
    for (u32 i = 0; i < count; i++) {
        u32 w = cfb_le32(b + 8 + 4 * i), c = w & 0x7FFF;
        u32 slot = c == 0x7FFE ? 3 : c;
        if (w >> 16 != space || slot > 3 || (seen & (1u << slot)))
            return err_issue_sd(FPX_ERR_COLOUR, name, level), 0;
        seen |= 1u << slot;
        order[slot] = (u8)i;
    }
    static const struct {
        u32 space, seen;
        i32 code;
    } k_codes[] = {{2, 7, 0}, {2, 15, 1}, {3, 7, 2}, {3, 15, 3}, {1, 1, 4}, {1, 9, 5}, {0, 8, 6}};
    for (const auto &k : k_codes)
        if (k.space == space && k.seen == seen) {
            *code = k.code;
            *channels = (i32)count;
            return 1;
        }
    return err_issue_sd(FPX_ERR_COLOUR, name, level), 0;
}

i32 fpx_file_space(i32 code) { return code == 2 || code == 3 ? CSC_RGB_NIF : code == 4 || code == 5 ? CSC_MONO_NIF : CSC_YC1C2; }

// ---- the file state ----

static void free_file(fpx_file *f)
{
    cfb_close_property_set(f->contents);
    cfb_close_property_set(f->transform);
    cfb_close_storage(f->object);
    cfb_close_storage(f->root);
    if (f->s)
        stream_close(f->s);
    lib_free(f->identity);
    lib_free(f->name);
    lib_free(f);
}

static void drop_file(fpx_file *f)
{
    if (--f->uses > 0)
        return;
    for (fpx_file **p = &open_files; *p; p = &(*p)->next)
        if (*p == f) {
            *p = f->next;
            break;
        }
    free_file(f);
}

static cfb_property_set *open_set(fpx_file *f, cfb_storage *parent, const char *format, u32 number, const u8 *fmtid)
{
    char name[32];
    snprintf(name, sizeof name, format, number);
    return cfb_open_property_set(parent, name, fmtid);
}

// The image object: the first visible output, or the first input of the transform behind it.
static int find_image(fpx_file *f, u32 *object)
{
    cfb_property_set *g = cfb_open_property_set(f->root, "\005Global Info", fpx_global_info_fmtid);
    u32 a = 0, r = 0;
    int ok = g && first_of_vector(g, 0x00010100, &a);
    cfb_close_property_set(g);
    cfb_property_set *d = ok ? open_set(f, f->root, "\005Data Object %06u", a, fpx_data_object_fmtid) : nullptr;
    ok = d && get_u32(d, 0x00010101, &r);
    cfb_close_property_set(d);
    if (!ok)
        return replace_error(FPX_ERR_NO_OBJECT, f->name);
    *object = a;
    if (r == 0)
        return 1;
    f->transform = open_set(f, f->root, "\005Transform %06u", r, fpx_transform_fmtid);
    if (!f->transform || !first_of_vector(f->transform, 0x00010100, object))
        return replace_error(FPX_ERR_NO_OBJECT, f->name);
    return 1;
}

static int open_contents(fpx_file *f)
{
    u32 object;
    if (!find_image(f, &object))
        return 0;
    cfb_property_set *d = open_set(f, f->root, "\005Data Object %06u", object, fpx_data_object_fmtid);
    if (!d)
        return replace_error(FPX_ERR_NO_IMAGE_OBJECT, f->name);
    u32 type = 0;
    int image = get_u32(d, 0x00010100, &type) && (type & 0xFFFF) == 1;
    cfb_close_property_set(d);
    if (!image)
        return err_issue_s(FPX_ERR_NOT_IMAGE, f->name), 0;
    char name[32];
    snprintf(name, sizeof name, "Data Object Store %06u", object);
    u8 any[16] = {};
    if (!(f->object = cfb_open_storage(f->root, name, any)) ||
        !(f->contents = cfb_open_property_set(f->object, "\005Image Contents", fpx_image_contents_fmtid)))
        return replace_error(FPX_ERR_NO_CONTENTS, f->name);
    return 1;
}

// Geometry, display size and colour of the full resolution.
static int describe(fpx_file *f)
{
    u32 width = 0, height = 0, levels = 0;
    if (!get_u32(f->contents, 0x01000002, &width) || !get_u32(f->contents, 0x01000003, &height) ||
        !get_u32(f->contents, 0x01000000, &levels) || !width || !height || !levels)
        return err_issue_s(FPX_ERR_INCOMPLETE, f->name), 0;
    if (width > FPX_MAX_SIDE || height > FPX_MAX_SIDE || levels > 32)
        return err_issue_s(FPX_ERR_INCOMPLETE, f->name), 0;
    f->levels = (i32)levels;
    if (levels >= 2) {
        f->full = (i32)levels - 1;
    } else {
        u32 m = width > height ? width : height;
        for (f->full = 0; m > 64; f->full++)
            m = (m + 1) / 2;
    }
    // The display size in millimetres.
    u32 unit = 0;
    get_u32(f->contents, 0x01000006, &unit);
    f64 u = unit == 1 ? 1000 : unit == 2 ? 10 : unit == 3 ? 1 : 25.4;
    f32 h = 0, w = 0;
    int has_h = get_f32(f->contents, 0x01000004, &h) && h > 0 && u * h >= 1.1;
    int has_w = has_h && get_f32(f->contents, 0x01000005, &w) && w > 0;
    f64 wmm, hmm;
    if (has_h && has_w)
        wmm = u * w, hmm = u * h;
    else if (has_h)
        hmm = u * h, wmm = (f64)width / height * hmm;
    else
        hmm = 100, wmm = 100.0 * width / height;
    f->width_mm = (f32)wmm;
    f->height_mm = (f32)hmm;
    i32 channels;
    u8 order[4];
    if (!read_colour(f->name, f->contents, f->full, &f->code, &channels, order))
        return 0;
    image_description &d = f->description;
    image_description_init(&d, (i32)width, (i32)height);
    d.pixels_per_mm_x = width / wmm;
    d.pixels_per_mm_y = height / hmm;
    d.flags = f->code == 6 ? (IMAGE_RANDOM | IMAGE_BLOCK_READER) : (IMAGE_RANDOM | IMAGE_FROM_READER | IMAGE_BLOCK_READER);
    if (f->code == 1 || f->code == 3 || f->code == 5)
        d.flags |= IMAGE_ALPHA | IMAGE_ASSOCIATED;
    if (f->transform)
        d.flags |= 0x80;
    d.row_order = 0;
    d.rows_per_block = 64;
    d.columns_per_block = 64;
    d.type_name = "flashpix";
    d.bits_per_pixel = 8 * channels;
    d.num_channels = channels;
    d.color_space = f->code == 6 ? CSC_YC1C2 : fpx_file_space(f->code);
    d.width_mm = f->width_mm;
    d.height_mm = f->height_mm;
    if (f->transform) {
        f32 ratio;
        u32 size;
        if (cfb_find_property(f->transform, 0x10000000, &size)) {
            if (!get_f32(f->transform, 0x10000000, &ratio) || ratio == 0)
                return err_issue_s(FPX_ERR_ASPECT, f->name), 0;
            d.flags |= IMAGE_PHYSICAL;
            d.width_mm = (f32)(ratio * f->height_mm);
        }
    }
    return 1;
}

// ---- the source ----

static void close_level(fpx_source *s)
{
    cfb_close_stream(s->header);
    cfb_close_stream(s->data);
    cfb_close_storage(s->level_storage);
    s->header = s->data = nullptr;
    s->level_storage = nullptr;
    lib_free(s->rows);
    lib_free(s->decoded);
    s->rows = nullptr;
    s->decoded = nullptr;
    s->tile_row = -1;
    s->ready = 0;
}

static void fpx_destroy(image_source *src)
{
    fpx_source *s = (fpx_source *)src;
    close_level(s);
    lib_free(s->tables);
    for (i32 i = 0; i < s->cached; i++) {
        jpeg_info_release(s->cache[i].set);
        lib_free(s->cache[i].key);
    }
    lib_free(s->decoded);
    jpeg_info_release(s->stack_set);
    jpeg_info_release(s->stack_from);
    csc_release(s->converter);
    csc_release(s->cmap);
    drop_file(s->file);
    lib_free(s);
}

// A description enlarged by b pixels on every side (the filter border), its resolution that of
// the image enlarged by the border in millimetres.
static void enlarge(image_description *d, i32 b, const f64 border_mm[2], f64 width_mm, f64 height_mm)
{
    if (b <= 0)
        return;
    d->width += 2 * b, d->height += 2 * b;
    d->matrix[0] += 2 * b, d->matrix[3] -= 2 * b, d->matrix[5] += 2 * b;
    d->pixels_per_mm_x = d->width / (width_mm + 2 * border_mm[0]);
    d->pixels_per_mm_y = d->height / (height_mm + 2 * border_mm[1]);
}

static int fpx_info(image_source *src, image_description *out)
{
    fpx_source *s = (fpx_source *)src;
    *out = s->file->description;
    enlarge(out, s->border_full, s->border_mm, s->file->width_mm, s->file->height_mm);
    return 1;
}

static int open_level(fpx_source *s, i32 level)
{
    close_level(s);
    fpx_file *f = s->file;
    char name[32];
    snprintf(name, sizeof name, "Resolution %04d", level);
    u8 any[16] = {};
    if (!(s->level_storage = cfb_open_storage(f->object, name, any))) {
        if (err_code() != ERR_NO_MEMORY) {
            err_clear();
            err_issue_sd(FPX_ERR_LEVEL_MISSING, f->name, level);
        }
        return 0;
    }
    s->level = level;
    return 1;
}

int fpx_level_size(const fpx_file *f, i32 level, u32 *width, u32 *height)
{
    return get_u32(f->contents, 0x02000000 | (u32)level << 16, width) &&
           get_u32(f->contents, 0x02000001 | (u32)level << 16, height);
}

// The coarsest level whose resolution still reaches the need in both directions.
i32 fpx_choose_level(const fpx_file *f, f64 need_x, f64 need_y)
{
    i32 chosen = f->full;
    for (i32 k = f->full - 1, tried = 0; k >= 0 && tried < f->levels - 1; k--, tried++) {
        u32 w, h;
        if (!fpx_level_size(f, k, &w, &h) || w / f->width_mm < need_x || h / f->height_mm < need_y)
            break;
        chosen = k;
    }
    return chosen;
}

static int fpx_use_begin(image_source *src, const image_description *request)
{
    fpx_source *s = (fpx_source *)src;
    fpx_file *f = s->file;
    i32 chosen = f->full;
    if (request && request->pixels_per_mm_x > 0 && request->pixels_per_mm_y > 0)
        chosen = fpx_choose_level(f, request->pixels_per_mm_x, request->pixels_per_mm_y);
    if (chosen == s->level && s->level_storage)
        return 1;
    return open_level(s, chosen);
}

static int read_level(fpx_source *s)
{
    fpx_file *f = s->file;
    i32 k = s->level;
    u32 w = 0, h = 0;
    u32 full_w = (u32)f->description.width, full_h = (u32)f->description.height;
    if (!get_u32(f->contents, 0x02000000 | (u32)k << 16, &w) || !w || w > full_w)
        return fpx_raise_id(FPX_ERR_LEVEL_SIZE, f->name, 0x02000000 | (u32)k << 16), 0;
    if (!get_u32(f->contents, 0x02000001 | (u32)k << 16, &h) || !h || h > full_h)
        return fpx_raise_id(FPX_ERR_LEVEL_SIZE, f->name, 0x02000001 | (u32)k << 16), 0;
    if (!read_colour(f->name, f->contents, k, &s->code, &s->channels, s->order))
        return 0;
    s->width = (i32)w, s->height = (i32)h;
    char level[12];
    snprintf(level, sizeof level, "%d", k);
    if (!(s->header = cfb_open_stream(s->level_storage, "Subimage 0000 Header", fpx_tile_header_class)))
        return err_code() == ERR_NO_MEMORY ? 0 : (err_clear(), err_issue_ss(FPX_ERR_NO_HEADER, f->name, level), 0);
    if (!(s->data = cfb_open_stream(s->level_storage, "Subimage 0000 Data", fpx_tile_data_class)))
        return err_code() == ERR_NO_MEMORY ? 0 : (err_clear(), err_issue_ss(FPX_ERR_NO_DATA, f->name, level), 0);
    u8 head[36];
    cfb_seek(s->header, 0, 0);
    if (cfb_read(head, 1, 36, s->header) != 36)
        return err_issue_s(FPX_ERR_SHORT_HEADER, f->name), 0;
    u32 tw = cfb_le32(head + 16), th = cfb_le32(head + 20);
    s->table_offset = cfb_le32(head + 28);
    s->entry_size = cfb_le32(head + 32);
    if (tw < 1 || tw > 256 || th < 1 || th > 256 || s->entry_size < 16 || s->entry_size > 1024)
        return err_issue_sd(FPX_ERR_TILES, f->name, k), 0;
    s->tile_w = (i32)tw, s->tile_h = (i32)th;
    s->across = (s->width + s->tile_w - 1) / s->tile_w;
    s->down = (s->height + s->tile_h - 1) / s->tile_h;
    if ((u64)s->table_offset + (u64)s->entry_size * (u64)s->across * (u64)s->down > cfb_stream_size(s->header))
        return err_issue_s(FPX_ERR_SHORT_TABLE, f->name), 0;
    lib_free(s->rows);
    if (!(s->rows = (u32 *)lib_alloc_or_fail((u32)((u64)s->width * (u64)s->tile_h * 4))))
        return 0;
    s->tile_row = -1;
    s->ready = 1;
    return 1;
}

static int fpx_prepare(image_source *src, image_description *out)
{
    fpx_source *s = (fpx_source *)src;
    fpx_file *f = s->file;
    if (!s->level_storage && !fpx_use_begin(src, nullptr))
        return 0;
    if (!s->ready) {
        cfb_close_stream(s->header);
        cfb_close_stream(s->data);
        s->header = s->data = nullptr;
        if (!read_level(s))
            return 0;
    }
    image_description &d = s->prepared;
    d = f->description;
    d.width = s->width;
    d.height = s->height;
    d.pixels_per_mm_x = s->width / f->width_mm;
    d.pixels_per_mm_y = s->height / f->height_mm;
    d.matrix[0] = s->width, d.matrix[1] = d.matrix[2] = 0, d.matrix[3] = -s->height, d.matrix[4] = 0, d.matrix[5] = s->height;
    d.flags = (u16)((s->code == 6 ? 10 : 14) | (s->code == 1 || s->code == 3 || s->code == 5 || s->code == 6 ? IMAGE_ALPHA : 0));
    d.rows_per_block = s->tile_h;
    d.columns_per_block = s->tile_w;
    s->border_level = (i32)std::floor(s->border_mm[0] * s->width / f->width_mm + 0.5);
    enlarge(&d, s->border_level, s->border_mm, f->width_mm, f->height_mm);
    *out = d;
    return 1;
}

// ---- tiles ----

// Raw components (in file order, `comps` bytes a pixel) into plain 4-byte pixels.
static void to_pixels(const fpx_source *s, const u8 *raw, i32 comps, i32 stride, i32 n, int converted, u32 *out)
{
    for (i32 i = 0; i < n; i++, raw += stride) {
        u8 c[4] = {0, 0, 0, 255};
        for (int k = 0; k < 4; k++)
            if (s->order[k] < comps)
                c[k] = raw[s->order[k]];
        u8 p[4];
        switch (s->code) {
        case 4:
        case 5:
            p[0] = p[1] = p[2] = c[0], p[3] = s->code == 5 ? c[3] : 255;
            break;
        case 6:
            p[0] = 0, p[1] = 156, p[2] = 137, p[3] = c[3];
            break;
        default:
            memcpy(p, c, 4);
            if (s->code == 0 || s->code == 2)
                p[3] = 255;
            if (s->code == 3 && converted)
                p[0] = (u8)(255 - p[0]), p[1] = (u8)(255 - p[1]), p[2] = (u8)(255 - p[2]);
        }
        memcpy(&out[i], p, 4);
    }
    if (s->code == 1 || s->code == 3 || s->code == 5) {
        rsw_unpremultiply(out, n);
    }
}

// YCbCr to RGB as the JPEG format defines it, in 16-bit fixed point.
static void ycc_to_rgb(u8 *p)
{
    i32 y = p[0] << 16, cb = p[1] - 128, cr = p[2] - 128;
    i32 rgb[3] = {y + 91881 * cr, y - 22554 * cb - 46802 * cr, y + 116130 * cb};
    for (int c = 0; c < 3; c++) {
        i32 v = (rgb[c] + 32768) >> 16;
        p[c] = (u8)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// The table set for a tile: from the cache when a set parsed from the same header bytes with the
// same subtype is there, else parsed (with the shared tables when the tile names them) and
// entered in front, the oldest of five dropped.  *header_length: the tile's header bytes.
static jpeg_info *tile_tables(fpx_source *s, const u8 *data, u32 size, const u8 subtype[4], u32 *header_length)
{
    fpx_file *f = s->file;
    for (i32 i = 0; i < s->cached; i++) {
        fpx_table_entry &e = s->cache[i];
        if (memcmp(e.subtype, subtype, 4) == 0 && e.key_length <= size && memcmp(e.key, data, e.key_length) == 0) {
            fpx_table_entry hit = e;
            memmove(&s->cache[1], &s->cache[0], (size_t)i * sizeof(fpx_table_entry));
            s->cache[0] = hit;
            *header_length = hit.key_length;
            return hit.set;
        }
    }
    const u8 *tables = nullptr;
    u32 tables_size = 0;
    if (subtype[3] != 0) {
        if (!s->tables) {
            u32 id = 0x03000001 | (u32)subtype[3] << 16, n, count;
            const u8 *r = cfb_find_property(f->contents, id, &n), *b;
            if (!r || !cfb_value_bytes(r, n, &count, &b))
                return fpx_raise_id(FPX_ERR_TABLES, f->name, id), nullptr;
            if (!(s->tables = (u8 *)lib_alloc_or_fail(count ? count : 1)))
                return nullptr;
            memcpy(s->tables, b, count);
            s->tables_size = count;
        }
        tables = s->tables, tables_size = s->tables_size;
    }
    jpeg_info *set = jpeg_info_parse(tables, tables_size, data, size);
    if (!set)
        return nullptr;
    u32 length = 0;
    jpeg_decoder_header((jpeg_decompress_struct *)set->coder, &length);
    // The parse's own decoder has read this tile's header: the coder is made afresh from the set
    // for the data behind the header.  Three components coded as YCbCr are turned back to RGB by
    // the coder; four are turned back here.
    set->coder_release(set->coder);
    set->coder = nullptr;
    set->coder_release = nullptr;
    set->card_color_transform = subtype[2] != 0 && set->components == 3;
    u8 *key = length <= size ? (u8 *)lib_alloc_or_fail(length ? length : 1) : nullptr;
    if (!key || set->components != s->channels || set->width != s->tile_w || set->height != s->tile_h ||
        !jpeg_info_finalise(set)) {
        if (key && !err_pending())
            err_issue_sd(FPX_ERR_TILES, f->name, s->level);
        if (!key && length > size && !err_pending())
            err_issue_sd(FPX_ERR_TILES, f->name, s->level);
        lib_free(key);
        jpeg_info_release(set);
        return nullptr;
    }
    memcpy(key, data, length);
    if (s->cached == FPX_TABLE_CACHE) {
        s->cached--;
        jpeg_info_release(s->cache[s->cached].set);
        lib_free(s->cache[s->cached].key);
    }
    memmove(&s->cache[1], &s->cache[0], (size_t)s->cached * sizeof(fpx_table_entry));
    s->cache[0] = {set, key, length, {subtype[0], subtype[1], subtype[2], subtype[3]}};
    s->cached++;
    *header_length = length;
    return set;
}

// A JPEG tile into tile_w x tile_h pixels.
// Decodes a JPEG tile into out (tile_w pixels a row).  When the coder's pixels are already
// colours 0, 1, 2 and an opaque fourth byte and the tile lies whole across the tile row, they
// are decoded where they go in the tile row (in_row, rows s->width apart): the answer is then 2.
static int decode_jpeg(fpx_source *s, const u8 *data, u32 size, const u8 subtype[4], u32 *out, u32 *in_row)
{
    u32 header = 0;
    jpeg_info *set = tile_tables(s, data, size, subtype, &header);
    if (!set)
        return 0;
    u32 n = (u32)(s->tile_w * s->tile_h);
    int converted = subtype[2] != 0 && s->channels >= 3;
    int direct = (s->code == 0 || s->code == 2) && s->order[0] == 0 && s->order[1] == 1 && s->order[2] == 2 &&
                 !(converted && s->channels == 4);
    if (!direct && !s->decoded && !(s->decoded = (u32 *)lib_alloc_or_fail(n * 4)))
        return 0;
    u32 *to = direct ? (in_row ? in_row : out) : s->decoded;
    u32 stride = direct && in_row ? (u32)s->width : (u32)s->tile_w;
    if (!rsw_jpeg_decode_strided(set, jpeg_info_samples(set), data + header, size - header, to, stride)) {
        if (!err_pending())
            err_issue_s(FPX_ERR_SHORT_TILE, s->file->name);
        return 0;
    }
    if (direct)
        return in_row ? 2 : 1;
    u8 *raw = (u8 *)s->decoded;
    if (converted && s->channels == 4)
        for (u32 i = 0; i < n; i++)
            ycc_to_rgb(raw + 4 * i);
    if ((s->code == 0 || s->code == 2) && s->order[0] == 0 && s->order[1] == 1 && s->order[2] == 2) {
        memcpy(out, raw, (size_t)n * 4);
        return 1;
    }
    to_pixels(s, raw, s->channels, 4, (i32)n, subtype[2] != 0, out);
    return 1;
}

// The stored bytes of tile entry e (types 0 and 2): where they start and how many there are;
// false when they do not lie whole inside the data stream.
static bool tile_bytes(const fpx_source *s, const u8 *e, u32 data_size, u32 *offset, u32 *need)
{
    static const u8 k_bpp[7] = {3, 4, 3, 4, 1, 2, 1};
    u32 size = cfb_le32(e + 4), type = cfb_le32(e + 8);
    *offset = cfb_le32(e);
    *need = type == 0 ? (u32)(s->tile_w * s->tile_h) * k_bpp[s->code] : size;
    return (u64)*offset + *need <= data_size && *need != 0 && !(type == 0 && size < *need);
}

// The stored tiles of a tile row usually lie one after another in the data stream: then they
// are read in one piece (span) instead of a read per tile.  Null (and nothing raised) when
// they are scattered or an entry is bad; the tiles are then read one by one as before.
static u8 *read_row_span(fpx_source *s, const u8 *entries, u32 data_size, u32 *from)
{
    u32 lo = 0xFFFFFFFFu, hi = 0;
    u64 total = 0;
    for (i32 c = 0; c < s->across; c++) {
        const u8 *e = entries + (size_t)c * s->entry_size;
        u32 type = cfb_le32(e + 8), offset, need;
        if (type != 0 && type != 2)
            continue;
        if (!tile_bytes(s, e, data_size, &offset, &need))
            return nullptr;
        lo = offset < lo ? offset : lo;
        hi = offset + need > hi ? offset + need : hi;
        total += need;
    }
    if (lo >= hi || hi - lo > total + total / 4)
        return nullptr;
    u8 *span = (u8 *)lib_alloc(hi - lo);
    if (!span)
        return nullptr;
    cfb_seek(s->data, (i32)lo, 0);
    if (cfb_read(span, 1, hi - lo, s->data) != hi - lo) {
        lib_free(span);
        return nullptr;
    }
    *from = lo;
    return span;
}

// ---- tiles stacked ----
//
// JPEG tiles of a tile row that lie whole in it, decode straight into it and share one table set
// (the same header bytes) decode together when their frame allows: the set's tables, the coded
// data of the run of tiles joined by restart markers, read as one frame tile_w wide and the run's
// tiles high with a restart interval of one tile.  A restart resets the DC predictions as a new
// image does, and the tiles' MCUs lie in the stacked frame in the order they have in the tiles,
// so each tile decodes to the pixels it gives alone, with one start of the coder (and one
// building of its Huffman tables) for the run instead of one a tile.  The coder's warnings tell
// where the joined data could read otherwise (a tile short or with bytes to spare, a marker inside
// a tile's data): that run is then decoded tile by tile, as every tile was before.

// The MCU's size in blocks across and down: one block for a single component.
static void mcu_size(const jpeg_info *set, i32 *h, i32 *v)
{
    *h = *v = 1;
    for (i32 i = 0; set->components > 1 && i < set->components; i++) {
        *h = set->component[i].h_samp > *h ? set->component[i].h_samp : *h;
        *v = set->component[i].v_samp > *v ? set->component[i].v_samp : *v;
    }
}

// The tile's coded data without its header and closing EOI when tile c can join a stack: its set
// (a reference for the caller), else null with no error left.
static jpeg_info *stack_candidate(fpx_source *s, const u8 *e, i32 c, const u8 *span, u32 span_at, u32 data_size,
                                  const u8 **coded, u32 *length)
{
    u32 offset, need;
    if (cfb_le32(e + 8) != 2 || (i64)(c + 1) * s->tile_w > s->width || !tile_bytes(s, e, data_size, &offset, &need))
        return nullptr;
    const u8 *sub = e + 12;
    int converted = sub[2] != 0 && s->channels >= 3;
    if (!((s->code == 0 || s->code == 2) && s->order[0] == 0 && s->order[1] == 1 && s->order[2] == 2 &&
          !(converted && s->channels == 4)))
        return nullptr;
    const u8 *bytes = span + (offset - span_at);
    u32 header = 0;
    jpeg_info *set = tile_tables(s, bytes, need, sub, &header);
    if (!set) {
        err_clear();   // the tile alone raises it again
        return nullptr;
    }
    i32 hmax, vmax;
    mcu_size(set, &hmax, &vmax);
    if ((set->sof_marker != 192 && set->sof_marker != 193) || set->scan_components != set->components ||
        set->restart_interval || set->scale_denominator > 1 || s->tile_w % (8 * hmax) || s->tile_h % (8 * vmax) ||
        need < header + 2 || bytes[need - 2] != 0xFF || bytes[need - 1] != 0xD9)
        return nullptr;
    *coded = bytes + header;
    *length = need - header - 2;
    set->refcount++;
    return set;
}

// The stacked frame for n tiles of `set`: the one made last when it fits.
static jpeg_info *stack_set(fpx_source *s, jpeg_info *set, i32 n)
{
    if (s->stack_set && s->stack_from == set && s->stack_set->height == n * s->tile_h)
        return s->stack_set;
    jpeg_info *k = jpeg_info_copy(set);
    if (!k)
        return nullptr;
    i32 hmax, vmax;
    mcu_size(set, &hmax, &vmax);
    k->height = n * s->tile_h;
    k->restart_interval = (u16)((s->tile_w / (8 * hmax)) * (s->tile_h / (8 * vmax)));
    jpeg_info_release(s->stack_set);
    jpeg_info_release(s->stack_from);
    set->refcount++;
    s->stack_set = k;
    s->stack_from = set;
    return k;
}

// Decodes tiles first .. first + n - 1 stacked; 0 (no error left) when they must go one by one.
static int decode_stack(fpx_source *s, jpeg_info *set, i32 first, i32 n, const u8 *const *coded, const u32 *lengths)
{
    u64 total = 2;
    for (i32 i = 0; i < n; i++)
        total += lengths[i] + 2;
    jpeg_info *k = total < 0x40000000u ? stack_set(s, set, n) : nullptr;
    u8 *joined = k ? (u8 *)lib_alloc((u32)total) : nullptr;
    if (!joined) {
        err_clear();
        return 0;
    }
    u8 *p = joined;
    for (i32 i = 0; i < n; i++) {
        memcpy(p, coded[i], lengths[i]);
        p += lengths[i];
        *p++ = 0xFF;
        *p++ = i < n - 1 ? (u8)(0xD0 + i % 8) : 0xD9;
    }
    i32 warnings = 0;
    int ok = rsw_jpeg_decode_stacked(k, jpeg_info_samples(set), joined, (u32)(p - joined),
                                     s->rows + (size_t)first * s->tile_w, (u32)s->width, s->tile_h, &warnings);
    lib_free(joined);
    if (!ok || warnings) {
        err_clear();
        return 0;
    }
    return 1;
}

// Decodes the runs of tiles that can go stacked and marks their columns done.
static void decode_stacks(fpx_source *s, const u8 *entries, const u8 *span, u32 span_at, u32 data_size, u8 *done)
{
    i32 most = 65535 / s->tile_h;
    const u8 **coded = (const u8 **)lib_alloc((u32)s->across * (u32)(sizeof(u8 *) + 4));
    if (!coded)
        return;
    u32 *lengths = (u32 *)(coded + s->across);
    for (i32 c = 0; c < s->across;) {
        jpeg_info *set = stack_candidate(s, entries + (size_t)c * s->entry_size, c, span, span_at, data_size,
                                         &coded[c], &lengths[c]);
        if (!set) {
            c++;
            continue;
        }
        i32 n = 1;
        while (c + n < s->across && n < most) {
            jpeg_info *next = stack_candidate(s, entries + (size_t)(c + n) * s->entry_size, c + n, span, span_at,
                                              data_size, &coded[c + n], &lengths[c + n]);
            jpeg_info_release(next);
            if (next != set)
                break;
            n++;
        }
        if (n > 1 && decode_stack(s, set, c, n, coded + c, lengths + c))
            memset(done + c, 1, (size_t)n);
        jpeg_info_release(set);
        c += n;
    }
    lib_free(coded);
}

static int decode_tile_row(fpx_source *s, i32 t)
{
    fpx_file *f = s->file;
    u32 n = s->entry_size * (u32)s->across;
    u8 *entries = (u8 *)lib_alloc_or_fail(n);
    u32 *tile = (u32 *)lib_alloc_or_fail((u32)(s->tile_w * s->tile_h * 4));
    u8 *data = nullptr;
    int ok = entries && tile;
    if (ok) {
        cfb_seek(s->header, (i32)(s->table_offset + n * (u32)t), 0);
        if (cfb_read(entries, 1, n, s->header) != n)
            ok = (err_issue_s(FPX_ERR_SHORT_TABLE, f->name), 0);
    }
    static const u8 k_bpp[7] = {3, 4, 3, 4, 1, 2, 1};
    u32 data_size = ok ? cfb_stream_size(s->data) : 0, span_at = 0;
    u8 *span = ok ? read_row_span(s, entries, data_size, &span_at) : nullptr;
    u8 *done = span ? (u8 *)lib_calloc((u32)s->across, 1) : nullptr;
    if (done)
        decode_stacks(s, entries, span, span_at, data_size, done);
    for (i32 c = 0; ok && c < s->across; c++) {
        if (done && done[c])
            continue;
        const u8 *e = entries + (size_t)c * s->entry_size;
        u32 offset = cfb_le32(e), size = cfb_le32(e + 4), type = cfb_le32(e + 8);
        const u8 *sub = e + 12;
        if (type == 1) {
            u8 p[4];
            switch (s->code) {
            case 1: case 3: memcpy(p, sub, 4); break;
            case 4: p[0] = sub[0], p[1] = 156, p[2] = 137, p[3] = 255; break;
            case 5: p[0] = sub[0], p[1] = 156, p[2] = 137, p[3] = sub[1]; break;
            case 6: p[0] = 0, p[1] = 156, p[2] = 137, p[3] = sub[0]; break;
            default: p[0] = sub[0], p[1] = sub[1], p[2] = sub[2], p[3] = 255;
            }
            u32 v;
            memcpy(&v, p, 4);
            if (s->code == 1 || s->code == 3 || s->code == 5)
                rsw_unpremultiply(&v, 1);
            for (i32 i = 0; i < s->tile_w * s->tile_h; i++)
                tile[i] = v;
        } else if (type == 0 || type == 2) {
            u32 need;
            if (!tile_bytes(s, e, data_size, &offset, &need)) {
                ok = (err_issue_s(FPX_ERR_SHORT_TILE, f->name), 0);
                break;
            }
            const u8 *bytes = span ? span + (offset - span_at) : nullptr;
            if (!bytes) {
                lib_free(data);
                if (!(data = (u8 *)lib_alloc_or_fail(need))) {
                    ok = 0;
                    break;
                }
                cfb_seek(s->data, (i32)offset, 0);
                if (cfb_read(data, 1, need, s->data) != need) {
                    ok = (err_issue_s(FPX_ERR_SHORT_TILE, f->name), 0);
                    break;
                }
                bytes = data;
            }
            i32 x0 = c * s->tile_w;
            u32 *in_row = x0 + s->tile_w <= s->width ? s->rows + x0 : nullptr;
            if (type == 0)
                to_pixels(s, bytes, k_bpp[s->code], k_bpp[s->code], s->tile_w * s->tile_h, 0, tile);
            else if ((ok = decode_jpeg(s, bytes, size, sub, tile, in_row)) == 2) {
                ok = 1;
                continue;   // decoded in its place in the tile row
            }
        } else {
            char t4[12], level[12];
            snprintf(t4, sizeof t4, "%04X", type & 0xFFFF);
            snprintf(level, sizeof level, "%d", s->level);
            ok = (err_issue_sss(FPX_ERR_COMPRESSION, f->name, t4, level), 0);
        }
        // The tile's part of the tile row.
        i32 x0 = c * s->tile_w, w = s->width - x0 < s->tile_w ? s->width - x0 : s->tile_w;
        for (i32 y = 0; ok && y < s->tile_h; y++)
            memcpy(s->rows + (size_t)y * s->width + x0, tile + (size_t)y * s->tile_w, (size_t)w * 4);
    }
    lib_free(done);
    lib_free(span);
    lib_free(data);
    lib_free(entries);
    lib_free(tile);
    s->tile_row = ok ? t : -1;
    return ok;
}

// Rows and columns count in the image enlarged by the border: those outside repeat its edge.
static card_buffer *fpx_get_row(image_source *src, i32 row, i32 first, i32 count, i32)
{
    fpx_source *s = (fpx_source *)src;
    if (!s->ready) {
        image_description d;
        if (!fpx_prepare(src, &d))
            return nullptr;
    }
    i32 b = s->border_level, w = s->width + 2 * b;
    if (row < 0 || row >= s->height + 2 * b || first < 0 || count <= 0 || first > w - count)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    row = row < b ? 0 : row - b >= s->height ? s->height - 1 : row - b;
    i32 t = row / s->tile_h;
    if (t != s->tile_row && !decode_tile_row(s, t))
        return nullptr;
    card_buffer *buf = pixel_strip_new(0, (u32)count);
    if (!buf)
        return nullptr;
    u32 *px = (u32 *)buf->data;
    const u32 *line = s->rows + (size_t)(row % s->tile_h) * s->width;
    i32 x0 = first - b;
    if (b == 0) {
        memcpy(px, line + first, (size_t)count * 4);
    } else {
        for (i32 i = 0; i < count; i++) {
            i32 x = x0 + i;
            px[i] = line[x < 0 ? 0 : x >= s->width ? s->width - 1 : x];
        }
    }
    if (s->code != 6 && !s->raw_rows && !rsw_convert(s->converter, px, count)) {
        card_buffer_drop(buf);
        return nullptr;
    }
    return buf;
}

static int fpx_rows_done(image_source *) { return 1; }

static image_source *new_source(fpx_file *f, csc_converter *cmap, int space);

static image_source *fpx_clone(image_source *src)
{
    fpx_source *s = (fpx_source *)src;
    return new_source(s->file, s->cmap, s->space);
}

static const image_source_ops fpx_ops = {
    fpx_info, fpx_use_begin, fpx_prepare, image_no_properties, image_nothing,
    fpx_rows_done, fpx_clone, fpx_destroy, fpx_get_row, fpx_make_leaf,
};

static image_source *new_source(fpx_file *f, csc_converter *cmap, int space)
{
    csc_converter *c = nullptr;
    if (f->code != 6) {
        c = cmap || space ? csc_to_render_converter(space, cmap) : csc_to_render_converter(fpx_file_space(f->code), nullptr);
        if (!c)
            return nullptr;
    }
    fpx_source *s = (fpx_source *)lib_calloc_or_fail(1, sizeof(fpx_source));
    if (!s) {
        csc_release(c);
        return nullptr;
    }
    s->refcount = 1;
    s->ops = &fpx_ops;
    s->name = f->name;
    s->file = f;
    s->cmap = cmap;
    s->space = space;
    s->level = -1;
    s->tile_row = -1;
    s->converter = c;
    csc_retain(cmap);
    f->uses++;
    return s;
}

int fpx_image_open(image_source **out, stream *file, const char *name, const char *, csc_converter *cmap, int space)
{
    int had_error = err_pending();
    stream_id *id = stream_info(file);
    if (!id)
        return err_issue_s(FPX_ERR_NO_INFO, name ? name : ""), 2;
    for (fpx_file *f = open_files; f; f = f->next)
        if (!stream_info_differs(f->identity, id)) {
            lib_free(id);
            image_source *s = new_source(f, cmap, space);
            if (!s)
                return 2;
            stream_close(file);
            *out = s;
            return 0;
        }
    u8 cls[16];
    memcpy(cls, fpx_root_class, 16);
    cfb_storage *root = cfb_open(file, "r", cls);
    if (!root && err_code() == ERR_NO_MEMORY)
        return lib_free(id), 2;
    if (!root) {
        // Not a FlashPix file: what the probe recorded is not this file's fault.
        if (!had_error)
            err_clear();
        lib_free(id);
        stream_seek(file, 0, SEEK_SET);
        return 1;
    }
    fpx_file *f = (fpx_file *)lib_calloc_or_fail(1, sizeof(fpx_file));
    if (!f) {
        cfb_close_storage(root);
        lib_free(id);
        return 2;
    }
    f->identity = id;
    f->root = root;
    f->name = lib_strdup(name ? name : "");
    if (!f->name || !open_contents(f) || !describe(f)) {
        if (!f->name)
            err_no_memory();
        free_file(f);   // the registry closes the stream
        return 2;
    }
    f->s = file;
    image_source *s = new_source(f, cmap, space);
    if (!s) {
        f->s = nullptr;
        free_file(f);
        return 2;
    }
    f->next = open_files;
    open_files = f;
    *out = s;
    return 0;
}

int fpx_image_register(void)
{
    open_files = nullptr;
    return image_handler_register(".fpx-format", IMAGE_KIND_FILE, fpx_image_open);
}
