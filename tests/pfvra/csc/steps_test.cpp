// Matrix and table steps of compiled chains: which kernel a run emits, what it stores and what
// the kernels compute at their edges.
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/csc/csc_compiled.h"
#include "pfvra/general/err.h"
#include "tests/support/pf_test.h"

namespace {

class csc_steps_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        csc_wide_kernels = 2;
        csc_exit();
        pf_lib_test::TearDown();
    }
};

const int k012[3] = {0, 1, 2};
const int k0[1] = {0};
const csc_bound k_unit[3] = {{0, 1}, {0, 1}, {0, 1}};

csc_compiled_step *compile(csc_converter *c, int precision)
{
    csc_compiled_step *chain = nullptr;
    EXPECT_TRUE(csc_build(c));
    EXPECT_TRUE(csc_compile(c, precision, &chain));
    return chain;
}

f32 darker(f32 x, void *, int release) { return release ? 0 : x * x; }
f32 below(f32 x, void *, int release) { return release ? 0 : x * 0.5f - 5.0f / 4080; }

TEST_F(csc_steps_test, matrix_runs_choose_their_kernel)
{
    static const f32 identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    static const f32 mix[9] = {0.5f, 0.25f, 0.25f, 0.2f, 0.6f, 0.2f, 0.1f, 0.1f, 0.8f};
    static const f32 mix_off[12] = {0.5f, 0.25f, 0, 0.1f, 0.2f, 0.6f, 0, 0.1f, 0, 0, 0.8f, 0.1f};
    struct {
        const f32 *coef;
        int offset, hint;
        csc_kernel want;   // none: no step at all
    } cases[] = {
        {identity, 0, 12, nullptr},                        // an identity emits nothing
        {mix, 0, 12, csc_matrix3_round},                   // next inputs at precision 12
        {mix, 0, 8, csc_matrix3_floor},
        {mix_off, 1, 12, csc_matrix3_offset_round},
        {mix_off, 1, 8, csc_matrix3_offset_floor},
    };
    for (auto &t : cases) {
        csc_converter *c = csc_new(3, 3);
        ASSERT_TRUE(csc_add_matrix(c, 3, k012, 3, k012, t.offset, t.coef, k_unit, t.hint, 0, 0));
        ASSERT_TRUE(csc_add_1d_func(c, 3, k012, k012, darker, nullptr, k_unit, 8, 0));
        csc_compiled_step *chain = compile(c, 12);
        ASSERT_NE(chain, nullptr);
        if (t.want) {
            EXPECT_EQ(chain->kind, 2);
            EXPECT_EQ(chain->kernel, t.want) << t.hint << " " << t.offset;
        } else {
            EXPECT_EQ(chain->kind, 1);  // only the curve's table is left
        }
        csc_compiled_free(chain);
        csc_release(c);
    }
}

