// The first-generation print job, page flow and scan start: job parameters, paper choice and the
// paper check with their operator requests, the copier mode, print and scan starts, abort.  Every
// command waits for the copier's next status packet and puts its request into the answer to it.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/ipu2/ipu2_job.h"
#include "pfvra/ipu2/ipu_gen1_private.h"
#include "pfvra/pri/pri.h"

namespace {

// These three values go out as the source in the print start and are set by paper_ready. They are
// not the source numbers 1 and 2 that chosen_source and the tray helpers use.
#define SOURCE_MANUAL 31
#define SOURCE_LOWER 65
#define SOURCE_UPPER 64
#define MAX_CANDIDATES 12

const ipu_paper_table *table(void) { return &ipu1_paper_table; }

int param_number(const char *name, f64 *out)
{
    const char *text = nullptr;
    return pri_get_param(name, &text, out);
}

const char *param_text(const char *name)
{
    const char *text = nullptr;
    f64 n = 0;
    return pri_get_param(name, &text, &n) ? text : nullptr;
}

// Called with the state mutex held. A value outside its range is dropped without an error and
// keeps its cleared default: a paper_width of 300 exceeds 297, so the width stays 0, which later
// code reads as not given.
void read_params(void)
{
    ipu1_job_params &j = ipu1.job;
    memset(&j, 0, sizeof j);
    j.input_tray = -1;
    f64 n;
    // Manual feed wins over a tray: when both parameters are set, input_tray stays -1.
    if (param_number("manual_feed", &n) && n != 0)
        j.manual_feed = 1;
    else if (param_number("input_tray", &n) && (n == 1 || n == 2))
        j.input_tray = (int)n;
    const char *type = param_text("paper_type");
    if (type && ipu_paper_type_known(table(), type))
        snprintf(j.paper_type, sizeof j.paper_type, "%s", type);
    if (param_number("paper_width", &n) && n > 0 && n <= 297)
        j.paper_width = (f32)n;
    if (param_number("paper_height", &n) && n > 0 && n <= 432)
        j.paper_height = (f32)n;
    // Demand is taken up only when the paper can be identified: by a known type, by a size in the
    // table, or, for manual feed, by any two positive dimensions. Note that the table lookup takes
    // the height before the width.
    if (param_number("demand_paper", &n) && n != 0 &&
        (j.paper_type[0] || ipu_paper_by_size(table(), j.paper_height, j.paper_width) >= 0 ||
         (j.manual_feed && j.paper_height > 0 && j.paper_width > 0)))
        j.demand = 1;
    j.media = ipu_media_code(table(), param_text("media_type"));
}

// Paper source i (1 upper, 2 lower): its paper code and whether it is empty.
int source_code(int i) { return (ipu1_value(i == 1 ? 4 : 5)) & 63; }
// The empty flags are bits of the raw status byte, unlike the paper codes, which come from the
// value shifted right by one.
int source_empty(int i) { return (ipu1.status[3] & (i == 1 ? 0x04 : 0x02)) != 0; }
const char *tray_name(int i) { return i == 1 ? "cassette-1" : i == 2 ? "cassette-2" : "any"; }
// Joins two 7-bit status values, the low one first: values 41 and 2 give 41 + 2 * 128 = 297.
int value14(int at) { return ipu1_value(at) | ipu1_value(at + 1) << 7; }

// Tries the table's display name first, then the rounded width x height, then the paper type, and
// gives "any" when the job names no paper at all. It reads the job, so the state mutex must be
// held.
void paper_name(char *out, size_t room)
{
    const ipu1_job_params &j = ipu1.job;
    int e = ipu_paper_by_size(table(), j.paper_height, j.paper_width);
    if (e >= 0)
        snprintf(out, room, "%s", table()->display[e]);
    else if (j.paper_width > 0 && j.paper_height > 0)
        snprintf(out, room, "%dx%d", (int)lroundf(j.paper_width), (int)lroundf(j.paper_height));
    else
        snprintf(out, room, "%s", j.paper_type[0] ? j.paper_type : "any");
}

// Formats with fewer than four %s are fine, since snprintf ignores surplus arguments. The text is
// cut at 127 characters.
void pending_f(const char *fmt, const char *a, const char *b = "", const char *c = "", const char *d = "")
{
    char text[128];
    snprintf(text, sizeof text, fmt, a, b, c, d);
    ipu1_set_pending(text);
}

// The paper check before a page (state mutex held): 1 when the paper is there; else the operator
// request is pending and *source is not set.
int paper_ready(int *source)
{
    const ipu1_job_params &j = ipu1.job;
    char paper[32];
    paper_name(paper, sizeof paper);
    const char *media = ipu_media_name(table(), j.media);
    // Manual feed is checked in the order the operator has to act: the upper source must report
    // the bypass, then the size set there must match, then paper must lie in it. Only the first
    // unmet condition is requested.
    if (j.manual_feed) {
        if (source_code(1) != IPU_PAPER_BYPASS)
            return ipu1_set_pending("select-manual-feed:manual"), 0;
        // The copier reports whole numbers, hence the tolerance of a half: a job width of 210.4
        // accepts a reported 210 (off by 0.4) but not 211 (off by 0.6).
        f32 w = (f32)value14(6), h = (f32)value14(8);
        if (fabsf(w - j.paper_width) > 0.5f || fabsf(h - j.paper_height) > 0.5f)
            return pending_f("select-manual-feed:size:%s", paper), 0;
        if (source_empty(1))
            return pending_f("insert-paper:%s:%s:manual-feed:%s", paper, media,
                             j.paper_height >= j.paper_width ? "portrait" : "landscape"),
                   0;
        *source = SOURCE_MANUAL;
        return 1;
    }
    // The page was placed for paper from the upper cassette, but that source has since changed to
    // the bypass, so the operator is asked to change it back.
    if (ipu1.chosen_source == 1 && source_code(1) == IPU_PAPER_BYPASS)
        return ipu1_set_pending("select-manual-feed:cassette"), 0;
    // With no fixed tray, either source holding the chosen paper code will do, the upper one
    // first. An empty match is remembered in holding, so that the operator is asked to refill that
    // cassette rather than to insert another.
    if (j.input_tray <= 0) {
        int holding = 0;
        for (int i = 1; i <= 2; i++)
            if (source_code(i) == ipu1.chosen_code) {
                if (!source_empty(i)) {
                    *source = i == 1 ? SOURCE_UPPER : SOURCE_LOWER;
                    return 1;
                }
                if (!holding)
                    holding = i;
            }
        if (!holding)
            return pending_f("insert-cassette:%s:any", paper), 0;
        return pending_f("insert-paper:%s:%s:%s", paper, media, tray_name(holding)), 0;
    }
    // A tray named by the job is binding: the other source is not tried even if it holds the right
    // paper.
    int t = j.input_tray;
    if (source_code(t) != ipu1.chosen_code)
        return pending_f("insert-cassette:%s:%s", paper, tray_name(t)), 0;
    if (source_empty(t))
        return pending_f("insert-paper:%s:%s:%s", paper, media, tray_name(t)), 0;
    *source = t == 1 ? SOURCE_UPPER : SOURCE_LOWER;
    return 1;
}

int no_conditions(int *) { return !(ipu1.status[3] & 0x08); }

// Waits until a valid status passes check (state mutex held while it runs; it may set a pending
// request), "connect-printer" pending while the status is invalid; 0 after raising.
int wait_until(int (*check)(int *), int *arg)
{
    // The check runs under the state mutex, but the wait for a change runs without it, so that a
    // new status can be stored meanwhile. The abort test at the top is repeated after each change.
    for (;;) {
        if (rip_aborted())
            return err_issue(IPU_ERR_ABORT), 0;
        if (!ipu1_lock_state())
            return 0;
        int ready = 0;
        if (!ipu1.valid)
            ipu1_set_pending("connect-printer");
        else
            ready = check(arg);
        if (ready)
            ipu1.pending[0] = 0;
        ipu1_unlock_state();
        if (ready)
            return 1;
        if (!ipu1_wait_change())
            return 0;
    }
}

// Sets the copier mode m over four status packets and the acknowledgement of a fifth.
int set_mode(int m)
{
    // The exchange mutex is held over all five steps, so that no other exchange can take one of
    // the status packets in the middle of the sequence.
    if (!ipu1_lock_exchange())
        return 0;
    int ok = 1;
    for (int step = 0; step < 5 && ok; step++) {
        if (!ipu1_next_status()) {
            ok = (err_issue(IPU1_ERR_MODE_ANSWER), 0);
            break;
        }
        u8 req = 0;
        // Each step is the answer to one status packet. For m = 13 the requests are 73, 64 plus
        // the mode bits, 13 and 45; the fifth answer carries no request.
        switch (step) {
        case 0: req = 73; break;
        case 1:
            // The copier's own bits are echoed and also kept for later acknowledgements: a raw
            // byte of 0x1A gives 13, so 64 | 13 = 77 is sent.
            ipu1.mode_bits = (ipu1.status[2] >> 1) & 15;
            req = (u8)(64 | ipu1.mode_bits);
            break;
        case 2: req = (u8)m; break;
        case 3: req = (u8)(m + 32); break;
        }
        if (!(step < 4 ? ipu1_send_ack(&req, 1) : ipu1_send_ack(nullptr, 0)))
            ok = (err_issue(IPU1_ERR_MODE_SEND), 0);
    }
    ipu1_unlock_exchange();
    return ok;
}

// Waits for a valid status (and, when idle is asked, a copier that is not busy).
int wait_valid(int idle)
{
    for (;;) {
        if (rip_aborted())
            return err_issue(IPU_ERR_ABORT), 0;
        if (!ipu1_lock_state())
            return 0;
        ipu1_status_view v = ipu1_view();
        // The view and the valid flag are read under one lock, so both belong to the same status.
        int ok = ipu1.valid && (!idle || !ipu1_busy(&v));
        ipu1_unlock_state();
        if (ok)
            return 1;
        if (!ipu1_wait_change())
            return 0;
    }
}

// Registers 256 to 511 each get their offset from 256, for example register 300 gets 44.
void identity_permutation(void)
{
    const ipu2_port *p = ipu2_port_get();
    for (u32 i = 0; i < 256; i++)
        p->reg_write(256 + i, i);
}

// Bits outside both masks keep their value. A bit in both masks ends up set, because the OR comes
// last.
void reg0(u32 clear, u32 set)
{
    const ipu2_port *p = ipu2_port_get();
    p->reg_write(0, (p->reg_read(0) & ~clear) | set);
}

// The copier's answer to a start request (exchange mutex held): its raw first two bytes, or 0
// after raising.  Status packets meanwhile are stored and acknowledged, others answered plainly.
int start_answer(const u8 *accepting, int count, u8 *answer)
{
    // At most 11 packets are looked at, and corrupt and status packets count towards that too, so
    // a copier that keeps sending status without answering ends in an error.
    for (int others = 0; others <= IPU1_UNKNOWN_LIMIT; others++) {
        u8 buf[IPU1_RECEIVE_ROOM];
        u32 len = 0;
        int flags = ipu1_receive(buf, &len, IPU1_WAIT_MS);
        if (flags & (IPU2_RX_FAILED | IPU2_RX_LINK) || len == 0)
            break;
        // A corrupt packet must not be interpreted, since its first byte could pass for an
        // acceptance.
        if (flags & IPU2_RX_CORRUPT) {
            ipu1_send_error(flags);
            continue;
        }
        for (int k = 0; k < count; k++)
            if (buf[0] == accepting[k]) {
                answer[0] = buf[0];
                answer[1] = buf[1];
                ipu1_send_plain();
                return 1;
            }
        if (buf[0] == IPU1_STATUS) {
            ipu1_store_status(buf, len);
            ipu1_send_ack(nullptr, 0);
        } else {
            ipu1_send_plain();
            // Counter reports and stop-pending packets are not refusals and the wait goes on. In a
            // print start the stop-pending byte is in the accepting list and was already caught
            // above. Callers pass answer zeroed, as the test below relies on it.
            if (buf[0] != IPU1_STATUS && buf[0] != IPU1_COUNTER && buf[0] != IPU1_STOP_PENDING)
                answer[0] = buf[0];   // a refusal: the first packet of another kind
            if (answer[0])
                return 2;
        }
    }
    return err_issue(IPU1_ERR_RECEIVE), 0;
}

}  // namespace

