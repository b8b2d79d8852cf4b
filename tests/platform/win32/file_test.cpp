#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

static std::string slurp(const std::string &host)
{
    std::ifstream f(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

static HANDLE open_file(const char *name, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL)
{
    return CreateFileA(name, access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
}

TEST(W32File, WriteSeekReadRoundTripInTheMachine)
{
    pf_temp_machine m;
    HANDLE h = open_file("C:\\TEMP\\a.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success, no bytes
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_CURRENT), 5u);
    EXPECT_EQ(SetFilePointer(h, -6, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(GetFileSize(h, nullptr), 11u);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(slurp(m.dir() + "/drive_c/TEMP/a.bin"), "hello world");
}

TEST(W32File, DispositionsAndTheirErrors)
{
    pf_temp_machine m;
    m.write("C:\\TEMP\\old.txt", "12345");
    struct {
        const char *name;
        DWORD disposition;
        bool ok;
        DWORD error;  // last error after the call
        const char *contents;  // afterwards, or null when the file must not exist
    } cases[] = {
        {"C:\\TEMP\\old.txt", CREATE_NEW, false, ERROR_FILE_EXISTS, "12345"},
        {"C:\\TEMP\\old.txt", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "12345"},
        {"C:\\TEMP\\old.txt", TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
        {"C:\\TEMP\\new.txt", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"C:\\TEMP\\nodir\\new.txt", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND, nullptr},
        {"C:\\TEMP\\new.txt", OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
        {"C:\\TEMP", OPEN_EXISTING, false, ERROR_ACCESS_DENIED, nullptr},  // a folder
        {"C:\\TEMP\\x.txt", 99, false, ERROR_INVALID_PARAMETER, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = open_file(c.name, GENERIC_WRITE, c.disposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
        EXPECT_EQ(GetLastError(), c.error);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        if (c.contents) {
            EXPECT_EQ(slurp(m.host(c.name)), c.contents);
        } else if (c.disposition != OPEN_EXISTING) {
            EXPECT_FALSE(fs::is_regular_file(m.host(c.name)));
        }
    }
}

TEST(W32File, DeleteOnCloseAndDeleteFile)
{
    pf_temp_machine m;
    HANDLE h = open_file("C:\\TEMP\\t.tmp", GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fs::exists(m.host("C:\\TEMP\\t.tmp")));
    CloseHandle(h);
    EXPECT_FALSE(fs::exists(m.dir() + "/drive_c/TEMP/t.tmp"));

    m.write("C:\\TEMP\\d.txt", "x");
    EXPECT_TRUE(DeleteFileA("c:\\temp\\D.TXT"));
    EXPECT_FALSE(DeleteFileA("C:\\TEMP\\d.txt"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(W32File, AttributesTellFilesFromFoldersAndMissingPaths)
{
    pf_temp_machine m;
    m.write("C:\\TEMP\\a.txt", "x");
    EXPECT_EQ(GetFileAttributesA("c:\\temp\\A.TXT"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesA("C:\\TEMP"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA("C:\\TEMP\\b.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesA("C:\\NODIR\\b.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(W32File, InformationIdentifiesTheFileAndHasWindowsLayout)
{
    pf_temp_machine m;
    m.write("C:\\TEMP\\i.txt", "abc");
    ASSERT_EQ(link(m.host("C:\\TEMP\\i.txt").c_str(), (m.dir() + "/drive_c/TEMP/j.txt").c_str()), 0);
    HANDLE a = open_file("C:\\TEMP\\i.txt", GENERIC_READ, OPEN_EXISTING);
    HANDLE b = open_file("C:\\TEMP\\j.txt", GENERIC_READ, OPEN_EXISTING);
    m.write("C:\\TEMP\\k.txt", "abc");
    HANDLE c = open_file("C:\\TEMP\\k.txt", GENERIC_READ, OPEN_EXISTING);
    BY_HANDLE_FILE_INFORMATION ia, ib, ic;
    ASSERT_TRUE(GetFileInformationByHandle(a, &ia));
    ASSERT_TRUE(GetFileInformationByHandle(b, &ib));
    ASSERT_TRUE(GetFileInformationByHandle(c, &ic));
    struct stat st;
    ASSERT_EQ(stat(m.host("C:\\TEMP\\i.txt").c_str(), &st), 0);
    EXPECT_EQ(((uint64_t)ia.nFileIndexHigh << 32) | ia.nFileIndexLow, (uint64_t)st.st_ino);
    EXPECT_EQ(ia.nFileSizeLow, 3u);
    EXPECT_EQ(ia.nNumberOfLinks, 2u);
    EXPECT_EQ(ia.nFileIndexLow, ib.nFileIndexLow);
    EXPECT_NE(ia.nFileIndexLow, ic.nFileIndexLow);
    // Seconds since 1601 of the write time agree with the host's.
    uint64_t t = ((uint64_t)ia.ftLastWriteTime.dwHighDateTime << 32) | ia.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ((int64_t)(t / 10000000u) - 11644473600LL, (int64_t)st.st_mtime);
    for (HANDLE h : {a, b, c})
        CloseHandle(h);
}

TEST(W32File, TempPathAndTempFileNames)
{
    pf_temp_machine m;
    char dir[MAX_PATH], name[MAX_PATH];
    EXPECT_EQ(GetTempPathA(4, dir), 9u);  // too small: the size needed
    ASSERT_EQ(GetTempPathA(sizeof dir, dir), 8u);
    EXPECT_STREQ(dir, "C:\\TEMP\\");
    EXPECT_EQ(GetTempFileNameA(dir, "RIPX", 0x1A2B, name), 0x1A2Bu);
    EXPECT_STREQ(name, "C:\\TEMP\\RIP1A2B.TMP");
    EXPECT_FALSE(fs::exists(m.host(name)));  // a given number only forms the name
    UINT n = GetTempFileNameA("C:\\TEMP", "ab", 0, name);
    EXPECT_NE(n, 0u);
    EXPECT_TRUE(fs::exists(m.host(name)));
}

TEST(W32File, StandardHandlesAndDeviceNames)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
    EXPECT_EQ(GetStdHandle(5), INVALID_HANDLE_VALUE);
    EXPECT_GE(SetHandleCount(100), 20u);
    EXPECT_EQ(open_file("\\\\.\\NOSUCHDEV", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(CloseHandle(out));
    EXPECT_NE(write(1, "", 0), -1);  // closing the handle left the descriptor open
    EXPECT_NE(GetStdHandle(STD_OUTPUT_HANDLE), INVALID_HANDLE_VALUE);
}

TEST(W32File, TooManyOpenFilesIsReported)
{
    pf_temp_machine m;
    m.write("C:\\TEMP\\f.txt", "x");
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<HANDLE> open;
    HANDLE h;
    while (open.size() < 100 && (h = open_file("C:\\TEMP\\f.txt", GENERIC_READ, OPEN_EXISTING)) != INVALID_HANDLE_VALUE)
        open.push_back(h);
    DWORD e = GetLastError();
    for (HANDLE x : open)
        CloseHandle(x);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_LT(open.size(), 100u);
    EXPECT_EQ(e, ERROR_TOO_MANY_OPEN_FILES);
}

// A pipe, a folder or a device named as a file is refused at once instead of blocking the
// caller (a FIFO without a writer would stall open and read forever).
TEST(W32File, OnlyRegularFilesOpen)
{
    pf_temp_machine m;
    std::string fifo = m.host("C:\\TEMP\\pipe.ss");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char *name : {"C:\\TEMP\\pipe.ss", "C:\\TEMP", "/dev/zero"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open_file(name, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    m.write("C:\\TEMP\\plain.txt", "x");
    HANDLE h = open_file("C:\\TEMP\\plain.txt", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char c = 0;
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, &c, 1, &got, nullptr));
    EXPECT_EQ(c, 'x');
    CloseHandle(h);
}

// The null device opens like Windows' "NUL": reads end at once and writes go nowhere; any other
// device stays refused, and its attributes say it is a device.
TEST(W32File, TheNullDeviceOpensAsAnEmptyFile)
{
    pf_temp_machine m;
    HANDLE h = open_file("/dev/null", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char c = 0;
    DWORD n = 7;
    EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesA("/dev/null"), FILE_ATTRIBUTE_DEVICE);
    EXPECT_EQ(GetFileAttributesA("/dev/zero"), FILE_ATTRIBUTE_DEVICE);
}

// A rename replaces a file of the new name only when asked, and never a folder or a device.
TEST(W32File, MoveFileExReplacesFilesOnly)
{
    pf_temp_machine m;
    m.write("C:\\TEMP\\new.txt", "new");
    m.write("C:\\TEMP\\old.txt", "old");
    fs::create_directories(m.host("C:\\TEMP\\dir"));
    EXPECT_FALSE(MoveFileExA("C:\\TEMP\\new.txt", "C:\\TEMP\\old.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(MoveFileExA("C:\\TEMP\\new.txt", "C:\\TEMP\\dir", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExA("C:\\TEMP\\new.txt", "/dev/null", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(MoveFileExA("C:\\TEMP\\new.txt", "C:\\TEMP\\old.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(slurp(m.host("C:\\TEMP\\old.txt")), "new");
    EXPECT_FALSE(fs::exists(m.host("C:\\TEMP\\new.txt")));
    EXPECT_FALSE(MoveFileExA("C:\\TEMP\\new.txt", "C:\\TEMP\\x.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Replacing a file leaves one file under the new name and none under the old, also when the two
// names are one file (the same name, or two links of it), a folder is moved onto a file, or
// another link of the replaced file stays elsewhere.
TEST(W32File, MoveFileExReplacingKeepsWhatIsNotReplaced)
{
    pf_temp_machine m;
    // A file onto itself, and onto another link of itself: both names still hold it.
    m.write("C:\\TEMP\\self.txt", "self");
    EXPECT_TRUE(MoveFileExA("C:\\TEMP\\self.txt", "C:\\TEMP\\self.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(slurp(m.host("C:\\TEMP\\self.txt")), "self");
    ASSERT_EQ(link(m.host("C:\\TEMP\\self.txt").c_str(), m.host("C:\\TEMP\\link.txt").c_str()), 0);
    EXPECT_TRUE(MoveFileExA("C:\\TEMP\\link.txt", "C:\\TEMP\\self.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(slurp(m.host("C:\\TEMP\\self.txt")), "self");
    // A folder onto a file is refused and neither moves.
    fs::create_directories(m.host("C:\\TEMP\\dir"));
    EXPECT_FALSE(MoveFileExA("C:\\TEMP\\dir", "C:\\TEMP\\self.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(fs::is_directory(m.host("C:\\TEMP\\dir")));
    EXPECT_EQ(slurp(m.host("C:\\TEMP\\self.txt")), "self");
    // The replaced file's other link keeps the old contents; the new name the new ones.
    m.write("C:\\TEMP\\old.txt", "old");
    ASSERT_EQ(link(m.host("C:\\TEMP\\old.txt").c_str(), m.host("C:\\TEMP\\kept.txt").c_str()), 0);
    m.write("C:\\TEMP\\new.txt", "new");
    EXPECT_TRUE(MoveFileExA("C:\\TEMP\\new.txt", "C:\\TEMP\\old.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(slurp(m.host("C:\\TEMP\\old.txt")), "new");
    EXPECT_EQ(slurp(m.host("C:\\TEMP\\kept.txt")), "old");
    EXPECT_FALSE(fs::exists(m.host("C:\\TEMP\\new.txt")));
    // A symbolic link of the new name is itself replaced, not the file it names.
    ASSERT_EQ(symlink(m.host("C:\\TEMP\\kept.txt").c_str(), m.host("C:\\TEMP\\sym.txt").c_str()), 0);
    m.write("C:\\TEMP\\new.txt", "newer");
    EXPECT_TRUE(MoveFileExA("C:\\TEMP\\new.txt", "C:\\TEMP\\sym.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(fs::is_symlink(m.host("C:\\TEMP\\sym.txt")));
    EXPECT_EQ(slurp(m.host("C:\\TEMP\\sym.txt")), "newer");
    EXPECT_EQ(slurp(m.host("C:\\TEMP\\kept.txt")), "old");
    EXPECT_FALSE(fs::exists(m.host("C:\\TEMP\\new.txt")));
}
