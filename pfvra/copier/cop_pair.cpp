// Pairing: on paper small enough, the copier takes two pages in one pass of its drum, so two
// stored pages print in one run, their planes in turn (the first page's magenta, the second's,
// then cyan, ...).  The pair's program holds each page's plane programs, each followed by a branch
// to the plane program that comes next, the last one to the closing jump that starts the next
// pass.  This file also holds what the scheduler does before a run and when memory runs short
// while a run is open.
#include "pfvra/copier/cop_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/si/si.h"
#include "platform/board/bd_command.h"

namespace {

u32 addr(const void *p) { return (u32)(uintptr_t)p; }

int plane_count(const cop_frame *f)
{
    int n = 0;
    for (const cop_plane &p : f->plane)
        n += p.data != nullptr;
    return n;
}

}  // namespace

int cop_program_pair(cop_printer *d, cop_frame *g, cop_frame *v, command_entry *out, int room, int woven)
{
    cop_frame *page[2] = {g, v};
    if (!woven) {
        int n = 0;
        for (cop_frame *f : page)
            for (int p = 0; p < COP_PLANES; p++)
                if (f->plane[p].data || (!plane_count(f) && p == 0)) {
                    int k = cop_program_plane(d, f, p, out ? out + n : nullptr, out ? room - n : 0);
                    if (k < 0)
                        return -1;
                    n += k;
                }
        if (out && n >= room)
            return -1;
        if (out)
            out[n] = command_entry{{0xb0000000u, 0x80u, addr(out), 0, 0, 0, 0, 0}};
        return n + 1;
    }
    int planes = plane_count(g) > plane_count(v) ? plane_count(g) : plane_count(v);
    int branches = planes > 1;
    // Where each plane program starts (in the order the card runs them) and its branch entry.
    int start[2 * COP_PLANES], branch[2 * COP_PLANES], count = 0, n = 0;
    auto emit = [&](cop_frame *f, int p) {
        int k = cop_program_plane(d, f, p, out ? out + n : nullptr, out ? room - n : 0);
        if (k < 0)
            return 0;
        start[count] = n;
        n += k;
        branch[count] = branches ? n++ : -1;
        count++;
        return 1;
    };
    // With branches each page's plane programs lie together (the branches weave them); without,
    // the one plane of each page follows the other's.
    int order[2 * COP_PLANES][2], m = 0;
    for (int p = 0; p < COP_PLANES; p++)
        for (int k = 0; k < 2; k++)
            if (page[k]->plane[p].data || (!planes && p == 0)) {
                order[m][0] = k, order[m][1] = p;
                m++;
            }
    int run[2 * COP_PLANES];   // run[i]: the index (in emission order) of the i-th program the card runs
    int at = 0;
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < m; i++)
            if (branches ? order[i][0] == k : k == 0) {
                if (!emit(page[order[i][0]], order[i][1]))
                    return -1;
                run[i] = at++;
            }
    int jump = n++;
    if (out && n > room)
        return -1;
    if (!out)
        return n;
    for (int i = 0; branches && i < m; i++) {
        int next = i + 1 < m ? start[run[i + 1]] : jump;
        out[branch[run[i]]] = command_entry{{BD_BRANCH_WORD, BD_BRANCH_ROUTING, addr(out + next), 1, 1, 0, 0, 0}};
    }
    out[jump] = command_entry{{0xb0000000u, 0x80u, addr(out), 0, 0, 0, 0, 0}};
    return n;
}

int cop_pair_stream_start(cop_printer *d, cop_frame *g, cop_frame *v, int sheets)
{
    int pending = err_pending();
    while (!cop_frame_ready(d, g) || !cop_frame_ready(d, v)) {
        cop_frame_unready(g);
        cop_frame_unready(v);
        if (!cop_make_room(d, g))
            return 0;
        if (!pending)
            err_clear();
        if (!d->pairing)
            return -1;
    }
    int n = cop_program_pair(d, g, v, d->program, d->program_room);
    if (n < 0 || !cop_stream_go(d, n, (sheets + 1) / 2)) {
        cop_frame_unready(g);
        cop_frame_unready(v);
        return n < 0 ? (err_issue(SI_ERR_QUEUE_USE), 0) : 0;
    }
    d->streaming = g;
    d->streaming_pair = v;
    return 1;
}

cop_frame *cop_pair_partner(cop_printer *d, int force, int *wait)
{
    *wait = 0;
    int on = d->pairing && d->copies == 1 && !d->duplex;
    for (int i = 0; i < d->ring; i++)
        d->frame[cop_ring_index(d->retire, i, d->ring)].pair = on && i < d->stored && i % 2 == 0;
    cop_frame *g = &d->frame[d->retire];
    if (!g->pair)
        return nullptr;
    if (d->stored < 2) {
        *wait = !force;
        return nullptr;
    }
    cop_frame *v = &d->frame[cop_ring_index(d->retire, 1, d->ring)];
    // Pages of different toner (blank, black only) do not share a run.
    return g->eject == v->eject && g->black == v->black ? v : nullptr;
}

void cop_pairing_off(cop_printer *d)
{
    d->pairing = 0;
    for (cop_frame &f : d->frame) {
        f.pair = 0;
        if (&f != d->streaming && &f != d->streaming_pair)
            cop_frame_release_decoder(&f);
    }
}

int cop_room_from_run(cop_printer *d)
{
    if (!d->streaming)
        return 0;
    // The copier takes the open run's sheets; then its planes can go.
    return cop_wait_idle(d) && cop_stream_end(d) ? 1 : -1;
}

int cop_run_prepare(cop_printer *)
{
    si_reg_write(2, 32);
    command_queue *q = si_queue(SI_QUEUE_SECONDARY);
    if (si_queue_done_position(q) == si_queue_position(q))
        return 1;
    // Entries the card has not finished: a program left running may have sent the copier part
    // of a page, so the protocol starts over once the card is through them (or stopped in them).
    int was = rip_aborted();
    rip_set_abort(0);
    int pending = err_pending();
    if (!si_queue_wait(q, si_queue_position(q))) {
        si_queue_reclaim(q);   // a reset: the link manager sets the link up again
        if (!pending)
            err_clear();
    }
    int ok = cop_ops()->resync();
    rip_set_abort(was);
    return ok;
}
