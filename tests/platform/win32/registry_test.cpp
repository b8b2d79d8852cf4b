// The file-backed registry: round trips, enumeration, deletion, errors, and two writing processes.
#include "platform/win32/win32.h"
#include "tests/platform/win32/child.h"
#include "tests/support/pf_test.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the ANSI registry calls against hives kept as text files on disk and checks what comes back
// through the same calls. gtest builds the fixture anew for each TEST_F, so each of those tests
// gets its own pf_temp_machine. Some tests go only through the Reg functions, while others look at
// HKLM.reg itself: by its inode, or by planting a prepared file before the first key is opened.
// The tests about sharing start a W32RegistryChild test in a second process, which works on the
// same store as its parent. The parent waits for the child with finish_child before it judges the
// result.
class W32Registry : public ::testing::Test {
protected:
    pf_temp_machine machine;
};

// A path of several levels, none of which is made beforehand: one create call has to make the
// whole chain.
const char *SCANNER = "Software\\Tarbel\\Brevander\\2.2\\Scanner";

// Writes one value per case, closes the key, then reads them all through a new handle opened with
// different letter case. The path lookup therefore has to fold case as well.
TEST_F(W32Registry, ValuesRoundTripEveryType)
{
    HKEY k;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SCANNER, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    DWORD dw = 0x12345678;
    const BYTE bin[] = {0, 1, 2, 0xff, '\n', '\t', '%'};
    // The bytes field is what is passed in and stored is what must be read back. They differ only
    // where a string type arrives without its closing zeros: "abc" goes in as 3 bytes and comes
    // back as 4. The explicit lengths count the zeros, as in 14 characters plus one for the path.
    // The case with an empty name is the key's default value.
    struct { const char *name; DWORD type; std::string bytes; std::string stored; } cases[] = {
        {"Resolution", REG_DWORD, std::string((char *)&dw, 4), std::string((char *)&dw, 4)},
        {"Path", REG_SZ, std::string("C:\\Scan files\\", 15), std::string("C:\\Scan files\\", 15)},
        {"NoZero", REG_SZ, "abc", std::string("abc", 4)},
        {"Temp", REG_EXPAND_SZ, std::string("%TEMP%\\x", 9), std::string("%TEMP%\\x", 9)},
        {"Ports", REG_MULTI_SZ, std::string("PFA1:\0PFA2:\0\0", 13), std::string("PFA1:\0PFA2:\0\0", 13)},
        // A list written without its closing empty string, or without any zero, reads back ended.
        {"PortsOneZero", REG_MULTI_SZ, std::string("PFA1:\0PFA2:\0", 12), std::string("PFA1:\0PFA2:\0\0", 13)},
        {"PortsNoZero", REG_MULTI_SZ, "PFA1:", std::string("PFA1:\0\0", 7)},
        {"Blob", REG_BINARY, std::string((const char *)bin, sizeof bin), std::string((const char *)bin, sizeof bin)},
        {"", REG_SZ, std::string("default", 8), std::string("default", 8)},
        {"Empty", REG_BINARY, "", ""},
    };
    for (auto &c : cases)
        ASSERT_EQ(RegSetValueExA(k, c.name, 0, c.type, (const BYTE *)c.bytes.data(), (DWORD)c.bytes.size()),
                  ERROR_SUCCESS) << c.name;
    RegCloseKey(k);
    // A fresh open reads the file again: the values survived.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\tarbel\\BREVANDER\\2.2\\scanner", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    for (auto &c : cases) {
        DWORD type = 0, size = 0;
        // Asking with a null buffer returns only the type and the size. The second call then gets
        // a buffer of exactly that size, so a size reported too small would make it fail.
        ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(size, c.stored.size()) << c.name;
        std::string got(size, '\0');
        EXPECT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, (BYTE *)got.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(got, c.stored) << c.name;
    }
    // With a buffer too small the call still reports the full size needed, here 14 characters and
    // the zero. The lookup by "PATH" also shows that value names fold case.
    DWORD small = 2;
    BYTE buf[2];
    EXPECT_EQ(RegQueryValueExA(k, "PATH", nullptr, nullptr, buf, &small), ERROR_MORE_DATA);
    EXPECT_EQ(small, 15u);
    EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, nullptr, nullptr, &small), ERROR_FILE_NOT_FOUND);
    // A REG_DWORD has to be given as exactly 4 bytes. Strings are completed when they are short,
    // but a number is refused.
    EXPECT_EQ(RegSetValueExA(k, "Bad", 0, REG_DWORD, (const BYTE *)&dw, 2), ERROR_INVALID_PARAMETER);
    RegCloseKey(k);
}

