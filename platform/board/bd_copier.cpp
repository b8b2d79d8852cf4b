// The simulated copier (second-generation controller protocol): one reply per command packet,
// status kept as raw reply bytes, print runs counted in planes of received image data, scans and
// the document feeder, the ID handshake from the shared scheme, and injected faults.
#include "platform/board/bd_copier.h"
#include "platform/board/bd_copier1.h"
#include "platform/board/bd_private.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pfvra/ipu2/ipu2_idscheme.h"
#include "platform/win32/w32_machine.h"

namespace {

struct reply {
    std::vector<uint8_t> raw;
    uint32_t flags;
};

struct fault {
    int code, kind, count;
};

// What the copier printed, as one byte stream whose runs of zero bytes (blank paper: a sheet's
// planes are mostly margin) are kept as their lengths.  Blocks of FOLD bytes are folded when they
// are all zero; neighbouring blocks of one kind share a segment.  The other bytes are kept in
// pieces of LITERAL_PIECE bytes, so that keeping more never moves what is kept.
const size_t FOLD = 32;
const size_t LITERAL_PIECE = 1u << 20;
const size_t SPARE_PIECES = 128;   // at most a sheet's worth of pieces kept for reuse

// Whether the FOLD bytes at p equal those at blank.
inline int blank_block(const uint8_t *p, const uint8_t *blank)
{
#if defined(__SSE2__)
    __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)p), _mm_loadu_si128((const __m128i *)blank));
    __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 16)), _mm_loadu_si128((const __m128i *)(blank + 16)));
    return _mm_movemask_epi8(_mm_and_si128(a, b)) == 0xffff;
#else
    return memcmp(p, blank, FOLD) == 0;
#endif
}
struct folded_stream {
    struct segment {
        uint64_t at, len;
        int zero;
        uint64_t bytes;   // literal segments: where their bytes start among the literal bytes
    };
    std::vector<segment> segments;
    std::vector<std::unique_ptr<uint8_t[]>> pieces;
    // Pieces let go, kept for the literal bytes to come: a piece freed goes back to the system and
    // a fresh one costs a fault for each of its pages at its first use.
    std::vector<std::unique_ptr<uint8_t[]>> spare;
    uint64_t literal = 0;   // literal bytes kept
    uint64_t size = 0;

    void add_segment(size_t n, int zero)
    {
        if (!segments.empty() && segments.back().zero == zero)
            segments.back().len += n;
        else
            segments.push_back(segment{size, n, zero, literal});
        size += n;
    }
    // n bytes turned back through `inverse` onto the literal bytes.
    void add_literal(const uint8_t *p, size_t n, const uint8_t *inverse, int identity)
    {
        add_segment(n, 0);
        while (n) {
            size_t in = (size_t)(literal % LITERAL_PIECE), k = std::min(n, LITERAL_PIECE - in);
            if (!in && spare.empty()) {
                pieces.emplace_back(new uint8_t[LITERAL_PIECE]);
            } else if (!in) {
                pieces.push_back(std::move(spare.back()));
                spare.pop_back();
            }
            uint8_t *to = pieces.back().get() + in;
            if (identity)
                memcpy(to, p, k);
            else
                bd_map_bytes(inverse, p, to, k);
            literal += k, p += k, n -= k;
        }
    }
    // Bytes as they came over the link, turned back through `inverse` (blank is inverse's 0).
    // Runs of blocks of one kind are kept at once.
    void append(const uint8_t *p, size_t n, const uint8_t *blank, const uint8_t *inverse, int identity)
    {
        size_t run = 0;   // bytes from p of the kind of run_zero
        int run_zero = 0;
        for (size_t i = 0; i < n; i += FOLD) {
            size_t k = std::min(FOLD, n - i);
            int zero = k == FOLD ? blank_block(p + i, blank) : memcmp(p + i, blank, k) == 0;
            if (run && zero != run_zero) {
                if (run_zero)
                    add_segment(run, 1);
                else
                    add_literal(p + i - run, run, inverse, identity);
                run = 0;
            }
            run_zero = zero;
            run += k;
        }
        if (run && run_zero)
            add_segment(run, 1);
        else if (run)
            add_literal(p + n - run, run, inverse, identity);
    }
    // The bytes before upto are let go (a segment reaching past it stays whole), and with them
    // the pieces of literal bytes that no kept segment uses.
    void forget(uint64_t upto)
    {
        size_t drop = 0;
        while (drop < segments.size() && segments[drop].at + segments[drop].len <= upto)
            drop++;
        segments.erase(segments.begin(), segments.begin() + (ptrdiff_t)drop);
        uint64_t kept = literal;   // the first literal byte a kept segment uses
        for (const segment &g : segments)
            if (!g.zero) {
                kept = g.bytes;
                break;
            }
        for (size_t i = 0; i < (size_t)(kept / LITERAL_PIECE) && i < pieces.size(); i++)
            if (pieces[i] && spare.size() < SPARE_PIECES)
                spare.push_back(std::move(pieces[i]));
            else
                pieces[i].reset();
    }
    // Bytes [at, at + n) where they lie, when they lie in one piece of literal bytes; else null.
    const uint8_t *span(uint64_t at, size_t n) const
    {
        auto it = std::upper_bound(segments.begin(), segments.end(), at,
                                   [](uint64_t a, const segment &s) { return a < s.at; });
        if (it == segments.begin())
            return nullptr;
        const segment &g = *(it - 1);
        uint64_t off = at - g.at, from = g.bytes + off;
        if (g.zero || off + n > g.len || from % LITERAL_PIECE + n > LITERAL_PIECE)
            return nullptr;
        return pieces[(size_t)(from / LITERAL_PIECE)].get() + from % LITERAL_PIECE;
    }
    // Bytes [at, at + n) into out (the caller keeps within size); forgotten bytes read as zeros.
    void read(uint64_t at, uint8_t *out, size_t n) const
    {
        auto it = std::upper_bound(segments.begin(), segments.end(), at,
                                   [](uint64_t a, const segment &s) { return a < s.at; });
        size_t done = 0;
        if (it == segments.begin()) {
            done = (size_t)std::min<uint64_t>(n, (segments.empty() ? size : segments[0].at) - at);
            memset(out, 0, done);
            ++it;
        }
        for (; done < n; ++it) {
            const segment &g = *(it - 1);
            uint64_t off = at + done - g.at;
            size_t k = (size_t)std::min<uint64_t>(g.len - off, n - done);
            if (g.zero) {
                memset(out + done, 0, k);
            } else {
                for (size_t got = 0; got < k;) {
                    uint64_t from = g.bytes + off + got;
                    size_t in = (size_t)(from % LITERAL_PIECE), m = std::min(k - got, LITERAL_PIECE - in);
                    memcpy(out + done + got, pieces[(size_t)(from / LITERAL_PIECE)].get() + in, m);
                    got += m;
                }
            }
            done += k;
            if (done < n && it == segments.end())
                break;
        }
    }
};

