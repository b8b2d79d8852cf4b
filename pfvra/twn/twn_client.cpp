// The scanner client: source registration, opening a scanner, reading blocks and the image
// source operations.
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/images/images.h"
#include "pfvra/images/raster.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/twn/twn_private.h"

// ---- registration ----

static void copy_name(char *out, const char *record)
{
    // The field may be full without a terminator, so the length is bounded. The caller's buffer
    // needs TWN_NAME_CHARS + 1 bytes for the added zero.
    size_t n = strnlen(record, TWN_NAME_CHARS);
    memcpy(out, record, n);
    out[n] = 0;
}

int twain_start(void)
{
    // The name list is dropped here, not freed, so this must run before registration or after
    // twain_free_sources.
    twn.registered = 0;
    twn.count = 0;
    twn.names = nullptr;
    return 1;
}

// Walks the manager's list with MSG_GETFIRST, then MSG_GETNEXT, until a call answers anything but
// success. The source manager must already be open.
static int list_sources(void)
{
    TW_IDENTITY id{};
    for (TW_UINT16 msg = MSG_GETFIRST; twain_call(nullptr, DG_CONTROL, DAT_IDENTITY, msg, &id) == TWRC_SUCCESS;
         msg = MSG_GETNEXT) {
        twn_name *n = (twn_name *)lib_calloc_or_fail(1, sizeof *n);
        if (!n)
            return 0;
        // One byte longer than the field and zeroed, so the copy is terminated even when the
        // product name fills its field.
        char tmp[sizeof id.ProductName + 1] = {};
        memcpy(tmp, id.ProductName, sizeof id.ProductName);
        copy_name(n->name, tmp);
        // Appending at the tail keeps the manager's order. The entry is linked before it is
        // registered, so twain_free_sources frees it even if registration fails.
        twn_name **end = &twn.names;
        while (*end)
            end = &(*end)->next;
        *end = n;
        twn.count++;
        // A source with an empty name stays in the list and in the count but is not registered.
        if (n->name[0] && !image_handler_register(n->name, IMAGE_KIND_SCANNER, twain_open))
            return 0;
    }
    return image_handler_register("twain", IMAGE_KIND_SCANNER, twain_open);
}

int twain_register_sources(void)
{
    if (twn.registered)
        return 1;
    // Set before the work, so an attempt that fails or finds no manager is not repeated until
    // twain_start or twain_free_sources clears it.
    twn.registered = 1;
    if (!twain_open_dsm())
        return 1;
    int ok = list_sources();
    twain_close_dsm();
    return ok;
}

void twain_free_sources(void)
{
    while (twn_name *n = twn.names) {
        twn.names = n->next;
        lib_free(n);
    }
    twn.count = 0;
    twn.registered = 0;
    // This gives back only the module's own reference; a source using the converter holds another
    // one, taken in choose_converter.
    if (twn.shared)
        csc_release(twn.shared);
    twn.shared = nullptr;
    twn.current = nullptr;
}

static int is_listed(const char *name)
{
    for (twn_name *n = twn.names; n; n = n->next)
        if (strcmp(n->name, name) == 0)
            return 1;
    return 0;
}

// The name looked for and the answer, passed through the registry's visitor as user data.
struct known_visit {
    const char *name;
    int found;
};

static int visit_name(void *user, const char *name)
{
    known_visit *k = (known_visit *)user;
    // Once set, the answer survives the names visited after the match.
    k->found = k->found || strcmp(name, k->name) == 0;
    return 1;
}

int twain_scanner_known(const char *name)
{
    // A null name is looked up as the empty string, so visit_name can compare without a check.
    known_visit k{name ? name : "", 0};
    image_handler_names(IMAGE_KIND_SCANNER, visit_name, &k);
    return k.found;
}

// ---- blocks ----

// 16-bit samples come in the machine's byte order: their high byte is the second.
static void high_bytes(const u8 *src, i32 samples, u8 *out)
{
    // The low byte is dropped: a sample stored as 0x34 0x12 becomes 0x12.
    for (i32 i = 0; i < samples; i++)
        out[i] = src[2 * i + 1];
}

// One packed row of `samples` interleaved samples into 4-byte pixels through the converter; one
// sample gets the neutral colour bytes (128, 128) beside it.  scratch holds width × samples bytes.
static void widen_row(twain_source *s, const u8 *src, i32 samples, u8 *scratch, u32 *out)
{
    // The size of the first sample stands for all of them, because describe refuses samples of
    // different sizes.
    i32 w = s->own.width, bits = s->bits[0];
    if (bits == 16) {
        high_bytes(src, w * samples, scratch);
        src = scratch;
        bits = 8;
    }
    rsw_widen(src, 0, w, samples, bits, 0, out);
    // The gray value stays in the low byte: 0x40 becomes 0xFF808040. This is the pixel form for
    // the Lab converter that choose_converter picks for one sample.
    if (samples == 1)
        for (i32 i = 0; i < w; i++)
            out[i] = (out[i] & 0xFFu) | 0xFF808000u;
}

