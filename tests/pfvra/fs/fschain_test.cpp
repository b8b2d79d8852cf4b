#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "tests/support/pf_fs_test.h"

#include <filesystem>
#include <fstream>

class Chains : public pf_fs_test {
protected:
    stream *open(const char *name, const char *mode = "rb") { return stream_open(rip.general_chain, name, mode); }
    stream *open_sys(const char *name, const char *mode = "rb") { return stream_open(rip.system_chain, name, mode); }
    std::string read_file(layer *chain, const char *name)
    {
        stream *s = stream_open(chain, name, "rb");
        if (!s)
            return "<none>";
        std::string r = read_all(s);
        stream_close(s);
        return r;
    }
};

TEST_F(Chains, PfAliasReadsTheLibraryFolderOnly)
{
    machine.write("C:\\WINDOWS\\SYSTEM32\\stoc.ss", "screen");
    EXPECT_EQ(read_file(rip.general_chain, "[pf]stoc.ss"), "screen");
    EXPECT_EQ(read_file(rip.system_chain, "[pf]stoc.ss"), "screen");
    // Writing through "[pf]" and names too long for a path are refused without an error.
    EXPECT_EQ(open("[pf]stoc.ss", "w"), nullptr);
    EXPECT_EQ(open("[pf]stoc.ss", "rb+"), nullptr);
    EXPECT_EQ(open(("[pf]" + std::string(250, 'n')).c_str()), nullptr);
    EXPECT_FALSE(err_pending());
    // A name that climbs out of the folder is refused with a numbered error.
    machine.write("C:\\WINDOWS\\secret.txt", "no");
    for (const char *name : {"[pf]..\\secret.txt", "[pf]../secret.txt", "[pf]sub\\..\\..\\secret.txt", "[pf].."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open(name), nullptr);
        EXPECT_EQ(err_code(), 601024);
        err_clear();
    }
    // Names that only contain dots are fine.
    machine.write("C:\\WINDOWS\\SYSTEM32\\a..b", "dots");
    EXPECT_EQ(read_file(rip.general_chain, "[pf]a..b"), "dots");
}

// The library folder is where the library's module lies (here the system folder); when the
// module's file name gives no folder, "[pf]" names open nothing and record no error, rather
// than falling back on another folder.
TEST_F(Chains, PfAliasOpensNothingWithoutALibraryFolder)
{
    machine.write("C:\\WINDOWS\\SYSTEM32\\stoc.ss", "screen");
    EXPECT_STREQ(rip_library_dir(), "C:\\WINDOWS\\SYSTEM32");
    static char not_a_module;
    rip_library_dir_free();
    rip.module_handle = &not_a_module;
    EXPECT_EQ(rip_library_dir(), nullptr);
    EXPECT_EQ(open("[pf]stoc.ss"), nullptr);
    EXPECT_EQ(open_sys("[pf]stoc.ss"), nullptr);
    EXPECT_FALSE(err_pending());
    rip.module_handle = nullptr;
    EXPECT_EQ(read_file(rip.general_chain, "[pf]stoc.ss"), "screen");
}

TEST_F(Chains, TmpAliasWritesInTheTemporaryFolder)
{
    stream *s = open_sys("[tmp]out.prn", "wb");
    ASSERT_NE(s, nullptr);
    stream_printf(s, "page %d", 1);
    EXPECT_EQ(stream_close(s), 0);
    std::ifstream f(machine.dir() + "/drive_c/TEMP/out.prn");
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "page 1");
    EXPECT_EQ(open_sys(("[tmp]" + std::string(260, 'n')).c_str(), "wb"), nullptr);
    EXPECT_FALSE(err_pending());
    // The general chain, which devices and scripts open through, holds "[tmp]" too.
    EXPECT_EQ(read_file(rip.general_chain, "[tmp]out.prn"), "page 1");
    EXPECT_EQ(open(("[tmp]" + std::string(260, 'n')).c_str()), nullptr);
}

static const char *refuse_all(const char *, const char *, char *) { return nullptr; }
static const char *redirect(const char *name, const char *mode, char *buf)
{
    snprintf(buf, 260, "C:\\TEMP\\redirected%s", strrchr(name, '.'));
    return buf;
}

TEST_F(Chains, CallerFileAccessRefusesOrRewrites)
{
    machine.write("C:\\TEMP\\a.txt", "original");
    machine.write("C:\\TEMP\\redirected.txt", "rewritten");
    EXPECT_EQ(PF_register_file_access(refuse_all), nullptr);
    EXPECT_EQ(open("C:\\TEMP\\a.txt"), nullptr);
    EXPECT_FALSE(err_pending());
    EXPECT_EQ(PF_register_file_access(redirect), refuse_all);
    EXPECT_EQ(read_file(rip.general_chain, "C:\\TEMP\\a.txt"), "rewritten");
    // The system chain does not ask the caller.
    EXPECT_EQ(read_file(rip.system_chain, "C:\\TEMP\\a.txt"), "original");
    EXPECT_EQ(PF_register_file_access(nullptr), redirect);
    EXPECT_EQ(read_file(rip.general_chain, "C:\\TEMP\\a.txt"), "original");
}

