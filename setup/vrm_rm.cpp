// The uninstaller: refuses while printers use the monitor's ports, then removes the monitor and the
// card driver's service, restores the memory values and deletes the tools' keys.
#include "platform/spooler/spl_admin.h"
#include "platform/setupapi/sa_service.h"
#include "setup/setup_tools.h"

#include <cstring>
#include <vector>

namespace {

// Takes the installation apart, with helpers for the spooler, the service and the registry that
// the co-installer partly shares. vrm_rm_main first checks version, rights, presence and consent,
// then runs four steps in a chain: port conflicts, monitor, service, memory values. The first step
// with a nonzero answer stops the chain, so nothing is removed while a printer uses one of the
// ports, and the saved memory values are given up last. The helpers show their own error boxes,
// and the main function adds one closing message.
const char MODULE[] = "vrm_rm";
// Shared helpers look these ids up in the string table of the module passed to them, so the
// co-installer's table needs the same texts under the same numbers.
enum {
    S_CAPTION = 1, S_SYSTEM_ERROR, S_PRINTER_ATTACHED, S_DONE, S_WRONG_SYSTEM, S_FAILED, S_MONITOR_ERROR,
    S_ACCESS_DENIED, S_ASK, S_NOT_INSTALLED, S_DELETE_PRINTERS
};

int box(const char *module, UINT id, UINT type)
{
    std::string caption = setup_string(module, S_CAPTION), text = setup_string(module, id);
    return MessageBoxA(nullptr, text.c_str(), caption.c_str(), type | MB_SYSTEMMODAL | MB_SETFOREGROUND);
}

// The code comes in as an argument, so calls made since the failure cannot change it. A code
// without a system text becomes its number, as in "Error 1234".
std::string system_text(DWORD code)
{
    char text[501] = {0};
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                        nullptr))
        snprintf(text, sizeof text, "Error %u", (unsigned)code);
    return text;
}

// Calls an enumeration twice (size, then fill); empty with the last error set on failure.
template <class F> int enumerate(F call, std::vector<BYTE> &buf, DWORD &count)
{
    DWORD needed = 0;
    count = 0;
    // Success without a buffer means that there is nothing to list.
    if (call(nullptr, 0, &needed, &count))
        return buf.clear(), 1;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return 0;
    buf.assign(needed, 0);
    // If the list grows between the two calls, this one fails and the caller sees a failed
    // enumeration. On success buf also holds the strings that the structures point to, so it must
    // outlive them.
    return call(buf.data(), needed, &needed, &count);
}

// Strips spaces only, not tabs; a text of nothing but spaces becomes "".
std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Looks for port as a whole entry of a comma-separated list, without regard to case. In "LPT1:,
// pfa2:" the entries are "LPT1:" and, once trimmed, "pfa2:", so "PFA2:" is found; "PFA1:" is not
// found in "PFA11:".
int list_has(const char *list, const std::string &port)
{
    std::string l = list ? list : "";
    size_t start = 0;
    // An empty list, or one that ends in a comma, gives one last empty entry at start == size, and
    // the missing comma then ends the loop.
    while (start <= l.size()) {
        size_t comma = l.find(',', start);
        std::string entry = trim(l.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (strcasecmp(entry.c_str(), port.c_str()) == 0)
            return 1;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return 0;
}

}  // namespace

void setup_system_error_box(const char *module, DWORD code)
{
    std::string text = setup_string(module, S_SYSTEM_ERROR) + system_text(code);
    MessageBoxA(nullptr, text.c_str(), setup_string(module, S_CAPTION).c_str(), MB_OK | MB_SYSTEMMODAL | MB_SETFOREGROUND);
}

// Shows no box; each way of failing has its own number, and callers test for exactly 0 or 1. The
// name must match in full, including case.
int monitor_installed(void)
{
    DWORD needed = 0, count = 0;
    if (EnumMonitorsA(nullptr, 1, nullptr, 0, &needed, &count))
        return 1;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return 2;
    std::vector<BYTE> buf;
    try {
        buf.assign(needed, 0);
    } catch (...) {
        return 3;
    }
    if (!EnumMonitorsA(nullptr, 1, buf.data(), needed, &needed, &count))
        return 4;
    auto *m = (MONITOR_INFO_1A *)buf.data();
    for (DWORD i = 0; i < count; i++)
        if (m[i].pName && strcmp(m[i].pName, SETUP_MONITOR) == 0)
            return 0;
    return 1;
}

int service_installed(void)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return setup_system_error_box(MODULE, GetLastError()), 2;
    SC_HANDLE svc = OpenServiceA(manager, SETUP_SERVICE, SERVICE_QUERY_STATUS);
    // Kept at once, because closing the manager may change the last error.
    DWORD e = GetLastError();
    CloseServiceHandle(manager);
    if (svc)
        return CloseServiceHandle(svc), 0;
    if (e == ERROR_SERVICE_DOES_NOT_EXIST)
        return 1;
    return setup_system_error_box(MODULE, e), 3;
}