// The next block from the source: 1 with its rows in s->block (rows may be 0), 0 after an error.
static int read_block(twain_source *s, TW_IMAGEMEMXFER *mx)
{
    // All bits set is TWAIN's "don't care" value. A field the source leaves unfilled then fails
    // the checks below instead of passing as a zero.
    memset(mx, 0xFF, sizeof *mx);
    // The application owns the memory: the source writes straight into s->block, which lives until
    // tw_release.
    mx->Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    mx->Memory.Length = twn.buffer_size;
    mx->Memory.TheMem = s->block;
    TW_UINT16 rc = twain_call(&s->identity, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, mx);
    if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE)
        return err_issue_s(TWN_ERR_NOT_READY, s->name), 0;
    // The block that ends the transfer can still carry rows, so the flag is only noted here and
    // the rows are checked as usual.
    s->done = rc == TWRC_XFERDONE;
    if (mx->Rows == 0) {
        // A source that keeps sending nothing would keep the reader waiting for ever.
        if (!s->done && ++s->empty_blocks > TWN_EMPTY_BLOCKS)
            return err_issue_sdd(TWN_ERR_BLOCK, s->name, s->next_row, 0), 0;
        return 1;
    }
    // Only empty blocks in a row count towards the limit.
    s->empty_blocks = 0;
    if (mx->Compression != TWCP_NONE)
        return err_issue_s(TWN_ERR_COMPRESSED, s->name), 0;
    // Taken in 64 bits because both factors come from the source: 65536 rows of 65536 bytes would
    // wrap to 0 in 32 bits.
    u64 end = (u64)mx->Rows * mx->BytesPerRow;
    // A block must span the full width, start exactly at the next expected row and end inside the
    // image. BytesPerRow may exceed row_bytes, since rows can be padded. The callers copy rows
    // without checking again, so they depend on this test.
    if (mx->Columns != (u32)s->own.width || mx->XOffset != 0 || mx->YOffset != (u32)s->next_row ||
        mx->Rows > (u32)(s->own.height - s->next_row) || mx->BytesPerRow < (u32)s->row_bytes ||
        end > twn.buffer_size || mx->BytesWritten > twn.buffer_size)
        return err_issue_sdd(TWN_ERR_BLOCK, s->name, (i32)mx->YOffset, (i32)mx->Rows), 0;
    return 1;
}

// Reads blocks until one carries rows, and holds them as 4-byte pixels: 1, or 0 after an error
// (also when the source ends the image early).
static int hold_next_block(twain_source *s)
{
    TW_IMAGEMEMXFER mx;
    do {
        // After the final block or the last row the source is not asked again; a caller that still
        // wants rows gets an error.
        if (s->done || s->next_row >= s->own.height)
            return err_issue_s(TWN_ERR_NOT_READY, s->name), 0;
        if (!read_block(s, &mx))
            return 0;
    } while (mx.Rows == 0);
    i32 rows = (i32)mx.Rows, w = s->own.width;
    // The buffer only grows, and its capacity is counted in rows. Zeroing the capacity before
    // allocating keeps it true if the allocation fails and held becomes null.
    if (rows > s->held_capacity) {
        lib_free(s->held);
        s->held_capacity = 0;
        if (!(s->held = (u32 *)lib_alloc_or_fail((u32)rows * (u32)w * 4u)))
            return 0;
        s->held_capacity = rows;
    }
    // One byte per sample of a row, which is what high_bytes writes for 16-bit samples.
    u8 *scratch = (u8 *)lib_alloc_or_fail((u32)w * (u32)s->samples);
    if (!scratch)
        return 0;
    int ok = 1;
    // Source rows lie BytesPerRow apart, held rows exactly w pixels apart, so padding is left
    // behind here.
    for (i32 r = 0; r < rows && ok; r++) {
        u32 *out = s->held + (size_t)r * (size_t)w;
        widen_row(s, s->block + (size_t)r * mx.BytesPerRow, s->samples, scratch, out);
        ok = rsw_convert(s->converter, out, w);
    }
    lib_free(scratch);
    // The new block replaces the old one. With next_row 40 and 16 rows, rows 40 to 55 are held and
    // next_row becomes 56. After a failed conversion held_rows is 0, so no half-converted row
    // counts as held.
    s->held_first = s->next_row;
    s->held_rows = ok ? rows : 0;
    s->next_row += rows;
    return ok;
}

