// The sheet's pages: image offsets typed in millimetres or inches, the help file of the user's
// language, the about box.
#include <cstring>

#include "tests/pfzlv/sheets/sheet_fixture.h"

namespace {

class Pages : public sheet_test {};

TEST(PageNumbers, OffsetsAreParsedClampedAndShown)
{
    struct row {
        const char *text;
        int inch;
        int limit;
        int stored;  // -1: refused
    } rows[] = {
        {"12.34", 0, 2970, 123},   {"0.5", 1, 2970, 127},   {" 7 ", 0, 2970, 70},     {"297.1", 0, 2970, 2970},
        {"420", 0, 4200, 4200},    {"500", 0, 4200, 4200},  {"12", 1, 2970, 2969},    {"11.00", 1, 2970, 2794},
        {"abc", 0, 2970, -1},      {"1.2.3", 0, 2970, -1},  {"", 0, 2970, -1},        {"-1", 0, 2970, -1},
        {"3276.6", 0, 2970, 2970}, {"3276.7", 0, 2970, -1}, {"99999", 1, 2970, -1},   {".5", 0, 2970, 5},
    };
    for (const row &r : rows)
        EXPECT_EQ(pui_take_offset(r.text, r.inch, r.limit), r.stored) << r.text << (r.inch ? " in" : " mm");
    char buf[32];
    pui_offset_text(123, 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "12.3");
    pui_offset_text(127, 1, buf, sizeof buf);
    EXPECT_STREQ(buf, "0.50");
    pui_offset_text(2970, 1, buf, sizeof buf);
    EXPECT_STREQ(buf, "11.69");
    pui_offset_text(5, 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "0.5");
}

TEST_F(Pages, TypedOffsetsAreStoredOrRefused)
{
    prd_devmode in = defaults();
    in.priv.unit_flags |= PRD_UNIT_MILLIMETRES;
    prd_devmode out = {};
    on_sheet([&](psui_sheet *s) {
        HWND fin = psui_page(s, PUI_PAGE_FINISHING);
        ASSERT_NE(fin, nullptr);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(fin, 3042)));  // back side only for two-sided printing
        w32_dialog_type(fin, 3032, "12.34");
        EXPECT_EQ(context_of(s)->dm.priv.shift_front_horizontal, 123);
        int beeps = psui_beeps();
        w32_dialog_type(fin, 3032, "1x");
        EXPECT_EQ(psui_beeps(), beeps + 1);
        EXPECT_EQ(control_text(fin, 3032), "12.3");
        w32_dialog_type(fin, 3052, "999");
        EXPECT_EQ(context_of(s)->dm.priv.shift_front_vertical, 4200);
        w32_dialog_click(fin, 3014);  // long-edge binding
        EXPECT_EQ(psui_item(s, PUI_DUPLEX)->Sel, 1);
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(fin, 3042)));
        EXPECT_EQ(control_text(fin, 3013), "#62");
        // The spinner steps in the page's unit: a tenth of a millimetre, or a hundredth of an inch.
        NMUPDOWN up = {{GetDlgItem(fin, 3036), 3036, UDN_DELTAPOS}, 0, -1};
        SendMessageA(fin, WM_NOTIFY, 0, (LPARAM)&up);
        EXPECT_EQ(context_of(s)->dm.priv.shift_front_horizontal, 124);
        w32_dialog_click(fin, 3022);  // inches
        EXPECT_EQ(control_text(fin, 3032), "0.49");
        up.iDelta = 2;
        SendMessageA(fin, WM_NOTIFY, 0, (LPARAM)&up);
        EXPECT_EQ(control_text(fin, 3032), "0.47");
        EXPECT_EQ(context_of(s)->dm.priv.shift_front_horizontal, 119);  // 0.47 in
        up.iDelta = 1000;
        SendMessageA(fin, WM_NOTIFY, 0, (LPARAM)&up);
        EXPECT_EQ(context_of(s)->dm.priv.shift_front_horizontal, 0);
        w32_dialog_type(fin, 3032, "0.48");
        psui_apply(s);
    });
    ASSERT_EQ(document_sheet(&out, &in), IDOK);
    EXPECT_EQ(out.priv.shift_front_horizontal, 122);
    EXPECT_EQ(out.priv.shift_front_vertical, 4200);
    EXPECT_EQ(out.pub.dmDuplex, 2);
    EXPECT_FALSE(out.priv.unit_flags & PRD_UNIT_MILLIMETRES);
}