const int STOP_POLLS = 10;   // status requests a stopped copier takes to finish the sheet under way

}  // namespace

struct copier_scanner {
    bd_scan_source source;
    bd_copier *copier;
};

struct bd_copier {
    bd_link_peer link;
    copier_scanner scanner;
    std::mutex lock;
    int model, address = 45;
    uint8_t area[5][BD_CP_IDENTITY_LEN + BD_CP_STATUS_LEN];
    int identity_len = BD_CP_IDENTITY_LEN;
    uint32_t board_param = 0x35, reg0 = 0, link_up = 1, key = IPU2_ID_KEY_DEFAULT;
    uint8_t card_lut[256];
    // Handshake
    uint8_t challenge[3] = {0, 0, 0};
    uint32_t challenges = 0;
    int passed = 0;
    uint8_t agreed[256];   // the permutation the copier expects the card to apply
    // Print run.  A run of 1000 copies prints until stopped; a stop that comes while the card still
    // feeds a sheet lets that sheet finish: with the data the card sends until the card ends its
    // page, or STOP_POLLS status requests have passed (the copier's clock), whichever comes first.
    // When the card ends its page (page mode off) while a run is under way, the copier goes on
    // with a pass of its own, which the card's pass counter counts and which prints nothing.
    int running = 0, planes = 1, copies = 0, passes = 0, sheets_run = 0, sheets_total = 0;
    int stopping = 0;      // stopped while a sheet was under way: the run ends with that sheet
    int stop_polls = 0;    // status requests since the stop
    int own_pass = 0;      // the run went on with a pass the card did not feed
    int told = 0;          // a print set-up was taken: image data prints only while a run is under way
    uint32_t page_mode = 0;   // the card's page mode (register 4), attached copier only
    uint32_t plane_bytes = 64, plane_fill = 0;
    uint32_t line_bytes = 0, lines = 0;   // the page's size as the card gave it (attached copier)
    int colour = 8;                       // the run's colour code (the toner planes of a sheet)
    uint64_t sheet_start = 0;             // where the sheet under way starts in what was printed
    std::string out_dir, out_prefix;      // sheets as files (bd_copier_output)
    // The copier job the sheets belong to, its sheets so far, the sheet numbers of the fronts in
    // the duplex tray (the last put in on top, taken first), and a sheet that could not be written.
    unsigned long job = 0;
    int job_sheets = 0, sheet_failed = 0;
    std::vector<int> held_fronts;
    int report_polls = 0, report_count = 0, report_fronts = 0, report_backs = 0;
    // The duplex unit: sheets printed on their fronts wait in its tray; a run fed from the tray
    // (source 10) prints their backs and ends when the tray is empty.  An eject page fed from
    // elsewhere empties the tray.
    int duplex_held = 0, front_run = 0, tray_run = 0, fronts = 0, backs = 0;
    int refuse_pairing = 0;   // print set-ups asking for pairs are taken without them
    int hold_start = 0;       // an accepted run shows nothing (not busy, not printing) until let go
    folded_stream printed;
    // Attached as a board's image input (bd_copier_attach): the engine's ping-pong passes only
    // pace the page, their bytes are counted and dropped.
    int paced = 0;
    uint64_t paced_bytes = 0;
    // Scanning and feeder
    int scan_polls = 0, scans = 0, documents = 0, duplex_documents = 0, prepared = 0;
    uint32_t scan_reg0 = 0;
    int page_ready = 0;   // a page the card may read (bd_copier_scanner)
    uint32_t page_lines = 0;
    // A stop in the middle of the next page: the copier stops at this line (0: none) and shows
    // these bits in this status byte (a document handler jam, an open door).
    uint32_t stop_line = 0;
    int stop_byte = 0;
    uint8_t stop_bits = 0;
    // A condition that stops the copier (bd_copier_condition): it arises once `cond_at` bytes of
    // image data have come (0: at the copier's first exchange) and lasts cond_ms (0: for good).
    // The engine takes it up in its own calls, which run under the board's lock when attached.
    int cond_kind = 0, cond_on = 0, cond_over = 0, silent = 0;
    uint64_t cond_at = 0, image_bytes = 0;
    int cond_ms = 0;
    std::chrono::steady_clock::time_point cond_until;
    bd_board *board = nullptr;   // attached: the board whose passes a stopped copier holds
    // Traffic
    std::vector<std::vector<int>> log;
    std::deque<reply> replies;
    std::vector<fault> faults;
    std::vector<uint8_t> incoming;   // byte level: the packet being received
    std::deque<uint32_t> outbox;     // byte level: reply bytes for the card
    // Set under the lock once the outbox holds bytes, cleared (under it) when found empty: the
    // card looks for a reply after every unit of work, and a clear flag spares it the lock.
    std::atomic<int> outbox_full{0};
};

