// Rendering while the copier prints: stored frames go to one page of the driver's ping-pong
// transfers that runs on the card while later pages render.
//
// Each handed frame has its own program buffer.  A program streams the frame's planes strip by
// strip through the strip buffers to the copier: every strip (top margin pieces first, then the
// image with the bottom margin) takes a slot of the same number of entries, ending with the send
// of the strip, so that each ping-pong pass, which lets the secondary queue run one slot further,
// moves the program on by one strip.  A sheet ends with a wait entry and a jump back for the next
// copy; the wait entry of the frame's last sheet sends the jump on to the next frame handed over,
// so frames that follow one another run as one page.  The driver counts the passes: planes times
// sheets per frame, more of them added for each frame handed over while the page runs.  In simplex
// a frame is given back while the page runs once the queue has passed its last sheet and the
// driver's pass count is a few passes beyond it (the copier may still be printing the sheets the
// card sent last); a frame the copier may still owe sheets of stays until the page ends.
#include "pfvra/copier/cop_decode.h"
#include "pfvra/copier/cop_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/ipu2/ipu_ops.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/os/os.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_xfer.h"
#include "pfvra/sqm/pool.h"
#include "platform/board/bd_command.h"

namespace {

const f64 LOW_RESOLUTION_LIMIT = 11.811023622047244;
const int WAIT_POLLS = 30000;   // 1 ms sleeps (30 s and more) a stalled card or copier is given

u32 addr(const void *p) { return (u32)(uintptr_t)p; }
i32 seq_diff(u32 a, u32 b) { return (i32)(a - b); }
command_queue *secondary(void) { return si_queue(SI_QUEUE_SECONDARY); }

// Counts the polls of a wait in which the card made no progress (neither the secondary queue
// nor the copier's passes moved on): only a card or copier that stands still that long is given
// up on, not one that is merely slow (a loaded machine).
struct stall_count {
    u32 done = 0, passes = 0;
    int polls = -1;
    int expired(void)
    {
        u32 now = si_queue_done_position(secondary()), p = 0;
        os_pingpong_query_counter(&p);
        if (polls < 0 || now != done || p != passes) {
            done = now, passes = p, polls = 0;
            return 0;
        }
        return ++polls >= WAIT_POLLS;
    }
};

// Entries of a program in slots: each slot is padded with empty entries to the run's width.
struct slot_writer {
    command_entry *out;
    int room, n, mark, widest;
    void put(u32 w0, u32 w1, u32 w2 = 0, u32 w3 = 0, u32 w4 = 0, u32 w5 = 0)
    {
        if (out && n < room)
            out[n] = command_entry{{w0, w1, w2, w3, w4, w5, 0, 0}};
        n++;
    }
    void reg(u32 r, u32 v) { put(0xa8010000u, 0x80u, 0x8f000000u | (r & 0xffu) << 16, v); }
    void zero(u32 dst, u32 bytes)
    {
        reg(BD_REG_COUNT, bytes);
        put(0x90000000u | BD_CMD_LONG, BD_XFER_CLEAR, 0, 0xe40030c3u, 0xe40030c0u, dst);
    }
    // A strip to the copier, after the entries before it have finished.
    void strip(u32 src, u32 bytes, int blank)
    {
        put(BD_SYNC_WORD, 0x80u);
        put(blank ? BD_SEND_BLANK_WORD : BD_SEND_WORD, BD_SEND_ROUTING, src, 0, bytes);
    }
    // Ends a slot, `keep` entries before its width (0: no padding, only measuring).
    void close(int width, int keep)
    {
        widest = n - mark + keep > widest ? n - mark + keep : widest;
        while (width && n - mark < width - keep)
            put(0xa0000000u, 0x80u);
        if (!keep)
            mark = n;
    }
};

struct strip_plan {
    i32 lines, image;   // lines of the strip, of them image lines (the rest blank)
    i32 y;              // first image line
};

// Strip k of a plane: the top margin in pieces (the first the remainder), then strips of S lines
// over the image and the bottom margin.
strip_plan plan(const cop_printer *d, int k)
{
    i32 s = d->strip_lines, top = (d->top + s - 1) / s;
    if (k < top) {
        i32 first = d->top % s ? d->top % s : s;
        return strip_plan{k ? s : first, 0, 0};
    }
    i32 y = (k - top) * s, rest = d->rec.height + d->bottom - y;
    i32 lines = rest < s ? rest : s, image = d->rec.height - y;
    return strip_plan{lines, image < 0 ? 0 : image < lines ? image : lines, y};
}

int present(const cop_frame *f, int p, int mask_planes) { return f ? f->plane[p].data != nullptr : (mask_planes >> p) & 1; }

// The program (f null: counted for the planes of mask_planes) with slots `width` wide (0: only
// measured); *widest gets the widest slot.  With a partner v the pass prints a sheet of each page:
// woven, each plane of f followed by v's (the copier takes both pages on one drum), else all of
// f's planes, then all of v's (two sheets one after the other).
int build(cop_printer *d, cop_frame *f, int mask_planes, command_entry *out, int room, int width, u32 wait_at,
          int *widest, cop_frame *v = nullptr, int woven = 1)
{
    slot_writer e{out, room, 0, 0, 0};
    u32 stride = (u32)d->stride, strip_bytes = (u32)d->strip_lines * stride, blank = addr(d->strip[0]);
    u32 body = addr(out);
    int old = card_revision < 0x300, strips = cop_rwup_strips(d);
    int planes[COP_PLANES], count = 0;
    for (int p = 0; p < COP_PLANES; p++)
        if (present(f, p, mask_planes))
            planes[count++] = p;
    int eject = count == 0;   // a blank plane over the whole sheet
    int per_page = eject ? 1 : count, pages = v ? 2 : 1, parts = per_page * pages;
    for (int j = 0; j < parts; j++) {
        int page = woven ? j % pages : j / per_page, i = woven ? j / pages : j % per_page;
        cop_frame *g = page ? v : f;
        int p = eject ? 0 : planes[i];
        const jpeg_card_tables *t = g ? g->tables : nullptr;
        int coded = !eject && (g ? g->coded : d->compressed);
        if (old && coded) {
            command_entry c[3];
            si_cmd_codec_start(c, t ? t->page : 0);
            for (const command_entry &x : c)
                e.put(x.w[0], x.w[1], x.w[2], x.w[3], x.w[4], x.w[5]);
        }
        e.put(BD_SYNC_WORD, 0x80u);
        e.zero(blank, strip_bytes);
        u32 offset = 0;
        for (int k = 0; k < strips; k++) {
            strip_plan sp = plan(d, k);
            u32 data = addr(d->strip[1 + (k & 1)]), bytes = (u32)sp.lines * stride;
            if (eject || !sp.image) {
                e.strip(blank, bytes, 1);
            } else if (coded) {
                u32 n = 0;
                for (i32 b = sp.y / 8; g && b < (sp.y + sp.image + 7) / 8; b++)
                    n += (u32)g->plane[p].blocks[b];
                if (g && n)
                    g->card[p][offset + n - 1] = 0xd9;   // the strip's data ends as an image
                cop_emit_strip_decode(e, t, old, n, stride, sp.image, g ? addr(g->card[p]) + offset : 0, data);
                offset += n;
                // A short last strip: the lines below the image are blank.
                if (sp.image < sp.lines)
                    e.zero(data + (u32)sp.image * stride, (u32)(sp.lines - sp.image) * stride);
                e.strip(data, bytes, 0);
            } else {
                e.zero(data, bytes);
                for (i32 k2 = 0; k2 < sp.image; k2++) {
                    e.reg(BD_REG_COUNT, (u32)d->rec.width);
                    e.put(0x90000000u | BD_CMD_LONG, 0xcd0000c0u,
                          g ? addr(g->card[p]) + (u32)(sp.y + k2) * (u32)d->rec.width : 0, 0xe40030c5u, 0xe40030c0u,
                          data + (u32)k2 * stride + (u32)d->left);
                }
                e.strip(data, bytes, 0);
            }
            if (k == strips - 1 && old && coded) {
                command_entry c;
                si_cmd_codec_mode(&c);
                e.put(c.w[0], c.w[1], c.w[2], c.w[3], c.w[4], c.w[5]);
            }
            if (k < strips - 1 || j < parts - 1) {
                e.close(width, 0);
                continue;
            }
            // The sheet's last slot ends with the wait and the jump back for the next copy; the
            // wait's word 2 names where the last sheet goes on (the tail until a frame follows).
            e.close(width, 2);
            u32 tail = body + 32u * (u32)(e.n + 2);
            e.put(BD_BRANCH_WORD, (u32)si_queue_number(secondary()) * 0x50000u + BD_WAIT_ROUTING, out ? tail : 0,
                  wait_at, wait_at);
            e.put(0xb0000000u, 0x80u, body);
            e.close(0, 0);
        }
    }
    // The tail idles until the page ends.
    u32 tail = body + 32u * (u32)e.n;
    e.put(0xa0000000u, 0x80u);
    e.put(0xb0000000u, 0x80u, tail);
    *widest = e.widest;
    return out && e.n > room ? -1 : e.n;
}

// Slot width of the device: the widest slot of any frame it may store.
int slot_width(cop_printer *d)
{
    int a = 0, b = 0, all = 0;
    for (int p = 0; p < COP_PLANES; p++)
        all |= cop_plane_wanted(d, p, 0) << p;
    build(d, nullptr, all, nullptr, 0, 0, 0, &a);
    build(d, nullptr, 0, nullptr, 0, 0, 0, &b);
    return a > b ? a : b;
}

int frame_planes(const cop_frame *f)
{
    int n = 0;
    for (const cop_plane &p : f->plane)
        n += p.data != nullptr;
    return n ? n : 1;
}

// Entries of one pass of frame f's program: a sheet, or a sheet of each page of a pair.
u32 sheet_entries(cop_printer *d, const cop_frame *f)
{
    return (u32)(frame_planes(f) * cop_rwup_strips(d) * slot_width(d) * (f->rw_partner ? 2 : 1));
}

// Passes of the program for `sheets` sheets (a pair prints a sheet of each page per pass).
u32 program_runs(const cop_frame *f, int sheets) { return (u32)(f->rw_partner ? (sheets + 1) / 2 : sheets); }

void drop_program(cop_frame *f)
{
    if (f->rw_program)
        elm_free(f->rw_program, f->rw_tag);
    f->rw_program = nullptr;
    f->rw_tag = 0;
}

// The card memory a frame holds while it prints.
void release(cop_frame *f)
{
    drop_program(f);
    cop_frame_unready(f);
    f->rw_partner = nullptr;
}

// Frame f's program (with its partner's, woven or one after the other) for sheets starting at
// queue position `at`; 0 when no buffer can be had.
int program(cop_printer *d, cop_frame *f, int sheets, u32 at, int woven = 1)
{
    drop_program(f);
    int width = slot_width(d), unused;
    u32 per = sheet_entries(d, f);
    int n = build(d, f, 0, nullptr, 0, width, 0, &unused, f->rw_partner, woven);
    if (!(f->rw_program = (command_entry *)elm_malloc_board(32 * n, 32, &f->rw_tag)))
        return 0;
    f->rw_wait = at + program_runs(f, sheets) * per - 2;
    if (f->rw_partner)
        f->rw_partner->rw_wait = f->rw_wait;
    build(d, f, 0, f->rw_program, n, width, f->rw_wait, &unused, f->rw_partner, woven);
    return 1;
}

void note_run(cop_printer *d, cop_frame *f, int sheets)
{
    if (d->rw_runs < (int)(sizeof d->rw_run / sizeof d->rw_run[0]))
        d->rw_run[d->rw_runs++] = {f, f->rw_partner, sheets, 0};
}

// Whether the driver's passes are far enough beyond frame f's last sheet in the running page for f
// to go: more than 3 passes beyond (4 when the copier takes two sheets at a time, 5 when those
// sheets have one plane each).
int passes_beyond(cop_printer *d, const cop_frame *f)
{
    u32 through = 0, sum = 0, counter = 0;
    int planes = 1;
    for (int i = 0; i < d->rw_runs; i++) {
        sum += (u32)(frame_planes(d->rw_run[i].f) * d->rw_run[i].sheets);
        if (d->rw_run[i].f == f || d->rw_run[i].v == f)
            through = sum, planes = frame_planes(d->rw_run[i].f);
    }
    u32 margin = d->rw_pairing ? (planes == 1 ? 5 : 4) : 3;
    return os_pingpong_query_counter(&counter) && counter > through + margin;
}

// A page that ended with fewer sheets than it was asked for (a jam, paper out, a copier that gave
// up on its duplex unit): the sheets, in the order they were asked for, go to the frames handed
// over; what a frame still held did not get is its copies left again (a frame given back while the
// page ran had its sheets).  When the copier holds no fronts for the backs still owed, those backs'
// fronts print again too.  A count that says nothing was printed is not believed.
void settle(cop_printer *d)
{
    int n = d->rw_runs;
    d->rw_runs = 0;
    if (!n)
        return;
    // Pages printed in pairs count whole passes of two; copies of one page count sheet by sheet.
    int pairs = d->rw_pairing;
    for (int i = 0; i < n; i++)
        pairs &= d->rw_run[i].v != nullptr;
    int done = cop_sheets_done(d->rw_sheets, frame_planes(d->rw_run[0].f), pairs);
    if (done <= 0 || done >= d->rw_sheets)
        return;
    int left = done;
    for (int i = 0; i < n; i++) {
        cop_frame *f = d->rw_run[i].f, *v = d->rw_run[i].v;
        int asked = d->rw_run[i].sheets, took = left < asked ? left : asked;
        left -= took;
        if (d->rw_run[i].gone)
            continue;
        if (v) {   // a pair's sheets come in turn, its first page first
            f->copies_left += (asked + 1) / 2 - (took + 1) / 2;
            v->copies_left += asked / 2 - took / 2;
        } else {
            f->copies_left += asked - took;
        }
    }
    d->rw_cut = 1;
    if (!d->duplex || cop_ops()->count_query() > 0)
        return;
    for (int i = 0; i < n; i++)
        for (cop_frame *b : {d->rw_run[i].f, d->rw_run[i].v})
            if (b && b->side == 2 && b->copies_left > 0) {
                cop_frame *front = &d->frame[cop_ring_index((int)(b - d->frame), -1, d->ring)];
                front->copies_left = front->copies_left > b->copies_left ? front->copies_left : b->copies_left;
            }
}

// Waits until the card has run everything the page allows and the driver has finished it.
int wait_page_end(void)
{
    command_queue *q = secondary();
    for (stall_count stall; !si_pingpong_done() || si_queue_done_position(q) != si_queue_position(q);) {
        if (rip_aborted())
            return err_abort(), 0;
        if (!cop_link_ok() || stall.expired())
            return err_issue(COP_ERR_LINK), 0;
        os_sleep(1);
    }
    return 1;
}

// Closes the running page: everything sent, the copier idle, the queue's ring given back.  The
// copier prints until stopped: once the card has sent the page's last sheet (and so ended its
// page), the copier goes on with a sheet of its own, and the protocol, told that the page is over,
// stops it there.
int close_page(cop_printer *d)
{
    if (!d->rw_open)
        return 1;
    const copier_protocol_ops *t = cop_ops();
    command_queue *q = secondary();
    int ok = 1;
    while (ok && t->job_under_way()) {
        if (si_pingpong_done() && si_queue_done_position(q) == si_queue_position(q))
            ipu_link_set_render_while_printing(1);
        ok = cop_next_change();
    }
    ipu_link_set_render_while_printing(0);
    if (!ok || !wait_page_end())
        return 0;
    si_reg_write(4, 0);
    ok = si_queue_redirect(q, 0);
    d->rw_open = 0;
    d->rw_last = nullptr;
    settle(d);
    cop_rwup_retire(d);
    return ok;
}

// The protocol's begin_page on a thread of its own, recording its errors in a state of its own.
struct page_begin {
    const copier_protocol_ops *t;
    int ok;
    err_state err;
};

unsigned begin_page_thread(void *arg)
{
    page_begin *b = (page_begin *)arg;
    err_use_thread_state(&b->err);
    b->ok = b->t->begin_page();
    err_use_thread_state(nullptr);
    return 0;
}

// The protocol's begin_page, while this thread stages frame f (and its partner v) for the card:
// begin_page waits for the copier to be idle through twelve status updates in a row (more than a
// second) and needs nothing of the card, and a frame recompressed to fit the card takes about as
// long.  1 when both succeeded; else 0 with begin_page's error, or the staging's when begin_page
// succeeded.
int begin_and_stage(cop_printer *d, cop_frame *f, cop_frame *v)
{
    const copier_protocol_ops *t = cop_ops();
    page_begin b{t, 0, {}};
    pool_threads_begin();
    HANDLE th = os_thread_create(begin_page_thread, &b);
    // Frame f and its partner where the card reads them, the card through with the copies.
    auto stage = [d, f, v] { return cop_stream_prepare(d, f) && (!v || cop_stream_prepare(d, v)) && si_wait_all(); };
    if (!th) {   // no thread to be had: one after the other
        pool_threads_end();
        return t->begin_page() && stage();
    }
    int staged = stage();
    os_thread_wait(th, 0xffffffffu);
    os_thread_close(th);
    pool_threads_end();
    if (!b.ok && b.err.code) {
        err_clear();
        err_issue_vs(b.err.code, b.err.arg_count, b.err.args);
    }
    for (char *&a : b.err.args) {
        lib_free(a);
        a = nullptr;
    }
    return b.ok && staged;
}

// Starts a page with frame f (and its partner): the registers, the program, the copier's print of
// `sheets` sheets and the ping-pong transfers; with `reprint` the copier prints until stopped and
// takes more frames while it prints; with `paired` the copier is asked to take two sheets at a time
// (a pair, or copies of one page).  The copier is told before the card sends anything, so that
// a pair it will not take on one drum goes as two sheets one after the other (and pairing ends
// for the job).  The sheets asked for, or 0 on failure.
int print_frame(cop_printer *d, cop_frame *f, int sheets, int mask, int reprint, int paired)
{
    const copier_protocol_ops *t = cop_ops();
    command_queue *q = secondary();
    cop_frame *v = f->rw_partner;
    if (!begin_and_stage(d, f, v))
        return 0;
    si_reg_write(2, 32);
    u32 base = si_queue_position(q);
    if (!program(d, f, sheets, base))
        return 0;
    si_reg_write(5, (u32)d->stride);
    si_reg_write(6, (u32)(d->top + d->rec.height + d->bottom));
    si_reg_write(4, 0);
    while (!t->ready_for_page()) {
        if (rip_aborted())
            return err_abort(), 0;
        if (!t->wait_change())
            return 0;
    }
    os_pingpong_clear_counter();
    si_reg_write(3, si_reg_read(3) | 0x20u);
    si_reg_write(2, 0xf00);
    si_reg_write(4, 1);
    if (!si_queue_redirect(q, addr(f->rw_program)))
        return 0;
    d->rw_open = 1;   // from here the page must be stopped on failure
    int pairing = paired, started = 0;
    if (!t->print_page((copier_job *)&d->job, mask, &pairing, sheets, d->rec.x_resolution < LOW_RESOLUTION_LIMIT,
                       f->side, reprint, &started, f->eject, 0, 0))
        return 0;
    d->rw_reprint = reprint;
    d->rw_pairing = pairing;
    d->rw_runs = 0;
    note_run(d, f, sheets);
    d->rw_next = base + program_runs(f, sheets) * sheet_entries(d, f);
    d->rw_last = f;
    d->rw_mask = mask;
    d->rw_sheets = sheets;
    if (v && !pairing) {
        // The same entries in the other order: the queue position of the last wait stays.
        d->pairing = 0;
        if (!program(d, f, sheets, base, 0) || !si_queue_redirect(q, addr(f->rw_program)))
            return 0;
    }
    u32 stride = (u32)d->stride, strips = (u32)cop_rwup_strips(d), width = (u32)slot_width(d);
    u32 block[OS_PINGPONG_WORDS] = {(u32)d->top * stride, (u32)d->bottom * stride, (u32)d->rec.height * stride,
                                    stride, (u32)d->strip_lines * stride, addr(d->strip[1]), addr(d->strip[2]),
                                    strips, width, (u32)(frame_planes(f) * sheets), (u32)si_queue_number(q)};
    // The queue runs one strip ahead of the passes: that strip is committed before the transfers
    // start.  Once they run, the driver moves the queue's write position on at every pass, and a
    // commit then (a read of the position and a write of it plus the strip) could write back a
    // position the driver has just moved past: the queue would stop a strip short, the page
    // would never end and the copier never be stopped.
    si_queue_commit(q, width);
    if (!si_pingpong_start(block, base))
        return 0;
    return cop_wait_started(started) ? sheets : 0;
}

}  // namespace