// Rows through a converter whose chain is one 3 x 3 matrix step give, pixel for pixel, what the
// step's kernel and the byte store give: with and without an offset column, rounding and
// flooring, results far outside the byte range, packed pixels and separate planes.
TEST_F(csc_steps_test, matrix_rows_match_the_kernel)
{
    // YCbCr to RGB (the offset column re-centres the chroma) and a matrix with negative terms.
    static const f32 ycc[12] = {1, 0, 1.402f, -0.701f, 1, -0.344136f, -0.714136f, 0.529136f, 1, 1.772f, 0, -0.886f};
    static const f32 signs[9] = {1.2f, -0.3f, 0.1f, -0.4f, 1.5f, -0.1f, 0.3f, 0.3f, 0.3f};
    std::vector<u8> in;
    for (int a = 0; a < 256; a += a < 16 || a > 240 ? 1 : 7)
        for (int b = 0; b < 256; b += b < 8 || b > 248 ? 1 : 5)
            for (int c = 0; c < 256; c += c < 8 || c > 248 ? 1 : 3)
                in.insert(in.end(), {(u8)a, (u8)b, (u8)c, 0x5A});
    const i32 n = (i32)(in.size() / 4);
    for (int offset : {1, 0})
        for (int hint : {12, 8}) {
            csc_converter *c = csc_new(3, 3);
            ASSERT_TRUE(csc_add_matrix(c, 3, k012, 3, k012, offset, offset ? ycc : signs, k_unit, hint, 0, 0));
            csc_compiled_step *chain = compile(c, 12);
            ASSERT_NE(chain, nullptr);
            ASSERT_EQ(chain->next, nullptr);
            ASSERT_EQ(chain->kind, 2);
            // One of the 3 x 3 kernels, with the offset column exactly when the matrix has one
            // (whether it rounds depends on where the step falls in the chain; the rows are
            // checked against whichever it is).
            if (offset)
                EXPECT_TRUE(chain->kernel == csc_matrix3_offset_round || chain->kernel == csc_matrix3_offset_floor);
            else
                EXPECT_TRUE(chain->kernel == csc_matrix3_round || chain->kernel == csc_matrix3_floor);
            std::vector<u8> packed(in), planes(3 * (size_t)n);
            const u8 *ip[3] = {packed.data(), packed.data() + 1, packed.data() + 2};
            u8 *op[3] = {packed.data(), packed.data() + 1, packed.data() + 2};
            ASSERT_TRUE(csc_convert(c, n, ip, op, 4, 4));
            const u8 *ip2[3] = {in.data(), in.data() + 1, in.data() + 2};
            u8 *op2[3] = {planes.data(), planes.data() + n, planes.data() + 2 * n};
            ASSERT_TRUE(csc_convert(c, n, ip2, op2, 4, 1));
            int wrong = 0;
            for (i32 i = 0; i < n && wrong < 5; i++) {
                i32 v[8] = {csc_from_byte(in[4 * i]), csc_from_byte(in[4 * i + 1]), csc_from_byte(in[4 * i + 2])};
                chain->kernel(chain, v);
                for (int o = 0; o < 3; o++) {
                    u8 want = csc_to_byte(v[o]);
                    if (packed[4 * i + o] != want || planes[(size_t)o * n + i] != want)
                        wrong++;
                    EXPECT_EQ(packed[4 * i + o], want) << offset << hint << " pixel " << i << " output " << o;
                    EXPECT_EQ(planes[(size_t)o * n + i], want) << offset << hint << " pixel " << i << " output " << o;
                }
                EXPECT_EQ(packed[4 * i + 3], 0x5A);   // a fourth byte is left alone
            }
            csc_compiled_free(chain);
            csc_release(c);
        }
}

// A wrapping matrix keeps its 12-bit value modulo 4096 with the fraction bits cleared.
TEST_F(csc_steps_test, wrapping_matrix_kernel)
{
    static const f32 shift[2] = {1, 10};
    static const csc_bound hue[1] = {{0, 360}};
    csc_converter *c = csc_new(1, 1);
    csc_set_input_space_named(c, "hue", 1, hue);
    ASSERT_TRUE(csc_add_matrix(c, 1, k0, 1, k0, 1, shift, hue, 8, 0, 1));
    csc_compiled_step *chain = compile(c, 12);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->kernel, csc_matrix_kernel_round);  // the last stage rounds
    EXPECT_EQ(chain->u.mtx.wrap, 1);
    // 355.76 + 10 = 365.76, code 4143.6: modulo 4096 codes that is 48 (3 as a byte), where
    // modulo 360 degrees would give 5.76 (byte 4).
    u8 in = 252, out;
    const u8 *ip[1] = {&in};
    u8 *op[1] = {&out};
    ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
    EXPECT_EQ(out, 3);
    csc_compiled_free(chain);
    csc_release(c);

    f32 one[1] = {1};
    csc_compiled_step st = {};
    st.kind = 2;
    st.in_count = st.out_count = 1;
    st.u.mtx.wrap = 1;
    st.u.mtx.coef = one;
    struct { i32 in, out; } cases[] = {{4100, 0}, {-20, 4080}, {4080, 4080}, {2000, 2000}, {7, 0}};
    for (csc_kernel k : {csc_matrix_kernel_floor, csc_matrix_kernel_round})
        for (auto &t : cases) {
            i32 v[8] = {t.in << CSC_FRAC};
            k(&st, v);
            EXPECT_EQ(v[0], t.out << CSC_FRAC) << t.in;
        }
}

