// Software checks: a file exists (at least at a given version), in a given place, the system
// folder or the Windows folder; a registry key exists; a registry value exists in a key.
#include "pfadiag/pfadiag.h"

#include <cstring>
#include <string>

namespace {

// Checks that files and registry entries are present, each check taking the text of a script line
// and returning 1 for a pass or 0 after a report. The three file checks end in
// DIAG_test_soft_findfile, the folder variants only putting a folder in front of the text. The two
// registry checks go through open_param_key, which splits the text, looks the root up in the table
// of root names and opens the key; the caller must then close it. On Windows NT both registry
// checks pass without looking when the user is not an administrator.
struct root_name {
    const char *name;
    HKEY key;
};
const root_name ROOTS[] = {
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}, {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER}, {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKEY_USERS", HKEY_USERS}, {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
    {"HKEY_DYN_DATA", HKEY_DYN_DATA},
};

// System messages end with a line break, which is removed so that the text fits into a report. A
// code without a text gives an empty string.
std::string system_text(DWORD code)
{
    char why[256] = "";
    FormatMessageA(0x1000, nullptr, code, 0, why, sizeof why, nullptr);
    std::string s = why;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A registry parameter: the root name and the subkey after the first backslash (its trailing line
// feed removed).  0 for an incorrect one: empty or starting with a backslash.  Without a backslash
// the whole text is the root name, line feed included, so that it names no root.
int split_registry(const std::string &p, std::string &root, std::string &sub)
{
    if (p.empty() || p[0] == '\\')
        return 0;
    // Only the first backslash divides: "HKEY_USERS\A\B" gives the root "HKEY_USERS" and the
    // subkey "A\B".
    size_t bs = p.find('\\');
    if (bs == std::string::npos) {
        root = p;
        sub.clear();
        return 1;
    }
    root = p.substr(0, bs);
    sub = p.substr(bs + 1);
    if (!sub.empty() && sub.back() == '\n')
        sub.pop_back();
    return 1;
}

// Names must match in full and in capitals; short forms such as HKLM give null, which open_key
// reports as an invalid root.
HKEY root_key(const std::string &root)
{
    for (const root_name &r : ROOTS)
        if (root == r.name)
            return r.key;
    return nullptr;
}

// Opens root\sub with full access: 1 and the key, or 0 after the report.
int open_key(const char *fn, const char *title, const std::string &root, const std::string &sub, HKEY *key)
{
    HKEY r = root_key(root);
    if (!r) {
        diag_report_error(fn, title, ("'" + root + "' is an invalid Root Key").c_str());
        return 0;
    }
    // Full access is asked for, so a key that exists but may not be opened that way is reported as
    // not located, just like a missing one.
    if (RegOpenKeyExA(r, sub.c_str(), 0, KEY_ALL_ACCESS, key) != ERROR_SUCCESS) {
        diag_report_error(fn, title, ("Could not locate Registry Key '" + root + "\\" + sub + "'").c_str());
        return 0;
    }
    return 1;
}

// The key a registry parameter names, opened after the "now testing" report: 1 and the key, or 0
// after the error report.
int open_param_key(const char *fn, const char *title, const std::string &param, std::string &root, std::string &sub,
                   HKEY *key)
{
    // The parameter is split before the "now testing" report, because that report shows the root
    // and the subkey. When 1 is returned the key is open and belongs to the caller.
    if (!split_registry(param, root, sub)) {
        diag_report_error(fn, title, "Incorrect parameters");
        return 0;
    }
    diag_report_testing(fn, title, (root + "\\" + sub).c_str());
    return open_key(fn, title, root, sub, key);
}

// findfile in a folder: the folder, a backslash and the parameter text without leading blanks.
int find_in(const char *fn, const char *title, const char *folder, const char *param)
{
    const char *p = param + strspn(param, " \t");
    std::string first(p, strcspn(p, " \t\r\n"));
    diag_report_testing(fn, title, first.c_str());
    // The whole rest of the text is kept, not just the file name, so a version after the name
    // reaches DIAG_test_soft_findfile.
    std::string full = std::string(folder) + "\\" + p;
    return DIAG_test_soft_findfile(full.c_str());
}

}  // namespace

// Takes a path and up to four version numbers divided by commas. A missing file, a directory and a
// version that is too old each fail the check.
int DIAG_test_soft_findfile(const char *param)
{
    const char *fn = "DIAG_test_soft_findfile", *title = "Locate File";
    const char *p = param + strspn(param, " \t");
    // The path ends at the first blank, so a path containing blanks cannot be given here.
    std::string path(p, strcspn(p, " \t\r\n"));
    unsigned want[4] = {0, 0, 0, 0};
    const char *rest = p + path.size();
    // Reading stops at the first number that is missing and the others stay 0: "4,10" asks for
    // 4.10.0.0.
    sscanf(rest, " %u,%u,%u,%u", &want[0], &want[1], &want[2], &want[3]);
    diag_report_testing(fn, title, path.c_str());
    // An empty path is treated as missing without asking the system.
    DWORD attr = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY)) {
        diag_report_error_detailed(fn, title, (path + " is missing").c_str());
        return 0;
    }
    // Without a version, or with 0,0,0,0, the file only has to exist, so files that carry no
    // version information pass too.
    if (!want[0] && !want[1] && !want[2] && !want[3])
        return 1;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    std::string block(size ? size : 1, '\0');
    VS_FIXEDFILEINFO *info = nullptr;
    UINT len = 0;
    // info points into block, which must therefore live until the comparison is done. The length
    // is checked so that a shorter answer is not read as the full structure.
    if (!size || !GetFileVersionInfoA(path.c_str(), handle, size, block.data()) ||
        !VerQueryValueA(block.data(), "\\", (LPVOID *)&info, &len) || len < sizeof *info) {
        diag_report_error(fn, title, system_text(GetLastError()).c_str());
        return 0;
    }
    // Two 16-bit parts go into each word, as in the file's own information: 4,10,0,1998 becomes
    // 0x0004000A and 0x000007CE. Comparing the first words and, only if they are equal, the second
    // ones orders all four parts.
    uint32_t want_ms = (want[0] & 0xffffu) << 16 | (want[1] & 0xffffu);
    uint32_t want_ls = (want[2] & 0xffffu) << 16 | (want[3] & 0xffffu);
    if (info->dwFileVersionMS < want_ms || (info->dwFileVersionMS == want_ms && info->dwFileVersionLS < want_ls)) {
        char detail[512];
        snprintf(detail, sizeof detail, "File %s version %u.%u.%u.%u older than %u.%u.%u.%u", path.c_str(),
                 (unsigned)(info->dwFileVersionMS >> 16), (unsigned)(info->dwFileVersionMS & 0xffffu),
                 (unsigned)(info->dwFileVersionLS >> 16), (unsigned)(info->dwFileVersionLS & 0xffffu), want[0],
                 want[1], want[2], want[3]);
        diag_report_error_detailed(fn, title, detail);
        return 0;
    }
    return 1;
}

