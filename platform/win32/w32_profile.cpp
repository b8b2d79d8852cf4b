#include "platform/win32/w32_profile.h"

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_machine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t MAX_FILE = 16u << 20;   // larger ini files are treated as unreadable

// The file as lines; edits keep every other line (comments, blank lines) as it was.
struct ini {
    std::vector<std::string> lines;
    bool crlf = false;
};

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool same(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// "[name]" lines name sections; the name is what lies between the brackets, trimmed.
bool section_of(const std::string &line, std::string *name)
{
    std::string t = trim(line);
    if (t.size() < 2 || t[0] != '[')
        return false;
    size_t close = t.find(']');
    if (close == std::string::npos)
        return false;
    *name = trim(t.substr(1, close - 1));
    return true;
}

// "key=value" lines; comments (';') are not entries.
bool entry_of(const std::string &line, std::string *key, std::string *value)
{
    std::string t = trim(line);
    size_t eq = t.find('=');
    if (t.empty() || t[0] == ';' || t[0] == '[' || eq == std::string::npos)
        return false;
    *key = trim(t.substr(0, eq));
    if (value) {
        std::string v = trim(t.substr(eq + 1));
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
            v = v.substr(1, v.size() - 2);
        *value = v;
    }
    return true;
}

std::string host_file(LPCSTR file)
{
    std::string win = file;
    if (win.find_first_of("\\/:") == std::string::npos)
        win = std::string(W32_WINDOWS_DIR) + "\\" + win;
    char buf[4096];
    if (!w32_path_to_host(win.c_str(), buf, sizeof buf))
        return std::string();
    return buf;
}

bool read_all(int fd, ini *f)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || (size_t)st.st_size > MAX_FILE)
        return false;
    std::string text((size_t)st.st_size, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = pread(fd, text.data() + got, text.size() - got, (off_t)got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    text.resize(got);
    f->crlf = text.find("\r\n") != std::string::npos;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        std::string line = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        f->lines.push_back(line);
        i = j == std::string::npos ? text.size() : j + 1;
    }
    return true;
}

// The files read last, by host path, each with the identity it was read under: device, inode,
// size, and the write and change times to the nanosecond.  Every write moves the change time,
// which no caller can set back, so a file whose identity is unchanged holds the same lines.  A
// file changed less than RECENT_NS before it was read is not kept: a host that stamps times by
// its clock tick could give a second change within that tick the same times.
struct read_file {
    std::string path;
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
    std::shared_ptr<const ini> lines;
};
constexpr int KEPT_FILES = 4;
constexpr int64_t RECENT_NS = 100000000;
std::mutex kept_lock;
read_file kept[KEPT_FILES];
int kept_next;

int64_t ns_of(const timespec &t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }
bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool same_file(const read_file &k, const std::string &path, const struct stat &st)
{
    return k.lines && k.path == path && k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size &&
           same_time(k.mtime, st.st_mtim) && same_time(k.ctime, st.st_ctim);
}

// The file's lines, or null when it cannot be read.  Read under a shared lock, so that the
// identity and the lines are those of one state of the file (writers take the exclusive lock).
std::shared_ptr<const ini> load(const std::string &path)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    flock(fd, LOCK_SH);
    struct stat st;
    std::shared_ptr<const ini> lines;
    if (fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> g(kept_lock);
        for (const read_file &k : kept)
            if (same_file(k, path, st))
                lines = k.lines;
    }
    if (!lines) {
        auto f = std::make_shared<ini>();
        if (read_all(fd, f.get()))
            lines = f;
        if (lines && ns_of(st.st_ctim) < ns_of(now) - RECENT_NS) {
            std::lock_guard<std::mutex> g(kept_lock);
            kept[kept_next] = read_file{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, lines};
            kept_next = (kept_next + 1) % KEPT_FILES;
        }
    }
    close(fd);
    return lines;
}

// Index range [begin, end) of a section's body; begin == -1 when the section is missing.
void find_section(const ini &f, const char *section, int *begin, int *end)
{
    *begin = *end = -1;
    std::string name;
    for (int i = 0; i < (int)f.lines.size(); i++) {
        if (!section_of(f.lines[i], &name))
            continue;
        if (*begin >= 0) {
            *end = i;
            return;
        }
        if (same(name, section))
            *begin = i + 1;
    }
    if (*begin >= 0)
        *end = (int)f.lines.size();
}

// Copies a list of strings, each with its zero, and the final zero; cut as Windows cuts.
DWORD give_list(const std::vector<std::string> &items, LPSTR out, DWORD size)
{
    if (!out || size == 0)
        return 0;
    if (size == 1) {
        out[0] = 0;
        return 0;
    }
    DWORD n = 0;
    for (const std::string &s : items) {
        if (n + s.size() + 2 > size) {
            // Cut: what fits, then two zeros; Windows reports size - 2.  The names before may
            // already reach size - 1 (a name and its zero ending on the second-last byte), and
            // then nothing of this one fits.
            size_t room = n + 2 < size ? size - 2 - n : 0;
            memcpy(out + n, s.data(), room);
            out[size - 2] = 0;
            out[size - 1] = 0;
            return size - 2;
        }
        memcpy(out + n, s.c_str(), s.size() + 1);
        n += (DWORD)s.size() + 1;
    }
    out[n] = 0;
    return n;
}

DWORD give_value(const std::string &v, LPSTR out, DWORD size)
{
    if (!out || size == 0)
        return 0;
    size_t n = v.size() < size - 1 ? v.size() : size - 1;
    memcpy(out, v.data(), n);
    out[n] = 0;
    return (DWORD)n;
}

