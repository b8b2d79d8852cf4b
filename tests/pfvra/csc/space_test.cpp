// Colour space table, shared space converters and their chains.
#include <cmath>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "tests/support/pf_test.h"

namespace {

class csc_space_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        csc_exit();
        pf_lib_test::TearDown();
    }
};

TEST_F(csc_space_test, names_are_exact_and_case_sensitive)
{
    EXPECT_EQ(csc_space_by_name("Lab"), 2);
    EXPECT_EQ(csc_space_by_name("lab"), 0);
    EXPECT_EQ(csc_space_by_name("CMYK_image_setter"), 20);
    EXPECT_EQ(csc_space_by_name("BGRA"), 19);
    EXPECT_EQ(csc_space_by_name(""), 0);
    EXPECT_STREQ(csc_space_name(5), "RGB");
    EXPECT_EQ(csc_space_name(0), nullptr);
    EXPECT_EQ(csc_space_valid(0), 0);
    EXPECT_EQ(csc_space_valid(20), 1);
    EXPECT_EQ(csc_space_family(14), 3);
    EXPECT_EQ(csc_space_family(1), 2);
    EXPECT_FLOAT_EQ(csc_reference_white()[2], 1.0889f);
}

TEST_F(csc_space_test, shared_converter_is_cached_and_rebuilt_after_free)
{
    csc_converter *a = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    ASSERT_NE(a, nullptr);
    csc_converter *b = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refs, 3);
    csc_release(b);
    csc_space_cache_free();
    EXPECT_EQ(a->refs, 1);
    csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    ASSERT_NE(c, nullptr);
    f32 in[3] = {1, 1, 1}, out[3];
    ASSERT_TRUE(csc_convert_colour(c, in, out));
    EXPECT_NEAR(out[0], 100, 0.01);
    csc_release(a);
    csc_release(c);
}

}  // namespace
