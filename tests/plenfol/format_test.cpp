// The statement formatter: every conversion, numbers below 1 without their leading zero, negative
// values as sign and magnitude, and output cut at the buffer's end.
#include <gtest/gtest.h>

#include <string>

#include "plenfol/pdrv.h"

namespace {

// Compares the text pdrv_format builds with strings worked out by hand. The three helpers format
// one value each into a local buffer and return it as a std::string, and tables of values run
// through them. The later tests call the formatter directly, to check its return value or choose
// the buffer's size.
std::string F(float v)
{
    char b[64];
    // The float goes by address, since a variadic argument would be promoted to double.
    pdrv_format(b, sizeof b, "%F", &v);
    return b;
}
std::string T(int32_t v)
{
    char b[64];
    pdrv_format(b, sizeof b, "%T", v);
    return b;
}
std::string X(int32_t v)
{
    char b[64];
    pdrv_format(b, sizeof b, "%f", v);
    return b;
}

TEST(Format, FloatsThousandthsAndFixedPoint)
{
    struct {
        float v;
        const char *want;
    } floats[] = {{0.5f, ".5"},   {-0.25f, "-.25"}, {3, "3"},       {1000000.5f, "1000000.5"}, {0, "0"},
                  {-3, "-3"},     {2.75f, "2.75"},  {0.0635f, ".0635"}, {1e-8f, ".0"},          {-0.0f, "0"}};
    for (auto &c : floats)
        EXPECT_EQ(F(c.v), c.want) << c.v;
    struct {
        int32_t v;
        const char *want;
    } ints[] = {{500, ".5"}, {25, ".025"}, {1500, "1.5"}, {0, "0"}, {-500, "-.5"}, {-2000, "-2"}, {1001, "1.001"}};
    for (auto &c : ints)
        EXPECT_EQ(T(c.v), c.want) << c.v;
    // Sixteenths: 40 / 16 gives 2.5 and -1 / 16 gives -.0625.
    struct {
        int32_t v;
        const char *want;
    } fixes[] = {{8, ".5"}, {1, ".0625"}, {40, "2.5"}, {0, "0"}, {-40, "-2.5"}, {-8, "-.5"}, {16, "1"}, {-1, "-.0625"}};
    for (auto &c : fixes)
        EXPECT_EQ(X(c.v), c.want) << c.v;
}

TEST(Format, IntegersTextsAndUnknownConversions)
{
    char b[256];
    EXPECT_EQ(pdrv_format(b, sizeof b, "%d|%l|%u|%x|%X|%x|%b|%b|%c", -12, 7, 4000000000u, 0x5u, 0xABCu, 0u, 3, 0, 'q'),
              (int)strlen("-12|7|4000000000|05|ABC|00|true|false|q"));
    EXPECT_STREQ(b, "-12|7|4000000000|05|ABC|00|true|false|q");
    // Flags, width and precision have no effect, an unknown conversion leaves its letter, and the
    // closing percent sign vanishes. The integer's magnitude does not fit in an int32_t.
    pdrv_format(b, sizeof b, "%+5d %.3s %q 100%", -2147483647 - 1, "text");
    EXPECT_STREQ(b, "-2147483648 text q 100");
    pdrv_format(b, sizeof b, "\"%S\"", "a\"b\\c\nd\xE9");
    EXPECT_STREQ(b, "\"a\\042b\\134c\\012d\\351\"");
}

TEST(Format, NeverRunsPastTheBuffer)
{
    char b[8];
    std::string big(300, 'x');
    // The result counts characters stored without the terminator, so 8 bytes give 7.
    EXPECT_EQ(pdrv_format(b, sizeof b, "%s%d", big.c_str(), 123), 7);
    EXPECT_STREQ(b, "xxxxxxx");
    EXPECT_EQ(pdrv_format(b, 1, "abc"), 0);
    EXPECT_STREQ(b, "");
}

} // namespace