TEST_F(Chains, MemoryFilesJoinTheirBlocks)
{
    static const char a[] = "abc", c[] = "defg";
    const void *blocks[] = {a, nullptr, c};
    int sizes[] = {3, 0, 4};
    char name[32];
    memset(name, 'x', sizeof name);
    ASSERT_EQ(PF_register_memory_file(name, 3, blocks, sizes), 1);
    EXPECT_EQ(strncmp(name, "[internal]", 10), 0);
    EXPECT_LE(strlen(name), 31u);
    EXPECT_EQ(read_file(rip.general_chain, name), "abcdefg");
    EXPECT_EQ(read_file(rip.system_chain, name), "<none>");  // memory files are general only
    err_clear();

    // Reading 5 items of 2 bytes from the 7 bytes: 3 items and the end flag; then nothing.
    stream *s = open(name, "r");
    ASSERT_NE(s, nullptr);
    char buf[16];
    EXPECT_EQ(stream_read(buf, 2, 5, s), 3u);
    EXPECT_EQ(stream_eof(s), 1);
    EXPECT_EQ(stream_read(buf, 2, 5, s), 0u);
    EXPECT_EQ(stream_seek(s, -2, 2), 0);
    EXPECT_EQ(stream_eof(s), 0);
    EXPECT_EQ(stream_read(buf, 1, 5, s), 2u);
    EXPECT_EQ(std::string(buf, 2), "fg");
    // Identity: two streams on one memory file are the same file.
    stream *t = open(name);
    stream_id *i1 = stream_info(s), *i2 = stream_info(t);
    EXPECT_EQ(stream_info_differs(i1, i2), 0);
    lib_free(i1);
    lib_free(i2);
    stream_close(t);
    // Read-only: opening for writing and writing both fail.
    EXPECT_EQ(open(name, "wb"), nullptr);
    EXPECT_EQ(err_code(), 610003);
    err_clear();
    EXPECT_EQ(stream_write("x", 1, 1, s), 0u);
    EXPECT_EQ(stream_check_error(s), 1);
    EXPECT_EQ(err_code(), 610005);
    EXPECT_STREQ(rip.err.args[0], name);
    stream_close(s);
    EXPECT_EQ(PF_remove_memory_file(name), 1);
}

// Two bytes pushed back at the start of a buffer reach back before it; at the start of the
// file there is nothing there, so the second push-back is refused and the position stays 0.
// Further on, the spare byte takes the last byte of the previous buffer.
TEST_F(Chains, PushBackNeverReachesBeforeTheFile)
{
    std::string bytes(5000, 0);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (char)('a' + i % 26);
    stream *s = open(memory_file(bytes).c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_getc(s), 'a');
    EXPECT_EQ(stream_ungetc('x', s), 'x');
    EXPECT_EQ(stream_ungetc('y', s), -1);
    EXPECT_EQ(stream_getc(s), 'x');
    EXPECT_EQ(stream_ungetc('x', s), 'x');
    EXPECT_EQ(stream_tell(s), 0);
    EXPECT_EQ(stream_getc(s), 'a');
    for (int i = 1; i < 4096; i++)
        stream_getc(s);  // the first buffer holds 4095 bytes: this refills at 4095
    EXPECT_EQ(stream_ungetc(bytes[4095], s), (u8)bytes[4095]);
    EXPECT_EQ(stream_ungetc(bytes[4094], s), (u8)bytes[4094]);
    EXPECT_EQ(stream_tell(s), 4094);
    EXPECT_EQ(stream_getc(s), (u8)bytes[4094]);
    EXPECT_FALSE(err_pending());
    stream_close(s);
}

TEST_F(Chains, MemoryFileRegistrationRefusesBadBlocks)
{
    static const char a[] = "abc";
    struct {
        int count;
        const void *blocks[2];
        int sizes[2];
        const char *index;
    } cases[] = {
        {2, {a, nullptr}, {3, 5}, "1"},  // no data for a non-empty block
        {2, {a, a}, {3, -1}, "1"},       // negative size
        {2, {a, a}, {0x7FFFFFFF, 1}, "1"},  // a total beyond 2 GiB
        {-1, {a, a}, {1, 1}, "-1"},
    };
    for (auto &c : cases) {
        char name[32] = {};
        EXPECT_EQ(PF_register_memory_file(name, c.count, c.blocks, c.sizes), 0);
        EXPECT_EQ(err_code(), 604010);
        EXPECT_STREQ(rip.err.args[1], c.index);
        err_clear();
    }
    char name[32];
    EXPECT_EQ(PF_register_memory_file(name, 0, nullptr, nullptr), 1);  // an empty file
    EXPECT_EQ(read_file(rip.general_chain, name), "");
    EXPECT_EQ(PF_remove_memory_file(name), 1);
}

