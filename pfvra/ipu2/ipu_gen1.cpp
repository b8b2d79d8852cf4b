// The first-generation protocol: its state, the packets the card answers with, the probe, the
// connection that answers the copier's status packets, and the answers read from the status.
#include <climits>
#include <cstdio>
#include <cstring>

#include "pfvra/ipu2/ipu_gen1_private.h"

// Holds a copier connection by answering its packets, and files the latest status where other
// threads can read it. ipu1_start must make the two mutexes and the event first. The probe then
// brings the card up, and run_session loops with the exchange mutex held, letting go of it briefly
// after an acknowledged status. The state mutex is taken inside the exchange mutex, never the
// other way round, and the event wakes threads waiting for a new status or the end of the
// connection. The small queries at the end answer from the stored status through the table of
// operations.
ipu1_state_t ipu1;
std::atomic<int> ipu1_rwup{0};

namespace {

// State mutex held. Setting the event lets threads in ipu1_wait_change wake and find valid at 0
// instead of waiting for a status that will not come.
void invalidate_locked(void)
{
    ipu1.job_kind = IPU_JOB_NONE;
    ipu1.page_flag = 0;
    ipu1.valid = 0;
    os_event_set(ipu1.event);
}

void invalidate(void)
{
    if (ipu1_lock_state()) {
        invalidate_locked();
        ipu1_unlock_state();
    }
}

// Called with the exchange mutex held, which it releases; a status left from an earlier connection
// stops counting as valid.
int probe_fail(void)
{
    invalidate();
    ipu1_unlock_exchange();
    return 0;
}

// Clears before it sets, so a bit in both masks ends up set: with 0x6 in the register, reg0(0x4,
// 0x9) writes 0xb.
void reg0(u32 clear, u32 set)
{
    const ipu2_port *p = ipu2_port_get();
    p->reg_write(0, (p->reg_read(0) & ~clear) | set);
}

}  // namespace

int ipu1_lock_exchange(void)
{
    int failed = 0;
    if (!os_mutex_wait(ipu1.exchange, 1, &failed))
        return err_issue(IPU2_ERR_EXCHANGE_MUTEX), 0;
    return 1;
}

int ipu1_lock_state(void)
{
    int failed = 0;
    if (!os_mutex_wait(ipu1.state, 1, &failed))
        return err_issue(IPU2_ERR_STATE_MUTEX), 0;
    return 1;
}

// Statuses are stored under the same mutex as the reset, so one that arrives after it leaves the
// event set and is not missed. Hold neither mutex here: the session needs both to go on storing
// statuses.
int ipu1_wait_change(void)
{
    if (!ipu1_lock_state())
        return 0;
    os_event_reset(ipu1.event);
    ipu1_unlock_state();
    return ipu_wait_event(ipu1.event);
}

void ipu1_set_pending(const char *text) { snprintf(ipu1.pending, sizeof ipu1.pending, "%s", text ? text : ""); }

// The view points into ipu1 rather than copying it, so it may be used only while the state mutex
// is held.
ipu1_status_view ipu1_view(void)
{
    ipu1_status_view v;
    v.valid = ipu1.valid;
    v.status = ipu1.status;
    v.status_len = IPU1_STATUS_LEN;
    v.job_kind = ipu1.job_kind;
    v.pending = ipu1.pending[0] ? ipu1.pending : nullptr;
    return v;
}

void ipu1_set_render_while_printing(int on) { ipu1_rwup.store(on ? 1 : 0, std::memory_order_release); }

int ipu1_start(void)
{
    // Cleared first, so that ipu1_stop after a partial failure meets only handles made here or
    // null.
    ipu1.exchange = ipu1.state = ipu1.event = nullptr;
    if (!(ipu1.exchange = os_mutex_create()))
        return err_issue(IPU2_ERR_EXCHANGE_MUTEX_MAKE), 0;
    if (!(ipu1.state = os_mutex_create())) {
        ipu1_stop();
        return err_issue(IPU2_ERR_STATE_MUTEX_MAKE), 0;
    }
    if (!(ipu1.event = os_event_create())) {
        ipu1_stop();
        return err_issue(IPU2_ERR_EVENT_MAKE), 0;
    }
    ipu1.job_kind = IPU_JOB_NONE;
    ipu1.page_flag = ipu1.valid = 0;
    ipu1.pending[0] = 0;
    ipu1.mode_bits = 0;
    ipu1.stop_pending = ipu1.stop_asked = 0;
    return 1;
}

