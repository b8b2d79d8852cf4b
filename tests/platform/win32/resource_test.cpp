// Resources, string tables in six languages, message texts and system facts.
#include "platform/win32/win32.h"
#include "tests/platform/win32/child.h"
#include "tests/support/pf_test.h"

#include <cstring>
#include <fstream>

namespace {

// A table of the tests' own: strings missing in some languages, a binary item, a pattern, and
// items with language variants (11: one of no language and a Japanese one; 12: English and
// German only).
const uint8_t BYTES[] = {1, 2, 3, 4, 5};
// The tests compare the addresses of these arrays, not their contents, to tell which variant was
// found.
const uint8_t ANY[] = {0}, JA[] = {1}, EN[] = {2}, DE[] = {3};
// The Japanese variant of 11 stands before the one of no language, and the German 12 before the
// English. A search that took the first entry with the right id would therefore fail. Entries
// without a language at the end have language 0, which is no language.
const w32_res_item ITEMS[] = {
    {"BLOB", 7, 5, BYTES, 0},         {"#10", 8, 100, nullptr, 42},
    {"BLOB", 11, 1, JA, 0, W32_LANG_JA}, {"BLOB", 11, 1, ANY, 0},
    {"BLOB", 12, 1, DE, 0, W32_LANG_DE}, {"BLOB", 12, 1, EN, 0, W32_LANG_EN},
};
// Text 142 is filed under English but has letters outside ASCII, so a French user reaches it by
// fallback and its conversion to the code page is tested as well.
const w32_res_string STRINGS[] = {
    {126, W32_LANG_EN, "Port Monitor"},  {126, W32_LANG_DE, "Anschlussmonitor"},
    {126, W32_LANG_FR, "Moniteur de port"}, {126, W32_LANG_ES, "Monitor de puerto"},
    {126, W32_LANG_IT, "Monitor della porta"}, {126, W32_LANG_JA, "ポート モニター"},
    {140, W32_LANG_EN, "OK"},            {141, W32_LANG_EN, "Cancel"}, {141, W32_LANG_DE, "Abbrechen"},
    {142, W32_LANG_EN, "Größe"},
};
// Dialog 300 in English and German (a French or Japanese user gets the English one); dialog 301
// in English and in no language (which serves every other language before English).
const w32_res_dialog_text EN_300[] = {{1005, "Server"}, {-1, "&Name:"}, {-1, "&Copies:"}};
const w32_res_dialog_text DE_300[] = {{1005, "Hochleistungsserver"}, {-1, "&Name:"}, {-1, "&Exemplare:"}};
const w32_res_dialog_text EN_301[] = {{1005, "English"}};
const w32_res_dialog_text ANY_301[] = {{1005, "Neutral"}};
// The last number of each entry is the count of its texts. The English 301 stands before the
// neutral one, so a Japanese user who gets "Neutral" shows that the rule decides and not the order
// of the table.
const w32_res_dialog DIALOGS[] = {
    {300, W32_LANG_EN, "Settings", 248, 143, "MS Sans Serif", 8, EN_300, 3},
    {300, W32_LANG_DE, "Einstellungen", 248, 143, "MS Sans Serif", 8, DE_300, 3},
    {301, W32_LANG_EN, "English", 0, 0, nullptr, 0, EN_301, 1},
    {301, 0, "Neutral", 0, 0, nullptr, 0, ANY_301, 1},
};
// The tables have static storage and stay valid for the whole process. That matters because a
// found item points straight at its bytes here, as the test of binary items checks.
const w32_res_module TEST_MODULE = {"w32test.dll", ITEMS,   sizeof ITEMS / sizeof ITEMS[0], STRINGS, sizeof STRINGS / sizeof STRINGS[0],
                                    DIALOGS,       std::size(DIALOGS)};

// googletest builds a new fixture for each test, so each one starts with its own temporary
// machine, which exists before SetUp and until after TearDown.
class W32Resource : public ::testing::Test {
protected:
    pf_temp_machine machine;
    void SetUp() override
    {
        // SetUp runs before each test, but the module is to be added once in a process; the static
        // flag outlives the fixture objects.
        static bool added = false;
        if (!added)
            w32_resources_add(&TEST_MODULE);
        added = true;
    }
    void TearDown() override
    {
        // Both overrides belong to the process and would carry over into the next test. Language 0
        // takes the override away, so the machine's setting counts again.
        w32_set_user_language(0);
        w32_set_acp(0);
    }
};

TEST_F(W32Resource, StringsInEachLanguageWithEnglishFallback)
{
    // The module was added as "w32test.dll"; it is found without regard to case and without its
    // extension.
    HMODULE m = w32_module("W32TEST");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetModuleHandleA("w32test.dll"), m);
    // Japanese in code page 932: "ポート モニター" as Shift-JIS bytes.
    const char *sjis = "\x83\x7c\x81\x5b\x83\x67 \x83\x82\x83\x6a\x83\x5e\x81\x5b";
    struct { LANGID lang; UINT acp; UINT id; const char *ansi; } cases[] = {
        {W32_LANG_EN, 1252, 126, "Port Monitor"},       {W32_LANG_DE, 1252, 126, "Anschlussmonitor"},
        {W32_LANG_FR, 1252, 126, "Moniteur de port"},   {W32_LANG_ES, 1252, 126, "Monitor de puerto"},
        {W32_LANG_IT, 1252, 126, "Monitor della porta"}, {W32_LANG_JA, 932, 126, sjis},
        {W32_LANG_DE, 1252, 140, "OK"},                 {W32_LANG_JA, 932, 141, "Cancel"},
        {W32_LANG_DE, 1252, 141, "Abbrechen"},          {W32_LANG_FR, 1252, 142, "Gr\xf6\xdf" "e"},
        {W32_LANG_JA, 1252, 126, "??? ????"},           // Japanese text on a Western code page
    };
    for (auto &c : cases) {
        w32_set_user_language(c.lang);
        w32_set_acp(c.acp);
        char buf[64];
        int n = LoadStringA(m, c.id, buf, sizeof buf);
        EXPECT_STREQ(buf, c.ansi) << c.lang << "/" << c.id;
        // The count is in bytes without the closing zero: 15 for the Japanese text, which has
        // seven characters of two bytes and a space.
        EXPECT_EQ(n, (int)strlen(c.ansi));
    }
    w32_set_user_language(W32_LANG_JA);
    WCHAR w[16];
    // The wide count is in UTF-16 units: three characters, a space and four more make 8, whatever
    // the code page.
    EXPECT_EQ(LoadStringW(m, 126, w, 16), 8);
    EXPECT_EQ(w[0], 0x30DD);   // ポ
    EXPECT_EQ(w[3], 0x0020);
    LPCWSTR ro = nullptr;
    // With size 0 LoadStringW copies nothing and stores a pointer to the text where the buffer
    // argument points, hence the cast of the pointer's address. The returned length is the bound
    // to use, since such a text need not end in a zero.
    EXPECT_EQ(LoadStringW(m, 126, (LPWSTR)&ro, 0), 8);
    EXPECT_EQ(ro[7], 0x30FC);
    char cut[4];
    w32_set_acp(932);
    // Four bytes leave three for text. The first character takes two, the second would need two
    // more, so the copy stops at 2.
    EXPECT_EQ(LoadStringA(m, 126, cut, 4), 2);   // never half a double-byte character
    EXPECT_EQ(LoadStringA(m, 999, cut, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // The buffer still began with the Japanese text of the call before, so this shows that a miss
    // empties it.
    EXPECT_EQ(cut[0], 0);
}

TEST_F(W32Resource, UserLanguageFromTheEnvironment)
{
    // A bare language code is enough, and what follows it is not needed to choose the language.
    // Portuguese is not among the six, so it gives English. The cases rely on no override and no
    // locale in the registry, since both come before the environment.
    struct { const char *value; LANGID want; } cases[] = {
        {"de_DE.UTF-8", W32_LANG_DE}, {"ja", W32_LANG_JA}, {"pt_BR", W32_LANG_EN}, {"it_IT", W32_LANG_IT},
    };
    for (auto &c : cases) {
        setenv("PLENFOLD_LANG", c.value, 1);
        EXPECT_EQ(GetUserDefaultLangID(), c.want) << c.value;
    }
    // The environment belongs to the process and not to the fixture, so it has to be put back by
    // hand.
    unsetenv("PLENFOLD_LANG");
}

// The language is the user's locale in the machine's registry, read afresh at every request (so
// a change reaches every process at once); a process's own override comes first, the
// environment last.  Any locale of a language (Swiss German, Spanish of the modern sort) reads
// that language's texts.
TEST_F(W32Resource, TheUsersLanguageComesFromTheMachine)
{
    HMODULE m = w32_module("w32test");
    // Italian in the environment makes the last resort visible: had it been unset, a fallback to
    // it could not be told from the English default.
    setenv("PLENFOLD_LANG", "it", 1);
    // The id comes back whole, but texts go by its primary language, the low ten bits: 0x0807 and
    // 0x0407 both give 7, German. A locale that is no number counts as none, so "junk" reads
    // Italian from the environment like the missing value.
    struct { const char *locale; LANGID want; const char *text; } cases[] = {
        {"00000407", W32_LANG_DE, "Anschlussmonitor"}, {"00000807", 0x0807, "Anschlussmonitor"},
        {"00000C0A", 0x0C0A, "Monitor de puerto"},     {"0000040C", W32_LANG_FR, "Moniteur de port"},
        {"00000411", W32_LANG_JA, "ポート モニター"},  {"00000409", W32_LANG_EN, "Port Monitor"},
        {"junk", W32_LANG_IT, "Monitor della porta"},  {nullptr, W32_LANG_IT, "Monitor della porta"},
    };
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Control Panel\\International", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    for (auto &c : cases) {
        // The length written includes the closing zero, as REG_SZ wants. The case without a locale
        // comes last, when the value from the case before is there to delete.
        if (c.locale)
            RegSetValueExA(k, "Locale", 0, REG_SZ, (const BYTE *)c.locale, (DWORD)strlen(c.locale) + 1);
        else
            RegDeleteValueA(k, "Locale");
        // The lookup goes through the registry, where a missing value is an error of its own; the
        // marker 1234 shows that none of this reaches the caller.
        SetLastError(1234);
        EXPECT_EQ(GetUserDefaultLangID(), c.want) << (c.locale ? c.locale : "none");
        EXPECT_EQ(GetLastError(), 1234u) << "asking keeps the caller's last error";
        EXPECT_STREQ(w32_string_utf8(m, 126, 0), c.text);
    }
    RegCloseKey(k);
    // From here all three sources are set and peeled off one by one: French from the override,
    // then, with override and registry value gone, Italian from the environment.
    ASSERT_EQ(w32_set_machine_language(W32_LANG_ES), ERROR_SUCCESS);
    EXPECT_STREQ(w32_string_utf8(m, 126, 0), "Monitor de puerto");
    w32_set_user_language(W32_LANG_FR);
    EXPECT_EQ(GetUserDefaultUILanguage(), W32_LANG_FR) << "the process's own setting comes first";
    w32_set_user_language(0);
    EXPECT_EQ(w32_set_machine_language(0), ERROR_SUCCESS);
    EXPECT_EQ(w32_set_machine_language(0), ERROR_SUCCESS) << "deleting what is not there";
    EXPECT_EQ(GetUserDefaultLangID(), W32_LANG_IT);
    unsetenv("PLENFOLD_LANG");
}

// Another process of the machine (the port monitor's sub-process, say) reads the language the
// user set, whatever its own environment says.
TEST_F(W32Resource, AnotherProcessReadsTheMachinesLanguage)
{
    ASSERT_EQ(w32_set_machine_language(W32_LANG_JA), ERROR_SUCCESS);
    // The names choose the test below, and the role must match the one it asks for. The child's
    // environment says German, so it can only see Japanese through the machine's registry. The
    // expected exit status 0 means that no expectation failed in the child.
    PROCESS_INFORMATION pi = start_child("W32ResourceChild", "ReadLanguage", FALSE, {"PLENFOLD_LANG=de"});
    EXPECT_EQ(finish_child(pi), 0u);
    w32_set_machine_language(0);
}

// This test makes no fixture and no temporary machine of its own, because it has to read the one
// its parent prepared. The tests' own module is added only by the fixture, so the text comes from
// vrm instead.
TEST(W32ResourceChild, ReadLanguage)
{
    // In an ordinary run nobody has set the machine to Japanese, and the expectations below would
    // fail.
    if (!is_child_role("ReadLanguage"))
        GTEST_SKIP() << "runs as a child process only";
    EXPECT_EQ(GetUserDefaultLangID(), W32_LANG_JA);
    EXPECT_STREQ(w32_string_utf8(w32_module("vrm"), 3, 0), "コピー機のドアを閉じてください");
}

// The test owns this on its stack and read_texts fills it through the dialog's parameter.
// DialogBoxParamA returns only after the dialog has ended, so the pointer stays valid throughout.
struct dialog_texts {
    std::string caption, server, name;
    w32_dialog_look look;
};

// Everything is read in the first message and the dialog ends itself there, so it needs no user.
// Only in WM_INITDIALOG is the last parameter the pointer given to DialogBoxParamA; other messages
// must not be read that way.
INT_PTR CALLBACK read_texts(HWND dlg, UINT msg, WPARAM, LPARAM lp)
{
    if (msg != WM_INITDIALOG)
        return FALSE;
    auto *t = (dialog_texts *)lp;
    char buf[64];
    GetWindowTextA(dlg, buf, sizeof buf);
    t->caption = buf;
    GetDlgItemTextA(dlg, 1005, buf, sizeof buf);
    t->server = buf;
    GetDlgItemTextA(dlg, 1006, buf, sizeof buf);
    t->name = buf;
    // The look is asked for while the window still exists. The IDOK given to EndDialog becomes the
    // result of DialogBoxParamA, which the test asserts.
    t->look = w32_dialog_look_of(dlg);
    EndDialog(dlg, IDOK);
    return TRUE;
}

// A dialog shows the texts of the user's language variant (else of no language, else English):
// its caption, font and size, the texts of the controls the variant names and its labels; a
// control it does not name keeps the template's text.
TEST_F(W32Resource, DialogTextsInTheUserLanguage)
{
    HMODULE m = w32_module("w32test");
    // The button is empty in the template, so a text on it can only come from a variant. No
    // variant names 1006, which must therefore keep "PFA1:" in every case.
    static const w32_dlg_control controls[] = {{1005, "BUTTON", ""}, {1006, "EDIT", "PFA1:"}};
    w32_dialog_template_add(m, 300, controls, 2);
    w32_dialog_template_add(m, 301, controls, 2);
    w32_dialog_template_add(m, 302, controls, 2);
    // The variant is the language of the entry chosen, not of the user: 0x0807 reports German, and
    // Japanese on 300 reports English. Dialog 302 has a template but no texts, and reports 0 like
    // the neutral 301, so its empty caption tells the two apart.
    struct {
        LANGID lang;
        UINT id;
        const char *caption, *server;
        LANGID variant;
        std::vector<std::string> labels;
    } cases[] = {
        {W32_LANG_EN, 300, "Settings", "Server", W32_LANG_EN, {"&Name:", "&Copies:"}},
        {W32_LANG_DE, 300, "Einstellungen", "Hochleistungsserver", W32_LANG_DE, {"&Name:", "&Exemplare:"}},
        {0x0807, 300, "Einstellungen", "Hochleistungsserver", W32_LANG_DE, {"&Name:", "&Exemplare:"}},
        {W32_LANG_JA, 300, "Settings", "Server", W32_LANG_EN, {"&Name:", "&Copies:"}},
        {W32_LANG_JA, 301, "Neutral", "Neutral", 0, {}},
        {W32_LANG_EN, 301, "English", "English", W32_LANG_EN, {}},
        {W32_LANG_DE, 302, "", "", 0, {}},
    };
    for (auto &c : cases) {
        w32_set_user_language(c.lang);
        dialog_texts t;
        ASSERT_EQ(DialogBoxParamA(m, MAKEINTRESOURCEA(c.id), nullptr, read_texts, (LPARAM)&t), IDOK);
        EXPECT_EQ(t.caption, c.caption) << c.lang << "/" << c.id;
        EXPECT_EQ(t.server, c.server);
        EXPECT_EQ(t.name, "PFA1:");
        EXPECT_EQ(t.look.lang, c.variant);
        EXPECT_EQ(t.look.labels, c.labels);
        EXPECT_EQ(t.look.font, c.id == 300 ? "MS Sans Serif" : "");
        EXPECT_EQ(t.look.width, c.id == 300 ? 248 : 0);
    }
    const w32_res_dialog *d = w32_dialog_texts(m, 300, W32_LANG_DE);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->caption, "Einstellungen");
    // Asking for the texts directly gives null where there are none, which the look of a dialog
    // shows only as empty values.
    EXPECT_EQ(w32_dialog_texts(m, 302, 0), nullptr);
}

