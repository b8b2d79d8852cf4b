// The ".fpx-format" and "flashpix" file devices: each page becomes a FlashPix file with one image
// object whose pyramid runs from the page down to a single tile, every level in 64 x 64 JPEG
// tiles sharing one table set, with the format's property sets, summary information carrying a
// thumbnail, and the class-identification streams.
//
// Rows go down the pyramid as they arrive: each pair of rows of a level averages into one row of
// the next (an odd last row with itself), and each level codes its rows in pieces of a tile row
// (64 rows, or one MCU row when restart intervals are on, the pieces then joined by restart
// markers), writing a tile row's tiles once its pieces are complete.  A level never holds more
// than one piece of rows and one tile row of coded pieces.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pfvra/cfb/cfb.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fpx/fpx.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/filedev.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jpeg/jpeg_info.h"

#define TILE 64

struct fpx_piece {
    u8 *data;
    u32 size;
};

struct fpx_level {
    i32 width, height, across, number;
    u32 *queue;                // rows_per_piece rows by tile column: see queued_row
    i32 queued;
    i32 half;                  // the last row queued is the first of a pair not yet averaged
    u32 *avg;                  // the next level's row made of the last pair (while there is one)
    i32 pieces;                // pieces coded for the current tile row
    i32 tile_row;
    fpx_piece *coded;          // across x pieces_per_tile
    cfb_storage *storage;
    cfb_stream *data, *header;
    u8 *table;                 // 36 + 16 per tile
    i32 tiles;
};

struct fpx_device : file_device {
    i32 space;                 // 0 opacity only, 1 monochrome, 2 PhotoYCC, 3 NIF RGB
    i32 channels;
    u32 words[4];
    i32 opacity;
    i32 h, v;                  // chroma subsampling
    i32 rows_per_piece;
    jpeg_info *set;
    u8 *tables;                // the abbreviated table stream
    u32 tables_size;
    fpx_level *levels;
    i32 level_count;
    i32 thumb_level, thumb_step, thumb_w, thumb_h, thumb_rows;
    u32 *thumb;
    cfb_storage *root, *object;
    char *title, *author, *copyright, *software;
};

// ---- parameters ----

static const char *text_param(const char *name)
{
    const char *t = nullptr;
    if (!pri_get_param(name, &t, nullptr) || !t)
        return nullptr;
    return t;
}

// A text parameter kept for the pages (pool copy); 1, or 0 when the copy failed.
static int keep_text(const char *name, char **out)
{
    const char *t = text_param(name);
    if (t && !(*out = lib_strdup(t)))
        return err_no_memory(), 0;
    return 1;
}

// Whitespace-separated integers 0..255 in the usual notations.
static int parse_numbers(const char *name, const char *text, u32 *out, u32 max, u32 *count)
{
    *count = 0;
    for (const char *p = text;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            p++;
        if (!*p)
            return 1;
        char *end;
        unsigned long v = strtoul(p, &end, 0);
        if (end == p || v > 255 || *p == '-' || *p == '+' ||
            (*end && *end != ' ' && *end != '\t' && *end != '\n' && *end != '\r'))
            return err_issue_ss(FPX_ERR_TABLE_VALUE, name, text), 0;
        if (*count < max)
            out[(*count)++] = (u32)v;
        p = end;
    }
}

static int custom_quant(jpeg_info *set, const char *name, int slot)
{
    const char *t = text_param(name);
    if (!t)
        return 1;
    u32 v[64], n;
    if (!parse_numbers(name, t, v, 64, &n))
        return 0;
    if (n < 64)
        return err_issue_s(FPX_ERR_TABLE_COUNT, name), 0;
    u16 q[64];
    for (int i = 0; i < 64; i++)
        q[i] = (u16)(v[i] ? v[i] : 1);
    u16 *copy = jpeg_quant_table_dup(q);
    if (!copy)
        return 0;
    lib_free(set->quant[slot]);
    set->quant[slot] = copy;
    return 1;
}

static int custom_huffman(u8 **slot, const char *name)
{
    const char *t = text_param(name);
    if (!t)
        return 1;
    u32 v[16 + 256], n;
    if (!parse_numbers(name, t, v, 16 + 256, &n))
        return 0;
    u32 symbols = 0;
    for (u32 i = 0; i < 16 && i < n; i++)
        symbols += v[i];
    if (n < 16 || n < 16 + symbols || symbols == 0 || symbols > 256)
        return err_issue_s(FPX_ERR_TABLE_COUNT, name), 0;
    u8 table[16 + 256];
    for (u32 i = 0; i < 16 + symbols; i++)
        table[i] = (u8)v[i];
    u8 *copy = jpeg_huff_table_dup(table);
    if (!copy)
        return 0;
    lib_free(*slot);
    *slot = copy;
    return 1;
}

