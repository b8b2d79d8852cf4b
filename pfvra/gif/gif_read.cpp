// The GIF reader: the signature probe, the walk through the blocks to the wanted image (colour
// tables, graphic control and comment extensions, image descriptors), the source's ten operations
// and the list of open sources that lets a second open of the same image share it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/gif/gif_private.h"
#include "pfvra/images/images.h"
#include "pfvra/images/raster.h"

// Opens one numbered image of a GIF file as an image source and hands out its rows. Opening checks
// the signature, then takes a reference on a matching source in open_sources or builds a new one,
// whose walk through the blocks records where the palette, the image data and the first comment
// lie. Decoding waits until the source is prepared. Rows then come straight from the LZW decoder
// or, once `whole` is set, from a raster image holding the complete picture. Users of a shared
// source share its stream, decoder and flags.
static gif_source *open_sources;

// Low byte first: the bytes 0x40 0x01 give 0x0140, which is 320.
static u32 le16(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8; }

// Always returns 0, so callers can pass it on as their own failure. An error of the stream itself
// takes precedence; GIF_ERR_SHORT is issued only when there is none.
static int short_file(gif_source *s)
{
    if (!stream_check_error(s->file))
        err_issue_s(GIF_ERR_SHORT, s->name);
    return 0;
}

static int read_bytes(gif_source *s, u8 *buf, u32 n)
{
    return stream_read(buf, 1, n, s->file) == n || short_file(s);
}

// Reads the bytes instead of seeking over them, so a file that ends inside the skipped part fails
// here. A colour table of 256 entries, 768 bytes, takes three rounds.
static int skip_bytes(gif_source *s, u32 n)
{
    u8 buf[256];
    while (n > 0) {
        u32 k = n < sizeof buf ? n : (u32)sizeof buf;
        if (!read_bytes(s, buf, k))
            return 0;
        n -= k;
    }
    return 1;
}

// Skips data sub-blocks up to and including the empty one.
static int skip_sub_blocks(gif_source *s)
{
    for (;;) {
        u8 n;
        if (!read_bytes(s, &n, 1))
            return 0;
        if (n == 0)
            return 1;
        if (!skip_bytes(s, n))
            return 0;
    }
}

// ---- the walk to the wanted image ----

static int read_extension(gif_source *s, i32 *images)
{
    u8 label, n, data[256];
    if (!read_bytes(s, &label, 1))
        return 0;
    if (label == 0xF9) {
        if (!read_bytes(s, &n, 1))
            return 0;
        if (n && !read_bytes(s, data, n))
            return 0;
        // A shorter block leaves the transparency as it was.
        if (n >= 4) {
            s->transparent = data[0] & 1;
            s->transparent_index = data[3];
        }
        // A length of 0 was already the closing empty sub-block; skipping further would swallow
        // the blocks after it.
        return n == 0 || skip_sub_blocks(s);
    }
    // Plain text takes a number among the images, so asking for that number fails here and does
    // not yield the next picture.
    if (label == 0x01 && ++*images == s->image_number)
        return err_issue_s(GIF_ERR_PLAIN_TEXT, s->name), 0;
    // This is the length byte of the comment's first sub-block, where gif_properties starts. The
    // walk stops at the wanted image, so a comment after it is not recorded.
    if (label == 0xFE && s->comment_pos < 0)
        s->comment_pos = stream_tell(s->file);
    return skip_sub_blocks(s);
}

// The wanted image's descriptor has been read: its colour table, data and description.
static int take_image(gif_source *s, const u8 *d, i32 global_pos, i32 global_count)
{
    // For a local table scan_file has already set the palette. Otherwise the global one serves,
    // and its position is -1 when the file has none.
    if (!(d[8] & 0x80)) {
        s->palette_pos = global_pos;
        s->palette_count = global_count;
    }
    if (s->palette_pos < 0)
        return err_issue_sd(GIF_ERR_NO_PALETTE, s->name, s->image_number), 0;
    s->data_pos = stream_tell(s->file);
    i32 w = (i32)le16(d + 4), h = (i32)le16(d + 6);
    if (w == 0 || h == 0)
        return err_issue_sddd(GIF_ERR_SIZE, s->name, s->image_number, w, h), 0;
    s->interlaced = (d[8] & 0x40) != 0;
    // Interlaced rows are stored in passes (0, 8, 16 and so on first), so they cannot be handed
    // out in order during decoding.
    if (s->interlaced)
        s->whole = 1;
    f64 aspect = s->description.pixels_per_mm_y;   // kept there by the screen descriptor
    image_description_init(&s->description, w, h);
    s->description.pixels_per_mm_y = aspect;
    s->description.flags = IMAGE_FROM_READER | (s->transparent ? IMAGE_ALPHA | IMAGE_BILEVEL : 0);
    s->description.row_order = 0;
    s->description.color_space = CSC_RGB;
    s->description.type_name = "GIF";
    s->description.bits_per_pixel = 8;
    s->description.num_channels = 1;
    return 1;
}