namespace {

uint8_t *bytes(bd_copier *c, int a) { return c->area[a]; }

void set_bit(bd_copier *c, int a, int byte, uint8_t mask, int on)
{
    if (on)
        c->area[a][byte] |= mask;
    else
        c->area[a][byte] &= (uint8_t)~mask;
}

// Raw status flags used by the simulation.
void refresh_status(bd_copier *c)
{
    int shown = c->running && !c->hold_start;
    set_bit(c, BD_CP_STATUS, 1, 0x80, shown);                // busy
    set_bit(c, BD_CP_STATUS, 2, 0x10, shown);                // printing pages
    set_bit(c, BD_CP_STATUS, 2, 0x08, c->scan_polls > 0);    // a scan runs
    int report = c->report_polls > 0;
    set_bit(c, BD_CP_STATUS, 1, 0x20, report);
    uint8_t *s = bytes(c, BD_CP_STATUS);
    s[15] = report ? 0x81 : 0;
    // Sheets out of the copier in bytes 16-17, fronts put into the duplex tray in 18 and sheets
    // taken from it in 19: the sheets counted are 16 + 18 + 128 x 17, the tray grows by 18 - 19.
    int out = c->report_count - c->report_fronts;
    s[16] = report ? (uint8_t)((out & 127) << 1) : 0;
    s[17] = report ? (uint8_t)(((out >> 7) & 127) << 1) : 0;
    s[18] = report ? (uint8_t)((c->report_fronts & 127) << 1) : 0;
    s[19] = report ? (uint8_t)((c->report_backs & 127) << 1) : 0;
    set_bit(c, BD_CP_PAPER, 13, 0x80, c->duplex_held <= 0);   // the duplexing tray is empty
    set_bit(c, BD_CP_FEEDER, 1, 0x20, c->prepared);
    set_bit(c, BD_CP_FEEDER, 1, 0x02, c->documents <= 0);   // clear: more documents follow
}

// The status bits a stopping condition shows: status byte 4 bit 3 a paper jam, bit 2 a door open;
// paper byte 7 bit 7 tray 1 (the A4 tray) empty.
void condition_bits(bd_copier *c, int on)
{
    switch (c->cond_kind) {
    case BD_CC_JAM: set_bit(c, BD_CP_STATUS, 4, 0x08, on); break;
    case BD_CC_DOOR: set_bit(c, BD_CP_STATUS, 4, 0x04, on); break;
    case BD_CC_TRAY: set_bit(c, BD_CP_PAPER, 7, 0x80, on); break;
    case BD_CC_OFFLINE:
        c->link_up = !on;
        break;
    case BD_CC_SILENT: c->silent = on; break;
    }
    if (on && (c->cond_kind == BD_CC_OFFLINE || c->cond_kind == BD_CC_SILENT)) {
        c->replies.clear();
        c->outbox.clear();
    }
    // A jam, an open door or an empty tray stops the engine: the sheet under way waits, and so
    // does the card's next strip (the pass it sent is not reported done) until it is cleared.
    if (c->board && c->cond_kind >= BD_CC_JAM && c->cond_kind <= BD_CC_TRAY)
        bd_pp_hold_l(c->board, on);
}

// The condition arises or ends as its bytes and time come (engine calls, copier lock held).
void condition_check(bd_copier *c)
{
    if (!c->cond_kind || c->cond_over)
        return;
    auto now = std::chrono::steady_clock::now();
    if (!c->cond_on && c->image_bytes >= c->cond_at) {
        c->cond_on = 1;
        c->cond_until = now + std::chrono::milliseconds(c->cond_ms);
        condition_bits(c, 1);
    } else if (c->cond_on && c->cond_ms > 0 && now >= c->cond_until) {
        c->cond_on = 0;
        c->cond_over = 1;
        condition_bits(c, 0);
    }
}

// Whether a sheet has taken image data that it has not finished with.
int sheet_under_way(const bd_copier *c) { return c->plane_fill > 0 || c->passes % c->planes != 0; }

// A sheet's bytes where they lie in what was printed (or copied out of it).
struct sheet_source {
    const folded_stream *printed;
    uint64_t start;
};

const uint8_t *sheet_bytes(void *ctx, uint64_t at, size_t n, uint8_t *scratch)
{
    const sheet_source *s = (const sheet_source *)ctx;
    if (const uint8_t *p = s->printed->span(s->start + at, n))
        return p;
    s->printed->read(s->start + at, scratch, n);
    return scratch;
}

// The sheet just finished as a file, when the copier writes them.
void write_sheet(bd_copier *c)
{
    uint64_t end = c->printed.size;
    if (c->out_dir.empty() || !c->line_bytes || !c->lines || end <= c->sheet_start)
        return;
    uint64_t size = (uint64_t)c->line_bytes * c->lines * (uint64_t)c->planes;
    if (!c->job)
        c->job = bd_copier_next_job();
    int back = c->tray_run && !c->held_fronts.empty(), number;
    if (back) {
        number = c->held_fronts.back();
        c->held_fronts.pop_back();
    } else {
        number = ++c->job_sheets;
        if (c->front_run)
            c->held_fronts.push_back(number);
    }
    // Read row by row from what was printed, not gathered whole first.
    sheet_source src{&c->printed, c->sheet_start};
    if (!bd_copier_file_sheet_from(c->out_dir.c_str(), c->out_prefix.c_str(), c->job, number, back, c->colour,
                                   c->line_bytes, c->lines, std::min(size, end - c->sheet_start), sheet_bytes, &src))
        c->sheet_failed = 1;
}

// What was printed before the sheet under way, let go by a copier that writes its sheets as files:
// they are there (or failed), and a job of many sheets would otherwise be held whole.
void forget_filed(bd_copier *c)
{
    if (!c->out_dir.empty())
        c->printed.forget(c->sheet_start);
}

// A sheet is finished: out of the copier, or into the duplex tray (a front), or out of it (a back).
void sheet_done(bd_copier *c)
{
    write_sheet(c);
    c->sheet_start = c->printed.size;
    forget_filed(c);
    c->sheets_run++;
    if (c->front_run)
        c->duplex_held++, c->fronts++;
    else if (c->tray_run && c->duplex_held > 0)
        c->duplex_held--, c->backs++;
}

// The run ends; a sheet under way comes out with what it has.
void end_run(bd_copier *c)
{
    c->running = 0;
    c->stopping = 0;
    if (sheet_under_way(c) && c->cond_on && c->cond_kind >= BD_CC_JAM && c->cond_kind <= BD_CC_TRAY)
        c->sheet_start = c->printed.size, forget_filed(c);   // the sheet it stopped on (or for) never comes out
    else if (sheet_under_way(c))
        sheet_done(c);
    c->plane_fill = 0;
    c->sheets_total += c->sheets_run;
    c->report_count = c->sheets_run;
    c->report_fronts = c->fronts;
    c->report_backs = c->backs;
    c->report_polls = 2;
    c->sheets_run = c->fronts = c->backs = 0;
    refresh_status(c);
}

void queue(bd_copier *c, const uint8_t *raw, size_t n, int code)
{
    reply r;
    r.raw.assign(raw, raw + n);
    r.flags = 0;
    int twice = 0;
    if (r.raw.empty() || c->silent)
        return;
    for (fault &f : c->faults) {
        if (f.count <= 0 || (f.code != -1 && f.code != code) || f.kind == BD_CF_NEGATIVE)
            continue;
        f.count--;
        switch (f.kind) {
        case BD_CF_LOSE: return;
        case BD_CF_GARBLE: r.flags |= 0x80; break;
        case BD_CF_LONG: r.raw.resize(40, 0); break;
        case BD_CF_TWICE: twice = 1; break;
        case BD_CF_FLICKER:
            if (r.raw.size() > 4) {
                r.raw[0] = 5 << 1;
                r.raw[4] |= 0x08;
            }
            break;
        }
        break;
    }
    for (size_t i = 0; i < r.raw.size(); i++)
        r.raw[i] = (uint8_t)((r.raw[i] & 0xfe) | (i + 1 < r.raw.size() ? 1 : 0));
    if (twice)
        c->replies.push_back(r);
    c->replies.push_back(r);
}

void answer(bd_copier *c, int code, std::initializer_list<int> values)
{
    uint8_t raw[8];
    size_t n = 0;
    for (int v : values)
        raw[n++] = (uint8_t)(v << 1);
    queue(c, raw, n, code);
}

void answer_area(bd_copier *c, int code, int a, size_t n)
{
    refresh_status(c);
    queue(c, bytes(c, a), n, code);
}

// The identity field as values (framing bits dropped).
struct id_field {
    uint8_t v[IPU2_ID_FIELD_LEN];
};
id_field identity_field(bd_copier *c)
{
    id_field f;
    for (int i = 0; i < IPU2_ID_FIELD_LEN; i++)
        f.v[i] = (uint8_t)(bytes(c, BD_CP_IDENTITY)[IPU2_ID_FIELD_AT + i] >> 1);
    return f;
}

uint32_t param_of(bd_copier *c)
{
    int model = (bytes(c, BD_CP_IDENTITY)[0] >> 1) & 63;
    return model == 4 ? IPU2_ID_MODEL4_PARAM : c->board_param;
}

void handle(bd_copier *c, const std::vector<int> &v)
{
    c->log.push_back(v);
    if (!c->link_up)
        return;
    int code = v[0];
    auto at = [&](size_t i) { return i < v.size() ? v[i] : 0; };
    // A refusal: the copier answers no and does nothing.
    for (fault &f : c->faults)
        if (f.count > 0 && f.kind == BD_CF_NEGATIVE && (f.code == -1 || f.code == code)) {
            f.count--;
            answer(c, code, {0x40});
            return;
        }
    switch (code) {
    case 1:
        if (at(1) != c->address) {
            answer(c, code, {0x60});   // negative, "not here"
            return;
        }
        queue(c, bytes(c, BD_CP_IDENTITY), (size_t)c->identity_len, code);
        return;
    case IPU2_ID_CHALLENGE:
        c->passed = 0;
        c->challenges++;
        for (int i = 0; i < 3; i++)
            c->challenge[i] = (uint8_t)((c->challenges * 37u + (uint32_t)i * 53u + 11u) & 127u);
        answer(c, code, {0, c->challenge[0], c->challenge[1], c->challenge[2]});
        return;
    case IPU2_ID_REPLY: {
        uint32_t got = (uint32_t)at(1) | (uint32_t)at(2) << 7 | (uint32_t)at(3) << 14;
        c->passed = got == ipu2_id::reply_value(c->challenge, identity_field(c).v, param_of(c), c->key);
        answer(c, code, {c->passed ? 0 : 0x40});
        return;
    }
    case IPU2_ID_PERMUTATION: {
        uint8_t a = (uint8_t)((c->challenges * 29u + 7u) & 127u), b = (uint8_t)((c->challenges * 71u + 3u) & 127u);
        if (c->passed)
            ipu2_id::permutation(a, b, identity_field(c).v, param_of(c), c->key, c->agreed);
        answer(c, code, {0, a, b});
        return;
    }
    case 8:
        if (c->stopping && ++c->stop_polls >= STOP_POLLS)
            end_run(c);
        if (c->report_polls > 0 && --c->report_polls == 0)
            c->report_count = 0;
        answer_area(c, code, BD_CP_STATUS, BD_CP_STATUS_LEN);
        if (c->scan_polls > 0)
            c->scan_polls--;
        refresh_status(c);
        return;
    case 9: answer_area(c, code, BD_CP_PAPER, BD_CP_PAPER_LEN); return;
    case 10:
        if (at(1) == 1)
            answer_area(c, code, BD_CP_FINISHING, BD_CP_FINISHING_LEN);
        else
            answer_area(c, code, BD_CP_FEEDER, BD_CP_FEEDER_LEN);
        return;
    case 65:
        if (c->running && c->page_mode && sheet_under_way(c))
            c->stopping = 1, c->stop_polls = 0;   // the sheet the card is feeding is finished first
        else if (c->running)
            end_run(c);
        answer(c, code, {0});
        return;
    case 73:
        if (at(1) == 0 && c->sheet_failed) {
            c->sheet_failed = 0;   // the job that lost a sheet ends with the copier's refusal
            answer(c, code, {0x40});
            return;
        }
        if (at(1) == 13)
            set_bit(c, BD_CP_STATUS, 5, 0x10, 0);   // leftover sheets taken in
        answer(c, code, {0, at(1)});
        return;
    case 80: {
        int busy = c->running || (bytes(c, BD_CP_STATUS)[1] & 0x80);
        if (busy) {
            answer(c, code, {0x40, 0});
            return;
        }
        c->running = 1;
        c->told = 1;
        c->copies = at(1) | at(2) << 7;
        c->planes = bd_copier_colour_planes(at(19));
        c->passes = 0;
        c->plane_fill = 0;
        c->sheets_run = c->fronts = c->backs = 0;
        // The last run's end report goes with the new run, so the run's own status polls never
        // show it ended.
        c->report_polls = c->report_count = c->report_fronts = c->report_backs = 0;
        c->stopping = c->own_pass = 0;
        c->colour = at(19);
        c->sheet_start = c->printed.size;
        forget_filed(c);
        if (!(at(11) & 64)) {   // the job's first page: a new copier job
            c->job = bd_copier_next_job();
            c->job_sheets = 0;
            c->held_fronts.clear();
        }
        c->front_run = (at(8) & 0x1f) == 2;
        c->tray_run = (at(3) & 15) == 10;
        if (at(9) == 104 && !c->tray_run)
            // An eject page from a tray takes the duplex tray's sheets out.
            c->duplex_held = 0, c->held_fronts.clear();
        if ((at(9) == 104 && !c->tray_run) || (c->tray_run && c->duplex_held <= 0))
            end_run(c);           // nothing to print
        refresh_status(c);
        // Byte 1 bit 1 (value bit 0 under the framing bit): the pair is taken.
        answer(c, code, {0, at(21) & 8 && !c->refuse_pairing ? 1 : 0});
        return;
    }
    case 93: answer(c, code, {0, 0, 0, 0}); return;
    case 96: {
        int t = at(7);
        if (t == 65 || t == 64) {
            c->prepared = c->documents > 0;
        } else if (t == 66) {
            c->prepared = 0;
        } else {
            c->scans++;
            c->scan_reg0 = c->reg0;
            c->page_ready = 1;
            c->page_lines = t == 32 ? 3401 : 6786;
            c->scan_polls = 2;
            if (c->prepared && c->documents > 0 && !(c->duplex_documents && at(6) == 4))
                c->documents--;
        }
        refresh_status(c);
        answer(c, code, {0});
        return;
    }
    case 82:
    case 91:
    case 95:
    case 108: answer(c, code, {0}); return;
    default: answer(c, code, {0x40}); return;
    }
}

void take_packet(bd_copier *c, const uint8_t *raw, size_t n)
{
    std::vector<int> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(raw[i] >> 1);
    if (!v.empty())
        handle(c, v);
}

// Byte level: a packet ends with the byte whose bit 0 is clear; its reply bytes go to the outbox,
// the reply's line-error flags with its first byte (as bits 8-9 of the board's receive word).
void byte_sent(bd_link_peer *p, uint8_t byte)
{
    bd_copier *c = (bd_copier *)p;
    std::lock_guard<std::mutex> g(c->lock);
    condition_check(c);
    c->incoming.push_back(byte);
    if (byte & 1)
        return;
    take_packet(c, c->incoming.data(), c->incoming.size());
    c->incoming.clear();
    while (!c->replies.empty()) {
        reply &r = c->replies.front();
        for (size_t i = 0; i < r.raw.size(); i++)
            c->outbox.push_back(r.raw[i] | (i == 0 && (r.flags & 0x1c0) ? 0x100u : 0u));
        c->replies.pop_front();
    }
    if (!c->outbox.empty())
        c->outbox_full.store(1, std::memory_order_release);
}

int next_byte(bd_link_peer *p, uint32_t *byte)
{
    bd_copier *c = (bd_copier *)p;
    if (!c->outbox_full.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> g(c->lock);
    if (c->outbox.empty()) {
        c->outbox_full.store(0, std::memory_order_relaxed);
        return 0;
    }
    *byte = c->outbox.front();
    c->outbox.pop_front();
    return 1;
}

// Image data: turned back through the agreed permutation and kept; a run counts its planes and
// sheets.
void video_locked(bd_copier *c, const uint8_t *p, size_t n)
{
    uint8_t inverse[256], blank[FOLD];
    int identity = 1;
    for (int i = 0; i < 256; i++) {
        inverse[c->agreed[i]] = (uint8_t)i;
        identity = identity && c->agreed[i] == i;
    }
    memset(blank, c->agreed[0], sizeof blank);
    c->image_bytes += n;
    condition_check(c);
    if (c->cond_on && (c->cond_kind == BD_CC_OFFLINE || c->cond_kind == BD_CC_SILENT))
        return;   // a copier offline or hung prints nothing
    while (n) {
        if (c->told && !c->running)
            return;   // no run takes it: nothing is printed
        size_t k = n;
        if (c->running)
            k = std::min(k, (size_t)(c->plane_bytes - c->plane_fill));
        c->printed.append(p, k, blank, inverse, identity);
        p += k, n -= k;
        if (!c->running || (c->plane_fill += (uint32_t)k) < c->plane_bytes)
            continue;
        c->plane_fill = 0;
        if (++c->passes % c->planes == 0) {
            sheet_done(c);
            if (c->stopping || (c->tray_run && c->duplex_held <= 0))
                end_run(c);   // stopped, or no more fronts in the duplex tray
        }
        if (c->running && c->copies < 1000 && c->passes >= c->copies * c->planes)
            end_run(c);
    }
}

// The card's page mode changed.  A page ending under a run: a stopping run ends with the sheet it
// has; otherwise the copier goes on with a pass of its own (link status bit 5, once a run).
uint32_t page_mode(bd_link_peer *p, uint32_t mode, uint32_t line_bytes, uint32_t lines)
{
    bd_copier *c = (bd_copier *)p;
    std::lock_guard<std::mutex> g(c->lock);
    c->page_mode = mode;
    if (mode == 1 && line_bytes && lines && (uint64_t)line_bytes * lines < (1u << 30)) {
        c->line_bytes = line_bytes, c->lines = lines;   // a plane is a page of these
        c->plane_bytes = line_bytes * lines;
    }
    if (mode || !c->running)
        return 0;
    if (c->stopping) {
        end_run(c);
        return 0;
    }
    if (c->own_pass)
        return 0;
    c->own_pass = 1;
    return 0x20;
}

void data(bd_link_peer *p, const uint8_t *bytes_in, size_t n)
{
    bd_copier *c = (bd_copier *)p;
    std::lock_guard<std::mutex> g(c->lock);
    if (c->paced)
        c->paced_bytes += n;
    else
        video_locked(c, bytes_in, n);
}

void image_input(void *ctx, const uint8_t *bytes_in, size_t n)
{
    bd_copier *c = (bd_copier *)ctx;
    std::lock_guard<std::mutex> g(c->lock);
    video_locked(c, bytes_in, n);
}

}  // namespace

namespace {

uint32_t triangle(uint32_t v, uint32_t period)
{
    uint32_t p = v % period, half = period / 2;
    return (p < half ? p : period - p) * 255u / half;
}

void scan_arm(bd_scan_source *s)
{
    bd_copier *c = ((copier_scanner *)s)->copier;
    std::lock_guard<std::mutex> g(c->lock);
    c->page_ready = 0;
}

int scan_line(bd_scan_source *s, uint32_t y, uint32_t width, int grey, int half, uint8_t *out)
{
    bd_copier *c = ((copier_scanner *)s)->copier;
    std::lock_guard<std::mutex> g(c->lock);
    if (!c->page_ready)
        return 0;
    if (c->stop_line && y >= c->stop_line) {
        // The original jams (or a cover opens) under the reader: the page is lost, the copier
        // stops scanning and shows the condition until someone clears it.
        c->page_ready = 0;
        c->stop_line = 0;
        c->scan_polls = 0;
        set_bit(c, BD_CP_STATUS, c->stop_byte, c->stop_bits, 1);
        refresh_status(c);
        return 0;
    }
    for (uint32_t x = 0; x < width; x++, out += 4) {
        uint32_t px = y < c->page_lines ? bd_copier_chart(half ? 2 * x : x, y) : 0xffffffu;
        uint32_t r = px & 255, gr = px >> 8 & 255, b = px >> 16 & 255;
        if (grey)
            out[0] = (uint8_t)((77 * r + 150 * gr + 29 * b + 128) >> 8), out[1] = out[2] = out[3] = 0;
        else
            out[0] = (uint8_t)r, out[1] = (uint8_t)gr, out[2] = (uint8_t)b, out[3] = 0;
    }
    return 1;
}

}  // namespace

uint32_t bd_copier_chart(uint32_t x, uint32_t y)
{
    return triangle(x, 600) | triangle(y, 900) << 8 | triangle(x + y, 1400) << 16;
}

bd_scan_source *bd_copier_scanner(bd_copier *c) { return &c->scanner.source; }

bd_copier *bd_copier_create(int model)
{
    bd_copier *c = new bd_copier();
    c->link = bd_link_peer{byte_sent, next_byte, data, page_mode, nullptr, 1};   // replies only
    c->scanner = copier_scanner{bd_scan_source{scan_arm, scan_line}, c};
    c->model = model;
    memset(c->area, 0, sizeof c->area);
    uint8_t *id = c->area[BD_CP_IDENTITY];
    id[0] = (uint8_t)(model << 1);
    id[1] = 0x02 | 0x04 | (2 << 3);      // duplex unit, stack bypass, two trays
    id[2] = 0x80;                        // sorter
    id[4] = (uint8_t)(10 << 1);          // sort bins
    id[5] = 0x02 | 0x08;                 // staple kinds 1 and 2
    id[7] = (uint8_t)(50 << 1);          // stapling limit
    id[9] = 0x80 | 0x40;                 // document feeder, second feeder flag
    for (int i = 0; i < IPU2_ID_FIELD_LEN; i++)
        id[IPU2_ID_FIELD_AT + i] = (uint8_t)((0x31 + 17 * i) << 1);
    uint8_t *paper = c->area[BD_CP_PAPER];
    paper[6] = 4 << 1;                   // tray 1: A4 (code 4), plain
    paper[7] = 1 << 1;
    paper[8] = 3 << 1;                   // tray 2: A3, plain
    paper[9] = 1 << 1;
    paper[10] = paper[12] = 63 << 1;     // no further sources
    paper[13] = 0x80;                    // duplexing tray empty
    c->area[BD_CP_FEEDER][2] = 0x02;     // feeder present
    for (int i = 0; i < 256; i++)
        c->agreed[i] = c->card_lut[i] = (uint8_t)i;
    refresh_status(c);
    return c;
}

void bd_copier_destroy(bd_copier *c) { delete c; }

bd_link_peer *bd_copier_peer(bd_copier *c) { return &c->link; }

void bd_copier_attach(bd_copier *c, bd_board *b)
{
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->paced = 1;
        c->board = b;
    }
    bd_link_attach(b, &c->link);
    bd_link_video(b, image_input, c);
}