int cop_rwup_strips(const cop_printer *d)
{
    i32 s = d->strip_lines;
    return s > 0 ? (d->top + s - 1) / s + (d->rec.height + d->bottom + s - 1) / s : 0;
}

int cop_program_rwup(cop_printer *d, cop_frame *f, command_entry *out, int room, u32 wait_at, int *entries)
{
    *entries = slot_width(d);
    int unused;
    return build(d, f, 0, out, room, *entries, wait_at, &unused);
}

// Adds frame f to the running page: its program follows the last frame's, the driver gets its
// passes and the copier its sheets.  The sheets, 0 when the page cannot take it (it ended, or the
// card is already past the last frame), -1 on failure.
int cop_reprint_frame(cop_printer *d, cop_frame *f, int sheets)
{
    const copier_protocol_ops *t = cop_ops();
    command_queue *q = secondary();
    cop_frame *last = d->rw_last;
    if (!d->rw_open || !last || last == f)
        return 0;
    int pending = err_pending();
    if (!cop_frame_ready(d, f) || (f->rw_partner && !cop_frame_ready(d, f->rw_partner))) {
        // Memory runs short while the page runs: the page ends first (its frames give theirs
        // back) and f goes into a page of its own, where making room goes on if need be.
        cop_frame_unready(f);
        if (f->rw_partner)
            cop_frame_unready(f->rw_partner);
        if (rip_aborted())
            return -1;
        if (!pending)
            err_clear();
        return 0;
    }
    if (!program(d, f, sheets, d->rw_next)) {
        if (!pending)
            err_clear();   // the page closes and gives memory back first
        return 0;
    }
    command_entry *wait = &last->rw_program[sheet_entries(d, last) - 2];
    u32 tail = wait->w[2];
    wait->w[2] = addr(f->rw_program);
    // Past the last frame's final wait already: the card went to its tail unless it saw the patch
    // (between the wait and its jump the card is on its way: let it take the jump first).
    for (int n = 0; si_queue_done_position(q) == last->rw_wait + 1 && n < WAIT_POLLS; n++)
        os_sleep(1);
    u32 at = si_queue_entry_address(q), start = addr(f->rw_program), end = start + 32u * (u32)sheet_entries(d, f);
    if (seq_diff(si_queue_done_position(q), last->rw_wait) > 0 && (at < start || at >= end)) {
        wait->w[2] = tail;
        drop_program(f);
        return 0;
    }
    u32 passes = (u32)(frame_planes(f) * sheets);
    if (!si_pingpong_add_passes(&passes))
        return -1;
    if (!passes) {
        wait->w[2] = tail;
        drop_program(f);
        return 0;
    }
    int expected = d->rw_sheets + sheets;
    if (!t->print_page_alt((copier_job *)&d->job, d->rw_mask, d->rw_pairing, &expected, f->side, f->eject, 0, 0))
        return -1;
    d->rw_sheets += sheets;
    d->rw_next += program_runs(f, sheets) * sheet_entries(d, f);
    note_run(d, f, sheets);
    d->rw_last = f;
    return sheets;
}