static int read_colour(fpx_device *d)
{
    const char *cs = text_param("output_color_space");
    static const struct {
        const char *name;
        i32 space, render;
    } k_spaces[] = {{"rgb", 3, CSC_RGB_NIF}, {"yc1c2", 2, CSC_YC1C2}, {"monochrome", 1, CSC_MONO_NIF}, {"opacity", 0, CSC_LAB}};
    i32 k = cs ? -1 : 0;
    for (i32 i = 0; cs && i < 4; i++)
        if (strcmp(cs, k_spaces[i].name) == 0)
            k = i;
    if (k < 0)
        return err_issue_s(FPX_ERR_COLOUR_SPACE, "output_color_space"), 0;
    d->space = k_spaces[k].space;
    d->rec.render_space = k_spaces[k].render;
    const char *alpha = text_param("output_alpha");
    int associated = alpha && strcmp(alpha, "associated") == 0;
    u32 s = (u32)d->space << 16;
    if (d->space == 0) {
        d->channels = 1;
        d->words[0] = s | 0x7FFE;
        d->opacity = 1;
    } else if (d->space == 1) {
        d->channels = 1;
        d->words[0] = s;
    } else {
        d->channels = 3;
        for (u32 i = 0; i < 3; i++)
            d->words[i] = s | i;
    }
    if (associated && d->space != 0) {
        for (i32 i = 0; i < d->channels; i++)
            d->words[i] |= 0x8000;
        d->words[d->channels++] = s | 0x7FFE;
        d->opacity = 1;
    }
    return 1;
}

static int read_subsampling(fpx_device *d)
{
    f64 h = 1, v = 1;
    pri_get_param("h_subsampling", nullptr, &h);
    pri_get_param("v_subsampling", nullptr, &v);
    if (h != 1 && h != 2)
        return err_issue_sg(FPX_ERR_SUBSAMPLING, "h_subsampling", h), 0;
    if (v != 1 && v != 2)
        return err_issue_sg(FPX_ERR_SUBSAMPLING, "v_subsampling", v), 0;
    if (v > h)
        return err_issue_sgg(FPX_ERR_SUBSAMPLING_ORDER, "v_subsampling", v, h), 0;
    int colour = d->space >= 2;
    d->h = colour ? (i32)h : 1;
    d->v = colour ? (i32)v : 1;
    f64 restart = 0;
    pri_get_param("restart_interval", nullptr, &restart);
    d->rows_per_piece = restart > 0.01 ? 8 * d->v : TILE;
    return 1;
}

// The table set shared by all tiles: one component per channel in one scan; the luminance and
// opacity components sampled h x v on tables 0, the chrominance ones 1 x 1 on tables 1 (tables 0
// when there are fewer than three channels, without subsampling, or for NIF RGB).
// The coder's samples: three NIF RGB channels are RGB that it codes as YCbCr; everything else
// (PhotoYCC, monochrome, and four channels, whose RGB the device turns into YCbCr itself) goes
// in as it is coded.
static jpeg_samples tile_samples(const fpx_device *d)
{
    return d->space == 3 && d->channels == 3 ? JPEG_SAMPLES_RGB : JPEG_SAMPLES_CODED;
}

static int build_tables(fpx_device *d)
{
    jpeg_info *set = d->set = jpeg_info_new(TILE, d->rec.quality, 0, 1, 0);
    if (!set)
        return 0;
    set->height = d->rows_per_piece;
    set->components = set->scan_components = d->channels;
    int own_chroma = d->channels >= 3 && d->h > 1 && d->space != 3;
    for (int i = 0; i < d->channels; i++) {
        jpeg_component *k = &set->component[i];
        int chroma = i == 1 || i == 2;
        if (d->channels == 2)
            chroma = 0;
        k->id = i;
        k->h_samp = chroma ? 1 : d->h;
        k->v_samp = chroma ? 1 : d->v;
        k->quant_table = k->ac_table = k->dc_table = chroma && own_chroma ? 1 : 0;
        set->scan_order[i] = i;
    }
    set->restart_interval = d->rows_per_piece == TILE ? 0 : (u16)(TILE / (8 * d->h));
    set->Se = 63;
    set->card_color_transform = d->space == 3;
    set->alpha_component = d->opacity;
    u16 q[64];
    jpeg_quality_table(q, d->rec.quality);
    for (int slot = 0; slot < 2; slot++) {
        lib_free(set->quant[slot]);
        if (!(set->quant[slot] = jpeg_quant_table_dup(q)))
            return 0;
    }
    if (!custom_quant(set, "jpeg_luma_q", 0) || !custom_quant(set, "jpeg_chroma_q", 1) ||
        !custom_huffman(&set->dc_huff[0], "jpeg_luma_hdc") || !custom_huffman(&set->ac_huff[0], "jpeg_luma_hac") ||
        !custom_huffman(&set->dc_huff[1], "jpeg_chroma_hdc") || !custom_huffman(&set->ac_huff[1], "jpeg_chroma_hac"))
        return 0;
    if (!jpeg_info_finalise(set))
        return 0;
    // The abbreviated table stream: start of image, the tables, end of image.
    jpeg_compress_struct *e = jpeg_info_encoder(set, tile_samples(d));
    if (!e)
        return 0;
    jpeg_encoder_set_cut(e, 0);
    int ok = jpeg_try_suppress_tables(e, 0) && jpeg_try_write_tables(e) &&
             jpeg_encoder_take_output(e, &d->tables, &d->tables_size);
    jpeg_encoder_release(e);
    return ok;
}

