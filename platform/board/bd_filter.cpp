// Colour matrix (opcode 0x30) and filter (0x40-0x47) entries of the pixel engine
// (docs/simulated-card.md 15.7, 15.8).  Both read their pixels through bounce rows and write each
// run back whole; every range is translated first, so an in-place matrix that faults is redone
// from pixels it has not yet changed.
#include "platform/board/bd_command.h"
#include "platform/board/bd_pixels.h"
#include "platform/board/bd_private.h"

#include <cstring>
#include <vector>

namespace {

const uint32_t RUN = 1024;
const uint32_t MATRIX_ROUTING = 0x8def0080u;

int32_t signed24(uint32_t v) { return (int32_t)(v << 8) >> 8; }

// The card matrix: block i (bytes 16i .. 16i + 15) holds the factors of input byte i into outputs
// 0-3 and then the offset of output i, each 24-bit little-endian; into rows m[5j .. 5j + 4].
void unpack_matrix(const uint8_t *bytes, int32_t *m)
{
    auto value = [bytes](int at) {
        return signed24((uint32_t)bytes[at] | (uint32_t)bytes[at + 1] << 8 | (uint32_t)bytes[at + 2] << 16);
    };
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++)
            m[5 * j + i] = value(16 * i + 3 * j);
        m[5 * i + 4] = value(16 * i + 12);
    }
}

uint32_t byte_of(uint32_t p, int k) { return (p >> (8 * k)) & 0xffu; }

// acc in units of 2^-shift to a byte: saturating rounds half up, wrapping rounds half away from
// zero and keeps the low 8 bits.
uint32_t matrix_byte(int64_t acc, int saturate)
{
    const int64_t half = 1 << (BD_MATRIX_FRACTION - 1);
    if (saturate) {
        int64_t v = (acc + half) >> BD_MATRIX_FRACTION;
        return v < 0 ? 0u : v > 255 ? 255u : (uint32_t)v;
    }
    int64_t v = acc >= 0 ? (acc + half) >> BD_MATRIX_FRACTION : -((-acc + half) >> BD_MATRIX_FRACTION);
    return (uint32_t)v & 0xffu;
}

uint32_t matrix_pixel(const int32_t *m, uint32_t p, int saturate)
{
    uint32_t r = 0;
    for (int j = 0; j < 4; j++) {
        const int32_t *row = m + 5 * j;
        int64_t acc = 255 * (int64_t)row[4];
        for (int i = 0; i < 4; i++)
            acc += (int64_t)byte_of(p, i) * row[i];
        r |= matrix_byte(acc, saturate) << (8 * j);
    }
    return r;
}

// A decoded filter command: the taps spread over a window of rows x cols (zero where no tap).
struct filter {
    uint32_t n, rows, cols;
    int magnitude, saturate, round, masked, frac;
    uint32_t bias_channels;
    int64_t bias;
    int32_t x0;
    std::vector<int64_t> k;           // rows x cols coefficients, frac fraction bits
    std::vector<uint32_t> row_addr;   // oldest row first
};

// Where each tap goes: tap j of group g (in its forward order) reads column t0 j + t2 g of row
// t1 j + t3 g.  Transforms must be whole numbers that keep every offset at 0 or above.
int place_taps(filter *f, const uint32_t *w, uint32_t groups, uint32_t per, int transform)
{
    int32_t t[4] = {1, 0, (int32_t)per, 0};
    if (transform)
        for (int i = 0; i < 4; i++) {
            if (w[5 + 2 * i] != 0)
                return BD_BAD_ENTRY;
            t[i] = signed24(w[4 + 2 * i]);
        }
    const uint32_t *taps = w + 1 + (transform ? BD_KERNEL_TRANSFORM_WORDS : 0);
    if ((taps[0] >> 24) != groups * per - 1)
        return BD_BAD_ENTRY;
    struct placed { int64_t row, col, v; };
    std::vector<placed> p;
    int64_t rows = 1, cols = 1;
    for (uint32_t g = 0; g < groups; g++)
        for (uint32_t j = 0; j < per; j++) {
            uint32_t stored = g * per + (g % 2 == 0 ? j : per - 1 - j);
            int64_t v = (int32_t)(taps[stored] << 12) >> 12;
            int64_t col = (int64_t)t[0] * j + (int64_t)t[2] * g, row = (int64_t)t[1] * j + (int64_t)t[3] * g;
            if (col < 0 || row < 0 || col >= BD_KERNEL_MAX_WIDTH || row >= BD_KERNEL_MAX_SIDE)
                return BD_BAD_ENTRY;
            p.push_back({row, col, v});
            rows = row + 1 > rows ? row + 1 : rows;
            cols = col + 1 > cols ? col + 1 : cols;
        }
    f->rows = (uint32_t)rows;
    f->cols = (uint32_t)cols;
    f->k.assign((size_t)rows * (size_t)cols, 0);
    for (const placed &x : p)
        f->k[(size_t)x.row * f->cols + (size_t)x.col] += x.v;
    return BD_DMA_OK;
}

