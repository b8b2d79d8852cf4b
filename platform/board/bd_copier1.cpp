// The simulated copier in first-generation mode (bd_copier1.h).
#include "platform/board/bd_copier1.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/board/bd_copier.h"

namespace {

struct out_packet {
    std::vector<uint8_t> raw;   // framing applied
    uint32_t flags;
};

// Raw bytes of values: value in bits 7 to 1, bit 0 on all but the last.
std::vector<uint8_t> frame(std::initializer_list<int> values)
{
    std::vector<uint8_t> r;
    size_t i = 0, n = values.size();
    for (int v : values)
        r.push_back((uint8_t)((v & 127) << 1 | (++i < n ? 1 : 0)));
    return r;
}

}  // namespace

struct bd_copier1 {
    bd_link_peer link;
    std::mutex lock;
    uint8_t st[BD_C1_STATUS_LEN] = {};
    uint32_t regs[4] = {0, 1, 0, 0};
    std::deque<out_packet> out;
    int connected = 0;
    int faults[6] = {};
    int run_length = 3, run_left = 0, printing = 0, copies = 0, print_half = 0, refuse = 0;
    int mode_step = 0, mode_value = 0, mode = -1;
    int prints = 0, scans = 0, stops = 0;
    std::vector<std::vector<int>> card;
    std::vector<int> card_raw0;
    // Byte level: the card's packet being received, the bytes for the card, and whether the
    // copier waits for the card's answer before it sends again.
    std::vector<uint8_t> incoming;
    std::deque<uint32_t> outbox;
    int awaiting = 0;
    // The image input (attached copier): a run prints its copies from the image data, each sheet
    // the planes of its colour code, every plane a page of the size the card gave.
    int attached = 0, colour = 8, planes = 1, passes = 0, sheets_run = 0, sheets = 0;
    uint32_t line_bytes = 0, lines = 0, plane_fill = 0;
    std::vector<uint8_t> sheet;   // the sheet under way
    std::string out_dir, out_prefix;
    unsigned long job = 0;   // the copier job of the sheets (from the copier mode turning on)
    int job_sheets = 0;
    struct sheet_record {
        uint64_t hash;
        std::vector<double> sums;
    };
    std::vector<sheet_record> printed;   // every sheet, for a test to read back
};

