// Child processes for the tests: this test program again, running one case named by
// PF_W32_TEST_ROLE (the case skips itself in a normal run).
#pragma once
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

#define PF_W32_ROLE_ENV "PF_W32_TEST_ROLE"

inline std::string child_self_path(void)
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

// Starts the case <suite>.<role> as a child, with extra "NAME=value" settings.
inline PROCESS_INFORMATION start_child(const char *suite, const char *role, BOOL inherit,
                                       const std::vector<std::string> &extra = {})
{
    std::string block;
    for (char **e = environ; *e; e++)
        block.append(*e).push_back('\0');
    block.append(std::string(PF_W32_ROLE_ENV) + "=" + role).push_back('\0');
    for (const std::string &s : extra)
        block.append(s).push_back('\0');
    block.push_back('\0');
    std::string cmd = "\"" + child_self_path() + "\" --gtest_filter=" + suite + "." + role;
    PROCESS_INFORMATION pi = {};
    EXPECT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, inherit, 0, block.data(), nullptr, nullptr, &pi));
    return pi;
}

// Waits for a child and gives its exit code (~0u when it did not end in time).
inline DWORD finish_child(PROCESS_INFORMATION &pi)
{
    DWORD code = ~0u;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

inline bool is_child_role(const char *role)
{
    const char *r = getenv(PF_W32_ROLE_ENV);
    return r && strcmp(r, role) == 0;
}