TEST_F(csc_steps_test, table_runs_choose_their_kernel)
{
    u8 bytes[256];
    for (int i = 0; i < 256; i++) bytes[i] = (u8)(i * i / 255);
    static const f32 mix[9] = {0.5f, 0.25f, 0.25f, 0.2f, 0.6f, 0.2f, 0.1f, 0.1f, 0.8f};
    struct {
        int precision, after_matrix;
        csc_kernel want;
    } cases[] = {
        {8, 0, csc_table3_kernel_shift4_in_range},   // the converter's own input codes
        {8, 1, csc_table3_kernel_shift4},            // after an unclamped matrix
    };
    for (auto &t : cases) {
        csc_converter *c = csc_new(3, 3);
        if (t.after_matrix) {
            ASSERT_TRUE(csc_add_matrix(c, 3, k012, 3, k012, 0, mix, k_unit, 8, 0, 0));
        }
        ASSERT_TRUE(csc_add_1d_lut8(c, 3, k012, k012, bytes, 256, k_unit));
        csc_compiled_step *chain = compile(c, t.precision);
        csc_compiled_step *last = chain;
        while (last && last->next) last = last->next;
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->kind, 1);
        EXPECT_EQ(last->kernel, t.want) << t.after_matrix;
        csc_compiled_free(chain);
        csc_release(c);
    }
}

// Each table kernel gives, per channel, the entry at (v + base) / 2^shift exactly on an entry,
// the mean of the two entries halfway between them, the first or the last entry beyond the table
// (unless the kernel may assume its inputs in range), and a fine zone's own values inside it.
TEST_F(csc_steps_test, table_kernels_interpolate_between_entries)
{
    struct {
        csc_kernel k;
        int shift, entries, limits;
    } kernels[] = {
        {csc_table_kernel, 4, 256, 1},
        {csc_table3_kernel_shift4, 4, 256, 1},
        {csc_table3_kernel_shift4_in_range, 4, 256, 0},
        {csc_table3_kernel_shift1, 1, 2041, 1},
        {csc_table3_kernel_shift0, 0, 4081, 1},
    };
    // Curved entries (squares), the last repeated as the step's tables keep it; a fine zone of
    // two intervals on channel 1 whose values are all -1.
    static i32 entries[3][4082];
    static i32 fine[2 * 256 + 1];
    for (int ch = 0; ch < 3; ch++) {
        for (int i = 0; i < 4081; i++) entries[ch][i] = i * i / 4 + ch * 1000;
        entries[ch][4081] = entries[ch][4080];
    }
    for (i32 &f : fine) f = -1;
    auto entry = [](int ch, int i, int n) { return entries[ch][i < 0 ? 0 : i >= n ? n - 1 : i]; };
    for (auto &kr : kernels) {
        csc_compiled_step st = {};
        st.kind = 1;
        st.in_count = st.out_count = 3;
        st.u.table.shift = kr.shift;
        for (int ch = 0; ch < 3; ch++) {
            st.in_ch[ch] = st.out_ch[ch] = ch;
            st.u.table.entries[ch] = kr.entries;
            st.u.table.table[ch] = entries[ch];
            st.u.table.base[ch] = (i16)(kr.limits ? 3 - 5 * ch : 0);
            st.u.table.entries[ch] = kr.entries;
        }
        st.u.table.zone_first[1] = 40;
        st.u.table.zone_count[1] = 2;
        st.u.table.zone[1] = fine;
        const int step = 1 << kr.shift;
        for (int k = kr.limits ? -4 : 0; k < kr.entries + (kr.limits ? 3 : 0); k++) {
            for (int half : {0, 1}) {
                if (!kr.limits && half && k == kr.entries - 1) continue;
                i32 x[8];
                i32 at = ((k * step - st.u.table.base[0]) << CSC_FRAC) + half * (step << (CSC_FRAC - 1));
                for (int ch = 0; ch < 3; ch++) x[ch] = at + ((st.u.table.base[0] - st.u.table.base[ch]) << CSC_FRAC);
                kr.k(&st, x);
                for (int ch = 0; ch < 3; ch++) {
                    i64 want = half && k >= 0 && k < kr.entries - 1
                                   ? ((i64)entry(ch, k, kr.entries) + entry(ch, k + 1, kr.entries)) / 2
                                   : entry(ch, k, kr.entries);
                    if (ch == 1 && k >= 40 && k < 42) want = -1;
                    ASSERT_NEAR(x[ch], want, 1) << "shift " << kr.shift << " entry " << k << " half " << half
                                                << " ch " << ch;
                }
            }
        }
    }
}

