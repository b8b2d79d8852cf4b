// A temporary machine for the installation tools: its memory size, Windows version and registry
// values, with the message boxes recorded and answered from a script.
#pragma once
#include <fstream>
#include <string>
#include <vector>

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
    // Every key and value below HKLM as "path|name|type|bytes" lines, to compare machine states.
    static std::string snapshot(const std::string &path = "")
    {
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
            return "";
        std::string out = path + "\n";
        char name[16384];
        BYTE data[4096];
        for (DWORD i = 0;; i++) {
            DWORD nl = sizeof name, dl = sizeof data, type = 0;
            if (RegEnumValueA(k, i, name, &nl, nullptr, &type, data, &dl) != ERROR_SUCCESS)
                break;
            out += path + "|" + name + "|" + std::to_string(type) + "|" + std::string((char *)data, dl) + "\n";
        }
        std::vector<std::string> subs;
        for (DWORD i = 0; RegEnumKeyA(k, i, name, 256) == ERROR_SUCCESS; i++)
            subs.push_back(name);
        RegCloseKey(k);
        for (auto &sub : subs)
            if (!(path.empty() && sub == "Hardware"))   // what the system finds at each start
                out += snapshot(path.empty() ? sub : path + "\\" + sub);
        return out;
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
