// Card colour matrices and convolution kernels in the card's fixed-point forms.
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"

namespace {

// Bound of a signed 24-bit field: a value fits when it is at least -0x800000 and below 0x800000.
const i64 LIMIT24 = 0x800000;

// Stores the low 24 bits, lowest byte first, so -1 becomes ff ff ff. The range must be checked
// beforehand, as higher bits are dropped.
void put24(u8 *at, i64 v)
{
    for (int k = 0; k < 3; k++)
        at[k] = (u8)((u64)v >> (8 * k));
}

// Card memory for a record: the block or null (902002 raised).
void *card_block(u32 bytes, u32 align, u32 *tag) { return elm_malloc_nolimit((i32)bytes, align, tag); }

}  // namespace

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The cast needs a finite value within 64
// bits.
i64 sds_round(double v)
{
    return v >= 0 ? (i64)std::floor(v + 0.5) : -(i64)std::floor(-v + 0.5);
}

// Splits at the floor, so the fraction is never negative: -0.25 gives integer 0xffffff and
// fraction 0xc00000.
void sds_fixed_24(double v, u32 *integer, u32 *fraction)
{
    double ip = std::floor(v);
    i64 f = sds_round((v - ip) * 16777216.0);
    // A remainder just below 1 can round up to 2^24, one bit too wide, so it carries into the
    // integer.
    if (f >= 16777216) {
        ip += 1;
        f = 0;
    }
    *integer = (u32)(i64)ip & 0xffffffu;
    *fraction = (u32)f;
}

// ---- Matrices ----

int sds_matrix_create(const float m[4][5], sds_matrix **out)
{
    *out = nullptr;
    u8 bytes[64] = {};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 5; k++) {
            // The 4 x 4 part is stored transposed: record row i takes column i of m, followed by
            // the fifth element of m's row i.
            double v = k < 4 ? m[k][i] : m[i][4];
            if (!std::isfinite(v))
                return 1;
            // Twelve fraction bits: 1.0 becomes 4096, and -2048 still fits while 2048 does not. A
            // matrix out of range answers 1 with a null *out; 0 is kept for running out of memory.
            i64 q = sds_round(v * 4096);
            if (q < -LIMIT24 || q >= LIMIT24)
                return 1;
            // Five 3-byte values fill 15 of a row's 16 bytes; the last byte stays 0.
            put24(bytes + 16 * i + 3 * k, q);
        }
    sds_matrix *r = (sds_matrix *)lib_calloc(1, sizeof *r);
    if (!r)
        return err_no_memory(), 0;
    r->card = (u8 *)card_block(64, 64, &r->tag);
    if (!r->card) {
        lib_free(r);
        return 0;
    }
    memcpy(r->card, bytes, 64);
    r->refs = 1;
    *out = r;
    return 1;
}

void sds_matrix_release(sds_matrix *m)
{
    if (!m || --m->refs > 0)
        return;
    elm_free(m->card, m->tag);
    lib_free(m);
}

// ---- Kernels ----

namespace {

// The ranges of the fixed-point classes: taps below 2^(2a - 7), parameters below 2^(9 + 2a).
double tap_bound[8], parameter_bound[8];

void make_bounds(void)
{
    for (int a = 0; a < 8; a++) {
        tap_bound[a] = std::ldexp(1.0, 2 * a - 7);
        parameter_bound[a] = std::ldexp(1.0, 9 + 2 * a);
    }
}

}  // namespace

int sds_init(void)
{
    make_bounds();
    return 1;
}

void sds_close(void) {}

int sds_kernel_class(const double *c, int n, double parameter)
{
    // A filled bound is never 0, so this builds the table when sds_init has not run yet.
    if (tap_bound[0] == 0)
        make_bounds();
    int a = 0;
    auto holds = [](double v, double bound) { return v >= -bound && v < bound; };
    for (int i = 0; i < n; i++) {
        if (!std::isfinite(c[i]))
            return -1;
        while (a <= 7 && !holds(c[i], tap_bound[a]))
            a++;
    }
    if (!std::isfinite(parameter))
        return -1;
    while (a <= 7 && !holds(parameter, parameter_bound[a]))
        a++;
    return a <= 7 ? a : -1;
}

// Splits a long column into r groups of g taps, at most 16 each, with the least padding; a tie
// keeps the fewer groups. 34 taps give 5 groups of 7 with one padding tap. Holds for up to 256
// taps.
void sds_kernel_fold(int taps, int *r, int *g)
{
    int best_r = 16, best_g = (taps + 15) / 16, best_pad = -1;
    for (int k = (taps + 15) / 16; k <= 16; k++) {
        int gk = (taps + k - 1) / k, pad = k * gk - taps;
        if (best_pad < 0 || pad < best_pad) {
            best_r = k;
            best_g = gk;
            best_pad = pad;
        }
        if (pad == 0)
            break;
    }
    *r = best_r;
    *g = best_g;
}

