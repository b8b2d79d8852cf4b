// The document property sheet: items shown for a device mode, the user's changes applied,
// reverted and checked, and the device mode handed back.
#include <cstring>

#include "tests/pfzlv/sheets/sheet_fixture.h"

namespace {

// Adds nothing to the fixture; it gives these tests their suite name and PrivateScaling its base.
class DocSheet : public sheet_test {};

struct shown_case {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; a row can
    // work only on the device mode it is handed.
    void (*change)(prd_devmode &);
    int item;
    const char *choice;  // the shown choice, or null to compare the selection
    LONG sel;
};

TEST_F(DocSheet, ItemsShowTheDeviceMode)
{
    // Where choice is given, sel is not looked at. Otherwise sel is the item's own value: a list
    // position counted from 0 for duplex (dmDuplex 3 is Sel 2) and orientation (2 is Sel 1), but
    // the number itself for copies and the colour balance (-17 stays -17).
    const shown_case cases[] = {
        {"defaults: the non-metric default paper", [](prd_devmode &) {}, PUI_PAPER_SIZE, "Letter", 0},
        {"form name",
         [](prd_devmode &d) {
             // With the paper number no longer marked valid, the form name has to decide. The copy
             // is 6 bytes: two UTF-16 characters and the terminator.
             d.pub.dmFields &= ~DM_PAPERSIZE;
             std::memcpy(d.pub.dmFormName, u"A3", 6);
         },
         PUI_PAPER_SIZE, "A3", 0},
        {"paper size without a form name",
         [](prd_devmode &d) {
             // The opposite case: the name is no longer marked valid, so the number decides, even
             // though the default form's name may still be in the buffer.
             d.pub.dmFields &= ~DM_FORMNAME;
             d.pub.dmPaperSize = DMPAPER_A5;
         },
         PUI_PAPER_SIZE, "A5", 0},
        {"unknown medium shows the first", [](prd_devmode &d) { d.pub.dmMediaType = 999; }, PUI_PAPER_TYPE,
         "Plain paper", 0},
        {"thick medium", [](prd_devmode &d) { d.pub.dmMediaType = 256; }, PUI_PAPER_TYPE, "Thick paper", 0},
        {"cassette by bin", [](prd_devmode &d) { d.pub.dmDefaultSource = 2; }, PUI_SOURCE, "Cassette 3", 0},
        {"resize to A3", [](prd_devmode &d) { d.priv.resize_mode = 3; }, PUI_RESIZE, "A3", 0},
        {"automatic resize", [](prd_devmode &d) { d.priv.resize_mode = 1; }, PUI_RESIZE, "Auto", 0},
        {"short-edge binding", [](prd_devmode &d) { d.pub.dmDuplex = 3; }, PUI_DUPLEX, nullptr, 2},
        {"landscape", [](prd_devmode &d) { d.pub.dmOrientation = 2; }, PUI_ORIENTATION, nullptr, 1},
        {"copies", [](prd_devmode &d) { d.pub.dmCopies = 7; }, PUI_COPIES, nullptr, 7},
        {"gamma 1.4", [](prd_devmode &d) { d.priv.monitor_gamma = 14; }, PUI_MONITOR, nullptr, 2},
        {"fonts as graphics", [](prd_devmode &d) { d.priv.font_mode = 2; }, PUI_FONTS, nullptr, 2},
        {"extended encoding shows standard", [](prd_devmode &d) { d.priv.font_mode = 1; }, PUI_FONTS, nullptr, 0},
        {"balance", [](prd_devmode &d) { d.priv.balance_magenta = -17; }, PUI_MAGENTA, nullptr, -17},
    };
    prd_devmode base = defaults();
    for (const shown_case &c : cases) {
        // Each row starts from a fresh copy of the defaults, so one row's change cannot show up in
        // the next.
        prd_devmode in = base;
        c.change(in);
        prd_devmode out = {};
        on_sheet([&](psui_sheet *s) {
            if (c.choice)
                EXPECT_EQ(chosen(s, c.item), c.choice) << c.what;
            else
                EXPECT_EQ(psui_item(s, c.item)->Sel, c.sel) << c.what;
            psui_close(s);
        });
        // The script closes the sheet without applying, so the answer is IDCANCEL even though a
        // device mode was passed in.
        EXPECT_EQ(document_sheet(&out, &in), IDCANCEL) << c.what;
    }
}

TEST_F(DocSheet, ChangesAreWrittenIntoTheDeviceMode)
{
    prd_devmode out = {};
    on_sheet([&](psui_sheet *s) {
        // Choices are looked up by their shown text, since the position of a paper or tray depends
        // on the data file. Changing the paper asks the sheet to redraw its items, while the deck
        // option on the device sheet answers CPSUICB_ACTION_NONE.
        EXPECT_EQ(psui_select(s, PUI_PAPER_SIZE, position(s, PUI_PAPER_SIZE, "A3")), CPSUICB_ACTION_OPTIF_CHANGED);
        psui_select(s, PUI_PAPER_TYPE, position(s, PUI_PAPER_TYPE, "Special paper"));
        psui_select(s, PUI_SOURCE, position(s, PUI_SOURCE, "Cassette 2"));
        // The limit takes effect on selection, not on apply: 5000 already reads 999 in the check
        // below.
        psui_select(s, PUI_COPIES, 5000);  // above the file's maximum
        psui_select(s, PUI_ORIENTATION, 1);
        psui_select(s, PUI_DUPLEX, 1);
        psui_select(s, PUI_COLOR_MODE, 1);
        psui_select(s, PUI_MONITOR, 2);
        psui_select(s, PUI_YELLOW, 20);
        psui_select(s, PUI_SCALING, 150);
        EXPECT_EQ(psui_item(s, PUI_COPIES)->Sel, 999);
        EXPECT_EQ(psui_item(s, PUI_IMAGEABLE)->Sel, 1);  // two-sided chose symmetric margins
        EXPECT_EQ(psui_apply(s), CPSUICB_ACTION_ITEMS_APPLIED);
    });
    ASSERT_EQ(document_sheet(&out), IDOK);
    // An empty list shows that this mix of choices raised no conflict, so the values below are the
    // user's own and not corrections.
    EXPECT_TRUE(w32_msgbox_shown().empty());
    // The buffer started zeroed, so the header sizes also prove that the whole device mode was
    // written.
    EXPECT_EQ(out.pub.dmSize, 220);
    EXPECT_EQ(out.pub.dmDriverExtra, PRD_DRIVER_EXTRA);
    EXPECT_EQ(out.pub.dmPaperSize, DMPAPER_A3);
    EXPECT_EQ(narrow(out.pub.dmFormName, CCHFORMNAME), "A3");
    // DM_PAPERLENGTH is in the mask but not in the expected value: a listed paper is given by name
    // and number, and a leftover length bit would mark it as a custom size too.
    EXPECT_EQ(out.pub.dmFields & (DM_PAPERSIZE | DM_FORMNAME | DM_PAPERLENGTH), DM_PAPERSIZE | DM_FORMNAME);
    EXPECT_EQ((int)out.pub.dmMediaType, 258);
    // Bin numbers do not follow the cassette numbers. Cassette 2 is bin 3 and Cassette 3 is bin 2,
    // yet the settings text below names this same tray as input_tray 2.
    EXPECT_EQ(out.pub.dmDefaultSource, 3);
    EXPECT_EQ(out.pub.dmCopies, 999);
    EXPECT_EQ(out.pub.dmOrientation, 2);
    // The list counts from 0 and dmDuplex from 1, so choice 1 becomes 2, the long edge, which the
    // settings text spells as "long".
    EXPECT_EQ(out.pub.dmDuplex, 2);
    EXPECT_EQ(out.priv.symmetric_margins, 1);
    EXPECT_EQ(out.pub.dmColor, DMCOLOR_MONOCHROME);
    EXPECT_EQ(out.priv.color_mode, 1);
    EXPECT_EQ(out.priv.monitor_gamma, 14);
    EXPECT_EQ(out.priv.balance_yellow, 20);
    EXPECT_EQ(out.pub.dmScale, 150);
    // Without private scaling the factor goes into both halves of the device mode and DM_SCALE
    // marks the public one as valid. PrivateScaling below checks the other arrangement.
    EXPECT_EQ(out.priv.scale_percent, 150);
    EXPECT_TRUE(out.pub.dmFields & DM_SCALE);
    // The colour names follow the colour items; the settings text says what the copier gets.
    EXPECT_STREQ(out.priv.color_map_name, "[pf]zlv14PM.csc");
    EXPECT_STREQ(out.priv.color_space_name, "RGB_709_14");
    // The text is built from the finished device mode, so these lines show that the choices reach
    // the copier's commands and not just the structure.
    std::string t = text_of(out);
    for (const char *line : {"\"num_copies\", 999", "\"duplex\", \"long\"", "\"input_tray\", 2", "\"toner_mask\", 8",
                             "\"media_type\", \"special\"", "\"color_balance_y\", 20"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
}

TEST_F(DocSheet, RevertPutsBackWhatTheSheetOpenedWith)
{
    prd_devmode in = defaults();
    // Three copies differ from the default of one, so the checks can tell a return to the opening
    // values from a return to the defaults.
    in.pub.dmCopies = 3;
    prd_devmode out = {};
    on_sheet([&](psui_sheet *s) {
        psui_select(s, PUI_PAPER_SIZE, position(s, PUI_PAPER_SIZE, "A3"));
        psui_select(s, PUI_COPIES, 12);
        psui_select(s, PUI_REVERSE, 1);
        EXPECT_EQ(psui_revert(s), CPSUICB_ACTION_OPTIF_CHANGED);
        EXPECT_EQ(chosen(s, PUI_PAPER_SIZE), "Letter");
        EXPECT_EQ(psui_item(s, PUI_COPIES)->Sel, 3);
        // The item and the context's device mode are separate copies of a setting. Revert has to
        // put back both, or the apply that follows would write out the abandoned value.
        EXPECT_EQ(context_of(s)->dm.priv.reverse_order, 0);
        psui_apply(s);
    });
    ASSERT_EQ(document_sheet(&out, &in), IDOK);
    EXPECT_EQ(out.pub.dmPaperSize, DMPAPER_LETTER);
    EXPECT_EQ(out.pub.dmCopies, 3);
}

TEST_F(DocSheet, CancelLeavesTheOutputAlone)
{
    prd_devmode out = {};
    on_sheet([&](psui_sheet *s) {
        psui_select(s, PUI_COPIES, 4);
        psui_close(s);
    });
    EXPECT_EQ(document_sheet(&out), IDCANCEL);
    // dmSize is still 0 from the initialiser, so a cancelled sheet has not even begun to fill the
    // caller's buffer.
    EXPECT_EQ(out.pub.dmSize, 0);
}

TEST_F(DocSheet, ButtonsRestoreTheirPagesDefaults)
{
    // Settings of three pages start away from their defaults, so a button that went back to the
    // opening values, as revert does, would fail here.
    prd_devmode in = defaults();
    in.pub.dmCopies = 9;
    in.pub.dmOrientation = 2;
    in.pub.dmDuplex = 2;
    in.priv.color_mode = 2;
    in.priv.balance_cyan = 30;
    in.priv.shift_front_vertical = 55;
    prd_devmode out = {};
    on_sheet([&](psui_sheet *s) {
        pui_context *c = context_of(s);
        ASSERT_EQ(psui_activate(s, PUI_PAGE_GRAPHICS), 1);
        psui_select(s, PUI_YELLOW, 12);
        // The page's edit control follows the item at once, both for a selection and for the
        // defaults button below.
        EXPECT_EQ(control_text(psui_page(s, PUI_PAGE_GRAPHICS), 5007), "12");
        EXPECT_EQ(psui_push(s, PUI_GRAPHICS_DEFAULTS), CPSUICB_ACTION_OPTIF_CHANGED);
        for (int id : {PUI_COLOR_MODE, PUI_MATCHING, PUI_PRIORITY, PUI_YELLOW, PUI_CYAN})
            EXPECT_EQ(psui_item(s, id)->Sel, 0) << id;
        // The monitor's default is the second choice, not the first. It stands for gamma 1.8 and
        // comes out as monitor_gamma 18 below.
        EXPECT_EQ(psui_item(s, PUI_MONITOR)->Sel, 1);
        EXPECT_EQ(control_text(psui_page(s, PUI_PAGE_GRAPHICS), 5007), "0");
        psui_push(s, PUI_PAPER_DEFAULTS);
        EXPECT_EQ(psui_item(s, PUI_COPIES)->Sel, 1);
        EXPECT_EQ(psui_item(s, PUI_ORIENTATION)->Sel, 0);
        EXPECT_EQ(chosen(s, PUI_PAPER_SIZE), "Letter");
        psui_push(s, PUI_FINISHING_DEFAULTS);
        EXPECT_EQ(psui_item(s, PUI_DUPLEX)->Sel, 0);
        // The shift is checked in the context's device mode and in the page's control, where it is
        // shown as a length in the user's unit.
        EXPECT_EQ(c->dm.priv.shift_front_vertical, 0);
        EXPECT_EQ(control_text(psui_page(s, PUI_PAGE_FINISHING), 3052), "0.00");  // inches: not a metric user
        psui_apply(s);
    });
    ASSERT_EQ(document_sheet(&out, &in), IDOK);
    EXPECT_EQ(out.pub.dmCopies, 1);
    EXPECT_EQ(out.pub.dmOrientation, 1);
    EXPECT_EQ(out.pub.dmDuplex, 1);
    EXPECT_EQ(out.priv.color_mode, 0);
    EXPECT_EQ(out.priv.monitor_gamma, 18);
    EXPECT_EQ(out.priv.balance_cyan, 0);
}

TEST_F(DocSheet, WithoutPermissionNothingIsTaken)
{
    prd_devmode out = {};
    // The header is filled in by hand to add DM_NOPERMISSION to the prompt and output flags.
    DOCUMENTPROPERTYHEADER h = {sizeof h, 0, printer, (LPWSTR)name.c_str(), nullptr, &out.pub, sizeof out,
                                DM_PROMPT | DM_OUT_BUFFER | DM_NOPERMISSION};
    on_sheet([&](psui_sheet *s) {
        EXPECT_FALSE(psui_description(s)->Flags & CPSUIF_UPDATE_PERMISSION);
        // The change is refused at the selection itself, and the context keeps its single copy;
        // apply then has nothing to take and the caller gets a cancel.
        EXPECT_EQ(psui_select(s, PUI_COPIES, 5), CPSUICB_ACTION_NONE);
        EXPECT_EQ(context_of(s)->dm.pub.dmCopies, 1);
        EXPECT_EQ(psui_apply(s), CPSUICB_ACTION_NONE);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(psui_page(s, PUI_PAGE_PAPER), 2082)));
    });
    EXPECT_EQ(pui_show_common_sheet(nullptr, DrvDocumentPropertySheets, (LPARAM)&h), CPSUI_CANCEL);
}

// With private scaling: pages per sheet and scaling exclude each other.
class PrivateScaling : public DocSheet {
protected:
    // The flags entry is written out whole, because the given text takes the place of the old
    // value. The tests below need 1, 2 and 4 pages per sheet to be on the list.
    std::string source() override
    {
        return with(with(default_source(), "flags", "duplex|manual_feed|manual_duplex_ok|private_scaling"),
                    "nup_mask", "0x000B");
    }
};

TEST_F(PrivateScaling, PagesPerSheetAndScalingExcludeEachOther)
{
    prd_devmode out = {};
    on_sheet([&](psui_sheet *s) {
        pui_context *c = context_of(s);
        // Position 0 is one page per sheet, so a usable choice of four has to lie above it.
        int four = position(s, PUI_NUP, "4");
        ASSERT_GT(four, 0);
        psui_select(s, PUI_SCALING, 150);
        psui_select(s, PUI_NUP, four);
        // The later choice wins. Choosing four pages puts scaling back to 100, and choosing 150
        // percent next puts the sheet back to one page; item and device mode change together both
        // times.
        EXPECT_EQ(psui_item(s, PUI_SCALING)->Sel, 100);
        EXPECT_EQ(c->dm.priv.pages_per_sheet, 4);
        EXPECT_EQ(c->dm.priv.scale_percent, 100);
        psui_select(s, PUI_SCALING, 150);
        EXPECT_EQ(psui_item(s, PUI_NUP)->Sel, 0);
        EXPECT_EQ(c->dm.priv.pages_per_sheet, 1);
        // The same through the Layout page's combo box, with its picture.
        HWND layout = psui_page(s, PUI_PAGE_LAYOUT);
        // Enters from the other side: the control changes first, and the item, the scaling field
        // and the picture have to follow.
        w32_dialog_select(layout, 4012, four);
        EXPECT_EQ(psui_item(s, PUI_NUP)->Sel, four);
        EXPECT_EQ(psui_item(s, PUI_SCALING)->Sel, 100);
        EXPECT_EQ(control_text(layout, 4032), "100");
        EXPECT_EQ(control_text(layout, 4013), "#70");
        EXPECT_EQ(control_picture(layout, 4013), 70u);
        // A digit typed into the combo box chooses by the digit.
        psui_select(s, PUI_SCALING, 150);
        HWND combo = GetDlgItem(layout, 4012);
        // By default a dialog keeps arrow keys and characters for moving between controls. The
        // combo box has to ask for them or typed digits would not reach it.
        EXPECT_EQ(pui_nup_combo(combo, WM_GETDLGCODE, 0, 0), DLGC_WANTARROWS | DLGC_WANTCHARS);
        // The digit is the number of pages, not the position: '2' selects entry 1 and '1' selects
        // entry 0.
        pui_nup_combo(combo, WM_CHAR, '2', 0);
        EXPECT_EQ(psui_item(s, PUI_NUP)->Sel, 1);
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 1);
        EXPECT_EQ(psui_item(s, PUI_SCALING)->Sel, 100);
        pui_nup_combo(combo, WM_CHAR, '9', 0);  // beyond this file's list: nothing
        EXPECT_EQ(psui_item(s, PUI_NUP)->Sel, 1);
        pui_nup_combo(combo, WM_CHAR, '1', 0);
        EXPECT_EQ(psui_item(s, PUI_NUP)->Sel, 0);
        psui_select(s, PUI_SCALING, 150);
        psui_apply(s);
    });
    ASSERT_EQ(document_sheet(&out), IDOK);
    EXPECT_EQ(out.priv.scale_percent, 150);
    // With private scaling the factor travels in the private part alone. DM_SCALE stays clear, so
    // the public part announces no scaling of its own.
    EXPECT_FALSE(out.pub.dmFields & DM_SCALE);
}

