// The card's baseline JPEG codec (opcode 0x20): one interleaved scan of one, three or four
// components, components 0 and 3 sampled 1 x 1 or 2 x 1, the others 1 x 1.  The table page in host
// memory gives the Huffman codes and the (de)quantisation factors; the DCTs are the scaled
// (AAN) forms, whose scale factors the page's factors carry.  docs/simulated-card.md section 18.
//
// Damaged data stops the codec with a bad-entry error (board event bit 3); it writes only inside
// its output (the decoded rectangle, or the encode's output room), whatever the data says.
#include "platform/board/bd_command.h"
#include "platform/board/bd_pixels.h"
#include "platform/board/bd_private.h"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint32_t CODEC_MAX_BYTES = 1u << 24;

// The card's own Huffman tables (those of the JPEG standard's annex K), used by a decode whose
// page carries only factors: 16 counts then the symbols, as hex.
const char *const ROM_TABLES[4] = {
    "00010501010101010100000000000000000102030405060708090a0b",
    "0002010303020403050504040000017d01020300041105122131410613516107227114328191a1082342b1c11552d1"
    "f02433627282090a161718191a25262728292a3435363738393a434445464748494a535455565758595a6364656667"
    "68696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2"
    "c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa",
    "00030101010101010101010000000000000102030405060708090a0b",
    "00020102040403040705040400010277000102031104052131061241510761711322328108144291a1b1c10923335"
    "2f0156272d10a162434e125f11718191a262728292a35363738393a434445464748494a535455565758595a636465"
    "666768696a737475767778797a82838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8"
    "b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9fa",
};

// Zigzag position -> natural index, walked along the anti-diagonals.
struct zigzag {
    int natural[64];
    zigzag()
    {
        int i = 0;
        for (int s = 0; s < 15; s++)
            for (int t = 0; t <= s; t++) {
                int r = s & 1 ? t : s - t, c = s - r;
                if (r < 8 && c < 8)
                    natural[i++] = 8 * r + c;
            }
    }
};
const zigzag ZZ;

uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// ---- Huffman decoding ----

// The card's canonical decoder for its ROM tables.
struct rom_table {
    int maxcode[18], valptr[17], mincode[17];
    uint8_t vals[256];
    void load(const char *hex)
    {
        uint8_t raw[16 + 256];
        size_t n = strlen(hex) / 2;
        for (size_t i = 0; i < n; i++)
            raw[i] = (uint8_t)strtoul(std::string(hex + 2 * i, 2).c_str(), nullptr, 16);
        int code = 0, k = 0;
        for (int l = 1; l <= 16; l++) {
            valptr[l] = k;
            mincode[l] = code;
            code += raw[l - 1];
            k += raw[l - 1];
            maxcode[l] = raw[l - 1] ? code - 1 : -1;
            code <<= 1;
        }
        maxcode[17] = 0x7fffffff;
        memcpy(vals, raw + 16, (size_t)k);
    }
};

// The next k bits of a reader with peek and skip (none for k = 0).
template <class reader>
uint32_t take_bits(reader &r, int k)
{
    if (!k)
        return 0;
    uint32_t v = r.peek(k);
    r.skip(k);
    return v;
}

