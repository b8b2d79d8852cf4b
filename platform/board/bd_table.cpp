// Colour tables (opcode 0x10-0x1f) and the table-driven block with its go entry (0xb4)
// (docs/simulated-card.md 15.8a).  Tables are read once per command; pixels go in runs through
// bounce rows, every range translated before the first pixel is written.
#include "platform/board/bd_command.h"
#include "platform/board/bd_pixels.h"
#include "platform/board/bd_private.h"
#include "platform/board/bd_workers.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <vector>

namespace {

const uint32_t RUN = 1024;

// A grid as the card reads it and decoded: node (i0, i1, i2) at (i0 << 8 | i1 << 4 | i2), from
// the k = 6 copies, and on the newer chip the cell's k = 0, 2 and 4 copies beside them.  A
// command's grid is read whole every time; it is decoded again only when its bytes (or the
// layout) differ from those of the last few this thread decoded, since a page converts row after
// row through one table, or through a few in turn (one per toner plane of a copier's page).
// Each node value is kept with its four bytes spread into 16-bit lanes, so that one pixel's
// weighted sum is four multiplications of 64-bit words (a lane's sum is at most 256 x 255).
struct decoded_grid {
    std::vector<uint8_t> raw;
    int wide = -1, newer = -1;
    // The k = 6 copies at 0, and on the newer chip k = 0, 2 and 4 at 4096, 8192 and 12288.
    std::vector<uint64_t> nodes;
    const uint64_t *k6, *k0, *k2, *k4;
    uint64_t used = 0;   // when a command last took it (the one longest unused is decoded over)
};

uint64_t spread(uint32_t v)
{
    return (uint64_t)(v & 0xffu) | (uint64_t)((v >> 8) & 0xffu) << 16 | (uint64_t)((v >> 16) & 0xffu) << 32 |
           (uint64_t)(v >> 24) << 48;
}

// A 3-input table's curve as the interpolation reads it: per channel and input byte, the offset
// of the byte's node in the decoded grid, what stepping one node up along that channel adds to
// it (node 15 steps round to node 0, as the grid's addressing wraps), and the fraction.
struct decoded_curve {
    std::vector<uint8_t> raw;
    uint32_t own[3][256];
    uint32_t step[3][256];
    uint32_t frac[3][256];
    // The same in one word for the vector form: the node's offset (bits 0-11), the fraction
    // (bits 12-19) and bit 20 set for node 15 (whose step goes back to node 0).
    uint32_t packed[3][256];
    uint64_t used = 0;
};

struct table_cmd {
    uint32_t src, dst, n;
    int wide, newer, lut3;
    uint32_t signed_bits;
    int src_port, out_port;
    std::vector<uint8_t> *curve;
    const decoded_grid *grid;
    const decoded_curve *shape;
    uint32_t aport, afill, oport, ofill;
    // Source and destination in card memory, by pointer, when the pixels go to the workers.
    uint8_t *src_p, *dst_p;
};

// Scratch kept by each thread that runs table commands (bd_thread_own): the bytes read for this
// command and the grids and curves decoded last.
const int TABLES_KEPT = 4;
struct table_scratch {
    std::vector<uint8_t> grid, curve;
    decoded_grid decoded[TABLES_KEPT];
    decoded_curve shape[TABLES_KEPT];
    uint64_t clock = 0;
};

// The kept entry whose bytes are raw (1), or the one longest unused to decode them into (0).
template <class T, class same_fn>
int kept_entry(T *kept, uint64_t &clock, same_fn same, T **out)
{
    T *oldest = &kept[0];
    for (int i = 0; i < TABLES_KEPT; i++) {
        if (same(kept[i])) {
            kept[i].used = ++clock;
            *out = &kept[i];
            return 1;
        }
        if (kept[i].used < oldest->used)
            oldest = &kept[i];
    }
    oldest->used = ++clock;
    *out = oldest;
    return 0;
}

uint8_t sat(int32_t v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

int revision_newer(bd_board *b)
{
    uint32_t rev = ((bd_read32_l(b, 4 * BD_W_PCI) & 0xff0000u) | (b->regs[52] & 0x100u)) >> 8;
    return rev >= 0x200;
}

// The node value entry at node (i0, i1, i2), copy k of its cell on the newer chip.
uint32_t grid_value(const decoded_grid &g, uint32_t i0, uint32_t i1, uint32_t i2, uint32_t k)
{
    uint32_t at = bd_grid_entry(g.wide, g.newer, i0, i1, i2, g.newer ? k : 0);
    if (!g.wide)
        return g.raw[at];
    uint32_t v;
    memcpy(&v, &g.raw[4 * at], 4);
    return v;
}

// The grid of these bytes and layout, decoded (again only when they changed).
const decoded_grid *decode_grid(const std::vector<uint8_t> &raw, int wide, int newer)
{
    table_scratch &s = bd_thread_own<table_scratch>();
    decoded_grid *kept;
    auto same = [&](const decoded_grid &g) { return g.wide == wide && g.newer == newer && g.raw == raw; };
    if (kept_entry(s.decoded, s.clock, same, &kept))
        return kept;
    decoded_grid &g = *kept;
    g.raw = raw;
    g.wide = wide, g.newer = newer;
    g.nodes.resize(newer ? 4 * 4096 : 4096);
    uint64_t *k = g.nodes.data();
    g.k6 = k;
    g.k0 = newer ? k + 4096 : nullptr, g.k2 = newer ? k + 2 * 4096 : nullptr, g.k4 = newer ? k + 3 * 4096 : nullptr;
    for (uint32_t n = 0; n < 4096; n++) {
        uint32_t i0 = n >> 8, i1 = (n >> 4) & 15, i2 = n & 15;
        k[n] = spread(grid_value(g, i0, i1, i2, 6));
        if (newer) {
            k[4096 + n] = spread(grid_value(g, i0, i1, i2, 0));
            k[2 * 4096 + n] = spread(grid_value(g, i0, i1, i2, 2));
            k[3 * 4096 + n] = spread(grid_value(g, i0, i1, i2, 4));
        }
    }
    return &g;
}

// The curve of these bytes, decoded (again only when they changed).
const decoded_curve *decode_curve(const std::vector<uint8_t> &raw)
{
    table_scratch &s = bd_thread_own<table_scratch>();
    decoded_curve *kept;
    if (kept_entry(s.shape, s.clock, [&](const decoded_curve &d) { return d.raw == raw; }, &kept))
        return kept;
    decoded_curve &d = *kept;
    d.raw = raw;
    static const uint32_t shift[3] = {8, 4, 0};
    for (int j = 0; j < 3; j++)
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t node = raw[8 * b + j];
            d.own[j][b] = (node & 15) << shift[j];
            d.step[j][b] = ((node + 1) & 15) << shift[j];
            d.step[j][b] -= d.own[j][b];
            d.frac[j][b] = raw[8 * b + 4 + j];
            d.packed[j][b] = d.own[j][b] | d.frac[j][b] << 12 | ((node & 15) == 15 ? 1u << 20 : 0u);
        }
    return &d;
}

// Tetrahedral interpolation of one pixel (after the source port): four result bytes, or one.
// The walk goes from the pixel's node along the axes by falling fraction; where fractions tie,
// the step between the tied axes weighs 0, and the corners after both steps are the same either
// way (on the newer chip too, whose cell copies go by the set of axes stepped), so any order the
// comparisons allow gives the same sum.
uint32_t lut3_pixel(const table_cmd &c, uint32_t p)
{
    const decoded_curve &d = *c.shape;
    const decoded_grid &g = *c.grid;
    uint32_t b0 = p & 0xffu, b1 = (p >> 8) & 0xffu, b2 = (p >> 16) & 0xffu;
    uint32_t f0 = d.frac[0][b0], f1 = d.frac[1][b1], f2 = d.frac[2][b2];
    uint32_t s[3] = {d.step[0][b0], d.step[1][b1], d.step[2][b2]};
    uint32_t own = d.own[0][b0] + d.own[1][b1] + d.own[2][b2];
    // Axis order, largest fraction first, for each outcome of the three comparisons (bit 0:
    // f0 < f1, bit 1: f1 < f2, bit 2: f0 < f2); the two outcomes that cannot happen take any.
    static const uint8_t order[8][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {0, 1, 2},
                                        {0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    uint32_t k = (uint32_t)(f0 < f1) | (uint32_t)(f1 < f2) << 1 | (uint32_t)(f0 < f2) << 2;
    uint32_t a0 = order[k][0], a1 = order[k][1];
    uint32_t hi = std::max(std::max(f0, f1), f2), lo = std::min(std::min(f0, f1), f2), mid = f0 + f1 + f2 - hi - lo;
    uint32_t c1 = own + s[a0], c2 = c1 + s[a1], c3 = own + s[0] + s[1] + s[2];
    uint64_t v[4];
    v[0] = g.k6[own];
    v[1] = c.newer && a0 == 0 ? g.k0[own] : g.k6[c1];
    v[2] = c.newer && a0 + a1 == 1 ? g.k2[own] : g.k6[c2];
    v[3] = c.newer ? g.k4[own] : g.k6[c3];
    uint64_t w0 = 256 - hi, w1 = hi - mid, w2 = mid - lo, w3 = lo;
    uint64_t sum = w0 * v[0] + w1 * v[1] + w2 * v[2] + w3 * v[3];
    if (!c.signed_bits) {
        uint64_t r = ((sum + 0x0080008000800080ull) >> 8) & 0x00ff00ff00ff00ffull;
        uint32_t out = (uint32_t)(r & 0xffu) | (uint32_t)(r >> 8 & 0xff00u) | (uint32_t)(r >> 16 & 0xff0000u) |
                       (uint32_t)(r >> 24 & 0xff000000u);
        return c.wide ? out : out & 0xffu;
    }
    uint32_t out = 0;
    for (int j = 0; j < (c.wide ? 4 : 1); j++) {
        int32_t s = (int32_t)((sum >> (16 * j)) & 0xffffu);
        uint32_t byte = (c.signed_bits >> j) & 1u ? sat((s >> 7) - 128) : (uint32_t)((s + 128) >> 8);
        out |= byte << (8 * j);
    }
    return out;
}

#if defined(__x86_64__) || defined(__i386__)
// lut3_pixel for eight pixels at once (AVX2, unsigned outputs): the curve words and the nodes
// gathered, the same walk chosen by the same table, each node byte times its weight in a 16-bit
// lane (a lane's sum is at most 256 x 255, as in the 64-bit words of the scalar form), so the
// results are the same bytes.  Four-byte results; a one-byte table takes byte 0.
__attribute__((target("avx2"))) void lut3_pixels8(const table_cmd &c, const uint32_t *in, uint32_t *out)
{
    const decoded_curve &d = *c.shape;
    const long long *nodes = (const long long *)c.grid->nodes.data();
    const __m256i ff = _mm256_set1_epi32(0xff), p = _mm256_loadu_si256((const __m256i *)in);
    __m256i e0 = _mm256_i32gather_epi32((const int *)d.packed[0], _mm256_and_si256(p, ff), 4);
    __m256i e1 = _mm256_i32gather_epi32((const int *)d.packed[1], _mm256_and_si256(_mm256_srli_epi32(p, 8), ff), 4);
    __m256i e2 = _mm256_i32gather_epi32((const int *)d.packed[2], _mm256_and_si256(_mm256_srli_epi32(p, 16), ff), 4);
    const __m256i offs = _mm256_set1_epi32(0xfff);
    __m256i own = _mm256_add_epi32(_mm256_add_epi32(_mm256_and_si256(e0, offs), _mm256_and_si256(e1, offs)),
                                   _mm256_and_si256(e2, offs));
    __m256i f0 = _mm256_and_si256(_mm256_srli_epi32(e0, 12), ff), f1 = _mm256_and_si256(_mm256_srli_epi32(e1, 12), ff),
            f2 = _mm256_and_si256(_mm256_srli_epi32(e2, 12), ff);
    // A step is one node up along the axis, or 15 back from node 15.
    __m256i s[3], e[3] = {e0, e1, e2};
    for (int j = 0; j < 3; j++) {
        __m256i wraps = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_srli_epi32(e[j], 20));
        s[j] = _mm256_sub_epi32(_mm256_set1_epi32(1 << (8 - 4 * j)),
                                _mm256_and_si256(wraps, _mm256_set1_epi32(16 << (8 - 4 * j))));
    }
    __m256i s0 = s[0], s1 = s[1], s2 = s[2];
    // The walk's first two axes from the comparisons' outcome, as lut3_pixel's table gives them.
    const __m256i one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2);
    __m256i k = _mm256_or_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(f1, f0), one),
        _mm256_or_si256(_mm256_and_si256(_mm256_cmpgt_epi32(f2, f1), two),
                        _mm256_and_si256(_mm256_cmpgt_epi32(f2, f0), _mm256_set1_epi32(4))));
    __m256i a0 = _mm256_permutevar8x32_epi32(_mm256_setr_epi32(0, 1, 0, 0, 0, 1, 2, 2), k);
    __m256i a1 = _mm256_permutevar8x32_epi32(_mm256_setr_epi32(1, 0, 2, 1, 1, 2, 0, 1), k);
    // The steps along those axes.
    __m256i sa[2], a[2] = {a0, a1};
    for (int t = 0; t < 2; t++) {
        __m256i is0 = _mm256_cmpeq_epi32(a[t], _mm256_setzero_si256()), is1 = _mm256_cmpeq_epi32(a[t], one);
        sa[t] = _mm256_blendv_epi8(_mm256_blendv_epi8(s2, s1, is1), s0, is0);
    }
    __m256i c1 = _mm256_add_epi32(own, sa[0]), c2 = _mm256_add_epi32(c1, sa[1]);
    __m256i c3 = _mm256_add_epi32(_mm256_add_epi32(own, s0), _mm256_add_epi32(s1, s2));
    __m256i hi = _mm256_max_epi32(_mm256_max_epi32(f0, f1), f2), lo = _mm256_min_epi32(_mm256_min_epi32(f0, f1), f2);
    __m256i mid = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(f0, f1), f2), hi), lo);
    __m256i idx[4] = {own, c1, c2, c3};
    if (c.newer) {
        // The cell's own copies: after axis 0 first, after axes 0 and 1 first, after all three.
        __m256i n = _mm256_set1_epi32(4096);
        idx[1] = _mm256_blendv_epi8(c1, _mm256_add_epi32(own, n), _mm256_cmpeq_epi32(a0, _mm256_setzero_si256()));
        idx[2] = _mm256_blendv_epi8(c2, _mm256_add_epi32(own, _mm256_add_epi32(n, n)),
                                    _mm256_cmpeq_epi32(_mm256_add_epi32(a0, a1), one));
        idx[3] = _mm256_add_epi32(own, _mm256_set1_epi32(3 * 4096));
    }
    __m256i w[4] = {_mm256_sub_epi32(_mm256_set1_epi32(256), hi), _mm256_sub_epi32(hi, mid), _mm256_sub_epi32(mid, lo), lo};
    __m256i sum[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int t = 0; t < 4; t++)
        for (int h = 0; h < 2; h++) {
            __m128i ix = h ? _mm256_extracti128_si256(idx[t], 1) : _mm256_castsi256_si128(idx[t]);
            __m128i wx = h ? _mm256_extracti128_si256(w[t], 1) : _mm256_castsi256_si128(w[t]);
            __m256i v = _mm256_i32gather_epi64(nodes, ix, 8);
            // The weight in all four 16-bit lanes of its pixel's word.
            __m256i ww = _mm256_cvtepu32_epi64(wx);
            ww = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(ww, 0), 0);
            sum[h] = _mm256_add_epi16(sum[h], _mm256_mullo_epi16(v, ww));
        }
    const __m256i half = _mm256_set1_epi16(0x80);
    __m256i r0 = _mm256_srli_epi16(_mm256_add_epi16(sum[0], half), 8), r1 = _mm256_srli_epi16(_mm256_add_epi16(sum[1], half), 8);
    // Packing works within 128-bit halves: pixels come out 0, 1, 4, 5, 2, 3, 6, 7.
    __m256i r = _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), 0xd8);
    _mm256_storeu_si256((__m256i *)out, r);
}

