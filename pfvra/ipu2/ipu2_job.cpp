// The second-generation print job and page flow: job parameters, paper choice with its operator
// requests, the page commands, abort and resynchronisation, and the end of the job with stapling
// and the duplex tray.  Paper problems never fail a job: they become operator requests and the
// job waits for the status to change (or for an abort).
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/ipu2/ipu2_job.h"
#include "pfvra/ipu2/ipu2_private.h"
#include "pfvra/pri/pri.h"

namespace {

// Turns a job's parameters into copier commands and steers each page through them. ipu2_begin_job
// clears the shared job state in ipu2 and reads the parameters. ipu2_choose_paper then matches
// them to the loaded paper and records the choice, which ipu2_print_page needs for a page from a
// tray. Waiting steps follow one pattern: take the mutexes, look at the stored status, perhaps
// leave a pending request, release the mutexes, then wait for the next status and look again.
// ipu2_abort and ipu2_resync break off a run, and ipu2_end_job closes the job.
#define SOURCE_DUPLEX_TRAY 10
// The wire code of the paper deck differs from its position: on a copier with three trays the deck
// is source index 3 but goes out as 6.
#define SOURCE_DECK_CODE 6
#define MAX_CANDIDATES 24
#define ABORT_STILL 30   // status updates (some seconds) an abort waits for a pass count on a boundary to move

int param_number(const char *name, f64 *out)
{
    const char *text = nullptr;
    return pri_get_param(name, &text, out);
}

// Null when the parameter is absent. read_params tests for that with paper_type but hands a null
// straight on to ipu_media_code for media_type.
const char *param_text(const char *name)
{
    const char *text = nullptr;
    f64 n = 0;
    return pri_get_param(name, &text, &n) ? text : nullptr;
}

// A balance v on the wire: v when >= 0, else -v with bit 6.
u8 balance_code(int v) { return (u8)(v >= 0 ? v : (-v) | 0x40); }

// One command under the exchange mutex (already held): 1 when positive, else the error raised.
int must(const u8 *values, u32 n, u32 reply_cap, int error)
{
    u8 reply[32];
    u32 len;
    // reply_cap is also the longest reply accepted: a longer one comes back with IPU2_RX_TOO_LONG
    // set, which counts as a failure. An aborted job with a quiet copier fails here too, without
    // sending anything.
    if (ipu2_command(values, n, reply, reply_cap < sizeof reply ? reply_cap : sizeof reply, &len))
        return 1;
    return err_issue(error), 0;
}

// Both mutexes, exchange first.
int lock_both(void)
{
    if (!ipu2_lock_exchange())
        return 0;
    // On failure the exchange mutex is given back, so a caller that gets 0 holds nothing and must
    // not call unlock_both.
    if (!ipu2_lock_state()) {
        ipu2_unlock_exchange();
        return 0;
    }
    return 1;
}

void unlock_both(void)
{
    ipu2_unlock_state();
    ipu2_unlock_exchange();
}

// Copier mode (code 73): 13 before pages or a scan, 0 after.
int set_mode(int m)
{
    if (!(rip_aborted() ? ipu2_lock_exchange_giving_up() : ipu2_lock_exchange()))
        return 0;
    u8 cmd[4] = {73, (u8)m, 0, 0}, reply[4];
    u32 len;
    // A refusal raises no error here. ipu2_begin_page tries again at the next status,
    // ipu2_begin_job carries on without it, and ipu2_finish_page raises IPU2_ERR_MODE.
    int ok = ipu2_command(cmd, 4, reply, sizeof reply, &len);
    ipu2_unlock_exchange();
    return ok;
}

// Model 6 keeps leftover sheets (status byte 5 bit 4) until told to take them in.
int leftover(void)
{
    // A failed lock answers -1, not 0, so that the loops before a job and a page can tell it from
    // "no sheets left" and give up.
    if (!ipu2_lock_state())
        return -1;
    int r = ipu2.model == 6 && (ipu2.status[5] & 0x10);
    ipu2_unlock_state();
    return r;
}

// The paper of the job for request texts: the display name of its size, "WxH", its type or "any".
void job_paper_name(char *out, size_t room)
{
    const ipu2_job_params &j = ipu2.job;
    // The lookup takes height before width, and a negative answer means that the table has no such
    // size.
    int e = ipu_paper_by_size(ipu2.tables, j.paper_height, j.paper_width);
    if (e >= 0)
        snprintf(out, room, "%s", ipu2.tables->display[e]);
    else if (j.paper_width > 0 && j.paper_height > 0)
        snprintf(out, room, "%dx%d", (int)lroundf(j.paper_width), (int)lroundf(j.paper_height));
    else
        snprintf(out, room, "%s", j.paper_type[0] ? j.paper_type : "any");
}

// The last part of a request text. input_tray counts from 1 while ipu2_source_name takes an index
// from 0; without a deck or tray in the job, any source will do.
const char *job_source_name(void)
{
    if (ipu2.job.paper_deck)
        return "paper-deck";
    if (ipu2.job.input_tray > 0)
        return ipu2_source_name(ipu2.model, ipu2.trays, ipu2.job.input_tray - 1);
    return "any";
}

// "<kind>:<paper>:<media>:<source>" as the pending message (state mutex held).
void request(const char *kind, const char *source)
{
    char paper[32], text[IPU2_PENDING_LEN];
    job_paper_name(paper, sizeof paper);
    snprintf(text, sizeof text, "%s:%s:%s:%s", kind, paper, ipu_media_name(ipu2.tables, ipu2.job.media), source);
    ipu2_set_pending(text);
}

// Paper source i (0-based) of the paper status: its paper code, media code and empty flag.
struct source_paper {
    int code, media, empty;
};
// Decodes raw reply bytes, so bit 0 is skipped. For i = 1 it reads bytes 8 and 9: 0x15 gives paper
// code 10, and 0x85 gives media 2 with the empty flag set. An index outside 0 to 3 answers as an
// empty source without paper, which keeps the reads within bytes 6 to 13.
source_paper source_at(int i)
{
    if (i < 0 || i > 3)
        return source_paper{IPU_PAPER_NONE, 0, 1};
    u8 a = ipu2.paper[6 + 2 * i], b = ipu2.paper[7 + 2 * i];
    return source_paper{(a >> 1) & 63, (b >> 1) & 15, (b & 0x80) != 0};
}

// Fills ipu2.job from the job's parameters, with the state mutex held and ipu2.tables already set.
// A value that is absent, out of range or not offered by the copier leaves the default in place.
// The order matters: manual feed is read before the tray, type and size before demand_paper, and
// sort before staple.
void read_params(void)
{
    ipu2_job_params &j = ipu2.job;
    memset(&j, 0, sizeof j);
    j.copies = 1;
    j.input_tray = -1;
    j.media = 1;
    f64 n;
    // The cap is applied before the conversion, since a number too large for an int must not be
    // cast.
    if (param_number("num_copies", &n) && n >= 1)
        j.copies = n > 100000 ? 100000 : (int)n;
    if (ipu2.bypass && param_number("manual_feed", &n))
        j.manual_feed = (int)n;
    if (ipu2.deck && param_number("paper_deck", &n))
        j.paper_deck = (int)n;
    // Manual feed overrides a tray. A tray number outside 1 to ipu2.trays leaves -1, which the
    // later code treats as no tray asked for.
    if (!j.manual_feed && param_number("input_tray", &n) && n > 0 && n <= ipu2.trays)
        j.input_tray = (int)n;
    const char *type = param_text("paper_type");
    if (type && ipu_paper_type_known(ipu2.tables, type))
        snprintf(j.paper_type, sizeof j.paper_type, "%s", type);
    if (param_number("paper_height", &n) && n > 0)
        j.paper_height = (f32)n;
    if (param_number("paper_width", &n) && n > 0)
        j.paper_width = (f32)n;
    // Demanding paper only counts when the job says which paper: a known type, a size in the
    // table, or, for manual feed, both dimensions.
    if (param_number("demand_paper", &n) && n != 0 &&
        (j.paper_type[0] || ipu_paper_by_size(ipu2.tables, j.paper_height, j.paper_width) >= 0 ||
         (j.manual_feed && j.paper_height > 0 && j.paper_width > 0)))
        j.demand = 1;
    j.media = ipu_media_code(ipu2.tables, param_text("media_type"));
    if (ipu2.sorter && param_number("sort", &n) && (n == 1 || n == 2))
        j.finishing = (int)n;
    // Finishing 2 rules stapling out. A staple kind that the copier has turns finishing 1 on by
    // itself, even when the job gave no sort parameter.
    if (ipu2.sorter && j.finishing != 2 && param_number("staple", &n)) {
        int s = (int)n;
        int bit = s == 1 ? 0x02 : s == 2 ? 0x08 : s == 3 ? 0x04 : 0;
        // With staple_kinds 0x06, kinds 1 (0x02) and 3 (0x04) are accepted and kind 2 (0x08) is
        // dropped without an error.
        if (bit && (ipu2.staple_kinds & bit)) {
            j.staple = s;
            if (!j.finishing)
                j.finishing = 1;
        }
    }
    static const char *const balances[4] = {"color_balance_c", "color_balance_m", "color_balance_y",
                                            "color_balance_k"};
    // A balance outside -50 to 50 stays 0 and is not clamped. The range also keeps the magnitude
    // below 64, so that balance_code can use bit 6 for the sign: -50 becomes 114.
    for (int k = 0; k < 4; k++)
        if (param_number(balances[k], &n) && (int)n >= -50 && (int)n <= 50)
            j.balance[k] = (int)n;
    if (param_number("intent", &n) && n >= 0 && n <= 4)
        j.intent = (int)n;
    // The stapling limit bounds the copies of a run; a copier without a limit (0) bounds nothing.
    if (ipu2.staple_limit > 0 && j.copies > ipu2.staple_limit)
        j.copies = ipu2.staple_limit;
}

// Finishing done: ask the finisher until it is idle.
int finishing_done(void)
{
    for (;;) {
        if (ipu2_aborted())
            return 0;
        // The exchange mutex covers the command and the state mutex covers ipu2_busy_locked. Both
        // are released before the wait, because fresh status cannot be stored while they are held.
        if (!lock_both())
            return 0;
        u8 cmd[3] = {10, 1, 0}, reply[8];
        u32 len;
        int flags = ipu2_exchange(cmd, 3, reply, 6, &len, IPU2_EXCHANGE_MS);
        if (!ipu2_positive(flags, reply, len)) {
            unlock_both();
            return err_issue(IPU2_ERR_FINISHING), 0;
        }
        // The exchange zero-fills the reply buffer, so a one-byte positive reply reads as both
        // busy bits clear.
        int busy = (reply[1] & 0x10) || ipu2_busy_locked() || (reply[1] & 0x80);
        unlock_both();
        if (!busy)
            return 1;
        if (!ipu2_wait_change())
            return 0;
    }
}

// Source and side code of a page: 1, or 0 with an error raised.
int page_source(int side, int *source, int *side_code)
{
    // Side 2 is printed on sheets already in the duplex tray, so neither the job's tray nor the
    // chosen paper plays a part.
    if (side == 2) {
        *source = SOURCE_DUPLEX_TRAY;
        *side_code = 0;
        return 1;
    }
    *side_code = side == 1 ? 2 : 0;
    // Source 0 stands for manual feed. Model 6 cannot take a first side that way, so the page is
    // refused before anything is sent.
    if (ipu2.job.manual_feed) {
        if (ipu2.model == 6 && side == 1)
            return err_issue(IPU2_ERR_MANUAL_DUPLEX), 0;
        *source = 0;
        return 1;
    }
    *source = ipu2.job.input_tray > 0 ? ipu2.job.input_tray : (ipu2.chosen_code_word >> 16) & 0xff;
    return 1;
}

// The paper check of a page (state mutex held, valid status): 1 ready, 0 a request was set.
int paper_ready(int source)
{
    char paper[32], text[IPU2_PENDING_LEN];
    job_paper_name(paper, sizeof paper);
    const char *media = ipu_media_name(ipu2.tables, ipu2.job.media);
    // Manual feed has no stored size or media to compare, only the empty flag in paper status byte
    // 5. The request adds an orientation, and a square sheet counts as portrait.
    if (ipu2.job.manual_feed) {
        if (!(ipu2.paper[5] & 0x80))
            return 1;
        const char *o = ipu2.job.paper_height >= ipu2.job.paper_width ? "portrait" : "landscape";
        snprintf(text, sizeof text, "insert-paper:%s:%s:stack-bypass:%s", paper, media, o);
        ipu2_set_pending(text);
        return 0;
    }
    // Turns the wire code back into an index for source_at: tray 2 is index 1, and the deck comes
    // right after the last tray.
    int index = source == SOURCE_DECK_CODE ? ipu2.trays : source - 1;
    source_paper s = source_at(index);
    const char *name = source == SOURCE_DECK_CODE ? "paper-deck" : ipu2_source_name(ipu2.model, ipu2.trays, index);
    int wanted = ipu2.chosen.code;
    // Size and media requests name the tray the job asked for, or "any" when it asked for none.
    const char *asked = ipu2.job.input_tray > 0 || ipu2.job.paper_deck ? name : "any";
    // One request at a time, in this order: a tray that is empty and also has the wrong size asks
    // for the size first. The next status brings the page back here for whatever is still wrong.
    if (s.code != wanted)
        request("insert-size", asked);
    else if (s.media != ipu2.job.media)
        request("insert-media", asked);
    else if (s.empty)
        request("insert-paper", name);
    else
        return 1;
    return 0;
}

}  // namespace

