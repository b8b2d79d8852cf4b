// Services kept as registry keys; handles are small records in the shared handle table.
#include "platform/setupapi/sa_service.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps services as registry keys and gives callers handles that hold only a manager flag, the
// access asked for and the service name. A manager handle comes first; CreateServiceA and
// OpenServiceA need one and return service handles, which the start, query, control and delete
// calls take. Those calls reopen the key by name each time, so handles to one service share its
// state, and a missing key is how they notice that it was deleted. Starting and stopping only
// rewrite the CurrentState value.
struct sc_handle {
    int is_manager;
    DWORD access;
    std::string name;
};

// Reached through sc_ops, which new_handle registers with each record, so that closing the handle
// frees the record.
BOOL close_sc(void *obj)
{
    delete (sc_handle *)obj;
    return TRUE;
}
const w32_handle_ops sc_ops = {"service", close_sc};

SC_HANDLE new_handle(int manager, DWORD access, const std::string &name)
{
    auto *h = new sc_handle{manager, access, name};
    HANDLE r = w32_handle_new(W32_KIND_OTHER, h, &sc_ops);
    // Without a handle nothing else refers to the record, so it is freed here.
    if (!r)
        delete h;
    return (SC_HANDLE)r;
}

// The manager argument must equal the stored flag, so a service handle is refused where a manager
// is needed, and the reverse. Sets the last error itself; callers just return.
sc_handle *get(SC_HANDLE h, int manager)
{
    auto *s = (sc_handle *)w32_handle_get((HANDLE)h, W32_KIND_OTHER);
    if (!s || s->is_manager != manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return s;
}

std::string key_of(const std::string &name) { return std::string(SA_SERVICES_KEY) + "\\" + name; }

// Slashes are refused because the name becomes a single key below the services key; "a\b" would
// reach into another service's key. The longest name is 255 characters.
int valid_name(const char *name) { return name && *name && !strchr(name, '\\') && !strchr(name, '/') && strlen(name) < 256; }

LONG open_service_key(const std::string &name, REGSAM sam, HKEY *key)
{
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_of(name).c_str(), 0, sam, key);
}

// Gives 0 for a value that is missing or not a DWORD, so a service without CurrentState does not
// count as running.
DWORD get_dword(HKEY key, const char *name)
{
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, (LPBYTE)&v, &size) != ERROR_SUCCESS || type != REG_DWORD)
        return 0;
    return v;
}

// Returns nonzero on success, so that writes can be chained with &&.
int set_dword(HKEY key, const char *name, DWORD v)
{
    return RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&v, sizeof v) == ERROR_SUCCESS;
}

}  // namespace

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR machine, LPCSTR, DWORD access)
{
    if (machine && *machine)
        return SetLastError(ERROR_INVALID_NAME), nullptr;   // only the local manager
    // Connecting and enumerating are open to everyone; any other access bit needs an
    // administrator.
    if ((access & ~(DWORD)(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE)) && !IsUserAnAdmin())
        return SetLastError(ERROR_ACCESS_DENIED), nullptr;
    return new_handle(1, access, "");
}

