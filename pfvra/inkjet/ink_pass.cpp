// Chart planes and strip-file pages for the inkjet printers (see ink_pass.h).
#include "pfvra/inkjet/ink_pass.h"

#include <cstring>
#include <string>

#include <jpeglib.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/inkjet/flab.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_buffer.h"
#include "pfvra/si/si_mem.h"
#include "platform/board/bd_command.h"
#include "pfvra/tiff/tiff.h"

namespace {

// Card commands here take 32-bit addresses, so only the low half of the pointer is kept; pass only
// card memory from the elm_ allocators, as both callers do.
u32 addr(const void *p) { return (u32)(uintptr_t)p; }

// One plane opened and checked; on failure the error is raised and the plane stays with the
// record for ink_chart_close.
int open_plane(ink_chart *c, int k, const std::string &name, int same_size)
{
    if (!cnf_check(name.c_str(), "r"))
        return 0;
    // Remembers whether an error was already pending, so that the err_clear below drops only what
    // the failed open raised and not an earlier error.
    int pending = err_pending();
    if (!(c->plane[k] = tiff_file_open(name.c_str(), "r"))) {
        // Running out of memory stays as reported instead of being turned into "does not open".
        if (err_code() == ERR_NO_MEMORY)
            return 0;
        if (!pending)
            err_clear();
        return err_issue_s(INK_ERR_CHART_OPEN, name.c_str()), 0;
    }
    TIFF *t = c->plane[k];
    // TIFF has no default for the photometric tag, so a plane without it is refused; the other
    // three tags fall back to the library's defaults.
    u16 photometric = 0, planar = 1, bits = 1, samples = 1;
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
        return err_issue_s(INK_ERR_CHART_TAG, name.c_str()), 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (photometric != 0 || bits != 1 || samples != 1)
        return err_issue_s(INK_ERR_CHART_KIND, name.c_str()), 0;
    if (planar != 1)
        return err_issue_s(INK_ERR_CHART_PLANAR, name.c_str()), 0;
    u32 width = 0, height = 0;
    int has_width = TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width), has_height = TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    if (k == 0) {
        if (!has_width)
            return err_issue_s(INK_ERR_CHART_NO_WIDTH, name.c_str()), 0;
        if (width > INK_CHART_DOTS)
            return err_issue_sddd(INK_ERR_CHART_WIDE, name.c_str(), (i32)width, 0, 0), 0;
        if (!has_height)
            return err_issue_s(INK_ERR_CHART_NO_HEIGHT, name.c_str()), 0;
        // Plane 0 sets the size in the record, so it has to be opened first: with same_size the
        // later planes are compared with it.
        c->width = width, c->height = height;
    } else if (same_size && (!has_width || width != c->width)) {
        return err_issue_ddd(INK_ERR_CHART_WIDTH, k, (i32)width, (i32)c->width), 0;
    } else if (same_size && (!has_height || height != c->height)) {
        return err_issue_ddd(INK_ERR_CHART_HEIGHT, k, (i32)height, (i32)c->height), 0;
    }
    // Room for the plane's own scanline and for the whole engine line, whichever is more.
    tmsize_t n = TIFFScanlineSize(t);
    if (n <= 0)
        return err_issue_s(INK_ERR_CHART_TAG, name.c_str()), 0;
    // The sum covers either need: a plane 1000 dots wide gets 125 + 1728 = 1853 bytes. Zeroed
    // memory matters, because reading a scanline leaves the bytes behind it untouched.
    return (c->line[k] = (u8 *)lib_calloc_or_fail(1, (u32)n + INK_CHART_DOTS / 8)) != nullptr;
}

// Strip bytes copied into memory the card reaches, freed once the card is done with them.
struct strip_copy {
    void *data;
    u32 tag;
};
// Uses only the object and ignores the entry, so the failure path of ink_strips_decode_card can
// call it directly with a null entry.
int strip_done(command_entry *, void *object)
{
    strip_copy *s = (strip_copy *)object;
    elm_free(s->data, s->tag);
    lib_free(s);
    return 1;
}
// Frees exactly as strip_done does, so the copy goes whichever callback runs. Only one may run per
// copy, since the record itself is freed too.
void strip_drop(command_entry *e, void *object) { strip_done(e, object); }
const si_callback strip_release = {"ink strip", strip_done, strip_drop};