// Maps a four-bit toner mask to the copier's colour code: 7 gives 7, 8 gives 3, 15 gives 8. Masks
// 0 and 9 to 14 have no code and give -1, which callers mask with 127, so 127 goes out.
int ipu2_colour_code(int toner_mask)
{
    static const signed char code[16] = {-1, 2, 1, 6, 0, 5, 4, 7, 3, -1, -1, -1, -1, -1, -1, 8};
    return code[toner_mask & 15];
}

// Builds the 22 values of command 80 from the arguments and ipu2.job; the caller holds the state
// mutex. Values that are not set stay 0.
void ipu2_setup_packet(u8 v[22], int copies, int source, int side_code, int eject, int toner_mask, int pairing)
{
    const ipu2_job_params &j = ipu2.job;
    memset(v, 0, 22);
    v[0] = 80;
    ipu2_put14(v, 1, (u32)copies);
    // The source fills the low four bits and the media code sits above it: source 10 with media 1
    // gives 26.
    v[3] = (u8)(source | j.media << 4);
    ipu2_put14(v, 4, (u32)lroundf(j.paper_height));
    ipu2_put14(v, 6, (u32)lroundf(j.paper_width));
    v[8] = (u8)(side_code | (j.manual_feed == 2 ? 0x20 : j.manual_feed == 3 ? 0x40 : 0));
    // In the low-first form of ipu2_put14 the pair 104, 7 reads as 7 * 128 + 104 = 1000, the count
    // that ipu2_print_page also uses for a run open to reprints.
    if (eject) {
        v[9] = 104;
        v[10] = 7;
    }
    // Despite its name, first_page is 0 for the first set-up of a job and 1 afterwards:
    // ipu2_begin_job clears it and ipu2_print_page sets it once a set-up has gone through the
    // exchange, accepted or not.
    v[11] = ipu2.first_page ? 64 : 0;
    v[12] = (u8)(j.finishing << 3);
    v[13] = j.finishing ? 1 : 0;
    if (j.finishing == 1) {
        ipu2_put14(v, 14, (u32)ipu2.staple_limit);
        ipu2_put14(v, 16, (u32)copies);
    } else if (j.finishing == 2) {
        ipu2_put14(v, 14, (u32)ipu2.sort_bins);
        ipu2_put14(v, 16, (u32)copies);
    }
    v[18] = (u8)(j.staple << 4);
    v[19] = (u8)(ipu2_colour_code(toner_mask) & 127);
    v[20] = ipu2.model == 6 && eject ? 4 : 0;
    v[21] = pairing ? 8 : 0;
}

