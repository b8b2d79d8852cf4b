/*
 * Exercises the stream layer on the emulated Windows drive: opening by Windows path, reading,
 * writing, seeking, identity records, temporary files and the standard streams. Streams are opened
 * on memory chains held in the global rip, and failures are read back through err_code, which
 * keeps its value until err_clear. Files are prepared with machine.write, or checked on the host
 * side with slurp, so a result does not depend on the stream code under test alone. Streams and
 * identity records are released by each test itself, since the fixture adds no teardown here.
 */
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_fs_test.h"

#include <filesystem>
#include <fstream>
#include <sys/resource.h>

namespace fs = std::filesystem;

class WinFiles : public pf_fs_test {
protected:
    // Reads the host file behind a Windows path in binary, without going through a stream. Close a
    // stream that was written before calling this, or buffered bytes may be absent.
    std::string slurp(const char *winpath)
    {
        std::ifstream f(machine.host(winpath), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    stream *open(const char *name, const char *mode) { return stream_open(rip.general_chain, name, mode); }
    // ASSERT_EQ returns from this helper only: after a short write the calling test is marked
    // failed but carries on.
    void put(stream *s, const std::string &text) { ASSERT_EQ(stream_write(text.data(), 1, (u32)text.size(), s), text.size()); }
};

TEST_F(WinFiles, WriteAppendAndUpdateRoundTrip)
{
    stream *s = open("C:\\TEMP\\r.bin", "wb");
    ASSERT_NE(s, nullptr);
    // A "b" in the mode selects the Win32 operations; the text modes tested further down get
    // stdio_file_ops.
    EXPECT_EQ(s->ops, &w32_file_ops);
    put(s, "hello");
    EXPECT_EQ(stream_close(s), 0);
    s = open("C:\\TEMP\\r.bin", "ab");
    ASSERT_NE(s, nullptr);
    put(s, " world");
    EXPECT_EQ(stream_close(s), 0);
    EXPECT_EQ(slurp("C:\\TEMP\\r.bin"), "hello world");

    // Same file as C:\TEMP\r.bin: slashes and letter case must not matter.
    s = open("c:/temp/R.BIN", "rb+");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_getc(s), 'h');
    EXPECT_EQ(stream_putc('E', s), 'E');  // changing direction puts the file at the logical position
    // One byte read and one written: 'E' replaced the 'e' at offset 1, so the rest starts at
    // offset 2 with "llo world".
    EXPECT_EQ(stream_tell(s), 2);
    EXPECT_EQ(read_all(s), "llo world");
    EXPECT_EQ(stream_eof(s), 1);
    EXPECT_EQ(stream_seek(s, 0, 0), 0);
    EXPECT_EQ(stream_eof(s), 0);
    EXPECT_EQ(read_all(s), "hEllo world");
    EXPECT_EQ(stream_close(s), 0);
}

TEST_F(WinFiles, ReadsSetTheEndFlagAndStopThere)
{
    machine.write("C:\\TEMP\\seven.bin", "1234567");
    stream *s = open("C:\\TEMP\\seven.bin", "rb");
    ASSERT_NE(s, nullptr);
    char buf[16];
    EXPECT_EQ(stream_read(buf, 2, 5, s), 3u);  // 7 bytes: three whole items
    EXPECT_EQ(stream_read(buf, 2, 5, s), 0u);
    EXPECT_EQ(stream_eof(s), 1);
    // Reaching the end sets only the end flag; the error flag stays 0 until the refused write
    // below.
    EXPECT_EQ(stream_check_error(s), 0);
    EXPECT_EQ(stream_write("x", 1, 1, s), 0u);  // opened for reading only
    EXPECT_EQ(stream_check_error(s), 1);
    EXPECT_EQ(err_code(), 604000);
    stream_close(s);
}

// The argument recorded with an error is the path, or for a bad mode the part that was rejected:
// "wb++" gives "++", while "xb" is reported whole. Binary append needs an existing file, so "ab"
// on a missing one fails just as "rb" does.
TEST_F(WinFiles, OpenFailuresRaiseTheirCodes)
{
    struct {
        const char *name, *mode;
        int code;
        const char *arg;
    } cases[] = {
        {"C:\\TEMP\\missing.bin", "rb", 601019, "C:\\TEMP\\missing.bin"},
        {"C:\\NODIR\\missing.bin", "wb", 601019, "C:\\NODIR\\missing.bin"},
        {"C:\\TEMP\\missing.bin", "ab", 601019, "C:\\TEMP\\missing.bin"},
        {"C:\\TEMP", "wb", 601021, "C:\\TEMP"},
        {"C:\\TEMP\\x.bin", "xb", 1301073, "xb"},
        {"C:\\TEMP\\x.bin", "rb-", 1301073, "-"},
        {"C:\\TEMP\\x.bin", "wb++", 1301073, "++"},
        {"C:\\TEMP\\missing.txt", "r", 601000, "C:\\TEMP\\missing.txt"},  // text mode: the C layer
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode);
        EXPECT_EQ(open(c.name, c.mode), nullptr);
        EXPECT_EQ(err_code(), c.code);
        // Stops before args[0] is read if no argument was recorded.
        ASSERT_GE(rip.err.arg_count, 1);
        EXPECT_STREQ(rip.err.args[0], c.arg);
        err_clear();
    }
}