struct bit_reader {
    const uint8_t *p;
    size_t n, pos;
    uint64_t acc;     // bits left-aligned
    int cnt;
    int marker;       // the marker the data stopped at, or 0
    int padded;       // zero bits supplied past the end of the data
    int units;        // bytes (a stuffed pair, a marker's fill or padding: one) put in the cache
    int mark;         // bits taken before the latest look
    // Tops the cache up to at least 57 bits.  Eight bytes without a 0xFF among them go in at
    // once; otherwise byte by byte, which stuffing, markers and the end of the data need.
    void fill()
    {
        if (cnt > 56)
            return;
        if (!marker && pos + 8 <= n) {
            uint64_t w;
            memcpy(&w, p + pos, 8);
            w = __builtin_bswap64(w);
            uint64_t x = ~w;   // a 0xFF byte of w is a zero byte of x
            if (!((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull)) {
                int take = (64 - cnt) >> 3;
                acc |= w >> (64 - 8 * take) << (64 - cnt - 8 * take);
                pos += (size_t)take;
                units += take;
                cnt += 8 * take;
                return;
            }
        }
        while (cnt <= 56) {
            uint64_t v = 0;
            if (!marker && pos < n) {
                v = p[pos];
                if (v == 0xff) {
                    uint8_t next = pos + 1 < n ? p[pos + 1] : 0xd9;
                    if (next == 0) {
                        pos += 2;
                    } else {
                        // Fill bytes 0xFF may precede a marker: pos stays on the marker's own 0xFF.
                        while (next == 0xff) {
                            pos++;
                            next = pos + 1 < n ? p[pos + 1] : 0xd9;
                        }
                        marker = next;
                        v = 0;
                        padded += 8;
                    }
                } else {
                    pos++;
                }
            } else {
                padded += 8;
            }
            acc |= v << (56 - cnt);
            cnt += 8;
            units++;
        }
    }
    // The cache's bits depend only on the data, not on when it was topped up, so reading ahead
    // changes no result; padded - cnt counts the zero bits taken past the data's end.
    uint32_t peek(int k)
    {
        mark = 8 * units - cnt;
        if (cnt < k)
            fill();
        return (uint32_t)(acc >> (64 - k));
    }
    void skip(int k) { acc <<= k; cnt -= k; }
    uint32_t get(int k) { return take_bits(*this, k); }
    // The bytes consumed as the card counts them: from start (where this reader began), those a
    // cache topped up to more than 24 bits at the latest look holds.
    size_t consumed(size_t start) const
    {
        int left = mark / 8 + 4;
        size_t at = start;
        while (left > 0 && at < n) {
            const void *ff = memchr(p + at, 0xff, n - at);
            size_t plain = (ff ? (const uint8_t *)ff : p + n) - (p + at);
            if ((size_t)left <= plain)
                return at + (size_t)left;
            at += plain, left -= (int)plain;
            if (at == n)
                break;
            uint8_t next = at + 1 < n ? p[at + 1] : 0xd9;
            if (next != 0) {   // a marker (after fill bytes): the data stops at its 0xFF
                while (next == 0xff) {
                    at++;
                    next = at + 1 < n ? p[at + 1] : 0xd9;
                }
                return at;
            }
            at += 2, left--;
        }
        return at;
    }
    // More zero bits taken than a last byte's padding: the data is short.
    int overrun() const { return padded - cnt > 64; }
    // A restart marker is next: only the last byte's padding (fewer than 8 one bits) is left before
    // it.  The look-ahead meets a marker while the MCU before it still has bits to give, so the
    // marker alone does not say the interval has ended.
    int at_restart()
    {
        mark = 8 * units - cnt;
        fill();
        if (marker < 0xd0 || marker > 0xd7)
            return 0;
        int real = cnt - padded;   // data bits still cached before the marker's zero bits
        return real <= 0 || (real < 8 && acc >> (64 - real) == (1u << real) - 1);
    }
};

// One Huffman table as the decoder sees it: the page's first-level words and the shared tree,
// or a ROM table.
struct huff_dec {
    const uint8_t *half;          // page half (first-level words), or null for the ROM
    const uint8_t *page;          // whole page (tree area)
    int ac;
    const rom_table *rom;
    uint32_t first(int j) const
    {
        const uint8_t *e = half + 32 * (j >> 2);
        uint32_t low = e[(ac ? 20 : 16) + (j & 3)];
        uint32_t nib = rd16(e + 24 + 2 * ((j & 3) >> 1)) >> (4 * (2 * (j & 1) + ac)) & 0xf;
        return nib << 8 | low;
    }
    uint32_t tree(int k) const   // tree-area word k: lives in the half of k / 512
    {
        const uint8_t *h = page + 2048 * (k >> 9);
        return rd16(h + 32 * ((k & 511) >> 3) + 2 * (k & 7));
    }
    // The next symbol, or -1 for a code the table does not have.
    template <class reader>
    int decode(reader &br) const
    {
        if (rom) {
            uint32_t code = 0;
            for (int l = 1; l <= 16; l++) {
                code = code << 1 | br.get(1);
                if ((int)code <= rom->maxcode[l])
                    return rom->vals[rom->valptr[l] + (int)code - rom->mincode[l]];
            }
            return -1;
        }
        uint32_t w = first((int)br.peek(8));
        if (w & 0x800) {
            int len = (int)(w >> 8 & 7);
            br.skip(len ? len : 8);
            return (int)(w & 0xff);
        }
        if (!(w & 0x400))
            return -1;
        br.skip(8);
        for (int depth = 0; depth < 8; depth++) {
            uint32_t off = (w >> 8 & 3) << 8 | (w & 0xff);
            if (off + 1 >= (uint32_t)BD_JPEG_TREE_WORDS)
                return -1;
            w = tree((int)off + (br.get(1) ? 0 : 1));
            if (w & 0x800)
                return (int)(w & 0xff);
            if (!(w & 0x400))
                return -1;
        }
        return -1;
    }
};

// The first FAST_BITS bits of the data decide most symbols: per value of those bits, the symbol
// and its code length as decode gives them, or length 0 where decode reads further or refuses the
// code (decode itself then runs).  Made by running decode on each value, so the two agree.
const int FAST_BITS = 10;

struct fast_entry {
    uint8_t sym, len;
};

// A bit source for decode that holds one fixed value and counts the bits taken.
struct prefix_reader {
    uint32_t acc;
    int used;
    uint32_t peek(int k) const { return acc >> (32 - k); }
    void skip(int k) { acc <<= k, used += k; }
    uint32_t get(int k) { return take_bits(*this, k); }
};

void fast_table(const huff_dec &h, fast_entry *t)
{
    for (uint32_t p = 0; p < (1u << FAST_BITS); p++) {
        prefix_reader r{p << (32 - FAST_BITS), 0};
        int sym = h.decode(r);
        t[p] = sym >= 0 && r.used <= FAST_BITS ? fast_entry{(uint8_t)sym, (uint8_t)r.used} : fast_entry{0, 0};
    }
}

// For an AC table: per value of the first FAST_BITS bits, a code and the coefficient bits after
// it when both lie inside them (total their length, 0 otherwise): the run and the value as
// decode and the reader's next size bits give them.
struct ac_entry {
    int16_t value;
    uint8_t run, total, len;   // len: the code's own bits
};

int extend(uint32_t v, int s) { return s && v < (1u << (s - 1)) ? (int)v - (1 << s) + 1 : (int)v; }

void ac_table(const fast_entry *f, ac_entry *t)
{
    for (uint32_t p = 0; p < (1u << FAST_BITS); p++) {
        int sz = f[p].sym & 15, total = f[p].len + sz;
        t[p] = ac_entry{0, 0, 0, 0};
        if (f[p].len && sz && total <= FAST_BITS) {
            uint32_t bits = p >> (FAST_BITS - total) & ((1u << sz) - 1);
            t[p] = ac_entry{(int16_t)extend(bits, sz), (uint8_t)(f[p].sym >> 4), (uint8_t)total, f[p].len};
        }
    }
}

inline int decode_fast(const huff_dec &h, const fast_entry *t, bit_reader &br)
{
    fast_entry f = t[br.peek(FAST_BITS)];
    if (f.len) {
        br.skip(f.len);
        return f.sym;
    }
    return h.decode(br);
}

// Zeros in a block's 64 coefficients (stores of 16 bytes; a block is cleared once per block).
inline void clear_block(float *coef)
{
#if defined(__SSE2__)
    for (int i = 0; i < 64; i += 4)
        _mm_store_ps(coef + i, _mm_setzero_ps());
#else
    memset(coef, 0, 64 * sizeof *coef);
#endif
}

// One block's coefficients into coef (zero on entry), dequantised by factor (natural order):
// 1 when an AC coefficient was given, 0 when only the DC one, -1 for data the card refuses.
// The reader's state is worked on in a copy, which stays in registers; the rare long codes go
// through the reader itself.
int decode_block(bit_reader &br, const huff_dec &dc, const fast_entry *fdc, const huff_dec &ac,
                 const fast_entry *fac, const ac_entry *fcv, const float *factor, int &pred, float *coef)
{
    int s = decode_fast(dc, fdc, br);
    if (s < 0 || s > 11)
        return -1;
    pred += extend(br.get(s), s);
    coef[0] = (float)pred * factor[0];
    int any_ac = 0;
    bit_reader r = br;
    for (int i = 1; i < 64;) {
        ac_entry a = fcv[r.peek(FAST_BITS)];
        if (a.total) {   // code and value within the first bits
            r.skip(a.total);
            r.mark += a.len;   // as if the value bits had been looked at apart
            i += a.run;
            if (i > 63)
                return -1;
            int n = ZZ.natural[i++];
            coef[n] = (float)a.value * factor[n];
            any_ac = 1;
            continue;
        }
        br = r;
        int rs = decode_fast(ac, fac, br);
        r = br;
        if (rs < 0)
            return -1;
        int run = rs >> 4, sz = rs & 15;
        if (!sz) {
            if (run != 15)
                break;
            i += 16;
            continue;
        }
        i += run;
        if (i > 63)
            return -1;
        int n = ZZ.natural[i++];
        coef[n] = (float)extend(r.get(sz), sz) * factor[n];
        any_ac = 1;
    }
    br = r;
    return any_ac;
}

// ---- Transforms (float, in the order of the scaled DCT) ----

// The inverse transform writes 8 x 8 samples at out (rows stride apart); wide: each sample twice
// side by side (16 x 8), chroma under a 2 x 1 MCU.

#if defined(__SSE2__)
// The transform four columns (then four rows) at a time: each lane does the scalar code's
// operations in its order, so the results are the same floats; rows become lanes by transposing
// the work area in 4 x 4 blocks.
void idct(const float *in, uint8_t *out, int stride, int wide)
{
    alignas(16) float ws[64];
    const __m128 r2 = _mm_set1_ps(1.414213562f), k1 = _mm_set1_ps(1.847759065f), k2 = _mm_set1_ps(1.082392200f),
                 k3 = _mm_set1_ps(2.613125930f);
    // One butterfly on inputs e0..e3 (values 0, 2, 4, 6) and o0..o3 (values 1, 3, 5, 7): outputs
    // 0..7 into v.
    auto pass = [&](__m128 e0, __m128 e1, __m128 e2, __m128 e3, __m128 o0, __m128 o1, __m128 o2, __m128 o3,
                    __m128 *v) {
        __m128 t10 = _mm_add_ps(e0, e2), t11 = _mm_sub_ps(e0, e2), t13 = _mm_add_ps(e1, e3);
        __m128 t12 = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(e1, e3), r2), t13);
        __m128 t0 = _mm_add_ps(t10, t13), t3 = _mm_sub_ps(t10, t13), t1 = _mm_add_ps(t11, t12), t2 = _mm_sub_ps(t11, t12);
        __m128 z13 = _mm_add_ps(o2, o1), z10 = _mm_sub_ps(o2, o1), z11 = _mm_add_ps(o0, o3), z12 = _mm_sub_ps(o0, o3);
        __m128 t7 = _mm_add_ps(z11, z13), u11 = _mm_mul_ps(_mm_sub_ps(z11, z13), r2);
        __m128 z5 = _mm_mul_ps(_mm_add_ps(z10, z12), k1);
        __m128 u10 = _mm_sub_ps(z5, _mm_mul_ps(z12, k2)), u12 = _mm_sub_ps(z5, _mm_mul_ps(z10, k3));
        __m128 t6 = _mm_sub_ps(u12, t7), t5 = _mm_sub_ps(u11, t6), t4 = _mm_sub_ps(u10, t5);
        v[0] = _mm_add_ps(t0, t7), v[7] = _mm_sub_ps(t0, t7), v[1] = _mm_add_ps(t1, t6), v[6] = _mm_sub_ps(t1, t6);
        v[2] = _mm_add_ps(t2, t5), v[5] = _mm_sub_ps(t2, t5), v[3] = _mm_add_ps(t3, t4), v[4] = _mm_sub_ps(t3, t4);
    };
    for (int c = 0; c < 8; c += 4) {
        const float *d = in + c;
        __m128 v[8];
        pass(_mm_loadu_ps(d), _mm_loadu_ps(d + 16), _mm_loadu_ps(d + 32), _mm_loadu_ps(d + 48), _mm_loadu_ps(d + 8),
             _mm_loadu_ps(d + 24), _mm_loadu_ps(d + 40), _mm_loadu_ps(d + 56), v);
        for (int r = 0; r < 8; r++)
            _mm_store_ps(ws + 8 * r + c, v[r]);
    }
    const __m128 half = _mm_set1_ps(128.5f), lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(256.0f);
    for (int r = 0; r < 8; r += 4) {
        __m128 w[8];   // w[k]: value k of rows r..r+3
        for (int h = 0; h < 8; h += 4) {
            __m128 a = _mm_load_ps(ws + 8 * r + h), b = _mm_load_ps(ws + 8 * (r + 1) + h);
            __m128 c = _mm_load_ps(ws + 8 * (r + 2) + h), d = _mm_load_ps(ws + 8 * (r + 3) + h);
            _MM_TRANSPOSE4_PS(a, b, c, d);
            w[h] = a, w[h + 1] = b, w[h + 2] = c, w[h + 3] = d;
        }
        __m128 v[8];
        pass(_mm_add_ps(w[0], half), w[2], w[4], w[6], w[1], w[3], w[5], w[7], v);
        // Back to rows: v[i] values 0..3 and v[4 + i] values 4..7 of row r + i.
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        _MM_TRANSPOSE4_PS(v[4], v[5], v[6], v[7]);
        // Floored (within -1..256 first, which keeps the result) and packed with saturation,
        // which is the scalar code's clamping to 0..255.
        for (int i = 0; i < 4; i++) {
            __m128i q[2];
            for (int h = 0; h < 2; h++) {
                __m128 x = _mm_min_ps(_mm_max_ps(v[4 * h + i], lo), hi);
                __m128i t = _mm_cvttps_epi32(x);
                q[h] = _mm_add_epi32(t, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), x)));
            }
            __m128i p16 = _mm_packs_epi32(q[0], q[1]), p8 = _mm_packus_epi16(p16, p16);
            if (wide)
                _mm_storeu_si128((__m128i *)(out + (r + i) * stride), _mm_unpacklo_epi8(p8, p8));
            else
                _mm_storel_epi64((__m128i *)(out + (r + i) * stride), p8);
        }
    }
}
#else
void idct(const float *in, uint8_t *out, int stride, int wide)
{
    float ws[64];
    for (int c = 0; c < 8; c++) {
        const float *d = in + c;
        float *w = ws + c;
        float t0 = d[0], t1 = d[16], t2 = d[32], t3 = d[48];
        float t10 = t0 + t2, t11 = t0 - t2, t13 = t1 + t3, t12 = (t1 - t3) * 1.414213562f - t13;
        t0 = t10 + t13, t3 = t10 - t13, t1 = t11 + t12, t2 = t11 - t12;
        float t4 = d[8], t5 = d[24], t6 = d[40], t7 = d[56];
        float z13 = t6 + t5, z10 = t6 - t5, z11 = t4 + t7, z12 = t4 - t7;
        t7 = z11 + z13;
        t11 = (z11 - z13) * 1.414213562f;
        float z5 = (z10 + z12) * 1.847759065f;
        t10 = z5 - z12 * 1.082392200f;
        t12 = z5 - z10 * 2.613125930f;
        t6 = t12 - t7, t5 = t11 - t6, t4 = t10 - t5;
        w[0] = t0 + t7, w[56] = t0 - t7, w[8] = t1 + t6, w[48] = t1 - t6;
        w[16] = t2 + t5, w[40] = t2 - t5, w[24] = t3 + t4, w[32] = t3 - t4;
    }
    for (int r = 0; r < 8; r++) {
        const float *w = ws + 8 * r;
        float z5 = w[0] + 128.5f;
        float t10 = z5 + w[4], t11 = z5 - w[4], t13 = w[2] + w[6], t12 = (w[2] - w[6]) * 1.414213562f - t13;
        float t0 = t10 + t13, t3 = t10 - t13, t1 = t11 + t12, t2 = t11 - t12;
        float z13 = w[5] + w[3], z10 = w[5] - w[3], z11 = w[1] + w[7], z12 = w[1] - w[7];
        float t7 = z11 + z13, tt11 = (z11 - z13) * 1.414213562f;
        float z = (z10 + z12) * 1.847759065f;
        float tt10 = z - z12 * 1.082392200f, tt12 = z - z10 * 2.613125930f;
        float t6 = tt12 - t7, t5 = tt11 - t6, t4 = tt10 - t5;
        float v[8] = {t0 + t7, t1 + t6, t2 + t5, t3 + t4, t3 - t4, t2 - t5, t1 - t6, t0 - t7};
        for (int k = 0; k < 8; k++) {
            // Clamped as a float: factors from the page can make any value, and one past the
            // range of int must still come out as 0 or 255.
            float x = std::floor(v[k]);
            uint8_t o = (uint8_t)(x < 0 ? 0 : x > 255 ? 255 : (int)x);
            if (wide)
                out[r * stride + 2 * k] = out[r * stride + 2 * k + 1] = o;
            else
                out[r * stride + k] = o;
        }
    }
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// m[i] := column i of m (an 8 x 8 transpose).
__attribute__((target("avx2"))) inline void transpose8_avx2(__m256 *m)
{
    __m256 a[8], b[8];
    for (int i = 0; i < 8; i += 2) {
        a[i] = _mm256_unpacklo_ps(m[i], m[i + 1]);
        a[i + 1] = _mm256_unpackhi_ps(m[i], m[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        b[i] = _mm256_shuffle_ps(a[i], a[i + 2], 0x44);
        b[i + 1] = _mm256_shuffle_ps(a[i], a[i + 2], 0xee);
        b[i + 2] = _mm256_shuffle_ps(a[i + 1], a[i + 3], 0x44);
        b[i + 3] = _mm256_shuffle_ps(a[i + 1], a[i + 3], 0xee);
    }
    for (int i = 0; i < 4; i++) {
        m[i] = _mm256_permute2f128_ps(b[i], b[i + 4], 0x20);
        m[i + 4] = _mm256_permute2f128_ps(b[i], b[i + 4], 0x31);
    }
}

// The transform eight columns and then eight rows at a time (AVX2, taken when the processor has
// it): the SSE2 form's operations lane for lane, without fused multiply-adds (the target does
// not enable them), so the results are the same bytes.
__attribute__((target("avx2"))) void idct_avx2(const float *in, uint8_t *out, int stride, int wide)
{
    const __m256 r2 = _mm256_set1_ps(1.414213562f), k1 = _mm256_set1_ps(1.847759065f),
                 k2 = _mm256_set1_ps(1.082392200f), k3 = _mm256_set1_ps(2.613125930f);
    auto pass = [&](__m256 e0, __m256 e1, __m256 e2, __m256 e3, __m256 o0, __m256 o1, __m256 o2, __m256 o3,
                    __m256 *v) __attribute__((target("avx2"))) {
        __m256 t10 = _mm256_add_ps(e0, e2), t11 = _mm256_sub_ps(e0, e2), t13 = _mm256_add_ps(e1, e3);
        __m256 t12 = _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(e1, e3), r2), t13);
        __m256 t0 = _mm256_add_ps(t10, t13), t3 = _mm256_sub_ps(t10, t13), t1 = _mm256_add_ps(t11, t12),
               t2 = _mm256_sub_ps(t11, t12);
        __m256 z13 = _mm256_add_ps(o2, o1), z10 = _mm256_sub_ps(o2, o1), z11 = _mm256_add_ps(o0, o3),
               z12 = _mm256_sub_ps(o0, o3);
        __m256 t7 = _mm256_add_ps(z11, z13), u11 = _mm256_mul_ps(_mm256_sub_ps(z11, z13), r2);
        __m256 z5 = _mm256_mul_ps(_mm256_add_ps(z10, z12), k1);
        __m256 u10 = _mm256_sub_ps(z5, _mm256_mul_ps(z12, k2)), u12 = _mm256_sub_ps(z5, _mm256_mul_ps(z10, k3));
        __m256 t6 = _mm256_sub_ps(u12, t7), t5 = _mm256_sub_ps(u11, t6), t4 = _mm256_sub_ps(u10, t5);
        v[0] = _mm256_add_ps(t0, t7), v[7] = _mm256_sub_ps(t0, t7), v[1] = _mm256_add_ps(t1, t6);
        v[6] = _mm256_sub_ps(t1, t6), v[2] = _mm256_add_ps(t2, t5), v[5] = _mm256_sub_ps(t2, t5);
        v[3] = _mm256_add_ps(t3, t4), v[4] = _mm256_sub_ps(t3, t4);
    };
    __m256 v[8], w[8];
    pass(_mm256_loadu_ps(in), _mm256_loadu_ps(in + 16), _mm256_loadu_ps(in + 32), _mm256_loadu_ps(in + 48),
         _mm256_loadu_ps(in + 8), _mm256_loadu_ps(in + 24), _mm256_loadu_ps(in + 40), _mm256_loadu_ps(in + 56), v);
    transpose8_avx2(v);   // v[k]: value k of every row
    pass(_mm256_add_ps(v[0], _mm256_set1_ps(128.5f)), v[2], v[4], v[6], v[1], v[3], v[5], v[7], w);
    transpose8_avx2(w);   // w[r]: row r
    // Floored within -1..256 (which keeps the result) and packed with saturation: the clamping
    // to 0..255.
    const __m256 lo = _mm256_set1_ps(-1.0f), hi = _mm256_set1_ps(256.0f);
    for (int r = 0; r < 8; r += 2) {
        __m128i p16[2];
        for (int h = 0; h < 2; h++) {
            __m256i q = _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_min_ps(_mm256_max_ps(w[r + h], lo), hi)));
            p16[h] = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
        }
        __m128i p8 = _mm_packus_epi16(p16[0], p16[1]);   // row r, then row r + 1
        if (wide) {
            _mm_storeu_si128((__m128i *)(out + r * stride), _mm_unpacklo_epi8(p8, p8));
            _mm_storeu_si128((__m128i *)(out + (r + 1) * stride), _mm_unpackhi_epi8(p8, p8));
        } else {
            _mm_storel_epi64((__m128i *)(out + r * stride), p8);
            _mm_storel_epi64((__m128i *)(out + (r + 1) * stride), _mm_unpackhi_epi64(p8, p8));
        }
    }
}
#endif

