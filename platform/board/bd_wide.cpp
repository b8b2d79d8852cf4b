// The wide-format printer of board 514 and the two entries its line pipeline uses
// (docs/simulated-card.md section 11c).
//
// The printer is a link peer: the transfer engine's bytes are recorded as they arrive.  Its status
// bytes go back through the status window: while it has bytes to send it raises transfer status
// bit 30 (reverse ready); a write of n | 0x3000000 to register-window offset 0x0A0 is a reverse
// transfer of one byte: the byte lands in status window byte 0 and bit 24 (byte ready) rises.
// Bit 30 rises again for the next byte once the driver has acknowledged it.
#include "platform/board/board.h"
#include "platform/board/bd_private.h"

#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace {

const uint32_t REVERSE_READY = 1u << 30, BYTE_READY = 1u << 24;
const uint32_t REVERSE_XFER_WORD = 0x0A0 / 4;

struct wide_state {
    std::deque<uint8_t> status;   // bytes the printer still has to send
    int reverse_pending = 0;      // bit 30 raised and not yet answered by a reverse transfer
};

std::mutex table_lock;
std::map<const bd_board *, wide_state> &table()
{
    static std::map<const bd_board *, wide_state> t;
    return t;
}

wide_state *state_of(const bd_board *b)
{
    auto it = table().find(b);
    return it == table().end() ? nullptr : &it->second;
}

void offer_next_l(bd_board *b, wide_state *s)
{
    if (!s->status.empty() && !s->reverse_pending) {
        s->reverse_pending = 1;
        b->regs[BD_W_XFER] |= REVERSE_READY;
    }
}

int read_bytes(bd_board *b, uint32_t addr, std::vector<uint8_t> &buf, uint32_t n)
{
    buf.assign(n, 0);
    int r = bd_span_check_l(b, addr, n, 0);
    return r != BD_DMA_OK || !n ? r : bd_dma_read_l(b, addr, buf.data(), n);
}

}  // namespace

struct bd_wide_printer {
    bd_link_peer link;
    std::mutex lock;
    std::vector<uint8_t> received;
};

static void wide_data(bd_link_peer *peer, const uint8_t *p, size_t n)
{
    bd_wide_printer *w = (bd_wide_printer *)peer;
    std::lock_guard<std::mutex> g(w->lock);
    w->received.insert(w->received.end(), p, p + n);
}

bd_wide_printer *bd_wide_create(void)
{
    bd_wide_printer *w = new bd_wide_printer();
    w->link.data = wide_data;
    return w;
}

void bd_wide_destroy(bd_wide_printer *w) { delete w; }

bd_link_peer *bd_wide_link(bd_wide_printer *w) { return &w->link; }

size_t bd_wide_received(bd_wide_printer *w, uint8_t *out, size_t cap)
{
    std::lock_guard<std::mutex> g(w->lock);
    size_t n = w->received.size() < cap ? w->received.size() : cap;
    for (size_t i = 0; out && i < n; i++)
        out[i] = w->received[i];
    return w->received.size();
}

void bd_wide_status(bd_board *b, const uint8_t *bytes, size_t n)
{
    bd_lock g = bd_lock_access(b);
    {
        std::lock_guard<std::mutex> t(table_lock);
        wide_state &s = table()[b];
        s.status.insert(s.status.end(), bytes, bytes + n);
        offer_next_l(b, &s);
    }
    bd_after(b, g);
}

void bd_wide_forget(bd_board *b)
{
    std::lock_guard<std::mutex> t(table_lock);
    table().erase(b);
}

int bd_wide_reg_write_l(bd_board *b, uint32_t word, uint32_t v)
{
    if (b->cfg.type != 514 || word != REVERSE_XFER_WORD)
        return 0;
    std::lock_guard<std::mutex> t(table_lock);
    wide_state *s = state_of(b);
    if ((v & 0x3000000u) != 0x3000000u || (v & 0xffffu) != 1 || !s || s->status.empty())
        return 1;   // nothing to read back: the driver's timer ends the collection
    b->status_byte = s->status.front();
    s->status.pop_front();
    b->regs[BD_W_XFER] |= BYTE_READY;
    return 1;
}

void bd_wide_acknowledged_l(bd_board *b, uint32_t bits)
{
    if (b->cfg.type != 514 || !(bits & REVERSE_READY))
        return;
    std::lock_guard<std::mutex> t(table_lock);
    wide_state *s = state_of(b);
    if (!s)
        return;
    s->reverse_pending = 0;
    offer_next_l(b, s);
}

// Channel gather: byte 4i of the source goes to destination byte i.
int bd_wide_gather_l(bd_board *b, const uint32_t *e, uint32_t count)
{
    if (e[1] != 0xcd0000c0u || e[3] != 0xe400304du)
        return -1;
    if (e[4] != 0xe40030c0u)
        return BD_BAD_ENTRY;
    std::lock_guard<std::recursive_mutex> g(bd_frame_mutex());
    std::vector<uint8_t> in, out(count);
    int r = read_bytes(b, e[2], in, count ? 4 * (count - 1) + 1 : 0);
    if (r == BD_DMA_OK)
        r = bd_span_check_l(b, e[5], count, 1);
    if (r != BD_DMA_OK || !count)
        return r;
    for (uint32_t i = 0; i < count; i++)
        out[i] = in[4 * (size_t)i];
    return bd_dma_write_l(b, e[5], out.data(), count);
}

// Threshold (opcode 0x70): count bytes at word 2 against the threshold row at word 3, repeated
// every word-4 bytes; bit i of the output at word 5 (most significant first) is 1 when byte i is
// above its threshold.
int bd_wide_threshold_l(bd_board *b, const uint32_t *e)
{
    uint32_t count = e[0] & 0xffffu, cell = e[4];
    if ((e[0] & 0xffff0000u) != 0x70180000u || e[1] != 0xd5c600d0u || cell == 0 || cell > 4096)
        return BD_BAD_ENTRY;
    std::lock_guard<std::recursive_mutex> g(bd_frame_mutex());
    std::vector<uint8_t> in, th, out((count + 7) / 8, 0);
    int r = read_bytes(b, e[2], in, count);
    if (r == BD_DMA_OK)
        r = read_bytes(b, e[3], th, cell);
    if (r == BD_DMA_OK)
        r = bd_span_check_l(b, e[5], out.size(), 1);
    if (r != BD_DMA_OK || !count)
        return r;
    for (uint32_t i = 0; i < count; i++)
        if (in[i] > th[i % cell])
            out[i / 8] |= (uint8_t)(0x80u >> (i % 8));
    return bd_dma_write_l(b, e[5], out.data(), (uint32_t)out.size());
}