uint64_t bd_copier_paced_bytes(bd_copier *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->paced_bytes;
}

void bd_copier_receive(bd_copier *c, const uint8_t *raw, size_t n)
{
    std::lock_guard<std::mutex> g(c->lock);
    take_packet(c, raw, n);
}

int bd_copier_take_reply(bd_copier *c, uint8_t *out, size_t cap, size_t *n, uint32_t *flags)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (c->replies.empty())
        return 0;
    reply &r = c->replies.front();
    *n = r.raw.size();
    memcpy(out, r.raw.data(), std::min(cap, r.raw.size()));
    *flags = r.flags | (c->replies.size() > 1 ? 0x20u : 0u);
    c->replies.pop_front();
    return 1;
}

void bd_copier_flush(bd_copier *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->replies.clear();
    c->outbox.clear();
}

void bd_copier_reg_write(bd_copier *c, uint32_t r, uint32_t v)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (r == 0)
        c->reg0 = v;
    else if (r >= 256 && r < 512)
        c->card_lut[r - 256] = (uint8_t)v;
}

uint32_t bd_copier_reg_read(bd_copier *c, uint32_t r)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (r == 0)
        return c->reg0;
    if (r == 1)
        return c->link_up;
    if (r >= 256 && r < 512)
        return c->card_lut[r - 256];
    return 0;
}