// Resets what the last job left, checks the board, has leftover sheets taken in and reads the
// parameters. Call it with neither mutex held: leftover and set_mode take their own, and the
// exchange mutex must come before the state mutex.
int ipu2_begin_job(void)
{
    if (!ipu2_lock_state())
        return 0;
    ipu2.job_kind = IPU_JOB_NONE;
    ipu2.page_flag = 0;
    ipu2.pending[0] = 0;
    ipu2.duplex_count = 0;
    ipu2.sheets_counted = -1;
    ipu2.counter_seen = 0;
    ipu2.first_page = 0;
    ipu2.chosen_code_word = 0;   // no paper chosen for this job yet
    ipu2.chosen.code = 0;
    if (ipu2.model == 6 && ipu2_port_get()->board_type() != 523) {
        ipu2_unlock_state();
        return err_issue_ss(IPU2_ERR_MODEL_BOARD, "Brevander-K7", "ZLV4800"), 0;
    }
    ipu2_unlock_state();
    // An abort or a failed lock ends the job start here, while a refused mode or a failed wait
    // only ends the loop, and the job goes on.
    for (int r; (r = leftover()) != 0;) {
        if (r < 0 || ipu2_aborted())
            return 0;
        if (!set_mode(13) || !ipu2_wait_change())
            break;
    }
    if (!ipu2_lock_state())
        return 0;
    // The table must be settled first, because read_params looks up paper types, sizes and media
    // in it.
    ipu2.tables = ipu2_tables_for_model(ipu2.model, ipu2.tables);
    read_params();
    ipu2_unlock_state();
    return 1;
}

