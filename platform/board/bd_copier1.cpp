// The simulated copier in first-generation mode (bd_copier1.h).
#include "platform/board/bd_copier1.h"

#include <deque>
#include <mutex>
#include <vector>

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

void end_run(bd_copier1 *c)
{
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
    if (c->printing && --c->run_left <= 0)
        end_run(c);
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
        if (r[0] == c->mode_value + 32)
            c->mode = c->mode_value;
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

}  // namespace

bd_copier1 *bd_copier1_create(void)
{
    bd_copier1 *c = new bd_copier1();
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

void bd_copier1_reg_write(bd_copier1 *c, uint32_t r, uint32_t v)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (r >= 4)
        return;
    uint32_t old = c->regs[r];
    c->regs[r] = r == 1 ? old : v;
    if (r == 0 && !(old & 2) && (v & 2)) {   // the card raises its link: start over
        c->out.clear();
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
