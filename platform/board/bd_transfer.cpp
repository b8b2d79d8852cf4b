// Transfers of the pixel engine (docs/simulated-card.md 15.6): word transfers through port words
// (the back end's 0x8d8b8b80, and 0x8d000080 when a port word is given) and the immediate form
// that the filter descriptor uses.  The plain byte, word, repeat and fill transfers stay with the
// queue engine.  Ranges are translated before anything is written, so a retried transfer that
// swizzles a row in place does it once.
#include "platform/board/bd_command.h"
#include "platform/board/bd_pixels.h"
#include "platform/board/bd_private.h"

#include <cstring>
#include <vector>

namespace {

const uint32_t RUN = 1024;

// Bytes per input pixel of a source port word: mode 0x3085 + 8k reads k-byte pixels (0 is 4);
// with bit 15 (0xb085) each input pixel serves two output pixels.
int source_bytes(uint32_t port)
{
    if (!(port & 0x80u))
        return 4;
    if ((port & 0x7fe7u) != BD_PORT_SRC)
        return 0;
    int k = (int)((port >> 3) & 3u);
    return k ? k : 4;
}

// Word 2's low count bytes into word 5.
int immediate(bd_board *b, const uint32_t *e, uint32_t count)
{
    if (e[3] != bd_port(BD_SWIZZLE_SAME, 0, 0, BD_PORT_IMM) ||
        e[4] != bd_port(BD_SWIZZLE_SAME, 0, 0, BD_PORT_IMM_DST) || count < 1 || count > 4)
        return BD_BAD_ENTRY;
    uint8_t v[4] = {(uint8_t)e[2], (uint8_t)(e[2] >> 8), (uint8_t)(e[2] >> 16), (uint8_t)(e[2] >> 24)};
    return bd_dma_write_l(b, e[5], v, count);
}

// Each k-byte input pixel twice (count output pixels from count / 2 input pixels).
int doubled(bd_board *b, const uint32_t *e, uint32_t count, int k, int keep)
{
    uint32_t sp = e[3], dp = e[4], half = (count + 1) / 2;
    // Kept by the thread from command to command.
    thread_local std::vector<uint8_t> in;
    thread_local std::vector<uint32_t> px, old;
    in.resize((size_t)k * half);
    px.resize(count), old.resize(count);
    int r = bd_dma_read_l(b, e[2], in.data(), (uint32_t)in.size());
    if (r == BD_DMA_OK && keep)
        r = bd_dma_read_l(b, e[5], old.data(), 4 * count);
    if (r != BD_DMA_OK)
        return r;
    uint32_t fill_in = b->card_regs[BD_REG_A_FILL], fill_out = b->card_regs[BD_REG_OUT_FILL];
    for (uint32_t i = 0; i < count; i++) {
        uint32_t p = 0;
        for (int j = 0; j < k; j++)
            p |= (uint32_t)in[(size_t)k * (i / 2) + (size_t)j] << (8 * j);
        px[i] = bd_px_port(dp, fill_out, bd_px_port(sp & ~0x8000u, fill_in, p, 0), keep ? old[i] : 0);
    }
    return bd_dma_write_l(b, e[5], px.data(), 4 * count);
}

// Pixels: k-byte input pixels assembled into bytes 0 .. k - 1, then the source port (fill
// register 0x65) and the destination port (fill register 0xb5, keep against the destination).
int pixels(bd_board *b, const uint32_t *e, uint32_t count)
{
    uint32_t sp = e[3], dp = e[4];
    int k = source_bytes(sp);
    if (!k || ((dp & 0x80u) && (dp & 0xffffu) != BD_PORT_DST))
        return BD_BAD_ENTRY;
    int keep = (dp & 0x80u) && (dp & 0xf0000u);
    if ((sp & 0x80u) && (sp & 0x8000u))
        return doubled(b, e, count, k, keep);
    int r = bd_span_check_l(b, e[2], (uint64_t)k * count, 0);
    if (r == BD_DMA_OK)
        r = bd_span_check_l(b, e[5], 4ull * count, 1);
    uint8_t in[4 * RUN];
    uint32_t px[RUN], old[RUN];
    uint32_t fill_in = b->card_regs[BD_REG_A_FILL], fill_out = b->card_regs[BD_REG_OUT_FILL];
    // Whole pixels through ports that change nothing (the back end's line copies): words as they
    // stand, in the same runs.
    int plain = k == 4 && bd_px_port_is_plain(sp) && bd_px_port_is_plain(dp);
    // Whole pixels from card memory to card memory, word-aligned and the two rows apart or one
    // row in place: the ports run from the source row into the destination row, one pass with
    // no copies in between (the runs below give the same words: no run reads what an earlier
    // one wrote).
    if (r == BD_DMA_OK && k == 4 && count && bd_pixel_fast) {
        uint8_t *src = bd_card_direct_l(b, e[2], 4ull * count), *dst = bd_card_direct_l(b, e[5], 4ull * count);
        uint64_t bytes = 4ull * count;
        bool apart = src && dst && (src == dst || src + bytes <= dst || dst + bytes <= src);
        if (apart && ((uintptr_t)src & 3) == 0 && ((uintptr_t)dst & 3) == 0) {
            const uint32_t *from = (const uint32_t *)src;
            uint32_t *to = (uint32_t *)dst;
            if (plain) {
                if (src != dst)
                    memcpy(to, from, bytes);
                return BD_DMA_OK;
            }
            // A port that changes nothing is no pass: the other runs from the source row into the
            // destination row (each word from the word at its own place).
            if (bd_px_port_is_plain(dp) && !keep) {
                bd_px_port_row(to, from, nullptr, (int)count, sp, fill_in);
                return BD_DMA_OK;
            }
            if (bd_px_port_is_plain(sp)) {
                bd_px_port_row(to, from, keep ? to : nullptr, (int)count, dp, fill_out);
                return BD_DMA_OK;
            }
            for (uint32_t off = 0; off < count; off += RUN) {
                int m = (int)(count - off < RUN ? count - off : RUN);
                bd_px_port_row(px, from + off, nullptr, m, sp, fill_in);
                bd_px_port_row(to + off, px, keep ? to + off : nullptr, m, dp, fill_out);
            }
            return BD_DMA_OK;
        }
        // Words as they stand between card memory and host pages (a band's copy to the host):
        // one copy, page by page, straight between the two (card memory is no host page), not
        // through a run of scratch.
        if (plain && !src != !dst)
            return src ? bd_dma_write_l(b, e[5], src, (uint32_t)bytes) : bd_dma_read_l(b, e[2], dst, (uint32_t)bytes);
    }
    for (uint32_t off = 0; r == BD_DMA_OK && off < count; off += RUN) {
        uint32_t m = count - off < RUN ? count - off : RUN;
        if (plain) {
            r = bd_dma_read_l(b, e[2] + 4 * off, px, 4 * m);
            if (r == BD_DMA_OK)
                r = bd_dma_write_l(b, e[5] + 4 * off, px, 4 * m);
            continue;
        }
        r = bd_dma_read_l(b, e[2] + (uint32_t)k * off, k == 4 ? (void *)px : (void *)in, (uint32_t)k * m);
        if (r == BD_DMA_OK && keep)
            r = bd_dma_read_l(b, e[5] + 4 * off, old, 4 * m);
        if (r != BD_DMA_OK)
            break;
        if (k != 4) {
            for (uint32_t i = 0; i < m; i++) {
                uint32_t p = 0;
                for (int j = 0; j < k; j++)
                    p |= (uint32_t)in[(uint32_t)k * i + (uint32_t)j] << (8 * j);
                px[i] = p;
            }
        }
        // The ports a row at a time: the source port, then the destination port against the old
        // pixels (a port that keeps no byte reads no old pixel).
        bd_px_port_row(px, px, nullptr, (int)m, sp, fill_in);
        bd_px_port_row(px, px, keep ? old : nullptr, (int)m, dp, fill_out);
        r = bd_dma_write_l(b, e[5] + 4 * off, px, 4 * m);
    }
    return r;
}

}  // namespace

int bd_port_transfer_l(bd_board *b, const uint32_t *e, uint32_t count)
{
    int ported = e[1] == BD_XFER_PIXELS || (e[1] == BD_XFER_WORDS && ((e[3] | e[4]) & 0x80u));
    if (e[1] != BD_XFER_IMMEDIATE && !ported)
        return -1;
    std::lock_guard<std::recursive_mutex> g(bd_frame_mutex());
    return ported ? pixels(b, e, count) : immediate(b, e, count);
}
