#include "platform/win32/w32_registry.h"

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_machine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <strings.h>
#include <set>
#include <unordered_map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The file holds one record per line, fields separated by tabs; in names, bytes outside printable
// ASCII, spaces and '%' are written as %XX:
//   K <path>                         a key ("Software\Tarbel"); the root's own path is ""
//   V <path> <name> <type> <hex>     a value of that key
// Keys appear before their values.  Lines that do not parse are skipped: a damaged file loses
// those records, never the rest.

namespace {

constexpr size_t MAX_FILE = 16u << 20;   // a registry file beyond this is refused, not read

#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816u
#endif

struct reg_value {
    std::string name;
    DWORD type;
    std::vector<BYTE> data;
};

struct reg_key {
    std::string path;
    std::vector<reg_value> values;
};

struct hive {
    std::vector<reg_key> keys;
};

// An open key: its root and path (as created).
struct key_obj {
    int root;   // 0 HKLM, 1 HKCU, 2 HKU
    std::string path;
    HANDLE handle;
};

// Key handles opened inheritable: a process made with inherited handles gets them too.
std::mutex inherit_lock;
std::set<HANDLE> &inheritable = *new std::set<HANDLE>;

const char *const ROOT_FILES[] = {"HKLM", "HKCU", "HKU"};

bool same(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

const char HEX[] = "0123456789ABCDEF";

bool needs_escape(unsigned char c) { return c < 0x21 || c > 0x7e || c == '%'; }

// The length of a name or path as the file writes it: %XX for each byte that needs it.
size_t escaped_size(const std::string &s)
{
    size_t n = s.size();
    for (unsigned char c : s)
        n += needs_escape(c) ? 2 : 0;
    return n;
}

void append_escaped(std::string &out, const std::string &s)
{
    for (unsigned char c : s) {
        if (needs_escape(c)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += (char)c;
        }
    }
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool unescape(std::string_view s, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            *out += s[i];
            continue;
        }
        if (i + 2 >= s.size())
            return false;
        int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        *out += (char)(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The tab-separated fields of a line, in place: their number, or max + 1 when there are more.
size_t split_tabs(std::string_view line, std::string_view *f, size_t max)
{
    size_t n = 0, i = 0;
    for (;;) {
        if (n == max)
            return max + 1;
        size_t j = line.find('\t', i);
        f[n++] = line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (j == std::string_view::npos)
            return n;
        i = j + 1;
    }
}

reg_key *find_key(hive &h, const std::string &path)
{
    for (reg_key &k : h.keys)
        if (same(k.path, path))
            return &k;
    return nullptr;
}

reg_value *find_value(reg_key &k, const std::string &name)
{
    for (reg_value &v : k.values)
        if (same(v.name, name))
            return &v;
    return nullptr;
}

std::string parent_of(const std::string &path)
{
    size_t p = path.rfind('\\');
    return p == std::string::npos ? std::string() : path.substr(0, p);
}

// Strings read back as C strings: a string value always ends with its zero (a list with an empty
// string), whether it was written through RegSetValueExA or read from a file.
void complete_string(DWORD type, std::vector<BYTE> &bytes)
{
    bool is_string = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    if (is_string && (bytes.empty() || bytes.back() != 0))
        bytes.push_back(0);
    if (type == REG_MULTI_SZ && (bytes.size() < 2 || bytes[bytes.size() - 2] != 0))
        bytes.push_back(0);
}

// Appends s with its ASCII capitals made small (names compare case-insensitively).
void append_folded(std::string &out, std::string_view s)
{
    for (char c : s)
        out += c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

std::string fold(const std::string &s)
{
    std::string out;
    append_folded(out, s);
    return out;
}

// A key path as the calls make them: "" (the root) or names of 1 to 255 bytes joined by '\',
// none holding a zero byte (names are compared as C strings).
bool valid_path(const std::string &path)
{
    if (path.empty())
        return true;
    if (path.find('\0') != std::string::npos)
        return false;
    size_t i = 0;
    for (;;) {
        size_t j = path.find('\\', i);
        size_t len = (j == std::string::npos ? path.size() : j) - i;
        if (len == 0 || len > W32_REG_MAX_KEY_NAME)
            return false;
        if (j == std::string::npos)
            return true;
        i = j + 1;
    }
}

// Reads a hive's lines with hashed look-ups, so a file of n records loads in time linear in n.
// Keys whose parents are missing get them, so every key is reached by enumeration from the root.
// The fields are read in place and the names into buffers kept from line to line: a hive loads
// with an allocation or two per record, for the record itself.
struct hive_reader {
    hive &h;
    std::unordered_map<std::string, size_t> keys;     // folded path -> index in h.keys
    std::unordered_map<std::string, size_t> values;   // "<key index>/<folded name>" -> index in values
    std::string path, name, folded;                    // the line's names; a look-up key

    explicit hive_reader(hive &target) : h(target)
    {
        for (size_t i = 0; i < h.keys.size(); i++)
            keys.emplace(fold(h.keys[i].path), i);
    }

    void add_key(const std::string &path)
    {
        // The missing ancestors, innermost first; then made outermost first.  A loop, not
        // recursion: a damaged line may hold a path millions of levels deep.
        std::vector<std::string> chain;
        for (std::string p = path;; p = parent_of(p)) {
            folded.clear();
            append_folded(folded, p);
            if (keys.find(folded) != keys.end())
                break;
            chain.push_back(p);
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            h.keys.push_back({*it, {}});
            keys.emplace(fold(*it), h.keys.size() - 1);
        }
    }

    void line(std::string_view text)
    {
        std::string_view f[5];
        size_t n = split_tabs(text, f, 5);
        if (n == 2 && f[0] == "K" && unescape(f[1], &path) && valid_path(path)) {
            add_key(path);
            return;
        }
        if (n != 5 || f[0] != "V" || !unescape(f[1], &path) || !unescape(f[2], &name) || f[4].size() % 2)
            return;
        if (name.size() > W32_REG_MAX_VALUE_NAME || name.find('\0') != std::string::npos)
            return;
        std::string_view t = f[3];
        if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string_view::npos)
            return;
        unsigned long long type = 0;
        for (char c : t)
            type = type * 10 + (unsigned)(c - '0');
        if (type > 0xFFFFFFFFull || (type == REG_DWORD && f[4].size() != 8))
            return;
        folded.clear();
        append_folded(folded, path);
        auto kit = keys.find(folded);
        if (kit == keys.end())
            return;
        reg_value v = {name, (DWORD)type, {}};
        v.data.reserve(f[4].size() / 2);
        for (size_t i = 0; i < f[4].size(); i += 2) {
            int hi = hexval(f[4][i]), lo = hexval(f[4][i + 1]);
            if (hi < 0 || lo < 0)
                return;
            v.data.push_back((BYTE)(hi * 16 + lo));
        }
        complete_string(v.type, v.data);
        reg_key &k = h.keys[kit->second];
        folded = std::to_string(kit->second);
        folded += '/';
        append_folded(folded, name);
        if (auto vit = values.find(folded); vit != values.end()) {
            k.values[vit->second] = std::move(v);
        } else {
            k.values.push_back(std::move(v));
            values.emplace(folded, k.values.size() - 1);
        }
    }
};

std::string hive_path(int root, const char *ext)
{
    return std::string(w32_machine_dir()) + "/registry/" + ROOT_FILES[root] + ext;
}

// Holds the hive's lock file for one call: shared for reading, exclusive for changing.
struct hive_lock {
    int fd = -1;
    hive_lock(int root, bool write)
    {
        std::string path = hive_path(root, ".lock");
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ENOENT) {   // the machine's first call: its folder is made
            std::string dir = std::string(w32_machine_dir()) + "/registry";
            mkdir(dir.c_str(), 0755);
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        }
        if (fd >= 0)
            flock(fd, write ? LOCK_EX : LOCK_SH);
    }
    ~hive_lock()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The last hive read per file, reused while the file is the same one.  Every change bumps a
// counter kept in the hive's lock file (under the exclusive lock), and a hand edit changes the
// file's identity or time, so either tells a changed file.  A cached hive is never changed: calls
// that read share it, a change works on a copy.
struct cached_hive {
    std::string path;
    uint64_t generation;
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    std::shared_ptr<const hive> h;
};
std::mutex cache_lock;
std::vector<cached_hive> &cache = *new std::vector<cached_hive>;

uint64_t generation_of(int lock_fd)
{
    uint64_t g = 0;
    if (lock_fd < 0 || pread(lock_fd, &g, sizeof g, 0) != (ssize_t)sizeof g)
        return 0;
    return g;
}

// The cached hive of path if the file is still the one it was read from or written as.
std::shared_ptr<const hive> cached(const std::string &path, int lock_fd, const struct stat &st)
{
    uint64_t generation = generation_of(lock_fd);
    std::lock_guard<std::mutex> g(cache_lock);
    for (const cached_hive &c : cache)
        if (c.path == path && c.generation == generation && c.dev == st.st_dev && c.ino == st.st_ino &&
            c.size == st.st_size && c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec)
            return c.h;
    return nullptr;
}

// The hive as its file holds it now (shared, read only).  The file's identity is looked at
// before it is opened: a call that finds its hive cached opens nothing (the lock held keeps
// every writer out meanwhile).
LONG load(int root, int lock_fd, std::shared_ptr<const hive> &out)
{
    std::string path = hive_path(root, ".reg");
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (out = cached(path, lock_fd, st)))
        return ERROR_SUCCESS;
    auto fresh = std::make_shared<hive>();
    hive &h = *fresh;
    h.keys.push_back({"", {}});
    out = fresh;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ERROR_SUCCESS;   // an empty registry
    if (fstat(fd, &st) != 0 || (size_t)st.st_size > MAX_FILE) {
        close(fd);
        return ERROR_CANTREAD;
    }
    std::string text((size_t)st.st_size, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    text.resize(got);
    hive_reader reader(h);
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos)
            j = text.size();
        reader.line(std::string_view(text).substr(i, j - i));
        i = j + 1;
    }
    std::lock_guard<std::mutex> g(cache_lock);
    std::erase_if(cache, [&](const cached_hive &c) { return c.path == path; });
    cache.push_back({path, generation_of(lock_fd), st.st_dev, st.st_ino, st.st_size, st.st_mtim, fresh});
    return ERROR_SUCCESS;
}

// Writes the hive to its file (under the exclusive lock) and keeps it as the cached hive of the
// file it wrote, so that the next call reads it without parsing the file again.
LONG save(int root, int lock_fd, const std::shared_ptr<const hive> &saved)
{
    const hive &h = *saved;
    // A hive that its own loader would refuse is never written: the change fails instead.  The
    // data's share of the size is counted first, so a value far too large costs nothing more;
    // then the text's whole size, so that it is made in one piece.
    size_t data_bytes = 0;
    for (const reg_key &k : h.keys)
        for (const reg_value &v : k.values)
            data_bytes += 2 * v.data.size();
    if (data_bytes > MAX_FILE)
        return ERROR_NOT_ENOUGH_QUOTA;
    size_t size = data_bytes;
    for (const reg_key &k : h.keys) {
        size_t path = escaped_size(k.path);
        size += 3 + path;   // K, tab, path, newline
        for (const reg_value &v : k.values)
            size += 6 + path + escaped_size(v.name) + std::to_string(v.type).size();   // V, 3 tabs, newline
    }
    if (size > MAX_FILE)
        return ERROR_NOT_ENOUGH_QUOTA;
    std::string text;
    text.reserve(size);
    for (const reg_key &k : h.keys) {
        text += "K\t";
        size_t path_at = text.size();
        append_escaped(text, k.path);
        size_t path_end = text.size();
        text += '\n';
        for (const reg_value &v : k.values) {
            text += "V\t";
            text.append(text, path_at, path_end - path_at);
            text += '\t';
            append_escaped(text, v.name);
            text += '\t';
            text += std::to_string(v.type);
            text += '\t';
            for (BYTE b : v.data) {
                text += HEX[b >> 4];
                text += HEX[b & 15];
            }
            text += '\n';
        }
    }
    // Written straight from the text, without a stream's buffer: a setting saved is one write.
    std::string tmp = hive_path(root, ".new");
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);   // no child inherits it
    if (fd < 0)
        return ERROR_CANTWRITE;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    bool ok = done == text.size() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), hive_path(root, ".reg").c_str()) != 0) {
        unlink(tmp.c_str());
        return ERROR_CANTWRITE;
    }
    std::string path = hive_path(root, ".reg");
    uint64_t next = generation_of(lock_fd) + 1;
    if (pwrite(lock_fd, &next, sizeof next, 0) != (ssize_t)sizeof next)
        return ERROR_CANTWRITE;
    struct stat st;
    std::lock_guard<std::mutex> g(cache_lock);
    std::erase_if(cache, [&](const cached_hive &c) { return c.path == path; });
    if (stat(path.c_str(), &st) == 0)
        cache.push_back({path, next, st.st_dev, st.st_ino, st.st_size, st.st_mtim, saved});
    return ERROR_SUCCESS;
}

