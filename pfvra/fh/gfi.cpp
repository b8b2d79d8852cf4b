// Glyph images: the "gfi" reader of image handler kind 2.  An image block inside a native
// typeface file ("pixels", "scanlines", "width", "height", "alpha", "sample-bits", optional "cs",
// then "data" with "hex" and "binary" chunks) becomes an image source.  Sources are shared per
// file and block offset; the sources of one file share one file record and its stream.
//
// The pixels are decoded once, when the source is first prepared, into 32-bit pixels in the
// render space (samples unpacked to 8 bits, widened to four channels with an opaque alpha when
// the image has none, colour converted); rows are then handed out in any order.  Glyph images are
// small, so holding one decoded copy costs less than re-reading the text for a second consumer.
//
// Ownership: a source owns its converter and decoded pixels; a file record owns the stream, the
// name copy and the identity, and goes with its last source.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/fh/gfnt.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/images.h"
#include "pfvra/images/raster.h"
#include "pfvra/si/card_buffer.h"

#define GFI_MAX_SIDE 8192
#define GFI_MAX_PIXELS (4u << 20)   // glyph images are small: a hostile block asks no more

struct gfi_source;

struct gfi_file {
    gfi_file *next;
    i32 sources;
    stream_id *identity;
    stream *file;
    char *name;
    gfi_source *first;
};

struct gfi_source : image_source {
    gfi_source *next;            // of the same file
    gfi_file *fr;
    i32 offset;
    char offset_text[24];
    i32 data_offset;
    i32 width, height, bits, channels, alpha, space;
    i32 uses;
    u32 *pixels;                 // decoded and converted, null until prepared
    image_description description;
};

static gfi_file *files;

static void file_release(gfi_file *fr)
{
    if (--fr->sources > 0)
        return;
    for (gfi_file **p = &files; *p; p = &(*p)->next)
        if (*p == fr) {
            *p = fr->next;
            break;
        }
    stream_close(fr->file);
    lib_free(fr->identity);
    lib_free(fr->name);
    lib_free(fr);
}

static void gfi_destroy(image_source *src)
{
    gfi_source *s = (gfi_source *)src;
    for (gfi_source **p = &s->fr->first; *p; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            break;
        }
    lib_free(s->pixels);
    gfi_file *fr = s->fr;
    lib_free(s);
    file_release(fr);
}

// ---- the image block ----

// Finds `token`, skipping newlines, numbers and other keywords; another word or the end fails.
static int find(gfnt_reader *r, i32 token)
{
    for (;;) {
        i32 t = gfnt_next(r);
        if (t == token)
            return 1;
        if (t == GFNT_OTHER || t == GFNT_EOF)
            return 0;
    }
}

static int number_after(gfnt_reader *r, i32 token, i64 lo, i64 hi, i32 *out)
{
    i64 v;
    if (!find(r, token) || gfnt_next(r) != GFNT_NUMBER || !gfnt_int(r, &v) || v < lo || v > hi)
        return 0;
    *out = (i32)v;
    return 1;
}

static int read_block(gfi_source *s, i32 *wu, i32 *hu)
{
    gfnt_reader r;
    gfnt_reader_init(&r, s->fr->file, s->fr->name);
    if (!gfnt_seek(&r, s->offset) || !number_after(&r, GK_PIXELS, 1, GFI_MAX_SIDE, &s->width) ||
        !number_after(&r, GK_SCANLINES, 1, GFI_MAX_SIDE, &s->height) ||
        !number_after(&r, GK_WIDTH, 1, 0x7FFFFFFF, wu) || !number_after(&r, GK_HEIGHT, 1, 0x7FFFFFFF, hu) ||
        !find(&r, GK_ALPHA))
        return 0;
    i32 t = gfnt_next(&r);
    if (t != GK_NONE && t != GK_NON_PREMULT)
        return 0;
    s->alpha = t == GK_NON_PREMULT;
    if (!number_after(&r, GK_SAMPLE_BITS, 1, 8, &s->bits) || (s->bits & (s->bits - 1)))
        return 0;
    s->channels = 3, s->space = CSC_LAB;
    t = gfnt_next_skip_lines(&r);
    if (t == GK_CS) {
        t = gfnt_next(&r);
        if (t == GK_RGB)
            s->space = CSC_RGB;
        else if (t == GK_MONO)
            s->channels = 1, s->space = CSC_MONO;
        else if (t == GK_NONE)
            s->channels = 0, s->space = 0;
        else if (t != GK_LAB)
            return 0;
        if (s->channels == 0 && !s->alpha)
            return 0;
        t = gfnt_next_skip_lines(&r);
    }
    if (t != GK_DATA)
        return 0;
    if ((u64)s->width * (u64)s->height > GFI_MAX_PIXELS)
        return 0;
    s->data_offset = r.line_offset;
    return !r.failed;
}