void ipu1_stop(void)
{
    os_event_close(ipu1.event);
    os_mutex_close(ipu1.state);
    os_mutex_close(ipu1.exchange);
    ipu1.exchange = ipu1.state = ipu1.event = nullptr;
}

// State mutex held. Zeroing first keeps bytes of the previous status from showing behind a shorter
// one; a longer packet is cut to IPU1_STATUS_LEN.
int ipu1_post_status(const u8 *status, u32 len)
{
    memset(ipu1.status, 0, sizeof ipu1.status);
    memcpy(ipu1.status, status, len < IPU1_STATUS_LEN ? len : IPU1_STATUS_LEN);
    ipu1.valid = 1;
    os_event_set(ipu1.event);
    return 1;
}

int ipu1_store_status(const u8 *packet, u32 len)
{
    if (!ipu1_lock_state())
        return 0;
    ipu1_post_status(packet, len);
    ipu1_unlock_state();
    return 1;
}

// ---- Packets ----
int ipu1_receive(u8 *buf, u32 *len, u32 ms)
{
    const ipu2_port *p = ipu2_port_get();
    u32 got = IPU1_RECEIVE_ROOM;
    int flags = p->receive(buf, &got, ms);
    if (flags & IPU2_RX_TOO_LONG) {
        p->flush();   // the driver keeps an over-long packet until it is flushed
        *len = got;
        // The flushed packet is reported as the last one, so callers that loop on this flag do not
        // wait for another.
        return flags & ~IPU2_RX_MORE;
    }
    *len = got <= IPU1_RECEIVE_ROOM ? got : IPU1_RECEIVE_ROOM;
    // Callers read fixed positions without checking the length; a counter packet of one byte thus
    // reads as buf[1] = 0, not as leftover stack bytes.
    if (*len < IPU1_RECEIVE_ROOM)
        memset(buf + *len, 0, IPU1_RECEIVE_ROOM - *len);
    return flags;
}

int ipu1_send_values(const u8 *values, u32 n)
{
    u8 raw[32];
    if (n > sizeof raw)
        return 0;
    return ipu2_port_get()->send(raw, ipu2_encode(values, n, raw), IPU2_EXCHANGE_MS);
}

// A request of at most 25 bytes rides behind the 7-value head and adds 16 to the second value.
// With mode bits 3, the request 64 gives 32, 19, 64, 1, 0, 124, 120, 64.
int ipu1_send_ack(const u8 *request, u32 n)
{
    u8 v[32] = {32, (u8)(ipu1.mode_bits & 15), 64, 1, 0, 124, 120};
    if (!n)
        return ipu1_send_values(v, 7);
    if (n > sizeof v - 7)
        return 0;
    v[1] = (u8)(v[1] + 16);
    memcpy(v + 7, request, n);
    return ipu1_send_values(v, 7 + n);
}

// The zero byte goes out raw, without ipu2_encode.
int ipu1_send_plain(void)
{
    u8 raw = 0;
    return ipu2_port_get()->send(&raw, 1, IPU2_EXCHANGE_MS);
}

// Builds one raw byte from the receive flags: 0x40 and 0x80 together give 0x80 | 0x04 | 0x02 =
// 0x86. Either bit of 0x22 means no answer at all.
void ipu1_send_error(int flags)
{
    if (flags & 0x22)
        return;
    u8 raw = (flags & IPU2_RX_TOO_LONG) ? 0x90 : 0x80;
    if (flags & 0x40)
        raw |= 0x04;
    if (flags & 0x80)
        raw |= 0x02;
    if (flags & 0x100)
        raw |= 0x08;
    ipu2_port_get()->send(&raw, 1, IPU2_EXCHANGE_MS);
}

// Stores the first status that arrives but does not acknowledge it. Corrupt and other packets are
// answered and share one count, which is not reset, so a stream of them cannot hold the caller for
// ever.
int ipu1_next_status(void)
{
    for (int others = 0;;) {
        if (rip_aborted())
            return err_issue(IPU_ERR_ABORT), 0;
        u8 buf[IPU1_RECEIVE_ROOM];
        u32 len = 0;
        int flags = ipu1_receive(buf, &len, IPU1_WAIT_MS);
        if (flags & (IPU2_RX_FAILED | IPU2_RX_LINK) || len == 0)
            return err_issue(IPU1_ERR_RECEIVE), 0;
        if (flags & IPU2_RX_CORRUPT) {
            ipu1_send_error(flags);
        } else if (buf[0] == IPU1_STATUS) {
            return ipu1_store_status(buf, len);
        } else {
            ipu1_send_plain();
        }
        if (++others > IPU1_UNKNOWN_LIMIT)
            return err_issue(IPU1_ERR_RECEIVE), 0;
    }
}

