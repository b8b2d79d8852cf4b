// Software checks: files with versions, the system and Windows folders, registry keys and values.
#include "tests/pfadiag/diag_rig.h"

// Each test starts with lib.dll at version 5.0.2195.1 and a registry key holding three DWORD
// values; TearDown deletes the key, so it isn't left for the next test.
class soft_test : public diag_rig {
protected:
    void SetUp() override
    {
        diag_rig::SetUp();
        diag.detail = 1;
        file_ = put("lib.dll", "x");
        ASSERT_EQ(w32_set_file_version(file_.c_str(), 5, 0, 2195, 1), 1);
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\DiagTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                  nullptr),
                  ERROR_SUCCESS);
        DWORD one = 1;
        // Several names with the same data, because the checks below go by name.
        for (const char *name : {"First", "Driver", "Last"})
            RegSetValueExA(k, name, 0, REG_DWORD, (const BYTE *)&one, sizeof one);
        RegCloseKey(k);
    }
    void TearDown() override
    {
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\DiagTest");
        diag_rig::TearDown();
    }
    std::string file_;
};

TEST_F(soft_test, file_and_version)
{
    // Versions are compared from the first number down and the first difference decides:
    // 4,9,9999,9 passes against 5.0.2195.1 because 4 is below 5, and 5,1,0,0 fails on the second
    // number although 2195 is above 0. All zeros asks for no version.
    struct row {
        std::string param;
        int pass;
        const char *error;
    } rows[] = {
        {file_ + "\n", 1, nullptr},
        {file_ + " 0,0,0,0\n", 1, nullptr},
        {file_ + " 5,0,2195,1\n", 1, nullptr},
        {file_ + " 4,9,9999,9\n", 1, nullptr},
        {file_ + " 5,0,2195,2\n", 0, "File C:\\lib.dll version 5.0.2195.1 older than 5.0.2195.2"},
        {file_ + " 5,1,0,0\n", 0, "File C:\\lib.dll version 5.0.2195.1 older than 5.1.0.0"},
        {"C:\\missing.dll 1,0,0,0\n", 0, "C:\\missing.dll is missing"},
    };
    for (const row &r : rows) {
        // Drops the reports of earlier rows, so that errors() holds this row's alone.
        diag_reports_clear();
        EXPECT_EQ(DIAG_test_soft_findfile(r.param.c_str()), r.pass) << r.param;
        EXPECT_EQ(errors(), r.error ? std::string("Error in 'Locate File' (") + r.error + ")\n" : "") << r.param;
    }
    // A file without version information can pass only the test that asks for none.
    std::string bare = put("bare.dll", "y");
    // These two parameters lack the closing newline of the rows above and must be read just the
    // same.
    EXPECT_EQ(DIAG_test_soft_findfile((bare + " 0,0,0,0").c_str()), 1);
    EXPECT_EQ(DIAG_test_soft_findfile((bare + " 1,0,0,0").c_str()), 0);
}

TEST_F(soft_test, system_and_windows_folders)
{
    char sys[260], win[260];
    GetSystemDirectoryA(sys, sizeof sys);
    GetWindowsDirectoryA(win, sizeof win);
    // The files are created through host paths but get their version through Windows paths, so
    // both spellings must lead to the same file.
    std::string in_sys = std::string(sys) + "\\msvcrt.dll", in_win = std::string(win) + "\\win.dll";
    std::ofstream(host("WINDOWS/SYSTEM32/msvcrt.dll")) << "z";
    std::ofstream(host("WINDOWS/win.dll")) << "z";
    ASSERT_EQ(w32_set_file_version(in_sys.c_str(), 6, 1, 0, 0), 1);
    EXPECT_EQ(DIAG_test_soft_findfilesys("  msvcrt.dll 6,0,0,0\n"), 1);
    EXPECT_EQ(DIAG_test_soft_findfilesys("msvcrt.dll 7,0,0,0\n"), 0);
    EXPECT_NE(errors().find("version 6.1.0.0 older than 7.0.0.0"), std::string::npos) << errors();
    EXPECT_EQ(DIAG_test_soft_findfilewin("win.dll\n"), 1);
    // The file lies in SYSTEM32, below the Windows folder, and the check doesn't search
    // subfolders.
    EXPECT_EQ(DIAG_test_soft_findfilewin("msvcrt.dll\n"), 0);
}

