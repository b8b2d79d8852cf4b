// Handing stored frames to the copier, and the device's ends: abort of a page and destroy.
//
// Each stored frame prints as runs of its copies: the copier is told the sheet count, toner mask
// and duplex side through the protocol's print_page, and the device waits until the copier is
// idle again before the next run (a copier that allows fewer copies at once gets the rest in
// further runs).  Simplex frames print as soon as they are stored.  Duplex frames print in
// batches: the fronts of a batch newest first, then its backs oldest first, so that the sheets
// come back out of the duplex unit in page order; a job with an odd page count gets a blank back.
#include "pfvra/copier/cop_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/os/os.h"
#include "pfvra/si/si.h"
#include "pfvra/sqm/pool.h"

namespace {

const f64 LOW_RESOLUTION_LIMIT = 11.811023622047244;

// The protocol's abort, with the abort flag held off for the call so that it can talk to the copier.
int copier_abort(void)
{
    int was = rip_aborted();
    rip_set_abort(0);
    int ok = cop_ops()->abort();
    rip_set_abort(was);
    return ok;
}

// Waits until the copier has stopped after an abort or at the end of the job.  A copier whose link
// reports errors, or that stays busy through COP_STOP_CHANGES status changes, is given up on.
void wait_stopped(void)
{
    const copier_protocol_ops *t = cop_ops();
    for (int n = 0; n < COP_STOP_CHANGES && t->job_under_way() && !rip_aborted() && cop_link_ok(); n++)
        if (!t->wait_change())
            break;
}

// A run failed: the copier's print is abandoned, the stored frames go and the protocol starts over.
int print_failed(cop_printer *d)
{
    const copier_protocol_ops *t = cop_ops();
    copier_abort();
    wait_stopped();
    cop_stream_end(d);
    cop_rwup_stop(d);
    for (cop_frame &f : d->frame)
        cop_frame_free(&f);
    d->stored = d->retire = 0;
    d->write = 0;
    int was = rip_aborted();
    rip_set_abort(0);
    t->resync();
    rip_set_abort(was);
    if (rip_aborted())
        err_abort();
    return 0;
}

}  // namespace

int cop_next_change(void)
{
    if (rip_aborted())
        return err_abort(), 0;
    if (!cop_ops()->wait_change())
        return 0;
    if (!cop_link_ok()) {
        err_issue(COP_ERR_LINK);
        copier_abort();
        return 0;
    }
    return 1;
}

namespace {

// Sleeps while the library's pause flag is set (and no abort is asked for).
void wait_pause(void)
{
    while (rip_paused() && !rip_aborted())
        os_sleep(200);
}

// One run of frame f, or of the pair f, v (a sheet of each per pass of the program).
int print_frame(cop_printer *d, cop_frame *f, cop_frame *v)
{
    const copier_protocol_ops *t = cop_ops();
    if (!t->begin_page() || !cop_run_prepare(d))
        return 0;
    int left = v && v->copies_left < f->copies_left ? v->copies_left : f->copies_left;
    int sheets = (left > 0 ? left : 1) * (v ? 2 : 1);
    int limited = 0;
    int most = t->max_copies(&limited);
    if (most >= 1 && most < sheets)
        sheets = v && most >= 2 ? most - most % 2 : most;
    if (v && sheets < 2)
        v = nullptr;
    // The copier takes two sheets at a time for a pair, and for a page with copies to spare.
    int pairing = v != nullptr || (d->pairing && sheets > 1), started = 0;
    int mask = f->eject || f->black ? 8 : d->toner_mask;
    // The copier must be ready to take a page before the card starts sending it.
    while (!t->ready_for_page()) {
        if (rip_aborted())
            return err_abort(), 0;
        if (!t->wait_change())
            return 0;
    }
    int r = v ? cop_pair_stream_start(d, f, v, sheets) : cop_stream_start(d, f, sheets);
    if (r < 0) {   // pairing was given up to make room
        v = nullptr;
        sheets /= 2;
        pairing = 0;
        r = cop_stream_start(d, f, sheets);
    }
    if (!r)
        return 0;
    if (!t->print_page((copier_job *)&d->job, mask, &pairing, sheets, d->rec.x_resolution < LOW_RESOLUTION_LIMIT,
                       f->side, 0, &started, f->eject, 0, 0))
        return 0;
    if (v && !pairing) {
        // The copier will not take the pair on one drum: the same pages go as two sheets one after
        // the other, and pages print one at a time from now on.
        int n = cop_program_pair(d, f, v, d->program, d->program_room, 0);
        if (n < 0)
            return err_issue(SI_ERR_QUEUE_USE), 0;
        d->stream_pending = (u32)n * (u32)((sheets + 1) / 2);
        cop_pairing_off(d);
    }
    cop_stream_commit(d);   // the card sends the run now the copier has taken it
    if (!cop_wait_started(started) || !cop_wait_idle(d) || !cop_stream_end(d))
        return 0;
    // A run the copier ended early leaves the rest of the copies for the next run; a count that
    // says nothing was printed is not believed (the run would repeat for ever).
    int done = cop_sheets_done(sheets, f->eject || f->black ? 1 : d->planes, v != nullptr);
    done = done > 0 ? done : sheets;
    // A pair's sheets come in turn, its first page first.
    f->copies_left -= v ? (done + 1) / 2 : done;
    if (v)
        v->copies_left -= done / 2;
    return 1;
}

}  // namespace