BOOL close_key(void *p)
{
    auto *k = (key_obj *)p;
    {
        std::lock_guard<std::mutex> g(inherit_lock);
        inheritable.erase(k->handle);
    }
    delete k;
    return TRUE;
}
const w32_handle_ops key_ops = {"key", close_key};

// The predefined keys: three hives, and two views of keys inside the machine's hive (the classes
// and the current hardware profile).  The performance and dynamic-data keys have no store here.
struct predefined {
    HKEY key;
    int root;
    const char *path;
};
const predefined PREDEFINED[] = {
    {HKEY_LOCAL_MACHINE, 0, ""},
    {HKEY_CURRENT_USER, 1, ""},
    {HKEY_USERS, 2, ""},
    {HKEY_CLASSES_ROOT, 0, "Software\\Classes"},
    {HKEY_CURRENT_CONFIG, 0, "System\\CurrentControlSet\\Hardware Profiles\\Current"},
};

const predefined *predefined_of(HKEY key)
{
    for (const predefined &p : PREDEFINED)
        if (p.key == key)
            return &p;
    return nullptr;
}

// The root and path of an open or predefined key; ERROR_INVALID_HANDLE for anything else.  *view
// (when given) says the key is a view whose key may not exist yet.
LONG resolve(HKEY key, int *root, std::string *path, bool *view = nullptr)
{
    if (view)
        *view = false;
    if (const predefined *p = predefined_of(key)) {
        *root = p->root;
        *path = p->path;
        if (view)
            *view = *p->path != 0;
        return ERROR_SUCCESS;
    }
    DWORD saved = GetLastError();
    auto *k = (key_obj *)w32_handle_get((HANDLE)key, W32_KIND_KEY);
    SetLastError(saved);
    if (!k)
        return ERROR_INVALID_HANDLE;
    *root = k->root;
    *path = k->path;
    return ERROR_SUCCESS;
}

