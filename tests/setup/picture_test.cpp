// The installation tools' boxes as a person sees them, drawn as the system lays out a message box
// and compared with reviewed pictures (tests/setup/pictures; PF_PICTURES=DIR writes the pictures
// drawn now): the installer's question in English and in Japanese, the uninstaller finding
// nothing to remove, the logon tuner failing to read its settings and the co-installer's notice
// after installing the device.  A missing word or a changed icon changes the picture.
#include "tests/setup/setup_rig.h"

#include "platform/setupapi/sa_coinst.h"
#include "platform/spooler/spooler.h"
#include "tools/pfdialogs/dlg_cairo.h"

namespace {

struct shown {
    std::vector<cairo_surface_t *> pictures;
    ~shown()
    {
        for (cairo_surface_t *s : pictures)
            cairo_surface_destroy(s);
    }
};

void take(HWND, const w32_msgbox_record *box, void *ctx)
{
    if (box)
        ((shown *)ctx)->pictures.push_back(dlg_cairo::picture(nullptr, box));
}

class SetupPictures : public setup_test {
protected:
    void TearDown() override
    {
        w32_dialog_set_watcher(nullptr, nullptr);
        w32_set_user_language(W32_LANG_EN);
        w32_set_acp(1252);
    }
    // The boxes a run of a tool shows, each against its reviewed picture.
    void expect_boxes(int (*tool)(void), std::vector<int> answers, std::vector<std::string> names)
    {
        shown s;
        w32_dialog_set_watcher(take, &s);
        w32_msgbox_script(answers);
        tool();
        w32_dialog_set_watcher(nullptr, nullptr);
        ASSERT_EQ(s.pictures.size(), names.size());
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_EQ(dlg_cairo::compare_with(s.pictures[i], pf_source_path(("tests/setup/pictures/" + names[i]).c_str())),
                      "");
    }
};

int install_device(void) { return (int)sa_call_coinstaller(VraDevCoInstaller, DIF_INSTALLDEVICE, 0); }

TEST_F(SetupPictures, BoxesLookAsReviewed)
{
    expect_boxes(vrinst_main, {IDCANCEL}, {"vrinst-ask-en.png"});
    expect_boxes(vrm_rm_main, {}, {"vrm_rm-nothing-installed-en.png"});
    expect_boxes(vrm_reg_main, {}, {"vrm_reg-registry-error-en.png"});
    memory_mb(64);
    set(MM_KEY, MM_VALUE_LOCK_LIMIT, 0x1000000);
    set(MM_KEY, MM_VALUE_SYSTEM_PAGES, 0);
    for (const char *path : {MM_RUN_KEY, SPL_MONITORS_KEY})
        set(path, "Other", 1);
    expect_boxes(install_device, {}, {"vrant5di-installed-en.png"});
    w32_set_user_language(W32_LANG_JA);
    w32_set_acp(932);
    expect_boxes(vrinst_main, {IDCANCEL}, {"vrinst-ask-ja.png"});
}

struct release_fonts : ::testing::Environment {
    void TearDown() override { dlg_cairo::release_fonts(); }
};
::testing::Environment *const fonts = ::testing::AddGlobalTestEnvironment(new release_fonts);

}  // namespace
