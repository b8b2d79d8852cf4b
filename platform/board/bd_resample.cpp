// The resampling command (opcode 0x50, docs/simulated-card.md 17): n output pixels, each a
// weighted sum of a kernel-sized block of source pixels found through a table of row addresses,
// the block stepping through the source along the transform's first column.
#include "platform/board/bd_command.h"
#include "platform/board/bd_pixels.h"
#include "platform/board/bd_private.h"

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
    int64_t x = fixed(&block[0]), y = fixed(&block[2]), t0 = fixed(&block[4]), t1 = fixed(&block[6]);
    std::vector<uint32_t> &out = out_pixels;
    out.resize(count);
    uint32_t *o = out.data();   // read once: stores through it may not alias the vector's words
    // The row addresses of the block's rows, read again only when its first row moves.
    uint32_t rows[16];
    int64_t rows_at = INT64_MIN;
    const direct_window win(b);
    // One tap of weight one on plain colour: each output pixel is its source pixel.
    bool copy = w == 1 && h == 1 && !premultiply && coef[0] == (int32_t)1 << shift;
    for (uint32_t i = 0; i < count; i++) {
        int64_t u = x + (int64_t)i * t0, v = y + (int64_t)i * t1;
        int64_t c0 = (u >> 24) - w / 2, r0 = (v >> 24) + 1 - h / 2;
        int64_t acc[4] = {0, 0, 0, 0};
        if (r0 != rows_at) {
            for (int j = 0; j < h && r == BD_DMA_OK; j++)
                r = win.read_word(e[3] + (uint32_t)(4 * (r0 + j)), &rows[j]);
            rows_at = r == BD_DMA_OK ? r0 : INT64_MIN;
        }
        if (copy) {
            // The pixels up to the next row change read the same row at columns that move one way:
            // their span of the row is read in place when it lies in card memory in one piece.
            uint32_t k = i + 1;
            for (int64_t vk = v + t1; k < count && (vk >> 24) == (v >> 24); vk += t1)
                k++;
            int64_t c_last = ((x + (int64_t)(k - 1) * t0) >> 24) - w / 2;
            uint32_t first = rows[0] + (uint32_t)(4 * (c0 + 1)), last = rows[0] + (uint32_t)(4 * (c_last + 1));
            uint32_t lo = first < last ? first : last, hi = first < last ? last : first;
            // Addresses that wrap past 2^32 between the ends are read one by one.
            int64_t columns = c_last > c0 ? c_last - c0 : c0 - c_last;
            const uint8_t *p = bd_pixel_fast && rows_at == r0 && columns < (1 << 28) && (uint64_t)(hi - lo) == 4 * (uint64_t)columns
                                   ? win.span(lo, (uint64_t)(hi - lo) + 4)
                                   : nullptr;
            if (!p) {
                r = win.read_word(first, &o[i]);
                if (r != BD_DMA_OK)
                    return r;
                continue;
            }
            // Byte offsets from lo, in the 32-bit address arithmetic of the row's words.
            const uint32_t from = rows[0] + (uint32_t)(4 * (1 - w / 2)) - lo;
            int64_t uk = u;
            for (; i < k; i++, uk += t0)
                memcpy(&o[i], p + (uint32_t)(from + 4 * (uint32_t)(uk >> 24)), 4);
            i--;
            continue;
        }
        for (int j = 0; j < h && r == BD_DMA_OK; j++) {
            uint32_t row = rows[j];
            for (int grp = 0; grp < w && r == BD_DMA_OK; grp++) {
                uint32_t p;
                r = win.read_word(row + (uint32_t)(4 * (c0 + grp + 1)), &p);
                uint32_t a = p >> 24;
                for (int k = 0; k < 4; k++) {
                    uint32_t c = (p >> (8 * k)) & 0xffu;
                    if (premultiply && k < 3)
                        c = mul(c, a);
                    acc[k] += (int64_t)coef[(size_t)(grp * h + j)] * c;
                }
            }
        }
        if (r != BD_DMA_OK)
            return r;
        uint32_t px = 0;
        for (int k = 0; k < 4; k++) {
            int64_t c = (acc[k] + ((int64_t)1 << (shift - 1))) >> shift;
            px |= (uint32_t)(c < 0 ? 0 : c > 255 ? 255 : c) << (8 * k);
        }
        o[i] = px;
    }
    if (!count)
        return BD_DMA_OK;
    r = bd_span_check_l(b, e[5], 4ull * count, 1);
    return r != BD_DMA_OK ? r : bd_dma_write_l(b, e[5], out.data(), 4 * count);
}