namespace {

// Whether a page started now may take further frames while the copier prints it: always on a
// copier that reprints a page already on the card; otherwise only while pages are still to come,
// that is before the job's end or with more frames waiting than this one's sheet (a front and its
// back in duplex).
int reprint_allowed(const cop_printer *d, int force, int waiting)
{
    return !cop_ops()->capability(IPU_CAP_NO_REPRINT) || !force || (d->duplex ? 2 : 1) < waiting;
}

int hand_again(cop_printer *d, int force);

// Every copy of frame f to the copier: added to the running page when the copier is printing with
// the same toner and the page takes more frames, else in a page of its own after the running one
// ends (also for copies beyond what the copier takes at once).  With a partner v the two pages
// print as a pair, a sheet of each per pass; with pairing on, the copies of a page alone go two
// at a time too.  In simplex, the sheets a page cut short left print again before f's.
// `waiting`: the frames not yet handed over, f (and v) among them.
int hand_over(cop_printer *d, cop_frame *f, int force, int waiting, cop_frame *v = nullptr)
{
    const copier_protocol_ops *t = cop_ops();
    int mask = f->eject || f->black ? 8 : d->toner_mask;
    f->rw_handed = 1;
    f->rw_partner = v;
    if (v)
        v->rw_handed = 1;
    while (f->copies_left > 0) {
        while (rip_paused() && !rip_aborted())
            os_sleep(200);
        if (rip_aborted())
            return err_abort(), 0;
        int left = v && v->copies_left < f->copies_left ? v->copies_left : f->copies_left;
        int limited = 0, most = t->max_copies(&limited), full = v ? 2 * left : left, sheets = full;
        if (most >= 1 && most < sheets)
            sheets = v ? most - most % 2 : most;
        int r = 0, paired = v != nullptr || (d->pairing && sheets > 1);
        // A page the copier takes two sheets at a time takes such sheets only, and one it takes a
        // sheet at a time single sheets only; a page that reached the most sheets the copier takes
        // at once (its sorter or stapler), or that ends with half of a pass of two, takes nothing
        // more; fronts and backs never share a page (the copier feeds a page's sheets from one
        // source).
        if (d->rw_open && d->rw_reprint && !d->rw_limit && (most < 1 || d->rw_sheets + sheets <= most) &&
            mask == d->rw_mask && paired == (d->rw_pairing != 0) && d->rw_last && d->rw_last->side == f->side &&
            t->state_query() && !si_pingpong_done())
            r = cop_reprint_frame(d, f, sheets);
        if (r < 0)
            return 0;
        if (!r) {
            if (!close_page(d))
                return 0;
            if (d->rw_cut && !d->duplex && !d->rw_again) {
                d->rw_cut = 0;
                if (!hand_again(d, force))
                    return 0;
                continue;   // f's sheets after them, with the copier's limits asked again
            }
            drop_program(f);   // an earlier page's: the card is done with it
            if (!(r = print_frame(d, f, sheets, mask, reprint_allowed(d, force, waiting - (v != nullptr)), paired)))
                return 0;
            d->rw_limit = 0;
        }
        d->rw_limit |= sheets < full || (d->rw_pairing && d->rw_sheets % 2);
        // A pair's sheets come in turn, its first page first.
        f->copies_left -= v ? (r + 1) / 2 : r;
        if (v)
            v->copies_left -= r / 2;
    }
    return 1;
}

// The partner v of duplex frame f (the front before it, or the back after it) when the two print
// as a pair: pairing on, both with copies left and of the same toner, and the copier taking two
// sheets at a time.
cop_frame *duplex_partner(cop_printer *d, cop_frame *f, cop_frame *v)
{
    if (!d->pairing || f->copies_left <= 0 || v->copies_left <= 0 || f->eject != v->eject || f->black != v->black)
        return nullptr;
    int limited = 0, most = cop_ops()->max_copies(&limited);
    return most >= 1 && most < 2 ? nullptr : v;
}

// The partner of the oldest frame not handed over, f, when the two print as a pair: in simplex
// with pairing on and one copy, pages go two at a time unless their toner differs or the copier
// takes one sheet at a time.  *wait: f's partner is not stored yet (f prints alone only with force
// or a full ring).
cop_frame *rwup_partner(cop_printer *d, int first, int waiting, int force, int *wait)
{
    *wait = 0;
    if (!d->pairing || d->copies != 1 || d->duplex)
        return nullptr;
    if (waiting < 2) {
        *wait = !force && d->stored < d->ring;
        return nullptr;
    }
    cop_frame *f = &d->frame[first], *v = &d->frame[cop_ring_index(first, 1, d->ring)];
    int limited = 0, most = cop_ops()->max_copies(&limited);
    if (f->eject != v->eject || f->black != v->black || (most >= 1 && most < 2))
        return nullptr;
    return v;
}

// Free frames the next page needs: two when the newest stored frame is a back (the next is a front
// whose back must follow), else one.
int room_for_next(const cop_printer *d)
{
    int need = d->stored && d->frame[cop_ring_index(d->write, -1, d->ring)].side == 2 ? 2 : 1;
    return d->ring - d->stored >= need;
}

}  // namespace

