// The copier printer's framestore: pages taken in one scanline at a time, converted on the card
// into toner bytes in an 8-line buffer, and every 8 lines each toner plane coded by the card's
// JPEG codec into its own slot; at the end of the page the blocks are checked, closed with restart
// markers and packed into a stored frame in the library pool.  A block that overflowed its slot
// makes the page render again with a larger slot.
#include <cstring>

#include "pfvra/copier/cop_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"

namespace {

u32 addr(const void *p) { return (u32)(uintptr_t)p; }
int in_card(u32 tag) { return (tag & ELM_TAG_NONE) == ELM_TAG_CARD; }

void free_writer(cop_writer *w)
{
    if (w->slots)
        elm_free(w->slots, w->tag);
    lib_free(w->raw);
    lib_free(w->data);
    lib_free(w->blocks);
    *w = cop_writer{};
}

int black_only(const cop_frame *f) { return f->black || f->eject; }

// The line just drawn (number d->lines) goes through the toner conversion into its line of the
// 8-line buffer.
int convert_line(cop_printer *d)
{
    i32 row = d->lines % 8;
    u32 offset = d->compressed ? (u32)(row * d->stride + d->left) : (u32)(row * d->rec.width);
    return sds_csc_emit(d->device_conv, si_queue(SI_QUEUE_MAIN), addr(d->band), in_card(d->band_tag),
                        addr(d->line + offset), in_card(d->line_tag), (u32)d->rec.width);
}

// Block b of a plane, once the card has coded it, checked and packed into the plane (the slot is
// free again); a block that overflowed its slot or came back unsound marks the page for rendering
// again and packs nothing.
int pack_block(cop_printer *d, cop_writer *w, i32 b)
{
    int k = b % COP_SLOTS;
    if (!si_queue_wait(si_queue(SI_QUEUE_MAIN), w->done_at[k]))
        return 0;
    w->packed = b + 1;
    u32 want = w->size + (u32)d->budget;
    if (want > w->room) {
        u32 room = w->room + w->room / 2 > want ? w->room + w->room / 2 : want;
        u8 *grown = (u8 *)lib_realloc(w->data, room);
        if (!grown)
            return err_pending() ? 0 : (err_no_memory(), 0);
        w->data = grown;
        w->room = room;
    }
    i32 size = w->coded[k] > 0x7fffffffu ? -1 : (i32)w->coded[k], budget = d->budget;
    u32 packed = 0;
    if (!cop_fix_blocks(w->slots + (size_t)k * (size_t)d->budget, &size, 1, &budget, w->data + w->size, &packed)) {
        if (budget > d->budget)
            d->need = budget > d->need ? budget : d->need;
        else
            d->unsound = 1;
        return 1;
    }
    if (d->need || d->unsound)
        return 1;   // the page renders again: only the largest block's need counts now
    w->blocks[b] = size;
    w->size += packed;
    return 1;
}

// Codes (or copies) the block that the line just drawn completes, for every stored plane.  A
// coded block goes to the slot of the block COP_SLOTS before it, which is packed first.
int store_block(cop_printer *d, i32 lines)
{
    cop_frame *f = &d->frame[d->write];
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    if (!d->compressed && !si_wait_all())
        return 0;
    i32 b = d->blocks_done;
    for (int p = 0; p < COP_PLANES; p++) {
        cop_writer *w = &d->writer[p];
        if (!cop_plane_wanted(d, p, black_only(f)))
            continue;
        u32 ch = (u32)cop_plane_channel[p];
        if (d->compressed) {
            if (b >= COP_SLOTS && !pack_block(d, w, b - COP_SLOTS))
                return 0;
            jpeg_info *set = lines < 8 && d->enc_last ? d->enc_last : d->enc;
            int k = b % COP_SLOTS;
            w->coded[k] = 0;
            if (!sds_jpeg_encode_queue(q, set, addr(d->line) + ch, addr(w->slots + (size_t)k * (size_t)d->budget),
                                       (u32)d->budget, 0, &w->coded[k]))
                return err_pending() ? 0 : (err_issue(ELM_ERR_FULL), 0);
            w->done_at[k] = si_queue_position(q);
        } else {
            const u8 *src = (const u8 *)d->line;
            u8 *out = w->raw + (size_t)b * 8 * (size_t)d->rec.width;
            for (i32 i = 0; i < lines * d->rec.width; i++)
                out[i] = src[4 * (size_t)i + ch];
        }
    }
    return 1;
}

int write_render_file(cop_printer *d, const cop_frame *f)
{
    char *name = pri_expand_name(d->render_file, d->options ? d->options : "");
    if (!name)
        return 0;
    stream *s = stream_open(rip.general_chain, name, "wb");
    if (!s && !err_pending())
        err_cannot_open(name);
    lib_free(name);
    if (!s)
        return 0;
    int ok = 1;
    for (int p = 0; p < COP_PLANES && ok; p++) {
        const cop_plane *pl = &f->plane[p];
        if (!pl->data || !pl->size)
            continue;
        // A coded plane ends with its last restart marker: the file gets an end-of-image marker there.
        u32 n = d->compressed ? pl->size - 1 : pl->size;
        static const u8 eoi = 0xd9;
        ok = stream_write(pl->data, 1, n, s) == n && (!d->compressed || stream_write(&eoi, 1, 1, s) == 1);
    }
    return stream_close(s) == 0 && ok;
}

// Packs the blocks still in the slots and moves the page's coded planes into the frame: 1
// stored, 0 failed, -1 render the page again (with the budget grown when a block overflowed).
int pack_planes(cop_printer *d, cop_frame *f, i32 *coded_total)
{
    for (cop_writer &w : d->writer)
        for (i32 b = w.packed; w.slots && b < d->blocks; b++)
            if (!pack_block(d, &w, b))
                return 0;
    if (d->need || d->unsound) {
        if (d->need > d->budget)
            d->budget = d->need;
        d->need = d->unsound = 0;
        return -1;
    }
    for (int p = 0; p < COP_PLANES; p++) {
        cop_writer *w = &d->writer[p];
        if (!w->slots)
            continue;
        u8 *shrunk = (u8 *)lib_realloc(w->data, w->size ? w->size : 1);
        f->plane[p] = cop_plane{shrunk ? shrunk : w->data, w->size, w->blocks};
        *coded_total += (i32)w->size;
        w->data = nullptr;
        w->blocks = nullptr;
    }
    return 1;
}

}  // namespace

