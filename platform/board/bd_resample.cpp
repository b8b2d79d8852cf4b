// The resampling command (opcode 0x50, docs/simulated-card.md 17): n output pixels, each a
// weighted sum of a kernel-sized block of source pixels found through a table of row addresses,
// the block stepping through the source along the transform's first column.
#include "platform/board/bd_command.h"
#include "platform/board/bd_pixels.h"
#include "platform/board/bd_private.h"
#include "platform/board/bd_workers.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace {

int64_t signed24(uint32_t v) { return (int64_t)(int32_t)(v << 8) >> 8; }

// A 24.24 pair (integer word, fraction word) as one value with 24 fraction bits.
int64_t fixed(const uint32_t *w) { return signed24(w[0] & 0xffffffu) * (1 << 24) + (w[1] & 0xffffffu); }

int32_t tap(uint32_t w) { return (int32_t)(w << 12) >> 12; }

uint32_t mul(uint32_t x, uint32_t y) { return (x * y + 127u) / 255u; }

// The card memory window as bd_card_direct_l reads it, taken once per command (the window
// registers do not change while the command runs), so that each word read is a bounds check.
struct direct_window {
    bd_board *b;
    uint32_t base, size;
    uint64_t memory;
    uint8_t *mem;
    explicit direct_window(bd_board *board)
        : b(board), base(board->regs[BD_W_VIEW] + BD_CARD_MEMORY),
          size(board->regs[BD_W_VIEW] ? bd_window_size_l(board) : 0), memory(board->cfg.memory), mem(board->mem)
    {
    }
    // A word the card reads: straight from card memory when it lies there, else by DMA.
    int read_word(uint32_t addr, uint32_t *v) const
    {
        uint32_t d = addr - base;
        if (d < size) {
            uint64_t o = d & (memory - 1), room = memory - o;
            if (room > size - d)
                room = size - d;
            if (room >= 4) {
                memcpy(v, mem + o, 4);
                return BD_DMA_OK;
            }
        }
        return bd_dma_read_l(b, addr, v, 4);
    }
    // The bytes [addr, addr + bytes) straight from card memory when they lie there in one piece,
    // else null.
    const uint8_t *span(uint32_t addr, uint64_t bytes) const
    {
        uint32_t d = addr - base;
        if (d >= size)
            return nullptr;
        uint64_t o = d & (memory - 1), room = memory - o;
        if (room > size - d)
            room = size - d;
        return room >= bytes ? mem + o : nullptr;
    }
};

// Per thread, kept from command to command: the kernel block, its taps, the output.
thread_local std::vector<uint32_t> block_words, out_pixels;
thread_local std::vector<int32_t> taps;

// Pixels per piece when a command's pixels are shared among the pixel workers: a resampled pixel
// costs several times a composited one (its source lies along a turned line of the image), so
// smaller pieces than the compositor's still pay for their hand-over.
const uint32_t SPLIT_GRAIN = 256;

// What a command computes, read once: every thread that takes some of its pixels uses the same.
struct plan {
    const direct_window *win;
    uint32_t table;               // word 3: the row table
    int w, h, shift;
    bool premultiply, copy;
    const int32_t *coef;
    int64_t x, y, t0, t1;
    uint32_t count;
    uint32_t *out;
};

// A read that the pixel workers may not make (outside card memory, so a DMA under the frame lock).
const int NOT_DIRECT = -1;

// A word at addr: with only_direct, from card memory or NOT_DIRECT; else as bd_card_direct_l or
// DMA reads it.
int word_at(const direct_window &win, uint32_t addr, uint32_t *v, bool only_direct)
{
    if (!only_direct)
        return win.read_word(addr, v);
    const uint8_t *p = win.span(addr, 4);
    if (!p)
        return NOT_DIRECT;
    memcpy(v, p, 4);
    return BD_DMA_OK;
}

// The first pixel after i (at most count) whose source row differs from pixel i's: the row of
// pixel k is the integer part of y + k t1, so the change is found by one division rather than
// by stepping.
uint32_t row_change(int64_t y, int64_t t1, uint32_t i, uint32_t count)
{
    int64_t v = y + (int64_t)i * t1, k;
    if (t1 == 0)
        return count;
    if (t1 > 0) {
        int64_t next = ((v >> 24) + 1) * ((int64_t)1 << 24);   // the first value on the next row
        k = (next - y + t1 - 1) / t1;
    } else {
        int64_t here = (v >> 24) * ((int64_t)1 << 24);         // the first value on this row
        k = (y - here) / -t1 + 1;
    }
    return k > (int64_t)count ? count : (uint32_t)k;
}