int decode_filter(bd_board *b, const uint32_t *e, uint32_t n, filter *f)
{
    uint32_t mode = e[0] & BD_MODE_MASK, kw = e[1];
    if ((mode & BD_MODE_PREMUL_A) || (kw & 0xfbff00efu) != 0xebef0080u)
        return BD_BAD_ENTRY;
    uint32_t groups = ((kw >> 12) & 15u) + 1, per = ((kw >> 8) & 15u) + 1;
    int transform = (kw & BD_KERNEL_RECT) != 0;
    f->n = n;
    f->magnitude = (mode & BD_MODE_MAGNITUDE) != 0;
    f->saturate = (mode & BD_MODE_SATURATE) != 0;
    f->round = (mode & BD_MODE_ROUND) != 0;
    f->masked = (kw & BD_ROUTE_OUT_PORT) != 0;
    f->bias_channels = (e[0] >> 24) & 7u;
    std::vector<uint32_t> words(1 + (transform ? BD_KERNEL_TRANSFORM_WORDS : 0) + groups * per);
    int res = bd_span_check_l(b, e[2], 4ull * words.size(), 0);
    if (res == BD_DMA_OK)
        res = bd_dma_read_l(b, e[2], words.data(), 4 * (uint32_t)words.size());
    if (res == BD_DMA_OK)
        res = place_taps(f, words.data(), groups, per, transform);
    if (res != BD_DMA_OK)
        return res;
    f->x0 = signed24(words[0]);
    f->frac = bd_kernel_fraction((int)((words[0] >> 24) & 7u));
    // The bias register counts in whole codes with 4 fraction bits fewer than the taps.
    f->bias = (int64_t)(int32_t)b->card_regs[BD_REG_ZERO] * 16;
    f->row_addr.resize(f->rows);
    res = bd_dma_read_l(b, e[3], f->row_addr.data(), 4 * f->rows);
    for (uint32_t i = 0; i < f->rows && res == BD_DMA_OK; i++) {
        if (f->row_addr[i] & 3u)
            return BD_BAD_ENTRY;
        res = bd_span_check_l(b, f->row_addr[i] + 4 * (uint32_t)f->x0, 4ull * (n + f->cols - 1), 0);
    }
    return res == BD_DMA_OK ? bd_span_check_l(b, e[5], 4ull * n, 1) : res;
}

// Sum to byte: the convolution rounds (floor(acc + 1/2)) and saturates; the magnitude form
// truncates toward zero first and takes the magnitude.
uint32_t filter_byte(const filter *f, int64_t acc)
{
    const int64_t one = (int64_t)1 << f->frac;
    if (f->magnitude) {
        int64_t v = acc / one;
        acc = (v < 0 ? -v : v) * one;
    }
    int64_t v = (acc + (f->round ? one / 2 : 0)) >> f->frac;
    if (f->saturate)
        return v < 0 ? 0u : v > 255 ? 255u : (uint32_t)v;
    return (uint32_t)v & 0xffu;
}

