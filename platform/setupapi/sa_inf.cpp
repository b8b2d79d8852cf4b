// INF files, the default queue callback and section installation.
#include "platform/setupapi/sa_inf.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Parses INF text into sections of keyed field lists, then copies files and creates services from
// that in-memory form. SetupOpenInfFileA builds an inf_file on the heap and hands it out as the
// HINF; the install functions only read it, and SetupCloseInfFile frees it, so it must stay open
// while they run. They find lines through section and value, replace percent names through expand
// and check names through contained. The queue-callback contexts are independent of any INF and
// share only a counter.
struct inf_line {
    std::string key;                 // empty for lines without '='
    std::vector<std::string> fields;
};

// A section header that appears twice adds to the same entry, so its lines are joined in file
// order.
struct inf_file {
    std::string dir;                 // Windows path of the INF's folder
    std::map<std::string, std::vector<inf_line>> sections;   // lower-case names
};

std::atomic<int> contexts_alive{0};
const DWORD QUEUE_CONTEXT_MAGIC = 0x51434258;

std::string lower(std::string s)
{
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // bytes above 127 would give where char is signed.
    for (auto &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// Strips outer white space first and then one pair of quotes, so blanks inside the quotes survive.
// Text of white space alone gives an empty string.
std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    std::string t = s.substr(a, b - a + 1);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        t = t.substr(1, t.size() - 2);
    return t;
}

// Cuts at commas outside quotes. The quotes stay in the piece until trim removes them, so a,"b,c",
// gives three fields: a, then b,c and an empty one. Empty input still gives one empty field.
std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : s) {
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(trim(cur));
    return out;
}

// The pointer refers into the inf_file and is good only until it is closed. A null name is looked
// up as the empty name.
const std::vector<inf_line> *section(const inf_file *inf, const char *name)
{
    auto it = inf->sections.find(lower(name ? name : ""));
    return it == inf->sections.end() ? nullptr : &it->second;
}

// Replaces "%N%" directory ids and "%name%" strings.
std::string expand(const inf_file *inf, const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A percent sign with no partner further on is copied as it stands.
        size_t j = s[i] == '%' ? s.find('%', i + 1) : std::string::npos;
        if (j == std::string::npos) {
            out += s[i];
            continue;
        }
        std::string name = s.substr(i + 1, j - i - 1);
        // Two percent signs in a row stand for one literal sign.
        if (name.empty())
            out += '%';
        else if (name == "10" || name == "11" || name == "12") {
            char dir[MAX_PATH];
            if (name == "10")
                GetWindowsDirectoryA(dir, sizeof dir);
            else
                GetSystemDirectoryA(dir, sizeof dir);
            out += dir;
            if (name == "12")
                out += "\\drivers";
        } else if (auto *strings = section(inf, "Strings")) {
            // A name that matches no line adds nothing, so the reference disappears from the
            // result. Inserted text is not expanded again.
            for (auto &l : *strings)
                if (lower(l.key) == lower(name) && !l.fields.empty())
                    out += l.fields[0];
        }
        // Moves to the closing percent sign; the loop's own step then passes it.
        i = j;
    }
    return out;
}

// Returns the field from the first line with this key that has enough fields; shorter lines are
// passed over. The text belongs to the inf_file, so it must not be used after the INF is closed.
const char *value(const inf_file *inf, const char *sect, const char *key, int field = 0)
{
    if (auto *s = section(inf, sect))
        for (auto &l : *s)
            if (lower(l.key) == lower(key) && (size_t)field < l.fields.size())
                return l.fields[field].c_str();
    return nullptr;
}

// A name or sub-folder that stays where it is put: no parent steps, drives or roots.
int contained(const std::string &p)
{
    if (p.empty())
        return 1;
    if (p[0] == '\\' || p[0] == '/' || p.find(':') != std::string::npos)
        return 0;
    std::string part;
    // Runs one step past the end so the last part is checked too: in "a\.." the ".." is only
    // complete at i = 4, the length. Whole parts are compared, so "a..b" is accepted.
    for (size_t i = 0; i <= p.size(); i++) {
        if (i == p.size() || p[i] == '\\' || p[i] == '/') {
            if (part == ".." || part == ".")
                return 0;
            part.clear();
        } else {
            part += p[i];
        }
    }
    return 1;
}

// The Windows folder of a directory id with its sub-folder; "" when it is not one of ours.
std::string target_dir(const inf_file *inf, const std::string &list)
{
    const char *id = value(inf, "DestinationDirs", list.c_str());
    const char *sub = value(inf, "DestinationDirs", list.c_str(), 1);
    // The id and sub-folder are replaced together, so a list with its own line never picks up the
    // default's sub-folder.
    if (!id) {
        id = value(inf, "DestinationDirs", "DefaultDestDir");
        sub = value(inf, "DestinationDirs", "DefaultDestDir", 1);
    }
    // With neither a line for the list nor a default, files go to the system folder.
    std::string i = id ? id : "11";
    if (i != "10" && i != "11" && i != "12")
        return "";
    std::string dir = expand(inf, "%" + i + "%");
    if (sub && *sub) {
        if (!contained(sub))
            return "";
        dir += '\\';
        dir += sub;
    }
    return dir;
}

