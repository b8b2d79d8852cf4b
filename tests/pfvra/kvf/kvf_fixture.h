// Fixture for the script host's tests: the whole library started, the interpreter stopped and
// confinement lifted after each test, and a scratch folder.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pfvra/fs/fschain.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "tests/support/pf_library.h"

class kvf_test : public pf_library_test {
protected:
    void SetUp() override
    {
        pf_library_test::SetUp();
        dir = std::filesystem::temp_directory_path() / ("kvf-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        kvf_unconfine();
        PF_only_render_pages(nullptr);
        kvf_interp_stop();
        kvf_set_page_renderer(nullptr);
        std::filesystem::remove_all(dir);
        pf_library_test::TearDown();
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
