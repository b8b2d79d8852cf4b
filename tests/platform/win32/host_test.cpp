// The computer's name, the administrator setting and files' version records.
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

class W32Host : public ::testing::Test {
protected:
    pf_temp_machine machine;
};

TEST_F(W32Host, ComputerNameFromTheMachineOrTheHost)
{
    char buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof buf;
    ASSERT_TRUE(GetComputerNameA(buf, &size));
    EXPECT_EQ(size, strlen(buf));
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 15u);
    for (const char *p = buf; *p; p++)
        EXPECT_FALSE(islower((unsigned char)*p) || *p == '.') << buf;

    HKEY k;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", &k),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "ComputerName", 0, REG_SZ, (const BYTE *)"PRINTHOST", 10), ERROR_SUCCESS);
    RegCloseKey(k);
    size = 9;   // no room for the zero
    EXPECT_FALSE(GetComputerNameA(buf, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 10u);
    EXPECT_TRUE(GetComputerNameA(buf, &size));
    EXPECT_STREQ(buf, "PRINTHOST");
    EXPECT_EQ(size, 9u);
}

TEST_F(W32Host, AdministratorSetting)
{
    EXPECT_TRUE(IsUserAnAdmin());
    ASSERT_TRUE(w32_set_user_admin(0));
    EXPECT_FALSE(IsUserAnAdmin());
    ASSERT_TRUE(w32_set_user_admin(1));
    EXPECT_TRUE(IsUserAnAdmin());
}

TEST_F(W32Host, FileVersionRecords)
{
    machine.write("C:\\WINDOWS\\SYSTEM32\\msvcrt.dll", "MZ");
    machine.write("C:\\WINDOWS\\SYSTEM32\\plain.dll", "MZ");
    ASSERT_TRUE(w32_set_file_version("C:\\WINDOWS\\SYSTEM32\\MSVCRT.DLL", 6, 1, 8638, 0));
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeA("C:\\WINDOWS\\SYSTEM32\\msvcrt.dll", &handle);
    ASSERT_GE(size, 52u);
    EXPECT_EQ(handle, 0u);
    std::vector<BYTE> block(size);
    EXPECT_FALSE(GetFileVersionInfoA("C:\\WINDOWS\\SYSTEM32\\msvcrt.dll", 0, size - 1, block.data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(GetFileVersionInfoA("C:\\WINDOWS\\SYSTEM32\\msvcrt.dll", 0, size, block.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", (LPVOID *)&fixed, &len));
    EXPECT_EQ(len, 52u);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00060001u);
    EXPECT_EQ(fixed->dwFileVersionLS, (8638u << 16) | 0);
    EXPECT_EQ(fixed->dwFileType, VFT_DLL);
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\FileVersion", (LPVOID *)&fixed, &len));

    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\WINDOWS\\SYSTEM32\\plain.dll", &handle), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\WINDOWS\\SYSTEM32\\missing.dll", &handle), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    machine.write("C:\\WINDOWS\\SYSTEM32\\plain.dll.version", "1.2.70000.4\n");   // a part past 16 bits
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\WINDOWS\\SYSTEM32\\plain.dll", &handle), 0u);
}

} // namespace
