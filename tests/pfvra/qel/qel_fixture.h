// Fixture for interpreter-core tests: a fresh heap per test.
#pragma once
#include <string>

#include "pfvra/qel/qel_types.h"
#include "tests/support/pf_test.h"

class qel_test : public pf_lib_test {
protected:
    void SetUp() override
    {
        pf_lib_test::SetUp();
        ASSERT_EQ(qel_heap_init(), 1);
    }
    void TearDown() override
    {
        qel_heap_exit();
        pf_lib_test::TearDown();
    }
    static u32 live_objects()
    {
        qel_heap_stats s;
        qel_stats(&s);
        return s.objects;
    }
    static std::string text(qel_obj *o)
    {
        qel_string *s = qel_as_string(o);
        return s ? std::string(s->text, s->len) : std::string("<not a string>");
    }
    // Values kept referenced until the heap goes at the end of the test.
    static qel_obj *S(const char *t) { return qel_new_cname(t); }
    static qel_obj *I(i32 v) { return qel_new_int(v); }
    static std::string msg() { return qel_message ? qel_message : ""; }
};