TEST_F(WinFiles, TextModesReachTheRunTimeLibraryLayer)
{
    machine.write("C:\\TEMP\\t.txt", "line\n");
    stream *s = open("C:\\TEMP\\t.txt", "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ops, &stdio_file_ops);
    EXPECT_EQ(read_all(s), "line\n");
    EXPECT_EQ(stream_eof(s), 1);
    stream_id *a = stream_info(s), *b = stream_info(s);
    EXPECT_EQ(stream_info_differs(a, b), 1);  // never equal: the identity is unknown
    lib_free(a);
    lib_free(b);
    EXPECT_EQ(stream_close(s), 0);
    s = open("C:\\TEMP\\t.txt", "a");
    ASSERT_NE(s, nullptr);
    put(s, "more\n");
    stream_close(s);
    EXPECT_EQ(slurp("C:\\TEMP\\t.txt"), "line\nmore\n");
}

TEST_F(WinFiles, TooManyOpenFilesRaises601020)
{
    machine.write("C:\\TEMP\\f.bin", "x");
    struct rlimit old, low;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    low = old;
    // Only the soft limit drops, so the old value can be put back without privileges.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<stream *> open_streams;
    stream *s;
    // The bound of 100 ends the loop even if the limit has no effect.
    while (open_streams.size() < 100 && (s = open("C:\\TEMP\\f.bin", "rb")))
        open_streams.push_back(s);
    // Taken before the closes, which could change the pending error. Nothing from the lowering to
    // the restore may return early, or later tests would run with 64 descriptors.
    int code = err_code();
    for (stream *x : open_streams)
        stream_close(x);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(code, 601020);
}

TEST_F(WinFiles, IdentityRecordsFindTheSameFile)
{
    machine.write("C:\\TEMP\\a.bin", "a");
    // Same content and size as a.bin, so only the file's identity can tell them apart.
    machine.write("C:\\TEMP\\b.bin", "a");
    stream *a1 = open("C:\\TEMP\\a.bin", "rb"), *a2 = open("c:/temp/A.BIN", "rb"), *b = open("C:\\TEMP\\b.bin", "rb");
    ASSERT_TRUE(a1 && a2 && b);
    stream_id *i1 = stream_info(a1), *i2 = stream_info(a2), *ib = stream_info(b);
    EXPECT_EQ(i1->count, 52u);
    EXPECT_EQ(stream_info_differs(i1, i2), 0);
    EXPECT_EQ(stream_info_differs(i1, ib), 1);
    for (stream_id *i : {i1, i2, ib})
        lib_free(i);
    for (stream *s : {a1, a2, b})
        stream_close(s);
}

TEST_F(WinFiles, TemporaryFilesGetTheirOwnNamesAndGoAwayOnClose)
{
    stream *t1 = stream_open_temp(rip.system_chain);
    stream *t2 = stream_open_temp(rip.general_chain);
    ASSERT_TRUE(t1 && t2);
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(machine.dir() + "/drive_c/TEMP"))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].substr(0, 3), "RIP");
    // substr(7) runs to the end, so the name is exactly "RIP", four characters and ".TMP".
    EXPECT_EQ(names[0].substr(7), ".TMP");
    EXPECT_NE(names[0], names[1]);
    put(t1, "temporary");
    EXPECT_EQ(stream_seek(t1, 0, 0), 0);
    EXPECT_EQ(read_all(t1), "temporary");
    EXPECT_EQ(stream_close(t1), 0);
    EXPECT_EQ(stream_close(t2), 0);
    EXPECT_TRUE(fs::is_empty(machine.dir() + "/drive_c/TEMP"));
}

TEST_F(WinFiles, TemporaryFileFailuresRaiseTheirCodes)
{
    // The temporary folder is a file: nothing can be made in it.
    fs::remove_all(machine.dir() + "/drive_c/TEMP");
    machine.write("C:\\TEMP", "not a folder");
    EXPECT_EQ(stream_open_temp(rip.system_chain), nullptr);
    EXPECT_EQ(err_code(), 601018);
}

TEST_F(WinFiles, StandardStreamsAreLineModeAndNeverClosed)
{
    ASSERT_EQ(w32_std_streams_open(), 1);
    for (stream *s : {rip.std_in, rip.std_out, rip.std_err}) {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->mode & STREAM_LINE_MODE, STREAM_LINE_MODE);
    }
    EXPECT_EQ(stream_putc('\n', rip.std_err), '\n');
    EXPECT_EQ(stream_close(rip.std_err), 0);
    EXPECT_EQ(rip.std_err, nullptr);
    // Runs with rip.std_err already null from the close above, and must cope with that.
    w32_std_streams_close();
    EXPECT_EQ(rip.std_in, nullptr);
    EXPECT_EQ(rip.std_out, nullptr);
    ASSERT_EQ(w32_std_streams_open(), 1);  // the process handles are still usable
    EXPECT_EQ(stream_printf(rip.std_err, "%s", ""), 0);
    w32_std_streams_close();
}