// Answers 1 with the image placed, paper_size filled and the choice stored in ipu2.chosen and
// chosen_code_word. A size that the table lacks is refused at once, since no change of status
// could cure it. Otherwise each new status builds a fresh list of candidates until one fits, the
// job is aborted, or a lock, a wait or the placement fails.
int ipu2_choose_paper(f32 x_res, f32 y_res, i32 *width, i32 *height, i32 *left, i32 *top, f64 *matrix,
                      f32 *paper_size)
{
    if (!ipu2_lock_state())
        return 0;
    const ipu_paper_table *t = ipu2.tables ? ipu2.tables : &ipu2_paper_set_a;
    ipu2.tables = t;
    if (ipu_paper_by_size(t, ipu2.job.paper_height, ipu2.job.paper_width) < 0) {
        f32 w = ipu2.job.paper_width, h = ipu2.job.paper_height;
        ipu2_unlock_state();
        return ipu_paper_refuse(w, h);
    }
    for (;;) {
        if (rip_aborted())
            break;
        if (!ipu2.valid) {
            ipu2_set_pending("connect-printer");
        } else {
            pri_paper cands[MAX_CANDIDATES];
            i32 empty[MAX_CANDIDATES], media_ok[MAX_CANDIDATES];
            int n = 0;
            const char *req = nullptr;
            auto add = [&](int entry, int source_no, int source_code, const source_paper &s) {
                if (n >= MAX_CANDIDATES)
                    return;
                cands[n] = t->entries[entry];
                // Packs three numbers into one: paper code in the low byte, source number above
                // it, wire code from bit 16. Paper 5 in tray 2 gives 0x20205; in a deck that is
                // the fourth source it gives 0x60405. page_source later takes the wire code from
                // bits 16 to 23.
                cands[n].code = cands[n].code | source_no << 8 | source_code << 16;
                empty[n] = s.empty;
                media_ok[n] = s.media == ipu2.job.media;
                n++;
            };
            auto add_source = [&](int i) {
                source_paper s = source_at(i);
                // Codes from IPU_PAPER_NONE up mean that no cassette is in place. The request set
                // here survives only if no other source yields a candidate; otherwise the outcome
                // of the placement decides.
                if (s.code >= IPU_PAPER_NONE) {
                    req = "insert-cassette";
                    return;
                }
                for (int e = 0; e < t->count; e++)
                    if (t->entries[e].code == s.code) {
                        int deck = ipu2.deck && i == ipu2.trays;
                        add(e, i + 1, deck ? SOURCE_DECK_CODE : i + 1, s);
                        break;
                    }
            };
            if (ipu2.job.manual_feed) {
                // The bypass can hold whatever the operator puts there, so table entries are
                // offered as loaded and of the right media, up to MAX_CANDIDATES.
                for (int e = 0; e < t->count; e++)
                    add(e, 0, 0, source_paper{t->entries[e].code, ipu2.job.media, 0});
            } else if (ipu2.job.paper_deck && ipu2.deck) {
                add_source(ipu2.trays);
            } else if (ipu2.job.input_tray > 0) {
                add_source(ipu2.job.input_tray - 1);
            } else {
                // The paper status describes four sources at most, hence the second bound.
                for (int i = 0; i < ipu2.sources && i < 4; i++)
                    add_source(i);
            }
            i32 index = -1;
            if (n > 0) {
                if (!pri_place_image(width, height, left, top, matrix, &index, x_res, y_res, n, cands, empty,
                                     media_ok)) {
                    ipu2.pending[0] = 0;
                    ipu2_unlock_state();
                    return 0;
                }
                if (index >= 0) {
                    ipu2.chosen = cands[index];
                    // Only the low byte is kept here, because paper_ready compares it with the
                    // bare code from source_at. The packed word stays in chosen_code_word.
                    ipu2.chosen.code = cands[index].code & 0xff;
                    ipu2.chosen_code_word = cands[index].code;
                    paper_size[0] = cands[index].width;   // the slot's paper size: two floats
                    paper_size[1] = cands[index].height;
                    // From here on the job carries the size of the chosen sheet, which is what the
                    // set-up packet and the request texts use.
                    ipu2.job.paper_width = cands[index].width;
                    ipu2.job.paper_height = cands[index].height;
                    if (ipu2.model == 5)
                        *top -= 7;
                    ipu2.pending[0] = 0;
                    ipu2_unlock_state();
                    return 1;
                }
                req = index == -2 ? "insert-media" : "insert-size";
            } else if (!req) {
                req = "insert-size";
            }
            // While this status bit is set no new request is posted and an earlier pending text
            // stays as it is; the wait below happens all the same.
            if (!(ipu2.status[5] & 0x10))
                request(req, job_source_name());
        }
        ipu2_unlock_state();
        if (!ipu2_wait_change())
            return 0;
        if (!ipu2_lock_state())
            return 0;
    }
    // Reached only by the break on an abort, with the state mutex still held.
    ipu2.pending[0] = 0;
    ipu2_unlock_state();
    return err_issue(IPU_ERR_ABORT), 0;
}