namespace {

void queue(bd_copier1 *c, std::vector<uint8_t> raw)
{
    uint32_t flags = 0;
    if (c->faults[BD_C1_LINE_ERROR] > 0) {
        c->faults[BD_C1_LINE_ERROR]--;
        flags = 0x40;
    }
    c->out.push_back(out_packet{std::move(raw), flags});
}

// The sheet under way is finished (attached copier): kept in the record, written as a file when
// the copier writes them.
void sheet_done(bd_copier1 *c)
{
    bd_copier1::sheet_record r{1469598103934665603ull, {}};
    uint32_t plane = c->line_bytes * c->lines;
    for (size_t i = 0; i < c->sheet.size(); i++) {
        r.hash = (r.hash ^ c->sheet[i]) * 1099511628211ull;
        if (plane && i % plane == 0)
            r.sums.push_back(0);
        if (plane)
            r.sums.back() += c->sheet[i];
    }
    c->printed.push_back(r);
    if (!c->out_dir.empty()) {
        if (!c->job)
            c->job = bd_copier_next_job();
        bd_copier_file_sheet(c->out_dir.c_str(), c->out_prefix.c_str(), c->job, ++c->job_sheets, 0, c->colour,
                             c->line_bytes, c->lines, c->sheet.data(), c->sheet.size());
    }
    c->sheet.clear();
    c->sheets_run++;
}

void end_run(bd_copier1 *c)
{
    if (c->attached && !c->sheet.empty())
        sheet_done(c);   // a sheet under way comes out with what it has
    if (c->attached)
        c->copies = c->sheets_run, c->sheets += c->sheets_run;
    c->printing = 0;
    c->st[2] &= (uint8_t)~0x80u;
    c->st[3] &= (uint8_t)~0x10u;
    queue(c, frame({64, c->copies}));   // the counter report: sheets counted
}

void status_packet(bd_copier1 *c)
{
    std::vector<uint8_t> raw(BD_C1_STATUS_LEN);
    raw[0] = 17;
    for (int i = 1; i < BD_C1_STATUS_LEN; i++)
        raw[(size_t)i] = (uint8_t)((c->st[i] & 0xFE) | (i + 1 < BD_C1_STATUS_LEN ? 1 : 0));
    queue(c, raw);
    if (c->printing && !c->attached && --c->run_left <= 0)
        end_run(c);   // without an image input a run lasts a few status packets
}

void request(bd_copier1 *c, const std::vector<int> &r)
{
    if (r.empty())
        return;
    if (c->mode_step == 1) {   // the copier mode sequence: status bits, m, m + 32
        c->mode_step = 2;
        return;
    }
    if (c->mode_step == 2) {
        c->mode_value = r[0];
        c->mode_step = 3;
        return;
    }
    if (c->mode_step == 3) {
        if (r[0] == c->mode_value + 32) {
            if (c->mode_value && c->mode <= 0)
                c->job = bd_copier_next_job(), c->job_sheets = 0;   // a new copier job
            c->mode = c->mode_value;
        }
        c->mode_step = 0;
        return;
    }
    switch (r[0]) {
    case 73: c->mode_step = 1; return;
    case 64:
        c->stops++;
        c->print_half = 0;
        if (c->printing)
            end_run(c);
        else
            queue(c, frame({64, 0}));
        return;
    case 72: c->print_half = 1; return;
    case 80:
        if (!c->print_half || r.size() < 6)
            return;
        c->print_half = 0;
        if (c->refuse || c->printing) {
            queue(c, frame({0, 0}));
            return;
        }
        c->prints++;
        c->copies = r[1];
        c->colour = r[3];
        c->planes = bd_copier_colour_planes(r[3]);
        c->passes = c->sheets_run = 0;
        c->plane_fill = 0;
        c->sheet.clear();
        c->printing = 1;
        c->run_left = c->run_length;
        c->st[2] |= 0x80;
        c->st[3] |= 0x10;
        queue(c, frame({80, r[5] ? 8 : 0}));   // raw 161, bit 4 of its second byte: pairing taken
        return;
    case 96:
        if (r.size() >= 3 && r[1] == 1 && r[2] == 31) {
            c->scans++;
            queue(c, frame({96, 0}));
        }
        return;
    default: return;
    }
}

// Byte level.  A packet from the card ends with the byte whose bit 0 is clear; the copier sends
// what it has queued (else, once connected, its status) as soon as the card has answered its last
// packets, the line-error flags of a packet with its first byte (bits 8-9 of the board's receive
// word).
void byte_sent(bd_link_peer *p, uint8_t byte)
{
    bd_copier1 *c = (bd_copier1 *)p;
    c->incoming.push_back(byte);
    if (byte & 1)
        return;
    std::vector<uint8_t> raw;
    raw.swap(c->incoming);
    bd_copier1_receive(c, raw.data(), raw.size());
    std::lock_guard<std::mutex> g(c->lock);
    c->awaiting = 0;
}

int next_byte(bd_link_peer *p, uint32_t *byte)
{
    bd_copier1 *c = (bd_copier1 *)p;
    std::lock_guard<std::mutex> g(c->lock);
    if (c->outbox.empty() && !c->awaiting && c->faults[BD_C1_SILENT] <= 0) {
        if (c->out.empty() && c->connected)
            status_packet(c);
        for (const out_packet &o : c->out)
            for (size_t i = 0; i < o.raw.size(); i++)
                c->outbox.push_back(o.raw[i] | (i == 0 && (o.flags & 0x40) ? 0x100u : 0u));
        c->awaiting = !c->out.empty();
        c->out.clear();
    }
    if (c->outbox.empty())
        return 0;
    *byte = c->outbox.front();
    c->outbox.pop_front();
    return 1;
}

// Image data of the run under way: planes of the page's size make a sheet; the run ends with its
// last copy.  Data while no run is under way prints nothing.
void video(void *ctx, const uint8_t *p, size_t n)
{
    bd_copier1 *c = (bd_copier1 *)ctx;
    std::lock_guard<std::mutex> g(c->lock);
    uint32_t plane = c->line_bytes * c->lines;
    while (n && c->printing && plane) {
        size_t k = n < plane - c->plane_fill ? n : plane - c->plane_fill;
        c->sheet.insert(c->sheet.end(), p, p + k);
        p += k, n -= k;
        if ((c->plane_fill += (uint32_t)k) < plane)
            continue;
        c->plane_fill = 0;
        if (++c->passes % c->planes)
            continue;
        sheet_done(c);
        if (c->sheets_run >= c->copies)
            end_run(c);
    }
}

void data(bd_link_peer *p, const uint8_t *bytes, size_t n) { video(p, bytes, n); }

// The card's page mode: a page of these bytes per line and lines starts.
uint32_t page_mode(bd_link_peer *p, uint32_t mode, uint32_t line_bytes, uint32_t lines)
{
    bd_copier1 *c = (bd_copier1 *)p;
    std::lock_guard<std::mutex> g(c->lock);
    if (mode == 1 && line_bytes && lines && (uint64_t)line_bytes * lines < (1u << 30))
        c->line_bytes = line_bytes, c->lines = lines;
    return 0;
}

// The card's link control register.
void control(bd_link_peer *p, uint32_t v) { bd_copier1_reg_write((bd_copier1 *)p, 0, v); }

}  // namespace