TEST_F(W32Resource, BinaryItemsByTypeAndId)
{
    HMODULE lib = w32_module("pfvra11.dll");
    ASSERT_NE(lib, nullptr);
    // The library's module is one handle for file names and resources alike.
    EXPECT_EQ(lib, w32_library_module());
    EXPECT_EQ(GetModuleHandleA("PFVRA11"), lib);
    EXPECT_STREQ(w32_module_name(lib), "pfvra11");
    EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
    // Several configurations have the same size, so the size alone would not show that the right
    // one was found; the bytes are compared as well.
    struct { UINT id; DWORD size; } fpga[] = {{103, 46911}, {104, 46911}, {105, 77655},
                                              {106, 46911}, {107, 46911}, {108, 77655}};
    for (auto &f : fpga) {
        HRSRC r = FindResourceA(lib, MAKEINTRESOURCEA(f.id), "altera");
        ASSERT_NE(r, nullptr) << f.id;
        EXPECT_EQ(SizeofResource(lib, r), f.size);
        auto *p = (const uint8_t *)LockResource(LoadResource(lib, r));
        std::vector<uint8_t> want(f.size);
        // The expected bytes are computed from the id, so the test needs no copy of the data.
        w32_resource_pattern(f.id, want.data(), want.size());
        EXPECT_EQ(memcmp(p, want.data(), f.size), 0);
        // FreeResource reports success with FALSE.
        EXPECT_FALSE(FreeResource(LoadResource(lib, r)));
    }
    // Different configurations hold different bytes.
    auto *a = (const uint8_t *)LockResource(LoadResource(lib, FindResourceA(lib, "#103", "ALTERA")));
    auto *b = (const uint8_t *)LockResource(LoadResource(lib, FindResourceA(lib, "#104", "ALTERA")));
    // Items 103 and 104 are equally long, and 64 bytes lie well within both.
    EXPECT_NE(memcmp(a, b, 64), 0);

    HMODULE m = w32_module("w32test");
    auto *blob = (const uint8_t *)LockResource(LoadResource(m, FindResourceA(m, MAKEINTRESOURCEA(7), "BLOB")));
    EXPECT_EQ(blob, BYTES);
    // The table names this type "#10", and the number 10 finds it.
    EXPECT_NE(FindResourceA(m, MAKEINTRESOURCEA(8), MAKEINTRESOURCEA(10)), nullptr);
    // The first error depends on the type: the tests' module has no ALTERA items at all, so the
    // type is missing, while BLOB exists and only the name is missing. "#x" is no number and
    // matches no item.
    struct { LPCSTR name, type; DWORD err; } misses[] = {
        {MAKEINTRESOURCEA(109), "ALTERA", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {MAKEINTRESOURCEA(9), "BLOB", ERROR_RESOURCE_NAME_NOT_FOUND},
        {"#x", "BLOB", ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (auto &c : misses) {
        EXPECT_EQ(FindResourceA(m, c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.err);
    }
    EXPECT_EQ(w32_module("nosuch.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// An item with language variants is found in the user's language, else in no language, else in
// English.
TEST_F(W32Resource, ItemsInTheUserLanguage)
{
    HMODULE m = w32_module("w32test");
    // Item 11 has no English variant, so an English user gets the one of no language; item 12 has
    // no neutral one, so a Japanese user gets the English.
    struct { LANGID lang; UINT id; const uint8_t *want; } cases[] = {
        {W32_LANG_JA, 11, JA}, {W32_LANG_EN, 11, ANY}, {W32_LANG_DE, 11, ANY},
        {W32_LANG_DE, 12, DE}, {W32_LANG_EN, 12, EN},  {W32_LANG_JA, 12, EN},
    };
    for (auto &c : cases) {
        w32_set_user_language(c.lang);
        HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(c.id), "BLOB");
        ASSERT_NE(r, nullptr) << c.lang << "/" << c.id;
        EXPECT_EQ(LockResource(LoadResource(m, r)), c.want) << c.lang << "/" << c.id;
    }
}

// A system text that only exists in English (every shipped one exists in the six languages).
const w32_res_string ENGLISH_ONLY[] = {{60001, W32_LANG_EN, "Only in English."}};
// The extra text is added under the name kernel32, and the system messages below find it there.
const w32_res_module SYSTEM_EXTRA = {"kernel32", nullptr, 0, ENGLISH_ONLY, 1};

TEST_F(W32Resource, SystemMessageTexts)
{
    // The flag keeps the table from being added again when the test is repeated within one
    // process.
    static bool added = false;
    if (!added)
        w32_resources_add(&SYSTEM_EXTRA);
    added = true;
    char buf[128];
    w32_set_user_language(W32_LANG_DE);
    // Language 0 means the user's language. The line end is added to the table's text and counted
    // in the result, but the closing zero is not.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "Die Datei wurde nicht gefunden.\r\n");
    EXPECT_EQ(n, strlen(buf));
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_TIMEOUT, 0, buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "Das Zeitlimit für den Vorgang wurde überschritten.\r\n");
    // No German text: English.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 60001, 0, buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "Only in English.\r\n");
    // A language asked by id must exist.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 60001, W32_LANG_JA, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 65000, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    // A text that does not fit gives 0 and an error instead of a shortened text.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buf, 5, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    LPSTR alloc = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer that
    // receives the block, hence the cast. The caller owns the block and gives it back with
    // LocalFree, which returns null on success.
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_ACCESS_DENIED,
                       W32_LANG_EN, (LPSTR)&alloc, 0, nullptr);
    ASSERT_NE(alloc, nullptr);
    EXPECT_STREQ(alloc, "Access is denied.\r\n");
    EXPECT_EQ(LocalFree(alloc), nullptr);

    DWORD_PTR args[] = {(DWORD_PTR) "PFA1:", (DWORD_PTR) "busy"};
    // FORMAT_MESSAGE_ARGUMENT_ARRAY makes the last argument a plain array of pointer-sized values
    // in spite of its va_list type. %1 and %2 take "PFA1:" and "busy", %% gives one percent sign
    // and %n the line end.
    n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "Port %1 is %2 (100%%)%n", 0, 0,
                       buf, sizeof buf, (va_list *)args);
    EXPECT_STREQ(buf, "Port PFA1: is busy (100%)\r\n");
    // With inserts ignored %1 stays as it is, so no arguments are needed.
    FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, "Port %1", 0, 0, buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "Port %1");
}

TEST(W32System, VersionFoldersAndMemory)
{
    pf_temp_machine machine;
    OSVERSIONINFOA v = {};
    // The structure is all zero, so its size member is 0, and the call refuses it; the loop fills
    // the size in before each call.
    EXPECT_FALSE(GetVersionExA(&v));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A zero in the first member leaves the version alone, so the first case reads the default.
    // The last sets 5 again after 4 and must find the service pack text empty once more.
    struct { int set; DWORD major, build; const char *csd; } cases[] = {{0, 5, 2195, ""}, {4, 4, 1381, "Service Pack 6"},
                                                                        {5, 5, 2195, ""}};
    for (auto &c : cases) {
        if (c.set) {
            ASSERT_TRUE(w32_set_os_version(c.set));
        }
        v.dwOSVersionInfoSize = sizeof v;
        ASSERT_TRUE(GetVersionExA(&v));
        EXPECT_EQ(v.dwMajorVersion, c.major);
        EXPECT_EQ(v.dwMinorVersion, 0u);
        EXPECT_EQ(v.dwBuildNumber, c.build);
        EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
        EXPECT_STREQ(v.szCSDVersion, c.csd);
        // The low byte of GetVersion is the major version.
        EXPECT_EQ(GetVersion() & 0xff, c.major);
    }
    char dir[32];
    EXPECT_EQ(GetSystemDirectoryA(dir, sizeof dir), 19u);
    EXPECT_STREQ(dir, "C:\\WINDOWS\\SYSTEM32");
    // The result has two meanings: "C:\WINDOWS" has 10 characters, so a buffer that is too small
    // gives 11, with the zero, and one that fits gives 10, without it.
    EXPECT_EQ(GetWindowsDirectoryA(dir, 5), 11u);   // the size needed
    EXPECT_EQ(GetWindowsDirectoryA(dir, 10), 11u);  // still one short: the zero
    EXPECT_EQ(GetWindowsDirectoryA(dir, 11), 10u);

    // The memory size comes from the machine's board.ini, which must be written before the status
    // is asked for: 256 MB is 256 shifted left by 20 bits, in bytes.
    machine.write((machine.dir() + "/board.ini").c_str(), "[machine]\nmemory_mb=256\n");
    MEMORYSTATUS ms;
    GlobalMemoryStatus(&ms);
    EXPECT_EQ(ms.dwLength, sizeof ms);
    EXPECT_EQ(ms.dwTotalPhys, 256u << 20);
    EXPECT_LT(ms.dwAvailPhys, ms.dwTotalPhys);
    EXPECT_LE(ms.dwMemoryLoad, 100u);
}

TEST(W32System, GlobalBlocksKnowTheirSize)
{
    // A size of 0 still gives a real block with a handle. Only GHND and GPTR ask for zeroed
    // memory, so the loop below checks the bytes of those alone.
    struct { UINT flags; SIZE_T size; } cases[] = {{GHND, 100}, {GMEM_FIXED, 1}, {GPTR, 0}, {GMEM_MOVEABLE, 70000}};
    for (auto &c : cases) {
        HGLOBAL h = GlobalAlloc(c.flags, c.size);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GlobalSize(h), c.size);
        auto *p = (uint8_t *)GlobalLock(h);
        for (SIZE_T i = 0; (c.flags & GMEM_ZEROINIT) && i < c.size; i++)
            ASSERT_EQ(p[i], 0);
        // This is the second lock of the block. The first unlock leaves one and returns TRUE; the
        // second reaches zero and returns FALSE with ERROR_SUCCESS, which is no failure. The cases
        // expect this of fixed blocks as well.
        EXPECT_TRUE(GlobalLock(h));
        EXPECT_TRUE(GlobalUnlock(h));
        EXPECT_FALSE(GlobalUnlock(h));
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        // Growing may move the block, so the returned handle replaces the old one.
        h = GlobalReAlloc(h, c.size + 10, GMEM_ZEROINIT);
        EXPECT_EQ(GlobalSize(h), c.size + 10);
        // The handle is used directly as the address here, for moveable blocks too. The last of
        // the ten new bytes must be zero even where the block was not zeroed at first.
        EXPECT_EQ(((uint8_t *)h)[c.size + 9], 0);
        EXPECT_EQ(GlobalFree(h), nullptr);
        // A freed block is no block: every call refuses it.
        EXPECT_EQ(GlobalFree(h), h);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GlobalSize(h), 0u);
        EXPECT_EQ(GlobalLock(h), nullptr);
    }
    // The size is widened before the shift, since shifting an int of 32 bits by 40 is undefined. A
    // request of 2 to the power of 40 bytes must fail with null and an error.
    EXPECT_EQ(GlobalAlloc(GHND, (SIZE_T)1 << 40), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

} // namespace
