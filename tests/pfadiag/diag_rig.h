// The diagnostics program's state for one test: program state reset, message boxes recorded,
// the current directory in the machine's C: folder (where "pfadiag.ini", scripts and the files of
// the card tests live), and helpers that write files there and run script text.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "pfadiag/pfadiag.h"
#include "tests/support/pf_test.h"

class diag_rig : public pf_lib_test {
protected:
    void SetUp() override
    {
        pf_lib_test::SetUp();
        diag_reset();
        w32_msgbox_reset();
        w32_set_user_admin(1);
        char buf[4096];
        ASSERT_TRUE(getcwd(buf, sizeof buf));
        cwd_ = buf;
        ASSERT_EQ(w32_path_to_host("C:\\", buf, sizeof buf), 1);
        root_ = buf;
        ASSERT_EQ(chdir(root_.c_str()), 0);
        diag.running.store(1);
    }
    void TearDown() override
    {
        diag_reset();
        w32_set_user_admin(1);
        w32_msgbox_reset();
        (void)!chdir(cwd_.c_str());
        pf_lib_test::TearDown();
    }
    // Writes a file under C:\ (name relative to it); returns its Windows path.
    std::string put(const std::string &name, const std::string &bytes)
    {
        std::ofstream(root_ + "/" + name, std::ios::binary) << bytes;
        return "C:\\" + name;
    }
    std::string host(const std::string &name) const { return root_ + "/" + name; }
    // Runs script text as a button's script would run.
    int run(const std::string &text)
    {
        return DIAG_execute_script(put("script.txt", text).c_str(), "testing", DIAG_CTL_BUTTON1);
    }
    std::string errors() const { return diag.errors; }
    std::string panel() const { return diag.panel; }
    std::string root_, cwd_;
};