int ipu1_begin_job(void)
{
    if (!ipu1_lock_state())
        return 0;
    ipu1.job_kind = IPU_JOB_NONE;
    ipu1.page_flag = 0;
    ipu1.pending[0] = 0;
    // -1 stands for no report yet, since 0 could be a real count.
    ipu1.sheets_counted = -1;
    ipu1.stop_asked = 0;
    ipu1.chosen_code = 0;
    ipu1.chosen_source = 0;
    read_params();
    ipu1_unlock_state();
    return 1;
}

int ipu1_end_job(void)
{
    // Must come before the state mutex is taken: it locks the exchange, and the order is exchange
    // first, then state. The job is cleared even if this fails, and the failure is still returned.
    int ok = ipu1_finish_page();
    if (ipu1_lock_state()) {
        memset(&ipu1.job, 0, sizeof ipu1.job);
        ipu1.job.input_tray = -1;
        ipu1.pending[0] = 0;
        ipu1.page_flag = 0;
        ipu1.job_kind = IPU_JOB_NONE;
        ipu1_unlock_state();
    }
    return ok;
}

int ipu1_choose_paper(f32 x_res, f32 y_res, i32 *width, i32 *height, i32 *left, i32 *top, f64 *matrix,
                      f32 *paper_size)
{
    if (!ipu1_lock_state())
        return 0;
    const ipu_paper_table *t = table();
    const ipu1_job_params &j = ipu1.job;
    // A size missing from the table is refused at once, without waiting for the operator. The
    // sizes are copied out first because the job may not be read after the unlock.
    if (ipu_paper_by_size(t, j.paper_height, j.paper_width) < 0) {
        f32 w = j.paper_width, h = j.paper_height;
        ipu1_unlock_state();
        return ipu_paper_refuse(w, h);
    }
    // The state mutex is held at the top of each round. It is released at the bottom for the wait
    // and taken again, so the break on an abort leaves with it held.
    for (;;) {
        if (rip_aborted())
            break;
        if (!ipu1.valid) {
            ipu1_set_pending("connect-printer");
        } else {
            pri_paper cands[MAX_CANDIDATES];
            i32 empty[MAX_CANDIDATES], media_ok[MAX_CANDIDATES];
            int source_of[MAX_CANDIDATES];
            int n = 0;
            const char *req = nullptr;
            // Adds the first table entry with the source's paper code. A code the table does not
            // know adds nothing, which can leave no candidates and lead to the cassette request.
            auto add_source = [&](int i) {
                int code = source_code(i);
                for (int e = 0; e < t->count && n < MAX_CANDIDATES; e++)
                    if (t->entries[e].code == code) {
                        cands[n] = t->entries[e];
                        empty[n] = source_empty(i);
                        media_ok[n] = 1;
                        source_of[n++] = i;
                        break;
                    }
            };
            // The bypass can take any paper in the table, so all entries are offered as not empty,
            // with source 0 for manual.
            if (j.manual_feed) {
                for (int e = 0; e < t->count; e++) {
                    cands[n] = t->entries[e];
                    empty[n] = 0;
                    media_ok[n] = 1;
                    source_of[n++] = 0;
                }
            } else if (source_code(1) == IPU_PAPER_BYPASS && j.input_tray != 2) {
                // The bypass on the upper source blocks the job unless it asks for the lower tray,
                // even when any tray would do.
                req = "select-manual-feed:cassette";
            } else if (j.input_tray <= 0) {
                add_source(1);
                add_source(2);
            } else {
                add_source(j.input_tray);
            }
            i32 index = -1;
            if (n > 0) {
                // A 0 return ends the call, while success with a negative index means that none of
                // the candidates suits; then the operator is asked for paper and the placement is
                // tried again.
                if (!pri_place_image(width, height, left, top, matrix, &index, x_res, y_res, n, cands, empty,
                                     media_ok)) {
                    ipu1.pending[0] = 0;
                    ipu1_unlock_state();
                    return 0;
                }
                if (index >= 0) {
                    ipu1.chosen_code = cands[index].code & 0xff;
                    ipu1.chosen_source = source_of[index];
                    paper_size[0] = cands[index].width;
                    paper_size[1] = cands[index].height;
                    // The job takes over the size of the chosen paper, so that paper_ready and its
                    // requests work with the real sheet.
                    ipu1.job.paper_width = cands[index].width;
                    ipu1.job.paper_height = cands[index].height;
                    ipu1.pending[0] = 0;
                    ipu1_unlock_state();
                    return 1;
                }
            }
            if (req) {
                ipu1_set_pending(req);
            } else {
                char paper[32];
                paper_name(paper, sizeof paper);
                pending_f("insert-cassette:%s:%s", paper, tray_name(j.input_tray));
            }
        }
        ipu1_unlock_state();
        if (!ipu1_wait_change() || !ipu1_lock_state())
            return 0;
    }
    ipu1.pending[0] = 0;
    ipu1_unlock_state();
    return err_issue(IPU_ERR_ABORT), 0;
}