// Makes the copier ready for a page: leftover sheets taken in, a quiet spell, then mode 13. Unlike
// in ipu2_begin_job, a failed step in the leftover loop fails the call.
int ipu2_begin_page(void)
{
    for (int r; (r = leftover()) != 0;) {
        if (r < 0 || ipu2_aborted())
            return 0;
        if (!set_mode(13) || !ipu2_wait_change())
            return 0;
    }
    for (int idle = 0; !idle;) {
        idle = 1;
        // Asks for twelve status updates in a row without a busy one. A busy reading does not cut
        // the round short: if the third is busy, the other nine are still read and a new round of
        // twelve follows.
        for (int k = 0; k < 12; k++) {
            if (ipu2_aborted() || !ipu2_wait_change() || !ipu2_lock_state())
                return 0;
            if (ipu2_busy_locked())
                idle = 0;
            ipu2_unlock_state();
        }
    }
    while (!set_mode(13))
        if (ipu2_aborted() || !ipu2_wait_change())
            return 0;
    return 1;
}

int ipu2_finish_page(void)
{
    // A failed lock (-1) counts as no leftovers here, so mode 0 is still tried. The loop also ends
    // once the copier is out of order, since waiting for it to clear sheets could then go on
    // without end.
    for (int r; (r = leftover()) > 0 && ipu2_ops.copier_in_order();) {
        if (!set_mode(13))
            return err_issue(IPU2_ERR_MODE), 0;
        if (!ipu2_wait_change())
            return 0;
    }
    if (!set_mode(0))
        return err_issue(IPU2_ERR_MODE), 0;
    return 1;
}

