// The monitor in each of its six languages, chosen by the user's locale in the machine's registry
// (the setting the monitor and its sub-process both read): the copier's operator conditions in
// the boxes of the status thread, the settings page with its caption, font and size, the
// question asked when no page can be shown, and the sizes of the box for the words it holds.
#include <cstring>

#include "tests/vrm/vrm_rig.h"
#include "vrm/vrm_pages.h"

namespace {

struct language_case {
    LANGID lang;
    const char *operator_text;    // insert-paper:A4:plain:stack-bypass:portrait
    const char *page_caption;     // dialog 136
    const char *server;           // its check box
    const char *question;         // strings 171 and 172
    const char *debug_page;       // control 1005 of dialog 139 (Japanese: the English page)
};

const language_case languages[] = {
    {W32_LANG_EN, "Load A4 plain paper in the stack bypass feeding short edge first", "Settings",
     "High Performance Server", "High Performance Server (Enabled)", "RIP While U Print"},
    {W32_LANG_DE, "Normalpapier im Format A4 einlegen (Stapeleinzug, Schmalseite zuerst)", "Einstellungen",
     "Hochleistungsserver", "Hochleistungsserver (Aktiviert)", "RIP während des Druckens"},
    {W32_LANG_FR, "Chargez du papier ordinaire au format A4 dans le plateau d'alimentation, bord court en premier",
     "Paramètres", "Serveur haute performance", "Serveur haute performance (Activé)", "RIP pendant l'impression"},
    {W32_LANG_ES, "Cargue papel normal de tamaño A4 en la bandeja multiuso, borde corto primero", "Configuración",
     "Servidor de alto rendimiento", "Servidor de alto rendimiento (Activado)", "RIP durante la impresión"},
    {W32_LANG_IT, "Caricare carta comune in formato A4 (bypass, lato corto per primo)", "Impostazioni",
     "Server ad alte prestazioni", "Server ad alte prestazioni (Attivato)", "RIP durante la stampa"},
    {W32_LANG_JA, "A4 の普通紙をスタックバイパスに短辺送りでセットしてください", "設定", "高性能サーバー",
     "高性能サーバー (有効)", "RIP While U Print"},
};

struct page_seen {
    std::string caption, server;
    w32_dialog_look look;
};

int read_first_page(HWND *pages, int, void *ctx)
{
    auto *seen = (page_seen *)ctx;
    char text[256];
    GetWindowTextA(pages[0], text, sizeof text);
    seen->caption = text;
    GetDlgItemTextA(pages[0], 1005, text, sizeof text);
    seen->server = text;
    seen->look = w32_dialog_look_of(pages[0]);
    return IDCANCEL;
}

class Languages : public vrm_rig {
protected:
    void SetUp() override { w32_set_user_language(0); }
    void TearDown() override
    {
        w32_set_machine_language(0);
        vrm_rig::TearDown();
    }
};

// One job on the port, the copier asking for paper, and the user's language changed between
// the polls: each language's sentence replaces the box of the one before.
TEST_F(Languages, OperatorBoxesFollowTheMachinesLanguage)
{
    load("[slot0]\ntype=518\n", false);
    HANDLE h = nullptr;
    ASSERT_NO_FATAL_FAILURE(h = paper_call());
    for (size_t i = 0; i < std::size(languages); i++) {
        const language_case &c = languages[i];
        ASSERT_EQ(w32_set_machine_language(c.lang), ERROR_SUCCESS);
        ASSERT_TRUE(player.wait([&] { return player.boxes.size() == i + 1; })) << c.lang;
        box_player::box shown = player.shown()[i];
        EXPECT_EQ(shown.text, c.operator_text);
        EXPECT_EQ(shown.title, "Brevander Port Monitor - PFA1:");
    }
    EXPECT_TRUE(t().pfnClosePort(h));
}

// The settings page in every language: its caption, its check box, its font and size; the
// debugging page, which has no Japanese variant, in English for a Japanese user; and the question
// asked instead when the sheet cannot be shown.
TEST_F(Languages, SettingsPagesAndTheQuestionInEachLanguage)
{
    load("[slot0]\ntype=518\n", false);
    for (const language_case &c : languages) {
        ASSERT_EQ(w32_set_machine_language(c.lang), ERROR_SUCCESS);
        page_seen seen;
        vrm_set_sheet_runner(read_first_page, &seen);
        EXPECT_TRUE(t().pfnConfigurePort(nullptr, nullptr, (LPWSTR)u"PFA1:"));
        EXPECT_EQ(seen.caption, c.page_caption);
        EXPECT_EQ(seen.server, c.server);
        EXPECT_EQ(seen.look.lang, c.lang);
        EXPECT_EQ(seen.look.font, "MS Sans Serif");
        EXPECT_EQ(seen.look.points, 8);
        EXPECT_EQ(seen.look.width, 248);
        EXPECT_EQ(seen.look.height, 143);

        vrm_set_sheet_runner(nullptr, nullptr);
        w32_msgbox_script({IDCANCEL});
        EXPECT_TRUE(t().pfnConfigurePort(nullptr, nullptr, (LPWSTR)u"PFA1:"));
        ASSERT_EQ(w32_msgbox_shown().size(), 1u);
        EXPECT_EQ(w32_msgbox_shown()[0].text, c.question);
        EXPECT_EQ(w32_msgbox_shown()[0].caption, "Brevander Port Monitor");
    }
    show_status_pages();
    for (const language_case &c : languages) {
        ASSERT_EQ(w32_set_machine_language(c.lang), ERROR_SUCCESS);
        page_seen seen;
        vrm_set_sheet_runner(read_first_page, &seen);
        EXPECT_TRUE(t().pfnConfigurePort(nullptr, nullptr, (LPWSTR)u"PFA1:"));
        vrm_set_sheet_runner(nullptr, nullptr);
        EXPECT_EQ(seen.server, c.debug_page);
        EXPECT_EQ(seen.look.lang, c.lang == W32_LANG_JA ? W32_LANG_EN : c.lang);
    }
}

// The box is as wide as its longest line in characters: a Japanese character counts twice, an
// accented letter once (not by its bytes); Japanese boxes get taller buttons.
TEST(VrmBoxLanguages, WidthCountsCharactersNotBytes)
{
    struct {
        const char *text;
        LANGID lang;
        int cells, button_height;
    } cases[] = {
        {"Tür des Kopierers schließen", W32_LANG_DE, 27, 14},
        {"Dégagez le bourrage papier dans la cassette 1", W32_LANG_FR, 45, 14},
        {"コピー機のドアを閉じてください", W32_LANG_JA, 30, 16},
        {"A4 の普通紙をカセット 1にセットしてください", W32_LANG_JA, 43, 16},
    };
    for (auto &c : cases) {
        vrm_box_layout l = vrm_box_measure(c.text, "PFA1:", 1, c.lang);
        EXPECT_EQ(l.width, c.cells * 4 + 30) << c.text;
        EXPECT_EQ(l.button_height, c.button_height);
    }
    vrm_box_layout l = vrm_box_measure("OK", "コピー機のドアを閉じてください", 0, W32_LANG_JA);
    EXPECT_EQ(l.width, 30 * 4 + 30) << "the title counts the same way";
}

}  // namespace
