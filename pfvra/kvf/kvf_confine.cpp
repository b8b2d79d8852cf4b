// Confinement of the files a job may open: names are resolved to real paths (".." parts and
// symbolic links followed, "[pf]" mapped to the library's folder) and must lie below one of the
// roots; every other alias, drive-letter and network form is refused while confined.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/rip/rip_state.h"

namespace {

struct confinement {
    int on;
    std::vector<std::string> read, write;  // real paths of the roots
};

confinement C;

// Real paths of the ';'-separated folders; roots that do not exist are left out.
void roots(const char *list, std::vector<std::string> *out)
{
    out->clear();
    std::string all = list ? list : "";
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find(';', at);
        if (end == std::string::npos)
            end = all.size();
        std::string one = all.substr(at, end - at);
        char real[PATH_MAX];
        if (!one.empty() && realpath(one.c_str(), real))
            out->push_back(real);
        at = end + 1;
    }
}

bool below(const std::string &path, const std::vector<std::string> &list)
{
    for (const std::string &r : list) {
        if (r == "/")
            return true;
        if (path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/'))
            return true;
    }
    return false;
}

// The real path a name would open, or empty when it cannot be resolved.  For a write, the
// file itself may not exist yet: its folder is resolved and the last part must be a plain name.
std::string resolve(const char *name, bool write)
{
    std::string n = name;
    if (n.compare(0, 4, "[pf]") == 0) {
        const char *dir = rip_library_dir();
        if (!dir)
            return "";
        n = std::string(dir) + "/" + n.substr(4);
    }
    if (n.empty() || n[0] == '[' || n.find('\\') != std::string::npos ||
        (n.size() >= 2 && n[1] == ':'))
        return "";  // aliases, Windows and network forms
    char real[PATH_MAX];
    if (realpath(n.c_str(), real))
        return real;
    if (!write)
        return "";
    size_t slash = n.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : n.substr(0, slash);
    std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        return "";
    if (!realpath(dir.c_str(), real))
        return "";
    std::string r = real;
    return r == "/" ? "/" + base : r + "/" + base;
}

int script_check(const char *name, const char *mode) { return kvf_check_path(name, mode); }

}  // namespace

int kvf_confine(const char *read_roots, const char *write_roots)
{
    roots(read_roots, &C.read);
    roots(write_roots, &C.write);
    C.on = 1;
    qel_set_file_check(script_check);
    return 1;
}

void kvf_unconfine(void)
{
    C.on = 0;
    C.read.clear();
    C.write.clear();
    C.read.shrink_to_fit();
    C.write.shrink_to_fit();
    qel_set_file_check(nullptr);
}

int kvf_confined(void) { return C.on; }

int kvf_check_path(const char *name, const char *mode)
{
    if (!C.on)
        return 1;
    bool write = !mode || mode[0] != 'r' || strchr(mode, '+');
    std::string real = name ? resolve(name, write) : "";
    bool ok = !real.empty() && (below(real, C.write) || (!write && below(real, C.read)));
    if (!ok)
        return err_issue_ss(ERR_KVF_CONFINED, name ? name : "", mode ? mode : ""), 0;
    return 1;
}

int PF_confine(const char *read_roots, const char *write_roots)
{
    if (!read_roots && !write_roots) {
        kvf_unconfine();
        return 1;
    }
    return kvf_confine(read_roots, write_roots);
}
