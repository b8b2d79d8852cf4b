// The script runner: grammar, step counting, failure and the error handler, stop requests, and
// the three directives.
#include "tests/pfadiag/diag_rig.h"

class script_test : public diag_rig {
protected:
    void SetUp() override
    {
        diag_rig::SetUp();
        w32_clock_use_virtual(1);
        diag.detail = 1;
    }
    void TearDown() override
    {
        w32_clock_use_real();
        diag_rig::TearDown();
    }
    int steps(const std::string &text)
    {
        FILE *f = fopen(host(put("count.txt", text).substr(3)).c_str(), "rb");
        int n = diag_script_count_steps(f);
        EXPECT_EQ(ftell(f), 0);
        fclose(f);
        return n;
    }
};

TEST_F(script_test, step_counting)
{
    EXPECT_EQ(steps("hard_velmrender a.pf b.bmp\nzlv_printpage p.pf\n"), 23);
    EXPECT_EQ(steps("# comment\nctrl_wait 0\n   \n\nCTRL_WAIT 0"), 2);
    EXPECT_EQ(steps("ctrl_wait 0\r\nno_such_test 1\r\n"), -1);
    EXPECT_EQ(errors(), "Error in 'Get Script Function' (function 'no_such_test' not found)\n");
    EXPECT_EQ(steps(std::string(255, '#') + "\n" + "ctrl_wait " + std::string(245, '0') + "\n"), 1);
    EXPECT_EQ(steps("ctrl_wait 0\n" + std::string(256, '#') + "\n"), -1);
    EXPECT_NE(errors().find("line 2 is longer than 255 characters"), std::string::npos);
}

// A script with an unknown name runs none of its lines; a passing script steps the bar once per
// line; parameters keep their line feed, and a last line without one has none.
TEST_F(script_test, runs_lines_in_order)
{
    uint64_t t0 = w32_clock_now();
    EXPECT_EQ(run("ctrl_wait 100\nbogus\n"), 0);
    EXPECT_EQ(w32_clock_now(), t0);
    EXPECT_EQ(panel().find("Now testing"), std::string::npos);
    diag_reports_clear();
    EXPECT_EQ(run("ctrl_wait 100\n\n# note\nCtrl_Wait 20"), 1);
    EXPECT_EQ(w32_clock_now(), t0 + 120);
    EXPECT_EQ(diag.progress_range, 2);
    EXPECT_EQ(diag.progress_pos, 2);
    EXPECT_EQ(panel(), "Now testing - Wait (20)");
    EXPECT_EQ(run("ctrl_wait x\n"), 0);
    EXPECT_EQ(errors(), "Error in 'Wait' (An integer parameter is required)\n");
    EXPECT_EQ(DIAG_execute_script("C:\\none.txt", "testing", DIAG_CTL_BUTTON1), 0);
    EXPECT_NE(errors().find("'Execute Script' (file 'C:\\none.txt' could not be opened)"), std::string::npos);
}

// On failure the handler runs with its own parameter text (empty here), then the script ends.
TEST_F(script_test, error_handler_runs_after_a_failure)
{
    uint64_t t0 = w32_clock_now();
    EXPECT_EQ(run("ctrl_onerror EXEC ctrl_wait 500\ntesk_diag_pcibus 1 2\nctrl_wait 9\n"), 0);
    EXPECT_EQ(w32_clock_now(), t0 + 500);
    EXPECT_EQ(run("ctrl_onerror EXEC hard_teskend\ntesk_diag_pcibus 1 2\n"), 0);
    EXPECT_NE(errors().find("Error in 'PCI bus' (No card open)\nError in 'Tesk Shutdown' (OS_free_board failed. OS "
                            "still open.)\n"),
              std::string::npos)
        << errors();
    diag_reports_clear();
    // EXIT clears the handler; a new run clears it too.
    EXPECT_EQ(run("ctrl_onerror EXEC ctrl_wait 500\nctrl_onerror exit\nctrl_wait y\n"), 0);
    EXPECT_EQ(w32_clock_now(), t0 + 500);
    struct row {
        const char *line, *error;
    } rows[] = {
        {"ctrl_onerror\n", "onerror requires a directive"},
        {"ctrl_onerror EXECUTE x\n", "onerror requires a directive"},
        {"ctrl_onerror exec\n", "EXEC directive requires a test name."},
        {"ctrl_onerror EXEC bogus 1 2\n", "'bogus 1 2' is not a valid test name for EXEC directive"},
    };
    for (const row &r : rows) {
        diag_reports_clear();
        EXPECT_EQ(run(r.line), 0);
        EXPECT_EQ(errors(), std::string("Error in 'On Error Script Control' (") + r.error + ")\n") << r.line;
    }
}

