// The graphics builtins' keyword names and wrapper objects.
#include <cstdio>
#include <cstring>
#include <string>

#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_strfile.h"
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

// Every slot of the global names and of each section scope: key text and serial, value kind,
// serial, flags and native function; then the serial counter.
std::string scopes_layout(void)
{
    std::string t;
    char b[200];
    for (int k = -1; k < KVF_NSCOPES; k++) {
        qel_struct *s = qel_as_struct(k < 0 ? qel_global_statics() : kvf_section_scope(k));
        snprintf(b, sizeof b, "scope %d: %u of %u\n", k, s->count, s->nslots);
        t += b;
        for (u32 i = 0; i < s->nslots; i++) {
            qel_slot &sl = s->slots[i];
            if (!sl.key)
                continue;
            qel_string *key = qel_as_string(sl.key);
            qel_func *f = qel_as_func(sl.value);
            snprintf(b, sizeof b, "%u %s#%llu=%s#%llu/%d/%p/%p\n", i, key ? key->text : "?",
                     (unsigned long long)sl.key->serial, qel_type_name(sl.value),
                     (unsigned long long)sl.value->serial, sl.value->flags & (QEL_F_ATOM | QEL_F_TYPE),
                     f ? (void *)f->fn : nullptr, f ? f->word1 : nullptr);
            t += b;
        }
    }
    snprintf(b, sizeof b, "next %llu\n", (unsigned long long)qel_next_serial);
    return t + b;
}

// The builtins' records are made once and shared by later interpreters: each interpreter started
// after another holds the same names in the same slots with the same serials, whatever the one
// before did to its names.
TEST_F(kvf_names_test, interpreters_started_one_after_another_hold_the_same_names)
{
    const char src[] = "sprintf = 1; pi = 2; static t = struct(), x;"
                       "t[sub] = explode; x = array(typeof(gsub), isatom(hypot));";
    std::string first;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(kvf_interp_start(), 1);
        const std::string now = scopes_layout();
        if (round == 0)
            first = now;
        else
            EXPECT_EQ(now, first);
        EXPECT_NE(now.find(" move#"), std::string::npos);
        EXPECT_EQ(qel_run_text(src, (u32)strlen(src), "t"), 0) << (qel_message ? qel_message : "");
        // A section scope's builtin made an atom, another replaced.
        qel_obj *page = kvf_section_scope(KVF_SCOPE_PAGE), *k = qel_new_cname("move");
        qel_obj *f = qel_fetch(page, k);
        ASSERT_NE(qel_as_func(f), nullptr);
        qel_unref(qel_atom(f, 0));
        EXPECT_TRUE(qel_is_atom(f));
        qel_unref(f);
        qel_unref(k);
        EXPECT_EQ(mkvar(page, "gc_color", 'i', 5), qel_rc::ok);
        kvf_interp_stop();
    }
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
