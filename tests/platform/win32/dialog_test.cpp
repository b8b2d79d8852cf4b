// Headless message boxes and dialogs.
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <cstring>

namespace {

// Runs message boxes that nobody sees: each is answered from a script while it lasts and then by
// its default button, and is recorded for the test to read.
TEST(W32MessageBox, DefaultButtonsScriptedAnswersAndRecord)
{
    w32_msgbox_reset();
    // Without a default flag the first button answers; MB_DEFBUTTON2 and MB_DEFBUTTON3 pick by
    // position. Abort, Retry, Ignore with the second as default therefore gives IDRETRY.
    struct { UINT type; int want; } defaults[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, IDYES},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
        {MB_RETRYCANCEL, IDRETRY},
    };
    for (auto &c : defaults)
        EXPECT_EQ(MessageBoxA(nullptr, "text", "Port Monitor", c.type), c.want) << c.type;
    // 0x7 names no set of buttons, so the call fails with 0, which is no button's id.
    EXPECT_EQ(MessageBoxA(nullptr, "bad", "x", 0x7), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Answers are used in order, one for each box. Setting a script also starts a new record: the
    // boxes shown above are not among the three counted below.
    w32_msgbox_script({IDNO, IDCANCEL});
    EXPECT_EQ(MessageBoxA(nullptr, "Restart Windows now?", "Optimiser", MB_YESNO), IDNO);
    const WCHAR text[] = {0x30DD, 0x30FC, 0x30C8, 0};
    EXPECT_EQ(MessageBoxW(nullptr, text, nullptr, MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(MessageBoxA(nullptr, "third", "c", MB_OKCANCEL), IDOK);   // script used up: default
    auto shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, "Restart Windows now?");
    EXPECT_EQ(shown[0].caption, "Optimiser");
    EXPECT_EQ(shown[0].type, MB_YESNO);
    // Wide text is recorded as UTF-8: the three characters take 3 bytes each.
    EXPECT_EQ(shown[1].text, "\xe3\x83\x9d\xe3\x83\xbc\xe3\x83\x88");
    // A null caption is recorded as "Error", the system's default title.
    EXPECT_EQ(shown[1].caption, "Error");
    EXPECT_EQ(shown[2].answer, IDOK);
    w32_msgbox_reset();
}

enum { ID_NAME = 100, ID_COPIES = 101, ID_COLLATE = 102, ID_PAPER = 103, ID_APPLY = 104 };

const w32_dlg_control PORT_PAGE[] = {
    {IDOK, "button", "OK"}, {IDCANCEL, "button", "Cancel"}, {ID_NAME, "edit", ""}, {ID_COPIES, "edit", "1"},
    {ID_COLLATE, "button", "Collate"}, {ID_PAPER, "combobox", nullptr}, {ID_APPLY, "button", "Apply"},
};

// What the page edits. WM_INITDIALOG copies it into the controls, and only an accepted OK copies
// the controls back; changes alone is counted up while the page is open.
struct settings {
    char name[32];
    UINT copies;
    bool collate;
    int paper;
    int changes;
};

// A dialog procedure written the way the system's pages are.
INT_PTR CALLBACK page_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    // Null until WM_INITDIALOG has stored the pointer, which is why that case sets s again from
    // lp.
    auto *s = (settings *)GetWindowLongPtrA(dlg, DWLP_USER);
    switch (msg) {
    case WM_INITDIALOG:
        // Stored before the controls are filled, so a WM_COMMAND from here on finds the settings.
        SetWindowLongPtrA(dlg, DWLP_USER, lp);
        s = (settings *)lp;
        SetDlgItemTextA(dlg, ID_NAME, s->name);
        SetDlgItemInt(dlg, ID_COPIES, s->copies, FALSE);
        for (const char *p : {"A4", "Letter", "A3"})
            SendDlgItemMessageA(dlg, ID_PAPER, CB_ADDSTRING, 0, (LPARAM)p);
        SendDlgItemMessageA(dlg, ID_PAPER, CB_SETCURSEL, (WPARAM)s->paper, 0);
        EnableWindow(GetDlgItem(dlg, ID_APPLY), FALSE);
        return TRUE;
    case WM_COMMAND:
        // The high word holds the notification code. A button click has code 0 there, so it falls
        // through to the tests of the control id.
        if (HIWORD(wp) == EN_CHANGE || HIWORD(wp) == CBN_SELCHANGE) {
            s->changes++;
            EnableWindow(GetDlgItem(dlg, ID_APPLY), TRUE);
        } else if (LOWORD(wp) == IDOK) {
            BOOL ok;
            UINT copies = GetDlgItemInt(dlg, ID_COPIES, &ok, FALSE);
            // Done before anything is written to s, so a refused OK leaves the settings as they
            // were. Text that is not a number clears ok, and the range accepted is 1 to 999.
            if (!ok || copies == 0 || copies > 999) {
                MessageBoxA(dlg, "Copies must be 1 to 999.", "Settings", MB_OK | MB_ICONEXCLAMATION);
                return TRUE;   // the page stays open
            }
            // Cuts the name to the field: at most 31 characters and the terminator.
            GetDlgItemTextA(dlg, ID_NAME, s->name, sizeof s->name);
            s->copies = copies;
            s->collate = IsDlgButtonChecked(dlg, ID_COLLATE) == BST_CHECKED;
            s->paper = (int)SendDlgItemMessageA(dlg, ID_PAPER, CB_GETCURSEL, 0, 0);
            EndDialog(dlg, IDOK);
        } else if (LOWORD(wp) == IDCANCEL) {
            EndDialog(dlg, IDCANCEL);
        }
        return TRUE;
    }
    return FALSE;
}

// Registers the page as template 200 of a module and clears the message box record. TearDown also
// removes the runner, which would otherwise play the user in the next test's dialogs.
class W32Dialog : public ::testing::Test {
protected:
    HMODULE module = nullptr;
    void SetUp() override
    {
        module = w32_module("pfvra11");
        w32_dialog_template_add(module, 200, PORT_PAGE, sizeof PORT_PAGE / sizeof PORT_PAGE[0]);
        w32_msgbox_reset();
    }
    void TearDown() override
    {
        w32_dialog_set_runner(nullptr, nullptr);
        w32_msgbox_reset();
    }
};

TEST_F(W32Dialog, ScriptedUserChangesControlsAndConfirms)
{
    settings s = {"PFA1:", 2, false, 1, 0};
    // Runs while DialogBoxParamA() is waiting and plays the user; the dialog's result is whatever
    // EndDialog() was given during these steps.
    w32_dialog_set_runner([](HWND dlg, void *) {
        char buf[32];
        EXPECT_EQ(GetDlgItemTextA(dlg, ID_NAME, buf, sizeof buf), 5u);
        EXPECT_STREQ(buf, "PFA1:");
        EXPECT_EQ(SendDlgItemMessageA(dlg, ID_PAPER, CB_GETCOUNT, 0, 0), 3);
        EXPECT_EQ(SendDlgItemMessageA(dlg, ID_PAPER, CB_GETCURSEL, 0, 0), 1);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg, ID_APPLY)));
        w32_dialog_type(dlg, ID_COPIES, "0");
        w32_dialog_click(dlg, IDOK);                 // refused with a message box
        EXPECT_TRUE(w32_dialog_open(dlg));
        // Blanks around the number are accepted, so this reads as 12.
        w32_dialog_type(dlg, ID_COPIES, " 12 ");
        w32_dialog_type(dlg, ID_NAME, "PFA2:");
        w32_dialog_select(dlg, ID_PAPER, 2);
        w32_dialog_select(dlg, ID_PAPER, 7);         // no such item: nothing happens
        CheckDlgButton(dlg, ID_COLLATE, BST_CHECKED);
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dlg, ID_APPLY)));
        w32_dialog_click(dlg, IDOK);
        EXPECT_FALSE(w32_dialog_open(dlg));
    }, nullptr);
    EXPECT_EQ(DialogBoxParamA(module, MAKEINTRESOURCEA(200), nullptr, page_proc, (LPARAM)&s), IDOK);
    EXPECT_STREQ(s.name, "PFA2:");
    EXPECT_EQ(s.copies, 12u);
    EXPECT_TRUE(s.collate);
    EXPECT_EQ(s.paper, 2);
    // Two entries in the copies field, one in the name and one valid selection make 4. Filling the
    // page, the refused selection and CheckDlgButton() add nothing.
    EXPECT_EQ(s.changes, 4);
    auto shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Copies must be 1 to 999.");
}