// Pixels of a one-tap copy per block: the rows a block of pixels meets and the columns it spans
// are known from its ends, so when every such row holds those columns in card memory each pixel
// is one load through a table of row pointers.
const uint32_t COPY_BLOCK = 1024, COPY_ROWS = 2048;

// The rows a block of copied pixels meets: from[k] holds the block's columns of row r_lo + k.
struct copy_rows {
    int64_t r_lo, c_lo;
    const uint8_t *from[COPY_ROWS];
};

// The rows of pixels [lo, hi) (at most COPY_BLOCK) of a copy: 1, or 0 when some row of the block
// does not lie in card memory over the block's columns or shares a byte with [avoid, avoid +
// avoid_bytes).  Only the row table is read.
int copy_rows_of(const plan &pl, uint32_t lo, uint32_t hi, copy_rows *cr, const uint8_t *avoid, uint64_t avoid_bytes)
{
    const direct_window &win = *pl.win;
    int64_t u0 = pl.x + (int64_t)lo * pl.t0, u1 = pl.x + (int64_t)(hi - 1) * pl.t0;
    int64_t v0 = pl.y + (int64_t)lo * pl.t1, v1 = pl.y + (int64_t)(hi - 1) * pl.t1;
    // Source row (v >> 24) + 1 and column u >> 24 (pixel -1 is the row address's word).
    int64_t r_lo = (v0 < v1 ? v0 : v1) >> 24, r_hi = (v0 < v1 ? v1 : v0) >> 24;
    int64_t c_lo = (u0 < u1 ? u0 : u1) >> 24, c_hi = (u0 < u1 ? u1 : u0) >> 24;
    if (r_hi - r_lo >= COPY_ROWS || c_hi - c_lo >= (1 << 20))
        return 0;
    uint32_t rows = (uint32_t)(r_hi - r_lo + 1);
    uint64_t bytes = 4 * (uint64_t)(c_hi - c_lo + 1);
    const uint8_t *table = win.span(pl.table + (uint32_t)(4 * (r_lo + 1)), 4ull * rows);
    if (!table)
        return 0;
    cr->r_lo = r_lo, cr->c_lo = c_lo;
    for (uint32_t k = 0; k < rows; k++) {
        uint32_t row;
        memcpy(&row, table + 4 * k, 4);
        const uint8_t *p = win.span(row + (uint32_t)(4 * (c_lo + 1)), bytes);
        if (!p || (avoid && p < avoid + avoid_bytes && avoid < p + bytes))
            return 0;
        cr->from[k] = p;
    }
    return 1;
}

// Pixels [lo, hi) of a copy into o, each one load through the block's rows.
void copy_gather(const plan &pl, uint32_t lo, uint32_t hi, const copy_rows &cr, uint32_t *o)
{
    int64_t u = pl.x + (int64_t)lo * pl.t0, v = pl.y + (int64_t)lo * pl.t1;
    for (uint32_t i = lo; i < hi; i++, u += pl.t0, v += pl.t1)
        memcpy(&o[i], cr.from[(v >> 24) - cr.r_lo] + 4 * ((u >> 24) - cr.c_lo), 4);
}

// Copy pixels [lo, hi) (at most COPY_BLOCK) into pl.out through row pointers: 1, or 0 (nothing
// read but the row table) as copy_rows_of.
int copy_block(const plan &pl, uint32_t lo, uint32_t hi)
{
    copy_rows cr;
    if (!copy_rows_of(pl, lo, hi, &cr, nullptr, 0))
        return 0;
    copy_gather(pl, lo, hi, cr, pl.out);
    return 1;
}

// A copy of at most this many blocks may be written straight into a destination in card memory.
const uint32_t DIRECT_BLOCKS = 4;

// The rows of each block of a copy written straight into its destination (kept by the command's
// thread from command to command).
struct direct_rows_of_thread {
    copy_rows block[DIRECT_BLOCKS];
};

struct direct_job {
    const plan *pl;
    const copy_rows *rows;   // the command's thread's direct_rows
    uint32_t *dst;
};

// Whole blocks [lo, hi) of a copy into its destination, on whichever thread takes them.
void direct_piece(void *ctx, uint32_t lo, uint32_t hi)
{
    const direct_job *j = (const direct_job *)ctx;
    for (uint32_t at = lo; at < hi; at += COPY_BLOCK)
        copy_gather(*j->pl, at, hi - at < COPY_BLOCK ? hi : at + COPY_BLOCK, j->rows[at / COPY_BLOCK], j->dst);
}