// The row as 3 stored channels in the raster image.
static int append_row(twain_source *s, const u32 *px)
{
    u8 *row;
    // The raster image hands out its lines one after another, so rows must be appended from top to
    // bottom.
    if (!raster_image_next_line(s->raster, &row) || !row)
        return err_issue_sd(RASTER_ERR_OUTSIDE, s->name, s->next_row), 0;
    // The top byte of each pixel is dropped: 0xFF332211 is stored as 0x11, 0x22, 0x33.
    for (i32 i = 0; i < s->own.width; i++) {
        row[3 * i] = (u8)px[i];
        row[3 * i + 1] = (u8)(px[i] >> 8);
        row[3 * i + 2] = (u8)(px[i] >> 16);
    }
    return 1;
}

// Planar images: every block of every plane into one buffer, then the planes interleaved.
static int read_planar(twain_source *s)
{
    i32 w = s->own.width, h = s->own.height, planes = s->samples;
    // The size is worked out in 64 bits and limited before it is narrowed for the allocation. Rows
    // of 2000 bytes and 3000 lines give 6,000,000 bytes per plane, 18,000,000 for three planes.
    u64 plane_bytes = (u64)s->row_bytes * (u64)h;
    if (plane_bytes * (u64)planes > 0x7FFFFFFFu)
        return err_issue_sdddd(RASTER_ERR_SHAPE, s->name, w, h, planes, s->bits[0]), 0;
    // Each buffer is requested only if the one before it was obtained, so a non-null px proves
    // that all four exist.
    u8 *all = (u8 *)lib_alloc_or_fail((u32)(plane_bytes * (u64)planes));
    u8 *scratch = all ? (u8 *)lib_alloc_or_fail((u32)w * 2u) : nullptr;
    u32 *line = scratch ? (u32 *)lib_alloc_or_fail((u32)w * 4u) : nullptr;
    u32 *px = line ? (u32 *)lib_alloc_or_fail((u32)w * 4u) : nullptr;
    int ok = px != nullptr;
    for (i32 p = 0; ok && p < planes; p++) {
        // Each plane starts again at the top, and read_block compares the block's offset with
        // next_row.
        s->next_row = 0;
        s->done = 0;
        while (ok && s->next_row < h) {
            TW_IMAGEMEMXFER mx;
            if (!(ok = read_block(s, &mx)))
                break;
            // Only row_bytes of each row are kept, so rows in the gathered buffer lie without
            // padding, as the second pass expects.
            for (u32 r = 0; r < mx.Rows; r++)
                memcpy(all + (u64)p * plane_bytes + (u64)(s->next_row + (i32)r) * (u64)s->row_bytes,
                       s->block + (size_t)r * mx.BytesPerRow, (size_t)s->row_bytes);
            s->next_row += (i32)mx.Rows;
            // An empty final block with rows still missing means the plane is incomplete; without
            // this test the loop would ask again.
            if (s->done && mx.Rows == 0 && s->next_row < h)
                ok = (err_issue_s(TWN_ERR_NOT_READY, s->name), 0);
        }
    }
    // Interleaving starts only when every plane is in, since one pixel needs a byte from each.
    for (i32 y = 0; ok && y < h; y++) {
        for (i32 i = 0; i < w; i++)
            px[i] = s->samples == 3 ? 0xFF000000u : 0;
        for (i32 p = 0; p < planes; p++) {
            const u8 *src = all + (u64)p * plane_bytes + (u64)y * (u64)s->row_bytes;
            i32 bits = s->bits[0];
            if (bits == 16) {
                high_bytes(src, w, scratch);
                src = scratch;
                bits = 8;
            }
            rsw_widen(src, 0, w, 1, bits, 0, line);
            // Plane p fills byte p of the pixel and leaves the others alone: for plane 1, a value
            // of 0x80 turns 0xFF000011 into 0xFF008011.
            for (i32 i = 0; i < w; i++)
                px[i] = (px[i] & ~(0xFFu << (8 * p))) | (line[i] & 0xFFu) << (8 * p);
        }
        // With fewer than four planes the top byte carries no sample and is set to 0xFF; with four
        // it holds the last plane.
        if (planes < 4)
            for (i32 i = 0; i < w; i++)
                px[i] |= 0xFF000000u;
        ok = rsw_convert(s->converter, px, w) && append_row(s, px);
    }
    lib_free(px);
    lib_free(line);
    lib_free(scratch);
    lib_free(all);
    return ok;
}

// Ends the transfer: the end, and a reset when the source still has transfers pending.
static void end_transfer(twain_source *s)
{
    TW_PENDINGXFERS p{};
    // The reply to MSG_ENDXFER tells how many transfers are still waiting. They are discarded by
    // the reset, because a TWAIN source can be disabled only when none is pending.
    if (twain_call(&s->identity, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p) == TWRC_SUCCESS && p.Count != 0) {
        s->pending = p.Count;
        TW_PENDINGXFERS r{};
        twain_call(&s->identity, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &r);
    }
    s->pending = 0;
}

