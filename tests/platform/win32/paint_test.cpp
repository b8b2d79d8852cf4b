// Dialogs keep their geometry and are drawn as a person sees them: places from the template or the
// module's resources (labels in order), ranges and positions of bars, and the painter's drawing
// of each control kind's state and of a message box, seen through a back end that records what
// it is asked to draw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/w32_paint.h"
#include "platform/win32/win32.h"

namespace {

const w32_res_dialog_text LABELS[] = {{-1, "&Name:"}, {-1, "&Copies:"}, {7, "Apply"}};
const w32_res_dialog DIALOGS[] = {{400, W32_LANG_EN, "Placed", 200, 100, "MS Shell Dlg", 8, LABELS, 3}};
const w32_res_place PLACES[] = {
    {400, -1, 0, 5, 5, 40, 8},         {400, -1, SS_RIGHT, 5, 20, 40, 8}, {400, 7, BS_DEFPUSHBUTTON, 140, 80, 50, 14},
    {400, 8, BS_AUTOCHECKBOX | WS_DISABLED, 5, 40, 90, 10}, {400, 9, 0, 60, 60, 10, 10},
};
const w32_res_module PLACED = {"w32paint.dll", nullptr, 0, nullptr, 0, DIALOGS, 1, PLACES, 5};

INT_PTR CALLBACK quiet(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

class W32Paint : public ::testing::Test {
protected:
    HMODULE m = nullptr;
    void SetUp() override
    {
        static bool added = false;
        if (!added)
            w32_resources_add(&PLACED);
        added = true;
        m = w32_module("w32paint");
        ASSERT_NE(m, nullptr);
        w32_set_user_language(W32_LANG_EN);
    }
    void TearDown() override { w32_set_user_language(0); }
};

// The template's own place wins; the others come from the resources; a control placed nowhere
// stays unplaced; the labels take the places of control -1 in order; WS_DISABLED makes a control
// disabled.
TEST_F(W32Paint, PlacesComeFromTheTemplateOrTheResources)
{
    static const w32_dlg_control controls[] = {
        {7, "BUTTON", ""}, {8, "BUTTON", "Log"}, {9, "SCROLLBAR", "", 0, 0, 0, 100, 50, 80, 9}, {10, "EDIT", ""}};
    w32_dialog_template_add(m, 400, controls, 4);
    HWND d = CreateDialogParamA(m, MAKEINTRESOURCEA(400), nullptr, quiet, 0);
    ASSERT_NE(d, nullptr);
    w32_dialog_view v;
    ASSERT_TRUE(w32_dialog_view_of(d, &v));
    EXPECT_EQ(v.caption, "Placed");
    EXPECT_EQ(v.width, 200);
    EXPECT_EQ(v.height, 100);
    const w32_control_view *apply = w32_view_control(v, 7), *log = w32_view_control(v, 8);
    const w32_control_view *bar = w32_view_control(v, 9), *edit = w32_view_control(v, 10);
    ASSERT_TRUE(apply && log && bar && edit);
    EXPECT_EQ(apply->text, "Apply");
    EXPECT_EQ(apply->style, BS_DEFPUSHBUTTON);
    EXPECT_EQ(apply->x, 140);
    EXPECT_EQ(apply->h, 14);
    EXPECT_FALSE(log->enabled);
    EXPECT_EQ(bar->x, 100);   // the template's place, not the resources'
    EXPECT_EQ(bar->w, 80);
    EXPECT_EQ(edit->w, 0);
    std::vector<std::pair<std::string, double>> labels;
    for (const w32_control_view &c : v.controls)
        if (c.id == -1)
            labels.push_back({c.text, c.y});
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0], std::make_pair(std::string("&Name:"), 5.0));
    EXPECT_EQ(labels[1], std::make_pair(std::string("&Copies:"), 20.0));
    // The client size in pixels from the place: 6 x 13 pixels a character in the 8-point font.
    RECT r;
    ASSERT_TRUE(GetClientRect(GetDlgItem(d, 7), &r));
    EXPECT_EQ(r.right, 75);
    EXPECT_EQ(r.bottom, 23);
    // Bars keep a range and a position inside it.
    SendDlgItemMessageA(d, 9, SBM_SETRANGE, 50, (LPARAM)-50);
    SendDlgItemMessageA(d, 9, SBM_SETPOS, 80, TRUE);
    EXPECT_EQ(SendDlgItemMessageA(d, 9, SBM_GETPOS, 0, 0), 50);
    SendDlgItemMessageA(d, 9, SBM_SETPOS, (WPARAM)-7, TRUE);
    EXPECT_EQ(SendDlgItemMessageA(d, 9, SBM_GETPOS, 0, 0), -7);
    DestroyWindow(d);
}

