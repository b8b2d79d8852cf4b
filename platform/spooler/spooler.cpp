// The print spooler stand-in over the machine's registry.
#include "platform/spooler/spooler.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_host.h"
#include "platform/win32/w32_locale.h"

namespace {

// Printers, drivers and forms are kept in the registry under these keys, and the calls below read
// them afresh instead of caching them. A printer's key names its driver in "Printer Driver", and
// the driver's key holds the file names, so GetPrinterDriverW and printer_event both go from
// printer to driver. Memory holds just the open printers and the table of driver user interfaces.
const char printers_key[] = SPL_PRINTERS_KEY;
const char drivers_key[] = "System\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\Version-2";
const char forms_key[] = "System\\CurrentControlSet\\Control\\Print\\Forms";
const char environment[] = SPL_ENVIRONMENT;
const uint32_t printer_magic = 0x53504C50;  // "SPLP"
const int max_form_name = 63;

// The object behind a printer handle. It keeps the name and no open registry key, so later calls
// look the printer up again and may find it gone. access is what was granted at opening;
// SetPrinterDataW and DeletePrinterDataW test it instead of asking about the user again.
struct printer {
    uint32_t magic;
    std::string name;     // UTF-8
    DWORD access;
};

// The handle table's close callback for printers. The handle owns the object, so it is deleted
// here and not in ClosePrinter.
BOOL close_printer_object(void *obj)
{
    auto *p = (printer *)obj;
    p->magic = 0;
    delete p;
    return TRUE;
}

const w32_handle_ops printer_ops = {"printer", close_printer_object};

// Built-in forms in paper-number order (form n is paper number n), micrometres.
struct builtin_form {
    const char *name;
    LONG cx, cy;
};
// The position carries the paper number: A4 is the ninth entry and so paper 9. A row put in the
// middle would renumber the ones after it. Letter's 215900 by 279400 is 215.9 by 279.4 mm.
const builtin_form builtins[] = {
    {"Letter", 215900, 279400},           {"Letter Small", 215900, 279400},
    {"Tabloid", 279400, 431800},          {"Ledger", 431800, 279400},
    {"Legal", 215900, 355600},            {"Statement", 139700, 215900},
    {"Executive", 184150, 266700},        {"A3", 297000, 420000},
    {"A4", 210000, 297000},               {"A4 Small", 210000, 297000},
    {"A5", 148000, 210000},               {"B4 (JIS)", 257000, 364000},
    {"B5 (JIS)", 182000, 257000},         {"Folio", 215900, 330200},
    {"Quarto", 215000, 275000},           {"10x14", 254000, 355600},
    {"11x17", 279400, 431800},            {"Note", 215900, 279400},
    {"Envelope #9", 98425, 225425},       {"Envelope #10", 104775, 241300},
    {"Envelope #11", 114300, 263525},     {"Envelope #12", 120650, 279400},
    {"Envelope #14", 127000, 292100},     {"C size sheet", 431800, 558800},
    {"D size sheet", 558800, 863600},     {"E size sheet", 863600, 1117600},
    {"Envelope DL", 110000, 220000},      {"Envelope C5", 162000, 229000},
    {"Envelope C3", 324000, 458000},      {"Envelope C4", 229000, 324000},
    {"Envelope C6", 114000, 162000},      {"Envelope C65", 114000, 229000},
    {"Envelope B4", 250000, 353000},      {"Envelope B5", 176000, 250000},
    {"Envelope B6", 176000, 125000},      {"Envelope", 110000, 230000},
    {"Envelope Monarch", 98425, 190500},  {"6 3/4 Envelope", 92075, 165100},
    {"US Std Fanfold", 377825, 279400},   {"German Std Fanfold", 215900, 304800},
    {"German Legal Fanfold", 215900, 330200}, {"B4 (ISO)", 250000, 353000},
    {"Japanese Postcard", 100000, 148000},
};
const int builtin_count = (int)(sizeof builtins / sizeof builtins[0]);

// A form as the registry keeps it: size, area and flags.
struct stored_form {
    LONG cx, cy, left, top, right, bottom;
    DWORD flags;
};

struct form {
    std::u16string name;
    stored_form f;
};

// Returns 0 so that a caller can set the error and give its failure result in one statement,
// whether it returns int or BOOL.
int fail(DWORD e)
{
    SetLastError(e);
    return 0;
}

std::string utf8(LPCWSTR w) { return w32_wide_to_utf8(w); }

// The length of -1 makes both calls count the closing zero, which the last resize drops: "A4"
// gives n = 3 and a string of 2 units. Text that cannot be converted gives an empty string.
std::u16string wide(const std::string &s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return {};
    std::u16string w((size_t)n, u'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, (LPWSTR)w.data(), n);
    w.resize((size_t)n - 1);
    return w;
}

// Form names are compared without regard to case, both for duplicates in AddFormW and for the
// match in DeleteFormW.
bool same_name(const std::u16string &a, LPCWSTR b) { return lstrcmpiW((LPCWSTR)a.c_str(), b) == 0; }

// Turns a handle into its printer, or sets ERROR_INVALID_HANDLE and returns null. Other objects
// can share W32_KIND_OTHER, so the kind alone does not prove that this is a printer; the magic
// number does.
printer *printer_of(HANDLE h)
{
    auto *p = (printer *)w32_handle_get(h, W32_KIND_OTHER);
    if (!p || p->magic != printer_magic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return p;
}

// Opens (or creates) a key below HKLM; the caller closes it.
LONG open_key(const std::string &path, bool create, HKEY *key)
{
    if (create)
        return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key, nullptr);
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key);
}

// A missing value, another type and a string too long for the buffer all give an empty string, so
// callers cannot tell these from a value stored empty.
std::string read_sz(HKEY key, const char *name)
{
    char buf[MAX_PATH * 2];
    // One byte is held back for the zero written below, because a registry string may be stored
    // without one.
    DWORD type = 0, size = sizeof buf - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, (LPBYTE)buf, &size) != ERROR_SUCCESS || type != REG_SZ)
        return {};
    buf[size] = 0;
    return buf;
}

