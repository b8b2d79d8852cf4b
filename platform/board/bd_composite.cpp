// Composite entries of the pixel engine: the Porter-Duff operators and copies (0xc0-0xc8,
// 0xcc-0xcf), the raster operations (0xc0-0xcf with mode bit 0x100000) and plus (0xd0-0xd7), as
// docs/simulated-card.md 15.2-15.4 defines them; and the dispatch of every pixel-engine opcode.
//
// A command is decoded and every operand range translated before the first pixel is written, so
// a fault leaves the destination untouched and the retried entry composites once.  The row is
// then processed in runs of at most RUN pixels; each run is bounded so that the destination and a
// source row lie contiguously in host memory (card memory, or one host page) and are used in
// place.  Generated operands (constants, ramps, tile rows, ports, premultiplied copies) and the
// coverage go to scratch rows.  Every step is a row kernel chosen once per command.
#include "platform/board/bd_command.h"
#include "platform/board/bd_pixels.h"
#include "platform/board/bd_private.h"
#include "platform/board/bd_workers.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const uint32_t RUN = 1024;
alignas(64) const uint32_t zero_row[RUN] = {};

// One decoded composite entry.
struct composite {
    bd_px_args args;
    const bd_px_table *k;
    bd_px_row op;
    bd_px_masked_row masked;   // op with B in the coverage, one pass; or null
    uint32_t n, mode;
    uint32_t a_sel, b_kind, cov_code, bit_offset;
    int b_port, out_port, bounded;
    uint32_t src, second, cov, dst;
    uint32_t a_port, a_fill, b_port_word, b_fill, o_port, o_fill;
    uint32_t tile_g, tile_len;
    int64_t ramp_start[4], ramp_step[4];
    // B one word all along (a constant, or a ramp between equal words: the back end's flat
    // colours) with no port: b_word, premultiplied once as the mode asks, not per pixel.
    int b_one;
    uint32_t b_word;
    // B a source row whose port fills the alpha byte with 255 (a photo's pixels), under an
    // operator that gives an opaque B itself at full coverage; fast kernels only (bd_pixel_fast).
    int b_opaque_result;
    // Kernels that take b_word itself for op and masked, or null (b_word filled into a row).
    bd_px_word_row word_op;
    bd_px_word_masked_row word_masked;
    // Operands by pointer (locate_operands), when the command runs from them; null otherwise.
    uint8_t *dst_p, *src_p, *cov_p, *tile_p;
};

// The scratch rows of one run.
struct scratch {
    alignas(64) uint32_t a[RUN];
    alignas(64) uint32_t b[RUN];
    alignas(64) uint32_t x[RUN];
    alignas(64) uint8_t cov[RUN];
    uint8_t bits[RUN / 8 + 2];
};