TEST_F(W32Dialog, ProductionAnswersTheDefaultButtonAndNeverHangs)
{
    settings s = {"PFA1:", 2, false, 0, 0};
    // With no runner set the default button is pressed, and 2 copies pass the page's check.
    EXPECT_EQ(DialogBoxParamA(module, MAKEINTRESOURCEA(200), nullptr, page_proc, (LPARAM)&s), IDOK);
    EXPECT_EQ(s.copies, 2u);
    // A runner that leaves the dialog open: it is closed as Cancel.
    w32_dialog_set_runner([](HWND, void *) {}, nullptr);
    EXPECT_EQ(DialogBoxParamA(module, MAKEINTRESOURCEA(200), nullptr, page_proc, (LPARAM)&s), IDCANCEL);
    // No template 201 exists. The failure comes before the page is called, since page_proc would
    // read its settings through the null parameter.
    EXPECT_EQ(DialogBoxParamA(module, MAKEINTRESOURCEA(201), nullptr, page_proc, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST_F(W32Dialog, ModelessDialogControlsAnswerLikeWindows)
{
    settings s = {"x", 1, false, 0, 0};
    // A modeless dialog returns its window at once and runs no loop, so the test itself sends the
    // messages. WM_INITDIALOG has already filled the controls.
    HWND dlg = CreateDialogParamA(module, MAKEINTRESOURCEA(200), nullptr, page_proc, (LPARAM)&s);
    ASSERT_NE(dlg, nullptr);
    HWND paper = GetDlgItem(dlg, ID_PAPER);
    EXPECT_EQ(GetParent(paper), dlg);
    EXPECT_EQ(GetDlgCtrlID(paper), ID_PAPER);
    // An index past the end gives an error and also clears the selection: item 0 was selected
    // before, and none is afterwards.
    EXPECT_EQ(SendMessageA(paper, CB_SETCURSEL, 5, 0), CB_ERR);
    EXPECT_EQ(SendMessageA(paper, CB_GETCURSEL, 0, 0), CB_ERR);
    char buf[8];
    // The result is the length without the terminator, so "Letter" gives 6 and takes 7 of the 8
    // bytes.
    EXPECT_EQ(SendMessageA(paper, CB_GETLBTEXT, 1, (LPARAM)buf), 6);
    EXPECT_STREQ(buf, "Letter");
    EXPECT_EQ(SendMessageA(paper, CB_GETLBTEXT, 3, (LPARAM)buf), CB_ERR);
    SetWindowTextA(dlg, "Port settings");
    // The title is cut to fit: 7 characters and a terminator in 8 bytes.
    EXPECT_EQ(GetWindowTextA(dlg, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "Port se");
    // Covers the edges of the conversion: a minus sign counts only when signed, trailing letters
    // and empty text fail, 4294967295 is the largest UINT and one more overflows. A failure gives
    // 0, so only ok tells it from a real zero.
    struct { const char *text; BOOL is_signed; UINT want; BOOL ok; } ints[] = {
        {"42", FALSE, 42, TRUE}, {"-5", TRUE, (UINT)-5, TRUE}, {"-5", FALSE, 0, FALSE}, {"4x", FALSE, 0, FALSE},
        {"4294967295", FALSE, 4294967295u, TRUE}, {"4294967296", FALSE, 0, FALSE}, {"", FALSE, 0, FALSE},
    };
    for (auto &c : ints) {
        SetDlgItemTextA(dlg, ID_COPIES, c.text);
        // Neither TRUE nor FALSE, so the check below fails if the call leaves it unwritten.
        BOOL ok = 2;
        EXPECT_EQ(GetDlgItemInt(dlg, ID_COPIES, &ok, c.is_signed), c.want) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    EXPECT_EQ(GetDlgItem(dlg, 999), nullptr);
    // The result tells whether the window was visible before, not whether the call worked.
    EXPECT_TRUE(ShowWindow(paper, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(paper));
    EXPECT_TRUE(DestroyWindow(dlg));
    EXPECT_FALSE(IsWindow(dlg));
    // Destroying the dialog destroys its controls too, and a message sent to one of them then
    // gives 0.
    EXPECT_FALSE(IsWindow(paper));
    EXPECT_EQ(SendMessageA(paper, WM_GETTEXTLENGTH, 0, 0), 0);
}

} // namespace
