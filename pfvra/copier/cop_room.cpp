// Giving memory back: the memory-pressure callback that the card memory and the page-lock budget
// call, making room for a frame the card cannot be given, and recompressing a stored frame at a
// lower quality on the card (each block decoded into an 8-line buffer and coded again).
#include <cstring>
#include <utility>

#include "pfvra/copier/cop_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "platform/board/bd_command.h"
#include "pfvra/general/lib_pool.h"

namespace {

u32 addr(const void *p) { return (u32)(uintptr_t)p; }

// The entries that decode one block (lines lines of stride samples) at src into one byte per
// 4-byte pixel at dst, where the block coder reads its samples.
int queue_block_decode(command_queue *q, const jpeg_card_tables *t, u32 src, u32 bytes, u32 dst, i32 stride,
                       i32 lines)
{
    int old = card_revision < 0x300;
    command_entry *e = si_queue_reserve(q, 9);
    if (!e)
        return 0;
    int n = old ? si_cmd_codec_start(e, t->page) : 0;
    n += si_entry_long_count(&e[n], bytes);
    si_entry_reg(&e[n++], BD_REG_DEC_SIZE, (u32)(stride - 1) << 16 | (u32)(lines - 1));
    if (t->flags & SDS_JT_SAMPLING) {
        si_entry_reg(&e[n++], BD_REG_SAMPLING, t->sampling95);
        si_entry_reg(&e[n++], BD_REG_CHROMA, t->sampling97);
    }
    u32 w0 = (BD_OP_CODEC << 24) + (old ? BD_CODEC_OLD : 0u) + (t->flags & SDS_JT_SAMPLING ? BD_CODEC_SAMPLING : 0u) +
             t->mode + si_count_word(bytes);
    e[n++] = command_entry{{w0, t->kind, src, t->page, 0, dst + t->byte_offset, 0, 0}};
    if (old)
        n += si_cmd_codec_mode(&e[n]);
    si_queue_commit(q, (u32)n);
    return 1;
}

struct coders {
    jpeg_info *dec = nullptr, *enc = nullptr, *enc_last = nullptr;
    jpeg_card_tables *t = nullptr;
    ~coders()
    {
        sds_jpeg_tables_release(t);
        jpeg_info_release(dec);
        jpeg_info_release(enc);
        jpeg_info_release(enc_last);
    }
};

// A raw block (lines lines of width bytes) into temp as the block coder reads it: 4-byte pixels of
// stride per line, each holding the toner byte, the margins blank.
void fill_block(const cop_printer *d, const u8 *raw, i32 lines, u8 *temp)
{
    memset(temp, 0, 32 * (size_t)d->stride);
    for (i32 y = 0; y < lines; y++) {
        u8 *row = temp + 4 * ((size_t)y * (size_t)d->stride + (size_t)d->left);
        for (i32 x = 0; x < d->rec.width; x++)
            memset(row + 4 * x, raw[(size_t)y * (size_t)d->rec.width + (size_t)x], 4);
    }
}

// One plane again at the new quality into *to, block by block: each coded block copied where the
// card reads it and decoded into a temp buffer (a raw plane's block written there), coded into one
// slot, then checked and packed into the new plane in the library pool.  With two temp buffers
// (temp[1] not null) and room on the card for a second source and slot, the card decodes and
// codes a block while the host hands it the next and packs the one before: the blocks are
// packed in order all the same.  1 done, 0 failed, -1 a block outgrew the budget (it has grown:
// try again).
int recode_plane(cop_printer *d, const cop_plane *pl, cop_plane *to, const coders &c, u8 *const temp[2], i32 *budget)
{
    i32 blocks = d->blocks, h = d->rec.height, largest = 4, need = 0, unsound = 0;
    for (i32 b = 0; pl->blocks && b < blocks; b++)
        largest = pl->blocks[b] > largest ? pl->blocks[b] : largest;
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    // A coded plane comes out near its old size; a raw one far below its own (the room grows).
    u32 room = pl->blocks ? pl->size : 16 * (u32)*budget;
    room = room > (u32)*budget ? room : (u32)*budget;
    struct block_set {
        u8 *src = nullptr, *slot = nullptr, *temp = nullptr;
        u32 stag = 0, ttag = 0, coded = 0, done_at = 0;
    } set[2];
    int sets = 0, pending = 0;
    for (int k = 0; k < 2 && (k == 0 || temp[1]); k++) {
        block_set &s = set[k];
        if (k == 1)
            pending = err_pending();
        s.temp = temp[k];
        s.src = (u8 *)elm_malloc_nolimit(largest, 32, &s.stag);
        s.slot = s.src ? (u8 *)elm_malloc_nolimit(*budget, 32, &s.ttag) : nullptr;
        if (!s.slot)
            break;
        sets++;
    }
    if (sets == 1 && temp[1]) {
        // No second set: the blocks go one at a time, as if it had never been asked for.
        if (set[1].src)
            elm_free(set[1].src, set[1].stag);
        set[1].src = nullptr;
        if (!pending)
            err_clear();
    }
    i32 *sizes = sets ? (i32 *)lib_alloc_or_fail((u32)blocks * 4) : nullptr;
    u8 *out = sizes ? (u8 *)lib_alloc_or_fail(room) : nullptr;
    int ok = out != nullptr;
    u32 in = 0, at = 0;
    i32 queued = 0;   // blocks handed to the card; those from `packed_n` on are not packed yet
    i32 packed_n = 0;
    // Block b to the card in its set.
    auto queue = [&](i32 b) {
        block_set &s = set[b % sets];
        i32 lines = h - 8 * b < 8 ? h - 8 * b : 8;
        jpeg_info *enc = lines < 8 && c.enc_last ? c.enc_last : c.enc;
        int r = 1;
        s.coded = 0;
        if (pl->blocks) {
            memcpy(s.src, pl->data + in, (size_t)pl->blocks[b]);
            r = queue_block_decode(q, c.t, addr(s.src), (u32)pl->blocks[b], addr(s.temp), d->stride, lines);
            in += (u32)pl->blocks[b];
        } else {
            fill_block(d, pl->data + (size_t)b * 8 * (size_t)d->rec.width, lines, s.temp);
        }
        r = r && sds_jpeg_encode_queue(q, enc, addr(s.temp), addr(s.slot), (u32)*budget, 0, &s.coded);
        s.done_at = si_queue_position(q);
        return r;
    };
    // Block b, once the card is through with it, into the new plane.
    auto pack = [&](i32 b) {
        block_set &s = set[b % sets];
        if (!si_queue_wait(q, s.done_at))
            return 0;
        if (at + (u32)*budget > room) {
            u32 more = room + room / 2 > at + (u32)*budget ? room + room / 2 : at + (u32)*budget;
            u8 *grown = (u8 *)lib_realloc(out, more);
            if (!grown)
                return err_pending() ? 0 : (err_no_memory(), 0);
            out = grown;
            room = more;
        }
        i32 size = s.coded > 0x7fffffffu ? -1 : (i32)s.coded, grown = *budget;
        u32 packed = 0;
        if (!cop_fix_blocks(s.slot, &size, 1, &grown, out + at, &packed)) {
            need = grown > *budget && grown > need ? grown : need;
            unsound |= grown <= *budget;
        } else if (!need && !unsound) {
            sizes[b] = size;
            at += packed;
        }
        return 1;
    };
    for (i32 b = 0; ok && b < blocks; b++) {
        // The set block b takes must be through with the block before it in that set.
        if (b >= sets)
            ok = pack(packed_n++);
        ok = ok && queue(b);
        queued += ok;
    }
    while (ok && packed_n < queued)
        ok = pack(packed_n++);
    if (!ok && packed_n < queued)
        si_queue_wait(q, set[(queued - 1) % sets].done_at);   // nothing may run on buffers gone
    int result = 0;
    if (ok && need) {
        *budget = need;
        result = -1;
    } else if (ok && unsound) {
        err_issue(SI_ERR_BOARD);   // the card wrote blocks without their end marker
    } else if (ok) {
        u8 *shrunk = (u8 *)lib_realloc(out, at ? at : 1);
        *to = cop_plane{shrunk ? shrunk : out, at, sizes};
        out = nullptr;
        sizes = nullptr;
        result = 1;
    }
    lib_free(out);
    lib_free(sizes);
    for (block_set &s : set) {
        if (s.slot)
            elm_free(s.slot, s.ttag);
        if (s.src)
            elm_free(s.src, s.stag);
    }
    return result;
}

}  // namespace

