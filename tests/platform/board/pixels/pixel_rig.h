// Test helpers for the card's pixel engine: a board whose card memory is addressable from its
// entries, card_entry runners, random premultiplied rows and pixman as the independent oracle.
#pragma once
#include "platform/board/bd_command.h"
#include "platform/board/bd_pixels.h"
#include "tests/platform/board/board_fixture.h"

#include <pixman.h>

#include <array>
#include <random>
#include <vector>

typedef std::array<uint32_t, 8> card_entry;
typedef std::vector<uint32_t> row;

// A board with 4 MB of card memory seen at card addresses base + offset, both queues running.
struct pixel_rig : board_rig {
    uint32_t base;
    uint8_t *mem;
    explicit pixel_rig(int revision = -1) : board_rig(518, 4u << 20, revision)
    {
        bd_set_word(b, BD_W_VIEW, 0x62000000u);
        bd_set_word(b, BD_W_MEM16, 0x2039fb82u);
        bd_set_word(b, BD_W_MEM20, bd_word(b, 206) & ~0x7fu);
        base = 0x62000000u + BD_CARD_MEMORY;
        mem = bd_card_memory(b, nullptr);
        start_queues();
    }
    uint32_t addr(uint32_t off) const { return base + off; }
    uint32_t *px(uint32_t off) { return (uint32_t *)(mem + off); }
    void put_row(uint32_t off, const row &r) { memcpy(mem + off, r.data(), 4 * r.size()); }
    row get_row(uint32_t off, size_t n) { return row(px(off), px(off) + n); }
    // Runs the entries on queue q from the start of its ring; answers the board event bits.
    uint32_t exec(const std::vector<card_entry> &es, int q = 0)
    {
        bd_set_word(b, BD_W_Q0 + 5 * q, ring.addr(q * 8192));
        for (size_t i = 0; i < es.size(); i++)
            put(q, (uint32_t)i, {es[i][0], es[i][1], es[i][2], es[i][3], es[i][4], es[i][5], es[i][6], es[i][7]});
        commit(q, completed(q) + (uint32_t)es.size());
        bd_run_until_idle(b, 1 << 20);
        return bd_word(b, BD_W_EVENT);
    }
    // Acknowledges a refusal so the queues run again.
    void clear_stall()
    {
        bd_set_word(b, BD_W_EVENT, 0xffffffffu);
        bd_set_word(b, BD_W_QSTAT, 0x64640000u);
        bd_set_word(b, BD_W_Q0 + 1, completed(0));
        bd_set_word(b, BD_W_Q0 + 6, completed(1));
    }
};

inline card_entry reg_write(uint32_t reg, uint32_t v) { return {0xa8010000u, 0x80, bd_reg_word(reg), v, 0, 0, 0, 0}; }
inline card_entry command(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5)
{
    return {w0, w1, w2, w3, w4, w5, 0, 0};
}

inline uint32_t byte_of(uint32_t p, int k) { return (p >> (8 * k)) & 0xffu; }
inline uint32_t mul255(uint32_t x, uint32_t y) { return (x * y + 127) / 255; }

// Random pixels: alpha 0 or 255 a third of the time each way, colour bytes no larger than alpha.
// Grey pixels keep channels 1 and 2 at the premultiplied neutral chroma (zero point 128).
inline row random_row(std::mt19937 &rng, size_t n, int grey = 0)
{
    row r(n);
    for (auto &p : r) {
        uint32_t kind = rng() % 6, a = kind == 0 ? 0 : kind < 3 ? 255 : rng() % 256;
        p = a << 24;
        for (int k = 0; k < 3; k++) {
            uint32_t c = a ? rng() % (a + 1) : 0;
            if (grey && k > 0)
                c = mul255(128, a);
            p |= c << (8 * k);
        }
    }
    return r;
}

inline row random_words(std::mt19937 &rng, size_t n)
{
    row r(n);
    for (auto &p : r)
        p = rng();
    return r;
}

// pixman images over rows (a8r8g8b8 keeps alpha in byte 3; the card's bytes 0-2 are channels).
inline void pm_composite(pixman_op_t op, row &dst, const row &src, const std::vector<uint8_t> *mask,
                         pixman_format_code_t src_format = PIXMAN_a8r8g8b8)
{
    int n = (int)dst.size();
    std::vector<uint32_t> m((n + 3) / 4 + 1);
    if (mask)
        memcpy(m.data(), mask->data(), (size_t)n);
    pixman_image_t *d = pixman_image_create_bits(PIXMAN_a8r8g8b8, n, 1, dst.data(), 4 * n);
    pixman_image_t *s = pixman_image_create_bits(src_format, n, 1, (uint32_t *)src.data(), 4 * n);
    pixman_image_t *k = mask ? pixman_image_create_bits(PIXMAN_a8, n, 1, m.data(), 4 * (int)m.size()) : nullptr;
    pixman_image_composite32(op, s, k, d, 0, 0, 0, 0, 0, 0, n, 1);
    pixman_image_unref(d);
    pixman_image_unref(s);
    if (k)
        pixman_image_unref(k);
}

// Coverage as a blend, built from pixman steps: mul(T, c) + mul(A, 255 - c).
inline row pm_blend(const row &t, const row &a, const std::vector<uint8_t> &cov)
{
    row keep = a, part(a.size(), 0);
    pixman_color_t white = {0xffff, 0xffff, 0xffff, 0xffff};
    pixman_image_t *solid = pixman_image_create_solid_fill(&white);
    std::vector<uint32_t> m((a.size() + 3) / 4 + 1);
    memcpy(m.data(), cov.data(), cov.size());
    pixman_image_t *k = pixman_image_create_bits(PIXMAN_a8, (int)a.size(), 1, m.data(), 4 * (int)m.size());
    pixman_image_t *d = pixman_image_create_bits(PIXMAN_a8r8g8b8, (int)a.size(), 1, keep.data(), 4 * (int)a.size());
    pixman_image_composite32(PIXMAN_OP_OUT_REVERSE, solid, k, d, 0, 0, 0, 0, 0, 0, (int)a.size(), 1);
    pixman_image_unref(d);
    pixman_image_unref(k);
    pixman_image_unref(solid);
    pm_composite(PIXMAN_OP_SRC, part, t, &cov);
    pm_composite(PIXMAN_OP_ADD, keep, part, nullptr);
    return keep;
}

// Premultiplied through pixman: the colour (as x8r8g8b8) in the pixel's own alpha.
inline row pm_premultiply(const row &r)
{
    row out(r.size(), 0);
    std::vector<uint8_t> alpha(r.size());
    for (size_t i = 0; i < r.size(); i++)
        alpha[i] = (uint8_t)(r[i] >> 24);
    pm_composite(PIXMAN_OP_SRC, out, r, &alpha, PIXMAN_x8r8g8b8);
    return out;
}

// Largest difference of any byte of two rows.
inline int max_byte_diff(const row &a, const row &b)
{
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        for (int k = 0; k < 4; k++) {
            int d = (int)byte_of(a[i], k) - (int)byte_of(b[i], k);
            worst = std::max(worst, d < 0 ? -d : d);
        }
    return a.size() == b.size() ? worst : 1000;
}