uint64_t file_version(const std::string &winpath)
{
    DWORD size = GetFileVersionInfoSizeA(winpath.c_str(), nullptr);
    if (!size)
        return 0;
    std::vector<char> data(size);
    void *p = nullptr;
    UINT len = 0;
    if (!GetFileVersionInfoA(winpath.c_str(), 0, size, data.data()) || !VerQueryValueA(data.data(), "\\", &p, &len))
        return 0;
    auto *v = (VS_FIXEDFILEINFO *)p;
    return (uint64_t)v->dwFileVersionMS << 32 | v->dwFileVersionLS;
}

// Holds Windows paths; they become host paths only when the copy is carried out.
struct copy_op {
    std::string source, target;
};

}  // namespace

HINF WINAPI SetupOpenInfFileA(LPCSTR name, LPCSTR, DWORD style, UINT *error_line)
{
    char host[4096];
    if (!name || !w32_path_to_host(name, host, sizeof host))
        return SetLastError(ERROR_INVALID_NAME), INVALID_HANDLE_VALUE;
    std::ifstream f(host, std::ios::binary);
    if (!f)
        return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    auto *inf = new inf_file;
    std::string w = name;
    size_t slash = w.find_last_of("\\/");
    // The folder is kept because sources are looked up beside the INF: "C:\inf\a.inf" gives
    // "C:\inf", and a bare name gives ".".
    inf->dir = slash == std::string::npos ? "." : w.substr(0, slash);
    std::string line, current;
    UINT n = 0;
    // Kept apart from current, because "[]" opens a section whose name is empty.
    int in_section = 0;
    while (std::getline(f, line) && n < 100000) {
        n++;
        // Stays npos when the line has no comment, which makes substr below take the whole line. A
        // semicolon inside quotes is part of the text.
        size_t semi = std::string::npos;
        bool quoted = false;
        for (size_t i = 0; i < line.size(); i++) {
            if (line[i] == '"')
                quoted = !quoted;
            else if (line[i] == ';' && !quoted) {
                semi = i;
                break;
            }
        }
        std::string t = trim(line.substr(0, semi));
        if (t.empty())
            continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // For "[abc]" close is 4, so 3 characters are taken. Without a closing bracket the
            // rest of the line is the name.
            current = lower(trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
            // The lookup itself creates the entry, so a section without lines is still found
            // later.
            inf->sections[current];
            in_section = 1;
            continue;
        }
        if (!in_section) {
            delete inf;
            if (error_line)
                *error_line = n;
            return SetLastError(ERROR_EXPECTED_SECTION_NAME), INVALID_HANDLE_VALUE;
        }
        inf_line l;
        // Only the first equals sign separates the key; later ones stay in the fields.
        size_t eq = t.find('=');
        if (eq != std::string::npos) {
            l.key = trim(t.substr(0, eq));
            l.fields = split(t.substr(eq + 1));
        } else {
            l.fields = split(t);
        }
        inf->sections[current].push_back(l);
    }
    // Only the presence of the Signature key is tested, not its text, and only when the caller
    // asks for the Windows 4 style.
    if ((style & INF_STYLE_WIN4) && !value(inf, "Version", "Signature")) {
        delete inf;
        return SetLastError(ERROR_WRONG_INF_STYLE), INVALID_HANDLE_VALUE;
    }
    return inf;
}

// Accepts null and INVALID_HANDLE_VALUE, so the result of a failed open can be passed in.
void WINAPI SetupCloseInfFile(HINF inf)
{
    if (inf && inf != INVALID_HANDLE_VALUE)
        delete (inf_file *)inf;
}

void *WINAPI SetupInitDefaultQueueCallback(HWND)
{
    auto *c = new DWORD(QUEUE_CONTEXT_MAGIC);
    contexts_alive++;
    return c;
}

// The context must come from SetupInitDefaultQueueCallback and be ended once, since it is freed
// here and the count drops.
void WINAPI SetupTermDefaultQueueCallback(void *context)
{
    if (!context)
        return;
    delete (DWORD *)context;
    contexts_alive--;
}

UINT WINAPI SetupDefaultQueueCallbackA(void *, UINT, UINT_PTR, UINT_PTR) { return 1; }   // go on

int sa_queue_contexts_alive(void) { return contexts_alive; }