// ---- Probe and connection ----
const copier_protocol_ops *ipu1_probe(void)
{
    const ipu2_port *p = ipu2_port_get();
    int failed = 0;
    // Failure here raises no error, unlike ipu1_lock_exchange. Once taken, the mutex is released
    // on each way out, by probe_fail or at the end.
    if (!os_mutex_wait(ipu1.exchange, 1, &failed))
        return nullptr;
    reg0(0x3, 0);
    if (!p->sleep(10))
        return probe_fail(), nullptr;
    p->flush();
    reg0(0x4, 0x9);
    // Bit 0 of register 1 gets three looks with a wait of 100 between them; bit 1 of register 0 is
    // set only after it shows.
    if (!(p->reg_read(1) & 1)) {
        if (!p->sleep(100))
            return probe_fail(), nullptr;
        if (!(p->reg_read(1) & 1)) {
            if (!p->sleep(100) || !(p->reg_read(1) & 1))
                return probe_fail(), nullptr;
        }
    }
    reg0(0, 0x2);
    u8 buf[IPU1_RECEIVE_ROOM];
    u32 len = 0;
    int flags = ipu1_receive(buf, &len, IPU1_PROBE_HELLO_MS);
    while (flags & IPU2_RX_MORE)   // keep the newest
        flags = ipu1_receive(buf, &len, IPU1_PROBE_HELLO_MS);
    if (flags || len == 0 || buf[0] != IPU1_HELLO)
        return probe_fail(), nullptr;
    const u8 reply[5] = {32, 60, 102, 0, 0};
    if (!ipu1_send_values(reply, 5))
        return probe_fail(), nullptr;
    flags = ipu1_receive(buf, &len, IPU1_WAIT_MS);
    // No flag is tolerated, so a status with another packet waiting behind it also fails the
    // probe.
    if (flags || len < 10 || buf[0] != IPU1_STATUS)
        return probe_fail(), nullptr;
    if (!ipu1_lock_state())
        return probe_fail(), nullptr;
    ipu1.mode_bits = 0;
    ipu1.stop_pending = 0;
    ipu1_post_status(buf, len);
    ipu1_unlock_state();
    ipu1_send_ack(nullptr, 0);
    ipu1_unlock_exchange();
    return &ipu1_ops;
}