// Expects the stream just past the six signature bytes, where the screen descriptor begins. Leaves
// it at the wanted image's data.
static int scan_file(gif_source *s)
{
    u8 screen[7];
    if (!read_bytes(s, screen, 7))
        return 0;
    // An aspect byte of 49 gives (49 + 15) / 64 = 1, square pixels; 0 also counts as 1. 255 would
    // give about 4.2 and is held to 4.
    f64 ratio = screen[6] ? (screen[6] + 15) / 64.0 : 1;
    s->description.pixels_per_mm_y = (ratio < 4 ? ratio : 4) * IMAGE_DEFAULT_RESOLUTION;
    i32 global_pos = -1, global_count = 0;
    if (screen[4] & 0x80) {
        global_pos = stream_tell(s->file);
        global_count = 2 << (screen[4] & 7);
        if (!skip_bytes(s, 3 * (u32)global_count))
            return 0;
    }
    for (i32 images = 0;;) {
        u8 b;
        if (!read_bytes(s, &b, 1))
            return 0;
        if (b == 0x21) {
            if (!read_extension(s, &images))
                return 0;
        } else if (b == 0x2C) {
            u8 d[9];
            if (!read_bytes(s, d, 9))
                return 0;
            images++;
            // Forgets the local table of an image passed over; take_image would otherwise use it
            // for an image without one.
            s->palette_pos = -1;
            if (d[8] & 0x80) {
                s->palette_pos = stream_tell(s->file);
                s->palette_count = 2 << (d[8] & 7);
                if (!skip_bytes(s, 3 * (u32)s->palette_count))
                    return 0;
            }
            if (images == s->image_number)
                return take_image(s, d, global_pos, global_count);
            // One byte of LZW code size stands before the data sub-blocks.
            if (!skip_bytes(s, 1) || !skip_sub_blocks(s))
                return 0;
            // A graphic control extension applies only to the image that follows it.
            s->transparent = 0;
        } else if (b == 0x3B) {
            return err_issue_s(GIF_ERR_NO_IMAGE, s->name), 0;
        } else {
            char text[8];
            snprintf(text, sizeof text, "0x%02X", b);
            return err_issue_ss(GIF_ERR_BLOCK, s->name, text), 0;
        }
    }
}

// ---- the source's operations ----

static void free_source(gif_source *s)
{
    gif_decoder_free(s);
    raster_image_release(s->raster);
    csc_release(s->cmap);
    if (s->file)
        stream_close(s->file);
    lib_free(s->identity);
    lib_free(s->file_name);
    lib_free(s);
}

// The source leaves the list before it is freed, so a later open cannot find a dangling entry.
static void gif_destroy(image_source *src)
{
    gif_source *s = (gif_source *)src;
    for (gif_source **p = &open_sources; *p; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            break;
        }
    free_source(s);
}

static int gif_info(image_source *src, image_description *out)
{
    *out = ((gif_source *)src)->description;
    return 1;
}

// A second use at the same time, or random access, needs rows that the sequential decoder may
// already have passed, so the image is then decoded whole.
static int gif_use_begin(image_source *src, const image_description *request)
{
    gif_source *s = (gif_source *)src;
    s->uses++;
    if (request && request->jpeg_quality > s->quality)
        s->quality = request->jpeg_quality;
    if (s->uses > 1 || (request && (request->flags & IMAGE_RANDOM)))
        s->whole = 1;
    return 1;
}

// Can be called repeatedly: an existing decoder or raster image is kept. The block size in the
// description comes from the raster image when there is one.
static int gif_prepare(image_source *src, image_description *out)
{
    gif_source *s = (gif_source *)src;
    if (!s->raster && !s->lzw && !gif_decoder_start(s))
        return 0;
    if (s->whole && !s->raster && !gif_decode_whole(s))
        return 0;
    *out = s->description;
    if (s->raster)
        raster_image_strip_rows(s->raster, &out->rows_per_block, &out->columns_per_block);
    return 1;
}

static int gif_use_end(image_source *src)
{
    gif_source *s = (gif_source *)src;
    if (s->uses > 0)
        s->uses--;
    // After the last use a row decoder is dropped, so the next use starts again from the first
    // row. A raster image stays for later uses, and an interlaced image keeps `whole`.
    if (s->uses == 0 && !s->raster) {
        gif_decoder_free(s);
        s->quality = 0;
        if (!s->interlaced)
            s->whole = 0;
    }
    return 1;
}

static int gif_rows_done(image_source *src)
{
    gif_source *s = (gif_source *)src;
    return s->raster ? raster_image_flush(s->raster) : 1;
}