namespace {

// The kernel record for width groups of height values (taps beyond n are 0).
int make_kernel(const double *c, int n, int width, int height, double parameter, const double t[4], sds_kernel **out)
{
    *out = nullptr;
    int a = sds_kernel_class(c, n, parameter);
    if (a < 0)
        return 1;
    u32 taps = (u32)(width * height), words = 12 + taps;
    sds_kernel *k = (sds_kernel *)lib_calloc(1, sizeof *k);
    if (!k)
        return err_no_memory(), 0;
    k->card = (u32 *)card_block(4 * words, 16, &k->tag);
    if (!k->card) {
        lib_free(k);
        return 0;
    }
    u32 *w = k->card;
    memset(w, 0, 4 * words);
    w[0] = (u32)a << 24;
    for (int i = 0; i < 4; i++)
        sds_fixed_24(t[i], &w[4 + 2 * i], &w[5 + 2 * i]);
    // Scales the class's tap bound to 2^19, matching the signed 20-bit tap field.
    double scale = std::ldexp(1.0, 26 - 2 * a);
    auto tap = [&](int i) { return (u32)sds_round((i < n ? c[i] : 0.0) * scale) & 0xfffffu; };
    u32 at = 12;
    // The first tap's word also carries the tap count less one in its top byte, so 256 taps still
    // fit.
    w[at++] = tap(0) + ((taps - 1) << 24);
    for (int grp = 0; grp < width; grp++)
        for (int j = 0; j < height; j++) {
            if (grp == 0 && j == 0)
                continue;
            // With height 3 the taps go out as 0, 1, 2, 5, 4, 3.
            int in_group = grp % 2 == 0 ? j : height - 1 - j;   // odd groups run backwards
            w[at++] = tap(grp * height + in_group);
        }
    k->words = words;
    // The parameter bound of every class scales to 2^31, the range of an i32.
    k->parameter = (i32)sds_round(parameter * std::ldexp(1.0, 22 - 2 * a));
    // Each size less one has a four-bit field, hence the limit of 16.
    k->control = 0xebef0080u + (1u << 26) + ((u32)(width - 1) << 12) + ((u32)(height - 1) << 8);
    k->klass = a;
    k->refs = 1;
    *out = k;
    return 1;
}

}  // namespace

int sds_kernel_create(const double *c, int width, int height, double parameter, double t0, double t1, double t2,
                      double t3, sds_kernel **out)
{
    *out = nullptr;
    const double t[4] = {t0, t1, t2, t3};
    if (width < 1 || height < 1 || width > 16 || height > 16)
        return 1;
    // Negating the test also turns away NaN, which fails both comparisons.
    for (double v : t)
        if (!(v >= -8388608.0 && v <= 8388608.0))
            return 1;
    return make_kernel(c, width * height, width, height, parameter, t, out);
}

int sds_kernel_fits(const double *c, int width, int height, double parameter, sds_kernel **out)
{
    *out = nullptr;
    if (width < 1 || height < 1 || width > 16)
        return 1;
    if (height <= 16) {
        const double t[4] = {1, 0, 0, 1};
        return make_kernel(c, width * height, width, height, parameter, t, out);
    }
    // Only a single column can be folded, and 16 groups of 16 hold 256 taps.
    if (width != 1 || height > 256)
        return 1;
    int r, g;
    sds_kernel_fold(height, &r, &g);
    const double t[4] = {1, 0, (double)g, 0};
    return make_kernel(c, height, r, g, parameter, t, out);
}

void sds_kernel_release(sds_kernel *k)
{
    if (!k || --k->refs > 0)
        return;
    elm_free(k->card, k->tag);
    lib_free(k);
}

// ---- Table-driven block ----

int sds_table_block(command_queue *q, u32 source, u32 destination, u32 count, u32 source_port,
                    u32 destination_port, u32 flags, u32 table, u32 kind)
{
    // Room for the longest sequence, with both port entries; only the n entries filled are
    // committed.
    command_entry *e = si_queue_reserve(q, 8);
    if (!e)
        return 0;
    u32 n = 0;
    e[n++] = command_entry{{0x10010000u, kind, source, 0, table, destination, 0, 0}};
    if (flags & 2u)
        si_entry_reg(&e[n++], 0x64, source_port);
    if (flags & 4u)
        si_entry_reg(&e[n++], 0xb4, destination_port);
    si_entry_reg(&e[n++], 0x67, count);
    si_entry_reg(&e[n++], 0x90, 0x9000c002u);
    si_entry_reg(&e[n++], 0xb0, 0x1002u);
    si_entry_reg(&e[n++], 0x60, 0x500b002u);
    e[n++] = command_entry{{0xb4000000u, 0x80, 0, 0, 0, 0, 0, 0}};
    si_queue_commit(q, n);
    return 1;
}

int sds_queue_transfer(command_queue *q, u32 source, u32 destination, u32 count, u32 table, u32 depth)
{
    // The low three bits of depth are stored as 7 less their value: depth 1 makes the port word
    // 0x240e3080. Flag 4 alone leaves the source port unwritten.
    return sds_table_block(q, source, destination, count, 0, 0x24083080u + ((7u - (depth & 7u)) << 16), 4u, table,
                           0x856c6490u);
}