static void forget_held(twain_source *s)
{
    lib_free(s->held);
    s->held = nullptr;
    // The capacity is cleared with the pointer, so the next hold_next_block allocates afresh.
    s->held_rows = s->held_capacity = 0;
}

// Takes the whole image, or, for a single reader going down the rows of a chunky image in order,
// arranges to read rows as they are asked for (the source sends them once, top to bottom).
static int twain_acquire(twain_source *s)
{
    if (s->state == TWN_DESCRIBED && s->readers == 1 && !(s->requested.flags & IMAGE_RANDOM) &&
        s->requested.row_order != 2 && !s->planar) {
        // Nothing is transferred yet: tw_rows fetches the blocks later. The source stays the
        // current one, so take_current can still finish it if another scanner is opened first.
        s->state = TWN_ON_DEMAND;
        return 1;
    }
    if (twn.current == s)
        twn.current = nullptr;
    i32 w = s->own.width, h = s->own.height;
    // Eight bits and three channels match what append_row writes. The reader count can be 0 when
    // take_current calls, hence the minimum of 1.
    s->raster = raster_image_new(w, h, 8, 3, 0, 0, 0, s->readers > 0 ? s->readers : 1,
                                 s->requested.jpeg_quality, nullptr, 0);
    if (!s->raster)
        return twain_fail(s);
    int ok = 1;
    // An image already handed out once cannot be read again from the source, so the source is
    // enabled for a new scan. This happens when a reader comes back after an on-demand read has
    // ended.
    if (s->taken && (!twain_open_dsm() || twain_enable_ds(s, 1) != (int)MSG_XFERREADY))
        ok = (err_issue_s(TWN_ERR_REENABLE, s->name), 0);
    s->next_row = 0;
    s->done = 0;
    s->empty_blocks = 0;
    // A planar image with a single sample has the same layout as a chunky one and takes the block
    // path below.
    if (ok && s->planar && s->samples > 1) {
        ok = read_planar(s);
    } else if (ok) {
        // Each block is converted in the held buffer and appended before the next one replaces it.
        while (ok && s->next_row < h && (ok = hold_next_block(s)))
            for (i32 r = 0; r < s->held_rows && ok; r++)
                ok = append_row(s, s->held + (size_t)r * (size_t)w);
        forget_held(s);
    }
    // The partly filled raster must go, because tw_rows serves from s->raster whenever it is set.
    if (!ok) {
        raster_image_release(s->raster);
        s->raster = nullptr;
        return twain_fail(s);
    }
    // The order follows TWAIN's states downwards: the transfer ends, then the source is disabled,
    // then the manager is closed.
    end_transfer(s);
    twain_disable_ds(s, 1);
    twain_close_dsm();
    s->taken = 1;
    s->state = TWN_COMPLETE;
    return 1;
}

// ---- the image source operations ----

static int tw_info(image_source *src, image_description *out)
{
    *out = ((twain_source *)src)->own;
    return 1;
}

// The first reader's region, quality, flags and window are taken; later readers raise the
// quality and ask for rows in any order.
static int tw_query(image_source *src, const image_description *r)
{
    twain_source *s = (twain_source *)src;
    // The finished raster serves any region, so further requests change nothing and these readers
    // are not counted.
    if (s->state == TWN_COMPLETE)
        return 1;
    if (s->readers++ == 0) {
        memcpy(s->requested.box, r->box, sizeof r->box);
        s->requested.jpeg_quality = r->jpeg_quality;
        s->requested.flags = r->flags;
        s->requested.row_order = r->row_order;
        s->requested.first_row = r->first_row;
        s->requested.last_row = r->last_row;
    } else {
        if (r->jpeg_quality > s->requested.jpeg_quality)
            s->requested.jpeg_quality = r->jpeg_quality;
        // IMAGE_RANDOM keeps twain_acquire off the on-demand path, since rows sent once cannot
        // serve two readers.
        s->requested.flags |= IMAGE_RANDOM | IMAGE_FROM_READER;
    }
    return 1;
}

static int tw_prepare(image_source *src, image_description *out)
{
    twain_source *s = (twain_source *)src;
    *out = s->requested;
    // The feeder does not advance by itself, as set_up turned CAP_AUTOFEED off, so the page is fed
    // just before the image is taken.
    if (s->state == TWN_DESCRIBED && s->feeder)
        twain_set_cap(s, CAP_FEEDPAGE, 1);
    // An ended source is scanned again through twain_acquire. In the other states the rows are
    // already available or being read.
    if (s->state == TWN_DESCRIBED || s->state == TWN_ENDED)
        return twain_acquire(s);
    return 1;
}

struct named {
    const char *name;
    i32 number;
};

