// The entries of the copier printer's card programs (docs/simulated-card.md section 21): strip
// buffers cleared, strips sent to the copier's image input, syncs, branches and waits, and the
// copier's pacing of ping-pong passes.  The codec entries that decode a strip are the JPEG
// codec's (bd_jpeg.cpp).
#include "platform/board/bd_command.h"
#include "platform/board/bd_private.h"

#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

int clear_bytes(bd_board *b, uint32_t dst, uint32_t n)
{
    static const uint8_t zero[4096] = {};
    while (n) {
        uint32_t k = n < sizeof zero ? n : (uint32_t)sizeof zero;
        int r = bd_dma_write_l(b, dst, zero, k);
        if (r != BD_DMA_OK)
            return r;
        dst += k, n -= k;
    }
    return BD_DMA_OK;
}

// The copier takes a pass for each plane of a page in page mode (register 4): registers 5 (bytes
// per line) and 6 (lines) give its size.  Each pass raises link status bit 5.
void count_passes(bd_board *b, uint32_t n)
{
    uint64_t plane = (uint64_t)b->card_regs[5] * b->card_regs[6];
    if (!b->card_regs[BD_R_PP_MODE] || !plane)
        return;
    uint32_t passes = 0;
    for (b->pass_bytes += n; b->pass_bytes >= plane; b->pass_bytes -= plane)
        passes++;
    bd_pass_taken_l(b, passes);
}

// With an image input attached, the copier reports a ping-pong pass done (link status bit 6)
// once the engine has ended it and the strip it stands for has been sent, one report at a time;
// its line counter then reads the strip's lines + 1.
void pace(bd_board *b)
{
    if (!b->video || b->pp_hold || b->pp_ended <= b->pp_reported || b->pp_sent <= b->pp_reported)
        return;
    b->pp_reported++;
    b->card_regs[BD_R_PP_COUNTER] = b->pp_lines + 1;
    b->card_regs[BD_R_LINK_STATUS] |= 0x40u;
}

// Word 4 bytes from word 2 go to the copier's image input (the peer's data hook when none is
// attached), whole or not at all.
int send(bd_board *b, const uint32_t *e)
{
    if (e[1] != BD_SEND_ROUTING || e[4] > (1u << 26))
        return BD_BAD_ENTRY;
    int r = bd_span_check_l(b, e[2], e[4], 0);
    uint8_t buf[4096];
    for (uint32_t at = 0; r == BD_DMA_OK && at < e[4]; at += sizeof buf) {
        uint32_t k = e[4] - at < sizeof buf ? e[4] - at : (uint32_t)sizeof buf;
        r = bd_dma_read_l(b, e[2] + at, buf, k);
        if (r != BD_DMA_OK)
            break;
        if (b->link_lut_moved)
            bd_map_bytes(b->link_lut, buf, buf, k);   // the agreed permutation on the way to the copier
        if (b->video)
            b->video(b->video_ctx, buf, k);
        else if (b->peer && b->peer->data)
            b->peer->data(b->peer, buf, k);
    }
    if (r == BD_DMA_OK && b->peer) {
        count_passes(b, e[4]);
        if (b->card_regs[BD_R_PP_MODE]) {
            b->pp_sent++;
            b->pp_lines = b->card_regs[5] ? e[4] / b->card_regs[5] : 0;
            pace(b);
        }
    }
    return r;
}

}  // namespace

// A status bit holds one event: a copier's passes, each the print of a plane, come far apart, but
// the simulated copier takes a plane as fast as the card sends it, often before the driver has
// answered the pass before.  So the passes wait their turn here and none is lost to the one
// still standing in the status.
void bd_pass_taken_l(bd_board *b, uint32_t n)
{
    b->passes_owed += n;
    if (b->passes_owed && !(b->card_regs[BD_R_LINK_STATUS] & 0x20u)) {
        b->passes_owed--;
        b->card_regs[BD_R_LINK_STATUS] |= 0x20u;
    }
}

void bd_pp_pass_ended_l(bd_board *b)
{
    b->pp_ended++;
    pace(b);
}

void bd_pp_hold_l(bd_board *b, int on)
{
    b->pp_hold = on;
    pace(b);
}

void bd_pp_hold(bd_board *b, int on)
{
    bd_lock g = bd_lock_access(b);
    bd_pp_hold_l(b, on);
    bd_after(b, g);
}

int bd_copyprog_entry_l(bd_board *b, int q, const uint32_t *e, uint32_t *next)
{
    uint32_t op = e[0] >> 24;
    if (op == 0x90 && (e[1] == BD_XFER_CLEAR || e[1] == BD_XFER_MARGIN)) {
        uint32_t count = (e[0] & BD_CMD_LONG) ? b->card_regs[BD_R_COUNT] : (e[0] & BD_CMD_COUNT);
        if (count > BD_CMD_MAX_COUNT)
            return BD_BAD_ENTRY;
        int r = bd_span_check_l(b, e[5], count, 1);
        return r != BD_DMA_OK ? r : clear_bytes(b, e[5], count);
    }
    if (op == BD_OP_SEND || op == BD_OP_SEND_BLANK)
        return send(b, e);
    if (op == 0xb4 && e[0] == BD_SYNC_WORD)
        return BD_DMA_OK;
    if (op == BD_OP_BRANCH) {
        if (e[1] == BD_BRANCH_ROUTING) {
            if (e[3])
                *next = e[2];
            return BD_DMA_OK;
        }
        // A wait ends a sheet of a render-while-printing program: once the queue has completed
        // word 3 entries (the frame's last sheet) and word 2 names the next frame, the closing
        // jump that follows goes there instead of back for another copy.
        if ((e[1] & 0xffffu) == (BD_WAIT_ROUTING & 0xffffu) && ((e[1] - BD_WAIT_ROUTING) % 0x50000u) == 0) {
            if (e[2] && (int32_t)(b->regs[BD_W_Q0 + 5 * q + 2] - e[3]) >= 0)
                b->jump_to[q] = e[2];
            return BD_DMA_OK;
        }
        return BD_BAD_ENTRY;
    }
    return -1;
}

namespace {

#if defined(__x86_64__)
// 64 bytes a step: bit 6 of each byte picks between two 64-byte quarters of the table, bit 7
// between the two halves so looked up.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t map_bytes_vbmi(const uint8_t lut[256],
                                                                             const uint8_t *in, uint8_t *out,
                                                                             size_t n)
{
    const __m512i t0 = _mm512_loadu_si512(lut), t1 = _mm512_loadu_si512(lut + 64),
                  t2 = _mm512_loadu_si512(lut + 128), t3 = _mm512_loadu_si512(lut + 192);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m512i x = _mm512_loadu_si512(in + i);
        __m512i low = _mm512_permutex2var_epi8(t0, x, t1), high = _mm512_permutex2var_epi8(t2, x, t3);
        _mm512_storeu_si512(out + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high));
    }
    return i;
}
#endif

}  // namespace

void bd_map_bytes(const uint8_t lut[256], const uint8_t *in, uint8_t *out, size_t n)
{
    size_t i = 0;
#if defined(__x86_64__)
    static const int vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    if (vbmi)
        i = map_bytes_vbmi(lut, in, out, n);
#endif
    for (; i < n; i++)
        out[i] = lut[in[i]];
}