bool set_sz(HKEY key, const char *name, const char *value)
{
    return RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)value, (DWORD)strlen(value) + 1) == ERROR_SUCCESS;
}

// A backslash would make the name reach into a subkey when it is joined to a key path. The limit
// of 220 counts UTF-8 bytes, not characters.
bool valid_name(const char *name)
{
    return name && *name && !strchr(name, '\\') && strlen(name) <= 220;
}

// The user-interface modules by configuration file name (lower case).
std::mutex ui_lock;
// Guarded by ui_lock. The map is never freed, so it can still be used while static objects are
// destroyed.
std::map<std::string, spl_printer_event_fn> &driver_uis()
{
    static auto *m = new std::map<std::string, spl_printer_event_fn>;
    return *m;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// Sends a printer event to the user interface of the printer's driver, when the spooler knows it.
void printer_event(const char *name, int event)
{
    HKEY key;
    if (open_key(std::string(printers_key) + "\\" + name, false, &key) != ERROR_SUCCESS)
        return;
    std::string driver = read_sz(key, "Printer Driver");
    RegCloseKey(key);
    if (driver.empty() || open_key(std::string(drivers_key) + "\\" + driver, false, &key) != ERROR_SUCCESS)
        return;
    std::string config = lower(read_sz(key, "Configuration File"));
    RegCloseKey(key);
    spl_printer_event_fn fn = nullptr;
    {
        // The lock covers the lookup alone. The function is called after it is released, so an
        // event handler may itself register a user interface without deadlock.
        std::lock_guard<std::mutex> g(ui_lock);
        auto it = driver_uis().find(config);
        fn = it == driver_uis().end() ? nullptr : it->second;
    }
    if (fn) {
        std::u16string w = wide(name);
        fn((LPWSTR)w.c_str(), event, 0, 0);
    }
}

// The added forms, in the order they were added.
std::vector<form> added_forms(void)
{
    std::vector<form> out;
    HKEY key;
    if (open_key(forms_key, false, &key) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; i++) {
        char name[256];
        // RegEnumValueA overwrites both lengths with what it found, so they must be set again on
        // each round. A name of 63 UTF-16 units takes at most 189 bytes in UTF-8 and fits.
        DWORD name_len = sizeof name, type = 0;
        stored_form f;
        DWORD size = sizeof f;
        LONG r = RegEnumValueA(key, i, name, &name_len, nullptr, &type, (LPBYTE)&f, &size);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        // A value that is not a stored form is passed over, and the index still moves on to the
        // next one.
        if (r != ERROR_SUCCESS || type != REG_BINARY || size != sizeof f)
            continue;
        out.push_back({wide(name), f});
    }
    RegCloseKey(key);
    return out;
}

// Built-in forms come first, so the form at index i is paper number i + 1 as far as the built-in
// ones go, and added forms take the places after them. A built-in form's imageable area is its
// whole sheet.
std::vector<form> all_forms(void)
{
    std::vector<form> out;
    for (const builtin_form &b : builtins)
        out.push_back({wide(b.name), {b.cx, b.cy, 0, 0, b.cx, b.cy, FORM_BUILTIN}});
    for (form &f : added_forms())
        out.push_back(f);
    return out;
}

// The full path of a driver file: a bare name lives in the driver folder.
std::string driver_file_path(const std::string &name)
{
    // An empty name stays empty, so a driver without a help file does not report the bare folder.
    // A name that already holds a slash of either kind is taken as a path.
    if (name.empty() || name.find_first_of("\\/") != std::string::npos)
        return name;
    return std::string(SPL_DRIVER_DIR) + "\\" + name;
}

std::string printer_data_key(const printer *p) { return std::string(printers_key) + "\\" + p->name + "\\PrinterDriverData"; }

} // namespace