// An entry below the range is kept as it is, unless the run clamps.
TEST_F(csc_steps_test, table_entries_clamp_only_when_asked)
{
    for (int clamp : {0, 1}) {
        csc_converter *c = csc_new(1, 1);
        ASSERT_TRUE(csc_add_1d_func(c, 1, k0, k0, below, nullptr, k_unit, 8, clamp));
        csc_compiled_step *chain = compile(c, 12);
        ASSERT_NE(chain, nullptr);
        ASSERT_EQ(chain->kind, 1);
        EXPECT_EQ(chain->kernel, csc_table_kernel);
        EXPECT_EQ(chain->u.table.table[0][0], clamp ? 0 : -5 << CSC_FRAC);
        EXPECT_EQ(chain->u.table.table[0][255], 2035 << CSC_FRAC);
        csc_compiled_free(chain);
        csc_release(c);
    }
}

// A table run samples one channel of a per-channel stage at a time: the value must be, bit for
// bit, what applying the whole stage gives that channel with the other inputs at 0, for curves
// that clamp, 1-D tables, copies, channels in another order, and a stage whose two outputs write
// one channel (the second's value stays), at inputs inside and outside the bounds and NaN.
TEST_F(csc_steps_test, one_channel_of_a_stage_is_what_the_whole_stage_gives_it)
{
    static const int perm_in[3] = {2, 0, 1}, same_in[2] = {0, 1}, same_out[2] = {1, 1};
    static const csc_bound narrow[3] = {{0.1f, 0.8f}, {0, 0.5f}, {0.2f, 1}};
    csc_stage *lut = csc_stage_lut_new(3, k012, k012, 5, 4, k_unit, 12);
    ASSERT_NE(lut, nullptr);
    static const i16 ramp[5] = {0, 1200, 2000, 3500, 4080};
    for (int k = 0; k < 5; k++) lut->u.lut.table[k] = ramp[k];
    for (int i = 0; i < 3; i++) lut->in_bounds[i] = k_unit[i];
    struct { const char *what; csc_stage *s; } cases[] = {
        {"clamping curve", csc_stage_func_new(3, k012, k012, darker, nullptr, narrow, 12, 1)},
        {"curve in another order", csc_stage_func_new(3, perm_in, k012, below, nullptr, k_unit, 12, 0)},
        {"two outputs to one channel", csc_stage_func_new(2, same_in, same_out, darker, nullptr, k_unit, 12, 0)},
        {"1-D table", lut},
        {"copy", csc_stage_copy_new(3, perm_in, k012)},
    };
    const f32 inputs[] = {-0.5f, 0, 1e-7f, 0.05f, 0.3f, 0.5f, 0.77f, 1, 1.7f, std::nanf("")};
    for (const auto &t : cases) {
        ASSERT_NE(t.s, nullptr) << t.what;
        for (int i = 0; i < t.s->in_count; i++)
            for (f32 x : inputs) {
                f32 v[CSC_CHANNELS] = {0};
                v[t.s->in_ch[i]] = x;
                ASSERT_TRUE(csc_stage_apply(t.s, v));
                f32 one = csc_stage_channel(t.s, i, x);
                EXPECT_EQ(std::memcmp(&one, &v[t.s->out_ch[i]], sizeof one), 0)
                    << t.what << " channel " << i << " at " << x << ": " << one << " against " << v[t.s->out_ch[i]];
            }
        csc_stage_release(t.s);
    }
}

// The compiled chains of the batch cases: the chains between the table spaces and RGB or Lab (the
// band conversion's among them) at both precisions, and 3 x 3 matrices that round and floor, with
// and without an offset; free_chains frees them and their converters.
struct batch_chain {
    csc_converter *conv;
    csc_compiled_step *chain;
};

std::vector<batch_chain> batch_chains(void)
{
    static const f32 signs[12] = {1.2f, -0.3f, 0.1f, 3e4f, -0.4f, 1.5f, -0.1f, -2e4f, 3e3f, 0.3f, 0.3f, 0.5f};
    std::vector<std::pair<csc_converter *, int>> cases;
    for (int a = CSC_XYZ; a <= CSC_CMYK_IMAGE_SETTER; a++)
        for (int b : {CSC_RGB, CSC_LAB})
            for (int precision : {12, 8}) {
                if (csc_converter *c = csc_space_converter(a, b, 0)) cases.push_back({c, precision});
                if (csc_converter *c = csc_space_converter(b, a, 0)) cases.push_back({c, precision});
            }
    for (int offset : {0, 1})
        for (int hint : {12, 8}) {
            csc_converter *c = csc_new(3, 3);
            EXPECT_TRUE(csc_add_matrix(c, 3, k012, 3, k012, offset, signs, k_unit, hint, 0, 0));
            cases.push_back({c, 12});
        }
    std::vector<batch_chain> chains;
    for (auto &[c, precision] : cases) {
        csc_compiled_step *chain = nullptr;
        EXPECT_TRUE(csc_compile(c, precision, &chain));
        chains.push_back({c, chain});
    }
    return chains;
}

