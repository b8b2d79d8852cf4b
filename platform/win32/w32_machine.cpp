#include "platform/win32/w32_machine.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PF_DEFAULT_MACHINE
#define PF_DEFAULT_MACHINE "/tmp/plenfold-machine"
#endif

namespace {

std::mutex machine_lock;
std::string machine_override;
// Every directory ever answered, kept for the life of the process: a caller may hold the pointer
// while another thread switches the machine.
std::set<std::string> &answered = *new std::set<std::string>;

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Finds the entry of dir whose name equals name ignoring case; the exact name when none does.
std::string match_component(const std::string &dir, const std::string &name)
{
    std::string exact = dir + "/" + name;
    if (exists(exact))
        return exact;
    DIR *d = opendir(dir.empty() ? "/" : dir.c_str());
    if (!d)
        return exact;
    std::string found;
    while (struct dirent *e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0) {
            found = dir + "/" + e->d_name;
            break;
        }
    }
    closedir(d);
    return found.empty() ? exact : found;
}

} // namespace

const char *w32_machine_dir(void)
{
    std::lock_guard<std::mutex> g(machine_lock);
    std::string dir;
    if (!machine_override.empty())
        dir = machine_override;
    else if (const char *env = getenv(W32_MACHINE_ENV); env && *env)
        dir = env;
    else
        dir = PF_DEFAULT_MACHINE;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return answered.insert(dir).first->c_str();
}

void w32_machine_set(const char *dir)
{
    std::lock_guard<std::mutex> g(machine_lock);
    machine_override = dir ? dir : "";
}

int w32_machine_create(const char *dir)
{
    static const char *const folders[] = {
        "", "/drive_c", "/drive_c/WINDOWS", "/drive_c/WINDOWS/SYSTEM32", "/drive_c/WINDOWS/SYSTEM",
        "/drive_c/WINDOWS/Fonts", "/drive_c/TEMP", "/registry", "/output",
    };
    for (const char *f : folders) {
        std::string p = std::string(dir) + f;
        if (mkdir(p.c_str(), 0755) != 0 && !exists(p))
            return 0;
    }
    return 1;
}

int w32_path_to_host(const char *path, char *out, size_t n)
{
    std::string rest, result;
    if (isalpha((unsigned char)path[0]) && path[1] == ':') {
        result = std::string(w32_machine_dir()) + "/drive_" + (char)tolower((unsigned char)path[0]);
        rest = path + 2;
    } else if (path[0] == '/' || path[0] == '\\') {
        // "\\server\share" style names have no meaning here; a single leading separator is a
        // host-absolute path.
        rest = path;
    } else {
        result = ".";
        rest = path;
    }
    for (char &c : rest)
        if (c == '\\')
            c = '/';
    // The components as given, joined.  When that path exists, each of its beginnings does too
    // (the system walks them on the way), so every component matches itself: one look-up instead
    // of one for each component.
    std::vector<std::string> comps;
    std::string exact = result;
    for (size_t i = 0; i < rest.size();) {
        while (i < rest.size() && rest[i] == '/')
            i++;
        size_t j = rest.find('/', i);
        if (j == std::string::npos)
            j = rest.size();
        if (j > i) {
            comps.push_back(rest.substr(i, j - i));
            exact += "/" + comps.back();
        }
        i = j;
    }
    if (!comps.empty() && exists(exact)) {
        result = exact;
    } else {
        for (const std::string &comp : comps)
            result = comp == "." || comp == ".." ? result + "/" + comp : match_component(result, comp);
    }
    if (result.empty())
        result.assign(1, '/');
    if (result.compare(0, 2, "./") == 0 && path[0] != '.')
        result = result.substr(2);
    if (result.size() + 1 > n)
        return 0;
    memcpy(out, result.c_str(), result.size() + 1);
    return 1;
}

unsigned long w32_machine_serial(const char *name)
{
    std::string dir = std::string(w32_machine_dir()) + "/serial";
    mkdir(dir.c_str(), 0777);
    int fd = open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    unsigned long n = 0;
    if (flock(fd, LOCK_EX) == 0) {
        char text[32] = {};
        ssize_t got = pread(fd, text, sizeof text - 1, 0);
        n = (got > 0 ? strtoul(text, nullptr, 10) : 0) + 1;
        int len = snprintf(text, sizeof text, "%lu\n", n);
        if (pwrite(fd, text, (size_t)len, 0) != len || ftruncate(fd, len) != 0)
            n = 0;
        flock(fd, LOCK_UN);
    }
    close(fd);
    return n;
}