uint32_t min_u(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Operator from the opcode byte and mode bits; BD_BAD_ENTRY for 0xc9-0xcb without 0x100000.
int decode_operator(bd_board *bd, uint32_t opc, uint32_t mode, bd_px_args *g)
{
    if (opc >= BD_OP_PLUS && opc <= BD_OP_PLUS + 7) {
        g->op = (mode & BD_MODE_SATURATE) ? BD_PX_PLUS_SAT : BD_PX_PLUS_WRAP;
        for (int c = 0; c < 3; c++)
            if (opc & (1u << c))
                g->zero[c] = (bd->card_regs[BD_REG_ZERO] >> (8 * c)) & 0xffu;
    } else if (opc >= 0xc0 && opc <= 0xcf && (mode & BD_MODE_ROP)) {
        g->op = BD_PX_ROP;
        bd_px_set_rop(g, opc & 0xfu);
    } else if (opc >= BD_OP_A_OVER_B && opc <= BD_OP_XOR) {
        g->op = BD_PX_A_OVER_B + (int)(opc - BD_OP_A_OVER_B);
    } else if (opc >= BD_OP_CLEAR && opc <= BD_OP_COPY) {
        g->op = BD_PX_CLEAR + (int)(opc - BD_OP_CLEAR);
    } else {
        return BD_BAD_ENTRY;
    }
    return BD_DMA_OK;
}

int known_a(uint32_t s) { return s == BD_A_ROW || s == BD_A_PORT || s == BD_A_PORT_ALT || s == BD_A_NONE; }

int known_b(uint32_t s)
{
    return s == BD_B_NONE || s == BD_B_CONST || s == BD_B_RAMP || s == BD_B_ROW || s == BD_B_TILE;
}

int known_coverage(uint32_t c)
{
    return c == BD_COV_FULL || c == BD_COV_CONST || c == BD_COV_BYTES || c == BD_COV_BYTE_ROW ||
           c == BD_COV_BITS || c == BD_COV_BIT_ROW;
}

// Per-byte ramp from word 2 to word 3 in 16.16 fixed point, the step truncated toward zero.  A
// byte that stays the same steps by 0 without a division (the back end's flat colours come as
// ramps between equal words, a command for every span).
void setup_ramp(composite *c, uint32_t from, uint32_t to)
{
    for (int k = 0; k < 4; k++) {
        int64_t a = (from >> (8 * k)) & 0xffu, b = (to >> (8 * k)) & 0xffu;
        c->ramp_start[k] = a * 65536;
        c->ramp_step[k] = c->n > 1 && a != b ? (b - a) * 65536 / (int64_t)(c->n - 1) : 0;
    }
}

// Whether every step of the ramp is 0: a ramp between equal words is its first word all along.
bool flat_ramp(const composite *c)
{
    return !(c->ramp_step[0] | c->ramp_step[1] | c->ramp_step[2] | c->ramp_step[3]);
}

void fill_words(uint32_t *out, uint32_t m, uint32_t w)
{
    if ((w & 0xffu) * 0x01010101u == w) {   // one byte four times (white paper, zeros): memset's stores
        memset(out, (int)(w & 0xffu), 4 * (size_t)m);
        return;
    }
    for (uint32_t i = 0; i < m; i++)
        out[i] = w;
}

// Whether a port word gives every pixel alpha 255: a port (bit 7) that fills byte 3 from a fill word
// whose byte 3 is 255 and does not keep it (a kept byte would come from no old pixel, as 0).
int port_fills_opaque(uint32_t port, uint32_t fill)
{
    return (port & 0x80u) && (port & (1u << 23)) && !(port & (1u << 19)) && (fill >> 24) == 0xffu;
}

// Routing word, operands and the registers the command reads.
int decode(bd_board *bd, const uint32_t *e, uint32_t n, composite *c)
{
    memset(c, 0, sizeof *c);
    c->n = n;
    c->mode = e[0] & BD_MODE_MASK;
    if (decode_operator(bd, e[0] >> 24, c->mode, &c->args) != BD_DMA_OK)
        return BD_BAD_ENTRY;
    uint32_t r = e[1], low = r & 0xffu;
    c->a_sel = r >> 24;
    c->b_kind = ((r >> 16) & 0xffu) & ~BD_B_PORT;
    c->b_port = ((r >> 16) & BD_B_PORT) != 0;
    c->cov_code = (r >> 8) & 0xffu;
    c->bit_offset = r & BD_ROUTE_BIT_OFFSET;
    c->out_port = (r & BD_ROUTE_OUT_PORT) != 0;
    if ((low & ~(BD_ROUTE_OUT_PORT | BD_ROUTE_BIT_OFFSET)) != BD_ROUTE_SET || !known_a(c->a_sel) ||
        !known_b(c->b_kind) || !known_coverage(c->cov_code))
        return BD_BAD_ENTRY;
    c->src = e[2], c->second = e[3], c->cov = e[4], c->dst = e[5];
    if ((c->dst & 3u) || ((c->b_kind == BD_B_ROW || c->b_kind == BD_B_TILE) && (c->src & 3u)))
        return BD_BAD_ENTRY;
    if ((c->cov_code == BD_COV_BYTES && n > 4) || (c->cov_code == BD_COV_BITS && n + c->bit_offset > 32))
        return BD_BAD_ENTRY;
    if (c->b_kind == BD_B_TILE) {
        uint32_t bytes = (c->second & 0x3ffffu) + 1;
        c->tile_g = c->second >> 18;
        c->tile_len = bytes / 4;
        if ((bytes & 3u) || c->tile_g >= c->tile_len)
            return BD_BAD_ENTRY;
    }
    if (c->b_kind == BD_B_RAMP)
        setup_ramp(c, c->src, c->second);
    c->a_port = bd->card_regs[BD_REG_A_PORT], c->a_fill = bd->card_regs[BD_REG_A_FILL];
    c->b_port_word = bd->card_regs[BD_REG_B_PORT], c->b_fill = bd->card_regs[BD_REG_B_FILL];
    c->o_port = bd->card_regs[BD_REG_OUT_PORT], c->o_fill = bd->card_regs[BD_REG_OUT_FILL];
    c->k = bd_px_kernels();
    c->b_one = (c->b_kind == BD_B_CONST || (c->b_kind == BD_B_RAMP && flat_ramp(c))) && !c->b_port;
    c->b_word = c->src;
    if (c->b_one && (c->mode & BD_MODE_PREMUL_B))
        c->k->premultiply(&c->b_word, 1);
    c->op = bd_px_pick(c->k, &c->args);
    c->b_opaque_result = c->b_kind == BD_B_ROW && c->b_port && port_fills_opaque(c->b_port_word, c->b_fill) &&
                         (c->args.op == BD_PX_B_OVER_A || c->args.op == BD_PX_COPY) && bd_pixel_fast;
    c->masked = bd_px_pick_masked(c->k, &c->args);
    c->bounded = bd_px_bounded(c->args.op);
    if (c->b_one && c->args.op <= BD_PX_XOR) {
        c->word_op = c->k->word[c->args.op];
        c->word_masked = c->masked ? c->k->word_masked[c->args.op] : nullptr;
    }
    return BD_DMA_OK;
}

// Every range the command will touch, translated before anything is written.
int check(bd_board *bd, const composite *c)
{
    int r = bd_span_check_l(bd, c->dst, 4ull * c->n, 1);
    if (r == BD_DMA_OK && c->b_kind == BD_B_ROW)
        r = bd_span_check_l(bd, c->src, 4ull * c->n, 0);
    if (r == BD_DMA_OK && c->b_kind == BD_B_TILE)
        r = bd_span_check_l(bd, c->src, 4ull * c->tile_len, 0);
    if (r == BD_DMA_OK && c->cov_code == BD_COV_BYTE_ROW)
        r = bd_span_check_l(bd, c->cov, c->n, 0);
    if (r == BD_DMA_OK && c->cov_code == BD_COV_BIT_ROW)
        r = bd_span_check_l(bd, c->cov, (c->bit_offset + (uint64_t)c->n + 7) / 8, 0);
    return r;
}

void fill_ramp(const composite *c, uint32_t off, uint32_t m, uint32_t *out)
{
    if (flat_ramp(c)) {
        fill_words(out, m, c->src);
        return;
    }
    for (uint32_t i = 0; i < m; i++) {
        uint32_t p = 0;
        for (int k = 0; k < 4; k++) {
            int64_t v = (c->ramp_start[k] + (int64_t)(off + i) * c->ramp_step[k] + 32768) >> 16;
            p |= ((uint32_t)v & 0xffu) << (8 * k);
        }
        out[i] = p;
    }
}

// Tile row: pixel i of the span is row pixel (g + i) mod length.
// Read by DMA, the row's first period comes from memory and the rest from the pixels one period
// before, which are the same.
int fill_tile(bd_board *bd, const composite *c, uint32_t off, uint32_t m, uint32_t *out)
{
    uint32_t pos = (uint32_t)(((uint64_t)c->tile_g + off) % c->tile_len);
    for (uint32_t i = 0; i < m;) {
        if (!c->tile_p && i >= c->tile_len) {
            uint32_t k = min_u(m - i, c->tile_len);
            memcpy(out + i, out + i - c->tile_len, 4 * k);
            i += k;
            continue;
        }
        uint32_t k = min_u(m - i, c->tile_len - pos);
        int r = BD_DMA_OK;
        if (c->tile_p)
            memcpy(out + i, c->tile_p + 4 * pos, 4 * k);
        else
            r = bd_dma_read_l(bd, c->src + 4 * pos, out + i, 4 * k);
        if (r != BD_DMA_OK)
            return r;
        i += k;
        pos = 0;
    }
    return BD_DMA_OK;
}

// An operand through its port and premultiplied, as the command asks: in place when neither
// applies, else in its scratch row tmp.
const uint32_t *prepare(const composite *c, const uint32_t *p, uint32_t *tmp, uint32_t m, int port, uint32_t word,
                        uint32_t fill, uint32_t premultiply)
{
    if (port) {
        bd_px_port_row(tmp, p, nullptr, (int)m, word, fill);
        p = tmp;
    }
    if (premultiply) {
        if (p != tmp)
            memcpy(tmp, p, 4 * m);
        c->k->premultiply(tmp, (int)m);
        p = tmp;
    }
    return p;
}

// B for pixels [off, off + m): the source row in place when nothing changes it, else scratch.
int fetch_b(bd_board *bd, const composite *c, uint32_t off, uint32_t m, const uint32_t *row, scratch *s,
            const uint32_t **out)
{
    const uint32_t *b = row;
    if (c->b_one) {
        fill_words(s->b, m, c->b_word);
        *out = s->b;
        return BD_DMA_OK;
    }
    if (c->b_kind == BD_B_TILE && !c->b_port && (c->mode & BD_MODE_PREMUL_B)) {
        // One period fetched and premultiplied, then repeated: pixel i is pixel i - period.
        uint32_t k = min_u(m, c->tile_len);
        int r = fill_tile(bd, c, off, k, s->b);
        if (r != BD_DMA_OK)
            return r;
        c->k->premultiply(s->b, (int)k);
        for (uint32_t i = k; i < m; i += k)
            memcpy(s->b + i, s->b + i - k, 4 * (size_t)min_u(m - i, k));
        *out = s->b;
        return BD_DMA_OK;
    }
    if (c->b_kind == BD_B_NONE) {
        b = zero_row;
    } else if (c->b_kind == BD_B_CONST) {
        for (uint32_t i = 0; i < m; i++)
            s->b[i] = c->src;
        b = s->b;
    } else if (c->b_kind == BD_B_RAMP) {
        fill_ramp(c, off, m, s->b);
        b = s->b;
    } else if (c->b_kind == BD_B_TILE) {
        int r = fill_tile(bd, c, off, m, s->b);
        if (r != BD_DMA_OK)
            return r;
        b = s->b;
    }
    *out = prepare(c, b, s->b, m, c->b_port, c->b_port_word, c->b_fill, c->mode & BD_MODE_PREMUL_B);
    return BD_DMA_OK;
}

// Bit j of a mask whose bytes run in memory order, most significant bit first.
uint8_t mask_bit(const uint8_t *bytes, uint32_t j) { return (bytes[j / 8] >> (7 - j % 8)) & 1u ? 255 : 0; }

// Coverage bytes (0 or 255) of m mask bits from bit `first` of bytes on, eight at a time: a byte of
// the mask spread over the eight bytes of a word (its top bit in the lowest), each bit kept in its
// own byte and every nonzero byte made 255.  Bytes are read no further than the one holding the
// last bit.
void expand_bits(const uint8_t *bytes, uint32_t first, uint32_t m, uint8_t *out)
{
    const uint64_t spread = 0x0101010101010101ull, select = 0x0102040810204080ull;
    const uint64_t low7 = 0x7f7f7f7f7f7f7f7full, top = 0x8080808080808080ull;
    const uint8_t *p = bytes + first / 8;
    uint32_t shift = first % 8, i = 0;
    for (; i + 8 <= m; i += 8, p++) {
        uint32_t v = shift ? (uint32_t)((p[0] << 8 | p[1]) << shift) >> 8 & 0xffu : p[0];
        uint64_t w = ((((uint64_t)v * spread) & select) + low7) & top;
        w = (w >> 7) * 0xff;
        memcpy(out + i, &w, 8);
    }
    for (; i < m; i++)
        out[i] = mask_bit(bytes, first + i);
}

// Coverage of pixels [off, off + m), or null for full coverage.
int fetch_coverage(bd_board *bd, const composite *c, uint32_t off, uint32_t m, scratch *s, const uint8_t **out)
{
    *out = s->cov;
    uint8_t word[4] = {(uint8_t)c->cov, (uint8_t)(c->cov >> 8), (uint8_t)(c->cov >> 16), (uint8_t)(c->cov >> 24)};
    switch (c->cov_code) {
    case BD_COV_CONST:
        if (word[0] == 255)
            break;
        memset(s->cov, word[0], m);
        return BD_DMA_OK;
    case BD_COV_BYTES:
        memcpy(s->cov, word + off, m);
        return BD_DMA_OK;
    case BD_COV_BYTE_ROW:
        if (c->cov_p) {   // apart from the destination (locate_operands): read where it lies
            *out = c->cov_p + off;
            return BD_DMA_OK;
        }
        return bd_dma_read_l(bd, c->cov + off, s->cov, m);
    case BD_COV_BITS:
        expand_bits(word, c->bit_offset + off, m, s->cov);
        return BD_DMA_OK;
    case BD_COV_BIT_ROW: {
        uint32_t first = c->bit_offset + off, last = first + m - 1;
        int r = BD_DMA_OK;
        if (c->cov_p) {
            expand_bits(c->cov_p, first, m, s->cov);
            return BD_DMA_OK;
        }
        r = bd_dma_read_l(bd, c->cov + first / 8, s->bits, last / 8 - first / 8 + 1);
        if (r == BD_DMA_OK)
            expand_bits(s->bits, first % 8, m, s->cov);
        return r;
    }
    }
    *out = nullptr;
    return BD_DMA_OK;
}

int overlaps(const uint32_t *p, const uint32_t *q, uint32_t m) { return p < q + m && q < p + m; }

// Un-premultiplies where it changes something: an opaque pixel and a pixel whose colour bytes are
// 0 (black of any alpha, and a pixel of 0) come out as they go in, and a page's lines are mostly
// those.
// Whether the four pixels at x are all opaque or without colour.
bool four_left(const uint32_t *x)
{
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128((const __m128i *)x);
    const __m128i left = _mm_or_si128(_mm_cmpeq_epi32(_mm_slli_epi32(v, 8), _mm_setzero_si128()),
                                      _mm_cmpeq_epi32(_mm_srli_epi32(v, 24), _mm_set1_epi32(0xff)));
    return _mm_movemask_epi8(left) == 0xffff;
#else
    for (int i = 0; i < 4; i++)
        if (!(x[i] >= 0xff000000u || (x[i] & 0xffffffu) == 0))
            return false;
    return true;
#endif
}

// The first pixel from i on that is neither opaque nor without colour (m when none), four pixels
// a look.
uint32_t next_partial(const uint32_t *x, uint32_t i, uint32_t m)
{
    while (i + 4 <= m && four_left(x + i))
        i += 4;
    while (i < m && (x[i] >= 0xff000000u || (x[i] & 0xffffffu) == 0))
        i++;
    return i;
}

// Both divide kernels give an opaque pixel and a pixel without colour back as they are (alpha 255
// divides by one, a colour byte of 0 stays 0), so a stretch handed to the kernel may hold a few of
// them: it runs from a partial pixel to the first four such pixels in a row, or the run's end.
void unpremultiply_partial(const bd_px_table *k, uint32_t *x, uint32_t m)
{
    if (k->unpremultiply_partial) {
        k->unpremultiply_partial(x, (int)m);
        return;
    }
    for (uint32_t i = next_partial(x, 0, m); i < m; i = next_partial(x, i, m)) {
        uint32_t j = i + 1;
        while (j + 4 <= m && !four_left(x + j))
            j += 4;
        if (j + 4 > m)
            j = m;
        k->unpremultiply(x + i, (int)(j - i));
        i = j;
    }
}

// One run: A and B fetched, premultiplied as asked, the operator with its coverage, the result
// un-premultiplied and through the output port as asked, written to dest.
int run(bd_board *bd, const composite *c, uint32_t off, uint32_t m, uint32_t *dest, const uint32_t *row, scratch *s)
{
    int a_port = c->a_sel == BD_A_PORT || c->a_sel == BD_A_PORT_ALT;
    int full = c->cov_code == BD_COV_FULL || (c->cov_code == BD_COV_CONST && (c->cov & 0xffu) == 255);
    // A line cleared at full coverage: zeros, whatever A holds.
    if (c->args.op == BD_PX_CLEAR && !c->out_port && full) {
        memset(dest, 0, 4 * (size_t)m);
        return BD_DMA_OK;
    }
    // One word copied at full coverage (the paper under a band): that word all along, written
    // once; un-premultiplying it once gives what the pass would give each pixel.
    if (c->args.op == BD_PX_COPY && c->b_one && !c->out_port && full) {
        uint32_t w = c->b_word;
        if (c->mode & BD_MODE_UNPREMUL)
            c->k->unpremultiply(&w, 1);
        fill_words(dest, m, w);
        return BD_DMA_OK;
    }
    // An opaque B at full coverage is the result under B over A (mul(A, 255 - 255) is 0) and under
    // a copy, and premultiplying or un-premultiplying an opaque pixel changes nothing: the port
    // writes the destination straight from the source row, in one pass.  The general path
    // (bd_pixel_fast = 0) goes the long way, as the reference.
    if (c->b_opaque_result && full && !c->out_port && (row == dest || !overlaps(row, dest, m))) {
        bd_px_port_row(dest, row, nullptr, (int)m, c->b_port_word, c->b_fill);
        return BD_DMA_OK;
    }
    // A transparent B leaves A as it is under an operator of that kind, whatever the coverage
    // (the passes that premultiply or un-premultiply a line): only A's own steps remain, done in
    // the destination itself when A is that row as it stands.
    int b_none = (c->b_kind == BD_B_NONE || (c->b_kind == BD_B_CONST && c->src == 0)) && !c->b_port;
    if (b_none && c->bounded && !c->out_port && c->a_sel == BD_A_ROW) {
        if (c->mode & BD_MODE_PREMUL_A)
            c->k->premultiply(dest, (int)m);
        if (c->mode & BD_MODE_UNPREMUL)
            unpremultiply_partial(c->k, dest, m);
        return BD_DMA_OK;
    }
    const uint32_t *a = prepare(c, c->a_sel == BD_A_NONE ? zero_row : dest, s->a, m, a_port, c->a_port, c->a_fill,
                                c->mode & BD_MODE_PREMUL_A);
    if (b_none && c->bounded && !c->out_port) {
        if (a != dest)
            memcpy(dest, a, 4 * (size_t)m);
        if (c->mode & BD_MODE_UNPREMUL)
            unpremultiply_partial(c->k, dest, m);
        return BD_DMA_OK;
    }
    // A flat B goes to a kernel that takes its word where there is one, else into a row (full
    // coverage is the one that comes as no coverage row).
    bd_px_word_row word_op = full ? c->word_op : nullptr;
    bd_px_word_masked_row word_masked = full ? nullptr : c->word_masked;
    const uint32_t *b = nullptr;
    const uint8_t *cov;
    int r = word_op || word_masked ? BD_DMA_OK : fetch_b(bd, c, off, m, row, s, &b);
    if (r == BD_DMA_OK)
        r = fetch_coverage(bd, c, off, m, s, &cov);
    if (r != BD_DMA_OK)
        return r;
    if (cov && c->bounded && !c->masked) {
        if (b != s->b)
            memcpy(s->b, b, 4 * m);
        c->k->scale(s->b, cov, (int)m);
        b = s->b;
    }
    int blend = cov && !c->bounded;
    // The result is made in the destination itself, with no copy out of scratch, unless the
    // output port reads the destination's old pixels or a blend reads A where A is the
    // destination.  A source row that shares the destination's pixels is copied before they
    // change; a copy needs no A in the row it writes.
    uint32_t *x = !c->out_port && (a != dest || !blend) ? dest : a == s->a && !blend ? s->a : s->x;
    if (b && b == row && x == dest && overlaps(b, x, m)) {
        memcpy(s->b, b, 4 * m);
        b = s->b;
    }
    if (x != a && (c->args.op != BD_PX_COPY || (cov && c->masked)))
        memcpy(x, a, 4 * m);
    if (word_masked)
        word_masked(x, c->b_word, cov, (int)m, &c->args);
    else if (word_op)
        word_op(x, c->b_word, (int)m, &c->args);
    else if (cov && c->masked)
        c->masked(x, b, cov, (int)m, &c->args);
    else
        c->op(x, b, (int)m, &c->args);
    if (blend)
        c->k->blend(x, a, cov, (int)m);
    if (c->mode & BD_MODE_UNPREMUL)
        unpremultiply_partial(c->k, x, m);
    // Through the output port the result goes from scratch (x is never the destination then)
    // straight into the destination, each pixel with its own old pixel's kept bytes.
    if (c->out_port)
        bd_px_port_row(dest, x, dest, (int)m, c->o_port, c->o_fill);
    else if (x != dest)
        memcpy(dest, x, 4 * m);
    return BD_DMA_OK;
}

}  // namespace