DWORD get_string(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size, const std::string &path)
{
    std::shared_ptr<const ini> file = path.empty() ? nullptr : load(path);
    static const ini none;
    const ini &f = file ? *file : none;
    bool have = file != nullptr;
    std::string k, v, name;
    if (!section) {
        std::vector<std::string> names;
        for (const std::string &line : f.lines)
            if (section_of(line, &name))
                names.push_back(name);
        return give_list(names, out, size);
    }
    int b, e;
    find_section(f, section, &b, &e);
    if (!key) {
        std::vector<std::string> keys;
        for (int i = b; have && b >= 0 && i < e; i++)
            if (entry_of(f.lines[i], &k, nullptr))
                keys.push_back(k);
        return give_list(keys, out, size);
    }
    for (int i = b; have && b >= 0 && i < e; i++)
        if (entry_of(f.lines[i], &k, &v) && same(k, key))
            return give_value(v, out, size);
    std::string d = def ? def : "";
    while (!d.empty() && d.back() == ' ')
        d.pop_back();
    return give_value(d, out, size);
}

// Applies one change to the file's lines; false when nothing changed.
bool edit(ini &f, LPCSTR section, LPCSTR key, LPCSTR value)
{
    int b, e;
    find_section(f, section, &b, &e);
    std::string k;
    if (!key) {
        if (b < 0)
            return false;
        f.lines.erase(f.lines.begin() + (b - 1), f.lines.begin() + e);
        return true;
    }
    std::string line = std::string(key) + "=" + (value ? value : "");
    if (b >= 0) {
        int last = b - 1;   // the last entry of the section (or its header)
        for (int i = b; i < e; i++) {
            if (entry_of(f.lines[i], &k, nullptr)) {
                if (same(k, key)) {
                    if (value)
                        f.lines[i] = line;
                    else
                        f.lines.erase(f.lines.begin() + i);
                    return true;
                }
                last = i;
            }
        }
        if (!value)
            return false;
        f.lines.insert(f.lines.begin() + last + 1, line);
        return true;
    }
    if (!value)
        return false;
    if (!f.lines.empty() && !trim(f.lines.back()).empty())
        f.lines.push_back("");
    f.lines.push_back(std::string("[") + section + "]");
    f.lines.push_back(line);
    return true;
}

BOOL write_string(LPCSTR section, LPCSTR key, LPCSTR value, const std::string &path)
{
    if (!section)
        return TRUE;   // "flush the cache": there is none
    if (path.empty()) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    if ((key && strpbrk(key, "\r\n=")) || (value && strpbrk(value, "\r\n")) || strpbrk(section, "\r\n]")) {
        SetLastError(ERROR_INVALID_PARAMETER);   // would make a line that reads back differently
        return FALSE;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    flock(fd, LOCK_EX);
    ini f;
    BOOL ok = read_all(fd, &f);
    if (!ok)
        SetLastError(ERROR_CANTREAD);
    if (ok && edit(f, section, key, value)) {
        std::string text, eol = f.crlf ? "\r\n" : "\n";
        for (const std::string &l : f.lines)
            text += l + eol;
        if (text.size() > MAX_FILE) {
            close(fd);
            SetLastError(ERROR_CANTWRITE);   // the file would become one its readers refuse
            return FALSE;
        }
        ok = pwrite(fd, text.data(), text.size(), 0) == (ssize_t)text.size() && ftruncate(fd, (off_t)text.size()) == 0;
        if (!ok)
            SetLastError(ERROR_CANTWRITE);
    }
    close(fd);
    return ok;
}

UINT parse_int(const char *s, INT def, bool found)
{
    if (!found)
        return (UINT)def;
    char *end;
    long v = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? strtol(s + 2, &end, 16) : strtol(s, &end, 10);
    return (UINT)v;
}

UINT get_int(LPCSTR section, LPCSTR key, INT def, const std::string &path)
{
    char buf[64];
    const char *marker = "\x01";   // a default no file can hold: tells "missing" from "empty"
    get_string(section, key, marker, buf, sizeof buf, path);
    return parse_int(buf, def, strcmp(buf, marker) != 0);
}

std::string win_ini(void) { return host_file("WIN.INI"); }

} // namespace

DWORD WINAPI GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size)
{
    return get_string(section, key, def, out, size, win_ini());
}

BOOL WINAPI WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value)
{
    return write_string(section, key, value, win_ini());
}

UINT WINAPI GetProfileIntA(LPCSTR section, LPCSTR key, INT def) { return get_int(section, key, def, win_ini()); }

DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size, LPCSTR file)
{
    return get_string(section, key, def, out, size, file ? host_file(file) : win_ini());
}

BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file)
{
    return write_string(section, key, value, file ? host_file(file) : win_ini());
}

UINT WINAPI GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT def, LPCSTR file)
{
    return get_int(section, key, def, file ? host_file(file) : win_ini());
}

DWORD WINAPI GetPrivateProfileSectionA(LPCSTR section, LPSTR out, DWORD size, LPCSTR file)
{
    std::vector<std::string> items;
    std::string k;
    std::shared_ptr<const ini> f = section ? load(file ? host_file(file) : win_ini()) : nullptr;
    if (f) {
        int b, e;
        find_section(*f, section, &b, &e);
        for (int i = b; b >= 0 && i < e; i++)
            if (entry_of(f->lines[i], &k, nullptr))
                items.push_back(trim(f->lines[i]));
    }
    return give_list(items, out, size);
}
