// The six-ink inkjet engine of boards of type 520 (docs/simulated-card.md section 20).
//
// Card registers 0-7 are the engine link (mode requests, acknowledge and ready bits, link state,
// attached bit); registers 0x200000-0x20cfff hold the engine's three line buffers and its command
// area, one byte per word; registers 0x300000-0x33ffff its working memory.  The transfer engine
// sends downloads here (a single byte lane of each word when the control word names one lane), and
// the engine's status records go back one byte at a time through the status window with transfer
// status bit 24.
#include "platform/board/bd_inkjet.h"

#include "platform/board/bd_engine_sim.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace {

const uint32_t LINE_BASE = 0x200000u, LINE_END = 0x20d000u, COMMAND_AREA = 0x20c000u;
const uint32_t WORK_BASE = 0x300000u, WORK_END = 0x340000u;
const uint32_t SEGMENT = 1730u, BUFFER_WORDS = 0x4000u, DATA_WORDS = 1728u;
const uint32_t BYTE_READY = 1u << 24, XFER_DONE = 1u << 26;

}  // namespace

struct bd_ink {
    int attached = 1, busy = 0;
    int mode = 0;                 // the link mode reached (0 or 5)
    uint32_t link_ack = 0;        // register 1 bits 0 and 2
    std::vector<uint32_t> line = std::vector<uint32_t>(LINE_END - LINE_BASE);
    std::vector<uint32_t> work = std::vector<uint32_t>(WORK_END - WORK_BASE);
    std::string items;
    std::deque<uint8_t> reverse;  // status bytes not yet on the link
    // Raster data per engine buffer and ink until the buffer is printed.
    std::vector<uint8_t> raster[2][6];
    int raster_rev[2][6] = {};
    std::vector<uint8_t> raster_thr[2][6];
    std::vector<uint8_t> pending_threshold;
    bd_ink_capture cap{};
};