// Opens a printer that has a key in the registry. Without defaults, or with a desired access of 0,
// the handle gets PRINTER_ACCESS_USE; asking for PRINTER_ACCESS_ADMINISTER requires an
// administrator. The caller releases the handle with ClosePrinter.
BOOL WINAPI OpenPrinterW(LPWSTR name, HANDLE *out, PRINTER_DEFAULTSW *defaults)
{
    if (!out)
        return fail(ERROR_INVALID_PARAMETER);
    *out = nullptr;
    std::string n = utf8(name);
    HKEY key;
    if (!valid_name(n.c_str()) || open_key(std::string(printers_key) + "\\" + n, false, &key) != ERROR_SUCCESS)
        return fail(ERROR_INVALID_PRINTER_NAME);
    RegCloseKey(key);
    DWORD access = defaults && defaults->DesiredAccess ? defaults->DesiredAccess : PRINTER_ACCESS_USE;
    if ((access & PRINTER_ACCESS_ADMINISTER) && !IsUserAnAdmin())
        return fail(ERROR_ACCESS_DENIED);
    auto *p = new printer{printer_magic, n, access};
    HANDLE h = w32_handle_new(W32_KIND_OTHER, p, &printer_ops);
    if (!h) {
        // No handle took ownership of the object, so it is freed here.
        delete p;
        return FALSE;
    }
    *out = h;
    return TRUE;
}

BOOL WINAPI ClosePrinter(HANDLE h)
{
    // Checked first so that a handle to something other than a printer is refused and not closed.
    if (!printer_of(h))
        return FALSE;
    return CloseHandle(h);
}

namespace {

// The dependent files as stored: a list of zero-ended names closed by an empty one.
std::vector<std::string> read_multi_sz(HKEY key, const char *name)
{
    std::vector<std::string> out;
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return out;
    // Two spare zero bytes end the list even when it was stored without its closing zeros.
    std::vector<char> buf((size_t)size + 2, 0);
    if (RegQueryValueExA(key, name, nullptr, &type, (LPBYTE)buf.data(), &size) != ERROR_SUCCESS)
        return out;
    // For the bytes a, 0, b, 0, 0 the index goes 0, 2, 4: two names are taken, and the empty one
    // at 4 stops the loop.
    for (size_t i = 0; i < size && buf[i];) {
        out.emplace_back(&buf[i]);
        i += out.back().size() + 1;
    }
    return out;
}

} // namespace