// A run's pixels from in to out (the same row, or rows apart), eight at a time; eight equal to
// the pixel before take its result.  The last pixel and its result are left in *last_in and
// *last_out.
__attribute__((target("avx2"))) void lut3_run_avx2(const table_cmd &c, const uint32_t *in, uint32_t *out, uint32_t m,
                                                   int *have_last, uint32_t *last_in, uint32_t *last_out)
{
    uint32_t i = 0;
    for (; i + 8 <= m; i += 8) {
        __m256i v = _mm256_loadu_si256((const __m256i *)(in + i));
        if (*have_last && _mm256_movemask_epi8(_mm256_cmpeq_epi32(v, _mm256_set1_epi32((int)*last_in))) == -1) {
            _mm256_storeu_si256((__m256i *)(out + i), _mm256_set1_epi32((int)*last_out));
            continue;
        }
        *last_in = in[i + 7];
        lut3_pixels8(c, in + i, out + i);
        *last_out = out[i + 7];
        *have_last = 1;
    }
    for (; i < m; i++) {
        if (!*have_last || in[i] != *last_in) {
            *last_in = in[i];
            *last_out = lut3_pixel(c, in[i]);
            *have_last = 1;
        }
        out[i] = *last_out;
    }
}
#endif

uint32_t lut1_pixel(const table_cmd &c, uint32_t p)
{
    uint32_t out = 0;
    for (int j = 0; j < 4; j++)
        out |= (uint32_t)(*c.curve)[8 * ((p >> (8 * j)) & 0xffu) + j] << (8 * j);
    return out;
}