static int plan_pyramid(fpx_device *d)
{
    i32 w = d->rec.width, h = d->rec.height, n = 1;
    while (w > TILE || h > TILE) {
        w = (w + 1) / 2, h = (h + 1) / 2;
        n++;
    }
    d->levels = (fpx_level *)lib_calloc_or_fail((u32)n, sizeof(fpx_level));
    if (!d->levels)
        return 0;
    d->level_count = n;
    w = d->rec.width, h = d->rec.height;
    i32 best = -1, best_distance = 0;
    for (i32 k = 0; k < n; k++) {
        fpx_level *l = &d->levels[k];
        l->width = w, l->height = h, l->number = n - 1 - k;
        l->across = (w + TILE - 1) / TILE;
        i32 m = w > h ? w : h, s = m / 96, dist = s >= 1 ? m / s - 96 : 96 - m;
        if (best < 0 || dist <= best_distance)
            best = k, best_distance = dist, d->thumb_step = s >= 1 ? s : 1;
        w = (w + 1) / 2, h = (h + 1) / 2;
    }
    d->thumb_level = best;
    fpx_level *t = &d->levels[best];
    d->thumb_w = t->width / d->thumb_step;
    d->thumb_h = t->height / d->thumb_step;
    d->thumb_w = d->thumb_w < 1 ? 1 : d->thumb_w > 96 ? 96 : d->thumb_w;
    d->thumb_h = d->thumb_h < 1 ? 1 : d->thumb_h > 96 ? 96 : d->thumb_h;
    d->thumb = (u32 *)lib_alloc_or_fail((u32)(d->thumb_w * d->thumb_h * 4));
    if (!d->thumb)
        return 0;
    memset(d->thumb, 0xFF, (size_t)d->thumb_w * d->thumb_h * 4);
    return 1;
}

static void free_pieces(fpx_device *d, fpx_level *l)
{
    i32 per_tile = TILE / d->rows_per_piece;
    for (i32 i = 0; l->coded && i < l->across * per_tile; i++) {
        lib_free(l->coded[i].data);
        l->coded[i] = {nullptr, 0};
    }
    l->pieces = 0;
}

static void close_level(fpx_device *d, fpx_level *l)
{
    free_pieces(d, l);
    cfb_close_stream(l->data);
    cfb_close_stream(l->header);
    cfb_close_storage(l->storage);
    l->data = l->header = nullptr;
    l->storage = nullptr;
    lib_free(l->table);
    lib_free(l->queue);
    lib_free(l->avg);
    lib_free(l->coded);
    l->table = nullptr;
    l->queue = l->avg = nullptr;
    l->coded = nullptr;
    l->queued = l->tile_row = l->tiles = l->half = 0;
}

static void fpx_destroy(file_device *dev)
{
    fpx_device *d = (fpx_device *)dev;
    for (i32 k = 0; d->levels && k < d->level_count; k++)
        close_level(d, &d->levels[k]);
    lib_free(d->title);
    lib_free(d->author);
    lib_free(d->copyright);
    lib_free(d->software);
    d->title = d->author = d->copyright = d->software = nullptr;
    lib_free(d->levels);
    d->levels = nullptr;
    jpeg_info_release(d->set);
    d->set = nullptr;
    lib_free(d->tables);
    lib_free(d->thumb);
    d->tables = nullptr;
    d->thumb = nullptr;
}

static int fpx_open(file_device *dev)
{
    fpx_device *d = (fpx_device *)dev;
    return keep_text("title", &d->title) && keep_text("author", &d->author) &&
           keep_text("copyright", &d->copyright) && keep_text("software", &d->software) && read_colour(d) && read_subsampling(d) && build_tables(d) && plan_pyramid(d);
}

// ---- property sets ----

static void software_text(char *out, u32 size)
{
    snprintf(out, size, "%s %f", rip_software_name(), rip_software_number());
}

static cfb_property_set *open_set(cfb_storage *parent, const char *name, const u8 *fmtid, i32 error, const char *arg)
{
    cfb_property_set *set = cfb_open_property_set(parent, name, fmtid);
    if (!set)
        err_issue_s(error, arg);
    return set;
}

static int close_set(cfb_property_set *set, int ok)
{
    return cfb_close_property_set(set) && ok;
}

static int write_global_info(fpx_device *d)
{
    cfb_property_set *s = open_set(d->root, "\005Global Info", fpx_global_info_fmtid, FPX_ERR_GLOBAL_INFO, "\005Global Info");
    if (!s)
        return 0;
    u32 one = 1;
    int ok = cfb_set_u32(s, 1, CFB_VT_I2, 1200) == 0 && cfb_set_vector_u32(s, 0x00010100, &one, 1) == 0 &&
             cfb_set_u32(s, 0x00010101, CFB_VT_UI4, 1) == 0 && cfb_set_u32(s, 0x00010102, CFB_VT_UI4, 0) == 0 &&
             cfb_set_u32(s, 0x00010103, CFB_VT_UI4, 0) == 0;
    return close_set(s, ok);
}

