/*
 * Checks the handle table and the mapping of Windows paths to host paths. A handle gives back its
 * object only for the kind it was made with, and its close routine runs once however often it is
 * closed.
 */
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <fstream>

TEST(W32Handles, CloseTwiceFailsWithInvalidHandle)
{
    // Static, so the captureless close routine can count in it; its address also serves as the
    // handle's object.
    static int closed = 0;
    static const w32_handle_ops ops = {"test", [](void *) -> BOOL { closed++; return TRUE; }};
    int before = w32_handle_count(W32_KIND_OTHER);
    HANDLE h = w32_handle_new(W32_KIND_OTHER, &closed, &ops);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(w32_handle_get(h, W32_KIND_OTHER), &closed);
    EXPECT_EQ(w32_handle_get(h, W32_KIND_FILE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(w32_handle_count(W32_KIND_OTHER), before);
}

TEST(W32Machine, WindowsPathsMapIntoTheMachineIgnoringCase)
{
    pf_temp_machine m;
    std::string msg = m.dir() + "/drive_c/WINDOWS/SYSTEM32/plenfold.msg";
    char out[4096];
    ASSERT_TRUE(w32_path_to_host("c:/windows/system32/PLENFOLD.MSG", out, sizeof out));
    EXPECT_EQ(std::string(out), msg);
    ASSERT_TRUE(w32_path_to_host("C:\\WINDOWS\\SYSTEM32\\plenfold.msg", out, sizeof out));
    EXPECT_EQ(std::string(out), msg);
    // A path without a drive letter stays outside the machine folder; only its backslashes are
    // turned.
    ASSERT_TRUE(w32_path_to_host("/etc/hostname", out, sizeof out));
    EXPECT_STREQ(out, "/etc/hostname");
    ASSERT_TRUE(w32_path_to_host("a\\b.txt", out, sizeof out));
    EXPECT_STREQ(out, "a/b.txt");
    // A result that does not fit the buffer is a failure, not a shortened path.
    EXPECT_FALSE(w32_path_to_host("C:\\WINDOWS", out, 4));
}
