// Fixture for the graphics builtins: a recording device whose default matrix maps millimetres
// to 10 pixels each, and scripts run as the body of one page (or an unstructured section).
#pragma once
#include <cstring>
#include <string>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/kvf/kvf_fixture.h"

namespace funcs_test {

inline device_record the_device;
inline int pages_ended;

inline int dev_begin(device_record *, int, const char *) { return 1; }
inline int dev_end(device_record *, int *)
{
    pages_ended++;
    return 1;
}
inline int dev_destroy(device_record *) { return 1; }
inline const device_ops dev_ops = {dev_begin, nullptr, dev_end, nullptr, nullptr, dev_destroy, nullptr};

// Pages reach the recording device as one begin and one end each (the page renderer is the
// rendering tests' subject, not this fixture's).
inline int dev_render(qel_obj *, const char *name)
{
    return dev_begin(&the_device, 0, name) && dev_end(&the_device, nullptr);
}

inline device_record *dev_open(int, void *, void *)
{
    the_device = device_record{};
    the_device.type_name = "funcsdev";
    the_device.ops = &dev_ops;
    const f64 m[6] = {10, 0, 0, 10, 0, 0};
    memcpy(the_device.default_matrix, m, sizeof m);
    return &the_device;
}

// Checks scripts use: near(a, b) within 1e-6, close(a, b, tolerance).
inline const char PRELUDE[] =
    "static near(a, b) { return abs(a - b) < 1e-6; }\n"
    "static close(a, b, t) { return abs(a - b) < t; }\n";

// A script and what it must give: null when it succeeds (it checks its own results with fail()),
// else a part of its failure's message.
struct script_case {
    const char *script;
    const char *error;
};

}  // namespace funcs_test

class funcs_fixture : public kvf_test {
protected:
    void SetUp() override
    {
        kvf_test::SetUp();
        ASSERT_EQ(pri_register_device("funcsdev", "printer", funcs_test::dev_open, nullptr, nullptr), 1);
        // The library registers devices of its own first: jobs choose this one.
        ASSERT_EQ(PF_set_script_device("funcsdev"), 1);
        kvf_set_page_renderer(funcs_test::dev_render);
        funcs_test::pages_ended = 0;
    }
    // Runs body as one page ("" on success, else the failure's message).
    static std::string run_page(const std::string &body)
    {
        return run("#!Plenfold\n#[document 0 0 100 100\n" + std::string(funcs_test::PRELUDE) + "#[page\n" + body +
                   "\n#]page\n#]document\n");
    }
    static std::string run_unstructured(const std::string &body)
    {
        return run("#!Plenfold\n#[unstructured 0 0 100 100\n" + std::string(funcs_test::PRELUDE) + body +
                   "\n#]unstructured\n");
    }
    // Runs every case through run_one and checks its outcome.
    template <size_t N>
    static void check_cases(const funcs_test::script_case (&cases)[N], std::string (*run_one)(const std::string &))
    {
        for (const funcs_test::script_case &c : cases) {
            std::string got = run_one(c.script);
            if (!c.error)
                EXPECT_EQ(got, "") << c.script;
            else
                EXPECT_NE(got.find(c.error), std::string::npos) << c.script << "\n  gave: " << got;
        }
    }
    // Every allocation of a page fails in turn: the page fails with a message or succeeds, never
    // crashes, and the next run is whole.  Answers how many runs there were.
    static int each_allocation_failing(const std::string &script)
    {
        EXPECT_EQ(run_page(script), "");
        int runs = 0;
        for (i32 n = 1;; n++) {
            pool_fail_at(rip.pool, n);
            std::string r = run_page(script);
            bool fired = !pool_fail_armed(rip.pool);
            pool_fail_at(rip.pool, 0);
            err_clear();
            runs++;
            if (!fired) {
                EXPECT_EQ(r, "");
                return runs;
            }
            std::string again = run_page(script);
            EXPECT_EQ(again, "") << "after failing allocation " << n;
            if (!again.empty())
                return runs;
        }
    }
    static std::string run(const std::string &text)
    {
        if (pf_parse_text(text))
            return "";
        std::string e = kvf_error_text();
        return e.empty() ? "failed" : e;
    }
};