static int write_data_object(fpx_device *d)
{
    cfb_property_set *s =
        open_set(d->root, "\005Data Object 000001", fpx_data_object_fmtid, FPX_ERR_DATA_OBJECT, "\005Data Object 000001");
    if (!s)
        return 0;
    // A unique id: the time, then the first 8 characters of the file name.
    u8 id[16] = {};
    cfb_filetime now;
    cfb_now(&now);
    cfb_put32(id, now.low);
    cfb_put32(id + 4, now.high);
    size_t n = strlen(d->file_name);
    memcpy(id + 8, d->file_name, n < 8 ? n : 8);
    int ok = cfb_set_u32(s, 1, CFB_VT_I2, 1200) == 0 && cfb_set_clsid(s, 0x00010000, id) == 0 &&
             cfb_set_u32(s, 0x00010100, CFB_VT_UI4, 0x00010001) == 0 && cfb_set_u32(s, 0x00010101, CFB_VT_UI4, 0) == 0 &&
             cfb_set_u32(s, 0x10000000, CFB_VT_UI4, (u32)d->rec.height) == 0 &&
             cfb_set_u32(s, 0x10000001, CFB_VT_UI4, (u32)d->rec.width) == 0 &&
             cfb_set_vector_u32(s, 0x00010102, nullptr, 0) == 0;
    return close_set(s, ok);
}

static int write_image_info(fpx_device *d)
{
    cfb_property_set *s = open_set(d->object, "\005Image Info", fpx_image_info_fmtid, FPX_ERR_IMAGE_INFO, "\005Image Info");
    if (!s)
        return 0;
    char sw[128];
    software_text(sw, sizeof sw);
    cfb_filetime now;
    cfb_now(&now);
    int ok = cfb_set_u32(s, 1, CFB_VT_I2, 1200) == 0 && cfb_set_u32(s, 0x21000000, CFB_VT_UI4, 5) == 0 &&
             cfb_set_filetime(s, 0x2300000A, &now) == 0 && cfb_set_wstring(s, 0x21000003, sw, 63) == 0;
    if (ok && d->title)
        ok = cfb_set_wstring(s, 0x23000003, d->title, 495) == 0;
    if (ok && d->copyright)
        ok = cfb_set_wstring(s, 0x22000000, d->copyright, 495) == 0;
    if (ok && d->author)
        ok = cfb_set_wstring(s, 0x22000003, d->author, 495) == 0;
    return close_set(s, ok);
}

static int write_image_contents(fpx_device *d)
{
    cfb_property_set *s = open_set(d->object, "\005Image Contents", fpx_image_contents_fmtid, FPX_ERR_IMAGE_CONTENTS,
                                   "\005 Image Contents");
    if (!s)
        return 0;
    int ok = cfb_set_u32(s, 1, CFB_VT_I2, 1200) == 0 && cfb_set_u32(s, 0x01000000, CFB_VT_UI4, (u32)d->level_count) == 0 &&
             cfb_set_u32(s, 0x01000002, CFB_VT_UI4, (u32)d->rec.width) == 0 &&
             cfb_set_u32(s, 0x01000003, CFB_VT_UI4, (u32)d->rec.height) == 0 &&
             cfb_set_u32(s, 0x01000006, CFB_VT_UI4, 0) == 0 &&
             cfb_set_f32(s, 0x01000005, (f32)(d->rec.width / (d->resolution_x * 25.4))) == 0 &&
             cfb_set_f32(s, 0x01000004, (f32)(d->rec.height / (d->resolution_y * 25.4))) == 0;
    u8 colour[4 * 6];
    cfb_put32(colour, 1);
    cfb_put32(colour + 4, (u32)d->channels);
    for (i32 i = 0; i < d->channels; i++)
        cfb_put32(colour + 8 + 4 * i, d->words[i]);
    for (i32 k = 0; ok && k < d->level_count; k++) {
        const fpx_level *l = &d->levels[k];
        u32 m = 0x02000000 | (u32)l->number << 16, bits = 17;
        ok = cfb_set_u32(s, m, CFB_VT_UI4, (u32)l->width) == 0 && cfb_set_u32(s, m + 1, CFB_VT_UI4, (u32)l->height) == 0 &&
             cfb_set_u32(s, m + 4, CFB_VT_I4, k == 0 ? 0 : 2) == 0 &&
             cfb_set_bytes(s, m + 2, CFB_VT_BLOB, colour, 8 + 4 * (u32)d->channels) == 0 &&
             cfb_set_vector_u32(s, m + 3, &bits, 1) == 0;
    }
    ok = ok && cfb_set_u32(s, 0x03000002, CFB_VT_UI4, 1) == 0 &&
         cfb_set_bytes(s, 0x03010001, CFB_VT_BLOB, d->tables, d->tables_size) == 0;
    return close_set(s, ok);
}

static int close_file(fpx_device *d, int ok);