// After a stop request the runner still takes "ctrl_onerror" lines, then ends at the next test
// line: handler first, then "Test cancelled".
TEST_F(script_test, stop_request_cancels_at_the_next_line)
{
    diag.running.store(0);
    uint64_t t0 = w32_clock_now();
    EXPECT_EQ(run("ctrl_onerror EXEC ctrl_wait 7\nctrl_wait 1000\n"), 0);
    EXPECT_EQ(w32_clock_now(), t0 + 7);
    EXPECT_EQ(panel(), "Test cancelled\n");   // it replaced the unfinished line
    EXPECT_EQ(errors(), "");
}

TEST_F(script_test, exec_runs_a_program_without_a_shell)
{
    w32_clock_use_real();
    EXPECT_EQ(run("ctrl_exec norm /bin/true\n"), 0);
    EXPECT_EQ(errors(), "Error in 'Execute DOS Command' (Incorrect parameters)\n");
    EXPECT_EQ(run("ctrl_exec NORM /bin/sh -c \"exit 3\"\n"), 1);
    EXPECT_EQ(run("ctrl_exec MIN /bin/sh -c \"echo x > exec_out.txt\"\n"), 1);
    EXPECT_EQ(std::ifstream(host("exec_out.txt")).get(), 'x');
    diag_reports_clear();
    EXPECT_EQ(run("ctrl_exec NORM /no/such/program; rm -rf x\n"), 0);
    EXPECT_EQ(errors().rfind("Error in 'Execute DOS Command' (The command '/no/such/program; rm -rf x' could not be "
                             "executed because: ", 0),
              0u)
        << errors();
}

// The render progress: one step per 10 %, a stop makes the callback refuse.
TEST_F(script_test, progress_callback)
{
    diag.progress_range = 20;
    EXPECT_EQ(diag_progress_step(0, nullptr), 1);
    EXPECT_EQ(diag_progress_step(35, nullptr), 1);
    EXPECT_EQ(diag.progress_pos, 3);
    EXPECT_EQ(diag_progress_step(100, nullptr), 1);
    EXPECT_EQ(diag.progress_pos, 10);
    EXPECT_EQ(diag_progress_step(10, nullptr), 1);   // a new page starts again from 0
    EXPECT_EQ(diag.progress_pos, 11);
    diag.running.store(0);
    EXPECT_EQ(diag_progress_step(20, nullptr), 0);
    EXPECT_EQ(diag.progress_pos, 11);
}

// Every test of the table is found by its name in any case, and only the render and print tests
// make steps of their own.
TEST_F(script_test, table_lookup)
{
    for (int i = 0; i < DIAG_TESTS; i++) {
        std::string upper = diag_test_table[i].name;
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        EXPECT_EQ(DIAG_get_function_index(upper.c_str()), i) << upper;
        EXPECT_EQ(diag_test_table[i].weight, !strcmp(diag_test_table[i].name, "hard_velmrender") ? 11
                                             : !strcmp(diag_test_table[i].name, "zlv_printpage") ? 10 : 0);
    }
    EXPECT_EQ(DIAG_get_function_index("tesk_diag"), -1);
}