static int tw_properties(image_source *src, image_property_fn visit, void *user)
{
    twain_source *s = (twain_source *)src;
    static const char *const pixel_types[] = {"mono", "gray", "rgb", "palette", "cmy", "cmyk", "yuv", "yuvk", "ciexyz"};
    static const char *const units[] = {"inches", "centimetres", "picas", "points", "twips", "pixels"};
    char texts[3][TWN_NAME_CHARS + 1];
    copy_name(texts[0], s->identity.Manufacturer);
    copy_name(texts[1], s->identity.ProductFamily);
    copy_name(texts[2], s->identity.ProductName);
    // A type outside the table gives an empty text, while its number is still passed on.
    const char *pt = s->pixel_type >= 0 && s->pixel_type < 9 ? pixel_types[s->pixel_type] : "";
    const char *un = s->units >= 0 && s->units < 6 ? units[s->units] : "";
    // The visitor stops the listing by answering 0. The three identity texts live on this stack
    // frame, so a visitor must copy what it wants to keep. Origins go from pixels to millimetres:
    // 600 pixels at 300 per inch, or about 11.81 per mm, give 50.8.
    return visit(user, "manufacturer", texts[0], 0) && visit(user, "product_family", texts[1], 0) &&
           visit(user, "product_name", texts[2], 0) &&
           visit(user, "origin_x_mm", nullptr, s->origin_x / s->own.pixels_per_mm_x) &&
           visit(user, "origin_y_mm", nullptr, s->origin_y / s->own.pixels_per_mm_y) &&
           visit(user, "samples_per_pixel", nullptr, s->samples) &&
           visit(user, "bits_per_sample", nullptr, s->bits[0]) &&
           visit(user, "planar", s->planar ? "yes" : "no", s->planar) &&
           visit(user, "pixel_type", pt, s->pixel_type) && visit(user, "units", un, s->units);
}

// A reader is done: with the last one the request is forgotten; a transfer begun for rows on
// demand ends, and the source closes.
static int tw_done(image_source *src)
{
    twain_source *s = (twain_source *)src;
    if (s->readers > 0 && --s->readers > 0)
        return 1;
    s->requested = s->own;
    if (s->state == TWN_ON_DEMAND) {
        // No row was read, so the image is still waiting in the open source and can be prepared
        // again.
        s->state = TWN_DESCRIBED;
    } else if (s->state == TWN_READING) {
        // The transfer is closed even if rows remain unread. With taken set and the state at
        // TWN_ENDED, the next tw_prepare starts a new scan.
        forget_held(s);
        end_transfer(s);
        twain_disable_ds(s, 1);
        twain_close_dsm();
        s->taken = 1;
        s->state = TWN_ENDED;
        if (twn.current == s)
            twn.current = nullptr;
    }
    return 1;
}

static int tw_flush(image_source *src)
{
    twain_source *s = (twain_source *)src;
    return s->raster ? raster_image_flush(s->raster) : 1;
}

static void tw_release(image_source *src)
{
    twain_source *s = (twain_source *)src;
    // Also called by twain_open on a source whose set-up failed, so the converter, raster and
    // buffers may not exist yet.
    if (s->open) {
        twain_disable_ds(s, 1);
        twain_close_dsm();
    }
    if (s->converter)
        csc_release(s->converter);
    if (s->raster)
        raster_image_release(s->raster);
    // The current source is a plain pointer without a reference, so it must be cleared before the
    // memory goes.
    if (twn.current == s)
        twn.current = nullptr;
    forget_held(s);
    lib_free(s->block);
    lib_free(s);
}

static card_buffer *copy_held(twain_source *s, i32 row, i32 first, i32 count)
{
    // The row must lie in the held block and the span inside the width; tw_rows ensures both. With
    // width 100, held_first 40, row 42 and first 10, the copy starts at pixel 210.
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (b)
        memcpy(b->data, s->held + (size_t)(row - s->held_first) * (size_t)s->own.width + first, (size_t)count * 4);
    return b;
}

static card_buffer *tw_rows(image_source *src, i32 row, i32 first, i32 count, i32 direction)
{
    twain_source *s = (twain_source *)src;
    // Comparing first with width - count avoids the sum first + count, which could overflow for
    // large arguments.
    if (row < 0 || row >= s->own.height || first < 0 || count < 0 || first > s->own.width - count)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    // A reader that asks for rows without preparing is prepared here; afterwards either the raster
    // exists or the state is on demand.
    if (!s->raster && s->state != TWN_ON_DEMAND && s->state != TWN_READING) {
        image_description d;
        if (!tw_prepare(src, &d))
            return nullptr;
    }
    if (s->raster)
        return raster_image_strip(s->raster, row, first, count, direction, nullptr);
    // Set before any block is read, so tw_done knows that there is a transfer to end, even after a
    // failure.
    s->state = TWN_READING;
    // Rows above the held block are gone, as the source sends them once. Rows inside it can be
    // asked for repeatedly.
    if (row < s->held_first)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    // Skipped rows are still read and converted. With rows 0 to 15 held and blocks of 16, asking
    // for row 40 reads 16 to 31, then 32 to 47.
    while (row >= s->held_first + s->held_rows)
        if (!hold_next_block(s))
            return nullptr;
    return copy_held(s, row, first, count);
}

