// The bit-level transfers of the operation lists (docs/simulated-card.md 16): byte transfers that
// unpack samples of 1 to 32 bits, byte transfers into every fourth byte (planes into pixels), and
// the bit-field copies 0x94-0x96.  Every range is translated before anything is written.
#include "platform/board/bd_command.h"
#include "platform/board/bd_private.h"

#include <cstring>
#include <vector>

namespace {

uint32_t bit_at(const uint8_t *p, uint64_t b) { return (p[b / 8] >> (7 - b % 8)) & 1u; }

void set_bit(uint8_t *p, uint64_t b, uint32_t v)
{
    uint8_t m = (uint8_t)(0x80u >> (b % 8));
    p[b / 8] = v ? (uint8_t)(p[b / 8] | m) : (uint8_t)(p[b / 8] & ~m);
}

// A sample of n bits as a byte: below 8 bits scaled to 0..255 (bits replicated for 1, 2 and 4),
// above 8 its top 8 bits.
uint8_t sample_byte(uint32_t v, uint32_t n)
{
    if (n >= 8)
        return (uint8_t)(v >> (n - 8));
    uint32_t max = (1u << n) - 1;
    return (uint8_t)((v * 255 + max / 2) / max);
}

int read_span(bd_board *b, uint32_t addr, std::vector<uint8_t> &buf, uint64_t n)
{
    if (n > (1u << 26))
        return BD_BAD_ENTRY;
    buf.assign((size_t)n, 0);
    int r = bd_span_check_l(b, addr, n, 0);
    return r != BD_DMA_OK || !n ? r : bd_dma_read_l(b, addr, buf.data(), (uint32_t)n);
}

// Byte transfer with a sampling source port: count output bytes, samples of 2^k bits (port bits
// 12-14, k <= 5) from the start bit in port bits 8-10, most significant bit first.
int unpack(bd_board *b, const uint32_t *e, uint32_t count)
{
    uint32_t k = (e[3] >> 12) & 7u, phase = (e[3] >> 8) & 7u;
    if (k > 5 || e[4] != 0xe40030c0u)
        return BD_BAD_ENTRY;
    uint32_t n = 1u << k;
    std::vector<uint8_t> in, out(count);
    int r = read_span(b, e[2], in, (phase + (uint64_t)count * n + 7) / 8);
    if (r == BD_DMA_OK)
        r = bd_span_check_l(b, e[5], count, 1);
    if (r != BD_DMA_OK)
        return r;
    uint64_t bit = phase;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t v = 0;
        for (uint32_t j = 0; j < n; j++)
            v = v << 1 | bit_at(in.data(), bit++);
        out[i] = sample_byte(v, n);
    }
    return count ? bd_dma_write_l(b, e[5], out.data(), count) : BD_DMA_OK;
}

// Byte transfer into lanes: source byte i goes to destination byte 4i; the others stay.
int lanes(bd_board *b, const uint32_t *e, uint32_t count)
{
    if (e[3] != 0xe40030c5u || e[4] != 0xe4003040u)
        return BD_BAD_ENTRY;
    std::vector<uint8_t> in, out;
    uint64_t span = count ? 4ull * (count - 1) + 1 : 0;
    int r = read_span(b, e[2], in, count);
    if (r == BD_DMA_OK)
        r = read_span(b, e[5], out, span);
    if (r == BD_DMA_OK)
        r = bd_span_check_l(b, e[5], span, 1);
    if (r != BD_DMA_OK || !count)
        return r;
    for (uint32_t i = 0; i < count; i++)
        out[4 * (size_t)i] = in[i];
    return bd_dma_write_l(b, e[5], out.data(), (uint32_t)span);
}

}  // namespace

int bd_bit_transfer_l(bd_board *b, const uint32_t *e, uint32_t count)
{
    std::lock_guard<std::recursive_mutex> g(bd_frame_mutex());
    if (e[1] == 0xcd000040u)
        return lanes(b, e, count);
    if (e[1] == BD_XFER_BYTES && (e[3] & 0xffu) == 0xc5u && (e[3] & 0x7f00u) != 0x3000u)
        return unpack(b, e, count);
    return -1;
}

// Bit-field copy (opcodes 0x94-0x96): count source bytes (register 0x67 with bit 17), read from
// the source bit phase (routing bits 0-2; routing 0xcb0000c0 reads word 2's bytes repeated), go
// to the output at bit phase (word 0 bits 20-22) of the byte at word 5; 0x95 writes one byte
// more than it reads, 0x96 one fewer.  The bits before the phase keep what the first output byte
// holds; output bits past the source are 0.
int bd_bit_fields_l(bd_board *b, const uint32_t *e)
{
    std::lock_guard<std::recursive_mutex> g(bd_frame_mutex());
    uint32_t op = e[0] >> 24, phase = (e[0] >> 20) & 7u;
    uint32_t count = (e[0] & BD_CMD_LONG) ? b->card_regs[BD_REG_COUNT] : (e[0] & BD_CMD_COUNT);
    uint32_t route = e[1] & ~7u, sphase = e[1] & 7u;
    if ((route != 0xcd0000c0u && route != 0xcb0000c0u) || count > BD_CMD_MAX_COUNT)
        return BD_BAD_ENTRY;
    uint32_t outn = op == 0x95 ? count + 1 : op == 0x96 ? (count ? count - 1 : 0) : count;
    std::vector<uint8_t> in, out;
    int r = BD_DMA_OK;
    if (route == 0xcd0000c0u) {
        r = read_span(b, e[2], in, count);
    } else {
        in.resize(count);
        for (uint32_t i = 0; i < count; i++)
            in[i] = (uint8_t)(e[2] >> (8 * (i % 4)));
    }
    if (r == BD_DMA_OK)
        r = read_span(b, e[5], out, outn ? 1 : 0);
    if (r == BD_DMA_OK)
        r = bd_span_check_l(b, e[5], outn, 1);
    if (r != BD_DMA_OK || !outn)
        return r;
    uint8_t first = out[0];
    out.assign(outn, 0);
    out[0] = (uint8_t)(first & (0xff00u >> phase));
    uint64_t have = 8ull * count - sphase, room = 8ull * outn - phase;
    for (uint64_t k = 0; k < room && k < have; k++)
        set_bit(out.data(), phase + k, bit_at(in.data(), sphase + k));
    return bd_dma_write_l(b, e[5], out.data(), outn);
}