static int fpx_begin(file_device *dev, int)
{
    fpx_device *d = (fpx_device *)dev;
    u8 cls[16];
    memcpy(cls, fpx_root_class, 16);
    if (!(d->root = cfb_open_path(rip.general_chain, d->write_name, "wb", cls)))
        return err_code() == ERR_NO_MEMORY ? 0 : (err_issue_s(FPX_ERR_CREATE, d->file_name), 0);
    memcpy(cls, fpx_object_store_class, 16);
    int ok = write_global_info(d) && write_data_object(d);
    if (ok && !(d->object = cfb_open_storage(d->root, "Data Object Store 000001", cls)))
        ok = (err_issue_s(FPX_ERR_OBJECT_STORAGE, "Data Object Store 000001"), 0);
    ok = ok && write_image_info(d) && write_image_contents(d);
    memset(d->thumb, 0xFF, (size_t)d->thumb_w * d->thumb_h * 4);
    d->thumb_rows = 0;
    for (i32 k = 0; ok && k < d->level_count; k++) {
        fpx_level *l = &d->levels[k];
        l->queue = (u32 *)lib_alloc_or_fail((u32)(l->across * TILE * d->rows_per_piece * 4));
        l->coded = (fpx_piece *)lib_calloc_or_fail((u32)(l->across * (TILE / d->rows_per_piece)), sizeof(fpx_piece));
        ok = l->queue && l->coded;
        if (ok && k + 1 < d->level_count)
            ok = (l->avg = (u32 *)lib_alloc_or_fail((u32)d->levels[k + 1].width * 4)) != nullptr;
    }
    if (!ok)
        close_file(d, 0);
    return ok;
}

// ---- pixels ----

static u8 mul255(u32 c, u32 a) { return (u8)((c * a + 127) / 255); }

// Two rows of a level into one of the next: 2 x 2 averages (the last odd column the vertical
// pair); with opacity the colours are averaged premultiplied and divided back.
static void average_rows(const fpx_device *d, const u32 *a, const u32 *b, i32 width, u32 *out)
{
    i32 half = (width + 1) / 2, x = 0;
#if defined(__SSE2__)
    // Without opacity, two pixels of the next level at a time: the four bytes of each of the
    // four pixels summed in 16-bit lanes, then rounded and halved twice as below.
    if (!(d->opacity && d->space != 0)) {
        const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
        for (; 2 * x + 3 < width; x += 2) {
            __m128i va = _mm_loadu_si128((const __m128i *)&a[2 * x]), vb = _mm_loadu_si128((const __m128i *)&b[2 * x]);
            __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
            __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
            __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
            __m128i avg = _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
            _mm_storel_epi64((__m128i *)&out[x], _mm_packus_epi16(avg, avg));
        }
    }
#endif
    for (; x < half; x++) {
        const u8 *p[4] = {(const u8 *)&a[2 * x], (const u8 *)&b[2 * x], (const u8 *)&a[2 * x + 1], (const u8 *)&b[2 * x + 1]};
        i32 n = 2 * x + 1 < width ? 4 : 2;
        u8 *o = (u8 *)&out[x];
        u32 round = n == 4 ? 2 : 1, shift = n == 4 ? 2 : 1;
        if (d->opacity && d->space != 0) {
            u32 sa = 0, sc[3] = {0, 0, 0};
            for (i32 i = 0; i < n; i++) {
                sa += p[i][3];
                for (int c = 0; c < 3; c++)
                    sc[c] += mul255(p[i][c], p[i][3]);
            }
            u32 alpha = (sa + round) >> shift;
            for (int c = 0; c < 3; c++) {
                u32 v = (sc[c] + round) >> shift;
                u32 plain = alpha ? (v * 255 + alpha / 2) / alpha : 0;
                o[c] = (u8)(plain > 255 ? 255 : plain);
            }
            o[3] = (u8)alpha;
        } else {
            for (int c = 0; c < 4; c++) {
                u32 s = 0;
                for (i32 i = 0; i < n; i++)
                    s += p[i][c];
                o[c] = (u8)((s + round) >> shift);
            }
        }
    }
}

// The components of one pixel as the coder takes them (bytes 0 .. channels-1): colours
// premultiplied when there is opacity, and for NIF RGB inverted.
static u32 pack_pixel(const fpx_device *d, u32 px)
{
    u8 *p = (u8 *)&px, o[4] = {0, 0, 0, 0};
    if (d->space == 0) {
        o[0] = p[3];
    } else if (d->space == 1) {
        o[0] = d->opacity ? mul255(p[0], p[3]) : p[0];
        o[1] = p[3];
    } else {
        for (int c = 0; c < 3; c++) {
            u8 v = d->opacity ? mul255(p[c], p[3]) : p[c];
            o[c] = d->opacity && d->space == 3 ? (u8)(255 - v) : v;
        }
        o[3] = p[3];
        if (d->opacity && d->space == 3) {
            // Four components are coded as they are: the RGB to YCbCr step of the coder is done here.
            f64 r = o[0], g = o[1], b = o[2];
            f64 y = 0.299 * r + 0.587 * g + 0.114 * b;
            f64 cb = -0.168735892 * r - 0.331264108 * g + 0.5 * b + 128;
            f64 cr = 0.5 * r - 0.418687589 * g - 0.081312411 * b + 128;
            auto clamp = [](f64 v) { return (u8)(v < 0 ? 0 : v > 255 ? 255 : (i32)(v + 0.5)); };
            o[0] = clamp(y), o[1] = clamp(cb), o[2] = clamp(cr);
        }
    }
    u32 out;
    memcpy(&out, o, 4);
    return out;
}