void cop_rwup_retire(cop_printer *d)
{
    if (!d->rw_handed)
        return;
    u32 done = si_queue_done_position(secondary());
    for (int i = 0; i < d->rw_handed; i++) {
        cop_frame *f = &d->frame[cop_ring_index(d->retire, i, d->ring)];
        // A duplex frame stays until its page has ended: a page cut short prints it again.
        if (f->rw_handed == 1 && f->copies_left <= 0 && f != d->rw_last && !d->duplex && d->rw_open &&
            seq_diff(done, f->rw_wait + 2) >= 0 && passes_beyond(d, f)) {
            for (int k = 0; k < d->rw_runs; k++)
                d->rw_run[k].gone |= d->rw_run[k].f == f || d->rw_run[k].v == f;
            release(f);
            cop_frame_free(f);
            f->rw_handed = 2;
        } else if (f->rw_handed == 1 && f->copies_left <= 0 && !d->rw_open) {
            release(f);   // the page is closed: the card has everything
            cop_frame_free(f);
            f->rw_handed = 2;
        }
    }
    while (d->rw_handed && d->frame[d->retire].rw_handed == 2) {
        d->frame[d->retire].rw_handed = 0;
        d->retire = cop_ring_index(d->retire, 1, d->ring);
        d->stored--;
        d->rw_handed--;
    }
}

