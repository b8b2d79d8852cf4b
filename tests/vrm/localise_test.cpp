// The copier status text as the spooler sees it: printer modes to printer status bits, and
// operator and service details to localised sentences (English and German texts).
#include <gtest/gtest.h>

#include "tests/support/pf_test.h"
#include "vrm/vrm.h"

namespace {

struct mode_case {
    const char *text;
    DWORD status;
};

TEST(VrmStatus, PrinterModesGiveTheSpoolersStatus)
{
    const mode_case cases[] = {
        {"printer-mode: printing\n", PRINTER_STATUS_PRINTING},
        {"printer-mode: scanning\n", PRINTER_STATUS_BUSY},
        {"printer-mode: wait\nwait-detail: warming-up\n", PRINTER_STATUS_WARMING_UP},
        {"printer-mode: wait\nwait-detail: busy\n", PRINTER_STATUS_BUSY},
        {"printer-mode: wait\nwait-detail: none\n", PRINTER_STATUS_WAITING},
        {"printer-mode: wait\n", PRINTER_STATUS_WAITING},
        {"printer-mode: operator\noperator-detail: no-toner\n", 0x100002},
        {"printer-mode: service\n", PRINTER_STATUS_ERROR},
        {"printer-mode: idle\n", 0},
        {"printer-mode: printing\nprinter-mode: idle\n", 0},   // the last line counts
        {"printer-mode: sleeping\n", 0},
        {"", 0},
    };
    for (const mode_case &c : cases)
        EXPECT_EQ(vrm_printer_status(vrm_printer_mode(c.text), vrm_wait_detail(c.text)), c.status) << c.text;
    EXPECT_EQ(vrm_printer_mode(""), VRM_MODE_NONE);
}

struct text_case {
    const char *detail;
    const char *english;
};

// Every family of patterns, the order of entries that begin alike (A4R before A4), digits, and
// the words that have no pattern.
TEST(VrmStatus, DetailsBecomeLocalisedSentences)
{
    w32_set_user_language(W32_LANG_EN);
    const text_case cases[] = {
        {"warming-up", "Waiting for the copier to warm up"},
        {"paper-jam door-open", "Clear the paper jam"},
        {"paper-jam:manual-feed", "Clear the paper jam at location the manual feed tray"},
        {"insert-paper:A4R:plain:cassette-1", "Load A4R plain paper in cassette 1"},
        {"insert-paper:A4:plain:stack-bypass:portrait", "Load A4 plain paper in the stack bypass feeding short edge first"},
        {"insert-paper:A4:plain:any", "Load A4 plain paper in any cassette"},
        {"insert-paper:letterR:thick:any:landscape", "Load LetterR heavy paper/card stock in any position feeding long edge first"},
        {"insert-paper:postcard:plain:stack-bypass:portrait", "Load post card in the stack bypass feeding short edge first"},
        {"insert-paper", "Load paper"},
        {"insert-cassette:any:any", "Insert any cassette in any position"},
        {"insert-cassette:B5R:cassette-2", "Insert B5R cassette in cassette 2"},
        {"insert-cassette:A4:any", "Insert A4 cassette in any position"},
        {"insert-size:210x297:plain:any", "210x297 is not available in any position"},
        {"insert-media:A3:transparency:paper-deck", "A3 transparency is not available in the side paper deck"},
        {"select-manual-feed:size:LetterR", "Select manual feed paper size LetterR on copier control panel"},
        {"select-manual-feed:cassette", "Switch manual feed lever to cassette feed"},
        {"no-ink:m", "Add light magenta ink"},
        {"door-open:front", "Close the copier door"},
        {"empty-duplexer", "Remove the paper from the duplexing tray"},
        {"fixing-unit-failure", "Check copier control panel"},
        {"scanner-failure", "scanner-failure"},
        {"insert-paper:Z9:plain:cassette-1", "Load paper"},
        {"unknown-thing\nsecond line", "unknown-thing"},
    };
    for (const text_case &c : cases)
        EXPECT_EQ(vrm_localise_status(c.detail), c.english) << c.detail;
}

TEST(VrmStatus, DetailTextTakesTheLastKeyAndFallsBack)
{
    w32_set_user_language(W32_LANG_EN);
    EXPECT_EQ(vrm_status_detail_text("operator-detail: no-paper\noperator-detail:   no-toner\n", "operator-detail:"),
              "Add toner");
    EXPECT_EQ(vrm_status_detail_text("printer-mode: operator\n", "operator-detail:"), "Check copier control panel");
    std::string long_word(900, 'q');
    EXPECT_EQ(vrm_status_detail_text(("service-detail: " + long_word).c_str(), "service-detail:").size(), 511u);
}

TEST(VrmStatus, TheUsersLanguageChoosesTheText)
{
    w32_set_user_language(W32_LANG_DE);
    EXPECT_EQ(vrm_localise_status("insert-paper:A4R:plain:cassette-1"), "A4R Normalpapier in Kassette 1 einlegen");
    EXPECT_EQ(vrm_localise_status("no-toner"), "Toner nachfüllen");
    EXPECT_EQ(vrm_localise_status("paper-jam:manual-feed"), "Papierstau an Position den manuellen Einzug beseitigen");
    EXPECT_EQ(vrm_localise_status("empty-duplexer"), "Remove the paper from the duplexing tray")
        << "English where a text is missing";
    w32_set_user_language(0);
}

}  // namespace
