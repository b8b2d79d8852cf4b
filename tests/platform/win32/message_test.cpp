// Windows and per-thread message queues.
#include "platform/win32/w32_message.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <thread>
#include <vector>

namespace {

TEST(W32Message, QueuesPerThreadEndWhenEmptyAndForgetDestroyedWindows)
{
    w32_message_clear();
    HWND w = CreateWindowExA(0, "static", "Proxy", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    char title[16];
    EXPECT_EQ(GetWindowTextA(w, title, sizeof title), 5);
    EXPECT_STREQ(title, "Proxy");
    // A message posted from another thread reaches the thread that made the window, in order.
    std::thread([w] {
        EXPECT_EQ(PostMessageA(w, WM_USER + 1, 7, 0), TRUE);
        EXPECT_EQ(w32_message_count(), 0u);
    }).join();
    EXPECT_EQ(PostMessageA(nullptr, WM_USER + 2, 0, 0), TRUE);
    MSG m;
    EXPECT_EQ(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE), TRUE);
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.hwnd, w);
    EXPECT_EQ(m.message, WM_USER + 1);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(DispatchMessageA(&m), 0);
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_USER + 2);
    // Nothing else will come: the queue ends instead of waiting.
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
    PostQuitMessage(3);
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.wParam, 3u);
    // A destroyed window's messages go with it; posting to it fails.
    PostMessageA(w, WM_PAINT, 0, 0);
    EXPECT_EQ(DestroyWindow(w), TRUE);
    EXPECT_EQ(w32_message_count(), 0u);
    EXPECT_EQ(PostMessageA(w, WM_PAINT, 0, 0), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
}

// A dialog of a button, a disabled button, an edit and a combo box, written as a dialog procedure
// would be; it records the notifications it gets.
enum { ID_GO = 10, ID_OFF = 11, ID_FIELD = 12, ID_LIST = 13 };
const w32_dlg_control INPUT_PAGE[] = {
    {ID_GO, "button", "&Go"}, {ID_OFF, "button", "Off"}, {ID_FIELD, "edit", "12"}, {ID_LIST, "combobox", nullptr},
};
std::vector<std::pair<int, int>> seen;   // (control, notification) of each WM_COMMAND

INT_PTR CALLBACK input_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM)
{
    if (msg == WM_INITDIALOG) {
        for (const char *p : {"A4", "Letter", "A3"})
            SendDlgItemMessageA(dlg, ID_LIST, CB_ADDSTRING, 0, (LPARAM)p);
        SendDlgItemMessageA(dlg, ID_LIST, CB_SETCURSEL, 0, 0);
        EnableWindow(GetDlgItem(dlg, ID_OFF), FALSE);
        return TRUE;
    }
    if (msg == WM_COMMAND)
        seen.push_back({LOWORD(wp), HIWORD(wp)});
    return msg == WM_COMMAND;
}

// The application's loop: every message of the thread, the dialog's through IsDialogMessageA;
// answers how many the dialog took.
int run_loop(HWND dlg, HACCEL keys)
{
    int taken = 0;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        if (keys && TranslateAcceleratorA(dlg, keys, &m))
            continue;
        if (IsDialogMessageA(dlg, &m)) {
            taken++;
            continue;
        }
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return taken;
}

