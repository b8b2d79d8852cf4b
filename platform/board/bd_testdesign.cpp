// The card's test design and the line faults (docs/simulated-card.md section 19).
//
// The test design is recognised by its identifier: register 11 shows the hash of the test design's
// stream once the FPGA has completed it.  While it is loaded, the link window (card registers) is
// the test design's: link words 0-7 below, everything else reads 0.  The line faults apply whether
// or not the test design is loaded.
#include "platform/board/bd_testdesign.h"
#include "platform/board/bd_private.h"

#include <cstring>
#include <mutex>

struct bd_td {
    bd_line_faults f;
    uint32_t loads;          // FPGA loads when the state below was made
    uint32_t word[8];        // link words as written
    uint32_t we;             // last value written to link word 7
    uint32_t be;             // byte-enable answer (link word 4 bits 12-13)
    int clock;               // last value of the video clock (link word 5 bit 3)
    uint32_t clk_en, data_en;// link word 4 bits 4 and 5 as the last clock pulse latched them
    int ready;               // a video byte waits (V_RDY*)
    uint8_t pending, received;
    uint32_t drive;          // interrupt lines driven (link word 4 bits 11-13)
};

namespace {

const uint32_t GEN_MASK = 0xC0FFFFu;
const uint8_t HEADER[12] = {'P', 'F', 'T', 'E', 'S', 'T', 'D', 'E', 'S', 'I', 'G', 'N'};

uint32_t design_size(int type) { return (type == 515 || type == 520) ? 77655u : 46911u; }

uint8_t design_byte(uint32_t i) { return i < sizeof HEADER ? HEADER[i] : (uint8_t)(i * 131u + 7u + (i >> 8)); }

// The identifier register 11 shows once the stream is loaded (the FPGA's hash of its bytes).
uint32_t design_id(int type)
{
    static uint32_t id[2];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int k = 0; k < 2; k++) {
            uint32_t h = 2166136261u, n = k ? 77655u : 46911u;
            for (uint32_t i = 0; i < n; i++)
                h = (h ^ design_byte(i)) * 16777619u;
            id[k] = ((h >> 16) ^ h) & 0xffffu;
        }
    });
    return id[design_size(type) == 77655u];
}

int loaded_l(bd_board *b)
{
    return b->fpga.done && b->card_regs[BD_R_FPGA_ID] == design_id(b->cfg.type);
}

bd_td *td_l(bd_board *b)
{
    if (!b->td)
        b->td = new bd_td{};
    if (b->td->loads != b->fpga_loads) {   // a new configuration starts the design afresh
        bd_line_faults f = b->td->f;
        *b->td = bd_td{};
        b->td->f = f;
        b->td->loads = b->fpga_loads;
    }
    return b->td;
}

uint32_t apply_stuck(const bd_td *t, uint32_t word, uint32_t v)
{
    const bd_line_faults &f = t->f;
    if (f.link_short_bits && word == f.link_short_word && (v & f.link_short_bits))
        v |= f.link_short_bits;
    if (f.link_stuck_mask && word == f.link_stuck_word)
        v = (v & ~f.link_stuck_mask) | (f.link_stuck_value & f.link_stuck_mask);
    return v;
}

// The loop-back plug joins connector outputs to inputs of link word 4: bits 6, 8, 9 and 10 to
// themselves, and bit 10 (ZLV_BI*) also to bit 11.
uint32_t loop_inputs(const bd_td *t)
{
    if (t->f.loop_missing)
        return 0;
    uint32_t out = t->word[4], in = 0;
    const int out_bit[5] = {6, 9, 8, 10, 10}, in_bit[5] = {6, 9, 8, 11, 10};
    for (int p = 0; p < 5; p++)
        if (!(t->f.loop_broken & (1u << p)) && (out & (1u << out_bit[p])))
            in |= 1u << in_bit[p];
    return in;
}

uint32_t lvds_mode(const bd_td *t) { return t->word[6]; }