int read_table(bd_board *b, uint32_t addr, uint32_t bytes, std::vector<uint8_t> *out)
{
    if (!addr)
        return BD_BAD_ENTRY;
    out->resize(bytes);
    int r = bd_span_check_l(b, addr, bytes, 0);
    return r == BD_DMA_OK ? bd_dma_read_l(b, addr, out->data(), bytes) : r;
}

// Checks the kind word and reads the tables and operand ranges of a table command.
int decode(bd_board *b, uint32_t kind, table_cmd *c)
{
    uint32_t base = kind & ~(BD_KIND_SOURCE_PORT | 0x10u);
    if (base != (c->wide ? BD_TABLE_KIND_WIDE : BD_TABLE_KIND_BYTE) || (!c->wide && (kind & 0x10u)))
        return BD_BAD_ENTRY;
    if ((c->src & 3u) || (c->wide && (c->dst & 3u)))
        return BD_BAD_ENTRY;
    c->src_port = (kind & BD_KIND_SOURCE_PORT) != 0;
    c->out_port = (kind & 0x10u) != 0;
    int r = bd_span_check_l(b, c->src, 4ull * c->n, 0);
    if (r == BD_DMA_OK && c->n)
        r = bd_span_check_l(b, c->dst, c->wide ? 4ull * c->n : 4ull * c->n - 3, 1);
    return r;
}