void fdct_pass(float *d, int step)
{
    float t0 = d[0] + d[7 * step], t7 = d[0] - d[7 * step], t1 = d[step] + d[6 * step], t6 = d[step] - d[6 * step];
    float t2 = d[2 * step] + d[5 * step], t5 = d[2 * step] - d[5 * step];
    float t3 = d[3 * step] + d[4 * step], t4 = d[3 * step] - d[4 * step];
    float t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    d[0] = t10 + t11, d[4 * step] = t10 - t11;
    float z1 = (t12 + t13) * 0.707106781f;
    d[2 * step] = t13 + z1, d[6 * step] = t13 - z1;
    t10 = t4 + t5, t11 = t5 + t6, t12 = t6 + t7;
    float z5 = (t10 - t12) * 0.382683433f, z2 = 0.541196100f * t10 + z5, z4 = 1.306562965f * t12 + z5;
    float z3 = t11 * 0.707106781f, z11 = t7 + z3, z13 = t7 - z3;
    d[5 * step] = z13 + z2, d[3 * step] = z13 - z2, d[step] = z11 + z4, d[7 * step] = z11 - z4;
}

#if defined(__x86_64__) || defined(__i386__)
// The forward transform and quantisation of one block of 8 x 8 samples at s (rows stride apart),
// eight rows and then eight columns at a time (AVX2, taken when the processor has it): each lane
// does fdct_pass's operations in its order, and quantise_zigzag's, without fused multiply-adds
// (the target does not enable them), so the results are the same.  The quantised values in
// natural order into q (factor_n: the factors in natural order); answers the mask of the non-zero
// ones (bit n for natural position n).
__attribute__((target("avx2"))) uint64_t fdct_quantise_avx2(const uint8_t *s, int stride, const float *factor_n, int *q)
{
    auto pass = [](__m256 *d) __attribute__((target("avx2"))) {
        const __m256 c707 = _mm256_set1_ps(0.707106781f), c382 = _mm256_set1_ps(0.382683433f),
                     c541 = _mm256_set1_ps(0.541196100f), c1306 = _mm256_set1_ps(1.306562965f);
        __m256 t0 = _mm256_add_ps(d[0], d[7]), t7 = _mm256_sub_ps(d[0], d[7]);
        __m256 t1 = _mm256_add_ps(d[1], d[6]), t6 = _mm256_sub_ps(d[1], d[6]);
        __m256 t2 = _mm256_add_ps(d[2], d[5]), t5 = _mm256_sub_ps(d[2], d[5]);
        __m256 t3 = _mm256_add_ps(d[3], d[4]), t4 = _mm256_sub_ps(d[3], d[4]);
        __m256 t10 = _mm256_add_ps(t0, t3), t13 = _mm256_sub_ps(t0, t3), t11 = _mm256_add_ps(t1, t2),
               t12 = _mm256_sub_ps(t1, t2);
        d[0] = _mm256_add_ps(t10, t11), d[4] = _mm256_sub_ps(t10, t11);
        __m256 z1 = _mm256_mul_ps(_mm256_add_ps(t12, t13), c707);
        d[2] = _mm256_add_ps(t13, z1), d[6] = _mm256_sub_ps(t13, z1);
        t10 = _mm256_add_ps(t4, t5), t11 = _mm256_add_ps(t5, t6), t12 = _mm256_add_ps(t6, t7);
        __m256 z5 = _mm256_mul_ps(_mm256_sub_ps(t10, t12), c382);
        __m256 z2 = _mm256_add_ps(_mm256_mul_ps(c541, t10), z5), z4 = _mm256_add_ps(_mm256_mul_ps(c1306, t12), z5);
        __m256 z3 = _mm256_mul_ps(t11, c707), z11 = _mm256_add_ps(t7, z3), z13 = _mm256_sub_ps(t7, z3);
        d[5] = _mm256_add_ps(z13, z2), d[3] = _mm256_sub_ps(z13, z2), d[1] = _mm256_add_ps(z11, z4);
        d[7] = _mm256_sub_ps(z11, z4);
    };
    __m256 v[8];
    for (int y = 0; y < 8; y++) {
        __m128i px = _mm_loadl_epi64((const __m128i *)(s + (size_t)y * stride));
        v[y] = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(px), _mm256_set1_epi32(128)));
    }
    transpose8_avx2(v);   // v[x]: sample x of every row
    pass(v);        // v[k]: value k of every row's pass
    transpose8_avx2(v);   // v[y]: row y's values
    pass(v);        // v[k]: row k of the result
    uint64_t nz = 0;
    for (int k = 0; k < 8; k++) {
        __m256 x = _mm256_mul_ps(v[k], _mm256_loadu_ps(factor_n + 8 * k));
        x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(16383.0f)), _mm256_set1_ps(-16384.0f));
        __m256i t = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_add_ps(x, _mm256_set1_ps(16384.5f))),
                                     _mm256_set1_epi32(16384));
        _mm256_storeu_si256((__m256i *)(q + 8 * k), t);
        __m256i z = _mm256_cmpeq_epi32(t, _mm256_setzero_si256());
        nz |= (uint64_t)(~_mm256_movemask_ps(_mm256_castsi256_ps(z)) & 0xff) << (8 * k);
    }
    return nz;
}
#endif