// Setting a value to what it already holds leaves the hive's file alone (a machine's start-up sets
// the same values every time); any change of type or bytes writes it, and reads back.
TEST_F(W32Registry, SettingAValueAgainWritesOnlyChanges)
{
    std::string file = machine.dir() + "/registry/HKLM.reg";
    // A write is recognised by a new inode, which relies on the hive being saved as a new file
    // that takes the old one's place. Saving in place would keep the number, and the cases that
    // expect a write would fail.
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(stat(file.c_str(), &st), 0);
        return st.st_ino;
    };
    HKEY k;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, SCANNER, &k), ERROR_SUCCESS);
    DWORD one = 1, two = 2;
    ASSERT_EQ(RegSetValueExA(k, "Mode", 0, REG_DWORD, (const BYTE *)&one, 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "Name", 0, REG_SZ, (const BYTE *)"abc", 3), ERROR_SUCCESS);
    // The rows run in order and each starts from what the earlier ones left. Mode is already
    // REG_BINARY when the sixth row changes its bytes from 1 to 2, and Name still holds "abc" with
    // its zero when the seventh changes only the type.
    struct { const char *name; DWORD type; std::string bytes; bool written; } cases[] = {
        {"Mode", REG_DWORD, std::string((char *)&one, 4), false},
        {"MODE", REG_DWORD, std::string((char *)&one, 4), false},     // names fold case
        {"Name", REG_SZ, std::string("abc", 4), false},               // the zero it was stored with
        {"Name", REG_SZ, "abc", false},
        {"Mode", REG_BINARY, std::string((char *)&one, 4), true},     // same bytes, another type
        {"Mode", REG_BINARY, std::string((char *)&two, 4), true},
        {"Name", REG_EXPAND_SZ, std::string("abc", 4), true},
        {"New", REG_SZ, "", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
        // Taken afresh for each row, so that only this one call lies between the two numbers. Over
        // several writes a freed inode number could come back.
        ino_t before = inode();
        ASSERT_EQ(RegSetValueExA(k, c.name, 0, c.type, (const BYTE *)c.bytes.data(), (DWORD)c.bytes.size()),
                  ERROR_SUCCESS);
        EXPECT_EQ(inode() != before, c.written);
        DWORD type = 0, size = 64;
        char got[64];
        ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, (BYTE *)got, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        // Works out the stored form: a string type without a final zero gains one. The empty
        // REG_SZ of "New" thus reads back as a single zero byte, while the two numeric and binary
        // types stay as given.
        std::string want = c.bytes;
        if (c.type != REG_DWORD && c.type != REG_BINARY && (want.empty() || want.back() != 0))
            want.push_back(0);
        EXPECT_EQ(std::string(got, size), want);
    }
    RegCloseKey(k);
}

