// Monitors, ports and printers read from and written to the registry.
#include "platform/spooler/spl_admin.h"
#include "platform/spooler/spl_monitor.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> subkeys(const std::string &path)
{
    std::vector<std::string> out;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    char name[W32_REG_MAX_KEY_NAME + 1];
    for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; i++)
        out.push_back(name);
    RegCloseKey(key);
    return out;
}

std::string get_sz(const std::string &path, const char *name)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    char buf[1024] = {0};
    DWORD size = sizeof buf - 1, type = 0;
    LONG r = RegQueryValueExA(key, name, nullptr, &type, (LPBYTE)buf, &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) ? buf : "";
}

// Deletes a key with everything below it.
LONG delete_tree(const std::string &path)
{
    for (const std::string &sub : subkeys(path)) {
        LONG r = delete_tree(path + "\\" + sub);
        if (r != ERROR_SUCCESS)
            return r;
    }
    return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

std::string monitor_key(const char *name) { return std::string(SPL_MONITORS_KEY) + "\\" + name; }

int port_name(const std::string &s) { return !s.empty() && s.back() == ':'; }

// A monitor's ports: a running monitor describes its own; one not loaded here has its ports' keys,
// shown under the name its string value "Port Monitor Name" gives, else the monitor's name.
std::vector<spl_port_row> ports_of(const std::string &monitor)
{
    std::vector<spl_port_row> rows;
    if (spl_loaded_monitor_ports(monitor_key(monitor.c_str()), &rows))
        return rows;
    std::string shown = get_sz(monitor_key(monitor.c_str()), "Port Monitor Name");
    if (shown.empty())
        shown = monitor;
    for (auto &port : subkeys(monitor_key(monitor.c_str())))
        if (port_name(port))
            rows.push_back({port, shown, shown});
    return rows;
}

// Lays records and their strings out in the caller's buffer as Windows does.
struct packer {
    std::vector<std::vector<std::string>> rows;
    size_t record;
    DWORD needed() const
    {
        size_t n = rows.size() * record;
        for (auto &r : rows)
            for (auto &s : r)
                n += s.size() + 1;
        return (DWORD)n;
    }
    // Fills buf; fill(i, record pointer, string pointers) stores one record.
    template <class F> BOOL pack(LPBYTE buf, DWORD size, LPDWORD need, LPDWORD returned, F fill) const
    {
        DWORD n = needed();
        if (need)
            *need = n;
        if (returned)
            *returned = 0;
        if (size < n || (!buf && n))
            return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        char *text = (char *)buf + rows.size() * record;
        for (size_t i = 0; i < rows.size(); i++) {
            std::vector<char *> ptrs;
            for (auto &s : rows[i]) {
                memcpy(text, s.c_str(), s.size() + 1);
                ptrs.push_back(text);
                text += s.size() + 1;
            }
            fill(buf + i * record, ptrs);
        }
        if (returned)
            *returned = (DWORD)rows.size();
        return TRUE;
    }
};

int local(LPSTR server) { return !server || !*server; }

}  // namespace

BOOL WINAPI AddMonitorA(LPSTR server, DWORD level, LPBYTE info)
{
    if (!local(server))
        return SetLastError(ERROR_INVALID_NAME), FALSE;
    if (level != 2)
        return SetLastError(ERROR_INVALID_LEVEL), FALSE;
    auto *m = (MONITOR_INFO_2A *)info;
    if (!m || !m->pName || !*m->pName || strchr(m->pName, '\\') || !m->pDLLName || !*m->pDLLName)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (m->pEnvironment && strcasecmp(m->pEnvironment, SPL_ENVIRONMENT) != 0)
        return SetLastError(ERROR_INVALID_ENVIRONMENT), FALSE;
    if (!IsUserAnAdmin())
        return SetLastError(ERROR_ACCESS_DENIED), FALSE;
    if (!get_sz(monitor_key(m->pName), "Driver").empty())
        return SetLastError(ERROR_PRINT_MONITOR_ALREADY_INSTALLED), FALSE;
    HKEY key;
    LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, monitor_key(m->pName).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             &key, nullptr);
    if (r == ERROR_SUCCESS) {
        r = RegSetValueExA(key, "Driver", 0, REG_SZ, (const BYTE *)m->pDLLName, (DWORD)strlen(m->pDLLName) + 1);
        RegCloseKey(key);
    }
    return r == ERROR_SUCCESS ? TRUE : (SetLastError((DWORD)r), FALSE);
}

