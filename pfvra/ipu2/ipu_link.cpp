// The copier link manager: the link thread, taking and giving back the link, the job and scan
// wrappers, the status fields and the switch between the board's print and scan configurations.
#include "pfvra/ipu2/ipu_link.h"

#include <atomic>
#include <cassert>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu2_job.h"
#include "pfvra/ipu2/ipu_gen1.h"
#include "pfvra/ipu2/ipu_status.h"
#include "pfvra/os/os.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"

namespace {

// Waits for the link event are cut into slices so that an abort, or a link thread that has ended,
// is noticed without a connection or a probe cycle.
#define LINK_WAIT_SLICE_MS 250

struct link_manager {
    HANDLE mutex, event;
    int hold, connected, scan_mode;
    std::atomic<int> thread_alive{0};
    ipu_probe_fn probes[2] = {ipu2_probe, ipu1_probe};
    int (*reconfigure)(int) = si_init_zamo;
} lm;

// Which protocol the next probe tries (0: second generation).  Set when the library is loaded and
// kept across restarts of the link; only the link thread touches it.
int probe_choice = 0;

// Both protocols' locks and events.
int protocols_start(void)
{
    if (!ipu2_start())
        return 0;
    if (!ipu1_start()) {
        ipu2_stop();
        return 0;
    }
    return 1;
}

void protocols_stop(void)
{
    ipu1_stop();
    ipu2_stop();
}

int lock(void)
{
    int failed = 0;
    if (!os_mutex_wait(lm.mutex, 1, &failed))
        return err_issue(IPU_ERR_LINK_MUTEX), 0;
    return 1;
}

void unlock(void) { os_mutex_release(lm.mutex); }

void close_handles(void)
{
    os_mutex_close(lm.mutex);
    os_event_close(lm.event);
    lm.mutex = lm.event = nullptr;
}

// Waits for the link event: 1 when it came, 0 after raising (a failed wait, the thread gone) or
// when an abort was requested (nothing raised; the caller's check raises it).
int wait_link_event(void)
{
    for (;;) {
        if (os_event_wait(lm.event, LINK_WAIT_SLICE_MS))
            return 1;
        if (rip_aborted())
            return 0;
        if (!lm.thread_alive.load(std::memory_order_acquire))
            return err_issue(IPU_ERR_LINK_WAIT), 0;
    }
}

}  // namespace

void ipu_link_set_probes(ipu_probe_fn second, ipu_probe_fn first)
{
    lm.probes[0] = second;
    lm.probes[1] = first;
}

void ipu_link_set_reconfigure(int (*fn)(int scanning)) { lm.reconfigure = fn ? fn : si_init_zamo; }

unsigned ipu_link_thread(void *)
{
    lm.thread_alive.store(1, std::memory_order_release);
    for (;;) {
        ipu_probe_fn probe = lm.probes[probe_choice];
        const copier_protocol_ops *found = probe ? probe() : nullptr;
        if (found) {
            if (!lock())
                break;
            if (lm.hold == 0)
                ipu_set_current_table(found);
            lm.connected = 1;
            ipu_link_set_connected(1);
            os_event_set(lm.event);
            unlock();
            ipu_current_table()->run_session();
        }
        if (!lock())
            break;
        lm.connected = 0;
        ipu_link_set_connected(0);
        if (lm.hold == 0) {
            ipu_set_current_table(nullptr);
            if (!found) {
                probe_choice ^= 1;
                if (probe_choice == 0)
                    os_event_set(lm.event);   // a full cycle without an answer: waiters look again
            }
        }
        unlock();
        if (!card_thread_sleep(0))
            break;
    }
    lm.thread_alive.store(0, std::memory_order_release);
    return 0;
}

namespace {
// Every board reset of the card layer takes the link's set-up with it.
void reset_notified(void *, int) { ipu_link_card_reset(); }
}  // namespace

int ipu_link_start(void)
{
    lm.mutex = lm.event = nullptr;
    lm.hold = lm.connected = 0;
    ipu_set_current_table(nullptr);
    ipu_link_set_connected(0);
    ipu_link_set_waiting(nullptr);
    const char *text = nullptr;
    f64 n = 0;
    lm.scan_mode = pri_get_param("init_zamo_scanning", &text, &n) && n > 0 ? 1 : 0;
    if (!protocols_start())
        return 0;
    if (!(lm.mutex = os_mutex_create())) {
        protocols_stop();
        return err_issue(IPU_ERR_LINK_MUTEX_MAKE), 0;
    }
    if (!(lm.event = os_event_create())) {
        close_handles();
        protocols_stop();
        return err_issue(IPU_ERR_LINK_EVENT_MAKE), 0;
    }
    if (!ipu_status_register()) {
        close_handles();
        protocols_stop();
        return 0;
    }
    if (!si_reset_notify_add(reset_notified, nullptr)) {
        ipu_status_unregister();
        close_handles();
        protocols_stop();
        return 0;
    }
    lm.thread_alive.store(1, std::memory_order_release);
    if (!card_thread_start(ipu_link_thread, nullptr)) {
        lm.thread_alive.store(0, std::memory_order_release);
        si_reset_notify_remove(reset_notified, nullptr);
        ipu_status_unregister();
        close_handles();
        protocols_stop();
        return 0;
    }
    return 1;
}