void free_chains(std::vector<batch_chain> &chains)
{
    for (batch_chain &b : chains) {
        csc_compiled_free(b.chain);
        csc_release(b.conv);
    }
}

// Runs `batch` (a batch function; false when it left the step alone) over n sets of working
// values for every matrix and table step of the chains, and checks each set against the step's
// kernel: values mostly inside the range, some far outside it (where matrices saturate and
// tables take their end entries; not for a kernel that may assume its inputs inside), some at
// its ends.  The kernels of the steps the batch took.
template <class F>
std::set<csc_kernel> check_batches(const std::vector<batch_chain> &chains, F batch, int n)
{
    unsigned seed = 3;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    std::set<csc_kernel> seen;
    int failures = 0;
    for (const batch_chain &b : chains)
        for (const csc_compiled_step *s = b.chain; s; s = s->next) {
            if (s->kind == 0)
                continue;   // grid steps run their kernel set by set (and index by input code)
            bool in_range = s->kernel == csc_table3_kernel_shift4_in_range;
            alignas(16) i32 v[CSC_CHANNELS][CSC_BATCH];
            i32 want[CSC_BATCH][CSC_CHANNELS];
            for (int j = 0; j < CSC_BATCH; j++)
                for (int ch = 0; ch < CSC_CHANNELS; ch++) {
                    u32 r = next();
                    i32 x = (i32)((r >> 4) % (u32)(CSC_ONE + 1));
                    if (!in_range && r % 7 == 0) x = (i32)(next() >> 1) * (r & 8 ? 1 : -1);
                    if (r % 11 == 0) x = r & 16 ? CSC_ONE : 0;
                    v[ch][j] = want[j][ch] = x;
                }
            for (int j = 0; j < n; j++) s->kernel(s, want[j]);
            if (!batch(s, v, n)) continue;
            seen.insert(s->kernel);
            for (int j = 0; j < n; j++)
                for (int ch = 0; ch < CSC_CHANNELS; ch++)
                    if (v[ch][j] != want[j][ch] && failures++ < 5)
                        ADD_FAILURE() << "kind " << s->kind << " set " << j << " channel " << ch << ": " << v[ch][j]
                                      << " not " << want[j][ch];
        }
    return seen;
}

// Steps run over a batch of working values give each set exactly what the step's kernel gives
// it, with a set count that is not a multiple of 4 (no vector lanes) and one of 8 (the lanes
// where the processor has them), and with the lanes turned off.
TEST_F(csc_steps_test, batches_match_the_kernels)
{
    std::vector<batch_chain> chains = batch_chains();
    auto batch = [](const csc_compiled_step *s, i32 (*v)[CSC_BATCH], int n) {
        csc_step_batch(s, v, n);
        return true;
    };
    for (int wide : {2, 0})
        for (int n : {61, 64}) {
            csc_wide_kernels = wide;
            std::set<csc_kernel> seen = check_batches(chains, batch, n);
            // The batch's own paths were all taken.
            for (csc_kernel k : {csc_matrix3_round, csc_matrix3_floor, csc_matrix3_offset_round, csc_matrix3_offset_floor,
                                 csc_table_kernel})
                EXPECT_TRUE(seen.count(k));
        }
    free_chains(chains);
}

// The lanes (AVX2) take every 3 x 3 matrix and per-channel table kernel of those steps and give
// the kernels' values; with the switch off they take none.
TEST_F(csc_steps_test, lanes_match_the_kernels)
{
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
    std::vector<batch_chain> chains = batch_chains();
    std::set<csc_kernel> seen = check_batches(chains, csc_step_lanes, 64);
    for (csc_kernel k : {csc_matrix3_round, csc_matrix3_floor, csc_matrix3_offset_round, csc_matrix3_offset_floor,
                         csc_table_kernel, csc_table3_kernel_shift0, csc_table3_kernel_shift4_in_range})
        EXPECT_TRUE(seen.count(k)) << "a kernel the lanes left alone";
    csc_wide_kernels = 0;
    EXPECT_TRUE(check_batches(chains, csc_step_lanes, 64).empty());
    free_chains(chains);
}

}  // namespace