TEST_F(DocSheet, ConflictsAreAskedAboutAndCorrected)
{
    prd_devmode out = {};
    // The answers are queued before the sheet runs, since the question comes up inside psui_apply.
    w32_msgbox_script({IDYES});
    on_sheet([&](psui_sheet *s) {
        psui_select(s, PUI_PAPER_SIZE, position(s, PUI_PAPER_SIZE, "Legal"));
        psui_select(s, PUI_PAPER_TYPE, position(s, PUI_PAPER_TYPE, "Transparency"));
        EXPECT_EQ(psui_apply(s), CPSUICB_ACTION_ITEMS_APPLIED);
        int letter = position(s, PUI_PAPER_SIZE, "Letter");
        EXPECT_EQ(psui_item(s, PUI_PAPER_SIZE)->Sel, letter);
        // A correction made by the check has to reach the page's combo box as well as the item, or
        // the user would see the old paper.
        EXPECT_EQ(SendDlgItemMessageA(psui_page(s, PUI_PAGE_PAPER), 2012, CB_GETCURSEL, 0, 0), letter);
    });
    ASSERT_EQ(document_sheet(&out), IDOK);
    auto shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Transparencies are only available in Letter.\nContinue with \"Letter\" selected?");
    EXPECT_EQ(shown[0].caption, "Copier");
    EXPECT_EQ(shown[0].type, MB_TASKMODAL | MB_ICONERROR | MB_YESNO);
    EXPECT_EQ(out.pub.dmPaperSize, DMPAPER_LETTER);
    // Only the paper gives way: the medium that caused the conflict is kept.
    EXPECT_EQ((int)out.pub.dmMediaType, DMMEDIA_TRANSPARENCY);
}