int bd_span_check_l(bd_board *b, uint32_t addr, uint64_t bytes, int write)
{
    while (bytes) {
        uint8_t *p;
        uint32_t room;
        int r = bd_dma_span_l(b, addr, write, &p, &room);
        if (r != BD_DMA_OK)
            return r;
        if (room >= bytes)
            break;
        bytes -= room;
        addr += room;
    }
    return BD_DMA_OK;
}

namespace {

uint64_t bit_row_bytes(const composite *c) { return (c->bit_offset + (uint64_t)c->n + 7) / 8; }

// Whether two byte ranges share a byte.
int ranges_meet(const uint8_t *p, uint64_t n, const uint8_t *q, uint64_t k) { return p < q + k && q < p + n; }

// Where an operand's bytes lie: a pointer to all of them, or null.
typedef uint8_t *(*bd_locate)(bd_board *bd, uint32_t addr, uint64_t bytes, int write);

// In card memory only (bd_card_direct_l): what a command split among the pixel workers may use.
uint8_t *in_card(bd_board *bd, uint32_t addr, uint64_t bytes, int) { return bd_card_direct_l(bd, addr, bytes); }

// In card memory or in host pages that follow each other in host memory, translated as the card
// reads them (a read-only page refuses a write).  The frame lock is held for the whole command,
// so no page found here can be revoked before the command ends.
uint8_t *in_host(bd_board *bd, uint32_t addr, uint64_t bytes, int write)
{
    uint8_t *first = nullptr, *p;
    uint32_t room;
    for (uint8_t *want = nullptr;; want = p + room) {
        if (bd_dma_span_l(bd, addr, write, &p, &room) != BD_DMA_OK || (want && p != want))
            return nullptr;
        if (!first)
            first = p;
        if (room >= bytes)
            return first;
        bytes -= room;
        addr += room;
    }
}

// Every operand of the command by pointer, as `at` finds them: 1 then, else 0 (the operands are
// taken by DMA run by run).  No operand may share bytes with the destination, except a source row
// that is the destination itself: a row shifted against it, or a coverage or tile the command
// overwrites, would be read in a state that depends on where the runs or chunks begin.
int locate_operands(bd_board *bd, composite *c, bd_locate at)
{
    uint64_t dn = 4ull * c->n;
    c->dst_p = c->src_p = c->tile_p = c->cov_p = nullptr;
    if (!(c->dst_p = at(bd, c->dst, dn, 1)))
        return 0;
    if (c->b_kind == BD_B_ROW) {
        c->src_p = at(bd, c->src, dn, 0);
        if (!c->src_p || (c->src_p != c->dst_p && ranges_meet(c->src_p, dn, c->dst_p, dn)))
            return c->dst_p = c->src_p = nullptr, 0;
    }
    if (c->b_kind == BD_B_TILE) {
        c->tile_p = at(bd, c->src, 4ull * c->tile_len, 0);
        if (!c->tile_p || ranges_meet(c->tile_p, 4ull * c->tile_len, c->dst_p, dn))
            return c->dst_p = c->src_p = c->tile_p = nullptr, 0;
    }
    if (c->cov_code == BD_COV_BYTE_ROW || c->cov_code == BD_COV_BIT_ROW) {
        uint64_t k = c->cov_code == BD_COV_BYTE_ROW ? c->n : bit_row_bytes(c);
        c->cov_p = at(bd, c->cov, k, 0);
        if (!c->cov_p || ranges_meet(c->cov_p, k, c->dst_p, dn))
            return c->dst_p = c->src_p = c->tile_p = c->cov_p = nullptr, 0;
    }
    return 1;
}

struct split_job {
    bd_board *bd;
    const composite *c;
};

// Pixels [lo, hi) of a command with its operands by pointer, on whichever thread takes them.
void split_chunk(void *ctx, uint32_t lo, uint32_t hi)
{
    const split_job *j = (const split_job *)ctx;
    const composite *c = j->c;
    scratch s;
    for (uint32_t off = lo, m; off < hi; off += m) {
        m = min_u(RUN, hi - off);
        run(j->bd, c, off, m, (uint32_t *)c->dst_p + off, c->src_p ? (const uint32_t *)c->src_p + off : nullptr, &s);
    }
}

}  // namespace

