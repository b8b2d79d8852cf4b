// WIN.INI and named ini files: lookups, lists, cuts, edits, and a round trip between processes.
#include "tests/platform/win32/child.h"
#include "tests/support/pf_test.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

class W32Profile : public ::testing::Test {
protected:
    pf_temp_machine machine;
    std::string read(const char *winpath)
    {
        std::ifstream f(machine.host(winpath), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

const char *DIAG_INI = "; diagnostics settings\r\n"
                       "[Tests]\r\n"
                       "  Loop Count = 12 \r\n"
                       "Name=\"  quoted  \"\r\n"
                       "Hex=0x1F\r\n"
                       "Bad=abc\r\n"
                       "; a comment=not an entry\r\n"
                       "Empty=\r\n"
                       "\r\n"
                       "[ Paths ]\r\n"
                       "Log=C:\\TEMP\\diag.log\r\n";

TEST_F(W32Profile, LookupsFollowWindowsRules)
{
    machine.write("C:\\WINDOWS\\pfadiag.ini", DIAG_INI);
    struct { const char *section, *key, *def; DWORD size; const char *want; DWORD ret; } cases[] = {
        {"tests", "LOOP COUNT", "x", 64, "12", 2},
        {"Tests", "Name", "x", 64, "  quoted  ", 10},
        {"Tests", "Empty", "x", 64, "", 0},
        {"paths", "log", nullptr, 64, "C:\\TEMP\\diag.log", 16},
        {"Paths", "log", nullptr, 5, "C:\\T", 4},           // cut to the buffer
        {"Tests", "Missing", "dflt  ", 64, "dflt", 4},      // the default loses trailing blanks
        {"Nowhere", "Log", nullptr, 64, "", 0},
        {"Tests", "; a comment", "d", 64, "d", 1},
    };
    for (auto &c : cases) {
        char buf[64];
        memset(buf, '#', sizeof buf);
        DWORD r = GetPrivateProfileStringA(c.section, c.key, c.def, buf, c.size, "pfadiag.ini");
        EXPECT_EQ(r, c.ret) << c.section << "/" << c.key;
        EXPECT_STREQ(buf, c.want) << c.section << "/" << c.key;
    }
    struct { const char *key; INT def; UINT want; } ints[] = {
        {"Loop Count", 5, 12}, {"Hex", 5, 31}, {"Bad", 5, 0}, {"Missing", 5, 5}, {"Empty", 5, 0},
    };
    for (auto &c : ints)
        EXPECT_EQ(GetPrivateProfileIntA("Tests", c.key, c.def, "C:\\WINDOWS\\PFADIAG.INI"), c.want) << c.key;
}

TEST_F(W32Profile, ListsOfSectionsAndKeys)
{
    machine.write("C:\\WINDOWS\\pfadiag.ini", DIAG_INI);
    char buf[128];
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, buf, sizeof buf, "pfadiag.ini");
    EXPECT_EQ(std::string(buf, n + 1), std::string("Tests\0Paths\0\0", 13));
    n = GetPrivateProfileStringA("TESTS", nullptr, nullptr, buf, sizeof buf, "pfadiag.ini");
    EXPECT_EQ(std::string(buf, n + 1), std::string("Loop Count\0Name\0Hex\0Bad\0Empty\0", 31));
    n = GetPrivateProfileStringA("Tests", nullptr, nullptr, buf, 8, "pfadiag.ini");
    EXPECT_EQ(n, 6u);   // cut: size - 2, ending in two zeros
    EXPECT_EQ(std::string(buf, 8), std::string("Loop Co\0", 8).substr(0, 6) + std::string("\0\0", 2));
    n = GetPrivateProfileSectionA("Paths", buf, sizeof buf, "pfadiag.ini");
    EXPECT_EQ(std::string(buf, n + 1), std::string("Log=C:\\TEMP\\diag.log\0\0", 22));
    n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, buf, sizeof buf, "missing.ini");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buf[0], 0);
}

// A list whose first names fill the buffer up to its last byte: the next name must not be
// copied at all (there is no room left for even its first character).
TEST_F(W32Profile, ListCutRightAfterAFullName)
{
    machine.write("C:\\WINDOWS\\cut.ini", "[abc]\nk=1\n[d]\nk=2\n[efgh]\nk=3\n");
    struct { DWORD size; DWORD ret; std::string want; } cases[] = {
        {5, 3, std::string("abc\0\0", 5)},
        {6, 4, std::string("abc\0\0\0", 6)},
        {7, 5, std::string("abc\0d\0\0", 7)},
        {3, 1, std::string("a\0\0", 3)},
        {2, 0, std::string("\0\0", 2)},
    };
    for (auto &c : cases) {
        std::vector<char> buf(c.size + 8, '#');
        DWORD n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, buf.data(), c.size, "cut.ini");
        EXPECT_EQ(n, c.ret) << c.size;
        EXPECT_EQ(std::string(buf.data(), c.size), c.want) << c.size;
        EXPECT_EQ(buf[c.size], '#') << c.size;   // nothing written past the buffer
    }
}

// A write that would make the file larger than its readers accept fails and changes nothing.
TEST_F(W32Profile, WriteTooLargeForTheFileIsRefused)
{
    EXPECT_TRUE(WritePrivateProfileStringA("S", "k", "v", "big.ini"));
    std::string huge(17u << 20, 'x');
    EXPECT_FALSE(WritePrivateProfileStringA("S", "huge", huge.c_str(), "big.ini"));
    EXPECT_EQ(GetLastError(), ERROR_CANTWRITE);
    char buf[8];
    EXPECT_EQ(GetPrivateProfileStringA("S", "k", "", buf, sizeof buf, "big.ini"), 1u);
    EXPECT_STREQ(buf, "v");
}