// Fills buf with a fixed record followed by its strings, to which the record's pointers refer; the
// pointers hold only as long as the buffer stays where it is. Level 2 returns five strings, and
// level 3 adds the help file and the dependent files. A caller can pass a null buf to learn the
// size from *needed.
BOOL WINAPI GetPrinterDriverW(HANDLE h, LPWSTR env, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed)
{
    printer *p = printer_of(h);
    if (!p)
        return FALSE;
    if (level != 2 && level != 3)
        return fail(ERROR_INVALID_LEVEL);
    HKEY key;
    if (open_key(std::string(printers_key) + "\\" + p->name, false, &key) != ERROR_SUCCESS)
        return fail(ERROR_INVALID_PRINTER_NAME);
    std::string driver = read_sz(key, "Printer Driver");
    RegCloseKey(key);
    if (driver.empty() || open_key(std::string(drivers_key) + "\\" + driver, false, &key) != ERROR_SUCCESS)
        return fail(ERROR_UNKNOWN_PRINTER_DRIVER);
    // Strings in field order; the dependent files follow as one list.
    std::u16string strings[6] = {wide(driver), wide(environment), wide(driver_file_path(read_sz(key, "Driver"))),
                                 wide(driver_file_path(read_sz(key, "Data File"))),
                                 wide(driver_file_path(read_sz(key, "Configuration File"))),
                                 wide(driver_file_path(read_sz(key, "Help File")))};
    std::u16string dependents;
    // Each name brings its own zero, and the string's final zero closes the list when it is
    // copied. Names "a" and "b" give 4 units here and 5 in the buffer, ending in two zeros.
    for (const std::string &f : read_multi_sz(key, "Dependent Files"))
        dependents += wide(driver_file_path(f)) + u'\0';
    RegCloseKey(key);
    int count = level == 3 ? 6 : 5;
    DWORD head = level == 3 ? (DWORD)sizeof(DRIVER_INFO_3W) : (DWORD)sizeof(DRIVER_INFO_2W);
    DWORD need = head;
    for (int i = 0; i < count; i++)
        need += (DWORD)((strings[i].size() + 1) * sizeof(WCHAR));
    if (level == 3 && !dependents.empty())
        need += (DWORD)((dependents.size() + 1) * sizeof(WCHAR));
    // Set before the size test, because a caller with a short buffer needs the value to try again.
    if (needed)
        *needed = need;
    if (!buf || size < need)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    // A level-3 record begins with the level-2 record.
    DRIVER_INFO_3W info = {};
    auto *at = (WCHAR *)(void *)(buf + head);
    LPWSTR *fields[6] = {&info.pName, &info.pEnvironment, &info.pDriverPath, &info.pDataFile, &info.pConfigFile,
                         &info.pHelpFile};
    // Has to agree with the Version-2 part of drivers_key.
    info.cVersion = 2;
    for (int i = 0; i < count; i++) {
        memcpy(at, strings[i].c_str(), (strings[i].size() + 1) * sizeof(WCHAR));
        *fields[i] = at;
        at += strings[i].size() + 1;
    }
    if (level == 3 && !dependents.empty()) {
        memcpy(at, dependents.c_str(), (dependents.size() + 1) * sizeof(WCHAR));
        info.pDependentFiles = at;
    }
    // The record is built aside and copied last. For level 2, head cuts it off after the fields
    // that both levels share.
    memcpy(buf, &info, head);
    return TRUE;
}

