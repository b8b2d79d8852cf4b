// The graphics builtins' keyword names and wrapper objects.
#include <cstring>

#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/qel/qel_lang.h"
#include "tests/pfvra/kvf/kvf_fixture.h"

// The whole program runs on a machine of its own, whose message file is the source tree's.
static ::testing::Environment *const machine = ::testing::AddGlobalTestEnvironment(new pf_machine_env);

namespace {

class kvf_names_test : public kvf_test {};

TEST_F(kvf_names_test, every_keyword_is_an_atom_that_script_strings_match)
{
    ASSERT_EQ(kvf_interp_start(), 1);
    ASSERT_EQ(KW_COUNT, 70);
    for (int k = 0; k < KW_COUNT; k++) {
        ASSERT_NE(kvf_keywords[k], nullptr) << k;
        qel_obj *s = qel_new_cname(kvf_keyword_text(k));
        EXPECT_EQ(kvf_is_keyword(s, k), 1) << kvf_keyword_text(k);
        EXPECT_EQ(kvf_is_keyword(s, (k + 1) % KW_COUNT), 0) << kvf_keyword_text(k);
        qel_unref(s);
    }
    const int caps[] = {KW_ROUND, KW_BUTT, KW_PROJECTED};
    qel_obj *s = qel_new_cname("projected");
    EXPECT_EQ(kvf_which_keyword(s, caps, 3), 2);
    EXPECT_EQ(kvf_which_keyword(qel_one, caps, 3), -1);
    qel_unref(s);
    kvf_interp_stop();
    for (qel_obj *k : kvf_keywords)
        EXPECT_EQ(k, nullptr);
}

int released;
void count_release(void *p) { released += *(int *)p; }

TEST_F(kvf_names_test, wrappers_release_their_object_when_collected)
{
    ASSERT_EQ(kvf_interp_start(), 1);
    static int one = 1;
    released = 0;
    qel_obj *w = kvf_wrap(KVF_WRAP_PATH, &one, count_release);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(qel_type_name(w), "path");
    EXPECT_EQ(kvf_unwrap(w, KVF_WRAP_PATH), &one);
    EXPECT_EQ(kvf_unwrap(w, KVF_WRAP_GOB), nullptr);
    EXPECT_EQ(kvf_wrap_kind_of(qel_one), -1);
    qel_collect();
    EXPECT_EQ(released, 0);
    qel_unref(w);
    qel_collect();
    EXPECT_EQ(released, 1);
    // A wrapper that cannot be made releases what it was given.
    EXPECT_EQ(kvf_wrap(99, &one, count_release), nullptr);
    EXPECT_EQ(released, 2);
}

}  // namespace