uint32_t link_read_l(bd_board *b, bd_td *t, uint32_t r)
{
    uint32_t v = 0, mode = lvds_mode(t), vmode = b->regs[32];
    switch (r) {
    case 0: v = t->word[0] & GEN_MASK; break;
    case 7: v = ~t->we & GEN_MASK; break;
    case 1:   // red bits 0-7 (mode 73), green bits 8-15 (mode 146) loop back
        if (mode == 73)
            v = t->word[1] & 0xffu;
        else if (mode == 146)
            v = t->word[1] & 0xff00u;
        break;
    case 2:   // blue bits 0-7 (mode 292); bits 8-15 the last video byte received
        v = (mode == 292 ? t->word[2] & 0xffu : 0) | (uint32_t)t->received << 8;
        break;
    case 4:
        v = loop_inputs(t) | t->be | (t->ready ? 0x20u : 0) | (t->data_en ? 0x10u : 0);
        if (mode == 72)
            v |= t->word[4] & 0x80u;
        break;
    case 5:
        v = t->word[5] & 0x8u;
        if ((vmode & 0x200u) && !(t->word[5] & 0x8u))
            v |= 0x10u;   // VCLK_OUT is the inverse of VCLK_IN
        if ((vmode & 0x100u) && !t->clk_en)
            v |= 0x10u;   // the clock enable as the last pulse latched it, inverted
        if (mode == 72)
            v |= t->word[5] & 0x1u;
        for (int c = 0; c < 3; c++)
            if (!(b->regs[53] & (1u << (c + 4))) && !(t->f.diag_line_dead & (1u << c)))
                v |= 1u << (c + 5);
        break;
    case 6: v = t->word[6]; break;
    default: break;
    }
    return apply_stuck(t, r, v);
}

// The generic bus's interrupt lines: GEN_INT* is a level on board event bit 24 (through link
// status bit 0, enabled), GEN_EXP* and GEN_ERR* set event bits 9 and 2 when driven.
void drive_lines_l(bd_board *b, bd_td *t, uint32_t v)
{
    uint32_t drive = v & 0x3800u;
    if (t->f.gen_irq_dead & 1u)
        drive &= ~0x2000u;
    if (t->f.gen_irq_dead & 2u)
        drive &= ~0x1000u;
    if (t->f.gen_irq_dead & 4u)
        drive &= ~0x800u;
    t->drive = drive;
    if (drive & 0x2000u) {
        b->card_regs[BD_R_LINK_STATUS] |= 1u;
        b->card_regs[BD_R_LINK_EN] |= 1u;
    } else {
        b->card_regs[BD_R_LINK_STATUS] &= ~1u;
    }
    if (drive & 0x1000u)
        b->regs[BD_W_EVENT] |= 0x200u;
    if (drive & 0x800u)
        b->regs[BD_W_EVENT] |= 0x4u;
}

// A rising edge of the video clock latches the clock enable and data enable outputs and, with
// data enable out, takes the waiting byte off the bus.
void clock_l(bd_td *t)
{
    t->clk_en = (t->word[4] >> 4) & 1u;
    t->data_en = (t->word[4] >> 5) & 1u;
    if (t->data_en && t->ready) {
        t->received = (uint8_t)(t->pending & ~t->f.video_data_low);
        t->ready = 0;
    }
}

void link_write_l(bd_board *b, bd_td *t, uint32_t r, uint32_t v)
{
    switch (r) {
    case 0: t->word[0] = v & GEN_MASK; break;
    case 7:
        if (!t->f.gen_we_dead)
            t->we = v;
        break;
    case 4:
        t->word[4] = v;
        drive_lines_l(b, t, v);
        break;
    case 5: {
        int clock = (v >> 3) & 1;
        t->word[5] = v;
        if (clock && !t->clock)
            clock_l(t);
        t->clock = clock;
        break;
    }
    default:
        if (r < 8)
            t->word[r] = v;
        break;
    }
}

uint32_t mem_addr(bd_board *b, uint32_t off)
{
    uint32_t a = (off - BD_CARD_MEMORY) & ~(b->td ? b->td->f.mem_addr_low : 0);
    return a & (b->cfg.memory - 1);
}

int memory_answers_l(bd_board *b)
{
    const bd_line_faults &f = b->td->f;
    return !f.mem_dead && (!f.mem_cas || (int)((b->regs[BD_W_MEM20] >> 7) & 3u) == f.mem_cas);
}