// Printer data values are kept as REG_BINARY with the value's own type in the first four bytes,
// so that wide strings pass through the registry untouched.
DWORD WINAPI GetPrinterDataW(HANDLE h, LPWSTR name, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed)
{
    printer *p = printer_of(h);
    if (!p)
        return ERROR_INVALID_HANDLE;
    HKEY key;
    if (open_key(printer_data_key(p), false, &key) != ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    std::string n = utf8(name);
    DWORD stored_type = 0, stored = 0;
    LONG r = RegQueryValueExA(key, n.c_str(), nullptr, &stored_type, nullptr, &stored);
    std::vector<BYTE> bytes(stored);
    if (r == ERROR_SUCCESS)
        r = RegQueryValueExA(key, n.c_str(), nullptr, &stored_type, bytes.data(), &stored);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS)
        return (DWORD)r;
    // A value without the four type bytes was not written by SetPrinterDataW and counts as
    // missing.
    if (stored_type != REG_BINARY || stored < 4)
        return ERROR_FILE_NOT_FOUND;
    DWORD len = stored - 4;
    if (needed)
        *needed = len;
    if (type)
        memcpy(type, bytes.data(), 4);
    if (!data || size < len)
        return ERROR_MORE_DATA;
    memcpy(data, bytes.data() + 4, len);
    return ERROR_SUCCESS;
}

// Needs a handle opened with PRINTER_ACCESS_ADMINISTER. The data key is created with the first
// value. A size of 0 is allowed, even with null data, and stores the type alone.
DWORD WINAPI SetPrinterDataW(HANDLE h, LPWSTR name, DWORD type, LPBYTE data, DWORD size)
{
    printer *p = printer_of(h);
    if (!p)
        return ERROR_INVALID_HANDLE;
    if (!(p->access & PRINTER_ACCESS_ADMINISTER))
        return ERROR_ACCESS_DENIED;
    std::string n = utf8(name);
    if (n.empty() || (size && !data))
        return ERROR_INVALID_PARAMETER;
    HKEY key;
    LONG r = open_key(printer_data_key(p), true, &key);
    if (r != ERROR_SUCCESS)
        return (DWORD)r;
    std::vector<BYTE> bytes(4 + (size_t)size);
    memcpy(bytes.data(), &type, 4);
    if (size)
        memcpy(bytes.data() + 4, data, size);
    r = RegSetValueExA(key, n.c_str(), 0, REG_BINARY, bytes.data(), (DWORD)bytes.size());
    RegCloseKey(key);
    return (DWORD)r;
}

