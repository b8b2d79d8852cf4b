// The card programs that stream a stored frame to the copier.  The secondary command queue is
// pointed at a program in card memory; for each present plane the program clears the blank strip
// buffer, sends the top margin from it in pieces, then per strip decodes the strip's coded blocks
// (or copies its raw lines after the left margin) into the data strip buffer and sends it, and
// sends the bottom margin; a closing jump makes the card run the program again for the next sheet,
// so the queue's write sequence advances by the program's entries times the sheets.
#include <cstring>

#include "pfvra/copier/cop_decode.h"
#include "pfvra/copier/cop_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/os/os.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "platform/board/bd_command.h"

namespace {

u32 addr(const void *p) { return (u32)(uintptr_t)p; }

// Entries written into a program buffer, or only counted when there is none.
struct emitter {
    command_entry *out;
    int room, n;
    void put(u32 w0, u32 w1, u32 w2 = 0, u32 w3 = 0, u32 w4 = 0, u32 w5 = 0)
    {
        if (out && n < room)
            out[n] = command_entry{{w0, w1, w2, w3, w4, w5, 0, 0}};
        n++;
    }
    void reg(u32 r, u32 v) { put(0xa8010000u, 0x80u, 0x8f000000u | (r & 0xffu) << 16, v); }
    void sync() { put(BD_SYNC_WORD, 0x80u); }
    // Zero bytes at dst, the count always through the length register so a program's size does
    // not depend on its data.
    void clear(u32 dst, u32 bytes, u32 routing = BD_XFER_CLEAR)
    {
        reg(BD_REG_COUNT, bytes);
        put(0x90000000u | BD_CMD_LONG, routing, 0, 0xe40030c3u, 0xe40030c0u, dst);
    }
    void send(u32 src, u32 bytes, int blank) { put(blank ? BD_SEND_BLANK_WORD : BD_SEND_WORD, BD_SEND_ROUTING, src, 0, bytes); }
    // Blank data from the cleared strip buffer, in pieces of at most strip bytes, the first piece
    // the remainder.
    void blank(u32 strip, u32 bytes, u32 strip_bytes)
    {
        u32 first = bytes % strip_bytes ? bytes % strip_bytes : strip_bytes;
        for (u32 at = 0; at < bytes; at += at ? strip_bytes : first) {
            sync();
            send(strip, at ? strip_bytes : first, 1);
        }
    }
};

int plane_present(const cop_frame *f, int p, int counting, int mask_planes)
{
    return counting ? (mask_planes >> p) & 1 : f->plane[p].data != nullptr;
}

// The program of a frame (or, with f null, of a frame with the planes of `mask_planes`): every
// plane, or plane `only` alone, closed by the jump back to the start unless `close` is 0.
int build(cop_printer *d, cop_frame *f, int mask_planes, command_entry *out, int room, int only = -1, int close = 1)
{
    emitter e{out, room, 0};
    u32 start = addr(out);
    i32 s = d->strip_lines, h = d->rec.height;
    u32 stride = (u32)d->stride, strip_bytes = (u32)s * stride;
    u32 blank = addr(d->strip[0]), data = addr(d->strip[1]);
    int counting = f == nullptr, old = card_revision < 0x300;
    int coded = counting ? d->compressed : f->coded;
    int any = 0;
    for (int p = 0; p < COP_PLANES; p++)
        any |= plane_present(f, p, counting, mask_planes);
    for (int p = 0; p < COP_PLANES; p++) {
        if (!plane_present(f, p, counting, mask_planes) || (only >= 0 && p != only))
            continue;
        const cop_plane *pl = counting ? nullptr : &f->plane[p];
        const jpeg_card_tables *t = counting ? nullptr : f->tables;
        if (old && coded) {
            command_entry c[3];
            si_cmd_codec_start(c, t ? t->page : 0);
            for (const command_entry &x : c)
                e.put(x.w[0], x.w[1], x.w[2], x.w[3], x.w[4], x.w[5]);
        }
        e.sync();
        e.clear(blank, strip_bytes);
        if (d->top > 0)
            e.blank(blank, (u32)d->top * stride, strip_bytes);
        u32 offset = 0;
        for (i32 y = 0; y < h; y += s) {
            i32 lines = h - y < s ? h - y : s;
            if (coded) {
                u32 bytes = 0;
                for (i32 b = y / 8; !counting && b < (y + lines + 7) / 8; b++)
                    bytes += (u32)pl->blocks[b];
                if (!counting && bytes)
                    f->card[p][offset + bytes - 1] = 0xd9;   // the strip's data ends as an image
                cop_emit_strip_decode(e, t, old, bytes, stride, lines, counting ? 0 : addr(f->card[p]) + offset,
                                      data);
                offset += bytes;
            } else {
                // The strip cleared (its margins), then each raw line after the left margin.
                e.clear(data, (u32)lines * stride);
                for (i32 k = 0; k < lines; k++) {
                    e.reg(BD_REG_COUNT, (u32)d->rec.width);
                    e.put(0x90000000u | BD_CMD_LONG, 0xcd0000c0u,
                          counting ? 0 : addr(f->card[p]) + (u32)(y + k) * (u32)d->rec.width, 0xe40030c5u, 0xe40030c0u,
                          data + (u32)k * stride + (u32)d->left);
                }
            }
            e.sync();
            e.send(data, (u32)lines * stride, 0);
        }
        if (d->bottom > 0)
            e.blank(blank, (u32)d->bottom * stride, strip_bytes);
        if (old && coded) {
            command_entry c;
            si_cmd_codec_mode(&c);
            e.put(c.w[0], c.w[1], c.w[2], c.w[3], c.w[4], c.w[5]);
        }
    }
    if (!any) {
        // An eject frame (or a page without planes): blank strips over the whole sheet.
        e.clear(blank, strip_bytes);
        i32 total = d->top + h + d->bottom;
        for (i32 y = 0; y < total; y += s) {
            e.send(blank, (u32)(total - y < s ? total - y : s) * stride, 1);
            e.sync();
        }
    }
    if (close)
        e.put(0xb0000000u, 0x80u, start);
    return out && e.n > room ? -1 : e.n;
}

int all_planes(const cop_printer *d)
{
    int m = 0;
    for (int p = 0; p < COP_PLANES; p++)
        m |= ((d->toner_mask >> cop_plane_channel[p]) & 1) << p;
    return m;
}

void unstage_planes(cop_frame *f)
{
    for (int p = 0; p < COP_PLANES; p++) {
        if (f->card[p])
            elm_free(f->card[p], f->card_tag[p]);
        f->card[p] = nullptr;
    }
}

// Copies the planes where the card can read them.  The card's memory for every plane is taken
// first and the planes copied only once all of it was there: a frame the card cannot hold (it
// makes room and tries again) copies nothing.
int stage_planes(cop_frame *f)
{
    int fresh[COP_PLANES] = {};
    for (int p = 0; p < COP_PLANES; p++) {
        cop_plane &pl = f->plane[p];
        if (!pl.data || f->card[p])
            continue;
        if (!(f->card[p] = (u8 *)elm_malloc_nolimit((i32)(pl.size ? pl.size : 1), 32, &f->card_tag[p]))) {
            unstage_planes(f);
            return 0;
        }
        fresh[p] = 1;
    }
    for (int p = 0; p < COP_PLANES; p++)
        if (fresh[p])
            memcpy(f->card[p], f->plane[p].data, f->plane[p].size);
    return 1;
}

}  // namespace