// ---- the pixel data ----

struct chunk_reader {
    stream *file;
    i32 mode;      // 0 between chunks, 1 hex, 2 binary
    i64 left;
};

static int skip_space_line(stream *f)
{
    int c;
    while ((c = stream_getc(f)) == ' ' || c == '\t') {
    }
    return c == '\n';
}

// The chunk header: "hex" or "binary", a count above 0, the end of the line.
static int chunk_start(chunk_reader *c)
{
    int ch;
    while ((ch = stream_getc(c->file)) == ' ' || ch == '\t' || ch == '\n') {
    }
    char word[8];
    i32 n = 0;
    for (; ch != EOF && ch != ' ' && ch != '\t' && ch != '\n'; ch = stream_getc(c->file))
        if (n < 7)
            word[n++] = (char)ch;
        else
            return 0;
    word[n] = 0;
    if (strcmp(word, "hex") == 0)
        c->mode = 1;
    else if (strcmp(word, "binary") == 0)
        c->mode = 2;
    else
        return 0;
    while (ch == ' ' || ch == '\t')
        ch = stream_getc(c->file);
    i64 count = 0;
    bool digits = false;
    for (; ch >= '0' && ch <= '9'; ch = stream_getc(c->file)) {
        count = count * 10 + (ch - '0');
        digits = true;
        if (count > 0x7FFFFFFF)
            return 0;
    }
    while (ch == ' ' || ch == '\t')
        ch = stream_getc(c->file);
    if (!digits || count <= 0 || ch != '\n')
        return 0;
    c->left = count;
    return 1;
}

