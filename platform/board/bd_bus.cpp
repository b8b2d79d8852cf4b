// The board's bus resource: register window with its side effects, PCI configuration and its
// mirror, reset, memory configuration, interrupt summaries and the views of the resource.
#include "platform/board/bd_private.h"
#include "platform/win32/w32_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

const uint32_t PCI_VENDOR = 0x1DA2u;

// Bits of the register window that clear when 1 is written to them.
uint32_t w1c_mask(uint32_t word)
{
    switch (word) {
    case BD_W_EVENT: case BD_W_AUX: case BD_W_XFER: case BD_W_QEV: return 0xffffffffu;
    case BD_W_QSTAT: return 0x64640000u;   // stalled, target pending, held of both queues
    default: return 0;
    }
}

int valid_type(int t)
{
    switch (t) {
    case 512: case 513: case 514: case 515: case 516: case 517: case 518: case 519:
    case 520: case 521: case 522: case 523: return 1;
    default: return 0;
    }
}

// Word 206: the memory configuration that makes the window exactly the fitted size.
uint32_t offered_memory_config(uint32_t size)
{
    int log = 0;
    while ((1u << log) < size)
        log++;
    int sum = log - 15;
    int a = sum > 7 ? 7 : sum;
    return ((uint32_t)a << 26) | ((uint32_t)(sum - a) << 29) | 0x80u;
}

void pci_init(bd_board *b)
{
    uint32_t dw[64] = {};
    dw[0] = PCI_VENDOR | (2u << 16);
    if (b->cfg.revision_byte >= 0)
        dw[0] = (dw[0] & 0xff00ffffu) | ((uint32_t)(b->cfg.revision_byte & 0xff) << 16);
    dw[1] = 0x02000006u;
    dw[2] = 0x04800001u;
    dw[4] = 0;
    dw[11] = (uint32_t)b->cfg.type << 16;
    dw[14] = offered_memory_config(b->cfg.memory);
    dw[15] = 0x0100u | 11u;
    memcpy(b->pci, dw, 256);
}

int pci_readonly_dword(uint32_t i) { return i == 0 || i == 2 || i == 11 || i == 14; }

void pci_store(bd_board *b, uint32_t off, uint8_t v)
{
    if (!pci_readonly_dword(off / 4))
        b->pci[off] = v;
}

uint32_t pci_dword(bd_board *b, uint32_t i)
{
    uint32_t v;
    memcpy(&v, b->pci + 4 * i, 4);
    return v;
}

// Words 192-255 mirror the 256 bytes of configuration; the words above them are plain storage.
int pci_mirror(uint32_t word) { return word >= BD_W_PCI && word < BD_W_PCI + 64; }

int memory_enabled(bd_board *b) { return (pci_dword(b, 1) & 2u) != 0; }

// Status bits of summaries 7, 8 and 9: bit g set when group g reports in the summary's range.
const uint32_t SUM_RANGE[3] = {0x000000ffu, 0x00ffff00u, 0xff000000u};

uint32_t summary_status(bd_board *b, int s)
{
    uint32_t st = 0;
    for (int g = 0; g < 16; g++)
        if (b->regs[16 * g + 2] & b->regs[16 * g + 3] & SUM_RANGE[s])
            st |= 1u << g;
    return st;
}