namespace {

// Handed frames that a page cut short left copies to print again, each alone: in simplex oldest
// first; in duplex fronts newest first, then backs oldest first.
int hand_again(cop_printer *d, int force)
{
    // The list first: frames done with are given back (and the ring moves on) as pages close.
    cop_frame *owed[COP_MAX_FRAMES];
    int n = 0, ok = 1;
    for (int side = 0; side <= 2; side++)
        for (int k = 0; k < d->rw_handed; k++) {
            cop_frame *f = &d->frame[cop_ring_index(d->retire, side == 1 ? d->rw_handed - 1 - k : k, d->ring)];
            if (f->side == side && f->copies_left > 0 && n < COP_MAX_FRAMES)
                owed[n++] = f;
        }
    d->rw_again = 1;
    for (int i = 0; i < n && ok; i++)
        ok = hand_over(d, owed[i], force, n - i + d->stored - d->rw_handed);
    d->rw_again = 0;
    return ok;
}

}  // namespace

int cop_rwup_print(cop_printer *d, int force)
{
    cop_rwup_retire(d);
    for (int round = 0;; round++) {
        for (;;) {
            int waiting = d->stored - d->rw_handed;
            if (waiting < 1 || !(force || d->stored >= d->ring || (d->duplex ? waiting / 2 >= d->batch : 1)))
                break;
            int first = cop_ring_index(d->retire, d->rw_handed, d->ring), n = 1;
            if (d->duplex) {
                // A batch: fronts newest first, then backs oldest first.
                n = waiting < 2 * d->batch ? waiting : 2 * d->batch;
                n -= n % 2;
                if (n < 2)
                    n = waiting;
                // With pairing, fronts go two at a time (a front with the one before it), and backs
                // likewise (a back with the one after it).
                int handed = 0;
                for (int pass = 0; pass < 2; pass++)
                    for (int k = 0; k < n / 2 + (pass && n % 2); k++) {
                        int i = pass ? 1 + 2 * k : n - 2 - 2 * k, j = pass ? i + 2 : i - 2;
                        if (i < 0 || i >= n)
                            continue;
                        cop_frame *f = &d->frame[cop_ring_index(first, i, d->ring)];
                        cop_frame *v = j >= 0 && j < n
                                           ? duplex_partner(d, f, &d->frame[cop_ring_index(first, j, d->ring)])
                                           : nullptr;
                        if (!hand_over(d, f, force, waiting - handed, v))
                            return 0;
                        handed += v ? 2 : 1;
                        k += v != nullptr;
                    }
            } else {
                int wait = 0;
                cop_frame *v = rwup_partner(d, first, waiting, force, &wait);
                if (wait)
                    break;
                n = v ? 2 : 1;
                if (!hand_over(d, &d->frame[first], force, waiting, v))
                    return 0;
            }
            d->rw_handed += n;
        }
        // The next page needs room in the ring: frames come back as the card passes them, the last
        // one when the page has ended.
        for (stall_count stall; !room_for_next(d) && d->rw_open;) {
            cop_rwup_retire(d);
            if (room_for_next(d))
                break;
            if (si_pingpong_done() && si_queue_done_position(secondary()) == si_queue_position(secondary())) {
                if (!close_page(d))
                    return 0;
                break;
            }
            if (rip_aborted())
                return err_abort(), 0;
            if (!cop_link_ok() || stall.expired())
                return err_issue(COP_ERR_LINK), 0;
            os_sleep(1);
        }
        if (force && !close_page(d))
            return 0;
        if (!d->rw_cut)
            break;
        d->rw_cut = 0;
        if (round == COP_MAX_REPEATS) {
            // A copier that cuts every page short: what it still owes is given up on.
            for (int i = 0; i < d->rw_handed; i++)
                d->frame[cop_ring_index(d->retire, i, d->ring)].copies_left = 0;
            break;
        }
        if (!hand_again(d, force))
            return 0;
    }
    cop_rwup_retire(d);
    return 1;
}

int cop_rwup_stop(cop_printer *d)
{
    int ok = 1;
    ipu_link_set_render_while_printing(0);
    if (d->rw_open) {
        int was = rip_aborted();
        rip_set_abort(0);
        ok = si_pingpong_clear();
        ok &= si_queue_redirect(secondary(), 0);
        si_reg_write(4, 0);
        rip_set_abort(was);
    }
    for (cop_frame &f : d->frame) {
        release(&f);
        f.rw_handed = 0;
    }
    d->rw_open = d->rw_handed = 0;
    d->rw_runs = d->rw_cut = d->rw_limit = d->rw_again = 0;
    d->rw_last = nullptr;
    return ok;
}