TEST_F(DocSheet, TwoCorrectionsInOneApplyAndARefusal)
{
    // A paper without trays printed on both sides: one-sided first, then the manual feed.
    prd_devmode out = {};
    w32_msgbox_script({IDYES, IDYES});
    on_sheet([&](psui_sheet *s) {
        psui_select(s, PUI_PAPER_SIZE, position(s, PUI_PAPER_SIZE, "12x18"));
        psui_select(s, PUI_DUPLEX, 1);
        EXPECT_EQ(psui_apply(s), CPSUICB_ACTION_ITEMS_APPLIED);
        EXPECT_EQ(psui_item(s, PUI_DUPLEX)->Sel, 0);
        // Choosing two-sided had switched on symmetric margins, so the correction to one-sided has
        // to take them back too.
        EXPECT_EQ(psui_item(s, PUI_IMAGEABLE)->Sel, 0);
        EXPECT_EQ(chosen(s, PUI_SOURCE), "Manual feed");
        HWND fin = psui_page(s, PUI_PAGE_FINISHING);
        EXPECT_EQ(IsDlgButtonChecked(fin, 3012), BST_CHECKED);
        EXPECT_EQ(IsDlgButtonChecked(fin, 3014), BST_UNCHECKED);
        // Manual feed is the second source on the list, hence position 1.
        EXPECT_EQ(SendDlgItemMessageA(psui_page(s, PUI_PAGE_PAPER), 2032, CB_GETCURSEL, 0, 0), 1);
    });
    ASSERT_EQ(document_sheet(&out), IDOK);
    // Two questions for one apply: after the first correction the checks go on and find the
    // missing tray.
    EXPECT_EQ(w32_msgbox_shown().size(), 2u);
    EXPECT_EQ(out.pub.dmDuplex, 1);
    EXPECT_EQ(out.pub.dmDefaultSource, DMBIN_MANUAL);
    EXPECT_EQ(out.priv.symmetric_margins, 0);

    // No: the sheet is not applied and the caller gets nothing.
    prd_devmode refused = {};
    // The first half's two messages and answers must not carry over into the refusal.
    w32_msgbox_reset();
    w32_msgbox_script({IDNO});
    on_sheet([&](psui_sheet *s) {
        psui_select(s, PUI_PAPER_SIZE, position(s, PUI_PAPER_SIZE, "12x18"));
        psui_select(s, PUI_DUPLEX, 2);
        EXPECT_EQ(psui_apply(s), CPSUICB_ACTION_NO_APPLY_EXIT);
        // After No the conflicting choice stays on the sheet, so the user can settle it by hand.
        EXPECT_EQ(psui_item(s, PUI_DUPLEX)->Sel, 2);
        psui_close(s);
    });
    EXPECT_EQ(document_sheet(&refused), IDCANCEL);
    EXPECT_EQ(refused.pub.dmSize, 0);
}

