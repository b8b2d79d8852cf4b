// The window: buttons from "pfadiag.ini", keyboard navigation past hidden and disabled controls,
// the card list, and a test button's run on the test thread.
#include <sstream>

#include "tests/pfadiag/diag_rig.h"
#include "tools/pfdialogs/dlg_cairo.h"
#include "vrant/vrant.h"

class window_test : public diag_rig {
protected:
    void TearDown() override
    {
        diag_reset();
        if (vrant_loaded())
            vrant_unload();
        remove(host("../board.ini").c_str());
        diag_rig::TearDown();
    }
    // A machine whose board fixture is invalid: the driver cannot load.
    void no_driver() { std::ofstream(host("../board.ini")) << "[slot0]\ntype=999\n"; }
    int create(const std::string &ini)
    {
        diag.running.store(0);
        return diag_window_create(put("pfadiag.ini", ini).c_str());
    }
    std::string text(int id)
    {
        char buf[300];
        GetDlgItemTextA(diag.window, id, buf, sizeof buf);
        return buf;
    }
    std::string card_text()
    {
        char buf[64] = "";
        LRESULT sel = SendDlgItemMessageA(diag.window, DIAG_CTL_CARD, CB_GETCURSEL, 0, 0);
        SendDlgItemMessageA(diag.window, DIAG_CTL_CARD, CB_GETLBTEXT, (WPARAM)sel, (LPARAM)buf);
        return buf;
    }
    std::vector<std::string> boxes()
    {
        std::vector<std::string> out;
        for (const w32_msgbox_record &r : w32_msgbox_shown())
            out.push_back(r.caption + ": " + r.text);
        return out;
    }
};

// One named button: it alone is shown and active; Tab and the arrows pass the hidden ones.
TEST_F(window_test, ini_buttons_and_navigation)
{
    no_driver();
    ASSERT_EQ(create("[button]\nbutton1_name=Card\nbutton1_list=C:\\s1.txt\nbutton2_name=default_name\n"
                     "[special]\nwindow_title=Bench\n"),
              1);
    EXPECT_EQ(text(DIAG_CTL_BUTTON1), "Card");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(diag.window, DIAG_CTL_BUTTON1)));
    for (int i = DIAG_CTL_BUTTON1 + 1; i <= DIAG_CTL_BUTTON9; i++) {
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(diag.window, i))) << i;
        EXPECT_FALSE(diag.active[i]) << i;
    }
    EXPECT_STREQ(diag.window_title, "Bench");
    EXPECT_EQ(text(DIAG_CTL_DETAIL), "More Detail");
    // Tab order by index, the disabled log path and Browse... skipped.
    std::vector<int> order;
    for (int i = 0, f = DIAG_CTL_CARD; i < 5; i++)
        order.push_back(f = diag_next_tab(f, 0));
    EXPECT_EQ(order, (std::vector<int>{3, 10, 20, 21, 1}));
    EXPECT_EQ(diag_next_tab(DIAG_CTL_CARD, 1), 21);
    struct row {
        int from, key, to;
    } rows[] = {
        {3, DIAG_KEY_DOWN, 10},  {10, DIAG_KEY_RIGHT, 20}, {10, DIAG_KEY_DOWN, 20}, {20, DIAG_KEY_UP, 10},
        {21, DIAG_KEY_LEFT, 20}, {10, DIAG_KEY_UP, 3},     {1, DIAG_KEY_UP, 1},     {20, DIAG_KEY_RIGHT, 21},
    };
    for (const row &r : rows)
        EXPECT_EQ(diag_next_arrow(r.from, r.key), r.to) << r.from << " " << r.key;
    // The check box enables the log path; Enter on it runs its handler like a click.
    diag.focus = DIAG_CTL_LOG_CHECK;
    CheckDlgButton(diag.window, DIAG_CTL_LOG_CHECK, BST_CHECKED);
    diag_key(DIAG_KEY_ENTER, 0);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(diag.window, DIAG_CTL_LOG_PATH)));
    diag_key(DIAG_KEY_TAB, 0);
    EXPECT_EQ(diag.focus, DIAG_CTL_LOG_PATH);
    // The detail toggle.
    w32_dialog_click(diag.window, DIAG_CTL_DETAIL);
    EXPECT_EQ(text(DIAG_CTL_DETAIL), "Less Detail");
    EXPECT_EQ(diag.detail, 1);
}