// Output pixels [lo, hi) into pl.out.  With only_direct every read comes from card memory:
// a read that would need DMA stops the run, *stopped = its pixel, NOT_DIRECT.  Else BD_DMA_OK
// or the first read's failure.  Each pixel is computed on its own, so any split of the pixels
// gives the same words.
int resample_run(const plan &pl, uint32_t lo, uint32_t hi, bool only_direct, uint32_t *stopped)
{
    const direct_window &win = *pl.win;
    const int w = pl.w, h = pl.h, shift = pl.shift;
    uint32_t *o = pl.out;
    int r = BD_DMA_OK;
    // The row addresses of the block's rows, read again only when its first row moves.
    uint32_t rows[16];
    int64_t rows_at = INT64_MIN;
    uint32_t i = lo;
    if (pl.copy && bd_pixel_fast)
        for (uint32_t end; i < hi && copy_block(pl, i, end = hi - i < COPY_BLOCK ? hi : i + COPY_BLOCK); i = end)
            ;
    for (; i < hi; i++) {
        int64_t u = pl.x + (int64_t)i * pl.t0, v = pl.y + (int64_t)i * pl.t1;
        int64_t c0 = (u >> 24) - w / 2, r0 = (v >> 24) + 1 - h / 2;
        int64_t acc[4] = {0, 0, 0, 0};
        if (r0 != rows_at) {
            for (int j = 0; j < h && r == BD_DMA_OK; j++)
                r = word_at(win, pl.table + (uint32_t)(4 * (r0 + j)), &rows[j], only_direct);
            rows_at = r == BD_DMA_OK ? r0 : INT64_MIN;
        }
        if (r != BD_DMA_OK)
            break;
        if (pl.copy) {
            // The pixels up to the next row change read the same row at columns that move one way:
            // their span of the row is read in place when it lies in card memory in one piece.
            uint32_t k = row_change(pl.y, pl.t1, i, hi);
            int64_t c_last = ((pl.x + (int64_t)(k - 1) * pl.t0) >> 24) - w / 2;
            uint32_t first = rows[0] + (uint32_t)(4 * (c0 + 1)), last = rows[0] + (uint32_t)(4 * (c_last + 1));
            uint32_t lo_addr = first < last ? first : last, hi_addr = first < last ? last : first;
            // Addresses that wrap past 2^32 between the ends are read one by one.
            int64_t columns = c_last > c0 ? c_last - c0 : c0 - c_last;
            const uint8_t *p = bd_pixel_fast && columns < (1 << 28) && (uint64_t)(hi_addr - lo_addr) == 4 * (uint64_t)columns
                                   ? win.span(lo_addr, (uint64_t)(hi_addr - lo_addr) + 4)
                                   : nullptr;
            if (!p) {
                r = word_at(win, first, &o[i], only_direct);
                if (r != BD_DMA_OK)
                    break;
                continue;
            }
            // Byte offsets from lo_addr, in the 32-bit address arithmetic of the row's words.
            const uint32_t from = rows[0] + (uint32_t)(4 * (1 - w / 2)) - lo_addr;
            int64_t uk = u;
            for (; i < k; i++, uk += pl.t0)
                memcpy(&o[i], p + (uint32_t)(from + 4 * (uint32_t)(uk >> 24)), 4);
            i--;
            continue;
        }
        for (int j = 0; j < h && r == BD_DMA_OK; j++) {
            uint32_t row = rows[j];
            for (int grp = 0; grp < w && r == BD_DMA_OK; grp++) {
                uint32_t p;
                r = word_at(win, row + (uint32_t)(4 * (c0 + grp + 1)), &p, only_direct);
                uint32_t a = p >> 24;
                for (int k = 0; k < 4; k++) {
                    uint32_t c = (p >> (8 * k)) & 0xffu;
                    if (pl.premultiply && k < 3)
                        c = mul(c, a);
                    acc[k] += (int64_t)pl.coef[(size_t)(grp * h + j)] * c;
                }
            }
        }
        if (r != BD_DMA_OK)
            break;
        uint32_t px = 0;
        for (int k = 0; k < 4; k++) {
            int64_t c = (acc[k] + ((int64_t)1 << (shift - 1))) >> shift;
            px |= (uint32_t)(c < 0 ? 0 : c > 255 ? 255 : c) << (8 * k);
        }
        o[i] = px;
    }
    if (r == NOT_DIRECT)
        *stopped = i;
    return r;
}

// A command's pixels on whichever thread takes them, from card memory only; the first pixel any
// piece could not take so is kept, and the command's thread computes from there on by DMA.
struct split_job {
    const plan *pl;
    std::atomic<uint32_t> redo;
};

