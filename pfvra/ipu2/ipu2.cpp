// The second-generation protocol: its state, the probe that finds and identifies the copier, the
// connection that polls its status, the answers read from the decoded status and the status text.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "pfvra/ipu2/ipu2_job.h"
#include "pfvra/ipu2/ipu2_private.h"

// Talks to the copier under an exchange mutex and keeps its last replies in ipu2 under a state
// mutex; where both are held, the exchange mutex is taken first. ipu2_start makes the locks and
// the event, ipu2_probe then stores the address, identity and first status, and ipu2_run_session
// polls with 100 ms pauses until the link fails or a pause is cut short. Each accepted status sets
// the event behind ipu2_wait_change. The queries in ipu2_ops mostly answer from this stored state,
// and the end of a connection marks the status invalid and wakes the waiters.
ipu2_state_t ipu2;
std::atomic<int> ipu2_rwup{0};
std::atomic<int> ipu2_pairing_flag{1};

namespace {

// Cleared when the library is loaded; survives connections.  Only the link thread's probe uses it.
int link_down = 0;

#define PROBE_ADDRESS_TRIES 10   // negative answers at one address before the probe gives up
// Compared with the largest single count, not with their sum: five send failures and five receive
// failures together still let the connection go on.
#define FAILS_TO_END 6
// Card register 0 bits the probe sets up for talking (0 and 2, then 1); a board reset clears them.
#define LINK_SET_UP 0x7u

// Needs the state lock and a zero-filled identity, as short replies leave bytes unset. For
// example, b[0] = 0x0c gives model 6, and b[1] = 0x1e gives duplex, bypass and (0x1e >> 3) & 7 = 3
// trays; with a deck that makes 4 sources.
void decode_identity(void)
{
    const u8 *b = ipu2.identity;
    ipu2.model = (b[0] >> 1) & 63;
    ipu2.duplex = (b[1] & 0x02) != 0;
    ipu2.bypass = (b[1] & 0x04) != 0;
    ipu2.trays = (b[1] >> 3) & 7;
    ipu2.sorter = (b[2] & 0x80) != 0;
    ipu2.sort_bins = b[4] >> 1;
    ipu2.staple_kinds = b[5];
    ipu2.staple_limit = b[7] >> 1;
    ipu2.deck = (b[8] & 0x02) != 0;
    ipu2.sources = ipu2.trays + ipu2.deck;
}

// The end of a connection or a failed probe: the status goes invalid and waiters wake.
void invalidate_locked(void)
{
    // The status, paper and identity bytes keep their last contents; only valid tells a reader
    // that they are stale.
    ipu2.job_kind = IPU_JOB_NONE;
    ipu2.page_flag = 0;
    ipu2.valid = 0;
    os_event_set(ipu2.event);
}

// For failures while the exchange mutex is held and the state lock is not: it takes the second
// briefly and releases the first, so a caller must not unlock again.
int probe_fail(void)
{
    if (ipu2_lock_state()) {
        invalidate_locked();
        ipu2_unlock_state();
    }
    ipu2_unlock_exchange();
    return 0;
}

// Step 3 of the probe: a link that was down gets time to settle.  1: go on.
int link_settled(const ipu2_port *p)
{
    // A link once seen down stays marked across probes, so even if the bit is back by the next
    // probe, the settling below still takes place.
    if (!(p->reg_read(1) & 1))
        link_down = 1;
    if (!link_down)
        return 1;
    for (int round = 0; round < 2; round++) {
        if (!p->sleep(100))
            return 0;
        if (p->reg_read(1) & 1) {
            link_down = 0;
            if (!p->sleep(3000))
                return 0;
            // A link that came back in the first 100 ms goes on after its 3 s rest. One that
            // needed the second round fails this probe, but the mark is already cleared, so the
            // next probe passes straight through if the bit still stands.
            return round == 0;
        }
    }
    return 0;
}

// One command of the probe whose reply must come clean: no flag, at most 30 bytes, positive.
int probe_read(const u8 *cmd, u32 n, u8 *reply, u32 cap, u32 *len)
{
    int flags = ipu2_exchange(cmd, n, reply, cap, len, IPU2_EXCHANGE_MS);
    return flags == 0 && *len > 0 && *len <= 30 && !(reply[0] & 0x80);
}

}  // namespace

