// The scanner's dialogs as a person sees them on a first run in US English: the main dialog, the
// Advanced Settings dialog and the About box, drawn and compared with reviewed pictures
// (tests/qscan/pictures; PF_PICTURES=DIR writes the pictures drawn now).
#include "qscan_rig.h"
#include "tests/support/pf_test.h"
#include "tools/pfdialogs/dlg_cairo.h"

namespace {

std::string verdict_of(HWND dlg, const char *name)
{
    w32_dialog_view v;
    if (!w32_dialog_view_of(dlg, &v))
        return std::string(name) + ": no dialog";
    cairo_surface_t *s = dlg_cairo::picture(&v, nullptr);
    std::string verdict =
        dlg_cairo::compare_with(s, pf_source_path((std::string("tests/qscan/pictures/") + name).c_str()));
    cairo_surface_destroy(s);
    return verdict;
}

struct seen {
    std::vector<std::string> verdicts;
};

// The Advanced dialog as it opens; its About button; the About box as it opens.
void watch(HWND dlg, const w32_msgbox_record *, void *ctx)
{
    w32_dialog_view v;
    if (dlg && w32_dialog_view_of(dlg, &v))
        ((seen *)ctx)->verdicts.push_back(verdict_of(dlg, v.template_id == 116 ? "advanced-en.png" : "about-en.png"));
}
void user(HWND dlg, void *)
{
    w32_dialog_view v;
    if (w32_dialog_view_of(dlg, &v) && v.template_id == 116)
        w32_dialog_click(dlg, 6);
    w32_dialog_click(dlg, IDCANCEL);
    w32_dialog_click(dlg, IDOK);
}

TEST(QscanPictures, DialogsLookAsReviewed)
{
    qscan_app a;
    a.open();
    a.enable(1);
    HWND d = qs_job.dialog;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(verdict_of(d, "main-en.png"), "");
    seen s;
    w32_dialog_set_watcher(watch, &s);
    w32_dialog_set_runner(user, nullptr);
    w32_dialog_click(d, 8);
    w32_dialog_set_runner(nullptr, nullptr);
    w32_dialog_set_watcher(nullptr, nullptr);
    ASSERT_EQ(s.verdicts.size(), 2u);
    for (const std::string &v : s.verdicts)
        EXPECT_EQ(v, "");
}

struct release_fonts : ::testing::Environment {
    void TearDown() override { dlg_cairo::release_fonts(); }
};
::testing::Environment *const fonts = ::testing::AddGlobalTestEnvironment(new release_fonts);

}  // namespace