void bd_copier_video(bd_copier *c, const uint8_t *p, size_t n)
{
    std::lock_guard<std::mutex> g(c->lock);
    std::vector<uint8_t> v(p, p + n);
    for (uint8_t &b : v)
        b = c->card_lut[b];   // the card's permutation on the way out
    video_locked(c, v.data(), v.size());
}

void bd_copier_output(bd_copier *c, const char *dir, const char *prefix)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->out_dir = dir ? dir : "";
    c->out_prefix = prefix ? prefix : "copier";
}

struct bd_fixture_copier {
    bd_copier *copier;
    bd_copier1 *first;   // a copier of the first generation instead
};

bd_fixture_copier *bd_fixture_copier_attach(bd_board *b, const bd_config *cfg)
{
    if (!cfg->copier)
        return nullptr;
    std::string dir = std::string(w32_machine_dir()) + "/output";
    mkdir(dir.c_str(), 0777);
    std::string prefix = "copier-" + std::to_string(cfg->bus) + "-" + std::to_string(cfg->device);
    if (cfg->copier_protocol == 1) {
        // A4 fed long edge first (code 20) in the upper tray, A3 in the lower one.
        bd_fixture_copier *f = new bd_fixture_copier{nullptr, bd_copier1_create()};
        bd_copier1_papers(f->first, 20, 3);
        bd_copier1_output(f->first, dir.c_str(), prefix.c_str());
        bd_copier1_attach(f->first, b);
        return f;
    }
    bd_fixture_copier *f = new bd_fixture_copier{bd_copier_create(cfg->copier), nullptr};
    bd_copier_board_param(f->copier, (uint32_t)cfg->type & 127u);
    // A copier in an office: A4 fed long edge first (code 20, as the printer driver sends A4) in
    // tray 1, A3 in tray 2.
    bd_copier_set(f->copier, BD_CP_PAPER, 6, 0x7e, 0);
    bd_copier_set(f->copier, BD_CP_PAPER, 6, 20 << 1, 1);
    bd_copier_output(f->copier, dir.c_str(), prefix.c_str());
    if (cfg->copier_stop)
        bd_copier_condition(f->copier, cfg->copier_stop, (uint64_t)cfg->copier_stop_at, cfg->copier_stop_ms);
    bd_copier_attach(f->copier, b);
    // Its scanner feeds the card's scan transfers, as the copier's video input does on a real board.
    bd_scan_attach(b, bd_copier_scanner(f->copier));
    return f;
}