// Joins a key path and a relative sub-key path; false when a component is empty or too long.
bool join(const std::string &base, LPCSTR sub, std::string *out)
{
    *out = base;
    if (!sub)
        return true;
    std::string s = sub;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('\\', i);
        if (j == std::string::npos)
            j = s.size();
        std::string comp = s.substr(i, j - i);
        if (comp.empty() ? j < s.size() && i > 0 : comp.size() > W32_REG_MAX_KEY_NAME)
            return false;
        if (!comp.empty())
            *out = out->empty() ? comp : *out + "\\" + comp;
        i = j + 1;
    }
    return true;
}

// The names of the direct sub-keys of path, sorted as Windows lists them.  They point into the
// hive's paths (no copy is made: an enumeration asks for them once per sub-key).
std::vector<std::string_view> children(const hive &h, const std::string &path)
{
    std::vector<std::string_view> out;
    for (const reg_key &k : h.keys) {
        size_t cut = k.path.rfind('\\');
        if (k.path.empty() || (cut == std::string::npos ? !path.empty()
                                                        : cut != path.size() || strncasecmp(k.path.c_str(), path.c_str(), cut) != 0))
            continue;
        out.push_back(std::string_view(k.path).substr(cut == std::string::npos ? 0 : cut + 1));
    }
    // Names hold no zero byte, and a leaf runs to the end of its path: each is a C string.
    std::sort(out.begin(), out.end(), [](std::string_view a, std::string_view b) {
        return strcasecmp(a.data(), b.data()) < 0;
    });
    return out;
}