BOOL WINAPI DeleteMonitorA(LPSTR server, LPSTR environment, LPSTR name)
{
    if (!local(server))
        return SetLastError(ERROR_INVALID_NAME), FALSE;
    if (environment && strcasecmp(environment, SPL_ENVIRONMENT) != 0)
        return SetLastError(ERROR_INVALID_ENVIRONMENT), FALSE;
    if (!name || !*name || strchr(name, '\\'))
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (!IsUserAnAdmin())
        return SetLastError(ERROR_ACCESS_DENIED), FALSE;
    std::string path = monitor_key(name);
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return SetLastError(ERROR_UNKNOWN_PRINT_MONITOR), FALSE;
    RegCloseKey(key);
    for (auto &row : ports_of(name)) {
        const std::string &port = row.port;
        for (auto &printer : subkeys(SPL_PRINTERS_KEY)) {
            std::string list = ",", p = ",";
            list += get_sz(std::string(SPL_PRINTERS_KEY) + "\\" + printer, "Port");
            list += ",";
            p += port;
            p += ",";
            std::string l = list;
            for (auto &c : l)
                c = (char)tolower((unsigned char)c);
            for (auto &c : p)
                c = (char)tolower((unsigned char)c);
            if (l.find(p) != std::string::npos)
                return SetLastError(ERROR_PRINT_MONITOR_IN_USE), FALSE;
        }
    }
    LONG r = delete_tree(path);
    return r == ERROR_SUCCESS ? TRUE : (SetLastError((DWORD)r), FALSE);
}

BOOL WINAPI EnumMonitorsA(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned)
{
    if (!local(server))
        return SetLastError(ERROR_INVALID_NAME), FALSE;
    if (level != 1)
        return SetLastError(ERROR_INVALID_LEVEL), FALSE;
    packer p{{}, sizeof(MONITOR_INFO_1A)};
    for (auto &m : subkeys(SPL_MONITORS_KEY))
        p.rows.push_back({m});
    return p.pack(buf, size, needed, returned, [](LPBYTE rec, std::vector<char *> &s) { ((MONITOR_INFO_1A *)rec)->pName = s[0]; });
}

BOOL WINAPI EnumPortsA(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned)
{
    if (!local(server))
        return SetLastError(ERROR_INVALID_NAME), FALSE;
    if (level != 2)
        return SetLastError(ERROR_INVALID_LEVEL), FALSE;
    packer p{{}, sizeof(PORT_INFO_2A)};
    p.rows.push_back({"LPT1:", "Local Port", "Local Port"});
    for (auto &m : subkeys(SPL_MONITORS_KEY))
        for (auto &r : ports_of(m))
            p.rows.push_back({r.port, r.monitor, r.description});
    return p.pack(buf, size, needed, returned, [](LPBYTE rec, std::vector<char *> &s) {
        auto *r = (PORT_INFO_2A *)rec;
        *r = PORT_INFO_2A{s[0], s[1], s[2], 1, 0};
    });
}

BOOL WINAPI EnumPrintersA(DWORD flags, LPSTR name, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned)
{
    if (!(flags & PRINTER_ENUM_LOCAL) || (name && *name))
        return SetLastError(ERROR_INVALID_NAME), FALSE;
    if (level != 5)
        return SetLastError(ERROR_INVALID_LEVEL), FALSE;
    packer p{{}, sizeof(PRINTER_INFO_5A)};
    for (auto &printer : subkeys(SPL_PRINTERS_KEY))
        p.rows.push_back({printer, get_sz(std::string(SPL_PRINTERS_KEY) + "\\" + printer, "Port")});
    return p.pack(buf, size, needed, returned, [](LPBYTE rec, std::vector<char *> &s) {
        *(PRINTER_INFO_5A *)rec = PRINTER_INFO_5A{s[0], s[1], 0, 15000, 45000};
    });
}