static int create_level_storage(fpx_device *d, fpx_level *l)
{
    char name[32];
    snprintf(name, sizeof name, "Resolution %04d", l->number);
    u8 cls[16];
    memcpy(cls, fpx_resolution_class, 16);
    if (!(l->storage = cfb_open_storage(d->object, name, cls)))
        return err_issue_s(FPX_ERR_LEVEL_STORAGE, name), 0;
    if (!(l->data = cfb_open_stream(l->storage, "Subimage 0000 Data", fpx_tile_data_class)))
        return err_issue_s(FPX_ERR_DATA_STREAM, "Subimage 0000 Data"), 0;
    if (!(l->header = cfb_open_stream(l->storage, "Subimage 0000 Header", fpx_tile_header_class)))
        return err_issue_s(FPX_ERR_HEADER_STREAM, "Subimage 0000 Header"), 0;
    i32 down = (l->height + TILE - 1) / TILE;
    u32 tiles = (u32)(l->across * down);
    if (!(l->table = (u8 *)lib_calloc_or_fail(1, 36 + 16 * tiles)))
        return 0;
    const u32 head[9] = {36, (u32)l->width, (u32)l->height, tiles, TILE, TILE, (u32)d->channels, 36, 16};
    for (int i = 0; i < 9; i++)
        cfb_put32(l->table + 4 * i, head[i]);
    return 1;
}

// Row y of tile column c in the queue: the queue holds a tile column's rows together, TILE
// pixels apart, so that a tile's piece is one block of memory.
static u32 *queued_row(const fpx_device *d, const fpx_level *l, i32 c, i32 y)
{
    return l->queue + ((size_t)c * d->rows_per_piece + (size_t)y) * TILE;
}

// The pixels of tile column c in a row of level l.
static i32 column_width(const fpx_level *l, i32 c) { return l->width - c * TILE < TILE ? l->width - c * TILE : TILE; }

// The next level's row made of rows ya and yb of the queue, tile column by tile column (a
// column's width is even but for the last, so the pairs of pixels are the whole row's).
static void average_queued(fpx_device *d, fpx_level *l, i32 ya, i32 yb)
{
    for (i32 c = 0; c < l->across; c++)
        average_rows(d, queued_row(d, l, c, ya), queued_row(d, l, c, yb), column_width(l, c), l->avg + c * (TILE / 2));
}

// The queued rows as one piece of every tile column of the current tile row.
static int code_piece(fpx_device *d, fpx_level *l)
{
    if (!l->storage && !create_level_storage(d, l))
        return 0;
    i32 rpp = d->rows_per_piece, per_tile = TILE / rpp;
    u32 *buf = (u32 *)lib_alloc_or_fail((u32)(TILE * rpp * 4));
    if (!buf)
        return 0;
    int ok = 1;
    // Colours without opacity go to the coder as they are: a whole tile's piece straight from
    // the queue.
    bool plain = !d->opacity && d->space >= 1;
    for (i32 c = 0; ok && c < l->across; c++) {
        fpx_piece *p = &l->coded[c * per_tile + l->pieces];
        if (plain && l->queued == rpp && (c + 1) * TILE <= l->width) {
            ok = rsw_jpeg_encode_rows(d->set, tile_samples(d), queued_row(d, l, c, 0), TILE, &p->data, &p->size) &&
                 p->size >= 2;
            continue;
        }
        for (i32 y = 0; y < rpp; y++) {
            const u32 *row = queued_row(d, l, c, y < l->queued ? y : l->queued - 1);
            i32 inside = column_width(l, c);
            u32 *o = buf + y * TILE;
            if (plain) {
                memcpy(o, row, (size_t)inside * 4);
            } else {
                for (i32 x = 0; x < inside; x++)
                    o[x] = pack_pixel(d, row[x]);
            }
            for (i32 x = inside; x < TILE; x++)
                o[x] = o[inside - 1];
        }
        ok = rsw_jpeg_encode(d->set, tile_samples(d), buf, &p->data, &p->size) && p->size >= 2;
    }
    lib_free(buf);
    l->queued = 0;
    l->pieces++;
    return ok;
}

// The tile row's tiles: the frame header for 64 rows, then the pieces joined by restart markers
// (the last piece repeated when the page ended early), ending with end of image.
static int write_tiles(fpx_device *d, fpx_level *l)
{
    i32 per_tile = TILE / d->rows_per_piece;
    u8 *header = nullptr;
    u32 header_size = 0;
    i32 saved = d->set->height;
    d->set->height = TILE;
    int ok = jpeg_info_write_header(d->set, &header, &header_size);
    d->set->height = saved;
    u8 subtype[4] = {0, (u8)(d->h << 4 | d->v), (u8)(d->space == 3 ? 1 : 0), 1};
    for (i32 c = 0; ok && c < l->across; c++) {
        i32 tile = l->tile_row * l->across + c;
        u32 offset = (u32)cfb_tell(l->data);
        ok = cfb_write(header, 1, header_size, l->data) == header_size;
        for (i32 j = 0; ok && j < per_tile; j++) {
            const fpx_piece *p = &l->coded[c * per_tile + (j < l->pieces ? j : l->pieces - 1)];
            u8 marker[2] = {0xFF, (u8)(j + 1 < per_tile ? 0xD0 + (j & 7) : 0xD9)};
            ok = cfb_write(p->data, 1, p->size - 2, l->data) == p->size - 2 && cfb_write(marker, 1, 2, l->data) == 2;
        }
        if (!ok) {
            cfb_check_error(l->data);
            break;
        }
        u8 *e = l->table + 36 + 16 * tile;
        cfb_put32(e, offset);
        cfb_put32(e + 4, (u32)cfb_tell(l->data) - offset);
        cfb_put32(e + 8, 2);
        memcpy(e + 12, subtype, 4);
        l->tiles++;
    }
    lib_free(header);
    free_pieces(d, l);
    l->tile_row++;
    return ok;
}