bd_copier *bd_fixture_copier_sim(bd_fixture_copier *f) { return f ? f->copier : nullptr; }

void bd_fixture_copier_release(bd_fixture_copier *f)
{
    if (!f)
        return;
    if (f->copier)
        bd_copier_destroy(f->copier);
    if (f->first)
        bd_copier1_destroy(f->first);
    delete f;
}

void bd_copier_set_plane_bytes(bd_copier *c, uint32_t n)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->plane_bytes = n ? n : 1;
}

size_t bd_copier_printed(bd_copier *c, uint8_t *out, size_t cap)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (cap && c->printed.size)
        c->printed.read(0, out, (size_t)std::min<uint64_t>(cap, c->printed.size));
    return (size_t)c->printed.size;
}

int bd_copier_planes(bd_copier *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return (int)(c->printed.size / c->plane_bytes);
}

size_t bd_copier_plane(bd_copier *c, int i, uint8_t *out, size_t cap)
{
    std::lock_guard<std::mutex> g(c->lock);
    size_t at = (size_t)i * c->plane_bytes;
    if (i < 0 || at + c->plane_bytes > c->printed.size)
        return 0;
    if (cap)
        c->printed.read(at, out, std::min(cap, (size_t)c->plane_bytes));
    return c->plane_bytes;
}

