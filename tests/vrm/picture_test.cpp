// The port monitor as a person sees it, drawn and compared with reviewed pictures
// (tests/vrm/pictures; PF_PICTURES=DIR writes the pictures drawn now, to look at before taking
// them as the new ones): its settings page, its three pages when the status pages are asked for,
// the question ConfigurePort asks when no sheet can be shown, and its own box (the dialog it
// builds) when the copier calls for the operator during a job, in English and in Japanese, and
// for a job that failed to render, and the sub-process's system box when it cannot start.  A
// label left blank or a control out of its place changes the picture.
#include <cstdio>
#include <fstream>

#include "tests/vrm/vrm_rig.h"
#include "vrm/vrm_pages.h"
#include "tools/pfdialogs/dlg_cairo.h"

namespace {

std::string verdict_of(cairo_surface_t *s, const std::string &name)
{
    std::string verdict = dlg_cairo::compare_with(s, pf_source_path(("tests/vrm/pictures/" + name).c_str()));
    cairo_surface_destroy(s);
    return verdict;
}

std::string view_verdict(const w32_dialog_view &v, const std::string &name)
{
    return verdict_of(dlg_cairo::picture(&v, nullptr), name);
}

// The sheet's user: each page as it is shown, then Cancel.
int check_pages(HWND *pages, int count, void *ctx)
{
    auto *verdicts = (std::vector<std::string> *)ctx;
    for (int i = 0; i < count; i++) {
        w32_dialog_view v;
        if (!w32_dialog_view_of(pages[i], &v))
            verdicts->push_back("page " + std::to_string(i) + ": no dialog");
        else
            verdicts->push_back(view_verdict(v, "page-" + std::to_string(v.template_id) + "-en.png"));
    }
    return IDCANCEL;
}

// The question box as it is shown.
void check_box(HWND, const w32_msgbox_record *box, void *ctx)
{
    if (box)
        ((std::vector<std::string> *)ctx)->push_back(verdict_of(dlg_cairo::picture(nullptr, box), "question-en.png"));
}

// In the machine's language (no language of the user's own), English first.
class MonitorPictures : public vrm_rig {
protected:
    void SetUp() override
    {
        w32_set_user_language(0);
        ASSERT_EQ(w32_set_machine_language(W32_LANG_EN), ERROR_SUCCESS);
    }
    void TearDown() override
    {
        w32_set_machine_language(0);
        vrm_rig::TearDown();
    }
};

TEST_F(MonitorPictures, PagesAndTheQuestionLookAsReviewed)
{
    load("[slot0]\ntype=518\n", false);
    // The two modules as installed, with their versions (removed again: the machine is shared).
    struct modules {
        std::vector<std::string> files;
        ~modules()
        {
            for (const std::string &f : files)
                std::remove(f.c_str()), std::remove((f + ".version").c_str());
        }
    } installed;
    for (const char *module : {"C:\\WINDOWS\\SYSTEM32\\VRM.DLL", "C:\\WINDOWS\\SYSTEM32\\PFVRA11.DLL"}) {
        char host[1024];
        ASSERT_TRUE(w32_path_to_host(module, host, sizeof host));
        installed.files.push_back(host);
        std::ofstream(host) << "module";
        ASSERT_TRUE(w32_set_file_version(host, 2, 2, 0, 1));
    }
    std::vector<std::string> verdicts;
    vrm_set_sheet_runner(check_pages, &verdicts);
    EXPECT_TRUE(t().pfnConfigurePort(nullptr, nullptr, (LPWSTR)u"PFA1:"));
    show_status_pages();
    EXPECT_TRUE(t().pfnConfigurePort(nullptr, nullptr, (LPWSTR)u"PFA1:"));
    vrm_set_sheet_runner(nullptr, nullptr);
    w32_dialog_set_watcher(check_box, &verdicts);
    w32_msgbox_script({IDCANCEL});
    EXPECT_TRUE(t().pfnConfigurePort(nullptr, nullptr, (LPWSTR)u"PFA1:"));
    w32_dialog_set_watcher(nullptr, nullptr);
    ASSERT_EQ(verdicts.size(), 5u);   // 136; 139, 137, 138; the question
    for (const std::string &v : verdicts)
        EXPECT_EQ(v, "");
}

// A job on the port and the copier asking for paper: the box the status thread shows, as the
// monitor builds it, in English and then (the machine's language changed) in Japanese.
TEST_F(MonitorPictures, OperatorBoxLooksAsReviewed)
{
    load("[slot0]\ntype=518\n", false);
    HANDLE h = nullptr;
    ASSERT_NO_FATAL_FAILURE(h = paper_call());
    const struct {
        LANGID lang;
        const char *name;
    } cases[] = {{W32_LANG_EN, "operator-en.png"}, {W32_LANG_JA, "operator-ja.png"}};
    for (size_t i = 0; i < std::size(cases); i++) {
        ASSERT_EQ(w32_set_machine_language(cases[i].lang), ERROR_SUCCESS);
        ASSERT_TRUE(player.wait([&] { return player.boxes.size() == i + 1; })) << cases[i].name;
        box_player::box shown = player.shown()[i];
        EXPECT_EQ(view_verdict(vrm_box_view(shown.text.c_str(), shown.title.c_str(), 1, cases[i].lang), cases[i].name),
                  "");
    }
    EXPECT_TRUE(t().pfnClosePort(h));
}

// The box of a job that failed to render: who printed what, the sentence and the detail the
// library's error gives, with OK only.
TEST(MonitorBoxPictures, RenderingErrorBoxLooksAsReviewed)
{
    std::string text = vrm_composition_text("alice", "Quarterly report.doc",
                                            "Automatic duplexing from the stack bypass is not permitted\r");
    EXPECT_EQ(view_verdict(vrm_box_view(text.c_str(), vrm_box_title(0).c_str(), 0, W32_LANG_EN),
                           "rendering-error-en.png"),
              "");
}

// The system box the sub-process shows when the library does not start (string 122, the
// monitor's name as caption, an error icon and OK), in the user's language.
TEST(MonitorBoxPictures, StartFailureBoxLooksAsReviewed)
{
    w32_set_user_language(W32_LANG_DE);
    std::vector<std::string> verdicts;
    w32_dialog_set_watcher([](HWND, const w32_msgbox_record *box, void *ctx) {
        if (box)
            ((std::vector<std::string> *)ctx)->push_back(
                verdict_of(dlg_cairo::picture(nullptr, box), "no-interpreter-de.png"));
    }, &verdicts);
    vrm_start_failure_box(122);
    w32_dialog_set_watcher(nullptr, nullptr);
    w32_set_user_language(0);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0], "");
}

struct release_fonts : ::testing::Environment {
    void TearDown() override { dlg_cairo::release_fonts(); }
};
::testing::Environment *const fonts = ::testing::AddGlobalTestEnvironment(new release_fonts);

}  // namespace