int cop_recode_sets = 2;

int cop_recompress(cop_printer *d, cop_frame *f, f64 q1, f64 q2)
{
    coders c;
    i32 h = d->rec.height;
    if ((f->coded && !(c.dec = cop_block_coder(d->stride, 8, q1, 1))) ||
        !(c.enc = cop_block_coder(d->stride, 8, q2, 0)) ||
        (h % 8 && !(c.enc_last = cop_block_coder(d->stride, h % 8, q2, 0))))
        return 0;
    if (f->coded && (!sds_jpeg_tables(c.dec, &c.t) || !c.t))
        return err_pending() ? 0 : (err_issue(SDS_ERR_SOFTWARE), 0);
    u32 tag = 0, tag2 = 0;
    u8 *temp[2] = {(u8 *)elm_malloc_nolimit(32 * d->stride, 32, &tag), nullptr};
    if (!temp[0])
        return 0;
    // A second temp buffer lets the card work on one block while the host hands it the next; a
    // card without room for it takes the blocks one at a time.
    int pending = err_pending();
    if (cop_recode_sets > 1 && !(temp[1] = (u8 *)elm_malloc_nolimit(32 * d->stride, 32, &tag2)) && !pending)
        err_clear();
    // The frame changes only when every plane was coded again: one quality for all its planes.
    cop_plane fresh[COP_PLANES] = {};
    int ok = 1;
    for (int p = 0; ok && p < COP_PLANES; p++) {
        cop_plane *pl = &f->plane[p];
        if (!pl->data || (f->coded && !pl->blocks))
            continue;
        i32 budget = f->coded ? 0 : cop_block_budget_for(q2, d->rec.width, d->left, d->right, 1);
        for (i32 b = 0; f->coded && b < d->blocks; b++)
            budget = pl->blocks[b] > budget ? pl->blocks[b] : budget;
        budget = (budget + 3) & ~3;
        int r = -1;
        for (int k = 0; r < 0 && k < COP_MAX_REPEATS; k++)
            r = recode_plane(d, pl, &fresh[p], c, temp, &budget);
        ok = r > 0 || (r < 0 && (err_issue(SI_ERR_BOARD), 0));
    }
    elm_free(temp[1], tag2);
    elm_free(temp[0], tag);
    for (int p = 0; p < COP_PLANES; p++) {
        if (!fresh[p].data)
            continue;
        if (ok)
            std::swap(f->plane[p], fresh[p]);   // the old plane goes
        lib_free(fresh[p].data);
        lib_free(fresh[p].blocks);
    }
    f->coded |= ok;
    return ok;
}

