// The document sheet read and driven through its controls, as a user sees and uses it: every
// item's title, radio button, check box and number filled by the sheet's library in each of the
// six languages, each page's caption and size, no label left blank, and clicks and typing on the
// controls reaching the device mode.
#include <string>
#include <vector>

#include "tests/pfzlv/sheets/sheet_fixture.h"

namespace {

// Controls bound to items and the string each shows (the item's name or its state's name).
struct bound {
    UINT page;
    int control;
    UINT string;
};
const bound bound_texts[] = {
    {PUI_PAGE_PAPER, 2011, 2501},     {PUI_PAGE_PAPER, 2021, 2502},     {PUI_PAGE_PAPER, 2031, 2503},
    {PUI_PAGE_PAPER, 2041, 2504},     {PUI_PAGE_PAPER, 2061, 2509},     {PUI_PAGE_PAPER, 2062, 2510},
    {PUI_PAGE_PAPER, 2064, 2511},     {PUI_PAGE_PAPER, 2072, 2512},     {PUI_PAGE_PAPER, 2082, 2514},
    {PUI_PAGE_FINISHING, 3012, 3502}, {PUI_PAGE_FINISHING, 3014, 3503}, {PUI_PAGE_FINISHING, 3016, 3504},
    {PUI_PAGE_FINISHING, 3021, 3506}, {PUI_PAGE_FINISHING, 3022, 3507}, {PUI_PAGE_FINISHING, 3024, 3508},
    {PUI_PAGE_FINISHING, 3081, 3513}, {PUI_PAGE_FINISHING, 3082, 3514}, {PUI_PAGE_FINISHING, 3084, 3515},
    {PUI_PAGE_LAYOUT, 4022, 4503},    {PUI_PAGE_LAYOUT, 4052, 4506},    {PUI_PAGE_GRAPHICS, 5016, 5502},
    {PUI_PAGE_GRAPHICS, 5021, 5506},  {PUI_PAGE_GRAPHICS, 5031, 5510},  {PUI_PAGE_GRAPHICS, 5041, 5514},
    {PUI_PAGE_GRAPHICS, 5092, 5523},  {PUI_PAGE_FONTS, 6012, 6502},     {PUI_PAGE_FONTS, 6014, 6504},
    {PUI_PAGE_FONTS, 6016, 6506},
};
const UINT pages[] = {PUI_PAGE_PAPER, PUI_PAGE_FINISHING, PUI_PAGE_LAYOUT, PUI_PAGE_GRAPHICS, PUI_PAGE_FONTS};
const UINT tabs[] = {2500, 3500, 4500, 5500, 6500};

// Controls that show no text of their own: pictures, the unlabelled button, numbers' arrows and
// the bars, the value texts and edits (checked for their values where they have one).
bool textless(const w32_control_view &c)
{
    return c.cls != "STATIC" && c.cls != "BUTTON" ? true
           : (c.style & BS_TYPEMASK) == BS_OWNERDRAW && c.cls == "BUTTON" ? true
           : c.cls == "STATIC" && (c.style & SS_TYPEMASK) == SS_BITMAP;
}

class SheetControls : public sheet_test {
protected:
    void TearDown() override
    {
        english_again();
        sheet_test::TearDown();
    }
    std::string str(UINT id) { return ansi(w32_string_utf8(module, id, 0)); }
};

TEST_F(SheetControls, EveryPageReadsRightInEachLanguage)
{
    const struct {
        LANGID lang;
        UINT acp;
    } langs[] = {{W32_LANG_EN, 1252}, {W32_LANG_DE, 1252}, {W32_LANG_FR, 1252},
                 {W32_LANG_ES, 1252}, {W32_LANG_IT, 1252}, {W32_LANG_JA, 932}};
    w32_set_user_language(0);
    for (const auto &l : langs) {
        SCOPED_TRACE(l.lang);
        ASSERT_EQ(w32_set_machine_language(l.lang), ERROR_SUCCESS);
        w32_set_acp(l.acp);
        on_sheet([&](psui_sheet *s) {
            for (size_t i = 0; i < std::size(pages); i++) {
                w32_dialog_view v;
                ASSERT_TRUE(w32_dialog_view_of(psui_page(s, pages[i]), &v));
                SCOPED_TRACE(pages[i]);
                EXPECT_EQ(v.caption, str(tabs[i]));
                EXPECT_EQ(v.width, 252);
                EXPECT_EQ(v.height, 216);
                for (const w32_control_view &c : v.controls) {
                    EXPECT_GT(c.w, 0) << c.id << " has no place";
                    EXPECT_LE(c.x + c.w, 252) << c.id;
                    EXPECT_LE(c.y + c.h, 216) << c.id;
                    if (!textless(c)) {
                        EXPECT_NE(c.text, "") << c.id << " is a blank label";
                    }
                }
            }
            for (const bound &b : bound_texts)
                EXPECT_EQ(control_text(psui_page(s, b.page), b.control), str(b.string)) << b.control;
            // The numbers and states from the device mode of defaults.
            HWND paper = psui_page(s, PUI_PAGE_PAPER), layout = psui_page(s, PUI_PAGE_LAYOUT);
            EXPECT_EQ(control_text(paper, 2052), "1");
            EXPECT_EQ(control_text(layout, 4032), "100");
            EXPECT_EQ(IsDlgButtonChecked(paper, 2062), BST_CHECKED);
            EXPECT_EQ(IsDlgButtonChecked(paper, 2064), BST_UNCHECKED);
            EXPECT_EQ(IsDlgButtonChecked(psui_page(s, PUI_PAGE_FINISHING), 3012), BST_CHECKED);
            EXPECT_EQ(IsDlgButtonChecked(layout, 4022), BST_UNCHECKED);
            EXPECT_EQ(IsDlgButtonChecked(psui_page(s, PUI_PAGE_FONTS), 6012), BST_CHECKED);
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(psui_page(s, PUI_PAGE_FONTS), 6014)));
            psui_close(s);
        });
        prd_devmode out = {};
        document_sheet(&out);
    }
}

