// Decimal conversion against the C library's strtod (the oracle) and the fixed limits.
#include "pfvra/general/gen_str.h"
#include "pfvra/general/lib_pool.h"
#include "tests/support/pf_test.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// Distance in units in the last place between two finite doubles of one sign.
u64 ulps(double a, double b)
{
    // Doubles of one sign keep their order when their bits are read as integers, and neighbours
    // differ by 1, so the difference counts the steps between them. Mixed signs would not work: +0
    // and -0 are 2^63 apart in this reading.
    i64 x, y;
    memcpy(&x, &a, 8);
    memcpy(&y, &b, 8);
    return x > y ? (u64)(x - y) : (u64)(y - x);
}

struct edge {
    const char *text;
    double value;
    // Compared with end - text, so it includes skipped leading blanks: "  12.5abc" uses 2 + 4 = 6.
    int used;   // characters consumed
};

TEST(GenStrtod, EdgeCases)
{
    const double inf = HUGE_VAL;
    // Several rows differ from strtod on purpose: a second point is passed over ("1.2.3" is 1.23),
    // and an exponent letter or sign without digits is still consumed ("1e+" uses 3).
    const edge cases[] = {
        {"  12.5abc", 12.5, 6},
        {"1.2.3", 1.23, 5},
        {"-", 0, 0},
        {"-x", 0, 0},
        {"+", 0, 0},
        {"1e", 1, 2},
        {"e5", 0, 2},
        {"1e309", inf, 5},
        {"-1e309", -inf, 6},
        {"1e-308", 0, 6},
        {"1e99999", inf, 7},
        {"abc", 0, 0},
        {"", 0, 0},
        {"   ", 0, 0},
        {".", 0, 1},
        {".5", 0.5, 2},
        {"-.25e+2x", -25, 7},
        {"1e+", 1, 3},
        {"\t\n+7", 7, 4},
        {"0e400", 0, 5},
        {"12345678901234567890", 12345678901234567890.0, 20},
    };
    for (const edge &c : cases) {
        char *end = nullptr;
        double v = gen_strtod(c.text, &end);
        EXPECT_EQ(end - c.text, c.used) << '"' << c.text << '"';
        // Infinity needs an exact match, because the largest finite double is just one unit away
        // from it and would pass the ulps check.
        if (std::isinf(c.value))
            EXPECT_EQ(v, c.value) << c.text;
        else
            EXPECT_LE(ulps(v, c.value), 1u) << c.text << " gave " << v;
    }
    EXPECT_EQ(gen_strtod("1e-307", nullptr), 1e-307);
    EXPECT_EQ(gen_strtod("100e-309", nullptr), 1e-307);   // the limit is on the value's exponent
    // Long mantissas: 400 leading fraction zeros, or 400 integer digits.
    std::string tiny = "0." + std::string(400, '0') + "1e300", big = "1" + std::string(400, '0') + "e-390";
    // The value is 10^-401 * 10^300 = 1e-101, and the one below is 10^400 * 10^-390 = 1e10;
    // neither mantissa would fit a double without its exponent.
    EXPECT_LE(ulps(gen_strtod(tiny.c_str(), nullptr), 1e-101), 1u);
    EXPECT_EQ(gen_strtod(big.c_str(), nullptr), 1e10);
    EXPECT_TRUE(std::signbit(gen_strtod("-0", nullptr)));
    EXPECT_FALSE(std::signbit(gen_strtod("-1e-400", nullptr)));   // tiny values are +0
}

TEST(GenStrtod, AgreesWithStrtodOnATable)
{
    const char *texts[] = {"0", "1", "-1", "3.14159265358979", "2.5e10", "1e22", "1e23", "123456.789e-3",
                           "0.1", "0.3", "9007199254740993", "4.9406564584124654e-300", "1.7976931348623157e308",
                           "6.02214076e23", "-2.2250738585072014e-307", "00012", "1000000.000001"};
    for (const char *t : texts) {
        char *e1, *e2;
        double want = strtod(t, &e1), got = gen_strtod(t, &e2);
        EXPECT_EQ(e2, e1) << t;
        EXPECT_LE(ulps(got, want), 2u) << t << ": " << got << " vs " << want;
    }
}

// Random decimals of up to 15 significant digits print back to the same digits.
TEST(GenStrtod, RandomRoundTrips)
{
    std::mt19937_64 rng(20261214);
    char text[64], back[64];
    for (int i = 0; i < 20000; i++) {
        // An integer below 10^15 is exact in a double, so this gives a mantissa from 0 to just
        // under 10 with 14 decimals.
        double mant = (double)(rng() % 1000000000000000ull) / 1e14;
        int exp10 = (int)(rng() % 600) - 300;
        snprintf(text, sizeof text, "%.14e", (rng() & 1 ? -1 : 1) * mant * pow(10.0, exp10));
        double want = strtod(text, nullptr);
        // A mantissa below 1 can push the value under the range tested: 0.5 at exponent -300 is
        // 5e-301.
        if (want == 0 || std::fabs(want) < 1e-300)
            continue;
        char *end;
        double got = gen_strtod(text, &end);
        ASSERT_EQ(*end, 0) << text;
        ASSERT_LE(ulps(got, want), 2u) << text;
        snprintf(back, sizeof back, "%.14e", got);
        ASSERT_STREQ(back, text);
    }
}

TEST_F(pf_lib_test, FstrdupCopiesIntoThePool)
{
    char *c = gen_fstrdup("plenfold");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "plenfold");
    lib_free(c);
    EXPECT_EQ(gen_fstrdup(nullptr), nullptr);
}

} // namespace