bd_copier1 *bd_copier1_create(void)
{
    bd_copier1 *c = new bd_copier1();
    c->link = bd_link_peer{byte_sent, next_byte, data, page_mode, control};
    c->st[1] = 1 << 1;   // copier state 1
    bd_copier1_papers(c, 4, 3);
    bd_copier1_manual_size(c, 210, 297);
    return c;
}

void bd_copier1_destroy(bd_copier1 *c) { delete c; }

void bd_copier1_receive(bd_copier1 *c, const uint8_t *raw, size_t n)
{
    std::lock_guard<std::mutex> g(c->lock);
    std::vector<int> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(raw[i] >> 1);
    c->card.push_back(v);
    c->card_raw0.push_back(n ? raw[0] : -1);
    if (n == 5 && v[0] == 32 && v[1] == 60 && v[2] == 102) {
        c->connected = 1;
        return;
    }
    if (n >= 7 && v[0] == 32 && v[2] == 64 && (v[1] & 16))
        request(c, std::vector<int>(v.begin() + 7, v.end()));
}

int bd_copier1_take(bd_copier1 *c, uint8_t *out, size_t cap, size_t *n, uint32_t *flags)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (c->faults[BD_C1_SILENT] > 0) {
        c->faults[BD_C1_SILENT]--;
        return 0;
    }
    if (c->out.empty() && c->connected) {
        if (c->faults[BD_C1_UNKNOWN] > 0) {
            c->faults[BD_C1_UNKNOWN]--;
            queue(c, frame({120, 0}));
        } else if (c->faults[BD_C1_STOP_PENDING] > 0) {
            c->faults[BD_C1_STOP_PENDING]--;
            queue(c, frame({80, 0}));
        } else {
            status_packet(c);
        }
    }
    if (c->out.empty())
        return 0;
    out_packet p = c->out.front();
    c->out.pop_front();
    *n = p.raw.size();
    for (size_t i = 0; i < p.raw.size() && i < cap; i++)
        out[i] = p.raw[i];
    *flags = p.flags | (c->out.empty() ? 0u : 0x20u);
    return 1;
}

void bd_copier1_flush(bd_copier1 *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->out.clear();
}

void bd_copier1_attach(bd_copier1 *c, bd_board *b)
{
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->attached = 1;
    }
    bd_link_attach(b, &c->link);
    bd_link_video(b, video, c);
}

void bd_copier1_output(bd_copier1 *c, const char *dir, const char *prefix)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->out_dir = dir ? dir : "";
    c->out_prefix = prefix ? prefix : "copier";
}