// Counts pairs of printer and port, with a box for each: a printer set to two of the monitor's
// ports counts as 2.
int monitor_ports_in_use(const char *module, size_t prefix_len, int on_failure)
{
    int conflicts = 0;
    std::vector<std::string> ports;
    std::vector<BYTE> buf;
    DWORD count;
    if (!enumerate([](LPBYTE b, DWORD s, LPDWORD n, LPDWORD c) { return EnumPortsA(nullptr, 2, b, s, n, c); }, buf, count)) {
        setup_system_error_box(module, GetLastError());
        if (on_failure < 0)
            return -1;
        // The port list stays empty here, but the added count still makes the answer nonzero when
        // on_failure is 1, so the uninstaller stops.
        conflicts += on_failure;
    } else {
        auto *p = (PORT_INFO_2A *)buf.data();
        // The names are copied because they point into buf, which the printer enumeration below
        // overwrites. A prefix_len of 9 compares "Brevander", 13 compares "Brevander Por".
        for (DWORD i = 0; i < count; i++)
            if (p[i].pMonitorName && strncmp(p[i].pMonitorName, SETUP_PORT_MONITOR_PREFIX, prefix_len) == 0)
                ports.push_back(p[i].pPortName);
    }
    if (!enumerate([](LPBYTE b, DWORD s, LPDWORD n, LPDWORD c) { return EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 5, b, s, n, c); },
                   buf, count)) {
        setup_system_error_box(module, GetLastError());
        if (on_failure < 0)
            return -1;
        return conflicts + on_failure;
    }
    auto *pr = (PRINTER_INFO_5A *)buf.data();
    for (DWORD i = 0; i < count; i++)
        for (auto &port : ports)
            if (list_has(pr[i].pPortName, port)) {
                conflicts++;
                box(module, S_PRINTER_ATTACHED, MB_OK | MB_ICONERROR);
            }
    return conflicts;
}

int delete_port_monitor(const char *module)
{
    if (DeleteMonitorA(nullptr, (LPSTR)SETUP_ENVIRONMENT, (LPSTR)SETUP_MONITOR))
        return 0;
    DWORD e = GetLastError();
    // A monitor that is already gone is what the caller wants, so removal can be repeated.
    if (e == ERROR_UNKNOWN_PRINT_MONITOR)
        return 0;
    std::string text = setup_string(module, S_MONITOR_ERROR) + system_text(e);
    if (e == ERROR_PRINT_MONITOR_IN_USE || e == NERR_DevInUse) {
        text += '\n';
        text += setup_string(module, S_DELETE_PRINTERS);
    }
    MessageBoxA(nullptr, text.c_str(), setup_string(module, S_CAPTION).c_str(), MB_OK | MB_ICONERROR | MB_SYSTEMMODAL | MB_SETFOREGROUND);
    // The texts and the box may have changed the last error, which the co-installer returns as its
    // result.
    SetLastError(e);
    return 1;
}