namespace {

void run_session(void)
{
    const ipu2_port *p = ipu2_port_get();
    if (!ipu1_lock_exchange())
        return;
    // Counts unrecognised and stop packets since the last status or counter; corrupt ones neither
    // add to it nor reset it.
    for (int others = 0;;) {
        if (ipu1_lock_state()) {
            // stop_asked stays set after the stop is sent, so a print job is asked to stop once,
            // until a counter packet clears it.
            if (ipu1_rwup.load(std::memory_order_acquire) && ipu1.job_kind == IPU_JOB_PRINTING && !ipu1.stop_asked) {
                ipu1.stop_pending = 1;
                ipu1.stop_asked = 1;
            }
            ipu1_unlock_state();
        }
        u8 buf[IPU1_RECEIVE_ROOM];
        u32 len = 0;
        int flags = ipu1_receive(buf, &len, IPU1_WAIT_MS);
        if (flags & (IPU2_RX_FAILED | IPU2_RX_LINK) || len == 0)
            break;
        int more = flags & IPU2_RX_MORE;
        if (flags & IPU2_RX_CORRUPT) {
            ipu1_send_error(flags);
        } else if (buf[0] == IPU1_STATUS) {
            others = 0;
            if (!ipu1_store_status(buf, len))
                break;
            // With more packets waiting, the status is stored but not answered; only the last of a
            // run gets the acknowledgement.
            if (!more) {
                if (ipu1.stop_pending) {
                    const u8 stop = 64;
                    ipu1_send_ack(&stop, 1);
                    ipu1.stop_pending = 0;
                } else {
                    ipu1_send_ack(nullptr, 0);
                }
                ipu1_unlock_exchange();   // commands get their turn between two status packets
                // Returns directly because the mutex is not held here, and the code after the loop
                // would release it.
                if (!ipu1_lock_exchange())
                    return;
            }
        } else if (buf[0] == IPU1_COUNTER) {
            others = 0;
            if (!ipu1_lock_state())
                break;
            // The low bit is not part of the count: 11 gives 5 sheets. This packet also ends the
            // job, so job_under_way answers 0 from here on.
            ipu1.sheets_counted = buf[1] >> 1;
            ipu1.job_kind = IPU_JOB_NONE;
            ipu1.page_flag = 0;
            ipu1.stop_asked = 0;
            ipu1_unlock_state();
            if (!more)
                ipu1_send_plain();
        } else if (buf[0] == IPU1_STOP_PENDING) {
            ipu1_send_plain();
            // The stop itself goes out with the next status that is acknowledged.
            ipu1.stop_pending = 1;
            if (++others > IPU1_UNKNOWN_LIMIT)
                break;
        } else {
            ipu1_send_plain();
            if (++others > IPU1_UNKNOWN_LIMIT)
                break;
        }
        if (ipu1.stop_pending && ipu1_lock_state()) {
            ipu1.page_flag = 0;
            ipu1_unlock_state();
        }
        if (!p->sleep(0))
            break;
    }
    // Done before the exchange is released, so whoever takes it next does not find the old status
    // still valid.
    invalidate();
    ipu1_unlock_exchange();
}

int ready_for_page(void)
{
    if (!ipu1_lock_state())
        return 0;
    ipu1_status_view v = ipu1_view();
    int r = !ipu1_busy(&v);
    ipu1_unlock_state();
    return r;
}

int job_under_way(void)
{
    if (!ipu1_lock_state())
        return 0;
    int r = ipu1.job_kind != IPU_JOB_NONE && ipu1.valid &&
            ((ipu1.status[2] & 0x80) || (ipu1_value(1) != 1 && (ipu1.status[3] & 0x10)));
    ipu1_unlock_state();
    return r;
}

int copier_in_order(void)
{
    if (!ipu1_lock_state())
        return 0;
    ipu1_status_view v = ipu1_view();
    int r = ipu1_in_order(&v);
    ipu1_unlock_state();
    return r;
}

int state_query(void)
{
    if (!ipu1_lock_state())
        return 0;
    const u8 *s = ipu1.status;
    // Needs 0x10 without 0x08 or 0x20 in byte 3, and one of 0x0d in byte 2: bytes 0x04, 0x10 give
    // 1, but 0x04, 0x18 give 0.
    int r = ipu1.valid && (s[3] & 0x10) && (s[2] & 0x0d) && !(s[3] & 0x28);
    ipu1_unlock_state();
    return r;
}

int print_page_alt(copier_job *, int, int, int *, int, int, int, int) { return 1; }
int zero(void) { return 0; }
// The flag is read, not written, and must not be null.
int max_copies(int *flag) { return *flag ? INT_MAX : 99; }

// -1 tells a failed lock from a count of 0 sheets.
int state_value(void)
{
    if (!ipu1_lock_state())
        return -1;
    int r = ipu1.sheets_counted;
    ipu1_unlock_state();
    return r;
}

// Only the height decides, 216 included; manual feed rules every size out.
int paper_allowed(f32 width, f32 height)
{
    if (!ipu1_lock_state())
        return 0;
    (void)width;
    int r = ipu1.valid && !ipu1.job.manual_feed && ipu1_value(1) == 1 && height <= 216.0f;
    ipu1_unlock_state();
    return r;
}

int status_text(int, i64, char *out, int room)
{
    // Emptied before the lock, so a failure still leaves a terminated string when there is room.
    if (room > 0)
        out[0] = 0;
    if (!ipu1_lock_state())
        return 0;
    ipu1_status_view v = ipu1_view();
    int n = ipu1_status_text(&v, out, room);
    ipu1_unlock_state();
    return n;
}

// The visitor is handed on with the state mutex held, so slow work in it delays the storing of
// statuses.
int status_field(ipu_field_visitor visitor, void *user)
{
    if (!ipu1_lock_state())
        return 0;
    ipu1_status_view v = ipu1_view();
    int r = ipu1_status_fields(&v, visitor, user);
    ipu1_unlock_state();
    return r;
}

int capability(int) { return 0; }

}  // namespace

// Filled by position: the order must match the slots of copier_protocol_ops, and zero serves two
// of them.
const copier_protocol_ops ipu1_ops = {
    run_session,      ipu1_begin_job,  ipu1_end_job,   ipu1_choose_paper, ipu1_begin_page,
    ipu1_finish_page, ipu1_print_page, ipu1_abort,     ipu1_resync,       ipu1_scan_page,
    ready_for_page,   job_under_way,   copier_in_order, state_query,      ipu1_wait_change,
    print_page_alt,   zero,            max_copies,     zero,              state_value,
    ipu_map_code,     paper_allowed,   status_text,    status_field,      capability,
};