TEST_F(window_test, card_list)
{
    // No driver: the warning with the driver's title and "Not available".
    no_driver();
    ASSERT_EQ(create("[special]\ndriver_title=Bench\nsecret_mode=on\n"), 1);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Warning: The Bench driver is not loaded.\nLimited testing only."}));
    EXPECT_EQ(card_text(), "Not available");
    EXPECT_EQ(diag_selected_slot(), -1);
    EXPECT_EQ(text(DIAG_CTL_DETAIL), "Less Detail");
    diag_window_destroy();
    // Not an administrator: no question to the driver.
    w32_msgbox_reset();
    w32_set_user_admin(0);
    ASSERT_EQ(create(""), 1);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Warning: You are not in the 'Administrators' group.\nLimited testing "
                                                 "only."}));
    EXPECT_EQ(diag_selected_slot(), -1);
    diag.detail = 0;
    EXPECT_EQ(DIAG_test_zlv_copierbegin(""), 0);
    EXPECT_EQ(errors(), "Error in 'Copier' (No card available)\n");
    EXPECT_EQ(DIAG_test_hard_teskbegin(""), 0);
    diag_window_destroy();
    // The machine's boards, one entry each.
    remove(host("../board.ini").c_str());
    std::ofstream(host("../board.ini")) << "[slot0]\ntype=518\n[slot3]\ntype=523\n";
    w32_set_user_admin(1);
    w32_msgbox_reset();
    ASSERT_EQ(create(""), 1);
    EXPECT_TRUE(boxes().empty());
    ASSERT_EQ(diag.card_count, 2);
    EXPECT_EQ(card_text(), "Port PFA1:");
    EXPECT_EQ(diag_selected_slot(), 1);
    EXPECT_EQ(diag.card_values[1], 2);
}

// A button runs its script on the test thread with the log on; a failing script shows its
// errors in a box; a missing list key names the key.
TEST_F(window_test, test_button_runs_its_script)
{
    no_driver();
    put("ok.txt", "# two waits\nctrl_wait 0\nctrl_wait 1\n");
    put("bad.txt", "soft_findfile C:\\nothing.dll\nctrl_wait 0\n");
    ASSERT_EQ(create("[button]\nstop_name=Halt\nbutton1_name=Good\nbutton1_list=C:\\ok.txt\nbutton2_name=Bad\n"
                     "button2_list=C:\\bad.txt\nbutton3_name=Lost\n"),
              1);
    CheckDlgButton(diag.window, DIAG_CTL_LOG_CHECK, BST_CHECKED);
    w32_dialog_click(diag.window, DIAG_CTL_LOG_CHECK);
    SetDlgItemTextA(diag.window, DIAG_CTL_LOG_PATH, "C:\\run.log");
    w32_msgbox_reset();
    w32_dialog_click(diag.window, DIAG_CTL_BUTTON1);
    diag_wait_test();
    EXPECT_EQ(panel(), "Test OK.\n");
    EXPECT_EQ(text(DIAG_CTL_BUTTON1), "Good");
    EXPECT_EQ(diag.progress_pos, 2);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(diag.window, (DIAG_CTL_BUTTON1 + 1))));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(diag.window, DIAG_CTL_LOG_PATH)));
    std::stringstream log;
    log << std::ifstream(host("run.log")).rdbuf();
    EXPECT_NE(log.str().find("\nNow testing - Wait\nNow testing - Wait\nTest OK.\n** End Diagnostics Log\n\n"),
              std::string::npos)
        << log.str();
    w32_dialog_click(diag.window, (DIAG_CTL_BUTTON1 + 1));
    diag_wait_test();
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Error: Error in 'Locate File' (C:\\nothing.dll is missing)\n"}));
    w32_msgbox_reset();
    w32_dialog_click(diag.window, (DIAG_CTL_BUTTON1 + 2));
    diag_wait_test();
    EXPECT_EQ(boxes(), (std::vector<std::string>{
                           "Error: pfadiag.ini is corrupt or mislocated. (Could not find key button3_list)"}));
    // A log that cannot be opened skips the script.
    w32_msgbox_reset();
    SetDlgItemTextA(diag.window, DIAG_CTL_LOG_PATH, "C:\\no\\such\\dir\\x.log");
    w32_dialog_click(diag.window, DIAG_CTL_BUTTON1);
    diag_wait_test();
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Error: Unable to open Error Log file."}));
    EXPECT_EQ(panel(), "");
}