void bd_copier_set(bd_copier *c, int area, int byte, uint8_t mask, int on)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (area >= 0 && area < 5 && byte >= 0 && byte < BD_CP_STATUS_LEN)
        set_bit(c, area, byte, mask, on);
}

uint8_t bd_copier_get(bd_copier *c, int area, int byte)
{
    std::lock_guard<std::mutex> g(c->lock);
    return area >= 0 && area < 5 && byte >= 0 && byte < BD_CP_STATUS_LEN ? c->area[area][byte] : 0;
}

void bd_copier_identity_len(bd_copier *c, int n)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->identity_len = std::clamp(n, 1, BD_CP_IDENTITY_LEN);
}

void bd_copier_board_param(bd_copier *c, uint32_t param)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->board_param = param & 127u;
}

void bd_copier_id_key(bd_copier *c, uint32_t key)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->key = key;
}

void bd_copier_address(bd_copier *c, int address)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->address = address;
}

void bd_copier_refuse_pairing(bd_copier *c, int on)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->refuse_pairing = on;
}

void bd_copier_hold_start(bd_copier *c, int on)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->hold_start = on;
    refresh_status(c);
}

void bd_copier_jam(bd_copier *c, int on) { bd_copier_set(c, BD_CP_STATUS, 4, 0x08, on); }