int cop_sheets_done(int expected, int planes, int paired)
{
    u32 passes = 0;
    int counted = planes > 0 && os_pingpong_query_counter(&passes) ? (int)(passes / (u32)planes) : -1;
    if (counted > 0 && paired && planes > 1)
        counted -= counted % 2;
    int told = cop_ops()->state_value();
    if (told >= 0 && told < counted)
        return told;
    return counted >= 0 && counted <= expected ? counted : expected;
}

int cop_wait_started(int started)
{
    // A copier that took the page may show it only some status changes later; until then it
    // looks idle, and a wait for it to finish would end at once.  The count it reports when the
    // run has already ended also tells the start; one that never shows the page (nothing to
    // print from the duplex tray) is given up on after COP_STOP_CHANGES changes.
    const copier_protocol_ops *t = cop_ops();
    for (int n = 0; started && n < COP_STOP_CHANGES; n++) {
        if (t->job_under_way() || t->state_query() || t->state_value() >= 0)
            return 1;
        if (!cop_next_change())
            return 0;
    }
    return 1;
}

int cop_wait_idle(cop_printer *)
{
    const copier_protocol_ops *t = cop_ops();
    while (t->job_under_way())
        if (!cop_next_change())
            return 0;
    return rip_aborted() ? (err_abort(), 0) : 1;
}

int cop_flush_copier(cop_printer *d)
{
    const copier_protocol_ops *t = cop_ops();
    int flag = 0, pairing = 0, started = 0;
    int copies = t->max_copies(&flag);
    return t->begin_page() && t->print_page((copier_job *)&d->job, 8, &pairing, copies > 0 ? copies : 1,
                                            d->rec.x_resolution < LOW_RESOLUTION_LIMIT, 0, 0, &started, 1, 0, 0);
}

int cop_ready_to_print(const cop_printer *d, int force)
{
    if (d->stored < 1)
        return 0;
    if (force || d->stored >= d->ring)
        return 1;
    // The first page of a pair waits for its partner (frames handed over while rendering are out
    // of the count).
    if (!d->duplex && d->pairing && d->copies == 1 && (d->stored - d->rw_handed) % 2)
        return 0;
    return d->duplex ? d->stored / 2 >= d->batch : 1;
}

// Prints every copy of a frame (or of a pair), run after run.  A duplex back whose run the copier
// cut short with no fronts left in its duplex unit answers 2: its front must print again.
static int print_all_copies(cop_printer *d, cop_frame *f, cop_frame *v = nullptr, int settle = 0)
{
    while (f->copies_left > 0 || (v && v->copies_left > 0)) {
        wait_pause();
        cop_frame *g = f->copies_left > 0 ? f : v, *w = g == f && v && v->copies_left > 0 ? v : nullptr;
        if (rip_aborted() || !print_frame(d, g, w))
            return 0;
        if (settle && f->copies_left > 0 && cop_ops()->count_query() <= 0)
            return 2;
    }
    return 1;
}