// ---- The codec's set-up, common to both directions ----

struct codec {
    bd_board *b;
    const uint32_t *e;
    uint8_t page[BD_JPEG_PAGE];
    int comps, h0, width, height;
    int chroma_q[4], chroma_h[4];   // component uses the chrominance factors / Huffman tables
    int blocks[4];                  // blocks of each component per MCU (horizontal)
    int mcu_w, mcus_x, mcus_y;
};

int codec_setup(codec &c, bd_board *b, const uint32_t *e, uint32_t size_reg)
{
    c.b = b, c.e = e;
    uint32_t m = e[0];
    c.comps = !(m & BD_CODEC_MULTI) ? 1 : (m & BD_CODEC_FOUR) ? 4 : 3;
    c.h0 = c.comps > 1 && (m & BD_CODEC_H2) ? 2 : 1;
    uint32_t size = b->card_regs[size_reg];
    c.width = (int)(size >> 16) + 1, c.height = (int)(size & 0xffff) + 1;
    // The chrominance tables serve components 1 and 2 when they are subsampled against component
    // 0, unless the sampling registers say otherwise (register 0x97: byte 0 the factors, byte 1
    // the Huffman tables, bit c for component c).
    uint32_t sel = c.h0 == 2 ? 0x606u : 0u;
    if (m & BD_CODEC_SAMPLING)
        sel = b->card_regs[BD_REG_CHROMA];
    for (int k = 0; k < 4; k++) {
        c.chroma_q[k] = (sel >> k) & 1;
        c.chroma_h[k] = (sel >> (8 + k)) & 1;
        c.blocks[k] = k == 0 || k == 3 ? c.h0 : 1;
    }
    c.mcu_w = 8 * c.h0;
    c.mcus_x = (c.width + c.mcu_w - 1) / c.mcu_w;
    c.mcus_y = (c.height + 7) / 8;
    return bd_dma_read_l(b, e[3], c.page, BD_JPEG_PAGE);
}

