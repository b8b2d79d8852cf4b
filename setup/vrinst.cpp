// The installer: the card driver's service, the port monitor, its ports' render-while-spooling
// setting, the memory values and the logon tuner's Run entry.
#include "platform/setupapi/sa_inf.h"
#include "platform/spooler/spl_admin.h"
#include "setup/setup_tools.h"

#include <cctype>
#include <cstring>

namespace {

// Installs in a single pass driven by vrinst_main. The version, administrator and consent checks
// come first and leave the machine untouched; then come the INF's files and service, the service
// start, the port monitor, the port marks, the memory values and the Run entry. An INF that does
// not open or a queue that cannot be set up ends the run with its own exit code. Later failures
// show a box and the run goes on, so VRINST_DONE says that the end was reached. Registry calls go
// through reg_ok, which hands their code to the error box as the thread's last error.
const char MODULE[] = "vrinst";
enum { S_ASK = 1, S_ACCESS_DENIED, S_CAPTION, S_WRONG_SYSTEM, S_TUNED };

int box(UINT id, UINT type)
{
    std::string caption = setup_string(MODULE, S_CAPTION), text = setup_string(MODULE, id);
    return MessageBoxA(nullptr, text.c_str(), caption.c_str(), type | MB_SYSTEMMODAL | MB_SETFOREGROUND);
}

// A registry call's answer as the last error, then the box when it failed.
int reg_ok(LONG r, const char *caption)
{
    if (r == ERROR_SUCCESS)
        return 1;
    SetLastError((DWORD)r);
    setup_error_box(caption);
    return 0;
}

// Failures are shown here and not passed on, so the port monitor is added whether or not the
// service starts.
void start_service(void)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return setup_error_box("Service manager not opened");
    SC_HANDLE svc = OpenServiceA(manager, SETUP_SERVICE, SERVICE_ALL_ACCESS);
    if (!svc)
        setup_error_box("Service not opened");
    else if (!StartServiceA(svc, 0, nullptr))
        setup_error_box("Service failed to be started");
    if (svc)
        CloseServiceHandle(svc);
    CloseServiceHandle(manager);
}

// Sets RWUP to 1 under each subkey of the monitor that is named like a port. If the monitor's key
// cannot be opened, there is nothing to mark and no box is shown.
void mark_ports_rwup(void)
{
    HKEY monitor;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SETUP_MONITOR_KEY, 0, KEY_ALL_ACCESS, &monitor) != ERROR_SUCCESS)
        return;
    char name[W32_REG_MAX_KEY_NAME + 1];
    // The index also moves past skipped names. The loop adds and deletes no subkeys, which would
    // shift the numbering.
    for (DWORD i = 0; RegEnumKeyA(monitor, i, name, sizeof name) == ERROR_SUCCESS; i++) {
        if (!setup_is_pfa_port(name))
            continue;
        HKEY port;
        if (RegOpenKeyExA(monitor, name, 0, KEY_ALL_ACCESS, &port) != ERROR_SUCCESS)
            continue;
        reg_ok(setup_write_dword(port, "RWUP", 1), "RegSetValueEx failed:");
        RegCloseKey(port);
    }
    RegCloseKey(monitor);
}

void tune_memory(DWORD major)
{
    int64_t memory = setup_physical_memory();
    // With 64 MB, half is 33554432 bytes; taking off a 4096th (8192) leaves 33546240.
    int64_t limit = lock_limit_for_memory(memory, 0.5, MM_8MB, MM_128MB, MM_INSTALLER);
    HKEY mm, key;
    DWORD found_limit = 0, found_pages = 0;
    if (reg_ok(RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_KEY, 0, KEY_ALL_ACCESS, &mm), "RegOpenKey: failed")) {
        // Read before the writes below, because these are the values the uninstall key keeps for
        // removal.
        found_limit = setup_read_dword(mm, MM_VALUE_LOCK_LIMIT);
        found_pages = setup_read_dword(mm, MM_VALUE_SYSTEM_PAGES);
        reg_ok(setup_write_dword(mm, MM_VALUE_LOCK_LIMIT, (DWORD)limit), "RegSetValueEx failed");
        // The page count is the limit in 4096-byte pages, 8190 for a limit of 33546240. On version
        // 5 the count in force stays.
        if (major == 4)
            reg_ok(setup_write_dword(mm, MM_VALUE_SYSTEM_PAGES, (DWORD)(limit / 4096)), "RegSetValueEx failed");
        RegCloseKey(mm);
    }
    if (reg_ok(RegCreateKeyExA(HKEY_LOCAL_MACHINE, MM_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
               "RegCreateKey: failed")) {
        // The tuner compares this with its own mm_memory_figure at each logon, so both sides must
        // use the same rounding.
        reg_ok(setup_write_dword(key, MM_VALUE_OLD_MEMORY, (DWORD)mm_memory_figure(memory)), "RegSetValueEx failed");
        reg_ok(setup_write_dword(key, MM_VALUE_OLD_LOCK_LIMIT, (DWORD)limit), "RegSetValueEx failed");
        reg_ok(setup_write_dword(key, MM_VALUE_LOCK_PERCENT, 50), "RegSetValueEx failed");
        RegCloseKey(key);
    }
    if (reg_ok(RegCreateKeyExA(HKEY_LOCAL_MACHINE, MM_UNINSTALL_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
               "RegCreateKey: failed")) {
        // A second run must not replace the values found before the first with the tuned ones:
        // removal would then never give the machine its own values back.
        int had;
        setup_read_dword(key, MM_VALUE_LOCK_LIMIT, &had);
        if (!had) {
            reg_ok(setup_write_dword(key, MM_VALUE_LOCK_LIMIT, found_limit), "RegSetValueEx failed");
            reg_ok(setup_write_dword(key, MM_VALUE_SYSTEM_PAGES, found_pages), "RegSetValueEx failed");
        }
        RegCloseKey(key);
    }
}

void register_tuner(void)
{
    HKEY run;
    if (!reg_ok(RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_RUN_KEY, 0, KEY_ALL_ACCESS, &run), "RegOpenKey: failed"))
        return;
    // The size counts the terminating zero, which belongs to REG_SZ data.
    reg_ok(RegSetValueExA(run, MM_RUN_VALUE, 0, REG_SZ, (const BYTE *)MM_RUN_PROGRAM, sizeof MM_RUN_PROGRAM),
           "RegSetValueEx failed");
    RegCloseKey(run);
}

}  // namespace