static void sample_thumbnail(fpx_device *d, const fpx_level *l, const u32 *row, i32 y)
{
    if (y % d->thumb_step || d->thumb_rows >= d->thumb_h)
        return;
    u32 *t = d->thumb + (size_t)d->thumb_rows * d->thumb_w;
    for (i32 x = 0; x < d->thumb_w && x * d->thumb_step < l->width; x++)
        t[x] = row[x * d->thumb_step];
    d->thumb_rows++;
}

// A row of level k: queued (and coded with the rows before it once a piece is full); every second
// row, averaged with the one queued before it (a piece holds an even number of rows, so that one
// is still there), goes on to the next level.
static int add_row(fpx_device *d, i32 k, const u32 *row, i32 y)
{
    fpx_level *l = &d->levels[k];
    i32 q = l->queued++;
    for (i32 c = 0; c < l->across; c++)
        memcpy(queued_row(d, l, c, q), row + c * TILE, (size_t)column_width(l, c) * 4);
    if (k == d->thumb_level)
        sample_thumbnail(d, l, row, y);
    int pair = 0;
    if (k + 1 < d->level_count) {
        pair = l->half;
        l->half = !l->half;
        if (pair)
            average_queued(d, l, q - 1, q);
    }
    if (l->queued == d->rows_per_piece && !code_piece(d, l))
        return 0;
    if (l->pieces == TILE / d->rows_per_piece && !write_tiles(d, l))
        return 0;
    return !pair || add_row(d, k + 1, l->avg, y / 2);
}

static int fpx_row(file_device *dev, const u8 *pixels, i32 row)
{
    return add_row((fpx_device *)dev, 0, (const u32 *)pixels, row);
}

// ---- the end of a page ----

