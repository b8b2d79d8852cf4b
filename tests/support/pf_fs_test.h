// Fixture for tests of streams and files: a temporary machine (with the message file in its
// system folder), the library pool, both file-system chains, an empty memory-file list and an
// empty local file store.  Everything is undone after each test.
#pragma once
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err_msg.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/mswin32/winfiles.h"
#include "tests/support/pf_test.h"

#include <string>

class pf_fs_test : public pf_lib_test {
protected:
    pf_temp_machine machine;

    void SetUp() override
    {
        pf_lib_test::SetUp();
        fs_chains_init();
        mfile_init();
        ASSERT_EQ(lfile_init(), 1);
    }
    void TearDown() override
    {
        lfile_exit();
        mfile_exit();
        fs_register_access(nullptr);
        fs_set_font_layer(nullptr);
        err_set_lang(nullptr, nullptr);
        fs_chains_exit();
        pf_lib_test::TearDown();
    }

    // Reads a whole stream with stream_getc.
    static std::string read_all(stream *s)
    {
        std::string out;
        for (int c; (c = stream_getc(s)) >= 0;)
            out += (char)c;
        return out;
    }
    // Registers one memory block (which must outlive the file); returns the file's name.
    static std::string memory_file(const std::string &&bytes) = delete;
    static std::string memory_file(const std::string &bytes)
    {
        char name[32];
        const void *block = bytes.data();
        int size = (int)bytes.size();
        EXPECT_EQ(mfile_register(name, 1, &block, &size), 1);
        return name;
    }
};
