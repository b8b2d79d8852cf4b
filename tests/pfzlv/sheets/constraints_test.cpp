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
enum { PLAIN, TRANSPARENCY, THICK, THICK2, SPECIAL };
enum { AUTO, MANUAL, CASSETTE1, CASSETTE2, CASSETTE3, MANUAL_FIRST, MANUAL_SECOND, DECK };

pui_choices choose(int paper, int medium, int source, int resize = 0, int duplex = 0, int scale = 100)
{
    return pui_choices{paper, medium, source, resize, A4, duplex, scale, 0, 1, 0};
}

class Constraints : public prd_model_test {
protected:
    void SetUp() override
    {
        prd_model_test::SetUp();
        settings.installed_options |= PRD_OPT_DECK;
    }
    std::string text(const pui_conflict &k)
    {
        WCHAR buf[512];
        EXPECT_GT(pui_conflict_text(module, &k, buf, 512), 0);
        return narrow(buf);
    }
};

struct conflict_case {
    const char *what;
    pui_choices c;
    int groups;
    int kind;
    const char *message;  // "" with no conflict
};

TEST_F(Constraints, SettingsToConflicts)
{
    pui_choices metric_off = choose(LEGAL, TRANSPARENCY, AUTO);
    metric_off.metric = 0;
    pui_choices absent_items = choose(P12X18, PLAIN, PUI_ABSENT, PUI_ABSENT, PUI_ABSENT, PUI_SCALE_ABSENT);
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
        SCOPED_TRACE(t.what);
        pui_conflict k;
        EXPECT_EQ(pui_find_conflict(f, &settings, &t.c, t.groups, &k), t.kind);
        if (t.kind != PUI_NO_CONFLICT) {
            EXPECT_EQ(text(k), t.message);
        }
    }
}

TEST_F(Constraints, ManualFeedWithoutTwoSidedPrinting)
{
    prd_data_file *g = parse(build(with(default_source(), "flags", "duplex|manual_feed|manual_two_sided")));
    ASSERT_NE(g, nullptr);
    pui_choices c = choose(A4, PLAIN, MANUAL, 0, 1);
    pui_conflict k;
    EXPECT_EQ(pui_find_conflict(g, &settings, &c, PUI_CHECK_DUPLEX, &k), PUI_MANUAL_NO_DUPLEX);
    EXPECT_EQ(text(k), "The Manual feed cannot be used for 2-sided printing.\nContinue with 1-sided printing?");
    EXPECT_EQ(pui_find_conflict(f, &settings, &c, PUI_CHECK_DUPLEX, &k), PUI_NO_CONFLICT);
    prd_free_data_file(g);
}

TEST_F(Constraints, JapaneseNamesThePaperFirst)
{
    w32_set_user_language(W32_LANG_JA);
    pui_choices c = choose(A5, THICK, AUTO);
    pui_conflict k;
    ASSERT_EQ(pui_find_conflict(f, &settings, &c, PUI_CHECK_ALL, &k), PUI_MEDIUM_NOT_AVAILABLE);
    std::string t = text(k);
    EXPECT_EQ(t.rfind("A5 ", 0), 0u) << t;
    EXPECT_NE(t.find("Thick paper ?"), std::string::npos) << t;
}

TEST_F(Constraints, YesCorrectsAndLooksAgain)
{
    // A paper without trays, two-sided from a cassette: first 1-sided, then the manual feed.
    prd_devmode dm = defaults();
    pui_choices c = choose(P12X18, PLAIN, CASSETTE1, 0, 1);
    c.imageable = 1;
    dm.priv.symmetric_margins = 1;
    pui_box_owner owner = {nullptr, W(u"Copier")};
    w32_msgbox_script({IDYES, IDYES});
    EXPECT_EQ(pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_ALL, pui_ask_box, &owner),
              PUI_CHECK_CORRECTED);
    auto shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "12x18 cannot use 2-sided printing.\nContinue with 1-sided printing?");
    EXPECT_EQ(shown[1].text, "12x18 must use the Manual feed.\nContinue with \"Manual feed\" selected?");
    EXPECT_EQ(shown[0].caption, "Copier");
    EXPECT_EQ(shown[0].type, MB_TASKMODAL | MB_ICONERROR | MB_YESNO);
    EXPECT_EQ(c.duplex, 0);
    EXPECT_EQ(c.imageable, 0);
    EXPECT_EQ(c.source, MANUAL);
    EXPECT_EQ(c.changed, unsigned(PUI_CHANGED_DUPLEX | PUI_CHANGED_IMAGEABLE | PUI_CHANGED_SOURCE));
    EXPECT_EQ(dm.pub.dmDuplex, 1);
    EXPECT_EQ(dm.pub.dmDefaultSource, 4);
    EXPECT_TRUE(dm.pub.dmFields & DM_DUPLEX);
    EXPECT_TRUE(dm.pub.dmFields & DM_DEFAULTSOURCE);
    EXPECT_EQ(dm.priv.symmetric_margins, 0);

    // Nothing left: 1 and no box.
    w32_msgbox_reset();
    EXPECT_EQ(pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_ALL, pui_ask_box, &owner), 1);
    EXPECT_TRUE(w32_msgbox_shown().empty());
}

TEST_F(Constraints, NoRefusesAndKeepsEarlierCorrections)
{
    prd_devmode dm = defaults();
    pui_choices c = choose(P12X18, PLAIN, CASSETTE1, 0, 1);
    w32_msgbox_script({IDYES, IDNO});
    pui_box_owner owner = {nullptr, W(u"Copier")};
    EXPECT_EQ(pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_ALL, pui_ask_box, &owner),
              PUI_CHECK_REFUSED);
    EXPECT_EQ(c.duplex, 0);
    EXPECT_EQ(c.source, CASSETTE1);
}

TEST_F(Constraints, CorrectionsReachTheDeviceMode)
{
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
    for (auto &t : cases) {
        SCOPED_TRACE(t.what);
        prd_devmode dm = defaults();
        dm.priv.resize_mode = 2;
        EXPECT_EQ(pui_resolve_constraints(module, f, &settings, &t.c, &dm, t.groups, yes, nullptr),
                  PUI_CHECK_CORRECTED);
        pui_conflict k;
        EXPECT_EQ(pui_find_conflict(f, &settings, &t.c, t.groups, &k), PUI_NO_CONFLICT);
    }
    // Spot checks of the written fields.
    prd_devmode dm = defaults();
    pui_choices c = choose(A4, PLAIN, AUTO, 0, 0, 5);
    pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_SCALING, yes, nullptr);
    EXPECT_EQ(dm.pub.dmScale, 10);
    EXPECT_EQ(dm.priv.scale_percent, 10);
    EXPECT_EQ(c.scale, 10);
    c = choose(LEGAL, TRANSPARENCY, AUTO);
    pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_ALL, yes, nullptr);
    EXPECT_EQ(c.paper, A4);
    EXPECT_EQ(dm.pub.dmPaperSize, DMPAPER_A4);
    EXPECT_EQ(narrow(dm.pub.dmFormName, CCHFORMNAME), "A4");
    EXPECT_TRUE((dm.pub.dmFields & (DM_PAPERSIZE | DM_FORMNAME)) == (DM_PAPERSIZE | DM_FORMNAME));
    c = choose(POSTCARD, PLAIN, MANUAL);
    pui_resolve_constraints(module, f, &settings, &c, &dm, PUI_CHECK_ALL, yes, nullptr);
    EXPECT_EQ(c.medium, THICK);
    EXPECT_EQ(dm.pub.dmMediaType, 256u);
}

} // namespace