uint32_t dst_bytes(const table_cmd *c, uint32_t m) { return c->wide ? 4 * m : 4 * m - 3; }

int get(bd_board *b, const uint8_t *p, uint32_t addr, void *out, uint32_t bytes)
{
    if (!p)
        return bd_dma_read_l(b, addr, out, bytes);
    memcpy(out, p, bytes);
    return BD_DMA_OK;
}

int put(bd_board *b, uint8_t *p, uint32_t addr, const void *in, uint32_t bytes)
{
    if (!p)
        return bd_dma_write_l(b, addr, in, bytes);
    memcpy(p, in, bytes);
    return BD_DMA_OK;
}

// Pixels [lo, hi) of the command.
int run_range(bd_board *b, const table_cmd *c, uint32_t lo, uint32_t hi)
{
    uint32_t px[RUN], old[RUN];
    int r = BD_DMA_OK;
    // Pages hold long runs of one colour (paper above all) and few colours at the edges of
    // shapes and glyphs: results are kept for the pixel before and in a small table by value.
    const uint32_t SLOTS = 512;
    uint32_t key[SLOTS], value[SLOTS];
    uint64_t filled[SLOTS / 64] = {};
    int have_last = 0;
    uint32_t last_in = 0, last_out = 0;
    // Runs that mostly miss the table (pixels of noise) are followed by BYPASS runs that compute
    // every new pixel without it; then one run tries it again.
    const uint32_t BYPASS = 16;
    uint32_t bypass = 0;
    // With AVX2 the 3-input tables compute eight pixels at a time, which is quicker than the
    // table by value except on runs of one colour, which it keeps.
    int vector = 0;
#if defined(__x86_64__) || defined(__i386__)
    static const int avx2 = __builtin_cpu_supports("avx2");
    vector = avx2 && bd_pixel_fast == 1 && c->lut3 && !c->signed_bits;
#endif
#if defined(__x86_64__) || defined(__i386__)
    // Four-byte results with no ports, both rows in card memory, word-aligned: the kernel reads
    // the source row and writes the destination row, with no copies through the run buffer.
    if (vector && c->wide && !c->src_port && !c->out_port && c->src_p && c->dst_p &&
        ((uintptr_t)c->src_p & 3) == 0 && ((uintptr_t)c->dst_p & 3) == 0) {
        lut3_run_avx2(*c, (const uint32_t *)c->src_p + lo, (uint32_t *)c->dst_p + lo, hi - lo, &have_last, &last_in,
                      &last_out);
        return BD_DMA_OK;
    }
#endif
    for (uint32_t off = lo; r == BD_DMA_OK && off < hi; off += RUN) {
        uint32_t m = hi - off < RUN ? hi - off : RUN;
        uint8_t *dp = c->dst_p ? c->dst_p + 4 * off : nullptr;
        r = get(b, c->src_p ? c->src_p + 4 * off : nullptr, c->src + 4 * off, px, 4 * m);
        if (r != BD_DMA_OK)
            break;
        if (c->src_port)
            bd_px_port_row(px, px, nullptr, (int)m, c->aport, c->afill);
        if (vector) {
#if defined(__x86_64__) || defined(__i386__)
            lut3_run_avx2(*c, px, px, m, &have_last, &last_in, &last_out);
#endif
        } else if (bypass) {
            bypass--;
            for (uint32_t i = 0; i < m; i++) {
                uint32_t in = px[i];
                if (!have_last || in != last_in) {
                    last_out = c->lut3 ? lut3_pixel(*c, in) : lut1_pixel(*c, in);
                    last_in = in, have_last = 1;
                }
                px[i] = last_out;
            }
        } else {
            uint32_t misses = 0;
            for (uint32_t i = 0; i < m; i++) {
                uint32_t in = px[i];
                if (!have_last || in != last_in) {
                    uint32_t k = (in * 0x9e3779b1u) >> 23;
                    if ((filled[k / 64] >> (k % 64) & 1) && key[k] == in) {
                        last_out = value[k];
                    } else {
                        last_out = c->lut3 ? lut3_pixel(*c, in) : lut1_pixel(*c, in);
                        key[k] = in, value[k] = last_out;
                        filled[k / 64] |= 1ull << (k % 64);
                        misses++;
                    }
                    last_in = in, have_last = 1;
                }
                px[i] = last_out;
            }
            if (m >= 256 && misses > m - m / 4)
                bypass = BYPASS;
        }
        if (!c->wide) {
            // One byte per pixel at the destination's channel byte: the bytes between stay.
            uint8_t *bytes = (uint8_t *)old;
            r = get(b, dp, c->dst + 4 * off, bytes, dst_bytes(c, m));
            for (uint32_t i = 0; r == BD_DMA_OK && i < m; i++)
                bytes[4 * i] = (uint8_t)px[i];
            if (r == BD_DMA_OK)
                r = put(b, dp, c->dst + 4 * off, bytes, dst_bytes(c, m));
            continue;
        }
        if (c->out_port) {
            r = get(b, dp, c->dst + 4 * off, old, 4 * m);
            bd_px_port_row(px, px, old, (int)m, c->oport, c->ofill);
        }
        if (r == BD_DMA_OK)
            r = put(b, dp, c->dst + 4 * off, px, 4 * m);
    }
    return r;
}