// Rows of pixels at the codec's pixel address: 32-bit words, or one byte each (stride 4).
int row_span(int words, int width) { return words ? 4 * width : 4 * width - 3; }

// Pixels of width samples from up to four planes (null: a zero byte), sample k in byte k.
// stream: the stores bypass the cache (a picture larger than the caches, which the host reads
// later, as the card's own writes would not pass through the processor's cache either).
void interleave(const uint8_t *const src[4], int width, uint8_t *out, int stream)
{
    static const uint8_t zeros[16] = {};
    int x = 0;
#if defined(__SSE2__)
    stream = stream && ((uintptr_t)out & 15) == 0;
    for (; x + 16 <= width; x += 16) {
        __m128i v[4];
        for (int k = 0; k < 4; k++)
            v[k] = _mm_loadu_si128((const __m128i *)(src[k] ? src[k] + x : zeros));
        __m128i lo01 = _mm_unpacklo_epi8(v[0], v[1]), hi01 = _mm_unpackhi_epi8(v[0], v[1]);
        __m128i lo23 = _mm_unpacklo_epi8(v[2], v[3]), hi23 = _mm_unpackhi_epi8(v[2], v[3]);
        __m128i *o = (__m128i *)(out + 4 * x);
        if (stream) {
            _mm_stream_si128(o, _mm_unpacklo_epi16(lo01, lo23));
            _mm_stream_si128(o + 1, _mm_unpackhi_epi16(lo01, lo23));
            _mm_stream_si128(o + 2, _mm_unpacklo_epi16(hi01, hi23));
            _mm_stream_si128(o + 3, _mm_unpackhi_epi16(hi01, hi23));
            continue;
        }
        _mm_storeu_si128(o, _mm_unpacklo_epi16(lo01, lo23));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo01, lo23));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi01, hi23));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi01, hi23));
    }
    if (stream)
        _mm_sfence();
#endif
    for (; x < width; x++)
        for (int k = 0; k < 4; k++)
            out[4 * x + k] = src[k] ? src[k][x] : 0;
}

// Byte 0 of each of n 4-byte pixels at dst (4 n - 3 bytes) set to src[x]; the other bytes kept.
void put_every_fourth(const uint8_t *src, int n, uint8_t *dst)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i keep = _mm_set1_epi32((int)0xffffff00u), zero = _mm_setzero_si128();
    // 16 at a time while the last store (bytes 48 to 63) stays within the 4 n - 3 bytes.
    for (; x + 17 <= n; x += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(src + x));
        __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        __m128i s[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero), _mm_unpacklo_epi16(hi, zero),
                        _mm_unpackhi_epi16(hi, zero)};
        __m128i *o = (__m128i *)(dst + 4 * x);
        for (int k = 0; k < 4; k++)
            _mm_storeu_si128(o + k, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(o + k), keep), s[k]));
    }
#endif
    for (; x < n; x++)
        dst[4 * (size_t)x] = src[x];
}

// ---- Decode ----