// A command worth splitting, with its operands all in card memory, goes to the pixel workers; one
// whose operands all lie in host memory by pointer runs from those pointers on this thread (the
// whole command as one chunk); any other takes its operands by DMA run by run, each run bounded
// so that the destination and a source row lie contiguously in host memory.
int bd_composite_l(bd_board *bd, const uint32_t *e, uint32_t n)
{
    composite c;
    int r = decode(bd, e, n, &c);
    if (r != BD_DMA_OK)
        return r;
    split_job j{bd, &c};
    if (n >= BD_PAR_MIN && check(bd, &c) == BD_DMA_OK && locate_operands(bd, &c, in_card)) {
        bd_card_resident_l(bd, c.dst_p, 4ull * c.n);
        bd_par_for(n, BD_PAR_GRAIN, split_chunk, &j);
        return BD_DMA_OK;
    }
    if (locate_operands(bd, &c, in_host)) {
        split_chunk(&j, 0, n);
        return BD_DMA_OK;
    }
    r = check(bd, &c);
    scratch s;
    for (uint32_t off = 0, m = 0; r == BD_DMA_OK && off < n; off += m) {
        uint8_t *pd, *ps = nullptr;
        uint32_t room, room_b = 4 * RUN;
        r = bd_dma_span_l(bd, c.dst + 4 * off, 1, &pd, &room);
        if (r == BD_DMA_OK && c.b_kind == BD_B_ROW)
            r = bd_dma_span_l(bd, c.src + 4 * off, 0, &ps, &room_b);
        m = min_u(min_u(RUN, n - off), min_u(room, room_b) / 4);
        if (r == BD_DMA_OK && m == 0)
            r = BD_BAD_ENTRY;
        if (r == BD_DMA_OK)
            r = run(bd, &c, off, m, (uint32_t *)pd, (const uint32_t *)ps, &s);
    }
    return r;
}

// Every pixel-engine opcode; the frame lock is held for the whole command.
int bd_pixel_entry_l(bd_board *b, const uint32_t *e)
{
    uint32_t opc = e[0] >> 24;
    uint32_t n = (e[0] & BD_CMD_LONG) ? b->card_regs[BD_REG_COUNT] : (e[0] & BD_CMD_COUNT);
    if (n > BD_CMD_MAX_COUNT)
        return BD_BAD_ENTRY;
    std::lock_guard<std::recursive_mutex> g(bd_frame_mutex());
    if (opc == BD_OP_MATRIX)
        return bd_matrix_l(b, e, n);
    if ((opc & 0xf8u) == BD_OP_FILTER)
        return bd_filter_l(b, e, n);
    if ((opc & 0xf0u) == BD_OP_TABLE)
        return bd_table_l(b, e, n);
    if (opc == BD_OP_GO)
        return bd_go_l(b, e);
    if (opc >= 0xc0 && opc <= BD_OP_PLUS + 7)
        return bd_composite_l(b, e, n);
    return BD_BAD_ENTRY;
}