// Builds one small key and takes it apart again. The later steps depend on the earlier ones, so
// the counts and names expected further down change if a key or value is added above.
TEST_F(W32Registry, EnumerationOrderAndDeletion)
{
    HKEY root, k;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Test", &root), ERROR_SUCCESS);
    // Created out of alphabetical order on purpose, so that the listing below can show that
    // sub-keys come back sorted.
    for (const char *name : {"beta", "Alpha", "gamma"}) {
        ASSERT_EQ(RegCreateKeyA(root, name, &k), ERROR_SUCCESS);
        RegCloseKey(k);
    }
    DWORD disp;
    // Creating a key that exists under another letter case opens it. The listing below still says
    // "Alpha", so the first spelling is kept and no fourth key appears.
    ASSERT_EQ(RegCreateKeyExA(root, "ALPHA", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);
    for (const char *v : {"z", "a", "m"})
        RegSetValueExA(root, v, 0, REG_SZ, (const BYTE *)v, 2);

    char name[16];
    std::string keys, values;
    for (DWORD i = 0;; i++) {
        // The length goes in as the buffer's size and comes out as the name's length without its
        // zero. It has to be reset on each pass, or the next longer name would not fit.
        DWORD len = sizeof name;
        LONG r = RegEnumKeyExA(root, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        EXPECT_EQ(len, strlen(name));
        keys += std::string(name) + ",";
    }
    EXPECT_EQ(keys, "Alpha,beta,gamma,");
    for (DWORD i = 0;; i++) {
        // No data buffer is passed, so size comes back as the length of the data: one letter and
        // its zero.
        DWORD len = sizeof name, type, size = 0;
        LONG r = RegEnumValueA(root, i, name, &len, nullptr, &type, nullptr, &size);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(size, 2u);
        values += std::string(name) + ",";
    }
    EXPECT_EQ(values, "z,a,m,");   // in the order they were set
    // "Alpha" needs 6 bytes with its zero, so 3 are too few.
    DWORD tiny = 3;
    EXPECT_EQ(RegEnumKeyExA(root, 0, name, &tiny, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    DWORD nsub = 0, nval = 0, maxsub = 0;
    EXPECT_EQ(RegQueryInfoKeyA(root, nullptr, nullptr, nullptr, &nsub, &maxsub, nullptr, &nval, nullptr, nullptr,
                               nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(nsub, 3u);
    EXPECT_EQ(nval, 3u);
    // The longest sub-key name is counted without its zero: "Alpha" and "gamma" both have 5
    // characters.
    EXPECT_EQ(maxsub, 5u);

    // The handle to the deepest key is kept open across the deletion of that key. The write
    // through it must then report a deleted key, neither bringing the key back nor failing as an
    // unknown handle.
    ASSERT_EQ(RegCreateKeyA(root, "gamma\\deep", &k), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(root, "Gamma"), ERROR_ACCESS_DENIED);   // it has a sub-key
    EXPECT_EQ(RegDeleteKeyA(root, "gamma\\deep"), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(k, "x", 0, REG_SZ, (const BYTE *)"x", 2), ERROR_KEY_DELETED);
    RegCloseKey(k);
    // This works only now that "deep" is gone: a key can be deleted only once it has no sub-keys.
    EXPECT_EQ(RegDeleteKeyA(root, "gamma"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(root, "gamma"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueA(root, "A"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(root, "a"), ERROR_FILE_NOT_FOUND);
    // The key was made under HKEY_CURRENT_USER, so finding it here would mean that the two hives
    // share a store.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA((HKEY)(uintptr_t)0x7ff0, "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(HKEY_DYN_DATA, "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
    // The first close ended the handle, so the same number is no longer valid.
    EXPECT_EQ(RegCloseKey(root), ERROR_INVALID_HANDLE);
}

// A K line names a key. A V line holds the key, value name, type and data in hexadecimal, with
// tabs between them. Only "Good" is sound, and its bytes 01 00 00 00 read as 1 with the low byte
// first. The others fail for one reason each: a digit that is not hexadecimal, an unknown kind of
// line, a key that no line names, and an escape cut off after its percent sign.
TEST_F(W32Registry, DamagedFileLosesOnlyItsBadLines)
{
    machine.write((machine.dir() + "/registry/HKLM.reg").c_str(),
                  "K\tSoftware\nV\tSoftware\tGood\t4\t01000000\nV\tSoftware\tBad\t4\t0G\ngarbage\n"
                  "V\tNoSuchKey\tx\t1\t00\nV\tSoftware\tTrunc%\t1\t00\n");
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD v = 0, size = 4, n = 0;
    EXPECT_EQ(RegQueryValueExA(k, "Good", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr);
    // Counting the values shows that the bad lines were dropped, not loaded under some altered
    // name.
    EXPECT_EQ(n, 1u);
    RegCloseKey(k);
}

// A hand-edited or damaged file can hold keys whose parents are missing, paths with empty parts,
// names with zero bytes and strings without their zero: what loads is still one consistent tree.
TEST_F(W32Registry, DamagedTreeLoadsAsAConsistentTree)
{
    // The first line names only the deepest key, so its two parents have to be supplied by the
    // loader. Keys with an empty path part or a zero byte in the name must not appear at all. The
    // values "ab%00cd" and "ab" hold 1 and 2: if the first name were cut at its zero byte, the two
    // would collide.
    machine.write((machine.dir() + "/registry/HKLM.reg").c_str(),
                  "K\tSoftware\\Orphan\\Leaf\n"
                  "K\t\\Lead\nK\tTrail\\\nK\tTwo\\\\Sep\n"
                  "K\tZero%00Key\n"
                  "V\tSoftware\\Orphan\\Leaf\tab%00cd\t4\t01000000\n"
                  "V\tSoftware\\Orphan\\Leaf\tab\t4\t02000000\n"
                  "V\tSoftware\\Orphan\\Leaf\tText\t1\t414243\n"
                  "V\tSoftware\\Orphan\\Leaf\tShort\t4\t0100\n"
                  "V\tSoftware\\Orphan\\Leaf\tType\t4x\t01000000\n");
    // Every key reached by enumeration opens, and every key that opens is reached.
    std::vector<std::string> seen;
    // The walk starts from the empty path, which opens the hive's root, and queues each sub-key it
    // finds by its full path. A key that is listed but cannot be opened therefore stops the test
    // at the open.
    std::vector<std::string> todo = {""};
    while (!todo.empty()) {
        std::string path = todo.back();
        todo.pop_back();
        HKEY k;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS) << path;
        char name[300];
        for (DWORD i = 0;; i++) {
            DWORD len = sizeof name;
            LONG r = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (r != ERROR_SUCCESS)
                break;
            std::string sub = path.empty() ? name : path + "\\" + name;
            seen.push_back(sub);
            todo.push_back(sub);
        }
        RegCloseKey(k);
    }
    // The walk takes the newest path first, so the order of visits is not the order of names.
    // Sorting makes the comparison independent of it.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"Software", "Software\\Orphan", "Software\\Orphan\\Leaf"}));
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Orphan\\Leaf", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD v = 0, size = 4, type = 0, n = 0;
    EXPECT_EQ(RegQueryValueExA(k, "ab", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);   // not the value whose name holds a zero byte
    char text[8];
    size = sizeof text;
    EXPECT_EQ(RegQueryValueExA(k, "Text", nullptr, &type, (BYTE *)text, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);   // the string got its zero, as a written one has
    EXPECT_STREQ(text, "ABC");
    // Five V lines went in and two values remain, "ab" and "Text".
    RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(n, 2u);   // a DWORD of two bytes and a type that is not a number are refused
    RegCloseKey(k);
}

// A file of very many keys and values loads in time proportional to its size.
TEST_F(W32Registry, LargeFileLoadsInLinearTime)
{
    // Builds the two shapes in which searching a list for every line would hurt: 30000 keys beside
    // each other under one parent, then 30000 values in one key. Scanning the earlier entries each
    // time would take about 450 million comparisons for either half.
    std::string text;
    constexpr int KEYS = 30000;
    for (int i = 0; i < KEYS; i++)
        text += "K\tSoftware\\K" + std::to_string(i) + "\n";
    for (int i = 0; i < KEYS; i++)
        text += "V\tSoftware\\K0\tv" + std::to_string(i) + "\t4\t01000000\n";
    machine.write((machine.dir() + "/registry/HKLM.reg").c_str(), text);
    HKEY k;
    // The last key and, further down, the last value are looked up, so a load that stopped early
    // would be noticed. Both are asked for in another letter case.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\k29999", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\K0", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD v = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(k, "V29999", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    RegCloseKey(k);
}

// Every root a diagnostics script may name: the hives, the two views into the machine's hive, and
// the two keys that have no store (refused as on Windows NT).
TEST_F(W32Registry, PredefinedRootsAndViews)
{
    HKEY k;
    // Made through the classes root and then found under SOFTWARE\Classes of the machine's hive,
    // so the first is a view into the second and not a store of its own.
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, ".pfs", &k), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.PFS", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    char name[32];
    DWORD len = sizeof name;
    // A predefined root can be enumerated directly, without being opened first.
    EXPECT_EQ(RegEnumKeyExA(HKEY_CLASSES_ROOT, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, ".pfs");

    // Software exists in the machine's hive by now, because the classes key lies below it. Not
    // finding it here shows that this root points deeper than the top of that hive.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_CONFIG, "Software", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    DWORD v = 3;
    // The value is set on the root itself, and no call has created the key behind it. The open
    // that follows finds that key under System, so the write made the path.
    EXPECT_EQ(RegSetValueExA(HKEY_CURRENT_CONFIG, "Probe", 0, REG_DWORD, (const BYTE *)&v, 4), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Hardware Profiles\\Current", 0,
                            KEY_READ, &k), ERROR_SUCCESS);
    DWORD got = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(k, "Probe", nullptr, nullptr, (BYTE *)&got, &size), ERROR_SUCCESS);
    EXPECT_EQ(got, 3u);
    RegCloseKey(k);

    ASSERT_EQ(RegCreateKeyA(HKEY_USERS, ".DEFAULT\\Software", &k), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, ".default\\software", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    // The users root has its own store: what was created there must not show up in the machine's
    // hive.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ".DEFAULT", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);

    for (HKEY none : {HKEY_PERFORMANCE_DATA, HKEY_DYN_DATA})
        EXPECT_EQ(RegOpenKeyExA(none, "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
    // Closing a predefined root succeeds although nothing was opened, unlike the second close of
    // an ordinary handle.
    EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
}

// A value too large for the hive's file is refused, and the hive stays readable.
TEST_F(W32Registry, ValueTooLargeForTheFileIsRefused)
{
    HKEY k;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Big", &k), ERROR_SUCCESS);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(k, "Small", 0, REG_DWORD, (const BYTE *)&one, 4), ERROR_SUCCESS);
    std::vector<BYTE> big(9u << 20, 0xAB);   // written as 18 MB of hexadecimal
    // Only failure is required here, not a particular error code.
    EXPECT_NE(RegSetValueExA(k, "Big", 0, REG_BINARY, big.data(), (DWORD)big.size()), ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Big", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD v = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(k, "Small", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    // The refused value must be absent from what later reads see, too. If it stayed in the
    // process's own copy of the hive, this query would find it although the file never held it.
    EXPECT_EQ(RegQueryValueExA(k, "Big", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}

// Sets 40 values named prefix0 to prefix39, each holding its own number, and each as a separate
// change to the hive. ASSERT_EQ leaves only this function on failure, so the caller carries on and
// has to check the outcome itself.
void write_values(const char *prefix)
{
    HKEY k;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Shared", &k), ERROR_SUCCESS);
    for (DWORD i = 0; i < 40; i++) {
        char name[32];
        snprintf(name, sizeof name, "%s%u", prefix, i);
        ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, (const BYTE *)&i, 4), ERROR_SUCCESS);
    }
    RegCloseKey(k);
}

// Two processes write the same key at the same time; no write is lost.
TEST_F(W32Registry, TwoProcessesWriteOneKey)
{
    // The child is started before the parent writes, so that the two runs can overlap. Either may
    // come first, since RegCreateKeyA opens the key if the other has already made it.
    PROCESS_INFORMATION pi = start_child("W32RegistryChild", "WriteValues", FALSE);
    write_values("parent");
    EXPECT_EQ(finish_child(pi), 0u);
    DWORD n = 0;
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr);
    // 40 values from each side. A process that saved the hive from a copy read before the other's
    // last write would drop that write and leave fewer.
    EXPECT_EQ(n, 80u);
    DWORD v = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(k, "child39", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 39u);
    RegCloseKey(k);
}

// A process keeps the hive it wrote last and reads it again without the file; a change another
// process makes in between (the same value rewritten at the same size, a value and a key added)
// is seen all the same, both ways.
TEST_F(W32Registry, EachProcessSeesTheOthersChanges)
{
    // The handle stays open through the whole test, so the child's changes have to become visible
    // through a key opened before they were made.
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Seen", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    DWORD v = 1, size = 4;
    ASSERT_EQ(RegSetValueExA(k, "shared", 0, REG_DWORD, (const BYTE *)&v, 4), ERROR_SUCCESS);
    // Reading the value back makes sure the parent has used its kept hive before the child changes
    // the file.
    ASSERT_EQ(RegQueryValueExA(k, "shared", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    PROCESS_INFORMATION pi = start_child("W32RegistryChild", "ChangeSharedValues", FALSE);
    EXPECT_EQ(finish_child(pi), 0u);
    // Cleared so that an old result cannot pass for a new one, and the size is set again because
    // each query overwrites it.
    v = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(k, "shared", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 4u);
    v = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(k, "child", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
    char name[16];
    DWORD len = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Made");
    // And the parent's next change reaches a new child, which finds its own values kept.
    v = 5;
    ASSERT_EQ(RegSetValueExA(k, "shared", 0, REG_DWORD, (const BYTE *)&v, 4), ERROR_SUCCESS);
    pi = start_child("W32RegistryChild", "CheckParentsChange", FALSE);
    EXPECT_EQ(finish_child(pi), 0u);
    RegCloseKey(k);
}

// A plain TEST, because the fixture would set up another machine instead of using the parent's.
// The suite and test names match the strings given to start_child, and the role is the second of
// them, so they have to be renamed together.
TEST(W32RegistryChild, ChangeSharedValues)
{
    if (!is_child_role("ChangeSharedValues"))
        GTEST_SKIP() << "runs as a child process only";
    HKEY k, made;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Seen", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    DWORD v = 0, size = 4;
    ASSERT_EQ(RegQueryValueExA(k, "shared", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    // Seeing the parent's 1 shows that the child works on the same store, before it changes
    // anything.
    ASSERT_EQ(v, 1u);
    // After the first write the old file's inode number is free, and the second may receive it.
    // The parent could then meet the number and size it remembers with different contents, so
    // those two alone cannot tell it that the file changed.
    for (DWORD w : {3u, 4u})   // twice at the file's size: a new file may take the old one's place
        ASSERT_EQ(RegSetValueExA(k, "shared", 0, REG_DWORD, (const BYTE *)&w, 4), ERROR_SUCCESS);
    v = 2;
    ASSERT_EQ(RegSetValueExA(k, "child", 0, REG_DWORD, (const BYTE *)&v, 4), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExA(k, "Made", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr), ERROR_SUCCESS);
    RegCloseKey(made);
    RegCloseKey(k);
}

// Runs in a second child after the parent has set "shared" to 5. Finding "Made" and "child" as
// well shows that the parent saved its change on top of the first child's, not over it.
TEST(W32RegistryChild, CheckParentsChange)
{
    if (!is_child_role("CheckParentsChange"))
        GTEST_SKIP() << "runs as a child process only";
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Seen\\Made", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Seen", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD v = 0, size = 4;
    ASSERT_EQ(RegQueryValueExA(k, "shared", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 5u);
    v = 0, size = 4;
    ASSERT_EQ(RegQueryValueExA(k, "child", nullptr, nullptr, (BYTE *)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
    RegCloseKey(k);
}

// The other half of TwoProcessesWriteOneKey. Its prefix differs from the parent's, so no name is
// written by both and the total can be counted.
TEST(W32RegistryChild, WriteValues)
{
    if (!is_child_role("WriteValues"))
        GTEST_SKIP() << "runs as a child process only";
    write_values("child");
}

} // namespace
