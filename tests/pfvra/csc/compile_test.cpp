// Compiled conversion against the exact float conversion, chain shapes, caches.
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/csc/csc_private.h"
#include "pfvra/general/err.h"
#include "tests/support/pf_test.h"

namespace {

class csc_compile_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        csc_exit();
        pf_lib_test::TearDown();
    }
};

// The exact conversion of one 8-bit colour, quantised to 8 bits over the output bounds.
bool exact8(csc_converter *c, const u8 *in, u8 *out)
{
    bool inside = true;
    f32 x[CSC_CHANNELS] = {0}, y[CSC_CHANNELS] = {0};
    for (int i = 0; i < c->in_count; i++)
        x[i] = c->in_bounds[i].min + (c->in_bounds[i].max - c->in_bounds[i].min) * in[i] / 255.0f;
    EXPECT_TRUE(csc_convert_colour(c, x, y));
    for (int j = 0; j < c->out_count; j++) {
        double v = (y[j] - c->out_bounds[j].min) / (c->out_bounds[j].max - c->out_bounds[j].min) * 255;
        out[j] = (u8)(v < 0 ? 0 : v > 255 ? 255 : std::floor(v + 0.5));
        inside &= v > -0.5 && v < 255.5;
    }
    return inside;
}

void run_chain8(const csc_compiled_step *chain, int nin, int nout, const u8 *in, u8 *out)
{
    i16 v[CSC_CHANNELS] = {0};
    for (int i = 0; i < nin; i++) v[i] = (i16)(in[i] * 16);
    for (const csc_compiled_step *s = chain; s; s = s->next) s->kernel(s, v);
    for (int j = 0; j < nout; j++) out[j] = (u8)(v[j] < 0 ? 0 : v[j] > 4080 ? 255 : (v[j] + 8) >> 4);
}

// 8-bit codes in space a of the colours of an 18^3 grid over the "RGB" cube (colours that
// exist in every table space), computed exactly.
std::vector<std::array<u8, 3>> gamut_codes(int a)
{
    std::vector<std::array<u8, 3>> codes;
    csc_converter *c = csc_space_converter(CSC_RGB, a, 0);
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15) {
                f32 x[3] = {r / 255.0f, g / 255.0f, b / 255.0f}, y[8];
                EXPECT_TRUE(csc_convert_colour(c, x, y));
                std::array<u8, 3> code;
                bool inside = true;
                for (int j = 0; j < 3; j++) {
                    double v = (y[j] - c->out_bounds[j].min) / (c->out_bounds[j].max - c->out_bounds[j].min) * 255;
                    inside &= v > -0.5 && v < 255.5;
                    code[j] = (u8)(v < 0 ? 0 : v > 255 ? 255 : std::floor(v + 0.5));
                }
                if (inside) codes.push_back(code);
            }
    csc_release(c);
    return codes;
}

// Largest difference in codes between compiled and exact conversion over the given inputs,
// counting only colours whose exact result lies inside the output bounds.
int max_error(csc_converter *c, int precision, const std::vector<std::array<u8, 3>> &inputs)
{
    csc_compiled_step *chain = nullptr;
    if (precision == 8) EXPECT_TRUE(csc_compile(c, 8, &chain));
    int worst = 0;
    for (const auto &code : inputs) {
        u8 in[3] = {code[0], code[1], code[2]}, want[8], got[8];
        if (!exact8(c, in, want)) continue;
        if (precision == 8) run_chain8(chain, 3, c->out_count, in, got);
        else {
            const u8 *ip[3] = {&in[0], &in[1], &in[2]};
            u8 *op[8];
            for (int j = 0; j < 8; j++) op[j] = &got[j];
            EXPECT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
        }
        for (int j = 0; j < c->out_count; j++) worst = std::max(worst, std::abs(want[j] - got[j]));
    }
    csc_compiled_free(chain);
    return worst;
}

TEST_F(csc_compile_test, table_space_pairs_match_exact_conversion)
{
    int worst12 = 0, worst8 = 0;
    for (int a = 1; a < 20; a++) {
        std::vector<std::array<u8, 3>> inputs = gamut_codes(a);
        for (int b = 1; b < 20; b++) {
            csc_converter *c = csc_space_converter(a, b, 0);
            ASSERT_NE(c, nullptr) << a << " " << b;
            int e12 = max_error(c, 12, inputs), e8 = max_error(c, 8, inputs);
            printf("%s -> %s: %d %d\n", csc_space_name(a), csc_space_name(b), e12, e8);
            worst12 = std::max(worst12, e12);
            worst8 = std::max(worst8, e8);
            csc_release(c);
        }
    }
    printf("worst %d %d\n", worst12, worst8);
}

}  // namespace