static const image_source_ops twain_ops = {
    tw_info, tw_query, tw_prepare, tw_properties, tw_done,
    tw_flush, image_clone_count, tw_release, tw_rows, image_no_leaf,
};

// ---- opening a scanner ----

static f64 fix32(TW_FIX32 f) { return f.Whole + f.Frac / 65536.0; }

// Pixels per mm and the origin in pixels from the image information and layout, by units.
static int resolutions(twain_source *s, const TW_IMAGEINFO &info, const TW_IMAGELAYOUT &layout)
{
    // Must run before describe, which carries the two resolutions over into the description.
    f64 x = fix32(info.XResolution), y = fix32(info.YResolution);
    switch (s->units) {
    case TWUN_INCHES:
        if (!(x > 0) || !(y > 0))
            return err_issue_s(TWN_ERR_INCH_RESOLUTION, s->name), 0;
        // The factor is 1 / 25.4: 300 dots per inch become about 11.81 per mm.
        s->own.pixels_per_mm_x = x * 0.03937007874015748, s->own.pixels_per_mm_y = y * 0.03937007874015748;
        break;
    case TWUN_CENTIMETERS:
        if (!(x > 0) || !(y > 0))
            return err_issue_s(TWN_ERR_CM_RESOLUTION, s->name), 0;
        s->own.pixels_per_mm_x = x * 0.1, s->own.pixels_per_mm_y = y * 0.1;
        break;
    case TWUN_PIXELS:
        // Pixels carry no physical size, so a resolution that is not positive falls back to 72 per
        // inch instead of failing.
        s->own.pixels_per_mm_x = (x > 0 ? x : 72) * 0.03937007874015748;
        s->own.pixels_per_mm_y = (y > 0 ? y : 72) * 0.03937007874015748;
        break;
    default:
        return err_issue_sd(TWN_ERR_UNITS, s->name, s->units), 0;
    }
    // A frame in pixels is used as it is; otherwise units times resolution give pixels, so 2
    // inches at 300 per inch become 600.
    if (s->units == TWUN_PIXELS)
        s->origin_x = layout.Frame.Left.Whole, s->origin_y = layout.Frame.Top.Whole;
    else
        s->origin_x = x * layout.Frame.Left.Whole, s->origin_y = y * layout.Frame.Top.Whole;
    return 1;
}

// The description and the sample checks.
static int describe(twain_source *s, const TW_IMAGEINFO &info)
{
    image_description &d = s->own;
    // Kept aside across image_description_init, because resolutions has already stored them in the
    // same structure.
    f64 px = d.pixels_per_mm_x, py = d.pixels_per_mm_y;
    image_description_init(&d, info.ImageWidth, info.ImageLength);
    d.pixels_per_mm_x = px, d.pixels_per_mm_y = py;
    d.flags = IMAGE_FROM_READER | IMAGE_BLOCK_READER;
    d.row_order = 1, d.color_space = 0, d.rows_per_block = 1, d.columns_per_block = 1;
    d.type_name = "twain";
    d.jpeg_quality = 75;
    d.box[0] = d.box[1] = 0, d.box[2] = info.ImageWidth, d.box[3] = info.ImageLength;
    s->samples = info.SamplesPerPixel;
    if (s->samples < 1 || s->samples > 4)
        return err_issue_sd(TWN_ERR_SAMPLES, s->name, s->samples), 0;
    for (i32 i = 0; i < s->samples; i++) {
        if (info.BitsPerSample[i] != info.BitsPerSample[0])
            return err_issue_s(TWN_ERR_MIXED_BITS, s->name), 0;
        // A reported 24 is taken as 8 bits per sample, after the check that all samples agree.
        s->bits[i] = info.BitsPerSample[i] == 24 ? 8 : info.BitsPerSample[i];
    }
    i32 b = s->bits[0];
    if (b != 1 && b != 2 && b != 4 && b != 8 && b != 12 && b != 16)
        return err_issue_sd(TWN_ERR_BITS, s->name, b), 0;
    s->planar = info.Planar != 0;
    s->pixel_type = info.PixelType;
    // A planar row holds one sample per pixel. At 2550 pixels, three 8-bit samples take 7650 bytes
    // chunky and 2550 planar; one 1-bit sample takes 319, rounded up.
    u64 row_bits = (u64)b * (u64)(s->planar ? 1 : s->samples) * (u64)info.ImageWidth;
    if ((row_bits + 7) / 8 > (1u << 24))   // one row's buffer stays within 16 MB
        return err_issue_sdddd(RASTER_ERR_SHAPE, s->name, info.ImageWidth, info.ImageLength, s->samples, b), 0;
    s->row_bytes = (i32)((row_bits + 7) / 8);
    d.bits_per_pixel = b * s->samples;
    d.num_channels = s->samples;
    // The request starts as the whole image; tw_done returns to this when the last reader leaves.
    s->requested = d;
    return 1;
}