namespace {

bd_ink *engine(bd_board *b)
{
    if (b->cfg.type != 520)
        return nullptr;
    if (!b->ink)
        b->ink = new bd_ink();
    return b->ink;
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

void push_record(bd_ink *e)
{
    size_t n = e->items.size() + 2;
    if (n > 0xffff)
        n = 0xffff;
    e->reverse.push_back((uint8_t)(n >> 8));
    e->reverse.push_back((uint8_t)n);
    e->reverse.insert(e->reverse.end(), e->items.begin(), e->items.begin() + (long)(n - 2));
}

// A command from the command area: kept, and a status request answers with a record.
void run_command(bd_ink *e, uint32_t length)
{
    if (length > BUFFER_WORDS)
        length = BUFFER_WORDS;
    std::vector<uint8_t> c(length);
    for (uint32_t i = 0; i < length; i++)
        c[i] = (uint8_t)e->line[COMMAND_AREA - LINE_BASE + i];
    if (c.size() >= 9 && c[0] == 0x1b && c[1] == '[' && c[2] == 'K' && c[5] == 0x1e)
        push_record(e);
    e->cap.commands.push_back(std::move(c));
}

void print_line(bd_ink *e, int buffer)
{
    bd_ink_line l{};
    l.buffer = buffer;
    for (int k = 0; k < 6; k++) {
        if (!e->raster[buffer][k].empty()) {
            l.ink[k] = std::move(e->raster[buffer][k]);
            l.reverse[k] = e->raster_rev[buffer][k];
            l.threshold[k] = std::move(e->raster_thr[buffer][k]);
        } else {
            const uint32_t *w = &e->line[(uint32_t)buffer * BUFFER_WORDS + SEGMENT * (uint32_t)k + 2];
            l.ink[k].resize(DATA_WORDS);
            for (uint32_t i = 0; i < DATA_WORDS; i++)
                l.ink[k][i] = (uint8_t)w[i];
        }
        e->raster[buffer][k].clear();
        e->raster_thr[buffer][k].clear();
    }
    e->cap.lines.push_back(std::move(l));
}

// One raster lane: header (kind, LE24 n + 8, LE32 source, LE32 engine address), n values.
void raster_lane(bd_ink *e, const uint8_t *p, size_t n)
{
    uint32_t count = (p[1] | p[2] << 8 | (uint32_t)p[3] << 16), dst = le32(p + 8);
    int rev = p[0] == 2, buffer = (int)(dst >> 16);
    uint32_t off = (dst & 0xffffu) - (rev ? 6916u : 8u);
    if (count < 8 || buffer > 1 || off % 6920u || off / 6920u > 5 || count - 8 > n - 12) {
        e->cap.bad_downloads++;
        return;
    }
    int k = (int)(off / 6920u);
    std::vector<uint8_t> v(p + 12, p + 12 + (count - 8));
    if (rev)
        std::reverse(v.begin(), v.end());
    e->raster[buffer][k] = std::move(v);
    e->raster_rev[buffer][k] = rev;
    e->raster_thr[buffer][k] = std::move(e->pending_threshold);
    e->pending_threshold.clear();
    e->cap.raster_downloads++;
}

void download(bd_ink *e, const uint8_t *p, size_t n)
{
    if (n >= 12 && p[0] == 4 && p[1] == 8) {
        uint32_t where = le32(p + 4), length = le32(p + 8);
        if (where == 0x30000u)
            run_command(e, length);
        else if ((where == 0 || where == 0x10000u) && length == 6u * SEGMENT)
            print_line(e, (int)(where >> 16));
        else
            e->cap.bad_downloads++;
    } else if (n >= 68 && p[0] == 6 && p[1] == 0x40) {
        e->pending_threshold.assign(p + 4, p + 68);
        e->cap.thresholds.emplace_back(p + 4, p + 68);
    } else if (n >= 1796 && p[0] == 5 && p[2] == 7) {
        e->cap.masks.emplace_back(p + 4, p + 1796);
    } else if (n >= 12 && (p[0] == 1 || p[0] == 2)) {
        raster_lane(e, p, n);
    } else {
        e->cap.bad_downloads++;
    }
}

}  // namespace

int bd_ink_reg_l(bd_board *b, uint32_t r)
{
    return b->cfg.type == 520 && (r < 8 || (r >= LINE_BASE && r < LINE_END) || (r >= WORK_BASE && r < WORK_END));
}

uint32_t bd_ink_read_l(bd_board *b, uint32_t r)
{
    bd_ink *e = engine(b);
    if (r >= LINE_BASE && r < LINE_END)
        return e->line[r - LINE_BASE];
    if (r >= WORK_BASE && r < WORK_END)
        return e->work[r - WORK_BASE];
    switch (r) {
    case 1: return e->link_ack | (e->busy ? 0u : 2u);
    case 5: return (b->card_regs[5] & ~0x700u) | (e->mode == 5 ? 0x100u : 0u);
    case 6: return (b->card_regs[6] & ~0x20u) | (e->attached ? 0x20u : 0u);
    default: return b->card_regs[r];
    }
}

// Register 0: bits 0-3 request a link mode, the strobe (bit 4) makes the engine take it; modes 0
// and 5 are reached at once (acknowledge bits 0 and 2), others never.
void bd_ink_write_l(bd_board *b, uint32_t r, uint32_t v)
{
    bd_ink *e = engine(b);
    if (r >= LINE_BASE && r < LINE_END) {
        e->line[r - LINE_BASE] = v;
        return;
    }
    if (r >= WORK_BASE && r < WORK_END) {
        e->work[r - WORK_BASE] = v;
        return;
    }
    if (r == 0) {
        uint32_t mode = v & 0xfu;
        if (!(v & 0x10u))
            e->link_ack = 0;
        else if (mode == 0 || mode == 5)
            e->mode = (int)mode, e->link_ack = 5;
    }
    if (r != 1 && r != 5 && r != 6)
        b->card_regs[r] = v;
}

// Transfer engine data: one lane of count words when the control word names exactly one of lanes
// 0-3 in bits 24-27, else count bytes.
int bd_ink_transfer_l(bd_board *b, uint32_t address, uint32_t control)
{
    bd_ink *e = engine(b);
    if (!e)
        return 0;
    uint32_t n = control & 0xffffffu, lanes = (control >> 24) & 0xfu;
    int lane = lanes == 1 ? 0 : lanes == 2 ? 1 : lanes == 4 ? 2 : lanes == 8 ? 3 : -1;
    uint64_t bytes = lane < 0 ? n : 4ull * n;
    if ((uint64_t)address + bytes > b->cfg.memory) {
        b->regs[BD_W_XFER] |= 1u << 25;
        return 1;
    }
    std::vector<uint8_t> data(n);
    for (uint32_t i = 0; i < n; i++)
        data[i] = lane < 0 ? b->mem[address + i] : b->mem[address + 4 * i + (uint32_t)lane];
    if (n)
        download(e, data.data(), n);
    b->regs[BD_W_XFER] |= XFER_DONE;
    return 1;
}

int bd_ink_has_work_l(bd_board *b)
{
    return b->ink && !b->ink->reverse.empty() && b->ink->attached && !(b->regs[BD_W_XFER] & BYTE_READY);
}

// The next status byte goes into the status window once the last one was taken.
int bd_ink_step_l(bd_board *b)
{
    if (!bd_ink_has_work_l(b))
        return 0;
    b->status_byte = b->ink->reverse.front();
    b->ink->reverse.pop_front();
    b->regs[BD_W_XFER] |= BYTE_READY;
    return 1;
}

void bd_ink_free(bd_board *b)
{
    delete b->ink;
    b->ink = nullptr;
}

void bd_ink_set_attached(bd_board *b, int on)
{
    bd_engine_change(b, engine, [&](bd_ink &e) { e.attached = on; });
}

void bd_ink_set_busy(bd_board *b, int on)
{
    bd_engine_change(b, engine, [&](bd_ink &e) { e.busy = on; });
}

void bd_ink_set_status(bd_board *b, const std::string &items)
{
    bd_engine_change(b, engine, [&](bd_ink &e) {
        e.items = items;
        push_record(&e);
    });
}

void bd_ink_push_status(bd_board *b, const uint8_t *bytes, size_t n)
{
    bd_engine_change(b, engine, [&](bd_ink &e) { e.reverse.insert(e.reverse.end(), bytes, bytes + n); });
}

bd_ink_capture bd_ink_take(bd_board *b) { return bd_engine_take(b, engine); }

uint32_t bd_ink_reg(bd_board *b, uint32_t r)
{
    bd_guard g(b);
    return bd_ink_reg_l(b, r) ? bd_ink_read_l(b, r) : 0;
}