TEST_F(DocSheet, LeavingAPageChecksItsGroups)
{
    prd_devmode out = {};
    // The same question comes twice: No answers the first attempt to leave the page, Yes the
    // second.
    w32_msgbox_script({IDNO, IDYES});
    on_sheet([&](psui_sheet *s) {
        ASSERT_EQ(psui_activate(s, PUI_PAGE_LAYOUT), 1);
        psui_select(s, PUI_SCALING, 5);
        EXPECT_EQ(psui_activate(s, PUI_PAGE_PAPER), 0);  // No keeps the user on the page
        EXPECT_EQ(psui_item(s, PUI_SCALING)->Sel, 5);
        EXPECT_EQ(psui_activate(s, PUI_PAGE_PAPER), 1);
        // The nearest allowed value to 5 is the lower limit, 10.
        EXPECT_EQ(psui_item(s, PUI_SCALING)->Sel, 10);
        // The Paper page does not check scaling.
        psui_select(s, PUI_SCALING, 2000);
        EXPECT_EQ(psui_activate(s, PUI_PAGE_FINISHING), 1);
        psui_close(s);
    });
    document_sheet(&out);
    auto shown = w32_msgbox_shown();
    // Still two messages: 2000 is out of range as well, but leaving the Paper page raised no third
    // one.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text,
              "Scaling factor can only be in the range 10%-1000%.\nContinue with the nearest allowed scaling factor?");
}

} // namespace
