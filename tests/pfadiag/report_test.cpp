// Reports: the line each report makes with the detail off and on, the panel's last-line rule,
// the bounded error collection, and the log file's text.
#include <regex>
#include <sstream>

#include "tests/pfadiag/diag_rig.h"

using report_test = diag_rig;

TEST_F(report_test, report_lines_with_and_without_detail)
{
    struct row {
        int detail;
        void (*report)(const char *, const char *, const char *);
        const char *title, *text, *want;
    } rows[] = {
        {0, diag_report_error, "Locate File", "C:\\x is missing", "Error in 'Locate File'\n"},
        {1, diag_report_error, "Locate File", "C:\\x is missing", "Error in 'Locate File' (C:\\x is missing)\n"},
        {0, diag_report_error_detailed, "Copier", "No card available", "Error in 'Copier' (No card available)\n"},
        {1, diag_report_error, "Copier", "", "Error in 'Copier'\n"},
        {1, diag_report_error, "a\nb", "line\r\nfeed 100%s %d", "Error in 'a b' (line  feed 100%s %d)\n"},
        {0, diag_report_testing, "Wait", "500", "Now testing - Wait"},
        {1, diag_report_testing, "Wait", "500\n", "Now testing - Wait (500 )"},
    };
    for (const row &r : rows) {
        diag.panel[0] = 0;
        diag.detail = r.detail;
        r.report("fn", r.title, r.text);
        EXPECT_EQ(panel(), r.want) << r.title << " / " << r.text;
    }
}

// "Now testing" lines replace each other; an error or a message ends its line; two errors are
// both collected, one per line.
TEST_F(report_test, panel_keeps_finished_lines_and_replaces_the_last)
{
    diag_report_testing("f", "One", "");
    diag_report_testing("f", "Two", "");
    EXPECT_EQ(panel(), "Now testing - Two");
    diag_report_error("f", "Two", "bad");
    diag_report_testing("f", "Three", "");
    diag_report_error("f", "Three", "worse");
    diag_report_message("Test OK.");
    EXPECT_EQ(panel(), "Error in 'Two'\nError in 'Three'\nTest OK.\n");
    EXPECT_EQ(errors(), "Error in 'Two'\nError in 'Three'\n");
}

// The collected text never outgrows its buffer; the panel keeps its newest lines.
TEST_F(report_test, collections_stay_bounded)
{
    std::string long_title(300, 'x');
    for (int i = 0; i < 40; i++)
        diag_report_error("f", long_title.c_str(), "");
    EXPECT_LE(errors().size(), 1024u);
    EXPECT_EQ(errors().size() % (long_title.size() + 12), 0u);
    EXPECT_LE(panel().size(), 2048u);
    EXPECT_EQ(panel().substr(panel().size() - 12), std::string(10, 'x') + "'\n");
    EXPECT_EQ(panel().rfind("Error in", 0), 0u);
    char small[16] = "aaaa\nbbbb\ncccc";
    diag_results_set_line(small, sizeof small, "a much longer line", 1);
    EXPECT_STREQ(small, "ch longer line\n");
}

// A log of three passing tests: the begin line with the local time, the three lines, the end.
TEST_F(report_test, log_file_text)
{
    std::string path = put("log.txt", "earlier\n");
    ASSERT_EQ(diag_log_open(path.c_str()), 1);
    diag.detail = 1;
    diag_report_testing("f", "Locate File", "C:\\a");
    diag_report_testing("f", "Wait", "0\n");
    diag_report_error("f", "Copier", "50% done");
    diag_report_message("Test OK.");
    diag_log_close();
    diag_report_message("after the log");
    std::ifstream in(host("log.txt"));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\\*\\* Begin Diagnostics Log on "
                                                      "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
                                                      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                      "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] [0-9]{4}\n")))
        << text;
    EXPECT_EQ(m[0].length(), 28 + 24 + 1);
    EXPECT_EQ(text.substr(0, 8), "earlier\n");
    EXPECT_EQ(text.substr(8 + m[0].length()),
              "Now testing - Locate File (C:\\a)\n"
              "Now testing - Wait (0 )\n"
              "Error in 'Copier' (50% done)\n"
              "Test OK.\n"
              "** End Diagnostics Log\n\n");
}