// Mode 13 is set only once the copier is idle; finishing sets mode 0 and needs just a valid
// status.
int ipu1_begin_page(void) { return wait_valid(1) && set_mode(13); }

int ipu1_finish_page(void) { return wait_valid(0) && set_mode(0); }

int ipu1_print_page(copier_job *, int toner_mask, int *pairing, int sheets, int low_resolution, int, int,
                    int *started, int, int, int)
{
    if (sheets < 1)
        return err_issue_d(IPU2_ERR_SHEETS, sheets), 0;
    int source = 0;
    // The wait for the operator comes before the exchange mutex is taken, as holding it would keep
    // status packets from being exchanged meanwhile.
    if (!wait_until(paper_ready, &source))
        return 0;
    if (!ipu1_lock_exchange())
        return 0;
    reg0(0x1070, 0x80u | (low_resolution ? 0x10u : 0u));
    identity_permutation();
    int pair = pairing && *pairing;
    int copies = sheets > 99 ? 99 : sheets;
    const u8 first = 72;
    u8 second[6] = {80, (u8)copies, (u8)source, (u8)(ipu2_colour_code(toner_mask) & 127), 1, (u8)(pair ? 8 : 0)};
    static const u8 accepting[4] = {IPU1_STOP_PENDING, 144, 177, 179};
    u8 answer[2] = {0, 0};
    int r = 0;
    // The start takes two status packets: 72 answers the first, the six values answer the second.
    // An error is raised here only if the failing call left none.
    if (ipu1_next_status() && ipu1_send_ack(&first, 1) && ipu1_next_status() && ipu1_send_ack(second, 6))
        r = start_answer(accepting, 4, answer);
    else if (!err_pending())
        err_issue(IPU1_ERR_RECEIVE);
    if (r == 1 && ipu1_lock_state()) {
        // Only the stop-pending answer carries the pairing bit. If 0x10 is clear in its second
        // byte, the caller learns that the sheets are not paired.
        if (pair && answer[0] == IPU1_STOP_PENDING && !(answer[1] & 0x10))
            *pairing = 0;
        ipu1.job_kind = IPU_JOB_PRINTING;
        ipu1.page_flag = 1;
        ipu1.sheets_counted = -1;
        // One plane per toner bit: a mask of 15 gives 4 planes, and 3 sheets then make 12 expected
        // passes.
        ipu1.planes_per_page = __builtin_popcount((unsigned)toner_mask & 15u);
        ipu1.expected_passes = ipu1.planes_per_page * sheets;
        ipu1_unlock_state();
        *started = 1;
    }
    ipu1_unlock_exchange();
    if (r == 2)
        return err_issue(IPU2_ERR_SETUP), 0;
    return r == 1;
}