namespace {

// Frames stored but on no page the card runs (fronts printed and waiting for their backs, frames
// the card is through with) give back the card's copies of their planes; one that prints again
// is staged again from its planes.  Whether any gave something back.
int unstage_idle_frames(cop_printer *d, const cop_frame *f)
{
    if (d->streaming || d->rw_open)
        return 0;
    int freed = 0;
    for (int i = 0; i < d->stored; i++) {
        cop_frame *g = &d->frame[cop_ring_index(d->retire, i, d->ring)];
        if (g == f || g == f->rw_partner || g->rw_partner == f)   // f's pair, whichever page f is
            continue;
        for (int p = 0; p < COP_PLANES && !freed; p++)
            freed = g->card[p] != nullptr;
        cop_frame_unready(g);
        cop_frame_release_decoder(g);
    }
    return freed;
}

}  // namespace

int cop_make_room(cop_printer *d, cop_frame *f)
{
    // A run the copier is still printing gives its planes back once its sheets are through; a
    // pair that cannot have both pages in card memory prints its pages one at a time from now on.
    if (int r = cop_room_from_run(d))
        return r > 0;
    if (unstage_idle_frames(d, f))
        return 1;
    if (d->pairing && f->pair) {
        cop_pairing_off(d);
        return 1;
    }
    // A raw frame is coded at its quality (what the card cannot hold whole it can hold coded);
    // a coded one again 10 lower.
    if (f->coded && f->quality <= 0)
        return 0;
    cop_frame_release_decoder(f);
    f64 q = !f->coded ? f->quality : f->quality - 10 > 0 ? f->quality - 10 : 0;
    if (!cop_recompress(d, f, f->quality, q))
        return 0;
    f->quality = q;
    return 1;
}

void cop_reclaim(void *object, int level)
{
    cop_printer *d = (cop_printer *)object;
    if (rip_aborted()) {
        err_abort();
        return;
    }
    // The last resort of the page-lock budget: everything stored goes to the copier.  Lower
    // levels have nothing to retire: frames are given back as soon as their copies are printed.
    if (level > 999999 && d->stored > 0 && !d->streaming)
        cop_print_frames(d, !d->duplex);
}

int cop_reclaim_register(cop_printer *d)
{
    if (!elm_reclaim_add(cop_reclaim, d))
        return 0;
    if (!si_reclaim_add(cop_reclaim, d)) {
        elm_reclaim_remove(cop_reclaim, d);
        return 0;
    }
    return 1;
}

void cop_reclaim_unregister(cop_printer *d)
{
    elm_reclaim_remove(cop_reclaim, d);
    si_reclaim_remove(cop_reclaim, d);
}
