// The copier status text as the spooler sees it: printer modes to printer status bits, and
// operator and service details to localised sentences in the six languages.
#include <gtest/gtest.h>

#include "tests/support/pf_test.h"
#include "vrm/vrm.h"

namespace {

// One row holds a whole status text, made of newline-ended key and value lines, and the exact
// status word expected for it. The comparison is for equality, so an extra bit fails a row just as
// a missing one does.
struct mode_case {
    const char *text;
    DWORD status;
};

// Two readers take the same text independently, one for the mode and one for the wait detail, and
// vrm_printer_status combines their results. The detail decides between the wait rows: warming-up,
// busy and none give three different statuses.
TEST(VrmStatus, PrinterModesGiveTheSpoolersStatus)
{
    // A wait with no detail line must give the same status as a detail of none. The operator row
    // expects two bits together. An unknown mode such as sleeping, and an empty text, give 0 like
    // idle.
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
    // Status 0 also stands for idle, so the empty row above cannot show that no mode was found;
    // the mode itself is checked here.
    EXPECT_EQ(vrm_printer_mode(""), VRM_MODE_NONE);
}

// The detail is the bare value, without the key that precedes it in a status text, and the English
// is the complete sentence expected back.
struct text_case {
    const char *detail;
    const char *english;
};

// Every family of patterns, the order of entries that begin alike (A4R before A4), digits, and
// the words that have no pattern.
TEST(VrmStatus, DetailsBecomeLocalisedSentences)
{
    // The expected sentences are English, so the language is fixed before the first lookup.
    w32_set_user_language(W32_LANG_EN);
    // If A4 were tried before A4R, the first insert-paper row would match too early and leave the
    // R over. An unknown size such as Z9 falls back to the plain "Load paper", while a word with
    // no pattern comes back as it is, cut at its first line end: "unknown-thing\nsecond line"
    // gives "unknown-thing".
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

// The caller passes the key with its colon. The value found for that key goes through the same
// translation as the details above.
TEST(VrmStatus, DetailTextTakesTheLastKeyAndFallsBack)
{
    w32_set_user_language(W32_LANG_EN);
    // The later no-toner line wins over no-paper, and the extra spaces after its colon are
    // skipped; otherwise the word would match no pattern.
    EXPECT_EQ(vrm_status_detail_text("operator-detail: no-paper\noperator-detail:   no-toner\n", "operator-detail:"),
              "Add toner");
    // With no line for the key, the result is a general sentence and not an empty string.
    EXPECT_EQ(vrm_status_detail_text("printer-mode: operator\n", "operator-detail:"), "Check copier control panel");
    // A word without a pattern is returned as it stands, so its length shows the limit: 900
    // characters go in and 511 come out.
    std::string long_word(900, 'q');
    EXPECT_EQ(vrm_status_detail_text(("service-detail: " + long_word).c_str(), "service-detail:").size(), 511u);
}

// The same conditions in each language: captures from every kind of list (sizes, media, places,
// feeding, ink colours), each language placing them where its grammar wants them.
TEST(VrmStatus, TheUsersLanguageChoosesTheText)
{
    // The position of a detail here is the position of its sentence in each language's row below,
    // so both lists must change together.
    const char *const details[] = {"insert-paper:A4R:plain:cassette-1", "insert-media:A3:transparency:paper-deck",
                                   "paper-jam:manual-feed", "no-ink:Y", "insert-cassette:B5R:cassette-2"};
    // A row with fewer than five sentences would still compile and leave null pointers for the
    // comparison to read.
    struct {
        LANGID lang;
        const char *text[5];
    } cases[] = {
        {W32_LANG_EN,
         {"Load A4R plain paper in cassette 1", "A3 transparency is not available in the side paper deck",
          "Clear the paper jam at location the manual feed tray", "Add yellow ink", "Insert B5R cassette in cassette 2"}},
        {W32_LANG_DE,
         {"Normalpapier im Format A4R einlegen (Kassette 1)",
          "Folie im Format A3 ist im seitlichen Papiermagazin nicht verfügbar", "Papierstau beseitigen (manueller Einzug)",
          "Tinte Gelb nachfüllen", "Kassette B5R einsetzen (Kassette 2)"}},
        {W32_LANG_FR,
         {"Chargez du papier ordinaire au format A4R dans la cassette 1",
          "Transparent au format A3 non disponible dans le magasin papier latéral",
          "Dégagez le bourrage papier dans le bac d'alimentation manuelle", "Ajoutez de l'encre jaune",
          "Insérez la cassette B5R dans la cassette 2"}},
        {W32_LANG_ES,
         {"Cargue papel normal de tamaño A4R en el casete 1",
          "Transparencia de tamaño A3 no disponible en el depósito de papel lateral",
          "Elimine el atasco de papel en la bandeja de alimentación manual", "Añada tinta amarilla",
          "Inserte el casete B5R en el casete 2"}},
        {W32_LANG_IT,
         {"Caricare carta comune in formato A4R (cassetto 1)", "Lucido in formato A3 non disponibile nel deck carta laterale",
          "Rimuovere la carta inceppata (vassoio di alimentazione manuale)", "Aggiungere inchiostro giallo",
          "Inserire il cassetto B5R (cassetto 2)"}},
        {W32_LANG_JA,
         {"A4R の普通紙をカセット 1にセットしてください", "A3 のOHP フィルムはサイドペーパーデッキでは使用できません",
          "手差しトレイの紙詰まりを取り除いてください", "イエローのインクを補給してください",
          "B5R のカセットをカセット 2にセットしてください"}},
    };
    // Earlier tests fix the user language to English; 0 lifts that, so the machine's setting made
    // in the loop decides.
    w32_set_user_language(0);
    for (auto &c : cases) {
        // Comparing sentences is pointless if the language was not set, so a failure here stops
        // the test.
        ASSERT_EQ(w32_set_machine_language(c.lang), ERROR_SUCCESS);
        for (size_t i = 0; i < std::size(details); i++)
            EXPECT_EQ(vrm_localise_status(details[i]), c.text[i]) << details[i];
    }
    // The setting outlasts this test, so it is put back to 0 for the tests that run after it.
    w32_set_machine_language(0);
}

}  // namespace