void bd_copier_scan_stop(bd_copier *c, uint32_t line, int byte, uint8_t bits)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->stop_line = line;
    c->stop_byte = byte >= 4 && byte <= 7 ? byte : 6;
    c->stop_bits = bits;
}

void bd_copier_source_empty(bd_copier *c, int source, int on)
{
    if (source >= 0 && source < 4)
        bd_copier_set(c, BD_CP_PAPER, 7 + 2 * source, 0x80, on);
}

void bd_copier_link_up(bd_copier *c, int up)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->link_up = up ? 1 : 0;
    if (!up)
        c->replies.clear();
}

void bd_copier_documents(bd_copier *c, int count, int duplex)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->documents = count;
    c->duplex_documents = duplex;
    c->prepared = 0;
    refresh_status(c);
}

void bd_copier_condition(bd_copier *c, int kind, uint64_t at_bytes, int ms)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->cond_kind = kind >= BD_CC_JAM && kind <= BD_CC_SILENT ? kind : 0;
    c->cond_at = at_bytes;
    c->cond_ms = ms > 0 ? ms : 0;
    c->cond_on = c->cond_over = 0;
}

void bd_copier_fault(bd_copier *c, int code, int kind, int count)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->faults.push_back(fault{code, kind, count});
}

int bd_copier_count(bd_copier *c, int code)
{
    std::lock_guard<std::mutex> g(c->lock);
    int n = 0;
    for (auto &v : c->log)
        n += code == -1 || v[0] == code;
    return n;
}

int bd_copier_last(bd_copier *c, int code, int *values, int cap)
{
    std::lock_guard<std::mutex> g(c->lock);
    for (auto it = c->log.rbegin(); it != c->log.rend(); ++it)
        if ((*it)[0] == code) {
            int n = (int)it->size();
            for (int i = 0; i < n && i < cap; i++)
                values[i] = (*it)[(size_t)i];
            return n;
        }
    return 0;
}

int bd_copier_nth(bd_copier *c, int i, int *values, int cap)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (i < 0 || (size_t)i >= c->log.size())
        return 0;
    const std::vector<int> &v = c->log[(size_t)i];
    for (int k = 0; k < (int)v.size() && k < cap; k++)
        values[k] = v[(size_t)k];
    return (int)v.size();
}

namespace {

template <class T> T read_locked(bd_copier *c, T bd_copier::*field)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->*field;
}

}  // namespace

int bd_copier_sheets(bd_copier *c) { return read_locked(c, &bd_copier::sheets_total); }
int bd_copier_printing(bd_copier *c) { return read_locked(c, &bd_copier::running); }
int bd_copier_scans(bd_copier *c) { return read_locked(c, &bd_copier::scans); }
uint32_t bd_copier_scan_reg0(bd_copier *c) { return read_locked(c, &bd_copier::scan_reg0); }
int bd_copier_handshake_passed(bd_copier *c) { return read_locked(c, &bd_copier::passed); }
uint32_t bd_copier_get_board_param(bd_copier *c) { return read_locked(c, &bd_copier::board_param); }
