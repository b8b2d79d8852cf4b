// The call-script replayer: its format errors by line, and whole jobs played from scripts.
#include "tests/plenfol/drv_fixture.h"

namespace {

TEST(Replayer, RefusesBrokenScriptsByLine)
{
    struct {
        const char *text;
        int line;
        const char *why;
    } table[] = {
        {"enable\nfly\n", 2, "unknown call fly"},
        {"# c\n\ndevmode colour=2\n", 3, "unknown devmode field colour"},
        {"devmode orientation=x\n", 1, "bad 16-bit value for orientation"},
        {"devmode device_name=" "0123456789012345678901234567890123\n", 1, "text too long for device_name"},
        {"startdoc \"open\n", 1, "unterminated quote"},
        {"passthrough \"\\xZZ\"\n", 1, "bad \\x escape"},
        {"escape 8 0G\n", 1, "bad hexadecimal input"},
        {"escape 70000\n", 1, "bad escape number"},
        {"enddoc now\n", 1, "enddoc takes only \"abort\""},
        {"expect yes\n", 1, "expect needs a number"},
        {"startpage 2\n", 1, "wrong number of words for startpage"},
    };
    for (auto &c : table) {
        // Starts at -1, which no case expects, so a parse that reports no line cannot pass by
        // luck.
        int line = -1;
        char why[200] = "";
        ddi_script *s = ddi_script_parse(c.text, strlen(c.text), &line, why, sizeof why);
        EXPECT_EQ(s, nullptr) << c.text;
        ddi_script_free(s);
        EXPECT_EQ(line, c.line) << c.text;
        EXPECT_STREQ(why, c.why) << c.text;
    }
}

class Replay : public drv_test {};

TEST_F(Replay, ExpectationsAndCallOrderAreChecked)
{
    std::string why;
    EXPECT_FALSE(play("enable\nstartdoc\nstartpage\nexpect 0\n", &why));
    EXPECT_EQ(why, "line 4: the call answered 1, not 0");
    EXPECT_FALSE(play("startpage\n", &why));
    EXPECT_EQ(why, "line 1: no surface");
    EXPECT_FALSE(play("printer Nobody\nenable\n", &why));
    EXPECT_EQ(why, "line 2: no printer Nobody");
    // Scripts that stop halfway must still release the objects they made.
    EXPECT_EQ(ddi_live_objects(), 0);
}

// Whole-document mode: in reverse order every sheet waits for the end of the job, and a landscape
// reset between the pages keeps one document.
TEST_F(Replay, ReverseOrderJobFromAScript)
{
    std::string s = played(
        "devmode reverse_order=1 shift_front_horizontal=-15\n"
        "enable\nexpect 1\nstartdoc \"Report\"\nstartpage\nexpect 1\nsendpage\nexpect 1\n"
        "devmode orientation=2\nreset\nexpect 1\nstartpage\nsendpage\nenddoc\nexpect 1\ndisable\n");
    EXPECT_EQ(spl_sink_jobs("Copier"), 1);
    // First and last match coincide, so the document header does not occur a second time after the
    // reset.
    EXPECT_EQ(s.find("#[document"), s.rfind("#[document"));
}

} // namespace