// The default machine has no colour balance; the bars show the item's range and value all the same.
TEST_F(SheetControls, NumbersAndBarsFollowTheItems)
{
    on_sheet([&](psui_sheet *s) {
        HWND layout = psui_page(s, PUI_PAGE_LAYOUT), graphics = psui_page(s, PUI_PAGE_GRAPHICS);
        w32_dialog_view v;
        ASSERT_TRUE(w32_dialog_view_of(layout, &v));
        const w32_control_view *arrows = w32_view_control(v, 4033);
        ASSERT_NE(arrows, nullptr);
        EXPECT_EQ(arrows->lo, 10);
        EXPECT_EQ(arrows->hi, 1000);
        EXPECT_EQ(arrows->pos, 100);
        ASSERT_TRUE(w32_dialog_view_of(graphics, &v));
        const w32_control_view *bar = w32_view_control(v, 5052);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->lo, -50);
        EXPECT_EQ(bar->hi, 50);
        EXPECT_EQ(bar->pos, 0);
        // Pushing Restore Defaults on the Layout page puts a typed scale back in the edit.
        w32_dialog_type(layout, 4032, "150");
        EXPECT_EQ(psui_item(s, PUI_SCALING)->Sel, 150);
        w32_dialog_click(layout, 4042);
        EXPECT_EQ(control_text(layout, 4032), "100");
        psui_close(s);
    });
    prd_devmode out = {};
    document_sheet(&out);
}

TEST_F(SheetControls, ClicksAndTypingReachTheDeviceMode)
{
    int about_before = w32_dialog_opened_count();
    on_sheet([&](psui_sheet *s) {
        HWND paper = psui_page(s, PUI_PAGE_PAPER), fin = psui_page(s, PUI_PAGE_FINISHING);
        HWND layout = psui_page(s, PUI_PAGE_LAYOUT), graphics = psui_page(s, PUI_PAGE_GRAPHICS);
        w32_dialog_click(paper, 2064);
        EXPECT_EQ(IsDlgButtonChecked(paper, 2062), BST_UNCHECKED);
        EXPECT_EQ(IsDlgButtonChecked(paper, 2064), BST_CHECKED);
        w32_dialog_type(paper, 2052, "3");
        w32_dialog_type(paper, 2052, "");      // not a number: the item keeps 3
        EXPECT_EQ(psui_item(s, PUI_COPIES)->Sel, 3);
        w32_dialog_type(paper, 2052, "3");
        w32_dialog_click(paper, 2072);         // About: one box
        ASSERT_TRUE(psui_activate(s, PUI_PAGE_FINISHING));
        w32_dialog_click(fin, 3014);           // long-edge binding selects symmetric margins
        EXPECT_EQ(IsDlgButtonChecked(fin, 3084), BST_CHECKED);
        EXPECT_EQ(IsDlgButtonChecked(fin, 3082), BST_UNCHECKED);
        ASSERT_TRUE(psui_activate(s, PUI_PAGE_LAYOUT));
        w32_dialog_click(layout, 4022);
        EXPECT_EQ(IsDlgButtonChecked(layout, 4022), BST_CHECKED);
        ASSERT_TRUE(psui_activate(s, PUI_PAGE_GRAPHICS));
        w32_dialog_select(graphics, 5017, 1);  // Grayscale
        EXPECT_EQ(psui_apply(s), CPSUICB_ACTION_ITEMS_APPLIED);
        psui_close(s);
    });
    prd_devmode out = {};
    ASSERT_EQ(document_sheet(&out), IDOK);
    EXPECT_EQ(w32_dialog_opened_count(), about_before + 1);
    EXPECT_EQ(out.pub.dmOrientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(out.pub.dmCopies, 3);
    EXPECT_EQ(out.pub.dmDuplex, 2);
    EXPECT_EQ(out.priv.symmetric_margins, 1);
    EXPECT_EQ(out.priv.reverse_order, 1);
    EXPECT_EQ(out.pub.dmColor, 1);
}

}  // namespace
