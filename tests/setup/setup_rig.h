// A temporary machine for the installation tools: its memory size, Windows version and registry
// values, with the message boxes recorded and answered from a script.
#pragma once
#include <fstream>
#include <string>

#include "platform/setupapi/sa_token.h"
#include "setup/setup_tools.h"
#include "tests/support/pf_test.h"

#include <gtest/gtest.h>

class setup_test : public ::testing::Test {
protected:
    pf_temp_machine machine;

    void SetUp() override
    {
        w32_msgbox_reset();
        sa_token_reset();
        w32_set_os_version(5);
    }
    void memory_mb(int mb)
    {
        std::ofstream(machine.dir() + "/board.ini") << "[machine]\nmemory_mb=" << mb << "\n";
    }
    static void set(const char *key, const char *name, DWORD v)
    {
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
        ASSERT_EQ(setup_write_dword(k, name, v), 0);
        RegCloseKey(k);
    }
    // The value, or -1 when it is missing.
    static int64_t get(const char *key, const char *name)
    {
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return -1;
        int ok;
        DWORD v = setup_read_dword(k, name, &ok);
        RegCloseKey(k);
        return ok ? (int64_t)v : -1;
    }
    static bool key_exists(const char *key)
    {
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return false;
        RegCloseKey(k);
        return true;
    }
};