SC_HANDLE WINAPI CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display, DWORD access, DWORD type, DWORD start,
                                DWORD error_control, LPCSTR binary, LPCSTR, LPDWORD, LPCSTR, LPCSTR, LPCSTR)
{
    sc_handle *m = get(manager, 1);
    if (!m)
        return nullptr;
    // Relies on the access recorded when the manager was opened, where the administrator test was
    // made.
    if (!(m->access & SC_MANAGER_CREATE_SERVICE))
        return SetLastError(ERROR_ACCESS_DENIED), nullptr;
    if (!valid_name(name) || !binary || !*binary)
        return SetLastError(ERROR_INVALID_SERVICE_NAME), nullptr;
    HKEY key;
    DWORD disposition = 0;
    LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_of(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             &disposition);
    if (r != ERROR_SUCCESS)
        return SetLastError((DWORD)r), nullptr;
    // One registry call both creates the key and tells whether it was there, so no other caller
    // can slip in between. An existing service is left untouched.
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        return SetLastError(ERROR_SERVICE_EXISTS), nullptr;
    }
    const char *shown = display && *display ? display : name;
    // The chain stops at the first failed write. String sizes include the terminating null.
    int ok = set_dword(key, "Type", type) && set_dword(key, "Start", start) && set_dword(key, "ErrorControl", error_control) &&
             RegSetValueExA(key, "ImagePath", 0, REG_EXPAND_SZ, (const BYTE *)binary, (DWORD)strlen(binary) + 1) == 0 &&
             RegSetValueExA(key, "DisplayName", 0, REG_SZ, (const BYTE *)shown, (DWORD)strlen(shown) + 1) == 0 &&
             set_dword(key, "CurrentState", SERVICE_STOPPED);
    RegCloseKey(key);
    if (!ok) {
        // Removes the half-written key; otherwise the next attempt would be told that the service
        // exists.
        sa_delete_tree(HKEY_LOCAL_MACHINE, key_of(name).c_str());
        return SetLastError(ERROR_CANTWRITE), nullptr;
    }
    return new_handle(0, access, name);
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access)
{
    if (!get(manager, 1))
        return nullptr;
    if (!valid_name(name))
        return SetLastError(ERROR_INVALID_NAME), nullptr;
    HKEY key;
    // The key is opened only to prove that the service exists; the new handle keeps just the name.
    if (open_service_key(name, KEY_READ, &key) != ERROR_SUCCESS)
        return SetLastError(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
    RegCloseKey(key);
    return new_handle(0, access, name);
}

BOOL WINAPI StartServiceA(SC_HANDLE service, DWORD, LPCSTR *)
{
    sc_handle *s = get(service, 0);
    if (!s)
        return FALSE;
    if (!(s->access & SERVICE_START))
        return SetLastError(ERROR_ACCESS_DENIED), FALSE;
    HKEY key;
    if (open_service_key(s->name, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE), FALSE;
    BOOL ok = FALSE;
    char path[1024] = {0};
    // One byte of the zeroed buffer is held back, so the path is terminated even if the stored
    // value is not.
    DWORD size = sizeof path - 1, type = 0;
    // A running service is reported as such before its file is looked for, so a binary removed
    // meanwhile does not change that answer.
    if (get_dword(key, "CurrentState") == SERVICE_RUNNING)
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    else if (RegQueryValueExA(key, "ImagePath", nullptr, &type, (LPBYTE)path, &size) != ERROR_SUCCESS ||
             GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES)
        SetLastError(ERROR_FILE_NOT_FOUND);
    else if (!set_dword(key, "CurrentState", SERVICE_RUNNING))
        SetLastError(ERROR_CANTWRITE);
    else
        ok = TRUE;
    RegCloseKey(key);
    return ok;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status)
{
    sc_handle *s = get(service, 0);
    // For a bad handle get has already set the error, so only the null status needs one here.
    if (!s || !status)
        return s ? (SetLastError(ERROR_INVALID_PARAMETER), FALSE) : FALSE;
    HKEY key;
    if (open_service_key(s->name, KEY_READ, &key) != ERROR_SUCCESS)
        return SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE), FALSE;
    *status = SERVICE_STATUS{};
    status->dwServiceType = get_dword(key, "Type");
    // Any stored state other than running is reported as stopped.
    status->dwCurrentState = get_dword(key, "CurrentState") == SERVICE_RUNNING ? SERVICE_RUNNING : SERVICE_STOPPED;
    RegCloseKey(key);
    return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status)
{
    sc_handle *s = get(service, 0);
    if (!s)
        return FALSE;
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
        return SetLastError(ERROR_INVALID_SERVICE_CONTROL), FALSE;
    if (control == SERVICE_CONTROL_STOP && !(s->access & SERVICE_STOP))
        return SetLastError(ERROR_ACCESS_DENIED), FALSE;
    SERVICE_STATUS st;
    // Queries into a local record, so the caller's status is written only on success and may be
    // null.
    if (!QueryServiceStatus(service, &st))
        return FALSE;
    // Applies to both controls: even an interrogation fails when the service is stopped.
    if (st.dwCurrentState != SERVICE_RUNNING)
        return SetLastError(ERROR_SERVICE_NOT_ACTIVE), FALSE;
    if (control == SERVICE_CONTROL_STOP) {
        HKEY key;
        if (open_service_key(s->name, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
            return SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE), FALSE;
        int ok = set_dword(key, "CurrentState", SERVICE_STOPPED);
        RegCloseKey(key);
        if (!ok)
            return SetLastError(ERROR_CANTWRITE), FALSE;
        // Brings the earlier snapshot up to date, so the caller sees the state after the stop.
        st.dwCurrentState = SERVICE_STOPPED;
    }
    if (status)
        *status = st;
    return TRUE;
}

// Removes the key but not the handle, which must still be closed. Other handles to the service
// then fail with ERROR_SERVICE_MARKED_FOR_DELETE when they next reopen the key.
BOOL WINAPI DeleteService(SC_HANDLE service)
{
    sc_handle *s = get(service, 0);
    if (!s)
        return FALSE;
    if (!(s->access & DELETE_ACCESS))
        return SetLastError(ERROR_ACCESS_DENIED), FALSE;
    LONG r = sa_delete_tree(HKEY_LOCAL_MACHINE, key_of(s->name).c_str());
    if (r == ERROR_FILE_NOT_FOUND)
        return SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE), FALSE;
    return r == ERROR_SUCCESS ? TRUE : (SetLastError((DWORD)r), FALSE);
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE handle)
{
    if (!w32_handle_get((HANDLE)handle, W32_KIND_OTHER))
        return FALSE;
    return CloseHandle((HANDLE)handle);
}

// Deletes the children first, because RegDeleteKeyA refuses a key that still has sub-keys. The
// first failure ends the walk, and what was deleted by then stays deleted.
LONG sa_delete_tree(HKEY root, const char *path)
{
    HKEY key;
    LONG r = RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key);
    if (r != ERROR_SUCCESS)
        return r;
    std::vector<std::string> subs;
    char name[W32_REG_MAX_KEY_NAME + 1];
    // All names are gathered before any deletion, since removing a key while enumerating would
    // shift the indexes and skip some.
    for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; i++)
        subs.push_back(name);
    RegCloseKey(key);
    for (auto &s : subs) {
        r = sa_delete_tree(root, (std::string(path) + "\\" + s).c_str());
        if (r != ERROR_SUCCESS)
            return r;
    }
    return RegDeleteKeyA(root, path);
}