int is_memory(uint32_t off) { return off >= BD_CARD_MEMORY && off < BD_CARD_MEMORY + BD_CARD_MEMORY_MAX; }
int is_link(uint32_t off) { return off >= BD_CARD_REGS && off < BD_CARD_REGS + 1024; }

}  // namespace

// Hooks of the bus accessors: 1 when the access was the test design's or a faulty line's.
int bd_td_read_l(bd_board *b, uint32_t off, uint32_t *v)
{
    if (b->td && is_memory(off)) {
        uint32_t w = 0;
        if (memory_answers_l(b))
            memcpy(&w, b->mem + mem_addr(b, off), 4);
        const bd_line_faults &f = b->td->f;
        *v = (w & ~f.mem_data_mask) | (f.mem_data_value & f.mem_data_mask);
        return 1;
    }
    if (is_link(off) && loaded_l(b)) {
        *v = link_read_l(b, td_l(b), (off - BD_CARD_REGS) / 4);
        return 1;
    }
    return 0;
}

int bd_td_write_l(bd_board *b, uint32_t off, uint32_t v)
{
    if (b->td && is_memory(off)) {
        if (memory_answers_l(b))
            memcpy(b->mem + mem_addr(b, off), &v, 4);
        return 1;
    }
    if (is_link(off) && loaded_l(b)) {
        link_write_l(b, td_l(b), (off - BD_CARD_REGS) / 4, v);
        return 1;
    }
    // Register word 0 bit 11 resets the generic bus (ZAMO_RESET*): its data and write registers
    // clear; the register itself is stored as usual.
    if (off == 0 && (v & 0x800u) && loaded_l(b)) {
        bd_td *t = td_l(b);
        t->word[0] = 0;
        t->we = 0;
        return 0;
    }
    // A one-byte transfer to the video bus: the byte at the card address waits on the bus.
    if (off == 4u * BD_W_XFER_CTL && (v & 0x20000000u) && loaded_l(b)) {
        bd_td *t = td_l(b);
        t->pending = b->mem[b->regs[BD_W_XFER_ADDR] & (b->cfg.memory - 1)];
        t->ready = 1;
        return 1;
    }
    return 0;
}

int bd_td_read8_l(bd_board *b, uint32_t off, uint8_t *v)
{
    if (!(b->td && is_memory(off)) && !(is_link(off) && loaded_l(b)))
        return 0;
    uint32_t w;
    bd_td_read_l(b, off & ~3u, &w);
    *v = (uint8_t)(w >> (8 * (off & 3u)));
    return 1;
}

int bd_td_write8_l(bd_board *b, uint32_t off, uint8_t v)
{
    if (b->td && off < BD_REG_WINDOW && (b->td->f.reg_lane_dead & (1u << (off & 3u))))
        return 1;
    if (b->td && is_memory(off)) {
        if (!(b->td->f.mem_lane_dead & (1u << (off & 3u))) && memory_answers_l(b))
            b->mem[mem_addr(b, off & ~3u) + (off & 3u)] = v;
        return 1;
    }
    if (is_link(off) && loaded_l(b)) {
        bd_td *t = td_l(b);
        // A byte write at link byte 0 or 1 shows which byte enable the bus saw.
        if (!t->f.gen_be_dead && off - BD_CARD_REGS < 2)
            t->be = off == BD_CARD_REGS ? 0x1000u : 0x2000u;
        return 1;
    }
    return 0;
}

void bd_td_free(bd_board *b)
{
    delete b->td;
    b->td = nullptr;
}

void bd_set_line_faults(bd_board *b, const bd_line_faults *f)
{
    bd_guard g(b);
    td_l(b)->f = *f;
}

uint32_t bd_test_design(int type, uint8_t *out, uint32_t room)
{
    uint32_t n = design_size(type);
    if (out && room >= n)
        for (uint32_t i = 0; i < n; i++)
            out[i] = design_byte(i);
    return n;
}

int bd_test_design_loaded(bd_board *b)
{
    bd_guard g(b);
    return loaded_l(b);
}