void write_reg_window(bd_board *b, uint32_t word, uint32_t v)
{
    uint32_t *r = b->regs;
    if (pci_mirror(word)) {
        for (int k = 0; k < 4; k++)
            pci_store(b, 4 * (word - BD_W_PCI) + k, (uint8_t)(v >> (8 * k)));
        return;
    }
    uint32_t w1c = w1c_mask(word);
    if (w1c) {
        r[word] &= ~(v & w1c);
        if (word == BD_W_XFER)
            bd_wide_acknowledged_l(b, v & w1c);
        if (word == BD_W_QSTAT)   // a released hold lets the queue go on (an idle card thread
            bd_queues_update_l(b);  // is woken as the lock is let go: bd_lock)
        return;
    }
    if (bd_wide_reg_write_l(b, word, v))
        return;
    switch (word) {
    case BD_W_CFGCTL: r[word] = v; bd_fpga_ctl_write_l(b, v); return;
    case BD_W_PT_CMD: bd_pt_command_l(b, v); return;
    case BD_W_XFER_CTL: bd_xfer_ctl_write_l(b, v); return;
    case BD_W_RESET:
        if ((v & 0x8000u) || v == 0x2ffeu || v == 0x2fffu)
            bd_reset_l(b, (int)(v & 1u));
        r[word] = v;
        bd_queues_update_l(b);
        return;
    case BD_W_SUM7: case BD_W_SUM8: case BD_W_SUM9: r[word] = v & 0xffffu; return;
    case BD_W_FPGA: return;
    case BD_W_Q0 + 3: bd_target_write_l(b, 0, v); return;
    case BD_W_Q0 + 8: bd_target_write_l(b, 1, v); return;
    default: r[word] = v;
    }
    if (word == BD_W_QCTL || (word >= BD_W_Q0 && word < BD_W_Q0 + 10))
        bd_queues_update_l(b);
}

uint32_t read_reg_word(bd_board *b, uint32_t word)
{
    switch (word) {
    case BD_W_PT_STAT:
        if (b->faults.hold_translation)
            return (b->faults.hold_translation & 0xfffff000u) | 0x40u | (b->regs[word] & 0x30u);
        return b->regs[word];
    case BD_W_SUM7: case BD_W_SUM8: case BD_W_SUM9:
        return (summary_status(b, (int)(word - BD_W_SUM7)) << 16) | (b->regs[word] & 0xffffu);
    case BD_W_FPGA:
        return ((uint32_t)b->fpga.nstatus << 31) | ((uint32_t)b->fpga.done << 30);
    default:
        if (pci_mirror(word))
            return pci_dword(b, word - BD_W_PCI);
        return b->regs[word];
    }
}

// A stuck bit reads its stuck value whatever was written or computed.
uint32_t read_reg_window(bd_board *b, uint32_t word)
{
    uint32_t v = read_reg_word(b, word);
    if (b->faults.stuck_mask && word == b->faults.stuck_word)
        v = (v & ~b->faults.stuck_mask) | (b->faults.stuck_value & b->faults.stuck_mask);
    return v;
}

// Views of the bus resource, by base address.  Every register access looks its view up, so the
// lookup takes no lock: a view is published by its base (after its board) and withdrawn by its
// base first; mapping and unmapping take the lock.
struct view_rec {
    std::atomic<uintptr_t> base{0};
    std::atomic<bd_board *> board{nullptr};
    void clear(void)
    {
        base.store(0, std::memory_order_release);
        board.store(nullptr, std::memory_order_release);
    }
};
std::mutex view_lock;
view_rec views[32];

}  // namespace

