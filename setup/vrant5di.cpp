// The device co-installer: after the card is installed as a device it registers the port monitor,
// tunes the memory values and registers the logon tuner; when the device is removed it undoes this.
#include "platform/spooler/spl_admin.h"
#include "setup/setup_tools.h"

#include <cstring>

namespace {

// Does the card's setup work inside two device installer requests. Installation waits for the
// second, postprocessing call: it registers the monitor, then writes the memory values, the
// product key, the saved values and the Run entry, and ends at the first failing call with that
// call's code. Earlier steps are not rolled back then. Removal works in the first call and changes
// nothing while printers use the monitor's ports.
const char MODULE[] = "vrant5di";
enum { S_CAPTION = 12, S_TUNED = 13 };

// Any failing registry call ends the installation with its code.
#define TRY_REG(call)                         \
    do {                                      \
        LONG r_ = (call);                     \
        if (r_ != ERROR_SUCCESS)              \
            return (DWORD)r_;                 \
    } while (0)

DWORD install_after_device(void)
{
    MONITOR_INFO_2A m = {(LPSTR)SETUP_MONITOR, (LPSTR)SETUP_ENVIRONMENT, (LPSTR)SETUP_MONITOR_DLL};
    // An already registered monitor counts as success, so a repeated installation still reaches
    // the memory values.
    if (!AddMonitorA(nullptr, 2, (LPBYTE)&m) && GetLastError() != ERROR_PRINT_MONITOR_ALREADY_INSTALLED)
        return GetLastError();
    int64_t memory = setup_physical_memory();
    // With 256 MB, half is 134217728 bytes; taking off 0x3F000 leaves 133959680, within the 8 MB
    // and 128 MB bounds.
    int64_t limit = lock_limit_for_memory(memory, 0.5, MM_8MB, MM_128MB, MM_COINSTALLER);
    HKEY mm, key;
    TRY_REG(RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_KEY, 0, KEY_ALL_ACCESS, &mm));
    DWORD found_limit = 0, found_pages = 0, type = 0, size = sizeof found_limit;
    // Both values are read before either is written, and r carries the first failure past the
    // later steps so that mm is closed before TRY_REG returns.
    LONG r = RegQueryValueExA(mm, MM_VALUE_LOCK_LIMIT, nullptr, &type, (LPBYTE)&found_limit, &size);
    // The query stores the length it found in size, so size is set again for the second value.
    size = sizeof found_pages;
    if (r == ERROR_SUCCESS)
        r = RegQueryValueExA(mm, MM_VALUE_SYSTEM_PAGES, nullptr, &type, (LPBYTE)&found_pages, &size);
    if (r == ERROR_SUCCESS)
        r = setup_write_dword(mm, MM_VALUE_LOCK_LIMIT, (DWORD)limit);
    if (r == ERROR_SUCCESS)
        r = setup_write_dword(mm, MM_VALUE_SYSTEM_PAGES, (DWORD)MM_W2K_SYSTEM_PAGES);
    RegCloseKey(mm);
    TRY_REG(r);
    TRY_REG(RegCreateKeyExA(HKEY_LOCAL_MACHINE, MM_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    r = setup_write_dword(key, MM_VALUE_OLD_MEMORY, (DWORD)mm_memory_figure(memory));
    if (r == ERROR_SUCCESS)
        r = setup_write_dword(key, MM_VALUE_OLD_LOCK_LIMIT, (DWORD)limit);
    if (r == ERROR_SUCCESS)
        r = setup_write_dword(key, MM_VALUE_LOCK_PERCENT, 50);
    RegCloseKey(key);
    TRY_REG(r);
    TRY_REG(RegCreateKeyExA(HKEY_LOCAL_MACHINE, MM_UNINSTALL_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // A second installation keeps the values found before the first.
    int had;
    // The lock limit's presence stands for both saved values.
    setup_read_dword(key, MM_VALUE_LOCK_LIMIT, &had);
    r = ERROR_SUCCESS;
    if (!had) {
        r = setup_write_dword(key, MM_VALUE_LOCK_LIMIT, found_limit);
        if (r == ERROR_SUCCESS)
            r = setup_write_dword(key, MM_VALUE_SYSTEM_PAGES, found_pages);
    }
    RegCloseKey(key);
    TRY_REG(r);
    TRY_REG(RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_RUN_KEY, 0, KEY_ALL_ACCESS, &key));
    r = RegSetValueExA(key, MM_RUN_VALUE, 0, REG_SZ, (const BYTE *)MM_RUN_PROGRAM, sizeof MM_RUN_PROGRAM);
    RegCloseKey(key);
    TRY_REG(r);
    MessageBoxA(nullptr, setup_string(MODULE, S_TUNED).c_str(), setup_string(MODULE, S_CAPTION).c_str(),
                MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL | MB_SETFOREGROUND);
    return ERROR_SUCCESS;
}

DWORD remove_device(void)
{
    if (monitor_installed() == 0) {
        int conflicts = monitor_ports_in_use(MODULE, strlen("Brevander"), -1);
        if (conflicts > 0)
            return ERROR_PRINT_MONITOR_IN_USE;
        if (conflicts < 0)
            return GetLastError();
        // delete_port_monitor sets the last error again after its box, so this returns the
        // spooler's code.
        if (delete_port_monitor(MODULE) != 0)
            return GetLastError();
    }
    restore_memory_settings();
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD CALLBACK
VraDevCoInstaller(DI_FUNCTION function, HDEVINFO, SP_DEVINFO_DATA *, COINSTALLER_CONTEXT_DATA *context)
{
    // Without a context the call counts as the first pass.
    int post = context && context->PostProcessing;
    switch (function) {
    case DIF_INSTALLDEVICE:
        // This answer asks the device installer to call again once the device is installed.
        return post ? install_after_device() : ERROR_DI_POSTPROCESSING_REQUIRED;
    case DIF_REMOVE:
        return post ? ERROR_SUCCESS : remove_device();
    default:
        return ERROR_SUCCESS;
    }
}