// One run of m output pixels from off on: the rows' pixels are split into byte planes, then each
// byte of each output pixel is the kernel's sum over its window.
int filter_run(bd_board *b, const filter *f, uint32_t off, uint32_t m, uint32_t *out)
{
    thread_local std::vector<uint32_t> in;
    thread_local std::vector<int32_t> plane;
    thread_local std::vector<int64_t> acc;
    uint32_t w = m + f->cols - 1;
    in.resize(w);
    plane.resize((size_t)f->rows * 4 * w);
    acc.assign(4 * (size_t)m, 0);
    for (uint32_t r = 0; r < f->rows; r++) {
        int res = bd_dma_read_l(b, f->row_addr[r] + 4 * ((uint32_t)f->x0 + off), in.data(), 4 * w);
        if (res != BD_DMA_OK)
            return res;
        for (int ch = 0; ch < 4; ch++)
            for (uint32_t i = 0; i < w; i++)
                plane[((size_t)r * 4 + ch) * w + i] = (int32_t)byte_of(in[i], ch);
    }
    for (uint32_t r = 0; r < f->rows; r++)
        for (int ch = 0; ch < 4; ch++)
            for (uint32_t k = 0; k < f->cols; k++) {
                int64_t c = f->k[r * f->cols + k];
                if (!c)
                    continue;
                const int32_t *p = plane.data() + ((size_t)r * 4 + ch) * w + k;
                int64_t *a = acc.data() + (size_t)ch * m;
                for (uint32_t i = 0; i < m; i++)
                    a[i] += c * p[i];
            }
    for (uint32_t i = 0; i < m; i++) {
        uint32_t px = 0;
        for (int ch = 0; ch < 4; ch++) {
            int64_t v = acc[(size_t)ch * m + i];
            if (ch < 3 && (f->bias_channels & (1u << ch)))
                v += f->bias;
            px |= filter_byte(f, v) << (8 * ch);
        }
        out[i] = px;
    }
    return BD_DMA_OK;
}

}  // namespace

int bd_matrix_l(bd_board *b, const uint32_t *e, uint32_t n)
{
    uint32_t mode = e[0] & BD_MODE_MASK;
    uint32_t routing = e[1] & ~(BD_KIND_SOURCE_PORT | BD_ROUTE_OUT_PORT);
    if ((e[0] >> 24) != BD_OP_MATRIX || (mode & ~BD_MODE_SATURATE) || routing != MATRIX_ROUTING)
        return BD_BAD_ENTRY;
    int src_port = (e[1] & BD_KIND_SOURCE_PORT) != 0, out_port = (e[1] & BD_ROUTE_OUT_PORT) != 0;
    uint32_t aport = b->card_regs[BD_REG_A_PORT], afill = b->card_regs[BD_REG_A_FILL];
    uint32_t oport = b->card_regs[BD_REG_OUT_PORT], ofill = b->card_regs[BD_REG_OUT_FILL];
    uint8_t bytes[BD_MATRIX_BYTES];
    int32_t m[20];
    int r = bd_span_check_l(b, e[3], sizeof bytes, 0);
    if (r == BD_DMA_OK)
        r = bd_span_check_l(b, e[2], 4ull * n, 0);
    if (r == BD_DMA_OK)
        r = bd_span_check_l(b, e[5], 4ull * n, 1);
    if (r == BD_DMA_OK)
        r = bd_dma_read_l(b, e[3], bytes, sizeof bytes);
    unpack_matrix(bytes, m);
    uint32_t px[RUN], old[RUN];
    for (uint32_t off = 0; r == BD_DMA_OK && off < n; off += RUN) {
        uint32_t k = n - off < RUN ? n - off : RUN;
        r = bd_dma_read_l(b, e[2] + 4 * off, px, 4 * k);
        if (r == BD_DMA_OK && src_port)
            bd_px_port_row(px, px, nullptr, (int)k, aport, afill);
        for (uint32_t i = 0; r == BD_DMA_OK && i < k; i++)
            px[i] = matrix_pixel(m, px[i], (mode & BD_MODE_SATURATE) != 0);
        if (r == BD_DMA_OK && out_port) {
            r = bd_dma_read_l(b, e[5] + 4 * off, old, 4 * k);
            bd_px_port_row(px, px, old, (int)k, oport, ofill);
        }
        if (r == BD_DMA_OK)
            r = bd_dma_write_l(b, e[5] + 4 * off, px, 4 * k);
    }
    return r;
}

int bd_filter_l(bd_board *b, const uint32_t *e, uint32_t n)
{
    filter f{};
    int r = decode_filter(b, e, n, &f);
    uint32_t px[RUN], old[RUN];
    uint32_t port = b->card_regs[BD_REG_OUT_PORT], fill = b->card_regs[BD_REG_OUT_FILL];
    for (uint32_t off = 0; r == BD_DMA_OK && off < n; off += RUN) {
        uint32_t m = n - off < RUN ? n - off : RUN;
        r = filter_run(b, &f, off, m, px);
        if (r == BD_DMA_OK && f.masked) {
            r = bd_dma_read_l(b, e[5] + 4 * off, old, 4 * m);
            bd_px_port_row(px, px, old, (int)m, port, fill);
        }
        if (r == BD_DMA_OK)
            r = bd_dma_write_l(b, e[5] + 4 * off, px, 4 * m);
    }
    return r;
}
