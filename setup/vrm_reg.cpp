// The logon tuner: keeps the memory manager's lock limit in step with the machine at every logon.
#include "platform/setupapi/sa_token.h"
#include "setup/setup_tools.h"

namespace {

const char MODULE[] = "vrm_reg";
enum { S_CAPTION = 1, S_REGISTRY_ERROR, S_ASK_UPDATE, S_RETUNED, S_CORRECTED, S_WRONG_SYSTEM };

int box(UINT id, UINT type)
{
    std::string caption = setup_string(MODULE, S_CAPTION), text = setup_string(MODULE, id);
    return MessageBoxA(nullptr, text.c_str(), caption.c_str(), type | MB_SYSTEMMODAL | MB_SETFOREGROUND);
}

// Writes the limit the tuner derives from its target, with the page count that goes with it.
void write_tuned(int64_t memory, int64_t target, mm_system system)
{
    mm_settings s = lock_limit_to_write(memory, 0.75, target, MM_8MB, MM_128MB, system);
    HKEY mm;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_KEY, 0, KEY_WRITE, &mm) != ERROR_SUCCESS)
        return;   // write failures are not reported: the next logon tries again
    setup_write_dword(mm, MM_VALUE_LOCK_LIMIT, (DWORD)s.lock_limit);
    setup_write_dword(mm, MM_VALUE_SYSTEM_PAGES, (DWORD)s.system_pages);
    RegCloseKey(mm);
}

void restart_windows(void)
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return;
    TOKEN_PRIVILEGES tp = {};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    int ok = LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid) &&
             AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    if (ok)
        ExitWindowsEx(EWX_REBOOT, 0);
}

}  // namespace

int vrm_reg_main(void)
{
    DWORD major = setup_major_version();
    if (major != 4 && major != 5)
        return box(S_WRONG_SYSTEM, MB_OK), VRM_REG_WRONG_SYSTEM;
    mm_system system = major == 5 ? MM_W2K : MM_NT4;
    int64_t memory = mm_memory_figure(setup_physical_memory());

    HKEY product, mm;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_PRODUCT_KEY, 0, KEY_READ, &product) != ERROR_SUCCESS)
        return box(S_REGISTRY_ERROR, MB_OK | MB_ICONWARNING), VRM_REG_REGISTRY_ERROR;
    int64_t old_memory = setup_read_dword(product, MM_VALUE_OLD_MEMORY);
    int64_t old_limit = setup_read_dword(product, MM_VALUE_OLD_LOCK_LIMIT);
    DWORD percent = setup_read_dword(product, MM_VALUE_LOCK_PERCENT);
    RegCloseKey(product);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_KEY, 0, KEY_READ, &mm) != ERROR_SUCCESS)
        return box(S_REGISTRY_ERROR, MB_OK | MB_ICONWARNING), VRM_REG_REGISTRY_ERROR;
    int64_t limit = setup_read_dword(mm, MM_VALUE_LOCK_LIMIT);
    int64_t pages = setup_read_dword(mm, MM_VALUE_SYSTEM_PAGES);
    RegCloseKey(mm);

    int64_t target = lock_limit_for_memory(memory, percent / 100.0, MM_8MB, MM_128MB, MM_TUNER);
    int changed = 0, corrected = 0;
    if (!memory_settings_valid(memory, limit, pages, system)) {
        write_tuned(memory, target, system);
        changed = corrected = 1;
    } else if (!(round8(target) == round8(limit) && limit == old_limit)) {
        // A changed percentage on the same machine is the user's own wish: no question then.
        int percent_changed = memory == old_memory && target != round8(old_limit);
        if (percent_changed || box(S_ASK_UPDATE, MB_OKCANCEL | MB_ICONQUESTION) == IDOK) {
            write_tuned(memory, target, system);
            changed = 1;
        } else {
            // Keep the values in force: they become the wish and the values to restore at removal.
            DWORD kept = memory > 0 ? (DWORD)(limit * 100 / memory) : 0;
            HKEY k;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_PRODUCT_KEY, 0, KEY_WRITE, &k) == ERROR_SUCCESS) {
                setup_write_dword(k, MM_VALUE_LOCK_PERCENT, kept);
                RegCloseKey(k);
            }
            if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, MM_UNINSTALL_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) ==
                ERROR_SUCCESS) {
                setup_write_dword(k, MM_VALUE_LOCK_LIMIT, (DWORD)limit);
                RegCloseKey(k);
            }
        }
    }

    // What is in force now is what the next logon compares with.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_KEY, 0, KEY_READ, &mm) == ERROR_SUCCESS) {
        limit = setup_read_dword(mm, MM_VALUE_LOCK_LIMIT);
        RegCloseKey(mm);
    }
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_PRODUCT_KEY, 0, KEY_WRITE, &product) == ERROR_SUCCESS) {
        setup_write_dword(product, MM_VALUE_OLD_LOCK_LIMIT, (DWORD)limit);
        setup_write_dword(product, MM_VALUE_OLD_MEMORY, (DWORD)memory);
        RegCloseKey(product);
    }

    if (changed && box(corrected ? S_CORRECTED : S_RETUNED, MB_OKCANCEL | MB_ICONQUESTION) == IDOK)
        restart_windows();
    return VRM_REG_DONE;
}
