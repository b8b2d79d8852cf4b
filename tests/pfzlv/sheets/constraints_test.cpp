// Constraint checks of the document settings against the default model's data file: which
// settings conflict, what the user is told, and what Yes corrects.
#include <string>
#include <vector>

#include "pfzlv/sheets/pui_constraints.h"
#include "platform/win32/w32_dialog.h"
#include "tests/pfzlv/prd_fixture.h"

namespace {

// The default model's lists: papers, media and source positions.
enum { A4, A3, A5, B4, B5, LETTER, LEGAL, P11X17, P12X18, POSTCARD };
// The enumerators are zero-based indexes, so their order must match the order of the entries in
// the default data file. An entry inserted there shifts every later value here, and the tests
// would then pick the wrong item without any compile error.
enum { PLAIN, TRANSPARENCY, THICK, THICK2, SPECIAL };
// MANUAL_FIRST and MANUAL_SECOND are source entries of their own for printing two sides by hand.
// Where a paper or medium cannot do that, the correction offered is plain MANUAL.
enum { AUTO, MANUAL, CASSETTE1, CASSETTE2, CASSETTE3, MANUAL_FIRST, MANUAL_SECOND, DECK };

// Builds a set of choices that starts out harmless, so a test names only what matters to it. The
// resize argument is 0 for none, 1 for automatic and 2 for resizing to a chosen paper; duplex is 0
// for 1-sided, and 1 or 2 for the two kinds of 2-sided.
pui_choices choose(int paper, int medium, int source, int resize = 0, int duplex = 0, int scale = 100)
{
    // The values are matched to the fields of pui_choices by position, and they are nearly all
    // plain numbers, so reordering that struct would shift them silently. The fixed A4 is the
    // paper that resizing prints on, and the lone 1 near the end switches metric on.
    return pui_choices{paper, medium, source, resize, A4, duplex, scale, 0, 1, 0};
}

// Adds to the default model fixture an installed paper deck and a way to read a conflict as the
// user would see it.
class Constraints : public prd_model_test {
protected:
    void SetUp() override
    {
        prd_model_test::SetUp();
        // The deck is an installable option. It is marked as installed for every test here because
        // several rows select DECK and expect the conflict about what the deck can hold.
        settings.installed_options |= PRD_OPT_DECK;
    }
    // Renders a conflict through the module's string table in the current user language. Callers
    // compare with English sentences, so they rely on the language being English when they run.
    std::string text(const pui_conflict &k)
    {
        WCHAR buf[512];
        EXPECT_GT(pui_conflict_text(module, &k, buf, 512), 0);
        return narrow(buf);
    }
};

// One row of the table below: the choices, the checks to run on them, and the first conflict
// expected.
struct conflict_case {
    const char *what;
    pui_choices c;
    // Bit mask of PUI_CHECK_ values. A conflict outside the mask goes unreported: a scale of 5
    // passes when only paper and duplex are checked, and a mask of 0 reports nothing however bad
    // the choices are.
    int groups;
    // The value pui_find_conflict must return, PUI_NO_CONFLICT included.
    int kind;
    const char *message;  // "" with no conflict
};

// Table test of pui_find_conflict alone: nothing is corrected here, so each row shows how one set
// of choices is judged and worded.
TEST_F(Constraints, SettingsToConflicts)
{
    // The same choices as the metric row for Legal, with only metric cleared. That one field moves
    // the suggested paper from A4 to Letter.
    pui_choices metric_off = choose(LEGAL, TRANSPARENCY, AUTO);
    metric_off.metric = 0;
    // 12x18 from Auto conflicts in another row, but here the source is absent and no conflict may
    // be found: an item the sheet does not have is not judged. Scaling has its own absent marker,
    // distinct from the one the list items use.
    pui_choices absent_items = choose(P12X18, PLAIN, PUI_ABSENT, PUI_ABSENT, PUI_ABSENT, PUI_SCALE_ABSENT);
    // Several rows differ in one value to pin down a rule. A3 from cassette 1 conflicts with
    // resize 0, but not with resize 2, where the sheet fed is A4, nor with resize 1, where the
    // paper is chosen automatically. A5 with thick paper likewise conflicts with resize 0 and
    // passes with resize 1. When adding a row, make sure it breaks just one rule, or the result
    // depends on the order of the checks.
    const conflict_case cases[] = {
        {"nothing wrong", choose(A4, PLAIN, AUTO), PUI_CHECK_ALL, PUI_NO_CONFLICT, ""},
        {"scaling too small", choose(A4, PLAIN, AUTO, 0, 0, 5), PUI_CHECK_SCALING, PUI_SCALE_RANGE,
         "Scaling factor can only be in the range 10%-1000%.\nContinue with the nearest allowed scaling factor?"},
        {"scaling not checked", choose(A4, PLAIN, AUTO, 0, 0, 5), PUI_CHECK_PAPER | PUI_CHECK_DUPLEX,
         PUI_NO_CONFLICT, ""},
        {"paper without trays, two-sided", choose(P12X18, PLAIN, MANUAL, 0, 1), PUI_CHECK_ALL, PUI_PAPER_NO_DUPLEX,
         "12x18 cannot use 2-sided printing.\nContinue with 1-sided printing?"},
        {"paper allows one medium", choose(POSTCARD, PLAIN, MANUAL), PUI_CHECK_ALL, PUI_MEDIUM_ONLY,
         "Post Card (100 x 148 mm) must be Thick paper.\nContinue with \"Thick paper\" selected?"},
        {"medium not available", choose(A5, THICK, AUTO), PUI_CHECK_ALL, PUI_MEDIUM_NOT_AVAILABLE,
         "Thick paper is not available in A5.\nContinue with \"Plain paper\" selected?"},
        {"medium test skipped under automatic resizing", choose(A5, THICK, AUTO, 1), PUI_CHECK_ALL,
         PUI_NO_CONFLICT, ""},
        {"manual-only medium from a cassette", choose(A4, THICK2, CASSETTE1), PUI_CHECK_ALL, PUI_NEEDS_MANUAL_FEED,
         "Thick paper 2 must use the Manual feed.\nContinue with \"Manual feed\" selected?"},
        {"paper without trays from Auto", choose(P12X18, PLAIN, AUTO), PUI_CHECK_ALL, PUI_NEEDS_MANUAL_FEED,
         "12x18 must use the Manual feed.\nContinue with \"Manual feed\" selected?"},
        {"items absent", absent_items, PUI_CHECK_ALL, PUI_NO_CONFLICT, ""},
        {"transparency from the deck", choose(A4, TRANSPARENCY, DECK), PUI_CHECK_ALL, PUI_TRANSPARENCY_DECK,
         "Transparencies cannot be used in the Side paper deck.\nContinue with \"Manual feed\" selected?"},
        {"resizing with manual feed", choose(A4, PLAIN, MANUAL, 2), PUI_CHECK_ALL, PUI_RESIZE_MANUAL,
         "Resizing is not possible with Manual feed.\nContinue with \"No Resize\" selected?"},
        {"transparency resized", choose(A4, TRANSPARENCY, AUTO, 2), PUI_CHECK_ALL, PUI_RESIZE_TRANSPARENCY,
         "Transparencies cannot be resized.\nContinue with \"No Resize\" selected?"},
        {"transparency on Legal, metric", choose(LEGAL, TRANSPARENCY, AUTO), PUI_CHECK_ALL, PUI_TRANSPARENCY_PAPER,
         "Transparencies are only available in A4.\nContinue with \"A4\" selected?"},
        {"transparency on Legal, not metric", metric_off, PUI_CHECK_ALL, PUI_TRANSPARENCY_PAPER,
         "Transparencies are only available in Letter.\nContinue with \"Letter\" selected?"},
        {"transparency two-sided", choose(A4, TRANSPARENCY, AUTO, 0, 1), PUI_CHECK_DUPLEX, PUI_MEDIUM_NO_DUPLEX,
         "Transparency cannot use 2-sided printing.\nContinue with 1-sided printing?"},
        {"thick paper two-sided", choose(A4, THICK, AUTO, 0, 2), PUI_CHECK_ALL, PUI_MEDIUM_NO_DUPLEX,
         "Thick paper cannot use 2-sided printing.\nContinue with 1-sided printing?"},
        {"special paper, manual two-sided", choose(A4, SPECIAL, MANUAL_SECOND), PUI_CHECK_ALL, PUI_MANUAL_TWO_SIDED,
         "Special paper cannot use manual 2-sided printing.\nContinue with \"Manual feed\" selected?"},
        {"postcard, manual two-sided", choose(POSTCARD, THICK, MANUAL_FIRST), PUI_CHECK_ALL, PUI_MANUAL_TWO_SIDED,
         "Post Card (100 x 148 mm) cannot use manual 2-sided printing.\nContinue with \"Manual feed\" selected?"},
        {"A3 in cassette 1", choose(A3, PLAIN, CASSETTE1), PUI_CHECK_ALL, PUI_TRAY_PAPER,
         "The selected paper cannot be used in Cassette 1.\nContinue with \"Auto\" selected?"},
        {"A5 in the deck", choose(A5, PLAIN, DECK), PUI_CHECK_ALL, PUI_TRAY_PAPER,
         "The selected paper cannot be used in the Side paper deck.\nContinue with \"Auto\" selected?"},
        {"A3 resized to A4 in cassette 1", choose(A3, PLAIN, CASSETTE1, 2), PUI_CHECK_ALL, PUI_NO_CONFLICT, ""},
        {"A3 in cassette 1, automatic resizing", choose(A3, PLAIN, CASSETTE1, 1), PUI_CHECK_ALL, PUI_NO_CONFLICT, ""},
        {"A3 in cassette 2", choose(A3, PLAIN, CASSETTE2), PUI_CHECK_ALL, PUI_NO_CONFLICT, ""},
        {"no groups", choose(P12X18, THICK, CASSETTE1, 2, 1, 5), 0, PUI_NO_CONFLICT, ""},
    };
    for (const auto &t : cases) {
        // Names the row in any failure below. The checks are EXPECT, so one bad row does not hide
        // the rest.
        SCOPED_TRACE(t.what);
        pui_conflict k;
        EXPECT_EQ(pui_find_conflict(f, &settings, &t.c, t.groups, &k), t.kind);
        // Without a conflict there is no message to render, so the empty text in such rows is
        // never compared.
        if (t.kind != PUI_NO_CONFLICT) {
            EXPECT_EQ(text(k), t.message);
        }
    }
}

// Covers the conflict that the default data file does not raise for these choices, by building a
// second data file whose manual feed cannot print two-sided.
TEST_F(Constraints, ManualFeedWithoutTwoSidedPrinting)
{
    // Only the flags value of the default source is replaced, so any difference in the result
    // between this file and the fixture's comes from the flags.
    prd_data_file *g = parse(build(with(default_source(), "flags", "duplex|manual_feed|manual_two_sided")));
    ASSERT_NE(g, nullptr);
    pui_choices c = choose(A4, PLAIN, MANUAL, 0, 1);
    pui_conflict k;
    EXPECT_EQ(pui_find_conflict(g, &settings, &c, PUI_CHECK_DUPLEX, &k), PUI_MANUAL_NO_DUPLEX);
    EXPECT_EQ(text(k), "The Manual feed cannot be used for 2-sided printing.\nContinue with 1-sided printing?");
    // The counter-check: the same choices against the default data file pass, which shows that the
    // conflict comes from the model's flags and not from the choices.
    EXPECT_EQ(pui_find_conflict(f, &settings, &c, PUI_CHECK_DUPLEX, &k), PUI_NO_CONFLICT);
    // The test owns the file it parsed. It is released last, after the conflict found in it has
    // been turned into text.
    prd_free_data_file(g);
}

// Each message in each language: the entries of the string table and the names of papers, media
// and sources joined into sentences a native speaker would write; for a Japanese user the
// medium-not-available message names the paper first (its table holds the word-order switch).
TEST_F(Constraints, MessagesInEachLanguage)
{
    // The position of a row is its key: row i is compared with text[i] of every language.
    // PUI_TRAY_PAPER appears twice so that the sentence is read with two different source names, a
    // cassette and the deck.
    const struct {
        pui_choices c;
        int kind;
    } settings_of[] = {
        {choose(A4, PLAIN, AUTO, 0, 0, 5), PUI_SCALE_RANGE},
        {choose(P12X18, PLAIN, MANUAL, 0, 1), PUI_PAPER_NO_DUPLEX},
        {choose(POSTCARD, PLAIN, MANUAL), PUI_MEDIUM_ONLY},
        {choose(A5, THICK, AUTO), PUI_MEDIUM_NOT_AVAILABLE},
        {choose(A4, THICK2, CASSETTE1), PUI_NEEDS_MANUAL_FEED},
        {choose(A4, TRANSPARENCY, DECK), PUI_TRANSPARENCY_DECK},
        {choose(A4, PLAIN, MANUAL, 2), PUI_RESIZE_MANUAL},
        {choose(A4, TRANSPARENCY, AUTO, 2), PUI_RESIZE_TRANSPARENCY},
        {choose(LEGAL, TRANSPARENCY, AUTO), PUI_TRANSPARENCY_PAPER},
        {choose(A4, TRANSPARENCY, AUTO, 0, 1), PUI_MEDIUM_NO_DUPLEX},
        {choose(A4, SPECIAL, MANUAL_SECOND), PUI_MANUAL_TWO_SIDED},
        {choose(A3, PLAIN, CASSETTE1), PUI_TRAY_PAPER},
        {choose(A5, PLAIN, DECK), PUI_TRAY_PAPER},
    };
    // A new row in settings_of needs its sentence at the same index in every language here, and
    // the array bound of 13 raised with it. Adjacent literals join into one string, so the breaks
    // within a sentence carry no meaning; only the \n does.
    const struct {
        LANGID lang;
        const char *text[13];
    } languages[] = {
        {W32_LANG_DE,
         {"Der Skalierungsfaktor muss zwischen 10 % und 1000 % liegen.\nMit dem nächstgelegenen zulässigen "
          "Skalierungsfaktor fortfahren?",
          "Für 12x18 ist kein beidseitiger Druck möglich.\nMit einseitigem Druck fortfahren?",
          "Für Postkarte (100 x 148 mm) muss Schweres Papier verwendet werden.\nMit „Schweres Papier“ fortfahren?",
          "Schweres Papier ist im Format A5 nicht verfügbar.\nMit „Normalpapier“ fortfahren?",
          "Für Schweres Papier 2 muss die Papierzufuhr „Manueller Einzug“ verwendet werden.\nMit „Manueller Einzug“ "
          "fortfahren?",
          "Folien können nicht in der Papierzufuhr „Seitliches Papiermagazin“ verwendet werden.\nMit „Manueller "
          "Einzug“ fortfahren?",
          "Mit der Papierzufuhr „Manueller Einzug“ ist keine Größenanpassung möglich.\nMit „Keine Anpassung“ "
          "fortfahren?",
          "Folien können nicht in der Größe angepasst werden.\nMit „Keine Anpassung“ fortfahren?",
          "Folien sind nur im Format A4 verfügbar.\nMit „A4“ fortfahren?",
          "Folien können nicht beidseitig bedruckt werden.\nMit einseitigem Druck fortfahren?",
          "Für Spezialpapier ist kein manueller beidseitiger Druck möglich.\nMit „Manueller Einzug“ fortfahren?",
          "Das gewählte Papier kann nicht in der Papierzufuhr „Kassette 1“ verwendet werden.\nMit „Automatisch“ "
          "fortfahren?",
          "Das gewählte Papier kann nicht in der Papierzufuhr „Seitliches Papiermagazin“ verwendet werden.\nMit "
          "„Automatisch“ fortfahren?"}},
        {W32_LANG_FR,
         {"Le facteur d'échelle doit être compris entre 10 % et 1000 %.\nContinuer avec le facteur d'échelle autorisé "
          "le plus proche ?",
          "L'impression recto verso est impossible avec « 12x18 ».\nContinuer en impression recto ?",
          "Le format Carte postale (100 x 148 mm) impose le type « Papier épais ».\nSélectionner « Papier épais » et "
          "continuer ?",
          "Le type « Papier épais » n'est pas disponible au format A5.\nSélectionner « Papier ordinaire » et "
          "continuer ?",
          "Avec « Papier épais 2 », utilisez la source « Alimentation manuelle ».\nSélectionner « Alimentation "
          "manuelle » et continuer ?",
          "Les transparents ne peuvent pas être utilisés dans la source « Magasin papier latéral ».\nSélectionner "
          "« Alimentation manuelle » et continuer ?",
          "Le redimensionnement est impossible avec la source « Alimentation manuelle ».\nSélectionner « Pas de "
          "redimensionnement » et continuer ?",
          "Les transparents ne peuvent pas être redimensionnés.\nSélectionner « Pas de redimensionnement » et "
          "continuer ?",
          "Les transparents ne sont disponibles qu'au format A4.\nSélectionner « A4 » et continuer ?",
          "Les transparents ne permettent pas l'impression recto verso.\nContinuer en impression recto ?",
          "L'impression recto verso manuelle est impossible avec « Papier spécial ».\nSélectionner « Alimentation "
          "manuelle » et continuer ?",
          "Le papier sélectionné ne peut pas être utilisé dans la source « Cassette 1 ».\nSélectionner « Automatique "
          "» et continuer ?",
          "Le papier sélectionné ne peut pas être utilisé dans la source « Magasin papier latéral ».\nSélectionner "
          "« Automatique » et continuer ?"}},
        {W32_LANG_ES,
         {"El factor de escala debe estar entre el 10 % y el 1000 %.\n¿Desea continuar con el factor de escala "
          "permitido más próximo?",
          "No se puede imprimir a doble cara con “12x18”.\n¿Desea continuar con la impresión a una cara?",
          "El tamaño Tarjeta postal (100 x 148 mm) requiere el tipo “Papel grueso”.\n¿Desea seleccionar “Papel "
          "grueso” y continuar?",
          "El tipo “Papel grueso” no está disponible en el tamaño A5.\n¿Desea seleccionar “Papel normal” y "
          "continuar?",
          "Con “Papel grueso 2”, debe utilizar el origen “Alimentación manual”.\n¿Desea seleccionar “Alimentación "
          "manual” y continuar?",
          "Las transparencias no se pueden utilizar en el origen “Depósito de papel lateral”.\n¿Desea seleccionar "
          "“Alimentación manual” y continuar?",
          "No se puede cambiar el tamaño con el origen “Alimentación manual”.\n¿Desea seleccionar “Sin cambio de "
          "tamaño” y continuar?",
          "No se puede cambiar el tamaño de las transparencias.\n¿Desea seleccionar “Sin cambio de tamaño” y "
          "continuar?",
          "Las transparencias solo están disponibles en el tamaño A4.\n¿Desea seleccionar “A4” y continuar?",
          "No se puede imprimir a doble cara en transparencias.\n¿Desea continuar con la impresión a una cara?",
          "No se puede imprimir a doble cara manualmente con “Papel especial”.\n¿Desea seleccionar “Alimentación "
          "manual” y continuar?",
          "El papel seleccionado no se puede utilizar en el origen “Casete 1”.\n¿Desea seleccionar “Automático” y "
          "continuar?",
          "El papel seleccionado no se puede utilizar en el origen “Depósito de papel lateral”.\n¿Desea seleccionar "
          "“Automático” y continuar?"}},
        {W32_LANG_IT,
         {"Il fattore di scala deve essere compreso tra 10% e 1000%.\nContinuare con il fattore di scala consentito "
          "più vicino?",
          "Impossibile stampare fronte/retro con “12x18”.\nContinuare con la stampa solo fronte?",
          "Il formato Cartolina (100 x 148 mm) richiede il tipo “Carta pesante”.\nSelezionare “Carta pesante” e "
          "continuare?",
          "Il tipo “Carta pesante” non è disponibile nel formato A5.\nSelezionare “Carta comune” e continuare?",
          "Con “Carta pesante 2”, è necessario utilizzare l'origine “Alimentazione manuale”.\nSelezionare "
          "“Alimentazione manuale” e continuare?",
          "Impossibile utilizzare i lucidi con l'origine “Deck carta laterale”.\nSelezionare “Alimentazione "
          "manuale” e continuare?",
          "Impossibile ridimensionare con l'origine “Alimentazione manuale”.\nSelezionare “Nessun "
          "ridimensionamento” e continuare?",
          "Impossibile ridimensionare i lucidi.\nSelezionare “Nessun ridimensionamento” e continuare?",
          "I lucidi sono disponibili solo nel formato A4.\nSelezionare “A4” e continuare?",
          "Impossibile stampare fronte/retro sui lucidi.\nContinuare con la stampa solo fronte?",
          "Impossibile eseguire la stampa fronte/retro manuale con “Carta speciale”.\nSelezionare “Alimentazione "
          "manuale” e continuare?",
          "Impossibile utilizzare la carta selezionata con l'origine “Cassetto 1”.\nSelezionare “Automatico” e "
          "continuare?",
          "Impossibile utilizzare la carta selezionata con l'origine “Deck carta laterale”.\nSelezionare "
          "“Automatico” e continuare?"}},
        {W32_LANG_JA,
         {"拡大縮小率は 10% から 1000% の範囲で指定してください。\n最も近い有効な拡大縮小率で続行しますか?",
          "「12x18」では両面印刷できません。\n片面印刷で続行しますか?",
          "はがき (100 x 148 mm) には「厚紙」を使用する必要があります。\n「厚紙」を選択して続行しますか?",
          "A5 では「厚紙」を使用できません。\n「普通紙」を選択して続行しますか?",
          "「厚紙 2」には「手差し」を使用する必要があります。\n「手差し」を選択して続行しますか?",
          "OHP フィルムは「サイドペーパーデッキ」では使用できません。\n「手差し」を選択して続行しますか?",
          "「手差し」ではサイズ変更できません。\n「サイズ変更なし」を選択して続行しますか?",
          "OHP フィルムはサイズ変更できません。\n「サイズ変更なし」を選択して続行しますか?",
          "OHP フィルムは A4 でのみ使用できます。\n「A4」を選択して続行しますか?",
          "OHP フィルムには両面印刷できません。\n片面印刷で続行しますか?",
          "「特殊紙」では手差し両面印刷できません。\n「手差し」を選択して続行しますか?",
          "選択した用紙は「カセット 1」では使用できません。\n「自動」を選択して続行しますか?",
          "選択した用紙は「サイドペーパーデッキ」では使用できません。\n「自動」を選択して続行しますか?"}},
    };
    for (const auto &l : languages) {
        // The language decides which strings the conflict text is built from, so it must be set
        // before any text is made.
        w32_set_user_language(l.lang);
        for (size_t i = 0; i < std::size(settings_of); i++) {
            pui_conflict k;
            // The kind does not depend on the language. It is asserted first because a different
            // conflict would make the comparison of sentences pointless.
            ASSERT_EQ(pui_find_conflict(f, &settings, &settings_of[i].c, PUI_CHECK_ALL, &k), settings_of[i].kind);
            WCHAR buf[512];
            ASSERT_GT(pui_conflict_text(module, &k, buf, 512), 0);
            // Compared as UTF-8, the form of the literals above, since the Japanese sentences do
            // not fit a Western code page.
            EXPECT_EQ(w32_wide_to_utf8(buf), l.text[i]) << l.lang << ", case " << i;
        }
    }
    // The other tests compare English messages, so the language must not stay on the last one of
    // the table.
    w32_set_user_language(W32_LANG_EN);
}

TEST_F(Constraints, YesCorrectsAndLooksAgain)
{
    // A paper without trays, two-sided from a cassette: first 1-sided, then the manual feed.
    prd_devmode dm = defaults();
    // Two rules are broken at once. The 2-sided conflict is expected first, and the source
    // conflict only shows up when the corrected choices are checked again.
    pui_choices c = choose(P12X18, PLAIN, CASSETTE1, 0, 1);
    // Set here and in the device mode below so that their clearing can be seen: both must be 0
    // after the corrections.
    c.imageable = 1;
    dm.priv.symmetric_margins = 1;
    pui_box_owner owner = {nullptr, W(u"Copier")};
    // One scripted answer for each box expected, in order.
    w32_msgbox_script({IDYES, IDYES});
    EXPECT_EQ(pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_ALL, pui_ask_box, &owner),
              PUI_CHECK_CORRECTED);
    auto shown = w32_msgbox_shown();
    // Asserted because the lines below index both boxes.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "12x18 cannot use 2-sided printing.\nContinue with 1-sided printing?");
    EXPECT_EQ(shown[1].text, "12x18 must use the Manual feed.\nContinue with \"Manual feed\" selected?");
    EXPECT_EQ(shown[0].caption, "Copier");
    EXPECT_EQ(shown[0].type, MB_TASKMODAL | MB_ICONERROR | MB_YESNO);
    EXPECT_EQ(c.duplex, 0);
    EXPECT_EQ(c.imageable, 0);
    EXPECT_EQ(c.source, MANUAL);
    // The bits add up over both corrections. Comparing the whole value also proves that no other
    // item was marked as changed.
    EXPECT_EQ(c.changed, unsigned(PUI_CHANGED_DUPLEX | PUI_CHANGED_IMAGEABLE | PUI_CHANGED_SOURCE));
    // The device mode counts differently from the choices: 1-sided is 0 in the choices but 1
    // (DMDUP_SIMPLEX) in dmDuplex. Likewise the source at position 1 is written as 4, which is
    // DMBIN_MANUAL.
    EXPECT_EQ(dm.pub.dmDuplex, 1);
    EXPECT_EQ(dm.pub.dmDefaultSource, 4);
    // A reader of a DEVMODE heeds a member only when its dmFields bit is set, so writing the value
    // alone would not be enough.
    EXPECT_TRUE(dm.pub.dmFields & DM_DUPLEX);
    EXPECT_TRUE(dm.pub.dmFields & DM_DEFAULTSOURCE);
    EXPECT_EQ(dm.priv.symmetric_margins, 0);