// The colour-transform pass over decoded pixels in place, releasing the matrix when done.
int queue_matrix(jpeg_info *set, u32 pixels, u32 buffer)
{
    sds_matrix *m = nullptr;
    if (!sds_jpeg_matrix(set, &m))
        return 0;
    // Success without a matrix means the set needs no colour pass, and nothing is queued.
    if (!m)
        return 1;
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    // Two entries are reserved because a long pixel count may take one of its own; n is then the
    // index of the matrix command and, after the increment, the number to commit.
    command_entry *e = si_queue_reserve(q, 2);
    if (!e)
        return sds_matrix_release(m), err_fail(ELM_ERR_FULL);
    int n = si_entry_long_count(e, pixels);
    e[n] = command_entry{{BD_MATRIX_CLAMP + si_count_word(pixels), 0x8def0080u, buffer, sds_matrix_address(m), 0,
                          buffer, 0, 0}};
    // The matrix must outlive the queued command, so its release hangs on that entry instead of
    // happening here.
    si_entry_callback(q, &e[n++], si_cb_release_matrix(), m);
    si_queue_commit(q, (u32)n);
    return 1;
}

}  // namespace

// ---- Chart planes ----
int ink_chart_open(ink_chart *c, const char *base, int same_size)
{
    static const char *const SUFFIX[INK_CHART_PLANES] = {"C", "C-", "M", "M-", "Y", "K"};
    // Clearing the record first lets ink_chart_close run after a failure at any plane, when the
    // later ones are still null.
    memset(c, 0, sizeof *c);
    for (int k = 0; k < INK_CHART_PLANES; k++)
        if (!open_plane(c, k, std::string(base ? base : "") + "_" + SUFFIX[k] + ".tif", same_size)) {
            ink_chart_close(c);
            return 0;
        }
    return 1;
}

int ink_chart_read(ink_chart *c, u32 y)
{
    u32 bytes = (c->width + 7) / 8;
    for (int k = 0; k < INK_CHART_PLANES; k++) {
        if (TIFFReadScanline(c->plane[k], c->line[k], y, 0) < 0)
            return err_issue_dd(INK_ERR_CHART_LINE, k, (i32)y), 0;
        // Keeps the leading width % 8 bits of the last byte: for width 13, bytes is 2 and 0xff00
        // >> 5 ends in 0xf8, which keeps five bits. A width divisible by 8 has no partial byte.
        if (c->width % 8)
            c->line[k][bytes - 1] &= (u8)(0xff00u >> (c->width % 8));
    }
    return 1;
}

void ink_chart_close(ink_chart *c)
{
    for (int k = 0; k < INK_CHART_PLANES; k++) {
        if (c->plane[k])
            TIFFClose(c->plane[k]);
        lib_free(c->line[k]);
        c->plane[k] = nullptr, c->line[k] = nullptr;
    }
}

// ---- Strip-file pages ----
int ink_strips_open(ink_strips *s)
{
    memset(s, 0, sizeof *s);
    if (!(s->reader = strip_reader_open()))
        return 0;
    int ok = strip_reader_header(s->reader, &s->width, &s->height, &s->x_resolution, &s->y_resolution, &s->space,
                                 &s->lcc, &s->quality, &s->set);
    // The unturned set is released whether or not the copy succeeds; s->set then holds the copy or
    // null, so the close below never releases the old set again.
    if (ok && s->set->direction) {   // the writer's set codes; decoding needs it turned
        jpeg_info *flipped = jpeg_info_copy_flip(s->set);
        jpeg_info_release(s->set);
        if (!(s->set = flipped))
            ok = err_pending() ? 0 : err_no_memory();
    }
    if (ok) {
        s->rows = strip_reader_rows(s->reader), s->strips = strip_reader_strips(s->reader);
        // The card decodes whole MCUs but writes the picture's rows only, width apart; the buffer
        // holds the padded strip all the same.
        jpeg_card_tables *t = nullptr;
        // The tables are built only to learn at opening time whether the card can decode this set,
        // and are released at once.
        if (!sds_jpeg_tables(s->set, &t) || !t)
            ok = err_pending() ? 0 : err_fail(SDS_ERR_SOFTWARE);
        sds_jpeg_tables_release(t);
    }
    // Tests ok first because s->set may be null after a failure. Strips of 8 rows with an MCU
    // height of 16 get a buffer of 16 lines.
    i32 padded = ok && s->set->mcu_height > s->rows ? s->set->mcu_height : s->rows;
    ok = ok && (s->buffer = (u8 *)elm_malloc_board(4 * s->width * padded, 16, &s->buffer_tag)) != nullptr;
    if (!ok)
        ink_strips_close(s);
    return ok;
}

