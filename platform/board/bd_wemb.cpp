// The earlier six-ink inkjet engine of boards of type 512 (docs/simulated-card.md section 22).
//
// It sits behind the parallel port of the board: the port's registers (bd_parport.cpp) carry the
// direction changes and the status bytes, and the engine adds its own registers beside them:
//   3            set-up bits (error diffusion on or off, the x divisor in bits 1-4)
//   7            bit 5: the engine is attached
//   14-20        error-diffusion set-up values, recorded
//   21, 22, 23   RAM number, index, value: a write to 23 stores the value in that RAM entry
// and answers the link negotiation: writing register 2 with low nibble 8 sets register 4 bit 2,
// then low nibble 0x0d sets bit 3; low nibble 0 clears both.
//
// Data reaches the engine through the transfer engine as byte-packed blocks handed over at an odd
// address (the block's address plus 1): LE16 payload length, two zero bytes, the payload, zero
// bytes to a multiple of 4, a four-byte trailer.  A payload "?" and an ink tag is a raster header:
// its trailer holds LE16 dot count, 0x09, 0x00, and that many data bytes follow.  Any other payload
// is a command; the status request makes the engine send one status record (a big-endian 16-bit
// length counting itself, then the items) on the reverse channel and ask for the reverse direction.
#include "platform/board/bd_wemb.h"

#include "platform/board/bd_engine_sim.h"

#include <cstring>

struct bd_wemb {
    int attached = 1;
    uint32_t reg[24] = {};
    uint32_t negotiated = 0;      // register 4 bits 2 and 3
    uint8_t ram[14][256] = {};    // RAMs 16-29
    std::string items;
    bd_wemb_capture cap{};
};

namespace {

const uint32_t XFER_DONE = 1u << 26;
const char TAGS[] = "CDMNYK";

bd_wemb *engine(bd_board *b)
{
    if (b->cfg.type != 512)
        return nullptr;
    if (!b->wemb)
        b->wemb = new bd_wemb();
    return b->wemb;
}

void push_bytes(bd_board *b, const uint8_t *p, size_t n)
{
    b->port.printer.insert(b->port.printer.end(), p, p + n);
    b->port.link_ev |= 0x10u;   // the printer asks for the reverse direction
}

// An engine with nothing to report stays silent.
void push_record(bd_board *b, bd_wemb *e)
{
    if (e->items.empty())
        return;
    size_t n = e->items.size() + 2;
    if (n > 0xffff)
        n = 0xffff;
    std::vector<uint8_t> r{(uint8_t)(n >> 8), (uint8_t)n};
    r.insert(r.end(), e->items.begin(), e->items.begin() + (long)(n - 2));
    push_bytes(b, r.data(), r.size());
}

// The blocks of one transfer, one after the other; anything that does not frame ends the parse.
void blocks(bd_board *b, bd_wemb *e, const uint8_t *p, size_t n)
{
    size_t at = 0;
    while (at < n) {
        if (n - at < 4) {
            e->cap.bad_blocks++;
            return;
        }
        size_t len = p[at] | p[at + 1] << 8, padded = (4 + len + 3) & ~(size_t)3;
        if (p[at + 2] || p[at + 3] || padded + 4 > n - at) {
            e->cap.bad_blocks++;
            return;
        }
        const uint8_t *pay = p + at + 4, *trailer = p + at + padded;
        at += padded + 4;
        if (len == 2 && pay[0] == '?') {
            const char *t = pay[1] ? strchr(TAGS, pay[1]) : nullptr;
            size_t dots = trailer[0] | trailer[1] << 8;
            if (!t || trailer[2] != 9 || trailer[3] || dots > n - at) {
                e->cap.bad_blocks++;
                return;
            }
            e->cap.rows[t - TAGS].emplace_back(p + at, p + at + dots);
            e->cap.dots.push_back((uint32_t)dots);
            at += dots;
            continue;
        }
        if (trailer[0] || trailer[1] || trailer[2] || trailer[3])
            e->cap.bad_blocks++;
        std::vector<uint8_t> c(pay, pay + len);
        if (len > 9 && c[0] == 0x1b && c[1] == '[' && c[2] == 'K' && c[6] == 0x1e && !memcmp(&c[9], "SSR=", 4))
            push_record(b, e);
        e->cap.commands.push_back(std::move(c));
    }
}

}  // namespace

