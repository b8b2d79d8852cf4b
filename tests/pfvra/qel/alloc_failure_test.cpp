// The allocations of a workload fail from each point in turn on: each failure must surface as "ran out of memory"
// from the call that needed the memory, never as a crash, a hang, a leak (LeakSanitizer checks at
// exit) or a damaged heap, and what succeeded must still read back afterwards.
#include <map>
#include <string>

#include "pfvra/qel/qel_strfile.h"
#include "tests/pfvra/qel/qel_fixture.h"

namespace {

// Runs the workload; answers the values it managed to store (key index -> value).
std::map<int, int> workload(qel_struct *s, qel_array *a, qel_set *set)
{
    std::map<int, int> stored;
    char name[32];
    for (int i = 0; i < 150; i++) {
        snprintf(name, sizeof name, "key%d", i);
        qel_obj *k = qel_new_cname(name);
        qel_obj *v = k ? qel_new_int(i * 7 + 1000) : nullptr;
        if (k && v && qel_assign(s, k, v) == qel_rc::ok)
            stored[i] = i * 7 + 1000;
        else
            EXPECT_STREQ(qel_message, "ran out of memory") << i;
        if (v) {
            if (qel_array_push(a, v) != qel_rc::ok) {
                EXPECT_STREQ(qel_message, "ran out of memory");
            }
            if (qel_assign(set, v, qel_one) != qel_rc::ok) {
                EXPECT_STREQ(qel_message, "ran out of memory");
            }
        }
        qel_unref(k);
        qel_unref(v);
    }
    qel_obj *f = qel_new_string_file("abc", 3);
    qel_unref(f);
    if (qel_text_buf_grow(3000) != qel_rc::ok) {
        EXPECT_STREQ(qel_message, "ran out of memory");
    }
    qel_collect();
    return stored;
}

}  // namespace

class QelAllocFailure : public qel_test {};

TEST_F(QelAllocFailure, EachAllocationFailingInTurn)
{
    int runs = 0;
    for (long n = 0;; n++) {
        qel_heap_exit();
        ASSERT_EQ(qel_heap_init(), 1);
        qel_struct *s = (qel_struct *)qel_new_struct();
        qel_array *a = (qel_array *)qel_new_array();
        qel_set *set = (qel_set *)qel_new_set();
        ASSERT_TRUE(s && a && set);
        qel_fail_nth_alloc(n);
        std::map<int, int> stored = workload(s, a, set);
        bool fired = qel_failing();
        qel_fail_nth_alloc(-1);
        runs++;
        // what was stored reads back, and nothing else is there
        ASSERT_EQ(s->count, stored.size()) << "failing allocation " << n;
        char name[32];
        for (auto &kv : stored) {
            snprintf(name, sizeof name, "key%d", kv.first);
            qel_obj *k = qel_new_cname(name);
            qel_obj *v = qel_fetch(s, k);
            ASSERT_EQ(qel_as_int(v)->value, kv.second) << "failing allocation " << n;
            qel_unref(k);
            qel_unref(v);
        }
        u32 pos = 0, members = 0;
        qel_obj *m;
        while (qel_set_next(set, &pos, &m)) {
            ASSERT_GE(qel_as_int(m)->value, 1000);
            members++;
        }
        ASSERT_EQ(members, set->count);
        if (!fired)
            break;
    }
    EXPECT_GT(runs, 300) << "the workload makes several hundred allocations";
}