int ink_strips_geometry(const ink_strips *s, f64 resolution_x, f64 resolution_y, i32 *x_divisor, i32 *y_replication)
{
    *x_divisor = (i32)(resolution_x / s->x_resolution + 0.5);
    *y_replication = (i32)(resolution_y / s->y_resolution + 0.5);
    // The divisor is tested before it divides. A ratio of 2.5 rounds to 3, which allows rows of up
    // to 13824 / 3 = 4608 pixels.
    if (*x_divisor < 1 || *y_replication < 1 || s->width > INK_CHART_DOTS / *x_divisor)
        return err_issue_sd(ERR_FLAB_HEADER_BAD, "source_filename", 1), 0;
    return 1;
}

// Strips are taken from s->next onwards, so one opened record serves one run. All strips share
// s->buffer and the card path does not wait between them, so row must queue its card work before
// returning, in order with the decodes.
int ink_strips_page(ink_strips *s, int host, int (*row)(void *device, u32 address), void *device)
{
    int ok = 1;
    for (i32 k = 0; ok && k < s->strips; k++) {
        if (rip_aborted())
            return err_issue(INK_ERR_ABORT), 0;
        u32 length = 0;
        u8 *data = nullptr;
        jpeg_info *set = nullptr;
        i32 n = 0;
        // The host writes the buffer directly, so queued card work that may still read it has to
        // finish first. If that wait fails, no decoder has taken the data and it is freed here.
        ok = ink_strips_next(s, &data, &length, &set, &n) &&
             (host ? si_wait_all() ? ink_strips_decode_host(s, set, data, length, n) : (lib_free(data), 0)
                   : ink_strips_decode_card(s, set, data, length));
        for (i32 y = 0; ok && y < n; y++)
            ok = row(device, addr(s->buffer + 4 * (size_t)y * (size_t)s->width));
    }
    return ok;
}

int ink_strips_next(ink_strips *s, u8 **data, u32 *length, jpeg_info **set, i32 *rows)
{
    // Rows left, capped at a full strip: height 100 with 16 rows per strip leaves 100 - 96 = 4 for
    // strip 6. Calling again after the last strip is not allowed for, so callers stop at
    // s->strips.
    i32 k = s->next, n = s->height - k * s->rows < s->rows ? s->height - k * s->rows : s->rows;
    *set = s->set;
    if (n < s->rows) {   // the last strip holds fewer rows
        // The shorter height goes into a copy that the record keeps until ink_strips_close,
        // leaving the set of the full strips unchanged.
        if (!s->last && (s->last = jpeg_info_copy(s->set)))
            s->last->height = n;
        if (!(*set = s->last))
            return err_pending() ? 0 : err_no_memory();
    }
    *rows = n;
    if (!strip_reader_next(s->reader, length, data))
        return 0;
    // Advances only after a successful read; on failure *set and *rows are already written but no
    // data is handed over.
    s->next++;
    return 1;
}