TEST_F(W32Profile, WritesEditInPlace)
{
    machine.write("C:\\WINDOWS\\WIN.INI", "[Plenfold RIP]\r\nScreen=a.ss\r\n\r\n[font]\r\nx=1\r\n");
    EXPECT_TRUE(WriteProfileStringA("plenfold rip", "SCREEN", "b.ss"));      // replaced where it is
    EXPECT_TRUE(WriteProfileStringA("Plenfold RIP", "Colour", "c.csc"));     // after the last key
    EXPECT_TRUE(WriteProfileStringA("New", "k", "v"));                       // a new section at the end
    EXPECT_TRUE(WriteProfileStringA("font", "x", nullptr));                  // key deleted
    EXPECT_TRUE(WriteProfileStringA("font", "nothing", nullptr));            // nothing to delete
    EXPECT_EQ(read("C:\\WINDOWS\\WIN.INI"),
              "[Plenfold RIP]\r\nSCREEN=b.ss\r\nColour=c.csc\r\n\r\n[font]\r\n\r\n[New]\r\nk=v\r\n");
    EXPECT_TRUE(WriteProfileStringA("font", nullptr, nullptr));              // section deleted
    char buf[32];
    EXPECT_EQ(GetProfileStringA("font", nullptr, "", buf, sizeof buf), 0u);
    EXPECT_EQ(GetProfileIntA("New", "k", 7), 0u);
    EXPECT_FALSE(WriteProfileStringA("New", "a=b", "v"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WriteProfileStringA("New", "k", "two\nlines"));
    EXPECT_TRUE(WritePrivateProfileStringA("S", "k", "v", "fresh.ini"));     // a new file
    EXPECT_EQ(read("C:\\WINDOWS\\fresh.ini"), "[S]\nk=v\n");
    EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", "C:\\NOFOLDER\\x.ini"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Reads of a file that has not changed may be answered from the lines read before; any change
// is seen by the next read, however small and however soon: rewritten in place at the same size
// by another writer, replaced by another file of the same size, removed.  The file is first left
// unchanged for a moment, so that its lines are kept.
TEST_F(W32Profile, ChangedFileIsReadAgain)
{
    std::string path = machine.write("C:\\WINDOWS\\WIN.INI", "[Plenfold RIP]\nSCRIPT_MEMORY_MB=11\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(GetProfileIntA("Plenfold RIP", "SCRIPT_MEMORY_MB", 0), 11u);
    EXPECT_EQ(GetProfileIntA("Plenfold RIP", "SCRIPT_MEMORY_MB", 0), 11u);
    for (int i = 0; i < 20; i++) {
        std::ofstream(path, std::ios::binary) << "[Plenfold RIP]\nSCRIPT_MEMORY_MB=" << 20 + i << "\n";
        EXPECT_EQ(GetProfileIntA("Plenfold RIP", "SCRIPT_MEMORY_MB", 0), 20u + i) << i;
    }
    std::ofstream(path + ".new", std::ios::binary) << "[Plenfold RIP]\nSCRIPT_MEMORY_MB=77\n";
    std::filesystem::rename(path + ".new", path);
    EXPECT_EQ(GetProfileIntA("Plenfold RIP", "SCRIPT_MEMORY_MB", 0), 77u);
    std::filesystem::remove(path);
    EXPECT_EQ(GetProfileIntA("Plenfold RIP", "SCRIPT_MEMORY_MB", 5), 5u);
}

// Readers beside a writer in the same process each see one whole state of the file.
TEST_F(W32Profile, ReadersBesideAWriterSeeWholeStates)
{
    machine.write("C:\\WINDOWS\\WIN.INI", "[S]\nk=1\npad=xxxxxxxx\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                char k[8], pad[16];
                GetProfileStringA("S", "k", "", k, sizeof k);
                GetProfileStringA("S", "pad", "", pad, sizeof pad);
                if ((strcmp(k, "1") && strcmp(k, "2")) || strcmp(pad, "xxxxxxxx"))
                    bad++;
            }
        });
    for (int i = 0; i < 100; i++)
        EXPECT_TRUE(WriteProfileStringA("S", "k", i % 2 ? "1" : "2"));
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    char k[8];
    GetProfileStringA("S", "k", "", k, sizeof k);
    EXPECT_STREQ(k, "1");
}

TEST_F(W32Profile, RoundTripBetweenProcesses)
{
    EXPECT_TRUE(WriteProfileStringA("Plenfold RIP", "FromParent", "1"));
    PROCESS_INFORMATION pi = start_child("W32ProfileChild", "ReadAndWrite", FALSE);
    EXPECT_EQ(finish_child(pi), 0u);
    char buf[64];
    GetProfileStringA("Plenfold RIP", "FromChild", "", buf, sizeof buf);
    EXPECT_STREQ(buf, "saw 1");
    GetPrivateProfileStringA("Tests", "Child", "", buf, sizeof buf, "pfadiag.ini");
    EXPECT_STREQ(buf, "yes");
}

TEST(W32ProfileChild, ReadAndWrite)
{
    if (!is_child_role("ReadAndWrite"))
        GTEST_SKIP() << "runs as a child process only";
    char buf[64] = "saw ";
    GetProfileStringA("Plenfold RIP", "FromParent", "?", buf + 4, 60);
    EXPECT_TRUE(WriteProfileStringA("Plenfold RIP", "FromChild", buf));
    EXPECT_TRUE(WritePrivateProfileStringA("Tests", "Child", "yes", "pfadiag.ini"));
}

} // namespace