void split_piece(void *ctx, uint32_t lo, uint32_t hi)
{
    split_job *j = (split_job *)ctx;
    uint32_t stopped = hi;
    if (resample_run(*j->pl, lo, hi, true, &stopped) == BD_DMA_OK)
        return;
    uint32_t seen = j->redo.load(std::memory_order_relaxed);
    while (stopped < seen && !j->redo.compare_exchange_weak(seen, stopped, std::memory_order_relaxed))
        ;
}

}  // namespace

int bd_resample_l(bd_board *b, const uint32_t *e)
{
    std::lock_guard<std::recursive_mutex> g(bd_frame_mutex());
    uint32_t count = (e[0] & BD_CMD_LONG) ? b->card_regs[BD_REG_COUNT] : (e[0] & BD_CMD_COUNT);
    uint32_t ctl = e[1];
    int w = (int)((ctl >> 12) & 15u) + 1, h = (int)((ctl >> 8) & 15u) + 1;
    if ((e[0] & 0xff10ffffu & ~BD_CMD_COUNT & ~BD_CMD_LONG) != 0x50100000u || (ctl & ~0xff00u) != 0xefef0080u ||
        count > BD_CMD_MAX_COUNT)
        return BD_BAD_ENTRY;
    int premultiply = (e[0] & 0x200000u) != 0;
    std::vector<uint32_t> &block = block_words;
    block.resize(12 + (size_t)(w * h));
    int r = bd_dma_read_l(b, e[2], block.data(), 4 * (uint32_t)block.size());
    if (r != BD_DMA_OK)
        return r;
    int shift = 26 - 2 * (int)(block[0] >> 24);
    if (shift < 12 || (int)((block[12] >> 24) & 0xffu) != w * h - 1)
        return BD_BAD_ENTRY;
    // Taps in snake order: group g (a column of h values), odd groups running backwards.
    std::vector<int32_t> &coef = taps;
    coef.resize((size_t)(w * h));
    uint32_t at = 12;
    for (int grp = 0; grp < w; grp++)
        for (int j = 0; j < h; j++) {
            int in_group = grp % 2 == 0 ? j : h - 1 - j;
            coef[(size_t)(grp * h + in_group)] = tap(block[at++]);
        }
    std::vector<uint32_t> &out = out_pixels;
    out.resize(count);
    const direct_window win(b);
    plan pl{&win, e[3], w, h, shift, premultiply != 0, false, coef.data(),
            fixed(&block[0]), fixed(&block[2]), fixed(&block[4]), fixed(&block[6]), count, out.data()};
    // One tap of weight one on plain colour: each output pixel is its source pixel.
    pl.copy = w == 1 && h == 1 && !premultiply && coef[0] == (int32_t)1 << shift;
    // A copy whose every row lies in card memory apart from a destination in card memory is
    // written there straight: its rows are all found before the first pixel is written, so
    // nothing can fail after.
    if (pl.copy && bd_pixel_fast && count && count <= DIRECT_BLOCKS * COPY_BLOCK) {
        uint8_t *dst = bd_card_direct_l(b, e[5], 4ull * count);
        copy_rows *direct_rows = bd_thread_own<direct_rows_of_thread>().block;
        bool found = dst && ((uintptr_t)dst & 3) == 0;
        for (uint32_t at = 0; found && at < count; at += COPY_BLOCK)
            found = copy_rows_of(pl, at, count - at < COPY_BLOCK ? count : at + COPY_BLOCK, &direct_rows[at / COPY_BLOCK],
                                 dst, 4ull * count);
        if (found) {
            direct_job j{&pl, direct_rows, (uint32_t *)dst};
            bd_par_for(count, COPY_BLOCK, direct_piece, &j);
            return BD_DMA_OK;
        }
    }
    // The output is computed whole before it is written, so a failed read leaves the destination
    // as it was.  Pixels whose reads all lie in card memory may be shared among the pixel workers;
    // from the first that needs DMA on, the command's thread goes on alone.
    uint32_t from = 0;
    if (bd_pixel_fast && count) {
        split_job j{&pl, {count}};
        bd_par_for(count, SPLIT_GRAIN, split_piece, &j);
        from = j.redo.load(std::memory_order_relaxed);
    }
    if (from < count && (r = resample_run(pl, from, count, false, nullptr)) != BD_DMA_OK)
        return r;
    if (!count)
        return BD_DMA_OK;
    r = bd_span_check_l(b, e[5], 4ull * count, 1);
    return r != BD_DMA_OK ? r : bd_dma_write_l(b, e[5], out.data(), 4 * count);
}