LONG new_key_handle(int root, const std::string &path, PHKEY result, bool inherit = false)
{
    auto *k = new key_obj{root, path, nullptr};
    HANDLE h = w32_handle_new(W32_KIND_KEY, k, &key_ops);
    if (!h) {
        delete k;
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    k->handle = h;
    if (inherit) {
        std::lock_guard<std::mutex> g(inherit_lock);
        inheritable.insert(h);
    }
    *result = (HKEY)h;
    return ERROR_SUCCESS;
}

// What a change function returns when it found nothing to change (success, nothing to save).
constexpr LONG UNCHANGED = -1;

// Runs f(hive, key, root) on the loaded hive of an open key that still exists; saves when f
// succeeded and changed something.
template <typename F> LONG with_key(HKEY key, bool write, F f)
{
    int root;
    std::string path;
    bool view;
    LONG r = resolve(key, &root, &path, &view);
    if (r != ERROR_SUCCESS)
        return r;
    hive_lock lock(root, write);
    std::shared_ptr<const hive> loaded;
    if ((r = load(root, lock.fd, loaded)) != ERROR_SUCCESS)
        return r;
    // Reading works on the shared hive (the read functions change nothing); a change on a copy.
    std::shared_ptr<hive> copy;
    if (write)
        copy = std::make_shared<hive>(*loaded);
    hive &h = write ? *copy : const_cast<hive &>(*loaded);
    reg_key *k = find_key(h, path);
    if (!k && view && write) {
        hive_reader(h).add_key(path);   // a view's key is made with the first change below it
        k = find_key(h, path);
    }
    if (!k)
        return view ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    r = f(h, *k, root);
    if (r == UNCHANGED)
        return ERROR_SUCCESS;
    if (write && r == ERROR_SUCCESS)
        r = save(root, lock.fd, copy);
    return r;
}

// Copies a name into a caller's buffer of *len characters; *len becomes its length.
LONG give_name(std::string_view s, LPSTR out, LPDWORD len)
{
    if (!out || !len)
        return ERROR_INVALID_PARAMETER;
    if (s.size() + 1 > *len)
        return ERROR_MORE_DATA;
    memcpy(out, s.data(), s.size());
    out[s.size()] = 0;
    *len = (DWORD)s.size();
    return ERROR_SUCCESS;
}

// Copies value bytes; data null asks for the size only.
LONG give_data(const reg_value &v, LPDWORD type, LPBYTE data, LPDWORD size)
{
    if (type)
        *type = v.type;
    if (!size)
        return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD need = (DWORD)v.data.size();
    if (data && need > *size) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    if (data && need)
        memcpy(data, v.data.data(), need);
    *size = need;
    return ERROR_SUCCESS;
}

} // namespace

LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam,
                            LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    int root = 0;
    std::string path;
    DWORD disp = REG_OPENED_EXISTING_KEY;
    LONG r = with_key(key, true, [&](hive &h, reg_key &base, int rt) -> LONG {
        root = rt;
        if (!join(base.path, sub, &path))
            return ERROR_INVALID_PARAMETER;
        if (reg_key *k = find_key(h, path)) {
            path = k->path;
            return UNCHANGED;
        }
        // Make each missing ancestor, outermost first.
        std::vector<std::string> chain;
        for (std::string p = path; !p.empty() && !find_key(h, p); p = parent_of(p))
            chain.push_back(p);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            h.keys.push_back({*it, {}});
        disp = REG_CREATED_NEW_KEY;
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    if (disposition)
        *disposition = disp;
    return new_key_handle(root, path, result, sa && sa->bInheritHandle);
}

LONG WINAPI RegCreateKeyA(HKEY key, LPCSTR sub, PHKEY result)
{
    return RegCreateKeyExA(key, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD options, REGSAM sam, PHKEY result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    int root = 0;
    std::string path;
    LONG r = with_key(key, false, [&](hive &h, reg_key &base, int rt) -> LONG {
        root = rt;
        if (!join(base.path, sub, &path))
            return ERROR_INVALID_PARAMETER;
        reg_key *k = find_key(h, path);
        if (!k)
            return ERROR_FILE_NOT_FOUND;
        path = k->path;
        return ERROR_SUCCESS;
    });
    return r != ERROR_SUCCESS ? r : new_key_handle(root, path, result);
}

LONG WINAPI RegOpenKeyA(HKEY key, LPCSTR sub, PHKEY result) { return RegOpenKeyExA(key, sub, 0, KEY_ALL_ACCESS, result); }

LONG WINAPI RegCloseKey(HKEY key)
{
    if (predefined_of(key))
        return ERROR_SUCCESS;
    DWORD saved = GetLastError();
    if (!w32_handle_get((HANDLE)key, W32_KIND_KEY)) {
        SetLastError(saved);
        return ERROR_INVALID_HANDLE;
    }
    CloseHandle((HANDLE)key);
    SetLastError(saved);
    return ERROR_SUCCESS;
}

LONG WINAPI RegFlushKey(HKEY key)
{
    int root;
    std::string path;
    return resolve(key, &root, &path);   // every change is already on disk
}

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    std::string n = name ? name : "";
    return with_key(key, false, [&](hive &, reg_key &k, int) -> LONG {
        reg_value *v = find_value(k, n);
        return v ? give_data(*v, type, data, size) : ERROR_FILE_NOT_FOUND;
    });
}

LONG WINAPI RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size)
{
    std::string n = name ? name : "";
    if (n.size() > W32_REG_MAX_VALUE_NAME || (size && !data))
        return ERROR_INVALID_PARAMETER;
    if (type == REG_DWORD && size != 4)
        return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> bytes(data, data + size);
    complete_string(type, bytes);
    return with_key(key, true, [&](hive &, reg_key &k, int) -> LONG {
        if (reg_value *v = find_value(k, n)) {
            // The same type and bytes again leave the hive as it is: the file is not written
            // (and synced) for nothing, which a machine's start-up would otherwise do each time.
            if (v->type == type && v->data == bytes)
                return UNCHANGED;
            v->type = type;
            v->data = bytes;
        } else {
            k.values.push_back({n, type, bytes});
        }
        return ERROR_SUCCESS;
    });
}