    // Nothing left: 1 and no box.
    w32_msgbox_reset();
    // Runs on the choices as corrected above. The box record was reset first, so the two earlier
    // boxes are not counted.
    EXPECT_EQ(pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_ALL, pui_ask_box, &owner), 1);
    EXPECT_TRUE(w32_msgbox_shown().empty());
}

TEST_F(Constraints, NoRefusesAndKeepsEarlierCorrections)
{
    prd_devmode dm = defaults();
    pui_choices c = choose(P12X18, PLAIN, CASSETTE1, 0, 1);
    // Yes to 1-sided printing, then No to the manual feed.
    w32_msgbox_script({IDYES, IDNO});
    pui_box_owner owner = {nullptr, W(u"Copier")};
    EXPECT_EQ(pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_ALL, pui_ask_box, &owner),
              PUI_CHECK_REFUSED);
    // Refusing stops at the second conflict without undoing the first correction: duplex stays 0,
    // while the source is still the cassette the user chose.
    EXPECT_EQ(c.duplex, 0);
    EXPECT_EQ(c.source, CASSETTE1);
}

TEST_F(Constraints, CorrectionsReachTheDeviceMode)
{
    // Takes the place of pui_ask_box and accepts every correction without showing a box. It
    // ignores its first argument, which is why the calls below can pass a null owner.
    auto yes = [](void *, const pui_conflict *, LPCWSTR) { return 1; };
    struct fix_case {
        const char *what;
        pui_choices c;
        int groups;
    } cases[] = {
        {"scaling", choose(A4, PLAIN, AUTO, 0, 0, 5), PUI_CHECK_SCALING},
        {"scaling too large", choose(A4, PLAIN, AUTO, 0, 0, 1200), PUI_CHECK_SCALING},
        {"medium", choose(POSTCARD, PLAIN, MANUAL), PUI_CHECK_ALL},
        {"paper", choose(LEGAL, TRANSPARENCY, AUTO), PUI_CHECK_ALL},
        {"resize", choose(A4, TRANSPARENCY, AUTO, 2), PUI_CHECK_ALL},
        {"source", choose(A3, PLAIN, CASSETTE1), PUI_CHECK_ALL},
    };
    // Taken by non-const reference because resolving writes the corrections into the row's own
    // choices, which are then checked again.
    for (auto &t : cases) {
        SCOPED_TRACE(t.what);
        prd_devmode dm = defaults();
        dm.priv.resize_mode = 2;
        EXPECT_EQ(pui_resolve_constraints(module, f, &settings, &t.c, &dm, t.groups, yes, nullptr),
                  PUI_CHECK_CORRECTED);
        pui_conflict k;
        // Checked with the same groups as the correction, so a row passes only if the corrected
        // choices raise no further conflict of the kind asked for.
        EXPECT_EQ(pui_find_conflict(f, &settings, &t.c, t.groups, &k), PUI_NO_CONFLICT);
    }
    // Spot checks of the written fields.
    prd_devmode dm = defaults();
    // 5 lies below the range of 10 to 1000, so the nearest allowed value is 10. It must arrive in
    // three places: the public device mode, the private part and the choices.
    pui_choices c = choose(A4, PLAIN, AUTO, 0, 0, 5);
    pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_SCALING, yes, nullptr);
    EXPECT_EQ(dm.pub.dmScale, 10);
    EXPECT_EQ(dm.priv.scale_percent, 10);
    EXPECT_EQ(c.scale, 10);
    // The device mode is carried over from the previous check, while the choices start afresh.
    // With metric on, Legal is replaced by A4.
    c = choose(LEGAL, TRANSPARENCY, AUTO);
    pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_ALL, yes, nullptr);
    EXPECT_EQ(c.paper, A4);
    EXPECT_EQ(dm.pub.dmPaperSize, DMPAPER_A4);
    // A device mode names its paper both by number and by form name, and the two must agree, so
    // both values and both dmFields bits are checked. The length is passed because dmFormName is a
    // fixed array.
    EXPECT_EQ(narrow(dm.pub.dmFormName, CCHFORMNAME), "A4");
    EXPECT_TRUE((dm.pub.dmFields & (DM_PAPERSIZE | DM_FORMNAME)) == (DM_PAPERSIZE | DM_FORMNAME));
    c = choose(POSTCARD, PLAIN, MANUAL);
    pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_ALL, yes, nullptr);
    EXPECT_EQ(c.medium, THICK);
    // THICK is position 2 in the list, but the device mode holds the medium's own identifier. 256
    // is DMMEDIA_USER, where driver-defined media begin.
    EXPECT_EQ(dm.pub.dmMediaType, 256u);
}

} // namespace