BOOL WINAPI SetupInstallFromInfSectionA(HWND, HINF handle, LPCSTR sect, UINT flags, HKEY, LPCSTR, UINT copy_flags,
                                        PSP_FILE_CALLBACK_A callback, void *context, void *, void *)
{
    auto *inf = (inf_file *)handle;
    if (!inf || handle == INVALID_HANDLE_VALUE)
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    // Checked before the flags, so a missing section fails even when no file copying is asked for.
    if (!section(inf, sect))
        return SetLastError(ERROR_SECTION_NOT_FOUND), FALSE;
    if (!(flags & SPINST_FILES))
        return TRUE;
    // Plan every copy first, so a refused name copies nothing.
    std::vector<copy_op> ops;
    for (auto &l : *section(inf, sect)) {
        if (lower(l.key) != "copyfiles")
            continue;
        for (auto &list : l.fields) {
            std::vector<std::pair<std::string, std::string>> files;   // target, source
            if (list.empty())
                continue;
            if (list[0] == '@') {
                files.push_back({list.substr(1), list.substr(1)});
            } else if (auto *s = section(inf, list.c_str())) {
                // A line "b.sys,a.sys" copies a.sys to the name b.sys; with one field the same
                // name serves for both.
                for (auto &f : *s)
                    if (!f.fields.empty() && !f.fields[0].empty())
                        files.push_back({f.fields[0], f.fields.size() > 1 && !f.fields[1].empty() ? f.fields[1] : f.fields[0]});
            } else {
                return SetLastError(ERROR_SECTION_NOT_FOUND), FALSE;
            }
            // An "@file" entry belongs to no list, so it always uses the default folder.
            std::string dir = target_dir(inf, list[0] == '@' ? std::string("DefaultDestDir") : list);
            if (dir.empty())
                return SetLastError(ERROR_INVALID_NAME), FALSE;
            for (auto &[target, source] : files) {
                if (!contained(target) || !contained(source))
                    return SetLastError(ERROR_INVALID_NAME), FALSE;
                ops.push_back({inf->dir + "\\" + source, dir + "\\" + target});
            }
        }
    }
    for (auto &op : ops) {
        // Skips the copy only when the target exists and is strictly newer; equal versions are
        // overwritten. A skipped file does not reach the callback.
        if ((copy_flags & SP_COPY_NEWER) && GetFileAttributesA(op.target.c_str()) != INVALID_FILE_ATTRIBUTES &&
            file_version(op.target) > file_version(op.source))
            continue;
        char src[4096], dst[4096];
        if (!w32_path_to_host(op.source.c_str(), src, sizeof src) || !w32_path_to_host(op.target.c_str(), dst, sizeof dst))
            return SetLastError(ERROR_FILENAME_EXCED_RANGE), FALSE;
        // The overloads taking an error code report failure without throwing. Files copied before
        // a failure stay in place.
        std::error_code ec;
        if (!fs::is_regular_file(src, ec))
            return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
        // Its result is not looked at here; if the folder is still missing, the copy below fails
        // and reports it.
        fs::create_directories(fs::path(dst).parent_path(), ec);
        if (!fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec))
            return SetLastError(ERROR_CANTWRITE), FALSE;
        if (callback)
            callback(context, 0, 0, 0);
    }
    return TRUE;
}

BOOL WINAPI SetupInstallServicesFromInfSectionA(HINF handle, LPCSTR sect, DWORD)
{
    auto *inf = (inf_file *)handle;
    if (!inf || handle == INVALID_HANDLE_VALUE)
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    auto *s = section(inf, sect);
    if (!s)
        return SetLastError(ERROR_SECTION_NOT_FOUND), FALSE;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return FALSE;
    BOOL ok = TRUE;
    for (auto &l : *s) {
        if (lower(l.key) != "addservice" || l.fields.size() < 3)
            continue;
        const char *install = l.fields[2].c_str();
        // A missing ServiceBinary leaves the path empty, which the length test below refuses.
        const char *binary = value(inf, install, "ServiceBinary");
        std::string path = binary ? expand(inf, binary) : "";
        char sysdir[MAX_PATH];
        GetSystemDirectoryA(sysdir, sizeof sysdir);
        // The binary must lie inside the system folder.
        std::string prefix = std::string(sysdir) + "\\";
        // The prefix ends in a backslash, so a sibling folder whose name merely starts like the
        // system folder does not match. Case is ignored, and contained refuses a remainder such as
        // "..\x.sys" that would climb out again.
        if (path.size() <= prefix.size() || lower(path.substr(0, prefix.size())) != lower(prefix) ||
            !contained(path.substr(prefix.size()))) {
            SetLastError(ERROR_INVALID_NAME);
            ok = FALSE;
            break;
        }
        // Base 0 lets the INF write numbers as decimal or with 0x, so "0x10" and "16" are equal; a
        // leading 0 means octal. The default applies only when the key is absent.
        auto num = [&](const char *key, DWORD def) {
            const char *v = value(inf, install, key);
            return v ? (DWORD)strtoul(v, nullptr, 0) : def;
        };
        const char *display = value(inf, install, "DisplayName");
        std::string shown = display ? expand(inf, display) : l.fields[0];
        SC_HANDLE svc = CreateServiceA(manager, l.fields[0].c_str(), shown.c_str(), SERVICE_ALL_ACCESS,
                                       num("ServiceType", SERVICE_KERNEL_DRIVER), num("StartType", SERVICE_DEMAND_START),
                                       num("ErrorControl", SERVICE_ERROR_NORMAL), path.c_str(), nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
        // Stops at the first failure; services created by earlier lines remain.
        if (!svc) {
            ok = FALSE;
            break;
        }
        CloseServiceHandle(svc);
    }
    // The error is saved because closing the manager could replace the value the caller will read.
    DWORD e = GetLastError();
    CloseServiceHandle(manager);
    SetLastError(e);
    return ok;
}
