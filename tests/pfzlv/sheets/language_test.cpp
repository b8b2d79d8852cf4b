// The document sheet and the about box in each of the six languages, chosen by the user's locale
// in the machine's registry: the pages' texts (in the machine's code page, as the pages take
// them), the items' names, the sources' names and the about box.
#include <string>

#include "tests/pfzlv/sheets/sheet_fixture.h"

namespace {

// Runs the document sheet once for each row of a table of expected texts and compares what the
// pages, the list items and the about box show. For each row the test sets the machine's language
// and code page, registers a runner that reads and closes the about box, and stores a script for
// the sheet with on_sheet. The script does not run until document_sheet opens the sheet, so both
// must be registered before that call. The about box texts come back through a local struct and
// are checked after the sheet has closed.
struct language_case {
    LANGID lang;
    UINT acp;
    const char *copies, *about, *defaults, *help;   // the Paper page
    const char *duplex, *front;                     // the Finishing page
    const char *balance;                            // the Graphics page
    const char *paper_item, *auto_source, *cassette;
    const char *about_caption, *about_line, *ok;
};

// The literals are UTF-8 and keep the ampersands of the access keys, because the controls return
// their text with them. Fields are positional, so a new language needs a value in each place, in
// the order of language_case.
const language_case languages[] = {
    {W32_LANG_EN, 1252, "&Copies:", "A&bout", "Restore &Defaults", "Help", "2-Sided Printing:", "1st Side",
     "Balance:", "Paper Si&ze", "Auto", "Cassette 1", "About Brevander", "Tarbel Brevander Driver\nVersion: 1.4.0",
     "OK"},
    {W32_LANG_DE, 1252, "&Exemplare:", "&Info", "&Standardwerte", "Hilfe", "Beidseitiger Druck:", "Vorderseite",
     "Balance:", "Papier&format", "Automatisch", "Kassette 1", "Info über Brevander",
     "Tarbel Brevander-Treiber\nVersion: 1.4.0", "OK"},
    {W32_LANG_FR, 1252, "&Copies :", "À pr&opos", "Valeurs par &défaut", "Aide", "Impression recto verso :", "Recto",
     "Équilibre :", "&Format du papier", "Automatique", "Cassette 1", "À propos de Brevander",
     "Pilote Tarbel Brevander\nVersion : 1.4.0", "OK"},
    {W32_LANG_ES, 1252, "Co&pias:", "&Acerca de", "&Restaurar predeterminados", "Ayuda", "Impresión a doble cara:",
     "Anverso", "Equilibrio:", "&Tamaño del papel", "Automático", "Casete 1", "Acerca de Brevander",
     "Controlador Tarbel Brevander\nVersión: 1.4.0", "Aceptar"},
    {W32_LANG_IT, 1252, "&Copie:", "&Informazioni", "Ripristina &predefiniti", "Guida", "Stampa fronte/retro:",
     "Fronte", "Bilanciamento:", "&Formato carta", "Automatico", "Cassetto 1", "Informazioni su Brevander",
     "Driver Tarbel Brevander\nVersione: 1.4.0", "OK"},
    {W32_LANG_JA, 932, "部数(&C):", "バージョン情報(&B)", "標準に戻す(&D)", "ヘルプ", "両面印刷:", "表面", "バランス:",
     "用紙サイズ(&Z)", "自動", "カセット 1", "Brevander のバージョン情報", "Tarbel Brevander ドライバー\nバージョン: 1.4.0",
     "OK"},
};

struct about_seen {
    std::string caption, line, ok;
};

class SheetLanguages : public sheet_test {
protected:
    // Runs even when an ASSERT has ended the test early, so a failing language does not leave its
    // locale and code page to the tests that follow.
    void TearDown() override
    {
        english_again();
        sheet_test::TearDown();
    }
};

TEST_F(SheetLanguages, TheSheetAndTheAboutBoxInEachLanguage)
{
    w32_set_user_language(0);
    for (const language_case &c : languages) {
        SCOPED_TRACE(c.lang);
        ASSERT_EQ(w32_set_machine_language(c.lang), ERROR_SUCCESS);
        // Has to come before any call of ansi(), which converts through CP_ACP: the Japanese texts
        // have no form in 1252, and the expected bytes must be in the same code page as the
        // controls' own.
        w32_set_acp(c.acp);
        // Fresh for each language, so an about box that never opens leaves empty strings and fails
        // the checks instead of passing on the previous language's texts.
        about_seen about;
        w32_dialog_set_runner(
            [](HWND dlg, void *ctx) {
                auto *a = (about_seen *)ctx;
                char caption[128];
                GetWindowTextA(dlg, caption, sizeof caption);
                a->caption = caption;
                a->line = control_text(dlg, 8001);
                a->ok = control_text(dlg, IDOK);
                w32_dialog_click(dlg, IDOK);
            },
            &about);
        on_sheet([&](psui_sheet *s) {
            HWND paper = psui_page(s, PUI_PAGE_PAPER), fin = psui_page(s, PUI_PAGE_FINISHING);
            EXPECT_EQ(control_text(paper, 2001), ansi(c.copies));
            EXPECT_EQ(control_text(paper, 2072), ansi(c.about));
            EXPECT_EQ(control_text(paper, 2082), ansi(c.defaults));
            EXPECT_EQ(control_text(paper, 2519), ansi(c.help));
            EXPECT_EQ(control_text(fin, 3001), ansi(c.duplex));
            EXPECT_EQ(control_text(fin, 3003), ansi(c.front));
            EXPECT_EQ(control_text(psui_page(s, PUI_PAGE_GRAPHICS), 5002), ansi(c.balance));
            OPTITEM *size = psui_item(s, PUI_PAPER_SIZE);
            ASSERT_TRUE(IS_INTRESOURCE(size->pName));
            // Item names are string resources read back as UTF-8, so they are compared with the
            // table directly, unlike the control texts above, which go through ansi().
            EXPECT_STREQ(w32_string_utf8(module, (UINT)(ULONG_PTR)size->pName, 0), c.paper_item);
            EXPECT_EQ(chosen(s, PUI_SOURCE), c.auto_source);
            // position() gives -1 for a name that is not in the list; the place of the cassette in
            // the list does not matter here.
            EXPECT_GE(position(s, PUI_SOURCE, c.cassette), 0);
            EXPECT_EQ(psui_push(s, PUI_ABOUT), CPSUICB_ACTION_NONE);
            psui_close(s);
        });
        prd_devmode out = {};
        document_sheet(&out);
        EXPECT_EQ(about.caption, c.about_caption);
        EXPECT_EQ(about.line, ansi(c.about_line));
        EXPECT_EQ(about.ok, c.ok);
    }
}

}  // namespace