int ink_strips_decode_card(ink_strips *s, jpeg_info *set, u8 *data, u32 length)
{
    strip_copy *c = (strip_copy *)lib_calloc_or_fail(1, sizeof *c);
    // The card reads the coded bytes after this function has returned, so they move from pool
    // memory into a block that lives until the callback.
    if (c && !(c->data = elm_malloc_nolimit((i32)length, 16, &c->tag))) {
        lib_free(c);
        c = nullptr;
    }
    if (c)
        memcpy(c->data, data, length);
    lib_free(data);
    if (!c)
        return 0;
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    if (!sds_jpeg_decode_queue(q, set, addr(c->data), length, addr(s->buffer), 0) ||
        !si_queue_callback(q, si_callback_id(&strip_release), c, 0, 0)) {
        // The decode may already be queued when attaching the callback fails, so the card has to
        // be idle before the copy is freed by hand.
        si_wait_all();
        strip_done(nullptr, c);
        return err_pending() ? 0 : err_fail(SDS_ERR_SOFTWARE);
    }
    // Queued behind the decode because it works on the decoded pixels in place. The pixel count
    // uses the set's own height, so a last strip of 4 rows at width 1000 converts 4000 pixels.
    return !s->lcc || queue_matrix(set, (u32)(s->width * set->height), addr(s->buffer));
}

int ink_strips_decode_host(ink_strips *s, jpeg_info *set, u8 *data, u32 length, i32 rows)
{
    int n = set->components;
    u32 w = (u32)s->width;
    // An unsupported component count leaves row null, which skips the decoding and ends in the
    // strip data error below. Four bytes per pixel fit the largest accepted count.
    u8 *row = n >= 1 && n <= 4 ? (u8 *)lib_alloc_or_fail((size_t)w * 4) : nullptr;
    if (set->coder && set->coder_release == jpeg_decoder_release) {   // parked on other data
        jpeg_decoder_release(set->coder);
        set->coder = nullptr, set->coder_release = nullptr;
    }
    jpeg_decompress_struct *d = row ? jpeg_info_decoder(set) : nullptr;
    int ok = d != nullptr;
    if (ok) {
        jpeg_decoder_set_data(d, data, length);
        ok = jpeg_try_read_header(d, 1) == JPEG_HEADER_OK;
    }
    if (ok) {
        // Reading the header resets the library's decompression parameters, so these settings must
        // come after it and before the start.
        jpeg_decoder_set_samples(d, jpeg_info_samples(set));
        d->do_fancy_upsampling = FALSE;   // as the card: each chroma sample serves its block
        // The width must match exactly because row holds w pixels. Coded rows beyond those wanted
        // are accepted and simply not read.
        ok = jpeg_try_start_decompress(d) && d->output_width == w && (i32)d->output_height >= rows &&
             d->output_components == n;
    }
    int byte_of[4] = {0, 1, 2, 3};
    // Moves the last sample to byte 3: two components with alpha land in bytes 0 and 3. With four
    // it is there already.
    if (set->alpha_component && n < 4)
        byte_of[n - 1] = 3;
    for (i32 y = 0; ok && y < rows; y++) {
        ok = jpeg_try_read_scanlines(d, &row, 1) == 1;
        u8 *out = s->buffer + 4 * (size_t)y * w;
        for (u32 x = 0; ok && x < w; x++) {
            // Bytes without a sample stay 0, such as byte 3 of a three-component pixel without
            // alpha.
            u8 px[4] = {0, 0, 0, 0};
            for (int c = 0; c < n; c++)
                px[byte_of[c]] = row[(size_t)x * (u32)n + (u32)c];
            memcpy(out + 4 * (size_t)x, px, 4);
        }
    }
    if (d)
        jpeg_decoder_release(d);
    lib_free(row);
    lib_free(data);
    // Covers the refusals that raise nothing themselves, such as a wrong width, without replacing
    // an error already raised.
    if (!ok && !err_pending())
        err_issue_s(INK_ERR_STRIP_DATA, "source_filename");
    return ok;
}

void ink_strips_close(ink_strips *s)
{
    // Queued commands may still use the strip buffer, so the card finishes before anything is
    // released.
    si_wait_all();
    if (s->buffer)
        elm_free(s->buffer, s->buffer_tag);
    s->buffer = nullptr;
    jpeg_info_release(s->last);
    jpeg_info_release(s->set);
    s->last = s->set = nullptr;
    if (s->reader)
        strip_reader_close(s->reader);
    s->reader = nullptr;
}