// One component of 8-bit samples, `lines` lines of `width` samples at the device quality.
jpeg_info *cop_block_coder(i32 width, i32 lines, f64 quality, int decode)
{
    jpeg_info *set = jpeg_info_build(width, (f32)quality, 0, 1, 0);
    if (!set)
        return nullptr;
    if (decode)
        set->direction = 0;
    set->components = set->scan_components = 1;
    set->height = lines;
    jpeg_quality_table(set->quant[0], (f32)quality);
    // The older card codes with the last factor at its largest: the highest frequency goes.
    if (!decode && card_revision < 0x200)
        set->quant[0][63] = 65535;
    if (!hwops_jpeg_prepare(set) || !sds_jpeg_hardware(set)) {
        if (!err_pending())
            err_issue(SDS_ERR_SOFTWARE);
        jpeg_info_release(set);
        return nullptr;
    }
    return set;
}

void cop_frame_release_decoder(cop_frame *f)
{
    sds_jpeg_tables_release(f->tables);
    jpeg_info_release(f->dec);
    f->tables = nullptr;
    f->dec = nullptr;
}

void cop_frame_free(cop_frame *f)
{
    cop_frame_release_decoder(f);
    for (cop_plane &p : f->plane) {
        lib_free(p.data);
        lib_free(p.blocks);
        p = cop_plane{};
    }
    f->eject = f->black = f->copies_left = f->side = f->coded = 0;
}

// Everything the page in progress holds (not the stored frames).
void cop_page_free(cop_printer *d)
{
    if (d->band)
        elm_free(d->band, d->band_tag);
    if (d->line)
        elm_free(d->line, d->line_tag);
    d->band = d->line = nullptr;
    d->band_tag = d->line_tag = 0;
    for (cop_writer &w : d->writer)
        free_writer(&w);
    jpeg_info_release(d->enc);
    jpeg_info_release(d->enc_last);
    d->enc = d->enc_last = nullptr;
    d->page_open = 0;
}