// Waits until the copier and the paper are ready, then sends the whole command sequence for one
// page run: balance, permutation table, conditions if reprints are allowed, and set-up. A set-up
// that is not accepted sends the loop round again, with the sequence repeated from the start.
// *started becomes 1 only when the set-up is accepted or there is nothing to print from the duplex
// tray.
int ipu2_print_page(copier_job *, int toner_mask, int *pairing, int sheets, int low_resolution, int duplex_side,
                    int reprint_allowed, int *started, int eject, int, int)
{
    if (sheets < 1)
        return err_issue_d(IPU2_ERR_SHEETS, sheets), 0;
    if (!ipu2_lock_state())
        return 0;
    ipu2.sheets_counted = -1;
    // With reprints allowed the run is opened for 1000 copies, the ceiling that ipu2_max_copies
    // counts down from, and ipu2_print_page_alt sends the later counts.
    int copies = reprint_allowed ? 1000 : sheets, source, side_code;
    // A page from a tray needs the paper chosen for it; without one it would wait for ever.
    if (duplex_side != 2 && !ipu2.job.manual_feed && !ipu2.chosen_code_word) {
        int h = (int)lroundf(ipu2.job.paper_height), w = (int)lroundf(ipu2.job.paper_width);
        ipu2_unlock_state();
        return err_issue_dd(IPU2_ERR_PAPER_SIZE, w, h), 0;
    }
    if (!page_source(duplex_side, &source, &side_code)) {
        ipu2_unlock_state();
        return 0;
    }
    int planes = __builtin_popcount((unsigned)toner_mask & 15u);
    ipu2_unlock_state();
    const ipu2_port *p = ipu2_port_get();
    for (;;) {
        if (ipu2_aborted())
            return 0;
        // Both mutexes stay held from the readiness check to the set-up reply, so the status that
        // was judged cannot be replaced in between.
        if (!lock_both())
            return 0;
        // The order of the tests matters: paper_ready may only look at valid status. It posts its
        // own request, a missing connection is posted below, and a busy copier posts none.
        if (!ipu2.valid || ipu2_busy_locked() ||
            (source != SOURCE_DUPLEX_TRAY && !paper_ready(source))) {
            if (!ipu2.valid)
                ipu2_set_pending("connect-printer");
            unlock_both();
            if (!ipu2_wait_change())
                return 0;
            continue;
        }
        // A second side with an empty duplex tray has no sheet to print on. The page counts as
        // started and done without a command.
        if (source == SOURCE_DUPLEX_TRAY && (ipu2.paper[13] & 0x80)) {
            ipu2.duplex_count = 0;
            ipu2.pending[0] = 0;
            *started = 1;
            unlock_both();
            return 1;
        }
        ipu2.pending[0] = 0;
        if (ipu2.paper[13] & 0x80)
            ipu2.duplex_count = 0;

        const ipu2_job_params &j = ipu2.job;
        // The copier wants magenta before cyan, while balance[] is in the order c, m, y, k; hence
        // indexes 1, 0, 2, 3.
        u8 balance[20] = {91, 0, 0, 0, 0, 127, 127, 0, 0, 127, 127, 0, 0, 0, balance_code(j.balance[1]),
                          balance_code(j.balance[0]), balance_code(j.balance[2]), balance_code(j.balance[3]), 0, 0};
        if (!must(balance, 20, 1, IPU2_ERR_BALANCE))
            return unlock_both(), 0;
        // This must run under the exchange mutex, which also protects the handshake values that
        // the permutation is computed from.
        if (!ipu2_idcheck_set_lut())
            return unlock_both(), err_issue(IPU2_ERR_ID_TABLE), 0;
        int pair = pairing && *pairing;
        u8 src_media = (u8)(source | j.media << 4);
        if (reprint_allowed) {
            u8 query[5] = {93, src_media, (u8)(pair ? 8 : 0), 127, 0};
            if (!must(query, 5, 4, IPU2_ERR_SOURCE_QUERY))
                return unlock_both(), 0;
            u8 cond[16] = {95};
            ipu2_put14(cond, 1, (u32)copies);
            u32 n = 3;
            // Models 4 and 6 take the long form of command 95 with colour, source and balance; the
            // others get just the code and the two-part count.
            if (ipu2.model == 4 || ipu2.model == 6) {
                n = 16;
                cond[3] = (u8)(ipu2_colour_code(toner_mask) & 127);
                cond[4] = (u8)((pair ? 8 : 0) + (eject ? 4 : 0));
                cond[5] = src_media;
                cond[6] = (u8)(side_code + (j.manual_feed == 1 ? 0x60 : j.manual_feed == 2 ? 0x20
                                                                   : j.manual_feed == 3 ? 0x40 : 0));
                cond[7] = (u8)(j.intent == 0 ? 48 : j.intent == 1 ? 16 : 0);
                cond[10] = balance_code(j.balance[1]);
                cond[11] = balance_code(j.balance[0]);
                cond[12] = balance_code(j.balance[2]);
                cond[13] = balance_code(j.balance[3]);
            }
            if (!must(cond, n, 1, IPU2_ERR_CONDITIONS))
                return unlock_both(), 0;
        }
        // The bits in 0x10f0 are cleared first, so nothing stays from the page before. Model 4 at
        // low resolution sets 0x1050, model 6 at full resolution 0x1000.
        ipu2_reg0(0x10f0, (ipu2.model == 4 ? 0x40u : 0u) | (low_resolution ? 0x10u : 0u) |
                              (ipu2.model == 4 || ipu2.model == 6 ? 0x1000u : 0u));
        if (pair)
            ipu2_pairing_flag.store(0, std::memory_order_release);
        u8 setup[22], reply[4];
        ipu2_setup_packet(setup, copies, source, side_code, eject, toner_mask, pair);
        u32 len;
        int flags = ipu2_exchange(setup, 22, reply, 2, &len, IPU2_EXCHANGE_MS);
        // Only a dead link ends the page here. A command that could not be sent, a time-out or a
        // negative answer leaves accepted at 0 and is tried again after the next status.
        if (flags != IPU2_TX_FAILED && (flags & IPU2_RX_LINK)) {
            unlock_both();
            return err_issue(IPU2_ERR_SETUP), 0;
        }
        int accepted = ipu2_positive(flags, reply, len);
        ipu2.first_page = 1;
        if (accepted) {
            // Bit 1 of the second reply byte confirms pairing. A one-byte reply reads as 0 there
            // and so counts as a refusal, which the caller sees in *pairing.
            if (pair && !(reply[1] & 0x02)) {
                *pairing = 0;
                ipu2_pairing_flag.store(1, std::memory_order_release);
            }
            ipu2.planes_per_page = planes;
            ipu2.job_kind = IPU_JOB_PRINTING;
            ipu2.sheets_counted = -1;
            // Passes are counted per colour plane: three sheets with toner mask 15 make 4 * 3 =
            // 12.
            ipu2.expected_passes = planes * sheets;
            ipu2.page_flag = reprint_allowed;
            ipu2.counter_seen = 0;
            ipu2.stop_sent = 0;   // each run gets its render-while-printing stop (exchange mutex held)
            *started = 1;
        }
        unlock_both();
        (void)p;
        // Even an accepted page waits for one more status, so the caller does not go on with the
        // one from before the set-up. If this wait fails the answer is 0 although *started is
        // already 1.
        if (!ipu2_wait_change())
            return 0;
        if (accepted)
            return 1;
    }
}