int DIAG_test_soft_findfilesys(const char *param)
{
    char dir[260];
    GetSystemDirectoryA(dir, sizeof dir);
    // The reports on a missing file or an old version come from DIAG_test_soft_findfile, under its
    // name and title and not those passed here.
    return find_in("DIAG_test_soft_findfilesys", "Check System File", dir, param);
}

int DIAG_test_soft_findfilewin(const char *param)
{
    char dir[260];
    GetWindowsDirectoryA(dir, sizeof dir);
    return find_in("DIAG_test_soft_findfilewin", "Check Windows File", dir, param);
}

int DIAG_test_soft_findregkey(const char *param)
{
    const char *fn = "DIAG_test_soft_findregkey", *title = "Locate Registry Key";
    // open_key asks for full access, which an ordinary user may be refused even though the key
    // exists. The check is therefore skipped with a message and counts as passed.
    if (diag_windows_nt() && !IsUserAnAdmin()) {
        MessageBoxA(diag.window, "You are not in the 'Administrators' group.\nSkipping Registry check.",
                    "Information", MB_ICONINFORMATION);
        return 1;
    }
    std::string root, sub;
    HKEY key;
    if (!open_param_key(fn, title, param, root, sub, &key))
        return 0;
    if (RegCloseKey(key) != ERROR_SUCCESS) {
        diag_report_error(fn, title, "Unable to close located Registry Key");
        return 0;
    }
    return 1;
}

int DIAG_test_soft_checkregvalue(const char *param)
{
    const char *fn = "DIAG_test_soft_checkregvalue", *title = "Check Registry Value";
    // The same skip as in DIAG_test_soft_findregkey, but without a message.
    if (diag_windows_nt() && !IsUserAnAdmin())
        return 1;
    char first[300], second[300];
    // The two words are split at blanks, so neither the key nor the value name can contain one.
    // The width of 299 leaves room for the terminating zero.
    if (sscanf(param, " %299s %299s", first, second) != 2) {
        diag_report_error(fn, title, "Two parameters are required");
        return 0;
    }
    std::string root, sub;
    HKEY key;
    if (!open_param_key(fn, title, first, root, sub, &key))
        return 0;
    DWORD values = 0;
    int found = 0, failed = 0;
    // If the number of values cannot be read it is taken as 0; the loop is skipped and the value
    // is reported as not located.
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        values = 0;
    // Counts down from the last index: 3 values are visited as 2, 1, 0. The test comes before the
    // decrement, so with 0 values the body does not run.
    for (DWORD i = values; i-- > 0 && !found;) {
        char name[257];
        // The call replaces len with the length of the name it found, so the full size must be set
        // again for each value.
        DWORD len = sizeof name;
        if (RegEnumValueA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            char detail[700];
            snprintf(detail, sizeof detail, "Could not enumerate value #%u in Registry Key '%s\\%s'", (unsigned)i,
                     root.c_str(), sub.c_str());
            diag_report_error(fn, title, detail);
            failed = 1;
            break;
        }
        // The comparison respects case, so "Version" does not match a value named "version".
        found = strcmp(name, second) == 0;
    }
    if (RegCloseKey(key) != ERROR_SUCCESS) {
        diag_report_error(fn, title, "Unable to close located Registry Key");
        return 0;
    }
    // The failure is kept until here so that the key is closed first. Returning now also avoids a
    // second report that the value could not be located.
    if (failed)
        return 0;
    if (!found) {
        std::string detail = std::string("Could not locate value '") + second + "' in Registry Key '" + root + "\\" +
                             sub + "'";
        diag_report_error(fn, title, detail.c_str());
        return 0;
    }
    return 1;
}
