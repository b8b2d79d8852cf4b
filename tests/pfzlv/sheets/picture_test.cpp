// The driver's dialogs as a person sees them: each page of the document sheet, the about box and
// a constraint box drawn and compared with reviewed pictures (tests/pfzlv/sheets/pictures; set
// PF_PICTURES=DIR to get the pictures drawn now, to look at before taking them as the new ones).
// A label left blank or a control out of its place changes the picture.
#include <string>

#include "tests/pfzlv/sheets/sheet_fixture.h"
#include "tools/pfdialogs/dlg_cairo.h"

namespace {

std::string reference(const std::string &name) { return pf_source_path(("tests/pfzlv/sheets/pictures/" + name).c_str()); }

std::string verdict_of(HWND dlg, const std::string &name)
{
    w32_dialog_view v;
    if (!w32_dialog_view_of(dlg, &v))
        return name + ": no dialog";
    cairo_surface_t *s = dlg_cairo::picture(&v, nullptr);
    std::string verdict = dlg_cairo::compare_with(s, reference(name));
    cairo_surface_destroy(s);
    return verdict;
}

struct seen {
    std::vector<std::string> verdicts;
};

// The about box as it opens, and the constraint box as it is shown.
void watch(HWND dlg, const w32_msgbox_record *box, void *ctx)
{
    auto *s = (seen *)ctx;
    if (dlg) {
        s->verdicts.push_back(verdict_of(dlg, "about-en.png"));
        return;
    }
    cairo_surface_t *p = dlg_cairo::picture(nullptr, box);
    s->verdicts.push_back(dlg_cairo::compare_with(p, reference("scaling-box-en.png")));
    cairo_surface_destroy(p);
}

class SheetPictures : public sheet_test {
protected:
    void TearDown() override
    {
        w32_dialog_set_watcher(nullptr, nullptr);
        english_again();
        sheet_test::TearDown();
    }
};

TEST_F(SheetPictures, PagesAboutBoxAndConstraintBoxLookAsReviewed)
{
    seen s;
    w32_dialog_set_watcher(watch, &s);
    on_sheet([&](psui_sheet *sheet) {
        const struct {
            UINT page;
            const char *name;
        } pages[] = {{PUI_PAGE_PAPER, "paper-en.png"},       {PUI_PAGE_FINISHING, "finishing-en.png"},
                     {PUI_PAGE_LAYOUT, "layout-en.png"},     {PUI_PAGE_GRAPHICS, "graphics-en.png"},
                     {PUI_PAGE_FONTS, "fonts-en.png"}};
        for (const auto &p : pages)
            s.verdicts.push_back(verdict_of(psui_page(sheet, p.page), p.name));
        w32_dialog_click(psui_page(sheet, PUI_PAGE_PAPER), 2072);
        ASSERT_TRUE(psui_activate(sheet, PUI_PAGE_LAYOUT));
        w32_msgbox_script({IDNO});
        w32_dialog_type(psui_page(sheet, PUI_PAGE_LAYOUT), 4032, "5");
        EXPECT_FALSE(psui_activate(sheet, PUI_PAGE_PAPER));
        psui_close(sheet);
    });
    prd_devmode out = {};
    document_sheet(&out);
    ASSERT_EQ(s.verdicts.size(), 7u);
    for (const std::string &v : s.verdicts)
        EXPECT_EQ(v, "");
}

// The previews follow the user's choices: long-edge binding on the Finishing page, four pages per
// sheet on the Layout page (a wrong picture, or none, changes the page).
TEST_F(SheetPictures, PreviewsFollowTheChoices)
{
    std::vector<std::string> verdicts;
    on_sheet([&](psui_sheet *sheet) {
        HWND fin = psui_page(sheet, PUI_PAGE_FINISHING), layout = psui_page(sheet, PUI_PAGE_LAYOUT);
        w32_dialog_click(fin, 3014);
        verdicts.push_back(verdict_of(fin, "finishing-long-edge-en.png"));
        w32_dialog_select(layout, 4012, 2);
        verdicts.push_back(verdict_of(layout, "layout-four-en.png"));
        psui_close(sheet);
    });
    prd_devmode out = {};
    document_sheet(&out);
    ASSERT_EQ(verdicts.size(), 2u);
    for (const std::string &v : verdicts)
        EXPECT_EQ(v, "");
}

// A Japanese page: the texts in the Japanese face, access keys after the words.
TEST_F(SheetPictures, JapanesePageLooksAsReviewed)
{
    w32_set_user_language(W32_LANG_JA);
    w32_set_acp(932);
    std::string verdict = "not shown";
    on_sheet([&](psui_sheet *sheet) {
        verdict = verdict_of(psui_page(sheet, PUI_PAGE_PAPER), "paper-ja.png");
        psui_close(sheet);
    });
    prd_devmode out = {};
    document_sheet(&out);
    EXPECT_EQ(verdict, "");
}

struct release_fonts : ::testing::Environment {
    void TearDown() override { dlg_cairo::release_fonts(); }
};
::testing::Environment *const fonts = ::testing::AddGlobalTestEnvironment(new release_fonts);

}  // namespace