int bd_wemb_reg_l(bd_board *b, uint32_t r)
{
    return b->cfg.type == 512 && (r == 3 || r == 7 || (r >= 14 && r <= 23));
}

uint32_t bd_wemb_read_l(bd_board *b, uint32_t r)
{
    bd_wemb *e = engine(b);
    if (r == 7)
        return (e->reg[7] & ~0x20u) | (e->attached ? 0x20u : 0u);
    return e->reg[r];
}

void bd_wemb_write_l(bd_board *b, uint32_t r, uint32_t v)
{
    bd_wemb *e = engine(b);
    e->reg[r] = v;
    if (r == 23 && e->reg[21] >= 16 && e->reg[21] <= 29)
        e->ram[e->reg[21] - 16][e->reg[22] & 0xffu] = (uint8_t)v;
}

// Register 2 goes on to the port; the engine watches it for the negotiation.
void bd_wemb_port_write_l(bd_board *b, uint32_t r, uint32_t v)
{
    bd_wemb *e = r == 2 ? engine(b) : nullptr;
    if (!e)
        return;
    if ((v & 0xfu) == 0)
        e->negotiated = 0;
    else if ((v & 0xfu) == 8 && e->attached)
        e->negotiated |= 4u;
    else if ((v & 0xfu) == 0xd && (e->negotiated & 4u))
        e->negotiated |= 8u;
}

uint32_t bd_wemb_port_bits_l(bd_board *b, uint32_t r)
{
    return r == 4 && b->cfg.type == 512 && b->wemb ? b->wemb->negotiated : 0;
}

int bd_wemb_transfer_l(bd_board *b, uint32_t address, uint32_t control)
{
    bd_wemb *e = engine(b);
    if (!e || !(address & 1u))
        return 0;
    uint32_t n = control & 0xffffffu, start = address - 1;
    if ((uint64_t)start + n > b->cfg.memory) {
        b->regs[BD_W_XFER] |= 1u << 25;
        return 1;
    }
    if (n)
        blocks(b, e, b->mem + start, n);
    b->regs[BD_W_XFER] |= XFER_DONE;
    return 1;
}

void bd_wemb_free(bd_board *b)
{
    delete b->wemb;
    b->wemb = nullptr;
}

void bd_wemb_set_attached(bd_board *b, int on)
{
    bd_engine_change(b, engine, [&](bd_wemb &e) {
        e.attached = on;
        if (!on)
            e.negotiated = 0;
    });
}

void bd_wemb_set_status(bd_board *b, const std::string &items)
{
    bd_engine_change(b, engine, [&](bd_wemb &e) {
        e.items = items;
        push_record(b, &e);
    });
}

void bd_wemb_push_status(bd_board *b, const uint8_t *bytes, size_t n)
{
    bd_engine_change(b, engine, [&](bd_wemb &) { push_bytes(b, bytes, n); });
}

bd_wemb_capture bd_wemb_take(bd_board *b) { return bd_engine_take(b, engine); }

std::vector<uint8_t> bd_wemb_ram(bd_board *b, int r)
{
    bd_guard g(b);
    bd_wemb *e = engine(b);
    if (!e || r < 16 || r > 29)
        return {};
    return std::vector<uint8_t>(e->ram[r - 16], e->ram[r - 16] + 256);
}

uint32_t bd_wemb_reg(bd_board *b, uint32_t r)
{
    bd_guard g(b);
    if (r == 2 || r == 4)
        return bd_read32_l(b, BD_CARD_REGS + 4 * r);
    return bd_wemb_reg_l(b, r) ? bd_wemb_read_l(b, r) : 0;
}
