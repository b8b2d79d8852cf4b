// The sheet's pages: image offsets typed in millimetres or inches, the help file of the user's
// language, the about box.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/pfzlv/sheets/sheet_fixture.h"

namespace {

// Checks the offset conversion by direct calls, then plays a user on the running sheet to test
// typed offsets, help requests, the about box, the painted balance bars and the hidden credits
// dialog. A sheet test stores its script with on_sheet, and document_sheet then opens the sheet
// and runs it; results are checked inside the script or after that call returns. Help records, the
// display, the held keys and the user's language are state outside the sheet, so tests clear them
// before use or put them back at the end.
class Pages : public sheet_test {};

TEST(PageNumbers, OffsetsAreParsedClampedAndShown)
{
    // Stored offsets and limits are tenths of a millimetre, so 0.5 in gives 0.5 * 254 = 127. Too
    // large a value is cut to the limit, and in inches the cut lands on a whole hundredth: 2970 is
    // 11.69 in, and 1169 * 2.54 = 2969.26 is stored as 2969. Clamping has an upper end of its own:
    // 3276.6 mm is still cut to 2970, while 3276.7 mm is refused like text that is no number.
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
    // Inches are shown with two decimals and millimetres with one: 127 / 254 is 0.50, and 2970 /
    // 254 = 11.692 becomes 11.69.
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
    // Fixes the unit the page starts in, so that the numbers typed below are read as millimetres
    // whatever the defaults say.
    in.priv.unit_flags |= PRD_UNIT_MILLIMETRES;
    prd_devmode out = {};
    on_sheet([&](psui_sheet *s) {
        HWND fin = psui_page(s, PUI_PAGE_FINISHING);
        ASSERT_NE(fin, nullptr);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(fin, 3042)));  // back side only for two-sided printing
        w32_dialog_type(fin, 3032, "12.34");
        EXPECT_EQ(context_of(s)->dm.priv.shift_front_horizontal, 123);
        // Refused text beeps once and the field goes back to the stored offset, shown as 12.3 and
        // not as the 12.34 that was typed. The count is compared with its earlier value, so beeps
        // from before do not matter.
        int beeps = psui_beeps();
        w32_dialog_type(fin, 3032, "1x");
        EXPECT_EQ(psui_beeps(), beeps + 1);
        EXPECT_EQ(control_text(fin, 3032), "12.3");
        // 999 mm would be 9990 tenths; the vertical offset stops at 4200.
        w32_dialog_type(fin, 3052, "999");
        EXPECT_EQ(context_of(s)->dm.priv.shift_front_vertical, 4200);
        w32_dialog_click(fin, 3014);  // long-edge binding
        // Sel is the position in the item's list, not the device mode's value: position 1 here
        // comes out as dmDuplex 2, DMDUP_VERTICAL, at the end of the test.
        EXPECT_EQ(psui_item(s, PUI_DUPLEX)->Sel, 1);
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(fin, 3042)));
        EXPECT_EQ(control_text(fin, 3013), "#62");
        // The preview is the long-edge picture, its background the dialog's face colour.
        long corner = 0;
        EXPECT_EQ(control_picture(fin, 3013, &corner), 62u);
        EXPECT_EQ(corner, (long)W32_COLOR_3DFACE);
        w32_dialog_click(fin, 3016);
        EXPECT_EQ(control_picture(fin, 3013), 64u);
        // Back to long-edge binding after the look at the other picture, since the final check of
        // dmDuplex depends on the last choice made.
        w32_dialog_click(fin, 3014);
        // The spinner steps in the page's unit: a tenth of a millimetre, or a hundredth of an inch.
        NMUPDOWN up = {{GetDlgItem(fin, 3036), 3036, UDN_DELTAPOS}, 0, -1};
        // A negative iDelta raises the offset: one step of -1 takes 123 to 124.
        SendMessageA(fin, WM_NOTIFY, 0, (LPARAM)&up);
        EXPECT_EQ(context_of(s)->dm.priv.shift_front_horizontal, 124);
        // Changing the unit changes the display and not the offset: 124 / 254 = 0.488 is shown as
        // 0.49. Two steps down then give 0.47 in, which is 119.38 tenths of a millimetre, stored
        // as 119.
        w32_dialog_click(fin, 3022);  // inches
        EXPECT_EQ(control_text(fin, 3032), "0.49");
        up.iDelta = 2;
        SendMessageA(fin, WM_NOTIFY, 0, (LPARAM)&up);
        EXPECT_EQ(control_text(fin, 3032), "0.47");
        EXPECT_EQ(context_of(s)->dm.priv.shift_front_horizontal, 119);  // 0.47 in
        // A step far past the lower end stops at 0 and does not go negative.
        up.iDelta = 1000;
        SendMessageA(fin, WM_NOTIFY, 0, (LPARAM)&up);
        EXPECT_EQ(context_of(s)->dm.priv.shift_front_horizontal, 0);
        // 0.48 in is 121.92 tenths of a millimetre and comes out as 122, so the conversion rounds
        // to the nearest and does not cut off. The vertical offset, typed in millimetres before
        // the change of unit, has to come out unchanged.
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
    // The German name is the driver's help file name with "_ge" put before the extension. The file
    // has to exist for the lookup to answer 1; otherwise the answer is 0 and the buffer is left as
    // an empty string.
    machine.write("C:\\DRIVERS\\DRIVER_ge.hlp", "help");
    char out[MAX_PATH];
    w32_set_user_language(W32_LANG_DE);
    EXPECT_EQ(pui_help_file_for("C:\\DRIVERS\\DRIVER.HLP", out, sizeof out), 1);
    EXPECT_STREQ(out, "C:\\DRIVERS\\DRIVER_ge.hlp");
    w32_set_user_language(W32_LANG_FR);  // no French help file
    EXPECT_EQ(pui_help_file_for("C:\\DRIVERS\\DRIVER.HLP", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(pui_help_file_for("C:\\DRIVERS\\driver.hlp", out, sizeof out), 0);  // only ".HLP" is replaced
    // Pages has no TearDown of its own and the one in sheet_test does not touch the language, so
    // the test puts English back itself.
    w32_set_user_language(W32_LANG_EN);
}

TEST_F(Pages, HelpRequestsNameTheDriversHelpFile)
{
    // The driver was installed with the help file "PFZLV2.HLP" in the driver folder.
    machine.write(SPL_DRIVER_DIR "\\PFZLV2.hlp", "help");
    // Clears the recorded requests so that the exact count checked below belongs to this sheet
    // alone.
    psui_help_reset();
    on_sheet([&](psui_sheet *s) {
        w32_dialog_click(psui_page(s, PUI_PAGE_PAPER), 2519);
        psui_close(s);
    });
    prd_devmode out = {};
    document_sheet(&out);
    auto shown = psui_help_shown();
    ASSERT_EQ(shown.size(), 1u);
    // The part after ">" is WinHelp's way of naming the window in which the help file opens.
    EXPECT_EQ(shown[0].file, SPL_DRIVER_DIR "\\PFZLV2.hlp>Refer");
    EXPECT_EQ(shown[0].command, (UINT)HELP_CONTEXT);
}

TEST_F(Pages, AboutBoxNamesTheDriverAndItsVersion)
{
    std::string line;
    // The lambda captures nothing; the string travels through ctx and must outlive document_sheet,
    // during which the box opens.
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
        // Puts a file name straight into the sheet's context, so the requests from here on are
        // recorded without a help file on the machine.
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
    // Six requests are made and four count: the click before the file name was set and the menu
    // request leave no record. Help buttons ask for the topic of their page with HELP_CONTEXT,
    // while WM_HELP asks for a popup on the control named in iCtrlId.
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

namespace {

// RGB bytes of a bitmap file as ImageMagick reads it.
std::vector<unsigned char> magick_rgb(const std::string &path, int w, int h)
{
    std::vector<unsigned char> px((size_t)w * h * 3);
    // Needs ImageMagick's convert on the path. The output is raw RGB without a header, rows from
    // the top, so pixel (x, y) starts at byte 3 * (y * w + x).
    FILE *p = popen(("convert '" + path + "' -depth 8 rgb:-").c_str(), "r");
    // When the command cannot be started n stays 0, so the size check fails and the caller still
    // gets a zeroed buffer of full size to compare with.
    size_t n = p ? fread(px.data(), 1, px.size(), p) : 0;
    if (p)
        pclose(p);
    EXPECT_EQ(n, px.size()) << path;
    return px;
}

// The balance bars are painted with their bitmaps (true-colour patterns, or the dithered ones on
// a display with a palette) stretched to each bar; every other message reaches the page.
TEST_F(Pages, BalanceBarsArePaintedWithTheirPatterns)
{
    for (int palette = 0; palette < 2; palette++) {
        SCOPED_TRACE(palette ? "palette display" : "true-colour display");
        gdi_window_caps caps = {8, 256, 1, 0, 0};
        // Set before the sheet opens, since the display decides which set of bitmaps the brushes
        // are made from.
        gdi_set_display(palette ? &caps : nullptr);
        psui_help_reset();
        on_sheet([&](psui_sheet *s) {
            HWND g = psui_page(s, PUI_PAGE_GRAPHICS);
            ASSERT_NE(g, nullptr);
            for (int i = 0; i < 4; i++) {
                // The bars are controls 5052, 5062, 5072 and 5082. Their bitmaps are numbered 80
                // to 83 for true colour and 90 to 93 for a palette display, in the same order.
                HWND bar = GetDlgItem(g, 5052 + 10 * i);
                auto brush = (HGDIOBJ)SendMessageA(g, WM_CTLCOLORSCROLLBAR, 0, (LPARAM)bar);
                ASSERT_NE(brush, nullptr) << i;
                int w = 0, h = 0;
                const BYTE *px = gdi_image_pixels(brush, &w, &h);
                ASSERT_NE(px, nullptr);
                ASSERT_EQ(w, 150);
                ASSERT_EQ(h, 12);
                std::string file = std::string(PF_SOURCE_DIR) + "/data/resources/pfzlv2/balance_" +
                                   std::to_string((palette ? 90 : 80) + i) + ".bmp";
                std::vector<unsigned char> src = magick_rgb(file, 64, 8);
                int wrong = 0;
                // Repeats the stretch from 64 x 8 to 150 x 12 by integer division, which takes the
                // nearest source pixel at or before the position: x = 149 gives 149 * 64 / 150 =
                // 63 and y = 11 gives 88 / 12 = 7, the last column and row. Differing pixels are
                // counted, so a bad bar makes one failure and not up to 1800.
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        wrong += memcmp(px + 3 * (y * w + x), &src[3 * ((y * 8 / h) * 64 + x * 64 / w)], 3) != 0;
                EXPECT_EQ(wrong, 0) << i;
            }
            // Not a bar: the page itself answers (nothing); help still comes through.
            EXPECT_EQ(SendMessageA(g, WM_CTLCOLORSCROLLBAR, 0, (LPARAM)GetDlgItem(g, 5092)), 0);
            std::strcpy(context_of(s)->help_file, "C:\\DRIVERS\\DRIVER.hlp");
            HELPINFO hi = {sizeof hi, HELPINFO_WINDOW, 5001, nullptr, 0};
            SendMessageA(g, WM_HELP, 0, (LPARAM)&hi);
            psui_close(s);
        });
        prd_devmode out = {};
        document_sheet(&out);
        ASSERT_EQ(psui_help_shown().size(), 1u);
        EXPECT_EQ(psui_help_shown()[0].data, 46u);
        EXPECT_EQ(gdi_images_alive(), 0);   // the brushes go with the page
    }
    gdi_set_display(nullptr);
}

// The unlabelled button opens the hidden dialog only with both Ctrl and Shift held down.  The
// user's language chooses the picture and the layout of its areas: the Japanese variant (string
// 127 present) with fourteen areas, else ten.  Over each area the OK button names it and the
// picture shows a panel there; elsewhere the button shows the build version.  The picture goes
// with the dialog.
TEST_F(Pages, CreditsBoxOpensOnlyWithCtrlAndShift)
{
    // Shared between the test and the dialog's runner: the test sets layout before the sheet
    // opens, and the runner fills in the rest while the dialog is up.
    struct seen {
        std::string version, outside, gap;
        std::vector<std::string> over;
        int panels = 0;        // areas whose centre shows the panel's light grey
        int gap_grey = 0;
        int picture_w = 0, picture_h = 0;
        int layout = 0;
    } got;
    w32_dialog_set_runner(
        [](HWND dlg, void *ctx) {
            seen &g = *(seen *)ctx;
            g.version = control_text(dlg, IDOK);
            // The picture belongs to the dialog, so its pixels have to be examined before the
            // click on OK at the end of the runner.
            auto pic = (HGDIOBJ)SendDlgItemMessageA(dlg, PUI_CREDITS_PICTURE, STM_GETIMAGE, IMAGE_BITMAP, 0);
            const BYTE *px = gdi_image_pixels(pic, &g.picture_w, &g.picture_h);
            auto grey = [&](int x, int y) {
                const BYTE *p = px + 3 * (y * g.picture_w + x);
                return p[0] == 192 && p[1] == 192 && p[2] == 192;
            };
            int n, w, h;
            const pui_credit_area *a = pui_credit_areas(g.layout, &n, &w, &h);
            // The struct is reused for each language; without the reset the areas of the previous
            // one would be counted again.
            g.over.clear();
            g.panels = 0;
            for (int k = 0; k < n; k++) {
                // Areas are given in the layout's own size w by h, while the mouse and the picture
                // use 384 by 297. Multiplying before dividing keeps the precision: in a layout 512
                // wide, a centre at 256 becomes 256 * 384 / 512 = 192.
                int x = (a[k].left + a[k].right) / 2 * 384 / w, y = (a[k].top + a[k].bottom) / 2 * 297 / h;
                w32_dialog_mouse(dlg, x, y);
                g.over.push_back(control_text(dlg, IDOK));
                g.panels += px && grey(x, y);
            }
            // Above the first area, between the picture's frame and the panels.
            int gx = (a[0].left + a[0].right) / 2 * 384 / w, gy = 24 * 297 / h;
            w32_dialog_mouse(dlg, gx, gy);
            g.gap = control_text(dlg, IDOK);
            g.gap_grey = px && grey(gx, gy);
            // Comes after the areas have been visited, so it also shows that the button returns
            // from an area's name to the version.
            w32_dialog_mouse(dlg, 1, 1);
            g.outside = control_text(dlg, IDOK);
            w32_dialog_click(dlg, IDOK);
        },
        &got);
    struct row {
        int ctrl, shift, opens;
    } rows[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
    struct language {
        LANGID lang;
        int layout, areas, native_w, native_h;
        const char *last;
    } languages[] = {
        {W32_LANG_EN, 0, 10, 128, 99, "Printer graphics driver"},
        {W32_LANG_DE, 0, 10, 128, 99, "Printer graphics driver"},
        {W32_LANG_JA, 1, 14, 141, 99, "Installation"},
    };
    for (const language &l : languages) {
        got.layout = l.layout;
        // Must precede both the loading of the picture and the opening of the sheet, because the
        // language selects the bitmap and the layout.
        w32_set_user_language(l.lang);
        // The picture of the language, drawn at a quarter of its layout's size.
        HANDLE native = LoadImageA(pui_module(), MAKEINTRESOURCEA(2515), IMAGE_BITMAP, 0, 0, 0);
        int nw = 0, nh = 0;
        gdi_image_pixels(native, &nw, &nh);
        EXPECT_EQ(nw, l.native_w) << l.lang;
        EXPECT_EQ(nh, l.native_h) << l.lang;
        // Frees the test's own copy, or the count of living images at the end of the loop would
        // not reach 0.
        DeleteObject(native);
        on_sheet([&](psui_sheet *s) {
            HWND paper = psui_page(s, PUI_PAGE_PAPER);
            for (const row &r : rows) {
                w32_key_set(VK_CONTROL, r.ctrl);
                w32_key_set(VK_SHIFT, r.shift);
                // The counter runs on across rows and languages, so each row looks at the
                // difference its own click makes.
                int before = w32_dialog_opened_count();
                w32_dialog_click(paper, 2518);
                EXPECT_EQ(w32_dialog_opened_count() - before, r.opens) << r.ctrl << r.shift;
            }
            w32_key_set(VK_CONTROL, 0);
            w32_key_set(VK_SHIFT, 0);
            psui_close(s);
        });
        prd_devmode out = {};
        document_sheet(&out);
        EXPECT_EQ(w32_dialog_last_opened(), (UINT)PUI_DLG_CREDITS);
        EXPECT_EQ(got.version, "0.3.0.85");
        EXPECT_EQ(got.outside, "0.3.0.85");
        EXPECT_EQ(got.gap, "0.3.0.85") << l.lang;
        EXPECT_FALSE(got.gap_grey) << l.lang;
        // Stops here on a wrong count, because over[0] and over.back() below need a list that is
        // not empty.
        ASSERT_EQ((int)got.over.size(), l.areas) << l.lang;
        EXPECT_EQ(got.over[0], "Script interpreter");
        EXPECT_EQ(got.over.back(), l.last);
        // Neighbouring names must differ, which catches a button that keeps the name of the area
        // the mouse has just left.
        for (size_t k = 1; k < got.over.size(); k++)
            EXPECT_NE(got.over[k], got.over[k - 1]) << l.lang << " area " << k;
        EXPECT_EQ(got.panels, l.areas) << l.lang;
        // The shown size is the same for both layouts although the native pictures are 128 and 141
        // wide, so the picture is stretched to the control.
        EXPECT_EQ(got.picture_w, 384);
        EXPECT_EQ(got.picture_h, 297);
        EXPECT_EQ(gdi_images_alive(), 0);
    }
    w32_set_user_language(W32_LANG_EN);
}

} // namespace