int cop_program_plain(cop_printer *d, cop_frame *f, command_entry *out, int room)
{
    return build(d, f, 0, out, room);
}

int cop_program_plane(cop_printer *d, cop_frame *f, int p, command_entry *out, int room)
{
    return build(d, f, 0, out, room, p, 0);
}

int cop_alloc_dma(cop_printer *d)
{
    for (i32 units = 25; units >= 1; units--) {
        d->strip_lines = 8 * units;
        i32 bytes = d->strip_lines * d->stride;
        int full = build(d, nullptr, all_planes(d), nullptr, 0), eject = build(d, nullptr, 0, nullptr, 0);
        i32 room = full > eject ? full : eject;
        int ok = 1;
        for (int k = 0; k < (d->rwup ? 3 : 2) && ok; k++)   // a second data strip to render while printing
            ok = (d->strip[k] = (u8 *)elm_malloc_board(bytes, 32, &d->strip_tag[k])) != nullptr;
        // A pair's program holds two pages' plane programs and a branch after each.
        if (d->pairing)
            room = 2 * room + 2 * COP_PLANES;
        if (ok && (d->program = (command_entry *)elm_malloc_board(32 * room, 32, &d->program_tag))) {
            d->program_room = room;
            return 1;
        }
        cop_free_dma(d);
        if (units > 1)
            err_clear();
    }
    d->strip_lines = 0;
    return 0;
}