// A back end that records the texts it is asked to draw, with their colours and places.
struct drawn_text {
    std::string text;
    uint32_t rgb;
    int x, y;
};
struct recorder {
    std::vector<drawn_text> texts;
    int fills = 0;
    static void fill(void *c, int, int, int, int, uint32_t) { ((recorder *)c)->fills++; }
    static void line(void *, int, int, int, int, uint32_t) {}
    static void ellipse(void *, int, int, int, int, uint32_t, uint32_t) {}
    static int width(void *, const char *t, double, int) { return 6 * (int)std::string(t).size(); }
    static void text(void *c, int x, int y, const char *t, uint32_t rgb, double, int)
    {
        ((recorder *)c)->texts.push_back({t, rgb, x, y});
    }
    w32_paint_ops ops() { return {this, fill, line, ellipse, width, text}; }
    const drawn_text *find(const std::string &t) const
    {
        for (const drawn_text &d : texts)
            if (d.text == t)
                return &d;
        return nullptr;
    }
};

w32_control_view control(int id, const char *cls, const char *text, DWORD style, double x, double y, double w,
                         double h)
{
    w32_control_view c = {};
    c.id = id;
    c.cls = cls;
    c.text = text;
    c.style = style;
    c.x = x, c.y = y, c.w = w, c.h = h;
    c.enabled = c.visible = true;
    c.selection = -1;
    c.hi = 100;
    return c;
}

// Every kind shows its text where it lies, without the access-key ampersand; a disabled one grey;
// a hidden one not at all; a list its selected choice; the caption in the bar.
TEST_F(W32Paint, ControlsAreDrawnWithTheirTextsAndStates)
{
    w32_dialog_view v = {};
    v.caption = "Sheet";
    v.font = "MS Shell Dlg";
    v.points = 8;
    v.width = 200, v.height = 100;
    v.controls.push_back(control(1, "STATIC", "&Copies:", 0, 10, 10, 40, 8));
    v.controls.push_back(control(2, "BUTTON", "Re&verse", BS_AUTOCHECKBOX, 10, 30, 80, 10));
    v.controls.push_back(control(3, "BUTTON", "Help", 0, 10, 80, 50, 14));
    v.controls.back().enabled = false;
    v.controls.push_back(control(4, "BUTTON", "Hidden", 0, 70, 80, 50, 14));
    v.controls.back().visible = false;
    v.controls.push_back(control(5, "COMBOBOX", "", CBS_DROPDOWNLIST, 60, 10, 80, 60));
    v.controls.back().items = {"A4", "Letter"};
    v.controls.back().selection = 1;
    v.controls.push_back(control(6, "EDIT", "100", 0, 60, 30, 30, 12));
    recorder r;
    w32_paint_dialog(v, r.ops());
    int w, h;
    w32_paint_dialog_size(v, &w, &h);
    EXPECT_EQ(w, 300 + 6);         // 200 units of 6 / 4 pixels and the frame
    EXPECT_EQ(h, 163 + 6 + 18);    // 100 units of 13 / 8 pixels, the frame and the caption bar
    ASSERT_NE(r.find("Sheet"), nullptr);
    const drawn_text *copies = r.find("Copies:");
    ASSERT_NE(copies, nullptr);
    EXPECT_EQ(copies->x, 3 + 15);  // frame + 10 units
    EXPECT_EQ(copies->rgb, 0x000000u);
    ASSERT_NE(r.find("Reverse"), nullptr);
    EXPECT_GT(r.find("Reverse")->x, 3 + 15 + 12);   // after its box
    const drawn_text *help = nullptr;
    for (const drawn_text &d : r.texts)
        if (d.text == "Help" && d.rgb != 0xFFFFFF)
            help = &d;
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->rgb, 0x808080u);
    EXPECT_EQ(r.find("Hidden"), nullptr);
    EXPECT_NE(r.find("Letter"), nullptr);
    EXPECT_EQ(r.find("A4"), nullptr);
    EXPECT_NE(r.find("100"), nullptr);
}

// A message box: its lines, its buttons by type (the default one first here), sized to the
// longest line; the text read in the machine's code page when it is not UTF-8.
TEST_F(W32Paint, MessageBoxesAreLaidOutFromTheirText)
{
    w32_msgbox_record box = {"Scaling out of range.\nContinue with 10%?", "Copier", MB_YESNO | MB_ICONERROR, IDYES};
    recorder r;
    int w, h;
    w32_paint_box_size(box, r.ops(), &w, &h);
    w32_paint_box(box, r.ops());
    ASSERT_NE(r.find("Scaling out of range."), nullptr);
    ASSERT_NE(r.find("Continue with 10%?"), nullptr);
    EXPECT_EQ(r.find("Continue with 10%?")->y - r.find("Scaling out of range.")->y, 13);
    EXPECT_NE(r.find("Yes"), nullptr);
    EXPECT_NE(r.find("No"), nullptr);
    EXPECT_EQ(r.find("OK"), nullptr);
    EXPECT_GE(w, 6 * 21 + 32 + 3 * 11 + 6);   // longest line, icon and margins, frame
    w32_msgbox_record longer = box;
    longer.text += " and a good deal more text on the second line";
    int w2, h2;
    w32_paint_box_size(longer, r.ops(), &w2, &h2);
    EXPECT_GT(w2, w);
    EXPECT_EQ(w32_paint_utf8("Gr\xC3\xB6\xC3\x9F" "e"), "Gr\xC3\xB6\xC3\x9F" "e");
    EXPECT_EQ(w32_paint_utf8("Gr\xF6\xDF" "e"), "Gr\xC3\xB6\xC3\x9F" "e");   // code page 1252
}

}  // namespace