static int write_compobj(cfb_storage *parent, const u8 cls[16])
{
    cfb_stream *s = cfb_open_stream(parent, "\001CompObj", nullptr);
    if (!s)
        return 0;
    u8 buf[512];
    u32 n = 0;
    const u8 head[12] = {0x01, 0x00, 0xFE, 0xFF, 0x03, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    memcpy(buf, head, 12);
    memcpy(buf + 12, cls, 16);
    n = 28;
    char id[40];
    snprintf(id, sizeof id, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", cfb_le32(cls), cfb_le16(cls + 4),
             cfb_le16(cls + 6), cls[8], cls[9], cls[10], cls[11], cls[12], cls[13], cls[14], cls[15]);
    const char *texts[3] = {"FlashPix_Object", id, "FlashPix_ProgId"};
    for (const char *t : texts) {
        u32 len = (u32)strlen(t) + 1;
        cfb_put32(buf + n, len);
        memcpy(buf + n + 4, t, len);
        n += 4 + len;
    }
    cfb_put32(buf + n, 0x71B239F4);
    n += 4;
    for (const char *t : texts) {
        u32 len = (u32)strlen(t) + 1;
        cfb_put32(buf + n, 2 * len);
        n += 4;
        for (u32 i = 0; i < len; i++, n += 2)
            cfb_put16(buf + n, (u8)t[i]);
    }
    int ok = cfb_write(buf, 1, n, s) == n || (cfb_check_error(s), 0);
    cfb_close_stream(s);
    return ok;
}

// The thumbnail as a device-independent bitmap (8-bit grey for one- and two-channel spaces,
// else 24-bit), bottom row first, behind its clipboard tags.
static u8 *thumbnail_dib(fpx_device *d, u32 *size)
{
    i32 w = d->thumb_w, h = d->thumb_h, grey = d->space <= 1;
    u32 stride = (u32)((w * (grey ? 8 : 24) + 31) / 32 * 4);
    u32 palette = grey ? 1024 : 0;
    *size = 8 + 40 + palette + stride * (u32)h;
    u8 *b = (u8 *)lib_calloc_or_fail(1, *size);
    if (!b)
        return nullptr;
    csc_converter *c = d->space == 2 ? csc_space_converter(CSC_YC1C2, CSC_RGB_NIF, 0) : nullptr;
    if (d->space == 2 && (!c || !rsw_convert(c, d->thumb, w * h))) {
        csc_release(c);
        lib_free(b);
        return nullptr;
    }
    csc_release(c);
    cfb_put32(b, 0xFFFFFFFF);
    cfb_put32(b + 4, 8);
    u8 *bi = b + 8;
    cfb_put32(bi, 40);
    cfb_put32(bi + 4, (u32)w);
    cfb_put32(bi + 8, (u32)h);
    cfb_put16(bi + 12, 1);
    cfb_put16(bi + 14, grey ? 8 : 24);
    cfb_put32(bi + 20, stride * (u32)h);
    cfb_put32(bi + 24, (u32)(w * 1000 / d->resolution_x));
    cfb_put32(bi + 28, (u32)(h * 1000 / d->resolution_y));
    u8 *px = bi + 40;
    for (u32 i = 0; grey && i < 256; i++)
        px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = (u8)i;
    px += palette;
    for (i32 y = 0; y < h; y++) {
        u8 *row = px + (size_t)(h - 1 - y) * stride;
        for (i32 x = 0; x < w; x++) {
            const u8 *p = (const u8 *)&d->thumb[(size_t)y * w + x];
            auto over_white = [&](u8 v) { return d->opacity ? (u8)(mul255(v, p[3]) + 255 - p[3]) : v; };
            if (d->space == 0)
                row[x] = p[3];
            else if (grey)
                row[x] = over_white(p[0]);
            else
                row[3 * x] = over_white(p[2]), row[3 * x + 1] = over_white(p[1]), row[3 * x + 2] = over_white(p[0]);
        }
    }
    return b;
}

static int write_summary(fpx_device *d, cfb_storage *parent, int with_thumbnail)
{
    cfb_property_set *s = open_set(parent, "\005SummaryInformation", fpx_summary_fmtid, FPX_ERR_SUMMARY, "005SummaryInformation");
    if (!s)
        return 0;
    char sw[128];
    software_text(sw, sizeof sw);
    cfb_filetime now;
    cfb_now(&now);
    // 8-bit texts are limited to what one value of the set holds.
    auto text = [&](u32 id, const char *t) {
        u32 n = (u32)strlen(t);
        n = n > 991 ? 991 : n;
        char buf[992];
        memcpy(buf, t, n);
        buf[n] = 0;
        return cfb_set_bytes(s, id, CFB_VT_LPSTR, buf, n + 1) == 0;
    };
    int ok = cfb_set_u32(s, 1, CFB_VT_I2, 1252) == 0 && cfb_set_filetime(s, 12, &now) == 0 &&
             cfb_set_filetime(s, 13, &now) == 0;
    if (ok && d->title)
        ok = text(2, d->title);
    if (ok && d->author)
        ok = text(4, d->author);
    ok = ok && text(18, d->software ? d->software : sw);
    if (ok && with_thumbnail) {
        u32 size;
        u8 *dib = thumbnail_dib(d, &size);
        ok = dib && cfb_set_bytes(s, 17, CFB_VT_CF, dib, size) == 0;
        lib_free(dib);
    }
    return close_set(s, ok);
}

static int close_file(fpx_device *d, int ok)
{
    for (i32 k = 0; d->levels && k < d->level_count; k++)
        close_level(d, &d->levels[k]);
    ok = cfb_close_storage(d->object) && ok;
    ok = cfb_close_storage(d->root) && ok;
    d->object = d->root = nullptr;
    return ok;
}

static int fpx_end(file_device *dev)
{
    fpx_device *d = (fpx_device *)dev;
    int ok = 1;
    // The odd last rows average with themselves, level by level, then the last pieces go out.
    for (i32 k = 0; ok && k < d->level_count; k++) {
        fpx_level *l = &d->levels[k];
        if (l->half && k + 1 < d->level_count) {
            average_queued(d, l, l->queued - 1, l->queued - 1);
            l->half = 0;
            ok = add_row(d, k + 1, l->avg, d->levels[k + 1].height - 1);
        }
        if (ok && l->queued > 0)
            ok = code_piece(d, l);
        if (ok && l->pieces > 0)
            ok = write_tiles(d, l);
        if (ok) {
            u32 n = 36 + 16 * (u32)((l->width + TILE - 1) / TILE * ((l->height + TILE - 1) / TILE));
            ok = l->header && cfb_write(l->table, 1, n, l->header) == n;
            if (!ok && l->header)
                cfb_check_error(l->header);
        }
    }
    u8 cls[16];
    ok = ok && write_summary(d, d->root, 1) && write_compobj(d->root, fpx_root_class);
    memcpy(cls, fpx_object_store_class, 16);
    ok = ok && write_summary(d, d->object, 0) && write_compobj(d->object, cls);
    return close_file(d, ok);
}

static void fpx_abort(file_device *dev) { close_file((fpx_device *)dev, 1); }

// Pages are 20.48 pixels per mm unless the job names a resolution.
constexpr f64 FPX_DEFAULT_RESOLUTION = 20.48;

static const file_writer fpx_writer = {
    ".fpx-format", "pf%s.fpx", 0, sizeof(fpx_device), CSC_RGB_NIF, 0, 1, 1,
    fpx_open, fpx_begin, fpx_row, fpx_end, fpx_abort, fpx_destroy, 0, FPX_DEFAULT_RESOLUTION,
};
static const file_writer flashpix_writer = {
    "flashpix", "pf%s.fpx", 0, sizeof(fpx_device), CSC_RGB_NIF, 0, 1, 1,
    fpx_open, fpx_begin, fpx_row, fpx_end, fpx_abort, fpx_destroy, 0, FPX_DEFAULT_RESOLUTION,
};

int fpx_device_register(void)
{
    return filedev_register<fpx_writer>(filedev_info_none) && filedev_register<flashpix_writer>(filedev_info_none);
}
