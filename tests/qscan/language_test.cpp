// The data source in each of the six languages, chosen by the user's locale in the machine's
// registry: the main dialog (caption, buttons, field labels, its lists and the first run's paper
// and unit), the Advanced Settings dialog, and the message of a feeder jam that ends a scan.
#include <unistd.h>

#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_dialog.h"
#include "qscan/qs_dlg.h"
#include "qscan/qs_int.h"
#include "qscan_rig.h"

namespace {

struct language_case {
    LANGID lang;
    const char *scan, *close, *advanced, *feeder;      // main dialog buttons
    const char *first_label, *size_label;             // its first and sixth labels
    const char *paper, *unit, *grey;                  // the first run's paper and unit, a colour mode
    const char *advanced_caption, *whiten, *binding;  // the Advanced Settings dialog
    const char *jam;                                  // the feeder jam's message
};

const language_case languages[] = {
    {W32_LANG_EN, "Scan", "Close", "A&dvanced...", "&Feeder Scan", "&Original:", "Data size:",
     "Letter (11 x 8.5 inch)", "Inch", "Grayscale", "Advanced Settings", "W&hiten", "&Binding Location",
     "Clear the feeder jam.  Place the originals again, and then click Scan."},
    {W32_LANG_DE, "Scannen", "Schließen", "E&rweitert...", "Vorlagen&einzug", "V&orlage:", "Datengröße:",
     "A4 (297 x 210 mm)", "mm", "Graustufen", "Erweiterte Einstellungen", "&Hintergrund aufhellen",
     "&Bindungsposition",
     "Beseitigen Sie den Papierstau im Vorlageneinzug.  Legen Sie die Vorlagen erneut ein, und klicken Sie auf "
     "„Scannen“."},
    {W32_LANG_FR, "Numériser", "Fermer", "Paramètres &avancés...", "Numérisation par &chargeur", "&Original :",
     "Taille des données :", "A4 (297 x 210 mm)", "mm", "Niveaux de gris", "Paramètres avancés",
     "&Blanchir le fond", "Position de &reliure",
     "Dégagez le bourrage du chargeur.  Replacez les originaux, puis cliquez sur Numériser."},
    {W32_LANG_ES, "Escanear", "Cerrar", "Opciones a&vanzadas...", "Escaneado con al&imentador", "&Original:",
     "Tamaño de datos:", "A4 (297 x 210 mm)", "mm", "Escala de grises", "Opciones avanzadas",
     "&Blanquear el fondo", "Posición de &encuadernación",
     "Elimine el atasco del alimentador.  Vuelva a colocar los originales y haga clic en Escanear."},
    {W32_LANG_IT, "Scansione", "Chiudi", "Impostazioni a&vanzate...", "Scansione da al&imentatore", "&Originale:",
     "Dimensione dati:", "A4 (297 x 210 mm)", "mm", "Scala di grigi", "Impostazioni avanzate", "&Bianco puro",
     "Posizione di &rilegatura",
     "Rimuovere la carta inceppata nell'alimentatore.  Reinserire gli originali e fare clic su Scansione."},
    {W32_LANG_JA, "スキャン", "閉じる", "詳細設定(&D)...", "フィーダー スキャン(&F)", "原稿サイズ(&O):", "データ サイズ:",
     "A4 (297 x 210 mm)", "mm", "グレースケール", "詳細設定", "地色除去(&H)", "とじ位置(&B)",
     "フィーダーの紙詰まりを取り除いてください。原稿をセットし直して、[スキャン] をクリックしてください。"},
};

constexpr int CAPTION = -2, SELECTED = -1;

// What a control shows: its caption, the selected item of a list, or the list's item n.
std::string text_of(HWND d, int id, int item = CAPTION) {
    char buf[256] = "";
    if (item == CAPTION) {
        GetDlgItemTextA(d, id, buf, sizeof buf);
        return buf;
    }
    if (item == SELECTED)
        item = (int)SendDlgItemMessageA(d, id, CB_GETCURSEL, 0, 0);
    SendDlgItemMessageA(d, id, CB_GETLBTEXT, (WPARAM)item, (LPARAM)buf);
    return buf;
}

struct advanced_seen {
    std::string caption, whiten, binding;
};

void read_advanced(HWND dlg, void *ctx) {
    auto *seen = (advanced_seen *)ctx;
    char caption[128];
    GetWindowTextA(dlg, caption, sizeof caption);
    seen->caption = caption;
    seen->whiten = text_of(dlg, 1032);
    std::vector<std::string> labels = w32_dialog_look_of(dlg).labels;
    seen->binding = labels.size() == 6 ? labels[5] : "";
    w32_dialog_click(dlg, IDCANCEL);
}

struct language_rig : qscan_app {
    explicit language_rig(LANGID lang) {
        w32_set_user_language(0);
        EXPECT_EQ(w32_set_machine_language(lang), ERROR_SUCCESS);
        w32_msgbox_reset();
    }
    ~language_rig() {
        w32_dialog_set_runner(nullptr, nullptr);
        w32_set_machine_language(0);
        w32_set_user_language(W32_LANG_EN);
    }
};

// The dialogs a user meets first: the main dialog on a first run and the Advanced Settings.
TEST(QscanLanguages, DialogsInEachLanguage) {
    for (const language_case &c : languages) {
        SCOPED_TRACE(c.lang);
        language_rig a(c.lang);
        a.open();
        a.enable(1);
        HWND d = qs_job.dialog;
        ASSERT_NE(d, nullptr);
        char caption[128];
        GetWindowTextA(d, caption, sizeof caption);
        EXPECT_STREQ(caption, "Tarbel ZLV Scanner");
        EXPECT_EQ(text_of(d, 1054), c.scan) << "the caption stays when the controls are enabled";
        EXPECT_EQ(text_of(d, 2), c.close);
        EXPECT_EQ(text_of(d, 8), c.advanced);
        EXPECT_EQ(text_of(d, 1044), c.feeder);
        w32_dialog_look look = w32_dialog_look_of(d);
        EXPECT_EQ(look.lang, c.lang);
        ASSERT_EQ(look.labels.size(), 7u);
        EXPECT_EQ(look.labels[0], c.first_label);
        EXPECT_EQ(look.labels[5], c.size_label);
        EXPECT_EQ(text_of(d, 1004, SELECTED), c.paper);
        EXPECT_EQ(text_of(d, 1016, SELECTED), c.unit);
        EXPECT_EQ(text_of(d, 1006, 1), c.grey);

        advanced_seen seen;
        w32_dialog_set_runner(read_advanced, &seen);
        w32_dialog_click(d, 8);
        EXPECT_EQ(seen.caption, c.advanced_caption);
        EXPECT_EQ(seen.whiten, c.whiten);
        EXPECT_EQ(seen.binding, c.binding);
    }
}

// The buttons that show pictures name themselves in tool tips in the user's language: the
// main dialog's icon buttons and the Advanced dialog's feed-direction buttons.
TEST(QscanLanguages, ToolTipsInEachLanguage) {
    struct tips_case {
        LANGID lang;
        const char *main[6];   // rotate left, rotate right, sharpen, suppress moire, portrait, landscape
        const char *feed[2];   // top, bottom
    } cases[] = {
        {W32_LANG_EN, {"Rotate Left", "Rotate Right", "Sharpen", "Suppress Moire", "Portrait", "Landscape"},
         {"Top", "Bottom"}},
        {W32_LANG_DE, {"Nach links drehen", "Nach rechts drehen", "Schärfen", "Moiré unterdrücken", "Hochformat",
                       "Querformat"},
         {"Oben", "Unten"}},
        {W32_LANG_FR, {"Rotation à gauche", "Rotation à droite", "Netteté", "Suppression du moiré", "Portrait",
                       "Paysage"},
         {"Haut", "Bas"}},
        {W32_LANG_ES, {"Girar a la izquierda", "Girar a la derecha", "Enfocar", "Suprimir muaré", "Vertical",
                       "Horizontal"},
         {"Arriba", "Abajo"}},
        {W32_LANG_IT, {"Ruota a sinistra", "Ruota a destra", "Nitidezza", "Elimina effetto moiré", "Verticale",
                       "Orizzontale"},
         {"Alto", "Basso"}},
        {W32_LANG_JA, {"左に回転", "右に回転", "シャープ", "モアレ除去", "縦", "横"}, {"上", "下"}},
    };
    const int main_ids[6] = {1023, 1024, 1022, 1026, 1027, 1028};
    for (const tips_case &c : cases) {
        SCOPED_TRACE(c.lang);
        language_rig a(c.lang);
        a.open();
        a.enable(1);
        HWND d = qs_job.dialog;
        ASSERT_NE(d, nullptr);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(w32_tooltip_text(GetDlgItem(d, main_ids[i])), c.main[i]) << main_ids[i];
        EXPECT_EQ(w32_tooltip_text(GetDlgItem(d, 1054)), "") << "a button that shows its caption";
        struct seen {
            std::string top, bottom, ok;
        } got;
        w32_dialog_set_runner(
            [](HWND adv, void *ctx) {
                auto *g = (seen *)ctx;
                g->top = w32_tooltip_text(GetDlgItem(adv, 1039));
                g->bottom = w32_tooltip_text(GetDlgItem(adv, 1037));
                g->ok = w32_tooltip_text(GetDlgItem(adv, IDOK));
                w32_dialog_click(adv, IDCANCEL);
            },
            &got);
        w32_dialog_click(d, 8);
        EXPECT_EQ(got.top, c.feed[0]);
        EXPECT_EQ(got.bottom, c.feed[1]);
        EXPECT_EQ(got.ok, "");
    }
}

// A feeder jam during a scan aborts it, and the message that follows is in the user's language.
TEST(QscanLanguages, TheFeederJamsMessageInEachLanguage) {
    w32_clock_use_virtual(0);
    for (const language_case &c : languages) {
        SCOPED_TRACE(c.lang);
        language_rig a(c.lang);
        a.scan(2, 0, "1.00", "1.00");
        a.lib.set_status("printer-mode: ready\nwait-detail: document-handler-jam\n");
        a.lib.during_render = [&] {
            for (int i = 0; i < 10000 && !a.lib.aborted(); i++)
                usleep(1000);
        };
        TW_HANDLE h = nullptr;
        EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_CANCEL);
        if (h)
            GlobalFree(h);
        auto shown = w32_msgbox_shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, c.jam);
        EXPECT_EQ(shown[0].caption, "Tarbel ZLV Scanner");
    }
    w32_clock_use_real();
}

// The image application's buttons say what they do, in the user's language too.
TEST(QscanLanguages, SaveAndExitInGerman) {
    language_rig a(W32_LANG_DE);
    snprintf(a.app.ProductName, sizeof a.app.ProductName, "ZUDAREZ");
    a.open();
    a.enable(1);
    EXPECT_EQ(text_of(qs_job.dialog, 1054), "Speichern");
    EXPECT_EQ(text_of(qs_job.dialog, 2), "Beenden");
}

}  // namespace