// Pressing the running button asks the script to stop and disables the button until it ends.
TEST_F(window_test, running_button_stops_the_script)
{
    no_driver();
    put("long.txt", "ctrl_wait 60000\nctrl_wait 0\n");
    ASSERT_EQ(create("[button]\nbutton1_name=Long\nbutton1_list=C:\\long.txt\nbutton2_name=Other\n"), 1);
    w32_msgbox_reset();
    w32_clock_use_virtual(0);
    w32_dialog_click(diag.window, DIAG_CTL_BUTTON1);
    ASSERT_EQ(w32_clock_wait_blocked(1), 1);
    EXPECT_EQ(text(DIAG_CTL_BUTTON1), "Stop Test");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(diag.window, (DIAG_CTL_BUTTON1 + 1))));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(diag.window, DIAG_CTL_CARD)));
    w32_dialog_click(diag.window, DIAG_CTL_BUTTON1);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(diag.window, DIAG_CTL_BUTTON1)));
    w32_dialog_click(diag.window, DIAG_CTL_BUTTON1);   // disabled: nothing happens
    w32_clock_advance_to_next();
    diag_wait_test();
    w32_clock_use_real();
    EXPECT_EQ(panel(), "Test cancelled\n");
    EXPECT_TRUE(w32_msgbox_shown().empty());
    EXPECT_EQ(text(DIAG_CTL_BUTTON1), "Long");
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(diag.window, DIAG_CTL_BUTTON1)));
}