static card_buffer *gif_get_row(image_source *src, i32 row, i32 first, i32 count, i32 direction)
{
    gif_source *s = (gif_source *)src;
    // Another use may have set `whole` since this one was prepared; the switch to the raster image
    // then happens here.
    if (!s->raster && s->whole) {
        image_description d;
        if (!gif_prepare(s, &d))
            return nullptr;
    }
    if (s->raster)
        return raster_image_strip(s->raster, row, first, count, direction, nullptr);
    return gif_row_segment(s, row, first, count);
}

// The first comment's sub-blocks as "comment_01" ... "comment_99", then the palette's size.
static int gif_properties(image_source *src, image_property_fn visit, void *user)
{
    gif_source *s = (gif_source *)src;
    if (s->comment_pos >= 0) {
        // The image data is read from the same stream, so its position is put back after the
        // comment, also on failure.
        i32 here = stream_tell(s->file);
        int ok = stream_seek(s->file, s->comment_pos, SEEK_SET) == 0 || short_file(s);
        for (int i = 1; ok; i++) {
            u8 n;
            char text[256], name[24];
            ok = read_bytes(s, &n, 1);
            if (!ok || n == 0)
                break;
            // The length is at most 255, so the closing zero fits in `text`. Sub-blocks after the
            // 99th are read but not reported.
            ok = read_bytes(s, (u8 *)text, n);
            text[n] = 0;
            snprintf(name, sizeof name, "comment_%02d", i);
            if (ok && i <= 99 && !visit(user, name, text, 0.0))
                ok = 0;
        }
        stream_seek(s->file, here, SEEK_SET);
        if (!ok)
            return 0;
    }
    return visit(user, "palette_num_components", nullptr, s->palette_count) &&
           visit(user, "palette_num_channels", nullptr, 3.0);
}

// The entries are matched by position, so their order must follow the members of image_source_ops.
static const image_source_ops gif_ops = {
    gif_info, gif_use_begin, gif_prepare, gif_properties, gif_use_end,
    gif_rows_done, image_clone_count, gif_destroy, gif_get_row, image_no_leaf,
};

// ---- opening ----

static int open_new(image_source **out, stream *file, const char *name, stream_id *id, i32 number,
                    csc_converter *cmap, int space)
{
    // Zeroed memory lets free_source run on a source that is only partly built.
    gif_source *s = (gif_source *)lib_calloc_or_fail(1, sizeof(gif_source));
    if (!s) {
        lib_free(id);
        return 2;
    }
    s->refcount = 1;
    s->ops = &gif_ops;
    s->identity = id;
    s->image_number = number;
    s->cmap = cmap;
    csc_retain(cmap);
    s->space = space;
    s->comment_pos = -1;
    s->palette_pos = -1;
    s->file = file;
    if (!(s->file_name = lib_strdup(name ? name : "")))
        err_no_memory();
    s->name = s->file_name;
    if (!s->file_name || !scan_file(s)) {
        s->file = nullptr;   // the registry closes the stream
        free_source(s);
        return 2;
    }
    // Only a source whose scan succeeded enters the list, so the failure path above need not
    // unlink it.
    s->next = open_sources;
    open_sources = s;
    *out = s;
    return 0;
}

// Returns 0 with a source, 1 when the file is not a GIF and has been rewound, and 2 on an error.
// On success the source owns the stream, or the stream has been closed in favour of a shared one.
int gif_image_open(image_source **out, stream *file, const char *name, const char *extra, csc_converter *cmap,
                   int space)
{
    u8 sig[6];
    int had_error = err_pending();
    bool is_gif = stream_seek(file, 0, SEEK_SET) == 0 && stream_read(sig, 1, 6, file) == 6 &&
                  (memcmp(sig, "GIF87a", 6) == 0 || memcmp(sig, "GIF89a", 6) == 0);
    if (!is_gif) {
        // Errors raised by the probe are cleared, but one that was pending before the call is
        // kept.
        if (!had_error)
            err_clear();
        stream_seek(file, 0, SEEK_SET);
        return 1;
    }
    // Images count from 1, which is also the default when `extra` is null or empty.
    i32 number = extra && *extra ? atoi(extra) : 1;
    stream_id *id = stream_info(file);
    if (!id)
        return stream_check_error(file) || err_no_memory(), 2;
    // The colour space matters only without a converter; with one, the same converter is enough
    // for a match.
    for (gif_source *s = open_sources; s; s = s->next)
        if (!stream_info_differs(s->identity, id) && s->image_number == number && s->cmap == cmap &&
            (cmap || s->space == space)) {
            s->refcount++;
            lib_free(id);
            stream_close(file);
            *out = s;
            return 0;
        }
    return open_new(out, file, name, id, number, cmap, space);
}

int gif_image_register(void)
{
    open_sources = nullptr;
    return image_handler_register("gif", IMAGE_KIND_FILE, gif_image_open);
}