// The link thread uses the locks and events closed here: it has ended before (card_close and
// a failed board selection stop it first).
void ipu_link_stop(void)
{
    assert(!card_thread_running() && "the link thread still runs");
    si_reset_notify_remove(reset_notified, nullptr);
    ipu_status_unregister();
    ipu_set_current_table(nullptr);
    ipu_link_set_connected(0);
    ipu_link_set_waiting(nullptr);
    close_handles();
    protocols_stop();
}

int ipu_link_acquire(void)
{
    int quiet = 2;
    if (!lock())
        return 0;
    for (;;) {
        if (lm.connected) {
            lm.hold++;
            ipu_link_set_waiting(nullptr);
            unlock();
            return 1;
        }
        if (rip_aborted()) {
            ipu_link_set_waiting(nullptr);
            unlock();
            return err_issue(IPU_ERR_ABORT), 0;
        }
        if (quiet > 0)
            quiet--;
        else
            ipu_link_set_waiting("connect-printer");
        os_event_reset(lm.event);
        unlock();
        int woke = wait_link_event();
        if (!woke && !rip_aborted()) {
            ipu_link_set_waiting(nullptr);   // the caller gives up
            return 0;
        }
        if (!lock())
            return 0;
    }
}

void ipu_link_release(void)
{
    // The count changes only with the mutex held: a failed wait leaves it alone.
    if (!lock())
        return;
    if (lm.hold > 0)
        lm.hold--;
    unlock();
}

int ipu_link_begin_job(void)
{
    if (!ipu_link_acquire())
        return 0;
    if (!ipu_current_table()->begin_job()) {
        ipu_link_release();
        return 0;
    }
    return 1;
}

int ipu_link_end_failed_job(void)
{
    if (ipu_current_table() == &ipu2_ops)
        ipu2_job_failed();
    return ipu_link_end_job();
}

int ipu_link_end_job(void)
{
    int ok = ipu_current_table()->end_job();
    ipu_link_release();
    return ok;
}

int ipu_link_status_fields(ipu_field_visitor visitor, void *user)
{
    if (!lock())
        return 0;
    if (!ipu_current_table()) {
        unlock();
        if (!wait_link_event()) {
            if (rip_aborted())
                return err_issue(IPU_ERR_ABORT), 0;
            return 0;
        }
        if (!lock())
            return 0;
        if (!ipu_current_table()) {
            unlock();
            return 1;
        }
    }
    int r = ipu_current_table()->status_field(visitor, user);
    unlock();
    return r;
}

int ipu_scan_page(int mode, int half_resolution, const char *feeder_text, int page_number, int *feeder_state,
                  int short_page)
{
    if (!ipu_link_acquire())
        return 0;
    const copier_protocol_ops *t = ipu_current_table();
    int result = 1;
    if (page_number == 1 && !t->begin_page()) {
        result = 0;
    } else {
        if (!t->scan_page(mode, half_resolution, feeder_text, page_number, feeder_state, short_page))
            result = 0;
        if (result && *feeder_state != 1 && !rip_aborted())
            t->wait_change();
        while (result && !rip_aborted() && t->job_under_way()) {
            // A jam or an open cover stops the scan for good: the rest of the page never comes.
            int stopped = ipu_scan_condition();
            if (stopped) {
                err_issue(stopped);
                result = 0;
                break;
            }
            t->wait_change();
        }
        if (result && rip_aborted()) {
            err_issue(IPU_ERR_ABORT);
            result = 0;
        }
    }
    if (*feeder_state == 0)
        t->finish_page();
    ipu_link_release();
    return result;
}

int ipu_scan_condition(void)
{
    const copier_protocol_ops *t = ipu_current_table();
    if (!t)
        return 0;
    if (t == &ipu2_ops)
        return ipu2_scan_condition();
    return t->copier_in_order() ? 0 : IPU2_ERR_SCAN_STOPPED;
}

int ipu_link_card_reset(void)
{
    // The reset left the copier set-up of the board (its configuration stays loaded) without the
    // link's interrupts: set it up again, then cut the exchange the connection may be waiting in.
    int ok = lm.reconfigure(lm.scan_mode);
    os_packet_abort_send();
    os_packet_abort_receive();
    return ok;
}

int ipu_link_abort_card(void) { return si_abort(); }   // the reset sets the link up again (reset_notified)

int ipu_link_set_scan_mode(int mode)
{
    if (mode == lm.scan_mode)
        return 1;
    card_thread_stop();
    lm.thread_alive.store(0, std::memory_order_release);
    if (!lm.reconfigure(mode))
        return 0;
    lm.scan_mode = mode;
    lm.thread_alive.store(1, std::memory_order_release);
    if (!card_thread_start(ipu_link_thread, nullptr)) {
        lm.thread_alive.store(0, std::memory_order_release);
        return 0;
    }
    return 1;
}

int ipu_link_scan_mode(void) { return lm.scan_mode; }

void ipu_link_set_render_while_printing(int on)
{
    ipu2_set_render_while_printing(on);
    ipu1_set_render_while_printing(on);
}