int ipu1_scan_page(int mode, int half_resolution, const char *, int, int *feeder_state, int)
{
    if (!wait_until(no_conditions, nullptr))
        return 0;
    if (!ipu1_lock_exchange())
        return 0;
    // The low three mode bits go to bits 13 to 15, so mode 5 gives 0xa000. The clear mask covers
    // all bits that may be set, so nothing of an earlier scan's mode remains.
    reg0(0xee50, (half_resolution ? 0x410u : 0u) | ((u32)mode & 7u) << 13);
    identity_permutation();
    const u8 scan[3] = {96, 1, 31};
    static const u8 accepting[1] = {193};
    u8 answer[2] = {0, 0};
    int r = 0;
    if (ipu1_next_status() && ipu1_send_ack(scan, 3))
        r = start_answer(accepting, 1, answer);
    else if (!err_pending())
        err_issue(IPU1_ERR_RECEIVE);
    if (r == 1 && ipu1_lock_state()) {
        ipu1.feeder_state = 1;
        ipu1.job_kind = IPU_JOB_SCANNING;
        ipu1_unlock_state();
        if (feeder_state)
            *feeder_state = 1;
    }
    ipu1_unlock_exchange();
    if (r == 2)
        return err_issue(IPU2_ERR_SCAN), 0;
    return r == 1;
}