int decode(bd_board *b, const uint32_t *e, uint32_t count)
{
    codec c;
    int r = codec_setup(c, b, e, BD_REG_DEC_SIZE);
    if (r != BD_DMA_OK)
        return r;
    // The coded bytes, in a buffer the thread keeps (a copier page decodes strip after strip: no
    // fresh, zeroed memory for each).
    struct coded_input {
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> &in = bd_thread_own<coded_input>().bytes;
    if (in.size() < count)
        in.resize(count);
    if (count && (r = bd_dma_read_l(b, e[2], in.data(), count)) != BD_DMA_OK)
        return r;
    static const struct roms {
        rom_table t[4];
        roms()
        {
            for (int k = 0; k < 4; k++)
                t[k].load(ROM_TABLES[k]);
        }
    } ROM;
    const rom_table *rom = ROM.t;
    huff_dec dc[4], ac[4];
    float factor[4][64];
    // Fast tables per Huffman table in use (component k's at index 2 * chroma_h + ac), made
    // again only when the page or the choice of tables differs from the last decode's.
    struct fast_tables {
        fast_entry fast[4][1 << FAST_BITS];
        ac_entry fast_ac[4][1 << FAST_BITS];   // beside the AC tables' fast ones
        uint8_t page[BD_JPEG_PAGE];
    };
    fast_tables &ft = bd_thread_own<fast_tables>();
    auto &fast = ft.fast;
    auto &fast_ac = ft.fast_ac;
    auto &fast_page = ft.page;
    static thread_local int fast_own = -1;
    int page_huff = (e[0] & BD_CODEC_PAGE_HUFF) != 0;
    bool same = fast_own == page_huff && (!page_huff || memcmp(fast_page, c.page, BD_JPEG_PAGE) == 0);
    bool made[4] = {same, same, same, same};
    if (!same) {
        // Marked unusable until every table in use is made (a table no component uses is left
        // as it was, and so is the record, so a later decode that needs it makes it).
        fast_own = -1;
    }
    for (int k = 0; k < c.comps; k++) {
        const uint8_t *hh = c.page + 2048 * c.chroma_h[k], *hq = c.page + 2048 * c.chroma_q[k];
        int rom_ix = 2 * c.chroma_h[k];
        int own = (e[0] & BD_CODEC_PAGE_HUFF) != 0;
        dc[k] = {hh, c.page, 0, own ? nullptr : &rom[rom_ix]};
        ac[k] = {hh, c.page, 1, own ? nullptr : &rom[rom_ix + 1]};
        for (int a = 0; a < 2; a++)
            if (!made[rom_ix + a]) {
                fast_table(a ? ac[k] : dc[k], fast[rom_ix + a]);
                if (a)
                    ac_table(fast[rom_ix + a], fast_ac[rom_ix + a]);
                made[rom_ix + a] = true;
            }
        for (int i = 0; i < 64; i++)
            factor[k][ZZ.natural[i]] = (float)((double)rd32(hq + 32 * i + 28) / (64 << BD_JPEG_FRACTION));
    }
    if (!same) {
        bool all = true;
        for (int t = 0; t < 4; t++)
            all = all && made[t];
        if (all) {
            memcpy(fast_page, c.page, BD_JPEG_PAGE);
            fast_own = page_huff;
        }
    }
    int words = (e[1] & BD_KIND_DEC_WORDS) != 0, ported = (e[1] & BD_KIND_DEC_PORT) != 0;
    int packed = (e[1] & BD_KIND_DEC_PACKED) != 0;   // a copier strip: one byte per pixel, no gaps
    if (packed && (c.comps != 1 || words))
        return BD_BAD_ENTRY;
    uint32_t port = b->card_regs[BD_REG_OUT_PORT], fill = b->card_regs[BD_REG_OUT_FILL];
    int pw = c.mcus_x * c.mcu_w;
    int large = (uint64_t)4 * c.width * c.height >= (1u << 21);   // past the caches
    std::vector<uint8_t> plane[4];
    for (int k = 0; k < c.comps; k++)
        plane[k].assign((size_t)pw * 8, 0);
    std::vector<uint8_t> row((size_t)4 * c.width);
    void (*inverse)(const float *, uint8_t *, int, int) = idct;
#if defined(__x86_64__) || defined(__i386__)
    static const int avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && bd_pixel_fast == 1)
        inverse = idct_avx2;
#endif
    bit_reader br{in.data(), count, 0, 0, 0, 0, 0, 0, 0};
    size_t seg = 0;   // where the reader began
    int pred[4] = {};
    for (int my = 0; my < c.mcus_y; my++) {
        for (int mx = 0; mx < c.mcus_x; mx++) {
            // A restart marker between MCUs: the bits before it are padding.
            // (The reader looks at least 57 bits ahead, so it has met the marker by now.)
            if (br.at_restart()) {
                seg = br.pos + 2;
                br = bit_reader{in.data(), count, seg, 0, 0, 0, 0, 0, 0};
                memset(pred, 0, sizeof pred);
            }
            for (int k = 0; k < c.comps; k++)
                for (int bx = 0; bx < c.blocks[k]; bx++) {
                    alignas(16) float coef[64];
                    clear_block(coef);
                    int got = decode_block(br, dc[k], fast[2 * c.chroma_h[k]], ac[k], fast[2 * c.chroma_h[k] + 1],
                                           fast_ac[2 * c.chroma_h[k] + 1], factor[k], pred[k], coef);
                    if (got < 0 || br.overrun())
                        return BD_BAD_ENTRY;
                    int any_ac = got;
                    int wide = c.blocks[k] != c.h0;   // a chroma block under a 2 x 1 MCU
                    uint8_t *at = plane[k].data() + mx * c.mcu_w + 8 * bx;
                    if (any_ac) {
                        inverse(coef, at, pw, wide);
                    } else {
                        // Only the first value: every butterfly adds or subtracts zeros, so each
                        // sample is that value + 128.5, floored and clamped.
                        float x = std::floor(coef[0] + 128.5f);
                        uint8_t v = (uint8_t)(x < 0 ? 0 : x > 255 ? 255 : (int)x);
                        for (int y = 0; y < 8; y++)
                            memset(at + (size_t)y * pw, v, wide ? 16 : 8);
                    }
                }
        }
        // The MCU row's lines that lie in the picture go out.
        for (int y = 0; y < 8 && 8 * my + y < c.height; y++) {
            if (packed) {
                uint32_t at = e[5] + (uint32_t)c.width * (uint32_t)(8 * my + y);
                if ((r = bd_dma_write_l(b, at, plane[0].data() + (size_t)y * pw, (uint32_t)c.width)) != BD_DMA_OK)
                    return r;
                continue;
            }
            uint32_t at = e[5] + (uint32_t)(4 * c.width) * (uint32_t)(8 * my + y);
            uint32_t span = (uint32_t)row_span(words, c.width);
            if (words && !ported) {
                // Every byte of the row is new: built where it goes when the row lies in one
                // span of memory, else in the row buffer and moved.
                const uint8_t *src[4] = {};
                for (int k = 0; k < c.comps; k++)
                    src[k] = plane[k].data() + (size_t)y * pw;
                uint8_t *dst;
                uint32_t room;
                if (bd_dma_span_l(b, at, 1, &dst, &room) == BD_DMA_OK && room >= span) {
                    interleave(src, c.width, dst, large);
                    continue;
                }
                interleave(src, c.width, row.data(), 0);
                if ((r = bd_dma_write_l(b, at, row.data(), span)) != BD_DMA_OK)
                    return r;
                continue;
            }
            if (!words && !ported) {
                // Byte 0 of each pixel is new: set where it lies when the row lies in one span.
                const uint8_t *src = plane[0].data() + (size_t)y * pw;
                uint8_t *dst;
                uint32_t room;
                if (bd_dma_span_l(b, at, 1, &dst, &room) == BD_DMA_OK && room >= span) {
                    put_every_fourth(src, c.width, dst);
                    continue;
                }
                if ((r = bd_dma_read_l(b, at, row.data(), span)) != BD_DMA_OK)
                    return r;
                put_every_fourth(src, c.width, row.data());
                if ((r = bd_dma_write_l(b, at, row.data(), span)) != BD_DMA_OK)
                    return r;
                continue;
            }
            if ((r = bd_dma_read_l(b, at, row.data(), span)) != BD_DMA_OK)
                return r;
            for (int x = 0; x < c.width; x++) {
                uint8_t *px = row.data() + 4 * x;
                if (!words) {
                    px[0] = plane[0][(size_t)y * pw + x];
                    continue;
                }
                uint32_t v = 0;
                for (int k = 0; k < c.comps; k++)
                    v |= (uint32_t)plane[k][(size_t)y * pw + x] << (8 * k);
                uint32_t old = rd32(px);
                if (ported)
                    v = bd_px_port(port, fill, v, old);
                memcpy(px, &v, 4);
            }
            if ((r = bd_dma_write_l(b, at, row.data(), span)) != BD_DMA_OK)
                return r;
        }
    }
    b->regs[BD_W_HELD_D] = (uint32_t)br.consumed(seg);
    b->regs[BD_W_HELD_E] = (uint32_t)((packed ? 1 : 4) * c.width * c.height);
    return BD_DMA_OK;
}

// ---- Encode ----

struct bit_writer {
    bd_board *b;
    uint32_t at, room, total;   // output address, bytes it may take, bytes produced
    uint32_t limit;             // no byte at or past this address (0: none)
    uint8_t buf[4096];
    uint32_t fill_n;
    uint64_t acc;   // the bits not yet written are its low cnt bits (above them: anything)
    int cnt;        // below 32 between calls
    int err;
    void byte(uint8_t v)
    {
        if (total < room && (!limit || at + fill_n < limit)) {
            buf[fill_n++] = v;
            if (fill_n == sizeof buf)
                flush();
        }
        total++;
    }
    void flush()
    {
        if (fill_n && !err)
            err = bd_dma_write_l(b, at, buf, fill_n);
        at += fill_n, fill_n = 0;
    }
    // Four bytes of bits, the first high: at once when none is 0xFF (which takes a stuffed zero
    // after it) and all four fit in the output and the buffer, else byte by byte.
    void bytes4(uint32_t v)
    {
        uint32_t x = ~v;   // a 0xFF byte of v is a zero byte of x
        if (!((x - 0x01010101u) & ~x & 0x80808080u) && fill_n + 4 <= sizeof buf && total + 4 <= room &&
            total + 4 > total && (!limit || at + fill_n + 3 < limit)) {
            uint32_t be = __builtin_bswap32(v);
            memcpy(buf + fill_n, &be, 4);
            fill_n += 4, total += 4;
            if (fill_n == sizeof buf)
                flush();
            return;
        }
        for (int k = 24; k >= 0; k -= 8) {
            uint8_t c = (uint8_t)(v >> k);
            byte(c);
            if (c == 0xff)
                byte(0);
        }
    }
    // The low len bits of code (len at most 32).
    void put(uint32_t code, int len)
    {
        acc = acc << len | (code & (uint32_t)((1ull << len) - 1));
        cnt += len;
        if (cnt >= 32) {
            cnt -= 32;
            bytes4((uint32_t)(acc >> cnt));
        }
    }
    // Bits of 1 to a byte boundary, and every whole byte written.
    void align()
    {
        if (cnt & 7)
            put(0x7f, 8 - (cnt & 7));
        drain();
    }
    // Every whole byte of the bits written (as a writer of byte after byte would have by now).
    void drain()
    {
        while (cnt >= 8) {
            cnt -= 8;
            uint8_t v = (uint8_t)(acc >> cnt);
            byte(v);
            if (v == 0xff)
                byte(0);
        }
    }
};