struct table_job {
    bd_board *b;
    const table_cmd *c;
};

void table_chunk(void *ctx, uint32_t lo, uint32_t hi)
{
    const table_job *j = (const table_job *)ctx;
    run_range(j->b, j->c, lo, hi);
}

// A command worth splitting whose source and destination lie in card memory goes to the pixel
// workers, unless its destination bytes reach pixels other than the ones each result comes
// from (then where the chunks begin would decide what a pixel reads).
int run(bd_board *b, table_cmd *c)
{
    c->aport = b->card_regs[BD_REG_A_PORT], c->afill = b->card_regs[BD_REG_A_FILL];
    c->oport = b->card_regs[BD_REG_OUT_PORT], c->ofill = b->card_regs[BD_REG_OUT_FILL];
    c->src_p = c->dst_p = nullptr;
    if (c->n >= BD_PAR_MIN) {
        uint8_t *sp = bd_card_direct_l(b, c->src, 4ull * c->n), *dp = bd_card_direct_l(b, c->dst, dst_bytes(c, c->n));
        uint64_t sn = 4ull * c->n, dn = dst_bytes(c, c->n);
        bool same_pixels = dp >= sp && dp - sp <= (c->wide ? 0 : 3);
        if (sp && dp && (same_pixels || dp >= sp + sn || sp >= dp + dn)) {
            c->src_p = sp, c->dst_p = dp;
            table_job j{b, c};
            bd_par_for(c->n, BD_PAR_GRAIN, table_chunk, &j);
            return BD_DMA_OK;
        }
    }
    return run_range(b, c, 0, c->n);
}

}  // namespace