TEST_F(Pages, HelpFileOfTheUsersLanguage)
{
    machine.write("C:\\DRIVERS\\DRIVER_ge.hlp", "help");
    char out[MAX_PATH];
    w32_set_user_language(W32_LANG_DE);
    EXPECT_EQ(pui_help_file_for("C:\\DRIVERS\\DRIVER.HLP", out, sizeof out), 1);
    EXPECT_STREQ(out, "C:\\DRIVERS\\DRIVER_ge.hlp");
    w32_set_user_language(W32_LANG_FR);  // no French help file
    EXPECT_EQ(pui_help_file_for("C:\\DRIVERS\\DRIVER.HLP", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(pui_help_file_for("C:\\DRIVERS\\driver.hlp", out, sizeof out), 0);  // only ".HLP" is replaced
    w32_set_user_language(W32_LANG_EN);
}

TEST_F(Pages, HelpRequestsNameTheDriversHelpFile)
{
    // The driver was installed with the help file "PFZLV2.HLP" in the driver folder.
    machine.write(SPL_DRIVER_DIR "\\PFZLV2.hlp", "help");
    psui_help_reset();
    on_sheet([&](psui_sheet *s) {
        w32_dialog_click(psui_page(s, PUI_PAGE_PAPER), 2519);
        psui_close(s);
    });
    prd_devmode out = {};
    document_sheet(&out);
    auto shown = psui_help_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].file, SPL_DRIVER_DIR "\\PFZLV2.hlp>Refer");
    EXPECT_EQ(shown[0].command, (UINT)HELP_CONTEXT);
}

TEST_F(Pages, AboutBoxNamesTheDriverAndItsVersion)
{
    std::string line;
    w32_dialog_set_runner(
        [](HWND dlg, void *ctx) {
            *(std::string *)ctx = control_text(dlg, 8001);
            w32_dialog_click(dlg, IDOK);
        },
        &line);
    on_sheet([&](psui_sheet *s) {
        EXPECT_EQ(psui_push(s, PUI_ABOUT), CPSUICB_ACTION_NONE);
        psui_close(s);
    });
    prd_devmode out = {};
    document_sheet(&out);
    EXPECT_EQ(line, "Tarbel Brevander Driver\nVersion: 1.4.0");
}

} // namespace

namespace {

TEST_F(Pages, HelpRequestsNameThePagesTopics)
{
    psui_help_reset();
    on_sheet([&](psui_sheet *s) {
        pui_context *c = context_of(s);
        w32_dialog_click(psui_page(s, PUI_PAGE_LAYOUT), 2519);  // no help file: nothing
        std::strcpy(c->help_file, "C:\\DRIVERS\\DRIVER.hlp");
        w32_dialog_click(psui_page(s, PUI_PAGE_LAYOUT), 2519);
        w32_dialog_click(psui_page(s, PUI_PAGE_FONTS), 2519);
        HELPINFO h = {sizeof h, HELPINFO_WINDOW, 3005, nullptr, 0};
        SendMessageA(psui_page(s, PUI_PAGE_FINISHING), WM_HELP, 0, (LPARAM)&h);
        h.iCtrlId = 2519;
        SendMessageA(psui_page(s, PUI_PAGE_GRAPHICS), WM_HELP, 0, (LPARAM)&h);
        h.iContextType = HELPINFO_MENUITEM;  // menus have no topics
        SendMessageA(psui_page(s, PUI_PAGE_GRAPHICS), WM_HELP, 0, (LPARAM)&h);
        psui_close(s);
    });
    prd_devmode out = {};
    document_sheet(&out);
    auto shown = psui_help_shown();
    ASSERT_EQ(shown.size(), 4u);
    const UINT commands[] = {HELP_CONTEXT, HELP_CONTEXT, HELP_CONTEXTPOPUP, HELP_CONTEXTPOPUP};
    const ULONG_PTR topics[] = {2, 53, 31, 17};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(shown[i].file, "C:\\DRIVERS\\DRIVER.hlp>Refer");
        EXPECT_EQ(shown[i].command, commands[i]) << i;
        EXPECT_EQ(shown[i].data, topics[i]) << i;
    }
}

} // namespace