struct huff_enc {
    const uint8_t *page;
    int ac, chroma;
    // Code and length of symbol s; 0 when the table has no code for it.
    int code(int s, uint32_t *c) const
    {
        const uint8_t *en = page + 32 * (s >> 1);
        *c = rd16(en + (ac ? 8 : 0) + (chroma ? 4 : 0) + 2 * (s & 1));
        int len = rd16(en + (ac ? 20 : 16) + 2 * (s & 1)) >> (chroma ? 4 : 0) & 0xf;
        if (!len)   // 16-bit codes carry length 0; a zero code of length 0 is no code
            len = *c ? 16 : 0;
        return len;
    }
    int emit(bit_writer &w, int s) const
    {
        uint32_t c;
        int len = code(s, &c);
        if (!len)
            return 0;
        w.put(c, len);
        return 1;
    }
};

// The bits of |v| (0 for 0): a coefficient's size category.
int magnitude(int v)
{
    unsigned a = (unsigned)(v < 0 ? -v : v);
    return a ? 32 - __builtin_clz(a) : 0;
}

// A table's code and length for every symbol, read from the page once per encode rather than
// once per symbol (length 0: no code).
struct huff_codes {
    uint32_t code[256];
    uint8_t len[256];
    void build(const huff_enc &h)
    {
        for (int s = 0; s < 256; s++)
            len[s] = (uint8_t)h.code(s, &code[s]);
    }
    int emit(bit_writer &w, int s) const
    {
        if (!len[s])
            return 0;
        w.put(code[s], len[s]);
        return 1;
    }
};

// The block's coefficients quantised, in zigzag order: each coefficient d[natural[i]] times its
// factor (given in zigzag order too), rounded half up.  The page's factors are any 32-bit words,
// so the product saturates at 15 bits: past 11 bits of DC difference or 10 of AC magnitude the
// entry is refused anyway (board event bit 3), and a value outside int never reaches the
// conversion.  The saturation is a clamp, so the loop runs without branches.
inline int quantise(float d, float factor)
{
    float v = d * factor;
    v = v < 16383.0f ? v : 16383.0f;
    v = v > -16384.0f ? v : -16384.0f;
    return (int)(v + 16384.5f) - 16384;
}

void quantise_zigzag(const float *d, const float *factor_z, int *qz)
{
    float t[64];
    for (int i = 0; i < 64; i++)
        t[i] = d[ZZ.natural[i]];
#if defined(__SSE2__)
    // minps(v, c) is v < c ? v : c and maxps(v, c) is v > c ? v : c, as below.
    for (int i = 0; i < 64; i += 4) {
        __m128 v = _mm_mul_ps(_mm_loadu_ps(t + i), _mm_loadu_ps(factor_z + i));
        v = _mm_max_ps(_mm_min_ps(v, _mm_set1_ps(16383.0f)), _mm_set1_ps(-16384.0f));
        __m128i q = _mm_cvttps_epi32(_mm_add_ps(v, _mm_set1_ps(16384.5f)));
        _mm_storeu_si128((__m128i *)(qz + i), _mm_sub_epi32(q, _mm_set1_epi32(16384)));
    }
#else
    for (int i = 0; i < 64; i++)
        qz[i] = quantise(t[i], factor_z[i]);
#endif
}

// Bit i set where the zigzag coefficient i (1 to 63) is not zero.
uint64_t nonzero_ac(const int *qz)
{
    uint64_t m = 0;
#if defined(__SSE2__)
    for (int i = 0; i < 64; i += 4) {
        __m128i z = _mm_cmpeq_epi32(_mm_loadu_si128((const __m128i *)(qz + i)), _mm_setzero_si128());
        m |= (uint64_t)(~_mm_movemask_ps(_mm_castsi128_ps(z)) & 15) << i;
    }
    return m & ~1ull;
#else
    for (int i = 1; i < 64; i++)
        m |= (uint64_t)(qz[i] != 0) << i;
    return m;
#endif
}

// Whether the 8 x 8 samples at s (rows stride apart) are all one value.
int flat_block(const uint8_t *s, int stride)
{
    uint64_t first, v;
    memcpy(&first, s, 8);
    if (first != (uint64_t)s[0] * 0x0101010101010101ull)
        return 0;
    for (int y = 1; y < 8; y++) {
        memcpy(&v, s + (size_t)y * stride, 8);
        if (v != first)
            return 0;
    }
    return 1;
}

// Bytes 0, 4, 8, ... of src (4 n - 3 bytes) into out (n bytes).
void every_fourth(const uint8_t *src, int n, uint8_t *out)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xff);
    // 16 at a time while the last load (bytes 48 to 63) stays within the 4 n - 3 bytes.
    for (; x + 17 <= n; x += 16) {
        const __m128i *p = (const __m128i *)(src + 4 * x);
        __m128i a = _mm_and_si128(_mm_loadu_si128(p), low), b = _mm_and_si128(_mm_loadu_si128(p + 1), low);
        __m128i c = _mm_and_si128(_mm_loadu_si128(p + 2), low), d = _mm_and_si128(_mm_loadu_si128(p + 3), low);
        _mm_storeu_si128((__m128i *)(out + x), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    }
#endif
    for (; x < n; x++)
        out[x] = src[4 * (size_t)x];
}

// A row of 32-bit pixels into its component planes (sample k in byte k).
void split_words(const uint8_t *row, int width, int comps, uint8_t *const dst[4])
{
    for (int x = 0; x < width; x++) {
        uint32_t v = rd32(row + 4 * x);
        dst[0][x] = (uint8_t)v;
        if (comps == 1)
            continue;
        dst[1][x] = (uint8_t)(v >> 8);
        dst[2][x] = (uint8_t)(v >> 16);
        if (comps == 4)
            dst[3][x] = (uint8_t)(v >> 24);
    }
}