// Sends a new count for a run that ipu2_print_page opened with reprints allowed, which is what
// page_flag records. Invalid status or a refused command clears the flag, so further calls fail
// until another such run is opened.
int ipu2_print_page_alt(copier_job *, int toner_mask, int pairing, int *passes, int, int eject, int, int)
{
    if (!lock_both())
        return 0;
    int source, side_code;
    if (!page_source(0, &source, &side_code))
        return unlock_both(), 0;
    if (!ipu2.valid || !ipu2.page_flag) {
        if (!ipu2.valid)
            ipu2_set_pending("connect-printer");
        ipu2.page_flag = 0;
        unlock_both();
        return err_issue(IPU2_ERR_CONDITIONS), 0;
    }
    u8 cond[16] = {95};
    ipu2_put14(cond, 1, (u32)*passes);
    u32 n = 3;
    if (ipu2.model == 4 || ipu2.model == 6) {
        n = 16;
        cond[3] = (u8)(ipu2_colour_code(toner_mask) & 127);
        cond[4] = (u8)((pairing ? 8 : 0) + (eject ? 4 : 0));
        cond[5] = (u8)(source | ipu2.job.media << 4);
    }
    if (!must(cond, n, 1, IPU2_ERR_CONDITIONS)) {
        ipu2.page_flag = 0;
        return unlock_both(), 0;
    }
    // *passes holds copies, not passes: 5 copies of a four-plane page make 20 expected passes.
    ipu2.expected_passes = *passes * ipu2.planes_per_page;
    unlock_both();
    return 1;
}

// Call with neither mutex held. It waits for a good moment, sends the stop (command 65) and then
// waits until the job is no longer under way. Clearing page_flag first keeps ipu2_print_page_alt
// from extending the run meanwhile.
int ipu2_abort(void)
{
    const ipu2_port *p = ipu2_port_get();
    if (!ipu2_lock_state())
        return 0;
    ipu2.page_flag = 0;
    // The stop goes out while the copier is in the middle of a sheet, which it then finishes.  A
    // copier whose pass count stands still on a boundary (the card feeds it nothing) is stopped all
    // the same after ABORT_STILL status updates: one abort ends any run.
    u32 last = p->pass_counter();
    for (int still = 0;; still++) {
        int planes = ipu2.planes_per_page > 0 ? ipu2.planes_per_page : 1;
        u32 counter = p->pass_counter();
        // With four planes a count of 8 is on a boundary and 9 is not. With one plane every count
        // would be a multiple, so only 0, before the first pass, counts as one.
        int boundary = planes == 1 ? counter == 0 : (counter + (u32)planes) % (u32)planes == 0;
        int printing = ipu2.valid && ipu2.job_kind == IPU_JOB_PRINTING && (ipu2.status[2] & 0x10);
        if (counter != last)
            still = 0, last = counter;
        // Each of these exits leaves the loop with the state mutex held; it is released just
        // below, before the exchange mutex is taken, to keep the lock order.
        if (rip_aborted() || !printing || !boundary || still >= ABORT_STILL || ipu2_copier_quiet())
            break;
        ipu2_unlock_state();
        if (!ipu2_wait_change() || !ipu2_lock_state())
            return 0;
    }
    ipu2_unlock_state();
    if (ipu2_copier_quiet())
        return err_issue(IPU2_ERR_STOP), 0;   // a copier that answers nothing hears no stop
    if (!ipu2_lock_exchange())
        return 0;
    u8 stop[2] = {65, 0};
    int ok = must(stop, 2, 1, IPU2_ERR_STOP);
    ipu2_unlock_exchange();
    if (!ok)
        return 0;
    while (ipu2_ops.job_under_way()) {
        if (ipu2_aborted())
            return 0;
        if (!ipu2_wait_change())
            return 0;
    }
    return ipu2_aborted() ? 0 : 1;
}

