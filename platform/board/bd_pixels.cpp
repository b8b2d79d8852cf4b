// The pixel engine's arithmetic: the general per-pixel path (the reference, written byte by byte
// from docs/simulated-card.md section 15), the choice of row kernels, and the port words.
#include "platform/board/bd_command.h"
#include "platform/board/bd_kernels.h"

extern const bd_px_table bd_px_table_avx2;   // bd_pixels_avx2.cpp

int bd_pixel_fast = 1;

namespace {

// The multiply table's rule.
uint32_t mul(uint32_t x, uint32_t y) { return (x * y + 127u) / 255u; }

uint32_t byte_of(uint32_t p, int k) { return (p >> (8 * k)) & 0xffu; }

uint32_t sat(int32_t v) { return v < 0 ? 0u : v > 255 ? 255u : (uint32_t)v; }

// Porter-Duff: every byte is fa x A + fb x B with the factors of the operator.
uint32_t porter_duff(int op, uint32_t a, uint32_t b)
{
    uint32_t aa = byte_of(a, 3), ab = byte_of(b, 3), r = 0;
    for (int k = 0; k < 4; k++) {
        uint32_t x = byte_of(a, k), y = byte_of(b, k), v = 0;
        switch (op) {
        case BD_PX_A_OVER_B: v = x + mul(y, 255 - aa); break;
        case BD_PX_B_OVER_A: v = y + mul(x, 255 - ab); break;
        case BD_PX_A_IN_B: v = mul(x, ab); break;
        case BD_PX_B_IN_A: v = mul(y, aa); break;
        case BD_PX_A_OUT_B: v = mul(x, 255 - ab); break;
        case BD_PX_B_OUT_A: v = mul(y, 255 - aa); break;
        case BD_PX_A_ATOP_B: v = mul(x, ab) + mul(y, 255 - aa); break;
        case BD_PX_B_ATOP_A: v = mul(y, aa) + mul(x, 255 - ab); break;
        case BD_PX_XOR: v = mul(y, 255 - aa) + mul(x, 255 - ab); break;
        }
        r |= sat((int32_t)v) << (8 * k);
    }
    return r;
}

// Raster operation: each colour bit is bit (2 pen + destination) of the truth table.
uint32_t raster(const bd_px_args *g, uint32_t a, uint32_t b)
{
    if (byte_of(b, 3) == 0)
        return a;
    if (byte_of(a, 3) == 0)
        return b;
    uint32_t r = 0;
    for (int bit = 0; bit < 24; bit++) {
        uint32_t p = (b >> bit) & 1u, d = (a >> bit) & 1u;
        r |= (g->rop_mask[2 * p + d] & 1u) << bit;
    }
    uint32_t alpha = byte_of(a, 3) > byte_of(b, 3) ? byte_of(a, 3) : byte_of(b, 3);
    return r | alpha << 24;
}

// Plus: alpha saturates; colour is A + B less the zero point's share of the lost alpha.
uint32_t plus(const bd_px_args *g, uint32_t a, uint32_t b, int saturate)
{
    uint32_t s = byte_of(a, 3) + byte_of(b, 3);
    uint32_t alpha = s > 255 ? 255 : s;
    uint32_t r = alpha << 24;
    for (int k = 0; k < 3; k++) {
        int32_t v = (int32_t)(byte_of(a, k) + byte_of(b, k)) - (int32_t)mul(g->zero[k], s - alpha);
        r |= (saturate ? sat(v) : (uint32_t)v & 0xffu) << (8 * k);
    }
    return r;
}

void general_row(uint32_t *x, const uint32_t *b, int n, const bd_px_args *g)
{
    for (int i = 0; i < n; i++)
        x[i] = bd_px_general(g, x[i], b[i]);
}

void general_premultiply(uint32_t *x, int n)
{
    for (int i = 0; i < n; i++) {
        uint32_t p = x[i], a = byte_of(p, 3), r = p & 0xff000000u;
        for (int k = 0; k < 3; k++)
            r |= mul(byte_of(p, k), a) << (8 * k);
        x[i] = r;
    }
}

// The operation lists' divide rule: min(255, (128 + c round(65280 / a)) >> 8), 0 for alpha 0.
void general_unpremultiply(uint32_t *x, int n)
{
    for (int i = 0; i < n; i++) {
        uint32_t p = x[i], a = byte_of(p, 3), r = p & 0xff000000u;
        for (int k = 0; k < 3 && a; k++) {
            uint32_t v = (128u + byte_of(p, k) * ((130560u / a + 1u) / 2u)) >> 8;
            r |= (v > 255 ? 255 : v) << (8 * k);
        }
        x[i] = r;
    }
}

void general_scale(uint32_t *x, const uint8_t *cov, int n)
{
    for (int i = 0; i < n; i++) {
        uint32_t r = 0;
        for (int k = 0; k < 4; k++)
            r |= mul(byte_of(x[i], k), cov[i]) << (8 * k);
        x[i] = r;
    }
}

void general_blend(uint32_t *x, const uint32_t *a, const uint8_t *cov, int n)
{
    for (int i = 0; i < n; i++) {
        uint32_t r = 0;
        for (int k = 0; k < 4; k++)
            r |= sat((int32_t)(mul(byte_of(x[i], k), cov[i]) + mul(byte_of(a[i], k), 255u - cov[i]))) << (8 * k);
        x[i] = r;
    }
}

const bd_px_table general_table = {
    {general_row, general_row, general_row, general_row, general_row, general_row, general_row, general_row,
     general_row, general_row, general_row, general_row, general_row, general_row, general_row, general_row},
    {general_row, general_row},
    {},
    general_premultiply,
    general_unpremultiply,
    general_scale,
    general_blend,
    nullptr,
};

}  // namespace