// A duplex batch of n frames (fronts at even, backs at odd offsets from the retire index): fronts
// newest first, then backs oldest first, so the sheets come out of the duplex unit in page order.
// When the copier ends a back's run with sheets missing and no fronts waiting in its duplex unit,
// the fronts of that back and the later ones print again for the copies their backs still need.
static int print_batch(cop_printer *d, int n)
{
    for (int round = 0;; round++) {
        for (int i = n - 2; i >= 0; i -= 2)
            if (!print_all_copies(d, &d->frame[cop_ring_index(d->retire, i, d->ring)]))
                return 0;
        int cut = -1;
        for (int i = 1; i < n && cut < 0; i += 2) {
            int r = print_all_copies(d, &d->frame[cop_ring_index(d->retire, i, d->ring)], nullptr,
                                     round < COP_MAX_REPEATS);
            if (!r)
                return 0;
            cut = r == 2 ? i : -1;
        }
        if (cut < 0)
            return 1;
        for (int i = cut; i < n; i += 2) {
            cop_frame *back = &d->frame[cop_ring_index(d->retire, i, d->ring)];
            if (back->copies_left <= 0)
                back->copies_left = d->copies;
            d->frame[cop_ring_index(d->retire, i - 1, d->ring)].copies_left = back->copies_left;
        }
    }
}

static int print_ready_frames(cop_printer *d, int force);

// The memory-pressure callbacks stay away while frames print: they would call back in here.
int cop_print_frames(cop_printer *d, int force)
{
    if (d->reclaim_on)
        cop_reclaim_unregister(d);
    int ok = print_ready_frames(d, force);
    if (d->reclaim_on && !cop_reclaim_register(d)) {
        d->reclaim_on = 0;
        ok = 0;
    }
    return ok;
}

static int print_ready_frames(cop_printer *d, int force)
{
    if (!cop_ready_to_print(d, force))
        return 1;
    if (!ipu_link_set_scan_mode(0))
        return 0;
    // An odd duplex job ends with a blank back.
    if (force && d->duplex && d->stored < d->ring && d->frame[cop_ring_index(d->write, -1, d->ring)].side == 1) {
        cop_frame *b = &d->frame[d->write];
        cop_frame_free(b);
        b->eject = 1;
        b->side = 2;
        b->copies_left = d->copies;
        d->write = cop_ring_index(d->write, 1, d->ring);
        d->stored++;
    }
    if (d->rwup)
        return cop_rwup_print(d, force) ? 1 : print_failed(d);
    while (cop_ready_to_print(d, force)) {
        int n = 1;
        if (d->duplex) {
            // A batch: fronts newest first, then backs oldest first.
            n = d->stored < 2 * d->batch ? d->stored : 2 * d->batch;
            n -= n % 2;
            if (n < 2)
                n = d->stored;
            if (!print_batch(d, n))
                return print_failed(d);
        } else {
            int wait = 0;
            cop_frame *v = cop_pair_partner(d, force, &wait);
            if (wait)
                break;
            n = v ? 2 : 1;
            if (!print_all_copies(d, &d->frame[d->retire], v))
                return print_failed(d);
        }
        for (int i = 0; i < n; i++) {
            cop_frame_free(&d->frame[d->retire]);
            d->retire = cop_ring_index(d->retire, 1, d->ring);
            d->stored--;
        }
    }
    return 1;
}

void cop_abort_page(device_record *dev)
{
    cop_printer *d = (cop_printer *)dev;
    si_wait_all();
    cop_stream_end(d);
    cop_rwup_stop(d);
    cop_page_free(d);
    cop_frame_free(&d->frame[d->write]);
    d->repeats = 0;
    copier_abort();
    cop_status_set(0, 0, 0);
}

int cop_destroy(device_record *dev)
{
    cop_printer *d = (cop_printer *)dev;
    int ok = 1;
    if (d->job_open) {
        const copier_protocol_ops *t = cop_ops();
        if (!rip_aborted() && d->stored > 0 && !cop_print_frames(d, 1))
            ok = 0;
        if (rip_aborted()) {
            if (t->job_under_way())
                copier_abort();
            err_abort();
            ok = 0;
        }
        wait_stopped();
        if (!cop_stream_end(d) || !cop_rwup_stop(d))
            ok = 0;
        si_reg_write(4, 0);
        // A job that failed ends with its error: the fronts it left in the duplex tray wait for
        // no operator, as their backs will not come.  The copier's end of the job (its copier mode
        // turned off) is the job's too: a copier that refuses it has not printed what it was sent.
        if (ok)
            ok = ipu_link_end_job();
        else
            ipu_link_end_failed_job();
        d->job_open = 0;
    }
    cop_record_free(d);
    if (si_board_open())
        si_set_word(64, si_word(64) & ~0x20000000u);
    cop_status_set(0, 0, 0);
    return ok;
}