int ipu2_resync(void)
{
    // A quiet copier's exchange may stay with the link thread for seconds: the card's transfers
    // are then abandoned without it, and the reset ends that connection.
    int held = ipu2_lock_exchange_giving_up();
    if (!held && !ipu2_copier_quiet())
        return 0;
    int r = ipu2_port_get()->abort_transfers();
    // The answer is that of the card's abort. If this lock fails, only the clearing of the page
    // flag and the pending request is skipped.
    if (ipu2_lock_state()) {
        ipu2.page_flag = 0;
        ipu2.pending[0] = 0;
        ipu2_unlock_state();
    }
    if (held)
        ipu2_unlock_exchange();
    return r;
}

namespace {
// Set by ipu2_job_failed and used up by the next ipu2_end_job, which then does not wait for the
// operator to empty the duplex tray.
std::atomic<int> job_failed{0};
}  // namespace

void ipu2_job_failed(void) { job_failed.store(1, std::memory_order_release); }

// Staples if asked, waits for the duplex tray to be emptied, and puts the copier back in mode 0.
// Later steps run even when stapling failed, so the job state is cleared either way; the answer is
// 1 only if both stapling and the mode change succeeded.
int ipu2_end_job(void)
{
    int was_aborted = rip_aborted(), ok = 1;
    int failed = job_failed.exchange(0, std::memory_order_acq_rel);
    if (ipu2.job.staple) {
        u8 staple[4] = {82, 1, 1, (u8)(ipu2.job.copies & 127)};
        ok = finishing_done();
        if (ok && ipu2_lock_exchange()) {
            ok = must(staple, 4, 1, IPU2_ERR_STAPLE);
            ipu2_unlock_exchange();
            // The wait comes first so that finishing_done does not judge by a status from before
            // the staple command.
            ok = ok && ipu2_wait_change() && finishing_done();
        } else {
            ok = 0;
        }
    }
    // The abort is lifted for the tray check, so an aborted job still asks for the tray to be
    // emptied while a new abort can end the wait. The old abort is put back before
    // ipu2_finish_page.
    rip_set_abort(0);
    // Sheets left in the duplex tray: ask the operator to empty it, looking again at every status.
    for (;;) {
        if (!ipu2_lock_state())
            break;
        if (ipu2.paper[13] & 0x80)
            ipu2.duplex_count = 0;
        int waiting = ipu2.duplex_count > 0 && !rip_aborted() && !failed;
        if (waiting)
            ipu2_set_pending("empty-duplexer");
        ipu2_unlock_state();
        if (!waiting || !ipu2_wait_change())
            break;
    }
    if (ipu2_lock_state()) {
        ipu2.pending[0] = 0;
        ipu2_unlock_state();
    }
    if (was_aborted)
        rip_set_abort(1);
    int finished = ipu2_finish_page();
    if (ipu2_lock_state()) {
        ipu2.pending[0] = 0;
        ipu2.page_flag = 0;
        ipu2.job_kind = IPU_JOB_NONE;
        ipu2_unlock_state();
    }
    return ok && finished;
}

// The number of sheets taken to be in the duplex tray. The copier's empty flag overrides the
// count; if the tray is not reported empty on a copier with duplex, the answer is at least 1 even
// when the count is 0.
int ipu2_count_query(void)
{
    if (!ipu2_lock_state())
        return 0;
    int r;
    if (ipu2.paper[13] & 0x80) {
        ipu2.duplex_count = 0;
        r = 0;
    } else {
        r = ipu2.duplex_count > 0 ? ipu2.duplex_count : 0;
        if (ipu2.duplex && r < 1)
            r = 1;
    }
    ipu2_unlock_state();
    return r;
}

// Two questions in one. With *flag set it answers the finishing limit of the job and leaves in
// *flag whether there is one. With *flag 0 it answers how many copies the current run has left.
int ipu2_max_copies(int *flag)
{
    if (!ipu2_lock_state())
        return 0;
    int mode = ipu2.job.finishing;
    int limit = mode == 1 ? ipu2.staple_limit : mode == 2 ? ipu2.sort_bins : INT_MAX;
    // A limit of 0 means that the copier names none, so it must not be taken as no copies allowed.
    if (limit <= 0)
        limit = INT_MAX;
    int r;
    if (*flag) {
        r = limit;
        *flag = mode != 0 && limit != INT_MAX;
    } else {
        int planes = ipu2.planes_per_page > 0 ? ipu2.planes_per_page : 1;
        int counted = ipu2.sheets_counted > 0 ? ipu2.sheets_counted : 0;
        // sheets_counted is divided by the planes, so a sheet in progress does not count: 10
        // counted at four planes leaves 1000 - 2 = 998. A count of -1, nothing counted yet, was
        // raised to 0 above.
        r = 1000 - counted / planes;
        if (r > limit)
            r = limit;
    }
    ipu2_unlock_state();
    return r;
}

int ipu2_paper_allowed(f32, f32 height)
{
    if (!ipu2_lock_state())
        return 0;
    // The width plays no part. A height of exactly 216 is still allowed, while manual feed or
    // media code 2 rules the paper out at any height.
    int r = !ipu2.job.manual_feed && ipu2.job.media != 2 && height <= 216.0f;
    ipu2_unlock_state();
    return r;
}