int bd_table_l(bd_board *b, const uint32_t *e, uint32_t n)
{
    uint32_t mode = e[0] & BD_MODE_MASK;
    if (e[0] & BD_TABLE_BLOCK) {
        // The table-driven block: loaded here, run by its go entry.
        if (e[0] != (BD_OP_TABLE << 24 | BD_TABLE_BLOCK) || e[3] != 0)
            return BD_BAD_ENTRY;
        memcpy(b->block, e, sizeof b->block);
        b->block_loaded = 1;
        return BD_DMA_OK;
    }
    table_cmd c;
    c.src = e[2];
    c.dst = e[5];
    c.n = n;
    c.wide = mode == BD_TABLE_WIDE;
    c.newer = revision_newer(b);
    c.lut3 = 1;
    c.signed_bits = (e[0] >> 24) & 0xfu;
    if ((mode != BD_TABLE_WIDE && mode != 0) || (!c.wide && (c.signed_bits & ~1u)) || !e[3] || !e[4])
        return BD_BAD_ENTRY;
    table_scratch &scratch = bd_thread_own<table_scratch>();
    c.curve = &scratch.curve;
    int r = decode(b, e[1], &c);
    if (r == BD_DMA_OK)
        r = read_table(b, e[3], bd_grid_bytes(c.wide, c.newer), &scratch.grid);
    if (r == BD_DMA_OK)
        r = read_table(b, e[4], BD_TABLE_CURVE_BYTES, c.curve);
    if (r == BD_DMA_OK) {
        c.grid = decode_grid(scratch.grid, c.wide, c.newer);
        c.shape = decode_curve(*c.curve);
    }
    return r == BD_DMA_OK ? run(b, &c) : r;
}

int bd_go_l(bd_board *b, const uint32_t *e)
{
    if (e[1] != BD_GO_BLOCK || !b->block_loaded || b->card_regs[BD_REG_BLOCK_0] != BD_BLOCK_0 ||
        b->card_regs[BD_REG_BLOCK_1] != BD_BLOCK_1 || b->card_regs[BD_REG_BLOCK_2] != BD_BLOCK_2)
        return BD_BAD_ENTRY;
    table_cmd c;
    c.src = b->block[2];
    c.dst = b->block[5];
    c.n = b->card_regs[BD_REG_COUNT];
    c.wide = 1;
    c.newer = 0;
    c.lut3 = 0;
    c.signed_bits = 0;
    if (c.n > BD_CMD_MAX_COUNT)
        return BD_BAD_ENTRY;
    c.curve = &bd_thread_own<table_scratch>().curve;
    c.grid = nullptr;
    c.shape = nullptr;
    int r = decode(b, b->block[1], &c);
    if (r == BD_DMA_OK)
        r = read_table(b, b->block[4], BD_TABLE_CURVE_BYTES, c.curve);
    if (r == BD_DMA_OK)
        r = run(b, &c);
    if (r == BD_DMA_OK)
        b->block_loaded = 0;
    return r;
}