TEST_F(soft_test, registry_keys_and_values)
{
    // Root names must be written in full, so hklm is refused, and value names must match in case,
    // so driver doesn't find Driver. Without a backslash the closing newline stays part of the
    // root name.
    struct row {
        int (*fn)(const char *);
        const char *param;
        int pass;
        const char *error;
    } rows[] = {
        {DIAG_test_soft_findregkey, "HKEY_LOCAL_MACHINE\\Software\\DiagTest\n", 1, nullptr},
        {DIAG_test_soft_findregkey, "hklm\\Software\n", 0, "'hklm' is an invalid Root Key"},
        {DIAG_test_soft_findregkey, "HKEY_LOCAL_MACHINE\n", 0, "'HKEY_LOCAL_MACHINE\n' is an invalid Root Key"},
        {DIAG_test_soft_findregkey, "\\Software\n", 0, "Incorrect parameters"},
        {DIAG_test_soft_findregkey, "HKEY_LOCAL_MACHINE\\Software\\Nothing\n", 0,
         "Could not locate Registry Key 'HKEY_LOCAL_MACHINE\\Software\\Nothing'"},
        {DIAG_test_soft_checkregvalue, "HKEY_LOCAL_MACHINE\\Software\\DiagTest Driver\n", 1, nullptr},
        {DIAG_test_soft_checkregvalue, "HKEY_LOCAL_MACHINE\\Software\\DiagTest First\n", 1, nullptr},
        {DIAG_test_soft_checkregvalue, "HKEY_LOCAL_MACHINE\\Software\\DiagTest driver\n", 0,
         "Could not locate value 'driver' in Registry Key 'HKEY_LOCAL_MACHINE\\Software\\DiagTest'"},
        {DIAG_test_soft_checkregvalue, "HKEY_LOCAL_MACHINE\\Software\\DiagTest\n", 0, "Two parameters are required"},
        {DIAG_test_soft_checkregvalue, "\\Software Driver\n", 0, "Incorrect parameters"},
    };
    for (const row &r : rows) {
        diag_reports_clear();
        EXPECT_EQ(r.fn(r.param), r.pass) << r.param;
        std::string title = r.fn == DIAG_test_soft_findregkey ? "Locate Registry Key" : "Check Registry Value";
        std::string want = r.error ? "Error in '" + title + "' (" + std::string(r.error) + ")\n" : "";
        // A newline inside the message is reported as a space, so the root name with its newline
        // is expected with a blank before the quote; the newline that ends the report stays. Empty
        // text skips the loop, so back() isn't called on it.
        for (char &c : want)
            if (c == '\n' && &c != &want.back())
                c = ' ';
        EXPECT_EQ(errors(), want) << r.param;
    }
    // Without administrator rights: the key test passes with a notice, the value test silently.
    w32_set_user_admin(0);
    w32_msgbox_reset();
    // The rows above refuse hklm as a root, so a pass here shows that the check itself was
    // skipped.
    EXPECT_EQ(DIAG_test_soft_findregkey("hklm\\x\n"), 1);
    EXPECT_EQ(DIAG_test_soft_checkregvalue("hklm\\x y\n"), 1);
    auto shown = w32_msgbox_shown();
    // One box for two calls, so the value test showed none. The assertion is fatal because
    // shown[0] is read next.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "You are not in the 'Administrators' group.\nSkipping Registry check.");
    EXPECT_EQ(shown[0].caption, "Information");
}