LONG WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_len, LPDWORD reserved, LPSTR cls,
                          LPDWORD cls_len, PFILETIME last_write)
{
    if (cls && cls_len && *cls_len)
        cls[0] = 0;
    if (cls_len)
        *cls_len = 0;
    if (last_write)
        *last_write = {};
    return with_key(key, false, [&](hive &h, reg_key &k, int) -> LONG {
        std::vector<std::string_view> subs = children(h, k.path);
        if (index >= subs.size())
            return ERROR_NO_MORE_ITEMS;
        return give_name(subs[index], name, name_len);
    });
}

LONG WINAPI RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size)
{
    DWORD len = name_size;
    return RegEnumKeyExA(key, index, name, &len, nullptr, nullptr, nullptr, nullptr);
}

LONG WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_len, LPDWORD reserved, LPDWORD type,
                          LPBYTE data, LPDWORD size)
{
    return with_key(key, false, [&](hive &, reg_key &k, int) -> LONG {
        if (index >= k.values.size())
            return ERROR_NO_MORE_ITEMS;
        LONG r = give_name(k.values[index].name, name, name_len);
        if (r != ERROR_SUCCESS)
            return r;
        return give_data(k.values[index], type, data, size);
    });
}

LONG WINAPI RegDeleteKeyA(HKEY key, LPCSTR sub)
{
    if (!sub || !*sub)
        return ERROR_INVALID_PARAMETER;
    return with_key(key, true, [&](hive &h, reg_key &base, int) -> LONG {
        std::string path;
        if (!join(base.path, sub, &path))
            return ERROR_INVALID_PARAMETER;
        reg_key *k = find_key(h, path);
        if (!k)
            return ERROR_FILE_NOT_FOUND;
        if (!children(h, k->path).empty())
            return ERROR_ACCESS_DENIED;
        h.keys.erase(h.keys.begin() + (k - h.keys.data()));
        return ERROR_SUCCESS;
    });
}

LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR name)
{
    std::string n = name ? name : "";
    return with_key(key, true, [&](hive &, reg_key &k, int) -> LONG {
        reg_value *v = find_value(k, n);
        if (!v)
            return ERROR_FILE_NOT_FOUND;
        k.values.erase(k.values.begin() + (v - k.values.data()));
        return ERROR_SUCCESS;
    });
}

LONG WINAPI RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD cls_len, LPDWORD reserved, LPDWORD subkeys,
                             LPDWORD max_subkey_len, LPDWORD max_class_len, LPDWORD values,
                             LPDWORD max_value_name_len, LPDWORD max_value_len, LPDWORD security_size,
                             PFILETIME last_write)
{
    return with_key(key, false, [&](hive &h, reg_key &k, int) -> LONG {
        std::vector<std::string_view> subs = children(h, k.path);
        DWORD longest_sub = 0, longest_name = 0, longest_data = 0;
        for (std::string_view s : subs)
            longest_sub = std::max(longest_sub, (DWORD)s.size());
        for (const reg_value &v : k.values) {
            longest_name = std::max(longest_name, (DWORD)v.name.size());
            longest_data = std::max(longest_data, (DWORD)v.data.size());
        }
        if (cls && cls_len && *cls_len)
            cls[0] = 0;
        if (cls_len)
            *cls_len = 0;
        if (subkeys)
            *subkeys = (DWORD)subs.size();
        if (max_subkey_len)
            *max_subkey_len = longest_sub;
        if (max_class_len)
            *max_class_len = 0;
        if (values)
            *values = (DWORD)k.values.size();
        if (max_value_name_len)
            *max_value_name_len = longest_name;
        if (max_value_len)
            *max_value_len = longest_data;
        if (security_size)
            *security_size = 0;
        if (last_write)
            *last_write = {};
        return ERROR_SUCCESS;
    });
}

std::string w32_registry_inherit_list(void)
{
    std::string out;
    std::lock_guard<std::mutex> g(inherit_lock);
    for (HANDLE h : inheritable) {
        DWORD saved = GetLastError();
        auto *k = (key_obj *)w32_handle_get(h, W32_KIND_KEY);
        SetLastError(saved);
        if (!k)
            continue;
        char head[48];
        snprintf(head, sizeof head, "%s%lu:%d:", out.empty() ? "" : ",", (unsigned long)(uintptr_t)h, k->root);
        out += head;
        for (unsigned char c : k->path) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02X", c);
            out += hex;
        }
    }
    return out;
}

void w32_registry_inherit_restore(const char *list)
{
    if (!list)
        return;
    for (const char *p = list; *p;) {
        unsigned long h = 0;
        int root = -1, used = 0;
        if (sscanf(p, "%lu:%d:%n", &h, &root, &used) != 2 || used == 0 || root < 0 ||
            root >= (int)(sizeof ROOT_FILES / sizeof *ROOT_FILES))
            return;
        p += used;
        std::string path;
        while (hexval(p[0]) >= 0 && hexval(p[1]) >= 0) {
            path += (char)(hexval(p[0]) * 16 + hexval(p[1]));
            p += 2;
        }
        if (*p == ',')
            p++;
        else if (*p)
            return;   // a damaged list: what was read stands, the rest is ignored
        if (!valid_path(path))
            continue;
        auto *k = new key_obj{root, path, (HANDLE)(uintptr_t)h};
        if (!w32_handle_new_at(k->handle, W32_KIND_KEY, k, &key_ops)) {
            delete k;
            continue;
        }
        std::lock_guard<std::mutex> g(inherit_lock);
        inheritable.insert(k->handle);   // inherited handles stay inheritable
    }
}