// A user (another thread) clicks, types and picks; the input lands on the queue of the dialog's
// thread, whose loop hands it to the dialog, whose controls answer as Windows' own do.
TEST(W32Message, UserInputReachesAModelessDialogThroughItsLoop)
{
    w32_message_clear();
    seen.clear();
    HMODULE module = w32_module("pfvra11");
    w32_dialog_template_add(module, 210, INPUT_PAGE, std::size(INPUT_PAGE));
    HWND dlg = CreateDialogParamA(module, MAKEINTRESOURCEA(210), nullptr, input_proc, 0);
    ASSERT_NE(dlg, nullptr);
    HWND other = CreateWindowExA(0, "static", "Other", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    std::thread([&] {
        w32_input_click(GetDlgItem(dlg, ID_GO));
        w32_input_click(GetDlgItem(dlg, ID_OFF));        // disabled: nothing
        w32_input_text(GetDlgItem(dlg, ID_FIELD), "3.5");
        PostMessageA(GetDlgItem(dlg, ID_FIELD), WM_CHAR, VK_BACK, 1);
        w32_input_choose(GetDlgItem(dlg, ID_LIST), 2);
        PostMessageA(other, WM_PAINT, 0, 0);             // not the dialog's
        PostMessageA(dlg, WM_PAINT, 0, 0);
        EXPECT_EQ(w32_message_count(), 0u) << "nothing lands on the user's own queue";
    }).join();
    EXPECT_EQ(w32_message_count(), 14u);
    EXPECT_EQ(run_loop(dlg, nullptr), 13);
    const std::vector<std::pair<int, int>> want = {
        {ID_GO, BN_CLICKED},   {ID_FIELD, EN_CHANGE},     {ID_FIELD, EN_CHANGE},     {ID_FIELD, EN_CHANGE},
        {ID_FIELD, EN_CHANGE}, {ID_LIST, CBN_SELCHANGE},  {ID_LIST, CBN_SELCHANGE},
    };
    EXPECT_EQ(seen, want) << "Home on the first item moves nothing; Down twice moves twice";
    char text[16];
    GetDlgItemTextA(dlg, ID_FIELD, text, sizeof text);
    EXPECT_STREQ(text, "3.") << "the typing replaced the selected text, and backspace took one";
    EXPECT_EQ(SendDlgItemMessageA(dlg, ID_LIST, CB_GETCURSEL, 0, 0), 2);
    // A release without a press over the button is no click.
    seen.clear();
    PostMessageA(GetDlgItem(dlg, ID_GO), WM_LBUTTONUP, 0, 0);
    MSG m = {};
    EXPECT_FALSE(IsDialogMessageA(dlg, nullptr));
    EXPECT_EQ(run_loop(dlg, nullptr), 1);
    EXPECT_TRUE(seen.empty());
    // The dialog's pending input goes with it.
    w32_input_click(GetDlgItem(dlg, ID_GO));
    EXPECT_TRUE(DestroyWindow(dlg));
    EXPECT_EQ(w32_message_count(), 0u);
    m.hwnd = other;
    EXPECT_FALSE(IsDialogMessageA(dlg, &m));
    DestroyWindow(other);
}

// Accelerators from a table in the Windows layout: Alt+A and Ctrl+S name commands; the same keys
// without their modifiers, or with others, are no accelerator.
TEST(W32Message, AcceleratorsTurnKeysIntoCommands)
{
    static const uint8_t TABLE[] = {0x11, 0, 'A', 0, 77, 0, 0, 0, 0x89, 0, 'S', 0, 78, 0, 0, 0};
    static const w32_res_item ITEMS[] = {{"#9", 142, sizeof TABLE, TABLE, 0}};
    static const w32_res_module KEYS = {"w32keys.dll", ITEMS, 1, nullptr, 0, nullptr, 0};
    static bool added = false;
    if (!added)
        w32_resources_add(&KEYS);
    added = true;
    w32_message_clear();
    seen.clear();
    HMODULE module = w32_module("w32keys");
    int alive = w32_accelerators_alive();
    HACCEL keys = LoadAcceleratorsA(module, MAKEINTRESOURCEA(142));
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(LoadAcceleratorsA(module, MAKEINTRESOURCEA(143)), nullptr);
    EXPECT_EQ(w32_accelerators_alive(), alive + 1);
    w32_dialog_template_add(module, 210, INPUT_PAGE, std::size(INPUT_PAGE));
    HWND dlg = CreateDialogParamA(module, MAKEINTRESOURCEA(210), nullptr, input_proc, 0);
    w32_input_key(GetDlgItem(dlg, ID_FIELD), 'A', 1);   // Alt+A
    w32_input_key(GetDlgItem(dlg, ID_FIELD), 'A', 0);   // A alone
    w32_input_key(dlg, 'S', 0);                          // S alone
    run_loop(dlg, keys);
    w32_key_set(VK_CONTROL, 1);
    w32_input_key(dlg, 'S', 0);                          // Ctrl+S
    w32_input_key(dlg, 'A', 1);                          // Ctrl+Alt+A
    run_loop(dlg, keys);
    w32_key_set(VK_CONTROL, 0);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{77, 1}, {78, 1}}));
    EXPECT_TRUE(DestroyAcceleratorTable(keys));
    EXPECT_FALSE(DestroyAcceleratorTable(keys));
    EXPECT_EQ(w32_accelerators_alive(), alive);
    MSG m = {dlg, WM_SYSKEYDOWN, 'A', (LPARAM)1 << 29, 0, {0, 0}};
    EXPECT_EQ(TranslateAcceleratorA(dlg, keys, &m), 0) << "a destroyed table translates nothing";
    DestroyWindow(dlg);
}

} // namespace