int encode(bd_board *b, const uint32_t *e, uint32_t count)
{
    codec c;
    int r = codec_setup(c, b, e, BD_REG_ENC_SIZE);
    if (r != BD_DMA_OK)
        return r;
    (void)count;
    int words = (e[1] & BD_KIND_ENC_WORDS) != 0, ported = (e[1] & BD_KIND_ENC_PORT) != 0;
    uint32_t port = b->card_regs[BD_REG_A_PORT], fill = b->card_regs[BD_REG_A_FILL];
    uint32_t start = (e[0] & BD_CODEC_OUT_START) ? b->card_regs[BD_REG_OUT_START] : 0;
    uint32_t size = b->card_regs[BD_REG_OUT_SIZE];
    uint32_t restart = b->card_regs[BD_REG_RESTART] & 0xffff;
    bit_writer out{b, e[5], size > start ? size - start : 0, 0, b->card_regs[BD_REG_OUT_LIMIT], {}, 0, 0, 0, BD_DMA_OK};
    bit_writer *w = &out;
    float factor[4][64];   // zigzag order
    // Codes of the luminance (0) and chrominance (1) tables, DC and AC.
    huff_codes dc_codes[2], ac_codes[2];
    const huff_codes *dc[4], *ac[4];
    for (int t = 0; t < 2; t++) {
        dc_codes[t].build({c.page, 0, t});
        ac_codes[t].build({c.page, 1, t});
    }
    for (int k = 0; k < c.comps; k++) {
        for (int i = 0; i < 64; i++)
            factor[k][i] = (float)rd32(c.page + 32 * (i + 64 * c.chroma_q[k]) + 28) / (1 << BD_JPEG_FRACTION);
        dc[k] = &dc_codes[c.chroma_h[k]];
        ac[k] = &ac_codes[c.chroma_h[k]];
    }
    float factor_n[4][64];   // the same in natural order (the vector transform's)
    for (int k = 0; k < c.comps; k++)
        for (int i = 0; i < 64; i++)
            factor_n[k][ZZ.natural[i]] = factor[k][i];
    int vector = 0;
#if defined(__x86_64__) || defined(__i386__)
    static const int avx2 = __builtin_cpu_supports("avx2");
    vector = avx2 && bd_pixel_fast == 1;
#endif
    (void)factor_n;
    int pw = c.mcus_x * c.mcu_w;
    std::vector<uint8_t> row((size_t)4 * c.width), plane[4];
    for (int k = 0; k < c.comps; k++)
        plane[k].assign((size_t)pw * 8, 0);
    int pred[4] = {};
    uint32_t mcus = 0, rst = 0;
    for (int my = 0; my < c.mcus_y; my++) {
        // The MCU row's samples; rows and columns past the picture repeat its last ones.
        for (int y = 0; y < 8; y++) {
            int sy = 8 * my + y < c.height ? 8 * my + y : c.height - 1;
            uint32_t at = e[2] + (uint32_t)(4 * c.width) * (uint32_t)sy, span = (uint32_t)row_span(words, c.width);
            uint8_t *dst[4] = {};
            for (int k = 0; k < c.comps; k++)
                dst[k] = plane[k].data() + (size_t)y * pw;
            if (!words && !ported) {
                // One byte in four: read where it lies when the row lies in one span of memory.
                uint8_t *src;
                uint32_t room;
                if (bd_dma_span_l(b, at, 0, &src, &room) != BD_DMA_OK || room < span) {
                    if ((r = bd_dma_read_l(b, at, row.data(), span)) != BD_DMA_OK)
                        return r;
                    src = row.data();
                }
                every_fourth(src, c.width, dst[0]);
                memset(dst[0] + c.width, dst[0][c.width - 1], (size_t)(pw - c.width));
                continue;
            }
            if ((r = bd_dma_read_l(b, at, row.data(), span)) != BD_DMA_OK)
                return r;
            if (words && !ported)
                split_words(row.data(), c.width, c.comps, dst);
            for (int x = words && !ported ? c.width : 0; x < c.width; x++) {
                uint32_t v = words ? rd32(row.data() + 4 * x) : row[4 * (size_t)x];
                if (ported)
                    v = bd_px_port(port, fill, v, 0);
                for (int k = 0; k < c.comps; k++)
                    dst[k][x] = (uint8_t)(v >> (8 * k));
            }
            for (int k = 0; k < c.comps; k++)
                memset(dst[k] + c.width, dst[k][c.width - 1], (size_t)(pw - c.width));
        }
        for (int mx = 0; mx < c.mcus_x; mx++) {
            if (restart && mcus && mcus % restart == 0) {
                w->align();
                w->byte(0xff);
                w->byte((uint8_t)(0xd0 + (rst++ & 7)));
                memset(pred, 0, sizeof pred);
            }
            mcus++;
            for (int k = 0; k < c.comps; k++)
                for (int bx = 0; bx < c.blocks[k]; bx++) {
                    int x0 = mx * c.mcu_w + 8 * bx;
                    const uint8_t *at = plane[k].data() + x0;
                    int one = c.blocks[k] == c.h0;   // the samples themselves, not 2 x 1 averages
                    int flat = vector && one && flat_block(at, pw);
                    int q[64];
                    uint64_t m;   // the non-zero AC coefficients (bit i: zigzag position i)
#if defined(__x86_64__) || defined(__i386__)
                    if (vector && one && !flat) {
                        int qn[64];
                        m = 0;
                        if (fdct_quantise_avx2(at, pw, factor_n[k], qn) & ~1ull) {
                            for (int i = 0; i < 64; i++)
                                q[i] = qn[ZZ.natural[i]];
                            m = nonzero_ac(q);
                        }
                        q[0] = qn[0];
                    } else
#endif
                    if (flat) {
                        // 64 equal samples a: every sum of the transform is exact, so it gives
                        // 64 a and zeros, which the passes (the baseline's, which takes this way
                        // for no block) would give too; a zero quantises to zero.
                        q[0] = quantise((float)(64 * ((int)at[0] - 128)), factor[k][0]);
                        m = 0;
                    } else {
                        float d[64];
                        for (int y = 0; y < 8; y++) {
                            const uint8_t *s = plane[k].data() + (size_t)y * pw;
                            for (int x = 0; x < 8; x++) {
                                if (one) {
                                    d[8 * y + x] = (float)s[x0 + x] - 128;
                                } else {   // 2 x 1 average, the rounding bias alternating 0, 1
                                    int sx = mx * c.mcu_w + 2 * x;
                                    d[8 * y + x] = (float)((s[sx] + s[sx + 1] + (x & 1)) >> 1) - 128;
                                }
                            }
                        }
                        for (int i = 0; i < 8; i++)
                            fdct_pass(d + 8 * i, 1);
                        for (int i = 0; i < 8; i++)
                            fdct_pass(d + i, 8);
                        quantise_zigzag(d, factor[k], q);
                        m = nonzero_ac(q);
                    }
                    int diff = q[0] - pred[k], s = magnitude(diff);
                    pred[k] = q[0];
                    if (s > 11 || !dc[k]->emit(*w, s))
                        return w->drain(), BD_BAD_ENTRY;
                    w->put((uint32_t)(diff < 0 ? diff - 1 : diff), s);
                    // The non-zero coefficients in turn; the zeros between them are the runs.
                    int last = 0;
                    for (; m; m &= m - 1) {
                        int i = __builtin_ctzll(m), v = q[i], run = i - last - 1;
                        last = i;
                        for (; run > 15; run -= 16)
                            if (!ac[k]->emit(*w, 0xf0))
                                return w->drain(), BD_BAD_ENTRY;
                        s = magnitude(v);
                        if (s > 10 || !ac[k]->emit(*w, run << 4 | s))
                            return w->drain(), BD_BAD_ENTRY;
                        w->put((uint32_t)(v < 0 ? v - 1 : v), s);
                    }
                    if (last < 63 && !ac[k]->emit(*w, 0))
                        return w->drain(), BD_BAD_ENTRY;
                }
        }
    }
    w->align();
    w->byte(0xff);
    w->byte(0xd9);
    w->flush();
    if (w->err != BD_DMA_OK)
        return w->err;
    b->card_regs[BD_REG_CODED] = w->total;
    b->card_regs[BD_REG_CODED_END] = e[5] + ((w->total + 3) & ~3u);
    b->regs[BD_W_HELD_D] = w->total < w->room ? w->total : w->room;
    b->regs[BD_W_HELD_E] = w->total;
    return BD_DMA_OK;
}

}  // namespace

int bd_codec_entry_l(bd_board *b, const uint32_t *e)
{
    uint32_t n = (e[0] & BD_CMD_LONG) ? b->card_regs[BD_REG_COUNT] : (e[0] & BD_CMD_COUNT);
    if (n > CODEC_MAX_BYTES)
        return BD_BAD_ENTRY;
    std::lock_guard<std::recursive_mutex> g(bd_frame_mutex());
    return (e[0] & BD_CODEC_DECODE) ? decode(b, e, n) : encode(b, e, n);
}