int bd_copier1_sheets(bd_copier1 *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->sheets;
}

int bd_copier1_sheet(bd_copier1 *c, int i, uint64_t *hash, double *sums, int cap)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (i < 0 || i >= (int)c->printed.size())
        return 0;
    const bd_copier1::sheet_record &r = c->printed[(size_t)i];
    *hash = r.hash;
    for (int k = 0; k < (int)r.sums.size() && k < cap; k++)
        sums[k] = r.sums[(size_t)k];
    return (int)r.sums.size();
}

void bd_copier1_reg_write(bd_copier1 *c, uint32_t r, uint32_t v)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (r >= 4)
        return;
    uint32_t old = c->regs[r];
    c->regs[r] = r == 1 ? old : v;
    if (r == 0 && !(old & 2) && (v & 2)) {   // the card raises its link: start over
        c->out.clear();
        c->outbox.clear();
        c->awaiting = 0;
        c->connected = 0;
        c->mode_step = c->print_half = 0;
        if (c->faults[BD_C1_NO_HELLO] > 0) {
            c->faults[BD_C1_NO_HELLO]--;
            c->connected = 1;
        } else {
            queue(c, frame({1, 0}));
        }
    }
}

uint32_t bd_copier1_reg_read(bd_copier1 *c, uint32_t r)
{
    std::lock_guard<std::mutex> g(c->lock);
    return r < 4 ? c->regs[r] : 0;
}

void bd_copier1_set(bd_copier1 *c, int byte, uint8_t mask, int on)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (byte < 1 || byte >= BD_C1_STATUS_LEN)
        return;
    c->st[byte] = on ? (uint8_t)(c->st[byte] | mask) : (uint8_t)(c->st[byte] & ~mask);
}

uint8_t bd_copier1_get(bd_copier1 *c, int byte)
{
    std::lock_guard<std::mutex> g(c->lock);
    return byte >= 1 && byte < BD_C1_STATUS_LEN ? c->st[byte] : 0;
}

void bd_copier1_papers(bd_copier1 *c, int upper, int lower)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->st[4] = (uint8_t)((upper & 63) << 1);
    c->st[5] = (uint8_t)((lower & 63) << 1);
}

void bd_copier1_manual_size(bd_copier1 *c, int width_mm, int height_mm)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->st[6] = (uint8_t)((width_mm & 127) << 1);
    c->st[7] = (uint8_t)(((width_mm >> 7) & 127) << 1);
    c->st[8] = (uint8_t)((height_mm & 127) << 1);
    c->st[9] = (uint8_t)(((height_mm >> 7) & 127) << 1);
}

void bd_copier1_fault(bd_copier1 *c, int kind, int count)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (kind >= 1 && kind <= 5)
        c->faults[kind] = count;
}

void bd_copier1_run_length(bd_copier1 *c, int status_packets)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->run_length = status_packets;
}

void bd_copier1_refuse_print(bd_copier1 *c, int on)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->refuse = on;
}

int bd_copier1_count(bd_copier1 *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return (int)c->card.size();
}

int bd_copier1_nth(bd_copier1 *c, int i, int *values, int cap)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (i < 0 || i >= (int)c->card.size())
        return 0;
    const std::vector<int> &v = c->card[(size_t)i];
    for (int k = 0; k < (int)v.size() && k < cap; k++)
        values[k] = v[(size_t)k];
    return (int)v.size();
}

int bd_copier1_nth_raw(bd_copier1 *c, int i)
{
    std::lock_guard<std::mutex> g(c->lock);
    return i >= 0 && i < (int)c->card_raw0.size() ? c->card_raw0[(size_t)i] : -1;
}

int bd_copier1_mode(bd_copier1 *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->mode;
}

int bd_copier1_printing(bd_copier1 *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->printing;
}

int bd_copier1_prints(bd_copier1 *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->prints;
}

int bd_copier1_scans(bd_copier1 *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->scans;
}

int bd_copier1_stops(bd_copier1 *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->stops;
}

int bd_copier1_connected(bd_copier1 *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->connected;
}