void cop_free_dma(cop_printer *d)
{
    for (int k = 0; k < 3; k++) {
        if (d->strip[k])
            elm_free(d->strip[k], d->strip_tag[k]);
        d->strip[k] = nullptr;
    }
    if (d->program)
        elm_free(d->program, d->program_tag);
    d->program = nullptr;
    d->program_room = 0;
}

int cop_frame_ready(cop_printer *d, cop_frame *f)
{
    if (!stage_planes(f))
        return 0;
    int coded = 0;
    for (const cop_plane &p : f->plane)
        coded |= p.data != nullptr && f->coded;
    if (coded && !f->dec) {
        if (!(f->dec = cop_block_coder(d->stride, d->strip_lines, f->quality, 1)))
            return unstage_planes(f), 0;
        if (!sds_jpeg_tables(f->dec, &f->tables) || !f->tables) {
            cop_frame_release_decoder(f);
            unstage_planes(f);
            return err_pending() ? 0 : (err_issue(SDS_ERR_SOFTWARE), 0);
        }
    }
    return 1;
}

void cop_frame_unready(cop_frame *f) { unstage_planes(f); }

int cop_stream_prepare(cop_printer *d, cop_frame *f)
{
    // Planes the card cannot be given make room by recompressing the frame, as often as that helps.
    int pending = err_pending();
    while (!stage_planes(f)) {
        if (!cop_make_room(d, f))
            return 0;
        if (!pending)
            err_clear();
    }
    return cop_frame_ready(d, f);
}

int cop_stream_start(cop_printer *d, cop_frame *f, int sheets)
{
    if (!cop_stream_prepare(d, f))
        return 0;
    int n = build(d, f, 0, d->program, d->program_room);
    if (n < 0)
        return unstage_planes(f), err_issue(SI_ERR_QUEUE_USE), 0;
    if (!cop_stream_go(d, n, sheets))
        return unstage_planes(f), 0;
    d->streaming = f;
    return 1;
}

int cop_stream_go(cop_printer *d, int entries, int runs)
{
    command_queue *q = si_queue(SI_QUEUE_SECONDARY);
    si_reg_write(5, (u32)d->stride);
    si_reg_write(6, (u32)(d->top + d->rec.height + d->bottom));
    si_reg_write(4, 0);
    os_pingpong_clear_counter();
    si_reg_write(3, si_reg_read(3) | 0x20u);
    si_reg_write(2, 0xf00);
    si_reg_write(4, 1);
    if (!si_queue_redirect(q, addr(d->program)))
        return 0;
    d->stream_pending = (u32)entries * (u32)runs;
    return 1;
}

void cop_stream_commit(cop_printer *d)
{
    if (d->stream_pending)
        si_queue_commit(si_queue(SI_QUEUE_SECONDARY), d->stream_pending);
    d->stream_pending = 0;
}

int cop_stream_end(cop_printer *d)
{
    if (!d->streaming)
        return 1;
    command_queue *q = si_queue(SI_QUEUE_SECONDARY);
    // The program must be done before its planes go, whatever the abort flag says.
    int was = rip_aborted();
    rip_set_abort(0);
    int ok = si_queue_wait(q, si_queue_position(q));
    si_reg_write(4, 0);
    // A card that did not get through the program is stopped in it before its planes go (the link
    // manager sets the link up again after the reset).
    if (ok)
        ok = si_queue_redirect(q, 0);
    else
        si_queue_reclaim(q);
    rip_set_abort(was);
    unstage_planes(d->streaming);
    if (d->streaming_pair)
        unstage_planes(d->streaming_pair);
    d->streaming = d->streaming_pair = nullptr;
    return ok;
}