// The window keeps every control where the table puts it: in average character widths across and
// line heights down, 4 and 8 dialog units; the window 65 by 38 of them.
TEST_F(window_test, controls_keep_their_places)
{
    no_driver();
    ASSERT_EQ(create("[button]\nbutton1_name=Card\nbutton1_list=C:\\s1.txt\n"), 1);
    struct place {
        const char *cls;
        double x, y, w, h;
    };
    const place places[DIAG_CONTROLS] = {
        {"STATIC", 2, 1.2, 19, 1.5},   {"COMBOBOX", 22, 1, 30, 5},     {"STATIC", 1, 3.5, 62, 1},
        {"BUTTON", 2, 4.5, 20, 1.5},   {"EDIT", 22, 4.5, 30, 1.5},     {"BUTTON", 52, 4.5, 10, 1.5},
        {"STATIC", 1, 7, 62, 1},       {"STATIC", 2, 8.2, 10, 1.5},    {"MSCTLS_PROGRESS32", 2, 8, 60, 1.5},
        {"STATIC", 1, 10.5, 62, 1},    {"BUTTON", 2, 11.5, 18, 1.5},   {"BUTTON", 23, 11.5, 18, 1.5},
        {"BUTTON", 44, 11.5, 18, 1.5}, {"BUTTON", 2, 14, 18, 1.5},     {"BUTTON", 23, 14, 18, 1.5},
        {"BUTTON", 44, 14, 18, 1.5},   {"BUTTON", 2, 16.5, 18, 1.5},   {"BUTTON", 23, 16.5, 18, 1.5},
        {"BUTTON", 44, 16.5, 18, 1.5}, {"STATIC", 1, 19, 62, 14.5},    {"BUTTON", 2, 34, 18, 1.5},
        {"BUTTON", 44, 34, 18, 1.5},
    };
    w32_dialog_view v;
    ASSERT_TRUE(w32_dialog_view_of(diag.window, &v));
    EXPECT_EQ(v.width, 260);
    EXPECT_EQ(v.height, 304);
    ASSERT_EQ(v.controls.size(), (size_t)DIAG_CONTROLS);
    for (int i = 0; i < DIAG_CONTROLS; i++) {
        const w32_control_view &c = v.controls[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(c.id, i);
        EXPECT_EQ(c.cls, places[i].cls);
        EXPECT_DOUBLE_EQ(c.x, places[i].x * 4);
        EXPECT_DOUBLE_EQ(c.y, places[i].y * 8);
        EXPECT_DOUBLE_EQ(c.w, places[i].w * 4);
        EXPECT_DOUBLE_EQ(c.h, places[i].h * 8);
        EXPECT_EQ(c.style, diag_control_table[i].style);
    }
    // The styles a person sees: the log option a check box, its field and Browse... disabled, the
    // separators etched lines, the results panel sunken.
    EXPECT_EQ(v.controls[DIAG_CTL_LOG_CHECK].style & BS_TYPEMASK, BS_AUTOCHECKBOX);
    EXPECT_FALSE(v.controls[DIAG_CTL_LOG_PATH].enabled);
    EXPECT_FALSE(v.controls[DIAG_CTL_BROWSE].enabled);
    EXPECT_EQ(v.controls[2].style & SS_TYPEMASK, SS_ETCHEDHORZ);
    EXPECT_TRUE(v.controls[19].style & SS_SUNKEN);
    RECT r;
    ASSERT_TRUE(GetClientRect(GetDlgItem(diag.window, 21), &r));
    EXPECT_EQ(r.right, 18 * 6);   // 18 average characters of 6 pixels
    EXPECT_EQ(r.bottom, 20);      // 1.5 lines of 13 pixels, rounded
}

// The window and its warning as a person sees them, compared with reviewed pictures
// (tests/pfadiag/pictures; PF_PICTURES=DIR writes the pictures drawn now).
TEST_F(window_test, window_and_warning_look_as_reviewed)
{
    no_driver();
    w32_msgbox_reset();
    ASSERT_EQ(create("[button]\nbutton1_name=Card\nbutton1_list=C:\\s1.txt\nbutton2_name=Copier\n"
                     "button2_list=C:\\s2.txt\nbutton4_name=Memory\nbutton4_list=C:\\s4.txt\n"),
              1);
    w32_dialog_view v;
    ASSERT_TRUE(w32_dialog_view_of(diag.window, &v));
    cairo_surface_t *s = dlg_cairo::picture(&v, nullptr);
    EXPECT_EQ(dlg_cairo::compare_with(s, pf_source_path("tests/pfadiag/pictures/window.png")), "");
    cairo_surface_destroy(s);
    std::vector<w32_msgbox_record> shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 1u);
    s = dlg_cairo::picture(nullptr, &shown[0]);
    EXPECT_EQ(dlg_cairo::compare_with(s, pf_source_path("tests/pfadiag/pictures/not-loaded.png")), "");
    cairo_surface_destroy(s);
}

namespace {
struct release_fonts : ::testing::Environment {
    void TearDown() override { dlg_cairo::release_fonts(); }
};
::testing::Environment *const fonts = ::testing::AddGlobalTestEnvironment(new release_fonts);
}  // namespace