uint32_t bd_px_general(const bd_px_args *g, uint32_t a, uint32_t b)
{
    switch (g->op) {
    case BD_PX_CLEAR: return 0;
    case BD_PX_COPY_COLOUR: return b | 0xff000000u;
    case BD_PX_COPY_ALPHA: return b & 0xff000000u;
    case BD_PX_COPY: return b;
    case BD_PX_ROP: return raster(g, a, b);
    case BD_PX_PLUS_SAT: return plus(g, a, b, 1);
    case BD_PX_PLUS_WRAP: return plus(g, a, b, 0);
    default: return porter_duff(g->op, a, b);
    }
}

const bd_px_table *bd_px_kernels(void)
{
    static const int avx2 = __builtin_cpu_supports("avx2");
    if (!bd_pixel_fast)
        return &general_table;
    return avx2 && bd_pixel_fast == 1 ? &bd_px_table_avx2 : &k_table;
}

bd_px_row bd_px_pick(const bd_px_table *t, const bd_px_args *g)
{
    if ((g->op == BD_PX_PLUS_SAT || g->op == BD_PX_PLUS_WRAP) && (g->zero[0] | g->zero[1] | g->zero[2]))
        return t->plus_zero[g->op == BD_PX_PLUS_WRAP];
    return t->op[g->op];
}

bd_px_masked_row bd_px_pick_masked(const bd_px_table *t, const bd_px_args *g)
{
    if ((g->op == BD_PX_PLUS_SAT || g->op == BD_PX_PLUS_WRAP) && (g->zero[0] | g->zero[1] | g->zero[2]))
        return nullptr;
    return bd_px_bounded(g->op) ? t->masked[g->op] : nullptr;
}

void bd_px_set_rop(bd_px_args *g, uint32_t r)
{
    for (int k = 0; k < 4; k++)
        g->rop_mask[k] = (r >> k) & 1u ? 0xffffffffu : 0u;
}