// The converter: from the caller's colour map or space, else the one shared by sources of one
// name and sample count (Lab for one sample, RGB otherwise).
static int choose_converter(twain_source *s, csc_converter *map, int space)
{
    if (map || space > 0) {
        // A map takes precedence over the space, and this converter belongs to the source alone.
        // If a check below fails, tw_release gives it back.
        s->converter = csc_to_render_converter(map ? 0 : space, map);
        if (!s->converter)
            return err_issue_s(TWN_ERR_MAP_CONVERTER, s->name), 0;
        if (csc_input_channels(s->converter) != 3)
            return err_issue_sd(TWN_ERR_MAP_CHANNELS, s->name, csc_input_channels(s->converter)), 0;
        return 1;
    }
    // The new converter is made before the old one is released, so a failure leaves the shared one
    // usable.
    if (!twn.shared || strcmp(twn.shared_name, s->name) != 0 || twn.shared_samples != s->samples) {
        csc_converter *c = csc_to_render_converter(s->samples == 1 ? CSC_LAB : CSC_RGB, nullptr);
        if (!c)
            return err_issue_s(TWN_ERR_CONVERTER, s->name), 0;
        if (twn.shared)
            csc_release(twn.shared);
        twn.shared = c;
        strcpy(twn.shared_name, s->name);
        twn.shared_samples = s->samples;
    }
    // The module keeps one reference and the source takes its own, which tw_release returns.
    csc_retain(twn.shared);
    s->converter = twn.shared;
    return 1;
}

// The memory transfer size: the source's preferred size up to the limit, at least one row when
// the source allows buffers that large.
static int agree_buffer(twain_source *s, const TW_SETUPMEMXFER &m)
{
    // With a limit of 32768, a preferred 65536 becomes 32768, a preferred 16384 stays, and no
    // preference gives the limit. A minimum of 40000 is then an error.
    u32 size = m.Preferred == TWON_DONTCARE32 || m.Preferred > twn.buffer_limit ? twn.buffer_limit : m.Preferred;
    if (m.MinBufSize != TWON_DONTCARE32 && size < m.MinBufSize)
        return err_issue_sdd(TWN_ERR_BUFFER_LIMIT, s->name, (i32)m.MinBufSize, (i32)twn.buffer_limit), 0;
    twn.buffer_size = size;
    return 1;
}

static int fit_row(twain_source *s, const TW_SETUPMEMXFER &m)
{
    // Runs after describe, which sets row_bytes. A row wider than the agreed size raises it even
    // above the limit if the source's maximum allows: 32768 becomes 40000 for a 40000-byte row.
    if (twn.buffer_size < (u32)s->row_bytes && (m.MaxBufSize == TWON_DONTCARE32 || m.MaxBufSize >= (u32)s->row_bytes))
        twn.buffer_size = (u32)s->row_bytes;
    if (twn.buffer_size < (u32)s->row_bytes || twn.buffer_size == 0)
        return err_issue_sdd(TWN_ERR_BUFFER_LIMIT, s->name, s->row_bytes, (i32)twn.buffer_size), 0;
    // Allocated at exactly the size that read_block announces to the source.
    return (s->block = (u8 *)lib_alloc_or_fail(twn.buffer_size)) != nullptr;
}

