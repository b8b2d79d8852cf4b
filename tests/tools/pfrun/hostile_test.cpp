// The hostile-job table (tests/support/hostile_jobs.h) run through pfrun, confined by its roots:
// every job of the table in one run per state of the outside folder, as a user's batch runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/hostile_jobs.h"
#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

// Each job's failure text: the lines of standard error that name its file.
std::string said_of(const std::string &err, const std::string &file)
{
    std::istringstream in(err);
    std::string text, l;
    while (std::getline(in, l))
        if (l.rfind(file + ":", 0) == 0)
            text += l + "\n";
    return text;
}

}  // namespace

using pfrun_hostile = pf_user_run_test;

TEST_F(pfrun_hostile, confined_jobs_touch_nothing_outside_and_say_the_same_whatever_lies_there)
{
    hostile_places p{(work() / "r").string(), (work() / "w").string(), (work() / "outside").string()};
    fs::create_directories(p.read);
    fs::create_directories(p.write);
    std::vector<hostile_case> cases = hostile_cases(p);
    std::string all;
    auto file = [](size_t i) { return "r/h" + std::to_string(i) + ".pf"; };
    for (size_t i = 0; i < cases.size(); i++) {
        write(file(i).c_str(), cases[i].job);
        all += " " + file(i);
    }
    const std::string roots = "-q --read-root r --write-root w";
    std::vector<std::string> first(cases.size());
    for (int state = 0; state < HOSTILE_STATES; state++) {
        hostile_prepare(p, (hostile_state)state);
        auto before = hostile_snapshot(p);
        pf_run_result res = run(roots + all);
        EXPECT_EQ(res.status, 1) << res.err;
        bool same = hostile_snapshot(p) == before;
        EXPECT_TRUE(same) << "a job changed what lies outside or in the write root, in state " << state;
        if (!same) {
            // Which job did it: each again alone.
            for (size_t i = 0; i < cases.size(); i++) {
                hostile_prepare(p, (hostile_state)state);
                before = hostile_snapshot(p);
                run(roots + " " + file(i));
                EXPECT_EQ(hostile_snapshot(p), before) << cases[i].what << " in state " << state;
            }
        }
        for (size_t i = 0; i < cases.size(); i++) {
            std::string text = said_of(res.err, file(i));
            hostile_expect_refused(cases[i], !text.empty(), text);
            if (state == 0)
                first[i] = text;
            EXPECT_EQ(text, first[i]) << cases[i].what << ": the refusal tells what lies outside (state " << state << ")";
        }
    }
    hostile_clean(p);
}
