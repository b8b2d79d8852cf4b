// The scanner's dialogs as a person sees them on a first run in US English: the main dialog, the
// Advanced Settings dialog, the About box and the copier-status box, drawn and compared with
// reviewed pictures (tests/qscan/pictures; PF_PICTURES=DIR writes the pictures drawn now).
#include "platform/win32/w32_clock.h"
#include "qscan/qs_watch.h"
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

// The box the status watcher shows while the copier is out of toner during a scan (the watcher
// polls on the virtual clock; its window is read while it sleeps), then the copier ready again.
TEST(QscanPictures, StatusBoxLooksAsReviewed)
{
    w32_clock_use_virtual(0);
    qscan_app a;
    a.scan(2, 0, "1.00", "1.00");
    a.lib.set_status("printer-mode: ready\noperator-detail: no-toner\n");
    int polls = status_watch_polls();
    std::string verdict = "not shown";
    a.lib.during_render = [&] {
        ASSERT_TRUE(pf_until([&] { return status_watch_polls() > polls; }, 10));
        qs_status_box box = qs_status_box_state();
        ASSERT_TRUE(box.shown);
        verdict = verdict_of(box.window, "status-en.png");
        a.lib.set_status("printer-mode: ready\n");
        ASSERT_EQ(w32_clock_wait_blocked(1), 1);
        w32_clock_advance(300);
        ASSERT_TRUE(pf_until([] { return !qs_status_box_state().shown; }, 10));
    };
    TW_HANDLE h = nullptr;
    EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_XFERDONE);
    if (h)
        GlobalFree(h);
    w32_clock_use_real();
    EXPECT_EQ(verdict, "");
}

struct release_fonts : ::testing::Environment {
    void TearDown() override { dlg_cairo::release_fonts(); }
};
::testing::Environment *const fonts = ::testing::AddGlobalTestEnvironment(new release_fonts);

}  // namespace