// Steps after the source is open; 0 after an error.
static int set_up(twain_source *s, csc_converter *map, int space)
{
    // Capabilities are negotiated before the source is enabled, and the image is described only
    // once it reports a transfer ready, as TWAIN's states require. Errors just return; twain_open
    // cleans up.
    if (!twain_set_cap(s, ICAP_XFERMECH, 2))
        return err_issue_s(TWN_ERR_NO_MEMORY_XFER, s->name), 0;
    static const TW_UINT16 types[] = {TWPT_RGB, TWPT_GRAY, TWPT_BW};
    // Only a preference, with RGB first: the result is ignored, and describe checks what the
    // source really delivers.
    twain_set_cap_enum(s, ICAP_PIXELTYPE, types, 3, 0);
    u32 items[4], n, cur;
    // A current index out of range falls back to the first item; no answer at all counts as 0,
    // which is inches.
    s->units = twain_get_cap(s, ICAP_UNITS, items, 4, &n, &cur) && n ? (i32)items[cur < n ? cur : 0] : 0;
    TW_SETUPMEMXFER m{};
    // Without an answer every size is "don't care", so agree_buffer settles on the limit.
    if (twain_call(&s->identity, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &m) != TWRC_SUCCESS)
        m = TW_SETUPMEMXFER{TWON_DONTCARE32, TWON_DONTCARE32, TWON_DONTCARE32};
    if (!agree_buffer(s, m))
        return 0;
    if (twain_enable_ds(s, 1) != (int)MSG_XFERREADY)
        return err_issue_s(TWN_ERR_NOT_READY, s->name), 0;
    TW_IMAGEINFO info{};
    TW_IMAGELAYOUT layout{};
    if (twain_call(&s->identity, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS)
        return err_issue_s(TWN_ERR_IMAGE_INFO, s->name), 0;
    // The layout is optional: if the call leaves it untouched, the zeroed frame puts the origin at
    // 0.
    twain_call(&s->identity, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout);
    if (info.ImageWidth <= 0 || info.ImageLength <= 0)
        return err_issue_sdd(TWN_ERR_IMAGE_SIZE, s->name, info.ImageWidth, info.ImageLength), 0;
    if (info.Compression != TWCP_NONE)
        return err_issue_sd(TWN_ERR_IMAGE_COMPRESSION, s->name, info.Compression), 0;
    if (!resolutions(s, info, layout) || !describe(s, info) || !fit_row(s, m))
        return 0;
    if (twain_get_cap(s, CAP_FEEDERENABLED, items, 4, &n, &cur) && n && items[0]) {
        s->feeder = 1;
        // Pages are fed explicitly through CAP_FEEDPAGE by tw_prepare and take_current.
        twain_set_cap(s, CAP_AUTOFEED, 0);
    }
    return choose_converter(s, map, space);
}

// The previous page of the current source is taken whole before another scan starts.
static int take_current(void)
{
    twain_source *c = twn.current;
    if (!c)
        return 1;
    twn.current = nullptr;
    if (c->state == TWN_DESCRIBED && c->feeder)
        twain_set_cap(c, CAP_FEEDPAGE, 1);
    if (c->state == TWN_DESCRIBED || c->state == TWN_ON_DEMAND) {
        // The ended state also keeps twain_acquire off its on-demand branch, which needs a
        // described source with one reader.
        c->state = TWN_ENDED;   // taken whole, whatever the readers asked
        c->readers = 0;
        if (!twain_acquire(c)) {
            // The detailed error is replaced by one that tells the caller that the previous page
            // failed, not the scanner being opened.
            err_clear();
            err_issue_s(TWN_ERR_NEXT_PAGE, c->name);
            return 0;
        }
    }
    // Taking the image closes the source manager, so it is opened again for the caller.
    return twain_open_dsm();
}

int twain_open(image_source **out, stream *, const char *name, const char *, csc_converter *map, int space)
{
    if (!name)
        name = "twain";
    bool any = strcmp(name, "twain") == 0;
    // Answering 1 tells the registry that the name is not ours, without recording an error.
    if (!any && !is_listed(name))
        return 1;
    if (!twain_open_dsm())
        return err_issue_s(TWN_ERR_NOT_READY, name), 2;
    if (!take_current())
        return twain_close_dsm(), 2;
    TW_IDENTITY id{};
    // The selection dialog appears only when there is a choice to make.
    if (any && twn.count > 1) {
        TW_UINT16 rc = twain_call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id);
        if (rc != TWRC_SUCCESS)
            return err_issue(TWN_ERR_USER_REFUSED), twain_close_dsm(), 2;
    } else if (!any || twn.names) {
        // A single listed source is opened directly under "twain". With none listed, the product
        // name stays empty in the request.
        const char *n = any ? twn.names->name : name;
        memcpy(id.ProductName, n, strlen(n));
    }
    if (twain_call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id) != TWRC_SUCCESS)
        return err_issue_s(TWN_ERR_NOT_READY, name), twain_close_dsm(), 2;
    twain_source *s = (twain_source *)lib_calloc_or_fail(1, sizeof *s);
    if (!s) {
        // The source is already open at this point, so a temporary record carries its identity to
        // twain_fail in place of the one that could not be allocated.
        twain_source tmp{};
        tmp.identity = id;
        tmp.open = 1;
        return twain_fail(&tmp), 2;
    }
    s->identity = id;
    s->open = 1;
    // Taken from the identity the manager filled in, so a scanner opened as "twain" gets its real
    // name, which is also the key of the shared converter.
    copy_name(s->name, id.ProductName);
    s->head.name = s->name;
    // This first reference is the caller's once the source is returned.
    s->head.refcount = 1;
    s->head.ops = &twain_ops;
    if (!set_up(s, map, space)) {
        tw_release(&s->head);
        return 2;
    }
    // Set only after the set-up has succeeded, so take_current never meets a half-described
    // source.
    twn.current = s;
    *out = &s->head;
    return 0;
}