int ipu2_lock_exchange(void)
{
    int failed = 0;
    if (!os_mutex_wait(ipu2.exchange, 1, &failed))
        return err_issue(IPU2_ERR_EXCHANGE_MUTEX), 0;
    return 1;
}

namespace {

std::atomic<int> quiet{0};             // the last status request got no reply
std::atomic<i64> asking_since{0};      // the status request under way was sent then (ms; 0: none)

// A steady clock, so that setting the system time cannot make a request look older or younger than
// it is.
i64 now_ms(void)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int ipu2_copier_quiet(void)
{
    // Both values are atomics, so this can be asked without either mutex, even while the link
    // thread is stuck in an exchange. A request sent at 5000 counts as quiet from 6001, before its
    // own timeout has set the quiet flag.
    i64 since = asking_since.load(std::memory_order_acquire);
    return quiet.load(std::memory_order_acquire) || (since && now_ms() - since > 1000);
}

// Returns 1 with the exchange mutex held. A 0 comes with an error raised if the wait itself
// failed, and without one if the copier stayed quiet.
int ipu2_lock_exchange_giving_up(void)
{
    // Tries every 20 ms: an answering copier's exchange is over within them; a quiet one's is
    // waited for a second at most, counted from when it is found quiet.
    for (int quiet_ms = 0;; os_sleep(20)) {
        int failed = 0;
        if (os_mutex_wait(ipu2.exchange, 0, &failed))
            return 1;
        if (failed)
            return err_issue(IPU2_ERR_EXCHANGE_MUTEX), 0;
        // Only tries that find the copier quiet add up: the 50th brings 1000, which is not yet
        // over the limit, and the 51st brings 1020 and gives up.
        if (ipu2_copier_quiet() && (quiet_ms += 20) > 1000)
            return 0;
    }
}

int ipu2_lock_state(void)
{
    int failed = 0;
    if (!os_mutex_wait(ipu2.state, 1, &failed))
        return err_issue(IPU2_ERR_STATE_MUTEX), 0;
    return 1;
}

int ipu2_aborted(void)
{
    if (!rip_aborted())
        return 0;
    err_issue(IPU_ERR_ABORT);
    return 1;
}

int ipu2_wait_change(void)
{
    if (!ipu2_lock_state())
        return 0;
    // Statuses are posted under this same lock, so a post is either complete before the reset or
    // sets the event after it and ends the wait. The caller must look at the status again
    // afterwards, because the end of a connection sets the event too.
    os_event_reset(ipu2.event);
    ipu2_unlock_state();
    const ipu2_port *p = ipu2_port_get();
    if (p->next_status)
        return p->next_status() ? 1 : (err_issue(IPU2_ERR_STATE_MUTEX), 0);
    return ipu_wait_event(ipu2.event);
}

int ipu_wait_event(void *event)
{
    // Waits in slices of 100 ms so that an abort is noticed even if the event never comes.
    while (!os_event_wait((HANDLE)event, 100))
        if (rip_aborted())
            return err_issue(IPU_ERR_ABORT), 0;
    return 1;
}

// The view points into ipu2 instead of copying it, so it may be used only while the state lock is
// held.
ipu2_status_view ipu2_view(void)
{
    ipu2_status_view v;
    v.valid = ipu2.valid;
    v.status = ipu2.status;
    v.status_len = IPU2_STATUS_LEN;
    v.paper = ipu2.paper;
    v.paper_len = IPU2_PAPER_LEN;
    v.identity = ipu2.identity;
    v.identity_len = ipu2.identity_len;
    v.job_kind = ipu2.job_kind;
    v.pending = ipu2.pending[0] ? ipu2.pending : nullptr;
    v.tables = ipu2.tables;
    return v;
}

int ipu2_busy_locked(void)
{
    ipu2_status_view v = ipu2_view();
    return ipu2_busy(&v);
}

int ipu2_in_order_locked(void)
{
    ipu2_status_view v = ipu2_view();
    return ipu2_in_order(&v);
}

// Null or an empty text clears the pending message, which ipu2_view then reports as null; a text
// too long for the buffer is cut.
void ipu2_set_pending(const char *text) { snprintf(ipu2.pending, sizeof ipu2.pending, "%s", text ? text : ""); }

void ipu2_set_render_while_printing(int on) { ipu2_rwup.store(on ? 1 : 0, std::memory_order_release); }

int ipu2_board_pairing_flag(void) { return ipu2_pairing_flag.load(std::memory_order_acquire); }

int ipu2_start(void)
{
    // Cleared before anything is made, so that ipu2_stop after a partial failure finds null and
    // not an old handle for what does not exist yet.
    ipu2.exchange = ipu2.state = ipu2.event = nullptr;
    if (!(ipu2.exchange = os_mutex_create()))
        return err_issue(IPU2_ERR_EXCHANGE_MUTEX_MAKE), 0;
    if (!(ipu2.state = os_mutex_create())) {
        ipu2_stop();
        return err_issue(IPU2_ERR_STATE_MUTEX_MAKE), 0;
    }
    if (!(ipu2.event = os_event_create())) {
        ipu2_stop();
        return err_issue(IPU2_ERR_EVENT_MAKE), 0;
    }
    ipu2.job_kind = IPU_JOB_NONE;
    ipu2.page_flag = ipu2.valid = 0;
    ipu2.pending[0] = 0;
    return 1;
}

void ipu2_stop(void)
{
    os_event_close(ipu2.event);
    os_mutex_close(ipu2.state);
    os_mutex_close(ipu2.exchange);
    ipu2.exchange = ipu2.state = ipu2.event = nullptr;
}

// Call with the state lock held. Short replies are padded with zeros and long ones cut, so no byte
// of the previous status survives behind a shorter one.
int ipu2_post_status(const u8 *status, u32 status_len, const u8 *paper, u32 paper_len)
{
    memset(ipu2.status, 0, sizeof ipu2.status);
    memset(ipu2.paper, 0, sizeof ipu2.paper);
    memcpy(ipu2.status, status, status_len < IPU2_STATUS_LEN ? status_len : IPU2_STATUS_LEN);
    memcpy(ipu2.paper, paper, paper_len < IPU2_PAPER_LEN ? paper_len : IPU2_PAPER_LEN);
    ipu2.valid = 1;
    os_event_set(ipu2.event);
    return 1;
}

const copier_protocol_ops *ipu2_probe(void)
{
    const ipu2_port *p = ipu2_port_get();
    int failed = 0;
    // Taken directly and not through ipu2_lock_exchange, so a failure here ends the probe without
    // raising an error.
    if (!os_mutex_wait(ipu2.exchange, 1, &failed))
        return nullptr;
    ipu2_reg0(0x3, 0);
    if (!p->sleep(200))
        return probe_fail(), nullptr;
    p->flush();
    ipu2_reg0(0x8, 0x5);
    if (!link_settled(p))
        return probe_fail(), nullptr;
    // With bits 0 and 2 set before the link settled, this completes 0x5 | 0x2 = 0x7, the
    // LINK_SET_UP mask that the session checks at each round.
    ipu2_reg0(0, 0x2);

    static const int addresses[2] = {45, 44};
    u8 identity[IPU2_IDENTITY_LEN];
    u32 identity_len = 0;
    int address = -1;
    // A positive answer selects the address. An answer of 0x80 repeats the question at the same
    // address, up to ten times, while 0x90 or 0xc0 has a bit of 0x50 set and moves to the next
    // address at once. A failed exchange ends the whole probe without trying the other address.
    for (int a = 0, tries = 0; a < 2 && address < 0;) {
        u8 cmd[7] = {1, (u8)addresses[a], 0, 0, 0, 0, 0};
        int flags = ipu2_exchange(cmd, 7, identity, sizeof identity, &identity_len, IPU2_PROBE_REPLY_MS);
        if (flags & 0x1f || identity_len == 0)
            return probe_fail(), nullptr;
        if (!(identity[0] & 0x80))
            address = addresses[a];
        else if (identity[0] & 0x50 || ++tries >= PROBE_ADDRESS_TRIES) {
            a++;
            tries = 0;
        }
    }
    if (address < 0 || !ipu2_idcheck_handshake(identity, identity_len))
        return probe_fail(), nullptr;

    u8 paper[IPU2_PAPER_LEN], status[IPU2_STATUS_LEN];
    u32 paper_len, status_len;
    u8 cmd9[2] = {9, 127}, cmd8[7] = {8, (u8)address, 0, 64, 0, 0, 120};
    if (!probe_read(cmd9, 2, paper, sizeof paper, &paper_len) ||
        !probe_read(cmd8, 7, status, sizeof status, &status_len))
        return probe_fail(), nullptr;
    // From here on failures return directly: probe_fail would release the exchange mutex a second
    // time.
    ipu2_unlock_exchange();

    if (!ipu2_lock_state())
        return nullptr;
    ipu2.address = address;
    // Bytes beyond a short identity must decode as zero, not as those of the copier found before.
    memset(ipu2.identity, 0, sizeof ipu2.identity);
    memcpy(ipu2.identity, identity, identity_len);
    ipu2.identity_len = identity_len;
    decode_identity();
    ipu2.stop_sent = 0;
    quiet.store(0, std::memory_order_release);
    if (!ipu2_post_status(status, status_len, paper, paper_len))
        return nullptr;
    ipu2_unlock_state();
    return &ipu2_ops;
}

namespace {

enum { F_SEND_PAPER, F_RECEIVE_PAPER, F_LENGTH, F_SEND_BLOCK, F_RECEIVE_BLOCK, F_KINDS };

// One poll's request: 1 with a usable reply, 0 when the poll is skipped (a failure counted).
int poll(const u8 *cmd, u32 n, u8 *reply, u32 cap, u32 *len, int *fails, int send_kind, int receive_kind)
{
    // Set only while the exchange runs, which lets other threads see a stalled request before it
    // has timed out.
    asking_since.store(now_ms(), std::memory_order_release);
    int flags = ipu2_exchange(cmd, n, reply, cap, len, IPU2_EXCHANGE_MS);
    asking_since.store(0, std::memory_order_release);
    if (flags == IPU2_TX_FAILED)
        return fails[send_kind]++, 0;
    fails[send_kind] = 0;
    if (flags & IPU2_RX_TOO_LONG)
        return fails[F_LENGTH]++, 0;
    if (flags & (IPU2_RX_LINK | IPU2_RX_FAILED)) {
        quiet.store(1, std::memory_order_release);
        return fails[receive_kind]++, 0;
    }
    quiet.store(0, std::memory_order_release);
    fails[receive_kind] = 0;
    // A corrupt or negative reply skips the poll without counting as a failure: the copier did
    // answer, so the send and receive counts have already gone back to zero.
    if (flags & IPU2_RX_CORRUPT || *len == 0 || (reply[0] & 0x80))
        return 0;
    fails[F_LENGTH] = 0;
    return 1;
}

// The stop of render-while-printing: a pass count off a page boundary means the copier started a
// page the card will not feed.  Called with the exchange mutex held; 0 when the link failed.
int rwup_stop(void)
{
    // Expects the state lock too. A result of 1 leaves it held; 2, after a stop was sent, and -1,
    // when the link failed, come back with it released.
    if (!ipu2_rwup.load(std::memory_order_acquire) || ipu2.job_kind != IPU_JOB_PRINTING || ipu2.stop_sent)
        return 1;
    const ipu2_port *p = ipu2_port_get();
    u32 counter = p->pass_counter();
    int planes = ipu2.planes_per_page > 0 ? ipu2.planes_per_page : 1;
    // With 4 planes a counter of 8 is on a page boundary (12 % 4 = 0) and 9 is off it (13 % 4 =
    // 1). With one plane the remainder would always be 0, so any pass counts as off.
    int off = planes == 1 ? counter >= 1 : (counter + (u32)planes) % (u32)planes != 0;
    if (!off)
        return 1;
    // Released before talking, so that status queries need not wait for the copier's answer.
    ipu2_unlock_state();
    u8 cmd[2] = {65, 0}, reply[4];
    for (;;) {
        u32 len;
        int flags = ipu2_exchange(cmd, 2, reply, sizeof reply, &len, IPU2_EXCHANGE_MS);
        if (flags == IPU2_TX_FAILED || flags & IPU2_RX_LINK)
            return -1;
        if (ipu2_positive(flags, reply, len) && len == 1)
            break;
    }
    ipu2.stop_sent = 1;   // read and written under the exchange mutex
    return 2;
}

}  // namespace

void ipu2_run_session(void)
{
    const ipu2_port *p = ipu2_port_get();
    int failed = 0;
    if (!os_mutex_wait(ipu2.exchange, 1, &failed))
        return;
    int fails[F_KINDS] = {0, 0, 0, 0, 0};
    u8 previous = 0xff;
    if (ipu2_lock_state()) {
        // Starts from the status the probe stored, so an unchanged first poll is accepted at once.
        // The initial 0xff cannot equal a 7-bit value, so without the lock the first poll would
        // count as a change.
        previous = ipu2.status[0] & 0x7f;
        ipu2_unlock_state();
    }
    for (;;) {
        // A reset of the card (an abandoned page or scan) clears the link set-up the probe made:
        // nothing more gets through, so the connection ends now rather than after six failed
        // exchanges of ten seconds each, and the next probe sets the link up again.
        if ((p->reg_read(0) & LINK_SET_UP) != LINK_SET_UP)
            break;
        if (!ipu2_lock_state())
            break;
        int r = rwup_stop();
        if (r < 0)
            break;
        if (r == 1)
            ipu2_unlock_state();

        u8 paper[IPU2_PAPER_LEN], status[IPU2_STATUS_LEN];
        u32 paper_len = 0, status_len = 0;
        u8 cmd9[2] = {9, 127}, cmd8[7] = {8, (u8)ipu2.address, 0, 0, 0, 0, 0};
        // If the paper poll yields nothing the status poll is not sent, and its failure counts
        // stay as they were.
        int ok = poll(cmd9, 2, paper, sizeof paper, &paper_len, fails, F_SEND_PAPER, F_RECEIVE_PAPER) &&
                 poll(cmd8, 7, status, sizeof status, &status_len, fails, F_SEND_BLOCK, F_RECEIVE_BLOCK);
        int worst = 0;
        for (int k = 0; k < F_KINDS; k++)
            worst = fails[k] > worst ? fails[k] : worst;
        if (worst >= FAILS_TO_END)
            break;
        // If the byte goes from 0x10 to 0x12, the first reply with 0x12 is dropped and the second
        // is posted.
        if (ok && (status[0] & 0x7f) != previous) {
            previous = status[0] & 0x7f;   // the response byte changed: wait until it repeats
            ok = 0;
        }
        if (ok) {
            int report = (status[1] & 0x20) && status[15] == 0x81;
            // Byte 17 counts in units of 128: bytes 16, 17 and 18 of 5, 2 and 3 give 5 + 3 + 256 =
            // 264.
            int count = (int)(ipu2_at(status, status_len, 16) + ipu2_at(status, status_len, 18) +
                              ipu2_at(status, status_len, 17) * 128);
            int delta = (int)ipu2_at(status, status_len, 18) - (int)ipu2_at(status, status_len, 19);
            if (!ipu2_lock_state())
                break;
            if (!ipu2_post_status(status, status_len, paper, paper_len))
                break;
            int fix_up = 0;
            if (report) {
                // The report can stand for many polls. The sheet count and the duplex difference
                // are taken only from the first one, or the difference would be added again at
                // every poll.
                int first = !ipu2.counter_seen;
                if (first)
                    ipu2.sheets_counted = count;
                ipu2.job_kind = IPU_JOB_NONE;
                ipu2.page_flag = 0;
                ipu2.expected_passes = 0;
                if (ipu2.paper[13] & 0x80)
                    ipu2.duplex_count = 0;
                else if (first)
                    ipu2.duplex_count += delta;
                ipu2.counter_seen = 1;
                fix_up = ipu2.model == 6;
            }
            if (fix_up) {
                u8 cmd[4] = {73, (u8)(ipu2.status[5] & 0x10 ? 13 : 0), 0, 0}, reply[4];
                u32 len;
                if (!ipu2_command(cmd, 4, reply, sizeof reply, &len)) {
                    // The common exit below takes the state lock itself, so it is given back
                    // before leaving the loop.
                    ipu2_unlock_state();
                    break;
                }
            }
            ipu2_unlock_state();
        }
        // The pause runs without the exchange mutex; this is the gap in which other threads get
        // their own commands through.
        ipu2_unlock_exchange();
        if (!p->sleep(100)) {
            // The exit after the loop releases the exchange mutex, so it has to be held again
            // before the break.
            if (!ipu2_lock_exchange())
                return;
            break;
        }
        if (!os_mutex_wait(ipu2.exchange, 1, &failed))
            return;
    }
    if (ipu2_lock_state()) {
        invalidate_locked();
        ipu2_unlock_state();
    }
    ipu2_unlock_exchange();
}

namespace {

int ready_for_page(void)
{
    // A failed lock answers 0, the same as a busy copier.
    if (!ipu2_lock_state())
        return 0;
    int r = !ipu2_busy_locked();
    ipu2_unlock_state();
    return r;
}

int job_under_way(void)
{
    if (!ipu2_lock_state())
        return 0;
    int r = ipu2.job_kind != IPU_JOB_NONE && ipu2.valid &&
            ((ipu2.status[1] & 0x80) || (ipu2.status[2] & 0x18) || ipu2_busy_locked());
    // The question also does the clean-up: once the status shows no activity, or is invalid, the
    // job is forgotten here.
    if (!r) {
        ipu2.job_kind = IPU_JOB_NONE;
        ipu2.page_flag = 0;
    }
    ipu2_unlock_state();
    return r;
}

int copier_in_order(void)
{
    if (!ipu2_lock_state())
        return 0;
    int r = ipu2_in_order_locked();
    ipu2_unlock_state();
    return r;
}

int state_query(void)
{
    if (!ipu2_lock_state())
        return 0;
    // Narrower than job_under_way, which also accepts bit 0x08 and other kinds of job; a no clears
    // the page flag but leaves the job kind alone.
    int r = ipu2.valid && ipu2.job_kind == IPU_JOB_PRINTING && (ipu2.status[2] & 0x10);
    if (!r)
        ipu2.page_flag = 0;
    ipu2_unlock_state();
    return r;
}

int constant(void) { return 50; }

int state_value(void)
{
    if (!ipu2_lock_state())
        return -1;
    int r = ipu2.sheets_counted;
    ipu2_unlock_state();
    return r;
}

int status_text(int, i64, char *out, int room)
{
    // Emptied first, so the caller has a valid empty string even if the lock fails.
    if (room > 0)
        out[0] = 0;
    if (!ipu2_lock_state())
        return 0;
    ipu2_status_view v = ipu2_view();
    int n = ipu2_status_text(&v, out, room);
    ipu2_unlock_state();
    return n;
}

int status_field(ipu_field_visitor visitor, void *user)
{
    if (!ipu2_lock_state())
        return 0;
    ipu2_status_view v = ipu2_view();
    int r = ipu2_status_fields(&v, visitor, user);
    ipu2_unlock_state();
    return r;
}

int capability(int question)
{
    if (question == 1)
        return 1;
    if (question == 2 || question == 5 || question < 0 || question > 9)
        return 0;
    // The only question put to the copier itself, so it may wait for a poll under way; the others
    // are answered from constants or the stored identity.
    if (question == 9) {
        if (!ipu2_lock_exchange())
            return 0;
        u8 cmd[2] = {10, 0}, reply[12];
        u32 len;
        int flags = ipu2_exchange(cmd, 2, reply, sizeof reply, &len, IPU2_EXCHANGE_MS);
        ipu2_unlock_exchange();
        if (!ipu2_positive(flags, reply, len))
            return err_issue(IPU2_ERR_FEEDER_STATUS), 0;
        return (reply[2] & 0x02) != 0;
    }
    if (!ipu2_lock_state())
        return 0;
    int r = 0;
    switch (question) {
    case 0: r = ipu2.duplex; break;
    case 3: r = ipu2.model != 6; break;
    case 4: r = ipu2.model == 4 || ipu2.model == 6; break;
    case 6: r = ipu2.model == 6; break;
    case 7: r = (ipu2.identity[9] & 0x80) != 0; break;
    case 8: r = (ipu2.identity[9] & 0x40) != 0; break;
    }
    ipu2_unlock_state();
    return r;
}

}  // namespace

// The entries go by position. Several neighbours, such as ready_for_page and job_under_way, have
// the same signature, so a swapped pair would compile without complaint.
const copier_protocol_ops ipu2_ops = {
    ipu2_run_session, ipu2_begin_job,     ipu2_end_job,       ipu2_choose_paper,  ipu2_begin_page,
    ipu2_finish_page, ipu2_print_page,    ipu2_abort,         ipu2_resync,        ipu2_scan_page,
    ready_for_page,   job_under_way,      copier_in_order,    state_query,        ipu2_wait_change,
    ipu2_print_page_alt, ipu2_count_query, ipu2_max_copies,   constant,           state_value,
    ipu_map_code,     ipu2_paper_allowed, status_text,        status_field,       capability,
};
