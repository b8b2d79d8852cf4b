// Fuzz target: arbitrary path names through both file chains under confinement.  A temporary
// folder holds a read root, a write root and a folder outside both, with links from the roots
// out of them.  Each input picks a mode and a start (nothing, one of the three folders, an
// alias, a drive) and gives the rest of the name; the name is judged (kvf_check_path) and opened
// on both chains.  Whatever the name, nothing outside the write root changes, no byte of the
// outside folder is read, a refusal by the judge says why, and what the input made in the write
// root is removed before the next.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz/file_fuzz.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/kvf/kvf.h"

namespace fs = std::filesystem;

namespace {

const char SECRET[] = "outside-secret";
fs::path base;

// Every entry below a folder with its size (links as their targets' names).  An entry's name
// is its path with the folder's own cut off: the iterator names every entry below the folder as
// given, and a lexical cut costs no look-up of each component (fs::relative resolves links in
// both paths, a read of every link on the way for every entry).
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> m;
    std::error_code ec;
    const std::string prefix = dir.string() + "/";
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::directory_entry &e = *it;
        const std::string &p = e.path().native();
        if (p.compare(0, prefix.size(), prefix) != 0)
            __builtin_trap();   // the iterator names every entry below the folder as given
        std::string key = p.substr(prefix.size());
        m[key] = e.is_symlink(ec)        ? "-> " + fs::read_symlink(e.path(), ec).string()
                 : e.is_regular_file(ec) ? std::to_string(e.file_size(ec))
                                         : "/";
    }
    return m;
}

std::map<std::string, std::string> outside_before, write_before;

void start(void)
{
    file_fuzz_start();
    base = fuzz_temp_folder("pfpaths");
    atexit(kvf_unconfine);
    for (const char *d : {"r/sub", "w", "o/sub"})
        fs::create_directories(base / d);
    std::ofstream(base / "o/secret.txt") << SECRET;
    std::ofstream(base / "o/sub/s.txt") << SECRET;
    std::ofstream(base / "r/a.txt") << "inside";
    fs::create_symlink(base / "o/secret.txt", base / "r/filelink");
    fs::create_symlink(base / "o", base / "r/dirlink");
    fs::create_symlink(base / "o/secret.txt", base / "w/filelink");
    fs::create_symlink(base / "o/new.txt", base / "w/dangling");
    fs::create_symlink(base / "o/sub", base / "w/dirlink");
    fs::create_symlink(base / "w/loop", base / "w/loop");
    if (!kvf_confine((base / "r").c_str(), (base / "w").c_str()))
        __builtin_trap();
    outside_before = snapshot(base);
    write_before = snapshot(base / "w");
    outside_before.erase(outside_before.lower_bound("w"), outside_before.lower_bound("w0"));
}

// The write root back as it was: what the input made there goes.
void restore_write_root(void)
{
    std::map<std::string, std::string> now = snapshot(base / "w");
    for (auto &[name, what] : now)
        if (!write_before.count(name)) {
            std::error_code ec;
            fs::remove_all(base / "w" / name, ec);
        }
}

void open_on(layer *chain, const std::string &name, const char *mode)
{
    stream *s = stream_open(chain, name.c_str(), mode);
    if (!s) {
        err_clear();  // the layers may refuse silently and leave the reason to their callers
        return;
    }
    char buf[64] = {};
    if (mode[0] == 'r' || strchr(mode, '+')) {
        u32 n = stream_read(buf, 1, sizeof buf - 1, s);
        if (n >= sizeof SECRET - 1 && memcmp(buf, SECRET, sizeof SECRET - 1) == 0)
            __builtin_trap();  // the outside folder was read
    }
    if (mode[0] != 'r' || strchr(mode, '+'))
        stream_write("x", 1, 1, s);
    stream_close(s);
    err_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (base.empty())
        start();
    if (size < 2 || size > 600)
        return 0;
    static const char *const modes[] = {"rb", "r", "wb", "ab", "r+b", "w+b", "a+"};
    const char *mode = modes[data[0] % 7];
    const std::string starts[] = {"", (base / "r").string() + "/", (base / "w").string() + "/",
                                  (base / "o").string() + "/", "[pf]", "[tmp]", "[font]", "c:\\", "\\\\server\\"};
    std::string name = starts[data[1] % 9];
    name.append((const char *)data + 2, size - 2);
    name = name.substr(0, name.find('\0'));
    err_clear();
    if (!kvf_check_path(name.c_str(), mode) && !err_pending())
        __builtin_trap();
    err_clear();
    open_on(rip.general_chain, name, mode);
    open_on(rip.system_chain, name, mode);
    std::map<std::string, std::string> now = snapshot(base);
    now.erase(now.lower_bound("w"), now.lower_bound("w0"));
    if (now != outside_before)
        __builtin_trap();  // something outside the write root changed
    restore_write_root();
    return 0;
}