int cop_make_converter(cop_printer *d, int converted)
{
    if (d->device_conv)
        return 1;
    csc_converter *front = converted ? nullptr : csc_render_to_device();
    if (!converted && !front)
        return 0;
    csc_converter *toner = nullptr;
    if (d->map4) {
        csc_retain(d->map4);
        toner = d->map4;
    } else {
        static const int ch[3] = {0, 1, 2}, out[4] = {0, 1, 2, 3};
        static const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
        static const csc_bound ink[4] = {{0, 255}, {0, 255}, {0, 255}, {0, 255}};
        int space = front && csc_output_space(front) ? csc_output_space(front) : CSC_RGB_LINEAR;
        csc_funcn fn = d->toner_mask == 8 ? [](void *, const f32 *in, f32 *o, int release) {
            if (!release)
                cop_rgb_to_black(in, o);
            return 1;
        } : [](void *, const f32 *in, f32 *o, int release) {
            if (!release)
                cop_rgb_to_cmyk(in, o);
            return 1;
        };
        toner = csc_new(3, 4);
        if (!toner || !csc_set_input_space(toner, space) || !csc_add_range_map(toner, 3, ch, unit) ||
            !csc_add_mv_func(toner, 3, ch, 4, out, fn, nullptr, ink, 8, 1) || !csc_build(toner)) {
            csc_release(toner);
            csc_release(front);
            return 0;
        }
    }
    csc_converter *c = front ? csc_concat(front, toner) : toner;
    if (front)
        csc_release(front), csc_release(toner);
    if (!c)
        return 0;
    int hardware = 0;
    if (!sds_csc_setup(c, 4, &hardware) || !hardware) {
        if (!err_pending())
            err_issue(SDS_ERR_SOFTWARE);
        csc_release(c);
        return 0;
    }
    d->device_conv = c;
    return 1;
}

int cop_begin_page(device_record *dev, int converted, const char *options)
{
    cop_printer *d = (cop_printer *)dev;
    cop_page_free(d);
    cop_frame *f = &d->frame[d->write];
    cop_frame_free(f);
    const char *text = options ? options : "";
    f->eject = !strcmp(text, "eject");
    f->black = !strcmp(text, "black");
    lib_free(d->options);
    d->options = lib_strdup(text);
    d->lines = d->blocks_done = 0;
    d->need = d->unsound = 0;
    d->first_buffer = 1;
    i32 w = dev->width, pixels = d->compressed ? d->stride : w;
    u32 raw = 0;
    int ok = d->options != nullptr || (err_no_memory(), 0);
    ok = ok && (d->line = (u32 *)elm_malloc_nolimit(32 * pixels, 16, &d->line_tag)) != nullptr;
    if (ok)
        memset(d->line, 0, 32 * (size_t)pixels);   // the margins stay white
    ok = ok && cop_make_converter(d, converted);
    if (ok && d->compressed) {
        ok = (d->enc = cop_block_coder(d->stride, 8, f->quality, 0)) != nullptr;
        if (ok && dev->height % 8)
            ok = (d->enc_last = cop_block_coder(d->stride, dev->height % 8, f->quality, 0)) != nullptr;
    }
    ok = ok && (d->band = (u32 *)elm_malloc_nolimit(4 * w, 16, &d->band_tag)) != nullptr;
    for (int p = 0; ok && p < COP_PLANES; p++) {
        if (!cop_plane_wanted(d, p, black_only(f)))
            continue;
        cop_writer *wr = &d->writer[p];
        if (d->compressed) {
            wr->room = cop_plane_estimate(d);
            ok = (wr->blocks = (i32 *)lib_calloc_or_fail((u32)d->blocks, 4)) != nullptr &&
                 (wr->data = (u8 *)lib_alloc_or_fail(wr->room)) != nullptr &&
                 (wr->slots = (u8 *)elm_malloc_nolimit(COP_SLOTS * d->budget, 16, &wr->tag)) != nullptr;
        } else {
            ok = (wr->raw = (u8 *)lib_alloc_or_fail((u32)w * (u32)dev->height)) != nullptr;
        }
        raw += (u32)w * (u32)dev->height;
    }
    if (!ok) {
        // Stored pages go too: memory is short, and the job cannot go on without this page.
        cop_page_free(d);
        csc_release(d->device_conv);
        d->device_conv = nullptr;
        cop_rwup_stop(d);   // a page the card is printing from them ends first
        for (cop_frame &fr : d->frame)
            cop_frame_free(&fr);
        d->write = d->retire = d->stored = 0;
        return 0;
    }
    f->quality = dev->quality;
    cop_status_set((i32)raw, d->compressed ? -1 : 0, (f32)f->quality);
    d->page_open = 1;
    return 1;
}

edil_band_state *cop_next_band_buffer(device_record *dev, edil_band_state *band)
{
    cop_printer *d = (cop_printer *)dev;
    if (!d->page_open)
        return nullptr;
    cop_rwup_retire(d);   // frames the card has sent while this page renders
    if (d->first_buffer) {
        d->first_buffer = 0;
        band->line = d->band;
        return band;
    }
    if (d->lines >= dev->height)
        return band->line = nullptr, nullptr;
    int last = d->lines + 1 == dev->height;
    // A line that cannot be converted fails the page rather than storing a page with a hole.
    if (!convert_line(d)) {
        d->lines++;
        return nullptr;
    }
    if ((d->lines + 1) % 8 == 0 || last) {
        const copier_protocol_ops *t = cop_ops();
        if (t->job_under_way() && !cop_link_ok()) {
            err_issue(COP_ERR_LINK);
            t->abort();
            d->lines++;
            return nullptr;
        }
        if (!store_block(d, d->lines % 8 + 1)) {
            d->lines++;
            return nullptr;
        }
        d->blocks_done++;
    }
    d->lines++;
    band->line = last ? nullptr : d->band;
    return last ? nullptr : band;
}