static int hex_value(int ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

static int read_bytes(chunk_reader *c, u8 *out, i32 n)
{
    for (i32 i = 0; i < n;) {
        if (c->left == 0 && !chunk_start(c))
            return 0;
        if (c->mode == 2) {
            i32 k = (i32)(c->left < n - i ? c->left : n - i);
            if ((i32)stream_read(out + i, 1, (u32)k, c->file) != k)
                return 0;
            c->left -= k, i += k;
            continue;
        }
        // Hex: two digits a byte, blanks and line ends among them counted but skipped.
        int high = -1;
        while (c->left > 0 && i < n) {
            int ch = stream_getc(c->file);
            c->left--;
            if (ch == ' ' || ch == '\t' || ch == '\n')
                continue;
            int v = hex_value(ch);
            if (v < 0)
                return 0;
            if (high < 0) {
                high = v;
                continue;
            }
            out[i++] = (u8)(high << 4 | v);
            high = -1;
        }
        if (high >= 0) {
            // The second digit lies in the next chunk.
            if (c->left == 0 && !chunk_start(c))
                return 0;
            if (c->mode != 1)
                return 0;
            int v;
            do {
                int ch = stream_getc(c->file);
                c->left--;
                v = ch == ' ' || ch == '\t' || ch == '\n' ? -2 : hex_value(ch);
            } while (v == -2 && c->left > 0);
            if (v < 0)
                return 0;
            out[i++] = (u8)(high << 4 | v);
        }
    }
    return 1;
}

// Unpacks one file row into 32-bit pixels: colour channels in bytes 0..2, alpha in byte 3.
static void unpack_row(const gfi_source *s, const u8 *in, u8 *out)
{
    i32 per = s->channels + s->alpha, bits = s->bits, maxv = (1 << bits) - 1;
    for (i32 x = 0; x < s->width; x++) {
        u8 v[4] = {0, 0, 0, 255};
        for (i32 k = 0; k < per; k++) {
            u64 bit = ((u64)x * (u64)per + (u64)k) * (u64)bits;
            u32 sample = (u32)(in[bit >> 3] >> (8 - bits - (bit & 7))) & (u32)maxv;
            u8 b = (u8)(sample * 255 / (u32)maxv);
            if (s->alpha && k == 0)
                v[3] = b;
            else
                v[k - s->alpha] = b;
        }
        if (s->channels == 1)
            v[1] = v[2] = v[0];
        memcpy(out + 4 * (size_t)x, v, 4);
    }
}

static int decode(gfi_source *s)
{
    stream *f = s->fr->file;
    if (stream_seek(f, s->data_offset, SEEK_SET) != 0)
        return err_issue_sd(ERR_GFNT_SEEK, s->fr->name, s->data_offset), 0;
    // The line with "data" (its last word), then a line "[".
    char line[GFNT_LINE_MAX + 1];
    i32 n = 0;
    int ch;
    while ((ch = stream_getc(f)) != EOF && ch != '\n' && n < GFNT_LINE_MAX)
        line[n++] = (char)ch;
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
        n--;
    bool data = ch == '\n' && n >= 4 && memcmp(line + n - 4, "data", 4) == 0 &&
                (n == 4 || line[n - 5] == ' ' || line[n - 5] == '\t');
    if (!data || stream_getc(f) != '[' || !skip_space_line(f))
        return err_issue_s(ERR_GFNT_NO_DATA, s->fr->name), 0;
    u32 row_bytes = (u32)(((u64)(s->channels + s->alpha) * (u64)s->bits * (u64)s->width + 7) / 8);
    u8 *row = (u8 *)lib_alloc_or_fail(row_bytes);
    u32 *px = (u32 *)lib_alloc_or_fail((u32)s->width * (u32)s->height * 4u);
    csc_converter *c = s->space ? csc_to_render_converter(s->space, nullptr) : nullptr;
    int ok = row && px && (c || !s->space);
    chunk_reader cr = {f, 0, 0};
    for (i32 y = 0; ok && y < s->height; y++) {
        u8 *out = (u8 *)(px + (size_t)y * (size_t)s->width);
        if (!read_bytes(&cr, row, (i32)row_bytes)) {
            err_issue_sdd(ERR_GFNT_ROW, s->fr->name, y, s->data_offset);
            ok = 0;
            break;
        }
        unpack_row(s, row, out);
        if (c && !csc_is_identity(c)) {
            i32 n = csc_input_channels(c);
            const u8 *in[3] = {out, out + 1, out + 2};
            u8 *o[3] = {out, out + 1, out + 2};
            ok = (n == 1 || n == 3) && csc_output_channels(c) <= 3 && csc_convert(c, s->width, in, o, 4, 4);
        }
    }
    csc_release(c);
    lib_free(row);
    if (!ok) {
        lib_free(px);
        return 0;
    }
    s->pixels = px;
    return 1;
}

// ---- the source's operations ----

static int gfi_info(image_source *src, image_description *out)
{
    *out = ((gfi_source *)src)->description;
    return 1;
}

static int gfi_use_begin(image_source *src, const image_description *)
{
    ((gfi_source *)src)->uses++;
    return 1;
}

static int gfi_prepare(image_source *src, image_description *out)
{
    gfi_source *s = (gfi_source *)src;
    if (!s->pixels && !decode(s))
        return 0;
    *out = s->description;
    return 1;
}

static int gfi_use_end(image_source *src)
{
    gfi_source *s = (gfi_source *)src;
    if (s->uses > 0)
        s->uses--;
    return 1;
}

static card_buffer *gfi_get_row(image_source *src, i32 row, i32 first, i32 count, i32)
{
    gfi_source *s = (gfi_source *)src;
    if (row < 0 || row >= s->height || first < 0 || count < 0 || first > s->width - count)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    if (!s->pixels && !decode(s))
        return nullptr;
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (!b)
        return nullptr;
    memcpy(b->data, s->pixels + (size_t)row * (size_t)s->width + (size_t)first, (size_t)count * 4);
    return b;
}

static const image_source_ops gfi_ops = {
    gfi_info, gfi_use_begin, gfi_prepare, image_no_properties, gfi_use_end,
    image_nothing, image_clone_count, gfi_destroy, gfi_get_row, image_no_leaf,
};

// ---- opening ----

static int new_source(image_source **out, gfi_file *fr, i32 offset, const char *text)
{
    gfi_source *s = (gfi_source *)lib_calloc_or_fail(1, sizeof(gfi_source));
    if (!s)
        return 0;
    s->refcount = 1;
    s->ops = &gfi_ops;
    s->fr = fr;
    s->name = fr->name;
    s->offset = offset;
    snprintf(s->offset_text, sizeof s->offset_text, "%s", text);
    i32 wu = 1, hu = 1;
    if (!read_block(s, &wu, &hu)) {
        lib_free(s);
        if (!err_pending() || err_code() == ERR_GFNT_LONG_LINE)
            err_clear(), err_issue_ss(ERR_GFNT_IMAGE_BLOCK, fr->name, text);
        return 0;
    }
    image_description &d = s->description;
    image_description_init(&d, s->width, s->height);
    d.pixels_per_mm_x = s->width * 8192.0 / wu;
    d.pixels_per_mm_y = s->height * 8192.0 / hu;
    d.flags = s->channels ? 5 : 1;
    d.row_order = 1;
    d.color_space = s->space;
    d.rows_per_block = d.columns_per_block = 1;
    d.type_name = "Quintrel";
    d.bits_per_pixel = s->bits * (s->channels + s->alpha);
    d.num_channels = s->channels + s->alpha;
    fr->sources++;
    s->next = fr->first;
    fr->first = s;
    *out = s;
    return 1;
}

static int gfi_open(image_source **out, stream *file, const char *name, const char *extra, csc_converter *, int)
{
    const char *text = extra ? extra : "";
    char *end;
    long offset = strtol(text, &end, 0);
    int had_error = err_pending();
    stream_id *id = stream_info(file);
    if (!id) {
        err_issue_ss(ERR_GFNT_IMAGE_BLOCK, name ? name : "", text);
        return 2;
    }
    if (end == text || offset < 0 || offset > 0x7FFFFFFF) {
        lib_free(id);
        return err_issue_ss(ERR_GFNT_IMAGE_BLOCK, name ? name : "", text), 2;
    }
    for (gfi_file *fr = files; fr; fr = fr->next)
        if (!stream_info_differs(fr->identity, id)) {
            lib_free(id);
            for (gfi_source *s = fr->first; s; s = s->next)
                if (s->offset == (i32)offset) {
                    s->refcount++;
                    *out = s;
                    stream_close(file);
                    return 0;
                }
            fr->sources++;   // held while the new source is made
            int ok = new_source(out, fr, (i32)offset, text);
            file_release(fr);
            if (ok)
                stream_close(file);
            return ok ? 0 : 2;   // on failure the registry closes the stream
        }
    char head[4];
    if (stream_seek(file, 0, SEEK_SET) != 0 || stream_read(head, 1, 4, file) != 4 || memcmp(head, "GFNT", 4) != 0) {
        lib_free(id);
        if (!had_error)
            err_clear();
        stream_seek(file, 0, SEEK_SET);
        return 1;
    }
    gfi_file *fr = (gfi_file *)lib_calloc_or_fail(1, sizeof(gfi_file));
    if (!fr || !(fr->name = lib_strdup(name ? name : ""))) {
        lib_free(fr);
        lib_free(id);
        return err_no_memory(), 2;
    }
    fr->identity = id;
    fr->file = file;
    if (!new_source(out, fr, (i32)offset, text)) {
        lib_free(fr->name);
        lib_free(fr->identity);
        lib_free(fr);
        return 2;   // the registry closes the stream
    }
    fr->next = files;
    files = fr;
    return 0;
}

int gfi_image_register(void)
{
    files = nullptr;
    return image_handler_register("gfi", IMAGE_KIND_GLYPH, gfi_open);
}
