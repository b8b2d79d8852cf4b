// Fixture for the script host's tests: the file chains, local files and the device registry,
// the interpreter stopped and confinement lifted after each test, and a scratch folder.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pfvra/general/fschain.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "tests/support/pf_test.h"

class kvf_test : public pf_lib_test {
protected:
    void SetUp() override
    {
        pf_lib_test::SetUp();
        ASSERT_EQ(fs_chains_init(), 1);
        ASSERT_EQ(lfile_init(), 1);
        ASSERT_EQ(pri_registry_init(), 1);
        dir = std::filesystem::temp_directory_path() / ("kvf-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        kvf_unconfine();
        PF_only_render_pages(nullptr);
        kvf_interp_stop();
        pri_registry_exit();
        lfile_exit();
        fs_chains_exit();
        std::filesystem::remove_all(dir);
        pf_lib_test::TearDown();
    }
    // Writes a file below the scratch folder; answers its path.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::filesystem::path dir;
};