bd_board *bd_create(const bd_config *cfg)
{
    if (!cfg || !valid_type(cfg->type) || cfg->memory < 0x100000u || cfg->memory > BD_CARD_MEMORY_MAX ||
        (cfg->memory & (cfg->memory - 1)))
        return nullptr;
    int fd = memfd_create("board-memory", 0);
    if (fd < 0)
        return nullptr;
    void *m = MAP_FAILED;
    if (ftruncate(fd, cfg->memory) == 0)
        m = mmap(nullptr, cfg->memory, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    bd_board *b = new bd_board();
    b->cfg = *cfg;
    b->memfd = fd;
    b->mem = (uint8_t *)m;
    bd_faults_default(&b->faults);
    pci_init(b);
    bd_reset_l(b, 1);
    return b;
}

void bd_destroy(bd_board *b)
{
    if (!b)
        return;
    bd_run_free(b, 0);
    bd_wide_forget(b);
    {
        std::lock_guard<std::mutex> g(view_lock);
        for (auto &v : views)
            if (v.board.load() == b) {
                void *base = (void *)v.base.load();
                v.clear();
                mmap((char *)base + BD_CARD_MEMORY, BD_CARD_MEMORY_MAX, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
                VirtualFree(base, 0, MEM_RELEASE);
            }
    }
    munmap(b->mem, b->cfg.memory);
    close(b->memfd);
    bd_td_free(b);
    bd_ink_free(b);
    bd_wemb_free(b);
    delete b;
}

const bd_config *bd_board_config(const bd_board *b) { return &b->cfg; }

// Reset: the register window (but not the configuration) goes back to zero, engines stop.
void bd_reset_l(bd_board *b, int fpga_too)
{
    uint32_t id = fpga_too ? 0 : b->card_regs[BD_R_FPGA_ID];
    memset(b->regs, 0, sizeof b->regs);
    memset(b->pt_loaded, 0, sizeof b->pt_loaded);
    memset(b->card_regs, 0, sizeof b->card_regs);
    b->passes_owed = 0;
    for (int i = 0; i < 256; i++)
        b->link_lut[i] = (uint8_t)i;
    b->link_lut_moved = 0;
    b->block_loaded = 0;
    bd_tlb_flush_l(b);
    b->q[0] = bd_queue{};
    b->q[1] = bd_queue{};
    b->scan_wait = -1;
    b->xfer_busy = 0;
    b->tx_pending = 0;
    b->port_enable = 0;
    b->status_byte = 0;
    if (fpga_too)
        bd_fpga_clear_l(b);
    b->card_regs[BD_R_FPGA_ID] = id;
    bd_parport_reset_l(b);
    if (b->peer)
        b->card_regs[BD_R_LINK_STATE] = 1;
    memset(b->seen, 0, sizeof b->seen);
    b->link_seen = 0;
    b->line = 0;
}

uint32_t bd_window_size_l(bd_board *b)
{
    uint32_t w16 = b->regs[BD_W_MEM16], w20 = b->regs[BD_W_MEM20];
    if (!(w16 & 0x1000u))
        return 0;
    uint32_t shift = ((w20 >> 26) & 7u) + ((w20 >> 29) & 7u) + 12u;
    uint64_t size = (uint64_t)4 << shift;
    if (b->regs[BD_W_MEM17] & 1u)
        size *= 2;
    if (w16 & 0x800u)
        size *= 2;
    return size > BD_CARD_MEMORY_MAX ? BD_CARD_MEMORY_MAX : (uint32_t)size;
}

uint32_t bd_read32_l(bd_board *b, uint32_t off)
{
    if (!memory_enabled(b) || (off & 3u))
        return 0;
    uint32_t tv;
    if (bd_td_read_l(b, off, &tv))
        return tv;
    if (off < BD_REG_WINDOW)
        return read_reg_window(b, off / 4);
    if (off >= BD_PT_PAGES && off < BD_PT_PAGES + 64)
        return b->pt_pages[(off - BD_PT_PAGES) / 4];
    if (off >= BD_CARD_REGS && off < BD_CARD_REGS + 1024) {
        return bd_card_reg_read_l(b, (off - BD_CARD_REGS) / 4);
    }
    if (off >= BD_CARD_REGS && off < BD_CARD_MEMORY && bd_link_lut_reg(b, (off - BD_CARD_REGS) / 4))
        return b->link_lut[(off - BD_CARD_REGS) / 4 - 256];
    if (off >= BD_CARD_REGS && off < BD_CARD_MEMORY && bd_ink_reg_l(b, (off - BD_CARD_REGS) / 4))
        return bd_ink_read_l(b, (off - BD_CARD_REGS) / 4);
    if (off >= BD_CARD_MEMORY && off < BD_CARD_MEMORY + BD_CARD_MEMORY_MAX) {
        uint32_t v;
        memcpy(&v, b->mem + ((off - BD_CARD_MEMORY) & (b->cfg.memory - 1)), 4);
        return v;
    }
    if (off == BD_STATUS_WINDOW)
        return b->status_byte;
    return 0;
}

void bd_write32_l(bd_board *b, uint32_t off, uint32_t v)
{
    if (!memory_enabled(b) || (off & 3u) || bd_td_write_l(b, off, v))
        return;
    if (off < BD_REG_WINDOW) {
        write_reg_window(b, off / 4, v);
    } else if (off >= BD_PT_PAGES && off < BD_PT_PAGES + 64) {
        b->pt_pages[(off - BD_PT_PAGES) / 4] = v;
    } else if (off >= BD_CARD_REGS && off < BD_CARD_REGS + 1024) {
        uint32_t r = (off - BD_CARD_REGS) / 4;
        if (!bd_fpga_clock_reg_l(b, r))
            bd_link_reg_write_l(b, r, v);
    } else if (off >= BD_CARD_MEMORY && off < BD_CARD_MEMORY + BD_CARD_MEMORY_MAX) {
        memcpy(b->mem + ((off - BD_CARD_MEMORY) & (b->cfg.memory - 1)), &v, 4);
    } else if (off >= BD_CARD_REGS && bd_ink_reg_l(b, (off - BD_CARD_REGS) / 4)) {
        bd_ink_write_l(b, (off - BD_CARD_REGS) / 4, v);
    } else if (off >= BD_CARD_REGS && off < BD_CARD_MEMORY && bd_link_lut_reg(b, (off - BD_CARD_REGS) / 4)) {
        uint32_t i = (off - BD_CARD_REGS) / 4 - 256;
        b->link_lut_moved += (b->link_lut[i] == i) - ((uint8_t)v == i);
        b->link_lut[i] = (uint8_t)v;
    }
}

int bd_link_lut_reg(const bd_board *b, uint32_t r)
{
    int copier = b->cfg.type == 517 || b->cfg.type == 518 || b->cfg.type == 523;
    return copier && r >= 256 && r < 512;
}

// ---- Accesses that do not wait for the card thread ----

namespace {

int queue_word(uint32_t off, uint32_t k)
{
    return off == 4 * (BD_W_Q0 + k) ? 0 : off == 4 * (BD_W_Q0 + 5 + k) ? 1 : -1;
}

}  // namespace

void bd_fast_refresh_l(bd_board *b)
{
    const bd_faults &f = b->faults;
    int stuck = f.stuck_mask && f.stuck_word >= BD_W_Q0 && f.stuck_word < BD_W_Q0 + 10;
    b->fast_ok.store(b->running && !b->trace && !b->td && !stuck && memory_enabled(b), std::memory_order_release);
    for (int q = 0; q < 2; q++)
        b->done_mirror[q].store(b->regs[BD_W_Q0 + 5 * q + 2], std::memory_order_release);
}

void bd_apply_posted_l(bd_board *b)
{
    uint32_t m = b->posted.exchange(0);
    for (int q = 0; q < 2; q++)
        if (m & (1u << q))
            write_reg_window(b, BD_W_Q0 + 5 * q + 1, b->posted_seq[q].load());
}

// A write of a queue's write sequence while the card thread is in a unit: posted, applied by the
// card thread when the unit ends, or here when it has ended meanwhile (the card may have looked
// for posts before this one arrived).  1 when the write was taken.
static int post_write(bd_board *b, uint32_t off, uint32_t v)
{
    int q = queue_word(off, 1);
    if (q < 0 || !b->fast_ok.load(std::memory_order_acquire) || !b->in_unit.load())
        return 0;
    if (auto hook = b->before_post.load(std::memory_order_acquire))
        hook(b->hook_ctx.load(std::memory_order_acquire));
    b->posted_seq[q].store(v);
    b->posted.fetch_or(1u << q);
    if (!b->in_unit.load())
        bd_lock_access(b);   // applies it
    return 1;
}

// Reads change no state of the card, so they only deliver an announcement left over from before.
// The completed sequences of a free-running board are read from their mirrors: the card thread
// delivers left-over announcements itself.
static uint32_t read32_held(bd_board *b, bd_lock &g, uint32_t off)
{
    uint32_t v = bd_read32_l(b, off);
    if (b->refire)
        bd_after(b, g);
    return v;
}

uint32_t bd_read32(bd_board *b, uint32_t off)
{
    int q = queue_word(off, 2);
    if (q >= 0 && b->fast_ok.load(std::memory_order_acquire))
        return b->done_mirror[q].load(std::memory_order_acquire);
    bd_lock g = bd_lock_access(b);
    return read32_held(b, g, off);
}

// A configuration clock changes nothing that interrupts: only an announcement left over from
// before is delivered after it (an FPGA load is a million such writes).
static void write32_held(bd_board *b, bd_lock &g, uint32_t off, uint32_t v)
{
    if (b->trace)
        b->trace(b->trace_ctx, off, v, 4);
    if (off >= BD_CARD_REGS && off < BD_CARD_REGS + 1024 && !(off & 3u) && memory_enabled(b) &&
        bd_fpga_clock_reg_l(b, (off - BD_CARD_REGS) / 4)) {
        if (b->refire)
            bd_after(b, g);
        return;
    }
    bd_write32_l(b, off, v);
    bd_after(b, g);
}

void bd_write32(bd_board *b, uint32_t off, uint32_t v)
{
    if (post_write(b, off, v))
        return;
    bd_lock g = bd_lock_access(b);
    write32_held(b, g, off, v);
}

// The accesses of a run, each as bd_write32 and bd_read32 make it alone (the status is no
// completed sequence, whose read would take the mirror, and the clocks no write sequence, which
// could be posted), under one hold of the lock.
uint32_t bd_clock_run(bd_board *b, uint32_t clock_off, uint32_t status_off, uint32_t mask, const uint8_t *bytes,
                      uint32_t n)
{
    bd_lock g = bd_lock_access(b);
    // An untraced run of clocks from card register 0 into the configuration device, its status
    // read from the FPGA status word, takes whole bytes at once where the device allows
    // (bd_fpga_clock_byte_l): the eight reads of such a byte would each see what the read before
    // the byte sees, since nothing they show changes; so does the read after it.
    int direct = !b->trace && !b->refire && !b->td && memory_enabled(b) && clock_off == BD_CARD_REGS &&
                 status_off == 4 * BD_W_FPGA;
    int status = -1;   // the status test as the last read showed it, while only whole bytes went in
    for (uint32_t i = 0; i < n; i++) {
        if (direct && status < 0)
            status = (read32_held(b, g, status_off) & mask) != 0;
        if (direct && status && bd_fpga_clock_byte_l(b, bytes[i]))
            continue;
        status = -1;
        for (uint32_t k = 0; k < 8; k++) {
            uint32_t v = (uint32_t)bytes[i] >> k;
            write32_held(b, g, clock_off + 4 * v, 4 * v);
            if (!(read32_held(b, g, status_off) & mask))
                return 8 * i + k;
        }
    }
    return 8 * n;
}

// Byte access: the FPGA port and its enable, the status window, else a byte of the word.
static uint8_t read8_held(bd_board *b, bd_lock &g, uint32_t off)
{
    uint8_t v;
    if (off == BD_CARD_REGS && b->port_enable && memory_enabled(b))
        v = bd_fpga_port_read_l(b);
    else if (memory_enabled(b) && bd_td_read8_l(b, off, &v))
        (void)0;   // the test design's byte, or a byte of faulty memory
    else if (off == BD_PORT_ENABLE)
        v = b->port_enable;
    else
        v = (uint8_t)(bd_read32_l(b, off & ~3u) >> (8 * (off & 3u)));
    if (b->refire)
        bd_after(b, g);
    return v;
}

uint8_t bd_read8(bd_board *b, uint32_t off)
{
    bd_lock g = bd_lock_access(b);
    return read8_held(b, g, off);
}

// As a configuration clock, a write to the FPGA port or its enable only delivers an announcement
// left over from before.
static void write8_held(bd_board *b, bd_lock &g, uint32_t off, uint8_t v)
{
    if (b->trace)
        b->trace(b->trace_ctx, off, v, 1);
    if (!memory_enabled(b)) {
    } else if (!(off == BD_CARD_REGS && b->port_enable) && bd_td_write8_l(b, off, v)) {
    } else if ((off == BD_CARD_REGS && b->port_enable) || off == BD_PORT_ENABLE) {
        if (off == BD_PORT_ENABLE)
            b->port_enable = v & 1u;
        else
            bd_fpga_port_write_l(b, v);
        if (b->refire)
            bd_after(b, g);
        return;
    } else if (off >= BD_CARD_MEMORY && off < BD_CARD_MEMORY + BD_CARD_MEMORY_MAX) {
        b->mem[(off - BD_CARD_MEMORY) & (b->cfg.memory - 1)] = v;
    } else if (off < BD_REG_WINDOW) {
        uint32_t word = off / 4, sh = 8 * (off & 3u);
        uint32_t old = pci_mirror(word) ? pci_dword(b, word - BD_W_PCI) : b->regs[word];
        if (w1c_mask(word))
            old = 0;
        write_reg_window(b, word, (old & ~(0xffu << sh)) | ((uint32_t)v << sh));
    }
    bd_after(b, g);
}

void bd_write8(bd_board *b, uint32_t off, uint8_t v)
{
    bd_lock g = bd_lock_access(b);
    write8_held(b, g, off, v);
}

// One bit of a port run as the two writes and the read reach an enabled FPGA port: the device's
// own steps, with the writes traced.
static uint8_t port_bit_direct(bd_board *b, uint8_t low, uint8_t high)
{
    if (b->trace)
        b->trace(b->trace_ctx, BD_CARD_REGS, low, 1);
    bd_fpga_port_write_l(b, low);
    uint8_t s = bd_fpga_port_read_l(b);
    if (b->trace)
        b->trace(b->trace_ctx, BD_CARD_REGS, high, 1);
    bd_fpga_port_write_l(b, high);
    return s;
}

// The accesses of a run, each as bd_write8 and bd_read8 make it alone, under one hold of the lock.
// While the port is enabled on a board whose memory is and no interrupt is owed, every access of
// the run reaches the configuration device and nothing else, and none of the three changes while
// the lock is held: the device is then driven directly.
uint32_t bd_port_run(bd_board *b, uint32_t port_off, uint32_t status_off, const bd_port_bits *bits,
                     const uint8_t *bytes, uint32_t n)
{
    bd_lock g = bd_lock_access(b);
    int direct = port_off == BD_CARD_REGS && status_off == BD_CARD_REGS && b->port_enable && memory_enabled(b) &&
                 !b->refire;
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t k = 0; k < 8; k++) {
            uint8_t d = (uint8_t)(((bytes[i] >> k) & 1u) << bits->data_shift), s;
            if (direct) {
                s = port_bit_direct(b, d | bits->held, d | bits->held | bits->clock);
            } else {
                write8_held(b, g, port_off, d | bits->held);
                s = read8_held(b, g, status_off);
                write8_held(b, g, port_off, d | bits->held | bits->clock);
            }
            if (!(s & bits->ready))
                return 8 * i + k;
        }
    return 8 * n;
}

uint8_t *bd_card_memory(bd_board *b, uint32_t *size)
{
    if (size)
        *size = b->cfg.memory;
    return b->mem;
}

uint32_t bd_window_size(bd_board *b)
{
    bd_guard g(b);
    return bd_window_size_l(b);
}

uint32_t bd_pci_read(bd_board *b, uint32_t off, void *buf, uint32_t n)
{
    bd_guard g(b);
    if (off >= 256)
        return 0;
    if (n > 256 - off)
        n = 256 - off;
    memcpy(buf, b->pci + off, n);
    return n;
}

uint32_t bd_pci_write(bd_board *b, uint32_t off, const void *buf, uint32_t n)
{
    bd_guard g(b);
    if (off >= 256)
        return 0;
    if (n > 256 - off)
        n = 256 - off;
    if (b->faults.pci_write_limit >= 0 && n > (uint32_t)b->faults.pci_write_limit)
        n = (uint32_t)b->faults.pci_write_limit;
    for (uint32_t i = 0; i < n; i++)
        pci_store(b, off + i, ((const uint8_t *)buf)[i]);
    return n;
}

// Interrupts.  The line is high while the master enable is set and some summary has a status bit
// that is enabled.  The handler is told when the line rises and when a new status bit of a
// reporting group appears while it is high.
int bd_irq_update_l(bd_board *b)
{
    // Board event bit 24 follows the link status and enable.
    int port = bd_parport_reg(b, BD_R_LINK_STATUS);
    uint32_t link = port ? bd_parport_event_l(b)
                         : bd_card_reg_read_l(b, BD_R_LINK_STATUS) & b->card_regs[BD_R_LINK_EN] & 0xffu;
    b->regs[BD_W_EVENT] = (b->regs[BD_W_EVENT] & ~BD_EV_LINK) | (link ? BD_EV_LINK : 0);
    // The link's bits share one event bit: one that rises while another still holds it up (the
    // interrupt routine read the status just before and acknowledges only what it read) is
    // announced on its own, or it would wait unseen for an event of another kind.
    uint32_t link_new = port ? 0 : link & ~b->link_seen;
    b->link_seen = link;
    int refire = b->refire;
    b->refire = 0;
    uint32_t master = b->regs[BD_W_QCTL] & 2u;
    if (!master && !b->line)
        return 0;
    // One pass over the groups: what each reports (its status and enable bits inside the ranges
    // of the summaries that enable the group), whether that is new, and the line.
    uint32_t sum7 = master ? b->regs[BD_W_SUM7] : 0, sum8 = master ? b->regs[BD_W_SUM8] : 0,
             sum9 = master ? b->regs[BD_W_SUM9] : 0, any = 0, fresh = 0, pend0 = 0;
    for (int g = 0; g < 16; g++) {
        uint32_t st = b->regs[16 * g + 2] & b->regs[16 * g + 3];
        if (!(st | b->seen[g]))   // most groups: nothing reported now or before
            continue;
        uint32_t pend = st & ((SUM_RANGE[0] & (0u - ((sum7 >> g) & 1u))) | (SUM_RANGE[1] & (0u - ((sum8 >> g) & 1u))) |
                              (SUM_RANGE[2] & (0u - ((sum9 >> g) & 1u))));
        fresh |= pend & ~b->seen[g];
        b->seen[g] = pend;
        any |= pend;
        if (g == BD_W_EVENT / 16)
            pend0 = pend;
    }
    int line = any != 0;
    int fire = fresh || (line && (!b->line || refire || (link_new && (pend0 & BD_EV_LINK))));
    b->line = line;
    return fire;
}

void bd_after(bd_board *b, std::unique_lock<std::mutex> &g)
{
    bd_fast_refresh_l(b);
    if (!bd_irq_update_l(b))
        return;
    if (b->delivering) {
        b->redeliver = 1;
        return;
    }
    b->delivering = 1;
    b->deliverer = std::this_thread::get_id();
    for (int round = 0; round < 8; round++) {
        void (*h)(void *) = b->irq;
        void *ctx = b->irq_ctx;
        b->irq_count++;
        b->redeliver = 0;
        g.unlock();
        if (h)
            h(ctx);
        bd_lock_counted(b, g);
        if (!b->redeliver)
            break;
    }
    b->refire = b->redeliver;   // bounded, so a handler that keeps raising status cannot spin here
    b->delivering = 0;
    b->deliverer = std::thread::id();
    bd_notify_all(b);
}

// A handler being called on another thread finishes before the new one is set, so the caller
// may free the old context afterwards.
void bd_set_irq(bd_board *b, void (*handler)(void *), void *ctx)
{
    bd_lock g = bd_lock_access(b);
    while (b->delivering && b->deliverer != std::this_thread::get_id())
        b->cv.wait(g);
    b->irq = handler;
    b->irq_ctx = ctx;
}

int bd_irq_line(bd_board *b)
{
    bd_guard g(b);
    bd_irq_update_l(b);
    return b->line;
}

uint32_t bd_irq_count(bd_board *b)
{
    bd_guard g(b);
    return b->irq_count;
}

void bd_faults_default(bd_faults *f)
{
    *f = bd_faults{};
    f->nstatus_drop_at = -1;
    f->stall_at[0] = f->stall_at[1] = -1;
    f->pci_write_limit = -1;
}

void bd_set_faults(bd_board *b, const bd_faults *f)
{
    bd_lock g = bd_lock_access(b);
    b->faults = *f;
    bd_notify_all(b);
    bd_after(b, g);
}

uint32_t bd_fpga_loads(bd_board *b)
{
    bd_guard g(b);
    return b->fpga_loads;
}

void *bd_view_map(bd_board *b, void *wished)
{
    uintptr_t a = (uintptr_t)wished;
    if (!a || (a & (BD_CARD_MEMORY - 1)))
        return nullptr;
    std::lock_guard<std::mutex> g(view_lock);
    view_rec *slot = nullptr;
    for (auto &v : views)
        if (!v.base.load()) {
            slot = &v;
            break;
        }
    if (!slot || VirtualAlloc(wished, BD_BAR_SIZE, MEM_RESERVE, PAGE_NOACCESS) != wished)
        return nullptr;
    // Card memory repeats through its window, so a window larger than the memory aliases.
    for (uint32_t o = 0; o < BD_CARD_MEMORY_MAX; o += b->cfg.memory)
        if (mmap((char *)wished + BD_CARD_MEMORY + o, b->cfg.memory, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, b->memfd, 0) == MAP_FAILED)
            abort();
    slot->board.store(b, std::memory_order_release);
    slot->base.store(a, std::memory_order_release);
    return wished;
}

int bd_view_unmap(void *view)
{
    std::lock_guard<std::mutex> g(view_lock);
    for (auto &v : views)
        if (v.base.load() && v.base.load() == (uintptr_t)view) {
            v.clear();
            mmap((char *)view + BD_CARD_MEMORY, BD_CARD_MEMORY_MAX, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
            VirtualFree(view, 0, MEM_RELEASE);
            return 1;
        }
    return 0;
}

bd_board *bd_view_find(const void *addr, uint32_t *off)
{
    uintptr_t a = (uintptr_t)addr;
    for (auto &v : views) {
        uintptr_t base = v.base.load(std::memory_order_acquire);
        if (base && a >= base && a - base < BD_BAR_SIZE) {
            if (off)
                *off = (uint32_t)(a - base);
            return v.board.load(std::memory_order_acquire);
        }
    }
    return nullptr;
}

void bd_setup_standalone(bd_board *b, uint32_t view)
{
    bd_set_word(b, BD_W_RESET, 0x2ffeu);
    bd_set_word(b, BD_W_RESET, 0);
    bd_set_word(b, BD_W_VIEW, view);
    bd_set_word(b, BD_W_MEM16, 0x2039fb82u);
    bd_set_word(b, BD_W_MEM20, bd_word(b, 206) & ~0x7fu);
}