// Stops the copier: the stop request, then the copier's packets until it no longer shows
// print-ready, reports its count, or falls silent; the stop again after every 10 status packets
// that still show print-ready.
int ipu1_abort(void)
{
    if (ipu1_lock_state()) {
        // Cleared before waiting for the exchange mutex, so that the page counts as over even
        // while another exchange is still running.
        ipu1.page_flag = 0;
        ipu1_unlock_state();
    }
    if (!ipu1_lock_exchange())
        return 0;
    const u8 stop = 64;
    int ok = ipu1_next_status() && ipu1_send_ack(&stop, 1);
    for (int statuses = 0; ok;) {
        u8 buf[IPU1_RECEIVE_ROOM];
        u32 len = 0;
        int flags = ipu1_receive(buf, &len, IPU1_WAIT_MS);
        // Silence counts as stopped, not as a failure: the status becomes invalid and ok stays 1.
        // This test must precede the next one, which treats an empty receive as an error.
        if (flags & IPU2_RX_TIMEOUT) {
            if (ipu1_lock_state()) {
                ipu1.valid = 0;
                ipu1_unlock_state();
            }
            break;
        }
        if (flags & (IPU2_RX_FAILED | IPU2_RX_LINK) || len == 0) {
            ok = (err_issue(IPU1_ERR_RECEIVE), 0);
            break;
        }
        if (flags & IPU2_RX_CORRUPT) {
            ipu1_send_error(flags);
        } else if (buf[0] == IPU1_STATUS) {
            ipu1_store_status(buf, len);
            // Asked after the store, so that it judges the status just received.
            int ready = ipu1_ops.state_query();
            if (ready && ++statuses % 10 == 0)
                ipu1_send_ack(&stop, 1);
            else
                ipu1_send_ack(nullptr, 0);
            // Leaves only after the acknowledgement, so that the copier's last status does not go
            // unanswered.
            if (!ready)
                break;
        } else if (buf[0] == IPU1_COUNTER) {
            if (ipu1_lock_state()) {
                // The count is the 7-bit value of the second byte: raw 24 means 12 sheets.
                ipu1.sheets_counted = buf[1] >> 1;
                ipu1.job_kind = IPU_JOB_NONE;
                ipu1.page_flag = 0;
                ipu1_unlock_state();
            }
            ipu1_send_plain();
            break;
        } else {
            ipu1_send_plain();
        }
    }
    if (!ok && !err_pending())
        err_issue(IPU1_ERR_RECEIVE);
    ipu1_unlock_exchange();
    return ok;
}

int ipu1_resync(void)
{
    if (!ipu1_lock_exchange())
        return 0;
    // The page flag and the operator request are cleared whatever this returns; its result goes to
    // the caller.
    int r = ipu2_port_get()->abort_transfers();
    if (ipu1_lock_state()) {
        ipu1.page_flag = 0;
        ipu1.pending[0] = 0;
        ipu1_unlock_state();
    }
    ipu1_unlock_exchange();
    return r;
}