DWORD WINAPI DeletePrinterDataW(HANDLE h, LPWSTR name)
{
    printer *p = printer_of(h);
    if (!p)
        return ERROR_INVALID_HANDLE;
    if (!(p->access & PRINTER_ACCESS_ADMINISTER))
        return ERROR_ACCESS_DENIED;
    HKEY key;
    // Deleting a value needs write access, which open_key asks for in its creating form. For a
    // printer without data this leaves an empty data key behind.
    if (open_key(printer_data_key(p), true, &key) != ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    LONG r = RegDeleteValueA(key, utf8(name).c_str());
    RegCloseKey(key);
    return (DWORD)r;
}

// Writes an array of records at the start of buf and the names behind it, with each pName pointing
// into the same buffer. The list is read again on every call, so a form added between the sizing
// call and the next one can make the buffer too short once more.
BOOL WINAPI EnumFormsW(HANDLE h, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned)
{
    if (!printer_of(h))
        return FALSE;
    if (level != 1)
        return fail(ERROR_INVALID_LEVEL);
    std::vector<form> forms = all_forms();
    DWORD need = (DWORD)(forms.size() * sizeof(FORM_INFO_1W));
    for (form &f : forms)
        need += (DWORD)((f.name.size() + 1) * sizeof(WCHAR));
    if (needed)
        *needed = need;
    if (returned)
        *returned = 0;
    if (!buf || size < need)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    auto *info = (FORM_INFO_1W *)(void *)buf;
    auto *at = (WCHAR *)(void *)(buf + forms.size() * sizeof(FORM_INFO_1W));
    for (size_t i = 0; i < forms.size(); i++) {
        const stored_form &f = forms[i].f;
        memcpy(at, forms[i].name.c_str(), (forms[i].name.size() + 1) * sizeof(WCHAR));
        info[i] = {f.flags, at, {f.cx, f.cy}, {f.left, f.top, f.right, f.bottom}};
        at += forms[i].name.size() + 1;
    }
    if (returned)
        *returned = (DWORD)forms.size();
    return TRUE;
}

BOOL WINAPI AddFormW(HANDLE h, DWORD level, LPBYTE data)
{
    if (!printer_of(h))
        return FALSE;
    if (level != 1)
        return fail(ERROR_INVALID_LEVEL);
    auto *fi = (const FORM_INFO_1W *)(const void *)data;
    // FORM_BUILTIN is among the flags refused here, so a caller cannot add a form that passes for
    // a built-in one.
    if (!fi || !fi->pName || (fi->Flags & ~FORM_PRINTER))
        return fail(ERROR_INVALID_PARAMETER);
    int len = lstrlenW(fi->pName);
    if (len == 0 || len > max_form_name)
        return fail(ERROR_INVALID_FORM_NAME);
    const RECTL &a = fi->ImageableArea;
    if (fi->Size.cx <= 0 || fi->Size.cy <= 0 || a.left < 0 || a.top < 0 || a.right <= a.left || a.bottom <= a.top)
        return fail(ERROR_INVALID_FORM_SIZE);
    if (!IsUserAnAdmin())
        return fail(ERROR_ACCESS_DENIED);
    // The search covers built-in and added forms, so a name stands for one form whatever its case.
    for (form &f : all_forms())
        if (same_name(f.name, fi->pName))
            return fail(ERROR_FILE_EXISTS);
    HKEY key;
    LONG r = open_key(forms_key, true, &key);
    if (r != ERROR_SUCCESS)
        return fail((DWORD)r);
    stored_form f = {fi->Size.cx, fi->Size.cy, a.left, a.top, a.right, a.bottom, fi->Flags};
    r = RegSetValueExA(key, utf8(fi->pName).c_str(), 0, REG_BINARY, (const BYTE *)&f, sizeof f);
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? TRUE : fail((DWORD)r);
}

BOOL WINAPI DeleteFormW(HANDLE h, LPWSTR name)
{
    if (!printer_of(h))
        return FALSE;
    if (!name)
        return fail(ERROR_INVALID_PARAMETER);
    // Built-in forms are not in the registry and cannot be deleted.
    for (const builtin_form &b : builtins)
        if (same_name(wide(b.name), name))
            return fail(ERROR_INVALID_PARAMETER);
    if (!IsUserAnAdmin())
        return fail(ERROR_ACCESS_DENIED);
    HKEY key;
    if (open_key(forms_key, true, &key) != ERROR_SUCCESS)
        return fail(ERROR_INVALID_FORM_NAME);
    // The stored name may differ in case: delete the one that matches.
    std::string stored;
    for (form &f : added_forms())
        if (same_name(f.name, name)) {
            stored = utf8((LPCWSTR)f.name.c_str());
            break;
        }
    LONG r = stored.empty() ? (LONG)ERROR_FILE_NOT_FOUND : RegDeleteValueA(key, stored.c_str());
    RegCloseKey(key);
    // A form that was not found and a delete that failed are both reported as
    // ERROR_INVALID_FORM_NAME.
    return r == ERROR_SUCCESS ? TRUE : fail(ERROR_INVALID_FORM_NAME);
}

// Creates or updates a driver's key. A null file name is stored as an empty string, which
// GetPrinterDriverW returns as an empty path. An existing list of dependent files is left as it
// is.
int spl_install_driver(const char *driver, const char *driver_file, const char *config_file,
                       const char *data_file, const char *help_file)
{
    if (!valid_name(driver))
        return fail(ERROR_INVALID_PARAMETER);
    HKEY key;
    LONG r = open_key(std::string(drivers_key) + "\\" + driver, true, &key);
    if (r != ERROR_SUCCESS)
        return fail((DWORD)r);
    bool ok = set_sz(key, "Driver", driver_file ? driver_file : "") &&
              set_sz(key, "Configuration File", config_file ? config_file : "") &&
              set_sz(key, "Data File", data_file ? data_file : "") && set_sz(key, "Help File", help_file ? help_file : "");
    RegCloseKey(key);
    return ok ? 1 : fail(ERROR_CANTWRITE);
}

int spl_install_driver_dependents(const char *driver, const char *const *files, int count)
{
    if (!valid_name(driver) || count < 0 || (count && !files))
        return fail(ERROR_INVALID_PARAMETER);
    std::string list;
    for (int i = 0; i < count; i++) {
        // An empty name would read as the end of the list in read_multi_sz and hide the names
        // after it.
        if (!files[i] || !files[i][0])
            return fail(ERROR_INVALID_PARAMETER);
        list.append(files[i]).push_back('\0');
    }
    list.push_back('\0');
    HKEY key;
    if (open_key(std::string(drivers_key) + "\\" + driver, false, &key) != ERROR_SUCCESS)
        return fail(ERROR_UNKNOWN_PRINTER_DRIVER);
    LONG r = count ? RegSetValueExA(key, "Dependent Files", 0, REG_MULTI_SZ, (const BYTE *)list.data(), (DWORD)list.size())
                   : RegDeleteValueA(key, "Dependent Files");
    RegCloseKey(key);
    // Clearing a list that was never stored counts as success.
    return r == ERROR_SUCCESS || (!count && r == ERROR_FILE_NOT_FOUND) ? 1 : fail(ERROR_CANTWRITE);
}

// Creates or updates a printer's key. The driver's name is checked for form but need not be
// installed; printer_event then finds no user interface to tell.
int spl_install_printer(const char *name, const char *driver, const char *port)
{
    if (!valid_name(name) || !valid_name(driver))
        return fail(ERROR_INVALID_PRINTER_NAME);
    HKEY key;
    LONG r = open_key(std::string(printers_key) + "\\" + name, true, &key);
    if (r != ERROR_SUCCESS)
        return fail((DWORD)r);
    bool ok = set_sz(key, "Name", name) && set_sz(key, "Printer Driver", driver) && set_sz(key, "Port", port ? port : "");
    RegCloseKey(key);
    if (!ok)
        return fail(ERROR_CANTWRITE);
    // Sent after the values are written, because printer_event reads the driver's name back from
    // the registry. Installing a printer again sends the event again.
    printer_event(name, PRINTER_EVENT_INITIALIZE);
    return 1;
}

// config_file must match the driver's "Configuration File" value as stored, including any folder,
// apart from case. A second registration replaces the first, and a null event turns the events
// off.
void spl_add_driver_ui(const char *config_file, spl_printer_event_fn event)
{
    std::lock_guard<std::mutex> g(ui_lock);
    driver_uis()[lower(config_file ? config_file : "")] = event;
}

int spl_remove_printer(const char *name)
{
    if (!valid_name(name))
        return fail(ERROR_INVALID_PRINTER_NAME);
    std::string path = std::string(printers_key) + "\\" + name;
    HKEY key;
    if (open_key(path, false, &key) != ERROR_SUCCESS)
        return fail(ERROR_INVALID_PRINTER_NAME);
    RegCloseKey(key);
    // Must come before the keys are deleted, since the driver's user interface is found through
    // the printer's own key.
    printer_event(name, PRINTER_EVENT_DELETE);
    // RegDeleteKeyA does not remove a key that has subkeys, so the data key goes first. Its result
    // is ignored because a printer may have no data.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (path + "\\PrinterDriverData").c_str());
    LONG r = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
    return r == ERROR_SUCCESS ? 1 : fail((DWORD)r);
}

int spl_builtin_form_count(void) { return builtin_count; }

// An unknown printer and a printer installed without a port both give an empty string.
std::string spl_printer_port(const char *name)
{
    HKEY key;
    if (!valid_name(name) || open_key(std::string(printers_key) + "\\" + name, false, &key) != ERROR_SUCCESS)
        return {};
    std::string port = read_sz(key, "Port");
    RegCloseKey(key);
    return port;
}

std::u16string spl_wide(const std::string &utf8) { return wide(utf8); }

// The UTF-8 name of an open printer, or null (ERROR_INVALID_HANDLE) for a handle that is not one.
const char *spl_printer_name(HANDLE h)
{
    printer *p = printer_of(h);
    return p ? p->name.c_str() : nullptr;
}