int cop_end_page(device_record *dev, int *repeat)
{
    cop_printer *d = (cop_printer *)dev;
    *repeat = 0;
    cop_frame *f = &d->frame[d->write];
    if (!d->page_open)
        return 0;
    int ok = si_wait_all();
    if (ok && d->lines < dev->height)
        ok = 0;   // the page did not arrive whole (its error is pending)
    i32 coded = 0;
    if (ok && d->compressed) {
        int packed = pack_planes(d, f, &coded);
        if (packed < 0) {
            cop_page_free(d);
            cop_frame_free(f);
            // A card that keeps writing blocks without their end marker would repeat for ever.
            if (++d->repeats > COP_MAX_REPEATS)
                return d->repeats = 0, err_issue(SI_ERR_BOARD), 0;
            *repeat = 1;
            return 1;
        }
        ok = packed;
    } else if (ok) {
        for (int p = 0; p < COP_PLANES; p++)
            if (d->writer[p].raw) {
                f->plane[p].data = d->writer[p].raw;
                f->plane[p].size = (u32)dev->width * (u32)dev->height;
                d->writer[p].raw = nullptr;
            }
    }
    cop_page_free(d);
    if (!ok) {
        cop_frame_free(f);
        return 0;
    }
    if (d->compressed) {
        i32 raw = 0;
        for (const cop_plane &pl : f->plane)
            raw += pl.data ? dev->width * dev->height : 0;
        cop_status_set(raw, coded, (f32)f->quality);
    }
    if (d->render_file && !write_render_file(d, f)) {
        cop_frame_free(f);
        return 0;
    }
    d->repeats = 0;
    d->write = cop_ring_index(d->write, 1, d->ring);
    f->coded = d->compressed;
    f->copies_left = d->copies;
    d->stored++;
    f->side = d->duplex ? (d->stored % 2 ? 1 : 2) : 0;
    if (!cop_print_frames(d, 0))
        return 0;
    if (d->duplex && ((d->duplex == 1 && d->paper[0] >= d->paper[1]) || (d->duplex == 2 && d->paper[1] >= d->paper[0]))) {
        f64 *m = dev->default_matrix;
        for (int i = 0; i < 4; i++)
            m[i] = -m[i];
        m[4] = dev->width - m[4];
        m[5] = dev->height - m[5];
    }
    d->budget = cop_block_budget_for(dev->quality, dev->width, d->left, d->right, d->compressed);
    return 1;
}

int cop_fix_blocks(const u8 *slots, i32 *sizes, i32 count, i32 *budget, u8 *out, u32 *packed)
{
    i32 need = *budget, sound = 1;
    u32 at = 0;
    for (i32 b = 0; b < count; b++) {
        const u8 *s = slots + (size_t)b * (size_t)*budget;
        i32 n = sizes[b];
        if (n < 0 || n > *budget) {
            // It did not fit its slot: the card reported the whole coded length (or nothing).
            i32 want = n < 0 ? 2 * *budget : n;
            want = (want + 3 + 4) & ~3;
            need = want > need ? want : need;
            continue;
        }
        // A block ends with an end-of-image marker, or with one followed by 4 bytes.
        i32 end = n;
        if (n >= 2 && s[n - 2] == 0xff && s[n - 1] == 0xd9)
            end = n - 2;
        else if (n >= 6 && s[n - 6] == 0xff && s[n - 5] == 0xd9)
            end = n - 6;
        else
            sound = 0;
        if (!sound)
            continue;
        // The marker becomes fill bytes and a restart marker on a 4-byte boundary, so the blocks
        // read as one stream.
        i32 padded = (end + 2 + 3) & ~3;
        if (padded > *budget) {
            need = padded > need ? padded : need;
            continue;
        }
        memcpy(out + at, s, (size_t)end);
        memset(out + at + end, 0xff, (size_t)(padded - end));
        out[at + (u32)padded - 1] = 0xd0;
        sizes[b] = padded;
        at += (u32)padded;
    }
    if (need > *budget) {
        *budget = need;
        return 0;
    }
    *packed = at;
    return sound;
}