TEST_F(Chains, RemovingAMemoryFileWhileItIsRead)
{
    std::string data = "0123456789";
    std::string name = memory_file(data);
    stream *s = open(name.c_str());
    ASSERT_NE(s, nullptr);
    char buf[4];
    EXPECT_EQ(stream_read(buf, 1, 4, s), 4u);
    EXPECT_EQ(PF_remove_memory_file(name.c_str()), 1);
    EXPECT_EQ(stream_read(buf, 1, 4, s), 0u);
    EXPECT_EQ(stream_check_error(s), 1);
    EXPECT_EQ(err_code(), 610001);
    err_clear();
    EXPECT_EQ(open(name.c_str()), nullptr);  // no longer found: the name reaches the disk layers
    err_clear();
    EXPECT_EQ(PF_remove_memory_file(name.c_str()), 0);
    EXPECT_EQ(err_code(), 610002);
    err_clear();
    EXPECT_EQ(stream_close(s), 0);  // the entry is freed now
}

TEST_F(Chains, LocalFilesHideDiskFilesOfTheSameName)
{
    machine.write("C:\\TEMP\\same.txt", "disk");
    ASSERT_EQ(lfile_create("C:\\TEMP\\same.txt", 1), 1);
    stream *w = open("C:\\TEMP\\same.txt", "wb");
    ASSERT_NE(w, nullptr);
    stream_printf(w, "local");
    stream_close(w);
    EXPECT_EQ(read_file(rip.general_chain, "C:\\TEMP\\same.txt"), "local");
    EXPECT_EQ(read_file(rip.system_chain, "C:\\TEMP\\same.txt"), "disk");
    lfile_delete(0);
    EXPECT_EQ(read_file(rip.general_chain, "C:\\TEMP\\same.txt"), "disk");
}

// A stand-in for font discovery: takes "[font]" names, so its place in both chains shows.
static stream *font_open(layer *l, const char *name, const char *mode)
{
    if (strncmp(name, "[font]", 6) != 0)
        return layer_pass(l, name, mode);
    char full[64];
    snprintf(full, sizeof full, "C:\\WINDOWS\\Fonts\\%s", name + 6);
    return layer_pass(l, full, mode);
}
static const file_ops font_ops = {font_open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, layer_pass_temp};

TEST_F(Chains, TheFontPlaceTakesItsLayer)
{
    machine.write("C:\\WINDOWS\\Fonts\\arial.ttf", "font");
    EXPECT_EQ(read_file(rip.general_chain, "[font]arial.ttf"), "<none>");
    err_clear();
    fs_set_font_layer(&font_ops);
    EXPECT_EQ(read_file(rip.general_chain, "[font]arial.ttf"), "font");
    EXPECT_EQ(read_file(rip.system_chain, "[font]arial.ttf"), "font");
}

// With the pool exhausted every open fails with 902025 and a stream's buffer allocation reads as
// end of data without raising anything; once memory is back the same stream works.
TEST_F(Chains, OutOfMemoryFailsCleanly)
{
    std::string data = "abc";
    std::string name = memory_file(data);
    machine.write("C:\\TEMP\\a.bin", "a");
    stream *s = open(name.c_str());
    ASSERT_NE(s, nullptr);
    pool *saved = rip.pool;
    rip.pool = nullptr;
    EXPECT_EQ(stream_getc(s), -1);
    EXPECT_FALSE(err_pending());
    struct {
        const char *what;
        bool failed;
    } cases[] = {
        {"memory file open", open(name.c_str()) == nullptr},
        {"windows file open", open("C:\\TEMP\\a.bin") == nullptr},
        {"temporary file", stream_open_temp(rip.system_chain) == nullptr},
        {"local file", lfile_create("x", 1) == 0},
        {"memory file registration", [] {
             char n[32];
             const void *b = "x";
             int sz = 1;
             return PF_register_memory_file(n, 1, &b, &sz) == 0;
         }()},
    };
    rip.pool = saved;
    for (auto &c : cases)
        EXPECT_TRUE(c.failed) << c.what;
    EXPECT_EQ(err_code(), 902025);
    err_clear();
    EXPECT_EQ(stream_getc(s), 'a');
    stream_close(s);
}