int check_admin_group(void) { return IsUserAnAdmin() ? 1 : 0; }

// Reads the thread's last error itself, so a caller must let no other system call come between the
// failing step and this one.
void setup_error_box(const char *caption)
{
    char text[501] = {0};
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                        sizeof text, nullptr))
        snprintf(text, sizeof text, "Error %u", (unsigned)GetLastError());
    MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONERROR | MB_SYSTEMMODAL | MB_SETFOREGROUND);
}

// Accepts "PFA1:" and "PFA12:" but not "PFA:", "PFA1" or "PFA1:x". The first test makes sure of at
// least one digit, and name[3] is read only after the three letters have matched.
int setup_is_pfa_port(const char *name)
{
    if (strncmp(name, "PFA", 3) != 0 || !isdigit((unsigned char)name[3]))
        return 0;
    const char *p = name + 3;
    while (isdigit((unsigned char)*p))
        p++;
    return p[0] == ':' && p[1] == 0;
}

int vrinst_main(void)
{
    DWORD major = setup_major_version();
    if (major != 4 && major != 5)
        return box(S_WRONG_SYSTEM, MB_OK | MB_ICONERROR), VRINST_REFUSED;
    if (!check_admin_group())
        return box(S_ACCESS_DENIED, MB_OK | MB_ICONERROR), VRINST_REFUSED;
    if (box(S_ASK, MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
        return VRINST_CANCELLED;

    // The path begins with ".\", so the INF is looked for in the current directory.
    HINF inf = SetupOpenInfFileA(SETUP_INF, nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE)
        return setup_error_box("Open Failed"), VRINST_INF_FAILED;
    // The default callback keeps its state in this context, so it must last until the file copy is
    // over; it is released after the last use below.
    void *queue = SetupInitDefaultQueueCallback(nullptr);
    if (!queue) {
        setup_error_box("InitDefaultQueueCallback failed");
        SetupCloseInfFile(inf);
        return VRINST_QUEUE_FAILED;
    }
    // Each step runs only when the one before it succeeded, because the service and the monitor
    // need the files copied here.
    if (!SetupInstallFromInfSectionA(nullptr, inf, SETUP_INSTALL_SECTION, SPINST_FILES, nullptr, nullptr, SP_COPY_NEWER,
                                     SetupDefaultQueueCallbackA, queue, nullptr, nullptr)) {
        setup_error_box("Install section failed");
    } else if (!SetupInstallServicesFromInfSectionA(inf, SETUP_SERVICES_SECTION, 0)) {
        setup_error_box("Service Installation failed");
    } else {
        start_service();
        MONITOR_INFO_2A m = {(LPSTR)SETUP_MONITOR, (LPSTR)SETUP_ENVIRONMENT, (LPSTR)SETUP_MONITOR_DLL};
        if (!AddMonitorA(nullptr, 2, (LPBYTE)&m))
            setup_error_box("Error installing Port Monitor");
    }
    SetupTermDefaultQueueCallback(queue);
    SetupCloseInfFile(inf);

    // These three run even when the section or the service failed above.
    mark_ports_rwup();
    tune_memory(major);
    register_tuner();
    box(S_TUNED, MB_OK | MB_ICONQUESTION);
    return VRINST_DONE;
}