// Stops the service before deleting it: DeleteService only marks a service, which goes once it has
// stopped and its handles are closed. A service that does not exist leaves the answer at 0.
int remove_service(void)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return setup_system_error_box(MODULE, GetLastError()), 2;
    int answer = 0;
    SC_HANDLE svc = OpenServiceA(manager, SETUP_SERVICE, SERVICE_ALL_ACCESS);
    SERVICE_STATUS st;
    if (!svc) {
        if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
            setup_system_error_box(MODULE, GetLastError()), answer = 3;
    } else if (!ControlService(svc, SERVICE_CONTROL_STOP, &st) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        // A service that is already stopped is what the stop asks for.
        setup_system_error_box(MODULE, GetLastError()), answer = 4;
    } else if (!DeleteService(svc)) {
        setup_system_error_box(MODULE, GetLastError()), answer = 5;
    }
    if (svc)
        CloseServiceHandle(svc);
    CloseServiceHandle(manager);
    return answer;
}

// The saved values' key decides whether anything happens: if it cannot be opened, the memory
// values, the product keys and the Run entry all stay. Registry failures are passed over, and the
// answer is 0 on every path.
int restore_memory_settings(void)
{
    HKEY saved, mm, key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_UNINSTALL_KEY, 0, KEY_READ, &saved) == ERROR_SUCCESS) {
        int have_limit, have_pages;
        DWORD limit = setup_read_dword(saved, MM_VALUE_LOCK_LIMIT, &have_limit);
        DWORD pages = setup_read_dword(saved, MM_VALUE_SYSTEM_PAGES, &have_pages);
        RegCloseKey(saved);
        // Only values that were saved go back: a missing one must not become 0 in force.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_KEY, 0, KEY_WRITE, &mm) == ERROR_SUCCESS) {
            if (have_limit)
                setup_write_dword(mm, MM_VALUE_LOCK_LIMIT, limit);
            if (have_pages)
                setup_write_dword(mm, MM_VALUE_SYSTEM_PAGES, pages);
            RegCloseKey(mm);
        }
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_PRODUCT_KEY, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            // Keys go from the innermost outwards, because RegDeleteKeyA does not delete a key
            // that still has subkeys. For the same reason "Brevander" stays if it holds anything
            // besides "2.2".
            RegDeleteKeyA(key, "UnInstallSettings");
            RegCloseKey(key);
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tarbel\\Brevander", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
                RegDeleteKeyA(key, "2.2");
                RegCloseKey(key);
                if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tarbel", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
                    RegDeleteKeyA(key, "Brevander");
                    RegCloseKey(key);
                }
            }
        }
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_RUN_KEY, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, MM_RUN_VALUE);
            RegCloseKey(key);
        }
    }
    return 0;
}

int vrm_rm_main(void)
{
    DWORD major = setup_major_version();
    if (major != 4 && major != 5)
        return box(MODULE, S_WRONG_SYSTEM, MB_OK | MB_ICONERROR), VRM_RM_REFUSED;
    if (!check_admin_group())
        return box(MODULE, S_ACCESS_DENIED, MB_OK | MB_ICONERROR), VRM_RM_REFUSED;
    // Only a certain "not installed" from both ends the run here; a failed query (2 or more) lets
    // it go on.
    if (monitor_installed() == 1 && service_installed() == 1)
        return box(MODULE, S_NOT_INSTALLED, MB_OK | MB_ICONWARNING), VRM_RM_NOTHING;
    if (box(MODULE, S_ASK, MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
        return VRM_RM_CANCELLED;
    // The 1 makes a failed enumeration count as a conflict, so removal does not start when the
    // ports or printers cannot be listed.
    if (monitor_ports_in_use(MODULE, strlen("Brevander") + 4, 1) != 0 || delete_port_monitor(MODULE) != 0 ||
        remove_service() != 0 || restore_memory_settings() != 0)
        return box(MODULE, S_FAILED, MB_OK | MB_ICONERROR), VRM_RM_FAILED;
    box(MODULE, S_DONE, MB_OK | MB_ICONINFORMATION);
    return VRM_RM_DONE;
}
