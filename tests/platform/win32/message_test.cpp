// Windows and per-thread message queues.
#include "platform/win32/w32_message.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <thread>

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

} // namespace