// Every Porter-Duff operator and plus takes its coverage as part of B's alpha, so that a pixel of
// coverage near 0 gives what one of coverage 0 gives.  Under in, rin, out and ratop that is not "A
// unchanged" but transparent, which is what the renderer paints outside such an object: as a blend
// towards A, an antialiased edge would keep a ring of A that the pixels beyond it lose.
int bd_px_bounded(int op)
{
    switch (op) {
    case BD_PX_A_OVER_B: case BD_PX_B_OVER_A: case BD_PX_A_IN_B: case BD_PX_B_IN_A: case BD_PX_A_OUT_B:
    case BD_PX_B_OUT_A: case BD_PX_A_ATOP_B: case BD_PX_B_ATOP_A: case BD_PX_XOR: case BD_PX_PLUS_SAT:
    case BD_PX_PLUS_WRAP:
        return 1;
    default:
        return 0;
    }
}

int bd_px_port_is_plain(uint32_t port)
{
    return !(port & 0x80u) || (port >> 16) == (BD_SWIZZLE_SAME << 8);
}

// Swizzle, fill, keep (docs/simulated-card.md 15.2).  A word without bit 7 is no port at all.
uint32_t bd_px_port(uint32_t port, uint32_t fill, uint32_t in, uint32_t old)
{
    if (!(port & 0x80u))
        return in;
    uint32_t sw = port >> 24, out = 0, fill_mask = 0, keep_mask = 0;
    for (int j = 0; j < 4; j++) {
        out |= byte_of(in, (int)((sw >> (2 * j)) & 3u)) << (8 * j);
        if (port & (1u << (20 + j)))
            fill_mask |= 0xffu << (8 * j);
        if (port & (1u << (16 + j)))
            keep_mask |= 0xffu << (8 * j);
    }
    out = (out & ~fill_mask) | (fill & fill_mask);
    return (out & ~keep_mask) | (old & keep_mask);
}

// The row form of bd_px_port: the word is taken apart once, and the common swizzles (the
// identity, one byte spread to all four) go without a per-byte loop.
void bd_px_port_row(uint32_t *out, const uint32_t *in, const uint32_t *old, int n, uint32_t port, uint32_t fill)
{
    if (bd_px_port_is_plain(port)) {
        for (int i = 0; i < n; i++)
            out[i] = in[i];
        return;
    }
    uint32_t sw = port >> 24, fill_mask = 0, keep_mask = 0, shift[4];
    for (int j = 0; j < 4; j++) {
        shift[j] = 8 * ((sw >> (2 * j)) & 3u);
        if (port & (1u << (20 + j)))
            fill_mask |= 0xffu << (8 * j);
        if (port & (1u << (16 + j)))
            keep_mask |= 0xffu << (8 * j);
    }
    uint32_t filled = fill & fill_mask & ~keep_mask, pass = ~fill_mask & ~keep_mask;   // keep wins over fill
    if (!old)
        keep_mask = 0;
    if (sw == BD_SWIZZLE_SAME) {
        for (int i = 0; i < n; i++)
            out[i] = (in[i] & pass) | filled | (old ? old[i] & keep_mask : 0);
    } else if (shift[0] == shift[1] && shift[1] == shift[2] && shift[2] == shift[3]) {
        uint32_t k = shift[0];
        for (int i = 0; i < n; i++)
            out[i] = (((in[i] >> k) & 0xffu) * 0x01010101u & pass) | filled | (old ? old[i] & keep_mask : 0);
    } else {
        for (int i = 0; i < n; i++) {
            uint32_t p = in[i];
            uint32_t v = ((p >> shift[0]) & 0xffu) | ((p >> shift[1]) & 0xffu) << 8 | ((p >> shift[2]) & 0xffu) << 16 |
                         ((p >> shift[3]) & 0xffu) << 24;
            out[i] = (v & pass) | filled | (old ? old[i] & keep_mask : 0);
        }
    }
}
